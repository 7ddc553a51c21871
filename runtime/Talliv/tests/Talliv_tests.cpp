#include <gtest/gtest.h>

#include <Talliv/Talliv.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {
// Long enough for a thread that could get in to have done so; a blocked thread
// proves nothing by time, so every check below also confirms it gets in later.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
}  // namespace

TEST(TallivReadWriteLock, ReadersShareAndArePreferredOverAWaitingWriter) {
  Talliv::CReadWriteLock lock;
  lock.EnterReadLock();
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    lock.EnterWriteLock();
    writerIn = true;
    lock.LeaveWriteLock();
  });
  Settle();
  EXPECT_FALSE(writerIn);
  // A second reader gets in although the writer waits: joining proves it.
  std::thread([&] { lock.EnterReadLock(); }).join();
  lock.LeaveReadLock();
  Settle();
  EXPECT_FALSE(writerIn);  // one reader still holds it
  std::thread([&] { lock.LeaveReadLock(); }).join();
  writer.join();
  EXPECT_TRUE(writerIn);
}

TEST(TallivReadWriteLock, WriterNestsReadsAndWritesAndReleasesAtLastLeave) {
  Talliv::CReadWriteLock lock;
  lock.EnterWriteLock();
  lock.EnterWriteLock();
  lock.EnterReadLock();
  lock.LeaveReadLock();
  lock.LeaveWriteLock();

  std::atomic<bool> otherIn{false};
  std::thread other([&] {
    lock.EnterWriteLock();
    otherIn = true;
    lock.LeaveWriteLock();
  });
  Settle();
  EXPECT_FALSE(otherIn);  // one write level still held
  lock.LeaveWriteLock();
  other.join();
  EXPECT_TRUE(otherIn);
}

TEST(TallivReadWriteLock, ReaderWaitsForWriter) {
  Talliv::CReadWriteLock lock;
  lock.EnterWriteLock();
  std::atomic<bool> readerIn{false};
  std::thread reader([&] {
    lock.EnterReadLock();
    readerIn = true;
    lock.LeaveReadLock();
  });
  Settle();
  EXPECT_FALSE(readerIn);
  lock.LeaveWriteLock();
  reader.join();
  EXPECT_TRUE(readerIn);
}

TEST(TallivReadWriteLock, EveryoneBlockedBehindAWriterGetsInAfterIt) {
  // Readers and writers queued behind a writer (and behind one another) are
  // all woken: none is left waiting once the lock is free.
  Talliv::CReadWriteLock lock;
  lock.EnterWriteLock();
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      if (t % 3 == 0) {
        lock.EnterWriteLock();
        lock.LeaveWriteLock();
      } else {
        lock.EnterReadLock();
        lock.LeaveReadLock();
      }
      ++done;
    });
  }
  Settle();
  EXPECT_EQ(done.load(), 0);
  lock.LeaveWriteLock();
  for (auto& th : threads) th.join();
  EXPECT_EQ(done.load(), 6);
  // Reads are counted, not owned: one thread may leave what another entered.
  std::thread([&] { lock.EnterReadLock(); }).join();
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    lock.EnterWriteLock();
    writerIn = true;
    lock.LeaveWriteLock();
  });
  Settle();
  EXPECT_FALSE(writerIn);
  lock.LeaveReadLock();
  writer.join();
  EXPECT_TRUE(writerIn);
}

TEST(TallivReadWriteLock, ExclusionUnderContention) {
  Talliv::CReadWriteLock lock;
  int shared = 0;
  std::atomic<int> readersInside{0}, writersInside{0};
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 3 == 0) {
          lock.EnterWriteLock();
          if (++writersInside != 1 || readersInside.load() != 0) broken = true;
          if (i % 2) {
            lock.EnterReadLock();  // the writer's read is one more write level
            ++shared;
            lock.LeaveReadLock();
          } else {
            ++shared;
          }
          --writersInside;
          lock.LeaveWriteLock();
        } else {
          lock.EnterReadLock();
          ++readersInside;
          if (writersInside.load() != 0) broken = true;
          --readersInside;
          lock.LeaveReadLock();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(broken);
  EXPECT_EQ(shared, 2 * 2000);
}

TEST(TallivGroupLock, MembersShareGroupsExclude) {
  Talliv::CGroupLock lock(3);
  lock.EnterGroupLock(0);
  std::atomic<bool> sameGroupIn{false};
  std::thread member([&] {
    lock.EnterGroupLock(0);
    sameGroupIn = true;
  });
  member.join();
  EXPECT_TRUE(sameGroupIn);

  std::atomic<bool> otherGroupIn{false};
  std::thread other([&] {
    lock.EnterGroupLock(1);
    otherGroupIn = true;
    lock.LeaveGroupLock(1);
  });
  Settle();
  EXPECT_FALSE(otherGroupIn);
  lock.LeaveGroupLock(0);
  Settle();
  EXPECT_FALSE(otherGroupIn);  // the second member of group 0 still holds it
  lock.LeaveGroupLock(0);
  other.join();
  EXPECT_TRUE(otherGroupIn);

  lock.EnterGroupLock(7);  // out of range: ignored
  lock.LeaveGroupLock(7);
}

TEST(TallivGroupLock, FewerThanTwoGroupsThrows) {
  try {
    Talliv::CGroupLock lock(1);
    FAIL() << "no exception";
  } catch (Talliv::CGroupLock::EException e) {
    EXPECT_EQ(e, 5);
  }
}

TEST(TallivCriticalSectionAndEvent, Basics) {
  Talliv::CCriticalSection cs(4000);
  cs.Enter();
  EXPECT_NE(cs.TryEnter(), 0);  // recursive for the owner
  int fromOther = -1;
  std::thread([&] { fromOther = cs.TryEnter(); }).join();
  EXPECT_EQ(fromOther, 0);
  cs.Leave();
  cs.Leave();

  Talliv::CEvent event(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(event.Wait(0), static_cast<DWORD>(WAIT_TIMEOUT));
  event.Set();
  EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
  event.Reset();
  EXPECT_EQ(event.Wait(0), static_cast<DWORD>(WAIT_TIMEOUT));
}
