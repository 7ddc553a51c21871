// The kit's date/time value: local time with its zone and daylight saving flag.
#include "private.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

// Packs a clock reading into two integers by decimal digits, and unpacks it as parts, a zone
// offset, an epoch time or text. Initialisation stores local time together with the standard-time
// offset in tenths of an hour and a flag digit (1 for daylight saving, 4 for east of UTC). The
// other functions split those digits with division and remainder, and both the epoch conversion
// and the text form go through blobdatetime_get_components. Nothing but the two integers is needed
// to read a value back.
extern "C" int blobdatetime_init_with_native(zekblob_date_time_t* value, const time_t* nativep) {
  if (value == nullptr) return -1;
  time_t t;
  if (nativep == nullptr || *nativep < 0) {
    GTRACE(101, "nativep is NULL or *nativep is less than 0 set to current time.");
    t = std::time(nullptr);
  } else {
    t = *nativep;
  }
  // Must come before ::timezone is read, because localtime_r alone is not required to set it.
  tzset();
  struct tm tmv {};
  localtime_r(&t, &tmv);
  int dst = tmv.tm_isdst;
  if (dst < 0) {
    tr_warning(__FILE__, __LINE__, 200, "localtime() could not determine Daylight Savings tm_idst=%d", dst);
    dst = 0;
  }
  long west = ::timezone;  // seconds west of UTC of local standard time
  // Division drops what is below a tenth of an hour: +5:45 has west = -20700, which gives zone 57
  // with flag 4.
  uint32_t zone = static_cast<uint32_t>(std::labs(west / 360));
  uint32_t flags = (west < 0 ? 4u : 0u) + (dst > 0 ? 1u : 0u);
  value->date = static_cast<uint32_t>(tmv.tm_year + 1900) * 10000u + static_cast<uint32_t>(tmv.tm_mon + 1) * 100u +
                static_cast<uint32_t>(tmv.tm_mday);
  // 14:30:05 in winter at UTC-5 has zone 50 and flags 0, so it packs as 500143005.
  value->time = zone * 10000000u + flags * 1000000u + static_cast<uint32_t>(tmv.tm_hour) * 10000u +
                static_cast<uint32_t>(tmv.tm_min) * 100u + static_cast<uint32_t>(tmv.tm_sec);
  return 0;
}

extern "C" int blobdatetime_get_components(const zekblob_date_time_t* value, struct tm* pieces) {
  if (value == nullptr) {
    GERROR(200, "NullParameter", "blobdatetime_get_components() called with NULL timep");
    return -1;
  }
  if (pieces == nullptr) {
    GERROR(200, "NullParameter", "blobdatetime_get_components() called with NULL piecesp");
    return -1;
  }
  *pieces = {};
  uint32_t w1 = value->time, w0 = value->date;
  pieces->tm_sec = static_cast<int>(w1 % 100);
  pieces->tm_min = static_cast<int>((w1 / 100) % 100);
  pieces->tm_hour = static_cast<int>((w1 / 10000) % 100);
  pieces->tm_isdst = static_cast<int>(((w1 / 1000000) % 10) & 1);
  pieces->tm_mday = static_cast<int>(w0 % 100);
  pieces->tm_mon = static_cast<int>((w0 / 100) % 100) - 1;
  // The year stays whole (2024), not counted from 1900 as struct tm normally has it. The text form
  // prints it directly, and the epoch conversion subtracts 1900 first.
  pieces->tm_year = static_cast<int>(w0 / 10000);
  return 0;
}

extern "C" int blobdatetime_get_zone_daylight(const zekblob_date_time_t* value, float* zone_hours,
                                              uint8_t* daylight) {
  if (value == nullptr) return -1;
  uint32_t zone = value->time / 10000000u;
  uint32_t flags = (value->time / 1000000u) % 10u;
  // Hours from UTC: west negative, east (flag 4) positive.
  float hours = static_cast<float>(zone) / 10.0f;
  // This is the standard offset without the daylight hour, to a tenth: a value written at +5:45
  // gives 5.7. Either output pointer may be null.
  if (zone_hours != nullptr) *zone_hours = (flags & 4u) ? hours : -hours;
  if (daylight != nullptr) *daylight = static_cast<uint8_t>(flags & 1u);
  return 0;
}

extern "C" int blobdatetime_convert_to_native(const zekblob_date_time_t* value, time_t* nativep) {
  if (value == nullptr) {
    GERROR(200, "NullParameter", "blobdatetime_convert_to_native() called with NULL timep");
    return -1;
  }
  if (nativep == nullptr) {
    GERROR(200, "NullParameter", "blobdatetime_convert_to_native() called with NULL nativep");
    return -1;
  }
  struct tm tmv {};
  if (blobdatetime_get_components(value, &tmv) != 0) {
    GERROR(200, "Components", "blobdatetime_convert_to_native() failed to get components.");
    return -1;
  }
  if (tmv.tm_year > 1900) tmv.tm_year -= 1900;
  // The clock time is read in the zone it was written in, which the value
  // carries (standard time in tenths of an hour, and whether summer time was
  // on), never in the reader's zone. Where the reader's own standard time
  // comes to the same tenths, its exact offset is taken, so zones off the
  // tenths (+5:45) come back exactly where they were written.
  const uint32_t zoneTenths = value->time / 10000000u;
  const uint32_t flags = (value->time / 1000000u) % 10u;
  tzset();
  const long readerWest = ::timezone;
  long west = static_cast<long>(zoneTenths) * 360 * ((flags & 4u) ? -1 : 1);
  // Zone 57 east alone means -20520 seconds, 180 short of the real -20700 of +5:45. Both magnitude
  // and side of UTC must agree before the reader's offset is used.
  if (static_cast<uint32_t>(std::labs(readerWest / 360)) == zoneTenths && (readerWest < 0) == ((flags & 4u) != 0))
    west = readerWest;
  tmv.tm_isdst = 0;
  time_t t = timegm(&tmv);
  // timegm took the clock time as UTC, so the offset is added and the daylight hour removed: 14:30
  // in summer at UTC-5 becomes 14:30 + 5h - 1h = 18:30 UTC.
  if (t >= 0) t += west - ((flags & 1u) ? 3600 : 0);
  if (t < 0) {
    GERROR(200, "Components",
           "The instant is before 1970 (signed long %ld) (unsigned long %lu) in "
           "blobdatetime_convert_to_native().",
           static_cast<long>(t), static_cast<unsigned long>(t));
    return -1;
  }
  *nativep = t;
  return 0;
}

extern "C" const char* zekblobstr_date_time(const zekblob_date_time_t* value) {
  static thread_local char texts[4][64];
  static thread_local unsigned turn = 0;
  // Each thread rotates through four buffers, so a returned text lasts until the fourth later call
  // on that thread.
  char* out = texts[turn++ % 4];
  if (value == nullptr) {
    std::snprintf(out, 64, "NULL zekblob_date_time_t");
    return out;
  }
  struct tm tmv {};
  if (blobdatetime_get_components(value, &tmv) != 0) {
    std::snprintf(out, 64, "ERR zekblob_date_time_t");
    return out;
  }
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char month[16];
  int m = tmv.tm_mon + 1;
  if (m >= 1 && m <= 12) {
    std::snprintf(month, sizeof month, "%s", kMonths[m - 1]);
  } else {
    std::snprintf(month, sizeof month, "?%d", m);
    GERROR(201, "InvalidDate", "Cannot interpret %d as valid month number.", m);
  }
  int hour = tmv.tm_hour;
  const char* half = "?m";
  // Two packed digits can hold 24 to 99; such an hour is printed unchanged with "?m". Otherwise 0
  // becomes 12am and 13 becomes 1pm.
  if (hour < 24) {
    half = hour < 12 ? "am" : "pm";
    hour = hour % 12 == 0 ? 12 : hour % 12;
  }
  std::snprintf(out, 64, "%4d-%3s-%02d %2d:%02d:%02d%s", tmv.tm_year, month, tmv.tm_mday, hour, tmv.tm_min,
                tmv.tm_sec, half);
  return out;
}
