// A SAL server stand-in in a process of its own that takes authentication
// requests and never answers them: serves its class, and the SAL server's, as
// a local server, writes "r" to stdout once it does and "a" for each request
// taken, and waits to be killed.
#include <objbase.h>
#include <ocidl.h>
#include <unistd.h>

#include <VyKSalServer.h>
#include <com/function_factory.h>

#include <atomic>
#include <cstring>

#include "silent_server.h"

namespace {

class Silent final : public IVyKSalAuthentication, public IConnectionPointContainer, public IConnectionPoint {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(IVyKSalAuthentication)))
      *ppv = static_cast<IVyKSalAuthentication*>(this);
    else if (IsEqualIID(riid, IID_IConnectionPointContainer))
      *ppv = static_cast<IConnectionPointContainer*>(this);
    else if (IsEqualIID(riid, IID_IConnectionPoint))
      *ppv = static_cast<IConnectionPoint*>(this);
    else
      return *ppv = nullptr, E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override { return --refs_; }  // lives as long as the process

  STDMETHOD(GetSecureTicket)(LONG* n, BYTE** ticket) override {
    *ticket = static_cast<BYTE*>(::CoTaskMemAlloc(4));
    if (*ticket == nullptr) return E_OUTOFMEMORY;
    std::memset(*ticket, 7, 4);
    *n = 4;
    return S_OK;
  }
  STDMETHOD(ReleaseSecureTicket)(LONG, BYTE*) override { return S_OK; }
  STDMETHOD(Authenticate)(LONG, BYTE*, BSTR, CHAR, GUID, SalDialogScheme*, CHAR) override { return Taken(); }
  STDMETHOD(GetSalUser)(LONG, BYTE*, LONG, BYTE*, REFIID, void** out) override { return *out = nullptr, E_FAIL; }
  STDMETHOD(GetSalSession)(LONG, BYTE*, LONG, BYTE*, REFIID, void** out) override { return *out = nullptr, E_FAIL; }
  STDMETHOD(Reserved1)(LONG, LONG, LONG, LONG) override { return E_NOTIMPL; }
  STDMETHOD(AuthenticateEx)(LONG, BYTE*, BSTR, GUID, ULONG, SalDialogScheme*) override { return Taken(); }

  STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** out) override { return *out = nullptr, E_NOTIMPL; }
  STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** out) override {
    *out = nullptr;
    if (!IsEqualIID(riid, __uuidof(IVyKSalServerEvents))) return CONNECT_E_NOCONNECTION;
    *out = this;
    AddRef();
    return S_OK;
  }
  STDMETHOD(GetConnectionInterface)(IID* iid) override { return *iid = __uuidof(IVyKSalServerEvents), S_OK; }
  STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** out) override {
    *out = this;
    AddRef();
    return S_OK;
  }
  STDMETHOD(Advise)(IUnknown*, DWORD* cookie) override { return *cookie = 1, S_OK; }  // the sink is never called
  STDMETHOD(Unadvise)(DWORD) override { return S_OK; }
  STDMETHOD(EnumConnections)(IEnumConnections** out) override { return *out = nullptr, E_NOTIMPL; }

 private:
  static HRESULT Taken() {
    return ::write(1, "a", 1) == 1 ? S_OK : E_FAIL;
  }
  std::atomic<ULONG> refs_{1};
};

}  // namespace

int main() {
  if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  static Silent server;
  IClassFactory* factory = zek::com::NewClassFactory([](REFIID riid, void** ppv) { return server.QueryInterface(riid, ppv); });
  DWORD cookie = 0;
  if (FAILED(::CoRegisterClassObject(kSilentServerClsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
    return 2;
  DWORD asSal = 0;
  if (FAILED(::CoRegisterClassObject(__uuidof(VyKSalServer), factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &asSal)))
    return 4;
  if (::write(1, "r", 1) != 1) return 3;
  for (;;) ::pause();
}
