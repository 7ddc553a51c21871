// The single-user SAL proxy stand-in. Each proxy object logs on once, on its
// first request: it creates the SAL server (any context), takes a security
// ticket, asks the server to authenticate the process's user without a dialog,
// waits for the authentication event of its request, and redeems the user
// handle for the user and a session. It keeps them until it is released.
#include <atlbase.h>
#include <atl/static_factory.h>
#include <objbase.h>
#include <ocidl.h>

#include <embedded/kSalProxyRgs.h>

#include <SalSingleUserProxy.h>
#include <VyKSalServer.h>
#include <VyKSalUsers.h>

#include <win32/env.h>
#include <win32/text.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

// How long a logon waits for the server's answer.
constexpr auto kLogonWait = std::chrono::seconds(60);
// RPC_E_TIMEOUT: the server did not answer in time.
constexpr HRESULT kTimedOut = static_cast<HRESULT>(0x8001011FL);

// Declared ahead because the proxy class needs them, while the module object they lock is defined
// at the end, after the class and its factory function.
void ModuleLock();
void ModuleUnlock();

// Receives the server's authentication events; counted (the server's worker
// may hold it a little longer than the proxy).
class CLogonSink final : public IVyKSalServerEvents {
 public:
  // The count starts at 0, so the creator must put the sink in a counting pointer before passing
  // it on.
  explicit CLogonSink(const GUID& request) : m_request(request) {}
  virtual ~CLogonSink() = default;
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!::IsEqualIID(riid, IID_IUnknown) && !::IsEqualIID(riid, __uuidof(IVyKSalServerEvents))) return E_NOINTERFACE;
    *ppv = static_cast<IVyKSalServerEvents*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++m_ref; }
  STDMETHOD_(ULONG, Release)() override {
    // The new count is kept in a local because the member is gone once the object deletes itself.
    ULONG n = --m_ref;
    if (n == 0) delete this;
    return n;
  }
  STDMETHOD(OnAuthenticationEvent)(LONG length, BYTE* data, LONG authenticated, LONG, GUID request) override {
    // An event for another request is acknowledged and ignored, so it can neither end this wait
    // nor supply its handle.
    if (!::IsEqualGUID(request, m_request)) return S_OK;
    std::lock_guard<std::mutex> lock(m_lock);
    // Copied, since the caller's buffer need only last for this call. A null or empty buffer
    // leaves the handle empty, which the logon treats as a refusal even when the flag says 1.
    if (data != nullptr && length > 0) m_handle.assign(data, data + length);
    // Only exactly 1 counts as authenticated; 0, 2 or -1 are refusals.
    m_authenticated = authenticated == 1;
    m_done = true;
    m_cv.notify_all();
    return S_OK;
  }
  // True when the answer came in time; `handle` empty when it was a refusal.
  bool Wait(std::vector<BYTE>* handle) {
    std::unique_lock<std::mutex> lock(m_lock);
    // The predicate covers an answer that arrived before the wait began, as well as spurious
    // wakeups.
    if (!m_cv.wait_for(lock, kLogonWait, [&] { return m_done; })) return false;
    if (m_authenticated) *handle = m_handle;
    return true;
  }

 private:
  GUID m_request;
  std::atomic<ULONG> m_ref{0};
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<BYTE> m_handle;
  bool m_authenticated = false, m_done = false;
};

// The getters share one lazily filled state: GetSalServer needs only the server, while GetUser and
// GetSession need a full logon, which itself starts by obtaining the server.
class CSalSingleUserProxy : public IVyKSalSingleUserProxy {
 public:
  // The module lock count keeps the DLL loaded for as long as a proxy exists.
  CSalSingleUserProxy() { ModuleLock(); }
  virtual ~CSalSingleUserProxy() { ModuleUnlock(); }

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!::IsEqualIID(riid, IID_IUnknown) && !::IsEqualIID(riid, __uuidof(IVyKSalSingleUserProxy)))
      return E_NOINTERFACE;
    *ppv = static_cast<IVyKSalSingleUserProxy*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++m_ref; }
  STDMETHOD_(ULONG, Release)() override {
    ULONG n = --m_ref;
    if (n == 0) delete this;
    return n;
  }

  STDMETHOD(Reserved1)() override { return S_OK; }
  STDMETHOD(Reserved2)() override { return S_OK; }
  STDMETHOD(GetUser)(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Held through the whole logon, so a second caller waits and then finds the first one's result
    // instead of starting its own logon.
    std::lock_guard<std::mutex> lock(m_lock);
    HRESULT hr = LogOn();
    // A successful LogOn guarantees a non-null user; QueryInterface gives the caller a reference
    // of its own.
    return FAILED(hr) ? hr : m_user->QueryInterface(riid, out);
  }
  // The number is ignored: each call gets the same session.
  STDMETHOD(GetSession)(LONG, REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    std::lock_guard<std::mutex> lock(m_lock);
    HRESULT hr = LogOn();
    return FAILED(hr) ? hr : m_session->QueryInterface(riid, out);
  }
  STDMETHOD(GetSalServer)(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    std::lock_guard<std::mutex> lock(m_lock);
    HRESULT hr = Server();
    return FAILED(hr) ? hr : m_server->QueryInterface(riid, out);
  }

 private:
  HRESULT Server() {
    // Callers hold the proxy's lock. A failure below leaves the member empty, so the next call
    // tries again.
    if (m_server) return S_OK;
    CComPtr<IUnknown> unknown;
    HRESULT hr = ::CoCreateInstance(CLSID_VyKSalServer, nullptr,
                                    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER |
                                        CLSCTX_REMOTE_SERVER,
                                    IID_IUnknown, reinterpret_cast<void**>(&unknown));
    if (FAILED(hr)) return hr;
    hr = ::OleRun(unknown);
    if (FAILED(hr)) return hr;
    return unknown->QueryInterface(__uuidof(IVyKSalServer), reinterpret_cast<void**>(&m_server));
  }

  HRESULT LogOn() {
    // Nothing is stored by a failed logon except the server, so the next request starts over with
    // a fresh ticket and request id.
    if (m_session && m_user) return S_OK;
    HRESULT hr = Server();
    if (FAILED(hr)) return hr;
    CComQIPtr<IVyKSalAuthentication> auth(m_server);
    CComQIPtr<IConnectionPointContainer> container(m_server);
    if (!auth || !container) return E_NOINTERFACE;
    CComPtr<IConnectionPoint> point;
    hr = container->FindConnectionPoint(__uuidof(IVyKSalServerEvents), &point);
    if (FAILED(hr)) return hr;
    LONG ticketLength = 0;
    BYTE* ticket = nullptr;
    hr = auth->GetSecureTicket(&ticketLength, &ticket);
    // Past this point there is a ticket to give back, so failures travel in hr to the end of the
    // method instead of returning early.
    if (FAILED(hr)) return hr;
    GUID request{};
    ::CoCreateGuid(&request);
    CComPtr<CLogonSink> sink(new CLogonSink(request));
    DWORD cookie = 0;
    // Subscribing comes before the request, or a quick answer could be missed.
    hr = point->Advise(sink, &cookie);
    std::vector<BYTE> handle;
    if (SUCCEEDED(hr)) {
      // Without a USER variable the login sent is an empty string.
      std::string login = zek::GetEnvironmentString("USER").value_or(std::string());
      CComBSTR text(zek::Utf8ToUtf16(login).c_str());
      hr = auth->AuthenticateEx(ticketLength, ticket, text, request, 0, nullptr);
      // Only S_OK leads to a wait. Another success code, such as S_FALSE, skips it and the
      // redeeming, and ends as E_FAIL.
      if (hr == S_OK && !sink->Wait(&handle)) hr = kTimedOut;
      point->Unadvise(cookie);
    }
    if (hr == S_OK && handle.empty()) hr = E_ACCESSDENIED;
    if (hr == S_OK) {
      const LONG n = static_cast<LONG>(handle.size());
      CComPtr<IVyKSalSession> session;
      CComPtr<IVyKSalUser> user;
      hr = auth->GetSalSession(ticketLength, ticket, n, handle.data(), __uuidof(IVyKSalSession),
                               reinterpret_cast<void**>(&session));
      if (hr == S_OK)
        hr = auth->GetSalUser(ticketLength, ticket, n, handle.data(), __uuidof(IVyKSalUser),
                              reinterpret_cast<void**>(&user));
      if (hr == S_OK && session && user) {
        // Both are stored together or not at all; a session without a user is dropped by its local
        // pointer.
        m_session = session;
        m_user = user;
      } else if (SUCCEEDED(hr)) {
        // The server reported success but did not deliver both objects.
        hr = E_FAIL;
      }
    } else if (SUCCEEDED(hr)) {
      hr = E_FAIL;  // the ticket was refused
    }
    // Reached on success and failure alike. The server gets the ticket back before its memory is
    // freed, because the call still passes those bytes.
    auth->ReleaseSecureTicket(ticketLength, ticket);
    ::CoTaskMemFree(ticket);
    return hr;
  }

  std::atomic<ULONG> m_ref{0};
  // Guards the three pointers below; the reference count is atomic and needs no lock.
  std::mutex m_lock;
  CComPtr<IVyKSalServer> m_server;
  CComPtr<IVyKSalSession> m_session;
  CComPtr<IVyKSalUser> m_user;
};

HRESULT MakeProxy(REFIID riid, void** out) {
  // The pointer raises the count from 0 to 1 and a successful query to 2, leaving the caller's 1
  // on return. A failed query leaves 0, which deletes the proxy.
  CComPtr<IVyKSalSingleUserProxy> proxy(new CSalSingleUserProxy());
  return proxy->QueryInterface(riid, out);
}

}  // namespace

class CSalProxyModule : public ATL::CAtlDllModuleT<CSalProxyModule> {
 public:
  static HRESULT WINAPI UpdateRegistryAppId(BOOL bRegister) {
    // The 1 is the resource id under which the registry script is declared below.
    return ::ATL::_pAtlModule->UpdateRegistryFromResource(1, bRegister);
  }
  HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    static ATL::CZekStaticClassFactory<&MakeProxy> factory;
    if (::IsEqualCLSID(rclsid, __uuidof(VyKSalSingleUserProxy))) return factory.QueryInterface(riid, ppv);
    return CLASS_E_CLASSNOTAVAILABLE;
  }
};

CSalProxyModule _AtlModule;
ZEK_REGISTRY_RESOURCE(1, kSalProxyRgs);
ZEK_DLL_EXPORTS(_AtlModule)

namespace {
void ModuleLock() { _AtlModule.Lock(); }
void ModuleUnlock() { _AtlModule.Unlock(); }
}  // namespace
