/*
 * Builds, serves and tears down the SAL server COM object. FinalConstruct runs the start-up steps
 * in a fixed order: database, back ends, caches, notification object, authentication worker, then
 * configuration; a failure in one goes through AbandonConstruction, while FinalRelease undoes a
 * completed start. In between, the object hands out its back ends, queues authentication requests
 * and answers study and patient look-ups from caches that fall back to the database. The
 * process-wide server pointer is atomic, and g_stateLock guards the other shared values at the
 * top.
 */
#include <Kalvorn/Module.h>
#include <Kalvorn/Registration.h>
#include <Kalvorn/Resources.h>
#include <Kalvorn/Server.h>

#include "AuthState.h"

#include <Peltrow/Peltrow.h>
#include <framework/create_running.h>
#include <framework/fenwith_module.h>
#include <lm.h>
#include <win32/env.h>
#include <win32/text.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace {

// Holds no reference. It is set at the start of FinalConstruct and cleared on both ways down, so
// users of SalServer() must expect null.
std::atomic<CVyKSalServer*> g_pServer{nullptr};

std::mutex g_stateLock;  // the computer name, the Windows user, the test seams
std::u16string g_computerName;
KalvornWindowsUser g_windowsUser;
std::u16string g_gavrelName = u"Gavrel.dll";

const char* const kServerSource = "CVyKSalServer::FinalConstruct";

// A short start-up skips the domain controller look-up and the identification of the Windows user.
bool ShortStartUp() { return HookReg_GetSessionType() == kSessionTypeShortStartUp; }

void Trace(FENWITH_TRCAT category, const char* format) {
  // The text is passed as an argument to "%s", so a percent sign in it is printed and not
  // interpreted. Without a module the trace is dropped.
  if (CFenwithModuleBase* module = FenwithModule()) module->TraceA(category, "%s", format);
}

// The texts of one record cache's look-up (study or patient).
struct RecordTexts {
  const char* source;
  const char* invalid;
  const char* noDatabase;
  const char* existsFailed;
  const char* readFailed;
  const char* addFailed;
  const char* title;  // the caught-error trace's words
  const char* kind;
};

constexpr RecordTexts kStudyTexts = {"CVyKSalServer::GetStudyRecordWithId",
                                     "Invalid Paramter(s).",
                                     "Database SAL has not been initialized yet.",
                                     "Unable to check if study exists in cache.",
                                     "Call to DatabaseSAL GetStudyWithId failed.",
                                     "Call to add study record to cache failed.",
                                     "Study",
                                     "study"};
constexpr RecordTexts kPatientTexts = {"CVyKSalServer::GetPatientRecordWithId",
                                       "Invalid Parameter (s).",
                                       "Database SAL was not initialized.",
                                       "Failed to see if Patient exists in cache.",
                                       "Call to DatabaseSAL method GetPatientWithId failed.",
                                       "Failed to add patient record to cache.",
                                       "Patient",
                                       "patient"};

// The two ReadRow overloads are picked by the row's type, which lets the GetRecordWithId template
// call the matching database method without knowing which record it handles.
HRESULT ReadRow(IKalvornDatabase* db, BSTR connection, LONG id, tagVyKStudy& row) {
  return db->GetStudyWithId(connection, id, &row, 0);
}
HRESULT ReadRow(IKalvornDatabase* db, BSTR connection, LONG id, tagVyKPatient& row) {
  return db->GetPatientWithId(connection, id, &row);
}

}  // namespace

CVyKSalServer* SalServer() { return g_pServer.load(std::memory_order_acquire); }

std::u16string GetLocalComputerName() {
  std::lock_guard<std::mutex> lock(g_stateLock);
  return g_computerName;
}

// Returns a copy made under the lock. Both names are empty until a construction has stored a user,
// and also when the name library could not be loaded.
KalvornWindowsUser KalvornCurrentWindowsUser() {
  std::lock_guard<std::mutex> lock(g_stateLock);
  return g_windowsUser;
}

// The name is read during FinalConstruct, so it has to be set before the server is created to have
// an effect there.
void SetGavrelLibraryNameForTesting(std::u16string name) {
  std::lock_guard<std::mutex> lock(g_stateLock);
  g_gavrelName = std::move(name);
}

CVyKSalServer::CVyKSalServer() : m_auth(std::make_unique<KalvornAuthState>()) {
  std::lock_guard<std::mutex> lock(g_stateLock);
  // A name left by an earlier server is not reported while this one is still being built.
  g_computerName.clear();
}

CVyKSalServer::~CVyKSalServer() { ::SysFreeString(m_bstrConnectionParameters); }

HRESULT WINAPI CVyKSalServer::UpdateRegistry(BOOL bRegister) {
  return KalvornUpdateRegistry(CLSID_VyKSalServer, bRegister);
}

STDMETHODIMP CVyKSalServer::InterfaceSupportsErrorInfo(REFIID riid) {
  return IsEqualIID(riid, __uuidof(IVyKSalServer)) ? S_OK : S_FALSE;
}

// ---------------------------------------------------------------------------
// Final construction and release

HRESULT CVyKSalServer::FinalConstruct() {
  CFenwithModuleBase* module = FenwithModule();
  HRESULT result = S_OK;
  try {
    Trace(eCatService, "CVyKSalServer::FinalConstruct:  Final construction of the SAL Server begins.");
    // Published before the other steps, so code they run can already reach this object through
    // SalServer(). Members filled by later steps are still empty at that time.
    g_pServer.store(this, std::memory_order_release);
    LoadResourceStrings(_AtlModule.GetResourceInstance());
    ResetPartsState();

    // An unset or empty variable leaves the connection text as it was. The BSTR made here is owned
    // by the object, freed in the destructor and passed to the database with each row read.
    if (auto connection = zek::GetEnvironmentString("ZEK_SAL_DB_CONNECTION"); connection && !connection->empty()) {
      std::u16string text = zek::Utf8ToUtf16(*connection);
      m_bstrConnectionParameters = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      if (m_bstrConnectionParameters == nullptr) ATL::AtlThrow(E_OUTOFMEMORY);
    }

    Trace(eCatService, "CVyKSalServer::FinalConstruct:  Creating Database SAL.");
    // ThrowIfFailed turns a failed HRESULT into an exception, so each later step can rely on the
    // earlier ones and the cleanup sits in the handlers alone.
    util::ThrowIfFailed(CreateDatabaseSal(), "Failed to create Database SAL.");
    Trace(eCatService, "CVyKSalServer::FinalConstruct:  Creating SAL Backend Components.");
    util::ThrowIfFailed(CreateBackendComponents(), "Failed to create Backend Component.");
    // The record caches are ready from construction on.
    Trace(eCatService, "CVyKSalServer::FinalConstruct:  Creating SAL DB Collections.");
    util::ThrowIfFailed(CreateDbCollections(), "Failed to create DB Collections.");

    OLECHAR name[256] = {};
    // On input the size is the room in characters, on success the length without the terminator.
    // For a machine named "LAB1" it comes back as 4, and exactly those 4 characters are stored.
    DWORD size = 255;
    if (!::GetComputerNameW(name, &size)) throw util::runtime_errorh("Call to GetComputerName failed.", E_FAIL);
    {
      std::lock_guard<std::mutex> lock(g_stateLock);
      g_computerName.assign(name, size);
    }

    // The result is ignored on purpose of flow: a domain controller that cannot be found or
    // queried does not stop the server from starting.
    if (!ShortStartUp()) bIsDCVersionNT();

    Trace(eCatService, "CVyKSalServer::FinalConstruct:  Starting Async Notifications thread.");
    // CComObjectNoLock does not count in the module's lock, so this helper object alone does not
    // keep the process running.
    auto* notify = new (std::nothrow) ATL::CComObjectNoLock<CVyKSalAsyncNotification>();
    if (notify == nullptr) throw util::runtime_errorh("Failed to Create Async Notify Object.", E_FAIL);
    result = ATL::AtlConstructObject(notify, nullptr);
    if (FAILED(result)) {
      // The object still has a reference count of zero here, so it is deleted directly and not
      // released.
      delete notify;
      util::ThrowIfFailed(result, "Failed to FinalConstruct Async Notify Object.");
    }
    m_pAsyncNotify = notify;
    // This is the server's one reference. FinalRelease or AbandonConstruction gives it back.
    m_pAsyncNotify->AddRef();

    Trace(eCatService, "CVyKSalServer::FinalConstruct:  Starting authentication thread.");
    // The session key is made before the worker runs, so that a ticket asked
    // for at once can be sealed; without a key no ticket is handed out.
    InitializeCryptSession();
    // The handler captures this object, so the worker must be stopped before the object goes away;
    // both ways down do that.
    if (!m_authWorker.Start([this](SalAuthenticationRequest& request) { HandleAuthenticationRequest(request); }))
      throw util::runtime_errorh("Failed to start authentication worker thread.", E_FAIL);

    if (!ShortStartUp()) {
      // The user is collected without holding g_stateLock, because GetCurrentUserIdentification
      // takes that same non-recursive mutex to read the library name. Only the finished value is
      // stored under the lock.
      KalvornWindowsUser user;
      util::ThrowIfFailed(GetCurrentUserIdentification(user), "Failed to get identification of Current User.");
      std::lock_guard<std::mutex> lock(g_stateLock);
      g_windowsUser = std::move(user);
    }

    Trace(eCatService, "CVyKSalServer::FinalConstruct:  Load SAL Related Configuration.");
    LoadSALConfiguration();
    Trace(eCatService, "CVyKSalServer::FinalConstruct:  FinalConstruct of SAL Server is Done.");
    // Set last: FinalRelease does its work only when this is true, so a construction is undone
    // either there or in AbandonConstruction, not in both.
    m_bConstructed = true;
    return result;
  } catch (const util::com_exception& e) {
    // Each handler undoes the partial start before it reports, and no exception leaves
    // FinalConstruct. The HRESULT carried by the exception is kept; an unknown exception becomes
    // E_FAIL.
    AbandonConstruction();
    if (module == nullptr) return e.hresult();
    return module->ErrorA(e.hresult(), __uuidof(IVyKSalServer), kServerSource, "Failed to Initialize SAL Server: %s.",
                          e.what());
  } catch (const ATL::CAtlException& e) {
    AbandonConstruction();
    if (module == nullptr) return e.m_hr;
    return module->ErrorA(e.m_hr, __uuidof(IVyKSalServer), kServerSource, "Failed to Initialize SAL Server: %s.",
                          "Out of memory.");
  } catch (...) {
    AbandonConstruction();
    if (module == nullptr) return E_FAIL;
    return module->ErrorA(E_FAIL, __uuidof(IVyKSalServer), kServerSource,
                          "Failed to Initialize SAL Server: Unknown Error.");
  }
}

// Nothing of a failed construction is left running or pointing at the dying
// object: the pointer is cleared, the worker stopped and joined, the
// notification object, back ends and database SAL released; then the idle
// monitor is told, so a process whose server could not be built ends once no
// client holds it.
void CVyKSalServer::AbandonConstruction() {
  CVyKSalServer* self = this;
  // Clears the pointer only if it still names this object, so a server that has published itself
  // since is left in place.
  g_pServer.compare_exchange_strong(self, nullptr);
  // Stopped before the releases below, since its handler runs on this object and could otherwise
  // see members vanish during a request.
  m_authWorker.Stop();
  if (m_pAsyncNotify) {
    m_pAsyncNotify->Release();
    m_pAsyncNotify = nullptr;
  }
  m_pBackendPacs.Release();
  m_pBackendDb.Release();
  m_pBackendDiagramDb.Release();
  m_pBackendEv.Release();
  m_pBackendInterface.Release();
  m_pBackendScriptsConfig.Release();
  m_pBackendAuth.Release();
  m_pDatabaseSal.Release();
  ReleasePartsState();
  if (_AtlModule.m_hEventShutdown != nullptr) {
    // The flag is set before the event, so the monitor finds it when it wakes. ATL's own Unlock
    // does the same when the lock count falls to zero.
    _AtlModule.m_bActivity = true;
    ::SetEvent(_AtlModule.m_hEventShutdown);
  }
}

void CVyKSalServer::FinalRelease() {
  // A failed construction was already undone.
  if (!m_bConstructed) return;
  // Cleared at once, so a second call returns without releasing anything again.
  m_bConstructed = false;
  Trace(eCatService, "CVyKSalServer::FinalRelease:  FinalRelease of SAL Server.");
  // The worker finishes the requests queued before the stop.
  m_authWorker.Stop();
  // The members go only after the worker has stopped, so a request it was finishing still found
  // them.
  m_pDatabaseSal.Release();
  m_pBackendPacs.Release();
  m_pBackendDb.Release();
  m_pBackendDiagramDb.Release();
  m_pBackendEv.Release();
  m_pBackendInterface.Release();
  m_pBackendAuth.Release();
  m_studyCache.Clear();
  m_patientCache.Clear();
  ReleasePartsState();
  if (m_pAsyncNotify) {
    m_pAsyncNotify->Release();  // its final release fires what is queued, then stops its worker
    m_pAsyncNotify = nullptr;
  }
  _AtlModule.ExchangeResourceInstance(nullptr);
  // Unlike in AbandonConstruction, the pointer goes last: work finished during the shutdown above
  // can still reach the server through SalServer().
  CVyKSalServer* self = this;
  g_pServer.compare_exchange_strong(self, nullptr);
  Trace(eCatService, "CVyKSalServer::FinalRelease:  FinalRelease of SAL Server is Done.");
}

bool CVyKSalServer::QueueAuthenticationRequest(SalAuthenticationRequest request) {
  // The size must be taken before the request is moved into the queue, as the move may empty it. A
  // ticket of 10 characters counts as 20 bytes; the other texts report their own byte length.
  const size_t bytes = request.ticket.size() * sizeof(char16_t) + request.login.ByteLength() +
                       request.caption.ByteLength() + request.text2.ByteLength() +
                       request.messagePrefix.ByteLength();
  return m_authWorker.Append(std::move(request), bytes);
}

// ---------------------------------------------------------------------------
// Steps

HRESULT CVyKSalServer::CreateDatabaseSal() {
  // The call below writes straight into the raw pointer, so a reference already held has to be
  // given up first or it would leak.
  m_pDatabaseSal.Release();
  HRESULT hr = framework::CreateRunningInstance(__uuidof(KalvornDatabase), &m_pDatabaseSal.p);
  if (FAILED(hr)) {
    m_pDatabaseSal.Release();
    Trace(eCatError, "CVyKSalServer::CreateDatabaseSal: Error in creating Database Sal.");
  }
  return hr;
}

// Creates the back ends in table order and stops at the first failure, returning its HRESULT.
// Those already created stay in their members; when FinalConstruct is the caller,
// AbandonConstruction releases them.
HRESULT CVyKSalServer::CreateBackendComponents() {
  // A row ties a member's raw pointer to the class and interface that fill it. The message must
  // hold exactly one %x, which receives the HRESULT.
  struct Step {
    IUnknown** member;
    const CLSID& clsid;
    const IID& iid;
    const char* message;
  };
  const Step steps[] = {
      {reinterpret_cast<IUnknown**>(&m_pBackendPacs.p), __uuidof(VyKSalBackendPacs), __uuidof(IVyKSalBackendPacs),
       "CVyKSalServer::CreateBackendComponents: An error occurred when attempting to create the VyKSalBackendPacs %x."},
      {reinterpret_cast<IUnknown**>(&m_pBackendDb.p), __uuidof(VyKSalBackendDb), __uuidof(IVyKSalBackendDb),
       "CVyKSalServer::CreateBackendComponents: An error occurred when attempting to create the VyKSalBackendDb %x."},
      {reinterpret_cast<IUnknown**>(&m_pBackendDiagramDb.p), __uuidof(VyKSalBackendDiagramDb),
       __uuidof(IVyKSalBackendDiagramDb),
       "CVyKSalServer::CreateBackendComponents: An error occurred when attempting to create the VyKSalBackendDiagramDb "
       "%x."},
      {reinterpret_cast<IUnknown**>(&m_pBackendEv.p), __uuidof(VyKSalBackendEv), __uuidof(IVyKSalBackendEv),
       "CVyKSalServer::CreateBackendComponents: An error occurred when attempting to create the VyKSalBackendEv %x."},
      {reinterpret_cast<IUnknown**>(&m_pBackendInterface.p), __uuidof(VyKSalBackendInterface),
       __uuidof(IVyKSalBackendInterface),
       "CVyKSalServer::CreateBackendComponents: An error occurred when attempting to create the VyKSalBackendInterface "
       "%x."},
      {reinterpret_cast<IUnknown**>(&m_pBackendScriptsConfig.p), __uuidof(VyKSalBackendScriptsConfig),
       __uuidof(IVyKSalBackendScriptsConfig),
       "CVyKSalServer::CreateBackendComponents: An error occurred when attempting to create the "
       "VyKSalBackendScriptsConfig %x."},
      {reinterpret_cast<IUnknown**>(&m_pBackendAuth.p), __uuidof(VyKSalBackendAuth), __uuidof(IVyKSalBackendAuth),
       "CVyKSalServer::CreateBackendComponents:   Unable to create instance of Sal Backend Auth component: HRESULT %x."},
  };
  HRESULT hr = S_OK;
  for (const Step& s : steps) {
    // A member that is already filled is kept, so a repeated call creates only what is absent.
    // With all of them filled the result is S_OK.
    if (*s.member != nullptr) continue;
    hr = ::CoCreateInstance(s.clsid, nullptr, framework::kAnyServerContext, s.iid, reinterpret_cast<void**>(s.member));
    if (FAILED(hr)) {
      *s.member = nullptr;
      if (CFenwithModuleBase* module = FenwithModule()) module->TraceA(eCatError, s.message, hr);
      return hr;
    }
  }
  return hr;
}

// Looks for a domain controller and asks it for its server information. Finding no controller
// counts as S_OK; S_FALSE means one was found but the query failed. The information itself is not
// kept.
HRESULT CVyKSalServer::bIsDCVersionNT() {
  LPBYTE name = nullptr;
  NET_API_STATUS status = ::NetGetDCName(nullptr, nullptr, &name);
  if (status != NERR_Success) {
    Trace(eCatWarning, "CVyKSalServer::bIsDCVersionNT: Could not find the primary domain controller for the domain");
    // The primary controller may be absent while another one answers, so any controller is tried
    // before giving up.
    status = ::NetGetAnyDCName(nullptr, nullptr, &name);
    if (status != NERR_Success) {
      Trace(eCatWarning,
            "CVyKSalServer::bIsDCVersionNT: Could not find any domain controller for the domain, defaulting to "
            "non-NT domain");
      return S_OK;
    }
  }
  LPBYTE info = nullptr;
  // The name was allocated by the network API and is needed only for this call, so it is freed
  // right after it, whatever the status. A successful query allocates a second buffer, freed
  // further down.
  status = ::NetServerGetInfo(reinterpret_cast<LPWSTR>(name), 101, &info);
  ::NetApiBufferFree(name);
  if (status != NERR_Success) {
    if (CFenwithModuleBase* module = FenwithModule())
      module->TraceA(eCatError,
                     "CVyKSalServer::bIsDCVersionNT: Unable to retrieve to information on Domain Controller. Call to "
                     "NetServerGetInfo failed with error status %d.",
                     static_cast<int>(status));
    return S_FALSE;
  }
  ::NetApiBufferFree(info);
  return S_OK;
}

// Fills user from two functions of a library loaded at run time. A library or function that is
// absent is not an error: the result is S_OK and user stays as passed in. A function that is there
// but reports failure gives E_FAIL, which makes FinalConstruct fail too.
HRESULT CVyKSalServer::GetCurrentUserIdentification(KalvornWindowsUser& user) {
  DWORD lastError = 0;
  HMODULE library = nullptr;
  try {
    std::u16string first;
    {
      std::lock_guard<std::mutex> lock(g_stateLock);
      // The name is copied so that the library is loaded without holding the lock.
      first = g_gavrelName;
    }
    library = ::LoadLibraryW(first.c_str());
    // The second name is tried only when the first library does not load.
    if (library == nullptr) library = ::LoadLibraryW(u"GavrelD.dll");
    if (library == nullptr) {
      Trace(eCatVerbose, "CVyKSalServer::GetCurrentUserIdentification: Can't load Gavrel.dll");
      return S_OK;
    }
    using NameFunction = int (*)(char*, DWORD*);
    auto getLogon = reinterpret_cast<NameFunction>(reinterpret_cast<void*>(::GetProcAddress(library, "GetLogonName")));
    auto getDomain = reinterpret_cast<NameFunction>(reinterpret_cast<void*>(::GetProcAddress(library, "GetDomainName")));
    if (getLogon == nullptr || getDomain == nullptr) {
      Trace(eCatVerbose,
            "CVyKSalServer::GetCurrentUserIdentification: Can't find  GetLogonName or GetDomainName functions");
      ::FreeLibrary(library);
      return S_OK;
    }
    std::string logon(257, '\0'), domain(5000, '\0');
    // These tell the library how much room each buffer has, so they must match the sizes of the
    // strings above.
    DWORD logonSize = 257, domainSize = 5000;
    if (!getLogon(logon.data(), &logonSize)) {
      // Read immediately after the failed call, because building and throwing the exception may
      // run other system calls that overwrite the value.
      lastError = ::GetLastError();
      throw util::runtime_errorh("CVyKSalServer::GetCurrentUserIdentification Call to GetLogonName has failed.",
                                 E_FAIL);
    }
    if (!getDomain(domain.data(), &domainSize)) {
      lastError = ::GetLastError();
      throw util::runtime_errorh("CVyKSalServer::GetCurrentUserIdentification Call to GetDomainName has failed.",
                                 E_FAIL);
    }
    // The texts end at their terminator, whatever size the library reported.
    user.logon = zek::Utf8ToUtf16(logon.c_str());
    user.domain = zek::Utf8ToUtf16(domain.c_str());
    ::FreeLibrary(library);
    return S_OK;
  } catch (const util::com_exception& e) {
    // The handle is null when the failure came before a library was loaded. Otherwise this
    // balances the load, just as the normal exits do.
    if (library) ::FreeLibrary(library);
    if (CFenwithModuleBase* module = FenwithModule())
      module->TraceA(eCatError, "%s: Failed to determine current user identification: %s. Last Error: %x.",
                     "CVyKSalServer::GetCurrentUserIdentification", e.what(), lastError);
    return e.hresult();
  } catch (...) {
    if (library) ::FreeLibrary(library);
    if (CFenwithModuleBase* module = FenwithModule())
      module->TraceA(eCatError, "%s: Failed to determine current user identification: Unknown Error.",
                     "CVyKSalServer::GetCurrentUserIdentification");
    return E_FAIL;
  }
}

// ---------------------------------------------------------------------------
// Internal operations

HRESULT CVyKSalServer::GetDatabaseSal(IKalvornDatabase** oppSalDatabase) {
  // On success the caller receives its own reference and must release it. When the database is
  // absent, the caller's pointer has been set to null before E_POINTER is returned.
  CFenwithModuleBase* module = FenwithModule();
  if (oppSalDatabase == nullptr)
    return module->ErrorA(E_INVALIDARG, __uuidof(IVyKSalServer), "CVyKSalServer::GetDatabaseSal", "%s",
                          "Invalid pointer oppSalDatabase. Null pointer.");
  *oppSalDatabase = nullptr;
  if (!m_pDatabaseSal)
    return module->ErrorA(E_POINTER, __uuidof(IVyKSalServer), "CVyKSalServer::GetDatabaseSal", "%s",
                          "Invalid pointer pDatabaseSal_. Null pointer.");
  *oppSalDatabase = m_pDatabaseSal;
  (*oppSalDatabase)->AddRef();
  return S_OK;
}

// This and the three getters below share one contract: the assignment adds a reference for the
// caller and drops what its pointer held before. S_OK comes back even when the member is empty, so
// callers must test the pointer.
HRESULT CVyKSalServer::GetBackendPacs(ATL::CComPtr<IVyKSalBackendPacs>& backend) {
  backend = m_pBackendPacs;
  return S_OK;
}
HRESULT CVyKSalServer::GetBackendDb(ATL::CComPtr<IVyKSalBackendDb>& backend) {
  backend = m_pBackendDb;
  return S_OK;
}
HRESULT CVyKSalServer::GetBackendDiagramDb(ATL::CComPtr<IVyKSalBackendDiagramDb>& backend) {
  backend = m_pBackendDiagramDb;
  return S_OK;
}
HRESULT CVyKSalServer::GetBackendAuth(ATL::CComPtr<IVyKSalBackendAuth>& backend) {
  backend = m_pBackendAuth;
  return S_OK;
}

// Queues nothing itself: it hands the caller the notification interface through which events are
// raised. S_OK with an empty pointer means there is nobody to notify, so callers must test the
// pointer.
HRESULT CVyKSalServer::QueueAsyncEvent(ATL::CComPtr<IVyKSalAsyncNotification>& notify) {
  // Emptied first because CComPtr's address operator, used below, expects a null pointer and would
  // otherwise let the old reference be overwritten.
  notify.Release();
  if (m_pAsyncNotify == nullptr) return S_OK;  // as a notification object without the interface
  HRESULT hr = m_pAsyncNotify->QueryInterface(__uuidof(IVyKSalAsyncNotification), reinterpret_cast<void**>(&notify));
  if (hr == E_NOINTERFACE) {
    notify.Release();
    return S_OK;
  }
  // Failures other than a lacking interface leave as a CAtlException and not as a return value, so
  // callers need a handler.
  if (FAILED(hr)) ATL::AtlThrow(hr);
  return S_OK;
}

// Looks in the cache only and never reads the database. S_OK is a hit and S_FALSE a miss; both
// pass SUCCEEDED, so test exists. The raw pointer in *record comes from *handle, so keep the
// handle while using it.
HRESULT CVyKSalServer::StudyExistsInCache(LONG id, bool* exists, CVyKStudyAuto** record,
                                          KalvornRecordHandle<CVyKStudyAuto>* handle) {
  if (id <= 0 || record == nullptr || handle == nullptr || exists == nullptr) {
    Trace(eCatError, "CVyKSalServer::StudyExistsInCache:  Invalid argument(s).");
    return E_INVALIDARG;
  }
  *record = nullptr;
  *exists = false;
  if (!m_studyCache.Find(id, *handle)) return S_FALSE;
  *record = handle->get();
  *exists = true;
  return S_OK;
}

// Same contract as StudyExistsInCache, on the patient cache. With invalid arguments the outputs
// are left untouched.
HRESULT CVyKSalServer::PatientExistsInCache(LONG id, bool* exists, CVyKPatientAuto** record,
                                            KalvornRecordHandle<CVyKPatientAuto>* handle) {
  if (id <= 0 || record == nullptr || handle == nullptr || exists == nullptr) {
    Trace(eCatError, "CVyKSalServer::PatientExistsInCache:  Invalid argument(s).");
    return E_INVALIDARG;
  }
  *record = nullptr;
  *exists = false;
  if (!m_patientCache.Find(id, *handle)) return S_FALSE;
  *record = handle->get();
  *exists = true;
  return S_OK;
}

HRESULT CVyKSalServer::AddStudyToCache(LONG id, tagVyKStudy* record, KalvornRecordHandle<CVyKStudyAuto>* handle,
                                       CVyKStudyAuto** out) {
  if (record == nullptr || handle == nullptr) return E_INVALIDARG;
  // Drops whatever entry the caller's handle still held before the cache is asked to fill it.
  handle->reset();
  HRESULT hr = m_studyCache.Add(id, *record, *handle);
  // The out pointer is optional and is written only on success; after a failure it keeps its old
  // value, so check the result first.
  if (SUCCEEDED(hr) && out) *out = handle->get();
  return hr;
}

HRESULT CVyKSalServer::AddPatientToCache(LONG id, tagVyKPatient* record,
                                         KalvornRecordHandle<CVyKPatientAuto>* handle, CVyKPatientAuto** out) {
  if (record == nullptr || handle == nullptr) return E_INVALIDARG;
  // As for studies, the caller's old entry is let go before the add.
  handle->reset();
  HRESULT hr = m_patientCache.Add(id, *record, *handle);
  if (SUCCEEDED(hr) && out) *out = handle->get();
  return hr;
}

HRESULT CVyKSalServer::UpdateStudyRecord(LONG id, const tagVyKStudy& record) { return m_studyCache.Update(id, record); }

HRESULT CVyKSalServer::UpdatePatientRecord(LONG id, const tagVyKPatient& record) {
  return m_patientCache.Update(id, record);
}

// Waits until no other thread is reading this id, then marks it busy. The mutex is held only to
// check and change the set, not during the read, so a thread reading id 7 holds up others wanting
// 7 but not one wanting 8.
CVyKSalServer::IdReads::Turn::Turn(IdReads& reads, LONG id) : reads_(reads), id_(id) {
  std::unique_lock<std::mutex> lock(reads_.m_);
  reads_.freed_.wait(lock, [&] { return reads_.busy_.count(id_) == 0; });
  reads_.busy_.insert(id_);
}

CVyKSalServer::IdReads::Turn::~Turn() {
  {
    std::lock_guard<std::mutex> lock(reads_.m_);
    reads_.busy_.erase(id_);
  }
  // Waiters for different ids share one condition variable. Waking a single one could pick a
  // thread whose id is still busy and leave the right one asleep, so all are woken and each checks
  // again.
  reads_.freed_.notify_all();
}

// Returns a record from the cache, or reads it and caches it. S_FALSE with notFound false means
// the cache answered; S_OK means a row was just read. Other success codes come from the database
// and go with notFound true. With refresh set, a cached entry is read again and updated.
template <class Auto, class Record, class Texts>
HRESULT CVyKSalServer::GetRecordWithId(CKalvornRecordCache<Auto, Record>& cache, IdReads& reads, const Texts& texts,
                                       LONG id, bool refresh, bool* notFound, Auto** record,
                                       KalvornRecordHandle<Auto>* handle) {
  // The row read from the database, freed on every way out.
  struct Row {
    // Starts zeroed, so Clear has defined fields to work on even when the read fails before
    // filling anything.
    Record r{};
    ~Row() { Auto::Clear(r); }
  };
  try {
    HRESULT result = S_FALSE;
    if (id <= 0 || record == nullptr || handle == nullptr || notFound == nullptr)
      throw util::runtime_errorh(texts.invalid, E_INVALIDARG);
    *record = nullptr;
    *notFound = false;
    // Checked before the cache, so without a database even a cached id fails with E_FAIL.
    if (!m_pDatabaseSal) throw util::runtime_errorh(texts.noDatabase, E_FAIL);

    // This first look takes no turn, so a plain hit does not wait for a read in progress.
    bool exists = cache.Find(id, *handle);
    if (exists && !refresh) {
      *record = handle->get();
      return result;
    }
    // Reads of one id and what they put in the cache follow one another, so an
    // older row never replaces a newer one; a miss answered meanwhile is not
    // read again. Reads of other ids go on.
    IdReads::Turn reading(reads, id);
    // Looks again, as the entry may have arrived during the wait. If two threads both miss id 7,
    // the first reads and adds it; the second then finds it here and returns S_FALSE without a
    // read. For a refresh, this answer decides between adding and updating below.
    exists = cache.Find(id, *handle);
    if (exists && !refresh) {
      *record = handle->get();
      return result;
    }
    // Declared after the turn, so it is destroyed first: the row is cleared while the id is still
    // marked busy.
    Row row;
    result = ReadRow(m_pDatabaseSal, m_bstrConnectionParameters, id, row.r);
    // A failed read leaves *record null even when the handle already holds a cached entry.
    util::ThrowIfFailed(result, texts.readFailed);
    if (!exists) {
      // Only S_OK means a row was delivered. Another success code, such as S_FALSE, adds nothing
      // to the cache and is reported through notFound.
      if (result == S_OK) {
        util::ThrowIfFailed(cache.Add(id, row.r, *handle), texts.addFailed);
        // An add that reports success without giving a handle is treated as a failure, so a null
        // record is never returned as found.
        if (!*handle) throw util::runtime_errorh(texts.addFailed, E_FAIL);
        *record = handle->get();
      } else {
        *notFound = true;
      }
    } else if (result == S_OK) {
      // The handle is passed along so the cache can point it at the updated entry; *record is
      // therefore taken from it afterwards, not before.
      util::ThrowIfFailed(cache.Update(id, row.r, handle), texts.readFailed);
      *record = handle->get();
    } else {
      *notFound = true;  // the stale entry stays and is handed out
      *record = handle->get();
    }
    return result;
  } catch (const util::com_exception& e) {
    // Exceptions end here: the caller gets the carried HRESULT, or E_FAIL for an unknown one, and
    // the id's turn has already been given back by unwinding.
    if (CFenwithModuleBase* module = FenwithModule())
      module->TraceA(eCatError, "%s: Failed to retrieve cached %s Record for this %s %d: %s.", texts.source,
                     texts.title, texts.kind, id, e.what());
    return e.hresult();
  } catch (...) {
    if (CFenwithModuleBase* module = FenwithModule())
      module->TraceA(eCatError, "%s: Failed to retrieve cached %s Record for this %s %d: Unknown Error.", texts.source,
                     texts.title, texts.kind, id);
    return E_FAIL;
  }
}

HRESULT CVyKSalServer::GetStudyRecordWithId(LONG id, bool refresh, bool* notFound, CVyKStudyAuto** record,
                                            KalvornRecordHandle<CVyKStudyAuto>* handle) {
  // Studies and patients have separate caches and separate turns, so reading study 7 does not hold
  // up patient 7.
  return GetRecordWithId(m_studyCache, m_studyReads, kStudyTexts, id, refresh, notFound, record, handle);
}

HRESULT CVyKSalServer::GetPatientRecordWithId(LONG id, bool refresh, bool* notFound, CVyKPatientAuto** record,
                                              KalvornRecordHandle<CVyKPatientAuto>* handle) {
  return GetRecordWithId(m_patientCache, m_patientReads, kPatientTexts, id, refresh, notFound, record, handle);
}
