#include <win32/wstr.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

namespace {
// The runtime's parsers only ever read ASCII, so the narrow parser does the work
// on the ASCII start of the text.
std::string AsciiStart(const char16_t* s) {
  std::string out;
  for (; *s && *s < 0x80; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

template <typename T, typename Parse>
T ParseAs(const char16_t* s, char16_t** end, Parse parse) {
  std::string text = AsciiStart(s);
  char* stop = nullptr;
  errno = 0;
  T value = parse(text.c_str(), &stop);
  if (end) *end = const_cast<char16_t*>(s) + (stop - text.c_str());
  return value;
}

int64_t Clamp32(long long v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return v;
}
}  // namespace

int32_t wcstol(const char16_t* s, char16_t** end, int base) {
  auto v = ParseAs<long long>(s, end, [&](const char* t, char** e) { return std::strtoll(t, e, base); });
  return static_cast<int32_t>(Clamp32(v));
}

uint32_t wcstoul(const char16_t* s, char16_t** end, int base) {
  bool negative = false;
  for (const char16_t* p = s; *p; ++p) {
    if (*p == u' ' || (*p >= u'\t' && *p <= u'\r')) continue;
    negative = *p == u'-';
    break;
  }
  auto v = ParseAs<unsigned long long>(s, end, [&](const char* t, char** e) { return std::strtoull(t, e, base); });
  if (errno == ERANGE) return std::numeric_limits<uint32_t>::max();
  // strtoull already negated a negative value in 64 bits; the 32-bit result is
  // the negated magnitude, and a magnitude beyond 32 bits is out of range.
  uint64_t magnitude = negative ? 0 - v : v;
  if (magnitude > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(negative ? 0 - magnitude : magnitude);
}

int64_t _wcstoi64(const char16_t* s, char16_t** end, int base) {
  return ParseAs<long long>(s, end, [&](const char* t, char** e) { return std::strtoll(t, e, base); });
}

int32_t _wtoi(const char16_t* s) { return wcstol(s, nullptr, 10); }
int32_t _wtol(const char16_t* s) { return wcstol(s, nullptr, 10); }
int64_t _wtoi64(const char16_t* s) { return _wcstoi64(s, nullptr, 10); }
