// The sample-disc maker run as people run it: the disc it writes reads back as
// the study store reads it, its metadata written by the saver from the DICOM
// files beside it (sample values, image order), and nothing of the staging
// medium is left behind.
#include <gtest/gtest.h>

#include <Brennick/SifContainers.h>
#include <Brennick/SifFile.h>
#include <win32/text.h>

#include <stdlib.h>
#include <sys/wait.h>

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
  MakerRun Maker(const std::string& arguments) {
    const std::string command = std::string(ZEK_SAMPLE_DISC) + " " + arguments + " >" + (root_ / "out").string() +
                                " 2>" + (root_ / "err").string();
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
