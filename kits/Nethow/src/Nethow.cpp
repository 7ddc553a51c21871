// The messaging kit's plain functions over the communication kit.
#include <Nethow/Nethow.h>
#include <Nethow/testing.h>

#include <Fendral/ZEKRemoteNotificationCenter.h>
#include <druvelle/druvelle.h>
#include <Pashlow/pashlow.h>
#include <pdo/object.h>
#include <pdo/process.h>
#include <pdo/runloop.h>
#include <win32/clock.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

using namespace zek::pdo;
using namespace zek::pashlow;

namespace {

// Turns opaque C handles and int32_t results into calls on the kit's shared_ptr objects.
// Nethow_init publishes a listener and stores it in State; the observer functions fetch it from
// there and run through WithNotificationStub, and Nethow_term first removes the observers and then
// invalidates the listener. Back-end stubs and posts to the global centre do not consult that
// listener. Objects given out by Hand stay alive in the Handles table until their count falls to
// zero, while Take leads from a handle back to its object.
constexpr const char* kModule = "Nethow";

#define NTRACE(level, ...) tr_trace(__FILE__, __LINE__, level, __VA_ARGS__)
#define NERROR(level, tag, ...) tr_error(__FILE__, __LINE__, level, tag, kModule, __VA_ARGS__)

// The pool handle: pools hold nothing here (objects go when their last holder
// lets go), so it only answers to retain and release.
class Pool final : public Object {
 public:
  std::string className() const override { return "NSAutoreleasePool"; }
};

// Threads of a process may call the kit at once: `mu` guards the fields, and
// `initMu` lets one Nethow_init or Nethow_term run at a time (never held
// while waiting on `mu`'s holders, which never take it).
struct State {
  std::mutex initMu;
  std::mutex mu;
  bool initialised = false;
  // Set together with scopesUsed by an add call, so Nethow_term contacts no centre when no
  // observer was ever asked for.
  bool observersAdded = false;
  std::set<int> scopesUsed;  // kLocalScope, kGlobalScope
  std::shared_ptr<ZEKListener> listener;
};

State& St() {
  static State* s = new State;  // lives for the process
  return *s;
}

std::shared_ptr<ZEKListener> CurrentListener() {
  State& st = St();
  // The caller gets its own reference, so the listener outlives a Nethow_term that clears the
  // field in the meantime.
  std::lock_guard lock(st.mu);
  return st.listener;
}

// References held for handles given out: object -> (holder, count).
struct Handles {
  std::mutex mu;
  // One entry per object, however many references were given out. The Id keeps the object alive,
  // so its address cannot be reused by another object while the entry exists.
  std::map<const Object*, std::pair<Id, long>> held;
};

Handles& H() {
  // Never deleted, so no destructor runs at exit while other code may still be releasing handles.
  static Handles* h = new Handles;
  return *h;
}

void* Hand(const Id& object) {
  if (!object) return nullptr;
  Handles& h = H();
  std::lock_guard lock(h.mu);
  // A first hand-out creates the entry with count 0 and raises it to 1. For a pool, create gives
  // 1, retain 2, and two releases lead through 1 to 0, which erases the entry.
  auto& entry = h.held[object.get()];
  entry.first = object;
  ++entry.second;
  // Handles leave as Object* because Take and Nethow_release_object cast the void* back to exactly
  // that type.
  return static_cast<Object*>(object.get());
}

// The object behind a handle (null for null).
Id Take(void* handle) {
  if (!handle) return nullptr;
  // The handle is dereferenced here without a look at the table, so it must still point to a live
  // Object. Borrowed handles such as the listener therefore work too. An object no shared_ptr owns
  // yields null.
  try {
    return static_cast<Object*>(handle)->self();
  } catch (const std::bad_weak_ptr&) {
    return nullptr;
  }
}

// Any code but kLocalScope folds into kGlobalScope, so 7 means global and scopesUsed never holds
// more than two values.
int Scope(int32_t code) { return code == ZEKRemoteNotificationStub::kLocalScope ? code : ZEKRemoteNotificationStub::kGlobalScope; }

double Seconds(uint64_t startNs) { return static_cast<double>(zek::CurrentClock().NowNs() - startNs) / 1e9; }

// The common course of the three observer operations: the stub of the scope,
// the notification stubs' message delay set to zero meanwhile.
template <class Op>
int32_t WithNotificationStub(int32_t scope, const char* tag, const char* doneText, Op op) {
  const std::shared_ptr<ZEKListener> listener = CurrentListener();
  if (!listener) {
    NERROR(200, tag, "ProcessListener is nil, was Nethow_init() called?");
    return -1;
  }
  uint64_t start = zek::CurrentClock().NowNs();
  // A reference to the shared setting, not a copy: the zero set below holds for other users of
  // this delay until it is put back.
  MessageDelay& delay = ZEKRemoteNotificationStub::delay();
  double saved = delay.messageDelayInterval();
  delay.setZeroMessageDelayInterval();
  // Stays -1 when no stub is obtained or when something throws.
  int32_t result = -1;
  try {
    auto stub = Scope(scope) == ZEKRemoteNotificationStub::kLocalScope
                    ? ZEKRemoteNotificationStub::stubNoICQForLocalWithClientListener(listener)
                    : ZEKRemoteNotificationStub::stubNoICQForGlobalWithClientListener(listener);
    if (stub) result = op(*stub);
  } catch (const std::exception& e) {
    NERROR(200, tag, "%s", e.what());
  }
  // Reached after a caught exception as well. A saved 0.5 is put back; a saved 0 needs nothing,
  // since zero is already in place.
  if (saved > 0) delay.setMessageDelayInterval(saved);
  // doneText is a format string and must contain exactly one floating-point conversion. The line
  // is traced on failure too.
  NTRACE(103, doneText, Seconds(start));
  return result;
}

}  // namespace

extern "C" {

void* Nethow_retain_object(void* object) {
  // The pointer comes back unchanged even if no reference could be added.
  if (auto o = Take(object)) Hand(o);
  return object;
}

void Nethow_release_object(void* object) {
  if (!object) return;
  // Declared before the lock, hence destroyed after it. If the object's destructor ran under h.mu
  // and released another handle, it would lock the same mutex twice.
  Id last;  // let go outside the lock
  Handles& h = H();
  std::lock_guard lock(h.mu);
  // Only the address is compared, so a handle without an entry, such as the borrowed listener, is
  // ignored.
  auto it = h.held.find(static_cast<Object*>(object));
  if (it == h.held.end()) return;
  if (--it->second.second == 0) {
    last = std::move(it->second.first);
    h.held.erase(it);
  }
}

void* Nethow_create_autorel_pool(void) { return Hand(std::make_shared<Pool>()); }

int32_t Nethow_init(const char* process_name) {
  State& st = St();
  // Held through the whole registration: a second thread waits here, then finds initialised set
  // and returns 0 without publishing another name.
  std::lock_guard once(st.initMu);
  {
    std::lock_guard lock(st.mu);
    if (st.initialised) return 0;
  }
  std::shared_ptr<ZEKListener> listener;
  try {
    // A null name leaves listener empty and ends in the same -1 as a failed registration.
    if (process_name) {
      auto name = std::make_shared<ZEKProcessName>(process_name);
      ZEKProcessName::registerName(name);
      listener = ZEKListener::initWithProcessName(name);
    }
  } catch (const std::exception& e) {
    NTRACE(100, "Nethow_init: %s", e.what());
  }
  if (!listener) {
    NERROR(200, "\"initWithProcessName failed.\"", "%s", "");
    return -1;
  }
  // Listener and flag change under one lock, so no reader sees one without the other.
  std::lock_guard lock(st.mu);
  st.listener = std::move(listener);
  st.initialised = true;
  return 0;
}

int32_t Nethow_is_init(void) {
  State& st = St();
  std::lock_guard lock(st.mu);
  return st.initialised ? 1 : 0;
}

void Nethow_term(void) {
  State& st = St();
  std::lock_guard once(st.initMu);
  // Copied out so that mu is free during the removals, which lock it again in CurrentListener. The
  // listener must still be in State at that point, or the removals would fail with -1.
  std::set<int> scopes;
  {
    std::lock_guard lock(st.mu);
    if (st.observersAdded) scopes = st.scopesUsed;
  }
  // Observers registered at either centre are removed there: one left at the
  // host's centre would be tried on every later post of its name.
  for (int scope : scopes) Nethow_notification_remove_all_observers(scope);
  std::shared_ptr<ZEKListener> listener;
  {
    std::lock_guard lock(st.mu);
    st.observersAdded = false;
    st.scopesUsed.clear();
    st.initialised = false;
    // Moved out so that invalidate runs without mu held. A second Nethow_term finds nothing here
    // and does nothing.
    listener = std::move(st.listener);
  }
  if (listener) listener->invalidate();
}

void Nethow_wait_for_do_msg(double seconds) {
  // Written as a negation so that NaN is turned away along with zero and negative values.
  if (!(seconds > 0)) return;
  RunLoop::current().runUntil(kConnectionReplyMode, RunLoop::DeadlineAfter(seconds));
}

// No reference is added: the pointer stays good while State holds the listener, which ends with
// Nethow_term.
void* Nethow_get_listener(void) { return static_cast<Object*>(CurrentListener().get()); }

void* Nethow_get_stub(const char* client_name, const char* server_host, const char* server_tag, void* protocol) {
  try {
    // A null client name becomes an empty one, whereas a null host or tag is passed on as null.
    auto client = std::make_shared<ZEKProcessName>(client_name ? client_name : "");
    auto stub = ZEKCommStub::stubWithClientName(client, server_host ? Str(server_host) : nullptr,
                                                server_tag ? Str(server_tag) : nullptr, As<ZEKProtocol>(Take(protocol)));
    return Hand(stub);
  } catch (const std::exception& e) {
    NERROR(200, "Nethow_get_stub", "%s", e.what());
    return nullptr;
  }
}

// Gives up the stub but not the caller's reference, which still needs Nethow_release_object.
void Nethow_rem_stub(void* stub) { ZEKCommStub::removeStub(As<ZEKCommStub>(Take(stub))); }

int32_t Nethow_use_def_exc_handler(void) { return ZEKComm_use_DefaultExceptionHandler(); }

int32_t Nethow_get_hostname(char* buffer, int32_t capacity) {
  std::string name = HostName();
  // The terminator needs a byte too: "here" has 4 characters, so capacity 4 fails and 5 succeeds.
  // On failure the buffer is left untouched.
  if (!buffer || capacity <= 0 || name.size() >= static_cast<size_t>(capacity)) return -1;
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return 0;
}

int32_t Nethow_notification_add_observer(const char* name, Nethow_callback callback, int32_t scope) {
  auto text = Str(name ? name : "");
  auto holder = std::make_shared<ZEKFunctionHolder>(callback);
  NTRACE(101, "addObserverForNotificationName: %s %d", name ? name : "(null)", scope);
  // Checked before the common course so that a call without a listener returns before any scope is
  // recorded.
  if (!CurrentListener()) {
    NERROR(200, "Nethow_notification_add_observer", "ProcessListener is nil, was Nethow_init() called?");
    return -1;
  }
  int32_t result = WithNotificationStub(scope, "Nethow_notification_add_observer",
                                        "addObserverForNotificationName call completed in %.3f seconds",
                                        [&](ZEKRemoteNotificationStub& stub) {
                                          return name ? stub.addObserverForNotificationName(text, holder) : -1;
                                        });
  State& st = St();
  std::lock_guard lock(st.mu);
  // Recorded whatever the result, so Nethow_term also asks a centre where the add reported
  // failure.
  st.observersAdded = true;
  st.scopesUsed.insert(Scope(scope));
  return result;
}

int32_t Nethow_notification_remove_observer(const char* name, int32_t scope) {
  NTRACE(101, "removeObserverForNotificationName: %s %d", name ? name : "(null)", scope);
  // The scope stays in scopesUsed, since other names may still be observed there.
  return WithNotificationStub(scope, "Nethow_notification_remove_observer",
                              "removeObserverForNotificationName call completed in %.3f seconds",
                              [&](ZEKRemoteNotificationStub& stub) {
                                return name ? stub.removeObserverForNotificationName(Str(name)) : -1;
                              });
}

int32_t Nethow_notification_remove_all_observers(int32_t scope) {
  NTRACE(101, "removeObserverForAllNotifications: %d", scope);
  return WithNotificationStub(scope, "Nethow_notification_remove_all_observers",
                              "removeObserverForAllNotifications call completed in %.3f seconds",
                              [](ZEKRemoteNotificationStub& stub) { return stub.removeObserverForAllNotifications(); });
}

int32_t Nethow_post_global_notification(void* notification) {
  auto note = As<Notification>(Take(notification));
  if (!note) {
    NERROR(200, "Invalid Parameter", "Invalid NIL parameter to %s", "Nethow_post_global_notification");
    return -1;
  }
  std::shared_ptr<ZEKRemoteNotificationCenterProxy> center;
  // A failed connect does not return from the handlers: center stays null, so the check below logs
  // a second error and returns -1.
  try {
    center = ZEKRemoteNotificationCenter::globalNotificationCenter();
  } catch (const Exception& e) {
    NERROR(200, "Comm Error",
           "Unable to connect to Global Notification Server.  Details of exception are as follows:\n\t%s: %s",
           e.name().c_str(), e.reason().c_str());
  } catch (const std::exception& e) {
    NERROR(200, "Comm Error",
           "Unable to connect to Global Notification Server.  Details of exception are as follows:\n\t%s: %s",
           "std::exception", e.what());
  }
  if (!center) {
    NERROR(200, "Comm Error", "Cannot connect to notification server.  No notification sent.");
    return -1;
  }
  NTRACE(100, "Sending notification <%s>", note->name() ? note->name()->utf8().c_str() : "(null)");
  try {
    center->doPostNotification(note);
  } catch (const Exception& e) {
    NERROR(202, "Notification Exception",
           "Unable to notify Global Notification Server.  Details of exception are as follows:\n\t%s: %s",
           e.name().c_str(), e.reason().c_str());
    return -1;
  }
  return 0;
}

int32_t Nethow_set_zero_message_delay_interval(void) {
  // Lasting, unlike the zero in WithNotificationStub: the earlier delay is not saved.
  ZEKCommStub::delay().setZeroMessageDelayInterval();
  return 0;
}

// Borrowed: no entry is made in Handles, so there is nothing to release.
void* Nethow_get_generic_be_protocol(void) { return static_cast<Object*>(ZEKCommProtocol().get()); }

}  // extern "C"

namespace {

std::shared_ptr<ZEKCommStub> StubOrComplain(void* stub, const char* function) {
  // The returned reference keeps the stub alive during the caller's request, even if its handle is
  // released meanwhile.
  auto s = As<ZEKCommStub>(Take(stub));
  if (!s) NERROR(202, "INVALID PARAMETER", "NULL parameter passed to function %s", function);
  return s;
}

}  // namespace

extern "C" {

int32_t Nethow_server_are_you_alive(void* stub) {
  auto s = StubOrComplain(stub, "Nethow_server_are_you_alive");
  // A refused stub and a server that does not answer both give 0; only the logged error tells them
  // apart.
  return s && s->areYouAlive() ? 1 : 0;
}

int32_t Nethow_server_log_file_name(void* stub, char* buffer, int32_t capacity) {
  auto s = StubOrComplain(stub, "Nethow_server_log_file_name");
  if (!s) return -1;
  if (!buffer || capacity <= 0) {
    NERROR(202, "INVALID PARAMETER", "No room for the log file name in %s", "Nethow_server_log_file_name");
    return -1;
  }
  // A server that cannot be asked gives no name: reported, not an empty success.
  auto name = s->logFileName();
  if (!name) {
    // Here a failure empties the buffer, while a refused stub leaves it as it was.
    buffer[0] = 0;
    return -1;
  }
  std::string text = name->utf8();
  // A long name is cut, still with result 0: "/var/log/be.log" with capacity 5 gives n = 4 and
  // "/var". The check for capacity above keeps the subtraction from wrapping.
  size_t n = std::min(text.size(), static_cast<size_t>(capacity) - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return 0;
}

int32_t Nethow_server_set_log_file_size(void* stub, uint32_t size) {
  auto s = StubOrComplain(stub, "Nethow_server_set_log_file_size");
  return s ? s->setLogFileSize(size) : -1;
}

void Nethow_server_set_trace_level(void* stub, int32_t level) {
  // With no result to return, a refused stub shows only in the error log.
  if (auto s = StubOrComplain(stub, "Nethow_server_set_trace_level")) s->setTraceLevel(level);
}

void Nethow_server_shutdown(void* stub) {
  if (auto s = StubOrComplain(stub, "Nethow_server_shutdown")) s->shutdown();
}

}  // extern "C"

namespace zek::nethow {

size_t HeldHandlesForTesting() {
  Handles& h = H();
  std::lock_guard lock(h.mu);
  // Counts objects, not references: a pool held twice counts as 1.
  return h.held.size();
}

}  // namespace zek::nethow
