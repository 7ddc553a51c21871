// The server's interface methods that other parts of the program implement
// (server interface, authentication, localisation, configuration, providers):
// each answers E_NOTIMPL until its part is built. Out pointers are left as the
// caller passed them.
#include <Kalvorn/Server.h>


// IVyKSalServer
STDMETHODIMP CVyKSalServer::GetStudyWithId(IVyKSalSession*, LONG, REFIID, void**) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetPatientWithId(IVyKSalSession*, LONG, REFIID, void**) { return E_NOTIMPL; }
// E_NOTIMPL is 0x80004001, which is negative as an HRESULT, so FAILED() is true. A caller that
// passes a LONG holding 7 still has 7 afterwards and must test the result before using it.
STDMETHODIMP CVyKSalServer::RefreshStudy(IVyKSalSession*, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::RefreshPatient(IVyKSalSession*, LONG*) { return E_NOTIMPL; }
// No collection is handed out, so no reference is added and the caller has nothing to Release. The
// same holds for the other collection getters.
STDMETHODIMP CVyKSalServer::GetProcedureTypeCollection(IVyKSalSession*, IVyKSalProcedureTypeCollection**) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetBodyPartCollection(IVyKSalSession*, IVyKSalBodyPartCollection**) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetContextCollection(IVyKSalSession*, IVyKSalContextCollection**) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetDiagnosisCollection(IVyKSalSession*, IVyKSalDiagnosisCollection**) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetUserCollection(IVyKSalSession*, IVyKSalUserCollection**) { return E_NOTIMPL; }
// With no out parameter, the HRESULT is the whole answer. The polls report failure, which a caller
// must not read as "nothing changed".
STDMETHODIMP CVyKSalServer::PollSubscribedStudiesForStatusChange(IVyKSalSession*, ULONG, ULONG) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::PollSubscribedStudiesForNewImages(IVyKSalSession*, ULONG, ULONG) { return E_NOTIMPL; }
// No string is allocated here, so the caller gains no BSTR to free.
STDMETHODIMP CVyKSalServer::CreateDICOMUid(IVyKSalSession*, tagVyKSalDICOMObjectType, BSTR*) { return E_NOTIMPL; }
// This is the three-LONG overload. The authentication group defines another with four, and the
// argument count alone selects between them, so the two signatures must stay distinct.
STDMETHODIMP CVyKSalServer::Reserved1(LONG, LONG, LONG) { return E_NOTIMPL; }
// The VARIANT comes by value here but by pointer in LogEventEx, which also takes a UINT, so calls
// cannot be switched between the two by name alone.
STDMETHODIMP CVyKSalServer::LogEvent(IVyKSalSession*, BSTR, INT, VARIANT) { return E_NOTIMPL; }
// The count is not set to zero on this path, so a caller must not loop over the array on the
// strength of the count.
STDMETHODIMP CVyKSalServer::GetOpenStudyIds(IVyKSalSession*, ULONG*, LONG**) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetSourceCollection(IVyKSalSession*, IVyKSalSourceCollection**) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetFacilityCollection(IVyKSalSession*, IVyKSalFacilityCollection**) { return E_NOTIMPL; }
// Failure here does not mean that no match was found: neither string is looked at.
STDMETHODIMP CVyKSalServer::GetPatientIdFromPublicId(IVyKSalSession*, BSTR, BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetStudyIdFromAccNo(IVyKSalSession*, BSTR, BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetStudyIDFromUid(IVyKSalSession*, BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::LogEventEx(IVyKSalSession*, BSTR, INT, UINT, VARIANT*) { return E_NOTIMPL; }
// Four BSTR arguments stand side by side, so swapping two of them still compiles. Keep their order
// in step with the declaration.
STDMETHODIMP CVyKSalServer::GetStudyIDFromAccessionAndPatientMRN(IVyKSalSession*, BSTR, BSTR, BSTR, BSTR, LONG, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetPersonWithId(IVyKSalSession*, LONG, REFIID, void**) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::PollSubscribedStudiesForCadSR(IVyKSalSession*, ULONG, ULONG) { return E_NOTIMPL; }

// IVyKSalAuthentication
STDMETHODIMP CVyKSalServer::GetSecureTicket(LONG*, BYTE**) { return E_NOTIMPL; }
// The buffer is neither read nor freed, so ownership stays with the caller.
STDMETHODIMP CVyKSalServer::ReleaseSecureTicket(LONG, BYTE*) { return E_NOTIMPL; }
// The result is the same for every set of arguments, so no logon can succeed through this method
// or AuthenticateEx.
STDMETHODIMP CVyKSalServer::Authenticate(LONG, BYTE*, BSTR, CHAR, GUID, SalDialogScheme*, CHAR) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetSalUser(LONG, BYTE*, LONG, BYTE*, REFIID, void**) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetSalSession(LONG, BYTE*, LONG, BYTE*, REFIID, void**) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::Reserved1(LONG, LONG, LONG, LONG) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::AuthenticateEx(LONG, BYTE*, BSTR, GUID, ULONG, SalDialogScheme*) { return E_NOTIMPL; }

// IVyKSalLocalizationServer
STDMETHODIMP CVyKSalServer::GetAllSupportedLanguages(IVyKSalSession*, LONG*, tagSLangType**) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetUserPreferredLanguage(IVyKSalSession*, tagSLangType*) { return E_NOTIMPL; }
// The setter takes a plain ULONG while the getter fills a tagSLangType, so a value read from one
// cannot be passed straight to the other.
STDMETHODIMP CVyKSalServer::SetUserPreferredLanguage(IVyKSalSession*, ULONG) { return E_NOTIMPL; }
// A caller that presets the LONG to 0 and ignores the HRESULT would take this failure for a "no".
STDMETHODIMP CVyKSalServer::IsMultilingualSite(IVyKSalSession*, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetOrsine(IVyKSalSession*, LONG, tagSLangType*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetAllAvailableLanguages(IVyKSalSession*, LONG*, tagSLangType**) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetSystemPrimaryLanguage(IVyKSalSession*, tagSLangType*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetUseExamDateForLang(IVyKSalSession*, LONG, LONG*, BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetUseExamTimeForLang(IVyKSalSession*, LONG, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalServer::GetUnilingualDefaultLanguage(IVyKSalSession*, tagSLangType*) { return E_NOTIMPL; }

// IVyKSalHarnReportProvider
STDMETHODIMP CVyKSalServer::GetHarnReportDbModule(IVyKSalSession*, REFIID, void**) { return E_NOTIMPL; }
// As no module pointer is stored, a caller must check the HRESULT before calling through it.
STDMETHODIMP CVyKSalServer::GetHarnReportDistributorModule(IVyKSalSession*, REFIID, void**) { return E_NOTIMPL; }

// IVyKSalStudyListProvider
STDMETHODIMP CVyKSalServer::GetStudyListDbModule(IVyKSalSession*, REFIID, void**) { return E_NOTIMPL; }
