// The disc study store against its I/O floor: scanning a data folder against
// `find`, loading every study against `cat` of the same files (and one stat of
// each image file when the images are there, as users meet a disc; a second
// row has a disc whose image files are missing), and queries from several
// threads over loaded studies (the class lock is held per query only).
#include <benchmark/benchmark.h>
#include <oleauto.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <win32/text.h>

#include <Brennick/MediaBuilder.h>
#include <Brennick/SifMemory.h>
#include <Brennick/StudyStorageRepository.h>

namespace {

// A medium made once per process under the build folder.
struct BenchMedium {
  std::string root;
  explicit BenchMedium(const std::string& name, int studies, int images, int decoys, bool imageFiles = false) {
    root = (std::filesystem::current_path() / ("store-bench-" + name)).string();
    std::filesystem::remove_all(root);
    media::Medium m;
    for (int s = 1; s <= studies; ++s) {
      media::Study st;
      st.id = s;
      st.patient.id = uint32_t(s % 50 + 1);
      st.procedureTypes = {{uint32_t(s % 20 + 1), u"PT", u"Procedure"}};
      st.source = {uint32_t(s % 5 + 1), u"SRC", u"Source", u"AE", 1, 2, 3};
      for (int i = 0; i < images; ++i) {
        const std::string file = "I" + std::to_string(1000000 + i);
        st.images.push_back({u"1.2.840.10008.1.2.3.4.5." + zek::Utf8ToUtf16(std::to_string(i)),
                             u"IMG0001\\" + zek::Utf8ToUtf16(file), u"uid"});
        if (imageFiles) st.files.push_back("IMG0001/" + file);
      }
      m.studies.push_back(std::move(st));
    }
    for (int d = 0; d < decoys; ++d) m.extraFolders.push_back(d % 2 ? "x" + std::to_string(d) : std::to_string(50000 + d));
    media::WriteMedium(data(), m);
  }
  ~BenchMedium() { std::filesystem::remove_all(root); }
  std::string data() const { return root + "/data/"; }
  void Use() const { SetEnvironmentVariableW(u"ZEK_HOOK_DATA_PATH", zek::Utf8ToUtf16(data()).c_str()); }
};

const BenchMedium& Scanned() {
  static BenchMedium m("scan", 1000, 1, 100);
  return m;
}
const BenchMedium& Many() {
  static BenchMedium m("many", 1000, 50, 0, true);
  return m;
}
const BenchMedium& Big() {
  static BenchMedium m("big", 1, 10000, 0, true);
  return m;
}
// The same studies on a disc that carries none of their image files.
const BenchMedium& ManyMissing() {
  static BenchMedium m("many-missing", 1000, 50, 0);
  return m;
}
const BenchMedium& BigMissing() {
  static BenchMedium m("big-missing", 1, 10000, 0);
  return m;
}

void Shell(benchmark::State& state, const std::string& command) {
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("command failed");
}

void BM_ScanDataFolder(benchmark::State& state) {
  Scanned().Use();
  for (auto _ : state) {
    // The first call that needs the studies lists the data folder: a question
    // about a study not on the disc lists it and reads no study.
    CStudyStorageRepository repo;
    int32_t status = 0;
    try {
      repo.GetStudyStatus(999999, &status);
    } catch (const std::runtime_error&) {
    }
    benchmark::DoNotOptimize(repo.dataFolder());
  }
}
BENCHMARK(BM_ScanDataFolder)->Unit(benchmark::kMillisecond);

void BM_ScanPeerFind(benchmark::State& state) {
  Shell(state, "find " + Scanned().data() + " -maxdepth 2 -iname StudyInf.sif > /dev/null");
}
BENCHMARK(BM_ScanPeerFind)->Unit(benchmark::kMillisecond);

void LoadAll(benchmark::State& state, const BenchMedium& m) {
  m.Use();
  for (auto _ : state) {
    CStudyStorageRepository repo;
    int32_t count = 0;
    int32_t* ids = nullptr;
    repo.GetStudyIds(&count, &ids);
    CoTaskMemFree(ids);
  }
}
// The peer of a first list with the images there: the study files read, and
// each image file's size asked once.
std::string CatAndStat(const BenchMedium& m) {
  return "cat " + m.data() + "*/StudyInf.sif > /dev/null && find " + m.data() +
         " -mindepth 3 -type f -printf '%s\\n' > /dev/null";
}

void BM_FirstListQuery1000x50(benchmark::State& state) { LoadAll(state, Many()); }
BENCHMARK(BM_FirstListQuery1000x50)->Unit(benchmark::kMillisecond);
void BM_FirstListPeerCatStat1000x50(benchmark::State& state) { Shell(state, CatAndStat(Many())); }
BENCHMARK(BM_FirstListPeerCatStat1000x50)->Unit(benchmark::kMillisecond);

void BM_FirstListQuery1x10000(benchmark::State& state) { LoadAll(state, Big()); }
BENCHMARK(BM_FirstListQuery1x10000)->Unit(benchmark::kMillisecond);
void BM_FirstListPeerCatStat1x10000(benchmark::State& state) { Shell(state, CatAndStat(Big())); }
BENCHMARK(BM_FirstListPeerCatStat1x10000)->Unit(benchmark::kMillisecond);

void BM_FirstListQueryMissingImages1000x50(benchmark::State& state) { LoadAll(state, ManyMissing()); }
BENCHMARK(BM_FirstListQueryMissingImages1000x50)->Unit(benchmark::kMillisecond);
void BM_FirstListPeerCat1000x50(benchmark::State& state) {
  Shell(state, "cat " + ManyMissing().data() + "*/StudyInf.sif > /dev/null");
}
BENCHMARK(BM_FirstListPeerCat1000x50)->Unit(benchmark::kMillisecond);

void BM_FirstListQueryMissingImages1x10000(benchmark::State& state) { LoadAll(state, BigMissing()); }
BENCHMARK(BM_FirstListQueryMissingImages1x10000)->Unit(benchmark::kMillisecond);
void BM_FirstListPeerCat1x10000(benchmark::State& state) {
  Shell(state, "cat " + BigMissing().data() + "*/StudyInf.sif > /dev/null");
}
BENCHMARK(BM_FirstListPeerCat1x10000)->Unit(benchmark::kMillisecond);

// 100 loaded studies of 50 images, queried by 1 and by 8 threads.
CStudyStorageRepository& Loaded() {
  static BenchMedium m("threads", 100, 50, 0);
  static CStudyStorageRepository* repo = [] {
    m.Use();
    auto* r = new CStudyStorageRepository;
    int32_t count = 0;
    int32_t* ids = nullptr;
    r->GetStudyIds(&count, &ids);
    CoTaskMemFree(ids);
    return r;
  }();
  return *repo;
}

void BM_QueryLoadedStudies(benchmark::State& state) {
  CStudyStorageRepository& repo = Loaded();
  int32_t id = int32_t(state.thread_index()) + 1;
  for (auto _ : state) {
    tagVyKStudy study{};
    repo.GetStudyWithId(id, &study);
    MakeSifValue(&study).Free();
    uint32_t n = 0;
    tagVyKBSImageInfo* images = nullptr;
    repo.GetImageInfoForStudy(id, &n, &images);
    CoTaskMemFree(images);
    id = id % 100 + 1;
  }
}
BENCHMARK(BM_QueryLoadedStudies)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
