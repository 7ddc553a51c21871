// Person names: parsing, letter case and styles.
#include <gtest/gtest.h>
#include "text_util.h"
#include <Fendral/ZEKPersonName.h>
#include <druvelle/testing.h>

namespace {

using namespace zek::pdo;
using zek::fendral::ZEKMutablePersonName;
using zek::fendral::ZEKPersonName;

using zek::fendral::test::U8;

// Words before a comma become the last name and the rest the first name, so "Smith, John Paul"
// keeps both given words together. Without a comma the last word is the last name, widened to the
// left by particles ("de la Cruz") and by spaced hyphens ("Smith - Jones"). A title in front of a
// single name stays the first name, as in "Dr. Smith", but with a degree behind it, as in "Dr.
// Smith MD", it becomes the prefix.
TEST(ZEKPersonName, ParsesTypedNames) {
  struct Case {
    const char* text;
    const char *prefix, *first, *last, *suffix;
  } cases[] = {
      {"Smith", "<nil>", "<nil>", "Smith", "<nil>"},
      {"Smith, John", "<nil>", "John", "Smith", "<nil>"},
      {"van Gogh", "<nil>", "<nil>", "van Gogh", "<nil>"},
      {"Dr. Smith", "<nil>", "Dr.", "Smith", "<nil>"},
      {"Dr John Smith MD", "Dr.", "John", "Smith", "MD"},
      {"Dr. Smith MD", "Dr.", "", "Smith", "MD"},
      {"John Smith PhD MD", "<nil>", "John", "Smith", "PhD,MD"},
      {"Smith, John Paul", "<nil>", "John Paul", "Smith", "<nil>"},
      {"Maria de la Cruz", "<nil>", "Maria", "de la Cruz", "<nil>"},
      {"John Paul Jones", "<nil>", "John Paul", "Jones", "<nil>"},
      {"Anne Smith - Jones", "<nil>", "Anne", "Smith - Jones", "<nil>"},
      {"Ann Lee Smith - Jones - Brown", "<nil>", "Ann Lee", "Smith - Jones - Brown", "<nil>"},
      // A word repeated before the start of the name proper.
      {"Dr Smith Dr, Ann", "Dr.", "Ann", "Smith Dr", "<nil>"},
      // Titles and degrees only.
      {"Dr Mr MD", "Dr. Mr.", "<nil>", "<nil>", "MD"},
      {"Dr Mr Col", "Dr. Mr. Col.", "<nil>", "<nil>", "<nil>"},
      {"MD PhD Jr", "<nil>", "<nil>", "<nil>", "MD,PhD,Jr."},
      {"", "<nil>", "<nil>", "<nil>", "<nil>"},
      {" , ,", "<nil>", "<nil>", "<nil>", "<nil>"},
  };
  // The input text is added to the checks on the four parts, because the loop would otherwise not
  // tell which row failed.
  for (auto& c : cases) {
    auto n = ZEKPersonName::newWithFullName(Str(c.text));
    EXPECT_EQ(U8(n->namePrefix()), c.prefix) << c.text;
    EXPECT_EQ(U8(n->firstName()), c.first) << c.text;
    EXPECT_EQ(U8(n->lastName()), c.last) << c.text;
    EXPECT_EQ(U8(n->nameSuffix()), c.suffix) << c.text;
    // The parser leaves the middle name null even for three words: "John Paul Jones" puts "John
    // Paul" in the first name.
    EXPECT_EQ(n->middleName(), nullptr);
  }
}

// Pins which words get special treatment. "MCDONALD" gets a second capital, while "mcbe" and
// "MCHUNU" do not. A leading "VAN" goes to lower case, but the "DER" after it is capitalised.
// "phd" becomes "PhD" behind a name and plain "Phd" when it comes first.
TEST(ZEKPersonName, LastNameCaseAndMcRule) {
  struct Case {
    const char *in, *want;
  } cases[] = {{"MCDONALD", "McDonald"},         {"mcbe", "Mcbe"},
               {"MCHUNU", "Mchunu"},             {"VAN DER BERG", "van Der Berg"},
               {"smith-jones", "Smith-Jones"},   {"smith jr", "Smith Jr"},
               {"smith phd", "Smith PhD"},       {"phd smith", "Phd Smith"},
               {"o'brien - mcneil", "O'brien - McNeil"}, {"", "<nil>"}};
  for (auto& c : cases) EXPECT_EQ(U8(ZEKPersonName::stringInStandardLastNameCase(Str(c.in))), c.want) << c.in;
  EXPECT_EQ(U8(ZEKPersonName::stringInStandardFirstNameCase(Str("jOHN pAUL"))), "John Paul");
  // These look-ups ignore letter case, and the prefix is recognised with its full stop.
  EXPECT_TRUE(ZEKPersonName::isCommonPrefix(Str("dr.")));
  EXPECT_TRUE(ZEKPersonName::isCommonSuffix(Str("ms")));
  EXPECT_TRUE(ZEKPersonName::isCommonLastNamePrefix(Str("VON")));
}

TEST(ZEKPersonName, StylesEqualityAndCase) {
  // The arguments are first, middle, last, prefix and suffix, in that order; styles 1 and 6 below
  // would show a mix-up.
  auto n = ZEKPersonName::newWithFirstName(Str("John"), Str("Laurence"), Str("Smith"), Str("Col."), Str("M.D."));
  // The position in this array is the style number, so the order must not change. Style 1 is the
  // one that shows prefix and suffix, and style 6 the one that shows the middle name.
  const char* want[] = {"John Smith",  "Col. John Smith M.D.", "J. Smith", "Smith, John",
                        "Smith, J.",   "John S.",              "John Laurence Smith"};
  for (int32_t s = 0; s < 7; ++s) EXPECT_EQ(U8(n->stringUsingStyle(s)), want[s]) << s;
  // The short form takes first and last name. With one of them null, the styles leave out its
  // comma and initial instead of printing an empty place.
  auto lastOnly = ZEKPersonName::newWithFirstName(nullptr, Str("Smith"));
  EXPECT_EQ(U8(lastOnly->semiAnonymousName()), "S.");
  EXPECT_EQ(U8(lastOnly->reversedShortName()), "Smith");
  EXPECT_EQ(U8(ZEKPersonName::newWithFirstName(Str("John"), nullptr)->reversedShortName()), "J.");
  EXPECT_EQ(U8(ZEKPersonName::newWithFirstName(nullptr, Str(""))->basicName()), "<nil>");

  // Capture has to run before the calls that log. Of the three calls below, the two with unknown
  // input write a line each and the matching one writes nothing.
  zek::druvelle::StartCapture();
  EXPECT_EQ(n->stringUsingStyle(7), nullptr);
  // The fallback 0 is also a valid style number, so the logged line is what tells a failed look-up
  // from a real match.
  EXPECT_EQ(ZEKPersonName::styleForString(Str("nothing")), 0);
  EXPECT_EQ(ZEKPersonName::styleForString(Str("Smith, J.")), 4);
  auto lines = zek::druvelle::TakeCapture();
  zek::druvelle::StopCapture();
  // A fatal check, since the next lines index into the vector.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Invalid style value (7) passed to stringUsingStyle:");
  EXPECT_EQ(lines[1].text, "No style string match found for nothing");
  EXPECT_EQ(ZEKPersonName::styleStrings()->count(), 7u);

  // A mutable name with the same parts equals the immutable one, and the hashes must then agree
  // too.
  auto m = std::make_shared<ZEKMutablePersonName>(Str("John"), Str("Laurence"), Str("Smith"), Str("Col."),
                                                  Str("M.D."));
  EXPECT_TRUE(m->isEqual(*n));
  EXPECT_EQ(m->hash(), n->hash());
  // This call matters for the next step: it makes the object build its description before the last
  // name changes.
  EXPECT_EQ(m->description(), u"John Smith");
  m->setLastName(Str("Jones"));
  EXPECT_EQ(m->description(), u"John Jones") << "the kept description is dropped";
  EXPECT_FALSE(m->isEqual(*n));
  EXPECT_FALSE(m->isFirstLastNameEqual(*n));
  auto partial = ZEKPersonName::newWithFirstName(Str("John"), Str("Smith"));
  // This comparison looks at first and last name, so the missing middle name, prefix and suffix do
  // not count here.
  EXPECT_TRUE(partial->isFirstLastNameEqual(*n));
  EXPECT_FALSE(partial->isEqual(*n)) << "an absent part differs from a present one";

  EXPECT_EQ(n->personNameInUpperCase()->basicName()->utf8(), "JOHN SMITH");
  auto upper = ZEKPersonName::newWithFirstName(Str("JOHN"), Str("SMITH"));
  // Compares pointers: a name already in the wanted case answers itself instead of a new object.
  // The same is expected of the standard case below.
  EXPECT_EQ(upper->personNameInUpperCase(), upper);
  auto messy = std::make_shared<ZEKMutablePersonName>(Str("jOHN"), nullptr, Str("MCDONALD"), Str("dr."),
                                                      Str("phd"));
  // The converted object keeps the mutable class. Prefix and suffix are normalised as well, "dr."
  // to "Dr." and "phd" to "PhD".
  auto standard = messy->personNameInStandardCase();
  EXPECT_EQ(standard->className(), "ZEKMutablePersonName");
  EXPECT_EQ(U8(standard->formalName()), "Dr. John McDonald PhD");
  auto plain = ZEKPersonName::newWithFirstName(Str("Ann"), Str("Lee"));
  EXPECT_EQ(plain->personNameInStandardCase(), plain);
}

}  // namespace
