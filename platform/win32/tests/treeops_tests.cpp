#include <gtest/gtest.h>
#include <win32/treeops.h>
#include <zek/testing/folder_read.h>

#include "failing_calls.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

class TreeOps : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "treeops-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { zek::DeleteTree(root_); }

  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    std::ofstream(Path(rel)) << text;
    chmod(Path(rel).c_str(), mode);
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(Path(rel));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  mode_t Mode(const std::string& rel) const {
    struct stat st {};
    lstat(Path(rel).c_str(), &st);
    return st.st_mode & 0777;
  }

  std::string root_;
};

TEST_F(TreeOps, CopyKeepsModesLinksAndReadOnlyFoldersAndCanBeDeletedAgain) {
  Write("src/VIEWER/bin/Pomvrey", "#!/bin/sh\n", 0755);
  Write("src/VIEWER/bin/Version11.txt", "11.2", 0444);
  Write("src/VIEWER/data/big", std::string(3 << 20, 'x'));
  for (int i = 0; i < 40; ++i) Write("src/VIEWER/many/f" + std::to_string(i), std::to_string(i));
  ASSERT_EQ(symlink("bin/Pomvrey", Path("src/VIEWER/link").c_str()), 0);
  chmod(Path("src/VIEWER/bin").c_str(), 0555);  // as a disc shows its folders

  ASSERT_FALSE(zek::CopyTree(Path("src/VIEWER"), Path("dst/cache")));

  EXPECT_EQ(Mode("dst/cache/VIEWER/bin/Pomvrey"), 0755u);
  EXPECT_EQ(Mode("dst/cache/VIEWER/bin/Version11.txt"), 0444u);
  EXPECT_EQ(Mode("dst/cache/VIEWER/bin"), 0555u);
  EXPECT_EQ(Read("dst/cache/VIEWER/bin/Version11.txt"), "11.2");
  EXPECT_EQ(Read("dst/cache/VIEWER/data/big"), std::string(3 << 20, 'x'));
  EXPECT_EQ(Read("dst/cache/VIEWER/many/f39"), "39");
  EXPECT_TRUE(fs::is_symlink(Path("dst/cache/VIEWER/link")));
  EXPECT_EQ(fs::read_symlink(Path("dst/cache/VIEWER/link")), "bin/Pomvrey");

  ASSERT_FALSE(zek::DeleteTree(Path("dst/cache")));
  EXPECT_FALSE(fs::exists(Path("dst/cache")));
  chmod(Path("src/VIEWER/bin").c_str(), 0755);
}

TEST_F(TreeOps, CopyMergesIntoAnExistingFolderAndReplacesFiles) {
  Write("src/VIEWER/a", "new");
  Write("dst/VIEWER/a", "old", 0444);
  Write("dst/VIEWER/keep", "kept");
  ASSERT_FALSE(zek::CopyTree(Path("src/VIEWER"), Path("dst")));
  EXPECT_EQ(Read("dst/VIEWER/a"), "new");
  EXPECT_EQ(Read("dst/VIEWER/keep"), "kept");
}

// Where a file goes, a FIFO in the way is replaced, not waited on (nor
// written to), and a link is replaced, never written through.
TEST_F(TreeOps, CopyReplacesWhatIsNotAFileWhereAFileGoes) {
  Write("src/VIEWER/a", "new a");
  Write("src/VIEWER/b", "new b");
  Write("outside", "keep me");
  fs::create_directories(Path("dst/VIEWER"));
  ASSERT_EQ(mkfifo(Path("dst/VIEWER/a").c_str(), 0600), 0);
  ASSERT_EQ(symlink(Path("outside").c_str(), Path("dst/VIEWER/b").c_str()), 0);
  // In a child with an alarm: a copy held by the FIFO ends there.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);
    _exit(zek::CopyTree(Path("src/VIEWER"), Path("dst")) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Path("dst/VIEWER/a"))));
  EXPECT_EQ(Read("dst/VIEWER/a"), "new a");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Path("dst/VIEWER/b"))));
  EXPECT_EQ(Read("dst/VIEWER/b"), "new b");
  EXPECT_EQ(Read("outside"), "keep me");
}

// A tree big enough for helper threads is copied whole when some of them
// cannot be started (out of threads or memory): no exception, no abort.
TEST_F(TreeOps, CopyWithHelperThreadsThatCannotStartCopiesEverything) {
  for (int i = 0; i < 20; ++i) Write("src/f" + std::to_string(i), "file " + std::to_string(i));
  for (unsigned started : {0u, 1u, 3u}) {
    SCOPED_TRACE(started);
    zek::DeleteTree(Path("dest"));
    zek::testing::FailThreadStarts(EAGAIN, started, 100);
    std::error_code ec;
    EXPECT_NO_THROW(ec = zek::CopyTree(Path("src"), Path("dest")));
    zek::testing::StopFailingCalls();
    EXPECT_FALSE(ec) << ec.message();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(Read("dest/src/f" + std::to_string(i)), "file " + std::to_string(i));
  }
}

// A file whose copy runs out of memory fails the copy, which answers it: the
// exception never leaves a helper thread, nor the calling thread's share while
// helpers run (either ends the process). Run in a child for that reason; the
// failure is placed at the open of one file, first, in the middle and last.
TEST_F(TreeOps, ACopyThatRunsOutOfMemoryAnswersTheError) {
  for (int i = 0; i < 20; ++i) Write("src/f" + std::to_string(i), "file " + std::to_string(i));
  for (int failing : {0, 7, 19}) {
    SCOPED_TRACE(failing);
    zek::DeleteTree(Path("dest"));
    const std::string victim = Path("src/f" + std::to_string(failing));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      zek::testing::RunAtOpenOf(victim, [] { throw std::bad_alloc(); });
      std::error_code ec;
      try {
        ec = zek::CopyTree(Path("src"), Path("dest"));
      } catch (...) {
        _exit(3);
      }
      _exit(ec == std::errc::not_enough_memory ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: threw, 4: another answer than ENOMEM";
  }
}

TEST_F(TreeOps, CopyOfAMissingSourceFails) {
  EXPECT_TRUE(zek::CopyTree(Path("nothing"), Path("dst")));
}

TEST_F(TreeOps, MoveRenamesReplacesAnEmptyFolderAndMergesAFullOne) {
  struct Case {
    const char* name;
    const char* existing;  // what waits at the destination: nullptr, "" (empty folder) or a file in it
  } cases[] = {{"plain", nullptr}, {"onto-empty", ""}, {"merge", "other"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = std::string(c.name) + "/src/WQS Disc 11";
    std::string dst = std::string(c.name) + "/dst";
    Write(src + "/VIEWER/bin/Pomvrey", "viewer", 0755);
    if (c.existing) {
      fs::create_directories(Path(dst + "/WQS Disc 11"));
      if (*c.existing) Write(dst + "/WQS Disc 11/" + c.existing, "x");
    }
    ASSERT_FALSE(zek::MoveTree(Path(src), Path(dst)));
    EXPECT_FALSE(fs::exists(Path(src)));
    EXPECT_EQ(Read(dst + "/WQS Disc 11/VIEWER/bin/Pomvrey"), "viewer");
    EXPECT_EQ(Mode(dst + "/WQS Disc 11/VIEWER/bin/Pomvrey"), 0755u);
    if (c.existing && *c.existing) {
      EXPECT_TRUE(fs::exists(Path(dst + "/WQS Disc 11/") + c.existing));
    }
  }
}

// A merge whose listing of the source fails part-way (EIO) answers the error,
// as the call promises, and loses nothing: each file stands at its old place
// or its new one.
TEST_F(TreeOps, AMergeWhoseListingFailsAnswersTheError) {
  for (unsigned after = 0; after <= 4; ++after) {  // ".", "..", "a", "g", then the end
    SCOPED_TRACE("listing failing after " + std::to_string(after) + " entries");
    const std::string round = "r" + std::to_string(after);
    Write(round + "/src/cache/a/f", "f");
    Write(round + "/src/cache/g", "g");
    Write(round + "/dst/cache/b", "b");
    zek::testing::FailFolderReadOnce(EIO, after);
    std::error_code ec = zek::MoveTree(Path(round + "/src/cache"), Path(round + "/dst"));
    zek::testing::FailFolderReadOnce(0);
    EXPECT_EQ(ec, std::error_code(EIO, std::generic_category()));
    for (const auto& [file, text] : {std::pair{"a/f", "f"}, std::pair{"g", "g"}})
      EXPECT_EQ(Read(round + "/src/cache/" + file) + Read(round + "/dst/cache/" + file), text);
    EXPECT_EQ(Read(round + "/dst/cache/b"), "b");
    ASSERT_FALSE(zek::MoveTree(Path(round + "/src/cache"), Path(round + "/dst")));  // done at the next call
    EXPECT_EQ(Read(round + "/dst/cache/a/f") + Read(round + "/dst/cache/g"), "fg");
  }
}

TEST_F(TreeOps, MoveAcrossFileSystemsCopiesThenDeletes) {
  struct stat here {}, shm {};
  if (stat("/dev/shm", &shm) != 0 || stat(root_.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system to move across";
  std::string tmpl = "/dev/shm/treeops-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  Write("src/tree/bin/run", "run", 0750);
  ASSERT_FALSE(zek::MoveTree(Path("src/tree"), tmpl));
  EXPECT_FALSE(fs::exists(Path("src/tree")));
  struct stat st {};
  EXPECT_EQ(stat((tmpl + "/tree/bin/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  zek::DeleteTree(tmpl);
}

TEST_F(TreeOps, DeleteDoesNotFollowLinksAndAcceptsAMissingPath) {
  Write("outside/precious", "keep");
  Write("tree/file", "x");
  ASSERT_EQ(symlink(Path("outside").c_str(), Path("tree/link").c_str()), 0);
  ASSERT_FALSE(zek::DeleteTree(Path("tree")));
  EXPECT_FALSE(fs::exists(Path("tree")));
  EXPECT_EQ(Read("outside/precious"), "keep");
  EXPECT_FALSE(zek::DeleteTree(Path("tree")));
}

// Standard error on a terminal (a pseudo-terminal here) shows each operation's
// title once; redirected into a file it gets none.
TEST_F(TreeOps, EachOperationPrintsItsTitleOnceOnATerminalOnly) {
  Write("src/t/a", "a");
  auto operations = [&] {
    zek::CopyTree(Path("src/t"), Path("dst"), "Copying files. Please wait...");
    zek::DeleteTree(Path("dst/t"), "Deleting files. Please wait...");
    zek::DeleteTree(Path("dst/none"));
  };
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(terminal, &raw), 0);
  cfmakeraw(&raw);  // line ends as written
  ASSERT_EQ(tcsetattr(terminal, TCSANOW, &raw), 0);
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(terminal, STDERR_FILENO);
  operations();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(terminal);
  // The terminal hands each write over by itself: read until both lines are
  // there, or nothing more comes.
  const std::string expected = "Copying files. Please wait...\nDeleting files. Please wait...\n";
  std::string shown;
  pollfd ready{master, POLLIN, 0};
  while (shown.size() < expected.size() && poll(&ready, 1, 2000) == 1) {
    char chunk[256];
    const ssize_t n = read(master, chunk, sizeof chunk);
    if (n <= 0) break;
    shown.append(chunk, static_cast<size_t>(n));
  }
  close(master);
  EXPECT_EQ(shown, expected);

  ::testing::internal::CaptureStderr();
  operations();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
