#pragma once
// Named files come from media and scripts: DCMTK opens them blocking, so a
// FIFO or a device would hold the caller's thread. Only regular files are read.
#include <sys/stat.h>

namespace zek::kettridge {

inline bool IsRegularFile(const char* name) {
  struct stat st {};
  return name != nullptr && ::stat(name, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace zek::kettridge
