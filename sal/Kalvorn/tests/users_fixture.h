#pragma once
// What the users' and sessions' tests share: the server over a fixture medium
// (the disc database SAL, the disc back end, the study store), optionally with
// a stand-in authorization component, and users made from rows.
#include <gtest/gtest.h>

#include <Kalvorn/Module.h>
#include <Kalvorn/Server.h>
#include <Kalvorn/Users.h>

#include <Brennick/MediaBuilder.h>
#include <win32/text.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kalvorn_fakes.h"
#include "kalvorn_test_util.h"

namespace users_test {

using ::Session;

// One person-user row.
struct UserRow {
  ULONG id;
  std::u16string login;
  ULONG domain = 1;
  bool active = true;
  std::u16string last = u"Last", first = u"First";

  // A new record (its strings freed by whoever gets it).
  tagVyKBSPersonUser Record() const {
    tagVyKBSPersonUser r{};
    r.pkPersonId_ = id;
    r.userLogin_ = ::SysAllocString(login.c_str());
    r.userPriority_ = 1;
    r.activeUser_ = active ? 1 : 0;
    r.fkDomainId_ = domain;
    r.personLastName_ = ::SysAllocString(last.c_str());
    r.personFirstName_ = ::SysAllocString(first.c_str());
    r.nOtherId_ = id;
    return r;
  }
};

// An authorization component whose activities a test sets (or makes fail).
class CFakeAuth : public IVyKSalBackendAuth {
 public:
  struct Activity {
    StudyStateEnum state;
    std::u16string name;
    bool overridable;
  };
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    return AnswerOne<IVyKSalBackendAuth>(this, riid, __uuidof(IVyKSalBackendAuth), out);
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++m_ref; }
  STDMETHOD_(ULONG, Release)() override { return --m_ref; }  // owned by the test

  STDMETHOD(GetAuthActivitiesForUser)(LONG, BSTR, ULONG*, tagSVyKAuthActivity**) override { return E_NOTIMPL; }
  STDMETHOD(GetUsersWithGivenActivities)(ULONG, BSTR*, ULONG* count, tagVyKSalBackendUserName** users) override {
    *count = 0;
    *users = nullptr;
    return S_OK;
  }
  STDMETHOD(GetAuthActivitiesForUserEx)(LONG, BSTR, ULONG* count, tagSVyKAuthActivityEx** out) override {
    ++activityCalls;
    if (FAILED(fail)) return fail;
    *count = static_cast<ULONG>(records.size());
    *out = static_cast<tagSVyKAuthActivityEx*>(::CoTaskMemAlloc(std::max<size_t>(records.size(), 1) * sizeof(**out)));
    for (size_t i = 0; i < records.size(); ++i) {
      (*out)[i].studyState_ = records[i].state;
      (*out)[i].bstrActivity_ = ::SysAllocString(records[i].name.c_str());
      (*out)[i].bOverridable_ = records[i].overridable ? 1 : 0;
    }
    return S_OK;
  }
  STDMETHOD(IsActivityOverridable)(BSTR, CHAR* overridable) override {
    ++overridableCalls;
    *overridable = 1;
    return S_OK;
  }
  STDMETHOD(GetUserGroupsList)(LONG, ULONG* count, BSTR** names) override {
    ++groupCalls;
    *count = static_cast<ULONG>(groups.size());
    *names = groups.empty() ? nullptr : static_cast<BSTR*>(::CoTaskMemAlloc(groups.size() * sizeof(BSTR)));
    for (size_t i = 0; i < groups.size(); ++i) (*names)[i] = ::SysAllocString(groups[i].c_str());
    return S_OK;
  }

  std::vector<Activity> records;
  std::vector<std::u16string> groups;
  std::atomic<int> groupCalls{0};
  HRESULT fail = S_OK;
  std::atomic<int> activityCalls{0}, overridableCalls{0};

 private:
  std::atomic<ULONG> m_ref{0};
};

// Keeps the module locked for the test, as a live server does: its last unlock
// would drop the trace object.
struct ModuleLock {
  ModuleLock() { _AtlModule.Lock(); }
  ~ModuleLock() { _AtlModule.Unlock(); }
};

// The server, built by its singleton class factory over the fixture medium; with
// `standInAuth` the authorization component is a CFakeAuth.
class DiscServer : public ::testing::Test {
 protected:
  explicit DiscServer(bool standInAuth = false) {
    if (standInAuth)
      m_authClass.emplace(__uuidof(VyKSalBackendAuth), [this](REFIID riid, void** out) {
        return m_auth.QueryInterface(riid, out);
      });
  }
  static void SetUpTestSuite() {
    root_ = new std::string(MakeTestFolder("kalvorn-users"));
    setenv("ZEK_REGISTRY_PATH", (*root_ + "/registry").c_str(), 1);
    zek::RegistryResetForTesting();
    media::Medium m;
    media::Study a;
    a.id = 12;
    m.studies = {a};
    m.session = media::Session{};
    ASSERT_TRUE(RegisterDiscServers(*root_, m));
  }
  static void TearDownTestSuite() {
    for (const char* v : {"ZEK_HOOK_DATA_PATH", "ZEK_REGISTRY_PATH"}) unsetenv(v);
    zek::RegistryResetForTesting();
    std::filesystem::remove_all(*root_);
    delete root_;
  }
  void SetUp() override {
    auto* p = new ATL::CComObjectNoLock<ATL::CComClassFactorySingleton<CVyKSalServer>>(nullptr);
    m_factory = p;
    ASSERT_EQ(m_factory->CreateInstance(nullptr, __uuidof(IVyKSalServer), reinterpret_cast<void**>(&m_server)), S_OK);
  }
  void TearDown() override {
    m_server.Release();
    m_factory.Release();
  }
  CFakeAuth& auth() { return m_auth; }

  ModuleLock module;
  TraceCapture traces;
  static inline std::string* root_ = nullptr;

 private:
  CFakeAuth m_auth;
  std::optional<RunningClass> m_authClass;
  ATL::CComPtr<IClassFactory> m_factory;
  ATL::CComPtr<IVyKSalServer> m_server;
};

// A user initialised from the row (domain "East"), owned by the caller.
inline std::unique_ptr<CVyKSalUserObject> MakeUser(const UserRow& row) {
  CVyKSalUserObject* user = nullptr;
  if (FAILED(CVyKSalUserObject::CreateInstance(&user))) return nullptr;
  std::unique_ptr<CVyKSalUserObject> owned(user);
  tagVyKBSPersonUser record = row.Record();
  ATL::CComBSTR domain(u"East");
  HRESULT hr = user->Initialize(record.userLogin_, domain, &record);
  FreeUserRecord(record);
  return SUCCEEDED(hr) ? std::move(owned) : nullptr;
}

}  // namespace users_test
