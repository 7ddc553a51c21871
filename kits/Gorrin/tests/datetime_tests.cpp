// The kit's date/time value under several zones, and its display text.
#include "blob_fixture.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <win32/env.h>

using namespace blobtest;

namespace {

// Checks the packed date and time value by encoding a time_t under one TZ setting, decoding it
// under the same or another one, and comparing fields, instants and display text. TZ belongs to
// the whole process, so the fixture saves it before each test and puts it back afterwards. A test
// must call Zone before the conversion it is meant to affect. Errors() takes the captured lines
// away, so each check sees only those logged since the previous one.
class BlobDateTime : public BlobTest {
 protected:
  void SetUp() override {
    BlobTest::SetUp();
    const std::optional<std::string> tz = zek::GetEnvironmentString("TZ");
    // An unset TZ is remembered apart from an empty one: unset means the system's default zone,
    // while empty means UTC.
    had_ = tz.has_value();
    if (had_) saved_ = *tz;
  }
  void TearDown() override {
    if (had_) ::setenv("TZ", saved_.c_str(), 1);
    else ::unsetenv("TZ");
    tzset();
    BlobTest::TearDown();
  }
  static void Zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    // setenv changes only the environment; tzset makes the C library take up the new zone.
    tzset();
  }
  bool had_ = false;
  std::string saved_;
};

TEST_F(BlobDateTime, EncodesDecodesAndShowsUnderPosixZones) {
  const time_t summer = 1372955696;  // 2013-07-04 16:34:56 UTC
  const time_t winter = 1357317296;  // 2013-01-04 16:34:56 UTC
  struct Case {
    const char* tz;
    // In POSIX zone strings a positive offset lies west of UTC, so EST5EDT gives -5.0 and IST-5:30
    // gives 5.5.
    time_t t;
    // The last six digits of the time word are the local clock. 501123456 splits into 50, 1 and
    // 123456: 5.0 hours from UTC, summer time on, 12:34:56. The zone stays at the standard -5.0 in
    // summer, and the flag accounts for the extra hour.
    uint32_t date, time;
    float zone;
    uint8_t dst;
    const char* text;
  } cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", summer, 20130704, 501123456, -5.0f, 1, "2013-Jul-04 12:34:56pm"},
      {"EST5EDT,M3.2.0,M11.1.0", winter, 20130104, 500113456, -5.0f, 0, "2013-Jan-04 11:34:56am"},
      {"UTC0", summer, 20130704, 163456, 0.0f, 0, "2013-Jul-04  4:34:56pm"},
      {"IST-5:30", summer, 20130704, 554220456, 5.5f, 0, "2013-Jul-04 10:04:56pm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.text);
    Zone(c.tz);
    zekblob_date_time_t v{};
    ASSERT_EQ(blobdatetime_init_with_native(&v, &c.t), 0);
    EXPECT_EQ(v.date, c.date);
    EXPECT_EQ(v.time, c.time);
    // 99 and 9 match no case, so a call that left its outputs unset would fail.
    float zone = 99;
    uint8_t dst = 9;
    ASSERT_EQ(blobdatetime_get_zone_daylight(&v, &zone, &dst), 0);
    EXPECT_FLOAT_EQ(zone, c.zone);
    EXPECT_EQ(dst, c.dst);
    struct tm parts {};
    ASSERT_EQ(blobdatetime_get_components(&v, &parts), 0);
    // tm_year holds the full year here, not years since 1900 as in the C library, so these parts
    // cannot go to mktime unchanged.
    EXPECT_EQ(parts.tm_year, 2013);
    time_t back = 0;
    ASSERT_EQ(blobdatetime_convert_to_native(&v, &back), 0);
    EXPECT_EQ(back, c.t);
    EXPECT_STREQ(zekblobstr_date_time(&v), c.text);
  }
}

TEST_F(BlobDateTime, ConvertsBackInTheZoneItWasWrittenIn) {
  const time_t summer = 1372955696;  // 2013-07-04 16:34:56 UTC
  const time_t winter = 1357317296;  // 2013-01-04 16:34:56 UTC
  // The two instants are 3600 seconds apart yet show the same local date and clock time, so only
  // the summer time flag tells them apart.
  const time_t firstOneThirty = 1383456600, secondOneThirty = 1383460200;  // New York, 2013-11-03 01:30 EDT, EST
  const char* ny = "EST5EDT,M3.2.0,M11.1.0";
  const char* sydney = "AEST-10AEDT,M10.1.0,M4.1.0/3";
  const char* newfoundland = "NST3:30NDT,M3.2.0,M11.1.0";
  struct Case {
    const char* writer;
    const char* reader;
    time_t t;
  } cases[] = {
      {ny, "UTC0", summer},
      {ny, "IST-5:30", summer},
      {ny, "IST-5:30", winter},
      {"UTC0", ny, summer},
      {"IST-5:30", ny, winter},
      {sydney, "UTC0", winter},  // summer time down there
      {sydney, ny, summer},
      {newfoundland, "UTC0", summer},
      {newfoundland, sydney, winter},
      {"COT5", ny, summer},  // the same standard time, no summer time
      {ny, "COT5", summer},
      {"NPT-5:45", "NPT-5:45", summer},  // off the tenths of an hour: exact in its own zone
      {ny, ny, firstOneThirty},          // the repeated hour, settled by the stored flag
      {ny, ny, secondOneThirty},
      {ny, "UTC0", firstOneThirty},
      {ny, "UTC0", secondOneThirty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.writer) + " read in " + c.reader + " at " + std::to_string(c.t));
    Zone(c.writer);
    zekblob_date_time_t v{};
    ASSERT_EQ(blobdatetime_init_with_native(&v, &c.t), 0);
    // The zone changes between encoding and decoding, so the instant must come from the stored
    // offset and flag, not from the reader's TZ.
    Zone(c.reader);
    time_t back = 0;
    ASSERT_EQ(blobdatetime_convert_to_native(&v, &back), 0);
    // Comparing the difference with 0 makes a failure print the error in seconds, such as 3600 for
    // a lost summer hour.
    EXPECT_EQ(back - c.t, 0);
  }
}

TEST_F(BlobDateTime, DisplayEdgesAndMisuse) {
  struct Case {
    // Leading zeros vanish in the number: 10203 stands for 01:02:03 and 0 for midnight.
    uint32_t date, time;
    const char* text;
  } cases[] = {
      {20240229, 0, "2024-Feb-29 12:00:00am"},
      {20241231, 120000, "2024-Dec-31 12:00:00pm"},
      {20241231, 240000, "2024-Dec-31 24:00:00?m"},
      {20241331, 10203, "2024-?13-31  1:02:03am"},
  };
  for (const auto& c : cases) {
    zekblob_date_time_t v{c.date, c.time};
    EXPECT_STREQ(zekblobstr_date_time(&v), c.text);
  }
  // Exactly one line is expected: month 13 is logged, while hour 24 only shows as "?m" in the
  // text.
  EXPECT_EQ(Errors(), std::vector<std::string>{"[InvalidDate] Cannot interpret 13 as valid month number."});
  EXPECT_STREQ(zekblobstr_date_time(nullptr), "NULL zekblob_date_time_t");
  // Four texts stay valid at once.
  zekblob_date_time_t a{20200101, 0}, b{20200202, 0}, c{20200303, 0}, d{20200404, 0};
  // All four pointers are fetched before any is read, so a single shared buffer would show the
  // last date four times.
  const char* ta = zekblobstr_date_time(&a);
  const char* tb = zekblobstr_date_time(&b);
  const char* tc = zekblobstr_date_time(&c);
  const char* td = zekblobstr_date_time(&d);
  EXPECT_EQ(std::string(ta) + tb + tc + td,
            "2020-Jan-01 12:00:00am2020-Feb-02 12:00:00am2020-Mar-03 12:00:00am2020-Apr-04 12:00:00am");

  time_t t = 0;
  struct tm parts {};
  // Returns -1 without logging, which is why five failing calls leave only four lines below.
  EXPECT_EQ(blobdatetime_init_with_native(nullptr, nullptr), -1);
  EXPECT_EQ(blobdatetime_convert_to_native(nullptr, &t), -1);
  EXPECT_EQ(blobdatetime_convert_to_native(&a, nullptr), -1);
  EXPECT_EQ(blobdatetime_get_components(nullptr, &parts), -1);
  EXPECT_EQ(blobdatetime_get_components(&a, nullptr), -1);
  EXPECT_EQ(Errors(), (std::vector<std::string>{
                          "[NullParameter] blobdatetime_convert_to_native() called with NULL timep",
                          "[NullParameter] blobdatetime_convert_to_native() called with NULL nativep",
                          "[NullParameter] blobdatetime_get_components() called with NULL timep",
                          "[NullParameter] blobdatetime_get_components() called with NULL piecesp"}));
  // A negative time means now.
  const time_t negative = -5;
  zekblob_date_time_t now{};
  ASSERT_EQ(blobdatetime_init_with_native(&now, &negative), 0);
  // Taken literally, -5 would give a date around the start of 1970. The test needs a machine clock
  // set to 2024 or later.
  EXPECT_GE(now.date, 20240101u);
}

}  // namespace
