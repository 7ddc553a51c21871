#pragma once
// One periodic timer shared by its clients (the notifier's client list, first
// = highest priority): each period it sends its action, with the timer as the
// one argument, to one client in turn (mode 0), to all (1) or to the first (2).
// It runs on the run loop of the thread that started it. And a stop watch.
#include <Fendral/ZEKDelayedEvent.h>
#include <Fendral/ZEKNotifier.h>
#include <pdo/calendar.h>

#include <cstdint>
#include <memory>
#include <string>

class FENDRAL_API ZEKSharedTimer : public ZEKNotifier {
 public:
  static std::shared_ptr<ZEKSharedTimer> make() { return std::make_shared<ZEKSharedTimer>(); }
  ~ZEKSharedTimer() override;

  void setDistributionMode(int32_t mode) { myMode = mode; }
  int32_t distributionMode() const { return myMode; }
  void setAction(std::string action) { myAction = std::move(action); }
  const std::string& action() const { return myAction; }
  // 0 is refused with a warning; a running timer re-arms with the new period.
  void setPeriod(uint32_t ms);
  uint32_t period() const { return myPeriod; }

  // NO without an action or a period.
  bool run();
  bool isRunning() const { return myDelayedEvent != nullptr; }
  void stop();
  // The periodic step.
  void alarm();
  // NO for a negative position, one past the other clients, or a client not listed.
  bool reprioritizeClient(const zek::pdo::Id& client, int32_t position);

  std::string className() const override { return "ZEKSharedTimer"; }
  bool respondsToSelector(std::string_view selector) const override;
  zek::pdo::Id performSelector(std::string_view selector, const std::vector<zek::pdo::Id>& arguments) override;

 private:
  void armDelayedEvent();
  std::shared_ptr<ZEKDelayedEvent> myDelayedEvent;
  int32_t myMode = 0;
  uint32_t myPeriod = 0;
  std::string myAction;
  int32_t myRoundRobinIndex = 0;
  // Set while an alarm step runs; a stop during the step clears it.
  bool myInAlarm = false;
  bool myStoppedInAlarm = false;
};

class FENDRAL_API ZEKStopWatch : public zek::pdo::Object {
 public:
  static std::shared_ptr<ZEKStopWatch> stopWatch() { return std::make_shared<ZEKStopWatch>(); }
  // A new watch, already started.
  static std::shared_ptr<ZEKStopWatch> startedWatch();

  bool start();
  bool restart();
  bool stop();
  const std::shared_ptr<zek::pdo::CalendarDate>& startTime() const { return myStartDate; }
  const std::shared_ptr<zek::pdo::CalendarDate>& stopTime() const { return myStopDate; }
  double elapsedSeconds() const;
  double elapsedMilliseconds() const { return 1000.0 * elapsedSeconds(); }
  uint32_t elapsedFullSeconds() const { return static_cast<uint32_t>(elapsedSeconds()); }
  void setName(zek::pdo::StringPtr name) { myName = std::move(name); }
  const zek::pdo::StringPtr& name() const { return myName; }

  std::string className() const override { return "ZEKStopWatch"; }
  std::u16string description() const override;

 private:
  zek::pdo::StringPtr myName;
  std::shared_ptr<zek::pdo::CalendarDate> myStartDate;
  std::shared_ptr<zek::pdo::CalendarDate> myStopDate;
};
