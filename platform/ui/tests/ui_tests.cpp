#include <gtest/gtest.h>
#include <ui/notice.h>
#include <ui/window_class.h>
#include <winuser.h>

#include <cstdlib>
#include <unistd.h>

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
