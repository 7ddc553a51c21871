#include <cfstore/cfstore.h>

#include <failing_calls.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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

// A fresh folder, removed with what it holds afterwards.
struct StoreFolder {
  StoreFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zek-cfstore-XXXXXX").string();
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~StoreFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string PortOf(const std::string& path) {
  const auto group = zc::Load(path);
  const auto* port = group ? group->Find("Port") : nullptr;
  return port && !port->values.empty() ? port->values.front() : std::string("(none)");
}

// Each save is a new file whose inode number is handed out again at once, and
// file times may come from a clock that ticks every few milliseconds: a parse
// kept of a group saved just now could match the file of two saves later
// (same inode, size and times) and answer values it no longer holds. So a
// group changed just now is read again at the next look, not taken from a
// parse kept.
TEST(ConfigStoreLoad, AGroupSavedJustNowIsReadAgainAtTheNextLook) {
  StoreFolder dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string path = dir.path + "/Archive.txt";
  ASSERT_EQ(zc::Set(path, "Port", {"104"}), 0);
  ASSERT_EQ(zc::Set(path, "Timeout", {"30"}), 0);
  EXPECT_EQ(PortOf(path), "104");
  // Two saves of equal length, as a tool saves a form.
  ASSERT_EQ(zc::Set(path, "Port", {"105"}), 0);
  ASSERT_EQ(zc::Set(path, "Timeout", {"60"}), 0);
  EXPECT_EQ(PortOf(path), "105");
  zek::testing::FailOpensOf(path, EIO);
  int error = 0;
  EXPECT_EQ(zc::Load(path, error), nullptr);
  EXPECT_EQ(error, EIO) << "answered from a parse kept of a file saved just now";
  zek::testing::StopFailingCalls();
  EXPECT_EQ(PortOf(path), "105");
}

// A writer stopped (ctrl-Z, a debugger) while it holds a group's lock: another
// process's Set fails with ETIMEDOUT after the bounded wait and writes nothing;
// once the holder is gone, Set goes through again.
TEST(ConfigStoreSet, AWriterStoppedHoldingTheLockHoldsOthersOnlyForTheWait) {
  StoreFolder dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string path = dir.path + "/servers.txt";
  ASSERT_EQ(zc::Set(path, "A", {"1"}), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    int fd = open((path + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "r", 1) != 1) _exit(1);
    raise(SIGSTOP);
    _exit(0);
  }
  char c = 0;
  int status = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder);
  ASSERT_TRUE(WIFSTOPPED(status));
  zc::SetWaitForTesting(300);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) _exit(zc::Set(path, "A", {"2"}));
  zc::SetWaitForTesting(0);
  // Generous, and not a measure: before the bound, the writer waited for ever.
  bool ended = false;
  for (int i = 0; i < 2000 && !ended; ++i) {
    ended = waitpid(writer, &status, WNOHANG) == writer;
    if (!ended) usleep(10000);
  }
  EXPECT_TRUE(ended) << "a stopped writer still holds another's Set after 20 s";
  kill(holder, SIGKILL);
  int holderStatus = 0;
  ASSERT_EQ(waitpid(holder, &holderStatus, 0), holder);
  if (!ended) {
    ASSERT_EQ(waitpid(writer, &status, 0), writer);  // let go by the holder's end
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), ETIMEDOUT);
  EXPECT_EQ(FileText(path), "A=1\n");
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(zc::Set(path, "A", {"3"}), 0);
  EXPECT_EQ(FileText(path), "A=3\n");
}

// Another user who may write the group's folder (here one open to all, with no
// sticky bit) sets a variable in a group the first user made: the lock file,
// which only its maker may write, is still there for the other to take.
TEST(ConfigStoreSet, AnotherUserWhoMayWriteTheFolderSetsToo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  StoreFolder dir;
  ASSERT_FALSE(dir.path.empty());
  ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
  const std::string path = dir.path + "/servers.txt";
  ASSERT_EQ(zc::Set(path, "A", {"1"}), 0);
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(zc::Set(path, "B", {"2"}));
  }
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "errno " << WEXITSTATUS(status);
  EXPECT_EQ(FileText(path), "A=1\nB=2\n");
  // And the first user goes on after the other.
  EXPECT_EQ(zc::Set(path, "A", {"3"}), 0);
  EXPECT_EQ(FileText(path), "A=3\nB=2\n");
}

// Only those who may replace a group's file (who may write its folder) may
// open its lock file: flock needs only a read descriptor, so a reader who could
// open it could hold every writer off. A lock file of ours that grants more
// (made by an older writer) is narrowed at the next Set.
TEST(ConfigStoreSet, TheLockFileIsOpenOnlyToThoseWhoMayWriteTheFolder) {
  struct Case {
    mode_t folder;
    int oldLock;  // a lock file there before, with these modes (-1: none)
    mode_t lock;
  };
  const Case cases[] = {
      {0755, -1, 0600}, {0775, -1, 0660}, {0777, -1, 0666}, {01777, -1, 0600}, {0755, 0644, 0600}, {0775, 0666, 0660},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.folder) + " " + std::to_string(c.oldLock));
    StoreFolder dir;
    ASSERT_FALSE(dir.path.empty());
    ASSERT_EQ(chmod(dir.path.c_str(), c.folder), 0);
    const std::string path = dir.path + "/servers.txt";
    if (c.oldLock >= 0) {
      std::ofstream(path + ".lock").flush();
      ASSERT_EQ(chmod((path + ".lock").c_str(), static_cast<mode_t>(c.oldLock)), 0);
    }
    ASSERT_EQ(zc::Set(path, "A", {"1"}), 0);
    struct stat st {};
    ASSERT_EQ(stat((path + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.lock);
  }
}

// As another user who may read the folder but not write it: the lock file
// cannot be opened, so the writers are never held off.
TEST(ConfigStoreSet, AReaderOfTheFolderCannotHoldItsLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  StoreFolder dir;
  ASSERT_FALSE(dir.path.empty());
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  const std::string path = dir.path + "/servers.txt";
  ASSERT_EQ(zc::Set(path, "A", {"1"}), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    close(ready[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    if (FileText(path) != "A=1\n") _exit(101);  // a reader indeed
    int fd = open((path + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    char held = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'h' : 'n';
    if (write(ready[1], &held, 1) != 1) _exit(102);
    if (held == 'h') pause();
    _exit(0);
  }
  close(ready[1]);
  char held = 0;
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  close(ready[0]);
  EXPECT_EQ(held, 'n');
  zc::SetWaitForTesting(300);
  EXPECT_EQ(zc::Set(path, "A", {"2"}), 0);
  zc::SetWaitForTesting(0);
  EXPECT_EQ(FileText(path), "A=2\n");
  kill(reader, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
}

}  // namespace
