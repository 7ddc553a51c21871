#pragma once
// Helpers shared by the SAL server's tests.
#include <Kalvorn/Module.h>

#include <oaidl.h>
#include <oleauto.h>
#include <win32/text.h>

#include <string>

struct ErrorText {
  std::string source, description;
  GUID iid{};
};

// Takes the calling thread's error object (empty texts when there is none).
inline ErrorText TakeErrorText() {
  ErrorText e;
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return e;
  BSTR s = nullptr;
  info->GetSource(&s);
  e.source = zek::Utf16ToUtf8(zek::WideView(s));
  SysFreeString(s);
  s = nullptr;
  info->GetDescription(&s);
  e.description = zek::Utf16ToUtf8(zek::WideView(s));
  SysFreeString(s);
  info->GetGUID(&e.iid);
  info->Release();
  return e;
}

#include <framework/testing/fake_trace_service.h>

// The trace service stand-in, with the module's trace object made from it for
// the scope (lines land in Traces()).
class TraceCapture {
 public:
  TraceCapture() { _AtlModule.CreateTraceObject(); }
  ~TraceCapture() { _AtlModule.ReleaseTraceObject(); }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines = Traces().WideLines();
    std::lock_guard<std::mutex> lock(Traces().lock);
    for (auto& l : Traces().narrow) lines.push_back(l.second);
    return lines;
  }

 private:
  FakeTraceService m_service;
};
