/*
 * Encodes, sends and receives length-prefixed frames over a TCP socket. A Writer builds the
 * payload, SendFrame puts a 12-byte header before it, and RecvFrame checks that header before
 * handing back a payload, which a Reader takes apart in the order it was written. SendFrame,
 * RecvFrame and Connect each fix one deadline, and their polls wait only for what is left of it.
 * Failures come back as errno values, negated from Connect, and closing a connected socket is left
 * to the caller.
 */
#include <rptdistributor/wire.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace zek::rptwire {
namespace {

// Shifting keeps the byte order independent of the host: kMagic, 0x5744525A, goes out as 5A 52 44
// 57.
void PutU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  // Without the unsigned char step, a byte of 0x80 or more could sign-extend and set the higher
  // bits of the result.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left before the deadline; -1 for none; 0 once passed.
int Left(bool limited, Clock::time_point deadline) {
  if (!limited) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Less than a whole millisecond left counts as passed; the upper clamp is there because poll
  // takes an int.
  return ms <= 0 ? 0 : ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

int Wait(int fd, short events, bool limited, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // Worked out again on each pass, so a poll interrupted by a signal resumes with the remaining
    // time, not the full limit.
    int left = Left(limited, deadline);
    if (limited && left == 0) return ETIMEDOUT;
    int r = ::poll(&p, 1, left);
    // An error or hang-up also makes poll return above 0; the caller's next socket call then
    // reports it.
    if (r > 0) return 0;
    if (r == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

int ReadExactly(int fd, char* out, size_t size, bool limited, Clock::time_point deadline) {
  while (size > 0) {
    // Without a limit a blocking socket simply blocks.
    ssize_t n = ::recv(fd, out, size, limited ? MSG_DONTWAIT : 0);
    if (n > 0) {
      out += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return ECONNRESET;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (int e = Wait(fd, POLLIN, limited, deadline)) return e;
  }
  return 0;
}

// One meaning of a time limit for every path: 0 or less is none, as the
// socket's own time-outs (SetTimeouts) read it. A blocking first read and a
// polled later one must not disagree on it.
bool Limited(int timeoutMs) { return timeoutMs > 0; }

constexpr size_t kFirstChunk = 64 * 1024;

}  // namespace

void Writer::U32(uint32_t v) {
  char b[4];
  PutU32(b, v);
  buf_.append(b, 4);
}
void Writer::Text(std::string_view utf8) {
  U32(static_cast<uint32_t>(utf8.size()));
  buf_.append(utf8);
}
void Writer::Bytes(const void* data, uint32_t size) {
  U32(size);
  if (size) buf_.append(static_cast<const char*>(data), size);
}

bool Reader::U32(uint32_t& v) {
  if (rest_.size() < 4) return false;
  v = GetU32(rest_.data());
  rest_.remove_prefix(4);
  return true;
}
bool Reader::I32(int32_t& v) {
  uint32_t u = 0;
  if (!U32(u)) return false;
  v = static_cast<int32_t>(u);
  return true;
}
// The view points into the payload the Reader was built on, so that buffer must outlive it. A
// count larger than what remains fails, with the four count bytes already consumed.
bool Reader::Bytes(std::string_view& bytes) {
  uint32_t n = 0;
  if (!U32(n) || n > rest_.size()) return false;
  bytes = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return true;
}
bool Reader::Text(std::string& utf8) {
  std::string_view b;
  if (!Bytes(b)) return false;
  utf8.assign(b);
  return true;
}

int SendFrame(int fd, FrameType type, std::string_view payload, int timeoutMs) {
  return SendFrame(fd, type, payload, {}, timeoutMs);
}

int SendFrame(int fd, FrameType type, std::string_view head, std::string_view tail, int timeoutMs) {
  // The header's length field has 32 bits; a larger sum would be cut off there.
  if (head.size() + tail.size() > 0xFFFFFFFFu) return EMSGSIZE;
  bool limited = Limited(timeoutMs);
  auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  char header[kHeaderSize];
  PutU32(header, kMagic);
  header[4] = static_cast<char>(kVersion & 0xFF);
  header[5] = static_cast<char>(kVersion >> 8);
  header[6] = static_cast<char>(type & 0xFF);
  header[7] = static_cast<char>(type >> 8);
  PutU32(header + 8, static_cast<uint32_t>(head.size() + tail.size()));
  const std::string_view parts[3] = {std::string_view(header, kHeaderSize), head, tail};
  size_t sent = 0, total = kHeaderSize + head.size() + tail.size();
  while (sent < total) {
    iovec iov[3];
    int n = 0;
    // Finds where the unsent bytes begin. With a 12-byte header, a 20-byte head, a 100-byte tail
    // and 40 bytes sent, skip goes 40, 28, 8, so only the tail goes out, from offset 8. Empty
    // parts drop out the same way.
    size_t skip = sent;
    for (const auto& part : parts) {
      if (skip >= part.size()) {
        skip -= part.size();
        continue;
      }
      iov[n++] = {const_cast<char*>(part.data()) + skip, part.size() - skip};
      skip = 0;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n);
    // MSG_NOSIGNAL makes a closed peer an EPIPE result instead of a SIGPIPE that could end the
    // process.
    ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) {
      sent += static_cast<size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (int e = Wait(fd, POLLOUT, limited, deadline)) return e;
  }
  return 0;
}

int RecvFrame(int fd, FrameType* type, std::string* payload, uint32_t maxPayload, int timeoutMs) {
  bool limited = Limited(timeoutMs);
  auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  // Requests and replies alternate, so nothing follows a frame before it is
  // answered: the header and a small payload come in one read.
  // The first read blocks as the socket does (Connect's sockets carry their
  // time-out); later ones wait by poll for what is left of the time.
  char first[kHeaderSize + 1024];
  size_t got = 0;
  bool blockingRead = true;
  while (got < kHeaderSize) {
    if (!blockingRead)
      if (int e = Wait(fd, POLLIN, limited, deadline)) return e;
    ssize_t n = ::recv(fd, first + got, sizeof first - got, blockingRead ? 0 : MSG_DONTWAIT);
    blockingRead = false;
    if (n == 0) return ECONNRESET;
    if (n < 0) {
      // When the socket's own time-out ends the blocking read, it shows up as EAGAIN; the next
      // pass goes through Wait, which turns a passed deadline into ETIMEDOUT.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno;
    }
    got += static_cast<size_t>(n);
  }
  uint16_t version = static_cast<uint16_t>(static_cast<unsigned char>(first[4]) | static_cast<unsigned char>(first[5]) << 8);
  if (GetU32(first) != kMagic || version != kVersion) return EPROTO;
  uint32_t length = GetU32(first + 8);
  if (length > maxPayload) return EMSGSIZE;
  // The loop above ensures got is at least kHeaderSize, so the subtraction can't wrap. With a
  // declared length of 8, 21 bytes read means 9 of payload and is refused.
  if (got - kHeaderSize > length) return EPROTO;  // bytes beyond the frame
  *type = static_cast<FrameType>(static_cast<unsigned char>(first[6]) | static_cast<unsigned char>(first[7]) << 8);
  // The buffer grows with what arrives (doubling from 64 KiB), so a declared
  // length the peer never sends costs no memory.
  payload->assign(first + kHeaderSize, got - kHeaderSize);
  while (payload->size() < length) {
    const size_t have = payload->size();
    // With a length of 200000 and 1024 bytes in hand, the sizes go 65536, 131072, 200000.
    const size_t next = std::min<size_t>(length, std::max<size_t>(have * 2, kFirstChunk));
    payload->resize(next);
    if (int e = ReadExactly(fd, payload->data() + have, next - have, limited, deadline)) {
      // Drops the whole unfinished step, including bytes of it that did arrive, so no zero filler
      // is left in the payload.
      payload->resize(have);
      return e;
    }
  }
  return 0;
}

void SetTimeouts(int fd, int timeoutMs) {
  timeval tv{};
  // A zero timeval means no time-out to the kernel, which is how 0 or less becomes unlimited; 2500
  // becomes 2 s and 500000 µs.
  if (timeoutMs > 0) {
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
  }
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int Connect(const std::string& host, uint16_t port, int timeoutMs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) return -EHOSTUNREACH;
  bool limited = Limited(timeoutMs);
  auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  int result = -ECONNREFUSED;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Non-blocking only while connecting, so that Wait can apply the deadline to the handshake.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      result = -errno;
      continue;
    }
    int e = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      e = errno;
      if (e == EINPROGRESS) {
        e = Wait(fd, POLLOUT, limited, deadline);
        if (e == 0) {
          socklen_t len = sizeof e;
          // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded, and
          // leaves 0 in e if so.
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
        }
      }
    }
    if (e == 0) {
      // TCP_NODELAY lets small frames leave at once. Blocking mode is then restored because
      // RecvFrame's first read depends on it.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      SetTimeouts(fd, timeoutMs);
      ::freeaddrinfo(found);
      return fd;
    }
    ::close(fd);
    result = -e;
    // The addresses share one deadline, so once it has passed the rest would get no time. Other
    // errors move on to the next address, and the last one tried decides the result.
    if (e == ETIMEDOUT) break;
  }
  ::freeaddrinfo(found);
  return result;
}

}  // namespace zek::rptwire
