// The endpoint folder's checks, peers of another user refused, frames and their
// limits, and the bounded reader.
#include <gtest/gtest.h>
#include <ipc/socket.h>
#include <ipc/tcp_peer.h>
#include <ipc/wire.h>
#include <win32/clock.h>
#include <win32/env.h>
#include <win32/file.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pthread.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zek::ipc::FrameChannel;
using zek::ipc::FrameStatus;
using zek::ipc::Socket;

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zek-ipc-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    zek::ipc::SetOwnUidForTesting(std::nullopt);
    fs::remove_all(dir_);
  }
  std::string dir_;
};

using EndpointFolder = TempFolder;

TEST_F(EndpointFolder, CreatedPrivateOrRefused) {
  struct Case {
    const char* name;
    void (*prepare)(const std::string& path);
    int expected;
  };
  const Case cases[] = {
      {"missing", [](const std::string&) {}, 0},
      {"private", [](const std::string& p) { mkdir(p.c_str(), 0700); }, 0},
      {"group-readable", [](const std::string& p) { mkdir(p.c_str(), 0750); chmod(p.c_str(), 0750); }, EACCES},
      {"world-writable", [](const std::string& p) { mkdir(p.c_str(), 0777); chmod(p.c_str(), 0777); }, EACCES},
      {"link", [](const std::string& p) { mkdir((p + "-real").c_str(), 0700); symlink((p + "-real").c_str(), p.c_str()); },
       ELOOP},
      {"file", [](const std::string& p) { close(creat(p.c_str(), 0600)); }, ENOTDIR},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string runtime = dir_ + "/" + c.name;
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    c.prepare(runtime + "/zek");
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    std::string folder;
    EXPECT_EQ(zek::ipc::EndpointFolder(&folder), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(folder, runtime + "/zek");
      struct stat st {};
      ASSERT_EQ(lstat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
  unsetenv("XDG_RUNTIME_DIR");
}

// A program that sets a relative runtime folder meant a folder of its own: the
// user's shared endpoint folder must not be used in its place.
TEST_F(EndpointFolder, RelativeRuntimeFolderIsRefusedNotReplaced) {
  const std::optional<std::string> savedRuntime = zek::GetEnvironmentString("XDG_RUNTIME_DIR");
  const std::optional<std::string> savedNames = zek::GetEnvironmentString("ZEK_IPC_DIR");
  unsetenv("ZEK_IPC_DIR");
  setenv("XDG_RUNTIME_DIR", "relative/run", 1);
  std::string folder = "untouched";
  EXPECT_EQ(zek::ipc::EndpointFolder(&folder), EINVAL);
  EXPECT_EQ(zek::ipc::NameFolder(&folder), EINVAL);
  EXPECT_EQ(folder, "untouched");
  EXPECT_EQ(zek::PerUserTempFolder(), "");
  EXPECT_FALSE(fs::exists("relative"));
  if (savedRuntime) setenv("XDG_RUNTIME_DIR", savedRuntime->c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
  if (savedNames) setenv("ZEK_IPC_DIR", savedNames->c_str(), 1);
}

TEST_F(EndpointFolder, AnotherOwnerIsRefused) {
  zek::ipc::SetOwnUidForTesting(geteuid() + 1);
  EXPECT_EQ(zek::ipc::CheckPrivateFolder(dir_), EPERM);
  Socket listener;
  EXPECT_EQ(zek::ipc::Listen(dir_ + "/s", &listener), EPERM);
}

using Sockets = TempFolder;

TEST_F(Sockets, PeersOfAnotherUserAreRefusedBothWays) {
  Socket listener;
  ASSERT_EQ(zek::ipc::Listen(dir_ + "/s", &listener), 0);
  Socket client;
  pid_t pid = 0;
  ASSERT_EQ(zek::ipc::Connect(dir_ + "/s", &client, &pid), 0);
  EXPECT_EQ(pid, getpid());
  Socket served;
  ASSERT_EQ(zek::ipc::Accept(listener, &served), 0);

  // Pretend the peer's uid is not ours: each side refuses the other.
  zek::ipc::SetOwnUidForTesting(geteuid() + 1);
  Socket refused;
  EXPECT_EQ(zek::ipc::Connect(dir_ + "/s", &refused), EPERM);
  EXPECT_FALSE(refused.valid());
  EXPECT_EQ(zek::ipc::Accept(listener, &refused), EPERM);
  EXPECT_FALSE(refused.valid());
}

// Only a refused connection proves a socket dead: a live listener whose
// queue is full, probed by a second listener that a signal interrupts, keeps
// its name.
TEST_F(Sockets, ALiveListenerWhoseProbeIsInterruptedKeepsItsName) {
  const std::string path = dir_ + "/s";
  Socket live;
  ASSERT_EQ(zek::ipc::Listen(path, &live), 0);
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  std::vector<int> queued;
  for (int i = 0; i < 4096; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  struct sigaction wake {}, old {};
  wake.sa_handler = [](int) {};
  sigemptyset(&wake.sa_mask);
  wake.sa_flags = 0;  // no restart: the probe's connect ends with EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &wake, &old), 0);
  std::atomic<int> result{-1};
  std::thread prober([&] {
    Socket second;
    result = zek::ipc::Listen(path, &second);
  });
  for (int i = 0; i < 500 && result == -1; ++i) {
    ::pthread_kill(prober.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Never left waiting: room in the queue ends the probe.
  while (result == -1) {
    Socket taken;
    zek::ipc::Accept(live, &taken);
  }
  prober.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  for (int fd : queued) ::close(fd);
  EXPECT_EQ(result, EADDRINUSE);
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(Sockets, StaleSocketIsReplacedLiveOneAndOtherFilesAreNot) {
  std::string path = dir_ + "/s";
  {
    Socket first;
    ASSERT_EQ(zek::ipc::Listen(path, &first), 0);
    Socket second;
    EXPECT_EQ(zek::ipc::Listen(path, &second), EADDRINUSE);
  }
  Socket again;
  EXPECT_EQ(zek::ipc::Listen(path, &again), 0);  // the first listener is gone
  close(creat((dir_ + "/f").c_str(), 0600));
  Socket onFile;
  EXPECT_EQ(zek::ipc::Listen(dir_ + "/f", &onFile), EEXIST);
  EXPECT_EQ(zek::ipc::Connect(dir_ + "/none", &onFile), ENOENT);
}

// Leaves a dead socket at `path` (closed, its name left behind), then runs
// `first` on a thread of its own and `second` here, let go at the same moment.
void AtOnceOnAStaleName(const std::string& path, const std::function<void()>& first,
                        const std::function<void()>& second) {
  {
    Socket stale;
    ASSERT_EQ(zek::ipc::Listen(path, &stale), 0);
  }
  std::atomic<int> ready{0};
  auto together = [&] {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
  };
  std::thread other([&] {
    together();
    first();
  });
  together();
  second();
  other.join();
}

// Two processes that take over one stale name at once: only one may own it.
// Without a lock the slower one's probe still meets the stale socket, then it
// removes the socket the faster one has just made live, and both believe they
// listen there while one can never be reached.
TEST_F(Sockets, TwoTakingOverAStaleNameAtOnceNeverBothHoldIt) {
  const std::string path = dir_ + "/s";
  int both = 0;
  for (int round = 0; round < 2000; ++round) {
    Socket a, b;
    int ra = -1, rb = -1;
    AtOnceOnAStaleName(
        path, [&] { ra = zek::ipc::Listen(path, &a); }, [&] { rb = zek::ipc::Listen(path, &b); });
    if (ra == 0 && rb == 0) ++both;
    EXPECT_TRUE(ra == 0 || rb == 0) << ra << " " << rb;
  }
  EXPECT_EQ(both, 0) << "rounds of 2000 where both listeners took the name";
}

// A sweep of dead sockets racing a process that takes a stale name over: the
// socket made live is never the one removed. Without the lock the sweep's
// probe meets the stale socket (or the new one bound, not yet listening), and
// its unlink then takes the live one.
// A process stopped while it holds the folder's listeners lock (ctrl-Z, a
// debugger) holds no other server from starting, nor a sweep from ending.
TEST_F(Sockets, AListenersLockNeverLetGoHoldsNoServer) {
  const int held = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  Socket live;
  EXPECT_EQ(zek::ipc::Listen(dir_ + "/held", &live), 0);
  Socket client;
  EXPECT_EQ(zek::ipc::Connect(dir_ + "/held", &client), 0);
  EXPECT_EQ(zek::ipc::RemoveDeadSocket(dir_ + "/held"), EADDRINUSE);
  close(held);
}

TEST_F(Sockets, ASweepOfDeadSocketsNeverRemovesOneBeingMadeLive) {
  const std::string path = dir_ + "/s";
  int lost = 0;
  for (int round = 0; round < 2000; ++round) {
    Socket live;
    int listened = -1;
    AtOnceOnAStaleName(
        path, [&] { zek::ipc::RemoveDeadSocket(path); }, [&] { listened = zek::ipc::Listen(path, &live); });
    ASSERT_EQ(listened, 0);
    Socket client;
    if (zek::ipc::Connect(path, &client) != 0) ++lost;
  }
  EXPECT_EQ(lost, 0) << "rounds of 2000 where the live socket was removed";
  // What the sweep takes and what it leaves.
  Socket live;
  ASSERT_EQ(zek::ipc::Listen(path, &live), 0);
  EXPECT_EQ(zek::ipc::RemoveDeadSocket(path), EADDRINUSE);
  live = Socket();
  EXPECT_EQ(zek::ipc::RemoveDeadSocket(path), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(zek::ipc::RemoveDeadSocket(path), ENOENT);
  close(creat((dir_ + "/f").c_str(), 0600));
  EXPECT_EQ(zek::ipc::RemoveDeadSocket(dir_ + "/f"), EEXIST);
}

// A listener that never accepts and whose backlog is full (a frozen process):
// a bounded connect gives up at its time-out, and a name being registered
// again sees that a live process holds it, neither waiting for ever.
TEST_F(Sockets, AListenerThatNeverAcceptsHoldsABoundedConnectOnlyToItsTimeOut) {
  std::string path = dir_ + "/frozen";
  Socket listener;
  ASSERT_EQ(zek::ipc::Listen(path, &listener), 0);
  std::vector<Socket> queued;
  for (int i = 0; i < 1000; ++i) {
    Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), a.sun_path);
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    queued.push_back(std::move(s));
  }
  ASSERT_LT(queued.size(), 1000u) << "the backlog never filled";
  // Each wait runs on a thread of its own: on failure, closing the listener
  // lets it go.
  auto bounded = [&](auto call) {
    std::atomic<bool> done{false};
    std::atomic<int> result{-1};
    std::thread t([&] {
      result = call();
      done = true;
    });
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool ended = done;
    if (!ended) listener.Close();
    t.join();
    return ended ? result.load() : -1;
  };
  Socket c;
  EXPECT_EQ(bounded([&] { return zek::ipc::ConnectWithin(path, 300, &c); }), ETIMEDOUT);
  EXPECT_FALSE(c.valid());
  Socket again;
  EXPECT_EQ(bounded([&] { return zek::ipc::Listen(path, &again); }), EADDRINUSE);
  // With room in the backlog it connects as Connect does.
  queued.clear();
  for (pollfd p{listener.fd(), POLLIN, 0}; ::poll(&p, 1, 0) == 1;) {
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    ::close(fd);
  }
  pid_t pid = 0;
  EXPECT_EQ(zek::ipc::ConnectWithin(path, 300, &c, &pid), 0);
  EXPECT_EQ(pid, getpid());
}

struct Pair {
  Pair(zek::ipc::FramePolicy policy = {}) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = std::make_unique<FrameChannel>(Socket(fds[0]), policy);
    raw = fds[1];
    b = std::make_unique<FrameChannel>(Socket(dup(fds[1])), policy);
  }
  // Over the two ends of a pair made elsewhere.
  Pair(std::array<int, 2> ends, zek::ipc::FramePolicy policy) : Pair(ends[0], ends[1], policy) {}
  Pair(int end, int other, zek::ipc::FramePolicy policy) {
    a = std::make_unique<FrameChannel>(Socket(end), policy);
    raw = other;
    b = std::make_unique<FrameChannel>(Socket(dup(other)), policy);
  }
  ~Pair() { close(raw); }
  std::unique_ptr<FrameChannel> a, b;
  int raw;
};

std::vector<std::byte> Bytes(size_t n, unsigned seed) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::byte(static_cast<unsigned char>(i * 31 + seed));
  return v;
}

TEST(Frames, RoundTripEmptySmallAndLarge) {
  Pair p;
  const size_t sizes[] = {0, 1, 4096, (3u << 20) + 7};
  std::thread sender([&] {
    for (size_t i = 0; i < std::size(sizes); ++i) EXPECT_EQ(p.a->Send(Bytes(sizes[i], unsigned(i))), FrameStatus::Ok);
  });
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::vector<std::byte> got;
    ASSERT_EQ(p.b->Receive(&got), FrameStatus::Ok);
    EXPECT_EQ(got, Bytes(sizes[i], unsigned(i)));
  }
  sender.join();
  p.a.reset();
  close(p.raw);
  p.raw = -1;
  std::vector<std::byte> got;
  EXPECT_EQ(p.b->Receive(&got), FrameStatus::Closed);
}

TEST(Frames, OversizedAndTruncatedFramesAreRefused) {
  Pair p({1024});
  EXPECT_EQ(p.a->Send(Bytes(1025, 0)), FrameStatus::TooLarge);  // never written
  // A peer that announces more than the limit, and one that stops mid-frame.
  const unsigned char huge[] = {0xFF, 0xFF, 0xFF, 0x7F};
  ASSERT_EQ(write(p.raw, huge, 4), 4);
  std::vector<std::byte> got;
  EXPECT_EQ(p.a->Receive(&got), FrameStatus::TooLarge);

  Pair q;
  const unsigned char partial[] = {0x00, 0x00, 0x00, 0x10, 1, 2, 3};  // 256 MiB announced, 3 sent
  ASSERT_EQ(write(q.raw, partial, sizeof partial), ssize_t(sizeof partial));
  shutdown(q.raw, SHUT_WR);
  EXPECT_EQ(q.a->Receive(&got), FrameStatus::Closed);
  EXPECT_LT(got.capacity(), size_t(2u << 20));  // memory followed the bytes, not the announcement
}

// Frames under way of many peers together are held to one budget for the
// process: past it the peer whose frame under way waited longest for bytes is
// dropped (so peers that hold the budget cannot have another's frame
// refused), and a frame that is whole, broken or whose channel is gone gives
// its room back.
TEST(Frames, FramesUnderWayOfAllPeersShareOneBudget) {
  struct Budget {
    Budget() { zek::ipc::SetFrameBudgetForTesting(5u << 20); }
    ~Budget() { zek::ipc::SetFrameBudgetForTesting(0); }
  } budget;
  const uint64_t before = zek::ipc::FrameBudgetHeld();
  // Sends `bytes` of a frame announcing `announced` and takes all that came.
  auto start = [](Pair& p, uint32_t announced, size_t bytes, std::vector<std::byte>* got) {
    unsigned char header[4];
    for (int i = 0; i < 4; ++i) header[i] = static_cast<unsigned char>(announced >> (8 * i));
    EXPECT_EQ(write(p.raw, header, 4), 4);
    const std::vector<std::byte> part = Bytes(bytes, 1);
    FrameStatus st = p.a->TryReceive(got);
    for (size_t sent = 0; sent < part.size() && st == FrameStatus::Pending;) {
      ssize_t n = ::send(p.raw, part.data() + sent, part.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += size_t(n);
      st = p.a->TryReceive(got);
    }
    return st;
  };
  // Past the budget, the frame under way whose peer stopped sending is
  // refused, not the one that comes next: a small frame, or one sent at its
  // pace, goes through. Only a frame that finds no other under way is refused.
  struct Row {
    const char* what;
    size_t firstBytes;   // of an 8 MiB frame, left under way (its room is taken a MiB ahead)
    uint32_t second;     // the second peer's frame
    size_t secondBytes;  // of it sent
    FrameStatus firstAfter, secondAfter;
  };
  const Row rows[] = {
      {"a small whole frame beside a stopped part", 4u << 20, 100, 100, FrameStatus::TooLarge, FrameStatus::Ok},
      {"a part sent at its pace beside a larger stopped part", 3u << 20, 8u << 20, 2u << 20, FrameStatus::TooLarge,
       FrameStatus::Pending},
      {"a part sent at its pace beside a smaller stopped part", 1u << 20, 8u << 20, 4u << 20, FrameStatus::TooLarge,
       FrameStatus::Pending},
      {"a part that needs more than the whole budget", 0, 8u << 20, 6u << 20, FrameStatus::Pending,
       FrameStatus::TooLarge},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    {
      Pair p, q;
      std::vector<std::byte> first, second;
      if (row.firstBytes > 0) {
        ASSERT_EQ(start(p, 8u << 20, row.firstBytes, &first), FrameStatus::Pending);
      }
      EXPECT_EQ(start(q, row.second, row.secondBytes, &second), row.secondAfter);
      if (row.firstBytes > 0) {
        EXPECT_EQ(p.a->TryReceive(&first), row.firstAfter);
      }
      EXPECT_LE(zek::ipc::FrameBudgetHeld() - before, uint64_t(5u << 20));
    }
    // The peers gone with their frames half-way: the room comes back.
    EXPECT_EQ(zek::ipc::FrameBudgetHeld(), before);
  }
  // Whole frames give theirs back once read, however large.
  Pair r;
  for (int i = 0; i < 3; ++i) {
    std::thread sender([&] { EXPECT_EQ(r.b->Send(Bytes(4u << 20, unsigned(i))), FrameStatus::Ok); });
    std::vector<std::byte> got;
    EXPECT_EQ(r.a->Receive(&got), FrameStatus::Ok);
    EXPECT_EQ(got, Bytes(4u << 20, unsigned(i)));
    sender.join();
  }
  EXPECT_EQ(zek::ipc::FrameBudgetHeld(), before);
}

// The system's time; its first reading on the thread that made it (inside a
// frame's read) runs `then` first.
struct Meanwhile final : zek::Clock {
  std::function<void()> then;
  std::thread::id on = std::this_thread::get_id();
  zek::SystemClock system;
  uint64_t NowNs() override {
    if (std::this_thread::get_id() == on)
      if (auto f = std::exchange(then, nullptr)) f();
    return system.NowNs();
  }
  int64_t WallNs() override { return system.WallNs(); }
  void Park(zek::WakeWord& word, uint64_t deadlineNs) override { system.Park(word, deadlineNs); }
};

// The frame budget set for a test, and back after it.
struct Budget {
  explicit Budget(uint64_t bytes) { zek::ipc::SetFrameBudgetForTesting(bytes); }
  ~Budget() { zek::ipc::SetFrameBudgetForTesting(0); }
};

// A peer whose frame has taken its room and is still being read holds the
// budget as much as one that stopped: a small frame of another peer read
// meanwhile (here from within that read, as the first reads the clock) has
// that frame dropped, and is not refused itself.
TEST(Frames, AFrameBeingReadGivesWayToAnotherPeersSmallFrame) {
  const uint64_t before = zek::ipc::FrameBudgetHeld();
  Budget budget(before + (1u << 20));
  Pair holder, small;
  std::vector<std::byte> held, got;
  std::optional<FrameStatus> smallStatus;
  // Its first reading on this thread, inside the holder's read, reads the
  // other peer's frame.
  Meanwhile clock;
  clock.then = [&] {
    EXPECT_EQ(small.b->Send(Bytes(100, 7)), FrameStatus::Ok);
    smallStatus = small.a->TryReceive(&got);
  };
  zek::ScopedClock scoped(clock);
  // Announces 8 MiB and sends one byte: its read takes the whole budget.
  const unsigned char part[5] = {0, 0, 0x80, 0, 1};
  ASSERT_EQ(write(holder.raw, part, sizeof part), 5);
  EXPECT_EQ(holder.a->TryReceive(&held), FrameStatus::Pending);
  ASSERT_TRUE(smallStatus.has_value());
  EXPECT_EQ(*smallStatus, FrameStatus::Ok);
  EXPECT_EQ(got, Bytes(100, 7));
  EXPECT_EQ(holder.a->TryReceive(&held), FrameStatus::TooLarge);
  EXPECT_EQ(zek::ipc::FrameBudgetHeld(), before);
}

// A frame whose room went to another while its reader was between two steps
// takes no more: it would break a third peer's frame for room it never uses.
TEST(Frames, AFrameDroppedBetweenItsStepsTakesNoMoreRoom) {
  const uint64_t before = zek::ipc::FrameBudgetHeld();
  Budget budget(before + (5u << 19));  // 2.5 MiB
  Pair h, t, s;
  const int big = 8 << 20;
  ASSERT_EQ(setsockopt(h.raw, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big), 0);
  std::vector<std::byte> hb, tb, sb;
  const unsigned char announce8[5] = {0, 0, 0x80, 0, 1};
  // H, then T: each holds a MiB and waits (H the stalest).
  ASSERT_EQ(write(h.raw, announce8, 5), 5);
  EXPECT_EQ(h.a->TryReceive(&hb), FrameStatus::Pending);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(write(t.raw, announce8, 5), 5);
  EXPECT_EQ(t.a->TryReceive(&tb), FrameStatus::Pending);
  ASSERT_EQ(zek::ipc::FrameBudgetHeld(), before + (2u << 20));
  // While H's reader goes from its first MiB to its second, S's frame needs
  // room: H, the stalest, is dropped and its MiB goes to S.
  Meanwhile clock;
  clock.then = [&] {
    const unsigned char announce2[5] = {0, 0, 0x20, 0, 1};
    ASSERT_EQ(write(s.raw, announce2, 5), 5);
    EXPECT_EQ(s.a->TryReceive(&sb), FrameStatus::Pending);
  };
  zek::ScopedClock scoped(clock);
  std::vector<unsigned char> more((1u << 20) + 100, 3);
  ASSERT_EQ(write(h.raw, more.data(), more.size()), ssize_t(more.size()));
  EXPECT_EQ(h.a->TryReceive(&hb), FrameStatus::TooLarge);
  // T, which stopped no later than H and sent nothing since, keeps its frame.
  EXPECT_EQ(t.a->TryReceive(&tb), FrameStatus::Pending);
  EXPECT_FALSE(t.a->IsBroken());
  EXPECT_EQ(s.a->TryReceive(&sb), FrameStatus::Pending);
}

// The system's clock moved on by `shift`: frames that sent nothing since look
// stalled without the test waiting.
struct LaterClock final : zek::Clock {
  std::atomic<uint64_t> shift{0};
  zek::SystemClock system;
  uint64_t NowNs() override { return system.NowNs() + shift.load(); }
  int64_t WallNs() override { return system.WallNs(); }
  void Park(zek::WakeWord& word, uint64_t deadlineNs) override { system.Park(word, deadlineNs); }
};

// Socket pairs another process made: the kernel names that process as the
// peer of each end (SO_PEERCRED names a pair's maker).
std::vector<std::array<int, 2>> PairsMadeByAnotherProcess(size_t n) {
  std::vector<int> fds(2 * n, -1);
  int line[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, line), 0);
  const size_t room = CMSG_SPACE(sizeof(int) * fds.size());
  std::vector<char> control(room);
  char byte = 0;
  iovec io{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = room;
  const pid_t child = fork();
  if (child == 0) {
    for (size_t i = 0; i < n; ++i)
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, &fds[2 * i]) != 0) _exit(1);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    _exit(sendmsg(line[1], &msg, 0) == 1 ? 0 : 1);
  }
  close(line[1]);
  EXPECT_EQ(recvmsg(line[0], &msg, 0), 1);
  if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c && c->cmsg_type == SCM_RIGHTS)
    std::memcpy(fds.data(), CMSG_DATA(c), sizeof(int) * fds.size());
  close(line[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::array<int, 2>> pairs;
  for (size_t i = 0; i < n; ++i) pairs.push_back({fds[2 * i], fds[2 * i + 1]});
  return pairs;
}

// One peer process streaming frames on several connections, past its share of
// the budget (the budget split among the processes holding room), pays for
// its next step with its own frames: another process's frame, sent at its
// pace and the stalest of all, is kept; and that one, within its share, takes
// its room from the process past its share.
TEST(Frames, APeerPastItsShareOfTheBudgetPaysWithItsOwnFrames) {
  const uint64_t before = zek::ipc::FrameBudgetHeld();
  Budget budget(before + (4u << 20));
  const auto made = PairsMadeByAnotherProcess(1);
  Pair honest(made[0], {});
  const auto flooding = PairsMadeByAnotherProcess(4);
  std::vector<std::unique_ptr<Pair>> flood;
  for (const auto& fds : flooding) flood.push_back(std::make_unique<Pair>(fds, zek::ipc::FramePolicy{}));
  std::vector<std::byte> hb;
  std::vector<std::vector<std::byte>> fb(flood.size());
  const unsigned char announce8[5] = {0, 0, 0x80, 0, 1};
  // Each takes a MiB and waits: the honest frame first (the stalest), then
  // three of the flood's; the budget is full.
  ASSERT_EQ(write(honest.raw, announce8, 5), 5);
  EXPECT_EQ(honest.a->TryReceive(&hb), FrameStatus::Pending);
  for (size_t i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(write(flood[i]->raw, announce8, 5), 5);
    EXPECT_EQ(flood[i]->a->TryReceive(&fb[i]), FrameStatus::Pending);
  }
  ASSERT_EQ(zek::ipc::FrameBudgetHeld(), before + (4u << 20));
  // The flood's fourth frame: its own stalest goes, not the honest one.
  ASSERT_EQ(write(flood[3]->raw, announce8, 5), 5);
  EXPECT_EQ(flood[3]->a->TryReceive(&fb[3]), FrameStatus::Pending);
  EXPECT_EQ(flood[0]->a->TryReceive(&fb[0]), FrameStatus::TooLarge);
  EXPECT_FALSE(honest.a->IsBroken());
  // The honest frame's next MiB, within its share: the flood's stalest goes.
  std::thread sender([&] {
    std::vector<unsigned char> more((1u << 20) + 100, 3);
    EXPECT_EQ(write(honest.raw, more.data(), more.size()), ssize_t(more.size()));
  });
  FrameStatus st = FrameStatus::Pending;
  for (int i = 0; i < 2000 && st == FrameStatus::Pending && zek::ipc::FrameBudgetHeld() < before + (4u << 20) + 1; ++i) {
    st = honest.a->TryReceive(&hb);
    if (hb.size() > (1u << 20)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sender.join();
  EXPECT_EQ(honest.a->TryReceive(&hb), FrameStatus::Pending);
  EXPECT_EQ(hb.size(), size_t(2u << 20));
  EXPECT_EQ(flood[1]->a->TryReceive(&fb[1]), FrameStatus::TooLarge);
  EXPECT_EQ(flood[2]->a->TryReceive(&fb[2]), FrameStatus::Pending);
}

// Whole frames of a peer waiting in a receiver's queue count to its process as
// its frames under way do: a process whose queued frames put it past its share
// pays with its own frames, not another process's frame sent at its pace.
TEST(Frames, AQueueOfAProcessPastItsSharePaysWithItsOwnFrames) {
  const uint64_t before = zek::ipc::FrameBudgetHeld();
  Budget budget(before + (4u << 20));
  Pair other(PairsMadeByAnotherProcess(1)[0], {});
  Pair queuing(PairsMadeByAnotherProcess(1)[0], {});
  std::vector<std::byte> ob;
  const unsigned char announce8[5] = {0, 0, 0x80, 0, 1};
  ASSERT_EQ(write(other.raw, announce8, 5), 5);
  EXPECT_EQ(other.a->TryReceive(&ob), FrameStatus::Pending);  // holds a MiB, the stalest
  ASSERT_TRUE(queuing.a->TakeQueued(3u << 20));
  EXPECT_FALSE(queuing.a->TakeQueued(1u << 20));  // past its share, and nothing of its own to drop
  EXPECT_EQ(other.a->TryReceive(&ob), FrameStatus::Pending);
  EXPECT_FALSE(other.a->IsBroken());
  queuing.a->GiveQueued(3u << 20);
  EXPECT_EQ(zek::ipc::FrameBudgetHeld(), before + (1u << 20));
}

// What a peer leaves unread waits in its channel as a copy that holds room of
// the frame budget: a peer that does not read keeps no memory outside it, and
// is dropped when there is no room left for more.
TEST(Frames, WhatAPeerLeavesUnreadHoldsRoomOfTheBudget) {
  const uint64_t before = zek::ipc::FrameBudgetHeld();
  Budget budget(before + (4u << 20));
  Pair p;  // a never reads what b sends
  EXPECT_EQ(p.b->SendWithoutWaiting(Bytes(3u << 20, 1)), FrameStatus::Pending);
  EXPECT_GT(zek::ipc::FrameBudgetHeld(), before + (2u << 20));
  EXPECT_EQ(p.b->SendWithoutWaiting(Bytes(3u << 20, 2)), FrameStatus::TimedOut);
  EXPECT_EQ(p.b->Flush(), FrameStatus::Closed);
  EXPECT_EQ(zek::ipc::FrameBudgetHeld(), before);
  // One that reads takes what waited, and the room comes back (with room for
  // this process's own read of it beside the copy).
  zek::ipc::SetFrameBudgetForTesting(before + (16u << 20));
  Pair q;
  EXPECT_EQ(q.b->SendWithoutWaiting(Bytes(3u << 20, 3)), FrameStatus::Pending);
  std::vector<std::byte> got;
  std::thread reader([&] { EXPECT_EQ(q.a->Receive(&got), FrameStatus::Ok); });
  FrameStatus st = FrameStatus::Pending;
  for (int i = 0; i < 5000 && st == FrameStatus::Pending; ++i) {
    st = q.b->Flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader.join();
  EXPECT_EQ(st, FrameStatus::Ok);
  EXPECT_EQ(got, Bytes(3u << 20, 3));
  EXPECT_EQ(zek::ipc::FrameBudgetHeld(), before);
}

// Frames of other processes stopped part-way (each within its share) do not
// keep a frame sent at its pace from its room: a frame stalled for a second
// goes first, whatever its process's share.
TEST(Frames, FramesStoppedPartWayGiveWayToALiveOneOfAProcessPastItsShare) {
  const uint64_t before = zek::ipc::FrameBudgetHeld();
  Budget budget(before + (4u << 20));
  LaterClock clock;
  zek::ScopedClock scoped(clock);
  const unsigned char announce8[5] = {0, 0, 0x80, 0, 1};
  std::vector<std::unique_ptr<Pair>> stopped;
  std::vector<std::vector<std::byte>> sb(3);
  for (size_t i = 0; i < sb.size(); ++i) {
    stopped.push_back(std::make_unique<Pair>(PairsMadeByAnotherProcess(1)[0], zek::ipc::FramePolicy{}));
    ASSERT_EQ(write(stopped[i]->raw, announce8, 5), 5);
    EXPECT_EQ(stopped[i]->a->TryReceive(&sb[i]), FrameStatus::Pending);
  }
  clock.shift = 2000000000;  // they send nothing more
  Pair live(PairsMadeByAnotherProcess(1)[0], {});
  std::vector<std::byte> lb;
  ASSERT_EQ(write(live.raw, announce8, 5), 5);
  EXPECT_EQ(live.a->TryReceive(&lb), FrameStatus::Pending);
  ASSERT_EQ(zek::ipc::FrameBudgetHeld(), before + (4u << 20));
  // Its next MiB: past its share (a quarter), yet a stopped one goes.
  std::thread sender([&] {
    std::vector<unsigned char> more((1u << 20) + 100, 3);
    EXPECT_EQ(write(live.raw, more.data(), more.size()), ssize_t(more.size()));
  });
  FrameStatus st = FrameStatus::Pending;
  for (int i = 0; i < 5000 && st == FrameStatus::Pending && lb.size() <= (1u << 20); ++i) {
    st = live.a->TryReceive(&lb);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sender.join();
  EXPECT_EQ(st, FrameStatus::Pending);
  EXPECT_EQ(lb.size(), size_t(2u << 20));
  EXPECT_EQ(stopped[0]->a->TryReceive(&sb[0]), FrameStatus::TooLarge);
}

// Room a process past its share holds as calls waiting in a queue or as copies
// of what it left unread is taken back for another process's frame, as its
// frames under way would be: its connection is broken for it. The calls'
// room stays counted until the queue's owner, seeing the connection end,
// lets go of them (their memory is the owner's until then).
TEST(Frames, QueuedAndUnreadRoomOfAProcessPastItsShareIsTakenBack) {
  for (const bool queued : {true, false}) {
    SCOPED_TRACE(queued ? "queued calls" : "replies left unread");
    const uint64_t before = zek::ipc::FrameBudgetHeld();
    Budget budget(before + (8u << 20));
    std::vector<std::unique_ptr<Pair>> hog;
    for (const auto& fds : PairsMadeByAnotherProcess(4)) hog.push_back(std::make_unique<Pair>(fds, zek::ipc::FramePolicy{}));
    Pair honest(PairsMadeByAnotherProcess(1)[0], {});
    if (queued) {
      ASSERT_TRUE(hog[0]->a->TakeQueued((8u << 20) - 4096));
    } else {
      for (auto& h : hog) EXPECT_EQ(h->b->SendWithoutWaiting(Bytes((2u << 20) - 1000, 1)), FrameStatus::Pending);
    }
    EXPECT_GT(zek::ipc::FrameBudgetHeld(), before + (7u << 20));
    // The honest process's small call, whole at once, is read.
    std::vector<unsigned char> frame(8192, 0);
    frame[0] = 0xfc;
    frame[1] = 0x1f;
    ASSERT_EQ(write(honest.raw, frame.data(), frame.size()), ssize_t(frame.size()));
    // The queue's owner lets go of its calls once it sees the connection end.
    std::atomic<uint64_t> heldWhenSeen{0};
    std::thread owner;
    if (queued)
      owner = std::thread([&] {
        pollfd pfd{hog[0]->a->fd(), POLLIN, 0};
        if (poll(&pfd, 1, 10000) != 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a slow owner
        heldWhenSeen = zek::ipc::FrameBudgetHeld();
        hog[0]->a->GiveQueued((8u << 20) - 4096);
      });
    std::vector<std::byte> got;
    EXPECT_EQ(honest.a->TryReceive(&got), FrameStatus::Ok);
    if (queued) {
      owner.join();
      EXPECT_GE(heldWhenSeen.load(), before + (8u << 20) - 4096) << "given back while the owner still held it";
    }
    hog.clear();
    EXPECT_EQ(zek::ipc::FrameBudgetHeld(), before);
  }
}

// A frame whose bytes wait in its socket while its reader is away (a server
// sending a reply before it reads on) is not stalled, however long since its
// last read: a frame of a stopped peer goes first.
TEST(Frames, AFrameWhoseBytesWaitUnreadIsNotStalled) {
  const uint64_t before = zek::ipc::FrameBudgetHeld();
  Budget budget(before + (4u << 20));
  LaterClock clock;
  zek::ScopedClock scoped(clock);
  const unsigned char announce8[5] = {0, 0, 0x80, 0, 1};
  Pair sending(PairsMadeByAnotherProcess(1)[0], {}), stopped(PairsMadeByAnotherProcess(1)[0], {});
  std::vector<std::byte> sendingBytes, stoppedBytes;
  ASSERT_EQ(write(sending.raw, announce8, 5), 5);
  EXPECT_EQ(sending.a->TryReceive(&sendingBytes), FrameStatus::Pending);  // the older
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(write(stopped.raw, announce8, 5), 5);
  EXPECT_EQ(stopped.a->TryReceive(&stoppedBytes), FrameStatus::Pending);
  const unsigned char more[100] = {};
  ASSERT_EQ(write(sending.raw, more, sizeof more), ssize_t(sizeof more));  // comes, not read yet
  clock.shift = 2000000000;
  // A third process takes the rest and then more.
  const auto made = PairsMadeByAnotherProcess(2);
  Pair t1(made[0], {}), t2(made[1], {});
  std::vector<std::byte> b1, b2;
  for (Pair* t : {&t1, &t2}) {
    ASSERT_EQ(write(t->raw, announce8, 5), 5);
  }
  EXPECT_EQ(t1.a->TryReceive(&b1), FrameStatus::Pending);
  EXPECT_EQ(t2.a->TryReceive(&b2), FrameStatus::Pending);
  ASSERT_EQ(zek::ipc::FrameBudgetHeld(), before + (4u << 20));
  const unsigned char third[5] = {0, 0, 0x80, 0, 1};
  Pair t3(PairsMadeByAnotherProcess(1)[0], {});
  std::vector<std::byte> b3;
  ASSERT_EQ(write(t3.raw, third, 5), 5);
  EXPECT_EQ(t3.a->TryReceive(&b3), FrameStatus::Pending);
  EXPECT_EQ(stopped.a->TryReceive(&stoppedBytes), FrameStatus::TooLarge);
  EXPECT_EQ(sending.a->TryReceive(&sendingBytes), FrameStatus::Pending);
  EXPECT_FALSE(sending.a->IsBroken());
}

// A frame's deadline runs from its first byte to its last, however the bytes
// trickle, and not between frames; a blocking read holds to it too.
TEST(Frames, AFrameMustBeWholeByItsDeadlineHoweverItTrickles) {
  zek::ManualClock clock;
  zek::ScopedClock scoped(clock);
  Pair p({1024, 100});
  std::vector<std::byte> got;
  EXPECT_EQ(p.a->TryReceive(&got), FrameStatus::Pending);  // nothing under way
  EXPECT_EQ(p.a->FrameDeadlineNs(), zek::Clock::kNoDeadline);
  const unsigned char start[] = {0x03, 0x00, 0x00, 0x00, 'a'};
  ASSERT_EQ(write(p.raw, start, sizeof start), ssize_t(sizeof start));
  EXPECT_EQ(p.a->TryReceive(&got), FrameStatus::Pending);
  clock.Advance(60);
  ASSERT_EQ(write(p.raw, "b", 1), 1);
  EXPECT_EQ(p.a->TryReceive(&got), FrameStatus::Pending);
  ASSERT_EQ(write(p.raw, "c", 1), 1);
  ASSERT_EQ(p.a->TryReceive(&got), FrameStatus::Ok);  // whole in time
  EXPECT_EQ(got.size(), 3u);
  clock.Advance(1000);  // between frames no deadline runs
  EXPECT_EQ(p.a->TryReceive(&got), FrameStatus::Pending);

  ASSERT_EQ(write(p.raw, start, sizeof start), ssize_t(sizeof start));
  EXPECT_EQ(p.a->TryReceive(&got), FrameStatus::Pending);
  clock.Advance(60);
  ASSERT_EQ(write(p.raw, "b", 1), 1);  // each byte within the time, the frame not
  EXPECT_EQ(p.a->TryReceive(&got), FrameStatus::Pending);
  clock.Advance(60);
  EXPECT_EQ(p.a->TryReceive(&got), FrameStatus::TimedOut);
}

TEST(Frames, ABlockingReadEndsAtTheFrameDeadline) {
  Pair p({1024, 20});
  const unsigned char start[] = {0x10, 0x00, 0x00, 0x00, 1, 2};
  ASSERT_EQ(write(p.raw, start, sizeof start), ssize_t(sizeof start));
  std::vector<std::byte> got;
  EXPECT_EQ(p.a->Receive(&got), FrameStatus::TimedOut);
}

// A frame's send deadline runs from when the socket first has no room for it
// to its last byte, however the peer trickles its reading; the channel is
// then broken.
TEST(Frames, ASendMustBeTakenWholeByItsDeadlineHoweverThePeerReads) {
  Pair p({64u << 20, 300});
  std::atomic<bool> sent{false};
  std::thread reader([&] {
    std::vector<char> some(16 << 10);
    while (!sent) {
      (void)!::recv(p.raw, some.data(), some.size(), MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_EQ(p.a->Send(Bytes(16u << 20, 5)), FrameStatus::TimedOut);
  sent = true;
  reader.join();
  EXPECT_EQ(p.a->Send(Bytes(10, 6)), FrameStatus::Closed);
}

// A send waiting for room goes as soon as the peer has read about a frame's
// worth: a Unix socket raises POLLOUT only once most of what it holds is read,
// so a sender that waits for that wake holds a slow reader's frames for as
// long as the reader takes to empty it (or the deadline).
TEST(Frames, ASendWaitingForRoomGoesOnceThePeerHasReadAFewFrames) {
  Pair p({1u << 20, 30000});
  const auto frame = Bytes(1024, 7);
  int queued = 0;
  while (p.a->SendWithoutWaiting(frame) == FrameStatus::Ok) ++queued;
  ASSERT_GT(queued, 16);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_EQ(p.a->Send(frame), FrameStatus::Ok);
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // it waits for room
  EXPECT_FALSE(sent);
  std::vector<std::byte> got;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(p.b->Receive(&got, 1000), FrameStatus::Ok);
  for (int i = 0; i < 500 && !sent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(sent) << "the send waited for a wake that comes only once most of the socket is read";
  // The rest is read, whatever happened (the old road's send goes at last).
  for (int i = 4; i < queued + 2; ++i) ASSERT_EQ(p.b->Receive(&got, 40000), FrameStatus::Ok);
  sender.join();
}

// Finishing the sending side ends a send that waits for a peer that does not
// read, at once rather than at its deadline; the peer still reads every whole
// frame sent before, then the end, and its own end is seen on the finished side.
TEST(Frames, FinishingTheSendingSideEndsAWaitingSendAndThePeerStillReadsWhatCame) {
  for (bool waiting : {true, false}) {
    SCOPED_TRACE(waiting ? "a send waits" : "nothing under way");
    Pair p({64u << 20, 600000});  // a send deadline no test waits for
    p.a->MakeFinishable();
    ASSERT_EQ(p.a->Send(Bytes(100, 1)), FrameStatus::Ok);
    std::atomic<int> status{-1};
    const auto large = Bytes(16u << 20, 2);  // more than the socket holds
    std::thread sender([&] {
      if (waiting) status = static_cast<int>(p.a->Send(large));
    });
    if (waiting) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.a->FinishSending();
    sender.join();  // hangs for the deadline when the waiting send is not woken
    if (waiting) {
      EXPECT_EQ(status.load(), static_cast<int>(FrameStatus::Closed));
    }
    EXPECT_EQ(p.a->Send(Bytes(10, 3)), FrameStatus::Closed);
    std::vector<std::byte> got;
    ASSERT_EQ(p.b->Receive(&got), FrameStatus::Ok);
    EXPECT_EQ(got, Bytes(100, 1));
    EXPECT_EQ(p.b->Receive(&got), FrameStatus::Closed);  // a part-sent frame, then the end
    // The finished side still sees the peer's end.
    pollfd before{p.a->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&before, 1, 0), 0);
    p.b.reset();
    ::close(p.raw);
    p.raw = -1;
    pollfd after{p.a->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&after, 1, 1000), 1);
    char c;
    EXPECT_EQ(::recv(p.a->fd(), &c, 1, MSG_DONTWAIT), 0);
  }
}

// For a loop serving many peers: what the socket has no room for waits in the
// channel, later frames behind it; Flush and a blocking send send it first, in
// order. Still waiting at the send deadline (from when the socket first had no
// room), it breaks the channel.
TEST(Frames, FramesSentWithoutWaitingKeepTheirOrderAndTheSendDeadline) {
  zek::ManualClock clock;
  zek::ScopedClock scoped(clock);
  Pair p({64u << 20, 100});
  const size_t sizes[] = {4u << 20, 10, 3u << 20, 7};
  EXPECT_FALSE(p.a->SendPending());
  EXPECT_EQ(p.a->SendWithoutWaiting(Bytes(sizes[0], 0)), FrameStatus::Pending);
  EXPECT_TRUE(p.a->SendPending());
  EXPECT_EQ(p.a->SendDeadlineNs(), clock.NowNs() + 100'000'000u);
  EXPECT_EQ(p.a->SendWithoutWaiting(Bytes(sizes[1], 1)), FrameStatus::Pending);  // behind it
  EXPECT_EQ(p.a->Flush(), FrameStatus::Pending);
  std::thread reader([&] {
    for (size_t i = 0; i < std::size(sizes); ++i) {
      std::vector<std::byte> got;
      ASSERT_EQ(p.b->Receive(&got), FrameStatus::Ok);
      EXPECT_EQ(got, Bytes(sizes[i], unsigned(i))) << i;
    }
  });
  EXPECT_EQ(p.a->Send(Bytes(sizes[2], 2)), FrameStatus::Ok);
  EXPECT_FALSE(p.a->SendPending());
  EXPECT_EQ(p.a->SendDeadlineNs(), zek::Clock::kNoDeadline);
  FrameStatus st = p.a->SendWithoutWaiting(Bytes(sizes[3], 3));
  while (st == FrameStatus::Pending) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    st = p.a->Flush();
  }
  EXPECT_EQ(st, FrameStatus::Ok);
  reader.join();

  EXPECT_EQ(p.a->SendWithoutWaiting(Bytes(4u << 20, 4)), FrameStatus::Pending);
  clock.Advance(60);
  EXPECT_EQ(p.a->Flush(), FrameStatus::Pending);
  clock.Advance(60);
  EXPECT_EQ(p.a->Flush(), FrameStatus::TimedOut);
  EXPECT_FALSE(p.a->SendPending());
  EXPECT_EQ(p.a->Send(Bytes(10, 5)), FrameStatus::Closed);
}

// Frames that wait have each the send time-out of their own, from when the
// socket first has no room for it: a peer that takes a whole frame within its
// time-out is not dropped for the next one, which waited behind it; a frame
// it does not take within its own time-out still drops it. As for a copied
// frame, so for a shared body.
TEST(Frames, EachFrameWaitingToBeSentHasItsOwnDeadline) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared bodies" : "copied frames");
    zek::ManualClock clock;
    zek::ScopedClock scoped(clock);
    Pair p({64u << 20, 100});
    const size_t size = 4u << 20;
    auto send = [&](unsigned seed) {
      if (!shared) return p.a->SendWithoutWaiting(Bytes(size, seed));
      return p.a->SendSharedWithoutWaiting({}, std::make_shared<const std::vector<std::byte>>(Bytes(size, seed)));
    };
    EXPECT_EQ(send(0), FrameStatus::Pending);
    EXPECT_EQ(send(1), FrameStatus::Pending);  // behind it
    const uint64_t first = clock.NowNs();
    clock.Advance(60);
    // The peer takes the first frame whole, and nothing more.
    std::atomic<bool> taken{false};
    std::thread reader([&] {
      std::vector<std::byte> got;
      EXPECT_EQ(p.b->Receive(&got), FrameStatus::Ok);
      EXPECT_EQ(got, Bytes(size, 0));
      taken = true;
    });
    FrameStatus st = FrameStatus::Pending;
    while (!taken && st == FrameStatus::Pending) st = p.a->Flush();
    reader.join();
    EXPECT_EQ(p.a->Flush(), FrameStatus::Pending);
    EXPECT_GE(p.a->SendDeadlineNs(), first + 160'000'000u);  // the second frame's own
    clock.Advance(60);  // past the first frame's time-out, within the second's
    EXPECT_EQ(p.a->Flush(), FrameStatus::Pending);
    clock.Advance(60);  // past the second's
    EXPECT_EQ(p.a->Flush(), FrameStatus::TimedOut);
  }
}

// A peer that reads all along, a few frames behind, while frames keep coming:
// the queue never empties, yet it holds (and charges to the budget) what
// waits, not all it ever held; no deadline passes (the clock stands), so the
// peer is never dropped, however much goes through a small budget.
TEST(Frames, AQueueThatNeverEmptiesHoldsOnlyWhatWaits) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared bodies" : "copied frames");
    zek::ManualClock clock;
    zek::ScopedClock scoped(clock);
    const uint64_t before = zek::ipc::FrameBudgetHeld();
    Budget budget(before + (16u << 20));
    Pair p({64u << 20, 10000});
    constexpr size_t kSize = 256u << 10;
    constexpr unsigned kFrames = 160;  // 40 MiB through a 16 MiB budget
    constexpr unsigned kAhead = 8;     // 2 MiB ahead of the reader
    std::atomic<unsigned> got{0};
    std::atomic<bool> bad{false};
    std::thread reader([&] {
      std::vector<std::byte> f;
      for (unsigned i = 0; i < kFrames && !bad; ++i) {
        if (p.b->Receive(&f, 20000) != FrameStatus::Ok || f != Bytes(kSize, i)) bad = true;
        got = i + 1;
      }
    });
    uint64_t most = 0;
    FrameStatus st = FrameStatus::Ok;
    unsigned sent = 0;
    for (; sent < kFrames && !bad; ++sent) {
      while (sent - got.load() >= kAhead && !bad && (st == FrameStatus::Pending || st == FrameStatus::Ok)) {
        st = p.a->Flush();
        std::this_thread::yield();
      }
      if (st != FrameStatus::Pending && st != FrameStatus::Ok) break;
      st = shared ? p.a->SendSharedWithoutWaiting({}, std::make_shared<const std::vector<std::byte>>(Bytes(kSize, sent)))
                  : p.a->SendWithoutWaiting(Bytes(kSize, sent));
      most = std::max(most, zek::ipc::FrameBudgetHeld() - before);
      if (st != FrameStatus::Pending && st != FrameStatus::Ok) break;
    }
    EXPECT_EQ(sent, kFrames) << "dropped with status " << int(st);
    if (sent < kFrames || bad) {
      bad = true;
      p.b->Shutdown();
    }
    while (st == FrameStatus::Pending && !bad) st = p.a->Flush();
    reader.join();
    EXPECT_FALSE(bad);
    EXPECT_LT(most, uint64_t{8} << 20) << "held for what waited (about 2 MiB)";
  }
}

// One body shared by several peers' frames: what a socket has no room for is
// kept by reference (the body is the caller's, shared), a frame behind it and
// a blocking send keep their order, and every peer reads the same frame as a
// copied one would carry.
TEST(Frames, SharedBodiesAreSentInOrderAsCopiedOnesWouldBe) {
  auto body = std::make_shared<const std::vector<std::byte>>(Bytes(3u << 20, 7));
  const std::vector<std::byte> head = Bytes(13, 1);
  std::vector<std::byte> whole = head;
  whole.insert(whole.end(), body->begin(), body->end());
  Pair p({64u << 20, -1});
  EXPECT_EQ(p.a->SendSharedWithoutWaiting(head, body), FrameStatus::Pending);
  EXPECT_TRUE(p.a->SendPending());
  EXPECT_GT(body.use_count(), 1);  // kept by reference, not copied
  EXPECT_EQ(p.a->SendSharedWithoutWaiting(head, body), FrameStatus::Pending);  // behind it
  EXPECT_EQ(p.a->SendWithoutWaiting(Bytes(10, 2)), FrameStatus::Pending);
  std::thread reader([&] {
    std::vector<std::byte> got;
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(p.b->Receive(&got), FrameStatus::Ok);
      EXPECT_TRUE(got == whole) << i;
    }
    ASSERT_EQ(p.b->Receive(&got), FrameStatus::Ok);
    EXPECT_EQ(got, Bytes(10, 2));
    ASSERT_EQ(p.b->Receive(&got), FrameStatus::Ok);
    EXPECT_EQ(got, Bytes(5, 3));
  });
  EXPECT_EQ(p.a->Send(Bytes(5, 3)), FrameStatus::Ok);  // what waits goes first
  reader.join();
  EXPECT_FALSE(p.a->SendPending());
  EXPECT_EQ(body.use_count(), 1);  // let go once sent
}

// Large blocks a writer borrows go out from where they lie, in their place
// among the copied bytes; what a truncation cuts goes nowhere.
TEST(Frames, BorrowedBlocksAreSentInPlace) {
  const std::vector<std::byte> big1 = Bytes(300000, 1), big2 = Bytes(1u << 20, 2), small = Bytes(100, 3);
  auto append = [](std::vector<std::byte>& to, const std::vector<std::byte>& v) { to.insert(to.end(), v.begin(), v.end()); };
  Pair p;
  std::vector<std::vector<std::byte>> expected;
  std::thread sender([&] {
    zek::ipc::WireWriter w;
    w.BorrowFrom(4096);
    w.PutLarge(big1.data(), big1.size());  // first thing in the frame
    w.Put(uint32_t{7});
    w.PutLarge(small.data(), small.size());  // below the threshold: copied
    w.PutLarge(big2.data(), big2.size());    // last thing in the frame
    EXPECT_EQ(w.borrowed().size(), 2u);
    EXPECT_EQ(p.a->Send(w), FrameStatus::Ok);
    zek::ipc::WireWriter::Mark at = w.Here();
    w.Put(uint8_t{9});
    w.PutLarge(big1.data(), big1.size());
    w.Truncate(at);  // drops the byte and the borrow after it, keeps big2
    EXPECT_EQ(p.a->Send(w), FrameStatus::Ok);
  });
  std::vector<std::byte> first = big1;
  const uint32_t seven = 7;
  append(first, std::vector<std::byte>(reinterpret_cast<const std::byte*>(&seven), reinterpret_cast<const std::byte*>(&seven) + 4));
  append(first, small);
  append(first, big2);
  for (int i = 0; i < 2; ++i) {
    zek::ipc::FrameBytes got;
    ASSERT_EQ(p.b->Receive(&got), FrameStatus::Ok);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), first.begin(), first.end())) << "frame " << i;
  }
  sender.join();

  Pair q({1u << 20});  // the limit counts borrowed bytes too
  zek::ipc::WireWriter w;
  w.BorrowFrom(4096);
  w.PutLarge(big2.data(), big2.size());
  w.Put(uint8_t{1});
  EXPECT_EQ(q.a->Send(w), FrameStatus::TooLarge);
}

TEST(Wire, ReaderRefusesCountsAndReadsBeyondItsBytes) {
  zek::ipc::WireWriter w;
  w.Put(uint32_t{7});
  w.Put(uint16_t{2});
  zek::ipc::WireReader r(w.bytes());
  uint32_t a = 0;
  EXPECT_TRUE(r.Get(&a));
  EXPECT_EQ(a, 7u);
  EXPECT_TRUE(r.CanHold(1, 2));
  EXPECT_FALSE(r.CanHold(0xFFFFFFFFFFFFull, 1));
  EXPECT_TRUE(r.failed());  // sticky
  uint16_t b = 0;
  EXPECT_FALSE(r.Get(&b));
}

TEST(Wire, NestingAndWhatAFrameMayAllocateAreBounded) {
  std::vector<std::byte> frame(1000);
  zek::ipc::WireReader r(frame);
  {
    std::vector<std::unique_ptr<zek::ipc::WireReader::Nested>> levels;
    for (unsigned i = 0; i < zek::ipc::kMaxWireNesting; ++i) {
      levels.push_back(std::make_unique<zek::ipc::WireReader::Nested>(r));
      ASSERT_TRUE(*levels.back()) << i;
    }
    zek::ipc::WireReader::Nested tooDeep(r);
    EXPECT_FALSE(tooDeep);
    EXPECT_TRUE(r.failed());
  }
  const uint64_t budget = 1000 * zek::ipc::kMaxDecodeGrowth + zek::ipc::kDecodeAllocationFloor;
  zek::ipc::WireReader a(frame);
  EXPECT_TRUE(a.Charge(budget - 1));
  EXPECT_TRUE(a.Charge(1));
  EXPECT_FALSE(a.Charge(1));
  EXPECT_TRUE(a.failed());
}

}  // namespace

namespace {

// A listener on a free loopback port.
Socket LoopbackListener(sockaddr_in* address) {
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  *address = {};
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof *address;
  if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 ||
      ::listen(listener.fd(), 4) != 0 ||
      ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(address), &length) != 0)
    return Socket();
  return listener;
}

}  // namespace

// TCP carries no credentials: the user behind a loopback peer is found from the
// socket table, and another user's process is seen as that user.
TEST(TcpPeer, LoopbackPeerIsKnownByItsUser) {
  sockaddr_in address{};
  Socket listener = LoopbackListener(&address);
  ASSERT_TRUE(listener.valid());
  Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Socket served(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(served.valid());
  uid_t uid = 4242;
  unsigned long inode = 0;
  ASSERT_EQ(zek::ipc::LocalTcpPeerUid(served.fd(), &uid, &inode), 0);
  EXPECT_EQ(uid, geteuid());
  // The peer's own socket, by which its process is found.
  struct stat peer {};
  ASSERT_EQ(::fstat(client.fd(), &peer), 0);
  EXPECT_EQ(inode, peer.st_ino);
  // Both ends are this user's: asked from the client's side too.
  EXPECT_EQ(zek::ipc::LocalTcpPeerUid(client.fd(), &uid), 0);
  EXPECT_EQ(uid, geteuid());
  // Not a TCP connection: nothing to find.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Socket a(pair[0]), b(pair[1]);
  EXPECT_NE(zek::ipc::LocalTcpPeerUid(a.fd(), &uid), 0);

  if (geteuid() != 0) GTEST_SKIP() << "another user's peer needs root to make";
  const uid_t other = 65534;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(other) != 0 || ::setuid(other) != 0) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    char c;
    (void)!::read(fd, &c, 1);  // held open until the parent has looked
    ::_exit(0);
  }
  Socket theirs(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(theirs.valid());
  EXPECT_EQ(zek::ipc::LocalTcpPeerUid(theirs.fd(), &uid), 0);
  EXPECT_EQ(uid, other);
  theirs = Socket();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A peer that connected, sent and closed before the look-up leaves an entry
// with no owner behind: its user is unknown, never root's (nor a listener's
// on its port).
TEST(TcpPeer, APeerThatHasClosedIsOfNoKnownUser) {
  sockaddr_in address{};
  Socket listener = LoopbackListener(&address);
  ASSERT_TRUE(listener.valid());
  auto closedPeer = [&](std::optional<uid_t> as) {
    pid_t child = ::fork();
    if (child == 0) {
      if (as && (::setgid(*as) != 0 || ::setuid(*as) != 0)) ::_exit(2);
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
      (void)!::write(fd, "\0\x01x", 3);
      ::_exit(0);  // closed before anyone looked
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return Socket(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  };
  uid_t uid = 4242;
  Socket own = closedPeer(std::nullopt);
  ASSERT_TRUE(own.valid());
  EXPECT_EQ(zek::ipc::LocalTcpPeerUid(own.fd(), &uid), ENOENT) << "taken for user " << uid;
  if (geteuid() != 0) GTEST_SKIP() << "another user's peer needs root to make";
  Socket theirs = closedPeer(65534);
  ASSERT_TRUE(theirs.valid());
  EXPECT_EQ(zek::ipc::LocalTcpPeerUid(theirs.fd(), &uid), ENOENT) << "taken for user " << uid;
}

// Without a private runtime or temporary folder, another local user who makes
// /tmp/zek-<uid> first must not keep the user's servers from starting: a
// fallback folder of the user's own takes its place, short enough for the
// sockets made in it however long the home folder's path, and the user's next
// process finds the same one. A server listens and is reached there.
TEST(EndpointFolderTakenFirst, AnotherUsersTmpFolderHoldsNoServer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  // A uid of no one else's, whose /tmp name is still free.
  uid_t user = 47000 + uid_t(getpid() % 1000);
  std::string taken;
  for (;; ++user) {
    taken = "/tmp/zek-" + std::to_string(user);
    if (::mkdir(taken.c_str(), 0700) == 0) break;  // made by root: another user's
    ASSERT_EQ(errno, EEXIST);
  }
  for (const size_t homeLength : {size_t(0), size_t(120)}) {
    SCOPED_TRACE("a home of " + std::to_string(homeLength) + " more characters");
    char homeTemplate[] = "/tmp/zek-fallback-home-XXXXXX";
    ASSERT_NE(::mkdtemp(homeTemplate), nullptr);
    const std::string top = homeTemplate;
    std::string home = top;
    if (homeLength > 0) {
      home += "/" + std::string(homeLength, 'h');
      ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    }
    ASSERT_EQ(::chown(top.c_str(), user, user), 0);
    ASSERT_EQ(::chown(home.c_str(), user, user), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(2);
      for (const char* v : {"XDG_RUNTIME_DIR", "TMPDIR", "XDG_CACHE_HOME", "ZEK_IPC_DIR"}) ::unsetenv(v);
      ::setenv("HOME", home.c_str(), 1);
      const std::string temp = zek::PerUserTempFolder();
      if (temp.rfind(taken + "-", 0) != 0) ::_exit(3);
      std::string folder;
      if (zek::ipc::EndpointFolder(&folder) != 0 || folder.rfind(temp, 0) != 0) ::_exit(4);
      Socket listener, client, served;
      if (zek::ipc::Listen(folder + "/4294967295.sock", &listener) != 0) ::_exit(5);
      if (zek::ipc::Connect(folder + "/4294967295.sock", &client) != 0 || zek::ipc::Accept(listener, &served) != 0)
        ::_exit(6);
      // The user's next process (here: the next look) finds the same folder.
      if (zek::PerUserTempFolder() != temp) ::_exit(8);
      // With no home to fall back on either, there is no folder at all.
      ::setenv("HOME", "/proc/no-such-home", 1);
      if (!zek::PerUserTempFolder().empty()) ::_exit(7);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home + "/.cache", ec))
      if (entry.is_symlink()) fs::remove_all(fs::read_symlink(entry.path(), ec), ec);
    fs::remove_all(top, ec);
  }
  ::rmdir(taken.c_str());
}

// A runtime folder too long for the sockets made in it is refused at once, as
// too long, rather than failing a server's listen that its clients can only
// wait for.
TEST(EndpointFolderTooLong, IsRefusedAsTooLong) {
  char pattern[] = "/tmp/zek-long-run-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string top = pattern;
  const std::optional<std::string> saved = zek::GetEnvironmentString("XDG_RUNTIME_DIR");
  const struct Case {
    size_t length;  // of the runtime folder's path
    int result;
  } cases[] = {{60, 0}, {sizeof(sockaddr_un{}.sun_path) - sizeof "/zek/4294967295.sock", 0},
               {sizeof(sockaddr_un{}.sun_path) - sizeof "/zek/4294967295.sock" + 1, ENAMETOOLONG}, {160, ENAMETOOLONG}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " characters");
    const std::string run = top + "/" + std::string(c.length - top.size() - 1, 'r');
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    std::string folder;
    EXPECT_EQ(zek::ipc::EndpointFolder(&folder), c.result);
    if (c.result == 0) {
      Socket listener;
      EXPECT_EQ(zek::ipc::Listen(folder + "/4294967295.sock", &listener), 0);
    }
  }
  if (saved)
    ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  fs::remove_all(top, ec);
}
