// Another host's names through its bridge program: here the bridge serves
// this host's name folder on the loopback address, and the look-ups name the
// address "127.0.0.1" as the other host.
#include "center_fixture.h"
#include <zek/testing/child_process.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

extern char** environ;

namespace {

using namespace fendral_test;

// The bridge program on a loopback port, for the length of a test.
class Bridge : public zek::testing::ChildProcess {
 public:
  explicit Bridge(int port) : ChildProcess({ZEK_IPC_BRIDGE, "--port", std::to_string(port)}) {}
};

// A TCP connection to the loopback port from `from`; -1 when refused.
int Dial(int port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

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

  // A peer that is neither this host nor a configured one is refused.
  int fd = Dial(port_, "127.0.0.2");
  ASSERT_GE(fd, 0);
  const char hello[] = "\0\x09watch:Far";
  ASSERT_EQ(::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof hello - 1));
  unsigned char answer = 9;
  EXPECT_EQ(::recv(fd, &answer, 1, 0), 1);
  EXPECT_EQ(answer, 2);
  ::close(fd);
}

}  // namespace
