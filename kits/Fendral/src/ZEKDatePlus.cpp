// Date additions over the common kit's date settings.
#include <Fendral/ZEKDatePlus.h>

#include <druvelle/druvelle.h>
#include <win32/text.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <optional>

using namespace zek::pdo;

namespace zek::fendral {

namespace {

// The site's preferred date format; nothing when the site's settings could not
// be read (a day-first site's format is not guessed month-first).
std::optional<std::u16string> PreferredFormat() {
  int code = 0;
  char sep = '/';
  if (dt_get_str_fmt(&code) != 0 || dt_get_str_sep(&sep) != 0) return std::nullopt;
  const char* f = dt_fmt_to_unix_str(code, sep, 0);
  return Utf8ToUtf16(f ? f : "");
}

// A shared formatter made once it can be made: a failed read of the site's
// settings gives nil to that call and keeps nothing, so the next call reads again.
FormatterPtr SharedFormatter(FormatterPtr& shared, const std::function<FormatterPtr()>& make) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  if (!shared) shared = make();
  return shared;
}

std::u16string FormatOf(int code, char sep) {
  const char* f = dt_fmt_to_unix_str(code, sep, 0);
  return Utf8ToUtf16(f ? f : "");
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The first moment whose clock time is in the month (13 is the next year's
// January). The calendar answers a midnight that summer time skips with the
// end of the gap, which is that moment; but of a midnight that happens twice
// (the clock goes back from 1:00 to 0:00) it answers the later one, so the
// month's first hour is stepped back over to the earlier. NaN when the date
// cannot be made.
double FirstSecondOfMonth(int32_t year, int32_t month) {
  auto first = CalendarDate::dateWithYear(year, month, 1, 0, 0, 0);
  if (!first) return NAN;
  const int32_t y = first->yearOfCommonEra(), m = first->monthOfYear();
  double t = first->timeIntervalSince1970();
  for (int steps = 0; steps < 4; ++steps) {  // one is enough; a bound all the same
    CalendarDate before(t - 1);
    if (before.yearOfCommonEra() != y || before.monthOfYear() != m) break;
    t -= 1 + before.hourOfDay() * 3600 + before.minuteOfHour() * 60 + before.secondOfMinute();
  }
  return t;
}

int32_t Difference(CalendarDate::Unit unit, const CalendarDate& from, const CalendarDate& to) {
  return to.difference(unit, from);
}

}  // namespace

FormatterPtr preferredDateFormatter() {
  static FormatterPtr shared;
  return SharedFormatter(shared, [] {
    std::optional<std::u16string> format = PreferredFormat();
    return format ? std::make_shared<DateFormatter>(std::move(*format), false) : nullptr;
  });
}

FormatterPtr preferredDateTimeFormatter() {
  static FormatterPtr shared;
  return SharedFormatter(shared, [] {
    std::optional<std::u16string> format = PreferredFormat();
    return format ? std::make_shared<DateFormatter>(*format + u" %I:%M %p", false) : nullptr;
  });
}

FormatterPtr preferredDateFormatterWithTimeOfDayStyle(std::u16string_view timeFormat) {
  std::optional<std::u16string> format = PreferredFormat();
  if (!format) return nullptr;
  return std::make_shared<DateFormatter>(*format + u" " + std::u16string(timeFormat), false);
}

int32_t packedIntegerValue(const CalendarDate& date) {
  return date.yearOfCommonEra() * 10000 + date.monthOfYear() * 100 + date.dayOfMonth();
}

DatePtr dateWithPackedInteger(int32_t v) {
  int32_t year = v / 10000;
  auto rest = static_cast<uint32_t>(v - year * 10000);
  uint32_t month = rest / 100;
  uint32_t day = rest - month * 100;
  if (year == 0 || month == 0 || month > 12 || day == 0 || day > DaysInMonth(year, month)) return nullptr;
  auto d = CalendarDate::dateWithYear(year, static_cast<int32_t>(month), static_cast<int32_t>(day), 0, 0, 0);
  d->setCalendarFormat(u"%d-%b-%Y");
  return d;
}

DatePtr bestGuessForString(const char* text, int tense) {
  int code = 0;
  if (dt_get_str_fmt(&code) != 0) return nullptr;
  return bestGuessForString(text, code, tense);
}

DatePtr bestGuessForString(const char* text, int probableFormat, int tense) {
  if (!text) return nullptr;
  int32_t packed = 0;
  if (dtlocale_str_to_date_format_tense(&packed, text, probableFormat, tense) != 0) return nullptr;
  return dateWithPackedInteger(packed);
}

std::u16string descriptionWithDefaultDtFormat(const CalendarDate& date) {
  int code = 0;
  if (dt_get_str_fmt(&code) != 0) return {};
  return descriptionWithDtFormat(date, code);
}

std::u16string descriptionWithDtFormat(const CalendarDate& date, int format) {
  char sep = '/';
  if (dt_get_str_sep(&sep) != 0) return {};
  return descriptionWithDtFormat(date, format, sep);
}

std::u16string descriptionWithDtFormat(const CalendarDate& date, int format, char separator) {
  return date.descriptionWithCalendarFormat(FormatOf(format, separator));
}

int compareDay(const CalendarDate& a, const CalendarDate& b) {
  int32_t x = packedIntegerValue(a), y = packedIntegerValue(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

int reverseCompare(const CalendarDate& a, const CalendarDate& b) { return -a.compare(b).value_or(0); }

DatePtr startOfMonth(const CalendarDate& date) {
  double t = FirstSecondOfMonth(date.yearOfCommonEra(), date.monthOfYear());
  return std::isnan(t) ? nullptr : std::make_shared<CalendarDate>(t);
}

// One second before the next month begins: 23:59:59 of the last day by the
// clock, also where summer time changes on that day or around the next
// month's midnight.
DatePtr endOfMonth(const CalendarDate& date) {
  double t = FirstSecondOfMonth(date.yearOfCommonEra(), date.monthOfYear() + 1);
  return std::isnan(t) ? nullptr : std::make_shared<CalendarDate>(t - 1);
}

int32_t yearsInPast(const CalendarDate& d) { return Difference(CalendarDate::Unit::Years, d, *CalendarDate::now()); }
int32_t monthsInPast(const CalendarDate& d) { return Difference(CalendarDate::Unit::Months, d, *CalendarDate::now()); }
int32_t daysInPast(const CalendarDate& d) { return Difference(CalendarDate::Unit::Days, d, *CalendarDate::now()); }
int32_t yearsInPastFromDate(const CalendarDate& d, const DatePtr& to) {
  return to ? Difference(CalendarDate::Unit::Years, d, *to) : 0;
}
int32_t monthsInPastFromDate(const CalendarDate& d, const DatePtr& to) {
  return to ? Difference(CalendarDate::Unit::Months, d, *to) : 0;
}
int32_t daysInPastFromDate(const CalendarDate& d, const DatePtr& to) {
  return to ? Difference(CalendarDate::Unit::Days, d, *to) : 0;
}

}  // namespace zek::fendral
