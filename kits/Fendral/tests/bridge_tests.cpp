// Another host's names through its bridge program: here the bridge serves
// this host's name folder on the loopback address, and the look-ups name the
// address "127.0.0.1" as the other host.
#include "center_fixture.h"
#include "peer_host.h"
#include <zek/testing/child_process.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ipc/resolver.h>
#include <ipc/socket.h>
#include <ipc/testing.h>
#include <netdb.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

extern char** environ;

namespace {

using namespace fendral_test;

// The bridge program on a loopback port, for the length of a test.
class Bridge : public zek::testing::ChildProcess {
 public:
  explicit Bridge(int port, std::vector<std::string> more = {})
      : ChildProcess(Arguments(port, std::move(more))) {}

 private:
  static std::vector<std::string> Arguments(int port, std::vector<std::string> more) {
    std::vector<std::string> args{ZEK_IPC_BRIDGE, "--port", std::to_string(port)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

// The bridge's answer to a connection that asks for `name`: 0 connected, 1 no
// such name, 2 refused; -1 when the connection ends (or nothing comes in 20 s).
int Handshake(int fd, const std::string& name) {
  std::string hello{'\0', static_cast<char>(name.size())};
  hello += name;
  if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) return -1;
  timeval wait{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  unsigned char answer = 0;
  return ::recv(fd, &answer, 1, 0) == 1 ? answer : -1;
}

// A TCP connection to the loopback port from `from` (with a send buffer of
// `sendBuffer` bytes when not 0); -1 when refused.
int Dial(int port, const char* from = nullptr, int sendBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sendBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (from) {
    inet_pton(AF_INET, from, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A child process of user 65534 that connects to the loopback port, sends
// `n` bytes and ends: with the bridge's one-byte answer as its exit status
// (`readAnswer`), else 0 at once. It makes only system calls: other threads of
// this process may hold the allocator's lock at the fork.
pid_t SendAsNobody(int port, const char* bytes, size_t n, bool readAnswer) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  pid_t child = ::fork();
  if (child != 0) return child;
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(101);
  if (::send(fd, bytes, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) ::_exit(102);
  unsigned char answer = 0;
  if (readAnswer) ::_exit(::recv(fd, &answer, 1, 0) == 1 ? answer : 103);
  ::_exit(0);
}

// The bridge's cap and the most one peer (a process here) holds of it: its
// kMaxConnections and kPeerShare.
constexpr int kCap = 64, kShare = 48;

// A name served by a thread of this process that takes every connection and
// throws away what comes, closing each at its end: a relay to it that has
// carried a byte is held until either side ends it.
class SinkName {
 public:
  explicit SinkName(const std::string& name) {
    std::string folder;
    EXPECT_EQ(zek::ipc::NameFolder(&folder), 0);
    EXPECT_EQ(zek::ipc::Listen(zek::ipc::NamePath(folder, name), &listener_), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SinkName() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Serve() {
    std::vector<zek::ipc::Socket> open;
    while (!stop_) {
      std::vector<pollfd> fds{{listener_.fd(), POLLIN, 0}};
      for (auto& s : open) fds.push_back({s.fd(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t i = fds.size() - 1; i > 0; --i) {
        char buffer[4096];
        const ssize_t n = fds[i].revents ? ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) : 1;
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) open.erase(open.begin() + long(i - 1));
      }
      zek::ipc::Socket s;
      if (fds[0].revents && zek::ipc::Accept(listener_, &s) == 0) open.push_back(std::move(s));
    }
  }
  zek::ipc::Socket listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The bridge's hello for `name`.
std::string Hello(const std::string& name) {
  std::string hello{'\0', static_cast<char>(name.size())};
  return hello + name;
}

// Another process of this user, a peer of its own to the bridge: it makes
// `n` connections one after another, each asking for `name` and, once
// answered, carrying one byte (a relay that carried something is held for
// the idle time), and holds them until it is let go. It makes only system
// calls: other threads of this process may hold the allocator's lock at the
// fork.
class OtherPeer {
 public:
  OtherPeer(int port, const std::string& name, int n) : n_(n) {
    const std::string hello = Hello(name);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int report[2], hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing of this process's but the two pipes: its connections are
      // its own, and they end when it lets them go.
      const unsigned keep[2] = {unsigned(std::min(report[1], hold[0])), unsigned(std::max(report[1], hold[0]))};
      ::close_range(3, keep[0] - 1, 0);
      ::close_range(keep[0] + 1, keep[1] - 1, 0);
      ::close_range(keep[1] + 1, ~0u, 0);
      for (int i = 0; i < n; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        unsigned char answer = 255;
        timeval wait{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
            ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == ssize_t(hello.size()) &&
            ::recv(fd, &answer, 1, 0) == 1 && answer == 0)
          ::send(fd, "x", 1, MSG_NOSIGNAL);
        if (::write(report[1], &answer, 1) != 1) ::_exit(1);
      }
      char c;
      while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    report_ = report[0];
    hold_ = hold[1];
  }
  ~OtherPeer() {
    ::close(hold_);
    ::close(report_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // The bridge's answer to each of its connections (255: none came).
  std::vector<int> Answers() {
    std::vector<int> answers;
    while (answers.size() < size_t(n_)) {
      pollfd in{report_, POLLIN, 0};
      unsigned char answer = 0;
      if (::poll(&in, 1, 120000) != 1 || ::read(report_, &answer, 1) != 1) break;
      answers.push_back(answer);
    }
    return answers;
  }

 private:
  int n_ = 0;
  pid_t pid_ = -1;
  int report_ = -1, hold_ = -1;
};

class BridgeTest : public CenterTest {
 protected:
  void SetUp() override {
    CenterTest::SetUp();
    port_ = FreePort();
    setenv("ZEK_IPC_TCP_PORT", std::to_string(port_).c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZEK_IPC_TCP_PORT");
    CenterTest::TearDown();
  }
  // A connection of this process asking for `name`, answered 0 and carrying
  // one byte: held by the bridge until either side ends it. Asked again
  // while the bridge is busy: an earlier connection may still be on its way
  // to its end.
  int Hold(const std::string& name) {
    int answer = -1;
    for (int i = 0; i < 600; ++i) {
      int fd = Dial(port_);
      answer = Handshake(fd, name);
      if (answer == 0) {
        EXPECT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
        return fd;
      }
      ::close(fd);
      if (answer != 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the bridge answered " << answer;
    return -1;
  }
  // Every connection of the bridge held, relays that carried something to
  // `name` (served by a SinkName): the other peer's share, and the rest by
  // this process (under its share, so it meets the cap itself). Answered
  // each, so none is still on its way; ended by closing `held` and the peer.
  void Fill(const std::string& name, std::unique_ptr<OtherPeer>* other, std::vector<int>* held) {
    *other = std::make_unique<OtherPeer>(port_, name, kShare);
    ASSERT_EQ((*other)->Answers(), std::vector<int>(kShare, 0));
    for (int i = kShare; i < kCap; ++i) held->push_back(Hold(name));
  }
  bool Listening() {
    for (int i = 0; i < 1000; ++i) {
      int fd = Dial(port_);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      usleep(10000);
    }
    return false;
  }
  // Clients that give up on a stopped process, each having sent it `bytes`
  // (0: until nothing more goes, every buffer on the way full).
  void ExpectAStoppedProcessHoldsAQuarterOfTheBridgeAtMost(size_t bytes);
  int port_ = 0;
};

TEST_F(BridgeTest, NamesOnAnotherHostAreReachedThroughItsBridge) {
  ThreadObserver observer("watch:Far");
  // No bridge answers yet: as a name nobody serves.
  EXPECT_EQ(Connection::connectionWithRegisteredName("watch:Far", "127.0.0.1"), nullptr);
  Bridge bridge(port_);
  ASSERT_TRUE(Listening());

  auto proxy = RootProxyForConnectionWithRegisteredName("watch:Far", "127.0.0.1");
  ASSERT_TRUE(proxy);
  proxy->setProtocolForProxy(std::make_shared<Protocol>(Protocol{"p", {"handleRemoteNotification:"}}));
  proxy->send("handleRemoteNotification:", {Notification::make(S("FAR"), S("sender"))});
  auto got = observer.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->name()->utf8(), "FAR");
  // Answers come back the same way: here the refusal of an unknown request.
  try {
    proxy->send("nothing:", {});
    ADD_FAILURE() << "no answer";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), kUnknownMessageException);
  }
  EXPECT_EQ(Connection::connectionWithRegisteredName("watch:Nobody", "127.0.0.1"), nullptr);

  // Any address of this host is this host: the user decides, not the address.
  int fd = Dial(port_, "127.0.0.2");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Handshake(fd, "watch:Far"), 0);
  ::close(fd);
}

// Another user of this host reaches the bridge on the loopback address but not
// the bridge user's names: it could not reach them through their sockets.
TEST_F(BridgeTest, AnotherLocalUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's process needs root to make";
  ThreadObserver observer("watch:Far");
  Bridge bridge(port_);
  ASSERT_TRUE(Listening());
  int own = Dial(port_);
  ASSERT_GE(own, 0);
  EXPECT_EQ(Handshake(own, "watch:Far"), 0);
  ::close(own);

  const char hello[] = "\0\x09watch:Far";
  pid_t child = SendAsNobody(port_, hello, sizeof hello - 1, true);
  ASSERT_GE(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2) << "the other user's answer";
}

// A peer that connects, sends and closes before the bridge looks at it leaves
// an entry with no owner behind (as root's): the bridge, run as root here,
// refuses it rather than relaying its bytes to root's names. The bridge is
// held stopped until the peer has gone, so the look-up always comes after.
TEST_F(BridgeTest, APeerThatClosedBeforeTheLookUpIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's process needs root to make";
  std::string folder;
  ASSERT_EQ(zek::ipc::NameFolder(&folder), 0);
  zek::ipc::Socket name;  // what the bridge would relay to
  ASSERT_EQ(zek::ipc::Listen(zek::ipc::NamePath(folder, "watch:Root"), &name), 0);
  Bridge bridge(port_);
  ASSERT_TRUE(Listening());
  const char hello[] = "\0\x0awatch:Rootpayload";
  ASSERT_EQ(::kill(bridge.pid(), SIGSTOP), 0);
  pid_t child = SendAsNobody(port_, hello, sizeof hello - 1, false);
  ASSERT_GE(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Its closing handshake done (the kernel may delay its acknowledgement),
  // the peer's end is an entry of no owner.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(::kill(bridge.pid(), SIGCONT), 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  pollfd relayed{name.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&relayed, 1, 3000), 0) << "the closed peer was relayed to the name";
}

// Peers cannot take a thread each without end: past the cap a connection is
// answered "busy" at once, and a client is told it is the cap.
TEST_F(BridgeTest, ConnectionsPastTheCapAreRefusedAtOnce) {
  SinkName sink("watch:Sink");
  Bridge bridge(port_);
  ASSERT_TRUE(Listening());
  std::unique_ptr<OtherPeer> other;
  std::vector<int> held;
  ASSERT_NO_FATAL_FAILURE(Fill("watch:Sink", &other, &held));
  int extra = Dial(port_);
  ASSERT_GE(extra, 0);
  timeval wait{20, 0};
  ::setsockopt(extra, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  unsigned char answer = 9;
  EXPECT_EQ(::recv(extra, &answer, 1, 0), 1);  // not only closed at the handshake's end
  EXPECT_EQ(answer, 3);
  ::close(extra);
  try {
    Connection::connectionWithRegisteredName("watch:Far", "127.0.0.1");
    ADD_FAILURE() << "no refusal";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), kBridgeBusyException);
    EXPECT_NE(e.reason().find("cap"), std::string::npos) << e.reason();
  }
  for (int fd : held) ::close(fd);
}

// One peer (a process here, another host by its address) holds its share of
// the connections and no more: its next is answered "wait" at once while
// another peer's are answered, and its own stand. One it ends is its own again.
TEST_F(BridgeTest, OnePeerHoldsItsShareOfTheBridgeAndNoMore) {
  SinkName sink("watch:Sink");
  Bridge bridge(port_);
  ASSERT_TRUE(Listening());
  std::vector<int> held;
  for (int i = 0; i < kShare; ++i) held.push_back(Hold("watch:Sink"));
  int extra = Dial(port_);
  EXPECT_EQ(Handshake(extra, "watch:Sink"), 4) << "one peer took more than its share";
  ::close(extra);
  OtherPeer other(port_, "watch:Sink", kCap - kShare);
  EXPECT_EQ(other.Answers(), std::vector<int>(kCap - kShare, 0)) << "another peer was answered busy";
  char c;
  for (int fd : held) EXPECT_EQ(::recv(fd, &c, 1, MSG_DONTWAIT), -1) << "a held relay was ended";
  // Its end reaches the bridge after a moment: its slot is given back then.
  ::close(held.back());
  held.pop_back();
  int again = -1;
  for (int i = 0; i < 600 && again != 0; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int fd = Dial(port_);
    again = Handshake(fd, "watch:Sink");
    ::close(fd);
  }
  EXPECT_EQ(again, 0) << "an ended connection was still held against its peer";
  for (int fd : held) ::close(fd);
}

// A peer that completes its handshakes and then says nothing: at first it
// may take what is left of the connections (the others are answered
// "busy"), but once its relays have carried nothing for a while they are
// kept only as a quarter of the connections at most; the rest are ended and
// other peers are served.
TEST_F(BridgeTest, RelaysThatCarryNothingHoldAQuarterOfTheBridgeAtMost) {
  constexpr int kKept = kCap / 4;  // the bridge's kMaxSilentWaits
  SinkName sink("watch:Sink");
  Bridge bridge(port_);
  ASSERT_TRUE(Listening());
  ThreadObserver held("watch:Held"), other("watch:Other");
  OtherPeer carrying(port_, "watch:Sink", kCap - kShare);
  ASSERT_EQ(carrying.Answers(), std::vector<int>(kCap - kShare, 0));
  std::vector<int> silent;
  for (int i = 0; i < kShare; ++i) {
    silent.push_back(Dial(port_));
    ASSERT_GE(silent.back(), 0);
    ASSERT_EQ(Handshake(silent.back(), "watch:Held"), 0) << i;
  }
  // At its cap, unless a slow run took longer than the grace to make them
  // (a relay the bridge ended shows as the end of its connection). Asked by
  // a peer holding none (this process holds its share: it would be told "wait").
  const std::vector<int> answer = OtherPeer(port_, "watch:Other", 1).Answers();
  std::vector<pollfd> ends;
  for (int fd : silent) ends.push_back({fd, POLLIN, 0});
  if (::poll(ends.data(), ends.size(), 0) == 0) {
    EXPECT_EQ(answer, std::vector<int>{3}) << "the bridge is not at its cap";
  }
  // Each ended relay shows as the end of its connection.
  int ended = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (ended < kShare - kKept && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    for (int fd : silent)
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (auto& p : fds) {
      char c;
      if (p.revents == 0 || ::recv(p.fd, &c, 1, MSG_DONTWAIT) > 0) continue;
      ::close(p.fd);
      *std::find(silent.begin(), silent.end(), p.fd) = -1;
      ++ended;
    }
  }
  EXPECT_EQ(ended, kShare - kKept) << "the silent relays were kept";
  int fd = Dial(port_);
  EXPECT_EQ(Handshake(fd, "watch:Other"), 0) << "another peer is still answered busy";
  ::close(fd);
  // The ones kept still relay.
  const int kept = *std::find_if(silent.begin(), silent.end(), [](int s) { return s >= 0; });
  char end;
  EXPECT_EQ(::recv(kept, &end, 1, MSG_DONTWAIT), -1) << "a kept relay was ended";
  for (int s : silent)
    if (s >= 0) ::close(s);
}

// A peer past the cap that streams bytes holds the accepting thread no longer
// than it takes to read an honest handshake away: the next peer is answered.
TEST_F(BridgeTest, APeerStreamingPastTheCapHoldsNoOneElse) {
  SinkName sink("watch:Sink");
  Bridge bridge(port_);
  ASSERT_TRUE(Listening());
  std::unique_ptr<OtherPeer> other;
  std::vector<int> held;
  ASSERT_NO_FATAL_FAILURE(Fill("watch:Sink", &other, &held));
  // The bridge at its cap before the streamer starts.
  {
    int probe = Dial(port_);
    ASSERT_GE(probe, 0);
    timeval patience{60, 0};
    ::setsockopt(probe, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    unsigned char busy = 0;
    ASSERT_EQ(::recv(probe, &busy, 1, 0), 1);
    ASSERT_EQ(busy, 3) << "the bridge is not at its cap";
    ::close(probe);
  }
  int flood = Dial(port_);
  ASSERT_GE(flood, 0);
  std::atomic<bool> stop{false};
  std::thread streamer([&] {
    std::vector<char> chunk(1 << 20, 'x');
    timeval wait{0, 200000};
    ::setsockopt(flood, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    while (!stop) {
      ssize_t sent = ::send(flood, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno != EAGAIN && errno != EINTR) break;  // closed by the bridge
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int extra = Dial(port_);
  ASSERT_GE(extra, 0);
  timeval wait{10, 0};  // a streamer that held the accepting thread would hold it for good
  ::setsockopt(extra, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  unsigned char answer = 9;
  EXPECT_EQ(::recv(extra, &answer, 1, 0), 1) << "the next peer was not answered while one streamed";
  EXPECT_EQ(answer, 3);
  stop = true;
  streamer.join();
  ::close(extra);
  ::close(flood);
  for (int fd : held) ::close(fd);
}

// A peer that sends its handshake a byte at a time, each well within any
// per-read limit, is dropped at the handshake's one deadline (5 s).
TEST_F(BridgeTest, AHandshakeTrickledPastItsDeadlineIsDropped) {
  ThreadObserver observer("watch:Trickled");
  Bridge bridge(port_);
  ASSERT_TRUE(Listening());
  int fd = Dial(port_);
  ASSERT_GE(fd, 0);
  const std::string name = "watch:Trickled";
  std::string hello{'\0', static_cast<char>(name.size())};
  hello += name;
  auto start = std::chrono::steady_clock::now();
  size_t sent = 0;
  for (; sent < hello.size(); ++sent) {
    pollfd closed{fd, POLLIN, 0};
    if (::poll(&closed, 1, 600) == 1) break;  // the bridge ended it
    if (::send(fd, &hello[sent], 1, MSG_NOSIGNAL) != 1) break;
  }
  EXPECT_LT(sent, hello.size()) << "the whole trickled handshake was taken";
  timeval wait{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char c = 0;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "closed, not answered";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  ::close(fd);
}

// A local name whose process never accepts (its backlog full) holds the
// bridge's thread no longer than the handshake's deadline: the peer is told
// the name cannot be had.
TEST_F(BridgeTest, ANameThatNeverAcceptsIsAnsweredByTheHandshakesDeadline) {
  FrozenName frozen("watch:Frozen");
  Bridge bridge(port_);
  ASSERT_TRUE(Listening());
  int fd = Dial(port_);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Handshake(fd, "watch:Frozen"), 1);
  ::close(fd);
}

// More observers behind one bridge than its cap: the server holds a
// connection through the bridge only while something waits for its
// observer, so they all fit and every one gets every notification. A
// delivery the bridge answers "busy" waits and is made once a slot is free.
TEST_F(BridgeTest, MoreObserversBehindABridgeThanItsCapGetEveryNotification) {
  config_->Write("servers", 1, "DOMAIN_LIST=D1\nD1.HOST_LIST=127.0.0.1\n");
  Bridge bridge(port_);
  ASSERT_TRUE(Listening());
  constexpr int kObservers = 80;  // the bridge serves 64 at once
  std::vector<std::unique_ptr<ThreadObserver>> observers;
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  for (int i = 0; i < kObservers; ++i) {
    std::string name = "watch:far" + std::to_string(i);
    observers.push_back(std::make_unique<ThreadObserver>(name));
    c->doAddObserver(S(name.c_str()), S("127.0.0.1"), S("handleRemoteNotification:"), S("N"));
  }
  ASSERT_EQ(c->observerCount(), size_t{kObservers});
  constexpr size_t kPosts = 3;
  for (size_t i = 0; i < kPosts; ++i) c->doPostNotificationName(S("N"));
  EXPECT_TRUE(ZEKRemoteNotificationCenter::finishDeliveries(60));
  // One deadline for all of them: each one's own would add up to longer
  // than any run may take when they do not come.
  const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int whole = 0;
  for (auto& o : observers) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(due - std::chrono::steady_clock::now()).count();
    whole += o->WaitFor(kPosts, static_cast<int>(std::max<int64_t>(left, 0))).size() == kPosts;
  }
  EXPECT_EQ(whole, kObservers);

  // Every slot taken (by this process, under its share, and another
  // process): a delivery waits for a free one.
  SinkName sink("watch:Sink");
  std::unique_ptr<OtherPeer> other;
  std::vector<int> held;
  ASSERT_NO_FATAL_FAILURE(Fill("watch:Sink", &other, &held));
  auto atCap = [&] {
    int probe = Dial(port_);
    timeval wait{5, 0};
    ::setsockopt(probe, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    unsigned char answer = 0;
    bool busy = probe >= 0 && ::recv(probe, &answer, 1, 0) == 1 && answer == 3;
    if (probe >= 0) ::close(probe);
    return busy;
  };
  ASSERT_TRUE(atCap());
  Lines();
  c->doAddObserver(S("watch:far0"), S("127.0.0.1"), S("handleRemoteNotification:"), S("LATE"));
  c->doPostNotificationName(S("LATE"));
  int waits = 0;
  auto countWaits = [&] {
    for (auto& l : Texts(Lines(), 'T', 101)) waits += l.find("the delivery to \"watch:far0\" waits") != std::string::npos;
  };
  for (int i = 0; i < 300 && waits == 0; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(10))) countWaits();
  EXPECT_GE(waits, 1) << "the delivery met no busy bridge";
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(observers[0]->Count(), kPosts);
  for (int fd : held) ::close(fd);
  EXPECT_EQ(observers[0]->WaitFor(kPosts + 1, 30).size(), kPosts + 1) << "the busy delivery was given up";
  countWaits();
  EXPECT_LE(waits, 10) << "a busy bridge is asked again after a back-off, not at once";
}

// Another host's notification server is the bridge's heaviest peer: a
// connection for each of its observers here with something waiting, made by
// its delivery threads (32). More observers than those threads, each holding
// its connection at once (busy with what it got): all are served, none of the
// server's connects is answered "busy".
TEST_F(BridgeTest, AServerHoldingAConnectionForEachOfMoreObserversThanItsThreadsIsServed) {
  config_->Write("servers", 1, "DOMAIN_LIST=D1\nD1.HOST_LIST=127.0.0.1\n");
  Bridge bridge(port_);
  ASSERT_TRUE(Listening());
  constexpr int kObservers = 40;  // more than the delivery threads
  std::mutex mu;
  std::condition_variable changed;
  int busy = 0;
  bool open = false;
  std::vector<std::unique_ptr<ServedName>> observers;
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  for (int i = 0; i < kObservers; ++i) {
    std::string name = "watch:held" + std::to_string(i);
    observers.push_back(std::make_unique<ServedName>(name, [&](Listener& l) {
      l.addHandler("handleRemoteNotification:", [&](const std::vector<Id>&) -> Id {
        std::unique_lock lock(mu);
        ++busy;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        return nullptr;
      });
    }));
    ASSERT_TRUE(observers.back()->ok()) << name;
    c->doAddObserver(S(name.c_str()), S("127.0.0.1"), S("handleRemoteNotification:"), S("N"));
  }
  Lines();
  c->doPostNotificationName(S("N"));
  {
    std::unique_lock lock(mu);
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return busy == kObservers; });
    EXPECT_EQ(busy, kObservers) << "not every observer was reached while the others held their connections";
    open = true;
    changed.notify_all();
  }
  for (auto& l : Texts(Lines(), 'T', 101)) EXPECT_EQ(l.find("cap"), std::string::npos) << l;
  EXPECT_TRUE(ZEKRemoteNotificationCenter::finishDeliveries(60));
}

// A server with more observers behind a bridge than its share of the
// bridge's connections, another peer holding some too: the observers past
// the share wait for one of the server's own connections to end and lose
// nothing, whether all are slow a moment while more is posted than is kept
// for an observer not reached (also while the other peer holds all the rest,
// the bridge at its cap), or all read at their own pace past a short message
// time-out.
TEST_F(BridgeTest, MoreObserversOfOneServerThanItsShareLoseNothing) {
  config_->Write("servers", 1, "DOMAIN_LIST=D1\nD1.HOST_LIST=127.0.0.1\n");
  Bridge bridge(port_);
  ASSERT_TRUE(Listening());
  SinkName sink("watch:Sink");
  constexpr int kOthers = 8;
  OtherPeer second(port_, "watch:Sink", kOthers);
  ASSERT_EQ(second.Answers(), std::vector<int>(kOthers, 0));
  constexpr int kObservers = kShare + kOthers;
  struct Case {
    const char* name;
    int more;         // relays one more peer holds meanwhile
    bool blocked;     // each handler waits until let go (else 200 ms each)
    int posts;
    int32_t timeout;  // the message time-out
  };
  const Case cases[] = {
      // The others hold all the server's share leaves: the bridge is at its cap.
      {"full", kCap - kShare - kOthers, true, 1 + 70, 60},
      {"held", 0, true, 1 + 70, 60},  // more than the 64 kept for an observer not reached
      // Those within the share read for 6 s, longer than the time-out (a
      // connect answered late under load is given up after it, not for the share).
      {"pace", 0, false, 30, 4},
  };
  ZEKRemoteNotificationCenter::setPosterHoldSeconds(30);  // its most: none is let go for a slow run
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
#if defined(__SANITIZE_THREAD__)
    // Under the race detector the bridge's look in /proc answers later than
    // the centre's connect wait, so the short time-out of the paced case ends
    // a connect that is merely slow; that case is judged in the other builds.
    if (!k.blocked) continue;
#endif
    std::optional<OtherPeer> third;
    if (k.more > 0) {
      third.emplace(port_, "watch:Sink", k.more);
      ASSERT_EQ(third->Answers(), std::vector<int>(k.more, 0));
    }
    ZEKRemoteNotificationCenter::setMessageTimeout(k.timeout);
    std::mutex mu;
    std::condition_variable changed;
    int reached = 0;
    bool open = !k.blocked;
    std::vector<int> got(kObservers, 0);
    std::vector<std::unique_ptr<ServedName>> observers;
    auto c = std::make_shared<ZEKRemoteNotificationCenter>();
    for (int i = 0; i < kObservers; ++i) {
      std::string name = "watch:" + std::string(k.name) + std::to_string(i);
      observers.push_back(std::make_unique<ServedName>(name, [&, i](Listener& l) {
        l.addHandler("handleRemoteNotification:", [&, i](const std::vector<Id>&) -> Id {
          if (!k.blocked) std::this_thread::sleep_for(std::chrono::milliseconds(200));
          std::unique_lock lock(mu);
          if (got[i]++ == 0) ++reached;
          changed.notify_all();
          changed.wait(lock, [&] { return open; });
          return nullptr;
        });
      }));
      ASSERT_TRUE(observers.back()->ok()) << name;
      c->doAddObserver(S(name.c_str()), S("127.0.0.1"), S("handleRemoteNotification:"), S("N"));
    }
    Lines();
    if (k.blocked) {
      c->doPostNotificationName(S("N"));
      {
        std::unique_lock lock(mu);
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return reached >= kShare; });
      }
      std::thread poster([&] {
        for (int i = 1; i < k.posts; ++i) c->doPostNotificationName(S("N"));
      });
      std::this_thread::sleep_for(std::chrono::seconds(2));
      {
        std::lock_guard lock(mu);
        open = true;
        changed.notify_all();
      }
      poster.join();
    } else {
      for (int i = 0; i < k.posts; ++i) c->doPostNotificationName(S("N"));
    }
    EXPECT_TRUE(ZEKRemoteNotificationCenter::finishDeliveries(120));
    {
      std::unique_lock lock(mu);
      changed.wait_for(lock, std::chrono::seconds(60),
                       [&] { return std::all_of(got.begin(), got.end(), [&](int n) { return n >= k.posts; }); });
      for (int i = 0; i < kObservers; ++i) EXPECT_EQ(got[i], k.posts) << "observer " << i;
    }
    for (auto& l : Texts(Lines(), 'W', 100)) EXPECT_EQ(l.find("Gave up"), std::string::npos) << l;
    observers.clear();
  }
}

// An observer whose bridge answers "wait" (this process holds its share of
// the bridge's connections) is offered nothing: a poster held for it past the
// hold does not judge it as one that took nothing, and once one of this
// process's connections has ended it is reached and reads at its own pace,
// its queue and connection kept.
TEST_F(BridgeTest, AnObserverWaitingForItsServersShareIsNotJudgedStuck) {
  config_->Write("servers", 1, "DOMAIN_LIST=D1\nD1.HOST_LIST=127.0.0.1\n");
  Bridge bridge(port_);
  ASSERT_TRUE(Listening());
  SinkName sink("watch:Sink");
  std::vector<int> held;
  for (int i = 0; i < kShare; ++i) held.push_back(Hold("watch:Sink"));
  std::atomic<int> got{0};
  ServedName observer("watch:shareWait", [&](Listener& l) {
    l.addHandler("handleRemoteNotification:", [&](const std::vector<Id>&) -> Id {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++got;
      return nullptr;
    });
  });
  ASSERT_TRUE(observer.ok());
  ZEKRemoteNotificationCenter::setMessageTimeout(60);
  ZEKRemoteNotificationCenter::setPosterHoldSeconds(1);
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  c->doAddObserver(S("watch:shareWait"), S("127.0.0.1"), S("handleRemoteNotification:"), S("N"));
  auto info = Dictionary::make();
  info->setObject(Str(std::string(256u << 10, 'x')), S("DATA"));
  Lines();
  // More than are kept for it: the poster is held at its bound for the hold.
  for (int i = 0; i < 70; ++i) c->doPostNotificationName(S("N"), nullptr, info);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int fd : held) ::close(fd);
  // Posted on while its connection is made and carries the first ones.
  for (int i = 0; i < 40; ++i) {
    c->doPostNotificationName(S("N"), nullptr, info);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ZEKRemoteNotificationCenter::finishDeliveries(60));
  // Each of what is said of an observer judged as one that reads nothing.
  for (auto& l : Texts(Lines(), 'W', 100))
    for (const char* judged : {"took nothing", "has not read its ended connection", "Dropped the connection"})
      EXPECT_EQ(l.find(judged), std::string::npos) << l;
  // What is kept for it, at least, reaches it at its pace.
  for (int i = 0; i < 300 && got.load() < 64; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(got.load(), 64);
}

// Another host, as the bridge sees it: a network namespace of its own, joined
// to this one by a virtual link, its addresses .2 (the site's host, by the
// name the bridge's hosts file gives it), .3 and .4 (not the site's). The
// bridge runs with a hosts file and a name server of its own: one that never
// answers, so a look-up of an address the hosts file does not name answers
// late, as another host's reverse zone can make it. Root only.
class FarNetwork {
 public:
  // `moreAddresses`: the other host's addresses past .4 (.5 on), none the site's.
  explicit FarNetwork(int moreAddresses = 0) {
    if (::geteuid() != 0 || std::system("command -v ip >/dev/null && command -v unshare >/dev/null") != 0) return;
    const int n = ::getpid() % 250;
    tag_ = std::to_string(::getpid());
    prefix_ = "10.213." + std::to_string(n) + ".";
    ns_ = "zekfar" + tag_;
    here_ = "zkf" + tag_ + "a";
    there_ = "zkf" + tag_ + "b";
    ok_ = Run("ip netns add " + ns_) && Run("ip link add " + here_ + " type veth peer name " + there_) &&
          Run("ip link set " + there_ + " netns " + ns_) && Run("ip addr add " + Address(1) + "/24 dev " + here_) &&
          Run("ip link set " + here_ + " up") && Run("ip -n " + ns_ + " link set " + there_ + " up");
    for (int i = 2; ok_ && i <= 4 + moreAddresses; ++i)
      ok_ = Run("ip -n " + ns_ + " addr add " + Address(i) + "/24 dev " + there_);
    // The name server that never answers.
    silent_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, ("127.0.213." + std::to_string(n + 1)).c_str(), &a.sin_addr);
    ok_ = ok_ && ::bind(silent_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    netns_ = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = ok_ && netns_ >= 0;
    folder_ = fs::temp_directory_path() / ("zekfar-" + tag_);
    fs::create_directories(folder_);
    std::ifstream hosts("/etc/hosts");
    std::ofstream(folder_ / "hosts") << hosts.rdbuf() << "\n" << Address(2) << " " << HostName() << "\n";
    std::ofstream(folder_ / "resolv.conf") << "nameserver 127.0.213." << n + 1 << "\noptions timeout:5 attempts:2\n";
  }
  ~FarNetwork() {
    if (netns_ >= 0) ::close(netns_);
    if (silent_ >= 0) ::close(silent_);
    if (!ns_.empty()) {
      Run("ip link del " + here_ + " 2>/dev/null");
      Run("ip netns del " + ns_ + " 2>/dev/null");
    }
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }
  bool ok() const { return ok_; }
  std::string Address(int i) const { return prefix_ + std::to_string(i); }
  std::string HostName() const { return "zekfar" + tag_ + "host"; }
  // The bridge's command line: this host's side of the link, with the hosts
  // file and name server above.
  // Whether the bridge started in the namespace accepts connections on the
  // site's side within ten seconds.
  bool BridgeListens(int port) const {
    for (int i = 0; i < 1000; ++i) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, Address(1).c_str(), &to.sin_addr);
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool listening = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
      ::close(fd);
      if (listening) return true;
      usleep(10000);
    }
    return false;
  }

  std::vector<std::string> BridgeCommand(int port) const {
    return {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
            "mount --bind " + (folder_ / "hosts").string() + " /etc/hosts && mount --bind " +
                (folder_ / "resolv.conf").string() + " /etc/resolv.conf && exec " ZEK_IPC_BRIDGE " --bind " +
                Address(1) + " --port " + std::to_string(port)};
  }
  // From the other host: `strangers` connections asking for `name` from .3
  // (its share) and .4, left waiting, then one from .2; the bridge's answer
  // to that one (-1: none in 10 s). Made in a child process that joined the
  // other network; it makes only system calls.
  int AnswerToTheSitesHost(int port, const std::string& name, int strangers) const {
    const std::string hello = Hello(name);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    sockaddr_in from[3]{}, to{};
    for (int i = 0; i < 3; ++i) {
      from[i].sin_family = AF_INET;
      inet_pton(AF_INET, Address(2 + i).c_str(), &from[i].sin_addr);
    }
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, Address(1).c_str(), &to.sin_addr);
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setns(netns_, CLONE_NEWNET) != 0) ::_exit(1);
      auto dial = [&](const sockaddr_in& source) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
            ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != ssize_t(hello.size()))
          ::_exit(2);
        return fd;
      };
      for (int i = 0; i < strangers; ++i) dial(from[i < kShare ? 1 : 2]);
      const timespec settle{0, 200000000};
      ::nanosleep(&settle, nullptr);
      const int fd = dial(from[0]);
      timeval wait{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      unsigned char answer = 255;
      if (::recv(fd, &answer, 1, 0) != 1) answer = 255;
      if (::write(report[1], &answer, 1) != 1) ::_exit(3);
      ::_exit(0);
    }
    ::close(report[1]);
    unsigned char answer = 255;
    pollfd in{report[0], POLLIN, 0};
    const bool got = ::poll(&in, 1, 30000) == 1 && ::read(report[0], &answer, 1) == 1;
    ::close(report[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return got && answer != 255 ? answer : -1;
  }

  // From the other host: one connection asking for `name` from each of .5 to
  // .4 + `strangers`, left waiting, then the site's host (.2) asks every
  // quarter second for `seconds` at most; its first answer other than "busy"
  // (3: "busy" throughout; -1: none).
  int SitesHostAfterStrangersAddresses(int port, const std::string& name, int strangers, int seconds) const {
    const std::string hello = Hello(name);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, Address(1).c_str(), &to.sin_addr);
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setns(netns_, CLONE_NEWNET) != 0) ::_exit(1);
      auto dial = [&](int i) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, Address(i).c_str(), &source.sin_addr);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
            ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != ssize_t(hello.size()))
          ::_exit(2);
        return fd;
      };
      for (int i = 0; i < strangers; ++i) dial(5 + i);
      unsigned char answer = 3;
      for (int tries = 0; tries < seconds * 4 && answer == 3; ++tries) {
        const timespec quarter{0, 250000000};
        ::nanosleep(&quarter, nullptr);
        const int fd = dial(2);
        timeval wait{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (::recv(fd, &answer, 1, 0) != 1) answer = 255;
        ::close(fd);
      }
      if (::write(report[1], &answer, 1) != 1) ::_exit(3);
      ::_exit(0);
    }
    ::close(report[1]);
    unsigned char answer = 255;
    pollfd in{report[0], POLLIN, 0};
    const bool got = ::poll(&in, 1, (seconds + 30) * 1000) == 1 && ::read(report[0], &answer, 1) == 1;
    ::close(report[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return got && answer != 255 ? answer : -1;
  }

 private:
  static bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }
  std::string tag_, prefix_, ns_, here_, there_;
  fs::path folder_;
  int silent_ = -1, netns_ = -1;
  bool ok_ = false;
};

// Hosts that are not the site's, whose reverse records answer late, hold no
// share of the bridge and none of its served connections while their names
// are looked up: the site's host, whose name is known, is served beside them.
TEST_F(BridgeTest, HostsWhoseNamesAreLookedUpDoNotKeepTheSitesHostOut) {
  FarNetwork far;
  if (!far.ok()) GTEST_SKIP() << "needs root, ip and unshare";
  config_->Write("servers", 1, "DOMAIN_LIST=D1\nD1.HOST_LIST=" + far.HostName() + "\n");
  zek::testing::ChildProcess bridge(far.BridgeCommand(port_));
  ASSERT_TRUE(far.BridgeListens(port_));
  // Alone, the site's host is known and served (the name is served by no one).
  ASSERT_EQ(far.AnswerToTheSitesHost(port_, "watch:none", 0), 1);
  // As many connections of the others as the bridge serves, and more.
  EXPECT_EQ(far.AnswerToTheSitesHost(port_, "watch:none", kCap + 4), 1) << "the site's host was kept out";
}

// The site's host whose name the bridge has not looked up yet (the bridge
// just started) is served although a host that is not the site's has just
// connected from many addresses whose reverse records answer late: their
// look-ups never stand before the site's host's.
TEST_F(BridgeTest, AStrangersManyAddressesDoNotKeepOutTheSitesHostNotLookedUpYet) {
  constexpr int kStrangerAddresses = 12;  // 40 s of look-ups on three threads, at 10 s each
  FarNetwork far(kStrangerAddresses);
  if (!far.ok()) GTEST_SKIP() << "needs root, ip and unshare";
  config_->Write("servers", 1, "DOMAIN_LIST=D1\nD1.HOST_LIST=" + far.HostName() + "\n");
  zek::testing::ChildProcess bridge(far.BridgeCommand(port_));
  ASSERT_TRUE(far.BridgeListens(port_));
  EXPECT_EQ(far.SitesHostAfterStrangersAddresses(port_, "watch:none", kStrangerAddresses, 8), 1)
      << "the site's host was answered busy behind the others' look-ups";
}

// A relay whose two sides say nothing for the idle time is ended.
TEST_F(BridgeTest, SilentRelayIsEndedAfterTheIdleTime) {
  ThreadObserver observer("watch:Far");
  Bridge bridge(port_, {"--idle-timeout", "1"});
  ASSERT_TRUE(Listening());
  int fd = Dial(port_);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(Handshake(fd, "watch:Far"), 0);
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "closed by the bridge, not left open";
  ::close(fd);
}

}  // namespace

namespace {

// A connection through a bridge ends once nothing waits for it: the next
// notification goes over a new one, and must not overtake the last one's,
// however large (a big one still on its way through the bridge, then a small).
TEST_F(BridgeTest, NotificationsThroughABridgeKeepPostOrderAcrossConnections) {
  config_->Write("servers", 1, "DOMAIN_LIST=D1\nD1.HOST_LIST=127.0.0.1\n");
  Bridge bridge(port_);
  ASSERT_TRUE(Listening());
  ThreadObserver far("watch:farOrder");
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  c->doAddObserver(S("watch:farOrder"), S("127.0.0.1"), S("handleRemoteNotification:"), S("N"));
  constexpr int kRounds = 8;
  std::vector<std::string> posted;
  for (int i = 0; i < kRounds; ++i) {
    auto info = Dictionary::make();
    info->setObject(Str(std::string(1u << 20, 'x')), S("DATA"));
    posted.push_back("big" + std::to_string(i));
    c->doPostNotificationName(S("N"), Str(posted.back()), info);
    ASSERT_TRUE(ZEKRemoteNotificationCenter::finishDeliveries(30));  // sent: its connection ends
    posted.push_back("small" + std::to_string(i));
    c->doPostNotificationName(S("N"), Str(posted.back()), nullptr);
    ASSERT_TRUE(ZEKRemoteNotificationCenter::finishDeliveries(30));
  }
  auto got = far.WaitFor(posted.size(), 60);
  std::vector<std::string> senders;
  for (auto& n : got) senders.push_back(n && n->object() ? n->object()->descriptionUtf8() : "(nil)");
  EXPECT_EQ(senders, posted);
}

}  // namespace

namespace {

// An observer stopped (as by ctrl-Z) behind a bridge while a connection that
// carried notifications to it ends: the next connection waits until it has
// read the last one to its end, however long it stays stopped, so what it
// reads once it goes on is in post order.
TEST_F(BridgeTest, AStoppedObserverBehindABridgeReadsInPostOrderOnceItGoesOn) {
  config_->Write("servers", 1, "DOMAIN_LIST=D1\nD1.HOST_LIST=127.0.0.1\n");
  Bridge bridge(port_, {"--idle-timeout", "60"});
  ASSERT_TRUE(Listening());
  fs::path rec = root_ / "stopped.txt";
  zek::testing::ChildProcess observer({ZEK_NOTIFY_OBSERVER, "watch:farStopped", rec.string()});
  ASSERT_TRUE(zek::ipc::testing::WaitUntilServed("watch:farStopped"));
  ZEKRemoteNotificationCenter::setMessageTimeout(60);  // none is given up while it is stopped
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  c->doAddObserver(S("watch:farStopped"), S("127.0.0.1"), S("handleRemoteNotification:"), S("N"));
  int posted = 0;
  auto post = [&](int n) {
    for (int i = 0; i < n; ++i) c->doPostNotificationName(S("N"), Str(std::to_string(++posted)), nullptr);
  };
  post(1);
  ASSERT_EQ(zek::testing::WaitForLines(rec, 1).size(), 1u);  // it reads
  ::kill(observer.pid(), SIGSTOP);
  // Fewer, all told, than are queued for an observer before a poster is held
  // for it: its connection ends whenever nothing waits for a moment.
  post(25);
  std::this_thread::sleep_for(std::chrono::seconds(12));  // longer than a relay's ending silence
  post(25);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ::kill(observer.pid(), SIGCONT);
  std::vector<std::string> lines;
  for (int i = 0; i < 6 && lines.size() < size_t(posted); ++i) lines = zek::testing::WaitForLines(rec, posted);
  std::vector<std::string> expected;
  for (int i = 1; i <= posted; ++i) expected.push_back("N|" + std::to_string(i) + "|(nil)");
  EXPECT_EQ(lines, expected);
}

}  // namespace

// Clients that give up on a stopped process behind the bridge, each having
// sent it `bytes` (and never reading): the relays kept for it take a quarter of
// the bridge's connections at most, so a healthy name is still served.
void BridgeTest::ExpectAStoppedProcessHoldsAQuarterOfTheBridgeAtMost(size_t bytes) {
  constexpr int kKept = kCap / 4;  // the bridge's kMaxUnreadWaits
  config_->Write("servers", 1, "DOMAIN_LIST=D1\nD1.HOST_LIST=127.0.0.1\n");
  Bridge bridge(port_, {"--idle-timeout", "60"});
  ASSERT_TRUE(Listening());
  SinkName healthy("watch:Healthy");
  zek::testing::ChildProcess stopped({ZEK_NOTIFY_OBSERVER, "watch:Held", (root_ / "held.txt").string()});
  ASSERT_TRUE(zek::ipc::testing::WaitUntilServed("watch:Held"));
  ::kill(stopped.pid(), SIGSTOP);
  std::vector<int> clients;
  for (int i = 0; i < kShare; ++i) {  // all this process may hold
    // A small send buffer keeps what a client that fills the pipe sends small.
    clients.push_back(Dial(port_, nullptr, bytes == 0 ? 4096 : 0));
    ASSERT_GE(clients.back(), 0);
    ASSERT_EQ(Handshake(clients.back(), "watch:Held"), 0) << i;
  }
  const std::vector<char> chunk(64 * 1024, 0);
  std::vector<size_t> sent(clients.size(), 0);
  // As much as goes without waiting; when filling the pipe, until nothing
  // more has gone for half a second.
  for (bool more = true; more;) {
    bool went = false;
    for (size_t i = 0; i < clients.size(); ++i)
      while (bytes == 0 || sent[i] < bytes) {
        const size_t size = bytes == 0 ? chunk.size() : std::min(chunk.size(), bytes - sent[i]);
        const ssize_t n = ::send(clients[i], chunk.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent[i] += static_cast<size_t>(n);
        went = true;
      }
    if (bytes != 0 || went) {
      more = bytes == 0;
      continue;
    }
    std::vector<pollfd> room;
    for (int fd : clients) room.push_back({fd, POLLOUT, 0});
    more = ::poll(room.data(), room.size(), 500) > 0;
  }
  for (int fd : clients) ::close(fd);  // given up; a client that filled the pipe shows no end
  // Within seconds of 10 s without progress every relay on the stopped
  // process is ended or kept as one of the quarter: the rest of the
  // connections serve a healthy name (this process, whose share the kept
  // relays still take, and another), and one more is answered "busy".
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < deadline) {
    OtherPeer other(port_, "watch:Healthy", kCap - kShare);
    std::vector<int> fds;
    if (other.Answers() == std::vector<int>(kCap - kShare, 0))
      for (int i = 0; i < kShare - kKept; ++i) {
        fds.push_back(Dial(port_));
        if (fds.back() < 0 || Handshake(fds.back(), "watch:Healthy") != 0) break;
      }
    served = fds.size() == size_t{kShare - kKept} && fds.back() >= 0;
    // Clients that fill the pipe block only those relays whose way filled
    // before the close: the others see the end and go, so fewer than a
    // quarter may be kept and the cap need not be reached then.
    if (served && bytes != 0) {
      // From a peer holding none: this process holds its share.
      EXPECT_EQ(OtherPeer(port_, "watch:Healthy", 1).Answers(), std::vector<int>{3})
          << "the relays kept for the stopped process were ended";
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    if (!served) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_TRUE(served) << "the stopped process holds more than a quarter of the bridge's connections";
  ::kill(stopped.pid(), SIGCONT);
}

namespace {

// Each sent a request the stopped process has not read.
TEST_F(BridgeTest, AStoppedProcessHoldsAQuarterOfTheBridgeAtMost) {
  ExpectAStoppedProcessHoldsAQuarterOfTheBridgeAtMost(100);
}

// Each sent more than the process's socket holds: the relays are blocked
// passing it on, not only waiting for it to be read.
TEST_F(BridgeTest, RelaysBlockedSendingToAStoppedProcessHoldAQuarterOfTheBridgeAtMost) {
  ExpectAStoppedProcessHoldsAQuarterOfTheBridgeAtMost(1024 * 1024);
}

// Each sent until every buffer on the way was full: its end waits behind
// what the blocked relay never reads, so the relay never sees it.
TEST_F(BridgeTest, RelaysBlockedByClientsThatFilledThePipeHoldAQuarterOfTheBridgeAtMost) {
  ExpectAStoppedProcessHoldsAQuarterOfTheBridgeAtMost(0);
}

}  // namespace

namespace {

// More readers at their own pace behind the bridge than the relays kept for
// sides that read nothing, each taking a little at a time while its relay
// has more for it than its socket holds: what each reads shows as progress,
// so none is cut, and each gets all that was sent.
TEST_F(BridgeTest, SlowReadersBehindTheBridgeAreNeverCut) {
  constexpr int kReaders = 20;               // more than the 16 kept
  constexpr size_t kBytes = 320 * 1024;      // more than the way to a reader holds
  config_->Write("servers", 1, "DOMAIN_LIST=D1\nD1.HOST_LIST=127.0.0.1\n");
  Bridge bridge(port_, {"--idle-timeout", "60"});
  ASSERT_TRUE(Listening());
  std::string folder;
  ASSERT_EQ(zek::ipc::NameFolder(&folder), 0);
  zek::ipc::Socket listener;
  ASSERT_EQ(zek::ipc::Listen(zek::ipc::NamePath(folder, "slow:readers"), &listener), 0);
  std::atomic<bool> fast{false};
  std::vector<size_t> got(kReaders, 0);
  std::vector<std::thread> readers, senders;
  std::thread acceptor([&] {
    for (int i = 0; i < kReaders; ++i) {
      pollfd pfd{listener.fd(), POLLIN, 0};
      zek::ipc::Socket s;
      if (::poll(&pfd, 1, 20000) != 1 || zek::ipc::Accept(listener, &s) != 0) return;
      readers.emplace_back([&, i, s = std::move(s)] {
        char buffer[65536];
        while (got[size_t(i)] < kBytes) {
          // 2 KB a second until the test lets it read at once.
          if (!fast) std::this_thread::sleep_for(std::chrono::milliseconds(250));
          pollfd in{s.fd(), POLLIN, 0};
          if (::poll(&in, 1, 20000) != 1) return;
          ssize_t n = ::recv(s.fd(), buffer, fast ? sizeof buffer : 512, 0);
          if (n <= 0) return;  // cut
          got[size_t(i)] += static_cast<size_t>(n);
        }
      });
    }
  });
  std::vector<int> clients;
  for (int i = 0; i < kReaders; ++i) {
    clients.push_back(Dial(port_));
    ASSERT_GE(clients.back(), 0);
    ASSERT_EQ(Handshake(clients.back(), "slow:readers"), 0) << i;
  }
  acceptor.join();
  for (int fd : clients)
    senders.emplace_back([fd] {
      const std::vector<char> bytes(kBytes, 'x');
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    });
  std::this_thread::sleep_for(std::chrono::seconds(15));  // past 10 s of a side taking nothing
  fast = true;
  for (auto& s : senders) s.join();
  for (auto& r : readers) r.join();
  for (int fd : clients) ::close(fd);
  for (int i = 0; i < kReaders; ++i) EXPECT_EQ(got[size_t(i)], kBytes) << "reader " << i;
}

}  // namespace

namespace {

// A stand-in for the name servers: "slowhost" is answered (the loopback
// address, where the bridge is) only once the test lets it; a look-up that
// never answers until then, as one whose name server is down.
struct SlowNames {
  std::mutex mu;
  std::condition_variable opened;
  bool open = false;
  int running = 0, mostRunning = 0;
};
SlowNames g_slow;

int SlowLookUp(const std::string& host, const std::string& service, std::vector<zek::ipc::ResolvedAddress>* out) {
  std::unique_lock lock(g_slow.mu);
  g_slow.mostRunning = std::max(g_slow.mostRunning, ++g_slow.running);
  if (host == "slowhost") g_slow.opened.wait(lock, [] { return g_slow.open; });
  --g_slow.running;
  if (host != "slowhost") return EAI_NONAME;
  out->push_back(zek::ipc::testing::Ipv4Answer("127.0.0.1", static_cast<uint16_t>(std::stoi(service))));
  return 0;
}

void OpenSlowNames() {
  std::lock_guard lock(g_slow.mu);
  g_slow.open = true;
  g_slow.opened.notify_all();
}

// Observers on a far host whose name is not found (its look-up never ends
// until the test lets it), more of them than there are delivery threads,
// beside healthy local ones: the look-up holds no delivery thread, the local
// observers get every notification meanwhile, and once the name is found the
// far observers get what was posted, within the message time-out.
TEST_F(BridgeTest, AFarHostWhoseNameIsNotFoundHoldsNoDeliveryThread) {
  config_->Write("servers", 1, "DOMAIN_LIST=D1\nD1.HOST_LIST=slowhost\n");
  Bridge bridge(port_);
  ASSERT_TRUE(Listening());
  zek::ipc::ResetResolverForTesting();
  zek::ipc::SetLookupForTesting(SlowLookUp);
  struct Restore {
    ~Restore() {
      OpenSlowNames();
      zek::ipc::SetLookupForTesting(nullptr);
      zek::ipc::ResetResolverForTesting();
    }
  } restore;
  ZEKRemoteNotificationCenter::setMessageTimeout(60);
  constexpr int kFar = 33;  // more than the delivery threads
  std::vector<std::unique_ptr<ThreadObserver>> far;
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  for (int i = 0; i < kFar; ++i) {
    std::string name = "watch:slow" + std::to_string(i);
    far.push_back(std::make_unique<ThreadObserver>(name));
    c->doAddObserver(S(name.c_str()), S("slowhost"), S("handleRemoteNotification:"), S("N"));
  }
  ThreadObserver near0("watch:near0"), near1("watch:near1");
  for (auto* name : {"watch:near0", "watch:near1"})
    c->doAddObserver(S(name), Str(HostName()), S("handleRemoteNotification:"), S("N"));
  constexpr size_t kPosts = 5;
  for (size_t i = 0; i < kPosts; ++i) c->doPostNotificationName(S("N"));
  // A generous guard: the look-ups do not end before the gate opens.
  EXPECT_EQ(near0.WaitFor(kPosts, 20).size(), kPosts) << "the look-up held the delivery threads";
  EXPECT_EQ(near1.WaitFor(kPosts, 20).size(), kPosts) << "the look-up held the delivery threads";
  for (auto& o : far) EXPECT_EQ(o->Count(), 0u);
  OpenSlowNames();
  int whole = 0;
  for (auto& o : far) whole += o->WaitFor(kPosts, 60).size() == kPosts;
  EXPECT_EQ(whole, kFar) << "a far observer lost what waited for its host's name";
  std::lock_guard lock(g_slow.mu);
  EXPECT_EQ(g_slow.mostRunning, 1) << "one look-up of a name at a time";
}

// The site's host "ws1" is at 10.0.0.5; a zone of anyone's can name its own
// 10.9.9.9 "ws1.elsewhere.example", forward and reverse alike.
int SiteNames(const std::string& host, const std::string&, std::vector<zek::ipc::ResolvedAddress>* out) {
  const char* address = host == "ws1" || host == "ws1.site.example" ? "10.0.0.5"
                        : host == "ws1.elsewhere.example"           ? "10.9.9.9"
                                                                    : nullptr;
  if (!address) return EAI_NONAME;
  out->push_back(zek::ipc::testing::Ipv4Answer(address));
  return 0;
}

// A peer of another host is the site's by its whole name, or by its first
// label only when that short name leads to the peer too: a name anyone's zone
// gives itself after one of the site's hosts is not enough.
TEST_F(BridgeTest, APeerIsAConfiguredHostByItsNameNotByAnotherZonesCopyOfIt) {
  using zek::bridge::HostCheck;
  config_->Write("servers", 1, "DOMAIN_LIST=D1\nD1.HOST_LIST=ws1\nD1.HOST_LIST=ws2.site.example\n");
  zek::ipc::ResetResolverForTesting();
  zek::ipc::SetLookupForTesting(SiteNames);
  struct Restore {
    ~Restore() {
      zek::ipc::SetLookupForTesting(nullptr);
      zek::ipc::ResetResolverForTesting();
    }
  } restore;
  struct Case {
    const char* name;
    const char* address;
    HostCheck want;
  } cases[] = {
      {"ws1.site.example", "10.0.0.5", HostCheck::Yes},        // the short name's host
      {"ws1", "10.0.0.5", HostCheck::Yes},                     // listed as it is
      {"ws2.site.example", "10.0.0.7", HostCheck::Yes},        // listed whole
      {"ws1.elsewhere.example", "10.9.9.9", HostCheck::No},    // another zone's "ws1"
      {"ws3.site.example", "10.0.0.8", HostCheck::No},         // not listed
      {"ws2.elsewhere.example", "10.9.9.9", HostCheck::No},    // "ws2" is listed only whole
  };
  for (auto& c : cases)
    EXPECT_EQ(zek::bridge::ConfiguredHost(c.name, c.address, 2000), c.want) << c.name << " at " << c.address;
  EXPECT_EQ(zek::bridge::LeadsTo("ws1.elsewhere.example", "10.9.9.9", 2000), HostCheck::Yes);
  EXPECT_EQ(zek::bridge::LeadsTo("ws1", "10.9.9.9", 2000), HostCheck::No);
  // A bridge listening on "::" sees an IPv4 peer at its mapped address.
  EXPECT_EQ(zek::bridge::LeadsTo("ws1.site.example", "::ffff:10.0.0.5", 2000), HostCheck::Yes);
  EXPECT_EQ(zek::bridge::ConfiguredHost("ws1.site.example", "::ffff:10.0.0.5", 2000), HostCheck::Yes);
  EXPECT_EQ(zek::bridge::LeadsTo("ws1.site.example", "::ffff:10.0.0.6", 2000), HostCheck::No);
  EXPECT_EQ(zek::bridge::LeadsTo("ws1.site.example", "::10.0.0.5", 2000), HostCheck::No);
}

}  // namespace

namespace {

// A far host's bridge killed (a crash) and started again while notifications
// are posted to its observers: a refused connect is the bridge restarting,
// "busy" as a silent one, so what is posted meanwhile waits for it and
// nothing is lost.
TEST_F(BridgeTest, NotificationsPostedWhileTheBridgeRestartsAreKept) {
  config_->Write("servers", 1, "DOMAIN_LIST=D1\nD1.HOST_LIST=127.0.0.1\n");
  ZEKRemoteNotificationCenter::setMessageTimeout(60);
  auto bridge = std::make_unique<Bridge>(port_);
  ASSERT_TRUE(Listening());
  ThreadObserver far("watch:restarted");
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  c->doAddObserver(S("watch:restarted"), S("127.0.0.1"), S("handleRemoteNotification:"), S("N"));
  std::vector<std::string> posted;
  auto post = [&](int n) {
    for (int i = 0; i < n; ++i) {
      posted.push_back("p" + std::to_string(posted.size()));
      c->doPostNotificationName(S("N"), Str(posted.back()), nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  post(10);
  ASSERT_EQ(far.WaitFor(10).size(), 10u);
  bridge->Kill(SIGKILL);
  bridge.reset();
  post(20);  // nothing listens on the bridge's port meanwhile
  bridge = std::make_unique<Bridge>(port_);
  ASSERT_TRUE(Listening());
  post(10);
  auto got = far.WaitFor(posted.size(), 60);
  std::vector<std::string> senders;
  for (auto& n : got) senders.push_back(n && n->object() ? n->object()->descriptionUtf8() : "(nil)");
  EXPECT_EQ(senders, posted);
}

// "listedhost" and "removedhost" are the site's, "unlisted" is not; all are
// the loopback address, where the bridge is.
int SiteAndStranger(const std::string& host, const std::string& service,
                    std::vector<zek::ipc::ResolvedAddress>* out) {
  if (host != "listedhost" && host != "removedhost" && host != "unlisted") return EAI_NONAME;
  out->push_back(zek::ipc::testing::Ipv4Answer("127.0.0.1", static_cast<uint16_t>(std::stoi(service))));
  return 0;
}

// notifydata.txt's entries pass the gate a live registration passes: one of
// a host not configured, or with a selector that does not take one argument,
// is dropped with a warning and never called; a host removed from the
// configuration after its observer registered is called no more, before a
// restart and after it.
TEST_F(BridgeTest, EntriesOfTheFilePassTheGateOfALiveRegistration) {
  config_->Write("servers", 1, "DOMAIN_LIST=D1\nD1.HOST_LIST=listedhost\nD1.HOST_LIST=removedhost\n");
  zek::ipc::ResetResolverForTesting();
  zek::ipc::SetLookupForTesting(SiteAndStranger);
  struct Restore {
    ~Restore() {
      zek::ipc::SetLookupForTesting(nullptr);
      zek::ipc::ResetResolverForTesting();
    }
  } restore;
  Bridge bridge(port_);
  ASSERT_TRUE(Listening());
  ThreadObserver listed("watch:listed"), stranger("watch:stranger"), removed("watch:removed");
  ThreadObserver terminated("watch:terminated", "terminate");
  std::ofstream(DataFile()) << "{\n    N = {\n"
                               "        \"watch:listed = listedhost\" = \"handleRemoteNotification:\";\n"
                               "        \"watch:stranger = unlisted\" = \"handleRemoteNotification:\";\n"
                               "        \"watch:terminated = listedhost\" = terminate;\n"
                               "        \"watch:removed = removedhost\" = \"handleRemoteNotification:\";\n"
                               "    };\n}\n";
  auto c = std::make_shared<ZEKRemoteNotificationCenter>(true);
  c->doPostNotificationName(S("N"), S("first"), nullptr);
  EXPECT_EQ(listed.WaitFor(1).size(), 1u);
  EXPECT_EQ(removed.WaitFor(1).size(), 1u);
  config_->Write("servers", 1, "DOMAIN_LIST=D1\nD1.HOST_LIST=listedhost\n");
  ASSERT_TRUE(ZEKRemoteNotificationCenter::finishDeliveries(30));  // its connection ends once idle
  c->doPostNotificationName(S("N"), S("second"), nullptr);
  EXPECT_EQ(listed.WaitFor(2).size(), 2u);
  ASSERT_TRUE(ZEKRemoteNotificationCenter::finishDeliveries(30));
  auto again = std::make_shared<ZEKRemoteNotificationCenter>(true);  // a restart
  EXPECT_TRUE(again->loadPersistentState());
  EXPECT_EQ(again->observerCount(), 1u);
  again->doPostNotificationName(S("N"), S("third"), nullptr);
  EXPECT_EQ(listed.WaitFor(3).size(), 3u);
  ASSERT_TRUE(ZEKRemoteNotificationCenter::finishDeliveries(30));
  EXPECT_EQ(stranger.Count(), 0u);
  EXPECT_EQ(terminated.Count(), 0u);
  EXPECT_EQ(removed.Count(), 1u);
  const std::string path = DataFile();
  struct Case {
    const char* warning;
  } cases[] = {
      {"Dropped the registration \"watch:stranger = unlisted\" of \"N\" from %s: with host \"unlisted\", which is "
       "not configured."},
      {"Dropped the registration \"watch:terminated = listedhost\" of \"N\" from %s: with a selector that does not "
       "take one argument: terminate."},
      {"Gave up the N notification to \"watch:removed\" on host \"removedhost\": the host is not configured."},
      {"Dropped the registration \"watch:removed = removedhost\" of \"N\" from %s: with host \"removedhost\", which "
       "is not configured."},
  };
  auto warnings = Texts(Lines(), 'W', 100);
  for (auto& k : cases) {
    std::string want = k.warning;
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path);
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), want), warnings.end())
        << want << "\n" << ::testing::PrintToString(warnings);
  }
}

}  // namespace
