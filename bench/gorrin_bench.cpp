// The blob kit against GNU tar and bsdtar (when installed): packing and unpacking
// a CT series of 500 uncompressed 512x512 16-bit images (252 MiB), one entry by
// name out of 10,000, and every file of the series from memory against memcpy.
// The peers run as programs (their process start is included).
#include <Gorrin/Gorrin.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program; Run hands it on so that the peers inherit our
// environment.
extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kImages = 500;
// 524,288 + 1,712 = 526,000 bytes an image, so the 500 images hold 263,000,000 bytes.
constexpr size_t kImageBytes = 512 * 512 * 2 + 1712;  // pixels and a DICOM header

// Writes the two source folders once. The blob and tar paths are only named here; the benchmarks
// that need the archives create them.
struct Place {
  fs::path root, series, blob, tar, small, small_blob, small_tar;
  Place() {
    char tmpl[] = "/tmp/gorrin-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
    series = root / "series";
    small = root / "small";
    blob = root / "series.blob";
    tar = root / "series.tar";
    small_blob = root / "small.blob";
    small_tar = root / "small.tar";
    fs::create_directories(series);
    std::vector<char> image(kImageBytes);
    for (int i = 0; i < kImages; ++i) {
      // Byte k of image i is the low byte of 7k + i: image 0 starts 0, 7, 14 and image 1 starts 1,
      // 8, 15, so neighbouring files differ.
      for (size_t k = 0; k < image.size(); ++k) image[k] = static_cast<char>((k * 7 + static_cast<size_t>(i)) & 0xff);
      std::ofstream(series / ("IM" + std::to_string(100000 + i) + ".dcm"), std::ios::binary)
          .write(image.data(), static_cast<std::streamsize>(image.size()));
    }
    fs::create_directories(small);
    // Starting at 100000 gives each name the same width, so the order by name is the order by
    // number, from E100000 to E109999.
    for (int i = 0; i < 10000; ++i)
      std::ofstream(small / ("E" + std::to_string(100000 + i)), std::ios::binary) << "entry " << i << "\n";
  }
  ~Place() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Place& P() {
  static Place place;
  return place;
}

// Runs a program found through PATH and waits for it. True means that it started and exited with
// status 0; a missing program, a failing one and one ended by a signal all give false.
bool Run(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers borrow the strings in args, which must not change until the spawn is done. The
  // list has to end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is discarded; error messages of a peer still reach the terminal.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The error comes back as the return value, not through errno. When it is not zero there is no
  // child to wait for.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Have(const char* program) { return Run({program, "--version"}); }

// Packs a folder into a blob file. Each step runs only if the one before returned 0, the handle is
// closed either way, and the first failing code is returned.
int Pack(const fs::path& folder, const fs::path& blob) {
  zekblob_t* h = nullptr;
  int rc = zekblob_open_file(&h, blob.c_str(), 'W');
  if (rc == 0) rc = zekblob_add_dir(h, nullptr, folder.c_str(), 0);
  if (rc == 0) rc = zekblob_write(h);
  zekblob_close(&h);
  return rc;
}

// Empties and remakes the output folder with the clock stopped. It pauses and resumes the timer
// itself, so call it only from inside a timing loop.
fs::path FreshFolder(benchmark::State& state) {
  state.PauseTiming();
  fs::path to = P().root / "out";
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::create_directory(to);
  state.ResumeTiming();
  return to;
}

// Counts image bytes alone, 263,000,000 a round, so that the rates of both sides compare whatever
// their archive formats add.
void Bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImages * static_cast<int64_t>(kImageBytes));
}

void BM_PackOurs(benchmark::State& state) {
  // The call takes no handle, so the setting reaches beyond this benchmark; the size it returns is
  // put back at the end.
  uint32_t before = zekblob_set_buffer_size(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state)
    if (Pack(P().series, P().blob) != 0) state.SkipWithError("pack failed");
  zekblob_set_buffer_size(before);
  Bytes(state);
}
BENCHMARK(BM_PackOurs)->Arg(4096)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_UnpackOurs(benchmark::State& state) {
  uint32_t before = zekblob_set_buffer_size(static_cast<uint32_t>(state.range(0)));
  // Packs its own blob before the timing, so this benchmark also works when a filter leaves out
  // the packing one.
  if (Pack(P().series, P().blob) != 0) state.SkipWithError("pack failed");
  for (auto _ : state) {
    fs::path to = FreshFolder(state);
    zekblob_t* h = nullptr;
    int rc = zekblob_open_file(&h, P().blob.c_str(), 'R');
    if (rc == 0) rc = zekblob_extract_dir(h, 0, to.c_str());
    zekblob_close(&h);
    if (rc != 0) state.SkipWithError("unpack failed");
  }
  zekblob_set_buffer_size(before);
  Bytes(state);
}
BENCHMARK(BM_UnpackOurs)->Arg(4096)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PackPeer(benchmark::State& state, const char* tar) {
  if (!Have(tar)) {
    state.SkipWithError("peer not installed");
    return;
  }
  for (auto _ : state)
    if (!Run({tar, "-cf", P().tar.string(), "-C", P().series.string(), "."})) state.SkipWithError("peer failed");
  Bytes(state);
}
// The work happens in a child process, which this process's CPU time would not show, so wall time
// is used.
BENCHMARK_CAPTURE(BM_PackPeer, gnutar, "tar")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_PackPeer, bsdtar, "bsdtar")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_UnpackPeer(benchmark::State& state, const char* tar) {
  // The archive is made outside the loop; only the extraction is timed.
  if (!Have(tar) || !Run({tar, "-cf", P().tar.string(), "-C", P().series.string(), "."})) {
    state.SkipWithError("peer not installed");
    return;
  }
  for (auto _ : state) {
    fs::path to = FreshFolder(state);
    if (!Run({tar, "-xf", P().tar.string(), "-C", to.string()})) state.SkipWithError("peer failed");
  }
  Bytes(state);
}
BENCHMARK_CAPTURE(BM_UnpackPeer, gnutar, "tar")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_UnpackPeer, bsdtar, "bsdtar")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// One entry by name out of 10,000 (arg 0: the first, 1: the last); opening the
// blob (its table of contents) is part of each round, as a peer reads its archive.
void BM_OneEntryOurs(benchmark::State& state) {
  // The blob is packed once and reused by the second argument and by repeated runs.
  if (!fs::exists(P().small_blob) && Pack(P().small, P().small_blob) != 0) state.SkipWithError("pack failed");
  std::string name = state.range(0) == 0 ? "E100000" : "E109999";
  for (auto _ : state) {
    fs::path to = FreshFolder(state);
    zekblob_t* h = nullptr;
    int rc = zekblob_open_file(&h, P().small_blob.c_str(), 'R');
    if (rc == 0) rc = zekblob_extract_file(h, 0, nullptr, name.c_str(), to.c_str());
    zekblob_close(&h);
    if (rc != 0) state.SkipWithError("extract failed");
  }
}
BENCHMARK(BM_OneEntryOurs)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OneEntryBsdtar(benchmark::State& state) {
  if (!Have("bsdtar") || !Run({"bsdtar", "-cf", P().small_tar.string(), "-C", P().small.string(), "."})) {
    state.SkipWithError("peer not installed");
    return;
  }
  // The archive was made from ".", so its entry names start with "./", unlike those in our blob.
  std::string name = state.range(0) == 0 ? "./E100000" : "./E109999";
  for (auto _ : state) {
    fs::path to = FreshFolder(state);
    if (!Run({"bsdtar", "-xf", P().small_tar.string(), "-C", to.string(), name})) state.SkipWithError("peer failed");
  }
}
BENCHMARK(BM_OneEntryBsdtar)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Every file of the series out of a memory blob into buffers, against copying
// the same bytes with memcpy.
struct MemoryBlob {
  // A copy of its own, taken before the handle that supplied the memory is closed.
  std::vector<uint8_t> bytes;
  MemoryBlob() {
    zekblob_t* h = nullptr;
    zekblob_open_memory(&h, nullptr, 0);
    zekblob_add_dir(h, nullptr, P().series.c_str(), 0);
    zekblob_write(h);
    void* p = nullptr;
    uint64_t n = 0;
    zekblob_get_memory(h, &p, &n);
    bytes.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n);
    zekblob_close(&h);
  }
};

void BM_MemoryToBuffersOurs(benchmark::State& state) {
  static MemoryBlob blob;
  // The vectors are zero-filled here, so allocation and first-touch page faults fall outside the
  // timing.
  std::vector<std::vector<uint8_t>> out(kImages, std::vector<uint8_t>(kImageBytes));
  for (auto _ : state) {
    zekblob_t* h = nullptr;
    if (zekblob_open_memory(&h, blob.bytes.data(), blob.bytes.size()) != 0) state.SkipWithError("open failed");
    zekblob_entry_ref_t* ref = nullptr;
    size_t i = 0;
    // Any code but 0 ends the walk, the end of the entries as well as an error.
    for (int rc = zekblob_first_entry(h, &ref); rc == 0; rc = zekblob_next_entry(h, &ref)) {
      // The remainder keeps the index inside out whatever the entry count; 500 entries use buffers
      // 0 to 499 once each.
      void* p = out[i++ % kImages].data();
      if (zekblob_extract_current_entry_to_buffer(h, nullptr, &p) != 0) state.SkipWithError("extract failed");
    }
    zekblob_close(&h);
    benchmark::DoNotOptimize(out[0].data());
  }
  Bytes(state);
}
BENCHMARK(BM_MemoryToBuffersOurs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemoryToBuffersMemcpy(benchmark::State& state) {
  static MemoryBlob blob;
  std::vector<std::vector<uint8_t>> out(kImages, std::vector<uint8_t>(kImageBytes));
  for (auto _ : state) {
    // The offsets repeat the blob's layout by hand and must change with it. The first copy starts
    // at 100 + 160 * 501 + 160 = 80,420, each later one 526,160 bytes further, and the last ends
    // at 263,160,260.
    const uint8_t* at = blob.bytes.data() + 100 + 160 * (kImages + 1) + 160;
    for (int i = 0; i < kImages; ++i, at += kImageBytes + 160) std::memcpy(out[i].data(), at, kImageBytes);
    benchmark::DoNotOptimize(out[0].data());
  }
  Bytes(state);
}
BENCHMARK(BM_MemoryToBuffersMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
