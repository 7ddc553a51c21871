#pragma once
// A notification centre across processes. A notification server publishes one
// centre under a registered name and serves the protocol's one-way messages;
// the centre keeps a table of remote observers (notification name -> observer
// record -> selector name) and forwards each post to every observer registered
// for its name, calling the observer's selector with the notification. The
// global server keeps the table in `notifydata.txt` in the site data folder.
// Clients find a centre with the class operations and get a proxy to it.
#include <Fendral/Fendral.h>
#include <pdo/connection.h>
#include <pdo/object.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// The protocol `ZEKRemoteNotificationCenter`: registration and posting. Every
// message is one-way; nil arguments are null pointers.
class FENDRAL_API ZEKRemoteNotificationCenterProtocol {
 public:
  virtual ~ZEKRemoteNotificationCenterProtocol() = default;
  // ZEKRemoteNotificationRegistration
  virtual void doAddObserver(const zek::pdo::StringPtr& observerName, const zek::pdo::StringPtr& hostName,
                             const zek::pdo::StringPtr& selector, const zek::pdo::StringPtr& notificationName) = 0;
  virtual void doRemoveObserver(const zek::pdo::StringPtr& observerName, const zek::pdo::StringPtr& hostName) = 0;
  virtual void doRemoveObserver(const zek::pdo::StringPtr& observerName, const zek::pdo::StringPtr& hostName,
                                const zek::pdo::StringPtr& notificationName) = 0;
  // ZEKRemoteNotificationPosting
  virtual void doPostNotificationName(const zek::pdo::StringPtr& name, const zek::pdo::StringPtr& senderName,
                                      const zek::pdo::DictionaryPtr& userInfo) = 0;
  virtual void doPostNotificationName(const zek::pdo::StringPtr& name, const zek::pdo::DictionaryPtr& userInfo) = 0;
  virtual void doPostNotification(const std::shared_ptr<zek::pdo::Notification>& notification) = 0;
  virtual void doPostNotificationName(const zek::pdo::StringPtr& name) = 0;
};

// The message names of the protocol, as they travel.
namespace zek_notify {
inline constexpr const char* kAddObserver = "doAddObserver:hostName:selector:notificationName:";
inline constexpr const char* kRemoveObserverEverywhere = "doRemoveObserver:hostName:";
inline constexpr const char* kRemoveObserver = "doRemoveObserver:hostName:notificationName:";
inline constexpr const char* kPostNameSenderInfo = "doPostNotificationName:senderName:userInfo:";
inline constexpr const char* kPostNameInfo = "doPostNotificationName:userInfo:";
inline constexpr const char* kPostNotification = "doPostNotification:";
inline constexpr const char* kPostName = "doPostNotificationName:";
}  // namespace zek_notify

// One remote observer: its network name and host, and the cached proxy.
class FENDRAL_API _ZEKRemoteObserverInfo : public zek::pdo::Object {
 public:
  _ZEKRemoteObserverInfo(const zek::pdo::StringPtr& observerName, const zek::pdo::StringPtr& hostName);
  // A record that only finds its equal (a removal): it keeps nothing of the
  // observer's and can deliver nothing.
  struct KeyOnly {};
  _ZEKRemoteObserverInfo(const zek::pdo::StringPtr& observerName, const zek::pdo::StringPtr& hostName, KeyOnly);
  const zek::pdo::StringPtr& observerName() const { return myObserverName; }
  const zek::pdo::StringPtr& hostName() const { return myHostName; }
  bool isBeingNotified() const { return isBeingNotified_; }
  void setIsBeingNotified(bool on) { isBeingNotified_ = on; }
  // Queues a notification for this observer: it is sent off the caller's
  // thread, after what was queued before (the centre's posting). True when
  // its queue is full and it is still taking its notifications: the poster
  // is then held back.
  bool deliver(std::shared_ptr<zek::pdo::Notification> notification, std::string selector, uint64_t postStart);
  // The same, the queue entry keeping `charge` (its share of a budget) until
  // it is sent or discarded.
  bool deliver(std::shared_ptr<zek::pdo::Notification> notification, std::string selector, uint64_t postStart,
               std::shared_ptr<const void> charge);
  void setProxy(std::shared_ptr<zek::pdo::Proxy> proxy);
  // The cached proxy, made on first need; nil when the observer cannot be reached.
  std::shared_ptr<zek::pdo::Proxy> proxy();
  // Lets the cached proxy go: its connection is ended, and the next one is
  // made once the observer has read this one to its end.
  void removeProxy();
  // The same; `*busy` set (and nil) when the observer's host's bridge is at
  // its cap.
  std::shared_ptr<zek::pdo::Proxy> proxyOrBusy(bool* busy);

  bool isEqual(const zek::pdo::Object& other) const override;
  uint32_t hash() const override;
  zek::pdo::Id copy() const override;  // shares the cached proxy
  std::u16string description() const override;  // "\"name = host\""
  std::string className() const override { return "_ZEKRemoteObserverInfo"; }

 private:
  zek::pdo::StringPtr myObserverName;
  zek::pdo::StringPtr myHostName;
  struct Copying {};
  _ZEKRemoteObserverInfo(const _ZEKRemoteObserverInfo& from, Copying);

 public:
  // Made by copy(): the names are already the shared ones.
  _ZEKRemoteObserverInfo(const _ZEKRemoteObserverInfo&) = delete;

 private:
  // The cached proxy and the notifications waiting for this observer, shared
  // by every record of the same observer and host (its registrations under
  // several names, and their copies): one connection, kept past a post, and
  // one queue, so what is posted to the observer keeps its order.
  struct Delivery;
  std::shared_ptr<Delivery> myDelivery;
  std::atomic<bool> isBeingNotified_{false};
  friend struct ObserverDeliveries;
};

class ZEKRemoteNotificationCenterProxy;

class FENDRAL_API ZEKRemoteNotificationCenter : public zek::pdo::Object, public ZEKRemoteNotificationCenterProtocol {
 public:
  // `isGlobalServer`: the table is loaded from and saved to notifydata.txt.
  explicit ZEKRemoteNotificationCenter(bool isGlobalServer = false);
  ~ZEKRemoteNotificationCenter() override;

  // Finding a centre. The locating operations raise "Missing Notification Server".
  static std::shared_ptr<ZEKRemoteNotificationCenterProxy> globalNotificationCenter();
  static std::shared_ptr<ZEKRemoteNotificationCenterProxy> globalNotificationCenterForHostName(const std::string& host);
  static std::shared_ptr<ZEKRemoteNotificationCenterProxy> notificationCenterForHostName(const std::string& host);
  static std::shared_ptr<ZEKRemoteNotificationCenterProxy> notificationCenterForCurrentHost();
  static std::shared_ptr<ZEKRemoteNotificationCenter> defaultNotificationCenter();
  static void setMessageDelay(double seconds);
  static void setMessageTimeout(int32_t seconds);
  static double messageDelay();
  static int32_t messageTimeout();
  // How long a poster is held back for an observer whose queue is full:
  // clamped to (0, kMaxPosterHoldSeconds], well under a poster's own send
  // deadline whatever the message time-out.
  static constexpr double kDefaultPosterHoldSeconds = 5;
  static constexpr double kMaxPosterHoldSeconds = 30;
  static void setPosterHoldSeconds(double seconds);
  static double posterHoldSeconds();
  // The memory all queued notifications may take together (their decoded
  // objects); a post past it is refused.
  static constexpr uint64_t kDefaultQueuedBytesBudget = uint64_t{256} << 20;
  static void setQueuedBytesBudget(uint64_t bytes);
  static uint64_t queuedBytesBudget();
  static uint64_t queuedBytes();
  // Observer and host names longer than this are refused (a registered name
  // is at most this long, the bridge's too).
  static constexpr size_t kMaxNameLength = 255;
  // The most registrations (observer, host, notification name) one centre
  // keeps; the global server also refuses one that would take its file past
  // what the file's reader takes (kMaxPropertyListFileBytes, as written).
  static constexpr uint32_t kMaxRegistrations = 16384;

  // Registered names (ServerMethods).
  static zek::pdo::StringPtr nameForCenterOnHostName(const std::string& host);
  static zek::pdo::StringPtr nameForCurrentHost();
  static zek::pdo::StringPtr globalName();
  // A null host answers globalName itself.
  static zek::pdo::StringPtr globalNameForCenterOnHostName(const std::string* host);

  // The protocol.
  void doAddObserver(const zek::pdo::StringPtr& observerName, const zek::pdo::StringPtr& hostName,
                     const zek::pdo::StringPtr& selector, const zek::pdo::StringPtr& notificationName) override;
  void doRemoveObserver(const zek::pdo::StringPtr& observerName, const zek::pdo::StringPtr& hostName) override;
  void doRemoveObserver(const zek::pdo::StringPtr& observerName, const zek::pdo::StringPtr& hostName,
                        const zek::pdo::StringPtr& notificationName) override;
  void doPostNotificationName(const zek::pdo::StringPtr& name, const zek::pdo::StringPtr& senderName,
                              const zek::pdo::DictionaryPtr& userInfo) override;
  void doPostNotificationName(const zek::pdo::StringPtr& name, const zek::pdo::DictionaryPtr& userInfo) override;
  void doPostNotification(const std::shared_ptr<zek::pdo::Notification>& notification) override;
  void doPostNotificationName(const zek::pdo::StringPtr& name) override;

  // Private operations.
  void dummyNotificationHandler(const zek::pdo::Id&) {}
  int32_t savePersistentState();
  // False when notifydata.txt could not be read this time (no table is kept,
  // and the file is read again at the next call); a file whose content is
  // refused is moved aside.
  bool loadPersistentState();

  // Serves this centre's protocol on a registered name (how a notification
  // server publishes it).
  void serveOn(zek::pdo::Listener& listener);

  uint32_t observerCount() const { return myObserverCount; }
  const zek::pdo::DictionaryPtr& notificationDictionary() const { return myNotificationDictionary; }
  bool isGlobalServer() const { return myIsGlobalServer; }
  // notifydata.txt in the site data folder; empty when the folder is unknown.
  static std::string persistentStatePath();
  std::string className() const override { return "ZEKRemoteNotificationCenter"; }

  // Notifications go to observers on delivery threads, so that an observer
  // that does not read holds neither the server nor the other observers:
  // waits up to `seconds` until none is waiting or under way; false when some
  // still are.
  static bool finishDeliveries(double seconds);

  // Back to a fresh process: deliveries finished, settings, the default centre
  // and the cached global name.
  static void resetForTesting();

 private:
  std::shared_ptr<ZEKRemoteNotificationCenterProxy> static locate(const std::string& registeredName,
                                                                  const std::string& host, bool global);
  // What the registrations take in notifydata.txt at most (SavedBytes).
  void forgetSavedBytes(uint64_t bytes) {
    if (mySavedBytesKnown) mySavedBytes -= bytes < mySavedBytes ? bytes : mySavedBytes;
  }
  // The total of a table read from the file, summed when a registration first
  // needs it rather than at every start.
  void countSavedBytes();
  uint32_t myObserverCount = 0;
  uint64_t mySavedBytes = 0;
  bool mySavedBytesKnown = true;  // false from a load until countSavedBytes
  zek::pdo::DictionaryPtr myNotificationDictionary;
  bool myIsGlobalServer;
};

// A proxy to a remote centre: the protocol's messages sent one-way.
class FENDRAL_API ZEKRemoteNotificationCenterProxy : public zek::pdo::Object,
                                                      public ZEKRemoteNotificationCenterProtocol {
 public:
  explicit ZEKRemoteNotificationCenterProxy(std::shared_ptr<zek::pdo::Proxy> proxy) : proxy_(std::move(proxy)) {}
  void doAddObserver(const zek::pdo::StringPtr& observerName, const zek::pdo::StringPtr& hostName,
                     const zek::pdo::StringPtr& selector, const zek::pdo::StringPtr& notificationName) override;
  void doRemoveObserver(const zek::pdo::StringPtr& observerName, const zek::pdo::StringPtr& hostName) override;
  void doRemoveObserver(const zek::pdo::StringPtr& observerName, const zek::pdo::StringPtr& hostName,
                        const zek::pdo::StringPtr& notificationName) override;
  void doPostNotificationName(const zek::pdo::StringPtr& name, const zek::pdo::StringPtr& senderName,
                              const zek::pdo::DictionaryPtr& userInfo) override;
  void doPostNotificationName(const zek::pdo::StringPtr& name, const zek::pdo::DictionaryPtr& userInfo) override;
  void doPostNotification(const std::shared_ptr<zek::pdo::Notification>& notification) override;
  void doPostNotificationName(const zek::pdo::StringPtr& name) override;
  const std::shared_ptr<zek::pdo::Proxy>& proxy() const { return proxy_; }
  std::string className() const override { return "NSDistantObject"; }

 private:
  std::shared_ptr<zek::pdo::Proxy> proxy_;
};
