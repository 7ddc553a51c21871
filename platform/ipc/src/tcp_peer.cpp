#include <ipc/tcp_peer.h>

#include <ipc/socket.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zek::ipc {

namespace {

// An IPv4 address written as IPv6 (::ffff:a.b.c.d) is looked up as IPv4, where
// the kernel keeps such sockets.
void Normalise(sockaddr_storage* a) {
  if (a->ss_family != AF_INET6) return;
  const auto in6 = *reinterpret_cast<const sockaddr_in6*>(a);
  if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return;
  sockaddr_in in4{};
  in4.sin_family = AF_INET;
  in4.sin_port = in6.sin6_port;
  std::memcpy(&in4.sin_addr, in6.sin6_addr.s6_addr + 12, 4);
  *a = {};
  std::memcpy(a, &in4, sizeof in4);
}

void Fill(const sockaddr_storage& a, __be16* port, __be32* address) {
  if (a.ss_family == AF_INET) {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(a);
    *port = in4.sin_port;
    std::memcpy(address, &in4.sin_addr, 4);
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    *port = in6.sin6_port;
    std::memcpy(address, &in6.sin6_addr, 16);
  }
}

constexpr unsigned char kEstablished = 1;  // TCP_ESTABLISHED in the kernel's table

// The socket the kernel found has exactly the addresses and ports asked for.
bool SameEnds(const inet_diag_msg& found, const inet_diag_req_v2& asked) {
  const size_t bytes = asked.sdiag_family == AF_INET ? 4 : 16;
  return found.idiag_family == asked.sdiag_family && found.id.idiag_sport == asked.id.idiag_sport &&
         found.id.idiag_dport == asked.id.idiag_dport &&
         std::memcmp(found.id.idiag_src, asked.id.idiag_src, bytes) == 0 &&
         std::memcmp(found.id.idiag_dst, asked.id.idiag_dst, bytes) == 0;
}

}  // namespace

int LocalTcpPeerUid(int fd, uid_t* uid, unsigned long* inode) {
  sockaddr_storage self{}, peer{};
  socklen_t selfLength = sizeof self, peerLength = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
    return errno;
  Normalise(&self);
  Normalise(&peer);
  if (self.ss_family != peer.ss_family || (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)) return ENOENT;

  // One socket asked for by its addresses: the peer's end has the peer's
  // address as its source and ours as its destination.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<__u8>(peer.ss_family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  Fill(peer, &message.request.id.idiag_sport, message.request.id.idiag_src);
  Fill(self, &message.request.id.idiag_dport, message.request.id.idiag_dst);
  message.request.id.idiag_cookie[0] = message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  Socket link(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!link.valid()) return errno;
  timeval wait{2, 0};  // the kernel answers at once; never hold the caller
  ::setsockopt(link.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(link.fd(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message))
    return errno;
  alignas(nlmsghdr) char answer[8192];
  ssize_t n;
  do n = ::recv(link.fd(), answer, sizeof answer, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
      const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      return error == 0 ? ENOENT : error;
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Only the peer's own live socket tells its user. A peer that closed
      // leaves an entry with no owner (uid 0, no inode), and the kernel may
      // answer with a listener on the peer's port instead: either is an
      // unknown user, never root.
      if (!SameEnds(*found, message.request) || found->idiag_state != kEstablished || found->idiag_inode == 0)
        return ENOENT;
      *uid = found->idiag_uid;
      if (inode) *inode = found->idiag_inode;
      return 0;
    }
  }
  return ENOENT;
}

}  // namespace zek::ipc
