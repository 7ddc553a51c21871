#include <gtest/gtest.h>

#include <ulverin/ulverin.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

class Ulverin : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "ulverin-XXXXXX";
    folder_ = mkdtemp(pattern);
    path_ = folder_ + "/accounts";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  void Write(const std::string& text, mode_t mode = 0600) {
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
  EXPECT_EQ(zek::ulverin::VerifyAgainstStore(link, "Reader", "s3cret"), 10001);
  EXPECT_EQ(zek::ulverin::VerifyAgainstStore(path_, "Reader", "s3cret"), 0);

  unsetenv("ZEK_ULVERIN_STORE");
  EXPECT_EQ(zek::ulverin::Verify("Reader", "s3cret"), 10001);
  setenv("ZEK_ULVERIN_STORE", path_.c_str(), 1);
  EXPECT_EQ(zek::ulverin::Verify("Reader", "s3cret"), 0);
  unsetenv("ZEK_ULVERIN_STORE");
}
