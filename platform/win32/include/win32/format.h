#pragma once
// Our own bounded printf-style formatter for narrow (char) and wide (char16_t)
// formats, reading the format as the original Windows compiler's runtime did:
//
//   %s %c     the format's own width: narrow in a char format, wide in a
//             char16_t format
//   %S %C     the other width
//   %hs %hc   narrow in both;  %ls %lc %ws %wc wide in both
//   %d %i %u %x %X %o   int; with h/hh a short/char; with l or I32 32-bit (LONG
//             and DWORD are 32-bit, as on Windows; our code never passes a bare
//             long); with ll, I64, j or q 64-bit; with z, t or I pointer-sized
//   %f %e %E %g %G %a %A   double (l and L are accepted and also mean double)
//   %p        pointer as upper-case hex digits, zero-padded to pointer width
//   %%        a percent sign
// Flags - + space # 0, width and precision, each also as * (an int argument).
// Narrow text is UTF-8; crossing widths converts, a bad unit becomes U+FFFD.
//
// The output is cut at the capacity and always terminated (capacity 0 leaves
// the buffer untouched); a cut never splits a surrogate pair or a UTF-8
// sequence. %n is not implemented: it and any other unknown directive are
// copied as text, consume no argument, and are reported in the result.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include <win32/types.h>

namespace zek {

struct FormatResult {
  size_t written = 0;          // units stored before the terminator
  size_t needed = 0;           // units the whole output takes without a cut
  bool truncated = false;      // the output (or its terminator) did not fit
  bool badDirective = false;   // an unknown directive such as %n was copied as text
  bool ok() const { return !truncated && !badDirective; }
};

FormatResult FormatV(char* buffer, size_t capacity, const char* format, va_list args);
FormatResult FormatV(char16_t* buffer, size_t capacity, const char16_t* format, va_list args);
// The whole output, however long.
std::string FormatStringV(const char* format, va_list args);
std::u16string FormatStringV(const char16_t* format, va_list args);

// Unchecked C-variadic forms, for functions that take a format and values of
// their own and pass them on.
FormatResult FormatVarargs(char* buffer, size_t capacity, const char* format, ...);
FormatResult FormatVarargs(char16_t* buffer, size_t capacity, const char16_t* format, ...);
std::string FormatStringVarargs(const char* format, ...);
std::u16string FormatStringVarargs(const char16_t* format, ...);

// --- Checked front end ---------------------------------------------------------
// zek::Format(buffer, capacity, "..", values...) and zek::FormatString("..",
// values...) check a literal format against the values' types at compile time,
// with the rules above (so %lu takes a DWORD and %s in a wide format a wide
// string). A format held in a variable is accepted unchecked.

namespace format_detail {

enum class Kind { Int32, Int64, SizeT, Double, Narrow, Wide, Pointer, Star, None, Bad };

// The kinds of argument a format takes, in order; consteval users stop at the
// first Bad.
template <typename Char>
constexpr int NextDirective(const Char* f, int i, Kind* kinds, int* count, bool* bad) {
  // i is just past '%'.
  while (f[i] == '-' || f[i] == '+' || f[i] == ' ' || f[i] == '#' || f[i] == '0') ++i;
  if (f[i] == '*') {
    kinds[(*count)++] = Kind::Star;
    ++i;
  } else {
    while (f[i] >= '0' && f[i] <= '9') ++i;
  }
  if (f[i] == '.') {
    ++i;
    if (f[i] == '*') {
      kinds[(*count)++] = Kind::Star;
      ++i;
    } else {
      while (f[i] >= '0' && f[i] <= '9') ++i;
    }
  }
  int size = 0;  // 0 plain/32, 1 wide (l/w), 2 64-bit, 3 pointer-size, 4 narrow (h)
  if (f[i] == 'h') {
    size = 4;
    ++i;
    if (f[i] == 'h') ++i;
  } else if (f[i] == 'l') {
    size = 1;
    ++i;
    if (f[i] == 'l') {
      size = 2;
      ++i;
    }
  } else if (f[i] == 'w' || f[i] == 'L') {
    size = 1;
    ++i;
  } else if (f[i] == 'I' && f[i + 1] == '6' && f[i + 2] == '4') {
    size = 2;
    i += 3;
  } else if (f[i] == 'I' && f[i + 1] == '3' && f[i + 2] == '2') {
    i += 3;
  } else if (f[i] == 'I' || f[i] == 'z' || f[i] == 't') {
    size = 3;
    ++i;
  } else if (f[i] == 'j' || f[i] == 'q') {
    size = 2;
    ++i;
  }
  Char c = f[i];
  Kind k = Kind::Bad;
  constexpr bool wideFormat = std::is_same_v<Char, char16_t>;
  switch (c) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
      k = size == 2 ? Kind::Int64 : (size == 3 ? Kind::SizeT : Kind::Int32);
      break;
    case 'c': case 'C':
      k = Kind::Int32;
      break;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
      k = Kind::Double;
      break;
    case 's':
      k = size == 1 || size == 2 ? Kind::Wide : (size == 4 ? Kind::Narrow : (wideFormat ? Kind::Wide : Kind::Narrow));
      break;
    case 'S':
      k = size == 1 || size == 2 ? Kind::Wide : (size == 4 ? Kind::Narrow : (wideFormat ? Kind::Narrow : Kind::Wide));
      break;
    case 'p':
      k = Kind::Pointer;
      break;
    case '%':
      k = Kind::None;
      break;
    default:
      break;
  }
  if (k == Kind::Bad) {
    *bad = true;
    return i;
  }
  if (k != Kind::None) kinds[(*count)++] = k;
  return i + 1;
}

template <typename T>
using Plain = std::remove_cvref_t<T>;

template <typename T>
constexpr bool Fits(Kind k) {
  using U = Plain<T>;
  if constexpr (std::is_enum_v<U>) {
    return Fits<std::underlying_type_t<U>>(k);
  } else if constexpr (std::is_integral_v<U>) {
    switch (k) {
      case Kind::Int32:
      case Kind::Star:
        return sizeof(U) <= 4;
      case Kind::Int64:
        return sizeof(U) == 8;
      case Kind::SizeT:
        return sizeof(U) == sizeof(size_t);
      default:
        return false;
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    return k == Kind::Double;
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return k == Kind::Narrow || k == Kind::Wide || k == Kind::Pointer;
  } else if constexpr (std::is_same_v<std::decay_t<U>, char*> || std::is_same_v<std::decay_t<U>, const char*> ||
                       std::is_same_v<U, std::string>) {
    return k == Kind::Narrow || (k == Kind::Pointer && !std::is_same_v<U, std::string>);
  } else if constexpr (std::is_same_v<std::decay_t<U>, char16_t*> ||
                       std::is_same_v<std::decay_t<U>, const char16_t*> || std::is_same_v<U, std::u16string>) {
    return k == Kind::Wide || (k == Kind::Pointer && !std::is_same_v<U, std::u16string>);
  } else if constexpr (std::is_pointer_v<std::decay_t<U>>) {
    return k == Kind::Pointer;
  } else {
    return false;
  }
}

// Not constexpr on purpose: reaching one of them in a checked format stops the
// compilation, and the compiler names the function.
void Format_UnknownDirective();
void Format_TooFewValues();
void Format_TooManyValues();
void Format_ValueDoesNotFitDirective();

template <typename Char, typename... Args>
consteval void Check(const Char* f) {
  Kind kinds[sizeof...(Args) + 64] = {};
  int count = 0;
  bool bad = false;
  for (int i = 0; f[i];) {
    if (f[i] != '%') {
      ++i;
      continue;
    }
    i = NextDirective(f, i + 1, kinds, &count, &bad);
    if (bad) Format_UnknownDirective();
    if (count > static_cast<int>(sizeof...(Args))) Format_TooFewValues();
  }
  if (count != static_cast<int>(sizeof...(Args))) Format_TooManyValues();
  int n = 0;
  ((Fits<Args>(kinds[n++]) ? void() : Format_ValueDoesNotFitDirective()), ...);
  (void)n;
}

// Values as the variadic core reads them.
template <typename T>
auto Pass(const T& v) {
  using U = Plain<T>;
  if constexpr (std::is_enum_v<U>) {
    return Pass(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (sizeof(U) <= 4) {
      if constexpr (std::is_signed_v<U>) return static_cast<int32_t>(v);
      else return static_cast<uint32_t>(v);
    } else {
      return v;
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::u16string>) {
    return v.c_str();
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return static_cast<const void*>(nullptr);
  } else {
    return static_cast<std::decay_t<const T&>>(v);
  }
}

}  // namespace format_detail

template <typename Char, typename... Args>
struct CheckedFormat {
  const Char* text;
  template <size_t N>
  consteval CheckedFormat(const Char (&literal)[N]) : text(literal) {
    format_detail::Check<Char, Args...>(literal);
  }
  // A format that is not a literal is taken as it is.
  template <typename P>
    requires(std::is_same_v<P, const Char*> || std::is_same_v<P, Char*>)
  CheckedFormat(P runtime) : text(runtime) {}
};

template <typename... Args>
using NarrowFormat = CheckedFormat<char, std::type_identity_t<Args>...>;
template <typename... Args>
using WideFormat = CheckedFormat<char16_t, std::type_identity_t<Args>...>;

template <typename... Args>
FormatResult Format(char* buffer, size_t capacity, NarrowFormat<Args...> format, const Args&... args) {
  return FormatVarargs(buffer, capacity, format.text, format_detail::Pass(args)...);
}
template <typename... Args>
FormatResult Format(char16_t* buffer, size_t capacity, WideFormat<Args...> format, const Args&... args) {
  return FormatVarargs(buffer, capacity, format.text, format_detail::Pass(args)...);
}
template <typename... Args>
std::string FormatString(NarrowFormat<Args...> format, const Args&... args) {
  return FormatStringVarargs(format.text, format_detail::Pass(args)...);
}
template <typename... Args>
std::u16string FormatString(WideFormat<Args...> format, const Args&... args) {
  return FormatStringVarargs(format.text, format_detail::Pass(args)...);
}

}  // namespace zek

// The runtime's bounded entry points, with Windows' answers: the number of units
// written, or -1 when the output was cut (it is still terminated here, and a
// result that fills the buffer exactly counts as cut). No format(printf)
// attribute: glibc's rules differ (%lu takes a 64-bit long, %ls a wchar_t*, %S
// and I64 are unknown), so zek::Format is the checked way in.
int _vsnprintf(char* buffer, size_t count, const char* format, va_list args);
int _snprintf(char* buffer, size_t count, const char* format, ...);
int _vsnwprintf(char16_t* buffer, size_t count, const char16_t* format, va_list args);
int _snwprintf(char16_t* buffer, size_t count, const char16_t* format, ...);
int vswprintf(char16_t* buffer, size_t count, const char16_t* format, va_list args);
int swprintf(char16_t* buffer, size_t count, const char16_t* format, ...);
// Units the output takes, terminator excluded.
int _vscprintf(const char* format, va_list args);
int _vscwprintf(const char16_t* format, va_list args);
int _scwprintf(const char16_t* format, ...);
// At most 1024 units with the terminator, as Windows limits it; the count stored.
int wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list args);
int wsprintfW(LPWSTR buffer, LPCWSTR format, ...);
