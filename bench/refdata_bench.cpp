// The SAL server's reference data against plain peers:
//  - loading 10,000 procedure types from a database SAL stand-in, the sort by
//    description included, against inserting 10,000 heap copies of the records
//    into a std::map and std::stable_sort'ing their pointers by the same
//    comparison (both free what they made);
//  - GetProcedureTypeWithId (init lock, object lock, read lock, map search,
//    QueryInterface) against std::map::find plus AddRef on the same items.
#include <benchmark/benchmark.h>

#include <Kalvorn/Module.h>
#include <Kalvorn/RefData.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kalvorn_fakes.h"

namespace {

constexpr int kCount = 10000;

// 10,000 records, ids shuffled, descriptions of mixed case.
const std::vector<tagVyKProcedureType>& Records() {
  static const std::vector<tagVyKProcedureType> records = [] {
    std::vector<tagVyKProcedureType> r(kCount);
    for (int i = 0; i < kCount; ++i) {
      tagVyKProcedureType& p = r[static_cast<size_t>(i)];
      std::memset(static_cast<void*>(&p), 0, sizeof p);
      p.pkProcedureTypeId_ = static_cast<ULONG>((i * 7919) % kCount + 1);
      std::u16string d = (i % 3 ? u"Chest " : u"abdomen ") + std::u16string(1, u'A' + i % 26);
      for (char c : std::to_string((i * 31) % 997)) d += static_cast<char16_t>(c);
      std::char_traits<char16_t>::copy(p.wsDescription_, d.c_str(), d.size());
      std::char_traits<char16_t>::copy(p.wsCode_, u"PT", 2);
    }
    return r;
  }();
  return records;
}

// The records as the database SAL hands them out: a new task-memory array.
tagVyKProcedureType* Answer() {
  const auto& r = Records();
  auto* out = static_cast<tagVyKProcedureType*>(::CoTaskMemAlloc(r.size() * sizeof(tagVyKProcedureType)));
  std::memcpy(static_cast<void*>(out), r.data(), r.size() * sizeof(tagVyKProcedureType));
  return out;
}

class CBenchDatabase : public CFakeDatabase {
 public:
  STDMETHOD(GetAllProcedureTypes)(BSTR, LONG* count, tagVyKProcedureType** records) override {
    *count = kCount;
    *records = Answer();
    return S_OK;
  }
};

bool DescriptionLess(const OLECHAR* a, const OLECHAR* b) {
  for (;; ++a, ++b) {
    if (*a != *b || *a == 0) return static_cast<uint16_t>(*a) < static_cast<uint16_t>(*b);
  }
}

// A live server keeps its module locked; so do both sides here.
struct ModuleHeld {
  ModuleHeld() { _AtlModule.Lock(); }
};
void HoldModule() { static ModuleHeld held; }

IVyKSalSession* Session() {
  static int dummy;
  return reinterpret_cast<IVyKSalSession*>(&dummy);
}

void BM_LoadProcedureTypes(benchmark::State& state) {
  HoldModule();
  CBenchDatabase db;
  for (auto _ : state) {
    auto* c = new CComObjectNoDelete<CVyKSalProcedureTypeCollection>();
    if (c->Initialize(nullptr, &db) != S_OK) state.SkipWithError("load failed");
    delete c;
  }
}
BENCHMARK(BM_LoadProcedureTypes)->Unit(benchmark::kMillisecond);

void BM_PeerMapAndStableSort(benchmark::State& state) {
  for (auto _ : state) {
    tagVyKProcedureType* records = Answer();
    std::map<LONG, std::unique_ptr<tagVyKProcedureType>> byId;
    std::vector<tagVyKProcedureType*> byDescription;
    byDescription.reserve(kCount);
    for (int i = 0; i < kCount; ++i) {
      auto [it, inserted] = byId.emplace(static_cast<LONG>(records[i].pkProcedureTypeId_),
                                         std::make_unique<tagVyKProcedureType>(records[i]));
      if (inserted) byDescription.push_back(it->second.get());
    }
    std::stable_sort(byDescription.begin(), byDescription.end(),
                     [](const tagVyKProcedureType* a, const tagVyKProcedureType* b) {
                       return DescriptionLess(a->wsDescription_, b->wsDescription_);
                     });
    benchmark::DoNotOptimize(byDescription.data());
    ::CoTaskMemFree(records);
  }
}
BENCHMARK(BM_PeerMapAndStableSort)->Unit(benchmark::kMillisecond);

struct Loaded {
  Loaded() {
    HoldModule();
    collection->Initialize(nullptr, &db);
    for (const auto& r : Records()) {
      ATL::CComPtr<IUnknown> item;
      collection->GetProcedureTypeWithId(Session(), static_cast<LONG>(r.pkProcedureTypeId_), IID_IUnknown,
                                         reinterpret_cast<void**>(&item));
      peer[static_cast<LONG>(r.pkProcedureTypeId_)] = item;  // the same item objects
    }
  }
  CBenchDatabase db;
  CComObjectNoDelete<CVyKSalProcedureTypeCollection>* collection =
      new CComObjectNoDelete<CVyKSalProcedureTypeCollection>();
  std::map<LONG, IUnknown*> peer;
};
Loaded& TheLoaded() {
  static Loaded* loaded = new Loaded;
  return *loaded;
}

void BM_GetProcedureTypeWithId(benchmark::State& state) {
  Loaded& l = TheLoaded();
  LONG id = 1;
  for (auto _ : state) {
    IVyKSalProcedureTypeInfo* item = nullptr;
    l.collection->GetProcedureTypeWithId(Session(), id, IID_IVyKSalProcedureTypeInfo, reinterpret_cast<void**>(&item));
    item->Release();
    id = id % kCount + 1;
  }
}
BENCHMARK(BM_GetProcedureTypeWithId);

void BM_PeerMapFindAddRef(benchmark::State& state) {
  Loaded& l = TheLoaded();
  LONG id = 1;
  for (auto _ : state) {
    auto it = l.peer.find(id);
    IUnknown* item = it->second;
    item->AddRef();
    item->Release();
    id = id % kCount + 1;
  }
}
BENCHMARK(BM_PeerMapFindAddRef);

}  // namespace

BENCHMARK_MAIN();
