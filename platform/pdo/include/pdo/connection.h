#pragma once
// Messages between processes of one user, by registered name. A process
// registers a name on this host (a Unix socket in the name folder of
// <ipc/socket.h>) and serves the messages of its handler table on the run loop
// of the thread that registered it; another process connects to the name and
// sends one-way messages or requests whose reply it waits for. Arguments and
// results travel archived (<pdo/coder.h>).
//
// Wire: frames of at most 16 MiB, each whole within the frame deadline of
// <ipc/socket.h> from its first byte (the peer is dropped otherwise), each a kind (1 one-way, 2 request,
// 3 reply, 4 exception), a 32-bit sequence number, then the message name, a
// count and the arguments (one-way, request), the result (reply), or the exception's
// name and reason. A frame that breaks these rules closes the connection with
// an error line.
//
// Names on other hosts are reached through the bridge program of that host
// (ZekIpcBridge) at the TCP port ZEK_IPC_TCP_PORT; without that variable, or
// when no bridge answers, a look-up there fails as for a name nobody serves.
#include <ipc/socket.h>
#include <pdo/object.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zek::pdo {

inline constexpr uint32_t kMaxMessageBytes = 16u << 20;
// Raised to senders.
inline constexpr const char* kPortTimeoutException = "NSPortTimeoutException";
inline constexpr const char* kConnectionLostException = "NSInvalidSendPortException";
inline constexpr const char* kConnectionRefusedException = "NSFailedAuthenticationException";
inline constexpr const char* kUnknownMessageException = "NSInvalidArgumentException";
// Another host's bridge serves as many connections as it may: try again later.
inline constexpr const char* kBridgeBusyException = "ZEKBridgeBusyException";
// Another host's bridge serves as many connections of this host (or process)
// as it may: one of them is to end first; try again later.
inline constexpr const char* kBridgeWaitException = "ZEKBridgeWaitException";
// A handler ran out of memory: that message fails, the loop serves on.
inline constexpr const char* kOutOfMemoryException = "NSMallocException";
// This process is out of descriptors or kernel memory for a moment: the peer
// was not tried; try again later.
inline constexpr const char* kNoResourcesException = "ZEKNoResourcesException";

// Error lines of the transport go to stderr unless a test takes them.
void ReportTransportError(const std::string& line);
void SetTransportErrorSinkForTesting(std::function<void(const std::string&)> sink);

// The client end of a connection to a registered name.
class Connection : public Object {
 public:
  // Nil when no process serves `name` on `host` (empty host: this host).
  // Raises kConnectionRefusedException when the name is served by another user
  // or another host's bridge refuses this one, kBridgeBusyException when that
  // bridge is at its cap (kBridgeWaitException at this host's share of it) (or, with `connectSeconds` > 0, nothing listens on its
  // port: a bridge restarting). `connectSeconds` > 0 bounds the wait for a process
  // that does not accept, or for another host's bridge to answer (connect and
  // handshake together): kPortTimeoutException past it; 0 waits 10 seconds at
  // most, here or through a bridge (a process that stopped accepting with its
  // queue full would hold the caller for good), nil past it. With `connectSeconds` > 0, a
  // connect this process has no descriptor or memory for raises
  // kNoResourcesException (else it gives nil).
  static std::shared_ptr<Connection> connectionWithRegisteredName(const std::string& name, const std::string& host,
                                                                  double connectSeconds = 0);
  ~Connection() override;

  // Seconds; 0 or less waits for ever. Defaults 60 and 60.
  void setRequestTimeout(double seconds);
  void setReplyTimeout(double seconds);
  double requestTimeout() const { return requestTimeout_; }
  double replyTimeout() const { return replyTimeout_; }
  void setIndependentConversationQueueing(bool on) { independent_ = on; }
  bool independentConversationQueueing() const { return independent_; }

  // Raises kPortTimeoutException or kConnectionLostException.
  void sendOneway(const std::string& message, const std::vector<Id>& arguments);
  // For a thread that serves many peers: the frame goes as far as the socket
  // takes it now and the rest waits in the connection, to be sent by
  // flushWithoutWaiting (send nothing else meanwhile). True when it went
  // whole. Raises as sendOneway does.
  bool sendOnewayWithoutWaiting(const std::string& message, const std::vector<Id>& arguments);
  // The same frame, its one argument already encoded (EncodeArgument): one
  // encoding serves every connection it is sent on, and what a socket does
  // not take of it is kept by reference, not copied.
  bool sendOnewayWithoutWaiting(const std::string& message, std::shared_ptr<const std::vector<std::byte>> argument);
  // An argument's bytes as sendOneway's frame carries it.
  static std::shared_ptr<const std::vector<std::byte>> EncodeArgument(const Id& argument);
  // Sends what waits as far as the socket takes it: true once nothing waits.
  // Raises kConnectionLostException when the connection broke.
  bool flushWithoutWaiting();
  // Bytes sent that the peer has not read yet (through a bridge: that the
  // bridge has not taken), as the kernel counts them; -1 when it cannot tell.
  // Their falling is the evidence that the peer reads.
  int64_t unreadBytes() const;
  // Also raises the exception the served side answered with.
  Id sendRequest(const std::string& message, const std::vector<Id>& arguments);
  bool isValid() const { return valid_; }
  void invalidate();
  // Whether the peer has read every byte sent to it so far: evidence that it
  // takes what it is sent, which a send (room in a socket's buffer) is not.
  bool peerHasReadAll() const;
  // Ends this side's sending (the connection is no longer valid); the peer
  // reads what was sent, then the end. A send waiting for room is ended
  // (kConnectionLostException). awaitPeerClose waits, at most `seconds` (0:
  // only looks), until the peer has closed its side too: true once it has.
  // Through a bridge that relays the end, the far process has then read all.
  void finishSending();
  bool awaitPeerClose(double seconds);
  // The serving process on this host (0 through a bridge).
  pid_t peerPid() const { return peerPid_; }
  std::string className() const override { return "NSConnection"; }

  explicit Connection(int fd, std::string name);

 private:
  void sendFrame(uint8_t kind, uint32_t seq, const std::string& message, const std::vector<Id>& arguments);
  struct Channel;
  std::unique_ptr<Channel> channel_;
  std::string name_;
  std::mutex mu_;
  uint32_t seq_ = 0;
  double requestTimeout_ = 60;
  double replyTimeout_ = 60;
  bool independent_ = false;
  std::atomic<bool> valid_{true};  // invalidate may come from another thread than a send
  pid_t peerPid_ = 0;
};

// The set of messages a proxy sends one-way; the rest are requests.
struct Protocol {
  std::string name;
  std::set<std::string> oneway;
};

// The root proxy of a connection: sends the messages of its protocol.
class Proxy : public Object {
 public:
  explicit Proxy(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  void setProtocolForProxy(std::shared_ptr<const Protocol> protocol) { protocol_ = std::move(protocol); }
  const std::shared_ptr<const Protocol>& protocol() const { return protocol_; }
  // One-way when the protocol says so (nil result), else a request.
  Id send(const std::string& message, std::vector<Id> arguments);
  const std::shared_ptr<Connection>& connection() const { return connection_; }
  std::string className() const override { return "NSDistantObject"; }

 private:
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<const Protocol> protocol_;
};

// Nil when nothing answers, as Connection's look-up.
std::shared_ptr<Proxy> RootProxyForConnectionWithRegisteredName(const std::string& name, const std::string& host);

// The served end: a registered name and its handler table, served on the run
// loop of the thread that registered it, one message at a time in arrival
// order. Unknown messages are refused (a request gets an exception). A handler
// may turn the loop: other connections are served meanwhile, its own is not.
class Listener : public Object {
 public:
  using Handler = std::function<Id(const std::vector<Id>& arguments)>;
  // Registers `name` on this host. Null and `*error` set: EADDRINUSE when a
  // live process serves the name, or the errno of the failure. A socket left
  // by a process that ended is replaced.
  static std::shared_ptr<Listener> registerName(const std::string& name, int* error = nullptr);
  ~Listener() override;
  void addHandler(const std::string& message, Handler handler);
  // Called with the exception a one-way handler raised (else an error line).
  void setExceptionHandler(std::function<void(const std::string& message, const Exception&)> handler);
  // Seconds a connection may take to finish a frame (from its first byte) or
  // to read more of a reply that waits for room (from when it last read);
  // applies to connections accepted from then on. The peer is dropped past it.
  void setTimeout(double seconds) { timeoutMs_ = seconds > 0 ? static_cast<int>(seconds * 1000) : -1; }
  const std::string& name() const { return name_; }
  size_t connectionCount() const;
  // Back-pressure, from inside a handler: the connection being served on this
  // thread is read again only once `mayGoOn` answers true (asked on this loop
  // every kHeldConnectionCheckSeconds); the other connections are served
  // meanwhile. False when no connection is being served on this thread.
  static bool holdServedConnection(std::function<bool()> mayGoOn);
  // The process of the connection being served on this thread (0: none).
  static pid_t servedPeerPid();
  static constexpr double kHeldConnectionCheckSeconds = 0.01;
  // The most the frames still arriving on every connection of every listener
  // of this process may hold together: a connection whose frame would take
  // them past it is dropped (each may hold up to kMaxMessageBytes for the
  // frame deadline; many at once are the whole).
  static constexpr uint64_t kMaxFrameBytesUnderWay = uint64_t{128} << 20;
  // The most one peer process's frames under way may hold of that bound (a
  // half: four frames of kMaxMessageBytes, for a process that serves several
  // names to one peer): one client taking the whole would have every other
  // client's frame dropped. A connection whose frame takes its process past
  // its share is dropped.
  static constexpr uint64_t kFrameBytesUnderWayShares = 2;
  // Test seam: another bound (0: kMaxFrameBytesUnderWay) and another share of
  // it for each peer process (0: the bound / kFrameBytesUnderWayShares).
  static void SetFrameBytesUnderWayForTesting(uint64_t bytes, uint64_t perPeer = 0);
  // Stops serving and removes the name. Called (also by the destructor) on
  // the thread that registered it, whose run loop holds its sources.
  void invalidate();
  std::string className() const override { return "NSConnection"; }

  Listener(std::string name, std::string path, int fd);
  struct Served;  // one accepted connection (opaque)

 private:
  void acceptOne();
  void serveOne(Served* served);
  // Watches a connection for its next request.
  void watchInput(Served* served);
  // A reply the socket had no room for waits: the connection is watched for
  // room instead of for its next request.
  void awaitRoom(Served* served);
  // Tries what waits again a short while later, and so on until it is out.
  void lookAtRoom(Served* served);
  // Sends what waits of a reply (its deadline renewed when the peer read
  // since the last try); once it is out, reads requests again.
  void flushOne(Served* served);
  void drop(Served* served);
  void dropBroken(Served* served, ipc::FrameStatus why);
  // Drops the connections whose frame under way, or reply waiting for room,
  // has passed its deadline.
  void dropLate();
  // Asks a held connection's `mayGoOn` again, and reads it again once it may.
  void checkHeld(std::weak_ptr<Served> served, std::function<bool()> mayGoOn);
  std::string name_;
  std::string path_;
  int fd_;
  unsigned long inode_ = 0;
  int source_ = 0;
  int timeoutMs_ = ipc::kDefaultFrameDeadlineMs;
  std::map<std::string, Handler> handlers_;
  std::function<void(const std::string&, const Exception&)> onException_;
  // Shared so that a connection outlives the handler serving it, whatever the
  // handler does to this listener or the run loop.
  std::vector<std::shared_ptr<Served>> served_;
};

}  // namespace zek::pdo
