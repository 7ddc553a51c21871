#pragma once
// Base of the interface mocks: a counted, test-owned object (Release never
// deletes) answering QueryInterface for its interface, IUnknown and whatever
// the test adds with Also().
#include <Pelmaro.h>
#include <Tosharn.h>
#include <VyKSalServer.h>
#include <VyKSalStudy.h>
#include <gmock/gmock.h>

#include <atomic>
#include <utility>
#include <vector>

template <class Itf>
class CComMock : public Itf {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (::IsEqualIID(riid, IID_IUnknown) || ::IsEqualIID(riid, __uuidof(Itf)) || IsBase(riid)) {
      *ppv = static_cast<Itf*>(this);
      AddRef();
      return S_OK;
    }
    for (auto& [iid, p] : m_also)
      if (::IsEqualIID(riid, iid)) {
        *ppv = p;
        p->AddRef();
        return S_OK;
      }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(++m_ref); }
  STDMETHOD_(ULONG, Release)() override { return static_cast<ULONG>(--m_ref); }

  // References held by others than the test (0 once every taker let go).
  LONG Held() const { return m_ref.load() - 1; }
  template <class Other>
  void Also(Other* other) {
    m_also.emplace_back(__uuidof(Other), other);
  }

 private:
  static bool IsBase(REFIID riid) {
    if constexpr (std::is_base_of_v<IZekPBPublisher, Itf>) return ::IsEqualIID(riid, __uuidof(IZekPBPublisher));
    return false;
  }
  std::atomic<LONG> m_ref{1};
  std::vector<std::pair<IID, IUnknown*>> m_also;
};
