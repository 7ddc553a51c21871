/*
 * Runs whole saves through RunSaveMetadata against mocked SAL objects and judges them by the
 * result code, the error info, the log lines and the files left on disk. The fixture gives a test
 * its own temporary tree with the study at data/123 and arms good default answers; a test
 * overrides the answers it is about with ON_CALL and then calls Save. Written files are loaded
 * back with SifLoadFile, and released with Free, or compared as raw bytes. Table-driven tests
 * reuse the same mocks from round to round, so what an earlier round left in folders, logs or
 * answers has to be reset where it matters.
 */
#include <Brennick/SifFile.h>
#include <Brennick/SifMemory.h>
#include <Brennick/SifRecords.h>
#include <Brennick/StudyStorageRepository.h>
#include <framework/testing/com_checks.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "saver_fixture.h"

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;
namespace fs = std::filesystem;

namespace {

// A private folder for one test, removed after it.
struct TempFolder {
  fs::path path;
  TempFolder() {
    // mkdtemp writes the chosen name over the six X, so it needs a writable buffer.
    std::string pattern = (fs::temp_directory_path() / "saverXXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // The overload with an error code does not throw on a file system error; an exception leaving
    // a destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

std::u16string Wide(const fs::path& path) { return zek::Utf8ToUtf16(path.string()); }

// A file that is not there gives an empty string and no error, because a stream that failed to
// open is at its end at once. Callers that need the file must check for it separately.
std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An image list of `count` entries under <folder>/SER1.
auto ImageList(const fs::path& folder, ULONG count) {
  // The folder is captured by value: the lambda is stored in the mock and runs long after
  // ImageList has returned, when a reference to the argument could dangle.
  return [folder, count](IVyKSalSession*, ULONG* size, tagVyKBSImageInfo** list) {
    *list = static_cast<tagVyKBSImageInfo*>(CoTaskMemAlloc(count * sizeof(tagVyKBSImageInfo)));
    // Clears the entries because copy writes no terminator; the zeros behind the copied text end
    // the strings.
    std::memset(*list, 0, count * sizeof(tagVyKBSImageInfo));
    for (ULONG i = 0; i < count; ++i) {
      // The path is absolute and the file need not exist. Entry 2 for data/123 is
      // .../data/123/SER1/IMG2.dcm, which the study file later holds as SER1\IMG2.dcm.
      const std::u16string path = Wide(folder / "SER1" / ("IMG" + std::to_string(i) + ".dcm"));
      path.copy((*list)[i].sImageFilePath_, 254);
      // The server's UIDs start with 1.2 while the exported files are given ones starting with
      // 2.25, so a test can tell from a stored UID which source it came from.
      zek::Utf8ToUtf16("1.2." + std::to_string(i)).copy((*list)[i].sImageSOPUid_, 99);
    }
    *size = count;
    return S_OK;
  };
}

// An exported (already anonymised) image under its own SOP instance UID.
void WriteExportedImage(const fs::path& path, const char* uid) {
  fs::create_directories(path.parent_path());
  DcmFileFormat file;
  // saveFile builds the file's meta header from the SOP class and instance UIDs in the dataset, so
  // both are put in before saving.
  file.getDataset()->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
  file.getDataset()->putAndInsertString(DCM_SOPInstanceUID, uid);
  // A failed ASSERT here returns from this helper alone; the calling test is marked as failed but
  // runs on.
  ASSERT_TRUE(file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good()) << path;
}

}  // namespace

// Starts a test from an existing, empty study folder and a server that answers well: an
// institution name, a sequence-order path and three images. Overrides made in a test body replace
// these answers, since gmock uses the latest matching ON_CALL.
class SaveMetadataTest : public SaverFixture {
 protected:
  SaveMetadataTest() {
    // The cast picks the interface part of the mock, so the server is given a pointer of exactly
    // that interface type.
    server.Also(static_cast<IVyKSalInterfaceConfiguration*>(&configuration));
    ON_CALL(configuration, GetInstitutionName(_, _))
        .WillByDefault(GiveText(u"General"));
    ON_CALL(study, GetSeqOrderFileLocation(_, _, _, _))
        .WillByDefault([this](IVyKSalSession*, char, tagBSFileExInfo* location, char*) {
          // Runs at the time of the save and reads studyFolder through this, unlike ImageList,
          // which took its copy of the folder when it was armed.
          Wide(studyFolder / "SEQ" / "order.seq").copy(location->sFilePath_, 254);
          return S_OK;
        });
    ON_CALL(study, GetImageInfoForStudy(_, _, _)).WillByDefault(ImageList(studyFolder, 3));
    // The save is given a folder that is already there; a path that does not exist is one of the
    // argument errors tested below.
    fs::create_directories(studyFolder);
  }
  // The default key equals the name of the default folder, which the save insists on. Update 0
  // sets none of the update bits, and no log callback is passed.
  HRESULT Save(const fs::path& folder, LONG key = 123, LONG update = 0) {
    const std::u16string path = Wide(folder);
    return RunSaveMetadata(key, path.c_str(), update, nullptr, &study, &session, &server);
  }
  ::testing::NiceMock<MockVyKSalInterfaceConfiguration> configuration;
  // The order of these three members matters: they are initialised as declared, data is built from
  // temp and studyFolder from data.
  TempFolder temp;
  fs::path data = temp.path / "data";
  fs::path studyFolder = data / "123";
};

TEST_F(SaveMetadataTest, ArgumentsAreCheckedBeforeAnythingIsWritten) {
  fs::create_directories(data / "12345");
  const std::u16string good = Wide(studyFolder);
  // The folder is missing but its name equals the key used with it, 999, so the key check cannot
  // be what refuses this case.
  const std::u16string missing = Wide(data / "999");
  // Used with key 45, which is the end of 12345: comparing just the tail of the path with the key
  // would wrongly accept it, so the whole folder name has to match.
  const std::u16string wrongKey = Wide(data / "12345");
  // U+D800 is the first half of a surrogate pair. Without its second half the text is not valid
  // UTF-16 and has no UTF-8 form.
  const std::u16string lone = good + u"\xD800";
  struct Case {
    LONG key;
    const char16_t* path;
    bool study, session, server;
    const char16_t* text;
  } cases[] = {
      {0, good.c_str(), true, true, true, u"Invalid parameter nStudyPK. Must be greater than zero."},
      {-5, good.c_str(), true, true, true, u"Invalid parameter nStudyPK. Must be greater than zero."},
      {123, nullptr, true, true, true, u"Invalid parameter strPath. Cannot be NULL."},
      {123, u"", true, true, true, u"Invalid parameter strPath. Cannot be empty."},
      {999, missing.c_str(), true, true, true, u"Invalid parameter strPath. Path does not exist and cannot be created."},
      {123, lone.c_str(), true, true, true, u"Invalid parameter strPath. It cannot be converted to a file path."},
      {123, good.c_str(), false, true, true, u"Invalid Parameter pSalStudy_ cannot be NULL ."},
      {123, good.c_str(), true, false, true, u"Invalid Parameter pSalSession_ cannot be NULL ."},
      {123, good.c_str(), true, true, false, u"Invalid Parameter pSalServer_ cannot be NULL ."},
      {45, wrongKey.c_str(), true, true, true, u"Invalid parameter strPath. Its last folder must be the study key."},
  };
  // A case spoils one argument and keeps the others good, so the expected text shows which check
  // answered.
  for (const Case& c : cases) {
    SCOPED_TRACE(zek::Utf16ToUtf8(c.text));
    EXPECT_EQ(RunSaveMetadata(c.key, c.path, 0, nullptr, c.study ? &study : nullptr, c.session ? &session : nullptr,
                              c.server ? &server : nullptr),
              E_INVALIDARG);
    // Taken in the same round as the failing call, so that the description compared belongs to
    // this case and not to an earlier one.
    const ErrorSeen error = TakeErrorInfo();
    EXPECT_EQ(error.description, c.text);
    EXPECT_EQ(error.source, u"CStudySaver::Save");
  }
  EXPECT_TRUE(fs::is_empty(studyFolder));
  EXPECT_TRUE(fs::is_empty(data / "12345"));
  EXPECT_FALSE(fs::exists(data / "SessionInf.sif"));
  // This is the name that results when the study folder's path and the file name are joined
  // without a separator.
  EXPECT_FALSE(fs::exists(data / "123SessionInf.sif"));
}

TEST_F(SaveMetadataTest, WritesTheLayoutAndKeepsTheSessionFile) {
  ASSERT_EQ(Save(studyFolder), S_OK);
  EXPECT_TRUE(fs::is_regular_file(studyFolder / "StudyInf.sif"));
  EXPECT_TRUE(fs::is_regular_file(studyFolder / "ScriptInf.sif"));
  // The marker is named after the folder in the sequence-order path: .../123/SEQ/order.seq gives
  // SEQ.bag in the study folder. Its presence is the whole message, so it is empty.
  EXPECT_TRUE(fs::is_regular_file(studyFolder / "SEQ.bag"));
  EXPECT_EQ(fs::file_size(studyFolder / "SEQ.bag"), 0u);
  // The session file lies one level above the study folder, beside the studies and not inside one.
  ASSERT_TRUE(fs::is_regular_file(data / "SessionInf.sif"));
  // The mode is compared exactly, so a file left readable by its owner alone would fail here.
  EXPECT_EQ(fs::status(studyFolder / "StudyInf.sif").permissions() & fs::perms::all, fs::perms(0644));

  StudyInfo info{};
  ASSERT_EQ(SifLoadFile(Wide(studyFolder / "StudyInf.sif"), &info), SifFileResult::Ok);
  EXPECT_EQ(info.studyInfo_.pkStudyId_, 123u);
  ASSERT_EQ(info.nII_, 3u);
  // Paths are stored relative to the study folder and with backslashes, whatever separator the
  // test's own file system uses.
  EXPECT_EQ(std::u16string(info.pII_[2].sImageFilePath_), u"SER1\\IMG2.dcm");
  EXPECT_EQ(std::u16string(info.seqOrderFileLocation_.sFilePath_), u"SEQ\\order.seq");
  MakeSifValue(&info).Free();
  SessionInfo session{};
  ASSERT_EQ(SifLoadFile(Wide(data / "SessionInf.sif"), &session), SifFileResult::Ok);
  EXPECT_EQ(std::u16string(session.institutionName_), u"General");
  MakeSifValue(&session).Free();

  // A second save keeps the session file as the first one wrote it.
  const std::string before = Bytes(data / "SessionInf.sif");
  // If the name were asked for after all, this different answer would also show up in the bytes
  // compared at the end.
  ON_CALL(configuration, GetInstitutionName(_, _))
      .WillByDefault(GiveText(u"Changed"));
  // Stricter than the byte comparison: with the session file in place, the second save must not
  // even ask the server for its contents.
  EXPECT_CALL(configuration, GetInstitutionName(_, _)).Times(0);
  EXPECT_EQ(Save(studyFolder), S_OK);
  EXPECT_TRUE(Bytes(data / "SessionInf.sif") == before);
}

TEST_F(SaveMetadataTest, PathOutsideLatin1KeepsItsFolder) {
  // The euro sign has no Latin-1 code, so a conversion of the path through Latin-1 would lose the
  // folder. The last folder is still 123, to match the default key.
  const fs::path euro = temp.path / zek::Utf16ToUtf8(u"\u20AC1") / "123";
  fs::create_directories(euro);
  ASSERT_EQ(Save(euro), S_OK);
  EXPECT_TRUE(fs::is_regular_file(euro / "StudyInf.sif"));
  EXPECT_TRUE(fs::is_regular_file(euro.parent_path() / "SessionInf.sif"));
  // Two levels above the study folder is where the file must not end up if part of the path went
  // missing.
  EXPECT_FALSE(fs::exists(temp.path / "StudyInf.sif"));
}

TEST_F(SaveMetadataTest, AFolderInTheWayFailsTheStudyFileOnly) {
  // A directory with the file's own name makes the study file impossible to put in place, while
  // its neighbours can still be written.
  fs::create_directories(studyFolder / "StudyInf.sif");
  // The failure is reported although the script and session files are written: one file that
  // cannot be stored does not stop the others.
  EXPECT_EQ(Save(studyFolder), E_FAIL);
  EXPECT_TRUE(fs::is_directory(studyFolder / "StudyInf.sif"));
  EXPECT_TRUE(fs::is_regular_file(studyFolder / "ScriptInf.sif"));
  EXPECT_TRUE(fs::is_regular_file(data / "SessionInf.sif"));
  const auto lines = warnings.Take();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Could not open StudyFile for studyId = 123 and path " + studyFolder.string()),
            lines.end());
}

TEST_F(SaveMetadataTest, AFailedWriteLeavesTheOldFile) {
  ASSERT_EQ(Save(studyFolder), S_OK);
  const std::string before = Bytes(studyFolder / "StudyInf.sif");
  // The list grows from 3 to 400 entries, so the new study file is far larger than the one already
  // on disk and would differ from it if it replaced it.
  ON_CALL(study, GetImageInfoForStudy(_, _, _)).WillByDefault(ImageList(studyFolder, 400));
  // Files may not grow past 8 KiB for this save: the study file (about 20 KiB
  // now) fails while it is written, the others fit.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with an
  // error that the save can handle.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard limit stays as it was, since an unprivileged process
  // could not raise it again afterwards.
  rlimit small = old;
  small.rlim_cur = 8 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The result is held back until the limit and the signal handler are restored, so that the
  // checks and their output do not run under the 8 KiB limit.
  const HRESULT hr = Save(studyFolder);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_TRUE(Bytes(studyFolder / "StudyInf.sif") == before);
  // Looks for remains of the unfinished file: a hidden name starting with .StudyInf.sif must not
  // stay in the folder.
  for (const auto& entry : fs::directory_iterator(studyFolder))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".StudyInf.sif")) << entry.path();
}

namespace {
// The callbacks receive nothing that tells one caller from the other, so each caller gets a
// function and a list of its own.
std::vector<std::string> g_first, g_second;
// One lock guards both lists. If lines were delivered to the wrong callback, two threads could
// otherwise push into the same vector at once.
std::mutex g_logLock;
void LogFirst(const char*, LONG, LONG, const char16_t* text) {
  std::lock_guard guard(g_logLock);
  g_first.push_back(zek::Utf16ToUtf8(text));
}
void LogSecond(const char*, LONG, LONG, const char16_t* text) {
  std::lock_guard guard(g_logLock);
  g_second.push_back(zek::Utf16ToUtf8(text));
}
}  // namespace

TEST(SaveMetadataLog, ConcurrentSavesLogToTheirOwnCaller) {
  TempFolder temp;
  // Two separate sets of mocks: what the two saves still share is the saver's own state, which is
  // what this test is after.
  SalObjects first, second;
  // Both studies have key 123, so the key in a line does not show whose it is; the folder path
  // does.
  const fs::path a = temp.path / "a" / "123", b = temp.path / "b" / "123";
  fs::create_directories(a);
  fs::create_directories(b);
  // Made before the threads start and alive until they are joined, because the saves use the raw
  // pointers.
  const std::u16string pa = Wide(a), pb = Wide(b);
  for (int round = 0; round < 5; ++round) {
    std::thread t1([&] { RunSaveMetadata(123, pa.c_str(), 0, LogFirst, &first.study, &first.session, &first.server); });
    std::thread t2([&] { RunSaveMetadata(123, pb.c_str(), 0, LogSecond, &second.study, &second.session, &second.server); });
    // Both threads are joined within the round, so two saves run at a time and the lists may be
    // read without the lock after the loop.
    t1.join();
    t2.join();
  }
  // Fails for a line that mentions the other caller's folder and returns how many saves announced
  // their start with the caller's own folder. Five rounds must give 5 for each list: fewer means
  // lines were lost, more means they were doubled.
  auto onlyOwn = [](const std::vector<std::string>& lines, const std::string& own, const std::string& other) {
    int started = 0;
    for (const auto& line : lines) {
      EXPECT_EQ(line.find(other), std::string::npos) << line;
      if (line.starts_with("Started SaveMetadata") && line.find(own) != std::string::npos) ++started;
    }
    return started;
  };
  EXPECT_EQ(onlyOwn(g_first, a.string(), b.string()), 5);
  EXPECT_EQ(onlyOwn(g_second, b.string(), a.string()), 5);
}

namespace {
std::vector<std::string> g_versionLog;
// Takes no lock, unlike the two callbacks above; the test using it runs one save at a time from
// its own thread.
void LogVersion(const char*, LONG, LONG, const char16_t* text) { g_versionLog.push_back(zek::Utf16ToUtf8(text)); }
}  // namespace

TEST_F(SaveMetadataTest, TheVersionWordIsOneWhateverViewerIsFound) {
  const std::u16string path = Wide(studyFolder);
  for (const char* file : {"", "Version2.txt", "Version1.txt"}) {
    SCOPED_TRACE(file);
    // Clears the viewer folder of the round before, so that a version file does not carry over
    // into the next round.
    fs::remove_all(data / "Viewer");
    if (*file) {
      fs::create_directories(data / "Viewer" / "bin");
      std::ofstream(data / "Viewer" / "bin" / file) << "x";
    }
    // The log is global and would otherwise still hold the line that an earlier round found.
    g_versionLog.clear();
    ASSERT_EQ(RunSaveMetadata(123, path.c_str(), 0, LogVersion, &study, &session, &server), S_OK);
    // The length 4 is needed: built from the literal alone, the string would end at the first zero
    // byte. The bytes 01 00 00 00 are the number 1 with its low byte first.
    EXPECT_EQ(Bytes(studyFolder / "StudyInf.sif").substr(0, 4), std::string("\x01\0\0\0", 4));
    EXPECT_EQ(Bytes(studyFolder / "ScriptInf.sif").substr(0, 4), std::string("\x01\0\0\0", 4));
    const bool found = std::find(g_versionLog.begin(), g_versionLog.end(),
                                 "Version 1 of Vandor will be used to store metadata based on current version of "
                                 "existing Vandor on media") != g_versionLog.end();
    // Checks both directions: the line must be there for Version1.txt and must be absent in the
    // other rounds.
    EXPECT_EQ(found, std::string(file) == "Version1.txt");
  }
}

// An image list may come back as a count without its array: answered as
// success, the save goes on with no list, whatever the update bits ask of it;
// answered as a failure, the save fails and writes nothing.
TEST_F(SaveMetadataTest, AFailedImageListLeavesNoCountBehind) {
  fs::create_directories(studyFolder / "SER1");
  // Gives the series folder a real file, so the folder is not empty while the list comes without
  // its array.
  std::ofstream(studyFolder / "SER1" / "a.dcm") << "x";
  for (const HRESULT answer : {S_OK, HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA)}) {
    SCOPED_TRACE(answer);
    // Removes the file of the successful first round; otherwise the failing second round would
    // find it and look as if it had written one.
    fs::remove(studyFolder / "StudyInf.sif");
    ON_CALL(study, GetImageInfoForStudy(_, _, _)).WillByDefault([answer](IVyKSalSession*, ULONG* size, tagVyKBSImageInfo** list) {
      *size = 3;
      *list = nullptr;
      return answer;
    });
    // The reorder bit is set so that the save has a reason to work on the list: a count of 3
    // trusted without its array would lead through a null pointer.
    EXPECT_EQ(Save(studyFolder, 123, kUpdateReorder), answer == S_OK ? S_OK : E_FAIL);
    StudyInfo info{};
    EXPECT_EQ(SifLoadFile(Wide(studyFolder / "StudyInf.sif"), &info) == SifFileResult::Ok, answer == S_OK);
    // Holds in both rounds: the saved file has no images, and where there is no file to load the
    // record stays as zeroed above.
    EXPECT_EQ(info.nII_, 0u);
    MakeSifValue(&info).Free();
  }
}

// Asked to anonymise, a save whose anonymising pass did not complete writes
// nothing and fails; without that bit the save goes on as before.
TEST_F(SaveMetadataTest, AnUnfinishedAnonymisationWritesNothing) {
  // What lies in the study folder before the save: no file, one file that is not DICOM, or a good
  // file for the first of the three listed images.
  enum Exported { kNone, kDamaged, kOneOfThree };
  struct Case {
    const char* what;
    Exported exported;
    LONG update;
    HRESULT result;
  } cases[] = {
      {"no exported file, anonymise", kNone, kUpdateAnonymise, E_ABORT},
      {"a damaged file, anonymise", kDamaged, kUpdateAnonymise, E_ABORT},
      {"a damaged file, anonymise and reorder", kDamaged, kUpdateAnonymise | kUpdateReorder, E_ABORT},
      {"a damaged file, sample only", kDamaged, kUpdateSample, S_OK},
      {"images without their files, anonymise", kOneOfThree, kUpdateAnonymise, E_ABORT},
      {"images without their files, sample only", kOneOfThree, kUpdateSample, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the session file too. It is kept from save to save, so one from an earlier round
    // would spoil the check that a refused save writes nothing.
    fs::remove_all(data);
    fs::create_directories(studyFolder);
    if (c.exported == kDamaged) {
      fs::create_directories(studyFolder / "SER1");
      std::ofstream(studyFolder / "SER1" / "IMG0.dcm") << "not a DICOM file";
    }
    // The image list still names three images, so IMG1 and IMG2 have no file from which a new UID
    // could be read.
    if (c.exported == kOneOfThree) WriteExportedImage(studyFolder / "SER1" / "IMG0.dcm", "2.25.0");
    EXPECT_EQ(Save(studyFolder, 123, c.update), c.result);
    // The four files stand or fall together: an aborted save must leave none of them, not even the
    // marker or the session file.
    const bool written = c.result == S_OK;
    EXPECT_EQ(fs::exists(studyFolder / "StudyInf.sif"), written);
    EXPECT_EQ(fs::exists(studyFolder / "ScriptInf.sif"), written);
    EXPECT_EQ(fs::exists(studyFolder / "SEQ.bag"), written);
    EXPECT_EQ(fs::exists(data / "SessionInf.sif"), written);
    if (!written) {
      const ErrorSeen error = TakeErrorInfo();
      EXPECT_EQ(error.source, u"CStudySaver::Save");
      EXPECT_EQ(error.description, u"The study could not be anonymised. Nothing was saved.");
    }
  }
}

// An anonymised study names its flagged images by the UIDs the image list
// stores, and keeps no author's name on its presentations and bookmarks.
TEST_F(SaveMetadataTest, AnAnonymisedStudyKeepsNoServerUidOrAuthor) {
  // Exports a file for each listed image. IMG2 carries 2.25.2 while the server calls it 1.2.2, so
  // the two UIDs cannot be mixed up in the checks.
  for (int i = 0; i < 3; ++i)
    WriteExportedImage(studyFolder / "SER1" / ("IMG" + std::to_string(i) + ".dcm"), ("2.25." + std::to_string(i)).c_str());
  ON_CALL(study, GetFlagInfo(_, _, _)).WillByDefault([this](IVyKSalSession*, ULONG* count, tagBSImgId** flags) {
    // IMG2 is on the disc; IMG7 was not exported.
    *flags = static_cast<tagBSImgId*>(CoTaskMemAlloc(2 * sizeof(tagBSImgId)));
    std::memset(*flags, 0, 2 * sizeof(tagBSImgId));
    for (int i : {0, 1}) {
      // Image 7, which has no exported file, comes first and image 2 second. Dropping the first
      // flag must therefore move the second into slot 0, with its own path and frame number.
      const int image = i == 0 ? 7 : 2;
      Wide(studyFolder / "SER1" / ("IMG" + std::to_string(image) + ".dcm")).copy((*flags)[i].sImageFilePath_, 254);
      zek::Utf8ToUtf16("1.2." + std::to_string(image)).copy((*flags)[i].sImageSOPUid_, 99);
      (*flags)[i].nFrameNumber_ = image;
    }
    *count = 2;
    return S_OK;
  });
  // Serves presentations and bookmarks alike, as both getters have this shape. The array comes
  // from CoTaskMemAlloc because the receiver of an out array frees it with CoTaskMemFree.
  auto oneId = [](IVyKSalSession*, LONG, LONG* n, GUID** ids) {
    *ids = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    **ids = GUID{1, 2, 3, {4}};
    *n = 1;
    return S_OK;
  };
  // SetArgPointee counts arguments from zero, so this writes 1 through the second argument, the
  // count.
  ON_CALL(study, GetStudyPresentationCount(_, _)).WillByDefault(DoAll(SetArgPointee<1>(1), Return(S_OK)));
  ON_CALL(study, GetStudyPresentationIds(_, _, _, _)).WillByDefault(oneId);
  ON_CALL(study, GetStudyPresentation(_, _, _)).WillByDefault([](IVyKSalSession*, GUID, tagStudyPresentationInfo** out) {
    *out = static_cast<tagStudyPresentationInfo*>(CoTaskMemAlloc(sizeof(tagStudyPresentationInfo)));
    // Leaves the other pointers and counts of the record null and zero; the author's name is then
    // the one thing in it to be removed.
    std::memset(*out, 0, sizeof(tagStudyPresentationInfo));
    (*out)->identifyingAttributes_.authorName_ = Text(u"Dr Babbage");
    return S_OK;
  });
  ON_CALL(study, GetBookmarkCount(_, _)).WillByDefault(DoAll(SetArgPointee<1>(1), Return(S_OK)));
  ON_CALL(study, GetBookmarkIds(_, _, _, _)).WillByDefault(oneId);
  ON_CALL(study, GetBookmark(_, _, _)).WillByDefault([](IVyKSalSession*, GUID, tagBookmarkAttributes** out) {
    *out = static_cast<tagBookmarkAttributes*>(CoTaskMemAlloc(sizeof(tagBookmarkAttributes)));
    std::memset(*out, 0, sizeof(tagBookmarkAttributes));
    (*out)->basicAttrib_.authorName_ = Text(u"Dr Babbage");
    return S_OK;
  });
  ASSERT_EQ(Save(studyFolder, 123, kUpdateAnonymise), S_OK);
  StudyInfo info{};
  // A failed ASSERT leaves the test at once and would skip a plain Free at the end. This guard is
  // declared after info, so it runs while info still exists.
  struct Release {
    StudyInfo& info;
    ~Release() { MakeSifValue(&info).Free(); }
  } release{info};
  ASSERT_EQ(SifLoadFile(Wide(studyFolder / "StudyInf.sif"), &info), SifFileResult::Ok);
  ASSERT_EQ(info.nII_, 3u);
  // The UID of the exported file, 2.25.2, has replaced the server's 1.2.2.
  EXPECT_EQ(zek::Utf16ToUtf8(zek::WideView(info.pII_[2].sImageSOPUid_)), "2.25.2");
  ASSERT_EQ(info.nFlags_, 1u);  // a flag on an image the disc does not hold is not kept
  EXPECT_EQ(zek::Utf16ToUtf8(zek::WideView(info.pFlags_[0].sImageSOPUid_)), "2.25.2");
  EXPECT_EQ(zek::Utf16ToUtf8(zek::WideView(info.pFlags_[0].sImageFilePath_)), "SER1\\IMG2.dcm");
  EXPECT_EQ(info.pFlags_[0].nFrameNumber_, 2);
  ASSERT_EQ(info.nPresentations_, 1u);
  // The name has to be gone altogether: a null pointer, not a string with other contents.
  EXPECT_EQ(info.pSPI_[0].identifyingAttributes_.authorName_, nullptr);
  ASSERT_EQ(info.nBookmarks_, 1u);
  EXPECT_EQ(info.pBookmarks_[0].basicAttrib_.authorName_, nullptr);
}

// A FIFO planted at the marker's name is refused, not waited on: the save
// ends without anyone opening the FIFO's other end (after 5 s the test does,
// so that a save stuck on it still returns).
TEST_F(SaveMetadataTest, AFifoAtTheMarkersNameHoldsNothingUp) {
  const fs::path marker = studyFolder / "SEQ.bag";
  ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
  // Both flags are shared between the test's thread and the releaser, hence atomic.
  std::atomic<bool> saved{false}, released{false};
  std::thread releaser([&] {
    // 500 waits of 10 ms make the 5 s, and the loop ends early once the save has returned.
    for (int i = 0; i < 500 && !saved; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (saved) return;
    released = true;
    // Opening the reading end lets a writer blocked in open go on. With O_NONBLOCK this open
    // returns at once even when there is no writer.
    const int fd = ::open(marker.c_str(), O_RDONLY | O_NONBLOCK);
    // Keeps the reading end open for a moment, so that a blocked writer gets through before it is
    // closed again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (fd >= 0) ::close(fd);
  });
  // The marker cannot be made here, yet the save succeeds: a missing marker is not a reason to
  // give up the study.
  EXPECT_EQ(Save(studyFolder), S_OK);
  // Set after the save returns, so the releaser stops waiting; the join that follows must come
  // before released is checked.
  saved = true;
  releaser.join();
  EXPECT_FALSE(released) << "the save waited on the FIFO";
  EXPECT_TRUE(fs::is_regular_file(studyFolder / "StudyInf.sif"));
}

// A FIFO named as an exported DICOM file is refused, not waited on: the save
// reads only regular files (after 10 s the test opens the FIFO's other end, so
// that a save stuck on it still returns).
TEST_F(SaveMetadataTest, AFifoNamedAsADicomFileHoldsNothingUp) {
  const fs::path fifo = studyFolder / "SER1" / "IMG0.dcm";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> saved{false}, released{false};
  std::thread releaser([&] {
    // 1000 waits of 10 ms make the 10 s.
    for (int i = 0; i < 1000 && !saved; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (saved) return;
    released = true;
    // Here the save would be the reader, so the test opens the writing end. With O_NONBLOCK this
    // fails at once when nobody is reading, which is why fd is checked before the close.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // After this pause the close gives a reader its end of file, so a read that is still waiting
    // ends as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (fd >= 0) ::close(fd);
  });
  // Sampling only: a file that cannot be read is noted and the save goes on.
  EXPECT_EQ(Save(studyFolder, 123, kUpdateSample), S_OK);
  saved = true;
  releaser.join();
  EXPECT_FALSE(released) << "the save waited on the FIFO";
  EXPECT_TRUE(fs::is_regular_file(studyFolder / "StudyInf.sif"));
}

namespace {
std::vector<std::u16string> g_seqLogLines;
void KeepSeqLog(const char*, LONG, LONG, const char16_t* line) { g_seqLogLines.push_back(line); }
}  // namespace

// The sequence-order path comes from the SAL server's process as it stands: a
// path that fills its field has no terminator, and the marker's folder is
// looked for within the field only, not in the uid after it.
TEST_F(SaveMetadataTest, TheSequenceOrderPathIsReadWithinItsField) {
  ON_CALL(study, GetSeqOrderFileLocation(_, _, _, _))
      .WillByDefault([](IVyKSalSession*, char, tagBSFileExInfo* location, char*) {
        // Fills the field to its last unit, which leaves no room for a terminator.
        std::fill(std::begin(location->sFilePath_), std::end(location->sFilePath_), u'a');
        // Bait for a read that runs on: past the end of the path it would meet SEQ and a
        // backslash, and take SEQ for the marker's folder.
        std::u16string(u"SEQ\\order.seq").copy(location->sFileUid_, 254);
        return S_OK;
      });
  g_seqLogLines.clear();
  const std::u16string path = Wide(studyFolder);
  // S_OK despite the unusable path: the marker is skipped with one warning and the rest is saved.
  EXPECT_EQ(RunSaveMetadata(123, path.c_str(), 0, KeepSeqLog, &study, &session, &server), S_OK);
  EXPECT_EQ(std::count(g_seqLogLines.begin(), g_seqLogLines.end(),
                       u"Failed to create marker for sequence metadata. Will continue anyway."),
            1);
  // Taken together with the count above: the failure is reported once, and no line speaks of a
  // marker being set.
  EXPECT_EQ(std::count_if(g_seqLogLines.begin(), g_seqLogLines.end(),
                          [](const std::u16string& line) { return line.starts_with(u"Mark "); }),
            0);
}

// The study file goes under the folder's key and is read back by that key: a
// study object that cannot say its id, or names another study, fails the save
// and writes nothing the disc's reader would refuse.
TEST_F(SaveMetadataTest, AStudyObjectThatDoesNotAnswerTheKeyWritesNothing) {
  // In the first case the id written is the right one, 123, so only the failure code shows that
  // the answer does not count. In the second the call succeeds and the id is wrong.
  struct Case {
    const char* what;
    HRESULT answer;
    ULONG id;
    HRESULT result;
  } cases[] = {
      {"GetStudyId fails", E_FAIL, 123, E_FAIL},
      {"GetStudyId answers another study", S_OK, 124, E_FAIL},
      {"GetStudyId answers the key", S_OK, 123, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from an empty tree, since the checks below read the presence of a file as the work of
    // this round.
    fs::remove_all(data);
    fs::create_directories(studyFolder);
    ON_CALL(study, GetStudyId(_, _)).WillByDefault(DoAll(SetArgPointee<1>(c.id), Return(c.answer)));
    EXPECT_EQ(Save(studyFolder), c.result);
    const bool written = c.result == S_OK;
    EXPECT_EQ(fs::exists(studyFolder / "StudyInf.sif"), written);
    EXPECT_EQ(fs::exists(studyFolder / "ScriptInf.sif"), written);
    EXPECT_EQ(fs::exists(studyFolder / "SEQ.bag"), written);
    EXPECT_EQ(fs::exists(data / "SessionInf.sif"), written);
    if (!written) {
      EXPECT_EQ(TakeErrorInfo().source, u"CStudySaver::Save");
      // Nothing was written in this round, so there is nothing to read back.
      continue;
    }
    // What was written is what the disc's reader takes.
    ASSERT_TRUE(SetEnvironmentVariableW(u"ZEK_HOOK_DATA_PATH", Wide(data / "").c_str()));
    {
      // A fresh repository, built after the variable is set to this test's folder, in place of the
      // shared instance that could have seen another path. The block ends its life before the
      // variable is cleared.
      CStudyStorageRepository repo;
      tagVyKStudy read{};
      EXPECT_NO_THROW(repo.GetStudyWithId(123, &read));
      EXPECT_EQ(read.pkStudyId_, 123u);
      MakeSifValue(&read).Free();
    }
    // The variable belongs to the whole process, so it is taken away again for the tests that
    // follow.
    SetEnvironmentVariableW(u"ZEK_HOOK_DATA_PATH", nullptr);
  }
}

// A study's procedure types or body parts the SAL study cannot give: when the
// server's collection of them cannot be read (a list of a failing medium),
// saved without them the entries its record names would be lost for good, so
// the save fails and writes no study file; when the collection is read again
// the study's list is asked again; when the server keeps no such collection
// the study is saved without them, with a warning, as before.
TEST_F(SaveMetadataTest, ReferencePartsThatCannotBeHadAreNotSavedEmpty) {
  const struct {
    const char* what;
    // True puts the procedure types to the test, false the body parts; the other list answers
    // well.
    bool types;
    HRESULT collection;  // what the server answers for the collection
    bool secondAskReads;
    bool saved;
  } cases[] = {
      {"procedure types, collection unreadable", true, E_FAIL, false, false},
      {"body parts, collection unreadable", false, E_FAIL, false, false},
      {"procedure types, collection read again", true, S_OK, true, true},
      {"procedure types, no collection kept", true, S_OK, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::NiceMock<MockVyKSalProcedureTypeCollection> types;
    ::testing::NiceMock<MockVyKSalBodyPartCollection> parts;
    // These answers refer to locals of the round, so they are armed afresh each time before the
    // save. S_OK with a null pointer stands for a server that keeps no such collection.
    ON_CALL(server, GetProcedureTypeCollection(_, _))
        .WillByDefault([&](IVyKSalSession*, IVyKSalProcedureTypeCollection** out) {
          *out = c.collection == S_OK && c.secondAskReads ? &types : nullptr;
          if (*out) (*out)->AddRef();
          return c.collection;
        });
    ON_CALL(server, GetBodyPartCollection(_, _)).WillByDefault([&](IVyKSalSession*, IVyKSalBodyPartCollection** out) {
      *out = nullptr;
      return c.collection;
    });
    int asked = 0;
    const auto answer = [&](IVyKSalSession*, ULONG* count, REFIID, IUnknown*** items) {
      *count = 0;
      *items = nullptr;
      // The comparison and the || bind before the ?:, so the first ask fails in each case and
      // later asks succeed only with secondAskReads. In the third case the answers are E_FAIL,
      // then S_OK.
      return ++asked == 1 || !c.secondAskReads ? E_FAIL : S_OK;
    };
    // One of the two lists is made to fail and the other to succeed, so the outcome can be put
    // down to the list under test.
    if (c.types) {
      ON_CALL(study, GetProcedureTypesInfo(_, _, _, _)).WillByDefault(answer);
      ON_CALL(study, GetBodyPartsInfo(_, _, _, _)).WillByDefault(Return(S_OK));
    } else {
      ON_CALL(study, GetProcedureTypesInfo(_, _, _, _)).WillByDefault(Return(S_OK));
      ON_CALL(study, GetBodyPartsInfo(_, _, _, _)).WillByDefault(answer);
    }
    // Removes the study file of an earlier round, so that its presence afterwards shows what this
    // save did.
    fs::remove_all(studyFolder / "StudyInf.sif");
    EXPECT_EQ(SUCCEEDED(Save(studyFolder)), c.saved);
    EXPECT_EQ(fs::exists(studyFolder / "StudyInf.sif"), c.saved);
    if (c.secondAskReads) {
      // Exactly two: the failed ask and one more after the collection was read. Fewer would mean
      // that the list was not asked again.
      EXPECT_EQ(asked, 2);
    }
  }
}

// A failed answer of the SAL server (a lost reply, a server gone for a moment)
// to a getter a whole list or record of the study file rests on fails the save
// and leaves the study file of an earlier save as it was; "not supported" and
// "none" still save the study without that part.
TEST_F(SaveMetadataTest, AFailedAnswerFailsTheSaveAndKeepsTheLastFile) {
  ::testing::NiceMock<MockVyKSalProcedureTypeCollection> types;
  ::testing::NiceMock<MockVyKSalFacilityCollection> facilities;
  ::testing::NiceMock<MockVyKSalSourceCollection> sources;
  ::testing::NiceMock<MockVyKSalFacilityInfo> facility;
  ::testing::NiceMock<MockVyKSalSourceInfo> source;
  const auto oneId = [](IVyKSalSession*, LONG, LONG* n, GUID** ids) {
    *ids = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    **ids = GUID{1, 2, 3, {4}};
    *n = 1;
    return S_OK;
  };
  // Re-arms good answers for the getters that the cases below spoil. The latest ON_CALL wins, so
  // without this the failure of one case would last into the next.
  const auto answerWell = [&] {
    ON_CALL(study, GetImageInfoForStudy(_, _, _)).WillByDefault(ImageList(studyFolder, 3));
    ON_CALL(study, GetPatient(_, _, _)).WillByDefault(HandOut<IVyKSalPatient>(&patient));
    ON_CALL(study, GetProcedureTypesIds(_, _, _)).WillByDefault(Return(S_OK));
    ON_CALL(study, GetProcedureTypesInfo(_, _, _, _)).WillByDefault(Return(S_OK));
    ON_CALL(server, GetProcedureTypeCollection(_, _))
        .WillByDefault([&](IVyKSalSession*, IVyKSalProcedureTypeCollection** out) {
          types.AddRef();
          *out = &types;
          return S_OK;
        });
    ON_CALL(info2, GetFacilityInfo(_, _, _)).WillByDefault(Return(S_OK));
    ON_CALL(study, GetFlagInfo(_, _, _)).WillByDefault([](IVyKSalSession*, ULONG* count, tagBSImgId** flags) {
      *flags = static_cast<tagBSImgId*>(CoTaskMemAlloc(sizeof(tagBSImgId)));
      // One flag with empty fields is enough, since the cases are about whether the list arrives
      // and not about what is in it.
      std::memset(*flags, 0, sizeof(tagBSImgId));
      *count = 1;
      return S_OK;
    });
    ON_CALL(study, GetStudyPresentationCount(_, _)).WillByDefault(DoAll(SetArgPointee<1>(1), Return(S_OK)));
    ON_CALL(study, GetStudyPresentationIds(_, _, _, _)).WillByDefault(oneId);
    ON_CALL(study, GetStudyPresentation(_, _, _)).WillByDefault([](IVyKSalSession*, GUID, tagStudyPresentationInfo** out) {
      *out = static_cast<tagStudyPresentationInfo*>(CoTaskMemAlloc(sizeof(tagStudyPresentationInfo)));
      std::memset(*out, 0, sizeof(tagStudyPresentationInfo));
      return S_OK;
    });
    ON_CALL(study, GetBookmarkCount(_, _)).WillByDefault(DoAll(SetArgPointee<1>(1), Return(S_OK)));
    ON_CALL(study, GetBookmarkIds(_, _, _, _)).WillByDefault(oneId);
    ON_CALL(study, GetBookmark(_, _, _)).WillByDefault([](IVyKSalSession*, GUID, tagBookmarkAttributes** out) {
      *out = static_cast<tagBookmarkAttributes*>(CoTaskMemAlloc(sizeof(tagBookmarkAttributes)));
      std::memset(*out, 0, sizeof(tagBookmarkAttributes));
      return S_OK;
    });
    ON_CALL(study, GetSeqOrderFileLocation(_, _, _, _))
        .WillByDefault([this](IVyKSalSession*, char, tagBSFileExInfo* location, char*) {
          Wide(studyFolder / "SEQ" / "order.seq").copy(location->sFilePath_, 254);
          return S_OK;
        });
    ON_CALL(study, GetSequencerFileInfoForStudy(_, _)).WillByDefault(Return(S_OK));
    ON_CALL(server, GetFacilityCollection(_, _)).WillByDefault([&](IVyKSalSession*, IVyKSalFacilityCollection** out) {
      facilities.AddRef();
      *out = &facilities;
      return S_OK;
    });
    ON_CALL(facilities, GetFacilityWithId(_, _, _, _)).WillByDefault(HandOut<IVyKSalFacilityInfo>(&facility));
    ON_CALL(server, GetSourceCollection(_, _)).WillByDefault([&](IVyKSalSession*, IVyKSalSourceCollection** out) {
      sources.AddRef();
      *out = &sources;
      return S_OK;
    });
    ON_CALL(sources, GetSourceWithId(_, _, _, _)).WillByDefault(HandOut<IVyKSalSourceInfo>(&source));
  };
  // A failure HRESULT made from a Win32 RPC error. Cases refer to it by reference, so it must
  // outlive the table.
  const HRESULT lost = HRESULT_FROM_WIN32(RPC_S_CALL_FAILED);
  // arm spoils a single answer on top of the good ones. Failure codes such as E_FAIL or a lost
  // call must stop the save, while E_NOTIMPL, or S_FALSE for a facility that does not exist, means
  // there is nothing to store.
  const struct {
    const char* what;
    std::function<void()> arm;
    bool saved;
  } cases[] = {
      {"image list lost, a count left without its array",
       [&] {
         ON_CALL(study, GetImageInfoForStudy(_, _, _)).WillByDefault([&](IVyKSalSession*, ULONG* size, tagVyKBSImageInfo** list) {
           *size = 3;
           *list = nullptr;
           return lost;
         });
       },
       false},
      {"image list not supported", [&] { ON_CALL(study, GetImageInfoForStudy(_, _, _)).WillByDefault(Return(E_NOTIMPL)); }, true},
      {"patient", [&] { ON_CALL(study, GetPatient(_, _, _)).WillByDefault(Return(RPC_E_DISCONNECTED)); }, false},
      {"procedure type ids, a count left without its array",
       [&] {
         ON_CALL(study, GetProcedureTypesIds(_, _, _)).WillByDefault([](IVyKSalSession*, ULONG* count, LONG** ids) {
           *count = 2;
           *ids = nullptr;
           return HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA);
         });
       },
       false},
      {"procedure types asked again with the collection read",
       [&] { ON_CALL(study, GetProcedureTypesInfo(_, _, _, _)).WillByDefault(Return(E_FAIL)); }, false},
      {"facility of the study", [&] { ON_CALL(info2, GetFacilityInfo(_, _, _)).WillByDefault(Return(lost)); }, false},
      {"flags", [&] { ON_CALL(study, GetFlagInfo(_, _, _)).WillByDefault(Return(E_FAIL)); }, false},
      {"presentation count", [&] { ON_CALL(study, GetStudyPresentationCount(_, _)).WillByDefault(Return(lost)); }, false},
      {"presentation ids", [&] { ON_CALL(study, GetStudyPresentationIds(_, _, _, _)).WillByDefault(Return(lost)); }, false},
      {"one presentation", [&] { ON_CALL(study, GetStudyPresentation(_, _, _)).WillByDefault(Return(lost)); }, false},
      {"bookmark count", [&] { ON_CALL(study, GetBookmarkCount(_, _)).WillByDefault(Return(RPC_E_DISCONNECTED)); }, false},
      {"one bookmark", [&] { ON_CALL(study, GetBookmark(_, _, _)).WillByDefault(Return(E_FAIL)); }, false},
      {"bookmarks not supported", [&] { ON_CALL(study, GetBookmarkCount(_, _)).WillByDefault(Return(E_NOTIMPL)); }, true},
      {"sequence-order location", [&] { ON_CALL(study, GetSeqOrderFileLocation(_, _, _, _)).WillByDefault(Return(lost)); }, false},
      {"sequencer file info", [&] { ON_CALL(study, GetSequencerFileInfoForStudy(_, _)).WillByDefault(Return(E_FAIL)); }, false},
      {"facility collection", [&] { ON_CALL(server, GetFacilityCollection(_, _)).WillByDefault(Return(lost)); }, false},
      {"facility look-up", [&] { ON_CALL(facilities, GetFacilityWithId(_, _, _, _)).WillByDefault(Return(E_FAIL)); }, false},
      {"no such facility", [&] { ON_CALL(facilities, GetFacilityWithId(_, _, _, _)).WillByDefault(Return(S_FALSE)); }, true},
      {"source look-up", [&] { ON_CALL(sources, GetSourceWithId(_, _, _, _)).WillByDefault(Return(lost)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answerWell();
    // The first save of a round has to succeed: it puts down the file that the second one must
    // leave alone.
    ASSERT_EQ(Save(studyFolder), S_OK);
    const std::string good = Bytes(studyFolder / "StudyInf.sif");
    c.arm();
    const HRESULT hr = Save(studyFolder);
    // Any success code counts as saved, and the code itself is printed in hex when the expectation
    // fails.
    EXPECT_EQ(SUCCEEDED(hr), c.saved) << std::hex << hr;
    if (!c.saved) {
      // Compared for failed saves alone; a save that succeeds may write the study file anew
      // without the absent part.
      EXPECT_TRUE(Bytes(studyFolder / "StudyInf.sif") == good) << "the last good study file was replaced";
    }
  }
}

// The session file is written once and then kept: a list of it the server
// fails to give fails the save before any file is written, so that the next
// save writes it whole.
TEST_F(SaveMetadataTest, ASessionListThatFailsLeavesTheSessionFileUnwritten) {
  // Hands out one modality as a BSTR from SysAllocString in an array from CoTaskMemAlloc, the
  // allocators that COM expects for memory the receiver frees.
  const auto modalities = [](IVyKSalSession*, ULONG* count, BSTR** out) {
    *out = static_cast<BSTR*>(CoTaskMemAlloc(sizeof(BSTR)));
    (*out)[0] = ::SysAllocString(u"CT");
    *count = 1;
    return S_OK;
  };
  for (const bool facilities : {false, true}) {
    SCOPED_TRACE(facilities ? "mapped facilities" : "active modalities");
    fs::remove_all(data);
    fs::create_directories(studyFolder);
    // Both lists are first set to answer well and then one is overridden, so a round has a single
    // failing list.
    ON_CALL(configuration, GetActiveModalitiesList(_, _, _)).WillByDefault(modalities);
    ON_CALL(configuration, GetAllMappedFacilities(_, _, _)).WillByDefault(Return(S_OK));
    if (facilities)
      ON_CALL(configuration, GetAllMappedFacilities(_, _, _)).WillByDefault([](IVyKSalSession*, ULONG* count, BSTR** out) {
        *count = 2;
        *out = nullptr;
        return RPC_E_DISCONNECTED;
      });
    else
      ON_CALL(configuration, GetActiveModalitiesList(_, _, _)).WillByDefault(Return(HRESULT_FROM_WIN32(RPC_S_CALL_FAILED)));
    EXPECT_FALSE(SUCCEEDED(Save(studyFolder)));
    EXPECT_FALSE(fs::exists(data / "SessionInf.sif"));
    EXPECT_FALSE(fs::exists(studyFolder / "StudyInf.sif"));
    EXPECT_FALSE(fs::exists(studyFolder / "ScriptInf.sif"));
    // The marker and the two study files are missing as well, so the session lists must have been
    // settled before the first write.
    EXPECT_FALSE(fs::exists(studyFolder / "SEQ.bag"));
    // The server recovers and the same folder is saved again; nothing left by the failed try may
    // get in the way.
    ON_CALL(configuration, GetActiveModalitiesList(_, _, _)).WillByDefault(modalities);
    ON_CALL(configuration, GetAllMappedFacilities(_, _, _)).WillByDefault(Return(S_OK));
    EXPECT_EQ(Save(studyFolder), S_OK);
    SessionInfo session{};
    ASSERT_EQ(SifLoadFile(Wide(data / "SessionInf.sif"), &session), SifFileResult::Ok);
    // The one modality is there, so the file was written whole by the second save and not kept
    // from the first.
    EXPECT_EQ(session.nActiveModalities_, 1u);
    MakeSifValue(&session).Free();
  }
}

// A server whose script list cannot be had (its script kit was not made) still
// saves the study: an earlier script file is kept as it was, and without one
// the script file is written without scripts.
TEST_F(SaveMetadataTest, AScriptListThatCannotBeHadKeepsTheEarlierScriptFile) {
  ::testing::NiceMock<MockSequencerConfiguration> sequencer;
  // Offers the script interface on the same mocked server; the cast picks that interface's part of
  // the mock.
  server.Also(static_cast<IVyKSalSequencerConfiguration*>(&sequencer));
  const auto oneScript = [](IVyKSalSession*, ULONG* count, tagSZekDSScriptCollectionAddParam** out) {
    *out = static_cast<tagSZekDSScriptCollectionAddParam*>(CoTaskMemAlloc(sizeof(tagSZekDSScriptCollectionAddParam)));
    std::memset(*out, 0, sizeof(tagSZekDSScriptCollectionAddParam));
    *count = 1;
    return S_OK;
  };
  for (const bool earlier : {true, false}) {
    SCOPED_TRACE(earlier ? "an earlier script file" : "no earlier script file");
    fs::remove_all(data);
    fs::create_directories(studyFolder);
    ON_CALL(sequencer, GetScriptsInfo(_, _, _)).WillByDefault(oneScript);
    // Two images now and three in the save under test, so the count read back shows which of the
    // two saves wrote the study file.
    ON_CALL(study, GetImageInfoForStudy(_, _, _)).WillByDefault(ImageList(studyFolder, 2));
    if (earlier) {
      ASSERT_EQ(Save(studyFolder), S_OK);
      // With the session file gone, the second save has to write it again, which shows that a
      // failed script list does not hold that file back either.
      fs::remove(data / "SessionInf.sif");
    }
    // Holds the earlier bytes in the first round. In the second there is no such file, the string
    // is empty and it is not used.
    const std::string scripts = Bytes(studyFolder / "ScriptInf.sif");
    ON_CALL(sequencer, GetScriptsInfo(_, _, _)).WillByDefault(Return(E_FAIL));
    ON_CALL(study, GetImageInfoForStudy(_, _, _)).WillByDefault(ImageList(studyFolder, 3));
    // The result is plain success: scripts that cannot be had do not turn into an error for the
    // caller.
    EXPECT_EQ(Save(studyFolder), S_OK);
    StudyInfo info{};
    ASSERT_EQ(SifLoadFile(Wide(studyFolder / "StudyInf.sif"), &info), SifFileResult::Ok);
    EXPECT_EQ(info.nII_, 3u);
    MakeSifValue(&info).Free();
    EXPECT_TRUE(fs::exists(data / "SessionInf.sif"));
    if (earlier) {
      EXPECT_TRUE(Bytes(studyFolder / "ScriptInf.sif") == scripts) << "the earlier script file was replaced";
    } else {
      ScriptInfo script{};
      ASSERT_EQ(SifLoadFile(Wide(studyFolder / "ScriptInf.sif"), &script), SifFileResult::Ok);
      // The file is there and can be read, but it lists no scripts.
      EXPECT_EQ(script.nScriptInfos_, 0u);
      MakeSifValue(&script).Free();
    }
  }
}

// Anonymising takes each entry's UID from the exported file its path names,
// the same name in another case when no file has it exactly.
TEST_F(SaveMetadataTest, AnonymisingFindsExportedNamesInAnotherCase) {
  // The image list asks for IMG0.dcm and IMG1.dcm; here both the name and the extension may differ
  // in case. The test needs a file system that tells such names apart.
  WriteExportedImage(studyFolder / "SER1" / "img0.DCM", "2.25.0");
  WriteExportedImage(studyFolder / "SER1" / "Img1.dcm", "2.25.1");
  WriteExportedImage(studyFolder / "SER1" / "IMG2.dcm", "2.25.2");
  // Matches IMG2.dcm too when case is ignored. Its UID 2.25.9 would turn up in the third entry if
  // the exact name did not go first.
  WriteExportedImage(studyFolder / "SER1" / "img2.dcm", "2.25.9");  // the exact name wins
  ASSERT_EQ(Save(studyFolder, 123, kUpdateAnonymise), S_OK);
  StudyInfo info{};
  ASSERT_EQ(SifLoadFile(Wide(studyFolder / "StudyInf.sif"), &info), SifFileResult::Ok);
  ASSERT_EQ(info.nII_, 3u);
  for (ULONG i = 0; i < 3; ++i)
    EXPECT_EQ(zek::Utf16ToUtf8(zek::WideView(info.pII_[i].sImageSOPUid_)), "2.25." + std::to_string(i));
  MakeSifValue(&info).Free();
  // Two files that differ only in case, neither named exactly: no UID is chosen.
  fs::remove(studyFolder / "SER1" / "IMG2.dcm");
  // Now img2.dcm and Img2.DCM both match the third entry and neither does so exactly. Either
  // choice could be the wrong image, so the anonymising save is aborted.
  WriteExportedImage(studyFolder / "SER1" / "Img2.DCM", "2.25.8");
  EXPECT_EQ(Save(studyFolder, 123, kUpdateAnonymise), E_ABORT);
}

// A study object the server invalidated during the save (refreshed away or
// moved to another patient) answers every getter S_FALSE with nothing: it no
// longer answers its key, and the save fails without writing. A study that
// still answers its key is saved as it answers, also without images.
TEST_F(SaveMetadataTest, AStudyInvalidatedDuringTheSaveWritesNothing) {
  // The id answered from the second ask on is what separates the cases. The first ask succeeds in
  // each of them, so the study is accepted at the start of the save.
  const struct {
    const char* what;
    HRESULT later;  // GetStudyId after the first ask
    LONG laterId;
    HRESULT result;
  } cases[] = {
      {"no longer answers", S_FALSE, 0, E_FAIL},
      {"the ask fails", RPC_E_DISCONNECTED, 0, E_FAIL},
      {"still the study, no images", S_OK, 123, S_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data);
    fs::create_directories(studyFolder);
    int asked = 0;
    ON_CALL(study, GetStudyId(_, _)).WillByDefault([&](IVyKSalSession*, LONG* id) {
      // asked is raised after the comparison, so this is true for the first ask and false from the
      // second one on.
      const bool first = asked++ == 0;
      *id = first ? 123 : c.laterId;
      return first ? S_OK : c.later;
    });
    // The patient and the images are missing in all three cases, also in the one that is saved:
    // their absence alone does not show that the study is gone.
    ON_CALL(study, GetPatient(_, _, _)).WillByDefault(Return(S_FALSE));
    ON_CALL(study, GetImageInfoForStudy(_, _, _)).WillByDefault(Return(S_FALSE));
    EXPECT_EQ(Save(studyFolder), c.result);
    // Proves that the id was asked for again after the start. With one ask the later answer would
    // go unseen, and the third case would pass for the wrong reason.
    EXPECT_GE(asked, 2);
    const bool written = c.result == S_OK;
    EXPECT_EQ(fs::exists(studyFolder / "StudyInf.sif"), written);
    EXPECT_EQ(fs::exists(studyFolder / "ScriptInf.sif"), written);
    // A refused save leaves no marker either, so the second look at the id must come before the
    // files are put in place.
    EXPECT_EQ(fs::exists(studyFolder / "SEQ.bag"), written);
    EXPECT_EQ(fs::exists(data / "SessionInf.sif"), written);
  }
}
