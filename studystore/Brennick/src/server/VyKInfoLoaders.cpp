/*
 * Answers script and session questions from COM clients by handing them to the one study storage
 * repository. A method first refuses null output pointers with E_INVALIDARG, in parameter order,
 * so a bad call never reaches the disc. The repository call then runs inside a lambda given to
 * brennick::Guarded, which turns an exception into E_FAIL and an error object naming the method.
 * The macros of each half differ only in the interface id and class name they report.
 */
#include <Brennick/StudyStorageRepository.h>

#include "VyKLoaders.h"

namespace {
// Called inside the guarded lambdas, because Instance() itself may throw: when the repository
// cannot be built, or after it was destroyed. Called outside them, the exception would leave the
// COM method.
CStudyStorageRepository& Repository() { return CStudyStorageRepository::Instance(); }
}  // namespace

// ---- script information ----

#define SCRIPT_SOURCE(method) u"CVyKScriptInfoLoader::" #method
// The method argument is turned into text, so SCRIPT_INVALID(GetPath, ...) reports the source
// "CVyKScriptInfoLoader::GetPath".
#define SCRIPT_INVALID(method, text) _AtlModule.ErrorW(E_INVALIDARG, IID_IVyKScriptInfoLoader, SCRIPT_SOURCE(method), text)
// The lambda captures by reference, which holds because Guarded runs it before returning. The
// macro takes exactly two arguments: a body with a comma outside parentheses needs a pair of its
// own, as in GetSysPath.
#define SCRIPT_GUARDED(method, body) \
  brennick::Guarded(IID_IVyKScriptInfoLoader, SCRIPT_SOURCE(method), [&] { body; })

STDMETHODIMP CVyKScriptInfoLoader::InterfaceSupportsErrorInfo(REFIID riid) {
  // S_OK tells the client that an error object found after a failed call belongs to this
  // interface; it must name the same id the macros report.
  return IsEqualGUID(riid, IID_IVyKScriptInfoLoader) ? S_OK : S_FALSE;
}

STDMETHODIMP CVyKScriptInfoLoader::GetDictionaryFileName(BSTR* opFileName) {
  if (!opFileName) return SCRIPT_INVALID(GetDictionaryFileName, u"Invalid Parameter opFileName. Cannot be NULL.");
  // S_OK can come with a null string: the stored name was found, but no such file exists on the
  // disc or the name leads out of its folder. A script info file that stores no name at all gives
  // E_FAIL.
  return SCRIPT_GUARDED(GetDictionaryFileName, Repository().GetDictionaryFileName(opFileName));
}

STDMETHODIMP CVyKScriptInfoLoader::GetPrivateScriptFileName(BSTR* opFileName) {
  if (!opFileName) return SCRIPT_INVALID(GetPrivateScriptFileName, u"Invalid Parameter opFileName. Cannot be NULL.");
  // Resolved like the dictionary name: one holding "site\data\" is tried under the site data
  // folder, then under the system one; any other name is joined to the root folder.
  return SCRIPT_GUARDED(GetPrivateScriptFileName, Repository().GetPrivateScriptFileName(opFileName));
}

STDMETHODIMP CVyKScriptInfoLoader::GetScriptsInfo(ULONG* opSize, tagSZekDSScriptCollectionAddParam** oppScriptsInfo) {
  if (!opSize) return SCRIPT_INVALID(GetScriptsInfo, u"Invalid Parameter opSize. Cannot be NULL.");
  if (!oppScriptsInfo) return SCRIPT_INVALID(GetScriptsInfo, u"Invalid Parameter oppScriptsInfo. Cannot be NULL.");
  // The repository sets the count to 0 and the array to null before it reads the script info, so a
  // failed read leaves an empty list.
  return SCRIPT_GUARDED(GetScriptsInfo, Repository().GetScriptsInfo(opSize, oppScriptsInfo));
}

STDMETHODIMP CVyKScriptInfoLoader::GetIndexFileName(BSTR* opIndexFileName) {
  if (!opIndexFileName) return SCRIPT_INVALID(GetIndexFileName, u"Invalid Parameter opIndexFileName. Cannot be NULL.");
  return SCRIPT_GUARDED(GetIndexFileName, Repository().GetIndexFileName(opIndexFileName));
}

STDMETHODIMP CVyKScriptInfoLoader::GetPath(BSTR* opPath) {
  if (!opPath) return SCRIPT_INVALID(GetPath, u"Invalid Parameter opPath. Cannot be NULL.");
  // Answers the system scripts folder, but unlike GetSysPath it needs a readable script info file
  // first, and fails instead of giving null when the folder is absent.
  return SCRIPT_GUARDED(GetPath, Repository().GetScriptsPath(opPath));
}

STDMETHODIMP CVyKScriptInfoLoader::GetSysPath(BSTR* opPath) {
  if (!opPath) return SCRIPT_INVALID(GetSysPath, u"Invalid Parameter opPath. Cannot be NULL.");
  // Obtained first as every method does: a first call creates the repository, and
  // after its destruction the call answers "Dead Reference Detected".
  return SCRIPT_GUARDED(GetSysPath, (Repository(), CStudyStorageRepository::GetSysScriptsPath(opPath)));
}

STDMETHODIMP CVyKScriptInfoLoader::GetSitePath(BSTR* opPath) {
  if (!opPath) return SCRIPT_INVALID(GetSitePath, u"Invalid Parameter opPath. Cannot be NULL.");
  // The outer parentheses make one macro argument of the comma expression. A missing folder gives
  // S_OK with a null string.
  return SCRIPT_GUARDED(GetSitePath, (Repository(), CStudyStorageRepository::GetSiteScriptsPath(opPath)));
}

STDMETHODIMP CVyKScriptInfoLoader::GetModalities(ULONG* opSize, BSTR** oppModalities) {
  if (!opSize) return SCRIPT_INVALID(GetModalities, u"Invalid Parameter opSize. Cannot be NULL.");
  if (!oppModalities) return SCRIPT_INVALID(GetModalities, u"Invalid Parameter oppModalities. Cannot be NULL.");
  // This list comes from the script info file; GetActiveModalitiesList of the session loader reads
  // another one, from the session file.
  return SCRIPT_GUARDED(GetModalities, Repository().GetModalities(opSize, oppModalities));
}

// ---- session information ----

#define SESSION_SOURCE(method) u"CVyKSessionLoader::" #method
#define SESSION_INVALID(method, text) _AtlModule.ErrorW(E_INVALIDARG, IID_IVyKSessionLoader, SESSION_SOURCE(method), text)
#define SESSION_GUARDED(method, body) brennick::Guarded(IID_IVyKSessionLoader, SESSION_SOURCE(method), [&] { body; })

STDMETHODIMP CVyKSessionLoader::InterfaceSupportsErrorInfo(REFIID riid) {
  return IsEqualGUID(riid, IID_IVyKSessionLoader) ? S_OK : S_FALSE;
}

STDMETHODIMP CVyKSessionLoader::GetUseExamDate(LONG* opnUseExamDate, BSTR* opbstrSeperator) {
  if (!opnUseExamDate) return SESSION_INVALID(GetUseExamDate, u"Invalid Parameter. opnUseExamDate cannot be NULL.");
  if (!opbstrSeperator) return SESSION_INVALID(GetUseExamDate, u"Invalid Parameter. opbstrSeperator cannot be NULL.");
  // The separator is a new string, or null when the session file holds none. Both outputs are
  // written only after that copy succeeded, so a failure leaves them untouched.
  return SESSION_GUARDED(GetUseExamDate, Repository().GetUseExamDate(opnUseExamDate, opbstrSeperator));
}

STDMETHODIMP CVyKSessionLoader::GetUseExamTime(LONG* opnUseExamTime) {
  if (!opnUseExamTime) return SESSION_INVALID(GetUseExamTime, u"Invalid Parameter. opnUseExamTime cannot be NULL.");
  // The first successful session question reads the session file; later ones are answered from the
  // copy kept in memory.
  return SESSION_GUARDED(GetUseExamTime, Repository().GetUseExamTime(opnUseExamTime));
}

STDMETHODIMP CVyKSessionLoader::GetSecurityLevel(LONG* opnSecurityLevel) {
  if (!opnSecurityLevel)
    return SESSION_INVALID(GetSecurityLevel, u"Invalid Parameter. opnSecurityLevel cannot be NULL.");
  return SESSION_GUARDED(GetSecurityLevel, Repository().GetSecurityLevel(opnSecurityLevel));
}

STDMETHODIMP CVyKSessionLoader::GetNormalAgeRange(ULONG* opnMinAge, ULONG* opnMaxAge) {
  if (!opnMinAge) return SESSION_INVALID(GetNormalAgeRange, u"Invalid Parameter. opnMinAge cannot be NULL.");
  if (!opnMaxAge) return SESSION_INVALID(GetNormalAgeRange, u"Invalid Parameter. opnMaxAge cannot be NULL.");
  return SESSION_GUARDED(GetNormalAgeRange, Repository().GetNormalAgeRange(opnMinAge, opnMaxAge));
}

STDMETHODIMP CVyKSessionLoader::GetDiagnosisEntry(LONG* opnDiagnosisEntry) {
  if (!opnDiagnosisEntry)
    return SESSION_INVALID(GetDiagnosisEntry, u"Invalid Parameter. opnDiagnosisEntry cannot be NULL.");
  return SESSION_GUARDED(GetDiagnosisEntry, Repository().GetDiagnosisEntry(opnDiagnosisEntry));
}

STDMETHODIMP CVyKSessionLoader::GetInstitutionName(BSTR* opbstrInstitutionName) {
  if (!opbstrInstitutionName)
    return SESSION_INVALID(GetInstitutionName, u"Invalid Parameter. opbstrInstitutionName cannot be NULL.");
  // A session file without an institution name gives S_OK and a null string, not an error.
  return SESSION_GUARDED(GetInstitutionName, Repository().GetInstitutionName(opbstrInstitutionName));
}

STDMETHODIMP CVyKSessionLoader::GetActiveModalitiesList(ULONG* opnCount, BSTR** oppbstrModalities) {
  if (!opnCount) return SESSION_INVALID(GetActiveModalitiesList, u"Invalid Parameter. opnCount cannot be NULL.");
  if (!oppbstrModalities)
    return SESSION_INVALID(GetActiveModalitiesList, u"Invalid Parameter. oppbstrModalities cannot be NULL.");
  return SESSION_GUARDED(GetActiveModalitiesList, Repository().GetActiveModalitiesList(opnCount, oppbstrModalities));
}

STDMETHODIMP CVyKSessionLoader::GetAllMappedFacilities(ULONG* opnCount, BSTR** oppbstrFacilities) {
  if (!opnCount) return SESSION_INVALID(GetAllMappedFacilities, u"Invalid Parameter. opnCount cannot be NULL.");
  if (!oppbstrFacilities)
    return SESSION_INVALID(GetAllMappedFacilities, u"Invalid Parameter. oppbstrFacilities cannot be NULL.");
  // Count and array are cleared before the session file is read, so a failed read leaves 0 and
  // null.
  return SESSION_GUARDED(GetAllMappedFacilities, Repository().GetAllMappedFacilities(opnCount, oppbstrFacilities));
}
