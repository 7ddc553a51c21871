// ZekConvertImage over several files in one run.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

struct Outcome {
  int rc = -1;
  std::string out, err;
};

// Runs the program in `dir` with stdout and stderr kept apart.
Outcome RunIn(const fs::path& dir, const std::string& arguments) {
  fs::path out = dir / ".stdout", err = dir / ".stderr";
  std::string line = "cd '" + dir.string() + "' && timeout 120 " + ZEK_CONVERT_IMAGE + " " + arguments + " >'" + out.string() + "' 2>'" +
                     err.string() + "'";
  int status = std::system(line.c_str());
  auto slurp = [](const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  Outcome r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  fs::remove(out);
  fs::remove(err);
  return r;
}

std::string Slurp(const fs::path& f) {
  std::ifstream in(f, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct ProgramDir : ::testing::Test {
  fs::path dir = fs::path(::testing::TempDir()) / ("imrisk_program_names-" + std::to_string(::getpid()));
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path Put(const fs::path& relative, const std::vector<char>& bytes) {
    fs::create_directories((dir / relative).parent_path());
    std::ofstream(dir / relative, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return dir / relative;
  }
};

// No output replaces an input or an output of the same run: converting in
// place, and inputs of one name from several folders (a whole disc).
TEST_F(ProgramDir, OutputsNeverReplaceInputsOrEachOther) {
  std::vector<char> a = MakeDicom({.rows = 16, .columns = 16}), b = MakeDicom({.rows = 24, .columns = 16});
  Put("x.dcm", a);
  Outcome r = RunIn(dir, "-c 'output=13' x.dcm");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(Slurp(dir / "x.dcm"), std::string(a.begin(), a.end()));
  EXPECT_TRUE(fs::exists(dir / "x-1.dcm"));

  Put("data/1/IMG1/I1.dcm", a);
  Put("data/1/IMG2/I1.dcm", b);
  Put("data/2/IMG1/I1.dcm", a);
  r = RunIn(dir, "-j 2 -o all -c 'output=1' data/*/IMG*/I*.dcm");
  EXPECT_EQ(r.rc, 0) << r.err;
  for (const char* name : {"I1.jpg", "I1-1.jpg", "I1-2.jpg"}) EXPECT_TRUE(fs::exists(dir / "all" / name)) << name;
  EXPECT_NE(Slurp(dir / "all" / "I1.jpg"), Slurp(dir / "all" / "I1-1.jpg"));
  // Nothing half-written is left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "all"), fs::directory_iterator()), 3);
}

// A run killed while it wrote leaves its file in the making; the next run
// that writes into the folder removes those of runs that no longer run.
TEST_F(ProgramDir, ARunRemovesWhatKilledRunsLeft) {
  Put("x.dcm", MakeDicom({.rows = 16, .columns = 16}));
  const pid_t running = ::fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    ::pause();
    ::_exit(0);
  }
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  const std::string left = ".zek-convert-" + std::to_string(ended) + "-Ab12Cd";
  const std::string busy = ".zek-convert-" + std::to_string(running) + "-Ef34Gh";
  Put("out/" + left, {'x'});
  Put("out/" + busy, {'y'});
  // Only a file of exactly the name a run makes: a user's folder or file named
  // alike stays.
  const std::string folder = ".zek-convert-" + std::to_string(ended) + "-Ab12Ce";
  const std::string dated = ".zek-convert-" + std::to_string(ended) + "-12";
  Put("out/" + folder + "/inside.txt", {'z'});
  Put("out/" + dated, {'z'});
  Outcome r = RunIn(dir, "-o out -c 'output=13' x.dcm");
  ::kill(running, SIGKILL);
  ::waitpid(running, &status, 0);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "out" / "x.dcm"));
  EXPECT_FALSE(fs::exists(dir / "out" / left));
  EXPECT_TRUE(fs::exists(dir / "out" / busy));
  EXPECT_TRUE(fs::exists(dir / "out" / folder / "inside.txt"));
  EXPECT_TRUE(fs::exists(dir / "out" / dated));
}

// A file that gives no output fails, with the converter's explanation; the
// program refuses what it cannot pass on.
TEST_F(ProgramDir, RefusalsAndFilesWithoutOutput) {
  Put("x.dcm", MakeDicom({.rows = 16, .columns = 16}));
  Put("notes.txt", {'h', 'e', 'l', 'l', 'o', '\n'});
  ASSERT_EQ(::mkfifo((dir / "pipe.dcm").c_str(), 0600), 0);  // never written: reading it would wait for ever
  struct Case {
    std::string arguments;
    int rc;
    const char* err;  // in stderr
  } cases[] = {
      {"-c 'output=0' x.dcm", 1, "x.dcm: no output written"},
      {"-c 'output=abc' x.dcm", 1, "x.dcm: no output written"},
      {"-c 'outptu=2' x.dcm", 1, "unknown keys: outptu"},
      {"-c 'output=1;inputfile=/etc/passwd' x.dcm", 2, "inputfile="},
      {"-c '" + std::string(70000, ';') + "' x.dcm", 2, "longer than"},
      {"-c 'output=1' notes.txt", 1, "notes.txt: "},
      {"-c 'output=1' pipe.dcm", 1, "pipe.dcm: "},
      {"-c 'output=15' pipe.dcm", 1, "pipe.dcm: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.substr(0, 60));
    Outcome r = RunIn(dir, c.arguments);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // One line per failure: no library log lines.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  Outcome help = RunIn(dir, "--help");
  EXPECT_EQ(help.rc, 0);
  for (const char* text : {"compression", "frame", "15  .jpg  thumbnail", "12- or 16-bit JPEG", "lossless JPEG (process 14)"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
}

// A pixel data fragment cut short makes the JPEG decoder complain: the
// complaint stays inside the library, the program prints one line.
TEST_F(ProgramDir, LibraryLogsStayOutOfTheOutput) {
  std::vector<char> bytes = MakeDicom({.rows = 64, .columns = 64, .transferSyntax = "1.2.840.10008.1.2.4.50"});
  // Zero the second half of the JPEG stream, keeping its end marker.
  std::vector<char> jpeg = FirstFragment(bytes);
  auto at = std::search(bytes.begin(), bytes.end(), jpeg.begin(), jpeg.end());
  ASSERT_NE(at, bytes.end());
  std::fill(at + static_cast<long>(jpeg.size() / 2), at + static_cast<long>(jpeg.size()) - 2, '\0');
  Put("cut.dcm", bytes);
  for (const char* command : {"output=13", "output=1", "output=9"}) {
    SCOPED_TRACE(command);
    Outcome r = RunIn(dir, std::string("-c '") + command + "' cut.dcm");
    EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), r.rc == 0 ? 0 : 1) << r.err;
  }
  // A file cut inside its pixel data, read first: the parser's complaint too.
  std::vector<char> whole = MakeDicom({.rows = 64, .columns = 64});
  Put("short.dcm", std::vector<char>(whole.begin(), whole.end() - 4000));
  for (const char* command : {"output=13", "output=1", "output=15"}) {
    SCOPED_TRACE(command);
    Outcome r = RunIn(dir, std::string("-j 2 -c '") + command + "' short.dcm cut.dcm");
    EXPECT_EQ(r.err.find("E: "), std::string::npos) << r.err;
    EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  }
}

}  // namespace
