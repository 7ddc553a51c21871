// The saver's reader of DICOM files: what a file declares is walked before
// DCMTK reads it, so a deep nest is refused and a deflated file is read as its
// plain twin, without a block of what a value merely declares.
#include <gtest/gtest.h>

#include <corbessa/corbessa.h>

#include <NestedObjects.h>
#include <WatchedArrays.h>
#include <ZekFuzzOracle/Oracle.h>
#include <dicomscan/dicomscan.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <utility>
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

// The same file with a meta header of `shape` (its dataset as WriteFile makes it).
std::string WriteShaped(const std::vector<uint8_t>& rest, ds::testing::MetaShape shape) {
  std::vector<uint8_t> dataset;
  ds::testing::PutElement(dataset, 0x0008, 0x0050, "SH", {'A', 'C', 'C', '-', '7', ' '});
  dataset.insert(dataset.end(), rest.begin(), rest.end());
  const std::vector<uint8_t> file = ds::testing::WithMetaShape(dataset, "1.2.840.10008.1.2.1", shape);
  static int n = 0;
  const std::string path = ::testing::TempDir() + "/corbessa_shaped_" + std::to_string(::getpid()) + "_" + std::to_string(++n) + ".dcm";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return path;
}

// A meta header DCMTK reads otherwise than the walk is refused; what a file's
// structure would make DCMTK build is held to the saver's multiple of its
// size (16x + 16 MiB): a megabyte of empty items is refused here, though the
// converter (64x + 48 MiB) reads it.
TEST(SaverReader, MetaHeadersAndStructureAsTheWalkReadThem) {
  using ds::testing::MetaShape;
  const struct {
    const char* name;
    std::vector<uint8_t> rest;
    MetaShape shape;
    const char* expected;
  } cases[] = {
      {"sound", {}, MetaShape::Sound, "ACC-7"},
      {"group length of 8 bytes", {}, MetaShape::GroupLengthOf8Bytes, "refused"},
      {"group length wrapping", {}, MetaShape::GroupLengthWrapping, "refused"},
      {"syntax inside a meta sequence", {}, MetaShape::SyntaxInSequence, "refused"},
      {"deflated syntax inside a meta sequence", {}, MetaShape::DeflatedSyntaxInSequence, "refused"},
      {"syntax named twice", {}, MetaShape::SyntaxTwice, "refused"},
      {"10,000 empty items", ds::testing::EmptyItems(10000), MetaShape::Sound, "ACC-7"},
      {"150,000 empty items", ds::testing::EmptyItems(150000), MetaShape::Sound, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteShaped(c.rest, c.shape);
    EXPECT_EQ(Accession(path), c.expected);
    std::remove(path.c_str());
  }
}

// A deflated file holds the reader to its multiple too: 60 MB of zeros in a
// 60 KB file, and 1016 MiB of zeros after 16 MB of noise.
TEST(SaverReader, ADeflatedFileIsHeldToItsMultiple) {
  if (!zek::fuzz::HeapMeterAvailable()) GTEST_SKIP() << "needs the sanitizers' allocator hooks";
  const zek::fuzz::AmplificationLimit limit{16, uint64_t{16} << 20, true};
  for (const auto& [noise, zeros] : {std::pair<size_t, uint32_t>{0, 60u << 20}, {16u << 20, 1016u << 20}}) {
    std::vector<uint8_t> head;
    ds::testing::PutElement(head, 0x0008, 0x0050, "SH", {'A', 'C', 'C', '-', '7', ' '});
    if (noise > 0) {
      std::vector<uint8_t> random(noise);
      uint32_t seed = 7;
      for (uint8_t& b : random) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
      ds::testing::PutElement(head, 0x0041, 0x1010, "OB", random);
    }
    const uint8_t header[] = {0x42, 0x00, 0x11, 0x00, 'O', 'B', 0, 0, static_cast<uint8_t>(zeros), static_cast<uint8_t>(zeros >> 8),
                              static_cast<uint8_t>(zeros >> 16), static_cast<uint8_t>(zeros >> 24)};
    head.insert(head.end(), header, header + sizeof header);
    const std::vector<uint8_t> file =
        ds::testing::WithMeta(ds::testing::DeflateWithZeros(head, zeros, {}), "1.2.840.10008.1.2.1.99");
    SCOPED_TRACE(file.size());
    const std::string path = ::testing::TempDir() + "/corbessa_amplified_" + std::to_string(::getpid()) + ".dcm";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    uint64_t peak = 0;
    {
      zek::fuzz::AmplificationGuard guard(limit, file.size(), zek::fuzz::AmplificationGuard::Mode::kRecord);
      Accession(path);
      peak = guard.PeakBytes();
    }
    EXPECT_LE(peak, limit.BytesFor(file.size()));
    std::remove(path.c_str());
  }
}

}  // namespace
