/*
 * Supplies the time behind the Win32 clock calls and lets threads wait on a clock that can be
 * swapped. CurrentClock picks the installed clock or the system one; the tick and performance
 * counters scale its NowNs, while the calendar calls turn its WallNs into 100-ns ticks since 1601
 * and then into date fields. A waiting thread parks on a WakeWord: under the system clock the
 * kernel watches the deadline, under the manual clock the thread sleeps until time is advanced.
 * Park can return before the deadline, so a waiter must check its condition and the time again.
 */
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "sync_core.h"

namespace zek {
namespace {

// Null stands for the system clock. An installed clock is only borrowed: nothing here deletes it,
// so it must outlive its use through CurrentClock.
std::atomic<Clock*> g_clock{nullptr};

SystemClock& TheSystemClock() {
  static SystemClock* clock = new SystemClock;  // outlives threads still waiting at exit
  return *clock;
}

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;

ULONGLONG ToQuad(const FILETIME& ft) { return (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }
void FromQuad(ULONGLONG q, FILETIME* ft) {
  ft->dwLowDateTime = static_cast<DWORD>(q);
  ft->dwHighDateTime = static_cast<DWORD>(q >> 32);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1 to 12, since it indexes the table; SystemTimeToFileTime tests the month first.
// February has 28 days in 1900 and 29 in 2000.
unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Seconds east of UTC in force at the given UTC second.
int64_t LocalOffsetAt(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local;
  // A time the C library cannot break down is treated as UTC.
  if (!localtime_r(&t, &local)) return 0;
  return local.tm_gmtoff;
}

void UnixNsToSystemTime(int64_t ns, LPSYSTEMTIME st) {
  FILETIME ft;
  FromQuad(static_cast<ULONGLONG>(ns / 100 + kFileTimeUnixEpoch), &ft);
  FileTimeToSystemTime(&ft, st);
}

}  // namespace

// Days from 1970-01-01, negative before it. Years are counted from March, so a leap day comes last
// and does not shift the months. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe
// 135080; 4 * 146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives era -1 and yoe 399, where plain division would
  // give era 0 and a negative yoe.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * n + 2) / 5 is the number of days before the nth month after March: 0, 31, 61, 92 for
  // March to June.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
// The inverse of DaysFromCivil, over the same 400-year eras of 146097 days that begin on 1 March.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing, so the last day of an era stays in year 399: 146096 -
  // 100 + 4 - 1 = 145999, and 145999 / 365 is 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Undoes the month formula: day 30 gives 152 / 153 = 0, March, and day 31 gives 157 / 153 = 1,
  // April.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

uint64_t SystemClock::NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

int64_t SystemClock::WallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void WakeWord::Wake() {
  // The system call is made only if a thread had announced its sleep. Otherwise kWoken stays in
  // the word and makes a later Sleep return at once.
  if (state_.exchange(kWoken) == kSleeping)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void WakeWord::Sleep(uint64_t deadlineNs) {
  static_assert(sizeof(state_) == sizeof(uint32_t));
  uint32_t idle = kIdle;
  if (!state_.compare_exchange_strong(idle, kSleeping)) return;  // woken already
  // An absolute CLOCK_MONOTONIC deadline, the clock steady_clock reads.
  timespec until{static_cast<time_t>(deadlineNs / 1000000000ULL), static_cast<long>(deadlineNs % 1000000000ULL)};
  // The kernel sleeps only while the word still holds kSleeping, so a Wake that lands just before
  // this call is not lost. The bitset form is used because it takes an absolute deadline, where
  // plain FUTEX_WAIT takes a duration. The result is dropped: timeout, signal and wake look alike
  // to the caller.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAIT_BITSET_PRIVATE, kSleeping,
          deadlineNs == Clock::kNoDeadline ? nullptr : &until, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void SystemClock::Park(WakeWord& word, uint64_t deadlineNs) { word.Sleep(deadlineNs); }

// Wall time is kept as an offset from now_, so advancing moves both together. Start at tick 1000
// with wall time 5 s: the offset is 4 s, and after Advance(500) the wall reads 5.5 s.
ManualClock::ManualClock(uint64_t startTickMs, int64_t wallNs)
    : now_(startTickMs * 1000000ULL), wallOffset_(wallNs - static_cast<int64_t>(startTickMs * 1000000ULL)) {}

uint64_t ManualClock::NowNs() { return now_.load(); }
int64_t ManualClock::WallNs() { return static_cast<int64_t>(now_.load()) + wallOffset_.load(); }

void ManualClock::Park(WakeWord& word, uint64_t deadlineNs) {
  // A wait without a deadline is not listed in parked_, so advancing time does not wake it and
  // TimedWaiters does not count it.
  if (deadlineNs == kNoDeadline) {
    word.Sleep(kNoDeadline);
    return;
  }
  {
    // The word must be listed before now_ is read; in the other order an advance in between would
    // be missed and the thread would sleep on.
    std::lock_guard g(lock_);
    parked_.push_back(&word);
    parkedChanged_.notify_all();
  }
  // An Advance from here on wakes the word; one before was seen in now_.
  if (now_.load() < deadlineNs) word.Sleep(kNoDeadline);
  // The list holds the word's address, so it has to go before the caller may drop the word. The
  // lock also waits out an advance that is still waking it.
  std::lock_guard g(lock_);
  parked_.erase(std::find(parked_.begin(), parked_.end(), &word));
}

void ManualClock::Advance(uint64_t ms) { AdvanceNs(ms * 1000000ULL); }

void ManualClock::AdvanceNs(uint64_t ns) {
  // Time moves before the list is walked, the counterpart of the order in Park. Every listed word
  // is woken whatever its deadline; a waiter whose time has not come must park again.
  now_ += ns;
  std::lock_guard g(lock_);
  for (WakeWord* word : parked_) word->Wake();
}

// Shifts wall time only; tick counts and deadlines stay as they are, and no waiter is woken.
void ManualClock::SetWallNs(int64_t wallNs) { wallOffset_ = wallNs - static_cast<int64_t>(now_.load()); }

// Blocks, with no time limit, until that many timed waits are listed, so that a following Advance
// reaches them.
void ManualClock::WaitForTimedWaiters(size_t count) {
  std::unique_lock lock(lock_);
  parkedChanged_.wait(lock, [&] { return parked_.size() >= count; });
}

size_t ManualClock::TimedWaiters() {
  std::lock_guard g(lock_);
  return parked_.size();
}

Clock& CurrentClock() {
  Clock* c = g_clock.load();
  return c ? *c : TheSystemClock();
}

// Null brings the system clock back. The result is never null, so it can be passed in again to
// restore the earlier clock.
Clock* SetClock(Clock* clock) {
  Clock* previous = g_clock.exchange(clock);
  return previous ? previous : &TheSystemClock();
}

uint64_t DeadlineAfterMs(Clock& clock, DWORD ms) {
  // Win32's INFINITE. Other values are widened before the multiplication, as 5000 ms is already
  // 5000000000 ns, too much for 32 bits.
  if (ms == 0xFFFFFFFF) return Clock::kNoDeadline;
  return clock.NowNs() + uint64_t(ms) * 1000000ULL;
}

}  // namespace zek

ULONGLONG GetTickCount64() { return zek::CurrentClock().NowNs() / 1000000ULL; }
// Keeps the low 32 bits, so it wraps to 0 after about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) return FALSE;
  // Units of 100 ns, which must agree with the 10000000 per second that QueryPerformanceFrequency
  // reports.
  count->QuadPart = static_cast<LONGLONG>(zek::CurrentClock().NowNs() / 100);
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) return FALSE;
  frequency->QuadPart = 10000000;
  return TRUE;
}

void GetSystemTime(LPSYSTEMTIME time) { zek::UnixNsToSystemTime(zek::CurrentClock().WallNs(), time); }

void GetLocalTime(LPSYSTEMTIME time) {
  int64_t ns = zek::CurrentClock().WallNs();
  // Rounds down before 1970 as well: -1 ns belongs to second -1, where plain division would give
  // 0.
  int64_t seconds = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  zek::UnixNsToSystemTime(ns + zek::LocalOffsetAt(seconds) * 1000000000LL, time);
}

void GetSystemTimeAsFileTime(LPFILETIME time) {
  zek::FromQuad(static_cast<ULONGLONG>(zek::CurrentClock().WallNs() / 100 + zek::kFileTimeUnixEpoch), time);
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME st) {
  if (!fileTime || !st) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONGLONG q = zek::ToQuad(*fileTime);
  if (q >> 63) {  // Windows refuses times past the signed range
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int64_t ticksPerDay = 864000000000LL;
  int64_t days = static_cast<int64_t>(q / ticksPerDay);
  int64_t rest = static_cast<int64_t>(q % ticksPerDay);
  // Day 0 is 1601-01-01, a Monday.
  int64_t y;
  unsigned m, d;
  // Moves the count from 1601 to 1970, as CivilFromDays expects; 1601-01-01 is day -134774 there.
  zek::CivilFromDays(days + zek::DaysFromCivil(1601, 1, 1), &y, &m, &d);
  // The same last year that SystemTimeToFileTime accepts. It is tested before any field is
  // written, so a refused time leaves st untouched.
  if (y > 30827) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  // Sunday is 0, so day 0 gives 1 for Monday and day 6 gives 0.
  st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);
  st->wHour = static_cast<WORD>(rest / 36000000000LL);
  st->wMinute = static_cast<WORD>(rest / 600000000LL % 60);
  st->wSecond = static_cast<WORD>(rest / 10000000LL % 60);
  st->wMilliseconds = static_cast<WORD>(rest / 10000LL % 1000);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME fileTime) {
  // The month is tested before DaysInMonth uses it as an index. wDayOfWeek is not looked at, and a
  // leap second of 60 is refused.
  if (!st || !fileTime || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 ||
      st->wDay < 1 || st->wDay > zek::DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 ||
      st->wSecond > 59 || st->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t days = zek::DaysFromCivil(st->wYear, st->wMonth, st->wDay) - zek::DaysFromCivil(1601, 1, 1);
  // Milliseconds since 1601: 1601-01-02 00:00:01.500 gives 86400000 + 1500 = 86401500, or
  // 864015000000 ticks.
  int64_t ms = ((days * 24 + st->wHour) * 60 + st->wMinute) * 60000LL + st->wSecond * 1000LL + st->wMilliseconds;
  zek::FromQuad(static_cast<ULONGLONG>(ms) * 10000ULL, fileTime);
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime) {
  if (!fileTime || !localFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t q = static_cast<int64_t>(zek::ToQuad(*fileTime));
  // The offset is the one in force at the given time, not today's, so summer and winter dates may
  // differ.
  int64_t offset = zek::LocalOffsetAt((q - zek::kFileTimeUnixEpoch) / 10000000LL);
  zek::FromQuad(static_cast<ULONGLONG>(q + offset * 10000000LL), localFileTime);
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, LPFILETIME fileTime) {
  if (!fileTime || !localFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t q = static_cast<int64_t>(zek::ToQuad(*localFileTime));
  int64_t guess = (q - zek::kFileTimeUnixEpoch) / 10000000LL;
  // The offset depends on the UTC time still being sought, so it is looked up twice. Say clocks go
  // from +2 to +1 at 01:00 UTC: local 01:30 that day, read as UTC, gives +1 and so 00:30 UTC,
  // where the offset is +2; the answer is 23:30 UTC the day before.
  int64_t offset = zek::LocalOffsetAt(guess - zek::LocalOffsetAt(guess));
  zek::FromQuad(static_cast<ULONGLONG>(q - offset * 10000000LL), fileTime);
  return TRUE;
}

// Both pointers must be valid; they are read without a check.
LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
  ULONGLONG x = zek::ToQuad(*a), y = zek::ToQuad(*b);
  return x < y ? -1 : x > y ? 1 : 0;
}
