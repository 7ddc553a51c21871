/*
 * Feeds semicolon-separated command strings through the parser and the options interpreter and
 * checks the split items, the option values with their defaults and the decision whether to
 * convert. Data goes one way: Add takes the text, Interpret fills an options object from the
 * parser, and the getters are compared. The last tests cover the reply side: blob type names, and
 * a message object whose items are joined with semicolons into a heap string that the caller
 * frees.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <Imrisk/ZekIVCommandString.h>

namespace {

CZekIVImageConverterOptions Parse(const char* text) {
  CZekIVCommandStringParser parser;
  parser.Add(text);
  CZekIVImageConverterOptions options;
  // EXPECT and not ASSERT, because a fatal assertion returns nothing and so cannot stand in a
  // function with a result.
  EXPECT_TRUE(CZekIVOptionsInterpreter().Interpret(parser, options));
  return options;
}

TEST(CommandString, ParserSplitsItems) {
  CZekIVCommandStringParser parser;
  // The line break ends the command, so "rest" is no item; the empty text between the two
  // semicolons is one. Only the first equals sign splits, leaving "v=w" as a value.
  parser.Add("a=1;noequals;;k=v=w\r\nrest;");
  ASSERT_EQ(parser.GetNumberOfCommands(), 4);
  std::string k, v;
  const std::pair<const char*, const char*> expected[] = {{"a", "1"}, {"noequals", ""}, {"", ""}, {"k", "v=w"}};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(parser.GetCommand(i, k, v));
    EXPECT_EQ(k, expected[i].first);
    EXPECT_EQ(v, expected[i].second);
  }
  EXPECT_FALSE(parser.GetCommand(4, k, v));
  EXPECT_FALSE(parser.GetCommand(-1, k, v));
  CZekIVCommandStringParser copy(parser);
  EXPECT_EQ(copy.GetNumberOfCommands(), 4);
}

TEST(CommandString, OptionsTable) {
  // -1 marks an option that was not given, while unreadable digits give 0. Keys are case
  // sensitive, a later item overrides an earlier one, and numbers beyond int stop at its limits.
  struct Case {
    const char* command;
    int input, output, rows, columns, ratio, frame;
    bool version;
  } cases[] = {
      {"", 0, 0, -1, -1, -1, -1, false},
      {"input=7;output=9;", 7, 9, -1, -1, -1, -1, false},
      {"output=9;input=7", 7, 9, -1, -1, -1, -1, false},
      {"Input=7;output=9", 0, 9, -1, -1, -1, -1, false},
      {"rows=abc;columns= 12x", 0, 0, 0, 12, -1, -1, false},
      {"version=2", 0, 0, -1, -1, -1, -1, true},
      {"version=2;version=0", 0, 0, -1, -1, -1, -1, false},
      {"compression=99999999999;frame=-3", 0, 0, -1, -1, 2147483647, -3, false},
      {"frame=-99999999999", 0, 0, -1, -1, -1, -2147483647 - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    CZekIVImageConverterOptions o = Parse(c.command);
    EXPECT_EQ(o.GetInputFormat(), c.input);
    EXPECT_EQ(o.GetOutputFormat(), c.output);
    EXPECT_EQ(o.GetOutputRows(), c.rows);
    EXPECT_EQ(o.GetOutputColumns(), c.columns);
    EXPECT_EQ(o.GetCompressionRatio(), c.ratio);
    EXPECT_EQ(o.GetFrameNumber(), c.frame);
    EXPECT_EQ(o.GetVersionInfoRequest(), c.version);
    EXPECT_TRUE(o.GetUseOptimized());
  }
}

TEST(CommandString, ConversionRequired) {
  EXPECT_FALSE(Parse("input=7;output=7").IsConversionRequired());
  EXPECT_TRUE(Parse("input=7;output=7;compression=5").IsConversionRequired());
  EXPECT_TRUE(Parse("input=7;output=7;rows=5").IsConversionRequired());
  EXPECT_FALSE(Parse("").IsConversionRequired());
  // A named file makes the input a DICOM file; the rule still compares the stored format.
  CZekIVImageConverterOptions o = Parse("input=7;output=7;inputfile=/tmp/x.dcm");
  EXPECT_EQ(o.GetInputFormat(), 14);
  EXPECT_EQ(o.GetInputFilename(), "/tmp/x.dcm");
  EXPECT_FALSE(o.IsConversionRequired());
}

TEST(CommandString, BlobTypeNames) {
  EXPECT_STREQ(GetBlobTypeName(0), "UNKNOWN BLOB Type");
  EXPECT_STREQ(GetBlobTypeName(7), "DICOM BLOB");
  EXPECT_STREQ(GetBlobTypeName(14), "DICOM Filenname");
  EXPECT_STREQ(GetBlobTypeName(15), "Unrecognized BLOB Type");
  EXPECT_STREQ(GetBlobTypeName(-1), "Unrecognized BLOB Type");
}

TEST(ReturnMessage, ItemsAndCopies) {
  CZekIVReturnMessage empty;
  // A non-null start value shows that an empty message really writes null.
  char* text = reinterpret_cast<char*>(1);
  ASSERT_TRUE(empty.ConvertToCharArray(&text));
  EXPECT_EQ(text, nullptr);

  CZekIVReturnMessage msg;
  ASSERT_TRUE(msg.AddVersionMessage());
  msg.AddErrorMessage("bad");
  msg.AddWindowLevelMessage(4095, 2047.5);
  msg.AddMessage("frame", 3);
  ASSERT_TRUE(msg.ConvertToCharArray(&text));
  std::string s(text);
  std::free(text);
  EXPECT_EQ(s.rfind("version=", 0), 0u);
  EXPECT_NE(s.find(";errmsg=bad;windowwidth=4095;windowlevel=2047.5;frame=3"), std::string::npos);
  EXPECT_NE(s.back(), ';');
}

}  // namespace
