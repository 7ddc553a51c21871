#include <Bilwen/GrowableThreadPool.h>
#include <gtest/gtest.h>
#include <win32/clock.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using bilwen::CGrowableThreadPool;
using bilwen::CMclThreadHandler;

namespace {

// A job that records its start, then waits for its gate (manual-reset event).
class GatedJob final : public CMclThreadHandler {
 public:
  GatedJob(int id, HANDLE gate, std::mutex& m, std::vector<int>& order, std::atomic<int>& done)
      : id_(id), gate_(gate), m_(m), order_(order), done_(done) {}
  unsigned Run() override {
    {
      std::lock_guard<std::mutex> lock(m_);
      order_.push_back(id_);
    }
    if (gate_ != nullptr) WaitForSingleObject(gate_, INFINITE);
    done_.fetch_add(1);
    return 0;
  }

 private:
  int id_;
  HANDLE gate_;
  std::mutex& m_;
  std::vector<int>& order_;
  std::atomic<int>& done_;
};

// A thread that a stop gave up on outlives its pool, and the test too: the
// clock it waits on is never destroyed (each test runs in a process of its own).
zek::ManualClock& PoolClock() {
  static zek::ManualClock* clock = new zek::ManualClock;
  return *clock;
}

struct PoolFixture : ::testing::Test {
  zek::ManualClock& clock = PoolClock();
  zek::ScopedClock scoped{clock};
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> done{0};
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~PoolFixture() override { CloseHandle(gate); }

  void WaitDone(int n) {
    while (done.load() < n) std::this_thread::yield();
  }
};

TEST_F(PoolFixture, GrowsOnEveryDispatchAndRetiresIdleThreadsDownToTheMinimum) {
  CGrowableThreadPool pool(4, 2000, 5000);
  EXPECT_EQ(pool.CurrentThreadCount(), 4u);
  std::vector<std::unique_ptr<GatedJob>> jobs;
  for (int i = 0; i < 10; ++i) {
    jobs.push_back(std::make_unique<GatedJob>(i, nullptr, m, order, done));
    ASSERT_EQ(pool.QueueJob(jobs.back().get()), 1);
  }
  EXPECT_EQ(pool.CurrentThreadCount(), 14u);
  WaitDone(10);
  clock.WaitForTimedWaiters(14);
  clock.Advance(5000);
  while (pool.CurrentThreadCount() != 4u) std::this_thread::yield();
  clock.WaitForTimedWaiters(4);
  // A second idle period retires nobody: the minimum stays.
  clock.Advance(5000);
  clock.WaitForTimedWaiters(4);
  EXPECT_EQ(pool.CurrentThreadCount(), 4u);
  EXPECT_TRUE(pool.Shutdown());
}

TEST_F(PoolFixture, AtTheMaximumJobsQueueAndStartInDispatchOrder) {
  CGrowableThreadPool pool(1, 1, 5000);
  std::vector<std::unique_ptr<GatedJob>> jobs;
  for (int i = 0; i < 6; ++i) {
    jobs.push_back(std::make_unique<GatedJob>(i, i == 0 ? gate : nullptr, m, order, done));
    ASSERT_EQ(pool.QueueJob(jobs.back().get()), 1);
  }
  EXPECT_EQ(pool.CurrentThreadCount(), 1u);
  SetEvent(gate);
  WaitDone(6);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(pool.Shutdown());
  EXPECT_EQ(pool.QueueJob(jobs[0].get()), 0);  // stopped: nothing queues
}

TEST_F(PoolFixture, StoppingAnIdlePoolNeedsNoTime) {
  for (unsigned threads : {0u, 4u, 70u}) {  // 70: more than one group of 64
    CGrowableThreadPool pool(threads, 2000, 5000);
    EXPECT_TRUE(pool.Shutdown()) << threads;
  }
}

TEST_F(PoolFixture, AJobThatNeverEndsMakesTheStopGiveUpAndTheThreadOutlivesThePool) {
  GatedJob job(0, gate, m, order, done);
  bool stopped = true;
  {
    CGrowableThreadPool pool(0, 1, 5000);  // one thread, busy with the job: no idle waits
    ASSERT_EQ(pool.QueueJob(&job), 1);
    while (true) {
      std::lock_guard<std::mutex> lock(m);
      if (!order.empty()) break;
    }
    std::thread stopper([&] { stopped = pool.Shutdown(); });
    clock.WaitForTimedWaiters(1);  // the stop's wait for the thread
    clock.Advance(CGrowableThreadPool::kStopWaitMs);
    stopper.join();
  }
  EXPECT_FALSE(stopped);
  // The abandoned thread finishes its job after the pool is gone (ASan watches).
  SetEvent(gate);
  WaitDone(1);
}

// Counts its runs, and the stop that dropped it.
class CountedJob final : public CMclThreadHandler {
 public:
  unsigned Run() override {
    ++ran;
    return 0;
  }
  void Dropped() override { ++dropped; }
  std::atomic<int> ran{0};
  std::atomic<int> dropped{0};
};

// Jobs queued behind a busy thread when the pool stops never start: the stop
// drops them (telling each), and the thread that finishes its job afterwards
// leaves instead of taking the next one.
TEST_F(PoolFixture, NoJobStartsAfterTheStop) {
  GatedJob first(0, gate, m, order, done);
  CountedJob queued[2];
  bool stopped = true;
  {
    CGrowableThreadPool pool(1, 1, 5000);
    ASSERT_EQ(pool.QueueJob(&first), 1);
    for (CountedJob& job : queued) ASSERT_EQ(pool.QueueJob(&job), 1);
    while (true) {
      std::lock_guard<std::mutex> lock(m);
      if (!order.empty()) break;
    }
    std::thread stopper([&] { stopped = pool.Shutdown(100); });
    clock.WaitForTimedWaiters(1);  // the stop's wait for the busy thread
    clock.Advance(100);
    stopper.join();
  }
  EXPECT_FALSE(stopped);
  SetEvent(gate);
  WaitDone(1);
  // The thread is free again: a moment in which it would take a queued job.
  for (int i = 0; i < 50 && queued[0].ran + queued[1].ran == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (CountedJob& job : queued) {
    EXPECT_EQ(job.ran.load(), 0);
    EXPECT_EQ(job.dropped.load(), 1);
  }
}

// A dispatch whose job cannot be recorded, or whose new thread cannot be
// listed, queues nothing and leaves no thread behind; the pool goes on.
TEST_F(PoolFixture, ADispatchThatCannotBeRecordedLeavesNoThread) {
  for (unsigned failing : {1u, 2u}) {  // the first or the second list node of the dispatch
    SCOPED_TRACE(failing);
    CGrowableThreadPool pool(0, 4, 5000);
    GatedJob job(0, nullptr, m, order, done);
    bilwen::testing::t_failListNodeAllocation = failing;
    EXPECT_EQ(pool.QueueJob(&job), 0);
    bilwen::testing::t_failListNodeAllocation = 0;
    EXPECT_EQ(pool.CurrentThreadCount(), 0u);
    done = 0;
    ASSERT_EQ(pool.QueueJob(&job), 1);
    WaitDone(1);
    EXPECT_EQ(pool.CurrentThreadCount(), 1u);
    EXPECT_TRUE(pool.Shutdown());
  }
}

}  // namespace
