// A disc with many studies whose reads fail slowly for good (a scratched disc,
// each read retried by the drive): the lists fail while they are not judged,
// then answer without them. The judging must take about the reads it needs
// (three per study, one after another at worst), not a turn per study at the
// back-offs' shared gate: a viewer session asking lists meanwhile gets none.
#include "FileSystemCalls.h"
#include "StoreTestMedia.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace many_slow_studies {

using namespace store_test;

// One list call: the text of its failure (empty when it answered) and how long
// it took.
struct Listed {
  std::string failure;
  std::chrono::steady_clock::duration took;
};
Listed ListStudies(CStudyStorageRepository& repo, int32_t* n) {
  const auto began = std::chrono::steady_clock::now();
  std::string failure = FailureText([&] {
    int32_t* ids = nullptr;
    repo.GetStudyIds(n, &ids);
    CoTaskMemFree(ids);
  });
  return {std::move(failure), std::chrono::steady_clock::now() - began};
}

long long Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

TEST(ManySlowStudies, ListsAnswerWithinTheReadsTheVerdictNeeds) {
  TempFolder tmp;
  constexpr int32_t kFailing = 16;
  constexpr unsigned kFailMs = 300;
  const auto patience = std::chrono::milliseconds(1000);
  media::Medium m;
  std::vector<std::string> failing;
  for (int32_t id = 1; id <= kFailing + 1; ++id) m.studies.push_back(SmallStudy(id + 10));
  for (int32_t id = 1; id <= kFailing; ++id) failing.push_back(tmp.data() + std::to_string(id + 10) + "/IMG0001");
  media::WriteMedium(tmp.data(), m);
  SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
  CStudyStorageRepository repo(kDiscMetadataBudgetBytes, patience, std::chrono::milliseconds(20));
  FailLooksAtEach(failing, EIO, 0, 1000000, kFailMs);
  // Three failed reads of each, one after the other, and a few calls' patience
  // for the back-offs.
  const auto enough = 3 * kFailing * std::chrono::milliseconds(kFailMs) + 4 * patience;
  const auto began = std::chrono::steady_clock::now();
  int32_t n = -1;
  std::string failure = "not asked";
  while (!failure.empty() && std::chrono::steady_clock::now() - began < enough) {
    failure = ListStudies(repo, &n).failure;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(failure, "") << "the lists still fail after " << Ms(std::chrono::steady_clock::now() - began) << " ms";
  EXPECT_EQ(n, 1);
  FailLooksAt("", 0, 0, 0);
  UnsetEnv(u"ZEK_HOOK_DATA_PATH");
}

// While such a disc is judged, each list call ends within its patience and one
// slow read past it (the failures read again included: those due go to the
// next call), so it answers within a client's deadline; the next calls go on
// from there, so the disc is still judged within a bounded number of calls.
TEST(ManySlowStudies, EachListCallEndsWithinItsPatience) {
  TempFolder tmp;
  constexpr int32_t kFailing = 8;
  constexpr unsigned kFailMs = 300;
  const auto patience = std::chrono::milliseconds(900);
  media::Medium m;
  std::vector<std::string> failing;
  for (int32_t id = 1; id <= kFailing + 1; ++id) m.studies.push_back(SmallStudy(id + 10));
  for (int32_t id = 1; id <= kFailing; ++id) failing.push_back(tmp.data() + std::to_string(id + 10) + "/IMG0001");
  media::WriteMedium(tmp.data(), m);
  SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
  CStudyStorageRepository repo(kDiscMetadataBudgetBytes, patience, std::chrono::milliseconds(20));
  FailLooksAtEach(failing, EIO, 0, 1000000, kFailMs);
  // Three reads of each, those a call's patience holds in each call, and a few more.
  const int most = int(3 * kFailing * kFailMs / patience.count()) + 4;
  const auto longestAllowed = patience + std::chrono::milliseconds(kFailMs + 250);
  int32_t n = -1;
  std::string failure = "not asked";
  int calls = 0;
  for (; calls < most && !failure.empty(); ++calls) {
    const Listed listed = ListStudies(repo, &n);
    failure = listed.failure;
    EXPECT_LT(listed.took, longestAllowed) << "call " << calls << " took " << Ms(listed.took) << " ms: " << failure;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(failure, "") << "the lists still fail after " << calls << " calls";
  EXPECT_EQ(n, 1);
  FailLooksAt("", 0, 0, 0);
  UnsetEnv(u"ZEK_HOOK_DATA_PATH");
}


// The same on a slow drive, its studies failing quickly (a scratched band):
// the read that shows the drive reading, made before each read that may judge,
// is the call's time too, and so are its waits for other calls' reads, so
// each list call still ends within its patience and a read or two past it,
// alone or beside others.
TEST(ManySlowStudies, EachListCallEndsWithinItsPatienceOnASlowDrive) {
  TempFolder tmp;
  constexpr int32_t kFailing = 20;
  constexpr unsigned kFailMs = 100;
  constexpr unsigned kSeekMs = 200;
  const auto patience = std::chrono::milliseconds(2000);
  media::Medium m;
  std::vector<std::string> failing;
  for (int32_t id = 1; id <= kFailing + 2; ++id) m.studies.push_back(SmallStudy(id + 10));
  for (int32_t id = 3; id <= kFailing + 2; ++id) failing.push_back(tmp.data() + std::to_string(id + 10) + "/IMG0001");
  media::WriteMedium(tmp.data(), m);
  SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
  CStudyStorageRepository repo(kDiscMetadataBudgetBytes, patience, std::chrono::milliseconds(100));
  for (const int32_t id : {11, 12}) {  // read well before the damage shows
    tagVyKStudy study{};
    ASSERT_EQ(FailureText([&] { repo.GetStudyWithId(id, &study); }), "");
    SifFreeElements(1, &study);
  }
  FailLooksAtEach(failing, EIO, 0, 1000000, kFailMs);
  SlowReadsPastTheCache(kSeekMs);
  const auto longestAllowed = patience + std::chrono::milliseconds(kFailMs + kSeekMs + 400);
  int32_t n = -1;
  std::string failure = "not asked";
  for (int calls = 0; calls < 12 && !failure.empty(); ++calls) {
    const Listed listed = ListStudies(repo, &n);
    failure = listed.failure;
    EXPECT_LT(listed.took, longestAllowed) << "call " << calls << " took " << Ms(listed.took) << " ms";
  }
  EXPECT_EQ(failure, "");
  EXPECT_EQ(n, 2);
  // Several callers at once: each rides on the others' reads, and its waits
  // for them are its time too.
  CStudyStorageRepository shared(kDiscMetadataBudgetBytes, patience, std::chrono::milliseconds(100));
  for (const int32_t id : {11, 12}) {
    tagVyKStudy study{};
    ASSERT_EQ(FailureText([&] { shared.GetStudyWithId(id, &study); }), "");
    SifFreeElements(1, &study);
  }
  std::vector<std::thread> callers;
  std::vector<std::chrono::steady_clock::duration> longest(4);
  for (size_t caller = 0; caller < longest.size(); ++caller)
    callers.emplace_back([&, caller] {
      for (int calls = 0; calls < 6; ++calls) {
        int32_t count = -1;
        const Listed listed = ListStudies(shared, &count);
        longest[caller] = std::max(longest[caller], listed.took);
        if (listed.failure.empty()) return;
      }
    });
  for (auto& caller : callers) caller.join();
  for (size_t caller = 0; caller < longest.size(); ++caller)
    EXPECT_LT(longest[caller], longestAllowed) << "caller " << caller << " took " << Ms(longest[caller]) << " ms";
  SlowReadsPastTheCache(0);
  FailLooksAt("", 0, 0, 0);
  UnsetEnv(u"ZEK_HOOK_DATA_PATH");
}


// A slow drive that reads every study well, each look a little slow: the
// first list of a disc of many studies is not one call as long as all their
// reads; each call ends within its patience and a read past it, and the
// lists answer every study after a few calls.
TEST(ManySlowStudies, ASlowSoundDiscIsReadWithinEachCallsPatience) {
  TempFolder tmp;
  constexpr int32_t kStudies = 30;
  constexpr unsigned kLookMs = 25;
  const auto patience = std::chrono::milliseconds(1000);
  media::Medium m;
  for (int32_t id = 1; id <= kStudies; ++id) m.studies.push_back(SmallStudy(id + 10));
  media::WriteMedium(tmp.data(), m);
  SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
  SlowLooksUnder(tmp.data(), kLookMs);
  CStudyStorageRepository repo(kDiscMetadataBudgetBytes, patience, std::chrono::milliseconds(100));
  const auto longestAllowed = patience + std::chrono::milliseconds(4 * kLookMs + 400);
  int32_t n = -1;
  std::string failure = "not asked";
  int calls = 0;
  for (; calls < 20 && !failure.empty(); ++calls) {
    const Listed listed = ListStudies(repo, &n);
    failure = listed.failure;
    EXPECT_LT(listed.took, longestAllowed) << "call " << calls << " took " << Ms(listed.took) << " ms";
  }
  EXPECT_EQ(failure, "") << "after " << calls << " calls";
  EXPECT_EQ(n, kStudies);
  SlowLooksUnder("", 0);
  UnsetEnv(u"ZEK_HOOK_DATA_PATH");
}

// Studies judged unreadable that read again later, slowly (a band of the disc
// that reads after the drive's retries): once their back-offs have passed,
// one list call reads them again within its patience and a read past it, and
// the next calls read the rest.
TEST(ManySlowStudies, JudgedStudiesThatReadAgainAreReadWithinEachCallsPatience) {
  TempFolder tmp;
  constexpr int32_t kFailing = 10;
  constexpr unsigned kLookMs = 250;
  const auto patience = std::chrono::milliseconds(1000);
  media::Medium m;
  std::vector<std::string> failing;
  for (int32_t id = 1; id <= kFailing + 2; ++id) m.studies.push_back(SmallStudy(id + 10));
  for (int32_t id = 3; id <= kFailing + 2; ++id) failing.push_back(tmp.data() + std::to_string(id + 10) + "/IMG0001");
  media::WriteMedium(tmp.data(), m);
  SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
  CStudyStorageRepository repo(kDiscMetadataBudgetBytes, patience, std::chrono::milliseconds(20));
  for (const int32_t id : {11, 12}) {
    tagVyKStudy study{};
    ASSERT_EQ(FailureText([&] { repo.GetStudyWithId(id, &study); }), "");
    SifFreeElements(1, &study);
  }
  FailLooksAtEach(failing, EIO, 0, 1000000, 100);
  int32_t n = -1;
  std::string failure = "not asked";
  for (int calls = 0; calls < 100 && !failure.empty(); ++calls) failure = ListStudies(repo, &n).failure;
  ASSERT_EQ(failure, "");
  ASSERT_EQ(n, 2);  // the failing ones judged
  FailLooksAt("", 0, 0, 0);
  SlowLooksUnder(tmp.data(), kLookMs);
  std::this_thread::sleep_for(std::chrono::seconds(8));  // past their back-offs
  const auto longestAllowed = patience + std::chrono::milliseconds(2 * kLookMs + 400);
  int calls = 0;
  for (n = -1; calls < 20 && n != kFailing + 2; ++calls) {
    const Listed listed = ListStudies(repo, &n);
    EXPECT_LT(listed.took, longestAllowed) << "call " << calls << " took " << Ms(listed.took) << " ms";
  }
  EXPECT_EQ(n, kFailing + 2) << "after " << calls << " calls";
  SlowLooksUnder("", 0);
  UnsetEnv(u"ZEK_HOOK_DATA_PATH");
}

// The same for study folders that failed slowly and read again later, slowly,
// on a disc with no script info file: one script question looks at them
// within its patience and a look or two past it, not at every one.
TEST(ManySlowStudies, FoldersThatReadAgainAreLookedAtWithinAScriptQuestionsPatience) {
  TempFolder tmp;
  constexpr int32_t kFailing = 10;
  constexpr unsigned kLookMs = 250;
  const auto patience = std::chrono::milliseconds(1000);
  media::Medium m;
  std::vector<std::string> failing;
  for (int32_t id = 1; id <= kFailing + 1; ++id) m.studies.push_back(SmallStudy(id + 10));
  for (int32_t id = 2; id <= kFailing + 1; ++id) failing.push_back(tmp.data() + std::to_string(id + 10));
  media::WriteMedium(tmp.data(), m);
  SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
  CStudyStorageRepository repo(kDiscMetadataBudgetBytes, patience, std::chrono::milliseconds(20));
  FailLooksAtEach(failing, EIO, 0, 1000000, 100);
  int32_t n = -1;
  for (int calls = 0; calls < 30; ++calls) ListStudies(repo, &n);
  FailLooksAt("", 0, 0, 0);
  SlowLooksUnder(tmp.data(), kLookMs);
  std::this_thread::sleep_for(std::chrono::seconds(8));  // past their back-offs
  const auto began = std::chrono::steady_clock::now();
  FailureText([&] {
    BSTR name = nullptr;
    repo.GetDictionaryFileName(&name);
    SysFreeString(name);
  });
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, patience + std::chrono::milliseconds(4 * kLookMs + 400)) << Ms(took) << " ms";
  SlowLooksUnder("", 0);
  UnsetEnv(u"ZEK_HOOK_DATA_PATH");
}

}  // namespace many_slow_studies
