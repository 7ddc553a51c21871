#pragma once
// The single-user SAL proxy of this process: the class VyKSalSingleUserProxy
// served as a running in-process class object, whose objects give the primary
// user's SAL user, session and server.
//
// Log-on (slot 3) authenticates the primary user through the SAL server's own
// authentication (ticket, request, the server's answer event, then the user
// and session for the handle it sent): on a disc that is the disc's user, on
// other sessions the account the process runs for. User and session are kept
// for the registration's life, so every proxy object answers the same. Until
// someone logs on, GetUser gives null; GetSession logs on first.
//
//   zek::salproxy::Registration proxy;   // answers from VyKSalServer (activated with every context)
//   proxy.Register();
//   CComPtr<IVyKSalSingleUserProxy> p;
//   CoCreateInstance(__uuidof(VyKSalSingleUserProxy), nullptr, CLSCTX_ALL,
//                    __uuidof(IVyKSalSingleUserProxy), (void**)&p);
//   p->LogOn(0, 0, 0);
//
// Tests may put any object with the server's interfaces behind it:
// Registration(fakeServer), or Registration(fakeServer, user, session) with
// the user already logged on.
#include <objbase.h>

#include <SalSingleUserProxy.h>
#include <VyKSalUsers.h>

#include <memory>

namespace zek::salproxy {

class Registration {
 public:
  // Proxies answer from `server` (an object answering IVyKSalAuthentication,
  // IConnectionPointContainer with IVyKSalServerEvents, and whatever
  // GetSalServer is asked for); null: the class VyKSalServer, activated at
  // first need.
  explicit Registration(IUnknown* server = nullptr);
  // As above, with `user` and `session` logged on from the start (a test's
  // fakes need no authentication then).
  Registration(IUnknown* server, IVyKSalUser* user, IVyKSalSession* session);
  ~Registration();  // revokes
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // Serves the class in this process (in-process context); a second call
  // while registered changes nothing.
  HRESULT Register();
  // Stops serving it and lets go of the server, user and session; proxy
  // objects still held answer as if nobody were logged on and no server ran.
  void Revoke();

  struct State;

 private:
  std::shared_ptr<State> state_;
  IClassFactory* factory_ = nullptr;
  DWORD cookie_ = 0;
};

}  // namespace zek::salproxy
