// Server look-ups from unchanged configuration files (300 hosts, 100 roles):
// through the parse cache, against parsing the files again for every look-up,
// and against the stat calls the cache must make (base and site file).
#include <benchmark/benchmark.h>

#include <Pennock/Pennock.h>
#include <cfstore/cfstore.h>
#include <druvelle/testing.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

constexpr int kHosts = 300;
constexpr int kRoles = 100;

struct Site {
  Site() {
    std::string text = "DOMAIN_LIST=D\n";
    for (int h = 0; h < kHosts; ++h) text += "D.HOST_LIST=host" + std::to_string(h) + "\n";
    for (int r = 0; r < kRoles; ++r)
      for (int h = r; h < r + 3; ++h)
        text += "ROLE" + std::to_string(r) + "=host" + std::to_string(h) + ":TAG" + std::to_string(r) + "\n";
    folder.Write("servers", 1, text);
    folder.Write("servers", 0, "OLD_ROLE=host1:OLD\n");
    // A file changed in the last two seconds is read again at every look
    // (its parse is kept once it has settled): unchanged files are measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    pcf_set_this_host_for_testing("host50");
    pcf_init();
  }
  zek::druvelle::ScopedConfigFolder folder;
};

Site& TheSite() {
  static Site site;
  return site;
}

void BM_LocalLookupCached(benchmark::State& state) {
  TheSite();
  char buf[64];
  int r = 0;
  for (auto _ : state) {
    std::string role = "ROLE" + std::to_string(r++ % kRoles);
    benchmark::DoNotOptimize(pcf_get_local_server_for_variable(role.c_str(), buf, sizeof buf));
  }
}
BENCHMARK(BM_LocalLookupCached);

void BM_LocalLookupReparsed(benchmark::State& state) {
  TheSite();
  char buf[64];
  int r = 0;
  for (auto _ : state) {
    zek::cfstore::ResetCacheForTesting();
    std::string role = "ROLE" + std::to_string(r++ % kRoles);
    benchmark::DoNotOptimize(pcf_get_local_server_for_variable(role.c_str(), buf, sizeof buf));
  }
}
BENCHMARK(BM_LocalLookupReparsed);

void BM_StatOfBothLevels(benchmark::State& state) {
  TheSite();
  std::string base = zek::cfstore::LevelPath("servers", 0), site = zek::cfstore::LevelPath("servers", 1);
  struct stat st {};
  for (auto _ : state) {
    benchmark::DoNotOptimize(::stat(base.c_str(), &st));
    benchmark::DoNotOptimize(::stat(site.c_str(), &st));
  }
}
BENCHMARK(BM_StatOfBothLevels);

}  // namespace

BENCHMARK_MAIN();
