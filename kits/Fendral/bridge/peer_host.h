#pragma once
// Whether a peer of another host is a host of the site's configuration, by
// its name: the name its address's reverse record gives, which must lead back
// to that address (a reverse record alone can be made to say anything).
#include <string>

namespace zek::bridge {

// CannotTell: the site's configuration could not be read (a failed read says
// nothing of the host).
enum class HostCheck { Yes, No, NotKnownYet, CannotTell };

// Whether `host`'s addresses (as looked up now, within `waitMs`) include
// `address` (numeric). NotKnownYet when the look-up did not answer in time.
HostCheck LeadsTo(const std::string& host, const std::string& address, int waitMs);

// Whether `name`, already found to lead to `address`, is a configured host:
// an entry equal to it; or an entry equal to its first label (a site lists
// its hosts by their short names) that itself leads to `address` — else any
// zone could name a host of its own after one of the site's.
HostCheck ConfiguredHost(const std::string& name, const std::string& address, int waitMs);

// Whether one of the configured hosts' own names leads to `address`
// (numeric), looked up on the site's lane (within `waitMs`; 0: what is known
// now, the rest asked for): the site's host is known by the names the site
// chose, never waiting behind look-ups that other peers' addresses cause.
// NotKnownYet when none leads to it and one is not known yet.
HostCheck SiteHostAt(const std::string& address, int waitMs, std::string* name);

}  // namespace zek::bridge
