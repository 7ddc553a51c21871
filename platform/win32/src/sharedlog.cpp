#include <win32/filelock.h>
#include <win32/mediafile.h>
#include <win32/sharedlog.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zek {

namespace {

// The rollover count at the start of an open lock file, mapped; null when the
// file cannot hold it or be mapped. A file that is shorter (made by a writer
// that kept no count) is lengthened: that only adds zeros, and the lock file
// holds nothing else.
uint64_t* MapCount(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;
  if (st.st_size < off_t(sizeof(uint64_t)) && ::ftruncate(fd, sizeof(uint64_t)) != 0) return nullptr;
  void* at = ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return at == MAP_FAILED ? nullptr : static_cast<uint64_t*>(at);
}

void UnmapCount(uint64_t* count) {
  if (count) ::munmap(count, sizeof(uint64_t));
}

int OpenLockFile(const std::string& logPath) {
  return OpenRegularFileForWriting(logPath + ".lock", O_RDWR | O_CREAT, 0600);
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

void LogRolloverLock::Moved() {
  if (fd_ < 0) return;
  uint64_t* count = MapCount(fd_);
  if (!count) return;
  __atomic_add_fetch(count, 1, __ATOMIC_RELEASE);
  UnmapCount(count);
}

LogGeneration::LogGeneration(const std::string& logPath) {
  const int fd = OpenLockFile(logPath);
  if (fd < 0) return;
  count_ = MapCount(fd);
  ::close(fd);  // the mapping stays
}

LogGeneration::~LogGeneration() { UnmapCount(count_); }

LogGeneration& LogGeneration::operator=(LogGeneration&& other) noexcept {
  if (this != &other) {
    UnmapCount(count_);
    count_ = other.count_;
    other.count_ = nullptr;
  }
  return *this;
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
