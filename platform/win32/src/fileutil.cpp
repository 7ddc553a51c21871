#include <win32/file.h>
#include <win32/env.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zek {
namespace {

std::string ParentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// mkdir -p with mode 0700 for every folder it creates.
int MakeFolders(const std::string& path) {
  if (path.empty()) return ENOENT;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return 0;
  if (errno != ENOENT) return errno;
  std::string parent = ParentOf(path);
  if (parent != path) {
    if (int e = MakeFolders(parent)) return e;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

// The bytes into the open file `fd`, with its final mode, flushed to disk.
int FillTemporary(int fd, std::string_view bytes, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return errno;
  if (int err = WriteAll(fd, bytes)) return err;
  return ::fsync(fd) != 0 ? errno : 0;
}

// Writes into an unnamed file of the folder (O_TMPFILE) and gives it a name
// only once it is whole, so a writer killed on the way leaves nothing behind.
// -1 when the folder's file system (or a missing /proc) does not allow it.
int WriteThroughUnnamedFile(const std::string& folder, const std::string& base, const std::string& path,
                            std::string_view bytes, mode_t mode) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL ? -1 : errno;
  int err = FillTemporary(fd, bytes, mode);
  std::string temp;
  if (!err) {
    // linkat cannot replace a file: the whole file gets a temporary name and is
    // renamed over the path at once.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    static std::atomic<unsigned> counter{0};
    err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
      temp = folder + "/." + base + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++);
      err = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    }
    if (err == ENOENT) err = -1;  // no /proc: the named way below
  }
  ::close(fd);
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(temp.c_str());
  }
  return err;
}

}  // namespace

void RemoveLeftoversOfEndedWriters(const std::string& folder, std::string_view prefix) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const uid_t self = ::geteuid();
  std::vector<std::string> ended;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    name.remove_prefix(prefix.size());
    const size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 10 || dash + 1 == name.size()) continue;
    const std::string_view digits = name.substr(0, dash), tail = name.substr(dash + 1);
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    if (!std::all_of(digits.begin(), digits.end(), isDigit) ||
        !std::all_of(tail.begin(), tail.end(), [&](char c) { return isDigit(c) || std::isalpha(static_cast<unsigned char>(c)); }))
      continue;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != self) continue;
    ended.push_back(folder + "/" + entry->d_name);
  }
  ::closedir(dir);
  std::error_code ignored;
  for (const std::string& path : ended) std::filesystem::remove_all(path, ignored);
}

int AtomicWriteFile(const std::string& path, std::string_view bytes, unsigned mode) {
  if (path.empty()) return ENOENT;
  std::string folder = ParentOf(path);
  auto slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // What a writer killed between naming its file and the rename left.
  RemoveLeftoversOfEndedWriters(folder, "." + base + ".");
  struct stat existing {};
  mode_t finalMode = static_cast<mode_t>(mode);
  if (::stat(path.c_str(), &existing) == 0) finalMode = existing.st_mode & 07777;
  int err = WriteThroughUnnamedFile(folder, base, path, bytes, finalMode);
  if (err > 0) return err;
  if (err < 0) {
    // A named temporary file where unnamed ones cannot be made; the pid in its
    // name tells a later writer whether its writer still runs.
    std::string temp = folder + "/." + base + "." + std::to_string(::getpid()) + "-XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    err = FillTemporary(fd, bytes, finalMode);
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
      ::unlink(temp.c_str());
      return err;
    }
  }
  // The rename itself must reach the disk too.
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

int EnsurePrivateFolder(const std::string& path) {
  if (path.empty()) return ENOENT;
  std::string parent = ParentOf(path);
  if (parent != path) {
    if (int e = MakeFolders(parent)) return e;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  int fd = OpenFolderNoFollow(path);
  if (fd < 0) return -fd;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (st.st_uid != ::geteuid()) {
    err = EPERM;
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    err = errno;
  }
  ::close(fd);
  return err;
}

int OpenFolderNoFollow(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  int e = errno;
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0) {
    if (S_ISLNK(lst.st_mode)) return -ELOOP;
    if (!S_ISDIR(lst.st_mode)) return -ENOTDIR;
  }
  return -e;
}

int OpenPrivateFile(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  return fd < 0 ? -errno : fd;
}

bool IsPrivateFolder(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string PerUserTempFolder() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    std::string folder = GetEnvironmentString(name).value_or("");
    if (folder.empty()) continue;
    // A relative $XDG_RUNTIME_DIR is refused, not replaced by a folder the
    // program did not mean.
    if (folder[0] != '/' && name[0] == 'X') return {};
    if (folder[0] != '/') continue;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (IsPrivateFolder(folder)) return folder == "/" ? folder : folder + "/";
  }
  std::string folder = "/tmp/zek-" + std::to_string(::geteuid());
  if (EnsurePrivateFolder(folder) != 0) return {};
  return folder + "/";
}

std::string UserHomeFolder() {
  std::string folder = GetEnvironmentString("HOME").value_or("");
  if (!folder.empty() && folder[0] != '/') folder.clear();
  if (folder.empty()) {
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') folder = pw->pw_dir;
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

namespace {

// $variable when absolute, else <home>/<underHome>; made 0700 when missing and
// used only when the user alone can write to it.
std::string UserDataFolder(const char* variable, const char* underHome) {
  std::string folder = GetEnvironmentString(variable).value_or("");
  if (folder.empty() || folder[0] != '/') {
    const std::string home = UserHomeFolder();
    if (home.empty()) return {};
    folder = (home == "/" ? "" : home) + "/" + underHome;
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (MakeFolders(folder) != 0) return {};
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 022) != 0)
    return {};
  return folder == "/" ? folder : folder + "/";
}

}  // namespace

std::string PerUserStateFolder() { return UserDataFolder("XDG_STATE_HOME", ".local/state"); }

std::string PerUserCacheFolder() { return UserDataFolder("XDG_CACHE_HOME", ".cache"); }

std::string PerUserLogFolder() {
  std::string folder = PerUserStateFolder();
  if (folder.empty()) return {};
  std::string tail = folder.size() >= 5 ? folder.substr(folder.size() - 5) : std::string();
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool isLow = tail == "/low/";
  for (const char* step : {"Low", "KVZ", "Logs"}) {
    if (isLow && std::string_view(step) == "Low") continue;
    folder += step;
    if (EnsurePrivateFolder(folder) != 0) return {};
    folder += '/';
  }
  return folder;
}

}  // namespace zek
