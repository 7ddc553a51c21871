#pragma once
// What the COM tests of the back end share: a private registry store with
// Brennick and Tosharn registered, one fixture medium (the study store and the
// localization reader read it once per process), the trace service stand-in,
// a stopped clock, and readers of the thread's error object and the registry.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atlbase.h>
#include <atlcom.h>
#include <oaidl.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <Brennick.h>
#include <Brennick/MediaBuilder.h>
#include <Tosharn.h>
#include <framework/testing/fake_trace_service.h>
#include <win32/clock.h>
#include <win32/text.h>

namespace tosharn_test {

inline std::u16string W(const std::string& s) { return zek::Utf8ToUtf16(s); }

inline std::u16string ReadValue(const std::u16string& key, const char16_t* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return u"<no key>";
  char16_t buf[1024] = {};
  DWORD cb = sizeof buf - 2;
  LSTATUS st = RegQueryValueExW(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb);
  RegCloseKey(k);
  return st == ERROR_SUCCESS ? std::u16string(buf) : u"<no value>";
}

inline HRESULT CallExport(const char* library, const char* name) {
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return E_FAIL;
  auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(lib, name));
  HRESULT hr = fn ? fn() : E_FAIL;
  dlclose(lib);
  return hr;
}

struct ErrorSeen {
  bool present = false;
  std::u16string source;
  std::u16string description;
  GUID iid{};
};

inline ErrorSeen TakeError() {
  ErrorSeen seen;
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || !info) return seen;
  seen.present = true;
  BSTR s = nullptr;
  if (SUCCEEDED(info->GetSource(&s)) && s) seen.source = s;
  SysFreeString(s);
  s = nullptr;
  if (SUCCEEDED(info->GetDescription(&s)) && s) seen.description = s;
  SysFreeString(s);
  info->GetGUID(&seen.iid);
  info->Release();
  return seen;
}

// The trace lines (wide ones as UTF-8, then narrow ones) that contain `part`.
inline std::vector<std::string> TraceLinesWith(const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& line : Traces().WideLines())
    if (line.find(part) != std::string::npos) found.push_back(line);
  std::lock_guard<std::mutex> guard(Traces().lock);
  for (const auto& [category, line] : Traces().narrow)
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

template <class Itf>
ATL::CComPtr<Itf> Create(const char16_t* progId) {
  ATL::CComPtr<Itf> p;
  EXPECT_EQ(p.CoCreateInstance(progId, nullptr, CLSCTX_INPROC_SERVER), S_OK) << zek::Utf16ToUtf8(progId);
  return p;
}

// The process-wide set-up, made before the first test: the study store and the
// localization reader read their medium once per process, and the libraries
// stay loaded (the framework's class-wide state lives for the whole process).
// The fixture medium: study 12 with three images, three presentations, two
// bookmarks and a sequence-order file; a script and a session file; locale.txt
// naming French current, and interface.txt.
class BackendEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  static std::string& Root();
};

class BackendServer : public ::testing::Test {
 protected:
  void SetUp() override {
    Traces().Clear();
    SetErrorInfo(0, nullptr);
  }
  static const std::string& root() { return BackendEnvironment::Root(); }
};

}  // namespace tosharn_test
