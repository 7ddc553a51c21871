// Talliv's reader/writer lock against std::shared_mutex: an uncontended read
// enter/leave, and 8 readers with 1 writer (thread 0 writes) on a shared value.
#include <benchmark/benchmark.h>

#include <Talliv/Talliv.h>

#include <shared_mutex>

namespace {

// Both locks are wrapped in the same four method names, so each benchmark template is one body
// instantiated once per lock, and the two results differ only in the lock itself.
struct TallivLock {
  Talliv::CReadWriteLock lock;
  void ReadLock() { lock.EnterReadLock(); }
  void ReadUnlock() { lock.LeaveReadLock(); }
  void WriteLock() { lock.EnterWriteLock(); }
  void WriteUnlock() { lock.LeaveWriteLock(); }
};

struct StdLock {
  std::shared_mutex lock;
  void ReadLock() { lock.lock_shared(); }
  void ReadUnlock() { lock.unlock_shared(); }
  void WriteLock() { lock.lock(); }
  void WriteUnlock() { lock.unlock(); }
};

template <class Lock>
void BM_ReadUncontended(benchmark::State& state) {
  Lock lock;
  for (auto _ : state) {
    lock.ReadLock();
    lock.ReadUnlock();
  }
}
BENCHMARK_TEMPLATE(BM_ReadUncontended, TallivLock);
BENCHMARK_TEMPLATE(BM_ReadUncontended, StdLock);

// Static members give one lock and one value per Lock type, shared by the threads of a run. The
// value is never reset, so it carries on from run to run.
template <class Lock>
struct Shared {
  static inline Lock lock;
  static inline long value = 0;
};

template <class Lock>
void BM_EightReadersOneWriter(benchmark::State& state) {
  using S = Shared<Lock>;
  // Local to each thread. Handing the sum to DoNotOptimize keeps the compiler from dropping the
  // guarded reads.
  long seen = 0;
  for (auto _ : state) {
    if (state.thread_index() == 0) {
      S::lock.WriteLock();
      ++S::value;
      S::lock.WriteUnlock();
    } else {
      S::lock.ReadLock();
      seen += S::value;
      S::lock.ReadUnlock();
    }
  }
  benchmark::DoNotOptimize(seen);
}
// Nine threads are one writer (index 0) and eight readers.
BENCHMARK_TEMPLATE(BM_EightReadersOneWriter, TallivLock)->Threads(9)->UseRealTime();
BENCHMARK_TEMPLATE(BM_EightReadersOneWriter, StdLock)->Threads(9)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
