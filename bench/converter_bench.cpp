// The converter's decoding and thumbnails against DCMTK's own image toolkit on
// the same 512 x 512 16-bit lossless JPEG object; and ZekConvertImage over many
// such files in one run against DCMTK's tools run once per file.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmimgle/dcmimage.h>
#include <Imrisk/ZekIVImageConverterEngine.h>
#include <ImriskFixtures/Fixtures.h>

using namespace zek::imrisk::testing;

namespace {

// Times the converter at two levels, each paired with a DCMTK peer for most of the work. In
// process, the benchmarks decode or scale one generated object held in memory. As programs, they
// run over copies of that object written to a temporary folder, through Run, which starts a
// process and waits for it. Object and Files build their data on first use and keep it until exit,
// so both sides get identical input.
const std::vector<char>& Object() {
  static const std::vector<char> blob = [] {
    DicomSpec s;
    s.rows = s.columns = 512;
    s.bitsAllocated = 16;
    s.bitsStored = 12;
    // Centre 2048 with width 4096 spans 0 to 4095, the full range of 12 unsigned bits, so
    // windowing clips nothing.
    s.windowCenter = 2048;
    s.windowWidth = 4096;
    s.transferSyntax = "1.2.840.10008.1.2.4.70";
    return MakeDicom(s);
  }();
  return blob;
}

// The caller owns ff and must keep it alive longer than the image, which may go back to the
// dataset for pixel data. Callers declare ff first, so it is destroyed last.
std::unique_ptr<DicomImage> DcmtkImage(DcmFileFormat& ff) {
  const std::vector<char>& blob = Object();
  DcmInputBufferStream in;
  // The stream reads from the blob without copying it, which works because Object's data is
  // static.
  in.setBuffer(blob.data(), static_cast<offile_off_t>(blob.size()));
  // Tells the parser that no more bytes will come; otherwise it could stop and wait for further
  // input.
  in.setEos();
  ff.transferInit();
  ff.read(in);
  ff.transferEnd();
  // The last two arguments select frames: start at 0, take one.
  return std::make_unique<DicomImage>(ff.getDataset(), ff.getDataset()->getOriginalXfer(), CIF_UsePartialAccessToPixelData, 0, 1);
}

void BM_Ours_DecodeToIPData(benchmark::State& state) {
  CZekIVImageConverterEngine engine;
  CZekIVImageConverterOptions options;
  for (auto _ : state) {
    CZekIVReturnMessage msg;
    CZekIPData* image = nullptr;
    if (!engine.ConvertDicomBlobToIPData(Object().data(), static_cast<int>(Object().size()), options, &image, msg))
      state.SkipWithError("decode failed");
    // SkipWithError does not leave the loop body, so this runs after a failure too; deleting null
    // does nothing.
    delete image;
  }
}
BENCHMARK(BM_Ours_DecodeToIPData)->Unit(benchmark::kMillisecond);

void BM_Dcmtk_DicomImage(benchmark::State& state) {
  for (auto _ : state) {
    // Parsing stays inside the loop because our decode also starts from the raw blob each time.
    DcmFileFormat ff;
    std::unique_ptr<DicomImage> image = DcmtkImage(ff);
    benchmark::DoNotOptimize(image->getInterData());
  }
}
BENCHMARK(BM_Dcmtk_DicomImage)->Unit(benchmark::kMillisecond);

void BM_Ours_Thumbnail128(benchmark::State& state) {
  CZekIVImageConverterEngine engine;
  CZekIVImageConverterOptions options;
  CZekIVReturnMessage msg;
  CZekIPData* image = nullptr;
  engine.ConvertDicomBlobToIPData(Object().data(), static_cast<int>(Object().size()), options, &image, msg);
  // Frees the decoded image at the end. Decoding happens once, outside the loop, so only scaling
  // and encoding are timed.
  std::unique_ptr<CZekIPData> keep(image);
  for (auto _ : state) {
    char* out = nullptr;
    int length = 0;
    if (!engine.ConvertIPDataToThumbnailBlob(image, 128, 128, true, &out, &length, msg)) state.SkipWithError("thumbnail failed");
    // The engine hands back a malloc buffer, so it is released with free, not delete.
    std::free(out);
  }
}
BENCHMARK(BM_Ours_Thumbnail128)->Unit(benchmark::kMillisecond);

void BM_Dcmtk_ScaledWindowed128(benchmark::State& state) {
  DcmFileFormat ff;
  std::unique_ptr<DicomImage> image = DcmtkImage(ff);
  for (auto _ : state) {
    // Interpolation is on and aspect correction off; the source is square, so 128 x 128 does not
    // distort it.
    std::unique_ptr<DicomImage> scaled(image->createScaledImage(128UL, 128UL, 1, 0));
    // Selects the first window stored in the object, before the 8-bit output is rendered through
    // it.
    scaled->setWindow(0);
    // The pixel buffer belongs to the scaled image and goes with it, so it is not freed here.
    benchmark::DoNotOptimize(scaled->getOutputData(8));
  }
}
BENCHMARK(BM_Dcmtk_ScaledWindowed128)->Unit(benchmark::kMillisecond);

void BM_Ours_EntryPointLosslessJpeg(benchmark::State& state) {
  for (auto _ : state) {
    char* out = nullptr;
    int length = 0;
    char* text = nullptr;
    // Takes its options as text and returns two separate allocations, the output and a message
    // text; both are the caller's to free.
    ZekIVConvertImage(Object().data(), static_cast<int>(Object().size()), "output=1", &out, &length, &text);
    std::free(out);
    std::free(text);
  }
}
BENCHMARK(BM_Ours_EntryPointLosslessJpeg)->Unit(benchmark::kMillisecond);

// ---- Programs: time per file ------------------------------------------------

namespace fs = std::filesystem;
extern "C" char** environ;

const int kFiles = 100;

// kFiles copies of the object in a folder of this run's own.
const std::vector<std::string>& Files() {
  static const std::vector<std::string> files = [] {
    // The process id keeps simultaneous runs out of each other's folders.
    fs::path dir = fs::temp_directory_path() / ("converter_bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "in");
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; ++i) {
      fs::path f = dir / "in" / ("f" + std::to_string(i) + ".dcm");
      // The temporary stream closes at the end of this statement, so each file is complete on disk
      // before a program reads it.
      std::ofstream(f, std::ios::binary).write(Object().data(), static_cast<std::streamsize>(Object().size()));
      names.push_back(f.string());
    }
    // Gone when the program ends.
    static struct Remove {
      fs::path dir;
      ~Remove() { fs::remove_all(dir); }
    } remove{dir};
    return names;
  }();
  return files;
}

// Goes from dir/in/f0.dcm up two levels to dir, then to dir/out. Being inside dir, the results are
// removed along with the inputs.
fs::path OutDir() { return fs::path(Files().front()).parent_path().parent_path() / "out"; }

// Runs a program to its end, output to /dev/null; false unless it exits 0.
bool Run(std::vector<std::string> args) {
  // These pointers refer into args, taken by value so that the strings are writable and outlive
  // the spawn. The list must end in a null.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Searches PATH, so peers can be given by bare name. Failure comes back as the return value, not
  // through errno.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The order matters: waitpid runs only after a successful spawn, since a pid left at 0 would
  // wait for any child in the process group. A program killed by a signal counts as failed.
  return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Ours: one run over every file; the time shown is per file (a run is a few
// seconds, so few runs). Argument: worker threads (-j).
void OursProgram(benchmark::State& state, const char* command) {
  const std::vector<std::string>& files = Files();
  std::vector<std::string> args = {ZEK_CONVERT_IMAGE, "-c", command, "-j", std::to_string(state.range(0)), "-o",
                                   OutDir().string()};
  args.insert(args.end(), files.begin(), files.end());
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!Run(args)) state.SkipWithError("ZekConvertImage failed");
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Divides the run by its file count: 3 s over 100 files is reported as 30 ms. This takes
    // effect only with UseManualTime on the registration.
    state.SetIterationTime(took.count() / static_cast<double>(files.size()));
  }
}

// The peer: one process per file, files in turn.
void PeerProgram(benchmark::State& state, std::vector<std::string> args, const char* extension) {
  const std::vector<std::string>& files = Files();
  size_t i = 0;
  // An empty slot for the input path, filled in on each iteration; the output path follows it,
  // which is why the loop writes to size() - 2.
  args.push_back("");
  args.push_back((OutDir() / (std::string("peer") + extension)).string());
  for (auto _ : state) {
    // Wraps round after the last file, so the iteration count may exceed the number of files.
    args[args.size() - 2] = files[i++ % files.size()];
    if (!Run(args)) state.SkipWithError("the peer failed");
  }
}

void BM_Ours_ProgramThumbnail128(benchmark::State& state) { OursProgram(state, "output=15;rows=128;columns=128"); }
// The minimum time is compared with the per-file figure, not the whole run. At 30 ms per file a
// single run already passes 0.02 s; a minimum of 1 s would need over 30 runs.
BENCHMARK(BM_Ours_ProgramThumbnail128)->Arg(1)->Arg(4)->UseManualTime()->MinTime(0.02)->Unit(benchmark::kMillisecond);
// Only the width is given; the tool works out the height, which is also 128 for a square image.
void BM_Dcmj2pnm_Thumbnail128(benchmark::State& state) { PeerProgram(state, {"dcmj2pnm", "+Sxv", "128", "+oj"}, ".jpg"); }
// Wall time, because the work happens in a child process and this process's own CPU time would
// barely show it.
BENCHMARK(BM_Dcmj2pnm_Thumbnail128)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);

void BM_Ours_ProgramLossyJpeg(benchmark::State& state) { OursProgram(state, "output=2"); }
BENCHMARK(BM_Ours_ProgramLossyJpeg)->Arg(1)->Arg(4)->UseManualTime()->MinTime(0.02)->Unit(benchmark::kMillisecond);
void BM_Dcmj2pnm_Jpeg(benchmark::State& state) { PeerProgram(state, {"dcmj2pnm", "+oj"}, ".jpg"); }
BENCHMARK(BM_Dcmj2pnm_Jpeg)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);

void BM_Ours_ProgramLossyDicom(benchmark::State& state) { OursProgram(state, "output=9"); }
BENCHMARK(BM_Ours_ProgramLossyDicom)->Arg(1)->Arg(4)->UseManualTime()->MinTime(0.02)->Unit(benchmark::kMillisecond);
void BM_Dcmcjpeg_Lossy(benchmark::State& state) { PeerProgram(state, {"dcmcjpeg"}, ".dcm"); }
BENCHMARK(BM_Dcmcjpeg_Lossy)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
