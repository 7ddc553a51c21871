// DATE (days since 1899-12-30, time as the fraction) ⇄ SYSTEMTIME.
#include <oleauto.h>

#include <cmath>

namespace {

using zek::CivilFromDays;
using zek::DaysFromCivil;

unsigned DaysInMonth(int y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// A day count from 1970-01-01, negative here because 1899 lies before it. Subtracting it turns a
// civil day number into a DATE's whole days, and adding it turns them back.
const int64_t kEpoch = DaysFromCivil(1899, 12, 30);

}  // namespace

STDAPI_(INT) SystemTimeToVariantTime(LPSYSTEMTIME st, DOUBLE* pvtime) {
  if (!st || !pvtime) return FALSE;
  // The month is tested before DaysInMonth runs, because that function indexes its table with
  // month - 1.
  if (st->wYear < 100 || st->wYear > 9999 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59)
    return FALSE;
  double days = static_cast<double>(DaysFromCivil(st->wYear, st->wMonth, st->wDay) - kEpoch);
  double time = (st->wHour * 3600.0 + st->wMinute * 60.0 + st->wSecond) / 86400.0;
  // Before the epoch the fraction still counts forward from midnight: -1.25 is
  // 1899-12-29 06:00.
  *pvtime = days >= 0 ? days + time : days - time;
  return TRUE;
}

STDAPI_(INT) VariantTimeToSystemTime(DOUBLE vtime, LPSYSTEMTIME st) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!st || !(vtime > -657435.0 && vtime < 2958466.0)) return FALSE;
  double whole = std::trunc(vtime);
  int64_t day = static_cast<int64_t>(whole);
  // The fraction's size counts forward from midnight on either side of the epoch: -1.25 gives day
  // -1 and 21600 seconds, 06:00 on 1899-12-29.
  int64_t seconds = std::llround(std::fabs(vtime - whole) * 86400.0);
  // Rounding can reach a full day, as with 1.999999, which becomes day 2 at 00:00:00.
  if (seconds >= 86400) {
    seconds -= 86400;
    ++day;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(day + kEpoch, &y, &m, &d);
  // That carry can push the last day of 9999 into year 10000.
  if (y < 100 || y > 9999) return FALSE;
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  int64_t unixDay = day + kEpoch;  // 1970-01-01 was a Thursday
  // The remainder is negative before 1970, hence the + 7: day -1 gives (-1 + 7 + 4) % 7 = 3, a
  // Wednesday.
  st->wDayOfWeek = static_cast<WORD>(((unixDay % 7) + 7 + 4) % 7);
  st->wHour = static_cast<WORD>(seconds / 3600);
  st->wMinute = static_cast<WORD>(seconds / 60 % 60);
  st->wSecond = static_cast<WORD>(seconds % 60);
  st->wMilliseconds = 0;
  return TRUE;
}
