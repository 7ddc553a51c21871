// The trace path, from the formatting of a line on a producer thread to the line
// in a rotating trace file, against spdlog's asynchronous logger with a rotating
// file sink, on the same messages, rotation size and producer counts.
//
// Each run writes kLines lines of about 100 characters split over the producers,
// and reports the mean enqueue latency of one call on a producer thread
// (enqueue_ns) and the lines written per second until the last line is in the
// file (lines_per_s, measured until the logger or service has shut down). The
// lines in the files are counted afterwards: a run that lost any fails.
//
// The floor: the same number of 100-byte lines, each with one write call, to a
// file on the same file system (the trace path writes each line that way).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <Fenwith/FenwithService.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 1000000;
constexpr int kMaxFileSize = 16 * 1024 * 1024;  // rotation size for both
constexpr int kBackups = 15;  // room for every line (about 150 MB), so none is rotated away

// The run's folder in the temporary folder; each benchmark works in one of its own inside.
fs::path RunFolder() { return fs::temp_directory_path() / ("zek-trace-bench-" + std::to_string(::getpid())); }

fs::path Folder(const char* name) {
  fs::path folder = RunFolder() / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// Runs `send(thread, index)` kLines times over `producers` threads; returns the
// summed time spent inside the calls.
template <class Send>
double Produce(int producers, Send send) {
  std::vector<std::thread> threads;
  std::atomic<long long> totalNs{0};
  for (int t = 0; t < producers; ++t) {
    threads.emplace_back([&, t] {
      long long ns = 0;
      int count = kLines / producers + (t < kLines % producers ? 1 : 0);
      for (int i = 0; i < count; ++i) {
        auto start = Clock::now();
        send(t, i);
        ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      }
      totalNs += ns;
    });
  }
  for (auto& thread : threads) thread.join();
  return double(totalNs.load());
}

// Lines of the benchmark found in the folder's files (rotated ones included).
long long CountLines(const fs::path& folder) {
  static const char kMark[] = "sent line";
  long long found = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at + 1)) ++found;
  }
  return found;
}

void CheckNothingLost(benchmark::State& state, const fs::path& folder) {
  const long long found = CountLines(folder);
  state.counters["lines_in_files"] = double(found);
  if (found != kLines) state.SkipWithError("lines were lost");
}

void Report(benchmark::State& state, double enqueueNs, Clock::duration whole) {
  double seconds = std::chrono::duration<double>(whole).count();
  state.SetIterationTime(seconds);
  state.counters["enqueue_ns"] = enqueueNs / kLines;
  state.counters["lines_per_s"] = kLines / seconds;
}

// Ours: the line is formatted into a 1024-character wide buffer, as the module
// template's TraceW does, and handed to the service behind IZekFenwith.
void BM_Fenwith(benchmark::State& state) {
  int producers = int(state.range(0));
  fs::path folder = Folder("fenwith");
  ::setenv("ZEK_LOG_PATH", folder.c_str(), 1);
  for (auto _ : state) {
    auto start = Clock::now();
    double enqueueNs;
    {
      fenwith::CFenwithService service;
      FENWITH_CONFIG config{};
      config.m_nTraceMsgTo = eTraceToFile;
      config.m_nTraceCatMask = 31;
      config.m_TraceFileConfig = {kMaxFileSize, 0, 0, kBackups};
      service.Initialize(u"Bench", &config);
      enqueueNs = Produce(producers, [&](int t, int i) {
        char16_t line[1024];
        zek::Format(line, 1024, u"Source: %s  Message: producer %d sent line %d of the benchmark, padding to about 100 chars",
                    u"CVyKSalServer::GetStudyWithId", t, i);
        service.Send(eCatService, line);
      });
    }  // the service's end waits until every line is written
    Report(state, enqueueNs, Clock::now() - start);
  }
  CheckNothingLost(state, folder);
  fs::remove_all(folder);
}

void BM_Spdlog(benchmark::State& state) {
  int producers = int(state.range(0));
  fs::path folder = Folder("spdlog");
  for (auto _ : state) {
    auto start = Clock::now();
    double enqueueNs;
    {
      auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
      auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((folder / "Bench.log").string(),
                                                                          kMaxFileSize, kBackups);
      auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
      logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
          "%H:%M:%S:%e | %5t | %-7l | %v", spdlog::pattern_time_type::local, std::string("\r\n")));
      enqueueNs = Produce(producers, [&](int t, int i) {
        logger->info("Source: {}  Message: producer {} sent line {} of the benchmark, padding to about 100 chars",
                     "CVyKSalServer::GetStudyWithId", t, i);
      });
      logger.reset();
      sink.reset();
      pool.reset();  // joins the worker after it has drained the queue
    }
    Report(state, enqueueNs, Clock::now() - start);
  }
  CheckNothingLost(state, folder);
  fs::remove_all(folder);
}

void BM_WriteFloor(benchmark::State& state) {
  fs::path folder = Folder("floor");
  char line[101];
  std::memset(line, '.', sizeof line);
  std::memcpy(line, "12:00:00:000 |  4242 | Service | Source: x  Message: sent line", 62);
  line[99] = '\r';
  line[100] = '\n';
  for (auto _ : state) {
    auto start = Clock::now();
    const int fd = ::open((folder / "Floor.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      state.SkipWithError("cannot create the file");
      break;
    }
    for (int i = 0; i < kLines; ++i)
      if (::write(fd, line, sizeof line) != static_cast<ssize_t>(sizeof line)) state.SkipWithError("short write");
    ::close(fd);
    const auto whole = Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(whole).count());
    state.counters["lines_per_s"] = kLines / std::chrono::duration<double>(whole).count();
  }
  CheckNothingLost(state, folder);
  fs::remove_all(folder);
}

}  // namespace

BENCHMARK(BM_Fenwith)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Spdlog)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Each benchmark removed its own folder; the run's goes too, when empty.
  std::error_code ignored;
  fs::remove(RunFolder(), ignored);
  return 0;
}
