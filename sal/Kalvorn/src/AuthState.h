#pragma once
// The server's authentication state (private to the server's sources).
#include <Kalvorn/IdentityDialog.h>

#include <crypto/seal.h>
#include <framework/util.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

// Who took a ticket: the connection it was taken over and the client process
// whose share it takes (both 0 for a caller of this process's own).
struct KalvornTicketOwner {
  uint64_t connection = 0;
  uint64_t client = 0;
};

// Texts of the tickets handed out and not yet released, each with who took
// it. A ticket opens for whoever presents it; who took it decides only whose
// share it takes and when it goes (with the connection it was taken over).
class KalvornTicketSet {
 public:
  enum class Taken { Kept, Full, ClientFull };
  // Adds a ticket; nothing is added or forgotten when `cap` tickets are held
  // (Full) or the owner's client holds `clientCap` (ClientFull): a ticket is
  // only ever let go by a holder or with its connection.
  Taken Insert(const std::u16string& ticket, KalvornTicketOwner owner, size_t cap, size_t clientCap) {
    if (owners_.count(ticket) != 0) return Taken::Kept;  // already there
    if (owner.client != 0) {
      auto found = byClient_.find(owner.client);
      if (found != byClient_.end() && found->second >= clientCap) return Taken::ClientFull;
    }
    if (owners_.size() >= cap) return Taken::Full;
    owners_.emplace(ticket, owner);
    if (owner.connection != 0) byConnection_[owner.connection].insert(ticket);
    if (owner.client != 0) ++byClient_[owner.client];
    return Taken::Kept;
  }
  bool Contains(const std::u16string& ticket) const { return owners_.count(ticket) != 0; }
  void Erase(const std::u16string& ticket) {
    auto found = owners_.find(ticket);
    if (found == owners_.end()) return;
    const KalvornTicketOwner owner = found->second;
    if (owner.connection != 0) {
      auto held = byConnection_.find(owner.connection);
      if (held != byConnection_.end() && held->second.erase(ticket) != 0 && held->second.empty())
        byConnection_.erase(held);
    }
    GiveShare(owner.client, 1);
    owners_.erase(found);
  }
  // Forgets the tickets taken over a connection that has closed.
  void DropConnection(uint64_t connection) {
    auto held = byConnection_.find(connection);
    if (held == byConnection_.end()) return;
    for (const std::u16string& ticket : held->second) {
      auto found = owners_.find(ticket);
      if (found == owners_.end()) continue;
      GiveShare(found->second.client, 1);
      owners_.erase(found);
    }
    byConnection_.erase(held);
  }
  size_t size() const { return owners_.size(); }
  void clear() {
    owners_.clear();
    byConnection_.clear();
    byClient_.clear();
  }

 private:
  void GiveShare(uint64_t client, size_t n) {
    if (client == 0) return;
    auto found = byClient_.find(client);
    if (found == byClient_.end()) return;
    if (found->second <= n) byClient_.erase(found);
    else found->second -= n;
  }

  std::unordered_map<std::u16string, KalvornTicketOwner> owners_;
  std::unordered_map<uint64_t, std::unordered_set<std::u16string>> byConnection_;
  std::unordered_map<uint64_t, size_t> byClient_;
};

// The ticket set, shared with the watches of the connections that took its
// tickets: a connection may close after the server has gone.
struct KalvornTickets {
  std::mutex lock;
  KalvornTicketSet set;
};

struct KalvornAuthState {
  // The session key, made once at start and wiped at release.
  util::CCritSection csCrypt;
  std::unique_ptr<zek::crypto::SealKey> key;
  // The tickets handed out and not yet released (kMaxOutstandingTickets, and
  // kMaxOutstandingTicketsPerClient of one client).
  std::shared_ptr<KalvornTickets> tickets = std::make_shared<KalvornTickets>();
  // Requests queued or being handled, per client process (kMaxAuthenticationRequestsPerClient).
  std::mutex sharesLock;
  std::unordered_map<uint64_t, size_t> queuedByClient;
  // The worker's own dialog control (touched on the worker thread only, and
  // at release once the worker has stopped).
  CComObjectNoDelete<CVyKSalIdentityDlgCtrl>* dialog = nullptr;

  ~KalvornAuthState() { delete dialog; }
};
