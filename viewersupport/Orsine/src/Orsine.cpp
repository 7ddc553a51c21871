// Orsine's exports. Every remembered answer and cache has its own lock, held for
// the whole fill (calls to the SAL server included). A record once handed out
// is never rewritten or freed before unload: a new answer goes into a new
// record and the old one is retired (an unchanged answer keeps the old record).
#include <atlbase.h>

#include <framework/fenwith_module.h>

#include <Quennet/Quennet.h>
#include <SalSingleUserProxy.h>
#include <VyKSalUsers.h>

#include <win32/module.h>
#include <win32/path.h>
#include <win32/text.h>

#include <Orsine/Orsine.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LoadRules.h"

// The library's trace module: nothing locks it, so it holds no trace object and
// its trace lines are written only if something ever does.
class COrsineModule : public CFenwithModuleT<ATL::CAtlDllModuleT<COrsineModule>> {};
COrsineModule _AtlModule;

namespace {

constexpr DWORD kAnyServer = 23;  // in-process server and handler, local and remote server
constexpr OLECHAR kNoSession[] = u"Unable to get Sal Server or Sal Session.";

HRESULT Report(HRESULT hr, const OLECHAR* source, const OLECHAR* text) {
  return ::RaiseCOMErrorW(hr, GUID{}, source, u"%s", text);
}

void Trace(const OLECHAR* text) { _AtlModule.TraceW(eCatError, u"%s", text); }

std::u16string_view Text(BSTR s) { return s ? std::u16string_view(s, ::SysStringLen(s)) : std::u16string_view(); }

BSTR CopyText(BSTR s, bool* ok) {
  if (!s) return nullptr;
  BSTR copy = ::SysAllocStringLen(s, ::SysStringLen(s));
  if (!copy) *ok = false;
  return copy;
}

// A language record owning its strings.
struct LangRecord {
  tagSLangType r{0, nullptr, nullptr, nullptr, -1};
  LangRecord() = default;
  LangRecord(const LangRecord&) = delete;
  LangRecord& operator=(const LangRecord&) = delete;
  ~LangRecord() { Clear(); }
  void Clear() {
    ::SysFreeString(r.bsCfgExt);
    ::SysFreeString(r.bsLangDesc);
    ::SysFreeString(r.bsLangLocale);
    r = tagSLangType{0, nullptr, nullptr, nullptr, -1};
  }
  // Takes over the strings of `from` (left without them).
  void Adopt(tagSLangType& from) {
    Clear();
    r = from;
    from.bsCfgExt = from.bsLangDesc = from.bsLangLocale = nullptr;
  }
  // All or nothing.
  bool CopyFrom(const tagSLangType& from) {
    Clear();
    bool ok = true;
    r.dwLcid = from.dwLcid;
    r.lVyKLangId = from.lVyKLangId;
    r.bsCfgExt = CopyText(from.bsCfgExt, &ok);
    r.bsLangDesc = CopyText(from.bsLangDesc, &ok);
    r.bsLangLocale = CopyText(from.bsLangLocale, &ok);
    if (!ok) Clear();
    return ok;
  }
};
using Owned = std::unique_ptr<LangRecord>;
using LangList = std::vector<Owned>;

bool SameRecord(const tagSLangType& a, const tagSLangType& b) {
  return a.dwLcid == b.dwLcid && a.lVyKLangId == b.lVyKLangId && Text(a.bsCfgExt) == Text(b.bsCfgExt) &&
         Text(a.bsLangDesc) == Text(b.bsLangDesc) && Text(a.bsLangLocale) == Text(b.bsLangLocale) &&
         (a.bsCfgExt == nullptr) == (b.bsCfgExt == nullptr) &&
         (a.bsLangDesc == nullptr) == (b.bsLangDesc == nullptr) &&
         (a.bsLangLocale == nullptr) == (b.bsLangLocale == nullptr);
}

// Every record handed out under one key, the newest last.
struct HandedOut {
  std::vector<Owned> records;
  // The record to hand out for `answer` (its strings taken over when new).
  tagSLangType* Keep(tagSLangType& answer) {
    if (!records.empty() && SameRecord(records.back()->r, answer)) {
      LangRecord drop;
      drop.Adopt(answer);
      return &records.back()->r;
    }
    records.push_back(std::make_unique<LangRecord>());
    records.back()->Adopt(answer);
    return &records.back()->r;
  }
};

struct Remembered {
  std::mutex lock;
  HandedOut handed;
  bool known = false;
};

struct LangCache {
  std::mutex lock;
  LangList records;
  bool loaded = false;
};

// The records a caller's array points into. A list asked again (the server's
// fall-back is not remembered) keeps the records when the answer is unchanged;
// a changed answer retires them: callers still hold their strings.
struct CList {
  std::mutex lock;
  LangList records;
  std::vector<LangList> retired;
  bool filled = false;
  LONG count = 0;
};

struct Count {
  std::mutex lock;
  LONG value = 0;
};

// Process-wide state, from load to unload.
Remembered g_current, g_primary;
std::mutex g_othersLock;
std::map<LONG, HandedOut> g_others;
std::mutex g_multilingualLock;
bool g_multilingual = false, g_multilingualKnown = false;
LangCache g_supported, g_available;
CList g_allC, g_availableC;
Count g_allCount, g_availableCount;

// The primary user's SAL session and the SAL server's localisation interface.
HRESULT GetSessionAndSalServer(IVyKSalSession** session, IVyKSalLocalizationServer** server) {
  constexpr const OLECHAR* kSource = u"GetSessionAndSalServer";
  if (*session) (*session)->Release();
  if (*server) (*server)->Release();
  *session = nullptr;
  *server = nullptr;
  ATL::CComPtr<IVyKSalSingleUserProxy> proxy;
  HRESULT hr = ::CoCreateInstance(__uuidof(VyKSalSingleUserProxy), nullptr, kAnyServer,
                                  __uuidof(IVyKSalSingleUserProxy), reinterpret_cast<void**>(&proxy));
  if (SUCCEEDED(hr) && !proxy) hr = E_NOINTERFACE;
  if (FAILED(hr)) return Report(hr, kSource, u"Failed to create instance of Single User Proxy.");
  ATL::CComPtr<IUnknown> user;
  hr = proxy->GetUser(__uuidof(IVyKSalUser), reinterpret_cast<void**>(&user));
  if (FAILED(hr)) return Report(hr, kSource, u"Failed to call GetUser() of VyKSalSingleUserProxy interface.");
  if (!user) {
    hr = proxy->LogOn(0, 0, 0);
    if (FAILED(hr)) return Report(hr, kSource, u"GetSalSession: Failed to LogOn through VyKSalSingleUserProxy.");
  }
  ATL::CComPtr<IVyKSalSession> ownSession;
  hr = proxy->GetSession(0, __uuidof(IVyKSalSession), reinterpret_cast<void**>(&ownSession));
  if (FAILED(hr)) return Report(hr, kSource, u"GetSalSession: Failed to retrieve SAL Session for primary user.");
  ATL::CComPtr<IVyKSalLocalizationServer> ownServer;
  hr = proxy->GetSalServer(__uuidof(IVyKSalLocalizationServer), reinterpret_cast<void**>(&ownServer));
  if (FAILED(hr)) return Report(hr, kSource, u"GetSalServer: Failed to retrieve SAL Server for primary user.");
  *session = ownSession.Detach();
  *server = ownServer.Detach();
  return hr;
}

// Session and server, or a failure when either is missing.
struct Connection {
  ATL::CComPtr<IVyKSalSession> session;
  ATL::CComPtr<IVyKSalLocalizationServer> server;
  HRESULT Open() {
    HRESULT hr = GetSessionAndSalServer(&session, &server);
    if (SUCCEEDED(hr) && (!session || !server)) hr = E_FAIL;
    return hr;
  }
};

using ListCall = HRESULT (STDMETHODCALLTYPE IVyKSalLocalizationServer::*)(IVyKSalSession*, LONG*, tagSLangType**);

// Loads the cache once the server answers S_OK (records with an empty code are
// dropped), then appends a copy of every cached record to `out`; S_FALSE when
// the records are a list the server answered with S_FALSE (not remembered).
HRESULT GetLanguages(LangCache& cache, ListCall call, const OLECHAR* source, const OLECHAR* failure,
                     LangList* out) {
  if (!out) return Report(E_POINTER, source, u"Invalid argument <pLangArray>. Null pointer.");
  std::lock_guard g(cache.lock);
  HRESULT result = S_OK;
  if (!cache.loaded) {
    Connection c;
    HRESULT hr = c.Open();
    if (FAILED(hr)) return Report(hr, source, kNoSession);
    LONG count = 0;
    tagSLangType* array = nullptr;
    hr = (c.server.p->*call)(c.session, &count, &array);
    if (FAILED(hr)) {
      for (LONG i = 0; array && i < count; ++i) LangRecord().Adopt(array[i]);
      ::CoTaskMemFree(array);
      return Report(hr, source, failure);
    }
    LangList loaded;
    for (LONG i = 0; array && i < count; ++i) {
      auto record = std::make_unique<LangRecord>();
      record->Adopt(array[i]);
      if (::SysStringLen(record->r.bsCfgExt) != 0) loaded.push_back(std::move(record));
    }
    ::CoTaskMemFree(array);
    cache.records = std::move(loaded);
    // S_FALSE: the server could not read the disc's list (or has none) and
    // answered with what it had; asked again next time.
    cache.loaded = hr == S_OK;
    result = cache.loaded ? S_OK : S_FALSE;
  }
  for (const Owned& record : cache.records) {
    auto copy = std::make_unique<LangRecord>();
    if (!copy->CopyFrom(record->r)) return Report(E_OUTOFMEMORY, source, u"Failed to allocate memory.");
    out->push_back(std::move(copy));
  }
  return result;
}

HRESULT GetAllLanguages(LangList* out) {
  return GetLanguages(g_supported, &IVyKSalLocalizationServer::GetAllSupportedLanguages, u"GetAllLanguages",
                      u"Failed to get all supported languages.", out);
}

HRESULT GetAllAvailableLanguages(LangList* out) {
  return GetLanguages(g_available, &IVyKSalLocalizationServer::GetAllAvailableLanguages, u"GetAllAvailableLanguages",
                      u"Failed to get all available languages", out);
}

using RecordCall = HRESULT (STDMETHODCALLTYPE IVyKSalLocalizationServer::*)(IVyKSalSession*, tagSLangType*);

// GetCurrentLanguage and GetSystemPrimaryLanguage: asked until the answer has a
// locale id.
tagSLangType* RememberedLanguage(Remembered& state, RecordCall call, const OLECHAR* source, bool sessionCode,
                                 const OLECHAR* failure, const OLECHAR* unexpected) {
  try {
    std::lock_guard g(state.lock);
    if (state.known) return &state.handed.records.back()->r;
    Connection c;
    HRESULT hr = c.Open();
    if (FAILED(hr)) {
      Report(sessionCode ? hr : E_FAIL, source, kNoSession);
      return nullptr;
    }
    LangRecord answer;
    hr = (c.server.p->*call)(c.session, &answer.r);
    if (FAILED(hr)) {
      Report(hr, source, failure);
      return nullptr;
    }
    tagSLangType* kept = state.handed.Keep(answer.r);
    if (kept->dwLcid != 0) state.known = true;
    return kept;
  } catch (...) {
    Trace(unexpected);
    return nullptr;
  }
}

// GetAvailableLanguagesC and GetAllLanguagesC.
bool FillCallerArray(CList& list, HRESULT (*fill)(LangList*), const OLECHAR* source, tagSLangType* array, LONG length,
                     const OLECHAR* unexpected) {
  try {
    if (!array || length == 0) {
      Report(S_OK, source, u"Invalid arguments <pLangTypeArr> and <nLangLen> . Null pointer.");
      return false;
    }
    std::lock_guard g(list.lock);
    if (!list.filled) {
      LangList records;
      HRESULT hr = fill(&records);
      if (FAILED(hr)) {
        Report(hr, source, u"Failed to get all the Available Languages");
        return false;
      }
      const bool same = records.size() == list.records.size() &&
                        std::equal(records.begin(), records.end(), list.records.begin(),
                                   [](const Owned& a, const Owned& b) { return SameRecord(a->r, b->r); });
      if (!same) {
        if (!list.records.empty()) list.retired.push_back(std::move(list.records));
        list.records = std::move(records);
      }
      list.count = static_cast<LONG>(list.records.size());
      list.filled = hr == S_OK;  // S_FALSE: asked again next time
    }
    if (length != list.count) return false;
    for (LONG i = 0; i < length; ++i) array[i] = list.records[static_cast<size_t>(i)]->r;
    return true;
  } catch (...) {
    Trace(unexpected);
    return false;
  }
}

// GetNumOfAvailableLanguages and GetNumOfAllLanguages.
LONG CountLanguages(Count& count, HRESULT (*fill)(LangList*), const OLECHAR* source, const OLECHAR* unexpected) {
  std::lock_guard g(count.lock);
  try {
    if (count.value == 0) {
      LangList records;
      HRESULT hr = fill(&records);
      if (FAILED(hr))
        Report(hr, source, u"Failed to get all the Available Languages");
      else if (hr != S_OK)
        return static_cast<LONG>(records.size());  // not remembered: asked again next time
      else
        count.value = static_cast<LONG>(records.size());
    }
  } catch (...) {
    Trace(unexpected);
  }
  return count.value;
}

bool Set(BSTR s) { return ::SysStringLen(s) != 0; }

bool SameText(BSTR a, BSTR b) { return Set(a) && Set(b) && zek::EqualsIgnoreCase(Text(a), Text(b)); }

}  // namespace

ORSINE_API bool CanLoadResourceDll() {
  OLECHAR path[4096] = {};
  ::GetModuleFileNameW(nullptr, path, 4096);
  return orsine::CanLoadFor(zek::atl::ProcessCommandLine(), path);
}

ORSINE_API bool IsMultilingualSite() {
  constexpr const OLECHAR* kSource = u"IsMultilingualSite";
  try {
    std::lock_guard g(g_multilingualLock);
    if (g_multilingualKnown) return g_multilingual;
    Connection c;
    HRESULT hr = c.Open();
    if (FAILED(hr)) {
      Report(hr, kSource, kNoSession);
      return false;
    }
    LONG answer = 0;
    hr = c.server->IsMultilingualSite(c.session, &answer);
    if (FAILED(hr)) {
      Report(hr, kSource, u"Failed to check whether Unilingual or Multilingual site.");
      return false;
    }
    g_multilingual = answer != 0;
    g_multilingualKnown = true;
    return g_multilingual;
  } catch (...) {
    Trace(u"Unexpected exception was raised trying to determine if the site is multilingual.");
    return false;
  }
}

ORSINE_API HRESULT SetUserPreferredLanguage(ULONG dwLcid) {
  constexpr const OLECHAR* kSource = u"SetUserPreferredLanguage";
  if (dwLcid == 0) return Report(E_INVALIDARG, kSource, u"Invalid argument <dwLcid>. Null value.");
  try {
    Connection c;
    HRESULT hr = c.Open();
    if (FAILED(hr)) return Report(hr, kSource, kNoSession);
    hr = c.server->SetUserPreferredLanguage(c.session, dwLcid);
    if (FAILED(hr)) return Report(hr, kSource, u"Failed to set the user's preffered language.");
    return hr;
  } catch (...) {
    Trace(u"Unexpected exception was raised setting the user preferred language.");
    return E_UNEXPECTED;
  }
}

ORSINE_API tagSLangType* GetCurrentLanguage() {
  return RememberedLanguage(g_current, &IVyKSalLocalizationServer::GetUserPreferredLanguage, u"GetCurrentLanguage",
                            false, u"Failed to get current user preferred language",
                            u"Unexpected exception was raised while getting the current language.");
}

ORSINE_API tagSLangType* GetSystemPrimaryLanguage() {
  return RememberedLanguage(g_primary, &IVyKSalLocalizationServer::GetSystemPrimaryLanguage,
                            u"GetSystemPrimaryLanguage", true, u"Failed to get System Primary Language",
                            u"Unexpected exception was raised getting the system primary language.");
}

ORSINE_API tagSLangType* GetOtherOrsine(LONG lUserId) {
  constexpr const OLECHAR* kSource = u"GetOrsine";
  try {
    std::lock_guard g(g_othersLock);
    Connection c;
    HRESULT hr = c.Open();
    if (FAILED(hr)) {
      Report(E_FAIL, kSource, kNoSession);
      return nullptr;
    }
    LangRecord answer;
    hr = c.server->GetOrsine(c.session, lUserId, &answer.r);
    if (FAILED(hr)) {
      Report(hr, kSource, u"Failed to get current user preferred language");
      return nullptr;
    }
    return g_others[lUserId].Keep(answer.r);
  } catch (...) {
    Trace(u"Unexpected exception was raised getting the other user language.");
    return nullptr;
  }
}

ORSINE_API HMODULE LoadResourceDll(LPCWSTR pszDllName) {
  if (!pszDllName) return nullptr;
  const tagSLangType* lang = GetCurrentLanguage();
  if (!lang || !Set(lang->bsCfgExt)) {
    Trace(u"Failed to load the resource dll.");
    return nullptr;
  }
  try {
    // Only a language code names the folder and only a plain file name the
    // table: what the server answers never picks a path of its own.
    const std::u16string_view code = Text(lang->bsCfgExt);
    std::optional<std::u16string> file = orsine::TableFileName(pszDllName);
    if (!orsine::IsLanguageCode(code) || !file) return nullptr;
    OLECHAR program[4096] = {};
    const DWORD n = ::GetModuleFileNameW(nullptr, program, 4096);
    if (n == 0 || n >= 4096) return nullptr;
    std::u16string folder(program, n);
    folder.resize(folder.rfind(u'/') == std::u16string::npos ? 0 : folder.rfind(u'/'));
    std::optional<std::string> path = zek::Utf16ToUtf8Exact(folder + u"/" + std::u16string(code) + u"/" + *file);
    if (!path) return nullptr;
    return zek::LoadStringTableModule(zek::ResolveExistingNoCase(*path).value_or(*path));
  } catch (...) {
    return nullptr;
  }
}

ORSINE_API bool GetAvailableLanguagesC(tagSLangType* pLangTypeArr, LONG nLangLen) {
  return FillCallerArray(g_availableC, &GetAllAvailableLanguages, u"GetAvailableLanguagesC", pLangTypeArr, nLangLen,
                         u"Unexpected exception was raised getting the available languages.");
}

ORSINE_API bool GetAllLanguagesC(tagSLangType* pLangTypeArr, LONG nLangLen) {
  return FillCallerArray(g_allC, &GetAllLanguages, u"GetAllLanguagesC", pLangTypeArr, nLangLen,
                         u"Unexpected exception was raised getting the all languages.");
}

ORSINE_API LONG GetNumOfAvailableLanguages() {
  return CountLanguages(g_availableCount, &GetAllAvailableLanguages, u"GetNumOfAvailableLanguages",
                        u"Unexpected exception was raised getting the number of all available languages.");
}

ORSINE_API LONG GetNumOfAllLanguages() {
  return CountLanguages(g_allCount, &GetAllLanguages, u"GetNumOfAllLanguages",
                        u"Unexpected exception was raised getting the number of all languages.");
}

ORSINE_API bool GetLangInfo(tagSLangType* pLangType) {
  constexpr const OLECHAR* kSource = u"GetLangInfo";
  if (!pLangType) {
    Report(E_POINTER, kSource, u"Invalid argument <pLangType>. Null pointer.");
    return false;
  }
  tagSLangType& key = *pLangType;
  // Unset keys (-1, 0, missing or empty text) match nothing.
  const bool byId = key.lVyKLangId != -1, byCode = Set(key.bsCfgExt), byLcid = key.dwLcid != 0,
             byLocale = Set(key.bsLangLocale), byDesc = Set(key.bsLangDesc);
  if (!byId && !byCode && !byLcid && !byLocale && !byDesc) return false;
  try {
    LangList available;
    HRESULT hr = GetAllAvailableLanguages(&available);
    if (FAILED(hr)) {
      Report(hr, kSource, u"Failed to get all the Available Languages");
      return false;
    }
    for (const Owned& record : available) {
      tagSLangType& r = record->r;
      const bool match = (byId && r.lVyKLangId == key.lVyKLangId) || (byCode && SameText(r.bsCfgExt, key.bsCfgExt)) ||
                         (byLcid && r.dwLcid == key.dwLcid) || (byLocale && SameText(r.bsLangLocale, key.bsLangLocale)) ||
                         (byDesc && SameText(r.bsLangDesc, key.bsLangDesc));
      if (!match) continue;
      // The matching key keeps what the caller gave; the other fields are filled
      // (the strings, taken from the copy, become the caller's).
      const bool keepId = byId && r.lVyKLangId == key.lVyKLangId;
      const bool keepCode = !keepId && byCode && SameText(r.bsCfgExt, key.bsCfgExt);
      const bool keepLcid = !keepId && !keepCode && byLcid && r.dwLcid == key.dwLcid;
      const bool keepLocale = !keepId && !keepCode && !keepLcid && byLocale && SameText(r.bsLangLocale, key.bsLangLocale);
      const bool keepDesc = !keepId && !keepCode && !keepLcid && !keepLocale;
      if (!keepId) key.lVyKLangId = r.lVyKLangId;
      if (!keepLcid) key.dwLcid = r.dwLcid;
      if (!keepCode) std::swap(key.bsCfgExt, r.bsCfgExt);
      if (!keepLocale) std::swap(key.bsLangLocale, r.bsLangLocale);
      if (!keepDesc) std::swap(key.bsLangDesc, r.bsLangDesc);
      // What the swaps put into the copy was the caller's: it stays the caller's.
      if (!keepCode) r.bsCfgExt = nullptr;
      if (!keepLocale) r.bsLangLocale = nullptr;
      if (!keepDesc) r.bsLangDesc = nullptr;
      return true;
    }
    return false;
  } catch (...) {
    return false;
  }
}
