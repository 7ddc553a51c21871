#pragma once
// Class factories and the COM class base. Included by atlcom.h.
#include <atlcom.h>

namespace ATL {

// The ordinary class factory: makes a new object per CreateInstance through the
// creator the object map hands it.
class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComGlobalsThreadModel> {
 public:
  BEGIN_COM_MAP(CComClassFactory)
  COM_INTERFACE_ENTRY(IClassFactory)
  END_COM_MAP()

  virtual ~CComClassFactory() = default;

  STDMETHOD(CreateInstance)(LPUNKNOWN pUnkOuter, REFIID riid, void** ppvObj) override {
    if (ppvObj == nullptr) return E_POINTER;
    *ppvObj = nullptr;
    // An aggregated object can only be handed out as its own IUnknown.
    if (pUnkOuter != nullptr && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    if (m_pfnCreateInstance == nullptr) return E_UNEXPECTED;
    return m_pfnCreateInstance(pUnkOuter, riid, ppvObj);
  }
  STDMETHOD(LockServer)(BOOL fLock) override {
    if (_pAtlModule) {
      if (fLock)
        _pAtlModule->Lock();
      else
        _pAtlModule->Unlock();
    }
    return S_OK;
  }
  void SetVoid(void* pv) { m_pfnCreateInstance = reinterpret_cast<_ATL_CREATORFUNC*>(pv); }

  _ATL_CREATORFUNC* m_pfnCreateInstance = nullptr;
};

// One object per process for the class T: the first activation makes it (held
// in the cached wrapper, so it locks the module only while a client holds it),
// later ones hand out the same object. A failed creation keeps nothing: the
// next activation tries again (activations wait for one another meanwhile).
template <class T>
class CComClassFactorySingleton : public CComClassFactory {
 public:
  STDMETHOD(CreateInstance)(LPUNKNOWN pUnkOuter, REFIID riid, void** ppvObj) override {
    if (ppvObj == nullptr) return E_POINTER;
    *ppvObj = nullptr;
    if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
    CComPtr<IUnknown> spObj;
    {
      ObjectLock lock(this);
      if (m_spObj == nullptr) {
        CComObjectCached<T>* p = nullptr;
        m_hrCreate = CComObjectCached<T>::CreateInstance(&p);
        if (SUCCEEDED(m_hrCreate)) {
          m_hrCreate = p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&m_spObj));
          if (FAILED(m_hrCreate)) delete p;
        }
        if (FAILED(m_hrCreate)) return m_hrCreate;
      }
      spObj = m_spObj;
    }
    return spObj->QueryInterface(riid, ppvObj);
  }

  HRESULT m_hrCreate = S_OK;
  CComPtr<IUnknown> m_spObj;
};

class CAtlModule;

// Wraps a class object as the module kind asks: a library's class objects lock
// the module while a client holds them (cached wrapper); a program's do not
// (its class table holds them for the whole run, and LockServer is what keeps a
// local server alive).
template <class cf>
class CComClassFactoryCreator {
 public:
  static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
    if (_pAtlModule && _pAtlModule->IsExeModule()) return CComCreator<CComObjectNoLock<cf>>::CreateInstance(pv, riid, ppv);
    return CComCreator<CComObjectCached<cf>>::CreateInstance(pv, riid, ppv);
  }
};

#define DECLARE_CLASSFACTORY_EX(cf) \
 public:                            \
  typedef ::ATL::CComClassFactoryCreator<cf> _ClassFactoryCreatorClass;
#define DECLARE_CLASSFACTORY() DECLARE_CLASSFACTORY_EX(::ATL::CComClassFactory)
#define DECLARE_CLASSFACTORY_SINGLETON(obj) DECLARE_CLASSFACTORY_EX(::ATL::CComClassFactorySingleton<obj>)

#define DECLARE_REGISTRY_RESOURCEID(x)                                    \
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister) {                  \
    return ::ATL::_pAtlModule->UpdateRegistryFromResource(x, bRegister); \
  }
#define DECLARE_REGISTRY_RESOURCE(x) DECLARE_REGISTRY_RESOURCEID(x)
#define DECLARE_NO_REGISTRY() \
  static HRESULT WINAPI UpdateRegistry(BOOL) { return S_OK; }
#define DECLARE_OBJECT_DESCRIPTION(x) \
  static LPCTSTR WINAPI GetObjectDescription() { return x; }

// The COM class base: the class's CLSID, its class factory (ordinary unless the
// class declares another) and its creator (aggregatable unless declared not).
template <class T, const CLSID* pclsid = &CLSID_NULL>
class CComCoClass {
 public:
  DECLARE_CLASSFACTORY()
  DECLARE_AGGREGATABLE(T)
  typedef T _CoClass;
  static const CLSID& WINAPI GetObjectCLSID() { return *pclsid; }
  static LPCTSTR WINAPI GetObjectDescription() { return nullptr; }

  template <class Q>
  static HRESULT CreateInstance(IUnknown* punkOuter, Q** pp) {
    return T::_CreatorClass::CreateInstance(punkOuter, __uuidof(Q), reinterpret_cast<void**>(pp));
  }
  template <class Q>
  static HRESULT CreateInstance(Q** pp) {
    return T::_CreatorClass::CreateInstance(nullptr, __uuidof(Q), reinterpret_cast<void**>(pp));
  }
};

}  // namespace ATL
