// The fuzzers' oracles: a known blow-up and a known wrong-value pair are
// reported, clean ones are not.
#include <gtest/gtest.h>

#include <ZekFuzzOracle/Oracle.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using namespace zek::fuzz;

namespace {

TEST(AmplificationLimit, ParsesTheTableForm) {
  struct Case {
    const char* text;
    bool valid;
    bool enabled;
    uint64_t multiple, floorMiB;
  } cases[] = {
      {"64x+16M", true, true, 64, 16}, {"1x+0M", true, true, 1, 0}, {"-", true, false, 0, 0}, {"", true, false, 0, 0},
      {"64x16M", false, false, 0, 0},  {"x+16M", false, false, 0, 0}, {"64x+16", false, false, 0, 0},
      {"0x+16M", false, false, 0, 0},  {"64x+16MB", false, false, 0, 0}, {"-64x+16M", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto limit = ParseAmplificationLimit(c.text);
    ASSERT_EQ(limit.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(limit->enabled, c.enabled);
    EXPECT_EQ(limit->multiple, c.multiple);
    EXPECT_EQ(limit->floorBytes, c.floorMiB << 20);
  }
}

TEST(AmplificationLimit, JudgesThePeakAgainstMultipleAndFloor) {
  const AmplificationLimit limit = *ParseAmplificationLimit("64x+1M");
  EXPECT_FALSE(JudgeAmplification(limit, 1000, 64 * 1000 + (1 << 20)));
  auto finding = JudgeAmplification(limit, 1000, 64 * 1000 + (1 << 20) + 1);
  ASSERT_TRUE(finding);
  EXPECT_EQ(finding->rfind(kAmplificationFinding, 0), 0u) << *finding;
  EXPECT_NE(finding->find("an input of 1000 bytes"), std::string::npos) << *finding;
  EXPECT_FALSE(JudgeAmplification(AmplificationLimit{}, 10, uint64_t{1} << 40));  // off
}

// What a reader of `size` input bytes holds at its peak: `factor` times its
// size, touched and freed again before the guard is asked.
void Consume(size_t size, size_t factor) {
  std::vector<std::vector<char>> held;
  for (size_t i = 0; i < factor; ++i) {
    held.emplace_back(size, static_cast<char>(i));
  }
  volatile char sink = held.back()[size / 2];
  (void)sink;
}

TEST(AmplificationGuard, ReportsABlowUpAndNotACleanInput) {
  if (!HeapMeterAvailable()) GTEST_SKIP() << "the heap is metered in sanitizer builds only";
  const AmplificationLimit limit = *ParseAmplificationLimit("16x+1M");
  const size_t input = 64 << 10;
  {
    // 4 x its size: clean.
    AmplificationGuard guard(limit, input, AmplificationGuard::Mode::kRecord);
    Consume(input, 4);
    EXPECT_GE(guard.PeakBytes(), 4 * input);
    EXPECT_FALSE(guard.Finding()) << *guard.Finding();
  }
  {
    // 256 x its size (16 MiB from 64 KiB), though all of it is freed by the end.
    AmplificationGuard guard(limit, input, AmplificationGuard::Mode::kRecord);
    Consume(input, 256);
    EXPECT_GE(guard.PeakBytes(), 256 * input);
    auto finding = guard.Finding();
    ASSERT_TRUE(finding);
    EXPECT_EQ(finding->rfind(kAmplificationFinding, 0), 0u) << *finding;
  }
  {
    // What was held before the guard is not the input's.
    std::vector<char> before(32 << 20, 1);
    AmplificationGuard guard(limit, input, AmplificationGuard::Mode::kRecord);
    before.clear();
    before.shrink_to_fit();
    Consume(input, 2);
    EXPECT_FALSE(guard.Finding());
  }
}

TEST(AmplificationGuard, AbortsAtTheFirstAllocationPastTheLimit) {
  if (!HeapMeterAvailable()) GTEST_SKIP() << "the heap is metered in sanitizer builds only";
  EXPECT_DEATH(
      {
        AmplificationGuard guard(*ParseAmplificationLimit("16x+1M"), 1024);
        Consume(1 << 20, 4);
      },
      "ZEK-FUZZ amplification: an input of 1024 bytes made the process hold [0-9]+ bytes of heap, past its limit of "
      "1064960 bytes");
}

TEST(TimeLimit, ParsesTheTableFormAndJudgesPerKiB) {
  struct Case {
    const char* text;
    bool valid;
    bool enabled;
    uint64_t perKiB, floorSeconds;
  } cases[] = {
      {"20ms/K+5s", true, true, 20, 5}, {"0ms/K+1s", true, true, 0, 1}, {"-", true, false, 0, 0}, {"", true, false, 0, 0},
      {"0ms/K+0s", false, false, 0, 0}, {"20ms+5s", false, false, 0, 0}, {"20ms/K+5", false, false, 0, 0},
      {"20ms/K", false, false, 0, 0},   {"ms/K+5s", false, false, 0, 0}, {"20ms/K+5s ", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto limit = ParseTimeLimit(c.text);
    ASSERT_EQ(limit.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(limit->enabled, c.enabled);
    EXPECT_EQ(limit->millisPerKiB, c.perKiB);
    EXPECT_EQ(limit->floorMillis, c.floorSeconds * 1000);
  }
  const TimeLimit limit = *ParseTimeLimit("20ms/K+5s");
  // A started KiB counts whole: 1025 bytes are 2 KiB.
  EXPECT_EQ(limit.MillisFor(1025), 5040u);
  EXPECT_FALSE(JudgeTime(limit, 1025, 5040));
  auto finding = JudgeTime(limit, 1025, 5041);
  ASSERT_TRUE(finding);
  EXPECT_EQ(*finding, std::string(kTimeFinding) +
                          ": an input of 1025 bytes took 5041 ms of processor time, past its limit of 5040 ms (20 ms per "
                          "KiB + 5 s)");
  EXPECT_FALSE(JudgeTime(TimeLimit{}, 10, uint64_t{1} << 40));  // off
}

// An input still running at its limit is reported while it runs (the fuzzer
// keeps it), not only once it ends; one inside its limit is not reported.
TEST(TimeGuard, ReportsAnInputStillRunningPastItsLimit) {
  // The watchdog is a thread: the child runs the test afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const TimeLimit limit = *ParseTimeLimit("0ms/K+1s");
  {
    TimeGuard quick(*ParseTimeLimit("0ms/K+600s"), 100);
  }
  EXPECT_DEATH(
      {
        TimeGuard clock(limit, 100);
        volatile uint64_t spin = 0;
        for (;;) spin = spin + 1;  // work: the limit is on processor time
      },
      "ZEK-FUZZ time: an input of 100 bytes used [0-9]+ ms of processor time and still runs, past its limit of "
      "1000 ms");
  // One that allocates all the time is stopped between two allocations.
  EXPECT_DEATH(
      {
        TimeGuard clock(limit, 100);
        for (;;) delete new volatile int(1);
      },
      "ZEK-FUZZ time: an input of 100 bytes used [0-9]+ ms of processor time and still runs, past its limit of "
      "1000 ms");
  // Where the watchdog's signal cannot land, the allocator's hook alone stops
  // it (the child gives up after a minute of processor time).
  EXPECT_DEATH(
      {
        sigset_t realtime;
        sigemptyset(&realtime);
        for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&realtime, s);
        pthread_sigmask(SIG_BLOCK, &realtime, nullptr);
        TimeGuard clock(limit, 100);
        while (std::clock() < 60 * CLOCKS_PER_SEC) delete new volatile int(1);
        std::fprintf(stderr, "not stopped\n");
        std::exit(0);
      },
      "ZEK-FUZZ time: an input of 100 bytes used [0-9]+ ms of processor time and still runs, past its limit of "
      "1000 ms");
}

// A 16 x 16 grey secondary capture's attributes, `bits` allocated (8, or 16
// with 12 stored).
void GreyHeader(DcmDataset* d, int bits) {
  char uid[100];
  d->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
  d->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid));
  d->putAndInsertUint16(DCM_Rows, 16);
  d->putAndInsertUint16(DCM_Columns, 16);
  d->putAndInsertUint16(DCM_SamplesPerPixel, 1);
  d->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
  d->putAndInsertUint16(DCM_BitsAllocated, static_cast<Uint16>(bits));
  d->putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(bits == 8 ? 8 : 12));
  d->putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(bits == 8 ? 7 : 11));
  d->putAndInsertUint16(DCM_PixelRepresentation, 0);
}

// Bytes of `file` written in `xfer` (through a file: the deflated form needs one).
std::vector<uint8_t> Written(DcmFileFormat& file, E_TransferSyntax xfer) {
  std::string path = (std::filesystem::temp_directory_path() / ("zek-oracle-" + std::to_string(getpid()) + ".dcm")).string();
  EXPECT_TRUE(file.saveFile(path.c_str(), xfer).good());
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

// A 16 x 16 object whose pixels are i * 7 (8 bits) or i * 37 (16 bits, 12
// stored, with a high bit set above them that must not count), `change`
// applied, written in `xfer` through a file (the deflated form needs one).
std::vector<uint8_t> Object(E_TransferSyntax xfer, int bits, int changeAt = -1) {
  DcmFileFormat file;
  DcmDataset* d = file.getDataset();
  GreyHeader(d, bits);
  if (bits == 8) {
    std::vector<Uint8> px(256);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<Uint8>(i * 7);
    if (changeAt >= 0) px[static_cast<size_t>(changeAt)] ^= 0x10;
    d->putAndInsertUint8Array(DCM_PixelData, px.data(), 256);
  } else {
    std::vector<Uint16> px(256);
    // Bit 15 differs between the two forms: outside the stored bits.
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<Uint16>(((i * 37) & 0xFFF) | (changeAt == -2 ? 0x8000 : 0));
    if (changeAt >= 0) px[static_cast<size_t>(changeAt)] ^= 0x10;
    d->putAndInsertUint16Array(DCM_PixelData, px.data(), 256);
  }
  return Written(file, xfer);
}

// A 16 x 16 8-bit RLE object whose one segment is `segment`.
std::vector<uint8_t> RleObject(const std::vector<Uint8>& segment) {
  DcmFileFormat file;
  DcmDataset* d = file.getDataset();
  GreyHeader(d, 8);
  std::vector<Uint8> fragment(64, 0);
  fragment[0] = 1;
  fragment[4] = 64;
  fragment.insert(fragment.end(), segment.begin(), segment.end());
  if (fragment.size() % 2 != 0) fragment.push_back(0);
  auto* sequence = new DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB));
  sequence->insert(new DcmPixelItem(DcmTag(DCM_Item, EVR_OB)));
  auto* item = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
  item->putUint8Array(fragment.data(), static_cast<Uint32>(fragment.size()));
  sequence->insert(item);
  auto* pixels = new DcmPixelData(DCM_PixelData);
  pixels->putOriginalRepresentation(EXS_RLELossless, nullptr, sequence);
  d->insert(pixels, true);
  return Written(file, EXS_RLELossless);
}

TEST(ValueOracle, ADecodingThatCameOutShortIsNoReference) {
  // DCMTK fills what a short segment leaves of the frame with whatever its
  // buffer held: no verdict by it as the input's decoding, a finding as the
  // output's. The program's own log setting is kept.
  struct Case {
    const char* name;
    std::vector<Uint8> segment;
    bool complete;
  } cases[] = {
      {"two runs of 128", {0x81, 5, 0x81, 9}, true},
      {"one run of 128", {0x81, 5}, false},
      {"runs of 127 and 128", {0x82, 5, 0x81, 9}, false},
  };
  const auto before = DCM_dcmdataLogger.getLogLevel();
  DCM_dcmdataLogger.setLogLevel(OFLogger::OFF_LOG_LEVEL);
  const std::vector<uint8_t> native = Object(EXS_LittleEndianExplicit, 8);
  auto sound = DcmtkFirstFrame(native.data(), native.size());
  ASSERT_TRUE(sound);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> input = RleObject(c.segment);
    std::string why;
    auto frame = DcmtkFirstFrame(input.data(), input.size(), &why);
    ASSERT_TRUE(frame) << why;
    EXPECT_EQ(frame->complete, c.complete);
    EXPECT_EQ(DCM_dcmdataLogger.getLogLevel(), static_cast<int>(OFLogger::OFF_LOG_LEVEL));
    EXPECT_TRUE(DCM_dcmdataLogger.getAdditivity());
    if (c.complete) {
      ASSERT_EQ(frame->bytes.size(), 256u);
      EXPECT_EQ(frame->bytes[127], 5);
      EXPECT_EQ(frame->bytes[128], 9);
      EXPECT_TRUE(JudgePixels(*frame, *sound));  // a true difference is still found
      continue;
    }
    EXPECT_FALSE(JudgePixels(*frame, *sound));
    auto finding = JudgePixels(*sound, *frame);
    ASSERT_TRUE(finding);
    EXPECT_NE(finding->find("decodes short"), std::string::npos) << *finding;
  }
  DCM_dcmdataLogger.setLogLevel(before);
}

TEST(ValueOracle, ReportsAWrongValueAndNotItsTwins) {
  struct Case {
    const char* name;
    E_TransferSyntax xfer;
    int bits;
    int changeAt;  // -1 none, -2 a bit outside the stored ones
    const char* finding;  // nullptr: clean
  } cases[] = {
      {"the same object", EXS_LittleEndianExplicit, 8, -1, nullptr},
      {"its deflated twin", EXS_DeflatedLittleEndianExplicit, 8, -1, nullptr},
      {"its big endian twin", EXS_BigEndianExplicit, 16, -1, nullptr},
      {"a bit above the stored bits", EXS_LittleEndianImplicit, 16, -2, nullptr},
      {"one sample changed", EXS_LittleEndianExplicit, 8, 77, "1 of 256 samples differ"},
      {"one sample changed, deflated", EXS_DeflatedLittleEndianExplicit, 16, 200, "the first, sample 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> input = Object(EXS_LittleEndianExplicit, c.bits);
    const std::vector<uint8_t> output = Object(c.xfer, c.bits, c.changeAt);
    std::string why;
    auto reference = DcmtkFirstFrame(input.data(), input.size(), &why);
    ASSERT_TRUE(reference) << why;
    auto ours = DcmtkFirstFrame(output.data(), output.size(), &why);
    ASSERT_TRUE(ours) << why;
    auto finding = JudgePixels(*reference, *ours);
    if (c.finding == nullptr) {
      EXPECT_FALSE(finding) << *finding;
    } else {
      ASSERT_TRUE(finding);
      EXPECT_EQ(finding->rfind(kValueFinding, 0), 0u) << *finding;
      EXPECT_NE(finding->find(c.finding), std::string::npos) << *finding;
    }
  }
}

TEST(ValueOracle, ComparesTheBitsTheHighBitNames) {
  // 12 bits stored at the top of 16: a change in the top bits is a change of
  // value, one in the four bits below them is not.
  PixelFrame reference;
  reference.rows = reference.columns = 1;
  reference.samples = 1;
  reference.bitsAllocated = 16, reference.bitsStored = 12, reference.highBit = 15;
  reference.bytes = {0x30, 0xAB};  // 0xAB30: value 0xAB3
  PixelFrame low = reference, top = reference, shifted = reference;
  low.bytes = {0x3F, 0xAB};
  top.bytes = {0x30, 0x2B};
  shifted.highBit = 11;  // the same value where the High Bit is 11
  shifted.bytes = {0xB3, 0x0A};
  EXPECT_FALSE(JudgePixels(reference, low));
  EXPECT_TRUE(JudgePixels(reference, top));
  EXPECT_FALSE(JudgePixels(reference, shifted));
}

TEST(ValueOracle, JudgesSignednessAndPolarity) {
  // One 8-bit sample of 0xF0: -16 as signed, 240 as unsigned.
  PixelFrame reference;
  reference.rows = reference.columns = reference.samples = 1;
  reference.bitsAllocated = reference.bitsStored = 8;
  reference.pixelRepresentation = 1;
  reference.photometric = "MONOCHROME1";
  reference.bytes = {0xF0};
  PixelFrame unsignedOut = reference;
  unsignedOut.pixelRepresentation = 0;
  auto finding = JudgePixels(reference, unsignedOut);
  ASSERT_TRUE(finding);
  EXPECT_NE(finding->find("Pixel Representation is 0 in the output, 1"), std::string::npos) << *finding;
  // Polarity, of unsigned samples (signed ones have more than one inversion in use).
  PixelFrame unsignedIn = unsignedOut, notInverted = unsignedOut, inverted = unsignedOut;
  notInverted.photometric = inverted.photometric = "MONOCHROME2";
  inverted.bytes = {0x0F};
  EXPECT_TRUE(JudgePixels(unsignedIn, notInverted));
  EXPECT_FALSE(JudgePixels(unsignedIn, inverted));
  EXPECT_TRUE(IsMonochromeSwap("MONOCHROME1", "MONOCHROME2"));
  EXPECT_FALSE(IsMonochromeSwap("MONOCHROME2", "MONOCHROME2"));
  EXPECT_FALSE(IsMonochromeSwap("RGB", "YBR_FULL"));
}

TEST(ValueOracle, ReportsChangedGeometryAndKnowsLosslessSyntaxes) {
  const std::vector<uint8_t> input = Object(EXS_LittleEndianExplicit, 8);
  auto reference = DcmtkFirstFrame(input.data(), input.size());
  ASSERT_TRUE(reference);
  PixelFrame ours = *reference;
  ours.rows = 8;
  auto finding = JudgePixels(*reference, ours);
  ASSERT_TRUE(finding);
  EXPECT_NE(finding->find("Rows is 8 in the output, 16 as DCMTK reads the input"), std::string::npos) << *finding;
  EXPECT_TRUE(IsLosslessTransferSyntax(UID_DeflatedExplicitVRLittleEndianTransferSyntax));
  EXPECT_TRUE(IsLosslessTransferSyntax(UID_JPEGProcess14SV1TransferSyntax));
  EXPECT_FALSE(IsLosslessTransferSyntax(UID_JPEGProcess1TransferSyntax));
  EXPECT_FALSE(IsLosslessTransferSyntax(UID_JPEG2000TransferSyntax));
  const std::vector<uint8_t> garbage(64, 0);
  std::string why;
  EXPECT_FALSE(DcmtkFirstFrame(garbage.data(), garbage.size(), &why));
  EXPECT_FALSE(why.empty());
}

}  // namespace
