// Open, close, locks and the last back-end error of a study.
#include <Kalvorn/testing/SessionMocks.h>

#include "studies_fixture.h"

#include <chrono>
#include <future>
#include <vector>

using ::testing::_;
using ::testing::DoAll;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::SetArgPointee;
using ::testing::StrictMock;

namespace {

class StudyOpenTest : public StudiesTest {
 protected:
  void SetUp() override {
    StudiesTest::SetUp();
    study = Study();
  }
  void TearDown() override {
    study.Release();
    StudiesTest::TearDown();
  }
  // The back end's OpenStudy answers `status` (once per call).
  void BackendOpens(StudyOpenStatusEnum status) {
    ON_CALL(server.pacs, OpenStudy(kStudy, 42, _, _, _, _))
        .WillByDefault(DoAll(SetArgPointee<5>(status), Return(S_OK)));
  }
  HRESULT Open(StudyOpenStatusEnum* status = nullptr, LONG* user = nullptr) {
    StudyOpenStatusEnum s = eNotOpened;
    LONG u = -1;
    return study->OpenStudy(me.Session(), 0, 0, status ? status : &s, user ? user : &u);
  }

  NiceMock<MockSalUser> user{42};
  NiceMock<MockSalSession> me{&user};
  ATL::CComPtr<IVyKSalStudy> study;
};

}  // namespace

// The open-status transitions: what each back-end answer leaves, how a second
// open and the closes behave, which calls reach the back end and how often the
// close event is queued.
TEST_F(StudyOpenTest, TransitionTable) {
  struct Row {
    StudyOpenStatusEnum answer;
    int backendOpens;           // after two opens
    HRESULT secondOpen;
    std::vector<HRESULT> closes;  // three closes in a row
    int backendCloses;
    size_t closeEvents;
    size_t monitored;
  } rows[] = {
      {eForReading, 1, S_OK, {S_OK, S_OK, S_FALSE}, 1, 1, 0},
      {eForReporting, 1, S_OK, {S_OK, S_OK, S_FALSE}, 1, 1, 0},
      {eAlreadyOpenForReporting, 1, S_OK, {S_OK, S_OK, S_FALSE}, 1, 1, 0},
      {eLocalCopyStale, 2, S_OK, {S_FALSE, S_FALSE, S_FALSE}, 0, 0, 0},
      {ePacsErrorDuringOpen, 2, S_OK, {S_FALSE, S_FALSE, S_FALSE}, 0, 0, 0},
      {eOpeningArchived, 1, S_FALSE, {S_FALSE, S_FALSE, S_FALSE}, 0, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    study.Release();
    ::testing::Mock::VerifyAndClearExpectations(&server.pacs);
    server.notification.RunQueued();
    study = Study();
    BackendOpens(row.answer);
    EXPECT_CALL(server.pacs, OpenStudy(kStudy, 42, _, _, _, _)).Times(row.backendOpens);
    EXPECT_CALL(server.pacs, CloseStudy(kStudy)).Times(row.backendCloses);
    ON_CALL(server.database, GetUserStudyLocked(_, kStudy, _)).WillByDefault(DoAll(SetArgPointee<2>(77), Return(S_OK)));

    StudyOpenStatusEnum status = eUnavailable;
    LONG reporter = -1;
    EXPECT_EQ(S_OK, Open(&status, &reporter));
    EXPECT_EQ(row.answer, status);
    EXPECT_EQ(row.answer == eAlreadyOpenForReporting ? 77 : 0, reporter);
    EXPECT_EQ(row.secondOpen, Open(&status, &reporter));
    EXPECT_EQ(row.answer, status);
    EXPECT_EQ(row.monitored, CVyKSalStudy::Monitor().Waiting());
    for (HRESULT expected : row.closes) EXPECT_EQ(expected, study->CloseStudy(me.Session()));
    EXPECT_EQ(row.closeEvents, server.notification.Pending());
    StudyOpenStatusEnum after = eUnavailable;
    EXPECT_EQ(S_OK, Object(study)->GetOpenStatus2(me.Session(), &after, &reporter));
    EXPECT_EQ(row.closeEvents ? eNotOpened : row.answer, after);
    EXPECT_EQ(row.answer == eAlreadyOpenForReporting ? 77 : 0, reporter);  // never cleared
  }
  study.Release();  // its final release takes it out of the monitor
  EXPECT_EQ(0u, CVyKSalStudy::Monitor().Waiting());
  EXPECT_FALSE(CVyKSalStudy::Monitor().IsRunning());
}

TEST_F(StudyOpenTest, ActivitiesDecideTheReportingFlagAndBitZero) {
  BackendOpens(eForReading);
  // Only the third activity allowed: all three asked, open for reporting.
  user.AllowOnly(u"ChgStatusReported");
  EXPECT_CALL(user, IsActivityAllowed(ePerformed, _, _)).Times(3);
  EXPECT_CALL(server.pacs, OpenStudy(kStudy, 42, 1, 0, 0, _));
  EXPECT_EQ(S_OK, Open());
  EXPECT_EQ(S_OK, study->CloseStudy(me.Session()));
  // None allowed.
  ::testing::Mock::VerifyAndClearExpectations(&user);
  user.AllowOnly(nullptr);
  EXPECT_CALL(server.pacs, OpenStudy(kStudy, 42, 0, 0, 0, _));
  EXPECT_EQ(S_OK, Open());
  EXPECT_EQ(S_OK, study->CloseStudy(me.Session()));
  // OpenStudy2 clears bit 0 without the activity and sets it with one; other bits pass.
  StudyOpenStatusEnum status = eNotOpened;
  ULONG info = 9;
  LONG id = 9;
  EXPECT_CALL(server.pacs, OpenStudy2(kStudy, 42, 0x6u, _, _)).WillOnce(DoAll(SetArgPointee<3>(eForReading), Return(S_OK)));
  EXPECT_EQ(S_OK, study->OpenStudy2(me.Session(), 0x7, &status, &info, &id));
  EXPECT_EQ(0u, info);
  EXPECT_EQ(S_OK, study->CloseStudy(me.Session()));
  ::testing::Mock::VerifyAndClearExpectations(&user);
  user.AllowOnly(u"ChgStatusOverread");
  EXPECT_CALL(user, IsActivityAllowed(ePerformed, _, _)).Times(1);  // the first allowed ends the questions
  EXPECT_CALL(server.pacs, OpenStudy2(kStudy, 42, 0x5u, _, _)).WillOnce(DoAll(SetArgPointee<3>(eForReading), Return(S_OK)));
  EXPECT_EQ(S_OK, study->OpenStudy2(me.Session(), 0x4, &status, &info, &id));
}

TEST_F(StudyOpenTest, ArgumentAndFailureTexts) {
  StudyOpenStatusEnum status = eNotOpened;
  EXPECT_CALL(server.pacs, OpenStudy(_, _, _, _, _, _)).Times(0);
  EXPECT_EQ(E_INVALIDARG, study->OpenStudy(me.Session(), 0, 0, &status, nullptr));
  EXPECT_EQ("Invalid argument(s).  opnUserId, oeOpenStatus and ipUserSession can be NULL.", TakeMessage());
  ULONG info = 0;
  LONG id = 0;
  EXPECT_EQ(E_INVALIDARG, study->OpenStudy2(me.Session(), 0, &status, nullptr, &id));
  EXPECT_EQ("Invalid argument(s).  opnUserId, oeOpenStatus, opnAdditionalInfo and ipUserSession can be NULL.",
            TakeMessage());

  // A session without a user.
  NiceMock<MockSalSession> nobody(nullptr);
  EXPECT_EQ(E_FAIL, study->OpenStudy(nobody.Session(), 0, 0, &status, &id));
  EXPECT_EQ("Failed to open study 101 for user 0: Failed to determine the user Id of the user that is associated with "
            "the given session..",
            TakeMessage());
  // A failing back end keeps the user found so far.
  ::testing::Mock::VerifyAndClearExpectations(&server.pacs);
  EXPECT_CALL(server.pacs, OpenStudy2(_, _, _, _, _)).WillOnce(Return(E_ACCESSDENIED));
  EXPECT_EQ(E_ACCESSDENIED, study->OpenStudy2(me.Session(), 0, &status, &info, &id));
  EXPECT_EQ("Failed to open study 101 for user 42: Call to Backend Pacs SAL OpenStudy2 method failed..",
            TakeMessage());

  EXPECT_EQ(E_INVALIDARG, study->LockStudy(nullptr));
  EXPECT_EQ("Failed to lock study 101 for user 0: Invalid argument. ipUserSession can be NULL..",
            TakeMessage());
  EXPECT_CALL(server.pacs, LockStudy(kStudy, 42)).WillOnce(Return(S_FALSE));
  EXPECT_EQ(S_FALSE, study->LockStudy(me.Session()));

  // A failed back-end close still closes the study and queues the event.
  BackendOpens(eForReading);
  EXPECT_EQ(S_OK, Open());
  EXPECT_CALL(server.pacs, CloseStudy(kStudy)).WillOnce(Return(E_FAIL));
  EXPECT_EQ(E_FAIL, study->CloseStudy(me.Session()));
  EXPECT_EQ(" Failed to close study 101. Call to Backend Pacs SAL method failed.", TakeMessage());
  EXPECT_EQ(1u, server.notification.Pending());
  EXPECT_EQ(S_FALSE, study->CloseStudy(me.Session()));
}

TEST_F(StudyOpenTest, ReportingLocks) {
  // Not open for reporting: the back end is asked with the study and the user.
  EXPECT_CALL(server.pacs, LockReportingForUser(kStudy, 42)).WillOnce(Return(S_OK));
  EXPECT_EQ(S_OK, study->LockReporting(me.Session()));
  EXPECT_CALL(server.pacs, UnlockReportingForUser(kStudy, 42)).WillOnce(Return(E_ACCESSDENIED));
  EXPECT_EQ(E_ACCESSDENIED, study->UnlockReporting(me.Session()));
  EXPECT_EQ("Failed to unlock study id: 101 for reporting for user id: 42. Failed to unlock study for reporting. SAL "
            "Backend Server error.",
            TakeMessage());
  // Open for reporting (status 0): nothing to ask.
  ::testing::Mock::VerifyAndClearExpectations(&server.pacs);
  EXPECT_CALL(server.pacs, LockReportingForUser(_, _)).Times(0);
  BackendOpens(eForReporting);
  EXPECT_EQ(S_OK, Open());
  EXPECT_EQ(S_OK, study->LockReporting(me.Session()));
  EXPECT_EQ(E_INVALIDARG, study->LockReporting(nullptr));
  EXPECT_EQ("Invalid argument ipSession. Null pointer.", TakeMessage());
  EXPECT_EQ(S_OK, Object(study)->InvalidateStudy(false));
  EXPECT_EQ(E_FAIL, study->LockReporting(me.Session()));
}

TEST_F(StudyOpenTest, LastErrorAndWriteLock) {
  LONGLONG code = 5;
  BSTR description = nullptr, reason = nullptr;
  Object(study)->SetLastError(0, u"ignored", u"ignored");
  EXPECT_EQ(S_OK, study->GetLastError(&code, &description, &reason));
  EXPECT_EQ(0, code);
  EXPECT_EQ(nullptr, description);
  EXPECT_EQ(E_INVALIDARG, study->GetLastError(&code, &description, nullptr));
  EXPECT_EQ("Invalid argument opbstrReason. Null pointer.", TakeMessage());
  Object(study)->SetLastError(2, u"Tape offline", u"Robot");
  Object(study)->SetLastError(2, u"", nullptr);  // empty texts keep the stored ones
  EXPECT_EQ(S_OK, study->GetLastError(&code, &description, &reason));
  EXPECT_EQ(2, code);
  EXPECT_EQ("Tape offline", Narrow(description));
  EXPECT_EQ("Robot", Narrow(reason));
  ::SysFreeString(description);
  ::SysFreeString(reason);

  ATL::CComPtr<IVyKSalStudyInfo2> info2;
  ASSERT_EQ(S_OK, study->QueryInterface(__uuidof(IVyKSalStudyInfo2), reinterpret_cast<void**>(&info2)));
  char locked = 5;
  EXPECT_CALL(server.pacs, HasStudyWriteLock(kStudy, _)).WillOnce(DoAll(SetArgPointee<1>(1), Return(S_OK)));
  EXPECT_EQ(S_OK, info2->HasWriteLock(me.Session(), &locked));
  EXPECT_EQ(1, locked);
}

// Who the caller is comes from the server, asked before the study's lock is
// taken; the caller's own objects (session, assignee, diagnoses) are never
// called while the study is locked, and a session the server refuses opens
// and locks nothing.
TEST_F(StudyOpenTest, TheCallersObjectsAreAskedOutsideTheLock) {
  // Whether another thread gets the study's lock right now; a probe that
  // waits is kept until the call under test has returned.
  std::vector<std::future<HRESULT>> waiting;
  auto lockIsFree = [&] {
    auto probe = std::async(std::launch::async, [this] {
      StudyOpenStatusEnum status = eNotOpened;
      LONG id = 0;
      return Object(study)->GetOpenStatus2(TestSession(), &status, &id);
    });
    const bool free = probe.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    waiting.push_back(std::move(probe));
    return free;
  };
  int asked = 0, askedUnderLock = 0;
  auto note = [&] {
    ++asked;
    if (!lockIsFree()) ++askedUnderLock;
  };
  ON_CALL(me, GetSessionUser(_)).WillByDefault([&](IVyKSalUser** out) {
    note();
    *out = user.User();
    user.AddRef();
    return S_OK;
  });
  NiceMock<MockSalUser> assignee{43};
  ON_CALL(assignee, GetUserId(_)).WillByDefault([&](LONG* id) {
    note();
    *id = 43;
    return S_OK;
  });
  NiceMock<MockVyKSalDiagnosisInfo> diagnosis;
  ON_CALL(diagnosis, GetDiagnosisId(_)).WillByDefault([&](LONG* id) {
    note();
    *id = 5;
    return S_OK;
  });
  IVyKSalDiagnosisInfo* diagnoses[] = {&diagnosis};
  BackendOpens(eForReading);
  CVyKSalStudy* object = Object(study);
  ULONG info = 0;
  LONG id = 0;
  StudyOpenStatusEnum status = eNotOpened;
  struct Call {
    const char* name;
    std::function<HRESULT()> run;
  } calls[] = {
      {"OpenStudy", [&] { return Open(); }},
      {"OpenStudy2", [&] { return study->OpenStudy2(me.Session(), 0, &status, &info, &id); }},
      {"LockStudy", [&] { return study->LockStudy(me.Session()); }},
      {"LockReporting", [&] { return study->LockReporting(me.Session()); }},
      {"UnlockReporting", [&] { return study->UnlockReporting(me.Session()); }},
      {"ChangeStudyStatus",
       [&] { return object->ChangeStudyStatus(me.Session(), eReviewed, 1, diagnoses, 1, diagnoses, 0, &assignee, 0); }},
      {"SetDiagnosis", [&] { return object->SetDiagnosis(me.Session(), 1, diagnoses); }},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    asked = askedUnderLock = 0;
    c.run();
    for (auto& w : waiting) w.get();
    waiting.clear();
    EXPECT_GT(asked, 0);
    EXPECT_EQ(askedUnderLock, 0);
    TakeMessage();
  }

  // A session the server does not vouch for: the object is not asked at all.
  study.Release();
  study = Study();
  server.refuseSessions = E_ACCESSDENIED;
  StrictMock<MockSalSession> stranger;
  EXPECT_CALL(server.pacs, OpenStudy(_, _, _, _, _, _)).Times(0);
  EXPECT_CALL(server.pacs, LockReportingForUser(_, _)).Times(0);
  EXPECT_EQ(E_ACCESSDENIED, study->OpenStudy(stranger.Session(), 0, 0, &status, &id));
  EXPECT_EQ(E_ACCESSDENIED, study->LockReporting(stranger.Session()));
  EXPECT_EQ(E_ACCESSDENIED, study->LockStudy(stranger.Session()));
}
