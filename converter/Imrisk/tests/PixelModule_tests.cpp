// What every step trusts of a DICOM object's pixel module, checked alike on
// every path; and what recompression and wrapping keep of the pixel values.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <Imrisk/ZekIVImageConverterEngine.h>
#include <ImriskFixtures/Fixtures.h>
#include <Kettridge/ZekDSDicomConverter.h>
#include <Merrowin/ZekIPData.h>
#include <Vesketh/ZekIPControllers.h>
#include <Volteth/testing/ReportRecorder.h>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcvrss.h>
#include <dcmtk/dcmjpeg/djrplol.h>

using namespace zek::imrisk::testing;

namespace {

// The engine's recompression step alone (every frame); false when it fails.
// Parses a DICOM stream held in memory into `file`.
bool ParseBlobInto(const std::vector<char>& bytes, DcmFileFormat& file) {
  DcmInputBufferStream in;
  in.setBuffer(bytes.data(), static_cast<offile_off_t>(bytes.size()));
  in.setEos();
  file.transferInit();
  const bool good = file.read(in).good();
  file.transferEnd();
  return good;
}

// Writes `file` as a DICOM stream in `xfer` (its own original one by default).
std::vector<char> WriteBlobFrom(DcmFileFormat& file, E_TransferSyntax xfer = EXS_Unknown) {
  if (xfer == EXS_Unknown) xfer = file.getDataset()->getOriginalXfer();
  std::vector<char> out(file.calcElementLength(xfer, EET_ExplicitLength) + 65536);
  DcmOutputBufferStream os(out.data(), static_cast<offile_off_t>(out.size()));
  file.transferInit();
  EXPECT_TRUE(file.write(os, xfer, EET_ExplicitLength, nullptr).good());
  file.transferEnd();
  void* written = nullptr;
  offile_off_t length = 0;
  os.flushBuffer(written, length);
  out.resize(static_cast<size_t>(length));
  return out;
}

bool Recompress(const std::vector<char>& blob, int output, std::vector<char>& result, CZekIVReturnMessage& msg) {
  CZekIVImageConverterOptions options;
  options.SetOutputFormat(output);
  char* out = nullptr;
  int length = 0;
  bool ok = CZekIVImageConverterEngine().ConvertDicomBlobToDicomBlob(blob.data(), static_cast<int>(blob.size()), options, &out,
                                                                      &length, msg);
  result.assign(out, out + (ok && out != nullptr ? length : 0));
  std::free(out);
  return ok;
}

std::string TempFile(const std::string& name, const std::vector<char>& bytes) {
  std::string path = ::testing::TempDir() + "/" + name + "-" + std::to_string(::getpid()) + ".dcm";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Objects whose pixel module disagrees with itself or with its pixel data:
// every output refuses them, with the check's reason where the step reports
// one, and none crashes or allocates what the declared geometry asks.
TEST(PixelModule, InconsistentObjectsAreRefusedOnEveryPath) {
  struct Case {
    const char* name;
    DicomSpec spec;
    const char* reason;  // the recompression step's errmsg
  } cases[] = {
      // 65535 x 32769 x 2 bytes is 2^32 + 65534: in 32 bits the declared frame
      // looks like the 65534 bytes that are there.
      {"geometry wrapping past 2^32",
       {.rows = 1, .columns = 32767, .bitsAllocated = 16, .bitsStored = 16, .declaredRows = 65535, .declaredColumns = 32769},
       "Decoded image would exceed the size limit"},
      {"declared rows beyond the pixel data", {.rows = 16, .columns = 16, .declaredRows = 64},
       "Pixel data is shorter than the image it describes"},
      {"bits stored above bits allocated", {.rows = 16, .columns = 16, .bitsAllocated = 8, .bitsStored = 12},
       "Bits stored and high bit of the pixel data do not fit its bits allocated"},
      {"high bit at bits allocated", {.rows = 16, .columns = 16, .bitsAllocated = 8, .bitsStored = 8, .highBit = 8},
       "Bits stored and high bit of the pixel data do not fit its bits allocated"},
      {"high bit below bits stored", {.rows = 16, .columns = 16, .bitsAllocated = 16, .bitsStored = 12, .highBit = 6},
       "Bits stored and high bit of the pixel data do not fit its bits allocated"},
      {"palette shorter than its descriptor",
       {.rows = 16, .columns = 16, .photometric = "PALETTE COLOR", .paletteDataEntries = 100},
       "Palette lookup table data is shorter than its descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> blob = MakeDicom(c.spec);
    for (int output = eZekIVBlobTypeDicomLosslessJpeg; output <= eZekIVBlobTypeDicomRle; ++output) {
      SCOPED_TRACE(output);
      EXPECT_EQ(Convert(blob, "output=" + std::to_string(output)).rc, 0);
      // The recompression step says why.
      CZekIVReturnMessage msg;
      std::vector<char> out;
      EXPECT_FALSE(Recompress(blob, output, out, msg));
      EXPECT_NE(msg.GetText().find(std::string("errmsg=") + c.reason), std::string::npos) << msg.GetText();
    }
    for (const char* command : {"output=1", "output=2;rows=8"}) {
      EXPECT_EQ(Convert(blob, command).rc, 0) << command;
    }
    std::string path = TempFile("imrisk_module", blob);
    EXPECT_EQ(Convert({}, "output=15;inputfile=" + path).rc, 0);
    EXPECT_EQ(Convert({}, "output=13;inputfile=" + path).rc, 0);
    std::remove(path.c_str());
  }
  // A sound palette converts.
  std::vector<char> palette = MakeDicom({.rows = 16, .columns = 16, .photometric = "PALETTE COLOR", .paletteDataEntries = 256});
  EXPECT_EQ(Convert(palette, "output=1").rc, 1);
  EXPECT_EQ(Convert(palette, "output=13").rc, 1);
}

// The window a conversion reports ("windowwidth=W;windowlevel=C").
std::pair<double, double> ReportedWindow(const std::string& explanation) {
  const size_t w = explanation.find("windowwidth="), c = explanation.find("windowlevel=");
  if (w == std::string::npos || c == std::string::npos) return {-1, -1};
  return {std::strtod(explanation.c_str() + w + 12, nullptr), std::strtod(explanation.c_str() + c + 12, nullptr)};
}

// The number an item of an explanation holds ("key=value"); NaN when the
// item is missing.
double ExplanationItem(const std::string& explanation, const std::string& key) {
  for (size_t at = 0; at < explanation.size();) {
    const size_t end = std::min(explanation.find(';', at), explanation.size());
    if (explanation.compare(at, key.size() + 1, key + "=") == 0 && at + key.size() + 1 <= end)
      return std::strtod(explanation.substr(at + key.size() + 1, end - at - key.size() - 1).c_str(), nullptr);
    at = end + 1;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// The modality value a caller reads from `pixel` of output 1 or 2 through the
// rescale items (the pixel itself when there are none).
double ReadBack(const std::string& explanation, double pixel) {
  const double slope = ExplanationItem(explanation, "rescaleslope"), intercept = ExplanationItem(explanation, "rescaleintercept");
  return std::isnan(slope) ? pixel : pixel * slope + intercept;
}

// A 64 x 64 grey object (16 or 32 bits, all stored) whose pixel i stores
// stored(i), with the Rescale Slope/Intercept and window texts given (null:
// left out).
std::vector<char> GreyObject(int bits, bool isSigned, long long (*stored)(size_t), const char* slope, const char* intercept,
                             const std::string& center = {}, const std::string& width = {}) {
  DcmFileFormat file;
  EXPECT_TRUE(ParseBlobInto(MakeDicom({.rows = 64, .columns = 64, .bitsAllocated = 16, .bitsStored = 16}), file));
  DcmDataset* d = file.getDataset();
  std::vector<Uint16> words;
  for (size_t i = 0; i < 64 * 64; ++i) {
    const auto v = static_cast<uint64_t>(stored(i));
    words.push_back(static_cast<Uint16>(v & 0xFFFF));
    if (bits == 32) words.push_back(static_cast<Uint16>(v >> 16 & 0xFFFF));
  }
  const auto b = static_cast<Uint16>(bits);
  EXPECT_TRUE(d->putAndInsertUint16(DCM_BitsAllocated, b).good() && d->putAndInsertUint16(DCM_BitsStored, b).good() &&
              d->putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(b - 1)).good() &&
              d->putAndInsertUint16(DCM_PixelRepresentation, isSigned ? 1 : 0).good() &&
              d->putAndInsertUint16Array(DCM_PixelData, words.data(), static_cast<unsigned long>(words.size())).good());
  if (slope != nullptr) {
    EXPECT_TRUE(d->putAndInsertString(DCM_RescaleSlope, slope).good());
  }
  if (intercept != nullptr) {
    EXPECT_TRUE(d->putAndInsertString(DCM_RescaleIntercept, intercept).good());
  }
  if (!center.empty()) {
    EXPECT_TRUE(d->putAndInsertString(DCM_WindowCenter, center.c_str()).good());
    EXPECT_TRUE(d->putAndInsertString(DCM_WindowWidth, width.c_str()).good());
  }
  return WriteBlobFrom(file, EXS_LittleEndianExplicit);
}

long long StoredRamp(size_t i) { return static_cast<long long>(i) * 30000 / 4095; }  // 0..30000, pixel 1365: 10000

// What the in-process decoding chain gives for a blob.
struct ChainImage {
  bool ok = false;
  std::unique_ptr<CZekIPData> image;
  std::string explanation;
  double Value(size_t i) const {
    const BYTE* row = image->GetRowData(0)[i / static_cast<size_t>(image->GetColumns())];
    const size_t x = i % static_cast<size_t>(image->GetColumns());
    switch (image->GetImageType()) {
      case UnsignedByteMonochrome: return row[x];
      case SignedByteMonochrome: return reinterpret_cast<const int8_t*>(row)[x];
      case UnsignedWordMonochrome: return reinterpret_cast<const uint16_t*>(row)[x];
      case SignedWordMonochrome: return reinterpret_cast<const int16_t*>(row)[x];
      default: return std::numeric_limits<double>::quiet_NaN();
    }
  }
};

ChainImage DecodeInProcess(const std::vector<char>& blob) {
  CZekIVImageConverterOptions options;
  CZekIVReturnMessage msg;
  CZekIPData* image = nullptr;
  ChainImage d;
  d.ok = CZekIVImageConverterEngine().ConvertDicomBlobToIPData(blob.data(), static_cast<int>(blob.size()), options, &image, msg);
  d.image.reset(image);
  d.explanation = msg.GetText();
  return d;
}

// Grey images are 8 or 16 bits. Values that do not fit 16 bits (32 bits
// stored, or a rescale that widens 16-bit stored values: a PET slice in
// Bq/ml) are mapped onto the 16-bit range, and the object's window with
// them: they were cut to 65,535 (a white picture), then refused (a PET series
// without a single preview). Values that fit are kept as they are.
TEST(PixelModule, GreyValuesThatDoNotFitSixteenBitsAreMappedOntoThemWithTheirWindow) {
  const struct {
    const char* name;
    bool isSigned;
    long long low, step;  // value of pixel i: low + i * step
    bool mapped;
  } cases[] = {
      {"unsigned, up to 4080", false, 0, 16, false},
      {"unsigned, up to 65535", false, 255, 255, false},
      {"unsigned, up to 1,044,480", false, 0, 4096, true},
      {"signed, -1000 to 1040", true, -1000, 8, false},
      {"signed, -100,000 and up", true, -100000, 16, true},
      {"signed, -1 to 65279", true, -1, 256, true},
      {"unsigned, all 100,000", false, 100000, 0, false},  // one value past the range: no ramp to map
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DcmFileFormat file;
    ASSERT_TRUE(ParseBlobInto(MakeDicom({.rows = 16, .columns = 16, .bitsAllocated = 16, .bitsStored = 16}), file));
    DcmDataset* d = file.getDataset();
    std::vector<Uint16> words;
    for (long long i = 0; i < 256; ++i) {
      const auto v = static_cast<Uint32>(static_cast<int64_t>(c.low + i * c.step));
      words.push_back(static_cast<Uint16>(v & 0xFFFF));
      words.push_back(static_cast<Uint16>(v >> 16));
    }
    ASSERT_TRUE(d->putAndInsertUint16(DCM_BitsAllocated, 32).good() && d->putAndInsertUint16(DCM_BitsStored, 32).good() &&
                d->putAndInsertUint16(DCM_HighBit, 31).good() &&
                d->putAndInsertUint16(DCM_PixelRepresentation, c.isSigned ? 1 : 0).good() &&
                d->putAndInsertUint16Array(DCM_PixelData, words.data(), static_cast<unsigned long>(words.size())).good());
    const std::vector<char> blob = WriteBlobFrom(file, EXS_LittleEndianExplicit);
    for (const char* command : {"output=1", "output=2"}) {
      const Result r = Convert(blob, command);
      ASSERT_EQ(r.rc, 1) << command << ": " << r.explanation;
      // Values that do not fit are mapped, and only then does the output say
      // how to read them back.
      const long long high = c.low + 255 * c.step;
      const bool fits = (c.low >= -32768 && high <= 32767) || (c.low >= 0 && high <= 65535);
      EXPECT_EQ(std::isnan(ExplanationItem(r.explanation, "rescaleslope")), fits) << r.explanation;
      EXPECT_EQ(std::isnan(ExplanationItem(r.explanation, "rescaleintercept")), fits) << r.explanation;
      if (std::string(command) != "output=1" || fits) continue;
      // The ramp, from 0 to 65535, in step; read back, the object's values
      // (within half a step of the mapping).
      const std::vector<unsigned char> px = DecodeJpeg(r.output, 16, 16, 16, 1);
      ASSERT_EQ(px.size(), 512u);
      const double half = ExplanationItem(r.explanation, "rescaleslope") / 2;
      for (size_t i = 0; i < 256; ++i) {
        Uint16 v = 0;
        std::memcpy(&v, px.data() + 2 * i, 2);
        if (c.mapped) {
          EXPECT_NEAR(v, i * 65535.0 / 255.0, 1.0) << i;
        }
        EXPECT_NEAR(ReadBack(r.explanation, v), static_cast<double>(c.low + static_cast<long long>(i) * c.step), half) << i;
      }
    }
    const std::string path = TempFile("imrisk_wide", blob);
    EXPECT_EQ(Convert({}, "output=15;inputfile=" + path).rc, 1);
    std::remove(path.c_str());
  }
  // A PET-like slice: signed 16-bit stored values 0..30000, Rescale Slope 5
  // (0..150,000), a window of 20,000 +- 20,000. Its picture is its slope-1
  // twin's (stored 0..30000, window 4,000 +- 4,000): the reported window
  // stands where the twin's does among the image's values.
  for (const bool byName : {false, true}) {
    SCOPED_TRACE(byName ? "by name" : "blob");
    const DicomSpec pet{.rows = 16, .columns = 64, .bitsAllocated = 16, .bitsStored = 16, .signedPixels = true, .windowCenter = 20000,
                        .windowWidth = 40000, .rampLow = 0, .rampHigh = 30000, .rescale = true, .rescaleSlope = 5,
                        .pixelSpacing = "0.5\\1"};  // resampled to square pixels on the way
    DicomSpec twin = pet;
    twin.windowCenter = 4000, twin.windowWidth = 8000, twin.rescaleSlope = 1;
    for (const char* command : {"output=2", "output=1"}) {
      SCOPED_TRACE(command);
      const std::vector<char> a = MakeDicom(pet), b = MakeDicom(twin);
      const std::string pa = TempFile("imrisk_pet", a), pb = TempFile("imrisk_pet_twin", b);
      const Result ra = byName ? Convert({}, std::string(command) + ";inputfile=" + pa) : Convert(a, command);
      const Result rb = byName ? Convert({}, std::string(command) + ";inputfile=" + pb) : Convert(b, command);
      std::remove(pa.c_str());
      std::remove(pb.c_str());
      ASSERT_EQ(ra.rc, 1) << ra.explanation;
      ASSERT_EQ(rb.rc, 1) << rb.explanation;
      const auto [wa, ca] = ReportedWindow(ra.explanation);
      const auto [wb, cb] = ReportedWindow(rb.explanation);
      EXPECT_DOUBLE_EQ(wb, 8000);
      EXPECT_NEAR(wa / 65535.0, wb / 30000.0, 1e-4) << ra.explanation;
      EXPECT_NEAR(ca / 65535.0, cb / 30000.0, 1e-4) << ra.explanation;
      // The window read back is the object's.
      EXPECT_NEAR(ReadBack(ra.explanation, ca), 20000, 1e-4 * 20000) << ra.explanation;
      EXPECT_NEAR(wa * ExplanationItem(ra.explanation, "rescaleslope"), 40000, 1e-4 * 40000) << ra.explanation;
      EXPECT_TRUE(std::isnan(ExplanationItem(rb.explanation, "rescaleslope"))) << rb.explanation;
    }
  }
  // Its thumbnail.
  const std::vector<char> pet = MakeDicom({.rows = 16, .columns = 64, .bitsAllocated = 16, .bitsStored = 16, .signedPixels = true,
                                           .rampLow = 0, .rampHigh = 30000, .rescale = true, .rescaleSlope = 5});
  const std::string path = TempFile("imrisk_pet_thumb", pet);
  EXPECT_EQ(Convert({}, "output=15;inputfile=" + path).rc, 1);
  std::remove(path.c_str());
}

// Padding pixels are no data: a CT slice whose padding (Pixel Padding Value
// -32768, intercept -1024) falls below the 16-bit range after the rescale keeps
// every HU value and the object's window, as the slice padded at -2000 does;
// the padding ends at the type's lowest value. Both VRs of the padding value.
TEST(PixelModule, PaddingBeyondTheTypeDoesNotMapTheSlice) {
  const auto padded = [](Sint16 pad, E_TransferSyntax xfer) {
    DcmFileFormat file;
    EXPECT_TRUE(ParseBlobInto(MakeDicom({.rows = 16, .columns = 64, .bitsAllocated = 16, .bitsStored = 16, .signedPixels = true,
                                         .windowCenter = 40, .windowWidth = 400, .rampLow = 0, .rampHigh = 2048,
                                         .rescale = true, .rescaleIntercept = -1024}),
                              file));
    DcmDataset* d = file.getDataset();
    const Uint16* words = nullptr;
    EXPECT_TRUE(d->findAndGetUint16Array(DCM_PixelData, words).good());
    std::vector<Uint16> px(words, words + 16 * 64);
    std::fill(px.begin(), px.begin() + 64, static_cast<Uint16>(pad));  // the first row
    EXPECT_TRUE(d->putAndInsertUint16Array(DCM_PixelData, px.data(), static_cast<unsigned long>(px.size())).good());
    auto* value = new DcmSignedShort(DcmTag(DCM_PixelPaddingValue, EVR_SS));
    value->putSint16(pad);
    EXPECT_TRUE(d->insert(value, true).good());
    return WriteBlobFrom(file, xfer);
  };
  for (const E_TransferSyntax xfer : {EXS_LittleEndianExplicit, EXS_LittleEndianImplicit}) {
    SCOPED_TRACE(xfer);
    const Result low = Convert(padded(-32768, xfer), "output=1"), fits = Convert(padded(-2000, xfer), "output=1");
    ASSERT_EQ(low.rc, 1) << low.explanation;
    ASSERT_EQ(fits.rc, 1) << fits.explanation;
    EXPECT_EQ(ReportedWindow(low.explanation), std::make_pair(400.0, 40.0)) << low.explanation;
    EXPECT_EQ(ReportedWindow(fits.explanation), std::make_pair(400.0, 40.0)) << fits.explanation;
    const std::vector<unsigned char> a = DecodeJpeg(low.output, 16, 64, 16, 1), b = DecodeJpeg(fits.output, 16, 64, 16, 1);
    ASSERT_EQ(a.size(), 16u * 64 * 2);
    ASSERT_EQ(b.size(), a.size());
    // Every row but the padding is the same HU values.
    EXPECT_TRUE(std::equal(a.begin() + 128, a.end(), b.begin() + 128));
    Sint16 first = 0;
    std::memcpy(&first, a.data(), 2);
    EXPECT_EQ(first, -32768);
  }
}

// A rescale whose values fall between integers (a slope of 0.001 on stored
// values 0..30000, a dose map in Gy) keeps the stored values: the image holds
// what its slope-1 twin holds, with the rescale as its units, and the object's
// window lands where the twin's does. (DCMTK's modality values are integers:
// such a slope left 31 grey levels.) A rescale whose values are integers that
// fit 16 bits still gives those values.
TEST(PixelModule, FractionalRescalesKeepTheStoredValues) {
  const struct {
    const char* name;
    int bits;
    bool isSigned;
    long long (*stored)(size_t);
    const char *slopeText, *interceptText;
    double slope, intercept, center, width;
    bool kept;  // stored values with the rescale as units; else modality values
  } cases[] = {
      {"slope 0.001", 16, true, StoredRamp, "0.001", "0", 0.001, 0, 15, 30, true},
      {"slope 0.01", 16, true, StoredRamp, "0.01", "0", 0.01, 0, 150, 300, true},
      {"slope 0.25, intercept -1024", 16, true, StoredRamp, ".25", "-1024", 0.25, -1024, 1000, 3000, true},
      {"slope 2.5, past 16 bits", 16, true, StoredRamp, "2.5", "0", 2.5, 0, 37500, 75000, true},
      {"dose map, 32 bits, slope 0.00001", 32, false, [](size_t i) -> long long { return static_cast<long long>(i) * 1709; },
       "1e-5", "0", 1e-5, 0, 35, 70, true},
      {"slope 0.5 on even values", 16, false, [](size_t i) -> long long { return static_cast<long long>(i) * 2; }, "0.5", "0", 0.5,
       0, 2000, 4000, false},
      {"intercept -1024", 16, true, StoredRamp, "1", "-1024", 1, -1024, 40, 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<char> object = GreyObject(c.bits, c.isSigned, c.stored, c.slopeText, c.interceptText,
                                                std::to_string(c.center), std::to_string(c.width));
    const ChainImage a = DecodeInProcess(object);
    ASSERT_TRUE(a.ok) << a.explanation;
    WCHAR name[CZekIPData::UNITS_NAME_LENGTH];
    double slope = 1, offset = 0;
    if (!c.kept) {
      EXPECT_FALSE(a.image->HasUnits());
      for (size_t i = 0; i < 64 * 64; ++i)
        ASSERT_EQ(a.Value(i), static_cast<double>(c.stored(i)) * c.slope + c.intercept) << i;
      continue;
    }
    // The twin: the same stored values, no rescale, the window among them.
    const std::vector<char> twinObject = GreyObject(c.bits, c.isSigned, c.stored, nullptr, nullptr,
                                                    std::to_string((c.center - c.intercept) / c.slope), std::to_string(c.width / c.slope));
    const ChainImage twin = DecodeInProcess(twinObject);
    ASSERT_TRUE(twin.ok) << twin.explanation;
    double twinSlope = 1, twinOffset = 0;
    if (!twin.image->GetUnits(name, twinSlope, twinOffset)) twinSlope = 1, twinOffset = 0;
    ASSERT_TRUE(a.image->GetUnits(name, slope, offset));
    EXPECT_NEAR(slope, twinSlope * c.slope, 1e-12 * twinSlope * c.slope);
    EXPECT_NEAR(offset, twinOffset * c.slope + c.intercept, 1e-9);
    std::set<double> distinct;
    for (size_t i = 0; i < 64 * 64; ++i) {
      ASSERT_EQ(a.Value(i), twin.Value(i)) << i;
      distinct.insert(a.Value(i));
    }
    EXPECT_EQ(distinct.size(), 64u * 64);
    const auto [w, l] = ReportedWindow(a.explanation);
    const auto [tw, tl] = ReportedWindow(twin.explanation);
    EXPECT_NEAR(w, tw, 1e-5 * tw) << a.explanation << " / " << twin.explanation;
    EXPECT_NEAR(l, tl, 1e-5 * std::abs(tl) + 1e-9) << a.explanation << " / " << twin.explanation;
    // The thumbnail, by name, is the twin's picture.
    const std::string pa = TempFile("imrisk_fractional", object), pt = TempFile("imrisk_fractional_twin", twinObject);
    const Result thumb = Convert({}, "output=15;inputfile=" + pa), twinThumb = Convert({}, "output=15;inputfile=" + pt);
    std::remove(pa.c_str());
    std::remove(pt.c_str());
    ASSERT_EQ(thumb.rc, 1) << thumb.explanation;
    EXPECT_EQ(thumb.output, twinThumb.output);
  }
}

// Outputs 1 and 2 of an image whose values are not the object's modality
// values (mapped past 16 bits, stored values under a fractional rescale) say
// how to read them back: value = pixel x rescaleslope + rescaleintercept. Two
// PET slices of one stored ramp with slopes 5 and 10 were byte-identical
// outputs with nothing to tell them apart. An image of modality values gets no
// such items.
TEST(PixelModule, OutputValuesReadBackAsTheObjectsValues) {
  const struct {
    const char* name;
    const char *slopeText, *interceptText;
    double slope, intercept;
    bool stated;     // the items are given
    double at1365;   // the value of pixel 1365 (stored 10000)
  } cases[] = {
      {"PET, slope 5", "5", "0", 5, 0, true, 50000},
      {"PET, slope 10", "10", "0", 10, 0, true, 100000},
      {"slope 0.001", "0.001", "0", 0.001, 0, true, 10},
      {"no rescale", nullptr, nullptr, 1, 0, false, 10000},
      {"intercept -1024", "1", "-1024", 1, -1024, false, 8976},
  };
  std::vector<std::string> explanations;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<char> blob = GreyObject(16, true, StoredRamp, c.slopeText, c.interceptText);
    const Result r = Convert(blob, "output=1"), lossy = Convert(blob, "output=2");
    ASSERT_EQ(r.rc, 1) << r.explanation;
    ASSERT_EQ(lossy.rc, 1) << lossy.explanation;
    explanations.push_back(r.explanation);
    const double slope = ExplanationItem(r.explanation, "rescaleslope"), intercept = ExplanationItem(r.explanation, "rescaleintercept");
    EXPECT_EQ(!std::isnan(slope), c.stated) << r.explanation;
    EXPECT_EQ(!std::isnan(intercept), c.stated) << r.explanation;
    // The lossy output's values are the same picture: the same items.
    if (c.stated) {
      EXPECT_EQ(ExplanationItem(lossy.explanation, "rescaleslope"), slope) << lossy.explanation;
      EXPECT_EQ(ExplanationItem(lossy.explanation, "rescaleintercept"), intercept) << lossy.explanation;
    } else {
      EXPECT_TRUE(std::isnan(ExplanationItem(lossy.explanation, "rescaleslope"))) << lossy.explanation;
    }
    const std::vector<unsigned char> px = DecodeJpeg(r.output, 16, 64, 64, 1);
    ASSERT_EQ(px.size(), 64u * 64 * 2);
    const double half = c.stated ? slope / 2 + 1e-9 : 0;  // the mapping's rounding
    for (size_t i = 0; i < 64 * 64; ++i) {
      Uint16 v = 0;
      std::memcpy(&v, px.data() + 2 * i, 2);
      // Negative values are a signed image's.
      const double value = ReadBack(r.explanation, c.intercept < 0 ? static_cast<Sint16>(v) : v);
      ASSERT_NEAR(value, static_cast<double>(StoredRamp(i)) * c.slope + c.intercept, half) << i;
      if (i == 1365) {
        EXPECT_NEAR(value, c.at1365, half);
      }
    }
  }
  EXPECT_NE(explanations[0], explanations[1]);
}

// Lossy JPEG recompression keeps stored values (up to the codec's error), the
// rescale and the window, whatever range the values use.
TEST(LossyRecompression, KeepsStoredValuesRescaleAndWindow) {
  struct Case {
    const char* name;
    DicomSpec spec;
    int low, high;       // the stored values' range
    int tolerance;       // of the lossy codec, at ratio 10
    int bitsStored;      // of the output
    const char* intercept;  // of the output; null: none
  } cases[] = {
      {"8-bit, 50..100", {.rows = 32, .columns = 64, .rampLow = 50, .rampHigh = 100}, 50, 100, 3, 8, nullptr},
      {"12-bit MR, 1000..1255, windowed",
       {.rows = 32, .columns = 64, .bitsAllocated = 16, .bitsStored = 12, .windowCenter = 1100, .windowWidth = 300, .rampLow = 1000,
        .rampHigh = 1255},
       1000, 1255, 6, 12, nullptr},
      {"10-bit ramp", {.rows = 32, .columns = 64, .bitsAllocated = 16, .bitsStored = 10, .rampLow = 0, .rampHigh = 1023}, 0, 1023, 6,
       12, nullptr},
      {"12-bit with intercept -1024",
       {.rows = 32, .columns = 64, .bitsAllocated = 16, .bitsStored = 12, .rampLow = 24, .rampHigh = 2024, .rescale = true,
        .rescaleIntercept = -1024},
       24, 2024, 8, 12, "-1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> in = MakeDicom(c.spec);
    Result r = Convert(in, "output=9;compression=10");
    ASSERT_EQ(r.rc, 1) << r.explanation;
    DicomFacts before, after;
    ASSERT_TRUE(ReadDicom(in, before));
    ASSERT_TRUE(ReadDicom(r.output, after));
    EXPECT_EQ(after.lossy, "01");
    EXPECT_EQ(after.bitsStored, c.bitsStored);
    EXPECT_EQ(after.imageType, "DERIVED\\SECONDARY");
    EXPECT_EQ(after.windowCenter, before.windowCenter);
    if (c.intercept != nullptr) {
      EXPECT_EQ(std::stod(after.rescaleIntercept), std::stod(c.intercept));
      EXPECT_EQ(std::stod(after.rescaleSlope), 1.0);
    } else if (!after.rescaleIntercept.empty()) {
      EXPECT_EQ(std::stod(after.rescaleIntercept), 0.0);
    }
    const size_t bytes = c.spec.bitsAllocated / 8;
    ASSERT_EQ(after.pixels.size(), before.pixels.size());
    int lowest = 1 << 16, highest = -1;
    for (size_t i = 0; i < before.pixels.size(); i += bytes) {
      int a = before.pixels[i], b = after.pixels[i];
      if (bytes == 2) {
        a |= before.pixels[i + 1] << 8;
        b |= after.pixels[i + 1] << 8;
      }
      ASSERT_NEAR(b, a, c.tolerance) << "sample " << i / bytes;
      lowest = std::min(lowest, b);
      highest = std::max(highest, b);
    }
    EXPECT_NEAR(lowest, c.low, c.tolerance);
    EXPECT_NEAR(highest, c.high, c.tolerance);
  }
  // Image Type keeps the source's second and later values.
  Result r = Convert(MakeDicom({.rows = 16, .columns = 16, .imageType = "ORIGINAL\\PRIMARY\\AXIAL"}), "output=9");
  DicomFacts f;
  ASSERT_TRUE(ReadDicom(r.output, f));
  EXPECT_EQ(f.imageType, "DERIVED\\PRIMARY\\AXIAL");
}

// The stored values of native pixel bytes: the Bits Stored bits that end at
// the High Bit of each word, sign-extended when signed.
std::vector<int> StoredValues(const std::vector<unsigned char>& bytes, int bitsAllocated, int bitsStored, int highBit,
                              bool isSigned) {
  std::vector<int> values;
  const int step = bitsAllocated / 8;
  for (size_t i = 0; i + step <= bytes.size(); i += step) {
    unsigned word = step == 2 ? bytes[i] | bytes[i + 1] << 8 : bytes[i];
    unsigned v = word >> (highBit + 1 - bitsStored) & ((1u << bitsStored) - 1);
    values.push_back(isSigned && (v >> (bitsStored - 1)) != 0 ? static_cast<int>(v) - (1 << bitsStored) : static_cast<int>(v));
  }
  return values;
}

// Values stored above bit 0 keep their values in every recompressed output:
// each output decoded by a decoder that is not ours (DCMTK's, OpenJPEG's) and
// compared value by value, exact where lossless.
TEST(Recompression, StoredBitsEndingAtAnyHighBit) {
  struct Case {
    const char* name;
    int bitsAllocated, bitsStored, highBit;
    bool isSigned;
    int low, high;
  } cases[] = {
      {"12 in bits 0..11", 16, 12, 11, false, 100, 4000},  {"12 in bits 2..13", 16, 12, 13, false, 100, 4000},
      {"12 in bits 4..15", 16, 12, 15, false, 100, 4000},  {"10 in bits 6..15", 16, 10, 15, false, 20, 1000},
      {"14 in bits 2..15", 16, 14, 15, false, 300, 16000}, {"signed 12 in bits 4..15", 16, 12, 15, true, -1800, 1800},
      {"6 in bits 2..7", 8, 6, 7, false, 3, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> in = MakeDicom({.rows = 32, .columns = 64, .bitsAllocated = c.bitsAllocated, .bitsStored = c.bitsStored,
                                      .signedPixels = c.isSigned, .rampLow = c.low, .rampHigh = c.high, .highBit = c.highBit});
    DicomFacts source;
    ASSERT_TRUE(ReadDicom(in, source));
    const std::vector<int> expected = StoredValues(source.pixels, c.bitsAllocated, c.bitsStored, c.highBit, c.isSigned);
    ASSERT_EQ(expected.size(), 32u * 64u);
    ASSERT_EQ(expected.front(), c.low);
    for (int output = eZekIVBlobTypeDicomLosslessJpeg; output <= eZekIVBlobTypeDicomRle; ++output) {
      SCOPED_TRACE(output);
      const bool lossless = output == eZekIVBlobTypeDicomLosslessJpeg || output == eZekIVBlobTypeDicomLosslessJ2K ||
                            output == eZekIVBlobTypeDicomRle;
      CZekIVReturnMessage msg;
      std::vector<char> out;
      ASSERT_TRUE(Recompress(in, output, out, msg)) << msg.GetText();
      DicomFacts facts;
      ASSERT_TRUE(ReadDicom(out, facts));
      std::vector<int> values;
      if (facts.transferSyntax == "1.2.840.10008.1.2.4.90" || facts.transferSyntax == "1.2.840.10008.1.2.4.91") {
        values = DecodeJ2k(FirstFragment(out));
        EXPECT_EQ(facts.highBit, facts.bitsStored - 1);
      } else {
        values = StoredValues(facts.pixels, c.bitsAllocated, facts.bitsStored, facts.highBit, facts.pixelRepresentation != 0);
      }
      // Signed values go through lossy JPEG shifted, with the rescale that undoes it.
      const int intercept = facts.rescaleIntercept.empty() ? 0 : static_cast<int>(std::stod(facts.rescaleIntercept));
      ASSERT_EQ(values.size(), expected.size());
      const int tolerance = lossless ? 0 : (c.high - c.low) / 100 + 2;
      int worst = 0;
      for (size_t i = 0; i < values.size(); ++i) worst = std::max(worst, std::abs(values[i] + intercept - expected[i]));
      EXPECT_LE(worst, tolerance);
    }
  }
  // A JPEG 2000 source that says its stored bits end above Bits Stored - 1:
  // the codestream's samples are the stored values, whatever High Bit says.
  std::vector<char> native = MakeDicom({.rows = 32, .columns = 64, .bitsAllocated = 16, .bitsStored = 12, .rampLow = 100,
                                        .rampHigh = 4000});
  CZekIVReturnMessage msg;
  std::vector<char> j2k, out;
  ASSERT_TRUE(Recompress(native, eZekIVBlobTypeDicomLosslessJ2K, j2k, msg)) << msg.GetText();
  DcmFileFormat file;
  ASSERT_TRUE(ParseBlobInto(j2k, file));
  file.getDataset()->putAndInsertUint16(DCM_HighBit, 15);
  std::vector<char> claimed = WriteBlobFrom(file);
  DicomFacts source, facts;
  ASSERT_TRUE(ReadDicom(native, source));
  for (int output : {eZekIVBlobTypeDicomLosslessJpeg, eZekIVBlobTypeDicomRle}) {
    SCOPED_TRACE(output);
    ASSERT_TRUE(Recompress(claimed, output, out, msg)) << msg.GetText();
    ASSERT_TRUE(ReadDicom(out, facts));
    EXPECT_EQ(StoredValues(facts.pixels, 16, facts.bitsStored, facts.highBit, false), StoredValues(source.pixels, 16, 12, 11, false));
  }
}

// Stored bits that end above Bits Stored - 1, in every input transfer syntax
// (native, RLE, lossless JPEG, JPEG-LS, JPEG 2000, lossy JPEG), through every
// output for DICOM input: each DICOM output decoded by a decoder that is not
// ours and compared value by value with the stored values (exact where
// lossless, within the loss otherwise); the rendered outputs 1 and 2 are those
// of the same values stored from bit 0. For JPEG 2000 and lossy JPEG the
// codestream's samples are the stored values, whatever High Bit says.
TEST(Recompression, HighBitAboveStoredBitsFromEveryInputSyntax) {
  struct Case {
    const char* name;
    int bitsAllocated, bitsStored, highBit, low, high;
  } cases[] = {
      {"12 in bits 4..15", 16, 12, 15, 100, 4000},
      {"10 in bits 4..13", 16, 10, 13, 20, 1000},
      {"6 in bits 2..7", 8, 6, 7, 3, 60},
  };
  const char* const kJ2kLossless = "1.2.840.10008.1.2.4.90";
  const char* const kJ2k = "1.2.840.10008.1.2.4.91";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DicomSpec plain{.rows = 32, .columns = 64, .bitsAllocated = c.bitsAllocated, .bitsStored = c.bitsStored,
                          .rampLow = c.low, .rampHigh = c.high};
    std::vector<char> fromBitZero = MakeDicom(plain);
    DicomFacts plainFacts;
    ASSERT_TRUE(ReadDicom(fromBitZero, plainFacts));
    const std::vector<int> expected = StoredValues(plainFacts.pixels, c.bitsAllocated, c.bitsStored, c.bitsStored - 1, false);
    ASSERT_EQ(expected.front(), c.low);
    ASSERT_EQ(expected.back(), c.high);
    // The inputs; each checked first with DCMTK's or OpenJPEG's decoder.
    struct Input {
      const char* syntax;
      std::vector<char> blob;
      std::vector<int> values;       // its stored values
      std::vector<char> fromBitZero;  // the same values stored from bit 0
    };
    std::vector<Input> inputs;
    for (const char* syntax :
         {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2", "1.2.840.10008.1.2.2", "1.2.840.10008.1.2.5", "1.2.840.10008.1.2.4.70"}) {
      DicomSpec spec = plain;
      spec.highBit = c.highBit;
      spec.transferSyntax = syntax;
      inputs.push_back({syntax, MakeDicom(spec), expected, fromBitZero});
      DicomFacts facts;
      ASSERT_TRUE(ReadDicom(inputs.back().blob, facts));
      ASSERT_EQ(facts.transferSyntax, syntax);
      ASSERT_EQ(StoredValues(facts.pixels, c.bitsAllocated, c.bitsStored, c.highBit, false), expected) << syntax;
    }
    {
      // JPEG-LS, made by DCMTK's own tool (lossless).
      DicomSpec spec = plain;
      spec.highBit = c.highBit;
      const std::string native = TempFile("imrisk_jls_in", MakeDicom(spec)), encoded = native + ".jls";
      ASSERT_EQ(std::system(("dcmcjpls '" + native + "' '" + encoded + "' >/dev/null 2>&1").c_str()), 0);
      std::ifstream file(encoded, std::ios::binary);
      std::vector<char> blob((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      std::remove(native.c_str());
      std::remove(encoded.c_str());
      DicomFacts facts;
      ASSERT_TRUE(ReadDicom(blob, facts));
      ASSERT_EQ(facts.transferSyntax, "1.2.840.10008.1.2.4.80");
      ASSERT_EQ(StoredValues(facts.pixels, c.bitsAllocated, c.bitsStored, facts.highBit, false), expected);
      inputs.push_back({"1.2.840.10008.1.2.4.80", blob, expected, fromBitZero});
    }
    {
      // JPEG 2000 whose High Bit says the stored bits end above Bits Stored - 1:
      // the codestream's samples are the stored values.
      Result j2k = Convert(fromBitZero, "output=11");
      ASSERT_EQ(j2k.rc, 1) << j2k.explanation;
      ASSERT_EQ(DecodeJ2k(FirstFragment(j2k.output)), expected);
      DcmFileFormat file;
      ASSERT_TRUE(ParseBlobInto(j2k.output, file));
      file.getDataset()->putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(c.highBit));
      inputs.push_back({kJ2kLossless, WriteBlobFrom(file), expected, fromBitZero});
    }
    if (c.bitsStored == 12) {
      // Lossy JPEG of 12-bit samples (DCMTK's encoder writes High Bit 11),
      // then said to end at the high bit; its values are what DCMTK's IJG
      // decoder makes of the codestream.
      DicomSpec spec = plain;
      spec.transferSyntax = "1.2.840.10008.1.2.4.51";
      std::vector<char> lossy = MakeDicom(spec);
      const std::vector<unsigned char> samples = DecodeJpeg(FirstFragment(lossy), 12, plain.rows, plain.columns, 1);
      ASSERT_EQ(samples.size(), expected.size() * 2);
      std::vector<int> values(expected.size());
      for (size_t i = 0; i < values.size(); ++i) {
        Uint16 v;
        std::memcpy(&v, samples.data() + 2 * i, 2);
        values[i] = v;
        ASSERT_NEAR(values[i], expected[i], (c.high - c.low) / 100 + 2);
      }
      DcmFileFormat file;
      ASSERT_TRUE(ParseBlobInto(lossy, file));
      file.getDataset()->putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(c.highBit));
      inputs.push_back({"1.2.840.10008.1.2.4.51", WriteBlobFrom(file), values, lossy});
    }
    for (const Input& input : inputs) {
      SCOPED_TRACE(input.syntax);
      for (int output : {1, 2}) {
        Result r = Convert(input.blob, "output=" + std::to_string(output));
        ASSERT_EQ(r.rc, 1) << output << ": " << r.explanation;
        Result same = Convert(input.fromBitZero, "output=" + std::to_string(output));
        ASSERT_EQ(same.rc, 1) << output << ": " << same.explanation;
        EXPECT_EQ(r.output, same.output) << "output " << output;
      }
      for (int output = eZekIVBlobTypeDicomLosslessJpeg; output <= eZekIVBlobTypeDicomRle; ++output) {
        SCOPED_TRACE(output);
        const bool lossless = output == eZekIVBlobTypeDicomLosslessJpeg || output == eZekIVBlobTypeDicomLosslessJ2K ||
                              output == eZekIVBlobTypeDicomRle;
        Result r = Convert(input.blob, "output=" + std::to_string(output));
        ASSERT_EQ(r.rc, 1) << r.explanation;
        DicomFacts facts;
        ASSERT_TRUE(ReadDicom(r.output, facts));
        std::vector<int> values;
        if (facts.transferSyntax == kJ2k || facts.transferSyntax == kJ2kLossless) {
          values = DecodeJ2k(FirstFragment(r.output));
        } else {
          values = StoredValues(facts.pixels, c.bitsAllocated, facts.bitsStored, facts.highBit, false);
        }
        ASSERT_EQ(values.size(), input.values.size());
        const int tolerance = lossless ? 0 : (c.high - c.low) / 100 + 2;
        int worst = 0;
        for (size_t i = 0; i < values.size(); ++i) worst = std::max(worst, std::abs(values[i] - input.values[i]));
        EXPECT_LE(worst, tolerance) << "first values " << values[0] << ", " << values[1] << ", " << values[2];
      }
    }
  }
}

// The first icon item of a DICOM stream: absent (false), or whether its pixel
// data is encapsulated in the stream's transfer syntax.
bool IconOf(const std::vector<char>& dicom, bool& encapsulated) {
  DcmFileFormat file;
  EXPECT_TRUE(ParseBlobInto(dicom, file));
  DcmItem* icon = nullptr;
  if (file.getDataset()->findAndGetSequenceItem(DCM_IconImageSequence, icon, 0).bad() || icon == nullptr) return false;
  DcmElement* e = nullptr;
  DcmPixelSequence* sequence = nullptr;
  encapsulated = icon->findAndGetElement(DCM_PixelData, e).good() && e->ident() == EVR_PixelData &&
                 static_cast<DcmPixelData*>(e)
                     ->getEncapsulatedRepresentation(file.getDataset()->getOriginalXfer(), nullptr, sequence)
                     .good() &&
                 sequence != nullptr;
  return true;
}

// The object with its image (not its icon) in lossless JPEG: the icon stays
// native inside the encapsulated object, as some writers leave it.
std::vector<char> ImageAloneLosslessJpeg(const std::vector<char>& dicom) {
  DcmFileFormat file;
  EXPECT_TRUE(ParseBlobInto(dicom, file));
  DcmDataset* d = file.getDataset();
  DcmElement* e = nullptr;
  EXPECT_TRUE(d->findAndGetElement(DCM_PixelData, e, OFFalse).good());
  DcmStack stack;
  stack.push(d);
  stack.push(e);
  DJ_RPLossless lossless(6, 0);
  EXPECT_TRUE(static_cast<DcmPixelData*>(e)->chooseRepresentation(EXS_JPEGProcess14SV1, &lossless, stack).good());
  return WriteBlobFrom(file, EXS_JPEGProcess14SV1);
}

// Pixel data in an icon item goes through the codecs with the image's: an
// icon that fails the image's checks is left out with a warning; a sound one
// is encoded for the output's transfer syntax (DCMTK's codecs) or left out
// (JPEG 2000, which converts the image alone), never left native inside an
// encapsulated object. The image converts either way.
TEST(NestedPixelData, IconsAreCheckedThenEncodedOrLeftOut) {
  struct Case {
    const char* name;
    DicomSpec spec;
    bool sound;
    bool nativeIconInJpeg = false;
  } cases[] = {
      // 65535 x 32769 x 2 bytes wraps to the 65534 that are there.
      {"icon wrapping past 2^32",
       {.rows = 16, .columns = 16, .iconRows = 1, .iconColumns = 32767, .iconBitsAllocated = 16, .iconDeclaredRows = 65535,
        .iconDeclaredColumns = 32769},
       false},
      {"icon shorter than declared", {.rows = 16, .columns = 16, .iconRows = 8, .iconColumns = 8, .iconDeclaredRows = 64}, false},
      {"native icon shorter than declared in a JPEG object",
       {.rows = 16, .columns = 16, .iconRows = 8, .iconColumns = 8, .iconDeclaredRows = 64}, false, true},
      {"sound icon", {.rows = 16, .columns = 16, .iconRows = 8, .iconColumns = 8}, true},
      {"sound icon, 16-bit image",
       {.rows = 16, .columns = 16, .bitsAllocated = 16, .bitsStored = 16, .iconRows = 8, .iconColumns = 8}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> in = MakeDicom(c.spec);
    if (c.nativeIconInJpeg) in = ImageAloneLosslessJpeg(in);
    DicomFacts source;
    ASSERT_TRUE(ReadDicom(in, source));
    for (int output = eZekIVBlobTypeDicomLosslessJpeg; output <= eZekIVBlobTypeDicomRle; ++output) {
      SCOPED_TRACE(output);
      zek::imaging::CReportRecorder reports;
      CZekIVReturnMessage msg;
      std::vector<char> out;
      ASSERT_TRUE(Recompress(in, output, out, msg)) << msg.GetText();
      DicomFacts facts;
      ASSERT_TRUE(ReadDicom(out, facts));
      const bool j2k = facts.transferSyntax == "1.2.840.10008.1.2.4.90" || facts.transferSyntax == "1.2.840.10008.1.2.4.91";
      if (!j2k) {
        EXPECT_EQ(facts.pixels.size(), source.pixels.size());
      }
      bool encapsulated = false;
      const bool kept = IconOf(out, encapsulated);
      EXPECT_EQ(kept, c.sound && !j2k);
      if (kept) {
        EXPECT_TRUE(encapsulated);
      }
      bool warned = false;
      for (const auto& r : reports.reports) warned |= r.level == eWrotheWarning && r.message.find(u"Left out") == 0;
      EXPECT_EQ(warned, !kept);
    }
  }
}

// `dicom` with its first icon item changed by `edit`, written in its own
// transfer syntax.
template <class Edit>
std::vector<char> WithIconEdited(const std::vector<char>& dicom, Edit edit) {
  DcmFileFormat file;
  EXPECT_TRUE(ParseBlobInto(dicom, file));
  DcmItem* icon = nullptr;
  EXPECT_TRUE(file.getDataset()->findAndGetSequenceItem(DCM_IconImageSequence, icon, 0).good());
  if (icon != nullptr) edit(*icon);
  return WriteBlobFrom(file);
}

// Icons a codec refuses, or that decode short of what they declare: the
// image converts without them, with the warning of icons that fail the
// checks.
TEST(NestedPixelData, IconsACodecRefusesAreLeftOut) {
  // RLE: the icon declares 2048 x 2048 at 16 bits and holds one 64-byte
  // fragment with a well-formed header and a segment of no bytes. Left out of
  // every output, RLE too: passed on as it is, it decodes to whatever the
  // decoder's buffer held.
  std::vector<char> rle = WithIconEdited(
      MakeDicom({.rows = 16, .columns = 16, .bitsAllocated = 16, .bitsStored = 12, .transferSyntax = "1.2.840.10008.1.2.5",
                 .iconRows = 8, .iconColumns = 8}),
      [](DcmItem& icon) {
        icon.putAndInsertUint16(DCM_Rows, 2048);
        icon.putAndInsertUint16(DCM_Columns, 2048);
        icon.putAndInsertUint16(DCM_BitsAllocated, 16);
        icon.putAndInsertUint16(DCM_BitsStored, 16);
        icon.putAndInsertUint16(DCM_HighBit, 15);
        Uint8 fragment[64] = {1, 0, 0, 0, 64};  // one segment, at the end of the header
        auto* sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
        sequence->insert(new DcmPixelItem(DCM_PixelItemTag));
        auto* item = new DcmPixelItem(DCM_PixelItemTag);
        item->putUint8Array(fragment, sizeof fragment);
        sequence->insert(item);
        auto* pixels = new DcmPixelData(DCM_PixelData);
        pixels->putOriginalRepresentation(EXS_RLELossless, nullptr, sequence);
        icon.insert(pixels, true);
      });
  // Lossless JPEG: the icon's codestream is 32 x 32, its Rows and Columns 8 x 8.
  std::vector<char> jpeg = WithIconEdited(
      MakeDicom({.rows = 16, .columns = 16, .transferSyntax = "1.2.840.10008.1.2.4.70", .iconRows = 32, .iconColumns = 32}),
      [](DcmItem& icon) {
        icon.putAndInsertUint16(DCM_Rows, 8);
        icon.putAndInsertUint16(DCM_Columns, 8);
      });
  // The images' pixels (DCMTK cannot decode these objects whole, icons and all).
  DicomFacts rleImage, jpegImage;
  ASSERT_TRUE(ReadDicom(MakeDicom({.rows = 16, .columns = 16, .bitsAllocated = 16, .bitsStored = 12}), rleImage));
  ASSERT_TRUE(ReadDicom(MakeDicom({.rows = 16, .columns = 16}), jpegImage));
  for (const auto& [name, in, source] :
       {std::tuple{"RLE, icon shorter than declared", &rle, &rleImage}, std::tuple{"JPEG, icon larger than declared", &jpeg, &jpegImage}}) {
    SCOPED_TRACE(name);
    for (int output = eZekIVBlobTypeDicomLosslessJpeg; output <= eZekIVBlobTypeDicomRle; ++output) {
      SCOPED_TRACE(output);
      zek::imaging::CReportRecorder reports;
      CZekIVReturnMessage msg;
      std::vector<char> out;
      ASSERT_TRUE(Recompress(*in, output, out, msg)) << msg.GetText();
      bool encapsulated = false;
      const bool kept = IconOf(out, encapsulated);
      EXPECT_FALSE(kept);
      DicomFacts facts;
      ASSERT_TRUE(ReadDicom(out, facts));
      if (!kept && (output == eZekIVBlobTypeDicomLosslessJpeg || output == eZekIVBlobTypeDicomRle)) {
        EXPECT_EQ(facts.pixels, source->pixels);
      }
      bool warned = false;
      for (const auto& r : reports.reports) warned |= r.level == eWrotheWarning && r.message.find(u"Left out 1 nested") == 0;
      EXPECT_EQ(warned, !kept);
      // And through the entry point.
      EXPECT_EQ(Convert(*in, "output=" + std::to_string(output)).rc, 1);
    }
  }
}

// A lossy JPEG stream is wrapped with the transfer syntax and bits of its own
// frame header; what no lossy transfer syntax describes is refused.
TEST(LossyJpegWrapping, PrecisionComesFromTheStream) {
  DicomSpec twelve{.rows = 24, .columns = 40, .bitsAllocated = 16, .bitsStored = 12, .transferSyntax = "1.2.840.10008.1.2.4.51",
                   .rampLow = 100, .rampHigh = 3000};
  std::vector<char> source = MakeDicom(twelve);
  std::vector<char> jpeg = FirstFragment(source);
  Result r = Convert(jpeg, "output=9");
  ASSERT_EQ(r.rc, 1) << r.explanation;
  DicomFacts wrapped, original;
  ASSERT_TRUE(ReadDicom(r.output, wrapped));
  ASSERT_TRUE(ReadDicom(source, original));
  EXPECT_EQ(wrapped.transferSyntax, "1.2.840.10008.1.2.4.51");
  EXPECT_EQ(wrapped.bitsStored, 12);
  EXPECT_EQ(wrapped.imageType, "DERIVED\\SECONDARY");
  EXPECT_EQ(wrapped.pixels, original.pixels);  // the same stream decodes to the same values

  std::vector<char> baseline = FirstFragment(MakeDicom({.rows = 24, .columns = 40, .transferSyntax = "1.2.840.10008.1.2.4.50"}));
  std::vector<char> progressive = baseline;
  const char sof0[] = {'\xFF', '\xC0'};
  auto at = std::search(progressive.begin(), progressive.end(), sof0, sof0 + 2);
  ASSERT_NE(at, progressive.end());
  at[1] = static_cast<char>(0xC2);
  r = Convert(progressive, "output=9");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.explanation.find("errmsg=Progressive JPEG streams cannot be wrapped in a DICOM object"), std::string::npos)
      << r.explanation;
  std::vector<char> eleven = baseline;
  at = std::search(eleven.begin(), eleven.end(), sof0, sof0 + 2);
  at[1] = static_cast<char>(0xC1);
  at[4] = 11;  // the precision byte after the segment length
  r = Convert(eleven, "output=9");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.explanation.find("11-bit samples cannot be wrapped"), std::string::npos) << r.explanation;
}

// Frames split over several fragments behind an empty offset table are found
// from their start markers, for JPEG and for JPEG 2000.
TEST(FrameExtraction, FramesSpanningFragmentsWithoutOffsetTable) {
  DicomSpec spec{.rows = 16, .columns = 16, .frames = 4, .transferSyntax = "1.2.840.10008.1.2.4.70"};
  std::vector<char> native = MakeDicom({.rows = 16, .columns = 16, .frames = 4});
  DicomFacts all;
  ASSERT_TRUE(ReadDicom(native, all));
  // The entry point takes one frame first: the engine's step keeps all four.
  CZekIVReturnMessage msg;
  std::vector<char> j2k;
  ASSERT_TRUE(Recompress(native, eZekIVBlobTypeDicomLosslessJ2K, j2k, msg)) << msg.GetText();
  for (const std::vector<char>& source : {MakeDicom(spec), j2k}) {
    std::vector<char> split = SplitFragments(source);
    ASSERT_FALSE(split.empty());
    for (int frame : {1, 2, 4}) {
      SCOPED_TRACE(frame);
      Result r = Convert(split, "output=13;frame=" + std::to_string(frame));
      ASSERT_EQ(r.rc, 1) << r.explanation;
      DicomFacts one;
      ASSERT_TRUE(ReadDicom(r.output, one));
      std::vector<unsigned char> expected(all.pixels.begin() + 256 * (frame - 1), all.pixels.begin() + 256 * frame);
      EXPECT_EQ(one.pixels, expected);
      EXPECT_EQ(Convert(split, "output=1;frame=" + std::to_string(frame)).rc, 1);
    }
  }
}

// A MONOCHROME1 thumbnail looks like the image: high stored values are dark.
TEST(Thumbnails, Monochrome1IsInverted) {
  for (const char* photometric : {"MONOCHROME1", "MONOCHROME2"}) {
    SCOPED_TRACE(photometric);
    std::vector<char> blob = MakeDicom({.rows = 32, .columns = 64, .photometric = photometric, .rampLow = 0, .rampHigh = 255});
    std::string path = TempFile("imrisk_mono1", blob);
    Result thumb = Convert({}, "output=15;rows=32;columns=64;inputfile=" + path);
    std::remove(path.c_str());
    ASSERT_EQ(thumb.rc, 1) << thumb.explanation;
    std::vector<unsigned char> px = DecodeJpeg(thumb.output, 8, 32, 64, 1);
    ASSERT_EQ(px.size(), 32u * 64u);
    const bool inverted = std::string(photometric) == "MONOCHROME1";
    EXPECT_EQ(px[16 * 64 + 2] > px[16 * 64 + 61], inverted) << int(px[16 * 64 + 2]) << " " << int(px[16 * 64 + 61]);
  }
}

// The organisation root is used only when it is a UID prefix.
TEST(Uids, ConfiguredRootMustBeAUidPrefix) {
  struct Case {
    const char* root;
    bool valid;
  } cases[] = {
      {"1.2.3", true},   {"1.2.0", true},   {"0.1", true},     {"1.2.03", false}, {"1.02.3", false},
      {"1..2", false},   {".1.2", false},   {"1.2.", false},   {"1.2a", false},   {"", false},
      {"1.2.3456789012345678901234567890123456789", false},
  };
  const std::string fallback = [] {
    unsetenv("ZEK_DICOM_UID_ROOT");
    return CZekDSDicomConverterC::GetOrganisationUIDRoot();
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    setenv("ZEK_DICOM_UID_ROOT", c.root, 1);
    EXPECT_EQ(CZekDSDicomConverterC::GetOrganisationUIDRoot(), c.valid ? std::string(c.root) : fallback);
    char uid[65];
    ASSERT_TRUE(CZekDSDicomConverterC::GenerateSOPInstanceUID(uid, sizeof uid));
    EXPECT_EQ(std::string(uid).rfind(c.valid ? std::string(c.root) + "." : "2.25.", 0), 0u) << uid;
  }
  unsetenv("ZEK_DICOM_UID_ROOT");
}

// Non-square pixels are resampled to square ones, to a size that follows the
// object's Pixel Spacing: past the preprocessor's limit, or growing the image
// more than kZekIPMaxResampleGrowth times (a 64 x 64 image of 8 KB made one
// of 128 MB), the image is refused at once, not allocated.
TEST(Bounds, PixelSpacingCannotInflateTheImage) {
  const struct {
    const char* spacing;
    int side, bits;
  } refused[] = {{"0.0001\\1", 256, 8}, {"1\\0.0001", 256, 8}, {"1\\0.0000610352", 64, 16}, {"0.05\\1", 64, 8}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.spacing);
    const std::vector<char> blob =
        MakeDicom({.rows = c.side, .columns = c.side, .bitsAllocated = c.bits, .bitsStored = c.bits, .pixelSpacing = c.spacing});
    Result r = Convert(blob, "output=1");
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.explanation.find("errmsg=Failed to create preprocessed image"), std::string::npos) << r.explanation;
    const std::string path = TempFile("imrisk_spacing", blob);
    EXPECT_EQ(Convert({}, "output=15;inputfile=" + path).rc, 0);
    std::remove(path.c_str());
  }
  // A ratio of 16 is resampled.
  Result sixteen = Convert(MakeDicom({.rows = 16, .columns = 16, .pixelSpacing = "1\\0.0625"}), "output=1");
  EXPECT_EQ(sixteen.rc, 1) << sixteen.explanation;
  Result r = Convert(MakeDicom({.rows = 20, .columns = 30, .pixelSpacing = "0.8\\0.5"}), "output=1");
  ASSERT_EQ(r.rc, 1) << r.explanation;
  tagSZekIVBlobInfo info{};
  CZekIVReturnMessage msg;
  ASSERT_TRUE(CZekIVImageConverterEngine().GetBlobInfo(r.output.data(), static_cast<int>(r.output.size()), info, msg));
  EXPECT_EQ(info.m_nRows, 32);  // 20 rows of 0.8 mm in 0.5 mm pixels
  EXPECT_EQ(info.m_nColumns, 30);
}

// Command strings and outputs are bounded before anything is allocated.
TEST(Bounds, CommandLengthAndOutputSize) {
  std::string longCommand(kZekIVMaxCommandLength + 1, ';');
  Result r = Convert(MakeDicom({}), longCommand);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.explanation, "errmsg=Parser failed to add input commands from command string");
  EXPECT_EQ(Convert(MakeDicom({}), std::string(kZekIVMaxCommandLength - 9, ';') + "output=13").rc, 1);

  CZekIPData image(UnsignedByteMonochrome, 8, 8, 1, tagSZekIPDataBuildInfo{}, true);
  CZekIVImageConverterEngine engine;
  for (auto [rows, ok] : {std::pair{8000, true}, std::pair{12000, false}}) {
    SCOPED_TRACE(rows);
    CZekIVImageConverterOptions options;
    options.SetOutputRows(rows);
    CZekIPPipelineController* pipeline = nullptr;
    EXPECT_EQ(engine.BuildPipelineController(&image, options, &pipeline), ok);
    delete pipeline;
  }
}

}  // namespace

namespace {

// A named input that is not a regular file is refused, not waited on.
TEST(NamedInputs, OnlyRegularFilesAreRead) {
  std::string fifo = ::testing::TempDir() + "/imrisk_fifo-" + std::to_string(::getpid());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const char* command : {"output=13;inputfile=", "output=15;inputfile=", "output=1;inputfile="}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(Convert({}, command + fifo).rc, 0);
  }
  std::remove(fifo.c_str());
}

}  // namespace
