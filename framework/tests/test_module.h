#pragma once
// The module of the framework's test program, with a trace service stand-in that
// tests register as the class ZekFenwith.
#include <atlbase.h>
#include <atlcom.h>

#include <framework/fenwith_module.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

class CFrameworkTestModule : public CFenwithModuleT<ATL::CAtlDllModuleT<CFrameworkTestModule>> {
 public:
  void InitializeTraceSource(IZekFenwith* trace) override {
    ++namings;
    trace->Initialize(nullptr, nullptr, nullptr);
  }
  std::atomic<int> namings{0};
};
extern CFrameworkTestModule _AtlModule;

// What the stand-in trace service received, process-wide.
struct TraceLog {
  std::mutex lock;
  std::vector<std::pair<FENWITH_TRCAT, std::u16string>> wide;
  std::vector<std::pair<FENWITH_TRCAT, std::string>> narrow;
  std::atomic<int> created{0}, destroyed{0}, initialized{0};
  FENWITH_CONFIG config{};
  void Clear() {
    std::lock_guard<std::mutex> g(lock);
    wide.clear();
    narrow.clear();
    created = destroyed = initialized = 0;
    config = FENWITH_CONFIG{};
  }
};
TraceLog& Traces();

// Registers the stand-in as the running class object of ZekFenwith while it lives.
class FakeTraceService {
 public:
  FakeTraceService();
  ~FakeTraceService();

 private:
  DWORD m_cookie = 0;
};
