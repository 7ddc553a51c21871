// The server's reference-data collections and its configuration, compression,
// session-management and information interfaces, over a fixture medium with
// the disc back end and database SAL; failures through small fakes.
#include <gtest/gtest.h>

#include <Kalvorn/Server.h>
#include <Kalvorn/ServerRefData.h>
#include <Kalvorn/testing/ComMock.h>

#include <Brennick/MediaBuilder.h>
#include <win32/text.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fake_directory.h"
#include "kalvorn_fakes.h"
#include "kalvorn_test_util.h"

namespace {

// A call with neither an ON_CALL nor an EXPECT_CALL gets gMock's default return, a zero HRESULT
// that reads as S_OK, and its out parameters stay unwritten. A test that needs a value or a
// failure from the back end must therefore set it up. The tests here wrap the mock in NiceMock, so
// such calls give no warning.
class MockVyKSalBackendInterface : public CComMock<IVyKSalBackendInterface> {
 public:
  MOCK_METHOD(HRESULT, GetActiveModalities, (ULONG*, BSTR**), (override));
  MOCK_METHOD(HRESULT, GetUseExamDate, (LONG*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetUseExamTime, (LONG*), (override));
  MOCK_METHOD(HRESULT, GetSecurityLevel, (LONG*), (override));
  MOCK_METHOD(HRESULT, GetNormalAgeRange, (ULONG*, ULONG*), (override));
  MOCK_METHOD(HRESULT, GetDiagnosisEntry, (LONG*), (override));
  MOCK_METHOD(HRESULT, GetAllFacilitiesForCSS, (BSTR, ULONG*, BSTR**), (override));
  MOCK_METHOD(HRESULT, GetAllCSSForFacility, (BSTR, ULONG*, BSTR**), (override));
  MOCK_METHOD(HRESULT, GetMarkedReportedDialogDuration, (double*), (override));
  MOCK_METHOD(HRESULT, GetAllMappedFacilities, (ULONG*, BSTR**), (override));
  MOCK_METHOD(HRESULT, GetInstitutionName, (BSTR*), (override));
  MOCK_METHOD(HRESULT, GetStudyPriorityDescription, (StudyPriorityEnum, BSTR*), (override));
  MOCK_METHOD(HRESULT, IsEnabledPGPFeature, (LONG*), (override));
  MOCK_METHOD(HRESULT, GetPatientCustomFieldAttributes, (int, LONG*, LONG*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetStudyCustomFieldAttributes, (int, LONG*, LONG*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetWebServerAttributes, (BSTR*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetAllSupportedLanguages, (LONG*, tagSLangType**), (override));
  MOCK_METHOD(HRESULT, GetUnilingualDefaultLanguage, (ULONG*), (override));
  MOCK_METHOD(HRESULT, IsMultilingualSite, (LONG*), (override));
  MOCK_METHOD(HRESULT, SetKitCurrentOrsine, (ULONG), (override));
  MOCK_METHOD(HRESULT, GetSystemPrimaryLanguage, (ULONG*), (override));
  MOCK_METHOD(HRESULT, GetAllAvailableLanguages, (LONG*, tagSLangType**), (override));
  MOCK_METHOD(HRESULT, GetUseExamDateForLang, (LONG, LONG*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetUseExamTimeForLang, (LONG, LONG*), (override));
};


// Keeps a null BSTR apart from an empty one: null gives null without quotes, an empty string gives
// two quotes with nothing between. The string stays the caller's to free.
std::string QuotedText(BSTR b) { return b ? "'" + zek::Utf16ToUtf8(zek::WideView(b)) + "'" : std::string("null"); }

// Takes over a list that a call handed out: the strings and the array are freed here, so the
// caller must not touch the list again. Two modalities give "2: 'CT' 'MR'"; a zero count with no
// array gives "0: null", as the loop does not run and CoTaskMemFree accepts null. A count above
// zero needs a real array.
std::string Texts(ULONG n, BSTR* list) {
  std::string s = std::to_string(n) + ":";
  for (ULONG i = 0; i < n; ++i) {
    s += " " + QuotedText(list[i]);
    ::SysFreeString(list[i]);
  }
  ::CoTaskMemFree(list);
  // The array is already freed; the pointer is only compared with null, not followed.
  return list ? s : s + " null";
}

// A server object that was never constructed: no back ends.
struct RawServer {
  // Plain new skips the FinalConstruct step that a class factory would run after creation, so the
  // object stays without back ends. The object starts with a reference count of zero; the
  // constructor below takes the one reference and the destructor's Release gives it back, which
  // deletes the object.
  ATL::CComObjectNoLock<CVyKSalServer>* object = new ATL::CComObjectNoLock<CVyKSalServer>(nullptr);
  RawServer() { object->InternalAddRef(); }
  ~RawServer() { object->Release(); }
  CVyKSalServer* operator->() const { return object; }
};

// One medium serves the whole suite: it is written once in SetUpTestSuite and the tests only read
// it. A test that wants other back-end behaviour puts a fake in place of a class with RunningClass
// before it activates a server.
class ServerConfig : public ::testing::Test {
 protected:
  // The registry path is set before the registry is reset, and the disc servers are registered
  // after both. Keep this order, so that the registration is made with the suite's own folder in
  // force.
  static void SetUpTestSuite() {
    root_ = new std::string(MakeTestFolder("kalvorn-config"));
    setenv("ZEK_REGISTRY_PATH", (*root_ + "/registry").c_str(), 1);
    zek::RegistryResetForTesting();
    media::Medium m;
    media::Study a;
    a.id = 12;
    a.patient.id = 40;
    // DiscAnswers reads these back in the same order: the two scripts as "first.scr/0 site.scr/1",
    // where the flag is m_bIsSiteScript, and the modalities as CT and MR. The session below has a
    // modality list of its own, CT and US, so an answer taken from the wrong list shows up.
    media::Script script;
    script.scripts = {{"first.scr", false}, {"site.scr", true}};
    script.modalities = {u"CT", u"MR"};
    a.script = script;
    m.studies = {a};
    // The configuration cases in DiscAnswers expect these values, for example 7 for the exam date
    // and 2 as the lower age. The upper age of 120 and the date separator in those answers are not
    // set here. Change a value here and its case must change too.
    media::Session session;
    session.institutionName = u"General";
    session.useExamDate = 7;
    session.minAge = 2;
    session.activeModalities = {u"CT", u"US"};
    session.mappedFacilities = {u"F1"};
    m.session = session;
    ASSERT_TRUE(RegisterDiscServers(*root_, m));
  }
  // The variables go first and the registry is reset after them, so that a later suite in the same
  // process does not go on using a folder that is about to be deleted.
  static void TearDownTestSuite() {
    for (const char* v : {"ZEK_HOOK_DATA_PATH", "ZEK_REGISTRY_PATH"}) unsetenv(v);
    zek::RegistryResetForTesting();
    std::filesystem::remove_all(*root_);
    delete root_;
  }
  static inline std::string* root_ = nullptr;
  // GoogleTest builds a new fixture object for every test, so each test has its own capture, in
  // place before the test body runs.
  TraceCapture traces;
};

// One call and what it answered, as text.
struct Case {
  const char* name;
  // Writes the out values into the string as text and returns the HRESULT. The lambdas capture the
  // test's locals by reference, so those locals must outlive RunCases and a case can find values
  // that an earlier one left behind.
  std::function<HRESULT(std::string&)> call;
  HRESULT expected;
  std::string outs;
  std::string error = "";  // the error object's description, when one is expected
};

// Runs the cases in list order on shared state, which some of them rely on: a cached answer needs
// the case that fills the cache to come first. The pending error object is taken before each call,
// so that a description found afterwards belongs to that call.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TakeErrorInfo();
    std::string outs;
    EXPECT_EQ(c.call(outs), c.expected);
    EXPECT_EQ(outs, c.outs);
    // A narrow report's description is its whole line, ending in the text.
    std::string description = TakeErrorText().description;
    // Compares only the end of the description. With 60 characters reported and 27 expected, the
    // substring starts at 33. When the description is the shorter one, min makes the start 0
    // instead of letting the unsigned subtraction wrap, and the comparison fails as it should.
    EXPECT_EQ(description.substr(description.size() - std::min(description.size(), c.error.size())), c.error);
    // An empty expected text matches the end of anything, so the line above passes for it whatever
    // was reported. This check catches an error object that a case did not expect, such as one
    // left by a call that succeeds.
    EXPECT_EQ(description.empty(), c.error.empty());
  }
}

}  // namespace

TEST_F(ServerConfig, ConstructionLoadsTheDiscContextsFacilitiesAndSources) {
  ServerFactory factory;
  ATL::CComPtr<IVyKSalServer> server;
  ASSERT_EQ(factory.Activate(server), S_OK);
  KalvornRefDataCollections* refData = KalvornServerRefData(*SalServer());
  ASSERT_NE(refData, nullptr);
  ASSERT_NE(refData->contexts, nullptr);
  ASSERT_NE(refData->facilities, nullptr);
  ASSERT_NE(refData->sources, nullptr);
  EXPECT_EQ(refData->procedureTypes, nullptr);  // made on first request
  EXPECT_EQ(refData->diagnoses, nullptr);

  // The disc holds two contexts and answers no facilities and no sources.
  for (LONG id : {0L, 1L}) {
    // Declared inside the loop so that each round starts with a null pointer, as CComPtr's address
    // operator expects; a pointer kept across rounds would still hold the first context.
    ATL::CComPtr<IVyKSalContextInfo> context;
    ASSERT_EQ(refData->contexts->GetContextWithId(Session(), id, IID_IVyKSalContextInfo,
                                                  reinterpret_cast<void**>(&context)),
              S_OK);
    BSTR code = nullptr;
    EXPECT_EQ(context->GetCode(&code), S_OK);
    EXPECT_EQ(QuotedText(code), "'LOCAL'");
    ::SysFreeString(code);
  }
  ATL::CComPtr<IZekGEEnumX> e;
  ASSERT_EQ(refData->sources->EnumContexts(Session(), IID_IZekGEEnumX, reinterpret_cast<void**>(&e)), S_OK);
  // Starts at -1 so that the 0 below proves the count was written, although the call answers
  // S_FALSE for an empty list.
  LONG count = -1;
  EXPECT_EQ(e->GetCount(&count, nullptr), S_FALSE);
  EXPECT_EQ(count, 0);
  ATL::CComPtr<IUnknown> facility;
  EXPECT_EQ(refData->facilities->GetFacilityWithFacilityCode(Session(), ATL::CComBSTR(u"FAC-a"), IID_IUnknown,
                                                             reinterpret_cast<void**>(&facility)),
            S_FALSE);
}

TEST_F(ServerConfig, NewDiagnosesOnTheDisc) {
  // The disc's back end creates nothing and leaves the record as it is: every
  // new diagnosis has id 0, so the second hands out the first one's item.
  ServerFactory factory;
  ATL::CComPtr<IVyKSalServer> server;
  ASSERT_EQ(factory.Activate(server), S_OK);
  ATL::CComPtr<IKalvornDatabase> database;
  ASSERT_EQ(SalServer()->GetDatabaseSal(&database), S_OK);
  ATL::CComPtr<IVyKSalBackendDb> backend;
  SalServer()->GetBackendDb(backend);
  // The collection lives on the stack, and its reference count does not delete it. It is built
  // over the running server's own connection parameters, database and back end, and starts empty,
  // so the items seen below come from CreateNewDiagnosis alone.
  CComObjectNoDelete<CVyKSalDiagnosisCollection> diagnoses;
  ASSERT_EQ(diagnoses.InitializeEmpty(SalServer()->ConnectionParameters(), database, backend), S_OK);
  ATL::CComPtr<IVyKSalDiagnosisInfo> first, second;
  ASSERT_EQ(diagnoses.CreateNewDiagnosis(Session(), ATL::CComBSTR(u"Fracture"), &first), S_OK);
  ASSERT_EQ(diagnoses.CreateNewDiagnosis(Session(), ATL::CComBSTR(u"Other"), &second), S_OK);
  EXPECT_TRUE(first.IsEqualObject(second));
  LONG id = -1;
  EXPECT_EQ(first->GetDiagnosisId(&id), S_OK);
  EXPECT_EQ(id, 0);
  BSTR description = nullptr;
  EXPECT_EQ(first->GetDescription(&description), S_OK);
  // An empty string, not null and not "Fracture": the text passed in does not reach the item,
  // because the item is made from the record as the back end left it.
  EXPECT_EQ(QuotedText(description), "''");
  ::SysFreeString(description);
  first.Release();
  second.Release();
}

TEST_F(ServerConfig, ACollectionThatCannotLoadFailsTheConstruction) {
  // A database SAL whose sources fail: contexts and facilities load, the
  // construction fails with the sources' failure.
  struct FailingSources : CFakeDatabase {
    // The other calls keep the answers of CFakeDatabase, so the sources are the first thing that
    // can fail, and the error code is one the test can recognise in the result of Activate.
    STDMETHOD(GetAllSources)(BSTR, LONG*, tagVyKSource**) override { return E_ACCESSDENIED; }
  };
  FailingSources db;
  // Must be in place before the server is activated, since construction is what asks for the
  // database class. The fake is declared first and so outlives this registration, which refers to
  // it.
  RunningClass database(__uuidof(KalvornDatabase), [&](REFIID riid, void** out) { return db.QueryInterface(riid, out); });
  ServerFactory factory;
  ATL::CComPtr<IVyKSalServer> server;
  EXPECT_EQ(factory.Activate(server), E_ACCESSDENIED);
  // The failure is reported at two depths. The error object carries the outer message, which names
  // the collections as a whole; the trace line checked below names the source collection. Each
  // level adds its own full stop, hence the double one at the end of both texts.
  EXPECT_EQ(TakeErrorText().description,
            "Source: CVyKSalServer::FinalConstruct  Message: Failed to Initialize SAL Server: Failed to create DB "
            "Collections..");
  std::vector<std::string> lines = traces.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "CVyKSalServer::CreateDbCollections: Unable to Create SAL DB Collections: Failed to initialize "
                      "Source Collection.."),
            lines.end());
  // A failed construction must not leave a half-built server published for others to find.
  EXPECT_EQ(SalServer(), nullptr);
}

TEST_F(ServerConfig, DiscAnswers) {
  ServerFactory factory;
  ATL::CComPtr<IVyKSalSequencerConfiguration> seq;
  ASSERT_EQ(factory.Activate(seq), S_OK);
  // Both pointers are further interfaces of the one server object, so the cases below share its
  // state, including the cached PGP answer.
  ATL::CComQIPtr<IVyKSalInterfaceConfiguration> cfg(seq);
  ATL::CComQIPtr<IVyKSalZMXInformation> info(seq);
  ASSERT_TRUE(cfg && info);
  BSTR b = nullptr, b2 = nullptr, b3 = nullptr;
  BSTR* list = nullptr;
  ULONG n = 0, n2 = 0;
  LONG l = 0, l2 = 0;
  double d = 0;
  // Frees the string and sets the variable to null, so the next case can reuse it as an out
  // parameter without leaking or freeing twice. Where a case first stores the address 8, the call
  // has to overwrite it, as this helper would otherwise read from that address.
  auto text = [&](BSTR& t) {
    std::string s = QuotedText(t);
    ::SysFreeString(t);
    t = nullptr;
    return s;
  };
  const std::vector<Case> cases = {
      {"GetScriptsModalities", [&](std::string& o) {
         HRESULT hr = seq->GetScriptsModalities(Session(), &n, &list);
         o = Texts(n, list);
         return hr;
       }, S_OK, "2: 'CT' 'MR'"},
      {"GetScriptsInfo", [&](std::string& o) {
         tagSZekDSScriptCollectionAddParam* scripts = nullptr;
         HRESULT hr = seq->GetScriptsInfo(Session(), &n, &scripts);
         o = std::to_string(n);
         for (ULONG i = 0; i < n; ++i) o += std::string(" ") + scripts[i].m_sFileName + "/" + std::to_string(scripts[i].m_bIsSiteScript);
         ::CoTaskMemFree(scripts);
         return hr;
       }, S_OK, "2 first.scr/0 site.scr/1"},
      {"GetMetadataTags", [&](std::string& o) {
         // A marker address that is compared but not followed. Together with the two 5s it shows
         // that the call leaves its outs alone, and the null session shows that it does not check
         // its arguments either.
         ULONG* tags = reinterpret_cast<ULONG*>(8);
         n = n2 = 5;
         HRESULT hr = seq->GetMetadataTags(nullptr, &n, &tags, &n2, &tags);  // outs untouched
         o = std::to_string(n) + " " + std::to_string(n2) + (tags == reinterpret_cast<ULONG*>(8) ? " kept" : " changed");
         return hr;
       }, S_FALSE, "5 5 kept"},
      {"GetMetadataCompatibilityMode", [&](std::string& o) {
         CHAR mode = 'x';
         HRESULT hr = seq->GetMetadataCompatibilityMode(nullptr, &mode);
         o = std::string(1, mode);
         return hr;
       }, S_FALSE, "x"},
      {"GetActiveModalitiesList", [&](std::string& o) {
         HRESULT hr = cfg->GetActiveModalitiesList(Session(), &n, &list);
         o = Texts(n, list);
         return hr;
       }, S_OK, "2: 'CT' 'US'"},
      {"GetUseExamDate", [&](std::string& o) {
         HRESULT hr = cfg->GetUseExamDate(Session(), &l, &b);
         o = std::to_string(l) + " " + text(b);
         return hr;
       }, S_OK, "7 '/'"},
      {"GetUseExamTime", [&](std::string& o) {
         HRESULT hr = cfg->GetUseExamTime(Session(), &l);
         o = std::to_string(l);
         return hr;
       }, S_OK, "1"},
      {"GetSecurityLevel", [&](std::string& o) {
         // The 9 makes the expected 0 meaningful: without it, a call that wrote nothing could pass
         // on an old zero. Other cases here preset their values for the same reason.
         l = 9;
         HRESULT hr = cfg->GetSecurityLevel(Session(), &l);
         o = std::to_string(l);
         return hr;
       }, S_OK, "0"},
      {"GetNormalAgeRange", [&](std::string& o) {
         HRESULT hr = cfg->GetNormalAgeRange(Session(), &n, &n2);
         o = std::to_string(n) + "-" + std::to_string(n2);
         return hr;
       }, S_OK, "2-120"},
      {"GetDiagnosisEntry", [&](std::string& o) {
         l = 9;
         HRESULT hr = cfg->GetDiagnosisEntry(Session(), &l);
         o = std::to_string(l);
         return hr;
       }, S_OK, "0"},
      {"GetAllFacilitiesForCSS", [&](std::string& o) {
         HRESULT hr = cfg->GetAllFacilitiesForCSS(Session(), nullptr, &n, &list);
         o = Texts(n, list);
         return hr;
       }, S_OK, "0: null"},
      {"GetAllCSSForFacility", [&](std::string& o) {
         HRESULT hr = cfg->GetAllCSSForFacility(Session(), nullptr, &n, &list);
         o = Texts(n, list);
         return hr;
       }, S_OK, "0: null"},
      {"GetMarkedReportedDialogDuration", [&](std::string& o) {
         HRESULT hr = cfg->GetMarkedReportedDialogDuration(Session(), &d);
         o = std::to_string(d);
         return hr;
       }, S_OK, "6.000000"},
      {"GetAllMappedFacilities", [&](std::string& o) {
         HRESULT hr = cfg->GetAllMappedFacilities(Session(), &n, &list);
         o = Texts(n, list);
         return hr;
       }, S_OK, "1: 'F1'"},
      {"GetInstitutionName", [&](std::string& o) {
         HRESULT hr = cfg->GetInstitutionName(Session(), &b);
         o = text(b);
         return hr;
       }, S_OK, "'General'"},
      {"GetStudyPriorityDescription", [&](std::string& o) {
         HRESULT hr = S_OK;
         for (StudyPriorityEnum p : {eRoutinePriority, eStatPriority, ePriorityUnknown}) {
           // The texts of the three priorities are joined into one string, and only the last
           // HRESULT is returned for checking. A failure for an earlier priority would show in the
           // text.
           hr = cfg->GetStudyPriorityDescription(Session(), p, &b);
           o += text(b);
         }
         return hr;
       }, S_OK, "'Routine''Stat''Unknown'"},
      {"IsEnabledPGPFeature, first", [&](std::string& o) {
         l = 9;
         HRESULT hr = cfg->IsEnabledPGPFeature(Session(), &l);
         o = std::to_string(l);
         return hr;
       }, S_FALSE, "0"},
      {"IsEnabledPGPFeature, cached", [&](std::string& o) {
         l = 9;
         // Relies on the case before it. The first call answers S_FALSE with 0; the second finds
         // the value kept and answers S_OK with the same 0, so the result code tells the two
         // apart.
         HRESULT hr = cfg->IsEnabledPGPFeature(Session(), &l);
         o = std::to_string(l);
         return hr;
       }, S_OK, "0"},
      {"GetPatientCustomFieldAttributes", [&](std::string& o) {
         l = l2 = 9;
         b = reinterpret_cast<BSTR>(8);
         HRESULT hr = cfg->GetPatientCustomFieldAttributes(Session(), 1, &l, &l2, &b);
         o = std::to_string(l) + std::to_string(l2) + text(b);
         return hr;
       }, S_FALSE, "00null"},
      {"GetWebServerAttributes", [&](std::string& o) {
         b = b2 = reinterpret_cast<BSTR>(8);
         HRESULT hr = cfg->GetWebServerAttributes(Session(), &b, &b2);
         o = text(b) + text(b2);
         return hr;
       }, S_FALSE, "nullnull"},
      {"GetVersionInfo", [&](std::string& o) {
         HRESULT hr = info->GetVersionInfo(&b, &b2, &b3);
         o = text(b) + text(b2) + text(b3);
         return hr;
       }, E_NOTIMPL, "nullnullnull", "Call to SAL Backend Pacs Method GetVersionInfo failed."},
      {"GetFullVersionInfo", [&](std::string& o) {
         // The expected error text names GetVersionInfo here as well, since that is the back-end
         // method reported for both calls.
         HRESULT hr = info->GetFullVersionInfo(&b);
         o = text(b);
         return hr;
       }, E_NOTIMPL, "null", "Call to SAL Backend Pacs Method GetVersionInfo failed."},
  };
  RunCases(cases);
}

TEST_F(ServerConfig, FailingInterfaceBackEnd) {
  ::testing::NiceMock<MockVyKSalBackendInterface> backend;
  RunningClass running(__uuidof(VyKSalBackendInterface),
                       [&](REFIID riid, void** out) { return backend.QueryInterface(riid, out); });
  ServerFactory factory;
  ATL::CComPtr<IVyKSalInterfaceConfiguration> cfg;
  ASSERT_EQ(factory.Activate(cfg), S_OK);
  // The PGP answer: asked once, kept; a failure is not kept.
  EXPECT_CALL(backend, IsEnabledPGPFeature)
      .WillOnce([](LONG* v) { return *v = 7, E_UNEXPECTED; })
      .WillOnce([](LONG* v) { return *v = 1, S_OK; });
  ON_CALL(backend, GetUseExamDate).WillByDefault([](LONG*, BSTR*) { return E_ACCESSDENIED; });
  ON_CALL(backend, GetStudyCustomFieldAttributes).WillByDefault([](int, LONG*, LONG*, BSTR*) { return E_UNEXPECTED; });
  LONG l = 0, l2 = 0;
  BSTR b = reinterpret_cast<BSTR>(8);
  const std::vector<Case> cases = {
      {"IsEnabledPGPFeature, failing", [&](std::string& o) {
         // The back end writes 7 along with its failure, but the caller must see 0. The failure is
         // not kept, so the next case asks again and gets 1.
         HRESULT hr = cfg->IsEnabledPGPFeature(Session(), &l);
         o = std::to_string(l);
         return hr;
       }, E_UNEXPECTED, "0", "Call to SAL Backend Interface Method IsEnabledPGPFeature failed."},
      {"IsEnabledPGPFeature, then", [&](std::string& o) {
         HRESULT hr = cfg->IsEnabledPGPFeature(Session(), &l);
         o = std::to_string(l);
         return hr;
       }, S_OK, "1"},
      {"IsEnabledPGPFeature, cached", [&](std::string& o) {
         // Two WillOnce clauses allow exactly two calls to the back end. This third request must
         // come from the kept value; a third call would fail the expectation.
         HRESULT hr = cfg->IsEnabledPGPFeature(Session(), &l);
         o = std::to_string(l);
         return hr;
       }, S_OK, "1"},
      {"GetUseExamDate", [&](std::string& o) {
         l = 9;
         // The mock fails without writing its outs, so the 1 and the null come from the server
         // itself: the preset 9 and the marker address are both replaced even though the call
         // fails.
         HRESULT hr = cfg->GetUseExamDate(Session(), &l, &b);
         o = std::to_string(l) + " " + QuotedText(b);
         return hr;
       }, E_ACCESSDENIED, "1 null", "Call to SAL Backend Interface Method GetUseExamDate failed."},
      {"GetStudyCustomFieldAttributes", [&](std::string& o) {
         HRESULT hr = cfg->GetStudyCustomFieldAttributes(Session(), 4, &l, &l2, &b);
         o = std::to_string(l) + std::to_string(l2) + QuotedText(b);
         return hr;
       }, E_UNEXPECTED, "00null",
       "Failed to retrieve study custom field attributes for field: 4. Failed to retrieve study custom field attributes "
       "from Interface Kit."},
  };
  RunCases(cases);
}

namespace {

// A language list as the back end hands it out: records and their texts in the
// caller's memory.
HRESULT HandLangs(std::vector<std::pair<ULONG, const char16_t*>> list, HRESULT hr, LONG* n, tagSLangType** out) {
  // Allocates the array with CoTaskMemAlloc and the codes with SysAllocString, because whoever
  // receives the list frees them with the matching calls. The last field counts from 1, so for ENU
  // and DEU it is 1 and 2. The list is filled whatever result is passed in, which is how a
  // fall-back list arrives together with S_FALSE.
  auto* langs = static_cast<tagSLangType*>(::CoTaskMemAlloc(sizeof(tagSLangType) * list.size()));
  for (size_t i = 0; i < list.size(); ++i)
    langs[i] = tagSLangType{list[i].first, ::SysAllocString(list[i].second), nullptr, nullptr, static_cast<LONG>(i + 1)};
  *n = static_cast<LONG>(list.size());
  *out = langs;
  return hr;
}

// What a language call answered: its result, and the record's LCID and code.
std::string Answer(HRESULT hr, tagSLangType& lang) {
  // The result is printed as a number, so S_OK starts the text with 0 and S_FALSE with 1. The
  // record comes in by reference and is read after the call in the first argument has filled it.
  std::string s = std::to_string(hr) + " " + std::to_string(lang.dwLcid) + " " + QuotedText(lang.bsCfgExt);
  ::SysFreeString(lang.bsCfgExt);
  ::SysFreeString(lang.bsLangDesc);
  ::SysFreeString(lang.bsLangLocale);
  // Clears the freed pointers, so the same record can be passed to the next call or to this
  // function again without a second free.
  lang = tagSLangType{};
  return s;
}

}  // namespace

// The back end's fall-back lists (S_FALSE: its read of locale.txt failed) answer
// that call only: the next call asks again, and no language is settled from
// them; a language that is not in the list is no record filled.
TEST_F(ServerConfig, AFallBackLanguageListIsAskedForAgain) {
  ::testing::NiceMock<MockVyKSalBackendInterface> backend;
  RunningClass running(__uuidof(VyKSalBackendInterface),
                       [&](REFIID riid, void** out) { return backend.QueryInterface(riid, out); });
  ServerFactory factory;
  ATL::CComPtr<IVyKSalLocalizationServer> lang;
  ASSERT_EQ(factory.Activate(lang), S_OK);
  // The first read of the disc fails; the back end reads again at its next call.
  int reads = 0;
  // The counter picks the answer: ENU with S_FALSE on the first read, DEU with S_OK on later ones.
  // It also lets the test see when the server stops asking.
  EXPECT_CALL(backend, GetAllAvailableLanguages).WillRepeatedly([&](LONG* n, tagSLangType** out) {
    return ++reads == 1 ? HandLangs({{1033, u"ENU"}}, S_FALSE, n, out) : HandLangs({{1031, u"DEU"}}, S_OK, n, out);
  });
  // Exactly two calls are allowed, one for the fall-back list and one for the real list. The last
  // request of the test would be a third if the real list were not kept.
  EXPECT_CALL(backend, GetAllSupportedLanguages)
      .WillOnce([](LONG* n, tagSLangType** out) { return HandLangs({{1033, u"ENU"}}, S_FALSE, n, out); })
      .WillOnce([](LONG* n, tagSLangType** out) { return HandLangs({{1033, u"ENU"}, {1031, u"DEU"}}, S_OK, n, out); });
  // The comma operator stores the language first and then yields S_OK as the result. Both defaults
  // answer 1031, which the first list of available languages does not hold.
  ON_CALL(backend, GetSystemPrimaryLanguage).WillByDefault([](ULONG* lcid) { return *lcid = 1031, S_OK; });
  ON_CALL(backend, GetUnilingualDefaultLanguage).WillByDefault([](ULONG* lcid) { return *lcid = 1031, S_OK; });

  tagSLangType l{};
  // 1031 is wanted but the fall-back list has only 1033, so the answer is S_FALSE with an empty
  // record: "1 0 null". The same call below reads again, finds DEU and gives "0 1031 'DEU'".
  EXPECT_EQ(Answer(lang->GetUserPreferredLanguage(Session(), &l), l), "1 0 null");
  EXPECT_EQ(Answer(lang->GetUserPreferredLanguage(Session(), &l), l), "0 1031 'DEU'");
  EXPECT_EQ(Answer(lang->GetSystemPrimaryLanguage(Session(), &l), l), "0 1031 'DEU'");
  EXPECT_EQ(reads, 2);  // read from the disc: kept

  LONG n = 0;
  tagSLangType* all = nullptr;
  EXPECT_EQ(lang->GetAllSupportedLanguages(Session(), &n, &all), S_FALSE);
  EXPECT_EQ(n, 1);
  // Called only to free the strings of each record; the array itself is freed after the loop, as
  // its records are still read here.
  for (LONG i = 0; i < n; ++i) Answer(S_OK, all[i]);
  ::CoTaskMemFree(all);
  EXPECT_EQ(lang->GetAllSupportedLanguages(Session(), &n, &all), S_OK);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(Answer(S_OK, all[1]), "0 1031 'DEU'");
  Answer(S_OK, all[0]);
  ::CoTaskMemFree(all);
  EXPECT_EQ(lang->GetAllSupportedLanguages(Session(), nullptr, nullptr), S_OK);  // kept: not asked again
}

// A case whose only answer is its HRESULT.
#define CALL(expr) [&](std::string&) -> HRESULT { return (expr); }

// Arguments, missing back ends and the fixed answers, on a server object that
// holds no back end.
TEST_F(ServerConfig, ArgumentsMissingBackEndsAndFixedAnswers) {
  RawServer server;
  BSTR b = reinterpret_cast<BSTR>(8);
  ULONG n = 0;
  LONG l = 5, l2 = 5;
  double d = 0;
  WCHAR in[] = u"x";
  // Ordered comparisons with NaN are false, so a range check can treat it differently from a
  // number. The cases below fix the outcome: 0.0 is refused with E_INVALIDARG, while NaN gets the
  // same S_FALSE as 2.5.
  const double nan = std::nan("");
  // Arguments are checked before the back end: a null out gives an argument error although no back
  // end exists. The code for a null session depends on the method, E_INVALIDARG from
  // GetScriptsPath but E_POINTER from GetUseExamTime, with the same text. A negative study id is
  // reported ahead of the null arguments beside it.
  const std::vector<Case> cases = {
      {"GetScriptsPath, null session", CALL(server->GetScriptsPath(nullptr, &b)), E_INVALIDARG, "",
       "Invalid argument(E_POINTER)"},
      {"GetScriptsPath, null out", CALL(server->GetScriptsPath(Session(), nullptr)), E_POINTER, "",
       "Invalid argument(E_POINTER)"},
      {"GetScriptsSitePath", CALL(server->GetScriptsSitePath(Session(), &b)), E_FAIL, "",
       "Scripts Config Kit was not initialized."},
      {"GetScriptsModalities", CALL(server->GetScriptsModalities(Session(), &n, nullptr)), E_POINTER, "",
       "Invalid argument(E_POINTER)"},
      {"GetMetadataCompatibilityMode", CALL(server->GetMetadataCompatibilityMode(nullptr, nullptr)), S_FALSE, ""},
      {"GetUseExamTime, null session", CALL(server->GetUseExamTime(nullptr, &l)), E_POINTER, "",
       "Invalid argument(E_POINTER)"},
      {"GetInstitutionName", CALL(server->GetInstitutionName(Session(), &b)), E_FAIL, "",
       "Interface Kit was not initialized."},
      {"IsEnabledPGPFeature, null session", CALL(server->IsEnabledPGPFeature(nullptr, &l)), E_INVALIDARG, "",
       "Invalid argument ipSession. Null pointer."},
      {"IsEnabledPGPFeature, null out", CALL(server->IsEnabledPGPFeature(Session(), nullptr)), E_INVALIDARG, "",
       "Invalid argument opbIsPGPEnabled. Null pointer."},
      {"IsEnabledPGPFeature", CALL(server->IsEnabledPGPFeature(Session(), &l)), E_FAIL, "",
       " Interface Kit was not initialized."},
      {"GetWebServerAttributes, null out", CALL(server->GetWebServerAttributes(Session(), &b, nullptr)),
       E_INVALIDARG, "", "Invalid output parameter. Null pointer."},
      {"GetPatientCustomFieldAttributes", CALL(server->GetPatientCustomFieldAttributes(Session(), 1, &l, &l2, &b)),
       E_FAIL, "", " Interface Kit was not initialized."},
      {"GetVersionInfo", CALL(server->GetVersionInfo(&b, &b, &b)), E_FAIL, "", " Backend PACS was not initialized."},
      {"GetFullVersionInfo, null out", CALL(server->GetFullVersionInfo(nullptr)), E_INVALIDARG, "",
       "Invalid argument."},
      {"SetCompressionCommand 0.0", CALL(server->SetCompressionCommand(Session(), in, in, in, 0.0)), E_INVALIDARG,
       "", "Invalid argument(s)."},
      {"SetCompressionCommand 2.5", CALL(server->SetCompressionCommand(Session(), in, in, in, 2.5)), S_FALSE, ""},
      {"SetCompressionCommand NaN", CALL(server->SetCompressionCommand(Session(), 1, in, in, in, nan)), S_FALSE, ""},
      {"SetCompressionCommand, null input", CALL(server->SetCompressionCommand(Session(), in, nullptr, in, 1.0)),
       E_INVALIDARG, "", "Invalid argument(s)."},
      {"GetCompressionCommand", [&](std::string& o) {
         HRESULT hr = server->GetCompressionCommand(Session(), in, &l, &l2, &d);
         o = std::to_string(l) + " " + std::to_string(l2) + " " + std::to_string(d);
         return hr;
       }, S_FALSE, "0 0 1.000000"},
      {"GetCompressionOptions, null session", CALL(server->GetCompressionOptions(nullptr, in, &l, &l2)),
       E_INVALIDARG, "", "Invalid argument(s)."},
      {"GetPrecompressedFilePrefix", [&](std::string& o) {
         HRESULT hr = server->GetPrecompressedFilePrefix(Session(), in, &b);
         o = QuotedText(b);
         return hr;
       }, S_FALSE, "null"},
      {"GetPrecompressedFilePrefix2", [&](std::string& o) {
         b = reinterpret_cast<BSTR>(8);
         HRESULT hr = server->GetPrecompressedFilePrefix2(Session(), 0, ATL::CComBSTR(u"CT"), &b);
         o = QuotedText(b);
         return hr;
       }, S_FALSE, "null"},
      {"GetPrecompressedFilePrefix2, negative study", CALL(server->GetPrecompressedFilePrefix2(Session(), -1, nullptr, nullptr)),
       E_INVALIDARG, "", "Invalid argument inStudyId. Should be greater or equal to zero."},
      {"GetPrecompressedFilePrefix2, empty modality",
       CALL(server->GetPrecompressedFilePrefix2(Session(), 0, ATL::CComBSTR(u""), &b)), E_INVALIDARG, "",
       "Invalid argument ibstrModality. Null pointer or empty string."},
      {"GetPrecompressedFilePrefix2, null out",
       CALL(server->GetPrecompressedFilePrefix2(Session(), 0, ATL::CComBSTR(u"CT"), nullptr)), E_INVALIDARG, "",
       "Invalid argument opbstrFilePrefix. Null pointer."},
      {"Reserved1", CALL(static_cast<IVyKSalSessionManagement*>(server.object)->Reserved1(1, 2)), S_FALSE, ""},
      {"Reserved2", CALL(static_cast<IVyKSalSessionManagement*>(server.object)->Reserved2(1, 2, 3)), S_FALSE, ""},
  };
  RunCases(cases);
}

namespace {

// A directory that notes whether the server's lock was free while it was
// asked for a session's user (another thread tries a call that takes it).
class CLockProbeDirectory : public FakeDirectory {
 public:
  HRESULT GetSessionUser(IVyKSalSession* session, IUnknown** user) override {
    ++asked;
    // The probe needs a thread of its own, since the calling thread may be able to take again a
    // lock that it already holds. If the call has not returned after two seconds, the lock is
    // counted as held.
    auto probe = std::async(std::launch::async, [this, session] {
      return server->GetAllSupportedLanguages(session, nullptr, nullptr);
    });
    if (probe.wait_for(std::chrono::seconds(2)) != std::future_status::ready) ++askedUnderLock;
    // The destructor of a future from std::async waits for its thread. Dropping it here while the
    // caller holds the server's lock would block for good, so it is stored and collected once the
    // server's calls have returned.
    waiting.push_back(std::move(probe));
    return FakeDirectory::GetSessionUser(session, user);
  }
  // A plain pointer that holds no reference. It must be set before the server first asks for a
  // user, and the server must live until the stored probes are done.
  IVyKSalLocalizationServer* server = nullptr;
  int asked = 0, askedUnderLock = 0;
  std::vector<std::future<HRESULT>> waiting;
};

}  // namespace

// On a multilingual site the user's language is keyed by the session's user:
// it is settled before the server's lock is taken.
TEST_F(ServerConfig, TheSessionsUserIsAskedOutsideTheServerLock) {
  ::testing::NiceMock<MockVyKSalBackendInterface> backend;
  // Without this the mock leaves the flag unwritten, and the test depends on a site where the
  // language belongs to the user.
  ON_CALL(backend, IsMultilingualSite).WillByDefault([](LONG* v) { return *v = 1, S_OK; });
  RunningClass running(__uuidof(VyKSalBackendInterface),
                       [&](REFIID riid, void** out) { return backend.QueryInterface(riid, out); });
  CLockProbeDirectory directory;
  ISalUserDirectory* previous = PublishSalUserDirectory(&directory);
  CComPtr<IUnknown> session = directory.AddUserWithSession(u"user");
  auto* s = reinterpret_cast<IVyKSalSession*>(session.p);
  {
    ServerFactory factory;
    ATL::CComPtr<IVyKSalLocalizationServer> lang;
    ASSERT_EQ(factory.Activate(lang), S_OK);
    directory.server = lang;
    tagSLangType user{};
    // The results of the two calls are not checked. What matters is that each one asks the
    // directory for the session's user once, which gives the 2 expected below.
    lang->GetUserPreferredLanguage(s, &user);
    lang->SetUserPreferredLanguage(s, 1036);
    // Waits for the probes while the server is still alive, as they call into it.
    for (auto& w : directory.waiting) w.get();
    EXPECT_EQ(directory.asked, 2);
    EXPECT_EQ(directory.askedUnderLock, 0);
    directory.server = nullptr;
  }
  PublishSalUserDirectory(previous);
}

namespace {

// Holds the back-end calls that pass through it until opened (a slow disc file
// under the back end).
class Gate {
 public:
  // Counts the caller before it waits, so that AwaitInside can see a call that is still held. The
  // one condition variable serves both kinds of waiter, which is why both waits use a predicate
  // and the wake-ups go to all.
  void Pass() {
    std::unique_lock<std::mutex> lock(m_);
    ++inside_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Waits for a total, since the counter does not go down when a call leaves. A caller that reuses
  // the gate must ask for 1, then 2, then 3. Gives false if the total is not reached within ten
  // seconds.
  bool AwaitInside(int count) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return inside_ >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Wakes nobody, since no one waits for the gate to shut. A held call that has not yet woken
  // after Open would be caught again, so earlier calls must have finished before this one.
  void Close() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = false;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int inside_ = 0;
  // Starts open, so a call made before the first Close passes straight through, though it is still
  // counted.
  bool open_ = true;
};

}  // namespace

// The language lists and the site settings come from disc files under the
// interface back end: while one client's call waits on such a read, another
// client's call that takes the server lock is answered.
TEST_F(ServerConfig, ABackEndFileReadHoldsNoOtherClient) {
  ::testing::NiceMock<MockVyKSalBackendInterface> backend;
  Gate gate;
  ON_CALL(backend, GetAllSupportedLanguages).WillByDefault([&](LONG* n, tagSLangType** out) {
    gate.Pass();
    return HandLangs({{1033, u"ENU"}}, S_OK, n, out);
  });
  ON_CALL(backend, GetActiveModalities).WillByDefault([&](ULONG* n, BSTR** out) {
    gate.Pass();
    *n = 0;
    *out = nullptr;
    return S_OK;
  });
  ON_CALL(backend, GetStudyCustomFieldAttributes).WillByDefault([&](int, LONG*, LONG*, BSTR*) {
    gate.Pass();
    return S_OK;
  });
  RunningClass running(__uuidof(VyKSalBackendInterface),
                       [&](REFIID riid, void** out) { return backend.QueryInterface(riid, out); });
  ServerFactory factory;
  ATL::CComPtr<IVyKSalInterfaceConfiguration> cfg;
  ASSERT_EQ(factory.Activate(cfg), S_OK);
  ATL::CComQIPtr<IVyKSalLocalizationServer> lang(cfg);
  ASSERT_TRUE(lang);
  IVyKSalSession* s = Session();
  struct Slow {
    const char* name;
    std::function<HRESULT()> call;
  };
  const Slow slow[] = {
      {"GetAllSupportedLanguages", [&] { return lang->GetAllSupportedLanguages(s, nullptr, nullptr); }},
      {"GetActiveModalitiesList",
       [&] {
         ULONG n = 0;
         BSTR* modalities = nullptr;
         return cfg->GetActiveModalitiesList(s, &n, &modalities);
       }},
      {"GetStudyCustomFieldAttributes",
       [&] {
         LONG a = 0, b = 0;
         ATL::CComBSTR text;
         return cfg->GetStudyCustomFieldAttributes(s, 4, &a, &b, &text);
       }},
  };
  // Running total for the gate, one per slow call. It stays right only if each case enters the
  // gated back end exactly once.
  int entered = 0;
  for (const Slow& c : slow) {
    SCOPED_TRACE(c.name);
    gate.Close();
    // The launch policy forces a real thread; a deferred task would not start until get, and
    // nothing would reach the gate.
    auto held = std::async(std::launch::async, c.call);
    ASSERT_TRUE(gate.AwaitInside(++entered));
    auto other = std::async(std::launch::async, [&] {
      LONG pgp = 0;
      return cfg->IsEnabledPGPFeature(s, &pgp);  // under the server lock
    });
    // If the slow call held the server's lock, this one could not finish while the gate is shut
    // and the wait would time out. It is an EXPECT so that the test still goes on to open the
    // gate; returning here would leave the futures waiting for calls that cannot end.
    EXPECT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    gate.Open();
    // Also makes sure the slow call has left the gate before the next round closes it.
    EXPECT_EQ(held.get(), S_OK);
    EXPECT_EQ(other.get(), S_OK);
  }
}
