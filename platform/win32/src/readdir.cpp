/*
 * Reads folder entries so that end and failure can be told apart, and lets tests plant read
 * failures. The Fail functions arm per-thread state, which ReadFolderEntry and
 * InjectedPathReadFault use up.
 */
#include <win32/readdir.h>
#include <zek/testing/folder_read.h>

#include <cerrno>
#include <string>

#include "read_fault.h"

namespace {
// Per thread, so a test's failure reaches only the walks it makes itself.
thread_local int t_failError = 0;
thread_local unsigned t_failAfter = 0;
thread_local std::string t_pathPart;
thread_local int t_pathError = 0;
thread_local unsigned t_pathCount = 0;
}  // namespace

void zek::testing::FailPathRead(std::string tail, int error, unsigned count) {
  t_pathPart = std::move(tail);
  t_pathError = error;
  t_pathCount = error != 0 ? count : 0;
}

int zek::detail::InjectedPathReadFault(std::string_view path) {
  if (t_pathCount == 0 || !path.ends_with(t_pathPart)) return 0;
  --t_pathCount;
  return t_pathError;
}

void zek::testing::FailFolderReadOnce(int error, unsigned after) {
  t_failError = error;
  t_failAfter = after;
}

namespace zek {

dirent* ReadFolderEntry(DIR* dir, int& error) {
  if (t_failError != 0) {
    // With `after` 2, two calls read normally and the third fails, once.
    if (t_failAfter == 0) {
      error = t_failError;
      t_failError = 0;
      return nullptr;
    }
    --t_failAfter;
  }
  // readdir returns null both at the end and on failure; only errno, cleared beforehand, separates
  // them.
  errno = 0;
  dirent* e = ::readdir(dir);
  error = e ? 0 : errno;
  return e;
}

}  // namespace zek
