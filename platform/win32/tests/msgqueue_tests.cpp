#include <gtest/gtest.h>
#include "handle_util.h"
#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using zek::test::Handle;

// A thread that makes its queue, says so, waits for `go`, and only then runs
// its GetMessage loop, recording what it receives.
struct LoopThread {
  Handle ready{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  Handle go{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::vector<UINT> received;
  WPARAM quitCode = 0;
  BOOL last = -2;
  DWORD tid = 0;
  std::thread thread;

  void Start(bool makeQueue) {
    thread = std::thread([this, makeQueue] {
      tid = GetCurrentThreadId();
      MSG msg;
      if (makeQueue) PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
      SetEvent(ready);
      WaitForSingleObject(go, INFINITE);
      while ((last = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
        received.push_back(msg.message);
        DispatchMessageW(&msg);
      }
      quitCode = msg.wParam;
    });
    WaitForSingleObject(ready, INFINITE);
  }
};

TEST(MessageQueue, MessagesPostedBeforeTheLoopAreDeliveredInOrderThenQuitEndsIt) {
  LoopThread loop;
  loop.Start(true);
  ASSERT_TRUE(PostThreadMessageW(loop.tid, WM_USER + 1, 0, 0));
  ASSERT_TRUE(PostThreadMessageW(loop.tid, WM_APP, 0, 0));
  ASSERT_TRUE(PostThreadMessageW(loop.tid, WM_QUIT, 5, 0));
  ASSERT_TRUE(PostThreadMessageW(loop.tid, WM_USER + 2, 0, 0));  // after the quit: never read
  SetEvent(loop.go);
  loop.thread.join();
  EXPECT_EQ(loop.received, (std::vector<UINT>{WM_USER + 1, WM_APP}));
  EXPECT_EQ(loop.last, FALSE);
  EXPECT_EQ(loop.quitCode, 5u);
  // The queue went with its thread.
  SetLastError(0);
  EXPECT_FALSE(PostThreadMessageW(loop.tid, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(MessageQueue, PostingToAThreadWithoutAQueueFails) {
  LoopThread loop;
  loop.Start(false);
  SetLastError(0);
  EXPECT_FALSE(PostThreadMessageW(loop.tid, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  SetEvent(loop.go);
  // The loop's first GetMessage made the queue; post until it is there.
  while (!PostThreadMessageW(loop.tid, WM_QUIT, 0, 0)) std::this_thread::yield();
  loop.thread.join();
  EXPECT_TRUE(loop.received.empty());
}

TEST(MessageQueue, PostQuitMessageWaitsBehindPostedMessages) {
  std::vector<UINT> received;
  WPARAM code = 0;
  std::thread([&] {
    PostQuitMessage(3);  // before the others: still delivered last
    PostMessageW(nullptr, WM_USER + 7, 1, 2);
    PostThreadMessageW(GetCurrentThreadId(), WM_USER + 8, 0, 0);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0)) received.push_back(msg.message);
    code = msg.wParam;
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) << "the quit is taken once";
  }).join();
  EXPECT_EQ(received, (std::vector<UINT>{WM_USER + 7, WM_USER + 8}));
  EXPECT_EQ(code, 3u);
}

// Windows delivers the quit whatever the filter, once the filter's own messages are read.
TEST(MessageQueue, QuitIsDeliveredWhateverTheFilter) {
  std::thread([] {
    PostQuitMessage(9);
    PostMessageW(nullptr, WM_APP + 1, 0, 0);  // outside the filter: stays
    PostMessageW(nullptr, WM_USER + 1, 0, 0);
    MSG msg;
    ASSERT_TRUE(GetMessageW(&msg, nullptr, WM_USER, WM_USER + 10));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 1));
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER, WM_USER + 10, PM_NOREMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_FALSE(GetMessageW(&msg, nullptr, WM_USER, WM_USER + 10));
    EXPECT_EQ(msg.wParam, 9u);
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_APP + 1));
  }).join();
}

TEST(MessageQueue, PeekHonoursRangeAndRemoveFlags) {
  std::thread([] {
    PostMessageW(nullptr, WM_USER + 1, 0, 0);
    PostMessageW(nullptr, WM_APP + 1, 0, 0);
    MSG msg{};
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_APP, WM_APP + 10, PM_NOREMOVE));
    EXPECT_EQ(msg.message, UINT(WM_APP + 1));
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_APP, WM_APP + 10, PM_REMOVE));
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_APP, WM_APP + 10, PM_REMOVE));
    EXPECT_TRUE(PeekMessageW(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, UINT(WM_USER + 1));
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(reinterpret_cast<HWND>(0x1234), WM_USER, 0, 0)) << "no window layer";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  }).join();
}

TEST(MessageQueue, MsgWaitWakesOnAMessageOnAHandleAndTimesOut) {
  zek::ManualClock clock;
  zek::ScopedClock installed(clock);
  Handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  DWORD tid = 0;
  std::vector<DWORD> results;
  Handle ready(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle stepped(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::thread waiter([&] {
    tid = GetCurrentThreadId();
    zek::EnsureMessageQueue();
    SetEvent(ready);
    HANDLE handles[] = {event.h};
    for (int i = 0; i < 3; ++i) {
      DWORD r = MsgWaitForMultipleObjects(1, handles, FALSE, 5000, QS_ALLINPUT);
      results.push_back(r);
      MSG msg;
      if (r == WAIT_OBJECT_0 + 1) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
      }
      SetEvent(stepped);
    }
  });
  // Each step acts only once the waiter is parked in its next wait.
  WaitForSingleObject(ready, INFINITE);
  clock.WaitForTimedWaiters(1);
  PostThreadMessageW(tid, WM_USER, 0, 0);
  WaitForSingleObject(stepped, INFINITE);
  clock.WaitForTimedWaiters(1);
  SetEvent(event);
  WaitForSingleObject(stepped, INFINITE);
  clock.WaitForTimedWaiters(1);
  clock.Advance(5000);
  waiter.join();
  EXPECT_EQ(results, (std::vector<DWORD>{WAIT_OBJECT_0 + 1, WAIT_OBJECT_0, WAIT_TIMEOUT}));
}

// Threads posting to one loop that waits for its queue and an event at once:
// every message arrives once, each poster's in the order posted, while the
// event's signals keep waking the same wait.
TEST(MessageQueueRaces, PostsFromManyThreadsReachAWaitingLoopOnceEachInOrder) {
  constexpr int kPosters = 4, kEach = 3000;
  Handle ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle nudge(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  DWORD tid = 0;
  std::vector<LPARAM> next(kPosters, 0);
  bool inOrder = true;
  std::thread loop([&] {
    tid = GetCurrentThreadId();
    zek::EnsureMessageQueue();
    SetEvent(ready);
    HANDLE handles[] = {nudge.h};
    for (;;) {
      DWORD r = MsgWaitForMultipleObjects(1, handles, FALSE, INFINITE, QS_ALLINPUT);
      if (r == WAIT_OBJECT_0) continue;
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) return;
        inOrder = inOrder && next[msg.wParam]++ == msg.lParam;
      }
    }
  });
  WaitForSingleObject(ready, INFINITE);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(PostThreadMessageW(tid, WM_USER, static_cast<WPARAM>(p), i));
        if (i % 64 == 0) SetEvent(nudge);
      }
    });
  for (auto& t : posters) t.join();
  PostThreadMessageW(tid, WM_QUIT, 0, 0);
  loop.join();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(next, std::vector<LPARAM>(kPosters, kEach));
}

// A thread that makes its queue while another already posts to it, and senders
// racing a thread that ends: the first post that succeeds and every one after
// are delivered, and every sender returns (answered or told the thread is gone).
TEST(MessageQueueRaces, QueuesMadeAndDroppedWhileOthersPostAndSend) {
  for (int round = 0; round < 100; ++round) {
    std::atomic<DWORD> tid{0};
    std::atomic<int> answered{0};
    int received = 0;
    std::thread target([&] {
      tid = GetCurrentThreadId();
      zek::EnsureMessageQueue();
      MSG msg;
      while (received < 20 && GetMessageW(&msg, nullptr, 0, 0) > 0) ++received;
      // Ends now, whatever was sent to it meanwhile.
    });
    while (!tid) std::this_thread::yield();
    std::vector<std::thread> senders;
    for (int s = 0; s < 3; ++s)
      senders.emplace_back([&] {
        MSG msg{nullptr, WM_USER, 0, 0, 0, {0, 0}};
        LRESULT result = -1;
        for (int i = 0; i < 50; ++i) {
          if (zek::SendToThread(tid, msg, &result)) {
            answered.fetch_add(1);
          } else {
            EXPECT_EQ(result, 0);
          }
        }
      });
    int posted = 0;
    while (posted < 20) {
      if (PostThreadMessageW(tid, WM_USER, 0, 0)) {
        ++posted;
      } else {
        ASSERT_EQ(posted, 0) << "a queue that took a post went away before its thread ended";
        std::this_thread::yield();
      }
    }
    target.join();
    for (auto& t : senders) t.join();
    EXPECT_EQ(received, 20);
    EXPECT_FALSE(PostThreadMessageW(tid, WM_USER, 0, 0));
  }
}

}  // namespace
