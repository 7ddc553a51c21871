// The saver's reader of DICOM files: what a file declares is walked before
// DCMTK reads it, so a deep nest is refused and a deflated file is read as its
// plain twin, without a block of what a value merely declares.
#include <gtest/gtest.h>

#include <corbessa/corbessa.h>

#include <NestedObjects.h>
#include <WatchedArrays.h>
#include <dicomscan/dicomscan.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

// Array allocations are watched: DCMTK makes value blocks with new[].
using zek::dicomscan::testing::g_largestArray;

namespace {

namespace ds = zek::dicomscan;

// Accession Number, then what `rest` holds, as a file in `syntax`.
std::string WriteFile(const std::vector<uint8_t>& rest, bool deflate) {
  std::vector<uint8_t> dataset;
  ds::testing::PutElement(dataset, 0x0008, 0x0050, "SH", {'A', 'C', 'C', '-', '7', ' '});
  dataset.insert(dataset.end(), rest.begin(), rest.end());
  const std::vector<uint8_t> file = deflate ? ds::testing::WithMeta(ds::testing::Deflate(dataset), "1.2.840.10008.1.2.1.99")
                                            : ds::testing::WithMeta(dataset, "1.2.840.10008.1.2.1");
  static int n = 0;
  const std::string path = ::testing::TempDir() + "/corbessa_" + std::to_string(::getpid()) + "_" + std::to_string(++n) + ".dcm";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return path;
}

// The accession number the reader gives, or "refused".
std::string Accession(const std::string& path) {
  DIOBJ_META meta = nullptr;
  DIOBJ_HANDLE object = nullptr;
  if (diobj_open_from_file_get_first_frame(path.c_str(), &meta, &object) != 0) return "refused";
  char* text = nullptr;
  std::string value = diobj_gen_study_mand2_get_accession_num(object, &text) == 0 && text != nullptr ? text : "none";
  diobj_close_dcm_object(&object);
  diobj_close_meta_info(&meta);
  return value;
}

TEST(SaverReader, NestingAndDeflatedFiles) {
  struct Case {
    const char* name;
    int depth;
    bool deflate;
    const char* expected;
  } cases[] = {
      {"shallow nest", 3, false, "ACC-7"},
      {"deep nest", 10000, false, "refused"},
      {"shallow nest, deflated", 3, true, "ACC-7"},
      {"deep nest, deflated", 10000, true, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> nest = ds::testing::NestedDataset({ds::testing::Encoding::ExplicitLittle, c.depth, false});
    const std::string path = WriteFile(nest, c.deflate);
    EXPECT_EQ(Accession(path), c.expected);
    std::remove(path.c_str());
  }
}

// A value declaring 3.75 GB with four bytes of it there, deflated: DCMTK would
// inflate it at once into a block of that length.
TEST(SaverReader, ADeflatedValueLongerThanTheFileIsRefusedWithoutItsBlock) {
  std::vector<uint8_t> claim = {0x09, 0x00, 0x10, 0x10, 'O', 'B', 0, 0, 0, 0, 0, 0xF0, 1, 2, 3, 4};
  const std::string path = WriteFile(claim, true);
  g_largestArray = 0;
  EXPECT_EQ(Accession(path), "refused");
  EXPECT_LT(g_largestArray.load(), size_t(64) << 20);
  std::remove(path.c_str());
}

}  // namespace
