#pragma once
// A run loop per thread: delayed performs keyed by (target, tag), descriptors
// watched for input, and modes. Time comes from the platform's clock seam, so
// a test with a ManualClock moves time on by hand and waits for nothing.
#include <pdo/object.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zek::pdo {

inline constexpr const char* kDefaultRunLoopMode = "NSDefaultRunLoopMode";
inline constexpr const char* kConnectionReplyMode = "NSConnectionReplyMode";

class RunLoop {
 public:
  // The calling thread's loop, made on first use.
  static RunLoop& current();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Calls `action` once `seconds` have passed, on a later pass of this loop in
  // one of `modes` (a perform never fires inside the call that armed it). The
  // loop holds `target` until the perform fires or is cancelled.
  void performAfterDelay(Id target, std::string tag, double seconds, std::function<void()> action,
                         std::vector<std::string> modes = {kDefaultRunLoopMode});
  // Withdraws the pending performs of this target (identity) and tag.
  void cancelPerform(const Object* target, const std::string& tag);
  void cancelPerforms(const Object* target);
  size_t pendingPerforms() const;

  // Watches `fd` for input; `onReadable` runs on this loop's thread in one of
  // `modes`. Returns a handle for removeSource.
  int addSource(int fd, std::function<void()> onReadable,
                std::vector<std::string> modes = {kDefaultRunLoopMode, kConnectionReplyMode});
  // Watches `fd` for room to write (or its peer gone), as addSource does for input.
  int addWritableSource(int fd, std::function<void()> onWritable,
                        std::vector<std::string> modes = {kDefaultRunLoopMode, kConnectionReplyMode});
  void removeSource(int handle);

  // One pass in `mode`: waits until input arrives, a perform is due or the
  // deadline (nanoseconds on the clock's monotonic scale) passes, then handles
  // what is ready. Returns false when nothing could ever happen in the mode
  // (no sources, no performs).
  bool runOnce(const std::string& mode, uint64_t deadlineNs);
  // Passes until the deadline.
  void runUntil(const std::string& mode, uint64_t deadlineNs);
  void runForSeconds(const std::string& mode, double seconds);
  // Wakes a waiting pass (from any thread).
  void wakeUp();

  // Deadline `seconds` from now on the installed clock.
  static uint64_t DeadlineAfter(double seconds);

 private:
  RunLoop();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A notification centre inside one process: synchronous, observers held weakly
// (one that has gone is skipped and dropped).
class NotificationCenter {
 public:
  using Handler = std::function<void(const std::shared_ptr<Notification>&)>;
  static NotificationCenter& defaultCenter();
  // A nil name or object matches any.
  void addObserver(const Id& observer, Handler handler, const StringPtr& name, const Id& object = nullptr);
  void removeObserver(const Object* observer, const StringPtr& name = nullptr, const Object* object = nullptr);
  void postNotification(const std::shared_ptr<Notification>& note);
  void postNotificationName(const StringPtr& name, const Id& object = nullptr, const DictionaryPtr& info = nullptr);
  size_t observerCount();
  void resetForTesting();

 private:
  struct Entry {
    std::weak_ptr<Object> observer;
    const Object* key;
    Handler handler;
    StringPtr name;
    std::weak_ptr<Object> object;
    bool anyObject;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace zek::pdo
