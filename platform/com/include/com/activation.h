#pragma once
// COM initialisation, the class table of running class objects and activation.
//
// There are no apartments: CoInitializeEx records the kind a thread asked for
// and every call reaches its object directly. Activation looks first in this
// process's running class objects (CoRegisterClassObject), then asks the class
// object providers (later: the transport to other processes), then loads the
// InprocServer32 library named in the registry store.
#include <functional>

#include <unknwn.h>

// Class contexts.
enum tagCLSCTX : DWORD {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_INPROC_SERVER16 = 0x8,
  CLSCTX_REMOTE_SERVER = 0x10,
  CLSCTX_INPROC_HANDLER16 = 0x20,
  CLSCTX_NO_CODE_DOWNLOAD = 0x400,
  CLSCTX_NO_CUSTOM_MARSHAL = 0x1000,
  CLSCTX_DISABLE_AAA = 0x8000,
  CLSCTX_ENABLE_AAA = 0x10000,
  CLSCTX_FROM_DEFAULT_CONTEXT = 0x20000,
};
using CLSCTX = DWORD;
inline constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr DWORD CLSCTX_ALL =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Class-object registration flags.
enum tagREGCLS : DWORD {
  REGCLS_SINGLEUSE = 0,
  REGCLS_MULTIPLEUSE = 1,
  REGCLS_MULTI_SEPARATE = 2,
  REGCLS_SUSPENDED = 4,
  REGCLS_SURROGATE = 8,
};
using REGCLS = DWORD;

enum tagCOINIT : DWORD {
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8,
};
using COINIT = DWORD;

// Security levels (recorded only).
inline constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CONNECT = 2;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT = 4;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_INTEGRITY = 5;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
inline constexpr DWORD RPC_C_IMP_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_IMP_LEVEL_ANONYMOUS = 1;
inline constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr DWORD RPC_C_IMP_LEVEL_DELEGATE = 4;
inline constexpr DWORD EOAC_NONE = 0;

struct COAUTHINFO;
struct COSERVERINFO {
  DWORD dwReserved1;
  LPWSTR pwszName;  // host name; null or empty for this machine
  COAUTHINFO* pAuthInfo;
  DWORD dwReserved2;
};
struct MULTI_QI {
  const IID* pIID;
  IUnknown* pItf;
  HRESULT hr;
};

// COM initialisation per thread: S_OK the first time, S_FALSE again with the same
// kind, RPC_E_CHANGED_MODE with the other kind (nothing is counted then).
STDAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
STDAPI CoInitialize(LPVOID pvReserved);
STDAPI_(void) CoUninitialize();
// Accepted and recorded once per process; a second call gives RPC_E_TOO_LATE.
STDAPI CoInitializeSecurity(void* pSecDesc, LONG cAuthSvc, void* asAuthSvc, void* pReserved1,
                            DWORD dwAuthnLevel, DWORD dwImpLevel, void* pAuthList, DWORD dwCapabilities,
                            void* pReserved3);

// Running class objects of this process.
STDAPI CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                             LPDWORD lpdwRegister);
STDAPI CoRevokeClassObject(DWORD dwRegister);
STDAPI CoResumeClassObjects();
STDAPI CoSuspendClassObjects();
// The process's server count; when CoReleaseServerProcess brings it to 0 the
// class objects are suspended, as on Windows.
STDAPI_(ULONG) CoAddRefServerProcess();
STDAPI_(ULONG) CoReleaseServerProcess();

STDAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid,
                        LPVOID* ppv);
STDAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
// With a host name other than this machine's: the stand-in host table, then the
// class-object providers decide; a host neither serves gives
// RPC_S_SERVER_UNAVAILABLE_HR (0x800706BA).
STDAPI CoCreateInstanceEx(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsCtx, COSERVERINFO* pServerInfo,
                          DWORD dwCount, MULTI_QI* pResults);

// HKCR\<ProgID>\CLSID, and HKCR\CLSID\{clsid}\ProgID (task-allocator text).
STDAPI CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);
STDAPI ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID);
// Objects are always running here: S_OK.
STDAPI OleRun(LPUNKNOWN pUnknown);
// Unloads every in-process server library whose DllCanUnloadNow answers S_OK.
STDAPI_(void) CoFreeUnusedLibraries();
STDAPI_(void) CoFreeUnusedLibrariesEx(DWORD dwUnloadDelay, DWORD dwReserved);

// The free-threaded marshaler: an inner object for aggregation that answers
// IMarshal and otherwise stays inert (calls are direct here).
STDAPI CoCreateFreeThreadedMarshaler(LPUNKNOWN punkOuter, LPUNKNOWN* ppunkMarshal);

// Objects name the marshaler's interface in their interface maps; nothing here
// marshals, so the interface itself is not declared.
inline constexpr IID IID_IMarshal = MakeGuid("{00000003-0000-0000-C000-000000000046}");

namespace zek {

enum class Apartment { None, Multithreaded, SingleThreaded };
// What the calling thread asked CoInitializeEx for, and how often.
Apartment CurrentApartment();
ULONG CurrentApartmentInitCount();

// What CoInitializeSecurity recorded.
struct ComSecuritySettings {
  bool set = false;
  LONG cAuthSvc = 0;
  DWORD authnLevel = 0;
  DWORD impLevel = 0;
  DWORD capabilities = 0;
};
ComSecuritySettings GetComSecuritySettings();

// Another source of class objects, asked after the running class objects of
// this process and before in-process libraries (the transport to other
// processes plugs in here); for a host other than this machine (and not a
// stand-in host) only providers are asked, with the host in pServerInfo. It
// answers REGDB_E_CLASSNOTREG or
// CLASS_E_CLASSNOTAVAILABLE for classes it does not serve.
using ClassObjectProvider =
    std::function<HRESULT(REFCLSID rclsid, DWORD dwClsContext, const COSERVERINFO* pServerInfo, REFIID riid, void** ppv)>;
DWORD AddClassObjectProvider(ClassObjectProvider provider);  // returns a cookie (never 0)
void RemoveClassObjectProvider(DWORD cookie);

// Stand-in hosts for CoCreateInstanceEx with a host name: activations for a
// registered name are served by this process's class table.
void AddStandInHost(std::u16string_view hostName);
void RemoveStandInHost(std::u16string_view hostName);

// Number of in-process server libraries loaded by activation and not yet freed.
size_t LoadedInprocServerCount();

// Test seam: make CoCreateFreeThreadedMarshaler fail with `hr` (S_OK restores it).
void SetFreeThreadedMarshalerFailure(HRESULT hr);

}  // namespace zek
