/*
 * Converts text between UTF-16, UTF-8, Windows-1252 and Latin-1, changes case unit by unit, and
 * orders texts with ICU collators. The Windows-style functions at the end check their arguments,
 * set the last error on failure and leave the work to the zek helpers above them. Comparisons turn
 * their flags into a small variant number, which picks a collator from a per-thread cache; if none
 * can be opened, plain code-unit order takes its place. The Windows-1252 table and the collation
 * locale are set up once per process on first use and only read afterwards, so callers need no
 * setup call or lock.
 */
#include <win32/text.h>
#include <win32/env.h>

#include <win32/lasterror.h>

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace zek {
namespace {
// U+FFFD stands in for anything that cannot be converted.
constexpr UChar32 kSubstitute = 0xFFFD;
}

// Runs ICU twice: the first call, without a buffer, only measures, the second fills a string of
// exactly that size. A lone surrogate becomes U+FFFD, so one bad unit yields the three bytes EF BF
// BD.
std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  int32_t subs = 0;
  u_strToUTF8WithSub(nullptr, 0, &needed, text.data(), static_cast<int32_t>(text.size()), kSubstitute, &subs,
                     &status);
  out.resize(static_cast<size_t>(needed));
  // The measuring call ends with a buffer-overflow status, and ICU functions do nothing when
  // entered with a failing status, so it must be cleared before the second call.
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), needed, &needed, text.data(), static_cast<int32_t>(text.size()), kSubstitute,
                     &subs, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return {};
  return out;
}

// Measures and then fills, like Utf16ToUtf8. Ill-formed bytes turn into U+FFFD rather than
// failing: "a" followed by the byte FF gives two units, 'a' and U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  int32_t subs = 0;
  u_strFromUTF8WithSub(nullptr, 0, &needed, text.data(), static_cast<int32_t>(text.size()), kSubstitute, &subs,
                       &status);
  out.resize(static_cast<size_t>(needed));
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), needed, &needed, text.data(), static_cast<int32_t>(text.size()), kSubstitute,
                       &subs, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return {};
  return out;
}

// The strict counterpart of Utf16ToUtf8: a lone surrogate gives nullopt instead of a substitute.
// Empty input is a success and gives an empty string, so callers must test the optional and not
// the length.
std::optional<std::string> Utf16ToUtf8Exact(std::u16string_view text) {
  std::string out;
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strToUTF8(nullptr, 0, &needed, text.data(), static_cast<int32_t>(text.size()), &status);
  // Overflow is the expected answer to a call without a buffer; another failure means that the
  // text itself cannot be converted.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<size_t>(needed));
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), needed, &needed, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  return out;
}

// Refuses ill-formed UTF-8 with nullopt, which is why IsValidUtf8 and DecodeMediumText can use it
// as their validity test.
std::optional<std::u16string> Utf8ToUtf16Exact(std::string_view text) {
  std::u16string out;
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strFromUTF8(nullptr, 0, &needed, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<size_t>(needed));
  status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), needed, &needed, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  return out;
}

// Pure ASCII is settled by the loop without allocating. The first byte from 0x80 up hands the
// whole text to the strict converter, whose result is then thrown away.
bool IsValidUtf8(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return Utf8ToUtf16Exact(text).has_value();
  }
  return true;
}

namespace {
// The code page's 256 characters, taken once from ICU's converter.
struct Windows1252Table {
  std::array<char16_t, 256> toWide{};
  // Starts with every byte mapped to the same number, so if ICU has no such converter the upper
  // half stays as Latin-1. Only the upper 128 bytes are then replaced; byte 0x80, for one, becomes
  // U+20AC.
  Windows1252Table() {
    for (int i = 0; i < 256; ++i) toWide[i] = static_cast<char16_t>(i);
    UErrorCode status = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open("windows-1252", &status);
    if (U_FAILURE(status)) return;
    char bytes[128];
    for (int i = 0; i < 128; ++i) bytes[i] = static_cast<char>(0x80 + i);
    UChar wide[128];
    status = U_ZERO_ERROR;
    int32_t n = ucnv_toUChars(cnv, wide, 128, bytes, 128, &status);
    // Exactly 128 units must come back, one per byte; with another count the positions would no
    // longer line up with the byte values.
    if (U_SUCCESS(status) && n == 128) {
      for (int i = 0; i < 128; ++i) toWide[0x80 + i] = wide[i];
    }
    ucnv_close(cnv);
  }
  // -1 when the character has no byte.
  int ToByte(char16_t c) const {
    // The lower half maps to itself, so it needs no search. The rest is a linear scan of the upper
    // half: U+20AC is found at index 0x80 and returns 128.
    if (c < 0x80) return c;
    for (int i = 0x80; i < 256; ++i) {
      if (toWide[i] == c) return i;
    }
    return -1;
  }
};

const Windows1252Table& Table1252() {
  static const Windows1252Table table;
  return table;
}
}  // namespace

std::u16string DecodeWindows1252(std::string_view bytes) {
  const auto& t = Table1252().toWide;
  std::u16string out(bytes.size(), u'\0');
  // Without the unsigned cast, a byte such as E9 would be a negative index where char is signed.
  for (size_t i = 0; i < bytes.size(); ++i) out[i] = t[static_cast<unsigned char>(bytes[i])];
  return out;
}

// Each unit becomes one byte, either its own or `substitute`, so the reserved size is never
// exceeded. `substituted` may be null. With '?', the text "a" plus an emoji stored as a surrogate
// pair gives "a?".
std::string EncodeWindows1252(std::u16string_view text, char substitute, bool* substituted) {
  const auto& t = Table1252();
  std::string out;
  out.reserve(text.size());
  bool any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    int b = t.ToByte(c);
    if (b < 0) {
      any = true;
      out.push_back(substitute);
      // A surrogate pair is one character and gets one substitute.
      if (U16_IS_LEAD(c) && i + 1 < text.size() && U16_IS_TRAIL(text[i + 1])) ++i;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  if (substituted) *substituted = any;
  return out;
}

// Tries strict UTF-8 first, after dropping a byte order mark, and takes the bytes as Windows-1252
// only if that fails. A lone byte E9 is not valid UTF-8, so it comes out as U+00E9. The fallback
// decodes the whole input, the mark's bytes included.
std::u16string DecodeMediumText(std::string_view bytes) {
  std::string_view body = bytes;
  if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  if (auto wide = Utf8ToUtf16Exact(body)) return *wide;
  return DecodeWindows1252(bytes);
}

std::u16string WidenLatin1(std::string_view text) {
  std::u16string out(text.size(), u'\0');
  // The cast keeps the value in 0 to 0xFF; a signed char E9 would otherwise widen to FFE9.
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
  return out;
}

// Works on units, not characters: a surrogate pair yields `unmappable` twice, while
// EncodeWindows1252 writes one substitute for it.
std::string NarrowLatin1(std::u16string_view text, char unmappable) {
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) out[i] = text[i] <= 0xFF ? static_cast<char>(text[i]) : unmappable;
  return out;
}

// Maps one unit to exactly one unit, which lets the in-place functions keep the length. Surrogates
// pass through, so characters beyond U+FFFF keep their case, as does a unit whose lower-case form
// would not fit in 16 bits.
char16_t ToLowerUnit(char16_t c) {
  if (c < 0x80) return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
  if (U16_IS_SURROGATE(c)) return c;
  UChar32 m = u_tolower(c);
  return m <= 0xFFFF ? static_cast<char16_t>(m) : c;
}

char16_t ToUpperUnit(char16_t c) {
  if (c < 0x80) return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
  if (U16_IS_SURROGATE(c)) return c;
  UChar32 m = u_toupper(c);
  return m <= 0xFFFF ? static_cast<char16_t>(m) : c;
}

void ToLowerInPlace(char16_t* text, size_t length) {
  for (size_t i = 0; i < length; ++i) text[i] = ToLowerUnit(text[i]);
}

void ToUpperInPlace(char16_t* text, size_t length) {
  for (size_t i = 0; i < length; ++i) text[i] = ToUpperUnit(text[i]);
}

std::u16string ToLower(std::u16string_view text) {
  std::u16string out(text);
  ToLowerInPlace(out.data(), out.size());
  return out;
}

std::u16string ToUpper(std::u16string_view text) {
  std::u16string out(text);
  ToUpperInPlace(out.data(), out.size());
  return out;
}

// Touches A to Z only; unlike ToLower, it leaves a letter such as U+00C9 as it is.
std::u16string AsciiLower(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  return out;
}

std::u16string AsciiUpper(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
  return out;
}

// Equality is the collator's, not that of the units, so it depends on the collation locale, and
// texts of different lengths can be equal.
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) { return CollateCompare(a, b, true) == 0; }

// Cuts the text to the prefix's length in units before collating, so an equivalent spelling of
// another length at the start does not match.
bool StartsWithIgnoreCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// The size test must come first, because the subtraction would wrap for a suffix longer than the
// text.
bool EndsWithIgnoreCase(std::u16string_view text, std::u16string_view suffix) {
  return text.size() >= suffix.size() && EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

// Compares lower-cased units instead of collating, so a match always spans needle.size() units and
// does not depend on the locale. Searching "xAb" for "aB" from 0 fails at 'x' and returns 1. An
// empty needle is found at `from` if that is within the text or at its end.
size_t FindIgnoreCase(std::u16string_view text, std::u16string_view needle, size_t from) {
  if (needle.size() > text.size()) return std::u16string_view::npos;
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && ToLowerUnit(text[i + k]) == ToLowerUnit(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::u16string_view::npos;
}

// --- Collation ---------------------------------------------------------------

const std::string& CollationLocale() {
  // Read once: later changes to the environment have no effect. The first of the three variables
  // that is not empty wins. The string lives as long as the process, so OpenCollator can pass on
  // its c_str().
  static const std::string locale = [] {
    std::string id;
    for (const char* name : {"LC_ALL", "LC_COLLATE", "LANG"}) {
      id = GetEnvironmentString(name).value_or("");
      if (!id.empty()) break;
    }
    // "de_DE.UTF-8" becomes "de_DE". Cutting comes before the next test so that "C.UTF-8" is
    // recognised as "C" too.
    id = id.substr(0, id.find_first_of(".@"));
    if (id == "C" || id == "POSIX") id.clear();
    return id;
  }();
  return locale;
}

namespace {
// One collator per thread and comparison rule: ICU collators are cheap to open
// (the locale's tables are shared) and need no lock once each thread has its own.
constexpr unsigned kIgnoreCase = 1, kIgnoreAccents = 2, kIgnoreSymbols = 4, kNumeric = 8, kInvariant = 16;
// The five rules are separate bits from 1 to 16, so every combination lies in 0 to 31 and can
// index the cache directly; ignoring case with numeric order is 1 + 8 = 9.
constexpr unsigned kVariants = 32;

// The caller owns the result and must close it; null means no usable collator. The attribute calls
// share one status, and since ICU skips its work once that is a failure, a single check after the
// last of them is enough.
UCollator* OpenCollator(unsigned variant) {
  UErrorCode status = U_ZERO_ERROR;
  const char* locale = (variant & kInvariant) ? "" : CollationLocale().c_str();
  UCollator* c = ucol_open(locale, &status);
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    c = ucol_open("", &status);
    if (U_FAILURE(status)) return nullptr;
  }
  // Letters first, accents second, case third, as Windows orders texts.
  UColAttributeValue strength = UCOL_TERTIARY;
  // Primary strength sees only base letters, so "Resume" equals "résumé"; secondary still tells
  // these two apart by their accents but ignores the capital.
  if ((variant & kIgnoreCase) && (variant & kIgnoreAccents)) {
    strength = UCOL_PRIMARY;
  } else if (variant & kIgnoreCase) {
    strength = UCOL_SECONDARY;
  } else if (variant & kIgnoreAccents) {
    strength = UCOL_PRIMARY;
    // Primary strength would drop case along with accents. The separate case level brings case
    // back: "e" equals "é" but not "E".
    ucol_setAttribute(c, UCOL_CASE_LEVEL, UCOL_ON, &status);
  }
  ucol_setAttribute(c, UCOL_STRENGTH, strength, &status);
  if (variant & kIgnoreSymbols) ucol_setAttribute(c, UCOL_ALTERNATE_HANDLING, UCOL_SHIFTED, &status);
  // Runs of digits compare by value, which puts "file2" before "file10".
  if (variant & kNumeric) ucol_setAttribute(c, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
  if (U_FAILURE(status)) {
    ucol_close(c);
    return nullptr;
  }
  return c;
}

// Owns one thread's collators and closes them when the thread ends. A pointer from Get must
// therefore not outlive the thread.
struct ThreadCollators {
  std::array<UCollator*, kVariants> collators{};
  std::array<bool, kVariants> tried{};
  ~ThreadCollators() {
    for (UCollator* c : collators) {
      if (c) ucol_close(c);
    }
  }
  UCollator* Get(unsigned variant) {
    if (!tried[variant]) {
      // Marked before opening, so a variant that failed stays null and is not opened again on each
      // comparison.
      tried[variant] = true;
      collators[variant] = OpenCollator(variant);
    }
    return collators[variant];
  }
};

// Reduces the result to -1, 0 or 1, because CompareStringW adds 2 to it and must land in 1 to 3.
int CompareUnits(std::u16string_view a, std::u16string_view b) {
  int r = a.compare(b);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

UCollator* ThreadCollator(unsigned variant) {
  thread_local ThreadCollators collators;
  return collators.Get(variant);
}

int Collate(std::u16string_view a, std::u16string_view b, unsigned variant) {
  UCollator* c = ThreadCollator(variant);
  if (!c) return CompareUnits(a, b);
  switch (ucol_strcoll(c, a.data(), static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size()))) {
    case UCOL_LESS:
      return -1;
    case UCOL_GREATER:
      return 1;
    default:
      return 0;
  }
}

// Both Windows names of a rule set the same bit. The invariant bit is not set here, since it comes
// from the locale argument and not from the flags.
unsigned VariantOf(DWORD flags) {
  unsigned v = 0;
  if (flags & (NORM_IGNORECASE | LINGUISTIC_IGNORECASE)) v |= kIgnoreCase;
  if (flags & (NORM_IGNORENONSPACE | LINGUISTIC_IGNOREDIACRITIC)) v |= kIgnoreAccents;
  if (flags & NORM_IGNORESYMBOLS) v |= kIgnoreSymbols;
  if (flags & SORT_DIGITSASNUMBERS) v |= kNumeric;
  return v;
}
}  // namespace

int CollateCompare(std::u16string_view a, std::u16string_view b, bool ignoreCase) {
  return Collate(a, b, ignoreCase ? kIgnoreCase : 0);
}

int CollateCompareFlags(std::u16string_view a, std::u16string_view b, DWORD normFlags) {
  return Collate(a, b, VariantOf(normFlags));
}

// Keys compared byte by byte order the texts as Collate does, provided both were made with the
// same flags.
std::string CollationKey(std::u16string_view text, DWORD normFlags) {
  UCollator* c = ThreadCollator(VariantOf(normFlags));
  std::string key;
  if (!c) {  // code-unit order, as Collate falls back to
    for (char16_t u : text) {
      // The high byte goes first so that byte order agrees with unit order: U+00FF gives 00 FF,
      // which sorts before 01 00 for U+0100.
      key.push_back(static_cast<char>(u >> 8));
      key.push_back(static_cast<char>(u & 0xFF));
    }
    return key;
  }
  const auto length = static_cast<int32_t>(text.size());
  uint8_t buffer[128];
  int32_t n = ucol_getSortKey(c, text.data(), length, buffer, sizeof buffer);
  // ICU's count includes the terminating zero byte, hence n - 1; a count of 0 means failure and
  // gives an empty key. A larger n is the size needed: with 200, the key is built again in 200
  // bytes and cut to 199.
  if (n <= static_cast<int32_t>(sizeof buffer)) return std::string(reinterpret_cast<char*>(buffer), n > 0 ? n - 1 : 0);
  key.resize(static_cast<size_t>(n));
  ucol_getSortKey(c, text.data(), length, reinterpret_cast<uint8_t*>(key.data()), n);
  key.resize(static_cast<size_t>(n - 1));  // without the terminating zero byte
  return key;
}

}  // namespace zek

// --- Windows entry points ----------------------------------------------------

namespace {
// Null sorts before any text, even an empty one, and two nulls are equal.
int CompareNullable(LPCWSTR a, LPCWSTR b, bool ignoreCase) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  return zek::CollateCompare(zek::WideView(a), zek::WideView(b), ignoreCase);
}

// The system, OEM and thread code pages all count as UTF-8 here, so CP_ACP never means
// Windows-1252.
bool IsUtf8CodePage(UINT cp) { return cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP || cp == CP_UTF8; }

int Fail(DWORD error) {
  SetLastError(error);
  return 0;
}
}  // namespace

int lstrcmpW(LPCWSTR a, LPCWSTR b) { return CompareNullable(a, b, false); }

int lstrcmpiW(LPCWSTR a, LPCWSTR b) { return CompareNullable(a, b, true); }

int lstrlenW(LPCWSTR s) { return static_cast<int>(zek::WideLength(s)); }

LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max) {
  if (!dst || !src) return nullptr;
  int i = 0;
  // One place is kept for the terminator: with max 4, "abcdef" is copied as "abc". With max 1 only
  // the terminator is written, and with 0 or less nothing is.
  for (; i + 1 < max && src[i]; ++i) dst[i] = src[i];
  if (max > 0) dst[i] = u'\0';
  return dst;
}

DWORD CharLowerBuffW(LPWSTR text, DWORD length) {
  if (!text) return 0;
  // The length alone sets the end; a zero unit inside the buffer does not stop the change.
  zek::ToLowerInPlace(text, length);
  return length;
}

DWORD CharUpperBuffW(LPWSTR text, DWORD length) {
  if (!text) return 0;
  zek::ToUpperInPlace(text, length);
  return length;
}

int CompareStringW(LCID locale, DWORD flags, LPCWSTR a, int aLength, LPCWSTR b, int bLength) {
  constexpr DWORD known = NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS | NORM_IGNOREKANATYPE |
                          NORM_IGNOREWIDTH | LINGUISTIC_IGNORECASE | LINGUISTIC_IGNOREDIACRITIC | SORT_STRINGSORT |
                          SORT_DIGITSASNUMBERS | NORM_LINGUISTIC_CASING;
  if (!a || !b || aLength < -1 || bLength < -1) return Fail(ERROR_INVALID_PARAMETER);
  if (flags & ~known) return Fail(ERROR_INVALID_FLAGS);
  // Only -1 asks for the length to be measured; with an explicit length, zero units count as part
  // of the text.
  std::u16string_view x(a, aLength == -1 ? zek::WideLength(a) : static_cast<size_t>(aLength));
  std::u16string_view y(b, bLength == -1 ? zek::WideLength(b) : static_cast<size_t>(bLength));
  // Only the invariant locale is told apart; any other value compares by the process's collation
  // locale.
  unsigned variant = zek::VariantOf(flags) | (locale == LOCALE_INVARIANT ? zek::kInvariant : 0);
  // Shifts -1, 0 and 1 to 1, 2 and 3, which leaves 0 free to mean failure.
  return zek::Collate(x, y, variant) + 2;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLength, LPWSTR dst, int dstLength) {
  if (!src || srcLength == 0 || srcLength < -1 || dstLength < 0 || (dstLength > 0 && !dst)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // With -1 the terminator is converted and counted too, so "hi" returns 3. With an explicit
  // length none is added, and the caller must terminate the result.
  std::string_view in(src, srcLength == -1 ? std::strlen(src) + 1 : static_cast<size_t>(srcLength));
  std::u16string out;
  if (IsUtf8CodePage(codePage)) {
    if (flags & MB_ERR_INVALID_CHARS) {
      auto exact = zek::Utf8ToUtf16Exact(in);
      if (!exact) return Fail(ERROR_NO_UNICODE_TRANSLATION);
      out = std::move(*exact);
    } else {
      out = zek::Utf8ToUtf16(in);
    }
  } else if (codePage == CP_WINDOWS_1252) {
    out = zek::DecodeWindows1252(in);
  } else {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // A zero length asks for the size in units; the conversion has been done in full by then. A
  // buffer that is too small is left untouched.
  if (dstLength == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(dstLength)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(dst, out.data(), out.size() * sizeof(char16_t));
  return static_cast<int>(out.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLength, LPSTR dst, int dstLength,
                        LPCSTR defaultChar, BOOL* usedDefaultChar) {
  if (!src || srcLength == 0 || srcLength < -1 || dstLength < 0 || (dstLength > 0 && !dst)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  std::u16string_view in(src, srcLength == -1 ? zek::WideLength(src) + 1 : static_cast<size_t>(srcLength));
  std::string out;
  bool substituted = false;
  if (IsUtf8CodePage(codePage)) {
    // The strict conversion comes first because its failure is what shows that something must be
    // replaced; only then does the lenient one run. Replacements here are U+FFFD, and
    // `defaultChar` is used for Windows-1252 alone.
    auto exact = zek::Utf16ToUtf8Exact(in);
    if (exact) {
      out = std::move(*exact);
    } else {
      if (flags & WC_ERR_INVALID_CHARS) return Fail(ERROR_NO_UNICODE_TRANSLATION);
      out = zek::Utf16ToUtf8(in);
      substituted = true;
    }
  } else if (codePage == CP_WINDOWS_1252) {
    out = zek::EncodeWindows1252(in, defaultChar ? *defaultChar : '?', &substituted);
  } else {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // Set before the size checks, so a size query or a too small buffer reports it as well.
  if (usedDefaultChar) *usedDefaultChar = substituted ? TRUE : FALSE;
  if (dstLength == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(dstLength)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(dst, out.data(), out.size());
  return static_cast<int>(out.size());
}
