// The imaging trace adapter: subscribes to g_ZekIPError and fires every report
// as _IWisketAdapterEvents::NotifyMessage to the connected clients.
#include <atlbase.h>
#include <atlcom.h>

#include <ImagingRWLock/CRWLock.h>
#include <Wisket.h>
#include <Wisket/WisketLine.h>
#include <Wrothe/Wrothe.h>
#include <embedded/kWisketRgs.h>

#include <atomic>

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

  STDMETHOD(SetMessage)(BSTR ibstrLocation, BSTR ibstrMessage, int inLevel, GUID*) override {
    CRWLockWriteGuard serialise(m_AdapterLock);
    char16_t line[wisket::kLineCapacity];
    wisket::BuildLine(inLevel, zek::WideView(ibstrLocation), zek::WideView(ibstrMessage), line);
    BSTR bstrLine = SysAllocString(line);
    FireNotifyMessage(inLevel, bstrLine);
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
  // sink that advises or unadvises from inside its own event runs on the firing
  // thread, which holds the lock for reading already (the lock cannot be
  // upgraded): that change goes ahead without it instead of waiting for itself.
  void LockConnections() {
    if (m_dwFiringThread != GetCurrentThreadId()) m_ConnectionLock.EnterWriteLock();
  }
  void UnlockConnections() {
    if (m_dwFiringThread != GetCurrentThreadId()) m_ConnectionLock.LeaveWriteLock();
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
  // NotifyMessage(level, line) to every connected sink through IDispatch::Invoke,
  // the arguments in reverse order as Invoke takes them.
  void FireNotifyMessage(int level, BSTR line) {
    CRWLockReadGuard connections(m_ConnectionLock);
    // One firing at a time (SetMessage holds the adapter lock), so one thread id.
    struct FiringThread {
      explicit FiringThread(std::atomic<DWORD>& id) : m_id(id) { m_id = GetCurrentThreadId(); }
      ~FiringThread() { m_id = 0; }
      std::atomic<DWORD>& m_id;
    } firing(m_dwFiringThread);
    for (IUnknown* sink : GetSinks()) {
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
  CRWLock m_AdapterLock;     // one line formatted and fired at a time
  CRWLock m_ConnectionLock;  // firing reads the connections
  std::atomic<DWORD> m_dwFiringThread{0};  // the thread firing now, 0 when none
};

OBJECT_ENTRY_AUTO(CLSID_WisketAdapter, CWisketAdapter);

}  // namespace

ZEK_DLL_EXPORTS(_AtlModule)
