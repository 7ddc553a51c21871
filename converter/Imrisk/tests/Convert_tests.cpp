// Fixture specs name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <Imrisk/ZekIVImageConverterEngine.h>
#include <ImriskFixtures/Fixtures.h>
#include <Wrothe/Wrothe.h>

using namespace zek::imrisk::testing;

namespace {

struct Checked {
  // Starts at -1, a value that is neither the success code 1 nor the failure code 0, so a result
  // that was never filled in matches no expectation.
  int rc = -1;
  std::vector<char> output;
  // Tells a null output from a buffer, which the vector alone cannot do: a refused recompression
  // succeeds with a null output and length 0.
  bool hasOutput = false;
  std::string explanation;
};

// The entry point, also checking that a failure leaves the output untouched.
Checked ConvertChecked(const std::vector<char>& input, const char* command) {
  Checked r;
  // Markers the converter could not produce by accident: writing null or 0 on a failure would
  // change them just as a real buffer would. The text pointer starts at null instead, since a
  // failing call may well fill it with an explanation.
  char* out = reinterpret_cast<char*>(1);
  int length = -5;
  char* text = nullptr;
  // An empty vector becomes a null pointer with length 0, which is how the tests below pass a
  // command without an image.
  r.rc = ZekIVConvertImage(input.empty() ? nullptr : input.data(), static_cast<int>(input.size()), command, &out, &length, &text);
  if (text != nullptr) r.explanation = text;
  std::free(text);
  // The output is freed in this branch only. After a failure the pointer still holds the marker 1,
  // which is no heap address and must not reach free.
  if (r.rc == 1) {
    r.hasOutput = out != nullptr;
    if (out != nullptr) r.output.assign(out, out + length);
    else EXPECT_EQ(length, 0);
    std::free(out);
  } else {
    EXPECT_EQ(out, reinterpret_cast<char*>(1));  // untouched on failure
  }
  return r;
}

// Wrapping both sides in semicolons makes the match cover whole items: "frame=1" is not found in
// "numframes=1" or in "frame=17". An item may itself contain semicolons, and then the parts must
// follow each other in that order.
bool Has(const std::string& text, const std::string& item) { return (";" + text + ";").find(";" + item + ";") != std::string::npos; }

// A minimal JPEG 2000 main header: SIZ for 40 x 30, one 12-bit component, and a
// COD with the given transform.
std::vector<char> J2kHeader(int transform, bool container = false) {
  std::vector<unsigned char> b = {0xFF, 0x4F, 0xFF, 0x51, 0x00, 41, 0, 0, 0, 0, 0, 40, 0, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0,    0,    0,    40,   0,    0,  0, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 11, 1, 1};
  // The transform is the last byte of this segment. The detection table expects 1 to be
  // reversible, 0 irreversible and 2 an error.
  std::vector<unsigned char> cod = {0xFF, 0x52, 0, 12, 0, 0, 0, 1, 0, 5, 4, 4, 0, static_cast<unsigned char>(transform)};
  b.insert(b.end(), cod.begin(), cod.end());
  b.insert(b.end(), {0xFF, 0x90, 0, 10});
  // The container prefix goes in front last, so the codestream behind it stays the same as in the
  // bare form. No image data follows the header, so these blobs serve for detection and size, not
  // for decoding.
  if (container) b.insert(b.begin(), {'Z', 'K', 'W', 'V', 1, 0, 0, 0});
  return std::vector<char>(b.begin(), b.end());
}

TEST(Detection, Table) {
  std::vector<char> dicom131(131, 'x'), dicom127(127, 'x');
  // Three bytes are all that fit: 128 + 3 = 131, the end of the vector. Copying the fourth letter
  // would write past it.
  std::memcpy(dicom131.data() + 128, "DICM", 3);  // 131 bytes: DICM needs 132
  std::vector<char> full = MakeDicom({});
  // The JPEG streams are cut out of encapsulated DICOM objects, so detection sees genuine encoder
  // output and not hand-made headers.
  std::vector<char> lossy = FirstFragment(MakeDicom({.transferSyntax = "1.2.840.10008.1.2.4.50"}));
  std::vector<char> lossless = FirstFragment(MakeDicom({.transferSyntax = "1.2.840.10008.1.2.4.70"}));
  struct Case {
    const char* name;
    std::vector<char> blob;
    bool ok;
    int type;
  } cases[] = {
      {"dicom", full, true, 7},
      {"127 bytes", dicom127, false, 0},
      {"131 bytes, DICM cut short", dicom131, false, 0},
      {"lossy jpeg", lossy, true, 2},
      {"lossless jpeg", lossless, true, 1},
      {"j2k reversible", J2kHeader(1), true, 4},
      {"j2k irreversible", J2kHeader(0), true, 5},
      {"j2k transform 2", J2kHeader(2), false, 0},
      {"wavelet container", J2kHeader(0, true), true, 3},
      {"garbage", std::vector<char>(300, '\x17'), false, 0},
  };
  CZekIVImageConverterEngine engine;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh message and type for each case, so that an error text printed with a failed
    // expectation belongs to that case alone. The type is compared only where detection should
    // succeed.
    CZekIVReturnMessage msg;
    tagEZekIVBlobType type = eZekIVBlobTypeUnknown;
    EXPECT_EQ(engine.GetBlobType(c.blob.data(), static_cast<int>(c.blob.size()), type, msg), c.ok) << msg.GetText();
    if (c.ok) {
      EXPECT_EQ(type, c.type);
    }
  }
  // 131 bytes with "DICM" where it belongs (128..131) is DICOM.
  std::vector<char> exact(132, 0);
  // 128 + 4 = 132 bytes is the length at which the mark fits completely. Nothing but zeros
  // surrounds it, so detection goes by the mark and does not require a readable data set.
  std::memcpy(exact.data() + 128, "DICM", 4);
  CZekIVReturnMessage msg;
  tagEZekIVBlobType type{};
  EXPECT_TRUE(engine.GetBlobType(exact.data(), 132, type, msg));
  EXPECT_EQ(type, 7);
  std::vector<char> j2 = J2kHeader(2);
  EXPECT_FALSE(engine.GetBlobType(j2.data(), static_cast<int>(j2.size()), type, msg));
  // A search and not a comparison, because this message object has already been passed to an
  // earlier call and may hold other items.
  EXPECT_NE(msg.GetText().find("Cannot obtain JPEG 2000 wavelet transform type"), std::string::npos);

  tagSZekIVBlobInfo info{};
  ASSERT_TRUE(engine.GetBlobInfo(lossy.data(), static_cast<int>(lossy.size()), info, msg));
  EXPECT_EQ(info.m_eType, 2);
  EXPECT_EQ(info.m_nRows, 64);
  EXPECT_EQ(info.m_nColumns, 64);
  EXPECT_FALSE(info.m_bColor);
  std::vector<char> j2k = J2kHeader(1);
  ASSERT_TRUE(engine.GetBlobInfo(j2k.data(), static_cast<int>(j2k.size()), info, msg));
  // Width and height differ here, 40 by 30, so swapped rows and columns would show; the square 64
  // x 64 stream above could not reveal that.
  EXPECT_EQ(info.m_nRows, 30);
  EXPECT_EQ(info.m_nColumns, 40);
}

TEST(EntryPoint, CommandOnlyCases) {
  // No image and no command is a valid call: it succeeds with a null output and an empty
  // explanation. The next call shows that a null command is accepted as well.
  Checked r = ConvertChecked({}, "");
  EXPECT_EQ(r.rc, 1);
  EXPECT_FALSE(r.hasOutput);
  EXPECT_EQ(r.explanation, "");

  r = ConvertChecked({}, nullptr);
  EXPECT_EQ(r.rc, 1);

  r = ConvertChecked({}, "version=1");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.explanation.rfind("version=", 0), 0u);
  // Without a semicolon there is just one item, so a version request adds no other information to
  // the answer.
  EXPECT_EQ(r.explanation.find(';'), std::string::npos);

  std::vector<char> dicom = MakeDicom({});
  // Equal formats alone need no conversion, but a compression ratio makes one necessary, and then
  // DICOM to DICOM has no route. The second call names no formats and gets the same text, so the
  // input type comes from the bytes and the output falls back to DICOM.
  r = ConvertChecked(dicom, "input=7;output=7;compression=5");
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(Has(r.explanation, "errmsg=Conversion from input DICOM BLOB to DICOM BLOB is not supported")) << r.explanation;
  r = ConvertChecked(dicom, "compression=5");
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(Has(r.explanation, "errmsg=Conversion from input DICOM BLOB to DICOM BLOB is not supported")) << r.explanation;

  // Naming the input format does not replace the data: a needed conversion with a null buffer
  // fails before the image can be looked at.
  r = ConvertChecked({}, "input=7;output=8");
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(Has(r.explanation,
                  "errmsg=Input command string requests image conversion operation, but input image buffer is null"));
  // 200 bytes are long enough to hold the DICOM mark, so this fails on the content and not on the
  // length. No input format is given, which forces detection.
  r = ConvertChecked(std::vector<char>(200, 'q'), "output=8");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.explanation.find("errmsg=Failed to determine type of input data BLOB"), std::string::npos);

  // Nowhere to answer: 0, nothing written.
  char* text = reinterpret_cast<char*>(1);
  int length = 3;
  // With no place for the output pointer the call cannot explain itself either, so the text
  // pointer and the length must both keep the values they had.
  EXPECT_EQ(ZekIVConvertImage(dicom.data(), 10, "", nullptr, &length, &text), 0);
  EXPECT_EQ(text, reinterpret_cast<char*>(1));
  EXPECT_EQ(length, 3);
}

TEST(EntryPoint, RecompressionTable) {
  // The exact flag picks the check: a lossless target must decode to the same pixels as the
  // source, a lossy one must carry the lossy mark "01". The expected syntax also pins the choice
  // by depth: the same output code 9 gives the .50 syntax at 8 bits and .51 at 12.
  struct Case {
    const char* name;
    DicomSpec spec;
    const char* command;
    const char* syntax;
    bool exact;
  } cases[] = {
      {"8-bit to lossless", {}, "output=8", "1.2.840.10008.1.2.4.70", true},
      {"12-bit to lossless", {.bitsAllocated = 16, .bitsStored = 12}, "output=8", "1.2.840.10008.1.2.4.70", true},
      {"16-bit to lossless", {.bitsAllocated = 16, .bitsStored = 16}, "output=8", "1.2.840.10008.1.2.4.70", true},
      {"16-bit to RLE", {.bitsAllocated = 16, .bitsStored = 16}, "output=13", "1.2.840.10008.1.2.5", true},
      {"RGB to RLE", {.samples = 3}, "output=13", "1.2.840.10008.1.2.5", true},
      {"8-bit to lossy", {}, "output=9;compression=10", "1.2.840.10008.1.2.4.50", false},
      {"12-bit to lossy", {.bitsAllocated = 16, .bitsStored = 12}, "output=9", "1.2.840.10008.1.2.4.51", false},
      {"lossless source to RLE",
       {.bitsAllocated = 16, .bitsStored = 12, .transferSyntax = "1.2.840.10008.1.2.4.70"},
       "output=13",
       "1.2.840.10008.1.2.5",
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> in = MakeDicom(c.spec);
    Checked r = ConvertChecked(in, c.command);
    // The explanation is printed on failure and the test function stops, since the output read
    // below exists only after a success.
    ASSERT_EQ(r.rc, 1) << r.explanation;
    ASSERT_TRUE(r.hasOutput);
    DicomFacts before, after;
    // Both objects are decoded before comparing, so the pixels can be matched even when the source
    // is itself compressed, as in the last row.
    ASSERT_TRUE(ReadDicom(in, before));
    ASSERT_TRUE(ReadDicom(r.output, after));
    EXPECT_EQ(after.transferSyntax, c.syntax);
    EXPECT_EQ(after.rows, c.spec.rows);
    if (c.exact) {
      EXPECT_EQ(after.pixels, before.pixels);
    } else {
      EXPECT_EQ(after.lossy, "01");
    }
  }
}

TEST(EntryPoint, RatioRule) {
  // Recorded lossy at 12: a lower ratio is refused, equal or higher recompresses.
  std::vector<char> in = MakeDicom({.recordedLossyRatio = 12});
  struct Case {
    int ratio;
    bool denied;
  } cases[] = {{10, true}, {12, false}, {20, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.ratio);
    // A refusal is not a failure: the code is 1, the output is null and deniedRecompression=1
    // tells the caller why. At 10 against the recorded 12 this happens; at 12 the ratios are equal
    // and a new object comes back.
    Checked r = ConvertChecked(in, ("output=9;compression=" + std::to_string(c.ratio)).c_str());
    ASSERT_EQ(r.rc, 1) << r.explanation;
    EXPECT_EQ(r.hasOutput, !c.denied);
    EXPECT_EQ(Has(r.explanation, "deniedRecompression=1"), c.denied);
  }
  // On a multi-frame object the extracted frame is the output.
  std::vector<char> multi = MakeDicom({.frames = 3, .recordedLossyRatio = 12});
  // Ratio 10 is below the recorded 12 here too, but frame 2 has been taken out of the object by
  // then, so the refusal comes with an output instead of a null one.
  Checked r = ConvertChecked(multi, "output=9;compression=10;frame=2");
  ASSERT_EQ(r.rc, 1) << r.explanation;
  // The items are matched as one run, which fixes their order as well: the frame facts first, then
  // the refusal.
  EXPECT_TRUE(Has(r.explanation, "frame=2;numframes=3;iscine=0;deniedRecompression=1")) << r.explanation;
  DicomFacts f;
  ASSERT_TRUE(ReadDicom(r.output, f));
  EXPECT_EQ(f.frames, 1);
}

TEST(EntryPoint, FrameExtraction) {
  // One uncompressed syntax, one lossless JPEG and one RLE, so extraction is tried on native pixel
  // data and on encapsulated frames. No loss occurs in these, which allows an exact comparison
  // below.
  for (const char* syntax : {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.5"}) {
    SCOPED_TRACE(syntax);
    DicomSpec spec{.rows = 16, .columns = 16, .frames = 30, .cine = true, .transferSyntax = syntax};
    std::vector<char> in = MakeDicom(spec);
    DicomFacts all;
    ASSERT_TRUE(ReadDicom(in, all));
    Checked r = ConvertChecked(in, "output=13;frame=17");
    ASSERT_EQ(r.rc, 1) << r.explanation;
    EXPECT_TRUE(Has(r.explanation, "frame=17;numframes=30;iscine=1")) << r.explanation;
    DicomFacts one;
    ASSERT_TRUE(ReadDicom(r.output, one));
    EXPECT_EQ(one.frames, 1);
    // Frame numbers start at 1, so frame 17 follows 16 whole frames. At 16 x 16 bytes each it
    // covers bytes 4096 up to, but not including, 4352.
    std::vector<unsigned char> expected(all.pixels.begin() + 16 * 16 * 16, all.pixels.begin() + 16 * 16 * 17);
    EXPECT_EQ(one.pixels, expected);

    // The first number past the end of a 30-frame object fails instead of being clamped to frame
    // 30. Two messages are expected, in this fixed order.
    r = ConvertChecked(in, "output=13;frame=31");
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(Has(r.explanation, "errmsg=DICOM Converter failed to convert DICOM BLOB to single frame DICOM BLOB;"
                                   "errmsg=Failed to convert DICOM BLOB to single frame DICOM BLOB"))
        << r.explanation;
  }
}

TEST(EntryPoint, LossyJpegStream) {
  std::vector<char> jpeg = FirstFragment(MakeDicom({.rows = 48, .columns = 80, .transferSyntax = "1.2.840.10008.1.2.4.50"}));
  Checked r = ConvertChecked(jpeg, "output=1");
  // A stream that is already lossy is not turned into a lossless one. As with the ratio rule this
  // counts as success with no output, and the explanation holds that single item.
  EXPECT_EQ(r.rc, 1);
  EXPECT_FALSE(r.hasOutput);
  EXPECT_EQ(r.explanation, "deniedRecompression=1");

  r = ConvertChecked(jpeg, "output=9");
  ASSERT_EQ(r.rc, 1) << r.explanation;
  DicomFacts f;
  ASSERT_TRUE(ReadDicom(r.output, f));
  EXPECT_EQ(f.transferSyntax, "1.2.840.10008.1.2.4.50");
  EXPECT_EQ(f.rows, 48);
  EXPECT_EQ(f.columns, 80);
  // A bare JPEG stream carries neither a modality nor a SOP class, so these values are supplied by
  // the converter when it builds the DICOM object around the stream.
  EXPECT_EQ(f.modality, "OT");
  EXPECT_EQ(f.sopClass, "1.2.840.10008.5.1.4.1.1.2");
  // The stream inside the new object is the input byte for byte: it was wrapped and not decoded
  // and compressed again, so no further quality is lost.
  EXPECT_EQ(FirstFragment(r.output), jpeg);
}

TEST(EntryPoint, MalformedDicom) {
  std::vector<char> good = MakeDicom({.rows = 32, .columns = 32, .frames = 4});
  // Cut inside the pixel data: the frames are not all there.
  std::vector<char> cut(good.begin(), good.end() - 32 * 32 * 2);
  Checked r = ConvertChecked(cut, "output=8;frame=4");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.explanation.find("errmsg="), std::string::npos);
  // A header and nothing readable after it.
  std::vector<char> header(good.begin(), good.begin() + 140);
  r = ConvertChecked(header, "output=8");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.explanation.find("errmsg="), std::string::npos);
}

}  // namespace

namespace {

TEST(EntryPoint, Jpeg2000) {
  // The rows and columns differ in each case, so a swap would not go unnoticed. The 16-bit row
  // asks for lossy JPEG with code 9 but expects the JPEG 2000 syntax .91, since DICOM's lossy JPEG
  // syntaxes reach no further than 12 bits.
  struct Case {
    const char* name;
    DicomSpec spec;
    const char* command;
    const char* syntax;
    bool exact;
  } cases[] = {
      {"8-bit lossless", {.rows = 24, .columns = 40}, "output=11", "1.2.840.10008.1.2.4.90", true},
      {"12-bit lossless", {.rows = 24, .columns = 40, .bitsAllocated = 16, .bitsStored = 12}, "output=11", "1.2.840.10008.1.2.4.90", true},
      {"16-bit signed lossless", {.rows = 24, .columns = 40, .bitsAllocated = 16, .bitsStored = 16, .signedPixels = true},
       "output=11", "1.2.840.10008.1.2.4.90", true},
      {"RGB lossless", {.rows = 24, .columns = 40, .samples = 3}, "output=11", "1.2.840.10008.1.2.4.90", true},
      {"16-bit lossy JPEG goes to J2K", {.rows = 24, .columns = 40, .bitsAllocated = 16, .bitsStored = 16}, "output=9",
       "1.2.840.10008.1.2.4.91", false},
      {"wavelet", {.rows = 24, .columns = 40}, "output=10", "1.2.840.10008.1.2.4.91", false},
      {"lossy J2K", {.rows = 24, .columns = 40, .frames = 3}, "output=12;compression=20", "1.2.840.10008.1.2.4.91", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> in = MakeDicom(c.spec);
    Checked r = ConvertChecked(in, c.command);
    // The output is used as an input further down, so the case cannot go on without it.
    ASSERT_EQ(r.rc, 1) << r.explanation;
    DicomFacts j2k;
    ASSERT_TRUE(ReadDicom(r.output, j2k));
    EXPECT_EQ(j2k.transferSyntax, c.syntax);
    if (!c.exact) {
      EXPECT_EQ(j2k.lossy, "01");
    }
    // Back through our decoder to RLE, and to a JPEG of its first frame.
    Checked back = ConvertChecked(r.output, "output=13");
    ASSERT_EQ(back.rc, 1) << back.explanation;
    DicomFacts before, after;
    ASSERT_TRUE(ReadDicom(in, before));
    // The RLE step is lossless, so differences between before and after come from the JPEG 2000
    // stage. That makes an exact comparison valid for the reversible rows.
    ASSERT_TRUE(ReadDicom(back.output, after));
    // A multi-frame source gives its first frame.
    if (c.exact) {
      EXPECT_EQ(after.pixels, before.pixels);
    } else {
      // Lossy pixels cannot be compared by value, so the size is checked. The three-frame case
      // starts with 3 x 24 x 40 = 2880 bytes and must come back with 960, one frame.
      EXPECT_EQ(after.pixels.size(), before.pixels.size() / static_cast<size_t>(c.spec.frames));
    }
    Checked jpeg = ConvertChecked(r.output, "output=2");
    ASSERT_EQ(jpeg.rc, 1) << jpeg.explanation;
  }
}

TEST(EntryPoint, WaveletStreams) {
  CZekIVImageConverterEngine engine;
  CZekIVReturnMessage msg;
  std::vector<BYTE> raw(32 * 48 * 3);
  // Byte 0 of each three-byte pixel gets 200 and the other two get 10. One uniform colour survives
  // lossy compression well and makes a wrong channel order obvious.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<BYTE>(i % 3 == 0 ? 200 : 10);  // blue-first: blue
  // 48 columns of three bytes give a row of 144 bytes, and 32 such rows fill the 4608-byte buffer
  // exactly. The steps refuse a buffer shorter than its region, so these numbers must change
  // together with the vector size.
  tagSZekIcRawRegion region{24, 24, 0, 48, 32, 48 * 3, 0, 4, 9, {}};
  char* wave = nullptr;
  int waveLength = 0;
  ASSERT_TRUE(engine.ConvertRawDataToWaveletBlob(raw.data(), static_cast<int>(raw.size()), &region, 4, &wave, &waveLength, msg))
      << msg.GetText();
  // The engine hands over a buffer that the caller must release with free. It is copied into a
  // vector first, so a later failed assertion cannot leak it.
  std::vector<char> blob(wave, wave + waveLength);
  std::free(wave);
  tagEZekIVBlobType type{};
  ASSERT_TRUE(engine.GetBlobType(blob.data(), waveLength, type, msg));
  EXPECT_EQ(type, eZekIVBlobTypeWavelet);
  // Ratio 1 would ask for no compression and is turned down; the ratio 4 above is accepted for the
  // same data.
  EXPECT_FALSE(engine.ConvertRawDataToWaveletBlob(raw.data(), static_cast<int>(raw.size()), &region, 1, &wave, &waveLength, msg));

  for (const char* command : {"output=1", "output=2"}) {
    SCOPED_TRACE(command);
    Checked r = ConvertChecked(blob, command);
    ASSERT_EQ(r.rc, 1) << r.explanation;
    std::vector<unsigned char> rgb = DecodeJpeg(r.output, 8, 32, 48, 3);
    // The size is asserted before single samples are read, because a failed decode would leave
    // nothing to index.
    ASSERT_EQ(rgb.size(), raw.size());
    // Blue stays blue: the JPEG holds red first.
    EXPECT_LT(rgb[0], 40);
    EXPECT_GT(rgb[2], 160);
  }
  // Wavelet input has routes to the JPEG streams above but none to format 9. The answer is an
  // error, not the refusal used for lossy sources.
  Checked r = ConvertChecked(blob, "output=9");
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(Has(r.explanation, "errmsg=Output format for wavelet input image not supported"));
}

// The raw-data steps the entry point does not use: the family's checks, the
// short buffer refused, and what they write.
TEST(Encodings, RawDataSteps) {
  CZekIVImageConverterEngine engine;
  std::vector<BYTE> raw(16 * 24);
  // The cast wraps at 256, giving 0, 7, 14 and so on. Neighbouring bytes differ, so a shifted or
  // dropped byte breaks the lossless comparison at the end.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<BYTE>(i * 7);
  const tagSZekIcRawRegion region{24, 8, 0, 24, 16, 24, 0, 2, 9, {}};
  // Exactly the region's size, 24 x 16 = 384. The short-buffer rows pass one byte less, which pins
  // the check to the boundary.
  const int full = static_cast<int>(raw.size());
  enum Step { Lossless, Lossy, Wavelet };
  struct Case {
    Step step;
    const BYTE* data;
    // The quality column has a different meaning for each step: a quality factor for Lossy, a
    // compression ratio for Wavelet, and nothing for Lossless, whose call does not receive it.
    int length, quality;
    const char* error;  // null: succeeds
  } cases[] = {
      {Lossless, raw.data(), full, 0, nullptr},
      {Lossy, raw.data(), full, 90, nullptr},
      {Wavelet, raw.data(), full, 8, nullptr},
      {Lossless, nullptr, full, 0, "Invalid null input raw data buffer"},
      {Lossy, raw.data(), 0, 90, "Invalid non-positive input raw data buffer length"},
      {Lossy, raw.data(), full, 0, "Invalid non-positive input quality factor"},
      {Lossy, raw.data(), full, -3, "Invalid non-positive input quality factor"},
      {Wavelet, raw.data(), full, 1, "Invalid input compression ratio"},
      {Lossless, raw.data(), full - 1, 0, "Input raw data buffer is shorter than its region"},
      {Lossy, raw.data(), full - 1, 90, "Input raw data buffer is shorter than its region"},
      {Wavelet, raw.data(), full - 1, 8, "Input raw data buffer is shorter than its region"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.step << " " << c.length << " " << c.quality);
    CZekIVReturnMessage msg;
    char* out = nullptr;
    int length = 0;
    bool ok = c.step == Lossless ? engine.ConvertRawDataToLosslessJpegBlob(c.data, c.length, &region, &out, &length, msg)
              : c.step == Lossy  ? engine.ConvertRawDataToLossyJpegBlob(c.data, c.length, &region, c.quality, &out, &length, msg)
                                 : engine.ConvertRawDataToWaveletBlob(c.data, c.length, &region, c.quality, &out, &length, msg);
    // The pointer starts at null, so a step that fails without touching it yields an empty vector,
    // and free accepts null. Success and failure can then share this code.
    std::vector<char> blob(out, out + (out ? length : 0));
    std::free(out);
    if (c.error != nullptr) {
      EXPECT_FALSE(ok);
      // The whole text is compared, so a rejected argument must produce exactly this one item and
      // no follow-up error from a later stage.
      EXPECT_EQ(msg.GetText(), std::string("errmsg=") + c.error);
      continue;
    }
    ASSERT_TRUE(ok) << msg.GetText();
    tagSZekIVBlobInfo info{};
    ASSERT_TRUE(engine.GetBlobInfo(blob.data(), length, info, msg));
    EXPECT_EQ(info.m_eType, c.step == Lossless ? eZekIVBlobTypeLosslessJpeg
                            : c.step == Lossy  ? eZekIVBlobTypeLossyJpeg
                                               : eZekIVBlobTypeWavelet);
    EXPECT_EQ(info.m_nRows, 16);
    EXPECT_EQ(info.m_nColumns, 24);
    // Bytes can be compared only after lossless coding. The other two steps are held to the right
    // type and size.
    if (c.step == Lossless) {
      std::vector<unsigned char> back = DecodeJpeg(blob, 8, 16, 24, 1);
      EXPECT_EQ(back, std::vector<unsigned char>(raw.begin(), raw.end()));
    }
  }
}

// The options form: wavelet, raw, image, resized to the options' rows, raw
// again, JPEG.
TEST(Encodings, WaveletToResizedJpeg) {
  CZekIVImageConverterEngine engine;
  CZekIVReturnMessage msg;
  std::vector<BYTE> raw(32 * 48 * 3);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<BYTE>(i % 3 == 0 ? 200 : 10);  // blue-first: blue
  tagSZekIcRawRegion region{24, 24, 0, 48, 32, 48 * 3, 0, 4, 9, {}};
  char* wave = nullptr;
  int waveLength = 0;
  ASSERT_TRUE(engine.ConvertRawDataToWaveletBlob(raw.data(), static_cast<int>(raw.size()), &region, 4, &wave, &waveLength, msg));
  std::vector<char> blob(wave, wave + waveLength);
  std::free(wave);
  // Only rows are given, and the columns follow the 32 x 48 shape: 16 rows are half, so 24
  // columns, and 64 rows are double, so 96. With no size the image keeps its own. Quality 0
  // selects a lossless JPEG, where the direct lossy step would reject that value.
  struct Case {
    const char* command;
    int quality, rows, columns;
    tagEZekIVBlobType type;
  } cases[] = {
      {"rows=16", 90, 16, 24, eZekIVBlobTypeLossyJpeg},
      {"rows=64", 0, 64, 96, eZekIVBlobTypeLosslessJpeg},
      {"", 90, 32, 48, eZekIVBlobTypeLossyJpeg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    CZekIVCommandStringParser parser;
    parser.Add(c.command);
    CZekIVImageConverterOptions options;
    ASSERT_TRUE(CZekIVOptionsInterpreter().Interpret(parser, options));
    char* out = nullptr;
    int length = 0;
    ASSERT_TRUE(engine.ConvertWaveletBlobToJpegBlob(blob.data(), waveLength, c.quality, options, &out, &length, msg))
        << msg.GetText();
    std::vector<char> jpeg(out, out + length);
    std::free(out);
    tagSZekIVBlobInfo info{};
    ASSERT_TRUE(engine.GetBlobInfo(jpeg.data(), length, info, msg));
    EXPECT_EQ(info.m_eType, c.type);
    EXPECT_EQ(info.m_nRows, c.rows);
    EXPECT_EQ(info.m_nColumns, c.columns);
    std::vector<unsigned char> rgb = DecodeJpeg(jpeg, 8, c.rows, c.columns, 3);
    // Stops the case before the first pixel is indexed if the decode gave nothing. The limits 40
    // and 160 leave room around the source values 10 and 200 for coding loss.
    ASSERT_FALSE(rgb.empty());
    EXPECT_LT(rgb[0], 40);  // blue stays blue: the JPEG holds red first
    EXPECT_GT(rgb[2], 160);
  }
  // A separate message object, so that the full comparison below sees nothing from the conversions
  // above.
  CZekIVReturnMessage failed;
  CZekIVImageConverterOptions options;
  char* out = nullptr;
  int length = 0;
  // The text is 20 characters long and matches the length passed. The decompressor's error comes
  // first and the surrounding step adds its own after it.
  EXPECT_FALSE(engine.ConvertWaveletBlobToJpegBlob("not a wavelet stream", 20, 90, options, &out, &length, failed));
  EXPECT_EQ(failed.GetText(),
            "errmsg=Failed to decompress input compressed wavelet buffer;"
            "errmsg=Failed to convert wavelet BLOB to raw data buffer");
}

TEST(Encodings, FileThumbnailOldForm) {
  CZekIVImageConverterEngine engine;
  std::string path = ::testing::TempDir() + "/imrisk_old_thumbnail.dcm";
  std::vector<char> dicom = MakeDicom({.rows = 300, .columns = 600, .bitsAllocated = 16, .bitsStored = 12});
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before the engine opens it.
  std::ofstream(path, std::ios::binary).write(dicom.data(), static_cast<std::streamsize>(dicom.size()));
  CZekIVReturnMessage msg;
  char* out = nullptr;
  int length = 0;
  // The size is the square the thumbnail fits in.
  ASSERT_TRUE(engine.ConvertDicomFileToThumbnailBlobOld(path.c_str(), 12345, 100, true, &out, &length, msg)) << msg.GetText();
  std::vector<char> jpeg(out, out + length);
  std::free(out);
  tagSZekIVBlobInfo info{};
  ASSERT_TRUE(engine.GetBlobInfo(jpeg.data(), length, info, msg));
  // The longer side, 600 columns, shrinks to 100, a factor of 6, and the 300 rows shrink with it
  // to 50.
  EXPECT_EQ(info.m_nRows, 50);
  EXPECT_EQ(info.m_nColumns, 100);
  // The old form's own failure goes to the sink only.
  CZekIVReturnMessage failed;
  EXPECT_FALSE(engine.ConvertDicomFileToThumbnailBlobOld((path + ".missing").c_str(), 0, 100, true, &out, &length, failed));
  // Other items may be present in the returned text, so just the absence of this message is
  // checked.
  EXPECT_EQ(failed.GetText().find("converte dicom"), std::string::npos);
  std::remove(path.c_str());
}

// Thumbnails from images of every layout: the four quadrants keep their
// values (grey windowed to its own range) and colour keeps its order.
TEST(Encodings, ThumbnailValues) {
  CZekIVImageConverterEngine engine;
  const int rows = 64, columns = 96;
  struct Case {
    const char* name;
    tagEZekIPImageType type;
    int planes;
    // Quadrants are listed top left, top right, bottom left, bottom right. The grey values are
    // evenly spaced in each row, which the expected values below depend on.
    int quadrant[4][3];  // red, green, blue (grey: first only)
  } cases[] = {
      {"unsigned 16", UnsignedWordMonochrome, 1, {{100}, {200}, {300}, {400}}},
      {"signed 16", SignedWordMonochrome, 1, {{-300}, {-200}, {-100}, {0}}},
      {"unsigned 8", UnsignedByteMonochrome, 1, {{10}, {20}, {30}, {40}}},
      {"red first", UnsignedByteColorRGB, 1, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}},
      {"blue first", UnsignedByteColorBGR, 1, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}},
      {"planes", UnsignedByteColorRGB, 3, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Relies on the order of the enumerators: the colour types used here are not below this one,
    // and the monochrome types are. A change of that order would send images down the wrong
    // branch.
    const bool colour = c.type >= SignedByteColorRGB;
    const int bytes = c.type == UnsignedWordMonochrome || c.type == SignedWordMonochrome ? 2 : 1;
    CZekIPData image(c.type, rows, columns, c.planes, tagSZekIPDataBuildInfo{}, true);
    ASSERT_TRUE(image.IsValid());
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < columns; ++x) {
        // The lower half adds 2 and the right half adds 1: y = 40, x = 10 gives quadrant 2, the
        // bottom left.
        const int* v = c.quadrant[(y >= rows / 2 ? 2 : 0) + (x >= columns / 2 ? 1 : 0)];
        if (!colour) {
          BYTE* p = image.GetRowData(0)[y] + x * bytes;
          if (bytes == 2) {
            int16_t w = static_cast<int16_t>(v[0]);
            // The value is narrowed to 16 bits and copied as bytes, which keeps negative pixels
            // such as -300 intact and avoids writing through a BYTE pointer that is cast to a
            // wider type.
            std::memcpy(p, &w, 2);
          } else {
            *p = static_cast<BYTE>(v[0]);
          }
        } else if (c.planes == 3) {
          // With three planes each colour has its own set of rows, so a pixel is one byte in each
          // plane and x is not multiplied by 3.
          for (int s = 0; s < 3; ++s) image.GetRowData(s)[y][x] = static_cast<BYTE>(v[s]);
        } else {
          BYTE* p = image.GetRowData(0)[y] + x * 3;
          bool blueFirst = c.type == UnsignedByteColorBGR;
          // The table is written red first. For a blue-first image the index is mirrored, so byte
          // 0 takes v[2], blue, and byte 2 takes v[0], red.
          for (int s = 0; s < 3; ++s) p[s] = static_cast<BYTE>(v[blueFirst ? 2 - s : s]);
        }
      }
    CZekIVReturnMessage msg;
    char* out = nullptr;
    int length = 0;
    ASSERT_TRUE(engine.ConvertIPDataToThumbnailBlob(&image, 32, 32, false, &out, &length, msg)) << msg.GetText();
    std::vector<char> jpeg(out, out + length);
    std::free(out);
    // 64 x 96 fitted into 32 x 32 gives 32 columns and 64 x 32 / 96 = 21.3 rows, so 21. These
    // numbers have to be worked out again if the source size or the box changes.
    const int h = 21, w = 32, samples = colour ? 3 : 1;
    std::vector<unsigned char> px = DecodeJpeg(jpeg, 8, h, w, samples);
    ASSERT_EQ(px.size(), static_cast<size_t>(h * w * samples));
    for (int q = 0; q < 4; ++q) {
      // Samples are taken at the middle of each quadrant, rows 5 and 15 and columns 8 and 24, well
      // away from the borders where scaling and JPEG coding mix neighbouring values.
      int y = q < 2 ? h / 4 : 3 * h / 4, x = q % 2 == 0 ? w / 4 : 3 * w / 4;
      for (int s = 0; s < samples; ++s) {
        // The window spans the lowest to the highest pixel, so four evenly spaced greys land on 0,
        // 85, 170 and 255. For the signed image -300 becomes 0 and -200 becomes 85.
        int expected = colour ? c.quadrant[q][s] : q * 85;  // grey: the thumbnail's own range
        EXPECT_NEAR(px[static_cast<size_t>((y * w + x) * samples + s)], expected, 8) << "quadrant " << q << " sample " << s;
      }
    }
  }
}

// Pixel data comes from media: an element read under another VR, RLE
// segment counts and offsets that point outside their fragment, and RLE
// segments that decode short of their frame (the decoder leaves the rest as
// its buffer held it) are refused before a codec reads them, by the entry
// point (blobs and files) and by each step that decodes or recompresses them.
// Segments that decode past their frame (a pad byte, a longer last run)
// convert as the decoder reads them.
struct PixelCase {
  const char* name;
  std::vector<char> blob;
  bool ok;
  bool rle;  // the fault is in the RLE fragments
};

using Segments = std::vector<std::vector<char>>;

uint32_t Le32At(const std::vector<char>& b, size_t at) {
  uint32_t v = 0;
  // Goes from the highest byte down, shifting the earlier ones up. The cast to unsigned char
  // matters: a plain char of 0x80 or more could be negative and its sign bits would overwrite the
  // rest.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

void PutLe32(std::vector<char>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// An RLE object (the writer's) with the segments of its last fragment (its
// last frame's) edited, under a header of their new offsets.
template <class Edit>
std::vector<char> WithSegments(const std::vector<char>& dicom, Edit edit) {
  const char item[] = {'\xFE', '\xFF', '\x00', '\xE0'};
  // The last item tag marks the last frame's fragment. The object must be encapsulated, because
  // without an item the search returns the end and the reads below would leave the vector. Editing
  // the last fragment moves no earlier one, so positions of earlier frames stay valid.
  const size_t tag = static_cast<size_t>(std::find_end(dicom.begin(), dicom.end(), item, item + 4) - dicom.begin());
  // Four tag bytes and four length bytes come before the fragment's data, so the length sits at
  // tag + 4 and the RLE header starts at tag + 8.
  const size_t at = tag + 8, length = Le32At(dicom, tag + 4);
  EXPECT_LE(at + length, dicom.size());
  const uint32_t count = Le32At(dicom, at);
  Segments segments;
  for (uint32_t i = 0; i < count; ++i) {
    // The header stores where segments start, not how long they are. A segment ends where the next
    // begins, and the last one runs to the end of the fragment, taking any pad byte with it.
    const size_t from = Le32At(dicom, at + 4 + 4 * i), to = i + 1 < count ? Le32At(dicom, at + 8 + 4 * i) : length;
    segments.emplace_back(dicom.begin() + static_cast<long>(at + from), dicom.begin() + static_cast<long>(at + to));
  }
  edit(segments);
  // The RLE header has a fixed size of 64 bytes: the count and room for 15 offsets, 4 + 15 x 4.
  // Unused places must be zero.
  std::vector<char> fragment(64, 0);
  PutLe32(fragment, 0, static_cast<uint32_t>(segments.size()));
  for (size_t i = 0; i < segments.size(); ++i) {
    // The current size is the offset of the segment about to be appended, so this must come before
    // the insert. The first offset is always 64.
    PutLe32(fragment, 4 + 4 * i, static_cast<uint32_t>(fragment.size()));
    fragment.insert(fragment.end(), segments[i].begin(), segments[i].end());
  }
  // DICOM values have an even length, so an edit has to keep the total even. Adding one byte to
  // each of two segments does; adding one to a single segment would not.
  EXPECT_EQ(fragment.size() % 2, 0u);
  std::vector<char> out(dicom.begin(), dicom.begin() + static_cast<long>(tag + 4));
  out.resize(out.size() + 4);
  PutLe32(out, tag + 4, static_cast<uint32_t>(fragment.size()));
  out.insert(out.end(), fragment.begin(), fragment.end());
  // What followed the old fragment is carried over unchanged, including the end of the pixel data
  // sequence.
  out.insert(out.end(), dicom.begin() + static_cast<long>(at + length), dicom.end());
  return out;
}

std::vector<PixelCase> PixelDataCases() {
  const std::vector<char> good = MakeDicom({.rows = 16, .columns = 16, .bitsAllocated = 16, .bitsStored = 12,
                                            .transferSyntax = "1.2.840.10008.1.2.5"});
  // The frame's fragment is the last item of the pixel data.
  const char item[] = {'\xFE', '\xFF', '\x00', '\xE0'};
  const size_t at = static_cast<size_t>(std::find_end(good.begin(), good.end(), item, item + 4) - good.begin()) + 8;
  EXPECT_LT(at + 64, good.size());
  EXPECT_EQ(good[at], 2);  // two segments: the high and the low bytes
  // Overwrites one 32-bit header entry in a copy of the good blob: offset 0 is the segment count,
  // 4 the first segment's position, 8 the second's. No length changes, so everything else in the
  // object remains well formed.
  auto patched = [&](size_t offset, uint32_t value) {
    std::vector<char> b = good;
    for (int i = 0; i < 4; ++i) b[at + offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return b;
  };
  // Native pixel data whose VR reads as an unknown one.
  std::vector<char> otherVr = MakeDicom({.rows = 16, .columns = 16, .bitsAllocated = 16, .bitsStored = 12});
  const char pixelTag[] = {'\xE0', '\x7F', '\x10', '\x00', 'O', 'W'};
  auto vr = std::search(otherVr.begin(), otherVr.end(), pixelTag, pixelTag + 6);
  EXPECT_NE(vr, otherVr.end());
  // The expectation above does not stop the function, so writing through an end iterator has to be
  // prevented here.
  if (vr != otherVr.end()) {
    // Two letters replace two letters, so the value and its length field stay where they were and
    // only the declared representation changes.
    vr[4] = 'B';
    vr[5] = 'O';
  }
  // 16 x 16: each segment decodes to 256 bytes.
  const std::vector<char> grey8 = MakeDicom({.rows = 16, .columns = 16, .transferSyntax = "1.2.840.10008.1.2.5"});
  const std::vector<char> frames2 = MakeDicom({.rows = 16, .columns = 16, .frames = 2, .transferSyntax = "1.2.840.10008.1.2.5"});
  // Colour, odd rows and columns: three segments of 91 bytes each.
  const std::vector<char> colour = MakeDicom({.rows = 13, .columns = 7, .samples = 3, .transferSyntax = "1.2.840.10008.1.2.5"});
  // Two bytes decode to 129 at most.
  auto cut = [](size_t segment) { return [segment](Segments& s) { s[segment].resize(2); }; };
  // Replaces all segments by one made of the given bytes. A control byte n above 127 repeats the
  // next byte 257 - n times: 0x82 gives 127 and 0x81 gives 128, together 255 of the 256 needed,
  // while 0x80 twice gives 258.
  auto only = [](std::vector<char> runs) { return [runs](Segments& s) { s = {runs}; }; };
  // The patched values sit just outside what a header allows: position 10 falls within the 64
  // header bytes, 0xA600 is far past the small fragment, and 16 segments are one more than the
  // header has offsets for. The well-formed rows guard against a check that is too strict.
  return {
      {"well formed", good, true, true},
      {"pixel data under an unknown VR", otherVr, false, false},
      {"second segment beyond the fragment", patched(8, 0xA600), false, true},
      {"first segment inside the header", patched(4, 10), false, true},
      {"no segments", patched(0, 0), false, true},
      {"sixteen segments", patched(0, 16), false, true},
      {"last segment cut short", WithSegments(good, cut(1)), false, true},
      {"first segment cut short", WithSegments(good, cut(0)), false, true},
      {"8-bit segment cut short", WithSegments(grey8, cut(0)), false, true},
      {"second frame's segment cut short", WithSegments(frames2, cut(0)), false, true},
      // 127 + 128 copies: one byte short of the frame.
      {"runs one byte short", WithSegments(grey8, only({'\x82', '\x05', '\x81', '\x06'})), false, true},
      {"colour, last segment cut short", WithSegments(colour, cut(2)), false, true},
      {"colour, odd rows and columns, well formed", colour, true, true},
      {"8-bit, well formed", grey8, true, true},
      {"two frames, well formed", frames2, true, true},
      {"segment decoding past the frame", WithSegments(good, [](Segments& s) { s[1].insert(s[1].end(), {'\x00', '\x07'}); }),
       true, true},
      {"a pad byte after each segment", WithSegments(good, [](Segments& s) { for (auto& x : s) x.push_back('\x00'); }), true, true},
      // The decoder takes a control byte of 0x80 for 129 copies.
      {"runs written with 0x80", WithSegments(grey8, only({'\x80', '\x07', '\x80', '\x09'})), true, true},
  };
}

TEST(EntryPoint, MalformedPixelData) {
  const std::vector<PixelCase> cases = PixelDataCases();
  std::string path = ::testing::TempDir() + "/imrisk_rle.dcm";
  for (const PixelCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Different targets, with and without resizing, so that the malformed blobs have to be stopped
    // on several conversion routes and not just on one.
    for (const char* command : {"output=2;columns=7", "output=9", "output=11", "output=1"}) {
      Checked r = ConvertChecked(c.blob, command);
      EXPECT_EQ(r.rc, c.ok ? 1 : 0) << command << " " << r.explanation;
      if (!c.ok) {
        // An exact match: the reason is the only item, so the conversion ended at the check and no
        // codec added an error of its own.
        EXPECT_EQ(r.explanation, "errmsg=DICOM pixel data is malformed") << command;
      }
    }
    if (c.ok && c.rle) {
      // The lossless outputs hold what DCMTK decodes from the input (of a
      // multi-frame object, its first frame).
      DicomFacts in;
      ASSERT_TRUE(ReadDicom(c.blob, in));
      // Cuts the expected pixels to the first frame: 512 bytes of the two-frame object become 256.
      // The lower bound of 1 keeps a frame count of 0 from dividing by zero.
      in.pixels.resize(in.pixels.size() / static_cast<size_t>(std::max(in.frames, 1)));
      for (const char* command : {"output=8", "output=13"}) {
        Checked r = ConvertChecked(c.blob, command);
        DicomFacts out;
        ASSERT_EQ(r.rc, 1) << command << " " << r.explanation;
        ASSERT_TRUE(ReadDicom(r.output, out)) << command;
        EXPECT_EQ(out.pixels, in.pixels) << command;
      }
    }
    // One path serves all cases, so the file is truncated each time. The temporary stream closes
    // at the end of the statement, before the converter reads the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(c.blob.data(), static_cast<std::streamsize>(c.blob.size()));
    // The image comes from the named file, so the buffer is empty. The same blobs must be accepted
    // or refused as they were from memory.
    Checked r = ConvertChecked({}, ("output=15;inputfile=" + path).c_str());
    EXPECT_EQ(r.rc, c.ok ? 1 : 0) << r.explanation;
  }
  std::remove(path.c_str());
}

// Collects what the steps report to the imaging error sink.
struct SinkReports : CWrotheSubscriber {
  std::vector<std::u16string> messages;
  // The sink is global and holds this object's address, so the destructor has to unsubscribe;
  // otherwise a later report would reach a destroyed subscriber.
  SinkReports() { g_ZekIPError.Subscribe(this); }
  ~SinkReports() override { g_ZekIPError.Unsubscribe(this); }
  // Builds its own string from the message, so the text can still be read after the reporting call
  // has returned.
  void ErrorMessage(CWrotheSubscriber*, const WCHAR*, const WCHAR* message, int) override { messages.emplace_back(message); }
  // Whether the malformed pixel data reason was reported since the last call.
  bool TookMalformed() {
    // The result is taken before the list is cleared. Clearing makes the next call answer for the
    // following step alone.
    bool found = std::find(messages.begin(), messages.end(), u"DICOM pixel data is malformed") != messages.end();
    messages.clear();
    return found;
  }
};

// The engine's steps called directly: recompression, frame extraction,
// decoding and file thumbnails each refuse what the entry point refuses, and
// say why.
TEST(EngineSteps, MalformedPixelData) {
  CZekIVImageConverterEngine engine;
  SinkReports sink;
  const std::string malformed = "errmsg=DICOM pixel data is malformed";
  std::string path = ::testing::TempDir() + "/imrisk_rle_steps.dcm";
  // The cases that the entry point test uses are run again, so both levels are held to the same
  // verdict on each blob.
  for (const PixelCase& c : PixelDataCases()) {
    SCOPED_TRACE(c.name);
    const int length = static_cast<int>(c.blob.size());
    for (const char* command : {"output=11", "output=9", "output=13"}) {
      CZekIVCommandStringParser parser;
      parser.Add(command);
      CZekIVImageConverterOptions options;
      ASSERT_TRUE(CZekIVOptionsInterpreter().Interpret(parser, options));
      CZekIVReturnMessage msg;
      char* out = nullptr;
      int outLength = 0;
      bool ok = engine.ConvertDicomBlobToDicomBlob(c.blob.data(), length, options, &out, &outLength, msg);
      // Freed before the expectations, so it happens whatever they find. The pointer begins at
      // null, which free accepts if the step failed without setting it.
      std::free(out);
      EXPECT_EQ(ok, c.ok) << command << " " << msg.GetText();
      if (!c.ok) {
        // Only the beginning must match, because outer steps may append their own errors; the
        // malformed data reason has to come first.
        EXPECT_EQ(msg.GetText().rfind(malformed, 0), 0u) << command << " " << msg.GetText();
      }
    }
    // The recompressions above may have reported to the same sink, and without this their messages
    // would be counted for the frame extraction.
    sink.messages.clear();
    CZekIVReturnMessage frameMsg;
    char* frame = nullptr;
    int frameLength = 0, frameNumber = 0, frames = 0;
    bool cine = false;
    EXPECT_EQ(engine.ConvertDicomBlobToSingleFrameDicomBlob(c.blob.data(), length, 1, &frame, &frameLength, &frameNumber, &frames,
                                                            &cine, frameMsg),
              c.ok);
    std::free(frame);
    // For this step the reason is looked for in the sink and not in the returned text. The
    // comparison works both ways: a malformed blob must be reported, and a well-formed one must
    // not be.
    EXPECT_EQ(sink.TookMalformed(), !c.ok);
    if (!c.rle) continue;  // the decoding chain reads the value's bytes itself, as they are
    CZekIVImageConverterOptions options;
    CZekIVReturnMessage msg;
    CZekIPData* image = nullptr;
    EXPECT_EQ(engine.ConvertDicomBlobToIPData(c.blob.data(), length, options, &image, msg), c.ok) << msg.GetText();
    // The decoded image belongs to the caller and is an object, so it needs delete and not free.
    // On failure it may still be null, which delete accepts.
    delete image;
    EXPECT_EQ(sink.TookMalformed(), !c.ok);
    // Rewritten for each case and closed at once, so the thumbnail step below opens a complete
    // file.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(c.blob.data(), static_cast<std::streamsize>(c.blob.size()));
    CZekIVReturnMessage thumbMsg;
    char* thumb = nullptr;
    int thumbLength = 0;
    EXPECT_EQ(engine.ConvertDicomFileToThumbnailBlob(path.c_str(), 64, 64, true, &thumb, &thumbLength, thumbMsg), c.ok)
        << thumbMsg.GetText();
    std::free(thumb);
    // The previous check emptied the list, so this one reflects the thumbnail step alone.
    EXPECT_EQ(sink.TookMalformed(), !c.ok);
  }
  std::remove(path.c_str());
}

}  // namespace
