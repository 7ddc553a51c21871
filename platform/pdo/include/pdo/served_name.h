#pragma once
// For tests and benchmarks: a registered name served on a thread of its own,
// with its own run loop, until the object is stopped or destroyed.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include <pdo/connection.h>
#include <pdo/runloop.h>

namespace zek::pdo {

class ServedName {
 public:
  // Registers `name` on the new thread and lets `setup` add its handlers there;
  // the loop turns at least every `turn` seconds and runs `tick` after each turn.
  ServedName(std::string name, std::function<void(Listener&)> setup, double turn = 0.2,
             std::function<void()> tick = nullptr) {
    std::atomic<int> ready{0};
    thread_ = std::thread([this, &ready, name = std::move(name), setup = std::move(setup), turn, tick = std::move(tick)] {
      auto l = Listener::registerName(name);
      if (!l) {
        ready = -1;
        return;
      }
      setup(*l);
      // Stop wakes the loop through a descriptor of ours, which outlives the
      // thread and its run loop.
      int wake = RunLoop::current().addSource(wake_, [this] {
        uint64_t n;
        (void)!::read(wake_, &n, sizeof n);
      });
      ready = 1;
      while (!stop_) {
        RunLoop::current().runOnce(kDefaultRunLoopMode, RunLoop::DeadlineAfter(turn));
        if (tick) tick();
      }
      RunLoop::current().removeSource(wake);
      l->invalidate();
    });
    while (ready == 0) std::this_thread::yield();
    ok_ = ready == 1;
  }
  ServedName(const ServedName&) = delete;
  ServedName& operator=(const ServedName&) = delete;
  ~ServedName() {
    Stop();
    ::close(wake_);
  }

  // False when the name could not be registered.
  bool ok() const { return ok_; }
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  bool ok_ = false;
};

}  // namespace zek::pdo
