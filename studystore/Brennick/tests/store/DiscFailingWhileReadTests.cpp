// A disc that fails slowly or hangs while several clients read it: what each
// call answers, and that nothing is left out for good once the disc reads.
#include "FileSystemCalls.h"
#include "StoreTestMedia.h"
#include <failing_calls.h>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

using namespace store_test;

namespace {

class DiscFailingWhileRead : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
    SetStoreTraceSink([](uint32_t, const std::u16string&) {});
  }
  void TearDown() override {
    FailLooksAt("", 0, 0, 0);
    zek::testing::StopFailingCalls();
    SetStoreTraceSink(nullptr);
    UnsetEnv(u"ZEK_HOOK_DATA_PATH");
  }
  static std::vector<int32_t> ListedIds(CStudyStorageRepository& repo) {
    int32_t count = -1;
    int32_t* ids = nullptr;
    repo.GetStudyIds(&count, &ids);
    std::vector<int32_t> out(ids, ids + count);
    CoTaskMemFree(ids);
    return out;
  }
  void WriteStudies(std::vector<media::Study> studies) {
    media::Medium m;
    m.studies = std::move(studies);
    m.session = media::Session{};
    media::WriteMedium(tmp.data(), m);
  }
  TempFolder tmp;
};

bool StillRunning(std::future<std::string>& call) {
  return call.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
}

// The first lists of a disc whose first twenty studies fail slowly and whose
// last two read, in a store as new as the server each viewer starts: a list
// answered holds the good studies, never tried; one that could not try them
// fails (the SAL server keeps its reference lists for its life, and answers an
// empty patient list as a patient without studies).
TEST_F(DiscFailingWhileRead, TheFirstListsOfADiscOfManySlowlyFailingStudiesHoldTheGoodOnes) {
  constexpr int kFailing = 20;
  constexpr unsigned kFailMs = 300;
  const struct {
    const char* list;
    std::function<int32_t(CStudyStorageRepository&)> count;
  } lists[] = {
      {"study ids", [](CStudyStorageRepository& repo) { return static_cast<int32_t>(ListedIds(repo).size()); }},
      {"studies of patient 100",
       [](CStudyStorageRepository& repo) {
         int32_t count = 0;
         tagVyKStudy* records = nullptr;
         repo.GetStudiesForPatientId(100, &count, &records);
         FreeArray(static_cast<uint32_t>(count), &records);
         return count;
       }},
      {"patient 100",
       [](CStudyStorageRepository& repo) {
         tagVyKPatient record{};
         repo.GetPatientWithId(100, &record);
         const int32_t found = int32_t(record.pkPatientId_) == 100 ? 1 : 0;
         MakeSifValue(&record).Free();
         return found;
       }},
      {"sources",
       [](CStudyStorageRepository& repo) {
         int32_t count = 0;
         tagVyKSource* records = nullptr;
         repo.GetAllSources(&count, &records);
         FreeArray(static_cast<uint32_t>(count), &records);
         return count;
       }},
  };
  std::vector<media::Study> studies;
  for (int id = 1; id <= kFailing + 2; ++id) studies.push_back(SmallStudy(id));
  WriteStudies(studies);
  std::vector<std::string> failing;
  for (int id = 1; id <= kFailing; ++id) failing.push_back(tmp.data() + std::to_string(id) + "/IMG0001");
  FailLooksAtEach(failing, EIO, 0, 1000000, kFailMs);
  for (const auto& list : lists) {
    SCOPED_TRACE(list.list);
    std::optional<CStudyStorageRepository> repo;
    repo.emplace();
    int32_t n = 0;
    if (FailureText([&] { n = list.count(*repo); }).empty()) {
      EXPECT_GT(n, 0) << "an answered list left out the good studies, never tried";
    }
  }
}

// A walk reads one study slowly while another call finds a study folder the
// walk could not look at and leaves that study unread (a question about it
// whose read fails; a script question, which only looks): the walk does not
// end as if every study were read, and the study lists once the disc reads.
CStudyStorageRepository* g_walkedRepo = nullptr;
std::string g_seriesOf2;
bool g_askScript = false;

TEST_F(DiscFailingWhileRead, AStudyFoundByAnotherCallDuringAWalkIsNotLeftOutForGood) {
  for (const bool script : {false, true}) {
    SCOPED_TRACE(script ? "a script question" : "a question about the study, whose read fails");
    std::filesystem::remove_all(tmp.data());
    WriteStudies({SmallStudy(1), SmallStudy(2), SmallStudy(3), SmallStudy(4)});
    // Folders 2 and 4 fail quickly when the disc is first listed; 2 again in
    // the walk, 4 reads then.
    FailLooksAtEach({tmp.data() + "2", tmp.data() + "4"}, EIO, 0, 3, 0);
    CStudyStorageRepository repo;
    g_walkedRepo = &repo;
    g_seriesOf2 = tmp.data() + "2/IMG0001";
    g_askScript = script;
    // While the walk opens study 4's file (without the store's lock), another
    // client asks.
    zek::testing::RunAtOpenOf(tmp.data() + "4/StudyInf.sif", [] {
      std::thread([] {
        uint32_t count = 0;
        tagSZekDSScriptCollectionAddParam* records = nullptr;
        int32_t status = 0;
        if (g_askScript) {
          FailureText([&] { g_walkedRepo->GetScriptsInfo(&count, &records); });
        } else {
          FailLooksAt(g_seriesOf2, EIO, 0, 1, 0);
          FailureText([&] { g_walkedRepo->GetStudyStatus(2, &status); });
        }
      }).join();
    });
    // This list is made while study 2 fails (whether it then answers is the
    // lists' own rule, tested apart); the later ones hold it.
    FailureText([&] { ListedIds(repo); });
    FailLooksAt("", 0, 0, 0);
    for (int walk = 1; walk <= 2; ++walk)
      EXPECT_EQ(ListedIds(repo), (std::vector<int32_t>{1, 2, 3, 4})) << "walk " << walk << " once the disc reads";
    g_walkedRepo = nullptr;
  }
}

// Two studies whose reads hang (a drive that does not answer), each held by
// one lister: a third lister waits for other calls' reads within one bound for
// the whole call, and answers while the first lister is still held.
TEST_F(DiscFailingWhileRead, AListerWaitsForOtherCallsReadsWithinOneBoundForTheWholeCall) {
  constexpr unsigned kHangMs = 35000;  // longer than one wait for another call's read, shorter than two
  WriteStudies({SmallStudy(1), SmallStudy(2), SmallStudy(3), SmallStudy(4)});
  CStudyStorageRepository repo;
  FailLooksAtEach({tmp.data() + "2/IMG0001", tmp.data() + "3/IMG0001"}, EIO, 0, 2, kHangMs);
  auto lister = [&] { return FailureText([&] { ListedIds(repo); }); };
  auto first = std::async(std::launch::async, lister);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto second = std::async(std::launch::async, lister);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  lister();
  EXPECT_TRUE(StillRunning(first)) << "the third lister waited for each hanging read in turn";
  first.get();
  second.get();
}

// A study folder whose look hangs while the store makes its first listing of
// the disc: a question about the session file, which needs no study, is
// answered while that look is still held.
TEST_F(DiscFailingWhileRead, TheSessionQuestionIsNotHeldByTheFirstListingOfTheDisc) {
  constexpr unsigned kHangMs = 25000;
  WriteStudies({SmallStudy(1), SmallStudy(2), SmallStudy(3)});
  const std::string folder = tmp.data() + "2";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FailLooksAt(folder, EIO, 0, 1, kHangMs);
        auto maker = std::async(std::launch::async, [] {
          int32_t count = 0;
          int32_t* ids = nullptr;
          CStudyStorageRepository::Instance().GetStudyIds(&count, &ids);
          CoTaskMemFree(ids);
          return std::string();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int32_t time = 0;
        const std::string failure = FailureText([&] { CStudyStorageRepository::Instance().GetUseExamTime(&time); });
        std::_Exit(failure.empty() && StillRunning(maker) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Two studies that fit the budget one at a time: the first is charged, then
// its paths' check waits on the disc and fails (EIO), so it is not kept. The
// second, asked meanwhile, is not refused for good for that charge.
TEST_F(DiscFailingWhileRead, AStudyIsNotRefusedForGoodForAChargeThatIsGivenBack) {
  constexpr uint64_t kBudget = uint64_t(8) << 20;
  constexpr uint32_t kDiagnoses = 600;  // some 4.8 MB each: one fits, two do not
  auto big = [](int32_t id) {
    media::Study s = SmallStudy(id);
    for (uint32_t i = 0; i < kDiagnoses; ++i) s.diagnoses.push_back({100000 * uint32_t(id) + i, u"", 1});
    return s;
  };
  WriteStudies({big(1), big(2)});
  CStudyStorageRepository repo(kBudget);
  FailLooksAt(tmp.data() + "1/IMG0001", EIO, 0, 1, 1500);
  auto first = std::async(std::launch::async, [&] {
    int32_t status = 0;
    return FailureText([&] { repo.GetStudyStatus(1, &status); });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // study 1 is charged, its check held
  int32_t status = 0;
  FailureText([&] { repo.GetStudyStatus(2, &status); });
  EXPECT_NE(first.get().find("could not be checked"), std::string::npos);
  EXPECT_EQ(FailureText([&] { repo.GetStudyStatus(2, &status); }), "");
}

}  // namespace
