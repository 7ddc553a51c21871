// ZekConvertImage over several files in one run.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <string>
#include <vector>

#include <ImriskFixtures/Fixtures.h>

using namespace zek::imrisk::testing;
namespace fs = std::filesystem;

namespace {

int RunProgram(const std::string& arguments) {
  std::string line = std::string(ZEK_CONVERT_IMAGE) + " " + arguments + " >/dev/null 2>&1";
  int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Program, ConvertsManyFiles) {
  // Its own folder, so test runs side by side on one machine do not meet.
  fs::path dir = fs::path(::testing::TempDir()) / ("imrisk_program-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "in");
  std::vector<std::string> names = {"a", "b", "c"};
  for (size_t i = 0; i < names.size(); ++i) {
    std::vector<char> bytes = MakeDicom({.rows = 32, .columns = 32 + static_cast<int>(i) * 8});
    std::ofstream(dir / "in" / (names[i] + ".dcm"), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string inputs = (dir / "in" / "a.dcm").string() + " " + (dir / "in" / "b.dcm").string() + " " +
                       (dir / "in" / "c.dcm").string();
  EXPECT_EQ(RunProgram("-c 'output=1' -o " + (dir / "jpeg").string() + " " + inputs), 0);
  EXPECT_EQ(RunProgram("-c 'output=15;rows=16;columns=16' -o " + (dir / "thumb").string() + " " + inputs), 0);
  EXPECT_EQ(RunProgram("-c 'output=13' -o " + (dir / "rle").string() + " " + inputs), 0);
  for (const std::string& n : names) {
    EXPECT_GT(fs::file_size(dir / "jpeg" / (n + ".jpg")), 0u);
    EXPECT_GT(fs::file_size(dir / "thumb" / (n + ".jpg")), 0u);
    EXPECT_GT(fs::file_size(dir / "rle" / (n + ".dcm")), 0u);
  }
  // One bad file fails the run but not the others.
  std::ofstream(dir / "in" / "bad.dcm") << "not an image";
  EXPECT_EQ(RunProgram("-c 'output=1' -o " + (dir / "mixed").string() + " " + (dir / "in" / "bad.dcm").string() + " " +
                       (dir / "in" / "a.dcm").string()),
            1);
  EXPECT_TRUE(fs::exists(dir / "mixed" / "a.jpg"));
  EXPECT_EQ(RunProgram("--help"), 0);
  EXPECT_EQ(RunProgram("--no-such-option"), 2);
  fs::remove_all(dir);
}

// Files converted on several threads give the messages, outputs and exit code
// of one thread, in the files' order.
TEST(Program, ThreadsKeepTheFilesOrder) {
  fs::path dir = fs::path(::testing::TempDir()) / ("imrisk_program_jobs-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "in");
  std::string inputs;
  for (int i = 0; i < 12; ++i) {
    fs::path f = dir / "in" / ("f" + std::to_string(i) + ".dcm");
    if (i % 4 == 1) {
      std::ofstream(f) << "not an image " << i;
    } else {
      std::vector<char> bytes = MakeDicom({.rows = 16 + i, .columns = 24});
      std::ofstream(f, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    inputs += " " + f.string();
  }
  inputs += " " + (dir / "in" / "missing.dcm").string();
  auto run = [&](int jobs) {
    fs::path out = dir / ("out" + std::to_string(jobs)), log = dir / ("log" + std::to_string(jobs));
    std::string line = std::string(ZEK_CONVERT_IMAGE) + " -v -j " + std::to_string(jobs) + " -c 'output=1' -o " + out.string() +
                       inputs + " >" + log.string() + " 2>&1";
    int status = std::system(line.c_str());
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, text);
  };
  auto [rc1, text1] = run(1);
  auto [rc4, text4] = run(4);
  EXPECT_EQ(rc1, 1);
  EXPECT_EQ(rc4, 1);
  EXPECT_EQ(text4, text1);
  EXPECT_LT(text1.find("f0.dcm"), text1.find("f1.dcm: "));
  EXPECT_LT(text1.find("f9.dcm: "), text1.find("missing.dcm: cannot read"));
  for (int i = 0; i < 12; ++i) {
    fs::path name = "f" + std::to_string(i) + ".jpg";
    ASSERT_EQ(fs::exists(dir / "out4" / name), i % 4 != 1) << name;
    if (i % 4 != 1) {
      EXPECT_EQ(fs::file_size(dir / "out4" / name), fs::file_size(dir / "out1" / name));
    }
  }
  fs::remove_all(dir);
}

}  // namespace
