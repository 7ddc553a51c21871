// The time oracle: one watchdog thread per process looks at the running
// input's deadline; past it, it signals the thread that runs the input, which
// prints the finding and its own stack and aborts (the fuzzer then keeps the
// input). Per input it costs two clock reads and a few atomic stores.
// The clock is the process's processor time, not the wall's: fuzzers run side
// by side on a machine busy with builds, where an input's wall time can be
// three times its work and a limit on it either misses a quadratic walk or
// trips on a linear one. An input that waits costs nothing here; libFuzzer's
// time-out still bounds the wall time.
#include <win32/env.h>
#include <ZekFuzzOracle/Oracle.h>

#include "Finding.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

extern "C" {
__attribute__((weak)) void __sanitizer_print_stack_trace();
__attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                                    void (*)(const volatile void*));
}

namespace zek::fuzz {

namespace {

// Neither libFuzzer (SIGALRM, SIGUSR1, SIGUSR2) nor the sanitizers use it.
int LateSignal() { return SIGRTMIN + 3; }

std::atomic<uint64_t> g_start{0};
std::atomic<uint64_t> g_deadline{0};  // 0: no input running
std::atomic<uint64_t> g_limitMillis{0};
std::atomic<size_t> g_size{0};
std::atomic<bool> g_late{false};  // past the deadline: report at the runner's next allocation
pthread_t g_runner{};
std::once_flag g_watching;

uint64_t NowMillis() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

// Reports the running input and aborts (libFuzzer's crash handler then keeps
// it). Called on the runner's thread only where it holds no allocator lock:
// the abort path allocates, and a signal landing inside the allocator (where
// an input of many small objects spends much of its time) would wait on
// itself for ever.
void ReportLate() {
  const uint64_t deadline = g_deadline.load();
  const uint64_t now = NowMillis();
  if (deadline == 0 || now < deadline) return;  // the input ended in between
  if (FindingStarted().exchange(true)) return;   // another oracle is reporting
  char text[256];
  int n = std::snprintf(text, sizeof text,
                        "\n%s: an input of %zu bytes used %" PRIu64 " ms of processor time and still runs, past its limit of %" PRIu64
                        " ms\n",
                        kTimeFinding, g_size.load(), now - g_start.load(), g_limitMillis.load());
  if (n > 0) (void)!write(2, text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
  if (__sanitizer_print_stack_trace) __sanitizer_print_stack_trace();
  std::abort();
}

// The allocator's hook runs after the allocation, outside its locks: the safe
// place to stop an input that allocates.
void OnMalloc(const volatile void*, size_t) {
  if (g_late.load(std::memory_order_relaxed) && !FindingStarted().load() && pthread_equal(pthread_self(), g_runner))
    ReportLate();
}

// The runtime takes no malloc hook without a free hook beside it.
void OnFree(const volatile void*) {}

// An input that allocates nothing for a second past its deadline is in a walk
// of its own, not in the allocator: a signal stops it there.
void OnLate(int) { ReportLate(); }

void Watch() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t deadline = g_deadline.load();
    if (deadline != 0 && NowMillis() >= deadline) {
      g_late.store(true);
      for (int i = 0; i < 20 && g_deadline.load() == deadline; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (g_deadline.load() == deadline && !FindingStarted().load()) pthread_kill(g_runner, LateSignal());
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
}

bool ParseNumber(const std::string& text, size_t& at, uint64_t& out) {
  size_t start = at;
  out = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 9) out = out * 10 + static_cast<uint64_t>(text[at++] - '0');
  return at > start && !(at < text.size() && text[at] >= '0' && text[at] <= '9');
}

bool Expect(const std::string& text, size_t& at, const char* what) {
  for (const char* c = what; *c; ++c)
    if (at >= text.size() || text[at++] != *c) return false;
  return true;
}

}  // namespace

std::optional<TimeLimit> ParseTimeLimit(const std::string& text) {
  TimeLimit limit;
  if (text.empty() || text == "-") return limit;
  size_t at = 0;
  uint64_t floorSeconds = 0;
  if (!ParseNumber(text, at, limit.millisPerKiB) || !Expect(text, at, "ms/K+") || !ParseNumber(text, at, floorSeconds) ||
      !Expect(text, at, "s") || at != text.size() || (limit.millisPerKiB == 0 && floorSeconds == 0))
    return std::nullopt;
  limit.floorMillis = floorSeconds * 1000;
  limit.enabled = true;
  return limit;
}

TimeLimit TimeLimitFromEnvironment() {
  const std::string text = zek::GetEnvironmentString("ZEK_FUZZ_TIME").value_or("");
  auto limit = ParseTimeLimit(text);
  if (!limit) {
    std::fprintf(stderr, "ZEK_FUZZ_TIME=%s: want <ms>ms/K+<floor>s or -\n", text.c_str());
    std::exit(2);
  }
  if (limit->enabled)
    std::fprintf(stderr, "%s limit: %" PRIu64 " ms per KiB + %" PRIu64 " s\n", kTimeFinding, limit->millisPerKiB,
                 limit->floorMillis / 1000);
  return *limit;
}

std::optional<std::string> JudgeTime(const TimeLimit& limit, size_t inputSize, uint64_t millis) {
  if (!limit.enabled || millis <= limit.MillisFor(inputSize)) return std::nullopt;
  return std::string(kTimeFinding) + ": an input of " + std::to_string(inputSize) + " bytes took " +
         std::to_string(millis) + " ms of processor time, past its limit of " + std::to_string(limit.MillisFor(inputSize)) + " ms (" +
         std::to_string(limit.millisPerKiB) + " ms per KiB + " + std::to_string(limit.floorMillis / 1000) + " s)";
}

TimeGuard::TimeGuard(const TimeLimit& limit, size_t inputSize) : limit_(limit), inputSize_(inputSize), start_(0) {
  if (!limit_.enabled) return;
  std::call_once(g_watching, [] {
    struct sigaction action {};
    action.sa_handler = OnLate;
    sigemptyset(&action.sa_mask);
    sigaction(LateSignal(), &action, nullptr);
    if (!__sanitizer_install_malloc_and_free_hooks || !__sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree))
      std::fprintf(stderr, "ZEK-FUZZ time: no allocator hook; a late input is stopped by a signal only\n");
    std::thread(Watch).detach();
  });
  g_runner = pthread_self();
  g_late.store(false);
  start_ = NowMillis();
  g_start.store(start_);
  g_size.store(inputSize);
  g_limitMillis.store(limit_.MillisFor(inputSize));
  g_deadline.store(start_ + limit_.MillisFor(inputSize));
}

TimeGuard::~TimeGuard() {
  if (!limit_.enabled) return;
  g_deadline.store(0);
  g_late.store(false);
  if (auto finding = JudgeTime(limit_, inputSize_, NowMillis() - start_)) ReportFinding(*finding);
}

}  // namespace zek::fuzz
