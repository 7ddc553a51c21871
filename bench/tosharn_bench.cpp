// The disc back end against its floors: GetImageInfoForStudy through the PACS
// back end (argument checks, the timed forward and its trace line) against the
// study loader called directly, and the trace line alone; the first parse of the
// localization files against reading the two files.
#include <benchmark/benchmark.h>

#include <atlbase.h>
#include <atlcom.h>
#include <oleauto.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <Brennick.h>
#include <Brennick/MediaBuilder.h>
#include <Fenwith.h>
#include <Tosharn.h>
#include <Tosharn/LocalizationHelper.h>
#include <framework/testing/com_checks.h>
#include <win32/format.h>
#include <win32/env.h>
#include <win32/text.h>

namespace {

// A medium with studies 1, 2 and 3 of 50, 2,000 and 10,000 images, the three
// servers registered in a private registry store, traces into a private folder.
struct Bench {
  std::string root = (std::filesystem::current_path() / "tosharn-bench").string();
  ATL::CComPtr<IVyKSalBackendPacs> pacs;
  ATL::CComPtr<IVyKStudyLoader> loader;
  ATL::CComPtr<IZekFenwith> trace;

  // The steps depend on their order. The folders and environment variables come first because the
  // servers run inside this process and see its environment; registration has to precede the
  // creation calls, which look the classes up by ProgID or CLSID. There is no destructor to clear
  // the folder, so it stays on disk after a run and the next one starts by deleting it.
  Bench() {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root + "/logs");
    setenv("ZEK_REGISTRY_PATH", (root + "/registry").c_str(), 1);
    setenv("ZEK_LOG_PATH", (root + "/logs").c_str(), 1);
    media::Medium m;
    const int counts[] = {50, 2000, 10000};
    for (int s = 0; s < 3; ++s) {
      media::Study st;
      st.id = s + 1;
      // Counting from 1000000 keeps the names at one width: I1000000 for the first image, I1009999
      // for the last of study 3. The names go into the study records alone; st.files stays empty.
      for (int i = 0; i < counts[s]; ++i)
        st.images.push_back({u"1.2.840.10008.1.2.3.4.5." + zek::Utf8ToUtf16(std::to_string(i)),
                             u"IMG0001\\I" + zek::Utf8ToUtf16(std::to_string(1000000 + i)), u"uid"});
      m.studies.push_back(std::move(st));
    }
    media::WriteMedium(root + "/data/", m);
    setenv("ZEK_HOOK_DATA_PATH", (root + "/data/").c_str(), 1);
    // A failure here or in the creation below aborts, as the benchmarks would otherwise call
    // through null pointers.
    for (const char* library : {ZEK_FENWITH_PATH, ZEK_BRENNICK_PATH, ZEK_TOSHARN_PATH})
      if (FAILED(CallExport(library, "DllRegisterServer"))) std::abort();
    if (FAILED(pacs.CoCreateInstance(u"VyKSalBackend.VyKSalBackendPacs", nullptr, CLSCTX_INPROC_SERVER)) ||
        FAILED(loader.CoCreateInstance(u"Brennick.VyKStudyLoader", nullptr, CLSCTX_INPROC_SERVER)) ||
        FAILED(trace.CoCreateInstance(__uuidof(ZekFenwith), nullptr, CLSCTX_INPROC_SERVER)))
      std::abort();
    // Every study loaded once, so both sides copy from memory.
    for (int id = 1; id <= 3; ++id) {
      ULONG n = 0;
      tagVyKBSImageInfo* images = nullptr;
      loader->GetImageInfoForStudy(id, &n, &images);
      CoTaskMemFree(images);
    }
  }
};

// Built on the first call. Initialisation of a local static is thread-safe, so when eight
// benchmark threads arrive together, one runs the constructor and the others wait for it.
Bench& TheBench() {
  static Bench* bench = new Bench();  // lives to the end: the servers stay loaded
  return *bench;
}

// The benchmark argument is a study id, not an image count: /2 in a result's name means the study
// of 2,000 images.
int StudyOf(benchmark::State& state) { return static_cast<int>(state.range(0)); }

void BM_PacsImageInfo(benchmark::State& state) {
  // Fetched ahead of the loop so that building the medium isn't timed. The raw pointer takes no
  // reference of its own; the Bench object holds it for the whole process.
  IVyKSalBackendPacs* pacs = TheBench().pacs;
  for (auto _ : state) {
    ULONG n = 0;
    tagVyKBSImageInfo* images = nullptr;
    if (FAILED(pacs->GetImageInfoForStudy(StudyOf(state), FALSE, &n, &images))) state.SkipWithError("failed");
    CoTaskMemFree(images);
  }
}

// Same loop as BM_PacsImageInfo, including the release of the array, so the difference between the
// two for one study is what the back end adds. BM_TraceLineAlone shows how much of that is the
// trace line.
void BM_LoaderImageInfo(benchmark::State& state) {
  IVyKStudyLoader* loader = TheBench().loader;
  for (auto _ : state) {
    ULONG n = 0;
    tagVyKBSImageInfo* images = nullptr;
    if (FAILED(loader->GetImageInfoForStudy(StudyOf(state), &n, &images))) state.SkipWithError("failed");
    CoTaskMemFree(images);
  }
}

// The timing line as the module's TraceW makes and sends it.
void BM_TraceLineAlone(benchmark::State& state) {
  IZekFenwith* trace = TheBench().trace;
  for (auto _ : state) {
    char16_t line[1024];
    // Formatted inside the loop, since making the text is part of the line's cost. It ends in
    // "study 2 took 0.0123 seconds."
    zek::FormatVarargs(line, 1024,
                       u"CVyKSalBackendPacs::GetImageInfoForStudy: Total Retrieving Image Information for study %d "
                       u"took %.4f seconds.",
                       2, 0.0123);
    trace->SendTraceMessageW(eCatService, line);
  }
}

// Three studies at two thread counts give six runs per benchmark. Wall-clock time is used because
// CPU time would leave out time threads spend blocked.
void ImageArgs(benchmark::internal::Benchmark* b) {
  for (int study : {1, 2, 3}) b->Arg(study);
  b->Threads(1)->Threads(8)->Unit(benchmark::kMicrosecond)->UseRealTime();
}
BENCHMARK(BM_PacsImageInfo)->Apply(ImageArgs);
BENCHMARK(BM_LoaderImageInfo)->Apply(ImageArgs);
BENCHMARK(BM_TraceLineAlone)->Threads(1)->Threads(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- localization files ----

struct Locale {
  // The trailing slash matters: file names are appended to this string directly, here and in
  // ReadBoth.
  std::string root = (std::filesystem::current_path() / "tosharn-bench-locale/").string();
  Locale() {
    std::filesystem::create_directories(root);
    std::string text = "LANG_SUPPORTED ENU FRC DEU ESP ITA NLD PTB JPN\nLANG_CRT 5\n";
    const char* codes[] = {"ENU", "FRC", "DEU", "ESP", "ITA", "NLD", "PTB", "JPN"};
    for (int i = 0; i < 8; ++i) {
      const std::string c = codes[i];
      // Four lines per language, with numbers that simply count up: ENU gets LCID 1033 and id 1,
      // JPN 1040 and 8. Past ENU they aren't the languages' real LCIDs.
      text += c + ".LANG_LCID " + std::to_string(1033 + i) + "\n" + c + ".LANG_ID " + std::to_string(i + 1) + "\n" +
              c + ".LANG_DESCR Language" + std::to_string(i) + "\n" + c + ".LANG_LOCALE xx-" + c + "\n";
    }
    // The stream is a temporary, closed at the end of the statement, so the text is in the file
    // before anything reads it.
    std::ofstream(root + "locale.txt") << text;
    std::ofstream(root + "interface.txt") << "DATE_NUMBER 4\nTIME_NUMBER 1\nSEPARATOR .\n";
  }
  ~Locale() { std::filesystem::remove_all(root); }
};

const Locale& TheLocale() {
  static Locale locale;
  // Set on each call, while the files are written once. Bench points the same variable at its
  // medium and does so just once, in its constructor, so the image benchmarks are registered ahead
  // of the localization ones.
  setenv("ZEK_HOOK_DATA_PATH", locale.root.c_str(), 1);
  return locale;
}

// The floor: the bytes of both files into memory.
void ReadBoth(const std::string& folder) {
  for (const char* name : {"locale.txt", "interface.txt"}) {
    std::string bytes;
    if (FILE* in = std::fopen((folder + name).c_str(), "rb")) {
      char buffer[4096];
      // Ends when fread returns 0, at the end of the file or on an error. A file that can't be
      // opened leaves the string empty.
      for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) bytes.append(buffer, got);
      std::fclose(in);
    }
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_FirstLocalizationParse(benchmark::State& state) {
  TheLocale();
  for (auto _ : state) {
    // A new helper per pass, so nothing held in the object carries over from the pass before.
    CVandorLocalizationHelper helper;
    ULONG lcid = 0;
    helper.GetSystemPrimaryLanguage(&lcid);
    benchmark::DoNotOptimize(lcid);
  }
}
BENCHMARK(BM_FirstLocalizationParse)->Unit(benchmark::kMicrosecond);

void BM_ReadBothFiles(benchmark::State& state) {
  const Locale& locale = TheLocale();
  for (auto _ : state) {
    ReadBoth(locale.root);
  }
}
BENCHMARK(BM_ReadBothFiles)->Unit(benchmark::kMicrosecond);

// A fixed number of calls of one path, for instruction counts under callgrind
// (TOSHARN_BENCH_CALLS=N TOSHARN_BENCH_PATH=pacs|loader|trace|parse|read).
__attribute__((noinline)) void RunFixed(int calls, const std::string& path, int study) {
  // An unknown path matches no branch and the loop does no work. For trace, parse and read, images
  // stays null, which CoTaskMemFree accepts.
  for (int i = 0; i < calls; ++i) {
    ULONG n = 0;
    tagVyKBSImageInfo* images = nullptr;
    if (path == "pacs") {
      TheBench().pacs->GetImageInfoForStudy(study, FALSE, &n, &images);
    } else if (path == "loader") {
      TheBench().loader->GetImageInfoForStudy(study, &n, &images);
    } else if (path == "trace") {
      char16_t line[1024];
      zek::FormatVarargs(line, 1024,
                         u"CVyKSalBackendPacs::GetImageInfoForStudy: Total Retrieving Image Information for study "
                         u"%d took %.4f seconds.",
                         study, 0.0123);
      TheBench().trace->SendTraceMessageW(eCatService, line);
    } else if (path == "parse") {
      CVandorLocalizationHelper helper;
      ULONG lcid = 0;
      helper.GetSystemPrimaryLanguage(&lcid);
    } else if (path == "read") {
      ReadBoth(TheLocale().root);
    }
    CoTaskMemFree(images);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // With this variable set, the benchmark library is bypassed and the command line ignored.
  // TOSHARN_BENCH_STUDY picks the study, 1 (50 images) by default; the trace path merely prints
  // it, and parse and read don't use it.
  if (const std::optional<std::string> calls = zek::GetEnvironmentString("TOSHARN_BENCH_CALLS")) {
    const std::string path = zek::GetEnvironmentString("TOSHARN_BENCH_PATH").value_or("pacs");
    const std::optional<std::string> study = zek::GetEnvironmentString("TOSHARN_BENCH_STUDY");
    // Set-up happens here, outside RunFixed, so its instructions aren't counted with that
    // function's calls. Just the fixture the path needs is built.
    if (path == "parse" || path == "read") TheLocale();
    else TheBench();
    RunFixed(std::atoi(calls->c_str()), path.c_str(), study ? std::atoi(study->c_str()) : 1);
    return 0;
  }
  // Initialize removes the flags it knows from argv; whatever is left over is reported and ends
  // the run with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
