// The kits' transport and the remote notification centre against raw Unix
// sockets, and notifydata.txt against a JSON parser on the same data.
//   BM_RequestReply/N       a request and its reply, N bytes of argument
//   BM_RawEcho/N            the same bytes over a raw socket, echoed by a thread
//   BM_FanOut/N             one post (delay 0) until the last of N observer
//                           processes has its notification
//   BM_RawFanOut/N          N raw round trips of the same size to N processes
//   BM_LoadNotifyData       10,000 registrations read back by a global centre
//   BM_JsonLoad             the same table as JSON, read and parsed (peer)
//   BM_SaveNotifyData       the table saved; BM_AtomicWrite the same bytes
#include <Fendral/ZEKRemoteNotificationCenter.h>
#include <benchmark/benchmark.h>
#include <druvelle/testing.h>
#include <pdo/coder.h>
#include <pdo/connection.h>
#include <pdo/plist.h>
#include <pdo/process.h>
#include <pdo/runloop.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <ipc/socket.h>
#include <win32/clock.h>
#include <win32/file.h>

#if ZEK_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

namespace fs = std::filesystem;
using namespace zek::pdo;

struct World {
  World() {
    root = fs::temp_directory_path() / ("notify-bench-" + GloballyUniqueString());
    fs::create_directories(root / "ipc");
    fs::create_directories(root / "site");
    fs::permissions(root / "ipc", fs::perms::owner_all, fs::perm_options::replace);
    setenv("ZEK_IPC_DIR", (root / "ipc").c_str(), 1);
    setenv("ZEK_SITE_DATA_PATH", (root / "site").c_str(), 1);
  }
  ~World() {
    for (pid_t p : children) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    fs::remove_all(root);
  }
  fs::path root;
  std::vector<pid_t> children;
};
World& TheWorld() {
  static World w;
  return w;
}

// ---- request and reply ----

void ServeEcho() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atomic<bool> ready{false};
    std::thread([&ready] {
      auto l = Listener::registerName("bench:echo");
      l->addHandler("echo:", [](const std::vector<Id>& a) -> Id { return a.at(0); });
      ready = true;
      for (;;) RunLoop::current().runOnce(kDefaultRunLoopMode, zek::Clock::kNoDeadline);
    }).detach();
    while (!ready) std::this_thread::yield();
  });
}

void BM_RequestReply(benchmark::State& state) {
  TheWorld();
  ServeEcho();
  auto c = Connection::connectionWithRegisteredName("bench:echo", "");
  Id arg = Data::make(std::vector<uint8_t>(static_cast<size_t>(state.range(0)), 7));
  for (auto _ : state) benchmark::DoNotOptimize(c->sendRequest("echo:", {arg}));
}
BENCHMARK(BM_RequestReply)->Arg(0)->Arg(4096)->UseRealTime();

void BM_RawEcho(benchmark::State& state) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  std::thread echo([fd = sv[1]] {
    zek::ipc::FrameChannel ch{zek::ipc::Socket(fd)};
    std::vector<std::byte> buf;
    while (ch.Receive(&buf) == zek::ipc::FrameStatus::Ok) ch.Send(buf);
  });
  zek::ipc::FrameChannel ch{zek::ipc::Socket(sv[0])};
  // The same bytes the transport sends: the archived argument.
  auto bytes = Archive(Data::make(std::vector<uint8_t>(static_cast<size_t>(state.range(0)), 7)));
  std::vector<std::byte> reply;
  for (auto _ : state) {
    ch.Send(bytes);
    ch.Receive(&reply);
  }
  ch.Shutdown();
  echo.join();
}
BENCHMARK(BM_RawEcho)->Arg(0)->Arg(4096)->UseRealTime();

// ---- fan-out ----

// Observer processes, each signalling one byte on `signal` per notification.
int g_signal[2] = {-1, -1};
size_t g_observers = 0;

void EnsureObservers(size_t n) {
  if (g_signal[0] < 0) pipe2(g_signal, O_CLOEXEC);
  while (g_observers < n) {
    std::string name = "bench:obs" + std::to_string(g_observers);
    pid_t pid = fork();
    if (pid == 0) {
      auto l = Listener::registerName(name);
      l->addHandler("handleRemoteNotification:", [](const std::vector<Id>&) -> Id {
        char c = 1;
        (void)!write(g_signal[1], &c, 1);
        return nullptr;
      });
      for (;;) RunLoop::current().runOnce(kDefaultRunLoopMode, zek::Clock::kNoDeadline);
    }
    TheWorld().children.push_back(pid);
    std::string folder;
    zek::ipc::NameFolder(&folder);
    for (;;) {
      zek::ipc::Socket s;
      if (zek::ipc::Connect(zek::ipc::NamePath(folder, name), &s) == 0) break;
      usleep(1000);
    }
    ++g_observers;
  }
}

void BM_FanOut(benchmark::State& state) {
  TheWorld();
  auto n = static_cast<size_t>(state.range(0));
  EnsureObservers(n);
  zek::druvelle::StartCapture();  // no trace lines on the terminal
  ZEKRemoteNotificationCenter::setMessageDelay(0);
  auto center = std::make_shared<ZEKRemoteNotificationCenter>();
  auto host = Str(HostName());
  for (size_t i = 0; i < n; ++i)
    center->doAddObserver(Str("bench:obs" + std::to_string(i)), host, Str("handleRemoteNotification:"), Str("N"));
  auto name = Str("N");
  std::vector<char> buf(n);
  for (auto _ : state) {
    center->doPostNotificationName(name);
    size_t got = 0;
    while (got < n) got += static_cast<size_t>(std::max<ssize_t>(0, read(g_signal[0], buf.data(), n - got)));
    zek::druvelle::TakeCapture();
  }
  zek::druvelle::StopCapture();
}
BENCHMARK(BM_FanOut)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

void BM_RawFanOut(benchmark::State& state) {
  auto n = static_cast<size_t>(state.range(0));
  std::vector<zek::ipc::FrameChannel*> peers;
  std::vector<pid_t> pids;
  // The size of the post's frame: the archived notification.
  auto bytes = Archive(Notification::make(Str("N")));
  for (size_t i = 0; i < n; ++i) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    pid_t pid = fork();
    if (pid == 0) {
      close(sv[0]);  // else its end never sees the parent close
      for (auto* p : peers) close(p->fd());
      zek::ipc::FrameChannel ch{zek::ipc::Socket(sv[1])};
      std::vector<std::byte> b;
      while (ch.Receive(&b) == zek::ipc::FrameStatus::Ok) ch.Send(b);
      _exit(0);
    }
    close(sv[1]);
    pids.push_back(pid);
    peers.push_back(new zek::ipc::FrameChannel(zek::ipc::Socket(sv[0])));
  }
  std::vector<std::byte> reply;
  for (auto _ : state)
    for (auto* p : peers) {
      p->Send(bytes);
      p->Receive(&reply);
    }
  for (auto* p : peers) delete p;
  for (pid_t p : pids) waitpid(p, nullptr, 0);
}
BENCHMARK(BM_RawFanOut)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// ---- notifydata.txt ----

constexpr int kRegistrations = 10000;

// The file of 10,000 registrations (500 observers on 7 hosts, 20 names), written
// as the global server writes it (a server saving after each add would take
// minutes to build it).
std::string SavedText() {
  static std::string text = [] {
    TheWorld();
    auto table = Dictionary::make();
    for (int i = 0; i < kRegistrations; ++i) {
      auto name = Str("NOTIFICATION_" + std::to_string(i / 500));
      auto perName = As<Dictionary>(table->objectForKey(name));
      if (!perName) {
        perName = Dictionary::make();
        table->setObject(perName, name);
      }
      perName->setObject(Str("handleRemoteNotification:"),
                         Str("observer" + std::to_string(i % 500) + " = host" + std::to_string(i % 7)));
    }
    WritePropertyListFile(ZEKRemoteNotificationCenter::persistentStatePath(), *table);
    std::ifstream in(ZEKRemoteNotificationCenter::persistentStatePath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  return text;
}

void BM_LoadNotifyData(benchmark::State& state) {
  SavedText();  // traces off, as in a server without a trace level
  for (auto _ : state) {
    auto c = std::make_shared<ZEKRemoteNotificationCenter>(true);
    c->loadPersistentState();
    benchmark::DoNotOptimize(c->observerCount());
  }
  state.counters["bytes"] = static_cast<double>(SavedText().size());
}
BENCHMARK(BM_LoadNotifyData)->Unit(benchmark::kMillisecond);

void BM_ParsePropertyListOnly(benchmark::State& state) {
  std::string text = SavedText();
  for (auto _ : state) benchmark::DoNotOptimize(ParsePropertyList(text));
}
BENCHMARK(BM_ParsePropertyListOnly)->Unit(benchmark::kMillisecond);

#if ZEK_HAVE_NLOHMANN
void BM_JsonLoad(benchmark::State& state) {
  // The same table as JSON, in a file, read and parsed.
  nlohmann::json j;
  auto table = As<Dictionary>(ParsePropertyList(SavedText()));
  table->forEach([&](const Id& name, const Id& perName) {
    auto& entry = j[As<String>(name)->utf8()];
    entry = nlohmann::json::object();
    As<Dictionary>(perName)->forEach(
        [&](const Id& k, const Id& v) { entry[As<String>(k)->utf8()] = As<String>(v)->utf8(); });
  });
  std::string path = (TheWorld().root / "notifydata.json").string();
  std::ofstream(path) << j.dump(4);
  for (auto _ : state) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    auto parsed = nlohmann::json::parse(s.str());
    size_t count = 0;
    for (auto& [name, members] : parsed.items()) count += members.size();
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_JsonLoad)->Unit(benchmark::kMillisecond);
#endif

void BM_SaveNotifyData(benchmark::State& state) {
  SavedText();
  auto c = std::make_shared<ZEKRemoteNotificationCenter>(true);
  c->loadPersistentState();
  for (auto _ : state) benchmark::DoNotOptimize(c->savePersistentState());
}
BENCHMARK(BM_SaveNotifyData)->Unit(benchmark::kMillisecond);

void BM_AtomicWrite(benchmark::State& state) {
  std::string text = SavedText();
  std::string path = (TheWorld().root / "copy.txt").string();
  for (auto _ : state) benchmark::DoNotOptimize(zek::AtomicWriteFile(path, text));
}
BENCHMARK(BM_AtomicWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
