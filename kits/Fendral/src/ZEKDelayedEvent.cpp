// Delayed events on the arming thread's run loop.
#include <Fendral/ZEKDelayedEvent.h>

#include <druvelle/druvelle.h>
#include <pdo/runloop.h>

using namespace zek::pdo;

namespace {
// Sends a message to a target once a delay has passed. The factory methods lead to arm, which
// records the message in myInvocation and schedules _alarm on the current thread's run loop;
// _alarm then delivers it if the target still lives. cancel asks the calling thread's run loop, so
// it belongs on the thread that armed the event.
constexpr const char* kAlarmTag = "_alarm";
}

std::shared_ptr<ZEKDelayedEvent> ZEKDelayedEvent::arm(const Id& target, std::string_view action, const Id* argument,
                                                      uint32_t delayMs) {
  if (!target || action.empty()) {
    tr_error("Fendral", __LINE__, 201, "SOFTWARE_FAULT", "Fendral", "Invalid arguments given to timed event.");
    return nullptr;
  }
  // An unknown selector throws here, at the caller, and not later from inside the run loop.
  if (!target->respondsToSelector(action))
    throw Exception("NSInvalidArgumentException",
                    target->className() + " does not recognize selector " + std::string(action));
  auto event = std::make_shared<ZEKDelayedEvent>();
  auto& inv = event->myInvocation;
  inv.armed = true;
  inv.selector = std::string(action);
  // Without an argument this weak reference is the sole hold on the target, so a target that dies
  // first just misses the message.
  inv.weakTarget = target;
  if (argument) {
    // With an argument the invocation keeps its arguments and the target.
    inv.hasArgument = true;
    inv.argument = *argument;
    inv.target = target;
  }
  std::weak_ptr<ZEKDelayedEvent> weak = event;
  // Dividing by 1000.0 keeps fractions: 250 ms becomes 0.25 s, where integer division would give
  // 0. The closure holds the event weakly and does nothing once it is gone.
  RunLoop::current().performAfterDelay(event, kAlarmTag, delayMs / 1000.0, [weak] {
    if (auto e = weak.lock()) e->_alarm();
  });
  return event;
}

std::shared_ptr<ZEKDelayedEvent> ZEKDelayedEvent::delayedEventWithTarget(const Id& target, std::string_view action,
                                                                         uint32_t delayMs) {
  if (!target) return nullptr;
  return arm(target, action, nullptr, delayMs);
}

// A null argument still counts as one, because its address is passed on: the selector then
// receives a single null argument.
std::shared_ptr<ZEKDelayedEvent> ZEKDelayedEvent::delayedEventWithTarget(const Id& target, std::string_view action,
                                                                         const Id& argument, uint32_t delayMs) {
  if (!target) return nullptr;
  return arm(target, action, &argument, delayMs);
}

void ZEKDelayedEvent::sendTarget(const Id& target, std::string_view action, uint32_t delayMs) {
  delayedEventWithTarget(target, action, delayMs);
}

void ZEKDelayedEvent::sendTarget(const Id& target, std::string_view action, const Id& argument, uint32_t delayMs) {
  delayedEventWithTarget(target, action, argument, delayMs);
}

// Clearing the invocation also releases a target and argument held strongly.
void ZEKDelayedEvent::cancel() {
  myInvocation = Invocation{};
  RunLoop::current().cancelPerform(this, kAlarmTag);
}

void ZEKDelayedEvent::_alarm() {
  if (!myInvocation.armed) return;
  // The message is copied out first: the target may cancel this event while
  // it handles it, and cancelling clears the invocation.
  Id target = myInvocation.weakTarget.lock();
  if (!target) return;
  std::string selector = myInvocation.selector;
  std::vector<Id> args;
  if (myInvocation.hasArgument) args.push_back(myInvocation.argument);
  target->performSelector(selector, args);
}
