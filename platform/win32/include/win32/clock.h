#pragma once
// Time of the platform layer. Every timed wait of the layer (WaitFor*, MsgWait*,
// Sleep) and the tick, performance-counter and wall-clock calls read the installed
// Clock, so tests install a ManualClock and move time on by hand: a 60,000 ms
// wait then ends as soon as the test advances the clock, without sleeping.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include <win32/types.h>

namespace zek {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t days, int64_t* y, unsigned* m, unsigned* d);

// Where one waiting thread sleeps until another wakes it (a futex word). The
// sleeper calls Reset before looking at what it waits for, then parks on its
// clock; a Wake from then on ends the park, however early it comes.
class WakeWord {
 public:
  void Reset() { state_.exchange(kIdle); }
  void Wake();
  // Sleeps unless woken since the last Reset, until woken or `deadlineNs`
  // (CLOCK_MONOTONIC nanoseconds, or Clock::kNoDeadline). May return early.
  void Sleep(uint64_t deadlineNs);

 private:
  static constexpr uint32_t kIdle = 0, kWoken = 1, kSleeping = 2;
  std::atomic<uint32_t> state_{kIdle};
};

class Clock {
 public:
  static constexpr uint64_t kNoDeadline = UINT64_MAX;
  virtual ~Clock() = default;
  // Monotonic time in nanoseconds from an arbitrary origin.
  virtual uint64_t NowNs() = 0;
  // Wall-clock time in nanoseconds since 1970-01-01 00:00 UTC.
  virtual int64_t WallNs() = 0;
  // Called by the layer's waits with no lock held: blocks until `word` is woken
  // or `deadlineNs` (on the NowNs scale, or kNoDeadline) has passed. May return
  // early; callers check again.
  virtual void Park(WakeWord& word, uint64_t deadlineNs) = 0;
};

// The machine's clocks (CLOCK_MONOTONIC and the real-time clock).
class SystemClock final : public Clock {
 public:
  uint64_t NowNs() override;
  int64_t WallNs() override;
  void Park(WakeWord& word, uint64_t deadlineNs) override;
};

// A clock for tests: time stands still until Advance moves it on.
class ManualClock final : public Clock {
 public:
  // 2020-01-01 00:00:00 UTC.
  static constexpr int64_t kDefaultWallNs = 1577836800LL * 1000000000LL;
  explicit ManualClock(uint64_t startTickMs = 1000, int64_t wallNs = kDefaultWallNs);

  uint64_t NowNs() override;
  int64_t WallNs() override;
  void Park(WakeWord& word, uint64_t deadlineNs) override;

  // Moves monotonic and wall time on; waits whose deadline has passed end.
  void Advance(uint64_t ms);
  void AdvanceNs(uint64_t ns);
  void SetWallNs(int64_t wallNs);
  // Blocks until at least `count` waits with a time limit are parked on this
  // clock, so a test advances time only once its waiters are in place.
  void WaitForTimedWaiters(size_t count);
  size_t TimedWaiters();

 private:
  std::atomic<uint64_t> now_;
  std::atomic<int64_t> wallOffset_;  // wall = now_ + wallOffset_
  std::mutex lock_;
  std::vector<WakeWord*> parked_;  // timed waits in progress; guarded by lock_
  std::condition_variable parkedChanged_;
};

// The installed clock (the system clock unless a test installed another).
Clock& CurrentClock();
// Installs `clock` (null: the system clock) and returns the previous one.
// Install before starting waits; a wait keeps the clock it started with.
Clock* SetClock(Clock* clock);

class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock) : previous_(SetClock(&clock)) {}
  ~ScopedClock() { SetClock(previous_); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

// Milliseconds as a deadline on the clock's scale (INFINITE: kNoDeadline).
uint64_t DeadlineAfterMs(Clock& clock, DWORD ms);

}  // namespace zek

DWORD GetTickCount();
ULONGLONG GetTickCount64();
// Counts of 100 ns: the frequency is 10,000,000.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

void GetSystemTime(LPSYSTEMTIME time);
void GetLocalTime(LPSYSTEMTIME time);
void GetSystemTimeAsFileTime(LPFILETIME time);
BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime);
// Local time in the process's time zone (TZ), with the offset in force at that time.
BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime);
BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, LPFILETIME fileTime);
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);
