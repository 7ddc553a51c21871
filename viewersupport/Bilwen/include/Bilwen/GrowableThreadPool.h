#pragma once
// A pool of threads that keeps a minimum, adds one thread on every dispatch up
// to a maximum and lets surplus threads retire after an idle time-out.
#include <Bilwen/Mcl.h>

#include <memory>

namespace bilwen {

class CThreadPool {
 public:
  virtual ~CThreadPool() = default;
  // 1 when the job was queued, else 0. The pool does not own the job.
  virtual int QueueJob(CMclThreadHandler* job) = 0;
};

class CGrowableThreadPool final : public CThreadPool {
 public:
  // How long one group of threads may take to end when the pool stops.
  static constexpr DWORD kStopWaitMs = 5000;

  // Starts `minimum` threads; a thread that cannot be started throws kMclOutOfStorage.
  CGrowableThreadPool(unsigned minimum, unsigned maximum, DWORD idleTimeoutMs);
  // Stops the threads when Shutdown has not run; never throws.
  ~CGrowableThreadPool() override;
  CGrowableThreadPool(const CGrowableThreadPool&) = delete;
  CGrowableThreadPool& operator=(const CGrowableThreadPool&) = delete;

  // Throws the error code when a new thread cannot be created. 0 after Shutdown.
  int QueueJob(CMclThreadHandler* job) override;

  // Drops the jobs not started yet (each is told through Dropped), sets the
  // stop event and waits up to `waitMs` for each group of up to 64 threads. No
  // job starts after the stop. False when a group did not end in time: those
  // threads are left to finish their jobs on their own, holding the pool's
  // state until they exit.
  bool Shutdown(DWORD waitMs = kStopWaitMs);

  unsigned CurrentThreadCount() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> m_shared;
  bool m_shutDown = false;
};

}  // namespace bilwen
