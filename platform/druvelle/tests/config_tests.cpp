/*
 * Checks the configuration getters, the table look-ups and the setter against real group files
 * that each test writes into its own folder. A look-up at a domain starts at that level's file and
 * falls back towards level 0, and the nearest level that names the variable supplies its whole
 * value list. Most tests go through Get, which turns the C arrays into strings and hands back the
 * status. Tests that could hang, or that need several writers, run the calls in forked children
 * and judge them by exit status.
 */
#include "kit_fixture.h"

#include <failing_calls.h>

#include <cerrno>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace {

using Config = KitConfigFixture;

// Returns the values as copies and the status through result. The list is empty both for a
// variable with no values and for a failed look-up, so callers that care must check result too.
std::vector<std::string> Get(int domain, const char* group, const char* var, int* result,
                             bool oneLevel = false) {
  char* values[cf_MAX_VALUES];
  int count = -5, type = 0;
  *result = oneLevel ? cf_get_from_domain(domain, group, var, nullptr, &count, values)
                     : cf_get(domain, group, var, &type, &count, values);
  // The count is used only on status 0. The strings are copied before cf_free releases the
  // originals.
  std::vector<std::string> out(values, values + (*result == 0 ? count : 0));
  if (*result == 0) cf_free(values, count);
  return out;
}

TEST_F(Config, LevelsAndHiding) {
  Write("g", 0, "A=base\nB=b1\nB=b2\nC=base-c\n");
  Write("g", 1, "A=site\nC=\nD=\"x y\" \"z\"\n");
  Write("g", 2, "A=host\n");
  // Result 0 means found, even with no values, 1 means no such variable and -1 an error. So C at
  // domain 1 gives 0 with an empty list, while E gives 1.
  struct Case {
    int domain;
    const char* var;
    bool oneLevel;
    int result;
    std::vector<std::string> values;
  } cases[] = {
      {1, "A", false, 0, {"site"}},       // site hides base
      {1, "B", false, 0, {"b1", "b2"}},   // base shows through
      {1, "C", false, 0, {}},             // an empty site value hides the base's
      {1, "D", false, 0, {"x y", "z"}},
      {1, "E", false, 1, {}},
      {0, "A", false, 0, {"base"}},
      {2, "A", false, 0, {"host"}},
      {2, "B", false, 0, {"b1", "b2"}},
      {1, "B", true, 1, {}},              // one level only
      {0, "B", true, 0, {"b1", "b2"}},
      {2, "A", true, 0, {"host"}},
      {3, "A", false, -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + " at " + std::to_string(c.domain));
    int r = 0;
    EXPECT_EQ(Get(c.domain, "g", c.var, &r, c.oneLevel), c.values);
    EXPECT_EQ(r, c.result);
  }
  // A group name that leads out of the folder is an error, not a missing group.
  int r = 0;
  Get(1, "../g", "A", &r);
  EXPECT_EQ(r, -1);
  // Must stay last: after it the look-up that gave "site" in the table above fails.
  cf_term();
  Get(1, "g", "A", &r);
  EXPECT_EQ(r, -1) << "needs cf_init";
}

TEST_F(Config, SimpleAndStringGetters) {
  Write("g", 1, "N=42\nBAD=4x\nY=yes\nOFF=Off\nS=hello\nL=0123456789\n");
  int32_t v = 7;
  int type = 0;
  EXPECT_EQ(cf_get_simple(1, "g", "N", &type, &v, cf_TYPE_INTEGER, 0), 0);
  EXPECT_EQ(v, 42);
  // Set back to 7 after the 42, so that the check below covers both the missing and the malformed
  // value.
  v = 7;
  EXPECT_NE(cf_get_simple(1, "g", "MISSING", &type, &v, cf_TYPE_INTEGER, 0), 0);
  EXPECT_NE(cf_get_simple(1, "g", "BAD", &type, &v, cf_TYPE_INTEGER, 0), 0);
  EXPECT_EQ(v, 7) << "a miss leaves the value";
  EXPECT_EQ(cf_get_simple(1, "g", "Y", &type, &v, cf_TYPE_YESNO, 0), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(cf_get_simple(1, "g", "OFF", &type, &v, cf_TYPE_YESNO, 0), 0);
  EXPECT_EQ(v, 0);
  // Eight bytes hold "hello" and its terminator, but not the eleven that L needs. L therefore
  // fails with an empty buffer, while the missing NO gives 1 and the default.
  char buf[8];
  EXPECT_EQ(cf_get_string(1, "g", "S", &type, buf, sizeof buf, "dflt"), 0);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(cf_get_string(1, "g", "NO", &type, buf, sizeof buf, "dflt"), 1);
  EXPECT_STREQ(buf, "dflt");
  EXPECT_EQ(cf_get_string(1, "g", "L", &type, buf, sizeof buf, ""), -1) << "never cut";
  EXPECT_STREQ(buf, "");
}

TEST_F(Config, TablesAndReverseLookups) {
  Write("servers", 0, "ARCHIVE_SERVER=alpha:ARC\nOLD=alpha:OLD\n");
  Write("servers", 1, "STUDY_SERVER=Alpha:STS\nSTUDY_SERVER=beta:STS\nD1.HOST_LIST=alpha\nTAG_ONLY=FLUSHER\n");
  cf_table* t = nullptr;
  // The table for level 1 also takes in the base level, which is why ARCHIVE_SERVER is found in
  // it.
  ASSERT_EQ(cf_read_entire_file(1, "servers", &t), 0);
  char* values[cf_MAX_VALUES];
  int count = 0, type = 0;
  ASSERT_EQ(cf_get_from_table(t, 1, "servers", "ARCHIVE_SERVER", &type, &count, values), 0);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(values[0], "alpha:ARC");
  cf_free(values, count);

  char found = 0, name[50];
  // The match ignores case. The return value says that the search ran, and found says whether it
  // hit.
  EXPECT_EQ(cf_find_string_value_in_table(t, "BETA:STS", &found, name, sizeof name), 0);
  EXPECT_EQ(found, 1);
  EXPECT_STREQ(name, "STUDY_SERVER");
  EXPECT_EQ(cf_find_string_value_in_table(t, "beta", &found, name, sizeof name), 0);
  EXPECT_EQ(found, 0) << "a whole value only";
  EXPECT_EQ(cf_find_string_value_in_table(t, "FLUSHER", &found, name, sizeof name), 0);
  EXPECT_EQ(found, 1);

  char** names = nullptr;
  // Unlike the search above, this one also matches the part before the colon, so ALPHA finds
  // "Alpha:STS" as well as plain "alpha". Names carry their level as a prefix, site before base,
  // each level in file order.
  ASSERT_EQ(cf_get_string_list_for_string_value_from_table(t, "ALPHA", &names, &count), 0);
  std::vector<std::string> got(names, names + count);
  EXPECT_EQ(got, (std::vector<std::string>{"SITE.STUDY_SERVER", "SITE.D1.HOST_LIST", "SYS.ARCHIVE_SERVER",
                                           "SYS.OLD"}));
  // The strings go first, since they are reached through the array that free then releases.
  cf_free(names, count);
  free(names);
  ASSERT_EQ(cf_get_string_list_for_string_value_from_table(t, "gamma", &names, &count), 0);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(count, 0);
  cf_free_table(t);
  // t still holds the freed table's address here, so the null below shows that a failed read
  // stores null.
  EXPECT_EQ(cf_read_entire_file(1, "absent", &t), -1);
  EXPECT_EQ(t, nullptr);
}

TEST_F(Config, ChangedFileIsSeen) {
  Write("g", 1, "A=1\n");
  int r = 0;
  EXPECT_EQ(Get(1, "g", "A", &r), std::vector<std::string>{"1"});
  Write("g", 1, "A=2\n");  // same size, replaced
  EXPECT_EQ(Get(1, "g", "A", &r), std::vector<std::string>{"2"});
  std::ofstream(dir_ + "/g.txt", std::ios::app) << "A=3\n";  // appended in place
  EXPECT_EQ(Get(1, "g", "A", &r), (std::vector<std::string>{"2", "3"}));
}

TEST_F(Config, SetRewritesOneLevel) {
  Write("g", 1, "# keep me\nA=old1\nB=b\nA=old2\n");
  // Inner spaces, a leading space and a quote each have to survive being written and parsed again.
  char* values[] = {const_cast<char*>("new one"), const_cast<char*>(" padded"), const_cast<char*>("q\"uote")};
  ASSERT_EQ(cf_set(1, "g", "A", cf_INST_PRIV, 3, values), 0);
  int r = 0;
  EXPECT_EQ(Get(1, "g", "A", &r), (std::vector<std::string>{"new one", " padded", "q\"uote"}));
  EXPECT_EQ(Get(1, "g", "B", &r), std::vector<std::string>{"b"});
  std::ifstream in(dir_ + "/g.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.rfind("# keep me\n", 0), 0u);
  // Setting no values leaves the variable present but empty, hence status 0 below where a removed
  // one would give 1.
  ASSERT_EQ(cf_set(1, "g", "A", 0, 0, nullptr), 0);
  EXPECT_EQ(Get(1, "g", "A", &r), std::vector<std::string>{});
  EXPECT_EQ(r, 0);
  ASSERT_EQ(cf_set(0, "g", "Z", 0, 1, values), 0);  // creates the base file
  // Asks for one level only, so the answer can come from nowhere but the new base file.
  EXPECT_EQ(Get(0, "g", "Z", &r, true), std::vector<std::string>{"new one"});
  // Entries are lines of name=value, so a line break in a value or an equals sign in a name would
  // be read back as something else.
  char* bad[] = {const_cast<char*>("two\nlines")};
  EXPECT_EQ(cf_set(1, "g", "A", 0, 1, bad), -1);
  EXPECT_EQ(cf_set(1, "g", "A=B", 0, 1, values), -1);
}

// Both children change one group file at the same time, each adding 40 names of its own. If one
// wrote back a copy read before the other's change, some of the 80 names would be gone.
TEST_F(Config, SetFromTwoProcessesLosesNothing) {
  constexpr int kEach = 40;
  pid_t pids[2];
  for (int p = 0; p < 2; ++p) {
    pids[p] = ::fork();
    ASSERT_GE(pids[p], 0);
    // The child leaves through _exit, so it never runs the parent's test clean-up on the shared
    // folder.
    if (pids[p] == 0) {
      for (int i = 0; i < kEach; ++i) {
        std::string name = "P" + std::to_string(p) + "_" + std::to_string(i);
        char value[] = "v";
        char* values[] = {value};
        if (cf_set(1, "shared", name.c_str(), cf_INST_PRIV, 1, values) != 0) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kEach; ++i) {
      int r = 0;
      std::string name = "P" + std::to_string(p) + "_" + std::to_string(i);
      EXPECT_EQ(Get(1, "shared", name.c_str(), &r), std::vector<std::string>{"v"}) << name;
    }
}

// What may stand at a group's name instead of its file: the reader and the
// writer refuse each at once, write nothing and throw nothing. Each row runs in
// a child that an alarm ends, since a FIFO would hold an ordinary open for ever
// and a link to /dev/zero would read until memory runs out.
TEST_F(Config, WhatStandsAtAGroupsNameIsRefusedAtOnceByReaderAndWriter) {
  const std::string file = dir_ + "/servers.txt";
  const off_t cap = off_t{16} << 20;
  const struct {
    const char* what;
    std::function<bool()> make;
    mode_t type;
  } rows[] = {
      {"a FIFO", [&] { return ::mkfifo(file.c_str(), 0600) == 0; }, S_IFIFO},
      {"a link to a device", [&] { return ::symlink("/dev/zero", file.c_str()) == 0; }, S_IFLNK},
      {"a folder", [&] { return ::mkdir(file.c_str(), 0700) == 0; }, S_IFDIR},
      {"a file past the cap",
       [&] {
         // The file begins with a valid entry, so only its size, one byte past 16 MiB, can be the
         // reason to refuse it.
         std::ofstream(file) << "HOST=kept\n";
         return ::truncate(file.c_str(), cap + 1) == 0;  // sparse
       },
       S_IFREG},
      {"a FIFO at the lock's name",
       [&] {
         std::ofstream(file) << "HOST=kept\n";
         return ::mkfifo((file + ".lock").c_str(), 0600) == 0;
       },
       S_IFREG},
  };
  for (const auto& row : rows) {
    // The folder row needs remove_all. For the link it removes the link itself, not the device.
    std::filesystem::remove_all(file);
    std::filesystem::remove(file + ".lock");
    ASSERT_TRUE(row.make()) << row.what;
    struct stat before {};
    // lstat describes the link and not its target, so the comparison at the end is about the name
    // itself.
    ASSERT_EQ(::lstat(file.c_str(), &before), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(20);
      // Each failed check sets its own bit, so an exit status of 5 means that cf_get and cf_set
      // both went wrong.
      int failures = 0;
      char* values[cf_MAX_VALUES];
      int count = 0, type = 0;
      // True only for the last row, a regular file below the cap: reading works there, and only
      // the writer, which needs the lock, must fail.
      const bool lockRow = (before.st_mode & S_IFMT) == S_IFREG && before.st_size < cap;
      // The reader: a FIFO, a link or a folder reads as no file; so does one past the cap.
      const int got = cf_get(cf_SITE_DOMAIN, "servers", "HOST", &type, &count, values);
      if (got != (lockRow ? 0 : 1)) failures |= 1;
      if (got == 0) cf_free(values, count);
      cf_table* table = nullptr;
      if ((cf_read_entire_file(cf_SITE_DOMAIN, "servers", &table) == 0) != lockRow) failures |= 2;
      cf_free_table(table);
      // The writer: an error, and nothing written.
      char value[] = "new";
      char* newValues[] = {value};
      if (cf_set(cf_SITE_DOMAIN, "servers", "HOST", cf_INST_PRIV, 1, newValues) != -1) failures |= 4;
      ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << row.what << ": ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << row.what << " (1: cf_get, 2: cf_read_entire_file, 4: cf_set)";
    }
    struct stat after {};
    ASSERT_EQ(::lstat(file.c_str(), &after), 0) << row.what;
    EXPECT_EQ(after.st_mode & S_IFMT, row.type) << row.what;
    // A writer that put a new file in place by renaming would leave another inode here, even with
    // the same type and size.
    EXPECT_EQ(after.st_ino, before.st_ino) << row.what;
    EXPECT_EQ(after.st_size, before.st_size) << row.what;
  }
}

}  // namespace

namespace {

// A level's file that cannot be read (open or read failing with an error
// other than "not there") says nothing of what it holds: no getter may answer
// from the levels around it as if it were missing, and the next call after the
// failure reads it again.
TEST_F(Config, ALevelThatFailsToReadIsNotTakenForAMissingOne) {
  Write("Archive", 0, "Host=base-archive\n");
  Write("Archive", 2, "Host=this-hosts-archive\n");
  const std::string hostFile = zek::cfstore::LevelPath("Archive", 2);
  struct Failure {
    const char* what;
    void (*arm)(const std::string&, int);
    int error;
  } failures[] = {
      {"open EIO", zek::testing::FailOpensOf, EIO},
      {"open EMFILE", zek::testing::FailOpensOf, EMFILE},
      {"read EIO", zek::testing::FailReadsOf, EIO},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    // The text differs for each failure, so values parsed in an earlier round cannot answer. It is
    // written before the failure is armed.
    Write("Archive", 2, std::string("Host=this-hosts-archive\n#") + f.what + "\n");  // not parsed before
    f.arm(hostFile, f.error);
    int r = 0;
    EXPECT_EQ(Get(2, "Archive", "Host", &r), std::vector<std::string>{});
    EXPECT_EQ(r, -1);
    char buffer[64] = "unset";
    // Status -1, not the 1 that goes with the default: a failed read must not pass for a missing
    // variable.
    EXPECT_EQ(cf_get_string(2, "Archive", "Host", nullptr, buffer, sizeof buffer, "fallback"), -1);
    EXPECT_STRNE(buffer, "base-archive");
    cf_table* table = nullptr;
    EXPECT_EQ(cf_read_entire_file(2, "Archive", &table), -1);
    EXPECT_EQ(table, nullptr);
    Get(2, "Archive", "Host", &r, true);
    EXPECT_EQ(r, -1);
    zek::testing::StopFailingCalls();
    // The file was not touched since the failure, so this answer shows that the failed read was
    // not remembered.
    EXPECT_EQ(Get(2, "Archive", "Host", &r), std::vector<std::string>{"this-hosts-archive"});
    EXPECT_EQ(r, 0);
  }
  // Missing is still missing: the base answers.
  std::filesystem::remove(hostFile);
  int r = 0;
  EXPECT_EQ(Get(2, "Archive", "Host", &r), std::vector<std::string>{"base-archive"});
  EXPECT_EQ(r, 0);
}

}  // namespace
