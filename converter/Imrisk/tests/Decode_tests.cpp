// Fixture specs name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include <Imrisk/ZekIVImageConverterEngine.h>
#include <ImriskFixtures/Fixtures.h>
#include <Kettridge/ZekDSDecode.h>
#include <Merrowin/ZekIPData.h>
#include <Tandrell/ZekIPPElement.h>
#include <Volteth/testing/ReportRecorder.h>

using namespace zek::imrisk::testing;

namespace {

// Reads back the kind and size of a converted stream. A failed parse is recorded without ending
// the test, so the caller then compares against whatever info holds, all zeros at the start.
tagSZekIVBlobInfo Info(const std::vector<char>& stream) {
  CZekIVImageConverterEngine engine;
  CZekIVReturnMessage msg;
  tagSZekIVBlobInfo info{};
  EXPECT_TRUE(engine.GetBlobInfo(stream.data(), static_cast<int>(stream.size()), info, msg)) << msg.GetText();
  return info;
}

// The stored samples of a fixture, as the decoder hands them back.
std::vector<unsigned char> Expected(const DicomSpec& s, int frame, bool invert) {
  // Counts samples, not pixels: 20 x 30 RGB gives 1800. The cast comes first so that the whole
  // product is formed in size_t.
  size_t n = static_cast<size_t>(s.rows) * s.columns * s.samples;
  std::vector<unsigned char> out;
  for (size_t i = 0; i < n; ++i) {
    // The index i runs within one frame, and frame counts from 0.
    unsigned v = FixtureValue(s, i, frame);
    if (s.bitsAllocated == 8) {
      out.push_back(static_cast<unsigned char>(invert ? 255 - v : v));
    } else {
      uint16_t w = static_cast<uint16_t>(v);
      // Both forms mirror the value within its own range. Signed: ~w is -w - 1, so -32768 becomes
      // 32767 and nothing overflows. Unsigned: the mirror is the highest stored value, so at 12
      // bits 0 becomes 4095 and 4095 becomes 0.
      if (invert) w = s.signedPixels ? static_cast<uint16_t>(~w) : static_cast<uint16_t>(((1u << s.bitsStored) - 1) - w);
      // The two bytes go out in the host's order, so a 16-bit sample takes two entries and the
      // result can be compared byte by byte with the decoded buffer.
      unsigned char b[2];
      std::memcpy(b, &w, 2);
      out.insert(out.end(), b, b + 2);
    }
  }
  return out;
}

// Converts each fixture with output=1, decodes the JPEG again and wants every sample back
// unchanged, or mirrored where the case sets invert. A compressed source must give the same
// samples as a native one.
TEST(Decode, LosslessRoundTrips) {
  struct Case {
    const char* name;
    DicomSpec spec;
    bool invert;
  } cases[] = {
      {"8-bit", {.rows = 40, .columns = 24}, false},
      {"12-bit", {.rows = 40, .columns = 24, .bitsAllocated = 16, .bitsStored = 12}, false},
      {"16-bit", {.rows = 40, .columns = 24, .bitsAllocated = 16, .bitsStored = 16}, false},
      {"RGB", {.rows = 20, .columns = 30, .samples = 3}, false},
      {"MONOCHROME1", {.rows = 16, .columns = 16, .photometric = "MONOCHROME1"}, true},
      {"MONOCHROME1 signed 16-bit",
       {.rows = 16, .columns = 16, .bitsAllocated = 16, .bitsStored = 16, .signedPixels = true, .photometric = "MONOCHROME1"},
       true},
      {"compressed source", {.rows = 40, .columns = 24, .bitsAllocated = 16, .bitsStored = 12,
                             .transferSyntax = "1.2.840.10008.1.2.4.70"}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Convert(MakeDicom(c.spec), "output=1");
    // Ends the whole test on failure, so later cases do not run; the steps below need a real
    // stream in r.output.
    ASSERT_EQ(r.rc, 1) << r.explanation;
    tagSZekIVBlobInfo info = Info(r.output);
    EXPECT_EQ(info.m_eType, eZekIVBlobTypeLosslessJpeg);
    EXPECT_EQ(info.m_nRows, c.spec.rows);
    EXPECT_EQ(info.m_nColumns, c.spec.columns);
    // The decoder is told the allocated bits, not the stored ones, so the 12-bit cases come back
    // as two bytes a sample, the layout Expected builds.
    std::vector<unsigned char> pixels = DecodeJpeg(r.output, c.spec.bitsAllocated, c.spec.rows, c.spec.columns, c.spec.samples);
    EXPECT_EQ(pixels, Expected(c.spec, 0, c.invert));
    // Only single-sample images must carry a window item; for RGB the test leaves the text open.
    if (c.spec.samples == 1) {
      EXPECT_NE(r.explanation.find("windowwidth="), std::string::npos) << r.explanation;
    }
  }
}

// Grey objects decoded straight into the image, compared with DCMTK's own
// decoding of the same object: 8-bit frames of an odd size (rows x columns
// odd) too, which DCMTK's frame decoders take only into an even buffer.
TEST(Decode, CompressedGreyFramesOfEveryShapeMatchDcmtksDecoding) {
  // In order: RLE, JPEG lossless, JPEG-LS lossless and baseline JPEG.
  const char* syntaxes[] = {"1.2.840.10008.1.2.5", "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.80",
                            "1.2.840.10008.1.2.4.50"};
  // 13 x 7 at 8 bits is 91 bytes and 511 x 511 is 261121, both odd. With three frames of 91 bytes
  // the second one also starts at an odd offset in the reference pixels.
  struct Shape {
    int rows, columns, frames, bitsAllocated;
  } shapes[] = {{1, 1, 1, 8}, {13, 7, 1, 8}, {511, 511, 1, 8}, {13, 7, 3, 8}, {13, 7, 2, 16}};
  for (const char* syntax : syntaxes)
    for (const Shape& shape : shapes) {
      const bool lossy8 = std::string(syntax) == "1.2.840.10008.1.2.4.50";
      if (lossy8 && shape.bitsAllocated != 8) continue;  // baseline JPEG holds 8 bits only
      SCOPED_TRACE(std::string(syntax) + " " + std::to_string(shape.rows) + "x" + std::to_string(shape.columns) + "x" +
                   std::to_string(shape.frames) + " " + std::to_string(shape.bitsAllocated) + "-bit");
      // The ramp's upper end stays inside the stored bits: 219 is below 256, and 3000 is below the
      // 4096 that 12 bits can hold.
      DicomSpec spec{.rows = shape.rows, .columns = shape.columns, .bitsAllocated = shape.bitsAllocated,
                     .bitsStored = shape.bitsAllocated == 8 ? 8 : 12, .frames = shape.frames,
                     .transferSyntax = syntax, .rampLow = 37, .rampHigh = shape.bitsAllocated == 8 ? 219 : 3000};
      const std::vector<char> dicom = MakeDicom(spec);
      DicomFacts facts;
      ASSERT_TRUE(ReadDicom(dicom, facts));
      ASSERT_EQ(facts.transferSyntax, syntax);  // the fixture really is compressed so
      CZekDSAttributeCollection* read = nullptr;
      ASSERT_TRUE(CZekDSAttributeGenerator::GenerateDicomAttributeCollectionFromStreamBuffer(
          reinterpret_cast<const uint8_t*>(dicom.data()), static_cast<int>(dicom.size()), &read));
      // Takes ownership only after the call has succeeded. The collection must live through the
      // frame loop, where each frame's own collection is built from it.
      std::unique_ptr<CZekDSAttributeCollection> attributes(read);
      ASSERT_TRUE(attributes->IsEncapsulated());
      // Bytes of one frame without padding: 13 x 7 is 91 at 8 bits and 182 at 16. It is both the
      // length compared and the step from frame to frame.
      const size_t frameBytes = static_cast<size_t>(shape.rows) * shape.columns * (shape.bitsAllocated / 8);
      ASSERT_GE(facts.pixels.size(), frameBytes * shape.frames);  // an odd value is padded to even
      for (int frame = 0; frame < shape.frames; ++frame) {
        // A collection for this one frame, counted from 0; its pixel offset and count say where
        // the frame's data lies in the stream.
        CZekDSAttributeCollection one(*attributes, frame, true);
        tagSZekIPPLoadableBuffer buffer{};
        buffer.m_nTransferSyntax = one.GetTransferSyntax();
        buffer.m_bEncapsulated = 1;
        buffer.m_nFrame = frame;
        // Points into the dicom vector rather than at a copy, so that vector must stay alive and
        // unchanged while the frame is decoded.
        buffer.m_pLoaded = reinterpret_cast<const BYTE*>(dicom.data()) + one.GetPixelOffset();
        const int64_t count = one.GetPixelCount();  // -1: to the end of the stream
        // A negative count is replaced by the bytes left after the offset: in a stream of 1000
        // bytes with the offset at 600 the length is 400.
        buffer.m_nLoadedLength = static_cast<INT>(count >= 0 ? count : static_cast<int64_t>(dicom.size()) - one.GetPixelOffset());
        CZekIPData* decoded = nullptr;
        std::string error;
        ASSERT_TRUE(ZekDSDecodePixels(one, buffer, &decoded, error)) << "frame " << frame << ": " << error;
        // The caller owns the decoded image; it is wrapped at once so that a failing assertion
        // below still frees it.
        std::unique_ptr<CZekIPData> image(decoded);
        ASSERT_EQ(image->GetRows(), shape.rows);
        ASSERT_EQ(image->GetColumns(), shape.columns);
        // The plane is read as one run of frameBytes, so its rows must follow each other without
        // padding. With padded rows the comparison would go wrong from the second row on.
        const BYTE* plane = image->GetPlaneData(0);
        // Frame 2 of the 13 x 7 object starts at byte 182 of the reference.
        const auto dcmtk = facts.pixels.begin() + static_cast<std::ptrdiff_t>(frame * frameBytes);
        // The match must be exact for baseline JPEG too: both sides decode the same compressed
        // bytes, so the loss is already in them.
        EXPECT_TRUE(std::equal(plane, plane + frameBytes, dcmtk)) << "frame " << frame;
      }
    }
}

// Compares the whole explanation, which pins the order of the items and the number format: 40 is
// written without decimals, 127.5 with one.
TEST(Decode, WindowItems) {
  // From the object's VOI window.
  Result r = Convert(MakeDicom({.bitsAllocated = 16, .bitsStored = 12, .windowCenter = 40, .windowWidth = 400}), "output=1");
  ASSERT_EQ(r.rc, 1);
  EXPECT_EQ(r.explanation, "windowwidth=400;windowlevel=40");
  // Without one: the middle of the values used (8-bit fixture: 0..255).
  r = Convert(MakeDicom({}), "output=1");
  ASSERT_EQ(r.rc, 1);
  // Width is 255 - 0 = 255 and level is (0 + 255) / 2 = 127.5.
  EXPECT_EQ(r.explanation, "windowwidth=255;windowlevel=127.5");
}

// One requested dimension sets the scale for both. On 64 x 128, rows=32 is a factor of 0.5 and
// gives 64 columns; columns=32 is 0.25 and gives 16 rows. With neither given the size stays.
TEST(Decode, ZoomRule) {
  DicomSpec spec{.rows = 64, .columns = 128};
  std::vector<char> in = MakeDicom(spec);
  struct Case {
    const char* command;
    int rows, columns;
  } cases[] = {{"output=2;rows=32", 32, 64}, {"output=2;columns=32", 16, 32}, {"output=2;rows=32;columns=64", 32, 64},
               {"output=2", 64, 128}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    Result r = Convert(in, c.command);
    ASSERT_EQ(r.rc, 1) << r.explanation;
    tagSZekIVBlobInfo info = Info(r.output);
    EXPECT_EQ(info.m_eType, eZekIVBlobTypeLossyJpeg);
    EXPECT_EQ(info.m_nRows, c.rows);
    EXPECT_EQ(info.m_nColumns, c.columns);
  }
  // Set up ahead of the refused conversion, so that its report is there to be looked up.
  zek::imaging::CReportRecorder reports;
  // Rows ask for 32 / 64 = 0.5 and columns for 32 / 128 = 0.25. No single factor meets both, so
  // the conversion is refused rather than the image distorted.
  Result r = Convert(in, "output=2;rows=32;columns=32");
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(reports.Has(u"Inconsistent zoom factors specified for rows and columns"));
  // Searches for a part of the text, since what follows "version=" is left open.
  EXPECT_NE(r.explanation.find("errmsg=Failed to convert DICOM image data to lossy JPEG compressed image;version="),
            std::string::npos)
      << r.explanation;
}

// Picks one frame out of thirty, from a native and from a JPEG lossless object.
TEST(Decode, FrameOfMultiFrame) {
  for (const char* syntax : {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2.4.70"}) {
    SCOPED_TRACE(syntax);
    DicomSpec spec{.rows = 16, .columns = 16, .frames = 30, .transferSyntax = syntax};
    Result r = Convert(MakeDicom(spec), "output=1;frame=5");
    ASSERT_EQ(r.rc, 1) << r.explanation;
    // With start position 0, rfind can match only at the very beginning, so this is a prefix test.
    // The window values after it are left open.
    EXPECT_EQ(r.explanation.rfind("frame=5;numframes=30;iscine=0;windowwidth=", 0), 0u) << r.explanation;
    // The command counts frames from 1 and the fixture from 0, so frame=5 is compared with index
    // 4.
    EXPECT_EQ(DecodeJpeg(r.output, 8, 16, 16, 1), Expected(spec, 4, false));
  }
}

TEST(Decode, LossyQuality) {
  // Quality 0 or below is lossless; above, lossy baseline (8-bit) or extended (16-bit).
  CZekIVImageConverterEngine engine;
  CZekIVImageConverterOptions options;
  std::vector<char> in16 = MakeDicom({.bitsAllocated = 16, .bitsStored = 16, .signedPixels = true});
  // Zero is the boundary itself, and -3 shows that negative values fall on its lossless side.
  for (int quality : {0, -3, 50}) {
    SCOPED_TRACE(quality);
    CZekIVReturnMessage msg;
    char* out = nullptr;
    int length = 0;
    ASSERT_TRUE(engine.ConvertDicomBlobToJpegBlob(in16.data(), static_cast<int>(in16.size()), quality, options, &out, &length, msg));
    // Copied before the buffer is released; the converter hands over memory that the caller gives
    // back with free, not delete.
    std::vector<char> jpeg(out, out + length);
    std::free(out);
    EXPECT_EQ(Info(jpeg).m_eType, quality > 0 ? eZekIVBlobTypeLossyJpeg : eZekIVBlobTypeLosslessJpeg);
  }
}

// Thumbnails are made from a file named in the command, with an empty input blob. Here rows and
// columns are limits of a box the picture must fit into, not exact sizes as in ZoomRule.
TEST(Decode, Thumbnails) {
  std::string dir = ::testing::TempDir();
  auto write = [&](const std::string& name, const std::vector<char>& bytes) {
    std::string path = dir + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk before its path is returned.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  };
  std::string plain = write("imrisk_plain.dcm", MakeDicom({.rows = 300, .columns = 600, .bitsAllocated = 16, .bitsStored = 12}));
  std::string colour = write("imrisk_rgb.dcm", MakeDicom({.rows = 200, .columns = 100, .samples = 3}));
  std::string icon = write("imrisk_icon.dcm", MakeDicom({.rows = 300, .columns = 300, .iconRows = 40, .iconColumns = 50}));
  struct Case {
    // Owns its text, because the commands are joined with the paths at run time; a plain pointer
    // would be left dangling.
    std::string command;
    // With no size given the longer side becomes 128: 300 x 600 turns into 64 x 128. In a 50 x 50
    // box the tighter factor wins, 50 / 600, which gives 25 x 50. The stored icon of 40 x 50 is
    // returned as it is, though scaling the 300 x 300 image would fill the 64 x 64 box.
    int rows, columns;
  } cases[] = {
      {"output=15;inputfile=" + plain, 64, 128},
      {"output=15;rows=50;columns=50;inputfile=" + plain, 25, 50},
      {"output=15;inputfile=" + colour, 128, 64},
      {"output=15;rows=300;columns=300;inputfile=" + colour, 200, 100},  // never enlarged
      {"output=15;rows=64;columns=64;inputfile=" + icon, 40, 50},         // the stored one
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    Result r = Convert({}, c.command);
    ASSERT_EQ(r.rc, 1) << r.explanation;
    // A thumbnail carries no window items, unlike the output=1 conversions.
    EXPECT_EQ(r.explanation, "");
    tagSZekIVBlobInfo info = Info(r.output);
    EXPECT_EQ(info.m_eType, eZekIVBlobTypeLossyJpeg);
    EXPECT_EQ(info.m_nRows, c.rows);
    EXPECT_EQ(info.m_nColumns, c.columns);
  }
  Result r = Convert({}, "output=15;inputfile=" + dir + "/no-such-file.dcm");
  EXPECT_EQ(r.rc, 0);
  // The step that failed first comes first, followed by the one that called it.
  EXPECT_EQ(r.explanation,
            "errmsg=DICOM Converter failed to create DICOM attribute collection from input filename;"
            "errmsg=Failed to convert DICOM file to thumbnail BLOB");
  // A file converts like a blob of its frame.
  r = Convert({}, "output=1;inputfile=" + colour);
  ASSERT_EQ(r.rc, 1) << r.explanation;
  // All 200 rows are there: output=1 keeps the full size even when the input is a file.
  EXPECT_EQ(Info(r.output).m_nRows, 200);
}

TEST(Encodings, RawRegionChecks) {
  CZekIVImageConverterEngine engine;
  CZekIVReturnMessage msg;
  std::vector<BYTE> raw(10 * 10);
  // Filled by position, so the order of the struct's members matters here. The region needs
  // exactly 100 bytes: a length of 100 is accepted and 99 is refused.
  tagSZekIcRawRegion region{24, 8, 0, 10, 10, 10, 0, 2, 9, {}};
  CZekIPData* image = nullptr;
  EXPECT_TRUE(engine.ConvertRawDataToIPData(raw.data(), 100, &region, &image, msg));
  // The image belongs to the caller and is released with delete, while the JPEG buffers are
  // released with free.
  delete image;
  // A buffer shorter than the region is refused, not read past.
  EXPECT_FALSE(engine.ConvertRawDataToIPData(raw.data(), 99, &region, &image, msg));
  char* out = nullptr;
  int length = 0;
  // The JPEG route must apply the same length check as the route to an image.
  EXPECT_FALSE(engine.ConvertRawDataToJpegBlob(raw.data(), 99, &region, 0, &out, &length, msg));
  region.m_nBitsPerPixel = 12;
  EXPECT_FALSE(engine.ConvertRawDataToIPData(raw.data(), 100, &region, &image, msg));
  // The message object is shared by all calls of this test, so the text is searched for and not
  // compared as a whole.
  EXPECT_NE(msg.GetText().find("Illegal bit count field in input raw region descriptor"), std::string::npos);
}

// ---- the decoding chain's steps ----

struct Decoded {
  bool ok = false;
  // Stays null when decoding hands back no image; the failure tests check for that.
  std::unique_ptr<CZekIPData> image;
  std::string explanation;
};

// Runs a blob through the decoding chain up to the image, without encoding it again. The default
// of -1 means that no output size is asked for in that dimension.
Decoded DecodeBlob(const std::vector<char>& blob, int rows = -1, int columns = -1) {
  CZekIVImageConverterEngine engine;
  CZekIVImageConverterOptions options;
  options.SetOutputRows(rows);
  options.SetOutputColumns(columns);
  CZekIVReturnMessage msg;
  CZekIPData* image = nullptr;
  Decoded d;
  d.ok = engine.ConvertDicomBlobToIPData(blob.data(), static_cast<int>(blob.size()), options, &image, msg);
  // Adopts the pointer whether or not the call succeeded, so an image handed out together with a
  // failure would be freed and also show up in d.image.
  d.image.reset(image);
  d.explanation = msg.GetText();
  return d;
}

// Where the pixel data value of an explicit little-endian native object starts.
size_t PixelValueOffset(const std::vector<char>& blob) {
  // The pixel data tag (7FE0,0010) in little-endian byte order.
  static const char tag[] = {'\xE0', '\x7F', '\x10', '\x00'};
  // Searches from the end, so an earlier match, such as the pixels of a nested icon, is passed
  // over. The value starts 12 bytes after the tag: 4 of tag, 2 of type, 2 reserved, 4 of length.
  // The blob must have at least 4 bytes, or the unsigned subtraction wraps, and the pixel values
  // must not contain the tag's bytes.
  for (size_t i = blob.size() - 4; i-- > 0;)
    if (std::memcmp(blob.data() + i, tag, 4) == 0) return i + 12;
  // Zero can stand for "not found", since a value never starts before byte 12.
  return 0;
}

// Overwrites four bytes in the host's order, which fits the object's little-endian fields on a
// little-endian machine. The blob does not grow, so at + 4 must not pass its end.
void PutUint32(std::vector<char>& blob, size_t at, uint32_t v) { std::memcpy(blob.data() + at, &v, 4); }

TEST(DecodingChain, ZoomRule) {
  // 512 rows by 1024 columns.
  std::vector<char> blob = MakeDicom({.rows = 512, .columns = 1024});
  Decoded d = DecodeBlob(blob, 256);
  ASSERT_TRUE(d.ok) << d.explanation;
  EXPECT_EQ(d.image->GetRows(), 256);
  EXPECT_EQ(d.image->GetColumns(), 512);
  // Rows are left open: 256 / 1024 is a factor of 0.25, so 512 rows become 128.
  d = DecodeBlob(blob, -1, 256);
  ASSERT_TRUE(d.ok) << d.explanation;
  EXPECT_EQ(d.image->GetRows(), 128);
  zek::imaging::CReportRecorder reports;
  // Factors of 0.5 for rows and 0.25 for columns contradict each other.
  d = DecodeBlob(blob, 256, 256);
  EXPECT_FALSE(d.ok);
  EXPECT_FALSE(d.image);
  EXPECT_TRUE(reports.Has(u"Inconsistent zoom factors specified for rows and columns"));
  EXPECT_EQ(d.explanation,
            "errmsg=Failed to add initial zoom element to initial presentation collection;"
            "errmsg=Failed to generate the initial presentation collection");
  // The rule is kept in 64 bits: 65535 x 65535 would overflow 32.
  CZekIPData tall(UnsignedByteMonochrome, 65535, 1, 1, tagSZekIPDataBuildInfo{}, true);
  CZekIVImageConverterEngine engine;
  CZekIVImageConverterOptions options;
  options.SetOutputRows(65535);
  options.SetOutputColumns(65535);
  CZekIPPCollection initial;
  // Calls the step directly, so no blob of this size is needed. The row factor is 1 and the column
  // factor 65535, which must be refused; 65535 x 65535 is 4294836225, more than a signed 32-bit
  // number holds.
  EXPECT_FALSE(engine.AddInitialZoomElement(&tall, options, &initial));
}

TEST(DecodingChain, InitialPresentationWithoutVoi) {
  // A 16-bit image using 100..1100: the window sits on the middle of that.
  CZekIPData image(UnsignedWordMonochrome, 2, 2, 1, tagSZekIPDataBuildInfo{}, true);
  const uint16_t values[] = {100, 400, 700, 1100};
  // Pixel i goes to row i / 2, column i % 2, so 700 lands at row 1, column 0.
  for (int i = 0; i < 4; ++i) reinterpret_cast<uint16_t*>(image.GetRowData(0)[i / 2])[i % 2] = values[i];
  CZekIVImageConverterEngine engine;
  CZekIVImageConverterOptions options;
  CZekIVReturnMessage msg;
  CZekIPPCollection* out = nullptr;
  ASSERT_TRUE(engine.GenerateInitialPresentationCollection(&image, nullptr, options, &out, msg));
  std::unique_ptr<CZekIPPCollection> initial(out);
  // Width is 1100 - 100 = 1000 and level is (100 + 1100) / 2 = 600. The lookup-table element below
  // must hold the same two numbers.
  EXPECT_EQ(msg.GetText(), "windowwidth=1000;windowlevel=600");
  // The count is asserted before elements are taken by index. Their order is part of what is
  // checked: size, geometry, lookup table.
  ASSERT_EQ(initial->GetNumberOfElements(), 3);
  EXPECT_EQ(initial->GetElementAt(0)->GetType(), EZekIPPTypeSizeInfo);
  EXPECT_EQ(initial->GetElementAt(1)->GetType(), EZekIPPTypeGeometryInfo);
  CZekIPPElement* lut = initial->GetElementAt(2);
  ASSERT_EQ(lut->GetType(), EZekIPPTypeLutGeneratorInfo);
  // Within the lookup-table element, record 0 holds the range and record 2 the shape.
  const auto* range = ZekIPPRecord<tagSZekIPPLutRangeInfo>(lut->GetElement(0, false));
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->m_dCenter, 600);
  EXPECT_EQ(range->m_dWidth, 1000);
  const auto* shape = ZekIPPRecord<tagSZekIPPLutShapeInfo>(lut->GetElement(2, false));
  ASSERT_NE(shape, nullptr);
  EXPECT_EQ(shape->m_nShape, 1);
  const auto* correction = ZekIPPRecord<tagSZekIPPSizeCorrection>(initial->GetElementAt(0)->GetElement(0, false));
  ASSERT_NE(correction, nullptr);
  // The limits are reciprocal: a fifth of the size up to five times it.
  EXPECT_EQ(correction->m_dMinZoom, 0.2);
  EXPECT_EQ(correction->m_dMaxZoom, 5.0);
}

TEST(DecodingChain, StoredBitsOnly) {
  // Bits above the stored 12 are not part of the value; signed values extend
  // from bit 11.
  struct Case {
    bool isSigned;
    uint16_t stored[4];
    // Signed: 0x0800 has only bit 11 set and gives -2048; 0xF7FF keeps 0x7FF, which is 2047;
    // 0x1000 lies wholly above the stored bits and gives 0; 0x0FFF is -1. Unsigned: 0xF123 loses
    // its top four bits and gives 0x123.
    int expected[4];
  } cases[] = {
      {true, {0x0800, 0xF7FF, 0x1000, 0x0FFF}, {-2048, 2047, 0, -1}},
      {false, {0xF123, 0x0FFF, 0x1000, 0x0001}, {0x123, 0xFFF, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.isSigned);
    std::vector<char> blob = MakeDicom({.rows = 2, .columns = 2, .bitsAllocated = 16, .bitsStored = 12, .signedPixels = c.isSigned});
    size_t at = PixelValueOffset(blob);
    // Four 16-bit samples make 8 bytes, and they must be the last ones in the object; otherwise
    // the copy below would overwrite something else.
    ASSERT_EQ(at + 8, blob.size());
    std::memcpy(blob.data() + at, c.stored, 8);
    Decoded d = DecodeBlob(blob);
    ASSERT_TRUE(d.ok) << d.explanation;
    EXPECT_EQ(d.image->GetImageType(), c.isSigned ? SignedWordMonochrome : UnsignedWordMonochrome);
    EXPECT_EQ(d.image->GetUsedBits(), 12);
    for (int i = 0; i < 4; ++i) {
      const BYTE* row = d.image->GetRowData(0)[i / 2];
      // The row is read with the signedness of the case, so that widening to int keeps -2048
      // negative.
      int v = c.isSigned ? reinterpret_cast<const int16_t*>(row)[i % 2] : reinterpret_cast<const uint16_t*>(row)[i % 2];
      EXPECT_EQ(v, c.expected[i]) << i;
    }
  }
}

// Each case damages one thing in an object that otherwise decodes, and names the stage that must
// stop it: reading the attributes, finding the pixel data, loading it or decoding it.
TEST(DecodingChain, MalformedBlobs) {
  std::vector<char> native = MakeDicom({.rows = 16, .columns = 16});
  size_t at = PixelValueOffset(native);
  ASSERT_GT(at, 0u);
  // The length field still says 256 bytes while 246 are left.
  std::vector<char> cut(native.begin(), native.end() - 10);
  std::vector<char> huge = native;  // offset + count beyond 32 bits' worth of blob
  // The value's 32-bit length field ends where the value starts, hence at - 4.
  PutUint32(huge, at - 4, 0x7FFFFFFFu);
  // Cuts at the tag itself, 12 bytes ahead of the value, so the whole pixel data element is gone.
  std::vector<char> noPixels(native.begin(), native.begin() + static_cast<long>(at - 12));
  std::vector<char> tall = native;  // rows say 32: the value holds 16 rows
  {
    // The header of the rows element (0028,0010): tag, type US and a length of 2.
    static const char rowsTag[] = {'\x28', '\x00', '\x10', '\x00', 'U', 'S', '\x02', '\x00'};
    auto it = std::search(tall.begin(), tall.end(), rowsTag, rowsTag + 8);
    ASSERT_NE(it, tall.end());
    // The low byte of the rows value, right after the 8 header bytes. The image then needs 32 x 16
    // = 512 bytes and has 256.
    it[8] = 32;
  }
  std::vector<char> jpeg = MakeDicom({.rows = 16, .columns = 16, .transferSyntax = "1.2.840.10008.1.2.4.70"});
  std::vector<char> badFragment = jpeg;
  {
    // The first fragment after the offset table claims more than the blob.
    static const char item[] = {'\xFE', '\xFF', '\x00', '\xE0'};
    // The first item in the encapsulated data is the offset table, and the fragments follow it.
    auto table = std::search(badFragment.begin(), badFragment.end(), item, item + 4);
    ASSERT_NE(table, badFragment.end());
    uint32_t tableLength = 0;
    std::memcpy(&tableLength, &*(table + 4), 4);
    // Steps over the table's 8 header bytes and its content, then over the fragment's 4-byte tag
    // to reach its length. With an empty table that is 12 bytes after the table's start.
    PutUint32(badFragment, static_cast<size_t>(table - badFragment.begin()) + 8 + tableLength + 4, 0x00FFFFF0u);
  }
  std::vector<char> garbage(300, 'x');
  struct Case {
    const char* name;
    const std::vector<char>* blob;
    const char* errmsg;
    const char16_t* sink;
  } cases[] = {
      {"not DICOM", &garbage, "Failed to obtain DICOM attribute collection from DICOM image", nullptr},
      {"no pixel data", &noPixels, "Failed to obtain loadable data buffers collection", nullptr},
      {"value cut short", &cut, "Failed to obtain loadable buffer data from DICOM buffer",
       u"Presentation element's DICOM data contains an invalid data size or offset"},
      {"value length near 2 GiB", &huge, "Failed to obtain loadable buffer data from DICOM buffer",
       u"Presentation element's DICOM data contains an invalid data size or offset"},
      {"fewer bytes than rows", &tall, "Failed to generate normalized image",
       u"Pixel data is shorter than the image it describes"},
      {"fragment past the end", &badFragment, "Failed to generate normalized image",
       u"Pixel data fragments are malformed or run past the end of the stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case, so a report from an earlier blob cannot satisfy this one.
    zek::imaging::CReportRecorder reports;
    Decoded d = DecodeBlob(*c.blob);
    EXPECT_FALSE(d.ok);
    EXPECT_FALSE(d.image);
    EXPECT_EQ(d.explanation, std::string("errmsg=") + c.errmsg);
    if (c.sink != nullptr) {
      EXPECT_TRUE(reports.Has(c.sink));
    }
  }
  // The untouched objects decode.
  EXPECT_TRUE(DecodeBlob(native).ok);
  EXPECT_TRUE(DecodeBlob(jpeg).ok);
}

}  // namespace
