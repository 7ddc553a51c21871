#include <win32/filelock.h>
#include <win32/mediafile.h>
#include <win32/sharedlog.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zek {

namespace {

constexpr off_t kCountBytes = sizeof(uint64_t);

// Gives the rollover count at the start of the lock file its disc block. A
// page of a mapping with no block behind it is a signal at its first write
// (and, on a memory file system, its first read) when the disc is full or the
// quota spent; here that is an error, and the count goes without a mapping. A
// shorter file (made by a writer that kept no count) only gains zeros: the
// lock file holds nothing else. Where the file system lacks the call, the C
// library writes the block instead.
int GiveCountItsBlock(int fd) {
  int e;
  do e = ::posix_fallocate(fd, 0, kCountBytes);
  while (e == EINTR);
  return e;
}

// The count as the file holds it; bytes past its end count as zeros.
int ReadCount(int fd, uint64_t* count) {
  unsigned char bytes[kCountBytes] = {};
  ssize_t n;
  do n = ::pread(fd, bytes, sizeof bytes, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  std::memcpy(count, bytes, sizeof bytes);
  return 0;
}

int OpenLockFile(const std::string& logPath) {
  // A writer without a log has no lock beside it (not ".lock" where it runs).
  if (logPath.empty()) return -1;
  const int fd = OpenRegularFileForWriting(logPath + ".lock", O_RDWR | O_CREAT, 0600);
  // In a log folder others may write to, another user's file at the name is
  // not waited on, nor its count read or written.
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

LogRolloverLock::LogRolloverLock(const std::string& logPath) {
  // Beside the log, by the rule of the log itself: a FIFO or a link at the
  // name is refused, never waited on.
  const int fd = OpenLockFile(logPath);
  if (fd < 0) return;
  if (LockExclusiveWithin(fd, kLogRolloverWaitMs) == 0) {
    fd_ = fd;
    return;
  }
  ::close(fd);
}

LogRolloverLock::~LogRolloverLock() {
  if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
}

int LogRolloverLock::Moved() {
  if (fd_ < 0) return EBADF;
  // Changed by a write under the lock, never through a mapping: a full disc
  // makes it fail here, with an error.
  uint64_t count = 0;
  if (int e = ReadCount(fd_, &count)) return e;
  ++count;
  ssize_t n;
  do n = ::pwrite(fd_, &count, sizeof count, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  return n == ssize_t(sizeof count) ? 0 : ENOSPC;  // cut short: the rest had no room
}

LogGeneration::LogGeneration(const std::string& logPath) {
  const int fd = OpenLockFile(logPath);
  if (fd < 0) return;
  // Mapped only when no one else can shorten it: a lock file another user
  // made (in a shared log folder) and later cuts would kill this process at
  // its next read of the mapping (SIGBUS). Otherwise the count is read.
  struct stat st {};
  const bool onlyOurs = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
  if (onlyOurs && GiveCountItsBlock(fd) == 0) {
    // Only read through: every change is a write under the lock.
    void* at = ::mmap(nullptr, kCountBytes, PROT_READ, MAP_SHARED, fd, 0);
    if (at != MAP_FAILED) {
      count_ = static_cast<const uint64_t*>(at);
      ::close(fd);  // the mapping stays
      return;
    }
  }
  fd_ = fd;  // no block or no mapping: the count is read from the file
}

LogGeneration::~LogGeneration() { Release(); }

void LogGeneration::Release() {
  if (count_) ::munmap(const_cast<uint64_t*>(count_), kCountBytes);
  if (fd_ >= 0) ::close(fd_);
  count_ = nullptr;
  fd_ = -1;
}

LogGeneration& LogGeneration::operator=(LogGeneration&& other) noexcept {
  if (this != &other) {
    Release();
    count_ = std::exchange(other.count_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

uint64_t LogGeneration::Current() const {
  if (count_) return __atomic_load_n(count_, __ATOMIC_ACQUIRE);
  uint64_t count = 0;
  if (fd_ >= 0) (void)ReadCount(fd_, &count);  // unreadable: as a log no one rolls over
  return count;
}

bool IsFileAtPath(int fd, const std::string& path) {
  struct stat open {}, named {};
  return ::fstat(fd, &open) == 0 && open.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

off_t LiveFileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_nlink == 0) return -1;
  return st.st_size;
}

}  // namespace zek
