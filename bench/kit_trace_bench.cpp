// The common kit's tracing: a trace call below the level against an empty call
// that cannot be inlined, and a written line against fprintf + fflush of the
// same text to a file in the same folder.
#include <benchmark/benchmark.h>

#include <druvelle/druvelle.h>
#include <druvelle/testing.h>
#include <win32/file.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

__attribute__((noinline)) void EmptyCall(const char* source, int line, int level, const char* format, int value) {
  benchmark::DoNotOptimize(source);
  benchmark::DoNotOptimize(line);
  benchmark::DoNotOptimize(level);
  benchmark::DoNotOptimize(format);
  benchmark::DoNotOptimize(value);
}

void BM_TraceFilteredOut(benchmark::State& state) {
  ::unsetenv("ZEK_KIT_TRACE_LEVEL");
  zek::druvelle::ResetForTesting();
  int i = 0;
  for (auto _ : state) tr_trace("bench.c", 10, 103, "value %d", ++i);
}
BENCHMARK(BM_TraceFilteredOut);

void BM_EmptyOutOfLineCall(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) EmptyCall("bench.c", 10, 103, "value %d", ++i);
}
BENCHMARK(BM_EmptyOutOfLineCall);

constexpr const char* kText = "(connect) The created thread (ID: %d) has Connected to the Report Distributor Server on '%s'.";

void BM_TraceLineWritten(benchmark::State& state) {
  ::setenv("ZEK_KIT_TRACE_LEVEL", "200", 1);
  ::setenv("ZEK_KIT_TRACE_FILE", "kit-trace-bench.log", 1);
  zek::druvelle::ResetForTesting();
  int i = 0;
  for (auto _ : state) tr_trace("bench.c", 10, 100, kText, ++i, "reporthost");
  ::unsetenv("ZEK_KIT_TRACE_LEVEL");
  ::unsetenv("ZEK_KIT_TRACE_FILE");
  zek::druvelle::ResetForTesting();
  // The file and the backups its size rule made.
  const std::string folder = zek::PerUserLogFolder();
  std::remove((folder + "kit-trace-bench.log").c_str());
  for (int n = 1; n <= 100; ++n) std::remove((folder + "kit-trace-bench.bk" + std::to_string(n)).c_str());
}
BENCHMARK(BM_TraceLineWritten);

void BM_FprintfFflush(benchmark::State& state) {
  std::string path = zek::PerUserLogFolder() + "fprintf-bench.log";
  FILE* f = std::fopen(path.c_str(), "a");
  int i = 0;
  for (auto _ : state) {
    std::fprintf(f, "bench.c:10 TRACE 100: ");
    std::fprintf(f, kText, ++i, "reporthost");
    std::fputc('\n', f);
    std::fflush(f);
  }
  std::fclose(f);
  std::remove(path.c_str());
}
BENCHMARK(BM_FprintfFflush);

}  // namespace

BENCHMARK_MAIN();
