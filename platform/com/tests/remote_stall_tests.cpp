// A client of a server that stops for a while (ctrl-Z, a debugger): what the
// client sends meanwhile waits for the server, and the connection, which
// every object the client holds on that server shares, stays. The server here
// is a raw one speaking the frames by hand, so it can stop at any byte.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <com/remoting.h>
#include <ipc/socket.h>
#include <ipc/wire.h>
#include <oaidl.h>
#include <win32/clock.h>

#include "remote_internal.h"

namespace remote_stall {
namespace {

namespace fs = std::filesystem;
using zek::ipc::WireReader;
using zek::ipc::WireWriter;

bool ReadAll(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    ssize_t got = ::read(fd, b, n);
    if (got <= 0) return false;
    b += got;
    n -= size_t(got);
  }
  return true;
}

bool WriteAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t put = ::send(fd, b, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    b += put;
    n -= size_t(put);
  }
  return true;
}

bool ReadFrame(int fd, std::vector<std::byte>* f) {
  uint32_t n = 0;
  if (!ReadAll(fd, &n, 4)) return false;
  f->resize(n);
  return ReadAll(fd, f->data(), n);
}

// The frame (length first) of a reply to `call` giving object `id` as IDispatch.
std::vector<std::byte> ObjectReply(uint32_t call, uint64_t cause, uint64_t id) {
  WireWriter w;
  w.Put(uint8_t{2});
  w.Put(call);
  w.Put(cause);
  w.Put(HRESULT{S_OK});
  w.Put(uint8_t{1});
  w.Put(id);
  w.Put(IID_IDispatch);
  const uint32_t len = uint32_t(w.bytes().size());
  std::vector<std::byte> out(4 + len);
  std::memcpy(out.data(), &len, 4);
  std::memcpy(out.data() + 4, w.bytes().data(), len);
  return out;
}

// A listening socket in a private folder, gone with the scope.
struct Listener {
  Listener() {
    dir = (fs::temp_directory_path() / "zek-stall-XXXXXX").string();
    EXPECT_NE(mkdtemp(dir.data()), nullptr);
    path = dir + "/server.sock";
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  ~Listener() {
    ::close(fd);
    fs::remove_all(dir);
  }
  std::string dir, path;
  int fd = -1;
};

// Short frame deadlines for the scope.
struct ShortDeadlines {
  explicit ShortDeadlines(int frameMs) {
    zek::remote::TransportLimits limits;
    limits.frameDeadlineMs = frameMs;
    zek::remote::SetTransportLimitsForTesting(limits);
  }
  ~ShortDeadlines() { zek::remote::SetTransportLimitsForTesting({}); }
};

// A client lets go of many objects while its server is stopped (reads
// nothing) for longer than the frame deadline: the releases fill the socket
// and wait, the client's thread goes on, and once the server reads again it
// gets every release and the connection stays.
TEST(RemoteStall, ReleasesToAStoppedServerWaitForItAndKeepTheConnection) {
  ShortDeadlines deadlines(300);
  Listener listener;
  // Enough releases to fill a socket of the largest send buffer the kernel
  // grants a connection (4 MB asked for).
  constexpr int kObjects = 40000;
  std::atomic<bool> resume{false}, done{false};
  std::atomic<int> released{0};
  std::thread server([&] {
    int fd = ::accept(listener.fd, nullptr, nullptr);
    std::vector<std::byte> f;
    for (int i = 0; i < kObjects && ReadFrame(fd, &f); ++i) {
      WireReader r(f);
      uint8_t kind = 0;
      uint32_t call = 0;
      uint64_t cause = 0;
      r.Get(&kind), r.Get(&call), r.Get(&cause);
      auto out = ObjectReply(call, cause, uint64_t(i) + 1);  // a new object each time
      WriteAll(fd, out.data(), out.size());
    }
    while (!resume) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // stopped
    while (released < kObjects && ReadFrame(fd, &f))
      if (!f.empty() && f[0] == std::byte{3}) ++released;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(fd);
  });
  HRESULT hr = S_OK;
  auto conn = zek::remote::ConnectTo(listener.path, &hr, 2000);
  ASSERT_TRUE(conn);
  std::vector<IDispatch*> objects;
  for (int i = 0; i < kObjects; ++i) {
    IDispatch* d = nullptr;
    ASSERT_EQ(conn->GetClassObject(GUID{}, IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
    objects.push_back(d);
  }
  for (IDispatch* d : objects) d->Release();
  // Past the frame deadline, with the server still stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_TRUE(conn->alive());
  resume = true;
  while (released < kObjects && conn->alive()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(released.load(), kObjects);
  EXPECT_TRUE(conn->alive());
  done = true;
  server.join();
  conn.reset();
}

// The frame (length first) of `w`.
std::vector<std::byte> Framed(const WireWriter& w) {
  const uint32_t len = uint32_t(w.bytes().size());
  std::vector<std::byte> out(4 + len);
  std::memcpy(out.data(), &len, 4);
  std::memcpy(out.data() + 4, w.bytes().data(), len);
  return out;
}

// Sends `frame`'s first `part` bytes, stops for `stallMs`, then the rest.
void SendStalled(int fd, const std::vector<std::byte>& frame, size_t part, int stallMs) {
  WriteAll(fd, frame.data(), part);
  std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
  WriteAll(fd, frame.data() + part, frame.size() - part);
}

// A server stopped part-way through a frame for longer than the frame
// deadline: a reply to the client's call, or a frame it sends of its own (a
// release; an event into a sink goes the same way). The client waits for it
// as for a server stopped before it began, and the connection stays. A call
// held to a bound of its own (CallsDueBy) gives up alone: the frame under way
// stays with the connection, whose next call is answered.
TEST(RemoteStall, AServerStoppedPartWayThroughAFrameIsWaitedFor) {
  enum class Where { Reply, OwnFrame, ReplyPastTheCallersBound };
  struct Row {
    const char* what;
    Where where;
  };
  const Row rows[] = {{"a reply", Where::Reply},
                      {"a frame of its own", Where::OwnFrame},
                      {"a reply past the caller's bound", Where::ReplyPastTheCallersBound}};
  constexpr int kStallMs = 900;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ShortDeadlines deadlines(300);
    Listener listener;
    std::atomic<int> serverFd{-1};
    std::thread server([&] {
      int fd = ::accept(listener.fd, nullptr, nullptr);
      serverFd = fd;
      std::vector<std::byte> f;
      int calls = 0;
      while (ReadFrame(fd, &f)) {
        WireReader r(f);
        uint8_t kind = 0;
        uint32_t call = 0;
        uint64_t cause = 0;
        r.Get(&kind), r.Get(&call), r.Get(&cause);
        if (kind == 5) {  // the class object, then perhaps a release of its own, stalled
          auto out = ObjectReply(call, cause, 1);
          WriteAll(fd, out.data(), out.size());
          if (row.where == Where::OwnFrame) {
            WireWriter w;
            w.Put(uint8_t{3}), w.Put(uint32_t{0}), w.Put(uint64_t{0});
            w.Put(uint64_t{999}), w.Put(uint32_t{1});  // of nothing the client gave
            SendStalled(fd, Framed(w), 10, kStallMs);
          }
        } else if (kind == 1) {  // GetTypeInfoCount: 7, the first answer stalled
          WireWriter w;
          w.Put(uint8_t{2}), w.Put(call), w.Put(cause);
          w.Put(HRESULT{S_OK}), w.Put(uint8_t{0}), w.Put(uint32_t{7});
          const bool stall = row.where != Where::OwnFrame && calls++ == 0;
          SendStalled(fd, Framed(w), stall ? 10 : 0, stall ? kStallMs : 0);
        }
      }
    });
    HRESULT hr = S_OK;
    auto conn = zek::remote::ConnectTo(listener.path, &hr, 2000);
    ASSERT_TRUE(conn);
    IDispatch* d = nullptr;
    ASSERT_EQ(conn->GetClassObject(GUID{}, IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
    UINT n = 0;
    if (row.where == Where::OwnFrame) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kStallMs + 300));  // the frame whole again
    } else if (row.where == Where::ReplyPastTheCallersBound) {
      zek::remote::CallsDueBy bound(zek::CurrentClock().NowNs() + 100 * 1000000ull);
      EXPECT_EQ(d->GetTypeInfoCount(&n), RPC_E_DISCONNECTED);
    }
    EXPECT_TRUE(conn->alive());
    n = 0;
    EXPECT_EQ(d->GetTypeInfoCount(&n), S_OK);
    EXPECT_EQ(n, 7u);
    EXPECT_TRUE(conn->alive());
    d->Release();
    ::shutdown(serverFd, SHUT_RDWR);  // the server goes, and the connection with it
    server.join();
    ::close(serverFd);
    conn.reset();
  }
}

// Two of a client's calls to a server that answers nothing, held to one bound
// (activations at once), give up together: the read side the first hands to
// the other as it leaves is passed on however that one leaves, so the
// server's calls that come later are read and answered.
TEST(RemoteStall, CallersGivingUpTogetherLeaveTheConnectionRead) {
  using zek::ipc::FrameStatus;
  struct Later final : zek::Clock {
    std::atomic<uint64_t> shift{0};
    zek::SystemClock system;
    uint64_t NowNs() override { return system.NowNs() + shift.load(); }
    int64_t WallNs() override { return system.WallNs(); }
    void Park(zek::WakeWord& word, uint64_t deadlineNs) override { system.Park(word, deadlineNs); }
  } clock;
  zek::ScopedClock scoped(clock);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto conn = std::make_shared<zek::remote::Connection>(zek::ipc::Socket(fds[0]), "stalled-server");
  zek::remote::Track(conn);
  ASSERT_EQ(conn->Start(), S_OK);
  zek::ipc::FrameChannel server(zek::ipc::Socket(fds[1]), {zek::ipc::kDefaultFrameLimit, -1});
  const uint64_t due = clock.NowNs() + 10'000'000'000u;
  std::atomic<int> gaveUp{0};
  auto ask = [&](uint64_t cause) {
    zek::remote::CallsDueBy bound(due);
    const uint32_t id = conn->NextCallId();
    WireWriter w;
    w.Put(uint8_t{5});  // a class object
    w.Put(id);
    w.Put(cause);
    w.Put(GUID_NULL);
    w.Put(IID_IUnknown);
    zek::remote::Frame reply;
    if (conn->Invoke(w.bytes(), id, &reply) == RPC_E_DISCONNECTED) ++gaveUp;
  };
  std::thread first(ask, 1001), second(ask, 1002);
  std::vector<std::byte> f;
  ASSERT_EQ(server.Receive(&f, 5000), FrameStatus::Ok);
  ASSERT_EQ(server.Receive(&f, 5000), FrameStatus::Ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // one reads, the other waits
  clock.shift = 20'000'000'000u;  // their bound has passed
  // A reply nobody waits for wakes the one that reads: it leaves, and so does
  // the other.
  WireWriter stray;
  stray.Put(uint8_t{2});
  stray.Put(uint32_t{999999});
  stray.Put(uint64_t{1});
  stray.Put(HRESULT{S_OK});
  ASSERT_EQ(server.Send(stray.bytes()), FrameStatus::Ok);
  first.join();
  second.join();
  EXPECT_EQ(gaveUp.load(), 2);
  ASSERT_TRUE(conn->alive());
  // The server asks the client something: it is answered.
  WireWriter qi;
  qi.Put(uint8_t{4});
  qi.Put(uint32_t{77});
  qi.Put(uint64_t{4242});
  qi.Put(uint64_t{1});
  qi.Put(IID_IUnknown);
  ASSERT_EQ(server.Send(qi.bytes()), FrameStatus::Ok);
  bool answered = false;
  while (!answered && server.Receive(&f, 5000) == FrameStatus::Ok) {
    uint32_t call = 0;
    if (f.size() >= 5 && f[0] == std::byte{2}) std::memcpy(&call, f.data() + 1, sizeof call);
    answered = call == 77;
  }
  EXPECT_TRUE(answered) << "the client no longer reads its server";
}

// Calls larger than the socket's buffers crossing on one connection: a
// client's own call while its server sends it a call of its own. Each side
// reads the other's frame while its own waits to go out, so both are taken
// and answered, and the connection stays; as one way alone.
TEST(RemoteStall, LargeCallsCrossingBothWaysAreBothAnswered) {
  using zek::remote::Connection;
  zek::remote::TransportLimits limits;
  limits.frameDeadlineMs = 5000;
  zek::remote::SetTransportLimitsForTesting(limits);
  struct Restore {
    ~Restore() { zek::remote::SetTransportLimitsForTesting({}); }
  } restore;
  // A call of an object nobody exported (answered with a failure), carrying
  // `padding` bytes more.
  auto call = [](Connection& from, uint64_t causality, size_t padding) {
    WireWriter w;
    zek::remote::PutHeader(w, {zek::remote::Msg::Call, from.NextCallId(), causality});
    w.Put(uint64_t{999});
    w.Put(IID_IDispatch);
    w.Put(uint16_t{7});
    w.Reserve(padding);
    return w.bytes();
  };
  struct Case {
    const char* name;
    size_t clientBytes, serverBytes;
  } cases[] = {
      {"large from the client only", 4u << 20, 100},
      {"large both ways", 4u << 20, 4u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int end = ::dup(fds[0]);  // ends both connections after the case
    auto client = std::make_shared<Connection>(zek::ipc::Socket(fds[0]), "crossing-server");
    auto server = std::make_shared<Connection>(zek::ipc::Socket(fds[1]), std::string());
    // Small buffers: a few hundred KB each way fill them (as on a machine
    // with the usual limits).
    const int small = 64 << 10;
    for (int fd : {end, fds[1]}) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    zek::remote::Track(client);
    zek::remote::Track(server);
    ASSERT_EQ(client->Start(), S_OK);
    ASSERT_EQ(server->Start(), S_OK);
    const auto clientCall = call(*client, 0x1111, c.clientBytes);
    const auto serverCall = call(*server, 0x2222, c.serverBytes);
    auto invoke = [](Connection& on, const std::vector<std::byte>& request) {
      uint32_t id = 0;
      std::memcpy(&id, request.data() + 1, sizeof id);
      zek::remote::Frame reply;
      return on.Invoke(request, id, &reply);
    };
    HRESULT fromClient = E_FAIL, fromServer = E_FAIL;
    std::thread a([&] { fromClient = invoke(*client, clientCall); });
    std::thread b([&] { fromServer = invoke(*server, serverCall); });
    a.join();
    b.join();
    EXPECT_EQ(fromClient, S_OK);
    EXPECT_EQ(fromServer, S_OK);
    EXPECT_TRUE(client->alive());
    EXPECT_TRUE(server->alive());
    ::shutdown(end, SHUT_RDWR);
    ::close(end);
  }
}

}  // namespace
}  // namespace remote_stall
