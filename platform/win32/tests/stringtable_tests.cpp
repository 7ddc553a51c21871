/*
 * Checks the string table reader on text in memory, on files in the test temp folder and through
 * LoadStringTableModule, which gives a module handle for a good table and null for a refused one.
 * The tests that need files write and remove them themselves, and the last one swaps the debug
 * output sink to collect what a refusal writes.
 */
#include <gtest/gtest.h>
#include <win32/env.h>
#include <win32/module.h>
#include <win32/stringtable.h>
#include <win32/text.h>

#include <cstdio>
#include <fstream>

TEST(StringTable, ParsesEntriesAndRejectsMalformedTables) {
  auto table = zek::StringTable::Parse(
      "# launcher\r\n1=Échec\n\n3=line one\\n\\nline two\\ttab \\\\ end\n2=\n");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->Get(1), u"Échec");
  // An entry with empty text is present, unlike id 4 below, which tests false.
  EXPECT_EQ(table->Get(2), u"");
  EXPECT_EQ(table->Get(3), u"line one\n\nline two\ttab \\ end");
  EXPECT_FALSE(table->Get(4));

  for (const char* bad : {"x=1\n", "=text\n", "1 text\n", "70000=big\n", "1=bad \\q escape\n",
                          "1=trailing\\", "1=\xff\xfe latin\n", "1=\xed\xa0\x80 surrogate\n"})
    EXPECT_FALSE(zek::StringTable::Parse(bad)) << bad;
}

TEST(StringTable, LoadsFromAFileAndReportsAMissingOne) {
  std::string path = ::testing::TempDir() + "strings-test.txt";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before Load reads it.
  std::ofstream(path) << "1=Caption\n";
  std::error_code ec;
  auto table = zek::StringTable::Load(path, ec);
  ASSERT_TRUE(table) << ec.message();
  EXPECT_EQ(table->Get(1), u"Caption");
  std::remove(path.c_str());
  EXPECT_FALSE(zek::StringTable::Load(path, ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

// Tables saved by editors that write a UTF-8 byte-order mark load like any
// other; a table that is refused says so on the debug output.
TEST(StringTable, AByteOrderMarkIsDroppedAndARefusalIsTraced) {
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the 1
  // of the id would join \xBF.
  auto table = zek::StringTable::Parse("\xEF\xBB\xBF" "1=Caption\n2=Second\n");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->Get(1), u"Caption");
  EXPECT_EQ(table->size(), 2u);
  EXPECT_TRUE(zek::StringTable::Parse("\xEF\xBB\xBF# only a comment\n"));

  std::u16string traced;
  auto previous = zek::SetDebugOutputSink([&](std::u16string_view text) { traced += text; });
  const std::string good = ::testing::TempDir() + "strings-bom.txt";
  const std::string bad = ::testing::TempDir() + "strings-bad.txt";
  std::ofstream(good) << "\xEF\xBB\xBF" "7=Seven\n";
  std::ofstream(bad) << "seven\n";
  HMODULE module = zek::LoadStringTableModule(good);
  EXPECT_NE(module, nullptr);
  EXPECT_EQ(traced, u"");
  if (module) FreeLibrary(module);
  EXPECT_EQ(zek::LoadStringTableModule(bad), nullptr);
  // The sink holds a reference to the local traced, so the previous one goes back before the test
  // ends.
  zek::SetDebugOutputSink(previous);
  EXPECT_NE(traced.find(u"String table refused: " + zek::Utf8ToUtf16(bad)), std::u16string::npos) << zek::Utf16ToUtf8(traced);
  std::remove(good.c_str());
  std::remove(bad.c_str());
}
