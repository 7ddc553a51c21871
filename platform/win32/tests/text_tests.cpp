/*
 * Checks text handling on UTF-16 strings: conversion to and from UTF-8, Windows-1252 and Latin-1,
 * collation, case mapping, and the Win32 and wide runtime string functions on char16_t. Tables
 * list inputs beside expected results, and a loop sends each row through the related functions, so
 * that they are checked against one another as well as against the table. The tests need no
 * fixture and can run in any order. Within a test order does matter: GetLastError is read straight
 * after the call that failed, and buffers are reused from one call to the next.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <thread>
#include <string>
#include <vector>

namespace {

TEST(Utf, ConversionsOfSurrogatesAndInvalidInput) {
  struct Case {
    std::u16string wide;
    std::string narrow;
    bool exact;  // the wide text converts losslessly
  } cases[] = {
      {u"", "", true},
      {u"abc", "abc", true},
      {u"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC", true},
      {u"\U0001F600", "\xF0\x9F\x98\x80", true},                        // a surrogate pair
      {std::u16string(u"a\xD83D" u"b"), "a\xEF\xBF\xBD" "b", false},  // lone high surrogate
      {std::u16string(u"\xDE00"), "\xEF\xBF\xBD", false},             // lone low surrogate
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3), true},     // embedded NUL kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.narrow);
    EXPECT_EQ(zek::Utf16ToUtf8(c.wide), c.narrow);
    EXPECT_EQ(zek::Utf16ToUtf8Exact(c.wide).has_value(), c.exact);
    // Only lossless rows can make the round trip: a lone surrogate has become EF BF BD, which
    // decodes to U+FFFD and not to the original unit.
    if (c.exact) {
      EXPECT_EQ(zek::Utf8ToUtf16(c.narrow), c.wide);
    }
  }

  // The number of U+FFFD is part of the contract. A cut but so far valid sequence gives one, while
  // C0 can't start a sequence and A0 can't follow ED, so there each byte is replaced by itself:
  // two for C0 AF, three for ED A0 80.
  struct Bad {
    std::string bytes;
    std::u16string decoded;
  } bad[] = {
      {"a\xFF" "b", u"a\uFFFDb"},
      {"\xC3", u"\uFFFD"},                      // cut sequence
      {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong '/'
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.bytes);
    EXPECT_FALSE(zek::IsValidUtf8(b.bytes));
    EXPECT_FALSE(zek::Utf8ToUtf16Exact(b.bytes).has_value());
    EXPECT_EQ(zek::Utf8ToUtf16(b.bytes), b.decoded);
  }
}

// Bytes 81, 8D, 8F, 90 and 9D have no printable character in this code page. They map to the
// control code of the same value, which lets them survive decoding and encoding unchanged.
TEST(Windows1252, SpecialBytesAsWindowsMapsThem) {
  struct Case {
    unsigned char byte;
    char16_t wide;
  } cases[] = {{0x41, u'A'},      {0x80, u'\u20AC'}, {0x81, u'\u0081'}, {0x8D, u'\u008D'}, {0x8F, u'\u008F'},
               {0x90, u'\u0090'}, {0x9D, u'\u009D'}, {0x8A, u'\u0160'}, {0x9F, u'\u0178'}, {0x92, u'\u2019'},
               {0xA0, u'\u00A0'}, {0xE9, u'\u00E9'}, {0xFF, u'\u00FF'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.byte);
    std::string one(1, static_cast<char>(c.byte));
    EXPECT_EQ(zek::DecodeWindows1252(one), std::u16string(1, c.wide));
    EXPECT_EQ(zek::EncodeWindows1252(std::u16string(1, c.wide)), one);
  }
  bool substituted = false;
  // The surrogate pair counts as one character, so five code units become four bytes: a, one '?'
  // for U+0416, one '?' for the pair, b.
  EXPECT_EQ(zek::EncodeWindows1252(u"a\u0416\U0001F600b", '?', &substituted), "a??b");
  EXPECT_TRUE(substituted);
}

TEST(MediumText, Utf8WhenValidElseWindows1252) {
  EXPECT_EQ(zek::DecodeMediumText("caf\xC3\xA9"), u"caf\u00e9");
  // A leading byte order mark is dropped from the result.
  EXPECT_EQ(zek::DecodeMediumText("\xEF\xBB\xBF" "abc"), u"abc");
  // E9 announces a three-byte sequence but a space follows, so the text is not UTF-8. It is then
  // read as Windows-1252, where 80 is the euro sign.
  EXPECT_EQ(zek::DecodeMediumText("caf\xE9 \x80"), u"caf\u00e9 \u20AC");
  // One invalid byte turns the whole file to Windows-1252.
  EXPECT_EQ(zek::DecodeMediumText("\xC3\xA9\xE9"), u"\u00C3\u00A9\u00E9");
}

TEST(Latin1, PerCharacterNarrowingAndWidening) {
  EXPECT_EQ(zek::WidenLatin1("abc"), u"abc");
  EXPECT_EQ(zek::WidenLatin1("\xE9"), u"\u00E9");
  EXPECT_EQ(zek::NarrowLatin1(u"\u00FC"), "\xFC");
  // Without a replacement argument an unmappable character becomes NUL. The expected string
  // therefore needs its explicit length of 3, or it would end after the x.
  EXPECT_EQ(zek::NarrowLatin1(u"x\u0416y"), std::string("x\0y", 3));
  EXPECT_EQ(zek::NarrowLatin1(u"x\u0416y", '?'), "x?y");
}

TEST(CaseMapping, PerCodeUnitWithLengthKept) {
  // U+0130 must shrink to a plain i: its full lower-case form is i plus a combining dot, two
  // units, which would not fit an in-place conversion that keeps the length. The halves of the
  // surrogate pair pass through unchanged.
  std::u16string text = u"ABC \u00C9\u0416 \U0001F600 xyz \u0130";
  std::u16string expected = u"abc \u00E9\u0436 \U0001F600 xyz i";
  EXPECT_EQ(CharLowerBuffW(text.data(), static_cast<DWORD>(text.size())), text.size());
  EXPECT_EQ(text, expected);

  std::u16string part = u"ABCDEF";
  EXPECT_EQ(CharLowerBuffW(part.data(), 3), 3u);
  EXPECT_EQ(part, u"abcDEF");
  EXPECT_EQ(CharUpperBuffW(part.data(), 6), 6u);
  EXPECT_EQ(part, u"ABCDEF");
  EXPECT_EQ(CharLowerBuffW(nullptr, 3), 0u);

  EXPECT_EQ(zek::AsciiLower(u"AbC\u00C9"), u"abc\u00C9");
  EXPECT_EQ(zek::FindIgnoreCase(u"/RegServer", u"regserver"), 1u);
  EXPECT_EQ(zek::FindIgnoreCase(u"/Register", u"regserver"), std::u16string::npos);
  EXPECT_TRUE(zek::EndsWithIgnoreCase(u"C:\\Temp\\low\\", u"\\Low\\"));
  // The text is shorter than the suffix, which must give false without looking before its start.
  EXPECT_FALSE(zek::EndsWithIgnoreCase(u"ow\\", u"\\Low\\"));
}

// CollateCompare and the runtime comparisons are held only to the sign of their result, so their
// values go through here. lstrcmpW and lstrcmpiW are compared directly and must return exactly -1,
// 0 or 1.
int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TEST(Collation, OrderOfAsciiTexts) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int withCase;    // lstrcmpW, CollateCompare(false)
    int ignoreCase;  // lstrcmpiW, CollateCompare(true)
  } cases[] = {
      {u"Error", u"error", 1, 0},  // case differs only at the third level: upper after lower
      {u"error", u"ERROR", -1, 0},
      {u"Verbose", u"verbose", 1, 0},
      {u"a", u"B", -1, -1},  // letters first, unlike code-unit order
      {u"B", u"a", 1, 1},
      {u"b", u"B", -1, 0},
      {u"abc", u"abcd", -1, -1},
      {u"", u"a", -1, -1},
      {u"same", u"same", 0, 0},
      {u"{0A1B2C3D-0000-0000-0000-000000000001}", u"{0A1B2C3D-0000-0000-0000-000000000002}", -1, -1},
      {u"{0A1B2C3D-0000-0000-0000-00000000000A}", u"{0A1B2C3D-0000-0000-0000-000000000009}", 1, 1},
      {u"r\u00e9sum\u00e9", u"resume", 1, 1},  // accents count even when case is ignored
      {u"resume", u"R\u00e9sum\u00e9", -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zek::Utf16ToUtf8(c.a) + " vs " + zek::Utf16ToUtf8(c.b));
    EXPECT_EQ(Sign(zek::CollateCompare(c.a, c.b, false)), c.withCase);
    // Swapping the arguments must flip the sign, which sorting depends on.
    EXPECT_EQ(Sign(zek::CollateCompare(c.b, c.a, false)), -c.withCase);
    EXPECT_EQ(Sign(zek::CollateCompare(c.a, c.b, true)), c.ignoreCase);
    EXPECT_EQ(lstrcmpW(c.a, c.b), c.withCase);
    EXPECT_EQ(lstrcmpiW(c.a, c.b), c.ignoreCase);
    // Sort keys compared unit by unit must give the same order as the direct comparison, so that
    // stored keys and live comparisons can be mixed.
    EXPECT_EQ(Sign(zek::CollationKey(c.a, 0).compare(zek::CollationKey(c.b, 0))), c.withCase);
    EXPECT_EQ(Sign(zek::CollationKey(c.a, NORM_IGNORECASE).compare(zek::CollationKey(c.b, NORM_IGNORECASE))),
              c.ignoreCase);
    // CompareStringW answers 1, 2 or 3 for less, equal or greater, so adding the expected sign to
    // CSTR_EQUAL (2) gives its result: -1 becomes 1. The length -1 means NUL-terminated.
    EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, 0, c.a, -1, c.b, -1), CSTR_EQUAL + c.withCase);
    EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, c.a, -1, c.b, -1), CSTR_EQUAL + c.ignoreCase);
  }
  std::u16string longText(300, u'x');  // a key longer than the first buffer
  EXPECT_LT(zek::CollationKey(longText, 0), zek::CollationKey(longText + u"y", 0));
  EXPECT_EQ(zek::CollationKey(longText, 0), zek::CollationKey(std::u16string(300, u'x'), 0));
  // A null string equals another null and sorts before the empty string.
  EXPECT_EQ(lstrcmpiW(nullptr, nullptr), 0);
  EXPECT_EQ(lstrcmpiW(nullptr, u""), -1);
  EXPECT_EQ(lstrcmpW(u"", nullptr), 1);
  EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORENONSPACE, u"r\u00e9sum\u00e9", -1, u"resume", -1),
            CSTR_EQUAL);
  // Explicit lengths of 3 end the comparison before the differing fourth character.
  EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, 0, u"abcX", 3, u"abcY", 3), CSTR_EQUAL);
  // An unsupported flag gives 0, a value distinct from the three comparison results, even though
  // the texts are equal.
  EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, 0x40000000, u"a", -1, u"a", -1), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
}

TEST(Collation, MapKeysOrderedConsistently) {
  // A std::map keyed by lower-cased codes relies on a strict weak order.
  std::vector<std::u16string> keys = {u"ct", u"CT", u"mr", u"a1", u"A2", u"b", u"", u"ct2", u"c-t"};
  std::sort(keys.begin(), keys.end(),
            [](const auto& a, const auto& b) { return zek::CollateCompare(a, b, false) < 0; });
  // All pairs are compared, not just neighbours, because an order that is not transitive can look
  // right between neighbours. Writing i + 1 < size() avoids the unsigned wrap that size() - 1
  // would have on an empty vector.
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    for (size_t j = i + 1; j < keys.size(); ++j) {
      EXPECT_LE(zek::CollateCompare(keys[i], keys[j], false), 0);
      EXPECT_GE(zek::CollateCompare(keys[j], keys[i], false), 0);
    }
  }
}

TEST(Collation, SeparateThreadsGetTheSameAnswers) {
  int here = zek::CollateCompare(u"Error", u"error", false);
  int there = 0;
  std::thread t([&] { there = zek::CollateCompare(u"Error", u"error", false); });
  // The join must come before there is read: it ends the thread's access and makes its write
  // visible here.
  t.join();
  EXPECT_EQ(here, there);
}

TEST(Win32Strings, LengthAndBoundedCopy) {
  EXPECT_EQ(lstrlenW(u"abc"), 3);
  EXPECT_EQ(lstrlenW(nullptr), 0);
  // max counts the terminator: 3 leaves room for "ab" and a NUL, 6 just holds all of "abcde".
  struct Case {
    int max;
    std::u16string expected;
  } cases[] = {{1, u""}, {3, u"ab"}, {6, u"abcde"}, {10, u"abcde"}};
  for (const auto& c : cases) {
    char16_t buf[10];
    // The filler makes sure that a terminator found afterwards was written by the call and was not
    // there already.
    std::fill(std::begin(buf), std::end(buf), u'#');
    EXPECT_EQ(lstrcpynW(buf, u"abcde", c.max), buf);
    EXPECT_EQ(std::u16string(buf), c.expected) << c.max;
  }
  char16_t untouched[2] = {u'#', u'#'};
  // With a size of 0 there is no room even for the terminator, so nothing may be written.
  lstrcpynW(untouched, u"abc", 0);
  EXPECT_EQ(untouched[0], u'#');
}

TEST(CodePages, MultiByteToWideChar) {
  // Size query, then conversion with the terminator.
  const char* text = "caf\xC3\xA9";
  // CP_ACP is UTF-8 here: C3 A9 becomes one character, which makes four plus the terminator. Read
  // as Windows-1252 the same bytes would need six units.
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0), 5);
  char16_t buf[8] = {};
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, buf, 8), 5);
  EXPECT_EQ(std::u16string(buf), u"caf\u00e9");
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, 3, buf, 8), 3);  // an explicit length has no terminator
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, buf, 4), 0);  // too small
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xFF", 2, buf, 8), 2);
  EXPECT_EQ(buf[1], u'\uFFFD');
  // The same input that gave U+FFFD above is an error once MB_ERR_INVALID_CHARS is set.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, buf, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "\x80\x81", 2, buf, 8), 2);
  EXPECT_EQ(std::u16string(buf, 2), u"\u20AC\u0081");
  EXPECT_EQ(MultiByteToWideChar(437, 0, "a", 1, buf, 8), 0);  // unsupported code page
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, nullptr, 1, buf, 8), 0);
}

TEST(CodePages, WideCharToMultiByte) {
  char buf[16] = {};
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, u"caf\u00e9", -1, nullptr, 0, nullptr, nullptr), 6);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"caf\u00e9", -1, buf, 16, nullptr, nullptr), 6);
  EXPECT_STREQ(buf, "caf\xC3\xA9");
  // Five bytes would hold the text but not its terminator, and that counts as too small.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"caf\u00e9", -1, buf, 5, nullptr, nullptr), 0);

  const char16_t lone[] = {u'a', 0xD800, 0};
  BOOL used = FALSE;
  // The lone surrogate is written as U+FFFD, so the count is one byte for a, three for the
  // replacement and one for the terminator.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, -1, buf, 16, nullptr, &used), 5);
  EXPECT_STREQ(buf, "a\xEF\xBF\xBD");
  EXPECT_TRUE(used);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, buf, 16, nullptr, nullptr), 0);

  // The caller's default character replaces U+0416. With an explicit length of 2 no terminator is
  // added, hence the sized string in the next check.
  EXPECT_EQ(WideCharToMultiByte(1252, 0, u"\u20AC\u0416", 2, buf, 16, "_", &used), 2);
  EXPECT_EQ(std::string(buf, 2), "\x80_");
  EXPECT_TRUE(used);
}

TEST(WideRuntime, StringFunctionsOnChar16) {
  char16_t buf[16];
  wcscpy(buf, u"Hello");
  wcscat(buf, u", World");
  EXPECT_EQ(wcslen(buf), 12u);
  EXPECT_EQ(std::u16string(wcschr(buf, u'o')), u"o, World");
  EXPECT_EQ(std::u16string(wcsrchr(buf, u'o')), u"orld");
  EXPECT_EQ(wcschr(buf, u'z'), nullptr);
  EXPECT_EQ(std::u16string(wcsstr(buf, u"Wor")), u"World");
  EXPECT_EQ(wcsstr(buf, u"word"), nullptr);

  // Ignoring case can reverse an order: B (0x42) comes before a (0x61) by code unit, but after it
  // once both are folded.
  struct Cmp {
    const char16_t* a;
    const char16_t* b;
    int exact;
    int noCase;
  } cmps[] = {{u"abc", u"abc", 0, 0}, {u"abc", u"ABC", 1, 0}, {u"ab", u"abc", -1, -1},
              {u"\u00E9", u"\u00C9", 1, 1},  // the runtime's "C" locale folds ASCII only
              {u"B", u"a", -1, 1}};
  for (const auto& c : cmps) {
    EXPECT_EQ(Sign(wcscmp(c.a, c.b)), c.exact);
    EXPECT_EQ(Sign(_wcsicmp(c.a, c.b)), c.noCase);
  }
  EXPECT_EQ(_wcsnicmp(u"ABCx", u"abcy", 3), 0);
  EXPECT_EQ(wcsncmp(u"abcx", u"abcy", 3), 0);

  char16_t cut[4] = {u'#', u'#', u'#', u'#'};
  // A source shorter than the count is padded with NULs up to it, so all four units are compared.
  wcsncpy(cut, u"ab", 4);
  EXPECT_EQ(std::u16string(cut, 4), std::u16string(u"ab\0\0", 4));
  wcsncpy(cut, u"abcdef", 4);  // no terminator, as in C
  EXPECT_EQ(std::u16string(cut, 4), u"abcd");
}

TEST(WideRuntime, NumberParsing) {
  // Results keep to 32 bits whatever the width of the platform's long: 4294967295 saturates to
  // INT32_MAX when signed but fits unsigned. A negative text wraps when read as unsigned, -17
  // giving 2^32 - 17, unless its magnitude overflows, which gives UINT32_MAX. The used count
  // includes leading spaces and the sign, and is 0 when no digit was found.
  struct Case {
    const char16_t* text;
    int base;
    int32_t asLong;
    uint32_t asUlong;
    size_t used;
  } cases[] = {
      {u"  42xyz", 10, 42, 42, 4},
      {u"-17", 10, -17, 0xFFFFFFEF, 3},
      {u"0x1F", 16, 31, 31, 4},
      {u"0x1F", 0, 31, 31, 4},
      {u"010", 0, 8, 8, 3},
      {u"99999999999", 10, INT32_MAX, UINT32_MAX, 11},
      {u"-99999999999", 10, INT32_MIN, UINT32_MAX, 12},
      {u"4294967295", 10, INT32_MAX, UINT32_MAX, 10},
      {u"abc", 10, 0, 0, 0},
      {u"12\u0663", 10, 12, 12, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zek::Utf16ToUtf8(c.text));
    char16_t* end = nullptr;
    EXPECT_EQ(wcstol(c.text, &end, c.base), c.asLong);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.used);
    EXPECT_EQ(wcstoul(c.text, nullptr, c.base), c.asUlong);
  }
  EXPECT_EQ(_wtoi(u"123"), 123);
  EXPECT_EQ(_wtoi64(u"-9000000000"), -9000000000LL);
}

}  // namespace
