// COM between processes against its floors, with the toy local server:
// - an empty method's round trip against a raw Unix-socket echo of the same
//   bytes in another process;
// - 2,000 records back from another process against the same work in process;
// - calls queued to the server in order (CallInOrder), against the same
//   empty call made directly;
// - activation: a cold start of the server and a warm activation of the running
//   one, against starting /bin/true and a raw connect.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ZekToyRemote.h>
#include <atlbase.h>
#include <com/remoting.h>
#include <ipc/socket.h>

#include "remote_peers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Bytes of the empty call and of its reply on the wire (with the frame length).
constexpr size_t kCallBytes = 4 + 13 + 8 + 16 + 2;
constexpr size_t kReplyBytes = 4 + 13 + 4 + 1;

int g_echoFd = -1;

void EchoChild(int fd) {
  char buf[64];
  for (;;) {
    size_t got = 0;
    while (got < kCallBytes) {
      ssize_t n = read(fd, buf + got, kCallBytes - got);
      if (n <= 0) _exit(0);
      got += static_cast<size_t>(n);
    }
    if (write(fd, buf, kReplyBytes) != static_cast<ssize_t>(kReplyBytes)) _exit(0);
  }
}

CComPtr<IToyEcho>& Echo() {
  static CComPtr<IToyEcho> echo;
  if (!echo) {
    HRESULT hr = echo.CoCreateInstance(CLSID_ZekToyRemote, nullptr, CLSCTX_LOCAL_SERVER);
    if (FAILED(hr)) {
      std::fprintf(stderr, "com_remote_bench: the toy server cannot be activated (0x%08X)\n", static_cast<unsigned>(hr));
      std::exit(1);
    }
  }
  return echo;
}

void BM_RawSocketEcho(benchmark::State& state) {
  char buf[64] = {};
  for (auto _ : state) {
    if (write(g_echoFd, buf, kCallBytes) != static_cast<ssize_t>(kCallBytes)) state.SkipWithError("write");
    size_t got = 0;
    while (got < kReplyBytes) got += static_cast<size_t>(read(g_echoFd, buf + got, kReplyBytes - got));
  }
}
BENCHMARK(BM_RawSocketEcho)->UseRealTime();

void BM_RemoteEmptyCall(benchmark::State& state) {
  auto& echo = Echo();
  for (auto _ : state) benchmark::DoNotOptimize(echo->Nothing());
}
BENCHMARK(BM_RemoteEmptyCall)->UseRealTime();

// Batches of empty calls queued to the server, made in order on the
// transport's threads; per call against BM_RemoteEmptyCall.
void BM_QueuedEmptyCalls(benchmark::State& state) {
  IToyEcho* echo = Echo().p;
  constexpr int kBatch = 64;
  for (auto _ : state) {
    auto done = std::make_shared<std::promise<void>>();  // the last call may still hold it after the wait
    std::future<void> last = done->get_future();
    for (int i = 0; i < kBatch - 1; ++i) zek::remote::CallInOrder(echo, [echo] { return echo->Nothing(); });
    zek::remote::CallInOrder(echo, [echo, done] {
      HRESULT hr = echo->Nothing();
      done->set_value();
      return hr;
    });
    last.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_QueuedEmptyCalls)->UseRealTime();

// What the server's method does, called in this process.
HRESULT LocalFlats(ULONG n, ULONG* count, ToyFlat** out) {
  *out = static_cast<ToyFlat*>(CoTaskMemAlloc(n * sizeof(ToyFlat)));
  for (ULONG i = 0; i < n; ++i) (*out)[i] = ToyFlat{static_cast<LONG>(i), i * 0.5, u"flat"};
  *count = n;
  return S_OK;
}
HRESULT (*volatile g_localFlats)(ULONG, ULONG*, ToyFlat**) = &LocalFlats;

void BM_InProcessFlats2000(benchmark::State& state) {
  for (auto _ : state) {
    ULONG count = 0;
    ToyFlat* flats = nullptr;
    g_localFlats(2000, &count, &flats);
    benchmark::DoNotOptimize(flats);
    CoTaskMemFree(flats);
  }
  state.SetBytesProcessed(state.iterations() * 2000 * sizeof(ToyFlat));
}
BENCHMARK(BM_InProcessFlats2000)->UseRealTime();

void BM_RemoteFlats2000(benchmark::State& state) {
  auto& echo = Echo();
  for (auto _ : state) {
    ULONG count = 0;
    ToyFlat* flats = nullptr;
    echo->Flats(2000, &count, &flats);
    benchmark::DoNotOptimize(flats);
    CoTaskMemFree(flats);
  }
  state.SetBytesProcessed(state.iterations() * 2000 * sizeof(ToyFlat));
}
BENCHMARK(BM_RemoteFlats2000)->UseRealTime();

void BM_CopyOf2000Flats(benchmark::State& state) {
  std::vector<ToyFlat> from(2000), to(2000);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), 2000 * sizeof(ToyFlat));
    benchmark::DoNotOptimize(to.data());
  }
}
BENCHMARK(BM_CopyOf2000Flats)->UseRealTime();

void BM_WarmActivation(benchmark::State& state) {
  auto& keep = Echo();  // the server keeps running
  benchmark::DoNotOptimize(keep.p);
  for (auto _ : state) {
    CComPtr<IToyEcho> echo;
    if (FAILED(echo.CoCreateInstance(CLSID_ZekToyRemote, nullptr, CLSCTX_LOCAL_SERVER))) state.SkipWithError("activate");
  }
}
BENCHMARK(BM_WarmActivation)->UseRealTime();

void BM_RawConnect(benchmark::State& state) {
  Echo();
  RawConnectTo(state, CLSID_ZekToyRemote);
}
BENCHMARK(BM_RawConnect)->UseRealTime();

void BM_ColdActivation(benchmark::State& state) {
  Echo().Release();  // the server ends once idle
  for (auto _ : state) {
    CComPtr<IToyEcho> echo;
    if (FAILED(echo.CoCreateInstance(CLSID_ZekToyRemote, nullptr, CLSCTX_LOCAL_SERVER))) state.SkipWithError("activate");
    LONG pid = 0;
    echo->Pid(&pid);
    state.PauseTiming();
    echo.Release();
    while (kill(pid, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ColdActivation)->UseRealTime()->Iterations(20);

BENCHMARK(BM_StartBinTrue)->UseRealTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  // The echo peer is forked before any thread exists.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    EchoChild(fds[1]);
  }
  close(fds[1]);
  g_echoFd = fds[0];

  // A private runtime folder and registry store with the toy server registered.
  std::string dir = (fs::temp_directory_path() / "zek-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) return 1;
  fs::create_directories(dir + "/run");
  fs::create_directories(dir + "/registry");
  chmod((dir + "/run").c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  setenv("ZEK_REGISTRY_PATH", (dir + "/registry").c_str(), 1);
  if (!RunToEnd(ZEK_TOY_REMOTE_PATH, "/RegServer")) return 1;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Echo().Release();
  close(g_echoFd);
  waitpid(child, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
