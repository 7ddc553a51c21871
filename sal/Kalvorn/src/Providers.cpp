// IVyKSalHarnReportProvider and IVyKSalStudyListProvider: the server creates
// the report database adapter, the report distributor adapter or the study
// list, connects it (report server host from the site configuration, or the
// database connection parameters) and hands it over. No server lock: the
// connection parameters are fixed after construction.
#include <Kalvorn/Server.h>
#include <Kalvorn/UserDirectory.h>
#include <Kalvorn/Users.h>

#include <VyKSalProviders.h>
#include <framework/create_running.h>
#include <framework/fenwith_module.h>

namespace {

// These ids go straight to CoCreateInstance, so the objects below are made through COM and not
// with new.
constexpr CLSID kHarnReportDb = MakeGuid("{4AACD9FF-3093-46DF-8C8E-20C1EAAE5D20}");
constexpr CLSID kHarnReportDistributor = MakeGuid("{F719CCF9-FE2D-441D-9FCF-D26133B19D1A}");
constexpr CLSID kStudyList = MakeGuid("{F2B865AF-388A-4200-A57D-5F316A01125A}");

CFenwithModuleBase* Module() { return FenwithModule(); }

// The host text of a "HarnReportServer" value: what comes before the first
// colon (empty when it begins with one); none without a colon.
bool HostOf(BSTR value, std::u16string* host) {
  // SysStringLen gives 0 for a null BSTR, so null and empty values both end up as empty text.
  std::u16string_view text(value ? value : u"", ::SysStringLen(value));
  // "reports:8080" has its colon at 7 and gives "reports"; ":8080" gives an empty host and still
  // true; "reports" alone gives false and leaves *host as it was.
  size_t colon = text.find(u':');
  if (text.empty() || colon == std::u16string_view::npos) return false;
  *host = std::u16string(text.substr(0, colon));
  return true;
}

}  // namespace

// Goes from session to user, from user to login name, and from there to that user's configuration.
// S_OK comes with a host BSTR that the caller frees, S_FALSE with null when no usable value is
// set, and a failure code with null after a trace entry.
HRESULT CVyKSalServer::ReadHarnReportServerLocation(IVyKSalSession* session, BSTR* host) {
  if (host == nullptr) return E_INVALIDARG;
  *host = nullptr;
  try {
    // Thrown inside the try so that a missing session is traced like the later failures.
    if (session == nullptr) throw util::invalid_argumenth("Invalid Paramter.", E_INVALIDARG);
    ISalUserDirectory* directory = SalUserDirectory();
    ATL::CComPtr<IUnknown> user;
    HRESULT hr = directory ? directory->GetSessionUser(session, &user) : E_FAIL;
    util::ThrowIfFailed(hr, "Failed to retrieve SAL User from Session.");
    // Covers a lookup that reports success yet hands back no user, which would otherwise go on to
    // GetUserLoginName.
    if (!user) throw util::runtime_errorh("Failed to retrieve SAL User from Session.", E_FAIL);
    ATL::CComBSTR login;
    util::ThrowIfFailed(directory->GetUserLoginName(user, &login), "Failed to retrieve User Login Name.");
    ATL::CComPtr<ISalConfigSupportManager> manager = KalvornConfigManagerFor(login);
    ATL::CComBSTR family(u"servers"), name(u"HarnReportServer");
    // The family has to be loaded for this session before GetValue can look in it.
    util::ThrowIfFailed(manager->LoadConfiguration(family, session), "Unable to load service configuration for SAL.");
    ATL::CComVariant value(u"");
    // A value that cannot be read or is not text counts as not configured, so it ends in S_FALSE
    // and not in an error.
    if (manager->GetValue(family, name, 3, &value) != S_OK || value.vt != VT_BSTR) return S_FALSE;
    std::u16string text;
    if (!HostOf(value.bstrVal, &text)) return S_FALSE;
    *host = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (*host == nullptr) throw util::runtime_errorh("Out of memory.", E_OUTOFMEMORY);
    return S_OK;
  } catch (const util::com_exception& e) {
    Module()->TraceA(eCatError, "%s: %s.", "CVyKSalServer::ReadHarnReportServerLocation", e.what());
    return e.hresult();
  } catch (...) {
    // No exception may leave through a COM call, so whatever is not a com_exception becomes E_FAIL
    // here.
    Module()->TraceA(eCatError, "%s: Unknown Error Occurred.", "CVyKSalServer::ReadHarnReportServerLocation");
    return E_FAIL;
  }
}

// One report adapter: created, told its host, handed over through the asked interface.
template <class Adapter, class Connect>
static HRESULT ProvideReportModule(CVyKSalServer* server, const char* source, const char* nullOut,
                                   const CLSID& clsid, const char* createFailed, const char* locationFailed,
                                   const char* connectFailed, const char* format, const char* unknown,
                                   IVyKSalSession* session, REFIID riid, void** out, Connect connect) {
  const IID& iid = __uuidof(IVyKSalHarnReportProvider);
  if (out == nullptr) return Module()->ErrorA(E_INVALIDARG, iid, source, "%s", nullOut);
  *out = nullptr;
  // Declared outside the try and owned by CComBSTR, so the host text is freed on every way out.
  ATL::CComBSTR host;
  try {
    ATL::CComPtr<Adapter> adapter;
    util::ThrowIfFailed(::CoCreateInstance(clsid, nullptr, framework::kAnyServerContext, __uuidof(Adapter),
                                           reinterpret_cast<void**>(&adapter)),
                        createFailed);
    if (!adapter) throw util::runtime_errorh(createFailed, E_FAIL);
    // S_FALSE is a success code and leaves host null; the adapter is then asked to connect with a
    // null host.
    util::ThrowIfFailed(server->ReadHarnReportServerLocation(session, &host), locationFailed);
    // Connecting comes before QueryInterface, so *out is not filled with an adapter that failed to
    // connect.
    util::ThrowIfFailed(connect(adapter.p, host.m_str), connectFailed);
    // The caller's reference is the one QueryInterface adds; the local pointer drops its own on
    // return.
    HRESULT hr = adapter->QueryInterface(riid, out);
    util::ThrowIfFailed(hr, "Interface not supported");
    return hr;
  } catch (const util::com_exception& e) {
    // format must hold exactly one %s, which takes the message of the step that failed; unknown is
    // finished text and goes through "%s" below.
    return Module()->ErrorA(e.hresult(), iid, source, format, e.what());
  } catch (...) {
    return Module()->ErrorA(E_FAIL, iid, source, "%s", unknown);
  }
}

STDMETHODIMP CVyKSalServer::GetHarnReportDbModule(IVyKSalSession* ipSession, REFIID iRiid, void** oppHarnReportDb) {
  // The template argument sets both the interface requested from COM and the type the lambda
  // receives, so they have to match.
  return ProvideReportModule<IVyKHarnReportDb>(
      this, "CVyKSalServer::GetHarnReportDbModule", "Invalid argument oppHarnReportDb. Null pointer.", kHarnReportDb,
      "Failed to create HarnReport database module.", "Failed to obtain location of the HarnReport database server.",
      "failed to create harn report server on a host.", "Failed to retrieve HarnReport database module: %s.",
      "Failed to retrieve HarnReport database module: Unknown Error.", ipSession, iRiid, oppHarnReportDb,
      [](IVyKHarnReportDb* adapter, BSTR host) { return adapter->CreateHarnReportDbServer(nullptr, host); });
}

STDMETHODIMP CVyKSalServer::GetHarnReportDistributorModule(IVyKSalSession* ipSession, REFIID iRiid,
                                                           void** oppHarnReportDistributor) {
  return ProvideReportModule<IVyKHarnReportDistributor>(
      this, "CVyKSalServer::GetHarnReportDistributorModule",
      "Invalid argument oppHarnReportDistributor. Null pointer.", kHarnReportDistributor,
      "Failed to create HarnReport distributor module.", "Failed to obtain location of HarnReportDistributor server.",
      "failed to create harn report distributor server on a host.",
      "Failed to retrieve HarnReport distributor module: %s.",
      "Failed to retrieve HarnReport distributor module: Unknown Error.", ipSession, iRiid, oppHarnReportDistributor,
      [](IVyKHarnReportDistributor* adapter, BSTR host) {
        // This call and its interface are all that sets the distributor apart in behaviour; the
        // other arguments are its class id and messages.
        return adapter->CreateHarnReportDistributorServer(nullptr, host);
      });
}

// The session is left unnamed because the study list connects with the server's own connection
// parameters, not with a host from the user's configuration.
STDMETHODIMP CVyKSalServer::GetStudyListDbModule(IVyKSalSession*, REFIID iRiid, void** oppStudyListDb) {
  constexpr const char* source = "CVyKSalServer::GetStudyListDbModule";
  const IID& iid = __uuidof(IVyKSalStudyListProvider);
  if (oppStudyListDb == nullptr)
    return Module()->ErrorA(E_INVALIDARG, iid, source, "%s", "Invalid argument oppStudyListDb. Null pointer.");
  *oppStudyListDb = nullptr;
  try {
    ATL::CComPtr<IVyKSalStudyList> list;
    util::ThrowIfFailed(::CoCreateInstance(kStudyList, nullptr, framework::kAnyServerContext,
                                           __uuidof(IVyKSalStudyList), reinterpret_cast<void**>(&list)),
                        "Failed to create SalStudyList Db module.");
    if (!list) throw util::runtime_errorh("Failed to create SalStudyList Db module.", E_FAIL);
    // Here the caller's pointer is filled before the connection is set, the reverse of
    // ProvideReportModule, so a later failure has to take it back.
    util::ThrowIfFailed(list->QueryInterface(iRiid, oppStudyListDb), "Interface not supported");
    HRESULT hr = list->SetConnectionParameters(m_bstrConnectionParameters);
    if (FAILED(hr)) {
      // The pointer has the type named by iRiid, but every COM interface starts with IUnknown's
      // methods, so Release can be reached through that cast.
      static_cast<IUnknown*>(*oppStudyListDb)->Release();
      *oppStudyListDb = nullptr;
      // Thrown after the pointer is cleared, so the caller sees null together with the error, and
      // the catch below words the message as for the other steps.
      util::ThrowIfFailed(hr, "database connection parameters are invalid");
    }
    return hr;
  } catch (const util::com_exception& e) {
    return Module()->ErrorA(e.hresult(), iid, source, "Failed to retrieve StudyListDb module: %s.", e.what());
  } catch (...) {
    return Module()->ErrorA(E_FAIL, iid, source, "%s", "Failed to retrieve StudyListDb module: Unknown Error.");
  }
}
