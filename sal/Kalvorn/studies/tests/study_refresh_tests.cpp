// Refresh checks on the clock seam, the status unit of the cached record,
// status and diagnoses written to the back end.
#include <Kalvorn/testing/SessionMocks.h>

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>
#include <win32/clock.h>
#include <win32/env.h>

#include "studies_fixture.h"

using ::testing::_;
using ::testing::DoAll;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::SetArgPointee;

namespace {

class StudyRefreshTest : public StudiesTest {
 protected:
  void SetUp() override {
    StudiesTest::SetUp();
    study = Study();  // images were last added now, on the manual clock
    object = Object(study);
    AdviseSink();
  }
  void TearDown() override {
    study.Release();
    unsetenv("ZEK_HOOK_SESSION_TYPE");
    StudiesTest::TearDown();
  }
  void AdviseSink() {
    ATL::CComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(S_OK, study->QueryInterface(__uuidof(IConnectionPointContainer), reinterpret_cast<void**>(&container)));
    ATL::CComPtr<IConnectionPoint> point;
    ASSERT_EQ(S_OK, container->FindConnectionPoint(__uuidof(IVyKSalStudyEvents), &point));
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, point->Advise(&sink, &cookie));
  }
  void DatabaseSays(StudyStateEnum status) {
    ON_CALL(server.database, GetStudyStatus(_, kStudy, _)).WillByDefault(DoAll(SetArgPointee<2>(status), Return(S_OK)));
  }
  tagVyKStudy* Record() {
    tagVyKStudy* record = nullptr;
    CVyKSalStudy::ObjectLock lock(object);  // one thread: the pointer stays good after it
    EXPECT_EQ(S_OK, object->GetStudyRecord(lock, &record));
    return record;
  }

  zek::ManualClock clock;
  zek::ScopedClock installed{clock};
  NiceMock<MockVyKSalStudyEvents> sink;  // outlives the study
  NiceMock<MockSalUser> user{42};
  NiceMock<MockSalSession> me{&user};
  ATL::CComPtr<IVyKSalStudy> study;
  CVyKSalStudy* object = nullptr;
};

}  // namespace

TEST_F(StudyRefreshTest, PolledStatusCheckWaitsOnePeriodSinceImagesWereAdded) {
  ASSERT_EQ(S_OK, study->SetRefreshReason(me.Session(), 1));
  DatabaseSays(eDictated);  // the record holds 3, eReviewed on a disc
  EXPECT_CALL(sink, OnStudyStatusChanged(0, kStudy, eReviewed, eDictated)).WillOnce(Return(S_OK));
  bool changed = true;
  clock.Advance(9999);
  EXPECT_CALL(server.database, GetStudyStatus(_, _, _)).Times(0);
  EXPECT_EQ(S_OK, object->CheckForStatusChange(0, 10000, &changed));
  EXPECT_FALSE(changed);
  ::testing::Mock::VerifyAndClearExpectations(&server.database);
  DatabaseSays(eDictated);
  clock.Advance(1);  // exactly 10 s counts
  EXPECT_EQ(S_OK, object->CheckForStatusChange(0, 10000, &changed));
  EXPECT_TRUE(changed);
  StudyStateEnum status = eStudyStateUnknown;
  EXPECT_EQ(S_OK, study->GetStatus(me.Session(), &status));
  EXPECT_EQ(eDictated, status);
  EXPECT_EQ(5, Record()->nStudyStatus_);
  EXPECT_EQ(S_OK, object->CheckForStatusChange(0, 10000, &changed));  // nothing new now
  EXPECT_FALSE(changed);
}

// The period is real time: a zone's change back to winter time, or a wall
// clock set back, must not keep the polled check off for the hour it repeats.
TEST_F(StudyRefreshTest, PolledStatusCheckIsDueAfterThePeriodWhateverTheWallClockDoes) {
  struct Row {
    const char* name;
    const char* zone;
    int64_t madeAtUnix;       // wall time the study object is made (images last added)
    int64_t wallStepSeconds;  // the wall clock moved by hand meanwhile
  };
  // 2020-10-25 00:50 UTC is 02:50 summer time in Berlin; at 01:00 UTC its clocks go back to 02:00.
  const std::vector<Row> rows = {
      {"across the autumn change", "Europe/Berlin", 1603587000, 0},
      {"a wall clock set back an hour", "UTC", 1603587000, -3600},
  };
  const std::optional<std::string> before = zek::GetEnvironmentString("TZ");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setenv("TZ", row.zone, 1);
    tzset();
    study.Release();
    clock.SetWallNs(row.madeAtUnix * 1000000000LL);
    study = Study();
    object = Object(study);
    ASSERT_EQ(S_OK, study->SetRefreshReason(me.Session(), 1));
    DatabaseSays(eDictated);
    clock.Advance(20 * 60 * 1000);  // twenty minutes: past 01:00 UTC
    if (row.wallStepSeconds) clock.SetWallNs(clock.WallNs() + row.wallStepSeconds * 1000000000LL);
    bool changed = false;
    EXPECT_EQ(S_OK, object->CheckForStatusChange(0, 10000, &changed));
    EXPECT_TRUE(changed);
    DatabaseSays(eReviewed);  // the next row starts from the record's own status
    EXPECT_EQ(S_OK, object->CheckForStatusChange(1, 0, &changed));
  }
  if (before)
    setenv("TZ", before->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// The cached code and the database's answer compare in one unit: an unchanged
// study finds no change whatever its session's unit.
TEST_F(StudyRefreshTest, StatusUnitOfTheSession) {
  struct Row {
    const char* sessionType;
    LONG stored;
    StudyStateEnum database;
    bool changed;
    LONG storedAfter;
  } rows[] = {
      {"3", 7, eReported, false, 7},     // a disc study stays reported
      {"3", 7, eOverread, true, 4},
      {"1", 3, eReported, false, 3},     // the archive's code 3 is eReported
      {"1", 3, eTranscribed, true, 7},
      {"1", 42, eStudyStateUnknown, false, 42},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stored);
    setenv("ZEK_HOOK_SESSION_TYPE", row.sessionType, 1);
    Record()->nStudyStatus_ = row.stored;
    DatabaseSays(row.database);
    bool changed = !row.changed;
    EXPECT_EQ(S_OK, object->CheckForStatusChange(1, 0, &changed));
    EXPECT_EQ(row.changed, changed);
    EXPECT_EQ(row.storedAfter, Record()->nStudyStatus_);
  }
}

// After new images the follow-up status check runs only when the event's
// delivery took two periods (20 s for 10 s).
TEST_F(StudyRefreshTest, NewImagesAndTheFollowUpStatusCheck) {
  ASSERT_EQ(S_OK, study->SetRefreshReason(me.Session(), 3));
  DatabaseSays(eReviewed);
  for (int delivery : {19, 20}) {
    SCOPED_TRACE(delivery);
    EXPECT_CALL(server.pacs, CheckStudyForNewImages(kStudy, _)).WillOnce(DoAll(SetArgPointee<1>(1), Return(S_OK)));
    EXPECT_CALL(server.pacs, GetNewImageInfoForStudy(kStudy, _, _)).WillOnce(Invoke([](LONG, ULONG* n, tagVyKBSImageInfo** a) {
      *n = 2;
      *a = static_cast<tagVyKBSImageInfo*>(::CoTaskMemAlloc(2 * sizeof(tagVyKBSImageInfo)));
      return S_OK;
    }));
    EXPECT_CALL(sink, OnStudyNewImages(0, kStudy, 2u, _)).WillOnce(Invoke([&](LONG, LONG, ULONG, tagVyKBSImageInfo*) {
      clock.Advance(delivery * 1000u);
      return S_OK;
    }));
    EXPECT_CALL(server.database, GetStudyStatus(_, kStudy, _)).Times(delivery == 20 ? 1 : 0);
    clock.Advance(10000);
    bool hasNew = false, statusChanged = true;
    EXPECT_EQ(S_OK, object->CheckForNewImages(0, 10000, &hasNew, &statusChanged));
    EXPECT_TRUE(hasNew);
    EXPECT_FALSE(statusChanged);
    ::testing::Mock::VerifyAndClearExpectations(&server.database);
    ::testing::Mock::VerifyAndClearExpectations(&server.pacs);
    DatabaseSays(eReviewed);
  }
  // A disabled check asks nothing.
  ASSERT_EQ(S_OK, study->SetRefreshReason(me.Session(), 0));  // stores 0, flags stay
  bool hasNew = true, statusChanged = true;
  EXPECT_CALL(server.pacs, CheckStudyForNewImages(_, _)).Times(0);
  EXPECT_EQ(S_OK, object->CheckForNewImages(0, 10000, &hasNew, &statusChanged));
  EXPECT_FALSE(hasNew);
}

TEST_F(StudyRefreshTest, RefreshAnswersWhetherSomethingChanged) {
  EXPECT_EQ(E_INVALIDARG, study->Refresh(me.Session(), 8));
  EXPECT_EQ("Invalid argument inRefreshReason.", TakeMessage());
  DatabaseSays(eReviewed);
  EXPECT_EQ(S_FALSE, study->Refresh(me.Session(), 1));
  DatabaseSays(eOverread);
  EXPECT_CALL(sink, OnStudyStatusChanged(1, kStudy, eReviewed, eOverread));
  EXPECT_EQ(S_OK, study->Refresh(me.Session(), 1));
  EXPECT_CALL(server.pacs, CheckStudyForNewCadSR(kStudy, _, _, _)).WillOnce(Return(E_ACCESSDENIED));
  EXPECT_EQ(E_ACCESSDENIED, study->Refresh(me.Session(), 4));
  ULONG reason = 9;
  EXPECT_EQ(S_OK, study->GetRefreshReason(me.Session(), &reason));
  EXPECT_EQ(0u, reason);
  EXPECT_EQ(S_OK, object->InvalidateStudy(false));
  EXPECT_EQ(S_FALSE, study->Refresh(me.Session(), 0));
}

TEST_F(StudyRefreshTest, ChangeStudyStatusPatchesTheCachedRecord) {
  NiceMock<MockSalUser> assignee{55};
  struct Row {
    StudyStateEnum status;
    bool assign;
    char unassign;
    LONG assignedArgument;
    LONG assignedAfter;
  } rows[] = {
      {eOverread, true, 0, 55, 55},
      {eReviewed, false, 1, -1, -1},
      {eDictated, true, 0, 55, -1},  // only reviewed and overread write the assignee
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    EXPECT_CALL(server.db, ChangeStudyStatus(42, kStudy, row.status, 0u, _, 0u, _, row.assignedArgument, 1))
        .WillOnce(Return(S_OK));
    EXPECT_EQ(S_OK, study->ChangeStudyStatus(me.Session(), row.status, 0, nullptr, 0, nullptr, row.unassign,
                                             row.assign ? assignee.User() : nullptr, 1));
    StudyStateEnum status = eStudyStateUnknown;
    EXPECT_EQ(S_OK, study->GetStatus(me.Session(), &status));
    EXPECT_EQ(row.status, status);
    LONG assigned = 0;
    EXPECT_EQ(S_OK, study->GetRadilogistAssignedId(me.Session(), &assigned));
    EXPECT_EQ(row.assignedAfter, assigned);
  }
  EXPECT_EQ(0u, server.notification.Pending());  // no event
  EXPECT_EQ(E_INVALIDARG, study->ChangeStudyStatus(me.Session(), eOverread, 2, nullptr, 0, nullptr, 0, nullptr, 0));
  EXPECT_EQ("Failed to change study status (to 4) for study 101 for user 0: Invalid Paramter(s)", TakeMessage());
}

TEST_F(StudyRefreshTest, SetDiagnosisReplacesTheCachedIds) {
  NiceMock<MockVyKSalDiagnosisInfo> d1, d2;
  ON_CALL(d1, GetDiagnosisId(_)).WillByDefault(DoAll(SetArgPointee<0>(3), Return(S_OK)));
  ON_CALL(d2, GetDiagnosisId(_)).WillByDefault(DoAll(SetArgPointee<0>(4), Return(S_OK)));
  IVyKSalDiagnosisInfo* two[] = {&d1, &d2};
  EXPECT_CALL(server.db, SetStudyDiagnosis(kStudy, 2u, _)).WillOnce(Return(S_OK));
  EXPECT_EQ(S_OK, study->SetDiagnosis(me.Session(), 2, two));
  ASSERT_EQ(2u, Record()->nNumberOfDiagnosisIds_);
  EXPECT_EQ(4u, Record()->aDiagnosisIds_[1]);
  EXPECT_CALL(server.db, SetStudyDiagnosis(kStudy, 0u, _)).WillOnce(Return(S_OK));
  EXPECT_EQ(S_OK, study->SetDiagnosis(me.Session(), 0, nullptr));
  EXPECT_EQ(0u, Record()->nNumberOfDiagnosisIds_);
  EXPECT_EQ(nullptr, Record()->aDiagnosisIds_);
  // A count without its array is refused before anything is asked.
  EXPECT_CALL(server.db, SetStudyDiagnosis(_, _, _)).Times(0);
  EXPECT_EQ(E_INVALIDARG, study->SetDiagnosis(me.Session(), 2, nullptr));
  EXPECT_EQ("Invalid argument ippDiagnoses. Null pointer.", TakeMessage());
}
