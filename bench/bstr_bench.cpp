// BSTR and task-allocator round trips against the plain heap they sit on, to keep
// the cost of the layout and the test seams in view.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include <oleauto.h>

namespace {

const char16_t kText[] = u"{0951787D-2118-418E-BAED-81C0895AC25E}";

void BM_SysAllocString(benchmark::State& state) {
  for (auto _ : state) {
    BSTR b = SysAllocString(kText);
    benchmark::DoNotOptimize(b);
    SysFreeString(b);
  }
}
BENCHMARK(BM_SysAllocString)->ThreadRange(1, 4);

// Peer: the same bytes through malloc and memcpy, no prefix, no counters.
void BM_MallocCopy(benchmark::State& state) {
  for (auto _ : state) {
    auto* p = static_cast<char16_t*>(std::malloc(sizeof kText));
    std::memcpy(p, kText, sizeof kText);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_MallocCopy)->ThreadRange(1, 4);

void BM_CoTaskMemAlloc(benchmark::State& state) {
  for (auto _ : state) {
    void* p = CoTaskMemAlloc(64);
    benchmark::DoNotOptimize(p);
    CoTaskMemFree(p);
  }
}
BENCHMARK(BM_CoTaskMemAlloc);

void BM_Malloc(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::malloc(64);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_Malloc);

}  // namespace

BENCHMARK_MAIN();
