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
