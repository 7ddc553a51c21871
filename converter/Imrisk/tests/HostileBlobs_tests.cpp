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
#include <NestedObjects.h>
#include <WatchedArrays.h>
#include <ZekFuzzSeeds/DicomShapes.h>
#include <Solvaine/ZekIcJ2k.h>
#include <Wrothe/Wrothe.h>
#include <dicomscan/dicomscan.h>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <iterator>

// Array allocations of this program are watched: DCMTK makes value blocks with
// new (std::nothrow) T[n].
using zek::dicomscan::testing::g_largestArray;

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

// The object with its dataset changed by `edit`.
std::vector<char> WithDataset(const std::vector<char>& dicom, const std::function<bool(DcmDataset&)>& edit) {
  DcmFileFormat file;
  DcmInputBufferStream in;
  in.setBuffer(dicom.data(), static_cast<offile_off_t>(dicom.size()));
  in.setEos();
  file.transferInit();
  const bool read = file.read(in).good();
  file.transferEnd();
  if (!read) return {};
  const E_TransferSyntax xfer = file.getDataset()->getOriginalXfer();
  if (!edit(*file.getDataset())) return {};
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

// The object with its pixel sequence changed by `edit`.
std::vector<char> WithSequence(const std::vector<char>& dicom, const std::function<bool(DcmPixelSequence&)>& edit) {
  return WithDataset(dicom, [&](DcmDataset& d) {
    DcmElement* e = nullptr;
    DcmPixelSequence* seq = nullptr;
    return d.findAndGetElement(DCM_PixelData, e).good() &&
           static_cast<DcmPixelData*>(e)->getEncapsulatedRepresentation(d.getOriginalXfer(), nullptr, seq).good() && edit(*seq);
  });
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

// Converts `blob` by each of `commands` (one naming "inputfile=" reads the
// file the blob was written to): each answers `expected`, and none makes a
// block of `bound` bytes or more.
void ExpectEveryRoad(const std::vector<char>& blob, const std::vector<std::string>& commands, int expected, size_t bound) {
  for (const std::string& command : commands) {
    g_largestBlock = 0;
    char* out = nullptr;
    int length = 0;
    char* text = nullptr;
    const bool byName = command.find("inputfile") != std::string::npos;
    const int rc = ZekIVConvertImage(byName ? nullptr : blob.data(), byName ? 0 : static_cast<int>(blob.size()), command.c_str(),
                                     &out, &length, &text);
    EXPECT_EQ(rc, expected) << command << ": " << (text ? text : "");
    EXPECT_LT(g_largestBlock.load(), bound) << command;
    std::free(out);
    std::free(text);
  }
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

// A multi-valued element is read once, however many values it holds: a DS or
// CS value in implicit VR may be as long as the object (here ~1.4 MB), and
// reading it value by value costs a pass over it per value. The windows go to
// outputs 1 and 2; the recorded lossy ratio and Image Type to the lossy
// recompression.
TEST(MultiValuedElements, AnElementOfManyValuesIsReadInOnePass) {
  constexpr size_t kValues = 200000;
  const auto many = [](const std::string& first, const std::string& rest) {
    std::string text = first;
    text.reserve(first.size() + kValues * (rest.size() + 1));
    for (size_t i = 1; i < kValues; ++i) text += "\\" + rest;
    return text;
  };
  const std::vector<char> plain =
      MakeDicom({.rows = 64, .columns = 64, .bitsAllocated = 16, .bitsStored = 16, .transferSyntax = "1.2.840.10008.1.2"});
  const auto with = [&](const DcmTagKey& tag, const std::string& value, const DcmTagKey& also = DcmTagKey(),
                        const std::string& alsoValue = {}) {
    return WithDataset(plain, [&](DcmDataset& d) {
      return d.putAndInsertString(tag, value.c_str()).good() &&
             (alsoValue.empty() || d.putAndInsertString(also, alsoValue.c_str()).good());
    });
  };
  // The first pair with a width is the window shown.
  const std::vector<char> windows = with(DCM_WindowCenter, many("40", "40"), DCM_WindowWidth, many("0", "200"));
  const std::vector<char> ratios = with(DCM_LossyImageCompressionRatio, many("3", "2"), DCM_LossyImageCompression, "01");
  const std::vector<char> types = with(DCM_ImageType, many("ORIGINAL", "AXIAL"));
  ASSERT_FALSE(windows.empty());
  ASSERT_FALSE(ratios.empty());
  ASSERT_FALSE(types.empty());
  const auto shows = [](const std::vector<char>& blob, const std::string& command, const std::string& text) {
    return [&blob, command, text] {
      const zek::imrisk::testing::Result r = zek::imrisk::testing::Convert(blob, command);
      return r.rc == 1 && r.explanation.find(text) != std::string::npos ? 1 : 0;
    };
  };
  // A lossy result is DERIVED with the source's later Image Type values.
  const auto keepsTypes = [&types] {
    char* out = nullptr;
    int length = 0;
    CZekIVReturnMessage msg;
    CZekIVImageConverterOptions options;
    options.SetOutputFormat(eZekIVBlobTypeDicomLossyJpeg);
    const bool ok = CZekIVImageConverterEngine().ConvertDicomBlobToDicomBlob(types.data(), static_cast<int>(types.size()),
                                                                              options, &out, &length, msg);
    const std::string bytes(out, ok && out != nullptr ? static_cast<size_t>(length) : 0);
    std::free(out);
    return bytes.find("DERIVED\\AXIAL\\AXIAL") != std::string::npos ? 1 : 0;
  };
  EXPECT_EQ(EndingWithin({shows(windows, "output=2", "windowwidth=200;windowlevel=40"),
                          shows(windows, "output=1", "windowwidth=200;windowlevel=40"), shows(ratios, "output=9", ""),
                          keepsTypes}),
            (std::vector<int>{1, 1, 1, 1}));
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
    ExpectEveryRoad(blob, {"output=8", "output=1", "output=12", "output=13", "output=15;inputfile=" + path}, c.expected, kHeld);
    std::remove(path.c_str());
  }
}

// A 512 x 512 8-bit grey codestream of one tile, five levels, no data but
// empty packets. `hostile` is a coding of 2 x 2 precincts and `layers` layers:
// in the main header, in the tile-part header, in a second tile-part's header,
// or as a component's coding (COC) in the tile-part header.
enum class Where { Nowhere, Main, MainAfterUnknownMarker, TilePart, SecondTilePart, ComponentInTilePart };
std::vector<char> PrecinctCodestream(Where where, unsigned layers) {
  std::vector<char> v;
  auto u8 = [&](unsigned x) { v.push_back(static_cast<char>(x)); };
  auto u16 = [&](unsigned x) { u8(x >> 8); u8(x & 0xFF); };
  auto u32 = [&](uint32_t x) { u16(x >> 16); u16(x & 0xFFFF); };
  auto cod = [&](bool hostile) {
    u16(0xFF52), u16(hostile ? 18 : 12), u8(hostile ? 1 : 0), u8(0), u16(hostile ? layers : 1), u8(0);
    u8(5), u8(4), u8(4), u8(0), u8(1);  // five levels, 64 x 64 code-blocks, 5/3
    for (int r = 0; hostile && r < 6; ++r) u8(0x11);
  };
  auto coc = [&] {
    u16(0xFF53), u16(15), u8(0), u8(1), u8(5), u8(4), u8(4), u8(0), u8(1);
    for (int r = 0; r < 6; ++r) u8(0x11);
  };
  u16(0xFF4F);
  u16(0xFF51), u16(41), u16(0), u32(512), u32(512), u32(0), u32(0), u32(512), u32(512), u32(0), u32(0), u16(1), u8(7), u8(1), u8(1);
  cod(where == Where::Main);
  if (where == Where::MainAfterUnknownMarker) {
    // A marker OpenJPEG does not know: it steps two bytes at a time to the next
    // one it knows, so the "length" here does not hide the coding after it.
    u16(0xFF4E), u16(2 + 18);
    cod(true);
  }
  u16(0xFF5C), u16(19), u8(0x40);  // QCD: no quantisation, 16 bands
  for (int b = 0; b < 16; ++b) u8(8 << 3);
  auto tilePart = [&](unsigned part, unsigned parts, bool withCod, bool withCoc) {
    const size_t at = v.size();
    u16(0xFF90), u16(10), u16(0), u32(0), u8(part), u8(parts);
    if (withCod) cod(true);
    if (withCoc) coc();
    u16(0xFF93);
    for (int i = 0; i < 16; ++i) u8(0);  // empty packets
    const uint32_t psot = static_cast<uint32_t>(v.size() - at);
    for (int i = 0; i < 4; ++i) v[at + 6 + i] = static_cast<char>(psot >> (24 - 8 * i));
  };
  const bool two = where == Where::SecondTilePart;
  tilePart(0, two ? 2 : 1, where == Where::TilePart, where == Where::ComponentInTilePart);
  if (two) tilePart(1, 2, true, false);
  u16(0xFFD9);
  return v;
}

// What a codestream's coding declares is checked against its bytes before
// OpenJPEG sets a tile up: every precinct gets its state, every packet an
// entry, read or not. 140 bytes declaring 2 x 2 precincts in 512 x 512 with 100
// layers made a 79 MB block (1,000 layers: 787 MB, 26 s); with one layer they
// converted, holding about 129 MB. The coding is found wherever OpenJPEG reads
// it: the main header, any tile-part header, a component's own coding.
TEST(Jpeg2000, ACodingDeclaringMorePacketsThanItsBytesHoldIsRefused) {
  if (!WatchBlocks()) GTEST_SKIP() << "needs the sanitizers' allocator hooks";
  struct Case {
    const char* name;
    Where where;
    unsigned layers;
    int expected;
  } cases[] = {
      {"whole-tile precincts", Where::Nowhere, 1, 1},
      {"main header, one layer", Where::Main, 1, 0},
      {"main header", Where::Main, 100, 0},
      {"main header, after an unknown marker", Where::MainAfterUnknownMarker, 100, 0},
      {"tile-part header", Where::TilePart, 100, 0},
      {"second tile-part header", Where::SecondTilePart, 100, 0},
      {"a component's coding in the tile-part header", Where::ComponentInTilePart, 1, 0},
  };
  const zek::imrisk::testing::Result j2k =
      zek::imrisk::testing::Convert(zek::imrisk::testing::MakeDicom({.rows = 512, .columns = 512}), "output=11");
  ASSERT_EQ(j2k.rc, 1) << j2k.explanation;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<char> code = PrecinctCodestream(c.where, c.layers);
    const std::vector<char> blob = WithFirstFragment(j2k.output, [&](std::vector<Uint8>& f) { f.assign(code.begin(), code.end()); });
    ASSERT_FALSE(blob.empty());
    const std::string path = ScratchFile("imrisk_j2k_packets", blob);
    ExpectEveryRoad(blob, {"output=8", "output=15;inputfile=" + path}, c.expected, size_t(64) << 20);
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
// the object's frame, or a precision above its Bits Allocated, is refused
// before any codec sees it (a 60000 x 60000 progressive header in a 16 x 16
// object made a 1 GB block).
TEST(JpegMarkers, AFrameHeaderLargerThanItsObjectIsRefusedBeforeTheCodec) {
  if (!WatchBlocks()) GTEST_SKIP() << "needs the sanitizers' allocator hooks";
  const std::vector<char> good =
      zek::imrisk::testing::MakeDicom({.rows = 16, .columns = 16, .samples = 3, .transferSyntax = "1.2.840.10008.1.2.4.50"});
  struct Case {
    const char* name;
    Uint8 marker;
    unsigned lines, perLine;
    int expected;
    Uint8 precision = 8;
  } cases[] = {
      {"as made", 0xC0, 16, 16, 1},
      // Smaller than the frame: the codec decoded it into the frame's buffer
      // and made up the rest, and a few bytes could claim any frame.
      {"fewer lines", 0xC0, 8, 16, 0},
      {"fewer columns", 0xC0, 16, 8, 0},
      {"baseline, larger", 0xC0, 60000, 60000, 0},
      {"progressive, larger", 0xC2, 60000, 60000, 0},
      {"progressive, one line longer", 0xC2, 16, 17, 0},
      // The codec picks its decoder and the bits it writes from the header's
      // precision: an 8-bit object came out as a 16-bit one.
      {"precision 12 in an 8-bit object", 0xC0, 16, 16, 0, 12},
      {"precision 43 in an 8-bit object", 0xC0, 16, 16, 0, 43},
  };
  // Lossless: the codec decodes whatever precision the header names, and the
  // object came out 16-bit (found by the fuzzers).
  const std::vector<char> lossless =
      zek::imrisk::testing::MakeDicom({.rows = 16, .columns = 16, .frames = 3, .transferSyntax = "1.2.840.10008.1.2.4.70"});
  for (Uint8 precision : {Uint8{8}, Uint8{12}, Uint8{43}}) {
    SCOPED_TRACE(precision);
    const std::vector<char> blob =
        WithFirstFragment(lossless, [&](std::vector<Uint8>& f) { f[FrameHeaderAt(f) + 4] = precision; });
    ASSERT_FALSE(blob.empty());
    for (const char* command : {"output=8", "output=13"}) {
      const zek::imrisk::testing::Result r = zek::imrisk::testing::Convert(blob, command);
      EXPECT_EQ(r.rc, precision == 8 ? 1 : 0) << command << ": " << r.explanation;
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<char> blob = WithFirstFragment(good, [&](std::vector<Uint8>& f) {
      const size_t at = FrameHeaderAt(f);
      f[at + 1] = c.marker;
      f[at + 4] = c.precision;
      f[at + 5] = static_cast<Uint8>(c.lines >> 8), f[at + 6] = static_cast<Uint8>(c.lines);
      f[at + 7] = static_cast<Uint8>(c.perLine >> 8), f[at + 8] = static_cast<Uint8>(c.perLine);
    });
    ASSERT_FALSE(blob.empty());
    const std::string path = ScratchFile("imrisk_jpeg_size", blob);
    ExpectEveryRoad(blob, {"output=8", "output=1", "output=13", "output=15;inputfile=" + path}, c.expected, size_t(64) << 20);
    std::remove(path.c_str());
  }
}

// The codec writes 8-bit samples for a frame of precision 8 whatever the
// object's Bits Allocated: into a 16-bit frame that made two source pixels of
// each value and a black lower half, with success. Refused on every road (the
// decoding chain straight into the image with Bits Stored 12, through the
// image toolkit with Bits Stored 8, the recompression, the thumbnail).
TEST(JpegMarkers, AFrameOfEightBitSamplesInASixteenBitObjectIsRefused) {
  for (const char* syntax : {"1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.50"}) {
    const std::vector<char> made = zek::imrisk::testing::MakeDicom({.rows = 16, .columns = 16, .transferSyntax = syntax});
    for (Uint16 stored : {Uint16{0}, Uint16{12}, Uint16{8}}) {
      SCOPED_TRACE(std::string(syntax) + ", bits stored " + std::to_string(stored));
      const std::vector<char> blob = stored == 0 ? made : WithDataset(made, [&](DcmDataset& d) {
        return d.putAndInsertUint16(DCM_BitsAllocated, 16).good() && d.putAndInsertUint16(DCM_BitsStored, stored).good() &&
               d.putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(stored - 1)).good();
      });
      ASSERT_FALSE(blob.empty());
      const std::string path = ScratchFile("imrisk_jpeg_width", blob);
      ExpectEveryRoad(blob, {"output=8", "output=1", "output=13", "output=15;inputfile=" + path}, stored == 0 ? 1 : 0,
                      size_t(64) << 20);
      std::remove(path.c_str());
    }
  }
}

// A JPEG frame costs what its frame header declares, for each of its scans: a
// scan of a few bytes walks every block, and a progressive frame holds every
// coefficient besides. Both are bounded by the frame's own bytes (a 68 KB
// object of 2000 scans held a converter for 26 s, one of 630 bytes declaring
// 6688 x 6688 held 218 MB); real progressive frames convert.
TEST(JpegMarkers, AFramesScansAndWhatItHoldsAreBoundedByItsBytes) {
  const struct {
    const char* name;
    unsigned rows, columns, scans;
    int expected;
  } cases[] = {
      {"one scan", 512, 512, 1, 1},
      {"32 scans", 512, 512, 32, 1},
      {"2000 scans", 512, 512, 2000, 0},
      {"one scan of 4096 x 4096 in a few hundred bytes", 4096, 4096, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<char> made = zek::imrisk::testing::MakeDicom({.rows = 16,
                                                                     .columns = 16,
                                                                     .transferSyntax = "1.2.840.10008.1.2.4.50",
                                                                     .declaredRows = static_cast<int>(c.rows),
                                                                     .declaredColumns = static_cast<int>(c.columns)});
    const std::vector<char> blob =
        WithFirstFragment(made, [&](std::vector<Uint8>& f) { f = zek::fuzz::seeds::ProgressiveJpeg(c.rows, c.columns, c.scans); });
    ASSERT_FALSE(blob.empty());
    const std::string path = ScratchFile("imrisk_jpeg_scans", blob);
    const std::vector<std::string> commands = {"output=8", "output=1", "output=13", "output=15;inputfile=" + path};
    const std::vector<int> results = ConvertEndingWithin(blob, commands);
    for (size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(results[i], c.expected) << commands[i];
    std::remove(path.c_str());
  }
  // A progressive frame as DCMTK codes it converts on every road.
  const std::vector<char> coded =
      zek::imrisk::testing::MakeDicom({.rows = 64, .columns = 64, .transferSyntax = "1.2.840.10008.1.2.4.55"});
  const std::string path = ScratchFile("imrisk_jpeg_progressive", coded);
  ExpectEveryRoad(coded, {"output=8", "output=1", "output=13", "output=15;inputfile=" + path}, 1, size_t(64) << 20);
  std::remove(path.c_str());
  // An object that says 6600 x 6600 16-bit samples over a 16 x 16 codestream:
  // refused before an image of the size it says is made (the decoding chain
  // made one of 87 MB first).
  if (WatchBlocks()) {
    const std::vector<char> says = zek::imrisk::testing::MakeDicom({.rows = 16,
                                                                     .columns = 16,
                                                                     .bitsAllocated = 16,
                                                                     .bitsStored = 16,
                                                                     .transferSyntax = "1.2.840.10008.1.2.4.70",
                                                                     .declaredRows = 6600,
                                                                     .declaredColumns = 6600});
    const std::string large = ScratchFile("imrisk_jpeg_says_large", says);
    ExpectEveryRoad(says, {"output=1", "output=8", "output=15;inputfile=" + large}, 0, size_t(64) << 20);
    std::remove(large.c_str());
  }
}

// A JPEG-LS frame codes a flat image in a few bytes a row: a 2.4 KB object
// held a 6688 x 6688 16-bit frame (455 MB at the converter's peak). Its frame
// is bounded by its codestream's bytes as the other codecs' are: refused
// before a block of the frame's size is made; one whose codestream is smaller
// than the object says (DCMTK refuses it, after making the frame) too; real
// images convert.
TEST(JpegLs, AFrameIsBoundedByItsCodestreamsBytes) {
  if (!WatchBlocks()) GTEST_SKIP() << "needs the sanitizers' allocator hooks";
  const struct {
    const char* name;
    zek::imrisk::testing::DicomSpec spec;
    int expected;
  } cases[] = {
      {"a real image", {.rows = 256, .columns = 256, .bitsAllocated = 16, .bitsStored = 16, .transferSyntax = "1.2.840.10008.1.2.4.80"}, 1},
      {"near lossless, three frames",
       {.rows = 128, .columns = 128, .bitsAllocated = 16, .bitsStored = 12, .frames = 3, .transferSyntax = "1.2.840.10008.1.2.4.81"},
       1},
      {"flat 4096 x 4096 16-bit in a few KB",
       {.rows = 4096, .columns = 4096, .bitsAllocated = 16, .bitsStored = 16, .transferSyntax = "1.2.840.10008.1.2.4.80",
        .rampLow = 1000, .rampHigh = 1001},
       0},
      {"16 x 16 under an object of 6600 x 6600",
       {.rows = 16, .columns = 16, .bitsAllocated = 16, .bitsStored = 16, .transferSyntax = "1.2.840.10008.1.2.4.80",
        .declaredRows = 6600, .declaredColumns = 6600},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<char> blob = zek::imrisk::testing::MakeDicom(c.spec);
    ASSERT_FALSE(blob.empty());
    if (c.expected == 0) {
      ASSERT_LT(blob.size(), size_t{16} << 10);
    }
    const std::string path = ScratchFile("imrisk_jpegls_flat", blob);
    const std::vector<std::string> commands = {"output=8", "output=1", "output=13", "output=15;inputfile=" + path, "output=2"};
    ExpectEveryRoad(blob, commands, c.expected, size_t(24) << 20);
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
    ExpectEveryRoad(blob, {"output=8", "output=1", "output=15;inputfile=" + path}, c.expected, size_t(64) << 20);
    std::remove(path.c_str());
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

// `image` with `elements` (explicit VR little endian, groups 0009 on) put
// after its group 0008, where they keep the tags' order as DCMTK reads it
// (its item takes a private creator only when it comes in order).
std::vector<char> AfterGroup8(const std::vector<char>& image, const std::vector<uint8_t>& elements) {
  const auto* b = reinterpret_cast<const uint8_t*>(image.data());
  size_t at = 132 + 12 + (b[140] | b[141] << 8 | b[142] << 16 | static_cast<size_t>(b[143]) << 24);
  while (at + 8 <= image.size() && (b[at] | b[at + 1] << 8) <= 0x0008) {
    const std::string vr(image.data() + at + 4, 2);
    const bool longLength = vr == "OB" || vr == "OW" || vr == "SQ" || vr == "UN" || vr == "UT";
    at += longLength ? 12 + (b[at + 8] | b[at + 9] << 8 | b[at + 10] << 16 | static_cast<size_t>(b[at + 11]) << 24)
                     : 8 + (b[at + 6] | b[at + 7] << 8);
  }
  std::vector<char> out(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), elements.begin(), elements.end());
  out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(at), image.end());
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

#include <ZekFuzzOracle/Oracle.h>
#include <dcmtk/dcmdata/dcdatset.h>

namespace {

// The dataset of a file written with a meta header (what follows it).
std::vector<uint8_t> DatasetOf(const std::vector<char>& file) {
  const auto* b = reinterpret_cast<const uint8_t*>(file.data());
  const size_t datasetAt = 132 + 12 + (b[140] | b[141] << 8 | b[142] << 16 | static_cast<size_t>(b[143]) << 24);
  return std::vector<uint8_t>(b + datasetAt, b + file.size());
}

// Each road in a child of its own, stopped at the generous bound: what it
// answered (1 converted, 0 refused) or -1.
// (Each road has a file of its own: they run at once.)
std::vector<int> RoadsEndingWithin(const std::vector<char>& object, const std::string& path) {
  std::vector<std::function<int()>> steps;
  for (size_t i = 0; i < std::size(kRoads); ++i) {
    const std::string own = path + "." + std::to_string(i);
    steps.push_back([&object, own, i] {
      const int rc = Through(kRoads[i], object, own).rc;
      std::remove(own.c_str());
      return rc;
    });
  }
  return EndingWithin(steps);
}

// A meta header DCMTK would read otherwise than the walk (another group
// length, another transfer syntax) is refused on every road, not read as a
// dataset the walk never walked; a sound one converts.
TEST(MetaHeader, EveryReaderRefusesOneReadTwoWays) {
  using ds::testing::MetaShape;
  const std::vector<uint8_t> dataset = DatasetOf(MakeDicom({.rows = 16, .columns = 16}));
  const std::string path = ::testing::TempDir() + "/meta_" + std::to_string(::getpid()) + ".dcm";
  const struct {
    const char* name;
    MetaShape shape;
    int expected;
  } cases[] = {
      {"sound", MetaShape::Sound, 1},
      {"group length of 8 bytes", MetaShape::GroupLengthOf8Bytes, 0},
      {"group length wrapping", MetaShape::GroupLengthWrapping, 0},
      {"syntax inside a meta sequence", MetaShape::SyntaxInSequence, 0},
      {"deflated syntax inside a meta sequence", MetaShape::DeflatedSyntaxInSequence, 0},
      {"syntax named twice", MetaShape::SyntaxTwice, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<char> file = Chars(ds::testing::WithMetaShape(dataset, "1.2.840.10008.1.2.1", c.shape));
    EXPECT_EQ(RoadsEndingWithin(file, path), std::vector<int>(std::size(kRoads), c.expected));
  }
  std::remove(path.c_str());
}

// A JPEG lossless 8 x 8 object with `empty` empty fragments after its frame's.
std::vector<char> WithEmptyFragments(size_t empty) {
  const std::vector<char> jpeg = MakeDicom({.rows = 8, .columns = 8, .transferSyntax = "1.2.840.10008.1.2.4.70"});
  return WithSequence(jpeg, [&](DcmPixelSequence& seq) {
    for (size_t i = 0; i < empty; ++i)
      if (seq.insert(new DcmPixelItem(DcmTag(DCM_Item, EVR_OB))).bad()) return false;
    return true;
  });
}

// What an object's structure costs is bounded by its size on every road:
// elements, items and fragments by the thousand are walked once (not fetched
// one by one from the head of DCMTK's lists), elements in descending order
// (DCMTK's insert walks back over every greater one) and a deflated object of
// millions of items (DCMTK builds about 250 bytes of each) are refused.
TEST(Structure, CountsConvertOrAreRefusedWithinABound) {
  const std::vector<char> image = MakeDicom({.rows = 16, .columns = 16});
  const std::string path = ::testing::TempDir() + "/structure_" + std::to_string(::getpid()) + ".dcm";
  const struct {
    const char* name;
    std::vector<char> object;
    int expected;
  } cases[] = {
      {"131,000 empty items", BeforePixels(image, ds::testing::EmptyItems(131000)), 1},
      {"100,000 empty elements", BeforePixels(image, ds::testing::EmptyElements(100000, false)), 1},
      {"100,000 empty elements, descending", BeforePixels(image, ds::testing::EmptyElements(100000, true)), 0},
      {"4,000,000 empty items, deflated", Deflated(BeforePixels(image, ds::testing::EmptyItems(4000000))), 0},
      // Each private element costs DCMTK a search of its item's creators.
      {"240 creators and the 61,440 elements they reserve", AfterGroup8(image, ds::testing::PrivateCreators(240, 64, 61440, false)),
       1},
      {"24,000 creators, then 2,000 elements", AfterGroup8(image, ds::testing::PrivateCreators(24000, 2, 2000, false)), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.object.empty());
    EXPECT_EQ(RoadsEndingWithin(c.object, path), std::vector<int>(std::size(kRoads), c.expected));
  }
  // Fragments: every output that walks them, the thumbnail by name too.
  const std::vector<char> fragments = WithEmptyFragments(40000);
  ASSERT_FALSE(fragments.empty());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(fragments.data(), static_cast<std::streamsize>(fragments.size()));
  EXPECT_EQ(ConvertEndingWithin(fragments, {"output=13", "output=1", "output=8", "output=15;inputfile=" + path}),
            (std::vector<int>{1, 1, 1, 1}));
  std::remove(path.c_str());
}

// What a deflated object makes a road hold is within the fuzz run's
// amplification multiple of its size for that road (64x + 48 MiB for the
// converter): a 60 KB object inflating to 60 MB, and an 18 MB one (16 MB of
// noise) whose Encapsulated Document inflates to 1016 MiB, refused before
// they are held.
TEST(Deflated, WhatARoadHoldsIsWithinItsMultipleOfTheObject) {
  if (!zek::fuzz::HeapMeterAvailable()) GTEST_SKIP() << "needs the sanitizers' allocator hooks";
  const std::vector<char> image = MakeDicom({.rows = 8, .columns = 8});
  const std::vector<uint8_t> dataset = DatasetOf(image);
  const char pixelTag[] = {'\xE0', '\x7F', '\x10', '\x00'};
  const size_t pixelsAt = static_cast<size_t>(
      std::search(dataset.begin(), dataset.end(), pixelTag, pixelTag + 4) - dataset.begin());
  const std::vector<uint8_t> tail(dataset.begin() + static_cast<std::ptrdiff_t>(pixelsAt), dataset.end());
  auto object = [&](size_t noise, uint32_t zeros) {
    std::vector<uint8_t> head(dataset.begin(), dataset.begin() + static_cast<std::ptrdiff_t>(pixelsAt));
    if (noise > 0) {
      std::vector<uint8_t> random(noise);
      uint32_t seed = 7;
      for (uint8_t& b : random) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
      ds::testing::PutElement(head, 0x0041, 0x1010, "OB", random);
    }
    // (0042,0011) Encapsulated Document, OB, `zeros` long.
    const uint8_t header[] = {0x42, 0x00, 0x11, 0x00, 'O', 'B', 0, 0, static_cast<uint8_t>(zeros), static_cast<uint8_t>(zeros >> 8),
                              static_cast<uint8_t>(zeros >> 16), static_cast<uint8_t>(zeros >> 24)};
    head.insert(head.end(), header, header + sizeof header);
    return Chars(ds::testing::WithMeta(ds::testing::DeflateWithZeros(head, zeros, tail), "1.2.840.10008.1.2.1.99"));
  };
  const zek::fuzz::AmplificationLimit limit{64, uint64_t{48} << 20, true};
  const std::string path = ::testing::TempDir() + "/amplified_" + std::to_string(::getpid()) + ".dcm";
  for (const std::vector<char>& blob : {object(0, 60u << 20), object(16u << 20, 1016u << 20)}) {
    SCOPED_TRACE(blob.size());
    for (const Road& road : kRoads) {
      SCOPED_TRACE(road.name);
      std::ofstream(path, std::ios::binary | std::ios::trunc).write(blob.data(), static_cast<std::streamsize>(blob.size()));
      uint64_t peak = 0;
      {
        zek::fuzz::AmplificationGuard guard(limit, blob.size(), zek::fuzz::AmplificationGuard::Mode::kRecord);
        Through(road, blob, path);
        peak = guard.PeakBytes();
      }
      EXPECT_LE(peak, limit.BytesFor(blob.size()));
    }
  }
  std::remove(path.c_str());
}

// `image`'s dataset reshaped by one of the fuzz run's DICOM shapes, as an
// explicit VR little endian object.
std::vector<char> ShapedBy(const std::vector<char>& image, const std::function<zek::fuzz::seeds::Bytes(const zek::fuzz::seeds::Bytes&)>& shape) {
  namespace seeds = zek::fuzz::seeds;
  return Chars(seeds::WithMeta(shape(DatasetOf(image)), seeds::kExplicitLittle));
}

// DCMTK keeps a copy of a private creator's text in every element the creator
// reserves, and in its item's cache each time the item offers it the creator
// (after each element read while the creator is the item's greatest tag, or
// for each repeat of the creator's tag), groups DICOM calls invalid included:
// such objects are refused on every road before DCMTK holds past the road's
// multiple of them.
TEST(PrivateCreators, WhatARoadHoldsIsWithinItsMultipleOfTheObject) {
  if (!zek::fuzz::HeapMeterAvailable()) GTEST_SKIP() << "needs the sanitizers' allocator hooks";
  namespace seeds = zek::fuzz::seeds;
  const std::vector<char> image = MakeDicom({.rows = 8, .columns = 8});
  const struct {
    const char* name;
    std::vector<char> plain;
  } cases[] = {
      {"8 long creators and the 2,048 elements they reserve", AfterGroup8(image, ds::testing::PrivateCreators(8, 65534, 2048, false))},
      {"8 long creators of group 0001 and the 2,048 elements they reserve",
       ShapedBy(image, [](const seeds::Bytes& d) { return seeds::WithInvalidGroupCreators(d, 8, 65534, 2048); })},
      {"a long creator, then 2,000 elements of its tag",
       ShapedBy(image, [](const seeds::Bytes& d) { return seeds::WithRepeatedCreator(d, 65534, 2000); })},
      {"a long creator as the greatest tag, then 2,000 elements",
       ShapedBy(image, [](const seeds::Bytes& d) { return seeds::WithGreatestCreator(d, 0x7FDF, 65534, 2000); })},
  };
  const zek::fuzz::AmplificationLimit limit{64, uint64_t{48} << 20, true};
  const std::string path = ::testing::TempDir() + "/creators_" + std::to_string(::getpid()) + ".dcm";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::vector<char>& blob : {c.plain, Deflated(c.plain)}) {
      SCOPED_TRACE(blob.size());
      for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        uint64_t peak = 0;
        {
          zek::fuzz::AmplificationGuard guard(limit, blob.size(), zek::fuzz::AmplificationGuard::Mode::kRecord);
          Through(road, blob, path);
          peak = guard.PeakBytes();
        }
        EXPECT_LE(peak, limit.BytesFor(blob.size()));
      }
    }
  }
  std::remove(path.c_str());
}

// A multi-frame object as large as the walk lets through: the thumbnail of one
// of its frames holds its attributes once, within the road's multiple.
TEST(PrivateCreators, AFramesThumbnailHoldsTheAttributesOnce) {
  if (!zek::fuzz::HeapMeterAvailable()) GTEST_SKIP() << "needs the sanitizers' allocator hooks";
  const std::vector<char> image = MakeDicom({.rows = 8, .columns = 8, .frames = 2});
  auto object = [&](size_t elements) { return AfterGroup8(image, ds::testing::PrivateCreators(8, 65534, elements, false)); };
  // The most elements under 8 long creators the attribute reader's walk lets through.
  size_t read = 0, refused = 2048;
  while (refused - read > 1) {
    const size_t mid = (read + refused) / 2;
    const std::vector<char> o = object(mid);
    (ds::CheckObject(reinterpret_cast<const uint8_t*>(o.data()), o.size(), true).empty() ? read : refused) = mid;
  }
  ASSERT_GT(read, 256u);
  const std::vector<char> blob = object(read);
  const zek::fuzz::AmplificationLimit limit{64, uint64_t{48} << 20, true};
  const std::string path = ::testing::TempDir() + "/frames_" + std::to_string(::getpid()) + ".dcm";
  uint64_t peak = 0;
  {
    zek::fuzz::AmplificationGuard guard(limit, blob.size(), zek::fuzz::AmplificationGuard::Mode::kRecord);
    Through(kRoads[4], blob, path);
    peak = guard.PeakBytes();
  }
  std::remove(path.c_str());
  EXPECT_LE(peak, limit.BytesFor(blob.size()));
}

// One frame of a multi-frame object, as a DICOM object of its own, holds the
// attributes once: at the edge of what the whole-object walk lets through
// (8 long creators and the elements they reserve, plain or deflated), each
// road stays within the multiple of the object it is allowed.
TEST(PrivateCreators, AFramesObjectHoldsTheAttributesOnce) {
  if (!zek::fuzz::HeapMeterAvailable()) GTEST_SKIP() << "needs the sanitizers' allocator hooks";
  const std::vector<char> image = MakeDicom({.rows = 8, .columns = 8, .frames = 2});
  const zek::fuzz::AmplificationLimit limit{64, uint64_t{48} << 20, true};
  const std::string path = ::testing::TempDir() + "/oneframe_" + std::to_string(::getpid()) + ".dcm";
  const Road roads[] = {{"blob, output 8", false, "output=8", false},
                        {"blob, output 13, frame 2", false, "output=13;frame=2", false},
                        {"by name, output 13, frame 2", true, "output=13;frame=2", false}};
  for (const bool deflate : {false, true}) {
    auto object = [&](size_t elements) {
      const std::vector<char> o = AfterGroup8(image, ds::testing::PrivateCreators(8, 65534, elements, false));
      return deflate ? Deflated(o) : o;
    };
    // The most elements under 8 long creators the whole-object walk lets through.
    size_t read = 0, refused = 2048;
    while (refused - read > 1) {
      const size_t mid = (read + refused) / 2;
      const std::vector<char> o = object(mid);
      (ds::CheckObject(reinterpret_cast<const uint8_t*>(o.data()), o.size(), false).empty() ? read : refused) = mid;
    }
    ASSERT_GT(read, 256u);
    const std::vector<char> blob = object(read);
    for (const Road& road : roads) {
      SCOPED_TRACE(std::string(road.name) + (deflate ? ", deflated" : ""));
      uint64_t peak = 0;
      zek::imrisk::testing::Result r;
      {
        zek::fuzz::AmplificationGuard guard(limit, blob.size(), zek::fuzz::AmplificationGuard::Mode::kRecord);
        r = Through(road, blob, path);
        peak = guard.PeakBytes();
      }
      EXPECT_EQ(r.rc, 1) << r.explanation;
      // The frame is written out once as an object of its own while the
      // attributes are held: that one copy of the object is the road's own.
      EXPECT_LE(peak, limit.BytesFor(blob.size()) + image.size() + ds::testing::PrivateCreators(8, 65534, read, false).size())
          << "size " << blob.size() << " elements " << read;
    }
  }
  std::remove(path.c_str());
}

// A sound deflated multi-frame object gives the same output by name as as a
// blob, for the outputs written as DICOM objects.
TEST(Deflated, AMultiFrameObjectConvertsTheSameByNameAsAsABlob) {
  const std::vector<char> blob = Deflated(MakeDicom({.rows = 8, .columns = 8, .frames = 2}));
  const std::string path = ::testing::TempDir() + "/deflated_" + std::to_string(::getpid()) + ".dcm";
  for (const char* command : {"output=8", "output=13;frame=2", "output=1"}) {
    SCOPED_TRACE(command);
    const zek::imrisk::testing::Result asBlob = Through({"blob", false, command, false}, blob, path);
    const zek::imrisk::testing::Result byName = Through({"by name", true, command, false}, blob, path);
    EXPECT_EQ(asBlob.rc, 1) << asBlob.explanation;
    EXPECT_EQ(byName.rc, 1) << byName.explanation;
    EXPECT_EQ(byName.output, asBlob.output);
  }
  std::remove(path.c_str());
}

// A private creator read after a greater tag is never taken by DCMTK's item,
// so an element under it that the private dictionary calls a sequence is a
// value to DCMTK: a nest far past the bound behind it is refused on every
// road, not handed to DCMTK's recursive reader.
TEST(PrivateCreators, AnElementUnderACreatorDcmtkNeverTookHidesNoNest) {
  const std::vector<char> object = Chars(zek::fuzz::seeds::HiddenPrivateSequence(17000));
  const std::string path = ::testing::TempDir() + "/hidden_" + std::to_string(::getpid()) + ".dcm";
  EXPECT_EQ(RoadsEndingWithin(object, path), std::vector<int>(std::size(kRoads), 0));
}

// An honest JPEG 2000 object whose 82-byte codestream and attributes agree on
// 6600 x 6600: what it decodes to is bounded by the codestream's length, so
// it is refused before a frame of 43 MB (and the re-encode's working memory)
// is held.
TEST(Jpeg2000, ATinyCodestreamOfAHugeFrameIsRefusedBeforeItIsDecoded) {
  if (!zek::fuzz::HeapMeterAvailable()) GTEST_SKIP() << "needs the sanitizers' allocator hooks";
  // 8 and 16 bits (a 16-bit frame of 6600 x 6600 is past the budget by itself:
  // nothing of its size is made before the codestream's length is weighed).
  for (int bits : {8, 16}) {
    SCOPED_TRACE(bits);
    const zek::imrisk::testing::Result j2k =
        zek::imrisk::testing::Convert(MakeDicom({.rows = 8, .columns = 8, .bitsAllocated = bits, .bitsStored = bits}), "output=11");
    ASSERT_EQ(j2k.rc, 1) << j2k.explanation;
    const std::vector<char> code = EmptyCodestream(6600, 6600);
    std::vector<char> blob = WithFirstFragment(j2k.output, [&](std::vector<Uint8>& f) { f.assign(code.begin(), code.end()); });
    ASSERT_FALSE(blob.empty());
    // Rows and Columns (US, explicit VR) made 6600 in place.
    for (const char element : {'\x10', '\x11'}) {
      const char tag[] = {'\x28', '\x00', element, '\x00', 'U', 'S', '\x02', '\x00'};
      auto at = std::search(blob.begin(), blob.end(), tag, tag + sizeof tag);
      ASSERT_NE(at, blob.end());
      at[8] = static_cast<char>(6600 & 0xFF);
      at[9] = static_cast<char>(6600 >> 8);
    }
    ASSERT_LT(blob.size(), 2048u);
    const zek::fuzz::AmplificationLimit limit{64, uint64_t{48} << 20, true};
    for (const char* command : {"output=9", "output=11", "output=8", "output=13", "output=1"}) {
      SCOPED_TRACE(command);
      uint64_t peak = 0;
      int rc = -1;
      {
        zek::fuzz::AmplificationGuard guard(limit, blob.size(), zek::fuzz::AmplificationGuard::Mode::kRecord);
        rc = zek::imrisk::testing::Convert(blob, command).rc;
        peak = guard.PeakBytes();
      }
      EXPECT_EQ(rc, 0);
      EXPECT_LE(peak, limit.BytesFor(blob.size()));
    }
  }
}

// The thumbnail by name takes the frame key as the other outputs do: each
// frame its own thumbnail, a frame past the object's frames refused.
TEST(FrameNumber, TheThumbnailTakesTheFrameKey) {
  const std::vector<char> blob = MakeDicom({.rows = 32, .columns = 32, .frames = 3});
  const std::string path = ScratchFile("imrisk_thumb_frames", blob);
  auto thumbnail = [&](const char* frame) {
    return zek::imrisk::testing::Convert({}, "input=14;inputfile=" + path + ";output=15" + frame);
  };
  const zek::imrisk::testing::Result first = thumbnail(""), one = thumbnail(";frame=1"), two = thumbnail(";frame=2"),
                                     three = thumbnail(";frame=3"), four = thumbnail(";frame=4");
  EXPECT_EQ(first.rc, 1);
  EXPECT_EQ(one.rc, 1);
  EXPECT_EQ(two.rc, 1);
  EXPECT_EQ(three.rc, 1);
  EXPECT_EQ(four.rc, 0);
  EXPECT_EQ(one.output, first.output);
  EXPECT_NE(two.output, one.output);
  EXPECT_NE(three.output, two.output);
  // Outputs 1 and 8 refuse that frame too.
  EXPECT_EQ(zek::imrisk::testing::Convert(blob, "output=8;frame=4").rc, 0);
  std::remove(path.c_str());
}

}  // namespace
