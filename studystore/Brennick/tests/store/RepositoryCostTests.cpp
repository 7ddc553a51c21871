// What loading a study costs in calls to the file system: the disc-path rule
// runs for every stored path, and a disc may lack the image files they name.
// The calls are counted by the test program's own wrappers of the C library's
// stat family (FileSystemCalls.h), so the product carries no seam at all.
#include "FileSystemCalls.h"
#include "StoreTestMedia.h"

using namespace store_test;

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
    CountFileSystemCalls(true);
    repo.GetImageInfoForStudy(id, &count, &images);
    CountFileSystemCalls(false);
    FreeArray(count, &images);
    return FileSystemCalls();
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
