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

void BM_CreateFileNew(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = FreshFolder();
    state.ResumeTiming();
    for (int i = 0; i < kFiles; ++i) {
      std::u16string name = zek::Utf8ToUtf16(dir + "/Image" + std::to_string(i) + ".dcm");
      HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) std::abort();
      CloseHandle(h);
    }
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CreateFileNew)->Unit(benchmark::kMillisecond);

// Peer: the system call alone.
void BM_OpenCreateExclusive(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = FreshFolder();
    state.ResumeTiming();
    for (int i = 0; i < kFiles; ++i) {
      std::string name = dir + "/Image" + std::to_string(i) + ".dcm";
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) std::abort();
      ::close(fd);
    }
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenCreateExclusive)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
