// The imaging trace adapter: subscribes to g_ZekIPError and fires every report
// as _IWisketAdapterEvents::NotifyMessage to the connected clients.
#include <atlbase.h>
#include <atlcom.h>

#include <ImagingRWLock/CRWLock.h>
#include <Wisket.h>
#include <Wisket/WisketLine.h>
#include <Wrothe/Wrothe.h>
#include <embedded/kWisketRgs.h>

#include <vector>

namespace {

// The locale id the events have always been fired with (1024).
constexpr LCID kFiringLocale = 1024;

class CWisketModule : public ATL::CAtlDllModuleT<CWisketModule> {};
CWisketModule _AtlModule;

ZEK_REGISTRY_RESOURCE(102, kWisketRgs);

class ATL_NO_VTABLE CWisketAdapter : public CComObjectRootEx<CComMultiThreadModel>,
                                     public CComCoClass<CWisketAdapter, &CLSID_WisketAdapter>,
                                     public ISupportErrorInfo,
                                     public IConnectionPointContainerImpl<CWisketAdapter>,
                                     public IWisketAdapter2,
                                     public IConnectionPointImpl<CWisketAdapter, &DIID__IWisketAdapterEvents>,
                                     public CWrotheSubscriber {
 public:
  DECLARE_REGISTRY_RESOURCEID(102)
  DECLARE_NOT_AGGREGATABLE(CWisketAdapter)
  DECLARE_CLASSFACTORY_SINGLETON(CWisketAdapter)
  DECLARE_GET_CONTROLLING_UNKNOWN()

  BEGIN_COM_MAP(CWisketAdapter)
  COM_INTERFACE_ENTRY(IWisketAdapter2)
  COM_INTERFACE_ENTRY(IWisketAdapter)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler.p)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CWisketAdapter)
  CONNECTION_POINT_ENTRY(DIID__IWisketAdapterEvents)
  END_CONNECTION_POINT_MAP()

  HRESULT FinalConstruct() {
    g_ZekIPError.Subscribe(this);
    m_pSink = &g_ZekIPError;
    return CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler.p);
  }

  void FinalRelease() {
    if (m_pSink) m_pSink->Unsubscribe(this);
    m_pSink = nullptr;
    m_pUnkMarshaler.Release();
  }

  // The sink's report, on the reporting thread.
  void ErrorMessage(CWrotheSubscriber*, const WCHAR* location, const WCHAR* message, int level) override {
    CComBSTR bstrLocation(location), bstrMessage(message);
    GUID none = GUID_NULL;
    SetMessage(bstrLocation, bstrMessage, level, &none);
  }

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {
    return IsEqualGUID(riid, __uuidof(IWisketAdapter)) ? S_OK : S_FALSE;
  }

  // The line is formatted and the sinks are taken under the adapter lock; they
  // are called after it: a sink may report again, or call whatever is
  // reporting, from inside its event.
  STDMETHOD(SetMessage)(BSTR ibstrLocation, BSTR ibstrMessage, int inLevel, GUID*) override {
    // Held for reading through the firing: Unadvise waits for it (see LockConnections).
    CRWLockReadGuard connections(m_ConnectionLock);
    BSTR bstrLine = nullptr;
    std::vector<IUnknown*> sinks;
    {
      CRWLockWriteGuard serialise(m_AdapterLock);
      char16_t line[wisket::kLineCapacity];
      wisket::BuildLine(inLevel, zek::WideView(ibstrLocation), zek::WideView(ibstrMessage), line);
      bstrLine = SysAllocString(line);
      sinks = GetSinks();
    }
    FireNotifyMessage(inLevel, bstrLine, sinks);
    SysFreeString(bstrLine);
    return S_OK;
  }

  STDMETHOD(GetVersionInfo)(LPSTR iosVersion, int* opnVersionMajor, int* opnVersionMinor, int* opnBuild,
                            int* opnBranch) override {
    return GetVersionInfo2(iosVersion, CWrothe::STR_VERSION, opnVersionMajor, opnVersionMinor, opnBuild,
                           opnBranch);
  }

  STDMETHOD(SetTraceLevel)(int inTraceLevel) override {
    g_ZekIPError.SetTraceLevel(inTraceLevel);
    return S_OK;
  }

  // The connection point's hook: sinks are added and removed under the
  // connection lock for writing, so Unadvise waits for a firing in flight. A
  // sink that advises or unadvises from inside its own event runs on a firing
  // thread, which holds the lock for reading already (the lock cannot be
  // upgraded): that change goes ahead without it instead of waiting for itself.
  void LockConnections() {
    if (t_nFiring == 0) m_ConnectionLock.EnterWriteLock();
  }
  void UnlockConnections() {
    if (t_nFiring == 0) m_ConnectionLock.LeaveWriteLock();
  }

  STDMETHOD(GetVersionInfo2)(LPSTR iosVersion, int inLen, int* opnVersionMajor, int* opnVersionMinor,
                             int* opnBuild, int* opnBranch) override {
    if (!iosVersion || !opnVersionMajor || !opnVersionMinor || !opnBuild || !opnBranch) return E_INVALIDARG;
    return g_ZekIPError.GetVersionInfo(iosVersion, inLen, *opnVersionMajor, *opnVersionMinor, *opnBuild,
                                       *opnBranch)
               ? S_OK
               : E_FAIL;
  }

 private:
  // NotifyMessage(level, line) to each of `sinks` through IDispatch::Invoke,
  // the arguments in reverse order as Invoke takes them; each sink's reference
  // is given back after its call.
  static void FireNotifyMessage(int level, BSTR line, const std::vector<IUnknown*>& sinks) {
    struct Firing {
      Firing() { ++t_nFiring; }
      ~Firing() { --t_nFiring; }
    } firing;
    for (IUnknown* sink : sinks) {
      VARIANT args[2];
      VariantInit(&args[0]);
      VariantInit(&args[1]);
      args[0].vt = VT_BSTR;
      args[0].bstrVal = line;
      args[1].vt = VT_I4;
      args[1].lVal = level;
      DISPPARAMS params = {args, nullptr, 2, 0};
      static_cast<IDispatch*>(sink)->Invoke(1, IID_NULL, kFiringLocale, DISPATCH_METHOD, &params, nullptr,
                                            nullptr, nullptr);
      sink->Release();
    }
  }

  CComPtr<IUnknown> m_pUnkMarshaler;
  CWrothe* m_pSink = nullptr;
  CRWLock m_AdapterLock;     // one line formatted and its sinks taken at a time
  CRWLock m_ConnectionLock;  // firing reads the connections
  // Firings in progress on this thread, nested ones included (one adapter per
  // process). A plain integer: the library keeps no per-thread destructor.
  static thread_local int t_nFiring;
};

thread_local int CWisketAdapter::t_nFiring = 0;

OBJECT_ENTRY_AUTO(CLSID_WisketAdapter, CWisketAdapter);

}  // namespace

ZEK_DLL_EXPORTS(_AtlModule)
