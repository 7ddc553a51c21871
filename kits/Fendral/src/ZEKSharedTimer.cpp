// The shared timer and the stop watch.
#include <Fendral/ZEKSharedTimer.h>

#include <druvelle/druvelle.h>
#include <win32/text.h>

#include <cstdio>

// Provides a repeating timer that sends an action to its registered clients, and a separate stop
// watch. The timer repeats through one-shot delayed events: each one calls back by selector into
// alarm(), which serves the clients according to the mode and then arms the next. A null
// myDelayedEvent means nothing is pending. The stop watch needs no events; it keeps a start and a
// stop date and subtracts them.
#define FWARN(level, ...) tr_warning("Fendral", __LINE__, level, __VA_ARGS__)

using namespace zek::pdo;

namespace {
// Used both to schedule the event and to recognise it on arrival, so the two sides cannot drift
// apart.
constexpr std::string_view kAlarm = "alarm";
}

ZEKSharedTimer::~ZEKSharedTimer() {
  // The pending event has this timer as its target and must not fire once it is gone.
  if (myDelayedEvent) myDelayedEvent->cancel();
}

bool ZEKSharedTimer::respondsToSelector(std::string_view selector) const { return selector == kAlarm; }

Id ZEKSharedTimer::performSelector(std::string_view selector, const std::vector<Id>& arguments) {
  if (selector != kAlarm) return ZEKNotifier::performSelector(selector, arguments);
  alarm();
  return nullptr;
}

void ZEKSharedTimer::armDelayedEvent() {
  // Keeps an event that is already pending, so there is never more than one. To apply a new period
  // the old event has to be dropped first.
  if (!myDelayedEvent) myDelayedEvent = ZEKDelayedEvent::delayedEventWithTarget(self(), kAlarm, myPeriod);
}

void ZEKSharedTimer::setPeriod(uint32_t ms) {
  if (ms == 0) {
    FWARN(201, "Ignoring invalid period of 0 milliseconds.");
    return;
  }
  myPeriod = ms;
  // The pending event was made with the old period, so it is replaced, and the new period counts
  // in full from now.
  if (isRunning()) {
    myDelayedEvent->cancel();
    myDelayedEvent.reset();
    armDelayedEvent();
  }
}

// Refuses to start without an action or a period. Calling it while running does not restart the
// current period.
bool ZEKSharedTimer::run() {
  if (myAction.empty() || myPeriod == 0) return false;
  armDelayedEvent();
  return true;
}

void ZEKSharedTimer::stop() {
  // During an alarm the event is already gone, so this flag is all that keeps alarm() from arming
  // another.
  if (myInAlarm) myStoppedInAlarm = true;
  if (!myDelayedEvent) return;
  myDelayedEvent->cancel();
  myDelayedEvent.reset();
}

void ZEKSharedTimer::alarm() {
  if (!isRunning()) {
    FWARN(201, "Ignoring alarm while stopped.");
    return;
  }
  // The event has fired; unless it is cleared, armDelayedEvent would take it for a pending one and
  // the timer would end.
  myDelayedEvent.reset();
  // Holds the timer alive in case a client drops the last other reference to it during the step.
  Id keep = self();
  myInAlarm = true;
  myStoppedInAlarm = false;
  size_t n = clientCount();
  if (n == 0) {
    myRoundRobinIndex = 0;
  } else if (myMode == 1) {
    tellClients(myAction);
  } else {
    auto clients = clientList();
    Id client;
    if (myMode == 2) {
      client = clients.empty() ? nullptr : clients.front();
    } else {
      // Wraps the turn: with three clients the index goes 0, 1, 2, and 3 returns to 0. It also
      // recovers after clients have left.
      if (myRoundRobinIndex < 0 || static_cast<size_t>(myRoundRobinIndex) >= clients.size()) myRoundRobinIndex = 0;
      if (!clients.empty()) client = clients[static_cast<size_t>(myRoundRobinIndex)];
    }
    // Sent whether or not the client answers it; a fault is logged, never escapes.
    if (client) sendGuarded(client, myAction, {self()}, false);
  }
  // If a client removed itself, its successor has moved into the same slot, so the index stays put
  // and that successor is next.
  if (n == clientCount()) ++myRoundRobinIndex;
  // A client may have stopped the timer during the step.
  myInAlarm = false;
  // Armed after the clients are done, so the time they take adds to the interval.
  if (!myStoppedInAlarm) armDelayedEvent();
}

// The position must be an existing index, from 0 to the client count less one. In mode 2 the
// client at position 0 is the one served.
bool ZEKSharedTimer::reprioritizeClient(const Id& client, int32_t position) {
  if (position < 0 || !client) return false;
  int i = indexOfClient(client.get());
  if (i < 0 || static_cast<size_t>(position) >= clientCount()) return false;
  moveClientEntry(static_cast<size_t>(i), static_cast<size_t>(position));
  return true;
}

std::shared_ptr<ZEKStopWatch> ZEKStopWatch::startedWatch() {
  auto w = stopWatch();
  w->start();
  return w;
}

bool ZEKStopWatch::start() {
  // A watch that has been started, even if stopped since, must go through restart().
  if (myStartDate) return false;
  myStartDate = CalendarDate::now();
  return true;
}

bool ZEKStopWatch::restart() {
  myStartDate = CalendarDate::now();
  myStopDate.reset();
  return true;
}

bool ZEKStopWatch::stop() {
  // The first stop stands; a second call does not move it.
  if (!myStartDate || myStopDate) return false;
  myStopDate = CalendarDate::now();
  return true;
}

double ZEKStopWatch::elapsedSeconds() const {
  if (!myStartDate) return 0.0;
  // While running, each call measures up to the present moment; after stop() the value is fixed.
  auto end = myStopDate ? myStopDate : CalendarDate::now();
  return end->timeIntervalSince1970() - myStartDate->timeIntervalSince1970();
}

namespace {
std::u16string PrettyTime(const CalendarDate& date, double elapsed) {
  // From 86400 seconds, one full day, the time alone would be ambiguous, so the date is added.
  return date.descriptionWithCalendarFormat(elapsed < 86400 ? u"%H:%M.%f" : u"%y-%b-%d %H:%M.%f");
}
std::u16string Seconds(double s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%4.2fsec.", s);
  return zek::WidenLatin1(buf);
}
}  // namespace

std::u16string ZEKStopWatch::description() const {
  std::u16string s = myName ? u"[" + myName->text() + u" stop-watch" : u"[stop-watch";
  if (!myStartDate) {
    s += u" (not started)";
  } else {
    // Read once, so the choice of date format and the printed duration rest on the same value even
    // while the watch is running.
    double elapsed = elapsedSeconds();
    s += u" started " + PrettyTime(*myStartDate, elapsed) + u",";
    if (!myStopDate)
      s += u" still running at " + Seconds(elapsed);
    else
      s += u" stopped " + PrettyTime(*myStopDate, elapsed) + u" = " + Seconds(elapsed);
  }
  return s + u"]";
}
