// End to end: ZekNotifyServer, observer programs and a poster program, each in
// its own process, meeting in a private name folder.
#include "center_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include <ipc/socket.h>
#include <ipc/testing.h>
#include <win32/env.h>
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

// Lines of `file` that are whole numbers 1 to n, each once, in order.
bool AllInOrder(const std::vector<std::string>& lines, size_t n) {
  if (lines.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (lines[i] != "BURST|" + std::to_string(i + 1) + "|(nil)") return false;
  return true;
}

std::vector<std::string> WaitForMany(const fs::path& file, size_t n, int tenSeconds = 6) {
  std::vector<std::string> lines;
  for (int i = 0; i < tenSeconds && lines.size() < n; ++i) lines = WaitForLines(file, n);
  return lines;
}

// At the defaults (a 180 s message time-out, posters held 5 s at most, a
// poster's own send deadline 60 s): an observer stopped as by ctrl-Z holds a
// fast poster for the hold limit once, not for the time-out, and the observer
// beside it gets every notification.
TEST_F(ServerTest, AStoppedObserverHoldsAPosterForTheHoldLimitOnly) {
  Child server({ZEK_NOTIFY_SERVER, "--global", "--delay", "0"});
  ASSERT_TRUE(WaitUntilServed(host_ + ":ZEKGlobalNotify"));
  fs::path recStopped = root_ / "stopped.txt", recOk = root_ / "ok.txt";
  Child stopped({ZEK_NOTIFY_OBSERVER, "watch:Stopped", recStopped.string()});
  Child ok({ZEK_NOTIFY_OBSERVER, "watch:Ok", recOk.string()});
  ASSERT_TRUE(WaitUntilServed("watch:Stopped") && WaitUntilServed("watch:Ok"));
  auto center = ZEKRemoteNotificationCenter::globalNotificationCenter();
  center->doAddObserver(S("watch:Stopped"), Str(host_), S("handleRemoteNotification:"), S("BURST"));
  center->doAddObserver(S("watch:Ok"), Str(host_), S("handleRemoteNotification:"), S("BURST"));
  ::kill(stopped.pid(), SIGSTOP);
  constexpr int kPosts = 3000;  // far more than the stopped one's socket and queue hold
  int status = Child({ZEK_NOTIFY_POSTER, "--repeat", std::to_string(kPosts), "--global", "BURST"}).Wait();
  ::kill(stopped.pid(), SIGCONT);
  EXPECT_EQ(status, 0) << "the poster's sends timed out while it was held";
  EXPECT_TRUE(AllInOrder(WaitForMany(recOk, kPosts), kPosts));

  // Going on, it reads what it was sent, the latest of the burst last (each
  // burst ends with the same line): once it has, it is held for again and
  // loses nothing of the next burst.
  const std::string last = "BURST|" + std::to_string(kPosts) + "|(nil)";
  auto readTo = [&](size_t n) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((lines.size() < n || lines.back() != last) && std::chrono::steady_clock::now() < deadline) {
      if (!lines.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      lines = WaitForLines(recStopped, n);
    }
    return lines;
  };
  const size_t first = readTo(1).size();
  ASSERT_GT(first, 0u);
  ASSERT_EQ(Child({ZEK_NOTIFY_POSTER, "--repeat", std::to_string(kPosts), "--global", "BURST"}).Wait(), 0);
  std::vector<std::string> lines = readTo(first + kPosts);
  ASSERT_GE(lines.size(), first + kPosts);
  EXPECT_TRUE(AllInOrder({lines.begin() + long(first), lines.end()}, kPosts));
  // What it got of the first burst (some of it was discarded, counted by the
  // server) came in post order too, before all of the second: the burst
  // numbers fall once, where the second begins.
  int falls = 0;
  for (size_t i = 1; i < lines.size(); ++i)
    if (std::stoi(lines[i].substr(6)) <= std::stoi(lines[i - 1].substr(6))) ++falls;
  EXPECT_EQ(falls, 1) << "the once-stopped observer got its notifications out of post order";
}

// An observer whose process was gone while posts failed, and is back after
// longer than the time-out, reads again and loses nothing.
TEST_F(ServerTest, AnObserverAwayLongerThanTheTimeOutLosesNothingOnceBack) {
  auto server = StartServer();  // 2 s time-out
  fs::path rec = root_ / "back.txt";
  auto center = ZEKRemoteNotificationCenter::globalNotificationCenter();
  center->doAddObserver(S("watch:Back"), Str(host_), S("handleRemoteNotification:"), S("BURST"));
  ASSERT_EQ(Post({"BURST", "while away"}), 0);  // nobody serves the name: the delivery fails
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Child back({ZEK_NOTIFY_OBSERVER, "watch:Back", rec.string()});
  ASSERT_TRUE(WaitUntilServed("watch:Back"));
  constexpr int kPosts = 2000;
  for (int burst = 1; burst <= 3; ++burst) {
    SCOPED_TRACE(burst);
    std::error_code e;
    fs::remove(rec, e);
    ASSERT_EQ(Child({ZEK_NOTIFY_POSTER, "--repeat", std::to_string(kPosts), "--global", "BURST"}).Wait(), 0);
    EXPECT_TRUE(AllInOrder(WaitForMany(rec, kPosts), kPosts));
  }
}

// Observers that never accept (their backlogs full) beside healthy ones: the
// healthy ones get every notification, whatever the others cost.
TEST_F(ServerTest, ObserversThatNeverAcceptCostTheOthersNothing) {
  Child server({ZEK_NOTIFY_SERVER, "--global", "--delay", "0", "--timeout", "5", "--hold", "1"});
  ASSERT_TRUE(WaitUntilServed(host_ + ":ZEKGlobalNotify"));
  auto center = ZEKRemoteNotificationCenter::globalNotificationCenter();
  constexpr int kDeaf = 33;  // more than the delivery threads
  std::vector<std::unique_ptr<Child>> deaf;
  for (int i = 0; i < kDeaf; ++i) {
    std::string name = "watch:Deaf" + std::to_string(i);
    deaf.push_back(std::make_unique<Child>(
        std::vector<std::string>{ZEK_NOTIFY_OBSERVER, name, (root_ / (name + ".txt")).string(), "noaccept"}));
  }
  for (int i = 0; i < kDeaf; ++i) {
    std::string name = "watch:Deaf" + std::to_string(i);
    ASSERT_EQ(WaitForMany(root_ / (name + ".txt"), 1), std::vector<std::string>{"full"});
    center->doAddObserver(Str(name), Str(host_), S("handleRemoteNotification:"), S("BURST"));
  }
  constexpr int kHealthy = 4;
  std::vector<std::unique_ptr<Child>> healthy;
  for (int i = 0; i < kHealthy; ++i) {
    std::string name = "watch:Healthy" + std::to_string(i);
    healthy.push_back(std::make_unique<Child>(
        std::vector<std::string>{ZEK_NOTIFY_OBSERVER, name, (root_ / (name + ".txt")).string()}));
    ASSERT_TRUE(WaitUntilServed(name));
    center->doAddObserver(Str(name), Str(host_), S("handleRemoteNotification:"), S("BURST"));
  }
  constexpr int kPosts = 400;
  ASSERT_EQ(Child({ZEK_NOTIFY_POSTER, "--repeat", std::to_string(kPosts), "--global", "BURST"}).Wait(), 0);
  for (int i = 0; i < kHealthy; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(AllInOrder(WaitForMany(root_ / ("watch:Healthy" + std::to_string(i) + ".txt"), kPosts), kPosts));
  }
}

// A program that posts a burst of a name it observes, reading nothing
// meanwhile, is never held for itself: its posts all go, and it gets them all.
TEST_F(ServerTest, ASelfObservingBurstCompletes) {
  Child server({ZEK_NOTIFY_SERVER, "--global", "--delay", "0", "--timeout", "20"});
  ASSERT_TRUE(WaitUntilServed(host_ + ":ZEKGlobalNotify"));
  fs::path rec = root_ / "self.txt";
  constexpr int kPosts = 3000;
  EXPECT_EQ(Child({ZEK_NOTIFY_POSTER, "--repeat", std::to_string(kPosts), "--observe", "watch:Self", rec.string(),
                   "--global", "BURST"})
                .Wait(),
            0);
  EXPECT_EQ(WaitForLines(rec, kPosts).size(), size_t{kPosts});
}

// A client names the server itself as an observer, with the server's own
// post message as the selector: refused, so one post is delivered once, not
// posted again by each delivery. A later post to another name is the mark:
// once it has arrived, the first is not coming round again.
TEST_F(ServerTest, AServerNamedAsItsOwnObserverPostsNothingAgain) {
  Child server({ZEK_NOTIFY_SERVER, "--global", "--delay", "0", "--timeout", "2"});
  const std::string self = host_ + ":ZEKGlobalNotify";
  ASSERT_TRUE(WaitUntilServed(self));
  fs::path rec = root_ / "rec.txt";
  Child a({ZEK_NOTIFY_OBSERVER, "watch:Rec", rec.string()});
  ASSERT_TRUE(WaitUntilServed("watch:Rec"));
  auto center = ZEKRemoteNotificationCenter::globalNotificationCenter();
  center->doAddObserver(S("watch:Rec"), Str(host_), S("handleRemoteNotification:"), S("N"));
  center->doAddObserver(S("watch:Rec"), Str(host_), S("handleRemoteNotification:"), S("MARK"));
  for (const char* host : {"", "localhost"})
    center->doAddObserver(Str(self), S(host), S("doPostNotification:"), S("N"));
  ASSERT_EQ(Post({"N", "once"}), 0);
  ASSERT_EQ(WaitForLines(rec, 1).size(), 1u);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // time for a loop to show
  ASSERT_EQ(Post({"MARK", "after"}), 0);
  auto lines = WaitForLines(rec, 2);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.size(), 2u) << "the one post came round again";
  EXPECT_EQ(Read(DataFile()).find(self), std::string::npos) << "the self registration was saved";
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
      {{ZEK_NOTIFY_SERVER, "--hold", "60"}, 1},  // past a poster's own send deadline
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

namespace {

// A stopped observer whose send times out (no poster keeps coming to fill its
// queue): its connection is let go with what it has still to read, and what is
// posted next must not reach it beside that, on a connection of its own.
TEST_F(ServerTest, AStoppedObserverWhoseSendTimedOutReadsInPostOrderOnceItGoesOn) {
  fs::path rec = root_ / "timedout.txt";
  Child observer({ZEK_NOTIFY_OBSERVER, "watch:TimedOut", rec.string()});
  ASSERT_TRUE(WaitUntilServed("watch:TimedOut"));
  ZEKRemoteNotificationCenter::setMessageTimeout(2);
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  c->doAddObserver(S("watch:TimedOut"), Str(host_), S("handleRemoteNotification:"), S("N"));
  auto big = Dictionary::make();
  big->setObject(Str(std::string(8 << 10, 'x')), Str("DATA"));  // some tens fill a socket
  int posted = 0;
  auto post = [&](int n) {
    for (int i = 0; i < n; ++i) c->doPostNotificationName(S("N"), Str(std::to_string(++posted)), big);
  };
  post(1);
  ASSERT_EQ(WaitForLines(rec, 1).size(), 1u);
  ::kill(observer.pid(), SIGSTOP);
  post(50);  // more than its socket holds (fewer than hold a poster): a send times out
  std::this_thread::sleep_for(std::chrono::seconds(5));
  post(10);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ::kill(observer.pid(), SIGCONT);
  // Some of them were given up (each counted by a warning); what came, came
  // in post order.
  EXPECT_TRUE(ZEKRemoteNotificationCenter::finishDeliveries(60));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // for it to write down the last
  std::vector<int> got;
  for (auto& line : WaitForLines(rec, 1)) got.push_back(std::stoi(line.substr(2)));
  EXPECT_GE(got.size(), 2u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()) && std::adjacent_find(got.begin(), got.end()) == got.end())
      << ::testing::PrintToString(got);
}

// The global server started while the site's configuration cannot be read
// (every open of its files failing) does not take the fallback name for its
// life: once the configuration reads, it serves the configured name, and its
// clients find it.
TEST_F(ServerTest, AGlobalServerStartedWhileTheConfigurationCannotBeReadServesItsConfiguredName) {
  const fs::path failing = root_ / "failing";
  { std::ofstream(failing.string()) << "on"; }
  std::vector<std::pair<const char*, std::string>> preload = {
      {"LD_PRELOAD", ZEK_FAIL_READS_LIBRARY},
      {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"},
      {"ZEK_FAIL_READS_UNDER", config_->path()},
      {"ZEK_FAIL_READS_RATE", "1"},
      {"ZEK_FAIL_READS_CALLS", "open"},
      {"ZEK_FAIL_READS_SWITCH", failing.string()}};
  const std::optional<std::string> savedAsan = zek::GetEnvironmentString("ASAN_OPTIONS");
  for (auto& [k, v] : preload) setenv(k, v.c_str(), 1);
  Child server({ZEK_NOTIFY_SERVER, "--global", "--delay", "0", "--timeout", "2"});
  for (auto& [k, v] : preload) unsetenv(k);
  if (savedAsan) setenv("ASAN_OPTIONS", savedAsan->c_str(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  fs::remove(failing);  // the configuration reads again
  EXPECT_TRUE(WaitUntilServed(host_ + ":ZEKGlobalNotify"));
  EXPECT_FALSE(fs::exists(root_ / "ipc" / (host_ + ":globalnotify"))) << "the fallback name is served";
  ZEKRemoteNotificationCenter::resetForTesting();
  try {
    ZEKRemoteNotificationCenter::globalNotificationCenter()->doPostNotificationName(S("N"));
  } catch (const Exception& e) {
    ADD_FAILURE() << e.name() << ": " << e.reason();
  }
}

}  // namespace
