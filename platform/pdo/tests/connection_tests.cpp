// Messages by registered name between threads and processes of one user.
#include <gtest/gtest.h>
#include <pdo/coder.h>
#include <pdo/connection.h>
#include <pdo/process.h>
#include <pdo/runloop.h>
#include <pdo/served_name.h>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include <ipc/socket.h>
#include <win32/clock.h>

namespace {

using namespace zek::pdo;
namespace fs = std::filesystem;

class Names : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pdo-ipc-" + GloballyUniqueString());
    fs::create_directory(dir_);
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    setenv("ZEK_IPC_DIR", dir_.c_str(), 1);
    SetTransportErrorSinkForTesting([this](const std::string& l) {
      std::lock_guard lock(mu_);
      errors_.push_back(l);
    });
  }
  void TearDown() override {
    StopServer();
    SetTransportErrorSinkForTesting(nullptr);
    zek::ipc::SetOwnUidForTesting(std::nullopt);
    unsetenv("ZEK_IPC_DIR");
    fs::remove_all(dir_);
  }
  // Serves `name` on a thread of its own until StopServer.
  void StartServer(const std::string& name, std::function<void(Listener&)> setup) {
    server_ = std::make_unique<ServedName>(name, std::move(setup), 1.0);
    ASSERT_TRUE(server_->ok());
  }
  void StopServer() { server_.reset(); }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  fs::path dir_;
  std::unique_ptr<ServedName> server_;
  std::mutex mu_;
  std::vector<std::string> errors_;
};

TEST_F(Names, RequestsOnewayMessagesAndRefusals) {
  std::atomic<int> oneways{0};
  StartServer("here:Echo", [&](Listener& l) {
    l.addHandler("echo:", [](const std::vector<Id>& a) -> Id { return a.at(0); });
    l.addHandler("count:", [&](const std::vector<Id>&) -> Id {
      ++oneways;
      return nullptr;
    });
    l.addHandler("fail", [](const std::vector<Id>&) -> Id { throw Exception("MyException", "it went wrong"); });
  });
  auto proxy = RootProxyForConnectionWithRegisteredName("here:Echo", "");
  ASSERT_TRUE(proxy);
  auto protocol = std::make_shared<Protocol>(Protocol{"Test", {"count:"}});
  proxy->setProtocolForProxy(protocol);
  auto info = Dictionary::make();
  info->setObject(Array::make({Str("x"), Number::make(4)}), Str("k"));
  EXPECT_TRUE(proxy->send("echo:", {info})->isEqual(*info));
  EXPECT_EQ(proxy->send("echo:", {nullptr}), nullptr);  // nil travels as nil
  proxy->send("count:", {});
  proxy->send("count:", {});
  EXPECT_EQ(proxy->send("echo:", {Str("after")})->descriptionUtf8(), "after");  // served in order
  EXPECT_EQ(oneways, 2);
  try {
    proxy->send("fail", {});
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "MyException");
    EXPECT_EQ(e.reason(), "it went wrong");
  }
  try {
    proxy->send("unknown:", {});
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), kUnknownMessageException);
  }
  EXPECT_EQ(RootProxyForConnectionWithRegisteredName("here:Nobody", ""), nullptr);
  EXPECT_EQ(RootProxyForConnectionWithRegisteredName("here:Echo", "some-other-host"), nullptr);
}

TEST_F(Names, ALiveNameIsRefusedAStaleOneReplaced) {
  StartServer("here:Taken", [](Listener&) {});
  int err = 0;
  EXPECT_EQ(Listener::registerName("here:Taken", &err), nullptr);
  EXPECT_EQ(err, EADDRINUSE);
  StopServer();

  // A socket left by a process that ended.
  std::string folder;
  ASSERT_EQ(zek::ipc::NameFolder(&folder), 0);
  std::string path = zek::ipc::NamePath(folder, "here:Stale");
  {
    zek::ipc::Socket s;
    ASSERT_EQ(zek::ipc::Listen(path, &s), 0);
  }
  ASSERT_TRUE(fs::exists(path));
  auto l = Listener::registerName("here:Stale", &err);
  EXPECT_TRUE(l) << err;
  // Names are one file each, whatever they hold.
  EXPECT_EQ(zek::ipc::NamePath("/f", "a/../b c"), "/f/a%2F..%2Fb%20c");
  EXPECT_EQ(zek::ipc::NamePath("/f", ".."), "/f/%2E.");
}

TEST_F(Names, APeerOfAnotherUserIsRefusedBothWays) {
  StartServer("here:Private", [](Listener& l) {
    l.addHandler("ping", [](const std::vector<Id>&) -> Id { return Str("pong"); });
  });
  std::string folder;
  ASSERT_EQ(zek::ipc::NameFolder(&folder), 0);
  std::string path = zek::ipc::NamePath(folder, "here:Private");
  // Seen as another user (the seam is process-wide, so both ends see it): the
  // folder is not ours, so names are neither reached nor registered ...
  zek::ipc::SetOwnUidForTesting(geteuid() + 1);
  EXPECT_EQ(Connection::connectionWithRegisteredName("here:Private", ""), nullptr);
  int err = 0;
  EXPECT_EQ(Listener::registerName("here:Other", &err), nullptr);
  EXPECT_EQ(err, EPERM);
  // ... and a peer that reaches the socket anyway is refused as it is accepted.
  zek::ipc::Socket raw(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(connect(raw.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto c = std::make_shared<Connection>(raw.Release(), "here:Private");
  c->setReplyTimeout(10);
  EXPECT_THROW(c->sendRequest("ping", {}), Exception);
  // The reply times out after 10 ms, maybe before the server took the peer on
  // a loaded machine: keep the seam until its refusal is logged.
  auto errors = Errors();
  for (int i = 0; errors.empty() && i < 1000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    errors = Errors();
  }
  zek::ipc::SetOwnUidForTesting(std::nullopt);
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().find("another user"), std::string::npos) << errors.back();
  // Its own user is served as before.
  EXPECT_EQ(Connection::connectionWithRegisteredName("here:Private", "")->sendRequest("ping", {})->descriptionUtf8(),
            "pong");
}

TEST_F(Names, BadFramesCloseTheConnectionWithAnErrorLine) {
  StartServer("here:Strict", [](Listener& l) {
    l.addHandler("ping", [](const std::vector<Id>&) -> Id { return Str("pong"); });
  });
  std::string folder;
  ASSERT_EQ(zek::ipc::NameFolder(&folder), 0);
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    const char* line;
  };
  const Case cases[] = {
      {"over the limit", {0x01, 0x00, 0x00, 0x02}, "over the limit"},  // 32 MiB announced
      {"garbage", {0x03, 0x00, 0x00, 0x00, 0xde, 0xad, 0xbe}, "Bad frame"},
      {"reply sent to a server", {0x09, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0}, "Unexpected reply"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    zek::ipc::Socket s;
    ASSERT_EQ(zek::ipc::Connect(zek::ipc::NamePath(folder, "here:Strict"), &s), 0);
    ASSERT_EQ(write(s.fd(), c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    char b;
    EXPECT_EQ(read(s.fd(), &b, 1), 0);  // closed by the server
    auto errors = Errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().find(c.line), std::string::npos) << errors.back();
  }
  // The server still serves others.
  auto c = Connection::connectionWithRegisteredName("here:Strict", "");
  EXPECT_EQ(c->sendRequest("ping", {})->descriptionUtf8(), "pong");
}

TEST_F(Names, PeersThatNeverAnswerOrReadTimeOut) {
  std::string folder;
  ASSERT_EQ(zek::ipc::NameFolder(&folder), 0);
  zek::ipc::Socket listener;
  ASSERT_EQ(zek::ipc::Listen(zek::ipc::NamePath(folder, "here:Silent"), &listener), 0);
  auto c = Connection::connectionWithRegisteredName("here:Silent", "");
  ASSERT_TRUE(c);
  c->setReplyTimeout(1);
  c->setRequestTimeout(1);
  try {
    c->sendRequest("ping", {});
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), kPortTimeoutException);
  }
  EXPECT_TRUE(c->isValid());  // the deadline failed the request, not the connection
  // Nobody reads: one-way sends fill the socket, then time out.
  auto d = Connection::connectionWithRegisteredName("here:Silent", "");
  d->setRequestTimeout(1);
  auto big = Data::make(std::vector<uint8_t>(1 << 20, 7));
  try {
    for (int i = 0; i < 64; ++i) d->sendOneway("take:", {big});
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), kPortTimeoutException);
  }
  // A lost peer.
  auto e = Connection::connectionWithRegisteredName("here:Silent", "");
  listener.Close();
  zek::ipc::Socket accepted;  // the queued connection goes with the listener
  try {
    for (int i = 0; i < 3; ++i) e->sendRequest("ping", {});
    ADD_FAILURE();
  } catch (const Exception& x) {
    EXPECT_EQ(x.name(), kConnectionLostException);
  }
}

// A reply that misses its deadline fails that request only: the connection
// (and every proxy on it) goes on, the late reply is never taken for the next
// request's, and a frame cut at its own deadline still ends the connection.
TEST_F(Names, AReplyPastItsDeadlineFailsThatRequestOnly) {
  std::string folder;
  ASSERT_EQ(zek::ipc::NameFolder(&folder), 0);
  zek::ipc::Socket listener;
  ASSERT_EQ(zek::ipc::Listen(zek::ipc::NamePath(folder, "here:Late"), &listener), 0);
  auto c = Connection::connectionWithRegisteredName("here:Late", "");
  ASSERT_TRUE(c);
  c->setReplyTimeout(0.5);
  zek::ipc::Socket accepted;
  ASSERT_EQ(zek::ipc::Accept(listener, &accepted), 0);
  std::thread server([&accepted] {
    zek::ipc::FrameChannel frames(std::move(accepted));
    auto reply = [&frames](int32_t seq, const char* text) {
      Encoder e;
      e.encodeInt32(3);  // a reply
      e.encodeInt32(seq);
      e.encodeObject(Str(text));
      return frames.Send(e.bytes()) == zek::ipc::FrameStatus::Ok;
    };
    auto seqOf = [&frames](int32_t* seq) {
      std::vector<std::byte> bytes;
      if (frames.Receive(&bytes, 10000) != zek::ipc::FrameStatus::Ok) return false;
      Decoder d(bytes);
      d.decodeInt32();
      *seq = d.decodeInt32();
      return true;
    };
    int32_t first = 0, second = 0;
    if (!seqOf(&first)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    if (!reply(first, "late") || !seqOf(&second) || !reply(second, "pong")) return;
    // Half a frame, then silence: the frame's own deadline ends the connection.
    int32_t third = 0;
    if (!seqOf(&third)) return;
    const unsigned char half[] = {100, 0, 0, 0, 1};
    (void)::send(frames.fd(), half, sizeof half, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::seconds(13));
  });
  try {
    c->sendRequest("ping", {});
    ADD_FAILURE() << "answered in time";
  } catch (const Exception& x) {
    EXPECT_EQ(x.name(), kPortTimeoutException);
  }
  EXPECT_TRUE(c->isValid());
  c->setReplyTimeout(5);
  EXPECT_EQ(c->sendRequest("ping", {})->descriptionUtf8(), "pong");
  c->setReplyTimeout(0.5);
  try {
    c->sendRequest("ping", {});
    ADD_FAILURE() << "answered";
  } catch (const Exception& x) {
    EXPECT_EQ(x.name(), kPortTimeoutException);
  }
  EXPECT_FALSE(c->isValid());
  c.reset();
  server.join();
}

// A peer that answers a request with other frames (replies to no request of
// this one) keeps coming, and none of them restarts the wait: the reply has
// one deadline.
TEST_F(Names, AReplysDeadlineIsNotRestartedByOtherFrames) {
  std::string folder;
  ASSERT_EQ(zek::ipc::NameFolder(&folder), 0);
  zek::ipc::Socket listener;
  ASSERT_EQ(zek::ipc::Listen(zek::ipc::NamePath(folder, "here:Chatty"), &listener), 0);
  auto c = Connection::connectionWithRegisteredName("here:Chatty", "");
  ASSERT_TRUE(c);
  c->setReplyTimeout(1);
  zek::ipc::Socket accepted;
  ASSERT_EQ(zek::ipc::Accept(listener, &accepted), 0);
  std::atomic<bool> ended{false};
  std::atomic<int> sent{0};
  std::thread chatter([&] {
    zek::ipc::FrameChannel frames(std::move(accepted));
    Encoder e;
    e.encodeInt32(3);  // a reply
    e.encodeInt32(999999);  // to no request made
    e.encodeObject(nullptr);
    for (int i = 0; i < 40 && !ended; ++i, ++sent) {
      if (frames.Send(e.bytes()) != zek::ipc::FrameStatus::Ok) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  try {
    c->sendRequest("ping", {});
    ADD_FAILURE() << "answered";
  } catch (const Exception& x) {
    EXPECT_EQ(x.name(), kPortTimeoutException);
  }
  ended = true;
  chatter.join();
  EXPECT_LT(sent.load(), 12) << "each frame restarted the reply's wait";
}

// A handler may stop its listener, or turn the loop while its own peer goes
// away: the connection it serves outlives it, and no reply goes out through a
// connection that was let go meanwhile.
TEST_F(Names, AConnectionOutlivesTheHandlerServingIt) {
  std::atomic<bool> peerGone{false};
  StartServer("here:Fickle", [&](Listener& l) {
    Listener* me = &l;
    l.addHandler("stop", [me](const std::vector<Id>&) -> Id {
      me->invalidate();
      return Str("stopped");
    });
    l.addHandler("wait", [&peerGone](const std::vector<Id>&) -> Id {
      auto& loop = RunLoop::current();
      for (int i = 0; !peerGone && i < 10000; ++i) loop.runOnce(kConnectionReplyMode, RunLoop::DeadlineAfter(0.001));
      // Passes after the peer has closed: one that served this connection
      // would see it closed and let it go under this handler.
      for (int i = 0; i < 20; ++i) loop.runOnce(kConnectionReplyMode, RunLoop::DeadlineAfter(0.001));
      return Str("late");
    });
    l.addHandler("ping", [](const std::vector<Id>&) -> Id { return Str("pong"); });
  });

  auto waiting = Connection::connectionWithRegisteredName("here:Fickle", "");
  ASSERT_TRUE(waiting);
  waiting->setReplyTimeout(0.2);
  EXPECT_THROW(waiting->sendRequest("wait", {}), Exception);
  waiting.reset();  // closes the peer while the handler still turns the loop
  peerGone = true;
  // The server goes on serving, on a new connection and on an older one.
  auto other = Connection::connectionWithRegisteredName("here:Fickle", "");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->sendRequest("ping", {})->descriptionUtf8(), "pong");
  EXPECT_EQ(other->sendRequest("ping", {})->descriptionUtf8(), "pong");

  try {
    other->sendRequest("stop", {});
    ADD_FAILURE() << "answered through a stopped listener";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), kConnectionLostException);
  }
  EXPECT_EQ(Connection::connectionWithRegisteredName("here:Fickle", ""), nullptr);
}

// A peer that starts a frame and trickles the rest holds up no other client,
// and is dropped once its frame is not whole a deadline after its first byte
// (each byte inside the time, the frame not). The loop runs on this thread.
TEST_F(Names, ASlowPeerStallsNoOneAndIsDroppedAtItsFrameDeadline) {
  zek::ManualClock clock;
  zek::ScopedClock scoped(clock);
  auto listener = Listener::registerName("here:Busy");
  ASSERT_TRUE(listener);
  listener->setTimeout(1.0);
  listener->addHandler("ping", [](const std::vector<Id>&) -> Id { return Str("pong"); });
  auto& loop = RunLoop::current();
  auto turn = [&] { loop.runOnce(kDefaultRunLoopMode, RunLoop::DeadlineAfter(0.001)); };
  std::string folder;
  ASSERT_EQ(zek::ipc::NameFolder(&folder), 0);
  zek::ipc::Socket slow;
  ASSERT_EQ(zek::ipc::Connect(zek::ipc::NamePath(folder, "here:Busy"), &slow), 0);
  const unsigned char start[] = {100, 0, 0, 0, 1};
  ASSERT_EQ(write(slow.fd(), start, sizeof start), ssize_t(sizeof start));
  while (listener->connectionCount() == 0) turn();
  for (int i = 0; i < 5; ++i) turn();
  clock.Advance(600);
  ASSERT_EQ(write(slow.fd(), start, 1), 1);

  std::atomic<bool> done{false};
  std::string answer;
  std::shared_ptr<Connection> good;
  std::thread client([&] {
    good = Connection::connectionWithRegisteredName("here:Busy", "");
    answer = good->sendRequest("ping", {})->descriptionUtf8();
    done = true;
  });
  while (!done) turn();
  client.join();
  EXPECT_EQ(answer, "pong");
  EXPECT_EQ(listener->connectionCount(), 2u);  // the slow peer is still there
  EXPECT_TRUE(Errors().empty());

  clock.Advance(600);
  char b;
  while (recv(slow.fd(), &b, 1, MSG_DONTWAIT) != 0) turn();  // closed by the server
  auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("stopped in the middle of a frame"), std::string::npos) << errors[0];
  listener->invalidate();
}


// Larger than a socket's buffers: a reply the peer does not read stays part-sent.
constexpr size_t kBulkyReplyBytes = 2u << 20;

void AddBulkyHandlers(Listener& l) {
  l.addHandler("blob", [](const std::vector<Id>&) -> Id { return Data::make(std::vector<uint8_t>(kBulkyReplyBytes, 9)); });
  l.addHandler("ping", [](const std::vector<Id>&) -> Id { return Str("pong"); });
}

// A request as a client frames it (kind 2), with no arguments.
std::vector<std::byte> RawRequest(uint32_t seq, const std::string& message) {
  Encoder e;
  e.encodeInt32(2);
  e.encodeInt32(static_cast<int32_t>(seq));
  e.encodeObject(Str(message));
  e.encodeInt32(0);
  return e.bytes();
}

// A peer that asks for large replies and reads none holds up no other client
// of the loop: its reply waits for room on its own, and its further requests
// are left unread meanwhile. Once it reads, every reply comes whole and in order.
TEST_F(Names, APeerThatDoesNotReadItsRepliesStallsNoOne) {
  StartServer("here:Bulky", AddBulkyHandlers);
  std::string folder;
  ASSERT_EQ(zek::ipc::NameFolder(&folder), 0);
  zek::ipc::Socket s;
  ASSERT_EQ(zek::ipc::Connect(zek::ipc::NamePath(folder, "here:Bulky"), &s), 0);
  zek::ipc::FrameChannel peer(std::move(s));
  constexpr uint32_t kAsked = 10;
  for (uint32_t seq = 1; seq <= kAsked; ++seq) ASSERT_EQ(peer.Send(RawRequest(seq, "blob")), zek::ipc::FrameStatus::Ok);
  pollfd started{peer.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&started, 1, 5000), 1) << "no reply began";

  auto other = Connection::connectionWithRegisteredName("here:Bulky", "");
  ASSERT_TRUE(other);
  other->setReplyTimeout(3);  // generous: nothing should hold the loop at all
  try {
    EXPECT_EQ(other->sendRequest("ping", {})->descriptionUtf8(), "pong");
    EXPECT_EQ(other->sendRequest("ping", {})->descriptionUtf8(), "pong");
  } catch (const Exception& e) {
    ADD_FAILURE() << "another client was not answered while a peer did not read: " << e.name() << " " << e.reason();
  }
  int unread = 0;
  ASSERT_EQ(ioctl(peer.fd(), SIOCOUTQ, &unread), 0);
  EXPECT_GT(unread, 0) << "the server took every request and holds all their replies";

  for (uint32_t seq = 1; seq <= kAsked + 1; ++seq) {
    if (seq > kAsked) {
      ASSERT_EQ(peer.Send(RawRequest(seq, "ping")), zek::ipc::FrameStatus::Ok);
    }
    std::vector<std::byte> bytes;
    ASSERT_EQ(peer.Receive(&bytes, 5000), zek::ipc::FrameStatus::Ok) << "reply " << seq;
    Decoder d(bytes);
    EXPECT_EQ(d.decodeInt32(), 3);  // a reply
    EXPECT_EQ(d.decodeInt32(), static_cast<int32_t>(seq));
    Id result = d.decodeObject();
    if (seq > kAsked) {
      EXPECT_EQ(result->descriptionUtf8(), "pong");
    } else {
      auto data = As<Data>(result);
      ASSERT_TRUE(data) << "reply " << seq;
      EXPECT_EQ(data->size(), kBulkyReplyBytes);
    }
  }
  EXPECT_TRUE(Errors().empty());
}

// A reply its peer has not taken whole within the deadline, counted from when
// the socket first had no room, drops that peer with an error line.
TEST_F(Names, APeerThatDoesNotTakeItsReplyIsDroppedAtTheDeadline) {
  StartServer("here:Stuck", [](Listener& l) {
    l.setTimeout(0.5);
    AddBulkyHandlers(l);
  });
  std::string folder;
  ASSERT_EQ(zek::ipc::NameFolder(&folder), 0);
  zek::ipc::Socket s;
  ASSERT_EQ(zek::ipc::Connect(zek::ipc::NamePath(folder, "here:Stuck"), &s), 0);
  zek::ipc::FrameChannel peer(std::move(s));
  for (uint32_t seq = 1; seq <= 3; ++seq) ASSERT_EQ(peer.Send(RawRequest(seq, "blob")), zek::ipc::FrameStatus::Ok);
  auto reported = [&] {
    for (auto& line : Errors())
      if (line.find("did not take its reply in time") != std::string::npos) return true;
    return false;
  };
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !reported() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(reported());
  // The server has closed its end (a reset: it left requests unread).
  std::vector<char> sink(1 << 16);
  ssize_t got = 1;
  for (pollfd p{peer.fd(), POLLIN, 0}; got > 0 && poll(&p, 1, 5000) == 1;) got = recv(peer.fd(), sink.data(), sink.size(), 0);
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got;
}

// A reply's deadline runs from when its peer last read: a peer reading a reply
// many times larger than the socket, at a slow steady pace for several
// deadlines, gets it whole (POLLOUT comes only once most of the socket is read;
// a deadline from the first full socket dropped it). One that reads part and
// then stops is still dropped, a deadline after it stopped.
TEST_F(Names, APeerReadingALargeReplySlowlyGetsItWhole) {
  constexpr size_t kLarge = 6u << 20;
  StartServer("here:Slow", [](Listener& l) {
    l.setTimeout(2.0);  // the whole reply takes twice that at least
    l.addHandler("large", [](const std::vector<Id>&) -> Id { return Data::make(std::vector<uint8_t>(kLarge, 5)); });
  });
  std::string folder;
  ASSERT_EQ(zek::ipc::NameFolder(&folder), 0);
  auto ask = [&](zek::ipc::Socket* s) {
    ASSERT_EQ(zek::ipc::Connect(zek::ipc::NamePath(folder, "here:Slow"), s), 0);
    auto request = RawRequest(1, "large");
    unsigned char length[4] = {static_cast<unsigned char>(request.size()), 0, 0, 0};
    ASSERT_EQ(write(s->fd(), length, 4), 4);
    ASSERT_EQ(write(s->fd(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
  };
  auto frameLength = [](const std::vector<std::byte>& b) {
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
  };
  // Reads `upTo` bytes (SIZE_MAX: one frame) at about 1.6 MB a second (4 s
  // for the whole reply), or until the server ends the connection.
  auto readSlowly = [&](int fd, size_t upTo, std::vector<std::byte>* into) {
    std::vector<std::byte> chunk(8192);
    while (into->size() < upTo) {
      if (upTo == SIZE_MAX && into->size() >= 4) upTo = 4 + size_t{frameLength(*into)};
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) break;
      ssize_t n = recv(fd, chunk.data(), std::min(chunk.size(), upTo - into->size()), 0);
      if (n <= 0) break;
      into->insert(into->end(), chunk.begin(), chunk.begin() + n);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };

  zek::ipc::Socket slow;
  ASSERT_NO_FATAL_FAILURE(ask(&slow));
  std::vector<std::byte> got;
  readSlowly(slow.fd(), SIZE_MAX, &got);  // until the server has nothing more
  ASSERT_GE(got.size(), 4u);
  ASSERT_EQ(got.size(), 4u + frameLength(got)) << "the reply was cut: the peer was dropped although it read";
  const std::vector<std::byte> body(got.begin() + 4, got.end());
  Decoder d(body);
  EXPECT_EQ(d.decodeInt32(), 3);  // a reply
  EXPECT_EQ(d.decodeInt32(), 1);
  auto data = As<Data>(d.decodeObject());
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), kLarge);
  EXPECT_TRUE(Errors().empty());
  // Reads part, then stops: dropped a deadline after its last read.
  zek::ipc::Socket stops;
  ASSERT_NO_FATAL_FAILURE(ask(&stops));
  std::vector<std::byte> part;
  readSlowly(stops.fd(), 1u << 20, &part);
  ASSERT_EQ(part.size(), 1u << 20);
  auto reported = [&] {
    for (auto& line : Errors())
      if (line.find("did not take its reply in time") != std::string::npos) return true;
    return false;
  };
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !reported() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(reported());
}

// Out of descriptors, a listener that stays readable is left alone for a
// moment instead of being tried again on every pass (the loop would spin), and
// accepts again once descriptors are back.
TEST_F(Names, AListenerOutOfDescriptorsBacksOffAndServesAgain) {
  auto listener = Listener::registerName("here:Full");
  ASSERT_TRUE(listener);
  listener->addHandler("ping", [](const std::vector<Id>&) -> Id { return Str("pong"); });
  auto& loop = RunLoop::current();
  std::string folder;
  ASSERT_EQ(zek::ipc::NameFolder(&folder), 0);
  zek::ipc::Socket queued;  // waits while the server has no descriptor for it
  ASSERT_EQ(zek::ipc::Connect(zek::ipc::NamePath(folder, "here:Full"), &queued), 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::atoi(e.path().filename().c_str()));
  rlimit few = saved;
  few.rlim_cur = static_cast<rlim_t>(highest) + 8;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  std::vector<int> held;
  for (int fd; (fd = dup(0)) >= 0;) held.push_back(fd);
  int passes = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300); std::chrono::steady_clock::now() < end;) {
    loop.runOnce(kDefaultRunLoopMode, RunLoop::DeadlineAfter(0.05));
    ++passes;
  }
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_LT(passes, 50) << "the loop spun on the readable listener";

  std::atomic<bool> done{false};
  std::string answer;
  std::thread client([&] {
    try {
      answer = Connection::connectionWithRegisteredName("here:Full", "")->sendRequest("ping", {})->descriptionUtf8();
    } catch (const Exception&) {
    }
    done = true;
  });
  for (int i = 0; i < 5000 && !done; ++i) loop.runOnce(kDefaultRunLoopMode, RunLoop::DeadlineAfter(0.002));
  client.join();
  EXPECT_EQ(answer, "pong");
  listener->invalidate();
}

// A send that finds no room before its deadline, none of its frame gone,
// fails that call alone: the other proxies of the connection send on, and the
// peer reads their frames whole.
TEST(SharedConnection, ASendTimingOutBeforeItBeganFailsThatCallOnly) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int filler = ::dup(fds[0]);
  auto c = std::make_shared<Connection>(fds[0], "peer");
  c->setRequestTimeout(0.2);
  auto protocol = std::make_shared<const Protocol>(Protocol{"P", {"note:"}});
  auto first = std::make_shared<Proxy>(c), second = std::make_shared<Proxy>(c);
  first->setProtocolForProxy(protocol);
  second->setProtocolForProxy(protocol);
  // The peer is busy elsewhere: its socket full to the last byte.
  char b = 0;
  size_t filled = 0;
  while (::send(filler, &b, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) ++filled;
  try {
    first->send("note:", {Str("x")});
    ADD_FAILURE() << "no room, and no time-out";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), kPortTimeoutException);
  }
  EXPECT_TRUE(c->isValid());
  std::vector<char> sink(1 << 16);
  size_t drained = 0;
  while (drained < filled) {
    ssize_t n = ::recv(fds[1], sink.data(), std::min(sink.size(), filled - drained), MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ASSERT_EQ(drained, filled);
  EXPECT_EQ(::recv(fds[1], sink.data(), 1, MSG_DONTWAIT), -1) << "bytes of the timed-out frame went";
  try {
    second->send("note:", {Str("y")});
  } catch (const Exception& e) {
    ADD_FAILURE() << "the other proxy's send failed: " << e.name() << " " << e.reason();
  }
  zek::ipc::FrameChannel peer{zek::ipc::Socket(fds[1])};
  std::vector<std::byte> frame;
  ASSERT_EQ(peer.Receive(&frame, 1000), zek::ipc::FrameStatus::Ok);
  Decoder d(frame);
  EXPECT_EQ(d.decodeInt32(), 1);  // one-way
  d.decodeInt32();
  EXPECT_EQ(As<String>(d.decodeObject())->utf8(), "note:");
  EXPECT_EQ(d.decodeInt32(), 1);
  EXPECT_EQ(As<String>(d.decodeObject())->utf8(), "y");
  ::close(filler);
}

// Frames still arriving hold memory on every connection at once: past the
// process's bound, the connection whose frame would take them over it is
// dropped, and one that ends gives its part back.
TEST_F(Names, FramesUnderWayAreBoundTogether) {
  zek::ManualClock clock;  // no frame deadline passes while it runs
  zek::ScopedClock scoped(clock);
  // Every connection here is this process's: its share is the whole.
  Listener::SetFrameBytesUnderWayForTesting(3u << 20, 3u << 20);
  auto listener = Listener::registerName("here:Many");
  ASSERT_TRUE(listener);
  listener->addHandler("ping", [](const std::vector<Id>&) -> Id { return Str("pong"); });
  auto& loop = RunLoop::current();
  auto turn = [&] { loop.runOnce(kDefaultRunLoopMode, RunLoop::DeadlineAfter(0.002)); };
  std::string folder;
  ASSERT_EQ(zek::ipc::NameFolder(&folder), 0);
  // Each begins a 4 MiB frame: its first step of room is 1 MiB.
  auto begin = [&](zek::ipc::Socket* s) {
    ASSERT_EQ(zek::ipc::Connect(zek::ipc::NamePath(folder, "here:Many"), s), 0);
    const unsigned char start[] = {0, 0, 0x40, 0, 1};
    ASSERT_EQ(write(s->fd(), start, sizeof start), ssize_t(sizeof start));
    const size_t before = listener->connectionCount() + Errors().size();
    for (int i = 0; i < 2000 && listener->connectionCount() + Errors().size() == before; ++i) turn();
    for (int i = 0; i < 5; ++i) turn();
  };
  zek::ipc::Socket a, b, c, d, e;
  begin(&a);
  begin(&b);
  begin(&c);
  EXPECT_EQ(listener->connectionCount(), 3u);
  EXPECT_TRUE(Errors().empty());
  begin(&d);
  EXPECT_EQ(listener->connectionCount(), 3u) << "past the bound, and kept";
  auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("frames under way"), std::string::npos) << errors[0];
  a.Close();
  for (int i = 0; i < 2000 && listener->connectionCount() > 2; ++i) turn();
  begin(&e);
  EXPECT_EQ(listener->connectionCount(), 3u) << "what the ended one held was not given back";
  EXPECT_EQ(Errors().size(), 1u);
  // Whole frames are served meanwhile.
  std::atomic<bool> done{false};
  std::string answer;
  std::thread client([&] {
    try {
      answer = Connection::connectionWithRegisteredName("here:Many", "")->sendRequest("ping", {})->descriptionUtf8();
    } catch (const Exception&) {
    }
    done = true;
  });
  for (int i = 0; i < 5000 && !done; ++i) turn();
  client.join();
  EXPECT_EQ(answer, "pong");
  listener->invalidate();
  listener.reset();
  Listener::SetFrameBytesUnderWayForTesting(0);
  clock.Advance(60000);  // the frame deadlines' checks fire, and find nothing
  for (int i = 0; i < 1000 && loop.pendingPerforms() > 0; ++i) turn();
  EXPECT_EQ(loop.pendingPerforms(), 0u);
}

// One client that holds frames under way on many connections (a header and a
// byte on each take a step of room) holds no more than its process's share of
// the bound: another client's frames, large ones too, are still served.
TEST_F(Names, OneClientHoldsOnlyItsShareOfTheFramesUnderWay) {
  Listener::SetFrameBytesUnderWayForTesting(16u << 20);  // a share of 8 MiB each
  std::atomic<int> got{0};
  StartServer("here:Share", [&](Listener& l) {
    l.addHandler("note:", [&](const std::vector<Id>&) -> Id {
      ++got;
      return nullptr;
    });
  });
  std::string folder;
  ASSERT_EQ(zek::ipc::NameFolder(&folder), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = zek::ipc::NamePath(folder, "here:Share");
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The other client: 17 connections, each a 16 MiB frame's header and one
  // byte, held until it is killed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < 17; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      const unsigned char start[] = {0, 0, 0, 1, 7};
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::write(fd, start, sizeof start) != ssize_t(sizeof start))
        ::_exit(1);
    }
    [[maybe_unused]] ssize_t n = ::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  for (int i = 0; i < 500 && Errors().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its other connections read too
  auto proxy = RootProxyForConnectionWithRegisteredName("here:Share", "");
  ASSERT_TRUE(proxy);
  proxy->setProtocolForProxy(std::make_shared<Protocol>(Protocol{"P", {"note:"}}));
  std::string failed;
  for (size_t size : {size_t(100), size_t(300) << 10, size_t(2) << 20}) {
    try {
      proxy->send("note:", {Str(std::string(size, 'x'))});
    } catch (const Exception& e) {
      failed += std::to_string(size) + " bytes: " + e.name() + " " + e.reason() + "; ";
    }
  }
  for (int i = 0; i < 500 && got < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(got.load(), 3) << failed;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const std::string mine = "from process " + std::to_string(::getpid()) + ":";
  for (const auto& e : Errors()) EXPECT_EQ(e.find(mine), std::string::npos) << e;
  StopServer();
  Listener::SetFrameBytesUnderWayForTesting(0);
}

}  // namespace
