#pragma once
// The configuration helper of the framework: reads values of one configuration
// family from the configuration service on behalf of a user, with the language
// rules every form shares. A derived form says where the SAL server, its session
// and the user's configuration manager come from:
//
//   class CConfigSupportHelper : public CConfigSupportHelperBase {
//     HRESULT GetSalServerAndSession(IVyKSalLocalizationServer**, IVyKSalSession**) override;
//     HRESULT InitializeConfiguration(const OLECHAR* family) override;
//     HRESULT LoadConfiguration(const OLECHAR* family) override;
//     HRESULT SaveConfiguration() override;
//   };
//
//   OLECHAR path[1024] = {};
//   helper.GetConfigString(u"WQS.VIEWER_PATH", path, 1024, u"");
//
// A key is language-dependent when the family and a fragment of the key match a
// row of ConfigLanguageDependentKeys(); such a key is asked first as
// key + "." + the user's language extension (when the user's language is not
// the system primary language), then as the plain key. The current and the
// primary language are cached once per binary, for the life of the process.
#include <atlbase.h>

#include <ConfigSupport.h>
#include <VyKSalServer.h>

#include <functional>
#include <span>
#include <string>

namespace framework {

// One row of the table of language-dependent keys.
struct ConfigLanguageKey {
  const OLECHAR* family;
  const OLECHAR* fragment;
};

// The 42 rows.
std::span<const ConfigLanguageKey> ConfigLanguageDependentKeys();
// The family equals a row's family (the locale's comparison) and the key holds
// its fragment (case-sensitive).
bool IsLanguageDependentConfigKey(const OLECHAR* family, const OLECHAR* key);
// The LCID taken when the system primary language is unknown or 0.
constexpr ULONG kDefaultPrimaryLcid = 1033;

// Forgets both process-wide language caches (tests only).
void ResetConfigLanguageCachesForTesting();

}  // namespace framework

class CConfigSupportHelperBase {
 public:
  CConfigSupportHelperBase() = default;
  CConfigSupportHelperBase(const CConfigSupportHelperBase&) = delete;
  CConfigSupportHelperBase& operator=(const CConfigSupportHelperBase&) = delete;
  // Releases the manager and the second interface, frees the family.
  virtual ~CConfigSupportHelperBase();

  // The SAL server's localization interface and the session the helper works
  // for; each with one reference for the caller.
  virtual HRESULT GetSalServerAndSession(IVyKSalLocalizationServer** oppServer, IVyKSalSession** oppSession) = 0;
  // Slot 2: (re)starts the helper on a family; the SAL server's form loads it,
  // the study store's form first re-creates what it lacks (its ReloadConfiguration).
  virtual HRESULT InitializeConfiguration(const OLECHAR* ipszFamily) = 0;
  virtual HRESULT LoadConfiguration(const OLECHAR* ipszFamily) = 0;
  virtual HRESULT SaveConfiguration() = 0;

  // Copies the value of `key` into `buffer` (`size` characters with the
  // terminator) and answers S_OK; otherwise copies `defaultText` (cut to the
  // buffer) and answers the service's code, or E_FAIL for a value that does not
  // fit or without a manager or family.
  HRESULT GetConfigString(const OLECHAR* key, OLECHAR* buffer, ULONG size, const OLECHAR* defaultText);

  // The process-wide record of the user's preferred language, or NULL when the
  // server, the session or the language cannot be had.
  tagSLangType* GetCurrentLanguage();
  // The process-wide system primary LCID, or NULL; a 0 is asked again next time.
  ULONG* GetSystemPrimaryLanguage();

  // The key as a value query asks it first: key + "." + extension for a
  // language-dependent key of a user whose language is not the primary one
  // (then *localized is true), else the key.
  std::u16string LocalizedConfigKey(const OLECHAR* key, bool* localized);

  // Asks the service for `key` (localized first, then plain) with a VARIANT
  // prepared as an empty BSTR (VT_BSTR) or left empty (VT_EMPTY). `accept` sees
  // the VARIANT of an S_OK answer and gives the query's result (S_OK to take
  // it); the VARIANT is cleared after each query. Needs a manager and a family.
  using ValueAcceptor = std::function<HRESULT(VARIANT& value)>;
  HRESULT QueryConfigValue(const OLECHAR* key, const ValueAcceptor& accept, VARTYPE prepared = VT_BSTR);

  ISalConfigSupportManager* ConfigManager() const { return m_pConfigManager; }
  const OLECHAR* Family() const { return m_bstrFamily; }

 protected:
  // Reports through this binary's module (trace and error object), or raises the
  // error object alone; the message is data, never a format. Returns hr.
  static HRESULT ReportError(HRESULT hr, const OLECHAR* source, const OLECHAR* message);
  static HRESULT ReportError(HRESULT hr, const OLECHAR* source, std::u16string_view message);

  ATL::CComPtr<ISalConfigSupportManager> m_pConfigManager;  // the user's configuration object
  ATL::CComPtr<IUnknown> m_pSecond;                         // not used by the base; released
  ATL::CComBSTR m_bstrFamily;                               // the loaded family
  LONG m_nValueScope = 3;                                   // passed to every value query
  LONG m_nSaveMode = 0;                                     // passed to the save operation
};
