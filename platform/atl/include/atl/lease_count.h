#pragma once
// The holds an object has lent out (its inner object, read under its lock):
// a give-back with none outstanding is refused, so a caller's stray unlock
// can never release another reader's hold.
#include <atomic>

namespace ATL {

class CZekLeaseCount {
 public:
  void Take() { ++m_nLeases; }
  // False, and nothing changed, when no lease is out.
  bool GiveBack() {
    int leases = m_nLeases.load();
    do {
      if (leases <= 0) return false;
    } while (!m_nLeases.compare_exchange_weak(leases, leases - 1));
    return true;
  }

 private:
  std::atomic<int> m_nLeases{0};
};

}  // namespace ATL
