// The SAL server's hot paths against plain peers:
//  - enumerators over 10,000 items: GetAll against a vector copy of AddRef'd
//    pointers, a Next(1) walk against an index walk under std::shared_mutex;
//  - 100,000 notifications from 4 threads against a mutex+condvar queue;
//  - a cached study record look-up, 1 and 8 threads, against an unordered_map
//    under a mutex;
//  - a later activation of the server class against a toy singleton class, and
//    the first activation (a fresh process per sample, 100-study medium)
//    against making the database SAL and the seven back ends directly.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Brennick/MediaBuilder.h>
#include <Kalvorn/Module.h>
#include <Kalvorn/Server.h>
#include <framework/create_running.h>
#include <framework/enumx.h>
#include <framework/lifetime.h>
#include <win32/text.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kalvorn_fakes.h"

namespace {

// ---------------------------------------------------------------------------
// Enumerators

class CItem : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>, public ISupportErrorInfo {
 public:
  // One interface is enough here: the enumerator benchmarks need only QueryInterface and the
  // reference counts.
  BEGIN_COM_MAP(CItem)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID) override { return S_OK; }
};
using Item = CComObjectNoDelete<CItem>;
using ItemMap = std::map<LONG, Item*>;
class CEnumItems : public CEnumXObject<ItemMap, CVyKSalMapCollectionRef> {};

// Holds the same 10,000 objects twice, in a map for the enumerator and in a vector for the peers,
// so both sides touch the same items. Neither container holds a reference: counts fall back to
// zero between rounds, which works only because Release does not delete these objects.
struct Items {
  Items() {
    // A live enumerator keeps the module locked; the peers get the same held
    // lock, so that no item's first reference has to lock the module.
    _AtlModule.Lock();
    for (LONG i = 0; i < 10000; ++i) {
      Item* p = nullptr;
      Item::CreateInstance(&p);
      map[i] = p;
      vector.push_back(p);
    }
  }
  ~Items() {
    // The creator works on the map's items, so it goes before they are deleted.
    creator.reset();
    for (auto& [id, p] : map) delete p;
  }
  ItemMap map;
  std::vector<Item*> vector;
  std::unique_ptr<CEnumXHostCreatorImpl<ItemMap>> creator = std::make_unique<CEnumXHostCreatorImpl<ItemMap>>();
};
Items& TheItems() {
  static Items* items = new Items;
  return *items;
}

void BM_EnumGetAll(benchmark::State& state) {
  Items& items = TheItems();
  // Created once outside the loop; only GetAll itself and the giving back of its result are timed.
  CComPtr<IZekGEEnumX> e;
  CEnumXFactory::CreateEnum<CEnumItems>(items.creator.get(), &items.map, __uuidof(IZekGEEnumX),
                                        reinterpret_cast<void**>(&e), u"bench");
  for (auto _ : state) {
    LONG n = 0;
    IUnknown** all = nullptr;
    // The caller owns the result: each pointer carries a reference to release, and the array is
    // task memory to be freed with CoTaskMemFree.
    e->GetAll(__uuidof(ISupportErrorInfo), &n, &all, nullptr);
    for (LONG i = 0; i < n; ++i) all[i]->Release();
    CoTaskMemFree(all);
  }
}
BENCHMARK(BM_EnumGetAll)->Unit(benchmark::kMicrosecond);

void BM_PeerVectorCopy(benchmark::State& state) {
  Items& items = TheItems();
  std::shared_mutex lock;
  for (auto _ : state) {
    std::vector<ISupportErrorInfo*> copy;
    {
      // The lock covers the copying only; the references are released after it is dropped.
      std::shared_lock guard(lock);
      // Reserving the full size means one allocation, like the single array that GetAll hands out.
      copy.reserve(items.vector.size());
      for (Item* p : items.vector) {
        ISupportErrorInfo* q = nullptr;
        p->QueryInterface(__uuidof(ISupportErrorInfo), reinterpret_cast<void**>(&q));
        copy.push_back(q);
      }
    }
    for (auto* p : copy) p->Release();
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_PeerVectorCopy)->Unit(benchmark::kMicrosecond);

void BM_EnumNextOneByOne(benchmark::State& state) {
  Items& items = TheItems();
  CComPtr<IZekGEEnumX> e;
  CEnumXFactory::CreateEnum<CEnumItems>(items.creator.get(), &items.map, __uuidof(IZekGEEnumX),
                                        reinterpret_cast<void**>(&e), u"bench");
  for (auto _ : state) {
    // The last walk left the enumerator at its end, so without this call later rounds would have
    // nothing to walk.
    e->Initialize();
    IUnknown* p = nullptr;
    LONG fetched = 0;
    while (e->Next(1, __uuidof(ISupportErrorInfo), &fetched, &p, nullptr) == S_OK) p->Release();
  }
}
BENCHMARK(BM_EnumNextOneByOne)->Unit(benchmark::kMicrosecond);

void BM_PeerIndexWalk(benchmark::State& state) {
  Items& items = TheItems();
  std::shared_mutex lock;
  for (auto _ : state) {
    // Locks and checks the bound anew for each item, as a walk in single steps must. The round
    // with i = 10,000 finds the end, so 10,000 items take 10,001 locks.
    for (size_t i = 0;; ++i) {
      ISupportErrorInfo* q = nullptr;
      {
        std::shared_lock guard(lock);
        if (i >= items.vector.size()) break;
        items.vector[i]->QueryInterface(__uuidof(ISupportErrorInfo), reinterpret_cast<void**>(&q));
      }
      q->Release();
    }
  }
}
BENCHMARK(BM_PeerIndexWalk)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Notifications: 100,000 events from 4 threads, until the last one fired.

struct CountingEvent : IVyKSalAsyncEventImp {
  explicit CountingEvent(std::atomic<int>& fired) : fired(fired) {}
  STDMETHOD(Fire)() override {
    // Relaxed order is enough, since the counter publishes no other data.
    fired.fetch_add(1, std::memory_order_relaxed);
    return S_OK;
  }
  // The counter lives in the benchmark's loop body, so each event must have fired before that
  // round ends.
  std::atomic<int>& fired;
};

// Must divide evenly by kProducers: each thread sends 100,000 / 4 = 25,000 events, and the item
// rate is computed from kEvents.
constexpr int kEvents = 100000;
constexpr int kProducers = 4;

void BM_Notify4Threads(benchmark::State& state) {
  for (auto _ : state) {
    ATL::CComObjectNoLock<CVyKSalAsyncNotification>* n = nullptr;
    ATL::CComObjectNoLock<CVyKSalAsyncNotification>::CreateInstance(&n);
    // CreateInstance hands out the object with a count of zero; this reference keeps it alive
    // while the producers use it.
    n->AddRef();
    std::atomic<int> fired{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < kProducers; ++t)
      producers.emplace_back([&] {
        for (int i = 0; i < kEvents / kProducers; ++i) n->Notify(new CountingEvent(fired));
      });
    // The producers must be done before the Release, or one could call Notify on an object that is
    // gone.
    for (auto& t : producers) t.join();
    n->Release();  // returns once everything queued has fired
    benchmark::DoNotOptimize(fired.load());
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_Notify4Threads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeerCondvarQueue(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<CComPtr<IVyKSalAsyncEvent>> queue;
    bool stop = false;
    std::atomic<int> fired{0};
    std::thread worker([&] {
      for (;;) {
        CComPtr<IVyKSalAsyncEvent> e;
        {
          std::unique_lock guard(lock);
          // The predicate covers spurious wake-ups, and also events queued before the worker began
          // to wait.
          wake.wait(guard, [&] { return stop || !queue.empty(); });
          // The wait has ended with nothing queued, so stop is set. Testing the queue and not the
          // flag lets the worker fire what is left before it returns.
          if (queue.empty()) return;
          e = std::move(queue.front());
          queue.pop_front();
        }
        // Fired outside the lock, so that producers can go on queueing meanwhile.
        e->Fire();
      }
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < kProducers; ++t)
      producers.emplace_back([&] {
        for (int i = 0; i < kEvents / kProducers; ++i) {
          // Allocated before the lock is taken, which keeps the locked part down to one move into
          // the queue.
          CComPtr<IVyKSalAsyncEvent> e = new CountingEvent(fired);
          {
            std::lock_guard guard(lock);
            queue.push_back(std::move(e));
          }
          wake.notify_one();
        }
      });
    for (auto& t : producers) t.join();
    {
      // Set under the lock: otherwise the change could fall between the worker's test and its
      // sleep, and the wake-up would be lost.
      std::lock_guard guard(lock);
      stop = true;
    }
    wake.notify_one();
    worker.join();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_PeerCondvarQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------
// Server: a fixture medium with 100 studies, the disc back end, the disc
// database SAL and the study store registered in a private registry store.

struct ServerWorld {
  ServerWorld() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kalvorn-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    // Comes before the reset and the registrations below, so that they work on this private store
    // and not on the user's.
    setenv("ZEK_REGISTRY_PATH", (root + "/registry").c_str(), 1);
    zek::RegistryResetForTesting();
    media::Medium m;
    // Studies 1 to 100 belong to patients 1001 to 1100. The look-up benchmarks ask for study 7,
    // which must stay in this range.
    for (LONG id = 1; id <= 100; ++id) {
      media::Study s;
      s.id = id;
      s.patient.id = 1000 + id;
      m.studies.push_back(s);
    }
    m.session = media::Session{};
    media::WriteMedium(root + "/data/", m);
    setenv("ZEK_HOOK_DATA_PATH", (root + "/data/").c_str(), 1);
    setenv("ZEK_HOOK_SESSION_TYPE", "3", 1);
    // Each library writes its own classes into the registry store. The handles are not closed, so
    // the libraries stay loaded for the activations that follow.
    for (const char* path : {ZEK_BRENNICK_PATH, ZEK_PELMARO_PATH, ZEK_TOSHARN_PATH}) {
      void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
      if (lib == nullptr || reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer"))() != S_OK) std::abort();
    }
  }
  ~ServerWorld() { std::filesystem::remove_all(root); }
  std::string root;
};
ServerWorld& World() {
  static ServerWorld* world = new ServerWorld;
  return *world;
}

// Brings the server to a warm state: the medium and the registry first, then the class factory,
// one activation, and one look-up of study 7. The benchmarks that use it therefore time neither
// the first creation nor the first read.
struct LiveServer {
  LiveServer() {
    World();
    factory = new ATL::CComObjectNoLock<ATL::CComClassFactorySingleton<CVyKSalServer>>(nullptr);
    // REGCLS_MULTIPLEUSE lets this one registration answer repeated activations.
    CoRegisterClassObject(CLSID_VyKSalServer, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    CComPtr<IVyKSalServer> server;
    if (server.CoCreateInstance(CLSID_VyKSalServer, nullptr, CLSCTX_LOCAL_SERVER) != S_OK) std::abort();
    bool notFound = false;
    CVyKStudyAuto* record = nullptr;
    KalvornRecordHandle<CVyKStudyAuto> handle;
    // Loads the record ahead of the timing, so that BM_CachedStudyRecord finds it in the cache.
    SalServer()->GetStudyRecordWithId(7, false, &notFound, &record, &handle);
  }
  CComPtr<IClassFactory> factory;
  DWORD cookie = 0;
};
LiveServer& Live() {
  static LiveServer* live = new LiveServer;
  return *live;
}

void BM_CachedStudyRecord(benchmark::State& state) {
  // With 8 threads the first to arrive builds the server, and the others wait in the static's
  // initialisation until it is ready.
  static LiveServer& live = Live();
  (void)live;
  CVyKSalServer* server = SalServer();
  for (auto _ : state) {
    bool notFound = false;
    CVyKStudyAuto* record = nullptr;
    // Declared inside the loop, so giving the record back is part of each timed round.
    KalvornRecordHandle<CVyKStudyAuto> handle;
    server->GetStudyRecordWithId(7, false, &notFound, &record, &handle);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_CachedStudyRecord)->Threads(1)->Threads(8)->UseRealTime();

void BM_PeerMapUnderMutex(benchmark::State& state) {
  // Static, so that all benchmark threads contend for the same mutex; a local one would never be
  // contended.
  static std::mutex lock;
  static std::unordered_map<LONG, std::shared_ptr<CVyKStudyAuto>>* map = [] {
    auto* m = new std::unordered_map<LONG, std::shared_ptr<CVyKStudyAuto>>;
    for (LONG id = 1; id <= 100; ++id) (*m)[id] = std::make_shared<CVyKStudyAuto>();
    return m;
  }();
  for (auto _ : state) {
    // The copy is made under the lock and keeps the record alive after it. Being declared outside
    // the block, it is dropped only once the mutex is free.
    std::shared_ptr<CVyKStudyAuto> found;
    {
      std::lock_guard guard(lock);
      // Used without a test for end(), since the initialiser put in the ids 1 to 100 and nothing
      // is removed.
      found = map->find(7)->second;
    }
    benchmark::DoNotOptimize(found.get());
  }
}
BENCHMARK(BM_PeerMapUnderMutex)->Threads(1)->Threads(8)->UseRealTime();

// A later activation: the server object exists; a toy singleton class beside it.
class ATL_NO_VTABLE CToySingleton : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>, public ISupportErrorInfo {
 public:
  // As small as a COM class can be, so the peer's time is that of the activation path and not of
  // the object.
  BEGIN_COM_MAP(CToySingleton)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID) override { return S_OK; }
};
constexpr CLSID kToyClsid = MakeGuid("{0C0FFEE0-1234-4A1B-8C2D-3E4F5A6B7C8D}");

void BM_LaterActivation(benchmark::State& state) {
  static LiveServer& live = Live();
  (void)live;
  // The singleton already exists, so a round covers finding the factory, getting the interface and
  // releasing it.
  for (auto _ : state) {
    CComPtr<IVyKSalServer> server;
    server.CoCreateInstance(CLSID_VyKSalServer, nullptr, CLSCTX_LOCAL_SERVER);
    benchmark::DoNotOptimize(server.p);
  }
}
BENCHMARK(BM_LaterActivation);

void BM_PeerToySingleton(benchmark::State& state) {
  // Static because the benchmark function may be called several times, while the class is to be
  // registered once.
  static CComPtr<IClassFactory> toy = [] {
    CComPtr<IClassFactory> f = new ATL::CComObjectNoLock<ATL::CComClassFactorySingleton<CToySingleton>>(nullptr);
    DWORD cookie = 0;
    CoRegisterClassObject(kToyClsid, f, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    return f;
  }();
  for (auto _ : state) {
    CComPtr<ISupportErrorInfo> p;
    p.CoCreateInstance(kToyClsid, nullptr, CLSCTX_LOCAL_SERVER);
    benchmark::DoNotOptimize(p.p);
  }
}
BENCHMARK(BM_PeerToySingleton);

// First activation, a fresh process per sample: the child does the work and
// reports its nanoseconds through a pipe.
template <class Work>
void InFreshProcess(benchmark::State& state, Work work) {
  // Built in the parent before the fork: each child inherits the environment, the medium and the
  // loaded libraries, and their set-up stays out of the samples.
  World();
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      // The clock runs in the child around the work alone, so the cost of fork, pipe and exit is
      // not counted.
      auto start = std::chrono::steady_clock::now();
      work();
      long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
      if (write(fds[1], &ns, sizeof ns) != sizeof ns) _exit(1);
      // _exit skips the exit handlers and the stream buffers copied from the parent, which could
      // otherwise be run or written twice.
      _exit(0);
    }
    // While the parent kept its write end open, the read below would wait forever for a child that
    // died without reporting.
    close(fds[1]);
    long long ns = 0;
    // A child that left early through _exit(2) or _exit(3) wrote nothing, so the read returns 0
    // and the sample is reported as an error.
    if (read(fds[0], &ns, sizeof ns) != sizeof ns) state.SkipWithError("the child reported nothing");
    close(fds[0]);
    // Reaps the child, so that no zombies pile up over the samples.
    waitpid(pid, nullptr, 0);
    // Google Benchmark expects seconds: 25,000,000 ns become 0.025.
    state.SetIterationTime(static_cast<double>(ns) / 1e9);
  }
}

void BM_FirstActivation(benchmark::State& state) {
  InFreshProcess(state, [] {
    CComPtr<IClassFactory> factory = new ATL::CComObjectNoLock<ATL::CComClassFactorySingleton<CVyKSalServer>>(nullptr);
    CComPtr<IVyKSalServer> server;
    // Calls the factory directly, so no class registration or look-up is part of the measured
    // time.
    if (factory->CreateInstance(nullptr, __uuidof(IVyKSalServer), reinterpret_cast<void**>(&server)) != S_OK)
      _exit(2);
  });
}
// UseManualTime makes the child's own figure the result. The count is fixed at 20 because each
// sample costs a whole process.
BENCHMARK(BM_FirstActivation)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_PeerDirectCreation(benchmark::State& state) {
  InFreshProcess(state, [] {
    CComPtr<IKalvornDatabase> db;
    // Follows the server's needs without the server: the database first, then each class in
    // kBackends. The exit codes tell which part failed, 2 for the database and 3 for a back end.
    if (framework::CreateRunningInstance(__uuidof(KalvornDatabase), &db.p) != S_OK) _exit(2);
    for (const BackendClass& b : kBackends) {
      // Released at the end of each pass, so the release of every back end is timed along with its
      // creation.
      CComPtr<IUnknown> p;
      if (CoCreateInstance(b.clsid, nullptr, framework::kAnyServerContext, b.iid, reinterpret_cast<void**>(&p)) != S_OK)
        _exit(3);
    }
  });
}
BENCHMARK(BM_PeerDirectCreation)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
