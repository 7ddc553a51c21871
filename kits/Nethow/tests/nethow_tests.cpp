// The messaging kit's plain functions: before and after initialisation,
// observers at both notification centres (served on threads of this process),
// the message delay, the host name, and the server functions against a
// back-end server program.
#include <Nethow/Nethow.h>
#include <Nethow/testing.h>

#include <Fendral/ZEKRemoteNotificationCenter.h>
#include <druvelle/testing.h>
#include <Pashlow/pashlow.h>
#include <pdo/connection.h>
#include <pdo/process.h>
#include <pdo/runloop.h>
#include <pdo/served_name.h>
#include <zek/testing/child_process.h>

#include <gtest/gtest.h>
#include <ipc/socket.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <functional>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zek::pdo;
using zek::pashlow::ZEKRemoteNotificationStub;

// A centre served on a thread; its registration count is published after
// every pass of its loop.
class CenterThread {
 public:
  explicit CenterThread(std::string name)
      : server_(
            name, [this](Listener& l) { (center_ = std::make_shared<ZEKRemoteNotificationCenter>(false))->serveOn(l); },
            0.05, [this] { count_ = static_cast<int>(center_->observerCount()); }) {
    EXPECT_TRUE(server_.ok()) << name;
  }
  // Waits (bounded) for the count to become `n`.
  int WaitForCount(int n) {
    for (int i = 0; i < 500 && count_ != n; ++i) usleep(10000);
    return count_;
  }

 private:
  std::shared_ptr<ZEKRemoteNotificationCenter> center_;  // made and used on the serving thread
  std::atomic<int> count_{-1};
  ServedName server_;  // last: stops before the centre goes
};

// What the callbacks saw: "<name>|<sender>|<KEY value>".
std::vector<std::string> g_seen;
void* g_kept = nullptr;

void Record(void* handle) {
  auto note = As<Notification>(static_cast<Object*>(handle)->self());
  std::string line = note->name()->utf8() + "|" + (note->object() ? note->object()->descriptionUtf8() : "(nil)");
  if (note->userInfo())
    if (auto v = As<String>(note->userInfo()->objectForKey(std::string_view("KEY")))) line += "|" + v->utf8();
  g_seen.push_back(line);
}

void RecordAndKeep(void* handle) {
  Record(handle);
  g_kept = Nethow_retain_object(handle);
}

class NethowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("nethow-" + GloballyUniqueString());
    fs::create_directories(root_ / "ipc");
    fs::permissions(root_ / "ipc", fs::perms::owner_all, fs::perm_options::replace);
    setenv("ZEK_IPC_DIR", (root_ / "ipc").c_str(), 1);
    SetHostNameForTesting("here");
    config_ = std::make_unique<zek::druvelle::ScopedConfigFolder>();
    config_->Write("servers", 1, "DOMAIN_LIST=D1\nD1.HOST_LIST=here\nGLOBAL_NOTIFICATION_SERVER=here:GTAG\n");
    ZEKRemoteNotificationCenter::resetForTesting();
    ZEKRemoteNotificationCenter::setMessageDelay(0);
    ZEKRemoteNotificationCenter::setMessageTimeout(5);
    zek::pashlow::ResetForTesting();
    g_seen.clear();
    zek::druvelle::StartCapture();
  }
  void TearDown() override {
    Nethow_term();
    zek::druvelle::StopCapture();
    zek::pashlow::ResetForTesting();
    config_.reset();
    ZEKRemoteNotificationCenter::resetForTesting();
    SetHostNameForTesting(std::nullopt);
    unsetenv("ZEK_IPC_DIR");
    fs::remove_all(root_);
  }
  // Error lines "<tag>: <text>" at `level`.
  static std::vector<std::string> Errors(int level) {
    std::vector<std::string> out;
    for (auto& l : zek::druvelle::TakeCapture())
      if (l.kind == 'E' && l.level == level) out.push_back(l.tag + ": " + l.text);
    return out;
  }
  // Serves incoming messages until `n` callbacks were seen (bounded).
  static size_t WaitSeen(size_t n) {
    for (int i = 0; i < 200 && g_seen.size() < n; ++i) Nethow_wait_for_do_msg(0.05);
    return g_seen.size();
  }
  fs::path root_;
  std::unique_ptr<zek::druvelle::ScopedConfigFolder> config_;
};

TEST_F(NethowTest, ObserverFunctionsNeedInit) {
  EXPECT_EQ(Nethow_is_init(), 0);
  EXPECT_EQ(Nethow_get_listener(), nullptr);
  EXPECT_EQ(Nethow_notification_add_observer("A", Record, 100), -1);
  EXPECT_EQ(Nethow_notification_remove_observer("A", 101), -1);
  EXPECT_EQ(Nethow_notification_remove_all_observers(100), -1);
  const char* text = "ProcessListener is nil, was Nethow_init() called?";
  EXPECT_EQ(Errors(200), (std::vector<std::string>{std::string("Nethow_notification_add_observer: ") + text,
                                                    std::string("Nethow_notification_remove_observer: ") + text,
                                                    std::string("Nethow_notification_remove_all_observers: ") + text}));
  Nethow_wait_for_do_msg(0.01);  // nothing to serve: returns
  Nethow_term();                 // nothing to end
  EXPECT_EQ(Nethow_is_init(), 0);
}

TEST_F(NethowTest, InitTermAndInitAgain) {
  ASSERT_EQ(Nethow_init("prog"), 0);
  EXPECT_EQ(Nethow_is_init(), 1);
  void* listener = Nethow_get_listener();
  ASSERT_NE(listener, nullptr);
  EXPECT_EQ(Nethow_init("other"), 0);  // already initialised: kept as it is
  EXPECT_EQ(Nethow_get_listener(), listener);
  EXPECT_EQ(zek::pashlow::ZEKProcessName::processName()->name()->utf8(), "here:prog");
  Nethow_term();
  EXPECT_EQ(Nethow_is_init(), 0);
  EXPECT_EQ(Nethow_get_listener(), nullptr);
  ASSERT_EQ(Nethow_init("prog"), 0);  // the name was given back
  Nethow_term();

  // A name a live process serves cannot be published.
  auto taken = Listener::registerName("here:taken");
  ASSERT_TRUE(taken);
  zek::druvelle::TakeCapture();
  EXPECT_EQ(Nethow_init("taken"), -1);
  EXPECT_EQ(Nethow_is_init(), 0);
  EXPECT_EQ(Errors(200), std::vector<std::string>{"\"initWithProcessName failed.\": "});
}

// Two threads of a process starting the kit at once: one listener, and both
// told it is ready.
TEST_F(NethowTest, TwoThreadsInitialisingAtOnceShareOneListener) {
  for (int round = 0; round < 10; ++round) {
    std::atomic<int> waiting{2};
    int32_t results[2] = {-2, -2};
    auto init = [&](int t) {
      --waiting;
      while (waiting > 0) std::this_thread::yield();
      results[t] = Nethow_init("twice");
    };
    std::thread a(init, 0), b(init, 1);
    a.join();
    b.join();
    EXPECT_EQ(results[0], 0) << round;
    EXPECT_EQ(results[1], 0) << round;
    EXPECT_EQ(Nethow_is_init(), 1);
    EXPECT_NE(Nethow_get_listener(), nullptr);
    Nethow_term();
  }
}

TEST_F(NethowTest, ObserversAtBothCentresHearPostsAndTermRemovesThem) {
  CenterThread local("here:ZEKNotificationServer"), global("here:GTAG");
  ASSERT_EQ(Nethow_init("watcher"), 0);
  EXPECT_EQ(Nethow_notification_add_observer("LOCAL", Record, 101), 0);
  EXPECT_EQ(Nethow_notification_add_observer("GLOBAL", RecordAndKeep, 100), 0);
  EXPECT_EQ(Nethow_notification_add_observer("GLOBAL2", Record, 7), 0);  // any code but 101 is global
  EXPECT_EQ(local.WaitForCount(1), 1);
  EXPECT_EQ(global.WaitForCount(2), 2);

  // Posts at each centre; callbacks run only while the loop serves.
  auto info = Dictionary::make();
  info->setObject(Str("v"), "KEY");
  ZEKRemoteNotificationCenter::notificationCenterForCurrentHost()->doPostNotificationName(Str("LOCAL"), Str("s1"), info);
  auto made = Notification::make(Str("GLOBAL"), Str("s2"), info);
  EXPECT_EQ(Nethow_post_global_notification(static_cast<Object*>(made.get())), 0);
  usleep(100000);
  EXPECT_TRUE(g_seen.empty());
  ASSERT_EQ(WaitSeen(2), 2u);
  std::sort(g_seen.begin(), g_seen.end());
  EXPECT_EQ(g_seen, (std::vector<std::string>{"GLOBAL|s2|v", "LOCAL|s1|v"}));
  // The kept notification outlives its call.
  ASSERT_NE(g_kept, nullptr);
  EXPECT_EQ(As<Notification>(static_cast<Object*>(g_kept)->self())->name()->utf8(), "GLOBAL");
  Nethow_release_object(g_kept);
  g_kept = nullptr;

  // Removing one name at one centre.
  EXPECT_EQ(Nethow_notification_remove_observer("GLOBAL2", 100), 0);
  EXPECT_EQ(global.WaitForCount(1), 1);
  EXPECT_EQ(local.WaitForCount(1), 1);
  // Term removes the observers at both centres.
  Nethow_term();
  EXPECT_EQ(global.WaitForCount(0), 0);
  EXPECT_EQ(local.WaitForCount(0), 0);
  EXPECT_EQ(zek::nethow::HeldHandlesForTesting(), 0u);
}

TEST_F(NethowTest, MessageDelayIsRestoredAfterAnObserverCall) {
  CenterThread global("here:GTAG");
  ASSERT_EQ(Nethow_init("delay"), 0);
  for (double delay : {0.5, 0.0}) {
    SCOPED_TRACE(delay);
    ZEKRemoteNotificationStub::delay().setMessageDelayInterval(delay);
    EXPECT_EQ(Nethow_notification_add_observer("N", Record, 100), 0);
    EXPECT_EQ(ZEKRemoteNotificationStub::delay().messageDelayInterval(), delay);
    EXPECT_EQ(Nethow_notification_remove_all_observers(100), 0);
    EXPECT_EQ(ZEKRemoteNotificationStub::delay().messageDelayInterval(), delay);
  }
  // No centre: -1, the delay still restored.
  ZEKRemoteNotificationStub::delay().setMessageDelayInterval(0.5);
  EXPECT_EQ(Nethow_notification_add_observer("N", Record, 101), -1);
  EXPECT_EQ(ZEKRemoteNotificationStub::delay().messageDelayInterval(), 0.5);
}

TEST_F(NethowTest, HostNameNeedsRoomForItsTerminator) {
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(Nethow_get_hostname(buffer, 4), -1);  // "here" and no room for the end
  EXPECT_EQ(Nethow_get_hostname(buffer, 5), 0);
  EXPECT_STREQ(buffer, "here");
  EXPECT_EQ(Nethow_get_hostname(nullptr, 8), -1);
  EXPECT_EQ(Nethow_get_hostname(buffer, 0), -1);
}

TEST_F(NethowTest, PostGlobalNotificationNeedsANotificationAndACentre) {
  EXPECT_EQ(Nethow_post_global_notification(nullptr), -1);
  auto note = Notification::make(Str("N"));
  EXPECT_EQ(Nethow_post_global_notification(static_cast<Object*>(note.get())), -1);
  EXPECT_EQ(Errors(200),
            (std::vector<std::string>{
                "Invalid Parameter: Invalid NIL parameter to Nethow_post_global_notification",
                "Comm Error: Unable to connect to Global Notification Server.  Details of exception are as "
                "follows:\n\tMissing Notification Server: Unable to contact the remote notification server for host here",
                "Comm Error: Cannot connect to notification server.  No notification sent."}));
}

using Program = zek::testing::ChildProcess;

TEST_F(NethowTest, ServerFunctionsReachABackEndServer) {
  fs::path notes = root_ / "notes.txt";
  Program server({ZEK_COMM_TEST_SERVER, "here:BE", notes.string(), "/var/log/be.log"});
  void* protocol = Nethow_get_generic_be_protocol();
  void* stub = nullptr;
  for (int i = 0; i < 500 && !stub; ++i) {
    stub = Nethow_get_stub("client", "here", "BE", protocol);
    if (!stub) usleep(10000);
  }
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(Nethow_get_stub("client", "here", "NOBODY", protocol), nullptr);
  EXPECT_EQ(Nethow_get_stub("client", "elsewhere", "BE", protocol), nullptr);  // other hosts are not reached

  EXPECT_EQ(Nethow_server_are_you_alive(stub), 1);
  char name[64];
  EXPECT_EQ(Nethow_server_log_file_name(stub, name, sizeof name), 0);
  EXPECT_STREQ(name, "/var/log/be.log");
  EXPECT_EQ(Nethow_server_log_file_name(stub, name, 5), 0);  // cut to fit
  EXPECT_STREQ(name, "/var");
  EXPECT_EQ(Nethow_server_set_log_file_size(stub, 4000000000u), 0);
  Nethow_server_set_trace_level(stub, -3);
  Nethow_server_shutdown(stub);
  EXPECT_EQ(server.Wait(), 0);
  std::ifstream in(notes);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{"size 4000000000", "level -3", "shutdown"}));

  // The server has gone: answers of a server that cannot be asked.
  EXPECT_EQ(Nethow_server_are_you_alive(stub), 0);
  EXPECT_EQ(Nethow_server_log_file_name(stub, name, sizeof name), -1);
  Nethow_rem_stub(stub);
  EXPECT_EQ(Nethow_server_set_log_file_size(stub, 1), -1);
  Nethow_release_object(stub);
  EXPECT_EQ(zek::nethow::HeldHandlesForTesting(), 0u);
  void* pool = Nethow_create_autorel_pool();
  EXPECT_EQ(Nethow_retain_object(pool), pool);
  Nethow_release_object(pool);
  EXPECT_EQ(zek::nethow::HeldHandlesForTesting(), 1u);
  Nethow_release_object(pool);
  EXPECT_EQ(zek::nethow::HeldHandlesForTesting(), 0u);
}

TEST_F(NethowTest, ServerFunctionsRefuseANullStub) {
  char name[8] = "kept";
  struct Case {
    const char* function;
    std::function<int32_t()> call;
    int32_t result;
  };
  const Case cases[] = {
      {"Nethow_server_are_you_alive", [] { return Nethow_server_are_you_alive(nullptr); }, 0},
      {"Nethow_server_log_file_name", [&] { return Nethow_server_log_file_name(nullptr, name, 8); }, -1},
      {"Nethow_server_set_log_file_size", [] { return Nethow_server_set_log_file_size(nullptr, 1); }, -1},
      {"Nethow_server_set_trace_level", [] { return Nethow_server_set_trace_level(nullptr, 1), 0; }, 0},
      {"Nethow_server_shutdown", [] { return Nethow_server_shutdown(nullptr), 0; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(Errors(202), std::vector<std::string>{std::string("INVALID PARAMETER: NULL parameter passed to function ") +
                                                     c.function});
  }
  EXPECT_STREQ(name, "kept");
}

// A server process that is stopped (ctrl-Z, a debugger) accepts nothing:
// once its listen queue is full a connect to it waits. Each road of the kit
// that reaches a served name comes back while the server stays stopped.
TEST_F(NethowTest, AStoppedServerWithAFullQueueHoldsNoCallForGood) {
  // The stopped servers: their names are served, nothing is ever accepted,
  // and other clients of theirs have filled their queues.
  std::vector<int> sockets;
  for (const char* served : {"here:BE", "here:GTAG", "here:ZEKNotificationServer"}) {
    const std::string path = zek::ipc::NamePath((root_ / "ipc").string(), served);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockets.push_back(listener);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << served;
    ASSERT_EQ(::listen(listener, 0), 0);
    for (int i = 0; i < 16; ++i) {
      const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ASSERT_GE(s, 0);
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        break;
      }
      sockets.push_back(s);
    }
  }
  struct Road {
    const char* name;
    bool (*call)();  // false: the road was not reached
  };
  const Road roads[] = {
      {"a stub to a back-end server",
       [] { return Nethow_get_stub("client", "here", "BE", Nethow_get_generic_be_protocol()) == nullptr; }},
      {"a post to the global centre",
       [] {
         auto note = Notification::make(Str("N"));
         return Nethow_post_global_notification(static_cast<Object*>(note.get())) == -1;
       }},
      {"an observer at the global centre",
       [] {
         return Nethow_init("global-observer") == 0 &&
                Nethow_notification_add_observer("N", Record, NETHOW_SCOPE_GLOBAL) == -1;
       }},
      {"an observer at this host's centre",
       [] {
         return Nethow_init("local-observer") == 0 &&
                Nethow_notification_add_observer("N", Record, NETHOW_SCOPE_LOCAL) == -1;
       }},
  };
  // One child per road, all at once (each under a name of its own); each is
  // stopped far past any time-out.
  std::vector<pid_t> children;
  for (const Road& road : roads) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(60);
      ::_exit(road.call() ? 0 : 3);
    }
    children.push_back(child);
  }
  for (size_t i = 0; i < children.size(); ++i) {
    int status = 0;
    ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << roads[i].name << ": exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ", signal "
        << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << " (14: it waited on the stopped server until stopped)";
  }
  for (int s : sockets) ::close(s);
}

}  // namespace
