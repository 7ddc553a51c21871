// A drive that stops before the walk reaches a study whose file the page
// cache still holds (an earlier server process read the disc): that study
// reads well from the cache after the others' first failures, whether its
// pages can be dropped, or another process keeps the file mapped (its pages
// stay whatever the store asks), the file's owner or another user (the kernel
// tells the store nothing of another user's file), on a file system that reads
// only through its cache, while another reader reads the device. It
// says nothing of the drive: no list answered with success leaves the failing
// studies out.
#include "FileSystemCalls.h"
#include "StoreTestMedia.h"

#include <failing_calls.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace stopped_drive_under_cache {

using namespace store_test;

enum class Cache { kDropped, kMapped, kMappedByAnotherUserWhileAnotherReadEnds, kMappedByAnotherUserUnderMemoryPressure };

std::vector<std::string> g_looks;
std::string g_cached, g_other;
Cache g_cache = Cache::kDropped;
void* g_mapping = nullptr;
size_t g_mapped = 0;

// Another reader of the disc, from a thread of its own: reads of another file
// that reach the device, one after another, while the store is asked.
std::atomic<bool> g_reading{false};
void ReadTheOtherFile() {
  while (g_reading) {
    const int fd = ::open(g_other.c_str(), O_RDONLY | O_CLOEXEC);
    char bytes[4096];
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    (void)!::read(fd, bytes, sizeof bytes);
    ::close(fd);
  }
}

// Memory pressure: this program's code is paged out again and again, so the
// store's reading thread takes page faults that read the system's disk.
std::atomic<bool> g_pressing{false};
void PageOutTheCode() {
  std::vector<std::pair<uintptr_t, uintptr_t>> code;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    uintptr_t from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) == 3 && perms[2] == 'x')
      code.emplace_back(from, to);
  }
  while (g_pressing)
    for (const auto& [from, to] : code) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_PAGEOUT);
}

void MapTheCachedFile() {
  const int fd = ::open(g_cached.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  g_mapped = size_t(st.st_size);
  g_mapping = ::mmap(nullptr, g_mapped, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  volatile char touched = static_cast<const char*>(g_mapping)[0];
  (void)touched;
}

void Stop() {
  switch (g_cache) {
    case Cache::kDropped: StopDriveUnderCachedFiles({g_cached}); break;
    case Cache::kMapped: KeepPagesOf({g_cached}); break;
    case Cache::kMappedByAnotherUserWhileAnotherReadEnds:
    case Cache::kMappedByAnotherUserUnderMemoryPressure:
      MapTheCachedFile();
      zek::testing::FailDirectOpens(EINVAL);
      break;
  }
  FailLooksAtEach(g_looks, EIO, 0, 1000000);
}

TEST(StoppedDriveUnderACachedStudy, ListsFailWhileOnlyTheCacheReads) {
  const std::pair<Cache, const char*> cases[] = {
      {Cache::kDropped, "the cached file's pages dropped"},
      {Cache::kMapped, "the cached file mapped by another process"},
      {Cache::kMappedByAnotherUserWhileAnotherReadEnds,
       "the cached file another user maps, read only through the cache, another reader reading the device"},
      {Cache::kMappedByAnotherUserUnderMemoryPressure,
       "the cached file another user maps, read only through the cache, the reading thread's code paged out"},
  };
  for (const auto& [cache, what] : cases) {
    SCOPED_TRACE(what);
    g_cache = cache;
    TempFolder tmp;
    struct statfs fs {};
    if (::statfs(tmp.data().c_str(), &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC)) {
      std::printf("the test's disc is held in memory here (no drive to stop): \"%s\" not run\n", what);
      continue;
    }
    media::Medium m;
    m.studies = {SmallStudy(1, 100), SmallStudy(2, 100), SmallStudy(3, 200)};
    media::WriteMedium(tmp.data(), m);
    g_looks = {tmp.data() + "1", tmp.data() + "1/IMG0001", tmp.data() + "2", tmp.data() + "2/IMG0001"};
    g_cached = tmp.data() + "3/StudyInf.sif";
    g_other = tmp.data() + "1/StudyInf.sif";
    if ((cache == Cache::kMappedByAnotherUserWhileAnotherReadEnds ||
         cache == Cache::kMappedByAnotherUserUnderMemoryPressure) &&
        (::lchown(g_cached.c_str(), 65534, 65534) != 0 || ::geteuid() == 65534)) {
      std::printf("the test's files cannot be given to another user here: \"%s\" not run\n", what);
      continue;
    }
    SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
    {
      CStudyStorageRepository repo(kDiscMetadataBudgetBytes, kStoreCallPatience, std::chrono::milliseconds(20));
      zek::testing::RunAtOpenOf(tmp.data() + "1/StudyInf.sif", Stop);
      g_reading = cache == Cache::kMappedByAnotherUserWhileAnotherReadEnds;
      std::thread reader(ReadTheOtherFile);
      g_pressing = cache == Cache::kMappedByAnotherUserUnderMemoryPressure;
      std::thread pager(PageOutTheCode);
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
      g_reading = false;
      reader.join();
      g_pressing = false;
      pager.join();
      EXPECT_FALSE(shortened) << "answers: " << seen;
    }
    FailLooksAt("", 0, 0, 0);
    StopDriveUnderCachedFiles({});
    KeepPagesOf({});
    zek::testing::StopFailingCalls();
    if (g_mapping) ::munmap(g_mapping, g_mapped);
    g_mapping = nullptr;
    UnsetEnv(u"ZEK_HOOK_DATA_PATH");
  }
}

}  // namespace stopped_drive_under_cache
