// The activation look-up the COM layer makes for every in-process class: open
// HKCR\CLSID\{clsid}\InprocServer32 and read its default value, from the cached
// hives; the peer reads and parses the hive files for every look-up, which is
// what the store would cost without its cache.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <windows.h>

namespace {

constexpr int kClasses = 300;
constexpr int kListed = 3000;

std::u16string ClassKey(int i) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "CLSID\\{%08X-1111-2222-3333-444455556666}\\InprocServer32", i);
  return zek::Utf8ToUtf16(buf);
}

class Store {
 public:
  explicit Store(int classes = kClasses) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zek-regbench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    setenv("ZEK_REGISTRY_PATH", dir_.c_str(), 1);
    zek::RegistryResetForTesting();
    zek::RegistryBatch batch;
    for (int i = 0; i < classes; ++i) {
      HKEY k = nullptr;
      std::u16string key = u"Software\\Classes\\" + ClassKey(i);
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
      const char16_t path[] = u"/opt/zek/bin/libBrennick.so";
      RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path);
      RegCloseKey(k);
    }
    batch.Commit();
  }
  ~Store() {
    unsetenv("ZEK_REGISTRY_PATH");
    zek::RegistryResetForTesting();
    std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_;
};

void LookUp(int i) {
  HKEY k = nullptr;
  std::u16string key = ClassKey(i);
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) std::abort();
  char16_t buf[260];
  DWORD cb = sizeof buf;
  if (RegQueryValueExW(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb) != ERROR_SUCCESS) std::abort();
  benchmark::DoNotOptimize(buf);
  RegCloseKey(k);
}

void BM_InprocServerLookup(benchmark::State& state) {
  Store store;
  int i = 0;
  for (auto _ : state) LookUp(i++ % kClasses);
}
BENCHMARK(BM_InprocServerLookup);

// Peer: no cache, the hive files read and parsed for each look-up.
void BM_InprocServerLookupUncached(benchmark::State& state) {
  Store store;
  int i = 0;
  for (auto _ : state) {
    zek::RegistryResetForTesting();
    LookUp(i++ % kClasses);
  }
}
BENCHMARK(BM_InprocServerLookupUncached);

// Listing every registered class, as a registration tool or a class browser
// does: RegEnumKeyExW over HKCR\CLSID, index by index.

void BM_EnumerateClasses(benchmark::State& state) {
  Store store(kListed);
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &k) != ERROR_SUCCESS) std::abort();
  for (auto _ : state) {
    char16_t name[256];
    DWORD i = 0;
    for (;; ++i) {
      DWORD cch = 256;
      if (RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      benchmark::DoNotOptimize(name);
    }
    if (i != kListed) std::abort();
  }
  RegCloseKey(k);
}
BENCHMARK(BM_EnumerateClasses)->Unit(benchmark::kMillisecond);

// Peer: the same names walked in a std::map and copied out one by one.
void BM_EnumerateMapWalk(benchmark::State& state) {
  std::map<std::u16string, std::unique_ptr<std::u16string>> keys;
  for (int i = 0; i < kListed; ++i) {
    std::u16string key = ClassKey(i).substr(6, 38);
    keys.emplace(key, std::make_unique<std::u16string>(key));
  }
  for (auto _ : state) {
    char16_t name[256];
    for (auto& [folded, key] : keys) {
      std::copy(key->begin(), key->end(), name);
      name[key->size()] = 0;
      benchmark::DoNotOptimize(name);
    }
  }
}
BENCHMARK(BM_EnumerateMapWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
