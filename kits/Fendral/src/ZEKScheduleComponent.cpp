// Schedule components.
#include <Fendral/ZEKScheduleComponent.h>

#include <druvelle/druvelle.h>
#include <win32/text.h>

#include <cstdio>

using namespace zek::pdo;
using zek::fendral::ZEKResult;
using zek::fendral::ZEKResultPtr;

namespace {

// Models one interval of a weekly schedule and answers whether it covers a minute, overlaps
// another interval or sorts before it. Days are numbered by their place in this table, from 0 for
// SUN to 6 for SAT, with 7 for EVERYDAY. The factories check the ranges and store each end both as
// day and minute and as a minute of the week. Named days are compared by minute of the week,
// EVERYDAY by minute of the day. Start minutes are included and stop minutes are not.
const char* const kDayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT", "EVERYDAY"};

// a <= x < b, or, when the range wraps (b < a), x >= a or x < b.
bool IsBetween(uint32_t x, uint32_t a, uint32_t b) { return b >= a ? (a <= x && x < b) : (x >= a || x < b); }

ZEKResultPtr ComponentError(int line, const std::string& text) {
  return ZEKResult::resultWithFilename(__FILE_NAME__, line, -1, nullptr, "Fendral", Str("Schedule Component Error"),
                                       text);
}

}  // namespace

// For callers that know only one day; the stop day follows from the two times.
ZEKScheduleComponentPtr ZEKScheduleComponent::componentWithDay(uint32_t day, uint32_t startMinute, uint32_t stopMinute,
                                                               ZEKResultPtr* result) {
  tr_trace("Fendral", __LINE__, 100, "initWithDay:%u startMinute:%u stopMinute:%u ... called", day, startMinute,
           stopMinute);
  return initWithStartDay(day, startMinute, stopDayOfDay(day, startMinute, stopMinute), stopMinute, result);
}

// A stop earlier than the start means the interval runs past midnight into the next day. SAT 22:00
// to 6:00 gives (6 + 1) % 7 = 0, Sunday. EVERYDAY has no next day and stays as it is.
uint32_t ZEKScheduleComponent::stopDayOfDay(uint32_t day, uint32_t startMinute, uint32_t stopMinute) {
  if (stopMinute >= startMinute) return day;
  return day == kEveryDay ? kEveryDay : (day + 1) % 7;
}

// Returns null if a value is out of range, with the first failing check described in *result. On
// success *result is set to null, so an older error does not linger there.
ZEKScheduleComponentPtr ZEKScheduleComponent::initWithStartDay(uint32_t startDay, uint32_t startMinute,
                                                               uint32_t stopDay, uint32_t stopMinute,
                                                               ZEKResultPtr* result) {
  tr_trace("Fendral", __LINE__, 100, "initWithStartDay:%u startMinute:%u stopDay:%u stopMinute:%u ... called",
           startDay, startMinute, stopDay, stopMinute);
  ZEKResultPtr error;
  if (startDay > kEveryDay)
    error = ComponentError(__LINE__, ZEKResult::format("Invalid startDay number: %u.  Expecting a value between 0 (%s) "
                                                       "and 6 (%s), or %u (%s).",
                                                       startDay, "SUN", "SAT", kEveryDay, "EVERYDAY"));
  else if (stopDay > kEveryDay)
    error = ComponentError(__LINE__, ZEKResult::format("Invalid stopDay number: %u.  Expecting a value between 0 (%s) "
                                                       "and 6 (%s), or %d (%s).",
                                                       stopDay, "SUN", "SAT", 7, "EVERYDAY"));
  else if (startMinute > 1439)
    error = ComponentError(__LINE__, ZEKResult::format("Invalid startMinute: %u.  Expecting a value between 0 and %u "
                                                       "(0:00 to 23:59).",
                                                       startMinute, 1439u));
  else if (stopMinute > 1439)
    error = ComponentError(__LINE__, ZEKResult::format("Invalid stopMinute: %u.  Expecting a value between 0 and %u "
                                                       "(0:00 to 23:59).",
                                                       stopMinute, 1439u));
  if (result) *result = error;
  if (error) return nullptr;
  auto c = std::make_shared<ZEKScheduleComponent>();
  // EVERYDAY at either end makes both ends EVERYDAY, so the other methods never meet a mix of the
  // two kinds.
  if (startDay == kEveryDay || stopDay == kEveryDay) startDay = stopDay = kEveryDay;
  c->myStartDay = startDay;
  c->myStartMinute = startMinute;
  c->myStopDay = stopDay;
  c->myStopMinute = stopMinute;
  // MON 8:30 becomes 1 * 1440 + 510 = 1950. SAT 22:00 to SUN 6:00 becomes 9960 to 360, a stop
  // below the start, which IsBetween treats as wrapping round the end of the week. EVERYDAY starts
  // at 10080, beyond any real minute of the week, so it sorts after the named days.
  c->myStartMinuteOfWeek = startDay * kMinutesPerDay + startMinute;
  c->myStopMinuteOfWeek = stopDay * kMinutesPerDay + stopMinute;
  c->myIsEnabled = true;
  return c;
}

// Knows only the seven named days; parseTokens tests for EVERYDAY itself. *day is untouched when
// nothing matches.
bool ZEKScheduleComponent::dayOfWeekFromCString(const char* text, uint32_t* day) {
  if (!text) return false;
  for (uint32_t d = 0; d < 7; ++d) {
    if (zekstr_icmp(text, kDayNames[d]) == 0) {
      if (day) *day = d;
      return true;
    }
  }
  return false;
}

std::string ZEKScheduleComponent::prettyStringWithDayOfWeek(uint32_t day) {
  // The bound keeps the index inside the table, whose last entry is EVERYDAY.
  if (day <= kEveryDay) return kDayNames[day];
  return ZEKResult::format("[ILLEGAL DAY #%d]", static_cast<int>(day));
}

std::string ZEKScheduleComponent::prettyStringWithMinuteOfDay(uint32_t minute) {
  uint32_t h = (minute / 60) % 24;
  // The suffix is chosen before the hour is reduced: minute 785 is hour 13, so PM is fixed first
  // and the text becomes "1:05PM". Noon stays 12.
  const char* suffix = h > 11 ? "PM" : "AM";
  if (h > 12) h -= 12;
  return ZEKResult::format("%d:%02d%s", static_cast<int>(h), static_cast<int>(minute % 60), suffix);
}

// Gives the 24-hour form that interpretTimeCString reads, so 510 becomes "8:30". Hours are not
// folded at 24.
std::string ZEKScheduleComponent::stringWithMinuteOfDay(uint32_t minute) {
  return ZEKResult::format("%d:%02d", static_cast<int>(minute / 60), static_cast<int>(minute % 60));
}

bool ZEKScheduleComponent::includesDayOfWeek(uint32_t day, uint32_t minute) const {
  if (!myIsEnabled) return false;
  // Must come before the range tests: ALLDAY is parsed as 0 to 0, which IsBetween would see as an
  // empty range.
  if (isAllDay()) return isEveryDay() || day == myStartDay;
  // Only the time of day counts here, because the stored week minutes of EVERYDAY lie outside the
  // real week.
  if (isEveryDay()) return IsBetween(minute, myStartMinute, myStopMinute);
  // For SAT 22:00 to SUN 6:00, Sunday 1:00 is minute 60, and 60 < 360 puts it inside the wrapped
  // range.
  return IsBetween(day * kMinutesPerDay + minute, myStartMinuteOfWeek, myStopMinuteOfWeek);
}

// Two ranges overlap if the first or last minute of either lies in the other. Both directions are
// needed: 8:00 to 17:00 has neither end inside 10:00 to 11:00, but 10:00 lies inside it. Whether
// the components are enabled plays no part.
bool ZEKScheduleComponent::isOverlappingWith(const ZEKScheduleComponent& o) const {
  const ZEKScheduleComponent& s = *this;
  if (s.isEveryDay() || o.isEveryDay()) {
    // With EVERYDAY on one side the days always meet, so an all-day component on either side is
    // enough.
    if (s.isAllDay() || o.isAllDay()) return true;
    // The last minute is tested instead of the stop because the stop is excluded: 8:00 to 9:00
    // does not cover minute 540.
    return IsBetween(s.myStartMinute, o.myStartMinute, o.myStopMinute) ||
           IsBetween(s.lastMinute(), o.myStartMinute, o.myStopMinute) ||
           IsBetween(o.myStartMinute, s.myStartMinute, s.myStopMinute) ||
           IsBetween(o.lastMinute(), s.myStartMinute, s.myStopMinute);
  }
  // An interval past midnight touches two days, so both its days are compared: SAT 22:00 to SUN
  // 6:00 meets SUN ALLDAY through its stop day.
  if (s.isAllDay() || o.isAllDay())
    return s.myStartDay == o.myStartDay || s.myStartDay == o.myStopDay || s.myStopDay == o.myStartDay ||
           s.myStopDay == o.myStopDay;
  return IsBetween(s.myStartMinuteOfWeek, o.myStartMinuteOfWeek, o.myStopMinuteOfWeek) ||
         IsBetween(s.lastMinuteOfWeek(), o.myStartMinuteOfWeek, o.myStopMinuteOfWeek) ||
         IsBetween(o.myStartMinuteOfWeek, s.myStartMinuteOfWeek, s.myStopMinuteOfWeek) ||
         IsBetween(o.lastMinuteOfWeek(), s.myStartMinuteOfWeek, s.myStopMinuteOfWeek);
}

// Orders by start, then by stop, in minutes of the week. addComponent tests for exactly -1, so the
// return values must stay -1, 0 and 1. The enabled flag is not compared, so 0 means equal times
// only.
int ZEKScheduleComponent::compareComponent(const ZEKScheduleComponent& o) const {
  uint32_t s1 = myStartMinuteOfWeek, s2 = o.myStartMinuteOfWeek;
  uint32_t e1 = myStopMinuteOfWeek, e2 = o.myStopMinuteOfWeek;
  if (s1 < s2) {
    std::printf("DEBUG: self.start ascends to other (%u ascends to %u).\n", s1, s2);
    return -1;
  }
  if (s1 > s2) {
    std::printf("DEBUG: self.start descends to other (%u descends to %u).\n", s1, s2);
    return 1;
  }
  if (e1 < e2) {
    std::printf("DEBUG: self.stop ascends to other (%u ascends to %u).\n", e1, e2);
    return -1;
  }
  if (e1 > e2) {
    std::printf("DEBUG: self.stop descends to other (%u descends to %u).\n", e1, e2);
    return 1;
  }
  std::printf("DEBUG: self.start/stop = other.start/stop (%u/%u = %u/%u).\n", s1, e1, s2, e2);
  return 0;
}

std::optional<int> ZEKScheduleComponent::compare(const Object& other) const {
  auto* o = dynamic_cast<const ZEKScheduleComponent*>(&other);
  // An object of another class has no order relative to a component, which an empty optional tells
  // apart from equal.
  if (!o) return std::nullopt;
  return compareComponent(*o);
}

// Meant for display: the times are in 12-hour form, which parseTokens does not read, and only the
// start day is named.
std::u16string ZEKScheduleComponent::description() const {
  std::string s = isAllDay() ? prettyStringWithDayOfWeek(myStartDay) + " ALLDAY"
                             : prettyStringWithDayOfWeek(myStartDay) + " " + prettyStringWithMinuteOfDay(myStartMinute) +
                                   " to " + prettyStringWithMinuteOfDay(myStopMinute);
  if (!myIsEnabled) s = "disabled(" + s + ")";
  return zek::Utf8ToUtf16(s);
}
