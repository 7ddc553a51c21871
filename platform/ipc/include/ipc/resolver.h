#pragma once
// Host names looked up within a deadline. The system's look-up has no deadline
// of ours (its own is the name servers' time-out times attempts times servers,
// ten seconds or more when a server is down), so a thread that serves others
// does not make it itself: a few look-up threads do, one look-up in flight per
// name, and a caller waits for the answer no longer than its own deadline. An
// answer that comes later is kept a short while for the caller's next try.
#include <sys/socket.h>

#include <string>
#include <vector>

namespace zek::ipc {

struct ResolvedAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = 0, socktype = 0, protocol = 0;
};

// Look-up threads at most, names remembered at most, and how long an answer is
// kept (a failure shorter: a name or a server mended is seen soon).
inline constexpr size_t kMaxLookupThreads = 4;
// Of those, threads looking up names never answered before at most: a name
// answered before is looked up again ahead of new ones, on a thread that new
// names whose look-ups hang cannot all hold.
inline constexpr size_t kMaxNewNameLookupThreads = kMaxLookupThreads - 1;
inline constexpr size_t kMaxLookupNames = 256;
// Of those, names still being looked up at most: the rest of the table keeps
// answers, which a flood of new names whose look-ups hang cannot push out.
inline constexpr size_t kMaxPendingLookups = kMaxLookupNames / 2;
// Addresses kept of one name (the name servers' answer is the asker's to
// make as long as a message allows; a host is reached on its first few).
inline constexpr size_t kMaxAddressesPerName = 32;
inline constexpr int kLookupKeepSeconds = 60;
inline constexpr int kLookupFailureKeepSeconds = 5;

// The stream-socket addresses of `host` with the numeric port `service`,
// waiting `waitMs` at most (0: only what is known now). A numeric address is
// answered at once. 0 and `*out` set; EHOSTUNREACH when the name has no
// address; EAGAIN when it is not known in time (the look-up goes on and its
// answer is kept for the next try, or the name servers failed for now, or as
// many names as the table allows are being looked up): try again later.
// Past an answer's time, while the new look-up is late, the last answer
// serves when `lastAnswerServes` (to reach a host, not to trust one: a check
// of who a peer is asks for answers within their time only).
int ResolveWithin(const std::string& host, const std::string& service, int waitMs, std::vector<ResolvedAddress>* out,
                  bool lastAnswerServes = true);

// Names the caller's own site chose (its configured hosts), looked up on a
// lane of their own: ahead of every other look-up, within a pending share
// and a part of the table that names anyone else makes us look up cannot
// fill, so a flood of other names never holds them back. Otherwise as
// ResolveWithin.
inline constexpr size_t kMaxPendingSiteLookups = kMaxLookupNames / 4;
int ResolveSiteNameWithin(const std::string& host, const std::string& service, int waitMs,
                          std::vector<ResolvedAddress>* out, bool lastAnswerServes = true);

// The name `address` has in its reverse record, waiting `waitMs` at most, on
// the same threads and table: 0 and `*name` set; EHOSTUNREACH when it has
// none; EAGAIN when it is not known in time.
int NameOfAddressWithin(const sockaddr* address, socklen_t length, int waitMs, std::string* name,
                        bool lastAnswerServes = true);

// For tests: the look-ups the threads make in place of the system's (nullptr:
// the system's), with getaddrinfo's and getnameinfo's result codes; and a
// fresh table (look-ups under way finish into the old one, which is kept).
using LookupFunction = int (*)(const std::string& host, const std::string& service,
                               std::vector<ResolvedAddress>* out);
using ReverseLookupFunction = int (*)(const sockaddr* address, socklen_t length, std::string* name);
void SetLookupForTesting(LookupFunction lookup);
void SetReverseLookupForTesting(ReverseLookupFunction lookup);
void ResetResolverForTesting();

}  // namespace zek::ipc
