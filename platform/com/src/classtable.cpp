// COM initialisation bookkeeping, the class table and activation.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <objbase.h>
#include <com/activation.h>
#include <zek/testing/com_init.h>

#include "classtable_internal.h"

namespace {

// Tracks COM initialisation per thread and keeps one process-wide table of class objects,
// providers and loaded server libraries, from which it answers activation requests.
// CoCreateInstance and CoCreateInstanceEx get their factory through CoGetClassObject, which tries
// running class objects, then providers, built-in classes and last the library registered for the
// class. A source that does not know the class passes the request on; any other answer, also a
// failure, is final. One non-recursive mutex guards the table, and providers, DllGetClassObject
// and DllCanUnloadNow are called with it released, so they may call back in. The initialisation
// count is thread-local, needs no lock and is not checked by activation.
struct ThreadInit {
  ULONG count = 0;
  zek::Apartment kind = zek::Apartment::None;
};
thread_local ThreadInit t_init;

// One CoRegisterClassObject entry. `unk` holds a reference owned by the table until the entry is
// revoked, and `clsctx` is a bit mask: one shared bit with the requested context is enough to
// match.
struct RunningClass {
  DWORD cookie;
  CLSID clsid;
  IUnknown* unk;
  DWORD clsctx;
  DWORD flags;
  bool suspended;
  bool used;  // a single-use class object that was handed out once
};

using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
using DllCanUnloadNowFn = HRESULT (*)();

// A loaded in-process server. `path` is the key for reuse; `handle` finds the entry again after
// the lock was released. `canUnloadNow` is null when the library does not export it, and such a
// library stays loaded.
struct Library {
  std::string path;
  void* handle;
  DllGetClassObjectFn getClassObject;
  DllCanUnloadNowFn canUnloadNow;
  // Calls into the library that have not returned yet: it is never unloaded
  // under them.
  int inFlight = 0;
  // Activations so far, and passes of CoFreeUnusedLibraries since the last one
  // that found the library unused: as on Windows, a library is unloaded only
  // once it has stayed unused over two passes.
  uint64_t activations = 0;
  // Reset to 0 by an activation and by a pass that finds the library in use.
  int idlePasses = 0;
  // When a pass first found it unused (clock seam): a thread whose last Release
  // has just unlocked the module is still returning through the library's code,
  // so it is unloaded only after it has stayed unused for the unload delay.
  ULONGLONG idleSince = 0;
};

struct Provider {
  DWORD cookie;
  zek::ClassObjectProvider fn;
};

// `mu` guards every other field. Both cookie counters start at 1, so 0 can stand for no
// registration, and they are independent: a class object and a provider may carry the same number.
struct ClassTable {
  std::mutex mu;
  std::vector<RunningClass> running;
  DWORD nextCookie = 1;
  std::vector<Provider> providers;
  DWORD nextProviderCookie = 1;
  std::vector<std::u16string> standInHosts;
  std::vector<Library> libraries;
  ULONG serverProcessCount = 0;
  zek::ComSecuritySettings security;
};

// Never destroyed: libraries and threads may still activate while statics of
// other binaries are destroyed at exit.
ClassTable& Table() {
  static ClassTable* table = new ClassTable;
  return *table;
}

// Folds A to Z only and leaves other characters as they are, so the result does not depend on a
// locale.
std::u16string LowerAscii(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

// The names that mean this machine.
bool IsLocalHost(const COSERVERINFO* info) {
  // No server info, no name and an empty name all mean this machine. CoGetClassObject relies on
  // this: past this check the name is not null, which IsStandInHost needs.
  if (info == nullptr || info->pwszName == nullptr || info->pwszName[0] == 0) return true;
  std::u16string name = LowerAscii(info->pwszName);
  if (name == u"." || name == u"localhost" || name == u"127.0.0.1") return true;
  char host[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still ends the name if it is
  // cut off.
  if (gethostname(host, sizeof host - 1) == 0) {
    std::u16string own = LowerAscii(zek::Utf8ToUtf16(host));
    if (name == own) return true;
    // The short form of the own name matches too: on a host called "build7.example.org", "build7"
    // is local. The reverse does not hold: a host that calls itself "build7" does not accept the
    // long name.
    auto dot = own.find(u'.');
    if (dot != std::u16string::npos && name == own.substr(0, dot)) return true;
  }
  return false;
}

bool IsStandInHost(const COSERVERINFO* info) {
  std::u16string name = LowerAscii(info->pwszName);
  auto& t = Table();
  std::lock_guard lock(t.mu);
  return std::find(t.standInHosts.begin(), t.standInHosts.end(), name) != t.standInHosts.end();
}

// Tells "this source does not know the class" from a real result. Only these two codes let
// CoGetClassObject go on to the next source.
bool NotServed(HRESULT hr) { return hr == REGDB_E_CLASSNOTREG || hr == CLASS_E_CLASSNOTAVAILABLE; }

// A running class object for the class and context, with a reference.
IUnknown* FindRunning(REFCLSID rclsid, DWORD clsctx) {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  for (auto& r : t.running) {
    if (!IsEqualCLSID(r.clsid, rclsid) || r.suspended || (r.clsctx & clsctx) == 0) continue;
    // Neither multi-use flag means single use: the first match marks the entry and later searches
    // skip it, though it stays in the table until revoked. The mark is set under the lock, so two
    // threads cannot both get the object.
    if ((r.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0) {
      if (r.used) continue;
      r.used = true;
    }
    // Taken while the lock is held, so that a concurrent CoRevokeClassObject cannot drop the
    // table's reference first.
    r.unk->AddRef();
    return r.unk;
  }
  return nullptr;
}

HRESULT FromInprocServer(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  std::u16string key = u"CLSID\\" + zek::GuidToString(rclsid) + u"\\InprocServer32";
  std::u16string value;
  // A missing or empty registration counts as an unknown class. The failures below use other codes
  // and so end the search in CoGetClassObject.
  if (!zek::com_detail::ReadClassesRootDefault(key, &value) || value.empty()) return REGDB_E_CLASSNOTREG;
  auto path = zek::Utf16ToUtf8Exact(value);
  if (!path) return CO_E_DLLNOTFOUND;
  // Registered paths may use backslashes, which dlopen would not take as separators. The converted
  // path is also the key for the lookup below.
  for (auto& c : *path)
    if (c == '\\') c = '/';

  auto& t = Table();
  DllGetClassObjectFn getClassObject = nullptr;
  void* handle = nullptr;
  {
    std::lock_guard lock(t.mu);
    auto it = std::find_if(t.libraries.begin(), t.libraries.end(), [&](auto& l) { return l.path == *path; });
    if (it == t.libraries.end()) {
      // Loaded under the lock, so two threads activating from the same path cannot add two
      // entries. RTLD_NOW makes unresolved functions fail here instead of at a later call, and
      // RTLD_LOCAL keeps the library's symbols out of the lookup of others.
      void* opened = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
      if (opened == nullptr) return CO_E_DLLNOTFOUND;
      auto get = reinterpret_cast<DllGetClassObjectFn>(dlsym(opened, "DllGetClassObject"));
      if (get == nullptr) {
        dlclose(opened);
        return CO_E_ERRORINDLL;
      }
      auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(dlsym(opened, "DllCanUnloadNow"));
      it = t.libraries.insert(t.libraries.end(), Library{*path, opened, get, canUnload});
    }
    // Raised before the lock is released: from here until the count drops again,
    // CoFreeUnusedLibrariesEx does not unload the library. The function pointer and handle are
    // copied because `it` may be invalid once other threads can change the vector.
    ++it->inFlight;
    ++it->activations;
    it->idlePasses = 0;
    getClassObject = it->getClassObject;
    handle = it->handle;
  }
  HRESULT hr = getClassObject(rclsid, riid, ppv);
  std::lock_guard lock(t.mu);
  // Searched again by handle, since entries may have moved during the call.
  for (auto& lib : t.libraries)
    if (lib.handle == handle) --lib.inFlight;
  return hr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Initialisation.

namespace {
std::atomic<HRESULT> g_failCoInitialize{S_OK};
std::atomic<int> g_failCoInitializeAfter{0};
}  // namespace

void zek::testing::FailCoInitialize(HRESULT hr, unsigned after) {
  // The count is stored before the HRESULT, so a thread that sees the new failure code also sees
  // its count.
  g_failCoInitializeAfter.store(static_cast<int>(after));
  g_failCoInitialize.store(hr);
}

STDAPI CoInitializeEx(LPVOID, DWORD dwCoInit) {
  // The counter runs down only while a failure is set. With `after` = 2 the calls read 2, 1 and 0:
  // the first two go on and the third fails. A call failed here leaves the thread's state alone
  // and needs no CoUninitialize.
  if (HRESULT fail = g_failCoInitialize.load(); FAILED(fail) && g_failCoInitializeAfter.fetch_sub(1) <= 0) return fail;
  auto kind = (dwCoInit & COINIT_APARTMENTTHREADED) ? zek::Apartment::SingleThreaded : zek::Apartment::Multithreaded;
  if (t_init.count > 0) {
    // The apartment kind is fixed until the count is back at 0. This refusal is not counted and
    // must not be paired with CoUninitialize, whereas S_FALSE below is counted and must be.
    if (t_init.kind != kind) return RPC_E_CHANGED_MODE;
    ++t_init.count;
    return S_FALSE;
  }
  t_init.kind = kind;
  t_init.count = 1;
  return S_OK;
}

STDAPI CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

STDAPI_(void) CoUninitialize() {
  // Surplus calls are ignored, as the unsigned count would wrap around. When it reaches 0 the
  // thread may choose another apartment kind.
  if (t_init.count == 0) return;
  if (--t_init.count == 0) t_init.kind = zek::Apartment::None;
}

STDAPI CoInitializeSecurity(void*, LONG cAuthSvc, void*, void*, DWORD dwAuthnLevel, DWORD dwImpLevel, void*,
                            DWORD dwCapabilities, void*) {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  // The first call in the process wins. The settings are only recorded here, for
  // GetComSecuritySettings to return.
  if (t.security.set) return RPC_E_TOO_LATE;
  t.security = {true, cAuthSvc, dwAuthnLevel, dwImpLevel, dwCapabilities};
  return S_OK;
}

// CoMarshalInterThreadInterfaceInStream uses this to decide whether an object is bound to its
// thread.
zek::Apartment zek::CurrentApartment() { return t_init.kind; }
ULONG zek::CurrentApartmentInitCount() { return t_init.count; }

zek::ComSecuritySettings zek::GetComSecuritySettings() {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  return t.security;
}

// ---------------------------------------------------------------------------
// Running class objects.

STDAPI CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                             LPDWORD lpdwRegister) {
  if (lpdwRegister == nullptr || pUnk == nullptr) return E_INVALIDARG;
  *lpdwRegister = 0;
  auto& t = Table();
  // The table's own reference, given back by CoRevokeClassObject.
  pUnk->AddRef();
  std::lock_guard lock(t.mu);
  DWORD cookie = t.nextCookie++;
  t.running.push_back({cookie, rclsid, pUnk, dwClsContext, flags, (flags & REGCLS_SUSPENDED) != 0, false});
  *lpdwRegister = cookie;
  return S_OK;
}

STDAPI CoRevokeClassObject(DWORD dwRegister) {
  IUnknown* unk = nullptr;
  {
    auto& t = Table();
    std::lock_guard lock(t.mu);
    auto it = std::find_if(t.running.begin(), t.running.end(), [&](auto& r) { return r.cookie == dwRegister; });
    if (it == t.running.end()) return E_INVALIDARG;
    unk = it->unk;
    t.running.erase(it);
  }
  unk->Release();  // outside the lock: the class object may call back into COM
  return S_OK;
}

// Clears suspension on all entries, whether it came from REGCLS_SUSPENDED, CoSuspendClassObjects
// or the last CoReleaseServerProcess. A used single-use entry stays used.
STDAPI CoResumeClassObjects() {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  for (auto& r : t.running) r.suspended = false;
  return S_OK;
}

// Affects the entries present now; a class object registered later starts suspended only if its
// flags say so.
STDAPI CoSuspendClassObjects() {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  for (auto& r : t.running) r.suspended = true;
  return S_OK;
}

STDAPI_(ULONG) CoAddRefServerProcess() {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  return ++t.serverProcessCount;
}

STDAPI_(ULONG) CoReleaseServerProcess() {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  if (t.serverProcessCount == 0) return 0;
  // Suspending under the same lock that guards the count leaves no gap in which FindRunning could
  // hand out a class object after the last release.
  if (--t.serverProcessCount == 0)
    for (auto& r : t.running) r.suspended = true;
  return t.serverProcessCount;
}

// ---------------------------------------------------------------------------
// Activation.

STDAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid,
                        LPVOID* ppv) {
  if (ppv == nullptr) return E_INVALIDARG;
  *ppv = nullptr;
  if (!IsLocalHost(pServerInfo)) {
    if (!IsStandInHost(pServerInfo)) return RPC_S_SERVER_UNAVAILABLE_HR;
    pServerInfo = nullptr;  // a stand-in host is served by this process
  }

  // Once a running object matched, its QueryInterface result is final, even E_NOINTERFACE.
  if (IUnknown* unk = FindRunning(rclsid, dwClsContext)) {
    HRESULT hr = unk->QueryInterface(riid, ppv);
    unk->Release();
    return hr;
  }

  // Copied so that the providers run without the lock and may activate classes or add providers
  // themselves. They are asked in the order they were added.
  std::vector<zek::ClassObjectProvider> providers;
  {
    auto& t = Table();
    std::lock_guard lock(t.mu);
    for (auto& p : t.providers) providers.push_back(p.fn);
  }
  for (auto& p : providers) {
    HRESULT hr = p(rclsid, dwClsContext, pServerInfo, riid, ppv);
    if (!NotServed(hr)) return hr;
    *ppv = nullptr;
  }

  if (dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) {
    HRESULT hr = zek::com_detail::GetBuiltInClassObject(rclsid, riid, ppv);
    if (!NotServed(hr)) return hr;
    // The built-in classes also serve a request for a handler alone; the registered library is
    // tried only when CLSCTX_INPROC_SERVER is asked for.
    if (dwClsContext & CLSCTX_INPROC_SERVER) {
      hr = FromInprocServer(rclsid, riid, ppv);
      if (!NotServed(hr)) return hr;
    }
  }
  return REGDB_E_CLASSNOTREG;
}

STDAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(pUnkOuter, riid, ppv);
  factory->Release();
  return hr;
}

STDAPI CoCreateInstanceEx(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsCtx, COSERVERINFO* pServerInfo,
                          DWORD dwCount, MULTI_QI* pResults) {
  if (dwCount == 0 || pResults == nullptr) return E_INVALIDARG;
  // Set before anything can fail, so on an early error every entry already has a null pointer and
  // a failure code.
  for (DWORD i = 0; i < dwCount; ++i) {
    pResults[i].pItf = nullptr;
    pResults[i].hr = E_NOINTERFACE;
  }
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(rclsid, dwClsCtx, pServerInfo, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  IUnknown* unk = nullptr;
  // The object is created with the first requested interface, or IUnknown if none is named. That
  // reference is only for the queries below, which give each entry its own, and is released after
  // them.
  hr = factory->CreateInstance(pUnkOuter, pResults[0].pIID ? *pResults[0].pIID : IID_IUnknown,
                               reinterpret_cast<void**>(&unk));
  factory->Release();
  if (FAILED(hr)) return hr;
  DWORD got = 0;
  for (DWORD i = 0; i < dwCount; ++i) {
    const IID& iid = pResults[i].pIID ? *pResults[i].pIID : IID_IUnknown;
    pResults[i].hr = unk->QueryInterface(iid, reinterpret_cast<void**>(&pResults[i].pItf));
    if (SUCCEEDED(pResults[i].hr)) ++got;
  }
  unk->Release();
  // With three interfaces asked for and two granted the result is CO_S_NOTALLINTERFACES, a success
  // code, so callers must look at each entry's `hr`.
  if (got == dwCount) return S_OK;
  return got == 0 ? E_NOINTERFACE : CO_S_NOTALLINTERFACES;
}

STDAPI CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
  if (lpszProgID == nullptr || lpclsid == nullptr) return E_INVALIDARG;
  *lpclsid = GUID_NULL;
  std::u16string value;
  // The empty name is refused first, as it would otherwise read the key "\CLSID".
  if (lpszProgID[0] == 0 || !zek::com_detail::ReadClassesRootDefault(std::u16string(lpszProgID) + u"\\CLSID", &value))
    return CO_E_CLASSSTRING;
  auto guid = zek::GuidFromString(value);
  if (!guid) return CO_E_CLASSSTRING;
  *lpclsid = *guid;
  return S_OK;
}

STDAPI ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
  if (lplpszProgID == nullptr) return E_INVALIDARG;
  *lplpszProgID = nullptr;
  std::u16string value;
  if (!zek::com_detail::ReadClassesRootDefault(u"CLSID\\" + zek::GuidToString(clsid) + u"\\ProgID", &value))
    return REGDB_E_CLASSNOTREG;
  // The caller owns the text and frees it with CoTaskMemFree. The extra element is for the
  // terminator: 11 characters take 12 * 2 = 24 bytes.
  auto* text = static_cast<LPOLESTR>(CoTaskMemAlloc((value.size() + 1) * sizeof(OLECHAR)));
  if (text == nullptr) return E_OUTOFMEMORY;
  std::copy(value.begin(), value.end(), text);
  text[value.size()] = 0;
  *lplpszProgID = text;
  return S_OK;
}

// Does nothing with the object and succeeds for null too.
STDAPI OleRun(LPUNKNOWN) { return S_OK; }

STDAPI_(void) CoFreeUnusedLibrariesEx(DWORD dwUnloadDelay, DWORD) {
  // As on Windows: INFINITE asks for the default delay of ten minutes, 0 forces
  // unloading at the second pass.
  const ULONGLONG delay = dwUnloadDelay == INFINITE ? 10ull * 60 * 1000 : dwUnloadDelay;
  auto& t = Table();
  // A copy of what the pass needs, because the vector may change while the lock is released.
  struct Candidate {
    void* handle;
    DllCanUnloadNowFn canUnloadNow;
    uint64_t activations;
  };
  std::vector<Candidate> candidates;
  {
    std::lock_guard lock(t.mu);
    for (auto& lib : t.libraries) {
      if (lib.canUnloadNow == nullptr) continue;
      // This also keeps each candidate in the table until its turn below, even if another pass
      // runs at the same time, so the search by handle finds it.
      ++lib.inFlight;  // asking DllCanUnloadNow is a call into the library too
      candidates.push_back({lib.handle, lib.canUnloadNow, lib.activations});
    }
  }
  std::vector<void*> unload;
  for (auto& c : candidates) {
    bool unused = c.canUnloadNow() == S_OK;
    std::lock_guard lock(t.mu);
    auto it = std::find_if(t.libraries.begin(), t.libraries.end(), [&](auto& l) { return l.handle == c.handle; });
    --it->inFlight;
    // An activation since the snapshot may hold objects DllCanUnloadNow did not see.
    if (!unused || it->activations != c.activations) {
      it->idlePasses = 0;
      continue;
    }
    // With a delay of 0, the first idle pass sets the count to 1 and goes on; the second makes it
    // 2 and unloads. With the default, passes at 0 and 5 minutes keep the library, and one at 10
    // minutes unloads it.
    if (it->idlePasses++ == 0) it->idleSince = GetTickCount64();
    if (it->idlePasses < 2 || it->inFlight > 0 || GetTickCount64() - it->idleSince < delay) continue;
    unload.push_back(it->handle);
    // Erased before it is closed, so an activation from now on opens the path anew instead of
    // using a handle about to be closed.
    t.libraries.erase(it);
  }
  for (void* handle : unload) dlclose(handle);  // outside the lock: its static teardown may call COM
}

STDAPI_(void) CoFreeUnusedLibraries() { CoFreeUnusedLibrariesEx(INFINITE, 0); }

// ---------------------------------------------------------------------------
// Extensions.

DWORD zek::AddClassObjectProvider(ClassObjectProvider provider) {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  DWORD cookie = t.nextProviderCookie++;
  t.providers.push_back({cookie, std::move(provider)});
  return cookie;
}

// An unknown cookie is ignored.
void zek::RemoveClassObjectProvider(DWORD cookie) {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  std::erase_if(t.providers, [&](auto& p) { return p.cookie == cookie; });
}

void zek::AddStandInHost(std::u16string_view hostName) {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  // Stored in lower case, as IsStandInHost compares with a lowered name. Adding a name twice
  // stores it twice, but one RemoveStandInHost drops all copies.
  t.standInHosts.push_back(LowerAscii(hostName));
}

void zek::RemoveStandInHost(std::u16string_view hostName) {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  std::erase(t.standInHosts, LowerAscii(hostName));
}

// Counts table entries; a library being unloaded leaves the count shortly before it is closed.
size_t zek::LoadedInprocServerCount() {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  return t.libraries.size();
}
