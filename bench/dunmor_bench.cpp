// Retrieval progress: extracting a 2,000-file blob (16 KiB each) with a
// "FILESRETRIEVED" post every 100 files, against the same extraction with
// notifications off. The global centre and one observer are served on
// threads of this process; a post is the one-way send to the centre.
#include <Dunmor/ArchiveNotification.h>

#include <Fendral/ZEKRemoteNotificationCenter.h>
#include <Gorrin/Gorrin.h>
#include <druvelle/testing.h>
#include <pdo/connection.h>
#include <pdo/process.h>
#include <pdo/runloop.h>
#include <pdo/served_name.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace zek::pdo;

namespace {

constexpr int kFiles = 2000;

// Fixture shared by both benchmarks. The environment and the configuration are in place before
// either name is served, and the blob is written and closed before a benchmark opens it.
struct World {
  fs::path root;
  std::unique_ptr<zek::druvelle::ScopedConfigFolder> config;
  std::shared_ptr<ZEKRemoteNotificationCenter> center = std::make_shared<ZEKRemoteNotificationCenter>(false);
  // Raised on the observer's serving thread and read by the benchmark thread, hence atomic.
  std::atomic<long> received{0};
  std::unique_ptr<ServedName> centre, observer;
  World() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/dunmor-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
    fs::create_directories(root / "ipc");
    fs::permissions(root / "ipc", fs::perms::owner_all, fs::perm_options::replace);
    setenv("ZEK_IPC_DIR", (root / "ipc").c_str(), 1);
    config = std::make_unique<zek::druvelle::ScopedConfigFolder>();
    std::string host = HostName();
    // For a host named ws1 the last line reads GLOBAL_NOTIFICATION_SERVER=ws1:GTAG, the same name
    // under which the centre is served below; the two must stay equal.
    config->Write("servers", 1, "DOMAIN_LIST=D1\nD1.HOST_LIST=" + host + "\nGLOBAL_NOTIFICATION_SERVER=" + host + ":GTAG\n");
    ZEKRemoteNotificationCenter::setMessageDelay(0);
    // Registered on the centre object itself, before it is served. The observer name and the
    // selector must match the ServedName and the handler that follow.
    center->doAddObserver(Str("bench:obs"), Str(host), Str("handleRemoteNotification:"), Str("FILESRETRIEVED"));
    observer = std::make_unique<ServedName>("bench:obs", [this](Listener& l) {
      l.addHandler("handleRemoteNotification:", [this](const std::vector<Id>&) -> Id {
        ++received;
        return nullptr;
      });
    });
    centre = std::make_unique<ServedName>(host + ":GTAG", [this](Listener& l) { center->serveOn(l); });
    if (!observer->ok() || !centre->ok()) std::abort();
    fs::create_directories(root / "series");
    std::string bytes(16 * 1024, 'x');
    for (int i = 0; i < kFiles; ++i) std::ofstream(root / "series" / ("IM" + std::to_string(100000 + i))) << bytes;
    zekblob_t* h = nullptr;
    if (zekblob_open_file(&h, (root / "series.blob").c_str(), 'W') != 0 ||
        zekblob_add_dir(h, nullptr, (root / "series").c_str(), 0) != 0 || zekblob_write(h) != 0)
      std::abort();
    zekblob_close(&h);
  }
  ~World() {
    // The centre goes first, so that it can't post to an observer that is already gone. Both
    // handlers use this object and must end before its members do.
    centre.reset();
    observer.reset();
    config.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

World& W() {
  static World world;
  return world;
}

void Extract(benchmark::State& state, bool notify) {
  World& w = W();
  w.config->Write("ardevice", 1,
                  std::string("ENABLE_NOTIFICATION=") + (notify ? "YES" : "NO") +
                      "\nNOTIFICATION_FILE_PREFIXES=all\nNOTIFICATION_FREQ_BY_FILES=100\nNOTIFICATION_FREQ_BY_SECS=0\n");
  // Both benchmarks share one default notifier in one process, so it is reset after the new
  // settings are written and before its first use.
  ArchiveNotification::resetForTesting();
  for (auto _ : state) {
    state.PauseTiming();
    fs::path to = w.root / "out";
    std::error_code ec;
    fs::remove_all(to, ec);
    fs::create_directory(to);
    ArchiveNotification::defaultNotifier().setRetrieveInfo(to.string(), 1, 1);
    state.ResumeTiming();
    zekblob_t* h = nullptr;
    int rc = zekblob_open_file(&h, (w.root / "series.blob").c_str(), 'R');
    if (rc == 0) rc = zekblob_extract_dir(h, 0, to.c_str());
    zekblob_close(&h);
    if (rc != 0) state.SkipWithError("extraction failed");
  }
  // Reading and clearing in one atomic step lets the next run start from zero. One post per 100 of
  // 2,000 files makes 20 a round, so 40 received over 2 iterations gives 20.
  state.counters["posts"] = static_cast<double>(w.received.exchange(0)) / static_cast<double>(state.iterations());
}

void BM_ExtractWithProgress(benchmark::State& state) { Extract(state, true); }
BENCHMARK(BM_ExtractWithProgress)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_ExtractNotificationsOff(benchmark::State& state) { Extract(state, false); }
BENCHMARK(BM_ExtractNotificationsOff)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
