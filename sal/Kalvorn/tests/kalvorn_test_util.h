#pragma once
// Helpers shared by the SAL server's tests.
#include <Kalvorn/Module.h>
#include <Kalvorn/Server.h>

#include <oaidl.h>
#include <oleauto.h>
#include <win32/text.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <Brennick/MediaBuilder.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <framework/testing/com_checks.h>

// A BSTR as UTF-8; "<null>" for none.
inline std::string Text(BSTR b) { return b ? zek::Utf16ToUtf8(b) : std::string("<null>"); }

// A session pointer for calls that only pass it on (never called through).
inline IVyKSalSession* Session() {
  static int dummy;
  return reinterpret_cast<IVyKSalSession*>(&dummy);
}

// Whether one of the lines holds the text.
inline bool HasLineWith(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// A fresh singleton class factory of the server, as the module makes one.
struct ServerFactory {
  ServerFactory() { factory = new ATL::CComObjectNoLock<ATL::CComClassFactorySingleton<CVyKSalServer>>(nullptr); }
  template <class Itf>
  HRESULT Activate(ATL::CComPtr<Itf>& server) {
    return factory->CreateInstance(nullptr, __uuidof(Itf), reinterpret_cast<void**>(&server));
  }
  ATL::CComPtr<IClassFactory> factory;
};

struct ErrorText {
  std::string source, description;
  GUID iid{};
};

// The calling thread's error object, its texts as UTF-8.
inline ErrorText TakeErrorText() {
  ErrorSeen seen = TakeErrorInfo();
  return ErrorText{zek::Utf16ToUtf8(seen.source), zek::Utf16ToUtf8(seen.description), seen.iid};
}

// A folder of its own under the current one, for one test's files.
inline std::string MakeTestFolder(const char* stem) {
  std::string pattern = (std::filesystem::current_path() / (std::string(stem) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return std::string();
  return pattern;
}

// Registers the study store, the disc database SAL and the disc back end into
// the current registry store over a medium written at <root>/data (they stay
// loaded: their singletons live with them); false when one cannot.
inline bool RegisterDiscServers(const std::string& root, const media::Medium& medium) {
  media::WriteMedium(root + "/data/", medium);
  setenv("ZEK_HOOK_DATA_PATH", (root + "/data/").c_str(), 1);
  for (const char* path : {ZEK_BRENNICK_PATH, ZEK_PELMARO_PATH, ZEK_TOSHARN_PATH}) {
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr || reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer"))() != S_OK) return false;
  }
  return true;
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
