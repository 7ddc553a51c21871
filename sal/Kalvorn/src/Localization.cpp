// IVyKSalLocalizationServer: the site's languages from the interface back end,
// the user's preferred language from the database back end, and the switch of
// the server's localised strings to the current user's language (once per
// server object). Every method works under the server's language lock, not the
// server lock: the back ends read the disc's files meanwhile, and the language
// state is the only state these methods touch. The session's user is settled
// before the lock is taken.
#include <Kalvorn/Module.h>
#include <Kalvorn/Resources.h>
#include <Kalvorn/Server.h>
#include <Kalvorn/UserDirectory.h>

#include <framework/fenwith_module.h>

#include "ServerParts.h"

namespace {

CFenwithModuleBase* Module() { return FenwithModule(); }

// A copy of a language record (new strings); false when a string could not be made.
bool CopyLang(const tagSLangType& from, tagSLangType& to) {
  to.dwLcid = from.dwLcid;
  to.lVyKLangId = from.lVyKLangId;
  to.bsCfgExt = from.bsCfgExt ? ::SysAllocStringLen(from.bsCfgExt, ::SysStringLen(from.bsCfgExt)) : nullptr;
  to.bsLangDesc = from.bsLangDesc ? ::SysAllocStringLen(from.bsLangDesc, ::SysStringLen(from.bsLangDesc)) : nullptr;
  to.bsLangLocale =
      from.bsLangLocale ? ::SysAllocStringLen(from.bsLangLocale, ::SysStringLen(from.bsLangLocale)) : nullptr;
  // A null copy is a failure only where the source had a string, because null fields are copied as
  // null. After a failure some fields may already hold new strings, which the caller must release
  // with FreeLang.
  return (!from.bsCfgExt || to.bsCfgExt) && (!from.bsLangDesc || to.bsLangDesc) &&
         (!from.bsLangLocale || to.bsLangLocale);
}

// Frees the strings but not the record, which may sit inside an array. Clearing the pointers makes
// a second call on the same record harmless.
void FreeLang(tagSLangType& lang) {
  ::SysFreeString(lang.bsCfgExt);
  ::SysFreeString(lang.bsLangDesc);
  ::SysFreeString(lang.bsLangLocale);
  lang.bsCfgExt = lang.bsLangDesc = lang.bsLangLocale = nullptr;
}

// Gives the caller a record with its own strings, independent of the server's list. On failure the
// partial copy is released before the exception, so the caller's record is left with null strings.
// Strings already held by the target are overwritten, not freed.
void CopyOut(const tagSLangType& from, tagSLangType* to) {
  if (!CopyLang(from, *to)) {
    FreeLang(*to);
    throw util::runtime_errorh("Failed to allocate memory.", E_OUTOFMEMORY);
  }
}

// Returns the index of the first match, or -1 for no match, an empty list or a null one. Callers
// must test for -1 before indexing.
int FindLcid(const tagSLangType* langs, int count, ULONG lcid) {
  for (int i = 0; langs && i < count; ++i)
    if (langs[i].dwLcid == lcid) return i;
  return -1;
}

// Runs `work` under the server's language lock (one language call at a time;
// a call may make another); a com_exception is reported with its message,
// anything else with the method's catch-all text.
template <class Server, class Work>
HRESULT Guarded(Server* server, const IID& iid, const char* source, const char* catchAll, Work work) {
  CVyKSalServerParts* parts = server->Parts();
  if (parts == nullptr) return Module()->ErrorA(E_FAIL, iid, source, "%s", catchAll);
  // The mutex is recursive because guarded methods call one another: GetUserPreferredLanguage
  // calls IsMultilingualSite, which takes the same lock again on the same thread.
  std::unique_lock<std::recursive_mutex> lock(parts->languages);
  try {
    return work();
  } catch (const util::com_exception& e) {
    // The lock is given up before the error is reported, so reporting does not hold up other
    // language calls. In a nested call this releases only the inner level, and the outer method
    // still holds the lock.
    lock.unlock();
    return Module()->ErrorA(e.hresult(), iid, source, "%s", e.what());
  } catch (...) {
    lock.unlock();
    return Module()->ErrorA(E_FAIL, iid, source, "%s", catchAll);
  }
}

// Shared refusal for a null session, used before the lock is taken. The text names the parameter,
// and source tells which method was called.
HRESULT NullSession(const char16_t* source) {
  return Module()->ErrorW(E_INVALIDARG, __uuidof(IVyKSalServer), source, u"%s",
                          u"Invalid argument <ipSession>. Null pointer.");
}

// The session's user id (the database back end keys languages by it), read
// from the directory before the server lock is taken; a failure is kept and
// thrown only where the id is needed.
class SessionUserId {
 public:
  // No exception leaves the constructor. The failure is stored as a code and a text, because a
  // unilingual site or an already known language needs no user id, and the call can then still
  // succeed.
  explicit SessionUserId(IVyKSalSession* session) {
    try {
      id_ = Read(session);
    } catch (const util::com_exception& e) {
      hr_ = e.hresult();
      text_ = e.what();
    } catch (...) {
      hr_ = E_FAIL;
      text_ = "Failed to retrieve SAL User Object from the Session.";
    }
  }
  LONG Get() const {
    // Throws the stored failure, inside the caller's guarded work, where Guarded turns it into an
    // error report.
    if (FAILED(hr_)) throw util::runtime_errorh(text_, hr_);
    return id_;
  }

 private:
  static LONG Read(IVyKSalSession* session) {
    ISalUserDirectory* directory = SalUserDirectory();
    ATL::CComPtr<IUnknown> user;
    HRESULT hr = directory ? directory->GetSessionUser(session, &user) : E_FAIL;
    if (FAILED(hr) || !user) throw util::runtime_errorh("Failed to retrieve SAL User Object from the Session.", E_FAIL);
    LONG id = 0;
    util::ThrowIfFailed(directory->GetUserId(user, &id), "Failed to retrieve the user Id.");
    // An id of 0 is refused because ReadUserLcid uses 0 to mean that no user was named.
    if (id == 0) throw util::runtime_errorh("Failed to retrieve User Id from the SAL User Object.", E_FAIL);
    return id;
  }

  LONG id_ = 0;
  HRESULT hr_ = S_OK;
  std::string text_;
};

}  // namespace

// Loads one of the two language lists when it is not loaded, or when what is
// loaded was the back end's fall-back (S_FALSE with records: its read of the
// disc failed and it reads again at its next call); the back end's result when
// this call asked it, else S_OK.
static HRESULT LoadLangList(IVyKSalBackendInterface* backend, bool supported, tagSLangType** langs, int* count,
                            bool* fallback) {
  // A complete list is read once and then kept, which is also what keeps the stored indices into
  // it valid.
  if (*count != 0 && !*fallback) return S_OK;
  if (!backend) throw util::runtime_errorh("Interface Kit was not initialized.", E_FAIL);
  LONG n = 0;
  tagSLangType* array = nullptr;
  HRESULT hr = supported ? backend->GetAllSupportedLanguages(&n, &array) : backend->GetAllAvailableLanguages(&n, &array);
  if (FAILED(hr))
    throw util::runtime_errorh(supported ? "Call to GetAllSupportedLanguages failed."
                                         : "Call to GetAllAvailableLanguages failed.",
                               DISP_E_EXCEPTION);
  // The old list is replaced only when the new answer has records. After an empty answer a
  // fall-back list loaded earlier stays usable, and its flag stays set so that the next call asks
  // again.
  if (n > 0 && array != nullptr) {
    // The strings of each old record go first, then the array that holds them. The back end's
    // array is taken over without copying, so from here on the server owns it.
    for (int i = 0; *langs && i < *count; ++i) FreeLang((*langs)[i]);
    ::CoTaskMemFree(*langs);
    *langs = array;
    *count = static_cast<int>(n);
    *fallback = hr != S_OK;
  } else {
    for (LONG i = 0; array && i < n; ++i) FreeLang(array[i]);
    ::CoTaskMemFree(array);
  }
  return hr;
}

// Methods that use the available list load it through here, not through LoadLangList directly,
// because the two stored indices must be reset together with a fall-back list. Call it before
// testing an index: an index read earlier may have been cleared.
HRESULT CVyKSalServer::LoadAvailableLangs() {
  HRESULT hr = LoadLangList(m_pBackendInterface, false, &m_pAvailableLangs, &m_nAvailableLangs,
                            &m_bAvailableLangsFallback);
  // Indices are kept into a list read from the disc only.
  if (m_bAvailableLangsFallback) m_nSystemPrimaryLang = m_nCurrentLang = -1;
  return hr;
}

static HRESULT HandOutList(const tagSLangType* langs, int count, LONG* opnCount, tagSLangType** oppLangs) {
  // With a null output or an empty list nothing is written and the result is still S_OK.
  // GetSystemPrimaryLanguage relies on this when it passes two nulls just to have the list loaded.
  if (opnCount == nullptr || oppLangs == nullptr || count == 0) return S_OK;
  auto* copy = static_cast<tagSLangType*>(::CoTaskMemAlloc(sizeof(tagSLangType) * static_cast<size_t>(count)));
  if (copy == nullptr) throw util::runtime_errorh("Failed to allocate memory.", E_OUTOFMEMORY);
  for (int i = 0; i < count; ++i) {
    if (!CopyLang(langs[i], copy[i])) {
      // The loop includes record i, whose copy failed halfway and may own some strings. The
      // records after it are uninitialised and must not be touched.
      for (int j = 0; j <= i; ++j) FreeLang(copy[j]);
      ::CoTaskMemFree(copy);
      throw util::runtime_errorh("Failed to allocate memory.", E_OUTOFMEMORY);
    }
  }
  *opnCount = count;
  *oppLangs = copy;
  return S_OK;
}

STDMETHODIMP CVyKSalServer::GetAllSupportedLanguages(IVyKSalSession* ipSession, LONG* opnCount,
                                                     tagSLangType** oppLangs) {
  Module()->TraceA(eCatService, "%s", "CVyKSalServer::GetAllSupportedLanguages");
  if (ipSession == nullptr) return NullSession(u"CVyKSalServer::GetAllSupportedLanguages");
  return Guarded(this, __uuidof(IVyKSalServer), "CVyKSalServer::GetAllSupportedLanguages",
                 "Failed to get all supported languages", [&] {
                   // The outputs are cleared before the load, which may throw, so after a failed
                   // load the caller holds 0 and null.
                   if (opnCount) *opnCount = 0;
                   if (oppLangs) *oppLangs = nullptr;
                   HRESULT hr = LoadLangList(m_pBackendInterface, true, &m_pSupportedLangs, &m_nSupportedLangs,
                                                &m_bSupportedLangsFallback);
                   // The list is handed out for S_FALSE as well. The load's own result is
                   // returned, so the caller can tell a fall-back list from a complete one.
                   HandOutList(m_pSupportedLangs, m_nSupportedLangs, opnCount, oppLangs);
                   return hr;
                 });
}

// Works like GetAllSupportedLanguages, but loads through LoadAvailableLangs so that the stored
// indices are reset along with a fall-back list. Other methods also call it while they hold the
// language lock.
STDMETHODIMP CVyKSalServer::GetAllAvailableLanguages(IVyKSalSession* ipSession, LONG* opnCount,
                                                     tagSLangType** oppLangs) {
  Module()->TraceA(eCatService, "%s", "CVyKSalServer::GetAllAvailableLanguages");
  if (ipSession == nullptr) return NullSession(u"CVyKSalServer::GetAllAvailableLanguages");
  return Guarded(this, __uuidof(IVyKSalServer), "CVyKSalServer::GetAllAvailableLanguages",
                 "Failed to get all available languages", [&] {
                   if (opnCount) *opnCount = 0;
                   if (oppLangs) *oppLangs = nullptr;
                   HRESULT hr = LoadAvailableLangs();
                   HandOutList(m_pAvailableLangs, m_nAvailableLangs, opnCount, oppLangs);
                   return hr;
                 });
}

STDMETHODIMP CVyKSalServer::IsMultilingualSite(IVyKSalSession* ipSession, LONG* opbMultilingual) {
  constexpr const char* source = "CVyKSalServer::IsMultilingualSite";
  Module()->TraceA(eCatService, "%s", "CVyKSalServer::IsMultilingualSite:Entering");
  if (ipSession == nullptr) return NullSession(u"CVyKSalServer::IsMultilingualSite");
  if (opbMultilingual == nullptr)
    return Module()->ErrorA(E_POINTER, __uuidof(IVyKSalServer), source, "%s",
                            "Invalid argument <pIsMultiLing>. Null pointer.");
  *opbMultilingual = 0;
  if (!m_pBackendInterface)
    return Module()->ErrorA(E_FAIL, __uuidof(IVyKSalServer), source, "%s", "Interface Kit was not initialized.");
  return Guarded(this, __uuidof(IVyKSalServer), source, "Failed to check whether site supports multilingual or not",
                 [&]() -> HRESULT {
                   // The back end is asked until it answers once, and later calls use the stored
                   // answer.
                   if (!m_dwMultilingualKnown) {
                     Module()->TraceA(eCatVerbose, "%s",
                                      "CVyKSalServer::IsMultilingualSite: Retrieves whether site supports multilingual");
                     LONG answer = 0;
                     HRESULT hr = m_pBackendInterface->IsMultilingualSite(&answer);
                     if (FAILED(hr)) {
                       // A failure is not remembered as an answer, so the next call asks the back
                       // end again. The caller gets E_FAIL, and the back end's own code appears
                       // only in the message.
                       m_dwMultilingualKnown = 0;
                       m_dwMultilingual = 0;
                       return Module()->ErrorA(
                           E_FAIL, __uuidof(IVyKSalServer), source,
                           "Call to SAL Backend Interface Method IsMultilingualSite failed. %x.", hr);
                     }
                     m_dwMultilingual = static_cast<DWORD>(answer);
                     m_dwMultilingualKnown = 1;
                   }
                   *opbMultilingual = static_cast<LONG>(m_dwMultilingual);
                   return S_OK;
                 });
}

STDMETHODIMP CVyKSalServer::GetSystemPrimaryLanguage(IVyKSalSession* ipSession, tagSLangType* opLang) {
  constexpr const char* source = "CVyKSalServer::GetSystemPrimaryLanguage";
  Module()->TraceA(eCatService, "%s", source);
  if (ipSession == nullptr) return NullSession(u"CVyKSalServer::GetSystemPrimaryLanguage");
  if (opLang == nullptr)
    return Module()->ErrorA(E_POINTER, __uuidof(IVyKSalServer), source, "%s", "Invalid argument <opLang>. Null pointer.");
  return Guarded(this, __uuidof(IVyKSalServer), source, "Failed to get system primary language", [&]() -> HRESULT {
    // The list must be loaded before the index is tested, because loading a fall-back list resets
    // that index. The null outputs ask for the load alone, without a copy.
    if ((m_nAvailableLangs == 0 || m_bAvailableLangsFallback) &&
        FAILED(GetAllAvailableLanguages(ipSession, nullptr, nullptr)))
      throw util::runtime_errorh("Call to GetAllAvailableLanguages method failed", E_FAIL);
    if (m_nSystemPrimaryLang < 0) {
      if (!m_pBackendInterface) throw util::runtime_errorh("Interface Kit was not initialized.", E_FAIL);
      Module()->TraceA(eCatVerbose, "%s",
                       "CVyKSalServer::GetSystemPrimaryLanguage: Read system primary language from interface config");
      ULONG lcid = 0;
      HRESULT hr = m_pBackendInterface->GetSystemPrimaryLanguage(&lcid);
      util::ThrowIfFailed(hr, "Call to the backend interface GetSystemPrimaryLanguage failed");
      // S_FALSE passes ThrowIfFailed, so it is handled separately: the back end has no primary
      // language, and the caller's record is left unfilled.
      if (hr == S_FALSE) {
        Module()->TraceA(eCatWarning, "%s",
                         "CVyKSalServer::GetSystemPrimaryLanguage: Attempt was made to get the system primary language "
                         "to interface kit.");
        return S_FALSE;
      }
      // The back end gives only an LCID; the description and the other strings come from the
      // matching record in the available list.
      int index = FindLcid(m_pAvailableLangs, m_nAvailableLangs, lcid);
      if (index < 0) {
        Module()->TraceA(eCatWarning, "%s",
                         "CVyKSalServer::GetSystemPrimaryLanguage: Unable to load the system primary language index.");
        return S_FALSE;
      }
      // A fall-back list answers this call only.
      if (m_bAvailableLangsFallback) {
        CopyOut(m_pAvailableLangs[index], opLang);
        return S_OK;
      }
      // Kept only for a complete list, which is not read again, so later calls can use the index
      // without asking the back end.
      m_nSystemPrimaryLang = index;
    }
    CopyOut(m_pAvailableLangs[m_nSystemPrimaryLang], opLang);
    return S_OK;
  });
}

// Nothing about the default language is stored here: each call asks the back end for the LCID and
// looks it up in the available list. S_FALSE means that there is no default or that it is not in
// the list, and opLang is then not filled.
STDMETHODIMP CVyKSalServer::GetUnilingualDefaultLanguage(IVyKSalSession* ipSession, tagSLangType* opLang) {
  constexpr const char* source = "CVyKSalServer::GetUnilingualDefaultLanguage";
  const IID& iid = __uuidof(IVyKSalLocalizationServer);
  Module()->TraceA(eCatService, "%s", source);
  if (ipSession == nullptr) return NullSession(u"CVyKSalServer::GetUnilingualDefaultLanguage");
  if (opLang == nullptr) return Module()->ErrorA(E_POINTER, iid, source, "%s", "Invalid argument <opdwLcid>. Null pointer.");
  return Guarded(this, iid, source, "Unknown error", [&]() -> HRESULT {
    if (!m_pBackendInterface) throw util::runtime_errorh("Interface Kit was not initialized.", E_FAIL);
    Module()->TraceA(eCatVerbose, "%s",
                     "CVyKSalServer::GetUnilingualDefaultLanguage: Read the Unilingual Default LCID ..");
    ULONG lcid = 0;
    HRESULT hr = m_pBackendInterface->GetUnilingualDefaultLanguage(&lcid);
    util::ThrowIfFailed(hr, "Call to SAL Backend Interface Method GetUnilingualDefaultLanguage failed.");
    if (hr == S_FALSE) {
      Module()->TraceA(eCatWarning, "%s",
                       "CVyKSalServer::GetUnilingualDefaultLanguage: Attempt was made to Get the Unilingual Default "
                       "LCID .");
      return S_FALSE;
    }
    // The result is not needed, since a failed load throws and a fall-back list is good enough for
    // a single lookup.
    LoadAvailableLangs();
    int index = FindLcid(m_pAvailableLangs, m_nAvailableLangs, lcid);
    if (index >= 0) {
      CopyOut(m_pAvailableLangs[index], opLang);
      return S_OK;
    }
    // No record to fill: not a language.
    Module()->TraceA(eCatWarning, "CVyKSalServer::GetUnilingualDefaultLanguage: LCID %lu is not an available language.",
                     static_cast<unsigned long>(lcid));
    return S_FALSE;
  });
}

// The unilingual default LCID, or the session user's from the database (with
// the interface back end told), by whether the site is multilingual; S_FALSE
// (with a warning) when the back end has none.
static HRESULT ReadUserLcid(IVyKSalBackendInterface* interfaceKit, IVyKSalBackendDb* dbKit, bool multilingual,
                            const SessionUserId* sessionUser, LONG userId, const char* who, ULONG* lcid) {
  // A unilingual site has one language for all users, so neither the database nor the user id is
  // touched on this path.
  if (!multilingual) {
    Module()->TraceA(eCatVerbose, "CVyKSalServer::%s: Read user language from interface config", who);
    HRESULT hr = interfaceKit->GetUnilingualDefaultLanguage(lcid);
    util::ThrowIfFailed(hr, "Call to SAL Backend Interface Method GetUnilingualDefaultLanguage failed.");
    if (hr == S_FALSE)
      Module()->TraceA(eCatWarning,
                       "CVyKSalServer::%s: Attempt was made to Get the Default Language from interface config.", who);
    return hr;
  }
  Module()->TraceA(eCatVerbose, "CVyKSalServer::%s: Read user language from database.", who);
  if (!dbKit) throw util::runtime_errorh("Db Kit was not initialized.", E_FAIL);
  // An id given by the caller wins. Only for 0 is the session's user taken, and this is where a
  // stored failure to read that user is thrown.
  if (userId == 0 && sessionUser) userId = sessionUser->Get();
  HRESULT hr = dbKit->GetUserPreferredLanguage(userId, lcid);
  util::ThrowIfFailed(hr, "Call to SAL Backend Database Method GetUserPreferredLanguage failed.");
  if (hr == S_FALSE)
    Module()->TraceA(eCatWarning, "%s",
                     "CVyKSalServer::GetUserPreferredLanguage: Attempt was made to Get the User Language from "
                     "database.");
  return hr;
}

// Looks up the language of the user named by inUserId, not of the session's user. It does not
// change the stored current language or the server's strings, so asking about another user has no
// effect on later calls.
STDMETHODIMP CVyKSalServer::GetOrsine(IVyKSalSession* ipSession, LONG inUserId, tagSLangType* opLang) {
  constexpr const char* source = "CVyKSalServer::GetOrsine";
  Module()->TraceA(eCatService, "%s", source);
  if (ipSession == nullptr) return NullSession(u"CVyKSalServer::GetOrsine");
  if (inUserId == 0) return Module()->ErrorA(E_INVALIDARG, __uuidof(IVyKSalServer), source, "%s", "Invalid argument <nUserID>.");
  if (opLang == nullptr)
    return Module()->ErrorA(E_POINTER, __uuidof(IVyKSalServer), source, "%s", "Invalid argument <opLang>. Null pointer.");
  return Guarded(this, __uuidof(IVyKSalServer), source, "Failed to get user prefered language", [&]() -> HRESULT {
    if (!m_pBackendInterface) throw util::runtime_errorh("Interface Kit was not initialized.", E_FAIL);
    LONG multilingual = 0;
    // A failed check is traced and treated as a unilingual site, so the caller gets the default
    // language instead of an error.
    if (FAILED(IsMultilingualSite(ipSession, &multilingual))) {
      Module()->TraceA(eCatError, "%s", "CVyKSalServer::GetOrsine: IsMultilingualSite failed.");
      multilingual = 0;
    }
    ULONG lcid = 0;
    // The caller names the user: the session's is not needed.
    HRESULT hr = ReadUserLcid(m_pBackendInterface, m_pBackendDb, multilingual != 0, nullptr, inUserId, "GetOrsine",
                              &lcid);
    if (hr == S_FALSE) return S_FALSE;
    // An LCID of 0 stands for no language and skips the lookup, ending in the same warning and
    // S_FALSE as an LCID that is not in the list.
    if (lcid != 0) {
      LoadAvailableLangs();
      int index = FindLcid(m_pAvailableLangs, m_nAvailableLangs, lcid);
      if (index >= 0) {
        CopyOut(m_pAvailableLangs[index], opLang);
        return S_OK;
      }
    }
    Module()->TraceA(eCatWarning, "CVyKSalServer::GetOrsine: LCID %lu is not an available language.",
                     static_cast<unsigned long>(lcid));
    return S_FALSE;
  });
}

STDMETHODIMP CVyKSalServer::GetUserPreferredLanguage(IVyKSalSession* ipSession, tagSLangType* opLang) {
  constexpr const char* source = "CVyKSalServer::GetUserPreferredLanguage";
  Module()->TraceA(eCatService, "%s", source);
  if (ipSession == nullptr) return NullSession(u"CVyKSalServer::GetUserPreferredLanguage");
  if (opLang == nullptr)
    return Module()->ErrorA(E_POINTER, __uuidof(IVyKSalServer), source, "%s", "Invalid argument <opLang>. Null pointer.");
  // Read here because the user has to be settled before Guarded takes the language lock. A failure
  // is only stored and does not end the call yet.
  const SessionUserId sessionUser(ipSession);
  return Guarded(this, __uuidof(IVyKSalServer), source, "Failed to get user prefered language", [&]() -> HRESULT {
    if (!m_pBackendInterface) throw util::runtime_errorh("Interface Kit was not initialized.", E_FAIL);
    // Must come before both index tests below, since a fall-back list sets the indices to -1.
    LoadAvailableLangs();
    if (m_nSystemPrimaryLang < 0) {
      Module()->TraceA(eCatVerbose, "%s",
                       "CVyKSalServer::GetUserPreferredLanguage: Read system primary language from interface config");
      ULONG lcid = 0;
      HRESULT hr = m_pBackendInterface->GetSystemPrimaryLanguage(&lcid);
      util::ThrowIfFailed(hr, "Call to the backend interface GetSystemPrimaryLanguage failed");
      if (hr == S_FALSE) {
        Module()->TraceA(eCatWarning, "%s",
                         "CVyKSalServer::GetUserPreferredLanguage: Attempt was made to get the system primary "
                         "language to interface kit.");
        return S_FALSE;
      }
      // If the LCID is not in the list the index stays -1. That does not stop this call, and the
      // next one looks for the primary language again.
      if (!m_bAvailableLangsFallback) m_nSystemPrimaryLang = FindLcid(m_pAvailableLangs, m_nAvailableLangs, lcid);
    }
    HRESULT result = S_OK;
    // Once the current language is known it is answered from the list, without asking the database
    // or telling the interface back end again.
    if (m_nCurrentLang >= 0) {
      CopyOut(m_pAvailableLangs[m_nCurrentLang], opLang);
    } else {
      LONG multilingual = 0;
      if (FAILED(IsMultilingualSite(ipSession, &multilingual))) {
        Module()->TraceA(eCatError, "%s", "CVyKSalServer::GetUserPreferredLanguage: IsMultilingualSite failed.");
        multilingual = 0;
      }
      ULONG lcid = 0;
      result = ReadUserLcid(m_pBackendInterface, m_pBackendDb, multilingual != 0, &sessionUser, 0,
                            "GetUserPreferredLanguage", &lcid);
      if (result == S_FALSE) return S_FALSE;
      if (multilingual) {
        // On a multilingual site the interface back end is told the language before it is looked
        // up in the list. If the back end declines with S_FALSE, the call ends without filling
        // opLang or storing an index.
        HRESULT hr = m_pBackendInterface->SetKitCurrentOrsine(lcid);
        util::ThrowIfFailed(hr, "Call to the backend interface SetKitCurrentOrsine failed");
        if (hr == S_FALSE) {
          Module()->TraceA(eCatWarning, "%s",
                           "CVyKSalServer::GetUserPreferredLanguage: Attempt was made to set the User Language to "
                           "interface kit.");
          return S_FALSE;
        }
      }
      // An LCID of 0 is turned into "not found" directly, so it cannot match a record whose own
      // LCID happens to be 0.
      int index = lcid != 0 ? FindLcid(m_pAvailableLangs, m_nAvailableLangs, lcid) : -1;
      if (index < 0) {
        // No record to fill: not a language.
        Module()->TraceA(eCatWarning,
                         "CVyKSalServer::GetUserPreferredLanguage: LCID %lu is not an available language.",
                         static_cast<unsigned long>(lcid));
        return S_FALSE;
      }
      CopyOut(m_pAvailableLangs[index], opLang);
      // A fall-back list answers this call only: the next one asks again.
      if (m_bAvailableLangsFallback) return S_OK;
      // From here on later calls take the short path above. SetUserPreferredLanguage moves this
      // index when another language is chosen.
      m_nCurrentLang = index;
      result = S_OK;
    }
    // Once per server object: the server's strings follow the user's language.
    if (!m_dwResourceSwitched && m_nCurrentLang >= 0) {
      // Set before the library is loaded, so a language without a library is tried once and not
      // again on each call. In that case the strings in use stay as they are.
      m_dwResourceSwitched = 1;
      const tagSLangType& lang = m_pAvailableLangs[m_nCurrentLang];
      BSTR code = lang.bsCfgExt ? ::SysAllocStringLen(lang.bsCfgExt, ::SysStringLen(lang.bsCfgExt)) : nullptr;
      if (KalvornResourceInstance library = LoadResourceDll(code)) {
        // The module's resource instance is exchanged first, and then the strings are read from
        // the same library, so both refer to one language.
        _AtlModule.ExchangeResourceInstance(library);
        LoadResourceStrings(library);
      }
    }
    return result;
  });
}

// Stores the language in the database for the session's user and then moves the server's current
// language to it. The server's strings are not reloaded here; that switch belongs to
// GetUserPreferredLanguage.
STDMETHODIMP CVyKSalServer::SetUserPreferredLanguage(IVyKSalSession* ipSession, ULONG inLCID) {
  constexpr const char* source = "CVyKSalServer::SetUserPreferredLanguage";
  Module()->TraceA(eCatService, "%s", source);
  if (ipSession == nullptr) return NullSession(u"CVyKSalServer::SetUserPreferredLanguage");
  if (inLCID == 0) return Module()->ErrorA(E_INVALIDARG, __uuidof(IVyKSalServer), source, "%s", "Invalid argument <dwLcid>.");
  const SessionUserId sessionUser(ipSession);
  return Guarded(this, __uuidof(IVyKSalServer), source, "Failed to set user prefered language", [&]() -> HRESULT {
    // Choosing the current language again is a success without a database write. The index test
    // comes first because -1 must not be used to index the list.
    if (m_nCurrentLang >= 0 && m_pAvailableLangs[m_nCurrentLang].dwLcid == inLCID) {
      std::string code = zek::Utf16ToUtf8(zek::WideView(m_pAvailableLangs[m_nCurrentLang].bsCfgExt));
      Module()->TraceA(eCatVerbose,
                       "CVyKSalServer::SetUserPreferredLanguage:Prefered langauge %s already set to the database.",
                       code.c_str());
      return S_OK;
    }
    // Uses the answer stored by IsMultilingualSite and does not ask the back end itself. With 0
    // the call succeeds and nothing is written.
    if (m_dwMultilingual == 0) {
      Module()->TraceA(eCatVerbose, "%s", "CVyKSalServer::SetUserPreferredLanguage: Site does not support multi language");
      return S_OK;
    }
    if (!m_pBackendInterface) throw util::runtime_errorh("Interface Kit was not initialized.", E_FAIL);
    if (!m_pBackendDb) throw util::runtime_errorh("Db Kit was not initialized.", E_FAIL);
    // Throws if the session's user could not be read, before anything has been written.
    LONG userId = sessionUser.Get();
    Module()->TraceA(eCatVerbose, "%s", "CVyKSalServer::SetUserPreferredLanguage:Set user prefered language to database");
    // The database comes first: if this write fails, neither the interface back end nor the stored
    // index has changed.
    HRESULT hr = m_pBackendDb->SetUserPreferredLanguage(userId, inLCID);
    util::ThrowIfFailed(hr, "Call to SAL Backend Interface Method SetUserPreferredLanguage failed.");
    if (m_nCurrentLang < 0) {
      hr = m_pBackendInterface->SetKitCurrentOrsine(inLCID);
      util::ThrowIfFailed(hr, "Call to the backend interface SetKitCurrentOrsine failed");
    }
    LoadAvailableLangs();
    // The index moves only to a record found in a complete list. For an LCID outside the list, or
    // with a fall-back list, it keeps its value, although the database already holds the new
    // choice.
    if (int index = FindLcid(m_pAvailableLangs, m_nAvailableLangs, inLCID); index >= 0 && !m_bAvailableLangsFallback)
      m_nCurrentLang = index;
    return hr;
  });
}

// The arguments are checked inside the guarded work, so a refusal goes through the same reporting
// as a back end failure. Language ids start at 1, and both outputs are required.
STDMETHODIMP CVyKSalServer::GetUseExamDateForLang(IVyKSalSession* ipSession, LONG inLanguageId, LONG* opnUseExamDate,
                                                  BSTR* opbstrSeparator) {
  return Guarded(this, __uuidof(IVyKSalLocalizationServer), "CVyKSalServer::GetUseExamDateForLang", "Unknown error",
                 [&]() -> HRESULT {
                   if (ipSession == nullptr || inLanguageId < 1 || opnUseExamDate == nullptr ||
                       opbstrSeparator == nullptr)
                     throw util::invalid_argumenth("Invalid argument(E_POINTER)", E_POINTER);
                   *opnUseExamDate = 1;
                   *opbstrSeparator = nullptr;
                   // By now the outputs hold their defaults, 1 and a null separator, so a caller
                   // that ignores this error still reads defined values.
                   if (!m_pBackendInterface) throw util::runtime_errorh("Interface Kit was not initialized.", E_FAIL);
                   HRESULT hr = m_pBackendInterface->GetUseExamDateForLang(inLanguageId, opnUseExamDate, opbstrSeparator);
                   util::ThrowIfFailed(hr, "Call to SAL Backend Interface Method GetUseExamDateForLang failed.");
                   return hr;
                 });
}

// Follows GetUseExamDateForLang without the separator: the same argument rules, the default of 1
// set before the back end is asked, and the back end's success code passed on unchanged.
STDMETHODIMP CVyKSalServer::GetUseExamTimeForLang(IVyKSalSession* ipSession, LONG inLanguageId, LONG* opnUseExamTime) {
  return Guarded(this, __uuidof(IVyKSalLocalizationServer), "CVyKSalServer::GetUseExamTimeForLang", "Unknown error",
                 [&]() -> HRESULT {
                   if (ipSession == nullptr || inLanguageId < 1 || opnUseExamTime == nullptr)
                     throw util::invalid_argumenth("Invalid argument(E_POINTER)", E_POINTER);
                   *opnUseExamTime = 1;
                   if (!m_pBackendInterface) throw util::runtime_errorh("Interface Kit was not initialized.", E_FAIL);
                   HRESULT hr = m_pBackendInterface->GetUseExamTimeForLang(inLanguageId, opnUseExamTime);
                   util::ThrowIfFailed(hr, "Call to SAL Backend Interface Method GetUseExamTimeForLang failed.");
                   return hr;
                 });
}
