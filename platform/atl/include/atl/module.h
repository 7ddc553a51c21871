#pragma once
// The module base and the object map: what every COM server of ours has once.
// Included by atlbase.h.
#include <atlbase.h>

namespace ATL {

typedef HRESULT(WINAPI _ATL_CREATORFUNC)(void* pv, REFIID riid, LPVOID* ppv);
typedef HRESULT(WINAPI _ATL_UPDATEREGFUNC)(BOOL bRegister);
typedef LPCTSTR(WINAPI _ATL_DESCRIPTIONFUNC)();
typedef void(WINAPI _ATL_OBJECTMAINFUNC)(bool bStarting);

// One class of the object map: its CLSID, how its class object and instances are
// made, its registration script and its class init/term call.
struct _ATL_OBJMAP_ENTRY {
  const CLSID* pclsid;
  _ATL_UPDATEREGFUNC* pfnUpdateRegistry;
  _ATL_CREATORFUNC* pfnGetClassObject;  // makes the class object (null: not createable)
  _ATL_CREATORFUNC* pfnCreateInstance;  // handed to the class object to make instances
  IUnknown* pCF;                        // the class object, made on first use
  DWORD dwRegister;                     // cookie of CoRegisterClassObject
  _ATL_DESCRIPTIONFUNC* pfnGetObjectDescription;
  _ATL_OBJECTMAINFUNC* pfnObjectMain;
  _ATL_OBJMAP_ENTRY* pNext;
  bool bObjectMainCalled;
};

// Replacement variables handed to a registration script besides %MODULE% and
// %APPID%.
struct _ATL_REGMAP_ENTRY {
  LPCOLESTR szKey;
  LPCOLESTR szData;
};

class CAtlModule;

// Per binary: the module, the object map in the order its entries were
// declared (declaration order within a file), the LIBID and the AppID.
ZEK_ATL_PER_BINARY inline CAtlModule* _pAtlModule = nullptr;
ZEK_ATL_PER_BINARY inline _ATL_OBJMAP_ENTRY* _AtlObjectMapHead = nullptr;
ZEK_ATL_PER_BINARY inline _ATL_OBJMAP_ENTRY** _AtlObjectMapTail = &_AtlObjectMapHead;
ZEK_ATL_PER_BINARY inline bool _AtlModuleStarted = false;
ZEK_ATL_PER_BINARY inline GUID _AtlModuleLibId = GUID_NULL;

// Registration scripts compiled into this binary, by resource id.
struct _ATL_REGISTRY_RESOURCE {
  UINT nResID;
  const char* szScript;  // UTF-8
  _ATL_REGISTRY_RESOURCE* pNext;
};
ZEK_ATL_PER_BINARY inline _ATL_REGISTRY_RESOURCE* _AtlRegistryResources = nullptr;

struct CAtlRegistryResourceRegistration {
  explicit CAtlRegistryResourceRegistration(_ATL_REGISTRY_RESOURCE* p) {
    p->pNext = _AtlRegistryResources;
    _AtlRegistryResources = p;
  }
};

inline const char* AtlFindRegistryResource(UINT nResID) {
  for (auto* p = _AtlRegistryResources; p; p = p->pNext)
    if (p->nResID == nResID) return p->szScript;
  return nullptr;
}

// Class init/term: every entry gets ObjectMain(true) once the module exists
// (or at once when it registers after the module was built) and
// ObjectMain(false) when the module is destroyed.
inline void AtlCallObjectMain(_ATL_OBJMAP_ENTRY* e, bool bStarting) {
  if (bStarting == e->bObjectMainCalled) return;
  e->bObjectMainCalled = bStarting;
  if (e->pfnObjectMain) e->pfnObjectMain(bStarting);
}

struct CAtlObjectMapRegistration {
  explicit CAtlObjectMapRegistration(_ATL_OBJMAP_ENTRY* e) {
    *_AtlObjectMapTail = e;
    _AtlObjectMapTail = &e->pNext;
    if (_AtlModuleStarted) AtlCallObjectMain(e, true);
  }
};

#define ZEK_ATL_CONCAT2(a, b) a##b
#define ZEK_ATL_CONCAT(a, b) ZEK_ATL_CONCAT2(a, b)

// A registration script of this binary, addressed by DECLARE_REGISTRY_RESOURCEID
// and DECLARE_REGISTRY_APPID_RESOURCEID. Written at namespace scope:
//   ZEK_REGISTRY_RESOURCE(103, R"(HKCR { ... })");
#define ZEK_REGISTRY_RESOURCE(id, script)                                                                 \
  static ::ATL::_ATL_REGISTRY_RESOURCE ZEK_ATL_CONCAT(zekRegistryResource_, __LINE__) = {id, script, \
                                                                                          nullptr};  \
  static ::ATL::CAtlRegistryResourceRegistration ZEK_ATL_CONCAT(zekRegistryResourceReg_, __LINE__)(   \
      &ZEK_ATL_CONCAT(zekRegistryResource_, __LINE__))

// Adds a class to the object map of this binary (namespace scope, after the class).
#define OBJECT_ENTRY_AUTO(clsid, class)                                                              \
  static ::ATL::_ATL_OBJMAP_ENTRY ZEK_ATL_CONCAT(zekObjMapEntry_, __LINE__) = {                      \
      &(clsid),                                                                                      \
      class ::UpdateRegistry,                                                                        \
      class ::_ClassFactoryCreatorClass::CreateInstance,                                             \
      class ::_CreatorClass::CreateInstance,                                                         \
      nullptr,                                                                                       \
      0,                                                                                             \
      class ::GetObjectDescription,                                                                  \
      class ::ObjectMain,                                                                            \
      nullptr,                                                                                       \
      false};                                                                                        \
  static ::ATL::CAtlObjectMapRegistration ZEK_ATL_CONCAT(zekObjMapReg_, __LINE__)(                   \
      &ZEK_ATL_CONCAT(zekObjMapEntry_, __LINE__))

// A class that registers and gets its class init/term calls but has no class
// object.
#define OBJECT_ENTRY_NON_CREATEABLE_EX_AUTO(clsid, class)                                                \
  static ::ATL::_ATL_OBJMAP_ENTRY ZEK_ATL_CONCAT(zekObjMapEntry_, __LINE__) = {                          \
      &(clsid), class ::UpdateRegistry, nullptr, nullptr, nullptr, 0, nullptr, class ::ObjectMain, nullptr, \
      false};                                                                                            \
  static ::ATL::CAtlObjectMapRegistration ZEK_ATL_CONCAT(zekObjMapReg_, __LINE__)(                       \
      &ZEK_ATL_CONCAT(zekObjMapEntry_, __LINE__))

#define DECLARE_LIBID(libid) \
  static void InitLibId() { ::ATL::_AtlModuleLibId = libid; }

#define DECLARE_REGISTRY_APPID_RESOURCEID(resid, appid)                              \
  static LPCOLESTR GetAppId() { return appid; }                                       \
  static HRESULT WINAPI UpdateRegistryAppId(BOOL bRegister) {                          \
    return ::ATL::_pAtlModule->UpdateRegistryFromResource(resid, bRegister);         \
  }

}  // namespace ATL

namespace zek::atl {
// The full path of the binary (program or library) that contains `address`;
// empty when it cannot be told.
std::u16string BinaryPathOf(const void* address);
// Runs a registration script through the registrar with the given replacement
// variables: registers when `bRegister` is TRUE, else unregisters.
HRESULT RunRegistrationScript(const char* script, const ATL::_ATL_REGMAP_ENTRY* replacements, size_t count,
                              BOOL bRegister);
}  // namespace zek::atl

namespace ATL {

// Registration per user (HKCR written under HKEY_CURRENT_USER\Software\Classes)
// instead of per machine, for every module of the process.
HRESULT AtlSetPerUserRegistration(bool bEnable);
HRESULT AtlGetPerUserRegistration(bool* pbEnabled);

// A function whose address tells which binary this copy of the header lives in.
ZEK_ATL_PER_BINARY inline void _AtlModuleAnchor() {}

class CAtlModule {
 public:
  CAtlModule() {
    _pAtlModule = this;
    _AtlModuleStarted = true;
    for (auto* e = _AtlObjectMapHead; e; e = e->pNext) AtlCallObjectMain(e, true);
  }
  virtual ~CAtlModule() {
    for (auto* e = _AtlObjectMapHead; e; e = e->pNext) {
      AtlCallObjectMain(e, false);
      if (e->pCF) {
        IUnknown* p = e->pCF;
        e->pCF = nullptr;
        p->Release();
      }
    }
    _AtlModuleStarted = false;
    if (_pAtlModule == this) _pAtlModule = nullptr;
  }
  CAtlModule(const CAtlModule&) = delete;
  CAtlModule& operator=(const CAtlModule&) = delete;

  virtual LONG Lock() { return static_cast<LONG>(CComGlobalsThreadModel::Increment(&m_nLockCnt)); }
  virtual LONG Unlock() { return static_cast<LONG>(CComGlobalsThreadModel::Decrement(&m_nLockCnt)); }
  virtual LONG GetLockCount() { return std::atomic_ref<LONG>(m_nLockCnt).load(); }
  // Local servers wrap their class objects without module locks.
  virtual bool IsExeModule() const { return false; }

  // The file of this module: the library for an in-process server, the program
  // for a local server.
  virtual std::u16string GetModulePath() { return zek::atl::BinaryPathOf(reinterpret_cast<const void*>(&_AtlModuleAnchor)); }
  virtual LPCOLESTR GetModuleAppId() { return nullptr; }

  // Runs the registration script `nResID` of this binary with %MODULE% (and
  // %APPID% when the module declares one) replaced.
  HRESULT UpdateRegistryFromResource(UINT nResID, BOOL bRegister, const _ATL_REGMAP_ENTRY* pMapEntries = nullptr) {
    const char* script = AtlFindRegistryResource(nResID);
    if (script == nullptr) return HRESULT_FROM_WIN32(1813);  // ERROR_RESOURCE_TYPE_NOT_FOUND
    std::u16string module = GetModulePath();
    _ATL_REGMAP_ENTRY entries[34];
    size_t n = 0;
    entries[n++] = {u"MODULE", module.c_str()};
    if (LPCOLESTR appid = GetModuleAppId()) entries[n++] = {u"APPID", appid};
    for (auto* p = pMapEntries; p && p->szKey && n < 34; ++p) entries[n++] = *p;
    return zek::atl::RunRegistrationScript(script, entries, n, bRegister);
  }

  // Registers (or unregisters, in the reverse order) every class of the object
  // map; `pCLSID` limits it to one class.
  HRESULT RegisterServer(BOOL bRegTypeLib = FALSE, const CLSID* pCLSID = nullptr) {
    (void)bRegTypeLib;
    for (auto* e = _AtlObjectMapHead; e; e = e->pNext) {
      if (pCLSID && !IsEqualCLSID(*pCLSID, *e->pclsid)) continue;
      HRESULT hr = e->pfnUpdateRegistry ? e->pfnUpdateRegistry(TRUE) : S_OK;
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  HRESULT UnregisterServer(BOOL bUnRegTypeLib = FALSE, const CLSID* pCLSID = nullptr) {
    (void)bUnRegTypeLib;
    _ATL_OBJMAP_ENTRY* list[512];
    size_t n = 0;
    for (auto* e = _AtlObjectMapHead; e && n < 512; e = e->pNext) list[n++] = e;
    for (size_t i = n; i-- > 0;) {
      auto* e = list[i];
      if (pCLSID && !IsEqualCLSID(*pCLSID, *e->pclsid)) continue;
      HRESULT hr = e->pfnUpdateRegistry ? e->pfnUpdateRegistry(FALSE) : S_OK;
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  // The class object of `rclsid` from the object map, made on first use and kept.
  HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    for (auto* e = _AtlObjectMapHead; e; e = e->pNext) {
      if (!IsEqualCLSID(rclsid, *e->pclsid) || e->pfnGetClassObject == nullptr) continue;
      HRESULT hr = EnsureClassObject(e);
      if (FAILED(hr)) return hr;
      return e->pCF->QueryInterface(riid, ppv);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
  }

  HRESULT EnsureClassObject(_ATL_OBJMAP_ENTRY* e) {
    CComCritSecLock<CComCriticalSection> lock(m_csStaticDataInitAndTypeInfo);
    if (e->pCF != nullptr) return S_OK;
    return e->pfnGetClassObject(reinterpret_cast<void*>(e->pfnCreateInstance), IID_IUnknown,
                                reinterpret_cast<void**>(&e->pCF));
  }

  LONG m_nLockCnt = 0;
  CComCriticalSection m_csStaticDataInitAndTypeInfo;
};

template <class T>
class CAtlModuleT : public CAtlModule {
 public:
  CAtlModuleT() { T::InitLibId(); }
  static void InitLibId() {}
  static LPCOLESTR GetAppId() { return nullptr; }
  static HRESULT WINAPI UpdateRegistryAppId(BOOL) { return S_OK; }
  LPCOLESTR GetModuleAppId() override { return T::GetAppId(); }

  HRESULT RegisterServer(BOOL bRegTypeLib = FALSE, const CLSID* pCLSID = nullptr) {
    return CAtlModule::RegisterServer(bRegTypeLib, pCLSID);
  }
  HRESULT UnregisterServer(BOOL bUnRegTypeLib = FALSE, const CLSID* pCLSID = nullptr) {
    return CAtlModule::UnregisterServer(bUnRegTypeLib, pCLSID);
  }
  HRESULT RegisterAppId() { return T::UpdateRegistryAppId(TRUE); }
  HRESULT UnregisterAppId() { return T::UpdateRegistryAppId(FALSE); }
};

// The module of an in-process server: its lock count decides DllCanUnloadNow.
template <class T>
class CAtlDllModuleT : public CAtlModuleT<T> {
 public:
  HRESULT DllCanUnloadNow() { return this->GetLockCount() == 0 ? S_OK : S_FALSE; }
  HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return static_cast<T*>(this)->GetClassObject(rclsid, riid, ppv);
  }
  // The AppID script first, then every class of the object map in its order.
  HRESULT DllRegisterServer(BOOL bRegTypeLib = TRUE) {
    T* pT = static_cast<T*>(this);
    HRESULT hr = pT->RegisterAppId();
    if (SUCCEEDED(hr)) hr = pT->RegisterServer(bRegTypeLib);
    return hr;
  }
  HRESULT DllUnregisterServer(BOOL bUnRegTypeLib = TRUE) {
    T* pT = static_cast<T*>(this);
    HRESULT hr = pT->UnregisterServer(bUnRegTypeLib);
    if (SUCCEEDED(hr)) hr = pT->UnregisterAppId();
    return hr;
  }
};

}  // namespace ATL

// The four exports of an in-process server, forwarding to its module object:
//   ZEK_DLL_EXPORTS(_AtlModule)
#define ZEK_DLL_EXPORTS(module)                                                                        \
  extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {                         \
    return (module).DllCanUnloadNow();                                                                  \
  }                                                                                                     \
  extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid,          \
                                                                              REFIID riid, LPVOID* ppv) { \
    return (module).DllGetClassObject(rclsid, riid, ppv);                                               \
  }                                                                                                     \
  extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {                       \
    return (module).DllRegisterServer();                                                                \
  }                                                                                                     \
  extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {                     \
    return (module).DllUnregisterServer();                                                              \
  }
