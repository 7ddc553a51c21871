#include <druvelle/druvelle.h>

#include "internal.h"

#include <win32/clock.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <string>

// ---- Dates ----

namespace {

std::mutex g_dateLock;
bool g_dateRead = false;
int g_dateCode = dt_FMT_MDY;
char g_dateSep = '/';

// The first value of a variable of the site's "druvelle" group: 0 found, 1
// absent or without a value, -1 when the group could not be read. A value of
// any length is a value (an unknown one gives the default), so only a failed
// read answers -1.
// The process's configuration set-up (cf_init) is its owner's: the date
// settings are read without it, so another thread's set-up is never undone.
int SiteDateSetting(const char* variable, std::string& value) {
  return zek::druvelle::detail::FirstConfigValue(cf_SITE_DOMAIN, "druvelle", variable, value);
}

// The site's date settings, read once they could be read: true when they are.
// A group file that failed to read leaves them unread: the call that met the
// failure fails (a day-first site's dates must not be read month-first, even
// once), and the next reads again.
bool ReadDateSettings() {
  // Under g_dateLock.
  if (g_dateRead) return true;
  std::string format, separator;
  int formatRead = SiteDateSetting("DATE_FORMAT", format);
  int separatorRead = formatRead < 0 ? -1 : SiteDateSetting("DATE_SEPARATOR", separator);
  if (formatRead < 0 || separatorRead < 0) return false;
  int code = dt_FMT_MDY;
  char sep = '/';
  if (formatRead == 0) {
    if (!strcasecmp(format.c_str(), "MDY") || format == "0") code = dt_FMT_MDY;
    if (!strcasecmp(format.c_str(), "DMY") || format == "1") code = dt_FMT_DMY;
    if (!strcasecmp(format.c_str(), "YMD") || format == "2") code = dt_FMT_YMD;
  }
  if (separatorRead == 0 && separator.size() == 1 && separator[0] != '%') sep = separator[0];
  g_dateCode = code;
  g_dateSep = sep;
  g_dateRead = true;
  return true;
}

bool ValidDate(int y, int m, int d) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  int limit = days[m - 1];
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) limit = 29;
  return d <= limit;
}

}  // namespace

extern "C" int dt_get_str_fmt(int* code) {
  if (code == nullptr) return -1;
  std::lock_guard lock(g_dateLock);
  // Unread, the default goes out all the same, for callers that look no further.
  const bool read = ReadDateSettings();
  *code = g_dateCode;
  return read ? 0 : -1;
}

extern "C" int dt_get_str_sep(char* separator) {
  if (separator == nullptr) return -1;
  std::lock_guard lock(g_dateLock);
  const bool read = ReadDateSettings();
  *separator = g_dateSep;
  return read ? 0 : -1;
}

extern "C" const char* dt_fmt_to_unix_str(int code, char separator, int) {
  // One text per (code, separator), built once and kept.
  static char table[3][256][9];
  static std::once_flag once;
  std::call_once(once, [] {
    for (int c = 0; c < 3; ++c)
      for (int s = 0; s < 256; ++s) {
        const char* parts[3][3] = {{"%m", "%d", "%Y"}, {"%d", "%m", "%Y"}, {"%Y", "%m", "%d"}};
        std::snprintf(table[c][s], sizeof table[c][s], "%s%c%s%c%s", parts[c][0], static_cast<char>(s), parts[c][1],
                      static_cast<char>(s), parts[c][2]);
      }
  });
  if (code < 0 || code > 2 || separator == 0 || separator == '%') return nullptr;
  return table[code][static_cast<unsigned char>(separator)];
}

extern "C" int dtlocale_str_to_date_format_tense(int32_t* yyyymmdd, const char* text, int likely_code, int tense) {
  if (yyyymmdd == nullptr || text == nullptr) return -1;
  long n[3] = {0, 0, 0};
  int digits[3] = {0, 0, 0};
  int parts = 0;
  const char* p = text;
  while (*p == ' ') ++p;
  while (*p && parts < 3) {
    if (*p < '0' || *p > '9') return -1;
    while (*p >= '0' && *p <= '9' && digits[parts] < 8) n[parts] = n[parts] * 10 + (*p++ - '0'), ++digits[parts];
    if (*p >= '0' && *p <= '9') return -1;
    ++parts;
    if (*p == 0 || *p == ' ') break;
    ++p;  // a separator
  }
  while (*p == ' ') ++p;
  if (*p) return -1;
  int y, m, d;
  if (parts == 1 && digits[0] == 8) {
    y = static_cast<int>(n[0] / 10000), m = static_cast<int>(n[0] / 100 % 100), d = static_cast<int>(n[0] % 100);
  } else if (parts == 3) {
    int yi = 2, mi = 0, di = 1;
    if (likely_code == dt_FMT_DMY) yi = 2, mi = 1, di = 0;
    if (likely_code == dt_FMT_YMD) yi = 0, mi = 1, di = 2;
    if (digits[yi] > 4 || digits[mi] > 2 || digits[di] > 2) return -1;
    y = static_cast<int>(n[yi]), m = static_cast<int>(n[mi]), d = static_cast<int>(n[di]);
    if (digits[yi] <= 2) {
      std::time_t now = static_cast<std::time_t>(zek::CurrentClock().WallNs() / 1000000000);
      std::tm tm {};
      gmtime_r(&now, &tm);
      int year = tm.tm_year + 1900;
      int century = year / 100 * 100;
      int candidate = century + y;
      if (tense == -1 && candidate > year) candidate -= 100;
      else if (tense == 1 && candidate < year) candidate += 100;
      else if (tense != -1 && tense != 1 && candidate - year > 50) candidate -= 100;
      else if (tense != -1 && tense != 1 && year - candidate > 50) candidate += 100;
      y = candidate;
    }
  } else {
    return -1;
  }
  if (!ValidDate(y, m, d)) return -1;
  *yyyymmdd = y * 10000 + m * 100 + d;
  return 0;
}

// ---- Results ----

// Texts keep their absence (null in, null out); the cause is a record of its
// own, owned by the one that names it.
struct zek_result {
  std::optional<std::string> source, title, module, description;
  zek_result* cause = nullptr;
  int line = 0, level = 0, inform = 0, code = 0;
  int64_t time = 0;
};

namespace {
std::optional<std::string> OptText(const char* t) {
  return t ? std::optional<std::string>(t) : std::nullopt;
}
const char* OptPtr(const std::optional<std::string>& t) { return t ? t->c_str() : nullptr; }
}  // namespace

extern "C" zek_result* zek_result_new(const char* source, int line, int64_t time, int level, int inform,
                                      const char* title, const char* module, int code, zek_result* cause,
                                      const char* description) {
  auto* r = new (std::nothrow) zek_result;
  if (r == nullptr) {
    zek_result_free(cause);
    return nullptr;
  }
  r->source = OptText(source), r->title = OptText(title), r->module = OptText(module);
  r->description = OptText(description);
  r->cause = cause;
  r->line = line, r->level = level, r->inform = inform, r->code = code, r->time = time;
  return r;
}
extern "C" void zek_result_free(zek_result* r) {
  while (r != nullptr) {  // the chain, without recursion
    zek_result* next = r->cause;
    delete r;
    r = next;
  }
}
extern "C" const char* zek_result_source(const zek_result* r) { return r ? OptPtr(r->source) : nullptr; }
extern "C" int zek_result_line(const zek_result* r) { return r ? r->line : 0; }
extern "C" int64_t zek_result_time(const zek_result* r) { return r ? r->time : 0; }
extern "C" int zek_result_level(const zek_result* r) { return r ? r->level : 0; }
extern "C" int zek_result_inform(const zek_result* r) { return r ? r->inform : 0; }
extern "C" const char* zek_result_title(const zek_result* r) { return r ? OptPtr(r->title) : nullptr; }
extern "C" const char* zek_result_module(const zek_result* r) { return r ? OptPtr(r->module) : nullptr; }
extern "C" int zek_result_code(const zek_result* r) { return r ? r->code : 0; }
extern "C" const zek_result* zek_result_cause(const zek_result* r) { return r ? r->cause : nullptr; }
extern "C" const char* zek_result_description(const zek_result* r) { return r ? OptPtr(r->description) : nullptr; }

// ---- Quick timers ----
// state: the start time in ns of the clock seam; once stopped, the elapsed ns
// with the top bit set.

namespace {
constexpr uint64_t kStopped = 1ULL << 63;
}

extern "C" void zekqtimer_start(zekqtimer* timer) {
  if (timer) timer->state = zek::CurrentClock().NowNs() & ~kStopped;
}

extern "C" void zekqtimer_stop(zekqtimer* timer) {
  if (timer == nullptr || (timer->state & kStopped)) return;
  uint64_t now = zek::CurrentClock().NowNs() & ~kStopped;
  timer->state = ((now >= timer->state) ? now - timer->state : 0) | kStopped;
}

extern "C" void zekqtimer_elapsed_and_rate(const zekqtimer* timer, double amount, double* seconds, double* rate) {
  uint64_t ns = 0;
  if (timer) {
    if (timer->state & kStopped) {
      ns = timer->state & ~kStopped;
    } else {
      uint64_t now = zek::CurrentClock().NowNs() & ~kStopped;
      ns = now >= timer->state ? now - timer->state : 0;
    }
  }
  double s = static_cast<double>(ns) / 1e9;
  if (seconds) *seconds = s;
  if (rate) *rate = s > 0 ? amount / s : 0.0;
}

extern "C" void zekqtimer_log_elapsed_and_rate(const char* source, int line, const zekqtimer* timer, const char* unit,
                                               double amount, const char* label, ...) {
  if (!tr_is_traced(100)) return;
  char text[1024] = "";
  if (label) {
    va_list args;
    va_start(args, label);
    std::vsnprintf(text, sizeof text, label, args);
    va_end(args);
  }
  double seconds = 0, rate = 0;
  zekqtimer_elapsed_and_rate(timer, amount, &seconds, &rate);
  tr_trace(source, line, 100, "%s: %.3f s, %.0f %s, %.1f %s/s", text, seconds, amount, unit ? unit : "", rate,
           unit ? unit : "");
}

// ---- Pools ----

extern "C" void* zekstd_create_autorel_pool(void) {
  static char pool;
  return &pool;
}
extern "C" void zekstd_destroy_autorel_pool(void*) {}

namespace zek::druvelle::detail {
void ResetDates() {
  std::lock_guard lock(g_dateLock);
  g_dateRead = false;
  g_dateCode = dt_FMT_MDY;
  g_dateSep = '/';
}
}  // namespace zek::druvelle::detail
