// The sample-disc maker run as people run it: the disc it writes reads back as
// the study store reads it, its metadata written by the saver from the DICOM
// files beside it (sample values, image order), and nothing of the staging
// medium is left behind.
#include <gtest/gtest.h>
#include <dcmtk/dcmdata/dctk.h>

#include <Brennick/SifContainers.h>
#include <Brennick/SifFile.h>
#include <oleauto.h>
#include <win32/env.h>
#include <win32/text.h>

#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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
  // The makers it starts get a private temporary folder (their staging medium
  // goes there), so a killed one leaves nothing in the user's.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "sample-disc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ASSERT_EQ(::mkdir(Temp().c_str(), 0700), 0);
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
      if (const std::optional<std::string> value = zek::GetEnvironmentString(name)) saved_.emplace_back(name, *value);
      ::setenv(name, Temp().c_str(), 1);
    }
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("TMPDIR");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path Temp() const { return root_ / "private-tmp"; }
  // The staging folders makers left in the private temporary folder.
  std::vector<std::string> Stagings() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Temp()))
      if (entry.path().filename().string().rfind("zek-sample-disc-", 0) == 0) names.push_back(entry.path().filename());
    return names;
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
  std::vector<std::pair<std::string, std::string>> saved_;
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

    // The metadata agrees with the images it describes.
    DcmFileFormat image;
    ASSERT_TRUE(image.loadFile((folder / "IMG0002" / "I0000003.dcm").c_str()).good());
    auto tag = [&](const DcmTagKey& key) {
      OFString value;
      image.getDataset()->findAndGetOFString(key, value);
      return std::string(value.c_str());
    };
    EXPECT_EQ(tag(DCM_PatientSex), zek::Utf16ToUtf8(info.patientInfo_.wsGender_));
    EXPECT_EQ(tag(DCM_PatientID), zek::Utf16ToUtf8(info.patientInfo_.wsPatientPublicIdsList_));
    EXPECT_EQ(tag(DCM_PatientID), zek::Utf16ToUtf8(info.studyInfo_.wsPublicId_));
    EXPECT_EQ(tag(DCM_PatientName), zek::Utf16ToUtf8(info.patientInfo_.wsLastName_) + "^" +
                                        zek::Utf16ToUtf8(info.patientInfo_.wsFirstName_));
    EXPECT_EQ(tag(DCM_AccessionNumber), zek::Utf16ToUtf8(info.studyInfo_.wsAccessionNumber_));
    EXPECT_EQ(tag(DCM_Modality), zek::Utf16ToUtf8(info.studyInfo_.wsModality_));
    SYSTEMTIME exam{}, born{};
    ASSERT_TRUE(VariantTimeToSystemTime(info.studyInfo_.dtExamDate_, &exam));
    ASSERT_TRUE(VariantTimeToSystemTime(info.patientInfo_.dtBirthDate_, &born));
    char date[16];
    std::snprintf(date, sizeof date, "%04u%02u%02u", unsigned(exam.wYear), unsigned(exam.wMonth), unsigned(exam.wDay));
    EXPECT_EQ(tag(DCM_StudyDate), date);
    std::snprintf(date, sizeof date, "%04u%02u%02u", unsigned(born.wYear), unsigned(born.wMonth), unsigned(born.wDay));
    EXPECT_EQ(tag(DCM_PatientBirthDate), date);
    MakeSifValue(&info).Free();
  }
}

// Every image is a valid secondary-capture object for an independent
// validator (dicom3tools' dciodvfy): it reports no error, nor a warning.
TEST_F(SampleDisc, ImagesPassTheDicomValidator) {
  if (::access("/usr/bin/dciodvfy", X_OK) != 0) GTEST_SKIP() << "dciodvfy (dicom3tools) is not installed";
  const fs::path disc = root_ / "disc";
  const MakerRun run = Maker("--output " + disc.string() + " --studies 3 --series 1 --images 2 --quiet");
  ASSERT_EQ(run.status, 0) << run.err;
  int checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(disc / "data")) {
    if (entry.path().extension() != ".dcm") continue;
    const std::string report = (root_ / "dciodvfy.txt").string();
    std::system(("/usr/bin/dciodvfy '" + entry.path().string() + "' >'" + report + "' 2>&1").c_str());
    const std::string text = Slurp(report);
    EXPECT_EQ(text.find("Error"), std::string::npos) << entry.path() << ":\n" << text;
    EXPECT_EQ(text.find("Warning"), std::string::npos) << entry.path() << ":\n" << text;
    ++checked;
  }
  EXPECT_EQ(checked, 6);
}

// A folder that holds anything is refused (a smaller disc written over a larger
// one would keep the old studies); --force replaces it whole.
TEST_F(SampleDisc, AFolderThatIsNotEmptyIsReplacedOnlyWithForce) {
  const fs::path disc = root_ / "disc";
  const MakerRun first = Maker("--output " + disc.string() + " --studies 3 --quiet");
  ASSERT_EQ(first.status, 0) << first.err;
  std::ofstream(disc / "notes.txt") << "mine";
  const MakerRun refused = Maker("--output " + disc.string() + " --studies 1");
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err,
            "ZekSampleDisc: the output folder " + disc.string() + " is not empty (--force replaces it)\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(fs::exists(disc / "data" / "1003" / "StudyInf.sif"));
  EXPECT_TRUE(fs::exists(disc / "notes.txt"));

  const MakerRun forced = Maker("--output " + disc.string() + " --studies 1 --force");
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out.rfind("Wrote 1 studies with 8 DICOM images into ", 0), 0u) << forced.out;
  EXPECT_TRUE(fs::exists(disc / "data" / "1001" / "StudyInf.sif"));
  EXPECT_FALSE(fs::exists(disc / "data" / "1002"));
  EXPECT_FALSE(fs::exists(disc / "notes.txt"));

  // Never the home folder (here the test's own folder stands for it).
  const MakerRun guarded = Maker("--output " + root_.string() + " --force --quiet", "HOME=" + root_.string() + " ");
  EXPECT_EQ(guarded.status, 2);
  EXPECT_EQ(guarded.err, "ZekSampleDisc: --force does not replace " + root_.string() + "\n");
  EXPECT_TRUE(fs::exists(root_ / "disc" / "data" / "1001"));

  // An empty folder is used as it is.
  fs::create_directories(root_ / "empty");
  EXPECT_EQ(Maker("--output " + (root_ / "empty").string() + " --quiet").status, 0);
}

// --force never empties a folder it was not named: not one a link leads to
// (however the name is written, "link/.." too, which the kernel takes as the
// parent of the link's target), nor one that holds the home folder.
TEST_F(SampleDisc, ForceReplacesOnlyTheNamedFolder) {
  const std::string home = "HOME=" + (root_ / "users" / "me").string() + " ";
  for (const std::string& output : {(root_ / "link").string(), (root_ / "link").string() + "/",
                                    (root_ / "link").string() + "/.", (root_ / "users").string(),
                                    (root_ / "users").string() + "/", (root_ / "users" / "me").string() + "/.",
                                    (root_ / "deeplink").string() + "/..", (root_ / "users" / "me").string() + "/.."}) {
    for (const char* folder : {"target", "deep/target"}) {
      fs::create_directories(root_ / folder);
      std::ofstream(root_ / folder / "keep.txt") << "theirs";
    }
    if (!fs::is_symlink(root_ / "link")) fs::create_directory_symlink(root_ / "target", root_ / "link");
    if (!fs::is_symlink(root_ / "deeplink")) fs::create_directory_symlink(root_ / "deep/target", root_ / "deeplink");
    fs::create_directories(root_ / "users" / "me");
    std::ofstream(root_ / "users" / "me" / "keep.txt") << "mine";
    const MakerRun run = Maker("--output " + output + " --force --quiet", home);
    EXPECT_EQ(run.status, 2) << output;
    EXPECT_EQ(run.err.rfind("ZekSampleDisc: ", 0), 0u) << output << ": " << run.err;
    for (const char* kept : {"target/keep.txt", "deep/target/keep.txt", "users/me/keep.txt"})
      EXPECT_TRUE(fs::exists(root_ / kept)) << output << ": " << kept;
  }
}

TEST_F(SampleDisc, HelpShowsTheDefaults) {
  const MakerRun help = Maker("--help");
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--studies", "--series", "--images", "--force"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  const size_t studies = help.out.find("--studies");
  const size_t series = help.out.find("--series");
  const size_t images = help.out.find("--images");
  EXPECT_NE(help.out.find("=3", studies), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("=2", series), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("=4", images), std::string::npos) << help.out;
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
  // Its staging medium is left in its temporary folder, and the next maker
  // removes it, and nothing that only looks like one: the live staging folder
  // of a maker in another pid namespace (its pid means nothing here, its lock
  // is held), a user's folders and a file in the maker's name.
  const std::vector<std::string> killed = Stagings();
  ASSERT_EQ(killed.size(), 1u);
  const std::string dead = std::to_string(pid);
  const std::vector<std::string> others = {"zek-sample-disc-" + dead + "-Live01", "zek-sample-disc-" + dead + "-12",
                                           "zek-sample-disc-2023-12", "zek-sample-disc-" + dead + "-backup7"};
  for (const std::string& name : others) {
    fs::create_directories(Temp() / name / "data");
    std::ofstream(Temp() / name / "data/StudyInf.sif") << "x";
  }
  std::ofstream(Temp() / ("zek-sample-disc-" + dead + "-File01")) << "x";
  const int live = ::open((Temp() / others[0]).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  const MakerRun next = Maker("--output " + (root_ / "next").string() + " --studies 1 --series 1 --images 1 --quiet");
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_FALSE(fs::exists(Temp() / killed[0]));
  for (const std::string& name : others) EXPECT_TRUE(fs::exists(Temp() / name / "data/StudyInf.sif")) << name;
  EXPECT_TRUE(fs::exists(Temp() / ("zek-sample-disc-" + dead + "-File01")));
  ::close(live);
  for (const std::string& name : others) fs::remove_all(Temp() / name);
  fs::remove(Temp() / ("zek-sample-disc-" + dead + "-File01"));
  EXPECT_EQ(Stagings(), std::vector<std::string>{});
}
