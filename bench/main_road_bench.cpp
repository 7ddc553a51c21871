// The main road across processes, Kalvorn against its floors:
// - GetImageInfoForStudy of a 2,000-image study from Kalvorn in another process
//   against the same call on the server object in this process (and one copy
//   of the bytes, the allowance for crossing);
// - activation: a cold start of Kalvorn through CoCreateInstance and a warm
//   activation of the running one, against starting /bin/true and a raw
//   connect to its socket.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>

#include <Brennick/MediaBuilder.h>
#include <Kalvorn/Module.h>
#include <Kalvorn/Server.h>
#include <Kalvorn/Sessions.h>
#include <VyKSalStudy.h>
#include <VyKSalUsers.h>
#include <com/remoting.h>
#include <ipc/socket.h>
#include <win32/process.h>
#include <win32/text.h>

#include "remote_peers.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Measures calls and activations of a COM server in another process against the same object in
// this one, a plain memory copy, a raw connect and a trivial process start. main() first builds a
// private runtime folder, registry and disc and registers the servers, because activation looks
// classes up there. A Road then takes a server through authentication to a session and a study,
// and the call benchmarks run on that. The remote and in-process roads are kept between
// benchmarks; the cold-start benchmark drops the remote one and kills its process, so that each
// sample starts a new one.
constexpr LONG kStudy = 7;
constexpr ULONG kImages = 2000;

// Receives the result of Authenticate(). The event may come on another thread and before the
// waiter is ready, so the handle is copied and done is set under the mutex; the waiter tests done
// and cannot miss an early event.
class CSink : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>, public IVyKSalServerEvents {
 public:
  BEGIN_COM_MAP(CSink)
  COM_INTERFACE_ENTRY(IVyKSalServerEvents)
  END_COM_MAP()
  STDMETHOD(OnAuthenticationEvent)(LONG length, BYTE* data, LONG, LONG, GUID) override {
    std::lock_guard lock(mu);
    handle.assign(data, data + length);
    done = true;
    cv.notify_all();
    return S_OK;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<BYTE> handle;
  bool done = false;
};

// Ends the whole program, so the code after a failed check can rely on its pointers being set.
void Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "main_road_bench: %s failed (0x%08X)\n", what, static_cast<unsigned>(hr));
  std::exit(1);
}

// A session of the server, and the bench study, as a viewer gets them.
struct Road {
  CComPtr<IVyKSalServer> server;
  CComPtr<IVyKSalSession> session;
  CComPtr<IVyKSalStudy> study;

  // The order matters: the sink is advised before Authenticate(), because the session handle comes
  // only through the event, and GetSalSession() needs both that handle and the ticket. The ticket
  // is therefore freed only after the session has been fetched.
  explicit Road(IVyKSalServer* s) : server(s) {
    CComQIPtr<IVyKSalAuthentication> auth(server);
    CComQIPtr<IConnectionPointContainer> container(server);
    CComPtr<IConnectionPoint> point;
    if (!auth || !container || FAILED(container->FindConnectionPoint(__uuidof(IVyKSalServerEvents), &point)))
      Fail("finding the events", E_NOINTERFACE);
    ATL::CComObject<CSink>* sink = nullptr;
    ATL::CComObject<CSink>::CreateInstance(&sink);
    // CreateInstance() returns an object with a reference count of zero. This pointer holds the
    // first reference, so the sink outlives Unadvise() and its handle can still be read.
    CComPtr<IVyKSalServerEvents> keep(sink);
    DWORD cookie = 0;
    if (HRESULT hr = point->Advise(sink, &cookie); FAILED(hr)) Fail("Advise", hr);
    LONG n = 0;
    BYTE* ticket = nullptr;
    if (HRESULT hr = auth->GetSecureTicket(&n, &ticket); FAILED(hr)) Fail("GetSecureTicket", hr);
    CComBSTR login(u"viewer");
    if (HRESULT hr = auth->Authenticate(n, ticket, login, 0, GUID{}, nullptr, 0); FAILED(hr)) Fail("Authenticate", hr);
    {
      std::unique_lock lock(sink->mu);
      if (!sink->cv.wait_for(lock, std::chrono::seconds(60), [&] { return sink->done; })) Fail("authentication", E_FAIL);
    }
    if (HRESULT hr = auth->GetSalSession(n, ticket, static_cast<LONG>(sink->handle.size()), sink->handle.data(),
                                         __uuidof(IVyKSalSession), reinterpret_cast<void**>(&session));
        FAILED(hr))
      Fail("GetSalSession", hr);
    point->Unadvise(cookie);
    CoTaskMemFree(ticket);
    if (HRESULT hr = server->GetStudyWithId(session, kStudy, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&study));
        FAILED(hr))
      Fail("GetStudyWithId", hr);
  }
};

// Looks the ProgID up on each call, so every activation time includes this lookup. The class must
// have been registered before.
CLSID ServerClass() {
  CLSID clsid{};
  if (HRESULT hr = CLSIDFromProgID(u"VyKSal.VyKSalServer", &clsid); FAILED(hr)) Fail("CLSIDFromProgID", hr);
  return clsid;
}

CComPtr<IVyKSalServer> Activate() {
  CComPtr<IVyKSalServer> server;
  if (HRESULT hr = server.CoCreateInstance(ServerClass(), nullptr, CLSCTX_LOCAL_SERVER); FAILED(hr)) Fail("activation", hr);
  return server;
}

// Returns the owning pointer itself, so that callers can reset it. The next call after a reset
// activates the server again and authenticates anew.
std::unique_ptr<Road>& Remote() {
  static std::unique_ptr<Road> road;
  if (!road) road = std::make_unique<Road>(Activate());
  return road;
}

std::unique_ptr<Road>& InProcess() {
  static std::unique_ptr<Road> road;
  static CComPtr<IClassFactory> factory;
  if (!road) {
    // The session class as the program registers it: the server makes its
    // sessions through it.
    static CComPtr<IClassFactory> sessions = new ATL::CComObjectNoLock<CVyKSalSessionFactory>(nullptr);
    DWORD cookie = 0;
    if (HRESULT hr = CoRegisterClassObject(CLSID_VyKSalSession, sessions, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
        FAILED(hr))
      Fail("registering the session class", hr);
    // The singleton factory holds the one server object and hands out references to it. It is
    // static, so the object stays alive after the Road is reset.
    factory = new ATL::CComObjectNoLock<ATL::CComClassFactorySingleton<CVyKSalServer>>(nullptr);
    CComPtr<IVyKSalServer> server;
    if (HRESULT hr = factory->CreateInstance(nullptr, __uuidof(IVyKSalServer), reinterpret_cast<void**>(&server));
        FAILED(hr))
      Fail("the server in process", hr);
    road = std::make_unique<Road>(server);
  }
  return road;
}

// Shared by both roads, so the two benchmarks differ only in where the server runs. The result
// array is allocated anew by each call and freed by the caller, and that free is part of the timed
// work.
void ImageInfo(benchmark::State& state, Road& road) {
  for (auto _ : state) {
    ULONG n = 0;
    tagVyKBSImageInfo* info = nullptr;
    HRESULT hr = road.study->GetImageInfoForStudy(road.session, &n, &info);
    if (hr != S_OK || n != kImages) state.SkipWithError("GetImageInfoForStudy");
    benchmark::DoNotOptimize(info);
    CoTaskMemFree(info);
  }
  state.SetBytesProcessed(state.iterations() * kImages * sizeof(tagVyKBSImageInfo));
}

void BM_KalvornImageInfo2000(benchmark::State& state) { ImageInfo(state, *Remote()); }
// With real time, the wait for the other process counts; the CPU time of this process would leave
// it out.
BENCHMARK(BM_KalvornImageInfo2000)->UseRealTime();

void BM_InProcessImageInfo2000(benchmark::State& state) { ImageInfo(state, *InProcess()); }
BENCHMARK(BM_InProcessImageInfo2000)->UseRealTime();

void BM_CopyOfImageInfo2000(benchmark::State& state) {
  // Both buffers are allocated and filled before the loop, so only the memcpy is timed.
  std::vector<tagVyKBSImageInfo> from(kImages), to(kImages);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kImages * sizeof(tagVyKBSImageInfo));
    benchmark::DoNotOptimize(to.data());
  }
}
BENCHMARK(BM_CopyOfImageInfo2000)->UseRealTime();

void BM_KalvornWarmActivation(benchmark::State& state) {
  benchmark::DoNotOptimize(Remote().get());  // the server keeps running
  // The temporary pointer is released at the end of the statement, so each pass times an
  // activation together with its release.
  for (auto _ : state) benchmark::DoNotOptimize(Activate().p);
}
BENCHMARK(BM_KalvornWarmActivation)->UseRealTime();

void BM_RawConnect(benchmark::State& state) {
  benchmark::DoNotOptimize(Remote().get());
  RawConnectTo(state, ServerClass());
}
BENCHMARK(BM_RawConnect)->UseRealTime();

void EndServer(IVyKSalServer* server) {
  DWORD pid = 0;
  zek::remote::ServerProcessId(server, &pid);
  // A pid of 0 must not reach kill(), where it would signal every process of the caller's own
  // group.
  if (pid == 0) return;
  // The kill returns before the process is gone. The loop below waits until its name can no longer
  // be read, so that the next activation cannot meet the old server.
  kill(static_cast<pid_t>(pid), SIGKILL);
  while (zek::ProcessProgramName(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A fresh Kalvorn per sample: up to its class objects registered and the first
// call answered.
void BM_KalvornColdActivation(benchmark::State& state) {
  // A server left from an earlier benchmark would make the first sample a warm one. The local
  // pointer keeps a reference after the reset, since EndServer() needs it to ask for the process
  // id.
  if (Remote()) {
    CComPtr<IVyKSalServer> server = Remote()->server;
    Remote().reset();
    EndServer(server);
  }
  for (auto _ : state) {
    CComPtr<IVyKSalServer> server = Activate();
    CComQIPtr<IVyKSalAuthentication> auth(server);
    LONG n = 0;
    BYTE* ticket = nullptr;
    if (!auth || FAILED(auth->GetSecureTicket(&n, &ticket))) state.SkipWithError("first call");
    state.PauseTiming();
    if (ticket) auth->ReleaseSecureTicket(n, ticket);
    CoTaskMemFree(ticket);
    // Released while the server process still runs, before EndServer() kills it.
    auth.Release();
    EndServer(server);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_KalvornColdActivation)->UseRealTime()->Iterations(10);

BENCHMARK(BM_StartBinTrue)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  // A private runtime folder and registry store; a disc of one 2,000-image
  // study; Kalvorn registered by its /RegServer, the disc's servers by their
  // DllRegisterServer.
  std::string dir = (fs::temp_directory_path() / "zek-road-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) return 1;
  fs::create_directories(dir + "/run");
  // The runtime directory has to be accessible to its owner only.
  chmod((dir + "/run").c_str(), 0700);
  // The environment is set before any server is started or library loaded, because child processes
  // inherit it as it stands at their start.
  setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  setenv("ZEK_REGISTRY_PATH", (dir + "/registry").c_str(), 1);
  setenv("ZEK_LOG_PATH", (dir + "/logs").c_str(), 1);
  setenv("ZEK_HOOK_DATA_PATH", (dir + "/data/").c_str(), 1);
  unsetenv("ZEK_HOOK_SESSION_TYPE");
  media::Medium m;
  media::Study st;
  st.id = kStudy;
  st.patient.id = 3;
  st.nSeries = 4;
  // The index ends all three strings and keeps them distinct: image 12 gets "9.7.12" and
  // "IMG0001\I12".
  for (ULONG i = 0; i < kImages; ++i) {
    std::u16string n = zek::Utf8ToUtf16(std::to_string(i));
    st.images.push_back({u"1.2.826.0.1.3680043.10.7." + n, u"IMG0001\\I" + n, u"9.7." + n});
  }
  m.studies = {st};
  m.session = media::Session{};
  media::WriteMedium(dir + "/data/", m);
  if (!RunToEnd(ZEK_KALVORN_PROGRAM, "/RegServer")) return 1;
  for (const char* path : {ZEK_BRENNICK_PATH, ZEK_PELMARO_PATH, ZEK_TOSHARN_PATH}) {
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr || reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer"))() != S_OK) return 1;
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The server process is ended before remove_all(), because it works with the registry, logs and
  // data under dir.
  if (Remote()) {
    CComPtr<IVyKSalServer> server = Remote()->server;
    Remote().reset();
    EndServer(server);
  }
  InProcess().reset();
  fs::remove_all(dir);
  return 0;
}
