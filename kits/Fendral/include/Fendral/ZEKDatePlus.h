#pragma once
// Dates in the site's preferred date format of the common kit: formatters made
// from it, typed-in dates read through it, printing in a common-kit format, the
// packed day (yyyymmdd) and a few day operations.
#include <Fendral/Fendral.h>
#include <pdo/calendar.h>

#include <cstdint>
#include <memory>
#include <string_view>

namespace zek::fendral {

using DatePtr = std::shared_ptr<pdo::CalendarDate>;
using FormatterPtr = std::shared_ptr<pdo::DateFormatter>;

// Shared formatters, made once per process: the preferred date format, and
// that format followed by " %I:%M %p". Every function below that reads the
// site's date settings answers nil (or an empty text) while they cannot be
// read, and reads them again at the next call.
FENDRAL_API FormatterPtr preferredDateFormatter();
FENDRAL_API FormatterPtr preferredDateTimeFormatter();
// A new formatter: the preferred date format, a space, `timeFormat`.
FENDRAL_API FormatterPtr preferredDateFormatterWithTimeOfDayStyle(std::u16string_view timeFormat);

// year * 10000 + month * 100 + day of the date's calendar fields.
FENDRAL_API int32_t packedIntegerValue(const pdo::CalendarDate& date);
// That day at 00:00:00 local time, described as "%d-%b-%Y"; nil for year 0,
// month 0 or above 12, or a day that is not in its month.
FENDRAL_API DatePtr dateWithPackedInteger(int32_t packed);

// A typed-in date read by the common kit with the site's preferred format code
// (or the given one) and tense (-1: none); nil when it reads no date.
FENDRAL_API DatePtr bestGuessForString(const char* text, int tense = -1);
FENDRAL_API DatePtr bestGuessForString(const char* text, int probableFormat, int tense);

FENDRAL_API std::u16string descriptionWithDefaultDtFormat(const pdo::CalendarDate& date);
FENDRAL_API std::u16string descriptionWithDtFormat(const pdo::CalendarDate& date, int format);
FENDRAL_API std::u16string descriptionWithDtFormat(const pdo::CalendarDate& date, int format, char separator);

// Year, then month, then day (time ignored): -1 when `date`'s day is earlier.
FENDRAL_API int compareDay(const pdo::CalendarDate& date, const pdo::CalendarDate& other);
// The opposite of compare (latest first).
FENDRAL_API int reverseCompare(const pdo::CalendarDate& date, const pdo::CalendarDate& other);
// 00:00:00 of the month's first day; its last second.
FENDRAL_API DatePtr startOfMonth(const pdo::CalendarDate& date);
FENDRAL_API DatePtr endOfMonth(const pdo::CalendarDate& date);

// Whole units from `date` to now, or to `to` (0 for a nil `to`); negative when
// `date` is later.
FENDRAL_API int32_t yearsInPast(const pdo::CalendarDate& date);
FENDRAL_API int32_t monthsInPast(const pdo::CalendarDate& date);
FENDRAL_API int32_t daysInPast(const pdo::CalendarDate& date);
FENDRAL_API int32_t yearsInPastFromDate(const pdo::CalendarDate& date, const DatePtr& to);
FENDRAL_API int32_t monthsInPastFromDate(const pdo::CalendarDate& date, const DatePtr& to);
FENDRAL_API int32_t daysInPastFromDate(const pdo::CalendarDate& date, const DatePtr& to);

}  // namespace zek::fendral
