#include <gtest/gtest.h>
#include <ui/notice.h>
#include <ui/window_class.h>
#include <winuser.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

TEST(NoticePort, MessageBoxesReachTheInstalledPortAndTheDefaultPrints) {
  zek::ui::RecordingNoticePort port;
  {
    zek::ui::ScopedNoticePort scope(&port);
    EXPECT_EQ(MessageBoxA(nullptr, "Text\nmore", "Caption", MB_OK), IDOK);
    port.answer = 1;
    EXPECT_EQ(MessageBoxW(nullptr, u"Sure?", u"Ask", MB_YESNO), IDNO);
  }
  auto notices = port.Notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].caption, "Caption");
  EXPECT_EQ(notices[0].text, "Text\nmore");
  EXPECT_EQ(notices[0].buttons, std::vector<std::string>{"OK"});
  EXPECT_EQ(notices[1].buttons, (std::vector<std::string>{"Yes", "No"}));

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBoxA(nullptr, "Shown text", "Shown caption", MB_OK), IDOK);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Shown caption\nShown text\n");
}

TEST(WindowClass, AHoldMakesTheClassOpenInItsSessionOnly) {
  std::string session = "ui-test-" + std::to_string(getpid());
  setenv("ZEK_UI_SESSION", session.c_str(), 1);
  const std::u16string cls = u"Tesquel ImageViewer";
  EXPECT_FALSE(zek::ui::IsWindowClassOpen(cls));
  {
    zek::ui::WindowClassHold hold(cls);
    ASSERT_TRUE(hold.held());
    EXPECT_TRUE(zek::ui::IsWindowClassOpen(cls));
    EXPECT_FALSE(zek::ui::IsWindowClassOpen(u"Other Class"));
    zek::ui::WindowClassHold second(cls);
    EXPECT_FALSE(second.held());
    setenv("ZEK_UI_SESSION", (session + "-other").c_str(), 1);
    EXPECT_FALSE(zek::ui::IsWindowClassOpen(cls));
    setenv("ZEK_UI_SESSION", session.c_str(), 1);
  }
  EXPECT_FALSE(zek::ui::IsWindowClassOpen(cls));
  unsetenv("ZEK_UI_SESSION");
}

namespace {

// A child process that runs `body` (as `uid` when not -1) and then waits until
// it is let go; `body`'s result is its exit status.
class ClassChild {
 public:
  template <typename Body>
  ClassChild(uid_t uid, Body body) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      if (uid != uid_t(-1) && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(90);
      int status = body();
      char c = char(status);
      if (write(ready[1], &c, 1) != 1) _exit(91);
      (void)!read(release[0], &c, 1);
      _exit(status);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char c = 1;
    started_ = pid_ > 0 && read(ready[0], &c, 1) == 1 && c == 0;
    close(ready[0]);
  }
  ~ClassChild() { Finish(); }
  bool started() const { return started_; }
  // Lets the child go; true when it ended with status 0.
  bool Finish() {
    if (pid_ <= 0) return false;
    close(release_);
    int status = 0;
    const bool ok = waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    return ok;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool started_ = false;
};

// Every answer of `checks` checks made from a process of its own.
int CountOpenAnswersInAChild(const std::u16string& cls, int checks) {
  int out[2];
  if (pipe(out) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int open = 0;
    for (int i = 0; i < checks; ++i) open += zek::ui::IsWindowClassOpen(cls) ? 1 : 0;
    _exit(write(out[1], &open, sizeof open) == sizeof open ? 0 : 1);
  }
  close(out[1]);
  int open = -1;
  if (read(out[0], &open, sizeof open) != sizeof open) open = -1;
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return open;
}

}  // namespace

// The holder is a process of its own and is asked far more often than any
// queue of waiting askers would hold, from this process and from another.
TEST(WindowClass, AHeldClassIsOpenHoweverOftenItIsAsked) {
  std::string session = "ui-asked-" + std::to_string(getpid());
  setenv("ZEK_UI_SESSION", session.c_str(), 1);
  const std::u16string cls = u"Tesquel ImageViewer";
  std::unique_ptr<zek::ui::WindowClassHold> kept;
  ClassChild holder(uid_t(-1), [&] {
    kept = std::make_unique<zek::ui::WindowClassHold>(cls);
    if (!kept->held()) return 1;
    // A child forked by the holder that ends its copy of the hold leaves the
    // holder's alone.
    const pid_t child = fork();
    if (child == 0) {
      kept.reset();
      _exit(0);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child ? 0 : 2;
  });
  ASSERT_TRUE(holder.started());
  int open = 0;
  for (int i = 0; i < 100; ++i) open += zek::ui::IsWindowClassOpen(cls) ? 1 : 0;
  EXPECT_EQ(open, 100);
  EXPECT_EQ(CountOpenAnswersInAChild(cls, 100), 100);
  // The holder ends without ending its hold, as a killed viewer would: its
  // file stays, and the class is closed all the same.
  EXPECT_TRUE(holder.Finish());
  EXPECT_FALSE(zek::ui::IsWindowClassOpen(cls));
  unlink(zek::ui::WindowClassLockPath(cls).c_str());
  unsetenv("ZEK_UI_SESSION");
}

// Another local user does what it can against this user's class, before our
// viewer holds it and while it does: it takes the name a listener for the
// class would have, fills that name's queue with connections nobody accepts,
// and tries the class's file. None of it keeps our viewer from holding the
// class or makes a held class look closed.
TEST(WindowClass, AnotherUserCanNeitherTakeNorHideTheClass) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::u16string cls = u"Tesquel ImageViewer";
  for (bool otherFirst : {false, true}) {
    SCOPED_TRACE(otherFirst ? "the other user comes first" : "our viewer comes first");
    std::string session = "ui-other-" + std::to_string(getpid()) + (otherFirst ? "-a" : "-b");
    setenv("ZEK_UI_SESSION", session.c_str(), 1);
    const std::string lockPath = zek::ui::WindowClassLockPath(cls);
    // The abstract socket name of this user's class, as a listener would bind it.
    const std::string name = "zek-window/" + session + "/" + std::to_string(getuid()) + "/Tesquel ImageViewer";
    auto attack = [&] {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path + 1, name.data(), name.size());
      const auto size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (otherFirst) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 || listen(fd, 16) != 0) return 2;
      }
      for (int i = 0; i < 40; ++i) {
        int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (c < 0) return 3;
        (void)!connect(c, reinterpret_cast<sockaddr*>(&addr), size);  // kept open, never accepted
      }
      // The class's file lies in a folder of ours that this user cannot enter.
      if (!lockPath.empty() && open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600) >= 0) return 4;
      return 0;
    };
    std::unique_ptr<ClassChild> other;
    if (otherFirst) other = std::make_unique<ClassChild>(65534, attack);
    EXPECT_FALSE(zek::ui::IsWindowClassOpen(cls));
    {
      zek::ui::WindowClassHold viewer(cls);
      EXPECT_TRUE(viewer.held());
      if (!otherFirst) other = std::make_unique<ClassChild>(65534, attack);
      ASSERT_TRUE(other->started());
      int open = 0;
      for (int i = 0; i < 40; ++i) open += zek::ui::IsWindowClassOpen(cls) ? 1 : 0;
      EXPECT_EQ(open, 40);
    }
    EXPECT_FALSE(zek::ui::IsWindowClassOpen(cls));
    EXPECT_TRUE(other->Finish());
  }
  unsetenv("ZEK_UI_SESSION");
}

// A user whose /tmp/zek-<uid> another user made first runs in a fallback; when
// that user removes it again, the user's later processes still go to the
// fallback: a class an earlier process holds there is open for a later one, so
// no second viewer or server starts beside the first.
TEST(WindowClass, AHoldInTheFallbackStaysSeenOnceTheTakenFolderIsGone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  uid_t user = 49000 + uid_t(getpid() % 1000);
  std::string taken;
  for (;; ++user) {
    taken = "/tmp/zek-" + std::to_string(user);
    if (mkdir(taken.c_str(), 0700) == 0) break;  // made by root: another user's
    ASSERT_EQ(errno, EEXIST);
  }
  char homeTemplate[] = "/tmp/zek-fallback-home-XXXXXX";
  ASSERT_NE(mkdtemp(homeTemplate), nullptr);
  const std::string home = homeTemplate;
  ASSERT_EQ(chown(home.c_str(), user, user), 0);
  const std::string session = "ui-fallback-" + std::to_string(getpid());
  const std::u16string cls = u"Tesquel ImageViewer";
  auto asTheUser = [&] {
    for (const char* v : {"XDG_RUNTIME_DIR", "TMPDIR", "XDG_CACHE_HOME"}) unsetenv(v);
    setenv("HOME", home.c_str(), 1);
    setenv("ZEK_UI_SESSION", session.c_str(), 1);
  };
  {
    ClassChild holder(user, [&] {
      asTheUser();
      // Held until the child is let go.
      return (new zek::ui::WindowClassHold(cls))->held() ? 0 : 2;
    });
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(rmdir(taken.c_str()), 0);  // the other user's folder is gone
    ClassChild checker(user, [&] {
      asTheUser();
      int open = 0;
      for (int i = 0; i < 20; ++i) open += zek::ui::IsWindowClassOpen(cls) ? 1 : 0;
      return open == 20 ? 0 : 3;
    });
    EXPECT_TRUE(checker.started());
    EXPECT_TRUE(checker.Finish());
    EXPECT_TRUE(holder.Finish());
  }
  char fallback[4096] = {};
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const std::string record = home + "/.cache/zek-tmp-" + host + ".link";
  if (readlink(record.c_str(), fallback, sizeof fallback - 1) > 0 && std::string(fallback).rfind(taken + "-", 0) == 0)
    std::filesystem::remove_all(fallback);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  std::filesystem::remove_all(taken, ec);  // made by the user, had the fallback not held
}

// A user whose temporary folder another user took first, and who has no home to
// fall back on, has no folder to hold a class in: every check then answers
// "open", so no second viewer starts on a "not open" that was never asked.
TEST(WindowClass, NoFolderToAskInAnswersOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  uid_t user = 48000 + uid_t(getpid() % 1000);
  std::string taken;
  for (;; ++user) {
    taken = "/tmp/zek-" + std::to_string(user);
    if (mkdir(taken.c_str(), 0700) == 0) break;  // made by root: another user's
    ASSERT_EQ(errno, EEXIST);
  }
  ClassChild child(user, [] {
    for (const char* v : {"XDG_RUNTIME_DIR", "TMPDIR", "XDG_CACHE_HOME"}) unsetenv(v);
    setenv("HOME", "/proc/no-such-home", 1);
    if (!zek::ui::WindowClassLockPath(u"Tesquel ImageViewer").empty()) return 2;
    return zek::ui::IsWindowClassOpen(u"Tesquel ImageViewer") ? 0 : 3;
  });
  EXPECT_TRUE(child.started());
  EXPECT_TRUE(child.Finish());
  rmdir(taken.c_str());
}
