// A drive that stops before the walk reaches a study whose file the page cache
// still holds (an earlier server process read the disc): that study reads well
// from the cache after the others' first failures, whether its pages can be
// dropped or another process keeps the file mapped (its pages stay whatever the
// store asks). It says nothing of the drive: no list answered with success
// leaves the failing studies out.
#include "FileSystemCalls.h"
#include "StoreTestMedia.h"

#include <failing_calls.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace stopped_drive_under_cache {

using namespace store_test;

std::vector<std::string> g_looks;
std::string g_cached;
bool g_mapped = false;
void Stop() {
  if (g_mapped)
    KeepPagesOf({g_cached});
  else
    StopDriveUnderCachedFiles({g_cached});
  FailLooksAtEach(g_looks, EIO, 0, 1000000);
}

TEST(StoppedDriveUnderACachedStudy, ListsFailWhileOnlyTheCacheReads) {
  for (const bool mapped : {false, true}) {
  SCOPED_TRACE(mapped ? "the cached file mapped by another process" : "the cached file's pages dropped");
  g_mapped = mapped;
  TempFolder tmp;
  media::Medium m;
  m.studies = {SmallStudy(1, 100), SmallStudy(2, 100), SmallStudy(3, 200)};
  media::WriteMedium(tmp.data(), m);
  SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
  g_looks = {tmp.data() + "1", tmp.data() + "1/IMG0001", tmp.data() + "2", tmp.data() + "2/IMG0001"};
  g_cached = tmp.data() + "3/StudyInf.sif";
  {
    CStudyStorageRepository repo(kDiscMetadataBudgetBytes, kStoreCallPatience, std::chrono::milliseconds(20));
    zek::testing::RunAtOpenOf(tmp.data() + "1/StudyInf.sif", Stop);
    std::string seen;
    bool shortened = false;
    for (int call = 0; call < 6; ++call) {
      int32_t n = -1;
      const std::string failure = FailureText([&] {
        int32_t* ids = nullptr;
        repo.GetStudyIds(&n, &ids);
        CoTaskMemFree(ids);
      });
      seen += (failure.empty() ? std::to_string(n) : std::string("failed")) + " ";
      shortened = shortened || failure.empty();
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    EXPECT_FALSE(shortened) << "answers: " << seen;
  }
  FailLooksAt("", 0, 0, 0);
  StopDriveUnderCachedFiles({});
  KeepPagesOf({});
  zek::testing::StopFailingCalls();
  UnsetEnv(u"ZEK_HOOK_DATA_PATH");
  }
}

}  // namespace stopped_drive_under_cache
