// The COM image information set over one owning CZek3DImageInfoSet.
#include <atl/lease_count.h>
#include <atlbase.h>
#include <atlcom.h>

#include <Threnn.h>
#include <Threnn/ZekComErrorReporter.h>
#include <Threnn/ZekInnerLease.h>
#include <Volteth/Zek3DImageInfoSet.h>
#include <embedded/kZek3DImageInfoSetRgs.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace {

// The module's lock count decides whether a failure can be reported: ATL's CComObject locks the
// module while an object exists, so the reporter is there for any living object. With a count of
// zero, ReportError finds no reporter and drops the text.
class CThrennModule : public CZekComReporterModuleT<CThrennModule> {};
CThrennModule _AtlModule;

// The number must equal the one in DECLARE_REGISTRY_RESOURCEID below, which looks the registration
// script up by it.
ZEK_REGISTRY_RESOURCE(101, kZek3DImageInfoSetRgs);

// COM face of one m_Set. Methods that change the set take m_Lock on the write side, queries take
// the read side, and other objects read m_Set in place through IZekInnerLease. Apart from the two
// lease methods and InterfaceSupportsErrorInfo, the methods run inside Guarded, so no C++
// exception crosses the COM boundary and reports go out after the locks are left.
class ATL_NO_VTABLE CIZek3DImageInfoSet : public CComObjectRootEx<CComMultiThreadModel>,
                                          public CComCoClass<CIZek3DImageInfoSet, &CLSID_Zek3DImageInfoSet>,
                                          public ISupportErrorInfo,
                                          public IZek3DImageInfoSet,
                                          public IZekInnerLease,
                                          private CZekComMethods<CThrennModule, IZek3DImageInfoSet> {
 public:
  // The prefix carries its own "::" because Fail appends the method name directly, giving for
  // example "CIZek3DImageInfoSet::Dump".
  CIZek3DImageInfoSet() : CZekComMethods(_AtlModule, u"CIZek3DImageInfoSet::") {}
  DECLARE_REGISTRY_RESOURCEID(101)
  BEGIN_COM_MAP(CIZek3DImageInfoSet)
  COM_INTERFACE_ENTRY(IZek3DImageInfoSet)
  COM_INTERFACE_ENTRY(IZekInnerLease)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {
    // Must name the same interface that CZekComMethods reports with, here IZek3DImageInfoSet, or
    // clients would ignore the error object. The lease methods return bare HRESULTs, so their
    // interface is not claimed.
    return IsEqualGUID(riid, __uuidof(IZek3DImageInfoSet)) ? S_OK : S_FALSE;
  }

  // The collection is required, while a null scope is accepted and handed on to the inner set as
  // null.
  STDMETHOD(AddImageInfo)(IZekIPPScope* ipScope, IZekIPPCollection* ipCollection) override {
    return Guarded(u"AddImageInfo", [&]() -> HRESULT {
      if (!ipCollection) return Fail(u"AddImageInfo", u" Invalid parameter", E_INVALIDARG);
      // Declared before the leases, so it is destroyed after them: the parameters' read locks are
      // let go first, then this object's write lock.
      CRWLockGuard guard(m_Lock, true);
      // Both are read under their own locks: another thread may give them new
      // inner objects meanwhile.
      CZekInnerLease<CZekIPPCollection> collection(ipCollection);
      if (!collection.Get())
        return Fail(u"AddImageInfo", u" Unable to retrieve inner object from IZekIPPCollection parameter");
      // On the heap because a lease locks in its constructor and can be neither copied nor
      // assigned; this way it is taken only if a scope was passed, yet lasts until the set has
      // been called.
      std::unique_ptr<CZekInnerLease<CZekIPPScopeC>> scope;
      if (ipScope) {
        scope = std::make_unique<CZekInnerLease<CZekIPPScopeC>>(ipScope);
        if (!scope->Get())
          return Fail(u"AddImageInfo", u" Unable to retrieve inner object from IZekIPPScope parameter");
      }
      if (!m_Set.AddImageInfo(scope ? scope->Get() : nullptr, collection.Get()))
        return Fail(u"AddImageInfo", u" Unable to add image info");
      return S_OK;
    });
  }

  STDMETHOD(AddImageInfoSet)(IZek3DImageInfoSet* ipImageInfoSet, int inStartIndex, int inStopIndex) override {
    return Guarded(u"AddImageInfoSet", [&]() -> HRESULT {
      if (!ipImageInfoSet) return Fail(u"AddImageInfoSet", u" Invalid ipImageInfoSet parameter", E_INVALIDARG);
      // Adding a set to itself: found by identity before locking (asking our
      // own count under our write lock would deadlock); it appends copies of
      // its own range.
      CComPtr<IUnknown> otherIdentity, ownIdentity;
      // Only the pointers obtained for IID_IUnknown may be compared for identity; COM allows other
      // interface pointers of one object to differ.
      ipImageInfoSet->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&otherIdentity));
      QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ownIdentity));
      const bool self = otherIdentity == ownIdentity;
      // Both ends are inclusive positions: with 5 entries 0 to 4 pass and 5 is refused, and an
      // empty set refuses every index. It must run under the lock of the set that supplied the
      // count, in the same hold as the copying, or the count could change in between. The order of
      // start and stop is not looked at here.
      auto checkRange = [&](int count) -> HRESULT {
        if (inStartIndex < 0 || inStartIndex >= count)
          return Fail(u"AddImageInfoSet", u" Invalid inStartIndex parameter", E_INVALIDARG);
        if (inStopIndex < 0 || inStopIndex >= count)
          return Fail(u"AddImageInfoSet", u" Invalid inStopIndex parameter", E_INVALIDARG);
        return S_OK;
      };
      // The range is copied first, under the lock of the set it comes from,
      // and appended afterwards under ours: never both locks at once, so two
      // sets added to each other by two threads cannot wait on each other.
      CZek3DImageInfoSet range(true);
      if (self) {
        CRWLockGuard guard(m_Lock, false);
        if (HRESULT hr = checkRange(static_cast<int>(m_Set.GetNumberOfImageInfo())); FAILED(hr)) return hr;
        if (!range.AddImageInfoSet(&m_Set, inStartIndex, inStopIndex))
          return Fail(u"AddImageInfoSet", u" Unable to add infoset");
      } else {
        // The lease ends with this branch, so the other set's read lock is gone before the write
        // lock below is requested.
        CZekInnerLease<CZek3DImageInfoSet> other(ipImageInfoSet);
        if (!other.Get())
          return Fail(u"AddImageInfoSet", u" Unable to retrieve inner object of parameter ipImageInfoSet");
        if (HRESULT hr = checkRange(static_cast<int>(other.Get()->GetNumberOfImageInfo())); FAILED(hr)) return hr;
        if (!range.AddImageInfoSet(other.Get(), inStartIndex, inStopIndex))
          return Fail(u"AddImageInfoSet", u" Unable to add infoset");
      }
      CRWLockGuard guard(m_Lock, true);
      // Appends the whole of the temporary set: positions 2 to 4 of the source give 3 entries
      // here, so the stop index is 2.
      const bool added = m_Set.AddImageInfoSet(&range, 0, static_cast<int>(range.GetNumberOfImageInfo()) - 1);
      if (!added) return Fail(u"AddImageInfoSet", u" Unable to add infoset");
      return S_OK;
    });
  }

  STDMETHOD(GetNumberOfImageInfo)(int* opnCount) override {
    return Guarded(u"GetNumberOfImageInfo", [&]() -> HRESULT {
      CRWLockGuard guard(m_Lock, false);
      if (!opnCount) return Fail(u"GetNumberOfImageInfo", u" Invalid parameter", E_INVALIDARG);
      *opnCount = static_cast<int>(m_Set.GetNumberOfImageInfo());
      return S_OK;
    });
  }

  STDMETHOD(GetImageInfo)(int inIndex, IUnknown** oppScope, IZekIPPCollection** oppCollection) override {
    return Guarded(u"GetImageInfo", [&]() -> HRESULT {
      const char16_t* const op = u"GetImageInfo";
      CRWLockGuard guard(m_Lock, false);
      // Tested while still signed: cast to UINT first, -1 would turn into 4294967295.
      if (inIndex < 0 || inIndex >= static_cast<int>(m_Set.GetNumberOfImageInfo()))
        return Fail(op, u" Out of bound inIndex parameter", E_INVALIDARG);
      if (!oppScope || !oppCollection) return Fail(op, u" Invalid parameter", E_INVALIDARG);
      CZekIPPScopeC* scope = nullptr;
      CZekIPPCollection* collection = nullptr;
      if (!m_Set.GetImageInfoAt(static_cast<UINT>(inIndex), &scope, &collection))
        return Fail(op, u" Unable to retrieve image info from collection");
      // From here the two objects belong to this call, so each early return below frees what has
      // not been given away.
      std::unique_ptr<CZekIPPScopeC> scopeCopy(scope);
      std::unique_ptr<CZekIPPCollection> collectionCopy(collection);
      // Both outputs are made first and handed out together: a failure leaves
      // the caller nothing to release.
      CComPtr<IUnknown> scopeOut;
      if (scopeCopy) {
        // The class to create is asked of the scope itself, so different kinds of scope yield
        // different COM classes; hence the output is a plain IUnknown.
        if (FAILED(CoCreateInstance(scopeCopy->GetType(), nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                    reinterpret_cast<void**>(&scopeOut))))
          return Fail(op, u" Unable to create output IZekIPPScope");
        CComPtr<IZekIPPScope> wrapper;
        if (FAILED(scopeOut->QueryInterface(__uuidof(IZekIPPScope), reinterpret_cast<void**>(&wrapper))) ||
            FAILED(wrapper->SetInnerObjectPtr(scopeCopy.get())))
          return Fail(op, u" Unable to populate output IZekIPPScope");
      }
      CComPtr<IZekIPPCollection> collectionOut;
      if (collectionCopy) {
        if (FAILED(CoCreateInstance(CLSID_ZekIPPCollection, nullptr, CLSCTX_INPROC_SERVER,
                                    __uuidof(IZekIPPCollection), reinterpret_cast<void**>(&collectionOut))))
          return Fail(op, u" Unable to create output IZekIPPCollection");
        if (FAILED(collectionOut->SetInnerObjectPtr(collectionCopy.get())))
          return Fail(op, u" Unable to populate output IZekIPPCollection");
        // Given up only after the wrapper has accepted the pointer; on the failure paths above,
        // collectionCopy still deletes it.
        collectionCopy.release();
      }
      // Detach passes the reference to the caller without a Release, so the caller must release
      // it.
      if (scopeOut) *oppScope = scopeOut.Detach();
      if (collectionOut) *oppCollection = collectionOut.Detach();
      return S_OK;
    });
  }

  STDMETHOD(RemoveImageInfo)(int inIndex) override {
    return Guarded(u"RemoveImageInfo", [&]() -> HRESULT {
      CRWLockGuard guard(m_Lock, true);
      // Checked under the same write lock as the removal, so no other thread can shorten the set
      // in between.
      if (inIndex < 0 || inIndex >= static_cast<int>(m_Set.GetNumberOfImageInfo()))
        return Fail(u"RemoveImageInfo", u" Out of bound inIndex parameter", E_INVALIDARG);
      if (!m_Set.RemoveImageInfo(static_cast<UINT>(inIndex)))
        return Fail(u"RemoveImageInfo", u" Unable to remove specified image info");
      return S_OK;
    });
  }

  STDMETHOD(Dump)(int inElementType, LONG ibDumpScope) override {
    return Guarded(u"Dump", [&]() -> HRESULT {
      CRWLockGuard guard(m_Lock, false);
      // Any nonzero ibDumpScope counts as true; the element type is passed on without a range
      // check.
      m_Set.DebugTraceContentAsString(static_cast<tagEZekIPPElementType>(inElementType), ibDumpScope != 0);
      return S_OK;
    });
  }

  // The pointer refers to a member, so it lasts no longer than this object, and the lock covers
  // only the call itself. Reading that must exclude writers goes through LockInnerObject.
  STDMETHOD(GetInnerObjectPtr)(void** oppObject) override {
    return Guarded(u"GetInnerObjectPtr", [&]() -> HRESULT {
      CRWLockGuard guard(m_Lock, true);
      if (!oppObject) return Fail(u"GetInnerObjectPtr", u" Null output pointer parameter", E_INVALIDARG);
      *oppObject = &m_Set;
      return S_OK;
    });
  }

  // Returns with the read lock still held, so each success needs one UnlockInnerObject;
  // CZekInnerLease pairs them. Until then writers of this object wait.
  STDMETHOD(LockInnerObject)(void** oppObject) override {
    if (!oppObject) return E_POINTER;
    m_Lock.EnterReadLock();
    // Counted only once the lock is held, so a lease that can be given back always has a real hold
    // behind it.
    m_Leases.Take();
    *oppObject = &m_Set;
    return S_OK;
  }
  STDMETHOD(UnlockInnerObject)() override {
    // An unlock without its lock would release another reader's hold.
    if (!m_Leases.GiveBack()) return E_UNEXPECTED;
    m_Lock.LeaveReadLock();
    return S_OK;
  }

  // The value comes from the inner set's minimum distance measure, although the method and its
  // message speak of the first distance.
  STDMETHOD(GetFirstIntersliceDistanceMetric)(double* opdDistance) override {
    return Measure(u"GetFirstIntersliceDistanceMetric", opdDistance, u" Unable to retrieve first interslice distance",
                   &CZek3DImageInfoSet::GetMinimumIntersliceDistanceMetric);
  }
  STDMETHOD(GetFirstShearingAngleWithRow)(double* opdAngle) override {
    return Measure(u"GetFirstShearingAngleWithRow", opdAngle, u" Unable to retrieve row shearing",
                   &CZek3DImageInfoSet::GetFirstShearingAngleWithRow);
  }
  STDMETHOD(GetFirstShearingAngleWithColumn)(double* opdAngle) override {
    return Measure(u"GetFirstShearingAngleWithColumn", opdAngle, u" Unable to retrieve column shearing",
                   &CZek3DImageInfoSet::GetFirstShearingAngleWithColumn);
  }
  STDMETHOD(GetFirstShearingAngleWithNormal)(double* opdAngle) override {
    return Measure(u"GetFirstShearingAngleWithNormal", opdAngle, u" Unable to retrieve Normal shearing",
                   &CZek3DImageInfoSet::GetFirstShearingAngleWithNormal);
  }

  // "No" is S_FALSE, which is also a success code, so callers must compare with S_OK; SUCCEEDED
  // cannot tell the two answers apart.
  STDMETHOD(AreImagesInReversedOrder)() override {
    return Guarded(u"AreImagesInReversedOrder", [&]() -> HRESULT {
      CRWLockGuard guard(m_Lock, false);
      std::lock_guard<std::mutex> cache(m_CacheLock);  // caches its angle
      return m_Set.AreImagesInReversedOrder() ? S_OK : S_FALSE;
    });
  }

 private:
  // Shared body of the four measuring methods; the member pointer selects which inner measure
  // fills the output. A false result becomes E_FAIL with the caller's message.
  HRESULT Measure(const char16_t* method, double* out, const char16_t* message,
                  bool (CZek3DImageInfoSet::*measure)(double*)) {
    return Guarded(method, [&]() -> HRESULT {
      // Returned without Fail, so a null output leaves neither an error object nor a trace.
      if (!out) return E_INVALIDARG;
      // A query, on the read side; the inner set caches what it measures, and
      // only the measures touch that cache, so they take turns under its lock.
      CRWLockGuard guard(m_Lock, false);
      // Taken after m_Lock, as in AreImagesInReversedOrder; keep that order. Writers need not take
      // it, since the write side already shuts out the measures.
      std::lock_guard<std::mutex> cache(m_CacheLock);
      return (m_Set.*measure)(out) ? S_OK : Fail(method, message);
    });
  }

  CZek3DImageInfoSet m_Set{true};
  // Guards m_Set. A lease can hold its read side beyond a single method call.
  CRWLock m_Lock;
  // Leases handed out and not yet returned; lets UnlockInnerObject refuse a surplus call.
  ATL::CZekLeaseCount m_Leases;
  std::mutex m_CacheLock;  // the inner set's measure caches, under the read side
};

// Enters the class in ATL's object map, from which the module finds its class factory and
// registration.
OBJECT_ENTRY_AUTO(CLSID_Zek3DImageInfoSet, CIZek3DImageInfoSet);

}  // namespace

ZEK_DLL_EXPORTS(_AtlModule)
