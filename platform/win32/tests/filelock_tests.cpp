#include <gtest/gtest.h>
#include <win32/filelock.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "temp_folder.h"

namespace {

// A lock another descriptor holds and never lets go: the wait ends at its time,
// or as soon as the caller's check between tries says so.
TEST(FileLock, AWaitForALockNeverLetGoEnds) {
  zek::test::TempFolder dir;
  const std::string path = dir / "held.lock";
  int holder = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int waiter = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_GE(waiter, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  EXPECT_EQ(zek::LockExclusiveWithin(waiter, 100), ETIMEDOUT);
  int looks = 0;
  EXPECT_EQ(zek::LockExclusiveWithin(waiter, 60000, [&] { return ++looks == 3; }), ECANCELED);
  EXPECT_EQ(looks, 3);
  close(holder);
  EXPECT_EQ(zek::LockExclusiveWithin(waiter, 60000), 0);
  close(waiter);
}

// Another process takes the lock back to back, holding it a moment each time:
// a waiter that only looks now and then must still have it, every time, well
// within its wait (it queues in front of the holder's next take).
TEST(FileLock, AHolderTakingItBackToBackStarvesNoWaiter) {
  zek::test::TempFolder dir;
  const std::string path = dir / "busy.lock";
  int stop[2], ready[2];
  ASSERT_EQ(pipe(stop), 0);
  ASSERT_EQ(pipe(ready), 0);
  pid_t hog = fork();
  ASSERT_GE(hog, 0);
  if (hog == 0) {
    close(stop[1]);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) _exit(1);
    bool first = true;
    for (pollfd p{stop[0], POLLIN, 0}; poll(&p, 1, 0) == 0;) {
      if (zek::LockExclusiveWithin(fd, 60000) != 0) _exit(1);
      if (first && write(ready[1], "r", 1) != 1) _exit(1);
      first = false;
      usleep(2000);
      flock(fd, LOCK_UN);
    }
    _exit(0);
  }
  close(stop[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int missed = 0;
  for (int i = 0; i < 20; ++i) {
    if (zek::LockExclusiveWithin(fd, 2000) != 0) {
      ++missed;
      continue;
    }
    usleep(500);
    flock(fd, LOCK_UN);
  }
  close(stop[1]);
  int status = 0;
  ASSERT_EQ(waitpid(hog, &status, 0), hog);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(missed, 0);
  for (int f : {fd, ready[0], ready[1]}) close(f);
}

}  // namespace
