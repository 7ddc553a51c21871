// The narrow/wide conversions of message texts.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include <Brennick/SifStrings.h>

namespace {

// Widening turns each byte into the code unit of the same value, so 0xE9 becomes U+00E9, and stops
// at an embedded NUL: five bytes "ab\0cd" give "ab".
TEST(SifStrings, WidenAndNarrow) {
  struct Widen {
    std::string in;
    std::u16string out;
  };
  for (const Widen& c : std::vector<Widen>{{"", u""},
                                           {"abc", u"abc"},
                                           {"\xE9", u"\u00E9"},
                                           {std::string("ab\0cd", 5), u"ab"}})
    EXPECT_EQ(WidenString(c.in), c.out) << c.in;

  struct Narrow {
    std::u16string in;
    std::string out;
  };
  for (const Narrow& c : std::vector<Narrow>{{u"", ""},
                                             {u"x\u0416y", "x"},
                                             {u"\u00FC", "\xFC"},
                                             {std::u16string(u"ab\0cd", 5), "ab"},
                                             {u"C:\\Daten\\\U0001F600\\StudyInf.sif", "C:\\Daten\\"}})
    EXPECT_EQ(NarrowString(c.in), c.out);
}

// Inserting a string of the other width gives the same characters as the conversions above.
TEST(SifStrings, StreamOperators) {
  std::ostringstream narrow;
  narrow << "path: " << std::u16string(u"Bild\u00FC") << '.';
  EXPECT_EQ(narrow.str(), "path: Bild\xFC.");

  std::basic_ostringstream<char16_t> wide;
  wide << std::string("caf\xE9");
  EXPECT_EQ(wide.str(), u"caf\u00E9");
}

}  // namespace
