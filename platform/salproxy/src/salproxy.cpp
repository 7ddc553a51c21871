// The single-user SAL proxy: a class object over one shared state that holds
// the SAL server and, once logged on, the primary user and its session.
#include <salproxy/salproxy.h>

#include <com/function_factory.h>
#include <com/remoting.h>
#include <com/wait_on_others.h>

#include <VyKSalServer.h>
#include <VyKSalUsers.h>
#include <ocidl.h>
#include <oleauto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zek::salproxy {

struct Registration::State {
  // Guards the members below; held only for moments, never across a call out,
  // so GetUser and GetSalServer answer while a log-on waits for the server.
  std::mutex lock;
  std::mutex logOnLock;   // one log-on at a time
  std::mutex serverLock;  // one activation at a time
  IUnknown* given = nullptr;  // the object handed to the registration (counted)
  bool revoked = false;
  IUnknown* server = nullptr;
  IVyKSalUser* user = nullptr;
  IVyKSalSession* session = nullptr;

  ~State() { Release(Take()); }
  // Empties the members under the lock; the caller releases what it got after.
  std::vector<IUnknown*> Take() {
    std::vector<IUnknown*> held;
    for (IUnknown** p : {&given, &server, reinterpret_cast<IUnknown**>(&user), reinterpret_cast<IUnknown**>(&session)})
      if (*p) held.push_back(std::exchange(*p, nullptr));
    return held;
  }
  static void Release(const std::vector<IUnknown*>& held) {
    for (IUnknown* p : held) p->Release();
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

// Asks a counted reference (released here) for `riid`; `none` when it is null.
template <class T>
HRESULT AnswerHeld(T* object, REFIID riid, void** out, HRESULT none) {
  if (object == nullptr) return none;
  const HRESULT hr = object->QueryInterface(riid, out);
  object->Release();
  return hr;
}

// A counted reference to what `member` holds now (null when nothing).
template <class T>
T* Held(State& s, T* State::*member) {
  std::lock_guard guard(s.lock);
  T* p = s.*member;
  if (p) p->AddRef();
  return p;
}

// Lets go of what stands for objects of a server process that has gone (the
// server died or was restarted): the server this proxy activated, and the
// user and session of a log-on, so that the next need activates and logs on
// again. A server given to the registration is kept: it is the one asked for.
// Looked at outside the members' lock, and let go only if still held.
void DropGone(State& s) {
  IUnknown* server = Held(s, &State::server);
  IVyKSalUser* user = Held(s, &State::user);
  IVyKSalSession* session = Held(s, &State::session);
  const bool serverGone = server && zek::remote::IsDisconnected(server);
  const bool logOnGone =
      (user && zek::remote::IsDisconnected(user)) || (session && zek::remote::IsDisconnected(session));
  std::vector<IUnknown*> gone;
  {
    std::lock_guard guard(s.lock);
    if (serverGone && s.server == server && s.server != s.given) gone.push_back(std::exchange(s.server, nullptr));
    if (logOnGone && s.user == user && s.session == session) {
      if (s.user) gone.push_back(std::exchange(s.user, nullptr));
      if (s.session) gone.push_back(std::exchange(s.session, nullptr));
    }
  }
  for (IUnknown* p : {server, static_cast<IUnknown*>(user), static_cast<IUnknown*>(session)})
    if (p) gone.push_back(p);
  State::Release(gone);
}

// The server (counted), activated at first need unless one was given.
HRESULT TakeServer(State& s, IUnknown** out) {
  *out = nullptr;
  // Another caller's activation, which this one waits for, waits on other
  // processes: served to another process, so does this (on its account,
  // while the transport serves the others).
  zek::remote::WaitOnOthers waiting;
  if (waiting.refused()) return RPC_E_CALL_REJECTED;
  std::lock_guard activation(s.serverLock);
  DropGone(s);
  {
    std::lock_guard guard(s.lock);
    if (s.revoked) return CO_E_OBJNOTCONNECTED;
    if (!s.server && s.given) {
      s.server = s.given;
      s.server->AddRef();
    }
    if (s.server) {
      *out = s.server;
      (*out)->AddRef();
      return S_OK;
    }
  }
  IUnknown* made = nullptr;
  HRESULT hr = ::CoCreateInstance(__uuidof(VyKSalServer), nullptr, CLSCTX_ALL, IID_IUnknown,
                                  reinterpret_cast<void**>(&made));
  if (FAILED(hr)) return hr;
  {
    std::lock_guard guard(s.lock);
    if (!s.revoked) {
      s.server = made;
      made->AddRef();
      *out = made;
      return S_OK;
    }
  }
  made->Release();
  return CO_E_OBJNOTCONNECTED;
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
  // The connection to the server has closed: no answer can come.
  void ServerGone() {
    std::lock_guard guard(lock_);
    gone_ = true;
    done_.notify_all();
  }
  // The answer, or why none came: S_OK with the user handle of an authenticated
  // answer (empty when refused); RPC_E_DISCONNECTED once the server has gone;
  // ERROR_TIMEOUT when it did not answer in time.
  HRESULT Wait(std::vector<BYTE>& handle) {
    std::unique_lock guard(lock_);
    done_.wait_for(guard, kLogOnWait, [&] { return answered_ || gone_; });
    if (!answered_) return gone_ ? RPC_E_DISCONNECTED : HRESULT_FROM_WIN32(1460);  // ERROR_TIMEOUT
    if (authenticated_) handle = handle_;
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  const GUID request_;
  std::mutex lock_;
  std::condition_variable done_;
  bool answered_ = false, authenticated_ = false, gone_ = false;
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

// Authenticates the primary user and keeps its user and session. One log-on
// at a time; the members' lock is not held while it waits for the server.
HRESULT LogOn(State& s) {
  // Another log-on, and the server's answer, are waits on other processes:
  // served to another process, on its account, while the transport serves
  // the others.
  zek::remote::WaitOnOthers waiting;
  if (waiting.refused()) return RPC_E_CALL_REJECTED;
  std::lock_guard one(s.logOnLock);
  DropGone(s);
  {
    std::lock_guard guard(s.lock);
    if (s.revoked) return CO_E_OBJNOTCONNECTED;
    if (s.session) return S_OK;
  }
  IUnknown* server = nullptr;
  HRESULT hr = TakeServer(s, &server);
  if (FAILED(hr)) return hr;
  struct Counted {
    IUnknown* p;
    ~Counted() { p->Release(); }
  } heldServer{server};
  IVyKSalAuthentication* auth = nullptr;
  hr = server->QueryInterface(__uuidof(IVyKSalAuthentication), reinterpret_cast<void**>(&auth));
  if (FAILED(hr)) return hr;
  IConnectionPointContainer* container = nullptr;
  IConnectionPoint* point = nullptr;
  hr = server->QueryInterface(__uuidof(IConnectionPointContainer), reinterpret_cast<void**>(&container));
  if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(__uuidof(IVyKSalServerEvents), &point);
  if (container) container->Release();
  if (FAILED(hr)) {
    auth->Release();
    return hr;
  }
  GUID request{};
  ::CoCreateGuid(&request);
  auto* sink = new AuthSink(request);
  // A server that dies meanwhile ends the wait at once (nothing to watch for
  // a server in this process).
  sink->AddRef();
  std::shared_ptr<AuthSink> watching(sink, [](AuthSink* p) { p->Release(); });
  if (zek::remote::WatchDisconnect(server, sink, [watching] { watching->ServerGone(); }) == RPC_E_DISCONNECTED)
    sink->ServerGone();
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
      hr = sink->Wait(handle);
      if (hr == S_OK && handle.empty()) hr = E_ACCESSDENIED;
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
      bool kept = false;
      if (hr == S_OK && user && session) {
        std::lock_guard guard(s.lock);
        if (s.revoked) {
          hr = CO_E_OBJNOTCONNECTED;
        } else {
          s.user = user;
          s.session = session;
          kept = true;
        }
      }
      if (!kept) {
        if (user) user->Release();
        if (session) session->Release();
        if (SUCCEEDED(hr)) hr = E_FAIL;
      }
    }
  }
  zek::remote::UnwatchDisconnect(server, sink);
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

  STDMETHOD(LogOn)(LONG, LONG, LONG) override { return salproxy::LogOn(*state_); }
  STDMETHOD(Reserved2)() override { return E_NOTIMPL; }
  STDMETHOD(GetUser)(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    DropGone(*state_);  // a user of a gone server: not logged on
    return AnswerHeld(Held(*state_, &State::user), riid, out, S_OK);
  }
  STDMETHOD(GetSession)(LONG, REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    const HRESULT hr = salproxy::LogOn(*state_);
    return FAILED(hr) ? hr : AnswerHeld(Held(*state_, &State::session), riid, out, E_FAIL);
  }
  STDMETHOD(GetSalServer)(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    IUnknown* server = nullptr;
    const HRESULT hr = TakeServer(*state_, &server);
    return FAILED(hr) ? hr : AnswerHeld(server, riid, out, E_FAIL);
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
  std::vector<IUnknown*> held;
  {
    std::lock_guard guard(state_->lock);
    state_->revoked = true;
    held = state_->Take();
  }
  State::Release(held);
}

}  // namespace zek::salproxy
