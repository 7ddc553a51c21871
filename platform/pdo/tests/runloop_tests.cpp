// Run loops on the clock seam and the local notification centre.
#include <gtest/gtest.h>
#include <pdo/runloop.h>

#include <unistd.h>

#include <win32/clock.h>

namespace {

using namespace zek::pdo;

TEST(RunLoop, PerformsFireInDueOrderAndCancelByTargetAndTag) {
  zek::ManualClock clock;
  zek::ScopedClock use(clock);
  RunLoop& loop = RunLoop::current();
  auto a = Str("a");
  auto b = Str("b");
  std::string fired;
  // Delays are in seconds while the clock advances in milliseconds, so this one falls due only
  // after Advance(1000) and Advance(500) together.
  loop.performAfterDelay(a, "x", 1.5, [&] { fired += "a1.5 "; });
  loop.performAfterDelay(b, "x", 0.5, [&] { fired += "b0.5 "; });
  loop.performAfterDelay(a, "y", 0.5, [&] { fired += "ay0.5 "; });
  loop.performAfterDelay(b, "z", 1.0, [&] { fired += "bz1 "; });
  // Left armed, this perform would be due at exactly 1000 ms, so its absence from the string after
  // the first advance shows that the cancel took effect. b's "x" still fires, so a cancel must
  // match the tag as well as the target.
  loop.cancelPerform(b.get(), "z");
  loop.cancelPerform(Str("b").get(), "x");  // an equal object is not the target
  loop.runOnce(kDefaultRunLoopMode, RunLoop::DeadlineAfter(0));
  EXPECT_EQ(fired, "");
  clock.Advance(1000);
  loop.runOnce(kDefaultRunLoopMode, RunLoop::DeadlineAfter(0));
  EXPECT_EQ(fired, "b0.5 ay0.5 ");  // same due time: in arming order
  clock.Advance(500);
  // The 1.5 s perform is already due here, so the mode alone holds it back.
  loop.runOnce(kConnectionReplyMode, RunLoop::DeadlineAfter(0));  // other mode: not yet
  EXPECT_EQ(fired, "b0.5 ay0.5 ");
  loop.runOnce(kDefaultRunLoopMode, RunLoop::DeadlineAfter(0));
  EXPECT_EQ(fired, "b0.5 ay0.5 a1.5 ");
  EXPECT_EQ(loop.pendingPerforms(), 0u);
}

TEST(RunLoop, APerformNeverFiresInsideTheCallThatArmedIt) {
  zek::ManualClock clock;
  zek::ScopedClock use(clock);
  RunLoop& loop = RunLoop::current();
  auto t = Str("t");
  int first = 0, second = 0;
  loop.performAfterDelay(t, "one", 0, [&] {
    ++first;
    // Armed during a pass with the clock standing still, this is due at once yet must wait for the
    // next runOnce. Otherwise a callback that keeps re-arming itself with zero delay could hold
    // one pass forever.
    loop.performAfterDelay(t, "two", 0, [&] { ++second; });
  });
  EXPECT_EQ(first, 0);
  loop.runOnce(kDefaultRunLoopMode, RunLoop::DeadlineAfter(0));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  loop.runOnce(kDefaultRunLoopMode, RunLoop::DeadlineAfter(0));
  EXPECT_EQ(second, 1);
}

TEST(RunLoop, RunUntilADeadlineOnAManualClockAndServesDescriptors) {
  zek::ManualClock clock;
  zek::ScopedClock use(clock);
  RunLoop& loop = RunLoop::current();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  int h = loop.addSource(fds[0], [&] {
    char c;
    if (read(fds[0], &c, 1) == 1) got += c;
  });
  // The byte is in the pipe before the run, so the descriptor is already readable when the zero
  // deadline is checked.
  ASSERT_EQ(write(fds[1], "q", 1), 1);
  auto t = Str("t");
  loop.performAfterDelay(t, "tick", 2.0, [&] { got += "!"; });
  clock.Advance(5000);
  loop.runUntil(kConnectionReplyMode, RunLoop::DeadlineAfter(0));  // sources serve in the reply mode too
  EXPECT_EQ(got, "q");
  loop.runUntil(kDefaultRunLoopMode, RunLoop::DeadlineAfter(0));
  EXPECT_EQ(got, "q!");
  // Unregister before closing, so the loop never watches a closed descriptor. The last check also
  // needs this, since a remaining source would be something to wait for.
  loop.removeSource(h);
  close(fds[0]);
  close(fds[1]);
  // Nothing left to wait for: a run ends at once instead of waiting forever.
  EXPECT_FALSE(loop.runOnce(kDefaultRunLoopMode, zek::Clock::kNoDeadline));
}

TEST(NotificationCenter, SynchronousWithWeakObservers) {
  NotificationCenter center;
  auto name = Str("Changed");
  auto keeper = Str("keeper");
  int kept = 0, gone = 0;
  center.addObserver(keeper, [&](const auto&) { ++kept; }, name);
  {
    auto temporary = Str("temporary");
    // The null name matches posts of any name, so the "Changed" post below reaches this observer.
    center.addObserver(temporary, [&](const auto&) { ++gone; }, nullptr);
    center.postNotificationName(name);
    EXPECT_EQ(gone, 1);
  }
  center.postNotificationName(name);
  center.postNotificationName(Str("Other"));
  // Two "Changed" posts count; "Other" is filtered out by name.
  EXPECT_EQ(kept, 2);
  EXPECT_EQ(gone, 1);
  EXPECT_EQ(center.observerCount(), 1u);
  center.removeObserver(keeper.get(), name);
  EXPECT_EQ(center.observerCount(), 0u);
}

// An observer of one object's posts hears nothing once that object has gone,
// not the posts made without an object.
TEST(NotificationCenter, AnObjectThatHasGoneMatchesNothing) {
  NotificationCenter center;
  auto name = Str("Changed");
  auto observer = Str("observer");
  int heard = 0;
  auto sender = Str("sender");
  center.addObserver(observer, [&](const auto&) { ++heard; }, name, sender);
  center.postNotificationName(name, sender);
  center.postNotificationName(name);
  EXPECT_EQ(heard, 1);
  // If an expired sender were read as "no object given", the filter would widen to any sender and
  // both posts below would raise heard to 3.
  sender.reset();
  center.postNotificationName(name);
  center.postNotificationName(name, Str("another"));
  EXPECT_EQ(heard, 1);
}

}  // namespace
