// What the module templates need from the platform: the path of a binary and
// the registrar.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>

#include <atlbase.h>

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

HRESULT zek::atl::RunRegistrationScript(const char*, const ATL::_ATL_REGMAP_ENTRY*, size_t, BOOL) {
  return E_NOTIMPL;
}
