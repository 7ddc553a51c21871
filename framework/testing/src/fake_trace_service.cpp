/*
 * Stands in for the trace service by registering a class object of its own. The constructor of
 * FakeTraceService empties the process-wide log and registers a factory; the objects that factory
 * creates write the lines and settings they receive into that same log, where tests read them. The
 * destructor revokes the registration, so the guard must live while modules look the service up.
 */
#include <framework/testing/fake_trace_service.h>

#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>
#include <win32/text.h>

namespace {

class CFakeFenwith : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>, public IZekFenwith {
 public:
  BEGIN_COM_MAP(CFakeFenwith)
  COM_INTERFACE_ENTRY(IZekFenwith)
  END_COM_MAP()
  HRESULT FinalConstruct() {
    ++Traces().created;
    return S_OK;
  }
  void FinalRelease() { ++Traces().destroyed; }

  STDMETHOD(Initialize)(BSTR, SZekFenwithConfig*, IVyKTraceRedirect*) override {
    ++Traces().initialized;
    return S_OK;
  }
  STDMETHOD(SendTraceMessageA)(EZekFenwithTrCat category, LPSTR text) override {
    std::lock_guard<std::mutex> g(Traces().lock);
    Traces().narrow.emplace_back(category, text);
    return S_OK;
  }
  STDMETHOD(SendTraceMessageW)(EZekFenwithTrCat category, LPWSTR text) override {
    const std::u16string line(zek::WideView(text));
    {
      // The lock is dropped before the callback runs: a callback that calls WideLines() or Clear()
      // would otherwise block on a mutex its own thread holds.
      std::lock_guard<std::mutex> g(Traces().lock);
      Traces().wide.emplace_back(category, line);
    }
    if (Traces().onWide) Traces().onWide(line);
    return S_OK;
  }
  STDMETHOD(SetFenwithConfiguration)(SZekFenwithConfig* config) override {
    Traces().config = *config;
    return S_OK;
  }
  STDMETHOD(GetFenwithConfiguration)(BSTR* source, SZekFenwithConfig* config) override {
    *source = SysAllocString(u"FrameworkTests");
    *config = Traces().config;
    return S_OK;
  }
  STDMETHOD(AreYouAlive)() override { return S_OK; }
};

class CFakeFenwithFactory : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>, public IClassFactory {
 public:
  BEGIN_COM_MAP(CFakeFenwithFactory)
  COM_INTERFACE_ENTRY(IClassFactory)
  END_COM_MAP()
  STDMETHOD(CreateInstance)(LPUNKNOWN outer, REFIID riid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    // NoLock objects leave the module's lock count alone, so a trace object that a module keeps
    // does not show up there.
    return ATL::CComCreator<ATL::CComObjectNoLock<CFakeFenwith>>::CreateInstance(nullptr, riid, ppv);
  }
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }
};

}  // namespace

void TraceLog::Clear() {
  std::lock_guard<std::mutex> g(lock);
  wide.clear();
  narrow.clear();
  created = destroyed = initialized = 0;
  config = FENWITH_CONFIG{};
}

std::vector<std::string> TraceLog::WideLines() {
  std::lock_guard<std::mutex> g(lock);
  std::vector<std::string> lines;
  lines.reserve(wide.size());
  for (const auto& [category, text] : wide) lines.push_back(zek::Utf16ToUtf8(text));
  return lines;
}

TraceLog& Traces() {
  static TraceLog log;
  return log;
}

FakeTraceService::FakeTraceService() {
  Traces().Clear();
  ATL::CComObjectNoLock<CFakeFenwithFactory>* factory = nullptr;
  ATL::CComObjectNoLock<CFakeFenwithFactory>::CreateInstance(&factory);
  // Holds the factory across the registration; after the Release below, the registration's own
  // reference keeps it alive until it is revoked.
  factory->AddRef();
  CoRegisterClassObject(__uuidof(ZekFenwith), factory->GetUnknown(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                        &m_cookie);
  factory->Release();
}

// Stops new activations; trace objects already handed out live on by their own references and
// still write to Traces().
FakeTraceService::~FakeTraceService() { CoRevokeClassObject(m_cookie); }
