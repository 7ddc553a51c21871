#pragma once
// A minimal COM object for tests that need to watch reference counts.
#include <atomic>

#include <objbase.h>

namespace zek::testing {

class CountedObject : public IUnknown {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override { return --refs_; }  // lives on the test's stack
  ULONG refs() const { return refs_; }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace zek::testing
