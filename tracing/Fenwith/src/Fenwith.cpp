// The trace service's COM class: one object per process (singleton class
// factory), callable from any thread (free-threaded marshaler).
#include <atlbase.h>
#include <atlcom.h>

#include <Fenwith.h>
#include <Fenwith/FenwithService.h>
#include <Quennet/Quennet.h>
#include <embedded/kFenwithAppIdRgs.h>
#include <embedded/kFenwithRgs.h>
#include <framework/lifetime.h>

namespace {


// Exposes the process's trace service through COM and turns its result codes into COM errors with
// readable text. A client call lands in CZekFenwith, which checks its arguments and passes it to
// the CFenwithService it owns; that service queues messages and writes them on its worker thread.
// When the destination is a redirect, messages leave through CGitRedirect, which calls the
// client's sink from the worker by way of the Global Interface Table. Initialize has to come
// before sending or reconfiguring, and at release the service must end before the table pointer
// goes.
class CFenwithModule : public ATL::CAtlDllModuleT<CFenwithModule> {
 public:
  DECLARE_REGISTRY_APPID_RESOURCEID(101, u"{729B56CA-F395-4062-AE82-B36B6AB0897A}")
};
CFenwithModule _AtlModule;

// The numbers tie each embedded script to its declaration: 101 to the module's AppID macro, 102 to
// the registry macro in CZekFenwith. Change both sides together.
ZEK_REGISTRY_RESOURCE(101, kFenwithAppIdRgs);
ZEK_REGISTRY_RESOURCE(102, kFenwithRgs);

// The client's redirect sink, registered in the Global Interface Table and
// fetched by the worker on its first message.
class CGitRedirect final : public fenwith::CRedirectTarget {
 public:
  // Takes over the cookie, which the destructor revokes, but holds the table as a plain pointer
  // without a reference. The table must therefore outlive this object.
  CGitRedirect(IGlobalInterfaceTable* git, DWORD cookie) : m_pGit(git), m_dwCookie(cookie) {}
  ~CGitRedirect() override {
    if (m_pSink) m_pSink->Release();
    if (m_dwCookie) m_pGit->RevokeInterfaceFromGlobal(m_dwCookie);
  }
  void Deliver(const fenwith::TraceRecord& record) override {
    if (!m_pSink && !m_bTried) {
      // Set before the fetch, so a failed one is not repeated for every message. From then on this
      // target silently drops what it is given.
      m_bTried = true;
      m_pGit->GetInterfaceFromGlobal(m_dwCookie, __uuidof(IVyKTraceRedirect), reinterpret_cast<void**>(&m_pSink));
    }
    if (!m_pSink) return;
    // The sink's parameters are not const, so it gets pointers to local copies and the worker's
    // reused record stays unchanged. An invalid time or an all-zero causality is passed as null.
    SYSTEMTIME time = record.time;
    GUID causality = record.causality;
    std::u16string text = record.text;
    m_pSink->SendTraceMessageW(record.category, text.data(), record.timeValid ? &time : nullptr, record.processId,
                               record.threadId, causality == GUID_NULL ? nullptr : &causality);
  }

 private:
  IGlobalInterfaceTable* m_pGit;
  DWORD m_dwCookie;
  IVyKTraceRedirect* m_pSink = nullptr;
  bool m_bTried = false;
};

// Joins adjacent string literals, so the argument must itself be a u"" literal: u"Initialize"
// gives u"CZekFenwith::Initialize".
#define FENWITH_SOURCE(method) u"CZekFenwith::" method

// The methods hold no lock of their own: shared state lives in the service, which does the
// locking.
class ATL_NO_VTABLE CZekFenwith : public CComObjectRootEx<CComMultiThreadModel>,
                                  public CComCoClass<CZekFenwith, &CLSID_ZekFenwith>,
                                  public IZekFenwith {
 public:
  DECLARE_REGISTRY_RESOURCEID(102)
  DECLARE_NOT_AGGREGATABLE(CZekFenwith)
  DECLARE_ZEK_CLASSFACTORY_SINGLETON(CZekFenwith)
  DECLARE_GET_CONTROLLING_UNKNOWN()

  BEGIN_COM_MAP(CZekFenwith)
  COM_INTERFACE_ENTRY(IZekFenwith)
  COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler.p)
  END_COM_MAP()

  HRESULT FinalConstruct() {
    HRESULT hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                  __uuidof(IGlobalInterfaceTable), reinterpret_cast<void**>(&m_pGit));
    if (FAILED(hr)) return hr;
    // The marshaler is aggregated on this object and handed out for IID_IMarshal by the COM map,
    // so other apartments in the process call the object directly, without a proxy.
    hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler.p);
    if (FAILED(hr)) m_pGit.Release();
    return hr;
  }

  void FinalRelease() {
    // Every message queued before this point is written before the worker ends.
    m_Service.reset();
    // Released only after the service, whose redirect target may still revoke its cookie through
    // this pointer while being destroyed.
    m_pGit.Release();
    m_pUnkMarshaler.Release();
  }

  STDMETHOD(Initialize)(BSTR ibstrSourceName, SZekFenwithConfig* ipFenwithConfig,
                        IVyKTraceRedirect* ipTraceRedirect) override {
    const OLECHAR* source = FENWITH_SOURCE(u"Initialize");
    if (!ibstrSourceName || !*ibstrSourceName)
      return Raise(E_INVALIDARG, source, u"Call to %s failed. A valid source name is required.");
    // This check and the next repeat the service's own so that each cause gets its own text; a
    // failure from the service's Initialize below is reported as a destination failure.
    if (!m_Service->HasStateLock()) return RaiseNoLock(source);
    if (!m_Service->WorkerStarted())
      return Raise(FENWITH_E_NO_WORKER, source,
                   u"Fatal Error: Call to %s failed.  Cannot initialize Fenwith, worker thread was not be created. ");
    // The service registers the sink under its state lock, only for the first
    // Initialize and only when the destination asks for it; it owns the result.
    fenwith::RedirectMaker makeRedirect;
    if (ipTraceRedirect) {
      // Capturing the raw sink pointer is enough because the service runs this maker, if at all,
      // before its Initialize returns; the table registration then keeps the sink reachable.
      // Without a sink the maker stays empty and the service sets no target.
      makeRedirect = [this, ipTraceRedirect](std::unique_ptr<fenwith::CRedirectTarget>& target) {
        DWORD cookie = 0;
        HRESULT hr = m_pGit->RegisterInterfaceInGlobal(ipTraceRedirect, __uuidof(IVyKTraceRedirect), &cookie);
        if (FAILED(hr)) return hr;
        target = std::make_unique<CGitRedirect>(m_pGit, cookie);
        return S_OK;
      };
    }
    HRESULT hr = m_Service->Initialize(ibstrSourceName, ipFenwithConfig, makeRedirect);
    // An error here does not always mean tracing is off: after FENWITH_E_TRACE_FILE the service
    // can already count as initialised, accept messages and retry the file later.
    if (FAILED(hr)) return Raise(hr, source, u"Call to %s failed. Unable to set destination for trace messages.");
    return S_OK;
  }

  STDMETHOD(SendTraceMessageA)(EZekFenwithTrCat ieMsgCat, LPSTR isTraceMsg) override {
    const OLECHAR* source = FENWITH_SOURCE(u"SendTraceMessageA");
    if (!isTraceMsg || !*isTraceMsg)
      return Raise(E_INVALIDARG, source, u"Call to %s Failed. Invalid Parameter.  No Message Passed in.");
    // The converted string is a temporary that lives until Send returns, which is long enough
    // because Send copies the text into its queue block.
    return Sent(m_Service->Send(ieMsgCat, zek::Utf8ToUtf16(isTraceMsg)), source);
  }

  STDMETHOD(SendTraceMessageW)(EZekFenwithTrCat ieMsgCat, LPWSTR isTraceMsg) override {
    const OLECHAR* source = FENWITH_SOURCE(u"SendTraceMessageW");
    if (!isTraceMsg || !*isTraceMsg)
      return Raise(E_INVALIDARG, source,
                   u"Call to CZekFenwith::SendTraceMessageW failed. Invalid Parameter.  No Message Passed in.");
    return Sent(m_Service->Send(ieMsgCat, zek::WideView(isTraceMsg)), source);
  }

  STDMETHOD(SetFenwithConfiguration)(SZekFenwithConfig* ipFenwithConfig) override {
    const OLECHAR* source = FENWITH_SOURCE(u"SetFenwithConfiguration");
    HRESULT hr = m_Service->SetConfiguration(ipFenwithConfig);
    switch (hr) {
      case S_OK: return S_OK;
      // The service returns this code here only when it has no state lock; running out of memory
      // while setting up the trace file arrives as FENWITH_E_TRACE_FILE instead.
      case E_OUTOFMEMORY: return RaiseNoLock(source);
      case FENWITH_E_NO_WORKER:
        return Raise(hr, source, u"Fatal Error: Call to %s failed.  Worker thread was not be created.");
      case FENWITH_E_NOT_INITIALIZED: return Raise(hr, source, u"Call to %s failed, Fenwith was not initialized.");
      default: return Raise(hr, source, u"Call to %s failed.  Unable to set destination for trace messages.");
    }
  }

  STDMETHOD(GetFenwithConfiguration)(BSTR* opbstrSourceName, SZekFenwithConfig* opFenwithConfig) override {
    const OLECHAR* source = FENWITH_SOURCE(u"GetFenwithConfiguration");
    if (!opbstrSourceName || !opFenwithConfig)
      return Raise(E_INVALIDARG, source, u"Call to %s failed.  Invalid Parameter(s). Parameter(s) cannot be NULL.");
    std::u16string name;
    // The only failure is a missing state lock. Before Initialize the call still succeeds, with an
    // empty source name.
    if (FAILED(m_Service->GetConfiguration(name, *opFenwithConfig))) return RaiseNoLock(source);
    *opbstrSourceName = SysAllocStringLen(name.data(), UINT(name.size()));
    return S_OK;
  }

  STDMETHOD(AreYouAlive)() override { return S_OK; }

 private:
  HRESULT Raise(HRESULT hr, const OLECHAR* source, const OLECHAR* format) {
    // The source goes in twice, as the error's source and as the value for %s, so a format may
    // hold at most one %s.
    return RaiseCOMErrorW(hr, __uuidof(IZekFenwith), source, format, source);
  }
  HRESULT RaiseNoLock(const OLECHAR* source) {
    return Raise(E_OUTOFMEMORY, source,
                 u"Fatal Error: Call to %s failed.  Memory Allocation error, was unable to create read write lock.");
  }
  HRESULT Sent(HRESULT hr, const OLECHAR* source) {
    switch (hr) {
      case S_OK: return S_OK;
      case E_OUTOFMEMORY:
        // Without a state lock nothing is sent; with one, the message's record
        // found no memory: each failure says what it is.
        if (!m_Service->HasStateLock()) return RaiseNoLock(source);
        return Raise(hr, source,
                     u"Fatal Error: Call to %s failed.  Memory Allocation error, was unable to queue the trace message.");
      case FENWITH_E_NO_WORKER:
        return Raise(hr, source,
                     u"Fatal Error: Call to %s failed.  Cannot send any trace messages.  Worker thread was not be "
                     u"created.");
      case FENWITH_E_NOT_INITIALIZED: return Raise(hr, source, u"Call to %s failed Fenwith was not initialized.");
      // Reached, for one, by E_INVALIDARG when the text is empty after conversion; the code is
      // passed on without error text.
      default: return hr;
    }
  }

  // Built with the object, before FinalConstruct, and its constructor waits until the worker runs
  // or has ended. Held by pointer so that FinalRelease can end it ahead of the other members.
  std::unique_ptr<fenwith::CFenwithService> m_Service = std::make_unique<fenwith::CFenwithService>();
  CComPtr<IGlobalInterfaceTable> m_pGit;
  CComPtr<IUnknown> m_pUnkMarshaler;
};

OBJECT_ENTRY_AUTO(CLSID_ZekFenwith, CZekFenwith);

}  // namespace

ZEK_DLL_EXPORTS(_AtlModule)
