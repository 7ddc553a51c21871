#pragma once
// One interval of a weekly schedule: start day and minute, stop day and minute
// (the interval ends before the stop minute) and an enabled flag. Day 0 is
// Sunday, 7 every day; an interval whose start and stop minute are equal is
// all day. Also the day-name and time-of-day texts of the stored schedule.
#include <Fendral/ZEKResult.h>

#include <cstdint>
#include <memory>
#include <string>

class ZEKScheduleComponent;
using ZEKScheduleComponentPtr = std::shared_ptr<ZEKScheduleComponent>;

class FENDRAL_API ZEKScheduleComponent : public zek::pdo::Object {
 public:
  static constexpr uint32_t kEveryDay = 7;
  static constexpr uint32_t kMinutesPerDay = 1440;

  // A stop before the start runs past midnight into the next day. Nil with
  // `result` set (when given) for a bad day or minute.
  static ZEKScheduleComponentPtr componentWithDay(uint32_t day, uint32_t startMinute, uint32_t stopMinute,
                                                  zek::fendral::ZEKResultPtr* result);
  // The stop day `componentWithDay` gives: the day itself, or the next one
  // (every day stays every day) when the stop comes before the start.
  static uint32_t stopDayOfDay(uint32_t day, uint32_t startMinute, uint32_t stopMinute);
  static ZEKScheduleComponentPtr initWithStartDay(uint32_t startDay, uint32_t startMinute, uint32_t stopDay,
                                                  uint32_t stopMinute, zek::fendral::ZEKResultPtr* result);

  // "SUN" ... "SAT", case ignored ("EVERYDAY" is not a day here).
  static bool dayOfWeekFromCString(const char* text, uint32_t* day);
  static std::string prettyStringWithDayOfWeek(uint32_t day);     // "[ILLEGAL DAY #9]" past 7
  static std::string prettyStringWithMinuteOfDay(uint32_t minute);  // "1:05PM"
  static std::string stringWithMinuteOfDay(uint32_t minute);        // "25:00" for 1500

  bool includesDayOfWeek(uint32_t day, uint32_t minute) const;
  bool isOverlappingWith(const ZEKScheduleComponent& other) const;
  // By start minute of week, then stop; writes a "DEBUG: ..." line to standard output.
  int compareComponent(const ZEKScheduleComponent& other) const;
  std::optional<int> compare(const zek::pdo::Object& other) const override;
  std::u16string description() const override;
  std::string className() const override { return "ZEKScheduleComponent"; }

  bool isAllDay() const { return myStartMinute == myStopMinute; }
  bool isEveryDay() const { return myStartDay == kEveryDay; }
  void setEnabled(bool enabled) { myIsEnabled = enabled; }
  bool isEnabled() const { return myIsEnabled; }
  uint32_t dayOfWeek() const { return myStartDay; }
  uint32_t startDay() const { return myStartDay; }
  uint32_t startMinute() const { return myStartMinute; }
  uint32_t stopDay() const { return myStopDay; }
  uint32_t stopMinute() const { return myStopMinute; }
  std::string dayOfWeekCString() const { return prettyStringWithDayOfWeek(myStartDay); }
  std::string startTimeCString() const { return stringWithMinuteOfDay(myStartMinute); }
  std::string stopTimeCString() const { return stringWithMinuteOfDay(myStopMinute); }

  uint32_t startMinuteOfWeek() const { return myStartMinuteOfWeek; }
  uint32_t stopMinuteOfWeek() const { return myStopMinuteOfWeek; }
  uint32_t lastMinuteOfWeek() const { return myStopMinuteOfWeek == 0 ? 10079 : myStopMinuteOfWeek - 1; }
  uint32_t lastMinute() const { return myStopMinute == 0 ? 1439 : myStopMinute - 1; }

  ZEKScheduleComponent() = default;

 private:
  bool myIsEnabled = true;
  uint32_t myStartDay = 0;
  uint32_t myStartMinute = 0;
  uint32_t myStartMinuteOfWeek = 0;
  uint32_t myStopDay = 0;
  uint32_t myStopMinute = 0;
  uint32_t myStopMinuteOfWeek = 0;
};
