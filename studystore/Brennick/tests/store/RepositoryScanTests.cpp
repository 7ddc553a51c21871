// Scanning the data folder, loading study files, and the two path rules.
#include "FileSystemCalls.h"
#include "StoreTestMedia.h"
#include <failing_calls.h>
#include <zek/testing/folder_read.h>
#include <algorithm>
#include <cerrno>
#include <exception>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <map>
#include <optional>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace store_test;

namespace {

class RepositoryScan : public ::testing::Test {
 protected:
  void SetUp() override { SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data())); }
  void TearDown() override { UnsetEnv(u"ZEK_HOOK_DATA_PATH"); }
  // The first call that needs the studies lists the data folder: a question
  // about a study not on the disc lists it and reads no study.
  static void ListTheDisc(CStudyStorageRepository& repo) {
    int32_t status = 0;
    try {
      repo.GetStudyStatus(999999, &status);
    } catch (const std::runtime_error&) {
    }
  }
  std::vector<int32_t> Ids(CStudyStorageRepository& repo) {
    int32_t count = -1;
    int32_t* ids = nullptr;
    repo.GetStudyIds(&count, &ids);
    std::vector<int32_t> out(ids, ids + count);
    CoTaskMemFree(ids);
    return out;
  }
  void WriteStudies(std::vector<media::Study> studies) {
    media::Medium m;
    m.studies = std::move(studies);
    media::WriteMedium(tmp.data(), m);
  }
  TempFolder tmp;
};

// While it lives, every new descriptor fails with EMFILE (a busy server).
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::atoi(e.path().filename().c_str()));
    rlimit few = saved_;
    few.rlim_cur = static_cast<rlim_t>(highest) + 8;
    setrlimit(RLIMIT_NOFILE, &few);
    for (int fd; (fd = dup(0)) >= 0;) held_.push_back(fd);
  }
  ~DescriptorsExhausted() {
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

TEST(StudyFolderNames, ReadAsASigned32BitNumberAboveZero) {
  const struct {
    std::u16string name;
    int32_t id;  // 0: does not count
  } cases[] = {{u"12abc", 12}, {u"007", 7}, {u"7", 7}, {u" 9", 9}, {u"+4", 4}, {u"2147483647", 2147483647},
               {u"0", 0},      {u"-3", 0},  {u"-0", 0}, {u"abc", 0}, {u".", 0}, {u"..", 0},
               {u"4294967296", 0}, {u"2147483648", 0}, {u"", 0}};
  for (const auto& c : cases) {
    int32_t id = 0;
    const bool counts = store_path::ParseStudyFolderName(c.name, &id);
    EXPECT_EQ(counts, c.id != 0) << zek::Utf16ToUtf8(c.name);
    if (counts) {
      EXPECT_EQ(id, c.id) << zek::Utf16ToUtf8(c.name);
    }
  }
}

TEST(StudyPaths, PrefixIsJoinedAndFixedFieldsAreCut) {
  EXPECT_EQ(store_path::MakePathAbsolute(u"D:\\DATA\\42\\", u"IMG0001\\I0000001", true),
            u"D:\\DATA\\42\\IMG0001\\I0000001");
  EXPECT_EQ(store_path::MakePathAbsolute(u"D:\\DATA\\42\\", u"", true), u"");
  const std::u16string longName(300, u'x');
  EXPECT_EQ(store_path::MakePathAbsolute(u"D:\\DATA\\42\\", longName, true).size(), 254u);
  EXPECT_EQ(store_path::MakePathAbsolute(u"D:\\DATA\\42\\", longName, false).size(), 311u);
  EXPECT_EQ(store_path::NativeSeparators(u"/d/42\\IMG0001\\I1"), u"/d/42/IMG0001/I1");
}

TEST(StudyPaths, OnlyRelativePathsInsideTheFolderAreSafe) {
  const struct {
    std::u16string path;
    bool safe;
  } cases[] = {{u"IMG0001\\I0000001", true}, {u"", true}, {u"a/b", true}, {u"..a\\b", true},
               {u"..\\..\\etc\\passwd", false}, {u"IMG\\..\\..\\x", false}, {u"..", false},
               {u"/etc/passwd", false}, {u"\\x\\y", false}, {u"C:\\x", false}, {u"c:x", false},
               {std::u16string(u"a\0b", 3), false}};
  for (const auto& c : cases) EXPECT_EQ(store_path::IsSafeRelativePath(c.path), c.safe) << zek::Utf16ToUtf8(c.path);
}

TEST_F(RepositoryScan, DecoyFoldersAreIgnored) {
  media::Medium m;
  for (const char16_t* folder : {u"12abc", u"007", u"7"}) {
    media::Study s = SmallStudy(0);
    s.folder = folder;
    s.id = store_path::ParseStudyFolderName(folder, &s.id) ? s.id : 0;
    m.studies.push_back(s);
  }
  media::Study upper = SmallStudy(8);
  upper.studyFileName = u"STUDYINF.SIF";  // names on a disc are found whatever their case
  m.studies.push_back(upper);
  for (const char16_t* folder : {u"0", u"-3", u"abc", u"4294967296"}) {
    media::Study s = SmallStudy(3);
    s.folder = folder;
    m.studies.push_back(s);
  }
  media::Study noFile = SmallStudy(5);
  noFile.writeStudyFile = false;
  noFile.script = media::Script{};
  m.studies.push_back(noFile);
  media::WriteMedium(tmp.data(), m);

  CStudyStorageRepository repo;
  EXPECT_EQ(Ids(repo), (std::vector<int32_t>{7, 8, 12}));
  EXPECT_EQ(zek::Utf16ToUtf8(repo.dataFolder()), tmp.data());
  // The only ScriptInf.sif stands in a folder without a study file: not used.
  EXPECT_TRUE(repo.scriptFile().empty());
}

// The data folder's listing cut by a read error (a failing disc) is not the
// disc's study list: the store lists no study rather than the few read before
// the error, and a store opened again reads the whole folder.
// The first listing of the data folder is cut by an error: what it read is not
// the disc, and the next call lists the folder again.
TEST_F(RepositoryScan, AListingCutByAReadErrorIsReadAgainNotKeptAsTheDisc) {
  std::vector<media::Study> studies;
  for (int32_t id = 1; id <= 20; ++id) studies.push_back(SmallStudy(id));
  WriteStudies(studies);
  zek::testing::FailFolderReadOnce(EIO, 6);
  {
    CStudyStorageRepository cut;
    EXPECT_EQ(Ids(cut).size(), 20u) << "a part of the disc was kept as all of it";
  }
  zek::testing::FailFolderReadOnce(0);
  CStudyStorageRepository whole;
  EXPECT_EQ(Ids(whole).size(), 20u);
}

// Names in upper case, as a disc shows them, looked up in another case: one
// read of a folder fails, each read in turn, and no study is lost from the
// list for it (the look-up's cut listing says nothing of absence).
TEST_F(RepositoryScan, OneFailedFolderReadOnAnUpperCaseDiscLosesNoStudy) {
  media::Medium m;
  for (int32_t id = 1; id <= 3; ++id) {
    media::Study s = SmallStudy(id);
    s.studyFileName = u"STUDYINF.SIF";
    m.studies.push_back(s);
  }
  for (unsigned after = 0; after < 40; ++after) {
    // A fresh folder each time: no index of an earlier round answers.
    const std::string disc = tmp.data() + "d" + std::to_string(after) + "/";
    std::filesystem::create_directories(disc);
    media::WriteMedium(disc, m);
    SetEnv(u"ZEK_HOOK_DATA_PATH", W(disc));
    zek::testing::FailFolderReadOnce(EIO, after);
    std::vector<int32_t> ids;
    {
      CStudyStorageRepository repo;
      ids = Ids(repo);
    }
    zek::testing::FailFolderReadOnce(0);
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3})) << "one read failing after " << after << " entries";
  }
}

// A study folder whose entry cannot be read once (EIO on a scratched disc) is
// not skipped as absent. (The walk lists the data folder by names and looks at
// each study folder itself; see AStudyFolderThatCannotBeListedHidesNoOtherStudy.)
TEST_F(RepositoryScan, AStudyFolderThatCannotBeReadIsNotSkippedAsAbsent) {
  WriteStudies({SmallStudy(1), SmallStudy(2), SmallStudy(3)});
  zek::testing::FailPathRead("/2", EIO);
  std::vector<int32_t> ids;
  {
    CStudyStorageRepository repo;
    ids = Ids(repo);
  }
  zek::testing::FailPathRead({}, 0);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(RepositoryScan, VersionWords) {
  const struct {
    uint32_t version;
    const char* text;  // "" loads
  } cases[] = {{0, ""},
               {1, ""},
               {2, "Vandor version 1 cannot parse metadata saved by version 2\n"},
               {0xFFFFFFFFu, "Vandor version 1 cannot parse metadata saved by version 4294967295\n"}};
  media::Medium m;
  for (size_t i = 0; i < std::size(cases); ++i) {
    media::Study s = SmallStudy(int32_t(i + 1));
    s.file.version = cases[i].version;
    m.studies.push_back(s);
  }
  media::WriteMedium(tmp.data(), m);
  CStudyStorageRepository repo;
  for (size_t i = 0; i < std::size(cases); ++i) {
    tagVyKStudy study{};
    EXPECT_EQ(FailureText([&] { repo.GetStudyWithId(int32_t(i + 1), &study); }), cases[i].text) << cases[i].version;
    MakeSifValue(&study).Free();
  }
}

TEST_F(RepositoryScan, TruncatedStudyFilesFailAndAreReadAgainNextTime) {
  media::Study s = SmallStudy(3);
  const size_t size = media::EncodeStudy(s).size();
  const std::string path = tmp.data() + "3/StudyInf.sif";
  const std::string noVersion = "Failed to retrieve version for study 3 from file " + path + "\n";
  const std::string noRecord = "Failed to retrieve study 3 from file " + path + "\n";
  const struct {
    size_t at;
    std::string text;
  } cases[] = {{0, noVersion}, {3, noVersion}, {4, noRecord}, {5, noRecord}, {100, noRecord}, {size - 1, noRecord}};
  for (const auto& c : cases) {
    s.file.truncateAt = c.at;
    WriteStudies({s});
    const long live = zek::testing::LiveComBlocks();
    {
      CStudyStorageRepository repo;
      for (int round = 0; round < 2; ++round) {
        int32_t status = -1;
        EXPECT_EQ(FailureText([&] { repo.GetStudyStatus(3, &status); }), c.text) << c.at;
        // The walks leave it out instead of failing.
        EXPECT_EQ(Ids(repo), std::vector<int32_t>{}) << c.at;
      }
    }
    EXPECT_EQ(zek::testing::LiveComBlocks(), live) << c.at;
  }
}

// A disc of five studies, one truncated (a scratched disc): every walk answers
// the other four, the damaged one is named in one warning line however often the
// walks run, and a question about it alone still fails with its reason.
TEST_F(RepositoryScan, OneUnreadableStudyIsLeftOutOfTheWalksWithOneWarning) {
  std::vector<media::Study> studies;
  for (int32_t id = 1; id <= 5; ++id) {
    media::Study s = SmallStudy(id, id == 4 ? 200 : 100);
    s.procedureTypes = {{uint32_t(10 + id), u"P" + W(std::to_string(id)), u""}};
    studies.push_back(s);
  }
  studies[2].file.truncateAt = 10;  // study 3
  WriteStudies(studies);
  std::vector<std::pair<uint32_t, std::u16string>> lines;
  SetStoreTraceSink([&](uint32_t category, const std::u16string& text) {
    if (category == 2) lines.emplace_back(category, text);  // warnings
  });
  {
    CStudyStorageRepository repo;
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(Ids(repo), (std::vector<int32_t>{1, 2, 4, 5}));
      int32_t count = 0;
      tagVyKProcedureType* types = nullptr;
      ASSERT_EQ(FailureText([&] { repo.GetAllProcedureTypes(&count, &types); }), "");
      std::vector<uint32_t> typeIds;
      for (int32_t i = 0; i < count; ++i) typeIds.push_back(types[i].pkProcedureTypeId_);
      EXPECT_EQ(typeIds, (std::vector<uint32_t>{11, 12, 14, 15}));
      CoTaskMemFree(types);
      tagVyKStudy* records = nullptr;
      ASSERT_EQ(FailureText([&] { repo.GetStudiesForPatientId(100, &count, &records); }), "");
      EXPECT_EQ(count, 3);
      FreeArray(uint32_t(count), &records);
      tagVyKPatient patient{};  // an unknown id walks every study
      EXPECT_EQ(FailureText([&] { repo.GetPatientWithId(999, &patient); }), "");
      tagVyKStudy study{};
      EXPECT_EQ(FailureText([&] { repo.GetStudyWithId(3, &study); }),
                "Failed to retrieve study 3 from file " + tmp.data() + "3/StudyInf.sif\n");
    }
  }
  SetStoreTraceSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, 2u);
  EXPECT_EQ(lines[0].second, u"Study 3 cannot be read and is left out of the study lists: Failed to retrieve study 3 "
                             u"from file " + W(tmp.data()) + u"3/StudyInf.sif");
}

// A read that failed (the file briefly missing while a disc settles, no
// descriptor left) is no verdict on the study: the next walk reads it again.
TEST_F(RepositoryScan, AStudyWhoseReadFailedIsReadAgainAtTheNextWalk) {
  const std::string file = tmp.data() + "2/StudyInf.sif";
  const std::string aside = tmp.data() + "2/aside";
  // Missing through the whole call (read again twice after pauses), the file
  // is judged gone and the list answered without it; no descriptor left says
  // nothing of the study: the list fails.
  const struct {
    const char* what;
    bool exhaust;
    std::string first;
  } cases[] = {{"file briefly missing", false, ""}, {"no descriptor left", true, "could not all be read"}};
  SetStoreTraceSink([](uint32_t, const std::u16string&) {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(tmp.data());
    WriteStudies({SmallStudy(1), SmallStudy(2), SmallStudy(3)});
    CStudyStorageRepository repo;
    ListTheDisc(repo);
    std::string first;
    if (c.exhaust) {
      // The failure is looked at once descriptors are back: the sanitizers'
      // checks of an object need one.
      std::exception_ptr failed;
      {
        DescriptorsExhausted busy;
        try {
          Ids(repo);
        } catch (...) {
          failed = std::current_exception();
        }
      }
      first = FailureText([&] {
        if (failed) std::rethrow_exception(failed);
      });
    } else {
      ASSERT_EQ(std::rename(file.c_str(), aside.c_str()), 0);
      first = FailureText([&] { Ids(repo); });
      ASSERT_EQ(std::rename(aside.c_str(), file.c_str()), 0);
    }
    EXPECT_EQ(first.empty(), c.first.empty()) << first;
    EXPECT_NE(first.find(c.first), std::string::npos) << first;
    EXPECT_EQ(Ids(repo), (std::vector<int32_t>{1, 2, 3}));
    int32_t count = 0;
    tagVyKStudy* records = nullptr;
    ASSERT_EQ(FailureText([&] { repo.GetStudiesForPatientId(100, &count, &records); }), "");
    EXPECT_EQ(count, 3);
    FreeArray(uint32_t(count), &records);
  }
  SetStoreTraceSink(nullptr);
}

// A listing of the data folder that failed when the store was made (no
// descriptor left), and a session file briefly missing then, are looked for
// again: a call while the listing still fails fails, and answers no empty disc.
TEST_F(RepositoryScan, AFailedFirstScanIsMadeAgainAtTheNextCall) {
  media::Medium m;
  for (int32_t id = 1; id <= 3; ++id) m.studies.push_back(SmallStudy(id));
  m.session = media::Session{};
  media::WriteMedium(tmp.data(), m);
  const std::string session = tmp.data() + "SessionInf.sif";
  const std::string aside = tmp.data() + "aside";
  ASSERT_EQ(std::rename(session.c_str(), aside.c_str()), 0);
  SetStoreTraceSink([](uint32_t, const std::u16string&) {});
  // The sanitizers' first check of a type probes memory through a pipe, which
  // needs descriptors: the store's failure is made once before they run out.
  {
    CStudyStorageRepository warm;
    int32_t status = 0;
    FailureText([&] { warm.GetStudyStatus(99, &status); });
  }
  std::optional<CStudyStorageRepository> repo;
  std::string whileBusy;
  {
    DescriptorsExhausted busy;
    repo.emplace();
    whileBusy = FailureText([&] { Ids(*repo); });
  }
  SetStoreTraceSink(nullptr);
  EXPECT_EQ(whileBusy, "The data folder " + tmp.data() + " could not be listed; it is tried again at the next call.\n");
  ASSERT_EQ(std::rename(aside.c_str(), session.c_str()), 0);
  EXPECT_EQ(Ids(*repo), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(zek::Utf16ToUtf8(repo->dataFolder()), tmp.data());
  int32_t value = -1;
  EXPECT_EQ(FailureText([&] { repo->GetUseExamTime(&value); }), "");
  EXPECT_EQ(zek::Utf16ToUtf8(repo->sessionFile()), session);
}

TEST_F(RepositoryScan, AStoredIdOtherThanTheFolderIsRefused) {
  media::Study odd = SmallStudy(5);
  odd.storedId = 6;
  WriteStudies({odd, SmallStudy(6)});
  const long live = zek::testing::LiveComBlocks();
  {
    CStudyStorageRepository repo;
    const std::string text = "Study file " + tmp.data() + "5/StudyInf.sif holds study 6 instead of study 5\n";
    for (int round = 0; round < 2; ++round) {
      tagVyKStudy study{};
      EXPECT_EQ(FailureText([&] { repo.GetStudyWithId(5, &study); }), text);
      EXPECT_EQ(Ids(repo), std::vector<int32_t>{6});  // the walks leave it out
    }
    // Study 6 of its own folder is untouched by the other file.
    tagVyKStudy study{};
    EXPECT_EQ(FailureText([&] { repo.GetStudyWithId(6, &study); }), "");
    EXPECT_EQ(study.pkStudyId_, 6u);
    MakeSifValue(&study).Free();
  }
  EXPECT_EQ(zek::testing::LiveComBlocks(), live);
}

TEST_F(RepositoryScan, StoredPathsBecomeNativePathsUnderTheStudyFolder) {
  media::Study s = SmallStudy(42);
  s.images = {{u"s1", u"IMG0001\\I0000001", u"u1"}, {u"s2", u"", u"u2"}, {u"s3", std::u16string(300, u'x'), u""}};
  s.flags = {{u"s1", u"IMG0001\\I0000001", u"u1", 3}};
  s.presentations = {{media::NumberedGuid(1), u"p", u"PRES\\p1.xml", u"", u"PRES\\s.css"}};
  s.bookmarks = {{media::NumberedGuid(2), u"b", u"BKM\\b1.bkm"}};
  s.seqOrderFile = u"SEQ\\order.txt";
  s.metadataPath = u"SEQ\\meta";
  WriteStudies({s});
  CStudyStorageRepository repo;
  const std::u16string folder = W(tmp.data()) + u"42/";
  StudyInfo* info = nullptr;
  {
    StudyStorageRepositoryLock guard;
    info = repo.GetStudyInfo(42);
  }
  EXPECT_EQ(std::u16string(info->pII_[0].sImageFilePath_), folder + u"IMG0001/I0000001");
  EXPECT_EQ(std::u16string(info->pII_[1].sImageFilePath_), u"");
  EXPECT_EQ(std::u16string(info->pII_[2].sImageFilePath_), u"");  // too long once absolute: never cut
  EXPECT_EQ(std::u16string(info->pII_[0].sImageFileUid_), u"u1");
  EXPECT_EQ(std::u16string(info->pFlags_[0].sImageFilePath_), folder + u"IMG0001/I0000001");
  EXPECT_EQ(std::u16string(info->pSPI_[0].fileInfo_.StudyPresentationFileName_), folder + u"PRES/p1.xml");
  EXPECT_EQ(info->pSPI_[0].fileInfo_.annotationFileName_, nullptr);
  EXPECT_EQ(std::u16string(info->pSPI_[0].fileInfo_.styleFileName_), folder + u"PRES/s.css");
  EXPECT_EQ(std::u16string(info->pBookmarks_[0].exAttrib_.bkFileName_), folder + u"BKM/b1.bkm");
  EXPECT_EQ(std::u16string(info->seqOrderFileLocation_.sFilePath_), folder + u"SEQ/order.txt");
  EXPECT_EQ(std::u16string(info->seqFileInfo_.metadataPath_), folder + u"SEQ/meta");
  EXPECT_EQ(std::u16string(info->seqFileInfo_.sequencePath_), u"");
}

// A look at a stored path's folders that fails (EIO on a series folder, or on
// the data folder's real path) judges no path: the study is not kept with its
// paths dropped as leading out, and the next call or walk reads it again.
TEST_F(RepositoryScan, AFailedCheckOfTheStoredPathsIsMadeAgainAtTheNextCall) {
  WriteStudies({SmallStudy(1), SmallStudy(2)});
  for (const char* id : {"1", "2"}) std::filesystem::create_directories(tmp.data() + id + "/IMG0001");
  const std::u16string image = W(tmp.data()) + u"2/IMG0001/I0000001";
  std::u16string path;
  auto imageOf2 = [&](CStudyStorageRepository& repo) {
    uint32_t count = 0;
    tagVyKBSImageInfo* images = nullptr;
    path.clear();
    const std::string failure = FailureText([&] { repo.GetImageInfoForStudy(2, &count, &images); });
    if (count > 0) path = images[0].sImageFilePath_;
    FreeArray(count, &images);
    return failure;
  };
  {
    SCOPED_TRACE("a series folder");
    StoreJudgingAtOnce repo;
    FailLooksAt(tmp.data() + "2/IMG0001", EIO, 0, 1);
    EXPECT_NE(imageOf2(repo).find("could not be checked (Input/output error); it is read again"), std::string::npos);
    EXPECT_EQ(imageOf2(repo), "");
    EXPECT_EQ(path, image);
  }
  {
    SCOPED_TRACE("the data folder's real path, during a walk");
    StoreJudgingAtOnce repo;
    ListTheDisc(repo);
    // The study whose check failed is read again in the same call, once the
    // drive was seen reading (study 2's file read past the cache).
    FailLooksAt(tmp.data(), EIO, 0, 1);
    EXPECT_EQ(Ids(repo), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(Ids(repo), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(imageOf2(repo), "");
    EXPECT_EQ(path, image);
  }
  FailLooksAt({}, 0, 0, 0);
}

// The scan's check that a study folder stays inside the data folder failing
// (EIO on its third look: the scan's lstat and real path go through) is no
// verdict that it leads out: the walks look at it again.
TEST_F(RepositoryScan, AFailedCheckOfAStudyFolderIsNoVerdictThatItLeadsOut) {
  WriteStudies({SmallStudy(1), SmallStudy(2), SmallStudy(3)});
  FailLooksAt(tmp.data() + "2", EIO, 2, 1);
  std::vector<std::u16string> lines;
  SetStoreTraceSink([&](uint32_t category, const std::u16string& text) {
    if (category == 2) lines.push_back(text);
  });
  CStudyStorageRepository repo;
  FailLooksAt({}, 0, 0, 0);
  EXPECT_EQ(Ids(repo), (std::vector<int32_t>{1, 2, 3}));
  SetStoreTraceSink(nullptr);
  for (const std::u16string& line : lines) EXPECT_EQ(line.find(u"leads out"), std::u16string::npos) << zek::Utf16ToUtf8(line);
}

// A look that once does not find what the listing (or a real path) just found
// (a medium settling) failed, as with EIO: no study, nor the disc, is taken
// for absent or for leading out, and the first list is whole.
TEST_F(RepositoryScan, ALookThatOnceMissesAListedFolderIsNoVerdict) {
  WriteStudies({SmallStudy(1), SmallStudy(2), SmallStudy(3)});
  const struct {
    const char* what;
    std::string path;
    unsigned skip;
  } looks[] = {
      {"the study folder's entry", tmp.data() + "2", 0},
      {"the study folder's real path", tmp.data() + "2", 1},
      {"the study folder's check that it stays inside", tmp.data() + "2", 2},
      {"the data folder's listing after its real path", tmp.data(), 1},
      {"the data folder's real path in a study folder's check", tmp.data(), 2},
  };
  for (const auto& look : looks) {
    SCOPED_TRACE(look.what);
    std::vector<std::u16string> lines;
    SetStoreTraceSink([&](uint32_t category, const std::u16string& text) {
      if (category == 2) lines.push_back(text);
    });
    CStudyStorageRepository repo(kDiscMetadataBudgetBytes, kStoreCallPatience, std::chrono::milliseconds(20));
    FailLooksAt(look.path, ENOENT, look.skip, 1);
    std::vector<int32_t> ids;
    EXPECT_EQ(FailureText([&] { ids = Ids(repo); }), "");
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));
    FailLooksAt({}, 0, 0, 0);
    SetStoreTraceSink(nullptr);
    for (const std::u16string& line : lines) EXPECT_EQ(line.find(u"leads out"), std::u16string::npos) << zek::Utf16ToUtf8(line);
  }
}

// The same for each look of a study folder in turn, on a disc whose study
// files are named in upper case: their look-up lists the folder too.
TEST_F(RepositoryScan, ALookThatOnceMissesAListedFolderOnAnUpperCaseDiscIsNoVerdict) {
  media::Medium m;
  for (int32_t id = 1; id <= 3; ++id) {
    media::Study s = SmallStudy(id);
    s.studyFileName = u"STUDYINF.SIF";
    m.studies.push_back(s);
  }
  media::WriteMedium(tmp.data(), m);
  for (unsigned skip = 0; skip < 8; ++skip) {
    CStudyStorageRepository repo(kDiscMetadataBudgetBytes, kStoreCallPatience, std::chrono::milliseconds(20));
    FailLooksAt(tmp.data() + "2", ENOENT, skip, 1);
    PathsFailedSinceLastAsked();
    std::vector<int32_t> ids;
    EXPECT_EQ(FailureText([&] { ids = Ids(repo); }), "") << "look " << skip;
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3})) << "look " << skip;
    EXPECT_EQ(PathsFailedSinceLastAsked(), 1u) << "look " << skip << " was not made";
    FailLooksAt({}, 0, 0, 0);
  }
}

// A listed study folder that no look finds again is judged as one failing
// with EIO: left out of the lists once it failed its reads, and said so.
TEST_F(RepositoryScan, AListedFolderNeverFoundAgainIsJudgedLikeAFailingOne) {
  WriteStudies({SmallStudy(1), SmallStudy(2), SmallStudy(3)});
  std::vector<std::u16string> lines;
  SetStoreTraceSink([&](uint32_t category, const std::u16string& text) {
    if (category == 2) lines.push_back(text);
  });
  CStudyStorageRepository repo(kDiscMetadataBudgetBytes, kStoreCallPatience, std::chrono::milliseconds(20));
  FailLooksAt(tmp.data() + "2", ENOENT, 0, 1000000);
  std::vector<int32_t> ids;
  EXPECT_EQ(FailureText([&] { ids = Ids(repo); }), "");
  FailLooksAt({}, 0, 0, 0);
  SetStoreTraceSink(nullptr);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 3}));
  int noted = 0;
  for (const std::u16string& line : lines) noted += line.rfind(u"Study folder " + W(tmp.data()) + u"2 still cannot be read", 0) == 0;
  EXPECT_EQ(noted, 1);
}

// A study found in folder "007" has its paths under that folder, not "7/".
TEST_F(RepositoryScan, StoredPathsStayUnderTheFolderTheStudyWasReadFrom) {
  media::Study s = SmallStudy(7);
  s.folder = u"007";
  WriteStudies({s});
  CStudyStorageRepository repo;
  uint32_t count = 0;
  tagVyKBSImageInfo* images = nullptr;
  ASSERT_EQ(FailureText([&] { repo.GetImageInfoForStudy(7, &count, &images); }), "");
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::u16string(images[0].sImageFilePath_), W(tmp.data()) + u"007/IMG0001/I0000001");
  FreeArray(count, &images);
}

TEST_F(RepositoryScan, PathsLeavingTheStudyFolderAreDroppedWithOneTraceLine) {
  media::Study s = SmallStudy(4);
  s.images = {{u"a", u"..\\..\\etc\\passwd", u""}, {u"b", u"/etc/passwd", u""}, {u"c", u"IMG\\ok", u""}};
  s.bookmarks = {{media::NumberedGuid(1), u"b", u"C:\\Windows\\x"}};
  s.seqOrderFile = u"SEQ\\..\\..\\..\\x";
  WriteStudies({s});
  std::vector<std::u16string> lines;
  SetStoreTraceSink([&](uint32_t, const std::u16string& text) { lines.push_back(text); });
  CStudyStorageRepository repo;
  uint32_t count = 0;
  tagVyKBSImageInfo* images = nullptr;
  repo.GetImageInfoForStudy(4, &count, &images);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(std::u16string(images[0].sImageFilePath_), u"");
  EXPECT_EQ(std::u16string(images[1].sImageFilePath_), u"");
  EXPECT_EQ(std::u16string(images[2].sImageFilePath_), W(tmp.data()) + u"4/IMG/ok");
  FreeArray(count, &images);
  tagBookmarkAttributes* bookmark = nullptr;
  repo.GetBookmark(4, media::NumberedGuid(1), &bookmark);
  ASSERT_NE(bookmark, nullptr);
  EXPECT_EQ(bookmark->exAttrib_.bkFileName_, nullptr);
  MakeSifValue(bookmark).Free();
  SifFreeMemory(&bookmark);
  SetStoreTraceSink(nullptr);
  size_t studyLines = 0;
  for (const auto& l : lines) studyLines += l.find(u"Study 4 holds file paths outside its folder") == 0;
  EXPECT_EQ(studyLines, 1u);
}

// A folder below the study folder (a series folder, a bookmark folder) that
// leads out of the medium: every path through it is left empty with one
// warning line for the study, and the rest of the study is served.
TEST_F(RepositoryScan, PathsThroughLinksOutOfTheDataFolderAreDroppedWithOneTraceLine) {
  media::Study s = SmallStudy(5);
  s.images = {{u"a", u"IMG0001\\I0000001", u""}, {u"b", u"IMG0002\\I0000001", u""}, {u"c", u"IMG0003\\I0000001", u""},
              {u"d", u"IMG0004\\I0000001", u""}, {u"e", u"IMG0005\\I0000001", u""}};
  s.presentations = {{media::NumberedGuid(1), u"p", u"IMG0001\\p.xml", u"", u"PRES\\s.css"}};
  s.bookmarks = {{media::NumberedGuid(2), u"b", u"IMG0001\\b.bkm"}, {media::NumberedGuid(3), u"c", u"BKM\\c.bkm"}};
  WriteStudies({s});
  std::filesystem::create_directories(tmp.path() + "/outside");
  std::ofstream(tmp.path() + "/outside/I0000001") << "not of this disc";
  std::filesystem::create_directories(tmp.data() + "5/IMG0002");
  ASSERT_EQ(::symlink((tmp.path() + "/outside").c_str(), (tmp.data() + "5/IMG0001").c_str()), 0);
  ASSERT_EQ(::symlink("IMG0002", (tmp.data() + "5/IMG0003").c_str()), 0);  // stays inside
  ASSERT_EQ(::symlink((tmp.path() + "/nowhere").c_str(), (tmp.data() + "5/IMG0004").c_str()), 0);
  // The disc shows the name in another case; readers match it all the same.
  ASSERT_EQ(::symlink((tmp.path() + "/outside").c_str(), (tmp.data() + "5/img0005").c_str()), 0);
  std::vector<std::u16string> lines;
  SetStoreTraceSink([&](uint32_t category, const std::u16string& text) {
    if (category == 2) lines.push_back(text);
  });
  CStudyStorageRepository repo;
  uint32_t count = 0;
  tagVyKBSImageInfo* images = nullptr;
  repo.GetImageInfoForStudy(5, &count, &images);
  ASSERT_EQ(count, 5u);
  const std::u16string folder = W(tmp.data()) + u"5/";
  EXPECT_EQ(std::u16string(images[0].sImageFilePath_), u"");
  EXPECT_EQ(std::u16string(images[1].sImageFilePath_), folder + u"IMG0002/I0000001");
  EXPECT_EQ(std::u16string(images[2].sImageFilePath_), folder + u"IMG0003/I0000001");
  EXPECT_EQ(std::u16string(images[3].sImageFilePath_), u"");
  EXPECT_EQ(std::u16string(images[4].sImageFilePath_), u"");
  FreeArray(count, &images);
  for (int n : {2, 3}) {
    tagBookmarkAttributes* bookmark = nullptr;
    repo.GetBookmark(5, media::NumberedGuid(n), &bookmark);
    ASSERT_NE(bookmark, nullptr);
    if (n == 2) {
      EXPECT_EQ(bookmark->exAttrib_.bkFileName_, nullptr);
    } else {
      EXPECT_EQ(std::u16string(bookmark->exAttrib_.bkFileName_), folder + u"BKM/c.bkm");
    }
    MakeSifValue(bookmark).Free();
    SifFreeMemory(&bookmark);
  }
  tagStudyPresentationInfo* presentation = nullptr;
  repo.GetStudyPresentation(5, media::NumberedGuid(1), &presentation);
  ASSERT_NE(presentation, nullptr);
  EXPECT_EQ(presentation->fileInfo_.StudyPresentationFileName_, nullptr);
  EXPECT_EQ(std::u16string(presentation->fileInfo_.styleFileName_), folder + u"PRES/s.css");
  MakeSifValue(presentation).Free();
  SifFreeMemory(&presentation);
  SetStoreTraceSink(nullptr);
  EXPECT_EQ(lines, std::vector<std::u16string>{u"Study 5 holds file paths outside its folder; they were left empty."});
}

// A stored image path that fits its 255-character field but not once the data
// folder is put before it is left empty with one line, never cut to the name
// of another file; its neighbours are served whole.
TEST_F(RepositoryScan, PathsTooLongOnceMadeAbsoluteAreLeftEmptyWithOneTraceLine) {
  media::Study s = SmallStudy(6);
  const std::u16string longName = u"IMG0001\\" + std::u16string(240, u'x');
  s.images = {{u"a", longName, u""}, {u"b", u"IMG0002\\I0000001", u""}};
  WriteStudies({s});
  std::vector<std::u16string> lines;
  SetStoreTraceSink([&](uint32_t category, const std::u16string& text) {
    if (category == 2) lines.push_back(text);
  });
  CStudyStorageRepository repo;
  uint32_t count = 0;
  tagVyKBSImageInfo* images = nullptr;
  repo.GetImageInfoForStudy(6, &count, &images);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::u16string(images[0].sImageFilePath_), u"");
  EXPECT_EQ(std::u16string(images[1].sImageFilePath_), W(tmp.data()) + u"6/IMG0002/I0000001");
  FreeArray(count, &images);
  SetStoreTraceSink(nullptr);
  EXPECT_EQ(lines, std::vector<std::u16string>{
                       u"Study 6 holds file paths longer than their field once made absolute; they were left empty."});
}

// A study folder that is a link is not followed, least of all out of the
// medium: its study is skipped with one warning, the others are read.
TEST_F(RepositoryScan, StudyFoldersThatAreLinksAreSkipped) {
  WriteStudies({SmallStudy(1)});
  media::Medium elsewhere;
  elsewhere.studies = {SmallStudy(9), SmallStudy(7)};
  media::WriteMedium(tmp.path() + "/elsewhere/", elsewhere);
  ASSERT_EQ(::symlink((tmp.path() + "/elsewhere/9").c_str(), (tmp.data() + "9").c_str()), 0);
  ASSERT_EQ(::symlink("../elsewhere/7", (tmp.data() + "7").c_str()), 0);
  std::vector<std::u16string> warnings;
  SetStoreTraceSink([&](uint32_t category, const std::u16string& text) {
    if (category == 2) warnings.push_back(text);
  });
  CStudyStorageRepository repo;
  const std::vector<int32_t> ids = Ids(repo);
  SetStoreTraceSink(nullptr);
  EXPECT_EQ(ids, std::vector<int32_t>{1});
  ASSERT_EQ(warnings.size(), 2u);
  for (const std::u16string& line : warnings) EXPECT_NE(line.find(u"leads out of the data folder"), std::u16string::npos);
  uint32_t count = 0;
  tagVyKBSImageInfo* images = nullptr;
  EXPECT_EQ(FailureText([&] { repo.GetImageInfoForStudy(9, &count, &images); }),
            "Could not find the study file for study 9\n");
  EXPECT_EQ(images, nullptr);
}

TEST_F(RepositoryScan, DataFolderVariableUnsetOrUnterminated) {
  media::Medium m;
  m.studies = {SmallStudy(1)};
  m.session = media::Session{};
  media::WriteMedium(tmp.data(), m);
  std::string folderWithoutSeparator = tmp.data();
  folderWithoutSeparator.pop_back();
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional(folderWithoutSeparator)}) {
    if (value) {
      SetEnv(u"ZEK_HOOK_DATA_PATH", W(*value));
    } else {
      UnsetEnv(u"ZEK_HOOK_DATA_PATH");
    }
    std::vector<std::u16string> lines;
    SetStoreTraceSink([&](uint32_t category, const std::u16string& text) {
      if (category == 8) lines.push_back(text);
    });
    CStudyStorageRepository repo;
    EXPECT_TRUE(Ids(repo).empty());
    int32_t examTime = 0;
    EXPECT_EQ(FailureText([&] { repo.GetUseExamTime(&examTime); }),
              "Could not find the session info file SessionInf.sif in the data folder.\n");
    SetStoreTraceSink(nullptr);
    EXPECT_TRUE(repo.dataFolder().empty());
    EXPECT_TRUE(repo.sessionFile().empty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], u"File " + (value ? W(*value) : u"") + u"SessionInf.sif doesn't exist.");
    int32_t status = 0;
    EXPECT_EQ(FailureText([&] { repo.GetStudyStatus(1, &status); }), "Could not find the study file for study 1\n");
    int32_t count = 0;
    tagVyKContext* contexts = nullptr;
    repo.GetAllContexts(&count, &contexts);
    EXPECT_EQ(count, 2);
    CoTaskMemFree(contexts);
  }
}

}  // namespace

namespace {

// Metadata files that are FIFOs, as a crafted USB medium may carry: an ordinary
// open would wait for a writer for ever while holding the store's lock. The
// checks run in a child that an alarm ends if it hangs.
TEST_F(RepositoryScan, MetadataFilesThatAreNotRegularFilesAreUnreadable) {
  media::Study s = SmallStudy(5);
  s.script = media::Script{};
  media::Medium m;
  m.studies = {s};
  m.session = media::Session{};
  media::WriteMedium(tmp.data(), m);
  const std::string study = tmp.data() + "5/StudyInf.sif", script = tmp.data() + "5/ScriptInf.sif",
                    session = tmp.data() + "SessionInf.sif";
  for (const std::string& file : {study, script, session}) {
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(60);
        CStudyStorageRepository repo;
        tagVyKStudy record{};
        int32_t examTime = 0;
        uint32_t count = 0;
        BSTR* modalities = nullptr;
        EXPECT_EQ(FailureText([&] { repo.GetStudyWithId(5, &record); }), "Could not open " + study + " file.\n");
        EXPECT_EQ(FailureText([&] { repo.GetModalities(&count, &modalities); }),
                  "Could not open " + script + " script info file.\n");
        EXPECT_EQ(FailureText([&] { repo.GetUseExamTime(&examTime); }),
                  "Could not open " + session + " session info file.\n");
        const int result = ::testing::Test::HasFailure() ? 1 : 0;
        std::filesystem::remove_all(tmp.path());  // exit skips the fixture's teardown
        std::exit(result);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

// A file beside the studies whose status cannot be read (a scratched disc, for
// good) is that entry's failure: the studies are answered.
TEST_F(RepositoryScan, AnEntryThatCannotBeReadHidesNoStudy) {
  WriteStudies({SmallStudy(1), SmallStudy(2), SmallStudy(3)});
  std::ofstream(tmp.data() + "notes.txt") << "x";
  zek::testing::FailPathRead("/notes.txt", EIO, 1000000);
  std::vector<std::vector<int32_t>> walks;
  std::string direct;
  {
    CStudyStorageRepository repo;
    for (int walk = 0; walk < 2; ++walk) {
      std::vector<int32_t> ids;
      const std::string failure = FailureText([&] { ids = Ids(repo); });
      EXPECT_EQ(failure, "");
      walks.push_back(ids);
    }
    tagVyKStudy study{};
    direct = FailureText([&] { repo.GetStudyWithId(1, &study); });
    MakeSifValue(&study).Free();
  }
  zek::testing::FailPathRead({}, 0);
  EXPECT_EQ(walks, (std::vector<std::vector<int32_t>>{{1, 2, 3}, {1, 2, 3}}));
  EXPECT_EQ(direct, "");
}

// A study folder that cannot be listed (here: one this user may not read, as a
// disc's permissions or another owner can make it) is left out of the walks
// and named in one warning; the other studies are answered, a question about
// it alone fails, and the next walk after it can be read lists it again. Run
// as a user other than root in a child, as root reads every folder.
TEST_F(RepositoryScan, AStudyFolderThatCannotBeListedHidesNoOtherStudy) {
  WriteStudies({SmallStudy(1), SmallStudy(2), SmallStudy(3)});
  const std::string folder = tmp.data() + "2";
  if (geteuid() == 0) {
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path()))
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown(tmp.path().c_str(), 65534, 65534), 0);
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) {
        std::fprintf(stderr, "%s\n", what.c_str());
        ++failures;
      }
    };
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    if (::chmod(folder.c_str(), 0) != 0) _exit(4);
    std::vector<std::pair<uint32_t, std::u16string>> lines;
    SetStoreTraceSink([&](uint32_t category, const std::u16string& text) {
      if (category == 2) lines.emplace_back(category, text);
    });
    {
      StoreJudgingAtOnce repo;
      for (int walk = 0; walk < 2; ++walk) {
        std::vector<int32_t> ids;
        const std::string failure = FailureText([&] { ids = Ids(repo); });
        check(failure.empty() && ids == std::vector<int32_t>{1, 3}, "walk while unreadable: " + failure);
      }
      tagVyKStudy study{};
      check(FailureText([&] { repo.GetStudyWithId(1, &study); }).empty(), "study 1 while 2 is unreadable");
      MakeSifValue(&study).Free();
      const std::string text = FailureText([&] { repo.GetStudyWithId(2, &study); });
      check(text == "The study folder " + folder + " could not be read (Permission denied); it is tried again at the "
                    "next call.\n", "study 2: " + text);
      // Noted once when its look failed, once when it was left out of the lists.
      check(lines.size() == 2, "warnings: " + std::to_string(lines.size()));
      if (::chmod(folder.c_str(), 0700) != 0) _exit(5);
      std::vector<int32_t> ids;
      const std::string failure = FailureText([&] { ids = Ids(repo); });
      check(failure.empty() && ids == std::vector<int32_t>{1, 2, 3}, "walk once readable: " + failure);
    }
    SetStoreTraceSink(nullptr);
    std::fflush(nullptr);
    _exit(failures == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ::chmod(folder.c_str(), 0700);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// A study file read to its end and refused for what it holds stays damaged on
// a disc that does not change: the walks read it once, not at every walk
// (each read may build most of the disc's budget before it fails). A read
// that failed with an error is no verdict: that file is read again.
TEST_F(RepositoryScan, AStudyFileRefusedForItsContentIsReadOnceByTheWalks) {
  media::Study cut = SmallStudy(2);
  cut.file.truncateAt = media::EncodeStudy(cut).size() - 1;
  media::Study version = SmallStudy(3);
  version.file.version = 2;
  media::Study other = SmallStudy(4);
  other.storedId = 7;
  WriteStudies({SmallStudy(1), cut, version, other});
  SetStoreTraceSink([](uint32_t, const std::u16string&) {});
  const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  std::map<int, int32_t> studyOf;
  for (int32_t id : {2, 3, 4})
    studyOf[inotify_add_watch(watcher, (tmp.data() + std::to_string(id) + "/StudyInf.sif").c_str(), IN_OPEN)] = id;
  std::map<int32_t, int> opens;
  auto countOpens = [&] {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(watcher, buffer, sizeof buffer)) > 0;)
      for (char* p = buffer; p < buffer + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
        ++opens[studyOf[reinterpret_cast<inotify_event*>(p)->wd]];
  };
  {
    StoreJudgingAtOnce repo;
    for (int walk = 0; walk < 3; ++walk) EXPECT_EQ(Ids(repo), std::vector<int32_t>{1});
    countOpens();
    EXPECT_EQ(opens, (std::map<int32_t, int>{{2, 1}, {3, 1}, {4, 1}}));
    // A question about one of them alone still reads it, and still fails.
    int32_t status = 0;
    EXPECT_NE(FailureText([&] { repo.GetStudyStatus(2, &status); }), "");
  }
  close(watcher);

  // A read that fails (EIO) leaves the study out of that walk only.
  std::filesystem::remove_all(tmp.data());
  WriteStudies({SmallStudy(1), SmallStudy(2)});
  StoreJudgingAtOnce repo;
  zek::testing::FailReadsOf(tmp.data() + "2/StudyInf.sif", EIO);
  const std::vector<int32_t> failing = Ids(repo);
  zek::testing::StopFailingCalls();
  EXPECT_EQ(failing, std::vector<int32_t>{1});
  EXPECT_EQ(Ids(repo), (std::vector<int32_t>{1, 2}));
  SetStoreTraceSink(nullptr);
}

// The same for the script and session files: one refused for its content is
// read once, and every question about it fails with the same text.
TEST_F(RepositoryScan, AScriptOrSessionFileRefusedForItsContentIsReadOnce) {
  media::Study s = SmallStudy(1);
  s.script = media::Script{};
  s.script->file.truncateAt = 9;
  media::Medium m;
  m.studies = {s};
  m.session = media::Session{};
  m.session->file.truncateAt = 9;
  media::WriteMedium(tmp.data(), m);
  const std::string script = tmp.data() + "1/ScriptInf.sif";
  const std::string session = tmp.data() + "SessionInf.sif";
  const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  const int scriptWatch = inotify_add_watch(watcher, script.c_str(), IN_OPEN);
  const int sessionWatch = inotify_add_watch(watcher, session.c_str(), IN_OPEN);
  std::vector<std::string> texts;
  {
    CStudyStorageRepository repo;
    for (int round = 0; round < 3; ++round) {
      uint32_t count = 0;
      BSTR* list = nullptr;
      texts.push_back(FailureText([&] { repo.GetModalities(&count, &list); }));
      texts.push_back(FailureText([&] { repo.GetActiveModalitiesList(&count, &list); }));
    }
  }
  int scriptOpens = 0, sessionOpens = 0;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = read(watcher, buffer, sizeof buffer)) > 0;)
    for (char* p = buffer; p < buffer + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
      const int wd = reinterpret_cast<inotify_event*>(p)->wd;
      scriptOpens += wd == scriptWatch;
      sessionOpens += wd == sessionWatch;
    }
  close(watcher);
  EXPECT_EQ(scriptOpens, 1);
  EXPECT_EQ(sessionOpens, 1);
  const std::string scriptText = "Failed to retrieve scripts info  from file " + script + "\n";
  const std::string sessionText = "Failed to retrieve session info from file " + session + "\n";
  EXPECT_EQ(texts, (std::vector<std::string>{scriptText, sessionText, scriptText, sessionText, scriptText, sessionText}));
}

namespace {

// What a failing drive does before it answers EIO: it retries the sector.
constexpr unsigned kSlowMs = 600;
void WaitAsADriveRetrying() { std::this_thread::sleep_for(std::chrono::milliseconds(kSlowMs)); }

// The same at every open of one file, until disarmed (a bad sector the drive
// retries at each read).
std::string& RetryingFile() {
  static std::string file;
  return file;
}
void RetryAtEveryOpen() {
  WaitAsADriveRetrying();
  zek::testing::RunAtOpenOf(RetryingFile(), RetryAtEveryOpen);
}

// Opens of a file, counted through inotify while it lives. Opens made while
// the last one is still unread are one event: count between them.
class OpenCount {
 public:
  explicit OpenCount(const std::string& file) : watcher_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (watcher_ >= 0) inotify_add_watch(watcher_, file.c_str(), IN_OPEN);
  }
  ~OpenCount() { close(watcher_); }
  OpenCount(const OpenCount&) = delete;
  OpenCount& operator=(const OpenCount&) = delete;
  int operator()() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(watcher_, buffer, sizeof buffer)) > 0;)
      for (char* p = buffer; p < buffer + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
        ++opens_;
    return opens_;
  }

 private:
  int watcher_;
  int opens_ = 0;
};

// Asks until `done` answers true, for 30 s at most (a back-off of a few times
// kSlowMs is waited out).
// The two roads a study's slow failures take: its study folder (looked at
// when the disc is listed) and its series folder (looked at when the study is
// read, checking the stored paths); `under` is added to the study's folder.
struct SlowRoad {
  const char* road;
  const char* under;
};
constexpr SlowRoad kSlowRoads[] = {{"study folder", ""}, {"series folder of the stored paths", "/IMG0001"}};

template <class F>
bool Eventually(F&& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

// A study file whose read failed slowly (a drive retrying a bad sector) is not
// read again by every walk or question, each holding every client of the store
// meanwhile: once judged (read again after the drive was seen reading), the
// walks right after leave it out without opening it, a question about it
// answers the same failure without opening it, and a walk once its back-off
// has passed reads it again.
TEST_F(RepositoryScan, AStudyReadThatFailedSlowlyIsNotMadeAgainByEveryWalk) {
  WriteStudies({SmallStudy(1), SmallStudy(2), SmallStudy(3)});
  const std::string file = tmp.data() + "2/StudyInf.sif";
  SetStoreTraceSink([](uint32_t, const std::u16string&) {});
  StoreJudgingAtOnce repo;
  OpenCount opens(file);
  RetryingFile() = file;
  zek::testing::RunAtOpenOf(file, RetryAtEveryOpen);
  zek::testing::FailReadsOf(file, EIO);
  EXPECT_EQ(Ids(repo), (std::vector<int32_t>{1, 3}));
  const int judged = opens();
  EXPECT_GE(judged, 1);
  for (int walk = 0; walk < 2; ++walk) {
    EXPECT_EQ(Ids(repo), (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(opens(), judged);
  }
  int32_t status = 0;
  EXPECT_NE(FailureText([&] { repo.GetStudyStatus(2, &status); }), "");
  EXPECT_EQ(opens(), judged);
  zek::testing::StopFailingCalls();
  EXPECT_TRUE(Eventually([&] { return Ids(repo) == std::vector<int32_t>{1, 2, 3}; }));
  SetStoreTraceSink(nullptr);
}

// The data folder's own listing that failed slowly when the store was made is
// not made again by every call: the calls right after fail with its text
// without looking, and once its back-off has passed it is listed again.
TEST_F(RepositoryScan, ADataFolderListingThatFailedSlowlyIsNotMadeAgainByEveryCall) {
  WriteStudies({SmallStudy(1), SmallStudy(2), SmallStudy(3)});
  SetStoreTraceSink([](uint32_t, const std::u16string&) {});
  FailLooksAt(tmp.data(), EIO, 0, 1000, kSlowMs);
  CStudyStorageRepository repo;  // its session file look-up fails slowly too
  const std::string text =
      "The data folder " + tmp.data() + " could not be listed; it is tried again at the next call.\n";
  EXPECT_EQ(FailureText([&] { Ids(repo); }), text);  // the back-off may have passed meanwhile
  CountFileSystemCalls(true);
  for (int call = 0; call < 2; ++call) EXPECT_EQ(FailureText([&] { Ids(repo); }), text);
  EXPECT_EQ(FileSystemCalls(), 0);
  CountFileSystemCalls(false);
  FailLooksAt("", 0, 0, 0);
  std::vector<int32_t> ids;
  EXPECT_TRUE(Eventually([&] { return FailureText([&] { ids = Ids(repo); }).empty(); }));
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));
  SetStoreTraceSink(nullptr);
}

// A look-up of the session file that found nothing slowly (its folder failing
// to list) is not made again by every question before its back-off.
TEST_F(RepositoryScan, ASessionFileLookUpThatFailedSlowlyIsNotMadeAgainByEveryQuestion) {
  WriteStudies({SmallStudy(1)});
  SetStoreTraceSink([](uint32_t, const std::u16string&) {});
  FailLooksAt(tmp.data(), EIO, 0, 1000, kSlowMs / 3);
  CStudyStorageRepository repo;
  int32_t time = 0;
  const std::string missing = "Could not find the session info file SessionInf.sif in the data folder.\n";
  EXPECT_EQ(FailureText([&] { repo.GetUseExamTime(&time); }), missing);
  CountFileSystemCalls(true);
  for (int question = 0; question < 2; ++question)
    EXPECT_EQ(FailureText([&] { repo.GetUseExamTime(&time); }), missing);
  EXPECT_EQ(FileSystemCalls(), 0);
  CountFileSystemCalls(false);
  FailLooksAt("", 0, 0, 0);
  media::Medium m;
  m.studies = {SmallStudy(1)};
  m.session = media::Session{};
  media::WriteMedium(tmp.data(), m);
  EXPECT_TRUE(Eventually([&] { return FailureText([&] { repo.GetUseExamTime(&time); }).empty(); }));
  SetStoreTraceSink(nullptr);
}

// The same for a study folder whose look failed slowly: the walks and questions
// right after do not look at it again (a question fails with the folder's
// text); once its back-off has passed it is looked at again.
TEST_F(RepositoryScan, AStudyFolderLookThatFailedSlowlyIsNotMadeAgainByEveryWalk) {
  WriteStudies({SmallStudy(1), SmallStudy(2), SmallStudy(3)});
  SetStoreTraceSink([](uint32_t, const std::u16string&) {});
  FailLooksAt(tmp.data() + "2", EIO, 0, 1000, kSlowMs);
  StoreJudgingAtOnce repo;
  EXPECT_EQ(Ids(repo), (std::vector<int32_t>{1, 3}));
  CountFileSystemCalls(true);
  EXPECT_EQ(Ids(repo), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(Ids(repo), (std::vector<int32_t>{1, 3}));
  int32_t status = 0;
  EXPECT_NE(FailureText([&] { repo.GetStudyStatus(2, &status); }).find("could not be read"), std::string::npos);
  EXPECT_EQ(FileSystemCalls(), 0);
  CountFileSystemCalls(false);
  FailLooksAt("", 0, 0, 0);
  EXPECT_TRUE(Eventually([&] { return FailureText([&] { repo.GetStudyStatus(2, &status); }).empty(); }));
  EXPECT_EQ(Ids(repo), (std::vector<int32_t>{1, 2, 3}));
  SetStoreTraceSink(nullptr);
}

// The script and session files: a read that failed slowly answers the same
// failure without reading until its back-off has passed, then reads again.
TEST_F(RepositoryScan, AScriptOrSessionReadThatFailedSlowlyIsNotMadeAgainByEveryQuestion) {
  media::Study s = SmallStudy(1);
  s.script = media::Script{};
  s.script->modalities = {u"CT"};
  media::Medium m;
  m.studies = {s};
  m.session = media::Session{};
  media::WriteMedium(tmp.data(), m);
  const struct {
    std::string file;
    void (CStudyStorageRepository::*question)(uint32_t*, BSTR**);
  } cases[] = {{tmp.data() + "1/ScriptInf.sif", &CStudyStorageRepository::GetModalities},
               {tmp.data() + "SessionInf.sif", &CStudyStorageRepository::GetActiveModalitiesList}};
  CStudyStorageRepository repo;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto ask = [&] {
      uint32_t count = 0;
      BSTR* list = nullptr;
      const std::string failure = FailureText([&] { (repo.*c.question)(&count, &list); });
      for (uint32_t i = 0; i < count; ++i) SysFreeString(list[i]);
      CoTaskMemFree(list);
      return failure;
    };
    OpenCount opens(c.file);
    zek::testing::RunAtOpenOf(c.file, WaitAsADriveRetrying);
    zek::testing::FailReadsOf(c.file, EIO);
    const std::string first = ask();
    EXPECT_NE(first, "");
    EXPECT_EQ(opens(), 1);
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(ask(), first);
      EXPECT_EQ(opens(), 1);
    }
    zek::testing::StopFailingCalls();
    EXPECT_TRUE(Eventually([&] { return ask().empty(); }));
  }
}

// Several items failing slowly at once (a scratched disc): each one's back-off
// is twice its own time, but a walk pays them all, so by the time it comes
// back round to one its back-off has passed again. A walk makes at most one
// of them again (the failures together hold the store for a bounded share of
// the time, whatever their number), and once the disc answers every one of
// them is back. Both roads: the study folders' looks (made when the store is
// made) and the check of each study's stored paths (made by the first walk).
TEST_F(RepositoryScan, SeveralSlowFailuresAreNotAllMadeAgainByEveryWalk) {
  SetStoreTraceSink([](uint32_t, const std::u16string&) {});
  for (const auto& road : kSlowRoads) {
    SCOPED_TRACE(road.road);
    WriteStudies({SmallStudy(1), SmallStudy(2), SmallStudy(3), SmallStudy(4), SmallStudy(5), SmallStudy(6)});
    std::vector<std::string> failing;
    for (int id = 2; id <= 6; ++id) failing.push_back(tmp.data() + std::to_string(id) + road.under);
    FailLooksAtEach(failing, EIO, 0, 100000, kSlowMs);
    StoreJudgingAtOnce repo;
    EXPECT_EQ(Ids(repo), (std::vector<int32_t>{1}));  // the first walk meets each failure once
    PathsFailedSinceLastAsked();
    for (int walk = 0; walk < 3; ++walk) {
      EXPECT_EQ(Ids(repo), (std::vector<int32_t>{1}));
      EXPECT_LE(PathsFailedSinceLastAsked(), 1u) << "walk " << walk;
    }
    FailLooksAt("", 0, 0, 0);
    EXPECT_TRUE(Eventually([&] { return Ids(repo) == std::vector<int32_t>{1, 2, 3, 4, 5, 6}; }));
  }
  SetStoreTraceSink(nullptr);
}

// Failures that each take a little less than what counts as slow, but long
// together: a walk after the first does not make them all again.
TEST_F(RepositoryScan, ManyFailuresEachQuickButLongTogetherAreNotAllMadeAgainByEveryWalk) {
  constexpr unsigned kQuickMs = 150;  // under the mark of a slow failure; six of them are well over it
  SetStoreTraceSink([](uint32_t, const std::u16string&) {});
  for (const auto& road : kSlowRoads) {
    SCOPED_TRACE(road.road);
    std::vector<media::Study> studies;
    for (int id = 1; id <= 7; ++id) studies.push_back(SmallStudy(id));
    WriteStudies(studies);
    std::vector<std::string> failing;
    for (int id = 2; id <= 7; ++id) failing.push_back(tmp.data() + std::to_string(id) + road.under);
    FailLooksAtEach(failing, EIO, 0, 100000, kQuickMs);
    StoreJudgingAtOnce repo;
    EXPECT_EQ(Ids(repo), (std::vector<int32_t>{1}));  // the first walk meets each failure once
    PathsFailedSinceLastAsked();
    for (int walk = 0; walk < 3; ++walk) {
      EXPECT_EQ(Ids(repo), (std::vector<int32_t>{1}));
      EXPECT_LE(PathsFailedSinceLastAsked(), 2u) << "walk " << walk;
    }
    FailLooksAt("", 0, 0, 0);
    EXPECT_TRUE(Eventually([&] { return Ids(repo) == std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}; }));
  }
  SetStoreTraceSink(nullptr);
}


// Among many studies failing slowly for good, one that failed slowly before
// them and would read now is not kept out by them: the walks make one of them
// again at a time, and the turn goes to the one waiting longest.
TEST_F(RepositoryScan, OneThatWouldReadNowIsNotKeptOutByManyFailingSlowlyForGood) {
  constexpr int kFailing = 20;  // their turns one after another take longer than the longest back-off
  const int last = kFailing + 2;
  std::vector<media::Study> studies;
  for (int id = 1; id <= last; ++id) studies.push_back(SmallStudy(id));
  WriteStudies(studies);
  SetStoreTraceSink([](uint32_t, const std::u16string&) {});
  StoreJudgingAtOnce repo;
  FailLooksAt(tmp.data() + std::to_string(last) + "/IMG0001", EIO, 0, 100000, kSlowMs);
  int32_t status = 0;
  EXPECT_NE(FailureText([&] { repo.GetStudyStatus(last, &status); }), "");
  std::vector<std::string> failing;
  for (int id = 2; id < last; ++id) failing.push_back(tmp.data() + std::to_string(id) + "/IMG0001");
  FailLooksAtEach(failing, EIO, 0, 100000, kSlowMs);  // the last one's disc answers again
  // The first lists may fail while the failing ones wait for their read after
  // the drive was seen reading; the last one may have had its turn already.
  std::vector<int32_t> first;
  if (FailureText([&] { first = Ids(repo); }).empty()) {
    EXPECT_TRUE(first == std::vector<int32_t>{1} || first == (std::vector<int32_t>{1, last}));
  }
  EXPECT_TRUE(Eventually([&] {
    std::vector<int32_t> ids;
    return FailureText([&] { ids = Ids(repo); }).empty() && ids == std::vector<int32_t>{1, last};
  }));
  FailLooksAt("", 0, 0, 0);
  SetStoreTraceSink(nullptr);
}
// The look for a study's sequence-order file is made at each question: one
// that failed slowly (the file and its folder failing to be looked at or
// listed) answers its failure without looking until its back-off has passed,
// then looks again.
TEST_F(RepositoryScan, ASequenceOrderLookThatFailedSlowlyIsNotMadeAgainByEveryQuestion) {
  media::Study s = SmallStudy(1);
  s.seqOrderFile = u"SEQ\\order.txt";
  s.files = {"SEQ/order.txt"};
  WriteStudies({s});
  SetStoreTraceSink([](uint32_t, const std::u16string&) {});
  CStudyStorageRepository repo;
  char exists = 5;
  auto ask = [&] {
    tagBSFileExInfo info{};
    return FailureText([&] { repo.GetSeqOrderFileLocation(1, &info, &exists); });
  };
  int32_t status = 0;
  repo.GetStudyStatus(1, &status);  // loaded: what follows is the look alone
  FailLooksAtEach({tmp.data() + "1/SEQ/order.txt", tmp.data() + "1/SEQ"}, EIO, 0, 1000, kSlowMs);
  const std::string first = ask();
  EXPECT_NE(first.find("could not be read"), std::string::npos) << first;
  CountFileSystemCalls(true);
  for (int again = 0; again < 2; ++again) EXPECT_EQ(ask(), first);
  EXPECT_EQ(FileSystemCalls(), 0);
  CountFileSystemCalls(false);
  FailLooksAt("", 0, 0, 0);
  EXPECT_TRUE(Eventually([&] { return ask().empty(); }));
  EXPECT_EQ(exists, 1);
  SetStoreTraceSink(nullptr);
}

// A failure a little quicker than the mark of a slow one, met by every walk of
// a client listing back to back: its time adds up, and once it takes more than
// a third of the time it backs off as a slow one does, rather than being made
// again by each walk (many listers would else hold the store in failing reads
// nearly all the time). Both roads, as above.
TEST_F(RepositoryScan, AFailureJustQuickerThanTheMarkIsNotMadeAgainByEveryWalk) {
  constexpr unsigned kJustQuickerMs = 200;
  constexpr int kWalks = 10;
  SetStoreTraceSink([](uint32_t, const std::u16string&) {});
  for (const auto& road : kSlowRoads) {
    SCOPED_TRACE(road.road);
    WriteStudies({SmallStudy(1), SmallStudy(2)});
    FailLooksAt(tmp.data() + "2" + road.under, EIO, 0, 100000, kJustQuickerMs);
    StoreJudgingAtOnce repo;
    PathsFailedSinceLastAsked();
    int failingWalks = 0;
    for (int walk = 0; walk < kWalks; ++walk) {
      EXPECT_EQ(Ids(repo), (std::vector<int32_t>{1}));
      failingWalks += int(PathsFailedSinceLastAsked());
    }
    EXPECT_LE(failingWalks, 3) << "of " << kWalks << " walks one after another";
    FailLooksAt("", 0, 0, 0);
    EXPECT_TRUE(Eventually([&] { return Ids(repo) == std::vector<int32_t>{1, 2}; }));
  }
  SetStoreTraceSink(nullptr);
}

// A file only a question reads (the session and script files, a study's
// sequence-order look) that failed slowly, then reads again, beside many
// studies failing slowly for good that a client lists steadily: each list
// call comes just before the question, yet the question gets its turn at the
// gate that holds the back-offs together, and answers within the wait.
TEST_F(RepositoryScan, AQuestionsOwnFileGetsItsTurnBesideTheWalksOfASteadyLister) {
  constexpr int kFailing = 12;       // one of them is due at every opening of the gate for long
  constexpr unsigned kFailMs = 300;  // slow, each
  media::Study first = SmallStudy(1);
  first.script = media::Script{};
  first.script->modalities = {u"CT"};
  first.seqOrderFile = u"SEQ\\order.txt";
  first.files = {"SEQ/order.txt"};
  media::Medium m;
  m.studies = {first};
  for (int id = 2; id < 2 + kFailing; ++id) m.studies.push_back(SmallStudy(id));
  m.session = media::Session{};
  media::WriteMedium(tmp.data(), m);
  std::vector<std::string> failing;
  for (int id = 2; id < 2 + kFailing; ++id) failing.push_back(tmp.data() + std::to_string(id) + "/IMG0001");
  const std::string seqOrder = tmp.data() + "1/SEQ/order.txt";
  const struct {
    const char* question;
    std::string readFails;                // a file whose read fails slowly, or
    std::vector<std::string> looksFail;  // places whose looks fail slowly
    std::function<void(CStudyStorageRepository&)> ask;
  } cases[] = {
      {"session", tmp.data() + "SessionInf.sif", {},
       [](CStudyStorageRepository& repo) {
         int32_t t = 0;
         repo.GetUseExamTime(&t);
       }},
      {"script", tmp.data() + "1/ScriptInf.sif", {},
       [](CStudyStorageRepository& repo) {
         uint32_t count = 0;
         BSTR* list = nullptr;
         repo.GetModalities(&count, &list);
         for (uint32_t i = 0; i < count; ++i) SysFreeString(list[i]);
         CoTaskMemFree(list);
       }},
      {"sequence order", "", {seqOrder, tmp.data() + "1/SEQ"},
       [](CStudyStorageRepository& repo) {
         tagBSFileExInfo info{};
         char exists = 0;
         repo.GetSeqOrderFileLocation(1, &info, &exists);
       }},
  };
  SetStoreTraceSink([](uint32_t, const std::u16string&) {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    StoreJudgingAtOnce repo;
    int32_t status = 0;
    repo.GetStudyStatus(1, &status);  // loaded: what follows is the question's own look or read
    std::vector<std::string> looks = failing;
    looks.insert(looks.end(), c.looksFail.begin(), c.looksFail.end());
    FailLooksAtEach(looks, EIO, 0, 1000000, kFailMs);
    if (!c.readFails.empty()) {
      zek::testing::RunAtOpenOf(c.readFails, WaitAsADriveRetrying);
      zek::testing::FailReadsOf(c.readFails, EIO);
    }
    EXPECT_NE(FailureText([&] { c.ask(repo); }), "");
    // The question's file answers again; the studies keep failing.
    zek::testing::StopFailingCalls();
    FailLooksAtEach(failing, EIO, 0, 1000000, kFailMs);
    EXPECT_TRUE(Eventually([&] {
      Ids(repo);
      return FailureText([&] { c.ask(repo); }).empty();
    }));
    FailLooksAt("", 0, 0, 0);
  }
  SetStoreTraceSink(nullptr);
}

// The turn held at the gate for a question whose asker does not come again
// does not hold the open gate: a study that answers again is read by the
// walks once the gate is open, and the question, asked at last, reads its
// file.
TEST_F(RepositoryScan, ATurnHeldForAQuestionNobodyAsksAgainLapses) {
  media::Medium m;
  m.studies = {SmallStudy(1), SmallStudy(2)};
  m.session = media::Session{};
  media::WriteMedium(tmp.data(), m);
  SetStoreTraceSink([](uint32_t, const std::u16string&) {});
  StoreJudgingAtOnce repo;
  const std::string session = tmp.data() + "SessionInf.sif";
  zek::testing::RunAtOpenOf(session, WaitAsADriveRetrying);
  zek::testing::FailReadsOf(session, EIO);
  int32_t time = 0;
  EXPECT_NE(FailureText([&] { repo.GetUseExamTime(&time); }), "");
  // The study fails three times in the first list (read, then read again
  // just after the drive was seen reading, twice): its back-off doubles each
  // time, to eight times a failure's time.
  constexpr unsigned kStudyFailMs = 300;
  FailLooksAt(tmp.data() + "2/IMG0001", EIO, 0, 100000, kStudyFailMs);
  EXPECT_EQ(Ids(repo), (std::vector<int32_t>{1}));
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max(2 * kSlowMs, 8 * kStudyFailMs) + 100));  // both backed off, the gate open
  EXPECT_EQ(Ids(repo), (std::vector<int32_t>{1}));  // the study fails again, and closes the gate
  EXPECT_NE(FailureText([&] { repo.GetUseExamTime(&time); }), "");  // refused at the gate: it holds the turn
  zek::testing::StopFailingCalls();
  FailLooksAt("", 0, 0, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(16 * kStudyFailMs + 100));  // the study's own back-off
  EXPECT_EQ(Ids(repo), (std::vector<int32_t>{1, 2})) << "the open gate was held for the question";
  EXPECT_EQ(FailureText([&] { repo.GetUseExamTime(&time); }), "");
  SetStoreTraceSink(nullptr);
}

// A turn held at the gate for an item whose asker has not come back does not
// keep out a question asked once the gate is open again: one list call,
// refused at the closed gate for studies failing for good, leaves no hold
// over the session file, which failed slowly once and reads again.
TEST_F(RepositoryScan, AQuestionAtTheOpenGateIsNotKeptOutByATurnHeldForAListerThatLeft) {
  static constexpr unsigned kFailMs = 300;
  media::Medium m;
  for (int id = 1; id <= 4; ++id) m.studies.push_back(SmallStudy(id));
  m.session = media::Session{};
  media::WriteMedium(tmp.data(), m);
  SetStoreTraceSink([](uint32_t, const std::u16string&) {});
  StoreJudgingAtOnce repo;
  std::vector<std::string> failing;
  for (int id = 2; id <= 4; ++id) failing.push_back(tmp.data() + std::to_string(id) + "/IMG0001");
  FailLooksAtEach(failing, EIO, 0, 1000000, kFailMs);
  EXPECT_EQ(Ids(repo), (std::vector<int32_t>{1}));  // the three back off, the gate closes
  const std::string session = tmp.data() + "SessionInf.sif";
  zek::testing::RunAtOpenOf(session, [] { std::this_thread::sleep_for(std::chrono::milliseconds(kFailMs)); });
  zek::testing::FailReadsOf(session, EIO);
  int32_t time = 0;
  EXPECT_NE(FailureText([&] { repo.GetUseExamTime(&time); }), "");
  zek::testing::StopFailingCalls();  // the session file reads from now on
  FailLooksAtEach(failing, EIO, 0, 1000000, kFailMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kFailMs + 100));
  // One list call: a study is tried and fails again, the gate closes, the
  // lister does not come back.
  EXPECT_EQ(Ids(repo), (std::vector<int32_t>{1}));
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kFailMs + 250));  // the gate is open again
  EXPECT_EQ(FailureText([&] { repo.GetUseExamTime(&time); }), "");
  FailLooksAt("", 0, 0, 0);
  SetStoreTraceSink(nullptr);
}

// The first list call on a disc whose first study fails slowly while read:
// the good studies, never tried, are not answered as a disc without studies,
// whichever list asks (every study, a patient's studies).
TEST_F(RepositoryScan, TheFirstListOfADiscWhoseFirstStudyFailsSlowlyIsNotEmpty) {
  constexpr unsigned kFailMs = 300;
  const struct {
    const char* list;
    std::function<int32_t(CStudyStorageRepository&)> count;
  } lists[] = {
      {"study ids", [&](CStudyStorageRepository& repo) { return static_cast<int32_t>(Ids(repo).size()); }},
      {"studies of patient 100",
       [](CStudyStorageRepository& repo) {
         int32_t count = 0;
         tagVyKStudy* records = nullptr;
         repo.GetStudiesForPatientId(100, &count, &records);
         FreeArray(static_cast<uint32_t>(count), &records);
         return count;
       }},
  };
  SetStoreTraceSink([](uint32_t, const std::u16string&) {});
  for (const auto& list : lists) {
    SCOPED_TRACE(list.list);
    std::vector<media::Study> studies;
    for (int id = 1; id <= 3; ++id) studies.push_back(SmallStudy(id));
    WriteStudies(studies);
    FailLooksAtEach({tmp.data() + std::string("1/IMG0001")}, EIO, 0, 1000000, kFailMs);
    std::optional<StoreJudgingAtOnce> repo;
    repo.emplace();
    try {
      EXPECT_NE(list.count(*repo), 0) << "studies 2 and 3, never tried, answered as a disc without studies";
    } catch (const std::runtime_error&) {
      // A list that could not be made yet says so: sound too.
    }
    EXPECT_EQ(list.count(*repo), 2);
    FailLooksAt("", 0, 0, 0);
    repo.reset();
    std::filesystem::remove_all(tmp.data());
  }
  SetStoreTraceSink(nullptr);
}

// One study whose series folders all fail slowly: its read makes one slow
// failure, not one per series folder.
TEST_F(RepositoryScan, AStudyWhoseSeriesFoldersAllFailSlowlyMakesOneSlowFailurePerRead) {
  constexpr unsigned kFailMs = 300;
  constexpr int kSeries = 6;
  media::Study study = SmallStudy(1);
  study.images.clear();
  for (int k = 1; k <= kSeries; ++k)
    study.images.push_back({u"1.2.3.1." + W(std::to_string(k)), u"IMG000" + W(std::to_string(k)) + u"\\I0000001", u"f1"});
  WriteStudies({study, SmallStudy(2)});
  SetStoreTraceSink([](uint32_t, const std::u16string&) {});
  std::vector<std::string> failing;
  for (int k = 1; k <= kSeries; ++k) failing.push_back(tmp.data() + std::string("1/IMG000") + std::to_string(k));
  FailLooksAtEach(failing, EIO, 0, 1000000, kFailMs);
  CStudyStorageRepository repo;
  PathsFailedSinceLastAsked();
  int32_t status = 0;
  EXPECT_NE(FailureText([&] { repo.GetStudyStatus(1, &status); }).find("could not be checked"), std::string::npos);
  EXPECT_LE(PathsFailedSinceLastAsked(), 1u) << "one read made a slow failure per series folder";
  FailLooksAt("", 0, 0, 0);
  EXPECT_TRUE(Eventually([&] {
    try {
      return Ids(repo) == std::vector<int32_t>{1, 2};
    } catch (const std::runtime_error&) {
      return false;
    }
  }));
  SetStoreTraceSink(nullptr);
}
