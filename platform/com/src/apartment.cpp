// Interfaces handed between threads (see <com/apartment.h>).
#include <objbase.h>
#include <winuser.h>

#include <com/remoting.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "classtable_internal.h"

namespace {

namespace zr = zek::remote;

constexpr UINT kCallMessage = WM_USER + 0x0C0;
constexpr char16_t kCallWindowClass[] = u"ZekApartmentCallWindow";

// One call handed to another thread; lives on the caller's stack.
struct Call {
  virtual HRESULT Run() = 0;
  HRESULT hr = S_OK;
  zek::ReplyWait reply;  // made on the caller's thread

 protected:
  ~Call() = default;
};

template <class F>
struct CallOf final : Call {
  explicit CallOf(F& f) : fn(f) {}
  HRESULT Run() override { return fn(); }
  F& fn;
};

// The door through which calls reach one thread. A thread that ends answers the
// calls still waiting for it, and every later one, with RPC_E_DISCONNECTED.
struct Endpoint {
  DWORD thread = 0;
  HWND window = nullptr;
  std::mutex lock;
  bool alive = true;
  std::set<Call*> pending;

  // Takes the call out of the pending set; false when it was already answered.
  bool Claim(Call* call) {
    std::lock_guard g(lock);
    return pending.erase(call) != 0;
  }
};

LRESULT CallWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != kCallMessage) return DefWindowProcW(window, message, wParam, lParam);
  auto* endpoint = reinterpret_cast<Endpoint*>(wParam);
  auto* call = reinterpret_cast<Call*>(lParam);
  if (!endpoint->Claim(call)) return 0;
  call->hr = call->Run();
  call->reply.Complete();
  return 0;
}

struct ThreadEndpoint {
  std::shared_ptr<Endpoint> endpoint;
  ~ThreadEndpoint() {
    if (!endpoint) return;
    std::lock_guard g(endpoint->lock);
    endpoint->alive = false;
    for (Call* call : endpoint->pending) {
      call->hr = RPC_E_DISCONNECTED;
      call->reply.Complete();
    }
    endpoint->pending.clear();
  }
};
thread_local ThreadEndpoint t_endpoint;

// The calling thread's endpoint, made with its hidden window on first use.
std::shared_ptr<Endpoint> CurrentEndpoint() {
  if (!t_endpoint.endpoint) {
    static std::once_flag once;
    std::call_once(once, [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = &CallWindowProc;
      wc.lpszClassName = kCallWindowClass;
      RegisterClassW(&wc);
    });
    auto endpoint = std::make_shared<Endpoint>();
    endpoint->thread = GetCurrentThreadId();
    endpoint->window = CreateWindowExW(0, kCallWindowClass, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (!endpoint->window) return nullptr;
    t_endpoint.endpoint = std::move(endpoint);
  }
  return t_endpoint.endpoint;
}

// Runs fn on the endpoint's thread and answers its result.
template <class F>
HRESULT RunOn(Endpoint& endpoint, F&& fn) {
  if (endpoint.thread == GetCurrentThreadId()) return fn();
  CallOf<std::remove_reference_t<F>> call(fn);
  {
    std::lock_guard g(endpoint.lock);
    if (!endpoint.alive) return RPC_E_DISCONNECTED;
    endpoint.pending.insert(&call);
  }
  if (!PostMessageW(endpoint.window, kCallMessage, reinterpret_cast<WPARAM>(&endpoint),
                    reinterpret_cast<LPARAM>(static_cast<Call*>(&call)))) {
    if (endpoint.Claim(&call)) return RPC_E_DISCONNECTED;  // else answered meanwhile
  }
  // Calls made back to this thread meanwhile run here.
  call.reply.Wait(t_endpoint.endpoint ? t_endpoint.endpoint->window : nullptr);
  return call.hr;
}

// The interface's generated proxy, when a library registered it for marshalling.
const zr::InterfaceDesc* MarshalledInterface(REFIID riid) {
  static std::mutex lock;
  static std::set<std::u16string> known;  // registrations seen once stay
  std::u16string name = u"Interface\\";
  WCHAR text[40];
  if (!StringFromGUID2(riid, text, 40)) return nullptr;
  name += text;
  const zr::InterfaceDesc* desc = zr::FindInterface(riid);
  if (!desc) return nullptr;
  {
    std::lock_guard g(lock);
    if (known.count(name)) return desc;
  }
  std::u16string value;
  if (!zek::com_detail::ReadClassesRootDefault(name + u"\\ProxyStubClsid32", &value)) return nullptr;
  std::lock_guard g(lock);
  known.insert(std::move(name));
  return desc;
}

// A proxy for an object of another thread; holds one reference on the object,
// given back on the object's thread.
class ApartmentProxy final : public zr::ProxyLink {
 public:
  static IUnknown* Make(const zr::InterfaceDesc* desc, IUnknown* target, std::shared_ptr<Endpoint> endpoint) {
    auto* link = new ApartmentProxy(desc, target, std::move(endpoint));
    link->proxy_ = desc->make(link);
    return link->proxy_;
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override;

  ULONG AddRef() override { return ++refs_; }

  ULONG Release() override {
    const ULONG left = --refs_;
    if (left) return left;
    IUnknown* target = target_;
    if (RunOn(*endpoint_, [target] {
          target->Release();
          return S_OK;
        }) == RPC_E_DISCONNECTED)
      target->Release();  // its thread has ended: nothing else will
    desc_->destroy(proxy_);
    delete this;
    return 0;
  }

  HRESULT Call(const zr::InterfaceDesc& itf, unsigned slot, void** args) override {
    IUnknown* target = target_;
    return RunOn(*endpoint_, [&] { return itf.invoke(target, slot, args); });
  }

 private:
  ApartmentProxy(const zr::InterfaceDesc* desc, IUnknown* target, std::shared_ptr<Endpoint> endpoint)
      : desc_(desc), target_(target), endpoint_(std::move(endpoint)) {}
  ~ApartmentProxy() = default;

  std::atomic<ULONG> refs_{1};
  const zr::InterfaceDesc* desc_;
  IUnknown* target_;
  std::shared_ptr<Endpoint> endpoint_;
  IUnknown* proxy_ = nullptr;
};

// What the receiving thread gets for an object of the endpoint's thread (takes
// over the reference on `object`).
IUnknown* Receive(REFIID riid, IUnknown* object, const std::shared_ptr<Endpoint>& endpoint) {
  const zr::InterfaceDesc* desc = endpoint ? MarshalledInterface(riid) : nullptr;
  if (!desc || endpoint->thread == GetCurrentThreadId()) return object;
  return ApartmentProxy::Make(desc, object, endpoint);
}

HRESULT ApartmentProxy::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, *desc_->iid)) {
    AddRef();
    *ppv = proxy_;
    return S_OK;
  }
  IUnknown* target = target_;
  void* raw = nullptr;
  HRESULT hr = RunOn(*endpoint_, [&] { return target->QueryInterface(riid, &raw); });
  if (FAILED(hr)) return hr;
  *ppv = Receive(riid, static_cast<IUnknown*>(raw), endpoint_);
  return hr;
}

constexpr IID kIID_MarshalStream = MakeGuid("{B0D4B0A3-6C41-4F7E-9E3A-1B5F7C2D9E10}");

class MarshalStream final : public IStream {
 public:
  MarshalStream(REFIID riid, IUnknown* object, std::shared_ptr<Endpoint> endpoint)
      : iid_(riid), object_(object), endpoint_(std::move(endpoint)) {}

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IStream) || IsEqualGUID(riid, kIID_MarshalStream)) {
      AddRef();
      *ppv = static_cast<IStream*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG left = --refs_;
    if (left == 0) {
      if (IUnknown* object = Take()) Receive(iid_, object, endpoint_)->Release();
      delete this;
    }
    return left;
  }

  // The stream only carries the interface between threads: no bytes.
  STDMETHOD(Read)(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  STDMETHOD(Write)(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  STDMETHOD(Seek)(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHOD(SetSize)(ULARGE_INTEGER) override { return E_NOTIMPL; }
  STDMETHOD(CopyTo)(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHOD(Commit)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Revert)() override { return E_NOTIMPL; }
  STDMETHOD(LockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(UnlockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Stat)(STATSTG*, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Clone)(IStream**) override { return E_NOTIMPL; }

  IUnknown* Take() { return std::exchange(object_, nullptr); }
  const IID& iid() const { return iid_; }
  const std::shared_ptr<Endpoint>& endpoint() const { return endpoint_; }

 private:
  ~MarshalStream() = default;
  std::atomic<ULONG> refs_{1};
  IID iid_;
  IUnknown* object_;
  std::shared_ptr<Endpoint> endpoint_;
};

}  // namespace

STDAPI CoMarshalInterThreadInterfaceInStream(REFIID riid, LPUNKNOWN pUnk, LPSTREAM* ppStm) {
  if (!ppStm) return E_INVALIDARG;
  *ppStm = nullptr;
  if (!pUnk) return E_INVALIDARG;
  void* object = nullptr;
  HRESULT hr = pUnk->QueryInterface(riid, &object);
  if (FAILED(hr)) return hr;
  std::shared_ptr<Endpoint> endpoint;
  // Only a single-threaded apartment binds its objects to its thread; what a
  // thread of the multithreaded apartment (or of none) hands on stays direct.
  if (zek::CurrentApartment() == zek::Apartment::SingleThreaded && MarshalledInterface(riid)) {
    endpoint = CurrentEndpoint();
    if (!endpoint) {
      static_cast<IUnknown*>(object)->Release();
      return E_OUTOFMEMORY;
    }
  }
  *ppStm = new MarshalStream(riid, static_cast<IUnknown*>(object), std::move(endpoint));
  return S_OK;
}

STDAPI CoGetInterfaceAndReleaseStream(LPSTREAM pStm, REFIID iid, LPVOID* ppv) {
  if (!pStm) return E_INVALIDARG;
  if (!ppv) {
    pStm->Release();
    return E_INVALIDARG;
  }
  *ppv = nullptr;
  MarshalStream* stream = nullptr;
  HRESULT hr = pStm->QueryInterface(kIID_MarshalStream, reinterpret_cast<void**>(&stream));
  if (FAILED(hr)) {
    pStm->Release();
    return E_INVALIDARG;
  }
  IUnknown* object = stream->Take();
  if (!object) {
    hr = CO_E_OBJNOTCONNECTED;  // unmarshalled once already
  } else {
    IUnknown* received = Receive(stream->iid(), object, stream->endpoint());
    if (IsEqualGUID(iid, stream->iid())) {
      *ppv = received;
      hr = S_OK;
    } else {
      hr = received->QueryInterface(iid, ppv);
      received->Release();
    }
  }
  stream->Release();
  pStm->Release();
  return hr;
}
