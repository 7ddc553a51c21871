// Run loops and the local notification centre.
#include <pdo/runloop.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include <win32/clock.h>

namespace zek::pdo {

namespace {
// Runs timed actions and descriptor handlers on a loop owned by each thread, and passes
// notifications to observers across the process. A pass of runOnce gathers the sources and
// performs of one mode, sleeps in poll until a descriptor is ready or the nearest due time comes,
// then calls the ready handlers and after them the due performs. Handlers may change the loop's
// lists or run it again from inside, so entries are looked up afresh and taken out or copied
// before they are called. The notification centre has a mutex for its entries and calls handlers
// only after releasing it.
bool InModes(const std::vector<std::string>& modes, const std::string& mode) {
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}
}  // namespace

struct RunLoop::Impl {
  struct Perform {
    Id target;
    std::string tag;
    uint64_t dueNs;
    // The pass number when this was armed. An action that arms itself again in pass 5 stores 5, so
    // it runs in pass 6 at the earliest and cannot keep one pass going forever.
    uint64_t armedInPass;
    uint64_t serial;
    std::function<void()> action;
    std::vector<std::string> modes;
  };
  struct Source {
    int handle;
    int fd;
    std::function<void()> onReady;
    std::vector<std::string> modes;
    short events;  // POLLIN or POLLOUT
  };
  std::vector<Perform> performs;
  std::vector<Source> sources;
  uint64_t pass = 0;
  uint64_t serial = 0;
  int nextHandle = 1;
  int wake = -1;
  mutable std::mutex wakeMu;  // only the wake descriptor crosses threads
};

// Non-blocking, so that the loop in runOnce that drains the descriptor ends when it is empty
// instead of hanging.
RunLoop::RunLoop() : impl_(std::make_unique<Impl>()) { impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
RunLoop::~RunLoop() {
  if (impl_->wake >= 0) ::close(impl_->wake);
}

RunLoop& RunLoop::current() {
  thread_local std::unique_ptr<RunLoop> loop(new RunLoop());
  return *loop;
}

uint64_t RunLoop::DeadlineAfter(double seconds) {
  uint64_t now = CurrentClock().NowNs();
  // Written as a negation so that NaN, like zero and negative delays, gives the present moment.
  if (!(seconds > 0)) return now;
  double ns = seconds * 1e9;
  // Compared as doubles before the conversion below, since converting a value too large for
  // uint64_t is undefined. An infinite delay ends here as no deadline.
  if (ns >= static_cast<double>(Clock::kNoDeadline - now)) return Clock::kNoDeadline;
  return now + static_cast<uint64_t>(ns);
}

void RunLoop::performAfterDelay(Id target, std::string tag, double seconds, std::function<void()> action,
                                std::vector<std::string> modes) {
  impl_->performs.push_back(Impl::Perform{std::move(target), std::move(tag), DeadlineAfter(seconds), impl_->pass,
                                          impl_->serial++, std::move(action), std::move(modes)});
}

// Matches the target by address, in whatever mode it was armed. A perform whose action is already
// running has left the list and is not stopped.
void RunLoop::cancelPerform(const Object* target, const std::string& tag) {
  std::erase_if(impl_->performs, [&](const Impl::Perform& p) { return p.target.get() == target && p.tag == tag; });
}
void RunLoop::cancelPerforms(const Object* target) {
  std::erase_if(impl_->performs, [&](const Impl::Perform& p) { return p.target.get() == target; });
}
size_t RunLoop::pendingPerforms() const { return impl_->performs.size(); }

int RunLoop::addSource(int fd, std::function<void()> onReadable, std::vector<std::string> modes) {
  int h = impl_->nextHandle++;
  impl_->sources.push_back(Impl::Source{h, fd, std::move(onReadable), std::move(modes), POLLIN});
  return h;
}
int RunLoop::addWritableSource(int fd, std::function<void()> onWritable, std::vector<std::string> modes) {
  int h = impl_->nextHandle++;
  impl_->sources.push_back(Impl::Source{h, fd, std::move(onWritable), std::move(modes), POLLOUT});
  return h;
}
void RunLoop::removeSource(int handle) {
  std::erase_if(impl_->sources, [&](const Impl::Source& s) { return s.handle == handle; });
}

// The count stays in the eventfd until a pass reads it, so a wake-up sent between passes ends the
// next poll at once, and several sent together merge into one.
void RunLoop::wakeUp() {
  uint64_t one = 1;
  (void)!::write(impl_->wake, &one, sizeof one);
}

// False means that the mode has no source and no perform to wait for, and nothing was polled. True
// does not mean that anything ran: the pass may have ended by its deadline or a wake-up.
bool RunLoop::runOnce(const std::string& mode, uint64_t deadlineNs) {
  Impl& m = *impl_;
  // Performs armed from here on belong to a later pass.
  uint64_t thisPass = ++m.pass;
  Clock& clock = CurrentClock();
  bool manual = dynamic_cast<SystemClock*>(&clock) == nullptr;

  std::vector<pollfd> fds;
  std::vector<int> handles;
  // The wake descriptor takes slot 0, so fds[i] belongs to handles[i - 1] from here on.
  fds.push_back({m.wake, POLLIN, 0});
  for (auto& s : m.sources)
    if (InModes(s.modes, mode)) {
      fds.push_back({s.fd, s.events, 0});
      handles.push_back(s.handle);
    }
  uint64_t due = deadlineNs;
  bool anyPerform = false;
  for (auto& p : m.performs)
    if (InModes(p.modes, mode)) {
      anyPerform = true;
      due = std::min(due, p.dueNs);
    }
  if (handles.empty() && !anyPerform) return false;

  uint64_t now = clock.NowNs();
  int timeoutMs = 0;
  // The wait is rounded up to whole milliseconds, so 1.5 ms left sleeps 2 ms; rounding down would
  // wake early and spin. It is capped at 60 s, so a pass can return before its deadline, and
  // runUntil then starts another.
  if (due > now) {
    if (due == Clock::kNoDeadline)
      timeoutMs = -1;
    else
      timeoutMs = static_cast<int>(std::min<uint64_t>((due - now + 999999) / 1000000, 60000));
    // A hand-moved clock does not move while we sleep: look again soon.
    if (manual) timeoutMs = timeoutMs < 0 ? 5 : std::min(timeoutMs, 5);
  }
  int rc = ::poll(fds.data(), fds.size(), timeoutMs);
  if (rc > 0 && (fds[0].revents & POLLIN)) {
    uint64_t v;
    while (::read(m.wake, &v, sizeof v) > 0) {
    }
  }
  if (rc > 0) {
    for (size_t i = 1; i < fds.size(); ++i) {
      // poll reports POLLHUP and POLLERR without being asked, and they go to the handler too, so
      // that it can notice a closed peer.
      if (!(fds[i].revents & (fds[i].events | POLLHUP | POLLERR))) continue;
      auto it = std::find_if(m.sources.begin(), m.sources.end(),
                             [&](const Impl::Source& s) { return s.handle == handles[i - 1]; });
      if (it == m.sources.end()) continue;  // removed by an earlier handler
      auto handler = it->onReady;           // the handler may remove its own source
      handler();
    }
  }
  // Due performs armed before this pass, in the order they fall due.
  now = clock.NowNs();
  for (;;) {
    auto best = m.performs.end();
    for (auto it = m.performs.begin(); it != m.performs.end(); ++it) {
      // The test is >= and not ==, because an action may run a nested pass, and performs armed in
      // there carry a higher number than this one.
      if (it->armedInPass >= thisPass || it->dueNs > now || !InModes(it->modes, mode)) continue;
      if (best == m.performs.end() || it->dueNs < best->dueNs ||
          (it->dueNs == best->dueNs && it->serial < best->serial))
        best = it;
    }
    if (best == m.performs.end()) break;
    // Moved out and erased before the call, as the action may add or cancel performs and so
    // invalidate the iterator. The search then starts over from the beginning.
    Impl::Perform p = std::move(*best);
    m.performs.erase(best);
    p.action();
  }
  return true;
}

void RunLoop::runUntil(const std::string& mode, uint64_t deadlineNs) {
  // One pass is made even if the deadline has already gone by, so zero seconds still serves what
  // is ready.
  do {
    if (!runOnce(mode, deadlineNs)) break;
  } while (CurrentClock().NowNs() < deadlineNs);
}

void RunLoop::runForSeconds(const std::string& mode, double seconds) { runUntil(mode, DeadlineAfter(seconds)); }

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

void NotificationCenter::addObserver(const Id& observer, Handler handler, const StringPtr& name, const Id& object) {
  if (!observer || !handler) return;
  std::lock_guard lock(mu_);
  // The observer is held weakly, so registering does not keep it alive. Whether an object was
  // given is stored apart, since a weak reference to one that has gone also locks to null.
  entries_.push_back(Entry{observer, observer.get(), std::move(handler), name, object, object == nullptr});
}

void NotificationCenter::removeObserver(const Object* observer, const StringPtr& name, const Object* object) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) {
    // The plain address is compared, so an entry is found even when its weak reference has
    // expired. A null name or object widens the match to all; a given one leaves entries
    // registered without it in place.
    if (e.key != observer) return false;
    if (name && !(e.name && e.name->isEqual(*name))) return false;
    if (object && e.object.lock().get() != object) return false;
    return true;
  });
}

void NotificationCenter::postNotification(const std::shared_ptr<Notification>& note) {
  if (!note) return;
  // Each target holds its observer strongly until the calls are done. An observer removed by an
  // earlier handler of the same post is still called.
  std::vector<std::pair<Id, Handler>> targets;
  {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [](const Entry& e) { return e.observer.expired(); });
    for (auto& e : entries_) {
      if (e.name && !(note->name() && e.name->isEqual(*note->name()))) continue;
      if (!e.anyObject) {
        // An object that has gone matches nothing, not the posts without one.
        Id object = e.object.lock();
        if (!object || object != note->object()) continue;
      }
      if (Id o = e.observer.lock()) targets.emplace_back(std::move(o), e.handler);
    }
  }
  // Called outside the lock, so a handler may add or remove observers.
  for (auto& [o, h] : targets) h(note);
}

void NotificationCenter::postNotificationName(const StringPtr& name, const Id& object, const DictionaryPtr& info) {
  postNotification(Notification::make(name, object, info));
}

size_t NotificationCenter::observerCount() {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [](const Entry& e) { return e.observer.expired(); });
  return entries_.size();
}

void NotificationCenter::resetForTesting() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace zek::pdo
