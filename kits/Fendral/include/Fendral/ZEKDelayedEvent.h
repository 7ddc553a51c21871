#pragma once
// One message sent to a target after a delay in milliseconds, through the run
// loop of the thread that arms it; can be cancelled before it fires.
#include <Fendral/Fendral.h>
#include <pdo/object.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class FENDRAL_API ZEKDelayedEvent : public zek::pdo::Object {
 public:
  // Nil for a nil target (no message); an empty action writes the error trace
  // and answers nil as well. A target that does not answer the action raises
  // "NSInvalidArgumentException" here, as the invocation machinery did.
  static std::shared_ptr<ZEKDelayedEvent> delayedEventWithTarget(const zek::pdo::Id& target, std::string_view action,
                                                                 uint32_t delayMs);
  static std::shared_ptr<ZEKDelayedEvent> delayedEventWithTarget(const zek::pdo::Id& target, std::string_view action,
                                                                 const zek::pdo::Id& argument, uint32_t delayMs);
  // For callers that keep no reference: the run loop keeps the event until it fires.
  static void sendTarget(const zek::pdo::Id& target, std::string_view action, uint32_t delayMs);
  static void sendTarget(const zek::pdo::Id& target, std::string_view action, const zek::pdo::Id& argument,
                         uint32_t delayMs);

  // Drops the message and withdraws the pending request (from the arming thread).
  void cancel();
  // The pending request's action: sends the message once.
  void _alarm();

  std::string className() const override { return "ZEKDelayedEvent"; }

  ZEKDelayedEvent() = default;

 private:
  static std::shared_ptr<ZEKDelayedEvent> arm(const zek::pdo::Id& target, std::string_view action,
                                              const zek::pdo::Id* argument, uint32_t delayMs);
  struct Invocation {
    bool armed = false;
    std::string selector;
    // Without an argument the target is not kept alive by the event.
    std::weak_ptr<zek::pdo::Object> weakTarget;
    zek::pdo::Id target;
    bool hasArgument = false;
    zek::pdo::Id argument;
  };
  Invocation myInvocation;
};
