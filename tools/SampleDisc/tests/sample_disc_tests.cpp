// The sample-disc maker run as people run it: the disc it writes reads back as
// the study store reads it, its metadata written by the saver from the DICOM
// files beside it (sample values, image order), and nothing of the staging
// medium is left behind.
#include <gtest/gtest.h>

#include <Brennick/SifContainers.h>
#include <Brennick/SifFile.h>
#include <win32/text.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct MakerRun {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SampleDisc : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "sample-disc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // `prefix` goes before the program: a folder change, variables.
  MakerRun Maker(const std::string& arguments, const std::string& prefix = "") {
    const std::string command = prefix + std::string(ZEK_SAMPLE_DISC) + " " + arguments + " >" +
                                (root_ / "out").string() + " 2>" + (root_ / "err").string();
    const int raw = std::system(command.c_str());
    MakerRun r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = Slurp(root_ / "out");
    r.err = Slurp(root_ / "err");
    return r;
  }
  fs::path root_;
};

}  // namespace

TEST_F(SampleDisc, WritesTheMetadataThroughTheSaverFromTheDicomFiles) {
  const fs::path disc = root_ / "disc";
  const MakerRun run = Maker("--output " + disc.string() + " --studies 2 --series 2 --images 3 --quiet");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  const fs::path data = disc / "data";
  for (const char* file : {"SessionInf.sif", "locale.txt", "interface.txt"}) EXPECT_TRUE(fs::is_regular_file(data / file)) << file;
  for (const auto& entry : fs::directory_iterator(disc)) EXPECT_EQ(entry.path().filename(), "data");  // no staging left

  for (int id : {1001, 1002}) {
    SCOPED_TRACE(id);
    const fs::path folder = data / std::to_string(id);
    EXPECT_TRUE(fs::is_regular_file(folder / "SEQ.bag"));
    StudyInfo info{};
    ASSERT_EQ(SifLoadFile(zek::Utf8ToUtf16((folder / "StudyInf.sif").string()), &info), SifFileResult::Ok);
    EXPECT_EQ(info.studyInfo_.pkStudyId_, id);
    EXPECT_EQ(std::u16string(info.studyInfo_.wsAccessionNumber_), u"ACC" + zek::Utf8ToUtf16(std::to_string(id)));
    EXPECT_NE(info.patientInfo_.dtBirthDate_, 0.0);  // taken from the sample DICOM file
    // Every image file once, each entry still carrying its own image's UID
    // (the list is in the order the file system gives the files).
    std::map<std::u16string, std::u16string> uidOfPath;
    for (uint32_t i = 0; i < info.nII_; ++i) uidOfPath[info.pII_[i].sImageFilePath_] = info.pII_[i].sImageSOPUid_;
    std::map<std::u16string, std::u16string> expected;
    for (int series = 1; series <= 2; ++series)
      for (int image = 1; image <= 3; ++image) {
        const std::string name = "IMG000" + std::to_string(series) + "\\I000000" + std::to_string(image) + ".dcm";
        expected[zek::Utf8ToUtf16(name)] = zek::Utf8ToUtf16("1.2.826.0.1.3680043.10.1000." + std::to_string(id - 1000) +
                                                           "." + std::to_string(series) + "." + std::to_string(image));
        EXPECT_TRUE(fs::is_regular_file(folder / ("IMG000" + std::to_string(series)) /
                                        ("I000000" + std::to_string(image) + ".dcm")));
      }
    EXPECT_EQ(info.nII_, 6u);
    EXPECT_EQ(uidOfPath, expected);
    MakeSifValue(&info).Free();
  }
}

TEST_F(SampleDisc, BadCommandLinesAndUnwritableFoldersAreRefused) {
  EXPECT_EQ(Maker("--output " + (root_ / "a").string() + " --studies 0").status, 1);
  EXPECT_EQ(Maker("--studies 2").status, 1);
  std::ofstream(root_ / "file") << "in the way";
  const MakerRun blocked = Maker("--output " + (root_ / "file").string() + " --quiet");
  EXPECT_EQ(blocked.status, 2);
  EXPECT_NE(blocked.err.find("ZekSampleDisc: "), std::string::npos) << blocked.err;
}

// Run as ./dev.sh runs it, with a relative --output: the maker's own session
// class is published in its staging folder only, never in the user's endpoint
// folder where it would replace a running SAL server's.
TEST_F(SampleDisc, RelativeOutputPublishesNothingOutsideItsStaging) {
  for (const char* folder : {"run", "tmp"}) ASSERT_EQ(::mkdir((root_ / folder).c_str(), 0700), 0);
  const MakerRun run = Maker("--output disc --studies 1 --series 1 --images 1 --quiet",
                             "cd " + root_.string() + " && XDG_RUNTIME_DIR=" + (root_ / "run").string() +
                                 " TMPDIR=" + (root_ / "tmp").string() + " ");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::is_regular_file(root_ / "disc/data/1001/StudyInf.sif"));
  EXPECT_TRUE(fs::is_empty(root_ / "run"));
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

// A relative runtime folder is refused by the platform, and the maker says why.
TEST_F(SampleDisc, RelativeRuntimeFolderIsRefusedWithAClearError) {
  const MakerRun run = Maker("--output " + (root_ / "disc").string() + " --studies 1 --quiet", "XDG_RUNTIME_DIR=run ");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("XDG_RUNTIME_DIR"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(root_ / "disc/data/1001/StudyInf.sif"));
}

// A maker killed part-way leaves the studies it wrote and no temporary files
// or folders of its own on the disc.
TEST_F(SampleDisc, AKilledMakerLeavesNoClutterOnTheDisc) {
  const fs::path disc = root_ / "disc";
  const std::string out = (root_ / "killed-out").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    (void)!::freopen(out.c_str(), "w", stderr);
    ::execl(ZEK_SAMPLE_DISC, ZEK_SAMPLE_DISC, "--output", disc.c_str(), "--studies", "40", "--series", "1", "--images",
            "1", "--quiet", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Killed once the first study's metadata is saved, with the others to come.
  const fs::path first = disc / "data/1001/StudyInf.sif";
  for (int i = 0; i < 120000 && !fs::exists(first); ++i) ::usleep(1000);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(fs::exists(first)) << Slurp(out);
  ASSERT_TRUE(WIFSIGNALED(status)) << "finished before it was killed";
  for (const auto& entry : fs::directory_iterator(disc)) EXPECT_EQ(entry.path().filename(), "data");
  for (const auto& entry : fs::recursive_directory_iterator(disc / "data"))
    EXPECT_NE(entry.path().filename().string().rfind(".StudyInf.sif", 0), 0u) << entry.path();
}
