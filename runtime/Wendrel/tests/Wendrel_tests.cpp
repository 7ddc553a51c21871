/*
 * Runs the helpers on ordinary and boundary texts, checking return values and the text that
 * results.
 */
#include <gtest/gtest.h>

#include <Wendrel/Wendrel.h>

TEST(Wendrel, ReplaceAll) {
  struct Case {
    std::u16string text;
    char16_t from, to;
    unsigned count;
    std::u16string after;
  } cases[] = {
      {u"a\\b\\c", u'\\', u'/', 2, u"a/b/c"},
      {u"xax", u'x', u'x', 2, u"xax"},  // same character: counted, text unchanged
      {u"abc", u'\0', u'x', 0, u"abc"},
      {u"abc", u'a', u'\0', 0, u"abc"},
      {u"", u'a', u'b', 0, u""},
      {u"aaa", u'a', u'b', 3, u"bbb"},
  };
  for (auto& c : cases) {
    std::u16string t = c.text;
    EXPECT_EQ(ReplaceAll(t, c.from, c.to), c.count);
    EXPECT_EQ(t, c.after);
  }
}

TEST(Wendrel, Trimming) {
  std::u16string t = u"   ";
  // Three blanks trim to nothing yet give 0; the second call finds the text already empty and
  // gives -1.
  EXPECT_EQ(TrimRight(t), 0);
  EXPECT_EQ(t, u"");
  EXPECT_EQ(TrimRight(t), -1);

  t = u"12.5000";
  // The end moves back from 7 to 4, where the 5 stops it.
  EXPECT_EQ(TrimRight(t, u'0'), 0);
  EXPECT_EQ(t, u"12.5");

  t = u"\tx";
  EXPECT_EQ(TrimLeft(t), 0);
  EXPECT_EQ(t, u"x");
  t = u"";
  EXPECT_EQ(TrimLeft(t), -1);

  t = u"a \t";
  // Tab and blank both match, so a mixed run goes in one call.
  EXPECT_EQ(TrimRight(t), 0);
  EXPECT_EQ(t, u"a");
}

TEST(Wendrel, Left) {
  EXPECT_EQ(Left(u"abc", 5), u"abc");
  EXPECT_EQ(Left(u"abc", 2), u"ab");
  EXPECT_EQ(Left(u"abc", 0), u"");
  EXPECT_EQ(Left(u"", 3), u"");
}
