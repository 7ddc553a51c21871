#include <ui/window_class.h>
#include <win32/env.h>
#include <win32/file.h>
#include <win32/text.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

namespace zek::ui {
namespace {

// One file-name component for any text: letters, digits, blank and '_' as they
// are, every other byte as %XX, so no session or class name can reach another
// folder or meet another pair's name.
void AppendEscaped(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_') {
      out += char(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
}

// The whole file, for a lock of `type` owned by the open file (released when
// its last descriptor closes, like the hold itself).
struct flock WholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

bool SameFile(int fd, const std::string& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// Opens the class's file, made when `create`; -errno when it cannot be had
// (-ENOENT when there is no private folder to hold one).
int OpenClassFile(const std::string& path, bool create) {
  if (path.empty()) return -ENOENT;
  const int fd = ::open(path.c_str(), (create ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        0600);
  if (fd < 0) return -errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -EINVAL;
  }
  return fd;
}

// Takes the class's lock; -1 when another process has it. The file is removed
// when a hold ends, so a lock taken on a file that is no longer the name's is
// given up and tried again on the new one.
int TakeClassLock(const std::string& path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = OpenClassFile(path, true);
    if (fd < 0) return -1;
    struct flock lock = WholeFile(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
      ::close(fd);
      return -1;
    }
    if (SameFile(fd, path)) return fd;
    ::close(fd);
  }
  return -1;
}

}  // namespace

namespace {

std::string LockPathIn(const std::string& folder, std::u16string_view className) {
  if (folder.empty()) return {};
  std::string name = "zek-window.";
  AppendEscaped(name, GetEnvironmentString("ZEK_UI_SESSION").value_or(""));
  name += '.';
  AppendEscaped(name, Utf16ToUtf8(className));
  // A name no file can have holds no class (rather than a refusal for ever).
  if (name.size() > NAME_MAX) return {};
  return folder + name;
}

}  // namespace

std::string WindowClassLockPath(std::u16string_view className) {
  return LockPathIn(PerUserTempFolder(), className);
}

bool IsWindowClassOpen(std::u16string_view className) {
  const std::string folder = PerUserTempFolder();
  // No folder to look in: not known, so never "not open".
  if (folder.empty()) return true;
  const std::string path = LockPathIn(folder, className);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = OpenClassFile(path, false);
    if (fd == -ENOENT) return false;  // no file: no hold
    if (fd < 0) return true;          // not known: never "not open" on a failure
    // Only asks whether the hold's lock could be taken: asking takes nothing,
    // so a hold beginning meanwhile is never turned away by a checker.
    struct flock lock = WholeFile(F_WRLCK);
    const bool asked = ::fcntl(fd, F_OFD_GETLK, &lock) == 0;
    // Free, and still the name's file: nobody holds the class. A file a hold
    // removed meanwhile says nothing about a hold that may have begun since.
    const bool free = asked && lock.l_type == F_UNLCK && SameFile(fd, path);
    ::close(fd);
    if (free) return false;
    // Held, or not known: never "not open" on a failure.
    if (!asked || lock.l_type != F_UNLCK) return true;
  }
  return true;
}

WindowClassHold::WindowClassHold(std::u16string_view className)
    : path_(WindowClassLockPath(className)), fd_(TakeClassLock(path_)), owner_(::getpid()) {}

WindowClassHold::~WindowClassHold() {
  if (fd_ < 0) return;
  // Removed while still locked, so a checker never finds a free file that a
  // newer hold has replaced; a forked child's copy leaves its parent's file.
  if (owner_ == ::getpid()) ::unlink(path_.c_str());
  ::close(fd_);
}

}  // namespace zek::ui
