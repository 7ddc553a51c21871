// Study objects found by id and one of their getters, against a mutex-guarded
// hash map find-or-insert and a raw field read. The fake server's record cache
// stands in for the server's (one process-wide lock, as the server's has).
#include <Kalvorn/Module.h>
#include <Kalvorn/SalStudy.h>
#include <Kalvorn/testing/FakeSalServer.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

constexpr LONG kIds = 1000;

FakeSalServer& Server() {
  static FakeSalServer* server = [] {
    _AtlModule.Lock();  // one lock for the run: no trace object made and dropped per study
    auto* s = new FakeSalServer();
    tagVyKPatient patient{};
    patient.pkPatientId_ = 1;
    s->PutPatient(patient);
    for (LONG id = 1; id <= kIds; ++id) {
      tagVyKStudy study{};
      study.pkStudyId_ = static_cast<ULONG>(id);
      study.fkPatientId_ = 1;
      const char16_t acc[] = u"ACC-000123";
      for (size_t i = 0; i < std::size(acc); ++i) study.wsAccessionNumber_[i] = acc[i];
      s->PutStudy(study);
    }
    return s;
  }();
  return *server;
}

IVyKSalStudy* Make(LONG id) {
  IVyKSalStudy* s = nullptr;
  CreateSalStudy(id, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&s));
  return s;
}

// Create and release: each call builds, initialises and destroys a study.
void BM_StudyChurn(benchmark::State& state) {
  Server();
  LONG id = 1 + state.thread_index() * 127;
  for (auto _ : state) {
    IVyKSalStudy* s = Make(id);
    s->Release();
    id = id % kIds + 1;
  }
}
BENCHMARK(BM_StudyChurn)->Threads(1)->Threads(8)->UseRealTime();

// Live look-ups: every study is held from here on, so each call finds it
// (after the churn, which needs them gone).
void BM_StudyFindLive(benchmark::State& state) {
  Server();
  static std::vector<IVyKSalStudy*> held;
  if (state.thread_index() == 0 && held.empty())
    for (LONG id = 1; id <= kIds; ++id) held.push_back(Make(id));
  LONG id = 1 + state.thread_index() * 97;
  for (auto _ : state) {
    IVyKSalStudy* s = Make(id);
    s->Release();
    id = id % kIds + 1;
  }
}
BENCHMARK(BM_StudyFindLive)->Threads(1)->Threads(8)->UseRealTime();

// Peer: find-or-insert of a counted entry under one mutex, then drop the count.
struct Entry {
  std::atomic<LONG> refs{0};
};
void BM_MutexMapFindOrInsert(benchmark::State& state) {
  static std::mutex lock;
  static std::unordered_map<LONG, std::unique_ptr<Entry>> map;
  LONG id = 1 + state.thread_index() * 97;
  for (auto _ : state) {
    Entry* e;
    {
      std::lock_guard<std::mutex> guard(lock);
      auto& slot = map[id];
      if (!slot) slot = std::make_unique<Entry>();
      e = slot.get();
      ++e->refs;
    }
    benchmark::DoNotOptimize(e);
    --e->refs;
    id = id % kIds + 1;
  }
}
BENCHMARK(BM_MutexMapFindOrInsert)->Threads(1)->Threads(8)->UseRealTime();

// The getter on 8 studies (one per thread), against a raw field read and copy.
void BM_GetAccessionNumber(benchmark::State& state) {
  Server();
  IVyKSalStudy* study = Make(1 + state.thread_index());
  IVyKSalSession* session = TestSession();
  for (auto _ : state) {
    BSTR b = nullptr;
    study->GetAccessionNumber(session, &b);
    ::SysFreeString(b);
  }
  study->Release();
}
BENCHMARK(BM_GetAccessionNumber)->Threads(1)->Threads(8)->UseRealTime();

void BM_RawFieldCopy(benchmark::State& state) {
  tagVyKStudy record{};
  const char16_t acc[] = u"ACC-000123";
  for (size_t i = 0; i < std::size(acc); ++i) record.wsAccessionNumber_[i] = acc[i];
  for (auto _ : state) {
    benchmark::DoNotOptimize(&record);
    BSTR b = ::SysAllocString(record.wsAccessionNumber_);
    ::SysFreeString(b);
  }
}
BENCHMARK(BM_RawFieldCopy)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
