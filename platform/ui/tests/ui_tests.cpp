#include <gtest/gtest.h>
#include <ui/notice.h>
#include <ui/window_class.h>
#include <winuser.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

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

// Another local user binding the name first does not make the class open for us.
TEST(WindowClass, ANameBoundByAnotherUserIsNotAnOpenClass) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::string session = "ui-squat-" + std::to_string(getpid());
  setenv("ZEK_UI_SESSION", session.c_str(), 1);
  const std::u16string cls = u"Tesquel ImageViewer";
  std::string name = zek::ui::WindowClassSocketName(cls);
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(release[1]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), std::min(name.size(), sizeof addr.sun_path - 1));
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                            std::min(name.size(), sizeof addr.sun_path - 1));
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 || listen(fd, 16) != 0) _exit(2);
    char c = 0;
    if (write(ready[1], &c, 1) != 1) _exit(3);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_FALSE(zek::ui::IsWindowClassOpen(cls));
  close(release[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], release[0]}) close(fd);
  unsetenv("ZEK_UI_SESSION");
}
