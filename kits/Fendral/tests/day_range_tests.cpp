// Day ranges, with a translation table for their descriptions.
#include <gtest/gtest.h>
#include <Fendral/ZEKDayRange.h>
#include <druvelle/bundle.h>
#include <druvelle/testing.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace zek::pdo;
using zek::fendral::ZEKDayRange;

// Checks the standard day ranges: lookup by key, identity of the shared objects, list order,
// translated descriptions, the report for a bad weekday and intersection with a span of dates. A
// French table is put in place before the first range is asked for, and the bundle settings are
// set again at the end. The dates are all made at 9:30, so the results depend on days alone.
std::shared_ptr<CalendarDate> Day(int y, int m, int d) { return CalendarDate::dateWithYear(y, m, d, 9, 30, 0); }

TEST(ZEKDayRange, StandardRangesKeysDescriptionsAndDays) {
  // A translation of one description; the others keep the compiled-in texts.
  auto folder = std::filesystem::temp_directory_path() / ("zek-dayrange-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "fr");
  // The temporary stream closes at the end of this statement, so the table is complete on disk
  // before the bundle is pointed at it.
  std::ofstream(folder / "fr" / "ZEKDayRange.strings") << "{ \"Sunday\" = \"Dimanche\"; }\n";
  ZEKCommonBundle().setResourceFolder(folder.string());
  ZEKCommonBundle().setLanguage("fr");

  // Being the first call, this lookup has to work without any other accessor having built the
  // ranges.
  auto weekends = ZEKDayRange::dayRangeWithKey(Str("WEEKENDS"));  // before any other call
  ASSERT_NE(weekends, nullptr);
  EXPECT_EQ(weekends, ZEKDayRange::rangeForWeekends());
  auto every = ZEKDayRange::rangeForEveryday();
  EXPECT_EQ(every, ZEKDayRange::rangeForEveryday());
  EXPECT_EQ(ZEKDayRange::dayRangeWithKey(Str("EVERYDAY")), every);
  auto never = ZEKDayRange::neverRange();
  EXPECT_NE(never, every);
  EXPECT_EQ(ZEKDayRange::dayRangeWithKey(Str("NEVER")), never);
  EXPECT_EQ(ZEKDayRange::dayRangeWithKey(Str("NOPE")), nullptr);

  auto standard = ZEKDayRange::standardDayRanges();
  ASSERT_EQ(standard->count(), 12u);
  std::string order;
  for (auto& r : standard->items()) order += String(r->description()).utf8() + "|";
  EXPECT_EQ(order,
            "Everyday|Monday to Friday|Weekends|Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Dimanche|"
            "First Day of Every Month|First Day of Every Year|");
  // The list begins its weekdays with Monday at index 3, so Sunday, which is day 0, stands at
  // index 9.
  EXPECT_EQ(ZEKDayRange::rangeForDayOfWeek(0), standard->at(9));

  zek::druvelle::StartCapture();
  EXPECT_EQ(ZEKDayRange::rangeForDayOfWeek(7), nullptr);
  EXPECT_EQ(ZEKDayRange::rangeForDayOfWeek(-1), nullptr);
  auto lines = zek::druvelle::TakeCapture();
  zek::druvelle::StopCapture();
  // Each refused offset logs one line, 7 first and then -1. The count must hold before the lines
  // are indexed.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].tag, "Invalid Day Of Week");
  EXPECT_EQ(lines[0].text,
            "An invalid offset (7) was given for day the week. The value must be between 0 (Sunday) and 6 "
            "(Saturday).");

  // 2026-12-12 is a Saturday.
  struct Case {
    // Some of these raw pointers come from shared pointers that end with the table's initialiser,
    // so the table relies on the standard ranges being kept alive elsewhere.
    ZEKDayRange* range;
    std::shared_ptr<CalendarDate> low, high;
    bool want;
  } cases[] = {
      {every.get(), Day(2026, 12, 15), Day(2026, 12, 15), true},
      {never.get(), Day(2026, 1, 1), Day(2027, 1, 1), false},
      {weekends.get(), Day(2026, 12, 12), Day(2026, 12, 12), true},
      {weekends.get(), Day(2026, 12, 13), Day(2026, 12, 13), true},
      {weekends.get(), Day(2026, 12, 14), Day(2026, 12, 18), false},
      {weekends.get(), Day(2026, 12, 18), Day(2026, 12, 19), true},
      {ZEKDayRange::rangeForMondayToFriday().get(), Day(2026, 12, 12), Day(2026, 12, 13), false},
      {ZEKDayRange::rangeForDayOfWeek(3).get(), Day(2026, 12, 14), Day(2026, 12, 16), true},
      {ZEKDayRange::rangeForFirstDayOfEveryMonth().get(), Day(2026, 11, 2), Day(2026, 11, 30), false},
      {ZEKDayRange::rangeForFirstDayOfEveryMonth().get(), Day(2026, 11, 30), Day(2026, 12, 1), true},
      {ZEKDayRange::rangeForFirstDayOfEveryYear().get(), Day(2026, 1, 2), Day(2026, 12, 31), false},
      {ZEKDayRange::rangeForFirstDayOfEveryYear().get(), Day(2026, 2, 1), Day(2028, 2, 1), true},
      {weekends.get(), Day(2026, 12, 19), Day(2026, 12, 12), false},  // high before low
  };
  // Both bounds count: Friday 18 to Saturday 19 December meets the weekend, and Monday 14 to
  // Wednesday 16 meets day 3. February 2026 to February 2028 meets the first day of a year through
  // 1 January 2027. A span whose high date comes before its low one meets nothing, even with both
  // on Saturdays.
  for (auto& c : cases)
    EXPECT_EQ(c.range->intersectsWithLowDate(*c.low, *c.high), c.want)
        << c.range->className() << " " << c.low->descriptionUtf8();
  EXPECT_TRUE(weekends->containsDate(*Day(2026, 12, 13)));

  // The bundle keeps its settings between calls, so they are changed before the folder they point
  // to is deleted.
  ZEKCommonBundle().setResourceFolder("");
  ZEKCommonBundle().setLanguage("");
  std::filesystem::remove_all(folder);
}

}  // namespace
