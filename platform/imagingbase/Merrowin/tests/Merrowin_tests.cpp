/*
 * Checks the image container through its interface: how rows are laid out, what state each way of
 * copying carries over, where the pixels live and which value ranges are reported. Most tests
 * start from Numbered, whose pixels encode their own position, and read them back with Word, which
 * goes through the row table and so works alike for tight, padded and blocked rows. The copy tests
 * then change or destroy one side and look at the other.
 */
#include <Merrowin/ZekIPData.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// The record is value-initialised, so a test that needs a fill, used bits or external pixels sets
// just those fields on the result.
tagSZekIPDataBuildInfo Build(int extColumns = 0, int rowsPerBlock = 0) {
  tagSZekIPDataBuildInfo b{};
  b.m_nExtColumns = extColumns;
  b.m_nRowsPerBlock = rowsPerBlock;
  return b;
}

// A row is a run of bytes, so memcpy reads the word without asking for alignment. The column is
// not checked, and the padding tests use that to look past the last real column.
uint16_t Word(const CZekIPData& image, int row, int column) {
  uint16_t v;
  std::memcpy(&v, image.GetRowData(0)[row] + 2 * column, 2);
  return v;
}

// As with Word, the column may lie in the padding; staying inside columns plus padding is up to
// the caller.
void SetWord(CZekIPData& image, int row, int column, uint16_t v) {
  std::memcpy(image.GetRowData(0)[row] + 2 * column, &v, 2);
}

// Every value r * 100 + c, so crops and copies can be checked anywhere.
std::unique_ptr<CZekIPData> Numbered(int rows, int columns, tagSZekIPDataBuildInfo build) {
  // Values stay distinct while there are fewer than 100 columns, so a wrong row or column shows up
  // as a wrong number.
  auto image = std::make_unique<CZekIPData>(UnsignedWordMonochrome, rows, columns, 1, build, true);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) SetWord(*image, r, c, static_cast<uint16_t>(r * 100 + c));
  }
  return image;
}

// Applies each change in three places: to a source that has already been copied, to a source about
// to be copied, and to a copy. Together they show that a plain copy takes the state over once and
// that nothing passes between the two afterwards.
TEST(ZekIPData, WhatFollowsPlainAndDeepCopies) {
  // `seen` must be false for an untouched Numbered image, or the checks that a copy is independent
  // would fail without any sharing.
  struct Case {
    const char* change;
    std::function<void(CZekIPData&)> apply;
    std::function<bool(const CZekIPData&)> seen;
  } cases[] = {
      {"pixels", [](CZekIPData& i) { SetWord(i, 1, 1, 4242); }, [](const CZekIPData& i) { return Word(i, 1, 1) == 4242; }},
      {"calibration", [](CZekIPData& i) { i.SetCalibrationInfo(2.0, 3.0, 1); },
       [](const CZekIPData& i) {
         double x, y;
         int t;
         i.GetCalibrationInfo(x, y, t);
         return x == 2.0 && y == 3.0 && t == 1;
       }},
      {"legacy calibration", [](CZekIPData& i) { i.SetCalibrationInfoLegacy(4.0, 5.0, 2); },
       [](const CZekIPData& i) {
         double x, y;
         int t;
         i.GetCalibrationInfoLegacy(x, y, t);
         return x == 4.0 && t == 2;
       }},
      {"units", [](CZekIPData& i) { i.SetUnits(u"HU", 1.0, -1024.0); },
       [](const CZekIPData& i) {
         WCHAR name[CZekIPData::UNITS_NAME_LENGTH] = {};
         double slope = 0, offset = 0;
         return i.GetUnits(name, slope, offset) && std::u16string(name) == u"HU" && offset == -1024.0;
       }},
      {"inversion", [](CZekIPData& i) { i.InvertGrayLevels(true); }, [](const CZekIPData& i) { return i.IsInverted(); }},
      {"values range", [](CZekIPData& i) { i.ComputeValuesRange(nullptr, true); },
       [](const CZekIPData& i) {
         double lo, hi;
         // The second call overwrites lo and hi, so the numbers compared are those of the values
         // range. With 4 rows and 3 columns the last pixel holds 3 * 100 + 2 = 302.
         return i.GetUsedValuesRange(lo, hi) && i.GetValuesRange(lo, hi) && lo == 0 && hi == 302;
       }},
  };
  for (const Case& c : cases) {
    auto source = Numbered(4, 3, Build());
    // All three copies are taken before the change, so whatever they show of it can only have come
    // through shared storage.
    CZekIPData shared(*source, CZekIPData::kShareBody);
    CZekIPData plain(*source);
    CZekIPData deep(*source, nullptr, true);
    c.apply(*source);
    EXPECT_TRUE(c.seen(*source)) << c.change;
    EXPECT_TRUE(c.seen(shared)) << c.change << ": a shared body sees it";
    EXPECT_FALSE(c.seen(plain)) << c.change << ": a plain copy is independent";
    EXPECT_FALSE(c.seen(deep)) << c.change << ": a deep copy has pixels only";
    // Inversion leaves the pixels alone.
    EXPECT_EQ(Word(deep, 2, 1), 201);
    // The pixel case writes row 1, column 1, so row 2, column 1 keeps its 201 in every case.
    EXPECT_EQ(Word(plain, 2, 1), 201);

    // What the source held before the copy, the plain copy holds too; changes
    // made through the copy stay in the copy.
    auto before = Numbered(4, 3, Build());
    c.apply(*before);
    CZekIPData copy(*before);
    EXPECT_TRUE(c.seen(copy)) << c.change << ": copied with the image";
    auto fresh = Numbered(4, 3, Build());
    CZekIPData writable(*fresh);
    c.apply(writable);
    EXPECT_FALSE(c.seen(*fresh)) << c.change << ": a write to the copy reached its source";
  }
}

// Covers tight rows, rows with three padding columns, and padded rows in blocks of three. Seven
// rows are not a multiple of three, so the last block is not filled by image rows.
TEST(ZekIPData, APlainCopyKeepsTheLayout) {
  for (const tagSZekIPDataBuildInfo& build : {Build(), Build(3), Build(1, 3)}) {
    auto source = Numbered(7, 5, build);
    CZekIPData copy(*source);
    ASSERT_TRUE(copy.IsValid());
    EXPECT_EQ(copy.GetExtColumns(), source->GetExtColumns());
    EXPECT_EQ(copy.HasBlocks(), source->HasBlocks());
    // Equal values alone would also pass for a shared body; different addresses show that the copy
    // has pixels of its own.
    EXPECT_NE(copy.GetRowData(0)[0], source->GetRowData(0)[0]);
    for (int r = 0; r < 7; ++r) EXPECT_EQ(Word(copy, r, 4), r * 100 + 4);
  }
  // An image with a layout and no pixels copies as one.
  CZekIPData empty(UnsignedByteMonochrome, 2, 2, 1, Build(), false);
  CZekIPData copy(empty);
  EXPECT_TRUE(copy.IsGood());
  EXPECT_FALSE(copy.IsValid());
}

TEST(ZekIPData, ACopyIntoTheCallersBytesIsAPlainCopyThere) {
  for (const tagSZekIPDataBuildInfo& build : {Build(), Build(3)}) {
    auto source = Numbered(7, 5, build);
    source->SetUnits(u"HU", 2.0, -1024.0);
    source->SetCalibrationInfo(2.0, 3.0, 1);
    // Plane bytes include the padding: 7 rows of 5 words take 70 bytes, and with 3 padding columns
    // 7 * 8 * 2 = 112.
    ASSERT_EQ(source->GetPlaneBytes(), static_cast<std::size_t>(7 * (5 + build.m_nExtColumns) * 2));
    // The two extra bytes are guards: if a copy or a later write runs past the plane, they no
    // longer read 0xEE.
    std::vector<BYTE> bytes(source->GetPlaneBytes() + 2, 0xEE);
    {
      CZekIPData copy(*source, bytes.data(), source->GetPlaneBytes());
      ASSERT_TRUE(copy.IsValid());
      EXPECT_EQ(copy.GetRowData(0)[0], bytes.data());
      EXPECT_EQ(copy.GetExtColumns(), source->GetExtColumns());
      for (int r = 0; r < 7; ++r) EXPECT_EQ(Word(copy, r, 4), r * 100 + 4);
      WCHAR name[CZekIPData::UNITS_NAME_LENGTH] = {};
      double slope = 0, offset = 0, x = 0, y = 0;
      int type = 0;
      EXPECT_TRUE(copy.GetUnits(name, slope, offset) && slope == 2.0 && offset == -1024.0);
      copy.GetCalibrationInfo(x, y, type);
      EXPECT_EQ(y, 3.0);
      SetWord(copy, 1, 1, 4242);
      EXPECT_EQ(Word(*source, 1, 1), 101) << "a write to the copy reached its source";
    }
    // Written within its bytes only, and left there when the copy goes.
    EXPECT_EQ(bytes[bytes.size() - 1], 0xEE);
    EXPECT_EQ(bytes[bytes.size() - 2], 0xEE);
    uint16_t kept;
    // Row 1, column 1 lies at byte 12 without padding (1 * 5 * 2 + 2) and at byte 18 with three
    // padding columns (1 * 8 * 2 + 2).
    std::memcpy(&kept, bytes.data() + 1 * (5 + build.m_nExtColumns) * 2 + 2, 2);
    EXPECT_EQ(kept, 4242);
    // Too few bytes, or none.
    EXPECT_FALSE(CZekIPData(*source, bytes.data(), source->GetPlaneBytes() - 1).IsGood());
    EXPECT_FALSE(CZekIPData(*source, nullptr, bytes.size()).IsGood());
  }
  // Rows kept in blocks, and an image without pixels, are not one run of rows.
  auto blocks = Numbered(7, 5, Build(1, 3));
  std::vector<BYTE> bytes(blocks->GetPlaneBytes());
  EXPECT_FALSE(CZekIPData(*blocks, bytes.data(), bytes.size()).IsGood());
  CZekIPData empty(UnsignedByteMonochrome, 2, 2, 1, Build(), false);
  EXPECT_FALSE(CZekIPData(empty, bytes.data(), bytes.size()).IsGood());
}

TEST(ZekIPData, CopiesOutliveTheirSource) {
  auto source = Numbered(5, 4, Build(3));
  auto plain = std::make_unique<CZekIPData>(*source);
  RECT rect{1, 2, 3, 5};  // columns 1-2, rows 2-4
  CZekIPData cropped(*source, &rect, true);
  // The source goes before either copy is read, so a copy still pointing into its memory would be
  // reading freed pixels.
  source.reset();
  ASSERT_TRUE(cropped.IsValid());
  EXPECT_EQ(cropped.GetRows(), 3);
  EXPECT_EQ(cropped.GetColumns(), 2);
  // Crop positions count from the rectangle's corner: row 0, column 0 is source row 2, column 1,
  // and row 2, column 1 is source row 4, column 2.
  EXPECT_EQ(Word(cropped, 0, 0), 201);
  EXPECT_EQ(Word(cropped, 2, 1), 402);
  EXPECT_EQ(Word(*plain, 4, 3), 403);

  // Lies wholly beyond the 5 by 4 image, so there is nothing left to copy.
  RECT outside{10, 10, 12, 12};
  EXPECT_FALSE(CZekIPData(*plain, &outside, true).IsGood());
}

TEST(ZekIPData, PaddedRowsAndBlocks) {
  auto padded = Numbered(6, 5, Build(3));
  EXPECT_EQ(padded->GetExtColumns(), 3);
  BYTE* origin = padded->GetPlaneData(0);
  ASSERT_NE(origin, nullptr);
  // Rows start 16 bytes apart, eight words of which the last three are padding. Stepping by the
  // column count alone would drift three words further off with each row.
  for (int r = 0; r < 6; ++r) EXPECT_EQ(padded->GetRowData(0)[r], origin + r * (5 + 3) * 2) << r;
  uint16_t v;
  std::memcpy(&v, origin + (2 * 8 + 4) * 2, 2);  // row 2, column 4 through the stride
  EXPECT_EQ(v, 204);

  auto blocks = Numbered(7, 5, Build(1, 3));
  EXPECT_TRUE(blocks->HasBlocks());
  // Separate blocks have no single origin from which one stride reaches every row, so such an
  // image is read through its row table.
  EXPECT_EQ(blocks->GetPlaneData(0), nullptr);
  // With a null rectangle the whole image is copied, and the last argument decides about blocks:
  // true joins them into one run of rows, false keeps them.
  CZekIPData contiguous(*blocks, nullptr, true);
  CZekIPData keptInBlocks(*blocks, nullptr, false);
  EXPECT_FALSE(contiguous.HasBlocks());
  EXPECT_TRUE(keptInBlocks.HasBlocks());
  ASSERT_NE(contiguous.GetPlaneData(0), nullptr);
  // Joining the blocks keeps the padding column, so the stride is still six words.
  EXPECT_EQ(contiguous.GetExtColumns(), 1);
  for (int r = 0; r < 7; ++r) {
    EXPECT_EQ(Word(contiguous, r, 4), r * 100 + 4);
    EXPECT_EQ(Word(keptInBlocks, r, 0), r * 100);
  }

  // Padding: a plain copy takes the rows whole, a deep copy leaves its padding zero.
  for (int r = 0; r < 6; ++r)
    for (int c = 5; c < 8; ++c) SetWord(*padded, r, c, 0xBEEF);
  CZekIPData plain(*padded);
  CZekIPData deep(*padded, nullptr, true);
  auto blocksPadded = Numbered(7, 5, Build(2, 3));
  for (int r = 0; r < 7; ++r) SetWord(*blocksPadded, r, 6, 0xBEEF);
  CZekIPData deepOfBlocks(*blocksPadded, nullptr, false);
  for (int r = 0; r < 6; ++r)
    for (int c = 5; c < 8; ++c) {
      EXPECT_EQ(Word(plain, r, c), 0xBEEF) << r << "," << c;
      EXPECT_EQ(Word(deep, r, c), 0) << r << "," << c;
    }
  for (int r = 0; r < 7; ++r) {
    EXPECT_EQ(Word(deepOfBlocks, r, 4), r * 100 + 4);
    EXPECT_EQ(Word(deepOfBlocks, r, 5), 0);
    // Column 6 is the padding column that was marked in the source, so its zero shows that the
    // padding was not copied.
    EXPECT_EQ(Word(deepOfBlocks, r, 6), 0);
  }
}

// Pixels not set first: the same layout (padding, blocks) and a row table
// over writable rows as an allocated image; a fill asked for is still made.
TEST(ZekIPData, UnsetPixelsHaveTheLayoutOfAllocatedOnes) {
  for (const tagSZekIPDataBuildInfo& build : {Build(), Build(3), Build(1, 3)}) {
    CZekIPData set(UnsignedWordMonochrome, 7, 5, 1, build, true);
    CZekIPData unset(UnsignedWordMonochrome, 7, 5, 1, build, CZekIPData::kUnsetPixels);
    ASSERT_TRUE(unset.IsValid());
    EXPECT_EQ(unset.GetExtColumns(), set.GetExtColumns());
    EXPECT_EQ(unset.HasBlocks(), set.HasBlocks());
    EXPECT_EQ(unset.GetPlaneData(0) == nullptr, set.GetPlaneData(0) == nullptr);
    // The pixels start out undefined, so each one is written before it is read. Writing the
    // padding columns as well exercises the full stride of every row.
    for (int r = 0; r < 7; ++r)
      for (int c = 0; c < 5 + build.m_nExtColumns; ++c) SetWord(unset, r, c, static_cast<uint16_t>(r * 100 + c));
    for (int r = 0; r < 7; ++r) EXPECT_EQ(Word(unset, r, 4), r * 100 + 4);
    tagSZekIPDataBuildInfo filled = build;
    filled.m_bFill = 1;
    filled.m_nFillValue = 0x1234;
    CZekIPData fill(UnsignedWordMonochrome, 7, 5, 1, filled, CZekIPData::kUnsetPixels);
    // The two bytes of 0x1234 differ, so a fill that repeated a single byte would not pass.
    for (int r = 0; r < 7; ++r) EXPECT_EQ(Word(fill, r, 4), 0x1234);
  }
}

TEST(ZekIPData, TypesAndRanges) {
  // `samples` counts the values side by side in one pixel and `planes` the separate planes: the
  // RGB cases have one plane of three samples, the BGR case three planes of one sample.
  struct Case {
    tagEZekIPImageType type;
    int planes, bytes, samples;
    double lo, hi;
  } cases[] = {
      {SignedByteMonochrome, 1, 1, 1, -128, 127},  {UnsignedByteMonochrome, 1, 1, 1, 0, 255},
      {SignedWordMonochrome, 1, 2, 1, -32768, 32767}, {UnsignedWordMonochrome, 1, 2, 1, 0, 65535},
      {UnsignedByteColorRGB, 1, 1, 3, 0, 255},     {UnsignedByteColorBGR, 3, 1, 1, 0, 255},
      {SignedByteColorRGB, 1, 1, 3, -128, 127},
  };
  for (const Case& c : cases) {
    CZekIPData image(c.type, 2, 3, c.planes, Build(), true);
    ASSERT_TRUE(image.IsValid()) << c.type;
    EXPECT_EQ(image.GetBytesPerValue(), c.bytes) << c.type;
    EXPECT_EQ(image.GetSamplesPerPixel(), c.samples) << c.type;
    EXPECT_EQ(image.HasBitPlanes(), c.planes > 1) << c.type;
    double lo, hi;
    ASSERT_TRUE(image.GetMaxValuesRange(lo, hi, false));
    EXPECT_EQ(lo, c.lo) << c.type;
    EXPECT_EQ(hi, c.hi) << c.type;
  }

  tagSZekIPDataBuildInfo twelve = Build();
  twelve.m_nUsedBits = 12;
  twelve.m_bFill = 1;
  twelve.m_nFillValue = -1;
  CZekIPData ct(SignedWordMonochrome, 2, 2, 1, twelve, true);
  double lo, hi;
  // Twelve used bits in a signed type span -2^11 to 2^11 - 1, narrower than the 16 bits that store
  // them.
  ct.GetMaxValuesRange(lo, hi, true);
  EXPECT_EQ(lo, -2048);
  EXPECT_EQ(hi, 2047);
  // The second argument says whether the values range is narrowed along with the used range; with
  // false only the used range follows the pixels.
  EXPECT_TRUE(ct.ComputeValuesRange(nullptr, false));
  EXPECT_TRUE(ct.GetUsedValuesRange(lo, hi));
  EXPECT_EQ(lo, -1);  // every bit set
  EXPECT_EQ(hi, -1);
  ct.GetValuesRange(lo, hi);
  EXPECT_EQ(hi, 2047);  // not narrowed without being asked
  // A range its writer recorded, with or without the values range.
  EXPECT_TRUE(ct.SetUsedValuesRange(-3, 5, false));
  ct.GetUsedValuesRange(lo, hi);
  EXPECT_EQ(lo, -3);
  ct.GetValuesRange(lo, hi);
  EXPECT_EQ(hi, 2047);
  EXPECT_TRUE(ct.SetUsedValuesRange(-3, 5, true));
  ct.GetValuesRange(lo, hi);
  EXPECT_EQ(lo, -3);
  EXPECT_EQ(hi, 5);
  EXPECT_FALSE(ct.SetUsedValuesRange(6, 5, true));  // inverted
  // 0 to 1 is in order, so the refusal here comes from the image having no pixels.
  EXPECT_FALSE(CZekIPData(UnsignedByteMonochrome, 2, 2, 1, Build(), false).SetUsedValuesRange(0, 1, true));

  // Refused layouts are not good; an image without pixels is good, not valid.
  EXPECT_FALSE(CZekIPData(UnknownImageType, 2, 2, 1, Build(), true).IsGood());
  EXPECT_FALSE(CZekIPData(static_cast<tagEZekIPImageType>(9), 2, 2, 1, Build(), true).IsGood());
  // Zero rows, three planes for a monochrome type, or negative padding is each enough to have the
  // layout refused.
  EXPECT_FALSE(CZekIPData(UnsignedByteMonochrome, 0, 2, 1, Build(), true).IsGood());
  EXPECT_FALSE(CZekIPData(UnsignedByteMonochrome, 2, 2, 3, Build(), true).IsGood());
  EXPECT_FALSE(CZekIPData(UnsignedByteMonochrome, 2, 2, 1, Build(-1), true).IsGood());
  CZekIPData layoutOnly(UnsignedByteMonochrome, 2, 2, 1, Build(), false);
  EXPECT_TRUE(layoutOnly.IsGood());
  EXPECT_FALSE(layoutOnly.IsValid());
  EXPECT_EQ(layoutOnly.GetPlaneData(0), nullptr);
}

TEST(ZekIPData, ExternalPixelsAreUsedInPlace) {
  // Two rows of three values and one padding byte. The 9 in the padding is larger than every real
  // value, so a scan that strayed into it would report 9 as the maximum.
  BYTE pixels[2 * 4] = {1, 2, 3, 9, 4, 5, 6, 9};
  BYTE* planes[1] = {pixels};
  tagSZekIPDataBuildInfo build = Build(1);
  // The image works on these bytes without copying them, so `pixels` has to outlive it; being
  // declared earlier, it is destroyed later.
  build.m_ppExternalData = planes;
  CZekIPData image(UnsignedByteMonochrome, 2, 3, 1, build, true);
  ASSERT_TRUE(image.IsValid());
  EXPECT_EQ(image.GetPlaneData(0), pixels);
  // Row 1, column 2 is byte 1 * 4 + 2 = 6 of the buffer, which holds 6.
  EXPECT_EQ(image.GetRowData(0)[1][2], 6);
  // Right and bottom are exclusive: three columns by two rows, the whole image without its
  // padding.
  RECT area{0, 0, 3, 2};
  EXPECT_TRUE(image.ComputeValuesRange(&area, false));
  double lo, hi;
  image.GetUsedValuesRange(lo, hi);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 6);  // the padding column is not a value
}

}  // namespace
