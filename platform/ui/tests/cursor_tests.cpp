/*
 * Checks which cursor state is shared and which is not: the stock arrow against per-call images,
 * shape and display count per thread against one position for the process, and a session metric
 * driven by an environment variable.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <winuser.h>

#include <cstdlib>
#include <thread>

TEST(Cursors, ArrowIsSharedAndResource202IsLoadedPerCall) {
  HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
  ASSERT_NE(arrow, nullptr);
  EXPECT_EQ(LoadCursorW(nullptr, IDC_ARROW), arrow);
  EXPECT_EQ(LoadCursorW(nullptr, MAKEINTRESOURCEW(202)), nullptr);
  // Each load makes a cursor of its own, so a and b differ and each handle can be destroyed just
  // once; the second DestroyCursor(a) fails.
  HANDLE a = LoadImageW(nullptr, MAKEINTRESOURCEW(202), IMAGE_CURSOR, 32, 32, LR_DEFAULTCOLOR);
  HANDLE b = LoadImageW(nullptr, MAKEINTRESOURCEW(202), IMAGE_CURSOR, 32, 32, LR_DEFAULTCOLOR);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(LoadImageW(nullptr, MAKEINTRESOURCEW(203), IMAGE_CURSOR, 32, 32, LR_DEFAULTCOLOR), nullptr);
  EXPECT_TRUE(DestroyCursor(a));
  EXPECT_FALSE(DestroyCursor(a));
  EXPECT_TRUE(DestroyCursor(b));
  EXPECT_TRUE(DestroyCursor(arrow));  // shared: stays
  EXPECT_EQ(LoadCursorW(nullptr, IDC_ARROW), arrow);
}

TEST(Cursors, ShapeAndDisplayCountBelongToTheThreadAndThePositionToTheProcess) {
  HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
  EXPECT_EQ(SetCursor(arrow), nullptr);
  EXPECT_EQ(GetCursor(), arrow);
  // ShowCursor answers the count after the change: from 0 it goes to -1, 0, then 1. The second
  // thread's first call also gives 1 because its count starts at 0 again.
  EXPECT_EQ(ShowCursor(FALSE), -1);
  EXPECT_EQ(ShowCursor(TRUE), 0);
  EXPECT_EQ(ShowCursor(TRUE), 1);
  EXPECT_TRUE(SetCursorPos(-5, 70));
  std::thread other([] {
    EXPECT_EQ(GetCursor(), nullptr);
    EXPECT_EQ(ShowCursor(TRUE), 1);
    POINT p{};
    EXPECT_TRUE(GetCursorPos(&p));
    EXPECT_EQ(p.x, -5);
    EXPECT_EQ(p.y, 70);
  });
  other.join();
  EXPECT_FALSE(GetCursorPos(nullptr));
}

TEST(Cursors, RemoteSessionComesFromTheEnvironment) {
  const struct {
    const char* value;
    int remote;
  } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"1", 1}, {"yes", 1}};
  for (const auto& c : cases) {
    if (c.value == nullptr)
      unsetenv("ZEK_UI_REMOTE_SESSION");
    else
      setenv("ZEK_UI_REMOTE_SESSION", c.value, 1);
    EXPECT_EQ(GetSystemMetrics(SM_REMOTESESSION), c.remote) << (c.value ? c.value : "unset");
  }
  unsetenv("ZEK_UI_REMOTE_SESSION");
  EXPECT_EQ(GetSystemMetrics(0), 0);
}
