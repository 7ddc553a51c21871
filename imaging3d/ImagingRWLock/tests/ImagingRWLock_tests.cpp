#include <ImagingRWLock/CRWLock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A blocked thread cannot be observed directly; give it a moment to get through
// if it wrongly could. A pass never depends on this timing, only a fault shows.
void GiveItAChance() { std::this_thread::sleep_for(20ms); }

void WaitFor(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::yield();
}

TEST(CRWLockTest, ReadersShareAndNestedReadsAreAllowed) {
  CRWLock lock;
  lock.EnterReadLock();
  lock.EnterReadLock();  // nested on one thread
  std::atomic<bool> inside{false};
  std::thread other([&] {
    lock.EnterReadLock();
    inside = true;
    lock.LeaveReadLock();
  });
  other.join();
  EXPECT_TRUE(inside);
  lock.LeaveReadLock();
  lock.LeaveReadLock();
  // Balanced: the lock is free again, so a writer gets in at once.
  lock.EnterWriteLock();
  lock.LeaveWriteLock();
}

TEST(CRWLockTest, WriterWaitsForTheLastReaderAndReadersKeepPrecedence) {
  CRWLock lock;
  lock.EnterReadLock();
  std::atomic<bool> trying{false}, entered{false};
  std::thread writer([&] {
    trying = true;
    lock.EnterWriteLock();
    entered = true;
    lock.LeaveWriteLock();
  });
  WaitFor(trying);
  GiveItAChance();
  EXPECT_FALSE(entered);

  // A reader arriving while the group holds the lock joins at once, ahead of the writer.
  std::atomic<bool> secondIn{false}, secondMayLeave{false};
  std::thread second([&] {
    lock.EnterReadLock();
    secondIn = true;
    WaitFor(secondMayLeave);
    lock.LeaveReadLock();
  });
  WaitFor(secondIn);
  lock.LeaveReadLock();
  GiveItAChance();
  EXPECT_FALSE(entered);
  secondMayLeave = true;
  second.join();
  writer.join();
  EXPECT_TRUE(entered);
}

TEST(CRWLockTest, ReadersWaitForTheWriterThenEnterTogether) {
  CRWLock lock;
  lock.EnterWriteLock();
  constexpr int kReaders = 4;
  std::atomic<int> inside{0};
  std::atomic<bool> allInTogether{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      lock.EnterReadLock();
      // Nobody leaves before every reader is in: only one group can do that.
      if (++inside == kReaders) allInTogether = true;
      WaitFor(allInTogether);
      lock.LeaveReadLock();
    });
  }
  GiveItAChance();
  EXPECT_EQ(inside.load(), 0);
  lock.LeaveWriteLock();
  for (auto& t : readers) t.join();
  EXPECT_EQ(inside.load(), kReaders);
}

// Readers and writers in a storm: a writer is always alone.
TEST(CRWLockTest, WritersAreExclusiveUnderLoad) {
  CRWLock lock;
  std::atomic<int> readers{0}, writers{0}, violations{0};
  long long shared = 0;
  constexpr int kThreads = 8, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int i = 0; i < kRounds; ++i) {
        if (random() % 3 == 0) {
          lock.EnterWriteLock();
          if (++writers != 1 || readers.load() != 0) ++violations;
          ++shared;
          --writers;
          lock.LeaveWriteLock();
        } else {
          lock.EnterReadLock();
          ++readers;
          if (writers.load() != 0) ++violations;
          --readers;
          lock.LeaveReadLock();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  lock.EnterWriteLock();  // and it ends free
  EXPECT_GT(shared, 0);
  lock.LeaveWriteLock();
}

}  // namespace
