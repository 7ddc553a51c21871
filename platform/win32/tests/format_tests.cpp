/*
 * Checks the printf-style formatter in narrow and wide form. Tables pair a format call with its
 * exact text, while floating-point specs are run through the C library's snprintf as well and the
 * two texts compared. Calls into a fixed buffer are judged by their result too: units written,
 * units the full text needs, and whether it was cut or held an unknown directive. The
 * Windows-named functions come last, as they report the same outcomes through their own return
 * values.
 */
#include <gtest/gtest.h>
#include <strsafe.h>
#include <windows.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>

namespace {

using zek::FormatString;

// Our text for one floating-point spec and value, against the C library's.
void ExpectCLibraryText(const char* spec, double v, bool wideToo) {
  // Room for the longest text the tables ask for: 1e300 under %.17f takes 301 digits, a point and
  // 17 decimals, 319 characters in all. A wider spec or a larger precision needs this checked
  // again, because snprintf would cut the expected text.
  char expected[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(expected, sizeof expected, spec, v);
#pragma GCC diagnostic pop
  EXPECT_EQ(zek::FormatStringVarargs(spec, v), expected) << spec << " " << v;
  if (!wideToo) return;
  // Widening char by char is right only for ASCII specs. The wide result goes back to UTF-8 so
  // that one expected text serves both forms.
  const std::u16string wideSpec(spec, spec + std::strlen(spec));
  EXPECT_EQ(zek::Utf16ToUtf8(zek::FormatStringVarargs(wideSpec.c_str(), v)), expected) << spec << " " << v;
}

TEST(Format, DirectivesFlagsWidthsAndPrecisions) {
  const LONG minusOne = -1;
  const DWORD allBits = 0xFFFFFFFF;
  const HRESULT failure = E_FAIL;
  // Some expected texts follow from C's rules: a precision switches off the 0 flag for integers,
  // so %08.3d of -7 is padded with spaces; %.0d of 0 prints nothing; %hd keeps 16 bits, so 70000
  // becomes 70000 - 65536 = 4464; %hhd of 200 becomes 200 - 256 = -56. A null string prints as
  // (null) and obeys width and precision like other text, so %5.1s gives four spaces and one
  // parenthesis.
  struct Case {
    std::string got;
    const char* expected;
  } cases[] = {
      {FormatString("%d|%i|%u", 42, -7, 7u), "42|-7|7"},
      {FormatString("[%5d][%-5d][%05d][%+d][% d]", 42, 42, -42, 42, 42), "[   42][42   ][-0042][+42][ 42]"},
      {FormatString("[%.3d][%8.3d][%08.3d][%.0d]", 7, -7, 7, 0), "[007][    -007][     007][]"},
      {FormatString("%x %X %#x %#X %#x %o %#o %#o", 255u, 255u, 255u, 255u, 0u, 8u, 8u, 0u),
       "ff FF 0xff 0XFF 0 10 010 0"},
      {FormatString("%08X|%#010x", static_cast<uint32_t>(failure), 0xbeefu), "80004005|0x0000beef"},
      {FormatString("%*d|%-*d|%.*d", 4, 1, 4, 2, 3, 3), "   1|2   |003"},
      {FormatString("%*d|%.*d", -4, 1, -1, 5), "1   |5"},  // negative width: left; negative precision: none
      // l is 32-bit as on Windows: LONG and DWORD.
      {FormatString("%ld %lu %lx", minusOne, allBits, allBits), "-1 4294967295 ffffffff"},
      {FormatString("%lld %I64d %I64u %I64X", LLONG_MIN, int64_t{-5}, UINT64_MAX, uint64_t{0xABCDEF0123}),
       "-9223372036854775808 -5 18446744073709551615 ABCDEF0123"},
      {FormatString("%hd %hu %hhd %hhu", 70000, 70000, 200, 257), "4464 4464 -56 1"},
      {FormatString("%zu %Iu %I32d", size_t{123}, size_t{456}, 789), "123 456 789"},
      {FormatString("%d %d", INT_MIN, INT_MAX), "-2147483648 2147483647"},
      {FormatString("%.2lf ms|%f|%.0f|%10.3f|%-10.1f|%+.1e|%E|%g|%G", 1.005, 3.25, 2.5, 3.14159, 1.0, 12345.678,
                    0.5, 0.0001, 1e20),
       "1.00 ms|3.250000|2|     3.142|1.0       |+1.2e+04|5.000000E-01|0.0001|1E+20"},
      {FormatString("%.0f", 1e300).substr(0, 5), "10000"},  // wider than any fixed buffer
      {FormatString("[%5s][%-5s][%.2s][%05s]", "ab", "ab", "abc", "ab"), "[   ab][ab   ][ab][000ab]"},
      {FormatString("[%c][%3c][%-3c]", 'x', 'y', 'z'), "[x][  y][z  ]"},
      {FormatString("100%% %s", "sure"), "100% sure"},
      {FormatString("%s|%.3s|%5.1s", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr),
                    static_cast<const char*>(nullptr)),
       "(null)|(nu|    ("},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);

  // Pointers: upper-case hex, zero-padded to the pointer's width.
  EXPECT_EQ(FormatString("%p", reinterpret_cast<void*>(0xBEEF)), std::string(2 * sizeof(void*) - 4, '0') + "BEEF");
  // Null gets no text of its own: it is all zeros, 16 of them where pointers have 8 bytes.
  EXPECT_EQ(FormatString("%p", nullptr), std::string(2 * sizeof(void*), '0'));
}

TEST(Format, FloatingPointDigitsAreTheCLibrarys) {
  // Every flag, width and precision with values that round, carry, change
  // notation under %g, need many digits or are not finite: the same text as the
  // C library's, narrow and wide.
  const double values[] = {0.0, -0.0, 1.0, -1.5, 2.5, 0.125, 1.005, 9.9995, 99999.95, 123456789.0, 1e-5, 1e16,
                           1e300, 4.9e-324, 0.1 + 0.2, -2.675, INFINITY, -INFINITY, NAN};
  // The values meet these specs at their edges. 9.9995 under %.1g rounds up to 10, which raises
  // the exponent and gives 1e+01; 1e16 is 1e+16 under %.10g but written out in full under %.17g,
  // whose precision exceeds the exponent.
  const char* specs[] = {"%f",   "%.0f",  "%.3f", "%.17f",  "%12.4f", "%-12.2f|", "%012.3f", "%+f",   "% .2f",
                         "%+08.1f", "%g", "%.0g",  "%.1g",  "%.10g",  "%.17g",   "%12g",    "%-12g|", "%012g",
                         "%+g", "% g", "%#g", "%#.0f", "%e", "%G", "%F"};
  for (const char* spec : specs)
    for (double v : values) ExpectCLibraryText(spec, v, true);
}

// The C library's digits without the width, padded by us: the same text as
// the C library's for every flag, and no field built in memory for a huge width.
TEST(Format, WidthsOfExponentHexAndAlternateFloats) {
  // Zero padding goes after the sign and after 0x, so %020a of 1.5 has its 12 zeros between 0x and
  // 1.8p+0. Infinities and NaN are padded with spaces even under the 0 flag.
  const double values[] = {0.0, -0.0, 1.5, -2.25, 1e300, -4.9e-324, INFINITY, -INFINITY, NAN};
  const char* specs[] = {"%20e", "%-20e|", "%020e", "%+020.3e", "% 020E", "%20a", "%020a", "%-+20A|",
                         "%#020.0f", "%#20f", "%-#20.1f|", "%#012g", "%0#15.3a"};
  for (const char* spec : specs)
    for (double v : values) ExpectCLibraryText(spec, v, true);
  // 400,000,000 units of padding counted, a few of them stored.
  for (const char* spec : {"%400000000e", "%-400000000a", "%0400000000e", "%#400000000f"}) {
    SCOPED_TRACE(spec);
    // ru_maxrss is a peak, so the difference shows only growth beyond what the process had already
    // used. A field built whole would add about 390,000 kB, far over the 65,536 allowed.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    char buffer[16];
    zek::FormatResult r = zek::FormatVarargs(buffer, sizeof buffer, spec, -1.5);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_TRUE(r.truncated);
    // The text of -1.5 is much shorter than the width, so the width alone sets the count,
    // whichever side is padded and with whichever character.
    EXPECT_EQ(r.needed, 400000000u);
    EXPECT_EQ(std::strlen(buffer), sizeof buffer - 1);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kB more at the peak";
  }
  // A precision up to INT_MAX with a sign: counted, not overflowed.
  char buffer[8];
  // The sign comes on top of INT_MAX digits, so the total is 2147483648, one more than an int can
  // hold. The count has to be kept in size_t.
  zek::FormatResult r = zek::FormatVarargs(buffer, sizeof buffer, "%+.*d", INT_MAX, 5);
  EXPECT_EQ(r.needed, static_cast<size_t>(INT_MAX) + 1);
  EXPECT_STREQ(buffer, "+000000");
  // Here the sign lies inside the width, and the bar after the field brings the total to INT_MAX +
  // 1.
  r = zek::FormatVarargs(buffer, sizeof buffer, "%-+*d|", INT_MAX, 5);
  EXPECT_EQ(r.needed, static_cast<size_t>(INT_MAX) + 1);
  EXPECT_STREQ(buffer, "+5     ");
}

TEST(Format, StringAndCharacterWidthsInNarrowAndWideFormats) {
  // Five bytes but four UTF-16 units, so widths and precisions come out differently in the two
  // forms.
  const char* narrow = "caf\xC3\xA9";
  const char16_t* wide = u"\u00e9t\u00e9";
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  // In a wide format %s takes wide text and %S narrow; h and l name the width outright. Width and
  // precision count UTF-16 units of output: %6S of the four-unit word gets two spaces, and %.4S
  // keeps it whole although it has five bytes. An emoji needs two units, so %.1S prints nothing.
  struct WideCase {
    std::u16string got;
    std::u16string expected;
  } wideCases[] = {
      {FormatString(u"%s", wide), u"\u00e9t\u00e9"},
      {FormatString(u"%S|%hs|%ls|%ws", narrow, narrow, wide, wide), u"caf\u00e9|caf\u00e9|\u00e9t\u00e9|\u00e9t\u00e9"},
      {FormatString(u"%c%C%hc%lc", u'\u00e9', 'x', 'y', u'z'), u"\u00e9xyz"},
      {FormatString(u"[%6S][%-6s][%.4S]", narrow, wide, narrow), u"[  caf\u00e9][\u00e9t\u00e9   ][caf\u00e9]"},
      {FormatString(u"%S", "a\xFF" "b"), u"a\uFFFDb"},  // bad UTF-8 crossing widths
      {FormatString(u"%S", "\xF0\x9F\x98\x80"), u"\U0001F600"},
      {FormatString(u"%.1S|%.2S", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"), u"|\U0001F600"},  // no half pairs
      {FormatString(u"%s|%S", static_cast<const char16_t*>(nullptr), static_cast<const char*>(nullptr)),
       u"(null)|(null)"},
      {FormatString(u"%d-%s", 5, std::u16string(u"x")), u"5-x"},
  };
  for (const auto& c : wideCases) EXPECT_EQ(zek::Utf16ToUtf8(c.got), zek::Utf16ToUtf8(c.expected));

  // In a narrow format %S and %C take the wide argument instead, and sizes count UTF-8 bytes. The
  // wide word is 2 + 1 + 2 bytes: %.3ls keeps the first two characters, and %6ls adds one space.
  // An unpaired surrogate becomes U+FFFD, three bytes.
  struct NarrowCase {
    std::string got;
    std::string expected;
  } narrowCases[] = {
      {FormatString("%s", narrow), "caf\xC3\xA9"},
      {FormatString("%S|%ls|%ws|%hs", wide, wide, wide, narrow),
       "\xC3\xA9t\xC3\xA9|\xC3\xA9t\xC3\xA9|\xC3\xA9t\xC3\xA9|caf\xC3\xA9"},
      {FormatString("%c%C%lc%hc", 'a', u'\u00e9', u'b', 'c'), "a\xC3\xA9" "bc"},
      {FormatString("%ls", lone), "a\xEF\xBF\xBD" "b"},
      {FormatString("%S", u"\U0001F600"), "\xF0\x9F\x98\x80"},
      {FormatString("[%.3ls]", wide), "[\xC3\xA9t]"},  // precision in bytes, whole characters only
      {FormatString("[%6ls]", wide), "[ \xC3\xA9t\xC3\xA9]"},  // width in bytes too
      {FormatString("Printer # %u [%ls] [%ls]", 0u, u"P1", u"Lab"), "Printer # 0 [P1] [Lab]"},
  };
  for (const auto& c : narrowCases) EXPECT_EQ(c.got, c.expected);
}

TEST(Format, CutAtCapacityAndAlwaysTerminated) {
  // The full text is six units, so it takes a capacity of seven. At 6 only five units are stored,
  // the last place going to the terminator.
  struct Case {
    size_t capacity;
    const char* text;
    size_t written;
    bool truncated;
  } cases[] = {
      {0, "", 0, true},  // no room even for the terminator
      {1, "", 0, true},        {2, "a", 1, true},       {6, "abcde", 5, true},
      {7, "abcdef", 6, false},  // exact fit: six units and the terminator
      {8, "abcdef", 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    char narrow[10];
    // The buffer is larger than the largest capacity tried, so the unit at index capacity exists
    // and still holds its # unless the formatter wrote too far.
    std::fill(std::begin(narrow), std::end(narrow), '#');
    auto r = zek::Format(narrow, c.capacity, "%s%s", "abc", "def");
    EXPECT_EQ(r.written, c.written);
    EXPECT_EQ(r.truncated, c.truncated);
    // needed leaves out the terminator and does not depend on the capacity, so a caller can size a
    // second try as needed + 1.
    EXPECT_EQ(r.needed, 6u);
    if (c.capacity > 0) {
      EXPECT_STREQ(narrow, c.text);
    } else {
      // With capacity 0 not even a terminator may be stored, so the buffer is not a string and
      // only its first unit is checked.
      EXPECT_EQ(narrow[0], '#');
    }
    EXPECT_EQ(narrow[c.capacity], '#');  // nothing beyond the capacity

    char16_t wide[10];
    std::fill(std::begin(wide), std::end(wide), u'#');
    auto w = zek::Format(wide, c.capacity, u"%s%S", u"abc", "def");
    EXPECT_EQ(w.written, c.written);
    EXPECT_EQ(w.truncated, c.truncated);
    if (c.capacity > 0) {
      EXPECT_EQ(zek::Utf16ToUtf8(wide), c.text);
    }
    EXPECT_EQ(wide[c.capacity], u'#');
  }

  // A long message in a 4000-unit buffer keeps exactly 3999 units.
  std::u16string longText(5000, u'x');
  char16_t big[4000];
  auto r = zek::Format(big, 4000, u"%s", longText.c_str());
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.written, 3999u);
  EXPECT_EQ(zek::WideLength(big), 3999u);

  // A cut never leaves half a character behind.
  char narrow[4];
  // Three bytes fit before the terminator, but the third would be the first half of the accented
  // letter. It is dropped, so written is 2 and not capacity - 1.
  r = zek::Format(narrow, 4, "ab%s", "\xC3\xA9");  // "ab" + 2 bytes needs 5
  EXPECT_EQ(r.written, 2u);
  EXPECT_STREQ(narrow, "ab");
  char16_t wide[3];
  // The same for a surrogate pair: one of two free units goes to the letter, and the high
  // surrogate alone may not take the other.
  r = zek::Format(wide, 3, u"a%s", u"\U0001F600");
  EXPECT_EQ(r.written, 1u);
  EXPECT_EQ(std::u16string(wide), u"a");
  // Here the letters fill both free units and the pair starts after the cut, so nothing that was
  // stored may be taken back.
  r = zek::Format(wide, 3, u"ab%s", u"\U0001F600");  // the cut falls between units of other text
  EXPECT_EQ(std::u16string(wide), u"ab");
}

TEST(Format, UnknownDirectivesAreCopiedAndConsumeNothing) {
  const char* format = "Study %n, id %d; %y %";  // not a literal: taken unchecked
  char out[64];
  // If %n used up an argument, %d would no longer find the 5. The text fits in 64 units, so ok()
  // is false here because of the bad directives alone.
  auto r = zek::Format(out, sizeof out, format, 5);
  EXPECT_STREQ(out, "Study %n, id 5; %y %");
  EXPECT_TRUE(r.badDirective);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(zek::Format(out, sizeof out, "%d", 5).ok());
}

TEST(Format, WindowsEntryPointAnswers) {
  char narrow[8];
  EXPECT_EQ(_snprintf(narrow, sizeof narrow, "%d-%s", 12, "ab"), 5);
  EXPECT_STREQ(narrow, "12-ab");
  // A cut answers -1, not the length needed, yet the buffer still ends in a terminator. Seven
  // characters in eight units is an exact fit and answers 7.
  EXPECT_EQ(_snprintf(narrow, sizeof narrow, "%s", "12345678"), -1);
  EXPECT_STREQ(narrow, "1234567");
  EXPECT_EQ(_snprintf(narrow, sizeof narrow, "%s", "1234567"), 7);

  char16_t wide[8];
  EXPECT_EQ(_snwprintf(wide, 8, u"%s=%d", u"x", 1), 3);
  EXPECT_EQ(std::u16string(wide), u"x=1");
  // The eight digits 00000ABC need nine units with the terminator, so the last one is lost.
  EXPECT_EQ(swprintf(wide, 8, u"%08X", 0xABCu), -1);
  EXPECT_EQ(std::u16string(wide), u"00000AB");
  // Only counts, with no buffer given: 3 + 1 + 5 units, terminator left out.
  EXPECT_EQ(_scwprintf(u"%s %d", u"abc", 12345), 9);

  EXPECT_EQ(StringCchPrintfW(wide, 8, u"%d", 42), S_OK);
  // The cut shows in the HRESULT, and the part that fits stays in the buffer, terminated. Capacity
  // 0 is a different error, as it leaves no place for a terminator.
  EXPECT_EQ(StringCchPrintfW(wide, 4, u"%d", 12345), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(wide), u"123");
  EXPECT_EQ(StringCchPrintfW(wide, 0, u"%d", 1), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(StringCchPrintfA(narrow, 3, "%s", "abc"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(narrow, "ab");

  std::u16string longText(2000, u'w');
  std::u16string target(2000, u'#');
  // wsprintfW is given no capacity and stops by itself at 1024 units, terminator included. The
  // target must have room for that many, and the unit after them must stay as it was.
  EXPECT_EQ(wsprintfW(target.data(), u"%s", longText.c_str()), 1023);
  EXPECT_EQ(target[1023], u'\0');
  EXPECT_EQ(target[1024], u'#');
}

TEST(Format, WholeStringsGrowPastAnyBuffer) {
  std::string part(300, 'p');
  std::string s = FormatString("%s|%s|%d", part.c_str(), part.c_str(), 7);
  EXPECT_EQ(s, part + "|" + part + "|7");
  std::u16string w = FormatString(u"%s%s", std::u16string(1000, u'q'), std::u16string(u"\U0001F600"));
  // The emoji counts as two units, so 1000 + 2.
  EXPECT_EQ(w.size(), 1002u);
}

}  // namespace
