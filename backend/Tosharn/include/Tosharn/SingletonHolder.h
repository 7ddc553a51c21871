#pragma once
// CComSingletonEOHOLDER<T>: makes T a COM object of which at most one instance
// lives per process, and drives T's embedded objects (the event sources of its
// publisher table) through initialisation, the final release and termination.
// Nested holders each hold one module lock, taken before T is built and given
// back only after all of T is destroyed (the lock is the first base); the
// outermost level's instance pointer and class lock decide activation, and its
// embedded-object count decides when the memory is freed.
//
// Activation is the framework's singleton loop (ActivateSingleton): an instance
// whose count already fell to 0 (dying) is waited for until its final release
// has cleared the instance pointer; a count that reached 0 is never raised again.
#include <atlbase.h>
#include <atlcom.h>

#include <atomic>
#include <new>
#include <thread>

#include <Tosharn/Publisher.h>
#include <framework/lifetime.h>
#include <framework/util.h>

template <class T>
class CComSingletonEOHOLDER : private zek::framework_detail::CModuleLockHolder<CComSingletonEOHOLDER<T>>, public T {
 public:
  CComSingletonEOHOLDER() = default;
  virtual ~CComSingletonEOHOLDER() = default;
  CComSingletonEOHOLDER(const CComSingletonEOHOLDER&) = delete;
  CComSingletonEOHOLDER& operator=(const CComSingletonEOHOLDER&) = delete;

  // ---- embedded-object operations, in their slot order ----
  virtual ULONG AddRefEmbedded() { return static_cast<ULONG>(++m_embedded); }
  virtual ULONG ReleaseEmbedded() {
    const LONG l = --m_embedded;
    if (l == 0) delete this;
    return static_cast<ULONG>(l);
  }
  virtual HRESULT InitializeEmbedded() {
    for (const PublisherEntry* e = T::GetPublisherTable(); e->piid; ++e) {
      CEventSourceBase* source = this->SourceOf(*e);
      source->SetOwner(this->GetUnknown());
      source->OnBeforeInitialize();
      const HRESULT hr = source->OnInitialize();
      if (FAILED(hr)) {
        source->OnTerminate();
        return hr;
      }
    }
    return S_OK;
  }
  virtual void PrepareFinalRelease() {
    for (const PublisherEntry* e = T::GetPublisherTable(); e->piid; ++e)
      this->SourceOf(*e)->OnBeforeFinalRelease();
  }
  virtual void TerminateEmbedded() {
    for (const PublisherEntry* e = T::GetPublisherTable(); e->piid; ++e) {
      CEventSourceBase* source = this->SourceOf(*e);
      source->DropAll();
      source->OnTerminate();
    }
  }
  // A reference unless the count already fell to 0.
  virtual bool TryAddRef() {
    std::atomic_ref<LONG> count(this->m_dwRef);
    for (LONG c = count.load(); c > 0;)
      if (count.compare_exchange_weak(c, c + 1)) return true;
    return false;
  }

  STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG l = this->InternalRelease();
    if (l != 0) return l;
    {
      util::CXMutexLock lock(ClassLock());
      if (Instance() == this) Instance() = nullptr;
    }
    PrepareFinalRelease();
    // References taken and dropped from here on start no second destruction.
    this->m_dwRef = static_cast<LONG>(0xC0000001u);
    this->FinalRelease();
    TerminateEmbedded();
    ReleaseEmbedded();
    return 0;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    return this->_InternalQueryInterface(iid, ppvObject);
  }

  // The creator the class's class object runs: the live instance, or a new one.
  static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (pv != nullptr) return CLASS_E_NOAGGREGATION;
    CComSingletonEOHOLDER* p = nullptr;
    HRESULT hr = zek::framework_detail::ActivateSingleton(ClassLock(), Instance(), &Create, &p);
    if (FAILED(hr)) return hr;
    hr = p->QueryInterface(riid, ppv);
    p->Release();
    return hr;
  }

  // The live instance, for tests; null when there is none.
  static bool HasInstanceForTesting() {
    util::CXMutexLock lock(ClassLock());
    return Instance() != nullptr;
  }

 private:
  static HRESULT Create(CComSingletonEOHOLDER** pp) {
    auto* p = new (std::nothrow) CComSingletonEOHOLDER();
    if (p == nullptr) return E_OUTOFMEMORY;
    p->InternalAddRef();
    HRESULT hr = p->InitializeEmbedded();
    if (SUCCEEDED(hr)) hr = p->FinalConstruct();
    p->InternalRelease();
    if (FAILED(hr)) {
      p->ReleaseEmbedded();
      return hr;
    }
    *pp = p;
    return S_OK;
  }

  static CComSingletonEOHOLDER*& Instance() {
    return zek::framework_detail::Immortal<CComSingletonEOHOLDER, CComSingletonEOHOLDER*>();
  }
  static util::CCritSection& ClassLock() {
    return zek::framework_detail::Immortal<CComSingletonEOHOLDER, util::CCritSection>();
  }

  std::atomic<LONG> m_embedded{1};
};
