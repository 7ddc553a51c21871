// Interface and scripts configuration: the session and script-information
// loaders of the disc study store, the localization files reader, and fixed
// answers for what a disc does not configure.
#include <Tosharn/BackendClasses.h>
#include <Tosharn/LocalizationHelper.h>
#include <Tosharn/Report.h>

#include <framework/create_running.h>
#include <framework/util.h>

#include <string>

namespace {

// Implements two COM classes that mostly check their output pointers and then pass the call to a
// loader object, which FinalConstruct creates once and which must exist before the other methods
// run. The interface class keeps its loader in m_loader, asks a temporary LocalizationHelper about
// languages, and writes constants where it consults neither. Its argument errors go through
// InterfaceInvalid, which attaches the interface's IID. The scripts class sends its getters
// through Forward, where null arguments and loader failures become exceptions and then COM errors.
// Where a method here writes an output itself, a null pointer is refused first.
HRESULT InterfaceInvalid(const char16_t* source, const char16_t* text = u"Invalid Parameter.",
                         HRESULT hr = E_INVALIDARG) {
  return tosharn::ReportError(hr, __uuidof(IVyKSalBackendInterface), source, text);
}

constexpr const char16_t* kNullOutputs = u"Invalid output parameter(s). Null pointer(s).";

}  // namespace

// ---- interface configuration ----

HRESULT CVyKSalBackendInterface::FinalConstruct() {
  // The loader's reference is written straight into the raw p member, and later methods use
  // m_loader without testing it. That holds because ATL discards an object whose FinalConstruct
  // fails, so no client receives one without a loader. The cause is flattened to E_FAIL and is not
  // part of the trace line.
  if (FAILED(framework::CreateRunningInstance(__uuidof(VyKSessionLoader), &m_loader.p))) {
    tosharn::TraceLine(eCatError, u"%s:  Failed to create SessionInfoLoader.",
                       u"CVyKSalBackendInterface::FinalConstruct");
    return E_FAIL;
  }
  return S_OK;
}

STDMETHODIMP CVyKSalBackendInterface::InterfaceSupportsErrorInfo(REFIID riid) {
  // COM clients ask this before they trust the thread's error object. The IID compared here has to
  // stay the one that InterfaceInvalid puts into its reports. S_FALSE means no, but is still a
  // success code.
  return IsEqualGUID(riid, __uuidof(IVyKSalBackendInterface)) ? S_OK : S_FALSE;
}

STDMETHODIMP CVyKSalBackendInterface::GetActiveModalities(ULONG* opnCount, BSTR** oppbstrModalities) {
  if (opnCount == nullptr || oppbstrModalities == nullptr)
    return InterfaceInvalid(u"CVyKSalBackendInterface::GetActiveModalities:", u"Invalid Parameter(s).");
  // Once the pointers are checked, the loader's HRESULT is returned as it is, so its failures get
  // no second report here. The scripts class differs: its Forward rewrites them.
  return m_loader->GetActiveModalitiesList(opnCount, oppbstrModalities);
}

STDMETHODIMP CVyKSalBackendInterface::GetUseExamDate(LONG* opnUseExamDate, BSTR* opbstrSeperator) {
  if (opnUseExamDate == nullptr || opbstrSeperator == nullptr)
    return InterfaceInvalid(u"CVyKSalBackendInterface::GetUseExamDate:");
  return m_loader->GetUseExamDate(opnUseExamDate, opbstrSeperator);
}

STDMETHODIMP CVyKSalBackendInterface::GetUseExamTime(LONG* opnUseExamTime) {
  if (opnUseExamTime == nullptr) return InterfaceInvalid(u"CVyKSalBackendInterface::GetUseExamTime:");
  return m_loader->GetUseExamTime(opnUseExamTime);
}

STDMETHODIMP CVyKSalBackendInterface::GetSecurityLevel(LONG* opnSecurityLevel) {
  // The answer is the constant 0 and the loader is not consulted. A null pointer is the only way
  // to get an error.
  if (opnSecurityLevel == nullptr) return InterfaceInvalid(u"CVyKSalBackendInterface::GetSecurityLevel");
  *opnSecurityLevel = 0;
  return S_OK;
}

STDMETHODIMP CVyKSalBackendInterface::GetNormalAgeRange(ULONG* opnMinAge, ULONG* opnMaxAge) {
  if (opnMinAge == nullptr || opnMaxAge == nullptr)
    return InterfaceInvalid(u"CVyKSalBackendInterface::GetNormalAgeRange");
  return m_loader->GetNormalAgeRange(opnMinAge, opnMaxAge);
}

STDMETHODIMP CVyKSalBackendInterface::GetDiagnosisEntry(LONG* opnDiagnosisEntry) {
  if (opnDiagnosisEntry == nullptr) return InterfaceInvalid(u"CVyKSalBackendInterface::GetDiagnosisEntry");
  *opnDiagnosisEntry = 0;
  return S_OK;
}

// The first argument is unnamed because it cannot change the answer: each facility gives S_OK with
// a count of 0 and a null array. Callers must go by the count, not by the return code.
STDMETHODIMP CVyKSalBackendInterface::GetAllFacilitiesForCSS(BSTR, ULONG* opnCount, BSTR** oppbstrFacilities) {
  if (opnCount == nullptr || oppbstrFacilities == nullptr)
    return InterfaceInvalid(u"CVyKSalBackendInterface::GetAllFacilitiesForCSS");
  *opnCount = 0;
  *oppbstrFacilities = nullptr;
  return S_OK;
}

STDMETHODIMP CVyKSalBackendInterface::GetAllCSSForFacility(BSTR, ULONG* opnCount, BSTR** oppbstrCSS) {
  if (opnCount == nullptr || oppbstrCSS == nullptr)
    return InterfaceInvalid(u"CVyKSalBackendInterface::GetAllCSSForFacility");
  *opnCount = 0;
  *oppbstrCSS = nullptr;
  return S_OK;
}

STDMETHODIMP CVyKSalBackendInterface::GetMarkedReportedDialogDuration(double* opnDuration) {
  // The duration is fixed at 6.0 in code, so changing it means a rebuild, not a new configuration.
  if (opnDuration == nullptr) return InterfaceInvalid(u"CVyKSalBackendInterface::GetMarkedReportedDialogDuration");
  *opnDuration = 6.0;
  return S_OK;
}

STDMETHODIMP CVyKSalBackendInterface::GetAllMappedFacilities(ULONG* opnCount, BSTR** oppbstrFacilities) {
  if (opnCount == nullptr || oppbstrFacilities == nullptr)
    return InterfaceInvalid(u"CVyKSalBackendInterface::GetAllMappedFacilities");
  return m_loader->GetAllMappedFacilities(opnCount, oppbstrFacilities);
}

STDMETHODIMP CVyKSalBackendInterface::GetInstitutionName(BSTR* opbstrInstitutionName) {
  if (opbstrInstitutionName == nullptr) return InterfaceInvalid(u"CVyKSalBackendInterface::GetInstitutionName");
  return m_loader->GetInstitutionName(opbstrInstitutionName);
}

STDMETHODIMP CVyKSalBackendInterface::GetStudyPriorityDescription(StudyPriorityEnum iStudyPriority,
                                                                  BSTR* opbstrStudyPriorityDescription) {
  if (opbstrStudyPriorityDescription == nullptr)
    return InterfaceInvalid(u"CVyKSalBackendInterface::GetStudyPriorityDescription");
  // The enum's numeric value is the index, so the order of the names is part of the contract, and
  // the bound 5 in the lookup has to match the number of entries.
  static constexpr const char16_t* kNames[] = {u"Routine", u"Low", u"Medium", u"High", u"Stat"};
  // Compared unsigned: negative values are unknown too.
  const auto value = static_cast<uint32_t>(iStudyPriority);
  // For example, 4 gives "Stat" and 5 gives "Unknown", while -1 becomes 4294967295 when cast and
  // so also fails the test instead of indexing before the table.
  BSTR name = SysAllocString(value < 5 ? kNames[value] : u"Unknown");
  // The string is allocated before the output is touched, so a failed allocation leaves the
  // caller's variable unchanged. On success the caller owns the BSTR and frees it with
  // SysFreeString.
  if (name == nullptr) return E_OUTOFMEMORY;
  *opbstrStudyPriorityDescription = name;
  return S_OK;
}

STDMETHODIMP CVyKSalBackendInterface::IsEnabledPGPFeature(LONG* opbValue) {
  // The no is given twice, as FALSE in the output and as S_FALSE in the return code. SUCCEEDED
  // accepts S_FALSE, so a caller that tests only for failure must read the output.
  if (opbValue == nullptr) return InterfaceInvalid(u"CVyKSalBackendInterface::IsEnabledPGPFeature");
  *opbValue = FALSE;
  return S_FALSE;
}

HRESULT CVyKSalBackendInterface::CustomField(const char16_t* source, LONG* opbEnabled, LONG* opbHidden,
                                             BSTR* opbstrDescription) {
  // All three pointers are checked before the first write, so a refused call changes none of them.
  // The source name is a parameter so that the error names the public method that was called, not
  // this helper.
  if (opbEnabled == nullptr || opbHidden == nullptr || opbstrDescription == nullptr)
    return InterfaceInvalid(source, kNullOutputs);
  *opbEnabled = 0;
  *opbHidden = 0;
  *opbstrDescription = nullptr;
  return S_FALSE;
}

// The unnamed int, which would select a field, is ignored: each index gets disabled, hidden 0 and
// no description.
STDMETHODIMP CVyKSalBackendInterface::GetPatientCustomFieldAttributes(int, LONG* opbEnabled, LONG* opbHidden,
                                                                      BSTR* opbstrDescription) {
  return CustomField(u"CVyKSalBackendInterface::GetPatientCustomFieldAttributes", opbEnabled, opbHidden,
                     opbstrDescription);
}

STDMETHODIMP CVyKSalBackendInterface::GetStudyCustomFieldAttributes(int, LONG* opbEnabled, LONG* opbHidden,
                                                                    BSTR* opbstrDescription) {
  return CustomField(u"CVyKSalBackendInterface::GetStudyCustomFieldAttributes", opbEnabled, opbHidden,
                     opbstrDescription);
}

STDMETHODIMP CVyKSalBackendInterface::GetWebServerAttributes(BSTR* opbstrWebAddress,
                                                             BSTR* opbstrURLProtocolStandard) {
  // Both strings are set to null, which COM code treats as an empty BSTR, and S_FALSE tells the
  // caller that there is no address to use.
  if (opbstrWebAddress == nullptr || opbstrURLProtocolStandard == nullptr)
    return InterfaceInvalid(u"CVyKSalBackendInterface::GetWebServerAttributes", kNullOutputs);
  *opbstrWebAddress = nullptr;
  *opbstrURLProtocolStandard = nullptr;
  return S_FALSE;
}

template <class Read>
HRESULT CVyKSalBackendInterface::Languages(const char16_t* method, LONG* opnSize, tagSLangType** oppLangs,
                                           Read read) {
  // The full name is built once, since the trace lines and the error reports all need it, and it
  // must outlive the c_str() pointers passed on below.
  const std::u16string source = std::u16string(u"CVyKSalBackendInterface::") + method;
  // Tracing comes before the argument check, so a call with a null pointer leaves an Entering line
  // without a matching Return line.
  tosharn::TraceLine(eCatService, u"JQSAL: %s:Entering", source.c_str());
  if (opnSize == nullptr || oppLangs == nullptr) return InterfaceInvalid(source.c_str());
  *opnSize = 0;
  *oppLangs = nullptr;
  HRESULT hr;
  // The outputs are already 0 and null here, so a reader that throws before writing leaves an
  // empty list. The catch turns any exception from the reader into E_FAIL, because C++ exceptions
  // must not cross a COM boundary, and both paths set hr before the Return trace.
  try {
    hr = read(opnSize, oppLangs);
  } catch (...) {
    // The temporary string lives until the end of this full expression, so its c_str() stays valid
    // for the whole report.
    hr = InterfaceInvalid((u"JQSAL: " + source).c_str(), u"Unexpected exception.", E_FAIL);
  }
  tosharn::TraceLine(eCatService, u"JQSAL: %s:Return.", source.c_str());
  return hr;
}

STDMETHODIMP CVyKSalBackendInterface::GetAllSupportedLanguages(LONG* opnSize, tagSLangType** oppLangs) {
  // The helper is constructed inside the lambda, not before it, so an exception from its
  // constructor is also caught in Languages.
  return Languages(u"GetAllSupportedLanguages", opnSize, oppLangs, [](LONG* n, tagSLangType** langs) {
    return LocalizationHelper().GetAllSupportedLanguages(n, langs);
  });
}

STDMETHODIMP CVyKSalBackendInterface::GetAllAvailableLanguages(LONG* opnSize, tagSLangType** oppLangs) {
  return Languages(u"GetAllAvailableLanguages", opnSize, oppLangs, [](LONG* n, tagSLangType** langs) {
    return LocalizationHelper().GetAllAvailableLanguages(n, langs);
  });
}

STDMETHODIMP CVyKSalBackendInterface::GetUnilingualDefaultLanguage(ULONG* opdwLcid) {
  return LocalizationHelper().GetUnilingualDefaultLanguage(opdwLcid);
}

STDMETHODIMP CVyKSalBackendInterface::IsMultilingualSite(LONG* pIsMultiLing) {
  tosharn::TraceLine(eCatService, u"JQSAL: CVyKSalBackendInterface::IsMultilingualSite() is called.");
  if (pIsMultiLing == nullptr) return InterfaceInvalid(u"CVyKSalBackendInterface::IsMultilingualSite");
  *pIsMultiLing = FALSE;
  return S_OK;
}

// E_NOTIMPL is a failure code, so a caller sees that the language was not set, unlike the getters
// that answer S_FALSE.
STDMETHODIMP CVyKSalBackendInterface::SetKitCurrentOrsine(ULONG) { return E_NOTIMPL; }

STDMETHODIMP CVyKSalBackendInterface::GetSystemPrimaryLanguage(ULONG* opdwLcid) {
  return LocalizationHelper().GetSystemPrimaryLanguage(opdwLcid);
}

STDMETHODIMP CVyKSalBackendInterface::GetUseExamDateForLang(LONG nLanguageID, LONG* opnUseExamDate,
                                                            BSTR* opbstrSeperator) {
  return LocalizationHelper().GetUseExamDateForLang(nLanguageID, opnUseExamDate, opbstrSeperator);
}

STDMETHODIMP CVyKSalBackendInterface::GetUseExamTimeForLang(LONG nLanguageID, LONG* opnUseExamTime) {
  return LocalizationHelper().GetUseExamTimeForLang(nLanguageID, opnUseExamTime);
}

// ---- scripts configuration ----

HRESULT CVyKSalBackendScriptsConfig::FinalConstruct() {
  // As in the interface class, failing here keeps the object from being handed out, which is why
  // the getters use pScriptInfoLoader_ without a null test.
  if (FAILED(framework::CreateRunningInstance(__uuidof(VyKScriptInfoLoader), &pScriptInfoLoader_.p))) {
    tosharn::TraceLine(eCatError, u"%s", u"CVyKSalBackendScriptsConfig::FinalConstruct:  Failed to create "
                                         u"ScriptInfoLoader.");
    return E_FAIL;
  }
  return S_OK;
}

STDMETHODIMP CVyKSalBackendScriptsConfig::InterfaceSupportsErrorInfo(REFIID riid) {
  return IsEqualGUID(riid, __uuidof(IVyKSalBackendScriptsConfig)) ? S_OK : S_FALSE;
}

// The outputs are checked, cleared by `call`, and filled by the loader; a loader
// failure becomes E_FAIL with this class's own text. Errors carry the CLSID.
template <class Call>
HRESULT CVyKSalBackendScriptsConfig::Forward(const char* method, bool anyNull, Call call) {
  // Each getter passes its bare method name, which serves twice: in the error source and in the
  // text for a failed loader call. The anyNull flag is computed by the getter before the lambda
  // runs, so the lambda may write through the outputs at once.
  const std::string source = std::string("CVyKSalBackendScriptsConfig::") + method;
  try {
    // Throwing sends a null argument down the same reporting path as a loader failure, with
    // E_POINTER as its code, where the interface class uses E_INVALIDARG.
    if (anyNull) throw util::invalid_argumenth("Invalid argument(E_POINTER)", E_POINTER);
    const HRESULT hr = call();
    // Only failures are rewritten; a success code such as S_FALSE reaches the caller unchanged. If
    // the loader's GetPath returns E_OUTOFMEMORY, the caller gets the text "The call to
    // pScriptInfoLoader_->GetPath failed" with E_FAIL, and the first code is dropped.
    if (FAILED(hr))
      throw util::runtime_errorh(std::string("The call to pScriptInfoLoader_->") + method + " failed", E_FAIL);
    return hr;
  } catch (const util::com_exception& e) {
    return tosharn::ReportErrorA(e.hresult(), __uuidof(VyKSalBackendScriptsConfig), source.c_str(), e.what());
  } catch (...) {
    // Other exception types carry no HRESULT to pass on, so they share DISP_E_EXCEPTION and one
    // general text.
    return tosharn::ReportErrorA(DISP_E_EXCEPTION, __uuidof(VyKSalBackendScriptsConfig), source.c_str(),
                                 "Function failed");
  }
}

STDMETHODIMP CVyKSalBackendScriptsConfig::GetDictionaryFileName(BSTR* opFileName) {
  // Capturing by reference is sound because Forward runs the lambda before it returns and does not
  // store it. The output is cleared inside the lambda, after the null check, so a loader that
  // fails without writing leaves null and not a stale pointer.
  return Forward("GetDictionaryFileName", opFileName == nullptr, [&] {
    *opFileName = nullptr;
    return pScriptInfoLoader_->GetDictionaryFileName(opFileName);
  });
}

STDMETHODIMP CVyKSalBackendScriptsConfig::GetPrivateScriptFileName(BSTR* opFileName) {
  return Forward("GetPrivateScriptFileName", opFileName == nullptr, [&] {
    *opFileName = nullptr;
    return pScriptInfoLoader_->GetPrivateScriptFileName(opFileName);
  });
}

STDMETHODIMP CVyKSalBackendScriptsConfig::GetScriptsInfo(ULONG* opSize,
                                                         tagSZekDSScriptCollectionAddParam** oppScriptsInfo) {
  return Forward("GetScriptsInfo", opSize == nullptr || oppScriptsInfo == nullptr, [&] {
    // Being inside the lambda, this trace line appears only for calls whose pointers passed the
    // check.
    tosharn::TraceLine(eCatVerbose, u"CVyKSalBackendScriptsConfig::GetScriptsInfo: getting the scripts info...");
    *opSize = 0;
    *oppScriptsInfo = nullptr;
    return pScriptInfoLoader_->GetScriptsInfo(opSize, oppScriptsInfo);
  });
}

STDMETHODIMP CVyKSalBackendScriptsConfig::GetIndexFileName(BSTR* opIndexFileName) {
  return Forward("GetIndexFileName", opIndexFileName == nullptr, [&] {
    *opIndexFileName = nullptr;
    return pScriptInfoLoader_->GetIndexFileName(opIndexFileName);
  });
}

STDMETHODIMP CVyKSalBackendScriptsConfig::GetPath(BSTR* opPath) {
  return Forward("GetPath", opPath == nullptr, [&] {
    *opPath = nullptr;
    return pScriptInfoLoader_->GetPath(opPath);
  });
}

STDMETHODIMP CVyKSalBackendScriptsConfig::GetModalities(ULONG* opSize, BSTR** oppModalities) {
  // The count and the array are cleared together, so that a failed call cannot leave a count that
  // belongs to no array.
  return Forward("GetModalities", opSize == nullptr || oppModalities == nullptr, [&] {
    *opSize = 0;
    *oppModalities = nullptr;
    return pScriptInfoLoader_->GetModalities(opSize, oppModalities);
  });
}

STDMETHODIMP CVyKSalBackendScriptsConfig::GetSysPath(BSTR* opPath) {
  return Forward("GetSysPath", opPath == nullptr, [&] {
    *opPath = nullptr;
    return pScriptInfoLoader_->GetSysPath(opPath);
  });
}

STDMETHODIMP CVyKSalBackendScriptsConfig::GetSitePath(BSTR* opPath) {
  return Forward("GetSitePath", opPath == nullptr, [&] {
    *opPath = nullptr;
    return pScriptInfoLoader_->GetSitePath(opPath);
  });
}
