#pragma once
// Test support: a bounded wait until a registered name is served, and a
// stand-in resolver's answers.
#include <ipc/resolver.h>
#include <ipc/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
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

// A look-up's answer for a stand-in resolver: the IPv4 `numeric` address, `port`.
inline ResolvedAddress Ipv4Answer(const char* numeric, uint16_t port = 0) {
  ResolvedAddress r;
  auto* in = reinterpret_cast<sockaddr_in*>(&r.address);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  ::inet_pton(AF_INET, numeric, &in->sin_addr);
  r.length = sizeof(sockaddr_in);
  r.family = AF_INET;
  r.socktype = SOCK_STREAM;
  return r;
}

}  // namespace zek::ipc::testing
