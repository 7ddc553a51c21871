// String additions.
#include <gtest/gtest.h>
#include "text_util.h"
#include <Fendral/ZEKStringPlus.h>

namespace {

using namespace zek::pdo;
using namespace zek::fendral;

using zek::fendral::test::U8;

TEST(ZEKStringPlus, TrimmingAndSpacing) {
  // Both functions give null, shown as "<nil>", when nothing is left. trimmedString strips control
  // characters as well as white space, but only at the ends; monoSpacedString makes each run of
  // spaces and tabs one space and keeps control characters.
  struct Case {
    const char* in;
    const char* trimmed;
    const char* mono;
  } cases[] = {
      {"  a b \n", "a b", "a b \n"},
      {"\t\n", "<nil>", "\n"},  // a line end is a word for monoSpacedString
      {"", "<nil>", "<nil>"},
      {"  a   b\tc ", "a   b\tc", "a b c"},
      {"   ", "<nil>", "<nil>"},
      {"\x01x\x7f", "x", "\x01x\x7f"},
  };
  for (auto& c : cases) {
    auto s = Str(c.in);
    EXPECT_EQ(U8(trimmedString(*s)), c.trimmed) << c.in;
    EXPECT_EQ(U8(monoSpacedString(s)), c.mono) << c.in;
  }
  // These compare pointers, not text: a string that needs no change comes back as the same object.
  auto abc = Str("abc");
  EXPECT_EQ(monoSpacedString(abc), abc);
  EXPECT_EQ(unpunctuatedString(abc), abc);
  EXPECT_EQ(U8(unpunctuatedString(Str("a,b.c"))), "a b c");
}

TEST(ZEKStringPlus, QuotingEscapingAndCase) {
  // One character cannot serve as both opening and closing quote.
  EXPECT_FALSE(isQuoted(*Str("\"")));
  EXPECT_EQ(U8(unquoteString(*Str("\"\""))), "");
  EXPECT_EQ(U8(unquoteString(*Str("ab"))), "ab");
  // Inner quotes are left unescaped.
  EXPECT_EQ(U8(quoteString(*Str("a\"b"))), "\"a\"b\"");
  EXPECT_EQ(U8(stringWithCharEscapedWithChar(*Str("a\"b"), u'"', u'\\')), "a\\\"b");
  // Characters beyond 8 bits come back whole.
  EXPECT_EQ(stringWithCharEscapedWithChar(*String::make(u"Ĳ€\"ō"), u'"', u'\\')->text(), u"Ĳ€\\\"ō");
  EXPECT_EQ(stringWithCharEscapedWithChar(*String::make(u"a€b"), u'€', u'\\')->text(), u"a\\€b");

  // Characters without case count against neither, so "123" passes all three checks.
  struct Case {
    const char* text;
    bool upper, lower, mono;
  } cases[] = {{"123", true, true, true}, {"Ab", false, false, false}, {"ÉCOLE", true, false, true},
               {"école", false, true, true}};
  for (auto& c : cases) {
    auto s = Str(c.text);
    EXPECT_EQ(isUppercase(*s), c.upper) << c.text;
    EXPECT_EQ(isLowercase(*s), c.lower) << c.text;
    EXPECT_EQ(isMonocase(*s), c.mono) << c.text;
  }
  // ß folds to "ss", so a seven-character prefix matches six characters of text; comparing lengths
  // before folding would fail here.
  EXPECT_TRUE(hasCaseInsensitivePrefix(*Str("Straße 5"), *Str("STRASSE")));
  EXPECT_TRUE(hasCaseInsensitiveSuffix(*Str("file.TXT"), *Str(".txt")));
  EXPECT_FALSE(hasCaseInsensitiveSuffix(*Str("txt"), *Str("a.txt")));
  EXPECT_TRUE(isCaseInsensitiveEqualTo(*Str("ÉCOLE"), *Str("école")));
  EXPECT_TRUE(isEqualToCString(*Str("abc"), "abc"));
  EXPECT_EQ(compareCString(*Str("abc"), "abd"), -1);
  // Null becomes an empty string, not null, which U8 would show as "<nil>".
  EXPECT_EQ(U8(c(nullptr)), "");
}

TEST(ZEKStringPlus, NumbersDataAndReplacement) {
  // Halves round away from zero (2.5 to 3, -2.5 to -3), text after the number is ignored, and
  // values too large are held at INT32_MAX.
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {{"1.49", 1}, {"-0.5", -1}, {"2.5", 3}, {"-2.5", -3}, {" 7x", 7}, {"abc", 0}, {"1e30", INT32_MAX}};
  for (auto& c : cases) EXPECT_EQ(roundedIntValue(*Str(c.text)), c.want) << c.text;

  std::u16string t = u"a,b";
  // The replacement is itself punctuation and is not scanned again.
  replaceCharactersFromSet(t, *CharacterSet::punctuationCharacterSet(), u"..");
  EXPECT_EQ(t, u"a..b");

  // é is two bytes in UTF-8: ASCII refuses them, while Latin-1 reads each as a character.
  auto bytes = dataUsingDefaultCStringEncoding(*Str("é"));
  EXPECT_EQ(bytes->bytes().size(), 2u);
  EXPECT_EQ(U8(stringWithData(*bytes, StringEncoding::UTF8)), "é");
  EXPECT_EQ(stringWithData(*bytes, StringEncoding::ASCII), nullptr);
  EXPECT_EQ(stringWithData(*bytes, StringEncoding::ISOLatin1)->length(), 2u);
  EXPECT_EQ(stringWithData(*Data::make({0xff}), StringEncoding::UTF8), nullptr);
}

}  // namespace
