// Blobs made to hurt the converter. A value whose length field claims far more
// than the blob holds is refused before a block of that length is made (DCMTK
// makes the block a value asks for before it reads the value).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <Imrisk/ZekIVImageConverterEngine.h>
#include <ImriskFixtures/Fixtures.h>
#include <NestedObjects.h>
#include <Wrothe/Wrothe.h>
#include <dicomscan/dicomscan.h>
#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>

#include <cstdio>
#include <fstream>
#include <iterator>

// Array allocations of this program are watched: DCMTK makes value blocks with
// new (std::nothrow) T[n]. Every array form goes to malloc and free, so that they
// still pair.
namespace {
std::atomic<size_t> g_largestArray{0};
void* WatchedArray(size_t n) {
  size_t seen = g_largestArray.load(std::memory_order_relaxed);
  while (n > seen && !g_largestArray.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  return std::malloc(n != 0 ? n : 1);
}
}  // namespace

void* operator new[](size_t n, const std::nothrow_t&) noexcept { return WatchedArray(n); }
void* operator new[](size_t n) {
  if (void* p = WatchedArray(n)) return p;
  throw std::bad_alloc();
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using zek::imrisk::testing::DicomSpec;
using zek::imrisk::testing::MakeDicom;

TEST(LengthField, AValueLongerThanTheBlobIsRefusedBeforeItsBlockIsMade) {
  const std::vector<char> good = MakeDicom({.rows = 32, .columns = 32, .frames = 4});
  // A private OB value claiming 3.75 GB, with four bytes of it there, just before
  // the pixel data (so the attributes read before it meets it too).
  const char pixelTag[] = {'\xE0', '\x7F', '\x10', '\x00'};
  const auto at = std::search(good.begin(), good.end(), pixelTag, pixelTag + 4);
  ASSERT_NE(at, good.end());
  const char claim[] = {'\x09', '\x00', '\x10', '\x10', 'O', 'B', 0, 0, 0, 0, 0, '\xF0', 1, 2, 3, 4};
  std::vector<char> blob(good.begin(), at);
  blob.insert(blob.end(), claim, claim + sizeof claim);
  blob.insert(blob.end(), at, good.end());
  for (const char* command : {"output=8", "output=1", "output=2;rows=16"}) {
    g_largestArray = 0;
    char* out = nullptr;
    int length = 0;
    char* text = nullptr;
    const int rc = ZekIVConvertImage(blob.data(), static_cast<int>(blob.size()), command, &out, &length, &text);
    EXPECT_EQ(rc, 0) << command;
    EXPECT_LT(g_largestArray.load(), size_t(64) << 20) << command;
    std::free(out);
    std::free(text);
  }
  // The same object without the claim converts, its large values read in full.
  char* out = nullptr;
  int length = 0;
  char* text = nullptr;
  EXPECT_EQ(ZekIVConvertImage(good.data(), static_cast<int>(good.size()), "output=8", &out, &length, &text), 1) << (text ? text : "");
  EXPECT_GT(length, 0);
  std::free(out);
  std::free(text);
}

}  // namespace

namespace {

// Number of Frames written as US instead of IS: the frame count the caller is
// told and the one the pixel module is checked for differ ("3 " read as US is
// 8243, the module falls back to 1). A frame past the module's one is refused,
// not read past its data.
TEST(FrameNumber, OneOfAnotherVrIsCheckedAgainstThePixelModule) {
  for (const char* syntax : {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2.4.70"}) {
    std::vector<char> blob = MakeDicom({.rows = 16, .columns = 16, .frames = 3, .transferSyntax = syntax});
    const char frames[] = {'\x28', '\x00', '\x08', '\x00', 'I', 'S', '\x02', '\x00'};
    auto at = std::search(blob.begin(), blob.end(), frames, frames + sizeof frames);
    ASSERT_NE(at, blob.end()) << syntax;
    at[4] = 'U';
    for (const char* command : {"output=1;frame=2", "output=8;frame=2"}) {
      char* out = nullptr;
      int length = 0;
      char* text = nullptr;
      EXPECT_EQ(ZekIVConvertImage(blob.data(), static_cast<int>(blob.size()), command, &out, &length, &text), 0)
          << syntax << " " << command;
      std::free(out);
      std::free(text);
    }
  }
}

}  // namespace

namespace {

// A JPEG frame whose markers do not walk to its frame header (a marker where a
// segment should start is followed by bytes that are no marker): DCMTK's JPEG
// codecs scan such a walk for ever before they decode. The converter refuses
// it before any codec sees it, on every output that would decode it.
TEST(JpegMarkers, AFrameWhoseMarkersDoNotReachItsHeaderIsRefusedNotScanned) {
  // Grey lossless (decoded directly) and colour baseline (through the image toolkit).
  struct Case {
    int samples;
    const char* syntax;
    char header;  // the frame header's marker of the first fragment
  } cases[] = {{1, "1.2.840.10008.1.2.4.70", '\xC3'}, {3, "1.2.840.10008.1.2.4.50", '\xC0'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.syntax);
    std::vector<char> blob = zek::imrisk::testing::MakeDicom(
        {.rows = 16, .columns = 16, .samples = c.samples, .frames = 3, .transferSyntax = c.syntax});
    const char sof[] = {'\xFF', c.header};
    auto at = std::search(blob.begin(), blob.end(), sof, sof + 2);
    ASSERT_NE(at, blob.end());
    at[1] = '\x01';  // a marker without a segment, then the header's length bytes
    for (const char* command : {"output=12", "output=1", "output=8"}) {
      char* out = nullptr;
      int length = 0;
      char* text = nullptr;
      const int rc = ZekIVConvertImage(blob.data(), static_cast<int>(blob.size()), command, &out, &length, &text);
      EXPECT_EQ(rc, 0) << command;
      EXPECT_NE(text, nullptr) << command;
      std::free(out);
      std::free(text);
    }
  }
}

}  // namespace

namespace {

// Objects that declare more than they should, on every road a DICOM object
// takes into DCMTK: the blob, the file by name, and the attribute readers of
// each (the decoding chain of output 1, the thumbnail of output 15).
namespace ds = zek::dicomscan;

std::vector<char> Chars(const std::vector<uint8_t>& bytes) { return std::vector<char>(bytes.begin(), bytes.end()); }

// `image` with `element` bytes (explicit VR little endian) put just before its pixel data.
std::vector<char> BeforePixels(const std::vector<char>& image, const std::vector<uint8_t>& element) {
  const char pixelTag[] = {'\xE0', '\x7F', '\x10', '\x00'};
  const auto at = std::search(image.begin(), image.end(), pixelTag, pixelTag + 4);
  std::vector<char> out(image.begin(), at);
  out.insert(out.end(), element.begin(), element.end());
  out.insert(out.end(), at, image.end());
  return out;
}

// The same object with its dataset deflated (the meta header made anew).
std::vector<char> Deflated(const std::vector<char>& file) {
  const auto* b = reinterpret_cast<const uint8_t*>(file.data());
  const size_t datasetAt = 132 + 12 + (b[140] | b[141] << 8 | b[142] << 16 | static_cast<size_t>(b[143]) << 24);
  const std::vector<uint8_t> dataset(b + datasetAt, b + file.size());
  return Chars(ds::testing::WithMeta(ds::testing::Deflate(dataset), "1.2.840.10008.1.2.1.99"));
}

struct Road {
  const char* name;
  bool byName;
  const char* command;
  bool attributes;  // through an attribute reader (its refusal has no reason of its own)
};
const Road kRoads[] = {
    {"blob, output 8", false, "output=8", false},
    {"blob, output 13", false, "output=13", false},
    {"blob, attribute reader (output 1)", false, "output=1", true},
    {"by name, output 8", true, "output=8", false},
    {"by name, attribute reader (thumbnail)", true, "output=15", true},
};

zek::imrisk::testing::Result Through(const Road& road, const std::vector<char>& object, const std::string& path) {
  if (!road.byName) return zek::imrisk::testing::Convert(object, road.command);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(object.data(), static_cast<std::streamsize>(object.size()));
  return zek::imrisk::testing::Convert({}, std::string("input=14;inputfile=") + path + ";" + road.command);
}

// What the steps report to the imaging error sink, where a refusal's reason goes.
struct ReasonsReported : CWrotheSubscriber {
  std::vector<std::u16string> messages;
  ReasonsReported() { g_ZekIPError.Subscribe(this); }
  ~ReasonsReported() override { g_ZekIPError.Unsubscribe(this); }
  void ErrorMessage(CWrotheSubscriber*, const WCHAR*, const WCHAR* message, int) override { messages.emplace_back(message); }
  bool Took(const std::u16string& reason) {
    const bool found = std::find(messages.begin(), messages.end(), reason) != messages.end();
    messages.clear();
    return found;
  }
};

TEST(Nesting, EveryReaderConvertsAShallowNestAndRefusesADeepOne) {
  ReasonsReported sink;
  const std::vector<char> image = MakeDicom({.rows = 16, .columns = 16});
  const std::string path = ::testing::TempDir() + "/nesting_" + std::to_string(::getpid()) + ".dcm";
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    for (int depth : {3, 10000}) {
      // A Content Sequence nested `depth` levels (the fixture's SOP Class UID
      // and name left out), in the image's own syntax.
      std::vector<uint8_t> nest = ds::testing::NestedDataset({ds::testing::Encoding::ExplicitLittle, depth, false});
      nest.erase(nest.begin(), nest.begin() + 58);
      const zek::imrisk::testing::Result r = Through(road, BeforePixels(image, nest), path);
      if (depth <= ds::kMaxSequenceDepth) {
        EXPECT_EQ(r.rc, 1) << r.explanation;
      } else {
        EXPECT_EQ(r.rc, 0) << depth;
        if (!road.attributes) {
          EXPECT_TRUE(sink.Took(u"DICOM object nests sequences deeper than 64 levels")) << r.explanation;
        }
      }
    }
  }
  std::remove(path.c_str());
}

// A deflated image converts as its explicit VR twin (pixels compared), on
// every road that reads a whole object; the attribute readers, which load the
// pixel data from the object's own bytes later, refuse it rather than read
// deflated bytes as pixels.
TEST(Deflated, AnImageConvertsAsItsExplicitTwinOrIsRefused) {
  // Noise, so that the deflated object is about as long as the plain one (an
  // offset in the inflated bytes then still lies within the deflated ones).
  std::vector<char> plain = MakeDicom({.rows = 128, .columns = 128});
  uint32_t seed = 12345;
  for (size_t i = plain.size() - size_t(128) * 128; i < plain.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    plain[i] = static_cast<char>(seed >> 24);
  }
  // Deflated by DCMTK's own writer, as its tools deflate a file.
  const std::string path = ::testing::TempDir() + "/deflated_" + std::to_string(::getpid()) + ".dcm";
  std::vector<char> deflated;
  {
    DcmInputBufferStream in;
    in.setBuffer(plain.data(), static_cast<offile_off_t>(plain.size()));
    in.setEos();
    DcmFileFormat file;
    file.transferInit();
    ASSERT_TRUE(file.read(in).good());
    file.transferEnd();
    ASSERT_TRUE(file.loadAllDataIntoMemory().good());
    ASSERT_TRUE(file.saveFile(path.c_str(), EXS_DeflatedLittleEndianExplicit).good());
    std::ifstream f(path, std::ios::binary);
    deflated.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    ASSERT_GT(deflated.size(), size_t(128) * 128);
  }
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    const zek::imrisk::testing::Result twin = Through(road, plain, path);
    ASSERT_EQ(twin.rc, 1) << twin.explanation;
    const zek::imrisk::testing::Result r = Through(road, deflated, path);
    if (road.attributes) {
      EXPECT_EQ(r.rc, 0);
      continue;
    }
    EXPECT_EQ(r.rc, 1) << r.explanation;
    zek::imrisk::testing::DicomFacts expected, got;
    ASSERT_TRUE(zek::imrisk::testing::ReadDicom(twin.output, expected));
    if (r.rc != 1 || !zek::imrisk::testing::ReadDicom(r.output, got)) continue;
    EXPECT_EQ(got.rows, 128);
    EXPECT_EQ(got.pixels.size(), size_t(128) * 128);
    size_t wrong = 0;
    for (size_t i = 0; i < std::min(got.pixels.size(), expected.pixels.size()); ++i) wrong += got.pixels[i] != expected.pixels[i];
    EXPECT_EQ(wrong, 0u);
  }
  std::remove(path.c_str());
}

// The 3.75 GB value, on every road, and deflated: DCMTK would inflate it at
// once into a block of the length it declares (and a file road loads a skipped
// value into such a block). Every road refuses it without that block.
TEST(LengthField, ADeflatedValueLongerThanTheObjectIsRefusedBeforeItsBlockIsMade) {
  const std::vector<char> good = MakeDicom({.rows = 32, .columns = 32, .frames = 4});
  const std::vector<uint8_t> claim = {0x09, 0x00, 0x10, 0x10, 'O', 'B', 0, 0, 0, 0, 0, 0xF0, 1, 2, 3, 4};
  const std::string path = ::testing::TempDir() + "/claim_" + std::to_string(::getpid()) + ".dcm";
  for (bool deflate : {false, true}) {
    const std::vector<char> blob = deflate ? Deflated(BeforePixels(good, claim)) : BeforePixels(good, claim);
    for (const Road& road : kRoads) {
      SCOPED_TRACE(std::string(road.name) + (deflate ? ", deflated" : ""));
      g_largestArray = 0;
      const zek::imrisk::testing::Result r = Through(road, blob, path);
      EXPECT_EQ(r.rc, 0);
      EXPECT_LT(g_largestArray.load(), size_t(64) << 20);
    }
  }
  std::remove(path.c_str());
}

}  // namespace
