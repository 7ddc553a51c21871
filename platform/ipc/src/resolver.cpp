#include <ipc/resolver.h>

#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <win32/clock.h>

namespace zek::ipc {

namespace {

using Addresses = std::vector<ResolvedAddress>;

std::atomic<LookupFunction> g_lookup{nullptr};
std::atomic<ReverseLookupFunction> g_reverseLookup{nullptr};

struct Entry {
  std::string key;
  std::string host, service;  // a name's addresses
  bool reverse = false;       // else the name of `peer`
  bool site = false;          // a name of the caller's site, on the site's lane
  sockaddr_storage peer{};
  socklen_t peerLength = 0;
  bool done = false;
  int status = 0;           // once done: 0, EHOSTUNREACH or EAGAIN
  Addresses addresses;      // once done and found
  std::string name;         // of a reverse look-up, once done and found
  Addresses stale;          // the last answer, used while a new look-up is late
  std::string staleName;
  uint64_t expiresNs = 0;   // once done
};

struct Table {
  explicit Table(pid_t p, Table* before) : pid(p), previous(before) {}
  const pid_t pid;
  Table* const previous;  // kept reachable: its threads may still use it
  std::mutex mu;
  std::condition_variable answered;
  std::unordered_map<std::string, std::shared_ptr<Entry>> names;
  std::deque<std::shared_ptr<Entry>> queue;  // names never answered before
  std::deque<std::shared_ptr<Entry>> known;  // names answered before, asked again: first
  std::deque<std::shared_ptr<Entry>> site;   // the site's own names: before all
  size_t threads = 0;
  size_t newRunning = 0;  // threads looking up a name of `queue`
  size_t siteRunning = 0;  // threads looking up a name of `site`
  size_t pending = 0;  // entries queued or being looked up, but the site's
  size_t sitePending = 0;  // the site's entries queued or being looked up
};

std::atomic<Table*> g_table{nullptr};

// The process's table. Never freed: look-up threads are not waited for (one
// may never come back), and a server that ends leaves them nothing of its own.
// A child after a fork has none of its parent's threads, and one of them may
// have held the lock: it starts a table of its own.
Table* Current(bool fresh = false) {
  const pid_t pid = ::getpid();
  Table* t = g_table.load(std::memory_order_acquire);
  while (fresh || !t || t->pid != pid) {
    auto* made = new Table(pid, t);
    if (g_table.compare_exchange_strong(t, made, std::memory_order_acq_rel)) return made;
    delete made;
    fresh = false;
  }
  return t;
}

void Copy(const addrinfo* found, Addresses* out) {
  for (const addrinfo* a = found; a && out->size() < kMaxAddressesPerName; a = a->ai_next) {
    if (!a->ai_addr || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress r;
    std::memcpy(&r.address, a->ai_addr, a->ai_addrlen);
    r.length = a->ai_addrlen;
    r.family = a->ai_family;
    r.socktype = a->ai_socktype;
    r.protocol = a->ai_protocol;
    out->push_back(r);
  }
}

int SystemLookup(const std::string& host, const std::string& service, Addresses* out) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc == 0) {
    Copy(found, out);
    ::freeaddrinfo(found);
  }
  return rc;
}

int SystemReverseLookup(const sockaddr* address, socklen_t length, std::string* name) {
  char found[NI_MAXHOST];
  const int rc = ::getnameinfo(address, length, found, sizeof found, nullptr, 0, NI_NAMEREQD);
  if (rc == 0) *name = found;
  return rc;
}

// getaddrinfo's answer as ours: a failure of the name servers or of this
// process for now is asked again later; any other is the name's.
int Status(int rc, const Addresses& found) {
  if (rc == 0) return found.empty() ? EHOSTUNREACH : 0;
  return rc == EAI_AGAIN || rc == EAI_MEMORY || rc == EAI_SYSTEM ? EAGAIN : EHOSTUNREACH;
}

// A thread may start: a name answered before waits, or a new one has a
// thread of its share. Under t.mu.
bool ThreadWanted(const Table& t) {
  return t.threads < kMaxLookupThreads &&
         ((!t.site.empty() && t.siteRunning < kMaxNewNameLookupThreads) || !t.known.empty() || (!t.queue.empty() && t.newRunning < kMaxNewNameLookupThreads));
}

void Work(Table* t) {
  std::unique_lock lock(t->mu);
  for (;;) {
    std::shared_ptr<Entry> e;
    bool fresh = false, site = false;
    // The site's names first, on as many threads as new names at most: the
    // site's look-ups that hang leave a thread to the others too.
    if (!t->site.empty() && t->siteRunning < kMaxNewNameLookupThreads) {
      e = std::move(t->site.front());
      t->site.pop_front();
      ++t->siteRunning;
      site = true;
    } else if (!t->known.empty()) {
      e = std::move(t->known.front());
      t->known.pop_front();
    } else if (!t->queue.empty() && t->newRunning < kMaxNewNameLookupThreads) {
      e = std::move(t->queue.front());
      t->queue.pop_front();
      ++t->newRunning;
      fresh = true;
    } else {
      break;
    }
    lock.unlock();
    Addresses found;
    std::string name;
    int status = 0;
    if (e->reverse) {
      const ReverseLookupFunction lookup = g_reverseLookup.load();
      const sockaddr* peer = reinterpret_cast<const sockaddr*>(&e->peer);
      const int rc = lookup ? lookup(peer, e->peerLength, &name) : SystemReverseLookup(peer, e->peerLength, &name);
      status = rc != 0 ? Status(rc, found) : name.empty() ? EHOSTUNREACH : 0;
    } else {
      const LookupFunction lookup = g_lookup.load();
      status = Status(lookup ? lookup(e->host, e->service, &found) : SystemLookup(e->host, e->service, &found), found);
      if (found.size() > kMaxAddressesPerName) found.resize(kMaxAddressesPerName);
    }
    const uint64_t keepNs =
        static_cast<uint64_t>(status == 0 ? kLookupKeepSeconds : kLookupFailureKeepSeconds) * 1000000000u;
    const uint64_t now = CurrentClock().NowNs();
    lock.lock();
    if (fresh) --t->newRunning;
    if (site) --t->siteRunning;
    e->status = status;
    if (status == 0) {
      e->addresses = std::move(found);
      e->name = std::move(name);
    }
    e->stale.clear();
    e->staleName.clear();
    e->expiresNs = now + keepNs;
    e->done = true;
    --(e->site ? t->sitePending : t->pending);
    t->answered.notify_all();
  }
  --t->threads;
}

// Room for one more name: answers past their time go, then the oldest answer,
// another's before the site's (other names asked often must not push the
// site's out). Names still being looked up stay (one look-up each): false
// when all are.
bool MakeRoom(Table& t, uint64_t now) {
  if (t.names.size() < kMaxLookupNames) return true;
  std::erase_if(t.names, [now](const auto& n) { return n.second->done && now >= n.second->expiresNs; });
  if (t.names.size() < kMaxLookupNames) return true;
  auto older = [](const Entry& a, const Entry& b) {
    return a.site != b.site ? !a.site : a.expiresNs < b.expiresNs;
  };
  auto oldest = t.names.end();
  for (auto it = t.names.begin(); it != t.names.end(); ++it)
    if (it->second->done && (oldest == t.names.end() || older(*it->second, *oldest->second))) oldest = it;
  if (oldest == t.names.end()) return false;
  t.names.erase(oldest);
  return true;
}

// The answer to `asked` within `waitMs`: its entry's (the one already there, or
// `asked` put in the table and looked up). On return `asked` is the entry
// answered, its fields read only here and after it is done.
int Ask(std::shared_ptr<Entry>& asked, int waitMs, bool lastAnswerServes) {
  Table* t = Current();
  std::unique_lock lock(t->mu);
  const uint64_t now = CurrentClock().NowNs();
  std::shared_ptr<Entry> e;
  if (auto it = t->names.find(asked->key); it != t->names.end()) {
    e = it->second;
    if (e->done && now >= e->expiresNs) {
      // Asked again; what it answered last serves while the new look-up is late.
      const bool answered = e->status == 0;
      if (answered) {
        asked->stale = e->addresses;
        asked->staleName = e->name;
      }
      it->second = e = asked;
      (e->site ? t->site : answered ? t->known : t->queue).push_back(e);
      ++(e->site ? t->sitePending : t->pending);
    }
  } else {
    // A new name waits for its look-up only within its lane's share of the
    // table.
    if ((asked->site ? t->sitePending >= kMaxPendingSiteLookups : t->pending >= kMaxPendingLookups) ||
        !MakeRoom(*t, now))
      return EAGAIN;
    e = asked;
    t->names.emplace(e->key, e);
    (e->site ? t->site : t->queue).push_back(e);
    ++(e->site ? t->sitePending : t->pending);
  }
  if (ThreadWanted(*t)) {
    try {
      std::thread(Work, t).detach();
      ++t->threads;
    } catch (const std::system_error&) {
      // No thread to be had now: a waiting look-up with no thread to make it
      // is forgotten, and asked for again on the next try.
      if (t->threads == 0) {
        for (auto* waiting : {&t->queue, &t->known, &t->site}) {
          for (auto& q : *waiting) t->names.erase(q->key);
          (waiting == &t->site ? t->sitePending : t->pending) -= waiting->size();
          waiting->clear();
        }
        return EAGAIN;
      }
    }
  }
  if (waitMs > 0) t->answered.wait_for(lock, std::chrono::milliseconds(waitMs), [&e] { return e->done; });
  asked = e;
  if (!e->done) {
    if (!lastAnswerServes || (e->stale.empty() && e->staleName.empty())) return EAGAIN;
    // A copy of the last answer only: the look-up's thread fills the entry.
    auto last = std::make_shared<Entry>();
    last->stale = e->stale;
    last->staleName = e->staleName;
    asked = std::move(last);
    return 0;
  }
  return e->status;
}

int Resolve(const std::string& host, const std::string& service, int waitMs, std::vector<ResolvedAddress>* out,
            bool lastAnswerServes, bool site) {
  out->clear();
  // No host name is longer (the table's budget counts on it).
  if (host.empty() || host.size() >= NI_MAXHOST || service.size() > 32 || host.find('\0') != std::string::npos ||
      service.find('\0') != std::string::npos)
    return EHOSTUNREACH;
  {
    // A numeric address needs no name server.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc == 0) {
      Copy(found, out);
      ::freeaddrinfo(found);
      return out->empty() ? EHOSTUNREACH : 0;
    }
    if (rc != EAI_NONAME) return Status(rc, *out);
  }
  auto e = std::make_shared<Entry>();
  // The site's lane keeps entries of its own: a name another asked for first
  // (waiting in the queue of new names) is not waited for behind that queue.
  e->key = host + '\0' + service + (site ? std::string(1, '\0') : std::string());
  e->site = site;
  e->host = host;
  e->service = service;
  const int status = Ask(e, waitMs, lastAnswerServes);
  if (status == 0) *out = e->addresses.empty() ? e->stale : e->addresses;
  return status;
}

}  // namespace

int ResolveWithin(const std::string& host, const std::string& service, int waitMs, std::vector<ResolvedAddress>* out,
                  bool lastAnswerServes) {
  return Resolve(host, service, waitMs, out, lastAnswerServes, false);
}

int ResolveSiteNameWithin(const std::string& host, const std::string& service, int waitMs,
                          std::vector<ResolvedAddress>* out, bool lastAnswerServes) {
  return Resolve(host, service, waitMs, out, lastAnswerServes, true);
}

int NameOfAddressWithin(const sockaddr* address, socklen_t length, int waitMs, std::string* name,
                        bool lastAnswerServes) {
  name->clear();
  char numeric[NI_MAXHOST];
  if (!address || length == 0 || length > sizeof(sockaddr_storage) ||
      ::getnameinfo(address, length, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST) != 0)
    return EHOSTUNREACH;
  auto e = std::make_shared<Entry>();
  e->key = std::string(1, '\0') + numeric;  // no name starts with NUL
  e->reverse = true;
  std::memcpy(&e->peer, address, length);
  e->peerLength = length;
  const int status = Ask(e, waitMs, lastAnswerServes);
  if (status == 0) *name = e->name.empty() ? e->staleName : e->name;
  return status;
}

void SetLookupForTesting(LookupFunction lookup) { g_lookup.store(lookup); }
void SetReverseLookupForTesting(ReverseLookupFunction lookup) { g_reverseLookup.store(lookup); }

void ResetResolverForTesting() { Current(true); }

}  // namespace zek::ipc
