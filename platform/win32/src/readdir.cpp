#include <win32/readdir.h>
#include <zek/testing/folder_read.h>

#include <cerrno>

namespace {
// Per thread, so a test's failure reaches only the walks it makes itself.
thread_local int t_failError = 0;
thread_local unsigned t_failAfter = 0;
}  // namespace

void zek::testing::FailFolderReadOnce(int error, unsigned after) {
  t_failError = error;
  t_failAfter = after;
}

namespace zek {

dirent* ReadFolderEntry(DIR* dir, int& error) {
  if (t_failError != 0) {
    if (t_failAfter == 0) {
      error = t_failError;
      t_failError = 0;
      return nullptr;
    }
    --t_failAfter;
  }
  errno = 0;
  dirent* e = ::readdir(dir);
  error = e ? 0 : errno;
  return e;
}

}  // namespace zek
