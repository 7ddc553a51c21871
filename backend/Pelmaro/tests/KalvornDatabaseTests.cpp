// Pelmaro as the SAL server meets it: registered with Brennick into a private
// registry store, created through COM and answering from a fixture medium.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atlbase.h>
#include <atlcom.h>
#include <oaidl.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <framework/create_running.h>
#include <framework/testing/com_checks.h>
#include <framework/testing/fake_trace_service.h>

#include <Brennick.h>
#include <Brennick/MediaBuilder.h>
#include <Brennick/SifFieldList.h>
#include <Pelmaro.h>
#include <win32/clock.h>
#include <win32/text.h>
#include <zek/testing/com_alloc.h>

namespace {

// The lines the trace service received at one category, in order.
std::vector<std::string> LinesAt(FENWITH_TRCAT category) {
  std::vector<std::string> lines;
  // The lock is held while the list is walked, as other threads may be adding lines; the caller
  // gets converted copies that survive a later ClearLines.
  std::lock_guard<std::mutex> g(Traces().lock);
  for (const auto& [c, text] : Traces().wide)
    if (c == category) lines.push_back(zek::Utf16ToUtf8(text));
  return lines;
}

// Empties both line lists but leaves the created and destroyed counters alone, so a test can
// isolate the lines of one call and still count trace objects.
void ClearLines() {
  std::lock_guard<std::mutex> g(Traces().lock);
  Traces().wide.clear();
  Traces().narrow.clear();
}

// One medium, one registry and one pair of libraries serve the whole suite, so a test that changes
// them, such as the one that unregisters Brennick, has to put them back.
class Pelmaro : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the XXXXXX in place, so pattern holds the real directory name when root_ is
    // copied from it.
    std::string pattern = (std::filesystem::current_path() / "pelmaro-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = new std::string(pattern);
    // The path is set and the registry state reset before either library registers, so that both
    // registrations land in the private store.
    setenv("ZEK_REGISTRY_PATH", (*root_ + "/registry").c_str(), 1);
    zek::RegistryResetForTesting();
    media::Medium m;
    // Study 12 is the template: b and c start as copies of it and repeat its body parts and
    // diagnoses. Studies 12 and 13 belong to patient 40 and study 14 to patient 41, which the
    // lookups by patient count on.
    media::Study a;
    a.id = 12;
    a.status = eReported;
    a.patient.id = 40;
    a.patient.lastName = u"Roe";
    // The type ids go in as 5 and 3; the forwarding test expects them back as 3 and 5.
    a.procedureTypes = {{5, u"CT", u"CT head"}, {3, u"MR", u"MR knee"}};
    a.bodyParts = {{8, u"HEAD", u"Head"}};
    // Diagnosis 21 is active and 22 is not, so each status query must find exactly one, although
    // all three studies carry both.
    a.diagnoses = {{21, u"Fracture", 1}, {22, u"Old", 0}};
    media::Study b = a;
    b.id = 13;
    b.status = eReviewed;
    b.procedureTypes = {};
    media::Study c = a;
    c.id = 14;
    c.status = 12;  // no state has that number
    c.patient.id = 41;
    m.studies = {a, b, c};
    m.session = media::Session{};
    media::WriteMedium(*root_ + "/data/", m);
    setenv("ZEK_HOOK_DATA_PATH", (*root_ + "/data/").c_str(), 1);
    // Brennick supplies the loader that Pelmaro's FinalConstruct asks for, so both must be loaded
    // and registered before Database() can succeed.
    brennick_ = dlopen(ZEK_BRENNICK_PATH, RTLD_NOW | RTLD_LOCAL);
    pelmaro_ = dlopen(ZEK_PELMARO_PATH, RTLD_NOW | RTLD_LOCAL);
    // Leaves the setup here if a library did not load, before its null handle would reach dlsym.
    ASSERT_TRUE(brennick_ && pelmaro_);
    ASSERT_EQ(Export(brennick_, "DllRegisterServer"), S_OK);
    ASSERT_EQ(Export(pelmaro_, "DllRegisterServer"), S_OK);
  }
  // Both libraries stay loaded: the singleton's class-wide lock lives as long
  // as its library does.
  static void TearDownTestSuite() {
    // The variables go first and the registry is reset after them, before the directory that held
    // the private store is deleted.
    for (const char* v : {"ZEK_HOOK_DATA_PATH", "ZEK_REGISTRY_PATH"}) unsetenv(v);
    zek::RegistryResetForTesting();
    std::filesystem::remove_all(*root_);
    delete root_;
  }
  // Calls a parameterless export by name. The name has to exist, because the address from dlsym is
  // called without a test.
  static HRESULT Export(void* lib, const char* name) { return reinterpret_cast<HRESULT (*)()>(dlsym(lib, name))(); }

  // The database as the SAL server makes it.
  static CComPtr<IKalvornDatabase> Database() {
    CComPtr<IKalvornDatabase> db;
    // This is EXPECT because ASSERT returns without a value, which a function with a result does
    // not allow; on failure the caller gets a null pointer.
    EXPECT_EQ(framework::CreateRunningInstance(CLSID_KalvornDatabase, &db), S_OK);
    return db;
  }
  // Reaches the loader directly, as the yardstick for what the forwarded calls should give.
  static CComPtr<IVyKStudyLoader> Loader() {
    CComPtr<IVyKStudyLoader> loader;
    EXPECT_EQ(loader.CoCreateInstance(CLSID_VyKStudyLoader, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    return loader;
  }

  // A pointer, so that setup and teardown decide how long the string lives, and not static
  // destruction.
  static std::string* root_;
  static void* brennick_;
  static void* pelmaro_;
};
std::string* Pelmaro::root_ = nullptr;
void* Pelmaro::brennick_ = nullptr;
void* Pelmaro::pelmaro_ = nullptr;

TEST_F(Pelmaro, RegistersKalvornDatabaseOnlyAndTheStudyListIsNotRegistered) {
  const std::u16string key = u"CLSID\\{A733A342-3B81-4FE1-9B70-9B4C8E97C32B}";
  EXPECT_EQ(ReadClassesRootValue(key + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
  EXPECT_EQ(ReadClassesRootValue(key + u"\\ProgID", nullptr), u"DatabaseSAL.KalvornDatabase.1");
  EXPECT_EQ(ReadClassesRootValue(key + u"\\VersionIndependentProgID", nullptr), u"DatabaseSAL.KalvornDatabase");
  EXPECT_EQ(ReadClassesRootValue(key, u"AppID"), u"<no value>");
  EXPECT_EQ(ReadClassesRootValue(key + u"\\TypeLib", nullptr), u"<no key>");
  EXPECT_EQ(ReadClassesRootValue(u"DatabaseSAL.KalvornDatabase\\CurVer", nullptr), u"DatabaseSAL.KalvornDatabase.1");
  CLSID clsid = GUID_NULL;
  EXPECT_EQ(CLSIDFromProgID(u"DatabaseSAL.KalvornDatabase", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_KalvornDatabase);

  CComPtr<IVyKSalDatabaseStudyList> list;
  // The header declares this CLSID but nothing registers it, so creation must give
  // REGDB_E_CLASSNOTREG and leave the pointer null.
  EXPECT_EQ(framework::CreateRunningInstance(CLSID_VyKSalDatabaseStudyList, &list), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(list, nullptr);
}

TEST_F(Pelmaro, ForwardedSlotsGiveTheLoadersRecords) {
  CComPtr<IKalvornDatabase> db = Database();
  CComPtr<IVyKStudyLoader> loader = Loader();
  // Every forwarded slot ignores the connection text: null is fine.
  const BSTR conn = nullptr;

  LONG n = 0, direct = 0;
  tagVyKProcedureType* types = nullptr;
  ASSERT_EQ(db->GetAllProcedureTypes(conn, &n, &types), S_OK);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(types[0].pkProcedureTypeId_, 3u);
  EXPECT_EQ(types[1].pkProcedureTypeId_, 5u);
  // Procedure types, body parts, contexts and diagnoses are released as one block; patients and
  // studies further down need their own contents released as well.
  CoTaskMemFree(types);
  tagVyKBodyPart* parts = nullptr;
  ASSERT_EQ(db->GetAllBodyParts(conn, &n, &parts), S_OK);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(std::u16string(parts[0].wsCode_), u"HEAD");
  CoTaskMemFree(parts);
  tagVyKContext* contexts = nullptr;
  ASSERT_EQ(db->GetAllContexts(conn, &n, &contexts), S_OK);
  tagVyKContext* directContexts = nullptr;
  ASSERT_EQ(loader->GetAllContexts(&direct, &directContexts), S_OK);
  ASSERT_EQ(n, direct);
  // Whole records are compared byte by byte, padding included, so both calls must fill them in the
  // same way.
  for (LONG i = 0; i < n; ++i) EXPECT_EQ(std::memcmp(&contexts[i], &directContexts[i], sizeof *contexts), 0);
  CoTaskMemFree(contexts);
  CoTaskMemFree(directContexts);
  tagVyKDiagnosis* diagnoses = nullptr;
  ASSERT_EQ(db->GetAllDiagnosisWithStatus(conn, eDiagnosisInActive, &n, &diagnoses), S_OK);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(diagnoses[0].pkDiagnosisId_, 22u);
  CoTaskMemFree(diagnoses);

  tagVyKDiagnosis diagnosis{};
  ASSERT_EQ(db->GetDiagnosisWithId(conn, 21, &diagnosis), S_OK);
  EXPECT_EQ(std::u16string(diagnosis.wsDescription_), u"Fracture");
  tagVyKPatient patient{};
  ASSERT_EQ(db->GetPatientWithId(conn, 41, &patient), S_OK);
  EXPECT_EQ(patient.pkPatientId_, 41u);
  // Releases what the record owns. It has to come before the record is cleared for the next call,
  // since clearing would lose the pointers.
  MakeSifValue(&patient).Free();
  patient = tagVyKPatient{};
  ASSERT_EQ(db->GetPatientForStudyId(conn, 12, &patient), S_OK);
  EXPECT_EQ(std::u16string(patient.wsLastName_), u"Roe");
  MakeSifValue(&patient).Free();

  // The record is zero-filled before the loader fills it: nothing of the
  // caller's record is left in it.
  tagVyKStudy study;
  // With every byte 0x5A, wsLocationDescription_[0] could not read 0 below unless the record had
  // been cleared.
  std::memset(&study, 0x5A, sizeof study);
  ASSERT_EQ(db->GetStudyWithId(conn, 13, &study, 1), S_OK);
  EXPECT_EQ(study.pkStudyId_, 13u);
  EXPECT_EQ(study.nStudyStatus_, eReviewed);
  EXPECT_EQ(study.wsLocationDescription_[0], 0);
  MakeSifValue(&study).Free();

  // Neither the pointer 0x1 nor the count -1 can be a real answer, so the checks below show that
  // both outputs were written.
  tagVyKStudy* studies = reinterpret_cast<tagVyKStudy*>(0x1);
  n = -1;
  ASSERT_EQ(db->GetStudiesForPatientId(conn, 40, &n, &studies), S_OK);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(studies[0].pkStudyId_, 12u);
  EXPECT_EQ(studies[1].pkStudyId_, 13u);
  // Each study's contents are released first and the array after them; the other order would read
  // freed memory.
  for (LONG i = 0; i < n; ++i) MakeSifValue(&studies[i]).Free();
  CoTaskMemFree(studies);
  // A patient without studies: the outputs were set to 0 and null first.
  studies = reinterpret_cast<tagVyKStudy*>(0x1);
  // The count still holds 2 from the call before, so reading 0 proves that it was reset.
  ASSERT_EQ(db->GetStudiesForPatientId(conn, 77, &n, &studies), S_OK);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(studies, nullptr);
}

// Under a clock that stands still every timed call takes 0.00 ms.
TEST_F(Pelmaro, TimedCallsTraceTheirLinesAndFacilitiesAndSourcesAreEmpty) {
  FakeTraceService service;
  zek::ManualClock clock;
  // The clock must be in place before the calls. CCallTimer reads the counter at the start and at
  // the end, and with equal readings the difference is 0 whatever the frequency.
  zek::ScopedClock scoped(clock);
  CComPtr<IKalvornDatabase> db = Database();
  LONG n = 0;
  tagVyKPatient patient{};
  tagVyKStudy study{};
  // Each case holds a call and the one event line it must leave. The lambdas capture by reference,
  // so n, patient and study are shared, and each call releases what it received before the next
  // one overwrites it.
  const struct {
    std::function<void()> call;
    std::string line;
  } cases[] = {
      {[&] {
         tagVyKProcedureType* r = nullptr;
         db->GetAllProcedureTypes(nullptr, &n, &r);
         CoTaskMemFree(r);
       },
       "Retrieving all 2 proc types completed succesfully. Took 0.00 ms."},
      {[&] {
         tagVyKBodyPart* r = nullptr;
         db->GetAllBodyParts(nullptr, &n, &r);
         CoTaskMemFree(r);
       },
       "Retrieving all 1 body parts completed succesfully. Took 0.00 ms."},
      {[&] {
         tagVyKContext* r = nullptr;
         db->GetAllContexts(nullptr, &n, &r);
         CoTaskMemFree(r);
       },
       "Retrieving all 2 contexts from database completed succesfully. Took 0.00 ms."},
      {[&] {
         tagVyKDiagnosis* r = nullptr;
         db->GetAllDiagnosisWithStatus(nullptr, eDiagnosisActive, &n, &r);
         CoTaskMemFree(r);
       },
       "Retrieving 1 diagnosis from database completed succesfully. Took 0.00 ms."},
      {[&] {
         db->GetPatientWithId(nullptr, 40, &patient);
         MakeSifValue(&patient).Free();
       },
       "Retrieving information from database for patient 40 completed succesfully. Took 0.00 ms."},
      {[&] {
         db->GetStudyWithId(nullptr, 12, &study, 0);
         MakeSifValue(&study).Free();
       },
       "Retrieving information from database for study 12 completed succesfully. Took 0.00 ms."},
      {[&] {
         tagVyKStudy* r = nullptr;
         db->GetStudiesForPatientId(nullptr, 41, &n, &r);
         for (LONG i = 0; i < n; ++i) MakeSifValue(&r[i]).Free();
         CoTaskMemFree(r);
       },
       "Retrieving studies information from database for patient 41 completed succesfully. Took 0.00 ms."},
      {[&] {
         tagVyKFacility* r = reinterpret_cast<tagVyKFacility*>(0x1);
         n = -1;
         EXPECT_EQ(db->GetAllFacilities(nullptr, &n, &r), S_OK);
         EXPECT_EQ(n, 0);
         EXPECT_EQ(r, nullptr);
       },
       "Retrieving all 0 facilities from database completed succesfully. Took 0.00 ms."},
      {[&] {
         tagVyKSource* r = reinterpret_cast<tagVyKSource*>(0x1);
         n = -1;
         EXPECT_EQ(db->GetAllSources(nullptr, &n, &r), S_OK);
         EXPECT_EQ(n, 0);
         EXPECT_EQ(r, nullptr);
       },
       "Retrieving all 0 sources from database completed succesfully. Took 0.00 ms."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Cleared inside the loop, so that each case sees only its own lines.
    ClearLines();
    c.call();
    // The whole list is compared, so an extra event line fails the test just as a missing one
    // does. Lines of other categories are left out of the comparison.
    EXPECT_EQ(LinesAt(eCatEvent), std::vector<std::string>{c.line});
  }
  // The untimed slots write no line.
  ClearLines();
  tagVyKDiagnosis diagnosis{};
  EXPECT_EQ(db->GetDiagnosisWithId(nullptr, 21, &diagnosis), S_OK);
  EXPECT_EQ(db->GetPatientForStudyId(nullptr, 12, &patient), S_OK);
  MakeSifValue(&patient).Free();
  StudyStateEnum status = eScheduled;
  CComBSTR conn(u"Provider=disc");
  EXPECT_EQ(db->GetStudyStatus(conn, 12, &status), S_OK);
  // Looks at all wide lines and not just events, so the three calls above must have traced nothing
  // in any category.
  EXPECT_TRUE(Traces().WideLines().empty());
  // A server started without connection parameters (a disc) passes none: the
  // status is still the medium's.
  for (BSTR none : {static_cast<BSTR>(nullptr), CComBSTR(u"").Detach()}) {
    // Reset in each round, so the empty text cannot pass on the status that the null one fetched.
    status = eStudyStateUnknown;
    EXPECT_EQ(db->GetStudyStatus(none, 12, &status), S_OK);
    EXPECT_NE(status, eStudyStateUnknown);
    ::SysFreeString(none);
  }
}

// Every argument check, in each method's order: the first failing one decides
// the message, and nothing is written before it.
TEST_F(Pelmaro, ArgumentChecksRefuseWithTheirTextsAndWriteNothing) {
  FakeTraceService service;
  CComPtr<IKalvornDatabase> db = Database();
  // A plain pointer to the same object, without a reference of its own; db keeps the object alive
  // while the lambdas use it.
  IKalvornDatabase* d = db;
  CComBSTR conn(u"Provider=disc"), empty(u""), code(u"CT1");
  // The -7 here, the 777 in the records and the pointers 0x1 below are marks. They are compared
  // once after the loop, so a write by any of the refused calls would show there.
  LONG n = -7, m = -7;
  tagVyKPatient patient{};
  patient.pkPatientId_ = 777;
  tagVyKStudy study{};
  study.pkStudyId_ = 777;
  tagVyKStudy* studies = reinterpret_cast<tagVyKStudy*>(0x1);
  tagVyKFacility* facilities = reinterpret_cast<tagVyKFacility*>(0x1);
  tagVyKSource* sources = reinterpret_cast<tagVyKSource*>(0x1);
  tagVyKProcedureType* types = reinterpret_cast<tagVyKProcedureType*>(0x1);
  tagVyKBSDomain* domains = reinterpret_cast<tagVyKBSDomain*>(0x1);
  tagVyKBSPersonUser* users = reinterpret_cast<tagVyKBSPersonUser*>(0x1);
  StudyStateEnum status = eLive;
  BSTR notes = reinterpret_cast<BSTR>(0x1);
  const char16_t* const kStudyId = u"Invalid argument inStudyId. Should be greater than zero.";
  const char16_t* const kPatientId = u"Invalid argument inPatientId. Should be greater than zero.";
  const char16_t* const kRecord = u"Invalid argument opRecord. Null pointer.";
  const char16_t* const kCount = u"Invalid argument opCnt. Null pointer.";
  const char16_t* const kRecords = u"Invalid argument oppRecords. Null pointer.";
  const char16_t* const kArgs = u"Invalid argument(s).";
  // Where several arguments are bad, the expected text tells which check comes first:
  // GetDiagnosisWithId gets id 0 and a null record and must complain about the id.
  const struct {
    const char16_t* method;
    std::function<HRESULT()> call;
    const char16_t* text;
  } cases[] = {
      {u"GetDiagnosisWithId", [&] { return d->GetDiagnosisWithId(conn, 0, nullptr); },
       u"Invalid argument inDiagnoisId. Should be greater than zero."},
      {u"GetPatientWithId", [&] { return d->GetPatientWithId(conn, 0, nullptr); }, kPatientId},
      {u"GetPatientWithId", [&] { return d->GetPatientWithId(conn, 40, nullptr); }, kRecord},
      {u"GetPatientForStudyId", [&] { return d->GetPatientForStudyId(conn, -1, &patient); }, kStudyId},
      {u"GetPatientForStudyId", [&] { return d->GetPatientForStudyId(conn, 12, nullptr); }, kRecord},
      {u"GetStudyWithId", [&] { return d->GetStudyWithId(conn, 0, &study, 0); }, kStudyId},
      {u"GetStudyWithId", [&] { return d->GetStudyWithId(conn, 12, nullptr, 0); }, kRecord},
      {u"GetStudiesForPatientId", [&] { return d->GetStudiesForPatientId(conn, 0, &n, &studies); }, kPatientId},
      {u"GetStudiesForPatientId", [&] { return d->GetStudiesForPatientId(conn, 40, nullptr, &studies); }, kCount},
      {u"GetStudiesForPatientId", [&] { return d->GetStudiesForPatientId(conn, 40, &n, nullptr); }, kRecords},
      {u"GetStudyStatus", [&] { return d->GetStudyStatus(empty, 0, nullptr); }, kStudyId},
      {u"GetStudyStatus", [&] { return d->GetStudyStatus(conn, 0, &status); }, kStudyId},
      {u"GetStudyStatus", [&] { return d->GetStudyStatus(conn, 12, nullptr); },
       u"Invalid argument opStatus. Null pointer."},
      {u"GetAllPersonUserAndDomain",
       [&] { return d->GetAllPersonUserAndDomain(conn, 1, nullptr, &domains, &m, &users); },
       u"Invalid Parameter(s). NULL"},
      {u"GetAllPersonUserAndDomain", [&] { return d->GetAllPersonUserAndDomain(conn, 0, &n, &domains, &m, nullptr); },
       u"Invalid Parameter(s). NULL"},
      {u"GetUserStudyLocked", [&] { return d->GetUserStudyLocked(conn, 0, &n); }, kStudyId},
      {u"GetUserStudyLocked", [&] { return d->GetUserStudyLocked(conn, 12, nullptr); },
       u"Invalid argument opStatus. Null pointer."},
      {u"GetAllFacilities", [&] { return d->GetAllFacilities(conn, nullptr, &facilities); }, kCount},
      {u"GetAllFacilities", [&] { return d->GetAllFacilities(conn, &n, nullptr); }, kRecords},
      {u"GetAllSources", [&] { return d->GetAllSources(conn, nullptr, nullptr); }, kCount},
      {u"GetAllSources", [&] { return d->GetAllSources(conn, &n, nullptr); }, kRecords},
      {u"GetSourceContexts", [&] { return d->GetSourceContexts(conn, nullptr, &n, &m); },
       u"Invalid argument ibstrSourceCode. Null pointer or empty string."},
      {u"GetSourceContexts", [&] { return d->GetSourceContexts(conn, empty, nullptr, nullptr); },
       u"Invalid argument ibstrSourceCode. Null pointer or empty string."},
      {u"GetSourceContexts", [&] { return d->GetSourceContexts(conn, code, nullptr, &m); },
       u"Invalid argument opnQueryContextId. Null pointer."},
      {u"GetSourceContexts", [&] { return d->GetSourceContexts(conn, code, &n, nullptr); },
       u"Invalid argument opnAccessorContextId. Null pointer."},
      {u"GetStudyProcedureTypes", [&] { return d->GetStudyProcedureTypes(conn, 0, &n, &types); }, kStudyId},
      {u"GetStudyProcedureTypes", [&] { return d->GetStudyProcedureTypes(conn, 12, nullptr, &types); }, kCount},
      {u"GetStudyProcedureTypes", [&] { return d->GetStudyProcedureTypes(conn, 12, &n, nullptr); }, kRecords},
      {u"GetAlbumTeachingNotes", [&] { return d->GetAlbumTeachingNotes(conn, 0, &notes); }, kStudyId},
      {u"GetAlbumTeachingNotes", [&] { return d->GetAlbumTeachingNotes(conn, 12, nullptr); },
       u"Invalid argument pBstrNotes. Null pointer."},
      {u"GetPatientIdFromPublicId", [&] { return d->GetPatientIdFromPublicId(nullptr, code, code, &n); }, kArgs},
      {u"GetPatientIdFromPublicId", [&] { return d->GetPatientIdFromPublicId(conn, code, nullptr, &n); }, kArgs},
      {u"GetStudyIdFromAccNo", [&] { return d->GetStudyIdFromAccNo(conn, nullptr, code, &n); }, kArgs},
      {u"GetStudyIdFromAccNo", [&] { return d->GetStudyIdFromAccNo(conn, code, code, nullptr); }, kArgs},
      {u"GetStudyIDFromUid", [&] { return d->GetStudyIDFromUid(nullptr, code, &n); }, kArgs},
      {u"GetStudyIDFromUid", [&] { return d->GetStudyIDFromUid(conn, nullptr, &n); }, kArgs},
  };
  for (const auto& c : cases) {
    const std::u16string source = u"CKalvornDatabase::" + std::u16string(c.method);
    SCOPED_TRACE(zek::Utf16ToUtf8(source + u": " + c.text));
    ClearLines();
    // Drops the error object of the case before, so that TakeErrorInfo finds one only if this call
    // set it.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(c.call(), E_INVALIDARG);
    // One refusal has to show in three places: the result, the error object and a single error
    // line built from the same source and text.
    const ErrorSeen seen = TakeErrorInfo();
    EXPECT_EQ(seen.source, source);
    EXPECT_EQ(seen.description, c.text);
    EXPECT_EQ(seen.iid, IID_IKalvornDatabase);
    EXPECT_EQ(LinesAt(eCatError), std::vector<std::string>{zek::Utf16ToUtf8(u"Source: " + source + u"  Message: " + c.text)});
    EXPECT_TRUE(LinesAt(eCatEvent).empty());
  }
  EXPECT_EQ(n, -7);
  EXPECT_EQ(m, -7);
  EXPECT_EQ(patient.pkPatientId_, 777u);
  EXPECT_EQ(study.pkStudyId_, 777u);
  EXPECT_EQ(status, eLive);
  EXPECT_EQ(notes, reinterpret_cast<BSTR>(0x1));
  for (const void* p :
       {static_cast<const void*>(studies), static_cast<const void*>(facilities), static_cast<const void*>(sources),
        static_cast<const void*>(types), static_cast<const void*>(domains), static_cast<const void*>(users)})
    EXPECT_EQ(p, reinterpret_cast<const void*>(0x1));
}

// A failing loader call: the loader's result with Pelmaro's text (the result
// in hexadecimal), and no success line.
TEST_F(Pelmaro, LoaderFailuresAreRaisedWithTheLoadersResult) {
  FakeTraceService service;
  CComPtr<IKalvornDatabase> db = Database();
  IKalvornDatabase* d = db;
  tagVyKStudy study{};
  tagVyKPatient patient{};
  tagVyKProcedureType* types = nullptr;
  tagVyKDiagnosis* diagnoses = nullptr;
  LONG n = 0;
  // Study 99 is not on the medium, hence E_FAIL, written 80004005. The null outputs are ones that
  // Pelmaro leaves to the loader, so the loader's E_INVALIDARG, written 80070057, shows through.
  const struct {
    const char16_t* method;
    std::function<HRESULT()> call;
    HRESULT hr;
    const char16_t* text;
  } cases[] = {
      {u"GetStudyWithId", [&] { return d->GetStudyWithId(nullptr, 99, &study, 0); }, E_FAIL,
       u"GetAllRecordsWithId failed with error 80004005.Failed to retrieve study info for study id 99."},
      {u"GetPatientForStudyId", [&] { return d->GetPatientForStudyId(nullptr, 99, &patient); }, E_FAIL,
       u"Call to GetAllRecordsWithId failed with error 80004005.Failed to retrieve patient record for study id 99."},
      {u"GetAllProcedureTypes", [&] { return d->GetAllProcedureTypes(nullptr, nullptr, &types); }, E_INVALIDARG,
       u"Call to GetAllRecords failed with error 80070057."},
      {u"GetAllDiagnosisWithStatus",
       [&] { return d->GetAllDiagnosisWithStatus(nullptr, eDiagnosisActive, &n, nullptr); }, E_INVALIDARG,
       u"Call to GetAllRecords failed with error 80070057."},
      {u"GetDiagnosisWithId", [&] { return d->GetDiagnosisWithId(nullptr, 5, nullptr); }, E_INVALIDARG,
       u"Call to GetAllRecords failed with error 80070057. Unable to retrieve Diagnosis Record for Diagnosis with Id "
       u"(5)."},
  };
  for (const auto& c : cases) {
    const std::u16string source = u"CKalvornDatabase::" + std::u16string(c.method);
    SCOPED_TRACE(zek::Utf16ToUtf8(source));
    ClearLines();
    EXPECT_EQ(c.call(), c.hr);
    const ErrorSeen seen = TakeErrorInfo();
    EXPECT_EQ(seen.source, source);
    EXPECT_EQ(seen.description, c.text);
    EXPECT_EQ(seen.iid, IID_IKalvornDatabase);
    const std::vector<std::string> errors = LinesAt(eCatError);
    ASSERT_FALSE(errors.empty());  // the loader's own line comes first
    // Only the last line is compared, because how many lines the loader writes before it is the
    // loader's own affair.
    EXPECT_EQ(errors.back(), zek::Utf16ToUtf8(u"Source: " + source + u"  Message: " + c.text));
    EXPECT_TRUE(LinesAt(eCatEvent).empty());
  }
  EXPECT_EQ(diagnoses, nullptr);
}

// The status is answered in StudyStateEnum: on a disc the stored code is the
// state itself; a code no state has, or a study the loader does not know,
// gives eStudyStateUnknown.
TEST_F(Pelmaro, StudyStatusIsTheStoredStateOrUnknown) {
  CComPtr<IKalvornDatabase> db = Database();
  CComBSTR conn(u"Provider=disc");
  // Study 14 is stored with code 12: the call succeeds and only the state is unknown. For study 99
  // the loader itself fails. The state is the same in both cases, so the HRESULT tells them apart.
  const struct {
    LONG id;
    HRESULT hr;
    StudyStateEnum status;
  } cases[] = {
      {12, S_OK, eReported}, {13, S_OK, eReviewed}, {14, S_OK, eStudyStateUnknown}, {99, E_FAIL, eStudyStateUnknown}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // None of the expected states is eLive, so a status left unwritten fails the comparison, for
    // the failing study 99 too.
    StudyStateEnum status = eLive;
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(db->GetStudyStatus(conn, c.id, &status), c.hr);
    EXPECT_EQ(status, c.status);
    // A loader failure is passed on as it is, with the loader's error object.
    if (FAILED(c.hr)) {
      // The source names the loader's method, which shows that the database set no error object of
      // its own over it.
      EXPECT_EQ(TakeErrorInfo().source, u"CVyKStudyLoader::GetStudyStatus");
    }
  }
}

TEST_F(Pelmaro, FixedAnswersAndTheDiscsOneDomainAndUser) {
  CComPtr<IKalvornDatabase> db = Database();
  CComBSTR code(u"CT1");
  // The number of live COM blocks before the call is the baseline; once the arrays and texts are
  // freed the count must be back at it.
  const long blocks = zek::testing::LiveComBlocks();
  LONG domainCount = 0, userCount = 0;
  tagVyKBSDomain* domains = nullptr;
  tagVyKBSPersonUser* users = nullptr;
  ASSERT_EQ(db->GetAllPersonUserAndDomain(nullptr, 1, &domainCount, &domains, &userCount, &users), S_OK);
  ASSERT_EQ(domainCount, 1);
  ASSERT_EQ(userCount, 1);
  EXPECT_EQ(domains[0].pkDomainId_, 1u);
  EXPECT_EQ(std::u16string(domains[0].wsDomainName_), u"Varnor");
  const tagVyKBSPersonUser& u = users[0];
  EXPECT_EQ(u.pkPersonId_, 1u);
  EXPECT_EQ(u.userPriority_, 1u);
  EXPECT_EQ(u.activeUser_, 1);
  EXPECT_EQ(u.fkDomainId_, 1u);
  EXPECT_EQ(u.nOtherId_, 1u);
  for (BSTR text : {u.userLogin_, u.personLastName_, u.personFirstName_}) EXPECT_EQ(std::u16string(text), u"User");
  for (BSTR text : {u.personMiddleName_, u.personPrefix_, u.personSuffix_, u.contactInfo_.personAddress_,
                    u.contactInfo_.personEmail_, u.contactInfo_.personFax_, u.contactInfo_.personPhone_}) {
    ASSERT_NE(text, nullptr);  // allocated empty, not null
    EXPECT_EQ(SysStringLen(text), 0u);
  }
  // All ten texts are freed, the empty ones too, because an empty BSTR is still an allocation.
  // They go before the array that holds their pointers.
  for (BSTR text : {u.userLogin_, u.personLastName_, u.personMiddleName_, u.personFirstName_, u.personPrefix_,
                    u.personSuffix_, u.contactInfo_.personAddress_, u.contactInfo_.personEmail_,
                    u.contactInfo_.personFax_, u.contactInfo_.personPhone_})
    SysFreeString(text);
  CoTaskMemFree(users);
  CoTaskMemFree(domains);
  EXPECT_EQ(zek::testing::LiveComBlocks(), blocks);

  // Each allocation in turn fails: E_OUTOFMEMORY, no arrays, nothing left allocated.
  for (unsigned nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    zek::testing::ComAllocFailureScope scope;
    // Both kinds are counted in one sequence, the two arrays first and then the ten texts. With
    // nth 3 it is the login text that fails, when both arrays already exist.
    zek::testing::FailNthComAlloc(nth, zek::testing::kBstrAlloc | zek::testing::kTaskAlloc);
    // The marks are set anew in each round, since the failed call before has left 0 and null in
    // the outputs.
    domainCount = userCount = -1;
    domains = reinterpret_cast<tagVyKBSDomain*>(0x1);
    users = reinterpret_cast<tagVyKBSPersonUser*>(0x1);
    HRESULT hr = db->GetAllPersonUserAndDomain(nullptr, 0, &domainCount, &domains, &userCount, &users);
    if (hr == S_OK) {
      EXPECT_EQ(nth, 13u);  // two arrays and ten texts
      SysFreeString(users[0].userLogin_);
      for (BSTR* text :
           {&users[0].personLastName_, &users[0].personMiddleName_, &users[0].personFirstName_, &users[0].personPrefix_,
            &users[0].personSuffix_, &users[0].contactInfo_.personAddress_, &users[0].contactInfo_.personEmail_,
            &users[0].contactInfo_.personFax_, &users[0].contactInfo_.personPhone_})
        SysFreeString(*text);
      CoTaskMemFree(users);
      CoTaskMemFree(domains);
      break;
    }
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    EXPECT_EQ(domainCount, 0);
    EXPECT_EQ(userCount, 0);
    EXPECT_EQ(domains, nullptr);
    EXPECT_EQ(users, nullptr);
    // Whatever was allocated ahead of the failing request has been given back: with nth 12 that is
    // two arrays and nine texts.
    EXPECT_EQ(zek::testing::LiveComBlocks(), blocks);
    // Ends the test if the call never succeeds; the limit lies above the 13 rounds expected.
    ASSERT_LT(nth, 20u);
  }
  EXPECT_EQ(zek::testing::LiveComBlocks(), blocks);

  LONG a = -1, b = -1;
  EXPECT_EQ(db->GetUserStudyLocked(nullptr, 12, &a), E_FAIL);
  EXPECT_EQ(a, 0);
  a = b = -1;
  EXPECT_EQ(db->GetSourceContexts(nullptr, code, &a, &b), S_OK);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  tagVyKProcedureType* types = reinterpret_cast<tagVyKProcedureType*>(0x1);
  a = -1;
  EXPECT_EQ(db->GetStudyProcedureTypes(nullptr, 12, &a, &types), S_OK);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(types, nullptr);
  BSTR notes = reinterpret_cast<BSTR>(0x1);
  EXPECT_EQ(db->GetAlbumTeachingNotes(nullptr, 12, &notes), E_NOTIMPL);
  EXPECT_EQ(notes, nullptr);
  CComBSTR conn(u"");  // slots 20 to 22 refuse only a null text
  // The three lookups are wrapped to one signature, so the same checks run on each and only the
  // output pointer is passed in.
  for (auto call :
       {std::function<HRESULT(LONG*)>([&](LONG* o) { return db->GetPatientIdFromPublicId(conn, code, code, o); }),
        std::function<HRESULT(LONG*)>([&](LONG* o) { return db->GetStudyIdFromAccNo(conn, code, code, o); }),
        std::function<HRESULT(LONG*)>([&](LONG* o) { return db->GetStudyIDFromUid(conn, code, o); })}) {
    a = -1;
    EXPECT_EQ(call(&a), E_NOTIMPL);
    EXPECT_EQ(a, 0);
  }
  a = -1;
  EXPECT_EQ(db->GetStudyIDFromAccessionAndPatientMRN(nullptr, nullptr, nullptr, nullptr, nullptr, 1, &a), S_FALSE);
  // Here the -1 must survive: this method writes nothing, while the lookups above set the id to 0.
  EXPECT_EQ(a, -1);
  // A null output is no error either, since the method uses none of its arguments.
  EXPECT_EQ(db->GetStudyIDFromAccessionAndPatientMRN(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr), S_FALSE);
  EXPECT_EQ(db->GetPersonWithId(nullptr, 0, nullptr), S_FALSE);

  CComPtr<ISupportErrorInfo> support;
  ASSERT_EQ(db.QueryInterface(&support), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IKalvornDatabase), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IVyKStudyLoader), S_FALSE);
}

// One object per process, made again after its last release; while the loader
// cannot be made no object is.
TEST_F(Pelmaro, OneObjectPerProcessAndNoneWithoutTheLoader) {
  FakeTraceService service;
  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE(cycle);
    // The second is asked for while the first is alive, so both must point to the same object.
    CComPtr<IKalvornDatabase> a = Database(), b = Database();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a.p, b.p);
    EXPECT_EQ(Export(pelmaro_, "DllCanUnloadNow"), S_FALSE);
    EXPECT_GT(Traces().created.load(), Traces().destroyed.load());
    a.Release();
    // The last release destroys the database, whose FinalRelease lets go of the loader. That is
    // why the trace objects of both modules are expected to disappear, and not just Pelmaro's.
    b.Release();
    EXPECT_EQ(Export(pelmaro_, "DllCanUnloadNow"), S_OK);
    // The trace objects of both modules are gone with their last locks.
    EXPECT_EQ(Traces().created.load(), 2 * cycle);
    // Each cycle makes one trace object for Pelmaro and one for Brennick, so the totals are 2
    // after the first cycle and 4 after the second.
    EXPECT_EQ(Traces().destroyed.load(), 2 * cycle);
  }
  // A non-null outer is enough to ask for aggregation, which the class declaration rules out.
  IUnknown* outer = reinterpret_cast<IUnknown*>(&service);
  IUnknown* inner = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_KalvornDatabase, outer, CLSCTX_INPROC_SERVER, __uuidof(IUnknown),
                             reinterpret_cast<void**>(&inner)),
            CLASS_E_NOAGGREGATION);

  // Without Brennick's registration FinalConstruct cannot make the loader, and the client must see
  // its E_FAIL and not the code of the inner creation.
  ASSERT_EQ(Export(brennick_, "DllUnregisterServer"), S_OK);
  ClearLines();
  CComPtr<IKalvornDatabase> none;
  EXPECT_EQ(framework::CreateRunningInstance(CLSID_KalvornDatabase, &none), E_FAIL);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(LinesAt(eCatError), std::vector<std::string>{"CKalvornDatabase::FinalConstruct:  Failed to create StudyLoader."});
  // A failed creation must leave no lock behind, or the library would go on reporting itself as in
  // use.
  EXPECT_EQ(Export(pelmaro_, "DllCanUnloadNow"), S_OK);
  // Registered again because the tests that follow share this registry; the creation after it
  // shows that the earlier failure left nothing behind that blocks a new object.
  ASSERT_EQ(Export(brennick_, "DllRegisterServer"), S_OK);
  EXPECT_NE(Database(), nullptr);
  EXPECT_EQ(Traces().created.load(), Traces().destroyed.load());
}

// Without the trace service the object still works and still raises its errors.
TEST_F(Pelmaro, WithoutTheTraceServiceErrorsAreStillRaised) {
  // No FakeTraceService is declared in this test, so the errors can be seen only in the results
  // and the error object.
  CComPtr<IKalvornDatabase> db = Database();
  LONG n = -1;
  tagVyKFacility* r = nullptr;
  EXPECT_EQ(db->GetAllFacilities(nullptr, &n, &r), S_OK);
  EXPECT_EQ(db->GetAllFacilities(nullptr, nullptr, &r), E_INVALIDARG);
  EXPECT_EQ(TakeErrorInfo().description, u"Invalid argument opCnt. Null pointer.");
  tagVyKStudy study{};
  EXPECT_EQ(db->GetStudyWithId(nullptr, 99, &study, 0), E_FAIL);
  EXPECT_EQ(TakeErrorInfo().description,
            u"GetAllRecordsWithId failed with error 80004005.Failed to retrieve study info for study id 99.");
}

}  // namespace

// Threads make, use and drop the one object at once: every creation meets a
// live object or makes a new one, each answers, and when the last is gone so
// are the trace objects and the module's locks.
TEST_F(Pelmaro, ThreadsMakeUseAndDropTheOneObjectAtOnce) {
  FakeTraceService service;
  std::vector<std::thread> threads;
  // The threads only count; the assertion is made on the main thread after the joins.
  std::atomic<int> failures{0};
  // Eight threads run 40 rounds each, 320 creations in all. The object is dropped in each round,
  // so last releases and new creations can overlap.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&failures, t] {
      // Each thread enters COM for itself. The database pointer lives only for one round, so it
      // has been released before CoUninitialize is called.
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      CComBSTR conn(u"Provider=disc");
      for (int i = 0; i < 40; ++i) {
        CComPtr<IKalvornDatabase> db;
        StudyStateEnum status = eStudyStateUnknown;
        // The study id 12 + (t + i) % 2 alternates between 12 and 13: thread 3 asks for 13 in
        // round 0 and for 12 in round 1. Both have a known state on the medium, so an unknown one
        // counts as a failure.
        if (FAILED(framework::CreateRunningInstance(CLSID_KalvornDatabase, &db)) ||
            db->GetStudyStatus(conn, 12 + (t + i) % 2, &status) != S_OK || status == eStudyStateUnknown)
          ++failures;
      }
      CoUninitialize();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Asked after all the joins; while a thread still held the object the answer would be S_FALSE.
  EXPECT_EQ(Export(pelmaro_, "DllCanUnloadNow"), S_OK);
  EXPECT_EQ(Traces().created.load(), Traces().destroyed.load());
}
