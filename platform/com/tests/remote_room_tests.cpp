// Memory a call frame makes its server use: room a frame asks for is paid for
// from its allowance, and only what arrived or what the method filled is freed.
// The server is this process (a class object registered as a local server);
// the peer is a socket of the test that sends frames made by hand, and the
// measure is how far the process's resident memory rises while one is served.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <com/remoting.h>
#include <ipc/socket.h>
#include <ipc/wire.h>
#include <oaidl.h>
#include <ocidl.h>

#include "remote_internal.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of the bytes its allocator holds for the program.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace remote_room {
namespace {

namespace fs = std::filesystem;
using zek::ipc::FrameStatus;
using zek::ipc::WireReader;
using zek::ipc::WireWriter;

constexpr CLSID kClsid = MakeGuid("{3C1F62B5-0D4E-4B7A-9E25-6A1D7C0F4E31}");

// One object with the methods whose room the caller sizes: names looked up
// one by one, and enumerators with nothing to hand out.
class Rooms final : public IDispatch, public IEnumConnections, public IEnumConnectionPoints, public IConnectionPoint {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) *ppv = static_cast<IDispatch*>(this);
    else if (IsEqualIID(riid, IID_IEnumConnections)) *ppv = static_cast<IEnumConnections*>(this);
    else if (IsEqualIID(riid, IID_IEnumConnectionPoints)) *ppv = static_cast<IEnumConnectionPoints*>(this);
    else if (IsEqualIID(riid, IID_IConnectionPoint)) *ppv = static_cast<IConnectionPoint*>(this);
    else return *ppv = nullptr, E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    ULONG left = --refs_;
    if (left == 0) delete this;  // the server lets go of it after the test, when it sees the peer close
    return left;
  }

  STDMETHOD(GetTypeInfoCount)(UINT* n) override { return *n = 0, S_OK; }
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    // The name "wait" holds the call until the gate opens.
    if (count > 0 && names[0] != nullptr && std::u16string_view(names[0]) == u"wait") gate.Wait();
    for (UINT i = 0; i < count; ++i) {
      if (names[i] == nullptr) return E_INVALIDARG;
      ids[i] = static_cast<DISPID>(100 + i);
    }
    return S_OK;
  }
  STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  STDMETHOD(Next)(ULONG, CONNECTDATA*, ULONG* fetched) override { return *fetched = 0, S_FALSE; }
  STDMETHOD(Next)(ULONG, IConnectionPoint**, ULONG* fetched) override { return *fetched = 0, S_FALSE; }
  STDMETHOD(Skip)(ULONG) override { return S_FALSE; }
  STDMETHOD(Reset)() override { return S_OK; }
  STDMETHOD(Clone)(IEnumConnections**) override { return E_NOTIMPL; }
  STDMETHOD(Clone)(IEnumConnectionPoints**) override { return E_NOTIMPL; }

  // Advise asks the caller's sink back, as a connection point does.
  STDMETHOD(GetConnectionInterface)(IID*) override { return E_NOTIMPL; }
  STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer**) override { return E_NOTIMPL; }
  STDMETHOD(Advise)(IUnknown* sink, DWORD* cookie) override {
    *cookie = 0;
    IDispatch* d = nullptr;
    HRESULT hr = sink ? sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)) : E_POINTER;
    if (d) d->Release();
    return hr;
  }
  STDMETHOD(Unadvise)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(EnumConnections)(IEnumConnections**) override { return E_NOTIMPL; }

  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void Wait() {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return open; });
    }
    void Open() {
      std::lock_guard lock(m);
      open = true;
      cv.notify_all();
    }
  } gate;

 private:
  std::atomic<ULONG> refs_{1};
};

void PutCallHeader(WireWriter& w, uint8_t kind, uint32_t id, uint64_t causality = 77) {
  w.Put(kind);
  w.Put(id);
  w.Put(causality);
}

void PutCall(WireWriter& w, uint64_t object, const IID& iid, uint16_t slot, uint64_t causality = 77) {
  PutCallHeader(w, 1, 9, causality);
  w.Put(object);
  w.Put(iid);
  w.Put(slot);
}

// A frame's bytes, written into room of their own size (no spare capacity
// to blur the measure).
std::vector<std::byte> Frame(size_t bytes, const std::function<void(WireWriter&)>& body) {
  std::vector<std::byte> room;
  room.reserve(bytes);
  WireWriter w(std::move(room));
  body(w);
  return std::move(w.bytes());
}

// IDispatch::GetIDsOfNames(riid, names[size], count, lcid, ids[size]) with the
// names' length and the names themselves written by `names`.
std::vector<std::byte> GetIDsOfNames(uint64_t object, uint64_t size, uint64_t length,
                                     const std::function<void(WireWriter&)>& names, size_t reserve = 256) {
  return Frame(reserve, [&](WireWriter& w) {
    PutCall(w, object, IID_IDispatch, 5);
    w.Put(IID_NULL);
    w.Put(size);
    w.Put(length);
    names(w);
  });
}

// Next(count, [out, size_is(count)] room, fetched) of an enumerator, the
// room's size on the wire being `room` and `padding` bytes after the call.
std::vector<std::byte> Next(uint64_t object, const IID& iid, ULONG count, uint64_t room, size_t padding = 0) {
  return Frame(64 + padding, [&](WireWriter& w) {
    PutCall(w, object, iid, 3);
    w.Put(count);
    w.Put(room);
    w.Reserve(padding);
  });
}

// Advise(an object of the peer's): the server asks the peer about it and
// waits for the answer, serving meanwhile the calls of the same chain.
std::vector<std::byte> Advise(uint64_t object) {
  constexpr uint16_t kAdviseSlot = 5;
  return Frame(64, [&](WireWriter& w) {
    PutCall(w, object, IID_IConnectionPoint, kAdviseSlot);
    w.Put(uint8_t{1});
    w.Put(uint64_t{31});
    w.Put(IID_IUnknown);
  });
}

// A call of that chain that keeps its thread busy until the gate opens.
std::vector<std::byte> BusyCall(uint64_t object) {
  return GetIDsOfNames(object, 1, 1, [](WireWriter& w) {
    const std::u16string name = u"wait";
    w.Put(static_cast<uint32_t>(name.size()));
    w.PutBytes(name.data(), name.size() * sizeof(char16_t));
    w.Put(UINT{1});
    w.Put(LCID{0});
    w.Put(uint64_t{1});
  });
}

// The same busy call in a chain of its own, with a second name of `padding`
// characters: a large call that holds a thread.
std::vector<std::byte> LargeBusyCall(uint64_t object, uint64_t causality, size_t padding) {
  return Frame(64 + 2 * padding, [&](WireWriter& w) {
    PutCall(w, object, IID_IDispatch, 5, causality);
    w.Put(IID_NULL);
    w.Put(uint64_t{2});
    w.Put(uint64_t{2});
    const std::u16string name = u"wait";
    w.Put(static_cast<uint32_t>(name.size()));
    w.PutBytes(name.data(), name.size() * sizeof(char16_t));
    const std::u16string pad(padding, u'x');
    w.Put(static_cast<uint32_t>(pad.size()));
    w.PutBytes(pad.data(), pad.size() * sizeof(char16_t));
    w.Put(UINT{2});
    w.Put(LCID{0});
    w.Put(uint64_t{2});
  });
}

// At the end of a test: held calls go on, the frame budget is the default.
struct GateAndBudgetRestored {
  Rooms* object;
  ~GateAndBudgetRestored() {
    object->gate.Open();
    zek::ipc::SetFrameBudgetForTesting(0);
  }
};

// A connection to this process's endpoint made by another process: the
// kernel names that process as its peer (SO_PEERCRED names who connected).
std::unique_ptr<zek::ipc::FrameChannel> ConnectedByAnotherProcess() {
  const std::string path = zek::remote::OwnEndpointPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  EXPECT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  int line[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line), 0);
  char control[CMSG_SPACE(sizeof(int))] = {};
  char byte = 0;
  iovec io{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const pid_t child = fork();
  if (child == 0) {  // nothing but system calls here: other threads held locks
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    _exit(sendmsg(line[1], &msg, 0) == 1 ? 0 : 1);
  }
  close(line[1]);
  int fd = -1;
  if (recvmsg(line[0], &msg, MSG_CMSG_CLOEXEC) == 1)
    if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  close(line[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GE(fd, 0);
  return std::make_unique<zek::ipc::FrameChannel>(zek::ipc::Socket(fd));
}

// ThreadSanitizer's calloc writes every block it makes, so room that is made
// is touched there whatever the transport does; and each byte written costs
// it twice as much again in shadow.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMadeRoomIsTouched = true;
constexpr long long kWrittenByteCost = 3;
#else
constexpr bool kMadeRoomIsTouched = false;
constexpr long long kWrittenByteCost = 1;
#endif

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

// How far the resident memory of this process (server and peer) rose above
// where it stood while `run` ran, in bytes.
long long RiseWhile(const std::function<void()>& run) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again from here
  long before = std::max(StatusKb("VmRSS:"), StatusKb("VmHWM:"));
  run();
  return (StatusKb("VmHWM:") - before) * 1024LL;
}

class RemoteRoom : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "zek-room-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = new std::string(pattern);
    chmod(dir_->c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir_->c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    ASSERT_EQ(CoRegisterClassObject(kClsid, static_cast<IDispatch*>(object_), CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie_),
              S_OK);
    zek::ipc::Socket s;
    ASSERT_EQ(zek::ipc::Connect(zek::remote::OwnEndpointPath(), &s), 0);
    peer_ = std::make_unique<zek::ipc::FrameChannel>(std::move(s));
    id_ = Open(*peer_);
  }
  // The class's object, asked for on `peer`: its id there.
  uint64_t Open(zek::ipc::FrameChannel& peer) {
    WireWriter get;
    PutCallHeader(get, 5, 1);
    get.Put(kClsid);
    get.Put(IID_IDispatch);
    uint8_t tag = 0;
    uint64_t id = 0;
    WireReader r = Ask(get.bytes(), &peer);
    EXPECT_EQ(hr_, S_OK);
    EXPECT_TRUE(r.Get(&tag) && r.Get(&id));
    return id;
  }
  void TearDown() override {
    peer_.reset();
    CoRevokeClassObject(cookie_);
    object_->Release();
  }

  // Sends a frame (on `peer`, else peer_) and reads its reply up to its
  // HRESULT (in hr_).
  WireReader Ask(const std::vector<std::byte>& frame, zek::ipc::FrameChannel* peer = nullptr) {
    if (peer == nullptr) peer = peer_.get();
    hr_ = E_FAIL;
    reply_.clear();
    EXPECT_EQ(peer->Send(frame), FrameStatus::Ok);
    EXPECT_EQ(peer->Receive(&reply_, 60000), FrameStatus::Ok);
    WireReader r(reply_);
    uint8_t kind = 0;
    uint32_t call = 0;
    uint64_t cause = 0;
    EXPECT_TRUE(r.Get(&kind) && r.Get(&call) && r.Get(&cause) && r.Get(&hr_));
    return r;
  }

  static std::string* dir_;
  Rooms* object_ = new Rooms;
  DWORD cookie_ = 0;
  std::unique_ptr<zek::ipc::FrameChannel> peer_;
  std::vector<std::byte> reply_;
  uint64_t id_ = 0;
  HRESULT hr_ = E_FAIL;
};
std::string* RemoteRoom::dir_ = nullptr;

// A frame that asks for room and sends nothing to fill it: the fuzzer's slow
// unit (room for 16M names in 71 bytes), its largest form at the frame limit,
// the enumerators' [out] room, one refused only after its room was made, a
// name's length, fewer names than their count (an [in] array without
// length_is comes whole), and room for 16M names with 4M absent ones sent. Each is refused, and the server's memory rises by a
// small multiple of what the frame carried, not by the room it asked for.
TEST_F(RemoteRoom, RoomAFrameAsksForCostsWhatTheFrameCarries) {
  constexpr uint64_t kMiB = 1u << 20;
  const uint32_t kAbsent = 0xFFFFFFFFu;
  struct Case {
    const char* what;
    std::vector<std::byte> frame;
    bool makesRoom = false;  // refused only after its room was made
  } cases[] = {
      {"room for 16M names, none sent", GetIDsOfNames(id_, 16 * kMiB, 16 * kMiB, [](WireWriter&) {})},
      {"room for 32M names (the frame limit), none sent", GetIDsOfNames(id_, 32 * kMiB, 32 * kMiB, [](WireWriter&) {})},
      {"room for 16M connections", Next(id_, IID_IEnumConnections, 16 * kMiB, 16 * kMiB)},
      {"room for 32M connection points", Next(id_, IID_IEnumConnectionPoints, 32 * kMiB, 32 * kMiB)},
      {"room for 8M connections in a 16 MB frame, whose count says 1",
       Next(id_, IID_IEnumConnections, 1, 8 * kMiB, 16 * kMiB), true},
      {"one name of 1G characters, none sent",
       GetIDsOfNames(id_, 1, 1, [](WireWriter& w) { w.Put(uint32_t{1u << 30}); })},
      {"two names announced, one sent", GetIDsOfNames(id_, 2, 1,
                                                      [](WireWriter& w) {
                                                        w.Put(uint32_t{1});
                                                        w.Put(u'A');
                                                        w.Put(UINT{2});
                                                        w.Put(LCID{0});
                                                        w.Put(uint64_t{2});
                                                      })},
      {"room for 16M names, 4M absent ones sent",
       GetIDsOfNames(
           id_, 16 * kMiB, 4 * kMiB,
           [&](WireWriter& w) {
             for (uint64_t i = 0; i < 4 * kMiB; ++i) w.Put(kAbsent);
           },
           80 + 16 * kMiB)},
  };
  ASSERT_EQ(cases[0].frame.size(), 71u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    long long rise = RiseWhile([&] { Ask(c.frame); });
    EXPECT_EQ(hr_, RPC_X_BAD_STUB_DATA_HR);
    if (c.makesRoom && kMadeRoomIsTouched) continue;
    EXPECT_LT(rise, kWrittenByteCost * 3 * static_cast<long long>(c.frame.size()) + 16 * kMiB)
        << c.frame.size() << "-byte frame";
  }
  // Names that come whole are looked up as before.
  std::vector<std::u16string> names = {u"Alpha", u"Beta"};
  WireReader r = Ask(GetIDsOfNames(id_, 2, 2, [&](WireWriter& w) {
    for (const auto& n : names) {
      w.Put(static_cast<uint32_t>(n.size()));
      w.PutBytes(n.data(), n.size() * sizeof(char16_t));
    }
    w.Put(UINT{2});
    w.Put(LCID{0});
    w.Put(uint64_t{2});
  }));
  ASSERT_EQ(hr_, S_OK);
  uint8_t noError = 1;
  uint64_t count = 0;
  DISPID ids[2] = {};
  ASSERT_TRUE(r.Get(&noError) && r.Get(&count) && r.GetBytes(ids, sizeof ids));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(ids[0], 100);
  EXPECT_EQ(ids[1], 101);
}


// The bytes this process has allocated and not freed.
size_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks + mallinfo2().hblkhd;
#endif
}

// What connections keep between frames for their next one is bounded in all,
// and stays counted while a next frame, however small, is read into it: many
// idle peers that each once sent a large frame, then began another, keep no
// more than a few such frames (a connection keeps the memory of its largest).
TEST_F(RemoteRoom, IdlePeersKeepBoundedMemoryForTheirNextFrames) {
  constexpr size_t kMiB = 1u << 20;
  const std::vector<std::byte> large = Next(id_, IID_IEnumConnections, 1, 1, 12 * kMiB);
  const size_t before = zek::remote::KeptFrameBytes();
  const size_t allocated = AllocatedBytes();
  std::vector<std::unique_ptr<zek::ipc::FrameChannel>> peers;
  for (int i = 0; i < 12; ++i) {
    zek::ipc::Socket s;
    ASSERT_EQ(zek::ipc::Connect(zek::remote::OwnEndpointPath(), &s), 0);
    peers.push_back(std::make_unique<zek::ipc::FrameChannel>(std::move(s)));
    ASSERT_EQ(peers.back()->Send(large), FrameStatus::Ok);
    ASSERT_EQ(peers.back()->Receive(&reply_, 60000), FrameStatus::Ok);
    EXPECT_LE(zek::remote::KeptFrameBytes(), 64 * kMiB);
    // The first byte of a next frame, the rest never sent.
    const unsigned char first = 21;
    ASSERT_EQ(::write(peers.back()->fd(), &first, 1), 1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // each first byte read
  EXPECT_GT(zek::remote::KeptFrameBytes(), before);  // kept for some
  EXPECT_LE(zek::remote::KeptFrameBytes(), 64 * kMiB);
  const long long rise = static_cast<long long>(AllocatedBytes()) - static_cast<long long>(allocated);
  EXPECT_LT(rise, static_cast<long long>(80 * kMiB)) << rise / static_cast<long long>(kMiB) << " MiB";
}

// Calls of a chain whose thread waits for the peer go to that thread; while
// it is busy with one of them, the others wait for it up to the bounds of a
// peer's backlog, and a peer that sends more is dropped.
TEST_F(RemoteRoom, CallsWaitingForABusyThreadOfTheirChainAreBounded) {
  constexpr uint64_t kMiB = 1u << 20;
  // The server asks the peer back and waits for the answer, which never comes.
  ASSERT_EQ(peer_->Send(Advise(id_)), FrameStatus::Ok);
  std::vector<std::byte> request;
  ASSERT_EQ(peer_->Receive(&request, 10000), FrameStatus::Ok);
  ASSERT_EQ(request.at(0), std::byte{4}) << "not the server's question";
  // A call of the same chain that keeps the waiting thread busy, then calls
  // of that chain for it: far more than a peer's backlog holds.
  ASSERT_EQ(peer_->Send(BusyCall(id_)), FrameStatus::Ok);
  const std::vector<std::byte> big = Next(id_, IID_IEnumConnections, 1, 1, kMiB);
  const int fd = peer_->fd();
  timeval patience{15, 0};  // a server that stops reading does not hang the test
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  std::atomic<size_t> sent{0};
  long long rise = RiseWhile([&] {
    for (int i = 0; i < 768; ++i) {
      uint32_t n = static_cast<uint32_t>(big.size());
      if (send(fd, &n, sizeof n, MSG_NOSIGNAL) != ssize_t(sizeof n)) break;
      size_t at = 0;
      while (at < big.size()) {
        ssize_t k = send(fd, big.data() + at, big.size() - at, MSG_NOSIGNAL);
        if (k <= 0) break;
        at += size_t(k);
      }
      if (at < big.size()) break;
      sent += big.size();
    }
  });
  object_->gate.Open();
  EXPECT_LT(sent.load(), 512 * kMiB) << "the peer was not dropped";
  // The bound (256 MiB) and what is in flight; 768 MiB when nothing drops the peer.
  EXPECT_LT(rise, kWrittenByteCost * 640 * static_cast<long long>(kMiB)) << sent.load() << " bytes sent";
  std::vector<std::byte> frame;
  FrameStatus end = FrameStatus::Ok;
  while (end == FrameStatus::Ok) end = peer_->Receive(&frame, 10000);
  EXPECT_EQ(end, FrameStatus::Closed);
}

// Calls waiting for a busy thread of their chain hold room of the frame budget
// until their memory is let go: a peer dropped for another process's frame
// takes its calls with it, even while that thread stays busy, so peers that
// queue calls again and again, dropped each time, keep no more than the
// budget; and the other process's frame is served, not refused.
TEST_F(RemoteRoom, CallsOfADroppedPeerHoldTheirRoomUntilTheyAreLetGo) {
  constexpr size_t kMiB = 1u << 20;
  const uint64_t before = zek::ipc::FrameBudgetHeld();
  GateAndBudgetRestored restore{object_};
  zek::ipc::SetFrameBudgetForTesting(before + 24 * kMiB);
  const size_t allocated = AllocatedBytes();
  std::vector<std::unique_ptr<zek::ipc::FrameChannel>> dropped;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // A peer whose chain's thread is kept busy, with 16 MiB of calls for it.
    auto queuing = ConnectedByAnotherProcess();
    const uint64_t id = Open(*queuing);
    ASSERT_EQ(queuing->Send(Advise(id)), FrameStatus::Ok);
    std::vector<std::byte> request;
    ASSERT_EQ(queuing->Receive(&request, 10000), FrameStatus::Ok);
    ASSERT_EQ(request.at(0), std::byte{4}) << "not the server's question";
    ASSERT_EQ(queuing->Send(BusyCall(id)), FrameStatus::Ok);
    const uint64_t base = zek::ipc::FrameBudgetHeld();
    const std::vector<std::byte> call = Next(id, IID_IEnumConnections, 1, 1, kMiB);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(queuing->Send(call), FrameStatus::Ok);
    for (int i = 0; i < 10000 && zek::ipc::FrameBudgetHeld() < base + 16 * kMiB; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(zek::ipc::FrameBudgetHeld(), base + 16 * kMiB) << "the calls were not queued";
    // Another process's 12 MiB frame: the queuing peer, past its share, pays.
    auto other = ConnectedByAnotherProcess();
    Ask(Next(Open(*other), IID_IEnumConnections, 1, 1, 12 * kMiB), other.get());
    EXPECT_FALSE(reply_.empty()) << "the other process's frame was refused";
    EXPECT_EQ(queuing->Receive(&request, 10000), FrameStatus::Closed);
    dropped.push_back(std::move(queuing));
  }
  const long long rise = static_cast<long long>(AllocatedBytes()) - static_cast<long long>(allocated);
  // The budget and what connections keep for their next frames; 160 MiB more
  // when the dropped peers' calls outlive their room.
  EXPECT_LT(rise, static_cast<long long>(100 * kMiB)) << rise / static_cast<long long>(kMiB) << " MiB";
}

// A peer whose calls in service are all held, so that nothing reads its
// connection, and whose calls read meanwhile wait in its backlog: when the
// budget breaks it for another process's frame, what it queued goes at once,
// and that frame is served rather than refused.
TEST_F(RemoteRoom, APeerNobodyReadsLetsGoOfItsQueuedCallsWhenBroken) {
  constexpr size_t kMiB = 1u << 20;
  const uint64_t before = zek::ipc::FrameBudgetHeld();
  GateAndBudgetRestored restore{object_};
  zek::ipc::SetFrameBudgetForTesting(before + 24 * kMiB);
  auto held = ConnectedByAnotherProcess();
  const uint64_t id = Open(*held);
  // Calls of chains of their own, all held: all its calls in service but the
  // last, which asks it back and reads its connection meanwhile (nothing else
  // does: its calls in service are as many as a peer may have).
  for (size_t i = 1; i < zek::remote::kMaxPeerCallsInService; ++i)
    ASSERT_EQ(held->Send(LargeBusyCall(id, 1000 + i, 1)), FrameStatus::Ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(held->Send(Advise(id)), FrameStatus::Ok);
  std::vector<std::byte> request;
  ASSERT_EQ(held->Receive(&request, 10000), FrameStatus::Ok);
  ASSERT_EQ(request.at(0), std::byte{4}) << "not the server's question";
  // 16 MiB more that wait in its backlog.
  const uint64_t base = zek::ipc::FrameBudgetHeld();
  for (int i = 0; i < 16; ++i) ASSERT_EQ(held->Send(LargeBusyCall(id, 2000 + i, kMiB / 2 - 64)), FrameStatus::Ok);
  for (int i = 0; i < 10000 && zek::ipc::FrameBudgetHeld() < base + 15 * kMiB; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(zek::ipc::FrameBudgetHeld(), base + 15 * kMiB) << "the calls were not queued";
  // The question answered: the thread that read goes on to a queued call, held too.
  WireWriter answer;
  uint32_t callId = 0;
  uint64_t cause = 0;
  std::memcpy(&callId, request.data() + 1, sizeof callId);
  std::memcpy(&cause, request.data() + 5, sizeof cause);
  PutCallHeader(answer, 2, callId, cause);
  answer.Put(HRESULT{E_NOINTERFACE});
  answer.Put(uint8_t{0});
  ASSERT_EQ(held->Send(answer.bytes()), FrameStatus::Ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Another process's 12 MiB frame.
  auto other = ConnectedByAnotherProcess();
  Ask(Next(Open(*other), IID_IEnumConnections, 1, 1, 12 * kMiB), other.get());
  EXPECT_FALSE(reply_.empty()) << "the other process's frame was refused";
  EXPECT_LT(zek::ipc::FrameBudgetHeld(), base + 4 * kMiB) << "the held peer's calls kept their room";
}

}  // namespace
}  // namespace remote_room
