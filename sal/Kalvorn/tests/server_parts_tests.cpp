// The server's client-facing interfaces over a fixture disc: IVyKSalServer's
// disc answers, studies, patients, collections, refreshes and polls; the
// localisation server over the disc's locale.txt; the configuration helper and
// the server's own configuration over the site configuration service; the
// report and study-list providers. Users and sessions come from a fake
// directory.
#include <gtest/gtest.h>

#include <Kalvorn/ConfigHelper.h>
#include <Kalvorn/Module.h>
#include <Kalvorn/Resources.h>
#include <Kalvorn/Server.h>

#include <Brennick/MediaBuilder.h>
#include <VyKSalProviders.h>
#include <win32/text.h>
#include <harnwick/standin.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_directory.h"
#include "kalvorn_fakes.h"
#include "kalvorn_test_util.h"
#include "report_stubs.h"

namespace {

// One disc, the configuration service and a site configuration folder per suite.
class ServerParts : public ::testing::Test {
 protected:
  // Runs once before the first test. The registry path must be set before the reset and the
  // registrations, because the disc servers and the configuration service are to be registered in
  // the private store under root_. The site folder comes last; the tests fill it through Site().
  static void SetUpTestSuite() {
    root_ = new std::string(MakeTestFolder("kalvorn-parts"));
    setenv("ZEK_REGISTRY_PATH", (*root_ + "/registry").c_str(), 1);
    zek::RegistryResetForTesting();
    media::Medium m;
    media::Study a, b;
    // Both studies belong to patient 40. Asking for the studies of patient 40 therefore yields
    // two, while patient 41 exists nowhere on the disc and serves as the not-found case.
    a.id = 12;
    a.patient.id = 40;
    b.id = 13;
    b.patient.id = 40;
    m.studies = {a, b};
    m.session = media::Session{};
    // LANG_CRT 2 matches FRC.LANG_ID 2, and the language test expects French (LCID 1036) as the
    // user's language. Change these numbers and the expectations there change with them.
    m.localeTxt = "LANG_SUPPORTED ENU FRC\nLANG_CRT 2\nENU.LANG_LCID 1033\nENU.LANG_ID 1\nFRC.LANG_LCID 1036\n"
                  "FRC.LANG_ID 2\n";
    ASSERT_TRUE(RegisterDiscServers(*root_, m));
    // RTLD_NOW resolves the library's symbols at load, so an unresolved one shows up here as a
    // null handle and not later inside a test. The handle stays open because the service's code
    // has to remain loaded for the tests.
    void* lib = dlopen(ZEK_CONFIG_SERVICE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr);
    ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer"))(), S_OK);
    std::filesystem::create_directories(*root_ + "/site");
    setenv("ZEK_SITE_CONFIG_PATH", (*root_ + "/site").c_str(), 1);
  }
  // The variables are cleared before the registry reset, and the folder is removed after it, so
  // that the reset store no longer points into a folder being deleted. ZEK_SAL_SYSTEM_LOGIN is set
  // by the trace test alone and is cleared here as well.
  static void TearDownTestSuite() {
    for (const char* v : {"ZEK_HOOK_DATA_PATH", "ZEK_REGISTRY_PATH", "ZEK_SITE_CONFIG_PATH", "ZEK_SAL_SYSTEM_LOGIN"})
      unsetenv(v);
    zek::RegistryResetForTesting();
    std::filesystem::remove_all(*root_);
    delete root_;
  }
  // gtest builds a new fixture for each test, so directory, session, factory and server are fresh
  // every time. The directory is published first, so that it is already in place when the server
  // is built, and the one it replaces is kept for TearDown.
  void SetUp() override {
    previous_ = PublishSalUserDirectory(&directory_);
    session_ = directory_.AddUserWithSession(u"sys");
    ASSERT_EQ(factory_.Activate(server_), S_OK);
  }
  // Runs while the members still exist: the fake directory is withdrawn before its destructor
  // runs. Emptying the site folder keeps one test's settings from reaching the next, since the
  // folder itself is shared by the suite.
  void TearDown() override {
    PublishSalUserDirectory(previous_);
    for (const auto& entry : std::filesystem::directory_iterator(*root_ + "/site")) std::filesystem::remove(entry);
  }
  // Replaces the whole file of one configuration family. The temporary stream truncates, writes
  // and closes within the statement, so the text is on disk when the call returns. Empty text
  // leaves an empty file, which the tests use for a setting without a value.
  static void Site(const std::string& family, const std::string& text) {
    std::ofstream(*root_ + "/site/" + family + ".txt") << text;
  }
  // Adds no reference: the pointer is good as long as session_ holds the object.
  IVyKSalSession* Session() { return reinterpret_cast<IVyKSalSession*>(session_.p); }

  static inline std::string* root_ = nullptr;
  // Declaration order matters here. Members are destroyed in reverse, so the server goes first,
  // then its factory and the session, and the directory outlives them.
  FakeDirectory directory_;
  ISalUserDirectory* previous_ = nullptr;
  CComPtr<IUnknown> session_;
  ServerFactory factory_;
  CComPtr<IVyKSalServer> server_;
};

// Whether the calling thread's error description holds `text`.
bool ErrorSays(const std::string& text) { return TakeErrorText().description.find(text) != std::string::npos; }

}  // namespace

TEST_F(ServerParts, DiscAnswersOfTheServerInterface) {
  IVyKSalSession* s = Session();
  CComBSTR uid, text(u"t");
  EXPECT_EQ(server_->CreateDICOMUid(s, eDICOMImageObject, &uid), S_OK);
  EXPECT_EQ(uid.m_str, nullptr);
  // The starting values 9 and 1 are junk on purpose: finding 0 and null afterwards proves that the
  // call wrote its outputs and did not merely leave them alone.
  ULONG count = 9;
  LONG* ids = reinterpret_cast<LONG*>(1);
  EXPECT_EQ(server_->GetOpenStudyIds(s, &count, &ids), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ids, nullptr);
  CComVariant context(LONG{1});
  EXPECT_EQ(server_->LogEvent(s, text, 1, context), S_OK);
  EXPECT_EQ(server_->LogEventEx(s, text, 1, 1, &context), S_FALSE);
  LONG id = 5;
  struct LookUp {
    const char* name;
    HRESULT hr;
  };
  // The lookups run while this table is being filled, from top to bottom, and the loop below
  // compares stored results. They share the one id, so its change from 5 to 0 shows that it was
  // cleared, but not by which lookup.
  const LookUp lookups[] = {
      {"GetPatientIdFromPublicId", server_->GetPatientIdFromPublicId(s, nullptr, text, &id)},
      {"GetStudyIdFromAccNo", server_->GetStudyIdFromAccNo(s, text, text, &id)},
      {"GetStudyIDFromUid", server_->GetStudyIDFromUid(s, text, &id)},
  };
  for (const LookUp& l : lookups) EXPECT_EQ(l.hr, E_INVALIDARG) << l.name;
  EXPECT_EQ(id, 0);
  // Repeated so that the error text read next is certain to be this lookup's own.
  server_->GetStudyIDFromUid(s, text, &id);
  // The database SAL's own HRESULT ends the text.
  EXPECT_NE(TakeErrorText().description.find(" ...GetStudyIDFromUid failed with hr = 800"), std::string::npos);
  // Set back to 5 so that the 0 expected below can come from this call alone. Unlike the lookups
  // above, this one answers S_FALSE, a success code, so a caller has to look at the id as well.
  id = 5;
  EXPECT_EQ(server_->GetStudyIDFromAccessionAndPatientMRN(s, text, text, text, nullptr, 0, &id), S_FALSE);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(server_->Reserved1(1, 2, 3), E_NOTIMPL);

  // Argument checks answer at once.
  const HRESULT nulls[] = {server_->CreateDICOMUid(nullptr, eDICOMImageObject, &uid),
                           server_->GetOpenStudyIds(s, nullptr, &ids), server_->LogEvent(nullptr, text, 1, context),
                           server_->GetStudyIDFromUid(s, nullptr, &id),
                           server_->PollSubscribedStudiesForNewImages(nullptr, 0, 0)};
  for (HRESULT hr : nulls) EXPECT_EQ(hr, E_INVALIDARG);
  CComPtr<IUnknown> person;
  // A missing session gives E_POINTER here, whereas the calls in the table above answer
  // E_INVALIDARG for a null argument.
  EXPECT_EQ(server_->GetPersonWithId(nullptr, 1, IID_IUnknown, reinterpret_cast<void**>(&person)), E_POINTER);
  // Nothing subscribed: the polls answer the empty snapshot.
  EXPECT_EQ(server_->PollSubscribedStudiesForStatusChange(s, 0, 0), S_FALSE);
  EXPECT_EQ(server_->PollSubscribedStudiesForCadSR(s, 0, 0), S_FALSE);
}

TEST_F(ServerParts, StudiesPatientsPersonsAndCollections) {
  IVyKSalSession* s = Session();
  CComPtr<IUnknown> study, again, patient;
  EXPECT_EQ(server_->GetStudyWithId(s, 0, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&study)), E_INVALIDARG);
  EXPECT_TRUE(ErrorSays("Failed to retrieve SAL Study with ID 0: Invalid Paramter(s).."));
  EXPECT_EQ(server_->GetStudyWithId(s, 12, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&study)), S_OK);
  EXPECT_EQ(server_->GetStudyWithId(s, 12, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&again)), S_OK);
  // While a client holds the study, a second request hands out the same object and not a copy.
  EXPECT_EQ(study, again);
  // Study 99 is not on the disc. The patient variable is borrowed for the output and has to come
  // back null, because it is passed by address again below and CComPtr expects an empty pointer
  // there.
  EXPECT_NE(server_->GetStudyWithId(s, 99, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&patient)), S_OK);
  EXPECT_EQ(patient, nullptr);
  EXPECT_EQ(server_->GetPatientWithId(s, 40, __uuidof(IVyKSalPatient), reinterpret_cast<void**>(&patient)), S_OK);


  // The patient's studies: both, as the study objects already made.
  ULONG n = 0;
  IVyKSalStudy** studies = nullptr;
  ASSERT_EQ(SalServer()->GetStudiesForPatient(40, &n, &studies), S_OK);
  ASSERT_EQ(n, 2u);
  CComPtr<IUnknown> first;
  // COM identity is judged by the IUnknown pointer, so the typed pointer from the array is
  // converted before it is compared with the study fetched earlier.
  studies[0]->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&first));
  EXPECT_EQ(first, study);
  // The caller owns both the references and the array. The releases come first, since the pointers
  // are stored in the memory that is freed next.
  for (ULONG i = 0; i < n; ++i) studies[i]->Release();
  CoTaskMemFree(studies);
  EXPECT_EQ(SalServer()->GetStudiesForPatient(41, &n, &studies), S_FALSE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(studies, nullptr);
  EXPECT_EQ(SalServer()->GetStudiesForPatient(0, &n, &studies), E_INVALIDARG);

  // Every cache handle went back: only the cache holds the records now.
  study.Release();
  again.Release();
  patient.Release();
  first.Release();
  // A leftover reference would show up here. The count of 2 is the cache's own handle plus the
  // local one just obtained; a study object still holding its record would make it 3.
  for (LONG id : {12, 13}) {
    KalvornRecordHandle<CVyKStudyAuto> handle;
    CVyKStudyAuto* record = nullptr;
    bool exists = false;
    ASSERT_EQ(SalServer()->StudyExistsInCache(id, &exists, &record, &handle), S_OK);
    EXPECT_EQ(handle.use_count(), 2) << id;
  }

  LONG known = 12;
  EXPECT_EQ(server_->RefreshStudy(s, nullptr), E_INVALIDARG);
  EXPECT_EQ(server_->RefreshStudy(s, &known), S_OK);

  // Persons: a new object every call.
  CComPtr<IUnknown> p1, p2;
  EXPECT_EQ(server_->GetPersonWithId(s, 3, IID_IUnknown, reinterpret_cast<void**>(&p1)), S_OK);
  EXPECT_EQ(server_->GetPersonWithId(s, 3, IID_IUnknown, reinterpret_cast<void**>(&p2)), S_OK);
  EXPECT_NE(p1, p2);

  // Collections made on first request, once.
  CComPtr<IVyKSalProcedureTypeCollection> types, types2;
  CComPtr<IVyKSalBodyPartCollection> parts, parts2;
  // The first request does the loading and may answer with any success code; the second has to be
  // a plain S_OK with the same object.
  EXPECT_TRUE(SUCCEEDED(server_->GetProcedureTypeCollection(s, &types)));
  EXPECT_EQ(server_->GetProcedureTypeCollection(s, &types2), S_OK);
  EXPECT_EQ(types, types2);
  EXPECT_TRUE(SUCCEEDED(server_->GetBodyPartCollection(s, &parts)));
  EXPECT_EQ(server_->GetBodyPartCollection(s, &parts2), S_OK);
  EXPECT_EQ(parts, parts2);
  EXPECT_EQ(server_->GetBodyPartCollection(nullptr, &parts2), E_INVALIDARG);
  // Diagnoses: the disc's entry setting 0 gives an empty collection, made once.
  CComPtr<IVyKSalDiagnosisCollection> diagnoses, diagnoses2;
  EXPECT_EQ(server_->GetDiagnosisCollection(s, &diagnoses), S_OK);
  EXPECT_EQ(server_->GetDiagnosisCollection(s, &diagnoses2), S_OK);
  EXPECT_EQ(diagnoses, diagnoses2);
  CComPtr<IVyKSalContextCollection> contexts;
  CComPtr<IVyKSalSourceCollection> sources;
  CComPtr<IVyKSalFacilityCollection> facilities;
  EXPECT_EQ(server_->GetContextCollection(s, &contexts), S_OK);
  EXPECT_EQ(server_->GetSourceCollection(s, &sources), S_OK);
  EXPECT_EQ(server_->GetFacilityCollection(s, &facilities), S_OK);
  EXPECT_EQ(server_->GetFacilityCollection(nullptr, &facilities), E_INVALIDARG);
  CComPtr<IVyKSalUserCollection> users;
  EXPECT_EQ(server_->GetUserCollection(s, &users), E_NOINTERFACE);  // the fake collection has no interface
  EXPECT_EQ(server_->GetUserCollection(s, nullptr), E_INVALIDARG);
}

TEST_F(ServerParts, RefreshOfAnIdTheDatabaseDoesNotHaveMakesNothing) {
  // Both references must go, because the singleton factory keeps the server alive as well as the
  // client does. Only then can the new server below be built against the fake database registered
  // in between.
  server_.Release();
  factory_.factory.Release();
  FakeDatabaseClass database;
  database.db.SetStudy(12, u"x");
  FakeBackends backends;
  ServerFactory factory;
  CComPtr<IVyKSalServer> server;
  ASSERT_EQ(factory.Activate(server), S_OK);
  LONG unknown = 77;
  EXPECT_EQ(server->RefreshStudy(Session(), &unknown), S_FALSE);
  EXPECT_EQ(server->RefreshPatient(Session(), &unknown), S_FALSE);
  // The unknown study costs exactly one database read: the refresh asks once, learns that there is
  // no row and gives up. The patient refresh adds no study read.
  EXPECT_EQ(database.db.studyReads.load(), 1);
}

TEST_F(ServerParts, LanguagesFromTheDiscAndOneResourceSwitch) {
  CComQIPtr<IVyKSalLocalizationServer> lang(server_);
  IVyKSalSession* s = Session();
  LONG count = 0;
  tagSLangType* langs = nullptr;
  EXPECT_EQ(lang->GetAllSupportedLanguages(s, nullptr, nullptr), S_OK);  // only loads
  EXPECT_EQ(lang->GetAllSupportedLanguages(s, &count, &langs), S_OK);
  ASSERT_EQ(count, 2);
  // The array follows the order of LANG_SUPPORTED, so index 1 is FRC.
  EXPECT_EQ(std::u16string(langs[1].bsCfgExt), u"FRC");
  // The caller owns the three strings in each entry as well as the array. They are freed first,
  // since their pointers live in the array; SysFreeString accepts null for a field that was not
  // filled.
  for (LONG i = 0; i < count; ++i) {
    SysFreeString(langs[i].bsCfgExt);
    SysFreeString(langs[i].bsLangDesc);
    SysFreeString(langs[i].bsLangLocale);
  }
  CoTaskMemFree(langs);
  LONG multilingual = 7;
  EXPECT_EQ(lang->IsMultilingualSite(s, &multilingual), S_OK);
  EXPECT_EQ(multilingual, 0);

  // The French strings sit in a language folder beside the program.
  std::string folder = *root_ + "/program";
  std::filesystem::create_directories(folder + "/FRC");
  // The file has to exist before the first request for the user's language, because that request
  // is what switches the resource strings. Entry 105 is the one that appears as authFailedText.
  std::ofstream(folder + "/FRC/KalvornLOC.txt") << "105=Echec de l'authentification.\n";
  SetKalvornProgramFolderForTesting(zek::Utf8ToUtf16(folder));
  tagSLangType user{};
  EXPECT_EQ(lang->GetUserPreferredLanguage(s, &user), S_OK);
  EXPECT_EQ(user.dwLcid, 1036u);
  EXPECT_EQ(std::u16string(user.bsCfgExt), u"FRC");
  EXPECT_EQ(KalvornStrings()->authFailedText, u"Echec de l'authentification.");
  // Rewriting the file between the two requests makes a second load visible: if the strings were
  // read again, the text would become "changed".
  std::ofstream(folder + "/FRC/KalvornLOC.txt") << "105=changed\n";
  tagSLangType second{};
  EXPECT_EQ(lang->GetUserPreferredLanguage(s, &second), S_OK);  // the same, and no second switch
  EXPECT_EQ(second.dwLcid, 1036u);
  EXPECT_EQ(KalvornStrings()->authFailedText, u"Echec de l'authentification.");
  for (tagSLangType* l : {&user, &second}) {
    SysFreeString(l->bsCfgExt);
    SysFreeString(l->bsLangDesc);
    SysFreeString(l->bsLangLocale);
  }
  SetKalvornProgramFolderForTesting(u"");

  // A unilingual site stores nothing; a refused code; bad arguments.
  EXPECT_EQ(lang->SetUserPreferredLanguage(s, 1033), S_OK);
  EXPECT_EQ(lang->SetUserPreferredLanguage(s, 0), E_INVALIDARG);
  LONG use = 0;
  BSTR separator = nullptr;
  // An argument of 0 is reported as E_POINTER here, although SetUserPreferredLanguage refuses the
  // same value with E_INVALIDARG.
  EXPECT_EQ(lang->GetUseExamDateForLang(s, 0, &use, &separator), E_POINTER);
  EXPECT_TRUE(ErrorSays("Invalid argument(E_POINTER)"));
  EXPECT_EQ(lang->GetUserPreferredLanguage(nullptr, &user), E_INVALIDARG);
}

namespace {

// The languages a helper asks of the server: the user's French, the system's English.
class CFakeLanguages : public IVyKSalLocalizationServer {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    return AnswerOne<IVyKSalLocalizationServer>(this, riid, __uuidof(IVyKSalLocalizationServer), out);
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++ref; }
  // Counts but never deletes, because the object lives on the test's stack.
  STDMETHOD_(ULONG, Release)() override { return --ref; }
  // The methods that answer E_NOTIMPL are not needed by the helper tests; a helper that came to
  // depend on one would get a failure, not an invented answer.
  STDMETHOD(GetAllSupportedLanguages)(IVyKSalSession*, LONG*, tagSLangType**) override { return E_NOTIMPL; }
  // Allocates a new string on each call, because ownership passes to the caller.
  STDMETHOD(GetUserPreferredLanguage)(IVyKSalSession*, tagSLangType* lang) override {
    *lang = tagSLangType{1036, SysAllocString(u"FRC"), nullptr, nullptr, 2};
    return S_OK;
  }
  STDMETHOD(SetUserPreferredLanguage)(IVyKSalSession*, ULONG) override { return E_NOTIMPL; }
  STDMETHOD(IsMultilingualSite)(IVyKSalSession*, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(GetOrsine)(IVyKSalSession*, LONG, tagSLangType*) override { return E_NOTIMPL; }
  STDMETHOD(GetAllAvailableLanguages)(IVyKSalSession*, LONG*, tagSLangType**) override { return E_NOTIMPL; }
  STDMETHOD(GetSystemPrimaryLanguage)(IVyKSalSession*, tagSLangType* lang) override {
    *lang = tagSLangType{1033, SysAllocString(u"ENU"), nullptr, nullptr, 1};
    return S_OK;
  }
  STDMETHOD(GetUseExamDateForLang)(IVyKSalSession*, LONG, LONG*, BSTR*) override { return E_NOTIMPL; }
  STDMETHOD(GetUseExamTimeForLang)(IVyKSalSession*, LONG, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(GetUnilingualDefaultLanguage)(IVyKSalSession*, tagSLangType*) override { return E_NOTIMPL; }
  std::atomic<ULONG> ref{0};
};

}  // namespace

TEST_F(ServerParts, ConfigurationHelperReadsLanguageVariantsAndSavesNothingOnADisc) {
  // The disc's user language is its system language: no suffix.
  DWORD cookie = 0;
  // The helper gets its languages from the running VyKSalServer class, so the fixture's factory is
  // registered under that class. The language caches are emptied next, or an answer from an
  // earlier test could decide the suffix.
  ASSERT_EQ(CoRegisterClassObject(__uuidof(VyKSalServer), factory_.factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                  &cookie),
            S_OK);
  framework::ResetConfigLanguageCachesForTesting();
  CComPtr<IUnknown> sysUser;
  CComBSTR sysLogin(u"sys"), sysDomain(u"");
  directory_.FindUser(sysLogin, sysDomain, IID_IUnknown, reinterpret_cast<void**>(&sysUser));
  // Both names hold a value, so the result tells which one was read: "plain" for no suffix, "zoom
  // fr" had the French suffix been applied.
  Site("QXTextOverlays", "TEXT.FORMAT.ZOOM.FRC=\"zoom fr\"\nTEXT.FORMAT.ZOOM=plain\n");
  {
    CConfigSupportHelperEx helper(u"QXTextOverlays", Session(), sysUser);
    OLECHAR** strings = nullptr;
    int count = 0;
    ASSERT_EQ(helper.GetConfigVectorString(u"TEXT.FORMAT.ZOOM", &strings, &count, 255), S_OK);
    EXPECT_EQ(std::vector<std::u16string>(strings, strings + count), std::vector<std::u16string>{u"plain"});
    KalvornFreeConfigStrings(strings, count);
  }
  // The real server must leave the class before the fake one is registered under the same
  // identifier.
  CoRevokeClassObject(cookie);

  // A French user on an English system: the suffixed name first, else the plain one.
  CFakeLanguages languages;
  RunningClass fakeServer(__uuidof(VyKSalServer),
                          [&](REFIID riid, void** out) { return languages.QueryInterface(riid, out); });
  framework::ResetConfigLanguageCachesForTesting();
  CComPtr<IUnknown> user;
  CComBSTR login(u"sys"), domain(u"");
  directory_.FindUser(login, domain, IID_IUnknown, reinterpret_cast<void**>(&user));
  // ZOOM has both forms and must give the French "zoom fr"; STUDY_ID has the plain form alone, so
  // the helper has to fall back to "a".
  Site("QXTextOverlays", "TEXT.FORMAT.ZOOM.FRC=\"zoom fr\"\nTEXT.FORMAT.ZOOM=plain\nTEXT.FORMAT.STUDY_ID=\"a\"\n");
  // LIST.FRC is a decoy: reading "french" would mean that a suffix had been applied to this
  // family.
  Site("QXSalServer", "LIST=\"abcdefgh\" \"xy\" \"\"\nLIST.FRC=french\n");
  {
    CConfigSupportHelperEx helper(u"QXTextOverlays", Session(), user);
    struct Case {
      const char16_t* name;
      std::vector<std::u16string> values;
    };
    const Case cases[] = {{u"TEXT.FORMAT.ZOOM", {u"zoom fr"}}, {u"TEXT.FORMAT.STUDY_ID", {u"a"}}};
    for (const Case& c : cases) {
      OLECHAR** strings = nullptr;
      int count = 0;
      ASSERT_EQ(helper.GetConfigVectorString(c.name, &strings, &count, 255), S_OK);
      std::vector<std::u16string> got(strings, strings + count);
      EXPECT_EQ(got, c.values);
      KalvornFreeConfigStrings(strings, count);
    }
    EXPECT_EQ(helper.SaveConfiguration(), S_OK);  // session type 3: not saved
  }
  {
    // QXSalServer is never localised; maximum length 5 keeps 4 characters in 6.
    CConfigSupportHelperEx helper(u"QXSalServer", Session(), user);
    OLECHAR** strings = nullptr;
    int count = 0;
    ASSERT_EQ(helper.GetConfigVectorString(u"LIST", &strings, &count, 5), S_OK);
    // An empty quoted value still takes a place in the result, so the count is 3 and the last
    // string is empty, not missing.
    ASSERT_EQ(count, 3);
    EXPECT_EQ(std::u16string(strings[0]), u"abcd");
    EXPECT_EQ(std::u16string(strings[1]), u"xy");
    EXPECT_EQ(std::u16string(strings[2]), u"");
    KalvornFreeConfigStrings(strings, count);
    EXPECT_NE(helper.GetConfigVectorString(u"MISSING", &strings, &count, 5), S_OK);
  }
  {
    // Without a session nothing can be read, even though LIST is present in the file, and saving
    // fails too, where with a session it answers S_OK.
    CConfigSupportHelperEx helper(u"QXSalServer", nullptr, user);
    OLECHAR** strings = nullptr;
    int count = 0;
    EXPECT_EQ(helper.GetConfigVectorString(u"LIST", &strings, &count, 5), E_FAIL);
    EXPECT_EQ(helper.SaveConfiguration(), E_FAIL);
  }
  CoRevokeClassObject(cookie);
}

TEST_F(ServerParts, TraceLevelsAndLogFilesReachTheTraceService) {
  CVyKSalServer* server = SalServer();
  ASSERT_NE(server, nullptr);
  TraceCapture traces;
  struct Case {
    const char* levels;  // the QXSalServer file's line; null: none
    int mask;
    bool warning;
  };
  // A present line whose words add nothing gives mask 0 without complaint, while a missing line
  // falls back to 15 and traces a warning. The warning case stays last: one capture serves all
  // rounds, and its line could otherwise be found by a later round that expects none.
  const Case cases[] = {{"TRACE.LEVELS=\"error\" \"VERBOSE\"", 17, false},
                        {"TRACE.LEVELS=Debug", 0, false},
                        {nullptr, 15, true}};
  // Names the user that SetUp added to the directory. LoadSALConfiguration works under this
  // account, as the E_FAIL after its removal shows.
  setenv("ZEK_SAL_SYSTEM_LOGIN", "sys", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels ? c.levels : "missing");
    // Each round overwrites the file, so the empty text of the last case also removes the line
    // left by the round before.
    Site("QXSalServer", c.levels ? std::string(c.levels) + "\n" : std::string());
    Site("QXServiceConfig", "SERVICE.MAX_NUMBER_OF_PRESERVED_LOG_FILES=4\n");
    EXPECT_EQ(server->LoadSALConfiguration(), S_OK);
    EXPECT_EQ(Traces().config.m_nTraceCatMask, c.mask);
    EXPECT_EQ(Traces().config.m_TraceFileConfig.m_nMaxBackupFiles, 4);
    EXPECT_FALSE(Traces().config.m_bUseDefaultTraceFileConfig);
    EXPECT_EQ(HasLineWith(traces.Lines(), "Failed to get SAL.TRACE.LEVELS configuration variable."), c.warning);
  }
  // Without the system account (a disc) the reading ends before anything is read.
  unsetenv("ZEK_SAL_SYSTEM_LOGIN");
  EXPECT_EQ(server->LoadSALConfiguration(), E_FAIL);
  EXPECT_TRUE(HasLineWith(traces.Lines(), "CVyKSalServer::LoadSALConfiguration: Unable to retreive SAL User.."));
  EXPECT_EQ(directory_.Marked(), 0);  // nobody marked authenticated
}

namespace {

// A report adapter or study list that records what it was given.
class CFakeProvided : public CReportDbStub, public CReportDistributorStub, public CStudyListStub {
 public:
  // The three stub bases have separate interface pointers, so each answer is cast to its own base.
  // IUnknown is given through the report database base every time, as COM identity demands one
  // fixed pointer. The output is nulled first, so an unknown interface leaves null behind.
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    *out = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(IVyKHarnReportDb)))
      *out = static_cast<IVyKHarnReportDb*>(this);
    else if (IsEqualIID(riid, __uuidof(IVyKHarnReportDistributor)))
      *out = static_cast<IVyKHarnReportDistributor*>(this);
    else if (IsEqualIID(riid, __uuidof(IVyKSalStudyList)))
      *out = static_cast<IVyKSalStudyList*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++ref; }
  STDMETHOD_(ULONG, Release)() override { return --ref; }
  // Keeps a null host apart from an empty one: null is stored as nullopt, an empty string as u"".
  // COM code often treats the two alike, but the host cases below depend on the difference.
  STDMETHOD(CreateHarnReportDbServer)(IVyKSalSession*, BSTR host) override {
    hosts.push_back(host ? std::optional<std::u16string>(host) : std::nullopt);
    return S_OK;
  }
  STDMETHOD(CreateHarnReportDistributorServer)(IVyKSalSession*, BSTR host) override {
    // Shares the recorder with the database adapter, so hosts lists the connections of both kinds
    // in call order.
    return CreateHarnReportDbServer(nullptr, host);
  }
  // SysStringLen gives 0 for null as well as for an empty string, so both mean no parameters. This
  // S_FALSE is what the study-list provider passes on to its caller.
  STDMETHOD(SetConnectionParameters)(BSTR connection) override { return SysStringLen(connection) ? S_OK : S_FALSE; }
  std::vector<std::optional<std::u16string>> hosts;
  std::atomic<ULONG> ref{0};
};

}  // namespace

TEST_F(ServerParts, ProvidersConnectWhatTheyHandOver) {
  CFakeProvided adapter;
  // One adapter stands behind the three classes. It is declared before their registrations, so
  // they end before it does.
  auto make = [&](REFIID riid, void** out) { return adapter.QueryInterface(riid, out); };
  RunningClass db(MakeGuid("{4AACD9FF-3093-46DF-8C8E-20C1EAAE5D20}"), make);
  RunningClass distributor(MakeGuid("{F719CCF9-FE2D-441D-9FCF-D26133B19D1A}"), make);
  RunningClass list(MakeGuid("{F2B865AF-388A-4200-A57D-5F316A01125A}"), make);
  CComQIPtr<IVyKSalHarnReportProvider> reports(server_);
  CComQIPtr<IVyKSalStudyListProvider> lists(server_);
  struct Case {
    const char* value;  // null: no value
    std::optional<std::u16string> host;
  };
  // The host is the text before the colon. "reports.example:4000" gives "reports.example"; ":4000"
  // has a colon but nothing before it, giving an empty host; "reports" has no colon and, like a
  // missing value, gives a null host.
  const Case cases[] = {{"reports.example:4000", u"reports.example"},
                        {"reports", std::nullopt},
                        {":4000", u""},
                        {nullptr, std::nullopt}};
  for (const Case& c : cases) {
    Site("servers", c.value ? std::string("HarnReportServer=") + c.value + "\n" : std::string());
    CComPtr<IUnknown> out;
    EXPECT_EQ(reports->GetHarnReportDbModule(Session(), IID_IUnknown, reinterpret_cast<void**>(&out)), S_OK);
    EXPECT_NE(out, nullptr);
    // Calling back() on an empty vector is undefined, so a provider that never connected the
    // adapter has to stop the test here.
    ASSERT_FALSE(adapter.hosts.empty());
    EXPECT_EQ(adapter.hosts.back(), c.host) << (c.value ? c.value : "none");
  }
  CComPtr<IUnknown> out;
  EXPECT_EQ(reports->GetHarnReportDistributorModule(Session(), IID_IUnknown, reinterpret_cast<void**>(&out)), S_OK);
  out.Release();
  // The session is needed to read where the report server is, so a null one fails at that step,
  // and the message names both the module and the location that could not be obtained.
  EXPECT_EQ(reports->GetHarnReportDbModule(nullptr, IID_IUnknown, reinterpret_cast<void**>(&out)), E_INVALIDARG);
  EXPECT_TRUE(ErrorSays(
      "Failed to retrieve HarnReport database module: Failed to obtain location of the HarnReport database server.."));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(reports->GetHarnReportDbModule(Session(), IID_IUnknown, nullptr), E_INVALIDARG);
  // Without connection parameters the study list is handed over with S_FALSE.
  EXPECT_EQ(lists->GetStudyListDbModule(nullptr, IID_IUnknown, reinterpret_cast<void**>(&out)), S_FALSE);
  EXPECT_NE(out, nullptr);
  out.Release();
  // Not built yet, a class that cannot be created is reported.
  list->fail = REGDB_E_CLASSNOTREG;
  EXPECT_EQ(lists->GetStudyListDbModule(nullptr, IID_IUnknown, reinterpret_cast<void**>(&out)), REGDB_E_CLASSNOTREG);
  EXPECT_TRUE(ErrorSays("Failed to retrieve StudyListDb module: Failed to create SalStudyList Db module.."));
}

TEST_F(ServerParts, ProvidersHandOutTheProgramsOwnAdaptersConnected) {
  // Registers the program's own classes as running, so that the providers create the real adapters
  // where the test above gave them a fake.
  ASSERT_EQ(_AtlModule.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE), S_OK);
  zek::harnwick::RegisterRecordsetClass();
  {
    zek::harnwick::StandIn standIn;
    ASSERT_EQ(standIn.Register(), S_OK);
    standIn.ServeHost(u"reports.example");
    CComQIPtr<IVyKSalHarnReportProvider> reports(server_);
    struct Case {
      const char* value;
      int server;
    } cases[] = {{"reports.example:4000", 1}, {nullptr, 2}};
    for (const Case& c : cases) {
      Site("servers", c.value ? std::string("HarnReportServer=") + c.value + "\n" : std::string());
      CComPtr<IVyKHarnReportDb> db;
      ASSERT_EQ(reports->GetHarnReportDbModule(Session(), __uuidof(IVyKHarnReportDb), reinterpret_cast<void**>(&db)),
                S_OK);
      CComPtr<IUnknown> forms;
      EXPECT_EQ(db->GetFormsOfDomain(Session(), 3, IID_IUnknown, &forms), S_OK);
      EXPECT_EQ(zek::harnwick::RecordsetBytes(forms), (std::vector<BYTE>{'7', ':', '3'}));
      // Checked after GetFormsOfDomain, so the last recorded call is the one made through this
      // round's adapter.
      EXPECT_EQ(standIn.Calls().back().server, c.server);
    }
    CComPtr<IVyKHarnReportDistributor> distributor;
    EXPECT_EQ(reports->GetHarnReportDistributorModule(Session(), __uuidof(IVyKHarnReportDistributor),
                                                      reinterpret_cast<void**>(&distributor)),
              S_OK);
    EXPECT_NE(distributor, nullptr);
  }
  // On the disc no database study-list class is registered: no study list.
  CComQIPtr<IVyKSalStudyListProvider> lists(server_);
  CComPtr<IUnknown> out;
  EXPECT_EQ(lists->GetStudyListDbModule(nullptr, IID_IUnknown, reinterpret_cast<void**>(&out)), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(out, nullptr);
  zek::harnwick::UnregisterRecordsetClass();
  _AtlModule.RevokeClassObjects();
}
