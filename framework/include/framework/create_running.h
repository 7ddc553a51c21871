#pragma once
// Creating a class whose server may live in another process: the object is made
// for IUnknown, put into the running state, then asked for the wanted interface.
#include <objbase.h>

#include <com/activation.h>

namespace framework {

// Every class context a caller may be served from: in-process server and handler,
// local and remote server.
inline constexpr DWORD kAnyServerContext = 0x17;

// Fills *out only on success; the IUnknown reference is released in every case.
inline HRESULT CreateRunningInstance(REFCLSID clsid, REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IUnknown* unknown = nullptr;
  HRESULT hr = CoCreateInstance(clsid, nullptr, kAnyServerContext, IID_IUnknown,
                                reinterpret_cast<void**>(&unknown));
  if (FAILED(hr)) return hr;
  hr = OleRun(unknown);
  if (SUCCEEDED(hr)) hr = unknown->QueryInterface(riid, out);
  unknown->Release();
  if (FAILED(hr)) *out = nullptr;
  return hr;
}

template <class Itf>
HRESULT CreateRunningInstance(REFCLSID clsid, Itf** out) {
  return CreateRunningInstance(clsid, __uuidof(Itf), reinterpret_cast<void**>(out));
}

}  // namespace framework
