// Our bounded formatter against the C library's snprintf on the same narrow
// trace-like line, and the wide form of the line for comparison.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <cstdio>

namespace {

// Both formatters get the same two strings; the wide benchmark repeats their text as char16_t
// literals.
const char* const kSource = "CVyKSalStudy::Initialize";
const char* const kMessage = "Failed to retrieve the study record from the cache";

void BM_ZekFormatNarrow(benchmark::State& state) {
  // With the first id the line takes 139 characters, so 512 leaves room and truncation plays no
  // part in the timing.
  char buffer[512];
  int id = 123456;
  unsigned hr = 0x80004005u;
  double ms = 12.3456;
  for (auto _ : state) {
    auto r = zek::Format(buffer, sizeof buffer, "%s: Unable to initialize study %d: %s (%08X) after %.3f ms.",
                         kSource, id, kMessage, hr, ms);
    // Keeps the compiler from dropping the call or the writes to the buffer as unused.
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(buffer);
    // A changing id keeps the text from being the same each round. It has six digits for the first
    // 876,544 rounds and seven after that.
    ++id;
  }
}
BENCHMARK(BM_ZekFormatNarrow);

void BM_SnprintfNarrow(benchmark::State& state) {
  char buffer[512];
  int id = 123456;
  unsigned hr = 0x80004005u;
  double ms = 12.3456;
  for (auto _ : state) {
    // snprintf returns the length without the closing null: 139 for the first id, with 12.3456
    // rounded to 12.346.
    int n = std::snprintf(buffer, sizeof buffer, "%s: Unable to initialize study %d: %s (%08X) after %.3f ms.",
                          kSource, id, kMessage, hr, ms);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buffer);
    ++id;
  }
}
BENCHMARK(BM_SnprintfNarrow);

// The same line without the floating-point value, whose digits both take from
// the C library.
void BM_ZekFormatNarrowNoFloat(benchmark::State& state) {
  char buffer[512];
  int id = 123456;
  unsigned hr = 0x80004005u;
  for (auto _ : state) {
    // Ends after the hexadecimal field, which makes 123 characters for the first id.
    auto r = zek::Format(buffer, sizeof buffer, "%s: Unable to initialize study %d: %s (%08X).", kSource, id,
                         kMessage, hr);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(buffer);
    ++id;
  }
}
BENCHMARK(BM_ZekFormatNarrowNoFloat);

void BM_SnprintfNarrowNoFloat(benchmark::State& state) {
  char buffer[512];
  int id = 123456;
  unsigned hr = 0x80004005u;
  for (auto _ : state) {
    int n = std::snprintf(buffer, sizeof buffer, "%s: Unable to initialize study %d: %s (%08X).", kSource, id,
                          kMessage, hr);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buffer);
    ++id;
  }
}
BENCHMARK(BM_SnprintfNarrowNoFloat);

void BM_ZekFormatWide(benchmark::State& state) {
  char16_t buffer[512];
  int id = 123456;
  unsigned hr = 0x80004005u;
  double ms = 12.3456;
  const char16_t* source = u"CVyKSalStudy::Initialize";
  const char16_t* message = u"Failed to retrieve the study record from the cache";
  for (auto _ : state) {
    // The size counts char16_t units and not bytes; sizeof buffer would give 1,024 here, twice the
    // room there is.
    auto r = zek::Format(buffer, 512, u"%s: Unable to initialize study %d: %s (%08X) after %.3f ms.", source, id,
                         message, hr, ms);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(buffer);
    ++id;
  }
}
BENCHMARK(BM_ZekFormatWide);

}  // namespace

BENCHMARK_MAIN();
