// Day ranges.
#include <Fendral/ZEKDayRange.h>
#include <druvelle/bundle.h>
#include <druvelle/druvelle.h>

#include <map>
#include <mutex>
#include <vector>

using namespace zek::pdo;

// Answers whether a span of calendar dates touches a set of days, such as weekends or the first of
// each month. The factory methods go through Registered, which gives back the range already known
// under a key, or makes, keys and keeps a new one, so callers share instances. A query enters at
// intersectsWithLowDate, whose base version walks the span and asks the subclass's containsDay
// about each day until one matches. Weekdays are offsets from 0 for Sunday to 6 for Saturday.
#define FERROR(level, tag, module, ...) tr_error("Fendral", __LINE__, level, tag, module, __VA_ARGS__)

namespace zek::fendral {
namespace {

constexpr const char* kTable = "ZEKDayRange";
// Indexed by weekday offset in step with kDayNames: offset 3 gives the key WEDNESDAY and the
// description Wednesday, so both arrays must keep the same order.
constexpr const char* kDayKeys[7] = {"SUNDAY", "MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY", "FRIDAY", "SATURDAY"};
constexpr const char* kDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// The static initializer registers the defaults once, ahead of the first lookup. Each English text
// is both key and value there, so a new range's description has no default until its text joins
// the list.
StringPtr Localized(const char* text) {
  static const bool once = [] {
    std::map<std::string, std::string> texts;
    for (const char* t : {"Everyday", "Never", "Monday to Friday", "Weekends", "First Day of Every Month",
                          "First Day of Every Year"})
      texts[t] = t;
    for (const char* t : kDayNames) texts[t] = t;
    ZEKCommonBundle().setDefaults(kTable, std::move(texts));
    return true;
  }();
  (void)once;
  return ZEKCommonBundle().localizedString(kTable, text, text);
}

// A range answering a fixed rule per day.
class RuleRange : public ZEKDayRange {
 public:
  enum class Rule { Everyday, Never, FirstOfMonth, FirstOfYear };
  RuleRange(Rule rule, const char* description) : ZEKDayRange(Localized(description)), rule_(rule) {}
  std::string className() const override {
    switch (rule_) {
      case Rule::Everyday: return "_ZEKEverydayRange";
      case Rule::Never: return "_ZEKNeverDayRange";
      case Rule::FirstOfMonth: return "_ZEKFirstDayOfEveryMonthRange";
      case Rule::FirstOfYear: return "_ZEKFirstDayOfEveryYearRange";
    }
    return "ZEKDayRange";
  }
  // The two constant rules answer without looking at the dates, so Everyday gives true even when
  // high lies before low; the first-day rules need the walk.
  bool intersectsWithLowDate(const CalendarDate& low, const CalendarDate& high) const override {
    if (rule_ == Rule::Everyday) return true;
    if (rule_ == Rule::Never) return false;
    return ZEKDayRange::intersectsWithLowDate(low, high);
  }

 protected:
  bool containsDay(const CalendarDate& d) const override {
    return d.dayOfMonth() == 1 && (rule_ == Rule::FirstOfMonth || d.monthOfYear() == 1);
  }

 private:
  Rule rule_;
};

// Days of the week from the low to the high offset, wrapping past Saturday.
class DaysOfWeekRange : public ZEKDayRange {
 public:
  DaysOfWeekRange(const char* description, int32_t low, int32_t high)
      : ZEKDayRange(Localized(description)), low_(low), high_(high) {}
  std::string className() const override {
    return low_ == high_ ? "_ZEKSingleDayOfWeekRange" : "_ZEKDaysOfWeekRange";
  }
  int32_t lowOffset() const { return low_; }
  int32_t highOffset() const { return high_; }

 protected:
  // Monday to Friday (1, 5) must satisfy both bounds. Weekends are (6, 0), so either bound is
  // enough: Saturday (6) passes the first, Sunday (0) the second, Wednesday (3) neither.
  bool containsDay(const CalendarDate& d) const override {
    int32_t w = d.dayOfWeek();
    return low_ <= high_ ? (w >= low_ && w <= high_) : (w >= low_ || w <= high_);
  }

 private:
  int32_t low_, high_;
};

// The standard ranges live as long as the process.
std::vector<ZEKDayRangePtr>& Kept() {
  static auto* kept = new std::vector<ZEKDayRangePtr>();
  return *kept;
}

// make runs with the lock held and std::mutex is not recursive, so it must not call back into the
// same factory method. The reference in Kept keeps the range alive after callers drop theirs.
template <class Make>
ZEKDayRangePtr Registered(const char* key, Make make) {
  // Looked up and made at once: two threads asking first would each make
  // one, and the second key would collide.
  static auto* lock = new std::mutex;  // lives for the process
  std::lock_guard guard(*lock);
  if (auto found = ZEKKeyedObject::instanceWithKey<ZEKDayRange>(Str(key))) return found;
  ZEKDayRangePtr made = make();
  made->setKey(Str(key));
  Kept().push_back(made);
  return made;
}

}  // namespace

ZEKDayRange::ZEKDayRange(StringPtr description)
    : ZEKKeyedObject(KeySpaceOf<ZEKDayRange>()), description_(std::move(description)) {}

std::u16string ZEKDayRange::description() const { return description_ ? description_->text() : std::u16string(); }

// A subclass has to override this unless, for its own rule, it answers intersectsWithLowDate
// without the base walk.
bool ZEKDayRange::containsDay(const CalendarDate&) const {
  throw Exception("Call To Abstract Method",
                  "The abstract ZEKDateRange method intersectsWithLowDate:highDate: has been called by an " +
                      className() + " instance.  This method should be overrided by subclasses.");
}

bool ZEKDayRange::intersectsWithLowDate(const CalendarDate& low, const CalendarDate& high) const {
  // Walk the calendar days; any span longer than a year holds a day of every
  // range that has days at all, so at most 367 days are looked at.
  auto day = CalendarDate::dateWithYear(low.yearOfCommonEra(), low.monthOfYear(), low.dayOfMonth(), 12, 0, 0);
  // With both ends at noon the given times of day do not matter: 18:00 to 09:00 on one date still
  // tests that date.
  auto last = CalendarDate::dateWithYear(high.yearOfCommonEra(), high.monthOfYear(), high.dayOfMonth(), 12, 0, 0);
  // A high on an earlier date, or a comparison without an answer, ends the walk with false. The
  // bound covers the rarest rule: from 2 January 2024, a leap year, 1 January 2025 is the 366th
  // day tested.
  for (int i = 0; i < 367 && day->compare(*last).value_or(1) <= 0; ++i) {
    if (containsDay(*day)) return true;
    day = day->dateByAdding(0, 0, 1, 0, 0, 0);
  }
  return false;
}

ZEKDayRangePtr ZEKDayRange::rangeForEveryday() {
  return Registered("EVERYDAY", [] { return std::make_shared<RuleRange>(RuleRange::Rule::Everyday, "Everyday"); });
}
ZEKDayRangePtr ZEKDayRange::neverRange() {
  return Registered("NEVER", [] { return std::make_shared<RuleRange>(RuleRange::Rule::Never, "Never"); });
}
ZEKDayRangePtr ZEKDayRange::rangeForMondayToFriday() {
  return Registered("MONDAY_TO_FRIDAY", [] { return std::make_shared<DaysOfWeekRange>("Monday to Friday", 1, 5); });
}
ZEKDayRangePtr ZEKDayRange::rangeForWeekends() {
  return Registered("WEEKENDS", [] { return std::make_shared<DaysOfWeekRange>("Weekends", 6, 0); });
}
ZEKDayRangePtr ZEKDayRange::rangeForFirstDayOfEveryMonth() {
  return Registered("FIRST_DAY_OF_EVERY_MONTH", [] {
    return std::make_shared<RuleRange>(RuleRange::Rule::FirstOfMonth, "First Day of Every Month");
  });
}
ZEKDayRangePtr ZEKDayRange::rangeForFirstDayOfEveryYear() {
  return Registered("FIRST_DAY_OF_EVERY_YEAR", [] {
    return std::make_shared<RuleRange>(RuleRange::Rule::FirstOfYear, "First Day of Every Year");
  });
}

ZEKDayRangePtr ZEKDayRange::rangeForDayOfWeek(int32_t day) {
  if (day < 0 || day > 6) {
    FERROR(201, "Invalid Day Of Week", "Fendral",
           "An invalid offset (%d) was given for day the week. The value must be between 0 (Sunday) and 6 "
           "(Saturday).",
           day);
    return nullptr;
  }
  return Registered(kDayKeys[day], [day] { return std::make_shared<DaysOfWeekRange>(kDayNames[day], day, day); });
}

ArrayPtr ZEKDayRange::standardDayRanges() {
  static const ArrayPtr standard = [] {
    std::vector<Id> all = {rangeForEveryday(), rangeForMondayToFriday(), rangeForWeekends()};
    // Monday leads and Sunday, offset 0, closes the week. The never range is not part of this
    // list.
    for (int32_t d : {1, 2, 3, 4, 5, 6, 0}) all.push_back(rangeForDayOfWeek(d));
    all.push_back(rangeForFirstDayOfEveryMonth());
    all.push_back(rangeForFirstDayOfEveryYear());
    return Array::make(std::move(all));
  }();
  return Array::make(standard->items());
}

// Making the standard ranges first puts their keys in place; otherwise WEEKENDS would find nothing
// until rangeForWeekends had run.
ZEKDayRangePtr ZEKDayRange::dayRangeWithKey(const Id& key) {
  standardDayRanges();
  return instanceWithKey<ZEKDayRange>(key);
}

}  // namespace zek::fendral
