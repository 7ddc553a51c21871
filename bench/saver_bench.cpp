// The study saver's two heavy paths.
// 1. The DICOM walk (anonymise: every file opened; with and without reorder)
//    over 2,000 and 10,000 files with pixel data in 10 series, against
//    `dcmdump +P 0008,0018` over the same files in one run, and against reading
//    each file's first 8 KiB.
// 2. The write path of a 10,000-image study (relative paths, encoding, atomic
//    write) against `dd` of the same bytes and the repository-side read of the
//    file, on /dev/shm when it exists.
#include <benchmark/benchmark.h>

#include <Brennick/SifFile.h>
#include <Brennick/SifMemory.h>
#include <Brennick/StudySaver.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <win32/text.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Two fixtures feed the measurements. Study writes real DICOM files, which StudyOf keeps per file
// count for the walks, dcmdump and the 8 KiB reads; WriteFixture gives an empty folder into which
// a StudyInfo built in memory is saved, its 10,000 image paths naming files that are not created.
// Scratch makes the root of either: mkdtemp replaces the six X characters in place, so the pattern
// has to be a writable string. Changing data is rebuilt with the timer paused, so that each
// iteration starts from the same state.
fs::path Scratch() {
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "saverbenchXXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// A study folder <root>/123 with `files` images of 64x64 16-bit in 10 series.
struct Study {
  fs::path root, folder;
  std::vector<std::string> names;  // "SERn\\In.dcm", in creation order
  // Files are dealt out to the series in turn: I0 goes to SER0, I1 to SER1 and I10 to SER0 again,
  // so 2,000 files give 200 per series. The pixels alone take 64 * 64 * 2 = 8192 bytes, which
  // makes each file longer than the 8 KiB that BM_ReadFirst8K reads.
  explicit Study(int files) {
    root = Scratch();
    folder = root / "123";
    std::vector<Uint16> pixels(64 * 64, 100);
    for (int i = 0; i < files; ++i) {
      const std::string series = "SER" + std::to_string(i % 10);
      const std::string file = "I" + std::to_string(i) + ".dcm";
      fs::create_directories(folder / series);
      DcmFileFormat format;
      DcmDataset* d = format.getDataset();
      d->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
      d->putAndInsertString(DCM_SOPInstanceUID, ("1.2.826.0.1.3680043.8.498." + std::to_string(i + 1)).c_str());
      d->putAndInsertString(DCM_AccessionNumber, "ACC-1");
      d->putAndInsertString(DCM_PatientBirthDate, "19450723");
      d->putAndInsertUint16(DCM_Rows, 64);
      d->putAndInsertUint16(DCM_Columns, 64);
      d->putAndInsertUint16(DCM_BitsAllocated, 16);
      d->putAndInsertUint16Array(DCM_PixelData, pixels.data(), pixels.size());
      format.saveFile((folder / series / file).c_str(), EXS_LittleEndianExplicit);
      // Names keep a backslash as separator, so code that opens the files must first turn it into
      // a slash.
      names.push_back(series + "\\" + file);
    }
  }
  ~Study() {
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// Builds the study for a file count on first request and keeps it until exit, when the map's
// destructor removes the files. Callers ask for it before their timed loop, so writing thousands
// of files is not measured. References stay valid as the map grows.
Study& StudyOf(int files) {
  static std::map<int, std::unique_ptr<Study>> studies;
  auto& study = studies[files];
  if (!study) study = std::make_unique<Study>(files);
  return *study;
}

// The image list as the SAL gives it: absolute paths, in an order unrelated
// to the walk's (shuffled once, the same for every run).
std::vector<tagVyKBSImageInfo> ImageList(const Study& study) {
  std::vector<tagVyKBSImageInfo> list(study.names.size());
  std::vector<size_t> order(study.names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The fixed seed gives the same permutation for the same number of files, so the benchmarks of
  // one size look names up in the same order.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (size_t i = 0; i < order.size(); ++i) {
    std::string name = study.names[order[i]];
    std::replace(name.begin(), name.end(), '\\', '/');
    // The zero fill also ends the path below: copy() writes no terminator and at most 254 units,
    // so a longer path is cut.
    std::memset(&list[i], 0, sizeof list[i]);
    zek::Utf8ToUtf16((study.folder / name).string()).copy(list[i].sImageFilePath_, 254);
  }
  return list;
}

// The walk gets the list and the count by mutable pointer, so each iteration starts from a fresh
// copy of both, made while the timer is paused. The timer is running again when the scope ends, so
// destroying the saver and the list is counted.
void Walk(benchmark::State& state, LONG controller) {
  Study& study = StudyOf(static_cast<int>(state.range(0)));
  const std::u16string path = zek::Utf8ToUtf16(study.folder.string());
  const std::vector<tagVyKBSImageInfo> original = ImageList(study);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<tagVyKBSImageInfo> list = original;
    ULONG count = static_cast<ULONG>(list.size());
    CStudySaver saver;
    saver.Bind(123, controller, path.c_str(), nullptr, nullptr, nullptr);
    state.ResumeTiming();
    if (saver.FillAllStudyStorageStructures(&count, list.data()) != S_OK) state.SkipWithError("walk failed");
    benchmark::DoNotOptimize(count);
  }
  // Counts files, so the reported rate is files per second: 3 iterations over 2,000 files make
  // 6,000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_WalkAnonymise(benchmark::State& state) { Walk(state, kUpdateAnonymise); }
void BM_WalkAnonymiseReorder(benchmark::State& state) { Walk(state, kUpdateAnonymise | kUpdateReorder); }

void BM_DcmdumpSopUid(benchmark::State& state) {
  Study& study = StudyOf(static_cast<int>(state.range(0)));
  // The options +sd and +r make dcmdump search the folder and its series subfolders itself, so one
  // process covers all the files. The time includes starting the shell and that process.
  const std::string command = "dcmdump -q +P 0008,0018 +sd +r " + study.folder.string() + " > /dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("dcmdump failed");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ReadFirst8K(benchmark::State& state) {
  Study& study = StudyOf(static_cast<int>(state.range(0)));
  std::vector<char> buffer(8192);
  for (auto _ : state) {
    // Creation order changes series folder at each step, so neighbouring opens fall in different
    // directories.
    for (const auto& name : study.names) {
      std::string native = name;
      std::replace(native.begin(), native.end(), '\\', '/');
      const int fd = ::open((study.folder / native).c_str(), O_RDONLY);
      benchmark::DoNotOptimize(::read(fd, buffer.data(), buffer.size()));
      ::close(fd);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The reorder step alone: every walked name looked up in the shuffled list
// (no file opened), the part that bit 4 adds to the walk.
void BM_ReorderOnly(benchmark::State& state) {
  Study& study = StudyOf(static_cast<int>(state.range(0)));
  const std::u16string path = zek::Utf8ToUtf16(study.folder.string());
  const std::vector<tagVyKBSImageInfo> original = ImageList(study);
  std::vector<std::u16string> names;
  for (const auto& name : study.names) names.push_back(zek::Utf8ToUtf16(name));
  for (auto _ : state) {
    state.PauseTiming();
    // A new copy of the shuffled list for each iteration; otherwise later ones could start from a
    // list that is already in order.
    std::vector<tagVyKBSImageInfo> list = original;
    CStudySaver saver;
    saver.Bind(123, kUpdateReorder, path.c_str(), nullptr, nullptr, nullptr);
    state.ResumeTiming();
    for (ULONG k = 0; k < names.size(); ++k)
      saver.UpdateImageEntry(list.data(), names[k], k, static_cast<ULONG>(list.size()), nullptr);
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ReorderOnly)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalkAnonymise)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalkAnonymiseReorder)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
// Real time is needed here because the work happens in a child process, whose CPU time is not
// counted as this thread's.
BENCHMARK(BM_DcmdumpSopUid)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFirst8K)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- write path ----

constexpr uint32_t kImages = 10000;

// The caller owns the result and frees it in two steps: first what the record points to, then the
// record itself. The paths are absolute, so that MakeStudyPathsRelative has a prefix to remove.
// For i = 12 the entry is <folder>/SER2/I12.dcm, with a UID ending in .13 and the file uid F12.
StudyInfo* MakeStudyInfo(const fs::path& folder) {
  StudyInfo* info = nullptr;
  SifAllocRecord(&info);
  info->studyInfo_.pkStudyId_ = 123;
  SifAllocArray(&info->pII_, kImages);
  info->nII_ = kImages;
  for (uint32_t i = 0; i < kImages; ++i) {
    tagVyKBSImageInfo& image = info->pII_[i];
    zek::Utf8ToUtf16("1.2.826.0.1.3680043.8.498." + std::to_string(i + 1)).copy(image.sImageSOPUid_, 99);
    zek::Utf8ToUtf16((folder / ("SER" + std::to_string(i % 10)) / ("I" + std::to_string(i) + ".dcm")).string())
        .copy(image.sImageFilePath_, 254);
    zek::Utf8ToUtf16("F" + std::to_string(i)).copy(image.sImageFileUid_, 254);
  }
  return info;
}

struct WriteFixture {
  fs::path root = Scratch();
  // Built from root, so it has to be declared after it: members are initialised in order of
  // declaration.
  fs::path folder = root / "123";
  WriteFixture() { fs::create_directories(folder); }
  ~WriteFixture() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

void BM_WritePath(benchmark::State& state) {
  WriteFixture fixture;
  const std::u16string file = zek::Utf8ToUtf16((fixture.folder / "StudyInf.sif").string());
  for (auto _ : state) {
    state.PauseTiming();
    // MakeStudyPathsRelative changes the study, so each iteration needs a new one with absolute
    // paths. Building and freeing it stay outside the timed part.
    StudyInfo* info = MakeStudyInfo(fixture.folder);
    state.ResumeTiming();
    CStudySaver::MakeStudyPathsRelative(*info);
    if (SifSaveFile(file, *info) != SifFileResult::Ok) state.SkipWithError("save failed");
    state.PauseTiming();
    // The contents go first, because they can be reached only through the record that the next
    // line frees.
    MakeSifValue(info).Free();
    SifFreeMemory(&info);
    state.ResumeTiming();
  }
  // Each save goes to the same name, so this is the size of one file, not a sum over the
  // iterations.
  state.counters["bytes"] = static_cast<double>(fs::file_size(fixture.folder / "StudyInf.sif"));
}

void BM_DdSameBytes(benchmark::State& state) {
  WriteFixture fixture;
  StudyInfo* info = MakeStudyInfo(fixture.folder);
  CStudySaver::MakeStudyPathsRelative(*info);
  const fs::path source = fixture.folder / "StudyInf.sif";
  SifSaveFile(zek::Utf8ToUtf16(source.string()), *info);
  MakeSifValue(info).Free();
  SifFreeMemory(&info);
  // Source and copy lie in the same scratch folder, so dd writes to the same file system as
  // BM_WritePath. Starting the shell and dd is part of its time.
  const std::string command =
      "dd if=" + source.string() + " of=" + (fixture.folder / "copy.sif").string() + " bs=1M status=none";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("dd failed");
}

void BM_ReadBack(benchmark::State& state) {
  WriteFixture fixture;
  StudyInfo* info = MakeStudyInfo(fixture.folder);
  CStudySaver::MakeStudyPathsRelative(*info);
  const std::u16string file = zek::Utf8ToUtf16((fixture.folder / "StudyInf.sif").string());
  SifSaveFile(file, *info);
  MakeSifValue(info).Free();
  SifFreeMemory(&info);
  for (auto _ : state) {
    // The record itself is on the stack, so only its contents are freed, without the SifFreeMemory
    // used for allocated records. That freeing is timed together with the load.
    StudyInfo back{};
    if (SifLoadFile(file, &back) != SifFileResult::Ok) state.SkipWithError("load failed");
    MakeSifValue(&back).Free();
  }
}

// The write path's parts: relative paths, and encoding in memory.
void BM_RelativeOnly(benchmark::State& state) {
  WriteFixture fixture;
  for (auto _ : state) {
    state.PauseTiming();
    StudyInfo* info = MakeStudyInfo(fixture.folder);
    state.ResumeTiming();
    CStudySaver::MakeStudyPathsRelative(*info);
    state.PauseTiming();
    MakeSifValue(info).Free();
    SifFreeMemory(&info);
    state.ResumeTiming();
  }
}

void BM_EncodeOnly(benchmark::State& state) {
  WriteFixture fixture;
  StudyInfo* info = MakeStudyInfo(fixture.folder);
  // Done once, before the loop, because encoding takes the study as it is and can repeat on the
  // same one.
  CStudySaver::MakeStudyPathsRelative(*info);
  for (auto _ : state) {
    // A new buffer for each iteration, so the cost of growing it is included. The view below reads
    // the size without copying the bytes out.
    std::stringbuf bytes(std::ios::out | std::ios::binary);
    SifWriteContainer(&bytes, *info);
    benchmark::DoNotOptimize(bytes.view().size());
  }
  MakeSifValue(info).Free();
  SifFreeMemory(&info);
}

BENCHMARK(BM_RelativeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WritePath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DdSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadBack)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
