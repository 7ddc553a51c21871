// Date additions under several time zones and the site's date settings.
#include <gtest/gtest.h>

#include <Fendral/ZEKDatePlus.h>
#include <druvelle/testing.h>
#include <win32/clock.h>
#include <win32/text.h>

#include <failing_calls.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace zek::pdo;
using namespace zek::fendral;

// Checks the date additions through four groups of tests. The parameterised tests run once per
// zone in the list below them, and the fixture sets TZ and resets the cached zone around each run.
// The summer-time test walks a table of zones and sets TZ itself. The last two tests write a
// day-first site configuration and then check parsing, formatting and the shared formatters, one
// of them in a child process while opens of the settings file fail. The zone and the configuration
// are state of the whole process, so each test sets them before it makes a date.
class Dates : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    setenv("TZ", GetParam(), 1);
    ResetTimeZoneForTesting();
  }
  void TearDown() override {
    unsetenv("TZ");
    ResetTimeZoneForTesting();
  }
};

TEST_P(Dates, PackedDays) {
  // The packed form is year * 10000 + month * 100 + day, so 18 March 2012 is 20120000 + 300 + 18.
  // The result is midnight local time in every zone.
  auto d = dateWithPackedInteger(20120318);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->description(), u"18-Mar-2012");
  EXPECT_EQ(d->hourOfDay(), 0);
  EXPECT_EQ(d->minuteOfHour(), 0);
  EXPECT_EQ(packedIntegerValue(*d), 20120318);
  // 2012 is a leap year, so its 29 February is accepted, while 20130229 in the list below is
  // refused rather than rolled over to 1 March.
  EXPECT_TRUE(dateWithPackedInteger(20120229));
  // Impossible days: month 13, day 0, year 0, past the month's end, negative.
  for (int32_t bad : {20121318, 20120300, 318, 20120230, 20130229, 20120431, 20121232, -20120318, 0})
    EXPECT_EQ(dateWithPackedInteger(bad), nullptr) << bad;
}

TEST_P(Dates, MonthEndsDayCompareAndOrder) {
  // The first, a middle and the last day of a leap February must give the same two ends, and the
  // 13:45 of the input must not carry over into them.
  for (int day : {1, 15, 29}) {
    auto d = CalendarDate::dateWithYear(2012, 2, day, 13, 45, 0);
    auto end = endOfMonth(*d);
    EXPECT_EQ(end->descriptionWithCalendarFormat(u"%Y-%m-%d %H:%M:%S"), u"2012-02-29 23:59:59");
    EXPECT_EQ(startOfMonth(*d)->descriptionWithCalendarFormat(u"%Y-%m-%d %H:%M:%S"), u"2012-02-01 00:00:00");
  }
  // A month with a change of summer time in it.
  auto march = CalendarDate::dateWithYear(2021, 3, 20, 12, 0, 0);
  // In New York 14 March 2021 has only 23 hours. Adding 31 days of 86400 seconds to the month's
  // start and taking one off would give 00:59:59 on 1 April, so the end has to come from the
  // calendar.
  EXPECT_EQ(endOfMonth(*march)->descriptionWithCalendarFormat(u"%Y-%m-%d %H:%M:%S"), u"2021-03-31 23:59:59");
  auto morning = CalendarDate::dateWithYear(2012, 3, 18, 0, 5, 0);
  auto night = CalendarDate::dateWithYear(2012, 3, 18, 23, 55, 0);
  auto next = CalendarDate::dateWithYear(2012, 3, 19, 0, 0, 0);
  // Only the calendar day counts here: 00:05 and 23:55 of one day are equal, while 23:55 and the
  // midnight five minutes later are not.
  EXPECT_EQ(compareDay(*morning, *night), 0);
  EXPECT_EQ(compareDay(*night, *next), -1);
  EXPECT_EQ(compareDay(*next, *morning), 1);
  // Unlike compareDay, this one looks at the time of day too, with the sign turned round: the
  // earlier moment compared with the later gives 1.
  EXPECT_EQ(reverseCompare(*morning, *night), 1);
  EXPECT_EQ(reverseCompare(*night, *morning), -1);
}

TEST_P(Dates, UnitsInThePast) {
  zek::ManualClock clock;
  // Replaces the clock for this scope, because yearsInPast, monthsInPast and daysInPast take no
  // second date and measure up to the current time.
  zek::ScopedClock use(clock);
  // Now: 2020-01-01 12:00 local time.
  clock.SetWallNs(static_cast<int64_t>(CalendarDate::dateWithYear(2020, 1, 1, 12, 0, 0)->timeIntervalSince1970()) *
                  1000000000LL);
  auto from = CalendarDate::dateWithYear(2010, 3, 18, 12, 0, 0);
  auto to = CalendarDate::dateWithYear(2012, 3, 17, 12, 0, 0);
  // The span stops one day short of two years, so only whole units count: 1 year and 23 months. Up
  // to 18 March 2012 it would be 365 + 366 = 731 days, as 29 February 2012 lies inside, hence 730.
  EXPECT_EQ(yearsInPastFromDate(*from, to), 1);
  EXPECT_EQ(monthsInPastFromDate(*from, to), 23);
  EXPECT_EQ(daysInPastFromDate(*from, to), 730);
  // With the dates swapped the count is cut towards zero, giving -1 and not -2.
  EXPECT_EQ(yearsInPastFromDate(*to, from), -1);
  // A null end date gives 0 and does not stand for the current time, which would give 9 years
  // here.
  EXPECT_EQ(yearsInPastFromDate(*from, nullptr), 0);
  EXPECT_EQ(daysInPastFromDate(*from, nullptr), 0);
  auto past = CalendarDate::dateWithYear(2018, 6, 1, 0, 0, 0);
  EXPECT_EQ(yearsInPast(*past), 1);
  // From June 2018 to January 2020 is one year and seven months, so 19 whole months.
  EXPECT_EQ(monthsInPast(*past), 19);
  auto future = CalendarDate::dateWithYear(2020, 1, 11, 12, 0, 0);
  EXPECT_EQ(daysInPast(*future), -10);
}

// Two zones change their clocks, in opposite halves of the year. Kolkata adds an offset that is
// not a whole number of hours.
INSTANTIATE_TEST_SUITE_P(Zones, Dates, ::testing::Values("UTC", "America/New_York", "Pacific/Auckland", "Asia/Kolkata"));

// Months whose last day, or the next month's midnight, has a change of summer time.
TEST(DatesAcrossSummerTime, MonthEndsAreTheLastSecondOfTheMonth) {
  // The expected text ends in the UTC offset, which shows on which side of a clock change the
  // result lies. Berlin's March 2024 starts at +0100 and must end at +0200.
  struct Case {
    const char* zone;
    int year, month;
    const char* expected;
  };
  const Case cases[] = {
      {"Europe/Berlin", 2024, 3, "2024-03-31 23:59:59 +0200"},     // a 23-hour last day
      {"Europe/Berlin", 2021, 10, "2021-10-31 23:59:59 +0100"},    // a 25-hour last day
      {"Pacific/Auckland", 2012, 9, "2012-09-30 23:59:59 +1300"},
      {"America/Asuncion", 2017, 10, "2017-10-31 23:59:59 -0300"},  // the month began at 1:00
      {"America/Asuncion", 2017, 9, "2017-09-30 23:59:59 -0400"},   // the next month's 0:00 does not exist
      // The next month's 0:00 happens twice (the clock goes back from 1:00):
      // the month ends before the first.
      {"America/Havana", 2015, 10, "2015-10-31 23:59:59 -0400"},
      {"America/Havana", 2026, 10, "2026-10-31 23:59:59 -0400"},
      {"Asia/Gaza", 2004, 9, "2004-09-30 23:59:59 +0300"},
      {"America/Havana", 2015, 11, "2015-11-30 23:59:59 -0500"},  // the month began at the first 0:00
      {"America/Havana", 2015, 3, "2015-03-31 23:59:59 -0400"},   // began at 1:00
      {"America/New_York", 2024, 11, "2024-11-30 23:59:59 -0500"},
      {"Australia/Sydney", 2024, 3, "2024-03-31 23:59:59 +1100"},
      {"Australia/Lord_Howe", 2024, 9, "2024-09-30 23:59:59 +1030"},
  };
  for (auto& c : cases) {
    setenv("TZ", c.zone, 1);
    ResetTimeZoneForTesting();
    for (int day : {1, 15, 28}) {
      SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
                   std::to_string(day));
      // Noon keeps the input itself clear of the skipped and repeated hours around midnight, so
      // only the computed ends meet them. The days 1, 15 and 28 exist in every month.
      auto d = CalendarDate::dateWithYear(c.year, c.month, day, 12, 0, 0);
      auto end = endOfMonth(*d);
      EXPECT_EQ(end->descriptionWithCalendarFormat(u"%Y-%m-%d %H:%M:%S %z"), zek::Utf8ToUtf16(c.expected));
      // The last second: the next one is the next month's first.
      CalendarDate after(end->timeIntervalSince1970() + 1);
      // Wraps December to January: 10 gives 11 and 12 gives 1. The previous month below is (month
      // + 10) % 12 + 1, so 3 gives 2 and 1 gives 12.
      EXPECT_EQ(after.monthOfYear(), c.month % 12 + 1);
      EXPECT_EQ(after.descriptionWithCalendarFormat(u"%d"), u"01");
      // And the month's start is its first second: the one before is the last month's.
      auto start = startOfMonth(*d);
      EXPECT_EQ(start->monthOfYear(), c.month);
      EXPECT_EQ(CalendarDate(start->timeIntervalSince1970() - 1).monthOfYear(), (c.month + 10) % 12 + 1);
    }
  }
  unsetenv("TZ");
  ResetTimeZoneForTesting();
}

// At a day-first site, with the site's settings failing to read: no call
// answers month-first, and nothing from the failure is kept. Run in a process
// of its own, as the shared formatters live as long as their process.
TEST(DatesWithSiteFormat, AFailedReadOfTheSitesSettingsIsNoMonthFirstDate) {
  // The threadsafe style starts the test program afresh for the child instead of only forking, so
  // formatters made by earlier tests in this process are not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    zek::druvelle::ScopedConfigFolder folder;
    folder.Write("druvelle", 1, "DATE_FORMAT=DMY\nDATE_SEPARATOR=.\n");
    zek::druvelle::ResetForTesting();
    cf_init();
    setenv("TZ", "UTC", 1);
    ResetTimeZoneForTesting();
    int wrong = 0;
    // Failed expectations inside the child would not reach the parent's test result. Mismatches
    // are therefore printed to stderr and counted, and the count decides the exit code.
    auto check = [&](const char* what, const std::string& got, const std::string& want) {
      if (got == want) return;
      std::fprintf(stderr, "%s: \"%s\", not \"%s\"\n", what, got.c_str(), want.c_str());
      ++wrong;
    };
    auto format = [](const FormatterPtr& f) { return f ? zek::Utf16ToUtf8(f->dateFormat()) : std::string("nil"); };
    auto guess = [](const DatePtr& d) { return d ? std::to_string(packedIntegerValue(*d)) : std::string("nil"); };
    // 3 April is chosen because both numbers are valid months. Read month-first, "03.04.2020"
    // would give 20200304 instead of failing, so a wrong order shows up as a wrong value.
    auto day = CalendarDate::dateWithYear(2020, 4, 3, 12, 0, 0);
    // The failure begins only after cf_init, so it is the calls below that meet it.
    zek::testing::FailOpensOf(zek::cfstore::LevelPath("druvelle", 1), ENOMEM);
    check("preferredDateFormatter during the failure", format(preferredDateFormatter()), "nil");
    check("preferredDateTimeFormatter during the failure", format(preferredDateTimeFormatter()), "nil");
    check("with a time of day during the failure", format(preferredDateFormatterWithTimeOfDayStyle(u"%H:%M")), "nil");
    check("bestGuessForString during the failure", guess(bestGuessForString("03.04.2020")), "nil");
    check("description during the failure", zek::Utf16ToUtf8(descriptionWithDefaultDtFormat(*day)), "");
    zek::testing::StopFailingCalls();
    // The same calls are repeated in the same process. They succeed only if the null results from
    // the failure were not stored as the shared formatters.
    check("preferredDateFormatter after it", format(preferredDateFormatter()), "%d.%m.%Y");
    check("preferredDateTimeFormatter after it", format(preferredDateTimeFormatter()), "%d.%m.%Y %I:%M %p");
    check("bestGuessForString after it", guess(bestGuessForString("03.04.2020")), "20200403");
    check("description after it", zek::Utf16ToUtf8(descriptionWithDefaultDtFormat(*day)), "03.04.2020");
    unsetenv("TZ");
    ResetTimeZoneForTesting();
    return wrong;
  };
  // run() is evaluated only in the child, so its configuration, zone and failing opens never touch
  // the parent.
  EXPECT_EXIT(std::exit(run() == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(DatesWithSiteFormat, BestGuessFormattersAndDescriptions) {
  zek::druvelle::ScopedConfigFolder folder;
  folder.Write("druvelle", 1, "DATE_FORMAT=DMY\nDATE_SEPARATOR=.\n");
  zek::druvelle::ResetForTesting();
  cf_init();
  setenv("TZ", "UTC", 1);
  ResetTimeZoneForTesting();
  auto d = bestGuessForString("18.03.2012");
  ASSERT_TRUE(d);
  EXPECT_EQ(packedIntegerValue(*d), 20120318);
  EXPECT_EQ(d->description(), u"18-Mar-2012");
  EXPECT_EQ(bestGuessForString(nullptr), nullptr);
  EXPECT_EQ(bestGuessForString("no date"), nullptr);
  EXPECT_EQ(bestGuessForString("30.02.2012"), nullptr);
  // An explicit order overrides the site's: day-first, 18 would be the month.
  auto us = bestGuessForString("03/18/2012", dt_FMT_MDY, -1);
  ASSERT_TRUE(us);
  EXPECT_EQ(packedIntegerValue(*us), 20120318);

  EXPECT_EQ(descriptionWithDefaultDtFormat(*d), u"18.03.2012");
  // Without a separator argument the site's dot is used, even with another order. The next line
  // passes its own.
  EXPECT_EQ(descriptionWithDtFormat(*d, dt_FMT_YMD), u"2012.03.18");
  EXPECT_EQ(descriptionWithDtFormat(*d, dt_FMT_MDY, '/'), u"03/18/2012");
  auto at = CalendarDate::dateWithYear(2012, 3, 18, 14, 5, 0);
  EXPECT_EQ(preferredDateFormatter()->dateFormat(), u"%d.%m.%Y");
  EXPECT_FALSE(preferredDateFormatter()->allowsNaturalLanguage());
  EXPECT_EQ(preferredDateFormatter(), preferredDateFormatter());  // one shared formatter
  EXPECT_EQ(preferredDateTimeFormatter()->stringForObjectValue(at)->utf8(), "18.03.2012 02:05 PM");
  auto own = preferredDateFormatterWithTimeOfDayStyle(u"%H:%M");
  // Formatters with a caller's time style are separate objects on each call, unlike the shared one
  // compared above.
  EXPECT_NE(own, preferredDateFormatterWithTimeOfDayStyle(u"%H:%M"));
  EXPECT_EQ(own->stringForObjectValue(at)->utf8(), "18.03.2012 14:05");
  unsetenv("TZ");
  ResetTimeZoneForTesting();
}

}  // namespace
