// Creating many files in one folder, as a cache copy or a trace folder does:
// CreateFileW(CREATE_NEW) against the bare open(O_CREAT | O_EXCL) it stands on.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <windows.h>

namespace {

constexpr int kFiles = 4000;

std::string FreshFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zek-filebench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// Creates kFiles files in a fresh folder per iteration; the folder is made and
// removed outside the timing.
template <class Create>
void CreateMany(benchmark::State& state, Create create) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = FreshFolder();
    state.ResumeTiming();
    for (int i = 0; i < kFiles; ++i)
      if (!create(dir + "/Image" + std::to_string(i) + ".dcm")) std::abort();
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}

void BM_CreateFileNew(benchmark::State& state) {
  CreateMany(state, [](const std::string& path) {
    HANDLE h = CreateFileW(zek::Utf8ToUtf16(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    return h != INVALID_HANDLE_VALUE && CloseHandle(h);
  });
}
BENCHMARK(BM_CreateFileNew)->Unit(benchmark::kMillisecond);

// Peer: the system call alone.
void BM_OpenCreateExclusive(benchmark::State& state) {
  CreateMany(state, [](const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return fd >= 0 && ::close(fd) == 0;
  });
}
BENCHMARK(BM_OpenCreateExclusive)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
