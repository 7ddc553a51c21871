// VARIANT lifetime, copies and type changes.
#include <oleauto.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "variant_detail.h"

namespace {
using namespace zek::com_detail;

// A by-value, non-owning view of what a VARIANT holds, through one level of reference.
HRESULT Deref(const VARIANT* src, VARIANT* view) {
  // The bits are copied without AddRef or string duplication, so the view must not be passed to
  // VariantClear: that would release what the source still owns.
  if (!(src->vt & VT_BYREF)) {
    std::memcpy(static_cast<void*>(view), src, sizeof(VARIANT));
    return S_OK;
  }
  VARTYPE base = src->vt & ~VT_BYREF;
  if (!src->byref) return E_INVALIDARG;
  if (base == VT_VARIANT) {
    const VARIANT* inner = src->pvarVal;
    // A VARIANT reference may lead to a value or to a plain reference, but not to another VARIANT
    // reference. This limits the recursion to one step and stops a VARIANT that refers to itself
    // from looping.
    if (inner->vt == (VT_VARIANT | VT_BYREF)) return E_INVALIDARG;
    return Deref(inner, view);
  }
  std::memset(static_cast<void*>(view), 0, sizeof(VARIANT));
  if (base & VT_ARRAY)
    view->parray = *src->pparray;
  else if (base == VT_DECIMAL)
    std::memcpy(&view->decVal, src->pdecVal, sizeof(DECIMAL));
  else
    std::memcpy(&view->llVal, src->byref, ValueSize(base));
  // With VT_BYREF gone, VariantCopy and Coerce treat the view as an ordinary value.
  view->vt = base;
  return S_OK;
}

// A number on its way between types: exact integers stay integers.
struct Number {
  // Selects the field in use: d when true, i otherwise. A signed 128-bit i holds both INT64_MIN
  // and UINT64_MAX, so one field serves every integer type.
  bool real = false;
  __int128 i = 0;
  double d = 0;
};

// False means the type has no numeric reading here, for example VT_NULL, VT_BSTR or VT_DECIMAL,
// and the caller picks the error. VT_EMPTY counts as 0.
bool ReadNumber(const VARIANT& v, Number* n) {
  switch (v.vt) {
    case VT_EMPTY: n->i = 0; return true;
    // Plain char is unsigned on some platforms, where byte 0xFF would otherwise read as 255
    // instead of -1.
    case VT_I1: n->i = static_cast<int8_t>(v.cVal); return true;
    case VT_UI1: n->i = v.bVal; return true;
    case VT_I2: n->i = v.iVal; return true;
    case VT_UI2: n->i = v.uiVal; return true;
    case VT_I4: n->i = v.lVal; return true;
    case VT_UI4: n->i = v.ulVal; return true;
    case VT_INT: n->i = v.intVal; return true;
    case VT_UINT: n->i = v.uintVal; return true;
    case VT_I8: n->i = v.llVal; return true;
    case VT_UI8: n->i = v.ullVal; return true;
    // VARIANT_TRUE arrives as -1, not 1, which is why StoreNumber has its wrap mode.
    case VT_BOOL: n->i = v.boolVal; return true;
    case VT_R4: n->real = true; n->d = v.fltVal; return true;
    case VT_R8: n->real = true; n->d = v.dblVal; return true;
    case VT_DATE: n->real = true; n->d = v.date; return true;
    default: return false;
  }
}

struct IntRange {
  __int128 min, max;
};

// An empty result also tells StoreNumber that the target is not an integer type and belongs in its
// second switch.
std::optional<IntRange> RangeOf(VARTYPE vt) {
  switch (vt) {
    case VT_I1: return IntRange{INT8_MIN, INT8_MAX};
    case VT_UI1: return IntRange{0, UINT8_MAX};
    case VT_I2: return IntRange{INT16_MIN, INT16_MAX};
    case VT_UI2: return IntRange{0, UINT16_MAX};
    case VT_I4:
    case VT_INT: return IntRange{INT32_MIN, INT32_MAX};
    case VT_UI4:
    case VT_UINT: return IntRange{0, UINT32_MAX};
    case VT_I8: return IntRange{INT64_MIN, INT64_MAX};
    case VT_UI8: return IntRange{0, UINT64_MAX};
    default: return std::nullopt;
  }
}

constexpr double kMinDate = -657434.0;  // 100-01-01
constexpr double kMaxDate = 2958466.0;  // 10000-01-01, exclusive

// Stores a number as type `to`. `wrap` keeps the bit pattern (VT_BOOL's -1 into
// unsigned types gives all ones, as Windows does) instead of checking the range.
HRESULT StoreNumber(const Number& n, VARTYPE to, bool wrap, VARIANT* out) {
  if (auto range = RangeOf(to)) {
    __int128 v;
    if (n.real) {
      if (!std::isfinite(n.d)) return DISP_E_OVERFLOW;
      // 2.5 becomes 2 and 3.5 becomes 4. Rounding comes before the range test, so for VT_UI1 255.4
      // is stored as 255 while 255.5 rounds to 256 and overflows.
      double r = std::nearbyint(n.d);  // the default rounding mode: half to even
      // The upper bound is exclusive because the 64-bit maxima have no exact double. UINT64_MAX
      // converts to 2^64 and adding 1.0 leaves it there, so r must be below 2^64; for VT_UI1 the
      // bound is simply 256.
      if (r < static_cast<double>(range->min) || r >= static_cast<double>(range->max) + 1.0) return DISP_E_OVERFLOW;
      v = static_cast<__int128>(r);
    } else {
      v = n.i;
      // With wrap, -1 skips this test and the cast to VT_UI1 gives 255. The same -1 from a VT_I2
      // is an overflow.
      if (!wrap && (v < range->min || v > range->max)) return DISP_E_OVERFLOW;
    }
    switch (to) {
      case VT_I1: out->cVal = static_cast<CHAR>(v); break;
      case VT_UI1: out->bVal = static_cast<BYTE>(v); break;
      case VT_I2: out->iVal = static_cast<SHORT>(v); break;
      case VT_UI2: out->uiVal = static_cast<USHORT>(v); break;
      case VT_I4: out->lVal = static_cast<LONG>(v); break;
      case VT_INT: out->intVal = static_cast<INT>(v); break;
      case VT_UI4: out->ulVal = static_cast<ULONG>(v); break;
      case VT_UINT: out->uintVal = static_cast<UINT>(v); break;
      case VT_I8: out->llVal = static_cast<LONGLONG>(v); break;
      default: out->ullVal = static_cast<ULONGLONG>(v); break;
    }
    return S_OK;
  }
  double d = n.real ? n.d : static_cast<double>(n.i);
  switch (to) {
    case VT_BOOL:
      // Compared without rounding, so 0.4 is true.
      out->boolVal = (n.real ? n.d != 0 : n.i != 0) ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case VT_R8:
      out->dblVal = d;
      return S_OK;
    case VT_R4:
      // Infinities and NaN pass through as they are; only a finite double too large for a float is
      // an overflow.
      if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
      out->fltVal = static_cast<float>(d);
      return S_OK;
    case VT_DATE:
      // Written as a negated test so that NaN, which fails both comparisons, is refused too.
      if (!(d >= kMinDate && d < kMaxDate)) return DISP_E_OVERFLOW;
      out->date = d;
      return S_OK;
    default:
      return DISP_E_BADVARTYPE;
  }
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\xA0'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualsNoCase(std::u16string_view s, std::u16string_view ascii) {
  if (s.size() != ascii.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Folds a to z only, on both sides; other letters must match exactly.
    char16_t c = s[i] >= u'a' && s[i] <= u'z' ? s[i] - 32 : s[i];
    char16_t e = ascii[i] >= u'a' && ascii[i] <= u'z' ? ascii[i] - 32 : ascii[i];
    if (c != e) return false;
  }
  return true;
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Numeric text: blanks around, a sign, digits with "," between thousands, a
// fraction, an exponent; or &H hexadecimal / &O octal.
HRESULT ParseNumberText(std::u16string_view text, Number* n) {
  std::u16string_view s = Trim(text);
  bool negative = false;
  if (!s.empty() && (s[0] == u'+' || s[0] == u'-')) {
    negative = s[0] == u'-';
    s.remove_prefix(1);
  }
  // Needs at least one character after the prefix. A bare "&H" goes on to the decimal path, finds
  // no digit there and ends as a type mismatch.
  if (s.size() > 2 && s[0] == u'&' && (s[1] == u'H' || s[1] == u'h' || s[1] == u'O' || s[1] == u'o')) {
    int base = (s[1] == u'H' || s[1] == u'h') ? 16 : 8;
    unsigned __int128 v = 0;
    for (char16_t c : s.substr(2)) {
      int d = IsDigit(c) ? c - u'0' : (c >= u'a' && c <= u'f') ? c - u'a' + 10 : (c >= u'A' && c <= u'F') ? c - u'A' + 10 : 99;
      // Besides foreign characters, which map to 99, this stops 8 and 9 after &O.
      if (d >= base) return DISP_E_TYPEMISMATCH;
      v = v * base + d;
      // Checked after each digit, so v is within 64 bits before the next multiplication and the
      // 128-bit type cannot overflow.
      if (v > UINT64_MAX) return DISP_E_OVERFLOW;
    }
    n->i = negative ? -static_cast<__int128>(v) : static_cast<__int128>(v);
    return S_OK;
  }
  std::string digits;  // the number as from_chars reads it
  size_t i = 0;
  bool anyDigit = false, integral = true;
  while (i < s.size()) {
    if (IsDigit(s[i])) {
      digits += static_cast<char>(s[i++]);
      anyDigit = true;
    } else if (s[i] == u',' && anyDigit && i + 1 < s.size() && IsDigit(s[i + 1])) {
      // A comma is dropped only between digits, and group sizes are not checked: "1,234" and
      // "12,34" both give 1234. A trailing comma ends the loop and is refused by the end-of-text
      // test below.
      ++i;
    } else {
      break;
    }
  }
  if (i < s.size() && s[i] == u'.') {
    integral = false;
    digits += '.';
    ++i;
    while (i < s.size() && IsDigit(s[i])) {
      digits += static_cast<char>(s[i++]);
      anyDigit = true;
    }
  }
  if (!anyDigit) return DISP_E_TYPEMISMATCH;
  bool tinyIfOutOfRange = digits.find_first_not_of("0.") == std::string::npos || digits[0] == '0' || digits[0] == '.';
  if (i < s.size() && (s[i] == u'e' || s[i] == u'E' || s[i] == u'd' || s[i] == u'D')) {
    integral = false;
    digits += 'e';
    ++i;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
      if (s[i] == u'-') digits += '-';
      tinyIfOutOfRange = s[i] == u'-';
      ++i;
    }
    if (i >= s.size() || !IsDigit(s[i])) return DISP_E_TYPEMISMATCH;
    while (i < s.size() && IsDigit(s[i])) digits += static_cast<char>(s[i++]);
  }
  if (i != s.size()) return DISP_E_TYPEMISMATCH;
  // Thirty digits fit easily in 128 bits, so "18446744073709551615" reaches VT_UI8 exactly. As a
  // double it would become 2^64 and overflow.
  if (integral && digits.size() <= 30) {
    __int128 v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    n->i = negative ? -v : v;
    return S_OK;
  }
  double d = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (ec == std::errc::result_out_of_range) {
    if (!tinyIfOutOfRange) return DISP_E_OVERFLOW;
    d = 0;
  } else if (ec != std::errc() || end != digits.data() + digits.size()) {
    return DISP_E_TYPEMISMATCH;
  }
  n->real = true;
  // The sign was stripped before digits was built, so it is put back here.
  n->d = negative ? -d : d;
  return S_OK;
}

// Each char becomes one UTF-16 unit, which is correct for ASCII only; the callers pass number and
// date text.
std::u16string Widen(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// Dates as text: M/D/YYYY, h:mm:ss AM, or both.
std::optional<std::u16string> FormatDate(DATE d) {
  SYSTEMTIME st;
  if (!VariantTimeToSystemTime(d, &st)) return std::nullopt;
  bool hasTime = st.wHour || st.wMinute || st.wSecond;
  // 1899-12-30 is day zero of DATE, so it stands for "no date". 0.75 gives "6:00:00 PM", 0 gives
  // "12:00:00 AM" and 36526.75 gives "1/1/2000 6:00:00 PM".
  bool hasDate = !(st.wYear == 1899 && st.wMonth == 12 && st.wDay == 30);
  std::string out;
  if (hasDate)
    out = std::to_string(st.wMonth) + "/" + std::to_string(st.wDay) + "/" + std::to_string(st.wYear);
  if (hasTime || !hasDate) {
    char buf[32];
    // Hours 0 and 12 both show as 12; the suffix tells them apart.
    int h12 = st.wHour % 12 == 0 ? 12 : st.wHour % 12;
    std::snprintf(buf, sizeof buf, "%d:%02d:%02d %s", h12, st.wMinute, st.wSecond, st.wHour < 12 ? "AM" : "PM");
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return Widen(out);
}

class DateScanner {
 public:
  explicit DateScanner(std::u16string_view s) : s_(s) {}
  bool AtEnd() const { return i_ >= s_.size(); }
  // Returning 0 at the end lets Take and the digit tests run without their own bounds checks, as 0
  // matches no digit or separator.
  char16_t Peek() const { return AtEnd() ? 0 : s_[i_]; }
  bool Take(char16_t c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  void SkipSpaces() {
    while (!AtEnd() && IsSpace(s_[i_])) ++i_;
  }
  // Reads up to 4 digits; returns their count (0 when none).
  int Int(int* v) {
    int n = 0;
    *v = 0;
    while (n < 4 && IsDigit(Peek())) {
      *v = *v * 10 + (s_[i_++] - u'0');
      ++n;
    }
    // A fifth digit voids the whole number: "20240" returns 0, not 4. The position has moved by
    // then, so a caller must give up or seek back.
    return IsDigit(Peek()) ? 0 : n;
  }
  std::u16string_view Rest() const { return s_.substr(i_); }
  size_t pos() const { return i_; }
  void seek(size_t p) { i_ = p; }

 private:
  std::u16string_view s_;
  size_t i_ = 0;
};

// Reads "h:mm[:ss][ AM|PM]" into seconds of the day.
bool ParseTime(DateScanner& sc, int* seconds) {
  int h, m, s = 0;
  // The hour may have one digit, but minutes, and seconds when present, need exactly two: "9:05"
  // is read, "9:5" is not.
  if (!sc.Int(&h) || !sc.Take(u':') || sc.Int(&m) != 2) return false;
  if (sc.Take(u':') && sc.Int(&s) != 2) return false;
  sc.SkipSpaces();
  std::u16string_view rest = sc.Rest();
  if (rest.size() >= 2 && (EqualsNoCase(rest.substr(0, 2), u"AM") || EqualsNoCase(rest.substr(0, 2), u"PM"))) {
    bool pm = EqualsNoCase(rest.substr(0, 2), u"PM");
    if (h < 1 || h > 12) return false;
    // Taking the hour modulo 12 first makes 12 AM hour 0 and 12 PM hour 12: "12:30 AM" is 1800
    // seconds, "12:30 PM" 45000.
    h = (h % 12) + (pm ? 12 : 0);
    sc.seek(sc.pos() + 2);
  }
  if (h > 23 || m > 59 || s > 59) return false;
  *seconds = h * 3600 + m * 60 + s;
  return true;
}

// M/D/YYYY, YYYY-MM-DD (each optionally followed by a time) or a time alone.
HRESULT ParseDateText(std::u16string_view text, DATE* out) {
  DateScanner sc(Trim(text));
  SYSTEMTIME st{};
  // Day zero is the default date, so a time alone converts to a bare fraction: "6:00 PM" gives
  // 0.75.
  st.wYear = 1899;
  st.wMonth = 12;
  st.wDay = 30;
  int a, b, c;
  int na = sc.Int(&a);
  if (!na) return DISP_E_TYPEMISMATCH;
  bool haveDate = true;
  if (sc.Take(u'/')) {
    int nc;
    if (!sc.Int(&b) || !sc.Take(u'/') || !(nc = sc.Int(&c))) return DISP_E_TYPEMISMATCH;
    // Years of one or two digits turn over at 30: 29 means 2029 and 30 means 1930. Three or four
    // digits are taken literally.
    if (nc <= 2) c += c < 30 ? 2000 : 1900;
    st.wYear = static_cast<WORD>(c), st.wMonth = static_cast<WORD>(a), st.wDay = static_cast<WORD>(b);
  } else if (na == 4 && sc.Take(u'-')) {
    // This form is strict: a four-digit year, then two digits each for month and day, so
    // "2024-3-5" is refused.
    if (sc.Int(&b) != 2 || !sc.Take(u'-') || sc.Int(&c) != 2) return DISP_E_TYPEMISMATCH;
    st.wYear = static_cast<WORD>(a), st.wMonth = static_cast<WORD>(b), st.wDay = static_cast<WORD>(c);
  } else {
    haveDate = false;
    // The number already read was the hour of a time, so the scan restarts for ParseTime.
    sc.seek(0);
  }
  int seconds = 0;
  if (haveDate) {
    // Accepts "2024-03-05T14:30" as well as blanks before the time.
    if (!sc.Take(u'T')) sc.SkipSpaces();
    if (!sc.AtEnd() && !ParseTime(sc, &seconds)) return DISP_E_TYPEMISMATCH;
  } else if (!ParseTime(sc, &seconds)) {
    return DISP_E_TYPEMISMATCH;
  }
  sc.SkipSpaces();
  if (!sc.AtEnd()) return DISP_E_TYPEMISMATCH;
  st.wHour = static_cast<WORD>(seconds / 3600);
  st.wMinute = static_cast<WORD>(seconds / 60 % 60);
  st.wSecond = static_cast<WORD>(seconds % 60);
  // Month and day ranges are not checked above. That is left to SystemTimeToVariantTime, and
  // whatever it refuses becomes a type mismatch.
  return SystemTimeToVariantTime(&st, out) ? S_OK : DISP_E_TYPEMISMATCH;
}

template <class T>
std::u16string FormatReal(T value, int precision) {
  char buf[64];
  // In general format the precision counts significant digits. The 7 for float and 15 for double
  // used by ToText hide binary rounding noise, so 0.1 prints as "0.1".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, precision);
  std::string s(buf, ec == std::errc() ? end : buf);
  for (char& c : s)
    if (c == 'e') c = 'E';
  return Widen(s);
}

HRESULT ToText(const VARIANT& s, USHORT flags, VARIANT* out) {
  std::u16string text;
  switch (s.vt) {
    case VT_EMPTY:
      break;
    case VT_BOOL:
      // Without either flag a boolean prints as its stored number, "-1" for VARIANT_TRUE and "0"
      // for false.
      if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL))
        text = s.boolVal ? u"True" : u"False";
      else
        text = Widen(std::to_string(s.boolVal));
      break;
    case VT_R4:
      text = FormatReal(s.fltVal, 7);
      break;
    case VT_R8:
      text = FormatReal(s.dblVal, 15);
      break;
    case VT_DATE: {
      auto t = FormatDate(s.date);
      if (!t) return DISP_E_OVERFLOW;
      text = *t;
      break;
    }
    default: {
      Number n;
      if (!ReadNumber(s, &n)) return (s.vt == VT_CY || s.vt == VT_DECIMAL) ? DISP_E_BADVARTYPE : DISP_E_TYPEMISMATCH;
      // Two formats are needed because a VT_UI8 above INT64_MAX does not fit a signed 64-bit
      // integer. Real types have their own cases above, so n.i is the field in use.
      text = n.i < 0 ? Widen(std::to_string(static_cast<long long>(n.i)))
                     : Widen(std::to_string(static_cast<unsigned long long>(n.i)));
    }
  }
  // The string is allocated for the result, whose owner must free it.
  out->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return out->bstrVal ? S_OK : E_OUTOFMEMORY;
}

HRESULT ToInterface(const VARIANT& s, VARTYPE to, VARIANT* out) {
  // An empty value converts to a null interface pointer rather than failing.
  if (s.vt == VT_EMPTY) {
    out->punkVal = nullptr;
    return S_OK;
  }
  if (s.vt != VT_UNKNOWN && s.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
  IUnknown* p = s.vt == VT_UNKNOWN ? s.punkVal : AsUnknown(s.pdispVal);
  if (!p) {
    out->punkVal = nullptr;
    return S_OK;
  }
  void* result = nullptr;
  // A successful QueryInterface already adds the reference that the result will own, so no AddRef
  // follows.
  HRESULT hr = p->QueryInterface(to == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &result);
  if (FAILED(hr)) return hr;
  // byref shares its storage with punkVal and pdispVal, so one assignment serves both targets.
  out->byref = result;
  return S_OK;
}

HRESULT Coerce(const VARIANT& s, VARTYPE to, USHORT flags, VARIANT* out) {
  VARTYPE from = s.vt;
  // Tested before nulls and arrays, so even those convert to VT_EMPTY. Nothing is written to out;
  // the caller has zeroed it and sets the type.
  if (to == VT_EMPTY) return S_OK;
  if (to == VT_NULL) return from == VT_EMPTY ? S_OK : DISP_E_TYPEMISMATCH;
  // VariantChangeTypeEx copies values whose type already matches, so an array flag here means a
  // real change of type, which is not supported.
  if (from == VT_NULL || ((from | to) & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
  switch (to) {
    case VT_BSTR:
      return ToText(s, flags, out);
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return ToInterface(s, to, out);
    case VT_CY:
    case VT_DECIMAL:
      return DISP_E_BADVARTYPE;
    case VT_ERROR:
      return DISP_E_TYPEMISMATCH;
    default:
      break;
  }
  Number n;
  if (from == VT_BSTR) {
    // A null BSTR counts as empty text. The length comes from the BSTR itself, so embedded zeros
    // stay in the text and are not taken as its end.
    std::u16string_view text(s.bstrVal ? s.bstrVal : u"", SysStringLen(s.bstrVal));
    if (to == VT_DATE) {
      HRESULT hr = ParseDateText(text, &n.d);
      if (FAILED(hr)) return hr;
      n.real = true;
    } else if (to == VT_BOOL && (EqualsNoCase(Trim(text), u"True") || EqualsNoCase(Trim(text), u"False"))) {
      // Gives 1 or 0, which StoreNumber turns into VARIANT_TRUE or VARIANT_FALSE. Other text goes
      // through the number parser, so "5" is true as well.
      n.i = EqualsNoCase(Trim(text), u"True");
    } else {
      HRESULT hr = ParseNumberText(text, &n);
      if (FAILED(hr)) return hr;
    }
  } else if (!ReadNumber(s, &n)) {
    return (from == VT_CY || from == VT_DECIMAL) ? DISP_E_BADVARTYPE : DISP_E_TYPEMISMATCH;
  }
  // Only a boolean source wraps; any other number out of range is an error.
  return StoreNumber(n, to, from == VT_BOOL, out);
}

}  // namespace

STDAPI_(void) VariantInit(VARIANTARG* pvarg) {
  if (!pvarg) return;
  // Old contents are not released, so use this on raw storage and VariantClear on a VARIANT that
  // already holds something. The value field keeps its old bits.
  pvarg->vt = VT_EMPTY;
  pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
}

STDAPI VariantClear(VARIANTARG* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  VARTYPE vt = pvarg->vt;
  if (!IsVariantType(vt)) return DISP_E_BADVARTYPE;
  if (!(vt & VT_BYREF)) {
    if (vt & VT_ARRAY) {
      HRESULT hr = SafeArrayDestroy(pvarg->parray);
      // Returning early keeps the type, so the caller still owns an array that could not be
      // destroyed, such as a locked one.
      if (FAILED(hr)) return hr;
    } else if (vt == VT_BSTR) {
      SysFreeString(pvarg->bstrVal);
    } else if (vt == VT_UNKNOWN && pvarg->punkVal) {
      pvarg->punkVal->Release();
    } else if (vt == VT_DISPATCH && pvarg->pdispVal) {
      AsUnknown(pvarg->pdispVal)->Release();
    }
  }
  // Reached for references too: only the type is reset, and the data they point to belongs to
  // someone else.
  pvarg->vt = VT_EMPTY;
  return S_OK;
}

STDAPI VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
  if (!pvargDest || !pvargSrc) return E_INVALIDARG;
  if (pvargDest == pvargSrc) return S_OK;
  if (!IsVariantType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
  // The destination is emptied before the source is duplicated, so if the copy then fails it is
  // left as VT_EMPTY and its old value is gone.
  HRESULT hr = VariantClear(pvargDest);
  if (FAILED(hr)) return hr;
  VARIANT copy;
  // Starts as a bitwise copy, which is complete for plain values and references. The branches
  // below give owned contents their own copy or reference.
  std::memcpy(static_cast<void*>(&copy), pvargSrc, sizeof copy);
  VARTYPE vt = pvargSrc->vt;
  if (!(vt & VT_BYREF)) {
    if (vt & VT_ARRAY) {
      hr = SafeArrayCopy(pvargSrc->parray, &copy.parray);
    } else if (vt == VT_BSTR && pvargSrc->bstrVal) {
      // Copying by byte length preserves embedded zeros and an odd byte count, which a copy by
      // characters would lose.
      copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(pvargSrc->bstrVal),
                                           SysStringByteLen(pvargSrc->bstrVal));
      if (!copy.bstrVal) hr = E_OUTOFMEMORY;
    } else if (vt == VT_UNKNOWN && copy.punkVal) {
      copy.punkVal->AddRef();
    } else if (vt == VT_DISPATCH && copy.pdispVal) {
      AsUnknown(copy.pdispVal)->AddRef();
    }
  }
  if (FAILED(hr)) return hr;
  std::memcpy(static_cast<void*>(pvargDest), &copy, sizeof copy);
  return S_OK;
}

STDAPI VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
  if (!pvarDest || !pvargSrc) return E_INVALIDARG;
  if (!IsVariantType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
  if (!(pvargSrc->vt & VT_BYREF)) return VariantCopy(pvarDest, pvargSrc);
  VARIANT view;
  HRESULT hr = Deref(pvargSrc, &view);
  if (FAILED(hr)) return hr;
  // The value is duplicated before the destination is cleared, because the reference may point
  // into memory the destination owns. If duplication fails, the destination is untouched.
  VARIANT result;
  VariantInit(&result);
  hr = VariantCopy(&result, &view);
  if (FAILED(hr)) return hr;
  hr = VariantClear(pvarDest);
  if (FAILED(hr)) {
    // The duplicate has not been handed over yet, so it must be released here.
    VariantClear(&result);
    return hr;
  }
  std::memcpy(static_cast<void*>(pvarDest), &result, sizeof result);
  return S_OK;
}

STDAPI VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID, USHORT wFlags, VARTYPE vt) {
  if (!pvargDest || !pvarSrc) return E_INVALIDARG;
  // A reference is allowed as the source but not as the target type, since the result must own its
  // value.
  if (!IsVariantType(pvarSrc->vt) || !IsVariantType(vt) || (vt & VT_BYREF)) return DISP_E_BADVARTYPE;
  VARIANT view;
  HRESULT hr = Deref(pvarSrc, &view);
  if (FAILED(hr)) return hr;
  VARIANT result;
  // Zeroed memory reads as VT_EMPTY, which the VariantClear inside VariantCopy needs. It also
  // gives defined contents to targets for which Coerce writes nothing, such as VT_NULL.
  std::memset(static_cast<void*>(&result), 0, sizeof result);
  if (view.vt == vt) {
    hr = VariantCopy(&result, &view);
  } else {
    hr = Coerce(view, vt, wFlags, &result);
    if (SUCCEEDED(hr)) result.vt = vt;
  }
  if (FAILED(hr)) return hr;
  // Cleared only once the result is ready, so source and destination may be the same VARIANT: the
  // text "42" is parsed to 42 before its string is freed. A failed conversion leaves the
  // destination unchanged.
  hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  std::memcpy(static_cast<void*>(pvargDest), &result, sizeof result);
  return S_OK;
}

STDAPI VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt) {
  // The locale has no effect on the outcome, as VariantChangeTypeEx ignores that argument and uses
  // fixed text formats.
  return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
}
