// Script and session answers of the repository, and the process-wide instance.
#include "FileSystemCalls.h"
#include "StoreTestMedia.h"
#include <zek/testing/folder_read.h>

#include <cerrno>

#include <cstdio>
#include <fstream>

using namespace store_test;

namespace {

// Takes ownership of the string: the length comes from SysStringLen, so embedded zeros survive the
// copy, and the BSTR is freed here. Null becomes "<null>", which keeps a missing answer distinct
// from an empty one. The caller's variable still holds the freed pointer afterwards, so it must be
// written again before its next use.
std::u16string Take(BSTR b) {
  std::u16string s = b ? std::u16string(b, SysStringLen(b)) : u"<null>";
  SysFreeString(b);
  return s;
}

// Makes the parent folders first, since an ofstream creates none. The temporary stream closes at
// the end of its statement, so the one-byte file is on disc when this returns.
void Touch(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path).put('x');
}

// Points the store at folders under one temporary folder: the medium in data, with site, sys and
// root beside it. Nothing here creates those three, so a test has to make the files it wants
// found.
class RepositoryScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
    SetEnv(u"ZEK_SITE_DATA_PATH", W(tmp.path() + "/site"));
    SetEnv(u"ZEK_SYS_DATA_PATH", W(tmp.path() + "/sys"));
    SetEnv(u"ZEK_ROOT_PATH", W(tmp.path() + "/root"));
  }
  void TearDown() override {
    // Environment variables belong to the whole process, so values left set would reach later
    // tests.
    for (const char16_t* v : {u"ZEK_HOOK_DATA_PATH", u"ZEK_SITE_DATA_PATH", u"ZEK_SYS_DATA_PATH", u"ZEK_ROOT_PATH"})
      UnsetEnv(v);
  }
  // Replaces the medium's content with a single study, number 1, that carries the script; its file
  // is then 1/ScriptInf.sif in the data folder. A repository made before this call may already
  // have read the earlier script.
  void WriteScript(const media::Script& script) {
    media::Study s = SmallStudy(1);
    s.script = script;
    media::Medium m;
    m.studies = {s};
    media::WriteMedium(tmp.data(), m);
  }
  // What a saved dictionary name resolves to ("<null>" when refused or
  // missing), with the number of warnings on the way.
  std::u16string ResolveDictionary(const std::u16string& saved, size_t* warnings) {
    media::Script script;
    script.dictFileName = saved;
    WriteScript(script);
    // A new repository for each name, so no script read for an earlier name can answer for this
    // one.
    CStudyStorageRepository repo;
    *warnings = 0;
    // Adds 1 for a trace line of category 2 and 0 for any other. The sink is set after the
    // repository is made, so only lines from the look-up itself are counted.
    SetStoreTraceSink([&](uint32_t category, const std::u16string&) { *warnings += category == 2; });
    BSTR path = nullptr;
    repo.GetDictionaryFileName(&path);
    // The sink refers to this function's parameter and must be gone before the function returns.
    SetStoreTraceSink(nullptr);
    return Take(path);
  }
  TempFolder tmp;
};

TEST_F(RepositoryScripts, SavedNamesResolveToSiteThenSystemOrUnderTheRoot) {
  media::Script script;
  // The three names take different roads. The dictionary starts with the site marker, the index
  // has it after a leading x, and the private script starts with sys\data, which gets no such
  // mapping: it is expected under the root folder with its whole name, as
  // root/sys/data/Seq/priv.txt.
  script.dictFileName = u"site\\data\\Seq\\dict.txt";
  script.privateScriptFileName = u"sys\\data\\Seq\\priv.txt";
  script.indexFileName = u"x\\site\\data\\a.txt";
  WriteScript(script);
  const struct {
    std::vector<std::string> files;  // made under the temporary folder
    std::u16string dict, priv, index;
    // A site name whose site file is absent accounts for one line, whether or not the system file
    // then steps in. Dictionary and index give 2 in the first two cases; once site/Seq/dict.txt
    // exists only the index is left, giving 1.
    size_t traceLines;
  } cases[] = {
      {{}, u"<null>", u"<null>", u"<null>", 2},
      {{"sys/Seq/dict.txt"}, W(tmp.path() + "/sys/Seq/dict.txt"), u"<null>", u"<null>", 2},
      {{"site/Seq/dict.txt", "root/sys/data/Seq/priv.txt", "sys/a.txt"}, W(tmp.path() + "/site/Seq/dict.txt"),
       W(tmp.path() + "/root/sys/data/Seq/priv.txt"), W(tmp.path() + "/sys/a.txt"), 1},
  };
  // One repository serves all cases, so a file made after an earlier miss must still be found.
  CStudyStorageRepository repo;
  for (const auto& c : cases) {
    // Files pile up from case to case: sys/Seq/dict.txt is still there in the third, which is what
    // shows the site file winning over it.
    for (const auto& f : c.files) Touch(tmp.path() + "/" + f);
    std::vector<std::u16string> lines;
    SetStoreTraceSink([&](uint32_t, const std::u16string& text) { lines.push_back(text); });
    BSTR dict = nullptr, priv = nullptr, index = nullptr;
    repo.GetDictionaryFileName(&dict);
    repo.GetPrivateScriptFileName(&priv);
    repo.GetIndexFileName(&index);
    SetStoreTraceSink(nullptr);
    EXPECT_EQ(Take(dict), c.dict);
    EXPECT_EQ(Take(priv), c.priv);
    EXPECT_EQ(Take(index), c.index);
    EXPECT_EQ(lines.size(), c.traceLines);
  }
  std::vector<std::u16string> lines;
  SetStoreTraceSink([&](uint32_t, const std::u16string& text) { lines.push_back(text); });
  // With the site file gone, the same repository has to fall back to the system file made for the
  // second case.
  std::filesystem::remove(tmp.path() + "/site/Seq/dict.txt");
  BSTR dict = nullptr;
  repo.GetDictionaryFileName(&dict);
  SetStoreTraceSink(nullptr);
  EXPECT_EQ(Take(dict), W(tmp.path() + "/sys/Seq/dict.txt"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], u"Site dict file " + W(tmp.path() + "/site") + u"\\Seq\\dict.txt doesn't exist. Will load sys dict file.");

  // The environment is read on every call.
  SetEnv(u"ZEK_SYS_DATA_PATH", W(tmp.path() + "/elsewhere"));
  // The variable still holds a pointer that Take freed, so the call must overwrite it with null
  // even when it finds nothing.
  repo.GetDictionaryFileName(&dict);
  EXPECT_EQ(Take(dict), u"<null>");
}

// A site file looked up in another case in a folder whose listing fails is
// not absent: the call fails, rather than loading the system file instead,
// and the next call finds the site's.
TEST_F(RepositoryScripts, ASiteFolderThatCannotBeReadIsNoMissingSiteFile) {
  media::Script script;
  script.dictFileName = u"site\\data\\Seq\\dict.txt";
  WriteScript(script);
  // Only the upper-case spelling exists, so the saved name matches it just through a listing of
  // the folder, where the injected failure strikes.
  Touch(tmp.path() + "/site/Seq/DICT.TXT");
  Touch(tmp.path() + "/sys/Seq/dict.txt");
  CStudyStorageRepository repo;
  BSTR dict = nullptr;
  uint32_t count = 0;
  tagSZekDSScriptCollectionAddParam* records = nullptr;
  repo.GetScriptsInfo(&count, &records);  // the script read before the failure
  CoTaskMemFree(records);
  zek::testing::FailFolderReadOnce(EIO, 0);
  const std::string failure = FailureText([&] { repo.GetDictionaryFileName(&dict); });
  // Clears the injected failure in case it was not used up, so that the retry below meets a
  // working disc.
  zek::testing::FailFolderReadOnce(0);
  EXPECT_NE(failure, "");
  EXPECT_NE(Take(dict), W(tmp.path() + "/sys/Seq/dict.txt")) << "the system file was taken for the site's";
  repo.GetDictionaryFileName(&dict);
  // The answer carries the spelling found on the disc, not the saved one.
  EXPECT_EQ(Take(dict), W(tmp.path() + "/site/Seq/DICT.TXT"));
}

// Names from the medium are joined to folders of this machine only when they stay
// inside them; the marker is found with either separator.
TEST_F(RepositoryScripts, SavedNamesStayInsideTheirFolders) {
  // The forbidden names lead to files that exist, so a null answer comes from a refusal and not
  // from a missing file. For example, ..\secret.txt under root would reach the secret.txt beside
  // it, and \secret.txt simply appended to root would reach root/secret.txt.
  for (const char* f : {"secret.txt", "root/secret.txt", "site/Seq/dict.txt"}) Touch(tmp.path() + "/" + f);
  const std::u16string dict = W(tmp.path() + "/site/Seq/dict.txt");
  const struct {
    std::u16string saved;
    std::u16string resolved;  // "<null>" when refused or missing
    size_t warnings;
  } cases[] = {
      {u"site\\data\\Seq\\dict.txt", dict, 0},
      {u"site/data/Seq/dict.txt", dict, 0},
      {u"site\\data/Seq/dict.txt", dict, 0},
      {u"x/site/data\\Seq\\dict.txt", dict, 0},
      {u"site\\data\\..\\secret.txt", u"<null>", 1},
      {u"site/data/Seq/../../secret.txt", u"<null>", 1},
      {u"site\\data\\\\etc\\passwd", u"<null>", 1},
      {u"site\\data\\C:\\secret.txt", u"<null>", 1},
      {u"..\\secret.txt", u"<null>", 1},
      {u"Seq\\..\\..\\secret.txt", u"<null>", 1},
      {u"\\secret.txt", u"<null>", 1},
      {u"/secret.txt", u"<null>", 1},
      {u"C:\\secret.txt", u"<null>", 1},
      {u"secret.txt", W(tmp.path() + "/root/secret.txt"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zek::Utf16ToUtf8(c.saved));
    size_t warnings = 0;
    EXPECT_EQ(ResolveDictionary(c.saved, &warnings), c.resolved);
    EXPECT_EQ(warnings, c.warnings);
  }
}

// A name that stays inside its folder by its text may still lead out through a
// link on the medium: through a folder of the name, or as the file itself.
TEST_F(RepositoryScripts, LinksOnTheWayOutOfTheFolderAreRefused) {
  namespace fs = std::filesystem;
  Touch(tmp.path() + "/outside/dict.txt");
  Touch(tmp.path() + "/site/Real/dict.txt");
  fs::create_directories(tmp.path() + "/site/Plain");
  fs::create_directory_symlink(tmp.path() + "/outside", tmp.path() + "/site/Seq");
  // The relative target is resolved from the site folder, so Inner leads to site/Real. The
  // expected answer still names Inner: the link's target decides whether the name is accepted but
  // does not replace it.
  fs::create_directory_symlink("Real", tmp.path() + "/site/Inner");
  fs::create_symlink(tmp.path() + "/outside/dict.txt", tmp.path() + "/site/Plain/dict.txt");
  const struct {
    std::u16string saved;
    std::u16string resolved;  // "<null>" when refused
    size_t warnings;
  } cases[] = {
      {u"site\\data\\Seq\\dict.txt", u"<null>", 1},
      {u"site\\data\\Plain\\dict.txt", u"<null>", 1},
      // A link that stays inside the folder is no way out.
      {u"site\\data\\Inner\\dict.txt", W(tmp.path() + "/site/Inner/dict.txt"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zek::Utf16ToUtf8(c.saved));
    size_t warnings = 0;
    EXPECT_EQ(ResolveDictionary(c.saved, &warnings), c.resolved);
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST_F(RepositoryScripts, ArraysPathsAndMissingNames) {
  media::Script script;
  script.scripts = {{"a.scr", true}, {"b.scr", false}};
  script.modalities = {u"CT", u"MR"};
  WriteScript(script);
  Touch(tmp.path() + "/sys/Sequence/x");
  // Taken before the repository exists and compared after the inner scope has destroyed it, so
  // blocks held by the store and arrays handed to the caller both count.
  const long live = zek::testing::LiveComBlocks();
  {
    CStudyStorageRepository repo;
    uint32_t count = 0;
    tagSZekDSScriptCollectionAddParam* entries = nullptr;
    repo.GetScriptsInfo(&count, &entries);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(entries[1].m_sFileName, "b.scr");
    EXPECT_EQ(entries[0].m_bIsSiteScript, 1);
    // One free releases the script records together with their file names, unlike the modalities
    // below, where each string is freed before the array.
    CoTaskMemFree(entries);
    BSTR* modalities = nullptr;
    repo.GetModalities(&count, &modalities);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(Take(modalities[1]), u"MR");
    SysFreeString(modalities[0]);
    CoTaskMemFree(modalities);
    BSTR path = nullptr;
    repo.GetScriptsPath(&path);
    EXPECT_EQ(Take(path), W(tmp.path() + "/sys/Sequence"));
    CStudyStorageRepository::GetSiteScriptsPath(&path);
    // No site/Sequence folder was made. The answer is null without a failure, and it must
    // overwrite the pointer freed just above.
    EXPECT_EQ(path, nullptr);
    const std::string script_file = tmp.data() + "1/ScriptInf.sif";
    // A script that saves no name at all is a failure naming the script file, whereas a saved name
    // whose file is missing answers null.
    EXPECT_EQ(FailureText([&] { repo.GetDictionaryFileName(&path); }), "No dictionary file name found in " + script_file + "\n");
    EXPECT_EQ(FailureText([&] { repo.GetIndexFileName(&path); }), "No index file name found in " + script_file + "\n");
  }
  EXPECT_EQ(zek::testing::LiveComBlocks(), live);
}

// The system's script folder, found by a listing on a disc that shows it in
// upper case: while that listing fails the path questions fail, and once it
// reads they answer it (the scan's failed look-up is not kept).
TEST_F(RepositoryScripts, AScriptsFolderThatCouldNotBeListedIsLookedForAgain) {
  WriteScript(media::Script{});
  Touch(tmp.path() + "/sys/SEQUENCE/x");
  const std::string sys = tmp.path() + "/sys";
  // Set before the repository is made, so its first scan already meets the failure; 1000 failures
  // outlast both questions below.
  FailLooksAt(sys, EIO, 0, 1000);
  CStudyStorageRepository repo;
  BSTR path = nullptr;
  EXPECT_NE(FailureText([&] { repo.GetScriptsPath(&path); }).find("could not be read"), std::string::npos);
  EXPECT_NE(FailureText([&] { CStudyStorageRepository::GetSysScriptsPath(&path); }).find("could not be read"),
            std::string::npos);
  FailLooksAt({}, 0, 0, 0);
  // The same repository is asked again, so a failure remembered from the scan would show here.
  ASSERT_EQ(FailureText([&] { repo.GetScriptsPath(&path); }), "");
  EXPECT_EQ(Take(path), W(sys + "/SEQUENCE"));
  CStudyStorageRepository::GetSysScriptsPath(&path);
  EXPECT_EQ(Take(path), W(sys + "/SEQUENCE"));
}

TEST_F(RepositoryScripts, ScriptFileFailures) {
  const std::string file = tmp.data() + "1/ScriptInf.sif";
  media::Script cut;
  // Cut at 2, the file ends before its version can be read; cut at 9, the version reads and the
  // rest fails. Each has its own message.
  cut.file.truncateAt = 2;
  media::Script bad;
  bad.file.truncateAt = 9;
  media::Script newer;
  newer.file.version = 2;
  const struct {
    std::optional<media::Script> script;
    std::string text;
  } cases[] = {{std::nullopt, "Could not determine scripts path.\n"},
               {cut, "Failed to retrieve version for script info file " + file + "\n"},
               {bad, "Failed to retrieve scripts info  from file " + file + "\n"},
               {newer, "Vandor version 1 cannot parse metadata saved by version 2\n"}};
  for (const auto& c : cases) {
    // Clears the previous case's medium, so its script file cannot answer for this one.
    std::filesystem::remove_all(tmp.data());
    media::Study s = SmallStudy(1);
    s.script = c.script;
    media::Medium m;
    m.studies = {s};
    media::WriteMedium(tmp.data(), m);
    CStudyStorageRepository repo;
    // Starts at 9 so that the 0 expected at the end proves a failed call resets the count.
    uint32_t count = 9;
    BSTR* modalities = nullptr;
    // The second round checks that a repeated question on the same repository fails with the same
    // text, not with an empty success.
    for (int round = 0; round < 2; ++round)
      EXPECT_EQ(FailureText([&] { repo.GetModalities(&count, &modalities); }), c.text);
    EXPECT_EQ(count, 0u);
  }
}

TEST_F(RepositoryScripts, SessionAnswers) {
  media::Medium m;
  media::Session session;
  session.separatorDate = std::nullopt;
  session.institutionName = u"St. Elsewhere";
  // The lower bound is deliberately above the upper one: the range has to come back as saved, 90
  // and 10, neither swapped nor rejected.
  session.minAge = 90;
  session.maxAge = 10;
  session.securityLevel = 3;
  session.activeModalities = {u"CT"};
  m.session = session;
  media::WriteMedium(tmp.data(), m);
  const long live = zek::testing::LiveComBlocks();
  {
    CStudyStorageRepository repo;
    int32_t use = -1;
    // A pointer that is neither null nor valid, so the null expected below can only have been
    // written by the call.
    BSTR separator = reinterpret_cast<BSTR>(1);
    repo.GetUseExamDate(&use, &separator);
    EXPECT_EQ(use, 1);
    EXPECT_EQ(separator, nullptr);
    uint32_t minAge = 0, maxAge = 0;
    repo.GetNormalAgeRange(&minAge, &maxAge);
    EXPECT_EQ(minAge, 90u);
    EXPECT_EQ(maxAge, 10u);
    int32_t level = 0;
    repo.GetSecurityLevel(&level);
    EXPECT_EQ(level, 3);
    BSTR name = nullptr;
    repo.GetInstitutionName(&name);
    EXPECT_EQ(Take(name), u"St. Elsewhere");
    uint32_t count = 0;
    BSTR* list = nullptr;
    repo.GetActiveModalitiesList(&count, &list);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(Take(list[0]), u"CT");
    CoTaskMemFree(list);
    // Reuses the list pointer freed above; with no facilities in the session the call must set it
    // to null and the count to 0.
    repo.GetAllMappedFacilities(&count, &list);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(list, nullptr);
  }
  EXPECT_EQ(zek::testing::LiveComBlocks(), live);
}

TEST_F(RepositoryScripts, SessionFileFailures) {
  const std::string file = tmp.data() + "SessionInf.sif";
  media::Session cut;
  // A cut at 3 falls within the version and one at 12 after it, which separates the two read
  // failures.
  cut.file.truncateAt = 3;
  media::Session bad;
  bad.file.truncateAt = 12;
  media::Session newer;
  newer.file.version = 7;
  const struct {
    std::optional<media::Session> session;
    std::string text;
  } cases[] = {{std::nullopt, "Could not find the session info file SessionInf.sif in the data folder.\n"},
               {cut, "Failed to retrieve version for session file " + file + "\n"},
               {bad, "Failed to retrieve session info from file " + file + "\n"},
               {newer, "Vandor version 1 cannot parse metadata saved by version 7\n"}};
  for (const auto& c : cases) {
    std::filesystem::remove_all(tmp.data());
    media::Medium m;
    m.session = c.session;
    media::WriteMedium(tmp.data(), m);
    CStudyStorageRepository repo;
    int32_t value = 0;
    // Asked twice, so that a failed first read leaves no half-read session to answer the second
    // question.
    for (int round = 0; round < 2; ++round)
      EXPECT_EQ(FailureText([&] { repo.GetUseExamTime(&value); }), c.text);
  }
}

TEST(RepositoryInstance, OneInstanceAndADeadReferenceAfterItsDestruction) {
  // This style runs the test again in a new process, so no earlier test can have created the
  // instance before the exit handler is registered.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Registered before the instance exists, so it runs after the holder
        // has destroyed it at exit.
        std::atexit([] {
          // By now the instance is gone. Instance() must throw instead of building a second one;
          // if it returned, "revived" would be printed and the expected text would not match.
          try {
            CStudyStorageRepository::Instance();
            std::fputs("revived", stderr);
          } catch (const std::logic_error& e) {
            std::fputs(e.what(), stderr);
          }
          std::fflush(stderr);
          // Ends the process at once, since calling std::exit again inside an exit handler is
          // undefined. Code 3 proves the handler ran: two differing instances would give 1, and a
          // plain exit 0.
          std::_Exit(3);
        });
        CStudyStorageRepository& first = CStudyStorageRepository::Instance();
        if (&first != &CStudyStorageRepository::Instance()) std::_Exit(1);
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "Dead Reference Detected");
}

}  // namespace
