// Validation of a series into volume-ready subsets, against the floor of what
// any geometric slice sorter must do: a stable sort of the same origins by
// their projection on the slice normal and one pass that splits where the step
// changes (DICOM toolkits have no such sorter, so the floor is the peer).
#include <Quorrin/Zek3DValidation.h>
#include <Volteth/testing/SliceBuilder.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <numeric>
#include <random>
#include <vector>

// Counts heap allocations so the benchmark can report them per slice. (g++
// pairs the inlined malloc with the replaced delete and warns wrongly.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::size_t g_allocations = 0;

void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using zek::imaging::CSliceSetBuilder;
using zek::imaging::SliceParams;
using Vec = std::array<double, 3>;

enum Scenario { kShuffledSorted = 0, kInterleaved = 1, kGantryTilt = 2, kDuplicates = 3 };

struct Series {
  std::unique_ptr<CSliceSetBuilder> builder;
  std::vector<Vec> origins;
  std::vector<int> frame;  // 0 or 1
  Vec normal{0, 0, 1};
  tagSZek3DValidationInfo settings{};
};

Series Make(Scenario scenario, int n) {
  Series s;
  s.builder = std::make_unique<CSliceSetBuilder>();
  std::vector<SliceParams> slices;
  std::mt19937 random(42);
  for (int i = 0; i < n; ++i) {
    SliceParams slice;
    switch (scenario) {
      case kShuffledSorted:
        slice = slice.At(0, 0, i * 0.625);
        break;
      case kInterleaved:
        slice = slice.At(0, 0, (i / 2) * 1.25 + (i % 2) * 0.5).Frame(i % 2 ? "1.2.3.2" : "1.2.3.1");
        break;
      case kGantryTilt:
        slice = slice.At(0, i * 0.2, i * 0.625);
        break;
      case kDuplicates:
        slice = slice.At(0, 0, i * 0.625);
        break;
    }
    slices.push_back(slice);
    if (scenario == kDuplicates && random() % 100 == 0) slices.push_back(slice);
  }
  if (scenario == kShuffledSorted || scenario == kDuplicates) std::shuffle(slices.begin(), slices.end(), random);
  for (const SliceParams& slice : slices) {
    s.builder->Add(slice);
    s.origins.push_back(slice.position);
    s.frame.push_back(slice.frameOfReference == "1.2.3.2");
  }
  s.settings.m_eSortType = (scenario == kShuffledSorted || scenario == kDuplicates) ? eSortByImagePosition : eNoSort;
  s.settings.m_bSortAscending = 1;
  s.settings.m_dVectorModuleAbsolutePrecisionTolerance = 0.01;
  s.settings.m_dVectorAngleAbsolutePrecisionTolerance = 1.0;
  s.settings.m_bAcceptGantryTilt = scenario == kGantryTilt;
  s.settings.m_dGantryTiltAnglePrecisionTolerance = 30.0;
  return s;
}

const char* Name(Scenario s) {
  static const char* names[] = {"shuffled+sorted", "interleaved", "gantry tilt", "1% duplicates"};
  return names[s];
}

void BM_Validate(benchmark::State& state) {
  const auto scenario = static_cast<Scenario>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  Series s = Make(scenario, n);
  CZek3DValidation validation(s.settings);
  std::size_t allocations = 0;
  int volumes = 0;
  for (auto _ : state) {
    std::size_t before = g_allocations;
    bool ok = validation.Validate(&s.builder->Set());
    allocations = g_allocations - before;
    benchmark::DoNotOptimize(ok);
    volumes = validation.GetOutputCollectionCount();
  }
  state.SetLabel(Name(scenario));
  state.counters["volumes"] = volumes;
  state.counters["allocs/slice"] = static_cast<double>(allocations) / s.origins.size();
}

// The floor: per frame of reference, a stable sort by projection on the
// normal, then one pass that starts a new volume where the step changes.
__attribute__((noinline)) int FloorVolumes(const Series& s) {
  const double tolerance = s.settings.m_dVectorModuleAbsolutePrecisionTolerance;
  int volumes = 0;
  for (int f = 0; f < 2; ++f) {
    std::vector<std::pair<double, int>> keyed;
    keyed.reserve(s.origins.size());
    for (std::size_t i = 0; i < s.origins.size(); ++i) {
      if (s.frame[i] != f) continue;
      const Vec& p = s.origins[i];
      keyed.emplace_back(p[0] * s.normal[0] + p[1] * s.normal[1] + p[2] * s.normal[2], static_cast<int>(i));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t runStart = 0;
    for (std::size_t i = 1; i + 1 < keyed.size(); ++i) {
      double reference = keyed[runStart + 1].first - keyed[runStart].first;
      double step = keyed[i + 1].first - keyed[i].first;
      if (std::fabs(step - reference) > tolerance) {
        volumes += i + 1 - runStart >= 2;
        runStart = i + 1;
      }
    }
    if (keyed.size() - runStart >= 2) ++volumes;
  }
  return volumes;
}

void BM_Floor(benchmark::State& state) {
  const auto scenario = static_cast<Scenario>(state.range(0));
  Series s = Make(scenario, static_cast<int>(state.range(1)));
  int volumes = 0;
  for (auto _ : state) {
    volumes = FloorVolumes(s);
    benchmark::DoNotOptimize(volumes);
  }
  state.SetLabel(Name(scenario));
  state.counters["volumes"] = volumes;
}

void Cases(benchmark::internal::Benchmark* b) {
  for (int scenario = 0; scenario < 4; ++scenario) {
    for (int n : {3000, 10000}) b->Args({scenario, n});
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Validate)->Apply(Cases);
BENCHMARK(BM_Floor)->Apply(Cases);

}  // namespace

BENCHMARK_MAIN();
