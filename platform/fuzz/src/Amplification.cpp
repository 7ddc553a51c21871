// The heap meter: AddressSanitizer's allocator hooks count the bytes each
// malloc hands out and each free takes back. The hooks are installed before
// main, ahead of the fuzzer's own memory-limit hook, so a blow-up is reported
// as what it is rather than as the fuzzer's limit.
#include <win32/env.h>
#include <ZekFuzzOracle/Oracle.h>

#include "Finding.h"

#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
// AddressSanitizer's interface; weak, so a build without it links and meters nothing.
__attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                                     void (*)(const volatile void*));
__attribute__((weak)) size_t __sanitizer_get_allocated_size(const volatile void*);
__attribute__((weak)) void __sanitizer_print_stack_trace();
}

namespace zek::fuzz {

namespace {

std::atomic<int64_t> g_live{0};   // bytes held now, since the hooks went in
std::atomic<bool> g_armed{false};
std::atomic<int64_t> g_base{0};   // g_live when the guard started
std::atomic<int64_t> g_peak{0};   // most of g_live - g_base while armed
std::atomic<int64_t> g_limit{0};  // above this (armed, abort mode): the finding
std::atomic<bool> g_abort{false};
std::atomic<bool> g_reported{false};
size_t g_inputSize = 0;
bool g_hooked = false;

void Report(int64_t held) {
  if (g_reported.exchange(true) || FindingStarted().exchange(true)) return;
  // Inside the allocator's hook: no allocation from here on.
  char text[256];
  int n = std::snprintf(text, sizeof text,
                        "\n%s: an input of %zu bytes made the process hold %" PRId64 " bytes of heap, past its limit of %" PRId64
                        " bytes\n",
                        kAmplificationFinding, g_inputSize, held, g_limit.load());
  if (n > 0) (void)!write(2, text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
  if (__sanitizer_print_stack_trace) __sanitizer_print_stack_trace();
  std::abort();
}

void OnMalloc(const volatile void*, size_t size) {
  int64_t live = g_live.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) + static_cast<int64_t>(size);
  if (!g_armed.load(std::memory_order_relaxed)) return;
  int64_t held = live - g_base.load(std::memory_order_relaxed);
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (held > peak && !g_peak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
  if (g_abort.load(std::memory_order_relaxed) && held > g_limit.load(std::memory_order_relaxed)) Report(held);
}

void OnFree(const volatile void* p) {
  if (p == nullptr || !__sanitizer_get_allocated_size) return;
  g_live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
}

bool Install() {
  if (!__sanitizer_install_malloc_and_free_hooks || !__sanitizer_get_allocated_size) return false;
  return __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
}

// Before main: libFuzzer installs its own hook when it reads its flags.
[[maybe_unused]] const bool g_installed = (g_hooked = Install());

bool ParseNumber(const std::string& text, size_t& at, uint64_t& out) {
  size_t start = at;
  out = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 12) out = out * 10 + static_cast<uint64_t>(text[at++] - '0');
  return at > start && !(at < text.size() && text[at] >= '0' && text[at] <= '9');
}

}  // namespace

std::optional<AmplificationLimit> ParseAmplificationLimit(const std::string& text) {
  AmplificationLimit limit;
  if (text.empty() || text == "-") return limit;
  size_t at = 0;
  uint64_t floorMiB = 0;
  if (!ParseNumber(text, at, limit.multiple) || at >= text.size() || text[at++] != 'x' || at >= text.size() ||
      text[at++] != '+' || !ParseNumber(text, at, floorMiB) || at + 1 != text.size() || text[at] != 'M' ||
      limit.multiple == 0)
    return std::nullopt;
  limit.floorBytes = floorMiB << 20;
  limit.enabled = true;
  return limit;
}

AmplificationLimit AmplificationLimitFromEnvironment() {
  const std::string text = zek::GetEnvironmentString("ZEK_FUZZ_AMPLIFICATION").value_or("");
  auto limit = ParseAmplificationLimit(text);
  if (!limit) {
    std::fprintf(stderr, "ZEK_FUZZ_AMPLIFICATION=%s: want <multiple>x+<floor>M or -\n", text.c_str());
    std::exit(2);
  }
  // A limit no meter enforces would let a blow-up pass as clean.
  if (limit->enabled && !HeapMeterAvailable()) {
    std::fprintf(stderr, "ZEK_FUZZ_AMPLIFICATION=%s: the heap is not metered (no AddressSanitizer allocator hooks)\n", text.c_str());
    std::exit(2);
  }
  // Taken up: run.py takes a fuzzer that never says so for one that does not
  // enforce its limit.
  if (limit->enabled)
    std::fprintf(stderr, "%s limit: %" PRIu64 " x its size + %" PRIu64 " MiB\n", kAmplificationFinding, limit->multiple,
                 limit->floorBytes >> 20);
  return *limit;
}

std::optional<std::string> JudgeAmplification(const AmplificationLimit& limit, size_t inputSize, uint64_t peakBytes) {
  if (!limit.enabled || peakBytes <= limit.BytesFor(inputSize)) return std::nullopt;
  return std::string(kAmplificationFinding) + ": an input of " + std::to_string(inputSize) +
         " bytes made the process hold " + std::to_string(peakBytes) + " bytes of heap, past its limit of " +
         std::to_string(limit.BytesFor(inputSize)) + " bytes (" + std::to_string(limit.multiple) + " x its size + " +
         std::to_string(limit.floorBytes >> 20) + " MiB)";
}

bool HeapMeterAvailable() { return g_hooked; }

AmplificationGuard::AmplificationGuard(const AmplificationLimit& limit, size_t inputSize, Mode mode)
    : limit_(limit), inputSize_(inputSize) {
  g_inputSize = inputSize;
  const uint64_t bytes = limit.BytesFor(inputSize);
  g_limit.store(bytes > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes));
  g_abort.store(limit.enabled && mode == Mode::kAbort);
  g_reported.store(false);
  g_peak.store(0);
  g_base.store(g_live.load());
  g_armed.store(g_hooked);
}

AmplificationGuard::~AmplificationGuard() { g_armed.store(false); }

uint64_t AmplificationGuard::PeakBytes() const { return static_cast<uint64_t>(g_peak.load()); }

std::optional<std::string> AmplificationGuard::Finding() const {
  return JudgeAmplification(limit_, inputSize_, PeakBytes());
}

std::atomic<bool>& FindingStarted() {
  static std::atomic<bool> started{false};
  return started;
}

void ReportFinding(const std::string& text) {
  FindingStarted().store(true);
  std::fprintf(stderr, "\n%s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace zek::fuzz
