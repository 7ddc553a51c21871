// What the module templates need from the platform: the path of a binary, the
// registrar and the process's command line.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <atlbase.h>
#include <com/registrar.h>

namespace {
std::atomic<bool> g_perUser{false};
}

std::u16string zek::atl::BinaryPathOf(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  char resolved[PATH_MAX];
  // The main program is reported by the name it was started with, which may be
  // relative to a folder left since or found on PATH: ask the kernel instead.
  const char* name = info.dli_fname;
  bool isProgram = name[0] == 0 || std::strcmp(name, program_invocation_name) == 0;
  if (realpath(isProgram ? "/proc/self/exe" : name, resolved) == nullptr) return {};
  return zek::Utf8ToUtf16(resolved);
}

HRESULT zek::atl::RunRegistrationScript(const char* script, const ATL::_ATL_REGMAP_ENTRY* replacements, size_t count,
                                        BOOL bRegister) {
  zek::Registrar registrar;
  registrar.SetPerUser(g_perUser.load());
  for (size_t i = 0; i < count; ++i) {
    HRESULT hr = registrar.AddReplacement(replacements[i].szKey, replacements[i].szData);
    if (FAILED(hr)) return hr;
  }
  return bRegister ? registrar.ResourceRegister(script) : registrar.ResourceUnregister(script);
}

HRESULT ATL::AtlSetPerUserRegistration(bool bEnable) {
  g_perUser = bEnable;
  return S_OK;
}

HRESULT ATL::AtlGetPerUserRegistration(bool* pbEnabled) {
  if (pbEnabled == nullptr) return E_POINTER;
  *pbEnabled = g_perUser.load();
  return S_OK;
}

std::u16string zek::atl::ProcessCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string line;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    std::u16string arg = zek::Utf8ToUtf16(std::string_view(raw).substr(start, end - start));
    if (!line.empty()) line += u' ';
    if (arg.find_first_of(u" \t") != std::u16string::npos)
      line += u'"' + arg + u'"';
    else
      line += arg;
    start = end + 1;
  }
  return line;
}
