#include <ui/window_class.h>
#include <win32/env.h>
#include <win32/text.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace zek::ui {
namespace {

sockaddr_un ClassAddress(std::u16string_view className, socklen_t* size) {
  std::string name = WindowClassSocketName(className);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t length = std::min(name.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), length);  // sun_path[0] = 0: abstract
  *size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  return addr;
}

// Binds a new socket to the class's name and listens on it, so a checker can
// ask who holds it; -1 with errno set on failure.
int BindClassName(std::u16string_view className) {
  socklen_t size = 0;
  sockaddr_un addr = ClassAddress(className, &size);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 || listen(fd, 16) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// True when the name is held by a process of this user. Any local user can bind
// an abstract name first: the holder's credentials decide.
bool HeldByThisUser(std::u16string_view className) {
  socklen_t size = 0;
  sockaddr_un addr = ClassAddress(className, &size);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ours = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0) {
    ucred peer{};
    socklen_t length = sizeof peer;
    ours = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == getuid();
  }
  close(fd);
  return ours;
}

}  // namespace

std::string WindowClassSocketName(std::u16string_view className) {
  return "zek-window/" + GetEnvironmentString("ZEK_UI_SESSION").value_or("") + "/" +
         std::to_string(getuid()) + "/" + Utf16ToUtf8(className);
}

bool IsWindowClassOpen(std::u16string_view className) {
  int fd = BindClassName(className);
  if (fd >= 0) {
    close(fd);
    return false;
  }
  return errno == EADDRINUSE && HeldByThisUser(className);
}

WindowClassHold::WindowClassHold(std::u16string_view className) : fd_(BindClassName(className)) {}

WindowClassHold::~WindowClassHold() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace zek::ui
