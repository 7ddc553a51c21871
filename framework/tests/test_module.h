#pragma once
// The module of the framework's test program; tests register the trace service
// stand-in as the class ZekFenwith.
#include <atlbase.h>
#include <atlcom.h>

#include <framework/fenwith_module.h>
#include <framework/testing/fake_trace_service.h>

#include <atomic>
#include <functional>

class CFrameworkTestModule : public CFenwithModuleT<ATL::CAtlDllModuleT<CFrameworkTestModule>> {
 public:
  void InitializeTraceSource(IZekFenwith* trace) override {
    ++namings;
    trace->Initialize(nullptr, nullptr, nullptr);
  }
  std::atomic<int> namings{0};

  // Runs between the count reaching 0 and the release, so a test can let a Lock
  // in there. Set and cleared while no other thread locks.
  std::function<void()> beforeRelease;
  void ReleaseTraceObject() override {
    if (beforeRelease) beforeRelease();
    CFenwithModuleT::ReleaseTraceObject();
  }
};
extern CFrameworkTestModule _AtlModule;

