// A study charged while its paths are checked without the lock, whose check
// then fails (EIO), gives its charge back: the session and script files read
// meanwhile are not refused for good for that charge.
#include "FileSystemCalls.h"
#include "StoreTestMedia.h"
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

using namespace store_test;

namespace {

class ChargeGivenBack : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
    SetStoreTraceSink([](uint32_t, const std::u16string&) {});
  }
  void TearDown() override {
    FailLooksAt("", 0, 0, 0);
    SetStoreTraceSink(nullptr);
    UnsetEnv(u"ZEK_HOOK_DATA_PATH");
  }
  TempFolder tmp;
};

// The smallest budget (to 64 KiB) in which `load` succeeds on a fresh store.
template <class Load>
uint64_t SmallestBudget(Load load) {
  uint64_t lo = 0, hi = uint64_t(64) << 20;
  while (hi - lo > (uint64_t(64) << 10)) {
    const uint64_t mid = (lo + hi) / 2;
    CStudyStorageRepository repo(mid);
    if (FailureText([&] { load(repo); }).empty())
      hi = mid;
    else
      lo = mid;
  }
  return hi;
}

TEST_F(ChargeGivenBack, TheSessionFileIsNotRefusedForGoodForAStudysChargeThatIsGivenBack) {
  media::Medium m;
  media::Study big = SmallStudy(1);
  for (uint32_t i = 0; i < 600; ++i) big.diagnoses.push_back({100000 + i, u"", 1});
  m.studies = {big};
  m.session = media::Session{};
  for (int i = 0; i < 60000; ++i) m.session->activeModalities.push_back(u"MODALITY" + W(std::to_string(i)));
  media::WriteMedium(tmp.data(), m);
  const auto study = [](CStudyStorageRepository& repo) {
    int32_t status = 0;
    repo.GetStudyStatus(1, &status);
  };
  const auto session = [](CStudyStorageRepository& repo) {
    int32_t time = 0;
    repo.GetUseExamTime(&time);
  };
  const uint64_t forStudy = SmallestBudget(study);
  const uint64_t forSession = SmallestBudget(session);
  const uint64_t budget = std::max(forStudy, forSession) + (uint64_t(128) << 10);
  ASSERT_GT(forStudy + forSession, budget + (uint64_t(256) << 10)) << "each fits alone, both do not";

  CStudyStorageRepository repo(budget);
  FailLooksAt(tmp.data() + "1/IMG0001", EIO, 0, 1, 1500);  // study 1 charged, its check held, then EIO
  auto first = std::async(std::launch::async, [&] { return FailureText([&] { study(repo); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string meanwhile = FailureText([&] { session(repo); });
  EXPECT_NE(first.get().find("could not be checked"), std::string::npos);
  EXPECT_EQ(FailureText([&] { session(repo); }), "") << "asked meanwhile: " << meanwhile;
}

}  // namespace
