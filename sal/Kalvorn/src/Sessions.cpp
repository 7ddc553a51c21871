/*
 * Creates sessions tied to an authenticated user of the server, and keeps a process-wide table
 * from session pointer to user so that the server can answer for a session by its address alone.
 * CreateSalSession builds the object and calls Initialize, which checks the user and enters the
 * pair in the table. FinalRelease takes the pair out again. The table's lock covers each entry,
 * removal and lookup, and a lookup hands back the user with a reference of its own.
 */
#include <Kalvorn/Registration.h>
#include <Kalvorn/Sessions.h>
#include <Kalvorn/Users.h>
#include <Peltrow/Peltrow.h>

#include <framework/fenwith_module.h>

#include <mutex>
#include <unordered_map>

namespace {
constexpr const char16_t* kCreateSource = u"CVyKSalUserFactory::CreateSalSession";

// The live sessions the server made, each with its user (the session holds
// the reference). A session leaves before it is destroyed, so one found here
// under the lock is alive. Never destroyed: a session may end in a static
// destructor.
struct OwnSessionTable {
  std::mutex lock;
  std::unordered_map<IVyKSalSession*, IVyKSalUser*> users;
};
OwnSessionTable& OwnSessions() {
  static auto* table = new OwnSessionTable();
  return *table;
}
}  // namespace

// A second entry for the same session replaces the user stored before.
void KalvornEnterOwnSession(IVyKSalSession* session, IVyKSalUser* user) {
  OwnSessionTable& table = OwnSessions();
  std::lock_guard guard(table.lock);
  table.users[session] = user;
}

// Erasing a session that was never entered does nothing, so one whose Initialize failed can pass
// through here too.
void KalvornLeaveOwnSession(IVyKSalSession* session) {
  OwnSessionTable& table = OwnSessions();
  std::lock_guard guard(table.lock);
  table.users.erase(session);
}

// Finds the user by comparing addresses, without calling into the session. The AddRef happens
// under the lock: an ending session must take this lock to leave before it releases its user, so
// the user cannot go away between the lookup and the AddRef.
HRESULT KalvornOwnSessionUser(IVyKSalSession* session, IVyKSalUser** user) {
  if (user == nullptr) return E_POINTER;
  *user = nullptr;
  OwnSessionTable& table = OwnSessions();
  std::lock_guard guard(table.lock);
  auto found = table.users.find(session);
  if (session == nullptr || found == table.users.end() || found->second == nullptr) return E_ACCESSDENIED;
  *user = found->second;
  (*user)->AddRef();
  return S_OK;
}

// While the server has no user collection this answers false, so Initialize refuses every user
// until then.
bool KalvornIsServerUser(IUnknown* user) {
  CVyKSalUserCollectionObject* users = KalvornServerUsers();
  return users != nullptr && users->IsOwnUser(user);
}

// --- the session ---------------------------------------------------------

HRESULT WINAPI CVyKSalSession::UpdateRegistry(BOOL b) { return KalvornUpdateRegistry(CLSID_VyKSalSession, b); }

STDMETHODIMP CVyKSalSession::InterfaceSupportsErrorInfo(REFIID riid) {
  return ::IsEqualIID(riid, IID_IVyKSalSession) ? S_OK : S_FALSE;
}

// The table entry goes first. Released in the other order, the user could be gone while a lookup
// still finds it.
void CVyKSalSession::FinalRelease() {
  KalvornLeaveOwnSession(this);
  m_pUser.Release();
}

HRESULT CVyKSalSession::Initialize(IVyKSalUser* ipSalUser) {
  if (ipSalUser == nullptr) {
    FenwithModule()->TraceW(eCatError, u"%s", u"CVyKSalSession::Initialize: ipSalUser cannot be NULL.");
    return E_POINTER;
  }
  // A user object of the client's own making could answer IsAuthenticated as it
  // likes: only the server's own users get a session.
  if (!KalvornIsServerUser(ipSalUser)) return E_ABORT;
  if (m_pUser.p != ipSalUser) m_pUser = ipSalUser;
  CHAR authenticated = 0;
  // A failing call is passed on unchanged, while a plain "not authenticated" becomes E_ABORT.
  HRESULT hr = m_pUser->IsAuthenticated(&authenticated);
  if (FAILED(hr)) return hr;
  if (!authenticated) return E_ABORT;
  // From here the server answers for this session's user by the pointer.
  KalvornEnterOwnSession(this, m_pUser);
  return S_OK;
}

STDMETHODIMP CVyKSalSession::GetSessionUser(IVyKSalUser** oppSalUser) {
  if (oppSalUser == nullptr)
    return FenwithModule()->ErrorW(E_INVALIDARG, IID_IVyKSalSession, u"CVyKSalSession::GetSessionUser", u"%s",
                                   u"Invalid argument oppSalUser cannot be NULL.");
  // A session that has not stored a user answers S_FALSE and leaves the output unwritten. On S_OK
  // the caller owns the added reference.
  if (!m_pUser) return S_FALSE;
  *oppSalUser = m_pUser;
  m_pUser.p->AddRef();
  return S_OK;
}

STDMETHODIMP CVyKSalSession::GetSessionType(LONG* oeSessionType) {
  if (oeSessionType == nullptr)
    return FenwithModule()->ErrorW(E_INVALIDARG, IID_IVyKSalSession, u"CVyKSalSession::GetSessionType", u"%s",
                                   u"Invalid argument oeSessionType cannot be NULL.");
  // Only the short start-up type is reported as itself; whatever else the hook returns becomes 0.
  if (!m_pUser) return S_FALSE;
  *oeSessionType = HookReg_GetSessionType() == kSessionTypeShortStartUp ? kSessionTypeShortStartUp : 0;
  return S_OK;
}

// --- its class object ------------------------------------------------------

STDMETHODIMP CVyKSalSessionFactory::CreateInstance(LPUNKNOWN, REFIID, void** oppvObj) {
  if (oppvObj == nullptr)
    return FenwithModule()->ErrorW(E_POINTER, IID_IVyKSalSessionFactory, u"CVyKSalSessionFactory:::CreateInstance",
                                   u"%s", u"Bad pointer parameter: oppvObj");
  *oppvObj = nullptr;
  // Generic creation is refused because its signature has no place for the user a session needs;
  // CreateSalSession takes one.
  return E_FAIL;
}

STDMETHODIMP CVyKSalSessionFactory::InterfaceSupportsErrorInfo(REFIID riid) {
  return ::IsEqualIID(riid, IID_IVyKSalSessionFactory) ? S_OK : S_FALSE;
}

STDMETHODIMP CVyKSalSessionFactory::CreateSalSession(IVyKSalUser* ipSalUser, REFIID iRiid, void** oppSession) {
  auto raise = [](HRESULT hr, const char16_t* text) {
    return FenwithModule()->ErrorW(hr, IID_IVyKSalSessionFactory, kCreateSource, u"%s", text);
  };
  if (ipSalUser == nullptr || oppSession == nullptr) return raise(E_POINTER, u"Bad pointer parameter(s)");
  *oppSession = nullptr;
  ATL::CComObject<CVyKSalSession>* session = nullptr;
  HRESULT hr = ATL::CComObject<CVyKSalSession>::CreateInstance(&session);
  if (FAILED(hr) || session == nullptr)
    return raise(FAILED(hr) ? hr : E_FAIL, u"Unable to create an Session Object.");
  // ATL creates the object with a count of zero. This reference keeps it alive through Initialize
  // and QueryInterface.
  session->AddRef();
  hr = session->Initialize(ipSalUser);
  if (FAILED(hr)) {
    session->Release();
    return raise(hr, u"Unable to properly initialize the newly created SAL Session object.");
  }
  hr = session->QueryInterface(iRiid, oppSession);
  // Drops the construction reference. After a successful query the count goes from 2 to 1, the
  // caller's; after a failed one it reaches 0, and FinalRelease takes the session out of the
  // table.
  session->Release();
  if (FAILED(hr)) {
    *oppSession = nullptr;
    OLECHAR text[100] = {};
    ::StringFromGUID2(iRiid, text, 100);
    return FenwithModule()->ErrorW(hr, IID_IVyKSalSessionFactory, kCreateSource, u"Interface not supported:\r\n%s",
                                   text);
  }
  return hr;
}
