// The server's interface methods that other parts of the program implement
// (server interface, authentication, localisation, configuration, providers):
// each answers E_NOTIMPL until its part is built. Out pointers are left as the
// caller passed them.
#include <Kalvorn/Server.h>


// IVyKSalSequencerConfiguration
STDMETHODIMP CVyKSalServer::GetScriptDictionaryFileName(IVyKSalSession*, BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetScriptsPath(IVyKSalSession*, BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetPrivateScriptFileName(IVyKSalSession*, BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetScriptsIndexFileName(IVyKSalSession*, BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetScriptsInfo(IVyKSalSession*, ULONG*, tagSZekDSScriptCollectionAddParam**) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetScriptsModalities(IVyKSalSession*, ULONG*, BSTR**) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetScriptsSysPath(IVyKSalSession*, BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetScriptsSitePath(IVyKSalSession*, BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetMetadataTags(IVyKSalSession*, ULONG*, ULONG**, ULONG*, ULONG**) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetMetadataCompatibilityMode(IVyKSalSession*, CHAR*) { return E_NOTIMPL; }

// IVyKSalCompressionServer
STDMETHODIMP CVyKSalServer::GetCompressionCommand(IVyKSalSession*, WCHAR*, LONG*, LONG*, DOUBLE*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::SetCompressionCommand(IVyKSalSession*, WCHAR*, WCHAR*, WCHAR*, DOUBLE) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetCompressionOptions(IVyKSalSession*, WCHAR*, LONG*, LONG*) { return E_NOTIMPL; }

// IVyKSalInterfaceConfiguration
STDMETHODIMP CVyKSalServer::GetActiveModalitiesList(IVyKSalSession*, ULONG*, BSTR**) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetUseExamDate(IVyKSalSession*, LONG*, BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetUseExamTime(IVyKSalSession*, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetSecurityLevel(IVyKSalSession*, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetNormalAgeRange(IVyKSalSession*, ULONG*, ULONG*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetDiagnosisEntry(IVyKSalSession*, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetAllFacilitiesForCSS(IVyKSalSession*, BSTR, ULONG*, BSTR**) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetAllCSSForFacility(IVyKSalSession*, BSTR, ULONG*, BSTR**) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetMarkedReportedDialogDuration(IVyKSalSession*, DOUBLE*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetAllMappedFacilities(IVyKSalSession*, ULONG*, BSTR**) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetInstitutionName(IVyKSalSession*, BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetStudyPriorityDescription(IVyKSalSession*, StudyPriorityEnum, BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::IsEnabledPGPFeature(IVyKSalSession*, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetPatientCustomFieldAttributes(IVyKSalSession*, INT, LONG*, LONG*, BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetStudyCustomFieldAttributes(IVyKSalSession*, INT, LONG*, LONG*, BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetWebServerAttributes(IVyKSalSession*, BSTR*, BSTR*) { return E_NOTIMPL; }

// IVyKSalCompressionServer2
STDMETHODIMP CVyKSalServer::GetPrecompressedFilePrefix(IVyKSalSession*, WCHAR*, BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetCompressionCommand(IVyKSalSession*, LONG, WCHAR*, LONG*, LONG*, DOUBLE*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::SetCompressionCommand(IVyKSalSession*, LONG, WCHAR*, WCHAR*, WCHAR*, DOUBLE) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetPrecompressedFilePrefix2(IVyKSalSession*, LONG, BSTR, BSTR*) { return E_NOTIMPL; }

// IVyKSalZMXInformation
STDMETHODIMP CVyKSalServer::GetVersionInfo(BSTR*, BSTR*, BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetFullVersionInfo(BSTR*) { return E_NOTIMPL; }

// IVyKSalSessionManagement
STDMETHODIMP CVyKSalServer::Reserved1(LONG, LONG) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::Reserved2(LONG, LONG, LONG) { return E_NOTIMPL; }
