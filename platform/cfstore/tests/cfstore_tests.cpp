#include <cfstore/cfstore.h>

#include <gtest/gtest.h>

#include <fstream>

namespace zc = zek::cfstore;

namespace {

struct ParseCase {
  const char* text;
  const char* name;
  std::vector<std::string> values;
};

TEST(ConfigStoreParse, Conformance) {
  const ParseCase cases[] = {
      {"A=1\n", "A", {"1"}},
      {"A=1\r\nA=2\r\n", "A", {"1", "2"}},                      // several lines make a list
      {"  A  =x y \n", "A", {"x y "}},                           // value as written, name trimmed
      {"A=\n", "A", {}},                                         // present, no value
      {"A=\"\"\n", "A", {""}},                                   // one empty value
      {"A=\"a b\" \"c\\\"d\" \"e\\\\f\"\n", "A", {"a b", "c\"d", "e\\f"}},
      {"A=\"unterminated\n", "A", {"\"unterminated"}},           // not quoting: taken as written
      {"A=\"a\"b\n", "A", {"\"a\"b"}},
      {"# A=1\nA=2\n", "A", {"2"}},
      {"A=x=y\n", "A", {"x=y"}},
      {"A=NONE\n", "A", {"NONE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    zc::Group g = zc::Parse(c.text);
    const zc::Variable* v = g.Find(c.name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->values, c.values);
  }
  zc::Group g = zc::Parse("noequals\n=1\n#c=1\n");
  EXPECT_TRUE(g.vars.empty());
}

TEST(ConfigStoreParse, EncodeReadsBack) {
  for (std::string v : {"plain", "", " lead", "trail ", "\"q", "a\\b\"c", "x=y"}) {
    zc::Group g = zc::Parse("A=" + zc::EncodeValue(v) + "\n");
    ASSERT_NE(g.Find("A"), nullptr);
    EXPECT_EQ(g.Find("A")->values, std::vector<std::string>{v}) << v;
  }
  EXPECT_EQ(zc::EncodeValue("plain"), "plain");
}

TEST(ConfigStoreNames, GroupsAndVariables) {
  EXPECT_TRUE(zc::ValidGroupName("servers"));
  EXPECT_FALSE(zc::ValidGroupName("../x"));
  EXPECT_FALSE(zc::ValidGroupName(".hidden"));
  EXPECT_FALSE(zc::ValidGroupName("a/b"));
  EXPECT_TRUE(zc::ValidName("STUDY_SERVER"));
  EXPECT_FALSE(zc::ValidName("A=B"));
  EXPECT_FALSE(zc::ValidName("#A"));
  EXPECT_FALSE(zc::ValidName(" A"));
}

}  // namespace
