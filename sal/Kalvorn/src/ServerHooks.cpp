// The server object's steps that belong to the parts of the program which own
// the reference-data collections, the users, the authentication and the
// server configuration. Each part fills in its step here; until then a step
// does nothing (the construction goes on) or answers E_NOTIMPL where its
// result is ignored.
#include <Kalvorn/Server.h>
#include <Kalvorn/Users.h>

#include "AuthState.h"
#include "ServerParts.h"

#include <utility>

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

// The diagnosis collection comes with its class.
IUnknown* CVyKSalServer::MakeDiagnosisCollection(IVyKSalSession*, HRESULT*) {
  throw util::runtime_errorh("Failed to create Diagnosis Collection.", E_FAIL);
}

// Makes and reads the context, user, facility and source collections.
HRESULT CVyKSalServer::CreateDbCollections() {
  if (m_pParts == nullptr) m_pParts = new CVyKSalServerParts();
  if (m_pParts->users == nullptr) {
    CVyKSalUserCollectionObject* users = nullptr;
    if (FAILED(CVyKSalUserCollectionObject::CreateInstance(&users)) || users == nullptr)
      throw util::runtime_errorh("Failed to create User Collection.", E_FAIL);
    m_pParts->users = users;
    util::ThrowIfFailed(users->Initialize(m_bstrConnectionParameters, m_pDatabaseSal),
                        "Failed to initialize User Collection.");
  }
  return S_OK;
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
    std::lock_guard<std::mutex> lock(m_auth->ticketsLock);
    m_auth->tickets.clear();
  }
  delete m_auth->dialog;
  m_auth->dialog = nullptr;
}
