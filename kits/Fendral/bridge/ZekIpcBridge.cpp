// ZekIpcBridge: lets processes on the site's other hosts reach names
// registered on this host. It listens on a TCP port (ZEK_IPC_TCP_PORT, on the
// loopback address unless --bind names another), takes from each connection
// the registered name it wants, connects to that name here and relays the bytes
// both ways until either side closes.
//
// The relayed connection is made as this program's user, so a bridge serves
// the names of the user who runs it, and only to that user on this host: a
// peer whose socket is on this host is served when it belongs to the bridge's
// own user (TCP carries no credentials; the socket's owner is looked up), a
// peer on another host when the server look-up's configuration lists that
// host. Any other peer is answered "refused" and closed; a connection past
// kMaxConnections is answered "busy" and closed, one past its peer's share of
// them (a process of this host, or another host by its address) "wait". A relay
// whose two sides have both been silent for the idle time (--idle-timeout) is
// ended; one whose side reads nothing for 10 s is kept on only as one of a
// quarter of the connections.
//
// Handshake: the client sends the name's length (2 bytes, big-endian, 1 to 255)
// and the name, all within kHandshakeMs of its connection being taken on; the
// bridge answers one byte: 0 connected, 1 no such name (or it did not accept
// in time), 2 refused, 3 busy (at the cap: try again later), 4 wait (the
// peer holds its share already: try again once one of its own has ended).
//
// Ends at SIGTERM or SIGINT. Exit status: 1 for bad options; 2 when the port
// cannot be listened on.
#include "peer_host.h"

#include <druvelle/druvelle.h>
#include <ipc/resolver.h>
#include <ipc/socket.h>
#include <ipc/tcp_peer.h>
#include <win32/env.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// The whole handshake, from the connection being taken to the answer: a peer
// that trickles its name holds a slot no longer than this.
constexpr int kHandshakeMs = 5000;
// Connections served at once (each holds a thread); more are answered "busy".
constexpr int kMaxConnections = 64;
// A relay silent both ways this long is ended (seconds; --idle-timeout).
constexpr int kDefaultIdleSeconds = 3600;
// Relays kept although one side takes nothing (a stopped process, or a peer
// that stopped reading): at most this many at once, so such sides never take
// more than a quarter of the connections.
constexpr int kMaxUnreadWaits = kMaxConnections / 4;

// Relays that have carried nothing since their handshake, past
// kSilentGraceMs: at most this many at once. A peer that makes connections
// and says nothing holds no more than these; every other silent one is ended,
// so one peer cannot keep every other peer answered "busy". A connection made
// to carry something carries it at once.
constexpr int kMaxSilentWaits = kMaxConnections / 4;

// Connections one peer holds at once, from its connection being taken on to
// its relay's end: a process of this host, or another host by its address.
// Past it the peer is answered "wait" at once, so whatever one peer does, a
// quarter of the connections is left to the others. Another host's
// notification server, this bridge's heaviest peer, holds one connection for
// each of its observers here with something waiting, so it may have more
// observers to reach than its share: "wait" tells it the bridge is its own
// other connections', not full, and it keeps what waits for those observers
// until one of its connections has ended (it is not "busy", which is judged
// as the observer not reached).
constexpr int kPeerShare = kMaxConnections - kMaxConnections / 4;
// Connections whose process is not found (gone, or hiding its descriptors
// from /proc) count together as one peer with a quarter: with the largest
// peer's share, never the whole cap.
constexpr int kUnfoundShare = kMaxConnections / 4;

// Connections with a thread: those served, and those being looked at (whose
// peer and share are not known yet) beside them, a quarter more at most.
// Past it a connection is answered "busy" at once.
constexpr int kMaxThreads = kMaxConnections + kMaxConnections / 4;
// Connections of another host whose name is being looked up: its host is not
// known to be the site's yet, so it holds no share and is not served. At
// most this many wait for their look-ups at once (more are answered "busy"),
// so hosts whose reverse records answer late, whoever they are, never keep
// the connections from the configured hosts, whose names are known already.
constexpr int kMaxFarLooks = kMaxThreads - kMaxConnections;
std::atomic<int> g_farLooks{0};
std::atomic<int> g_connections{0};
// Connections served (their peer's share taken): kMaxConnections at most. One
// answered "wait" or being looked at is not one of them, so a peer asking
// again for its share never makes the bridge "busy" to the others.
std::atomic<int> g_served{0};
std::atomic<int> g_unreadWaits{0};
std::atomic<int> g_silentWaits{0};
std::mutex g_peersMu;
std::map<std::string, int> g_peers;  // another host's connections held, by its address
// This host's connections, by their peer's socket: its process (0 not looked
// for yet, -1 not found).
std::map<unsigned long, pid_t> g_local;
int g_idleMs = kDefaultIdleSeconds * 1000;

using SteadyTime = std::chrono::steady_clock::time_point;

int MsUntil(SteadyTime due) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// `n` bytes, all of them by `due`.
bool ReadAll(int fd, void* p, size_t n, SteadyTime due) {
  auto* at = static_cast<char*>(p);
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    int rc = ::poll(&pfd, 1, MsUntil(due));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    ssize_t got = ::recv(fd, at, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const void* p, size_t n) {
  auto* at = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t sent = ::send(fd, at, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    at += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

// The loopback network (127.0.0.0/8, ::1): always this host.
bool IsLoopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&in6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&in6)) return in6.s6_addr[12] == 127;
  }
  return false;
}

// An address of one of this host's interfaces: a peer coming from it is a
// local process, whatever the configuration says of this host's name.
bool IsAddressOfThisHost(const sockaddr_storage& a) {
  if (IsLoopback(a)) return true;
  sockaddr_storage plain = a;
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&in6)) {
      sockaddr_in in4{};
      in4.sin_family = AF_INET;
      std::memcpy(&in4.sin_addr, in6.s6_addr + 12, 4);
      plain = {};
      std::memcpy(&plain, &in4, sizeof in4);
    }
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;  // cannot tell: taken as local, so refused unless its user is known
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != plain.ss_family) continue;
    if (plain.ss_family == AF_INET)
      found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr ==
              reinterpret_cast<const sockaddr_in&>(plain).sin_addr.s_addr;
    else
      found = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                          &reinterpret_cast<const sockaddr_in6&>(plain).sin6_addr, sizeof(in6_addr)) == 0;
  }
  ::freeifaddrs(list);
  return found;
}

// The longest a connection's thread waits for the peer's name (its reverse
// record and the addresses it leads to): as long as a caller waits for the
// bridge's answer. A name not known by then is looked up on meanwhile, and
// the peer told the bridge is busy: it tries again after a back-off and finds
// the answer kept.
constexpr int kPeerNameMs = 500;

enum class Verdict { Allowed, Refused, Unknown };

// The processes of user `uid` holding the sockets `inodes` (their inode
// numbers): each found is given its pid; one not found (gone, or whose
// descriptors cannot be looked at) is left out. The processes found last are
// looked at first: a process that makes one connection makes more, and one
// process's descriptors cost little beside every process's. Every socket of a
// process looked at is remembered until that process is looked at again: a
// burst of connections from one process (a server's delivery threads) is
// found by one look, not by one look each.
std::mutex g_recentMu;
std::vector<pid_t> g_recent;
constexpr size_t kRecentProcesses = 16;
std::unordered_map<unsigned long, pid_t> g_seen;           // socket inode -> its process
std::unordered_map<pid_t, std::vector<unsigned long>> g_seenOf;  // process -> its sockets in g_seen
constexpr size_t kMaxSeen = 1 << 16;

void ForgetLocked(pid_t pid) {
  if (auto was = g_seenOf.find(pid); was != g_seenOf.end()) {
    for (unsigned long inode : was->second)
      if (auto at = g_seen.find(inode); at != g_seen.end() && at->second == pid) g_seen.erase(at);
    g_seenOf.erase(was);
  }
}

// `pid`'s sockets as just read, remembered when it holds one looked for or was
// remembered before (the recent processes: what is remembered goes with them).
void Remember(pid_t pid, std::vector<unsigned long> sockets, bool holdsOneLookedFor) {
  std::lock_guard lock(g_recentMu);
  if (!holdsOneLookedFor && !g_seenOf.count(pid)) return;
  ForgetLocked(pid);
  // Bounded: past it, what was seen before goes (it is looked for again).
  if (g_seen.size() + sockets.size() > kMaxSeen) {
    g_seen.clear();
    g_seenOf.clear();
  }
  if (sockets.empty() || sockets.size() > kMaxSeen) return;
  for (unsigned long inode : sockets) g_seen[inode] = pid;
  g_seenOf.emplace(pid, std::move(sockets));
}

std::map<unsigned long, pid_t> ProcessesOfSockets(std::vector<unsigned long> inodes, uid_t uid) {
  std::map<unsigned long, pid_t> found;
  std::sort(inodes.begin(), inodes.end());
  auto fromSeen = [&] {
    std::lock_guard lock(g_recentMu);
    for (unsigned long inode : inodes)
      if (auto at = g_seen.find(inode); at != g_seen.end()) found.emplace(inode, at->second);
  };
  // Which of the sockets not found yet `pid` holds; all its sockets are
  // remembered.
  auto look = [&](const std::string& pid) {
    DIR* dir = ::opendir(("/proc/" + pid + "/fd").c_str());
    if (!dir) return;
    const pid_t process = static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10));
    std::vector<unsigned long> sockets;
    bool holds = false;
    char target[64];
    while (dirent* f = ::readdir(dir)) {
      const ssize_t n = ::readlinkat(::dirfd(dir), f->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) != 1) continue;
      sockets.push_back(inode);
      if (std::binary_search(inodes.begin(), inodes.end(), inode)) {
        found.emplace(inode, process);
        holds = true;
      }
    }
    ::closedir(dir);
    Remember(process, std::move(sockets), holds);
  };
  std::vector<pid_t> recent;
  auto lookAtRecent = [&] {
    {
      std::lock_guard lock(g_recentMu);
      recent = g_recent;
    }
    for (pid_t pid : recent)
      if (found.size() < inodes.size()) look(std::to_string(pid));
  };
  fromSeen();
  if (found.size() < inodes.size()) lookAtRecent();
  // One look at every process at a time: those that waited for it look at
  // what it found first (many connections of one process come at once).
  static std::mutex scanning;
  std::unique_lock scan(scanning, std::defer_lock);
  if (found.size() < inodes.size()) {
    scan.lock();
    fromSeen();
    if (found.size() < inodes.size()) lookAtRecent();
  }
  if (found.size() < inodes.size()) {
    if (DIR* proc = ::opendir("/proc")) {
      while (dirent* p = found.size() < inodes.size() ? ::readdir(proc) : nullptr) {
        char* end = nullptr;
        const long pid = std::strtol(p->d_name, &end, 10);
        struct stat owner {};
        if (pid > 0 && *end == '\0' && std::find(recent.begin(), recent.end(), pid) == recent.end() &&
            ::fstatat(::dirfd(proc), p->d_name, &owner, 0) == 0 && owner.st_uid == uid)
          look(p->d_name);
      }
      ::closedir(proc);
    }
  }
  std::lock_guard lock(g_recentMu);
  for (auto& [inode, pid] : found) {
    g_recent.erase(std::remove(g_recent.begin(), g_recent.end(), pid), g_recent.end());
    g_recent.insert(g_recent.begin(), pid);
  }
  if (g_recent.size() > kRecentProcesses) {
    for (size_t i = kRecentProcesses; i < g_recent.size(); ++i) ForgetLocked(g_recent[i]);
    g_recent.resize(kRecentProcesses);
  }
  return found;
}

// A peer whose socket is on this host is a local process whatever address it
// came from: only the bridge's own user may relay as that user. `*local`
// false: a peer of another host, for FarPeerAllowed. `*inode`: the peer's
// socket, by which its process is found. `why` says why not.
Verdict LocalPeerAllowed(int fd, const sockaddr_storage& address, bool* local, unsigned long* inode, std::string* why) {
  uid_t uid = 0;
  const int lookup = zek::ipc::LocalTcpPeerUid(fd, &uid, inode);
  *local = lookup == 0 || IsAddressOfThisHost(address);
  if (lookup == 0) {
    if (uid == ::geteuid()) return Verdict::Allowed;
    *why = "user " + std::to_string(uid) + " is not this bridge's user";
    return Verdict::Refused;
  }
  // Its socket is no longer there to be looked at: it gave up (a connect
  // not answered in its time) and went.
  *why = lookup == ENOENT || lookup == ENOTCONN
             ? std::string("the peer closed its connection before it was looked at")
             : "the local peer's user cannot be known (" + std::string(std::strerror(lookup)) + ")";
  return Verdict::Refused;
}

// A host of the configuration, by the peer's registered name, `address` its
// numeric address; what is not known within `waitMs` is Unknown (0: only
// what was looked up already). `who` is the address, and its name once
// found; `why` says why not.
Verdict FarPeerAllowed(const sockaddr_storage& peer, socklen_t length, const std::string& address, int waitMs,
                       std::string* who, std::string* why) {
  const SteadyTime due = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  *why = "its name was not found in time";
  std::string host;
  // First by the configured hosts' own names, looked up apart from what other
  // peers' addresses make the bridge look up: a host of the site is known
  // whoever else connects. Its reverse record is looked at only when none of
  // them leads to it (yet).
  if (zek::bridge::SiteHostAt(address, MsUntil(due), &host) == zek::bridge::HostCheck::Yes) {
    *who = host + " (" + address + ")";
    return Verdict::Allowed;
  }
  // Answers within their time only: one past it (kept while its new look-up
  // is late, which a peer can make it) may speak of a record since changed.
  int e = zek::ipc::NameOfAddressWithin(reinterpret_cast<const sockaddr*>(&peer), length, MsUntil(due), &host, false);
  if (e == EAGAIN) return Verdict::Unknown;
  *why = "not a configured host";
  if (e != 0) return Verdict::Refused;
  *who = host + " (" + address + ")";
  // The name must lead back to the peer's address (a reverse record alone can
  // be made to say anything), and be the site's.
  zek::bridge::HostCheck check = zek::bridge::LeadsTo(host, address, MsUntil(due));
  if (check == zek::bridge::HostCheck::Yes) check = zek::bridge::ConfiguredHost(host, address, MsUntil(due));
  if (check == zek::bridge::HostCheck::NotKnownYet) {
    *why = "its name was not found in time";
    return Verdict::Unknown;
  }
  // Busy, not refused: the peer asks again after a back-off.
  if (check == zek::bridge::HostCheck::CannotTell) {
    *why = "the site's configuration could not be read";
    return Verdict::Unknown;
  }
  return check == zek::bridge::HostCheck::Yes ? Verdict::Allowed : Verdict::Refused;
}

constexpr int kEndingMs = 10000;
// A relay that has carried nothing this long since its handshake is kept on
// only as one of the kMaxSilentWaits.
constexpr int kSilentGraceMs = 10000;
// A side that has read nothing of what waits for it for this long holds its
// relay only as one of the kMaxUnreadWaits.
constexpr int kStalledMs = 10000;
// How often a send that finds no room looks at what its side has read: a
// stream socket wakes a blocked sender only once most of it has been read.
constexpr int kProgressLookMs = 1000;
// The most passed to this host's process in one send. What a Unix socket
// holds for its reader goes in one kernel buffer per send, and what the
// reader takes shows only once it has emptied a whole one: small ones let a
// slow reader's progress show.
constexpr size_t kLocalPieceBytes = 3072;

// One of `Most` relays kept on a count, held from Take() on until it is let go.
template <std::atomic<int>& Count, int Most>
struct KeptRelay {
  bool held = false;
  bool Take() {
    if (held) return true;
    int n = Count.load();
    while (n < Most && !Count.compare_exchange_weak(n, n + 1)) {
    }
    return held = n < Most;
  }
  void Let() {
    if (held) --Count;
    held = false;
  }
  KeptRelay() = default;
  KeptRelay(const KeptRelay&) = delete;
  KeptRelay& operator=(const KeptRelay&) = delete;
  ~KeptRelay() { Let(); }
};
using UnreadWait = KeptRelay<g_unreadWaits, kMaxUnreadWaits>;
using SilentWait = KeptRelay<g_silentWaits, kMaxSilentWaits>;

// One of a peer's kPeerShare connections, held from Take() on: another
// host's by its address, or a process's of this host. While this host's
// connections are fewer than a share, no process can be past its share, and
// none is looked for (looking costs a look at every process's descriptors);
// from there on each new one's process is found, and every one's not found
// yet. Those whose process is not found (gone meanwhile, or hidden) count as
// one peer of kUnfoundShare, and as any process's too: a process and the
// unfound together hold no more than a share.
class PeerShare {
 public:
  bool TakeFar(const std::string& address) {
    std::lock_guard lock(g_peersMu);
    int& held = g_peers[address];
    if (held >= kPeerShare) return false;
    ++held;
    far_ = address;
    return true;
  }
  // `*pid`: its process, when it was looked for. `fd`: its connection here.
  bool TakeLocal(int fd, unsigned long inode, pid_t* pid) {
    std::vector<unsigned long> unknown;
    {
      std::lock_guard lock(g_peersMu);
      if (g_local.size() < static_cast<size_t>(kPeerShare)) {
        g_local[inode] = 0;
        local_ = inode;
        return true;
      }
      for (auto& [other, process] : g_local)
        if (process == 0) unknown.push_back(other);
    }
    // A peer that has closed already (it gave up waiting) is not looked for:
    // it is gone, and looking for it would only make the others later.
    pollfd closed{fd, POLLRDHUP, 0};
    if (::poll(&closed, 1, 0) != 1) unknown.push_back(inode);
    const std::map<unsigned long, pid_t> found = ProcessesOfSockets(unknown, ::geteuid());
    std::lock_guard lock(g_peersMu);
    // Only those looked for: one taken on meanwhile is looked for next time.
    for (unsigned long other : unknown)
      if (auto at = g_local.find(other); at != g_local.end() && at->second == 0)
        at->second = found.count(other) ? found.at(other) : -1;
    *pid = found.count(inode) ? found.at(inode) : -1;
    std::map<pid_t, int> held;
    for (auto& [other, process] : g_local) ++held[process];
    const int unfound = held[-1];
    int largest = 0;
    for (auto& [process, n] : held)
      if (process > 0) largest = std::max(largest, n);
    if (*pid > 0 ? held[*pid] >= kPeerShare || held[*pid] + unfound >= kPeerShare
                 : unfound >= kUnfoundShare || unfound + largest >= kPeerShare)
      return false;
    g_local[inode] = *pid;
    local_ = inode;
    return true;
  }
  PeerShare() = default;
  PeerShare(const PeerShare&) = delete;
  PeerShare& operator=(const PeerShare&) = delete;
  ~PeerShare() {
    std::lock_guard lock(g_peersMu);
    if (local_) g_local.erase(*local_);
    if (!far_) return;
    if (auto at = g_peers.find(*far_); at != g_peers.end() && --at->second <= 0) g_peers.erase(at);
  }

 private:
  std::optional<std::string> far_;
  std::optional<unsigned long> local_;
};

// Bytes passed to `fd` that its reader has not taken yet; -1 when unknown.
int Unread(int fd) {
  int unread = 0;
  return ::ioctl(fd, SIOCOUTQ, &unread) == 0 ? unread : -1;
}

// Passes `n` bytes on to `to`. Its progress is what it reads (its unread
// bytes falling, or room for a send), not a wake-up for room, which comes
// only once most of what waits has been read. A side that has read nothing
// for kStalledMs holds the relay on, up to the idle time, only as one of the
// kMaxUnreadWaits, whether or not the other side has ended: a client that
// filled the pipe and gave up shows no end, its end waiting behind what the
// relay has not read from it.
bool Pass(int to, const char* at, size_t n, size_t piece, UnreadWait& unreadWait, const std::string& who) {
  SteadyTime since{};  // since when `to` has read nothing
  int unread = -1;
  while (n > 0) {
    ssize_t sent = ::send(to, at, std::min(n, piece), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent > 0) {
      at += sent;
      n -= static_cast<size_t>(sent);
      if (since != SteadyTime{}) unreadWait.Let();  // it read: room again
      since = {};
      continue;
    }
    if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    const SteadyTime now = std::chrono::steady_clock::now();
    const int left = Unread(to);
    if (since == SteadyTime{}) {
      since = now;
    } else if (left >= 0 && left < unread) {  // it read some
      since = now;
      unreadWait.Let();
    }
    unread = left;
    const int waited = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
    if (waited >= g_idleMs) return false;
    if (waited >= std::min(g_idleMs, kStalledMs) && !unreadWait.Take()) {
      tr_trace(__FILE__, __LINE__, 101, "Ended the relay of %s: a side read nothing for %d s, and %d such relays are "
               "kept.", who.c_str(), waited / 1000, kMaxUnreadWaits);
      return false;
    }
    pollfd out{to, POLLOUT, 0};
    if (::poll(&out, 1, std::min(kProgressLookMs, g_idleMs - waited)) < 0 && errno != EINTR) return false;
  }
  return true;
}

void Relay(int a, int b, const std::string& who) {
  char buffer[65536];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  // A side's end is passed on to the other, whose replies still flow: a
  // sender that waits for the end to come back knows the far side has read
  // all it sent, so a connection made after this one cannot overtake it.
  // Once one side has ended, the other has kEndingMs of silence, not the idle
  // time, to finish: a process that never closes holds no slot for an hour.
  // While it has not read what was passed to it (stopped, say), the relay
  // stays for up to the idle time, one of kMaxUnreadWaits at most: ended
  // sooner, a connection made after it could reach that process beside what
  // it has still to read.
  UnreadWait unreadWait;
  // Until it carries something, it is one of the kMaxSilentWaits past
  // kSilentGraceMs, or ended.
  SilentWait silentWait;
  bool carried = false;
  int open = 2;
  int unreadWaitMs = 0;
  while (open > 0) {
    int waitMs = open == 2 ? g_idleMs : std::min(g_idleMs, kEndingMs);
    if (!carried && !silentWait.held) waitMs = std::min(waitMs, kSilentGraceMs);
    int rc = ::poll(fds, 2, waitMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0 && !carried && !silentWait.held && waitMs < g_idleMs) {
      if (silentWait.Take()) continue;
      tr_trace(__FILE__, __LINE__, 101,
               "Ended the relay of %s: it carried nothing for %d s, and %d such relays are kept already.",
               who.c_str(), kSilentGraceMs / 1000, kMaxSilentWaits);
      return;
    }
    if (rc == 0 && open == 1 && (unreadWaitMs += waitMs) < g_idleMs) {
      const int still = fds[0].fd >= 0 ? fds[0].fd : fds[1].fd;
      if (Unread(still) > 0 && unreadWait.Take()) continue;
    }
    if (rc == 0) {
      tr_trace(__FILE__, __LINE__, 101, "Ended the relay of %s: silent for %d s.", who.c_str(),
               (open == 2 ? g_idleMs : std::min(g_idleMs, kEndingMs)) / 1000);
      return;
    }
    if (rc < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return;
      if (!carried) {
        carried = true;
        silentWait.Let();
      }
      if (got == 0) {
        ::shutdown(i == 0 ? b : a, SHUT_WR);
        fds[i].fd = -1;
        --open;
        continue;
      }
      if (!Pass(i == 0 ? b : a, buffer, static_cast<size_t>(got), i == 0 ? kLocalPieceBytes : sizeof buffer,
                unreadWait, who))
        return;
    }
  }
}

constexpr unsigned char kRefused = 2;
constexpr unsigned char kBusy = 3;
constexpr unsigned char kWait = 4;

// Answers a connection that is not served and closes it. What the peer sent
// is read away first: closing with it unread would reset the connection, and
// the reset could reach the peer before the answer does. No more than an
// honest handshake is read: a peer that streams bytes must not keep this
// (at the cap, the accepting thread) reading.
void Decline(int fd, unsigned char answer) {
  WriteAll(fd, &answer, 1);
  ::shutdown(fd, SHUT_WR);
  char unread[2 + 255];
  size_t got = 0;
  while (got < sizeof unread) {
    ssize_t n = ::recv(fd, unread, sizeof unread - got, MSG_DONTWAIT);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
}

void Serve(int fd, sockaddr_storage peer, socklen_t length) {
  struct Counted {
    ~Counted() { --g_connections; }
  } counted;
  zek::ipc::Socket tcp(fd);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char address[NI_MAXHOST] = "?";
  ::getnameinfo(reinterpret_cast<const sockaddr*>(&peer), length, address, sizeof address, nullptr, 0, NI_NUMERICHOST);
  std::string who = address, why;
  bool onThisHost = true;
  unsigned long inode = 0;
  Verdict verdict = LocalPeerAllowed(fd, peer, &onThisHost, &inode, &why);
  // Another host is the site's, or not, before it takes anything: first by
  // what was looked up already; else its name is looked up as one of
  // kMaxFarLooks, holding no share and no served connection meanwhile.
  if (!onThisHost) {
    verdict = FarPeerAllowed(peer, length, address, 0, &who, &why);
    if (verdict == Verdict::Unknown) {
      KeptRelay<g_farLooks, kMaxFarLooks> look;
      if (look.Take()) verdict = FarPeerAllowed(peer, length, address, kPeerNameMs, &who, &why);
    }
  }
  if (verdict == Verdict::Unknown) {
    tr_trace(__FILE__, __LINE__, 101, "Answered busy to a connection from %s: %s.", who.c_str(), why.c_str());
    Decline(fd, kBusy);
    return;
  }
  // Let go before the connection is closed: a peer that saw its end may
  // connect again at once. Taken before the handshake, so a peer whose
  // connections are slow to ask holds no more.
  PeerShare share;
  struct Served {
    bool held = false;
    ~Served() {
      if (held) --g_served;
    }
  } served;
  pid_t pid = 0;
  auto atCap = [&] {
    tr_warning(__FILE__, __LINE__, 100, "Refused a connection from %s: %d connections are served already.",
               who.c_str(), kMaxConnections);
    Decline(fd, kBusy);
  };
  if (verdict == Verdict::Allowed) {
    // The share before the cap: a peer holding its share is answered "wait"
    // even when the others hold the rest, since one of its own is to end
    // first ("busy" would judge its observer not reached).
    const bool taken = onThisHost ? share.TakeLocal(fd, inode, &pid) : share.TakeFar(address);
    if (pid > 0) who += " (process " + std::to_string(pid) + ")";
    // A peer told to wait asks again, as often as its back-off says: a
    // trace, not a warning for each.
    if (!taken) {
      tr_trace(__FILE__, __LINE__, 101, "Answered wait to a connection from %s: it holds its share of the "
               "connections already.", who.c_str());
      Decline(fd, kWait);
      return;
    }
    if (g_served.fetch_add(1) >= kMaxConnections) {
      --g_served;
      return atCap();
    }
    served.held = true;
  }
  if (verdict == Verdict::Refused) {
    tr_warning(__FILE__, __LINE__, 100, "Refused a connection from %s: %s.", who.c_str(), why.c_str());
    Decline(fd, kRefused);
    return;
  }
  const SteadyTime due = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeMs);
  auto late = [&] {
    if (MsUntil(due) == 0)
      tr_warning(__FILE__, __LINE__, 100, "Dropped a connection from %s: its handshake was not whole within %d ms.",
                 who.c_str(), kHandshakeMs);
  };
  unsigned char head[2];
  if (!ReadAll(fd, head, 2, due)) return late();
  size_t n = static_cast<size_t>(head[0]) << 8 | head[1];
  if (n == 0 || n > 255) return;
  std::string name(n, '\0');
  if (!ReadAll(fd, name.data(), n, due)) return late();
  std::string folder;
  zek::ipc::Socket local;
  int e = zek::ipc::NameFolder(&folder);
  // A local process that does not accept holds this thread no longer than
  // the handshake's deadline either.
  if (e == 0) e = zek::ipc::ConnectWithin(zek::ipc::NamePath(folder, name), std::max(MsUntil(due), 1), &local);
  unsigned char answer = e == 0 ? 0 : e == EPERM ? 2 : 1;
  if (!WriteAll(fd, &answer, 1) || e != 0) return;
  tr_trace(__FILE__, __LINE__, 101, "Relaying %s to \"%s\".", who.c_str(), name.c_str());
  Relay(fd, local.fd(), who);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Lets processes on the site's configured hosts reach the names registered on this host\n"
               "by the kits' programs (notification servers, observers, back-end servers)."};
  const std::optional<std::string> env = zek::GetEnvironmentString("ZEK_IPC_TCP_PORT");
  int port = env ? std::atoi(env->c_str()) : 0;
  std::string bind = "127.0.0.1";
  int idleSeconds = kDefaultIdleSeconds;
  app.add_option("-p,--port", port, "TCP port (default: ZEK_IPC_TCP_PORT)")->check(CLI::Range(1, 65535));
  app.add_option("-b,--bind", bind, "address listened on")->capture_default_str();
  app.add_option("-i,--idle-timeout", idleSeconds, "seconds after which a relay silent both ways is ended")
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 1;
  }
  if (port < 1 || port > 65535) {
    std::fprintf(stderr, "ZekIpcBridge: no port: give --port or set ZEK_IPC_TCP_PORT.\n");
    return 1;
  }
  g_idleMs = idleSeconds * 1000;
  cf_init();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(bind.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
    std::fprintf(stderr, "ZekIpcBridge: cannot use the address %s.\n", bind.c_str());
    return 2;
  }
  zek::ipc::Socket listener(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (!listener.valid() || ::bind(listener.fd(), found->ai_addr, found->ai_addrlen) != 0 ||
      ::listen(listener.fd(), 64) != 0) {
    std::fprintf(stderr, "ZekIpcBridge: cannot listen on %s port %d: %s\n", bind.c_str(), port, std::strerror(errno));
    ::freeaddrinfo(found);
    return 2;
  }
  ::freeaddrinfo(found);
  std::fprintf(stderr, "ZekIpcBridge: listening on %s port %d\n", bind.c_str(), port);
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      const zek::ipc::AcceptFailure what = zek::ipc::ClassifyAcceptFailure(e);
      if (what == zek::ipc::AcceptFailure::Retry) continue;
      if (what == zek::ipc::AcceptFailure::Pause) {  // out of descriptors or memory for now
        ::usleep(zek::ipc::kAcceptPauseMs * 1000);
        continue;
      }
      std::fprintf(stderr, "ZekIpcBridge: accept failed: %s\n", std::strerror(e));
      return 2;
    }
    // Past the cap a connection is answered at once, so silent peers cannot
    // hold a thread each.
    if (g_connections.load() >= kMaxThreads) {
      tr_warning(__FILE__, __LINE__, 100, "Refused a connection: %d connections are served or looked at already.",
                 kMaxThreads);
      Decline(fd, kBusy);
      ::close(fd);
      continue;
    }
    ++g_connections;
    try {
      std::thread(Serve, fd, peer, length).detach();
    } catch (const std::system_error&) {  // no thread to be had
      --g_connections;
      Decline(fd, kBusy);
      ::close(fd);
    }
  }
}
