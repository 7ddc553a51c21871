// Unix sockets of one user: endpoint folder, listen/accept/connect with the
// peer's credentials checked, and length-prefixed frames.
#include <ipc/socket.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <type_traits>

#include <poll.h>
#include <sys/time.h>

#include <win32/env.h>
#include <win32/file.h>

namespace zek::ipc {

namespace {

std::atomic<int64_t> g_ownUidOverride{-1};

// Descriptors never leak into programs we start.
constexpr int kSockFlags = SOCK_STREAM | SOCK_CLOEXEC;

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::copy(path.begin(), path.end(), addr->sun_path);
  return true;
}

std::string ParentFolder(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// `<base>/<name>` where base is $XDG_RUNTIME_DIR, else the per-user temporary
// folder. A relative $XDG_RUNTIME_DIR is refused (EINVAL), never replaced: the
// program that set it meant a folder of its own, not the user's shared one.
int RuntimeSubfolder(const char* name, std::string* path) {
  std::string base = GetEnvironmentString("XDG_RUNTIME_DIR").value_or("");
  if (!base.empty() && base[0] != '/') return EINVAL;
  if (base.empty()) base = PerUserTempFolder();
  if (base.empty()) return EPERM;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  *path = (base == "/" ? std::string() : base) + "/" + name;
  return 0;
}

}  // namespace

uid_t OwnUid() {
  int64_t o = g_ownUidOverride.load();
  return o >= 0 ? static_cast<uid_t>(o) : ::geteuid();
}

void SetOwnUidForTesting(std::optional<uid_t> uid) { g_ownUidOverride = uid ? static_cast<int64_t>(*uid) : -1; }

int CheckPrivateFolder(const std::string& path) {
  if (path.empty() || path[0] != '/') return ENOENT;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  int fd = OpenFolderNoFollow(path);
  if (fd < 0) return -fd;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (st.st_uid != OwnUid())
    err = EPERM;
  else if ((st.st_mode & 077) != 0)
    err = EACCES;
  ::close(fd);
  return err;
}

int EndpointFolder(std::string* folder) {
  std::string path;
  if (int e = RuntimeSubfolder("zek", &path)) return e;
  if (int e = CheckPrivateFolder(path)) return e;
  *folder = path;
  return 0;
}

int NameFolder(std::string* folder) {
  std::string path;
  if (auto dir = GetEnvironmentString("ZEK_IPC_DIR"); dir && !dir->empty()) {
    path = *dir;
  } else if (int e = RuntimeSubfolder("zek-ipc", &path)) {
    return e;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (int e = CheckPrivateFolder(path)) return e;
  *folder = path;
  return 0;
}

std::string NamePath(const std::string& folder, std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = folder + "/";
  for (unsigned char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '_' || c == '-' || c == ':';
    // A leading dot would make "." and ".." names.
    if (plain && !(c == '.' && out.size() == folder.size() + 1)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.Release();
  }
  return *this;
}

void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool PeerIsSameUser(int fd, pid_t* peerPid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  if (peerPid) *peerPid = cred.pid;
  return cred.uid == OwnUid();
}

int Listen(const std::string& path, Socket* listener) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return ENAMETOOLONG;
  if (int e = CheckPrivateFolder(ParentFolder(path))) return e;
  Socket s(::socket(AF_UNIX, kSockFlags, 0));
  if (!s.valid()) return errno;
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EADDRINUSE) return errno;
    // Someone's socket is there: take its place only when nobody answers.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return EEXIST;
    Socket probe(::socket(AF_UNIX, kSockFlags, 0));
    if (probe.valid() && ::connect(probe.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return EADDRINUSE;
    ::unlink(path.c_str());
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errno;
  }
  if (::listen(s.fd(), 64) != 0) return errno;
  *listener = std::move(s);
  return 0;
}

int Accept(const Socket& listener, Socket* connection, pid_t* peerPid) {
  int fd;
  do fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  Socket s(fd);
  if (!PeerIsSameUser(s.fd(), peerPid)) return EPERM;
  *connection = std::move(s);
  return 0;
}

int Connect(const std::string& path, Socket* connection, pid_t* peerPid) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return ENAMETOOLONG;
  Socket s(::socket(AF_UNIX, kSockFlags, 0));
  if (!s.valid()) return errno;
  int rc;
  do rc = ::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno;
  if (!PeerIsSameUser(s.fd(), peerPid)) return EPERM;
  *connection = std::move(s);
  return 0;
}

namespace {
// Sends iov[0..count) whole; iov[0] is the frame's length, filled in here.
FrameStatus SendWhole(int fd, std::mutex& mu, iovec* iov, size_t count, unsigned char (&header)[4], size_t n) {
  header[0] = static_cast<unsigned char>(n);
  header[1] = static_cast<unsigned char>(n >> 8);
  header[2] = static_cast<unsigned char>(n >> 16);
  header[3] = static_cast<unsigned char>(n >> 24);
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  std::lock_guard lock(mu);
  while (msg.msg_iovlen > 0) {
    ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return FrameStatus::TimedOut;
      return errno == EPIPE || errno == ECONNRESET ? FrameStatus::Closed : FrameStatus::Error;
    }
    auto left = static_cast<size_t>(sent);
    while (msg.msg_iovlen > 0 && left >= msg.msg_iov[0].iov_len) {
      left -= msg.msg_iov[0].iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + left;
      msg.msg_iov[0].iov_len -= left;
    }
  }
  return FrameStatus::Ok;
}
}  // namespace

FrameStatus FrameChannel::Send(std::span<const std::byte> payload) {
  if (payload.size() > limit_) return FrameStatus::TooLarge;
  unsigned char header[4];
  iovec iov[2] = {{header, sizeof header}, {const_cast<std::byte*>(payload.data()), payload.size()}};
  return SendWhole(socket_.fd(), sendMu_, iov, 2, header, payload.size());
}

FrameStatus FrameChannel::Send(const WireWriter& frame) {
  const std::vector<std::byte>& inline_ = frame.bytes();
  if (frame.borrowed().empty()) return Send(std::span<const std::byte>(inline_));
  unsigned char header[4];
  std::vector<iovec> iov;
  iov.reserve(2 + 2 * frame.borrowed().size());
  iov.push_back({header, sizeof header});
  size_t total = 0;
  size_t from = 0;
  auto add = [&](const std::byte* p, size_t n) {
    if (n == 0) return;
    iov.push_back({const_cast<std::byte*>(p), n});
    total += n;
  };
  for (const WireWriter::Borrowed& b : frame.borrowed()) {
    add(inline_.data() + from, b.at - from);
    add(b.p, b.n);
    from = b.at;
  }
  add(inline_.data() + from, inline_.size() - from);
  if (total > limit_) return FrameStatus::TooLarge;
  return SendWhole(socket_.fd(), sendMu_, iov.data(), iov.size(), header, total);
}

namespace {
// 0: all read; 1: the peer closed; -1: an error; -2: nothing came in time.
int ReadFull(int fd, void* p, size_t n, int timeoutMs) {
  auto* at = static_cast<char*>(p);
  while (n > 0) {
    // What has already arrived is taken at once; poll only when nothing has
    // (a frame's body usually comes with its header).
    ssize_t got = ::recv(fd, at, n, timeoutMs >= 0 ? MSG_DONTWAIT : 0);
    if (got == 0) return 1;
    if (got < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && timeoutMs >= 0) {
        pollfd pfd{fd, POLLIN, 0};
        int rc = ::poll(&pfd, 1, timeoutMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) return -2;
        if (rc < 0) return -1;
        continue;
      }
      return errno == ECONNRESET ? 1 : -1;
    }
    at += got;
    n -= static_cast<size_t>(got);
  }
  return 0;
}
}  // namespace

namespace {
FrameStatus StatusOf(int rc) {
  return rc > 0 ? FrameStatus::Closed : rc == -2 ? FrameStatus::TimedOut : FrameStatus::Error;
}
}  // namespace

void FrameChannel::SetSendTimeout(int timeoutMs) {
  timeval tv{};
  if (timeoutMs > 0) {
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
  }
  ::setsockopt(socket_.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

template <class Bytes>
FrameStatus FrameChannel::ReceiveInto(Bytes* payload, int timeoutMs) {
  unsigned char header[4];
  int rc = ReadFull(socket_.fd(), header, sizeof header, timeoutMs);
  if (rc != 0) return StatusOf(rc);
  uint32_t n = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<uint32_t>(header[3]) << 24);
  if (n > limit_) return FrameStatus::TooLarge;
  payload->clear();
  // Uninitialised room costs no memory until written: taken whole, so it is
  // never copied while it grows.
  if constexpr (!std::is_same_v<Bytes, std::vector<std::byte>>) payload->reserve(n);
  constexpr size_t kStep = 1u << 20;
  while (payload->size() < n) {
    size_t at = payload->size();
    size_t chunk = std::min<size_t>(kStep, n - at);
    payload->resize(at + chunk);
    rc = ReadFull(socket_.fd(), payload->data() + at, chunk, timeoutMs);
    if (rc != 0) return StatusOf(rc);
  }
  return FrameStatus::Ok;
}

FrameStatus FrameChannel::Receive(std::vector<std::byte>* payload, int timeoutMs) {
  return ReceiveInto(payload, timeoutMs);
}

FrameStatus FrameChannel::Receive(FrameBytes* payload, int timeoutMs) { return ReceiveInto(payload, timeoutMs); }

void FrameChannel::Shutdown() { ::shutdown(socket_.fd(), SHUT_RDWR); }

}  // namespace zek::ipc
