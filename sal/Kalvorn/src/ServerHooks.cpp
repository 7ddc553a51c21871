// The server object's steps that belong to the parts of the program which own
// the reference-data collections, the users, the authentication and the
// server configuration.
#include <Kalvorn/Server.h>
#include <Kalvorn/ServerRefData.h>
#include <Kalvorn/Users.h>

#include "AuthState.h"
#include "ServerParts.h"

#include <memory>
#include <utility>

CVyKSalUserCollectionObject* KalvornServerUsers() {
  CVyKSalServer* server = SalServer();
  return server != nullptr && server->Parts() != nullptr ? server->Parts()->users : nullptr;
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

void CVyKSalServer::ResetPartsState() {
  m_pSupportedLangs = nullptr;
  m_nSupportedLangs = 0;
  m_pAvailableLangs = nullptr;
  m_nAvailableLangs = 0;
  m_nCurrentLang = -1;
  m_nSystemPrimaryLang = -1;
  m_bSupportedLangsFallback = m_bAvailableLangsFallback = false;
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

// The diagnosis collection on its first request: loaded when the site enters
// diagnoses (the setting 1), else empty. Made and read outside the server
// lock and kept under it; a failed read keeps nothing.
IUnknown* CVyKSalServer::MakeDiagnosisCollection(IVyKSalSession* session, HRESULT* result) {
  CComObjectNoDelete<CVyKSalDiagnosisCollection>* raw = nullptr;
  if (FAILED(CComObjectNoDelete<CVyKSalDiagnosisCollection>::CreateInstance(&raw)) || raw == nullptr)
    throw util::runtime_errorh("Failed to create Diagnosis Collection.", E_FAIL);
  std::unique_ptr<CComObjectNoDelete<CVyKSalDiagnosisCollection>> made(raw);
  LONG entry = 0;
  util::ThrowIfFailed(GetDiagnosisEntry(session, &entry), "Failed to get diagnosis entry.");
  *result = entry == 1 ? made->Initialize(m_bstrConnectionParameters, m_pDatabaseSal, m_pBackendDb)
                       : made->InitializeEmpty(m_bstrConnectionParameters, m_pDatabaseSal, m_pBackendDb);
  util::ThrowIfFailed(*result, "Failed to initialize Diagnosis Collection.");
  ObjectLock lock(this);
  m_pParts->refData.diagnoses = made.release();
  return static_cast<IVyKSalDiagnosisCollection*>(m_pParts->refData.diagnoses);
}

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
  delete m_pParts;
  m_pParts = nullptr;
  // The worker has stopped: its dialog control goes, the key is wiped and the
  // tickets are forgotten.
  {
    util::CXMutexLock lock(m_auth->csCrypt);
    m_auth->key.reset();
  }
  {
    std::lock_guard<std::mutex> lock(m_auth->tickets->lock);
    m_auth->tickets->set.clear();
  }
  delete m_auth->dialog;
  m_auth->dialog = nullptr;
}
