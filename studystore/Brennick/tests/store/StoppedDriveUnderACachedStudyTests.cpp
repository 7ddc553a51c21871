// A drive that stops before the walk reaches a study whose file a cache still
// holds (an earlier server process read the disc): that study reads well from
// the cache after the others' first failures, whether its pages can be dropped,
// another process keeps the file mapped (its pages stay whatever the store
// asks), or a cache the page cache does not show answers it (a file system's
// own, a loop device's image file): the device under the file reads nothing.
// It says nothing of the drive: no list answered with success leaves the
// failing studies out.
#include "FileSystemCalls.h"
#include "StoreTestMedia.h"

#include <failing_calls.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace stopped_drive_under_cache {

using namespace store_test;

enum class Cache { kDropped, kMapped, kNoBlockDevice, kBelowThePageCache, kMappedWhileAnotherReadEnds };

std::vector<std::string> g_looks;
std::string g_cached;
Cache g_cache = Cache::kDropped;
dev_t g_idle = 0;
void MapAndReadBeside();
void Stop() {
  switch (g_cache) {
    case Cache::kDropped: StopDriveUnderCachedFiles({g_cached}); break;
    case Cache::kMapped: KeepPagesOf({g_cached}); break;
    case Cache::kNoBlockDevice: ShowFilesOnDevice({g_cached}, makedev(0, 4093)); break;
    case Cache::kBelowThePageCache: ShowFilesOnDevice({g_cached}, g_idle); break;
    case Cache::kMappedWhileAnotherReadEnds: MapAndReadBeside(); break;
  }
  FailLooksAtEach(g_looks, EIO, 0, 1000000);
}

// Another user keeps the cached file mapped (the kernel keeps its pages
// whatever the store asks, and tells the store nothing of them: the file is not
// its own), and while the store reads it, a read of another file ends on the
// same device (another reader of the disc).
void* g_mapping = nullptr;
size_t g_mapped = 0;
std::string g_other, g_deviceReads;
void ReadTheOtherFileInAnotherThread() {
  std::thread([] {
    const int fd = ::open(g_other.c_str(), O_RDONLY | O_CLOEXEC);
    char bytes[4096];
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    (void)!::read(fd, bytes, sizeof bytes);
    ::close(fd);
  }).join();
}
// The store's second look at the device's count follows the read.
void ArmTheOtherRead() { zek::testing::RunAtOpenOf(g_deviceReads, ReadTheOtherFileInAnotherThread); }
void MapAndReadBeside() {
  const int fd = ::open(g_cached.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  g_mapped = size_t(st.st_size);
  g_mapping = ::mmap(nullptr, g_mapped, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  volatile char touched = static_cast<const char*>(g_mapping)[0];
  (void)touched;
  zek::testing::RunAtOpenOf(g_deviceReads, ArmTheOtherRead);
}

// A block device nothing reads: a loop device with no image.
std::optional<dev_t> IdleBlockDevice() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/dev/block", ec)) {
    unsigned major = 0, minor = 0;
    if (std::sscanf(entry.path().filename().c_str(), "%u:%u", &major, &minor) == 2 && major == 7 &&
        !std::filesystem::exists(entry.path() / "loop", ec))
      return makedev(major, minor);
  }
  return std::nullopt;
}

TEST(StoppedDriveUnderACachedStudy, ListsFailWhileOnlyTheCacheReads) {
  const std::pair<Cache, const char*> cases[] = {
      {Cache::kDropped, "the cached file's pages dropped"},
      {Cache::kMapped, "the cached file mapped by another process"},
      {Cache::kNoBlockDevice, "the cached file on a file system with no block device"},
      {Cache::kBelowThePageCache, "the cached file answered below the page cache, its device reading nothing"},
      {Cache::kMappedWhileAnotherReadEnds,
       "the cached file another user maps, another read ending on its device while the store reads it"},
  };
  for (const auto& [cache, what] : cases) {
  SCOPED_TRACE(what);
  g_cache = cache;
  if (cache == Cache::kBelowThePageCache) {
    const auto idle = IdleBlockDevice();
    if (!idle) {
      std::printf("no idle loop device here: \"%s\" not run\n", what);
      continue;
    }
    g_idle = *idle;
  }
  TempFolder tmp;
  media::Medium m;
  m.studies = {SmallStudy(1, 100), SmallStudy(2, 100), SmallStudy(3, 200)};
  media::WriteMedium(tmp.data(), m);
  SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
  g_looks = {tmp.data() + "1", tmp.data() + "1/IMG0001", tmp.data() + "2", tmp.data() + "2/IMG0001"};
  g_cached = tmp.data() + "3/StudyInf.sif";
  if (cache == Cache::kMappedWhileAnotherReadEnds) {
    struct stat st {};
    g_other = tmp.data() + "3/IMG0001";
    const bool ready = ::stat(g_cached.c_str(), &st) == 0 && ::lchown(g_cached.c_str(), 65534, 65534) == 0 &&
                       ::geteuid() != 65534;
    g_deviceReads =
        "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) + "/stat";
    if (!ready || !std::filesystem::exists(g_deviceReads)) {
      std::printf("no block device under the test's files, or they cannot be given to another user: \"%s\" not run\n", what);
      UnsetEnv(u"ZEK_HOOK_DATA_PATH");
      continue;
    }
  }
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
  ShowFilesOnDevice({}, 0);
  if (g_mapping) ::munmap(g_mapping, g_mapped);
  g_mapping = nullptr;
  zek::testing::StopFailingCalls();
  UnsetEnv(u"ZEK_HOOK_DATA_PATH");
  }
}

}  // namespace stopped_drive_under_cache
