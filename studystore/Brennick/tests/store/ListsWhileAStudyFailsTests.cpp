// The lists of the disc (study ids, a patient's studies, the reference
// collections) while one study cannot be read. Their callers keep a list they
// were given with success (the SAL server's reference collections for its
// life, a patient's studies until a refresh), so a list fails while a study
// failed with an error that is no verdict on it, and answers without the
// study only once it kept failing long enough to be judged unreadable.
#include "FileSystemCalls.h"
#include "StoreTestMedia.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace lists_while_failing {

using namespace store_test;

class ListWhileAStudyFails : public ::testing::Test {
 protected:
  void SetUp() override {
    SetStoreTraceSink([this](uint32_t category, const std::u16string& text) {
      if (category == 2) warnings.push_back(text);
    });
    media::Medium m;
    // Study 1 alone holds a procedure type, body part, diagnosis, facility and
    // source: a list answered without it lacks them.
    media::Study first = SmallStudy(1, 100);
    first.procedureTypes = {{9, u"XR", u"X-ray"}};
    first.bodyParts = {{5, u"HAND", u"Hand"}};
    first.diagnoses = {{7, u"Fracture", 1}};
    first.facility = {3, u"F3", u"Facility 3"};
    first.source = {4, u"S4", u"Source 4", u"AE4", 3, 0};
    m.studies = {first, SmallStudy(2, 100), SmallStudy(3, 200)};
    media::WriteMedium(tmp.data(), m);
    SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
  }
  void TearDown() override {
    FailLooksAt("", 0, 0, 0);
    SetStoreTraceSink(nullptr);
    UnsetEnv(u"ZEK_HOOK_DATA_PATH");
  }

  struct List {
    const char* name;
    std::function<int32_t(CStudyStorageRepository&)> count;
    int32_t whole;  // its length on the disc read whole
  };
  // A list of records asked by `ask(repo, &count, &records)`: its length.
  template <class T, class Ask>
  static std::function<int32_t(CStudyStorageRepository&)> Records(Ask ask) {
    return [ask](CStudyStorageRepository& repo) {
      int32_t n = 0;
      T* records = nullptr;
      ask(repo, &n, &records);
      FreeArray(uint32_t(n), &records);
      return n;
    };
  }
  static std::vector<List> Lists() {
    using Repo = CStudyStorageRepository;
    return {
        {"study ids",
         [](Repo& repo) {
           int32_t n = 0;
           int32_t* ids = nullptr;
           repo.GetStudyIds(&n, &ids);
           CoTaskMemFree(ids);
           return n;
         },
         3},
        {"studies of patient 100",
         Records<tagVyKStudy>([](Repo& repo, int32_t* n, tagVyKStudy** r) { repo.GetStudiesForPatientId(100, n, r); }), 2},
        {"procedure types", Records<tagVyKProcedureType>(std::mem_fn(&Repo::GetAllProcedureTypes)), 1},
        {"body parts", Records<tagVyKBodyPart>(std::mem_fn(&Repo::GetAllBodyParts)), 1},
        {"diagnoses",
         Records<tagVyKDiagnosis>([](Repo& repo, int32_t* n, tagVyKDiagnosis** r) { repo.GetAllDiagnosisWithStatus(1, n, r); }),
         1},
        {"facilities", Records<tagVyKFacility>(std::mem_fn(&Repo::GetAllFacilities)), 2},
        {"sources", Records<tagVyKSource>(std::mem_fn(&Repo::GetAllSources)), 2},
    };
  }

  TempFolder tmp;
  std::vector<std::u16string> warnings;
};

// One failed read (a quick EIO, a drive retrying once, the study's folder
// failing once) while the first list is made: the walk reads it again after a
// pause and the list is whole. Each list on a store of its own, as each
// viewer's SAL server has.
TEST_F(ListWhileAStudyFails, OneFailedReadLeavesNothingOut) {
  const struct {
    const char* what;
    std::string path;
    unsigned waitMs;
  } failures[] = {
      {"a quick failure of the study's image check", tmp.data() + "1/IMG0001", 0},
      {"a slow failure of the study's image check", tmp.data() + "1/IMG0001", 300},
      {"a quick failure of the study's folder", tmp.data() + "1", 0},
  };
  for (const auto& f : failures) {
    for (const List& list : Lists()) {
      SCOPED_TRACE(std::string(f.what) + ", " + list.name);
      CStudyStorageRepository repo(kDiscMetadataBudgetBytes, kStoreCallPatience, std::chrono::milliseconds(20));
      // The folder is looked at by the first listing and by the walk: both fail.
      FailLooksAt(f.path, EIO, 0, f.path == tmp.data() + "1" ? 2 : 1, f.waitMs);
      int32_t n = -1;
      EXPECT_EQ(FailureText([&] { n = list.count(repo); }), "");
      EXPECT_EQ(n, list.whole);
      EXPECT_EQ(PathsFailedSinceLastAsked(), 1u) << "the failure was not met";
    }
  }
}

// A study that fails at every read (a bad sector): the first list, on a fresh
// store as each viewer session has, answers without it once it failed three
// reads in a row, noted once; a question about it alone still fails; once it
// reads, the lists hold it again.
TEST_F(ListWhileAStudyFails, AStudyThatKeepsFailingIsLeftOutOnceJudgedAndBackOnceItReads) {
  const struct {
    const char* what;
    std::string path;
    std::u16string noted;
  } places[] = {
      {"its image check", tmp.data() + "1/IMG0001", u"Study 1 still cannot be read"},
      {"its folder", tmp.data() + "1", u"Study folder " + W(tmp.data()) + u"1 still cannot be read"},
  };
  for (const auto& place : places) {
    for (int session = 1; session <= 2; ++session) {
      SCOPED_TRACE(std::string(place.what) + ", session " + std::to_string(session));
      warnings.clear();
      CStudyStorageRepository repo(kDiscMetadataBudgetBytes, kStoreCallPatience, std::chrono::milliseconds(20));
      FailLooksAt(place.path, EIO, 0, 1000000);
      for (const List& list : Lists()) {
        int32_t n = -1;
        EXPECT_EQ(FailureText([&] { n = list.count(repo); }), "") << list.name;
        EXPECT_EQ(n, list.name == std::string("studies of patient 100") ? 1 : list.name == std::string("study ids") ? 2
                     : list.name == std::string("facilities") || list.name == std::string("sources") ? 1
                                                                                                      : 0)
            << list.name;
      }
      int noted = 0;
      for (const auto& w : warnings) noted += w.rfind(place.noted, 0) == 0;
      EXPECT_EQ(noted, 1);
      tagVyKStudy study{};
      EXPECT_NE(FailureText([&] { repo.GetStudyWithId(1, &study); }), "");
      // The disc reads the study again (past its back-off): it is listed.
      FailLooksAt("", 0, 0, 0);
      const List ids = Lists()[0];
      int32_t n = -1;
      for (int i = 0; i < 100 && n != 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        FailureText([&] { n = ids.count(repo); });
      }
      EXPECT_EQ(n, 3);
    }
  }
}

// Slow failures that take the call's patience before the study failed three
// reads: the list fails, naming the study's failure, rather than answer
// without it; a later call goes on and, the study still failing, answers
// without it.
TEST_F(ListWhileAStudyFails, AListFailsWhileTheStudyIsNotJudgedYet) {
  CStudyStorageRepository repo(kDiscMetadataBudgetBytes, std::chrono::milliseconds(200),
                               std::chrono::milliseconds(20));
  FailLooksAt(tmp.data() + "1/IMG0001", EIO, 0, 1000000, 300);
  const List ids = Lists()[0];
  int32_t n = -1;
  const std::string first = FailureText([&] { n = ids.count(repo); });
  EXPECT_NE(first, "");
  std::string failure = first;
  bool named = false;  // a list failed naming the study's own failure
  for (int i = 0; i < 100 && !failure.empty(); ++i) {
    named = named || failure.find("could not be checked (Input/output error)") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    failure = FailureText([&] { n = ids.count(repo); });
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(n, 2);
}

// Many studies failing slowly for good: the first list reads each again with
// the others, so it answers without them within the one call.
TEST_F(ListWhileAStudyFails, ManyStudiesFailingSlowlyAreJudgedTogether) {
  constexpr int32_t kFailing = 8;
  media::Medium m;
  std::vector<std::string> failing;
  for (int32_t id = 1; id <= kFailing + 1; ++id) m.studies.push_back(SmallStudy(id + 10));
  for (int32_t id = 1; id <= kFailing; ++id) failing.push_back(tmp.data() + std::to_string(id + 10) + "/IMG0001");
  std::filesystem::remove_all(tmp.data());
  media::WriteMedium(tmp.data(), m);
  CStudyStorageRepository repo(kDiscMetadataBudgetBytes, kStoreCallPatience, std::chrono::milliseconds(20));
  FailLooksAtEach(failing, EIO, 0, 1000000, 300);
  const List ids = Lists()[0];
  int32_t n = -1;
  EXPECT_EQ(FailureText([&] { n = ids.count(repo); }), "");
  EXPECT_EQ(n, 1);
}

}  // namespace lists_while_failing
