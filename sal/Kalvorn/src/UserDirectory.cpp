// The user directory: the published one (tests), else the server's own users
// and sessions.
#include <Kalvorn/Persons.h>
#include <Kalvorn/Sessions.h>
#include <Kalvorn/UserDirectory.h>
#include <Kalvorn/Users.h>

#include <Peltrow/Peltrow.h>

#include <atomic>

namespace {

// A session the server makes for itself to read its own configuration: it
// stands for the user without marking it authenticated, and no client ever
// holds it.
class ATL_NO_VTABLE CKalvornInternalSession : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                              public IVyKSalSession {
 public:
  // Only IVyKSalSession and, as in any COM map, IUnknown can be asked for; a query for another
  // interface fails.
  BEGIN_COM_MAP(CKalvornInternalSession)
  COM_INTERFACE_ENTRY(IVyKSalSession)
  END_COM_MAP()

  ATL::CComPtr<IVyKSalUser> user;

  // Pairs with the KalvornEnterOwnSession call that CreateSession makes for each internal session.
  // It runs once the last reference is gone.
  void FinalRelease() { KalvornLeaveOwnSession(this); }

  STDMETHOD(GetSessionUser)(IVyKSalUser** oppSalUser) override {
    if (oppSalUser == nullptr) return E_INVALIDARG;
    *oppSalUser = user;
    // The line above copies the bare pointer, so the caller's reference has to be added by hand. A
    // session without a user hands back null and S_FALSE, with nothing to release.
    if (user) user.p->AddRef();
    return user ? S_OK : S_FALSE;
  }
  STDMETHOD(GetSessionType)(LONG* oeSessionType) override {
    if (oeSessionType == nullptr) return E_INVALIDARG;
    *oeSessionType = static_cast<LONG>(HookReg_GetSessionType());
    return S_OK;
  }
};

// Answers from the server's own objects and keeps no data of its own, so the one static instance
// below can serve all callers. Arguments arrive as IUnknown and are queried for IVyKSalUser first,
// which turns a null or foreign object into E_INVALIDARG.
class CServerUserDirectory : public ISalUserDirectory {
 public:
  HRESULT GetUserCollection(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    CVyKSalUserCollectionObject* users = KalvornServerUsers();
    return users ? users->QueryInterface(riid, out) : E_FAIL;
  }
  bool HasUserCollection() override { return KalvornServerUsers() != nullptr; }
  HRESULT FindUser(BSTR login, BSTR domain, REFIID riid, void** user) override {
    CVyKSalUserCollectionObject* users = KalvornServerUsers();
    // Cleared before the lookup, so a caller that gets E_FAIL for want of a collection also finds
    // null here.
    if (user) *user = nullptr;
    return users ? users->GetSalUserWithLoginName(login, domain, riid, user) : E_FAIL;
  }
  bool IsServerUser(IUnknown* user) override { return KalvornIsServerUser(user); }
  HRESULT MarkAuthenticated(IUnknown* user, BSTR identity) override {
    // OwnUser gives null for an object the server does not hold, so only its own users can be
    // marked.
    CVyKSalUser* object = OwnUser(user);
    return object ? object->MarkAuthenticated(identity) : E_INVALIDARG;
  }
  HRESULT CreateSession(IUnknown* user, bool internal, REFIID riid, void** session) override {
    if (session == nullptr) return E_POINTER;
    *session = nullptr;
    ATL::CComQIPtr<IVyKSalUser> salUser(user);
    if (!salUser) return E_INVALIDARG;
    if (internal) {
      ATL::CComObject<CKalvornInternalSession>* object = nullptr;
      HRESULT hr = ATL::CComObject<CKalvornInternalSession>::CreateInstance(&object);
      if (FAILED(hr)) return hr;
      object->user = salUser;
      // CreateInstance returns an object with a count of zero, and this is its first reference.
      // Without it, a passing AddRef and Release in the calls below would destroy the object. If
      // QueryInterface fails, leaving the scope releases it and FinalRelease undoes the entry.
      ATL::CComPtr<IUnknown> hold(object->GetUnknown());
      KalvornEnterOwnSession(object, salUser);
      return object->QueryInterface(riid, session);
    }
    ATL::CComPtr<IVyKSalSessionFactory> factory;
    // An ordinary session comes from the registered class object, asked for by its own factory
    // interface because IClassFactory has no way to pass the user along.
    HRESULT hr = ::CoGetClassObject(CLSID_VyKSalSession, CLSCTX_LOCAL_SERVER, nullptr, __uuidof(IVyKSalSessionFactory),
                                    reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    return factory->CreateSalSession(salUser, riid, session);
  }
  // Only the server's own sessions answer, from what the server holds: a
  // client's object is never called (it could name any user, or never return).
  HRESULT GetSessionUser(IVyKSalSession* session, IUnknown** user) override {
    if (session == nullptr || user == nullptr) return E_INVALIDARG;
    *user = nullptr;
    ATL::CComPtr<IVyKSalUser> salUser;
    HRESULT hr = KalvornOwnSessionUser(session, &salUser);
    *user = salUser.Detach();
    return hr;
  }
  HRESULT GetSessionType(IVyKSalSession* session, LONG* type) override {
    if (session == nullptr) return E_INVALIDARG;
    // The user is fetched only to learn whether the session is the server's own, and is released
    // on return.
    ATL::CComPtr<IVyKSalUser> salUser;
    HRESULT hr = KalvornOwnSessionUser(session, &salUser);
    return FAILED(hr) ? hr : session->GetSessionType(type);
  }
  HRESULT GetUserLoginName(IUnknown* user, BSTR* login) override {
    ATL::CComQIPtr<IVyKSalUser> salUser(user);
    return salUser ? salUser->GetUserLoginName(login) : E_INVALIDARG;
  }
  HRESULT GetUserId(IUnknown* user, LONG* id) override {
    ATL::CComQIPtr<IVyKSalUser> salUser(user);
    return salUser ? salUser->GetUserId(id) : E_INVALIDARG;
  }
  HRESULT GetUserConfiguration(IUnknown* user, REFIID riid, void** manager) override {
    ATL::CComQIPtr<IVyKSalUser> salUser(user);
    return salUser ? salUser->GetConfiguration(riid, manager) : E_INVALIDARG;
  }
  HRESULT CreatePerson(IUnknown** person) override {
    if (person == nullptr) return E_POINTER;
    *person = nullptr;
    // The new person has a count of zero. GetUnknown adds no reference, so the AddRef below makes
    // the caller the first owner.
    ATL::CComObject<CVyKSalPerson>* object = nullptr;
    HRESULT hr = ATL::CComObject<CVyKSalPerson>::CreateInstance(&object);
    if (FAILED(hr)) return hr;
    *person = object->GetUnknown();
    (*person)->AddRef();
    return S_OK;
  }
  HRESULT InitializePerson(IUnknown* person, LONG id, BSTR connection, IKalvornDatabase* database) override {
    ATL::CComQIPtr<IVyKSalPerson> salPerson(person);
    if (!salPerson) return E_INVALIDARG;
    return static_cast<CVyKSalPerson*>(salPerson.p)->Initialize(id, connection, database);
  }

 private:
  // The downcast is valid only for objects of this class, so membership is checked before it. The
  // result carries no reference, since salUser releases its own on return; the caller must keep
  // `user` alive while using it.
  static CVyKSalUser* OwnUser(IUnknown* user) {
    if (!KalvornIsServerUser(user)) return nullptr;
    ATL::CComQIPtr<IVyKSalUser> salUser(user);
    return salUser ? static_cast<CVyKSalUser*>(salUser.p) : nullptr;
  }
};

CServerUserDirectory g_serverDirectory;
// Null means nothing is published. The pointer is not counted, so whoever publishes a directory
// must keep it alive while it can still be in use.
std::atomic<ISalUserDirectory*> g_directory{nullptr};

}  // namespace

// The acquire load pairs with the exchange below: a thread that sees a published directory also
// sees everything written to it before it was published.
ISalUserDirectory* SalUserDirectory() {
  ISalUserDirectory* published = g_directory.load(std::memory_order_acquire);
  return published ? published : &g_serverDirectory;
}

// Returns the directory published before, or null, so a caller can put it back afterwards.
// Publishing null brings the server's own directory back.
ISalUserDirectory* PublishSalUserDirectory(ISalUserDirectory* directory) {
  return g_directory.exchange(directory, std::memory_order_acq_rel);
}
