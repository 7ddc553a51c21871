#pragma once
// The server's authentication state (private to the server's sources).
#include <Kalvorn/IdentityDialog.h>

#include <crypto/seal.h>
#include <framework/util.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

// Texts of the tickets handed out and not yet released, oldest first.
class KalvornTicketSet {
 public:
  // Adds a ticket; false, with nothing added or forgotten, when `cap` tickets
  // are held already: a ticket is only ever let go by its holder.
  bool Insert(std::u16string ticket, size_t cap) {
    if (order_.size() >= cap) return false;
    order_.push_back(std::move(ticket));
    if (!index_.emplace(order_.back(), std::prev(order_.end())).second) order_.pop_back();  // already there
    return true;
  }
  bool Contains(const std::u16string& ticket) const { return index_.count(ticket) != 0; }
  void Erase(const std::u16string& ticket) {
    auto found = index_.find(ticket);
    if (found == index_.end()) return;
    order_.erase(found->second);
    index_.erase(found);
  }
  void clear() {
    index_.clear();
    order_.clear();
  }

 private:
  std::list<std::u16string> order_;
  std::unordered_map<std::u16string, std::list<std::u16string>::iterator> index_;
};

struct KalvornAuthState {
  // The session key, made once at start and wiped at release.
  util::CCritSection csCrypt;
  std::unique_ptr<zek::crypto::SealKey> key;
  // Texts of the tickets handed out and not yet released (kMaxOutstandingTickets).
  std::mutex ticketsLock;
  KalvornTicketSet tickets;
  // Requests queued or being handled, per client process (kMaxAuthenticationRequestsPerClient).
  std::mutex sharesLock;
  std::unordered_map<uint64_t, size_t> queuedByClient;
  // The worker's own dialog control (touched on the worker thread only, and
  // at release once the worker has stopped).
  CComObjectNoDelete<CVyKSalIdentityDlgCtrl>* dialog = nullptr;

  ~KalvornAuthState() { delete dialog; }
};
