// The foundation kit's values: configuration variable look-ups (hits over
// 1,000 groups x 10 names against a bare hash-map look-up of the same pair; a
// first look-up against the same level reads made directly) and segmented data
// of 10,000 segments (100 MiB) against one memcpy of the bytes.
#include <benchmark/benchmark.h>

#include <Fendral/ZEKArrayPlus.h>
#include <Fendral/ZEKConfigVariable.h>
#include <druvelle/testing.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using namespace zek::pdo;
using zek::fendral::ZEKConfigVariable;

constexpr int kGroups = 1000;
constexpr int kNames = 10;

struct Pair {
  StringPtr group, name;
};

struct Config {
  Config() {
    // A value in the site level of every tenth group; the rest fall back.
    for (int g = 0; g < kGroups; g += 10) folder.Write("g" + std::to_string(g), 1, "N0=1\nN1=two\n");
    // A group file changed in the last two seconds is read again at every
    // look (its parse is kept once it has settled): unchanged files are measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    ZEKConfigVariable::resetForTesting();
    for (int g = 0; g < kGroups; ++g)
      for (int n = 0; n < kNames; ++n)
        pairs.push_back({Str("g" + std::to_string(g)), Str("N" + std::to_string(n))});
    for (auto& p : pairs) ZEKConfigVariable::variableWithName(p.name, p.group);
  }
  zek::druvelle::ScopedConfigFolder folder;
  std::vector<Pair> pairs;
};

Config& TheConfig() {
  static Config c;
  return c;
}

void BM_ConfigVariableHit(benchmark::State& state) {
  auto& c = TheConfig();
  size_t i = 0;
  for (auto _ : state) {
    const Pair& p = c.pairs[i++ % c.pairs.size()];
    benchmark::DoNotOptimize(ZEKConfigVariable::variableWithName(p.name, p.group));
  }
}
BENCHMARK(BM_ConfigVariableHit);

struct PairHash {
  size_t operator()(const std::pair<std::u16string, std::u16string>& k) const {
    std::hash<std::u16string> h;
    return h(k.first) * 31 + h(k.second);
  }
};

void BM_UnorderedMapHit(benchmark::State& state) {
  auto& c = TheConfig();
  std::unordered_map<std::pair<std::u16string, std::u16string>, int, PairHash> map;
  for (auto& p : c.pairs) map.emplace(std::make_pair(p.group->text(), p.name->text()), 1);
  std::vector<std::pair<std::u16string, std::u16string>> keys;
  for (auto& p : c.pairs) keys.emplace_back(p.group->text(), p.name->text());
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(map.find(keys[i++ % keys.size()]));
}
BENCHMARK(BM_UnorderedMapHit);

// A variable met for the first time: made, with its levels read (2, 1, 0).
void BM_ConfigVariableFirstLookup(benchmark::State& state) {
  auto& c = TheConfig();
  (void)c;
  auto group = Str("g5");
  int n = 0;
  for (auto _ : state) {
    auto name = Str("FRESH" + std::to_string(n++));
    benchmark::DoNotOptimize(ZEKConfigVariable::variableWithName(name, group));
  }
}
BENCHMARK(BM_ConfigVariableFirstLookup);

void BM_CfGetFromDomainDirect(benchmark::State& state) {
  TheConfig();
  std::vector<char*> values(cf_MAX_VALUES);
  int n = 0;
  for (auto _ : state) {
    auto name = Str("DIRECT" + std::to_string(n++));
    std::string utf8 = name->utf8();
    for (int level = 2; level >= 0; --level) {
      int count = 0;
      if (cf_get_from_domain(level, "g5", utf8.c_str(), nullptr, &count, values.data()) == 0 && count > 0) {
        cf_free(values.data(), count);
        break;
      }
    }
    benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(BM_CfGetFromDomainDirect);

constexpr size_t kSegments = 10000;
constexpr size_t kSegmentBytes = 10 * 1024;

ArrayPtr Segments() {
  static ArrayPtr segments = [] {
    auto a = Array::make();
    for (size_t i = 0; i < kSegments; ++i)
      a->add(Data::make(std::vector<uint8_t>(kSegmentBytes, static_cast<uint8_t>(i))));
    return a;
  }();
  return segments;
}

void BM_SegmentedEncode(benchmark::State& state) {
  auto a = Segments();
  for (auto _ : state) benchmark::DoNotOptimize(zek::fendral::segmentedData(*a));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSegments * kSegmentBytes));
}
BENCHMARK(BM_SegmentedEncode)->Unit(benchmark::kMillisecond);

void BM_SegmentedDecode(benchmark::State& state) {
  auto data = zek::fendral::segmentedData(*Segments());
  for (auto _ : state) benchmark::DoNotOptimize(zek::fendral::arrayFromSegmentedData(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSegments * kSegmentBytes));
}
BENCHMARK(BM_SegmentedDecode)->Unit(benchmark::kMillisecond);

// One copy of the same bytes into a new buffer.
void BM_MemcpySegmentBytes(benchmark::State& state) {
  std::vector<uint8_t> from(kSegments * kSegmentBytes, 7);
  for (auto _ : state) {
    std::vector<uint8_t> to(from.size());
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSegments * kSegmentBytes));
}
BENCHMARK(BM_MemcpySegmentBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
