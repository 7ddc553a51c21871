#include "peer_host.h"

#include <Pennock/Pennock.h>
#include <ipc/resolver.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

namespace zek::bridge {

namespace {

int MsLeft(std::chrono::steady_clock::time_point due) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// An IPv4 address in its plain form when it comes as an IPv4-mapped IPv6 one
// (how a socket listening on "::" sees an IPv4 peer), so it compares with the
// IPv4 addresses a name leads to.
std::string Unmapped(const std::string& address) {
  in6_addr in6{};
  if (::inet_pton(AF_INET6, address.c_str(), &in6) != 1 || !IN6_IS_ADDR_V4MAPPED(&in6)) return address;
  char plain[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, in6.s6_addr + 12, plain, sizeof plain) ? std::string(plain) : address;
}

// The configuration's look-up state is the process's: one reader at a time,
// from its pcf_init to its pcf_term.
std::mutex g_configurationMu;

bool Includes(const std::vector<zek::ipc::ResolvedAddress>& found, const std::string& address) {
  const std::string peer = Unmapped(address);
  for (auto& a : found) {
    char back[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a.address), a.length, back, sizeof back, nullptr, 0,
                      NI_NUMERICHOST) == 0 &&
        peer == Unmapped(back))
      return true;
  }
  return false;
}

}  // namespace

HostCheck LeadsTo(const std::string& host, const std::string& address, int waitMs) {
  std::vector<zek::ipc::ResolvedAddress> found;
  // Answers within their time only: one past it (kept while its new look-up
  // is late, which a peer can make it) may speak of a record since changed.
  const int e = zek::ipc::ResolveWithin(host, "0", waitMs, &found, false);
  if (e == EAGAIN) return HostCheck::NotKnownYet;
  if (e != 0) return HostCheck::No;
  return Includes(found, address) ? HostCheck::Yes : HostCheck::No;
}
HostCheck ConfiguredHost(const std::string& name, const std::string& address, int waitMs) {
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  const std::string shortName = name.substr(0, name.find('.'));
  bool whole = false, byShortName = false;
  {
    std::lock_guard lock(g_configurationMu);
    if (pcf_init() != 0) return HostCheck::CannotTell;
    whole = pcf_is_host_configured(name.c_str()) == 1;
    byShortName = !whole && shortName != name && !shortName.empty() && pcf_is_host_configured(shortName.c_str()) == 1;
    pcf_term();
  }
  if (whole) return HostCheck::Yes;
  if (!byShortName) return HostCheck::No;
  return LeadsTo(shortName, address, MsLeft(due));
}

HostCheck SiteHostAt(const std::string& address, int waitMs, std::string* name) {
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  std::vector<std::string> hosts;
  {
    std::lock_guard lock(g_configurationMu);
    if (pcf_init() != 0) return HostCheck::CannotTell;
    static pcf_host_table table;  // large: not on a connection thread's stack; under the lock
    const bool read = pcf_get_list_of_hosts(&table) == 0;
    pcf_term();
    if (!read) return HostCheck::CannotTell;
    const int n = std::clamp<int>(table.count, 0, PCF_MAX_HOSTS);
    for (int i = 0; i < n; ++i)
      hosts.emplace_back(table.hosts[i].name, ::strnlen(table.hosts[i].name, sizeof table.hosts[i].name));
  }
  // Every name asked for at once first, so their look-ups run side by side;
  // then those not known waited for within what is left. An answer past its
  // time serves while its new look-up is late: the site's name, whose
  // records no peer makes late.
  HostCheck verdict = HostCheck::No;
  for (int pass = 0; pass < 2 && verdict != HostCheck::Yes; ++pass) {
    if (pass == 1 && (verdict != HostCheck::NotKnownYet || MsLeft(due) == 0)) break;
    verdict = HostCheck::No;
    for (const std::string& host : hosts) {
      std::vector<zek::ipc::ResolvedAddress> found;
      const int e = zek::ipc::ResolveSiteNameWithin(host, "0", pass == 0 ? 0 : MsLeft(due), &found, true);
      if (e == EAGAIN) verdict = HostCheck::NotKnownYet;
      if (e == 0 && Includes(found, address)) {
        *name = host;
        return HostCheck::Yes;
      }
    }
  }
  return verdict;
}

}  // namespace zek::bridge
