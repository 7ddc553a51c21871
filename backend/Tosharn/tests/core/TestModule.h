#pragma once
// The module of the unit-test program: the back-end classes report and trace
// through it; while a test holds a module lock its lines reach the trace
// service stand-in.
#include <atlbase.h>
#include <atlcom.h>

#include <framework/fenwith_module.h>
#include <framework/testing/fake_trace_service.h>

class CTosharnTestModule : public CFenwithModuleT<ATL::CAtlDllModuleT<CTosharnTestModule>> {};
extern CTosharnTestModule _AtlModule;

// Traces reach Traces() for the life of the scope.
class TracedScope {
 public:
  TracedScope() { _AtlModule.Lock(); }
  ~TracedScope() { _AtlModule.Unlock(); }
  TracedScope(const TracedScope&) = delete;
  TracedScope& operator=(const TracedScope&) = delete;

 private:
  FakeTraceService m_service;
};
