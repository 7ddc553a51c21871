#include <win32/filelock.h>
#include <win32/mediafile.h>
#include <win32/sharedlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zek {

LogRolloverLock::LogRolloverLock(const std::string& logPath) {
  // Beside the log, by the rule of the log itself: a FIFO or a link at the
  // name is refused, never waited on.
  const int fd = OpenRegularFileForWriting(logPath + ".lock", O_CREAT, 0600);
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
