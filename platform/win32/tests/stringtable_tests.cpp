#include <gtest/gtest.h>
#include <win32/stringtable.h>

#include <cstdio>
#include <fstream>

TEST(StringTable, ParsesEntriesAndRejectsMalformedTables) {
  auto table = zek::StringTable::Parse(
      "# launcher\r\n1=Échec\n\n3=line one\\n\\nline two\\ttab \\\\ end\n2=\n");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->Get(1), u"Échec");
  EXPECT_EQ(table->Get(2), u"");
  EXPECT_EQ(table->Get(3), u"line one\n\nline two\ttab \\ end");
  EXPECT_FALSE(table->Get(4));

  for (const char* bad : {"x=1\n", "=text\n", "1 text\n", "70000=big\n", "1=bad \\q escape\n",
                          "1=trailing\\", "1=\xff\xfe latin\n", "1=\xed\xa0\x80 surrogate\n"})
    EXPECT_FALSE(zek::StringTable::Parse(bad)) << bad;
}

TEST(StringTable, LoadsFromAFileAndReportsAMissingOne) {
  std::string path = ::testing::TempDir() + "strings-test.txt";
  std::ofstream(path) << "1=Caption\n";
  std::error_code ec;
  auto table = zek::StringTable::Load(path, ec);
  ASSERT_TRUE(table) << ec.message();
  EXPECT_EQ(table->Get(1), u"Caption");
  std::remove(path.c_str());
  EXPECT_FALSE(zek::StringTable::Load(path, ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}
