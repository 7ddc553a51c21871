#pragma once
// The servers a bookmark body is read with (the bookmark object and the
// viewer stand-in: its persistent engine, display protocols and annotation
// servers), registered into a private registry store in the fuzzers' scratch
// folder, and the bookmark object made through COM as a viewer makes it.
#include <atlbase.h>
#include <objbase.h>

#include <Bookmark.h>
#include <ZekFuzzOracle/Scratch.h>
#include <win32/registry.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

inline void RegisterBodyServers() {
  setenv("ZEK_REGISTRY_PATH", (zek::fuzz::ScratchFolder() + "/registry").c_str(), 1);
  zek::RegistryResetForTesting();
  for (const char* library : {ZEK_VIEWER_PATH, ZEK_BOOKMARK_PATH}) {
    void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);  // loaded for good
    auto reg = lib ? reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer")) : nullptr;
    if (reg == nullptr || FAILED(reg())) {
      std::fprintf(stderr, "cannot register %s\n", library);
      std::abort();
    }
  }
}

inline IVyKBookmark* MakeBookmarkObject() {
  CLSID clsid{};
  IVyKBookmark* bookmark = nullptr;
  if (FAILED(::CLSIDFromProgID(u"Bookmark.VyKBookmark", &clsid)) ||
      FAILED(::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IVyKBookmark),
                                reinterpret_cast<void**>(&bookmark))) ||
      bookmark == nullptr) {
    std::fprintf(stderr, "cannot make the bookmark object\n");
    std::abort();
  }
  return bookmark;
}
