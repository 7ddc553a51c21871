/*
 * Loads and saves one configuration family through a manager that comes from the proxy's current
 * user or, when another login was given, from a server lookup by login name. The constructor gets
 * the proxy, then the manager, then loads the family, as each step needs the one before. Loading
 * and saving both take a session from the proxy for the call, and saving uses the family name last
 * passed to LoadConfiguration.
 */
#include <Brennick/ConfigSupportHelper.h>

#include <combaseapi.h>

#include <string>

namespace {
constexpr const OLECHAR* kNoManager = u"Config manager/family does not exist.";
constexpr const OLECHAR* kNoSession = u"Access Denied: unable to acquire SAL session.";
}  // namespace

CConfigSupportHelper::CConfigSupportHelper(const OLECHAR* family, const OLECHAR* otherUserLogin) {
  // Stored before CreateConfigManager runs, which picks the user by whether this is set.
  if (otherUserLogin) m_bstrOtherLogin = otherUserLogin;
  CreateProxy();
  if (!m_pProxy) return;
  CreateConfigManager();
  if (family) LoadConfiguration(family);
}

CConfigSupportHelper::~CConfigSupportHelper() = default;

void CConfigSupportHelper::CreateProxy() {
  // No proxy in the process: the helper answers defaults; nothing is reported.
  m_pProxy.Release();
  ::CoCreateInstance(__uuidof(VyKSalSingleUserProxy), nullptr, CLSCTX_INPROC_SERVER, __uuidof(IVyKSalSingleUserProxy),
                     reinterpret_cast<void**>(&m_pProxy));
}

void CConfigSupportHelper::CreateConfigManager() {
  // Dropped first, so a failed attempt leaves no manager rather than the previous one.
  m_pConfigManager.Release();
  ISalConfigSupportManager* manager = nullptr;
  const HRESULT hr = m_bstrOtherLogin ? GetConfigSupportForOtherUser(m_bstrOtherLogin, &manager)
                                      : GetConfigSupportForCurrentUser(&manager);
  if (FAILED(hr) || !manager) {
    if (manager) manager->Release();
    // The lookup by login has already reported each of its own failures; the current user's
    // GetConfiguration result comes back unreported, so it is reported here.
    if (!m_bstrOtherLogin)
      ReportError(E_FAIL, u"CConfigSupportHelper::CreateConfigManager", u"Failed to create __uuidof(SalConfigSupportManager).");
    return;
  }
  // Attach takes over the reference the getter handed out, without adding a second one.
  m_pConfigManager.Attach(manager);
}

HRESULT CConfigSupportHelper::GetConfigSupportForCurrentUser(ISalConfigSupportManager** manager) {
  if (!manager)
    return ReportError(E_INVALIDARG, u"CConfigSupportHelper::GetConfigSupportForCurrentUser", u"Invalid argument passed in.");
  *manager = nullptr;
  ATL::CComPtr<IVyKSalUser> user;
  if (!m_pProxy || FAILED(m_pProxy->GetUser(__uuidof(IVyKSalUser), reinterpret_cast<void**>(&user))) || !user)
    return ReportError(E_FAIL, u"CConfigSupportHelper::GetCurrentSalUser", u"Unable to GetCurrentSalUser.");
  // Passed on unchecked: CreateConfigManager tests both the result and the pointer.
  return user->GetConfiguration(__uuidof(ISalConfigSupportManager), reinterpret_cast<void**>(manager));
}

HRESULT CConfigSupportHelper::GetConfigSupportForOtherUser(const OLECHAR* login, ISalConfigSupportManager** manager) {
  static constexpr const OLECHAR* kSource = u"CConfigSupportHelper::GetConfigSupportForOtherUser";
  if (!manager || !login) return ReportError(E_INVALIDARG, kSource, u"Invalid argument passed");
  *manager = nullptr;
  ATL::CComPtr<IVyKSalServer> server;
  HRESULT hr = ::CoCreateInstance(__uuidof(VyKSalServer), nullptr, CLSCTX_LOCAL_SERVER, __uuidof(IVyKSalServer),
                                  reinterpret_cast<void**>(&server));
  if (FAILED(hr) || !server) return ReportError(FAILED(hr) ? hr : E_FAIL, kSource, u"Unable to create VyKSalServer.");
  ATL::CComPtr<IVyKSalSession> session;
  // The session is the proxy's own, even though the configuration wanted belongs to another login.
  hr = GetSalSession(&session);
  if (FAILED(hr) || !session) return ReportError(E_FAIL, kSource, u"Unable to get Sal Session.");
  ATL::CComPtr<IVyKSalUserCollection> users;
  hr = server->GetUserCollection(session, &users);
  if (FAILED(hr) || !users) return ReportError(E_FAIL, kSource, u"Unable to get SalUserCollection.");
  ULONG count = 0;
  IUnknown** found = nullptr;
  ATL::CComBSTR name(login);
  hr = users->GetSalUsersWithLoginName(session, name, __uuidof(IVyKSalUser), &count, &found);
  // Only the first match is used, and an empty result counts as a failure. The cast relies on the
  // lookup having asked for IVyKSalUser.
  if (SUCCEEDED(hr) && count > 0 && found && found[0])
    hr = static_cast<IVyKSalUser*>(found[0])->GetConfiguration(__uuidof(ISalConfigSupportManager),
                                                                reinterpret_cast<void**>(manager));
  else
    hr = E_FAIL;
  // The array and a reference on each element belong to this method. They are released whether or
  // not GetConfiguration succeeded; the manager holds its own reference.
  for (ULONG i = 0; found && i < count; ++i)
    if (found[i]) found[i]->Release();
  CoTaskMemFree(found);
  if (FAILED(hr) || !*manager) return ReportError(E_FAIL, kSource, u"Unable to get Sal User with login name.");
  return S_OK;
}

HRESULT CConfigSupportHelper::GetSalSession(IVyKSalSession** session) {
  if (!session) return ReportError(E_INVALIDARG, u"CConfigSupportHelper::GetSalSession", u"Invalid arguments passed in");
  *session = nullptr;
  // Returned without a report, because each caller here reports a missing session under its own
  // name.
  if (!m_pProxy) return E_FAIL;
  const HRESULT hr = m_pProxy->GetSession(0, __uuidof(IVyKSalSession), reinterpret_cast<void**>(session));
  // A success code with a null session becomes E_FAIL, so S_OK means there is a session.
  return FAILED(hr) ? hr : (*session ? S_OK : E_FAIL);
}

HRESULT CConfigSupportHelper::InitializeConfiguration(const OLECHAR* family) {
  // Only a missing proxy is tried again. With a proxy but no manager, LoadConfiguration reports
  // the missing manager.
  if (!m_pProxy) {
    CreateProxy();
    if (m_pProxy) CreateConfigManager();
  }
  return LoadConfiguration(family);
}

HRESULT CConfigSupportHelper::LoadConfiguration(const OLECHAR* family) {
  static constexpr const OLECHAR* kSource = u"CConfigSupportHelper::LoadConfiguration";
  if (!family) return ReportError(E_POINTER, kSource, u"Config family parameter must be non-null.");
  // Kept before the checks below, so the name stays set for SaveConfiguration even when this load
  // fails.
  m_bstrFamily = family;
  if (!m_pConfigManager) return ReportError(E_FAIL, kSource, kNoManager);
  ATL::CComPtr<IVyKSalSession> session;
  if (FAILED(GetSalSession(&session)) || !session) return ReportError(E_FAIL, kSource, kNoSession);
  return m_pConfigManager->LoadConfiguration(m_bstrFamily, session);
}

HRESULT CConfigSupportHelper::SaveConfiguration() {
  static constexpr const OLECHAR* kSource = u"CConfigSupportHelper::SaveConfiguration";
  if (!m_pConfigManager || !m_bstrFamily) return ReportError(E_FAIL, kSource, kNoManager);
  ATL::CComPtr<IVyKSalSession> session;
  if (FAILED(GetSalSession(&session)) || !session) return ReportError(E_FAIL, kSource, kNoSession);
  LONG type = 0;
  const HRESULT typeResult = session->GetSessionType(&type);
  // A session of type 3 saves nothing and still returns success. If the type cannot be read, the
  // save goes ahead.
  if (SUCCEEDED(typeResult) && type == 3) return typeResult;
  const HRESULT hr = m_pConfigManager->SaveConfiguration(m_nSaveMode, m_bstrFamily, session);
  if (FAILED(hr)) {
    const std::u16string message =
        u"Failed to save configuration family " + std::u16string(m_bstrFamily, m_bstrFamily.Length()) + u".";
    return ReportError(hr, kSource, message);
  }
  return hr;
}

HRESULT CConfigSupportHelper::GetSalServerAndSession(IVyKSalLocalizationServer** oppServer,
                                                     IVyKSalSession** oppSession) {
  static constexpr const OLECHAR* kSource = u"CConfigSupportHelper::GetSalServerAndSession";
  if (!oppServer) return ReportError(E_POINTER, kSource, u"Invalid argument <pSalLocalizationServer>. Null pointer.");
  if (!oppSession) return ReportError(E_POINTER, kSource, u"Invalid argument <pSalSession>. Null pointer.");
  *oppServer = nullptr;
  *oppSession = nullptr;
  // Without a proxy the call succeeds with both outputs null, so S_OK alone does not promise a
  // server or a session.
  if (!m_pProxy) return S_OK;
  HRESULT hr = m_pProxy->GetSalServer(__uuidof(IVyKSalLocalizationServer), reinterpret_cast<void**>(oppServer));
  // A missing server is reported but does not end the call: the session is still fetched, and the
  // HRESULT returned is the one from GetSession.
  if (FAILED(hr) || !*oppServer) ReportError(FAILED(hr) ? hr : E_FAIL, kSource, u"Call to GetSalServer failed.");
  hr = m_pProxy->GetSession(0, __uuidof(IVyKSalSession), reinterpret_cast<void**>(oppSession));
  if (FAILED(hr) || !*oppSession) ReportError(FAILED(hr) ? hr : E_FAIL, kSource, u"Call to GetSession failed.");
  return hr;
}
