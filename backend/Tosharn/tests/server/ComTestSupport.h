#pragma once
// What the COM tests of the back end share: a private registry store with
// Brennick and Tosharn registered, one fixture medium (the study store and the
// localization reader read it once per process), the trace service stand-in,
// a stopped clock, and readers of the thread's error object and the registry.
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
#include <framework/testing/com_checks.h>
#include <framework/testing/fake_trace_service.h>
#include <win32/clock.h>
#include <win32/text.h>

namespace tosharn_test {

inline std::u16string W(const std::string& s) { return zek::Utf8ToUtf16(s); }

inline std::u16string ReadValue(const std::u16string& key, const char16_t* name) {
  return ReadClassesRootValue(key, name);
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
