#pragma once
// For tests and benchmarks: a registered name served on a thread of its own,
// with its own run loop, until the object is stopped or destroyed.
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
      loop_ = &RunLoop::current();
      ready = 1;
      while (!stop_) {
        RunLoop::current().runOnce(kDefaultRunLoopMode, RunLoop::DeadlineAfter(turn));
        if (tick) tick();
      }
      l->invalidate();
    });
    while (ready == 0) std::this_thread::yield();
    ok_ = ready == 1;
  }
  ServedName(const ServedName&) = delete;
  ServedName& operator=(const ServedName&) = delete;
  ~ServedName() { Stop(); }

  // False when the name could not be registered.
  bool ok() const { return ok_; }
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    if (RunLoop* loop = loop_.load()) loop->wakeUp();
    thread_.join();
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<RunLoop*> loop_{nullptr};
  bool ok_ = false;
};

}  // namespace zek::pdo
