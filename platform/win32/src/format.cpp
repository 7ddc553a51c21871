/*
 * Formats printf-style text by Windows' rules for sizes and for %s against %S, into char (UTF-8)
 * or char16_t (UTF-16) output from one set of templates. Run walks the format, gathers a directive
 * into a Spec, takes its value from its own copy of the argument list and hands both to a Put
 * function, which writes to a Sink. The Sink stores what fits and goes on counting past the end,
 * so one pass gives both the cut text and the full length. RunString sizes a second pass from that
 * length, and the exported functions turn the same FormatResult into the answer their callers
 * expect.
 */
#include <win32/format.h>

#include <strsafe.h>

#include <langinfo.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace zek {
namespace {

// va_list is an array type on some ABIs; a struct lets helpers share one cursor.
struct Args {
  va_list ap;
};

// Bounded output that keeps counting after the buffer is full. total_ is the length the whole text
// would have, so it may exceed limit_; units below limit_ are stored, and the first one that did
// not fit is remembered so that Finish can tell whether the cut split a character.
template <typename Char>
class Sink {
 public:
  // One unit is held back for the terminator. With capacity 0 the limit is 0 too and nothing is
  // ever stored, so the buffer may then be null.
  Sink(Char* buffer, size_t capacity) : buffer_(buffer), limit_(capacity ? capacity - 1 : 0), capacity_(capacity) {}

  void Put(Char c) {
    if (total_ < limit_) {
      buffer_[total_] = c;
    } else if (total_ == limit_) {
      firstDropped_ = c;
    }
    ++total_;
  }
  void Put(const Char* p, size_t n) {
    // An empty piece may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n == 0) return;
    if (total_ + n <= limit_) {
      std::memcpy(buffer_ + total_, p, n * sizeof(Char));
      total_ += n;
      return;
    }
    // The piece crosses or lies past the limit: going unit by unit stores the part that fits and
    // lets Put record the first dropped unit.
    for (size_t i = 0; i < n; ++i) Put(p[i]);
  }
  void Fill(Char c, size_t n) {
    // Runs until one unit past the limit has been put, so that firstDropped_ is set; the rest is
    // added in one step, which keeps a width of a billion cheap.
    for (; n && total_ <= limit_; --n) Put(c);
    total_ += n;  // past the cut only the count matters
  }
  // Puts narrow ASCII text (digits, signs, numbers from snprintf).
  void PutAscii(const char* p, size_t n) {
    if constexpr (std::is_same_v<Char, char>) {
      Put(p, n);
    } else {
      Char wide[128];
      while (n) {
        size_t chunk = n < 128 ? n : 128;
        // The cast through unsigned char keeps a byte above 0x7F from being sign-extended into a
        // 0xFFxx unit.
        for (size_t i = 0; i < chunk; ++i) wide[i] = static_cast<unsigned char>(p[i]);
        Put(wide, chunk);
        p += chunk;
        n -= chunk;
      }
    }
  }

  // Terminates the text and reports it. needed leaves out the terminator, and capacity 0 counts as
  // truncated even for an empty text, because not even the terminator could be written.
  FormatResult Finish(bool bad) {
    FormatResult r;
    r.needed = total_;
    r.badDirective = bad;
    r.truncated = capacity_ == 0 || total_ > limit_;
    if (capacity_ == 0) return r;
    size_t stored = total_ < limit_ ? total_ : limit_;
    if (total_ > limit_) stored = BackOffPartial(stored);
    buffer_[stored] = Char(0);
    r.written = stored;
    return r;
  }

 private:
  // A cut in the middle of a character drops the part that fitted.
  size_t BackOffPartial(size_t stored) const {
    if constexpr (std::is_same_v<Char, char16_t>) {
      // A high surrogate was stored last and its low half was the first unit dropped, so the high
      // half goes as well.
      if (stored > 0 && (buffer_[stored - 1] & 0xFC00) == 0xD800 && (firstDropped_ & 0xFC00) == 0xDC00) --stored;
    } else {
      auto isTrail = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
      // Only a dropped continuation byte means that a character was split. With capacity 4, "ab"
      // followed by E2 82 AC stores 'a', 'b', E2 and drops 82; the lead byte E2 is found at back =
      // 0 and stored falls from 3 to 2.
      if (isTrail(firstDropped_)) {
        size_t back = 0;
        while (back < 3 && stored > back && isTrail(buffer_[stored - 1 - back])) ++back;
        if (stored > back && static_cast<unsigned char>(buffer_[stored - 1 - back]) >= 0xC0) stored -= back + 1;
      }
    }
    return stored;
  }

  Char* buffer_;
  size_t limit_;  // units that can be stored before the terminator
  size_t capacity_;
  size_t total_ = 0;
  Char firstDropped_ = 0;
};

constexpr char32_t kReplacement = 0xFFFD;

// One code point from NUL-terminated UTF-8; reads no further than the bytes
// that belong to it. A bad sequence gives U+FFFD and consumes its first byte only.
char32_t NextUtf8(const unsigned char*& p) {
  unsigned char c = *p++;
  if (c < 0x80) return c;
  int extra;
  char32_t cp;
  // The smallest code point that needs this many bytes; a lower result is an overlong form. E0 80
  // AF decodes to 0x2F, below 0x800, and is refused.
  char32_t least;
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1, cp = c & 0x1F, least = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, cp = c & 0x0F, least = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3, cp = c & 0x07, least = 0x10000;
  } else {
    return kReplacement;
  }
  const unsigned char* q = p;
  for (int k = 0; k < extra; ++k, ++q) {
    // The terminator is not a continuation byte, so a sequence cut short by the end of the text
    // stops here without reading past it.
    if ((*q & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (*q & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  // p moves past the continuation bytes only once the whole sequence has proved valid; until then
  // it stands just after the first byte, where decoding resumes after an error.
  p = q;
  return cp;
}

// One code point from NUL-terminated UTF-16; a lone surrogate gives U+FFFD.
char32_t NextUtf16(const char16_t*& p) {
  char16_t c = *p++;
  if ((c & 0xF800) != 0xD800) return c;
  // Reading *p is within bounds even at the end of the text: c was not the terminator, so *p is at
  // worst the terminator itself, which is no low surrogate.
  if ((c & 0xFC00) == 0xD800 && (*p & 0xFC00) == 0xDC00) {
    char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (*p - 0xDC00);
    ++p;
    return cp;
  }
  return kReplacement;
}

// Code point to units of the output width; returns the count.
int Encode(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}
int Encode(char32_t cp, char16_t* out) {
  if (cp < 0x10000) {
    out[0] = static_cast<char16_t>(cp);
    return 1;
  }
  // The 20 bits above 0x10000 are split in two halves of ten: U+1F600 leaves 0xF600, which gives
  // 0xD83D and 0xDE00.
  out[0] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
  return 2;
}

// Flags, width and precision of one directive. Precision -1 means none was given, which differs
// from 0: "%.0d" prints nothing for the value 0, while "%d" prints "0".
struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = 0;
  int precision = -1;
};

// Called once before and once after the body with the same length; the flags decide which of the
// two calls writes. The '-' flag wins over '0', since zeros after the body would change a number's
// value.
template <typename Char>
void Pad(Sink<Char>& out, const Spec& s, size_t length, bool before) {
  if (s.width <= 0 || static_cast<size_t>(s.width) <= length) return;
  size_t n = static_cast<size_t>(s.width) - length;
  if (before && !s.left) out.Fill(s.zero ? Char('0') : Char(' '), n);
  if (!before && s.left) out.Fill(Char(' '), n);
}

// Text of either width into the output, cut at the precision (in output units,
// whole characters only).
template <typename Char, typename Src>
void PutText(Sink<Char>& out, const Spec& s, const Src* text) {
  static const Src kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
  if (!text) text = kNull;
  // The largest size_t stands for no limit, so the loops below need just one comparison.
  size_t max = s.precision < 0 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(s.precision);
  if constexpr (std::is_same_v<Char, Src>) {
    size_t n = 0;
    if constexpr (std::is_same_v<Char, char>) {
      // With a precision, strnlen looks at no more than that many bytes, so text of the output's
      // own width need not be terminated within them.
      n = s.precision < 0 ? std::strlen(text) : strnlen(text, max);
    } else {
      while (n < max && text[n]) ++n;
    }
    Pad(out, s, n, true);
    out.Put(text, n);
    Pad(out, s, n, false);
  } else {
    // The padding before the text depends on its converted length, so the conversion is gathered
    // first and put afterwards.
    std::basic_string<Char> converted;
    Char units[4];
    if constexpr (std::is_same_v<Src, char>) {
      auto p = reinterpret_cast<const unsigned char*>(text);
      while (*p) {
        int n = Encode(NextUtf8(p), units);
        // A character that would pass the precision is left out whole: "%.4s" on two euro signs
        // going to UTF-8 puts 3 bytes, as the second would make 6.
        if (converted.size() + n > max) break;
        converted.append(units, n);
      }
    } else {
      const char16_t* p = text;
      while (*p) {
        int n = Encode(NextUtf16(p), units);
        if (converted.size() + n > max) break;
        converted.append(units, n);
      }
    }
    Pad(out, s, converted.size(), true);
    out.Put(converted.data(), converted.size());
    Pad(out, s, converted.size(), false);
  }
}

// Puts one character, converting between widths where needed. A NUL value is put and counted like
// any other unit, so the result may hold a NUL before its end.
template <typename Char>
void PutChar(Sink<Char>& out, const Spec& s, int value, bool wide) {
  Char units[4];
  int n;
  if (wide) {
    char16_t c = static_cast<char16_t>(value);
    char32_t cp = (c & 0xF800) == 0xD800 ? kReplacement : c;
    // A surrogate pair sent as two %c directives thus comes out whole in UTF-16 output; in UTF-8
    // output each half becomes U+FFFD.
    if constexpr (std::is_same_v<Char, char16_t>) cp = c;  // a unit stays a unit
    n = Encode(cp, units);
  } else {
    unsigned char b = static_cast<unsigned char>(value);
    if constexpr (std::is_same_v<Char, char>) {
      units[0] = static_cast<char>(b);
      n = 1;
    } else {
      // A lone byte from 0x80 up is not a complete UTF-8 character, so it has no UTF-16 equivalent
      // and is replaced.
      n = Encode(b < 0x80 ? b : kReplacement, units);
    }
  }
  Pad(out, s, n, true);
  out.Put(units, n);
  Pad(out, s, n, false);
}

// Lays out a number as padding, sign or 0x prefix, zeros and digits. The caller passes sign and
// magnitude apart, so the most negative value needs no special case here. The Spec is taken by
// value because the zero flag may be cleared.
template <typename Char>
void PutInteger(Sink<Char>& out, Spec s, uint64_t magnitude, bool negative, bool isSigned, char conv) {
  // Digits are written backwards from the end of the buffer.
  char digitBuffer[24];
  char* const end = digitBuffer + sizeof digitBuffer;
  char* d = end;
  int base = conv == 'o' ? 8 : (conv == 'x' || conv == 'X' ? 16 : 10);
  const char* set = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  // Constant divisors let the compiler turn the divisions into multiplications.
  if (base == 10) {
    // The value 0 yields no digits at all; the default precision of 1 below then supplies its
    // single zero.
    for (uint64_t v = magnitude; v; v /= 10) *--d = static_cast<char>('0' + v % 10);
  } else {
    int shift = base == 16 ? 4 : 3;
    for (uint64_t v = magnitude; v; v >>= shift) *--d = set[v & static_cast<uint64_t>(base - 1)];
  }
  // Lengths in size_t: a precision or width up to INT_MAX plus a sign must not overflow.
  const size_t n = static_cast<size_t>(end - d);
  const size_t precision = s.precision < 0 ? 1 : static_cast<size_t>(s.precision);
  // A given precision overrides the '0' flag: "%08.3d" of -5 pads with spaces, giving four of them
  // and then "-005".
  if (s.precision >= 0) s.zero = false;
  size_t zeros = precision > n ? precision - n : 0;
  if (conv == 'o' && s.alt && zeros == 0) zeros = 1;  // %#o always starts with 0
  char prefix[2];
  int prefixLength = 0;
  if (isSigned) {
    if (negative) {
      prefix[prefixLength++] = '-';
    } else if (s.plus) {
      prefix[prefixLength++] = '+';
    } else if (s.space) {
      prefix[prefixLength++] = ' ';
    }
  } else if (s.alt && base == 16 && magnitude != 0) {
    prefix[prefixLength++] = '0';
    prefix[prefixLength++] = conv;
  }
  size_t length = static_cast<size_t>(prefixLength) + zeros + n;
  const size_t width = s.width > 0 ? static_cast<size_t>(s.width) : 0;
  // Zero padding becomes part of the number, so it lands after the sign: "%06d" of -42 has length
  // 3, gains 3 zeros and prints "-00042". The length then equals the width, which leaves no space
  // padding to add.
  if (s.zero && !s.left && width > length) {
    zeros += width - length;
    length = width;
  }
  const size_t padding = width > length ? width - length : 0;
  char field[128];
  if (length + padding <= sizeof field) {
    // The usual case: the whole field goes out in one piece.
    char* f = field;
    if (!s.left) f = std::fill_n(f, padding, ' ');
    f = std::copy_n(prefix, prefixLength, f);
    f = std::fill_n(f, zeros, '0');
    f = std::copy_n(d, n, f);
    if (s.left) f = std::fill_n(f, padding, ' ');
    out.PutAscii(field, static_cast<size_t>(f - field));
    return;
  }
  // Fields too long for the local array go out piece by piece, with Fill doing the long runs.
  Pad(out, s, length, true);
  out.PutAscii(prefix, static_cast<size_t>(prefixLength));
  out.Fill(Char('0'), zeros);
  out.PutAscii(d, n);
  Pad(out, s, length, false);
}

// %f and %g without the '#' flag through std::to_chars, which gives the C
// library's digits for a finite value at a given precision; false (nothing put)
// where the C library is asked instead: other conversions, '#', infinities and
// NaNs, a decimal point other than '.' in the thread's locale, very long results.
template <typename Char>
bool PutDoubleQuickly(Sink<Char>& out, const Spec& s, double value, char conv) {
  if ((conv != 'f' && conv != 'g') || s.alt || !std::isfinite(value)) return false;
  const char* point = nl_langinfo(RADIXCHAR);
  if (point[0] != '.' || point[1] != 0) return false;
  char digits[128];
  // A precision that is not given means 6 for both conversions, as in C.
  const int precision = s.precision < 0 ? 6 : s.precision;
  const auto r = std::to_chars(digits, digits + sizeof digits, value,
                               conv == 'f' ? std::chars_format::fixed : std::chars_format::general, precision);
  // The digits did not fit the array. Nothing has reached the sink yet, so the caller can start
  // over with snprintf.
  if (r.ec != std::errc()) return false;
  const char* body = digits;
  char sign = 0;
  // to_chars writes a minus sign, also for negative zero, but no plus; the sign is split off so
  // that zero padding can go between it and the digits. "%08.2f" of -3.14159 gives "-0003.14".
  if (*body == '-') {
    sign = '-';
    ++body;
  } else if (s.plus || s.space) {
    sign = s.plus ? '+' : ' ';
  }
  const size_t bodyLength = static_cast<size_t>(r.ptr - body);
  const size_t length = (sign ? 1 : 0) + bodyLength;
  const size_t width = s.width > 0 ? static_cast<size_t>(s.width) : 0;
  const size_t padding = width > length ? width - length : 0;
  if (padding && !s.left && !s.zero) out.Fill(Char(' '), padding);
  if (sign) out.Put(Char(sign));
  if (padding && !s.left && s.zero) out.Fill(Char('0'), padding);
  out.PutAscii(body, bodyLength);
  if (padding && s.left) out.Fill(Char(' '), padding);
  return true;
}

// Handles what PutDoubleQuickly declines. That function must return false before putting anything,
// or the number would appear twice.
template <typename Char>
void PutDouble(Sink<Char>& out, const Spec& s, double value, char conv) {
  if (PutDoubleQuickly(out, s, value, conv)) return;
  // The digits come from the C library without the width; the padding is ours,
  // written as it goes, so a huge width costs no memory.
  char spec[16];
  int k = 0;
  spec[k++] = '%';
  if (s.plus) spec[k++] = '+';
  if (s.space) spec[k++] = ' ';
  if (s.alt) spec[k++] = '#';
  spec[k++] = '.';
  spec[k++] = '*';
  spec[k++] = conv;
  spec[k] = 0;
  // A negative '*' precision counts as omitted, which leaves the default to the C library; %a
  // needs this, as its default is not 6 but as many digits as the value takes.
  int precision = s.precision < 0 ? -1 : s.precision;
  char local[128];
  int n = std::snprintf(local, sizeof local, spec, precision, value);
  if (n < 0) return;
  std::string big;
  const char* body = local;
  // snprintf returned the full length without the terminator, so a second call with one unit more
  // gets the whole text.
  if (static_cast<size_t>(n) >= sizeof local) {
    big.assign(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), spec, precision, value);
    body = big.data();
  }
  const size_t length = static_cast<size_t>(n);
  const size_t width = s.width > 0 ? static_cast<size_t>(s.width) : 0;
  const size_t padding = width > length ? width - length : 0;
  if (s.left) {
    out.PutAscii(body, length);
    // Infinities and NaNs fail this test and are padded with spaces even under the '0' flag.
    out.Fill(Char(' '), padding);
  } else if (s.zero && std::isfinite(value)) {
    // Zeros go after the sign and the "0x" of %a, as the C library puts them.
    size_t head = (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
    if ((conv == 'a' || conv == 'A') && length >= head + 2 && body[head] == '0' &&
        (body[head + 1] == 'x' || body[head + 1] == 'X'))
      head += 2;
    out.PutAscii(body, head);
    out.Fill(Char('0'), padding);
    out.PutAscii(body + head, length - head);
  } else {
    out.Fill(Char(' '), padding);
    out.PutAscii(body, length);
  }
}

// The formatting loop behind every entry point. Values are taken in the order C prescribes: a '*'
// width, then a '*' precision, then the value itself. A wrong size for one directive would shift
// the reading of those after it, so the sizes below must match what callers pass.
template <typename Char>
FormatResult Run(Char* buffer, size_t capacity, const Char* f, va_list ap) {
  Sink<Char> out(buffer, capacity);
  Args args;
  // Reading goes through a copy, so the caller's list is not advanced.
  va_copy(args.ap, ap);
  bool bad = false;
  constexpr bool wideFormat = std::is_same_v<Char, char16_t>;
  static const Char kEmpty[1] = {0};
  if (!f) f = kEmpty;
  size_t i = 0;
  while (f[i]) {
    size_t run = i;
    if constexpr (std::is_same_v<Char, char>) {
      // strchrnul gives the terminator when no '%' is left, so the tail of the format goes out
      // through the same path.
      run = static_cast<size_t>(strchrnul(f + i, '%') - f);
    } else {
      while (f[run] && f[run] != '%') ++run;
    }
    if (run > i) {
      out.Put(f + i, run - i);
      i = run;
      continue;
    }
    // Remembers where the '%' stands, so that an unknown directive can be copied whole.
    size_t start = i++;
    Spec s;
    for (;; ++i) {
      if (f[i] == '-') s.left = true;
      else if (f[i] == '+') s.plus = true;
      else if (f[i] == ' ') s.space = true;
      else if (f[i] == '#') s.alt = true;
      else if (f[i] == '0') s.zero = true;
      else break;
    }
    if (f[i] == '*') {
      int w = va_arg(args.ap, int);
      if (w < 0) {
        s.left = true;
        // The smallest int has no positive counterpart, so it becomes the largest int instead of
        // overflowing.
        w = w == std::numeric_limits<int>::min() ? std::numeric_limits<int>::max() : -w;
      }
      s.width = w;
      ++i;
    } else {
      // Growth stops once the width passes 100000000, so the largest value reached is 1000000009,
      // which fits an int. Further digits are still consumed, or they would be taken for the
      // conversion letter.
      for (; f[i] >= '0' && f[i] <= '9'; ++i) s.width = s.width > 100000000 ? s.width : s.width * 10 + (f[i] - '0');
    }
    if (f[i] == '.') {
      ++i;
      if (f[i] == '*') {
        int p = va_arg(args.ap, int);
        s.precision = p < 0 ? -1 : p;
        ++i;
      } else {
        // A '.' with no digits after it means precision 0, not an absent one.
        s.precision = 0;
        for (; f[i] >= '0' && f[i] <= '9'; ++i) {
          s.precision = s.precision > 100000000 ? s.precision : s.precision * 10 + (f[i] - '0');
        }
      }
    }
    // Size prefix of the value. For integers kWide reads 32 bits just as kPlain does; its effect
    // is on characters and strings. Floating conversions ignore the size and read a double.
    enum { kPlain, kWide, k64, kPtr, kNarrow, kChar } size = kPlain;
    if (f[i] == 'h') {
      size = kNarrow;
      if (f[++i] == 'h') {
        size = kChar;
        ++i;
      }
    } else if (f[i] == 'l') {
      size = kWide;
      if (f[++i] == 'l') {
        size = k64;
        ++i;
      }
    } else if (f[i] == 'w' || f[i] == 'L') {
      size = kWide;
      ++i;
    } else if (f[i] == 'I' && f[i + 1] == '6' && f[i + 2] == '4') {
      size = k64;
      i += 3;
    } else if (f[i] == 'I' && f[i + 1] == '3' && f[i + 2] == '2') {
      i += 3;
    } else if (f[i] == 'I' || f[i] == 'z' || f[i] == 't') {
      size = kPtr;
      ++i;
    } else if (f[i] == 'j' || f[i] == 'q') {
      size = k64;
      ++i;
    }
    Char conv = f[i];
    switch (conv) {
      case 'd':
      case 'i': {
        int64_t v;
        if (size == k64) {
          v = va_arg(args.ap, long long);
        } else if (size == kPtr) {
          v = va_arg(args.ap, ptrdiff_t);
        } else {
          // Shorter types arrive promoted to int, so a whole int is read and then cut: "%hhd" of
          // 300 prints 44.
          v = va_arg(args.ap, int);  // also %ld: LONG is 32-bit
          if (size == kNarrow) v = static_cast<short>(v);
          if (size == kChar) v = static_cast<signed char>(v);
        }
        // Negating in unsigned arithmetic is defined for the smallest value too, whose magnitude
        // 2^63 does not fit int64_t.
        uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        PutInteger(out, s, m, v < 0, true, 'd');
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        uint64_t v;
        if (size == k64) {
          v = va_arg(args.ap, unsigned long long);
        } else if (size == kPtr) {
          v = va_arg(args.ap, size_t);
        } else {
          v = va_arg(args.ap, unsigned);
          if (size == kNarrow) v = static_cast<unsigned short>(v);
          if (size == kChar) v = static_cast<unsigned char>(v);
        }
        PutInteger(out, s, v, false, false, static_cast<char>(conv));
        break;
      }
      case 'c':
      case 'C': {
        int v = va_arg(args.ap, int);
        // A size prefix decides first: l or w means wide, h narrow. Without one, the lower-case
        // letter follows the width of the format and the upper-case letter means the other width,
        // so %C in a char format takes a UTF-16 unit. Strings below follow the same rule.
        bool wide = size == kWide || size == k64 ? true : (size == kNarrow ? false : (conv == 'c') == wideFormat);
        PutChar(out, s, v, wide);
        break;
      }
      case 's':
      case 'S': {
        bool wide = size == kWide || size == k64 ? true : (size == kNarrow ? false : (conv == 's') == wideFormat);
        if (wide) {
          PutText(out, s, va_arg(args.ap, const char16_t*));
        } else {
          PutText(out, s, va_arg(args.ap, const char*));
        }
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        PutDouble(out, s, va_arg(args.ap, double), static_cast<char>(conv));
        break;
      case 'p': {
        auto v = reinterpret_cast<uintptr_t>(va_arg(args.ap, void*));
        Spec digits = s;
        // Pointers print as upper-case hex at full length without a prefix, 16 digits where a
        // pointer has 8 bytes. The precision supplies the leading zeros, so a null pointer prints
        // as zeros.
        digits.precision = static_cast<int>(2 * sizeof(void*));
        digits.alt = false;
        digits.zero = false;
        PutInteger(out, digits, v, false, false, 'X');
        break;
      }
      case '%':
        out.Put(Char('%'));
        break;
      default:
        // Unknown (%n among them): copied as written, no value consumed.
        bad = true;
        out.Put(f + start, i - start + (conv ? 1 : 0));
        // The format ended inside a directive. Stepping on would pass the terminator, so the
        // result is finished here.
        if (!conv) {
          va_end(args.ap);
          return out.Finish(bad);
        }
        break;
    }
    ++i;
  }
  va_end(args.ap);
  return out.Finish(bad);
}

// Formats into a local array first and allocates to the exact length only if the text exceeds 255
// units.
template <typename Char>
std::basic_string<Char> RunString(const Char* format, va_list ap) {
  Char local[256];
  va_list again;
  va_copy(again, ap);
  FormatResult r = Run(local, sizeof local / sizeof local[0], format, ap);
  std::basic_string<Char> out;
  if (!r.truncated) {
    out.assign(local, r.written);
  } else {
    out.resize(r.needed);
    // The second pass needs its own list, hence the copy. The extra unit of capacity is the
    // string's own terminator slot, where writing a zero is allowed.
    r = Run(out.data(), r.needed + 1, format, again);
    out.resize(r.written);
  }
  va_end(again);
  return out;
}

// A cut text answers -1 rather than the needed length that C's snprintf gives. Room for the
// terminator counts as well: "abc" into 3 units returns -1 and leaves "ab" in the buffer.
int WindowsAnswer(const FormatResult& r) {
  if (r.truncated) return -1;
  return r.written > static_cast<size_t>(std::numeric_limits<int>::max()) ? -1 : static_cast<int>(r.written);
}

// Looks at needed alone, because a counting run has capacity 0 and is therefore reported as
// truncated.
int CountAnswer(const FormatResult& r) {
  return r.needed > static_cast<size_t>(std::numeric_limits<int>::max()) ? -1 : static_cast<int>(r.needed);
}

}  // namespace

// A null buffer is fine with capacity 0, which makes this a pure count. The list passed in is not
// advanced and stays the caller's to end.
FormatResult FormatV(char* buffer, size_t capacity, const char* format, va_list args) {
  return Run(buffer, capacity, format, args);
}
FormatResult FormatV(char16_t* buffer, size_t capacity, const char16_t* format, va_list args) {
  return Run(buffer, capacity, format, args);
}
std::string FormatStringV(const char* format, va_list args) { return RunString(format, args); }
std::u16string FormatStringV(const char16_t* format, va_list args) { return RunString(format, args); }

FormatResult FormatVarargs(char* buffer, size_t capacity, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  FormatResult r = Run(buffer, capacity, format, ap);
  va_end(ap);
  return r;
}
FormatResult FormatVarargs(char16_t* buffer, size_t capacity, const char16_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  FormatResult r = Run(buffer, capacity, format, ap);
  va_end(ap);
  return r;
}
std::string FormatStringVarargs(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = RunString(format, ap);
  va_end(ap);
  return s;
}
std::u16string FormatStringVarargs(const char16_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::u16string s = RunString(format, ap);
  va_end(ap);
  return s;
}

}  // namespace zek

int _vsnprintf(char* buffer, size_t count, const char* format, va_list args) {
  return zek::WindowsAnswer(zek::FormatV(buffer, count, format, args));
}
int _snprintf(char* buffer, size_t count, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = _vsnprintf(buffer, count, format, ap);
  va_end(ap);
  return n;
}
int _vsnwprintf(char16_t* buffer, size_t count, const char16_t* format, va_list args) {
  return zek::WindowsAnswer(zek::FormatV(buffer, count, format, args));
}
int _snwprintf(char16_t* buffer, size_t count, const char16_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = _vsnwprintf(buffer, count, format, ap);
  va_end(ap);
  return n;
}
int vswprintf(char16_t* buffer, size_t count, const char16_t* format, va_list args) {
  return _vsnwprintf(buffer, count, format, args);
}
int swprintf(char16_t* buffer, size_t count, const char16_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = _vsnwprintf(buffer, count, format, ap);
  va_end(ap);
  return n;
}
int _vscprintf(const char* format, va_list args) {
  // The cast picks the char overload, which a bare nullptr would leave ambiguous.
  return zek::CountAnswer(zek::FormatV(static_cast<char*>(nullptr), 0, format, args));
}
int _vscwprintf(const char16_t* format, va_list args) {
  return zek::CountAnswer(zek::FormatV(static_cast<char16_t*>(nullptr), 0, format, args));
}
int _scwprintf(const char16_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = _vscwprintf(format, ap);
  va_end(ap);
  return n;
}
// No buffer size is passed, so the caller must have room for the result. At most 1023 units and
// the terminator are written, and the answer is the stored length even when the text was cut.
int wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list args) {
  return static_cast<int>(zek::FormatV(buffer, 1024, format, args).written);
}
int wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = wvsprintfW(buffer, format, ap);
  va_end(ap);
  return n;
}

namespace {
// Sizes of 0 or above the limit are refused before the buffer is touched. Otherwise the buffer
// ends up terminated, and on STRSAFE_E_INSUFFICIENT_BUFFER it holds the part that fitted. An
// unknown directive does not make the call fail.
template <typename Char>
HRESULT StrSafeAnswer(Char* buffer, size_t cch, const Char* format, va_list args) {
  if (cch == 0 || cch > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  return zek::FormatV(buffer, cch, format, args).truncated ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}
}  // namespace

HRESULT StringCchVPrintfW(LPWSTR buffer, size_t cch, LPCWSTR format, va_list args) {
  return StrSafeAnswer(buffer, cch, format, args);
}
HRESULT StringCchPrintfW(LPWSTR buffer, size_t cch, LPCWSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  HRESULT hr = StringCchVPrintfW(buffer, cch, format, ap);
  va_end(ap);
  return hr;
}
HRESULT StringCchVPrintfA(LPSTR buffer, size_t cch, LPCSTR format, va_list args) {
  return StrSafeAnswer(buffer, cch, format, args);
}
HRESULT StringCchPrintfA(LPSTR buffer, size_t cch, LPCSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  HRESULT hr = StringCchVPrintfA(buffer, cch, format, ap);
  va_end(ap);
  return hr;
}
