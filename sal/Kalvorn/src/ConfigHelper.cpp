/*
 * Wraps the configuration manager of one user, for one family and one session. The constructor
 * obtains the manager from the user directory and loads the family. Loading stores the family
 * name, and saving and value queries then work on that stored name, so a load has to come first.
 * String lists are handed out as task-allocator memory, which the caller gives back through
 * KalvornFreeConfigStrings. Refused arguments and missing state are mostly reported through
 * ReportError with the method's name as source.
 */
#include <Kalvorn/ConfigHelper.h>

#include <Kalvorn/UserDirectory.h>
#include <Peltrow/Peltrow.h>
#include <VyKSalServer.h>

#include <oleauto.h>
#include <win32/text.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {
constexpr CLSID kServerClass = MakeGuid("{245A886D-E775-4B78-9F3E-54905DD1943B}");
}  // namespace

// A null session or user ends construction before a manager is fetched. The object still exists,
// but with no manager its load, save and list calls answer E_FAIL. The load result is not visible
// to the creator, who learns of a failure from later calls.
CConfigSupportHelperEx::CConfigSupportHelperEx(const OLECHAR* family, IVyKSalSession* session, IUnknown* user) {
  m_nValueScope = 3;
  m_nSaveMode = 0;
  if (session == nullptr || user == nullptr) return;
  m_pSession = session;
  m_pUser = user;
  if (ISalUserDirectory* directory = SalUserDirectory())
    directory->GetUserConfiguration(user, __uuidof(ISalConfigSupportManager), reinterpret_cast<void**>(&m_pConfigManager));
  LoadConfiguration(family);
}

HRESULT CConfigSupportHelperEx::LoadConfiguration(const OLECHAR* ipszFamily) {
  constexpr const OLECHAR* source = u"CConfigSupportHelperEx::LoadConfiguration";
  if (ipszFamily == nullptr) return ReportError(E_POINTER, source, u"Config family parameter must be non-null.");
  // The family is stored before the manager is checked, because SaveConfiguration and
  // GetConfigVectorString read it from here.
  m_bstrFamily = ipszFamily;
  if (m_pConfigManager && m_pSession && m_bstrFamily) return m_pConfigManager->LoadConfiguration(m_bstrFamily, m_pSession);
  return ReportError(E_FAIL, source, u"Config manager/family does not exist.");
}

HRESULT CConfigSupportHelperEx::InitializeConfiguration(const OLECHAR* ipszFamily) {
  return LoadConfiguration(ipszFamily);
}

HRESULT CConfigSupportHelperEx::SaveConfiguration() {
  constexpr const OLECHAR* source = u"CConfigSupportHelperEx::SaveConfiguration";
  if (!m_pConfigManager || !m_bstrFamily || !m_pSession)
    return ReportError(E_FAIL, source, u"Config manager/family/session does not exist.");
  LONG type = 0;
  ISalUserDirectory* directory = SalUserDirectory();
  HRESULT hr = directory ? directory->GetSessionType(m_pSession, &type) : E_FAIL;
  // A session of this type ends here with success and nothing written. If the type cannot be read,
  // the save still goes ahead.
  if (SUCCEEDED(hr) && type == kSessionTypeShortStartUp) return hr;
  hr = m_pConfigManager->SaveConfiguration(m_nSaveMode, m_bstrFamily, m_pSession);
  if (FAILED(hr))
    return ReportError(hr, source, u"Failed to save configuration family " + std::u16string(m_bstrFamily) + u".");
  return hr;
}

HRESULT CConfigSupportHelperEx::GetSalServerAndSession(IVyKSalLocalizationServer** oppServer,
                                                       IVyKSalSession** oppSession) {
  constexpr const OLECHAR* source = u"CConfigSupportHelperEx::GetSalServerAndSession";
  if (oppServer == nullptr) return ReportError(E_POINTER, source, u"Invalid argument <pSalLocalizationServer>. Null pointer.");
  if (oppSession == nullptr) return ReportError(E_POINTER, source, u"Invalid argument <pSalSession>. Null pointer.");
  *oppServer = nullptr;
  *oppSession = nullptr;
  // The raw pointer handed out carries its own reference, which the caller must release.
  if (m_pSession) {
    *oppSession = m_pSession;
    m_pSession.p->AddRef();
  }
  HRESULT hr = ::CoCreateInstance(kServerClass, nullptr, CLSCTX_LOCAL_SERVER, __uuidof(IVyKSalLocalizationServer),
                                  reinterpret_cast<void**>(oppServer));
  if (FAILED(hr) || *oppServer == nullptr) {
    // A success code with a null pointer counts as a failure too, so a success result means a
    // usable server pointer.
    if (SUCCEEDED(hr)) hr = E_FAIL;
    return ReportError(hr, source, u"Unable to create VyKSalServer.");
  }
  return hr;
}

HRESULT CConfigSupportHelperEx::GetConfigVectorString(const OLECHAR* name, OLECHAR*** strings, int* count,
                                                      int maxLength) {
  constexpr const OLECHAR* source = u"CConfigSupportHelperBase::GetConfigVectorString";
  if (count) *count = 0;
  if (strings == nullptr || count == nullptr) return ReportError(E_FAIL, source, u"Invalid parameter passed in.");
  *strings = nullptr;
  if (!m_pConfigManager || !m_bstrFamily) return ReportError(E_FAIL, source, u"Config manager/family does not exist.");
  std::vector<std::u16string> values;
  HRESULT hr = QueryConfigValue(
      name,
      [&](VARIANT& value) -> HRESULT {
        // A single string is delivered as a list of one, so callers need not tell the two stored
        // forms apart.
        values.clear();
        if (value.vt == VT_BSTR) {
          values.emplace_back(zek::WideView(value.bstrVal));
          return S_OK;
        }
        if (value.vt != (VT_ARRAY | VT_BSTR) || value.parray == nullptr) return DISP_E_TYPEMISMATCH;
        // These starting bounds describe an empty range: if the bounds cannot be read, the loop
        // does not run and the list stays empty.
        LONG low = 0, high = -1;
        ::SafeArrayGetLBound(value.parray, 1, &low);
        ::SafeArrayGetUBound(value.parray, 1, &high);
        for (LONG i = low; i <= high; ++i) {
          BSTR item = nullptr;
          if (SUCCEEDED(::SafeArrayGetElement(value.parray, &i, &item))) {
            values.emplace_back(zek::WideView(item));
            ::SysFreeString(item);
          }
        }
        return S_OK;
      },
      VT_EMPTY);
  if (hr != S_OK) return hr;
  // With maxLength 255, keep is 254 and each buffer has 256 characters. A value of 300 characters
  // is cut to 254 and followed by two zeros. A maxLength of 1 or less yields empty strings.
  const size_t keep = maxLength > 1 ? static_cast<size_t>(maxLength - 1) : 0;
  // At least one slot is allocated, so an empty list still gives a non-null array with a count of
  // 0.
  auto* array = static_cast<OLECHAR**>(::CoTaskMemAlloc(sizeof(OLECHAR*) * std::max<size_t>(values.size(), 1)));
  if (array == nullptr) return E_OUTOFMEMORY;
  for (size_t i = 0; i < values.size(); ++i) {
    size_t size = static_cast<size_t>(std::max(maxLength, 0)) + 1;
    array[i] = static_cast<OLECHAR*>(::CoTaskMemAlloc(size * sizeof(OLECHAR)));
    if (array[i] == nullptr) {
      // Only the first i entries hold buffers at this point; the slots after them are
      // uninitialised and must not be freed.
      KalvornFreeConfigStrings(array, static_cast<int>(i));
      return E_OUTOFMEMORY;
    }
    size_t n = std::min(keep, values[i].size());
    std::copy_n(values[i].data(), n, array[i]);
    std::fill(array[i] + n, array[i] + size, u'\0');
  }
  *strings = array;
  *count = static_cast<int>(values.size());
  return S_OK;
}

// Accepts a null array, since the loop is skipped and CoTaskMemFree ignores null. The count must
// be the one delivered with the array.
void KalvornFreeConfigStrings(OLECHAR** strings, int count) {
  for (int i = 0; strings && i < count; ++i) ::CoTaskMemFree(strings[i]);
  ::CoTaskMemFree(strings);
}
