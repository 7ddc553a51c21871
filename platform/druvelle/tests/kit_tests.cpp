#include "kit_fixture.h"

#include <win32/clock.h>
#include <win32/file.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <filesystem>
#include <fstream>
#include <optional>
#include <cstdio>
#include <vector>

#include <win32/env.h>

#include "../../win32/tests/support/full_file_system.h"
#include <failing_calls.h>

#include <cerrno>

namespace {

TEST(KitStrings, CopyAndCatKeepBoundAndCharacters) {
  char buf[16];
  EXPECT_STREQ(zekstr_cpy(buf, "abcdef", 3), "abc");
  EXPECT_STREQ(zekstr_cpy(buf, "ab\xC3\xA9x", 3), "ab") << "no split UTF-8 sequence";
  zekstr_cpy(buf, "ab", 10);
  EXPECT_STREQ(zekstr_cat(buf, "cdef", 4), "abcd");
  EXPECT_EQ(zekstr_icmp("ABC", "abc"), 0);
  EXPECT_NE(zekstr_cmp("ABC", "abc"), 0);
  EXPECT_EQ(zekstr_equ("a", "a"), 1);
  EXPECT_EQ(zekstr_len("abc"), 3);
  struct {
    const char* text;
    int isInt, isFloat;
  } numbers[] = {{"12", 1, 1}, {"-3", 1, 1}, {"1.5", 0, 1}, {"1e3", 0, 1}, {"", 0, 0}, {"x1", 0, 0}, {".", 0, 0}};
  for (auto& n : numbers) {
    EXPECT_EQ(tk_is_int(n.text), n.isInt) << n.text;
    EXPECT_EQ(tk_is_float(n.text), n.isFloat) << n.text;
  }
}

TEST(KitPaths, ResultsThatDoNotFitFail) {
  char buf[12];
  struct {
    int which;  // 0 name, 1 parent, 2 build
    const char* a;
    const char* b;
    int result;
    const char* out;
  } cases[] = {
      {0, "/x/y/file.txt", nullptr, 0, "file.txt"},
      {0, "C:\\dir\\f", nullptr, 0, "f"},
      {0, "/x/a-very-long-name", nullptr, -1, ""},
      {1, "/x/y/file.txt", nullptr, 0, "/x/y"},
      {1, "/file", nullptr, 0, "/"},
      {1, "file", nullptr, 0, ""},
      {1, "/0123456789abc/f", nullptr, -1, ""},
      {2, "/x", "f", 0, "/x/f"},
      {2, "/x/", "f", 0, "/x/f"},
      {2, "/xxxxxx", "ffff", -1, ""},  // would need 13 bytes: not cut
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.a);
    std::memset(buf, 'Z', sizeof buf);
    int r = c.which == 0   ? ut_file_extract_name(buf, c.a, sizeof buf)
            : c.which == 1 ? ut_file_extract_parent_dir(buf, c.a, sizeof buf)
                           : ut_file_build_full_path(buf, c.a, c.b, sizeof buf);
    EXPECT_EQ(r, c.result);
    EXPECT_STREQ(buf, c.out);
  }
}

TEST(KitPaths, FoldersAndListingInByteOrder) {
  char tmpl[] = "/tmp/zek-kitdir-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  EXPECT_EQ(ut_force_dir((dir + "/a/b/c").c_str()), 0);
  EXPECT_EQ(ut_ensure_directory_at_path((dir + "/d").c_str(), 0700), 1);
  for (const char* n : {"b", "B", "a", "_"}) std::ofstream(dir + "/a/" + n) << "x";
  EXPECT_EQ(ut_does_file_exist((dir + "/a/B").c_str()), 1);
  EXPECT_EQ(ut_does_file_exist((dir + "/a/C").c_str()), 0);
  ut_dir* d = ut_native_opendir((dir + "/a").c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  while (const char* n = ut_native_readdir(d)) names.push_back(n);
  ut_native_closedir(d);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_", "a", "b"}));
  EXPECT_EQ(ut_native_opendir((dir + "/none").c_str()), nullptr);
  std::filesystem::remove_all(dir);
  ::setenv("ZEK_SITE_DATA_PATH", "/site/data", 1);
  EXPECT_STREQ(ut_zek_path_with_name(ZEKSiteDataPathName), "/site/data");
  EXPECT_EQ(ut_zek_path_with_name("Other"), nullptr);
  ::unsetenv("ZEK_SITE_DATA_PATH");
}

using KitDates = KitConfigFixture;

// The site's date order is the site's only once it was read: a read of its
// group that failed leaves the default for that call alone.
TEST_F(KitDates, AFailedReadOfTheSitesFormatIsReadAgain) {
  Write("druvelle", 1, "DATE_FORMAT=DMY\n");
  zek::druvelle::ResetForTesting();
  zek::testing::FailOpensOf(zek::cfstore::LevelPath("druvelle", 1), ENOMEM);
  // The call that meets the failure fails: the default order it still gives
  // is not this site's, so no caller may take it for an answer.
  int code = -1;
  char sep = 0;
  EXPECT_EQ(dt_get_str_fmt(&code), -1);
  EXPECT_EQ(code, dt_FMT_MDY);
  EXPECT_EQ(dt_get_str_sep(&sep), -1);
  zek::testing::StopFailingCalls();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(dt_get_str_fmt(&code), 0);
    EXPECT_EQ(code, dt_FMT_DMY);
    EXPECT_EQ(dt_get_str_sep(&sep), 0);
  }
  // A value too long for any format is a value, not a failed read: the default
  // order, read once.
  Write("druvelle", 1, "DATE_FORMAT=" + std::string(300, 'D') + "\n");
  zek::druvelle::ResetForTesting();
  EXPECT_EQ(dt_get_str_fmt(&code), 0);
  EXPECT_EQ(code, dt_FMT_MDY);
}

// The configuration's set-up belongs to the program: a date read never sets
// it up or undoes it, so a cf_init made by another thread while the date
// group is being read holds for every later look-up.
TEST_F(KitDates, ADateReadLeavesTheConfigurationSetUpToItsOwner) {
  Write("druvelle", 1, "DATE_FORMAT=DMY\n");
  Write("Archive", 1, "Host=site-archive\n");
  zek::druvelle::ResetForTesting();
  ASSERT_EQ(cf_is_init(), 0);
  zek::testing::RunAtOpenOf(zek::cfstore::LevelPath("druvelle", 1), [] { cf_init(); });
  int code = -1;
  EXPECT_EQ(dt_get_str_fmt(&code), 0);
  EXPECT_EQ(code, dt_FMT_DMY);
  zek::testing::StopFailingCalls();
  EXPECT_EQ(cf_is_init(), 1);
  char host[64];
  EXPECT_EQ(cf_get_string(cf_SITE_DOMAIN, "Archive", "Host", nullptr, host, sizeof host, nullptr), 0);
  EXPECT_STREQ(host, "site-archive");
}

TEST_F(KitDates, FormatFromGroupAndParsing) {
  int code = -1;
  char sep = 0;
  EXPECT_EQ(dt_get_str_fmt(&code), 0);
  EXPECT_EQ(code, dt_FMT_MDY);
  Write("druvelle", 1, "DATE_FORMAT=DMY\nDATE_SEPARATOR=.\n");
  zek::druvelle::ResetForTesting();
  EXPECT_EQ(dt_get_str_fmt(&code), 0);
  EXPECT_EQ(dt_get_str_sep(&sep), 0);
  EXPECT_EQ(code, dt_FMT_DMY);
  EXPECT_EQ(sep, '.');
  EXPECT_STREQ(dt_fmt_to_unix_str(code, sep, 0), "%d.%m.%Y");
  EXPECT_STREQ(dt_fmt_to_unix_str(dt_FMT_YMD, '-', 0), "%Y-%m-%d");
  EXPECT_EQ(dt_fmt_to_unix_str(7, '-', 0), nullptr);

  zek::ManualClock clock;  // 2020: two-digit years are placed relative to it
  zek::ScopedClock scoped(clock);
  struct {
    const char* text;
    int code, tense, result;
    int32_t date;
  } cases[] = {
      {"12/31/1999", dt_FMT_MDY, 0, 0, 19991231}, {"31.12.1999", dt_FMT_DMY, 0, 0, 19991231},
      {"1999-02-28", dt_FMT_YMD, 0, 0, 19990228}, {"20000229", dt_FMT_MDY, 0, 0, 20000229},
      {"02/29/1999", dt_FMT_MDY, 0, -1, 0},       {"13/01/1999", dt_FMT_MDY, 0, -1, 0},
      {"1/2", dt_FMT_MDY, 0, -1, 0},              {"abc", dt_FMT_MDY, 0, -1, 0},
      {"1/2/65", dt_FMT_MDY, -1, 0, 19650102},    {"1/2/75", dt_FMT_MDY, -1, 0, 19750102},
      {"1/2/75", dt_FMT_MDY, 1, 0, 20750102},     {"1/2/19", dt_FMT_MDY, 1, 0, 21190102},
      {"1/2/19", dt_FMT_MDY, 0, 0, 20190102},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t d = 0;
    EXPECT_EQ(dtlocale_str_to_date_format_tense(&d, c.text, c.code, c.tense), c.result);
    if (c.result == 0) {
      EXPECT_EQ(d, c.date);
    }
  }
}

TEST(KitTimer, OnTheClockSeam) {
  zek::ManualClock clock;
  zek::ScopedClock scoped(clock);
  zekqtimer t{};
  zekqtimer_start(&t);
  clock.Advance(2000);
  double s = 0, rate = 0;
  zekqtimer_elapsed_and_rate(&t, 100, &s, &rate);
  EXPECT_DOUBLE_EQ(s, 2.0);
  EXPECT_DOUBLE_EQ(rate, 50.0);
  zekqtimer_stop(&t);
  clock.Advance(1000);
  zekqtimer_elapsed_and_rate(&t, 100, &s, &rate);
  EXPECT_DOUBLE_EQ(s, 2.0) << "stopped";
  zekqtimer_start(&t);
  zekqtimer_elapsed_and_rate(&t, 5, &s, &rate);
  EXPECT_EQ(rate, 0.0) << "no time, no rate";
}

TEST(KitResults, FieldsRoundTrip) {
  zek_result* cause = zek_result_new("a.m", 1, 98, 3, 4, nullptr, nullptr, 5, nullptr, nullptr);
  zek_result* r = zek_result_new("src.m", 12, 99, 2, 1, "Title", "Mod", -7, cause, "Desc");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(zek_result_cause(r), cause);
  EXPECT_EQ(zek_result_title(cause), nullptr) << "absent texts stay absent";
  EXPECT_EQ(zek_result_cause(cause), nullptr);
  EXPECT_STREQ(zek_result_source(r), "src.m");
  EXPECT_EQ(zek_result_line(r), 12);
  EXPECT_EQ(zek_result_time(r), 99);
  EXPECT_EQ(zek_result_code(r), -7);
  EXPECT_STREQ(zek_result_description(r), "Desc");
  zek_result_free(r);
  EXPECT_NE(zekstd_create_autorel_pool(), nullptr);
}

// The kits' trace file lies beside the other trace files, in the user's state
// folder on disk (not the session's memory folder), and keeps their size rule.
class KitTraceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zek-kit-trace-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    state_ = pattern;
    savedState_ = zek::GetEnvironmentString("XDG_STATE_HOME");
    savedLogs_ = zek::GetEnvironmentString("ZEK_LOG_PATH");
    ::setenv("XDG_STATE_HOME", state_.c_str(), 1);
    ::unsetenv("ZEK_LOG_PATH");
  }
  void TearDown() override {
    ::unsetenv("ZEK_KIT_TRACE_LEVEL");
    ::unsetenv("ZEK_KIT_TRACE_FILE");
    zek::druvelle::ResetForTesting();
    if (savedState_) ::setenv("XDG_STATE_HOME", savedState_->c_str(), 1);
    else ::unsetenv("XDG_STATE_HOME");
    if (savedLogs_) ::setenv("ZEK_LOG_PATH", savedLogs_->c_str(), 1);
    std::filesystem::remove_all(state_);
  }
  std::string state_;
  std::optional<std::string> savedState_, savedLogs_;
};

TEST_F(KitTraceFile, LevelAndFileFromSettings) {
  std::string folder = state_ + "/Low/KVZ/Logs/";
  std::string file = "kit-trace.log";
  ::setenv("ZEK_KIT_TRACE_LEVEL", "101", 1);
  ::setenv("ZEK_KIT_TRACE_FILE", file.c_str(), 1);
  zek::druvelle::ResetForTesting();
  EXPECT_TRUE(tr_is_traced(101));
  tr_trace("a/b/src.c", 7, 100, "kept %d", 1);
  tr_trace("src.c", 8, 102, "dropped");
  unsigned char bytes[3] = {1, 0xab, 0xff};
  tr_mem("src.c", 9, 101, bytes, 3, 301, "mem");
  ::unsetenv("ZEK_KIT_TRACE_LEVEL");
  ::unsetenv("ZEK_KIT_TRACE_FILE");
  zek::druvelle::ResetForTesting();
  EXPECT_FALSE(tr_is_traced(100));
  std::string path = folder + file;
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "src.c:7 TRACE 100: kept 1\nsrc.c:9 TRACE 101: mem (3 bytes)\nsrc.c:9 TRACE 101: 00000000  01 ab ff\n");
}

TEST_F(KitTraceFile, FileMovesToNumberedBackupsPastItsSize) {
  const std::string folder = state_ + "/Low/KVZ/Logs/";
  ::setenv("ZEK_KIT_TRACE_LEVEL", "100", 1);
  ::setenv("ZEK_KIT_TRACE_FILE", "kits.log", 1);
  zek::druvelle::ResetForTesting();
  const std::string filler(1000, 'x');
  for (int i = 0; i < 5000; ++i) tr_trace("src.c", 1, 100, "%05d %s", i, filler.c_str());  // some 5 MB
  zek::druvelle::ResetForTesting();
  for (const char* name : {"kits.log", "kits.bk1", "kits.bk2"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(std::filesystem::exists(folder + name));
    EXPECT_LE(std::filesystem::file_size(folder + name), 0x200000u);
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "kits.bk3"));
  // The newest lines are in the file, the oldest in the highest backup.
  std::ifstream newest(folder + "kits.log"), oldest(folder + "kits.bk2");
  std::string first;
  std::getline(oldest, first);
  EXPECT_EQ(first.substr(0, 24), "src.c:1 TRACE 100: 00000");
  std::string text((std::istreambuf_iterator<char>(newest)), {});
  EXPECT_NE(text.find("04999 x"), std::string::npos);
}

// A shift that cannot be done leaves backup 1 alone (the file is continued),
// and a FIFO at the file's name is refused, not waited on.
TEST_F(KitTraceFile, BackupOneIsNeverOverwrittenAndAFifoIsRefused) {
  const std::string folder = state_ + "/Low/KVZ/Logs/";
  // Backups 2 to 100 are folders with something in them: none can move up.
  for (int n = 2; n <= 100; ++n) {
    const std::string backup = folder + "kits.bk" + std::to_string(n);
    std::filesystem::create_directories(backup);
    std::ofstream(backup + "/x") << "x";
  }
  std::ofstream(folder + "kits.bk1") << "old\n";
  ::setenv("ZEK_KIT_TRACE_LEVEL", "100", 1);
  ::setenv("ZEK_KIT_TRACE_FILE", "kits.log", 1);
  zek::druvelle::ResetForTesting();
  const std::string filler(1000, 'x');
  for (int i = 0; i < 2500; ++i) tr_trace("src.c", 1, 100, "%05d %s", i, filler.c_str());  // past 2 MB
  zek::druvelle::ResetForTesting();
  std::ifstream oldest(folder + "kits.bk1");
  EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(oldest)), {}) == "old\n") << "backup 1 was replaced";
  EXPECT_GT(std::filesystem::file_size(folder + "kits.log"), 0x200000u);

  ASSERT_EQ(::mkfifo((folder + "piped.log").c_str(), 0600), 0);
  ::setenv("ZEK_KIT_TRACE_FILE", "piped.log", 1);
  zek::druvelle::ResetForTesting();
  std::atomic<bool> done{false}, released{false};
  std::thread releaser([&] {
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done) return;
    released = true;
    const int fd = ::open((folder + "piped.log").c_str(), O_RDONLY | O_NONBLOCK);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (fd >= 0) ::close(fd);
  });
  EXPECT_FALSE(tr_is_traced(100));
  done = true;
  releaser.join();
  EXPECT_FALSE(released) << "the trace settings waited on the FIFO";
}

// A new file that cannot be made at a rollover (no inode left) loses no line:
// the file written so far takes them until the name can be opened again.
TEST_F(KitTraceFile, AFailedOpenAtARolloverLosesNoLine) {
  const std::string folder = state_ + "/Low/KVZ/Logs/";
  ::setenv("ZEK_KIT_TRACE_LEVEL", "100", 1);
  ::setenv("ZEK_KIT_TRACE_FILE", "kits.log", 1);
  zek::druvelle::ResetForTesting();
  const std::string filler(1000, 'x');
  int line = 0;
  for (; line < 2000; ++line) tr_trace("src.c", 1, 100, "L%05d %s", line, filler.c_str());
  zek::testing::FailOpensOf(folder + "kits.log", ENOSPC);  // no inode left
  for (; line < 2200; ++line) tr_trace("src.c", 1, 100, "L%05d %s", line, filler.c_str());  // past 2 MB
  zek::testing::StopFailingCalls();
  for (; line < 2300; ++line) tr_trace("src.c", 1, 100, "L%05d %s", line, filler.c_str());
  zek::druvelle::ResetForTesting();
  std::vector<bool> seen(2300);
  for (const char* name : {"kits.log", "kits.bk1"}) {
    std::ifstream in(folder + name);
    for (std::string text; std::getline(in, text);)
      if (text.size() > 25 && text.compare(0, 20, "src.c:1 TRACE 100: L") == 0) seen[std::stoul(text.substr(20, 5))] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 2300);
  EXPECT_TRUE(seen.back()) << "the name was not taken up again";
  EXPECT_LE(std::filesystem::file_size(folder + "kits.log"), 0x200000u);
}

// A first open of the trace file, or of the user's log folder, that fails for
// a reason that passes (no descriptor left) is no verdict: it is tried again
// some lines later and the file takes the lines from then on, instead of none
// for the process's life.
TEST_F(KitTraceFile, AFailedFirstOpenIsTriedAgain) {
  const std::string folder = state_ + "/Low/KVZ/Logs/";
  for (const std::string& failing : {folder + "kits.log", state_ + "/Low/KVZ/Logs"}) {
    SCOPED_TRACE(failing);
    std::filesystem::remove_all(state_ + "/Low");
    ::setenv("ZEK_KIT_TRACE_LEVEL", "100", 1);
    ::setenv("ZEK_KIT_TRACE_FILE", "kits.log", 1);
    zek::druvelle::ResetForTesting();
    zek::testing::FailOpensOf(failing, EMFILE);
    tr_trace("src.c", 1, 100, "during the failure");
    zek::testing::StopFailingCalls();
    for (int line = 0; line < 1000; ++line) tr_trace("src.c", 1, 100, "L%04d", line);
    EXPECT_TRUE(tr_is_traced(100));
    zek::druvelle::ResetForTesting();
    std::ifstream in(folder + "kits.log");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("TRACE 100: L0999\n"), std::string::npos) << "no line reached the file";
  }
}

// In a log folder other users may write to (ZEK_LOG_PATH), a trace file of
// theirs at the name is refused: no line goes into it.
TEST_F(KitTraceFile, AnotherUsersFileAtTheNameIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
  const std::string shared = state_ + "/shared";
  std::filesystem::create_directories(shared);
  std::filesystem::permissions(shared, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  const std::string planted = shared + "/kits.log";
  std::ofstream(planted) << "theirs\n";
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
  ::setenv("ZEK_LOG_PATH", shared.c_str(), 1);
  ::setenv("ZEK_KIT_TRACE_LEVEL", "100", 1);
  ::setenv("ZEK_KIT_TRACE_FILE", "kits.log", 1);
  zek::druvelle::ResetForTesting();
  tr_trace("src.c", 1, 100, "a patient's name");
  zek::druvelle::ResetForTesting();
  ::unsetenv("ZEK_LOG_PATH");
  std::ifstream in(planted);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "theirs\n");
}

// A relative ZEK_LOG_PATH would put the file wherever the process runs: it is
// refused, and nothing is traced.
TEST_F(KitTraceFile, ARelativeLogPathIsRefused) {
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(state_);
  ::setenv("ZEK_LOG_PATH", "relative", 1);
  std::filesystem::create_directories(state_ + "/relative");
  ::setenv("ZEK_KIT_TRACE_LEVEL", "100", 1);
  ::setenv("ZEK_KIT_TRACE_FILE", "kits.log", 1);
  zek::druvelle::ResetForTesting();
  EXPECT_FALSE(tr_is_traced(100));
  tr_trace("src.c", 1, 100, "where the process runs");
  zek::druvelle::ResetForTesting();
  ::unsetenv("ZEK_LOG_PATH");
  std::filesystem::current_path(was);
  EXPECT_FALSE(std::filesystem::exists(state_ + "/relative/kits.log"));
}

// Processes of one kit trace to one file, started together: every line is
// found once, whole and in its writer's order, across the file and its
// backups, and each file keeps the size rule (each writer reads the file's size
// again after every 1/32 of it, so it passes it by that and a line at most).
TEST_F(KitTraceFile, SeveralProcessesOnOneFileLoseNoLine) {
  const std::string folder = state_ + "/Low/KVZ/Logs/";
  ::setenv("ZEK_KIT_TRACE_LEVEL", "100", 1);
  ::setenv("ZEK_KIT_TRACE_FILE", "kits.log", 1);
  struct Case {
    int processes;
    size_t filler;  // 8000: some 9 MB in all, past the size several times
  } cases[] = {{2, 20}, {4, 20}, {2, 8000}, {4, 8000}};
  constexpr int kLines = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.processes) + " processes, lines of " + std::to_string(c.filler));
    std::filesystem::remove_all(folder);
    std::vector<pid_t> children;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    for (int p = 0; p < c.processes; ++p) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char byte;
        if (::read(go[0], &byte, 1) != 0) _exit(2);
        zek::druvelle::ResetForTesting();
        const std::string filler(c.filler, 'x');
        for (int i = 0; i < kLines; ++i) tr_trace("src.c", 1, 100, "p%d l%d %s", p, i, filler.c_str());
        zek::druvelle::ResetForTesting();
        _exit(0);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::vector<std::string> names;
    for (int n = 100; n >= 1; --n)
      if (std::filesystem::exists(folder + "kits.bk" + std::to_string(n))) names.push_back("kits.bk" + std::to_string(n));
    names.push_back("kits.log");
    std::vector<std::vector<int>> seen(size_t(c.processes));
    int torn = 0;
    const size_t lineLength = 40 + c.filler;
    for (const std::string& name : names) {
      EXPECT_LE(std::filesystem::file_size(folder + name), 0x200000u + size_t(c.processes) * (0x200000u / 32 + lineLength))
          << name;
      std::ifstream in(folder + name);
      for (std::string line; std::getline(in, line);) {
        int p = -1, i = -1, used = 0;
        if (std::sscanf(line.c_str(), "src.c:1 TRACE 100: p%d l%d %n", &p, &i, &used) != 2 || used == 0 || p < 0 ||
            p >= c.processes || line.compare(size_t(used), std::string::npos, std::string(c.filler, 'x')) != 0) {
          ++torn;
          continue;
        }
        seen[size_t(p)].push_back(i);
      }
    }
    EXPECT_EQ(torn, 0);
    std::vector<int> all(kLines);
    for (int i = 0; i < kLines; ++i) all[size_t(i)] = i;
    for (int p = 0; p < c.processes; ++p) EXPECT_EQ(seen[size_t(p)], all) << "the lines of process " << p;
  }
}

// A quiet process beside busy ones: it opened the file, the busy ones then
// rolled it over, and its next lines, far fewer than it would write before
// checking the file on its own count, go into the file at the name, not into
// the backup its old file became.
TEST_F(KitTraceFile, AQuietProcessesLinesFollowTheFileOthersRolledOver) {
  const std::string folder = state_ + "/Low/KVZ/Logs/";
  ::setenv("ZEK_KIT_TRACE_LEVEL", "100", 1);
  ::setenv("ZEK_KIT_TRACE_FILE", "kits.log", 1);
  int opened[2], go[2];
  ASSERT_EQ(::pipe(opened), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t quiet = ::fork();
  ASSERT_GE(quiet, 0);
  if (quiet == 0) {
    ::close(opened[0]);
    ::close(go[1]);
    zek::druvelle::ResetForTesting();
    if (!tr_is_traced(100)) _exit(3);  // the file is open
    ::close(opened[1]);
    char byte;
    if (::read(go[0], &byte, 1) != 0) _exit(2);
    for (int i = 0; i < 4; ++i) tr_trace("quiet.c", 1, 100, "q l%d", i);
    _exit(0);
  }
  ::close(opened[1]);
  ::close(go[0]);
  char byte;
  ASSERT_EQ(::read(opened[0], &byte, 1), 0);
  ::close(opened[0]);
  std::vector<pid_t> busy;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      zek::druvelle::ResetForTesting();
      const std::string filler(8000, 'x');
      for (int i = 0; i < 150; ++i) tr_trace("src.c", 1, 100, "p%d l%d %s", p, i, filler.c_str());  // 2.4 MB in all
      _exit(0);
    }
    busy.push_back(pid);
  }
  for (pid_t pid : busy) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ASSERT_TRUE(std::filesystem::exists(folder + "kits.bk1")) << "the busy processes rolled the file over";
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(quiet, &status, 0), quiet);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(folder + "kits.log");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(text.find("quiet.c:1 TRACE 100: q l" + std::to_string(i) + "\n"), std::string::npos) << "quiet line " << i;
}

TEST(KitTrace, ErrorsGoToStderrAndCapture) {
  testing::internal::CaptureStderr();
  tr_error("x.c", 3, 201, "TAG", "mod", "bad %s", "thing");
  tr_warning("x.c", 4, 100, "careful");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "x.c:3 ERROR 201 [TAG] mod: bad thing\nx.c:4 WARNING 100: careful\n");
  zek::druvelle::StartCapture();
  tr_trace("x.c", 5, 103, "t");
  tr_error("x.c", 6, 200, "T2", "m2", "e");
  auto lines = zek::druvelle::TakeCapture();
  zek::druvelle::StopCapture();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, 'T');
  EXPECT_EQ(lines[1].tag, "T2");
  EXPECT_EQ(lines[1].level, 200);
}

// The kits' trace file on a full file system: the lines fail and the process
// lives, whatever lock file the previous run left (none, or one of 0 bytes);
// once there is room again the lines reach the file.
TEST_F(KitTraceFile, AFullFileSystemFailsLinesAndKillsNoProcess) {
  for (const bool leftLock : {false, true}) {
    SCOPED_TRACE(leftLock ? "a lock file of 0 bytes" : "no lock file");
    const int status = zek::testing::RunWithASmallFileSystem(64 * 1024, [&](const std::string& folder) {
      if (leftLock) {
        const int fd = ::open((folder + "/kits.log.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return 2;
        ::close(fd);
      }
      if (!zek::testing::FillToTheLastBlock(folder)) return 3;
      ::setenv("ZEK_LOG_PATH", folder.c_str(), 1);
      ::setenv("ZEK_KIT_TRACE_LEVEL", "100", 1);
      ::setenv("ZEK_KIT_TRACE_FILE", "kits.log", 1);
      zek::druvelle::ResetForTesting();
      for (int i = 0; i < 3; ++i) tr_trace("src.c", 1, 100, "no room %d", i);
      if (!zek::testing::FreeTheBlocks(folder)) return 4;
      tr_trace("src.c", 2, 100, "room again");
      std::ifstream in(folder + "/kits.log");
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      return text == "src.c:2 TRACE 100: room again\n" ? 0 : 5;
    });
    if (zek::testing::CannotMount(status)) GTEST_SKIP() << "a full file system of its own needs the right to mount";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << zek::testing::DescribeStatus(status);
  }
}

// The user's log folder removed while the kits trace (the user clears the
// logs): the lines do not go on into the removed file for the process's life;
// the folder is made again and takes them.
TEST_F(KitTraceFile, TheLogFolderRemovedWhileTracingIsMadeAgain) {
  const std::string folder = state_ + "/Low/KVZ/Logs/";
  ::setenv("ZEK_KIT_TRACE_LEVEL", "100", 1);
  ::setenv("ZEK_KIT_TRACE_FILE", "kits.log", 1);
  zek::druvelle::ResetForTesting();
  tr_trace("src.c", 1, 100, "before");
  std::filesystem::remove_all(state_ + "/Low");
  // Past the share of the size rule after which the file's name is read again.
  const std::string filler(1000, 'x');
  for (int line = 0; line < 1000; ++line) tr_trace("src.c", 1, 100, "L%04d %s", line, filler.c_str());
  tr_trace("src.c", 1, 100, "after");
  zek::druvelle::ResetForTesting();
  std::ifstream in(folder + "kits.log");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("TRACE 100: after\n"), std::string::npos) << "the folder was not made again";
}

}  // namespace

namespace {

// The log folder removed and made again: the lock beside the file is a new
// one. A process that followed the file made again must see another's
// rollover through it, or its next lines go into the file rolled away.
TEST_F(KitTraceFile, AQuietProcessFollowsARolloverAfterTheFolderWasMadeAgain) {
  const std::string folder = state_ + "/Low/KVZ/Logs/";
  ::setenv("ZEK_KIT_TRACE_LEVEL", "100", 1);
  ::setenv("ZEK_KIT_TRACE_FILE", "kits.log", 1);
  zek::druvelle::ResetForTesting();
  tr_trace("quiet.c", 1, 100, "first");
  std::filesystem::remove_all(state_ + "/Low");
  // Short lines just past the share of the size rule after which the name is
  // read again: the folder is made again and followed, few bytes unchecked after.
  for (int i = 0; i < 2000; ++i) tr_trace("quiet.c", 1, 100, "follows %04d", i);
  auto text = [&](const char* name) {
    std::ifstream in(folder + name);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  ASSERT_NE(text("kits.log").find("quiet.c:1 TRACE 100: follows 1999\n"), std::string::npos);
  const pid_t busy = ::fork();
  ASSERT_GE(busy, 0);
  if (busy == 0) {
    zek::druvelle::ResetForTesting();
    const std::string filler(8000, 'x');
    for (int i = 0; i < 300; ++i) tr_trace("busy.c", 1, 100, "l%d %s", i, filler.c_str());  // 2.4 MB
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(busy, &status, 0), busy);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(std::filesystem::exists(folder + "kits.bk1")) << "the busy process rolled the file over";
  tr_trace("quiet.c", 1, 100, "last");
  EXPECT_NE(text("kits.log").find("quiet.c:1 TRACE 100: last\n"), std::string::npos)
      << "in the file rolled away: " << (text("kits.bk1").find("TRACE 100: last\n") != std::string::npos);
}

}  // namespace
