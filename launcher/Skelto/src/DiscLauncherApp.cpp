#include <Skelto/DiscLauncherApp.h>
#include <Skelto/LaunchRefusedDlg.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <functional>
#include <win32/drivetype.h>
#include <win32/file.h>
#include <win32/filelock.h>
#include <win32/mediafile.h>
#include <win32/process.h>
#include <win32/readdir.h>
#include <win32/text.h>
#include <windows.h>
#include <winuser.h>

namespace skelto {
namespace {

// Without regard to case, as the platform compares texts (multibyte-aware).
bool EqualNoCase(std::string_view a, std::string_view b) {
  return zek::EqualsIgnoreCase(zek::Utf8ToUtf16(a), zek::Utf8ToUtf16(b));
}

// Folders are kept without a trailing separator; the file-system root is "".
std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string Join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

std::string ListingPath(const std::string& folder) { return folder.empty() ? "/" : folder; }

// The folders as real paths (the kernel gives a process's program that way).
std::vector<std::string> RealPaths(std::vector<std::string> folders) {
  for (std::string& folder : folders)
    if (char* real = realpath(folder.c_str(), nullptr)) {
      folder = real;
      std::free(real);
    }
  return folders;
}

// The program lies below one of the folders (a folder of one character, the
// root, holds every program and counts as none).
bool RunsFromAny(const std::string& program, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
    return folder.size() > 1 && program.size() > folder.size() && program.compare(0, folder.size(), folder) == 0 &&
           program[folder.size()] == '/';
  });
}

// A data folder at or below the medium (a real path). A relative one names a
// place under the server's own current folder, not one known here.
bool ServesMedium(const std::string& dataFolder, const std::string& medium) {
  if (dataFolder.empty() || dataFolder[0] != '/') return false;
  std::string data = dataFolder;
  if (char* real = realpath(data.c_str(), nullptr)) {
    data = real;
    std::free(real);
  }
  while (data.size() > 1 && data.back() == '/') data.pop_back();
  return data == medium || RunsFromAny(data, {medium});
}

std::string RunningText(const RunningProgram& p) {
  return p.name + " (process " + std::to_string(p.processId) + (p.path.empty() ? std::string() : ", " + p.path) +
         ") is running";
}

// Every entry of a folder, for the walks that must see all of them (trust,
// size, permissions), whatever their names; sorted so a walk repeats. Nothing
// when the folder cannot be listed.
std::optional<std::vector<std::string>> ListFolder(const std::string& folder) {
  DIR* dir = opendir(ListingPath(folder).c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  int error = 0;
  while (dirent* e = zek::ReadFolderEntry(dir, error)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(dir);
  if (error != 0) return std::nullopt;  // a listing cut part-way is not the folder
  std::sort(names.begin(), names.end());
  return names;
}

struct FoundName {
  std::string name;
  bool folder;
};

// The entries of a folder whose names `matches` takes, in the platform's
// listing order (case-folded), without "." and "..". The folder is a native
// path, listed as it is: a '\\' in it is a character of a name (the A-form file
// calls would read it as a separator and list another folder).
std::vector<FoundName> FindNames(const std::string& folder, const std::function<bool(std::string_view)>& matches) {
  DIR* dir = opendir(ListingPath(folder).c_str());
  if (!dir) return {};
  std::vector<std::pair<std::u16string, FoundName>> found;
  int error = 0;
  while (dirent* e = zek::ReadFolderEntry(dir, error)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || !matches(name)) continue;
    struct stat st;
    if (fstatat(dirfd(dir), e->d_name, &st, 0) != 0 && fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      break;                          // an entry that cannot be read cuts the listing
    }
    found.push_back({zek::ToUpper(zek::Utf8ToUtf16(name)), {name, S_ISDIR(st.st_mode)}});
  }
  closedir(dir);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.name < b.second.name;
  });
  std::vector<FoundName> names;
  for (auto& f : found) names.push_back(std::move(f.second));
  return names;
}

// A version file's name, as the mask Version*.txt takes it (in any case).
bool IsVersionFileName(std::string_view name) {
  return name.size() >= 11 && EqualNoCase(name.substr(0, 7), "Version") && EqualNoCase(name.substr(name.size() - 4), ".txt");
}

uint64_t RoundUpToCluster(uint64_t length, uint64_t cluster) {
  if (length % cluster == 0) return length;
  return (length / cluster + 1) * cluster;
}

// Group and others lose write access to a new cache, as a trusted cache must
// not grant it (a medium written with a loose umask would otherwise give a
// cache that is never used).
void ClearSharedWriteBits(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  if (st.st_mode & 022) chmod(path.c_str(), st.st_mode & 07777 & ~mode_t{022});
  if (!S_ISDIR(st.st_mode)) return;
  if (auto names = ListFolder(path))
    for (const std::string& name : *names) ClearSharedWriteBits(Join(path, name));
}

}  // namespace

LauncherCommand ParseLauncherCommand(const std::vector<std::string>& args) {
  if (!args.empty() && EqualNoCase(args[0], "-REGSERVER")) return LauncherCommand::Nothing;
  std::string arg = args.size() >= 2 ? args[1] : std::string();
  if (arg == "--help") return LauncherCommand::Usage;
  if (arg == "--version") return LauncherCommand::Version;
  if (EqualNoCase(arg, "/REPAIR")) return LauncherCommand::Repair;
  if (EqualNoCase(arg, "/HELP") || arg == "/?") return LauncherCommand::Help;
  if (EqualNoCase(arg, "/DELETE")) return LauncherCommand::Delete;
  if (EqualNoCase(arg, "-REGSERVER")) return LauncherCommand::Nothing;
  if (arg.empty() || EqualNoCase(arg, "/LAUNCH")) return LauncherCommand::Launch;
  return LauncherCommand::Unknown;
}

CDiscLauncherApp::CDiscLauncherApp(LauncherHost& host) : host_(host) {
  m_strLauncherFolder = ParentOf(host_.ProgramPath());
}

CDiscLauncherApp::~CDiscLauncherApp() { UnlockCaches(); }

void CDiscLauncherApp::UnlockCaches() {
  if (m_lockFd >= 0) ::close(m_lockFd);
  m_lockFd = -1;
}

bool CDiscLauncherApp::LockCaches() {
  if (m_lockFd >= 0) return true;
  std::string folder = host_.LockFolder();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  int err = ENOENT;
  if (!folder.empty()) {
    const int fd = zek::OpenPrivateFile(Join(folder, kCacheLockName), O_RDWR | O_CREAT);
    if (fd < 0) {
      err = -fd;
    } else if ((err = zek::LockExclusiveWithin(fd, kCacheLockWaitMs)) == 0) {
      m_lockFd = fd;
      return true;
    } else {
      ::close(fd);
    }
  }
  m_strRefusedBy = err == ETIMEDOUT ? "another launch of the viewer has held its caches for " +
                                          std::to_string(kCacheLockWaitMs / 1000) + " s"
                                    : std::string("the launchers' lock cannot be had (") + std::strerror(err) + ")";
  return false;
}

bool CDiscLauncherApp::IsCacheInUse() { return IsRunFrom(ViewerCacheFolders()); }

bool CDiscLauncherApp::IsRunFrom(const std::vector<std::string>& folders) {
  std::optional<std::vector<RunningProgram>> found = host_.FindRunningPrograms({"Kalvorn.exe", "Pomvrey.exe"});
  // Programs that cannot be seen may run from any of them, as one whose place
  // cannot be read.
  if (!found) {
    m_strRefusedBy = "the running programs cannot be listed (a viewer may run from any cache)";
    return true;
  }
  const std::vector<RunningProgram>& running = *found;
  if (running.empty()) return false;
  const std::vector<std::string> caches = RealPaths(folders);
  // A program whose place cannot be read may run from any cache its user
  // could run from: the user's own, any of them; another user's, only the
  // all-users cache (the user's own caches are no place of theirs).
  const std::string shared = AllUsersCachePath();
  const std::vector<std::string> sharedReal = RealPaths({shared});
  const bool holdsShared =
      !shared.empty() && std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
        return folder == shared || RealPaths({folder}) == sharedReal;
      });
  for (const RunningProgram& p : running)
    if (p.path.empty() ? p.ownUsers || holdsShared : RunsFromAny(p.path, caches)) {
      m_strRefusedBy = RunningText(p);
      return true;
    }
  return false;
}

std::string CDiscLauncherApp::AllUsersCachePath() {
  const std::string common = GetCommonProfileFolder();
  return common.empty() ? std::string() : Join(Join(common, "Application Data"), kCacheFolderName);
}

bool CDiscLauncherApp::IsWorkstationRunning() {
  const bool window = IsViewerWindowOpen();
  if (window) m_strRefusedBy = std::string("a viewer window (") + zek::Utf16ToUtf8(kViewerWindowClass) + ") is open";
  return window || IsSessionProcessRunning();
}

bool CDiscLauncherApp::RefuseWhileInUse(const char* command) {
  if (IsWorkstationRunning() || !LockCaches() || IsCacheInUse()) {
    std::fprintf(stderr, "Skelto: %s is refused, no viewer cache was deleted: %s\n", command, m_strRefusedBy.c_str());
    return true;
  }
  return false;
}

int CDiscLauncherApp::Run(LauncherCommand command) {
  const int code = RunCommand(command);
  UnlockCaches();
  return code;
}

int CDiscLauncherApp::RunCommand(LauncherCommand command) {
  switch (command) {
    case LauncherCommand::Repair: {
      if (RefuseWhileInUse("/REPAIR")) return kExitRefused;
      const int code = Repair();
      ReportDeleted();
      if (code == kExitDone)
        std::fprintf(stderr, "Skelto: copied the viewer from %s into %s\n", ListingPath(m_strMediaRoot).c_str(),
                     m_strTargetCache.c_str());
      return code;
    }
    case LauncherCommand::Help:
      ShowHelp();
      return kExitDone;
    case LauncherCommand::Delete:
      if (RefuseWhileInUse("/DELETE")) return kExitRefused;
      DeleteAllCaches();
      ReportDeleted();
      return m_arrNotDeleted.empty() ? kExitDone : kExitRepairFailed;
    case LauncherCommand::Launch:
      return Launch();
    default:
      return kExitDone;
  }
}

void CDiscLauncherApp::ReportDeleted() const {
  for (const std::string& path : m_arrDeleted) std::fprintf(stderr, "Skelto: deleted the viewer cache %s\n", path.c_str());
  for (const std::string& path : m_arrNotDeleted)
    std::fprintf(stderr, "Skelto: could not delete the viewer cache %s\n", path.c_str());
  if (m_arrDeleted.empty() && m_arrNotDeleted.empty()) std::fputs("Skelto: there was no viewer cache to delete\n", stderr);
}

// ---- versions

std::string CDiscLauncherApp::TrimVersionText(std::string_view raw) {
  constexpr std::string_view trim = " .\n\r\t";
  size_t first = raw.find_first_not_of(trim);
  if (first == std::string_view::npos) return {};
  size_t last = raw.find_last_not_of(trim);
  return std::string(raw.substr(first, last - first + 1));
}

std::string CDiscLauncherApp::ReadVersionFile(const std::string& folder) {
  std::string resolved = host_.ResolveOnMedium(folder);
  // The first file the listing gives for the mask.
  std::string first;
  for (const FoundName& found : FindNames(resolved, IsVersionFileName)) {
    if (found.folder) continue;
    first = found.name;
    break;
  }
  if (first.empty()) return {};
  std::optional<std::string> text = zek::ReadMediumFile(Join(resolved, first), 260);
  if (!text || text->empty()) return {};
  return TrimVersionText(*text);
}

long CDiscLauncherApp::NextVersionNumber(std::string_view text, size_t& pos) {
  if (pos >= text.size()) return -1;
  long value = 0;
  while (pos < text.size()) {
    char c = text[pos++];
    if (c == '.') return value;
    if (c >= '0' && c <= '9' && value <= (LONG_MAX - 9) / 10) value = value * 10 + (c - '0');
  }
  return value;
}

bool CDiscLauncherApp::IsVersionCurrent(std::string_view cacheVersion, std::string_view mediaVersion) {
  size_t pa = 0, pb = 0;
  for (;;) {
    long a = NextVersionNumber(cacheVersion, pa);
    long b = NextVersionNumber(mediaVersion, pb);
    if (a > b) return true;
    if (a < b) return false;
    if (a == -1) return true;
  }
}

// ---- the medium

int CDiscLauncherApp::ReadMediaInfo() {
  m_strLauncherFolder = ParentOf(host_.ProgramPath());
  m_strMediaVersion = ReadVersionFile(m_strLauncherFolder);
  std::string parent = ParentOf(m_strLauncherFolder);
  m_strMediaRoot = ParentOf(parent);
  m_strCopySource = m_strMediaRoot;
  UINT type = host_.DriveType(ListingPath(parent));
  if (type == DRIVE_FIXED) return 0;
  if (type != DRIVE_CDROM) m_bCanCopy = 0;
  return 1;
}

// ---- places and the search

std::string CDiscLauncherApp::GetCommonProfileFolder() {
  std::string common = host_.GetEnv("PUBLIC").value_or("");
  while (!common.empty() && common.back() == '/') common.pop_back();
  // A relative setting would name a place under whatever folder the launcher
  // runs in: it gives no all-users place, as an unset one.
  if (common.empty() || common[0] != '/') return {};
  return common;
}

bool CDiscLauncherApp::IsTrustedPlace(const std::string& place) {
  const uid_t me = host_.CurrentUser();
  for (std::string path = place;; path = ParentOf(path)) {
    struct stat st;
    if (host_.StatNoFollow(ListingPath(path), st)) {
      if (!S_ISDIR(st.st_mode)) return false;  // a link, too, could be replaced
      if (st.st_uid != me && st.st_uid != 0) return false;
      if ((st.st_mode & 022) && !(st.st_mode & S_ISVTX)) return false;
    } else if (errno != ENOENT) {
      return false;
    }
    if (path.empty()) return true;
  }
}

bool CDiscLauncherApp::IsTrustedCache(const std::string& cacheFolder) {
  const uid_t me = host_.CurrentUser();
  if (!IsTrustedPlace(ParentOf(cacheFolder))) return false;
  struct stat st;
  if (!host_.StatNoFollow(cacheFolder, st) || !S_ISDIR(st.st_mode)) return false;
  std::vector<std::string> pending{cacheFolder};
  while (!pending.empty()) {
    std::string path = std::move(pending.back());
    pending.pop_back();
    if (!host_.StatNoFollow(path, st)) return false;
    if (st.st_uid != me && st.st_uid != 0) return false;
    if (S_ISLNK(st.st_mode)) continue;
    if (st.st_mode & 022) return false;
    if (S_ISDIR(st.st_mode)) {
      auto names = ListFolder(path);
      if (!names) return false;
      for (const std::string& name : *names) pending.push_back(Join(path, name));
    }
  }
  return true;
}

std::string CDiscLauncherApp::ReadTrustedCacheVersion(const std::string& cacheFolder) {
  if (!IsTrustedCache(cacheFolder)) return {};
  return ReadVersionFile(Join(Join(cacheFolder, "VIEWER"), "bin"));
}

int CDiscLauncherApp::CheckAllUsersCache(bool collectOnly) {
  std::string common = GetCommonProfileFolder();
  if (common.empty()) return 0;
  std::string cache = AllUsersCachePath();
  std::string appData = ParentOf(cache);
  // Windows hides this folder when it makes it; a Linux folder has no such mark.
  if (mkdir(appData.c_str(), 0755) != 0 && errno != EEXIST) return 0;
  if (!IsTrustedPlace(appData)) return 0;
  if (collectOnly) {
    m_arrStaleCaches.push_back(cache);
    return 1;
  }
  std::string version = ReadTrustedCacheVersion(cache);
  if (!version.empty()) {
    if (IsVersionCurrent(version, m_strMediaVersion)) {
      m_strAllUsersCache = cache;
      return 1;
    }
    m_arrStaleCaches.push_back(cache);
  }
  if (m_bCanCopy && CanWriteFolder(appData)) m_strTargetCache = cache;
  return 0;
}

int CDiscLauncherApp::CheckTempCache(bool collectOnly) {
  std::string temp = host_.TempFolder();
  if (!temp.empty() && temp.back() == '/') temp.pop_back();
  if (temp.empty() || !IsTrustedPlace(temp)) return 0;
  std::string cache = Join(temp, kCacheFolderName);
  if (collectOnly) {
    m_arrStaleCaches.push_back(cache);
    return 1;
  }
  std::string version = ReadTrustedCacheVersion(cache);
  if (!version.empty()) {
    if (IsVersionCurrent(version, m_strMediaVersion)) {
      m_strTempCache = cache;
      return 1;
    }
    m_arrStaleCaches.push_back(cache);
  }
  if (m_bCanCopy && m_strTargetCache.empty() && CanWriteFolder(temp)) m_strTargetCache = cache;
  return 0;
}

int CDiscLauncherApp::CheckProfileCaches(bool collectOnly) {
  std::string common = GetCommonProfileFolder();
  if (common.empty()) return 0;
  std::string profiles = ParentOf(common);
  if (profiles.empty()) return 0;  // a setting one level under the root names no profiles folder
  const uid_t me = host_.CurrentUser();
  for (const FoundName& found : FindNames(profiles, [](std::string_view) { return true; })) {
    const std::string& name = found.name;
    if (name[0] == '.') continue;
    struct stat st;
    std::string profile = Join(profiles, name);
    if (!host_.StatNoFollow(profile, st) || !S_ISDIR(st.st_mode)) continue;
    // Other users' profiles are theirs: their caches are neither used nor deleted.
    if (st.st_uid != me) continue;
    std::string place = Join(Join(profile, "Local Settings"), "Temp");
    if (!IsTrustedPlace(place)) continue;
    std::string cache = Join(place, kCacheFolderName);
    if (collectOnly) {
      m_arrStaleCaches.push_back(cache);
      continue;
    }
    std::string version = ReadTrustedCacheVersion(cache);
    if (version.empty()) continue;
    if (IsVersionCurrent(version, m_strMediaVersion)) {
      m_strProfileCache = cache;
      return 1;
    }
    m_arrStaleCaches.push_back(cache);
  }
  return collectOnly ? 1 : 0;
}

void CDiscLauncherApp::FindViewerCaches() {
  m_strAllUsersCache.clear();
  m_strProfileCache.clear();
  m_strTempCache.clear();
  m_strTargetCache.clear();
  if (CheckAllUsersCache(false)) return;
  bool allUsersIsTarget = !m_strTargetCache.empty();
  if (CheckTempCache(false)) {
    if (allUsersIsTarget) m_strCopySource = m_strTempCache;
    return;
  }
  if (CheckProfileCaches(false) && allUsersIsTarget) m_strCopySource = m_strProfileCache;
}

std::string CDiscLauncherApp::PickViewerFolder() const {
  for (const std::string* folder : {&m_strAllUsersCache, &m_strTempCache, &m_strProfileCache})
    if (!folder->empty()) return *folder;
  return m_strMediaRoot;
}

// ---- deleting

namespace {

// Calls `each` with every entry of the folder open at `folder` (the descriptor
// is taken); false when the folder cannot be read whole or `each` says so.
bool ForEachEntry(int folder, const std::function<bool(int, const char*)>& each) {
  DIR* dir = ::fdopendir(folder);
  if (!dir) {
    ::close(folder);
    return false;
  }
  bool ok = true;
  int error = 0;
  while (dirent* e = zek::ReadFolderEntry(dir, error))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ok = each(::dirfd(dir), e->d_name) && ok;
  ::closedir(dir);
  return ok && error == 0;
}

int OpenFolderNoFollow(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes the version files of the cache at `cache` (VIEWER/bin/Version*.txt,
// names in any case, as the version is read), following no link on the way.
// True when none is left: also when the cache is not there or is no folder.
bool RemoveCacheVersionFiles(const std::string& cache) {
  const int top = OpenFolderNoFollow(AT_FDCWD, cache.c_str());
  if (top < 0) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
  // Entries that are no folders (or links) hold no version file.
  auto inFolderNamed = [](const char* wanted, const std::function<bool(int, const char*)>& each) {
    return [wanted, each](int at, const char* name) {
      if (!EqualNoCase(name, wanted)) return true;
      const int sub = OpenFolderNoFollow(at, name);
      if (sub < 0) return errno == ENOTDIR || errno == ELOOP || errno == ENOENT;
      return ForEachEntry(sub, each);
    };
  };
  auto removeVersionFile = [](int at, const char* entry) {
    if (!IsVersionFileName(entry)) return true;
    if (::unlinkat(at, entry, 0) == 0 || errno == ENOENT || errno == EISDIR) return true;  // a folder is read as none
    // A folder copied from a disc keeps the disc's read-only mode: it is made
    // writable for its owner to be emptied, as the delete of the rest does.
    struct stat st;
    if (errno != EACCES || ::fstat(at, &st) != 0 || ::fchmod(at, (st.st_mode & 07777) | S_IRWXU) != 0) return false;
    return ::unlinkat(at, entry, 0) == 0 || errno == ENOENT;
  };
  return ForEachEntry(top, inFolderNamed("VIEWER", inFolderNamed("bin", removeVersionFile)));
}

}  // namespace

void CDiscLauncherApp::DeleteFolderTree(const std::string& path) {
  // The version files go first: a delete cut part-way (killed, failing) leaves
  // a cache that no launch takes for current, never one that says current and
  // lacks files. One that keeps its version file is kept whole.
  if (!RemoveCacheVersionFiles(path)) return;
  host_.DeleteTree(path, kDeletingTitle);
}

void CDiscLauncherApp::DeleteStaleCaches() {
  for (const std::string& path : m_arrStaleCaches) {
    // A viewer or the disc's SAL server of another disc may run from it.
    if (IsRunFrom({path})) {
      std::fprintf(stderr, "Skelto: the viewer cache %s is kept: %s\n", path.c_str(), m_strRefusedBy.c_str());
      continue;
    }
    struct stat st;
    const bool existed = host_.StatNoFollow(path, st);
    try {
      DeleteFolderTree(path);
    } catch (...) {
      // one folder that cannot be handled does not stop the others
    }
    if (!existed) continue;
    if (host_.StatNoFollow(path, st))
      m_arrNotDeleted.push_back(path);
    else
      m_arrDeleted.push_back(path);
  }
  m_arrStaleCaches.clear();
}

void CDiscLauncherApp::DeleteAllCaches() {
  CheckAllUsersCache(true);
  CheckTempCache(true);
  CheckProfileCaches(true);
  DeleteStaleCaches();
}

// ---- copying

uint64_t CDiscLauncherApp::FolderSizeOnDisk(const std::string& folder, uint64_t clusterSize) {
  if (clusterSize == 0) clusterSize = 1;
  auto names = ListFolder(folder);
  if (!names) return 0;
  uint64_t total = 0;
  for (const std::string& name : *names) {
    std::string path = Join(folder, name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      total += FolderSizeOnDisk(path, clusterSize);
    else if (S_ISREG(st.st_mode))
      total += RoundUpToCluster(static_cast<uint64_t>(st.st_size), clusterSize);
  }
  return total;
}

bool CDiscLauncherApp::HasRoomForCopy() {
  if (m_strTargetCache.empty()) return false;
  std::string parent = ListingPath(ParentOf(m_strTargetCache));
  auto freeBytes = host_.FreeBytes(parent);
  if (!freeBytes) return false;
  auto cluster = host_.ClusterSize(parent);
  if (!cluster || *cluster == 0) return false;
  uint64_t available = *freeBytes + FolderSizeOnDisk(m_strTargetCache, *cluster);
  struct stat companion;
  std::string companionPath =
      host_.ResolveOnMedium(Join(Join(m_strCopySource, "zek"), kCompanionProgram));
  if (stat(companionPath.c_str(), &companion) != 0 || S_ISDIR(companion.st_mode)) return false;
  uint64_t needed = FolderSizeOnDisk(host_.ResolveOnMedium(Join(m_strCopySource, "VIEWER")), *cluster) +
                    RoundUpToCluster(static_cast<uint64_t>(companion.st_size), *cluster);
  return available > needed;
}

bool CDiscLauncherApp::CopyIntoStaging(const std::string& staging) {
  std::string viewer = host_.ResolveOnMedium(Join(m_strCopySource, "VIEWER"));
  if (host_.CopyTree(viewer, staging, kCopyingTitle)) return false;
  // The cache's own names are fixed whatever case the medium shows.
  std::string copied = Join(staging, viewer.substr(viewer.find_last_of('/') + 1));
  if (copied != Join(staging, "VIEWER") && rename(copied.c_str(), Join(staging, "VIEWER").c_str()) != 0)
    return false;
  std::string companion = host_.ResolveOnMedium(Join(Join(m_strCopySource, "zek"), kCompanionProgram));
  struct stat st;
  if (stat(companion.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  std::string zek = Join(staging, "zek");
  if (mkdir(zek.c_str(), 0755) != 0 && errno != EEXIST) return false;
  if (host_.CopyTree(companion, zek, "")) return false;
  std::string copiedCompanion = Join(zek, companion.substr(companion.find_last_of('/') + 1));
  if (copiedCompanion != Join(zek, kCompanionProgram) &&
      rename(copiedCompanion.c_str(), Join(zek, kCompanionProgram).c_str()) != 0)
    return false;
  ClearSharedWriteBits(staging);
  return true;
}

void CDiscLauncherApp::RemoveDeadStaging(const std::string& parent) {
  if (m_lockFd < 0) return;  // only the lock proves no other launch is copying
  const std::string prefix = std::string(".") + kCacheFolderName + "-";
  auto names = ListFolder(parent);
  if (!names) return;
  for (const std::string& name : *names) {
    // Exactly the names mkdtemp gives the staging folders, nothing else.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0 ||
        !std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return std::isalnum((unsigned char)c); }))
      continue;
    const std::string path = Join(parent, name);
    struct stat st;
    if (!host_.StatNoFollow(path, st) || !S_ISDIR(st.st_mode) || st.st_uid != host_.CurrentUser()) continue;
    host_.DeleteTree(path, "");
  }
}

bool CDiscLauncherApp::CopyViewerToCache() {
  if (m_strTargetCache == m_strCopySource) return true;
  // A current cache is never deleted to be made again (the search under the
  // lock found none, so this holds unless it was made by other means meanwhile).
  if (const std::string version = ReadTrustedCacheVersion(m_strTargetCache);
      !version.empty() && IsVersionCurrent(version, m_strMediaVersion))
    return true;
  // Neither the folder replaced nor a cache moved may be one a program runs from.
  const bool moving = !EqualNoCase(m_strCopySource, m_strMediaRoot);
  if (IsRunFrom(moving ? std::vector<std::string>{m_strTargetCache, m_strCopySource}
                       : std::vector<std::string>{m_strTargetCache})) {
    std::fprintf(stderr, "Skelto: the viewer is not copied to %s: %s\n", m_strTargetCache.c_str(),
                 m_strRefusedBy.c_str());
    return false;
  }
  DeleteFolderTree(m_strTargetCache);
  // Everything is put together in a staging folder beside the target and renamed
  // into place only when complete: a cache whose version file says current is
  // never missing files.
  std::string parent = ParentOf(m_strTargetCache);
  RemoveDeadStaging(parent);
  std::string staging = Join(parent, std::string(".") + kCacheFolderName + "-XXXXXX");
  if (!mkdtemp(staging.data())) return false;
  bool done;
  if (moving) {
    // The source is a current cache elsewhere: it is moved, not copied again.
    std::string moved = Join(staging, m_strCopySource.substr(m_strCopySource.find_last_of('/') + 1));
    if (rename(m_strCopySource.c_str(), moved.c_str()) == 0) {
      // Within one mount the cache moves whole, and whole back if it cannot be
      // put in place.
      done = rename(moved.c_str(), m_strTargetCache.c_str()) == 0;
      if (!done) host_.MoveTree(moved, ParentOf(m_strCopySource), "");  // give the cache back
    } else if (errno == EXDEV) {
      // Across file systems (or two mounts of one, whose device numbers are the
      // same) a move is a copy and a delete: the copy is put in place whole
      // first, and only then is the source deleted, its version files first,
      // so a move cut at any point leaves no cache that says current while it
      // lacks files. A source whose version file stays is kept whole.
      done = !host_.CopyTree(m_strCopySource, staging, kCopyingTitle) &&
             rename(moved.c_str(), m_strTargetCache.c_str()) == 0;
      if (done && RemoveCacheVersionFiles(m_strCopySource)) host_.DeleteTree(m_strCopySource, "");
    } else {
      done = false;
    }
    // The staging folder may be the only place the cache is left in: then it is
    // kept, and said where.
    struct stat st;
    if (!done && host_.StatNoFollow(moved, st) && !host_.StatNoFollow(m_strCopySource, st)) {
      std::fprintf(stderr, "Skelto: the viewer cache %s could not be moved to %s; it is kept in %s\n",
                   m_strCopySource.c_str(), m_strTargetCache.c_str(), moved.c_str());
      return false;
    }
  } else {
    done = CopyIntoStaging(staging) && rename(staging.c_str(), m_strTargetCache.c_str()) == 0;
  }
  host_.DeleteTree(staging, "");
  return done;
}

// ---- the workstation and the viewer

bool CDiscLauncherApp::IsViewerWindowOpen() { return host_.IsWindowClassOpen(kViewerWindowClass); }

std::vector<std::string> CDiscLauncherApp::ViewerCacheFolders() {
  std::vector<std::string> stale = std::move(m_arrStaleCaches);
  m_arrStaleCaches.clear();
  CheckAllUsersCache(true);
  CheckTempCache(true);
  CheckProfileCaches(true);
  std::vector<std::string> caches = std::move(m_arrStaleCaches);
  m_arrStaleCaches = std::move(stale);
  return caches;
}

bool CDiscLauncherApp::IsSessionProcessRunning() {
  // Where the running programs cannot be listed, the launch goes on as before
  // (refusing it would refuse every launch there); the caches are kept then,
  // by IsRunFrom.
  std::vector<RunningProgram> running =
      host_.FindRunningPrograms({"Kalvorn.exe", "Tillock.exe"}).value_or(std::vector<RunningProgram>());
  // Only the user's own processes tell: another user's shows a name its owner
  // chose, and that user's open disc is no workstation of this session.
  std::erase_if(running, [](const RunningProgram& p) { return !p.ownUsers; });
  if (running.empty()) return false;
  // The folders the disc's own server may run from, as real paths (the kernel
  // gives a process's program that way). A medium at the file system's root
  // would hold every program: then none is the disc's own.
  const std::string mediaRoot = ParentOf(ParentOf(m_strLauncherFolder));
  const std::vector<std::string> medium = mediaRoot.empty() ? std::vector<std::string>() : RealPaths({mediaRoot});
  const std::vector<std::string> caches = RealPaths(ViewerCacheFolders());
  for (const RunningProgram& p : running) {
    const bool server = zek::ProgramNameMatches(zek::Utf8ToUtf16(p.name), u"Kalvorn.exe");
    // A viewer cache serves every disc of its version: a server run from one
    // is this disc's own only when it was started for this disc's data.
    const bool disc = server && !medium.empty() &&
                      (RunsFromAny(p.path, medium) ||
                       (RunsFromAny(p.path, caches) && p.dataFolder && ServesMedium(*p.dataFolder, medium.front())));
    if (disc) continue;
    m_strRefusedBy = RunningText(p);
    return true;
  }
  return false;
}

bool CDiscLauncherApp::StartViewer(const std::string& folder) {
  std::string bin = host_.ResolveOnMedium(Join(Join(folder, "VIEWER"), "bin"));
  std::string program = host_.ResolveOnMedium(Join(bin, kViewerProgram));
  // One argument, whatever blanks the media root holds.
  if (host_.StartProgram(program, {program, "data=" + m_strMediaRoot + "/"}, bin, nullptr)) return true;
  std::fprintf(stderr, "Skelto: the viewer could not be started: %s\n", program.c_str());
  return false;
}

bool CDiscLauncherApp::RunViewer() { return StartViewer(PickViewerFolder()); }

// ---- commands

int CDiscLauncherApp::Launch() {
  auto refuse = [this] {
    // The dialog waits for the user: the user's other launches must not.
    UnlockCaches();
    std::fprintf(stderr, "Skelto: the launch is refused: %s\n", m_strRefusedBy.c_str());
    CLaunchRefusedDlg dialog(m_strLauncherFolder);
    dialog.DoModal();
    return kExitRefused;
  };
  if (IsWorkstationRunning()) return refuse();
  // Finding, copying and starting in turn with the user's other launches: one
  // of them could otherwise delete the cache another just made and runs from.
  if (!LockCaches()) {
    std::fprintf(stderr, "Skelto: the launch is refused: %s\n", m_strRefusedBy.c_str());
    return kExitRefused;
  }
  struct Unlock {
    CDiscLauncherApp* app;
    ~Unlock() { app->UnlockCaches(); }
  } unlock{this};
  // The launch waited for the lock may have started a viewer meanwhile.
  if (IsWorkstationRunning()) return refuse();
  if (ReadMediaInfo() == 0) return StartViewer(m_strMediaRoot) ? kExitDone : kExitViewerNotStarted;
  FindViewerCaches();
  if (m_strAllUsersCache.empty() && m_bCanCopy && !m_strTargetCache.empty() &&
      !EqualNoCase(m_strTargetCache, m_strCopySource)) {
    DeleteStaleCaches();
    if (HasRoomForCopy()) {
      CopyViewerToCache();
      FindViewerCaches();
    }
  }
  return RunViewer() ? kExitDone : kExitViewerNotStarted;
}

int CDiscLauncherApp::Repair() {
  DeleteAllCaches();
  ReadMediaInfo();
  FindViewerCaches();
  m_strCopySource = m_strMediaRoot;
  if (m_strTargetCache.empty() || !HasRoomForCopy() || !CopyViewerToCache()) {
    UnlockCaches();  // the dialog waits for the user: the user's other launches must not
    MessageBoxA(nullptr, kRepairErrorText, kRepairErrorCaption, MB_OK);
    return kExitRepairFailed;
  }
  return kExitDone;
}

void CDiscLauncherApp::ShowHelp() { MessageBoxA(nullptr, kHelpText, kHelpCaption, MB_OK); }

}  // namespace skelto
