#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>
#include <win32/mediafile.h>
#include <win32/stringtable.h>
#include <win32/text.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace {

using zek::test::TempFolder;

void CheckMediumFiles(const TempFolder& folder) {
  EXPECT_EQ(zek::ReadMediumFile(folder / "file.txt", 100), "1=text\n");
  EXPECT_EQ(zek::ReadMediumFile(folder / "file.txt", 3), "1=t");
  const struct {
    const char* name;
    int error;
  } refused[] = {{"fifo", EINVAL}, {"link", ELOOP}, {"folder", EINVAL}, {"missing", ENOENT}};
  for (const auto& c : refused) {
    errno = 0;
    EXPECT_EQ(zek::OpenMediumFile(folder / c.name), -1) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
    EXPECT_FALSE(zek::ReadMediumFile(folder / c.name, 100)) << c.name;
  }
  // The string tables of a medium follow the same rule.
  std::error_code ec;
  EXPECT_FALSE(zek::StringTable::Load(folder / "fifo", ec));
  EXPECT_EQ(ec, std::errc::invalid_argument);
  EXPECT_TRUE(zek::StringTable::Load(folder / "file.txt", ec));
}

// What a medium may hold where a file is expected: only a regular file is read.
// A FIFO without a writer would block an ordinary open for ever, so the checks
// run in a child that an alarm ends if it hangs.
TEST(MediumFile, OnlyARegularFileIsRead) {
  TempFolder folder;
  std::ofstream(folder / "file.txt") << "1=text\n";
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((folder / "file.txt").c_str(), (folder / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((folder / "folder").c_str(), 0700), 0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(60);
        CheckMediumFiles(folder);
        const int result = ::testing::Test::HasFailure() ? 1 : 0;
        std::filesystem::remove_all(folder.path());  // exit skips the destructor
        std::exit(result);
      },
      ::testing::ExitedWithCode(0), "");
}

// The Windows file calls take the same rule: a FIFO or a device at a file's
// name is refused at once, never waited on, and nothing is copied from it.
TEST(MediumFile, WindowsFileCallsOpenOnlyFilesAndFolders) {
  TempFolder folder;
  std::ofstream(folder / "file.txt") << "x";
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/null", (folder / "device").c_str()), 0);
  ASSERT_EQ(::mkdir((folder / "folder").c_str(), 0700), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    auto wide = [&](const char* name) { return zek::Utf8ToUtf16(folder / name); };
    int failures = 0;
    const struct {
      const char* name;
      DWORD access, flags;
      bool opens;
    } rows[] = {
        {"file.txt", GENERIC_READ, 0, true},
        {"folder", GENERIC_READ, FILE_FLAG_BACKUP_SEMANTICS, true},
        {"fifo", GENERIC_READ, 0, false},
        {"fifo", GENERIC_WRITE, 0, false},
        {"device", GENERIC_READ, 0, false},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
      HANDLE h = CreateFileW(wide(rows[i].name).c_str(), rows[i].access, 0, nullptr, OPEN_EXISTING, rows[i].flags, nullptr);
      if ((h != INVALID_HANDLE_VALUE) != rows[i].opens) failures |= 1 << i;
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    for (const char* from : {"fifo", "device"})
      if (CopyFileW(wide(from).c_str(), wide("copy").c_str(), FALSE) || ::access((folder / "copy").c_str(), F_OK) == 0)
        failures |= 1 << 6;
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit n: row n of the table; bit 6: a copy";
}

}  // namespace

namespace {

std::vector<std::string> Lines(const zek::MediumTextLines& text) {
  return std::vector<std::string>(text.lines.begin(), text.lines.end());
}

TEST(MediumTextLines, LineEndsTheByteOrderMarkAndTheLastLine) {
  using V = std::vector<std::string>;
  const struct {
    const char* name;
    std::string bytes;
    bool capped;
    V lines;
  } cases[] = {
      {"LF", "a 1\nb 2\n", false, {"a 1", "b 2"}},
      {"CRLF", "a 1\r\nb 2\r\n", false, {"a 1", "b 2"}},
      {"CR alone", "a 1\rb 2\r", false, {"a 1", "b 2"}},
      {"mixed, empty lines kept", "a\r\n\nb\r\rc", false, {"a", "", "b", "", "c"}},
      {"last line without an end", "a\nb", false, {"a", "b"}},
      {"byte-order mark", "\xEF\xBB\xBFLANG_CRT 2\nx", false, {"LANG_CRT 2", "x"}},
      {"a mark only at the start", "a\n\xEF\xBB\xBF" "b\n", false, {"a", "\xEF\xBB\xBF" "b"}},
      {"capped: the open tail is dropped", "a 1\nb 30", true, {"a 1"}},
      {"capped: a line end last keeps all", "a 1\nb 3084\r", true, {"a 1", "b 3084"}},
      {"capped without any line end", std::string(64, 'x'), true, {}},
      {"empty", "", false, {}},
  };
  for (const auto& c : cases) {
    zek::MediumTextLines text;
    zek::SplitMediumText(c.bytes, c.capped, &text);
    EXPECT_EQ(Lines(text), c.lines) << c.name;
    EXPECT_EQ(text.capped, c.capped) << c.name;
  }
}

// Both sides of the cap: a value that ends inside it is whole, one that
// straddles it is dropped rather than read cut.
TEST(MediumTextLines, TheCapNeverLeavesACutValue) {
  TempFolder folder;
  const std::string head = "LANG_CRT 2\n";
  const std::string entry = "FRC.LANG_LCID 3084\n";
  const size_t cap = head.size() + entry.size();
  const struct {
    const char* name;
    size_t limit;
    std::vector<std::string> lines;
  } cases[] = {
      {"the whole file fits", cap, {"LANG_CRT 2", "FRC.LANG_LCID 3084"}},
      {"its line end is past the cap", cap - 1, {"LANG_CRT 2"}},
      {"cut inside the value", cap - 3, {"LANG_CRT 2"}},
      {"more than the cap", cap + 100, {"LANG_CRT 2", "FRC.LANG_LCID 3084"}},
  };
  std::ofstream(folder / "locale.txt", std::ios::binary) << head << entry;
  for (const auto& c : cases) {
    zek::MediumTextLines text;
    ASSERT_TRUE(zek::ReadMediumTextLines(folder / "locale.txt", c.limit, &text)) << c.name;
    EXPECT_EQ(Lines(text), c.lines) << c.name;
  }
  // A file with the entry last and no line end: whole when it fits, dropped when the cap cuts it.
  std::ofstream(folder / "open.txt", std::ios::binary) << head << "FRC.LANG_LCID 3084";
  zek::MediumTextLines text;
  ASSERT_TRUE(zek::ReadMediumTextLines(folder / "open.txt", cap - 1, &text));
  EXPECT_EQ(Lines(text), (std::vector<std::string>{"LANG_CRT 2", "FRC.LANG_LCID 3084"}));
  ASSERT_TRUE(zek::ReadMediumTextLines(folder / "open.txt", cap - 2, &text));
  EXPECT_EQ(Lines(text), std::vector<std::string>{"LANG_CRT 2"});
  EXPECT_FALSE(zek::ReadMediumTextLines(folder / "missing.txt", cap, &text));
}

// A name checked alone misses a link in the middle of a path: the real path
// decides, and an entry that is itself a link is refused. A stored path need
// not exist yet: what exists of it decides.
TEST(MediumFile, EntriesInsideTheirRootAndLinksThatLeadOut) {
  TempFolder folder;
  const std::string root = folder / "medium";
  for (const char* made : {"medium/study/IMG", "medium2/study", "outside/study"})
    ASSERT_EQ(std::system(("mkdir -p '" + (folder / made) + "'").c_str()), 0);
  std::ofstream(root + "/study/IMG/I1") << "x";
  ASSERT_EQ(::symlink((folder / "outside").c_str(), (root + "/away").c_str()), 0);
  ASSERT_EQ(::symlink("study", (root + "/alias").c_str()), 0);
  ASSERT_EQ(::symlink("../medium2/study", (root + "/sibling").c_str()), 0);
  ASSERT_EQ(::symlink((folder / "nowhere").c_str(), (root + "/dangling").c_str()), 0);
  const struct {
    std::string path;
    bool entry;   // MediumEntryInside
    bool stored;  // MediumPathInside
  } cases[] = {
      {root, true, true},
      {root + "/study", true, true},
      {root + "/study/IMG/I1", true, true},
      {root + "/alias/IMG", true, true},      // through a link that stays inside
      {root + "/alias", false, false},        // the entry itself is a link
      {root + "/away/study", false, false},   // a link on the way out
      {root + "/away", false, false},
      {root + "/sibling/.", false, false},    // a folder whose name merely begins like the root's
      {root + "/study/../../outside", false, false},
      {root + "/missing", false, true},       // nothing there yet, inside
      {root + "/study/IMG/I9", false, true},
      {root + "/away/missing", false, false},  // not there, but behind a link out
      {root + "/dangling/I1", false, false},   // behind a link that leads nowhere
      {root + "/missing/../../outside/study", false, false},
      {root + "/study/IMG/I1/x", false, true},  // below a file: cannot be opened at all
      // Named in another case: readers take the entry that matches, so that
      // entry decides (a disc may show STUDY where the file says study).
      {root + "/STUDY/img/i1", false, true},
      {root + "/AWAY/study", false, false},
      {root + "/AWAY/missing", false, false},
      {root + "/Alias", false, false},
      {root + "/Dangling/I1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zek::MediumEntryInside(root, c.path), c.entry) << c.path;
    EXPECT_EQ(zek::MediumPathInside(root, c.path), c.stored) << c.path;
  }
  EXPECT_TRUE(zek::MediumEntryInside(root + "/", root + "/study/"));
  EXPECT_FALSE(zek::MediumEntryInside("", root));
  EXPECT_FALSE(zek::MediumPathInside(root, "relative/missing"));
}

}  // namespace
