// Arbitrary bytes arriving on a connection: the frame decoder must refuse what
// it cannot take (too large, cut short) without crashing or allocating for
// lengths that never arrive.
#include <ipc/socket.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // Small enough to sit in the socket buffer, so one thread can write it all.
  if (size > 64 * 1024) size = 64 * 1024;
  if (size && write(fds[1], data, size) != static_cast<ssize_t>(size)) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  close(fds[1]);
  zek::ipc::FrameChannel channel(zek::ipc::Socket(fds[0]), zek::ipc::FramePolicy{4096});
  std::vector<std::byte> frame;
  while (channel.Receive(&frame) == zek::ipc::FrameStatus::Ok) {
  }
  return 0;
}
