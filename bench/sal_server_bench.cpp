// The SAL server's interface and authentication paths against their parts:
//  - GetStudiesForPatient over 1,000 studies (warm cache) against the database
//    SAL's GetStudiesForPatientId alone; the first (cold) call is reported too;
//  - GetStudyWithId of a cached study, 1 and 8 threads, against its parts
//    called directly (two cache look-ups and the study's find);
//  - a secure ticket handed out and released against sealing and opening 78
//    bytes with AES-256-GCM;
//  - GetSalSession against making the session alone.
// The server runs over a database SAL and back ends of the benchmark's own
// (answers from memory), so only the server's own work is measured.
#include <benchmark/benchmark.h>

#include <Kalvorn/Module.h>
#include <Kalvorn/Server.h>
#include <Kalvorn/StudiesSeam.h>
#include <crypto/seal.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "fake_directory.h"
#include "kalvorn_fakes.h"
#include "kalvorn_test_util.h"

namespace {

// One World, built on first use, joins the pieces: its in-memory database is offered as the
// KalvornDatabase class, its user directory is published, and a singleton factory then makes the
// server. The benchmarks reach that one server either through the interfaces World holds or
// through SalServer(), so they share its caches. Each server call is paired with a peer that calls
// the parts directly on the same data. Registration order matters for the cold call, which has to
// run before anything else has loaded the patient's studies.
constexpr LONG kPatient = 5;
constexpr LONG kStudies = 1000;

// Rows from memory: every study of kPatient, and that patient.
class CBenchDatabase : public CFakeDatabase {
 public:
  STDMETHOD(GetStudyWithId)(BSTR, LONG id, tagVyKStudy* record, CHAR) override {
    std::memset(static_cast<void*>(record), 0, sizeof *record);
    // Valid ids are 1 to 1000. For 0 or 1001 the caller gets S_FALSE and a record that is already
    // zeroed, because the memset comes before this check.
    if (id < 1 || id > kStudies) return S_FALSE;
    record->pkStudyId_ = static_cast<ULONG>(id);
    record->fkPatientId_ = kPatient;
    return S_OK;
  }
  STDMETHOD(GetPatientWithId)(BSTR, LONG id, tagVyKPatient* record) override {
    std::memset(static_cast<void*>(record), 0, sizeof *record);
    if (id != kPatient) return S_FALSE;
    record->pkPatientId_ = static_cast<ULONG>(id);
    return S_OK;
  }
  STDMETHOD(GetStudiesForPatientId)(BSTR, LONG id, LONG* count, tagVyKStudy** records) override {
    *count = 0;
    *records = nullptr;
    if (id != kPatient) return S_FALSE;
    // The array comes from the COM task allocator because the caller frees it with CoTaskMemFree.
    // That allocator does not clear memory, so the memset below gives the fields not set here a
    // defined zero value. Index 0 holds study 1 and index 999 holds study 1000, the same ids that
    // GetStudyWithId accepts.
    auto* r = static_cast<tagVyKStudy*>(CoTaskMemAlloc(sizeof(tagVyKStudy) * kStudies));
    std::memset(static_cast<void*>(r), 0, sizeof(tagVyKStudy) * kStudies);
    for (LONG i = 0; i < kStudies; ++i) {
      r[i].pkStudyId_ = static_cast<ULONG>(i + 1);
      r[i].fkPatientId_ = kPatient;
    }
    *count = kStudies;
    *records = r;
    return S_OK;
  }
};

// The constructor sets the environment, registers the disc back end and publishes the directory
// before it creates the server, so whatever the server looks up while it is being made is already
// in place. The session is made last, from a user looked up in the same directory. The class
// lambda captures this and uses db only when it is called, so a World must stay at its address.
struct World {
  World()
      : databaseClass(__uuidof(KalvornDatabase), [this](REFIID riid, void** out) { return db.QueryInterface(riid, out); }) {
    setenv("ZEK_HOOK_SESSION_TYPE", "3", 1);
    // The disc back end over an empty disc; the database SAL is the benchmark's.
    std::string root = MakeTestFolder("sal-server-bench");
    setenv("ZEK_REGISTRY_PATH", (root + "/registry").c_str(), 1);
    zek::RegistryResetForTesting();
    media::Medium medium;
    medium.session = media::Session{};
    if (!RegisterDiscServers(root, medium)) std::abort();
    directory.AddUser(u"Varnor", u"User");
    PublishSalUserDirectory(&directory);
    // The object starts with a reference count of zero, and assigning it to the smart pointer
    // takes the first reference. A singleton factory hands out the same server object on each
    // CreateInstance.
    factory = new ATL::CComObjectNoLock<ATL::CComClassFactorySingleton<CVyKSalServer>>(nullptr);
    if (factory->CreateInstance(nullptr, __uuidof(IVyKSalServer), reinterpret_cast<void**>(&server)) != S_OK)
      std::abort();
    server.QueryInterface(&auth);
    CComPtr<IUnknown> user;
    CComBSTR login(u"User"), domain(u"Varnor");
    directory.FindUser(login, domain, IID_IUnknown, reinterpret_cast<void**>(&user));
    directory.CreateSession(user, false, IID_IUnknown, reinterpret_cast<void**>(&session));
  }
  CBenchDatabase db;
  RunningClass databaseClass;
  FakeDirectory directory;
  CComPtr<IClassFactory> factory;
  CComPtr<IVyKSalServer> server;
  CComPtr<IVyKSalAuthentication> auth;
  CComPtr<IUnknown> session;
};

// Initialisation of a local static is thread-safe, so the eight-thread benchmarks can call this
// together and still get one World. It is never deleted, which keeps its COM pointers from being
// released during static destruction at exit.
World& TheWorld() {
  static World* world = new World;
  return *world;
}

// The caller owns one reference to each study and the array that holds them, so the references go
// first. With n = 0 and a null array, both steps do nothing.
void ReleaseStudies(ULONG n, IVyKSalStudy** studies) {
  for (ULONG i = 0; i < n; ++i) studies[i]->Release();
  CoTaskMemFree(studies);
}

// ---------------------------------------------------------------------------

void BM_GetStudiesForPatientCold(benchmark::State& state) {
  // Builds the World ahead of the timed loop, so that only the server call and the release of its
  // result are measured.
  World& w = TheWorld();
  for (auto _ : state) {
    ULONG n = 0;
    IVyKSalStudy** studies = nullptr;
    SalServer()->GetStudiesForPatient(kPatient, &n, &studies);  // the first call fills the cache
    ReleaseStudies(n, studies);
  }
  (void)w;
}
// One iteration only, since a second would find the cache filled. Benchmarks run in the order they
// are registered, so this one has to stay ahead of the others that load the patient's studies.
BENCHMARK(BM_GetStudiesForPatientCold)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GetStudiesForPatient(benchmark::State& state) {
  TheWorld();
  // Keep the study objects alive, as a patient's client does.
  ULONG keptN = 0;
  IVyKSalStudy** kept = nullptr;
  // This call also warms the cache before timing starts, so the benchmark gives warm figures even
  // when a filter leaves the cold one out.
  SalServer()->GetStudiesForPatient(kPatient, &keptN, &kept);
  for (auto _ : state) {
    ULONG n = 0;
    IVyKSalStudy** studies = nullptr;
    if (SalServer()->GetStudiesForPatient(kPatient, &n, &studies) != S_OK || n != kStudies) state.SkipWithError("failed");
    ReleaseStudies(n, studies);
  }
  ReleaseStudies(keptN, kept);
}
BENCHMARK(BM_GetStudiesForPatient)->Unit(benchmark::kMicrosecond);

void BM_PeerGetStudiesForPatientId(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    LONG n = 0;
    tagVyKStudy* records = nullptr;
    w.db.GetStudiesForPatientId(nullptr, kPatient, &n, &records);
    // Clear works on records inside the array, so it has to run before the array is freed.
    for (LONG i = 0; i < n; ++i) CVyKStudyAuto::Clear(records[i]);
    CoTaskMemFree(records);
  }
}
BENCHMARK(BM_PeerGetStudiesForPatientId)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------

struct HeldStudy {
  // Used as a function-local static, so it is built once even when eight threads start together,
  // and its reference keeps study 7 alive between iterations. Without it, the last release in one
  // iteration could make the next one build the study again. Id 7 lies within the 1 to 1000 that
  // the database answers.
  HeldStudy() {
    World& w = TheWorld();
    w.server->GetStudyWithId(reinterpret_cast<IVyKSalSession*>(w.session.p), 7, __uuidof(IVyKSalStudy),
                             reinterpret_cast<void**>(&study));
  }
  CComPtr<IUnknown> study;
};

void BM_GetStudyWithId(benchmark::State& state) {
  static HeldStudy held;
  World& w = TheWorld();
  for (auto _ : state) {
    CComPtr<IUnknown> study;
    w.server->GetStudyWithId(reinterpret_cast<IVyKSalSession*>(w.session.p), 7, __uuidof(IVyKSalStudy),
                             reinterpret_cast<void**>(&study));
    benchmark::DoNotOptimize(study.p);
  }
}
BENCHMARK(BM_GetStudyWithId)->Threads(1)->Threads(8)->UseRealTime();

void BM_PeerStudyParts(benchmark::State& state) {
  static HeldStudy held;
  for (auto _ : state) {
    CVyKSalServer* server = SalServer();
    bool exists = false;
    CVyKStudyAuto* study = nullptr;
    // The handles are declared inside the loop, so their destructors run, and are timed, in each
    // iteration.
    KalvornRecordHandle<CVyKStudyAuto> studyHandle;
    server->StudyExistsInCache(7, &exists, &study, &studyHandle);
    CVyKPatientAuto* patient = nullptr;
    KalvornRecordHandle<CVyKPatientAuto> patientHandle;
    server->PatientExistsInCache(kPatient, &exists, &patient, &patientHandle);
    CComPtr<IUnknown> object;
    CreateSalStudy(7, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&object));
    benchmark::DoNotOptimize(object.p);
  }
}
BENCHMARK(BM_PeerStudyParts)->Threads(1)->Threads(8)->UseRealTime();

// ---------------------------------------------------------------------------

void BM_TicketGetAndRelease(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    LONG n = 0;
    BYTE* ticket = nullptr;
    w.auth->GetSecureTicket(&n, &ticket);
    // The release call reads the ticket's bytes, so the buffer may be freed only after it. Ending
    // the ticket at the server and freeing the caller's copy are separate steps.
    if (w.auth->ReleaseSecureTicket(n, ticket) != S_OK) state.SkipWithError("not released");
    CoTaskMemFree(ticket);
  }
}
BENCHMARK(BM_TicketGetAndRelease);

void BM_PeerSealAndOpen78(benchmark::State& state) {
  auto key = zek::crypto::SealKey::Generate();
  // The output vectors live outside the loop, so storage they have gained can be reused by later
  // iterations.
  std::vector<uint8_t> text(78, 'x'), sealed, plain;
  for (auto _ : state) {
    key->Seal(text, "ticket", sealed);
    key->Open(sealed, "ticket", plain);
    benchmark::DoNotOptimize(plain.data());
  }
}
BENCHMARK(BM_PeerSealAndOpen78);

// A user handle for the benchmark's ticket, from one authentication.
class CHandleSink : public IVyKSalServerEvents {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    return AnswerOne<IVyKSalServerEvents>(this, riid, __uuidof(IVyKSalServerEvents), out);
  }
  // The counts are constants because the sink is a static object: its lifetime does not depend on
  // references, and it must not delete itself.
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(OnAuthenticationEvent)(LONG length, BYTE* data, LONG, LONG, GUID) override {
    std::lock_guard<std::mutex> lock(m);
    // The bytes are copied under the lock, so the waiting benchmark sees a complete handle and
    // does not depend on the event's buffer after this call returns.
    handle.assign(data, data + length);
    cv.notify_all();
    return S_OK;
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<BYTE> handle;
};

// The library may call this function several times while it looks for a good iteration count. Each
// call therefore gets its own ticket and handle, while the static sink stays the same. Only
// GetSalSession and the release of its result are timed.
void BM_GetSalSession(benchmark::State& state) {
  World& w = TheWorld();
  static CHandleSink sink;
  CComQIPtr<IConnectionPointContainer> container(w.server);
  CComPtr<IConnectionPoint> point;
  container->FindConnectionPoint(__uuidof(IVyKSalServerEvents), &point);
  DWORD cookie = 0;
  {
    std::lock_guard<std::mutex> lock(sink.m);
    sink.handle.clear();  // a handle of an earlier run belongs to its own ticket
  }
  // The sink is connected before AuthenticateEx, since an event sent with no listener would be
  // lost and the wait below would not end.
  point->Advise(&sink, &cookie);
  LONG n = 0;
  BYTE* ticket = nullptr;
  w.auth->GetSecureTicket(&n, &ticket);
  CComBSTR login(u"");
  w.auth->AuthenticateEx(n, ticket, login, GUID{}, 0, nullptr);
  {
    std::unique_lock<std::mutex> lock(sink.m);
    // The condition is tested before sleeping, so an event that already arrived during
    // AuthenticateEx is not missed, and a spurious wake-up goes back to waiting.
    sink.cv.wait(lock, [&] { return !sink.handle.empty(); });
  }
  // The loop below reads the handle without the lock, which relies on the sink being disconnected
  // first.
  point->Unadvise(cookie);
  for (auto _ : state) {
    // Declared in the loop, so releasing the session is part of the measured time, as it is in
    // BM_PeerCreateSession.
    CComPtr<IUnknown> session;
    HRESULT hr = w.auth->GetSalSession(n, ticket, static_cast<LONG>(sink.handle.size()), sink.handle.data(),
                                       IID_IUnknown, reinterpret_cast<void**>(&session));
    if (hr != S_OK) {
      fprintf(stderr, "GetSalSession: %08x, handle %zu bytes\n", static_cast<unsigned>(hr), sink.handle.size());
      state.SkipWithError("no session");
      break;
    }
  }
  CoTaskMemFree(ticket);
}
BENCHMARK(BM_GetSalSession);

void BM_PeerCreateSession(benchmark::State& state) {
  World& w = TheWorld();
  CComPtr<IUnknown> user;
  CComBSTR login(u"User"), domain(u"Varnor");
  // The user is looked up once, before the loop, so that the peer times only the making and
  // releasing of a session.
  w.directory.FindUser(login, domain, IID_IUnknown, reinterpret_cast<void**>(&user));
  for (auto _ : state) {
    CComPtr<IUnknown> session;
    w.directory.CreateSession(user, false, IID_IUnknown, reinterpret_cast<void**>(&session));
  }
}
BENCHMARK(BM_PeerCreateSession);

}  // namespace

BENCHMARK_MAIN();
