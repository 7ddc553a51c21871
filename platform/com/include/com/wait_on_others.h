#pragma once
// Waits of served code on other processes outside a call into one of them.
#include <cstdint>

namespace zek::remote {

// In scope while the current thread waits on what other processes hold or
// do: a lock one of them may hold (a server's start, or a lock held by a
// thread that waits on a peer), a program that starts, an event another
// process is to send. On a thread of the transport that serves another
// process's call, the wait counts as a call into a peer does (<com/remoting.h>):
// on that process's account, within its share of waiting threads, and the
// thread leaves the reactor's and pools' caps meanwhile, so those still read
// and serve the other processes; past the share refused() is true and the
// caller must not wait (it fails with RPC_E_CALL_REJECTED). A transport thread
// serving no call counts the wait and is never refused; on any other thread
// it does nothing. Scopes nest with each other and with the calls made
// inside: the thread is counted once.
class WaitOnOthers {
 public:
  WaitOnOthers();
  ~WaitOnOthers();
  bool refused() const { return refused_; }
  WaitOnOthers(const WaitOnOthers&) = delete;
  WaitOnOthers& operator=(const WaitOnOthers&) = delete;

 protected:
  // The transport's own waits on one peer (`peer`: its PeerKey, the account
  // when the thread serves no call); `refusable` for calls into it.
  WaitOnOthers(uint64_t peer, bool refusable);

 private:
  bool serving_;
  uint64_t account_;  // the process the wait is counted for
  bool counted_ = false;
  bool refused_ = false;
};

}  // namespace zek::remote
