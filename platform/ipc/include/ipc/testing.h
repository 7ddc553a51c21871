#pragma once
// Test support: a bounded wait until a registered name is served.
#include <ipc/socket.h>
#include <unistd.h>

#include <string>

namespace zek::ipc::testing {

// True once something accepts connections on `name` (waits up to ten seconds).
inline bool WaitUntilServed(const std::string& name) {
  std::string folder;
  if (NameFolder(&folder) != 0) return false;
  for (int i = 0; i < 1000; ++i) {
    Socket s;
    if (Connect(NamePath(folder, name), &s) == 0) return true;
    usleep(10000);
  }
  return false;
}

}  // namespace zek::ipc::testing
