// The communication kit on the runtime's registered names and run loops.
#include <Pashlow/pashlow.h>

#include <Fendral/ZEKRemoteNotificationCenter.h>
#include <druvelle/druvelle.h>
#include <pdo/process.h>
#include <pdo/runloop.h>
#include <win32/clock.h>

#include <errno.h>

#include <atomic>
#include <condition_variable>
#include <cstring>

namespace zek::pashlow {

using namespace zek::pdo;

namespace {

// The mutex guards only `registered`. `defaultHandler` is atomic because the listeners' exception
// handlers read it without taking the lock.
struct State {
  std::mutex mu;
  std::shared_ptr<ZEKProcessName> registered;
  std::atomic<bool> defaultHandler{false};
};

// The state is made on first use and never deleted, so code that still runs during static
// destruction can use the mutex and the flag.
State& S() {
  static State* s = new State;  // lives for the process
  return *s;
}

// Any colon marks the text as already complete. On host "ws1", "viewer" becomes "ws1:viewer",
// while "ws2:viewer" is kept as it is.
std::string FullName(const std::string& text) {
  return text.find(':') != std::string::npos ? text : HostName() + ":" + text;
}

}  // namespace

// ---- process names ----

ZEKProcessName::ZEKProcessName(const std::string& text) : name_(Str(FullName(text))) {}

void ZEKProcessName::registerName(const std::shared_ptr<ZEKProcessName>& name) {
  std::lock_guard lock(S().mu);
  S().registered = name;
}

// The fallback name is stored as if it had been registered, so later calls answer the same object.
// Creation happens under the lock, so two threads calling first cannot end up with different
// names. Registering null makes the next call build the fallback again.
std::shared_ptr<ZEKProcessName> ZEKProcessName::processName() {
  std::lock_guard lock(S().mu);
  if (!S().registered) S().registered = std::make_shared<ZEKProcessName>(program_invocation_short_name);
  return S().registered;
}

void ZEKProcessName::resetForTesting() {
  std::lock_guard lock(S().mu);
  S().registered.reset();
}

// ---- the listener ----

ZEKListener::ZEKListener(StringPtr name, std::shared_ptr<Listener> listener)
    : name_(std::move(name)), listener_(std::move(listener)) {}

// Dropping the last reference also stops publishing, so that should happen on the thread that made
// the listener, as for `invalidate`.
ZEKListener::~ZEKListener() { invalidate(); }

std::shared_ptr<ZEKListener> ZEKListener::initWithProcessName(const std::shared_ptr<ZEKProcessName>& name) {
  if (!name) return nullptr;
  int err = 0;
  auto served = Listener::registerName(name->name()->utf8(), &err);
  if (!served) {
    tr_warning(__FILE__, __LINE__, 100, "Cannot publish \"%s\": %s", name->name()->utf8().c_str(), std::strerror(err));
    return nullptr;
  }
  auto listener = std::make_shared<ZEKListener>(name->name(), served);
  // The new object owns `served`, and `served` keeps the handler. A strong pointer in the handler
  // would close that ring, and the destructor, which stops the publishing, would never run.
  std::weak_ptr<ZEKListener> weak = listener;
  // A message without arguments is passed on as a null notification, which `handle` logs and
  // ignores. Once the listener is gone the message does nothing.
  served->addHandler(kHandler, [weak](const std::vector<Id>& arguments) -> Id {
    if (auto self = weak.lock()) self->handle(arguments.empty() ? nullptr : As<Notification>(arguments[0]));
    return nullptr;
  });
  // The exception handler gets its own copy of the text, so it needs no pointer to the listener.
  std::string published = name->name()->utf8();
  served->setExceptionHandler([published](const std::string& message, const Exception& e) {
    // The flag is read at each exception, not when the listener is made, so
    // ZEKComm_use_DefaultExceptionHandler also changes listeners that already exist.
    if (S().defaultHandler)
      tr_error(__FILE__, __LINE__, 200, "EXCEPTION", "Pashlow", "Exception while serving %s on \"%s\": %s %s",
               message.c_str(), published.c_str(), e.name().c_str(), e.reason().c_str());
    else
      ReportTransportError("Exception while serving " + message + ": " + e.name() + " " + e.reason());
  });
  return listener;
}

// Dropping the pointer makes a second call harmless, which matters because the destructor calls
// this again after an explicit invalidate.
void ZEKListener::invalidate() {
  if (listener_) listener_->invalidate();
  listener_.reset();
}

void ZEKListener::handle(const std::shared_ptr<Notification>& notification) {
  if (!notification || !notification->name()) {
    tr_warning(__FILE__, __LINE__, 100, "Ignoring a remote notification without a name on \"%s\".",
               name_->utf8().c_str());
    return;
  }
  // This is a counted reference, not a pointer into the map, so the holder outlives the call even
  // if the callback removes its own observer.
  auto holder = functionHolder(notification->name()->utf8());
  if (!holder) {
    tr_trace(__FILE__, __LINE__, 101, "No callback for the \"%s\" notification.", notification->name()->utf8().c_str());
    return;
  }
  holder->call(notification);
}

// A name has one holder, shared by its scopes, and the latest one wins. Registering A at scope 101
// and then B at scope 100 leaves B with scopes {100, 101}, so B is called for notifications from
// either centre.
void ZEKListener::setFunctionHolder(const std::string& notification, int scope,
                                    std::shared_ptr<ZEKFunctionHolder> holder) {
  Kept& kept = holders_[notification];
  kept.holder = std::move(holder);
  kept.scopes.insert(scope);
}

// The holder goes only with its last scope. With scopes {100, 101}, removing 101 leaves {100} and
// the callback still runs; removing 100 as well erases the entry. An unknown name is ignored.
void ZEKListener::removeFunctionHolder(const std::string& notification, int scope) {
  auto it = holders_.find(notification);
  if (it == holders_.end()) return;
  it->second.scopes.erase(scope);
  if (it->second.scopes.empty()) holders_.erase(it);
}

void ZEKListener::removeFunctionHolders(int scope) {
  for (auto it = holders_.begin(); it != holders_.end();) {
    it->second.scopes.erase(scope);
    // Erasing invalidates the iterator, so the loop continues from the one `erase` returns.
    it = it->second.scopes.empty() ? holders_.erase(it) : std::next(it);
  }
}

std::shared_ptr<ZEKFunctionHolder> ZEKListener::functionHolder(const std::string& notification) const {
  auto it = holders_.find(notification);
  return it == holders_.end() ? nullptr : it->second.holder;
}

// ---- protocols and delays ----

std::u16string ZEKProtocol::description() const { return Str(protocol_->name)->text(); }

// The listed messages are the one-way ones. The log file name and alive queries are left out
// because their callers need the answer.
const std::shared_ptr<ZEKProtocol>& ZEKCommProtocol() {
  static const auto protocol = std::make_shared<ZEKProtocol>(
      Protocol{"ZEKCommProtocol", {comm::kLogFileSize, comm::kTraceLevel, comm::kShutdown}});
  return protocol;
}

double MessageDelay::messageDelayInterval() const {
  std::lock_guard lock(mu_);
  return seconds_;
}

// Negative values and NaN both fail the comparison and are stored as 0, so `wait` never converts a
// negative number to unsigned nanoseconds.
void MessageDelay::setMessageDelayInterval(double seconds) {
  std::lock_guard lock(mu_);
  seconds_ = seconds > 0 ? seconds : 0;
}

// The interval is read once and the lock released before parking, so a change made meanwhile
// affects only later waits and the setter is never blocked by a sleeper.
void MessageDelay::wait() const {
  double seconds = messageDelayInterval();
  if (!(seconds > 0)) return;
  Clock& clock = CurrentClock();
  // The deadline is absolute: 0.25 seconds puts it 250,000,000 ns after now, however many times
  // the loop below parks.
  uint64_t deadline = clock.NowNs() + static_cast<uint64_t>(seconds * 1e9);
  WakeWord word;  // nobody wakes it: the clock ends the park
  // A park may return before the deadline, so the time is checked again after each one.
  while (clock.NowNs() < deadline) {
    word.Reset();
    clock.Park(word, deadline);
  }
}

// ---- stubs to back-end servers ----

ZEKCommStub::ZEKCommStub(std::shared_ptr<ZEKProcessName> client, StringPtr destination, std::shared_ptr<Proxy> proxy)
    : client_(std::move(client)), destination_(std::move(destination)), proxy_(std::move(proxy)) {}

MessageDelay& ZEKCommStub::delay() {
  static MessageDelay* d = new MessageDelay;
  return *d;
}

// Failure to connect is answered with nil, whether the lookup raises or returns no proxy; only the
// raised case is logged. Host "ws1" and tag "FAX" give the destination "ws1:FAX".
std::shared_ptr<ZEKCommStub> ZEKCommStub::stubWithClientName(const std::shared_ptr<ZEKProcessName>& client,
                                                             const StringPtr& host, const StringPtr& tag,
                                                             const std::shared_ptr<ZEKProtocol>& protocol) {
  if (!host || !tag || !protocol) return nullptr;
  std::string destination = host->utf8() + ":" + tag->utf8();
  std::shared_ptr<Proxy> proxy;
  try {
    proxy = RootProxyForConnectionWithRegisteredName(destination, host->utf8());
  } catch (const Exception& e) {
    tr_warning(__FILE__, __LINE__, 100, "Cannot reach \"%s\": %s %s", destination.c_str(), e.name().c_str(),
               e.reason().c_str());
  }
  if (!proxy) return nullptr;
  // The protocol is set before the stub is handed out, so its first message already knows whether
  // it is one-way.
  proxy->setProtocolForProxy(protocol->protocol());
  return std::make_shared<ZEKCommStub>(client, Str(destination), std::move(proxy));
}

// Others may still hold the stub afterwards. Its proxy is null by then, so their calls report
// failure instead of using the closed connection. Removing it twice is harmless.
void ZEKCommStub::removeStub(const std::shared_ptr<ZEKCommStub>& stub) {
  if (stub && stub->proxy_) {
    stub->proxy_->connection()->invalidate();
    stub->proxy_.reset();
  }
}

// `ok` separates a failed send from a server that answered nil, since both return nil here. The
// proxy is checked before the delay, so a removed stub fails at once.
Id ZEKCommStub::send(const char* message, std::vector<Id> arguments, bool* ok) {
  *ok = false;
  if (!proxy_) return nullptr;
  delay().wait();
  try {
    Id answer = proxy_->send(message, std::move(arguments));
    *ok = true;
    return answer;
  } catch (const Exception& e) {
    tr_error(__FILE__, __LINE__, 200, "DO ERROR", "Pashlow", "%s to \"%s\" failed: %s %s", message,
             destination_->utf8().c_str(), e.name().c_str(), e.reason().c_str());
    return nullptr;
  }
}

StringPtr ZEKCommStub::logFileName() {
  bool ok = false;
  return As<String>(send(comm::kLogFileName, {}, &ok));
}

// Because the message is one-way, 0 means that sending raised nothing, not that the server has
// acted on it.
int32_t ZEKCommStub::setLogFileSize(uint32_t size) {
  bool ok = false;
  send(comm::kLogFileSize, {Number::make(size)}, &ok);
  return ok ? 0 : -1;
}

int32_t ZEKCommStub::setTraceLevel(int32_t level) {
  bool ok = false;
  send(comm::kTraceLevel, {Number::make(level)}, &ok);
  return ok ? 0 : -1;
}

int32_t ZEKCommStub::shutdown() {
  bool ok = false;
  send(comm::kShutdown, {}, &ok);
  return ok ? 0 : -1;
}

// True needs three things: the send succeeded, the answer is a number, and that number is true. A
// nil answer or one of another type counts as not alive.
bool ZEKCommStub::areYouAlive() {
  bool ok = false;
  auto answer = As<Number>(send(comm::kAreYouAlive, {}, &ok));
  return ok && answer && answer->boolValue();
}

// ---- observer registration ----

ZEKRemoteNotificationStub::ZEKRemoteNotificationStub(std::shared_ptr<ZEKListener> listener, int scope,
                                                     std::shared_ptr<Proxy> center)
    : listener_(std::move(listener)), scope_(scope), center_(std::move(center)) {}

// This delay is separate from the one of ZEKCommStub, so slowing one class leaves the other alone.
MessageDelay& ZEKRemoteNotificationStub::delay() {
  static MessageDelay* d = new MessageDelay;
  return *d;
}

namespace {

// A null listener is refused here because the stub's methods use it unchecked. Taking the centre's
// proxy is inside the try as well, so an exception from it also ends in nil.
std::shared_ptr<ZEKRemoteNotificationStub> NotificationStub(const std::shared_ptr<ZEKListener>& listener, int scope) {
  if (!listener) return nullptr;
  try {
    auto center = scope == ZEKRemoteNotificationStub::kLocalScope
                      ? ZEKRemoteNotificationCenter::notificationCenterForCurrentHost()
                      : ZEKRemoteNotificationCenter::globalNotificationCenter();
    if (!center) return nullptr;
    return std::make_shared<ZEKRemoteNotificationStub>(listener, scope, center->proxy());
  } catch (const Exception& e) {
    tr_warning(__FILE__, __LINE__, 100, "No notification server for \"%s\": %s %s", listener->name()->utf8().c_str(),
               e.name().c_str(), e.reason().c_str());
    return nullptr;
  }
}

}  // namespace

std::shared_ptr<ZEKRemoteNotificationStub> ZEKRemoteNotificationStub::stubNoICQForLocalWithClientListener(
    const std::shared_ptr<ZEKListener>& listener) {
  return NotificationStub(listener, kLocalScope);
}

std::shared_ptr<ZEKRemoteNotificationStub> ZEKRemoteNotificationStub::stubNoICQForGlobalWithClientListener(
    const std::shared_ptr<ZEKListener>& listener) {
  return NotificationStub(listener, kGlobalScope);
}

int32_t ZEKRemoteNotificationStub::send(const char* message, std::vector<Id> arguments) {
  delay().wait();
  try {
    center_->send(message, std::move(arguments));
    return 0;
  } catch (const Exception& e) {
    tr_error(__FILE__, __LINE__, 200, "DO ERROR", "Pashlow", "%s to the notification server failed: %s %s", message,
             e.name().c_str(), e.reason().c_str());
    return -1;
  }
}

// The holder is stored before the centre is told, so a notification arriving right after
// registration finds its callback.
int32_t ZEKRemoteNotificationStub::addObserverForNotificationName(const StringPtr& name,
                                                                  const std::shared_ptr<ZEKFunctionHolder>& holder) {
  if (!name) return -1;
  listener_->setFunctionHolder(name->utf8(), scope_, holder);
  return send(zek_notify::kAddObserver, {listener_->name(), Str(HostName()), Str(ZEKListener::kHandler), name});
}

// The local entry goes first, so this scope's claim on the callback ends even when the message to
// the centre fails and -1 is returned.
int32_t ZEKRemoteNotificationStub::removeObserverForNotificationName(const StringPtr& name) {
  if (!name) return -1;
  listener_->removeFunctionHolder(name->utf8(), scope_);
  return send(zek_notify::kRemoveObserver, {listener_->name(), Str(HostName()), name});
}

int32_t ZEKRemoteNotificationStub::removeObserverForAllNotifications() {
  listener_->removeFunctionHolders(scope_);
  return send(zek_notify::kRemoveObserverEverywhere, {listener_->name(), Str(HostName())});
}

// ---- the rest ----

bool ZEKComm_should_reconnect(const Exception& exception, const std::shared_ptr<ZEKProcessName>&) {
  return exception.name() == kPortTimeoutException || exception.name() == kConnectionLostException;
}

int32_t ZEKComm_use_DefaultExceptionHandler() {
  S().defaultHandler = true;
  return 0;
}

// Only the name, the flag and the two delays are reset; listeners and stubs already made stay as
// they are.
void ResetForTesting() {
  ZEKProcessName::resetForTesting();
  S().defaultHandler = false;
  ZEKCommStub::delay().setMessageDelayInterval(0);
  ZEKRemoteNotificationStub::delay().setMessageDelayInterval(0);
}

}  // namespace zek::pashlow
