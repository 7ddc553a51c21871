/*
 * Checks the Win32 time calls from two sides. A table of known instants goes through the FILETIME
 * and SYSTEMTIME conversions in both directions, and impossible dates must be refused. Then a
 * manual clock is installed and advanced, and ticks, performance counter and wall clock must all
 * move by the same amount.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

namespace {

TEST(FileTimes, ConvertBothWaysAsWindowsDoes) {
  struct Case {
    ULONGLONG fileTime;
    SYSTEMTIME st;  // year, month, day of week, day, hour, minute, second, ms
  } cases[] = {
      {0, {1601, 1, 1, 1, 0, 0, 0, 0}},
      {116444736000000000ULL, {1970, 1, 4, 1, 0, 0, 0, 0}},
      {125911584000000000ULL, {2000, 1, 6, 1, 0, 0, 0, 0}},
      {125963012967890000ULL, {2000, 2, 2, 29, 12, 34, 56, 789}},
      {132223104000000000ULL, {2020, 1, 3, 1, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    FILETIME ft{DWORD(c.fileTime), DWORD(c.fileTime >> 32)};
    SYSTEMTIME st{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << c.fileTime;
    // SYSTEMTIME is eight 16-bit fields with no padding, so a bytewise compare covers the computed
    // day of week too.
    EXPECT_EQ(std::memcmp(&st, &c.st, sizeof st), 0)
        << c.fileTime << ": " << st.wYear << "-" << st.wMonth << "-" << st.wDay << " dow " << st.wDayOfWeek << " "
        << st.wHour << ":" << st.wMinute << ":" << st.wSecond << "." << st.wMilliseconds;
    FILETIME back{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &back));
    EXPECT_EQ(back.dwLowDateTime, ft.dwLowDateTime);
    EXPECT_EQ(back.dwHighDateTime, ft.dwHighDateTime);
  }
  // In turn: 29 February outside a leap year, month 13, a date before the 1601 epoch, and hour 24.
  SYSTEMTIME bad[] = {{2001, 2, 0, 29, 0, 0, 0, 0}, {2000, 13, 0, 1, 0, 0, 0, 0}, {1600, 12, 0, 31, 0, 0, 0, 0},
                      {2000, 1, 0, 1, 24, 0, 0, 0}};
  for (const SYSTEMTIME& st : bad) {
    FILETIME ft;
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
  }
}

TEST(ManualClockTime, TicksCounterAndWallClockFollowTheTestClock) {
  zek::ManualClock clock(5000);
  zek::ScopedClock installed(clock);
  EXPECT_EQ(GetTickCount(), 5000u);
  LARGE_INTEGER f, c1, c2;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  ASSERT_TRUE(QueryPerformanceCounter(&c1));
  SYSTEMTIME st;
  GetSystemTime(&st);
  EXPECT_EQ(st.wYear, 2020);
  EXPECT_EQ(st.wDayOfWeek, 3);  // 2020-01-01 was a Wednesday
  clock.Advance(1500);
  ASSERT_TRUE(QueryPerformanceCounter(&c2));
  EXPECT_EQ(GetTickCount64(), 6500u);
  // Multiplying before dividing keeps the milliseconds, whatever the counter frequency.
  EXPECT_EQ((c2.QuadPart - c1.QuadPart) * 1000 / f.QuadPart, 1500);
  GetSystemTime(&st);
  EXPECT_EQ(st.wSecond, 1);
  EXPECT_EQ(st.wMilliseconds, 500);
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // FILETIME counts 100 ns units, so 1500 ms adds 15000000 to the 2020-01-01 value in the table
  // above.
  EXPECT_EQ((ULONGLONG(ft.dwHighDateTime) << 32 | ft.dwLowDateTime), 132223104015000000ULL);
}

}  // namespace
