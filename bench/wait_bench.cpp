// The platform's waits, with their peers side by side:
//   - a set and a wait of an event of the thread's own, by 1 to 8 threads at once
//     (independent threads must not slow each other down) against the same on a
//     mutex, condition variable and flag;
//   - a message posted to the thread's own queue and taken from it, by 1 to 8
//     threads at once, against a queue under a mutex and condition variable;
//   - one unit of a semaphore handed to one of 8 parked threads, which answers
//     through an event (a thread pool's dispatch) against a condition
//     variable's notify_one and a second one for the answer.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

void BM_SetWaitOwnEvent(benchmark::State& state) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  for (auto _ : state) {
    SetEvent(e);
    WaitForSingleObject(e, INFINITE);
  }
  CloseHandle(e);
}
BENCHMARK(BM_SetWaitOwnEvent)->ThreadRange(1, 8)->UseRealTime();

struct CondvarEvent {
  std::mutex lock;
  std::condition_variable changed;
  bool set = false;
  void Set() {
    std::lock_guard g(lock);
    set = true;
    changed.notify_one();
  }
  void Wait() {
    std::unique_lock l(lock);
    changed.wait(l, [&] { return set; });
    set = false;
  }
};

void BM_SetWaitCondvar(benchmark::State& state) {
  CondvarEvent e;
  for (auto _ : state) {
    e.Set();
    e.Wait();
  }
}
BENCHMARK(BM_SetWaitCondvar)->ThreadRange(1, 8)->UseRealTime();

void BM_PostGetOwnQueue(benchmark::State& state) {
  const DWORD self = GetCurrentThreadId();
  MSG msg;
  for (auto _ : state) {
    PostThreadMessageW(self, WM_USER, 1, 2);
    GetMessageW(&msg, nullptr, 0, 0);
  }
  benchmark::DoNotOptimize(msg);
}
BENCHMARK(BM_PostGetOwnQueue)->ThreadRange(1, 8)->UseRealTime();

void BM_CondvarQueue(benchmark::State& state) {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<MSG> queue;
  MSG msg{};
  for (auto _ : state) {
    {
      std::lock_guard g(lock);
      queue.push_back(MSG{nullptr, WM_USER, 1, 2, 0, {0, 0}});
      changed.notify_one();
    }
    std::unique_lock l(lock);
    changed.wait(l, [&] { return !queue.empty(); });
    msg = queue.front();
    queue.pop_front();
  }
  benchmark::DoNotOptimize(msg);
}
BENCHMARK(BM_CondvarQueue)->ThreadRange(1, 8)->UseRealTime();

constexpr int kIdle = 8;

void BM_SemaphoreHandOff(benchmark::State& state) {
  HANDLE jobs = CreateSemaphoreW(nullptr, 0, 1000, nullptr);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::vector<std::thread> pool;
  for (int i = 0; i < kIdle; ++i)
    pool.emplace_back([&] {
      HANDLE waits[] = {jobs, stop};
      while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) SetEvent(done);
    });
  for (auto _ : state) {
    ReleaseSemaphore(jobs, 1, nullptr);
    WaitForSingleObject(done, INFINITE);
  }
  SetEvent(stop);
  for (auto& t : pool) t.join();
  for (HANDLE h : {jobs, stop, done}) CloseHandle(h);
}
BENCHMARK(BM_SemaphoreHandOff)->UseRealTime();

void BM_CondvarHandOff(benchmark::State& state) {
  std::mutex lock;
  std::condition_variable job, answered;
  int pending = 0;
  bool stop = false, done = false;
  std::vector<std::thread> pool;
  for (int i = 0; i < kIdle; ++i)
    pool.emplace_back([&] {
      std::unique_lock l(lock);
      for (;;) {
        job.wait(l, [&] { return pending > 0 || stop; });
        if (stop) return;
        --pending;
        done = true;
        answered.notify_one();
      }
    });
  for (auto _ : state) {
    std::unique_lock l(lock);
    ++pending;
    job.notify_one();
    answered.wait(l, [&] { return done; });
    done = false;
  }
  {
    std::lock_guard g(lock);
    stop = true;
  }
  job.notify_all();
  for (auto& t : pool) t.join();
}
BENCHMARK(BM_CondvarHandOff)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
