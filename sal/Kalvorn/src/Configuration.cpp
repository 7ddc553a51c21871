// The server's own configuration, read once at the end of its construction:
// the number of backup trace files and the trace categories. It reads as the
// internal system account (ZEK_SAL_SYSTEM_LOGIN; unset, as on a disc, the
// reading ends before anything is read) through a session the server makes
// for itself: the account is never marked authenticated for clients.
#include <Kalvorn/ConfigHelper.h>
#include <Kalvorn/Server.h>
#include <Kalvorn/UserDirectory.h>
#include <Kalvorn/Users.h>

#include <framework/fenwith_module.h>
#include <win32/env.h>
#include <win32/text.h>

namespace {

// Pairs a name accepted in the TRACE.LEVELS list with its bit in the trace category mask.
struct TraceLevel {
  const char16_t* name;
  int bit;
};
constexpr TraceLevel kTraceLevels[] = {
    {u"Error", 1}, {u"Warning", 2}, {u"Event", 4}, {u"Service", 8}, {u"Verbose", 16}};
// Equals 1 + 2 + 4 + 8, which is each level in the table except Verbose.
constexpr int kDefaultTraceMask = 15;

}  // namespace

// Goes from the class factory to an IUnknown and then to the manager interface, throwing at the
// first step that fails. The result is therefore non-null whenever the function returns.
ATL::CComPtr<ISalConfigSupportManager> KalvornConfigManagerFor(BSTR login) {
  ATL::CComPtr<IConfigSupportFactory> factory;
  util::ThrowIfFailed(::CoGetClassObject(CLSID_KalvornConfigSupportFactory, CLSCTX_INPROC_SERVER, nullptr,
                                         __uuidof(IConfigSupportFactory), reinterpret_cast<void**>(&factory)),
                      "Unable to retrieve SAL Config Factory.");
  ATL::CComPtr<IUnknown> object;
  util::ThrowIfFailed(factory->CreateConfigSupportManager(login, &object), "Failed to create SAL Config Manager.");
  // Catches a factory that reports success without delivering an object, which would otherwise be
  // dereferenced on the next step.
  if (!object) throw util::runtime_errorh("Failed to create SAL Config Manager.", E_FAIL);
  ATL::CComPtr<ISalConfigSupportManager> manager;
  util::ThrowIfFailed(object->QueryInterface(__uuidof(ISalConfigSupportManager), reinterpret_cast<void**>(&manager)),
                      "Failed to create SAL Config Manager.");
  return manager;
}

// The steps depend on each other: user, session, manager, service family, then trace settings. The
// new settings are collected in a local config and applied in one call at the end, so an exception
// before that leaves the trace configuration as it was. Exceptions are traced and turned into an
// HRESULT here.
HRESULT CVyKSalServer::LoadSALConfiguration() {
  CFenwithModuleBase* module = FenwithModule();
  try {
    ISalUserDirectory* directory = SalUserDirectory();
    if (directory == nullptr || !directory->HasUserCollection())
      throw util::runtime_errorh("NULL User Collection.", E_FAIL);

    std::u16string systemLogin = zek::Utf8ToUtf16(zek::GetEnvironmentString("ZEK_SAL_SYSTEM_LOGIN").value_or(""));
    ATL::CComBSTR login(static_cast<int>(systemLogin.size()), systemLogin.data()), domain(u"");
    ATL::CComPtr<IUnknown> user;
    // An empty login skips the lookup and takes the same path as a user that was not found.
    // S_FALSE is a success code, so ThrowIfFailed lets it through and the next line has to test
    // for it.
    HRESULT hr = systemLogin.empty() ? S_FALSE
                                     : directory->FindUser(login, domain, IID_IUnknown, reinterpret_cast<void**>(&user));
    util::ThrowIfFailed(hr, "Unable to retrieve SAL User.");
    if (hr == S_FALSE || !user) throw util::runtime_errorh("Unable to retreive SAL User.", E_FAIL);
    if (!directory->IsServerUser(user)) throw util::runtime_errorh("Unable to retrieve SAL User.", E_FAIL);

    ATL::CComPtr<IVyKSalSession> session;
    util::ThrowIfFailed(directory->CreateSession(user, true, __uuidof(IVyKSalSession), reinterpret_cast<void**>(&session)),
                        "Unable to create SAL Session.");
    ATL::CComPtr<ISalConfigSupportManager> manager = KalvornConfigManagerFor(login);
    ATL::CComBSTR service(u"QXServiceConfig");
    util::ThrowIfFailed(manager->LoadConfiguration(service, session), "Unable to load service configuration for SAL.");

    FENWITH_CONFIG config{};
    // A missing module throws here, so the code below may use module without testing it again.
    util::ThrowIfFailed(module ? module->GetFenwithConfiguration(&config) : E_FAIL,
                        "Failed to get current trace configuration.");
    ATL::CComVariant files(LONG{0});
    ATL::CComBSTR filesName(u"SERVICE.MAX_NUMBER_OF_PRESERVED_LOG_FILES");
    // Only an exact S_OK with a 32-bit integer changes the backup count. Otherwise the values just
    // read from the module stay in force.
    if (manager->GetValue(service, filesName, 3, &files) == S_OK && files.vt == VT_I4) {
      module->TraceA(eCatService, "Set SAL Number of Backup Log files to %d.", static_cast<int>(files.lVal));
      config.m_bUseDefaultTraceFileConfig = FALSE;
      config.m_TraceFileConfig.m_nMaxBackupFiles = files.lVal;
    }

    // The trace levels live in another family than the file count, hence a second manager, which
    // the helper fetches for the same user and session.
    CConfigSupportHelperEx helper(u"QXSalServer", session, user);
    OLECHAR** levels = nullptr;
    int count = 0;
    int mask = kDefaultTraceMask;
    if (SUCCEEDED(helper.GetConfigVectorString(u"TRACE.LEVELS", &levels, &count, 255)) && count > 0) {
      // A configured list replaces the default instead of adding to it. "error" and "Warning" give
      // 1 | 2 = 3, while a list with no known name gives 0.
      mask = 0;
      for (int i = 0; i < count; ++i) {
        for (const TraceLevel& level : kTraceLevels) {
          // The comparison ignores case, and a name that matches no table entry is passed over
          // silently.
          if (::lstrcmpiW(levels[i], level.name) != 0) continue;
          mask |= level.bit;
          if (level.bit == 16) {
            // Verbose also raises the back end's own trace level. A failure there is only
            // reported, so the server's mask is still applied.
            HRESULT traceHr = m_pBackendPacs ? m_pBackendPacs->SetBackendTraceLevel() : E_POINTER;
            if (FAILED(traceHr))
              module->ErrorW(traceHr, __uuidof(IVyKSalServer), u"CVyKSalServer::SetBackendTraceLevel", u"%s",
                             u"Call to SetBackendTraceLevel() failed.");
          }
        }
      }
    } else {
      module->TraceA(eCatWarning, "%s",
                     "Failed to get SAL.TRACE.LEVELS configuration variable. Setting trace to default levels.");
    }
    // Runs on both branches: after a failed query levels is still null and count is 0, which the
    // function accepts.
    KalvornFreeConfigStrings(levels, count);
    config.m_nTraceCatMask = mask;
    util::ThrowIfFailed(module->SetFenwithConfiguration(&config), "Failed to configure trace system.");
    return S_OK;
  } catch (const util::com_exception& e) {
    if (module) module->TraceA(eCatError, "%s: %s.", "CVyKSalServer::LoadSALConfiguration", e.what());
    return e.hresult();
  } catch (...) {
    if (module) module->TraceA(eCatError, "%s: Unknown Error Occurred.", "CVyKSalServer::LoadSALConfiguration");
    return E_FAIL;
  }
}
