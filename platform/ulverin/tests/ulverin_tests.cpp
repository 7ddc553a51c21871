/*
 * Runs the account check against real files in a temporary folder: accepted and refused logins,
 * stores that must not be used, a FIFO in the store's place, and repeated logins. The expected
 * answers are plain numbers: 0 for an accepted account, 10003 for a refused logon and 10001 for a
 * store that cannot be used. Most cases call VerifyAgainstStore with the fixture's path, and one
 * also goes through Verify and the environment variable.
 */
#include <gtest/gtest.h>

#include <ulverin/ulverin.h>
#include <win32/env.h>
#include <win32/text.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

class Ulverin : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "ulverin-XXXXXX";
    // mkdtemp replaces the X characters in pattern itself, so pattern has to be a writable array.
    // The folder is created under the current directory.
    folder_ = mkdtemp(pattern);
    path_ = folder_ + "/accounts";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  void Write(const std::string& text, mode_t mode = 0600) {
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // chmod sets the mode regardless of the umask.
    std::ofstream(path_) << text;
    chmod(path_.c_str(), mode);
  }
  std::string folder_, path_;
};

}  // namespace

TEST_F(Ulverin, AnswersByStoreAndAccount) {
  Write("# accounts\n\n" + zek::ulverin::MakeStoreLine("Reader", "s3cret", 1000) + "\r\n" +
        zek::ulverin::MakeStoreLine("dom:odd", "pw", 1000) + "\nbroken:line\nx:0:00:00\n");
  struct Case {
    const char* login;
    const char* password;
    int answer;
  };
  const Case cases[] = {
      {"Reader", "s3cret", 0},    {"reader", "s3cret", 0},     {"Reader", "S3cret", 10003},
      {"Reader", "", 10003},      {"nobody", "s3cret", 10003}, {"", "s3cret", 10003},
      {"dom:odd", "pw", 0},       {"broken", "line", 10003},   {"x", "", 10003},
  };
  // The "\r\n" after Reader's line exercises the stripping of the carriage return. "broken:line"
  // has too few colons to be an account, and x is refused for its iteration count of 0.
  for (const Case& c : cases)
    EXPECT_EQ(zek::ulverin::VerifyAgainstStore(path_, c.login, c.password), c.answer) << c.login << "/" << c.password;
}

TEST_F(Ulverin, AStoreThatIsNotPrivateOrMissingCannotBeReached) {
  EXPECT_EQ(zek::ulverin::VerifyAgainstStore(path_, "Reader", "s3cret"), 10001);
  Write(zek::ulverin::MakeStoreLine("Reader", "s3cret", 1000) + "\n", 0644);
  EXPECT_EQ(zek::ulverin::VerifyAgainstStore(path_, "Reader", "s3cret"), 10001);
  std::string link = folder_ + "/link";
  chmod(path_.c_str(), 0600);
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  // The target is private by now, so the refusal is due to the link itself; the next check accepts
  // the same file by its own path.
  EXPECT_EQ(zek::ulverin::VerifyAgainstStore(link, "Reader", "s3cret"), 10001);
  EXPECT_EQ(zek::ulverin::VerifyAgainstStore(path_, "Reader", "s3cret"), 0);

  unsetenv("ZEK_ULVERIN_STORE");
  EXPECT_EQ(zek::ulverin::Verify("Reader", "s3cret"), 10001);
  setenv("ZEK_ULVERIN_STORE", path_.c_str(), 1);
  EXPECT_EQ(zek::ulverin::Verify("Reader", "s3cret"), 0);
  unsetenv("ZEK_ULVERIN_STORE");
}

// A FIFO where the store should be would hold the one verifying worker for
// good: it is refused like any store that is not a regular file.
TEST_F(Ulverin, AFifoAtTheStoreDoesNotHoldTheCaller) {
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  std::atomic<int> answer{-1};
  std::thread verify([&] { answer = zek::ulverin::VerifyAgainstStore(path_, "Reader", "s3cret"); });
  // Waits up to 1000 times 10 ms, about ten seconds; -1 means no answer yet, since real answers
  // are not negative.
  for (int i = 0; i < 1000 && answer < 0; ++i) usleep(10000);
  const bool answered = answer >= 0;
  if (!answered) ::close(::open(path_.c_str(), O_WRONLY | O_NONBLOCK));  // lets a blocked open go on
  verify.join();
  EXPECT_TRUE(answered) << "held by the FIFO";
  EXPECT_EQ(answer, 10001);
}

// The first line of a login decides: a verification derives once, however
// many lines repeat the login, and the repetition is traced.
TEST_F(Ulverin, TheFirstLineOfALoginDecides) {
  Write(zek::ulverin::MakeStoreLine("Reader", "first", 1000) + "\n" + zek::ulverin::MakeStoreLine("other", "x", 1000) +
        "\n" + zek::ulverin::MakeStoreLine("READER", "second", 1000) + "\n");
  std::mutex lock;
  std::string traced;
  zek::DebugOutputSink previous = zek::SetDebugOutputSink([&](std::u16string_view text) {
    std::lock_guard g(lock);
    traced += zek::Utf16ToUtf8(std::u16string(text));
  });
  EXPECT_EQ(zek::ulverin::VerifyAgainstStore(path_, "Reader", "first"), 0);
  EXPECT_EQ(zek::ulverin::VerifyAgainstStore(path_, "Reader", "second"), 10003);
  EXPECT_EQ(zek::ulverin::VerifyAgainstStore(path_, "other", "x"), 0);
  // The sink refers to lock and traced, which are locals of this test, so it must be replaced
  // before they go.
  zek::SetDebugOutputSink(previous);
  EXPECT_NE(traced.find("holds login Reader more than once"), std::string::npos) << traced;

  // A damaged first line accepts nothing, whatever follows.
  Write("reader:1000:zz:00\n" + zek::ulverin::MakeStoreLine("Reader", "second", 1000) + "\n");
  // "zz" is not hex, so the first line fails, yet it has already decided the login; the valid
  // second line is not tried.
  EXPECT_EQ(zek::ulverin::VerifyAgainstStore(path_, "Reader", "second"), 10003);
}
