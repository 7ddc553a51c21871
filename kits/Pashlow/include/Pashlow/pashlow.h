#pragma once
// The object communication kit the messaging and archive notification kits
// call: process names, a published listener, client stubs to back-end server
// processes, observer registration with the notification servers, a message
// delay per stub class and the default exception handler. Only what those kits
// use is here, and its inner working is ours: it stands on the runtime's
// registered names, connections and run loops (<pdo/connection.h>) and on the
// foundation kit's remote notification centre.
//
// Names. A process name is the text it was made from when that holds a colon
// ("host:tag"), else this host, a colon and the text. The listener publishes
// its process name on this host; a stub reaches the name "host:tag" of its
// destination server.
#include <pdo/connection.h>
#include <pdo/object.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#if defined(PASHLOW_BUILD)
#define PASHLOW_API __attribute__((visibility("default")))
#else
#define PASHLOW_API
#endif

namespace zek::pashlow {

// A process's name on the network.
class PASHLOW_API ZEKProcessName : public pdo::Object {
 public:
  // initWithName:
  explicit ZEKProcessName(const std::string& text);
  // registerName: makes `name` this process's name.
  static void registerName(const std::shared_ptr<ZEKProcessName>& name);
  // This process's name: the registered one, else one made from the program's name.
  static std::shared_ptr<ZEKProcessName> processName();
  // "host:tag".
  const pdo::StringPtr& name() const { return name_; }
  std::string className() const override { return "ZEKProcessName"; }
  std::u16string description() const override { return name_->text(); }
  static void resetForTesting();

 private:
  pdo::StringPtr name_;
};

// A callback of the plain-function world: called with the notification (an
// object handle valid during the call).
class PASHLOW_API ZEKFunctionHolder : public pdo::Object {
 public:
  using Function = void (*)(void* notification);
  // initWithFunction:
  explicit ZEKFunctionHolder(Function function) : function_(function) {}
  void call(const std::shared_ptr<pdo::Notification>& notification) const {
    if (function_) function_(static_cast<pdo::Object*>(notification.get()));
  }
  Function function() const { return function_; }
  std::string className() const override { return "ZEKFunctionHolder"; }

 private:
  Function function_;
};

// The process's published listener: serves "handleRemoteNotification:" on the
// run loop of the thread that made it, calling the holder kept for the
// notification's name.
class PASHLOW_API ZEKListener : public pdo::Object {
 public:
  static constexpr const char* kHandler = "handleRemoteNotification:";
  // initWithProcessName: nil when the name cannot be published (taken by a
  // live process, or the name folder unusable).
  static std::shared_ptr<ZEKListener> initWithProcessName(const std::shared_ptr<ZEKProcessName>& name);
  ~ZEKListener() override;
  const pdo::StringPtr& name() const { return name_; }
  // Holders per notification name, kept per scope so that removing an observer
  // at one centre leaves the one registered at the other.
  void setFunctionHolder(const std::string& notification, int scope, std::shared_ptr<ZEKFunctionHolder> holder);
  void removeFunctionHolder(const std::string& notification, int scope);
  void removeFunctionHolders(int scope);
  std::shared_ptr<ZEKFunctionHolder> functionHolder(const std::string& notification) const;
  // Stops publishing (on the thread that made it).
  void invalidate();
  std::string className() const override { return "ZEKListener"; }

  ZEKListener(pdo::StringPtr name, std::shared_ptr<pdo::Listener> listener);

 private:
  void handle(const std::shared_ptr<pdo::Notification>& notification);
  pdo::StringPtr name_;
  std::shared_ptr<pdo::Listener> listener_;
  struct Kept {
    std::shared_ptr<ZEKFunctionHolder> holder;
    std::set<int> scopes;
  };
  std::map<std::string, Kept> holders_;
};

// A protocol object: the messages a stub may send, and which are one-way.
class PASHLOW_API ZEKProtocol : public pdo::Object {
 public:
  explicit ZEKProtocol(pdo::Protocol protocol) : protocol_(std::make_shared<pdo::Protocol>(std::move(protocol))) {}
  const std::shared_ptr<const pdo::Protocol>& protocol() const { return protocol_; }
  std::string className() const override { return "Protocol"; }
  std::u16string description() const override;

 private:
  std::shared_ptr<const pdo::Protocol> protocol_;
};

// The generic interface of the site's back-end server processes.
namespace comm {
inline constexpr const char* kLogFileName = "doWhatIsYourLogFileName";
inline constexpr const char* kLogFileSize = "noticeOfNewLogFileSize:";
inline constexpr const char* kTraceLevel = "noticeOfNewTraceLevel:";
inline constexpr const char* kShutdown = "noticeOfShutdown";
inline constexpr const char* kAreYouAlive = "areYouAlive";
}  // namespace comm
PASHLOW_API const std::shared_ptr<ZEKProtocol>& ZEKCommProtocol();

// The message delay of a stub class, waited (on the clock seam) before each
// message the class sends; 0 by default.
class PASHLOW_API MessageDelay {
 public:
  double messageDelayInterval() const;
  void setMessageDelayInterval(double seconds);
  void setZeroMessageDelayInterval() { setMessageDelayInterval(0); }
  void wait() const;

 private:
  mutable std::mutex mu_;
  double seconds_ = 0;
};

// A client stub to a back-end server speaking ZEKCommProtocol. Messages that
// fail are answered as below; the stub does not raise.
class PASHLOW_API ZEKCommStub : public pdo::Object {
 public:
  // stubWithClientName:destServerHost:destServerTag:protocol: nil when no
  // server answers under "host:tag".
  static std::shared_ptr<ZEKCommStub> stubWithClientName(const std::shared_ptr<ZEKProcessName>& client,
                                                         const pdo::StringPtr& host, const pdo::StringPtr& tag,
                                                         const std::shared_ptr<ZEKProtocol>& protocol);
  // Closes the stub's connection and forgets it.
  static void removeStub(const std::shared_ptr<ZEKCommStub>& stub);
  static MessageDelay& delay();

  // The server's log file name; nil when it cannot be asked.
  pdo::StringPtr logFileName();
  // One-way: 0 sent, -1 not.
  int32_t setLogFileSize(uint32_t size);
  int32_t setTraceLevel(int32_t level);
  int32_t shutdown();
  // False when the server does not answer.
  bool areYouAlive();

  const pdo::StringPtr& destination() const { return destination_; }
  const std::shared_ptr<ZEKProcessName>& clientName() const { return client_; }
  std::string className() const override { return "ZEKCommStub"; }

  ZEKCommStub(std::shared_ptr<ZEKProcessName> client, pdo::StringPtr destination, std::shared_ptr<pdo::Proxy> proxy);

 private:
  pdo::Id send(const char* message, std::vector<pdo::Id> arguments, bool* ok);
  std::shared_ptr<ZEKProcessName> client_;
  pdo::StringPtr destination_;
  std::shared_ptr<pdo::Proxy> proxy_;
};

// Observer registration with a notification centre for a client listener.
class PASHLOW_API ZEKRemoteNotificationStub : public pdo::Object {
 public:
  static constexpr int kLocalScope = 101;
  static constexpr int kGlobalScope = 100;
  // The centre of this host, or the site's global one; nil when none answers.
  static std::shared_ptr<ZEKRemoteNotificationStub> stubNoICQForLocalWithClientListener(
      const std::shared_ptr<ZEKListener>& listener);
  static std::shared_ptr<ZEKRemoteNotificationStub> stubNoICQForGlobalWithClientListener(
      const std::shared_ptr<ZEKListener>& listener);
  static MessageDelay& delay();

  // Keeps the holder in the listener and registers the listener's handler for
  // the name: 0 sent, -1 not.
  int32_t addObserverForNotificationName(const pdo::StringPtr& name, const std::shared_ptr<ZEKFunctionHolder>& holder);
  int32_t removeObserverForNotificationName(const pdo::StringPtr& name);
  int32_t removeObserverForAllNotifications();
  std::string className() const override { return "ZEKRemoteNotificationStub"; }

  // `center`: a proxy speaking the centre's protocol.
  ZEKRemoteNotificationStub(std::shared_ptr<ZEKListener> listener, int scope, std::shared_ptr<pdo::Proxy> center);

 private:
  int32_t send(const char* message, std::vector<pdo::Id> arguments);
  std::shared_ptr<ZEKListener> listener_;
  int scope_;
  std::shared_ptr<pdo::Proxy> center_;
};

// Whether a proxy must be dropped after `exception` (time-out or lost connection).
PASHLOW_API bool ZEKComm_should_reconnect(const pdo::Exception& exception, const std::shared_ptr<ZEKProcessName>& name);
// Installs the default exception handler: from now on the exceptions raised
// while a listener serves a message are traced as errors (without it they go
// to the transport's error line). Answers 0.
PASHLOW_API int32_t ZEKComm_use_DefaultExceptionHandler();

// Back to a fresh process: names, delays, the exception handler.
PASHLOW_API void ResetForTesting();

}  // namespace zek::pashlow
