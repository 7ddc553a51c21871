// The server object's steps that belong to the parts of the program which own
// the reference-data collections, the users, the authentication and the
// server configuration. Each part fills in its step here; until then a step
// does nothing (the construction goes on) or answers E_NOTIMPL where its
// result is ignored.
#include <Kalvorn/Server.h>
#include <Kalvorn/ServerRefData.h>
#include <Kalvorn/Users.h>

#include <utility>

struct CVyKSalServerParts {
  KalvornRefDataCollections refData;
  CVyKSalUserCollectionObject* users = nullptr;
};

CVyKSalUserCollectionObject* KalvornServerUsers() {
  CVyKSalServer* server = SalServer();
  return server != nullptr && server->Parts() != nullptr ? server->Parts()->users : nullptr;
}

void CVyKSalServer::ResetPartsState() {
  m_pSupportedLangs = nullptr;
  m_nSupportedLangs = 0;
  m_pAvailableLangs = nullptr;
  m_nAvailableLangs = 0;
  m_nCurrentLang = -1;
  m_nSystemPrimaryLang = -1;
  m_dwMultilingual = m_dwMultilingualKnown = m_dwResourceSwitched = 0;
  m_nPGPEnabled = 0;
  m_bPGPValid = false;
  if (m_pParts == nullptr) m_pParts = new CVyKSalServerParts();
}

// Makes and reads the context, user, facility and source collections.
HRESULT CVyKSalServer::CreateDbCollections() {
  try {
    if (m_pParts == nullptr) throw util::runtime_errorh("Failed to create Context Collection.", E_FAIL);
    KalvornRefDataCollections& refData = m_pParts->refData;
    KalvornCreateDbCollection(refData.contexts, m_bstrConnectionParameters, m_pDatabaseSal,
                              "Failed to create Context Collection.", "Failed to initialize Context Collection.");
    KalvornCreateDbCollection(m_pParts->users, m_bstrConnectionParameters, m_pDatabaseSal,
                              "Failed to create User Collection.", "Failed to initialize User Collection.");
    KalvornCreateDbCollection(refData.facilities, m_bstrConnectionParameters, m_pDatabaseSal,
                              "Failed to create Facility Collection.", "Failed to initialie Facility Collection.");
    KalvornCreateDbCollection(refData.sources, m_bstrConnectionParameters, m_pDatabaseSal,
                              "Failed to create Source Collection.", "Failed to initialize Source Collection.");
    return S_OK;
  } catch (const util::com_exception& e) {
    FenwithModule()->TraceA(eCatError, "%s: Unable to Create SAL DB Collections: %s.",
                            "CVyKSalServer::CreateDbCollections", e.what());
    return e.hresult();
  } catch (...) {
    FenwithModule()->TraceA(eCatError, "%s: Unable to Create SAL DB Collections: Unknown Error.",
                            "CVyKSalServer::CreateDbCollections");
    return E_FAIL;
  }
}

KalvornRefDataCollections* KalvornServerRefData(CVyKSalServer& server) {
  return server.Parts() ? &server.Parts()->refData : nullptr;
}

KalvornRefDataCollections::~KalvornRefDataCollections() {
  delete procedureTypes;
  delete bodyParts;
  delete contexts;
  delete diagnoses;
  delete facilities;
  delete sources;
}

// The server configuration (trace levels, backup files); its result is ignored.
HRESULT CVyKSalServer::LoadSALConfiguration() { return E_NOTIMPL; }

// One request on the authentication worker's thread.
void CVyKSalServer::HandleAuthenticationRequest(SalAuthenticationRequest&) {}

// Releases what the parts own: the language arrays, the cryptographic state,
// the ticket set and the collections.
void CVyKSalServer::ReleasePartsState() {
  for (auto [langs, count] : {std::pair{&m_pSupportedLangs, &m_nSupportedLangs},
                              std::pair{&m_pAvailableLangs, &m_nAvailableLangs}}) {
    for (int i = 0; *langs && i < *count; ++i) {
      ::SysFreeString((*langs)[i].bsCfgExt);
      ::SysFreeString((*langs)[i].bsLangDesc);
      ::SysFreeString((*langs)[i].bsLangLocale);
    }
    ::CoTaskMemFree(*langs);
    *langs = nullptr;
    *count = 0;
  }
  if (m_pParts != nullptr) delete std::exchange(m_pParts->users, nullptr);
  delete m_pParts;
  m_pParts = nullptr;
}
