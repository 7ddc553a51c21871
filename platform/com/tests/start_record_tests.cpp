// The start record in a program's start lock file: what a later client makes
// of records that do not name a start under way (another process's id, a
// wrong start time, an ended child not yet reaped, text cut short) and of a
// program that ends at once; and a started server's place outside the job of
// the client that started it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <com/registrar.h>
#include <com/remoting.h>
#include <ocidl.h>
#include <win32/registry.h>
#include <win32/text.h>

namespace start_record {
namespace {

// The race detector cannot start threads in a child forked from a process that
// has some: the rows whose client is a forked child are left out under it.
#if defined(__SANITIZE_THREAD__)
#define SKIP_FORKED_CLIENT() GTEST_SKIP() << "a forked client cannot start threads under the race detector"
#else
#define SKIP_FORKED_CLIENT() (void)0
#endif

namespace fs = std::filesystem;

constexpr CLSID kClsid = MakeGuid("{7A2B9C41-0E3D-4B58-A6F1-2C9D8E7B6A50}");

size_t Lines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

HRESULT Activate() {
  IUnknown* p = nullptr;
  HRESULT hr = CoGetClassObject(kClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IUnknown, reinterpret_cast<void**>(&p));
  if (p) p->Release();
  return hr;
}

unsigned long long StartTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const char* at = std::strrchr(text.c_str(), ')') + 1;
  for (int field = 3; field < 22; ++field) {
    while (*at == ' ') ++at;
    while (*at != ' ') ++at;
  }
  return std::strtoull(at, nullptr, 10);
}

std::string LockPath(const std::string& runDir, const std::string& program) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : program) h = (h ^ c) * 1099511628211ull;
  char name[64];
  std::snprintf(name, sizeof name, "/start-%016llx.lock", static_cast<unsigned long long>(h));
  return runDir + "/zek" + name;
}

void Write(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
  ::close(fd);
}

struct Folder {
  std::string dir, server, go, starts;
  explicit Folder(const char* body) {
    dir = (fs::temp_directory_path() / "zek-rec-XXXXXX").string();
    EXPECT_NE(mkdtemp(dir.data()), nullptr);
    chmod(dir.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    setenv("ZEK_REGISTRY_PATH", (dir + "/registry").c_str(), 1);
    zek::RegistryResetForTesting();
    server = dir + "/server.sh";
    go = dir + "/go";
    starts = dir + "/starts";
    FILE* f = std::fopen(server.c_str(), "w");
    std::fprintf(f, body, starts.c_str(), go.c_str());
    std::fclose(f);
    chmod(server.c_str(), 0700);
    zek::Registrar registrar;
    registrar.AddReplacement(u"CLSID", zek::GuidToString(kClsid).c_str());
    registrar.AddReplacement(u"SERVER", zek::Utf8ToUtf16(server).c_str());
    EXPECT_EQ(registrar.StringRegister(u"HKCR { NoRemove CLSID { %CLSID% { LocalServer32 = s '%SERVER%' } } }"), S_OK);
    fs::create_directories(dir + "/zek");
    chmod((dir + "/zek").c_str(), 0700);
  }
  ~Folder() {
    std::fclose(std::fopen(go.c_str(), "w"));
    std::ifstream in(starts);
    for (pid_t pid = 0; in >> pid;)
      for (int i = 0; i < 500 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    zek::remote::SetServerStartTimeoutForTesting(0);
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("ZEK_REGISTRY_PATH");
    zek::RegistryResetForTesting();
    fs::remove_all(dir);
  }
};

constexpr const char* kNeverUp = "#!/bin/sh\necho $$ >> '%s'\nwhile [ ! -e '%s' ]; do sleep 0.05; done\n";
constexpr const char* kEndsAtOnce = "#!/bin/sh\necho $$ >> '%s'\n: '%s'\nexit 3\n";

long long MsOf(HRESULT* hr) {
  const auto t0 = std::chrono::steady_clock::now();
  *hr = Activate();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Records that name no start under way: the program is started at once.
TEST(StartRecord, RecordsOfNoStartUnderWayDoNotHoldTheStart) {
  // Each row gets young processes of its own (a record older than twice the
  // bound is no start under way whatever it names).
  enum Kind { WrongTicks, CutShort, Garbage, HugePid, Zombie, Self, Hostile };
  struct Row {
    const char* what;
    Kind kind;
    bool startsAtOnce;
  } rows[] = {
      {"wrong start time", WrongTicks, true},
      {"cut short", CutShort, true},
      {"garbage", Garbage, true},
      {"huge pid", HugePid, true},
      {"an ended child not yet reaped", Zombie, true},
      {"this process", Self, true},
      // Another process of the user that is no start at all, young: taken for one.
      {"a young process that is not the program (hostile)", Hostile, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      execlp("sleep", "sleep", "30", (char*)nullptr);
      _exit(127);
    }
    pid_t zombie = fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0) _exit(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string o = std::to_string(other), ot = std::to_string(StartTicks(other));
    std::string record;
    switch (row.kind) {
      case WrongTicks: record = o + " " + std::to_string(StartTicks(other) + 1) + "\n"; break;
      case CutShort: record = o + " " + ot; break;
      case Garbage: record = "x\n"; break;
      case HugePid: record = "99999999999 1\n"; break;
      case Zombie: record = std::to_string(zombie) + " " + std::to_string(StartTicks(zombie)) + "\n"; break;
      case Self: record = std::to_string(getpid()) + " " + std::to_string(StartTicks(getpid())) + "\n"; break;
      case Hostile: record = o + " " + ot + "\n"; break;
    }
    {
      Folder f(kNeverUp);
      Write(LockPath(f.dir, f.server), record);
      zek::remote::SetServerStartTimeoutForTesting(1500);
      Activate();
      EXPECT_EQ(Lines(f.starts), row.startsAtOnce ? 1u : 0u);
    }
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    waitpid(zombie, nullptr, 0);
  }
}

// A program that ends at once: each activation starts it once and fails soon,
// and the next is not held by the record of the ended one.
TEST(StartRecord, AProgramThatEndsAtOnceIsStartedAgainByTheNext) {
  Folder f(kEndsAtOnce);
  zek::remote::SetServerStartTimeoutForTesting(5000);
  for (int i = 1; i <= 3; ++i) {
    HRESULT hr = S_OK;
    const long long ms = MsOf(&hr);
    EXPECT_EQ(hr, CO_E_SERVER_EXEC_FAILURE);
    EXPECT_EQ(Lines(f.starts), size_t(i));
    EXPECT_LT(ms, 4000) << "waited for the bound as if its start were under way";
  }
}

}  // namespace
}  // namespace start_record

namespace start_record {
namespace {

// A client run from a terminal is a job: a process group of its own, which
// ctrl-C (SIGINT) or a closed terminal (SIGHUP) signals as a whole. The
// program it starts serves other clients too and must not end with that job.
// The state letter /proc gives a process ('S', 'T' stopped, 'Z' ...); 'X'
// when it is gone.
char State(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const char* at = std::strrchr(text.c_str(), ')');
  return at != nullptr ? at[2] : 'X';
}

// A forked client in a job (process group) of its own activates the program:
// the server it started, or 0.
pid_t ServerStartedByAClientJob(const Folder& f, pid_t* client) {
  *client = fork();
  if (*client < 0) return 0;
  if (*client == 0) {
    setpgid(0, 0);
    zek::remote::SetServerStartTimeoutForTesting(60000);
    Activate();
    _exit(0);
  }
  setpgid(*client, *client);
  for (int i = 0; i < 500 && Lines(f.starts) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (Lines(f.starts) != 1) return 0;
  pid_t server = 0;
  std::ifstream(f.starts) >> server;
  return server;
}

// A server with default signal handling (as the product's servers are).
constexpr const char* kServes = "#!/bin/sh\necho $$ >> '%s'\n: '%s'\nexec sleep 30\n";

TEST(StartRecord, AServerStartedByAClientIsNotInThatClientsJob) {
  SKIP_FORKED_CLIENT();
  for (const int sig : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Folder f(kServes);
    pid_t client = -1;
    const pid_t server = ServerStartedByAClientJob(f, &client);
    ASSERT_GE(client, 0);
    ASSERT_GT(server, 0);
    kill(-client, sig);  // what the terminal does to the job
    waitpid(client, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const char state = State(server);
    EXPECT_TRUE(state != 'Z' && state != 'X') << "the server ended with the job of the client that started it";
    kill(server, SIGKILL);
  }
}

// ctrl-Z: SIGTSTP to the job (its group is not orphaned: this process, its
// parent, is in the same session). The server must go on serving the others.
TEST(StartRecord, AServerStartedByAClientIsNotStoppedWithThatClientsJob) {
  SKIP_FORKED_CLIENT();
  Folder f(kServes);
  pid_t client = -1;
  const pid_t server = ServerStartedByAClientJob(f, &client);
  ASSERT_GE(client, 0);
  ASSERT_GT(server, 0);
  kill(-client, SIGTSTP);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(State(server), 'T') << "the server was stopped with the job of the client that started it";
  kill(-client, SIGKILL);
  kill(server, SIGKILL);
  kill(server, SIGCONT);
  waitpid(client, nullptr, 0);
}

}  // namespace
}  // namespace start_record
