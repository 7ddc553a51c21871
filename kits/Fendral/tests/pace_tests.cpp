// Observers at their own pace, with real processes: ZekNotifyServer, observer
// and poster programs, and the bridge. An observer that reads loses nothing
// however slowly it reads, and one that does not read (or a bridge that does
// not answer) holds no delivery thread and no more than its share of the
// queued-bytes budget.
#include "center_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <thread>

#include <ipc/socket.h>
#include <ipc/testing.h>
#include <zek/testing/child_process.h>

namespace pace_test {

using namespace fendral_test;
using Child = zek::testing::ChildProcess;
using zek::ipc::testing::WaitUntilServed;

// The senders of a file's lines ("<name>|<sender>|<userInfo>").
std::vector<std::string> Senders(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (auto& l : lines) {
    size_t a = l.find('|'), b = a == std::string::npos ? a : l.find('|', a + 1);
    out.push_back(b == std::string::npos ? l : l.substr(a + 1, b - a - 1));
  }
  return out;
}

std::vector<std::string> Numbers(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(std::to_string(i));
  return out;
}

// Waits (up to `seconds`, a guard against a hang) for `n` lines.
std::vector<std::string> WaitForMany(const fs::path& file, size_t n, int seconds) {
  std::vector<std::string> lines;
  for (int i = 0; i < seconds * 10 && lines.size() < n; ++i) {
    lines = zek::testing::WaitForLines(file, 0);
    if (lines.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return lines;
}

bool Listening(int port) {
  for (int i = 0; i < 1000; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    usleep(10000);
  }
  return false;
}

class PaceTest : public CenterTest {
 protected:
  void SetUp() override {
    CenterTest::SetUp();
    host_ = HostName();
    WriteServers("");
  }
  void WriteServers(const std::string& more) {
    config_->Write("servers", 1, "DOMAIN_LIST=D1\nD1.HOST_LIST=" + host_ + more +
                                     "\nGLOBAL_NOTIFICATION_SERVER=" + host_ + ":ZEKGlobalNotify\n");
  }
  std::unique_ptr<Child> StartServer(std::vector<std::string> options) {
    std::vector<std::string> args{ZEK_NOTIFY_SERVER, "--global", "--delay", "0"};
    args.insert(args.end(), options.begin(), options.end());
    auto server = std::make_unique<Child>(args);
    EXPECT_TRUE(WaitUntilServed(host_ + ":ZEKGlobalNotify"));
    return server;
  }
  // An observer program serving `name` in `mode`, registered for `notification`.
  std::unique_ptr<Child> StartObserver(const std::string& name, const std::string& mode,
                                       const std::string& notification) {
    auto o = std::make_unique<Child>(
        std::vector<std::string>{ZEK_NOTIFY_OBSERVER, name, (root_ / (name + ".txt")).string(), mode});
    EXPECT_TRUE(WaitUntilServed(name)) << name;
    Register(name, host_, notification);
    return o;
  }
  void Register(const std::string& name, const std::string& host, const std::string& notification) {
    ZEKRemoteNotificationCenter::globalNotificationCenter()->doAddObserver(Str(name), Str(host),
                                                                          S("handleRemoteNotification:"),
                                                                          Str(notification));
  }
  // This host's bridge, the domain's other host "127.0.0.1" reached through it.
  std::unique_ptr<Child> StartBridge() {
    const int port = FreePort();
    setenv("ZEK_IPC_TCP_PORT", std::to_string(port).c_str(), 1);
    WriteServers("\nD1.HOST_LIST=127.0.0.1");
    auto bridge = std::make_unique<Child>(std::vector<std::string>{ZEK_IPC_BRIDGE, "--port", std::to_string(port)});
    EXPECT_TRUE(Listening(port));
    return bridge;
  }
  void TearDown() override {
    far_.clear();
    unsetenv("ZEK_IPC_TCP_PORT");
    CenterTest::TearDown();
  }
  fs::path Record(const std::string& name) const { return root_ / (name + ".txt"); }
  // Observer programs `<prefix>0`... in `mode`, registered for `notifications`
  // as on the other host "127.0.0.1" (reached through this host's bridge).
  std::vector<std::string> StartFarObservers(const std::string& prefix, int n, const std::string& mode,
                                             std::initializer_list<const char*> notifications) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
      names.push_back(prefix + std::to_string(i));
      far_.push_back(std::make_unique<Child>(
          std::vector<std::string>{ZEK_NOTIFY_OBSERVER, names.back(), Record(names.back()).string(), mode}));
      EXPECT_TRUE(WaitUntilServed(names.back())) << names.back();
      for (auto* notification : notifications) Register(names.back(), "127.0.0.1", notification);
    }
    return names;
  }
  // Each of `names` gets the "AFTER" notifications 1 to n, in order (waited
  // for up to `seconds`).
  void ExpectEveryAfter(const std::vector<std::string>& names, int n, int seconds) {
    auto after = [&](const std::string& name) {
      std::vector<std::string> got;
      for (auto& l : zek::testing::WaitForLines(Record(name), 0))
        if (l.starts_with("AFTER|")) got.push_back(l);
      return Senders(got);
    };
    for (auto& name : names) {
      for (int i = 0; i < seconds * 10 && after(name).size() < size_t(n); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(after(name), Numbers(n)) << name << ": what was posted once the bridge went on was lost";
    }
  }
  std::vector<std::unique_ptr<Child>> far_;
  std::vector<std::string> Poster(std::vector<std::string> args) {
    args.insert(args.begin(), ZEK_NOTIFY_POSTER);
    return args;
  }
  std::string host_;
};

// A burst to an observer that reads one notification every 100 ms, and a
// steady poster twice as fast as its observer reads: both are held at their
// observer's pace while their queues are at their bound for less than the
// hold, and the observers lose nothing. Each notification is large enough
// that a few tens fill a socket, which then wakes a waiting sender only once
// most of it is read: far longer than a send to a reader takes.
TEST_F(PaceTest, ObserversThatReadSlowlyLoseNothing) {
  auto server = StartServer({"--timeout", "30", "--hold", "30"});
  auto burst = StartObserver("watch:Slow100", "slow100", "BURST");
  auto steady = StartObserver("watch:Slow50", "slow50", "STEADY");
  constexpr int kBurst = 100, kSteady = 200;
  Child burstPoster(Poster({"--repeat", std::to_string(kBurst), "--global", "BURST", "x", "DATA=*8192"}));
  Child steadyPoster(
      Poster({"--repeat", std::to_string(kSteady), "--interval", "25", "--global", "STEADY", "x", "DATA=*8192"}));
  EXPECT_EQ(burstPoster.Wait(), 0);
  EXPECT_EQ(steadyPoster.Wait(), 0);
  EXPECT_EQ(Senders(WaitForMany(Record("watch:Slow100"), kBurst, 60)), Numbers(kBurst));
  EXPECT_EQ(Senders(WaitForMany(Record("watch:Slow50"), kSteady, 60)), Numbers(kSteady));
}

// Observers that take a notification and then stop reading, more of them
// than there are delivery threads, beside healthy ones: the healthy ones get
// every notification at once, not after the stopped ones' time-outs.
TEST_F(PaceTest, ObserversThatStopReadingHoldNoDeliveryThread) {
  auto server = StartServer({"--timeout", "60", "--hold", "1"});
  constexpr int kStopped = 33;
  std::vector<std::unique_ptr<Child>> stopped;
  for (int i = 0; i < kStopped; ++i) stopped.push_back(StartObserver("watch:Stops" + std::to_string(i), "hang", "BIG"));
  auto healthy0 = StartObserver("watch:Healthy0", "record", "BIG");
  auto healthy1 = StartObserver("watch:Healthy1", "record", "BIG");
  ASSERT_EQ(Child(Poster({"--global", "BIG", "0"})).Wait(), 0);
  for (int i = 0; i < kStopped; ++i)  // each took the first and reads no more
    ASSERT_EQ(WaitForMany(Record("watch:Stops" + std::to_string(i)), 1, 30).size(), 1u) << i;
  constexpr int kPosts = 12;  // 40 KiB each: a few fill a stopped one's socket
  ASSERT_EQ(Child(Poster({"--repeat", std::to_string(kPosts), "--global", "BIG", "x", "DATA=*40960"})).Wait(), 0);
  // Well under the 60 s a send to a stopped one took on a delivery thread.
  for (auto* name : {"watch:Healthy0", "watch:Healthy1"}) {
    auto got = Senders(WaitForMany(Record(name), kPosts + 1, 15));
    auto want = Numbers(kPosts);
    want.insert(want.begin(), "0");
    EXPECT_EQ(got, want) << name << ": the stopped observers held the delivery threads";
  }
}

// Observers on another host whose bridge is stopped (it accepts nothing and
// answers nothing), more of them than there are delivery threads, beside
// healthy local ones: a connect through the silent bridge holds a thread no
// longer than a local connect, and the local observers are served on time.
TEST_F(PaceTest, ObserversBehindASilentBridgeHoldNoDeliveryThread) {
  auto bridge = StartBridge();
  auto server = StartServer({"--timeout", "60", "--hold", "1"});
  ::kill(bridge->pid(), SIGSTOP);
  constexpr int kFar = 33;  // more than the delivery threads
  for (int i = 0; i < kFar; ++i) {
    Register("watch:Far" + std::to_string(i), "127.0.0.1", "FAR");
    Register("watch:Far" + std::to_string(i), "127.0.0.1", "N");
  }
  auto healthy0 = StartObserver("watch:Near0", "record", "N");
  auto healthy1 = StartObserver("watch:Near1", "record", "N");
  // Every far observer has notifications waiting, each a try through the bridge.
  ASSERT_EQ(Child(Poster({"--repeat", "5", "--global", "FAR"})).Wait(), 0);
  constexpr int kPosts = 10;
  ASSERT_EQ(Child(Poster({"--repeat", std::to_string(kPosts), "--interval", "200", "--global", "N"})).Wait(), 0);
  // Well under the 10 s to 20 s each far notification took of a thread (a
  // connect and a handshake of 5 s each, twice).
  for (auto* name : {"watch:Near0", "watch:Near1"})
    EXPECT_EQ(Senders(WaitForMany(Record(name), kPosts, 4)), Numbers(kPosts))
        << name << ": the silent bridge held the delivery threads";
  ::kill(bridge->pid(), SIGCONT);
}

// Observers on another host whose bridge stops for longer than the posts
// fill their queues: they are offered nothing meanwhile, so they are not
// judged by a poster's hold; once the bridge goes on they get what was
// posted after it, before newer posts could push it out.
TEST_F(PaceTest, FarObserversGetWhatIsPostedOnceTheirBridgeGoesOn) {
  auto bridge = StartBridge();
  auto server = StartServer({"--timeout", "60", "--hold", "0.2"});
  const auto names = StartFarObservers("watch:Far", 3, "record", {"DURING", "AFTER"});
  auto near = StartObserver("watch:Near", "record", "DURING");
  Register("watch:Near", host_, "AFTER");
  ::kill(bridge->pid(), SIGSTOP);
  // Nearly two queues full over 10 s: the far observers' connects fail
  // meanwhile, and their next try comes seconds after the bridge goes on.
  constexpr int kDuring = 120, kAfter = 40;
  ASSERT_EQ(Child(Poster({"--repeat", std::to_string(kDuring), "--interval", "80", "--global", "DURING"})).Wait(), 0);
  ::kill(bridge->pid(), SIGCONT);
  ASSERT_EQ(Child(Poster({"--repeat", std::to_string(kAfter), "--global", "AFTER"})).Wait(), 0);
  EXPECT_EQ(WaitForMany(Record("watch:Near"), kDuring + kAfter, 30).size(), size_t{kDuring + kAfter});
  ExpectEveryAfter(names, kAfter, 30);
}

// The same, with the bridge stopped while the far observers still read what
// they were sent (their connection ended, its end not yet read): judged
// stuck while the bridge holds what they read, they keep the latest of what
// is posted meanwhile, so what comes once it goes on, while they catch up,
// reaches them.
TEST_F(PaceTest, FarObserversStoppedMidReadGetWhatIsPostedOnceTheirBridgeGoesOn) {
  auto bridge = StartBridge();
  auto server = StartServer({"--timeout", "60", "--hold", "0.2"});
  const auto names = StartFarObservers("watch:MidFar", 2, "slow100", {"BEFORE", "DURING", "AFTER"});
  // A second and a half of reading each, its end behind it: the bridge stops
  // long before they are through.
  ASSERT_EQ(Child(Poster({"--repeat", "15", "--global", "BEFORE"})).Wait(), 0);
  ::kill(bridge->pid(), SIGSTOP);
  constexpr int kDuring = 120, kAfter = 40;
  ASSERT_EQ(Child(Poster({"--repeat", std::to_string(kDuring), "--interval", "40", "--global", "DURING"})).Wait(), 0);
  ::kill(bridge->pid(), SIGCONT);
  ASSERT_EQ(Child(Poster({"--repeat", std::to_string(kAfter), "--global", "AFTER"})).Wait(), 0);
  ExpectEveryAfter(names, kAfter, 40);
}

// An observer on another host whose bridge answers late (stopped for longer
// than a connect waits, as a loaded machine leaves it unscheduled, less than
// the hold): the bridge is busy, not gone, so the poster is held for the
// observer as for a slow reader, and it loses nothing. Stopped just under the
// hold too: the waits between connects grew while it was silent, and the
// next connect must still come before the hold ends.
struct LateCase {
  int stallMs;
  double hold;
};
constexpr LateCase kLateCases[] = {{1500, 10}, {4200, 5}};

TEST_F(PaceTest, AnObserverBehindABridgeThatAnswersLateLosesNothing) {
  auto bridge = StartBridge();
  ZEKRemoteNotificationCenter::setMessageTimeout(60);
  for (const LateCase& k : kLateCases) {
    SCOPED_TRACE(::testing::Message() << "stopped " << k.stallMs << " ms, hold " << k.hold << " s");
    ZEKRemoteNotificationCenter::setPosterHoldSeconds(k.hold);
    const std::string name = "watch:Far" + std::to_string(k.stallMs);
    Child far({ZEK_NOTIFY_OBSERVER, name, Record(name).string()});
    ASSERT_TRUE(WaitUntilServed(name));
    auto c = std::make_shared<ZEKRemoteNotificationCenter>();
    c->doAddObserver(Str(name), S("127.0.0.1"), S("handleRemoteNotification:"), S("N"));
    Lines();
    ::kill(bridge->pid(), SIGSTOP);
    std::thread goesOn([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(k.stallMs));
      ::kill(bridge->pid(), SIGCONT);
    });
    constexpr int kPosts = 200;  // three queues' worth
    for (int i = 1; i <= kPosts; ++i) c->doPostNotificationName(S("N"), Str(std::to_string(i)), nullptr);
    goesOn.join();
    EXPECT_EQ(Senders(WaitForMany(Record(name), kPosts, 60)), Numbers(kPosts));
    for (auto& w : Texts(Lines(), 'W', 100)) {
      EXPECT_EQ(w.find("cannot be reached"), std::string::npos) << w;
      EXPECT_EQ(w.find("longer than the hold"), std::string::npos) << w;
    }
    ASSERT_TRUE(ZEKRemoteNotificationCenter::finishDeliveries(30));
  }
}

// Nothing listens on the other host's bridge port (a bridge that is down, or
// restarting): the observer cannot be reached at once, holds no poster, and
// only the latest wait for it.
TEST_F(PaceTest, AnObserverBehindNoBridgeCannotBeReached) {
  setenv("ZEK_IPC_TCP_PORT", std::to_string(FreePort()).c_str(), 1);
  WriteServers("\nD1.HOST_LIST=127.0.0.1");
  ZEKRemoteNotificationCenter::setMessageTimeout(60);
  ZEKRemoteNotificationCenter::setPosterHoldSeconds(1);
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  c->doAddObserver(S("watch:Gone"), S("127.0.0.1"), S("handleRemoteNotification:"), S("N"));
  Lines();
  for (int i = 1; i <= 200; ++i) c->doPostNotificationName(S("N"), Str(std::to_string(i)), nullptr);
  const auto warnings = Texts(Lines(), 'W', 100);
  auto any = [&](const std::string& text) {
    return std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) { return w.find(text) != w.npos; });
  };
  EXPECT_TRUE(any("\"watch:Gone\" on host \"127.0.0.1\" cannot be reached")) << ::testing::PrintToString(warnings);
  EXPECT_FALSE(any("at its bound for longer than the hold")) << ::testing::PrintToString(warnings);
}

// An observer on this host whose process is busy a moment (stopped, its
// backlog filled meanwhile), then serves: the process itself is slow, not a
// bridge between, so the poster is held for it as for any slow reader, and it
// loses nothing, busy well under the hold or just under it.
TEST_F(PaceTest, AnObserverSlowToAcceptLosesNothing) {
  ZEKRemoteNotificationCenter::setMessageTimeout(60);
  for (const LateCase& k : kLateCases) {
    SCOPED_TRACE(::testing::Message() << "stopped " << k.stallMs << " ms, hold " << k.hold << " s");
    ZEKRemoteNotificationCenter::setPosterHoldSeconds(k.hold);
    const std::string name = "watch:Late" + std::to_string(k.stallMs);
    Child late({ZEK_NOTIFY_OBSERVER, name, Record(name).string()});
    ASSERT_TRUE(WaitUntilServed(name));
    ::kill(late.pid(), SIGSTOP);
    std::string folder;
    ASSERT_EQ(zek::ipc::NameFolder(&folder), 0);
    const std::string path = zek::ipc::NamePath(folder, name);
    std::vector<zek::ipc::Socket> filling;  // its backlog, full: a connect to it waits
    for (int i = 0; i < 1000; ++i) {
      zek::ipc::Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::copy(path.begin(), path.end(), a.sun_path);
      if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
      filling.push_back(std::move(s));
    }
    ASSERT_LT(filling.size(), 1000u) << "the backlog never filled";
    auto c = std::make_shared<ZEKRemoteNotificationCenter>();
    c->doAddObserver(Str(name), Str(host_), S("handleRemoteNotification:"), S("N"));
    Lines();
    std::thread serves([&] {  // busy for well over a connect's wait, then it serves
      std::this_thread::sleep_for(std::chrono::milliseconds(k.stallMs));
      filling.clear();
      ::kill(late.pid(), SIGCONT);
    });
    constexpr int kPosts = 200;
    for (int i = 1; i <= kPosts; ++i) c->doPostNotificationName(S("N"), Str(std::to_string(i)), nullptr);
    serves.join();
    EXPECT_EQ(Senders(WaitForMany(Record(name), kPosts, 30)), Numbers(kPosts));
    for (auto& w : Texts(Lines(), 'W', 100)) EXPECT_EQ(w.find("took nothing"), std::string::npos) << w;
    ASSERT_TRUE(ZEKRemoteNotificationCenter::finishDeliveries(30));
  }
}

// One observer frozen (as by ctrl-Z) and large posts, more than the budget
// of queued notifications holds: once what waits for it passes its share of
// the budget it is held for, judged stuck and its queue discarded, so the
// healthy observer beside it gets every notification and no post is refused.
TEST_F(PaceTest, AFrozenObserverHoldsNoMoreThanItsShareOfTheBudget) {
  constexpr uint64_t kBudget = 16u << 20;
  ZEKRemoteNotificationCenter::setMessageTimeout(60);
  // A hold the healthy observer always reads within, however fast the poster
  // is and however slowly a sanitizer lets it decode: it is held for, never
  // past its hold (the frozen one is judged after it all the same).
  ZEKRemoteNotificationCenter::setPosterHoldSeconds(5);
  ZEKRemoteNotificationCenter::setQueuedBytesBudget(kBudget);
  Child frozen({ZEK_NOTIFY_OBSERVER, "watch:Frozen", Record("watch:Frozen").string()});
  ASSERT_TRUE(WaitUntilServed("watch:Frozen"));
  ThreadObserver healthy("watch:Healthy");
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  c->doAddObserver(S("watch:Frozen"), Str(host_), S("handleRemoteNotification:"), S("BIG"));
  c->doAddObserver(S("watch:Healthy"), Str(host_), S("handleRemoteNotification:"), S("BIG"));
  c->doPostNotificationName(S("BIG"), S("0"), nullptr);
  ASSERT_EQ(WaitForMany(Record("watch:Frozen"), 1, 30).size(), 1u);
  ::kill(frozen.pid(), SIGSTOP);
  Lines();
  constexpr int kPosts = 60;  // about 512 KiB each: twice the budget
  for (int i = 1; i <= kPosts; ++i) {
    auto info = Dictionary::make();
    info->setObject(Str(std::string(256u << 10, 'x')), S("DATA"));
    c->doPostNotificationName(S("BIG"), Str(std::to_string(i)), info);
    EXPECT_LE(ZEKRemoteNotificationCenter::queuedBytes(), kBudget);
  }
  auto got = healthy.WaitFor(kPosts + 1, 60);
  std::vector<std::string> senders;
  for (auto& n : got) senders.push_back(n && n->object() ? n->object()->descriptionUtf8() : "(nil)");
  auto want = Numbers(kPosts);
  want.insert(want.begin(), "0");
  EXPECT_EQ(senders, want);
  auto warnings = Texts(Lines(), 'W', 100);
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& w) { return w.starts_with("Refused the \"BIG\" notification"); }),
            0);
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
    return w.starts_with("Dropped the connection to observer \"watch:Frozen\"");
  })) << ::testing::PrintToString(warnings);
  frozen.Kill(SIGKILL);
  EXPECT_TRUE(ZEKRemoteNotificationCenter::finishDeliveries(30));
  EXPECT_EQ(ZEKRemoteNotificationCenter::queuedBytes(), 0u);
}

// Nine observers that take one notification and never read again (their
// ended connections never read to their end), each of its own name, and
// large posts: what they hold comes out of one pool of half the budget, so a
// healthy observer of another name gets every notification of the same size
// and no post of it is refused.
TEST_F(PaceTest, NineFrozenObserversLeaveTheRestOfTheBudgetToAHealthyOne) {
  constexpr uint64_t kBudget = 16u << 20;
  ZEKRemoteNotificationCenter::setMessageTimeout(60);
  ZEKRemoteNotificationCenter::setPosterHoldSeconds(0.2);
  ZEKRemoteNotificationCenter::setQueuedBytesBudget(kBudget);
  constexpr int kFrozen = 9, kRounds = 20;
  std::vector<std::unique_ptr<Child>> frozen;
  ThreadObserver healthy("watch:Healthy");
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  for (int i = 0; i < kFrozen; ++i) {
    const std::string name = "watch:Frozen" + std::to_string(i);
    frozen.push_back(std::make_unique<Child>(std::vector<std::string>{ZEK_NOTIFY_OBSERVER, name, Record(name).string(), "hang"}));
    ASSERT_TRUE(WaitUntilServed(name));
    c->doAddObserver(Str(name), Str(host_), S("handleRemoteNotification:"), Str("F" + std::to_string(i)));
  }
  c->doAddObserver(S("watch:Healthy"), Str(host_), S("handleRemoteNotification:"), S("H"));
  Lines();
  for (int round = 1; round <= kRounds; ++round) {
    for (int i = 0; i < kFrozen; ++i) {
      auto info = Dictionary::make();
      info->setObject(Str(std::string(256u << 10, 'x')), S("DATA"));  // about 512 KiB
      c->doPostNotificationName(Str("F" + std::to_string(i)), Str(std::to_string(round)), info);
    }
    auto info = Dictionary::make();
    info->setObject(Str(std::string(256u << 10, 'x')), S("DATA"));
    c->doPostNotificationName(S("H"), Str(std::to_string(round)), info);
    Lines();  // the posts' traces hold their content
  }
  auto got = healthy.WaitFor(kRounds, 60);
  std::vector<std::string> senders;
  for (auto& n : got) senders.push_back(n && n->object() ? n->object()->descriptionUtf8() : "(nil)");
  EXPECT_EQ(senders, Numbers(kRounds));
  EXPECT_LE(ZEKRemoteNotificationCenter::queuedBytes(), kBudget);
  frozen.clear();
  EXPECT_TRUE(ZEKRemoteNotificationCenter::finishDeliveries(30));
}

// One observer that reads large notifications slowly (one in 200 ms, within
// every hold), a healthy observer of the same name, and four posters at once,
// together far faster than the slow one reads: the slow one holds posters for
// the hold once, then loses its oldest (counted, warned) instead of its queue
// growing, so no post is refused and the healthy one gets every
// notification. What the slow one gets is in post order.
TEST_F(PaceTest, ASlowReaderPastItsBoundAndTheHoldLosesItsOldest) {
  constexpr uint64_t kBudget = 16u << 20;
  ZEKRemoteNotificationCenter::setMessageTimeout(60);
  ZEKRemoteNotificationCenter::setPosterHoldSeconds(1);
  ZEKRemoteNotificationCenter::setQueuedBytesBudget(kBudget);
  Child slow({ZEK_NOTIFY_OBSERVER, "watch:Slow", Record("watch:Slow").string(), "slow200"});
  ASSERT_TRUE(WaitUntilServed("watch:Slow"));
  ThreadObserver healthy("watch:Healthy");
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  c->doAddObserver(S("watch:Slow"), Str(host_), S("handleRemoteNotification:"), S("BIG"));
  c->doAddObserver(S("watch:Healthy"), Str(host_), S("handleRemoteNotification:"), S("BIG"));
  Lines();
  constexpr int kPosters = 4, kEach = 25;  // about 50 MiB posted: three times the budget
  std::atomic<uint64_t> most{0};
  std::atomic<size_t> posted{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        // The healthy one kept healthy: the posters go no faster than it
        // reads (a few behind at most, within its bound), which is still far
        // faster than the slow one. Under a sanitizer an observer in this
        // process decodes more slowly than four posters encode, and one that
        // lags at its bound for the hold loses its oldest as well.
        for (int w = 0; w < 6000 && posted.load() >= healthy.Count() + 2; ++w)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ++posted;
        auto info = Dictionary::make();
        info->setObject(Str(std::string(256u << 10, 'x')), S("DATA"));
        c->doPostNotificationName(S("BIG"), Str(std::to_string(p * kEach + i + 1)), info);
        uint64_t now = ZEKRemoteNotificationCenter::queuedBytes(), seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
      }
    });
  std::vector<std::string> warnings;
  for (auto& t : posters) {
    t.join();
    for (auto& w : Texts(Lines(), 'W', 100)) warnings.push_back(w);
  }
  for (auto& w : Texts(Lines(), 'W', 100)) warnings.push_back(w);
  EXPECT_LE(most.load(), kBudget);
  auto got = healthy.WaitFor(kPosters * kEach, 60);
  EXPECT_EQ(got.size(), size_t{kPosters * kEach});
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& w) { return w.starts_with("Refused the \"BIG\" notification"); }),
            0);
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
    return w == "Observer \"watch:Slow\" on host \"" + HostName() +
                    "\" has been at its bound for longer than the hold: its oldest notifications are let go while "
                    "it is.";
  })) << ::testing::PrintToString(warnings);
  // It reads on, never cut off: it gets fewer than were posted.
  std::vector<std::string> read;
  for (int i = 0; i < 600; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = Senders(zek::testing::WaitForLines(Record("watch:Slow"), 0));
    if (!read.empty() && now.size() == read.size() && ZEKRemoteNotificationCenter::finishDeliveries(0)) break;
    read = std::move(now);
  }
  EXPECT_FALSE(read.empty());
  EXPECT_LT(read.size(), size_t{kPosters * kEach});
}

// A local observer that listens and never accepts (its backlog full), and a
// healthy observer of the same name: it holds posters for the hold at most
// and no more than its bound, so the healthy one gets every notification.
TEST_F(PaceTest, AListenerThatNeverAcceptsIsHeldToItsBound) {
  ZEKRemoteNotificationCenter::setMessageTimeout(60);
  ZEKRemoteNotificationCenter::setPosterHoldSeconds(0.5);
  Child never({ZEK_NOTIFY_OBSERVER, "watch:Never", Record("watch:Never").string(), "noaccept"});
  ASSERT_EQ(WaitForMany(Record("watch:Never"), 1, 30).size(), 1u);  // its backlog is full
  ThreadObserver healthy("watch:Healthy");
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  c->doAddObserver(S("watch:Never"), Str(host_), S("handleRemoteNotification:"), S("N"));
  c->doAddObserver(S("watch:Healthy"), Str(host_), S("handleRemoteNotification:"), S("N"));
  constexpr int kFill = 70, kMore = 5;  // its queue full, then more
  for (int i = 1; i <= kFill; ++i) c->doPostNotificationName(S("N"), Str(std::to_string(i)), nullptr);
  EXPECT_EQ(healthy.WaitFor(kFill, 30).size(), size_t{kFill});
  for (int i = kFill + 1; i <= kFill + kMore; ++i) c->doPostNotificationName(S("N"), Str(std::to_string(i)), nullptr);
  auto got = healthy.WaitFor(kFill + kMore, 10);
  std::vector<std::string> senders;
  for (auto& n : got) senders.push_back(n && n->object() ? n->object()->descriptionUtf8() : "(nil)");
  EXPECT_EQ(senders, Numbers(kFill + kMore));
}

}  // namespace pace_test
