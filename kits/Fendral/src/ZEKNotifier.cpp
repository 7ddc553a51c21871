// The notifier: client list, holds and telling on a snapshot.
#include <Fendral/ZEKNotifier.h>

#include <druvelle/bundle.h>
#include <druvelle/druvelle.h>

#include <algorithm>

// Keeps a list of clients and sends a selector to those that respond to it, with the notifier
// itself as first argument. Clients are held weakly, but each entry comes with one strong
// reference from the notifier to itself, so the notifier lives at least until its entries are
// released. The tellClients calls go through tell, which works on a snapshot and hands each client
// to sendGuarded, so a client may release the notifier or throw without ending the round.
#define FWARN(level, ...) tr_warning("Fendral", __LINE__, level, __VA_ARGS__)

using namespace zek::pdo;

namespace {
// Taken back when the library is unloaded.
const CodingClassRegistration kRegistered("ZEKNotifier", [](Decoder&, uint32_t) -> Id { return ZEKNotifier::make(); });
}  // namespace

ZEKNotifier::~ZEKNotifier() = default;

Id ZEKNotifier::retainByClient(const Id& client) { return retainByClient(client, true); }

// With repetition off, a client already listed is not added again, so two such calls are matched
// by one releaseByClient. With it on, each call adds an entry and a hold and needs its own
// release.
Id ZEKNotifier::retainByClient(const Id& client, bool repetition) {
  (void)kRegistered;
  if (!client) {
    FWARN(201, "A nil object was passed to the retainByClient: withRepetition: method of a %s instance.",
          className().c_str());
    return nullptr;
  }
  if (repetition || myClientList.empty() || indexOfClient(client.get()) < 0) {
    myClientList.push_back({client.get(), client});
    myHolds.push_back(self());
  }
  return self();
}

void ZEKNotifier::releaseByClient(const Id& client) {
  int i = client ? indexOfClient(client.get()) : -1;
  if (i < 0) {
    FWARN(101, "Ignoring spurious release of %s by %s", className().c_str(),
          client ? client->className().c_str() : "nil");
    return;
  }
  // Only the first matching entry goes, so a client retained twice stays listed. The holds all
  // point to this same object, so it does not matter which one is dropped.
  myClientList.erase(myClientList.begin() + i);
  // Dropping the last hold may end this object: take it out last.
  Id hold = std::move(myHolds.back());
  myHolds.pop_back();
}

std::vector<Id> ZEKNotifier::clientList() const {
  // Clients that have ended are skipped but not removed, so the result can be shorter than
  // myClientList.
  std::vector<Id> out;
  for (auto& e : myClientList)
    if (auto c = e.client.lock()) out.push_back(std::move(c));
  return out;
}

int ZEKNotifier::indexOfClient(const Object* client) const {
  for (size_t i = 0; i < myClientList.size(); ++i)
    if (myClientList[i].key == client) return static_cast<int>(i);
  return -1;
}

// The target index counts in the list after the entry is taken out: moving 0 to 2 in A, B, C gives
// B, C, A.
void ZEKNotifier::moveClientEntry(size_t from, size_t to) {
  Entry e = myClientList[from];
  myClientList.erase(myClientList.begin() + static_cast<std::ptrdiff_t>(from));
  myClientList.insert(myClientList.begin() + static_cast<std::ptrdiff_t>(to), e);
}

ArrayPtr ZEKNotifier::clientsRespondingToSelector(std::string_view selector) const {
  // Stays nil when no client responds, which tell takes as nothing to do.
  ArrayPtr out;
  for (auto& c : clientList()) {
    if (!c->respondsToSelector(selector)) continue;
    if (!out) out = Array::make();
    out->add(c);
  }
  return out;
}

void ZEKNotifier::sendGuarded(const Id& client, std::string_view selector, const std::vector<Id>& arguments,
                              bool withArgument) {
  std::string name, reason;
  // What a client throws is caught here, or tell would skip the clients after it. An Exception
  // gives a name and a reason, a std::exception only a reason, other types neither.
  try {
    client->performSelector(selector, arguments);
    return;
  } catch (const Exception& e) {
    name = e.name();
    reason = e.reason();
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
  }
  if (withArgument) {
    auto tag = ZEKCommonBundle().localizedString("locale", "SOFTWARE_FAULT", "Software Fault")->utf8();
    tr_error("Fendral", __LINE__, 202, tag.c_str(), "Fendral",
             "Exception %s (%s) occurred during notification of %s client object.", name.c_str(), reason.c_str(),
             client->className().c_str());
  } else {
    tr_error("Fendral", __LINE__, 202, "SOFTWARE FAULT", "Fendral",
             "%s exception (%s) occurred during notification of %s client object by %s object.",
             name.empty() ? "An" : name.c_str(), reason.empty() ? "Cause Unknown" : reason.c_str(),
             client->className().c_str(), className().c_str());
  }
}

void ZEKNotifier::tell(std::string_view selector, const std::vector<Id>& arguments, bool withArgument) {
  auto snapshot = clientsRespondingToSelector(selector);
  if (!snapshot) return;
  // Keep this notifier alive while its clients are told (one may release it).
  Id keep = self();
  for (auto& c : snapshot->items()) sendGuarded(c, selector, arguments, withArgument);
}

void ZEKNotifier::tellClients(std::string_view selector) { tell(selector, {self()}, false); }

void ZEKNotifier::tellClients(std::string_view selector, const Id& object) {
  tell(selector, {self(), object}, true);
}

void ZEKNotifier::tellClients(std::string_view selector, int32_t value) {
  tell(selector, {self(), Number::make(value)}, true);
}
