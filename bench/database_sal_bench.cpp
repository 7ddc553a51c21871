// The disc database SAL against the study loader it forwards to, over 100
// loaded studies, from 1 and 8 threads, with the trace service on (default
// categories, writing to a trace file) as in the SAL server:
//   - GetStudyStatus, what a status refresh polls (untraced): through the
//     database SAL against the loader called directly;
//   - GetStudyWithId (one timing line per call): through the database SAL
//     against the loader called directly, and the trace line alone.
// Brennick, Pelmaro and Fenwith are registered into a registry store of the
// benchmark's own and loaded through COM, as the server loads them.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atlbase.h>
#include <oleauto.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <framework/create_running.h>

#include <Brennick.h>
#include <Brennick/MediaBuilder.h>
#include <Brennick/SifFieldList.h>
#include <Fenwith.h>
#include <Pelmaro.h>
#include <win32/format.h>

namespace {

constexpr LONG kStudies = 100;

IVyKStudyLoader* g_loader = nullptr;
IKalvornDatabase* g_database = nullptr;
IZekFenwith* g_trace = nullptr;
BSTR g_connection = nullptr;

LONG StudyOf(int64_t i) { return static_cast<LONG>(i % kStudies) + 1; }

void BM_StudyStatusDirect(benchmark::State& state) {
  int64_t i = state.thread_index();
  for (auto _ : state) {
    StudyStateEnum status = eStudyStateUnknown;
    if (g_loader->GetStudyStatus(StudyOf(i++), &status) != S_OK) state.SkipWithError("GetStudyStatus failed");
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_StudyStatusDirect)->Threads(1)->Threads(8)->UseRealTime();

void BM_StudyStatusDatabaseSal(benchmark::State& state) {
  int64_t i = state.thread_index();
  for (auto _ : state) {
    StudyStateEnum status = eStudyStateUnknown;
    if (g_database->GetStudyStatus(g_connection, StudyOf(i++), &status) != S_OK)
      state.SkipWithError("GetStudyStatus failed");
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_StudyStatusDatabaseSal)->Threads(1)->Threads(8)->UseRealTime();

void BM_StudyWithIdDirect(benchmark::State& state) {
  int64_t i = state.thread_index();
  for (auto _ : state) {
    tagVyKStudy study{};
    if (g_loader->GetStudyWithId(StudyOf(i++), &study) != S_OK) state.SkipWithError("GetStudyWithId failed");
    MakeSifValue(&study).Free();
  }
}
BENCHMARK(BM_StudyWithIdDirect)->Threads(1)->Threads(8)->UseRealTime();

void BM_StudyWithIdDatabaseSal(benchmark::State& state) {
  int64_t i = state.thread_index();
  for (auto _ : state) {
    tagVyKStudy study{};
    if (g_database->GetStudyWithId(g_connection, StudyOf(i++), &study, 0) != S_OK)
      state.SkipWithError("GetStudyWithId failed");
    MakeSifValue(&study).Free();
  }
}
BENCHMARK(BM_StudyWithIdDatabaseSal)->Threads(1)->Threads(8)->UseRealTime();

// The line GetStudyWithId traces, formatted and sent as the module sends it.
void BM_TraceLineAlone(benchmark::State& state) {
  int64_t i = state.thread_index();
  for (auto _ : state) {
    char16_t line[1024];
    zek::FormatVarargs(line, 1024,
                       u"Retrieving information from database for study %d completed succesfully. Took %.2lf ms.",
                       StudyOf(i++), 0.0123);
    g_trace->SendTraceMessageW(eCatEvent, line);
  }
}
BENCHMARK(BM_TraceLineAlone)->Threads(1)->Threads(8)->UseRealTime();

bool Register(const char* path) {
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);  // stays loaded, as COM keeps it
  auto reg = lib ? reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer")) : nullptr;
  return reg && reg() == S_OK;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string root = (std::filesystem::current_path() / "database-sal-bench").string();
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root + "/logs");
  setenv("ZEK_REGISTRY_PATH", (root + "/registry").c_str(), 1);
  setenv("ZEK_LOG_PATH", (root + "/logs").c_str(), 1);
  setenv("ZEK_HOOK_DATA_PATH", (root + "/data/").c_str(), 1);
  media::Medium medium;
  for (LONG id = 1; id <= kStudies; ++id) {
    media::Study s;
    s.id = id;
    s.status = id % 9;
    s.patient.id = static_cast<uint32_t>(id % 10 + 1);
    s.patient.lastName = u"Roe";
    s.modality = u"CT";
    s.accessionNumber = u"A" + std::u16string(1, static_cast<char16_t>(u'0' + id % 10));
    s.procedureTypes = {{static_cast<uint32_t>(id % 7 + 1), u"CT", u"CT head"}};
    s.images = {{u"1.2.3", u"IMG1\\I1", u"u1"}};
    medium.studies.push_back(s);
  }
  medium.session = media::Session{};
  media::WriteMedium(root + "/data/", medium);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (!Register(ZEK_FENWITH_PATH) || !Register(ZEK_BRENNICK_PATH) || !Register(ZEK_PELMARO_PATH)) {
    fprintf(stderr, "database_sal_bench: registration failed\n");
    return 1;
  }
  // The main program initialises the trace service, as the SAL server does.
  if (FAILED(CoCreateInstance(CLSID_ZekFenwith, nullptr, CLSCTX_INPROC_SERVER, IID_IZekFenwith,
                              reinterpret_cast<void**>(&g_trace))) ||
      FAILED(g_trace->Initialize(CComBSTR(u"database_sal_bench"), nullptr, nullptr)) ||
      FAILED(framework::CreateRunningInstance(CLSID_KalvornDatabase, &g_database)) ||
      FAILED(CoCreateInstance(CLSID_VyKStudyLoader, nullptr, CLSCTX_INPROC_SERVER, IID_IVyKStudyLoader,
                              reinterpret_cast<void**>(&g_loader)))) {
    fprintf(stderr, "database_sal_bench: the trace service, the database SAL or the loader could not be made\n");
    return 1;
  }
  g_connection = SysAllocString(u"Provider=disc");
  // Every study loaded before timing starts.
  for (LONG id = 1; id <= kStudies; ++id) {
    tagVyKStudy study{};
    if (g_loader->GetStudyWithId(id, &study) != S_OK) return 1;
    MakeSifValue(&study).Free();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  SysFreeString(g_connection);
  g_loader->Release();
  g_database->Release();
  g_trace->Release();  // the last release writes what is queued
  std::filesystem::remove_all(root);
  return 0;
}
