// Notifier, delayed events, the shared timer and the stop watch, on a manual clock.
#include <gtest/gtest.h>

#include <Fendral/ZEKDelayedEvent.h>
#include <Fendral/ZEKNotifier.h>
#include <Fendral/ZEKSharedTimer.h>
#include <druvelle/testing.h>
#include <pdo/calendar.h>
#include <pdo/coder.h>
#include <pdo/runloop.h>
#include <win32/clock.h>

#include <cstdlib>

#include "recorder.h"

namespace {

using namespace zek::pdo;
using zek::druvelle::CapturedLine;

struct Capture {
  Capture() { zek::druvelle::StartCapture(); }
  ~Capture() { zek::druvelle::StopCapture(); }
  std::vector<CapturedLine> Take() { return zek::druvelle::TakeCapture(); }
};

// ---- Notifier ----

TEST(ZEKNotifier, RepeatsAndHoldsAndSpuriousRelease) {
  Capture cap;
  auto n = ZEKNotifier::make();
  std::weak_ptr<ZEKNotifier> weak = n;
  auto a = Recorder::make({"tick:"});
  auto b = Recorder::make({"other:"});
  EXPECT_EQ(n->retainByClient(nullptr), nullptr);
  EXPECT_EQ(n->retainByClient(a), n);
  EXPECT_EQ(n->retainByClient(a), n);                // repetition on: twice
  EXPECT_EQ(n->retainByClient(a, false), n);         // already listed: nothing added
  EXPECT_EQ(n->retainByClient(b, false), n);
  EXPECT_EQ(n->clientCount(), 3u);
  n->tellClients("tick:");
  EXPECT_EQ(a->count("tick:"), 2u);                  // told once per entry
  EXPECT_EQ(b->calls.size(), 0u);
  ASSERT_EQ(a->calls[0].arguments.size(), 1u);
  EXPECT_EQ(a->calls[0].arguments[0], n);
  EXPECT_EQ(n->clientsRespondingToSelector("nobody:"), nullptr);
  n->releaseByClient(Recorder::make({}));            // not a client
  a->calls.clear();                                  // the recorded arguments hold the notifier
  n.reset();
  EXPECT_FALSE(weak.expired());                      // the entries keep it alive
  auto kept = weak.lock();
  kept->releaseByClient(a);
  kept->releaseByClient(b);
  EXPECT_EQ(kept->clientCount(), 1u);
  kept.reset();
  EXPECT_FALSE(weak.expired());
  weak.lock()->releaseByClient(a);
  EXPECT_TRUE(weak.expired());                       // the last entry gone: the notifier goes

  auto lines = cap.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 201);
  EXPECT_EQ(lines[0].text, "A nil object was passed to the retainByClient: withRepetition: method of a ZEKNotifier instance.");
  EXPECT_EQ(lines[1].level, 101);
  EXPECT_EQ(lines[1].text, "Ignoring spurious release of ZEKNotifier by Recorder");
}

TEST(ZEKNotifier, RaisingClientIsLoggedAndOthersStillTold) {
  Capture cap;
  auto n = ZEKNotifier::make();
  auto bad = Recorder::make({"tick:", "tock:withObject:"}, "BadClient");
  bad->raiseOn = "tick:";
  auto good = Recorder::make({"tick:", "tock:withObject:"});
  // A client that joins while being told is told from the next telling on.
  auto late = Recorder::make({"tick:"});
  bool joined = false;
  good->hook = [&](const Recorder::Call&) {
    if (!joined) n->retainByClient(late);
    joined = true;
  };
  n->retainByClient(bad);
  n->retainByClient(good);
  n->tellClients("tick:");
  EXPECT_EQ(good->count("tick:"), 1u);
  EXPECT_EQ(late->count("tick:"), 0u);
  bad->raiseOn = "tock:withObject:";
  n->tellClients("tock:withObject:", 7);
  EXPECT_EQ(good->count("tock:withObject:"), 1u);
  auto num = As<Number>(good->calls.back().arguments.at(1));
  ASSERT_TRUE(num);
  EXPECT_EQ(num->intValue(), 7);
  auto lines = cap.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, 'E');
  EXPECT_EQ(lines[0].level, 202);
  EXPECT_EQ(lines[0].tag, "SOFTWARE FAULT");
  EXPECT_EQ(lines[0].module, "Fendral");
  EXPECT_EQ(lines[0].text,
            "RecorderException exception (told to raise) occurred during notification of BadClient client object by "
            "ZEKNotifier object.");
  EXPECT_EQ(lines[1].tag, "Software Fault");
  EXPECT_EQ(lines[1].text, "Exception RecorderException (told to raise) occurred during notification of BadClient client object.");
  n->releaseByClient(bad);
  n->releaseByClient(good);
  n->releaseByClient(late);
}

TEST(ZEKNotifier, CopyArrivesWithoutClients) {
  auto n = ZEKNotifier::make();
  auto a = Recorder::make({"tick:"});
  n->retainByClient(a);
  auto copy = As<ZEKNotifier>(Unarchive(Archive(n)));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->clientCount(), 0u);
  n->releaseByClient(a);
}

// ---- Delayed events and the timer, on a manual clock ----

class Timed : public ::testing::Test {
 protected:
  void Pass() { RunLoop::current().runOnce(kDefaultRunLoopMode, RunLoop::DeadlineAfter(0)); }
  void AdvanceAndPass(uint64_t ms) {
    clock_.Advance(ms);
    Pass();
  }
  void TearDown() override {
    // Nothing may stay armed on this thread's loop for the next test.
    EXPECT_EQ(RunLoop::current().pendingPerforms(), 0u);
  }
  zek::ManualClock clock_;
  zek::ScopedClock use_{clock_};
};

TEST_F(Timed, DelayedEventFiresOnceAfterItsDelayNeverInside) {
  auto t = Recorder::make({"ping", "pong:"});
  auto e0 = ZEKDelayedEvent::delayedEventWithTarget(t, "ping", 0);
  ASSERT_TRUE(e0);
  EXPECT_EQ(t->calls.size(), 0u);  // never inside the factory
  Pass();
  EXPECT_EQ(t->count("ping"), 1u);
  auto arg = Str("x");
  ZEKDelayedEvent::sendTarget(t, "pong:", arg, 1500);
  AdvanceAndPass(1499);
  EXPECT_EQ(t->count("pong:"), 0u);
  AdvanceAndPass(1);
  ASSERT_EQ(t->count("pong:"), 1u);
  EXPECT_EQ(t->calls.back().arguments.at(0), arg);
  AdvanceAndPass(5000);
  EXPECT_EQ(t->count("pong:"), 1u);  // does not re-arm
}

TEST_F(Timed, CancelledEventNeverFiresAndBadArgumentsGiveNil) {
  Capture cap;
  auto t = Recorder::make({"ping"});
  auto e = ZEKDelayedEvent::delayedEventWithTarget(t, "ping", 100);
  e->cancel();
  AdvanceAndPass(200);
  EXPECT_EQ(t->calls.size(), 0u);
  EXPECT_EQ(ZEKDelayedEvent::delayedEventWithTarget(nullptr, "ping", 10), nullptr);
  EXPECT_TRUE(cap.Take().empty());  // nil target: no message
  // A target that does not answer the action fails at once, as an invocation did.
  EXPECT_THROW(ZEKDelayedEvent::delayedEventWithTarget(t, "unknown", 10), Exception);
  EXPECT_EQ(ZEKDelayedEvent::delayedEventWithTarget(t, "", 10), nullptr);
  auto lines = cap.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 201);
  EXPECT_EQ(lines[0].tag, "SOFTWARE_FAULT");
  EXPECT_EQ(lines[0].text, "Invalid arguments given to timed event.");
}

// Cancels its event while the event's message is being sent to it, then reads
// the selector and the argument it was given.
class CancellingTarget : public Object {
 public:
  std::weak_ptr<ZEKDelayedEvent> event;
  std::string seen;
  Id argument;
  bool respondsToSelector(std::string_view s) const override { return s == kSelector; }
  Id performSelector(std::string_view s, const std::vector<Id>& a) override {
    if (auto e = event.lock()) e->cancel();
    seen = std::string(s);
    argument = a.empty() ? nullptr : a[0];
    return nullptr;
  }
  static constexpr std::string_view kSelector = "somewhatLongSelectorBeyondTheShortForm:";
};

TEST_F(Timed, CancelWhileTheMessageIsSent) {
  auto t = std::make_shared<CancellingTarget>();
  auto arg = Str("payload");
  auto e = ZEKDelayedEvent::delayedEventWithTarget(t, CancellingTarget::kSelector, arg, 10);
  ASSERT_TRUE(e);
  t->event = e;
  arg.reset();  // the event holds the only other reference
  AdvanceAndPass(10);
  EXPECT_EQ(t->seen, CancellingTarget::kSelector);
  ASSERT_TRUE(As<String>(t->argument));
  EXPECT_EQ(As<String>(t->argument)->utf8(), "payload");
}

TEST_F(Timed, TimerModesServeClientsInTurn) {
  struct Case {
    int32_t mode;
    std::vector<int> served;  // client index per alarm (-1: all)
  };
  for (const Case& c : {Case{0, {0, 1, 2, 0, 1}}, Case{2, {0, 0, 0}}, Case{1, {-1, -1}}, Case{7, {0, 1, 2, 0}}}) {
    SCOPED_TRACE(c.mode);
    auto timer = ZEKSharedTimer::make();
    std::vector<std::shared_ptr<Recorder>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(Recorder::make({"tick:"}));
    for (auto& cl : clients) timer->retainByClient(cl);
    timer->setAction("tick:");
    timer->setDistributionMode(c.mode);
    EXPECT_FALSE(timer->run());  // no period yet
    timer->setPeriod(100);
    ASSERT_TRUE(timer->run());
    std::vector<size_t> before(3, 0);
    for (int who : c.served) {
      AdvanceAndPass(100);
      for (int i = 0; i < 3; ++i) {
        size_t expect = before[i] + (who == -1 || who == i ? 1 : 0);
        EXPECT_EQ(clients[i]->calls.size(), expect) << "client " << i;
        before[i] = clients[i]->calls.size();
      }
    }
    timer->stop();
    for (auto& cl : clients) timer->releaseByClient(cl);
  }
}

TEST_F(Timed, ClientsJoiningOrLeavingDuringAStepKeepTheIndex) {
  auto timer = ZEKSharedTimer::make();
  auto a = Recorder::make({"tick:"}), b = Recorder::make({"tick:"}), c = Recorder::make({"tick:"});
  timer->retainByClient(a);
  timer->retainByClient(b);
  timer->setAction("tick:");
  timer->setPeriod(10);
  timer->run();
  AdvanceAndPass(10);  // a
  b->hook = [&](const Recorder::Call&) {
    if (c->calls.empty() && timer->clientCount() == 2) timer->retainByClient(c);  // joins during b's step
  };
  AdvanceAndPass(10);  // b, and the index stays
  AdvanceAndPass(10);  // b again
  AdvanceAndPass(10);  // c
  EXPECT_EQ(a->calls.size(), 1u);
  EXPECT_EQ(b->calls.size(), 2u);
  EXPECT_EQ(c->calls.size(), 1u);
  // A client that leaves during its step: the index stays, so the client that
  // moved up into its place is served next.
  a->hook = [&](const Recorder::Call&) { timer->releaseByClient(a); };
  AdvanceAndPass(10);  // a (index 0 after wrapping), leaves
  a->hook = nullptr;
  AdvanceAndPass(10);  // b, now at index 0
  EXPECT_EQ(a->calls.size(), 2u);
  EXPECT_EQ(b->calls.size(), 3u);
  timer->retainByClient(a);
  EXPECT_TRUE(timer->reprioritizeClient(c, 0));
  EXPECT_FALSE(timer->reprioritizeClient(c, -1));
  EXPECT_FALSE(timer->reprioritizeClient(c, 3));  // past the other two clients
  EXPECT_FALSE(timer->reprioritizeClient(Recorder::make({}), 0));
  EXPECT_EQ(timer->clientList().front(), c);
  timer->stop();
  for (auto& cl : {a, b, c}) timer->releaseByClient(cl);
}

TEST_F(Timed, PeriodChangeStopAndFaultsNeverStopTheTimer) {
  Capture cap;
  auto timer = ZEKSharedTimer::make();
  auto deaf = Recorder::make({}, "DeafClient");  // does not answer the action
  auto bad = Recorder::make({"tick:"}, "BadClient");
  bad->raiseOn = "tick:";
  timer->retainByClient(deaf);
  timer->retainByClient(bad);
  timer->setAction("tick:");
  timer->setPeriod(0);  // refused
  EXPECT_EQ(timer->period(), 0u);
  EXPECT_FALSE(timer->run());
  timer->setPeriod(100);
  ASSERT_TRUE(timer->run());
  AdvanceAndPass(100);  // deaf: the fault is logged, the timer goes on
  AdvanceAndPass(100);  // bad raises: logged, goes on
  EXPECT_TRUE(timer->isRunning());
  EXPECT_EQ(bad->calls.size(), 1u);
  timer->setPeriod(300);
  AdvanceAndPass(200);
  EXPECT_EQ(bad->calls.size(), 1u);  // the next alarm one new period later
  AdvanceAndPass(100);               // index 2 is past the end: the first client (deaf)
  AdvanceAndPass(300);
  EXPECT_EQ(bad->calls.size(), 2u);
  timer->stop();
  AdvanceAndPass(1000);
  EXPECT_EQ(bad->calls.size(), 2u);
  timer->alarm();  // while stopped
  auto lines = cap.Take();
  std::vector<std::string> texts;
  for (auto& l : lines) texts.push_back(l.text);
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[0], "Ignoring invalid period of 0 milliseconds.");
  EXPECT_EQ(texts[1],
            "NSInvalidArgumentException exception (DeafClient does not recognize selector tick:) occurred during "
            "notification of DeafClient client object by ZEKSharedTimer object.");
  EXPECT_EQ(texts[2],
            "RecorderException exception (told to raise) occurred during notification of BadClient client object by "
            "ZEKSharedTimer object.");
  EXPECT_EQ(texts[3], texts[1]);  // index 2 lay past the end: the first client again
  EXPECT_EQ(texts[5], "Ignoring alarm while stopped.");
  EXPECT_EQ(lines[5].level, 201);
  timer->releaseByClient(deaf);
  timer->releaseByClient(bad);
}

TEST_F(Timed, StopFromAClientEndsTheTimer) {
  auto timer = ZEKSharedTimer::make();
  auto a = Recorder::make({"tick:"});
  a->hook = [&](const Recorder::Call&) { timer->stop(); };
  timer->retainByClient(a);
  timer->setAction("tick:");
  timer->setPeriod(50);
  timer->run();
  AdvanceAndPass(50);
  EXPECT_FALSE(timer->isRunning());
  AdvanceAndPass(500);
  EXPECT_EQ(a->calls.size(), 1u);
  timer->releaseByClient(a);
}

TEST_F(Timed, StopWatch) {
  setenv("TZ", "UTC", 1);
  ResetTimeZoneForTesting();
  clock_.SetWallNs(zek::ManualClock::kDefaultWallNs + (10LL * 3600 + 30 * 60 + 7) * 1000000000LL + 250000000LL);
  auto w = ZEKStopWatch::stopWatch();
  EXPECT_EQ(w->description(), u"[stop-watch (not started)]");
  EXPECT_FALSE(w->stop());
  EXPECT_EQ(w->elapsedSeconds(), 0.0);
  EXPECT_TRUE(w->start());
  auto first = w->startTime();
  clock_.Advance(5250);
  EXPECT_FALSE(w->start());
  EXPECT_EQ(w->startTime(), first);
  w->setName(Str("load"));
  EXPECT_EQ(w->description(), u"[load stop-watch started 10:30.07.250, still running at 5.25sec.]");
  EXPECT_TRUE(w->stop());
  EXPECT_FALSE(w->stop());
  clock_.Advance(1000);
  EXPECT_EQ(w->description(), u"[load stop-watch started 10:30.07.250, stopped 10:30.12.500 = 5.25sec.]");
  EXPECT_DOUBLE_EQ(w->elapsedMilliseconds(), 5250.0);
  EXPECT_EQ(w->elapsedFullSeconds(), 5u);
  EXPECT_TRUE(w->restart());
  EXPECT_EQ(w->stopTime(), nullptr);
  clock_.Advance(2900);
  EXPECT_EQ(w->elapsedFullSeconds(), 2u);
  clock_.Advance(2LL * 86400 * 1000);
  EXPECT_EQ(w->description(), u"[load stop-watch started 20-Jan-01 10:30.13.500, still running at 172802.90sec.]");
  unsetenv("TZ");
  ResetTimeZoneForTesting();
}

}  // namespace
