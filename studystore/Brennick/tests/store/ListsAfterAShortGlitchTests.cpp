// A short glitch of the disc (three failing looks of one study's image, then
// the disc reads well) met by several calls: the failed reads of other calls
// (questions about the study, other lists at the same time) must not stand in
// for the walk's own reads after its pauses. No list answered with success
// leaves out a study that reads well a pause later. The glitch may meet the
// study's image check or its folder.
#include "FileSystemCalls.h"
#include "StoreTestMedia.h"

#include <failing_calls.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace lists_after_a_glitch {

using namespace store_test;

class ListsAfterAShortGlitch : public ::testing::Test {
 protected:
  void SetUp() override {
    media::Medium m;
    m.studies = {SmallStudy(1, 100), SmallStudy(2, 100), SmallStudy(3, 200)};
    media::WriteMedium(tmp.data(), m);
    SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
  }
  void TearDown() override {
    FailLooksAt("", 0, 0, 0);
    StopDriveUnderCachedFiles({});
    zek::testing::StopFailingCalls();
    UnsetEnv(u"ZEK_HOOK_DATA_PATH");
  }
  // The study ids' count, or -1 when the list failed.
  static int32_t Ids(CStudyStorageRepository& repo) {
    int32_t n = -1;
    const std::string failure = FailureText([&] {
      int32_t* ids = nullptr;
      repo.GetStudyIds(&n, &ids);
      CoTaskMemFree(ids);
    });
    return failure.empty() ? n : -1;
  }
  // A question about one study: the text of its failure (empty when answered).
  static std::string Ask(CStudyStorageRepository& repo, int32_t id) {
    tagVyKStudy study{};
    std::string failure = FailureText([&] { repo.GetStudyWithId(id, &study); });
    if (failure.empty()) SifFreeElements(1, &study);
    return failure;
  }
  TempFolder tmp;
};

TEST_F(ListsAfterAShortGlitch, NoListLeavesOutAStudyThatReadsAPauseLater) {
  const struct {
    const char* what;
    std::string place;  // fails three looks, then reads well
    std::function<std::vector<int32_t>(CStudyStorageRepository&)> lists;
  } cases[] = {
      {"two questions about the study failed, then one list", tmp.data() + "1/IMG0001",
       [](CStudyStorageRepository& repo) {
         for (int i = 0; i < 2; ++i) {
           tagVyKStudy study{};
           EXPECT_NE(FailureText([&] { repo.GetStudyWithId(1, &study); }), "");
         }
         return std::vector<int32_t>{Ids(repo)};
       }},
      {"three lists at once", tmp.data() + "1/IMG0001",
       [](CStudyStorageRepository& repo) {
         std::vector<int32_t> got(3, -2);
         std::vector<std::thread> listers;
         for (size_t i = 0; i < got.size(); ++i) listers.emplace_back([&, i] { got[i] = Ids(repo); });
         for (auto& lister : listers) lister.join();
         return got;
       }},
      // The data folder's listing and the walk look at the folder one after the other.
      {"the study's folder, on the first list", tmp.data() + "1",
       [](CStudyStorageRepository& repo) { return std::vector<int32_t>{Ids(repo)}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CStudyStorageRepository repo;  // the product's pauses
    FailLooksAt(c.place, EIO, 0, 3);
    for (const int32_t n : c.lists(repo)) EXPECT_TRUE(n == 3 || n == -1) << "a list answered " << n << " studies";
    FailLooksAt("", 0, 0, 0);
  }
}

// Every study failing at once (the drive, not a sector) through the walk's
// pauses: none is judged for it, so the list fails rather than answer none, and
// once the drive reads the list is whole. A study failing alone beside studies
// read well is still judged, also when those were read before it failed.
TEST_F(ListsAfterAShortGlitch, AWholeDiscFailingIsNoVerdictOnItsStudies) {
  std::vector<std::string> images;
  for (int id = 1; id <= 3; ++id) images.push_back(tmp.data() + std::to_string(id) + "/IMG0001");
  {
    CStudyStorageRepository repo(kDiscMetadataBudgetBytes, kStoreCallPatience, std::chrono::milliseconds(20));
    FailLooksAtEach(images, EIO, 0, 1000000);
    for (int call = 0; call < 3; ++call) EXPECT_EQ(Ids(repo), -1) << "call " << call;
    FailLooksAt("", 0, 0, 0);
    EXPECT_EQ(Ids(repo), 3);
  }
  {
    CStudyStorageRepository repo(kDiscMetadataBudgetBytes, kStoreCallPatience, std::chrono::milliseconds(20));
    for (const int32_t id : {2, 3}) {
      tagVyKStudy study{};
      EXPECT_EQ(FailureText([&] { repo.GetStudyWithId(id, &study); }), "");
      SifFreeElements(1, &study);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    FailLooksAt(images[0], EIO, 0, 1000000);
    int32_t n = -1;
    for (int call = 0; call < 5 && n == -1; ++call) n = Ids(repo);
    EXPECT_EQ(n, 2);
  }
}

// What stops the drive as a whole: the looks of studies 2 and 3 fail, and the
// file of study 1 reads only from the page cache.
std::vector<std::string> g_stoppedLooks;
std::string g_cachedFile;
void StopTheDrive() {
  StopDriveUnderCachedFiles({g_cachedFile});
  FailLooksAtEach(g_stoppedLooks, EIO, 0, 1000000);
}

// The drive stops as a whole after a study was read, the page cache still
// answering for that study's file: its good read is no word on the drive now,
// so no list answered with success leaves out the studies the drive failed,
// and once it reads again the list is whole.
TEST_F(ListsAfterAShortGlitch, ADriveStoppingAfterAStudyWasReadIsNoVerdict) {
  g_stoppedLooks = {tmp.data() + "2", tmp.data() + "2/IMG0001", tmp.data() + "3", tmp.data() + "3/IMG0001"};
  g_cachedFile = tmp.data() + "1/StudyInf.sif";
  const struct {
    const char* what;
    bool viewerReadsFirst;  // study 1 read by a question a while before; else by the first walk
  } cases[] = {
      {"in the middle of the first walk, right after study 1", false},
      {"a while after a viewer read study 1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CStudyStorageRepository repo(kDiscMetadataBudgetBytes, kStoreCallPatience, std::chrono::milliseconds(20));
    if (c.viewerReadsFirst) {
      tagVyKStudy study{};
      ASSERT_EQ(FailureText([&] { repo.GetStudyWithId(1, &study); }), "");
      SifFreeElements(1, &study);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      StopTheDrive();
    } else {
      zek::testing::RunAtOpenOf(tmp.data() + "2/StudyInf.sif", StopTheDrive);
    }
    for (int call = 0; call < 3; ++call) {
      EXPECT_EQ(Ids(repo), -1) << "call " << call;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    FailLooksAt("", 0, 0, 0);
    StopDriveUnderCachedFiles({});
    int32_t n = -1;
    for (int call = 0; call < 5 && n == -1; ++call) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      n = Ids(repo);
    }
    EXPECT_EQ(n, 3);
  }
}

// A study failing alone, and the drive hanging on the read made to judge it
// (of a study read before): one call makes that read at a time, the others
// wait for its answer rather than each reading the file again.
TEST_F(ListsAfterAShortGlitch, OneCallAtATimeReadsToJudgeAFailingStudy) {
  HeldLooksRelease release;
  CStudyStorageRepository repo(kDiscMetadataBudgetBytes, kStoreCallPatience, std::chrono::milliseconds(20));
  for (const int32_t id : {1, 2}) ASSERT_EQ(Ask(repo, id), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reads are no evidence then
  FailLooksAt(tmp.data() + "3/IMG0001", EIO, 0, 1000000);
  HoldOpenOf(tmp.data() + "1/StudyInf.sif");
  int32_t first = -2;
  std::thread reading([&] { first = Ids(repo); });
  if (!LookHeldWithin(std::chrono::seconds(10))) {
    ReleaseHeldLooks();
    reading.join();
    FAIL() << "no read of study 1's file was made to judge study 3";
  }
  std::atomic<bool> secondDone{false};
  int32_t second = -2;
  std::thread waiting([&] {
    second = Ids(repo);
    secondDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(secondDone) << "a second read of the file answered while the first hangs";
  ReleaseHeldLooks();
  reading.join();
  waiting.join();
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 2);
}

// A drive that stalls: for a while every read fails, slowly or at once (a
// drive retrying), study 3's and the judging reads alike, and study 3's fail
// often enough for a verdict; then the drive reads again. Study 3 failed only
// while the drive did not read: no list leaves it out (it reads now).
TEST_F(ListsAfterAShortGlitch, AStudyThatFailedOnlyWhileTheDriveStalledIsNoVerdict) {
  for (const unsigned waitMs : {0u, 300u}) {
    SCOPED_TRACE(waitMs ? "reads failing slowly" : "reads failing at once");
    CStudyStorageRepository repo(kDiscMetadataBudgetBytes, kStoreCallPatience, kStoreReadAgainPause);
    for (const int32_t id : {1, 2}) ASSERT_EQ(Ask(repo, id), "");
    StopDriveUnderCachedFiles({tmp.data() + "1/StudyInf.sif", tmp.data() + "2/StudyInf.sif"});
    FailLooksAtEach({tmp.data() + "3", tmp.data() + "3/IMG0001"}, EIO, 0, 1000000, waitMs);
    std::string seen;
    for (int call = 0; call < 2; ++call) {
      seen += std::to_string(Ids(repo)) + " ";
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    StopDriveUnderCachedFiles({});
    FailLooksAtEach({}, 0, 0, 0);
    seen += "| ";
    for (int call = 0; call < 4; ++call) {
      const int32_t n = Ids(repo);
      seen += std::to_string(n) + " ";
      EXPECT_NE(n, 2) << "answers: " << seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}


// The same stall, met by a viewer's question about study 3 while a list's
// judging read waits on the drive: the drive answers both at once, the
// judging read reads and the question fails. The question's failure began
// before the drive was seen reading (the judging read's end): no verdict, and
// no list leaves study 3 out (it reads now).
TEST_F(ListsAfterAShortGlitch, AFailureBegunWhileAJudgingReadWaitedIsNoVerdict) {
  const auto filesUnder = [](const std::string& folder, std::vector<std::string>& out) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
      if (entry.is_regular_file()) out.push_back(entry.path().string());
  };
  HeldLooksRelease release;
  CStudyStorageRepository repo(kDiscMetadataBudgetBytes, std::chrono::milliseconds(1000),
                               std::chrono::milliseconds(100));
  for (const int32_t id : {1, 2}) ASSERT_EQ(Ask(repo, id), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::vector<std::string> cached;
  filesUnder(tmp.data() + "1", cached);
  filesUnder(tmp.data() + "2", cached);
  StopDriveUnderCachedFiles(cached);
  FailLooksAtEach({tmp.data() + "3/IMG0001"}, EIO, 0, 1000000, 0);
  std::string seen;
  for (int call = 0; call < 2; ++call) {
    seen += std::to_string(Ids(repo)) + " ";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Still stalled: a list's judging read waits on the drive, and the viewer's
  // question about study 3 fails slowly meanwhile.
  HoldOpenOf(tmp.data() + "1/StudyInf.sif");
  int32_t listed = -2;
  std::thread lister([&] { listed = Ids(repo); });
  ASSERT_TRUE(LookHeldWithin(std::chrono::seconds(5))) << "no judging read was made";
  FailLooksAtEach({tmp.data() + "3/IMG0001"}, EIO, 0, 1, 1500);
  std::thread viewer([&] {
    tagVyKStudy study{};
    if (FailureText([&] { repo.GetStudyWithId(3, &study); }).empty()) SifFreeElements(1, &study);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  StopDriveUnderCachedFiles({});
  ReleaseHeldLooks();
  lister.join();
  viewer.join();
  seen += "| " + std::to_string(listed) + " | ";
  EXPECT_NE(listed, 2) << "answers: " << seen;
  for (int call = 0; call < 10; ++call) {
    const int32_t n = Ids(repo);
    seen += std::to_string(n) + " ";
    EXPECT_NE(n, 2) << "answers: " << seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}


// Study 3 (its image, or its folder) fails slowly twice, a list then finds the
// drive reading, and then the drive stops: the reads after it are no verdict,
// however long ago the drive was seen reading, and no list leaves study 3 out.
// While the drive keeps reading, study 3 is judged and the lists answer 2.
TEST_F(ListsAfterAShortGlitch, TheDriveSeenReadingBeforeItStoppedJudgesNothing) {
  for (const bool folder : {false, true}) {
    for (const bool stop : {true, false}) {
      SCOPED_TRACE(std::string(folder ? "the study's folder" : "the study's image") + (stop ? ", drive stopped" : ""));
      const std::string failing = tmp.data() + (folder ? "3" : "3/IMG0001");
      CStudyStorageRepository repo(kDiscMetadataBudgetBytes, kStoreCallPatience, kStoreReadAgainPause);
      if (folder) FailLooksAtEach({failing}, EIO, 0, 1000000, 300);
      for (const int32_t id : {1, 2}) ASSERT_EQ(Ask(repo, id), "");
      if (folder) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
      } else {
        FailLooksAtEach({failing}, EIO, 0, 1000000, 300);
      }
      for (int question = folder ? 1 : 0; question < 2; ++question) {
        tagVyKStudy study{};
        EXPECT_NE(FailureText([&] { repo.GetStudyWithId(3, &study); }), "");
        if (question == 0) std::this_thread::sleep_for(std::chrono::milliseconds(700));
      }
      std::string seen = std::to_string(Ids(repo)) + " | ";
      if (stop) StopDriveUnderCachedFiles({tmp.data() + "1/StudyInf.sif", tmp.data() + "2/StudyInf.sif"});
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      bool judged = false;
      for (int call = 0; call < (stop ? 2 : 20) && !judged; ++call) {
        const int32_t n = Ids(repo);
        seen += std::to_string(n) + " ";
        judged = n == 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_EQ(judged, !stop) << "answers: " << seen;
      StopDriveUnderCachedFiles({});
      FailLooksAtEach({}, 0, 0, 0);
    }
  }
}


// Study 3 (its image, or its folder) failed slowly twice; a list then finds
// the drive reading and reads study 3 at once, and the drive stops right then:
// that read waits on the drive, then fails, and the stall passes. The failure
// that waited is no verdict alone: no list, in the stall or after, leaves
// study 3 out (it reads now).
TEST_F(ListsAfterAShortGlitch, AFailureThatWaitedOnAStoppingDriveIsNoVerdict) {
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "the study's folder" : "the study's image");
    HeldLooksRelease release;
    CStudyStorageRepository repo(kDiscMetadataBudgetBytes, kStoreCallPatience, kStoreReadAgainPause);
    const std::string place = tmp.data() + (folder ? "3" : "3/IMG0001");
    if (folder) FailLooksAtEach({place}, EIO, 0, 3, 300);
    for (const int32_t id : {1, 2}) ASSERT_EQ(Ask(repo, id), "");
    if (!folder) FailLooksAtEach({place}, EIO, 0, 3, 300);
    for (int question = folder ? 1 : 0; question < 2; ++question) {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));  // past its back-off
      tagVyKStudy study{};
      EXPECT_NE(FailureText([&] { repo.GetStudyWithId(3, &study); }), "");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    HoldLooksAt(place);
    int32_t inTheStall = -2;
    std::thread lister([&] { inTheStall = Ids(repo); });
    ASSERT_TRUE(LookHeldWithin(std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ReleaseHeldLooks();
    lister.join();
    std::string seen = std::to_string(inTheStall) + " | ";
    EXPECT_NE(inTheStall, 2);
    for (int call = 0; call < 6; ++call) {
      const int32_t n = Ids(repo);
      seen += std::to_string(n) + " ";
      EXPECT_NE(n, 2) << "answers: " << seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    FailLooksAtEach({}, 0, 0, 0);
  }
}

}  // namespace lists_after_a_glitch
