// A record asked by id while a study of the disc could not be read (a read
// that failed, no verdict on the study): the callers keep a record they were
// given with success (the SAL server's patient cache), so one not found then
// fails the call rather than answering S_OK with nothing written.
#include "FileSystemCalls.h"
#include "StoreTestMedia.h"

#include <cerrno>
#include <chrono>
#include <string>

namespace not_read_list {

using namespace store_test;

class ListWithAStudyNotRead : public ::testing::Test {
 protected:
  void SetUp() override { SetStoreTraceSink([](uint32_t, const std::u16string&) {}); }
  void TearDown() override {
    FailLooksAt("", 0, 0, 0);
    SetStoreTraceSink(nullptr);
    UnsetEnv(u"ZEK_HOOK_DATA_PATH");
  }
  TempFolder tmp;
};

// The patient of a study whose read failed once, asked by id: the SAL server
// keeps the row it is answered with S_OK in its patient cache for its life and
// hands it to every study of that patient opened later.
TEST_F(ListWithAStudyNotRead, APatientIsNotAnsweredEmpty) {
  const std::string data = tmp.path() + "/disc/";
  media::Medium m;
  m.studies = {SmallStudy(1, 100), SmallStudy(3, 200)};
  media::WriteMedium(data, m);
  SetEnv(u"ZEK_HOOK_DATA_PATH", W(data));
  CStudyStorageRepository repo;
  FailLooksAt(data + "1/IMG0001", EIO, 0, 1);
  tagVyKPatient patient{};
  const std::string failure = FailureText([&] { repo.GetPatientWithId(100, &patient); });
  if (failure.empty()) {
    EXPECT_EQ(patient.pkPatientId_, 100u) << "answered S_OK with an empty patient record";
  }
  SifFreeElements(1, &patient);
  FailLooksAt("", 0, 0, 0);
}

// The twin by diagnosis id: a study whose read failed once holds the only
// diagnosis.
TEST_F(ListWithAStudyNotRead, ADiagnosisIsNotAnsweredEmpty) {
  const std::string data = tmp.path() + "/disc/";
  media::Medium m;
  media::Study first = SmallStudy(1, 100);
  first.diagnoses = {{7, u"Fracture", 1}};
  first.procedureTypes = {{9, u"XR", u"X-ray"}};
  m.studies = {first, SmallStudy(3, 200)};
  media::WriteMedium(data, m);
  SetEnv(u"ZEK_HOOK_DATA_PATH", W(data));
  {
    CStudyStorageRepository repo;
    FailLooksAt(data + "1/IMG0001", EIO, 0, 1);
    tagVyKDiagnosis diagnosis{};
    const std::string failure = FailureText([&] { repo.GetDiagnosisWithId(7, &diagnosis); });
    if (failure.empty()) {
      EXPECT_EQ(diagnosis.pkDiagnosisId_, 7u) << "answered S_OK with an empty diagnosis record";
    }
    SifFreeElements(1, &diagnosis);
  }
  FailLooksAt("", 0, 0, 0);
}

// The twin by source code, asked before any list: the studies are read for
// it, and while one could not be read a code not found fails the call.
TEST_F(ListWithAStudyNotRead, ASourceIsNotAnsweredMissing) {
  const std::string data = tmp.path() + "/disc/";
  media::Medium m;
  media::Study first = SmallStudy(1, 100);
  first.source = {4, u"S4", u"Source 4", u"AE4", 3, 7, 8};
  media::Study third = SmallStudy(3, 200);
  third.source = {5, u"S5", u"Source 5", u"AE5", 3, 9, 10};
  m.studies = {first, third};
  media::WriteMedium(data, m);
  SetEnv(u"ZEK_HOOK_DATA_PATH", W(data));
  CStudyStorageRepository repo;
  int32_t query = 0, accessor = 0;
  EXPECT_EQ(FailureText([&] { repo.GetSourceContexts(u"s5", &query, &accessor); }), "");
  EXPECT_EQ(query, 9);
  EXPECT_EQ(accessor, 10);
  // Study 1 failing for good: left out of the lists, yet its source is no
  // "not found" on a disc not read whole.
  CStudyStorageRepository failing(kDiscMetadataBudgetBytes, kStoreCallPatience, std::chrono::milliseconds(20));
  FailLooksAt(data + "1/IMG0001", EIO, 0, 1000000);
  const std::string failure = FailureText([&] { failing.GetSourceContexts(u"s4", &query, &accessor); });
  EXPECT_NE(failure.find("could not all be read"), std::string::npos) << failure;
  FailLooksAt("", 0, 0, 0);
}

// On a disc read whole, an id no study holds is answered with success and
// nothing written, as before.
TEST_F(ListWithAStudyNotRead, AnIdNotOnADiscReadWholeIsNoFailure) {
  const std::string data = tmp.path() + "/disc/";
  media::Medium m;
  m.studies = {SmallStudy(1, 100), SmallStudy(3, 200)};
  media::WriteMedium(data, m);
  SetEnv(u"ZEK_HOOK_DATA_PATH", W(data));
  CStudyStorageRepository repo;
  tagVyKPatient patient{};
  EXPECT_EQ(FailureText([&] { repo.GetPatientWithId(999, &patient); }), "");
  EXPECT_EQ(patient.pkPatientId_, 0u);
  tagVyKDiagnosis diagnosis{};
  EXPECT_EQ(FailureText([&] { repo.GetDiagnosisWithId(999, &diagnosis); }), "");
  EXPECT_EQ(diagnosis.pkDiagnosisId_, 0u);
}

}  // namespace not_read_list
