// ZekRegServer: registers in-process COM servers (shared libraries exporting
// DllRegisterServer/DllUnregisterServer) into the registry store named by
// ZEK_REGISTRY_PATH, as a setup program does. Exit codes: 0 done, 1 bad command
// line, 2 a library could not be loaded or did not register.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>

namespace {

void Usage(FILE* to) {
  std::fputs(
      "Usage: ZekRegServer [--unregister] <library.so>...\n"
      "       ZekRegServer --help | --version\n"
      "\n"
      "Loads each in-process COM server and calls its DllRegisterServer (or, with\n"
      "--unregister, DllUnregisterServer), writing its classes into the registry\n"
      "store (ZEK_REGISTRY_PATH, else ~/.local/share/zek/registry). A program that\n"
      "is a local server registers itself: run it with /RegServer.\n"
      "Exit codes: 0 done, 1 bad command line, 2 a library could not be loaded or\n"
      "did not register.\n",
      to);
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  std::vector<std::string> libraries;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      Usage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("ZekRegServer " ZEK_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--unregister") == 0) {
      unregister = true;
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr, "ZekRegServer: unknown option %s\n", argv[i]);
      Usage(stderr);
      return 1;
    } else {
      libraries.push_back(argv[i]);
    }
  }
  if (libraries.empty()) {
    Usage(stderr);
    return 1;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  int code = 0;
  for (const std::string& name : libraries) {
    // An absolute path: the library registers the path it was loaded from.
    std::error_code ec;
    std::string path = std::filesystem::absolute(name, ec).string();
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      std::fprintf(stderr, "ZekRegServer: cannot load %s: %s\n", path.c_str(), dlerror());
      code = 2;
      continue;
    }
    auto call = reinterpret_cast<HRESULT (*)()>(dlsym(lib, entry));
    HRESULT hr = call ? call() : E_NOTIMPL;
    if (FAILED(hr)) {
      std::fprintf(stderr, "ZekRegServer: %s of %s failed: 0x%08X\n", entry, path.c_str(), static_cast<unsigned>(hr));
      code = 2;
    }
    // Left loaded: a server's singletons may live until the process ends.
  }
  return code;
}
