// String additions.
#include <Fendral/ZEKStringPlus.h>

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "text_util.h"

using namespace zek::pdo;

namespace zek::fendral {
namespace {

// The code point at i and the index after it.
char32_t At(std::u16string_view t, size_t i, size_t* next) {
  UChar32 c;
  int32_t at = static_cast<int32_t>(i);
  // U16_NEXT moves the index by two units for a surrogate pair and by one otherwise, handing back
  // an unpaired surrogate as it is. The caller must keep i below the size.
  U16_NEXT(t.data(), at, static_cast<int32_t>(t.size()), c);
  *next = static_cast<size_t>(at);
  return static_cast<char32_t>(c);
}

// Blanks, tabs, line ends and control (Cc, Cf) characters.
bool Trimmable(char32_t c) {
  static const auto spaces = CharacterSet::whitespaceAndNewlineCharacterSet();
  int8_t type = u_charType(static_cast<UChar32>(c));
  return spaces->characterIsMember(c) || type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

template <class Test>
bool Any(std::u16string_view t, Test test) {
  for (size_t i = 0, next = 0; i < t.size(); i = next)
    if (test(At(t, i, &next))) return true;
  return false;
}

}  // namespace

StringPtr stringWithData(const Data& data, StringEncoding encoding) {
  const auto b = data.span();
  switch (encoding) {
    case StringEncoding::ASCII:
      for (uint8_t x : b)
        if (x > 0x7f) return nullptr;
      // Widening each byte to one unit is enough, as ASCII and Latin-1 match the first code points
      // of Unicode.
      return String::make(std::u16string(b.begin(), b.end()));
    case StringEncoding::ISOLatin1:
      return String::make(std::u16string(b.begin(), b.end()));
    case StringEncoding::UTF8: {
      std::string_view v(reinterpret_cast<const char*>(b.data()), b.size());
      auto s = String::fromUtf8(v);
      // Refuse bytes that do not read back the same.
      return s && s->utf8() == v ? s : nullptr;
    }
    case StringEncoding::Unicode: {
      if (b.size() % 2 != 0) return nullptr;
      std::u16string t(b.size() / 2, u'\0');
      // The units are taken in the machine's own byte order, and a leading mark is dropped only if
      // it then reads as 0xFEFF.
      std::memcpy(t.data(), b.data(), b.size());
      if (!t.empty() && t[0] == 0xFEFF) t.erase(0, 1);
      return String::make(std::move(t));
    }
  }
  return nullptr;
}

StringPtr c(const char* text) {
  static const StringPtr empty = String::make(u"");
  return text == nullptr ? empty : Str(text);
}

std::shared_ptr<Data> dataUsingDefaultCStringEncoding(const String& s) {
  std::string u = s.utf8();
  // No terminating zero is added to the UTF-8 bytes.
  return Data::make(std::vector<uint8_t>(u.begin(), u.end()));
}

StringPtr trimmedString(const String& s) {
  const std::u16string& t = s.text();
  // One pass finds both ends: first stays at the first character kept, last moves past each later
  // one. For " a b " they end as 1 and 4, giving "a b"; the inner blank survives. If nothing is
  // kept the result is null, not an empty string.
  size_t first = std::u16string::npos, last = 0;
  for (size_t i = 0, next = 0; i < t.size(); i = next) {
    if (!Trimmable(At(t, i, &next))) {
      if (first == std::u16string::npos) first = i;
      last = next;
    }
  }
  if (first == std::u16string::npos) return nullptr;
  return String::make(t.substr(first, last - first));
}

StringPtr unpunctuatedString(const StringPtr& s) {
  if (!s) return nullptr;
  static const auto punct = CharacterSet::punctuationCharacterSet();
  const std::u16string& t = s->text();
  if (punct->findFirstIn(t) == std::u16string::npos) return s;
  std::u16string out;
  for (size_t i = 0, next = 0; i < t.size(); i = next) {
    char32_t ch = At(t, i, &next);
    // A punctuation character becomes one space even when it takes two units, so the text can get
    // shorter.
    if (punct->characterIsMember(ch))
      out += u' ';
    else
      out.append(t, i, next - i);
  }
  return String::make(std::move(out));
}

StringPtr monoSpacedString(const StringPtr& s) {
  if (!s) return nullptr;
  static const auto blank = CharacterSet::whitespaceCharacterSet();
  const std::u16string& t = s->text();
  std::u16string out;
  size_t i = 0;
  // Each round skips a run of blanks, then copies the word after it, with one space put before
  // every word but the first: "  a   b " becomes "a b". Trailing blanks give an empty word, which
  // adds nothing.
  while (i < t.size()) {
    size_t next = 0;
    while (i < t.size() && blank->characterIsMember(At(t, i, &next))) i = next;
    size_t start = i;
    while (i < t.size() && !blank->characterIsMember(At(t, i, &next))) i = next;
    if (i > start) {
      if (!out.empty()) out += u' ';
      out.append(t, start, i - start);
    }
  }
  if (out.empty()) return nullptr;
  return out == t ? s : String::make(std::move(out));
}

StringPtr quoteString(const String& s) { return String::make(u"\"" + s.text() + u"\""); }

StringPtr unquoteString(const String& s) {
  // isQuoted has made sure of two characters, so length minus 2 cannot wrap. Only the outer pair
  // goes.
  if (isQuoted(s)) return String::make(s.text().substr(1, s.length() - 2));
  return String::make(s.text());
}

StringPtr stringWithCharEscapedWithChar(const String& s, char16_t ch, char16_t escape) {
  std::u16string out;
  out.reserve(s.length() + 8);
  for (char16_t u : s.text()) {
    // With a quote as ch and a backslash as escape, a"b becomes a\"b.
    if (u == ch) out += escape;
    out += u;
  }
  return String::make(std::move(out));
}

int compareCString(const String& s, const char* text) {
  // c() turns a null text into the empty string, so it can be dereferenced here.
  auto r = s.compare(*c(text));
  return r.value_or(0);
}
bool isEqualToCString(const String& s, const char* text) { return compareCString(s, text) == 0; }

bool hasCaseInsensitivePrefix(const String& s, const String& prefix) {
  return text::Fold(s.text()).starts_with(text::Fold(prefix.text()));
}

bool hasCaseInsensitiveSuffix(const String& s, const String& suffix) {
  return text::Fold(s.text()).ends_with(text::Fold(suffix.text()));
}

bool isCaseInsensitiveEqualTo(const String& s, const String& other) {
  return &s == &other || text::CaseFoldedEqual(s.text(), other.text());
}

bool isMonocase(const String& s) { return !(Any(s.text(), u_isupper) && Any(s.text(), u_islower)); }
bool isUppercase(const String& s) {
  // Only a lowercase letter makes this false, so "123" and the empty string count as uppercase,
  // and as lowercase below.
  return !Any(s.text(), [](char32_t ch) { return u_islower(static_cast<UChar32>(ch)) != 0; });
}
bool isLowercase(const String& s) {
  return !Any(s.text(), [](char32_t ch) { return u_isupper(static_cast<UChar32>(ch)) != 0; });
}

bool isQuoted(const String& s) {
  // The length test comes first because front and back need a character, and a lone quote must not
  // serve as both ends.
  return s.length() >= 2 && s.text().front() == u'"' && s.text().back() == u'"';
}

int32_t roundedIntValue(const String& s) {
  double d = std::strtod(s.utf8().c_str(), nullptr);
  // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
  double r = d >= 0 ? std::trunc(d + 0.5) : std::trunc(d - 0.5);
  // The range is checked before the cast, which is undefined for values an int32_t cannot hold.
  if (!(r >= INT32_MIN)) return INT32_MIN;  // NaN too
  if (r > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(r);
}

void replaceCharactersFromSet(std::u16string& text, const CharacterSet& set, std::u16string_view with) {
  size_t at = set.findFirstIn(text, 0);
  while (at != std::u16string::npos) {
    size_t next = 0;
    At(text, at, &next);
    text.replace(at, next - at, with);
    // The search resumes after the inserted text, so a replacement that itself holds characters of
    // the set is not replaced again. Putting ", " for the comma in "a,b" resumes at index 3, the
    // b. The replacement must not be a view into text, which changes here.
    at = set.findFirstIn(text, at + with.size());
  }
}

}  // namespace zek::fendral
