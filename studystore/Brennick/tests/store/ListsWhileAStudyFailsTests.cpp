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
// failing once) while the first list is made: that list fails, the next one
// made once the disc reads again is whole. Each list on a store of its own, as
// each viewer's SAL server has.
TEST_F(ListWhileAStudyFails, AListMadeWhileAStudysReadFailsFailsAndTheNextIsWhole) {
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
      CStudyStorageRepository repo;
      // The disc fails there while the first list is made, then reads well.
      FailLooksAt(f.path, EIO, 0, 1000000, f.waitMs);
      int32_t first = -1;
      const std::string failure = FailureText([&] { first = list.count(repo); });
      EXPECT_NE(failure, "") << "answered with success, " << first << " of " << list.whole;
      EXPECT_EQ(PathsFailedSinceLastAsked(), 1u) << "the failure was not met";
      FailLooksAt("", 0, 0, 0);
      // Past a slow failure's back-off (twice what it took).
      if (f.waitMs) std::this_thread::sleep_for(std::chrono::milliseconds(2 * f.waitMs + 100));
      int32_t next = -1;
      EXPECT_EQ(FailureText([&] { next = list.count(repo); }), "");
      EXPECT_EQ(next, list.whole);
    }
  }
}

// A study that fails at every read (a bad sector): the lists fail until it
// failed enough reads over long enough, then answer without it, noted once; a
// question about it alone still fails; once it reads, the lists hold it again.
TEST_F(ListWhileAStudyFails, AStudyThatKeepsFailingIsLeftOutOnceJudgedAndBackOnceItReads) {
  constexpr std::chrono::milliseconds kJudgedAfter{400};
  const struct {
    const char* what;
    std::string path;
    std::u16string noted;
  } places[] = {
      {"its image check", tmp.data() + "1/IMG0001", u"Study 1 still cannot be read"},
      {"its folder", tmp.data() + "1", u"Study folder " + W(tmp.data()) + u"1 still cannot be read"},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.what);
    warnings.clear();
    CStudyStorageRepository repo(kDiscMetadataBudgetBytes, kStoreCallPatience, kJudgedAfter);
    FailLooksAt(place.path, EIO, 0, 1000000);
    const List ids = Lists()[0];
    const auto began = std::chrono::steady_clock::now();
    int failed = 0;
    int32_t n = -1;
    std::string failure;
    for (int i = 0; i < 40; ++i) {
      failure = FailureText([&] { n = ids.count(repo); });
      if (failure.empty()) break;
      ++failed;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(failure, "");
    EXPECT_EQ(n, 2);
    EXPECT_GE(failed, kReadsBeforeUnreadable - 1) << "left out before it failed enough reads";
    EXPECT_GE(std::chrono::steady_clock::now() - began, kJudgedAfter) << "left out before it failed long enough";
    EXPECT_EQ(FailureText([&] { n = ids.count(repo); }), "");
    EXPECT_EQ(n, 2);
    int noted = 0;
    for (const auto& w : warnings) noted += w.rfind(place.noted, 0) == 0;
    EXPECT_EQ(noted, 1);
    tagVyKStudy study{};
    EXPECT_NE(FailureText([&] { repo.GetStudyWithId(1, &study); }), "");
    // The disc reads the study again (past any back-off): it is listed.
    FailLooksAt("", 0, 0, 0);
    for (int i = 0; i < 40 && n != 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      FailureText([&] { n = ids.count(repo); });
    }
    EXPECT_EQ(n, 3);
  }
}

}  // namespace lists_while_failing
