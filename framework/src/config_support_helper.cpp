/*
 * Looks up configuration values by family and key, with a per-language variant for keys that hold
 * display text. GetConfigString goes through QueryConfigValue, which has LocalizedConfigKey build
 * the name to ask for and falls back to the plain key when the language variant gives no usable
 * value. The user's language and the system's primary language come from the localization server
 * and are kept in two process-wide caches, each behind its own lock. A failed language lookup is
 * reported but does not stop the query.
 */
#include <framework/config_support_helper.h>

#include <framework/fenwith_module.h>
#include <win32/text.h>

#include <algorithm>
#include <mutex>

namespace framework {
namespace {

// Each row pairs a whole family name with a fragment that may stand anywhere in the key. A family
// with several fragments has one row for each.
constexpr ConfigLanguageKey kLanguageKeys[] = {
    {u"QXPreset", u"_NAME"},
    {u"QXPresetID", u"_NAME"},
    {u"UXE", u"Description.IconLabel"},
    {u"UXE", u"Description.Tooltip"},
    {u"UXE", u"Description.MenuLabel"},
    {u"QXViewer", u"ONLINE_HELP.LAUNCH_URL"},
    {u"QXViewer", u"WQSD.QUIT_LABEL"},
    {u"QXTextOverlays", u"TEXT.FORMAT.ACCESSION_NUMBER"},
    {u"QXTextOverlays", u"TEXT.FORMAT.ACQ_EXPOSURE"},
    {u"QXTextOverlays", u"TEXT.FORMAT.CASSETTE_SIZE"},
    {u"QXTextOverlays", u"TEXT.FORMAT.COMPRESSION_FACTOR"},
    {u"QXTextOverlays", u"TEXT.FORMAT.CONTRAST"},
    {u"QXTextOverlays", u"TEXT.FORMAT.DATA_DIAM"},
    {u"QXTextOverlays", u"TEXT.FORMAT.ECHO_NUMBER"},
    {u"QXTextOverlays", u"TEXT.FORMAT.ECHO_TIME"},
    {u"QXTextOverlays", u"TEXT.FORMAT.ES_ANATOMIC_LOCATION"},
    {u"QXTextOverlays", u"TEXT.FORMAT.ES_BODY_PART"},
    {u"QXTextOverlays", u"TEXT.FORMAT.ES_ENDOSCOPE"},
    {u"QXTextOverlays", u"TEXT.FORMAT.ES_LIGHTSOURCE"},
    {u"QXTextOverlays", u"TEXT.FORMAT.ES_LOCATION_MOD"},
    {u"QXTextOverlays", u"TEXT.FORMAT.ES_LOCATION_DISTANCE"},
    {u"QXTextOverlays", u"TEXT.FORMAT.ES_CLASSIFICATION"},
    {u"QXTextOverlays", u"TEXT.FORMAT.FILTER_VALUE"},
    {u"QXTextOverlays", u"TEXT.FORMAT.FLIP_ANGLE"},
    {u"QXTextOverlays", u"TEXT.FORMAT.GANTRY_TILT"},
    {u"QXTextOverlays", u"TEXT.FORMAT.IMAGE_NUMBER"},
    {u"QXTextOverlays", u"TEXT.FORMAT.INVERSION_TIME"},
    {u"QXTextOverlays", u"TEXT.FORMAT.NO_OF_AVG"},
    {u"QXTextOverlays", u"TEXT.FORMAT.PATIENT_DOB_AGE"},
    {u"QXTextOverlays", u"TEXT.FORMAT.PATIENT_GENDER"},
    {u"QXTextOverlays", u"TEXT.FORMAT.PATIENT_ID"},
    {u"QXTextOverlays", u"TEXT.FORMAT.RECEIVING_COIL"},
    {u"QXTextOverlays", u"TEXT.FORMAT.REP_TIME"},
    {u"QXTextOverlays", u"TEXT.FORMAT.REPETITION_TIME"},
    {u"QXTextOverlays", u"TEXT.FORMAT.SERIES_NUMBER_DCM"},
    {u"QXTextOverlays", u"TEXT.FORMAT.SERIES_NUMBER_MIN1"},
    {u"QXTextOverlays", u"TEXT.FORMAT.SLICE_THICKNESS_LOCATION"},
    {u"QXTextOverlays", u"TEXT.FORMAT.STUDY_ID"},
    {u"QXTextOverlays", u"TEXT.FORMAT.TUBE_CURRENT"},
    {u"QXTextOverlays", u"TEXT.FORMAT.TUBE_VOLTAGE"},
    {u"QXTextOverlays", u"TEXT.FORMAT.WINDOW_LEVEL_VALUE"},
    {u"QXTextOverlays", u"TEXT.FORMAT.ZOOM"},
};
// Adding or removing a row must change this number too, or the build stops.
static_assert(std::size(kLanguageKeys) == 42);

// A process-wide language record with its own lock and loaded flag.
struct LanguageCache {
  // Recursive because the server is called with the lock held: a call that comes back here on the
  // same thread does not deadlock.
  std::recursive_mutex lock;
  tagSLangType record{0, nullptr, nullptr, nullptr, -1};
  bool loaded = false;

  // The record owns its three strings. SysFreeString accepts null, so clearing a blank record, or
  // clearing twice, does no harm.
  void Clear() {
    ::SysFreeString(record.bsCfgExt);
    ::SysFreeString(record.bsLangDesc);
    ::SysFreeString(record.bsLangLocale);
    record = {0, nullptr, nullptr, nullptr, -1};
    loaded = false;
  }
  ~LanguageCache() { Clear(); }
};

LanguageCache& CurrentLanguageCache() {
  static LanguageCache cache;
  return cache;
}
LanguageCache& PrimaryLanguageCache() {
  static LanguageCache cache;
  return cache;
}

// Copies at most size - 1 characters and the terminator.
void CopyCut(OLECHAR* buffer, ULONG size, const OLECHAR* text) {
  // With no room there is nothing to write, not even a terminator. The size is capped below
  // because lstrcpynW takes a signed count.
  if (buffer == nullptr || size == 0) return;
  ::lstrcpynW(buffer, text != nullptr ? text : u"", static_cast<int>(std::min<ULONG>(size, 0x7fffffff)));
}

// A session reference; the session's interface may be only declared here, so
// it is released through its IUnknown slots.
class SessionRef {
 public:
  SessionRef() = default;
  SessionRef(const SessionRef&) = delete;
  SessionRef& operator=(const SessionRef&) = delete;
  ~SessionRef() {
    if (p_) reinterpret_cast<IUnknown*>(p_)->Release();
  }
  // Gives out the bare slot without releasing what it holds, so use it only on an empty reference,
  // as the callers here do.
  IVyKSalSession** operator&() { return &p_; }
  operator IVyKSalSession*() const { return p_; }

 private:
  IVyKSalSession* p_ = nullptr;
};

}  // namespace

std::span<const ConfigLanguageKey> ConfigLanguageDependentKeys() { return kLanguageKeys; }

// The family must match in full, the key only in part: in family QXPreset the key CT1_NAME matches
// through _NAME, while a key without that fragment does not.
bool IsLanguageDependentConfigKey(const OLECHAR* family, const OLECHAR* key) {
  if (family == nullptr || key == nullptr) return false;
  std::u16string_view keyText(key);
  for (const ConfigLanguageKey& row : kLanguageKeys)
    if (::lstrcmpW(family, row.family) == 0 && keyText.find(row.fragment) != std::u16string_view::npos) return true;
  return false;
}

// Records handed out earlier point into these caches, so their strings are freed here and must not
// be used afterwards.
void ResetConfigLanguageCachesForTesting() {
  for (LanguageCache* cache : {&CurrentLanguageCache(), &PrimaryLanguageCache()}) {
    std::lock_guard guard(cache->lock);
    cache->Clear();
  }
}

}  // namespace framework

CConfigSupportHelperBase::~CConfigSupportHelperBase() = default;

// The message travels as an argument of %s, so a percent sign in it is not read as a format.
HRESULT CConfigSupportHelperBase::ReportError(HRESULT hr, const OLECHAR* source, const OLECHAR* message) {
  if (CFenwithModuleBase* module = FenwithModule()) return module->ErrorW(hr, GUID_NULL, source, u"%s", message);
  return RaiseCOMErrorW(hr, GUID_NULL, source, u"%s", message);
}

// A view need not end in a terminator, which %s relies on, hence the copy.
HRESULT CConfigSupportHelperBase::ReportError(HRESULT hr, const OLECHAR* source, std::u16string_view message) {
  return ReportError(hr, source, std::u16string(message).c_str());
}

// The server and session are fetched before the cache is looked at, so even a loaded record is
// returned only while both can be had. The result belongs to the cache; callers must not free its
// strings.
tagSLangType* CConfigSupportHelperBase::GetCurrentLanguage() {
  static constexpr const OLECHAR* kSource = u"CConfigSupportHelperBase::GetCurrentLanguage";
  ATL::CComPtr<IVyKSalLocalizationServer> server;
  framework::SessionRef session;
  HRESULT hr = GetSalServerAndSession(&server, &session);
  if (FAILED(hr) || !server || !session) {
    ReportError(E_FAIL, kSource, u"Call to GetSalServerAndSession failed.");
    return nullptr;
  }
  framework::LanguageCache& cache = framework::CurrentLanguageCache();
  std::lock_guard guard(cache.lock);
  if (!cache.loaded) {
    // Frees whatever a failed earlier attempt may have left in the record before the server fills
    // it again.
    cache.Clear();
    hr = server->GetUserPreferredLanguage(session, &cache.record);
    if (FAILED(hr)) {
      ReportError(hr, kSource, u"Failed to get current user preferred language");
      return nullptr;
    }
    cache.loaded = true;
  }
  return &cache.record;
}

// Unlike GetCurrentLanguage, a loaded cache answers without asking for a session.
ULONG* CConfigSupportHelperBase::GetSystemPrimaryLanguage() {
  static constexpr const OLECHAR* kSource = u"GetSystemPrimaryLanguage";
  framework::LanguageCache& cache = framework::PrimaryLanguageCache();
  std::lock_guard guard(cache.lock);
  if (!cache.loaded) {
    ATL::CComPtr<IVyKSalLocalizationServer> server;
    framework::SessionRef session;
    HRESULT hr = GetSalServerAndSession(&server, &session);
    if (FAILED(hr) || !server || !session) {
      ReportError(E_FAIL, kSource, u"Unable to get Sal Server or Sal Session.");
      return nullptr;
    }
    cache.Clear();
    hr = server->GetSystemPrimaryLanguage(session, &cache.record);
    if (FAILED(hr)) {
      ReportError(hr, kSource, u"Failed to get System Primary Language");
      return nullptr;
    }
    // An id of 0 does not count as loaded: the caller gets a pointer to 0 and the next call asks
    // the server again.
    cache.loaded = cache.record.dwLcid != 0;
  }
  return &cache.record.dwLcid;
}

// With user language 1031, extension "de" and primary language 1033, CT1_NAME of family QXPreset
// becomes CT1_NAME.de. When both ids are equal, or the extension is empty, the key stays plain.
std::u16string CConfigSupportHelperBase::LocalizedConfigKey(const OLECHAR* key, bool* localized) {
  std::u16string result(key != nullptr ? key : u"");
  if (localized != nullptr) *localized = false;
  if (!framework::IsLanguageDependentConfigKey(m_bstrFamily, key)) return result;
  tagSLangType* language = GetCurrentLanguage();
  ULONG* primary = GetSystemPrimaryLanguage();
  // A failed lookup and an id of 0 both lead to the default id.
  ULONG primaryLcid = (primary != nullptr && *primary != 0) ? *primary : framework::kDefaultPrimaryLcid;
  if (language != nullptr && ::SysStringLen(language->bsCfgExt) != 0 && language->dwLcid != primaryLcid) {
    result += u'.';
    result.append(language->bsCfgExt, ::SysStringLen(language->bsCfgExt));
    if (localized != nullptr) *localized = true;
  }
  return result;
}

// Only an exact S_OK counts as found; S_FALSE from the manager skips the acceptor and is returned
// like a failure code.
HRESULT CConfigSupportHelperBase::QueryConfigValue(const OLECHAR* key, const ValueAcceptor& accept,
                                                   VARTYPE prepared) {
  if (!m_pConfigManager || !m_bstrFamily) return E_FAIL;
  auto query = [&](const std::u16string& name) {
    ATL::CComBSTR bstrName(name.c_str());
    VARIANT value;
    ::VariantInit(&value);
    // For strings the manager is handed an allocated empty BSTR instead of VT_EMPTY.
    if (prepared == VT_BSTR) {
      value.vt = VT_BSTR;
      value.bstrVal = ::SysAllocString(u"");
    }
    HRESULT hr = m_pConfigManager->GetValue(m_bstrFamily, bstrName, m_nValueScope, &value);
    // The value is cleared right after the acceptor returns, so the acceptor must copy what it
    // wants to keep.
    if (hr == S_OK) hr = accept(value);
    ::VariantClear(&value);
    return hr;
  };
  bool localized = false;
  std::u16string name = LocalizedConfigKey(key, &localized);
  HRESULT hr = query(name);
  // A localized value the acceptor refuses also leads here. The key cannot be null, since a null
  // key is never localized.
  if (hr != S_OK && localized) hr = query(std::u16string(key));
  return hr;
}

// Callers should test for S_OK, not SUCCEEDED: with any other result the buffer holds the default
// text.
HRESULT CConfigSupportHelperBase::GetConfigString(const OLECHAR* key, OLECHAR* buffer, ULONG size,
                                                  const OLECHAR* defaultText) {
  if (!m_pConfigManager || !m_bstrFamily) {
    framework::CopyCut(buffer, size, defaultText);
    return ReportError(E_FAIL, u"CConfigSupportHelperBase::GetConfigString", u"Config manager/family does not exist.");
  }
  HRESULT hr = QueryConfigValue(key, [&](VARIANT& value) -> HRESULT {
    if (value.vt != VT_BSTR) return E_FAIL;
    ULONG length = ::SysStringLen(value.bstrVal);
    // A value is never cut: a size of 8 takes 7 characters, and one of 8 is refused. The default
    // text, in contrast, is cut to fit.
    if (length >= size || buffer == nullptr) return E_FAIL;
    std::copy_n(value.bstrVal, length, buffer);
    buffer[length] = u'\0';
    return S_OK;
  });
  if (hr != S_OK) framework::CopyCut(buffer, size, defaultText);
  return hr;
}
