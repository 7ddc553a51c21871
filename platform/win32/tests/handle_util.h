#pragma once
// Closes a kernel handle when the test lets go of it (a null one is left alone).
#include <windows.h>

namespace zek::test {

struct Handle {
  explicit Handle(HANDLE h) : h(h) {}
  ~Handle() {
    if (h) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  operator HANDLE() const { return h; }
  HANDLE h;
};

}  // namespace zek::test
