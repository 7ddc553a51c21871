#pragma once
// A trace service stand-in for tests: while a FakeTraceService lives it is the
// running class object of ZekFenwith, and every line a module sends lands in
// Traces() instead of a file.
#include <Fenwith.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// What the stand-in received, process-wide.
struct TraceLog {
  std::mutex lock;
  std::vector<std::pair<FENWITH_TRCAT, std::u16string>> wide;
  std::vector<std::pair<FENWITH_TRCAT, std::string>> narrow;
  std::atomic<int> created{0}, destroyed{0}, initialized{0};
  FENWITH_CONFIG config{};
  // Called with every wide line after it was recorded, outside the lock, on the
  // sender's thread (tests hold a sender there); set it while no module traces.
  std::function<void(const std::u16string&)> onWide;
  void Clear();
  // The wide lines as UTF-8, in arrival order (what most tests compare).
  std::vector<std::string> WideLines();
};
TraceLog& Traces();

// Registers the stand-in as the running class object of ZekFenwith while it
// lives; clears Traces() when made.
class FakeTraceService {
 public:
  FakeTraceService();
  ~FakeTraceService();
  FakeTraceService(const FakeTraceService&) = delete;
  FakeTraceService& operator=(const FakeTraceService&) = delete;

 private:
  DWORD m_cookie = 0;
};
