#pragma once
// What COM server tests look at after a call: the thread's error object, and
// the values a registration wrote; and how they call a server's exports.
#include <dlfcn.h>

#include <oaidl.h>
#include <oleauto.h>
#include <windows.h>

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
