#include <win32/filelock.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace zek {

namespace {

// Each process that waits for the lock holds a shared byte-range lock on this
// byte, far past anything the file holds (the flock is another kind). One that
// comes while others wait queues behind them rather than taking the lock the
// moment its holder lets go, so a holder that writes back to back does not
// starve the waiters, who only look now and then.
constexpr off_t kWaitingByte = off_t{1} << 40;

// Only where flock and byte-range locks are kept apart, as on local file
// systems: a network one may make flock a lock on the whole file, which any
// other waiter's mark would then hold off.
bool CanMarkWaiting(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC: return true;
    default: return false;
  }
}

bool OthersWait(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kWaitingByte;
  probe.l_len = 1;
  return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// Best effort: a descriptor not open for reading cannot say it waits.
void MarkWaiting(int fd, bool waiting) {
  struct flock mark {};
  mark.l_type = waiting ? F_RDLCK : F_UNLCK;
  mark.l_whence = SEEK_SET;
  mark.l_start = kWaitingByte;
  mark.l_len = 1;
  (void)::fcntl(fd, F_OFD_SETLK, &mark);
}

int TryLock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

int LockExclusiveWithin(int fd, int waitMs, const std::function<bool()>& between) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
  // Short at first, as most holders let go within a write; never so long that
  // a lock let go stays free for long.
  constexpr auto kFirstPause = std::chrono::microseconds(200), kLongestPause = std::chrono::microseconds(10000);
  auto pause = kFirstPause;
  const bool marks = CanMarkWaiting(fd);
  if (marks && OthersWait(fd)) {
    pause = kLongestPause;  // behind those waiting already
  } else if (int e = TryLock(fd); e != EWOULDBLOCK) {
    return e;
  }
  if (marks) MarkWaiting(fd, true);
  int result = ETIMEDOUT;
  for (;;) {
    if (between && between()) {
      result = ECANCELED;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLongestPause);
    if (int e = TryLock(fd); e != EWOULDBLOCK) {
      result = e;
      break;
    }
  }
  if (marks) MarkWaiting(fd, false);
  return result;
}

}  // namespace zek
