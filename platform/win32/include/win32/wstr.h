#pragma once
// The C runtime's wide-string functions on char16_t text. They are overloads of
// the runtime's own names in the global namespace (the C library's wchar_t forms
// stay untouched beside them), so the system's calls read as written. Case rules
// are those of the runtime's default "C" locale: only A-Z and a-z change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>

namespace zek {
constexpr char16_t AsciiToLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }
constexpr char16_t AsciiToUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }
}  // namespace zek

inline size_t wcslen(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}
inline size_t wcsnlen(const char16_t* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

inline int wcscmp(const char16_t* a, const char16_t* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b ? 0 : (*a < *b ? -1 : 1);
}
inline int wcsncmp(const char16_t* a, const char16_t* b, size_t n) {
  for (; n; --n, ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
    if (!*a) break;
  }
  return 0;
}
inline int _wcsnicmp(const char16_t* a, const char16_t* b, size_t n) {
  for (; n; --n, ++a, ++b) {
    char16_t x = zek::AsciiToLower(*a), y = zek::AsciiToLower(*b);
    if (x != y) return x < y ? -1 : 1;
    if (!x) break;
  }
  return 0;
}
inline int _wcsicmp(const char16_t* a, const char16_t* b) { return _wcsnicmp(a, b, SIZE_MAX); }

inline char16_t* wcscpy(char16_t* dst, const char16_t* src) {
  char16_t* d = dst;
  while ((*d++ = *src++)) {
  }
  return dst;
}
// As the C function: no terminator when src has n or more units; the rest is zero-filled.
inline char16_t* wcsncpy(char16_t* dst, const char16_t* src, size_t n) {
  size_t i = 0;
  for (; i < n && src[i]; ++i) dst[i] = src[i];
  for (; i < n; ++i) dst[i] = u'\0';
  return dst;
}
inline char16_t* wcscat(char16_t* dst, const char16_t* src) {
  wcscpy(dst + wcslen(dst), src);
  return dst;
}
// Appends at most n units and always terminates.
inline char16_t* wcsncat(char16_t* dst, const char16_t* src, size_t n) {
  char16_t* d = dst + wcslen(dst);
  size_t i = 0;
  for (; i < n && src[i]; ++i) d[i] = src[i];
  d[i] = u'\0';
  return dst;
}

inline const char16_t* wcschr(const char16_t* s, char16_t c) {
  for (;; ++s) {
    if (*s == c) return s;
    if (!*s) return nullptr;
  }
}
inline char16_t* wcschr(char16_t* s, char16_t c) { return const_cast<char16_t*>(wcschr(const_cast<const char16_t*>(s), c)); }
inline const char16_t* wcsrchr(const char16_t* s, char16_t c) {
  const char16_t* found = nullptr;
  for (;; ++s) {
    if (*s == c) found = s;
    if (!*s) return found;
  }
}
inline char16_t* wcsrchr(char16_t* s, char16_t c) { return const_cast<char16_t*>(wcsrchr(const_cast<const char16_t*>(s), c)); }
inline const char16_t* wcsstr(const char16_t* s, const char16_t* needle) {
  if (!*needle) return s;
  for (; *s; ++s) {
    size_t k = 0;
    while (needle[k] && s[k] == needle[k]) ++k;
    if (!needle[k]) return s;
  }
  return nullptr;
}
inline char16_t* wcsstr(char16_t* s, const char16_t* needle) {
  return const_cast<char16_t*>(wcsstr(const_cast<const char16_t*>(s), needle));
}

inline char16_t towlower(char16_t c) { return zek::AsciiToLower(c); }
inline char16_t towupper(char16_t c) { return zek::AsciiToUpper(c); }
inline char16_t* _wcslwr(char16_t* s) {
  for (char16_t* p = s; *p; ++p) *p = zek::AsciiToLower(*p);
  return s;
}
inline char16_t* _wcsupr(char16_t* s) {
  for (char16_t* p = s; *p; ++p) *p = zek::AsciiToUpper(*p);
  return s;
}

// Numbers as the runtime's parsers read them (leading blanks, a sign, digits of
// the base; base 0 reads 0x.. as hex and 0.. as octal). long is 32-bit as on
// Windows; out-of-range values clamp to the type's limits.
int32_t wcstol(const char16_t* s, char16_t** end, int base);
uint32_t wcstoul(const char16_t* s, char16_t** end, int base);
int64_t _wcstoi64(const char16_t* s, char16_t** end, int base);
int32_t _wtoi(const char16_t* s);
int32_t _wtol(const char16_t* s);
int64_t _wtoi64(const char16_t* s);
