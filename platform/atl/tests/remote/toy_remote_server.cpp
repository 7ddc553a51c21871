// A toy local server program for the tests between processes: one class that
// echoes each kind of parameter, raises error objects and fires into a sink.
// It ends a short while after its last client has gone.
//
//   ZekToyRemote [-Embedding | /RegServer | /UnregServer]
//   ZekToyRemote --client <file>   activates the class, writes the server's
//                                  process id to <file> and waits to be killed
//
// With ZEK_TOY_PEER_RUNTIME set, a server first activates the class in that
// runtime folder (another server: its peer) and holds it; PeerPid asks the
// peer while serving its own client.
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <ZekToyRemote.h>
#include <atlbase.h>
#include <atlcom.h>
#include <com/remoting.h>
#include <ipc/socket.h>
#include <win32/env.h>
#include <embedded/kToyRemoteRgs.h>

namespace {

class CToyRemoteModule : public ATL::CAtlExeModuleT<CToyRemoteModule> {
 public:
  CToyRemoteModule() {
    m_dwTimeOut = 100;
    m_dwPause = 0;
    // A test that needs the server to outlive its client a while.
    if (auto ms = zek::GetEnvironmentString("ZEK_TOY_IDLE_END_MS")) m_dwTimeOut = static_cast<DWORD>(std::atoi(ms->c_str()));
  }
};

ZEK_REGISTRY_RESOURCE(301, kToyRemoteRgs);

HRESULT CopyItem(const ToyItem& from, ToyItem* to) {
  *to = from;
  to->note = nullptr;
  to->values = nullptr;
  to->label = nullptr;
  if (from.note && !(to->note = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(from.note), SysStringByteLen(from.note))))
    return E_OUTOFMEMORY;
  if (from.count) {
    to->values = static_cast<LONG*>(CoTaskMemAlloc(from.count * sizeof(LONG)));
    if (!to->values) return E_OUTOFMEMORY;
    std::memcpy(to->values, from.values, from.count * sizeof(LONG));
  }
  if (from.label) {
    size_t n = std::char_traits<char16_t>::length(from.label) + 1;
    to->label = static_cast<WCHAR*>(CoTaskMemAlloc(n * sizeof(WCHAR)));
    if (!to->label) return E_OUTOFMEMORY;
    std::memcpy(to->label, from.label, n * sizeof(WCHAR));
  }
  return S_OK;
}

IToyEcho* g_peer = nullptr;

class ATL_NO_VTABLE CToyEcho : public CComObjectRootEx<CComMultiThreadModel>,
                               public CComCoClass<CToyEcho, &CLSID_ZekToyRemote>,
                               public IToyEcho {
 public:
  DECLARE_REGISTRY_RESOURCEID(301)
  DECLARE_NOT_AGGREGATABLE(CToyEcho)
  BEGIN_COM_MAP(CToyEcho)
  COM_INTERFACE_ENTRY(IToyEcho)
  END_COM_MAP()

  void FinalRelease() {
    IToySink* s = nullptr;
    {
      std::lock_guard lock(mu_);
      std::swap(s, sink_);
    }
    if (s) s->Release();
  }

  STDMETHOD(Nothing)() override { return S_OK; }
  STDMETHOD(Numbers)(LONG a, DOUBLE b, BYTE c, LONGLONG d, LONG* oa, DOUBLE* ob, LONGLONG* io) override {
    *oa = a + c;
    *ob = b * 2;
    *io += d;
    return S_OK;
  }
  STDMETHOD(Text)(BSTR in, LPCWSTR s, BSTR* joined, BSTR* io) override {
    std::u16string j(in ? in : u"", SysStringLen(in));
    j += s ? s : u"(null)";
    *joined = SysAllocStringLen(j.data(), static_cast<UINT>(j.size()));
    std::u16string t(*io ? *io : u"", SysStringLen(*io));
    SysFreeString(*io);
    *io = SysAllocString((t + u"!").c_str());
    return S_OK;
  }
  STDMETHOD(Variant)(VARIANT in, VARIANT* out) override { return VariantCopy(out, &in); }
  STDMETHOD(Safe)(SAFEARRAY* in, SAFEARRAY** out) override { return SafeArrayCopy(in, out); }
  STDMETHOD(Fill)(ULONG n, const LONG* in, ULONG max, BYTE* buf, ULONG* used) override {
    for (ULONG i = 0; i < n && *used < max; ++i) buf[(*used)++] = static_cast<BYTE>(in[i]);
    return S_OK;
  }
  STDMETHOD(Items)(ULONG n, const ToyItem* in, ULONG* count, ToyItem** out) override {
    *out = n ? static_cast<ToyItem*>(CoTaskMemAlloc(n * sizeof(ToyItem))) : nullptr;
    if (n && !*out) return E_OUTOFMEMORY;
    std::memset(*out, 0, n * sizeof(ToyItem));
    *count = n;
    for (ULONG i = 0; i < n; ++i)
      if (HRESULT hr = CopyItem(in[i], &(*out)[i]); FAILED(hr)) return hr;
    return S_OK;
  }
  STDMETHOD(Flats)(ULONG n, ULONG* count, ToyFlat** out) override {
    *out = n ? static_cast<ToyFlat*>(CoTaskMemAlloc(n * sizeof(ToyFlat))) : nullptr;
    if (n && !*out) return E_OUTOFMEMORY;
    for (ULONG i = 0; i < n; ++i) (*out)[i] = ToyFlat{static_cast<LONG>(i), i * 0.5, u"flat"};
    *count = n;
    return S_OK;
  }
  STDMETHOD(Fail)(BSTR description) override {
    ICreateErrorInfo* create = nullptr;
    if (SUCCEEDED(CreateErrorInfo(&create))) {
      create->SetDescription(description);
      create->SetSource(const_cast<LPOLESTR>(u"ZekToy.Remote"));
      create->SetGUID(IID_IToyEcho);
      IErrorInfo* info = nullptr;
      create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
      SetErrorInfo(0, info);
      info->Release();
      create->Release();
    }
    return DISP_E_EXCEPTION;
  }
  STDMETHOD(Self)(REFIID riid, void** object) override { return QueryInterface(riid, object); }
  STDMETHOD(Echo)(IUnknown* in, IUnknown** out) override {
    *out = in;
    if (in) in->AddRef();
    return S_OK;
  }
  STDMETHOD(Advise)(IToySink* sink) override {
    if (sink) sink->AddRef();
    IToySink* old = nullptr;
    {
      std::lock_guard lock(mu_);
      old = sink_;
      sink_ = sink;
    }
    if (old) old->Release();
    return S_OK;
  }
  // Calls at once each hold the sink for their call.
  STDMETHOD(Fire)(LONG value, LONG* reply) override {
    IToySink* sink = nullptr;
    {
      std::lock_guard lock(mu_);
      sink = sink_;
      if (sink) sink->AddRef();
    }
    if (!sink) return E_UNEXPECTED;
    HRESULT hr = sink->Notify(value, reply);
    sink->Release();
    return hr;
  }
  STDMETHOD(Pid)(LONG* pid) override {
    *pid = getpid();
    return S_OK;
  }
  // S_FALSE when the optional one is absent.
  STDMETHOD(Optional)(LONG add, LONG* io) override {
    if (!io) return S_FALSE;
    *io += add;
    return S_OK;
  }
  STDMETHOD(PeerPid)(LONG* pid) override { return g_peer ? g_peer->Pid(pid) : E_UNEXPECTED; }
  STDMETHOD(Block)(ToyBlock* in, ULONG* sum) override {
    if (!in || !sum) return E_POINTER;
    *sum = 0;
    for (ULONG i = 0; in->data && i < in->length; ++i) *sum += in->data[i];
    return S_OK;
  }
  // n notes in place of the caller's; S_FALSE when either place is missing.
  STDMETHOD(Notes)(ULONG n, ULONG* count, BSTR** notes) override {
    if (notes && *notes) return E_UNEXPECTED;  // the caller's block stays with the caller's proxy
    if (!count || !notes) return S_FALSE;
    *notes = n ? static_cast<BSTR*>(CoTaskMemAlloc(n * sizeof(BSTR))) : nullptr;
    if (n && !*notes) return E_OUTOFMEMORY;
    for (ULONG i = 0; i < n; ++i) (*notes)[i] = SysAllocString((u"note " + std::u16string(1, u'0' + i % 10)).c_str());
    *count = n;
    return S_OK;
  }
  STDMETHOD(SignedNotes)(LONG n, LONG* count, BSTR** notes) override {
    if (n < 0) return E_UNEXPECTED;
    ULONG made = 0;
    HRESULT hr = Notes(static_cast<ULONG>(n), &made, notes);
    *count = static_cast<LONG>(made);
    return hr;
  }

 private:
  std::mutex mu_;
  IToySink* sink_ = nullptr;
};
OBJECT_ENTRY_AUTO(CLSID_ZekToyRemote, CToyEcho);

// Activates the server and asks its pid: the echo (null on failure) and the HRESULT.
HRESULT ActivateAndAskPid(IToyEcho** echo, LONG* pid) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  *echo = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ZekToyRemote, nullptr, CLSCTX_LOCAL_SERVER, IID_IToyEcho,
                                reinterpret_cast<void**>(echo));
  if (SUCCEEDED(hr)) hr = (*echo)->Pid(pid);
  return hr;
}

// Activates the server, writes its pid on standard output and ends.
int RunClientOnce() {
  IToyEcho* echo = nullptr;
  LONG pid = 0;
  HRESULT hr = ActivateAndAskPid(&echo, &pid);
  if (echo) echo->Release();
  if (FAILED(hr)) return zek::ExitCodeFromHResult(hr);
  std::printf("%d\n", static_cast<int>(pid));
  return 0;
}

int RunClient(const char* file) {
  IToyEcho* echo = nullptr;
  LONG pid = 0;
  HRESULT hr = ActivateAndAskPid(&echo, &pid);
  if (FAILED(hr)) return zek::ExitCodeFromHResult(hr);
  std::string tmp = std::string(file) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return 1;
  std::fprintf(f, "%d\n", static_cast<int>(pid));
  std::fclose(f);
  std::rename(tmp.c_str(), file);
  for (;;) pause();  // holds the reference until killed
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--client") == 0) return RunClient(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "--client-once") == 0) return RunClientOnce();
  // Tests shorten the transport's times through the environment.
  zek::remote::TransportLimits limits;
  if (auto ms = zek::GetEnvironmentString("ZEK_TOY_FRAME_DEADLINE_MS")) limits.frameDeadlineMs = std::atoi(ms->c_str());
  if (auto ms = zek::GetEnvironmentString("ZEK_TOY_IDLE_THREAD_MS")) limits.idleThreadMs = std::atoi(ms->c_str());
  if (auto ms = zek::GetEnvironmentString("ZEK_TOY_CALL_DEADLINE_MS")) limits.callDeadlineMs = std::atoi(ms->c_str());
  zek::remote::SetTransportLimitsForTesting(limits);
  // And with room for less of its peers' frames (bytes).
  if (auto bytes = zek::GetEnvironmentString("ZEK_TOY_FRAME_BUDGET"))
    zek::ipc::SetFrameBudgetForTesting(std::strtoull(bytes->c_str(), nullptr, 10));
  // And run it short of descriptors.
  if (auto n = zek::GetEnvironmentString("ZEK_TOY_MAX_FILES")) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(std::atoi(n->c_str())), files.rlim_max);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (auto peer = zek::GetEnvironmentString("ZEK_TOY_PEER_RUNTIME")) {
    // Before this server's own class is registered, and without the variable,
    // so that the peer is another server and starts no peer of its own.
    SetEnvironmentVariableW(u"ZEK_TOY_PEER_RUNTIME", nullptr);
    std::u16string own = zek::Utf8ToUtf16(zek::GetEnvironmentString("XDG_RUNTIME_DIR").value_or(""));
    SetEnvironmentVariableW(u"XDG_RUNTIME_DIR", zek::Utf8ToUtf16(*peer).c_str());
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HRESULT hr = CoCreateInstance(CLSID_ZekToyRemote, nullptr, CLSCTX_LOCAL_SERVER, IID_IToyEcho,
                                  reinterpret_cast<void**>(&g_peer));
    SetEnvironmentVariableW(u"XDG_RUNTIME_DIR", own.c_str());
    if (FAILED(hr)) return zek::ExitCodeFromHResult(hr);
  }
  CToyRemoteModule module;
  return zek::ExitCodeFromHResult(module.WinMain(1));
}
