// What loading a study costs in calls to the file system: the disc-path rule
// runs for every stored path, and a disc may lack the image files they name.
// The calls are counted by wrappers of the C library's stat family defined in
// this test program (the program's own definitions come first), so the
// product carries no seam at all.
#include <dlfcn.h>
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>

#include "StoreTestMedia.h"

using namespace store_test;

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_fileSystemCalls{0};

template <class F>
F RealCall(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void CountCall() {
  if (g_counting.load(std::memory_order_relaxed)) g_fileSystemCalls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {
int lstat(const char* __restrict path, struct stat* __restrict st) noexcept {
  static auto real = RealCall<int (*)(const char*, struct stat*)>("lstat");
  CountCall();
  return real(path, st);
}
int stat(const char* __restrict path, struct stat* __restrict st) noexcept {
  static auto real = RealCall<int (*)(const char*, struct stat*)>("stat");
  CountCall();
  return real(path, st);
}
int fstatat(int dir, const char* __restrict path, struct stat* __restrict st, int flags) noexcept {
  static auto real = RealCall<int (*)(int, const char*, struct stat*, int)>("fstatat");
  CountCall();
  return real(dir, path, st, flags);
}
char* realpath(const char* __restrict path, char* __restrict resolved) noexcept {
  static auto real = RealCall<char* (*)(const char*, char*)>("realpath");
  CountCall();
  return real(path, resolved);
}
DIR* opendir(const char* path) {
  static auto real = RealCall<DIR* (*)(const char*)>("opendir");
  CountCall();
  return real(path);
}
}

namespace {

class RepositoryCost : public ::testing::Test {
 protected:
  void SetUp() override { SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data())); }
  void TearDown() override { UnsetEnv(u"ZEK_HOOK_DATA_PATH"); }
  // The calls made to load study `id` (the data folder already scanned).
  long LoadCalls(int32_t id) {
    CStudyStorageRepository repo;
    uint32_t count = 0;
    tagVyKBSImageInfo* images = nullptr;
    g_fileSystemCalls = 0;
    g_counting = true;
    repo.GetImageInfoForStudy(id, &count, &images);
    g_counting = false;
    FreeArray(count, &images);
    return g_fileSystemCalls.load();
  }
  TempFolder tmp;
};

// Two studies alike but for their number of images: the difference is what
// the extra images cost. A missing image whose series folder is missing too
// costs nothing once that folder was seen; one missing from a folder that is
// there costs its lstat and the look-up in another case; a present one its lstat.
TEST_F(RepositoryCost, ImagesMissingFromTheDiscCostAtMostOneCallEach) {
  constexpr int kFew = 10, kMany = 210;
  const struct {
    const char* what;
    bool folder, files;
    long perImage;
  } rows[] = {
      {"images missing with their series folder", false, false, 1},
      {"images missing from their series folder", true, false, 3},
      {"images present", true, true, 1},
  };
  int32_t id = 1;
  for (const auto& row : rows) {
    media::Medium m;
    for (int images : {kFew, kMany}) {
      media::Study s = SmallStudy(id++);
      for (int i = 0; i < images; ++i) {
        const std::string name = "I" + std::to_string(1000000 + i);
        s.images.push_back({W("1.2.3." + std::to_string(i)), W("IMG0001\\" + name), u"uid"});
        if (row.files) s.files.push_back("IMG0001/" + name);
      }
      if (row.folder && !row.files) s.files.push_back("IMG0001/other");
      m.studies.push_back(std::move(s));
    }
    media::WriteMedium(tmp.data(), m);
    const long few = LoadCalls(id - 2), many = LoadCalls(id - 1);
    EXPECT_LE(many - few, row.perImage * (kMany - kFew)) << row.what << ": " << few << " then " << many;
  }
}

}  // namespace
