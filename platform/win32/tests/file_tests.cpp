#include <gtest/gtest.h>
#include <windows.h>
#include <win32/env.h>
#include <win32/sharedlog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "failing_calls.h"
#include "temp_folder.h"
#include <win32/lasterror.h>
#include <zek/testing/folder_read.h>

namespace fs = std::filesystem;

namespace {

void Touch(const std::string& path, const std::string& content = "") { std::ofstream(path) << content; }

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::u16string W(const std::string& s) { return zek::Utf8ToUtf16(s); }

// Names a pattern lists, in order; "<error N>" when the listing cannot start.
std::vector<std::string> List(const std::string& pattern) {
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW(W(pattern).c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return {"<error " + std::to_string(GetLastError()) + ">"};
  std::vector<std::string> out;
  do out.push_back(zek::Utf16ToUtf8(d.cFileName));
  while (FindNextFileW(h, &d));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(h));
  return out;
}

using Names = std::vector<std::string>;

TEST(FindFile, WildcardsMatchAsWindowsDoes) {
  zek::test::TempFolder dir;
  for (const char* f : {"a.txt", "B.TXT", "abc", "x.y.txt", "a.txt.bak", "file.txt", "file1.txt", "Version11.txt",
                        "README", "readme.md"})
    Touch(dir / f);
  fs::create_directory(dir / "Sub");
  struct Case {
    const char* pattern;
    Names expected;
  } cases[] = {
      {"*", {".", "..", "a.txt", "a.txt.bak", "abc", "B.TXT", "file.txt", "file1.txt", "README", "readme.md", "Sub",
             "Version11.txt", "x.y.txt"}},
      {"*.*", {".", "..", "a.txt", "a.txt.bak", "abc", "B.TXT", "file.txt", "file1.txt", "README", "readme.md", "Sub",
               "Version11.txt", "x.y.txt"}},
      {"*.txt", {"a.txt", "B.TXT", "file.txt", "file1.txt", "Version11.txt", "x.y.txt"}},
      {"?.TXT", {"a.txt", "B.TXT"}},
      {"file?.txt", {"file.txt", "file1.txt"}},  // '?' may match nothing before a dot
      {"version*.txt", {"Version11.txt"}},
      {"readme.*", {"README", "readme.md"}},     // ".*" also matches no extension
      {"*.", {".", "..", "abc", "README", "Sub"}},  // names without an extension
      {"ABC", {"abc"}},
      {"a*", {"a.txt", "a.txt.bak", "abc"}},
      {"*.bak", {"a.txt.bak"}},
      {"nothing*", {"<error 2>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(List(dir / c.pattern), c.expected) << c.pattern;
  EXPECT_EQ(List(dir / "missing/*"), Names{"<error 3>"});
  EXPECT_EQ(List(dir.path() + "\\SUB\\*.*"), (Names{".", ".."})) << "stored separators and any case of the folder";
}

// An entry whose status cannot be read (EIO on a scratched disc, ENOMEM) cuts
// the listing as a failed readdir does: the listing ends with that error, not
// as a whole folder without the entry; one removed since it was listed
// (ENOENT) is simply not there.
TEST(FindFile, AnEntryThatCannotBeReadCutsTheListing) {
  zek::test::TempFolder dir;
  for (const char* name : {"S00000001", "S00000002", "S00000003"}) fs::create_directory(dir / name);
  struct Case {
    const char* pattern;
    int error;
    DWORD first;  // FindFirstFile's error; 0 when it lists something
    DWORD end;
  } cases[] = {
      {"S*", EIO, 0, zek::Win32ErrorFromErrno(EIO)},
      {"S*", ENOMEM, 0, zek::Win32ErrorFromErrno(ENOMEM)},
      {"S00000002", EIO, zek::Win32ErrorFromErrno(EIO), 0},
      {"S*", ENOENT, 0, ERROR_NO_MORE_FILES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + std::strerror(c.error));
    zek::testing::FailPathRead("/S00000002", c.error);
    WIN32_FIND_DATAA entry{};
    HANDLE h = FindFirstFileA((dir / c.pattern).c_str(), &entry);
    const DWORD firstError = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    zek::testing::FailPathRead({}, 0);
    EXPECT_EQ(firstError, c.first);
    if (h == INVALID_HANDLE_VALUE) continue;
    Names listed;
    do listed.push_back(entry.cFileName);
    while (FindNextFileA(h, &entry));
    EXPECT_EQ(GetLastError(), c.end);
    FindClose(h);
    if (c.end == ERROR_NO_MORE_FILES) {
      EXPECT_EQ(listed, (Names{"S00000001", "S00000003"}));
    } else {
      EXPECT_EQ(std::count(listed.begin(), listed.end(), "S00000002"), 0);  // what was read before the cut
    }
  }
}

TEST(FindFile, EntryDetails) {
  zek::test::TempFolder dir;
  Touch(dir / "data.bin", std::string(70000, 'x'));
  fs::create_directory(dir / "Folder");
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW(W(dir / "*").c_str(), &d);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(d.cFileName), u".");
  EXPECT_TRUE(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  ASSERT_TRUE(FindNextFileW(h, &d));
  EXPECT_EQ(std::u16string(d.cFileName), u"..");
  ASSERT_TRUE(FindNextFileW(h, &d));
  EXPECT_EQ(std::u16string(d.cFileName), u"data.bin");
  EXPECT_EQ(d.nFileSizeLow, 70000u);
  EXPECT_EQ(d.nFileSizeHigh, 0u);
  EXPECT_FALSE(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  // Last write time as FILETIME: after 2020 (132223104000000000 ticks).
  uint64_t t = (static_cast<uint64_t>(d.ftLastWriteTime.dwHighDateTime) << 32) | d.ftLastWriteTime.dwLowDateTime;
  EXPECT_GT(t, 132223104000000000ull);
  ASSERT_TRUE(FindNextFileW(h, &d));
  EXPECT_EQ(std::u16string(d.cFileName), u"Folder");
  EXPECT_TRUE(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(FindNextFileW(h, &d));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(FindClose(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The root of the file system has no "." or "..".
  Names root = List("/*");
  EXPECT_EQ(std::count(root.begin(), root.end(), ".."), 0);
  // The narrow form reports UTF-8.
  Touch(dir / "\xc3\xa9t\xc3\xa9.txt");
  WIN32_FIND_DATAA a;
  h = FindFirstFileA((dir / "*.TXT").c_str(), &a);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(a.cFileName, "\xc3\xa9t\xc3\xa9.txt");
  FindClose(h);
}

TEST(Paths, Helpers) {
  using zek::IsAbsolutePath;
  using zek::JoinPath;
  using zek::PathFileName;
  using zek::PathFolder;
  struct Case {
    std::string path, folder, name;
  } split[] = {
      {"a\\b/c.txt", "a\\b", "c.txt"}, {"/x", "/", "x"}, {"name", "", "name"}, {"dir/", "dir", ""},
      {"D:\\data\\123", "D:\\data", "123"},
  };
  for (const auto& c : split) {
    EXPECT_EQ(PathFolder(c.path), c.folder) << c.path;
    EXPECT_EQ(PathFileName(c.path), c.name) << c.path;
  }
  EXPECT_EQ(PathFileName(std::u16string(u"C:\\Cache\\VIEWER\\bin\\Pomvrey.exe")), u"Pomvrey.exe");
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("a/", "b"), "a/b");
  EXPECT_EQ(JoinPath("a\\", "\\b"), "a\\b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath(u"a", u"b"), u"a/b");
  for (const char* p : {"/etc", "\\\\server\\share", "C:\\x", "c:"}) EXPECT_TRUE(IsAbsolutePath(std::string(p))) << p;
  for (const char* p : {"x", "x/y", "..\\x", ""}) EXPECT_FALSE(IsAbsolutePath(std::string(p))) << p;
  EXPECT_EQ(zek::ToNativePath(u"D:\\logs\\Kalvorn.log"), std::optional<std::string>("D:/logs/Kalvorn.log"));
  std::u16string lone = u"a";
  lone += char16_t(0xDC00);
  EXPECT_EQ(zek::ToNativePath(lone), std::nullopt);
  HANDLE h = CreateFileW(lone.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST(Paths, PathTakenFromAFileStaysInside) {
  struct Case {
    const char* relative;
    std::optional<std::string> expected;
  } cases[] = {
      {"12\\StudyInf.sif", "/media/12/StudyInf.sif"},
      {"./a//b/", "/media/a/b"},
      {"", "/media"},
      {"..\\etc\\passwd", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/..", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\etc", std::nullopt},
      {"C:\\Windows", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(zek::PathInside("/media", c.relative), c.expected) << c.relative;
}

// Look-ups without regard to case keep up with a folder changed behind the
// layer's back: names made, removed and renamed by plain system calls, the
// folder replaced by another of the same path, and changes made while a child
// made by fork() looks names up too.
TEST(Paths, CaseInsensitiveLookUpsFollowChangesToTheFolder) {
  zek::test::TempFolder top;
  const std::string dir = top / "d";
  fs::create_directories(dir);
  auto find = [&](const std::string& name) { return zek::ResolveExistingNoCase(dir + "/" + name); };
  EXPECT_EQ(find("image.DCM"), std::nullopt);  // the folder's names are now read

  Touch(dir + "/Image.dcm");
  Touch(dir + "/ab");
  Touch(dir + "/AB");
  EXPECT_EQ(find("image.DCM"), dir + "/Image.dcm");
  EXPECT_EQ(find("Ab"), dir + "/AB") << "the first in byte order";
  ASSERT_EQ(::unlink((dir + "/AB").c_str()), 0);
  EXPECT_EQ(find("Ab"), dir + "/ab");
  ASSERT_EQ(::rename((dir + "/Image.dcm").c_str(), (dir + "/Other.dcm").c_str()), 0);
  EXPECT_EQ(find("image.dcm"), std::nullopt);
  EXPECT_EQ(find("OTHER.dcm"), dir + "/Other.dcm");

  fs::remove_all(dir);
  fs::create_directories(dir);
  Touch(dir + "/new.txt");
  EXPECT_EQ(find("OTHER.dcm"), std::nullopt) << "the folder was replaced";
  EXPECT_EQ(find("NEW.TXT"), dir + "/new.txt");

  // A change the parent makes while a child looks names up is still seen by
  // the parent afterwards.
  Touch(dir + "/Late.txt");
  pid_t child = fork();
  if (child == 0) _exit(find("LATE.TXT") == dir + "/Late.txt" && find("nothing") == std::nullopt ? 0 : 1);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(find("late.TXT"), dir + "/Late.txt");
}

// One read of a folder that fails part-way (EIO on a failing disc) is not the
// folder: neither the case-insensitive look-ups nor a listing take what was
// read before the error for all there is, and the next read sees every name.
TEST(Paths, AListingCutByAReadErrorIsNotTheFolder) {
  zek::test::TempFolder disc;
  constexpr int kFiles = 40;
  auto name = [](int i) { return "f" + std::to_string(100 + i) + ".sif"; };
  for (int i = 0; i < kFiles; ++i) Touch(disc / name(i));
  enum Reader { kLookUp, kFindFile };
  for (Reader reader : {kLookUp, kFindFile}) {
    SCOPED_TRACE(reader == kLookUp ? "look-up without regard to case" : "FindFirstFile");
    zek::testing::FailFolderReadOnce(EIO, 5);
    if (reader == kLookUp) {
      // The look-up that met the error answers from what it read, at most.
      const auto first = zek::ResolvePathNoCase(disc.path(), "F100.SIF");
      EXPECT_TRUE(first == std::nullopt || first == disc / name(0));
      int found = 0;
      for (int i = 0; i < kFiles; ++i) {
        std::string upper = name(i);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        found += zek::ResolvePathNoCase(disc.path(), upper) == disc / name(i);
      }
      EXPECT_EQ(found, kFiles) << "names past the cut were taken for missing";
    } else {
      WIN32_FIND_DATAA entry{};
      int listed = 0;
      HANDLE h = FindFirstFileA((disc / "*.sif").c_str(), &entry);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      do ++listed;
      while (FindNextFileA(h, &entry));
      const DWORD ended = GetLastError();
      FindClose(h);
      EXPECT_LT(listed, kFiles);
      EXPECT_NE(ended, static_cast<DWORD>(ERROR_NO_MORE_FILES)) << "a cut listing ended as a whole one";
      EXPECT_NE(ended, static_cast<DWORD>(ERROR_SUCCESS));
      // The next listing reads the folder again, whole.
      listed = 0;
      h = FindFirstFileA((disc / "*.sif").c_str(), &entry);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      do ++listed;
      while (FindNextFileA(h, &entry));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
      FindClose(h);
      EXPECT_EQ(listed, kFiles);
    }
    zek::testing::FailFolderReadOnce(0);
  }
}

// A look-up whose folder listing is cut by a read error answers what it read
// before the cut, or the error: never "absent" for a name that is there, nor
// for one that is not (the rest of the folder was not seen). Each read of the
// look-up fails in turn, in a fresh folder so no kept index answers; the next
// look-up reads again.
TEST(Paths, ALookUpFromACutListingIsNoVerdictOfAbsence) {
  zek::test::TempFolder disc;
  int round = 0;
  for (unsigned after = 0; after < 6; ++after)  // 6 entries with "." and ".."
    for (const char* name : {"StudyInf.sif", "missing.sif"})
      for (bool whole : {false, true}) {
        const std::string study = disc / ("S" + std::to_string(++round));
        fs::create_directories(study);
        for (const char* entry : {"IMG1", "STUDYINF.SIF", "IMG2", "IMG3"}) Touch(study + "/" + entry);
        const std::optional<std::string> there =
            name[0] == 'S' ? std::optional<std::string>(study + "/STUDYINF.SIF") : std::nullopt;
        SCOPED_TRACE(std::string(name) + (whole ? " (whole path)" : "") + ", read failing after " +
                     std::to_string(after) + " entries");
        int error = -1;
        zek::testing::FailFolderReadOnce(EIO, after);
        std::optional<std::string> got = whole ? zek::ResolveExistingNoCase(study + "/" + name, &error)
                                               : zek::ResolvePathNoCase(study, name, &error);
        zek::testing::FailFolderReadOnce(0);
        if (got) {
          EXPECT_EQ(got, there);
          EXPECT_EQ(error, 0);
        } else {
          EXPECT_EQ(error, EIO);
        }
        // Read again, whole.
        EXPECT_EQ(zek::ResolvePathNoCase(study, name, &error), there);
        EXPECT_EQ(error, there ? 0 : ENOENT);
      }
}

// The file calls match names without regard to case through the same
// look-up: one whose folder listing is cut fails with the read's error, never
// "file not found", and makes no second entry beside one in another case.
TEST(Paths, FileCallsOnACutListingFailWithItsError) {
  zek::test::TempFolder disc;
  enum Call { kOpen, kCreate, kAttributes, kMakeFolder, kCopyTo };
  int round = 0;
  for (Call call : {kOpen, kCreate, kAttributes, kMakeFolder, kCopyTo}) {
    SCOPED_TRACE(call);
    const std::string study = disc / ("S" + std::to_string(++round));
    fs::create_directories(study + "/SUB");
    Touch(study + "/STUDYINF.SIF", "study");
    zek::testing::FailFolderReadOnce(EIO, 0);
    bool ok = true;
    switch (call) {
      case kOpen:
      case kCreate: {
        HANDLE h = CreateFileA((study + "/StudyInf.sif").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               call == kOpen ? OPEN_EXISTING : CREATE_ALWAYS, 0, nullptr);
        ok = h != INVALID_HANDLE_VALUE;
        if (ok) CloseHandle(h);
        break;
      }
      case kAttributes:
        ok = GetFileAttributesA((study + "/StudyInf.sif").c_str()) != INVALID_FILE_ATTRIBUTES;
        break;
      case kMakeFolder:
        ok = CreateDirectoryA((study + "/Sub").c_str(), nullptr);
        break;
      case kCopyTo:
        ok = CopyFileA((study + "/SUB/../STUDYINF.SIF").c_str(), (study + "/studyinf.sif").c_str(), FALSE);
        break;
    }
    const DWORD error = ok ? 0 : GetLastError();
    zek::testing::FailFolderReadOnce(0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, zek::Win32ErrorFromErrno(EIO));
    Names entries;
    for (const auto& e : fs::directory_iterator(study)) entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (Names{"STUDYINF.SIF", "SUB"})) << "an entry was made beside one in another case";
    EXPECT_EQ(Read(study + "/STUDYINF.SIF"), "study");
  }
}

TEST(Paths, ResolveWithoutRegardToCase) {
  zek::test::TempFolder disc;
  fs::create_directories(disc / "12");
  Touch(disc / "12/STUDYINF.SIF", "study");
  fs::create_directories(disc / "viewer/BIN");
  Touch(disc / "viewer/BIN/Version11.txt");
  EXPECT_EQ(zek::ResolvePathNoCase(disc.path(), "12\\StudyInf.sif"), disc / "12/STUDYINF.SIF");
  EXPECT_EQ(zek::ResolvePathNoCase(disc.path(), "VIEWER/bin/version11.TXT"), disc / "viewer/BIN/Version11.txt");
  EXPECT_EQ(zek::ResolvePathNoCase(disc.path(), "viewer/missing"), std::nullopt);
  EXPECT_EQ(zek::ResolvePathNoCase(disc.path(), "../x"), std::nullopt);
  // An exact match wins over others that differ only by case.
  Touch(disc / "12/studyinf.sif", "exact");
  EXPECT_EQ(zek::ResolvePathNoCase(disc.path(), "12/studyinf.sif"), disc / "12/studyinf.sif");
  EXPECT_EQ(zek::ResolvePathNoCase(disc.path(), "12/StudyInf.SIF"), disc / "12/STUDYINF.SIF");
  // The file calls match without regard to case, as Windows' file systems do.
  HANDLE h = CreateFileA((disc / "VIEWER\\Bin\\VERSION11.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_NE(GetFileAttributesW(W(disc / "Viewer/bin").c_str()), INVALID_FILE_ATTRIBUTES);
  // A new file in a folder written in another case lands in that folder.
  h = CreateFileW(W(disc / "VIEWER/new.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(fs::exists(disc / "viewer/new.txt"));
}

TEST(PrivateFolder, CreatedPrivateAndRefusedWhenNotOurs) {
  zek::test::TempFolder dir;
  std::string mine = dir / "a/b/private";
  ASSERT_EQ(zek::EnsurePrivateFolder(mine), 0);
  struct stat st {};
  ASSERT_EQ(stat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  // An existing folder of ours that others could enter is closed.
  chmod(mine.c_str(), 0755);
  ASSERT_EQ(zek::EnsurePrivateFolder(mine), 0);
  ASSERT_EQ(stat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted at the name is refused, even to a folder of ours.
  ASSERT_EQ(symlink(mine.c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(zek::EnsurePrivateFolder(dir / "link"), ELOOP);
  Touch(dir / "file");
  EXPECT_EQ(zek::EnsurePrivateFolder(dir / "file"), ENOTDIR);

  // Files inside: mode 0600, never through a link.
  int fd = zek::OpenPrivateFile(mine + "/f", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(stat((mine + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(symlink((dir / "file").c_str(), (mine + "/planted").c_str()), 0);
  EXPECT_EQ(zek::OpenPrivateFile(mine + "/planted", O_WRONLY | O_CREAT), -ELOOP);

  // A folder another user owns is refused (needs root to make one).
  std::string theirs = dir / "theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  if (chown(theirs.c_str(), geteuid() + 4242, getegid()) != 0) GTEST_SKIP() << "cannot give a folder away";
  EXPECT_EQ(zek::EnsurePrivateFolder(theirs), EPERM);
  EXPECT_FALSE(zek::IsPrivateFolder(theirs));
}

TEST(PrivateFolder, TempPathIsPerUser) {
  zek::test::TempFolder dir;
  std::string savedTmp = zek::GetEnvironmentString("TMPDIR").value_or("");
  std::string savedXdg = zek::GetEnvironmentString("XDG_RUNTIME_DIR").value_or("");
  unsetenv("XDG_RUNTIME_DIR");
  chmod(dir.path().c_str(), 0700);
  setenv("TMPDIR", dir.path().c_str(), 1);
  char16_t buf[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, buf);
  EXPECT_EQ(std::u16string(buf, n), W(dir.path() + "/"));
  EXPECT_EQ(GetTempPathW(2, buf), n + 1) << "too small: the size needed";

  // A shared folder is never handed out.
  chmod(dir.path().c_str(), 01777);
  std::string fallback = "/tmp/zek-" + std::to_string(geteuid()) + "/";
  EXPECT_EQ(zek::PerUserTempFolder(), fallback);
  EXPECT_TRUE(zek::IsPrivateFolder(fallback.substr(0, fallback.size() - 1)));
  setenv("TMPDIR", "/tmp", 1);
  EXPECT_EQ(zek::PerUserTempFolder(), fallback);

  if (savedTmp.empty()) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", savedTmp.c_str(), 1);
  }
  if (!savedXdg.empty()) setenv("XDG_RUNTIME_DIR", savedXdg.c_str(), 1);
}

// Trace files and caches go to disk-backed folders of the user, not to the
// memory folder of the session.
TEST(PrivateFolder, StateAndCacheFoldersAreOnDiskAndTheUsersOwn) {
  zek::test::TempFolder dir;
  const struct {
    const char* variable;
    const char* underHome;
    std::string (*folder)();
  } kinds[] = {{"XDG_STATE_HOME", ".local/state", &zek::PerUserStateFolder},
               {"XDG_CACHE_HOME", ".cache", &zek::PerUserCacheFolder}};
  const std::string savedHome = zek::GetEnvironmentString("HOME").value_or("");
  setenv("HOME", (dir / "home").c_str(), 1);
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.variable);
    const std::string saved = zek::GetEnvironmentString(k.variable).value_or("");
    // Named by the variable, made 0700 when missing.
    setenv(k.variable, (dir / k.variable).c_str(), 1);
    EXPECT_EQ(k.folder(), dir / k.variable + "/");
    EXPECT_TRUE(zek::IsPrivateFolder(dir / k.variable));
    // Unset or relative: under the home folder.
    setenv(k.variable, "relative", 1);
    EXPECT_EQ(k.folder(), dir / "home/" + k.underHome + "/");
    unsetenv(k.variable);
    EXPECT_EQ(k.folder(), dir / "home/" + k.underHome + "/");
    // A folder others may write to, or a link, is not used.
    const std::string shared = dir / (std::string(k.variable) + "-shared");
    mkdir(shared.c_str(), 0777);
    chmod(shared.c_str(), 0777);
    setenv(k.variable, shared.c_str(), 1);
    EXPECT_EQ(k.folder(), "");
    const std::string link = dir / (std::string(k.variable) + "-link");
    ASSERT_EQ(symlink((dir / k.variable).c_str(), link.c_str()), 0);
    setenv(k.variable, link.c_str(), 1);
    EXPECT_EQ(k.folder(), "");
    if (saved.empty()) {
      unsetenv(k.variable);
    } else {
      setenv(k.variable, saved.c_str(), 1);
    }
  }
  if (savedHome.empty()) {
    unsetenv("HOME");
  } else {
    setenv("HOME", savedHome.c_str(), 1);
  }
}

TEST(AtomicWrite, ReplacesWholeOrNotAtAll) {
  zek::test::TempFolder dir;
  std::string path = dir / "settings.txt";
  ASSERT_EQ(zek::AtomicWriteFile(path, "first"), 0);
  EXPECT_EQ(Read(path), "first");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  chmod(path.c_str(), 0644);
  ASSERT_EQ(zek::AtomicWriteFile(path, "second, longer"), 0);
  EXPECT_EQ(Read(path), "second, longer");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "an existing file keeps its mode";
  // A failed replace leaves the old file and no temporary file behind.
  fs::create_directory(dir / "busy");
  Touch(dir / "busy/inside");
  EXPECT_NE(zek::AtomicWriteFile(dir / "busy", "x"), 0);
  EXPECT_EQ(zek::AtomicWriteFile(dir / "missing/f", "x"), ENOENT);
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) entries += e.path().filename().string()[0] == '.' ? 100 : 1;
  EXPECT_EQ(entries, 2u);
}

// Only a file that is not there takes the caller's mode: a stat of the old
// file that fails otherwise replaces nothing, so a private file never comes
// out readable by others.
TEST(AtomicWrite, AFailedStatOfTheOldFileWritesNothing) {
  zek::test::TempFolder dir;
  std::string path = dir / "secrets.txt";
  ASSERT_EQ(zek::AtomicWriteFile(path, "Password=old", 0600), 0);
  for (int error : {ENOMEM, EIO, EOVERFLOW}) {
    zek::testing::FailStatOf(path, error);
    EXPECT_EQ(zek::AtomicWriteFile(path, "Password=new", 0644), error);
    zek::testing::StopFailingCalls();
    EXPECT_EQ(Read(path), "Password=old") << error;
  }
  ASSERT_EQ(zek::AtomicWriteFile(path, "Password=new", 0644), 0);
  EXPECT_EQ(Read(path), "Password=new");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A writer killed part-way (here by the file size limit, as surely as by a
// signal at that point) leaves the old file and nothing beside it.
TEST(AtomicWrite, AWriterKilledOnTheWayLeavesNoTemporaryFile) {
  zek::test::TempFolder dir;
  const std::string path = dir / "StudyInf.sif";
  ASSERT_EQ(zek::AtomicWriteFile(path, "old"), 0);
  const std::string bytes(65536, 'n');
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    zek::AtomicWriteFile(path, bytes);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  EXPECT_EQ(Read(path), "old");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"StudyInf.sif"});
}

// A writer killed between naming its whole temporary file and the rename
// leaves that file: the next write of the same name removes exactly those,
// once their writer is gone (its lock free), and nothing a user or another
// program named alike; the next copy into the folder, a killed copier's.
TEST(AtomicWrite, TheNextWriterRemovesWhatEndedWritersLeftAndNothingElse) {
  zek::test::TempFolder dir;
  const pid_t running = fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    pause();
    _exit(0);
  }
  const pid_t ended = fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(ended, &status, 0), ended);
  const std::string dead = std::to_string(ended), alive = std::to_string(running);
  enum Kind { kFile, kFolder, kLink };
  const struct {
    std::string name;
    Kind kind;
    bool kept;
  } entries[] = {
      {".notes.txt.zek-" + dead + "-aB3xYz", kFile, false},  // a killed writer's
      {".notes.txt.zek-" + dead + "-000123", kFile, false},
      {".notes.txt.zek-" + alive + "-aB3xYz", kFile, true},  // its writer still runs
      {".notes.txt.zek-" + std::to_string(getpid()) + "-aB3xYz", kFile, true},  // this process's own
      {".notes.txt.zek-" + dead + "-L0cked", kFile, true},  // a live writer of another pid namespace
      // A user's dated backups and other programs' names.
      {".notes.txt.2023-12", kFolder, true},
      {".notes.txt.2023-11", kFile, true},
      {".notes.txt." + dead + "-12", kFolder, true},
      {".notes.txt." + dead + "-11", kFile, true},
      {".notes.txt." + dead + "-backup", kFile, true},
      {".notes.txt.zek-" + dead + "-aB3xYz7", kFile, true},  // not the shape: seven letters,
      {".notes.txt.zek-" + dead + "-aB3x", kFile, true},     // four,
      {".notes.txt.zek-0" + dead + "-aB3xYz", kFile, true},  // a pid not as written,
      {".notes.txt.zek-" + dead + "-aB3.Yz", kFile, true},
      {".notes.txt.zek-" + dead + "-bB3xYz", kFolder, true},  // a folder in a file writer's name
      {".notes.txt.zek-" + dead + "-cB3xYz", kLink, true},    // a link
      {".Other.txt.zek-" + dead + "-aB3xYz", kFile, true},    // another file's
      {"notes.txt.zek-" + dead + "-aB3xYz", kFile, true},
  };
  fs::create_directory(dir / "target");
  Touch(dir / "target/keep");
  for (const auto& e : entries) {
    const std::string path = dir / e.name;
    if (e.kind == kFile) Touch(path, "x");
    if (e.kind == kFolder) {
      fs::create_directories(path + "/chapter");
      Touch(path + "/chapter/one.txt", "mine");
    }
    if (e.kind == kLink) fs::create_directory_symlink(dir / "target", path);
  }
  // The live writer holds its file's lock for its whole run.
  int held = open((dir / (".notes.txt.zek-" + dead + "-L0cked")).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const std::string copies[] = {".zek-copy-" + dead + "-Q1w2E3", ".zek-copy-" + alive + "-R4t5Y6",
                                ".zek-copy-" + dead + "-2023"};
  for (const std::string& name : copies) Touch(dir / name);
  ASSERT_EQ(zek::AtomicWriteFile(dir / "notes.txt", "new"), 0);
  EXPECT_EQ(Read(dir / "notes.txt"), "new");
  for (const auto& e : entries) EXPECT_EQ(fs::exists(fs::symlink_status(dir / e.name)), e.kept) << e.name;
  EXPECT_EQ(Read(dir / ".notes.txt.2023-12/chapter/one.txt"), "mine");
  EXPECT_EQ(Read(dir / "target/keep"), "");
  EXPECT_TRUE(fs::exists(dir / copies[0]));  // a copier's: the next copy's to remove
  EXPECT_TRUE(CopyFileW(W(dir / "notes.txt").c_str(), W(dir / "copy.txt").c_str(), FALSE));
  EXPECT_EQ(Read(dir / "copy.txt"), "new");
  EXPECT_FALSE(fs::exists(dir / copies[0]));
  EXPECT_TRUE(fs::exists(dir / copies[1]));
  EXPECT_TRUE(fs::exists(dir / copies[2]));
  // Once its writer is gone, the next write removes it.
  close(held);
  ASSERT_EQ(zek::AtomicWriteFile(dir / "notes.txt", "newer"), 0);
  EXPECT_FALSE(fs::exists(dir / (".notes.txt.zek-" + dead + "-L0cked")));
  kill(running, SIGKILL);
  waitpid(running, &status, 0);
}

// A writer's temporary entry is locked before anyone can see it, and a sweep
// takes a folder only in a folder writer's name, only once it can lock it.
TEST(AtomicWrite, WriterTemporariesAreLockedUntilTheirWriterLetsGo) {
  zek::test::TempFolder dir;
  const pid_t ended = fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(ended, &status, 0), ended);
  const std::string dead = std::to_string(ended);
  {
    zek::WriterTemporary file, folder;
    int fd = -1;
    ASSERT_EQ(file.Make(dir.path(), ".f-", zek::WriterEntry::File, &fd), 0);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(folder.Make(dir.path(), "d-", zek::WriterEntry::Folder), 0);
    EXPECT_TRUE(fs::is_regular_file(file.path()));
    EXPECT_TRUE(fs::is_directory(folder.path()));
    for (const std::string& path : {file.path(), folder.path()}) {
      int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(other, 0);
      EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << path;
      close(other);
    }
  }
  // A staging folder whose pid is not ours to see, still locked by its maker,
  // beside one a killed maker left.
  const std::string live = dir / ("d-" + dead + "-Live01"), left = dir / ("d-" + dead + "-Left01");
  for (const std::string& path : {live, left}) {
    fs::create_directories(path + "/data");
    Touch(path + "/data/StudyInf.sif", "x");
  }
  int held = open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  zek::RemoveLeftoversOfEndedWriters(dir.path(), "d-", zek::WriterEntry::File);  // a file writer's sweep takes no folder
  EXPECT_TRUE(fs::exists(left));
  zek::RemoveLeftoversOfEndedWriters(dir.path(), "d-", zek::WriterEntry::Folder);
  EXPECT_TRUE(fs::exists(live + "/data/StudyInf.sif"));
  EXPECT_FALSE(fs::exists(left));
  close(held);
  zek::RemoveLeftoversOfEndedWriters(dir.path(), "d-", zek::WriterEntry::Folder);
  EXPECT_FALSE(fs::exists(live));
}

TEST(FileCalls, CreationDispositions) {
  zek::test::TempFolder dir;
  std::u16string path = W(dir / "f.log");
  struct Case {
    DWORD disposition;
    bool existsBefore;
    bool opens;
    DWORD lastError;
    const char* contentAfter;  // the file starts as "old" when it exists
  } cases[] = {
      {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("disposition " + std::to_string(c.disposition) + (c.existsBefore ? " existing" : " new"));
    fs::remove(dir / "f.log");
    if (c.existsBefore) Touch(dir / "f.log", "old");
    SetLastError(12345);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, c.disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    EXPECT_EQ(GetLastError(), c.lastError);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
    if (c.contentAfter) {
      EXPECT_EQ(Read(dir / "f.log"), c.contentAfter);
    } else {
      EXPECT_FALSE(fs::exists(dir / "f.log"));
    }
  }
  EXPECT_EQ(CreateFileW(W(dir / "no/such/f").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(CreateFileW(W(dir.path()).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "a folder is not a file";
}

TEST(FileCalls, ReadWriteSeekAndSize) {
  zek::test::TempFolder dir;
  HANDLE h = CreateFileW(W(dir / "f.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, "header\r\nline", 12, &done, nullptr));
  EXPECT_EQ(done, 12u);
  DWORD high = 99;
  EXPECT_EQ(GetFileSize(h, &high), 12u);
  EXPECT_EQ(high, 0u);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
  char buf[32] = {};
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &done, nullptr));
  EXPECT_EQ(done, 12u) << "a short read at the end";
  EXPECT_EQ(std::string(buf, done), "header\r\nline");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &done, nullptr));
  EXPECT_EQ(done, 0u) << "end of file is success with 0 bytes";
  EXPECT_EQ(SetFilePointer(h, -4, nullptr, FILE_END), 8u);
  EXPECT_EQ(SetFilePointer(h, -100, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  ASSERT_TRUE(SetEndOfFile(h));
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 8);
  LARGE_INTEGER far{}, pos{};
  far.QuadPart = 5'000'000'000LL;  // beyond 32 bits
  ASSERT_TRUE(SetFilePointerEx(h, far, &pos, FILE_BEGIN));
  EXPECT_EQ(pos.QuadPart, far.QuadPart);
  LONG hi = 0;
  EXPECT_EQ(SetFilePointer(h, 0, &hi, FILE_CURRENT), static_cast<DWORD>(far.QuadPart & 0xFFFFFFFF));
  EXPECT_EQ(hi, 1);
  EXPECT_TRUE(FlushFileBuffers(h));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(WriteFile(h, "x", 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(FileCalls, FoldersMovesAndCopies) {
  zek::test::TempFolder dir;
  std::u16string folder = W(dir / "logs");
  EXPECT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(folder.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryW(W(dir / "a/b").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(folder.c_str()) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(W(dir / "none").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  Touch(dir / "logs/Kalvorn.log", "current");
  Touch(dir / "logs/Kalvorn.log.bk1", "backup");
  std::u16string current = W(dir / "logs/Kalvorn.log"), backup = W(dir / "logs/Kalvorn.log.bk1");
  EXPECT_FALSE(MoveFileExW(current.c_str(), backup.c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(MoveFileExW(current.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(Read(dir / "logs/Kalvorn.log.bk1"), "current");
  EXPECT_FALSE(MoveFileExW(current.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  EXPECT_FALSE(RemoveDirectoryW(folder.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(DeleteFileW(folder.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // A copy keeps the bytes and the program's execute bit.
  Touch(dir / "Shembry.exe", "program");
  chmod((dir / "Shembry.exe").c_str(), 0755);
  std::u16string program = W(dir / "Shembry.exe"), copy = W(dir / "logs/Shembry.exe");
  EXPECT_TRUE(CopyFileW(program.c_str(), copy.c_str(), TRUE));
  EXPECT_FALSE(CopyFileW(program.c_str(), copy.c_str(), TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  Touch(dir / "Shembry.exe", "program v2");
  EXPECT_TRUE(CopyFileW(program.c_str(), copy.c_str(), FALSE));
  EXPECT_EQ(Read(dir / "logs/Shembry.exe"), "program v2");
  EXPECT_EQ(fs::status(dir / "logs/Shembry.exe").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  for (const char* f : {"logs/Kalvorn.log.bk1", "logs/Shembry.exe"}) EXPECT_TRUE(DeleteFileW(W(dir / f).c_str()));
  EXPECT_FALSE(DeleteFileW(W(dir / "logs/Shembry.exe").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(RemoveDirectoryW(folder.c_str()));
}

// A file copied onto itself (as written, under another case, through a hard
// link) is refused as Windows refuses it, and left whole; a copy that fails
// keeps the old destination.
TEST(FileCalls, CopyOntoItselfOrFailingKeepsTheDestination) {
  zek::test::TempFolder tmp;
  std::string dir = tmp.path();
  Touch(dir + "/a.txt", "contents");
  ASSERT_EQ(link((dir + "/a.txt").c_str(), (dir + "/linked.txt").c_str()), 0);
  for (const char* to : {"a.txt", "A.TXT", "linked.txt"}) {
    EXPECT_FALSE(CopyFileW(W(dir + "/a.txt").c_str(), W(dir + "/" + to).c_str(), FALSE)) << to;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << to;
    EXPECT_EQ(Read(dir + "/a.txt"), "contents") << to;
  }
  // Reading this file fails at its first byte.
  EXPECT_FALSE(CopyFileW(u"/proc/self/mem", W(dir + "/a.txt").c_str(), FALSE));
  EXPECT_EQ(Read(dir + "/a.txt"), "contents");
  EXPECT_EQ(List(dir + "/*"), (Names{".", "..", "a.txt", "linked.txt"})) << "no temporary file left behind";
}

TEST(FileCalls, ReadOnlyFileIsNotDeleted) {
  zek::test::TempFolder tmp;
  std::string path = tmp.path() + "/ro.txt";
  Touch(path, "keep");
  ASSERT_TRUE(SetFileAttributesW(W(path).c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(DeleteFileW(W(path).c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(SetFileAttributesW(W(path).c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(W(path).c_str()));
}

TEST(FileCalls, MoveAcrossFileSystems) {
  zek::test::TempFolder here;
  struct stat a {}, b {};
  if (stat(here.path().c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev || access("/dev/shm", W_OK))
    GTEST_SKIP() << "no second file system at hand";
  Touch(here / "moving.txt", "payload");
  std::string target = "/dev/shm/zek-move-" + std::to_string(getpid());
  std::u16string from = W(here / "moving.txt"), to = W(target);
  EXPECT_FALSE(MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE) << "a file moves across only when copying is allowed";
  EXPECT_TRUE(MoveFileW(from.c_str(), to.c_str()));
  EXPECT_EQ(Read(target), "payload");
  EXPECT_FALSE(fs::exists(here / "moving.txt"));
  fs::remove(target);
}

TEST(FileCalls, NamesAndSpace) {
  zek::test::TempFolder dir;
  char16_t saved[1024];
  ASSERT_GT(GetCurrentDirectoryW(1024, saved), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(W(dir.path()).c_str()));
  char16_t buf[1024];
  DWORD n = GetCurrentDirectoryW(1024, buf);
  std::u16string cwd(buf, n);
  EXPECT_EQ(GetCurrentDirectoryW(3, buf), n + 1);

  LPWSTR filePart = nullptr;
  n = GetFullPathNameW(u"a\\b\\..\\..\\..\\locale.txt", 1024, buf, &filePart);
  std::u16string parent(zek::PathFolder(cwd));
  EXPECT_EQ(std::u16string(buf, n), parent + u"/locale.txt");
  ASSERT_NE(filePart, nullptr);
  EXPECT_EQ(std::u16string(filePart), u"locale.txt");
  EXPECT_EQ(GetFullPathNameW(u"x", 2, buf, nullptr), cwd.size() + 3) << "too small: the size with the terminator";
  char narrow[1024];
  EXPECT_GT(GetFullPathNameA("/a/./b//c", 1024, narrow, nullptr), 0u);
  EXPECT_STREQ(narrow, "/a/b/c");
  EXPECT_FALSE(SetCurrentDirectoryW(u"no-such-folder"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(SetCurrentDirectoryW(saved));

  ULARGE_INTEGER avail{}, total{}, free{};
  ASSERT_TRUE(GetDiskFreeSpaceExW(W(dir.path()).c_str(), &avail, &total, &free));
  EXPECT_GT(total.QuadPart, 0u);
  EXPECT_LE(avail.QuadPart, total.QuadPart);
  DWORD spc = 0, bps = 0;
  ASSERT_TRUE(GetDiskFreeSpaceA(dir.path().c_str(), &spc, &bps, nullptr, nullptr));
  EXPECT_EQ(bps, 512u);
  EXPECT_GE(spc, 1u);

  char16_t temp[MAX_PATH];
  UINT unique = GetTempFileNameW(W(dir.path()).c_str(), u"jqtx", 0, temp);
  ASSERT_NE(unique, 0u);
  std::u16string name(zek::PathFileName(std::u16string(temp)));
  EXPECT_EQ(name.substr(0, 3), u"jqt");
  EXPECT_EQ(name.substr(name.size() - 4), u".tmp");
  EXPECT_TRUE(fs::exists(zek::Utf16ToUtf8(temp)));
  char16_t second[MAX_PATH];
  ASSERT_NE(GetTempFileNameW(W(dir.path()).c_str(), u"jqt", 0, second), 0u);
  EXPECT_NE(std::u16string(temp), std::u16string(second));
}

}  // namespace

// A shared log folder: another user made the rollover lock file first, open to
// all, and cuts it later. The writer reads the count from it rather than
// through a mapping, so the cut costs it nothing. (Before, its next look at
// the count killed it with SIGBUS.)
TEST(SharedLog, ALockFileAnotherUserCanCutIsNeverMapped) {
  if (geteuid() != 0) GTEST_SKIP() << "a file of another user is needed: run as root to make it";
  zek::test::TempFolder logs;
  const std::string log = logs / "Kalvorn.log", lock = log + ".lock";
  Touch(lock, std::string(8, '\0'));
  ASSERT_EQ(chown(lock.c_str(), 61862, 61862), 0);
  ASSERT_EQ(chmod(lock.c_str(), 0666), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    zek::LogGeneration generation(log);
    const uint64_t before = generation.Current();
    if (truncate(lock.c_str(), 0) != 0) _exit(2);  // what the other user may do at any time
    _exit(generation.Current() == 0 && before == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(WIFSIGNALED(status)) << "the writer was killed by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
