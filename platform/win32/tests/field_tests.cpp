#include <gtest/gtest.h>
#include <win32/field.h>

#include <string>

namespace {

// A fixed field is measured up to its first zero unit, or to its array's end
// when it has none; the four-at-a-time scan stops on a zero in any lane.
TEST(FixedField, MeasuredUpToItsTerminatorOrItsEnd) {
  struct Case {
    std::u16string text;  // written from the start; the rest of the field is filled with 'x'
    bool terminated;
    size_t expected;
  } cases[] = {
      {u"", true, 0},       {u"a", true, 1},    {u"abc", true, 3},    {u"abcd", true, 4},
      {u"abcdefg", true, 7}, {u"abcdefgh", true, 8}, {u"", false, 9},
  };
  for (const Case& c : cases) {
    char16_t wide[9];
    char narrow[9];
    for (size_t i = 0; i < 9; ++i) {
      wide[i] = i < c.text.size() ? c.text[i] : u'x';
      narrow[i] = static_cast<char>(wide[i]);
    }
    if (c.terminated) wide[c.text.size()] = narrow[c.text.size()] = 0;
    EXPECT_EQ(zek::FieldLength(wide), c.expected) << c.expected;
    EXPECT_EQ(zek::FieldLength(narrow), c.expected) << c.expected;
    EXPECT_EQ(zek::FieldView(wide).size(), c.expected);
    EXPECT_EQ(zek::FieldView(narrow).size(), c.expected);
  }
  // A bound below the array's size: what the .sif writer keeps of a field.
  const char16_t full[6] = {u'a', u'b', u'c', u'd', u'e', u'f'};
  EXPECT_EQ(zek::BoundedLength(full, 5), 5u);
  EXPECT_EQ(zek::BoundedLength(full, 0), 0u);
  EXPECT_EQ(zek::BoundedLength("", 0), 0u);
}

}  // namespace
