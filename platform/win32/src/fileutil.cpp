#include <win32/file.h>
#include <win32/env.h>
#include <win32/filelock.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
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

// What every write of `base` names its temporary file after.
std::string WriteTemporaryPrefix(const std::string& base) { return "." + base + ".zek-"; }

// Writes into an unnamed file of the folder (O_TMPFILE) and gives it a name
// only once it is whole, so a writer killed on the way leaves nothing behind.
// -1 when the folder's file system (or a missing /proc) does not allow it.
int WriteThroughUnnamedFile(const std::string& folder, const std::string& base, const std::string& path,
                            std::string_view bytes, mode_t mode) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL ? -1 : errno;
  int err = FillTemporary(fd, bytes, mode);
  // linkat cannot replace a file: the whole file gets a temporary name and is
  // renamed over the path at once. The lock on it goes only after the rename.
  WriterTemporary temp;
  if (!err) {
    err = temp.LinkUnnamed(fd, folder, WriteTemporaryPrefix(base));
    if (err == ENOENT) err = -1;  // no /proc: the named way below
  }
  if (!err && ::rename(temp.path().c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(temp.path().c_str());
  }
  ::close(fd);
  return err;
}

constexpr pid_t kLargestPid = 4194304;  // the kernel's PID_MAX_LIMIT

bool IsTailCharacter(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Six letters or digits, as mkstemp draws them.
std::string RandomTail() {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<uint64_t> counter{0};
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != sizeof v)
    v = (static_cast<uint64_t>(::getpid()) << 32) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  std::string tail(6, 'A');
  for (char& c : tail) {
    c = kLetters[v % 62];
    v /= 62;
  }
  return tail;
}

// The writer's pid when `rest` is exactly `<pid>-<6 letters or digits>`, the pid
// in decimal as a writer writes it (no sign, no leading zero).
std::optional<pid_t> WriterPidOf(std::string_view rest) {
  if (rest.size() < 8 || rest[rest.size() - 7] != '-') return std::nullopt;
  const std::string_view digits = rest.substr(0, rest.size() - 7), tail = rest.substr(rest.size() - 6);
  if (digits.size() > 7 || digits[0] == '0' || !std::all_of(tail.begin(), tail.end(), IsTailCharacter) ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
  if (pid > kLargestPid) return std::nullopt;
  return pid;
}

void LockForGood(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

}  // namespace

WriterTemporary::~WriterTemporary() {
  if (lock_ >= 0) ::close(lock_);
}

WriterTemporary::WriterTemporary(WriterTemporary&& other) noexcept
    : path_(std::move(other.path_)), lock_(std::exchange(other.lock_, -1)) {}

WriterTemporary& WriterTemporary::operator=(WriterTemporary&& other) noexcept {
  if (this != &other) {
    if (lock_ >= 0) ::close(lock_);
    path_ = std::move(other.path_);
    lock_ = std::exchange(other.lock_, -1);
  }
  return *this;
}

int WriterTemporary::Make(const std::string& folder, std::string_view prefix, WriterEntry kind, int* writeFd) {
  *this = WriterTemporary();
  const std::string stem = (folder.empty() ? std::string(".") : folder) + (folder.ends_with('/') ? "" : "/") +
                           std::string(prefix) + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = stem + RandomTail();
    int fd = -1, lock = -1;
    if (kind == WriterEntry::File) {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) return errno;
      // The lock has a description of its own: the writer's close, which may
      // report a late write error, does not let go of it.
      lock = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } else {
      if (::mkdir(path.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        return errno;
      }
      lock = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    const int openError = errno;
    if (lock >= 0) LockForGood(lock);
    // Between making and locking, a sweep that misjudged the pid (another pid
    // namespace) may have removed it: then it is made again.
    struct stat made {}, locked {};
    const bool kept = lock >= 0 && ::fstat(lock, &locked) == 0 && locked.st_nlink > 0 &&
                      (fd < 0 || (::fstat(fd, &made) == 0 && made.st_ino == locked.st_ino && made.st_dev == locked.st_dev));
    if (!kept) {
      if (lock >= 0) ::close(lock);
      if (fd >= 0) ::close(fd);
      if (lock < 0 && openError != ENOENT) return openError;
      continue;
    }
    path_ = path;
    lock_ = lock;
    if (writeFd)
      *writeFd = fd;
    else if (fd >= 0)
      ::close(fd);
    return 0;
  }
  return EEXIST;
}

int WriterTemporary::LinkUnnamed(int fd, const std::string& folder, std::string_view prefix) {
  *this = WriterTemporary();
  // Unnamed, no one else can hold its lock: it is locked before it has a name.
  int lock = ::dup(fd);
  if (lock < 0) return errno;
  LockForGood(lock);
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const std::string stem = (folder.empty() ? std::string(".") : folder) + (folder.ends_with('/') ? "" : "/") +
                           std::string(prefix) + std::to_string(::getpid()) + "-";
  int err = EEXIST;
  std::string path;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    path = stem + RandomTail();
    err = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  }
  if (err) {
    ::close(lock);
    return err;
  }
  path_ = std::move(path);
  lock_ = lock;
  return 0;
}

void RemoveLeftoversOfEndedWriters(const std::string& folder, std::string_view prefix, WriterEntry kind) {
  const int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  const int listed = ::dup(dfd);
  DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
  if (dir == nullptr) {
    if (listed >= 0) ::close(listed);
    ::close(dfd);
    return;
  }
  std::vector<std::string> ended;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    const std::optional<pid_t> pid = WriterPidOf(name.substr(prefix.size()));
    // A first check, in this pid namespace: the lock below is the proof.
    if (!pid || *pid == ::getpid() || ::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    ended.emplace_back(name);
  }
  ::closedir(dir);
  const uid_t self = ::geteuid();
  const bool wantFolder = kind == WriterEntry::Folder;
  for (const std::string& name : ended) {
    struct stat st {}, opened {}, still {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != self ||
        (wantFolder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)))
      continue;
    const int fd =
        ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (wantFolder ? O_DIRECTORY : 0));
    if (fd < 0) continue;
    // A writer holds its entry's lock for its whole run.
    const bool dead = ::fstat(fd, &opened) == 0 && opened.st_ino == st.st_ino && opened.st_dev == st.st_dev &&
                      ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                      ::fstatat(dfd, name.c_str(), &still, AT_SYMLINK_NOFOLLOW) == 0 && still.st_ino == st.st_ino &&
                      still.st_dev == st.st_dev;
    if (dead) {
      if (wantFolder) {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(folder.empty() ? "." : folder) / name, ignored);
      } else {
        ::unlinkat(dfd, name.c_str(), 0);
      }
    }
    ::close(fd);
  }
  ::close(dfd);
}

int AtomicWriteFile(const std::string& path, std::string_view bytes, unsigned mode) {
  if (path.empty()) return ENOENT;
  std::string folder = ParentOf(path);
  auto slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // What a writer killed between naming its file and the rename left.
  RemoveLeftoversOfEndedWriters(folder, WriteTemporaryPrefix(base), WriterEntry::File);
  struct stat existing {};
  mode_t finalMode = static_cast<mode_t>(mode);
  // The old file's mode is kept; only a file that is not there takes the
  // caller's. A stat failing otherwise says nothing of the mode: no write.
  if (::stat(path.c_str(), &existing) == 0)
    finalMode = existing.st_mode & 07777;
  else if (errno != ENOENT)
    return errno;
  int err = WriteThroughUnnamedFile(folder, base, path, bytes, finalMode);
  if (err > 0) return err;
  if (err < 0) {
    // A named temporary file where unnamed ones cannot be made.
    WriterTemporary temp;
    int fd = -1;
    if (int e = temp.Make(folder, WriteTemporaryPrefix(base), WriterEntry::File, &fd)) return e;
    err = FillTemporary(fd, bytes, finalMode);
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(temp.path().c_str(), path.c_str()) != 0) err = errno;
    if (err) {
      ::unlink(temp.path().c_str());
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

namespace {

std::string UserDataFolder(const char* variable, const char* underHome, bool make);

// How long a process waits for another of the user's that is choosing the
// fallback folder: a moment's work, so a holder that long is stopped, and the
// choice is made without it.
constexpr int kFallbackChoiceWaitMs = 2000;

// "zek-tmp-<host>": named after the host, as a home folder may be shared by
// hosts whose folders must not meet.
std::string FallbackName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "localhost");
  std::string name = "zek-tmp-";
  for (const char* c = host; *c; ++c) {
    const unsigned char b = static_cast<unsigned char>(*c);
    // One component whatever the host calls itself.
    name += (std::isalnum(b) || b == '-' || b == '.' || b == '_') ? char(b) : '_';
  }
  return name;
}

// The folder a link in the user's cache folder (which no one else can write)
// records, while it is still a private folder of the user's; empty otherwise.
std::string RecordedFolder(const std::string& record) {
  char target[4096];
  const ssize_t n = ::readlink(record.c_str(), target, sizeof target - 1);
  if (n <= 1 || target[0] != '/') return {};
  std::string folder(target, size_t(n));
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return IsPrivateFolder(folder) ? folder : std::string();
}

// Records `folder` at `record`, replacing a record whose folder has gone.
int Record(const std::string& record, const std::string& folder) {
  const std::string fresh = record + ".new-" + std::to_string(::getpid());
  ::unlink(fresh.c_str());
  if (::symlink(folder.c_str(), fresh.c_str()) != 0) return errno;
  if (::rename(fresh.c_str(), record.c_str()) != 0) {
    const int e = errno;
    ::unlink(fresh.c_str());
    return e;
  }
  return 0;
}

// Another user may have made /tmp/zek-<uid> first, or may remove it while the
// user's processes run in a fallback: the choice of folder is taken under a
// lock in the user's cache folder, and a fallback is recorded there, so that
// every later process of the user finds the same folder for as long as it
// lasts, whatever becomes of /tmp/zek-<uid> meanwhile.
std::string ChooseTempFolder(const std::string& own) {
  std::string cache = UserDataFolder("XDG_CACHE_HOME", ".cache", false);
  if (cache.empty()) {
    // No cache folder yet, so no fallback recorded in it: the user's own folder
    // when it can be had, which leaves a fresh home untouched; a fallback
    // recorded meanwhile by another process still wins.
    if (EnsurePrivateFolder(own) == 0) {
      cache = UserDataFolder("XDG_CACHE_HOME", ".cache", false);
      const std::string folder = cache.empty() ? std::string() : RecordedFolder(cache + FallbackName() + ".link");
      return (folder.empty() ? own : folder) + "/";
    }
    // Without a cache folder there is nowhere to record a fallback either.
    cache = UserDataFolder("XDG_CACHE_HOME", ".cache", true);
    if (cache.empty()) return {};
  }
  const std::string record = cache + FallbackName() + ".link";
  const int lockFd = ::open((cache + FallbackName() + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) ::close(fd);  // closing lets the lock go
    }
  } unlock{lockFd};
  if (lockFd >= 0) (void)LockExclusiveWithin(lockFd, kFallbackChoiceWaitMs);
  // Looked at again under the lock: another process may have chosen meanwhile.
  if (std::string folder = RecordedFolder(record); !folder.empty()) return folder + "/";
  if (EnsurePrivateFolder(own) == 0) return own + "/";
  // A fresh name in /tmp that no one can make first, short enough for the
  // sockets made in it; else the one in the cache folder, no one else's.
  std::string folder = own + "-XXXXXX";
  const bool made = ::mkdtemp(folder.data()) != nullptr;
  if (!made) {
    folder = cache + FallbackName();
    if (EnsurePrivateFolder(folder) != 0) return {};
  }
  // Unrecorded, the user's next process would not find it: no folder rather
  // than two.
  if (!IsPrivateFolder(folder) || Record(record, folder) != 0) {
    if (made) ::rmdir(folder.c_str());
    return {};
  }
  return folder + "/";
}

}  // namespace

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
  const std::string own = "/tmp/zek-" + std::to_string(::geteuid());
  // The fallback the user's processes are in, while it lasts; else the user's
  // own folder when it is there already. Anything else is chosen under the lock.
  const std::string cache = UserDataFolder("XDG_CACHE_HOME", ".cache", false);
  if (!cache.empty()) {
    if (std::string folder = RecordedFolder(cache + FallbackName() + ".link"); !folder.empty()) return folder + "/";
  }
  if (IsPrivateFolder(own)) return own + "/";
  return ChooseTempFolder(own);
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

// $variable when absolute, else <home>/<underHome>; made 0700 when missing
// (`make`) and used only when the user alone can write to it.
std::string UserDataFolder(const char* variable, const char* underHome, bool make) {
  std::string folder = GetEnvironmentString(variable).value_or("");
  if (folder.empty() || folder[0] != '/') {
    const std::string home = UserHomeFolder();
    if (home.empty()) return {};
    folder = (home == "/" ? "" : home) + "/" + underHome;
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (make && MakeFolders(folder) != 0) return {};
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 022) != 0)
    return {};
  return folder == "/" ? folder : folder + "/";
}

}  // namespace

std::string PerUserStateFolder() { return UserDataFolder("XDG_STATE_HOME", ".local/state", true); }

std::string PerUserCacheFolder() { return UserDataFolder("XDG_CACHE_HOME", ".cache", true); }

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
