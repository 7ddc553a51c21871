// COM wrappers that carry the imaging base's C++ objects between in-process
// components: an image and a collection are handed over (the wrapper deletes
// them), a scope is copied.
#include <atl/lease_count.h>
#include <atlbase.h>
#include <atlcom.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include <Merrowin/ZekIPData.h>
#include <Ormsgill/ZekIPPScope.h>
#include <Tandrell/ZekIPPElement.h>
#include <ZekIPCom.h>
#include <embedded/kZekIPDataRgs.h>
#include <embedded/kZekIPPCollectionRgs.h>
#include <embedded/kZekIPPScopeCollectionRgs.h>
#include <embedded/kZekIPPScopeElementRgs.h>

namespace {

class CZekIPComModule : public ATL::CAtlDllModuleT<CZekIPComModule> {};
CZekIPComModule _AtlModule;

// Each number must match the last template argument of the class registered with it, such as 101
// for CZekIPDataObject, because DECLARE_REGISTRY_RESOURCEID looks the script up by that number.
ZEK_REGISTRY_RESOURCE(101, kZekIPDataRgs);
ZEK_REGISTRY_RESOURCE(102, kZekIPPCollectionRgs);
ZEK_REGISTRY_RESOURCE(103, kZekIPPScopeCollectionRgs);
ZEK_REGISTRY_RESOURCE(104, kZekIPPScopeElementRgs);

// Holds one inner object; Adopt decides whether it is taken over or copied.
// A replaced inner object is deleted only once no lease reads it.
template <class T, class Inner, class Itf, const CLSID* Clsid, UINT Rgs>
class ATL_NO_VTABLE CInnerHolder : public CComObjectRootEx<CComMultiThreadModel>,
                                   public CComCoClass<T, Clsid>,
                                   public Itf,
                                   public IZekInnerLease {
 public:
  DECLARE_REGISTRY_RESOURCEID(Rgs)
  BEGIN_COM_MAP(T)
  COM_INTERFACE_ENTRY(Itf)
  COM_INTERFACE_ENTRY(IZekInnerLease)
  END_COM_MAP()

  void FinalRelease() { delete m_pInner; }

  // Succeeds with a null pointer while nothing has been set. The lock covers only the read of the
  // pointer; LockInnerObject is the call that holds off a replacement during use.
  STDMETHOD(GetInnerObjectPtr)(void** oppObject) override {
    if (!oppObject) return E_POINTER;
    std::shared_lock<std::shared_mutex> lock(m_Mutex);
    *oppObject = m_pInner;
    return S_OK;
  }
  // The shared hold outlives the call and ends in UnlockInnerObject, which must run on the same
  // thread, as std::shared_mutex requires. A null result is still S_OK and still needs its unlock.
  // A thread that calls SetInnerObjectPtr under its own lease would wait for itself.
  STDMETHOD(LockInnerObject)(void** oppObject) override {
    if (!oppObject) return E_POINTER;
    m_Mutex.lock_shared();
    // Counted after locking and given back before unlocking, so a counted lease has a shared hold
    // behind it.
    m_Leases.Take();
    *oppObject = m_pInner;
    return S_OK;
  }
  STDMETHOD(UnlockInnerObject)() override {
    // An unlock without its lock would release another reader's hold.
    if (!m_Leases.GiveBack()) return E_UNEXPECTED;
    m_Mutex.unlock_shared();
    return S_OK;
  }
  // The void pointer is cast unchecked, so it must have been made from an Inner pointer, not from
  // a derived class's.
  STDMETHOD(SetInnerObjectPtr)(void* ipObject) override {
    if (!ipObject) return E_INVALIDARG;
    // Adopting before the lock keeps readers running while a scope is copied, and a failed copy
    // leaves the old object in place.
    Inner* inner = static_cast<T*>(this)->Adopt(static_cast<Inner*>(ipObject));
    if (!inner) return E_FAIL;
    std::unique_lock<std::shared_mutex> lock(m_Mutex);
    // Setting the held pointer again must not delete it, or m_pInner would dangle.
    if (inner != m_pInner) delete m_pInner;
    m_pInner = inner;
    return S_OK;
  }

 private:
  std::shared_mutex m_Mutex;
  ATL::CZekLeaseCount m_Leases;
  Inner* m_pInner = nullptr;
};

class ATL_NO_VTABLE CZekIPDataObject
    : public CInnerHolder<CZekIPDataObject, CZekIPData, IZekIPData, &CLSID_ZekIPData, 101> {
 public:
  CZekIPData* Adopt(CZekIPData* p) { return p; }
};

class ATL_NO_VTABLE CZekIPPCollectionObject
    : public CInnerHolder<CZekIPPCollectionObject, CZekIPPCollection, IZekIPPCollection, &CLSID_ZekIPPCollection,
                          102> {
 public:
  CZekIPPCollection* Adopt(CZekIPPCollection* p) { return p; }
};

template <class T, class Scope, const CLSID* Clsid, UINT Rgs>
class ATL_NO_VTABLE CScopeObject : public CInnerHolder<T, CZekIPPScopeC, IZekIPPScope, Clsid, Rgs> {
 public:
  // The caller keeps p and still has to free it; the holder owns just the copy. A null return
  // becomes E_FAIL in SetInnerObjectPtr.
  CZekIPPScopeC* Adopt(CZekIPPScopeC* p) {
    auto* copy = new Scope();
    if (!copy->InitializeFromScope(p)) {
      delete copy;
      return nullptr;
    }
    return copy;
  }
};

class ATL_NO_VTABLE CZekIPPScopeCollectionObject
    : public CScopeObject<CZekIPPScopeCollectionObject, CZekIPPScopeCollectionC, &CLSID_ZekIPPScopeCollection,
                          103> {};
class ATL_NO_VTABLE CZekIPPScopeElementObject
    : public CScopeObject<CZekIPPScopeElementObject, CZekIPPScopeElementC, &CLSID_ZekIPPScopeElement, 104> {};

// These entries put the classes in ATL's object map, through which the module creates them by
// CLSID.
OBJECT_ENTRY_AUTO(CLSID_ZekIPData, CZekIPDataObject);
OBJECT_ENTRY_AUTO(CLSID_ZekIPPCollection, CZekIPPCollectionObject);
OBJECT_ENTRY_AUTO(CLSID_ZekIPPScopeCollection, CZekIPPScopeCollectionObject);
OBJECT_ENTRY_AUTO(CLSID_ZekIPPScopeElement, CZekIPPScopeElementObject);

}  // namespace

ZEK_DLL_EXPORTS(_AtlModule)
