/*
 * Holds users and sessions as reference-counted objects whose address is their whole identity, so
 * questions about one are answered by looking its pointer up. AddUser files a user under a
 * lower-cased domain\login key, FindUser finds it by the same key, and CreateSession ties a new
 * session object to a user so that GetSessionUser can hand that user back. One mutex guards these
 * tables together with the look-up log and the mark counter. GetUserConfiguration stands apart: it
 * uses none of the tables and asks a registered class object for a manager.
 */
#pragma once
// A user directory for the server's tests: users, a user collection and
// sessions are bare identities; look-ups are recorded.
#include <Kalvorn/UserDirectory.h>
#include <Kalvorn/Users.h>

#include <win32/text.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kalvorn_fakes.h"

// A user, a user collection or a session of the fake directory: an object
// with an identity and nothing else.
inline CComPtr<IUnknown> MakeIdentity() {
  // The object starts with a count of zero; the CComPtr raises it to one, so the returned pointer
  // is its sole owner.
  auto* p = new CFakeBackendObject(IID_IUnknown);
  CComPtr<IUnknown> result(p);
  return result;
}

class FakeDirectory : public ISalUserDirectory {
 public:
  FakeDirectory() : collection(MakeIdentity()) {}
  // domain\login -> user
  void AddUser(const std::u16string& domain, const std::u16string& login, bool own = true) {
    std::lock_guard<std::mutex> lock(m);
    CComPtr<IUnknown> u = MakeIdentity();
    // Domain "LAB" and login "Ann" are filed as "lab\ann"; an empty domain leaves "\ann". FindUser
    // must build its key the same way.
    users[zek::ToLower(domain + u"\\" + login)] = u;
    if (own) ownUsers.insert(u.p);
    names[u.p] = login;
  }
  // A new own user with no domain and a session of the directory for it.
  CComPtr<IUnknown> AddUserWithSession(const std::u16string& login) {
    // AddUser, FindUser and CreateSession each lock the mutex, which is not recursive, so this
    // method must not hold it while calling them.
    AddUser(u"", login);
    CComPtr<IUnknown> user, session;
    CComBSTR name(static_cast<int>(login.size()), login.data()), domain(u"");
    // This goes through the normal look-up, so it also adds "\" plus the login to Lookups().
    FindUser(name, domain, IID_IUnknown, reinterpret_cast<void**>(&user));
    CreateSession(user, false, IID_IUnknown, reinterpret_cast<void**>(&session));
    return session;
  }
  std::vector<std::u16string> Lookups() {
    std::lock_guard<std::mutex> lock(m);
    return lookups;
  }
  int Marked() {
    std::lock_guard<std::mutex> lock(m);
    return marked;
  }

  HRESULT GetUserCollection(REFIID riid, void** out) override { return collection->QueryInterface(riid, out); }
  bool HasUserCollection() override { return true; }
  HRESULT FindUser(BSTR login, BSTR domain, REFIID riid, void** user) override {
    std::lock_guard<std::mutex> lock(m);
    *user = nullptr;
    std::u16string key = std::u16string(zek::WideView(domain)) + u"\\" + std::u16string(zek::WideView(login));
    // Logged before the search and in the caller's own case, so misses show up too.
    lookups.push_back(key);
    auto it = users.find(zek::ToLower(key));
    // S_FALSE still passes SUCCEEDED, so a caller has to test the returned pointer to notice an
    // unknown user.
    if (it == users.end()) return S_FALSE;
    return it->second->QueryInterface(riid, user);
  }
  bool IsServerUser(IUnknown* user) override {
    std::lock_guard<std::mutex> lock(m);
    return ownUsers.count(user) != 0;
  }
  HRESULT MarkAuthenticated(IUnknown*, BSTR) override {
    std::lock_guard<std::mutex> lock(m);
    ++marked;
    return S_OK;
  }
  HRESULT CreateSession(IUnknown* user, bool, REFIID riid, void** session) override {
    CComPtr<IUnknown> s = MakeIdentity();
    std::lock_guard<std::mutex> lock(m);
    // The entry holds a reference to the user but none to the session, which belongs to the
    // caller.
    sessionUsers[s.p] = user;
    (void)riid;  // a bare identity stands for any session interface
    return s->QueryInterface(IID_IUnknown, session);
  }
  HRESULT GetSessionUser(IVyKSalSession* session, IUnknown** user) override {
    std::lock_guard<std::mutex> lock(m);
    // The session is the bare pointer that CreateSession gave out, so it is compared by address
    // and never called through.
    auto it = sessionUsers.find(reinterpret_cast<IUnknown*>(session));
    *user = it == sessionUsers.end() ? nullptr : it->second.p;
    // The caller gets a reference of its own and must release it.
    if (*user) (*user)->AddRef();
    return *user ? S_OK : S_FALSE;
  }
  HRESULT GetSessionType(IVyKSalSession*, LONG* type) override {
    *type = sessionType;
    return S_OK;
  }
  HRESULT GetUserLoginName(IUnknown* user, BSTR* login) override {
    std::lock_guard<std::mutex> lock(m);
    *login = SysAllocString(names[user].c_str());
    return S_OK;
  }
  HRESULT GetUserId(IUnknown*, LONG* id) override {
    *id = 7;
    return S_OK;
  }
  // The site configuration service's manager for the user (when registered).
  HRESULT GetUserConfiguration(IUnknown*, REFIID riid, void** out) override {
    *out = nullptr;
    CComPtr<IConfigSupportFactory> factory;
    HRESULT hr = CoGetClassObject(CLSID_KalvornConfigSupportFactory, CLSCTX_INPROC_SERVER, nullptr,
                                  __uuidof(IConfigSupportFactory), reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    CComPtr<IUnknown> manager;
    CComBSTR login(u"user");
    hr = factory->CreateConfigSupportManager(login, &manager);
    // A factory that succeeds without giving a manager counts as E_FAIL, so success is never
    // reported with a null manager.
    return SUCCEEDED(hr) && manager ? manager->QueryInterface(riid, out) : E_FAIL;
  }
  HRESULT CreatePerson(IUnknown** person) override {
    *person = MakeIdentity().Detach();
    return S_OK;
  }
  HRESULT InitializePerson(IUnknown*, LONG, BSTR, IKalvornDatabase*) override { return S_OK; }

  CComPtr<IUnknown> collection;
  LONG sessionType = 3;

 private:
  std::mutex m;
  std::map<std::u16string, CComPtr<IUnknown>> users;
  // Plain addresses that add no reference; the owning reference is the one in users.
  std::set<IUnknown*> ownUsers;
  std::map<IUnknown*, std::u16string> names;
  std::map<IUnknown*, CComPtr<IUnknown>> sessionUsers;
  std::vector<std::u16string> lookups;
  int marked = 0;
};

