// End to end: ZekNotifyServer, observer programs and a poster program, each in
// its own process, meeting in a private name folder.
#include "center_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <ipc/socket.h>
#include <ipc/testing.h>
#include <zek/testing/child_process.h>

extern char** environ;

namespace {

using namespace fendral_test;
using Child = zek::testing::ChildProcess;
using zek::ipc::testing::WaitUntilServed;
using zek::testing::WaitForLines;

class ServerTest : public CenterTest {
 protected:
  void SetUp() override {
    CenterTest::SetUp();
    host_ = HostName();
    config_->Write("servers", 1,
                   "DOMAIN_LIST=D1\nD1.HOST_LIST=" + host_ + "\nGLOBAL_NOTIFICATION_SERVER=" + host_ + ":ZEKGlobalNotify\n");
  }
  std::unique_ptr<Child> StartServer() {
    auto server = std::make_unique<Child>(std::vector<std::string>{ZEK_NOTIFY_SERVER, "--global", "--delay", "0",
                                                                    "--timeout", "2"});
    EXPECT_TRUE(WaitUntilServed(host_ + ":ZEKGlobalNotify"));
    return server;
  }
  // An observer that takes the first BIG notification and then reads no
  // more, and one that records every BIG and OTHER: registered with the
  // server, the first BIG posted.
  struct HangAndOk {
    fs::path recHang, recOk;
    std::unique_ptr<Child> hang, ok;
  };
  HangAndOk StartHangAndOk() {
    HangAndOk o{root_ / "hang.txt", root_ / "ok.txt", nullptr, nullptr};
    o.hang = std::make_unique<Child>(std::vector<std::string>{ZEK_NOTIFY_OBSERVER, "watch:Hang", o.recHang.string(), "hang"});
    o.ok = std::make_unique<Child>(std::vector<std::string>{ZEK_NOTIFY_OBSERVER, "watch:Ok", o.recOk.string()});
    EXPECT_TRUE(WaitUntilServed("watch:Hang") && WaitUntilServed("watch:Ok"));
    auto center = ZEKRemoteNotificationCenter::globalNotificationCenter();
    center->doAddObserver(S("watch:Hang"), Str(host_), S("handleRemoteNotification:"), S("BIG"));
    center->doAddObserver(S("watch:Ok"), Str(host_), S("handleRemoteNotification:"), S("BIG"));
    center->doAddObserver(S("watch:Ok"), Str(host_), S("handleRemoteNotification:"), S("OTHER"));
    EXPECT_EQ(Post({"BIG", "first"}), 0);
    EXPECT_EQ(WaitForLines(o.recHang, 1).size(), 1u);  // it took the first and stopped reading
    return o;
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
  ASSERT_TRUE(WaitUntilServed("watch:A") && WaitUntilServed("watch:B") && WaitUntilServed("watch:Dies"));
  // The observers' registrations come from this process, through a proxy.
  auto center = ZEKRemoteNotificationCenter::globalNotificationCenter();
  center->doAddObserver(S("watch:A"), Str(host_), S("handleRemoteNotification:"), S("FILESRETRIEVED"));
  center->doAddObserver(S("watch:Dies"), Str(host_), S("handleRemoteNotification:"), S("FILESRETRIEVED"));
  center->doAddObserver(S("watch:B"), Str(host_), S("handleRemoteNotification:"), S("FILESRETRIEVED"));
  center->doAddObserver(S("watch:B"), Str(host_), S("handleRemoteNotification:"), S("OTHER"));

  ASSERT_EQ(Post({"FILESRETRIEVED", "Gorrin", "COUNT=3", "STUDY=17"}), 0);
  EXPECT_EQ(WaitForLines(recA, 1), (std::vector<std::string>{"FILESRETRIEVED|Gorrin|{     COUNT = 3;     STUDY = 17; }"}));
  EXPECT_EQ(WaitForLines(recB, 1).size(), 1u);
  EXPECT_EQ(dies.Wait(), 3);  // it took the notification and ended

  // The dead observer is skipped and stays registered; the others still hear.
  ASSERT_EQ(Post({"FILESRETRIEVED"}), 0);
  ASSERT_EQ(Post({"OTHER", "x"}), 0);
  EXPECT_EQ(WaitForLines(recA, 2).size(), 2u);
  auto linesB = WaitForLines(recB, 3);
  ASSERT_EQ(linesB.size(), 3u);
  EXPECT_EQ(linesB[2], "OTHER|x|(nil)");
  EXPECT_NE(Read(DataFile()).find("\"watch:Dies = " + host_ + "\""), std::string::npos);

  // A restarted server has its registrations back from its file.
  EXPECT_EQ(server->Kill(SIGTERM), 0);
  server = StartServer();
  center = ZEKRemoteNotificationCenter::globalNotificationCenter();
  center->doRemoveObserver(S("watch:Dies"), Str(host_));
  ASSERT_EQ(Post({"FILESRETRIEVED", "again"}), 0);
  EXPECT_EQ(WaitForLines(recA, 3).size(), 3u);
  EXPECT_EQ(WaitForLines(recB, 4).size(), 4u);
  EXPECT_EQ(Read(DataFile()).find("watch:Dies"), std::string::npos);
}

TEST_F(ServerTest, AHangingObserverKeepsNoOtherFromItsNotifications) {
  auto server = StartServer();
  auto [recHang, recOk, hang, ok] = StartHangAndOk();
  // Notifications too large for the socket's buffer: the sends to the hanging
  // observer time out (2 s, twice), the other observer still gets each one.
  std::vector<std::string> args = {"BIG", "big", "DATA=*1048576"};
  ASSERT_EQ(Post(args), 0);
  EXPECT_EQ(WaitForLines(recOk, 2).size(), 2u);
  EXPECT_EQ(WaitForLines(recHang, 1).size(), 1u);
}

// An observer that stops reading holds no other client of the server, however
// long the message time-out: another post reaches its observer at once.
TEST_F(ServerTest, AnObserverThatDoesNotReadHoldsNoOtherClient) {
  Child server({ZEK_NOTIFY_SERVER, "--global", "--delay", "0", "--timeout", "60"});
  ASSERT_TRUE(WaitUntilServed(host_ + ":ZEKGlobalNotify"));
  auto [recHang, recOk, hang, ok] = StartHangAndOk();
  ASSERT_EQ(Post({"BIG", "big", "DATA=*1048576"}), 0);  // more than its socket holds
  ASSERT_EQ(Post({"OTHER", "after"}), 0);
  auto lines = WaitForLines(recOk, 3);
  ASSERT_EQ(lines.size(), 3u) << "the server waited on the observer that does not read";
  EXPECT_EQ(lines[2], "OTHER|after|(nil)");
}

// One poster's burst, back to back over one connection, to an observer that
// reads each one at once: the server reads that poster no faster than the
// observer takes them, and the observer gets every one, in order.
TEST_F(ServerTest, ABurstFromOnePosterReachesAReadingObserverWhole) {
  auto server = StartServer();
  fs::path rec = root_ / "reader.txt";
  Child reader({ZEK_NOTIFY_OBSERVER, "watch:Reader", rec.string()});
  ASSERT_TRUE(WaitUntilServed("watch:Reader"));
  auto center = ZEKRemoteNotificationCenter::globalNotificationCenter();
  center->doAddObserver(S("watch:Reader"), Str(host_), S("handleRemoteNotification:"), S("BURST"));
  constexpr int kPosts = 2000;
  ASSERT_EQ(Child({ZEK_NOTIFY_POSTER, "--repeat", std::to_string(kPosts), "--global", "BURST"}).Wait(), 0);
  std::vector<std::string> lines;
  for (int i = 0; i < 6 && lines.size() < kPosts; ++i) lines = WaitForLines(rec, kPosts);
  ASSERT_EQ(lines.size(), size_t{kPosts});
  for (int i = 0; i < kPosts; ++i) ASSERT_EQ(lines[i], "BURST|" + std::to_string(i + 1) + "|(nil)");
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
  ASSERT_TRUE(WaitUntilServed(host_ + ":ZEKNotificationServer"));
  EXPECT_EQ(Child({ZEK_NOTIFY_SERVER}).Wait(), 2);
  EXPECT_EQ(first.Kill(SIGTERM), 0);
}

}  // namespace
