// Viewer support, with their peers side by side:
//   - an apartment from the view builder and its release (CreateSTATolvar, then
//     the keeper's last Release, which ends the apartment's loop) against
//     starting and joining a std::thread, and against starting a thread that
//     stays (as the view builder's pool starts one per apartment, whose threads
//     stay idle for seconds): a start that cannot reuse the last thread's stack;
//   - one call on a keeper of another thread through its proxy (posted to the
//     keeper's thread and answered) against a round trip between two threads
//     over a mutex and condition variables.
// Bilwen and Tolvar are registered into a registry store of the benchmark's own
// and loaded through COM.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atlbase.h>
#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Bilwen.h>

namespace {

IZekViewBuilder* g_builder = nullptr;

void BM_CreateSTATolvarAndRelease(benchmark::State& state) {
  for (auto _ : state) {
    IVyKTolvar* keeper = nullptr;
    if (g_builder->CreateSTATolvar(&keeper) != S_OK) {
      state.SkipWithError("CreateSTATolvar failed");
      break;
    }
    keeper->Release();
  }
}
BENCHMARK(BM_CreateSTATolvarAndRelease)->UseRealTime();

void BM_ThreadStartAndJoin(benchmark::State& state) {
  for (auto _ : state) std::thread([] {}).join();
}
BENCHMARK(BM_ThreadStartAndJoin)->UseRealTime();

void BM_ThreadStartThatStays(benchmark::State& state) {
  std::mutex lock;
  std::condition_variable released;
  bool release = false;
  std::vector<std::thread> started;
  for (auto _ : state)
    started.emplace_back([&] {
      std::unique_lock l(lock);
      released.wait(l, [&] { return release; });
    });
  {
    std::lock_guard l(lock);
    release = true;
  }
  released.notify_all();
  for (auto& t : started) t.join();
}
// A fixed count: the threads stay until the end of the run.
BENCHMARK(BM_ThreadStartThatStays)->UseRealTime()->Iterations(1000);

void BM_ProxiedKeeperCall(benchmark::State& state) {
  IVyKTolvar* keeper = nullptr;
  if (g_builder->CreateSTATolvar(&keeper) != S_OK) {
    state.SkipWithError("CreateSTATolvar failed");
    return;
  }
  keeper->SetIcon(reinterpret_cast<HICON>(0x10));
  for (auto _ : state) {
    HICON icon = nullptr;
    keeper->GetIcon(&icon);
    benchmark::DoNotOptimize(icon);
  }
  keeper->Release();
}
BENCHMARK(BM_ProxiedKeeperCall)->UseRealTime();

// The peer: a request handed to a waiting thread and its answer waited for.
void BM_ConditionVariableRoundTrip(benchmark::State& state) {
  std::mutex lock;
  std::condition_variable toServer, toClient;
  bool request = false, answer = false, stop = false;
  std::thread server([&] {
    std::unique_lock l(lock);
    for (;;) {
      toServer.wait(l, [&] { return request || stop; });
      if (stop) return;
      request = false;
      answer = true;
      toClient.notify_one();
    }
  });
  for (auto _ : state) {
    std::unique_lock l(lock);
    request = true;
    toServer.notify_one();
    toClient.wait(l, [&] { return answer; });
    answer = false;
  }
  {
    std::lock_guard l(lock);
    stop = true;
  }
  toServer.notify_one();
  server.join();
}
BENCHMARK(BM_ConditionVariableRoundTrip)->UseRealTime();

bool Register(const char* path) {
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  auto reg = lib ? reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer")) : nullptr;
  return reg && reg() == S_OK;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string root = (std::filesystem::current_path() / "viewer-bench").string();
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  setenv("ZEK_REGISTRY_PATH", (root + "/registry").c_str(), 1);
  if (!Register(ZEK_TOLVAR_PATH) || !Register(ZEK_BILWEN_PATH) ||
      FAILED(CoCreateInstance(CLSID_ZekViewBuilder, nullptr, CLSCTX_INPROC_SERVER, IID_IZekViewBuilder,
                              reinterpret_cast<void**>(&g_builder)))) {
    fprintf(stderr, "viewer_bench: the view builder could not be made\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  g_builder->Release();
  std::filesystem::remove_all(root);
  return 0;
}
