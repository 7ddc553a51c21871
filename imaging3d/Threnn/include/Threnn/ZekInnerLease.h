#pragma once
// Reads an object's inner C++ object under the object's own read lock (see
// IZekInnerLease): Get() is null when the object lends nothing, and the lock
// is let go when the lease ends.
#include <ZekIPCom.h>

template <class Inner>
class CZekInnerLease {
 public:
  explicit CZekInnerLease(IUnknown* object) {
    if (!object) return;
    void* lease = nullptr;
    if (FAILED(object->QueryInterface(__uuidof(IZekInnerLease), &lease)) || !lease) return;
    auto* held = static_cast<IZekInnerLease*>(lease);
    void* inner = nullptr;
    if (FAILED(held->LockInnerObject(&inner))) {
      held->Release();
      return;
    }
    m_pLease = held;
    m_pInner = static_cast<Inner*>(inner);
  }
  ~CZekInnerLease() {
    if (!m_pLease) return;
    m_pLease->UnlockInnerObject();
    m_pLease->Release();
  }
  CZekInnerLease(const CZekInnerLease&) = delete;
  CZekInnerLease& operator=(const CZekInnerLease&) = delete;

  Inner* Get() const { return m_pInner; }

 private:
  IZekInnerLease* m_pLease = nullptr;
  Inner* m_pInner = nullptr;
};
