#pragma once
// Logs that several processes append to and roll over: two instances of a
// program, or two processes tracing under one source name, share one file.
// Each opens it with O_APPEND, so no line lands over another; the size that
// decides a rollover is the file's own, read again under the rollover lock;
// and a process whose file another has moved away follows it to the new one.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

namespace zek {

// Held while a log is rolled over: an exclusive lock on "<log>.lock" beside
// it, which every writer of that log takes before it moves or makes the log.
// The wait is bounded (a writer stopped while it holds the lock holds no one
// for longer); held() is false when the lock could not be had in that time,
// and the caller then goes on with the file it has rather than rolling over.
class LogRolloverLock {
 public:
  explicit LogRolloverLock(const std::string& logPath);
  ~LogRolloverLock();
  LogRolloverLock(const LogRolloverLock&) = delete;
  LogRolloverLock& operator=(const LogRolloverLock&) = delete;
  bool held() const { return fd_ >= 0; }
  // Tells every writer of the log (LogGeneration) that files were moved or
  // removed. The holder calls it after it has moved or removed them, so a
  // writer that sees the new count finds the new log at the name. 0, or the
  // errno that kept the count from changing (ENOSPC, EDQUOT, EBADF when not
  // held): then the writers rely on their own checks.
  int Moved();

 private:
  int fd_ = -1;
};

// The count of rollovers of a log, shared by its writers through the first
// bytes of "<log>.lock". A writer that reads it before each line and finds it
// changed follows the log to its name before writing: a quiet writer's line
// never goes into a file another writer moved away or pruned. The count is
// mapped, read only, once its bytes have their disc block, and a line then
// costs a memory read, not a system call. Without the block (a full disc, a
// spent quota) or a mapping, it is read from the file; without the lock file,
// Current() stays 0 and the writer relies on its own checks.
class LogGeneration {
 public:
  LogGeneration() = default;
  explicit LogGeneration(const std::string& logPath);
  ~LogGeneration();
  LogGeneration(LogGeneration&& other) noexcept
      : count_(std::exchange(other.count_, nullptr)), fd_(std::exchange(other.fd_, -1)) {}
  LogGeneration& operator=(LogGeneration&& other) noexcept;
  bool mapped() const { return count_ != nullptr; }
  uint64_t Current() const;

 private:
  void Release();
  const uint64_t* count_ = nullptr;
  int fd_ = -1;  // while not mapped
};

// How long a writer waits for the rollover lock.
inline constexpr int kLogRolloverWaitMs = 2000;

// True when `fd` is still the file at `path`: not moved away (a backup now)
// nor removed by another writer's rollover.
bool IsFileAtPath(int fd, const std::string& path);

// The size of the file `fd` writes to, -1 when it cannot be read or the file
// has been removed from its folder (its lines would be lost).
off_t LiveFileSize(int fd);

}  // namespace zek
