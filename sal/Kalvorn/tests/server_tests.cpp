// The server object as its first client meets it: built by the singleton class
// factory over a fixture medium, with the disc back end, the disc database SAL
// and the study store registered in a private registry store. Stand-ins
// registered as running class objects take a real class's place where a test
// needs one to fail.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <Kalvorn/Server.h>

#include <Brennick/MediaBuilder.h>
#include <win32/text.h>
#include <zek/testing/com_init.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kalvorn_fakes.h"
#include "kalvorn_test_util.h"

namespace {

size_t ThreadCount() {
  // A sanitizer's own helper thread starts with the process's first thread:
  // start one first, so that every count compares like with like.
  static const bool helperStarted = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)helperStarted;
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// The thread count once threads that were joined have also left the system (a
// joined worker may still be unwinding for a moment).
size_t SettledThreadCount(size_t expected) {
  size_t n = ThreadCount();
  for (int i = 0; i < 5000 && n > expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = ThreadCount();
  }
  return n;
}

// A fresh singleton class factory of the server, as the module makes one.
bool HasLineEqualTo(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

class Server : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new std::string(MakeTestFolder("kalvorn-server"));
    setenv("ZEK_REGISTRY_PATH", (*root_ + "/registry").c_str(), 1);
    zek::RegistryResetForTesting();
    media::Medium m;
    media::Study a;
    a.id = 12;
    a.patient.id = 40;
    a.patient.lastName = u"Roe";
    m.studies = {a};
    m.session = media::Session{};
    ASSERT_TRUE(RegisterDiscServers(*root_, m));
  }
  static void TearDownTestSuite() {
    for (const char* v : {"ZEK_HOOK_DATA_PATH", "ZEK_REGISTRY_PATH", "ZEK_HOOK_SESSION_TYPE"}) unsetenv(v);
    zek::RegistryResetForTesting();
    std::filesystem::remove_all(*root_);
    delete root_;
  }
  void TearDown() override {
    unsetenv("ZEK_HOOK_SESSION_TYPE");
    SetGavrelLibraryNameForTesting(u"Gavrel.dll");
  }
  static inline std::string* root_ = nullptr;
};

std::u16string ProcessLogin() {
  passwd* p = getpwuid(getuid());
  return p ? zek::Utf8ToUtf16(p->pw_name) : std::u16string();
}

}  // namespace

TEST_F(Server, StartUpBySessionTypeAndUserLibrary) {
  struct Case {
    const char* sessionType;
    bool gavrel;
    bool fullStartUp;
  };
  const Case cases[] = {{"1", true, true}, {"1", false, true}, {"3", true, false}, {"4", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("session type ") + c.sessionType + (c.gavrel ? " with" : " without") + " Gavrel");
    setenv("ZEK_HOOK_SESSION_TYPE", c.sessionType, 1);
    SetGavrelLibraryNameForTesting(c.gavrel ? u"Gavrel.dll" : u"NoSuchGavrel.dll");
    TraceCapture traces;
    size_t threadsBefore = ThreadCount();
    {
      ServerFactory factory;
      CComPtr<IVyKSalServer> server;
      ASSERT_EQ(factory.Activate(server), S_OK);
      ASSERT_NE(SalServer(), nullptr);
      EXPECT_FALSE(GetLocalComputerName().empty());
      KalvornWindowsUser user = KalvornCurrentWindowsUser();
      EXPECT_EQ(user.logon, c.fullStartUp && c.gavrel ? ProcessLogin() : u"");
      EXPECT_EQ(user.domain, c.fullStartUp && c.gavrel ? GetLocalComputerName() : u"");
      std::vector<std::string> lines = traces.Lines();
      EXPECT_EQ(HasLineEqualTo(lines, "CVyKSalServer::bIsDCVersionNT: Could not find any domain controller for the domain, "
                               "defaulting to non-NT domain"),
                c.fullStartUp);
      EXPECT_TRUE(HasLineEqualTo(lines, "CVyKSalServer::FinalConstruct:  FinalConstruct of SAL Server is Done."));

      // The study store answers through the database SAL; the cache answers after that.
      CVyKStudyAuto* record = nullptr;
      KalvornRecordHandle<CVyKStudyAuto> handle;
      bool notFound = true;
      EXPECT_EQ(SalServer()->GetStudyRecordWithId(12, false, &notFound, &record, &handle), S_OK);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->pkStudyId_, 12u);
      EXPECT_EQ(SalServer()->GetStudyRecordWithId(12, false, &notFound, &record, &handle), S_FALSE);
    }
    // The last reference gone: workers stopped, the pointer cleared.
    EXPECT_EQ(SalServer(), nullptr);
    EXPECT_EQ(SettledThreadCount(threadsBefore), threadsBefore);
  }
}

TEST_F(Server, FailingBackEndFailsEveryActivationAlike) {
  for (size_t failing = 0; failing < kBackends.size(); ++failing) {
    SCOPED_TRACE(kBackends[failing].name);
    TraceCapture traces;
    FakeBackends backends;
    (*backends.classes[failing])->fail = CO_E_SERVER_EXEC_FAILURE;
    size_t threadsBefore = ThreadCount();
    ServerFactory factory;
    CComPtr<IVyKSalServer> server;
    EXPECT_EQ(factory.Activate(server), CO_E_SERVER_EXEC_FAILURE);
    ErrorText e = TakeErrorText();
    EXPECT_EQ(e.description,
              "Source: CVyKSalServer::FinalConstruct  Message: Failed to Initialize SAL Server: Failed to create "
              "Backend Component..");
    EXPECT_TRUE(IsEqualGUID(e.iid, __uuidof(IVyKSalServer)));
    for (size_t later = failing + 1; later < kBackends.size(); ++later)
      EXPECT_EQ((*backends.classes[later])->created.load(), 0) << kBackends[later].name;
    int attempts = (*backends.classes[failing])->created;
    EXPECT_EQ(factory.Activate(server), CO_E_SERVER_EXEC_FAILURE);  // tried again, failed alike
    EXPECT_GT((*backends.classes[failing])->created.load(), attempts);
    EXPECT_EQ(SalServer(), nullptr);
    EXPECT_EQ(SettledThreadCount(threadsBefore), threadsBefore);
  }
}

TEST_F(Server, FailingDatabaseSalFailsBeforeAnyBackEnd) {
  TraceCapture traces;
  FakeBackends backends;
  RunningClass database(__uuidof(KalvornDatabase), [](REFIID, void**) { return E_UNEXPECTED; });
  database->fail = REGDB_E_CLASSNOTREG;
  ServerFactory factory;
  CComPtr<IVyKSalServer> server;
  EXPECT_EQ(factory.Activate(server), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(TakeErrorText().description,
            "Source: CVyKSalServer::FinalConstruct  Message: Failed to Initialize SAL Server: Failed to create Database "
            "SAL..");
  EXPECT_TRUE(HasLineEqualTo(traces.Lines(), "CVyKSalServer::CreateDatabaseSal: Error in creating Database Sal."));
  for (auto& c : backends.classes) EXPECT_EQ((*c)->created.load(), 0);
  EXPECT_EQ(SalServer(), nullptr);
}

TEST_F(Server, FailureAfterTheWorkersStartedLeavesNothingRunning) {
  setenv("ZEK_HOOK_SESSION_TYPE", "1", 1);
  SetGavrelLibraryNameForTesting(u"GavrelFailing.dll");
  TraceCapture traces;
  size_t threadsBefore = ThreadCount();
  ServerFactory factory;
  CComPtr<IVyKSalServer> server;
  EXPECT_EQ(factory.Activate(server), E_FAIL);
  EXPECT_EQ(TakeErrorText().description,
            "Source: CVyKSalServer::FinalConstruct  Message: Failed to Initialize SAL Server: Failed to get "
            "identification of Current User..");
  EXPECT_TRUE(HasLineEqualTo(traces.Lines(),
                      "CVyKSalServer::GetCurrentUserIdentification: Failed to determine current user identification: "
                      "CVyKSalServer::GetCurrentUserIdentification Call to GetLogonName has failed.. Last Error: 5."));
  EXPECT_EQ(SalServer(), nullptr);
  EXPECT_EQ(SettledThreadCount(threadsBefore), threadsBefore);
}

TEST_F(Server, WorkersThatCannotStartFailTheConstruction) {
  struct Case {
    unsigned startsBefore;  // workers that initialise COM before the failure
    const char* message;
  };
  const Case cases[] = {{0, "Failed to FinalConstruct Async Notify Object."},
                        {1, "Failed to start authentication worker thread."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TraceCapture traces;
    size_t threadsBefore = ThreadCount();
    ServerFactory factory;
    CComPtr<IVyKSalServer> server;
    zek::testing::FailCoInitialize(CO_E_NOTINITIALIZED, c.startsBefore);
    HRESULT hr = factory.Activate(server);
    zek::testing::FailCoInitialize(S_OK);
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(TakeErrorText().description,
              std::string("Source: CVyKSalServer::FinalConstruct  Message: Failed to Initialize SAL Server: ") +
                  c.message + ".");
    EXPECT_EQ(SalServer(), nullptr);
    EXPECT_EQ(SettledThreadCount(threadsBefore), threadsBefore);
  }
}

TEST_F(Server, RecordCacheCases) {
  FakeDatabaseClass database;
  database.db.SetStudy(5, u"first");
  database.db.SetPatient(6, u"patient");
  ServerFactory factory;
  CComPtr<IVyKSalServer> server;
  ASSERT_EQ(factory.Activate(server), S_OK);
  CVyKSalServer* s = SalServer();

  CVyKStudyAuto* record = nullptr;
  KalvornRecordHandle<CVyKStudyAuto> reader;
  bool notFound = true;
  EXPECT_EQ(s->GetStudyRecordWithId(0, false, &notFound, &record, &reader), E_INVALIDARG);
  ASSERT_EQ(s->GetStudyRecordWithId(5, false, &notFound, &record, &reader), S_OK);
  EXPECT_FALSE(notFound);
  CVyKStudyAuto* first = record;
  int reads = database.db.studyReads;
  EXPECT_EQ(s->GetStudyRecordWithId(5, false, &notFound, &record, &reader), S_FALSE);  // cached
  EXPECT_EQ(record, first);
  EXPECT_EQ(database.db.studyReads.load(), reads);

  // A refresh installs a new copy; the reader of the old one still reads it.
  database.db.SetStudy(5, u"second");
  KalvornRecordHandle<CVyKStudyAuto> refreshed;
  ASSERT_EQ(s->GetStudyRecordWithId(5, true, &notFound, &record, &refreshed), S_OK);
  EXPECT_EQ(zek::WideView(record->lpwsIndications_), u"second");
  EXPECT_EQ(zek::WideView(reader->lpwsIndications_), u"first");
  reader.reset();
  KalvornRecordHandle<CVyKStudyAuto> later;
  EXPECT_EQ(s->GetStudyRecordWithId(5, false, &notFound, &record, &later), S_FALSE);
  EXPECT_EQ(zek::WideView(record->lpwsIndications_), u"second");

  // The row goes: a refresh says so and keeps handing out the stale entry.
  database.db.RemoveStudy(5);
  EXPECT_EQ(s->GetStudyRecordWithId(5, true, &notFound, &record, &later), S_FALSE);
  EXPECT_TRUE(notFound);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(zek::WideView(record->lpwsIndications_), u"second");

  // Unknown to the database: not found, nothing cached.
  EXPECT_EQ(s->GetStudyRecordWithId(7, false, &notFound, &record, &later), S_FALSE);
  EXPECT_TRUE(notFound);
  EXPECT_EQ(record, nullptr);
  bool exists = true;
  EXPECT_EQ(s->StudyExistsInCache(7, &exists, &record, &later), S_FALSE);
  EXPECT_FALSE(exists);

  // The patient twin.
  CVyKPatientAuto* patient = nullptr;
  KalvornRecordHandle<CVyKPatientAuto> patientHandle;
  EXPECT_EQ(s->GetPatientRecordWithId(6, false, &notFound, &patient, &patientHandle), S_OK);
  EXPECT_EQ(zek::WideView(patient->lpwsCustomField1_), u"patient");
  EXPECT_EQ(s->GetPatientRecordWithId(6, false, &notFound, &patient, &patientHandle), S_FALSE);
  EXPECT_EQ(s->GetPatientRecordWithId(-1, false, &notFound, &patient, &patientHandle), E_INVALIDARG);
}

TEST_F(Server, AccessorsAndErrorInfo) {
  ServerFactory factory;
  CComPtr<IVyKSalServer> server;
  ASSERT_EQ(factory.Activate(server), S_OK);
  CVyKSalServer* s = SalServer();
  EXPECT_EQ(s->GetDatabaseSal(nullptr), E_INVALIDARG);
  EXPECT_EQ(TakeErrorText().description,
            "Source: CVyKSalServer::GetDatabaseSal  Message: Invalid pointer oppSalDatabase. Null pointer.");
  CComPtr<IKalvornDatabase> db;
  EXPECT_EQ(s->GetDatabaseSal(&db), S_OK);
  EXPECT_TRUE(db);
  CComPtr<IVyKSalBackendPacs> pacs;
  EXPECT_EQ(s->GetBackendPacs(pacs), S_OK);
  EXPECT_TRUE(pacs);

  CComQIPtr<ISupportErrorInfo> info(server);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(__uuidof(IVyKSalServer)), S_OK);
  for (const IID& iid : {__uuidof(IVyKSalAuthentication), __uuidof(IVyKSalLocalizationServer), IID_IUnknown})
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(iid), S_FALSE);

  // The eleven interfaces and the connection point container answer.
  for (const IID& iid : {__uuidof(IVyKSalSequencerConfiguration), __uuidof(IVyKSalAuthentication),
                         __uuidof(IConnectionPointContainer), __uuidof(IVyKSalCompressionServer),
                         __uuidof(IVyKSalInterfaceConfiguration), __uuidof(IVyKSalCompressionServer2),
                         __uuidof(IVyKSalZMXInformation), __uuidof(IVyKSalSessionManagement),
                         __uuidof(IVyKSalLocalizationServer), __uuidof(IVyKSalHarnReportProvider),
                         __uuidof(IVyKSalStudyListProvider)}) {
    CComPtr<IUnknown> p;
    EXPECT_EQ(server->QueryInterface(iid, reinterpret_cast<void**>(&p)), S_OK);
  }
  CComQIPtr<IConnectionPointContainer> container(server);
  CComPtr<IConnectionPoint> point;
  EXPECT_EQ(container->FindConnectionPoint(__uuidof(IVyKSalServerEvents), &point), S_OK);
}

TEST_F(Server, EventsQueuedThroughTheServerFireOnItsWorker) {
  ServerFactory factory;
  CComPtr<IVyKSalServer> server;
  ASSERT_EQ(factory.Activate(server), S_OK);

  struct Event : IVyKSalAsyncEventImp {
    explicit Event(std::atomic<DWORD>& thread) : firedOn(thread) {}
    STDMETHOD(Fire)() override {
      firedOn = ::GetCurrentThreadId();
      return S_OK;
    }
    std::atomic<DWORD>& firedOn;
  };
  std::atomic<DWORD> firedOn{0};
  CComPtr<IVyKSalAsyncNotification> notify;
  ASSERT_EQ(SalServer()->QueueAsyncEvent(notify), S_OK);
  ASSERT_TRUE(notify);
  EXPECT_EQ(notify->Notify(new Event(firedOn)), S_OK);
  notify.Release();
  server.Release();
  factory.factory.Release();  // the server's final release waits for the queued event
  EXPECT_NE(firedOn.load(), 0u);
  EXPECT_NE(firedOn.load(), ::GetCurrentThreadId());
}

namespace {

// A database whose procedure types and body parts fail at their first read (a
// disc that failed once) and answer one record at every later read.
class CFailOnceDatabase : public CFakeDatabase {
 public:
  STDMETHOD(GetAllProcedureTypes)(BSTR, LONG* count, tagVyKProcedureType** records) override {
    return procedureReads++ == 0 ? E_FAIL : One(count, records, &tagVyKProcedureType::pkProcedureTypeId_, 10);
  }
  STDMETHOD(GetAllBodyParts)(BSTR, LONG* count, tagVyKBodyPart** records) override {
    return bodyPartReads++ == 0 ? E_FAIL : One(count, records, &tagVyKBodyPart::pkBodyPartId_, 20);
  }
  std::atomic<int> procedureReads{0}, bodyPartReads{0};

 private:
  template <class Record, class Id>
  static HRESULT One(LONG* count, Record** records, Id Record::*id, LONG value) {
    *records = static_cast<Record*>(CoTaskMemAlloc(sizeof(Record)));
    std::memset(static_cast<void*>(*records), 0, sizeof(Record));
    (*records)->*id = static_cast<Id>(value);
    *count = 1;
    return S_OK;
  }
};

}  // namespace

// A collection whose first read failed is not kept: the next request reads
// again and finds the records; one that loaded is kept.
TEST_F(Server, ACollectionWhoseReadFailedIsReadAgain) {
  CFailOnceDatabase db;
  RunningClass registered(__uuidof(KalvornDatabase),
                          [&db](REFIID riid, void** out) { return db.QueryInterface(riid, out); });
  ServerFactory factory;
  CComPtr<IVyKSalServer> server;
  ASSERT_EQ(factory.Activate(server), S_OK);
  IVyKSalSession* session = Session();
  struct Case {
    const char* name;
    std::function<HRESULT(CComPtr<IUnknown>&)> get;
    std::function<HRESULT(IUnknown*, CComPtr<IUnknown>&)> find;
    std::atomic<int>& reads;
  };
  const Case cases[] = {
      {"procedure types",
       [&](CComPtr<IUnknown>& c) {
         CComPtr<IVyKSalProcedureTypeCollection> t;
         HRESULT hr = server->GetProcedureTypeCollection(session, &t);
         c = t;
         return hr;
       },
       [&](IUnknown* c, CComPtr<IUnknown>& item) {
         CComQIPtr<IVyKSalProcedureTypeCollection> t(c);
         return t->GetProcedureTypeWithId(session, 10, IID_IUnknown, reinterpret_cast<void**>(&item));
       },
       db.procedureReads},
      {"body parts",
       [&](CComPtr<IUnknown>& c) {
         CComPtr<IVyKSalBodyPartCollection> t;
         HRESULT hr = server->GetBodyPartCollection(session, &t);
         c = t;
         return hr;
       },
       [&](IUnknown* c, CComPtr<IUnknown>& item) {
         CComQIPtr<IVyKSalBodyPartCollection> t(c);
         return t->GetBodyPartWithId(session, 20, IID_IUnknown, reinterpret_cast<void**>(&item));
       },
       db.bodyPartReads},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CComPtr<IUnknown> collection, item;
    EXPECT_TRUE(FAILED(c.get(collection)));
    collection.Release();
    ASSERT_EQ(c.get(collection), S_OK);
    ASSERT_TRUE(collection);
    EXPECT_EQ(c.find(collection, item), S_OK);
    collection.Release();
    ASSERT_EQ(c.get(collection), S_OK);
    EXPECT_EQ(c.reads.load(), 2);  // kept once it loaded
  }
}

namespace {

// A database whose context and source lists fail at their first read, as the
// disc store's lists do while its first walk has not read every study yet.
class CListsFailOnceDatabase : public CFakeDatabase {
 public:
  STDMETHOD(GetAllContexts)(BSTR b, LONG* count, tagVyKContext** records) override {
    return contextReads++ == 0 ? E_FAIL : CFakeDatabase::GetAllContexts(b, count, records);
  }
  STDMETHOD(GetAllSources)(BSTR b, LONG* count, tagVyKSource** records) override {
    return sourceReads++ == 0 ? E_FAIL : CFakeDatabase::GetAllSources(b, count, records);
  }
  std::atomic<int> contextReads{0}, sourceReads{0};
};

}  // namespace

// A server whose construction failed on a list is made again at the next
// activation, which reads the lists again; once made it is shared.
TEST_F(Server, AServerWhoseListFailedIsMadeAgainAtTheNextActivation) {
  CListsFailOnceDatabase db;
  RunningClass registered(__uuidof(KalvornDatabase),
                          [&db](REFIID riid, void** out) { return db.QueryInterface(riid, out); });
  ServerFactory factory;
  CComPtr<IVyKSalServer> first, second, third, fourth;
  EXPECT_TRUE(FAILED(factory.Activate(first)));  // the context list
  EXPECT_EQ(SalServer(), nullptr);
  EXPECT_TRUE(FAILED(factory.Activate(second)));  // the source list
  EXPECT_EQ(db.contextReads.load(), 2);
  ASSERT_EQ(factory.Activate(third), S_OK);
  ASSERT_EQ(factory.Activate(fourth), S_OK);
  EXPECT_EQ(third.p, fourth.p);
  EXPECT_EQ(db.contextReads.load(), 3);
  EXPECT_EQ(db.sourceReads.load(), 2);
}

namespace {

// A database whose one chosen read waits until the test lets it go (a read of
// a failing disc under the store); its study rows name patient 40, and its
// list of a patient's studies names study 12 when `listStudy12` is set.
class CHeldReadDatabase : public CFakeDatabase {
 public:
  enum Read { kNothing, kBodyParts, kProcedureTypes, kStudy13, kPatient44, kStudiesOfPatient };

  STDMETHOD(GetAllBodyParts)(BSTR, LONG* count, tagVyKBodyPart** records) override {
    ++bodyPartReads;
    Wait(kBodyParts);
    return None(count, records);
  }
  STDMETHOD(GetAllProcedureTypes)(BSTR, LONG* count, tagVyKProcedureType** records) override {
    ++procedureReads;
    Wait(kProcedureTypes);
    return None(count, records);
  }
  STDMETHOD(GetStudyWithId)(BSTR connection, LONG id, tagVyKStudy* record, CHAR flags) override {
    if (id == 13) {
      ++study13Reads;
      Wait(kStudy13);
    }
    HRESULT hr = CFakeDatabase::GetStudyWithId(connection, id, record, flags);
    if (hr == S_OK) record->fkPatientId_ = 40;
    return hr;
  }
  STDMETHOD(GetPatientWithId)(BSTR connection, LONG id, tagVyKPatient* record) override {
    if (id == 44) {
      ++patient44Reads;
      Wait(kPatient44);
    }
    return CFakeDatabase::GetPatientWithId(connection, id, record);
  }
  STDMETHOD(GetStudiesForPatientId)(BSTR, LONG, LONG* count, tagVyKStudy** records) override {
    Wait(kStudiesOfPatient);
    if (!listStudy12) return None(count, records);
    *records = static_cast<tagVyKStudy*>(::CoTaskMemAlloc(sizeof(tagVyKStudy)));
    std::memset(static_cast<void*>(*records), 0, sizeof(tagVyKStudy));
    (*records)[0].pkStudyId_ = 12;
    (*records)[0].fkPatientId_ = 40;
    *count = 1;
    return S_OK;
  }

  void Hold(Read read) {
    std::lock_guard<std::mutex> lock(gate_);
    held_ = read;
    waiting_ = 0;
    bodyPartReads = procedureReads = study13Reads = patient44Reads = 0;
  }
  // Whether the held read has begun (waits for it a while).
  bool Entered() {
    std::unique_lock<std::mutex> lock(gate_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ > 0; });
  }
  void LetGo() {
    std::lock_guard<std::mutex> lock(gate_);
    held_ = kNothing;
    changed_.notify_all();
  }
  std::atomic<int> bodyPartReads{0}, procedureReads{0}, study13Reads{0}, patient44Reads{0};
  std::atomic<bool> listStudy12{false};

 private:
  void Wait(Read read) {
    std::unique_lock<std::mutex> lock(gate_);
    if (held_ != read) return;
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return held_ != read; });
  }
  template <class Record>
  static HRESULT None(LONG* count, Record** records) {
    *count = 0;
    *records = nullptr;
    return S_OK;
  }
  std::mutex gate_;
  std::condition_variable changed_;
  Read held_ = kNothing;
  int waiting_ = 0;
};

}  // namespace

// While one client's call waits on a read of the database, other clients'
// calls that need nothing of that read are answered: a collection that always
// exists, a study already cached, and a study and a patient not cached yet.
// Callers of a collection or a record being read wait for it and share the
// one read.
TEST_F(Server, OtherClientsAreAnsweredWhileACallWaitsOnTheDatabase) {
  CHeldReadDatabase db;
  db.SetStudy(12, u"twelve");
  db.SetPatient(40, u"forty");
  db.SetStudy(13, u"thirteen");
  db.SetPatient(44, u"forty-four");
  RunningClass registered(__uuidof(KalvornDatabase),
                          [&db](REFIID riid, void** out) { return db.QueryInterface(riid, out); });
  ServerFactory factory;
  CComPtr<IVyKSalServer> server;
  ASSERT_EQ(factory.Activate(server), S_OK);
  IVyKSalSession* session = Session();
  auto getStudy12 = [&] {
    CComPtr<IUnknown> study;
    return server->GetStudyWithId(session, 12, IID_IUnknown, reinterpret_cast<void**>(&study));
  };
  const HRESULT study12 = getStudy12();  // caches study 12 and its patient
  EXPECT_EQ(study12, S_OK);
  auto bodyParts = [&] {
    CComPtr<IVyKSalBodyPartCollection> c;
    HRESULT hr = server->GetBodyPartCollection(session, &c);
    return std::pair<HRESULT, IUnknown*>(hr, c.p);  // kept by the server for its life
  };
  auto procedureTypes = [&] {
    CComPtr<IVyKSalProcedureTypeCollection> c;
    HRESULT hr = server->GetProcedureTypeCollection(session, &c);
    return std::pair<HRESULT, IUnknown*>(hr, c.p);
  };
  struct Case {
    const char* name;
    CHeldReadDatabase::Read read;
    std::function<std::pair<HRESULT, IUnknown*>()> call;
    std::atomic<int>* reads;  // a collection's reads: callers that waited share one
  };
  const Case cases[] = {
      {"first body part collection", CHeldReadDatabase::kBodyParts, bodyParts, &db.bodyPartReads},
      {"first procedure type collection", CHeldReadDatabase::kProcedureTypes, procedureTypes, &db.procedureReads},
      {"study not cached", CHeldReadDatabase::kStudy13,
       [&] {
         CComPtr<IUnknown> study;
         return std::pair<HRESULT, IUnknown*>(
             server->GetStudyWithId(session, 13, IID_IUnknown, reinterpret_cast<void**>(&study)), nullptr);
       },
       &db.study13Reads},
      {"patient not cached", CHeldReadDatabase::kPatient44,
       [&] {
         CComPtr<IUnknown> patient;
         return std::pair<HRESULT, IUnknown*>(
             server->GetPatientWithId(session, 44, IID_IUnknown, reinterpret_cast<void**>(&patient)), nullptr);
       },
       &db.patient44Reads},
      {"refresh of a study", CHeldReadDatabase::kStudy13,
       [&] {
         LONG id = 13;
         return std::pair<HRESULT, IUnknown*>(server->RefreshStudy(session, &id), nullptr);
       },
       nullptr},
      {"studies of a patient", CHeldReadDatabase::kStudiesOfPatient,
       [&] {
         ULONG n = 0;
         IVyKSalStudy** studies = nullptr;
         return std::pair<HRESULT, IUnknown*>(SalServer()->GetStudiesForPatient(40, &n, &studies), nullptr);
       },
       nullptr},
  };
  // Each case's other clients ask for a study and a patient of their own, not
  // cached yet.
  const LONG kOtherStudy = 20, kOtherPatient = 60;
  for (LONG i = 0; i < static_cast<LONG>(std::size(cases)); ++i) {
    db.SetStudy(kOtherStudy + i, u"other");
    db.SetPatient(kOtherPatient + i, u"other");
  }
  for (LONG i = 0; i < static_cast<LONG>(std::size(cases)); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    db.Hold(c.read);
    auto first = std::async(std::launch::async, c.call);
    ASSERT_TRUE(db.Entered());
    auto second = std::async(std::launch::async, c.call);
    auto others = std::async(std::launch::async, [&, i] {
      CComPtr<IVyKSalContextCollection> contexts;
      EXPECT_EQ(server->GetContextCollection(session, &contexts), S_OK);
      EXPECT_EQ(getStudy12(), study12);
      CComPtr<IUnknown> study, patient;
      EXPECT_EQ(server->GetStudyWithId(session, kOtherStudy + i, IID_IUnknown, reinterpret_cast<void**>(&study)), S_OK);
      EXPECT_EQ(server->GetPatientWithId(session, kOtherPatient + i, IID_IUnknown, reinterpret_cast<void**>(&patient)),
                S_OK);
    });
    const bool answered = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "other clients' calls wait on the held read";
    db.LetGo();
    others.get();
    auto a = first.get();
    auto b = second.get();
    EXPECT_EQ(a.first, b.first);
    if (c.reads != nullptr) {
      EXPECT_EQ(a.first, S_OK);
      EXPECT_EQ(a.second, b.second);
      EXPECT_EQ(c.reads->load(), 1);
    }
  }
}

// A refresh of a live patient reads its studies holding the patient's locks;
// another client that asks for that patient meanwhile, or opens one of its
// studies, is answered once the read ends, and so is the refresh.
TEST_F(Server, RefreshingAPatientWhileAnotherClientAsksForIt) {
  CHeldReadDatabase db;
  db.SetStudy(12, u"twelve");
  db.SetPatient(40, u"forty");
  db.listStudy12 = true;
  RunningClass registered(__uuidof(KalvornDatabase),
                          [&db](REFIID riid, void** out) { return db.QueryInterface(riid, out); });
  ServerFactory factory;
  CComPtr<IVyKSalServer> server;
  ASSERT_EQ(factory.Activate(server), S_OK);
  IVyKSalSession* session = Session();
  CComPtr<IUnknown> held;  // a viewer holds the patient open
  ASSERT_EQ(server->GetPatientWithId(session, 40, IID_IUnknown, reinterpret_cast<void**>(&held)), S_OK);
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
  };
  const Case cases[] = {
      {"patient by id",
       [&] {
         CComPtr<IUnknown> patient;
         return server->GetPatientWithId(session, 40, IID_IUnknown, reinterpret_cast<void**>(&patient));
       }},
      {"refresh of the patient",
       [&] {
         LONG id = 40;
         return server->RefreshPatient(session, &id);
       }},
      {"study of the patient",
       [&] {
         CComPtr<IUnknown> study;
         return server->GetStudyWithId(session, 12, IID_IUnknown, reinterpret_cast<void**>(&study));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.Hold(CHeldReadDatabase::kStudiesOfPatient);
    auto refresh = std::async(std::launch::async, [&] {
      LONG id = 40;
      return server->RefreshPatient(session, &id);
    });
    ASSERT_TRUE(db.Entered());
    auto other = std::async(std::launch::async, c.call);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the other call is inside the server
    db.LetGo();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const bool ended = refresh.wait_until(deadline) == std::future_status::ready &&
                       other.wait_until(deadline) == std::future_status::ready;
    if (!ended) {
      // The calls wait on each other for good: the futures cannot be left.
      ADD_FAILURE() << "the refresh and the other call wait on each other";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    EXPECT_EQ(refresh.get(), S_OK);
    EXPECT_EQ(other.get(), S_OK);
  }
}
