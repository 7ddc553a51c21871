// The main road across processes: the example viewer client in a process of its
// own reaches Kalvorn, started on demand in a third, over the sample disc; and
// the watchdog ends the very server that was started for a client.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Ostrev/Watchdog.h>
#include <VyKSalServer.h>
#include <atlbase.h>
#include <com/remoting.h>
#include <win32/process.h>
#include <win32/registry.h>
#include <win32/text.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../launcher/fakes/FakeProcess.h"
#include "../../../platform/win32/tests/support/full_file_system.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Ran {
  int exitCode = -1;
  std::string out, err;
};

// Runs a program to its end with the test's environment plus `extraEnv`
// ("NAME=value", replacing the test's own), collecting both output streams;
// stderr goes to the terminal `errTerminal` instead when one is named (then
// r.err holds what the terminal showed); `started` gets its pid.
Ran RunProgram(std::vector<std::string> args, std::vector<std::string> extraEnv = {},
               const char* errTerminal = nullptr, std::atomic<pid_t>* started = nullptr) {
  Ran r;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
  int master = -1;
  if (errTerminal) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
    close(err[0]);
    err[0] = master;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (errTerminal)
    posix_spawn_file_actions_addopen(&actions, 2, ptsname(master), O_RDWR | O_NOCTTY, 0);
  else
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> env = extraEnv;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& x : extraEnv) replaced = replaced || x.rfind(name, 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (started && spawned == 0) *started = pid;
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  int open = spawned == 0 ? 2 : 0;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);  // a terminal's side ends with EIO
      if (n > 0) {
        into[i]->append(buf, size_t(n));
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  if (spawned != 0) return r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// A private runtime folder and registry store; the sample disc written by its
// maker; Kalvorn registered by its own /RegServer and the disc's in-process
// servers by the registration tool, as ./dev.sh run does.
class MainRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "zek-mainroad-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = new std::string(pattern);
    fs::create_directories(*dir_ + "/run");
    chmod((*dir_ + "/run").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", (*dir_ + "/run").c_str(), 1);
    setenv("ZEK_REGISTRY_PATH", (*dir_ + "/registry").c_str(), 1);
    setenv("ZEK_LOG_PATH", (*dir_ + "/logs").c_str(), 1);
    unsetenv("ZEK_HOOK_DATA_PATH");
    unsetenv("ZEK_HOOK_SESSION_TYPE");  // a disc
    zek::RegistryResetForTesting();
    Ran disc = RunProgram({ZEK_SAMPLE_DISC_PROGRAM, "--output", Disc(), "--quiet"});
    ASSERT_EQ(disc.exitCode, 0) << disc.err;
    Ran server = RunProgram({ZEK_KALVORN_PROGRAM, "/RegServer"});
    ASSERT_EQ(server.exitCode, 0) << server.err;
    Ran libs = RunProgram({ZEK_REGSERVER_PROGRAM, ZEK_BRENNICK_PATH, ZEK_PELMARO_PATH, ZEK_TOSHARN_PATH, ZEK_TRANSFER_PATH});
    ASSERT_EQ(libs.exitCode, 0) << libs.err;
  }
  static void TearDownTestSuite() {
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("ZEK_REGISTRY_PATH");
    unsetenv("ZEK_LOG_PATH");
    zek::RegistryResetForTesting();
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::string Disc() { return *dir_ + "/disc"; }
  // The server started for the disc by this process (COM initialised), which
  // holds it.
  static void StartServerForTheDisc(CComPtr<IVyKSalServer>& server) {
    setenv("ZEK_HOOK_DATA_PATH", (Disc() + "/data/").c_str(), 1);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"VyKSal.VyKSalServer", &clsid), S_OK);
    ASSERT_EQ(server.CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  }
  static Ran Client(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), ZEK_VIEWER_CLIENT_PROGRAM);
    return RunProgram(args, env);
  }
  static std::string* dir_;
};
std::string* MainRoad::dir_ = nullptr;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(MainRoad, ClientListsTheDiscAndOpensAStudyThroughKalvornStartedOnDemand) {
  Ran json = Client({"--json", Disc()});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const std::string& o = json.out;
  // Served by Kalvorn in another process, for the disc's own user.
  EXPECT_NE(o.find("\"program\": \"Kalvorn\""), std::string::npos) << o;
  EXPECT_EQ(o.find("\"processId\": 0,"), std::string::npos);
  EXPECT_NE(o.find("\"sessionUser\": \"User\""), std::string::npos);
  // The sample disc: three studies, two per patient, each of 2 series of 4 images.
  for (const char* id : {"{\"id\": 1001,", "{\"id\": 1002,", "{\"id\": 1003,"}) EXPECT_NE(o.find(id), std::string::npos) << id;
  EXPECT_EQ(Count(o, "\"lastName\": \"Sample\""), 2);
  EXPECT_EQ(Count(o, "\"lastName\": \"Example\""), 1);
  EXPECT_NE(o.find("\"accession\": \"ACC1002\", \"modality\": \"MR\""), std::string::npos);
  EXPECT_EQ(Count(o, "\"series\": 2, \"images\": 8"), 3);
  // The first study opened: its images (by series folder), presentation, bookmark.
  EXPECT_NE(o.find("\"opened\": {\"id\": 1001, \"openStatus\": \"for reading\""), std::string::npos);
  EXPECT_EQ(Count(o, "\"seriesFolder\": \"IMG0001\""), 4);
  EXPECT_EQ(Count(o, "\"seriesFolder\": \"IMG0002\""), 4);
  EXPECT_NE(o.find("/1001/IMG0002/I0000004"), std::string::npos);
  EXPECT_NE(o.find("\"presentations\": [{\"id\": \"{"), std::string::npos);
  EXPECT_NE(o.find("\"name\": \"Default\", \"file\": \""), std::string::npos);
  EXPECT_NE(o.find("\"name\": \"Overview\", \"file\": \""), std::string::npos);
  // The disc's bookmark opens: its body comes through the transfer component.
  EXPECT_EQ(Count(o, "\"body\": \"not read"), 0) << o;
  const size_t body = o.find("overview.bkm\", \"body\": \"");
  ASSERT_NE(body, std::string::npos) << o;
  EXPECT_NE(o.find(" bytes, sum ", body), std::string::npos) << o;
  EXPECT_EQ(json.err, "");  // no progress line: stderr is no terminal

  // The table form, another study.
  Ran table = Client({Disc(), "--study", "1003"});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  EXPECT_NE(table.out.find("SAL server: Kalvorn, process "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("Disc: " + Disc() + "/data/ (3 studies)"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("Study 1003, opened for reading"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("Patient:   Example, Pat (id 502, sex O"), std::string::npos);
  EXPECT_NE(table.out.find("Images:    8 in 2 series folders"), std::string::npos);
  EXPECT_EQ(table.err, "");

  // One order in both forms: series folder, then image, by name.
  Ran text = Client({Disc()});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  for (const Ran* r : {&json, &text}) {
    size_t last = 0;
    for (const char* series : {"IMG0001", "IMG0002"})
      for (const char* image : {"I0000001", "I0000002", "I0000003", "I0000004"}) {
        const size_t at = r->out.find(std::string("/1001/") + series + "/" + image + ".dcm");
        ASSERT_NE(at, std::string::npos) << series << "/" << image;
        EXPECT_GT(at, last) << series << "/" << image << " out of order:\n" << r->out;
        last = at;
      }
  }
}

// On a terminal the client shows which study it reads; the line is cleared
// before the table.
TEST_F(MainRoad, ClientShowsProgressOnATerminalOnly) {
  Ran onTerminal = RunProgram({ZEK_VIEWER_CLIENT_PROGRAM, Disc()}, {}, "pty");
  ASSERT_EQ(onTerminal.exitCode, 0) << onTerminal.err;
  EXPECT_NE(onTerminal.err.find("\rReading study 1 of 3..."), std::string::npos) << onTerminal.err;
  EXPECT_NE(onTerminal.err.find("\r\033[K"), std::string::npos) << onTerminal.err;
  EXPECT_EQ(onTerminal.out.find("Reading study"), std::string::npos);
  Ran json = RunProgram({ZEK_VIEWER_CLIENT_PROGRAM, "--json", Disc()}, {}, "pty");
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.err.find("Reading study"), std::string::npos) << json.err;
}

// A server that still runs for another disc serves that disc, whatever disc a
// later client names: the client says so instead of showing the other disc.
TEST_F(MainRoad, ClientRefusesAServerThatServesAnotherDisc) {
  const std::string other = *dir_ + "/other-disc";
  fs::copy(Disc(), other, fs::copy_options::recursive);
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  {
    CComPtr<IVyKSalServer> server;
    ASSERT_NO_FATAL_FAILURE(StartServerForTheDisc(server));
    for (const bool json : {false, true}) {
      Ran r = json ? Client({"--json", other}) : Client({other});
      EXPECT_EQ(r.exitCode, 3) << r.out;
      EXPECT_EQ(r.err, "ZekViewerClient: a SAL server started for " + Disc() +
                           "/data/ is still running; it ends by itself shortly after its last client \u2014 try "
                           "again then\n");
      EXPECT_EQ(r.out, "");
    }
    // The disc it serves still reads.
    Ran same = Client({Disc()});
    EXPECT_EQ(same.exitCode, 0) << same.err;
  }
  CoUninitialize();
  unsetenv("ZEK_HOOK_DATA_PATH");
}

// A data folder or a study folder the user may not read: the client says what
// failed. Root reads every folder, so then the client runs as nobody.
TEST_F(MainRoad, ClientSaysWhichFolderItCannotRead) {
  const bool root = geteuid() == 0;
  if (root && access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "root without setpriv";
  std::vector<std::string> asUser;
  if (root) asUser = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  // A tree that nobody may walk down to, with the one folder it may not read.
  std::string base = "/tmp/zek-unreadable-XXXXXX";
  ASSERT_NE(mkdtemp(base.data()), nullptr);
  chmod(base.c_str(), 0755);
  struct Case {
    const char* name;
    const char* unreadable;  // below <disc>/data
    std::string says;
  } cases[] = {
      {"data", "", "ZekViewerClient: cannot read the disc's data folder " + base + "/data/data/: Permission denied\n"},
      {"study", "1001", "ZekViewerClient: skipped the study folder " + base + "/study/data/1001: Permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string disc = base + "/" + c.name;
    fs::create_directories(disc + "/data/1001");
    std::ofstream(disc + "/data/1001/StudyInf.sif") << "x";
    for (const std::string& folder : {disc, disc + "/data", disc + "/data/1001"}) chmod(folder.c_str(), 0755);
    chmod((disc + "/data/" + c.unreadable).c_str(), root ? 0700 : 0);
    std::vector<std::string> args = asUser;
    args.push_back(ZEK_VIEWER_CLIENT_PROGRAM);
    args.push_back(disc);
    Ran r = RunProgram(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err.substr(0, c.says.size()), c.says) << r.err;
    chmod((disc + "/data/" + c.unreadable).c_str(), 0755);
  }
  fs::remove_all(base);
}

// A study folder that is a link is no study of the disc for the study store:
// the client neither lists it nor opens it as the first study.
TEST_F(MainRoad, ClientLeavesOutTheStudyFoldersTheStoreLeavesOut) {
  const std::string disc = *dir_ + "/linked-disc";
  fs::copy(Disc(), disc, fs::copy_options::recursive);
  fs::create_directory_symlink(disc + "/data/1001", disc + "/data/1000");
  Ran r = Client({"--json", disc});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find("{\"id\": 1000,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"opened\": {\"id\": 1001,"), std::string::npos) << r.out;
  fs::remove_all(disc);
}

// Studies the server cannot read (a damaged study file, one that is a link)
// before the first good one: they are listed as not read, and the first study
// the server reads is opened.
TEST_F(MainRoad, ClientOpensTheFirstStudyTheServerReads) {
  const std::string disc = *dir_ + "/damaged-disc";
  fs::copy(Disc(), disc, fs::copy_options::recursive);
  fs::create_directories(disc + "/data/998");
  const std::string good = disc + "/data/1001/StudyInf.sif";
  {
    std::ifstream in(good, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(disc + "/data/998/StudyInf.sif", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  fs::create_directories(disc + "/data/999");
  fs::create_symlink("../1001/StudyInf.sif", disc + "/data/999/STUDYINF.SIF");
  Ran r = Client({"--json", disc});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\"opened\": {\"id\": 1001,"), std::string::npos) << r.out;
  for (const char* id : {"998", "999"})
    EXPECT_NE(r.out.find(std::string("{\"id\": ") + id + ", \"error\": "), std::string::npos) << id;
  fs::remove_all(disc);
}

// --all opens every study the server reads (one it cannot read stays listed
// with its error), in both forms; a sink that answers each event late (inside
// the server's deadline) still signs in.
TEST_F(MainRoad, ClientOpensEveryStudyWithAll) {
  const std::string disc = *dir_ + "/all-disc";
  fs::copy(Disc(), disc, fs::copy_options::recursive);
  fs::create_directories(disc + "/data/999");
  std::ofstream(disc + "/data/999/StudyInf.sif", std::ios::binary) << "not a study file";
  Ran json = Client({"--json", "--all", "--sink-delay", "300", disc});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const std::string& o = json.out;
  EXPECT_EQ(o.find("\"opened\":"), std::string::npos) << o;
  const size_t list = o.find("\"openedStudies\": [");
  ASSERT_NE(list, std::string::npos) << o;
  size_t last = list;
  for (const char* id : {"1001", "1002", "1003"}) {
    const size_t at = o.find(std::string("{\"id\": ") + id + ", \"openStatus\": \"for reading\"", list);
    ASSERT_NE(at, std::string::npos) << id << "\n" << o;
    EXPECT_GT(at, last) << id;
    last = at;
    EXPECT_NE(o.find(std::string("/") + id + "/IMG0002/I0000004.dcm", at), std::string::npos) << id;
  }
  EXPECT_EQ(Count(o.substr(list), "\"seriesFolder\""), 24);
  EXPECT_EQ(Count(o.substr(list), "\"name\": \"Overview\""), 3);
  EXPECT_NE(o.find("{\"id\": 999, \"error\": "), std::string::npos) << o;
  EXPECT_EQ(o.find("{\"id\": 999, \"openStatus\""), std::string::npos) << o;

  Ran table = Client({"--all", disc});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  for (const char* id : {"1001", "1002", "1003"})
    EXPECT_NE(table.out.find(std::string("Study ") + id + ", opened for reading"), std::string::npos) << table.out;
  EXPECT_EQ(Client({"--all", "--study", "1002", disc}).exitCode, 1);
  fs::remove_all(disc);
}

TEST_F(MainRoad, ClientRefusalsAreClear) {
  fs::create_directories(*dir_ + "/empty/data/12abc");
  fs::create_directories(*dir_ + "/empty-registry");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exitCode;
    std::string says;
  } cases[] = {
      {{*dir_ + "/no-such-disc"}, {}, 2, "no disc at"},
      {{*dir_ + "/empty"}, {}, 2, "no study on the disc"},
      {{Disc(), "--study", "7"}, {}, 2, "study 7 is not on the disc"},
      {{Disc(), "--bogus"}, {}, 1, "--bogus"},
      {{}, {}, 1, "disc"},
      {{Disc()}, {"ZEK_REGISTRY_PATH=" + *dir_ + "/empty-registry"}, 3,
       "Looking up VyKSal.VyKSalServer failed with 0x800401F3: the SAL server is not registered in the registry "
       "store " + *dir_ + "/empty-registry; register it (Kalvorn /RegServer) or set ZEK_REGISTRY_PATH to the store "
       "it is registered in\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.back());
    Ran r = Client(c.args, c.env);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  Ran reg = RunProgram({ZEK_REGSERVER_PROGRAM, *dir_ + "/no-such-library.so"});
  EXPECT_EQ(reg.exitCode, 2);
  EXPECT_NE(reg.err.find("cannot load"), std::string::npos) << reg.err;
}

// Registration on a full file system, or into a store that cannot be, fails
// with a status below 128 and says on stderr what failed and why.
TEST_F(MainRoad, KalvornSaysWhyItsRegistrationFailed) {
  const int status = zek::testing::RunWithASmallFileSystem(256 * 1024, [&](const std::string& folder) {
    std::ofstream(folder + "/not-a-folder") << "x";
    if (RunProgram({ZEK_KALVORN_PROGRAM, "/RegServer"}, {"ZEK_REGISTRY_PATH=" + folder + "/registry"}).exitCode != 0)
      return 2;
    if (!zek::testing::FillToTheLastBlock(folder)) return 3;
    const struct Case {
      const char* argument;
      std::string store, says;
    } cases[] = {
        {"/RegServer", folder + "/not-a-folder",
         "Kalvorn: registering the server in the registry store " + folder +
             "/not-a-folder failed with 0x800703F4: The configuration registry key could not be read.\n"},
        {"/RegServer", folder + "/other",
         "Kalvorn: registering the server in the registry store " + folder +
             "/other failed with 0x80070070: There is not enough space on the disk.\n"},
        {"-unregserver", folder + "/registry",
         "Kalvorn: removing its registration from the registry store " + folder +
             "/registry failed with 0x80070070: There is not enough space on the disk.\n"},
    };
    int failed = 0;
    for (const Case& c : cases) {
      const Ran r = RunProgram({ZEK_KALVORN_PROGRAM, c.argument}, {"ZEK_REGISTRY_PATH=" + c.store});
      if (r.exitCode > 0 && r.exitCode < 128 && r.err == c.says) continue;
      std::fprintf(stderr, "%s in %s: exit %d, said \"%s\"\n", c.argument, c.store.c_str(), r.exitCode, r.err.c_str());
      ++failed;
    }
    return failed ? 4 : 0;
  });
  if (zek::testing::CannotMount(status)) GTEST_SKIP() << "a full file system of its own needs the right to mount";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << zek::testing::DescribeStatus(status);
}

// The server started for a client while its trace folder is on a full file
// system serves all the same: its trace lines fail, the server lives. The
// trace service is registered too, so the server traces to its file, which it
// rolls over at each start.
TEST_F(MainRoad, KalvornServesWithItsTraceFolderOnAFullFileSystem) {
  const int status = zek::testing::RunWithASmallFileSystem(64 * 1024, [&](const std::string& folder) {
    // A runtime folder and a registry store of its own: a server that runs
    // already is not this one, and the suite's store keeps no trace service.
    char own[] = "/tmp/zek-mainroad-full-XXXXXX";
    if (::mkdtemp(own) == nullptr) return 2;
    const std::string run = std::string(own) + "/run", store = "ZEK_REGISTRY_PATH=" + std::string(own) + "/registry";
    if (::mkdir(run.c_str(), 0700) != 0) return 2;
    int result = 0;
    if (RunProgram({ZEK_KALVORN_PROGRAM, "/RegServer"}, {store}).exitCode != 0 ||
        RunProgram({ZEK_REGSERVER_PROGRAM, ZEK_BRENNICK_PATH, ZEK_PELMARO_PATH, ZEK_TOSHARN_PATH, ZEK_FENWITH_PATH},
                   {store})
                .exitCode != 0) {
      result = 3;
    } else {
      // What the previous run left: a log's rollover lock of 0 bytes.
      std::ofstream(folder + "/Kalvorn.log.lock").close();
      if (!zek::testing::FillToTheLastBlock(folder)) return 4;
      const Ran r = RunProgram({ZEK_VIEWER_CLIENT_PROGRAM, Disc()},
                               {store, "XDG_RUNTIME_DIR=" + run, "ZEK_LOG_PATH=" + folder, "XDG_STATE_HOME=" + folder});
      if (r.exitCode != 0) {
        std::fprintf(stderr, "client: exit %d, said \"%s\"\n", r.exitCode, r.err.c_str());
        result = 5;
      }
    }
    std::error_code ec;
    fs::remove_all(own, ec);
    return result;
  });
  if (zek::testing::CannotMount(status)) GTEST_SKIP() << "a full file system of its own needs the right to mount";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << zek::testing::DescribeStatus(status);
}

// A server that runs but is stopped (ctrl-Z, a debugger) is not taken for one
// that could not be started: the client says the running server did not
// answer in time, and names it.
TEST_F(MainRoad, ClientSaysTheRunningServerDidNotAnswer) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  {
    CComPtr<IVyKSalServer> server;
    ASSERT_NO_FATAL_FAILURE(StartServerForTheDisc(server));
    DWORD serverPid = 0;
    ASSERT_EQ(zek::remote::ServerProcessId(server, &serverPid), S_OK);
    ASSERT_EQ(kill(pid_t(serverPid), SIGSTOP), 0);
    const Ran r = Client({Disc()});
    kill(pid_t(serverPid), SIGCONT);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find(": the running server (process " + std::to_string(serverPid) + ") did not answer in time\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("could not be started"), std::string::npos) << r.err;
  }
  CoUninitialize();
  unsetenv("ZEK_HOOK_DATA_PATH");
}

// The user's runtime folder on a read-only file system, or on one with no room
// for another entry: the client says which folder and why, not "access denied"
// or "could not be started". Each row in a mount namespace of its own (root).
TEST_F(MainRoad, ClientSaysTheRuntimeFolderIsFullOrReadOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "a file system of its own is needed: run as root to mount one";
  struct Row {
    const char* what;
    const char* options;
    const char* hr;
    const char* why;
  } rows[] = {
      {"read-only", "ro", "0x80070013", "is on a read-only file system."},
      {"no entry left", "nr_inodes=1", "0x80070070", "has no room left (the disc is full or the quota spent)."},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string run = *dir_ + "/full-run-" + std::to_string(n++);
    fs::create_directories(run);
    const Ran r = RunProgram({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                              "mount -t tmpfs -o \"$1\",mode=0700 none \"$2\" && exec \"$3\" \"$4\"", "sh",
                              row.options, run, ZEK_VIEWER_CLIENT_PROGRAM, Disc()},
                             {"XDG_RUNTIME_DIR=" + run});
    if (r.err.find("mount:") != std::string::npos || r.err.find("unshare:") != std::string::npos)
      GTEST_SKIP() << "no mount namespace here: " << r.err;
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find(std::string("failed with ") + row.hr + ": The per-user folder " + run + "/zek " + row.why),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("could not be started"), std::string::npos) << r.err;
  }
}

// The viewer hands the watchdog its own id and the id of the server COM started
// for it; once the viewer has gone, the watchdog ends that server, and a client
// still holding its objects is told at once.
// A client that has advised a sink for the server's events and waits (the
// ZekAdvisingClient helper); its process is stopped or killed by the test.
struct AdvisedClient {
  explicit AdvisedClient(const std::string& folder, int n) : file(folder + "/advised-" + std::to_string(n)) {
    char* argv[] = {const_cast<char*>(ZEK_ADVISING_CLIENT_PROGRAM), file.data(), nullptr};
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  // True once it has advised (false when it ended first).
  bool WaitAdvised() {
    while (pid > 0 && !fs::exists(file)) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid > 0;
  }
  ~AdvisedClient() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    fs::remove(file);
  }
  std::string file;
  pid_t pid = -1;
};

// `count` clients whose sinks answer each event `slowMs` after it came and
// count it: processes forked by one ZekAdvisingClient, each ended by its id.
struct SlowClients {
  SlowClients(const std::string& folder, int count, int slowMs) : file(folder + "/slow") {
    std::string slow = std::to_string(slowMs), n = std::to_string(count);
    char* argv[] = {const_cast<char*>(ZEK_ADVISING_CLIENT_PROGRAM), file.data(), slow.data(), n.data(), nullptr};
    if (posix_spawn(&first, argv[0], nullptr, nullptr, argv, environ) != 0) first = -1;
    for (int i = 0; i < count; ++i) files.push_back(i == 0 ? file : file + "." + std::to_string(i));
  }
  // True once all have advised (false when the first ended before).
  bool WaitAdvised() {
    for (const std::string& f : files)
      while (!fs::exists(f)) {
        if (first <= 0 || waitpid(first, nullptr, WNOHANG) == first) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    return true;
  }
  // The most events one of their sinks has answered.
  int MostEvents() const {
    int most = 0;
    for (const std::string& f : files) {
      std::ifstream in(f + ".events");
      int n = 0;
      for (std::string line; std::getline(in, line);) ++n;
      most = std::max(most, n);
    }
    return most;
  }
  ~SlowClients() {
    for (const std::string& f : files) {
      std::ifstream in(f);
      pid_t pid = -1;
      if (in >> pid && pid > 0 && pid != first) kill(pid, SIGKILL);
    }
    if (first > 0) {
      kill(first, SIGKILL);
      waitpid(first, nullptr, 0);
    }
    for (const std::string& f : files) {
      fs::remove(f);
      fs::remove(f + ".events");
    }
  }
  std::string file;
  std::vector<std::string> files;
  pid_t first = -1;
};

size_t DescriptorsOf(DWORD pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// A client that stops (ctrl-Z, a debugger) after advising its sink holds no
// one else's sign-in: the server's call into its sink waits on its own, and
// another client signs in and reads the disc as usual.
TEST_F(MainRoad, AStoppedClientHoldsNoOtherClientsSignIn) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  {
    CComPtr<IVyKSalServer> server;
    ASSERT_NO_FATAL_FAILURE(StartServerForTheDisc(server));
    AdvisedClient stopped(*dir_, 0);
    ASSERT_TRUE(stopped.WaitAdvised());
    ASSERT_EQ(kill(stopped.pid, SIGSTOP), 0);
    // Two sign-ins: the first sends the stopped client an event it does not
    // take, the second comes while that call waits.
    for (int i = 0; i < 2; ++i) {
      Ran r = Client({Disc(), "--wait", "10"});
      EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    kill(stopped.pid, SIGCONT);
  }
  CoUninitialize();
  unsetenv("ZEK_HOOK_DATA_PATH");
}

// Clients killed while advised leave nothing behind in the server: their
// connections close, their sinks leave the server's events, and the server's
// descriptors come back to where they were.
TEST_F(MainRoad, KilledClientsLeaveTheServersDescriptorsWhereTheyWere) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  {
    CComPtr<IVyKSalServer> server;
    ASSERT_NO_FATAL_FAILURE(StartServerForTheDisc(server));
    DWORD serverPid = 0;
    ASSERT_EQ(zek::remote::ServerProcessId(server, &serverPid), S_OK);
    Ran warm = Client({Disc()});  // what a sign-in and a read open once
    ASSERT_EQ(warm.exitCode, 0) << warm.err;
    // Once the warm client's connection has closed.
    size_t before = DescriptorsOf(serverPid);
    for (size_t last = 0; last != before;) {
      last = before;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      before = DescriptorsOf(serverPid);
    }
    {
      std::vector<std::unique_ptr<AdvisedClient>> killed;
      for (int i = 0; i < 8; ++i) killed.push_back(std::make_unique<AdvisedClient>(*dir_, 10 + i));
      for (auto& c : killed) ASSERT_TRUE(c->WaitAdvised());
      EXPECT_GE(DescriptorsOf(serverPid), before + 8);
    }  // killed
    Ran after = Client({Disc()});  // a sign-in fires into every advised sink
    EXPECT_EQ(after.exitCode, 0) << after.err;
    // A generous wait for the server to notice, only so a failure does not hang.
    for (int i = 0; i < 500 && DescriptorsOf(serverPid) > before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(DescriptorsOf(serverPid), before);
  }
  CoUninitialize();
  unsetenv("ZEK_HOOK_DATA_PATH");
}

// The system call a process's main thread is in (-1 when unknown).
long SyscallOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long nr = -1;
  return in >> nr ? nr : -1;
}

// The cookies of the sinks advised at a connection point.
std::set<DWORD> Cookies(IConnectionPoint* point) {
  std::set<DWORD> cookies;
  CComPtr<IEnumConnections> e;
  if (FAILED(point->EnumConnections(&e))) return cookies;
  CONNECTDATA c{};
  ULONG fetched = 0;
  while (e->Next(1, &c, &fetched) == S_OK && fetched == 1) {
    cookies.insert(c.dwCookie);
    if (c.pUnk) c.pUnk->Release();
  }
  return cookies;
}

// Clients whose sinks answer slowly, each time inside the call deadline, and
// more of them than the server has threads to call clients on, hold no one
// else while their sinks still have events waiting: a client killed meanwhile
// leaves the server's events, and another client signs in.
TEST_F(MainRoad, SlowSinksBeyondTheCallThreadsHoldNoSignInNorTheSinksOfGoneClients) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  {
    CComPtr<IVyKSalServer> server;
    ASSERT_NO_FATAL_FAILURE(StartServerForTheDisc(server));
    CComQIPtr<IVyKSalAuthentication> auth(server);
    CComQIPtr<IConnectionPointContainer> container(server);
    ASSERT_TRUE(auth && container);
    CComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(__uuidof(IVyKSalServerEvents), &point), S_OK);

    constexpr int kSlowMs = 1000, kEvents = 30;  // each slow sink has 30 s of events waiting
    SlowClients slow(*dir_, int(zek::remote::kMaxPoolThreads) + 2, kSlowMs);
    ASSERT_TRUE(slow.WaitAdvised());
    const std::set<DWORD> before = Cookies(point);
    AdvisedClient gone(*dir_, 99);
    ASSERT_TRUE(gone.WaitAdvised());
    ASSERT_EQ(Cookies(point).size(), before.size() + 1);

    // Every authentication fires its event into every sink.
    LONG ticketLength = 0;
    BYTE* ticketBytes = nullptr;
    ASSERT_EQ(auth->GetSecureTicket(&ticketLength, &ticketBytes), S_OK);
    CComBSTR login(u"User");
    for (int i = 0; i < kEvents; ++i) {
      GUID request{};
      CoCreateGuid(&request);
      // One client's share of the sign-in queue is smaller than these
      // requests: past it the client is told to try again later, and does.
      HRESULT hr = RPC_E_SERVERCALL_RETRYLATER;
      for (int tries = 0; tries < 600 && hr == RPC_E_SERVERCALL_RETRYLATER; ++tries) {
        if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        hr = auth->Authenticate(ticketLength, ticketBytes, login, 0, request, nullptr, 0);
      }
      ASSERT_EQ(hr, S_OK);
    }
    auth->ReleaseSecureTicket(ticketLength, ticketBytes);
    CoTaskMemFree(ticketBytes);

    kill(gone.pid, SIGKILL);
    waitpid(gone.pid, nullptr, 0);
    gone.pid = -1;
    // A generous wait, only so a failure does not hang.
    for (int i = 0; i < 600 && Cookies(point) != before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Cookies(point), before) << "the gone client's sink stays";
    EXPECT_LT(slow.MostEvents(), kEvents) << "the gone client's sink left only once the slow sinks had their events";

    Ran r = Client({Disc(), "--wait", "60"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_LT(slow.MostEvents(), kEvents) << "the sign-in waited for the slow sinks' events";
  }
  CoUninitialize();
  unsetenv("ZEK_HOOK_DATA_PATH");
}

// A client that hands the server a session object of its own making, which
// holds whoever asks it for anything beyond the session: the server never
// asks it while it holds a study's lock or its own, so another viewer signs
// in and opens that very study while the object would still hold its asker.
TEST_F(MainRoad, AClientsOwnSessionObjectHoldsNoOtherClient) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  {
    CComPtr<IVyKSalServer> server;
    ASSERT_NO_FATAL_FAILURE(StartServerForTheDisc(server));
    const std::string file = *dir_ + "/own-session";
    std::string study = "1001", hold = "20000";
    char* argv[] = {const_cast<char*>(ZEK_OWN_SESSION_CLIENT_PROGRAM), const_cast<char*>(file.c_str()), study.data(),
                    hold.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    // Its save is under way once the server asked the object, or has ended.
    bool ended = false;
    while (!fs::exists(file + ".asked") && !fs::exists(file + ".saved") && !ended) {
      ended = waitpid(pid, nullptr, WNOHANG) == pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(ended) << "the client ended before its save";

    Ran r = Client({Disc(), "--study", study});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(file + ".released")) << "the sign-in waited for the client's session object";
    EXPECT_FALSE(fs::exists(file + ".asked")) << "the server called into the client's session object";
    // The save itself ends, with the body kept for the transfer only.
    while (!fs::exists(file + ".saved") && waitpid(pid, nullptr, WNOHANG) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    long saved = -1;
    std::ifstream(file + ".saved") >> saved;
    EXPECT_EQ(saved, 0L);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  CoUninitialize();
  unsetenv("ZEK_HOOK_DATA_PATH");
}

// A server that dies while the client waits for the answer to its sign-in
// ends the wait at once, with the message every other call gives then. The
// test takes the client's sink off the server's events as soon as it is
// advised (the client held meanwhile with SIGSTOP), so that no answer comes;
// sign-ins queued ahead keep the server's worker busy. When the answer came
// first all the same, the round is run again.
TEST_F(MainRoad, TheClientEndsWhenItsServerDiesWhileItWaitsForItsSignIn) {
  // A wait shows as futex, or as restart_syscall once SIGCONT has resumed it.
#if defined(__aarch64__)
  constexpr long kFutex = 98, kRestart = 128;
#else
  constexpr long kFutex = 202, kRestart = 219;  // x86-64
#endif
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  bool waited = false;
  for (int round = 0; round < 10 && !waited; ++round) {
    CComPtr<IVyKSalServer> server;
    ASSERT_NO_FATAL_FAILURE(StartServerForTheDisc(server));
    DWORD serverPid = 0;
    ASSERT_EQ(zek::remote::ServerProcessId(server, &serverPid), S_OK);
    CComQIPtr<IVyKSalAuthentication> auth(server);
    CComQIPtr<IConnectionPointContainer> container(server);
    ASSERT_TRUE(auth && container);
    CComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(__uuidof(IVyKSalServerEvents), &point), S_OK);
    const std::set<DWORD> before = Cookies(point);
    LONG n = 0;
    BYTE* ticket = nullptr;
    ASSERT_EQ(auth->GetSecureTicket(&n, &ticket), S_OK);
    std::atomic<bool> flooding{true};
    std::vector<std::thread> flood;
    for (int t = 0; t < 8; ++t)
      flood.emplace_back([&] {
        CComBSTR login(u"root");
        while (flooding) {
          GUID request{};
          CoCreateGuid(&request);
          if (FAILED(auth->Authenticate(n, ticket, login, 0, request, nullptr, 0))) break;
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::atomic<pid_t> clientPid{0};
    std::atomic<bool> ended{false};
    Ran r;
    std::thread client([&] {
      r = RunProgram({ZEK_VIEWER_CLIENT_PROGRAM, Disc(), "--wait", "30"}, {}, nullptr, &clientPid);
      ended = true;
    });
    bool unadvised = false;
    while (!unadvised && !ended)
      for (DWORD cookie : Cookies(point))
        if (!before.count(cookie)) {
          kill(clientPid, SIGSTOP);
          unadvised = point->Unadvise(cookie) == S_OK;
          kill(clientPid, SIGCONT);
        }
    flooding = false;
    for (auto& t : flood) t.join();
    // Killed once the client's main thread has been waiting a while.
    for (int futex = 0; futex < 10 && !ended;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const long call = SyscallOf(clientPid);
      futex = call == kFutex || call == kRestart ? futex + 1 : 0;
    }
    kill(pid_t(serverPid), SIGKILL);
    client.join();
    CoTaskMemFree(ticket);
    if (r.exitCode == 0) continue;  // the answer was quicker: another round
    waited = true;
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("Waiting for the authentication of"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the server has gone"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(waited) << "the client was never left waiting";
  CoUninitialize();
  unsetenv("ZEK_HOOK_DATA_PATH");
}

TEST_F(MainRoad, WatchdogEndsTheServerStartedForTheClient) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  {
    CComPtr<IVyKSalServer> server;
    ASSERT_NO_FATAL_FAILURE(StartServerForTheDisc(server));
    CComQIPtr<IVyKSalAuthentication> auth(server);
    ASSERT_TRUE(auth);
    DWORD serverPid = 0;
    ASSERT_EQ(zek::remote::ServerProcessId(server, &serverPid), S_OK);
    EXPECT_NE(serverPid, static_cast<DWORD>(getpid()));
    EXPECT_EQ(zek::ProcessProgramName(serverPid), std::optional<std::u16string>(u"Kalvorn"));

    launcher_testing::FakeProcess viewer("Pomvrey");
    ASSERT_TRUE(viewer.ready());
    struct Host : ostrev::WatchdogHost {
      void Sleep(DWORD ms) override {
        sleeps.push_back(ms);
        if (ms == ostrev::kPollMs && step) step();
      }
      // Other tests run fake viewers at the same time: none of them is this user's next viewer.
      bool IsAnotherViewerRunning(DWORD) override { return false; }
      std::vector<DWORD> sleeps;
      std::function<void()> step;
    } host;
    HRESULT whileViewerRuns = E_FAIL;
    host.step = [&] {
      // The server serves while the viewer runs; then the viewer goes.
      LONG n = 0;
      BYTE* ticket = nullptr;
      whileViewerRuns = auth->GetSecureTicket(&n, &ticket);
      if (ticket) auth->ReleaseSecureTicket(n, ticket);
      CoTaskMemFree(ticket);
      viewer.Stop();
      host.step = nullptr;
    };
    ostrev::RunWatchdog(std::to_string(viewer.pid()) + " " + std::to_string(serverPid), host);
    EXPECT_EQ(whileViewerRuns, S_OK);
    EXPECT_EQ(host.sleeps, (std::vector<DWORD>{ostrev::kPollMs, ostrev::kGraceMs}));
    // Ended by the watchdog (it waits for the end it caused), never by itself:
    // the client still holds the server object.
    while (zek::ProcessProgramName(serverPid)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    LONG n = 0;
    BYTE* ticket = nullptr;
    HRESULT after = auth->GetSecureTicket(&n, &ticket);
    EXPECT_TRUE(after == RPC_E_DISCONNECTED || after == RPC_S_SERVER_UNAVAILABLE_HR) << std::hex << after;
    EXPECT_EQ(zek::remote::ServerProcessId(server, &serverPid), RPC_E_DISCONNECTED);
  }
  CoUninitialize();
  unsetenv("ZEK_HOOK_DATA_PATH");
}

// The user closes the viewer and opens it again at once, as the launcher allows
// (the disc's own server still ending does not refuse the launch). The second
// viewer's activation reaches the same server; the first viewer's watchdog must
// not end that server under it.
TEST_F(MainRoad, ViewerOpenedAgainAtOnceKeepsItsServer) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  {
    CComPtr<IVyKSalServer> first;
    ASSERT_NO_FATAL_FAILURE(StartServerForTheDisc(first));
    DWORD serverPid = 0;
    ASSERT_EQ(zek::remote::ServerProcessId(first, &serverPid), S_OK);
    auto viewer1 = std::make_unique<launcher_testing::FakeProcess>("Pomvrey");
    ASSERT_TRUE(viewer1->ready());
    ostrev::WatchdogHost clock;  // the program's own host: real processes, real sleeps
    std::thread watchdog(
        [&, id = viewer1->pid()] { ostrev::RunWatchdog(std::to_string(id) + " " + std::to_string(serverPid), clock); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    first.Release();  // the first viewer closes
    viewer1.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    launcher_testing::FakeProcess viewer2("Pomvrey");  // and is opened again
    ASSERT_TRUE(viewer2.ready());
    CComPtr<IVyKSalServer> second;
    ASSERT_NO_FATAL_FAILURE(StartServerForTheDisc(second));
    DWORD secondPid = 0;
    ASSERT_EQ(zek::remote::ServerProcessId(second, &secondPid), S_OK);
    CComQIPtr<IVyKSalAuthentication> auth(second);
    ASSERT_TRUE(auth);
    watchdog.join();
    LONG n = 0;
    BYTE* ticket = nullptr;
    const HRESULT hr = auth->GetSecureTicket(&n, &ticket);
    if (ticket) auth->ReleaseSecureTicket(n, ticket);
    CoTaskMemFree(ticket);
    EXPECT_EQ(hr, S_OK) << std::hex << hr << ": the second viewer's server was ended under it";
  }
  CoUninitialize();
  unsetenv("ZEK_HOOK_DATA_PATH");
}

}  // namespace
