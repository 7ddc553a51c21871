// The renderers against a plain double-precision reference on small volumes.
#include <Kit3D/VxrImage.h>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <functional>
#include <limits>
#include <vector>

namespace {

constexpr double kPi = 3.141592653589793;

// A small volume with padded rows, slices at arbitrary z (given in any order).
struct TestVolume {
  int columns = 13, rows = 11, pad = 3, bytes = 2;
  bool isSigned = true;
  std::vector<float> z;
  std::vector<std::vector<std::uint8_t>> planes;
  std::function<double(double, double, double)> f;

  double Min() const { return bytes == 1 ? (isSigned ? -128 : 0) : (isSigned ? -32768 : 0); }
  double Max() const { return bytes == 1 ? (isSigned ? 127 : 255) : (isSigned ? 32767 : 65535); }
  std::ptrdiff_t Stride() const { return static_cast<std::ptrdiff_t>(columns + pad) * bytes; }

  void Fill() {
    planes.clear();
    for (float zz : z) {
      std::vector<std::uint8_t> p(static_cast<std::size_t>(Stride() * rows), 0xAB);
      for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x) {
          const double v = std::clamp(std::floor(f(x, y, zz) + 0.5), Min(), Max());
          std::uint8_t* at = p.data() + y * Stride() + x * bytes;
          const auto iv = static_cast<std::int32_t>(v);
          if (bytes == 1)
            *at = static_cast<std::uint8_t>(iv);
          else {
            const auto u = static_cast<std::uint16_t>(iv);
            std::memcpy(at, &u, 2);
          }
        }
      planes.push_back(std::move(p));
    }
  }
  double Voxel(int slice, int x, int y) const {
    const std::uint8_t* at = planes[static_cast<std::size_t>(slice)].data() + y * Stride() + x * bytes;
    if (bytes == 1) return isSigned ? static_cast<double>(static_cast<std::int8_t>(*at)) : *at;
    std::uint16_t u;
    std::memcpy(&u, at, 2);
    return isSigned ? static_cast<double>(static_cast<std::int16_t>(u)) : u;
  }
  std::unique_ptr<VxrImageStack> Stack() {
    std::unique_ptr<VxrImageStack> s(VxrImageStack::Create());
    for (std::size_t i = 0; i < z.size(); ++i) {
      auto* r = new VxrMemoryRasterImage({0, columns - 1}, {0, rows - 1}, {0, columns + pad - 1}, bytes, Stride(),
                                         planes[i].data());
      EXPECT_TRUE(s->AddSlice(r, z[i], true, isSigned));
    }
    return s;
  }
};

double CubicWeight(double t, int k) {
  const double t2 = t * t, t3 = t2 * t;
  switch (k) {
    case 0: return -0.5 * t3 + t2 - 0.5 * t;
    case 1: return 1.5 * t3 - 2.5 * t2 + 1.0;
    case 2: return -1.5 * t3 + 2.0 * t2 + 0.5 * t;
    default: return 0.5 * t3 - 0.5 * t2;
  }
}

// Reference sample; NaN when outside the volume or too near its border to say.
double Reference(const TestVolume& v, bool cubic, double px, double py, double pz) {
  std::vector<std::pair<float, int>> order;
  for (std::size_t i = 0; i < v.z.size(); ++i) order.push_back({v.z[i], static_cast<int>(i)});
  std::sort(order.begin(), order.end());
  const double eps = 1e-3;
  const double zLo = order.front().first, zHi = order.back().first;
  if (px < -eps || py < -eps || pz < zLo - eps || px > v.columns - 1 + eps || py > v.rows - 1 + eps ||
      pz > zHi + eps)
    return v.Min() - 1000;  // background
  if (px < eps || py < eps || pz < zLo + eps || px > v.columns - 1 - eps || py > v.rows - 1 - eps ||
      pz > zHi - eps)
    return std::numeric_limits<double>::quiet_NaN();
  const int n = static_cast<int>(order.size());
  int j = 0;
  while (j + 1 < n && pz >= order[static_cast<std::size_t>(j + 1)].first) ++j;
  const double t = j + 1 < n ? (pz - order[static_cast<std::size_t>(j)].first) /
                                   (order[static_cast<std::size_t>(j + 1)].first - order[static_cast<std::size_t>(j)].first)
                             : 0.0;
  const int ix = static_cast<int>(std::floor(px)), iy = static_cast<int>(std::floor(py));
  const double ax = px - ix, ay = py - iy;
  auto slice = [&](int k) { return order[static_cast<std::size_t>(std::clamp(k, 0, n - 1))].second; };
  double sum = 0.0;
  if (!cubic) {
    for (int kz = 0; kz < 2; ++kz)
      for (int ky = 0; ky < 2; ++ky)
        for (int kx = 0; kx < 2; ++kx) {
          const double w = (kz ? t : 1 - t) * (ky ? ay : 1 - ay) * (kx ? ax : 1 - ax);
          if (w != 0.0)
            sum += w * v.Voxel(slice(j + kz), std::min(ix + kx, v.columns - 1), std::min(iy + ky, v.rows - 1));
        }
  } else {
    for (int kz = 0; kz < 4; ++kz)
      for (int ky = 0; ky < 4; ++ky)
        for (int kx = 0; kx < 4; ++kx)
          sum += CubicWeight(t, kz) * CubicWeight(ay, ky) * CubicWeight(ax, kx) *
                 v.Voxel(slice(j - 1 + kz), std::clamp(ix - 1 + kx, 0, v.columns - 1),
                         std::clamp(iy - 1 + ky, 0, v.rows - 1));
  }
  return std::clamp(std::floor(sum + 0.5), v.Min(), v.Max());
}

struct Canvas {
  VxrMemoryRasterImage raster;
  std::vector<std::uint8_t> pixels;
  int width, height, bytes;
  Canvas(int w, int h, int b, int x0, int y0)
      : raster({x0, x0 + w - 1}, {y0, y0 + h - 1}, {x0, x0 + w}, b, static_cast<std::ptrdiff_t>(w + 1) * b, nullptr),
        pixels(static_cast<std::size_t>((w + 1) * h * b), 0x5A),
        width(w),
        height(h),
        bytes(b) {
    raster.SetRaster(raster.Columns(), raster.Rows(), raster.PaddedColumns(), b, raster.RowStride(), pixels.data());
  }
  double At(int x, int y, bool isSigned) const {
    const std::uint8_t* at = pixels.data() + y * raster.RowStride() + x * bytes;
    if (bytes == 1) return isSigned ? static_cast<double>(static_cast<std::int8_t>(*at)) : *at;
    std::uint16_t u;
    std::memcpy(&u, at, 2);
    return isSigned ? static_cast<double>(static_cast<std::int16_t>(u)) : u;
  }
};

VxrMatrix34 About(const VxrVector3& centre, const VxrMatrix34& turn, const VxrVector3& canvasCentre) {
  return VxrMatrix34::Translation(canvasCentre) * turn * VxrMatrix34::Translation(centre * -1.0f);
}

// Renders and compares every pixel with the reference; returns the largest
// difference and counts the pixels that were compared.
double Compare(TestVolume& v, bool cubic, const VxrMatrix34& t, int& compared, double bg) {
  v.Fill();
  auto stack = v.Stack();
  Canvas canvas(17, 15, v.bytes, -2, 3);
  VxrRenderSpec spec;
  spec.SetCanvas(&canvas.raster);
  spec.SetTransform(t);
  spec.SetBackground(true, VxrPixelVariant(v.bytes * 8, static_cast<std::int32_t>(bg)));
  std::unique_ptr<VxrImageStackMprRenderer> r(cubic ? new VxrImageStackTriCubicMprRenderer(nullptr)
                                                    : VxrImageStackMprRenderer::Create(nullptr, 0));
  EXPECT_TRUE(r->Draw(*stack, spec));
  // The reference inverts in double precision.
  const VxrMatrix34 inv = t.Inverse();
  double worst = 0.0;
  compared = 0;
  for (int y = 0; y < canvas.height; ++y)
    for (int x = 0; x < canvas.width; ++x) {
      const double cx = x - 2, cy = y + 3;
      double p[3];
      for (int k = 0; k < 3; ++k) p[k] = static_cast<double>(inv.m[k][0]) * cx + static_cast<double>(inv.m[k][1]) * cy + inv.m[k][3];
      const double ref = Reference(v, cubic, p[0], p[1], p[2]);
      if (std::isnan(ref)) continue;
      const double got = canvas.At(x, y, v.isSigned);
      const double want = ref < v.Min() ? bg : ref;
      worst = std::max(worst, std::fabs(got - want));
      ++compared;
    }
  return worst;
}

struct Shape {
  const char* name;
  std::function<double(double, double, double)> f;
};

TEST(Kit3DRender, MatchesReferenceOverTypesSlicesAndTransforms) {
  const std::vector<Shape> shapes = {
      {"ramp", [](double x, double y, double z) { return 3 * x + 2 * y + 4 * z - 40; }},
      {"quadratic", [](double x, double y, double z) { return 0.4 * x * x + 0.3 * y * y - 0.5 * z * z + x * z; }},
      {"sphere", [](double x, double y, double z) {
         return std::sqrt((x - 6) * (x - 6) + (y - 5) * (y - 5) + (z - 4) * (z - 4)) < 4 ? 100 : 10;
       }},
  };
  const std::vector<std::vector<float>> slicings = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8},        // even
      {0, 0.5f, 2, 2.7f, 5, 8},           // uneven
      {0, 1, 2, 5, 6, 8},                 // missing slices
      {8, 7, 6, 5, 4, 3, 2, 1, 0},        // added in reverse
      {3},                                 // one slice
  };
  const VxrVector3 centre(6, 5, 4), cc(6, 7, 0);
  const std::vector<VxrMatrix34> transforms = {
      About(centre, VxrMatrix34::Identity(), cc),
      About(centre, VxrMatrix34::Rotation(VxrYAxis, static_cast<float>(20 * kPi / 180)) *
                        VxrMatrix34::Rotation(VxrXAxis, static_cast<float>(30 * kPi / 180)),
            cc),
      About(centre, VxrMatrix34::Rotation(VxrYAxis, static_cast<float>(kPi / 2)), cc),
      About(centre, VxrMatrix34::Rotation(VxrXAxis, static_cast<float>(kPi / 2)), cc),
      About(centre, VxrMatrix34::Rotation(VxrZAxis, 0.3f) * VxrMatrix34::Shear(VxrZAxis, 0.2f, -0.1f), cc),
  };
  int total = 0;
  for (int type = 1; type <= 4; ++type)
    for (const Shape& shape : shapes)
      for (std::size_t s = 0; s < slicings.size(); ++s)
        for (std::size_t ti = 0; ti < transforms.size(); ++ti)
          for (bool cubic : {false, true}) {
            TestVolume v;
            v.bytes = type <= 2 ? 1 : 2;
            v.isSigned = type % 2 == 1;
            const double scale = v.bytes == 1 ? 0.25 : 20.0;
            v.f = [&, scale](double x, double y, double z) { return shape.f(x, y, z) * scale; };
            v.z = slicings[s];
            if (slicings[s].size() == 1) {
              // Only the plane z = 3 is inside; the identity hits it.
              if (ti != 0) continue;
            }
            int compared = 0;
            const double bg = v.isSigned ? -7 : 7;
            const double worst = Compare(v, cubic, transforms[ti], compared, bg);
            EXPECT_LE(worst, 1.0) << "type " << type << " " << shape.name << " slicing " << s << " transform " << ti
                                  << (cubic ? " cubic" : " linear");
            total += compared;
          }
  EXPECT_GT(total, 10000);
}

// Exact reproductions: trilinear reproduces a ramp, Catmull-Rom a quadratic
// (away from the repeated edge taps), at quarter-voxel positions.
TEST(Kit3DRender, ExactOnRampAndQuadratic) {
  for (bool cubic : {false, true}) {
    TestVolume v;
    v.columns = 16, v.rows = 16, v.pad = 0, v.bytes = 2, v.isSigned = true;
    for (int i = 0; i < 12; ++i) v.z.push_back(static_cast<float>(i));
    v.f = cubic ? std::function<double(double, double, double)>(
                      [](double x, double y, double z) { return 16 * x * x + 16 * y * y + 16 * z * z - 1000; })
                : [](double x, double y, double z) { return 40 * x + 24 * y + 8 * z - 500; };
    v.Fill();
    auto stack = v.Stack();
    Canvas canvas(8, 8, 2, 0, 0);
    VxrRenderSpec spec;
    spec.SetCanvas(&canvas.raster);
    // Canvas (x, y) samples (4 + x / 4 + y / 4, 4 + y / 2, 5.25 + x / 4).
    VxrMatrix34 inv = VxrMatrix34::Zero();
    inv.m[0][0] = 0.25f, inv.m[0][1] = 0.25f, inv.m[0][3] = 4;
    inv.m[1][1] = 0.5f, inv.m[1][3] = 4;
    inv.m[2][0] = 0.25f, inv.m[2][2] = 1, inv.m[2][3] = 5.25f;
    spec.SetTransform(inv.Inverse());
    std::unique_ptr<VxrImageStackMprRenderer> r(cubic ? new VxrImageStackTriCubicMprRenderer(nullptr)
                                                      : VxrImageStackMprRenderer::Create(nullptr, 0));
    ASSERT_TRUE(r->Draw(*stack, spec));
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        const double px = 4 + x / 4.0 + y / 4.0, py = 4 + y / 2.0, pz = 5.25 + x / 4.0;
        EXPECT_EQ(canvas.At(x, y, true), std::floor(v.f(px, py, pz) + 0.5)) << x << "," << y << " cubic " << cubic;
      }
  }
}

// Reformats onto the volume's own planes take rows along one volume axis.
// Tilting the same transform by a hair (1e-20, lost in every position the
// sampler computes) makes the sampler take its general path at the same
// positions, so the two canvases must be equal pixel for pixel: along x, y and
// across slices, forwards and backwards, on and between voxels and slices.
TEST(Kit3DRender, AxisAlignedRowsEqualTheGeneralSampler) {
  struct Turn {
    const char* name;
    int axis[3];  // canvas axis c reads volume axis axis[c]
    float sign[3];
  };
  const Turn turns[] = {{"axial", {0, 1, 2}, {1, 1, 1}},
                        {"axial mirrored", {0, 1, 2}, {-1, 1, 1}},
                        {"coronal", {0, 2, 1}, {1, 1, -1}},
                        {"sagittal", {2, 1, 0}, {1, 1, -1}},
                        {"columns first", {1, 0, 2}, {-1, 1, 1}}};
  // Offsets of the inverse (canvas origin in volume voxels).
  const VxrVector3 offsets[] = {{2, 1, 3}, {2, 1.25f, 3}, {2.5f, 1, 2.75f}, {-3, -2, 4}};
  const std::vector<std::vector<float>> slicings = {{0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 0.5f, 2, 2.7f, 5, 8}};
  int rows = 0;
  for (int type = 1; type <= 4; ++type)
    for (const auto& z : slicings)
      for (const Turn& turn : turns)
        for (const VxrVector3& offset : offsets)
          for (bool cubic : {false, true}) {
            TestVolume v;
            v.bytes = type <= 2 ? 1 : 2;
            v.isSigned = type % 2 == 1;
            const double scale = v.bytes == 1 ? 0.5 : 40.0;
            v.f = [scale](double x, double y, double zz) { return scale * (0.4 * x * x - 2 * y + 0.3 * zz * zz * zz - 20); };
            v.z = z;
            v.Fill();
            auto stack = v.Stack();
            std::vector<std::uint8_t> canvases[2];
            for (int tilted = 0; tilted < 2; ++tilted) {
              VxrMatrix34 inv = VxrMatrix34::Zero();
              for (int c = 0; c < 3; ++c) inv.m[turn.axis[c]][c] = turn.sign[c];
              for (int k = 0; k < 3; ++k) inv.m[k][3] = offset[k];
              // A canvas axis that is zero in the untilted inverse.
              if (tilted) inv.m[turn.axis[2]][0] = 1e-20f;
              Canvas canvas(16, 14, v.bytes, 0, 0);
              VxrRenderSpec spec;
              spec.SetCanvas(&canvas.raster);
              spec.SetTransform(inv.Inverse());
              spec.SetBackground(true, VxrPixelVariant(v.bytes * 8, 5));
              std::unique_ptr<VxrImageStackMprRenderer> r(cubic ? new VxrImageStackTriCubicMprRenderer(nullptr)
                                                                : VxrImageStackMprRenderer::Create(nullptr, 0));
              ASSERT_TRUE(r->Draw(*stack, spec));
              canvases[tilted] = canvas.pixels;
            }
            EXPECT_EQ(canvases[0], canvases[1]) << "type " << type << " " << turn.name << " offset " << offset.x
                                                << "," << offset.y << "," << offset.z << (cubic ? " cubic" : " linear")
                                                << " slices " << z.size();
            ++rows;
          }
  EXPECT_EQ(rows, 4 * 2 * 5 * 4 * 2);
}

// Slices a hair apart (closer than 1 / FLT_MAX, where one over their gap is
// infinite) draw their slices' values, linear and cubic, on every path of the
// sampler: on a slice and between two, along a plane and across the slices.
TEST(Kit3DRender, SlicesAHairApartDrawTheirValues) {
  for (float gap : {2e-40f, 1e-39f, 1e-38f, 1.0f})
    for (bool cubic : {false, true})
      for (bool alike : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "gap " << gap << (cubic ? " cubic" : " linear") << (alike ? " alike" : " 1000, 2000, 3000"));
        TestVolume v;
        v.bytes = 2, v.isSigned = false;
        v.z = {0, gap, 2 * gap};
        v.f = [gap, alike](double, double, double z) { return alike ? 1000 : 1000 + 1000 * std::round(z / gap); };
        v.Fill();
        auto stack = v.Stack();
        struct Draw {
          const char* name;
          VxrMatrix34 inverse;  // canvas to volume
          int onSlice;          // the slice every sample lies on; -1: between or across
        };
        auto at = [](float x, float y, float z) {
          VxrMatrix34 m = VxrMatrix34::Identity();
          m.m[0][3] = x, m.m[1][3] = y, m.m[2][3] = z;
          return m;
        };
        std::vector<Draw> draws;
        // On slice 0, between 0 and 1, on 1, between 1 and 2, on 2.
        for (int k = 0; k <= 4; ++k)
          draws.push_back({"axial", at(1, 2, static_cast<float>(k / 2) * gap + (k % 2 == 0 ? 0.0f : gap * 0.5f)),
                           k % 2 == 0 ? k / 2 : -1});
        for (float z : {gap * 0.5f, gap}) {
          Draw half{"half voxels", at(1.25f, 1.5f, z), -1};
          half.inverse.m[0][0] = 0.5f, half.inverse.m[1][1] = 0.5f;
          draws.push_back(half);
          // Along the row one slice gap further per pixel.
          Draw across{"sheared across the slices", at(1.25f, 2, z - gap), -1};
          across.inverse.m[2][0] = gap;
          draws.push_back(across);
        }
        Draw sagittal{"sagittal", VxrMatrix34::Zero(), -1};
        sagittal.inverse.m[2][0] = 1, sagittal.inverse.m[1][1] = 1, sagittal.inverse.m[0][2] = 1, sagittal.inverse.m[0][3] = 2;
        draws.push_back(sagittal);
        const double bg = 7;
        for (const Draw& d : draws) {
          SCOPED_TRACE(d.name);
          Canvas canvas(8, 6, 2, 0, 0);
          VxrRenderSpec spec;
          spec.SetCanvas(&canvas.raster);
          spec.SetTransform(d.inverse.Inverse());
          spec.SetBackground(true, VxrPixelVariant(16, static_cast<std::int32_t>(bg)));
          std::unique_ptr<VxrImageStackMprRenderer> r(cubic ? new VxrImageStackTriCubicMprRenderer(nullptr)
                                                            : VxrImageStackMprRenderer::Create(nullptr, 0));
          ASSERT_TRUE(r->Draw(*stack, spec));
          int inside = 0;
          for (int y = 0; y < canvas.height; ++y)
            for (int x = 0; x < canvas.width; ++x) {
              const double got = canvas.At(x, y, false);
              if (got == bg) continue;
              ++inside;
              if (alike) {
                ASSERT_EQ(got, 1000) << x << "," << y;
              } else if (d.onSlice >= 0) {
                ASSERT_EQ(got, 1000 + 1000 * d.onSlice) << x << "," << y;
              } else {
                ASSERT_GE(got, 1000) << x << "," << y;
                ASSERT_LE(got, 3000) << x << "," << y;
              }
            }
          EXPECT_GT(inside, 0);
        }
      }
}

// Slices so far apart that a sample's distance from the slice below passes
// float's range: the gap's reciprocal is 0 there and the distance infinite,
// and the weight must not become 0 x inf.
TEST(Kit3DRender, SlicesFarApartDrawTheirValues) {
  for (bool cubic : {false, true})
    for (bool alike : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (cubic ? "cubic" : "linear") << (alike ? " alike" : " 1000, 2000"));
      TestVolume v;
      v.bytes = 2, v.isSigned = false;
      v.z = {-3e38f, 3e38f};
      v.f = [alike](double, double, double z) { return alike || z < 0 ? 1000 : 2000; };
      v.Fill();
      auto stack = v.Stack();
      for (float z : {-2e38f, 1e38f, 2e38f})
        for (bool half : {false, true}) {
          SCOPED_TRACE(::testing::Message() << "z " << z << (half ? " half voxels" : " axial"));
          VxrMatrix34 inverse = VxrMatrix34::Identity();  // canvas to volume
          inverse.m[0][3] = 1, inverse.m[1][3] = 2, inverse.m[2][3] = z;
          if (half) inverse.m[0][0] = 0.5f, inverse.m[1][1] = 0.5f;
          Canvas canvas(8, 6, 2, 0, 0);
          VxrRenderSpec spec;
          spec.SetCanvas(&canvas.raster);
          spec.SetTransform(inverse.Inverse());
          spec.SetBackground(true, VxrPixelVariant(16, static_cast<std::int32_t>(7)));
          std::unique_ptr<VxrImageStackMprRenderer> r(cubic ? new VxrImageStackTriCubicMprRenderer(nullptr)
                                                            : VxrImageStackMprRenderer::Create(nullptr, 0));
          ASSERT_TRUE(r->Draw(*stack, spec));
          int inside = 0;
          for (int y = 0; y < canvas.height; ++y)
            for (int x = 0; x < canvas.width; ++x) {
              const double got = canvas.At(x, y, false);
              if (got == 7) continue;
              ++inside;
              ASSERT_GE(got, 1000) << x << "," << y;
              ASSERT_LE(got, alike ? 1000 : 2000) << x << "," << y;
            }
          EXPECT_GT(inside, 0);
        }
    }
}

TEST(Kit3DStack, RefusesSlicesThatDifferFromTheFirst) {
  std::vector<std::uint8_t> a(64 * 2), b(64 * 2);
  std::unique_ptr<VxrImageStack> s(VxrImageStack::Create());
  VxrMemoryRasterImage first({0, 7}, {0, 7}, {0, 7}, 2, 16, a.data());
  ASSERT_TRUE(s->AddSlice(&first, 0, false, true));
  VxrMemoryRasterImage narrow({0, 6}, {0, 7}, {0, 7}, 2, 16, b.data());
  VxrMemoryRasterImage shorter({0, 7}, {0, 6}, {0, 7}, 2, 16, b.data());
  VxrMemoryRasterImage bytes({0, 7}, {0, 7}, {0, 7}, 1, 16, b.data());
  VxrMemoryRasterImage same({0, 7}, {0, 7}, {0, 7}, 2, 16, b.data());
  EXPECT_FALSE(s->AddSlice(&narrow, 1, false, true));
  EXPECT_FALSE(s->AddSlice(&shorter, 1, false, true));
  EXPECT_FALSE(s->AddSlice(&bytes, 1, false, true));
  EXPECT_FALSE(s->AddSlice(&same, 1, false, false));  // sign differs
  EXPECT_FALSE(s->AddSlice(&same, std::numeric_limits<float>::quiet_NaN(), false, true));
  EXPECT_FALSE(s->AddSlice(nullptr, 1, false, true));
  EXPECT_TRUE(s->AddSlice(&same, 0, false, true));  // same z: replaces
  EXPECT_EQ(s->SliceCount(), 1);
  EXPECT_EQ(s->SliceAt(0).image, &same);
}

// A slice given again at its z replaces the one there, and a replaced raster
// the stack owns is let go then (not kept until the stack goes); one the
// caller lent stays the caller's.
TEST(Kit3DStack, ASliceGivenAgainAtItsZLetsTheOneItReplacesGo) {
  static int live = 0;
  struct Counted : VxrMemoryRasterImage {
    explicit Counted(void* origin) : VxrMemoryRasterImage({0, 3}, {0, 3}, {0, 3}, 2, 8, origin) { ++live; }
    ~Counted() override { --live; }
  };
  std::vector<std::int16_t> pixels(16, 7);
  {
    std::unique_ptr<VxrImageStack> s(VxrImageStack::Create());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(s->AddSlice(new Counted(pixels.data()), 2.0f, true, true));
    ASSERT_TRUE(s->AddSlice(new Counted(pixels.data()), 3.0f, true, true));
    EXPECT_EQ(s->SliceCount(), 2);
    EXPECT_EQ(live, 2);
    Counted lent(pixels.data());
    ASSERT_TRUE(s->AddSlice(&lent, 3.0f, false, true));
    EXPECT_EQ(live, 2);  // the one at 3 went; the lent one is not the stack's
    ASSERT_TRUE(s->AddSlice(new Counted(pixels.data()), 3.0f, true, true));
    EXPECT_EQ(live, 3);  // the lent one is still alive
    EXPECT_EQ(s->SliceAt(1).image->Origin(), pixels.data());
  }
  EXPECT_EQ(live, 0);
}

TEST(Kit3DGeometry, RotationsShearAndInverse) {
  const VxrMatrix34 rz = VxrMatrix34::Rotation(VxrZAxis, static_cast<float>(-kPi / 2));
  const VxrVector3 p = rz.Transform({1, 2, 3});
  EXPECT_NEAR(p.x, 2, 1e-6);
  EXPECT_NEAR(p.y, -1, 1e-6);
  EXPECT_NEAR(p.z, 3, 1e-6);
  const VxrMatrix34 sh = VxrMatrix34::Shear(VxrZAxis, 0.5f, -2.0f);
  EXPECT_EQ(sh.Transform({0, 0, 2}), VxrVector3(1, -4, 2));
  const VxrMatrix34 m = VxrMatrix34::Translation({1, 2, 3}) * rz * sh;
  const VxrVector3 back = m.Inverse().Transform(m.Transform({4, 5, 6}));
  EXPECT_NEAR(back.x, 4, 1e-5);
  EXPECT_NEAR(back.y, 5, 1e-5);
  EXPECT_NEAR(back.z, 6, 1e-5);
  VxrMatrix34 singular = VxrMatrix34::Identity();
  singular.m[2][2] = 0;
  EXPECT_TRUE(singular.Inverse().IsZero());
}

TEST(Kit3DRender, ThreadCountsGiveTheSameImage) {
  TestVolume v;
  v.columns = 40, v.rows = 37, v.bytes = 2, v.isSigned = false;
  for (int i = 0; i < 9; ++i) v.z.push_back(static_cast<float>(i) * 1.5f);
  v.f = [](double x, double y, double z) { return 100 * x + 50 * y + 10 * z; };
  v.Fill();
  auto stack = v.Stack();
  std::vector<std::vector<std::uint8_t>> images;
  for (int threads : {1, 3, 8}) {
    VxrSetRenderThreads(threads);
    Canvas canvas(50, 45, 2, 0, 0);
    VxrRenderSpec spec;
    spec.SetCanvas(&canvas.raster);
    spec.SetTransform(VxrMatrix34::Rotation(VxrXAxis, 0.4f));
    spec.SetBackground(true, VxrPixelVariant(16, 0));
    std::unique_ptr<VxrImageStackMprRenderer> r(new VxrImageStackTriCubicMprRenderer(nullptr));
    ASSERT_TRUE(r->Draw(*stack, spec));
    images.push_back(canvas.pixels);
  }
  VxrSetRenderThreads(0);
  EXPECT_EQ(images[0], images[1]);
  EXPECT_EQ(images[0], images[2]);
}

// Worker threads that cannot start (none, or only some of them): the draw and
// a parallel run still finish on the threads there are, with the same image,
// every item once.
TEST(Kit3DRender, ThreadsThatCannotStartLeaveTheirShareToTheOthers) {
  TestVolume v;
  v.columns = 40, v.rows = 37, v.bytes = 2, v.isSigned = true;
  for (int i = 0; i < 9; ++i) v.z.push_back(static_cast<float>(i) * 1.5f);
  v.f = [](double x, double y, double z) { return 90 * x - 40 * y + 10 * z; };
  v.Fill();
  auto stack = v.Stack();
  auto draw = [&] {
    Canvas canvas(50, 45, 2, 0, 0);
    VxrRenderSpec spec;
    spec.SetCanvas(&canvas.raster);
    spec.SetTransform(VxrMatrix34::Rotation(VxrXAxis, 0.4f));
    spec.SetBackground(true, VxrPixelVariant(16, 0));
    std::unique_ptr<VxrImageStackMprRenderer> r(VxrImageStackMprRenderer::Create(nullptr, 0));
    EXPECT_TRUE(r->Draw(*stack, spec));
    return canvas.pixels;
  };
  VxrSetRenderThreads(1);
  const auto expected = draw();
  for (int starts : {0, 2, -1}) {
    SCOPED_TRACE(starts);
    VxrSetRenderThreads(6);
    kit3d::testing::FailThreadStartsAfter(starts);
    EXPECT_EQ(draw(), expected);
    std::vector<std::atomic<int>> seen(1000);
    std::atomic<bool> other{false};
    struct Job {
      std::vector<std::atomic<int>>& seen;
      std::atomic<bool>& other;
      std::thread::id caller;
    } job{seen, other, std::this_thread::get_id()};
    VxrParallelFor(static_cast<int>(seen.size()), 1, [](void* context, int first, int last) {
      auto& j = *static_cast<Job*>(context);
      if (std::this_thread::get_id() != j.caller) j.other = true;
      for (int i = first; i < last; ++i) ++j.seen[static_cast<std::size_t>(i)];
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }, &job);
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
    if (starts == 0) {
      EXPECT_FALSE(other.load());  // no worker: the calling thread did it all
    }
  }
  kit3d::testing::FailThreadStartsAfter(-1);
  VxrSetRenderThreads(0);
}

}  // namespace

namespace {

// The vector sampler against the plain one: the same pixels, byte for byte,
// over a table of geometries (on the volume's planes, tilted, zoomed, off its
// edges, one slice thick), both interpolations, the four types, slices evenly
// (whole and half steps from a fractional start), nearly evenly (a slice off
// the grid by up to half a gap), finely and unevenly spaced, volumes one voxel
// thin and canvas rows shorter than a block, values at the types' limits (so
// the cubic overshoot is clamped); slices each in its own allocation, side by
// side in one (the vector sampler then computes the slices' places instead of
// reading them, where the spacing is even too), side by side at falling
// addresses, and side by side with one gap; the vector sampler with and
// without its sixteen-sample blocks.
TEST(Kit3DRender, VectorAndPlainSamplersDrawTheSameImage) {
  if (!kit3d::testing::UseVectorRoad(true)) GTEST_SKIP() << "this processor has no vector sampler";
  struct Geometry {
    const char* name;
    VxrMatrix34 inverse;  // canvas to volume voxels
  };
  auto shifted = [](VxrMatrix34 m, float x, float y, float z) {
    m.m[0][3] = x, m.m[1][3] = y, m.m[2][3] = z;
    return m;
  };
  VxrMatrix34 sagittal = VxrMatrix34::Zero(), coronal = VxrMatrix34::Zero(), zoom = VxrMatrix34::Identity();
  sagittal.m[2][0] = 0.75f, sagittal.m[1][1] = 1, sagittal.m[0][2] = 1;
  coronal.m[0][0] = 1, coronal.m[2][1] = 0.6f, coronal.m[1][2] = 1;
  zoom.m[0][0] = 0.37f, zoom.m[1][1] = 0.41f;
  const VxrMatrix34 tilt = VxrMatrix34::Rotation(VxrYAxis, 0.35f) * VxrMatrix34::Rotation(VxrXAxis, 0.52f);
  const VxrMatrix34 sheared = VxrMatrix34::Rotation(VxrZAxis, 0.3f) * VxrMatrix34::Shear(VxrZAxis, 0.2f, -0.1f);
  const std::vector<Geometry> geometries = {
      {"axial between voxels and slices", shifted(VxrMatrix34::Identity(), 0.3f, 0.6f, 2.25f)},
      {"axial zoomed", shifted(zoom, 1.1f, 0.7f, 3.5f)},
      {"sagittal between voxels", shifted(sagittal, 10.5f, 0.25f, 0.1f)},
      {"coronal between voxels", shifted(coronal, 0.5f, 7.3f, 0.2f)},
      {"oblique", shifted(tilt, -4.0f, -6.0f, 1.0f)},
      {"oblique sheared", shifted(sheared, 2.0f, -3.0f, 2.5f)},
      {"past every edge", shifted(tilt * zoom * VxrMatrix34::Rotation(VxrZAxis, 0.9f), -9.0f, -7.0f, -1.0f)},
      {"on the last slice", shifted(zoom, -0.5f, -0.5f, 8.0f)},
  };
  // Planes turned and zoomed at random (a fixed seed), drawn over the slices
  // side by side only: the roads that layout opens.
  std::vector<Geometry> randomPlanes;
  std::mt19937 random(89);
  std::uniform_real_distribution<float> turn(-3.1f, 3.1f), scale(0.4f, 1.6f), shift(-6.0f, 6.0f);
  for (int i = 0; i < 4; ++i) {
    VxrMatrix34 m = VxrMatrix34::Rotation(VxrZAxis, turn(random)) * VxrMatrix34::Rotation(VxrYAxis, turn(random)) *
                    VxrMatrix34::Rotation(VxrXAxis, turn(random));
    const float zoomed = scale(random);
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 2; ++k) m.m[r][k] *= zoomed;
    const float x = 18.0f + shift(random), y = 14.0f + shift(random), z = 4.0f + shift(random);
    randomPlanes.push_back({"random plane", shifted(m, x, y, z)});
  }
  std::vector<float> fine;
  for (int i = 0; i <= 80; ++i) fine.push_back(static_cast<float>(i) * 0.1f);
  std::vector<float> halves;
  for (int i = 0; i <= 17; ++i) halves.push_back(-1.25f + 0.5f * static_cast<float>(i));
  // Whole positions one apart from below zero: the slice of a z is found
  // from floor(z) there, which is not its truncation below zero (and the
  // plane "on the last slice" lies on its last one too).
  std::vector<float> wholeFromBelowZero;
  for (int i = -8; i <= 8; ++i) wholeFromBelowZero.push_back(static_cast<float>(i));
  const std::vector<std::vector<float>> slicings = {{0, 1, 2, 3, 4, 5, 6, 7, 8},
                                                    wholeFromBelowZero,
                                                    halves,
                                                    {0, 1.3f, 1.9f, 3.1f, 4, 4.7f, 6.2f, 7, 8},
                                                    fine,
                                                    {0, 0.5f, 2, 2.7f, 5, 8},
                                                    {8}};
  // Where each slice lies: its own allocation, or slot k of one buffer.
  enum Layout { eOwn, eSideBySide, eFalling, eGap };
  // The volume's slices copied into one buffer, slice i at slot i (falling:
  // the last slot first; gap: one slot left free after the first slice).
  auto laidOut = [](const TestVolume& v, Layout layout, std::vector<std::uint8_t>& buffer) {
    const std::size_t bytes = static_cast<std::size_t>(v.Stride() * v.rows), n = v.planes.size();
    buffer.assign(bytes * (n + 1), 0xCD);
    std::unique_ptr<VxrImageStack> s(VxrImageStack::Create());
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t slot = layout == eFalling ? n - 1 - i : layout == eGap && i > 0 ? i + 1 : i;
      std::uint8_t* at = buffer.data() + slot * bytes;
      std::memcpy(at, v.planes[i].data(), bytes);
      EXPECT_TRUE(s->AddSlice(new VxrMemoryRasterImage({0, v.columns - 1}, {0, v.rows - 1},
                                                       {0, v.columns + v.pad - 1}, v.bytes, v.Stride(), at),
                              v.z[i], true, v.isSigned));
    }
    return s;
  };
  struct Shape {
    int columns, rows, canvasWidth;
  };
  const std::vector<Shape> shapes = {{37, 29, 61}, {37, 29, 13}, {37, 29, 5}, {1, 29, 61}, {37, 1, 61}, {4, 4, 61}};
  int drawn = 0;
  std::vector<Geometry> all = geometries;
  all.insert(all.end(), randomPlanes.begin(), randomPlanes.end());
  for (int type = 1; type <= 4; ++type)
    for (const auto& z : slicings)
      for (const Shape& shape : shapes)
        for (std::size_t gi = 0; gi < all.size(); ++gi)
          for (bool cubic : {false, true})
            for (Layout layout : {eOwn, eSideBySide, eFalling, eGap}) {
              const Geometry& g = all[gi];
              if (layout != eOwn && layout != eSideBySide && (type % 2 == 0 || shape.canvasWidth != 61)) continue;
              if (gi >= geometries.size() && layout != eSideBySide) continue;
            TestVolume v;
            v.columns = shape.columns, v.rows = shape.rows, v.pad = 5;
            v.bytes = type <= 2 ? 1 : 2;
            v.isSigned = type % 2 == 1;
            v.z = z;
            const double lo = v.Min(), span = v.Max() - v.Min();
            v.f = [lo, span](double x, double y, double zz) {
              const double h = std::sin(x * 12.9898 + y * 78.233 + zz * 37.719) * 43758.5453;
              return lo + span * (h - std::floor(h));
            };
            v.Fill();
            std::vector<std::uint8_t> buffer;
            auto stack = layout == eOwn ? v.Stack() : laidOut(v, layout, buffer);
            // The plain sampler, the vector one in blocks of eight, and with
            // blocks of sixteen where it has them.
            std::vector<std::uint8_t> canvases[3];
            for (int road = 0; road < 3; ++road) {
              kit3d::testing::UseVectorRoad(road > 0);
              kit3d::testing::UseWideVectorRoad(road == 2);
              Canvas canvas(shape.canvasWidth, 47, v.bytes, -3, 2);
              VxrRenderSpec spec;
              spec.SetCanvas(&canvas.raster);
              spec.SetTransform(g.inverse.Inverse());
              spec.SetBackground(true, VxrPixelVariant(v.bytes * 8, 3));
              std::unique_ptr<VxrImageStackMprRenderer> r(cubic ? new VxrImageStackTriCubicMprRenderer(nullptr)
                                                                : VxrImageStackMprRenderer::Create(nullptr, 0));
              ASSERT_TRUE(r->Draw(*stack, spec));
              canvases[road] = canvas.pixels;
            }
            for (int road = 1; road < 3; ++road)
              EXPECT_EQ(canvases[0], canvases[road])
                  << "type " << type << " " << g.name << " slices " << z.size() << " from " << z.front() << " volume "
                  << shape.columns << "x" << shape.rows << " canvas width " << shape.canvasWidth
                  << (cubic ? " cubic" : " linear") << " layout " << layout << " road " << road;
            ++drawn;
          }
  kit3d::testing::UseVectorRoad(true);
  kit3d::testing::UseWideVectorRoad(true);
  EXPECT_EQ(drawn, 4 * 7 * 6 * (8 * 2 + 4) * 2 + 2 * 7 * 4 * 8 * 2 * 2);
}

// The vector sampler reads its taps as whole dwords: at the last voxels of the
// last slice in memory, a read a byte too far lands past the slices. Slices
// side by side with unpadded rows, the last byte of the one at the highest
// address just before an unreadable page (rising and falling layouts, so
// either end slice is there); canvas rows sweep, a twentieth of a voxel a
// pixel, up to the volume's far column on the rows and slices nearest those
// bytes, where the blocks of eight and of sixteen end. Every road draws what
// the plain sampler draws, and none faults.
TEST(Kit3DRender, VectorSamplerReadsNothingPastTheLastVoxel) {
  if (!kit3d::testing::UseVectorRoad(true)) GTEST_SKIP() << "this processor has no vector sampler";
  for (int bytes : {1, 2})
    for (bool falling : {false, true})
      for (bool cubic : {false, true}) {
        SCOPED_TRACE(::testing::Message() << bytes << " byte(s)" << (falling ? " falling" : " rising")
                                          << (cubic ? " cubic" : " linear"));
        TestVolume v;
        v.columns = 40, v.rows = 9, v.pad = 0, v.bytes = bytes, v.isSigned = false;
        v.z = {0, 1, 2, 3};
        v.f = [](double x, double y, double z) { return 3 * x + 7 * y + 11 * z; };
        v.Fill();
        const std::size_t slot = static_cast<std::size_t>(v.Stride() * v.rows), page = 4096;
        const std::size_t mapped = (4 * slot + page - 1) / page * page;
        auto* region = static_cast<std::uint8_t*>(
            mmap(nullptr, mapped + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(region, MAP_FAILED);
        struct Unmap {
          void* at;
          std::size_t size;
          ~Unmap() { munmap(at, size); }
        } unmap{region, mapped + page};
        ASSERT_EQ(mprotect(region + mapped, page, PROT_NONE), 0);
        std::uint8_t* const first = region + mapped - 4 * slot;
        std::unique_ptr<VxrImageStack> stack(VxrImageStack::Create());
        for (std::size_t i = 0; i < 4; ++i) {
          std::uint8_t* at = first + (falling ? 3 - i : i) * slot;
          std::memcpy(at, v.planes[i].data(), slot);
          ASSERT_TRUE(stack->AddSlice(new VxrMemoryRasterImage({0, v.columns - 1}, {0, v.rows - 1},
                                                               {0, v.columns - 1}, v.bytes, v.Stride(), at),
                                      v.z[i], true, false));
        }
        // Canvas (x, y) -> voxel (x / 20, the rows nearest the last that the
        // sampler's blocks take, z by y from just below the end slice).
        VxrMatrix34 m = VxrMatrix34::Zero();
        m.m[0][0] = 0.05f, m.m[1][2] = 1.0f;
        m.m[1][3] = static_cast<float>(v.rows) - (cubic ? 2.5f : 1.5f);
        m.m[2][1] = falling ? 0.01f : -0.01f;
        m.m[2][3] = falling ? 0.25f : 2.75f;
        std::vector<std::uint8_t> canvases[3];
        for (int road = 0; road < 3; ++road) {
          kit3d::testing::UseVectorRoad(road > 0);
          kit3d::testing::UseWideVectorRoad(road == 2);
          Canvas canvas(v.columns * 20, 5, v.bytes, 0, 0);
          VxrRenderSpec spec;
          spec.SetCanvas(&canvas.raster);
          spec.SetTransform(m.Inverse());
          spec.SetBackground(true, VxrPixelVariant(v.bytes * 8, 3));
          std::unique_ptr<VxrImageStackMprRenderer> r(cubic ? new VxrImageStackTriCubicMprRenderer(nullptr)
                                                            : VxrImageStackMprRenderer::Create(nullptr, 0));
          ASSERT_TRUE(r->Draw(*stack, spec));
          canvases[road] = canvas.pixels;
        }
        EXPECT_EQ(canvases[0], canvases[1]) << "blocks of eight";
        EXPECT_EQ(canvases[0], canvases[2]) << "blocks of sixteen";
      }
  kit3d::testing::UseVectorRoad(true);
  kit3d::testing::UseWideVectorRoad(true);
}

// Stacks the vector sampler cannot address by one base and 32-bit offsets
// (slices of differing strides; slices more than 2 GB apart; slices whose rows
// span more than 2 GB) are drawn by the plain sampler: the same image as a
// stack of the same voxels it can address (as is one whose slices lie at
// falling addresses).
TEST(Kit3DRender, StacksTheVectorSamplerCannotAddressDrawTheirVoxels) {
  TestVolume v;
  v.columns = 40, v.rows = 12, v.pad = 2, v.bytes = 2, v.isSigned = true;
  v.z = {0, 1, 2};
  v.f = [](double x, double y, double z) { return 300 * x - 200 * y + 1000 * z * z + (static_cast<int>(x) % 3) * 77; };
  v.Fill();
  auto draw = [&](const VxrImageStack& stack, bool cubic) {
    Canvas canvas(48, 20, 2, 0, 0);
    VxrRenderSpec spec;
    spec.SetCanvas(&canvas.raster);
    spec.SetTransform((VxrMatrix34::Rotation(VxrXAxis, 0.2f) * VxrMatrix34::Translation({0.3f, 0.4f, 0.7f})).Inverse());
    spec.SetBackground(true, VxrPixelVariant(16, 0));
    std::unique_ptr<VxrImageStackMprRenderer> r(cubic ? new VxrImageStackTriCubicMprRenderer(nullptr)
                                                      : VxrImageStackMprRenderer::Create(nullptr, 0));
    EXPECT_TRUE(r->Draw(stack, spec));
    return canvas.pixels;
  };
  // Slice i copied to at[i], its rows strides[i] bytes apart.
  auto stackAt = [&](const std::vector<std::uint8_t*>& at, const std::vector<std::ptrdiff_t>& strides) {
    std::unique_ptr<VxrImageStack> s(VxrImageStack::Create());
    for (std::size_t i = 0; i < v.z.size(); ++i) {
      const std::ptrdiff_t stride = strides[i];
      for (int y = 0; y < v.rows; ++y)
        std::memcpy(at[i] + y * stride, v.planes[i].data() + y * v.Stride(), static_cast<std::size_t>(v.columns) * 2);
      const int padded = static_cast<int>(std::min<std::ptrdiff_t>(stride / 2, 1 << 20));
      EXPECT_TRUE(s->AddSlice(new VxrMemoryRasterImage({0, v.columns - 1}, {0, v.rows - 1}, {0, padded - 1}, 2,
                                                       stride, at[i]),
                              v.z[i], true, true));
    }
    return s;
  };
  auto plain = v.Stack();
  std::vector<std::uint8_t> near(3 * 4096);
  auto strides = stackAt({near.data(), near.data() + 4096, near.data() + 8192}, {80, 82, 86});
  std::vector<std::uint8_t> falling(3 * 4096);
  auto downwards = stackAt({falling.data() + 8192, falling.data() + 4096, falling.data()}, {80, 80, 80});
  // Address space reserved, only the pages the rows lie in made usable.
  struct Space {
    void* at = MAP_FAILED;
    std::size_t size = 0;
    ~Space() {
      if (at != MAP_FAILED) munmap(at, size);
    }
  };
  constexpr std::size_t page = 4096;
  auto reserve = [&](Space& space, std::size_t sliceBytes, std::ptrdiff_t stride, std::vector<std::uint8_t*>& slices) {
    space.size = 3 * sliceBytes;
    space.at = mmap(nullptr, space.size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(space.at, MAP_FAILED);
    for (std::size_t i = 0; i < 3; ++i) {
      slices.push_back(static_cast<std::uint8_t*>(space.at) + i * sliceBytes);
      for (int y = 0; y < (stride > static_cast<std::ptrdiff_t>(page) ? v.rows : 1); ++y)
        ASSERT_EQ(mprotect(slices.back() + y * stride, page, PROT_READ | PROT_WRITE), 0);
    }
  };
  // Slices 1.5 GB apart (the third 3 GB above the first).
  Space apart;
  std::vector<std::uint8_t*> far;
  reserve(apart, std::size_t{3} << 29, 80, far);
  auto distant = stackAt(far, {80, 80, 80});
  // Rows 200 MB apart: a slice spans 2.2 GB.
  Space tall;
  const std::ptrdiff_t rowApart = std::ptrdiff_t{200} << 20;
  std::vector<std::uint8_t*> spread;
  reserve(tall, static_cast<std::size_t>(rowApart) * (static_cast<std::size_t>(v.rows) + 1), rowApart, spread);
  auto wide = stackAt(spread, {rowApart, rowApart, rowApart});
  for (bool cubic : {false, true}) {
    SCOPED_TRACE(cubic ? "cubic" : "linear");
    const auto expected = draw(*plain, cubic);
    EXPECT_EQ(draw(*downwards, cubic), expected) << "slices at falling addresses";
    EXPECT_EQ(draw(*strides, cubic), expected) << "differing strides";
    EXPECT_EQ(draw(*distant, cubic), expected) << "slices 1.5 GB apart";
    EXPECT_EQ(draw(*wide, cubic), expected) << "rows 200 MB apart";
  }
}

}  // namespace

namespace {

// Several planes drawn in one pass: each canvas is the canvas Draw gives for
// its spec, byte for byte, whatever the geometry (tilted, off every edge, on
// the volume's axes, rows across the slices), the type, the interpolation,
// the slicing (one slice too), the thread count and the number of planes; a
// set of specs DrawLayers cannot draw leaves every canvas untouched.
TEST(Kit3DRender, LayersDrawWhatEachDrawDraws) {
  auto shifted = [](VxrMatrix34 m, float x, float y, float z) {
    m.m[0][3] = x, m.m[1][3] = y, m.m[2][3] = z;
    return m;
  };
  VxrMatrix34 across = VxrMatrix34::Zero(), zoom = VxrMatrix34::Identity();
  across.m[2][0] = 1, across.m[1][1] = 1, across.m[0][2] = 1;
  zoom.m[0][0] = 0.37f, zoom.m[1][1] = 0.41f;
  const VxrMatrix34 tilt = VxrMatrix34::Rotation(VxrYAxis, 0.35f) * VxrMatrix34::Rotation(VxrXAxis, 0.52f);
  const VxrMatrix34 sheared = VxrMatrix34::Rotation(VxrZAxis, 0.3f) * VxrMatrix34::Shear(VxrZAxis, 0.2f, -0.1f);
  struct Geometry {
    const char* name;
    VxrMatrix34 inverse;  // canvas to volume voxels; layer k is k steps along its third column
    float step;
  };
  const std::vector<Geometry> geometries = {
      {"oblique", shifted(tilt, -4.0f, -6.0f, -1.0f), 1.0f},
      {"oblique sheared, half steps", shifted(sheared, 2.0f, -3.0f, 0.5f), 0.5f},
      {"past every edge", shifted(tilt * zoom * VxrMatrix34::Rotation(VxrZAxis, 0.9f), -9.0f, -7.0f, -3.0f), 1.5f},
      {"axial between slices", shifted(VxrMatrix34::Identity(), 0.3f, 0.6f, -0.75f), 0.75f},
      {"rows across the slices", shifted(across, 30.0f, 0.0f, 0.0f), -3.0f},
  };
  const std::vector<std::vector<float>> slicings = {{0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 0.5f, 2, 2.7f, 5, 8}, {4}};
  auto renderer = [](bool cubic) {
    return std::unique_ptr<VxrImageStackMprRenderer>(cubic ? new VxrImageStackTriCubicMprRenderer(nullptr)
                                                           : VxrImageStackMprRenderer::Create(nullptr, 0));
  };
  for (int type = 1; type <= 4; ++type)
    for (const auto& z : slicings) {
      TestVolume v;
      v.columns = 37, v.rows = 29, v.pad = 5;
      v.bytes = type <= 2 ? 1 : 2;
      v.isSigned = type % 2 == 1;
      v.z = z;
      const double lo = v.Min(), span = v.Max() - v.Min();
      v.f = [lo, span](double x, double y, double zz) {
        const double h = std::sin(x * 12.9898 + y * 78.233 + zz * 37.719) * 43758.5453;
        return lo + span * (h - std::floor(h));
      };
      v.Fill();
      auto stack = v.Stack();
      for (const Geometry& g : geometries)
        for (bool cubic : {false, true})
          for (int threads : {1, 3})
            for (int count : {2, 7, kVxrMaxLayers}) {
              SCOPED_TRACE(testing::Message() << "type " << type << " " << g.name << " slices " << z.size()
                                              << (cubic ? " cubic" : " linear") << " threads " << threads
                                              << " layers " << count);
              VxrSetRenderThreads(threads);
              std::vector<std::unique_ptr<Canvas>> canvases;
              std::vector<VxrRenderSpec> specs(static_cast<std::size_t>(count));
              std::vector<const VxrRenderSpec*> list;
              for (int k = 0; k < count; ++k) {
                const float t = k * g.step;
                const VxrMatrix34 inverse = shifted(g.inverse, g.inverse.m[0][3] + t * g.inverse.m[0][2],
                                                    g.inverse.m[1][3] + t * g.inverse.m[1][2],
                                                    g.inverse.m[2][3] + t * g.inverse.m[2][2]);
                canvases.push_back(std::make_unique<Canvas>(61, 47, v.bytes, -3, 2));
                VxrRenderSpec& spec = specs[static_cast<std::size_t>(k)];
                spec.SetCanvas(&canvases.back()->raster);
                spec.SetTransform(inverse.Inverse());
                spec.SetBackground(true, VxrPixelVariant(v.bytes * 8, 3));
                list.push_back(&spec);
              }
              ASSERT_TRUE(renderer(cubic)->DrawLayers(*stack, list.data(), count));
              for (int k = 0; k < count; ++k) {
                Canvas alone(61, 47, v.bytes, -3, 2);
                VxrRenderSpec spec = specs[static_cast<std::size_t>(k)];
                spec.SetCanvas(&alone.raster);
                ASSERT_TRUE(renderer(cubic)->Draw(*stack, spec));
                ASSERT_EQ(canvases[static_cast<std::size_t>(k)]->pixels, alone.pixels) << "layer " << k;
              }
            }
    }
  VxrSetRenderThreads(0);

  // What DrawLayers refuses, before it draws anything.
  TestVolume v;
  v.z = {0, 1, 2};
  v.f = [](double x, double y, double z) { return 10 * x + y + z; };
  v.Fill();
  auto stack = v.Stack();
  Canvas a(20, 10, 2, 0, 0), b(20, 10, 2, 0, 0), narrow(19, 10, 2, 0, 0), shifted_(20, 10, 2, 1, 0),
      bytes(20, 10, 1, 0, 0);
  const std::vector<std::uint8_t> untouched = a.pixels;
  auto spec = [](Canvas& c, std::int32_t bg = 0, bool singular = false) {
    VxrRenderSpec s;
    s.SetCanvas(&c.raster);
    s.SetBackground(true, VxrPixelVariant(16, bg));
    s.SetTransform(singular ? VxrMatrix34::Zero() : VxrMatrix34::Identity());
    return s;
  };
  const VxrRenderSpec sa = spec(a), sb = spec(b), sNarrow = spec(narrow), sShifted = spec(shifted_),
                      sBytes = spec(bytes), sOtherBackground = spec(b, 7), sSingular = spec(b, 0, true);
  const std::vector<std::pair<const char*, std::vector<const VxrRenderSpec*>>> refused = {
      {"no specs", {}},
      {"more than the most", std::vector<const VxrRenderSpec*>(kVxrMaxLayers + 1, &sa)},
      {"a narrower canvas", {&sa, &sNarrow}},
      {"a canvas elsewhere", {&sa, &sShifted}},
      {"another pixel size", {&sa, &sBytes}},
      {"another background", {&sa, &sOtherBackground}},
      {"a singular transform", {&sa, &sSingular}},
      {"a null spec", {&sa, nullptr}},
  };
  auto r = renderer(false);
  for (const auto& [name, list] : refused) {
    EXPECT_FALSE(r->DrawLayers(*stack, list.data(), static_cast<int>(list.size()))) << name;
    EXPECT_EQ(a.pixels, untouched) << name;
  }
  const VxrRenderSpec* both[] = {&sa, &sb};
  EXPECT_TRUE(r->DrawLayers(*stack, both, 2));
  EXPECT_NE(a.pixels, untouched);
}

}  // namespace
