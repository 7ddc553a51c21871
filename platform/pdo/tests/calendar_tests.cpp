// Calendar dates under TZ zones, calendar formats, character sets.
#include <gtest/gtest.h>
#include <pdo/calendar.h>
#include <pdo/plist.h>
#include <pdo/process.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <win32/clock.h>
#include <win32/env.h>
#include <win32/text.h>

namespace {

using namespace zek::pdo;

class InZone {
 public:
  explicit InZone(const char* tz) {
    const std::optional<std::string> old = zek::GetEnvironmentString("TZ");
    if (old) old_ = *old;
    had_ = old.has_value();
    setenv("TZ", tz, 1);
    ResetTimeZoneForTesting();
  }
  ~InZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    ResetTimeZoneForTesting();
  }

 private:
  std::string old_;
  bool had_ = false;
};

std::string Fmt(const CalendarDate& d, const char16_t* f) { return zek::Utf16ToUtf8(d.descriptionWithCalendarFormat(f)); }

TEST(CalendarDate, ArithmeticAcrossMonthEndsAndDaylightSaving) {
  InZone zone("America/New_York");
  struct Case {
    int y, mo, d, h;
    int addY, addMo, addD, addH;
    const char* expected;
  };
  const Case cases[] = {
      {2012, 1, 31, 0, 0, 1, 0, 0, "2012-02-29 00:00:00 -0500"},   // clamped to the month's end
      {2011, 1, 31, 0, 0, 1, 0, 0, "2011-02-28 00:00:00 -0500"},
      {2012, 2, 29, 0, 1, 0, 0, 0, "2013-02-28 00:00:00 -0500"},
      {2012, 3, 10, 12, 0, 0, 1, 0, "2012-03-11 12:00:00 -0400"},  // a calendar day over the change: 23 hours
      {2012, 3, 10, 12, 0, 0, 0, 24, "2012-03-11 12:00:00 -0400"}, // 24 hours on the clock, as a day
      {2012, 11, 3, 12, 0, 0, 1, 0, "2012-11-04 12:00:00 -0500"},
      {2012, 12, 31, 23, 0, 0, 1, 0, "2013-01-01 23:00:00 -0500"},
  };
  for (auto& c : cases) {
    auto d = CalendarDate::dateWithYear(c.y, c.mo, c.d, c.h, 0, 0);
    auto r = d->dateByAdding(c.addY, c.addMo, c.addD, c.addH, 0, 0);
    EXPECT_EQ(zek::Utf16ToUtf8(r->description()), c.expected) << c.y << "-" << c.mo << "-" << c.d;
  }
  // Clock fields are added to the clock, in a zone whose summer time changes on
  // a month's last day: midnight plus 23:59:59 stays on that day.
  {
    InZone berlin("Europe/Berlin");
    struct ClockCase {
      int y, mo, d, h, mi, s;
      int addH, addMi, addS;
      const char* expected;
    };
    const ClockCase clock[] = {
        {2024, 3, 31, 0, 0, 0, 23, 59, 59, "2024-03-31 23:59:59 +0200"},   // a 23-hour day
        {2021, 10, 31, 0, 0, 0, 23, 59, 59, "2021-10-31 23:59:59 +0100"},  // a 25-hour day
        {2024, 3, 31, 0, 0, 0, 2, 30, 0, "2024-03-31 03:30:00 +0200"},     // 2:30 does not exist that night
        {2024, 4, 1, 0, 0, 0, 0, 0, -1, "2024-03-31 23:59:59 +0200"},      // back over the day's start
        {2024, 3, 30, 22, 0, 0, 26, 0, 0, "2024-04-01 00:00:00 +0200"},    // carried into days
        {2024, 3, 31, 1, 59, 30, 0, 1, 0, "2024-03-31 03:00:30 +0200"},
    };
    for (auto& c : clock) {
      auto d = CalendarDate::dateWithYear(c.y, c.mo, c.d, c.h, c.mi, c.s);
      auto r = d->dateByAdding(0, 0, 0, c.addH, c.addMi, c.addS);
      EXPECT_EQ(zek::Utf16ToUtf8(r->description()), c.expected) << c.y << "-" << c.mo << "-" << c.d << " " << c.h;
    }
    // The fraction of a second stays.
    CalendarDate at(CalendarDate::dateWithYear(2024, 3, 31, 0, 0, 0)->timeIntervalSince1970() + 0.25);
    EXPECT_EQ(Fmt(*at.dateByAdding(0, 0, 0, 23, 59, 59), u"%H:%M:%S.%F"), "23:59:59.250");
  }
  // Out-of-range fields roll over as the platform's calendar did.
  EXPECT_EQ(zek::Utf16ToUtf8(CalendarDate::dateWithYear(2011, 2, 30, 0, 0, 0)->description()),
            "2011-03-02 00:00:00 -0500");
}

// The UTC offset in seconds at a moment of the current zone.
int OffsetAt(double t) {
  std::string z = Fmt(CalendarDate(t), u"%z");
  int v = std::stoi(z.substr(1, 2)) * 3600 + std::stoi(z.substr(3, 2)) * 60;
  return z[0] == '-' ? -v : v;
}

// Around changes of summer time in several zones (a half-hour one, changes at
// midnight): an addition of hours, minutes or seconds never moves against its
// sign, misses the time asked by at most the change, and a short one (no
// longer than the change) moves by exactly the time asked. 24 hours over a
// change still keep the clock time.
TEST(CalendarDate, ClockAdditionsAroundChangesOfSummerTime) {
  // Moves that went against their sign, or by an hour more, as the clock's
  // later instant was taken.
  struct Known {
    const char* zone;
    double from;  // seconds since 1970
    int mi, s;
    const char* expected;
  };
  const Known known[] = {
      {"Europe/Berlin", 1711846800, 0, -1, "2024-03-31 01:59:59 +0100"},        // from 03:00 +0200
      {"America/New_York", 1730611800, 0, -1, "2024-11-03 01:29:59 -0400"},     // from 01:30 -0400
      {"America/New_York", 1730611800, 0, 1, "2024-11-03 01:30:01 -0400"},
      {"America/New_York", 1730613599, 0, 1, "2024-11-03 01:00:00 -0500"},      // from 01:59:59 -0400
      {"Australia/Lord_Howe", 1728143100, -30, 0, "2024-10-06 01:45:00 +1030"},  // from 02:45 +1100
      {"America/Asuncion", 1506830400, 0, -1, "2017-09-30 23:59:59 -0400"},     // from 01:00 -0300
  };
  for (const auto& k : known) {
    InZone zone(k.zone);
    EXPECT_EQ(Fmt(*CalendarDate(k.from).dateByAdding(0, 0, 0, 0, k.mi, k.s), u"%Y-%m-%d %H:%M:%S %z"), k.expected)
        << k.zone << " " << k.from;
  }
  struct Change {
    const char* zone;
    int y, mo, d;  // the day of the change
  };
  const Change changes[] = {
      {"Europe/Berlin", 2024, 3, 31},       {"Europe/Berlin", 2024, 10, 27},     {"America/New_York", 2024, 3, 10},
      {"America/New_York", 2024, 11, 3},    {"Australia/Lord_Howe", 2024, 4, 7}, {"Australia/Lord_Howe", 2024, 10, 6},
      {"America/Asuncion", 2017, 3, 26},    {"America/Asuncion", 2017, 10, 1},   {"America/Havana", 2015, 3, 8},
      {"America/Havana", 2015, 11, 1},      {"Asia/Gaza", 2004, 4, 16},          {"Asia/Gaza", 2004, 10, 1},
      {"Australia/Sydney", 2024, 4, 7},     {"Australia/Sydney", 2024, 10, 6},
  };
  struct Move {
    int h, mi, s;
  };
  const Move moves[] = {{0, 0, 1}, {0, 0, -1}, {0, 1, 0}, {0, -1, 0}, {0, 30, 0}, {0, -30, 0}, {1, 0, 0}, {-1, 0, 0}};
  for (const auto& c : changes) {
    InZone zone(c.zone);
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.y) + "-" + std::to_string(c.mo));
    // The moment of the change, to the second.
    double lo = CalendarDate::dateWithYear(c.y, c.mo, c.d - 1, 12, 0, 0)->timeIntervalSince1970();
    double hi = lo + 36 * 3600;
    const int before = OffsetAt(lo);
    ASSERT_NE(OffsetAt(hi), before);
    while (hi - lo > 1) {
      double mid = std::floor((lo + hi) / 2);
      (OffsetAt(mid) == before ? lo : hi) = mid;
    }
    const double change = hi;
    const double size = std::abs(OffsetAt(change) - before);
    std::vector<double> starts = {change - 61, change - 60, change - 1, change, change + 1, change + 59};
    for (double k = -3 * 3600; k <= 3 * 3600; k += 7 * 60) starts.push_back(change + k);
    for (double start : starts) {
      CalendarDate from(start);
      for (const auto& m : moves) {
        const double asked = m.h * 3600.0 + m.mi * 60.0 + m.s;
        const double went = from.dateByAdding(0, 0, 0, m.h, m.mi, m.s)->timeIntervalSince1970() - start;
        SCOPED_TRACE(Fmt(from, u"%Y-%m-%d %H:%M:%S %z") + " plus " + std::to_string(static_cast<int>(asked)) + " s");
        EXPECT_GT(went * asked, 0) << "moved " << went << " s";
        EXPECT_LE(std::abs(went - asked), size) << "moved " << went << " s";
        if (std::abs(asked) <= size) {
          EXPECT_EQ(went, asked);
        }
      }
    }
    // A day's worth of hours keeps the clock time over the change.
    auto noon = CalendarDate::dateWithYear(c.y, c.mo, c.d - 1, 12, 0, 0);
    EXPECT_EQ(Fmt(*noon->dateByAdding(0, 0, 0, 24, 0, 0), u"%d %H:%M:%S"), Fmt(*noon->dateByAdding(0, 0, 1, 0, 0, 0), u"%d 12:00:00"));
    auto after = CalendarDate::dateWithYear(c.y, c.mo, c.d + 1, 12, 0, 0);
    EXPECT_EQ(Fmt(*after->dateByAdding(0, 0, 0, -24, 0, 0), u"%d %H:%M:%S"), Fmt(*noon->dateByAdding(0, 0, 1, 0, 0, 0), u"%d 12:00:00"));
  }
}

TEST(CalendarDate, DifferencesInOneUnit) {
  InZone zone("Europe/Berlin");
  auto from = CalendarDate::dateWithYear(2000, 3, 31, 10, 0, 0);
  struct Case {
    int y, mo, d, h;
    CalendarDate::Unit unit;
    int expected;
  };
  const Case cases[] = {
      {2001, 3, 30, 10, CalendarDate::Unit::Years, 0},
      {2001, 3, 31, 10, CalendarDate::Unit::Years, 1},
      {2000, 4, 29, 10, CalendarDate::Unit::Months, 0},  // not yet a whole month
      {2000, 4, 30, 10, CalendarDate::Unit::Months, 1},  // 31 March plus a month ends on 30 April
      {2000, 5, 1, 10, CalendarDate::Unit::Months, 1},
      {2000, 3, 26, 10, CalendarDate::Unit::Days, -5},   // earlier: negative, across the spring change
      {2000, 4, 1, 9, CalendarDate::Unit::Days, 0},
      {2000, 4, 1, 10, CalendarDate::Unit::Days, 1},
      {2000, 4, 1, 10, CalendarDate::Unit::Hours, 24},
  };
  for (auto& c : cases) {
    auto to = CalendarDate::dateWithYear(c.y, c.mo, c.d, c.h, 0, 0);
    EXPECT_EQ(to->difference(c.unit, *from), c.expected) << c.y << "-" << c.mo << "-" << c.d << " " << c.h;
  }
}

TEST(CalendarDate, FieldsAndFormatsAreEnglish) {
  InZone zone("UTC");
  CalendarDate d(1331996047.25);  // 2012-03-17 14:54:07.250 UTC, a Saturday
  EXPECT_EQ(d.yearOfCommonEra(), 2012);
  EXPECT_EQ(d.monthOfYear(), 3);
  EXPECT_EQ(d.dayOfMonth(), 17);
  EXPECT_EQ(d.dayOfWeek(), 6);
  EXPECT_EQ(d.dayOfYear(), 77);
  EXPECT_EQ(Fmt(d, u"%H:%M.%f"), "14:54.07.250");
  EXPECT_EQ(Fmt(d, u"%y-%b-%d %H:%M.%f"), "12-Mar-17 14:54.07.250");
  EXPECT_EQ(Fmt(d, u"%d-%b-%Y"), "17-Mar-2012");
  EXPECT_EQ(Fmt(d, u"%A %a %B %e %j %I %p %w %F %% %q"), "Saturday Sat March 17 077 02 PM 6 250 % %q");
  {
    InZone other("Asia/Kolkata");
    EXPECT_EQ(Fmt(d, u"%H:%M %z"), "20:24 +0530");
  }
  zek::ManualClock clock;
  zek::ScopedClock use(clock);
  EXPECT_EQ(Fmt(*CalendarDate::now(), u"%Y-%m-%d %H:%M:%S"), "2020-01-01 00:00:00");  // from the clock seam
  EXPECT_TRUE(d.isEqual(CalendarDate(1331996047.25)));
  EXPECT_EQ(d.compare(CalendarDate(0)), 1);
}

// Keys a look-up cannot find again: a NaN date (before, not equal to itself)
// and an array key whose member changed after it was added. Every writer
// takes each entry as it is held, in key order.
// The zone TZ names, however it is written, keeps the offsets the C library
// gives it, in winter and in summer. Eire is the case ICU's own reading got
// wrong (a fixed +01:00): its summer time is its standard time. "CST" is no
// zone file: the C library reads it as UTC, and so do we.
TEST(CalendarDate, TheZoneIsTheOneTZNames) {
  const char* const zones[] = {"Eire", "Europe/Dublin", ":Europe/Dublin", "/usr/share/zoneinfo/Eire",
                               "posix/Europe/Dublin", "GB", "EST", "EST5EDT", "America/New_York",
                               "Australia/Lord_Howe", "Asia/Kolkata", "WET", "CST", "UTC"};
  const double moments[] = {1706662800, 1719835200, 1730000000};  // 2024-01-31 01:00, 2024-07-01 12:00, 2024-10-27
  for (const char* tz : zones) {
    SCOPED_TRACE(tz);
    InZone zone(tz);
    ::tzset();  // localtime_r reads TZ again only after it
    for (double at : moments) {
      const time_t t = static_cast<time_t>(at);
      tm local{};
      ASSERT_TRUE(localtime_r(&t, &local));
      char expected[64];
      const long off = local.tm_gmtoff / 60;
      std::snprintf(expected, sizeof expected, "%02d:%02d %c%02ld%02ld", local.tm_hour, local.tm_min,
                    off < 0 ? '-' : '+', std::labs(off) / 60, std::labs(off) % 60);
      EXPECT_EQ(Fmt(CalendarDate(at), u"%H:%M %z"), expected) << at;
    }
  }
  InZone eire("Eire");
  EXPECT_EQ(Fmt(CalendarDate(1706662800), u"%Y-%m-%d %H:%M %z"), "2024-01-31 01:00 +0000");
}

TEST(CalendarDate, KeysALookUpCannotFindAreStillWritten) {
  InZone zone("UTC");
  auto member = Array::make({Str("a")});
  auto changed = Dictionary::make();
  changed->setObject(Str("held"), Array::make({member}));
  member->add(Str("b"));  // the key's hash is no longer the one it was filed under
  EXPECT_EQ(PropertyListText(*changed), "{\n    ((a, b)) = held;\n}");

  auto nan = std::make_shared<CalendarDate>(NAN);
  auto dates = Dictionary::make();
  dates->setObject(Str("first"), nan);
  dates->setObject(Str("epoch"), std::make_shared<CalendarDate>(0));
  dates->setObject(Str("again"), std::make_shared<CalendarDate>(-NAN));  // the same key
  const std::string text = PropertyListText(*dates);
  EXPECT_EQ(zek::Utf16ToUtf8(dates->description()), text);
  const auto file = std::filesystem::temp_directory_path() / ("pdo-nan-" + GloballyUniqueString() + ".plist");
  EXPECT_EQ(WritePropertyListFile(file.string(), *dates), 0);
  EXPECT_TRUE(As<Dictionary>(ReadPropertyListFile(file.string())));
  std::filesystem::remove(file);

  EXPECT_EQ(dates->count(), 2u);
  EXPECT_EQ(text.find("first"), std::string::npos) << text;
  EXPECT_LT(text.find("epoch"), text.find("again")) << text;  // NaN orders last
  EXPECT_TRUE(dates->isEqual(*dates));
  EXPECT_TRUE(nan->isEqual(CalendarDate(-NAN)));
  EXPECT_EQ(nan->compare(CalendarDate(1e300)), 1);
  EXPECT_EQ(CalendarDate(-1e300).compare(*nan), -1);
}

TEST(CharacterSet, UnicodePropertiesAndOwnSets) {
  auto ws = CharacterSet::whitespaceCharacterSet();
  EXPECT_TRUE(ws->characterIsMember(U' '));
  EXPECT_TRUE(ws->characterIsMember(U'\t'));
  EXPECT_TRUE(ws->characterIsMember(0x00A0));
  EXPECT_FALSE(ws->characterIsMember(U'\n'));
  EXPECT_TRUE(CharacterSet::whitespaceAndNewlineCharacterSet()->characterIsMember(U'\r'));
  EXPECT_EQ(ws, CharacterSet::whitespaceCharacterSet());
  auto alnum = CharacterSet::alphanumericCharacterSet();
  for (char32_t c : {U'a', U'Z', U'7', U'é', U'Ж', U'٣', U'\U0001D400'}) EXPECT_TRUE(alnum->characterIsMember(c)) << static_cast<uint32_t>(c);
  for (char32_t c : {U'-', U' ', U'_'}) EXPECT_FALSE(alnum->characterIsMember(c)) << static_cast<uint32_t>(c);
  auto own = CharacterSet::characterSetWithCharactersInString(u"ab\U0001F600");
  EXPECT_TRUE(own->characterIsMember(U'\U0001F600'));
  EXPECT_EQ(own->findFirstIn(u"xyz\U0001F600b"), 3u);
  EXPECT_EQ(own->invertedSet()->findFirstIn(u"ab\U0001F600c"), 4u);
  auto both = alnum->unionWith(*ws);
  EXPECT_TRUE(both->characterIsMember(U' ') && both->characterIsMember(U'q'));
  EXPECT_FALSE(alnum->characterIsMember(U' '));  // the shared set is untouched
}

}  // namespace
