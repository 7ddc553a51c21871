#pragma once
// A private world for centre tests: configuration, site data and name folders of
// their own, traces captured, settings of a fresh process, and observers served
// on threads of this process.
#include <gtest/gtest.h>
#include <Fendral/ZEKRemoteNotificationCenter.h>
#include <druvelle/testing.h>
#include <pdo/connection.h>
#include <pdo/process.h>
#include <pdo/runloop.h>
#include <pdo/served_name.h>
#include <ipc/socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fendral_test {

inline zek::pdo::StringPtr S(const char* s) { return s ? zek::pdo::Str(s) : nullptr; }

namespace fs = std::filesystem;
using namespace zek::pdo;

// Serves one registered name on a thread; records every notification it gets.
class ThreadObserver {
 public:
  explicit ThreadObserver(std::string name, std::string selector = "handleRemoteNotification:")
      : name_(std::move(name)), selector_(std::move(selector)) {
    Start();
  }
  ~ThreadObserver() { Stop(); }
  void Start() {
    server_ = std::make_unique<ServedName>(name_, [this](Listener& l) {
      l.addHandler(selector_, [this](const std::vector<Id>& a) -> Id {
        std::lock_guard lock(mu_);
        got_.push_back(a.empty() ? nullptr : As<Notification>(a[0]));
        cv_.notify_all();
        return nullptr;
      });
    }, 5.0);
    EXPECT_TRUE(server_->ok()) << name_;
  }
  void Stop() { server_.reset(); }
  // Waits (bounded) until `n` notifications arrived; returns them.
  std::vector<std::shared_ptr<Notification>> WaitFor(size_t n, int seconds = 10) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return got_.size() >= n; });
    return got_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::string name_, selector_;
  std::unique_ptr<ServedName> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Notification>> got_;
};

// Makes a name served by a process that never accepts and whose backlog is
// full (a frozen process): a connect to it waits for room.
class FrozenName {
 public:
  explicit FrozenName(const std::string& name) {
    std::string folder;
    EXPECT_EQ(zek::ipc::NameFolder(&folder), 0);
    std::string path = zek::ipc::NamePath(folder, name);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), a.sun_path);
    listener_ = zek::ipc::Socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(listener_.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_.fd(), 0), 0);
    for (int i = 0; i < 8; ++i) {
      zek::ipc::Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;  // EAGAIN: full
      queued_.push_back(std::move(s));
    }
    ADD_FAILURE() << "the backlog of " << name << " never filled";
  }

 private:
  zek::ipc::Socket listener_;
  std::vector<zek::ipc::Socket> queued_;
};

class CenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("fendral-" + GloballyUniqueString());
    fs::create_directories(root_ / "ipc");
    fs::create_directories(root_ / "site");
    fs::permissions(root_ / "ipc", fs::perms::owner_all, fs::perm_options::replace);
    setenv("ZEK_IPC_DIR", (root_ / "ipc").c_str(), 1);
    setenv("ZEK_SITE_DATA_PATH", (root_ / "site").c_str(), 1);
    config_ = std::make_unique<zek::druvelle::ScopedConfigFolder>();
    ZEKRemoteNotificationCenter::resetForTesting();
    ZEKRemoteNotificationCenter::setMessageDelay(0);
    ZEKRemoteNotificationCenter::setMessageTimeout(5);
    zek::druvelle::StartCapture();
  }
  void TearDown() override {
    zek::druvelle::StopCapture();
    config_.reset();
    ZEKRemoteNotificationCenter::resetForTesting();
    unsetenv("ZEK_IPC_DIR");
    unsetenv("ZEK_SITE_DATA_PATH");
    fs::remove_all(root_);
  }
  std::vector<zek::druvelle::CapturedLine> Lines() { return zek::druvelle::TakeCapture(); }
  // The captured lines of one kind ('T', 'W', 'E') and level, in order.
  static std::vector<std::string> Texts(const std::vector<zek::druvelle::CapturedLine>& lines, char kind, int level) {
    std::vector<std::string> out;
    for (auto& l : lines)
      if (l.kind == kind && l.level == level) out.push_back(l.text);
    return out;
  }
  static bool Has(const std::vector<zek::druvelle::CapturedLine>& lines, char kind, int level, const std::string& text) {
    for (auto& l : lines)
      if (l.kind == kind && l.level == level && l.text == text) return true;
    return false;
  }
  std::string DataFile() const { return (root_ / "site" / "notifydata.txt").string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static DictionaryPtr PerName(ZEKRemoteNotificationCenter& c, const char* name) {
    return c.notificationDictionary() ? As<Dictionary>(c.notificationDictionary()->objectForKey(std::string_view(name)))
                                      : nullptr;
  }
  fs::path root_;
  std::unique_ptr<zek::druvelle::ScopedConfigFolder> config_;
};

// A loopback TCP port free a moment ago (for a bridge of the test's own).
inline int FreePort() {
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

}  // namespace fendral_test
