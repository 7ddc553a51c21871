// Blobs made to hurt the converter. A value whose length field claims far more
// than the blob holds is refused before a block of that length is made (DCMTK
// makes the block a value asks for before it reads the value).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <Imrisk/ZekIVImageConverterEngine.h>
#include <ImriskFixtures/Fixtures.h>
#include <Kettridge/ZekDSAttributes.h>
#include <Kettridge/ZekDSDecode.h>
#include <Merrowin/ZekIPData.h>
#include <Solvaine/ZekIcJ2k.h>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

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

// Every block the process allocates, whatever allocates it (OpenJPEG uses
// malloc): the sanitizers' allocator tells each one to a hook. Without a
// sanitizer the tests that need it are skipped.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                          void (*)(const volatile void*)) __attribute__((weak));

namespace {

std::atomic<size_t> g_largestBlock{0};

void OnMalloc(const volatile void*, size_t n) {
  size_t seen = g_largestBlock.load(std::memory_order_relaxed);
  while (n > seen && !g_largestBlock.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}
void OnFree(const volatile void*) {}

bool WatchBlocks() {
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks != nullptr && __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
  return installed;
}

// The object with its pixel sequence changed by `edit`.
std::vector<char> WithSequence(const std::vector<char>& dicom, const std::function<bool(DcmPixelSequence&)>& edit) {
  DcmFileFormat file;
  DcmInputBufferStream in;
  in.setBuffer(dicom.data(), static_cast<offile_off_t>(dicom.size()));
  in.setEos();
  file.transferInit();
  const bool read = file.read(in).good();
  file.transferEnd();
  if (!read) return {};
  const E_TransferSyntax xfer = file.getDataset()->getOriginalXfer();
  DcmElement* e = nullptr;
  DcmPixelSequence* seq = nullptr;
  if (file.getDataset()->findAndGetElement(DCM_PixelData, e).bad() ||
      static_cast<DcmPixelData*>(e)->getEncapsulatedRepresentation(xfer, nullptr, seq).bad() || !edit(*seq))
    return {};
  std::vector<char> out(file.calcElementLength(xfer, EET_ExplicitLength) + 65536);
  DcmOutputBufferStream os(out.data(), static_cast<offile_off_t>(out.size()));
  file.transferInit();
  const bool written = file.write(os, xfer, EET_ExplicitLength, nullptr).good();
  file.transferEnd();
  if (!written) return {};
  void* at = nullptr;
  offile_off_t length = 0;
  os.flushBuffer(at, length);
  out.resize(static_cast<size_t>(length));
  return out;
}

// The object with its first fragment (after the offset table), or another
// one, made anew by `edit` (padded to even length).
std::vector<char> WithFirstFragment(const std::vector<char>& dicom, const std::function<void(std::vector<Uint8>&)>& edit,
                                    unsigned long index = 1) {
  return WithSequence(dicom, [&](DcmPixelSequence& seq) {
    DcmPixelItem* item = nullptr;
    Uint8* bytes = nullptr;
    if (seq.getItem(item, index).bad() || item->getUint8Array(bytes).bad()) return false;
    std::vector<Uint8> fragment(bytes, bytes + item->getLength());
    edit(fragment);
    if (fragment.size() % 2 != 0) fragment.push_back(0);
    return item->putUint8Array(fragment.data(), static_cast<Uint32>(fragment.size())).good();
  });
}

// The object with an offset table naming each fragment a frame's first.
std::vector<char> WithOffsetTable(const std::vector<char>& dicom) {
  return WithSequence(dicom, [](DcmPixelSequence& seq) {
    std::vector<Uint8> table;
    Uint32 offset = 0;
    for (unsigned long i = 1; i < seq.card(); ++i) {
      DcmPixelItem* item = nullptr;
      if (seq.getItem(item, i).bad()) return false;
      for (int b = 0; b < 4; ++b) table.push_back(static_cast<Uint8>(offset >> (8 * b)));
      offset += 8 + item->getLength();
    }
    DcmPixelItem* first = nullptr;
    return seq.getItem(first, 0).good() && first->putUint8Array(table.data(), static_cast<Uint32>(table.size())).good();
  });
}

std::string ScratchFile(const std::string& name, const std::vector<char>& bytes) {
  std::string path = ::testing::TempDir() + "/" + name + "-" + std::to_string(::getpid()) + ".dcm";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Each step run in a child of its own, all at once, as a guard against a
// codec that never returns: what the step answered (below 128), or -1 when it
// has not ended within the (generous) bound; it is then killed.
std::vector<int> EndingWithin(const std::vector<std::function<int()>>& steps) {
  constexpr auto kBound = std::chrono::seconds(60);
  std::vector<pid_t> children;
  for (const auto& step : steps) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(step());
    children.push_back(pid);
  }
  std::vector<int> results(steps.size(), -1);
  std::vector<bool> ended(steps.size(), false);
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  size_t left = children.size();
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < children.size(); ++i) {
      int status = 0;
      if (ended[i] || children[i] <= 0 || ::waitpid(children[i], &status, WNOHANG) != children[i]) continue;
      ended[i] = true;
      --left;
      results[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (size_t i = 0; i < children.size(); ++i) {
    if (ended[i] || children[i] <= 0) continue;
    ::kill(children[i], SIGKILL);
    ::waitpid(children[i], nullptr, 0);
  }
  return results;
}

// ZekIVConvertImage so: 1 converted, 0 refused with an explanation.
std::vector<int> ConvertEndingWithin(const std::vector<char>& input, const std::vector<std::string>& commands) {
  std::vector<std::function<int()>> steps;
  for (const std::string& command : commands) {
    steps.push_back([&input, command] {
      char* out = nullptr;
      int length = 0;
      char* text = nullptr;
      // By name the file is the input.
      const bool byName = command.find("inputfile=") != std::string::npos;
      const int rc = ZekIVConvertImage(byName ? nullptr : input.data(), byName ? 0 : static_cast<int>(input.size()), command.c_str(),
                                       &out, &length, &text);
      return rc == 1 ? 1 : rc == 0 && text != nullptr ? 0 : 3;
    });
  }
  return EndingWithin(steps);
}

// The fixture's JPEG stream, after its start of image: where its first
// segment ends and where its frame header starts.
size_t FirstSegmentEnd(const std::vector<Uint8>& f) { return 4 + (size_t(f[4]) << 8 | f[5]); }
size_t FrameHeaderAt(const std::vector<Uint8>& f) {
  size_t at = 2;
  while (at + 4 <= f.size() && !(f[at + 1] >= 0xC0 && f[at + 1] <= 0xC3)) at += 2 + (size_t(f[at + 2]) << 8 | f[at + 3]);
  return at;
}
void Insert(std::vector<Uint8>& f, size_t at, std::vector<Uint8> bytes) {
  f.insert(f.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
}

// DCMTK's JPEG decoders scan a frame's first fragment from marker to marker for
// its precision before libjpeg reads it, and that scan never moves past TEM
// (FF01): a legal stream with one spins a core for ever. The converter walks
// the fragment exactly as that scan does and refuses where it would spin or not
// reach the frame header; where the scan and libjpeg go on (fill bytes, RSTn),
// the image converts.
TEST(JpegMarkers, TheCodecsScanIsWalkedAsTheyWalkIt) {
  const std::vector<char> good =
      zek::imrisk::testing::MakeDicom({.rows = 16, .columns = 16, .transferSyntax = "1.2.840.10008.1.2.4.50"});
  struct Case {
    const char* name;
    std::function<void(std::vector<Uint8>&)> edit;
    int expected;  // for every output
  } cases[] = {
      {"as made", [](std::vector<Uint8>&) {}, 1},
      {"TEM after the start of image", [](std::vector<Uint8>& f) { Insert(f, 2, {0xFF, 0x01}); }, 0},
      {"TEM between two segments", [](std::vector<Uint8>& f) { Insert(f, FirstSegmentEnd(f), {0xFF, 0x01}); }, 0},
      {"TEM before the frame header", [](std::vector<Uint8>& f) { Insert(f, FrameHeaderAt(f), {0xFF, 0x01}); }, 0},
      // Read as a segment of 0xFF01 bytes this reaches the frame header; the
      // codec steps two bytes over the reserved marker onto TEM.
      {"TEM after a reserved marker",
       [](std::vector<Uint8>& f) {
         std::vector<Uint8> bytes = {0xFF, 0x30, 0xFF, 0x01};
         bytes.resize(2 + 0xFF01, 0);
         Insert(f, 2, bytes);
       },
       0},
      {"fill bytes before a marker", [](std::vector<Uint8>& f) { Insert(f, 2, {0xFF, 0xFF, 0xFF}); }, 1},
      {"restart marker before the frame header", [](std::vector<Uint8>& f) { Insert(f, 2, {0xFF, 0xD0}); }, 1},
      {"reserved marker FF02", [](std::vector<Uint8>& f) { Insert(f, 2, {0xFF, 0x02}); }, 0},
      {"reserved marker FF30", [](std::vector<Uint8>& f) { Insert(f, 2, {0xFF, 0x30}); }, 0},  // libjpeg refuses it
      {"reserved marker FFBF", [](std::vector<Uint8>& f) { Insert(f, 2, {0xFF, 0xBF}); }, 0},
      {"segment cut short", [](std::vector<Uint8>& f) { f.resize(FirstSegmentEnd(f) - 2); }, 0},
      {"segment of length 0", [](std::vector<Uint8>& f) { f[4] = f[5] = 0; }, 0},
      {"frame header of precision 0", [](std::vector<Uint8>& f) { f[FrameHeaderAt(f) + 4] = 0; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<char> blob = WithFirstFragment(good, c.edit);
    ASSERT_FALSE(blob.empty());
    const std::string path = ScratchFile("imrisk_jpeg_scan", blob);
    const std::vector<std::string> commands = {"output=1", "output=8", "output=15;inputfile=" + path};
    const std::vector<int> results = ConvertEndingWithin(blob, commands);
    std::remove(path.c_str());
    for (size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(results[i], c.expected) << commands[i];
  }
}

// The offset table names each frame's first fragment, and the codec scans
// that one when it decodes the frame, whether it starts an image or not (the
// decoder of one frame, as the viewer's engine uses it): one that would hold
// the scan is refused though it starts none.
TEST(JpegMarkers, AFrameStartTheScanSpinsOnIsRefusedThoughItStartsNoImage) {
  const std::vector<char> good = WithOffsetTable(
      zek::imrisk::testing::MakeDicom({.rows = 16, .columns = 16, .frames = 3, .transferSyntax = "1.2.840.10008.1.2.4.50"}));
  ASSERT_FALSE(good.empty());
  // The second frame's start of image made TEM, its length kept.
  const std::vector<char> bad = WithFirstFragment(good, [](std::vector<Uint8>& f) { f[1] = 0x01; }, 2);
  ASSERT_FALSE(bad.empty());
  auto decodeSecondFrame = [](const std::vector<char>& dicom) {
    return [&dicom] {
      CZekDSAttributeCollection* read = nullptr;
      if (!CZekDSAttributeGenerator::GenerateDicomAttributeCollectionFromStreamBuffer(
              reinterpret_cast<const uint8_t*>(dicom.data()), static_cast<int>(dicom.size()), &read))
        return 3;
      std::unique_ptr<CZekDSAttributeCollection> attributes(read);
      CZekDSAttributeCollection one(*attributes, 1, true);
      tagSZekIPPLoadableBuffer buffer{};
      buffer.m_nTransferSyntax = one.GetTransferSyntax();
      buffer.m_bEncapsulated = 1;
      buffer.m_nFrame = 1;
      buffer.m_pLoaded = reinterpret_cast<const BYTE*>(dicom.data()) + one.GetPixelOffset();
      const int64_t count = one.GetPixelCount();
      buffer.m_nLoadedLength = static_cast<INT>(count >= 0 ? count : static_cast<int64_t>(dicom.size()) - one.GetPixelOffset());
      CZekIPData* decoded = nullptr;
      std::string error;
      const bool ok = ZekDSDecodePixels(one, buffer, &decoded, error);
      delete decoded;
      return ok ? 1 : 0;
    };
  };
  EXPECT_EQ(EndingWithin({decodeSecondFrame(good), decodeSecondFrame(bad)}), (std::vector<int>{1, 0}));
  EXPECT_EQ(ConvertEndingWithin(bad, {"output=1;frame=2", "output=8"}), (std::vector<int>{0, 0}));
}

// A JPEG stream is wrapped in a DICOM object only when DCMTK's scan reaches its
// frame header: what the converter writes, it (and every viewer on DCMTK) can
// read back.
TEST(JpegMarkers, AStreamTheScanSpinsOnIsNotWrapped) {
  const std::vector<char> good =
      zek::imrisk::testing::MakeDicom({.rows = 16, .columns = 16, .transferSyntax = "1.2.840.10008.1.2.4.50"});
  std::vector<char> stream = zek::imrisk::testing::FirstFragment(good);
  ASSERT_GT(stream.size(), 4u);
  EXPECT_EQ(ConvertEndingWithin(stream, {"output=9"}), std::vector<int>{1});
  const char tem[] = {'\xFF', '\x01'};
  stream.insert(stream.begin() + 2, tem, tem + 2);
  EXPECT_EQ(ConvertEndingWithin(stream, {"output=9"}), std::vector<int>{0});
}

// A JPEG frame whose markers do not walk to its frame header (its frame
// header's marker made TEM): refused before any codec sees it, on every output
// that would decode it, the thumbnail by name too, whichever road the image
// takes there (grey straight to the codec; colour, palette and signed through
// the image toolkit).
TEST(JpegMarkers, AFrameWhoseMarkersDoNotReachItsHeaderIsRefusedNotScanned) {
  struct Case {
    int samples;
    const char* syntax;
    const char* photometric;
    bool signedPixels;
    char header;  // the frame header's marker of the first fragment
  } cases[] = {
      {1, "1.2.840.10008.1.2.4.70", "", false, '\xC3'},
      {3, "1.2.840.10008.1.2.4.50", "", false, '\xC0'},
      {1, "1.2.840.10008.1.2.4.70", "PALETTE COLOR", false, '\xC3'},
      {1, "1.2.840.10008.1.2.4.70", "", true, '\xC3'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.syntax) + " " + c.photometric + (c.signedPixels ? " signed" : ""));
    const bool palette = std::string(c.photometric) == "PALETTE COLOR";
    std::vector<char> blob = zek::imrisk::testing::MakeDicom({.rows = 16,
                                                              .columns = 16,
                                                              .samples = c.samples,
                                                              .frames = 3,
                                                              .signedPixels = c.signedPixels,
                                                              .transferSyntax = c.syntax,
                                                              .photometric = c.photometric,
                                                              .paletteDataEntries = palette ? 256 : 0});
    const std::string path = ScratchFile("imrisk_jpeg_marker", blob);
    const std::vector<std::string> commands = {"output=12", "output=1", "output=8", "output=15;inputfile=" + path};
    // The same object as made converts on every output.
    EXPECT_EQ(ConvertEndingWithin(blob, commands), std::vector<int>(commands.size(), 1));
    const char sof[] = {'\xFF', c.header};
    auto at = std::search(blob.begin(), blob.end(), sof, sof + 2);
    ASSERT_NE(at, blob.end());
    at[1] = '\x01';  // a marker without a segment, then the header's length bytes
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(blob.data(), static_cast<std::streamsize>(blob.size()));
    EXPECT_EQ(ConvertEndingWithin(blob, commands), std::vector<int>(commands.size(), 0));
    std::remove(path.c_str());
  }
}

// A JPEG 2000 codestream of one empty tile, one resolution, 8-bit grey, that
// declares any geometry and tiling: 82 bytes with one tile.
std::vector<char> EmptyCodestream(uint32_t columns, uint32_t rows, uint32_t tile = 0) {
  std::vector<char> v;
  auto u8 = [&](unsigned x) { v.push_back(static_cast<char>(x)); };
  auto u16 = [&](unsigned x) { u8(x >> 8); u8(x & 0xFF); };
  auto u32 = [&](uint32_t x) { u16(x >> 16); u16(x & 0xFFFF); };
  u16(0xFF4F);                                                      // SOC
  u16(0xFF51), u16(41), u16(0), u32(columns), u32(rows), u32(0), u32(0);  // SIZ
  u32(tile != 0 ? tile : columns), u32(tile != 0 ? tile : rows), u32(0), u32(0), u16(1), u8(7), u8(1), u8(1);
  u16(0xFF52), u16(12), u8(0), u8(0), u16(1), u8(0), u8(0), u8(4), u8(4), u8(0), u8(1);  // COD: no levels, 5/3
  u16(0xFF5C), u16(4), u8(0x40), u8(8 << 3);                                          // QCD: no quantisation
  u16(0xFF90), u16(10), u16(0), u32(12 + 2 + 1), u8(0), u8(1);                         // SOT
  u16(0xFF93), u8(0);                                                                  // SOD, one empty packet
  u16(0xFFD9);                                                                         // EOC
  return v;
}

// A codestream declares its own geometry: checked against the object's before
// OpenJPEG reads more than its header. An 82-byte codestream declaring
// 11585 x 11585 inside an object of under a kilobyte that says 8 x 8, or one
// declaring 65,535 tiles, is refused without a block near what it declares.
TEST(Jpeg2000, ACodestreamIsCheckedAgainstItsObjectBeforeItIsDecoded) {
  if (!WatchBlocks()) GTEST_SKIP() << "needs the sanitizers' allocator hooks";
  constexpr size_t kHeld = size_t(64) << 20;
  struct Case {
    const char* name;
    int rows, columns;
    std::vector<char> codestream;
    int expected;
  } cases[] = {
      {"as declared", 8, 8, EmptyCodestream(8, 8), 1},
      {"larger than declared", 8, 8, EmptyCodestream(11585, 11585), 0},
      {"a tile per sample", 257, 255, EmptyCodestream(255, 257, 1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A lossless JPEG 2000 object made by the converter, its codestream replaced.
    const zek::imrisk::testing::Result j2k =
        zek::imrisk::testing::Convert(zek::imrisk::testing::MakeDicom({.rows = c.rows, .columns = c.columns}), "output=11");
    ASSERT_EQ(j2k.rc, 1) << j2k.explanation;
    const std::vector<char> blob =
        WithFirstFragment(j2k.output, [&](std::vector<Uint8>& f) { f.assign(c.codestream.begin(), c.codestream.end()); });
    ASSERT_FALSE(blob.empty());
    const std::string path = ScratchFile("imrisk_j2k_size", blob);
    for (const std::string& command :
         std::vector<std::string>{"output=8", "output=1", "output=12", "output=13", "output=15;inputfile=" + path}) {
      g_largestBlock = 0;
      char* out = nullptr;
      int length = 0;
      char* text = nullptr;
      const bool byName = command.find("inputfile") != std::string::npos;
      const int rc = ZekIVConvertImage(byName ? nullptr : blob.data(), byName ? 0 : static_cast<int>(blob.size()), command.c_str(),
                                       &out, &length, &text);
      EXPECT_EQ(rc, c.expected) << command << ": " << (text ? text : "");
      EXPECT_LT(g_largestBlock.load(), kHeld) << command;
      std::free(out);
      std::free(text);
    }
    std::remove(path.c_str());
  }
}

// Our wavelet streams are bounded by their own bytes: a 90-byte stream whose
// codestream declares 11585 x 11585 is refused before it is decoded (it was
// handed back as a 134 MB region). The packer pads what would expand more, so
// a flat image still comes back.
TEST(Jpeg2000, AWaveletStreamExpandsToABoundedMultipleOfItsBytes) {
  if (!WatchBlocks()) GTEST_SKIP() << "needs the sanitizers' allocator hooks";
  std::vector<char> blob = {'Z', 'K', 'W', 'V', 1, 0, 0, 0};
  const std::vector<char> code = EmptyCodestream(11585, 11585);
  blob.insert(blob.end(), code.begin(), code.end());
  ASSERT_EQ(blob.size(), 90u);
  g_largestBlock = 0;
  char* out = nullptr;
  int length = 0;
  char* text = nullptr;
  EXPECT_EQ(ZekIVConvertImage(blob.data(), static_cast<int>(blob.size()), "output=1", &out, &length, &text), 0);
  EXPECT_LT(g_largestBlock.load(), size_t(64) << 20);
  std::free(out);
  std::free(text);

  CZekIVImageConverterEngine engine;
  for (int ratio : {10, 400}) {
    SCOPED_TRACE(ratio);
    CZekIVReturnMessage msg;
    std::vector<BYTE> flat(512 * 512, 0);
    tagSZekIcRawRegion region{24, 8, 0, 512, 512, 512, 0, 2, 9, {}};
    char* wave = nullptr;
    int waveLength = 0;
    ASSERT_TRUE(engine.ConvertRawDataToWaveletBlob(flat.data(), static_cast<int>(flat.size()), &region, ratio, &wave, &waveLength, msg))
        << msg.GetText();
    BYTE* raw = nullptr;
    int rawLength = 0;
    tagSZekIcRawRegion back{};
    EXPECT_TRUE(engine.ConvertWaveletBlobToRawData(wave, waveLength, &raw, &rawLength, &back, msg)) << msg.GetText();
    EXPECT_EQ(rawLength, 512 * 512);
    if (raw != nullptr && rawLength == 512 * 512) {
      EXPECT_TRUE(std::all_of(raw, raw + rawLength, [](BYTE b) { return b == 0; }));
    }
    std::free(raw);
    std::free(wave);
  }
}

// Streams of flat regions written before the packer padded them are a few
// hundred bytes at any size (a flat 512 x 512 grey one: 201 bytes, 1304 raw
// bytes per byte): they are read back, up to the floor the expander takes
// whatever a stream's bytes.
TEST(Jpeg2000, AFlatRegionPackedWithoutPaddingIsReadBack) {
  if (!WatchBlocks()) GTEST_SKIP() << "needs the sanitizers' allocator hooks";
  CZekIVImageConverterEngine engine;
  struct Case {
    int side, components, precision;
  } cases[] = {{1024, 1, 8}, {512, 1, 16}, {512, 3, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.side) + " x " + std::to_string(c.components) + " x " + std::to_string(c.precision));
    ZekIcJ2kImage image;
    image.nColumns = image.nRows = c.side;
    image.nComponents = c.components;
    image.nPrecision = c.precision;
    image.samples.assign(size_t(c.side) * c.side * c.components, 77);
    std::vector<uint8_t> code;
    ASSERT_TRUE(ZekIcJ2kEncode(image, true, 10, code));
    const int bytes = c.components == 3 ? 3 : c.precision / 8;
    ASSERT_GT(uint64_t(c.side) * c.side * bytes, kZekIcWaveletMaxExpansion * code.size());  // as the packer wrote it
    std::vector<char> wave = {'Z', 'K', 'W', 'V', 1, 0, 0, 0};
    wave.insert(wave.end(), code.begin(), code.end());
    g_largestBlock = 0;
    CZekIVReturnMessage msg;
    BYTE* raw = nullptr;
    int rawLength = 0;
    tagSZekIcRawRegion back{};
    EXPECT_TRUE(engine.ConvertWaveletBlobToRawData(wave.data(), static_cast<int>(wave.size()), &raw, &rawLength, &back, msg))
        << msg.GetText();
    EXPECT_EQ(rawLength, c.side * c.side * bytes);
    EXPECT_EQ(back.m_nColumns, c.side);
    EXPECT_EQ(back.m_nRows, c.side);
    EXPECT_LT(g_largestBlock.load(), size_t(64) << 20);
    std::free(raw);
  }
  // The floor's own worst case: a stream of a few bytes declaring all of it.
  std::vector<char> wave = {'Z', 'K', 'W', 'V', 1, 0, 0, 0};
  const std::vector<char> code = EmptyCodestream(1024, 1024);
  wave.insert(wave.end(), code.begin(), code.end());
  g_largestBlock = 0;
  CZekIVReturnMessage msg;
  BYTE* raw = nullptr;
  int rawLength = 0;
  tagSZekIcRawRegion back{};
  (void)engine.ConvertWaveletBlobToRawData(wave.data(), static_cast<int>(wave.size()), &raw, &rawLength, &back, msg);
  EXPECT_LT(g_largestBlock.load(), size_t(8) << 20);
  std::free(raw);
}

}  // namespace


namespace {

// A JPEG frame header declares its own geometry: libjpeg sets up what it
// declares (a progressive frame: every coefficient of it) before DCMTK
// compares it with the object's frame. One that declares more samples than
// the object's frame is refused before any codec sees it (a 60000 x 60000
// progressive header in a 16 x 16 object made a 1 GB block).
TEST(JpegMarkers, AFrameHeaderLargerThanItsObjectIsRefusedBeforeTheCodec) {
  if (!WatchBlocks()) GTEST_SKIP() << "needs the sanitizers' allocator hooks";
  const std::vector<char> good =
      zek::imrisk::testing::MakeDicom({.rows = 16, .columns = 16, .samples = 3, .transferSyntax = "1.2.840.10008.1.2.4.50"});
  struct Case {
    const char* name;
    Uint8 marker;
    unsigned lines, perLine;
    int expected;
  } cases[] = {
      {"as made", 0xC0, 16, 16, 1},
      {"fewer lines", 0xC0, 8, 16, 1},  // left to the codec, as before
      {"baseline, larger", 0xC0, 60000, 60000, 0},
      {"progressive, larger", 0xC2, 60000, 60000, 0},
      {"progressive, one line longer", 0xC2, 16, 17, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<char> blob = WithFirstFragment(good, [&](std::vector<Uint8>& f) {
      const size_t at = FrameHeaderAt(f);
      f[at + 1] = c.marker;
      f[at + 5] = static_cast<Uint8>(c.lines >> 8), f[at + 6] = static_cast<Uint8>(c.lines);
      f[at + 7] = static_cast<Uint8>(c.perLine >> 8), f[at + 8] = static_cast<Uint8>(c.perLine);
    });
    ASSERT_FALSE(blob.empty());
    const std::string path = ScratchFile("imrisk_jpeg_size", blob);
    for (const std::string& command : std::vector<std::string>{"output=8", "output=1", "output=15;inputfile=" + path}) {
      g_largestBlock = 0;
      char* out = nullptr;
      int length = 0;
      char* text = nullptr;
      const bool byName = command.find("inputfile") != std::string::npos;
      const int rc = ZekIVConvertImage(byName ? nullptr : blob.data(), byName ? 0 : static_cast<int>(blob.size()), command.c_str(),
                                       &out, &length, &text);
      EXPECT_EQ(rc, c.expected) << command << ": " << (text ? text : "");
      EXPECT_LT(g_largestBlock.load(), size_t(64) << 20) << command;
      std::free(out);
      std::free(text);
    }
    std::remove(path.c_str());
  }
}

// Fragments may end anywhere in a frame's stream, inside its frame header too:
// libjpeg reads the header on into the next fragment. Such an image converts,
// and the header's geometry, wherever it lies, is still held to the object's.
TEST(JpegMarkers, AFrameHeaderSplitAcrossFragmentsIsReadWhole) {
  if (!WatchBlocks()) GTEST_SKIP() << "needs the sanitizers' allocator hooks";
  const std::vector<char> good =
      zek::imrisk::testing::MakeDicom({.rows = 16, .columns = 16, .samples = 3, .transferSyntax = "1.2.840.10008.1.2.4.50"});
  struct Case {
    const char* name;
    Uint8 marker;
    unsigned lines, perLine;
    size_t cut;  // bytes of the frame header left in the first fragment
    int expected;
  } cases[] = {
      {"precision in the first fragment, lines on", 0xC0, 16, 16, 5, 1},
      {"one line byte in the first fragment", 0xC0, 16, 16, 6, 1},
      {"all but the components", 0xC0, 16, 16, 9, 1},
      {"progressive, larger, split", 0xC2, 60000, 60000, 5, 0},
      {"progressive, larger, split after the lines", 0xC2, 60000, 60000, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<char> blob = WithSequence(good, [&](DcmPixelSequence& seq) {
      DcmPixelItem* item = nullptr;
      Uint8* bytes = nullptr;
      if (seq.getItem(item, 1).bad() || item->getUint8Array(bytes).bad()) return false;
      std::vector<Uint8> f(bytes, bytes + item->getLength());
      const size_t at = FrameHeaderAt(f);
      f[at + 1] = c.marker;
      f[at + 5] = static_cast<Uint8>(c.lines >> 8), f[at + 6] = static_cast<Uint8>(c.lines);
      f[at + 7] = static_cast<Uint8>(c.perLine >> 8), f[at + 8] = static_cast<Uint8>(c.perLine);
      // An odd cut is made even by a fill byte before the frame header,
      // which the scan and libjpeg step over.
      size_t cut = at + c.cut;
      if (cut % 2 != 0) Insert(f, at, {0xFF}), ++cut;
      std::vector<std::vector<Uint8>> fragments = {std::vector<Uint8>(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(cut)),
                                                   std::vector<Uint8>(f.begin() + static_cast<std::ptrdiff_t>(cut), f.end())};
      if (fragments[1].size() % 2 != 0) fragments[1].push_back(0);
      while (seq.card() > 1) {
        DcmPixelItem* gone = nullptr;
        if (seq.remove(gone, seq.card() - 1).bad()) return false;
        delete gone;
      }
      for (const auto& fragment : fragments) {
        auto* added = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
        if (added->putUint8Array(fragment.data(), static_cast<Uint32>(fragment.size())).bad() || seq.insert(added).bad()) return false;
      }
      return true;
    });
    ASSERT_FALSE(blob.empty());
    const std::string path = ScratchFile("imrisk_jpeg_split", blob);
    for (const std::string& command : std::vector<std::string>{"output=8", "output=1", "output=15;inputfile=" + path}) {
      g_largestBlock = 0;
      char* out = nullptr;
      int length = 0;
      char* text = nullptr;
      const bool byName = command.find("inputfile") != std::string::npos;
      const int rc = ZekIVConvertImage(byName ? nullptr : blob.data(), byName ? 0 : static_cast<int>(blob.size()), command.c_str(),
                                       &out, &length, &text);
      EXPECT_EQ(rc, c.expected) << command << ": " << (text ? text : "");
      EXPECT_LT(g_largestBlock.load(), size_t(64) << 20) << command;
      std::free(out);
      std::free(text);
    }
    std::remove(path.c_str());
  }
}

}  // namespace
