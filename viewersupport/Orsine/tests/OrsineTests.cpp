// Orsine loaded as a program loads it, against a fake single-user proxy that
// hands out a fake localisation server (what a disc cannot give: empty codes,
// failures, answers that change).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atlbase.h>

#include <framework/testing/com_checks.h>
#include <win32/env.h>
#include <win32/registry.h>
#include <com/registrar.h>
#include <win32/text.h>

#include <Orsine/Orsine.h>
#include <SalSingleUserProxy.h>
#include <VyKSalUsers.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoadRules.h"

namespace {

// Plain template for a language record: it points at literals, so it can be copied and compared
// freely, and Make turns it into a record with strings of its own. The defaults are the values the
// library takes as unset: locale id 0, id -1 and null texts.
struct Lang {
  ULONG lcid = 0;
  const char16_t* code = nullptr;
  const char16_t* desc = nullptr;
  const char16_t* locale = nullptr;
  LONG id = -1;
};

// Null stays null while u"" becomes an allocated empty string, so a test can tell a missing text
// from an empty one; the library has to treat both as unset.
BSTR Str(const char16_t* s) { return s ? SysAllocString(s) : nullptr; }

// The values are positional and must follow the member order of tagSLangType. Each call allocates
// new strings, owned by whoever receives the record: the library when a fake answers with it, the
// test when it is a lookup key.
tagSLangType Make(const Lang& l) { return tagSLangType{l.lcid, Str(l.code), Str(l.desc), Str(l.locale), l.id}; }

// Returns a copy, so the result outlives the string it was read from. A null shows up as <null>,
// which keeps it distinct from an empty text in the expectations.
std::u16string Text(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : u"<null>"; }

const Lang kEnglish{1033, u"ENU", u"English", u"en-US", 1};
const Lang kFrench{1036, u"FRC", u"French", u"fr-FR", 2};
const Lang kNoCode{1031, u"", u"German", u"de-DE", 3};
const Lang kBare{0, u"TST", u"", u"", 4};  // a language with no locale id and empty texts

// Base of the fakes, which are fixture members or locals: Release counts down but deletes nothing,
// so the owner must outlive every reference. The count is atomic because a test calls the library
// from two threads.
template <class Itf>
class StackObject : public Itf {
 public:
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  std::atomic<ULONG> refs{0};
};

// Only held and passed back to the server (no method of it is called).
class FakeSession : public StackObject<IUnknown> {
 public:
  // Claims the session and user interfaces while implementing just IUnknown. That works as long as
  // callers stop at reference counting and QueryInterface; calling a method of either interface
  // would run past this object's method table.
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (riid != IID_IUnknown && riid != __uuidof(IVyKSalSession) && riid != __uuidof(IVyKSalUser))
      return *out = nullptr, E_NOINTERFACE;
    *out = this;
    AddRef();
    return S_OK;
  }
};

// Language server whose answers are plain fields that a test changes between calls. The methods
// that return data or store the preference count themselves in calls, which is how tests tell a
// remembered answer from a new question, and they return the code in fail when it is a failure.
class FakeLanguages : public StackObject<IVyKSalLocalizationServer> {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (riid != IID_IUnknown && riid != __uuidof(IVyKSalLocalizationServer)) return *out = nullptr, E_NOINTERFACE;
    *out = this;
    AddRef();
    return S_OK;
  }
  STDMETHOD(GetAllSupportedLanguages)(IVyKSalSession*, LONG* count, tagSLangType** out) override {
    return List(supported, count, out);
  }
  STDMETHOD(GetUserPreferredLanguage)(IVyKSalSession*, tagSLangType* out) override { return One(preferred, out); }
  // The locale id is recorded even when the call is set to fail, so lastSet shows what arrived,
  // not what was accepted.
  STDMETHOD(SetUserPreferredLanguage)(IVyKSalSession*, ULONG lcid) override {
    std::lock_guard g(lock);
    ++calls;
    lastSet = lcid;
    return fail;
  }
  STDMETHOD(IsMultilingualSite)(IVyKSalSession*, LONG* out) override {
    std::lock_guard g(lock);
    ++calls;
    *out = multilingual;
    return fail;
  }
  STDMETHOD(GetOrsine)(IVyKSalSession*, LONG user, tagSLangType* out) override {
    // The entry is copied out under the lock and the lock is dropped before One takes it again:
    // the mutex is not recursive, so holding it across the call would deadlock. A user id with no
    // entry gets a default one, that is, a record with everything unset.
    Lang l;
    {
      std::lock_guard g(lock);
      l = others[user];
    }
    return One(l, out);
  }
  STDMETHOD(GetAllAvailableLanguages)(IVyKSalSession*, LONG* count, tagSLangType** out) override {
    return List(available, count, out);
  }
  STDMETHOD(GetSystemPrimaryLanguage)(IVyKSalSession*, tagSLangType* out) override { return One(primary, out); }
  STDMETHOD(GetUseExamDateForLang)(IVyKSalSession*, LONG, LONG*, BSTR*) override { return E_NOTIMPL; }
  STDMETHOD(GetUseExamTimeForLang)(IVyKSalSession*, LONG, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(GetUnilingualDefaultLanguage)(IVyKSalSession*, tagSLangType*) override { return E_NOTIMPL; }

  std::mutex lock;
  // The record with the empty code sits between two good ones, so dropping it shifts the later
  // ones: ENU, FRC and TST end up at indexes 0, 1 and 2.
  std::vector<Lang> available{kEnglish, kNoCode, kFrench, kBare}, supported{kEnglish, kFrench};
  Lang preferred = kEnglish, primary = kEnglish;
  std::map<LONG, Lang> others;
  LONG multilingual = 1;
  ULONG lastSet = 0;
  HRESULT fail = S_OK;
  std::atomic<int> calls{0};

 private:
  // Takes the field by reference and reads it under the lock, so a test may change it from another
  // thread while holding the same lock. On failure the caller's record is left as it was.
  HRESULT One(const Lang& l, tagSLangType* out) {
    std::lock_guard g(lock);
    ++calls;
    if (FAILED(fail)) return fail;
    *out = Make(l);
    return S_OK;
  }
  // Follows the ownership the library expects of a list: the array comes from the COM task
  // allocator and each string is its own allocation, because GetLanguages takes over the strings
  // and then frees the array. On failure neither output is written, so the library keeps its
  // initial 0 and null.
  HRESULT List(const std::vector<Lang>& langs, LONG* count, tagSLangType** out) {
    std::lock_guard g(lock);
    ++calls;
    if (FAILED(fail)) return fail;
    *out = static_cast<tagSLangType*>(CoTaskMemAlloc(sizeof(tagSLangType) * langs.size()));
    for (size_t i = 0; i < langs.size(); ++i) (*out)[i] = Make(langs[i]);
    *count = static_cast<LONG>(langs.size());
    // S_FALSE still carries a full list; it tells the library to hand the list out but ask again
    // next time.
    return fallback ? S_FALSE : S_OK;
  }

 public:
  bool fallback = false;  // the lists are what the server had, not the disc's
};

// Stands at the start of the path the library takes on every connection: user, log on if there is
// none, session, server. Each step has its own failure code, so a test can break one and leave the
// others working.
class FakeProxy : public StackObject<IVyKSalSingleUserProxy> {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (riid != IID_IUnknown && riid != __uuidof(IVyKSalSingleUserProxy)) return *out = nullptr, E_NOINTERFACE;
    *out = this;
    AddRef();
    return S_OK;
  }
  STDMETHOD(LogOn)(LONG, LONG, LONG) override {
    ++logOns;
    if (FAILED(logOnFail)) return logOnFail;
    loggedOn = true;
    return S_OK;
  }
  STDMETHOD(Reserved2)() override { return E_NOTIMPL; }
  STDMETHOD(GetUser)(REFIID riid, void** out) override {
    *out = nullptr;
    if (FAILED(userFail)) return userFail;
    // Success with a null user means that nobody is logged on, which is what makes the library
    // call LogOn. After one successful log on the user is returned, so later connections do not
    // log on again.
    return loggedOn ? user.QueryInterface(riid, out) : S_OK;
  }
  STDMETHOD(GetSession)(LONG, REFIID riid, void** out) override {
    *out = nullptr;
    return FAILED(sessionFail) ? sessionFail : session.QueryInterface(riid, out);
  }
  STDMETHOD(GetSalServer)(REFIID riid, void** out) override {
    *out = nullptr;
    return FAILED(serverFail) ? serverFail : server->QueryInterface(riid, out);
  }

  IUnknown* server = nullptr;
  FakeSession user, session;
  bool loggedOn = false;
  std::atomic<int> logOns{0};
  HRESULT logOnFail = S_OK, userFail = S_OK, sessionFail = S_OK, serverFail = S_OK;
};

// Hands out the same proxy for each creation request. The library creates a proxy for each
// connection, so a new object each time would lose the logged-on state and the log-on count.
class ProxyFactory : public StackObject<IClassFactory> {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return *out = nullptr, E_NOINTERFACE;
    *out = this;
    AddRef();
    return S_OK;
  }
  STDMETHOD(CreateInstance)(IUnknown*, REFIID riid, void** out) override { return proxy->QueryInterface(riid, out); }
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }
  FakeProxy* proxy = nullptr;
};

// The library, loaded for one test (fresh state) and unloaded after it.
class OrsineLib : public ::testing::Test {
 protected:
  // COM has to be running before any export is used, and the library is loaded anew here because
  // its remembered answers live in process-wide variables that last until unload.
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    lib_ = dlopen(ZEK_ORSINE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    Bind(canLoad, "CanLoadResourceDll");
    Bind(multilingual, "IsMultilingualSite");
    Bind(setPreferred, "SetUserPreferredLanguage");
    Bind(other, "GetOtherOrsine");
    Bind(primary, "GetSystemPrimaryLanguage");
    Bind(current, "GetCurrentLanguage");
    Bind(loadResources, "LoadResourceDll");
    Bind(availableC, "GetAvailableLanguagesC");
    Bind(allC, "GetAllLanguagesC");
    Bind(numAvailable, "GetNumOfAvailableLanguages");
    Bind(numAll, "GetNumOfAllLanguages");
    Bind(langInfo, "GetLangInfo");
    // The fakes are wired together but not registered: a test calls RegisterProxy itself, which
    // leaves room for tests where the class is missing or is served by another process.
    proxy.server = &server;
    factory.proxy = &proxy;
  }
  // The order matters: the class is revoked and the library unloaded while COM is still running.
  // The fakes are members and are destroyed after this, so references released here still reach
  // live objects. Records obtained from the library are gone after dlclose.
  void TearDown() override {
    if (cookie_) CoRevokeClassObject(cookie_);
    if (lib_) dlclose(lib_);
    CoUninitialize();
  }
  // Multiple use is needed because one registration serves all the connections a test causes. Call
  // it once per test: a second call would replace the cookie that TearDown revokes.
  void RegisterProxy() {
    ASSERT_EQ(CoRegisterClassObject(__uuidof(VyKSalSingleUserProxy), &factory, CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie_),
              S_OK);
  }
  // The pointer types come from the public header through decltype, so a changed signature there
  // changes them too. The lookup is by plain name, which works because the exports have C linkage.
  // A failed assertion leaves this function, not SetUp.
  template <class F>
  void Bind(F*& f, const char* name) {
    f = reinterpret_cast<F*>(dlsym(lib_, name));
    ASSERT_NE(f, nullptr) << name;
  }

  FakeLanguages server;
  FakeProxy proxy;
  ProxyFactory factory;
  decltype(::CanLoadResourceDll)* canLoad = nullptr;
  decltype(::IsMultilingualSite)* multilingual = nullptr;
  decltype(::SetUserPreferredLanguage)* setPreferred = nullptr;
  decltype(::GetOtherOrsine)* other = nullptr;
  decltype(::GetSystemPrimaryLanguage)* primary = nullptr;
  decltype(::GetCurrentLanguage)* current = nullptr;
  decltype(::LoadResourceDll)* loadResources = nullptr;
  decltype(::GetAvailableLanguagesC)* availableC = nullptr;
  decltype(::GetAllLanguagesC)* allC = nullptr;
  decltype(::GetNumOfAvailableLanguages)* numAvailable = nullptr;
  decltype(::GetNumOfAllLanguages)* numAll = nullptr;
  decltype(::GetLangInfo)* langInfo = nullptr;

 private:
  void* lib_ = nullptr;
  DWORD cookie_ = 0;

 protected:
  // Set by the one test that registers inside a loop; RegisterProxy does not set it.
  bool registered_ = false;
};

}  // namespace

TEST_F(OrsineLib, CountsAndArraysAgreeAndLeaveOutLanguagesWithoutCode) {
  RegisterProxy();
  const LONG n = numAvailable();
  EXPECT_EQ(n, 3);  // ENU, FRC, TST; the empty code is left out
  // One element more than needed, all marked with 7: the first shows whether a refused call wrote
  // something, the last whether the accepted call wrote past its length. With n at 3, lengths 2
  // and 4 are both refused, since the length has to match exactly.
  std::vector<tagSLangType> langs(static_cast<size_t>(n) + 1, tagSLangType{7, nullptr, nullptr, nullptr, 7});
  EXPECT_FALSE(availableC(langs.data(), n - 1));
  EXPECT_FALSE(availableC(langs.data(), n + 1));
  EXPECT_EQ(langs[0].dwLcid, 7u);  // nothing written
  ASSERT_TRUE(availableC(langs.data(), n));
  EXPECT_EQ(Text(langs[0].bsCfgExt), u"ENU");
  EXPECT_EQ(Text(langs[1].bsCfgExt), u"FRC");
  EXPECT_EQ(langs[1].dwLcid, 1036u);
  EXPECT_EQ(Text(langs[1].bsLangLocale), u"fr-FR");
  EXPECT_EQ(langs[1].lVyKLangId, 2);
  EXPECT_EQ(Text(langs[2].bsCfgExt), u"TST");
  EXPECT_EQ(langs[3].dwLcid, 7u);

  EXPECT_EQ(numAll(), 2);
  std::vector<tagSLangType> all(2);
  EXPECT_TRUE(allC(all.data(), 2));
  EXPECT_EQ(Text(all[1].bsLangDesc), u"French");

  // Drops whatever earlier calls left behind, so the error read below belongs to the calls in
  // between. The thread holds one error at a time, so it is the one from the last call, the zero
  // length.
  TakeErrorInfo();
  EXPECT_FALSE(availableC(nullptr, 2));
  EXPECT_FALSE(allC(all.data(), 0));
  ErrorSeen e = TakeErrorInfo();
  EXPECT_EQ(e.source, u"GetAllLanguagesC");
  EXPECT_EQ(e.description, u"Invalid arguments <pLangTypeArr> and <nLangLen> . Null pointer.");
}

TEST_F(OrsineLib, ListFailuresAreReportedAndRetried) {
  RegisterProxy();
  server.fail = E_ACCESSDENIED;
  EXPECT_EQ(numAvailable(), 0);
  // The failure is reported twice, first by the list function and then by the export. The later
  // report replaces the earlier one, so the caller sees the export's name as the source.
  ErrorSeen e = TakeErrorInfo();
  EXPECT_EQ(e.source, u"GetNumOfAvailableLanguages");
  EXPECT_EQ(e.description, u"Failed to get all the Available Languages");
  tagSLangType one{};
  EXPECT_FALSE(allC(&one, 1));
  EXPECT_EQ(TakeErrorInfo().description, u"Failed to get all the Available Languages");
  server.fail = S_OK;  // nothing was remembered
  EXPECT_EQ(numAvailable(), 3);
}

TEST_F(OrsineLib, AFallBackListIsHandedOutButNotRemembered) {
  RegisterProxy();
  server.fallback = true;
  server.available = {kEnglish};
  // The fall-back answer gives 1 but is stored neither in the record cache nor in the count. The
  // next answer, S_OK with 2 records, is stored in both, so the last change back to 1 goes unseen.
  EXPECT_EQ(numAvailable(), 1);
  server.fallback = false;
  server.available = {kEnglish, kFrench};
  EXPECT_EQ(numAvailable(), 2);
  server.available = {kEnglish};
  EXPECT_EQ(numAvailable(), 2);  // read from the disc: remembered
}

// The strings a caller's array gets stay the library's and stay valid until it
// is unloaded: also when the server's list was its fall-back (asked again at the
// next call) or when a later answer differs.
TEST_F(OrsineLib, ArraysHandedOutStayValidWhenTheListIsAskedAgain) {
  RegisterProxy();
  server.fallback = true;  // the server could not read the disc's list
  server.available = {kEnglish};
  server.supported = {kEnglish};
  // The two exports keep separate lists and caches, so each pass starts from an unfilled state of
  // its own.
  for (auto fill : {availableC, allC}) {
    tagSLangType first{};
    ASSERT_TRUE(fill(&first, 1));
    tagSLangType again{};
    ASSERT_TRUE(fill(&again, 1));  // the same fall-back answer
    EXPECT_EQ(Text(first.bsCfgExt), u"ENU");
    EXPECT_EQ(Text(first.bsLangDesc), u"English");
    server.fallback = false;  // the disc reads now, with another answer
    server.available = {kFrench};
    server.supported = {kFrench};
    tagSLangType read{};
    // The changed answer moves the English list to the retired ones instead of freeing it, which
    // is why first and again can still be read afterwards.
    ASSERT_TRUE(fill(&read, 1));
    EXPECT_EQ(Text(read.bsCfgExt), u"FRC");
    EXPECT_EQ(Text(first.bsCfgExt), u"ENU");
    EXPECT_EQ(Text(again.bsLangLocale), u"en-US");
    // Puts the fall-back answer back so that the second export begins under the same conditions as
    // the first.
    server.fallback = true;
    server.available = {kEnglish};
    server.supported = {kEnglish};
  }
}

TEST_F(OrsineLib, CurrentLanguageIsAskedUntilItHasALocaleIdAndOldRecordsStay) {
  RegisterProxy();
  // Complete except for the locale id. Zero there is what keeps the answer from being remembered,
  // so each call reaches the server until another answer arrives.
  server.preferred = Lang{0, u"ENU", u"English", u"en-US", 1};
  tagSLangType* first = current();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(proxy.logOns.load(), 1);  // nobody was logged on
  const int asked = server.calls;
  EXPECT_EQ(current(), first);  // same answer: same record
  EXPECT_EQ(server.calls, asked + 1);
  server.preferred = kFrench;
  tagSLangType* second = current();
  // The French answer differs from the newest record, so it goes into a new one, and its locale id
  // 1036 ends the asking. That makes two calls after the first: one for the repeated answer and
  // one for this.
  ASSERT_NE(second, first);
  EXPECT_EQ(Text(first->bsCfgExt), u"ENU");  // a handed-out record is never rewritten
  EXPECT_EQ(Text(second->bsCfgExt), u"FRC");
  server.preferred = kEnglish;
  EXPECT_EQ(current(), second);  // known now: the server is not asked again
  EXPECT_EQ(server.calls, asked + 2);

  // Setting the preference does not refresh the remembered language.
  EXPECT_EQ(setPreferred(1033), S_OK);
  EXPECT_EQ(server.lastSet, 1033u);
  EXPECT_EQ(Text(current()->bsCfgExt), u"FRC");

  EXPECT_EQ(Text(primary()->bsLangDesc), u"English");
}

TEST_F(OrsineLib, SetUserPreferredLanguageRefusesZeroAndReportsFailures) {
  RegisterProxy();
  EXPECT_EQ(setPreferred(0), E_INVALIDARG);
  // Zero is refused before a connection is opened, so the server sees no call at all.
  EXPECT_EQ(server.calls, 0);
  ErrorSeen e = TakeErrorInfo();
  EXPECT_EQ(e.source, u"SetUserPreferredLanguage");
  EXPECT_EQ(e.description, u"Invalid argument <dwLcid>. Null value.");
  EXPECT_EQ(e.iid, GUID{});
  server.fail = E_ACCESSDENIED;
  EXPECT_EQ(setPreferred(1036), E_ACCESSDENIED);
  EXPECT_EQ(TakeErrorInfo().description, u"Failed to set the user's preffered language.");
}

TEST_F(OrsineLib, MultilingualAnswerIsRememberedFailuresAreNot) {
  RegisterProxy();
  server.fail = E_FAIL;
  EXPECT_FALSE(multilingual());
  EXPECT_EQ(TakeErrorInfo().description, u"Failed to check whether Unilingual or Multilingual site.");
  server.fail = S_OK;
  // Any nonzero answer counts as true. Once a call has succeeded the answer is fixed, so the later
  // change to 0 has no effect, while the failed call before it fixed nothing.
  server.multilingual = 5;
  EXPECT_TRUE(multilingual());
  server.multilingual = 0;
  EXPECT_TRUE(multilingual());
}

// Each step of reaching the server, failing: every export gives up and says so.
TEST_F(OrsineLib, SessionStepFailuresAreReported) {
  struct Case {
    const char* name;
    HRESULT FakeProxy::*step;  // null: no proxy class registered
  };
  // The order of the cases matters. The missing class comes first because registration is not
  // undone inside the loop. The log-on case comes before the session case because reaching the
  // session logs a user on, after which LogOn would not be called and its failure would not show.
  const Case cases[] = {{"no proxy", nullptr},
                        {"user", &FakeProxy::userFail},
                        {"log on", &FakeProxy::logOnFail},
                        {"session", &FakeProxy::sessionFail},
                        {"server", &FakeProxy::serverFail}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.step) {
      proxy.*(c.step) = E_ACCESSDENIED;
      if (!registered_) RegisterProxy();
      registered_ = true;
    }
    EXPECT_EQ(current(), nullptr);
    ErrorSeen e = TakeErrorInfo();
    EXPECT_EQ(e.source, u"GetCurrentLanguage");
    EXPECT_EQ(e.description, u"Unable to get Sal Server or Sal Session.");
    // The preference setter passes on the code of the step that failed, so it shows which step was
    // reached: the class lookup in the first case, the fake's own code in the others.
    EXPECT_EQ(setPreferred(1033), c.step ? E_ACCESSDENIED : REGDB_E_CLASSNOTREG);
    EXPECT_EQ(other(3), nullptr);
    EXPECT_EQ(TakeErrorInfo().source, u"GetOrsine");
    EXPECT_FALSE(multilingual());
    EXPECT_EQ(primary(), nullptr);
    EXPECT_EQ(numAll(), 0);
    tagSLangType key{0, Str(u"ENU"), nullptr, nullptr, -1};
    EXPECT_FALSE(langInfo(&key));
    EXPECT_EQ(TakeErrorInfo().description, u"Failed to get all the Available Languages");
    SysFreeString(key.bsCfgExt);
    EXPECT_EQ(loadResources(u"X.dll"), nullptr);
    if (c.step) proxy.*(c.step) = S_OK;
  }
  // Every failure happened before the localisation server was reached, and none was remembered, so
  // the next call works as if it were the first.
  EXPECT_EQ(server.calls, 0);
  EXPECT_NE(current(), nullptr);  // every step back: the answers come
}

TEST_F(OrsineLib, GetLangInfoCompletesFromTheFirstSetKey) {
  RegisterProxy();
  struct Case {
    const char* name;
    Lang key;
    bool found;
    Lang expected;
  };
  const Case cases[] = {
      {"code in lower case", {0, u"enu", nullptr, nullptr, -1}, true, {1033, u"enu", u"English", u"en-US", 1}},
      {"language id", {0, nullptr, nullptr, nullptr, 2}, true, kFrench},
      {"locale id", {1036, nullptr, nullptr, nullptr, -1}, true, kFrench},
      {"locale", {0, nullptr, nullptr, u"FR-fr", -1}, true, {1036, u"FRC", u"French", u"FR-fr", 2}},
      {"description", {0, nullptr, u"english", nullptr, -1}, true, {1033, u"ENU", u"english", u"en-US", 1}},
      // Records are walked in order: an earlier record's code wins over a later one's id.
      {"earlier record first", {0, u"ENU", nullptr, nullptr, 2}, true, kEnglish},
      {"id before code on one record", {0, u"FRC", nullptr, nullptr, 1}, true, {1033, u"ENU", u"English", u"en-US", 1}},
      {"nothing to look up by", {0, u"", u"", nullptr, -1}, false, {}},
      // Unset keys match nothing: not TST's zero locale id nor its empty texts.
      {"unknown code, empty texts", {0, u"XYZ", u"", u"", -1}, false, {}},
      {"left-out language", {0, u"", nullptr, u"de-DE", -1}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tagSLangType key = Make(c.key);
    // Filled fields are overwritten: what the caller had there stays the caller's.
    const tagSLangType given = key;
    // Traced for code ENU with id 2: the first record is ENU with id 1, so the id differs but the
    // code matches; the code is kept and the id becomes 1. For code FRC with id 1 the same record
    // matches by id, so the code is replaced by ENU.
    ASSERT_EQ(langInfo(&key), c.found);
    // Frees the strings the lookup replaced. They are found by comparing pointers, because those
    // still in the key are freed at the end of the pass and would otherwise be freed twice. When
    // nothing was found all pointers are unchanged and nothing is freed here.
    for (BSTR s : {given.bsCfgExt, given.bsLangDesc, given.bsLangLocale})
      if (s != key.bsCfgExt && s != key.bsLangDesc && s != key.bsLangLocale) SysFreeString(s);
    // The expected texts are null in the cases that find nothing, and comparing a string with a
    // null pointer is undefined, so the fields are compared just for the found ones.
    if (c.found) {
      EXPECT_EQ(key.dwLcid, c.expected.lcid);
      EXPECT_EQ(key.lVyKLangId, c.expected.id);
      EXPECT_EQ(Text(key.bsCfgExt), c.expected.code);
      EXPECT_EQ(Text(key.bsLangDesc), c.expected.desc);
      EXPECT_EQ(Text(key.bsLangLocale), c.expected.locale);
    }
    SysFreeString(key.bsCfgExt);
    SysFreeString(key.bsLangDesc);
    SysFreeString(key.bsLangLocale);
  }
  EXPECT_FALSE(langInfo(nullptr));
  ErrorSeen e = TakeErrorInfo();
  EXPECT_EQ(e.source, u"GetLangInfo");
  EXPECT_EQ(e.description, u"Invalid argument <pLangType>. Null pointer.");
}

// Readers keep using the records they were given while another thread keeps
// refilling (the sanitizer sees any record freed or rewritten under them).
TEST_F(OrsineLib, ReadersHoldRecordsDuringRefills) {
  RegisterProxy();
  server.others[7] = kEnglish;
  server.others[8] = kFrench;
  tagSLangType* seven = other(7);
  tagSLangType* eight = other(8);
  ASSERT_NE(seven, nullptr);
  ASSERT_NE(eight, nullptr);
  EXPECT_NE(seven, eight);  // one record per user
  EXPECT_EQ(other(7), seven);
  std::atomic<bool> stop{false};
  // Each of the 200 rounds flips the language of user 7, French on even rounds and English on odd
  // ones. The answer thus differs from the newest record each time a change is noticed, and a new
  // record is added beside the old ones.
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard g(server.lock);
        server.others[7] = (i % 2) ? kEnglish : kFrench;
      }
      other(7);
    }
    stop = true;
  });
  size_t seen = 0;
  while (!stop) {
    tagSLangType* r = other(7);
    ASSERT_NE(r, nullptr);
    // Read without a lock on purpose: it relies on a record staying unchanged once it has been
    // handed out.
    const std::u16string code = Text(r->bsCfgExt);
    ASSERT_TRUE(code == u"ENU" || code == u"FRC") << std::string(code.begin(), code.end());
    seen += code.size();
  }
  writer.join();
  // The first records still hold their first values after all the refills, though newer ones for
  // user 7 have followed.
  EXPECT_EQ(Text(seven->bsCfgExt), u"ENU");
  EXPECT_EQ(Text(eight->bsCfgExt), u"FRC");
  EXPECT_GT(seen, 0u);
}

class OrsineResources : public OrsineLib {
 protected:
  void SetUp() override {
    OrsineLib::SetUp();
    char exe[4096] = {};
    // readlink adds no terminator; the zeroed buffer and the byte held back provide it.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    // The folder has to lie beside the running program, since the library builds the path from the
    // program's own location and the language code.
    folder_ = std::filesystem::path(exe).parent_path() / "FRC";
    std::filesystem::create_directories(folder_);
    // The process id keeps test processes that share this folder from using or removing each
    // other's table.
    name_ = "OrsineTest" + std::to_string(getpid());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test loads it.
    std::ofstream(folder_ / (name_ + ".txt")) << "1=Bonjour\n2=Au revoir\n";
  }
  void TearDown() override {
    // Removes just the table; the folder stays, as another test process may be using it.
    std::filesystem::remove(folder_ / (name_ + ".txt"));
    OrsineLib::TearDown();
  }
  std::u16string Name(const char* suffix) { return std::u16string(name_.begin(), name_.end()) + (suffix ? zek::Utf8ToUtf16(suffix) : u""); }
  std::filesystem::path folder_;
  std::string name_;
};

TEST_F(OrsineResources, LoadsTheCurrentLanguagesTableAsData) {
  RegisterProxy();
  server.preferred = kFrench;
  HMODULE texts = loadResources(Name(".dll").c_str());
  ASSERT_NE(texts, nullptr);
  OLECHAR buffer[16] = {};
  EXPECT_EQ(LoadStringW(texts, 1, buffer, 16), 7);
  EXPECT_EQ(std::u16string(buffer), u"Bonjour");
  // The size includes the terminator, so a buffer of 4 takes three characters.
  EXPECT_EQ(LoadStringW(texts, 2, buffer, 4), 3);  // cut to the buffer
  EXPECT_EQ(std::u16string(buffer), u"Au ");
  // With a size of 0 LoadStringW stores a pointer to the module's own text instead of copying. The
  // text need not be terminated, so the returned length, 9, bounds the read, and the pointer is
  // valid until FreeLibrary.
  const OLECHAR* own = nullptr;
  EXPECT_EQ(LoadStringW(texts, 2, reinterpret_cast<LPWSTR>(&own), 0), 9);
  EXPECT_EQ(std::u16string(own, 9), u"Au revoir");
  EXPECT_EQ(LoadStringW(texts, 3, buffer, 16), 0);
  EXPECT_TRUE(FreeLibrary(texts));
  EXPECT_EQ(LoadStringW(texts, 1, buffer, 16), 0);  // gone

  // Names that would leave the language's folder, and a missing table.
  for (const char16_t* name : {u"", u"..", u"../x.dll", u"a/b.dll", u"..\\b.dll", u"C:x.dll", u"NoSuchTable.dll"}) {
    SCOPED_TRACE(std::string(name, name + std::char_traits<char16_t>::length(name)));
    // The first six names are refused by TableFileName before the disc is touched. The last one
    // passes the rule and fails because there is no such table.
    EXPECT_EQ(loadResources(name), nullptr);
  }
  EXPECT_EQ(loadResources(nullptr), nullptr);
}

TEST_F(OrsineResources, CodesThatAreNoPlainFolderNameLoadNothing) {
  RegisterProxy();
  // The empty code is stopped as unset, the next three contain a dot or a separator, and the last
  // has 17 characters, one more than IsLanguageCode allows.
  for (const char16_t* code : {u"", u"..", u"FRC/..", u"..\\FRC", u"ABCDEFGHIJKLMNOPQ"}) {
    SCOPED_TRACE(std::string(code, code + std::char_traits<char16_t>::length(code)));
    server.preferred = Lang{0, code, u"x", u"x", 9};  // a locale id of 0: asked again on every call
    EXPECT_EQ(loadResources(Name(".dll").c_str()), nullptr);
  }
  server.preferred = Lang{0, u"frc", u"French", u"fr-FR", 2};  // folders are found in any case
  // The name is given without .dll: the rule adds .txt either way, so the same table is found.
  HMODULE texts = loadResources(Name(nullptr).c_str());
  EXPECT_NE(texts, nullptr);
  if (texts) FreeLibrary(texts);
}

TEST(OrsineRules, ResourcesAreNotLoadedWhileRegisteringOrInstalling) {
  struct Case {
    const char16_t* commandLine;
    const char16_t* program;
    bool canLoad;
  };
  // Matching ignores case. The last case is refused by its program path alone, as its command line
  // holds neither of the words looked for there.
  const Case cases[] = {
      {u"/opt/zek/Viewer -open 3", u"/opt/zek/Viewer", true},
      {u"RegSvr32 /s Orsine.dll", u"/opt/zek/RegSvr32", false},
      {u"/opt/zek/Viewer /RegServer", u"/opt/zek/Viewer", false},
      {u"setup /i zek.msi", u"/usr/bin/MsiExec", false},
  };
  for (const Case& c : cases) EXPECT_EQ(orsine::CanLoadFor(c.commandLine, c.program), c.canLoad) << c.canLoad;
}

// Uses this program's real command line and path, so it holds as long as the first contains
// neither regsvr32 nor regserver and the second does not contain msiexe.
TEST_F(OrsineLib, CanLoadResourceDllInAnOrdinaryProgram) { EXPECT_TRUE(canLoad()); }

// The language lists cross to a SAL server in another process: this program,
// run again, serves the fake proxy and its localisation server as a local
// server until its socket to the parent closes.
constexpr const char* kServeFd = "ZEK_ORSINE_TEST_SERVE_FD";

TEST(OrsineServer, ServesTheFakeProxyFromAnotherProcess) {
  // In an ordinary run the variable is not set and the test is skipped; OrsineAcrossProcesses sets
  // it for the child it starts.
  auto fd = zek::GetEnvironmentString(kServeFd);
  if (!fd) GTEST_SKIP() << "the other process of OrsineAcrossProcesses";
  const int parent = std::stoi(*fd);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  FakeLanguages server;
  FakeProxy proxy;
  ProxyFactory factory;
  proxy.server = &server;
  factory.proxy = &proxy;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(__uuidof(VyKSalSingleUserProxy), &factory, CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  // Sent after the registration, so once the parent has read this byte the class can be found.
  ASSERT_EQ(write(parent, "r", 1), 1);
  char c = 0;
  // Blocks until the parent closes its end and read returns 0. The fakes are locals, so they have
  // to stay in scope until the class is revoked and COM is closed below.
  while (read(parent, &c, 1) > 0) {
  }
  CoRevokeClassObject(cookie);
  CoUninitialize();
}

// Runs the library here against fakes living in a child process. The environment and registration
// come first, then the child, and the library is loaded last, once the child has said that it is
// ready.
class OrsineAcrossProcesses : public OrsineLib {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zek-orsine-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::filesystem::create_directories(dir_ + "/run");
    // A runtime directory is meant to be accessible to its owner alone.
    chmod((dir_ + "/run").c_str(), 0700);
    savedRun_ = zek::GetEnvironmentString("XDG_RUNTIME_DIR").value_or("");
    savedRegistry_ = zek::GetEnvironmentString("ZEK_REGISTRY_PATH").value_or("");
    // A registry of its own: the class is found only where the child serves it.
    SetEnvironmentVariableW(u"XDG_RUNTIME_DIR", zek::Utf8ToUtf16(dir_ + "/run").c_str());
    SetEnvironmentVariableW(u"ZEK_REGISTRY_PATH", zek::Utf8ToUtf16(dir_ + "/registry").c_str());
    zek::RegistryResetForTesting();
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    // Registered as a local server (a client finds it running, so never starts it).
    zek::Registrar registrar;
    registrar.AddReplacement(u"CLSID", zek::GuidToString(__uuidof(VyKSalSingleUserProxy)).c_str());
    registrar.AddReplacement(u"SERVER", zek::Utf8ToUtf16(exe).c_str());
    ASSERT_EQ(registrar.StringRegister(u"HKCR { NoRemove CLSID { %CLSID% { LocalServer32 = s '%SERVER%' } } }"), S_OK);

    int pair[2];
    // Close-on-exec keeps the child from inheriting the parent's end. If the child held a copy,
    // its read would not end when the parent closes the socket.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const std::string env = std::string(kServeFd) + "=3";
    std::vector<std::string> vars{env};
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, kServeFd, std::strlen(kServeFd)) != 0) vars.emplace_back(*e);
    // Built after the list of strings is complete: adding to that list can move the strings, which
    // would leave these pointers dangling.
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=OrsineServer.ServesTheFakeProxyFromAnotherProcess";
    char* argv[] = {exe, filter.data(), nullptr};
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      dup2(pair[1], 3);  // dup2 clears close-on-exec on the copy
      execve(exe, argv, envp.data());
      // Reached when execve fails. _exit skips the exit handlers and buffered output copied from
      // the parent, which must not run a second time in the child.
      _exit(127);
    }
    // With this copy closed, a child that dies early makes the read below return 0 instead of
    // waiting for ever.
    close(pair[1]);
    parent_ = pair[0];
    char ready = 0;
    ASSERT_EQ(read(parent_, &ready, 1), 1) << "the serving process did not start";
    OrsineLib::SetUp();
  }
  void TearDown() override {
    // The library goes first, while the server it talked to still runs. The socket must then be
    // closed before waiting, because the child ends when it closes; the folder is removed after
    // the child has gone.
    OrsineLib::TearDown();
    if (parent_ >= 0) close(parent_);  // the child ends once its socket closes
    int status = -1;
    if (child_ > 0) {
      waitpid(child_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    SetEnvironmentVariableW(u"XDG_RUNTIME_DIR", zek::Utf8ToUtf16(savedRun_).c_str());
    SetEnvironmentVariableW(u"ZEK_REGISTRY_PATH", zek::Utf8ToUtf16(savedRegistry_).c_str());
    zek::RegistryResetForTesting();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_, savedRun_, savedRegistry_;
  pid_t child_ = -1;
  int parent_ = -1;
};

// RegisterProxy is not called, so the answers come from the child's own fakes with their default
// lists; changing this fixture's server would have no effect.
TEST_F(OrsineAcrossProcesses, LanguageListsComeFromTheServerInItsOwnProcess) {
  EXPECT_EQ(numAvailable(), 3);  // ENU, FRC, TST: the empty code is left out
  EXPECT_EQ(numAll(), 2);
  std::vector<tagSLangType> langs(3);
  ASSERT_TRUE(availableC(langs.data(), 3));
  EXPECT_EQ(Text(langs[1].bsCfgExt), u"FRC");
  EXPECT_EQ(Text(langs[1].bsLangLocale), u"fr-FR");
  EXPECT_EQ(langs[1].dwLcid, 1036u);
}
