#pragma once
// Named sets of recurring days (every day, never, Monday to Friday, weekends,
// one day of the week, the first day of each month or year), each standard
// range made once per process and registered under a fixed key. Descriptions
// come from the table "ZEKDayRange" of the common bundle.
#include <Fendral/ZEKKeyedObject.h>
#include <pdo/calendar.h>

#include <memory>

namespace zek::fendral {

class ZEKDayRange;
using ZEKDayRangePtr = std::shared_ptr<ZEKDayRange>;

class FENDRAL_API ZEKDayRange : public ZEKKeyedObject {
 public:
  static ZEKDayRangePtr rangeForEveryday();
  static ZEKDayRangePtr neverRange();  // key "NEVER"
  static ZEKDayRangePtr rangeForMondayToFriday();
  static ZEKDayRangePtr rangeForWeekends();
  static ZEKDayRangePtr rangeForFirstDayOfEveryMonth();
  static ZEKDayRangePtr rangeForFirstDayOfEveryYear();
  // 0 Sunday ... 6 Saturday; others: an error trace and nil.
  static ZEKDayRangePtr rangeForDayOfWeek(int32_t day);
  // Every day, Monday to Friday, weekends, Monday ... Saturday, Sunday, first
  // day of every month, first day of every year.
  static pdo::ArrayPtr standardDayRanges();
  static ZEKDayRangePtr dayRangeWithKey(const pdo::Id& key);

  std::u16string description() const override;
  bool containsDate(const pdo::CalendarDate& date) const { return intersectsWithLowDate(date, date); }
  // Some day from low to high (inclusive, local calendar days) is in the range.
  virtual bool intersectsWithLowDate(const pdo::CalendarDate& low, const pdo::CalendarDate& high) const;
  std::string className() const override { return "ZEKDayRange"; }

 protected:
  ZEKDayRange(pdo::StringPtr description);
  // Whether the range holds the day of `date`.
  virtual bool containsDay(const pdo::CalendarDate& date) const;

 private:
  pdo::StringPtr description_;
};

}  // namespace zek::fendral
