// The main road in one process: the real server over the disc back end and the
// disc database SAL, a fixture medium, and the study and patient objects it
// serves: CreateSalStudy -> study -> back-end PACS -> study loader -> repository.
#include <gtest/gtest.h>

#include <Brennick/MediaBuilder.h>
#include <Kalvorn/SalPatient.h>
#include <Kalvorn/SalStudy.h>
#include <Kalvorn/Server.h>
#include <Kalvorn/Sessions.h>
#include <Kalvorn/UserDirectory.h>
#include <Kalvorn/testing/FakeSalServer.h>
#include <Kalvorn/testing/SalMocks.h>
#include <Kalvorn/testing/SessionMocks.h>

#include <objbase.h>
#include <win32/registry.h>
#include <win32/text.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "kalvorn_test_util.h"

namespace {

constexpr LONG kStudyId = 12;
constexpr LONG kPatientId = 40;
constexpr LONG kOtherStudyId = 13;  // another patient's
constexpr LONG kOtherPatientId = 41;

class MainRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new std::string(MakeTestFolder("kalvorn-main-road"));
    setenv("ZEK_REGISTRY_PATH", (*root_ + "/registry").c_str(), 1);
    zek::RegistryResetForTesting();
    media::Medium m;
    media::Study s;
    s.id = kStudyId;
    s.modality = u"CT";
    s.accessionNumber = u"A-77";
    s.patient.id = kPatientId;
    s.patient.lastName = u"Roe";
    s.patient.firstName = u"Jane";
    s.images = {{u"1.2.1", u"12\\i1.dcm", u"f1"}, {u"1.2.2", u"12\\i2.dcm", u"f2"}, {u"1.2.3", u"12\\i3.dcm", u"f3"}};
    s.presentations = {{MakeGuid("{11111111-0000-0000-0000-000000000001}"), u"P1", u"12\\p1.sp", u"", u""}};
    s.bookmarks = {{MakeGuid("{22222222-0000-0000-0000-000000000002}"), u"B1", u"12\\b1.bk"},
                   {MakeGuid("{22222222-0000-0000-0000-000000000003}"), u"B2", u"12\\b2.bk"}};
    s.seqOrderFile = u"12\\order.seq";
    s.status = eReported;  // a disc's record holds the state itself
    media::Study other;
    other.id = kOtherStudyId;
    other.modality = u"MR";
    other.accessionNumber = u"A-78";
    other.patient.id = kOtherPatientId;
    other.patient.lastName = u"Doe";
    other.patient.firstName = u"John";
    other.images = {{u"1.3.1", u"13\\i1.dcm", u"g1"}};
    other.status = eReported;
    m.studies = {s, other};
    m.session = media::Session{};
    ASSERT_TRUE(RegisterDiscServers(*root_, m));
    std::ofstream(*root_ + "/data/12/b1.bk") << "B1 from the disc";  // B2's file is not on the disc
  }
  static void TearDownTestSuite() {
    for (const char* v : {"ZEK_HOOK_DATA_PATH", "ZEK_REGISTRY_PATH"}) unsetenv(v);
    zek::RegistryResetForTesting();
    std::filesystem::remove_all(*root_);
    delete root_;
  }
  // The real server, with the study's and the patient's records put into its
  // caches first, as it does before it hands out the objects.
  void StartServerWithRecordsCached() {
    classFactory_ = new ATL::CComObjectNoLock<ATL::CComClassFactorySingleton<CVyKSalServer>>(nullptr);
    ASSERT_EQ(S_OK, classFactory_->CreateInstance(nullptr, __uuidof(IVyKSalServer), reinterpret_cast<void**>(&server_)));
    ASSERT_NE(SalServer(), nullptr);
    bool notFound = true;
    CVyKStudyAuto* study = nullptr;
    ASSERT_TRUE(SUCCEEDED(SalServer()->GetStudyRecordWithId(kStudyId, false, &notFound, &study, &studyHandle_)));
    CVyKPatientAuto* patient = nullptr;
    ASSERT_TRUE(SUCCEEDED(SalServer()->GetPatientRecordWithId(kPatientId, false, &notFound, &patient, &patientHandle_)));
  }
  // The other study's records too.
  void CacheOtherRecords() {
    bool notFound = true;
    CVyKStudyAuto* study = nullptr;
    ASSERT_TRUE(SUCCEEDED(SalServer()->GetStudyRecordWithId(kOtherStudyId, false, &notFound, &study, &otherStudyHandle_)));
    CVyKPatientAuto* patient = nullptr;
    ASSERT_TRUE(SUCCEEDED(
        SalServer()->GetPatientRecordWithId(kOtherPatientId, false, &notFound, &patient, &otherPatientHandle_)));
  }

  static inline std::string* root_ = nullptr;
  ATL::CComPtr<IClassFactory> classFactory_;
  ATL::CComPtr<IVyKSalServer> server_;
  KalvornRecordHandle<CVyKStudyAuto> studyHandle_;  // released before the server
  KalvornRecordHandle<CVyKPatientAuto> patientHandle_;
  KalvornRecordHandle<CVyKStudyAuto> otherStudyHandle_;
  KalvornRecordHandle<CVyKPatientAuto> otherPatientHandle_;
};

// The transfer component, registered in the test registry and loaded for good.
bool TransferComponentRegistered() {
  static bool registered = [] {
    void* lib = dlopen(ZEK_TRANSFER_PATH, RTLD_NOW | RTLD_LOCAL);
    return lib != nullptr && reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer"))() == S_OK;
  }();
  return registered;
}

// A session as the server makes them: in the server's table of its own
// sessions while it lives, and followed to its end through its events.
class ATL_NO_VTABLE ServerSession : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                    public IVyKSalSession,
                                    public ATL::IConnectionPointContainerImpl<ServerSession>,
                                    public ATL::IConnectionPointImpl<ServerSession, &IID_IVyKSalSessionEvents> {
 public:
  BEGIN_COM_MAP(ServerSession)
  COM_INTERFACE_ENTRY(IVyKSalSession)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(ServerSession)
  CONNECTION_POINT_ENTRY(IID_IVyKSalSessionEvents)
  END_CONNECTION_POINT_MAP()

  void FinalRelease() { KalvornLeaveOwnSession(this); }
  STDMETHOD(GetSessionUser)(IVyKSalUser**) override { return E_NOTIMPL; }
  STDMETHOD(GetSessionType)(LONG*) override { return E_NOTIMPL; }

  static ATL::CComPtr<IVyKSalSession> Make(IVyKSalUser* user) {
    ATL::CComObject<ServerSession>* p = nullptr;
    EXPECT_EQ(S_OK, ATL::CComObject<ServerSession>::CreateInstance(&p));
    ATL::CComPtr<IVyKSalSession> session(p);
    KalvornEnterOwnSession(session, user);
    return session;
  }
};

}  // namespace

TEST_F(MainRoad, StudyAndPatientOfTheDiscAnswerFromTheMedium) {
  ASSERT_NO_FATAL_FAILURE(StartServerWithRecordsCached());

  IVyKSalSession* session = TestSession();
  {
    ATL::CComPtr<IVyKSalStudy> s;
    ASSERT_EQ(S_OK, CreateSalStudy(kStudyId, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&s)));
    BSTR text = nullptr;
    ASSERT_EQ(S_OK, s->GetAccessionNumber(session, &text));
    EXPECT_EQ(zek::WideView(text), u"A-77");
    ::SysFreeString(text);

    ULONG n = 0;
    tagVyKBSImageInfo* images = nullptr;
    ASSERT_EQ(S_OK, s->GetImageInfoForStudy(session, &n, &images));
    ASSERT_EQ(3u, n);
    EXPECT_EQ(u"1.2.2", std::u16string(images[1].sImageSOPUid_));
    ::CoTaskMemFree(images);
    LONG count = 0;
    EXPECT_EQ(S_OK, s->GetNumberOfImages(session, &count));
    EXPECT_EQ(3, count);

    EXPECT_EQ(S_OK, s->GetBookmarkCount(session, &count));
    EXPECT_EQ(2, count);
    EXPECT_EQ(S_OK, s->GetStudyPresentationCount(session, &count));
    EXPECT_EQ(1, count);
    tagBookmarkAttributes* bookmark = nullptr;
    ASSERT_EQ(S_OK, s->GetBookmark(session, MakeGuid("{22222222-0000-0000-0000-000000000003}"), &bookmark));
    EXPECT_EQ(zek::WideView(bookmark->basicAttrib_.name_), u"B2");
    ::SysFreeString(bookmark->basicAttrib_.name_);
    ::SysFreeString(bookmark->basicAttrib_.authorId_);
    ::SysFreeString(bookmark->basicAttrib_.authorName_);
    ::SysFreeString(bookmark->exAttrib_.bkFileName_);
    ::CoTaskMemFree(bookmark->basicAttrib_.pMonitors_);
    ::CoTaskMemFree(bookmark);

    tagBSFileExInfo file{};
    char exists = 0;
    EXPECT_TRUE(SUCCEEDED(s->GetSeqOrderFileLocation(session, 0, &file, &exists)));
    EXPECT_NE(std::u16string(file.sFilePath_).find(u"order.seq"), std::u16string::npos);
  }
  {
    ATL::CComPtr<IVyKSalPatient> p;
    ASSERT_EQ(S_OK, CreateSalPatient(kPatientId, __uuidof(IVyKSalPatient), reinterpret_cast<void**>(&p)));
    BSTR name = nullptr;
    ASSERT_EQ(S_OK, p->GetPatientLastName(session, &name));
    EXPECT_EQ(zek::WideView(name), u"Roe");
    ::SysFreeString(name);
  }
}

// A server started as on a disc, without connection parameters: a status refresh
// reaches the medium through the database SAL and the study store. The cached
// status is made to differ from the medium's first (the store reads each study
// file once, so the cache is what can go stale); the refresh finds the medium's
// status, fires the change and caches it.
TEST_F(MainRoad, StatusRefreshWithoutConnectionParametersFindsTheMediumsStatus) {
  unsetenv("ZEK_SAL_DB_CONNECTION");
  ASSERT_NO_FATAL_FAILURE(StartServerWithRecordsCached());
  ::testing::NiceMock<MockSalUser> user{42};
  ::testing::NiceMock<MockSalSession> session{&user};
  ::testing::NiceMock<MockVyKSalStudyEvents> sink;
  {
    ATL::CComPtr<IVyKSalStudy> s;
    ASSERT_EQ(S_OK, CreateSalStudy(kStudyId, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&s)));
    ATL::CComQIPtr<IConnectionPointContainer> container(s);
    ATL::CComPtr<IConnectionPoint> point;
    ASSERT_EQ(S_OK, container->FindConnectionPoint(__uuidof(IVyKSalStudyEvents), &point));
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, point->Advise(&sink, &cookie));

    StudyStateEnum status = eStudyStateUnknown;
    ASSERT_EQ(S_OK, s->GetStatus(session.Session(), &status));
    EXPECT_EQ(eReported, status);
    EXPECT_EQ(S_FALSE, s->Refresh(session.Session(), 1));  // nothing changed yet

    // Changing the status names the user: only a session the server made does.
    ATL::CComQIPtr<IVyKSalStudyInfo> info(s);
    EXPECT_EQ(E_ACCESSDENIED,
              info->ChangeStudyStatus(session.Session(), eReviewed, 0, nullptr, 0, nullptr, 0, nullptr, 0));
    ATL::CComPtr<IUnknown> discUser;
    ATL::CComBSTR login(u"User"), domain(u"Varnor");
    ASSERT_EQ(S_OK, SalUserDirectory()->FindUser(login, domain, IID_IUnknown, reinterpret_cast<void**>(&discUser)));
    ATL::CComPtr<IVyKSalSession> own;
    ASSERT_EQ(S_OK, SalUserDirectory()->CreateSession(discUser, true, __uuidof(IVyKSalSession),
                                                      reinterpret_cast<void**>(&own)));
    ASSERT_EQ(S_OK, info->ChangeStudyStatus(own, eReviewed, 0, nullptr, 0, nullptr, 0, nullptr, 0));
    ASSERT_EQ(S_OK, s->GetStatus(session.Session(), &status));
    ASSERT_EQ(eReviewed, status);

    EXPECT_CALL(sink, OnStudyStatusChanged(1, kStudyId, eReviewed, eReported)).WillOnce(::testing::Return(S_OK));
    EXPECT_EQ(S_OK, s->Refresh(session.Session(), 1));
    ASSERT_EQ(S_OK, s->GetStatus(session.Session(), &status));
    EXPECT_EQ(eReported, status);
    EXPECT_EQ(S_FALSE, s->Refresh(session.Session(), 1));
    point->Unadvise(cookie);
  }
}

// Bodies of bookmarks and presentations on the disc, where the back end names
// no file: each is kept under its study and its own id, so a read gives that
// item's body or fails "not found", never another item's, another study's or
// another viewer's; also once the study object is made again, which loses
// the study's data cache.
TEST_F(MainRoad, EachBodyOnTheDiscReadsBackAsItselfOrNotAtAll) {
  ASSERT_TRUE(TransferComponentRegistered());
  ASSERT_NO_FATAL_FAILURE(StartServerWithRecordsCached());
  ASSERT_NO_FATAL_FAILURE(CacheOtherRecords());
  ::testing::NiceMock<MockSalUser> userA{42}, userB{43};
  ATL::CComPtr<IVyKSalSession> viewerA = ServerSession::Make(&userA);
  ATL::CComPtr<IVyKSalSession> viewerB = ServerSession::Make(&userB);
  ::testing::NiceMock<MockSalSession> clientMade{&userA};  // not one of the server's
  auto study = [](LONG id) {
    ATL::CComPtr<IVyKSalStudy> s;
    EXPECT_EQ(S_OK, CreateSalStudy(id, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&s)));
    return s;
  };
  auto guid = [](unsigned n) {
    GUID g{};
    g.Data1 = 0xB0D70000u + n;
    g.Data4[7] = 7;
    return g;
  };
  const GUID kDiscB1 = MakeGuid("{22222222-0000-0000-0000-000000000002}");
  const GUID kDiscB2 = MakeGuid("{22222222-0000-0000-0000-000000000003}");
  const std::string kNotFound = "not found";
  // The stored attributes' file name, as the back end was handed it.
  std::u16string storedName;
  auto add = [&](IVyKSalSession* session, LONG studyId, unsigned n, const std::string& body) {
    tagBookmarkAttributes b{};
    b.basicAttrib_.id_ = guid(n);
    return study(studyId)->AddBookmarkWithData(session, b, reinterpret_cast<BYTE*>(const_cast<char*>(body.data())),
                                               static_cast<ULONG>(body.size()));
  };
  auto read = [&](IVyKSalSession* session, LONG studyId, const GUID& id, const char16_t* file) {
    tagBookmarkAttributes b{};
    b.basicAttrib_.id_ = id;
    ATL::CComBSTR name(file);
    b.exAttrib_.bkFileName_ = file ? name.m_str : nullptr;
    BYTE* data = nullptr;
    ULONG size = 0;
    const HRESULT hr = study(studyId)->GetBookmarkData(session, b, &data, &size);
    std::string got = hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ? kNotFound
                      : FAILED(hr)                                     ? "failed " + std::to_string(unsigned(hr))
                                                                       : std::string(reinterpret_cast<char*>(data), size);
    ::CoTaskMemFree(data);
    return got;
  };
  auto presentation = [&](IVyKSalSession* session, LONG studyId, unsigned n, const std::string& body) {
    tagStudyPresentationInfo info{};
    info.identifyingAttributes_.id_ = guid(n);
    info.identifyingAttributes_.changeStatus_ = eSpChangeAnnotationStyle;
    std::string annotation = body + " annotation", style = body + " style", bytes = body;
    BSTR files[3] = {};
    const HRESULT hr = study(studyId)->AddStudyPresentationWithData(
        session, info, reinterpret_cast<BYTE*>(annotation.data()), LONG(annotation.size()),
        reinterpret_cast<BYTE*>(style.data()), LONG(style.size()), reinterpret_cast<BYTE*>(bytes.data()),
        LONG(bytes.size()), &files[0], &files[1], &files[2]);
    storedName = files[2] ? std::u16string(files[2]) : u"<none>";
    for (BSTR f : files) ::SysFreeString(f);
    return hr;
  };

  struct Row {
    const char* what;
    std::function<void()> before;  // the stores, each in a study object of its own
    IVyKSalSession* reader;
    LONG studyId;
    GUID id;
    const char16_t* file;  // the attributes' file name
    std::string expected;
  };
  const Row rows[] = {
      {"two bookmarks, the first read after the study object is made again",
       [&] {
         ASSERT_EQ(S_OK, add(viewerA, kStudyId, 1, "bookmark 1"));
         ASSERT_EQ(S_OK, add(viewerA, kStudyId, 2, "bookmark 2"));
       },
       viewerA, kStudyId, guid(1), u"::cached::12", "bookmark 1"},
      {"the second, by its attributes without a file", nullptr, viewerA, kStudyId, guid(2), nullptr, "bookmark 2"},
      {"the second, by another viewer", nullptr, viewerB, kStudyId, guid(2), u"", "bookmark 2"},
      {"a presentation stored, then a bookmark never stored",
       [&] { ASSERT_EQ(S_OK, presentation(viewerA, kStudyId, 3, "presentation 3")); }, viewerA, kStudyId, guid(3),
       u"::cached::12", kNotFound},
      {"the disc's bookmark with its file", nullptr, viewerA, kStudyId, kDiscB1, u"12\\b1.bk", "B1 from the disc"},
      {"the disc's bookmark whose file is not on the disc", nullptr, viewerA, kStudyId, kDiscB2, u"12\\b2.bk",
       kNotFound},
      {"a disc bookmark with no file", nullptr, viewerA, kStudyId, guid(4), u"", kNotFound},
      {"a disc bookmark with a refused file", nullptr, viewerA, kStudyId, guid(5), u"../outside.bk", kNotFound},
      {"one viewer's bookmark of another study, read in this one",
       [&] { ASSERT_EQ(S_OK, add(viewerB, kOtherStudyId, 6, "other study's 6")); }, viewerA, kStudyId, guid(6),
       u"::cached::13", kNotFound},
      {"that bookmark in its own study", nullptr, viewerB, kOtherStudyId, guid(6), u"::cached::13", "other study's 6"},
      {"a bookmark stored with a session the server did not make",
       [&] { ASSERT_EQ(S_OK, add(clientMade.Session(), kStudyId, 7, "client-made 7")); }, viewerA, kStudyId, guid(7),
       u"", kNotFound},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.before) {
      ASSERT_NO_FATAL_FAILURE(row.before());
    }
    EXPECT_EQ(row.expected, read(row.reader, row.studyId, row.id, row.file));
  }
  // What stored attributes are named for a body kept in this process.
  ASSERT_EQ(S_OK, presentation(viewerA, kStudyId, 8, "presentation 8"));
  EXPECT_EQ(u"::cached::12", storedName);
  // Nothing is kept under an empty key.
  tagBookmarkAttributes nullId{};
  BYTE byte = 1;
  EXPECT_EQ(E_INVALIDARG, study(kStudyId)->AddBookmarkWithData(viewerA, nullId, &byte, 1));
  // The viewer's session ends: what was kept for it goes.
  viewerA.Release();
  EXPECT_EQ(kNotFound, read(viewerB, kStudyId, guid(1), u"::cached::12"));
}

// A read names the bookmark's id and a file. While one study object is held
// by several viewers, what one viewer's attributes named (another file of the
// disc) answers that viewer alone: a viewer naming the record's own file gets
// the record's body, in either order, and each again from the cache.
TEST_F(MainRoad, ABodyReadForOneFileNeverAnswersAnotherFileOfTheSameId) {
  ASSERT_TRUE(TransferComponentRegistered());
  ASSERT_NO_FATAL_FAILURE(StartServerWithRecordsCached());
  ::testing::NiceMock<MockSalUser> userA{42}, userB{43};
  ATL::CComPtr<IVyKSalSession> viewerA = ServerSession::Make(&userA);
  ATL::CComPtr<IVyKSalSession> viewerB = ServerSession::Make(&userB);
  std::ofstream(*root_ + "/data/12/other.bk") << "another file";
  const GUID kDiscB1 = MakeGuid("{22222222-0000-0000-0000-000000000002}");
  struct Read {
    IVyKSalSession* viewer;
    const char16_t* file;
    std::string expected;
  };
  const std::vector<Read> orders[] = {
      {{viewerB, u"12\\other.bk", "another file"}, {viewerA, u"12\\b1.bk", "B1 from the disc"},
       {viewerB, u"12\\other.bk", "another file"}, {viewerA, u"12\\b1.bk", "B1 from the disc"}},
      {{viewerA, u"12\\b1.bk", "B1 from the disc"}, {viewerB, u"12\\other.bk", "another file"},
       {viewerA, u"12\\b1.bk", "B1 from the disc"}},
  };
  for (const auto& order : orders) {
    ATL::CComPtr<IVyKSalStudy> held;  // one study object for all of them, its cache included
    ASSERT_EQ(S_OK, CreateSalStudy(kStudyId, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&held)));
    for (const Read& r : order) {
      SCOPED_TRACE(zek::Utf16ToUtf8(r.file));
      tagBookmarkAttributes b{};
      b.basicAttrib_.id_ = kDiscB1;
      ATL::CComBSTR name(r.file);
      b.exAttrib_.bkFileName_ = name.m_str;
      BYTE* data = nullptr;
      ULONG size = 0;
      const HRESULT hr = held->GetBookmarkData(r.viewer, b, &data, &size);
      EXPECT_EQ(r.expected, FAILED(hr) ? "failed" : std::string(reinterpret_cast<char*>(data), size));
      ::CoTaskMemFree(data);
    }
  }
  std::filesystem::remove(*root_ + "/data/12/other.bk");
}

// Two viewers store one bookmark id at once into a held study: the study's
// cache and the transfer component keep the same body, so what the study
// answers while held and once its object is made again (cache gone) agree.
TEST_F(MainRoad, OneBookmarkIdStoredByTwoViewersAtOnceReadsBackAsOneBody) {
  ASSERT_TRUE(TransferComponentRegistered());
  ASSERT_NO_FATAL_FAILURE(StartServerWithRecordsCached());
  ::testing::NiceMock<MockSalUser> userA{42}, userB{43};
  ATL::CComPtr<IVyKSalSession> viewerA = ServerSession::Make(&userA);
  ATL::CComPtr<IVyKSalSession> viewerB = ServerSession::Make(&userB);
  auto read = [&](IVyKSalStudy* s, const GUID& id) {
    tagBookmarkAttributes b{};
    b.basicAttrib_.id_ = id;
    BYTE* data = nullptr;
    ULONG size = 0;
    const HRESULT hr = s->GetBookmarkData(viewerA, b, &data, &size);
    std::string got = FAILED(hr) || size == 0 ? "failed" : std::string(1, static_cast<char>(data[0]));
    ::CoTaskMemFree(data);
    return got;
  };
  int differ = 0;
  for (unsigned round = 0; round < 100; ++round) {
    GUID id = MakeGuid("{0B0D0000-0000-0000-0000-000000000000}");
    id.Data1 += round + 1;
    std::string held, again;
    {
      ATL::CComPtr<IVyKSalStudy> study;
      ASSERT_EQ(S_OK, CreateSalStudy(kStudyId, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&study)));
      auto store = [&](IVyKSalSession* session, std::string body) {
        tagBookmarkAttributes b{};
        b.basicAttrib_.id_ = id;
        EXPECT_EQ(S_OK, study->AddBookmarkWithData(session, b, reinterpret_cast<BYTE*>(body.data()),
                                                   static_cast<ULONG>(body.size())));
      };
      std::thread a([&] { store(viewerA, std::string(200000, 'A')); });
      std::thread c([&] { store(viewerB, std::string(200000, 'B')); });
      a.join();
      c.join();
      held = read(study, id);
    }
    ATL::CComPtr<IVyKSalStudy> made;
    ASSERT_EQ(S_OK, CreateSalStudy(kStudyId, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&made)));
    again = read(made, id);
    if (held != again) ++differ;
  }
  EXPECT_EQ(0, differ) << "rounds where the body read changed with no store between";
}
