// The main road in one process: the real server over the disc back end and the
// disc database SAL, a fixture medium, and the study and patient objects it
// serves: CreateSalStudy -> study -> back-end PACS -> study loader -> repository.
#include <gtest/gtest.h>

#include <Brennick/MediaBuilder.h>
#include <Kalvorn/SalPatient.h>
#include <Kalvorn/SalStudy.h>
#include <Kalvorn/Server.h>
#include <Kalvorn/UserDirectory.h>
#include <Kalvorn/testing/FakeSalServer.h>
#include <Kalvorn/testing/SalMocks.h>
#include <Kalvorn/testing/SessionMocks.h>

#include <objbase.h>
#include <win32/registry.h>
#include <win32/text.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kalvorn_test_util.h"

namespace {

constexpr LONG kStudyId = 12;
constexpr LONG kPatientId = 40;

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
    m.studies = {s};
    m.session = media::Session{};
    ASSERT_TRUE(RegisterDiscServers(*root_, m));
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

  static inline std::string* root_ = nullptr;
  ATL::CComPtr<IClassFactory> classFactory_;
  ATL::CComPtr<IVyKSalServer> server_;
  KalvornRecordHandle<CVyKStudyAuto> studyHandle_;  // released before the server
  KalvornRecordHandle<CVyKPatientAuto> patientHandle_;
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
