// Filling a viewer cache from a medium's tree (2,000 files, 300 MB) through
// the launcher, side by side with `cp -a` of the same tree.
#include <benchmark/benchmark.h>
#include <Skelto/DiscLauncherApp.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include <win32/treeops.h>

// Two benchmarks fill a cache folder from one generated tree, one through the launcher object and
// one through the cp program, so that their times can be compared. TheMedium() builds the tree on
// first use and both sides share it, each writing to its own folder under the same root. Before
// each pass the target is deleted and pending writes are flushed with the clock stopped. The temp
// folder goes when the shared object is destroyed at exit.
extern char** environ;

namespace {

constexpr int kFiles = 2000;
constexpr uint64_t kTotalBytes = 300ull << 20;

// The medium: VIEWER with 2,000 files of mixed sizes in 50 folders, and the
// companion program.
struct Medium {
  std::string root;   // the temp folder of the run
  std::string media;  // root/media
  Medium() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "launcher-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    media = root + "/media";
    std::mt19937 random(11);
    std::vector<uint64_t> sizes(kFiles);
    uint64_t sum = 0;
    // Each s starts as a weight from 1 to 1000, which the write loop turns into bytes: with a sum
    // of 1,000,000, a weight of 500 gives 500 * 314,572,800 / 1,000,000 = 157,286 bytes. Rounding
    // down loses less than one byte per file.
    for (auto& s : sizes) sum += s = 1 + random() % 1000;
    std::string block(1 << 20, '\0');
    for (char& c : block) c = static_cast<char>(random());
    for (int i = 0; i < kFiles; ++i) {
      std::string folder = media + "/VIEWER/part" + std::to_string(i % 50);
      std::filesystem::create_directories(folder);
      std::ofstream out(folder + "/file" + std::to_string(i) + ".dat", std::ios::binary);
      for (uint64_t left = sizes[i] * kTotalBytes / sum; left > 0;) {
        uint64_t n = std::min<uint64_t>(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
      }
    }
    std::filesystem::create_directories(media + "/VIEWER/bin");
    std::ofstream(media + "/VIEWER/bin/Version11.txt") << "11.2.0";
    std::filesystem::create_directories(media + "/zek/bin");
    std::ofstream(media + "/zek/Shembry") << "companion";
    std::filesystem::create_directories(root + "/cache");
    std::filesystem::create_directories(root + "/cp");
  }
  ~Medium() { zek::DeleteTree(root); }
};

Medium& TheMedium() {
  static Medium medium;
  return medium;
}

class BenchHost : public skelto::LauncherHost {
 public:
  std::string program;
  std::string ProgramPath() override { return program; }
};

void FillCache(benchmark::State& state) {
  Medium& m = TheMedium();
  BenchHost host;
  host.program = m.media + "/zek/bin/Skelto";
  const std::string target = m.root + "/cache/WQS Disc 11";
  for (auto _ : state) {
    state.PauseTiming();
    zek::DeleteTree(target);
    // Without this, dirty pages left by building the tree or by the last pass could be written
    // back during the timed part.
    sync();
    state.ResumeTiming();
    skelto::CDiscLauncherApp app(host);
    app.m_strMediaRoot = m.media;
    app.m_strCopySource = m.media;
    app.m_strTargetCache = target;
    if (!app.CopyViewerToCache()) state.SkipWithError("the copy failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

void RunCpA(const std::string& source, const std::string& dest) {
  std::vector<std::string> args{"cp", "-a", source, dest};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) std::abort();
  int status = 0;
  waitpid(pid, &status, 0);
}

void CpA(benchmark::State& state) {
  Medium& m = TheMedium();
  const std::string target = m.root + "/cp/WQS Disc 11";
  for (auto _ : state) {
    state.PauseTiming();
    zek::DeleteTree(target);
    sync();
    state.ResumeTiming();
    // The target exists before cp runs, so cp puts VIEWER inside it instead of making the target
    // itself a copy of VIEWER.
    std::filesystem::create_directories(target + "/zek");
    RunCpA(m.media + "/VIEWER", target);
    RunCpA(m.media + "/zek/Shembry", target + "/zek");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

}  // namespace

// Stale output of either side is removed (untimed) before each fill.
BENCHMARK(FillCache)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
// Real time is used because cp works in a child process, whose CPU time is not part of this one's.
BENCHMARK(CpA)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
