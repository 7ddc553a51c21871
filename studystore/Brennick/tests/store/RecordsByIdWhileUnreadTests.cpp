// A record asked by id while a study of the disc could not be read (a read
// that failed, no verdict on the study): the callers keep a record they were
// given with success (the SAL server's patient cache), so one not found then
// fails the call rather than answering S_OK with nothing written.
#include "FileSystemCalls.h"
#include "StoreTestMedia.h"

#include <cerrno>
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
