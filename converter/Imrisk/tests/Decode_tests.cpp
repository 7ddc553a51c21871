// Fixture specs name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <Imrisk/ZekIVImageConverterEngine.h>
#include <ImriskFixtures/Fixtures.h>
#include <Volteth/testing/ReportRecorder.h>

using namespace zek::imrisk::testing;

namespace {

struct Result {
  int rc = -1;
  std::vector<char> output;
  std::string explanation;
};

Result Convert(const std::vector<char>& input, const std::string& command) {
  Result r;
  char* out = nullptr;
  int length = 0;
  char* text = nullptr;
  r.rc = ZekIVConvertImage(input.empty() ? nullptr : input.data(), static_cast<int>(input.size()), command.c_str(), &out, &length,
                           &text);
  if (text != nullptr) r.explanation = text;
  std::free(text);
  if (out != nullptr) r.output.assign(out, out + length);
  std::free(out);
  return r;
}

tagSZekIVBlobInfo Info(const std::vector<char>& stream) {
  CZekIVImageConverterEngine engine;
  CZekIVReturnMessage msg;
  tagSZekIVBlobInfo info{};
  EXPECT_TRUE(engine.GetBlobInfo(stream.data(), static_cast<int>(stream.size()), info, msg)) << msg.GetText();
  return info;
}

// The stored samples of a fixture, as the decoder hands them back.
std::vector<unsigned char> Expected(const DicomSpec& s, int frame, bool invert) {
  size_t n = static_cast<size_t>(s.rows) * s.columns * s.samples;
  std::vector<unsigned char> out;
  for (size_t i = 0; i < n; ++i) {
    unsigned v = FixtureValue(s, i, frame);
    if (s.bitsAllocated == 8) {
      out.push_back(static_cast<unsigned char>(invert ? 255 - v : v));
    } else {
      uint16_t w = static_cast<uint16_t>(v);
      if (invert) w = s.signedPixels ? static_cast<uint16_t>(~w) : static_cast<uint16_t>(((1u << s.bitsStored) - 1) - w);
      unsigned char b[2];
      std::memcpy(b, &w, 2);
      out.insert(out.end(), b, b + 2);
    }
  }
  return out;
}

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
    ASSERT_EQ(r.rc, 1) << r.explanation;
    tagSZekIVBlobInfo info = Info(r.output);
    EXPECT_EQ(info.m_eType, eZekIVBlobTypeLosslessJpeg);
    EXPECT_EQ(info.m_nRows, c.spec.rows);
    EXPECT_EQ(info.m_nColumns, c.spec.columns);
    std::vector<unsigned char> pixels = DecodeJpeg(r.output, c.spec.bitsAllocated, c.spec.rows, c.spec.columns, c.spec.samples);
    EXPECT_EQ(pixels, Expected(c.spec, 0, c.invert));
    if (c.spec.samples == 1) {
      EXPECT_NE(r.explanation.find("windowwidth="), std::string::npos) << r.explanation;
    }
  }
}

TEST(Decode, WindowItems) {
  // From the object's VOI window.
  Result r = Convert(MakeDicom({.bitsAllocated = 16, .bitsStored = 12, .windowCenter = 40, .windowWidth = 400}), "output=1");
  ASSERT_EQ(r.rc, 1);
  EXPECT_EQ(r.explanation, "windowwidth=400;windowlevel=40");
  // Without one: the middle of the values used (8-bit fixture: 0..255).
  r = Convert(MakeDicom({}), "output=1");
  ASSERT_EQ(r.rc, 1);
  EXPECT_EQ(r.explanation, "windowwidth=255;windowlevel=127.5");
}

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
  zek::imaging::CReportRecorder reports;
  Result r = Convert(in, "output=2;rows=32;columns=32");
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(reports.Has(u"Inconsistent zoom factors specified for rows and columns"));
  EXPECT_NE(r.explanation.find("errmsg=Failed to convert DICOM image data to lossy JPEG compressed image;version="),
            std::string::npos)
      << r.explanation;
}

TEST(Decode, FrameOfMultiFrame) {
  for (const char* syntax : {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2.4.70"}) {
    SCOPED_TRACE(syntax);
    DicomSpec spec{.rows = 16, .columns = 16, .frames = 30, .transferSyntax = syntax};
    Result r = Convert(MakeDicom(spec), "output=1;frame=5");
    ASSERT_EQ(r.rc, 1) << r.explanation;
    EXPECT_EQ(r.explanation.rfind("frame=5;numframes=30;iscine=0;windowwidth=", 0), 0u) << r.explanation;
    EXPECT_EQ(DecodeJpeg(r.output, 8, 16, 16, 1), Expected(spec, 4, false));
  }
}

TEST(Decode, LossyQuality) {
  // Quality 0 or below is lossless; above, lossy baseline (8-bit) or extended (16-bit).
  CZekIVImageConverterEngine engine;
  CZekIVImageConverterOptions options;
  std::vector<char> in16 = MakeDicom({.bitsAllocated = 16, .bitsStored = 16, .signedPixels = true});
  for (int quality : {0, -3, 50}) {
    SCOPED_TRACE(quality);
    CZekIVReturnMessage msg;
    char* out = nullptr;
    int length = 0;
    ASSERT_TRUE(engine.ConvertDicomBlobToJpegBlob(in16.data(), static_cast<int>(in16.size()), quality, options, &out, &length, msg));
    std::vector<char> jpeg(out, out + length);
    std::free(out);
    EXPECT_EQ(Info(jpeg).m_eType, quality > 0 ? eZekIVBlobTypeLossyJpeg : eZekIVBlobTypeLosslessJpeg);
  }
}

TEST(Decode, Thumbnails) {
  std::string dir = ::testing::TempDir();
  auto write = [&](const std::string& name, const std::vector<char>& bytes) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  };
  std::string plain = write("imrisk_plain.dcm", MakeDicom({.rows = 300, .columns = 600, .bitsAllocated = 16, .bitsStored = 12}));
  std::string colour = write("imrisk_rgb.dcm", MakeDicom({.rows = 200, .columns = 100, .samples = 3}));
  std::string icon = write("imrisk_icon.dcm", MakeDicom({.rows = 300, .columns = 300, .iconRows = 40, .iconColumns = 50}));
  struct Case {
    std::string command;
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
    EXPECT_EQ(r.explanation, "");
    tagSZekIVBlobInfo info = Info(r.output);
    EXPECT_EQ(info.m_eType, eZekIVBlobTypeLossyJpeg);
    EXPECT_EQ(info.m_nRows, c.rows);
    EXPECT_EQ(info.m_nColumns, c.columns);
  }
  Result r = Convert({}, "output=15;inputfile=" + dir + "/no-such-file.dcm");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.explanation,
            "errmsg=DICOM Converter failed to create DICOM attribute collection from input filename;"
            "errmsg=Failed to convert DICOM file to thumbnail BLOB");
  // A file converts like a blob of its frame.
  r = Convert({}, "output=1;inputfile=" + colour);
  ASSERT_EQ(r.rc, 1) << r.explanation;
  EXPECT_EQ(Info(r.output).m_nRows, 200);
}

TEST(Encodings, RawRegionChecks) {
  CZekIVImageConverterEngine engine;
  CZekIVReturnMessage msg;
  std::vector<BYTE> raw(10 * 10);
  tagSZekIcRawRegion region{24, 8, 0, 10, 10, 10, 0, 2, 9, {}};
  CZekIPData* image = nullptr;
  EXPECT_TRUE(engine.ConvertRawDataToIPData(raw.data(), 100, &region, &image, msg));
  delete image;
  // A buffer shorter than the region is refused, not read past.
  EXPECT_FALSE(engine.ConvertRawDataToIPData(raw.data(), 99, &region, &image, msg));
  char* out = nullptr;
  int length = 0;
  EXPECT_FALSE(engine.ConvertRawDataToJpegBlob(raw.data(), 99, &region, 0, &out, &length, msg));
  region.m_nBitsPerPixel = 12;
  EXPECT_FALSE(engine.ConvertRawDataToIPData(raw.data(), 100, &region, &image, msg));
  EXPECT_NE(msg.GetText().find("Illegal bit count field in input raw region descriptor"), std::string::npos);
}

}  // namespace
