// Peers whose calls make this process call them back, and who then answer
// nothing (stopped, or hostile), hold the threads that wait on them; the
// process still reads and serves its other peers; clients whose calls make it
// wait on another, live server are all served; waits on a stopped third
// process, or on another server's start, are its callers' share. This
// process is the server (a class object registered as a local server); the
// peers are sockets of the test that speak the frames by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <com/registrar.h>
#include <com/remoting.h>
#include <ipc/socket.h>
#include <ipc/wire.h>
#include <ocidl.h>
#include <win32/registry.h>
#include <win32/text.h>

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

// What every test connection point shares: its identity and count of holders.
class PointBase : public IConnectionPoint {
 public:
  virtual ~PointBase() = default;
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
 private:
  std::atomic<ULONG> refs_{1};
};

// A connection point whose Advise asks the caller's sink back, as one does.
class Point final : public PointBase {
 public:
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

// A test endpoint folder and limits of its own; the call deadline far beyond
// the test, so peers hold what they hold.
class Served {
 public:
  explicit Served(IUnknown* classObject) {
    folder_ = (fs::temp_directory_path() / "zek-reactor-XXXXXX").string();
    EXPECT_NE(mkdtemp(folder_.data()), nullptr);
    chmod(folder_.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
    zek::remote::TransportLimits limits;
    limits.callDeadlineMs = 600000;
    zek::remote::SetTransportLimitsForTesting(limits);
    EXPECT_EQ(CoRegisterClassObject(kClsid, classObject, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie_), S_OK);
  }
  ~Served() {
    CoRevokeClassObject(cookie_);
    zek::remote::SetTransportLimitsForTesting({});
    unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(folder_);
  }

 private:
  std::string folder_;
  DWORD cookie_ = 0;
};

// Another process, forked while the test has no threads yet: it waits for
// an endpoint's path, then runs `body` on it and reports one byte, for each
// path it is given; meanwhile it reads nothing of what it made (as a stopped
// process) until it is killed.
struct Child {
  pid_t pid = -1;
  int toChild = -1, fromChild = -1;

  template <class Body>
  static Child Fork(const Body& body) {
    int down[2], up[2];
    Child c;
    if (pipe(down) != 0 || pipe(up) != 0) return c;
    c.pid = fork();
    if (c.pid == 0) {
      close(down[1]);
      close(up[0]);
      for (;;) {  // holds what it made until killed, or let go
        char path[512] = {};
        size_t got = 0;
        ssize_t n = 0;
        while (got < sizeof path - 1 && (n = read(down[0], path + got, 1)) == 1 && path[got] != '\n') ++got;
        if (n != 1) _exit(0);
        path[got] = 0;
        char status = body(std::string(path)) ? 'y' : 'n';
        if (write(up[1], &status, 1) != 1) _exit(2);
      }
    }
    close(down[0]);
    close(up[1]);
    c.toChild = down[1];
    c.fromChild = up[0];
    return c;
  }
  void Go(const std::string& path) const {
    std::string line = path + "\n";
    EXPECT_EQ(write(toChild, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Its byte, or 0 after `ms` (a hang is a failure, not a wait without end).
  char Report(int ms) const {
    pollfd pfd{fromChild, POLLIN, 0};
    char status = 0;
    if (poll(&pfd, 1, ms) == 1 && read(fromChild, &status, 1) != 1) status = 0;
    return status;
  }
  void End() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(toChild);
    close(fromChild);
    pid = -1;
  }
};

// In a child: a raw peer of the endpoint at `path`, given the class object.
Peer OpenAt(const std::string& path) {
  Peer p;
  zek::ipc::Socket s;
  if (zek::ipc::Connect(path, &s) != 0) return p;
  p.ch = std::make_unique<zek::ipc::FrameChannel>(std::move(s));
  WireWriter get;
  PutHeader(get, 5, 1, 1);
  get.Put(kClsid);
  get.Put(IID_IConnectionPoint);
  std::vector<std::byte> reply;
  if (p.ch->Send(get.bytes()) != FrameStatus::Ok || p.ch->Receive(&reply, 60000) != FrameStatus::Ok) return p;
  WireReader r(reply);
  uint8_t kind = 0, tag = 0;
  uint32_t call = 0;
  uint64_t cause = 0;
  HRESULT hr = E_FAIL;
  if (!(r.Get(&kind) && r.Get(&call) && r.Get(&cause) && r.Get(&hr) && r.Get(&tag) && r.Get(&p.id)) || hr != S_OK)
    p.id = 0;
  return p;
}

// Advise with a sink of the peer's own (object 31), as its own chain.
bool SendAdvise(Peer& p, uint32_t call, uint64_t cause) {
  WireWriter advise;
  PutHeader(advise, 1, call, cause);
  advise.Put(p.id);
  advise.Put(IID_IConnectionPoint);
  advise.Put(uint16_t{5});  // Advise
  advise.Put(uint8_t{1});   // the sink: an object of the peer's
  advise.Put(uint64_t{31});
  advise.Put(IID_IUnknown);
  return p.ch->Send(advise.bytes()) == FrameStatus::Ok;
}

// One process's calls that wait on it (each Advise makes the server ask the
// process's sink back, and nothing answers) take no more than that process's
// share of threads: past it they fail at once, and another process is
// served, although this one asks more than every thread the server may run.
TEST(RemoteReactor, SilentPeersOfOneProcessLeaveAnotherProcessServed) {
  Child other = Child::Fork([](const std::string& path) { return OpenAt(path).id != 0; });
  ASSERT_GT(other.pid, 0);
  auto* point = new Point;
  {
    Served served(point);
    // Every thread the reactor may run, all asked to wait on this process.
    std::vector<Peer> silent;
    for (size_t i = 0; i < zek::remote::kMaxReactorThreads; ++i) silent.push_back(Open());
    uint64_t cause = 5000;
    for (uint32_t call = 2; call < 2 + zek::remote::kMaxPeerCallsInService; ++call)
      for (auto& p : silent) ASSERT_TRUE(SendAdvise(p, call, cause++));
    // Each call taken: its question to the sink (a thread waits on this
    // process), or its answer (refused at once).
    // (References given back to the peer come besides.)
    // A generous bound for them all (a slow build takes long), not one per frame.
    size_t questions = 0, answers = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto leftMs = [&] {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      return static_cast<int>(std::max<int64_t>(left.count(), 1));
    };
    for (auto& p : silent)
      for (size_t i = 0; i < zek::remote::kMaxPeerCallsInService;) {
        std::vector<std::byte> frame;
        if (p.ch->Receive(&frame, leftMs()) != FrameStatus::Ok || frame.empty()) break;
        if (frame[0] == std::byte{3}) continue;  // a release
        ++(frame[0] == std::byte{2} ? answers : questions);
        ++i;
      }
    EXPECT_EQ(questions + answers, silent.size() * zek::remote::kMaxPeerCallsInService) << "calls never taken";
    EXPECT_LE(questions, zek::remote::kMaxWaitsOnOnePeerProcess) << "threads waiting on one process";
    other.Go(zek::remote::OwnEndpointPath());
    EXPECT_EQ(other.Report(20000), 'y') << "another process was not served while one process's calls waited";
    other.End();
    silent.clear();  // the waits on them end
  }
  point->Release();
}

// A connection point that keeps its sinks, for events fired later.
class KeepingPoint final : public PointBase {
 public:
  STDMETHOD(Advise)(IUnknown* sink, DWORD* cookie) override {
    std::lock_guard lock(mu_);
    sink->AddRef();
    sinks_.push_back(sink);
    *cookie = static_cast<DWORD>(sinks_.size());
    return S_OK;
  }
  STDMETHOD(Unadvise)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(EnumConnections)(IEnumConnections**) override { return E_NOTIMPL; }

  std::vector<IUnknown*> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(sinks_, {});
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return sinks_.size();
  }

 private:
  ~KeepingPoint() {
    for (IUnknown* s : sinks_) s->Release();
  }
  std::mutex mu_;
  std::vector<IUnknown*> sinks_;
};

// More subscribers than the call pool has threads, each in a process that
// reads nothing once it has advised (as if stopped): every event fired to them
// holds a thread until the call deadline, and a live subscriber's own event
// still reaches it.
TEST(RemoteReactor, StoppedSubscribersPastTheCallPoolLeaveALiveOneItsEvent) {
  constexpr size_t kStopped = zek::remote::kMaxPoolThreads + 6;
  std::vector<Child> stopped;
  for (size_t i = 0; i < kStopped; ++i)
    stopped.push_back(Child::Fork([](const std::string& path) {
      static Peer p;  // kept, unread, until the child is killed
      p = OpenAt(path);
      std::vector<std::byte> reply;
      return p.id != 0 && SendAdvise(p, 2, 7) && p.ch->Receive(&reply, 60000) == FrameStatus::Ok;
    }));
  for (auto& c : stopped) ASSERT_GT(c.pid, 0);
  auto* point = new KeepingPoint;
  {
    Served served(point);
    for (auto& c : stopped) c.Go(zek::remote::OwnEndpointPath());
    size_t advised = 0;
    for (auto& c : stopped) advised += c.Report(30000) == 'y';
    ASSERT_EQ(advised, kStopped);
    std::vector<IUnknown*> sinks = point->Take();
    // The live subscriber: a peer of this process, which answers.
    Peer live = Open();
    ASSERT_TRUE(SendAdvise(live, 2, 9));
    std::vector<std::byte> reply;
    ASSERT_EQ(live.ch->Receive(&reply, 30000), FrameStatus::Ok);
    std::vector<IUnknown*> liveSink = point->Take();
    ASSERT_EQ(liveSink.size(), 1u);
    sinks.push_back(liveSink[0]);
    // An event to each (a question its sink must answer), the live one's last.
    for (IUnknown* sink : sinks)
      zek::remote::CallInOrder(sink, [sink] {
        IDispatch* d = nullptr;
        HRESULT hr = sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d));
        if (d) d->Release();
        return hr;
      });
    std::vector<std::byte> question;
    EXPECT_EQ(live.ch->Receive(&question, 20000), FrameStatus::Ok)
        << "the live subscriber's event waited behind the stopped ones";
    for (auto& c : stopped) c.End();  // the waits on them end
    for (IUnknown* sink : sinks) sink->Release();
  }
  point->Release();
}

// A connection point whose Unadvise keeps something for the peer that calls
// it until that peer's connection closes: cookie 1 watches at once; cookie 2
// waits at a gate first (the peer may go meanwhile), then watches.
class WatchingPoint final : public PointBase {
 public:
  STDMETHOD(Advise)(IUnknown*, DWORD*) override { return E_NOTIMPL; }
  STDMETHOD(Unadvise)(DWORD cookie) override {
    std::unique_lock lock(mu_);
    if (cookie == 2) {
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    lock.unlock();
    zek::remote::CallingPeer peer;
    const bool calledByPeer = zek::remote::CurrentCallingPeer(&peer);
    auto gone = [state = state_, connection = peer.connection] {
      std::lock_guard guard(state->mu);
      state->gone.push_back(connection);
    };
    HRESULT hr = zek::remote::WatchCallingConnection(this, gone);
    lock.lock();
    watched_.push_back({calledByPeer ? peer.connection : 0, hr});
    cv_.notify_all();
    return S_OK;
  }
  STDMETHOD(EnumConnections)(IEnumConnections**) override { return E_NOTIMPL; }

  struct Watched {
    uint64_t connection;
    HRESULT hr;
  };
  // The watches asked for, once `n` were.
  std::vector<Watched> WaitWatched(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return watched_.size() >= n; });
    return watched_;
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // The connections whose watch ran, in order.
  std::vector<uint64_t> Gone() {
    std::lock_guard lock(state_->mu);
    return state_->gone;
  }

 private:
  ~WatchingPoint() = default;
  struct State {
    std::mutex mu;
    std::vector<uint64_t> gone;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
  std::vector<Watched> watched_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

bool SendUnadvise(Peer& p, uint32_t call, DWORD cookie) {
  WireWriter w;
  PutHeader(w, 1, call, 500 + call);
  w.Put(p.id);
  w.Put(IID_IConnectionPoint);
  w.Put(uint16_t{6});  // Unadvise
  w.Put(uint32_t{cookie});
  return p.ch->Send(w.bytes()) == FrameStatus::Ok;
}

// Waits (a generous bound: a hang is a failure) until `done` holds.
template <class F>
bool Soon(const F& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// What a served call keeps for its peer goes when that peer's connection
// closes: a watch asked for during the call runs once after the close; one
// asked for by a call still in service when its peer went is refused (nothing
// would ever run it); a call of this process has nothing to watch.
TEST(RemoteReactor, WhatACallKeepsForItsPeerGoesWhenThePeerCloses) {
  ASSERT_FALSE(UseRuntimeFolder().empty());
  auto* point = new WatchingPoint;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kClsid, point, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);

  EXPECT_EQ(point->Unadvise(1), S_OK);
  ASSERT_EQ(point->WaitWatched(1).size(), 1u);
  EXPECT_EQ(point->WaitWatched(1)[0].hr, S_FALSE) << "a call of this process watched something";

  // Watched twice over one connection, then the peer goes: the watch runs once.
  {
    Peer a = Open();
    for (uint32_t call : {2u, 3u}) {
      ASSERT_TRUE(SendUnadvise(a, call, 1));
      std::vector<std::byte> reply;
      ASSERT_EQ(a.ch->Receive(&reply, 30000), FrameStatus::Ok);
    }
  }
  std::vector<WatchingPoint::Watched> watched = point->WaitWatched(3);
  ASSERT_EQ(watched.size(), 3u);
  EXPECT_EQ(watched[1].hr, S_OK);
  EXPECT_EQ(watched[2].hr, S_OK);
  EXPECT_NE(watched[1].connection, 0u);
  EXPECT_EQ(watched[1].connection, watched[2].connection);
  EXPECT_TRUE(Soon([&] { return !point->Gone().empty(); })) << "the watch never ran after its peer went";
  ASSERT_TRUE(Soon([] { return zek::remote::OpenConnectionCount() == 0; }));

  // The peer goes while its call is in service: the call's watch is refused.
  {
    Peer b = Open();
    ASSERT_TRUE(SendUnadvise(b, 4, 2));
    ASSERT_TRUE(point->WaitEntered());
  }
  EXPECT_TRUE(Soon([] { return zek::remote::OpenConnectionCount() == 0; })) << "the close was never seen";
  point->Open();
  watched = point->WaitWatched(4);
  ASSERT_EQ(watched.size(), 4u);
  EXPECT_EQ(watched[3].hr, RPC_E_DISCONNECTED);
  EXPECT_NE(watched[3].connection, watched[1].connection) << "a connection id was used again";
  EXPECT_EQ(point->Gone(), std::vector<uint64_t>{watched[1].connection});

  CoRevokeClassObject(cookie);
  point->Release();
}


constexpr CLSID kDownstreamClsid = MakeGuid("{3C1D9A77-0B52-4E8F-9A61-7D2E4B0C5F18}");

// Another server's class object: its Advise takes a while, then succeeds.
class SlowPoint final : public PointBase {
 public:
  STDMETHOD(Advise)(IUnknown*, DWORD* cookie) override {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    *cookie = 7;
    return S_OK;
  }
  STDMETHOD(Unadvise)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(EnumConnections)(IEnumConnections**) override { return E_NOTIMPL; }
};

// This process's class object: its Advise is served by asking the other
// server, through a proxy held for good or, as servers do per call, by
// activating the other server's class first.
class Forwarder final : public PointBase {
 public:
  explicit Forwarder(IConnectionPoint* held) : held_(held) { held_->AddRef(); }
  STDMETHOD(Advise)(IUnknown*, DWORD* cookie) override {
    if (!byActivation) return held_->Advise(nullptr, cookie);
    IConnectionPoint* fresh = nullptr;
    HRESULT hr = CoGetClassObject(kDownstreamClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IConnectionPoint,
                                  reinterpret_cast<void**>(&fresh));
    if (FAILED(hr)) return hr;
    hr = fresh->Advise(nullptr, cookie);
    fresh->Release();
    return hr;
  }
  STDMETHOD(Unadvise)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(EnumConnections)(IEnumConnections**) override { return E_NOTIMPL; }
  std::atomic<bool> byActivation{false};

 private:
  ~Forwarder() { held_->Release(); }
  IConnectionPoint* held_;
};

// Clients, each a process of its own, each make a call whose service asks one
// other server process, which answers every call, slowly: more of them at
// once than one process's share of waiting threads; and one client makes as
// many such calls at once. Each is answered with the other server's answer,
// whether its proxy is held or activated per call.
TEST(RemoteReactor, ManyClientsWhoseCallsNeedOneSlowServerAreAllAnswered) {
  // One runtime folder and registry for this process and the other server,
  // which is registered (never started: it runs) so that it is activated.
  std::string folder = (fs::temp_directory_path() / "zek-reactor-XXXXXX").string();
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  chmod(folder.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  setenv("ZEK_REGISTRY_PATH", (folder + "/registry").c_str(), 1);
  zek::RegistryResetForTesting();
  {
    zek::Registrar registrar;
    registrar.AddReplacement(u"CLSID", zek::GuidToString(kDownstreamClsid).c_str());
    ASSERT_EQ(registrar.StringRegister(u"HKCR { NoRemove CLSID { %CLSID% { LocalServer32 = s '/bin/false' } } }"), S_OK);
  }
  Child downstream = Child::Fork([](const std::string&) {
    DWORD c = 0;
    return CoRegisterClassObject(kDownstreamClsid, new SlowPoint, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &c) == S_OK;
  });
  ASSERT_GT(downstream.pid, 0);
  constexpr size_t kClients = zek::remote::kMaxWaitsOnOnePeerProcess + 16;
  // A client's `calls` Advise calls at once over its one connection, each a
  // chain of its own; true when every one is answered S_OK.
  static constexpr auto kAdvise = [](const std::string& path, size_t calls) {
    Peer p = OpenAt(path);
    if (p.id == 0) return false;
    for (uint32_t i = 0; i < calls; ++i) {
      WireWriter advise;
      PutHeader(advise, 1, 2 + i, (uint64_t(getpid()) << 20) + i);
      advise.Put(p.id);
      advise.Put(IID_IConnectionPoint);
      advise.Put(uint16_t{5});  // Advise
      advise.Put(uint8_t{0});   // no sink
      if (p.ch->Send(advise.bytes()) != FrameStatus::Ok) return false;
    }
    for (size_t answered = 0; answered < calls;) {
      std::vector<std::byte> frame;
      if (p.ch->Receive(&frame, 60000) != FrameStatus::Ok || frame.empty()) return false;
      if (frame[0] != std::byte{2}) continue;  // not a reply
      WireReader r(frame);
      uint8_t kind = 0;
      uint32_t call = 0;
      uint64_t cause = 0;
      HRESULT hr = E_FAIL;
      if (!(r.Get(&kind) && r.Get(&call) && r.Get(&cause) && r.Get(&hr))) return false;
      if (hr != S_OK) {
        std::fprintf(stderr, "client %d answered 0x%08x\n", getpid(), static_cast<unsigned>(hr));
        return false;
      }
      ++answered;
    }
    return true;
  };
  std::vector<Child> clients;
  for (size_t i = 0; i < kClients; ++i)
    clients.push_back(Child::Fork([](const std::string& path) { return kAdvise(path, 1); }));
  // And one busy client, all of whose calls at once need the other server:
  // those past what is served at once wait their turn.
  clients.push_back(Child::Fork([](const std::string& path) { return kAdvise(path, kClients); }));
  for (auto& c : clients) ASSERT_GT(c.pid, 0);
  downstream.Go("");
  ASSERT_EQ(downstream.Report(30000), 'y');

  IConnectionPoint* held = nullptr;
  ASSERT_EQ(CoGetClassObject(kDownstreamClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IConnectionPoint,
                             reinterpret_cast<void**>(&held)),
            S_OK);
  auto* forwarder = new Forwarder(held);
  held->Release();
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kClsid, forwarder, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  for (bool byActivation : {false, true}) {
    forwarder->byActivation = byActivation;
    for (auto& c : clients) c.Go(zek::remote::OwnEndpointPath());
    // A generous bound for them all (a hang is a failure), not one per client.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::string answers;
    for (auto& c : clients) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      answers += c.Report(static_cast<int>(std::max<int64_t>(left.count(), 1)));
    }
    EXPECT_EQ(answers, std::string(clients.size(), 'y'))
        << (byActivation ? "activated per call: " : "held proxy: ") << "clients not answered ('n')";
  }

  for (auto& c : clients) c.End();
  downstream.End();
  CoRevokeClassObject(cookie);
  forwarder->Release();
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("ZEK_REGISTRY_PATH");
  zek::RegistryResetForTesting();
  fs::remove_all(folder);
}

// A connection point that keeps the sink of its first subscriber and, on every
// later Advise (no sink), asks that subscriber's sink (as a server that fires
// an event straight from the thread serving a call does).
class FiringPoint final : public PointBase {
 public:
  STDMETHOD(Advise)(IUnknown* sink, DWORD* cookie) override {
    *cookie = 1;
    if (sink) {
      std::lock_guard lock(mu_);
      if (!kept_) {
        sink->AddRef();
        kept_ = sink;
      }
      return S_OK;
    }
    IUnknown* kept = nullptr;
    {
      std::lock_guard lock(mu_);
      kept = kept_;
      if (kept) kept->AddRef();
    }
    if (!kept) return E_FAIL;
    IDispatch* d = nullptr;
    HRESULT hr = kept->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d));
    if (d) d->Release();
    kept->Release();
    return hr;
  }
  STDMETHOD(Unadvise)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(EnumConnections)(IEnumConnections**) override { return E_NOTIMPL; }
  void Drop() {
    IUnknown* k = nullptr;
    {
      std::lock_guard lock(mu_);
      k = std::exchange(kept_, nullptr);
    }
    if (k) k->Release();
  }

 private:
  ~FiringPoint() { Drop(); }
  std::mutex mu_;
  IUnknown* kept_ = nullptr;
};

// A subscriber that answers nothing; one other process makes, over more
// connections than the reactor reads at once, calls whose service asks that
// subscriber: they hold no more threads than that process's share, and a
// third process is still served.
TEST(RemoteReactor, CallsThatWaitOnAStoppedThirdProcessLeaveAnotherProcessServed) {
  constexpr size_t kConnections = zek::remote::kMaxReactorThreads + 8;
  Child caller = Child::Fork([](const std::string& path) {
    static std::vector<Peer> peers;  // kept, unread, until the child is killed
    for (size_t i = 0; i < kConnections; ++i) peers.push_back(OpenAt(path));
    uint64_t cause = uint64_t(getpid()) << 20;
    for (uint32_t call = 2; call < 2 + zek::remote::kMaxPeerCallsInService; ++call)
      for (auto& p : peers) {
        WireWriter advise;
        PutHeader(advise, 1, call, cause++);
        advise.Put(p.id);
        advise.Put(IID_IConnectionPoint);
        advise.Put(uint16_t{5});  // Advise
        advise.Put(uint8_t{0});   // no sink: the kept one is asked
        if (p.id == 0 || p.ch->Send(advise.bytes()) != FrameStatus::Ok) return false;
      }
    return true;
  });
  Child other = Child::Fork([](const std::string& path) { return OpenAt(path).id != 0; });
  ASSERT_GT(caller.pid, 0);
  ASSERT_GT(other.pid, 0);
  auto* point = new FiringPoint;
  {
    Served served(point);
    // The subscriber: a peer of this process, which reads the questions put
    // to its sink and answers none.
    Peer subscriber = Open();
    ASSERT_TRUE(SendAdvise(subscriber, 2, 7));
    std::vector<std::byte> reply;
    ASSERT_EQ(subscriber.ch->Receive(&reply, 30000), FrameStatus::Ok);
    caller.Go(zek::remote::OwnEndpointPath());
    ASSERT_EQ(caller.Report(60000), 'y');
    // Every call that will wait on the subscriber is waiting once no question
    // has come for a while (each is asked as soon as a thread takes its call).
    size_t questions = 0;
    for (;;) {
      std::vector<std::byte> frame;
      if (subscriber.ch->Receive(&frame, 3000) != FrameStatus::Ok || frame.empty()) break;
      if (frame[0] != std::byte{2} && frame[0] != std::byte{3}) ++questions;
    }
    EXPECT_LE(questions, zek::remote::kMaxWaitsOnOnePeerProcess) << "threads waiting for one process";
    other.Go(zek::remote::OwnEndpointPath());
    EXPECT_EQ(other.Report(20000), 'y') << "another process was not served while calls waited on a stopped one";
    other.End();
    caller.End();
    subscriber = Peer();  // the waits on it end
    point->Drop();
  }
  point->Release();
}
// This process's class object: its Advise activates another server's class,
// as a server does per call (a hub activating the server it relies on).
class ActivatingPoint final : public PointBase {
 public:
  STDMETHOD(Advise)(IUnknown*, DWORD* cookie) override {
    *cookie = 1;
    ++entered;
    IConnectionPoint* fresh = nullptr;
    HRESULT hr = CoGetClassObject(kDownstreamClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IConnectionPoint,
                                  reinterpret_cast<void**>(&fresh));
    if (fresh) fresh->Release();
    return hr;
  }
  STDMETHOD(Unadvise)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(EnumConnections)(IEnumConnections**) override { return E_NOTIMPL; }
  std::atomic<size_t> entered{0};
};

// Ordinary clients (a process each, one connection, a full share of calls in
// service) whose calls activate a server another client is starting, more of
// them than the reactor has threads, wait for that start on serving threads:
// whether that client holds the start lock (stopped while it starts the
// server) or the server is slow to come up, another process is served
// meanwhile, and every call is answered once the start is over.
TEST(RemoteReactor, ActivationsWaitingForAServerStartLeaveAnotherProcessServed) {
  std::string folder = (fs::temp_directory_path() / "zek-reactor-XXXXXX").string();
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  chmod(folder.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  setenv("ZEK_REGISTRY_PATH", (folder + "/registry").c_str(), 1);
  zek::RegistryResetForTesting();
  // The other server: a program that comes up (and ends, serving nothing)
  // once `go` exists.
  const std::string server = folder + "/slow-server.sh", go = folder + "/go";
  {
    FILE* f = std::fopen(server.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "#!/bin/sh\nwhile [ ! -e '%s' ]; do sleep 0.05; done\n", go.c_str());
    std::fclose(f);
    chmod(server.c_str(), 0700);
    zek::Registrar registrar;
    registrar.AddReplacement(u"CLSID", zek::GuidToString(kDownstreamClsid).c_str());
    registrar.AddReplacement(u"SERVER", zek::Utf8ToUtf16(server).c_str());
    ASSERT_EQ(registrar.StringRegister(u"HKCR { NoRemove CLSID { %CLSID% { LocalServer32 = s '%SERVER%' } } }"), S_OK);
  }
  constexpr int kClients = 5;
  static_assert(kClients * zek::remote::kMaxPeerCallsInService > zek::remote::kMaxReactorThreads);
  // A client: given a path, kMaxPeerCallsInService Advise calls at once over
  // one connection, each a chain of its own; given "", their answers.
  std::vector<Child> callers;
  for (int i = 0; i < kClients; ++i)
    callers.push_back(Child::Fork([](const std::string& path) {
      static Peer p;  // kept until its answers are read
      if (path.empty()) {
        std::vector<std::byte> reply;
        for (size_t n = 0; n < zek::remote::kMaxPeerCallsInService; ++n)
          if (p.ch->Receive(&reply, 120000) != FrameStatus::Ok) return false;
        return true;
      }
      p = OpenAt(path);
      if (p.id == 0) return false;
      for (uint32_t call = 2; call < 2 + zek::remote::kMaxPeerCallsInService; ++call) {
        WireWriter advise;
        PutHeader(advise, 1, call, (uint64_t(getpid()) << 20) + call);
        advise.Put(p.id);
        advise.Put(IID_IConnectionPoint);
        advise.Put(uint16_t{5});  // Advise
        advise.Put(uint8_t{0});   // no sink
        if (p.ch->Send(advise.bytes()) != FrameStatus::Ok) return false;
      }
      return true;
    }));
  Child other = Child::Fork([](const std::string& path) { return OpenAt(path).id != 0; });

  zek::remote::SetServerStartTimeoutForTesting(120000);  // the start outlasts the test's look
  auto* point = new ActivatingPoint;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kClsid, point, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  const std::string path = zek::remote::OwnEndpointPath();
  // The start lock a client starting the program holds (named as
  // local_server.cpp names it).
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : server) hash = (hash ^ c) * 1099511628211ull;
  char lockName[64];
  std::snprintf(lockName, sizeof lockName, "/zek/start-%016llx.lock", static_cast<unsigned long long>(hash));
  for (const bool lockHeld : {true, false}) {
    SCOPED_TRACE(lockHeld ? "another client holds the start lock" : "the server is slow to start");
    fs::remove(go);
    point->entered = 0;
    int lockFd = -1;
    if (lockHeld) {
      lockFd = ::open((folder + lockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(lockFd, 0);
      ASSERT_EQ(::flock(lockFd, LOCK_EX | LOCK_NB), 0);
    }
    for (auto& c : callers) c.Go(path);
    for (auto& c : callers) ASSERT_EQ(c.Report(60000), 'y');
    // Every call that will be taken is waiting: all of them, or none more for a while.
    for (size_t seen = 0, still = 0; point->entered < kClients * zek::remote::kMaxPeerCallsInService && still < 20;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      still = point->entered == seen ? still + 1 : 0;
      seen = point->entered;
    }
    other.Go(path);
    const char served = other.Report(30000);
    EXPECT_EQ(served, 'y') << "another process was not served while calls waited for a server's start";
    // The start ends (the server comes up and ends): every call is answered.
    std::fclose(std::fopen(go.c_str(), "w"));
    if (lockFd >= 0) ::close(lockFd);
    for (auto& c : callers) c.Go("");
    for (auto& c : callers) EXPECT_EQ(c.Report(120000), 'y') << "a call waiting for the start was not answered";
    if (served == 0) other.Report(120000);  // its late answer, before the next row
  }
  other.End();
  for (auto& c : callers) c.End();
  CoRevokeClassObject(cookie);
  point->Release();
  zek::remote::SetServerStartTimeoutForTesting(0);
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("ZEK_REGISTRY_PATH");
  zek::RegistryResetForTesting();
  fs::remove_all(folder);
}

}  // namespace
}  // namespace remote_reactor
