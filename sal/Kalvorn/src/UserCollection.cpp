/*
 * Loads the domains and users from the database once, sorts the users into active and inactive
 * maps, and serves lookups by id or login as well as enumerations. Initialize runs the load under
 * m_initLock; until it has succeeded, those lookups and enumerations return S_FALSE. The maps own
 * the user objects, while the login indexes and the identity table only point at them.
 * EnumUsersWithActivities gets names from the back-end authentication component and resolves them
 * through the login lookup.
 */
#include <Kalvorn/RecordAuto.h>
#include <Kalvorn/Registration.h>
#include <Kalvorn/Stopwatch.h>
#include <Kalvorn/Users.h>

#include <framework/create_running.h>
#include <oleauto.h>
#include <win32/text.h>

#include <cstring>
#include <new>

namespace {

constexpr const char16_t* kLoadSource = u"CVyKSalUserCollection::GetAllUsersAndDomainsFromDb";

// The maps' read lock for a scope.
class MapsReadLock {
 public:
  // Entering here and leaving in the destructor keeps the pair matched on early returns and
  // exceptions. The host is held by reference and must outlive this object.
  explicit MapsReadLock(CEnumXHostCreator& host) : m_host(host) { m_host.EnterReadLock(); }
  ~MapsReadLock() { m_host.LeaveReadLock(); }
  // A copy would leave the lock a second time.
  MapsReadLock(const MapsReadLock&) = delete;
  MapsReadLock& operator=(const MapsReadLock&) = delete;

 private:
  CEnumXHostCreator& m_host;
};

}  // namespace

HRESULT WINAPI CVyKSalUserCollection::UpdateRegistry(BOOL b) {
  return KalvornUpdateRegistry(CLSID_VyKSalUserCollection, b);
}

STDMETHODIMP CVyKSalUserCollection::InterfaceSupportsErrorInfo(REFIID riid) {
  return ::IsEqualIID(riid, IID_IVyKSalUserCollection) ? S_OK : S_FALSE;
}

HRESULT CVyKSalUserCollection::FinalConstruct() {
  // ATL's address-of operator on a smart pointer asserts in debug builds that the pointer is null,
  // hence the release before it is passed on below.
  m_pAuth.Release();
  HRESULT hr = framework::CreateRunningInstance(__uuidof(VyKSalBackendAuth), &m_pAuth);
  if (FAILED(hr)) {
    m_pAuth.Release();
    FenwithModule()->TraceW(eCatError,
                            u"CVyKSalUserCollection::FinalConstruct: Unable to create instance of Sal Backend Auth "
                            u"component: HRESULT %x.",
                            hr);
  }
  return hr;
}

void CVyKSalUserCollection::FinalRelease() { Clear(); }

// The order matters: the enumerators are notified while the maps are still whole, and the login
// and identity tables, which hold plain pointers, are emptied before the users they point at are
// deleted.
void CVyKSalUserCollection::Clear() {
  m_pDatabase.Release();
  m_pAuth.Release();
  m_activeUsersEnum.NotifyEnums(kEnumXEventGone, nullptr);
  m_activeLogins.clear();
  m_inactiveLogins.clear();
  {
    // Exclusive, because OwnUser reads this table under a shared lock. The inner scope gives the
    // lock back before any user is destroyed.
    std::unique_lock identities(m_identitiesLock);
    m_identities.clear();
  }
  // The maps are the owners, so users are deleted here rather than released.
  for (UserMap* users : {&m_activeUsers, &m_inactiveUsers}) {
    for (auto& [id, user] : *users) delete user;
    users->clear();
  }
  m_domains.clear();
}

// Waits on the lock Initialize holds for the whole load, so a caller arriving meanwhile blocks and
// then sees the outcome, with the maps completely filled if the answer is true.
bool CVyKSalUserCollection::IsInitialized() {
  util::CXMutexLock lock(m_initLock);
  return m_bInitialized;
}

HRESULT CVyKSalUserCollection::Initialize(BSTR ibstrConnection, IKalvornDatabase* ipDatabase) {
  if (ipDatabase == nullptr) {
    FenwithModule()->TraceW(eCatError, u"%s", u"CVyKSalUserCollection:Initialize: Invalid Parameter.");
    return E_INVALIDARG;
  }
  util::CXMutexLock lock(m_initLock);
  // Once loaded, a further call succeeds without looking at its arguments: the first connection
  // and database stay.
  if (m_bInitialized) return S_OK;
  // Both members are set before the load because the load reads them.
  m_connection = ibstrConnection;
  m_pDatabase = ipDatabase;
  HRESULT hr = GetAllUsersAndDomainsFromDb();
  if (FAILED(hr)) {
    FenwithModule()->TraceW(eCatError, u"%s",
                            u"CVyKSalUserCollection:Initialize: Failed to retrieve all Users from the database.");
    // The flag stays false, so a later call runs the load again with the connection and database
    // it brings.
    return hr;
  }
  m_bInitialized = true;
  return hr;
}

// The load. A retry after a failed load skips the ids either map already holds
// and deletes a user that could not be initialised, so it neither duplicates
// nor leaks.
HRESULT CVyKSalUserCollection::GetAllUsersAndDomainsFromDb() {
  if (!m_pDatabase) return S_FALSE;
  LONG domainCount = 0, userCount = 0;
  tagVyKBSDomain* domains = nullptr;
  tagVyKBSPersonUser* users = nullptr;
  HRESULT hr = S_OK;
  // Records how the load ended, so that unlocking, freeing and tracing happen once below: 0
  // success, 1 the database read failed, 2 no user object, 3 the user could not be initialised, 4
  // an exception.
  int kind = 0;
  LONG failedId = 0;
  // Held over the database read as well as the filling, so holders of the maps' read lock wait for
  // the whole load.
  m_activeUsersEnum.EnterWriteLockAddChange();
  try {
    hr = m_pDatabase->GetAllPersonUserAndDomain(m_connection, 0, &domainCount, &domains, &userCount, &users);
    if (FAILED(hr)) kind = 1;
    for (LONG i = 0; kind == 0 && i < domainCount; ++i)
      if (m_domains.count(domains[i].pkDomainId_) == 0) m_domains.emplace(domains[i].pkDomainId_, domains[i]);
    for (LONG i = 0; kind == 0 && i < userCount; ++i) {
      const tagVyKBSPersonUser& row = users[i];
      const LONG id = static_cast<LONG>(row.pkPersonId_);
      // Also catches an id that appears twice in the same result: the first row wins. An id
      // therefore sits in at most one of the two maps.
      if (m_activeUsers.count(id) != 0 || m_inactiveUsers.count(id) != 0) continue;
      // Set before the attempt so that the traces for kinds 2 and 3 can name the user.
      failedId = id;
      CVyKSalUserObject* user = nullptr;
      hr = CVyKSalUserObject::CreateInstance(&user);
      if (FAILED(hr) || user == nullptr) {
        kind = 2;
        break;
      }
      // Relies on the domains having been filled first. A row whose domain is unknown gets an
      // empty domain name instead of failing the load.
      auto domain = m_domains.find(row.fkDomainId_);
      ATL::CComBSTR domainName(domain != m_domains.end() ? domain->second.wsDomainName_ : u"");
      hr = user->Initialize(row.userLogin_, domainName, &row);
      CHAR active = 0;
      // The active flag is asked for only after a successful Initialize. S_FALSE means it gave no
      // usable answer, and the check below treats that like a failure.
      if (SUCCEEDED(hr) && user->IsUserActive(&active) == S_FALSE) hr = S_FALSE;
      if (hr != S_OK) {
        // No map holds the user yet, so nothing else would delete it.
        delete user;
        kind = 3;
        break;
      }
      // Guards the user while the login key is built and the map entry allocated, since either may
      // throw.
      std::unique_ptr<CVyKSalUserObject> owned(user);
      std::string login = KalvornLoginKey(row.userLogin_);
      UserMap& map = active ? m_activeUsers : m_inactiveUsers;
      LoginMap& logins = active ? m_activeLogins : m_inactiveLogins;
      // The id was checked against both maps above, so this inserts. The position is kept in the
      // login entry.
      auto position = map.emplace(id, user).first;
      owned.release();  // the map owns it now
      {
        std::unique_lock identities(m_identitiesLock);
        // Two keys lead to the same user: its COM identity and its IVyKSalUser pointer. The second
        // lets OwnUser recognise the pointer callers usually hold without a query. Should both be
        // the same address, the second emplace changes nothing.
        m_identities.emplace(user->GetUnknown(), user);
        m_identities.emplace(static_cast<IVyKSalUser*>(user), user);
      }
      // One login can exist in several domains, so each key holds a list. A login "reader" in the
      // domains EAST and WEST gives one key with two entries, "east" and "west".
      logins[std::move(login)].push_back(LoginEntry{user, position, KalvornLowered(domainName)});
      FenwithModule()->TraceW(eCatVerbose,
                              active ? u"CVyKSalUserCollection::GetAllUsersAndDomainsFromDb:Found Active User %s with "
                                       u"id %d."
                                     : u"CVyKSalUserCollection::GetAllUsersAndDomainsFromDb:Found InActive User %s "
                                       u"with id %d.",
                              row.userLogin_ ? row.userLogin_ : u"", static_cast<int>(id));
    }
  } catch (...) {
    // Caught here so that the write lock is left and the database's arrays are freed below.
    kind = 4;
  }
  m_activeUsersEnum.LeaveWriteLock();
  if (domains != nullptr) ::CoTaskMemFree(domains);
  if (users != nullptr) {
    // Each record is freed before the array that holds it; the domain array is a single block.
    for (LONG i = 0; i < userCount; ++i) FreeUserRecord(users[i]);
    ::CoTaskMemFree(users);
  }
  if (kind == 0) return S_OK;
  switch (kind) {
    case 1:
      FenwithModule()->TraceW(eCatError, u"%s:Unable to retrieve the records for all the Users from the Database.",
                              kLoadSource);
      break;
    case 2:
      FenwithModule()->TraceW(eCatError,
                              u"CVyKSalUserCollection::GetAllUsersAndDomainsFromDbs:Unable to create Sal User Object "
                              u"for User with Id %d.",
                              static_cast<int>(failedId));
      break;
    case 3:
      FenwithModule()->TraceW(eCatError, u"%s:Unable to initialize Sal User Object (Id %d).", kLoadSource,
                              static_cast<int>(failedId));
      break;
    default:
      FenwithModule()->TraceW(eCatError, u"%s : Unknown error has occurred.", kLoadSource);
      break;
  }
  // hr may still be a success code here: S_FALSE after kind 3, S_OK after an exception. Both
  // become E_FAIL, because Initialize tests with FAILED and would otherwise mark the collection as
  // loaded.
  return FAILED(hr) ? hr : E_FAIL;
}

// Decides whether a pointer belongs to one of this collection's users and returns that user, or
// null. The result carries no reference: the collection keeps ownership.
CVyKSalUserObject* CVyKSalUserCollection::OwnUser(IUnknown* candidate) {
  if (candidate == nullptr) return nullptr;
  {
    // Most callers hold one of the users' own interface pointers: no call into
    // the candidate is needed for those.
    std::shared_lock identities(m_identitiesLock);
    if (auto it = m_identities.find(candidate); it != m_identities.end()) return it->second;
  }
  // COM requires an object to give the same pointer whenever it is asked for IUnknown, so any
  // other interface of a user leads back to the stored identity, while a foreign object yields one
  // that is not in the table. The query runs without the lock because it may enter foreign code.
  ATL::CComPtr<IUnknown> identity;
  if (FAILED(candidate->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) || !identity)
    return nullptr;
  std::shared_lock identities(m_identitiesLock);
  auto it = m_identities.find(identity.p);
  return it != m_identities.end() ? it->second : nullptr;
}

HRESULT CVyKSalUserCollection::GetSalUserWithLoginName(BSTR ibstrLoginName, BSTR ibstrDomainName, REFIID riid,
                                                       void** oppSalUser) {
  if (oppSalUser == nullptr) {
    FenwithModule()->TraceW(eCatError, u"%s",
                            u"CVyKSalUserCollection::GetSalUserWithLoginName:  oppSalUser cannot be NULL");
    return E_POINTER;
  }
  *oppSalUser = nullptr;
  if (!IsInitialized()) return S_FALSE;
  HRESULT hr = S_FALSE;
  try {
    // Login and domain go through the same conversions as in the load; otherwise the keys would
    // not meet.
    const std::string login = KalvornLoginKey(ibstrLoginName);
    const std::u16string domain = KalvornLowered(ibstrDomainName);
    // No lock: the maps are filled under the initialisation lock and never
    // change once the collection is initialised (IsInitialized took that lock).
    auto entries = m_activeLogins.find(login);
    // The loop does not stop at a match, so hr and the output come from the last one. With entries
    // in domains a, b and a, a request for a queries the first and the third and returns the
    // third.
    for (size_t i = 0; entries != m_activeLogins.end() && i < entries->second.size(); ++i) {
      const LoginEntry& entry = entries->second[i];
      CVyKSalUserObject* user = entry.user;
      if (user == nullptr) continue;
      // The OLE string comparison (VarBstrCmp's), which answers equal texts at once.
      if (zek::CollateCompareFlags(entry.domain, domain, 0) != 0) continue;
      if (*oppSalUser != nullptr) {
        // A later match replaces an earlier one.
        static_cast<IUnknown*>(*oppSalUser)->Release();
        *oppSalUser = nullptr;
      }
      hr = user->QueryInterface(riid, oppSalUser);
      if (FAILED(hr))
        FenwithModule()->TraceW(eCatError,
                                u"CVyKSalUserCollection::GetUserWithLoginName:  Failed to retrieve Sal User with given "
                                u"user name %s and domain %s.",
                                ibstrLoginName ? ibstrLoginName : u"", ibstrDomainName ? ibstrDomainName : u"");
    }
  } catch (...) {
    hr = E_OUTOFMEMORY;
  }
  return hr;
}

// The caller must hold the maps' read lock. An unknown id gives S_FALSE without an error report
// and leaves the output untouched, which lets GetAnyUserWithId go on to the other map.
HRESULT CVyKSalUserCollection::FindById(const UserMap& users, LONG id, REFIID riid, void** out) {
  auto it = users.find(id);
  if (it == users.end() || it->second == nullptr) return S_FALSE;
  HRESULT hr = it->second->QueryInterface(riid, out);
  if (FAILED(hr))
    FenwithModule()->ErrorW(hr, IID_IVyKSalUserCollection, u"CVyKSalUserCollection::GetUserWithId",
                            u"Failed to retrieve Sal User with given Sal User Id %d.", static_cast<int>(id));
  return hr;
}

STDMETHODIMP CVyKSalUserCollection::GetSalUserWithId(IVyKSalSession* ipSession, LONG inUserId, REFIID iRiid,
                                                     void** oppSalUser) {
  if (ipSession == nullptr || oppSalUser == nullptr)
    return FenwithModule()->ErrorW(E_POINTER, IID_IVyKSalUserCollection, u"CVyKSalUserCollection::GetSalUserWithId",
                                   u"%s", u"oppSalUser and ipSession cannot be NULL");
  *oppSalUser = nullptr;
  if (!IsInitialized()) return S_FALSE;
  // The object lock comes before the maps' lock, here and in the other methods that take both.
  // Reversing the order in one of them could deadlock two threads.
  ObjectLock lock(this);
  MapsReadLock maps(m_activeUsersEnum);
  HRESULT hr = FindById(m_activeUsers, inUserId, iRiid, oppSalUser);
  return hr;
}

STDMETHODIMP CVyKSalUserCollection::GetAnyUserWithId(IVyKSalSession* ipSession, LONG inUserId, REFIID iRiid,
                                                     void** oppSalUser) {
  if (ipSession == nullptr || oppSalUser == nullptr)
    return FenwithModule()->ErrorW(E_POINTER, IID_IVyKSalUserCollection, u"CVyKSalUserCollection::GetAnyUserWithId",
                                   u"%s", u"oppSalUser and ipSession cannot be NULL");
  *oppSalUser = nullptr;
  if (!IsInitialized()) return S_FALSE;
  HRESULT hr = GetSalUserWithId(ipSession, inUserId, iRiid, oppSalUser);
  // S_FALSE means the id is not among the active users. A found user or a failed query ends the
  // search here. The call above has given its locks back, so they are taken anew for the inactive
  // map.
  if (hr != S_FALSE) return hr;
  ObjectLock lock(this);
  MapsReadLock maps(m_activeUsersEnum);
  hr = FindById(m_inactiveUsers, inUserId, iRiid, oppSalUser);
  return hr;
}

STDMETHODIMP CVyKSalUserCollection::GetSalUsersWithLoginName(IVyKSalSession* ipSession, BSTR ibstrLoginName,
                                                             REFIID iRiid, ULONG* opnCount, IUnknown*** oppSalUsers) {
  constexpr const char16_t* kSource = u"CVyKSalUserCollection::GetSalUsersWithLoginName";
  if (ipSession == nullptr || opnCount == nullptr || oppSalUsers == nullptr)
    return FenwithModule()->ErrorW(E_POINTER, IID_IVyKSalUserCollection, kSource, u"%s",
                                   u"oppSalUser and ipSession cannot be NULL");
  *opnCount = 0;
  *oppSalUsers = nullptr;
  if (!IsInitialized()) return S_FALSE;
  const OLECHAR* loginText = ibstrLoginName ? ibstrLoginName : u"";
  // Plain pointers without references. The collection keeps the users alive, and the caller's
  // references come from the queries below.
  std::vector<CVyKSalUserObject*> found;
  IUnknown** array = nullptr;
  // Counts the array elements that hold a reference, and lives outside the try block so that the
  // cleanup can use it.
  ULONG made = 0;
  const char16_t* failure = nullptr;
  bool queryFailed = false;
  try {
    const std::string login = KalvornLoginKey(ibstrLoginName);
    ObjectLock lock(this);
    MapsReadLock maps(m_activeUsersEnum);
    // Only active users are collected, whatever their domain.
    if (auto entries = m_activeLogins.find(login); entries != m_activeLogins.end())
      for (const LoginEntry& entry : entries->second)
        if (entry.user != nullptr) found.push_back(entry.user);
    if (!found.empty()) {
      array = static_cast<IUnknown**>(::CoTaskMemAlloc(found.size() * sizeof(IUnknown*)));
      if (array == nullptr) {
        failure = u"Memory Allocation Error. Unable to retrieve Sal Users with Login Name %s.";
      } else {
        std::memset(static_cast<void*>(array), 0, found.size() * sizeof(IUnknown*));
        for (; made < found.size(); ++made) {
          if (FAILED(found[made]->QueryInterface(iRiid, reinterpret_cast<void**>(&array[made])))) {
            failure = u"QueryInterface Error %x. Unable to retrieve Sal Users with Login Name %s.";
            queryFailed = true;
            break;
          }
        }
      }
    }
  } catch (...) {
    failure = u"Unknown Error. Unable to retrieve Sal Users with Login Name %s.";
  }
  if (failure != nullptr) {
    // Releases exactly the references obtained. If the third of three users refuses the interface,
    // made is 2, so elements 0 and 1 are released and the empty third is left alone.
    for (ULONG i = 0; array != nullptr && i < made; ++i) array[i]->Release();
    ::CoTaskMemFree(array);
    // The query's message has two placeholders, the code and the login; the other messages have
    // only the login. The argument lists must follow that.
    if (queryFailed)
      return FenwithModule()->ErrorW(E_FAIL, IID_IVyKSalUserCollection, kSource, failure, E_FAIL, loginText);
    return FenwithModule()->ErrorW(E_FAIL, IID_IVyKSalUserCollection, kSource, failure, loginText);
  }
  if (found.empty()) return S_FALSE;
  *opnCount = static_cast<ULONG>(found.size());
  *oppSalUsers = array;
  // The caller now owns the array and one reference per element: it releases each and then frees
  // the array with CoTaskMemFree.
  return S_OK;
}

STDMETHODIMP CVyKSalUserCollection::EnumUsers(IVyKSalSession* ipSession, REFIID iRiid, void** oppUsersEnum) {
  if (ipSession == nullptr || oppUsersEnum == nullptr)
    return FenwithModule()->ErrorW(E_POINTER, IID_IVyKSalUserCollection, u"CVyKSalUserCollection::EnumUsers", u"%s",
                                   u"oppUsersEnum and ipSession cannot be NULL");
  *oppUsersEnum = nullptr;
  if (!IsInitialized()) return S_FALSE;
  ObjectLock lock(this);
  // The enumerator gets the address of the live map of active users, not a copy, together with the
  // host that carries its lock and the notice Clear sends.
  return CEnumXFactory::CreateEnum<CVyKEnumUsers>(&m_activeUsersEnum, &m_activeUsers, iRiid, oppUsersEnum,
                                                  u"CVyKSalUserCollection: Enumerating Sal Users.");
}

STDMETHODIMP CVyKSalUserCollection::EnumUsersWithActivities(IVyKSalSession* ipSession, ULONG inCount,
                                                            BSTR* ipbstrActivities, REFIID iRiid,
                                                            void** oppUsersEnum) {
  constexpr const char16_t* kSource = u"CVyKSalUserCollection::EnumUsersWithActivities";
  auto raise = [&](HRESULT hr, const char16_t* text) {
    return FenwithModule()->ErrorW(hr, IID_IVyKSalUserCollection, kSource, u"%s", text);
  };
  if (ipSession == nullptr || inCount == 0 || ipbstrActivities == nullptr || oppUsersEnum == nullptr)
    return raise(E_POINTER, u"Invalid Parameter(s).");
  *oppUsersEnum = nullptr;
  if (!IsInitialized()) return S_FALSE;
  if (!m_pAuth) return raise(E_FAIL, u"Unknown Error Occurred.");
  // Started before the back-end call, so the time traced at the end covers that query as well as
  // the resolving of the names.
  CVyKSalStopwatch stopwatch;
  ULONG userCount = 0;
  tagVyKSalBackendUserName* names = nullptr;
  HRESULT hr = m_pAuth->GetUsersWithGivenActivities(inCount, ipbstrActivities, &userCount, &names);
  if (FAILED(hr)) {
    FenwithModule()->TraceW(eCatError,
                            u"CVyKSalUserCollection::EnumUsersWithActivities:  Failed to retrieve list of users who "
                            u"can perform at least one of the given activities.  Call to VyKSalBackendAuth method "
                            u"GetUsersWithGivenActivities failed %x.  The entire user list will be returned instead.",
                            hr);
    return EnumUsers(ipSession, iRiid, oppUsersEnum);
  }
  // Frees the back end's strings and then their array. Every return after a successful back-end
  // call must run this once, before or after the list is dealt with.
  auto freeNames = [&] {
    for (ULONG i = 0; names != nullptr && i < userCount; ++i) {
      ::SysFreeString(names[i].bstrDomain_);
      ::SysFreeString(names[i].bstrLoginName_);
    }
    ::CoTaskMemFree(names);
  };
  // Declared outside the try block so that the handlers can delete it. It is null until created,
  // and deleting null does nothing.
  UserList* list = nullptr;
  try {
    // The requested activities, in lines of about 100 characters.
    std::u16string text;
    // Each activity is followed by a space, and the line goes out once it reaches 100 characters.
    // With activities of 40 characters the text grows to 41, 82 and 123, so the third one triggers
    // the trace.
    for (ULONG i = 0; i < inCount; ++i) {
      text.append(zek::WideView(ipbstrActivities[i])).append(u" ");
      if (text.size() >= 100) {
        FenwithModule()->TraceW(eCatVerbose, u"EnumUsersWithActivities requested: %s", text.c_str());
        text.clear();
        // The prefix is added only when more activities follow; otherwise the trace after the loop
        // would print it alone.
        if (i + 1 < inCount) text = u"(continue from above) ";
      }
    }
    if (!text.empty()) FenwithModule()->TraceW(eCatVerbose, u"EnumUsersWithActivities requested: %s", text.c_str());

    list = new UserList();
    for (ULONG i = 0; i < userCount; ++i) {
      ATL::CComPtr<IVyKSalUser> user;
      hr = GetSalUserWithLoginName(names[i].bstrLoginName_, names[i].bstrDomain_, IID_IVyKSalUser,
                                   reinterpret_cast<void**>(&user));
      if (FAILED(hr)) {
        delete list;
        freeNames();
        return raise(hr, u"Failed to retrieve Sal user with provided user name and domain.");
      }
      // The back end may name someone who is not an active user here. Such a name is skipped,
      // whereas a failed lookup above drops the whole result.
      if (hr == S_FALSE || !user) continue;
      // The formatted name and the id serve only the trace below, so their results are not
      // checked.
      ATL::CComBSTR name;
      user->GetUserFormattedName(1, &name);
      LONG id = 0;
      user->GetUserId(&id);
      list->push_back(user);
      FenwithModule()->TraceW(eCatVerbose, u"EnumUsersWithActivities Found User %s: ID = %d, login = %s",
                              name.m_str ? name.m_str : u"", static_cast<int>(id),
                              names[i].bstrLoginName_ ? names[i].bstrLoginName_ : u"");
    }
  } catch (const std::bad_alloc&) {
    delete list;
    freeNames();
    return raise(E_OUTOFMEMORY, u"Memory Allocation Error.");
  } catch (...) {
    delete list;
    freeNames();
    return raise(E_FAIL, u"Unknown Error Occurred.");
  }
  freeNames();
  // No host is passed because the list belongs to this enumerator alone and not to the collection.
  // After success the list must not be touched here again.
  hr = CEnumXFactory::InternalCreate<CVyKEnumUserList>(
      nullptr, list, iRiid, oppUsersEnum,
      u" CVyKSalUserCollection::EnumUsersWithActivities: Creating Enumerator for Users that have at least one of the "
      u"provided activities.");
  if (FAILED(hr)) {
    // Only an enumerator that was never made leaves the list with us; one that
    // was made and then refused the interface took the list with it.
    if (hr == E_OUTOFMEMORY) delete list;
    // The caller sees E_OUTOFMEMORY whatever the cause, even when the enumerator merely lacked the
    // requested interface.
    return raise(E_OUTOFMEMORY, u"Failed to create Sal User Enumerator.");
  }
  FenwithModule()->TraceW(eCatService,
                          u"CVyKSalUserCollection::EnumUsersWithActivities: Retrieve users who can perform given "
                          u"activities took %.4f seconds.",
                          stopwatch.GetElapsedSeconds(false));
  return S_OK;
}
