#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <Merrowin/ZekIPLutRangeConverter.h>
#include <Vesketh/ZekIPControllers.h>
#include <Vesketh/ZekIPPreprocessor.h>

namespace {

tagSZekIPRectD Rect(double columns, double rows) { return {0, 0, columns, rows}; }

TEST(PipelineController, OutputRectIsCheckedBeforeAnythingIsMade) {
  CZekIPData image(UnsignedWordMonochrome, 4, 8, 1, tagSZekIPDataBuildInfo{}, true);
  CZekIPPipelineController pipeline;
  EXPECT_FALSE(pipeline.SetInputImage(&image));  // not initialised
  ASSERT_TRUE(pipeline.Initialize(false, tagSZekIPDataBuildInfo{}, tagSZekIPCBuildInfo{}, true));
  EXPECT_FALSE(pipeline.SetOutputRect(Rect(8, 4)));  // no input yet
  ASSERT_TRUE(pipeline.SetInputImage(&image));
  // Empty, beyond 65535 either way, and 40000 x 40000 16-bit values (3 GB).
  for (tagSZekIPRectD r : {Rect(0, 4), Rect(8, 0.5), Rect(65536, 1), Rect(1, 65536), Rect(40000, 40000)})
    EXPECT_FALSE(pipeline.SetOutputRect(r)) << r.m_dRight << " x " << r.m_dBottom;
  EXPECT_TRUE(pipeline.SetOutputRect(Rect(16, 8)));
}

// An image made from another (a zoom, a crop) keeps what its values mean: a
// slice mapped onto 16 bits records the mapping as its units.
TEST(PipelineController, ImagesMadeFromAnImageKeepItsUnits) {
  CZekIPData image(UnsignedWordMonochrome, 4, 8, 1, tagSZekIPDataBuildInfo{}, true);
  ASSERT_TRUE(image.SetUnits(u"", 2.5, -1000));
  CZekIPPipelineController pipeline;
  ASSERT_TRUE(pipeline.Initialize(false, tagSZekIPDataBuildInfo{}, tagSZekIPCBuildInfo{}, true));
  ASSERT_TRUE(pipeline.SetInputImage(&image));
  ASSERT_TRUE(pipeline.SetOutputRect(Rect(16, 8)));
  ASSERT_TRUE(pipeline.Render());
  const CZekIPData* zoomed = nullptr;
  ASSERT_TRUE(pipeline.GetOutputImage(&zoomed));
  const RECT part{1, 1, 5, 3};
  const CZekIPData cropped(image, &part, true);
  ASSERT_TRUE(cropped.IsValid());
  for (const CZekIPData* made : {zoomed, &cropped}) {
    WCHAR name[CZekIPData::UNITS_NAME_LENGTH];
    double slope = 0, offset = 0;
    ASSERT_TRUE(made->GetUnits(name, slope, offset));
    EXPECT_EQ(slope, 2.5);
    EXPECT_EQ(offset, -1000);
  }
}

TEST(InteractionController, ActivationRendersThePipeline) {
  CZekIPData image(UnsignedByteMonochrome, 2, 4, 1, tagSZekIPDataBuildInfo{}, true);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) image.GetRowData(0)[y][x] = static_cast<BYTE>(10 * x);
  image.InvertGrayLevels(true);
  CZekIPPipelineController pipeline;
  ASSERT_TRUE(pipeline.Initialize(false, tagSZekIPDataBuildInfo{}, tagSZekIPCBuildInfo{}, true));
  ASSERT_TRUE(pipeline.SetInputImage(&image));
  CZekIPInteractionController interaction;
  EXPECT_FALSE(interaction.UpdateState(eZekIPICActivate));  // no pipeline
  ASSERT_TRUE(interaction.Initialize(&pipeline, tagSZekIPICConfig{}));
  EXPECT_FALSE(interaction.UpdateState(eZekIPICActivate));  // no presentation
  CZekIPPCollection presentation;
  ASSERT_TRUE(interaction.SetPresentationCollection(&presentation));

  // The same size: the output is the input's own pixels.
  ASSERT_TRUE(pipeline.SetOutputRect(Rect(4, 2)));
  ASSERT_TRUE(interaction.UpdateState(eZekIPICActivate));
  const CZekIPData* output = nullptr;
  ASSERT_TRUE(pipeline.GetOutputImage(&output));
  EXPECT_TRUE(pipeline.IsOutputInput());
  EXPECT_EQ(output->GetPlaneData(0), image.GetPlaneData(0));
  EXPECT_FALSE(interaction.SetPresentationCollection(&presentation));  // while active

  // Half the columns: resampled, inversion kept, the rectangle its size.
  ASSERT_TRUE(interaction.UpdateState(eZekIPICDeactivate));
  ASSERT_TRUE(pipeline.SetOutputRect(Rect(2, 1)));
  ASSERT_TRUE(interaction.UpdateState(eZekIPICActivate));
  ASSERT_TRUE(pipeline.GetOutputImage(&output));
  EXPECT_FALSE(pipeline.IsOutputInput());
  EXPECT_EQ(output->GetColumns(), 2);
  EXPECT_TRUE(output->IsInverted());
  EXPECT_EQ(output->GetRowData(0)[0][0], 5);   // between 0 and 10
  EXPECT_EQ(output->GetRowData(0)[0][1], 25);  // between 20 and 30
  tagSZekIPRectD rect{};
  ASSERT_TRUE(pipeline.GetOutputRect(rect, true));
  EXPECT_EQ(rect.m_dRight, 2);
  EXPECT_EQ(rect.m_dBottom, 1);
}

// Value of pixel (x, y) widened to int, whatever the type.
int PixelAt(const CZekIPData& image, int x, int y) {
  const BYTE* at = image.GetRowData(0)[y] + x * image.GetBytesPerValue();
  const bool isSigned = image.GetImageType() % 2 == 1;
  if (image.GetBytesPerValue() == 1) return isSigned ? static_cast<std::int8_t>(*at) : *at;
  std::uint16_t u;
  std::memcpy(&u, at, 2);
  return isSigned ? static_cast<std::int16_t>(u) : u;
}

// Mode 1 (the 3D engine's) resamples in single precision and records the value
// range it wrote: the pixels stay within a unit of the double-precision mode 0,
// and the range is the one a scan of the result finds.
// A runner that gives every part of three rows a thread of its own, the last
// part first.
void SpreadRows(void*, int count, void (*part)(void*, int, int), void* job) {
  std::vector<std::thread> threads;
  for (int first = (count - 1) / 3 * 3; first >= 0; first -= 3)
    threads.emplace_back(part, job, first, std::min(count, first + 3));
  for (std::thread& t : threads) t.join();
}

TEST(Preprocessor, EngineModeMatchesTheDoubleResampleAndRecordsTheRange) {
  struct Case {
    tagEZekIPImageType type;
    double cx, cy;  // pixels per mm
    bool ramp = false;  // values well inside the type, so its extremes are nowhere
    int rows = 23, columns = 31;  // rows of 77 take the blocks of thirty-two, ending part way
  };
  const Case cases[] = {{SignedWordMonochrome, 2.0, 1.25},   {UnsignedWordMonochrome, 1.0, 1.7},
                        {SignedByteMonochrome, 3.0, 2.0},     {UnsignedByteMonochrome, 1.1, 1.3},
                        {SignedWordMonochrome, 1.998, 1.9996}, {SignedWordMonochrome, 2.0, 1.25, true},
                        {UnsignedWordMonochrome, 2.0, 1.25, true}, {SignedWordMonochrome, 1.0, 1.7, true},
                        {SignedWordMonochrome, 2.0, 1.25, false, 19, 77},  {UnsignedWordMonochrome, 1.0, 1.7, false, 19, 77},
                        {UnsignedWordMonochrome, 2.0, 1.25, true, 19, 77}, {SignedWordMonochrome, 1.0, 1.7, true, 19, 77},
                        // A column more: runs of forty with one weight per value.
                        {SignedWordMonochrome, 1.0, 1.013, false, 19, 77}, {UnsignedWordMonochrome, 1.0, 1.013, true, 19, 77}};
  for (bool wide : {true, false})
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (wide ? "wide" : "narrow") << " " << c.rows << "x" << c.columns);
    zek::vesketh::testing::UseWideResample(wide);
    tagSZekIPDataBuildInfo build{};
    build.m_nExtColumns = 3;
    CZekIPData source(c.type, c.rows, c.columns, 1, build, true);
    double lo = 0, hi = 0;
    source.GetMaxValuesRange(lo, hi, false);
    for (int y = 0; y < c.rows; ++y)
      for (int x = 0; x < c.columns; ++x) {
        // Mostly the type's extremes and sharp steps, where rounding matters.
        const double v = c.ramp                          ? lo + (hi - lo) * (0.3 + 0.01 * x - 0.007 * y)
                         : (x * 7 + y * 13) % 5 == 0 ? ((x + y) % 2 ? hi : lo)
                                                     : lo + (hi - lo) * ((x * 37 + y * 11) % 97) / 96.0;
        const auto iv = static_cast<std::int32_t>(v);
        BYTE* at = source.GetRowData(0)[y] + x * source.GetBytesPerValue();
        if (source.GetBytesPerValue() == 1) {
          *at = static_cast<BYTE>(iv);
        } else {
          const auto u = static_cast<std::uint16_t>(iv);
          std::memcpy(at, &u, 2);
        }
      }
    source.InvertGrayLevels(true);
    tagSZekIPPPreprocessorOptions options{};
    options.m_bResampleToSquarePixels = 1;
    CZekIPPElement optionsElement(EZekIPPTypePreprocessorOptions, &options, sizeof options);
    tagSZekIPPCalibration cal{};
    cal.m_bCalibrated = 1;
    cal.m_dPixelsPerMmX = c.cx;
    cal.m_dPixelsPerMmY = c.cy;
    CZekIPPElement calibration(EZekIPPTypeCalibration, &cal, sizeof cal);
    const tagSZekIPGeometricInfo geometry{};
    std::unique_ptr<CZekIPData> results[2];
    for (int mode : {0, 1}) {
      CZekIPData* out = nullptr;
      ASSERT_TRUE(CZekIPPreprocessor().InternalPreprocessImage(&optionsElement, &geometry, nullptr, &calibration,
                                                               nullptr, nullptr, &source, &out, true, c.type, mode));
      ASSERT_NE(out, nullptr);
      results[mode].reset(out);
    }
    const CZekIPData& twice = *results[0];
    const CZekIPData& once = *results[1];
    {
      // The rows spread over threads: the same pixels and range.
      const zek::vesketh::ScopedResampleRunner runner({SpreadRows, nullptr});
      CZekIPData* out = nullptr;
      ASSERT_TRUE(CZekIPPreprocessor().InternalPreprocessImage(&optionsElement, &geometry, nullptr, &calibration,
                                                               nullptr, nullptr, &source, &out, true, c.type, 1));
      ASSERT_NE(out, nullptr);
      std::unique_ptr<CZekIPData> spread(out);
      ASSERT_EQ(spread->GetRows(), once.GetRows());
      ASSERT_EQ(spread->GetColumns(), once.GetColumns());
      for (int r = 0; r < once.GetRows(); ++r)
        EXPECT_EQ(std::memcmp(spread->GetRowData(0)[r], once.GetRowData(0)[r],
                              static_cast<std::size_t>(once.GetColumns()) * once.GetBytesPerValue()),
                  0)
            << "row " << r;
      double a = 0, b = 0, e = 0, f = 0;
      ASSERT_TRUE(spread->GetUsedValuesRange(a, b));
      ASSERT_TRUE(once.GetUsedValuesRange(e, f));
      EXPECT_EQ(a, e);
      EXPECT_EQ(b, f);
    }
    ASSERT_EQ(once.GetRows(), twice.GetRows());
    ASSERT_EQ(once.GetColumns(), twice.GetColumns());
    EXPECT_TRUE(once.IsInverted());
    double x = 0, y = 0;
    int type = 0;
    once.GetCalibrationInfo(x, y, type);
    EXPECT_EQ(x, std::max(c.cx, c.cy));
    EXPECT_EQ(type, 1);
    // Mode 1 exactly: the single-precision blend of the two source taps,
    // rounded half up and clamped to the type (vector and plain loops alike).
    auto tap = [](int i, int n, int m, int& a, int& b) {
      const double s = std::clamp((i + 0.5) * (static_cast<double>(m) / n) - 0.5, 0.0, m - 1.0);
      a = static_cast<int>(s);
      b = std::min(a + 1, m - 1);
      return static_cast<float>(s - a);
    };
    const auto typeLo = static_cast<float>(lo), typeHi = static_cast<float>(hi);
    int worst = 0, smallest = 1 << 30, largest = -(1 << 30);
    for (int r = 0; r < once.GetRows(); ++r)
      for (int col = 0; col < once.GetColumns(); ++col) {
        const int v = PixelAt(once, col, r);
        int x0, x1, y0, y1;
        const float wx = tap(col, once.GetColumns(), c.columns, x0, x1), wy = tap(r, once.GetRows(), c.rows, y0, y1);
        float a, b, w;
        if (once.GetRows() == c.rows) {
          a = static_cast<float>(PixelAt(source, x0, r)), b = static_cast<float>(PixelAt(source, x1, r)), w = wx;
        } else {
          a = static_cast<float>(PixelAt(source, col, y0)), b = static_cast<float>(PixelAt(source, col, y1)), w = wy;
        }
        const float expected = std::floor(std::clamp(a + w * (b - a) + 0.5f, typeLo, typeHi));
        EXPECT_EQ(v, static_cast<int>(expected)) << c.type << " at " << col << "," << r;
        worst = std::max(worst, std::abs(v - PixelAt(twice, col, r)));
        smallest = std::min(smallest, v);
        largest = std::max(largest, v);
      }
    EXPECT_LE(worst, 1) << c.type << " " << c.cx << " " << c.cy;
    // Recorded by mode 1, as a scan would set it; mode 0 leaves it to the caller.
    double usedLo = 0, usedHi = 0, valuesLo = 0, valuesHi = 0;
    ASSERT_TRUE(once.GetUsedValuesRange(usedLo, usedHi));
    ASSERT_TRUE(once.GetValuesRange(valuesLo, valuesHi));
    EXPECT_EQ(usedLo, smallest);
    EXPECT_EQ(usedHi, largest);
    EXPECT_EQ(valuesLo, smallest);
    EXPECT_EQ(valuesHi, largest);
    EXPECT_FALSE(twice.GetUsedValuesRange(usedLo, usedHi));
  }
  zek::vesketh::testing::UseWideResample(true);
}

// The resampled size follows the calibration, which comes from outside: past
// the named limit the preprocessor refuses (without allocating), up to it it
// resamples.
TEST(Preprocessor, ResampledSizeIsBounded) {
  struct Case {
    double cx, cy;  // pixels per mm
    int rows, columns;  // 0: refused
  } cases[] = {
      {1.0, 0.0001, 0, 0},          // 2,560,000 rows
      {0.00002, 0.5, 0, 0},         // columns x 25,000
      {1.0, 1e-300, 0, 0},          // beyond any int
      {1.0, 0.5, 512, 256},
      {1.0, 1.0 / 1025, 0, 0},      // 262,400 x 256: just past the limit
  };
  CZekIPData source(UnsignedWordMonochrome, 256, 256, 1, tagSZekIPDataBuildInfo{}, true);
  tagSZekIPPPreprocessorOptions options{};
  options.m_bResampleToSquarePixels = 1;
  CZekIPPElement optionsElement(EZekIPPTypePreprocessorOptions, &options, sizeof options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cy);
    tagSZekIPPCalibration cal{};
    cal.m_bCalibrated = 1;
    cal.m_dPixelsPerMmX = c.cx;
    cal.m_dPixelsPerMmY = c.cy;
    CZekIPPElement calibration(EZekIPPTypeCalibration, &cal, sizeof cal);
    CZekIPData* out = nullptr;
    const bool ok = CZekIPPreprocessor().InternalPreprocessImage(&optionsElement, nullptr, nullptr, &calibration, nullptr,
                                                                 nullptr, &source, &out, true, UnsignedWordMonochrome, 1);
    std::unique_ptr<CZekIPData> owned(out);
    EXPECT_EQ(ok, c.rows > 0);
    if (c.rows > 0) {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(out->GetRows(), c.rows);
      EXPECT_EQ(out->GetColumns(), c.columns);
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
}

TEST(LutRangeConverter, WindowOfTheRangeElement) {
  CZekIPData grey(SignedWordMonochrome, 2, 2, 1, tagSZekIPDataBuildInfo{}, true);
  CZekIPData colour(UnsignedByteColorRGB, 2, 2, 1, tagSZekIPDataBuildInfo{}, true);
  tagSZekIPPLutGeneratorInfo info{eZekIPPLutVoi, 0};
  CZekIPPElement lut(EZekIPPTypeLutGeneratorInfo, &info, sizeof info);
  double low = 7, high = 7;
  EXPECT_FALSE(CZekIPLutRangeConverter::GetWindowLevelInputRange(&grey, &lut, low, high));  // no range
  tagSZekIPPLutRangeInfo range{};
  range.m_dWidth = 400;
  range.m_dCenter = 40;
  lut.AddSubElement(CZekIPPElement(EZekIPPTypeLutRangeInfo, &range, sizeof range));
  EXPECT_FALSE(CZekIPLutRangeConverter::GetWindowLevelInputRange(&colour, &lut, low, high));
  EXPECT_EQ(low, 7);
  ASSERT_TRUE(CZekIPLutRangeConverter::GetWindowLevelInputRange(&grey, &lut, low, high));
  EXPECT_EQ(low, -160);
  EXPECT_EQ(high, 240);
}

}  // namespace
