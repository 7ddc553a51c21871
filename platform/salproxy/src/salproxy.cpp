// The single-user SAL proxy: a class object over one shared state that holds
// the SAL server and, once logged on, the primary user and its session.
#include <salproxy/salproxy.h>

#include <com/function_factory.h>

#include <VyKSalServer.h>
#include <VyKSalUsers.h>
#include <ocidl.h>
#include <oleauto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace zek::salproxy {

struct Registration::State {
  std::mutex lock;  // held across a log-on: one at a time
  IUnknown* given = nullptr;  // the object handed to the registration (counted)
  bool revoked = false;
  IUnknown* server = nullptr;
  IVyKSalUser* user = nullptr;
  IVyKSalSession* session = nullptr;

  ~State() { Clear(); }
  void Clear() {
    for (IUnknown** held : {&given, &server, reinterpret_cast<IUnknown**>(&user), reinterpret_cast<IUnknown**>(&session)})
      if (*held) {
        (*held)->Release();
        *held = nullptr;
      }
  }
};

namespace {

using State = Registration::State;

// How long a log-on waits for the server's answer.
constexpr auto kLogOnWait = std::chrono::seconds(60);

template <class Self>
ULONG Unref(std::atomic<ULONG>& refs, Self* self) {
  ULONG n = --refs;
  if (n == 0) delete self;
  return n;
}

HRESULT Answer(IUnknown* object, REFIID riid, void** out) {
  if (object == nullptr) return E_FAIL;
  return object->QueryInterface(riid, out);
}

// The server, activated at first need unless one was given. Caller holds the lock.
HRESULT EnsureServer(State& s) {
  if (s.revoked) return CO_E_OBJNOTCONNECTED;
  if (s.server) return S_OK;
  if (s.given) {
    s.server = s.given;
    s.server->AddRef();
    return S_OK;
  }
  return ::CoCreateInstance(__uuidof(VyKSalServer), nullptr, CLSCTX_ALL, IID_IUnknown,
                            reinterpret_cast<void**>(&s.server));
}

// The sink of the server's authentication events: keeps the answer to one request.
class AuthSink final : public IVyKSalServerEvents {
 public:
  explicit AuthSink(const GUID& request) : request_(request) {}
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(IVyKSalServerEvents))) {
      *ppv = static_cast<IVyKSalServerEvents*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override { return Unref(refs_, this); }
  STDMETHOD(OnAuthenticationEvent)(LONG length, BYTE* data, LONG authenticated, LONG, GUID request) override {
    if (!IsEqualGUID(request, request_)) return S_OK;  // another client's request
    std::lock_guard guard(lock_);
    if (answered_) return S_OK;
    answered_ = true;
    authenticated_ = authenticated != 0;
    if (data != nullptr && length > 0) handle_.assign(data, data + length);
    done_.notify_all();
    return S_OK;
  }
  // The user handle of an authenticated answer; empty when refused or none came in time.
  std::vector<BYTE> Wait(bool& answered) {
    std::unique_lock guard(lock_);
    answered = done_.wait_for(guard, kLogOnWait, [&] { return answered_; });
    return authenticated_ ? handle_ : std::vector<BYTE>();
  }

 private:
  std::atomic<ULONG> refs_{1};
  const GUID request_;
  std::mutex lock_;
  std::condition_variable done_;
  bool answered_ = false, authenticated_ = false;
  std::vector<BYTE> handle_;
};

struct Ticket {
  LONG length = 0;
  BYTE* bytes = nullptr;
  IVyKSalAuthentication* auth = nullptr;
  ~Ticket() {
    if (bytes && auth) auth->ReleaseSecureTicket(length, bytes);
    ::CoTaskMemFree(bytes);
  }
};

// Authenticates the primary user and keeps its user and session. Caller holds the lock.
HRESULT LogOnLocked(State& s) {
  if (s.session) return S_OK;
  HRESULT hr = EnsureServer(s);
  if (FAILED(hr)) return hr;
  IVyKSalAuthentication* auth = nullptr;
  hr = s.server->QueryInterface(__uuidof(IVyKSalAuthentication), reinterpret_cast<void**>(&auth));
  if (FAILED(hr)) return hr;
  IConnectionPointContainer* container = nullptr;
  IConnectionPoint* point = nullptr;
  hr = s.server->QueryInterface(__uuidof(IConnectionPointContainer), reinterpret_cast<void**>(&container));
  if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(__uuidof(IVyKSalServerEvents), &point);
  if (container) container->Release();
  if (FAILED(hr)) {
    auth->Release();
    return hr;
  }
  GUID request{};
  ::CoCreateGuid(&request);
  auto* sink = new AuthSink(request);
  DWORD cookie = 0;
  std::vector<BYTE> handle;
  {
    Ticket ticket;
    ticket.auth = auth;
    hr = point->Advise(sink, &cookie);
    if (SUCCEEDED(hr)) hr = auth->GetSecureTicket(&ticket.length, &ticket.bytes);
    if (hr == S_OK) {
      BSTR login = ::SysAllocString(u"");  // the primary user: the account the process runs for
      hr = auth->AuthenticateEx(ticket.length, ticket.bytes, login, request, 0, nullptr);
      ::SysFreeString(login);
      if (hr == S_FALSE) hr = E_FAIL;  // the request was not taken
    } else if (SUCCEEDED(hr)) {
      hr = E_FAIL;
    }
    if (SUCCEEDED(hr)) {
      bool answered = false;
      handle = sink->Wait(answered);
      if (!answered) hr = HRESULT_FROM_WIN32(1460);  // ERROR_TIMEOUT
      else if (handle.empty()) hr = E_ACCESSDENIED;
    }
    if (SUCCEEDED(hr)) {
      const LONG n = static_cast<LONG>(handle.size());
      IVyKSalUser* user = nullptr;
      IVyKSalSession* session = nullptr;
      hr = auth->GetSalUser(ticket.length, ticket.bytes, n, handle.data(), __uuidof(IVyKSalUser),
                            reinterpret_cast<void**>(&user));
      if (hr == S_OK && user)
        hr = auth->GetSalSession(ticket.length, ticket.bytes, n, handle.data(), __uuidof(IVyKSalSession),
                                 reinterpret_cast<void**>(&session));
      if (hr == S_OK && user && session) {
        s.user = user;
        s.session = session;
      } else {
        if (user) user->Release();
        if (session) session->Release();
        if (SUCCEEDED(hr)) hr = E_FAIL;
      }
    }
  }
  if (cookie) point->Unadvise(cookie);
  point->Release();
  sink->Release();
  auth->Release();
  return hr;
}

class Proxy final : public IVyKSalSingleUserProxy {
 public:
  explicit Proxy(std::shared_ptr<State> state) : state_(std::move(state)) {}
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(IVyKSalSingleUserProxy))) {
      *ppv = static_cast<IVyKSalSingleUserProxy*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override { return Unref(refs_, this); }

  STDMETHOD(LogOn)(LONG, LONG, LONG) override {
    std::lock_guard guard(state_->lock);
    if (state_->revoked) return CO_E_OBJNOTCONNECTED;
    return LogOnLocked(*state_);
  }
  STDMETHOD(Reserved2)() override { return E_NOTIMPL; }
  STDMETHOD(GetUser)(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    std::lock_guard guard(state_->lock);
    return state_->user ? state_->user->QueryInterface(riid, out) : S_OK;
  }
  STDMETHOD(GetSession)(LONG, REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    std::lock_guard guard(state_->lock);
    if (state_->revoked) return CO_E_OBJNOTCONNECTED;
    const HRESULT hr = LogOnLocked(*state_);
    return FAILED(hr) ? hr : Answer(state_->session, riid, out);
  }
  STDMETHOD(GetSalServer)(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    std::lock_guard guard(state_->lock);
    const HRESULT hr = EnsureServer(*state_);
    return FAILED(hr) ? hr : Answer(state_->server, riid, out);
  }

 private:
  std::atomic<ULONG> refs_{1};
  std::shared_ptr<State> state_;
};

}  // namespace

Registration::Registration(IUnknown* server) : state_(std::make_shared<State>()) {
  state_->given = server;
  if (server) server->AddRef();
}

Registration::Registration(IUnknown* server, IVyKSalUser* user, IVyKSalSession* session) : Registration(server) {
  if (user == nullptr || session == nullptr) return;
  state_->user = user;
  state_->session = session;
  user->AddRef();
  session->AddRef();
}

Registration::~Registration() { Revoke(); }

HRESULT Registration::Register() {
  if (cookie_) return S_OK;
  {
    std::lock_guard guard(state_->lock);
    if (state_->revoked) return CO_E_OBJNOTCONNECTED;
  }
  factory_ = zek::com::NewClassFactory([state = state_](REFIID riid, void** ppv) -> HRESULT {
    auto* proxy = new (std::nothrow) Proxy(state);
    if (proxy == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = proxy->QueryInterface(riid, ppv);
    proxy->Release();
    return hr;
  });
  const HRESULT hr = ::CoRegisterClassObject(__uuidof(VyKSalSingleUserProxy), factory_, CLSCTX_INPROC_SERVER,
                                             REGCLS_MULTIPLEUSE, &cookie_);
  if (FAILED(hr)) {
    cookie_ = 0;
    factory_->Release();
    factory_ = nullptr;
  }
  return hr;
}

void Registration::Revoke() {
  if (cookie_) ::CoRevokeClassObject(cookie_);
  cookie_ = 0;
  if (factory_) factory_->Release();
  factory_ = nullptr;
  std::lock_guard guard(state_->lock);
  state_->revoked = true;
  state_->Clear();
}

}  // namespace zek::salproxy
