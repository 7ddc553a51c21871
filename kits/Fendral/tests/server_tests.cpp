// End to end: ZekNotifyServer, observer programs and a poster program, each in
// its own process, meeting in a private name folder.
#include "center_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <ipc/socket.h>

extern char** environ;

namespace {

using namespace fendral_test;

class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Child() { Kill(SIGKILL); }
  // Sends a signal and reaps the child; its exit status, or -1.
  int Kill(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    return Wait();
  }
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class ServerTest : public CenterTest {
 protected:
  void SetUp() override {
    CenterTest::SetUp();
    host_ = HostName();
    config_->Write("servers", 1,
                   "DOMAIN_LIST=D1\nD1.HOST_LIST=" + host_ + "\nGLOBAL_NOTIFICATION_SERVER=" + host_ + ":ZEKGlobalNotify\n");
  }
  // Waits (bounded) until a name is served.
  bool Served(const std::string& name) {
    std::string folder;
    if (zek::ipc::NameFolder(&folder) != 0) return false;
    for (int i = 0; i < 1000; ++i) {
      zek::ipc::Socket s;
      if (zek::ipc::Connect(zek::ipc::NamePath(folder, name), &s) == 0) return true;
      usleep(10000);
    }
    return false;
  }
  // Waits (bounded) until a file holds `n` lines; returns them.
  std::vector<std::string> LinesOf(const fs::path& file, size_t n) {
    std::vector<std::string> lines;
    for (int i = 0; i < 1000; ++i) {
      lines.clear();
      std::ifstream in(file);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= n) break;
      usleep(10000);
    }
    return lines;
  }
  std::unique_ptr<Child> StartServer() {
    auto server = std::make_unique<Child>(std::vector<std::string>{ZEK_NOTIFY_SERVER, "--global", "--delay", "0",
                                                                    "--timeout", "2"});
    EXPECT_TRUE(Served(host_ + ":ZEKGlobalNotify"));
    return server;
  }
  int Post(std::vector<std::string> args) {
    args.insert(args.begin(), {ZEK_NOTIFY_POSTER, "--global"});
    return Child(args).Wait();
  }
  std::string host_;
};

TEST_F(ServerTest, PostsInOneProcessReachObserversInOthers) {
  auto server = StartServer();
  fs::path recA = root_ / "a.txt", recB = root_ / "b.txt";
  Child a({ZEK_NOTIFY_OBSERVER, "watch:A", recA.string()});
  Child b({ZEK_NOTIFY_OBSERVER, "watch:B", recB.string()});
  Child dies({ZEK_NOTIFY_OBSERVER, "watch:Dies", (root_ / "never.txt").string(), "die"});
  ASSERT_TRUE(Served("watch:A") && Served("watch:B") && Served("watch:Dies"));
  // The observers' registrations come from this process, through a proxy.
  auto center = ZEKRemoteNotificationCenter::globalNotificationCenter();
  center->doAddObserver(S("watch:A"), Str(host_), S("handleRemoteNotification:"), S("FILESRETRIEVED"));
  center->doAddObserver(S("watch:Dies"), Str(host_), S("handleRemoteNotification:"), S("FILESRETRIEVED"));
  center->doAddObserver(S("watch:B"), Str(host_), S("handleRemoteNotification:"), S("FILESRETRIEVED"));
  center->doAddObserver(S("watch:B"), Str(host_), S("handleRemoteNotification:"), S("OTHER"));

  ASSERT_EQ(Post({"FILESRETRIEVED", "Gorrin", "COUNT=3", "STUDY=17"}), 0);
  EXPECT_EQ(LinesOf(recA, 1), (std::vector<std::string>{"FILESRETRIEVED|Gorrin|{     COUNT = 3;     STUDY = 17; }"}));
  EXPECT_EQ(LinesOf(recB, 1).size(), 1u);
  EXPECT_EQ(dies.Wait(), 3);  // it took the notification and ended

  // The dead observer is skipped and stays registered; the others still hear.
  ASSERT_EQ(Post({"FILESRETRIEVED"}), 0);
  ASSERT_EQ(Post({"OTHER", "x"}), 0);
  EXPECT_EQ(LinesOf(recA, 2).size(), 2u);
  auto linesB = LinesOf(recB, 3);
  ASSERT_EQ(linesB.size(), 3u);
  EXPECT_EQ(linesB[2], "OTHER|x|(nil)");
  EXPECT_NE(Read(DataFile()).find("\"watch:Dies = " + host_ + "\""), std::string::npos);

  // A restarted server has its registrations back from its file.
  EXPECT_EQ(server->Kill(SIGTERM), 0);
  server = StartServer();
  center = ZEKRemoteNotificationCenter::globalNotificationCenter();
  center->doRemoveObserver(S("watch:Dies"), Str(host_));
  ASSERT_EQ(Post({"FILESRETRIEVED", "again"}), 0);
  EXPECT_EQ(LinesOf(recA, 3).size(), 3u);
  EXPECT_EQ(LinesOf(recB, 4).size(), 4u);
  EXPECT_EQ(Read(DataFile()).find("watch:Dies"), std::string::npos);
}

TEST_F(ServerTest, AHangingObserverKeepsNoOtherFromItsNotifications) {
  auto server = StartServer();
  fs::path recHang = root_ / "hang.txt", recOk = root_ / "ok.txt";
  Child hang({ZEK_NOTIFY_OBSERVER, "watch:Hang", recHang.string(), "hang"});
  Child ok({ZEK_NOTIFY_OBSERVER, "watch:Ok", recOk.string()});
  ASSERT_TRUE(Served("watch:Hang") && Served("watch:Ok"));
  auto center = ZEKRemoteNotificationCenter::globalNotificationCenter();
  center->doAddObserver(S("watch:Hang"), Str(host_), S("handleRemoteNotification:"), S("BIG"));
  center->doAddObserver(S("watch:Ok"), Str(host_), S("handleRemoteNotification:"), S("BIG"));
  ASSERT_EQ(Post({"BIG", "first"}), 0);
  EXPECT_EQ(LinesOf(recHang, 1).size(), 1u);  // it took the first and stopped reading
  // Notifications too large for the socket's buffer: the sends to the hanging
  // observer time out (2 s, twice), the other observer still gets each one.
  std::vector<std::string> args = {"BIG", "big", "DATA=*1048576"};
  ASSERT_EQ(Post(args), 0);
  EXPECT_EQ(LinesOf(recOk, 2).size(), 2u);
  EXPECT_EQ(LinesOf(recHang, 1).size(), 1u);
}

TEST_F(ServerTest, ProgramOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{ZEK_NOTIFY_SERVER, "--help"}, 0},
      {{ZEK_NOTIFY_SERVER, "--version"}, 0},
      {{ZEK_NOTIFY_SERVER, "--delay", "-1"}, 1},
      {{ZEK_NOTIFY_SERVER, "--no-such-option"}, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(Child(c.args).Wait(), c.status);
  }
  // A second server for a name already served refuses to start.
  Child first({ZEK_NOTIFY_SERVER});
  ASSERT_TRUE(Served(host_ + ":ZEKNotificationServer"));
  EXPECT_EQ(Child({ZEK_NOTIFY_SERVER}).Wait(), 2);
  EXPECT_EQ(first.Kill(SIGTERM), 0);
}

}  // namespace
