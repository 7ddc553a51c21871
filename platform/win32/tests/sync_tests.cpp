#include <gtest/gtest.h>
#include "handle_util.h"
#include <sys/syscall.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// Runs waits against a manual clock so time-outs are decided by the test, not by
// the machine's speed.
class SyncTest : public ::testing::Test {
 protected:
  zek::ManualClock clock;
  zek::ScopedClock installed{clock};
};

using zek::test::Handle;

// Starts `n` threads that each wait once for `h` with a time limit, and returns
// once all of them are parked in the wait.
std::vector<std::thread> StartWaiters(zek::ManualClock& clock, HANDLE h, int n, std::vector<DWORD>& results) {
  results.assign(n, 0xDEAD);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([h, i, &results] { results[i] = WaitForSingleObject(h, 1000); });
  clock.WaitForTimedWaiters(n);
  return threads;
}

TEST_F(SyncTest, AutoResetEventWakesExactlyOneWaiter) {
  Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::vector<DWORD> results;
  auto threads = StartWaiters(clock, e, 2, results);
  ASSERT_TRUE(SetEvent(e));
  // The loser is still waiting; let its time run out.
  clock.WaitForTimedWaiters(1);
  clock.Advance(1000);
  for (auto& t : threads) t.join();
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<DWORD>{WAIT_OBJECT_0, WAIT_TIMEOUT}));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "the wake consumed the signal";
}

TEST_F(SyncTest, ManualResetEventWakesAllAndStaysSet) {
  Handle e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::vector<DWORD> results;
  auto threads = StartWaiters(clock, e, 3, results);
  ASSERT_TRUE(SetEvent(e));
  for (auto& t : threads) t.join();
  EXPECT_EQ(results, (std::vector<DWORD>(3, WAIT_OBJECT_0)));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
}

TEST_F(SyncTest, InitialStateAndWaitAnyTakesTheLowestSignalledIndex) {
  struct Case {
    std::vector<bool> set;
    DWORD expected;
  } cases[] = {
      {{false, false, false}, WAIT_TIMEOUT},
      {{false, true, true}, WAIT_OBJECT_0 + 1},
      {{true, true, true}, WAIT_OBJECT_0},
      {{false, false, true}, WAIT_OBJECT_0 + 2},
  };
  for (const Case& c : cases) {
    std::vector<HANDLE> events;
    for (bool s : c.set) events.push_back(CreateEventW(nullptr, FALSE, s, nullptr));
    EXPECT_EQ(WaitForMultipleObjects(DWORD(events.size()), events.data(), FALSE, 0), c.expected);
    // Only the returned auto-reset event was consumed.
    for (size_t i = 0; i < events.size(); ++i) {
      bool consumed = c.expected == WAIT_OBJECT_0 + i;
      EXPECT_EQ(WaitForSingleObject(events[i], 0), c.set[i] && !consumed ? WAIT_OBJECT_0 : WAIT_TIMEOUT) << i;
    }
    for (HANDLE h : events) CloseHandle(h);
  }
}

TEST_F(SyncTest, WaitAllTakesEverythingAtOnceOrNothing) {
  Handle a(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  Handle b(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  HANDLE all[] = {a, b, m};
  // b is not set: nothing may be taken, not even a.
  EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(SetEvent(a));

  DWORD result = 0xDEAD;
  std::thread waiter([&] {
    result = WaitForMultipleObjects(3, all, TRUE, 1000);
    ReleaseMutex(m);
  });
  clock.WaitForTimedWaiters(1);
  ASSERT_TRUE(SetEvent(b));
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);

  // The same object twice in a wait-all is refused, as Windows does.
  HANDLE twice[] = {a, a};
  SetLastError(0);
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SyncTest, LongTimedWaitsEndWhenTheClockIsAdvanced) {
  Handle e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DWORD result = 0xDEAD;
  const DWORD startTick = GetTickCount();
  DWORD endTick = 0;
  std::thread waiter([&] {
    result = WaitForSingleObject(e, 60000);
    endTick = GetTickCount();
  });
  clock.WaitForTimedWaiters(1);
  clock.Advance(59999);
  clock.Advance(1);
  waiter.join();
  EXPECT_EQ(result, WAIT_TIMEOUT);
  EXPECT_EQ(endTick - startTick, 60000u) << "the wait must not end a millisecond early";

  bool slept = false;
  std::thread sleeper([&] {
    Sleep(6000);
    slept = true;
  });
  clock.WaitForTimedWaiters(1);
  clock.Advance(6000);
  sleeper.join();
  EXPECT_TRUE(slept);
}

TEST_F(SyncTest, MutexIsRecursiveOwnedAndAbandoned) {
  Handle m(CreateMutexW(nullptr, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // owner enters again
  DWORD other = 0;
  BOOL releasedByOther = TRUE;
  std::thread([&] {
    other = WaitForSingleObject(m, 0);
    releasedByOther = ReleaseMutex(m);
  }).join();
  EXPECT_EQ(other, WAIT_TIMEOUT);
  EXPECT_FALSE(releasedByOther);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

  // A thread that ends holding the mutex abandons it; the next owner is told once.
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
}

TEST_F(SyncTest, SemaphoreCountsAndRefusesToPassItsMaximum) {
  Handle s(CreateSemaphoreW(nullptr, 1, 2, nullptr));
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 0);
  SetLastError(0);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  EXPECT_EQ(CreateSemaphoreW(nullptr, 3, 2, nullptr), nullptr);
}

TEST_F(SyncTest, BadWaitsFail) {
  Handle e(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(closed);
  struct Case {
    DWORD count;
    std::vector<HANDLE> handles;
    DWORD error;
  } cases[] = {
      {0, {e.h}, ERROR_INVALID_PARAMETER},
      {65, std::vector<HANDLE>(65, e.h), ERROR_INVALID_PARAMETER},
      {1, {closed}, ERROR_INVALID_HANDLE},
      {2, {e.h, nullptr}, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(SyncTest, NamedObjectsAreSharedWithinTheProcess) {
  Handle a(CreateEventW(nullptr, TRUE, FALSE, u"zek-test-named"));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  Handle b(CreateEventW(nullptr, TRUE, FALSE, u"zek-test-named"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  Handle c(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"zek-test-named"));
  ASSERT_NE(c.h, nullptr);
  SetEvent(a);
  EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_OBJECT_0);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"zek-test-named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"zek-test-missing"), nullptr);
}

TEST(CriticalSection, RecursiveForItsOwnerOnly) {
  CRITICAL_SECTION cs;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 4000));
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  BOOL otherGot = TRUE;
  std::thread([&] { otherGot = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(otherGot);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  std::thread([&] {
    otherGot = TryEnterCriticalSection(&cs);
    if (otherGot) LeaveCriticalSection(&cs);
  }).join();
  EXPECT_TRUE(otherGot);
  DeleteCriticalSection(&cs);
}

TEST(Interlocked, ReturnValuesAsWindowsGivesThem) {
  LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 5);
  EXPECT_EQ(InterlockedExchange(&v, 1), 8);
  EXPECT_EQ(InterlockedCompareExchange(&v, 9, 2), 1);  // no match: unchanged
  EXPECT_EQ(InterlockedCompareExchange(&v, 9, 1), 1);
  EXPECT_EQ(v, 9);
  ULONG u = 0;
  EXPECT_EQ(InterlockedIncrement(&u), 1u);
}

DWORD ReturnParameter(void* p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }
DWORD CallExitThread(void* p) {
  ExitThread(static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)));
}
DWORD ReportThreadId(void* p) {
  *static_cast<DWORD*>(p) = static_cast<DWORD>(syscall(SYS_gettid));
  return GetCurrentThreadId();
}

TEST(Threads, HandleSignalledWithTheExitCode) {
  struct Case {
    LPTHREAD_START_ROUTINE start;
    DWORD code;
  } cases[] = {{ReturnParameter, 7}, {CallExitThread, 42}, {ReturnParameter, 0xFFFFFFFF}};
  for (const Case& c : cases) {
    DWORD tid = 0;
    Handle t(CreateThread(nullptr, 0, c.start, reinterpret_cast<void*>(uintptr_t(c.code)), 0, &tid));
    ASSERT_NE(t.h, nullptr);
    EXPECT_NE(tid, 0u);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, c.code);
  }
}

TEST(Threads, SuspendedThreadRunsOnlyWhenResumedAndSeesItsKernelId) {
  DWORD kernelTid = 0, tid = 0;
  Handle t(CreateThread(nullptr, 64 * 1024, ReportThreadId, &kernelTid, CREATE_SUSPENDED, &tid));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_BELOW_NORMAL));
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(kernelTid, tid);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, tid);
  EXPECT_EQ(GetThreadId(t), tid);
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
  // A thread let run at once: the id given to its creator is its own too.
  Handle running(CreateThread(nullptr, 0, ReportThreadId, &kernelTid, 0, &tid));
  EXPECT_EQ(WaitForSingleObject(running, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(kernelTid, tid);
  EXPECT_EQ(GetThreadId(running), tid);
}

unsigned CountUp(void* p) {
  static_cast<std::atomic<int>*>(p)->fetch_add(1);
  return 3;
}

TEST(Threads, BeginThreadExGivesAWaitableHandle) {
  std::atomic<int> count{0};
  unsigned tid = 0;
  HANDLE h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, CountUp, &count, 0, &tid));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(count.load(), 1);
  DWORD code = 0;
  GetExitCodeThread(h, &code);
  EXPECT_EQ(code, 3u);
  EXPECT_TRUE(CloseHandle(h));
}

}  // namespace

namespace {

// A thread that takes a named mutex, closes its handle and ends owning it: the
// mutex's last reference goes when the thread's end abandons it.
DWORD WINAPI EndOwningNamedMutex(LPVOID) {
  CloseHandle(CreateMutexW(nullptr, TRUE, u"zek-sync-ends-owning"));
  return 0;
}

}  // namespace

// Threads ending while owning named mutexes, while another thread creates owned
// named mutexes: the two must not wait for each other's locks. A hang kills the child.
TEST(Threads, EndingOwnersAndNamedCreatesDoNotDeadlock) {
  EXPECT_EXIT(
      {
        alarm(120);
        std::atomic<bool> done{false};
        std::thread creator([&] {
          while (!done) {
            HANDLE m = CreateMutexW(nullptr, TRUE, u"zek-sync-creator");
            ReleaseMutex(m);
            CloseHandle(m);
          }
        });
        for (int i = 0; i < 1000; ++i) {
          HANDLE t = CreateThread(nullptr, 0, EndOwningNamedMutex, nullptr, 0, nullptr);
          WaitForSingleObject(t, INFINITE);
          CloseHandle(t);
        }
        done = true;
        creator.join();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SyncTest, OwnedCreateOfAnExistingNameTakesNoOwnership) {
  Handle first(CreateMutexW(nullptr, FALSE, u"zek-sync-existing"));
  Handle second(CreateMutexW(nullptr, TRUE, u"zek-sync-existing"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(ReleaseMutex(second));  // the existing mutex was not taken
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0); }).join();
}

namespace {

// A signal goes straight to the parked waiters it satisfies and wakes only them:
// the signalling thread cannot take it back with a wait of its own, and waiters
// left over stay parked until their time runs out.
TEST_F(SyncTest, SignalsAreHandedToTheWaitersTheySatisfy) {
  struct Case {
    const char* what;
    HANDLE object;
    BOOL (*signal)(HANDLE);
    int satisfied;
    DWORD afterwards;  // what a wait of the signalling thread then gets
  } cases[] = {
      {"auto-reset event", CreateEventW(nullptr, FALSE, FALSE, nullptr), SetEvent, 1, WAIT_TIMEOUT},
      {"semaphore released by two", CreateSemaphoreW(nullptr, 0, 5, nullptr),
       [](HANDLE s) { return ReleaseSemaphore(s, 2, nullptr); }, 2, WAIT_TIMEOUT},
      {"manual-reset event", CreateEventW(nullptr, TRUE, FALSE, nullptr), SetEvent, 3, WAIT_OBJECT_0},
  };
  for (const Case& c : cases) {
    Handle h(c.object);
    std::vector<DWORD> results;
    auto threads = StartWaiters(clock, h, 3, results);
    ASSERT_TRUE(c.signal(h)) << c.what;
    EXPECT_EQ(WaitForSingleObject(h, 0), c.afterwards) << c.what;
    clock.Advance(1000);
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(results.begin(), results.end(), WAIT_OBJECT_0), c.satisfied) << c.what;
    EXPECT_EQ(std::count(results.begin(), results.end(), WAIT_TIMEOUT), 3 - c.satisfied) << c.what;
  }
}

// A released mutex goes to the thread waiting for it, which then owns it as if
// it had taken it itself: ending without releasing it abandons it.
TEST_F(SyncTest, ReleasedMutexIsHandedToItsWaiterAsItsOwner) {
  Handle m(CreateMutexW(nullptr, TRUE, nullptr));
  std::vector<DWORD> results;
  auto threads = StartWaiters(clock, m, 1, results);
  ASSERT_TRUE(ReleaseMutex(m));
  threads[0].join();
  EXPECT_EQ(results[0], WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED_0) << "the waiter ended owning it";
  EXPECT_TRUE(ReleaseMutex(m));
}

// Two objects of one wait-any signalled at once from two threads: exactly one
// is taken and the other keeps its signal.
TEST(SyncRaces, WaitAnyTakesOneOfTwoSimultaneousSignals) {
  for (int round = 0; round < 300; ++round) {
    Handle a(CreateEventW(nullptr, FALSE, FALSE, nullptr)), b(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HANDLE both[] = {a, b};
    std::atomic<bool> go{false};
    std::thread setA([&] {
      while (!go) {
      }
      SetEvent(a);
    });
    std::thread setB([&] {
      while (!go) {
      }
      SetEvent(b);
    });
    go = true;
    const DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    setA.join();
    setB.join();
    ASSERT_TRUE(r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1) << r;
    const size_t taken = r - WAIT_OBJECT_0;
    EXPECT_EQ(WaitForSingleObject(both[taken], 0), WAIT_TIMEOUT) << round;
    EXPECT_EQ(WaitForSingleObject(both[1 - taken], 0), WAIT_OBJECT_0) << round;
  }
}

// Threads taking units of one semaphore (each also watching an event of its own)
// while another releases them in small batches: every unit is taken exactly once.
TEST(SyncRaces, SemaphoreUnitsAreNeitherLostNorTakenTwice) {
  constexpr int kThreads = 8, kUnits = 4000;
  Handle units(CreateSemaphoreW(nullptr, 0, 3, nullptr));
  Handle allTaken(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::vector<HANDLE> stops;
  std::atomic<int> taken{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < kThreads; ++i) {
    stops.push_back(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    takers.emplace_back([&, stop = stops.back()] {
      HANDLE waits[] = {units, stop};
      while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0)
        if (taken.fetch_add(1) + 1 == kUnits) SetEvent(allTaken);
    });
  }
  for (int released = 0; released < kUnits;) {
    const LONG batch = std::min(1 + released % 3, kUnits - released);
    if (ReleaseSemaphore(units, batch, nullptr))
      released += batch;
    else
      std::this_thread::yield();  // full: the takers are behind
  }
  EXPECT_EQ(WaitForSingleObject(allTaken, INFINITE), WAIT_OBJECT_0);
  for (HANDLE stop : stops) SetEvent(stop);
  for (auto& t : takers) t.join();
  for (HANDLE stop : stops) CloseHandle(stop);
  EXPECT_EQ(taken.load(), kUnits);
  EXPECT_EQ(WaitForSingleObject(units, 0), WAIT_TIMEOUT);
}

}  // namespace
