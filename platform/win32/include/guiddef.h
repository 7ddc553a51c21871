/*
 * Text is parsed in one pass: MakeGuid checks the layout, then hexn folds runs of digits that
 * hexval decodes one at a time. Equality and ordering both compare the raw 16 bytes, so the order
 * follows the in-memory layout of the integer fields, which on a little-endian machine differs
 * from the order of the text.
 */
#pragma once
// GUID, IID and CLSID, with compile-time construction from their text.
#include <cstring>
#include <win32/types.h>

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
// The memcmp comparisons need a struct without padding (4 + 2 + 2 + 8 bytes), since stray padding
// bytes could make equal GUIDs differ.
static_assert(sizeof(GUID) == 16);
using IID = GUID;
using CLSID = GUID;
using FMTID = GUID;
using LPGUID = GUID*;
using LPIID = IID*;
using LPCLSID = CLSID*;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFFMTID = const FMTID&;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }
// Orders GUIDs byte-wise, so they can key ordered maps.
inline bool operator<(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }

namespace zek::guid_detail {
constexpr int hexval(char c) {
  return (c >= '0' && c <= '9')   ? c - '0'
         : (c >= 'a' && c <= 'f') ? c - 'a' + 10
         : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                  : throw "bad hex digit in GUID text";
}
constexpr uint32_t hexn(const char* s, int n) {
  uint32_t v = 0;
  // Each digit shifts in four bits, so "1F" gives 1, then 0x1F. Eight digits fill the result; more
  // would push out the leading ones.
  for (int i = 0; i < n; ++i) v = (v << 4) | static_cast<uint32_t>(hexval(s[i]));
  return v;
}
}  // namespace zek::guid_detail

// Builds a GUID from "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (braces optional) at
// compile time: constexpr GUID g = MakeGuid("{...}");
template <size_t N>
constexpr GUID MakeGuid(const char (&text)[N]) {
  // N includes the terminating null.
  static_assert(N == 37 || N == 39, "GUID text must have 36 characters, or 38 with braces");
  const char* s = text + (N == 39 ? 1 : 0);
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') throw "bad GUID text";
  using namespace zek::guid_detail;
  GUID g{hexn(s, 8), static_cast<uint16_t>(hexn(s + 9, 4)), static_cast<uint16_t>(hexn(s + 14, 4)), {}};
  g.Data4[0] = static_cast<uint8_t>(hexn(s + 19, 2));
  g.Data4[1] = static_cast<uint8_t>(hexn(s + 21, 2));
  // The last group starts at offset 24, past the dash at 23; i = 5 reads characters 34 and 35.
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(hexn(s + 24 + 2 * i, 2));
  return g;
}

// DEFINE_GUID(name, l, w1, w2, b1..b8) as on Windows: an inline constant.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL
