// Multi-planar reconstruction of a 512 x 512 x 500 signed 16-bit volume: the
// kit's reslicing draw and the engine's GetOutputImageDataAt, side by side with
// VTK's vtkImageReslice (same axes, extent, interpolation and threads) when the
// benchmark was built with it; a plain copy of the volume is the bandwidth
// reference, on one thread and on eight. ZEK_MPR_BENCH_SIZE=<columns>x<rows>x<slices>
// shrinks the volume (for a profile under callgrind).
#include <Kit3D/VxrImage.h>
#include <Miravel/MiravelC.h>
#include <Volteth/testing/SliceBuilder.h>
#include <win32/env.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(ZEK_WITH_VTK)
#include <vtkImageData.h>
#include <vtkImageReslice.h>
#include <vtkMatrix4x4.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkShortArray.h>
#endif

namespace {

// Times reslicing of one generated volume through the kit's renderer, through the engine and, when
// built in, through VTK, with a plain copy as reference. The size is read once at start, and
// VolumeData() fills a single buffer that all scenes share and must not change. Each scene object
// does its setup in the constructor, so the loops time mainly the drawing. Turn() gives all of
// them the same rotation, and OutputBox() gives the kit and VTK the same output extent. Cases()
// runs each slice and volume benchmark over orientation, interpolation and thread count.
struct Size {
  int columns = 512, rows = 512, slices = 500;
  Size() {
    const std::optional<std::string> v = zek::GetEnvironmentString("ZEK_MPR_BENCH_SIZE");
    int c = 0, r = 0, s = 0;
    // All three numbers must parse and lie in 8..4096, otherwise the defaults stay as a whole:
    // "64x64x32" is taken, while "64x64" yields only two numbers and leaves 512 x 512 x 500.
    if (v && std::sscanf(v->c_str(), "%dx%dx%d", &c, &r, &s) == 3 && c >= 8 && r >= 8 && s >= 8 && c <= 4096 && r <= 4096 &&
        s <= 4096)
      columns = c, rows = r, slices = s;
  }
};
// Must stay above the next line: globals of one source file are initialized in the order they are
// defined, and kColumns, kRows and kSlices read kSize.
const Size kSize;
const int kColumns = kSize.columns, kRows = kSize.rows, kSlices = kSize.slices;
constexpr double kPi = 3.141592653589793;

// The volume: a smooth pattern with some detail, one contiguous buffer.
const std::vector<std::int16_t>& VolumeData() {
  static const std::vector<std::int16_t> data = [] {
    // The cast makes the product 64-bit; 4096 x 4096 x 4096 would overflow an int.
    std::vector<std::int16_t> v(static_cast<std::size_t>(kColumns) * kRows * kSlices);
    std::size_t i = 0;
    // x runs fastest, then y, then z, so slice z begins at element z * kColumns * kRows; the
    // scenes rely on this. At the default size the values lie between -1700 and 1812, well within
    // 16 bits.
    for (int z = 0; z < kSlices; ++z)
      for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < kColumns; ++x)
          v[i++] = static_cast<std::int16_t>(1000 * std::sin(x * 0.05) * std::cos(y * 0.03) + 3 * z - 700 +
                                             ((x ^ y ^ z) & 15));
    return v;
  }();
  return data;
}

// hardware_concurrency() may return 0 when the count is unknown, hence the lower bound of 1. On
// four cores a request for 8 gives 4, so a case labelled 8 threads may run on fewer.
int Threads(int wanted) {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::min(wanted, cores);
}

enum Orientation { eOblique, eSagittal, eAxial };

VxrMatrix34 Turn(Orientation o) {
  switch (o) {
    case eOblique:
      return VxrMatrix34::Rotation(VxrYAxis, static_cast<float>(20 * kPi / 180)) *
             VxrMatrix34::Rotation(VxrXAxis, static_cast<float>(30 * kPi / 180));
    case eSagittal: {
      // Maps (x, y, z) to (z, y, -x). With exact elements the corners stay whole numbers; a
      // rounded 510.99997 would be cut to 510 in OutputBox() and lose a row of voxels.
      VxrMatrix34 m = VxrMatrix34::Zero();  // the exact quarter turn about y
      m.m[0][2] = 1, m.m[1][1] = 1, m.m[2][0] = -1;
      return m;
    }
    default: return VxrMatrix34::Identity();
  }
}

// The output box (as the engine computes it) of the turned volume.
struct Box {
  // Both ends are inclusive, hence the + 1 in the sizes: the default volume in the sagittal turn
  // has x 0..499, y 0..511 and z -511..0, which makes 500 x 512 x 512.
  int x0, x1, y0, y1, z0, z1;
  int Width() const { return x1 - x0 + 1; }
  int Height() const { return y1 - y0 + 1; }
  int Depth() const { return z1 - z0 + 1; }
};

Box OutputBox(const VxrMatrix34& t) {
  float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
  for (int k = 0; k < 8; ++k) {
    // The bits of k choose the corner: k = 5 (binary 101) takes the last column, row 0 and the
    // last slice. A linear map has its extremes at the corners, so these eight points are enough.
    const VxrVector3 p = t.Transform({(k & 1) ? kColumns - 1.0f : 0.0f, (k & 2) ? kRows - 1.0f : 0.0f,
                                      (k & 4) ? kSlices - 1.0f : 0.0f});
    for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
  }
  // The casts cut towards zero, so -3.7 becomes -3 and 3.7 becomes 3. Bounds on either side of
  // zero thus stay inside the exact extent.
  return {static_cast<int>(lo[0]), static_cast<int>(hi[0]), static_cast<int>(lo[1]),
          static_cast<int>(hi[1]), static_cast<int>(lo[2]), static_cast<int>(hi[2])};
}

// ---------------------------------------------------------------- the kit's draw

struct KitScene {
  std::unique_ptr<VxrImageStack> stack{VxrImageStack::Create()};
  Box box{};
  VxrMatrix34 turn;
  std::vector<std::int16_t> canvasPixels;
  VxrMemoryRasterImage canvas{{0, 0}, {0, 0}, {0, 0}, 2, 2, nullptr};
  VxrRenderSpec spec;

  explicit KitScene(Orientation o) : turn(Turn(o)) {
    auto* base = const_cast<std::int16_t*>(VolumeData().data());
    for (int z = 0; z < kSlices; ++z) {
      auto* r = new VxrMemoryRasterImage({0, kColumns - 1}, {0, kRows - 1}, {0, kColumns - 1}, 2, kColumns * 2,
                                         base + static_cast<std::size_t>(z) * kColumns * kRows);
      // The slice position is the bare index, so the stack lies in voxel coordinates, the same
      // ones OutputBox() uses.
      stack->AddSlice(r, static_cast<float>(z), true, true);
    }
    box = OutputBox(turn);
    // Sized before SetRaster() takes the address; the canvas draws into this memory, so the vector
    // must not be resized afterwards.
    canvasPixels.resize(static_cast<std::size_t>(box.Width()) * box.Height());
    canvas.SetRaster({0, box.Width() - 1}, {0, box.Height() - 1}, {0, box.Width() - 1}, 2, box.Width() * 2,
                     canvasPixels.data());
    spec.SetCanvas(&canvas);
    // The background is the 16-bit pattern of -1024, that is 0xFC00 or 64512. Read back as signed
    // pixels it is -1024 again, the level VTK gets too, and the comparison in BM_VtkSlice skips
    // it.
    spec.SetBackground(true, VxrPixelVariant(16, -1024 & 0xFFFF));
  }
  // Turns the volume first, then shifts it so that the corner of the box falls on canvas pixel (0,
  // 0) and output slice z on depth 0. In the default sagittal case the middle slice is (-511 + 0)
  // / 2 = -255, so the shift in z is +255.
  void Draw(VxrImageStackMprRenderer& r, int z) {
    spec.SetTransform(VxrMatrix34::Translation({static_cast<float>(-box.x0), static_cast<float>(-box.y0),
                                                static_cast<float>(-z)}) *
                      turn);
    r.Draw(*stack, spec);
  }
};

std::unique_ptr<VxrImageStackMprRenderer> Renderer(bool cubic) {
  return std::unique_ptr<VxrImageStackMprRenderer>(cubic ? new VxrImageStackTriCubicMprRenderer(nullptr)
                                                         : VxrImageStackMprRenderer::Create(nullptr, 0));
}

// args: orientation, cubic, threads
void BM_KitSlice(benchmark::State& state) {
  KitScene scene(static_cast<Orientation>(state.range(0)));
  VxrSetRenderThreads(Threads(static_cast<int>(state.range(2))));
  auto r = Renderer(state.range(1) != 0);
  const int z = (scene.box.z0 + scene.box.z1) / 2;
  for (auto _ : state) {
    scene.Draw(*r, z);
    benchmark::DoNotOptimize(scene.canvasPixels.data());
  }
}

void BM_KitVolume(benchmark::State& state) {
  KitScene scene(static_cast<Orientation>(state.range(0)));
  VxrSetRenderThreads(Threads(static_cast<int>(state.range(2))));
  auto r = Renderer(state.range(1) != 0);
  for (auto _ : state)
    for (int z = scene.box.z0; z <= scene.box.z1; ++z) {
      scene.Draw(*r, z);
      benchmark::DoNotOptimize(scene.canvasPixels.data());
    }
  // One iteration draws the whole box; dividing its time by this count gives the time per slice.
  state.counters["slices"] = scene.box.Depth();
}

// ---------------------------------------------------------------- the engine

struct EngineScene {
  // The engine is given pointers to the builder's set and to the images. Members are destroyed in
  // reverse order, so keeping engine last makes it go before the data it points to.
  zek::imaging::CSliceSetBuilder builder;
  std::vector<std::unique_ptr<CZekIPData>> images;
  CMiravelC engine;

  EngineScene(Orientation o, bool cubic) {
    // Pixel spacing and slice distance are both 0.5, so the voxels are cubes and a rotation in
    // space equals the one the kit does on voxel indices.
    for (int z = 0; z < kSlices; ++z)
      builder.Add(zek::imaging::SliceParams().Size(kRows, kColumns).Spacing(0.5).At(0, 0, z * 0.5));
    auto* base = const_cast<std::int16_t*>(VolumeData().data());
    for (int z = 0; z < kSlices; ++z) {
      BYTE* plane = reinterpret_cast<BYTE*>(base + static_cast<std::size_t>(z) * kColumns * kRows);
      tagSZekIPDataBuildInfo build{};
      build.m_ppExternalData = &plane;
      images.push_back(std::make_unique<CZekIPData>(SignedWordMonochrome, kRows, kColumns, 1, build, true));
    }
    tagSMiravelInfo info{};
    info.m_eInterpolationType = cubic ? eMPRCubicInterpolation : eMPRLinearInterpolation;
    // Output slices are one pixel apart, matching the step of 1 in z of BM_KitVolume.
    info.m_OutputIntersliceType = PixelDistance;
    info.m_nInterSliceDistancePixels = 1;
    info.m_InputType = TransformMatrix;
    const VxrMatrix34 t = Turn(o);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) info.m_pdRotationMatrix[r][c] = t.m[r][c];
    // The output takes the modality over from the first slice.
    static const char modality[16] = "CT";
    // The full 16-byte buffer is passed, zero padding included, not just the two letters. The loop
    // below gives the element to every slice before Initialize() is handed the set.
    CZekIPPElement m(EZekIPPTypeModality, modality, sizeof modality);
    for (UINT i = 0; i < builder.Set().GetNumberOfImageInfo(); ++i) {
      CZekIPPCollection* c = nullptr;
      builder.Set().GetOriginalImageInfoAt(i, nullptr, &c);
      c->AddElement(&m, false, false);
    }
    engine.Initialize(info, &builder.Set());
    engine.ComputeOutputIPPElements();
  }
  // Kept apart from the constructor so that BM_EngineSetImageData can time it alone and the slice
  // benchmarks can leave it out.
  void Load() {
    for (int z = 0; z < kSlices; ++z) engine.SetImageData(z, images[static_cast<std::size_t>(z)].get());
  }
};

void BM_EngineSlice(benchmark::State& state) {
  EngineScene scene(static_cast<Orientation>(state.range(0)), state.range(1) != 0);
  VxrSetRenderThreads(Threads(static_cast<int>(state.range(2))));
  scene.Load();
  const int middle = static_cast<int>(scene.engine.GetOutputCollectionCount() / 2);
  for (auto _ : state) {
    CZekIPData* out = nullptr;
    // Each call hands over a new image that the caller deletes, so the timed pass covers its
    // creation and its deletion.
    scene.engine.GetOutputImageDataAt(middle, &out);
    delete out;
  }
}

// The first slice after loading: renderer, canvas and stack lock made on the way.
void BM_EngineFirstSlice(benchmark::State& state) {
  VxrSetRenderThreads(Threads(static_cast<int>(state.range(2))));
  for (auto _ : state) {
    // A new scene is needed in every pass, because a second slice from the same engine would find
    // the renderer and canvas already made. Building and destroying the scene happen with the
    // clock stopped.
    state.PauseTiming();
    auto scene = std::make_unique<EngineScene>(static_cast<Orientation>(state.range(0)), state.range(1) != 0);
    scene->Load();
    const int middle = static_cast<int>(scene->engine.GetOutputCollectionCount() / 2);
    state.ResumeTiming();
    CZekIPData* out = nullptr;
    scene->engine.GetOutputImageDataAt(middle, &out);
    delete out;
    state.PauseTiming();
    scene.reset();
    state.ResumeTiming();
  }
}

void BM_EngineVolume(benchmark::State& state) {
  EngineScene scene(static_cast<Orientation>(state.range(0)), state.range(1) != 0);
  VxrSetRenderThreads(Threads(static_cast<int>(state.range(2))));
  scene.Load();
  const int n = static_cast<int>(scene.engine.GetOutputCollectionCount());
  for (auto _ : state)
    for (int i = 0; i < n; ++i) {
      CZekIPData* out = nullptr;
      scene.engine.GetOutputImageDataAt(i, &out);
      delete out;
    }
  state.counters["slices"] = n;
}

void BM_EngineSetImageData(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto scene = std::make_unique<EngineScene>(eAxial, false);
    state.ResumeTiming();
    scene->Load();
    state.PauseTiming();
    scene.reset();
    state.ResumeTiming();
  }
}

// ---------------------------------------------------------------- the copy

// The copy in as many equal parts as threads, one per thread.
void CopyVolume(benchmark::State& state, int wanted) {
  const auto& v = VolumeData();
  // The vector is zero-filled here, so its memory pages are already in place and the loop does not
  // time their first use.
  std::vector<std::int16_t> copy(v.size());
  const int threads = Threads(wanted);
  auto part = [&](int i) {
    // Multiplying before dividing makes the parts meet without gap or overlap: 10 elements on 3
    // threads give 0..3, 3..6 and 6..10, each end exclusive.
    const std::size_t from = v.size() * i / threads, to = v.size() * (i + 1) / threads;
    std::memcpy(copy.data() + from, v.data() + from, (to - from) * sizeof v[0]);
  };
  for (auto _ : state) {
    // Threads are started and joined in every pass, and that cost is part of the time. The calling
    // thread copies part 0 itself, so with one thread no helper is started.
    std::vector<std::thread> helpers;
    for (int i = 1; i < threads; ++i) helpers.emplace_back(part, i);
    part(0);
    for (std::thread& t : helpers) t.join();
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * v.size() * sizeof v[0]));
}

// Separate names: the table pairs the engine's volume with the one-thread copy.
void BM_VolumeCopy(benchmark::State& state) { CopyVolume(state, 1); }
void BM_VolumeCopyOn8Threads(benchmark::State& state) { CopyVolume(state, 8); }

// ---------------------------------------------------------------- VTK

#if defined(ZEK_WITH_VTK)
struct VtkScene {
  vtkNew<vtkImageData> image;
  vtkNew<vtkImageReslice> reslice;
  Box box{};

  VtkScene(Orientation o, bool cubic, int threads, bool wholeVolume) {
    image->SetDimensions(kColumns, kRows, kSlices);
    vtkNew<vtkShortArray> scalars;
    // The final argument 1 tells VTK not to free the array; the buffer belongs to VolumeData().
    scalars->SetArray(const_cast<std::int16_t*>(VolumeData().data()),
                      static_cast<vtkIdType>(VolumeData().size()), 1);
    image->GetPointData()->SetScalars(scalars);
    const VxrMatrix34 t = Turn(o);
    box = OutputBox(t);
    // Turn() leads from the volume to the output, while VTK's reslice axes lead from the output
    // back to the input, hence the inverse.
    const VxrMatrix34 inv = t.Inverse();
    // Output (x, y, z) in canvas coordinates to input voxel coordinates.
    vtkNew<vtkMatrix4x4> axes;
    // Only three rows are copied; the fourth keeps the 0 0 0 1 of the identity that a new
    // vtkMatrix4x4 holds.
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) axes->SetElement(r, c, inv.m[r][c]);
    reslice->SetInputData(image);
    reslice->SetResliceAxes(axes);
    reslice->SetOutputSpacing(1, 1, 1);
    // Puts output pixel (0, 0) on the corner of the box, as the kit's shift does. The z origin
    // stays 0 so that the z extents below can be the box's own slice numbers, negative ones
    // included.
    reslice->SetOutputOrigin(box.x0, box.y0, 0);
    const int z = (box.z0 + box.z1) / 2;
    if (wholeVolume)
      reslice->SetOutputExtent(0, box.Width() - 1, 0, box.Height() - 1, box.z0, box.z1);
    else
      reslice->SetOutputExtent(0, box.Width() - 1, 0, box.Height() - 1, z, z);
    reslice->SetBackgroundLevel(-1024);
    if (cubic)
      reslice->SetInterpolationModeToCubic();
    else
      reslice->SetInterpolationModeToLinear();
    reslice->SetNumberOfThreads(threads);
    // With SMP off, VTK splits the work by the thread number set above.
    reslice->SetEnableSMP(false);
  }
  void Run() {
    // Without this, Update() would find the output up to date and do nothing from the second pass
    // on.
    reslice->Modified();
    reslice->Update();
  }
};

void BM_VtkSlice(benchmark::State& state) {
  VtkScene scene(static_cast<Orientation>(state.range(0)), state.range(1) != 0,
                 Threads(static_cast<int>(state.range(2))), false);
  for (auto _ : state) scene.Run();
  // Agreement with the kit's linear draw of the same slice, off the edges.
  if (state.range(1) == 0) {
    KitScene kit(static_cast<Orientation>(state.range(0)));
    auto r = Renderer(false);
    // The same middle slice that VtkScene picks, so the pixels of both images can be compared
    // index by index.
    kit.Draw(*r, (kit.box.z0 + kit.box.z1) / 2);
    const auto* theirs = static_cast<const std::int16_t*>(scene.reslice->GetOutput()->GetScalarPointer());
    int worst = 0;
    for (int y = 2; y < kit.box.Height() - 2; ++y)
      for (int x = 2; x < kit.box.Width() - 2; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * kit.box.Width() + x;
        const int a = kit.canvasPixels[i], b = theirs[i];
        // Edge pixels (either side on the background) are left out.
        if (a == -1024 || b == -1024) continue;
        // Keeps the largest absolute difference of any compared pixel. It is reported as a counter
        // and does not fail the run.
        worst = std::max(worst, std::abs(a - b));
      }
    state.counters["max_diff_vs_kit"] = worst;
  }
}

void BM_VtkVolume(benchmark::State& state) {
  VtkScene scene(static_cast<Orientation>(state.range(0)), state.range(1) != 0,
                 Threads(static_cast<int>(state.range(2))), true);
  for (auto _ : state) scene.Run();
  state.counters["slices"] = scene.box.Depth();
}
#endif

void Cases(benchmark::internal::Benchmark* b) {
  // 3 orientations x 2 interpolations x 2 thread counts give 12 runs per benchmark; {0, 1, 8} is
  // oblique, cubic, 8 threads. The order of the values must match the range(0), range(1) and
  // range(2) read in the benchmarks.
  for (int o : {eOblique, eSagittal, eAxial})
    for (int cubic : {0, 1})
      for (int threads : {1, 8}) b->Args({o, cubic, threads});
  b->ArgNames({"orient", "cubic", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_VolumeCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VolumeCopyOn8Threads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KitSlice)->Apply(Cases);
BENCHMARK(BM_EngineSlice)->Apply(Cases);
BENCHMARK(BM_EngineFirstSlice)->Apply(Cases)->Iterations(2);
// One iteration already goes through every output slice, hundreds of them at the default size.
BENCHMARK(BM_KitVolume)->Apply(Cases)->Iterations(1);
BENCHMARK(BM_EngineVolume)->Apply(Cases)->Iterations(1);
BENCHMARK(BM_EngineSetImageData)->Unit(benchmark::kMillisecond)->Iterations(2);
#if defined(ZEK_WITH_VTK)
BENCHMARK(BM_VtkSlice)->Apply(Cases);
BENCHMARK(BM_VtkVolume)->Apply(Cases)->Iterations(1);
#endif

BENCHMARK_MAIN();
