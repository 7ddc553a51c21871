// The foundation kit's file and text paths against plain peers:
// - a file wrapper save of 1,000 unchanged 16 KiB components plus one changed,
//   against `cp -a` of the same folder;
// - a token stream over 10 MB of text against a bare split at white space;
// - a string tally of 1 million counts over 10,000 strings against an
//   unordered_map<u16string, uint32_t>.
#include <benchmark/benchmark.h>

#include <Fendral/ZEKFileWrapper.h>
#include <Fendral/ZEKStringTally.h>
#include <Fendral/ZEKTokenStream.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace fs = std::filesystem;
using namespace zek::pdo;

namespace {

// The scratch folder, removed by the same static that holds its path: a
// separate clean-up object would outlive the path (statics end in reverse
// order of construction) and read it after its end.
struct ScratchFolder {
  fs::path path = fs::temp_directory_path() / ("zek-fendral-bench-" + std::to_string(::getpid()));
  ScratchFolder() { fs::create_directories(path); }
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& Scratch() {
  static const ScratchFolder folder;
  return folder.path;
}

// A document of 1,000 components of 16 KiB.
std::string MakeDocument(const std::string& name) {
  std::string doc = (Scratch() / name).string();
  fs::remove_all(doc);
  fs::create_directories(doc);
  std::string bytes(16 * 1024, 'x');
  for (int i = 0; i < 1000; ++i) std::ofstream(doc + "/part" + std::to_string(i) + ".bin", std::ios::binary) << bytes;
  return doc;
}

void BM_WrapperSaveOneChanged(benchmark::State& state) {
  std::string doc = MakeDocument("wrapper");
  auto data = Data::make(std::vector<uint8_t>(16 * 1024, 'y'));
  for (auto _ : state) {
    auto w = ZEKFileWrapper::wrapperWithExistingFile(doc);
    w->setObject(data, "changed", "bin");
    w->save();
  }
}
BENCHMARK(BM_WrapperSaveOneChanged)->Unit(benchmark::kMillisecond);

void BM_CpArchive(benchmark::State& state) {
  std::string doc = MakeDocument("cp");
  std::string copy = (Scratch() / "cp-copy").string();
  std::string command = "cp -a '" + doc + "' '" + copy + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp -a failed");
    state.PauseTiming();
    fs::remove_all(copy);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CpArchive)->Unit(benchmark::kMillisecond);

// About 10 MB of text (5 million UTF-16 units) of words, numbers, punctuation,
// quoted strings and comments.
const std::u16string& Text() {
  static const std::u16string text = [] {
    std::mt19937 rng(7);
    const char16_t* words[] = {u"alpha", u"beta_2", u"x.y[3]", u"{", u"}", u":", u"\"two words\"", u"12345",
                               u"gamma", u"#note\n", u"-", u"delta"};
    std::u16string t;
    while (t.size() < 5'000'000) {
      t += words[rng() % 12];
      t += rng() % 8 == 0 ? u'\n' : u' ';
    }
    return t;
  }();
  return text;
}

void BM_TokenStreamRead(benchmark::State& state) {
  const auto& text = Text();
  size_t n = 0;
  for (auto _ : state) {
    auto s = ZEKTokenStream::withString(text);
    n = 0;
    while (s->nextToken()) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.counters["tokens"] = static_cast<double>(n);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * 2));
}
BENCHMARK(BM_TokenStreamRead)->Unit(benchmark::kMillisecond);

void BM_BareSplit(benchmark::State& state) {
  const auto& text = Text();
  size_t n = 0;
  for (auto _ : state) {
    std::u16string copy = text;  // as the stream keeps its own text
    n = 0;
    size_t i = 0;
    while (i < copy.size()) {
      while (i < copy.size() && (copy[i] == u' ' || copy[i] == u'\n' || copy[i] == u'\t' || copy[i] == u'\r')) ++i;
      size_t start = i;
      while (i < copy.size() && !(copy[i] == u' ' || copy[i] == u'\n' || copy[i] == u'\t' || copy[i] == u'\r')) ++i;
      if (i > start) {
        std::u16string token(copy, start, i - start);
        benchmark::DoNotOptimize(token);
        ++n;
      }
    }
  }
  state.counters["tokens"] = static_cast<double>(n);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * 2));
}
BENCHMARK(BM_BareSplit)->Unit(benchmark::kMillisecond);

// 1 million counts over 10,000 strings, in a fixed random order.
struct Counts {
  std::vector<std::u16string> strings;
  std::vector<uint32_t> order;
  Counts() {
    for (int i = 0; i < 10000; ++i) {
      std::string digits = std::to_string(i);
      strings.push_back(u"value-" + std::u16string(1, char16_t(u'a' + i % 26)) + u"-" +
                        std::u16string(digits.begin(), digits.end()));
    }
    std::mt19937 rng(11);
    for (int i = 0; i < 1000000; ++i) order.push_back(static_cast<uint32_t>(rng() % 10000));
  }
};
const Counts& TheCounts() {
  static const Counts c;
  return c;
}

void BM_TallyCounts(benchmark::State& state) {
  const auto& c = TheCounts();
  for (auto _ : state) {
    ZEKStringTally t;
    for (uint32_t i : c.order) t.incrementCountForString(c.strings[i]);
    benchmark::DoNotOptimize(t.count());
  }
}
BENCHMARK(BM_TallyCounts)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapCounts(benchmark::State& state) {
  const auto& c = TheCounts();
  for (auto _ : state) {
    std::unordered_map<std::u16string, uint32_t> m;
    for (uint32_t i : c.order) ++m[c.strings[i]];
    benchmark::DoNotOptimize(m.size());
  }
}
BENCHMARK(BM_UnorderedMapCounts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
