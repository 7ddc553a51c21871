#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include <Merrowin/ZekIPLutRangeConverter.h>
#include <Vesketh/ZekIPControllers.h>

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
