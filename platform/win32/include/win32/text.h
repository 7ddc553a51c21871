#pragma once
// Text conversions between UTF-16 (the system's wide text) and UTF-8 (its narrow
// text and every native path), the Windows-1252 and Latin-1 forms older files and
// messages use, case mapping and the locale's order of texts.
#include <optional>
#include <string>
#include <string_view>

#include <win32/types.h>

namespace zek {

// UTF-16 to UTF-8 for message texts: a lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
// UTF-8 to UTF-16: invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
// Lossless UTF-16 to UTF-8 for paths: nothing when the text holds a lone surrogate.
std::optional<std::string> Utf16ToUtf8Exact(std::u16string_view text);
// Strict UTF-8 to UTF-16: nothing when the bytes are not well-formed UTF-8
// (overlong forms, encoded surrogates and cut sequences included).
std::optional<std::u16string> Utf8ToUtf16Exact(std::string_view text);
bool IsValidUtf8(std::string_view text);

// Windows-1252 as Windows maps it: 0x80 is U+20AC, and the five bytes the code
// page leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) become U+0081... unchanged.
std::u16string DecodeWindows1252(std::string_view bytes);
// Wide text to Windows-1252; a character without a byte becomes `substitute`.
// `substituted` (when given) tells whether that happened.
std::string EncodeWindows1252(std::u16string_view text, char substitute = '?', bool* substituted = nullptr);
// A text file read from a medium: UTF-8 when the bytes are valid UTF-8, else
// Windows-1252. A leading UTF-8 byte order mark is dropped.
std::u16string DecodeMediumText(std::string_view bytes);

// Latin-1 per character, as the classic "C" locale's ctype<wchar_t> does it:
// bytes 0..255 widen to U+0000..U+00FF; characters above U+00FF narrow to
// `unmappable` (0 by default, which ends a C string at that point).
std::u16string WidenLatin1(std::string_view text);
std::string NarrowLatin1(std::u16string_view text, char unmappable = '\0');

// Length of a NUL-terminated wide text; 0 for a null pointer.
inline size_t WideLength(const char16_t* s) {
  if (!s) return 0;
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}
// A view of a NUL-terminated wide text; empty for a null pointer.
inline std::u16string_view WideView(const char16_t* s) { return std::u16string_view(s ? s : u"", WideLength(s)); }

// Unicode simple case mapping one code unit at a time, so the length never
// changes (what CharLowerBuffW/CharUpperBuffW do); surrogates stay as they are.
char16_t ToLowerUnit(char16_t c);
char16_t ToUpperUnit(char16_t c);
std::u16string ToLower(std::u16string_view text);
std::u16string ToUpper(std::u16string_view text);
void ToLowerInPlace(char16_t* text, size_t length);
void ToUpperInPlace(char16_t* text, size_t length);
// The classic "C" locale's rule: only A-Z and a-z change.
std::u16string AsciiLower(std::u16string_view text);
std::u16string AsciiUpper(std::u16string_view text);

// Equality and affixes without regard to case (the locale's order with case
// ignored, as lstrcmpiW answers 0).
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);
bool StartsWithIgnoreCase(std::u16string_view text, std::u16string_view prefix);
bool EndsWithIgnoreCase(std::u16string_view text, std::u16string_view suffix);
// Position of `needle` in `text` comparing letters with ToLowerUnit, or npos.
size_t FindIgnoreCase(std::u16string_view text, std::u16string_view needle, size_t from = 0);

// Compares two texts in the user locale's order (the order VarBstrCmp and
// CompareStringW give): negative, 0 or positive. Case is a difference of the
// third level (after letters and accents) unless ignored.
int CollateCompare(std::u16string_view a, std::u16string_view b, bool ignoreCase);
// The same with the NORM_* flags of CompareStringW/VarBstrCmp.
int CollateCompareFlags(std::u16string_view a, std::u16string_view b, DWORD normFlags);
// A key whose byte order (std::string's comparison) is the order
// CollateCompareFlags gives the texts, equal keys for texts it finds equal:
// compare keys made once instead of collating again and again.
std::string CollationKey(std::u16string_view text, DWORD normFlags);
// The locale whose order CollateCompare follows ("" for the root order). Taken
// once from LC_ALL, LC_COLLATE or LANG; "C" and "POSIX" give the root order.
const std::string& CollationLocale();

}  // namespace zek

// Code pages. The original's ANSI code page is UTF-8 here.
constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_MACCP = 2;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;
constexpr UINT CP_WINDOWS_1252 = 1252;
constexpr DWORD MB_PRECOMPOSED = 0x00000001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

// Comparison flags and answers of CompareStringW.
constexpr DWORD NORM_IGNORECASE = 0x00000001;
constexpr DWORD NORM_IGNORENONSPACE = 0x00000002;
constexpr DWORD NORM_IGNORESYMBOLS = 0x00000004;
constexpr DWORD NORM_IGNOREKANATYPE = 0x00010000;
constexpr DWORD NORM_IGNOREWIDTH = 0x00020000;
constexpr DWORD LINGUISTIC_IGNORECASE = 0x00000010;
constexpr DWORD LINGUISTIC_IGNOREDIACRITIC = 0x00000020;
constexpr DWORD SORT_STRINGSORT = 0x00001000;
constexpr DWORD SORT_DIGITSASNUMBERS = 0x00000008;
constexpr DWORD NORM_LINGUISTIC_CASING = 0x08000000;
constexpr int CSTR_LESS_THAN = 1;
constexpr int CSTR_EQUAL = 2;
constexpr int CSTR_GREATER_THAN = 3;

// The locale's order of two texts (null sorts first); -1, 0 or 1.
int lstrcmpW(LPCWSTR a, LPCWSTR b);
// The same without regard to case.
int lstrcmpiW(LPCWSTR a, LPCWSTR b);
// Length in code units; 0 for null.
int lstrlenW(LPCWSTR s);
// Copies at most max - 1 units and terminates; returns dst (null for a null argument).
LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max);
// Lower/upper-cases `length` code units in place; returns `length` (0 for null).
DWORD CharLowerBuffW(LPWSTR text, DWORD length);
DWORD CharUpperBuffW(LPWSTR text, DWORD length);
// A length of -1 means up to the terminator. Answers CSTR_*, or 0 on a bad argument.
int CompareStringW(LCID locale, DWORD flags, LPCWSTR a, int aLength, LPCWSTR b, int bLength);
// Code pages CP_ACP, CP_OEMCP, CP_THREAD_ACP, CP_UTF8 (all UTF-8 here) and 1252.
// A source length of -1 converts the terminator too; a destination size of 0
// asks for the size needed. 0 on failure (bad argument, code page, buffer too
// small, or invalid input with the *_ERR_INVALID_CHARS flag).
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLength, LPWSTR dst, int dstLength);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLength, LPSTR dst, int dstLength,
                        LPCSTR defaultChar, BOOL* usedDefaultChar);
