// Peers whose calls make this process call them back, and who then answer
// nothing (stopped, or hostile), hold the threads that wait on them; the
// process still reads and serves its other peers. This process is the server
// (a class object registered as a local server); the peers are sockets of the
// test that speak the frames by hand.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <com/remoting.h>
#include <ipc/socket.h>
#include <ipc/wire.h>
#include <ocidl.h>

namespace remote_reactor {
namespace {

namespace fs = std::filesystem;
using zek::ipc::FrameStatus;
using zek::ipc::WireReader;
using zek::ipc::WireWriter;

constexpr CLSID kClsid = MakeGuid("{8A4F0E21-5C3B-4D6A-B1E7-2F9C0D3A6B54}");

// The process's endpoint stays where its first class was published: one
// private runtime folder for all the tests of the process, gone at its end.
const std::string& UseRuntimeFolder() {
  static const std::string folder = [] {
    std::string f = (fs::temp_directory_path() / "zek-reactor-XXXXXX").string();
    if (mkdtemp(f.data()) == nullptr) return std::string();
    chmod(f.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", f.c_str(), 1);
    static struct Remove {
      std::string f;
      ~Remove() { fs::remove_all(f); }
    } remove{f};
    return f;
  }();
  return folder;
}

// A connection point whose Advise asks the caller's sink back, as one does.
class Point final : public IConnectionPoint {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IConnectionPoint)) {
      *ppv = static_cast<IConnectionPoint*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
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

 private:
  std::atomic<ULONG> refs_{1};
};

void PutHeader(WireWriter& w, uint8_t kind, uint32_t call, uint64_t causality) {
  w.Put(kind);
  w.Put(call);
  w.Put(causality);
}

// A raw peer: a connection to this process's endpoint, and the id of the
// class object it was given.
struct Peer {
  std::unique_ptr<zek::ipc::FrameChannel> ch;
  uint64_t id = 0;
};

// Connects and asks for the class object; its reply is read whole.
Peer Open() {
  Peer p;
  zek::ipc::Socket s;
  EXPECT_EQ(zek::ipc::Connect(zek::remote::OwnEndpointPath(), &s), 0);
  p.ch = std::make_unique<zek::ipc::FrameChannel>(std::move(s));
  WireWriter get;
  PutHeader(get, 5, 1, 1);
  get.Put(kClsid);
  get.Put(IID_IConnectionPoint);
  EXPECT_EQ(p.ch->Send(get.bytes()), FrameStatus::Ok);
  std::vector<std::byte> reply;
  EXPECT_EQ(p.ch->Receive(&reply), FrameStatus::Ok);
  WireReader r(reply);
  uint8_t kind = 0, tag = 0;
  uint32_t call = 0;
  uint64_t cause = 0;
  HRESULT hr = E_FAIL;
  EXPECT_TRUE(r.Get(&kind) && r.Get(&call) && r.Get(&cause) && r.Get(&hr) && r.Get(&tag) && r.Get(&p.id));
  EXPECT_EQ(hr, S_OK);
  return p;
}

// More peers than kMaxReactorThreads each call Advise with a sink of their
// own and answer nothing of what the server then asks the sink: every thread
// that took such a call waits on its peer (until the call deadline, here
// beyond the test). Every one of them is asked, and a well-behaved client is
// served meanwhile.
TEST(RemoteReactor, PeersThatDoNotAnswerLeaveThreadsToServeOthers) {
  ASSERT_FALSE(UseRuntimeFolder().empty());
  zek::remote::TransportLimits limits;
  limits.callDeadlineMs = 600000;  // far beyond the test: the peers hold what they hold
  zek::remote::SetTransportLimitsForTesting(limits);
  auto* point = new Point;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kClsid, point, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);

  constexpr size_t kSilent = zek::remote::kMaxReactorThreads + 6;
  std::vector<Peer> silent;
  uint64_t cause = 1000;
  for (size_t i = 0; i < kSilent; ++i) silent.push_back(Open());
  for (auto& p : silent) {
    WireWriter advise;
    PutHeader(advise, 1, 2, cause++);  // each a chain of its own
    advise.Put(p.id);
    advise.Put(IID_IConnectionPoint);
    advise.Put(uint16_t{5});  // Advise
    advise.Put(uint8_t{1});   // the sink: an object of the peer's
    advise.Put(uint64_t{31});
    advise.Put(IID_IUnknown);
    ASSERT_EQ(p.ch->Send(advise.bytes()), FrameStatus::Ok);
  }
  // Each question to a sink reaching its peer is a thread waiting on it.
  size_t asked = 0;
  for (auto& p : silent) {
    std::vector<std::byte> question;
    if (p.ch->Receive(&question, 5000) == FrameStatus::Ok) ++asked;
  }
  EXPECT_EQ(asked, kSilent) << "calls of some peers were never read";

  std::atomic<bool> served{false};
  std::thread good([&] {
    Peer p = Open();
    served = p.id != 0;
  });
  // Hangs rather than asserting on time: a generous bound, far above a reply.
  for (int i = 0; i < 2000 && !served; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(served) << "a well-behaved client was not served while silent peers held threads";
  silent.clear();  // the peers go, and the waits on them end
  good.join();

  CoRevokeClassObject(cookie);
  point->Release();
  zek::remote::SetTransportLimitsForTesting({});
}


// Peers that each begin a large frame and stop hold the process's frame
// budget between them (its room is taken as a frame grows, a step ahead of
// its bytes); a well-behaved client's next small call is still served: past
// the budget the largest holder is dropped, not whoever comes next.
TEST(RemoteReactor, PeersHoldingTheFrameBudgetLeaveAWellBehavedClientServed) {
  ASSERT_FALSE(UseRuntimeFolder().empty());
  constexpr uint64_t kBudget = 16u << 20;
  zek::ipc::SetFrameBudgetForTesting(kBudget);
  auto* point = new Point;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kClsid, point, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);

  Peer good = Open();  // connected and served before the others come
  ASSERT_NE(good.id, 0u);
  // Each announces a 256 MiB frame and sends one byte of it.
  std::vector<zek::ipc::Socket> holders;
  for (int i = 0; i < 20; ++i) {
    zek::ipc::Socket s;
    ASSERT_EQ(zek::ipc::Connect(zek::remote::OwnEndpointPath(), &s), 0);
    const unsigned char part[5] = {0xff, 0xff, 0xff, 0x0f, 5};
    ASSERT_EQ(::send(s.fd(), part, sizeof part, MSG_NOSIGNAL), 5);
    holders.push_back(std::move(s));
  }
  // Until the budget is full (a generous bound: each read is quick).
  for (int i = 0; i < 3000 && zek::ipc::FrameBudgetHeld() < kBudget; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(zek::ipc::FrameBudgetHeld(), kBudget);

  for (uint32_t call = 10; call < 12; ++call) {
    WireWriter query;  // QueryInterface on the class object it holds
    PutHeader(query, 4, call, call);
    query.Put(good.id);
    query.Put(IID_IConnectionPoint);
    ASSERT_EQ(good.ch->Send(query.bytes()), FrameStatus::Ok);
    std::vector<std::byte> reply;
    ASSERT_EQ(good.ch->Receive(&reply, 20000), FrameStatus::Ok) << "the well-behaved client was dropped";
    WireReader r(reply);
    uint8_t kind = 0;
    uint32_t id = 0;
    uint64_t cause = 0;
    HRESULT hr = E_FAIL;
    EXPECT_TRUE(r.Get(&kind) && r.Get(&id) && r.Get(&cause) && r.Get(&hr));
    EXPECT_EQ(id, call);
    EXPECT_EQ(hr, S_OK);
  }

  holders.clear();
  good.ch.reset();
  CoRevokeClassObject(cookie);
  point->Release();
  zek::ipc::SetFrameBudgetForTesting(0);
}

}  // namespace
}  // namespace remote_reactor
