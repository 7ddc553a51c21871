#pragma once
// COM between processes: what the generated proxies and stubs are written
// against, and the process's side of the transport.
//
// Each interface that crosses a process boundary is described by constant
// tables generated from its idl declaration (`<stem>_ps.cpp`): per method the
// parameters' types and shapes, plus a small proxy class whose methods hand
// their argument addresses to ProxyLink::Call and a stub function that calls
// the real method with arguments the engine unmarshalled. One engine walks the
// tables for every interface, so each interface adds data, not code.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <objbase.h>

namespace zek::remote {

enum class Kind : uint8_t {
  Raw,        // copied as bytes: numbers, enums, GUIDs, pointer-free records
  Bstr,       // BSTR
  Variant,    // VARIANT (the subset below)
  SafeArray,  // SAFEARRAY*
  WStr,       // [string] WCHAR*: task-memory text
  Record,     // record with pointers: field by field
  Interface,  // interface pointer (iid in TypeDesc, or from an iid_is parameter)
};
enum TypeFlags : uint8_t { kSigned = 1 };

struct RecordDesc;
struct TypeDesc {
  Kind kind;
  uint8_t flags;
  uint32_t size;  // bytes of one element in memory
  const RecordDesc* record;
  const IID* iid;
};

enum class FieldShape : uint8_t {
  Inline,  // `count` elements at the offset (fixed arrays inline)
  SizeIs,  // pointer to `sizeField`'s value of elements (task memory)
  Unique,  // pointer to one element or null (task memory)
};
struct FieldDesc {
  uint32_t offset;
  uint32_t count;
  const TypeDesc* type;
  FieldShape shape;
  int16_t sizeField;  // index of the field holding the count, for SizeIs
};
struct RecordDesc {
  uint32_t size;
  uint16_t fieldCount;
  const FieldDesc* fields;
};

enum ParamDir : uint8_t { kIn = 1, kOut = 2 };
enum class Shape : uint8_t {
  Value,     // T by value ([in])
  RefGuid,   // REFIID/REFGUID ([in])
  Ptr,       // T*: one element, caller's storage ([in] unique, [out], [in, out])
  Array,     // T* with size_is/length_is: the caller's array
  OutAlloc,  // T** [out] or [in, out]: the callee allocates (size_is(, *n) elements, else
             // one); an [in, out] one replaces the caller's block, which is freed
};
// A size/length/iid reference to another parameter: its index, and whether the
// parameter is a pointer to the value ("*count").
struct ParamRef {
  int8_t index = -1;
  bool deref = false;
};
struct ParamDesc {
  const TypeDesc* type;
  uint8_t dir;
  Shape shape;
  ParamRef size;
  ParamRef length;
  ParamRef iid;  // iid_is for interface pointers
  bool unique;   // Ptr or OutAlloc declared [unique]: an [in, out] one may be null (else it is a reference)
};
struct MethodDesc {
  const ParamDesc* params;
  uint8_t paramCount;
  bool remotable;  // false: a shape the engine does not carry; the proxy answers E_NOTIMPL
};

class ProxyLink;
using StubInvoke = HRESULT (*)(void* itf, unsigned slot, void** args);
using ProxyMake = IUnknown* (*)(ProxyLink* link);
using ProxyDestroy = void (*)(IUnknown* proxy);
struct InterfaceDesc {
  const IID* iid;
  const char* name;
  uint16_t slotCount;         // IUnknown's three included
  const MethodDesc* methods;  // one per slot from 3
  StubInvoke invoke;
  ProxyMake make;
  ProxyDestroy destroy;
};

// Called by the static registration of each generated file when its library
// loads, and UnregisterInterfaces when it unloads (its tables go with it). The
// latest registration of an IID is the one found.
bool RegisterInterfaces(const InterfaceDesc* const* list, size_t count);
void UnregisterInterfaces(const InterfaceDesc* const* list, size_t count);
// The description for an IID, or null when no proxy/stub is linked in.
const InterfaceDesc* FindInterface(REFIID iid);
// Every description FindInterface finds now, one per IID, in IID order (for
// tools that walk every remote interface, such as the transport's fuzzer);
// each stays valid while its library stays loaded.
std::vector<const InterfaceDesc*> RegisteredInterfaces();

// What a generated proxy calls; one per proxy object.
class ProxyLink {
 public:
  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  // args[i] is the address of the method's i-th parameter.
  virtual HRESULT Call(const InterfaceDesc& itf, unsigned slot, void** args) = 0;

 protected:
  ~ProxyLink() = default;
};

template <class T>
inline void* ArgAddress(const T& value) {
  return const_cast<void*>(static_cast<const void*>(&value));
}
// The stub's view of an argument: args[i] holds a T (a reference parameter's
// referent itself).
template <class T>
inline T& Arg(void* at) {
  return *static_cast<std::remove_reference_t<T>*>(at);
}

// ---- The process's side of the transport -------------------------------

// HRESULTs the transport gives (besides RPC_E_DISCONNECTED for a peer that is
// gone and RPC_S_SERVER_UNAVAILABLE_HR for a server that cannot be reached).
// The proxy of a method whose parameters the engine cannot carry answers
// E_NOTIMPL; malformed data from a peer gives RPC_X_BAD_STUB_DATA_HR.

// How long an activation of a local server takes at most, whatever it waits
// on: a running server's answer (one that is stopped fails it rather than
// have another started), another client that is starting the same program
// (one starts it at a time), the start of ours. Past it, CO_E_SERVER_EXEC_FAILURE.
inline constexpr DWORD kServerStartTimeoutMs = 30000;
// Shortens it for tests (0: kServerStartTimeoutMs again). Process-wide.
void SetServerStartTimeoutForTesting(DWORD ms);

// The socket of this process's local-server class objects, created by the first
// CoRegisterClassObject with CLSCTX_LOCAL_SERVER; empty until then.
std::string OwnEndpointPath();

// The id of the process that serves a proxy: the peer of its connection, as
// the kernel reported it when the connection was made (a viewer hands it to the
// watchdog). E_INVALIDARG for an object of this process (no proxy) or null
// arguments; RPC_E_DISCONNECTED once the connection is gone.
HRESULT ServerProcessId(IUnknown* object, DWORD* processId);

// The peer whose call the current thread serves: the connection it came over
// (an id never reused in this process's life) and the process at its other
// end, as the kernel told it when the connection was made (0 when it could
// not tell). False, and zeros, when the thread serves no call of another
// process (a call of this process's own, or none). The innermost call counts
// where calls nest (a peer's call served while this thread waits on another).
struct CallingPeer {
  uint64_t connection = 0;
  DWORD processId = 0;
};
bool CurrentCallingPeer(CallingPeer* peer);
// The connection a proxy calls through (what CurrentCallingPeer names while
// that connection's peer calls); 0 for an object of this process.
uint64_t ProxyConnectionId(IUnknown* object);
// What served code keeps for the peer whose call it serves (the connection
// CurrentCallingPeer names) can go with that peer: `gone` runs once, when that
// connection closes, on a thread of the transport with nothing locked. One
// watch per `key` and connection: watching again replaces `gone`; it stays
// until the connection closes. S_OK; S_FALSE when the thread serves no call of
// another process (nothing to watch); RPC_E_DISCONNECTED when the connection
// has closed already, also while this very call was served (`gone` never runs:
// what the call would keep for its peer must go now).
HRESULT WatchCallingConnection(const void* key, std::function<void()> gone);

// What holds on to another process's objects learns when that process has
// gone. `gone` runs once, when the connection `proxy` stands on closes, on a
// thread of the transport with nothing locked; watches of one `key` on one
// connection are counted, and each UnwatchDisconnect takes one back (the last
// one drops `gone`). S_OK; S_FALSE for an object of this process (nothing to
// watch); RPC_E_DISCONNECTED when the connection has closed already.
HRESULT WatchDisconnect(IUnknown* proxy, const void* key, std::function<void()> gone);
void UnwatchDisconnect(IUnknown* proxy, const void* key);
// True for a proxy whose connection has closed.
bool IsDisconnected(IUnknown* object);

// Calls into another process's object without waiting for it: a call into a
// proxy joins the calls queued for that process and is made, in order, on a
// thread of the transport's; the result is S_OK once queued. A process that
// does not answer holds only its own calls, and is dropped at the call
// deadline: what it had queued goes. Past kMaxQueuedCalls waiting, a process
// that answered one of them within the call deadline (a reader at its own
// pace) loses the oldest waiting call instead, counted in
// ShedQueuedCallCount; one that answered none is dropped.
// A call into an object of this process is made at once, and gives its result.
inline constexpr size_t kMaxQueuedCalls = 1024;
HRESULT CallInOrder(IUnknown* object, std::function<HRESULT()> call);
// The same for a call the process can do without (news about others): of
// these, past kMaxSheddableQueuedCalls waiting for one process, the oldest is
// shed (counted), whatever pace it reads at, so they never stand long before
// the calls it must get; a full queue sheds them before any other call.
inline constexpr size_t kMaxSheddableQueuedCalls = 16;
HRESULT CallInOrderSheddable(IUnknown* object, std::function<HRESULT()> call);
// The calls shed so from full queues in this process's life.
uint64_t ShedQueuedCallCount();

// Counters for tests: connections of this process that are open, and objects
// this process holds for other processes.
size_t OpenConnectionCount();
size_t ExportedObjectCount();

// Serving threads: reactor threads read the connections no caller reads and
// serve the calls they bring; pool threads serve calls that reached a thread
// busy waiting for a reply. Past the caps, connections and work wait; idle
// threads beyond the floors end after TransportLimits::idleThreadMs.
inline constexpr size_t kMaxReactorThreads = 64;
inline constexpr size_t kReactorThreadFloor = 2;
inline constexpr size_t kMaxPoolThreads = 64;
inline constexpr size_t kPoolThreadFloor = 2;
// One peer's calls served at once by those threads: a peer whose calls wait
// (on that peer or on anything) holds no more of them, and no more of its
// calls are taken until one of them ends.
inline constexpr size_t kMaxPeerCallsInService = 16;
// Threads of the transport (reactor and pools) waiting on one peer process at
// once on its own account (for its answer to a call made while serving that
// process's call or none, or for it to take a reply): one connection's full
// share of calls in service (each may call back) with its queued calls'
// thread and its replies' sender, and room for a few of a second connection.
// Past it, such a call into that process fails at once with
// RPC_E_CALL_REJECTED instead of taking one more thread. Calls into a process
// made while serving another process's call (a server asking another server
// for its clients) are that caller's, and are not held to this.
// Threads that wait on a peer leave the caps above while they wait (so peers
// that do not answer leave threads to serve the others); all together stay
// within a hard cap that only many processes reach.
inline constexpr size_t kMaxWaitsOnOnePeerProcess = 24;
// Calls of one chain that a thread serves one inside the other (a peer's
// call made while the thread waits for that peer): past this depth the call
// is refused with RPC_E_CALL_REJECTED, so a peer cannot make a stack grow
// without end.
inline constexpr size_t kMaxNestedCalls = 64;

// Times the transport holds its peers and threads to. Tests and test servers
// shorten them.
struct TransportLimits {
  // A frame must be whole this long after its first byte, else its peer is
  // dropped (the default frame deadline of <ipc/socket.h>).
  int frameDeadlineMs = 10000;
  // Serving threads beyond their floor end after idling this long.
  int idleThreadMs = 30000;
  // A call a server makes into a client's object (over a connection the
  // client made), and any call a thread serving peers makes, must be
  // answered this long after it was sent, else the peer is dropped.
  int callDeadlineMs = 30000;
};
// Applies to connections made from then on (the idle time at once).
void SetTransportLimitsForTesting(const TransportLimits& limits);
// Threads the calling thread starts for the transport fail to start from now
// on (false: they start again), as when the system has none to give.
void FailThreadStartsForTesting(bool fail);

}  // namespace zek::remote
