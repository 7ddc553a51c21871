#pragma once
// What COM server tests look at after a call: the thread's error object, and
// the values a registration wrote; and how they call a server's exports.
#include <dlfcn.h>

#include <oaidl.h>
#include <oleauto.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>

struct ErrorSeen {
  bool present = false;  // the thread had an error object
  std::u16string source, description;
  GUID iid{};
};

// Takes the thread's error object (empty fields when there is none).
inline ErrorSeen TakeErrorInfo() {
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

// A value under HKEY_CLASSES_ROOT (`name` null: the default value); "<no key>"
// or "<no value>" when it is not there.
inline std::u16string ReadClassesRootValue(const std::u16string& key, const char16_t* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return u"<no key>";
  char16_t buf[1024] = {};
  DWORD cb = sizeof buf - 2;
  LSTATUS st = RegQueryValueExW(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb);
  RegCloseKey(k);
  return st == ERROR_SUCCESS ? std::u16string(buf) : u"<no value>";
}

// Loads `library` and calls its export `name` (DllRegisterServer and the like).
inline HRESULT CallExport(const char* library, const char* name) {
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return E_FAIL;
  auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(lib, name));
  const HRESULT hr = fn ? fn() : E_FAIL;
  dlclose(lib);
  return hr;
}

// A server library registered into a private registry store, in a fresh folder
// under the working folder, for one test suite. The library stays loaded for
// the rest of the process: class-wide singleton state lives as long as it does.
class PrivateServerRegistration {
 public:
  // S_OK, or why the folder, the library or its registration failed.
  HRESULT Register(const char* library, const char* folderPrefix) {
    std::string pattern = (std::filesystem::current_path() / (std::string(folderPrefix) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) return E_FAIL;
    root_ = pattern;
    setenv("ZEK_REGISTRY_PATH", (root_ + "/registry").c_str(), 1);
    zek::RegistryResetForTesting();
    lib_ = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    return lib_ ? Call("DllRegisterServer") : CO_E_DLLNOTFOUND;
  }
  // Drops the private store; the library stays.
  void Remove() {
    unsetenv("ZEK_REGISTRY_PATH");
    zek::RegistryResetForTesting();
    if (!root_.empty()) std::filesystem::remove_all(root_);
    root_.clear();
  }
  HRESULT Call(const char* exportName) const {
    auto fn = lib_ ? reinterpret_cast<HRESULT (*)()>(dlsym(lib_, exportName)) : nullptr;
    return fn ? fn() : E_FAIL;
  }

 private:
  std::string root_;
  void* lib_ = nullptr;
};
