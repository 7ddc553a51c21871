// The SAL server's users and sessions against plain peers: a login look-up over
// 10,000 users against a std::map keyed by the text, and a session made through
// the class object of VyKSal.VyKSalSession against CoCreateInstance of a toy
// class. The program's library is linked whole, as the program does.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <Kalvorn/Module.h>
#include <Kalvorn/Server.h>
#include <Kalvorn/Sessions.h>
#include <Kalvorn/Users.h>

#include <Brennick/MediaBuilder.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "kalvorn_fakes.h"

namespace {

// A private registry store with the disc back end, database SAL and study store
// over a one-study medium.
struct World {
  // The order matters. ZEK_REGISTRY_PATH is set before the registry reset and before the libraries
  // register themselves, so their entries go to this run's own store, and the medium is written
  // before ZEK_HOOK_DATA_PATH names its folder.
  World() {
    std::string pattern = (std::filesystem::temp_directory_path() / "users-bench-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so afterwards pattern holds the name of the directory
    // really made.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    setenv("ZEK_REGISTRY_PATH", (root + "/registry").c_str(), 1);
    zek::RegistryResetForTesting();
    media::Medium m;
    media::Study s;
    s.id = 1;
    m.studies = {s};
    m.session = media::Session{};
    media::WriteMedium(root + "/data/", m);
    setenv("ZEK_HOOK_DATA_PATH", (root + "/data/").c_str(), 1);
    for (const char* path : {ZEK_BRENNICK_PATH, ZEK_PELMARO_PATH, ZEK_TOSHARN_PATH}) {
      // RTLD_NOW makes an unresolved symbol fail here rather than in a timed loop. The libraries
      // export the same entry point name, so it is looked up through each one's own handle.
      void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
      if (lib == nullptr || reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer"))() != S_OK) std::abort();
    }
  }
  ~World() { std::filesystem::remove_all(root); }
  std::string root;
};
// Built on the first call and shared by the user and session fixtures. Holding it by pointer keeps
// static destruction from tearing it down at exit.
World& TheWorld() {
  static World* world = new World;
  return *world;
}

constexpr int kUsers = 10000;

// Zero-padded to five digits, so 42 gives "user00042": nine characters and a terminator, well
// inside the buffer. Widening char by char is enough because the text is plain ASCII.
std::u16string LoginOf(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "user%05d", i);
  std::u16string login;
  for (const char* c = text; *c; ++c) login.push_back(static_cast<char16_t>(*c));
  return login;
}

// A database SAL with kUsers users in one domain.
class CManyUsers : public CFakeDatabase {
 public:
  STDMETHOD(GetAllPersonUserAndDomain)(BSTR, CHAR, LONG* domainCount, tagVyKBSDomain** domains, LONG* userCount,
                                       tagVyKBSPersonUser** users) override {
    *domainCount = 1;
    *domains = static_cast<tagVyKBSDomain*>(::CoTaskMemAlloc(sizeof(tagVyKBSDomain)));
    **domains = tagVyKBSDomain{};
    (*domains)->pkDomainId_ = 1;
    // Copies the six letters only; the terminator comes from the zeroed structure assigned above.
    std::char_traits<char16_t>::copy((*domains)->wsDomainName_, u"Varnor", 6);
    *userCount = kUsers;
    *users = static_cast<tagVyKBSPersonUser*>(::CoTaskMemAlloc(kUsers * sizeof(tagVyKBSPersonUser)));
    for (int i = 0; i < kUsers; ++i) {
      tagVyKBSPersonUser& r = (*users)[i];
      // CoTaskMemAlloc returns raw memory, so each record is zeroed before its fields are set.
      r = tagVyKBSPersonUser{};
      // Ids start at 1, so user05000 has id 5001; the map benchmark relies on the same i + 1.
      r.pkPersonId_ = static_cast<ULONG>(i + 1);
      r.userLogin_ = ::SysAllocString(LoginOf(i).c_str());
      r.activeUser_ = 1;
      r.fkDomainId_ = 1;
    }
    return S_OK;
  }
};

CVyKSalUserCollectionObject& Collection() {
  static CVyKSalUserCollectionObject* users = [] {
    TheWorld();
    _AtlModule.Lock();  // as a live server keeps it
    // Static because the collection is handed its address and outlives this lambda.
    static CManyUsers db;
    CVyKSalUserCollectionObject* c = nullptr;
    if (CVyKSalUserCollectionObject::CreateInstance(&c) != S_OK || c->Initialize(nullptr, &db) != S_OK) std::abort();
    return c;
  }();
  return *users;
}

// Login and domain differ in case from the stored "user05000" and "Varnor", so only a look-up that
// ignores case finds the user.
void BM_GetSalUserWithLoginName(benchmark::State& state) {
  CVyKSalUserCollectionObject& users = Collection();
  ATL::CComBSTR login(u"USER05000"), domain(u"varnor");
  for (auto _ : state) {
    IVyKSalUser* user = nullptr;
    users.GetSalUserWithLoginName(login, domain, __uuidof(IVyKSalUser), reinterpret_cast<void**>(&user));
    benchmark::DoNotOptimize(user);
    // Gives back the reference the look-up returned, so the count stays level however many
    // iterations run.
    user->Release();
  }
}
BENCHMARK(BM_GetSalUserWithLoginName);

void BM_PeerMapOfLogins(benchmark::State& state) {
  CVyKSalUserCollectionObject& users = Collection();
  // Static, because the library may call this function several times with growing iteration
  // counts; the 10,000 entries are filled once, outside the timing.
  static std::map<std::u16string, IVyKSalUser*>* map = [&] {
    auto* m = new std::map<std::u16string, IVyKSalUser*>;
    for (int i = 0; i < kUsers; ++i) {
      IVyKSalUser* user = nullptr;
      users.GetSalUserWithId(reinterpret_cast<IVyKSalSession*>(&users), i + 1, __uuidof(IVyKSalUser),
                             reinterpret_cast<void**>(&user));
      (*m)[LoginOf(i)] = user;  // the reference stays with the map
    }
    return m;
  }();
  // Lower case here, since the map compares keys exactly.
  const std::u16string login = u"user05000";
  for (auto _ : state) {
    IVyKSalUser* user = map->find(login)->second;
    // The AddRef and Release pair charges the peer for the reference counting that the server's
    // look-up also pays.
    user->AddRef();
    benchmark::DoNotOptimize(user);
    user->Release();
  }
}
BENCHMARK(BM_PeerMapOfLogins);

// ---------------------------------------------------------------------------
// Sessions: the server and the session class object registered by the module,
// the disc's user authenticated.

struct LiveServer {
  LiveServer() {
    TheWorld();
    setenv("ZEK_HOOK_SESSION_TYPE", "3", 1);
    // The class objects must be registered before the CoCreateInstance below, which asks for a
    // local server and is answered from this registration.
    if (_AtlModule.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE) != S_OK) std::abort();
    if (server.CoCreateInstance(CLSID_VyKSalServer, nullptr, CLSCTX_LOCAL_SERVER) != S_OK) std::abort();
    ATL::CComBSTR login(u"User"), domain(u"Varnor");
    if (KalvornServerUsers()->GetSalUserWithLoginName(login, domain, __uuidof(IVyKSalUser),
                                                      reinterpret_cast<void**>(&user)) != S_OK)
      std::abort();
    // Done once here, so the timed loop makes sessions for a user already authenticated.
    KalvornServerUsers()->OwnUser(user)->MarkAuthenticated(nullptr);
  }
  ATL::CComPtr<IVyKSalServer> server;
  ATL::CComPtr<IVyKSalUser> user;
};
LiveServer& Live() {
  static LiveServer* live = new LiveServer;
  return *live;
}

// Both smart pointers live inside the loop, so an iteration covers finding the class object,
// making the session and releasing both.
void BM_SessionThroughClassObject(benchmark::State& state) {
  LiveServer& live = Live();
  for (auto _ : state) {
    ATL::CComPtr<IVyKSalSessionFactory> factory;
    CoGetClassObject(CLSID_VyKSalSession, CLSCTX_LOCAL_SERVER, nullptr, __uuidof(IVyKSalSessionFactory),
                     reinterpret_cast<void**>(&factory));
    ATL::CComPtr<IVyKSalSession> session;
    factory->CreateSalSession(live.user, __uuidof(IVyKSalSession), reinterpret_cast<void**>(&session));
    benchmark::DoNotOptimize(session.p);
  }
}
BENCHMARK(BM_SessionThroughClassObject);

// The peer: an ordinary class with an ordinary class factory.
class ATL_NO_VTABLE CToy : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>, public ISupportErrorInfo {
 public:
  // CComObject supplies the IUnknown methods and its QueryInterface searches this map, whose one
  // interface is the one the peer loop requests.
  BEGIN_COM_MAP(CToy)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID) override { return S_OK; }
};
constexpr CLSID kToyClsid = MakeGuid("{5E55A0B1-6C2D-4E3F-8A9B-0C1D2E3F4A5B}");

void BM_PeerCoCreateToy(benchmark::State& state) {
  static ATL::CComPtr<IClassFactory> toy = [] {
    // The object starts with a count of zero; the CComPtr below takes the first reference.
    auto* f = new ATL::CComObjectNoLock<ATL::CComClassFactory>(nullptr);
    // Gives the factory the creator function that its CreateInstance will call.
    f->SetVoid(reinterpret_cast<void*>(&ATL::CComCreator<ATL::CComObject<CToy>>::CreateInstance));
    ATL::CComPtr<IClassFactory> p(f);
    DWORD cookie = 0;
    CoRegisterClassObject(kToyClsid, p, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    return p;
  }();
  for (auto _ : state) {
    ATL::CComPtr<ISupportErrorInfo> p;
    // Uses the same local server context as the session benchmark, so both go through a registered
    // class object; the toy's destruction is timed too.
    p.CoCreateInstance(kToyClsid, nullptr, CLSCTX_LOCAL_SERVER);
    benchmark::DoNotOptimize(p.p);
  }
}
BENCHMARK(BM_PeerCoCreateToy);

}  // namespace

// Fixtures are built on first use, so a filtered run sets up only what it needs: the toy peer
// alone never builds the World.
BENCHMARK_MAIN();
