// Calendar dates on ICU's Gregorian calendar in the default zone, and character sets.
#include <pdo/calendar.h>

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/uniset.h>
#include <unicode/utf16.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include <win32/clock.h>
#include <win32/env.h>
#include <win32/text.h>

namespace zek::pdo {

namespace {

// The zone `TZ` names. ICU's own reading of it takes a name of 3 or 4 letters
// for an abbreviation when the C library's standard offset differs from ICU's
// (Eire, whose summer time is the standard one there), and then makes a zone
// of one fixed offset. So a name that ICU knows and that is a zone file the C
// library reads as well (`:` before it, or a path into the zoneinfo folder,
// allowed) is taken as it stands; anything else, POSIX rules included, is left
// to ICU's reading, as before.
icu::TimeZone* HostZone() {
  std::optional<std::string> tz = zek::GetEnvironmentString("TZ");
  std::string name = tz.value_or("");
  if (name.starts_with(':')) name.erase(0, 1);
  if (const size_t at = name.rfind("/zoneinfo/"); name.starts_with('/') && at != std::string::npos)
    name.erase(0, at + 10);
  for (const char* variant : {"posix/", "right/"})
    if (name.starts_with(variant)) name.erase(0, std::strlen(variant));
  if (!name.empty() && !name.starts_with('/') && name.find("..") == std::string::npos) {
    const std::string folder = zek::GetEnvironmentString("TZDIR").value_or("/usr/share/zoneinfo");
    struct stat st {};
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(name)));
    if (zone && *zone != icu::TimeZone::getUnknown() && ::stat((folder + "/" + name).c_str(), &st) == 0 &&
        S_ISREG(st.st_mode))
      return zone.release();
  }
  return icu::TimeZone::detectHostTimeZone();
}

std::mutex g_zoneMu;
// Read from TZ on first use; never freed, for threads that run while the
// process ends.
icu::TimeZone* g_zone = nullptr;

// A calendar at a moment (milliseconds since 1970) in the local zone.
std::unique_ptr<icu::Calendar> CalendarAt(double seconds) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::TimeZone> zone;
  {
    std::lock_guard lock(g_zoneMu);
    if (!g_zone) g_zone = HostZone();
    zone.reset(g_zone->clone());
  }
  auto cal = std::make_unique<icu::GregorianCalendar>(zone.release(), icu::Locale::getUS(), st);
  // Proleptic Gregorian: no Julian switch in 1582.
  cal->setGregorianChange(-INFINITY, st);
  cal->setTime(seconds * 1000.0, st);
  return cal;
}

int32_t Field(double seconds, UCalendarDateFields f) {
  UErrorCode st = U_ZERO_ERROR;
  return CalendarAt(seconds)->get(f, st);
}

// The instant at which the zone's clock reads `reading` (milliseconds of the
// reading, counted as in UTC). Where summer time skips or repeats the reading,
// there are two answers, and the calendar's default would pick the later one
// whichever way the computation went: the one that keeps the UTC offset
// `offset` of where the computation came from is taken, else the one nearest
// `near`. `clock` is a calendar in UTC, used to split the reading into fields.
UDate InstantOfClockReading(icu::Calendar& zone, icu::Calendar& clock, UDate reading, int32_t offset, UDate near) {
  UErrorCode st = U_ZERO_ERROR;
  clock.setTime(reading, st);
  static const UCalendarDateFields kFields[] = {UCAL_EXTENDED_YEAR, UCAL_MONTH,  UCAL_DATE,       UCAL_HOUR_OF_DAY,
                                                UCAL_MINUTE,        UCAL_SECOND, UCAL_MILLISECOND};
  int32_t fields[7];
  for (int i = 0; i < 7; ++i) fields[i] = clock.get(kFields[i], st);
  UDate at[2];
  const UCalendarWallTimeOption kWays[2] = {UCAL_WALLTIME_FIRST, UCAL_WALLTIME_LAST};
  for (int way = 0; way < 2; ++way) {
    zone.clear();
    zone.setLenient(true);
    zone.setRepeatedWallTimeOption(kWays[way]);
    zone.setSkippedWallTimeOption(kWays[way]);
    for (int i = 0; i < 7; ++i) zone.set(kFields[i], fields[i]);
    at[way] = zone.getTime(st);
  }
  if (U_FAILURE(st)) return NAN;
  if (at[0] == at[1]) return at[0];
  for (UDate a : at)
    if (reading - a == offset) return a;
  return std::fabs(at[0] - near) <= std::fabs(at[1] - near) ? at[0] : at[1];
}

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

}  // namespace

std::shared_ptr<CalendarDate> CalendarDate::now() {
  // Whole seconds and the fraction apart: nanoseconds since 1970 do not fit a
  // double's mantissa, and the quotient would lose the milliseconds.
  int64_t ns = CurrentClock().WallNs();
  int64_t s = ns / 1000000000, rest = ns % 1000000000;
  return std::make_shared<CalendarDate>(static_cast<double>(s) + static_cast<double>(rest) / 1e9);
}

std::shared_ptr<CalendarDate> CalendarDate::dateWithYear(int32_t year, int32_t month, int32_t day, int32_t hour,
                                                         int32_t minute, int32_t second) {
  auto cal = CalendarAt(0);
  cal->clear();
  cal->setLenient(true);
  cal->set(UCAL_EXTENDED_YEAR, year);
  cal->set(UCAL_MONTH, month - 1);
  cal->set(UCAL_DATE, day);
  cal->set(UCAL_HOUR_OF_DAY, hour);
  cal->set(UCAL_MINUTE, minute);
  cal->set(UCAL_SECOND, second);
  UErrorCode st = U_ZERO_ERROR;
  UDate ms = cal->getTime(st);
  if (U_FAILURE(st)) return nullptr;
  return std::make_shared<CalendarDate>(ms / 1000.0);
}

int32_t CalendarDate::yearOfCommonEra() const { return Field(seconds_, UCAL_EXTENDED_YEAR); }
int32_t CalendarDate::monthOfYear() const { return Field(seconds_, UCAL_MONTH) + 1; }
int32_t CalendarDate::dayOfMonth() const { return Field(seconds_, UCAL_DATE); }
int32_t CalendarDate::dayOfWeek() const { return Field(seconds_, UCAL_DAY_OF_WEEK) - 1; }
int32_t CalendarDate::dayOfYear() const { return Field(seconds_, UCAL_DAY_OF_YEAR); }
int32_t CalendarDate::hourOfDay() const { return Field(seconds_, UCAL_HOUR_OF_DAY); }
int32_t CalendarDate::minuteOfHour() const { return Field(seconds_, UCAL_MINUTE); }
int32_t CalendarDate::secondOfMinute() const { return Field(seconds_, UCAL_SECOND); }
int32_t CalendarDate::millisecondOfSecond() const { return Field(seconds_, UCAL_MILLISECOND); }

std::shared_ptr<CalendarDate> CalendarDate::dateByAdding(int32_t years, int32_t months, int32_t days, int32_t hours,
                                                         int32_t minutes, int32_t seconds) const {
  auto cal = CalendarAt(seconds_);
  UErrorCode st = U_ZERO_ERROR;
  const int32_t offset = cal->get(UCAL_ZONE_OFFSET, st) + cal->get(UCAL_DST_OFFSET, st);
  const double startMs = seconds_ * 1000.0;
  const double whole = std::floor(startMs), below = startMs - whole;  // below the millisecond field
  // The fields move the clock: a calendar without summer time reading what the
  // zone's clock reads. Years, then months (a day past the new month's end
  // becomes its last day), then days; hours, minutes and seconds move it too,
  // so 0:00 plus 23:59:59 is 23:59:59 of that day even when summer time
  // begins or ends on it, and what runs past the day carries into days.
  UErrorCode clockSt = U_ZERO_ERROR;
  icu::GregorianCalendar clock(icu::TimeZone::getGMT()->clone(), icu::Locale::getUS(), clockSt);
  clock.setGregorianChange(-INFINITY, clockSt);
  clock.setTime(whole + offset, clockSt);
  if (years) clock.add(UCAL_YEAR, years, clockSt);
  if (months) clock.add(UCAL_MONTH, months, clockSt);
  if (days) clock.add(UCAL_DATE, days, clockSt);
  const double moved = static_cast<double>(int64_t{hours} * 3600 + int64_t{minutes} * 60 + seconds) * 1000.0;
  const UDate reading = clock.getTime(clockSt) + moved;
  UDate at = InstantOfClockReading(*cal, clock, reading, offset, whole);
  // A move of the clock alone that is no longer than the change of offset it
  // crosses is elapsed time: 1:59:59 plus 1 s as summer time ends is the
  // second 1:00:00, not 2:00:00 an hour later.
  const double elapsed = whole + moved;
  if (!years && !months && !days && at != elapsed && std::fabs(moved) <= std::fabs(at - elapsed)) at = elapsed;
  auto out = std::make_shared<CalendarDate>(U_FAILURE(clockSt) ? NAN : (at + below) / 1000.0);
  out->format_ = format_;
  return out;
}

int32_t CalendarDate::difference(Unit unit, const CalendarDate& since) const {
  static const UCalendarDateFields kFields[] = {UCAL_YEAR, UCAL_MONTH, UCAL_DATE, UCAL_HOUR_OF_DAY, UCAL_MINUTE, UCAL_SECOND};
  auto cal = CalendarAt(since.seconds_);
  UErrorCode st = U_ZERO_ERROR;
  int32_t n = cal->fieldDifference(seconds_ * 1000.0, kFields[static_cast<int>(unit)], st);
  return U_FAILURE(st) ? 0 : n;
}

std::u16string CalendarDate::descriptionWithCalendarFormat(std::u16string_view format) const {
  auto cal = CalendarAt(seconds_);
  UErrorCode st = U_ZERO_ERROR;
  auto get = [&](UCalendarDateFields f) { return cal->get(f, st); };
  std::string out;
  char buf[64];
  for (size_t i = 0; i < format.size(); ++i) {
    char16_t c = format[i];
    if (c != u'%' || i + 1 >= format.size()) {
      out += Utf16ToUtf8(std::u16string_view(&format[i], 1));
      continue;
    }
    char16_t d = format[++i];
    buf[0] = 0;
    switch (d) {
      case u'%': out += '%'; break;
      case u'a': out += std::string(kDays[get(UCAL_DAY_OF_WEEK) - 1], 3); break;
      case u'A': out += kDays[get(UCAL_DAY_OF_WEEK) - 1]; break;
      case u'b': out += std::string(kMonths[get(UCAL_MONTH)], 3); break;
      case u'B': out += kMonths[get(UCAL_MONTH)]; break;
      case u'd': std::snprintf(buf, sizeof buf, "%02d", get(UCAL_DATE)); break;
      case u'e': std::snprintf(buf, sizeof buf, "%d", get(UCAL_DATE)); break;
      case u'f': std::snprintf(buf, sizeof buf, "%02d.%03d", get(UCAL_SECOND), get(UCAL_MILLISECOND)); break;
      case u'F': std::snprintf(buf, sizeof buf, "%03d", get(UCAL_MILLISECOND)); break;
      case u'H': std::snprintf(buf, sizeof buf, "%02d", get(UCAL_HOUR_OF_DAY)); break;
      case u'I': {
        int h = get(UCAL_HOUR);
        std::snprintf(buf, sizeof buf, "%02d", h == 0 ? 12 : h);
        break;
      }
      case u'j': std::snprintf(buf, sizeof buf, "%03d", get(UCAL_DAY_OF_YEAR)); break;
      case u'm': std::snprintf(buf, sizeof buf, "%02d", get(UCAL_MONTH) + 1); break;
      case u'M': std::snprintf(buf, sizeof buf, "%02d", get(UCAL_MINUTE)); break;
      case u'p': out += get(UCAL_AM_PM) == UCAL_AM ? "AM" : "PM"; break;
      case u'S': std::snprintf(buf, sizeof buf, "%02d", get(UCAL_SECOND)); break;
      case u'w': std::snprintf(buf, sizeof buf, "%d", get(UCAL_DAY_OF_WEEK) - 1); break;
      case u'y': std::snprintf(buf, sizeof buf, "%02d", ((get(UCAL_EXTENDED_YEAR) % 100) + 100) % 100); break;
      case u'Y': std::snprintf(buf, sizeof buf, "%d", get(UCAL_EXTENDED_YEAR)); break;
      case u'z': {
        int off = (get(UCAL_ZONE_OFFSET) + get(UCAL_DST_OFFSET)) / 60000;
        std::snprintf(buf, sizeof buf, "%c%02d%02d", off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
        break;
      }
      case u'Z': {
        icu::UnicodeString name;
        cal->getTimeZone().getDisplayName(get(UCAL_DST_OFFSET) != 0, icu::TimeZone::SHORT, icu::Locale::getUS(), name);
        out += Utf16ToUtf8(std::u16string_view(name.getBuffer(), static_cast<size_t>(name.length())));
        break;
      }
      default:
        out += '%';
        out += Utf16ToUtf8(std::u16string_view(&format[i], 1));
    }
    out += buf;
  }
  return Utf8ToUtf16(out);
}

// A NaN date equals itself (whatever its bits) and orders after every other
// date, as numbers do: a value must equal itself to be found again as a key,
// and a sort needs one total order.
bool CalendarDate::isEqual(const Object& other) const {
  auto* d = dynamic_cast<const CalendarDate*>(&other);
  return d != nullptr && compare(*d) == 0;
}
uint32_t CalendarDate::hash() const {
  // Whole seconds; a date past the range of 64 bits (or NaN) is not cast.
  return std::fabs(seconds_) < 9.2e18 ? static_cast<uint32_t>(static_cast<int64_t>(seconds_)) : 0;
}
std::optional<int> CalendarDate::compare(const Object& other) const {
  auto* d = dynamic_cast<const CalendarDate*>(&other);
  if (d == nullptr) return std::nullopt;
  const bool nan = std::isnan(seconds_), otherNan = std::isnan(d->seconds_);
  if (nan || otherNan) return nan == otherNan ? 0 : nan ? 1 : -1;
  return seconds_ < d->seconds_ ? -1 : seconds_ > d->seconds_ ? 1 : 0;
}

void ResetTimeZoneForTesting() {
  std::unique_ptr<icu::TimeZone> old;
  std::lock_guard lock(g_zoneMu);
  old.reset(g_zone);
  g_zone = HostZone();
}

struct CharacterSet::Impl {
  icu::UnicodeSet set;
};

CharacterSet::CharacterSet() : impl_(std::make_unique<Impl>()) {}
CharacterSet::~CharacterSet() = default;

#define PDO_SET(fn, pattern)                                      \
  std::shared_ptr<const CharacterSet> CharacterSet::fn() {        \
    static const auto s = [] {                                    \
      auto c = std::make_shared<CharacterSet>();                  \
      UErrorCode st = U_ZERO_ERROR;                               \
      c->impl_->set.applyPattern(icu::UnicodeString(pattern), st); \
      c->impl_->set.freeze();                                     \
      return c;                                                   \
    }();                                                          \
    return s;                                                     \
  }
PDO_SET(whitespaceCharacterSet, u"[[:Zs:]\\u0009]")
PDO_SET(whitespaceAndNewlineCharacterSet, u"[[:Zs:]\\u0009-\\u000D\\u0085]")
PDO_SET(alphanumericCharacterSet, u"[[:L:][:M:][:N:]]")
PDO_SET(letterCharacterSet, u"[[:L:][:M:]]")
PDO_SET(decimalDigitCharacterSet, u"[:Nd:]")
PDO_SET(uppercaseLetterCharacterSet, u"[[:Lu:][:Lt:]]")
PDO_SET(lowercaseLetterCharacterSet, u"[:Ll:]")
PDO_SET(punctuationCharacterSet, u"[:P:]")
#undef PDO_SET

std::shared_ptr<CharacterSet> CharacterSet::characterSetWithCharactersInString(std::u16string_view text) {
  auto c = std::make_shared<CharacterSet>();
  for (size_t i = 0; i < text.size();) {
    UChar32 cp;
    U16_NEXT(text.data(), i, text.size(), cp);
    c->impl_->set.add(cp);
  }
  return c;
}

std::shared_ptr<CharacterSet> CharacterSet::characterSetWithRange(char32_t first, uint32_t length) {
  auto c = std::make_shared<CharacterSet>();
  if (length > 0 && first <= 0x10FFFF)
    c->impl_->set.add(static_cast<UChar32>(first),
                      static_cast<UChar32>(std::min<uint64_t>(uint64_t{first} + length - 1, 0x10FFFF)));
  return c;
}

bool CharacterSet::characterIsMember(char32_t c) const { return impl_->set.contains(static_cast<UChar32>(c)); }

std::shared_ptr<CharacterSet> CharacterSet::invertedSet() const {
  auto c = std::make_shared<CharacterSet>();
  c->impl_->set.addAll(impl_->set);  // a fresh set: the shared ones are frozen
  c->impl_->set.complement();
  return c;
}

std::shared_ptr<CharacterSet> CharacterSet::unionWith(const CharacterSet& other) const {
  auto c = std::make_shared<CharacterSet>();
  c->impl_->set.addAll(impl_->set);
  c->impl_->set.addAll(other.impl_->set);
  return c;
}

size_t CharacterSet::findFirstIn(std::u16string_view text, size_t from) const {
  for (size_t i = from; i < text.size();) {
    size_t at = i;
    UChar32 cp;
    U16_NEXT(text.data(), i, text.size(), cp);
    if (impl_->set.contains(cp)) return at;
  }
  return std::u16string_view::npos;
}

StringPtr DateFormatter::stringForObjectValue(const Id& value) const {
  auto date = As<CalendarDate>(value);
  return date ? String::make(date->descriptionWithCalendarFormat(format_)) : nullptr;
}

}  // namespace zek::pdo
