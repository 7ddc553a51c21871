// The reconstruction engine: geometry worked values, presentation parameters,
// rendering through the volume, and its messages.
#include <Miravel/MiravelC.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <Vesketh/ZekIPPreprocessor.h>
#include <Volteth/testing/ReportRecorder.h>
#include <Volteth/testing/SliceBuilder.h>

using zek::imaging::CReportRecorder;
using zek::imaging::MakeSliceCollection;
using zek::imaging::SliceParams;

namespace {

// The engine's protected geometry, for the tables below.
class Engine : public CMiravelC {
 public:
  using CMiravelC::GetClosestPreviewImageIndex;
  using CMiravelC::GetGeometry;
  using CMiravelC::GetImageDataAtNormalizedIndex;
  using CMiravelC::GetImagePropertiesAtNormalizedIndex;
  using CMiravelC::GetOutputInfoImageSize;
};

// A series: slices stacked along the normal, with a modality element (the
// output takes it over).
struct Series {
  std::vector<std::unique_ptr<CZekIPPCollection>> collections;
  CZek3DImageInfoSet set{false};

  Series(int count, const SliceParams& base, double gap, double spacingY = 0.0) {
    for (int i = 0; i < count; ++i) {
      const SliceParams p = base.At(0, 0, i * gap);
      auto c = MakeSliceCollection(p);
      const char modality[16] = "CT";
      CZekIPPElement m(EZekIPPTypeModality, modality, sizeof modality);
      c->AddElement(&m, false, false);
      if (spacingY > 0.0) {
        tagSZekIPPCalibration cal{};
        cal.m_bCalibrated = 1;
        cal.m_dPixelsPerMmX = 1.0 / base.pixelSpacing;
        cal.m_dPixelsPerMmY = 1.0 / spacingY;
        CZekIPPElement e(EZekIPPTypeCalibration, &cal, sizeof cal);
        c->AddElement(&e, true, false);
      }
      set.AddImageInfo(nullptr, c.get());
      collections.push_back(std::move(c));
    }
  }
};

tagSMiravelInfo Info(tagEMPReconstructionInputType type = AxisAngle) {
  tagSMiravelInfo info{};
  info.m_InputType = type;
  info.m_RotationAxis = XAxis;
  info.m_OutputIntersliceType = PixelDistance;
  info.m_nInterSliceDistancePixels = 1;
  return info;
}

// ---------------------------------------------------------------- geometry

struct GeometryCase {
  const char* name;
  std::function<void(tagSMiravelInfo&)> change;
  int zMax;
  double spacingZ, step, count;
  int preview;
};

TEST(MiravelGeometry, WorkedValuesOfTheOutputVolume) {
  // 512 x 512 slices of 0.5 mm pixels, 100 slices 1.0 mm apart: L = 99 mm,
  // the last slice at z = 198, which the box now includes.
  const GeometryCase cases[] = {
      {"pixel 1", [](tagSMiravelInfo&) {}, 198, 0.5, 1.0, 199.0, 100},
      {"pixel 3", [](tagSMiravelInfo& i) { i.m_nInterSliceDistancePixels = 3; }, 198, 0.5, 3.0, 199.0 / 3, 33},
      {"pixel -3", [](tagSMiravelInfo& i) { i.m_nInterSliceDistancePixels = -3; }, 198, 0.5, 3.0, 199.0 / 3, 33},
      {"pixel 0", [](tagSMiravelInfo& i) { i.m_nInterSliceDistancePixels = 0; }, 198, 0.5, 1.0, 199.0, 100},
      {"metric 2", [](tagSMiravelInfo& i) { i.m_OutputIntersliceType = MetricDistance, i.m_dInterSliceDistanceMetric = 2.0; },
       198, 0.5, 4.0, 199.0 / 4, 25},
      {"metric 0", [](tagSMiravelInfo& i) { i.m_OutputIntersliceType = MetricDistance; }, 198, 0.5, 2.0, 99.5, 50},
      {"same count", [](tagSMiravelInfo& i) { i.m_OutputIntersliceType = SameImageCount; }, 198, 0.5, 199.0 / 99,
       99.0, 50},
  };
  Series series(100, SliceParams().Size(512, 512).Spacing(0.5), 1.0);
  for (const GeometryCase& c : cases) {
    Engine engine;
    tagSMiravelInfo info = Info();
    c.change(info);
    ASSERT_TRUE(engine.Initialize(info, &series.set)) << c.name;
    ASSERT_TRUE(engine.ComputeOutputIPPElements()) << c.name;
    const auto g = engine.GetGeometry();
    EXPECT_EQ(std::vector<int>(g.box, g.box + 6), (std::vector<int>{0, 511, 0, 511, 0, c.zMax})) << c.name;
    EXPECT_DOUBLE_EQ(g.spacing[0], 0.5) << c.name;
    EXPECT_DOUBLE_EQ(g.spacing[1], 0.5) << c.name;
    EXPECT_NEAR(g.spacing[2], c.spacingZ, 1e-9) << c.name;
    EXPECT_NEAR(g.step, c.step, 1e-6) << c.name;
    EXPECT_NEAR(engine.GetOutputCollectionCount(), c.count, 1e-4) << c.name;
    EXPECT_EQ(engine.GetClosestPreviewImageIndex(), c.preview) << c.name;
    EXPECT_DOUBLE_EQ(g.previewPosition, 0.5) << c.name;
    int rows = 0, columns = 0;
    ASSERT_TRUE(engine.GetOutputInfoImageSize(rows, columns));
    EXPECT_EQ(rows, 512);
    EXPECT_EQ(columns, 512);
    // Corners: the reconstructed volume spans the series, the last output
    // slice lies (n - 1) x step above corner 0.
    EXPECT_NEAR(g.volumeCorners[0].z, 0.0f, 1e-4);
    EXPECT_NEAR(g.volumeCorners[4].z, 99.0f, 1e-3);
    EXPECT_NEAR(g.volumeCorners[1].x, 256.0f, 1e-3);
    CZek3DImageInfoSet out(true);
    ASSERT_TRUE(engine.GetOutputImageInfo(&out));
    ASSERT_EQ(out.GetNumberOfImageInfo(), static_cast<UINT>(c.count));
  }
}

TEST(MiravelGeometry, TransformsOfEachInputType) {
  Series series(10, SliceParams().Size(32, 48).Spacing(1.0), 1.0);
  struct Case {
    const char* name;
    std::function<void(tagSMiravelInfo&)> change;
    float m[3][3];
  };
  const Case cases[] = {
      {"z 90", [](tagSMiravelInfo& i) { i.m_RotationAxis = ZAxis, i.m_dRotationAngleDegrees = 90; },
       {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}},
      {"segment down", [](tagSMiravelInfo& i) {
         i.m_InputType = TransformSegment, i.m_idFirstX = 10, i.m_idFirstY = 10, i.m_idSecondX = 10, i.m_idSecondY = 50;
       },
       {{0, 1, 0}, {0, 0, -1}, {-1, 0, 0}}},
      {"segment up", [](tagSMiravelInfo& i) {
         i.m_InputType = TransformSegment, i.m_idFirstX = 10, i.m_idFirstY = 50, i.m_idSecondX = 10, i.m_idSecondY = 10;
       },
       {{0, -1, 0}, {0, 0, -1}, {1, 0, 0}}},
      {"segment point", [](tagSMiravelInfo& i) {
         i.m_InputType = TransformSegment, i.m_idFirstX = 10, i.m_idFirstY = 10, i.m_idSecondX = 10, i.m_idSecondY = 10;
       },
       {{0, -1, 0}, {0, 0, -1}, {1, 0, 0}}},
      {"segment flat", [](tagSMiravelInfo& i) {
         i.m_InputType = TransformSegment, i.m_idSecondX = 100;
       },
       {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}},
      {"axial", [](tagSMiravelInfo& i) { i.m_InputType = ToAnatomicalPlane, i.m_eMPRTargetAnatomicalPlane = eMPRAxial; },
       {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
      {"sagittal", [](tagSMiravelInfo& i) {
         i.m_InputType = ToAnatomicalPlane, i.m_eMPRTargetAnatomicalPlane = eMPRSagittal;
       },
       {{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}}},
      {"matrix", [](tagSMiravelInfo& i) {
         i.m_InputType = TransformMatrix;
         const double m[3][3] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
         std::memcpy(i.m_pdRotationMatrix, m, sizeof m);
       },
       {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}}},
  };
  for (const Case& c : cases) {
    Engine engine;
    tagSMiravelInfo info = Info();
    c.change(info);
    ASSERT_TRUE(engine.Initialize(info, &series.set));
    ASSERT_TRUE(engine.ComputeOutputIPPElements()) << c.name;
    const auto g = engine.GetGeometry();
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) EXPECT_EQ(g.transform.m[r][k], c.m[r][k]) << c.name << " " << r << "," << k;
  }
}

// A client's matrix is used as given, however close to 0 or 1 its entries lie;
// a segment's first point far beyond the image gives the last output slice as
// preview.
TEST(MiravelGeometry, ClientNumbersAtTheirLimits) {
  Series series(10, SliceParams().Size(32, 48).Spacing(1.0), 1.0);
  {
    Engine engine;
    tagSMiravelInfo info = Info(TransformMatrix);
    const double m[3][3] = {{1, 5e-7, 0}, {-5e-7, 1, 0}, {0, 0, 1 - 5e-7}};
    std::memcpy(info.m_pdRotationMatrix, m, sizeof m);
    ASSERT_TRUE(engine.Initialize(info, &series.set));
    ASSERT_TRUE(engine.ComputeOutputIPPElements());
    const auto g = engine.GetGeometry();
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) EXPECT_EQ(g.transform.m[r][k], static_cast<float>(m[r][k])) << r << "," << k;
  }
  {
    // The box from -2^30 to 2^30 along x (each bound at the limit, the side one
    // past int): refused for its size, its sides counted without overflow.
    Series tiny(3, SliceParams().Size(2, 2).Spacing(1.0), 1.0);
    Engine engine;
    tagSMiravelInfo info = Info(TransformMatrix);
    const double m[3][3] = {{1073741824.0, -1073741824.0, 0}, {0, 1, 0}, {0, 0, 1}};
    std::memcpy(info.m_pdRotationMatrix, m, sizeof m);
    ASSERT_TRUE(engine.Initialize(info, &tiny.set));
    EXPECT_FALSE(engine.ComputeOutputIPPElements());
  }
  for (double x : {1e15, -1e15}) {
    Engine engine;
    tagSMiravelInfo info = Info(TransformSegment);
    // Vertical, upwards: output z grows with the input x.
    info.m_idFirstX = x, info.m_idFirstY = 50, info.m_idSecondX = x, info.m_idSecondY = 10;
    ASSERT_TRUE(engine.Initialize(info, &series.set));
    ASSERT_TRUE(engine.ComputeOutputIPPElements());
    const int n = static_cast<int>(engine.GetOutputCollectionCount());
    ASSERT_GT(n, 1);
    EXPECT_EQ(engine.GetClosestPreviewImageIndex(), x > 0 ? n - 1 : 0) << x;
  }
}

// An exact sagittal reformat keeps equal spacings: no resampling, the image as
// wide as its canvas (single-precision cos(pi/2) is snapped to 0).
TEST(MiravelGeometry, SagittalReformatKeepsSquarePixels) {
  Series series(8, SliceParams().Size(12, 16).Spacing(0.5), 0.5);
  Engine engine;
  tagSMiravelInfo info = Info(ToAnatomicalPlane);
  info.m_eMPRTargetAnatomicalPlane = eMPRSagittal;
  ASSERT_TRUE(engine.Initialize(info, &series.set));
  ASSERT_TRUE(engine.ComputeOutputIPPElements());
  const auto g = engine.GetGeometry();
  EXPECT_EQ(g.spacing[0], 0.5);
  EXPECT_EQ(g.spacing[1], 0.5);
  int rows = 0, columns = 0;
  ASSERT_TRUE(engine.GetOutputInfoImageSize(rows, columns));
  EXPECT_EQ(columns, g.box[1] - g.box[0] + 1);
  EXPECT_EQ(rows, 12);
  EXPECT_EQ(columns, 8);
  EXPECT_EQ(engine.GetOutputCollectionCount(), 16.0);
}

TEST(MiravelGeometry, UnequalSpacingsGiveSquarePixels) {
  // x spacing 0.5, y spacing 0.8: rows grow by 0.8 / 0.5.
  Series series(3, SliceParams().Size(10, 16).Spacing(0.5), 0.5, 0.8);
  Engine engine;
  ASSERT_TRUE(engine.Initialize(Info(), &series.set));
  ASSERT_TRUE(engine.ComputeOutputIPPElements());
  int rows = 0, columns = 0;
  ASSERT_TRUE(engine.GetOutputInfoImageSize(rows, columns));
  EXPECT_EQ(rows, 16);
  EXPECT_EQ(columns, 16);
  CZekIPPCollection* props = nullptr;
  ASSERT_TRUE(engine.GetImagePropertiesAtNormalizedIndex(0.0, &props));
  std::unique_ptr<CZekIPPCollection> owned(props);
  CZekIPPCollectionIterator it(props, EZekIPPTypeCalibration, true);
  std::unique_ptr<CZekIPPElement> cal(it.GetFirstElement());
  const auto* rec = ZekIPPRecord<tagSZekIPPCalibration>(cal.get());
  ASSERT_TRUE(rec);
  EXPECT_DOUBLE_EQ(rec->m_dPixelsPerMmX, 2.0);
  EXPECT_DOUBLE_EQ(rec->m_dPixelsPerMmY, 2.0);
}

TEST(MiravelGeometry, FailuresAndTheirMessages) {
  struct Case {
    const char* name;
    SliceParams base;
    int count;
    std::function<void(tagSMiravelInfo&)> change;
    std::vector<std::u16string> messages;
    double spacingY = 0.0;  // above 0: a calibration with this y spacing
  };
  const SliceParams ok = SliceParams().Size(8, 8).Spacing(1.0);
  const Case cases[] = {
      {"zero matrix", ok, 4, [](tagSMiravelInfo& i) { i.m_InputType = TransformMatrix; },
       {u"Null transform matrix", u"Couldn't compute MPR transform output properties",
        u"Unable to initialize the MPR operation"}},
      {"singular", ok, 4, [](tagSMiravelInfo& i) {
         i.m_InputType = TransformMatrix;
         i.m_pdRotationMatrix[0][0] = 1, i.m_pdRotationMatrix[1][1] = 1;
       },
       {u"Couldn't compute MPR transform output properties", u"Unable to initialize the MPR operation"}},
      {"huge", ok, 4, [](tagSMiravelInfo& i) {
         i.m_InputType = TransformMatrix;
         i.m_pdRotationMatrix[0][0] = 1e30, i.m_pdRotationMatrix[1][1] = 1, i.m_pdRotationMatrix[2][2] = 1;
       },
       {u"Couldn't compute MPR transform output properties", u"Unable to initialize the MPR operation"}},
      {"zero pixels per mm", ok.Spacing(HUGE_VAL), 4, [](tagSMiravelInfo&) {},
       {u"Unable to get input image calibration pixel per mm", u"Unable to get input image voxel calibration",
        u"Unable to initialize the MPR operation"}},
      {"negative pixels per mm", ok.Spacing(-1.0), 4, [](tagSMiravelInfo&) {},
       {u"Unable to get input image calibration pixel per mm", u"Unable to get input image voxel calibration",
        u"Unable to initialize the MPR operation"}},
      // A client's step that would ask for 200,000 output slices, and one that
      // is just large enough but still asks for 19,800.
      {"tiny metric step", ok, 4, [](tagSMiravelInfo& i) {
         i.m_OutputIntersliceType = MetricDistance, i.m_dInterSliceDistanceMetric = 2e-5;
       },
       {u"Unable to compute output interslice distance", u"Couldn't compute output interslice distance",
        u"Unable to initialize the MPR operation"}},
      {"too many output slices", ok, 200, [](tagSMiravelInfo& i) {
         i.m_OutputIntersliceType = MetricDistance, i.m_dInterSliceDistanceMetric = 0.0101;
       },
       {u"Unable to compute output interslice distance", u"Couldn't compute output interslice distance",
        u"Unable to initialize the MPR operation"}},
      {"no orientation", ok.Without(EZekIPPTypeImageOrientation), 4, [](tagSMiravelInfo&) {},
       {u"Null image orientation ipp element pointer", u"Unable to compute input image orientation matrix",
        u"Unable to initialize the MPR operation"}},
      {"negative metric", ok, 4, [](tagSMiravelInfo& i) {
         i.m_OutputIntersliceType = MetricDistance, i.m_dInterSliceDistanceMetric = -1.0;
       },
       {u"Negative interslice distance", u"Couldn't compute output interslice distance",
        u"Unable to initialize the MPR operation"}},
      {"no frame", ok.Without(EZekIPPTypeFrameOfReference), 4, [](tagSMiravelInfo&) {},
       {u"Null original frameofreference ippelement"}},
      {"unknown input", ok, 4, [](tagSMiravelInfo& i) { i.m_InputType = static_cast<tagEMPReconstructionInputType>(7); },
       {u"Unknown input type", u"Unable to initialize the MPR operation"}},
      // The output size follows the calibration: 1 x 0.0001 pixels per mm
      // would make 256 x 256 slices 2,560,000 x 256 (1.3 GB each)...
      {"calibration beyond the output size limit", SliceParams().Size(256, 256).Spacing(1.0), 4, [](tagSMiravelInfo&) {},
       {u"Invalid output image size", u"Couldn't compute MPR transform output properties",
        u"Unable to initialize the MPR operation"},
       10000.0},
      // ...and 0.00001 mm pixels a sagittal canvas 300,000 voxels wide.
      {"depth beyond the output size limit", SliceParams().Size(256, 256).Spacing(1e-5), 4,
       [](tagSMiravelInfo& i) { i.m_RotationAxis = YAxis, i.m_dRotationAngleDegrees = 90; },
       {u"Invalid output image size", u"Couldn't compute MPR transform output properties",
        u"Unable to initialize the MPR operation"}},
  };
  for (const Case& c : cases) {
    Series series(c.count, c.base, 1.0, c.spacingY);
    Engine engine;
    tagSMiravelInfo info = Info();
    c.change(info);
    ASSERT_TRUE(engine.Initialize(info, &series.set));
    CReportRecorder recorder;
    EXPECT_FALSE(engine.ComputeOutputIPPElements()) << c.name;
    EXPECT_EQ(recorder.Messages(), c.messages) << c.name;
    CZek3DImageInfoSet out(true);
    EXPECT_TRUE(engine.GetOutputImageInfo(&out));
    EXPECT_EQ(out.GetNumberOfImageInfo(), 0u) << c.name;
  }
}

TEST(MiravelEngine, InitializeAndCallOrder) {
  Engine engine;
  EXPECT_EQ(engine.GetOutputCollectionCount(), 1.0);
  CReportRecorder recorder;
  CZekIPData* out = nullptr;
  EXPECT_FALSE(engine.GetOutputImageDataAt(0, &out));
  EXPECT_FALSE(engine.GetOutputImageDataAt(1, &out));
  EXPECT_FALSE(engine.Initialize(Info(), nullptr));
  CZek3DImageInfoSet empty(false);
  EXPECT_FALSE(engine.Initialize(Info(), &empty));
  EXPECT_EQ(recorder.Messages(), (std::vector<std::u16string>{
                                     u"Null voxar volume call Initialize first and ComputeOutputIPPElements next",
                                     u"Out of bounds", u"Null input image set pointer", u"Empty input image set"}));
  // A second Initialize starts from an empty input set.
  Series a(5, SliceParams().Size(8, 8).Spacing(1.0), 1.0), b(3, SliceParams().Size(8, 8).Spacing(1.0), 1.0);
  ASSERT_TRUE(engine.Initialize(Info(), &a.set));
  ASSERT_TRUE(engine.Initialize(Info(), &b.set));
  ASSERT_TRUE(engine.ComputeOutputIPPElements());
  EXPECT_EQ(engine.GetOutputCollectionCount(), 3.0);
  recorder.reports.clear();
  CZekIPData image(UnsignedByteMonochrome, 8, 8, 1, tagSZekIPDataBuildInfo{}, true);
  EXPECT_FALSE(engine.SetImageData(3, &image));
  EXPECT_FALSE(engine.SetImageData(-1, &image));
  EXPECT_FALSE(engine.SetImageData(0, nullptr));
  CZekIPData wrong(UnsignedByteMonochrome, 8, 9, 1, tagSZekIPDataBuildInfo{}, true);
  EXPECT_TRUE(engine.SetImageData(0, &image));
  EXPECT_FALSE(engine.SetImageData(1, &wrong));
  EXPECT_EQ(recorder.Messages(),
            (std::vector<std::u16string>{u"Invalid input image index", u"Invalid input image index", u"Null image data",
                                         u"Unable to add image to voxar volume"}));
}

// The presentation parameters of the output slices.
TEST(MiravelEngine, OutputCollections) {
  Series series(6, SliceParams().Size(8, 12).Spacing(1.0), 1.0);
  Engine engine;
  ASSERT_TRUE(engine.Initialize(Info(), &series.set));
  ASSERT_TRUE(engine.ComputeOutputIPPElements());
  CZek3DImageInfoSet out(false);
  ASSERT_TRUE(engine.GetOutputImageInfo(&out));
  EXPECT_TRUE(out.GetOwnsData());
  ASSERT_EQ(out.GetNumberOfImageInfo(), 6u);
  for (UINT i = 0; i < 6; ++i) {
    CZekIPPCollection* c = nullptr;
    ASSERT_TRUE(out.GetOriginalImageInfoAt(i, nullptr, &c));
    std::vector<int> types;
    for (int k = 0; k < c->GetNumberOfElements(); ++k) types.push_back(c->GetElementAt(k)->GetType());
    EXPECT_EQ(types, (std::vector<int>{4, 35, 6, 26, 1, 28, 29, 2, 27}));
    const auto* number = ZekIPPRecord<tagSZekIPPImageNumber>(c->GetElementAt(7));
    EXPECT_EQ(number->m_nImageNumber, static_cast<int>(i));
    EXPECT_EQ(number->m_nAcquisitionNumber, -1);
    const auto* pos = ZekIPPRecord<tagSZekIPPImagePosition>(c->GetElementAt(8));
    EXPECT_NEAR(pos->m_dZ, static_cast<double>(i), 1e-5);
    const auto* info = ZekIPPRecord<tagSZekIPPImageInfo>(c->GetElementAt(4));
    EXPECT_EQ(info->m_nRows, 8);
    EXPECT_EQ(info->m_nColumns, 12);
    const auto* po = ZekIPPRecord<tagSZekIPPPatientOrientation>(c->GetElementAt(6));
    EXPECT_EQ(std::u16string(po->m_szRowDirection), u"L");
  }
  // A single slice: the box is one slice deep, the slice at corner 0.
  Series one(1, SliceParams().Size(8, 8).Spacing(1.0).At(0, 0, 0), 1.0);
  Engine single;
  ASSERT_TRUE(single.Initialize(Info(), &one.set));
  ASSERT_TRUE(single.ComputeOutputIPPElements());
  EXPECT_EQ(single.GetOutputCollectionCount(), 1.0);
}

// ---------------------------------------------------------------- rendering

struct Volume {
  std::vector<std::unique_ptr<CZekIPData>> images;
  Volume(int count, int rows, int columns, tagEZekIPImageType type, const std::function<int(int, int, int)>& f,
         int pad = 0) {
    tagSZekIPDataBuildInfo build{};
    build.m_nExtColumns = pad;
    for (int s = 0; s < count; ++s) {
      auto image = std::make_unique<CZekIPData>(type, rows, columns, 1, build, true);
      BYTE* const* rowsData = image->GetRowData(0);
      for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x) {
          const int v = f(x, y, s);
          if (image->GetBytesPerValue() == 1)
            rowsData[y][x] = static_cast<BYTE>(v);
          else {
            const auto u = static_cast<std::uint16_t>(v);
            std::memcpy(rowsData[y] + 2 * x, &u, 2);
          }
        }
      images.push_back(std::move(image));
    }
  }
};

int Pixel(const CZekIPData& image, int x, int y) {
  const BYTE* row = image.GetRowData(0)[y];
  switch (image.GetImageType()) {
    case SignedByteMonochrome: return static_cast<std::int8_t>(row[x]);
    case UnsignedByteMonochrome: return row[x];
    default: {
      std::uint16_t u;
      std::memcpy(&u, row + 2 * x, 2);
      return image.GetImageType() == SignedWordMonochrome ? static_cast<std::int16_t>(u) : u;
    }
  }
}

TEST(MiravelRender, AxialReformatReproducesTheInput) {
  for (tagEZekIPImageType type : {SignedByteMonochrome, UnsignedByteMonochrome, SignedWordMonochrome,
                                  UnsignedWordMonochrome}) {
    for (bool reversed : {false, true}) {
      // Reversed: positions run against the normal; slice 5 is then at z = 0.
      Series series(6, SliceParams().Size(10, 12).Spacing(1.0), reversed ? -1.0 : 1.0);
      Volume volume(6, 10, 12, type, [](int x, int y, int s) { return x + 3 * y + 7 * s; }, 2);
      Engine engine;
      tagSMiravelInfo info = Info();
      info.m_eInterpolationType = reversed ? eMPRCubicInterpolation : eMPRLinearInterpolation;
      ASSERT_TRUE(engine.Initialize(info, &series.set));
      ASSERT_TRUE(engine.ComputeOutputIPPElements());
      for (int s = 0; s < 6; ++s) ASSERT_TRUE(engine.SetImageData(s, volume.images[s].get()));
      ASSERT_EQ(engine.GetOutputCollectionCount(), 6.0);
      for (int i = 0; i < 6; ++i) {
        CZekIPData* out = nullptr;
        ASSERT_TRUE(engine.GetOutputImageDataAt(i, &out));
        std::unique_ptr<CZekIPData> owned(out);
        ASSERT_EQ(out->GetRows(), 10);
        ASSERT_EQ(out->GetColumns(), 12);
        const int source = reversed ? 5 - i : i;
        for (int y = 0; y < 10; ++y)
          for (int x = 0; x < 12; ++x)
            ASSERT_EQ(Pixel(*out, x, y), Pixel(*volume.images[source], x, y)) << type << " slice " << i;
      }
    }
  }
}

// The engine renders from its own copies: what the caller does to its images
// after handing them over changes nothing.
TEST(MiravelRender, TheCallersImagesStayTheCallers) {
  Series series(4, SliceParams().Size(6, 8).Spacing(1.0), 1.0);
  Volume volume(4, 6, 8, UnsignedWordMonochrome, [](int x, int y, int s) { return 100 + x + 10 * y + 1000 * s; });
  Engine engine;
  ASSERT_TRUE(engine.Initialize(Info(), &series.set));
  ASSERT_TRUE(engine.ComputeOutputIPPElements());
  for (int s = 0; s < 4; ++s) ASSERT_TRUE(engine.SetImageData(s, volume.images[s].get()));
  for (auto& image : volume.images) {
    for (int y = 0; y < 6; ++y) std::memset(image->GetRowData(0)[y], 0, 8 * 2);
    image->InvertGrayLevels(true);
    image->SetUnits(u"HU", 1.0, -1024.0);
  }
  for (int i = 0; i < 4; ++i) {
    CZekIPData* out = nullptr;
    ASSERT_TRUE(engine.GetOutputImageDataAt(i, &out));
    std::unique_ptr<CZekIPData> owned(out);
    EXPECT_FALSE(out->IsInverted());
    EXPECT_FALSE(out->HasUnits());
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 8; ++x) ASSERT_EQ(Pixel(*out, x, y), 100 + x + 10 * y + 1000 * i) << i;
  }
}

// The engine keeps its copies of the slices side by side: a slice given
// again, the caller's images after handing them over, and a second series of
// another size on the same engine each render their own pixels.
TEST(MiravelRender, SlicesKeptSideBySideRenderTheirOwnPixels) {
  Engine engine;
  // Small slices, padded ones, and slices of several pages each (a place
  // given back returns its whole pages, never a neighbour's).
  const struct {
    int count, rows, columns, pad;
  } rounds[] = {{4, 6, 8, 0}, {6, 9, 11, 1}, {5, 100, 90, 3}};
  for (const auto& r : rounds) {
    Series series(r.count, SliceParams().Size(r.rows, r.columns).Spacing(1.0), 1.0);
    auto value = [&r](int x, int y, int s) { return 100 + x + 10 * y + 1000 * s + 7 * r.pad; };
    Volume volume(r.count, r.rows, r.columns, SignedWordMonochrome, value, r.pad);
    auto other = [](int k) { return [k](int x, int y, int) { return -500 * k - x - 10 * y; }; };
    Volume again(1, r.rows, r.columns, SignedWordMonochrome, other(1), r.pad);
    Volume third(1, r.rows, r.columns, SignedWordMonochrome, other(2), r.pad);
    ASSERT_TRUE(engine.Initialize(Info(), &series.set));
    ASSERT_TRUE(engine.ComputeOutputIPPElements());
    for (int s = 0; s < r.count; ++s) ASSERT_TRUE(engine.SetImageData(s, volume.images[s].get()));
    // Given again, then once more: the second time into the place the first gave back.
    ASSERT_TRUE(engine.SetImageData(2, again.images[0].get()));
    ASSERT_TRUE(engine.SetImageData(2, third.images[0].get()));
    volume.images.clear();
    again.images.clear();
    third.images.clear();
    for (int i = 0; i < r.count; ++i) {
      CZekIPData* out = nullptr;
      ASSERT_TRUE(engine.GetOutputImageDataAt(i, &out));
      std::unique_ptr<CZekIPData> owned(out);
      ASSERT_EQ(out->GetRows(), r.rows);
      ASSERT_EQ(out->GetColumns(), r.columns);
      for (int y = 0; y < r.rows; ++y)
        for (int x = 0; x < r.columns; ++x)
          ASSERT_EQ(Pixel(*out, x, y), i == 2 ? other(2)(x, y, 0) : value(x, y, i)) << r.rows << " slice " << i;
    }
  }
}

// Every slice is stacked as the first slice's voxel type: a slice whose image
// has another type (the other sign: slices of one series whose rescales differ
// decode so) or units of another name is refused as a slice of another size
// is, not read as numbers it does not hold; the slice given again like the
// first is taken.
TEST(MiravelRender, SlicesUnlikeTheFirstAreRefused) {
  struct Units {
    bool set;
    double slope, offset;
  };
  struct Case {
    const char* name;
    tagEZekIPImageType first, other;
    int firstValue, otherValue;
    Units firstUnits, otherUnits;
  };
  const Units none{false, 1, 0};
  const Case cases[] = {
      {"signed after unsigned", UnsignedWordMonochrome, SignedWordMonochrome, 100, -1, none, none},
      {"unsigned after signed", SignedWordMonochrome, UnsignedWordMonochrome, -1000, 65535, none, none},
      {"unsigned after signed, bytes", SignedByteMonochrome, UnsignedByteMonochrome, -100, 200, none, none},
      {"signed after unsigned, bytes", UnsignedByteMonochrome, SignedByteMonochrome, 200, -100, none, none},
      {"colour after grey", UnsignedByteMonochrome, UnsignedByteColorRGB, 200, 7, none, none},
      {"units of another name", SignedWordMonochrome, SignedWordMonochrome, 40, 40, none, {true, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Series series(3, SliceParams().Size(4, 5).Spacing(1.0), 1.0);
    auto constant = [](int v) { return [v](int, int, int) { return v; }; };
    Volume first(3, 4, 5, c.first, constant(c.firstValue));
    Volume other(1, 4, 5, c.other, constant(c.otherValue));
    for (auto& image : first.images)
      if (c.firstUnits.set) image->SetUnits(u"", c.firstUnits.slope, c.firstUnits.offset);
    if (c.otherUnits.set) other.images[0]->SetUnits(u"BQML", c.otherUnits.slope, c.otherUnits.offset);
    Engine engine;
    ASSERT_TRUE(engine.Initialize(Info(), &series.set));
    ASSERT_TRUE(engine.ComputeOutputIPPElements());
    ASSERT_TRUE(engine.SetImageData(0, first.images[0].get()));
    {
      CReportRecorder recorder;
      EXPECT_FALSE(engine.SetImageData(1, other.images[0].get()));
      EXPECT_TRUE(recorder.Has(u"Unable to add image to voxar volume"));
    }
    for (int s = 1; s < 3; ++s) ASSERT_TRUE(engine.SetImageData(s, first.images[s].get()));
    for (int i = 0; i < 3; ++i) {
      CZekIPData* out = nullptr;
      ASSERT_TRUE(engine.GetOutputImageDataAt(i, &out));
      std::unique_ptr<CZekIPData> owned(out);
      EXPECT_EQ(out->GetImageType(), c.first);
      EXPECT_EQ(Pixel(*out, 2, 1), c.firstValue) << "slice " << i;
    }
  }
}

// Slices whose units rescale their numbers otherwise (a decoder maps values
// past 16 bits or a fractional rescale onto the type slice by slice) are put on
// one scale: every output value read through the output's units is the value
// its slice holds, within one step of the common scale, whatever slice came
// first, and a slice given after a render joins the scale.
TEST(MiravelRender, SlicesOnOtherScalesArePutOnOneScale) {
  struct Slice {
    int number;
    bool units;
    double slope, offset;
  };
  struct Case {
    const char* name;
    tagEZekIPImageType type;
    Slice slices[3];
  };
  const Case cases[] = {
      // 30000 as a decoder gives it when it fits 16 bits, and mapped when a
      // slice of the same series did not fit.
      {"mapped after modality values", UnsignedWordMonochrome, {{30000, false, 1, 0}, {13107, true, 2.288853, 0}, {20000, false, 1, 0}}},
      {"modality values after mapped", UnsignedWordMonochrome, {{13107, true, 2.288853, 0}, {30000, false, 1, 0}, {65535, true, 4.5, 0}}},
      {"another offset", SignedWordMonochrome, {{40, true, 1, -1024}, {40, true, 1, -1000}, {-3000, true, 1, -1024}}},
      // Stored numbers kept with fractional rescales that differ slice by slice.
      {"fractional slopes", SignedWordMonochrome, {{30000, true, 0.001, 0}, {30000, true, 0.0025, 0}, {-200, true, 0.0005, 1.5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Series series(3, SliceParams().Size(4, 5).Spacing(1.0), 1.0);
    std::vector<std::unique_ptr<Volume>> slices;
    for (const Slice& slice : c.slices) {
      const int v = slice.number;
      slices.push_back(std::make_unique<Volume>(1, 4, 5, c.type, [v](int, int, int) { return v; }));
      if (slice.units) slices.back()->images[0]->SetUnits(u"", slice.slope, slice.offset);
    }
    Engine engine;
    ASSERT_TRUE(engine.Initialize(Info(), &series.set));
    ASSERT_TRUE(engine.ComputeOutputIPPElements());
    ASSERT_TRUE(engine.SetImageData(0, slices[0]->images[0].get()));
    ASSERT_TRUE(engine.SetImageData(1, slices[1]->images[0].get()));
    // The third slice first stands in with the first one's numbers and units,
    // and is given its own after a render.
    ASSERT_TRUE(engine.SetImageData(2, slices[0]->images[0].get()));
    for (int round = 0; round < 2; ++round) {
      if (round == 1) {
        ASSERT_TRUE(engine.SetImageData(2, slices[2]->images[0].get()));
      }
      for (int i = 0; i < 3; ++i) {
        const Slice& given = c.slices[round == 0 && i == 2 ? 0 : i];
        const double expected = given.units ? given.number * given.slope + given.offset : given.number;
        CZekIPData* out = nullptr;
        ASSERT_TRUE(engine.GetOutputImageDataAt(i, &out));
        std::unique_ptr<CZekIPData> owned(out);
        WCHAR name[CZekIPData::UNITS_NAME_LENGTH] = {};
        double slope = 1.0, offset = 0.0;
        out->GetUnits(name, slope, offset);
        EXPECT_EQ(out->GetImageType(), c.type);
        EXPECT_NEAR(Pixel(*out, 2, 1) * slope + offset, expected, slope) << "round " << round << ", slice " << i;
      }
    }
  }
}

// Every common scale is made from the numbers each slice was given: renders
// between slices (a series shown while it loads, each slice with its own
// slope) and a slice given again (a wide one replaced by a narrow one) leave
// every value within half a step of the last common scale, as if all the
// slices had been given before one render.
TEST(MiravelRender, CommonScalesAreMadeFromTheNumbersGiven) {
  constexpr int kSlices = 24;
  auto ramp = [](int x, int y, int s) { return 1237 * (x + 4 * y) + 97 * s; };
  auto slope = [](int s) { return 0.0123 * (1.0 + 0.02 * s); };
  struct Case {
    const char* name;
    bool wideFirst;  // slice 1 first given with a scale 40,000 times as wide
  };
  for (const Case c : {Case{"a render after each slice", false}, Case{"a wide slice given again", true}}) {
    SCOPED_TRACE(c.name);
    Series series(kSlices, SliceParams().Size(4, 5).Spacing(1.0), 1.0);
    Volume volume(kSlices, 4, 5, SignedWordMonochrome, ramp);
    for (int s = 0; s < kSlices; ++s) volume.images[static_cast<std::size_t>(s)]->SetUnits(u"", slope(s), 0.0);
    Volume wide(1, 4, 5, SignedWordMonochrome, [](int, int, int) { return 32767; });
    wide.images[0]->SetUnits(u"", 500.0, 0.0);
    Engine engine;
    ASSERT_TRUE(engine.Initialize(Info(), &series.set));
    ASSERT_TRUE(engine.ComputeOutputIPPElements());
    auto render = [&] {
      CZekIPData* out = nullptr;
      ASSERT_TRUE(engine.GetOutputImageDataAt(0, &out));
      delete out;
    };
    for (int s = 0; s < kSlices; ++s) {
      CZekIPData* slice = c.wideFirst && s == 1 ? wide.images[0].get() : volume.images[static_cast<std::size_t>(s)].get();
      ASSERT_TRUE(engine.SetImageData(s, slice));
      render();
    }
    if (c.wideFirst) {
      ASSERT_TRUE(engine.SetImageData(1, volume.images[1].get()));
      render();
    }
    for (int i = 0; i < kSlices; ++i) {
      CZekIPData* out = nullptr;
      ASSERT_TRUE(engine.GetOutputImageDataAt(i, &out));
      std::unique_ptr<CZekIPData> owned(out);
      WCHAR name[CZekIPData::UNITS_NAME_LENGTH] = {};
      double step = 1.0, offset = 0.0;
      ASSERT_TRUE(out->GetUnits(name, step, offset));
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) {
          const double expected = ramp(x, y, i) * slope(i);
          ASSERT_NEAR(Pixel(*out, x, y) * step + offset, expected, 0.5 * step + 1e-9 * expected)
              << "slice " << i << " at " << x << "," << y;
        }
    }
  }
}

// Rescales whose values pass what a double holds have no common scale: the
// render fails with its reason, no number is made of an infinite value.
TEST(MiravelRender, SlicesWhoseValuesPassADoubleHaveNoCommonScale) {
  Series series(2, SliceParams().Size(4, 5).Spacing(1.0), 1.0);
  Volume first(1, 4, 5, SignedWordMonochrome, [](int, int, int) { return 1; });
  Volume other(1, 4, 5, SignedWordMonochrome, [](int, int, int) { return 32767; });
  other.images[0]->SetUnits(u"", 1e308, 0.0);
  Engine engine;
  ASSERT_TRUE(engine.Initialize(Info(), &series.set));
  ASSERT_TRUE(engine.ComputeOutputIPPElements());
  ASSERT_TRUE(engine.SetImageData(0, first.images[0].get()));
  ASSERT_TRUE(engine.SetImageData(1, other.images[0].get()));
  CReportRecorder recorder;
  CZekIPData* out = nullptr;
  EXPECT_FALSE(engine.GetOutputImageDataAt(0, &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(recorder.Has(u"Unable to put the slices on one scale"));
}

// Unequal pixel spacings: the slice is resampled to square pixels straight
// from the canvas. An axial reformat's canvas is the input slice itself, so the
// output must be the input through the preprocessor's double-precision
// resample (within a unit), with the range, inversion, units and calibration a
// post-processed canvas copy has, on every render.
TEST(MiravelRender, ResampledSlicesMatchTheInputsPreprocessed) {
  // Rows grow (y spacing the larger) or columns grow (x spacing the larger).
  struct Case {
    double sx, sy;
    tagEZekIPImageType type;
    bool units;
  };
  const Case cases[] = {{0.5, 0.8, SignedWordMonochrome, true},
                        {0.5, 0.8, UnsignedByteMonochrome, false},
                        {0.8, 0.5, SignedWordMonochrome, false},
                        {0.8, 0.5, UnsignedByteMonochrome, true}};
  for (const auto& [sx, sy, type, units] : cases) {
    Series series(3, SliceParams().Size(10, 16).Spacing(sx), sx, sy);
    const bool isByte = type == UnsignedByteMonochrome;
    Volume volume(3, 10, 16, type, [&](int x, int y, int s) {
      return isByte ? (x * 37 + y * 91 + s * 13) % 256 : (x * 3001 + y * 7919 + s * 101) % 60000 - 30000;
    }, 1);
    for (auto& image : volume.images) {
      image->InvertGrayLevels(isByte);
      if (units) image->SetUnits(u"HU", 2.0, -1024.0);
    }
    Engine engine;
    ASSERT_TRUE(engine.Initialize(Info(), &series.set));
    ASSERT_TRUE(engine.ComputeOutputIPPElements());
    for (int s = 0; s < 3; ++s) ASSERT_TRUE(engine.SetImageData(s, volume.images[s].get()));
    const auto g = engine.GetGeometry();
    ASSERT_NE(g.spacing[0], g.spacing[1]);
    int rows = 0, columns = 0;
    ASSERT_TRUE(engine.GetOutputInfoImageSize(rows, columns));
    for (int pass = 0; pass < 2; ++pass)
      for (int i = 0; i < 3; ++i) {
        CZekIPData* out = nullptr;
        ASSERT_TRUE(engine.GetOutputImageDataAt(i, &out));
        std::unique_ptr<CZekIPData> owned(out);
        ASSERT_EQ(out->GetRows(), rows);
        ASSERT_EQ(out->GetColumns(), columns);
        // The reference: the input slice through the preprocessor's mode 0.
        tagSZekIPPPreprocessorOptions options{};
        options.m_bResampleToSquarePixels = 1;
        CZekIPPElement optionsElement(EZekIPPTypePreprocessorOptions, &options, sizeof options);
        tagSZekIPPCalibration cal{};
        cal.m_bCalibrated = 1;
        cal.m_dPixelsPerMmX = 1.0 / g.spacing[0];
        cal.m_dPixelsPerMmY = 1.0 / g.spacing[1];
        CZekIPPElement calibration(EZekIPPTypeCalibration, &cal, sizeof cal);
        const tagSZekIPGeometricInfo geometry{};
        CZekIPData* reference = nullptr;
        ASSERT_TRUE(CZekIPPreprocessor().InternalPreprocessImage(&optionsElement, &geometry, nullptr, &calibration,
                                                                 nullptr, nullptr, volume.images[i].get(), &reference,
                                                                 true, type, 0));
        std::unique_ptr<CZekIPData> ownedReference(reference);
        ASSERT_EQ(reference->GetColumns(), columns);
        int worst = 0, lo = 1 << 30, hi = -(1 << 30);
        for (int y = 0; y < rows; ++y)
          for (int x = 0; x < columns; ++x) {
            const int v = Pixel(*out, x, y);
            worst = std::max(worst, std::abs(v - Pixel(*reference, x, y)));
            lo = std::min(lo, v);
            hi = std::max(hi, v);
          }
        EXPECT_LE(worst, 1) << type << " slice " << i;
        double usedLo = 0, usedHi = 0, valuesLo = 0, valuesHi = 0;
        ASSERT_TRUE(out->GetUsedValuesRange(usedLo, usedHi));
        ASSERT_TRUE(out->GetValuesRange(valuesLo, valuesHi));
        EXPECT_EQ(usedLo, lo);
        EXPECT_EQ(usedHi, hi);
        EXPECT_EQ(valuesLo, lo);
        EXPECT_EQ(valuesHi, hi);
        EXPECT_EQ(out->IsInverted(), isByte);
        WCHAR name[CZekIPData::UNITS_NAME_LENGTH] = {};
        double slope = 0, offset = 0;
        EXPECT_EQ(out->GetUnits(name, slope, offset), units);
        if (units) {
          EXPECT_EQ(std::u16string(name), u"HU");
        }
        double cx = 0, cy = 0;
        int ct = 0;
        out->GetCalibrationInfo(cx, cy, ct);
        EXPECT_EQ(cx, std::max(1.0 / g.spacing[0], 1.0 / g.spacing[1]));
        EXPECT_EQ(cx, cy);
        EXPECT_EQ(ct, 1);
      }
  }
}

// A resample that fails (its image cannot be allocated) fails the slice:
// never the canvas at a size other than the one announced.
TEST(MiravelRender, AFailedResampleFailsTheSlice) {
  Series series(3, SliceParams().Size(10, 16).Spacing(0.5), 0.5, 0.8);
  Volume volume(3, 10, 16, UnsignedWordMonochrome, [](int x, int y, int s) { return x + y + s; });
  Engine engine;
  ASSERT_TRUE(engine.Initialize(Info(), &series.set));
  ASSERT_TRUE(engine.ComputeOutputIPPElements());
  for (int s = 0; s < 3; ++s) ASSERT_TRUE(engine.SetImageData(s, volume.images[s].get()));
  struct Seam {
    Seam() { zek::vesketh::testing::FailResampleAllocation(true); }
    ~Seam() { zek::vesketh::testing::FailResampleAllocation(false); }
  };
  for (int pass = 0; pass < 2; ++pass) {
    CReportRecorder recorder;
    CZekIPData* out = nullptr;
    int index = -1;
    {
      Seam seam;
      EXPECT_FALSE(engine.GetOutputImageDataAt(1, &out));
      EXPECT_EQ(out, nullptr);
      EXPECT_FALSE(engine.GetPreviewImage(&index, nullptr, &out));
      EXPECT_EQ(out, nullptr);
    }
    EXPECT_TRUE(recorder.Has(u"Unable to post process the image"));
    // Memory back: the same engine renders at the announced size.
    ASSERT_TRUE(engine.GetOutputImageDataAt(1, &out));
    std::unique_ptr<CZekIPData> owned(out);
    EXPECT_EQ(out->GetRows(), 16);
    EXPECT_EQ(out->GetColumns(), 16);
  }
}

// The size each slice's image information announces is the size of the image
// handed over, whatever the spacings: among them spacings whose ratio times
// the growing side lies just above or just below a whole number, where two
// ways of computing the ratio round apart (the output spacings come out of
// single-precision corners; 5/32 and 35/32 mm stay exact, and 17 x 35 / 5 is
// 119 where 17 x (32 / 5) / (32 / 35) is 119.00000000000001).
TEST(MiravelRender, TheAnnouncedSizeIsTheSizeHandedOver) {
  const double spacings[][2] = {{0.3, 0.9},     {0.9, 0.3},         {0.1, 0.7},          {0.7, 0.1},  {0.2, 0.6},
                                {0.6, 0.2},     {0.35, 1.05},       {1.05, 0.35},        {0.15, 0.45}, {0.45, 0.15},
                                {0.33, 0.99},   {0.5, 0.8},         {0.15625, 1.09375},  {1.09375, 0.15625},
                                {0.25, 0.75},   {0.75, 0.25}};
  const int sizes[][2] = {{17, 17}, {13, 21}};
  int above = 0, below = 0;
  for (const auto& [sx, sy] : spacings)
    for (const auto& [rows, columns] : sizes) {
      SCOPED_TRACE(::testing::Message() << sx << " x " << sy << " mm, " << rows << " x " << columns);
      Series series(3, SliceParams().Size(rows, columns).Spacing(sx), sx, sy);
      Volume volume(3, rows, columns, UnsignedWordMonochrome, [](int x, int y, int s) { return 100 + x + y + s; });
      Engine engine;
      ASSERT_TRUE(engine.Initialize(Info(), &series.set));
      ASSERT_TRUE(engine.ComputeOutputIPPElements());
      for (int s = 0; s < 3; ++s) ASSERT_TRUE(engine.SetImageData(s, volume.images[s].get()));
      const auto g = engine.GetGeometry();
      const double x = g.spacing[0], y = g.spacing[1];
      const double n = (y > x ? g.box[3] - g.box[2] + 1 : g.box[1] - g.box[0] + 1) * std::max(x, y) / std::min(x, y);
      above += n > std::round(n) && n - std::round(n) < 1e-4;
      below += n < std::round(n) && std::round(n) - n < 1e-4;
      CZek3DImageInfoSet announced(false);
      ASSERT_TRUE(engine.GetOutputImageInfo(&announced));
      ASSERT_EQ(announced.GetNumberOfImageInfo(), 3u);
      for (UINT i = 0; i < 3; ++i) {
        CZekIPPCollection* c = nullptr;
        ASSERT_TRUE(announced.GetOriginalImageInfoAt(i, nullptr, &c));
        CZekIPPCollectionIterator it(c, EZekIPPTypeImageInfo, true);
        std::unique_ptr<CZekIPPElement> e(it.GetFirstElement());
        const auto* info = ZekIPPRecord<tagSZekIPPImageInfo>(e.get());
        ASSERT_TRUE(info);
        CZekIPData* out = nullptr;
        ASSERT_TRUE(engine.GetOutputImageDataAt(static_cast<int>(i), &out));
        std::unique_ptr<CZekIPData> owned(out);
        EXPECT_EQ(out->GetRows(), info->m_nRows);
        EXPECT_EQ(out->GetColumns(), info->m_nColumns);
      }
      CZekIPData* preview = nullptr;
      ASSERT_TRUE(engine.GetPreviewImage(nullptr, nullptr, &preview));
      std::unique_ptr<CZekIPData> ownedPreview(preview);
      int r = 0, c = 0;
      ASSERT_TRUE(engine.GetOutputInfoImageSize(r, c));
      EXPECT_EQ(preview->GetRows(), r);
      EXPECT_EQ(preview->GetColumns(), c);
    }
  // The table holds both kinds of product.
  EXPECT_GT(above, 0);
  EXPECT_GT(below, 0);
}

// Slices whose origins are a hair apart (the kit's weight between them has
// no finite reciprocal) render their value, linear and cubic.
TEST(MiravelRender, SlicesAHairApartRenderTheirValue) {
  for (double gap : {2e-40, 1e-39, 1e-38, 1.0})
    for (bool cubic : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "gap " << gap << (cubic ? " cubic" : " linear"));
      Series series(3, SliceParams().Size(8, 8).Spacing(1.0), gap);
      Volume volume(3, 8, 8, UnsignedWordMonochrome, [](int, int, int) { return 1000; });
      Engine engine;
      tagSMiravelInfo info = Info();
      info.m_eInterpolationType = cubic ? eMPRCubicInterpolation : eMPRLinearInterpolation;
      ASSERT_TRUE(engine.Initialize(info, &series.set));
      ASSERT_TRUE(engine.ComputeOutputIPPElements());
      for (int s = 0; s < 3; ++s) ASSERT_TRUE(engine.SetImageData(s, volume.images[s].get()));
      const int n = static_cast<int>(engine.GetOutputCollectionCount());
      ASSERT_GE(n, 1);
      for (int i = 0; i < n; ++i) {
        CZekIPData* out = nullptr;
        ASSERT_TRUE(engine.GetOutputImageDataAt(i, &out));
        std::unique_ptr<CZekIPData> owned(out);
        for (int y = 0; y < out->GetRows(); ++y)
          for (int x = 0; x < out->GetColumns(); ++x) ASSERT_EQ(Pixel(*out, x, y), 1000) << i << ": " << x << "," << y;
      }
    }
}

TEST(MiravelRender, BackgroundInversionUnitsAndSize) {
  Series series(6, SliceParams().Size(10, 12).Spacing(1.0), 1.0);
  Volume volume(6, 10, 12, UnsignedByteMonochrome, [](int x, int y, int s) { return 10 + x + y + s; });
  for (auto& image : volume.images) {
    image->InvertGrayLevels(true);
    image->SetUnits(u"HU", 1.0, -1024.0);
  }
  Engine engine;
  tagSMiravelInfo info = Info();
  info.m_dRotationAngleDegrees = 30;
  ASSERT_TRUE(engine.Initialize(info, &series.set));
  ASSERT_TRUE(engine.ComputeOutputIPPElements());
  for (int s = 0; s < 6; ++s) ASSERT_TRUE(engine.SetImageData(s, volume.images[s].get()));
  // Replacing a slice keeps one slice at that position.
  ASSERT_TRUE(engine.SetImageData(2, volume.images[2].get()));
  int rows = 0, columns = 0;
  ASSERT_TRUE(engine.GetOutputInfoImageSize(rows, columns));
  CZekIPData* out = nullptr;
  ASSERT_TRUE(engine.GetOutputImageDataAt(0, &out));
  std::unique_ptr<CZekIPData> owned(out);
  EXPECT_EQ(out->GetRows(), rows);
  EXPECT_EQ(out->GetColumns(), columns);
  EXPECT_TRUE(out->IsInverted());
  WCHAR name[CZekIPData::UNITS_NAME_LENGTH] = {};
  double slope = 0, offset = 0;
  ASSERT_TRUE(out->GetUnits(name, slope, offset));
  EXPECT_EQ(std::u16string(name), u"HU");
  EXPECT_EQ(offset, -1024.0);
  double cx = 0, cy = 0;
  int ct = 0;
  out->GetCalibrationInfo(cx, cy, ct);
  EXPECT_EQ(ct, 1);
  // The tilted first slice leaves corners outside the volume: the inverted
  // background is the type's maximum.
  int background = 0;
  for (int y = 0; y < out->GetRows(); ++y)
    for (int x = 0; x < out->GetColumns(); ++x) background += Pixel(*out, x, y) == 255;
  EXPECT_GT(background, 0);
  // Previews: by index with properties, and precise without.
  int index = -1;
  CZekIPPCollection* props = nullptr;
  CZekIPData* preview = nullptr;
  ASSERT_TRUE(engine.GetPreviewImage(&index, &props, &preview));
  EXPECT_EQ(index, engine.GetClosestPreviewImageIndex());
  delete props;
  delete preview;
  ASSERT_TRUE(engine.GetPreviewImage(nullptr, nullptr, &preview));
  delete preview;
  CReportRecorder recorder;
  EXPECT_FALSE(engine.GetImageDataAtNormalizedIndex(1.1, &preview));
  EXPECT_FALSE(engine.GetImageDataAtNormalizedIndex(-0.1, &preview));
  EXPECT_EQ(recorder.Messages(), (std::vector<std::u16string>{u"Out of bounds", u"Out of bounds"}));
}

// A walk through the output slices in order (the engine draws the following
// slices in the same pass) hands over the images the slices give when asked
// for one by one, in reverse: the same pixels, byte for byte, value range,
// inversion, units and calibration; over the four types, both
// interpolations, axial, tilted and sagittal reformats, a step of two pixels,
// unequal pixel spacings (resampled), a volume two slices thick, with units and
// inverted (the cubic ones). Input
// images replaced in the middle of a walk show in the slices after it.
TEST(MiravelRender, AWalkInOrderGivesTheSlicesAskedForOneByOne) {
  struct Case {
    const char* name;
    int slices;
    double spacingY;
    std::function<void(tagSMiravelInfo&)> change;
  };
  const Case cases[] = {
      {"axial", 9, 0.0, [](tagSMiravelInfo&) {}},
      {"tilted", 9, 0.0, [](tagSMiravelInfo& i) { i.m_dRotationAngleDegrees = 30; }},
      {"tilted, two pixels a step", 9, 0.0,
       [](tagSMiravelInfo& i) { i.m_dRotationAngleDegrees = -50, i.m_nInterSliceDistancePixels = 2; }},
      {"sagittal", 9, 0.0, [](tagSMiravelInfo& i) { i.m_RotationAxis = YAxis, i.m_dRotationAngleDegrees = 90; }},
      {"tilted, unequal spacings", 9, 1.5, [](tagSMiravelInfo& i) { i.m_dRotationAngleDegrees = 20; }},
      {"two slices thick", 2, 0.0, [](tagSMiravelInfo& i) { i.m_dRotationAngleDegrees = 10; }},
  };
  auto range = [](const CZekIPData& image) {
    double lo = 0, hi = 0;
    const bool known = image.GetUsedValuesRange(lo, hi);
    return std::tuple(known, lo, hi);
  };
  auto same = [&](const CZekIPData& a, const CZekIPData& b) {
    ASSERT_EQ(a.GetRows(), b.GetRows());
    ASSERT_EQ(a.GetColumns(), b.GetColumns());
    for (int y = 0; y < a.GetRows(); ++y)
      ASSERT_EQ(std::memcmp(a.GetRowData(0)[y], b.GetRowData(0)[y], static_cast<std::size_t>(a.GetColumns()) *
                                                                       a.GetBytesPerValue()),
                0)
          << "row " << y;
    EXPECT_EQ(range(a), range(b));
    EXPECT_EQ(a.IsInverted(), b.IsInverted());
    WCHAR na[CZekIPData::UNITS_NAME_LENGTH] = {}, nb[CZekIPData::UNITS_NAME_LENGTH] = {};
    double sa = 0, oa = 0, sb = 0, ob = 0;
    EXPECT_EQ(a.GetUnits(na, sa, oa), b.GetUnits(nb, sb, ob));
    EXPECT_EQ(std::u16string(na), std::u16string(nb));
    double ax = 0, ay = 0, bx = 0, by = 0;
    int at = 0, bt = 0;
    a.GetCalibrationInfo(ax, ay, at);
    b.GetCalibrationInfo(bx, by, bt);
    EXPECT_EQ(std::tuple(ax, ay, at), std::tuple(bx, by, bt));
  };
  for (const Case& c : cases)
    for (tagEZekIPImageType type :
         {SignedByteMonochrome, UnsignedByteMonochrome, SignedWordMonochrome, UnsignedWordMonochrome})
      for (bool cubic : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.name << " type " << type << (cubic ? " cubic" : " linear"));
        Series series(c.slices, SliceParams().Size(11, 14).Spacing(1.0), 1.0, c.spacingY);
        const bool wide = type == SignedWordMonochrome || type == UnsignedWordMonochrome;
        auto f = [wide](int salt) {
          return [wide, salt](int x, int y, int s) { return ((x * 37 + y * 11 + s * 53 + salt) * 97) % (wide ? 65536 : 256); };
        };
        Volume volume(c.slices, 14, 11, type, f(0));
        Volume later(c.slices, 14, 11, type, f(5));
        for (Volume* v : {&volume, &later})
          for (auto& image : v->images) {
            image->SetUnits(u"HU", 1.0, -1024.0);
            image->InvertGrayLevels(cubic);
          }
        tagSMiravelInfo info = Info();
        info.m_eInterpolationType = cubic ? eMPRCubicInterpolation : eMPRLinearInterpolation;
        c.change(info);
        auto load = [&](Engine& engine, const Volume& v) {
          for (int s = 0; s < c.slices; ++s) ASSERT_TRUE(engine.SetImageData(s, v.images[s].get()));
        };
        Engine walk, single;
        for (Engine* engine : {&walk, &single}) {
          ASSERT_TRUE(engine->Initialize(info, &series.set));
          ASSERT_TRUE(engine->ComputeOutputIPPElements());
          load(*engine, volume);
        }
        const int n = static_cast<int>(walk.GetOutputCollectionCount());
        ASSERT_GE(n, 2);
        std::vector<std::unique_ptr<CZekIPData>> expected(static_cast<std::size_t>(n));
        for (int i = n - 1; i >= 0; --i) {
          CZekIPData* out = nullptr;
          ASSERT_TRUE(single.GetOutputImageDataAt(i, &out));
          expected[static_cast<std::size_t>(i)].reset(out);
        }
        const int swap = std::min(n - 1, 2);
        for (int i = 0; i < n; ++i) {
          if (i == swap) load(walk, later);
          CZekIPData* out = nullptr;
          ASSERT_TRUE(walk.GetOutputImageDataAt(i, &out));
          std::unique_ptr<CZekIPData> owned(out);
          if (i < swap) {
            same(*out, *expected[static_cast<std::size_t>(i)]);
          } else {
            // Against the replaced images, asked for alone.
            Engine fresh;
            ASSERT_TRUE(fresh.Initialize(info, &series.set));
            ASSERT_TRUE(fresh.ComputeOutputIPPElements());
            load(fresh, later);
            CZekIPData* other = nullptr;
            ASSERT_TRUE(fresh.GetOutputImageDataAt(i, &other));
            std::unique_ptr<CZekIPData> otherOwned(other);
            same(*out, *other);
          }
          if (testing::Test::HasFatalFailure()) return;
        }
      }
}

TEST(MiravelRender, UnknownInterpolationAndBlockImages) {
  Series series(3, SliceParams().Size(8, 8).Spacing(1.0), 1.0);
  tagSZekIPDataBuildInfo blocks{};
  blocks.m_nRowsPerBlock = 3;
  CZekIPData image(SignedWordMonochrome, 8, 8, 1, blocks, true);
  ASSERT_TRUE(image.HasBlocks());
  Engine engine;
  tagSMiravelInfo info = Info();
  info.m_eInterpolationType = static_cast<tagEMPReconstructionInterpolationType>(2);
  ASSERT_TRUE(engine.Initialize(info, &series.set));
  ASSERT_TRUE(engine.ComputeOutputIPPElements());
  CReportRecorder recorder;
  ASSERT_TRUE(engine.SetImageData(0, &image));
  CZekIPData* out = nullptr;
  EXPECT_FALSE(engine.GetOutputImageDataAt(0, &out));
  EXPECT_EQ(out, nullptr);
  ASSERT_GE(recorder.reports.size(), 2u);
  EXPECT_EQ(recorder.reports[0].message, u"Performance warning: Deep contiguous allocated copy performed ");
  EXPECT_EQ(recorder.reports[0].level, 1);
  EXPECT_EQ(recorder.reports[1].message, u"Unknown interpolation method");
}

// After the engine refused a series, it takes no image and draws nothing of
// the size it refused (the draw alone would ask a 1e8-pixel canvas).
TEST(MiravelGeometry, ARefusedSeriesLeavesNothingArmed) {
  std::vector<std::unique_ptr<CZekIPPCollection>> collections;
  CZek3DImageInfoSet set(false);
  const char modality[16] = "CT";
  CZekIPPElement ct(EZekIPPTypeModality, modality, sizeof modality);
  for (int i = 0; i < 4; ++i) {
    collections.push_back(MakeSliceCollection(SliceParams().Size(512, 512).Spacing(1.0).At(0, 0, i)));
    collections.back()->AddElement(&ct, false, false);
    ASSERT_TRUE(set.AddImageInfo(nullptr, collections.back().get()));
  }
  tagSMiravelInfo info{};
  info.m_InputType = TransformMatrix;
  // x stretched 400 times: a 204401 x 512 output image, beyond the engine's cap.
  info.m_pdRotationMatrix[0][0] = 400, info.m_pdRotationMatrix[1][1] = 1, info.m_pdRotationMatrix[2][2] = 1;
  info.m_OutputIntersliceType = PixelDistance;
  info.m_nInterSliceDistancePixels = 1;
  CMiravelC engine;
  CReportRecorder recorder;
  ASSERT_TRUE(engine.Initialize(info, &set));
  ASSERT_FALSE(engine.ComputeOutputIPPElements());
  CZekIPData image(SignedWordMonochrome, 512, 512, 1, tagSZekIPDataBuildInfo{}, true);
  int accepted = 0;
  for (int s = 0; s < 4; ++s) accepted += engine.SetImageData(s, &image) ? 1 : 0;
  ASSERT_EQ(accepted, 0);
  CZekIPData* out = nullptr;
  EXPECT_FALSE(engine.GetOutputImageDataAt(0, &out));
  delete out;
  int index = 0;
  out = nullptr;
  EXPECT_FALSE(engine.GetPreviewImage(&index, nullptr, &out));
  delete out;
  CZek3DImageInfoSet output(true);
  EXPECT_FALSE(engine.GetOutputImageInfo(&output) && output.GetNumberOfImageInfo() > 0);
}

}  // namespace
