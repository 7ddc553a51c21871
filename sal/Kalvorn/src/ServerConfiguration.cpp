// The server's configuration and information interfaces: the sequencer's
// script configuration and the site's interface settings (forwarded to the back
// ends made at construction, outside the server lock: they read the disc's
// files and keep their own locks), the compression and
// session-management interfaces (this edition compresses nothing and manages
// no sessions: they check their arguments and answer fixed values) and the
// back end's version.
#include <Kalvorn/Server.h>

#include <framework/fenwith_module.h>

namespace {

// Puts a caller's request through one fixed sequence: test the session and output pointers, give
// the outputs a default, test that the back end exists, call it, and turn failures into a COM
// error carrying the method's name. Three helper templates hold this sequence for the scripts,
// interface and attribute methods, which hand in their presets and the back-end call as lambdas.
// The helpers differ in the codes and texts they report, so moving a method between them changes
// what its clients see. The PGP flag is the one answer kept in the server, and it is read and
// written under the server lock. The compression methods call no back end and answer S_FALSE once
// their arguments pass.
constexpr const char* kInvalidPointer = "Invalid argument(E_POINTER)";

// Runs `body`; what it throws is reported with `iid` and `source`: a COM
// exception with its HRESULT and text, anything else as DISP_E_EXCEPTION with
// `unknown`.
template <class Body>
HRESULT Reported(const IID& iid, const char* source, const char* unknown, Body body) {
  // An HRESULT that `body` returns passes straight through, failing or not; only a thrown
  // exception is reported here. A body can therefore choose between returning a code silently and
  // throwing to have a text attached. No exception leaves this function for the COM caller, who
  // could not catch it.
  try {
    return body();
  } catch (const util::com_exception& e) {
    // The message goes in as an argument of "%s" and not as the format itself, so a percent sign
    // inside it is printed and never read as a conversion.
    return FenwithModule()->ErrorA(e.hresult(), iid, source, "%s", e.what());
  } catch (...) {
    return FenwithModule()->ErrorA(DISP_E_EXCEPTION, iid, source, "%s", unknown);
  }
}

// The server lock for a scope.
template <class Server>
struct ServerLock {
  // Keep the lock in a named local: an unnamed temporary would unlock at the end of its own
  // statement. The destructor also runs when the back end throws, so the server is not left locked
  // on the way to the handler in `Reported`.
  explicit ServerLock(Server* s) : server(s) { server->Lock(); }
  ~ServerLock() { server->Unlock(); }
  Server* server;
};

// A sequencer-configuration method: the checks, the presets (`preset`), then
// `call` on the back end; its answer comes back as it is.
template <class Preset, class Call>
HRESULT ForwardScripts(IVyKSalBackendScriptsConfig* backend, const char* source, IVyKSalSession* session,
                       bool outsGiven, Preset preset, Call call) {
  // Whatever the lambda throws is caught by `Reported`, so the checks inside need no error calls
  // of their own.
  return Reported(__uuidof(IVyKSalBackendScriptsConfig), source, "Function failed", [&]() -> HRESULT {
    // The session is tested first, so a call with both a null session and a null output gets
    // E_INVALIDARG. A null output alone gets E_POINTER. The text is the same in both cases, so
    // only the code tells them apart.
    if (session == nullptr) throw util::invalid_argumenth(kInvalidPointer, E_INVALIDARG);
    if (!outsGiven) throw util::invalid_argumenth(kInvalidPointer, E_POINTER);
    // The presets write through the output pointers, so they must follow the null test. They come
    // before the back-end test so that a caller who gets "not initialized" still finds its outputs
    // cleared.
    preset();
    if (backend == nullptr) throw util::runtime_errorh("Scripts Config Kit was not initialized.", E_FAIL);
    // A failing code from the back end is returned without a new error report, unlike in
    // `ForwardInterface`, where it is thrown and described.
    return call(backend);
  });
}

// An interface-configuration method of slots 3 to 14: as above, and a failing
// back end is reported again with `step`.
template <class Preset, class Call>
HRESULT ForwardInterface(IVyKSalBackendInterface* backend, const char* source, const char* step,
                         IVyKSalSession* session, bool outsGiven, Preset preset, Call call) {
  return Reported(__uuidof(IVyKSalInterfaceConfiguration), source, "Unknown error", [&]() -> HRESULT {
    // A null session and a null output are one case here, both E_POINTER, where the scripts
    // methods tell them apart by code.
    if (session == nullptr || !outsGiven) throw util::invalid_argumenth(kInvalidPointer, E_POINTER);
    preset();
    if (backend == nullptr) throw util::runtime_errorh("Interface Kit was not initialized.", E_FAIL);
    HRESULT hr = call(backend);
    // A failure becomes an exception carrying `step`, which `Reported` catches and reports under
    // the interface-configuration id with the back end's own code. Success codes go on to the
    // return, so an S_FALSE from the back end reaches the client as S_FALSE.
    util::ThrowIfFailed(hr, step);
    return hr;
  });
}

// The custom-field and web-server methods: their own texts, the handler's
// `format` ("%d" the field, "%s" the message) or `unknownFormat` (E_FAIL).
template <class Preset, class Call>
HRESULT ForwardAttributes(IVyKSalBackendInterface* backend, const char* source, const char* step, const char* format,
                          const char* unknownFormat, int field, IVyKSalSession* session, bool outsGiven, Preset preset,
                          Call call) {
  // Fetched before the `try` because the two argument checks, the back-end check and both handlers
  // use them.
  CFenwithModuleBase* module = FenwithModule();
  const IID& iid = __uuidof(IVyKSalInterfaceConfiguration);
  // These checks return directly instead of throwing: thrown, their texts would be wrapped in
  // `format` by the handler below. Both answer E_INVALIDARG, and the session is named first when
  // both are null.
  if (session == nullptr) return module->ErrorA(E_INVALIDARG, iid, source, "Invalid argument ipSession. Null pointer.");
  if (!outsGiven) return module->ErrorA(E_INVALIDARG, iid, source, "Invalid output parameter. Null pointer.");
  try {
    preset();
    // Returned from inside the `try`, so this text too reaches the client without the "Failed to
    // retrieve" wording around it.
    if (backend == nullptr) return module->ErrorA(E_FAIL, iid, source, " Interface Kit was not initialized.");
    HRESULT hr = call(backend);
    util::ThrowIfFailed(hr, step);
    return hr;
  } catch (const util::com_exception& e) {
    // Two calls are needed because the formats take different arguments. The web-server method
    // passes -1 and its format has a single "%s"; the custom-field formats take "%d" and then
    // "%s". For patient field 3 the text starts "Failed to retrieve patient custom field
    // attributes for field: 3." and goes on with the exception's message. Changing a format means
    // keeping its conversions in step with these calls.
    return field < 0 ? module->ErrorA(e.hresult(), iid, source, format, e.what())
                     : module->ErrorA(e.hresult(), iid, source, format, field, e.what());
  } catch (...) {
    // Without a field the text is plain and goes through "%s"; with one it is itself the format
    // for the number. An unknown exception gives E_FAIL here, where `Reported` gives
    // DISP_E_EXCEPTION.
    return field < 0 ? module->ErrorA(E_FAIL, iid, source, "%s", unknownFormat)
                     : module->ErrorA(E_FAIL, iid, source, unknownFormat, field);
  }
}

// Shared answer of the compression methods when a check fails. It does not say which argument was
// wrong; `GetPrecompressedFilePrefix2` builds its own text for that.
HRESULT InvalidArguments(const char16_t* source) {
  return FenwithModule()->ErrorW(E_INVALIDARG, __uuidof(IVyKSalServer), source, u"Invalid argument(s).");
}

}  // namespace

// ---------------------------------------------------------------------------
// IVyKSalSequencerConfiguration

#define KALVORN_SCRIPTS_TEXT(Method, BackendMethod, Out)                                                        \
  STDMETHODIMP CVyKSalServer::Method(IVyKSalSession* ipSession, BSTR* Out) {                                    \
    return ForwardScripts(                                                                                      \
        m_pBackendScriptsConfig, "CVyKSalServer::" #Method, ipSession, Out != nullptr, [&] { *Out = nullptr; }, \
        [&](IVyKSalBackendScriptsConfig* b) { return b->BackendMethod(Out); });                                 \
  }

// Each of these lines expands to a whole method with one string output, preset to null. The first
// name is the server's method and gives the source text, the second is the back end's method. So
// the GetScriptsPath line calls `GetPath` and reports as "CVyKSalServer::GetScriptsPath". The two
// names often differ, so check both when adding a line.
KALVORN_SCRIPTS_TEXT(GetScriptDictionaryFileName, GetDictionaryFileName, opbstrFileName)
KALVORN_SCRIPTS_TEXT(GetScriptsPath, GetPath, opbstrPath)
KALVORN_SCRIPTS_TEXT(GetPrivateScriptFileName, GetPrivateScriptFileName, opbstrFileName)
KALVORN_SCRIPTS_TEXT(GetScriptsIndexFileName, GetIndexFileName, opbstrFileName)
KALVORN_SCRIPTS_TEXT(GetScriptsSysPath, GetSysPath, opbstrPath)
KALVORN_SCRIPTS_TEXT(GetScriptsSitePath, GetSitePath, opbstrPath)

STDMETHODIMP CVyKSalServer::GetScriptsInfo(IVyKSalSession* ipSession, ULONG* opnCount,
                                           tagSZekDSScriptCollectionAddParam** oppScriptsInfo) {
  // Repeats the null tests so that a call about to be refused leaves no trace line. It decides
  // nothing else: `ForwardScripts` makes the real checks.
  if (ipSession != nullptr && opnCount != nullptr && oppScriptsInfo != nullptr)
    FenwithModule()->TraceA(eCatVerbose, "%s", "CVyKSalServer::GetScriptsInfo: getting the scripts info...");
  // Count and array are preset together, so a caller that loops up to the count after a failed
  // call sees 0 entries and never follows an old pointer.
  return ForwardScripts(
      m_pBackendScriptsConfig, "CVyKSalServer::GetScriptsInfo", ipSession,
      opnCount != nullptr && oppScriptsInfo != nullptr,
      [&] {
        *opnCount = 0;
        *oppScriptsInfo = nullptr;
      },
      [&](IVyKSalBackendScriptsConfig* b) { return b->GetScriptsInfo(opnCount, oppScriptsInfo); });
}

// Same pattern as `GetScriptsInfo`, with an array of strings and no trace line; the back end's
// method is called `GetModalities`.
STDMETHODIMP CVyKSalServer::GetScriptsModalities(IVyKSalSession* ipSession, ULONG* opnCount,
                                                 BSTR** oppbstrModalities) {
  return ForwardScripts(
      m_pBackendScriptsConfig, "CVyKSalServer::GetScriptsModalities", ipSession,
      opnCount != nullptr && oppbstrModalities != nullptr,
      [&] {
        *opnCount = 0;
        *oppbstrModalities = nullptr;
      },
      [&](IVyKSalBackendScriptsConfig* b) { return b->GetModalities(opnCount, oppbstrModalities); });
}

// No check, no lock, no preset: the back end's answer as it is.
STDMETHODIMP CVyKSalServer::GetMetadataTags(IVyKSalSession*, ULONG* opnPublicCount, ULONG** oppnPublicTags,
                                            ULONG* opnPrivateCount, ULONG** oppnPrivateTags) {
  // S_FALSE is a success code, so a caller testing with SUCCEEDED passes although nothing was
  // written. The four outputs then hold whatever they held before the call, and the caller must
  // set them itself beforehand.
  if (!m_pBackendScriptsConfig) return S_FALSE;
  return m_pBackendScriptsConfig->GetMetadataTags(opnPublicCount, oppnPublicTags, opnPrivateCount, oppnPrivateTags);
}

STDMETHODIMP CVyKSalServer::GetMetadataCompatibilityMode(IVyKSalSession*, CHAR* opcMode) {
  // As with the tags: without a back end the mode character stays untouched and the answer is
  // S_FALSE, not an error.
  if (!m_pBackendScriptsConfig) return S_FALSE;
  return m_pBackendScriptsConfig->GetMetadataCompatibilityMode(opcMode);
}

// ---------------------------------------------------------------------------
// IVyKSalInterfaceConfiguration

#define KALVORN_INTERFACE_CALL(Method, BackendMethod, Outs, Preset, ...)                                   \
  return ForwardInterface(                                                                                 \
      m_pBackendInterface, "CVyKSalServer::" #Method,                                                      \
      "Call to SAL Backend Interface Method " #BackendMethod " failed.", ipSession, Outs, [&] { Preset; }, \
      [&](IVyKSalBackendInterface* b) { return b->BackendMethod(__VA_ARGS__); })

STDMETHODIMP CVyKSalServer::GetActiveModalitiesList(IVyKSalSession* ipSession, ULONG* opnCount,
                                                    BSTR** oppbstrModalities) {
  // The presets stand in parentheses because a bare comma would end the macro argument. Inside
  // them the comma operator runs both assignments in turn. The arguments after the preset go to
  // the back end in the order given.
  KALVORN_INTERFACE_CALL(GetActiveModalitiesList, GetActiveModalities, opnCount && oppbstrModalities,
                         (*opnCount = 0, *oppbstrModalities = nullptr), opnCount, oppbstrModalities);
}
STDMETHODIMP CVyKSalServer::GetUseExamDate(IVyKSalSession* ipSession, LONG* opnUseExamDate, BSTR* opbstrSeparator) {
  // The date setting starts at 1, not 0, and the separator at null. A caller that meets a missing
  // Interface Kit therefore gets E_FAIL and still reads 1 from the first output.
  KALVORN_INTERFACE_CALL(GetUseExamDate, GetUseExamDate, opnUseExamDate && opbstrSeparator,
                         (*opnUseExamDate = 1, *opbstrSeparator = nullptr), opnUseExamDate, opbstrSeparator);
}
STDMETHODIMP CVyKSalServer::GetUseExamTime(IVyKSalSession* ipSession, LONG* opnUseExamTime) {
  // Starts at 1 like the date setting, so both read alike when the back end is not there to
  // answer.
  KALVORN_INTERFACE_CALL(GetUseExamTime, GetUseExamTime, opnUseExamTime != nullptr, *opnUseExamTime = 1,
                         opnUseExamTime);
}
STDMETHODIMP CVyKSalServer::GetSecurityLevel(IVyKSalSession* ipSession, LONG* opnLevel) {
  // The level reads 0 when the back end is missing; the call itself then fails with E_FAIL.
  KALVORN_INTERFACE_CALL(GetSecurityLevel, GetSecurityLevel, opnLevel != nullptr, *opnLevel = 0, opnLevel);
}
STDMETHODIMP CVyKSalServer::GetNormalAgeRange(IVyKSalSession* ipSession, ULONG* opnMinAge, ULONG* opnMaxAge) {
  // Both ends of the range start at 0. Nothing here checks that the minimum lies below the
  // maximum; the back end's pair is passed on as it comes.
  KALVORN_INTERFACE_CALL(GetNormalAgeRange, GetNormalAgeRange, opnMinAge && opnMaxAge,
                         (*opnMinAge = 0, *opnMaxAge = 0), opnMinAge, opnMaxAge);
}
STDMETHODIMP CVyKSalServer::GetDiagnosisEntry(IVyKSalSession* ipSession, LONG* opnDiagnosisEntry) {
  // This answer also steers `MakeDiagnosisCollection`, which loads the collection only when the
  // value is exactly 1 and otherwise makes an empty one. A failure here stops that collection from
  // being made at all.
  KALVORN_INTERFACE_CALL(GetDiagnosisEntry, GetDiagnosisEntry, opnDiagnosisEntry != nullptr, *opnDiagnosisEntry = 0,
                         opnDiagnosisEntry);
}
STDMETHODIMP CVyKSalServer::GetAllFacilitiesForCSS(IVyKSalSession* ipSession, BSTR ibstrCSS, ULONG* opnCount,
                                                   BSTR** oppbstrFacilities) {
  // `ibstrCSS` is not part of the null test and goes to the back end as given, null included.
  KALVORN_INTERFACE_CALL(GetAllFacilitiesForCSS, GetAllFacilitiesForCSS, opnCount && oppbstrFacilities,
                         (*opnCount = 0, *oppbstrFacilities = nullptr), ibstrCSS, opnCount, oppbstrFacilities);
}
STDMETHODIMP CVyKSalServer::GetAllCSSForFacility(IVyKSalSession* ipSession, BSTR ibstrFacility, ULONG* opnCount,
                                                 BSTR** oppbstrCSS) {
  // The look-up in the other direction. `ibstrFacility` is likewise passed on without a test.
  KALVORN_INTERFACE_CALL(GetAllCSSForFacility, GetAllCSSForFacility, opnCount && oppbstrCSS,
                         (*opnCount = 0, *oppbstrCSS = nullptr), ibstrFacility, opnCount, oppbstrCSS);
}
STDMETHODIMP CVyKSalServer::GetMarkedReportedDialogDuration(IVyKSalSession* ipSession, DOUBLE* opdDuration) {
  // The duration is preset to 0.0 and passed on without any range test or change of unit.
  KALVORN_INTERFACE_CALL(GetMarkedReportedDialogDuration, GetMarkedReportedDialogDuration, opdDuration != nullptr,
                         *opdDuration = 0.0, opdDuration);
}
STDMETHODIMP CVyKSalServer::GetAllMappedFacilities(IVyKSalSession* ipSession, ULONG* opnCount,
                                                   BSTR** oppbstrFacilities) {
  // Takes no filter, unlike the two look-ups above; count and array are cleared together as there.
  KALVORN_INTERFACE_CALL(GetAllMappedFacilities, GetAllMappedFacilities, opnCount && oppbstrFacilities,
                         (*opnCount = 0, *oppbstrFacilities = nullptr), opnCount, oppbstrFacilities);
}
STDMETHODIMP CVyKSalServer::GetInstitutionName(IVyKSalSession* ipSession, BSTR* opbstrName) {
  KALVORN_INTERFACE_CALL(GetInstitutionName, GetInstitutionName, opbstrName != nullptr, *opbstrName = nullptr,
                         opbstrName);
}
STDMETHODIMP CVyKSalServer::GetStudyPriorityDescription(IVyKSalSession* ipSession, StudyPriorityEnum iePriority,
                                                        BSTR* opbstrDescription) {
  // The priority is handed over unchecked, so a value outside the enumeration reaches the back end
  // too.
  KALVORN_INTERFACE_CALL(GetStudyPriorityDescription, GetStudyPriorityDescription, opbstrDescription != nullptr,
                         *opbstrDescription = nullptr, iePriority, opbstrDescription);
}

// The back end is asked once; its answer is kept for the server's life.
STDMETHODIMP CVyKSalServer::IsEnabledPGPFeature(IVyKSalSession* ipSession, LONG* opbIsPGPEnabled) {
  // The name exists twice in this method: wide for the direct `ErrorW` calls and narrow for
  // `Reported`, which handles exceptions only.
  static constexpr const char16_t* kSource = u"CVyKSalServer::IsEnabledPGPFeature";
  CFenwithModuleBase* module = FenwithModule();
  const IID& iid = __uuidof(IVyKSalServer);
  if (ipSession == nullptr) return module->ErrorW(E_INVALIDARG, iid, kSource, u"Invalid argument ipSession. Null pointer.");
  if (opbIsPGPEnabled == nullptr)
    return module->ErrorW(E_INVALIDARG, iid, kSource, u"Invalid argument opbIsPGPEnabled. Null pointer.");
  // The output is set to 0 before the lock is taken, so each later way out, exceptions included,
  // leaves a defined value.
  return Reported(iid, "CVyKSalServer::IsEnabledPGPFeature", "Unknown error", [&]() -> HRESULT {
    *opbIsPGPEnabled = 0;
    // Held across the back-end call, unlike in the other interface methods. When two clients ask
    // first at the same moment, the second waits here and then finds the kept answer instead of
    // asking again.
    ServerLock<CVyKSalServer> lock(this);
    // Tested before the kept answer is looked at, so without a back end the call fails even if an
    // answer was kept earlier.
    if (!m_pBackendInterface) return module->ErrorW(E_FAIL, iid, kSource, u" Interface Kit was not initialized.");
    // A kept answer gives S_OK, whichever success code the back end returned on the first call.
    if (m_bPGPValid) {
      *opbIsPGPEnabled = m_nPGPEnabled;
      return S_OK;
    }
    // Writes straight into the member. That is harmless to readers because they look at it only
    // once `m_bPGPValid` is set, and under the same lock.
    HRESULT hr = m_pBackendInterface->IsEnabledPGPFeature(&m_nPGPEnabled);
    if (FAILED(hr)) {
      // The value is put back to 0 and the flag stays false, so a failure is not remembered: the
      // next call asks the back end again.
      m_nPGPEnabled = 0;
      return module->ErrorW(hr, iid, kSource, u"Call to SAL Backend Interface Method IsEnabledPGPFeature failed.");
    }
    *opbIsPGPEnabled = m_nPGPEnabled;
    // Set only after a successful call. An exception from the back end skips this line as well and
    // leaves the answer unkept.
    m_bPGPValid = true;
    return hr;
  });
}

STDMETHODIMP CVyKSalServer::GetPatientCustomFieldAttributes(IVyKSalSession* ipSession, INT inField, LONG* opbEnabled,
                                                            LONG* opbHidden, BSTR* opbstrDescription) {
  // `inField` serves twice: as the back end's argument and as the number in the error texts. The
  // three outputs are needed together; if one is null the call is refused and none is written.
  return ForwardAttributes(
      m_pBackendInterface, "CVyKSalServer::GetPatientCustomFieldAttributes",
      "Failed to retrieve patient custom field attributes from Interface Kit.",
      "Failed to retrieve patient custom field attributes for field: %d. %s",
      "Failed to retrieve patient custom field attributes for field: %d. Unknown Error.", inField, ipSession,
      opbEnabled && opbHidden && opbstrDescription,
      [&] {
        *opbEnabled = 0;
        *opbHidden = 0;
        *opbstrDescription = nullptr;
      },
      [&](IVyKSalBackendInterface* b) {
        return b->GetPatientCustomFieldAttributes(inField, opbEnabled, opbHidden, opbstrDescription);
      });
}

STDMETHODIMP CVyKSalServer::GetStudyCustomFieldAttributes(IVyKSalSession* ipSession, INT inField, LONG* opbEnabled,
                                                          LONG* opbHidden, BSTR* opbstrDescription) {
  // Same course as the patient's fields, with the study's texts and the study method of the back
  // end.
  return ForwardAttributes(
      m_pBackendInterface, "CVyKSalServer::GetStudyCustomFieldAttributes",
      "Failed to retrieve study custom field attributes from Interface Kit.",
      "Failed to retrieve study custom field attributes for field: %d. %s",
      "Failed to retrieve study custom field attributes for field: %d. Unknown Error.", inField, ipSession,
      opbEnabled && opbHidden && opbstrDescription,
      [&] {
        *opbEnabled = 0;
        *opbHidden = 0;
        *opbstrDescription = nullptr;
      },
      [&](IVyKSalBackendInterface* b) {
        return b->GetStudyCustomFieldAttributes(inField, opbEnabled, opbHidden, opbstrDescription);
      });
}

STDMETHODIMP CVyKSalServer::GetWebServerAttributes(IVyKSalSession* ipSession, BSTR* opbstrWebAddress,
                                                   BSTR* opbstrUrlProtocol) {
  // The -1 stands where the field number would go and selects the formats without "%d". The texts
  // of this method must therefore hold no "%d".
  return ForwardAttributes(
      m_pBackendInterface, "CVyKSalServer::GetWebServerAttributes",
      "Failed to retrieve web server attributes from Interface Kit.",
      "Failed to retrieve web server attributes from Interface Kit. %s",
      "Failed to retrieve web server attributes from Interface Kit. Unknown Error.", -1, ipSession,
      opbstrWebAddress && opbstrUrlProtocol,
      [&] {
        *opbstrWebAddress = nullptr;
        *opbstrUrlProtocol = nullptr;
      },
      [&](IVyKSalBackendInterface* b) { return b->GetWebServerAttributes(opbstrWebAddress, opbstrUrlProtocol); });
}

// ---------------------------------------------------------------------------
// IVyKSalCompressionServer, IVyKSalCompressionServer2

STDMETHODIMP CVyKSalServer::GetCompressionCommand(IVyKSalSession* ipSession, WCHAR* ipszInput, LONG* opnValue1,
                                                  LONG* opnValue2, DOUBLE* opdRatio) {
  // The pointers are tested together before the first write, so a refused call changes none of the
  // outputs. `ipszInput` must be given, though its content is not read.
  if (!ipSession || !ipszInput || !opnValue1 || !opnValue2 || !opdRatio)
    return InvalidArguments(u"CVyKSalServer::GetCompressionCommand");
  *opnValue1 = 0;
  *opnValue2 = 0;
  *opdRatio = 1.0;
  // S_FALSE counts as success: a client must compare with S_OK to notice that no command was
  // found. The ratio of 1.0 written above means no change in size.
  return S_FALSE;
}

// Nothing is stored. Any ratio but 0.0 passes, a NaN included.
STDMETHODIMP CVyKSalServer::SetCompressionCommand(IVyKSalSession* ipSession, WCHAR* ipszInput1, WCHAR* ipszInput2,
                                                  WCHAR* ipszInput3, DOUBLE idRatio) {
  // Negative zero compares equal to 0.0 and is refused with it. A negative ratio such as -2.0
  // passes.
  if (!ipSession || !ipszInput1 || !ipszInput2 || !ipszInput3 || idRatio == 0.0)
    return InvalidArguments(u"CVyKSalServer::SetCompressionCommand");
  return S_FALSE;
}

STDMETHODIMP CVyKSalServer::GetCompressionOptions(IVyKSalSession* ipSession, WCHAR* ipszInput, LONG* opnValue1,
                                                  LONG* opnValue2) {
  // As `GetCompressionCommand`, without the ratio: both values become 0 once the pointers pass.
  if (!ipSession || !ipszInput || !opnValue1 || !opnValue2)
    return InvalidArguments(u"CVyKSalServer::GetCompressionOptions");
  *opnValue1 = 0;
  *opnValue2 = 0;
  return S_FALSE;
}

STDMETHODIMP CVyKSalServer::GetPrecompressedFilePrefix(IVyKSalSession* ipSession, WCHAR* ipszInput,
                                                       BSTR* opbstrFilePrefix) {
  if (!ipSession || !ipszInput || !opbstrFilePrefix)
    return InvalidArguments(u"CVyKSalServer::GetPrecompressedFilePrefix");
  *opbstrFilePrefix = nullptr;
  // The prefix is null, not an empty allocated string, so a caller must test it before reading and
  // has nothing to free.
  return S_FALSE;
}

STDMETHODIMP CVyKSalServer::GetCompressionCommand(IVyKSalSession* ipSession, LONG, WCHAR* ipszInput, LONG* opnValue1,
                                                  LONG* opnValue2, DOUBLE* opdRatio) {
  // The unnamed LONG is ignored, so 1 and 99 get the same answer. Checks, presets and error source
  // are those of the shorter overload.
  return GetCompressionCommand(ipSession, ipszInput, opnValue1, opnValue2, opdRatio);
}

STDMETHODIMP CVyKSalServer::SetCompressionCommand(IVyKSalSession* ipSession, LONG, WCHAR* ipszInput1,
                                                  WCHAR* ipszInput2, WCHAR* ipszInput3, DOUBLE idRatio) {
  // The extra LONG is dropped here as well; a ratio of 0.0 is refused through the shorter
  // overload.
  return SetCompressionCommand(ipSession, ipszInput1, ipszInput2, ipszInput3, idRatio);
}

STDMETHODIMP CVyKSalServer::GetPrecompressedFilePrefix2(IVyKSalSession* ipSession, LONG inStudyId,
                                                        BSTR ibstrModality, BSTR* opbstrFilePrefix) {
  static constexpr const char16_t* kSource = u"CVyKSalServer::GetPrecompressedFilePrefix2";
  // The chain keeps the first problem found, so a study id of -1 with a null modality reports only
  // the id. Its order matters at the modality test, where the null check must run before the first
  // character is read. An id of 0 is accepted.
  const char16_t* problem = nullptr;
  if (ipSession == nullptr)
    problem = u"Invalid argument ipSession. Null pointer.";
  else if (inStudyId < 0)
    problem = u"Invalid argument inStudyId. Should be greater or equal to zero.";
  else if (ibstrModality == nullptr || ibstrModality[0] == 0)
    problem = u"Invalid argument ibstrModality. Null pointer or empty string.";
  else if (opbstrFilePrefix == nullptr)
    problem = u"Invalid argument opbstrFilePrefix. Null pointer.";
  // Reported before the output is written, as a null output pointer may be the very problem found.
  if (problem != nullptr) return FenwithModule()->ErrorW(E_INVALIDARG, __uuidof(IVyKSalServer), kSource, u"%s", problem);
  *opbstrFilePrefix = nullptr;
  return S_FALSE;
}

// ---------------------------------------------------------------------------
// IVyKSalZMXInformation

STDMETHODIMP CVyKSalServer::GetVersionInfo(BSTR* opbstrMajor, BSTR* opbstrMinor, BSTR* opbstrBuild) {
  static constexpr const char16_t* kSource = u"CVyKSalServer::GetVersionInfo";
  CFenwithModuleBase* module = FenwithModule();
  const IID& iid = __uuidof(IVyKSalServer);
  // The three strings are needed together; a client wanting only the major number must still give
  // three pointers.
  if (!opbstrMajor || !opbstrMinor || !opbstrBuild) return module->ErrorW(E_INVALIDARG, iid, kSource, u"Invalid argument(s).");
  *opbstrMajor = *opbstrMinor = *opbstrBuild = nullptr;
  // The strings are already null at this point, so a client that frees its outputs after a failure
  // does no harm.
  if (!m_pBackendPacs) return module->ErrorW(E_FAIL, iid, kSource, u" Backend PACS was not initialized.");
  // Called without the server lock; the answer is not kept, so each call goes to the back end.
  HRESULT hr = m_pBackendPacs->GetVersionInfo(opbstrMajor, opbstrMinor, opbstrBuild);
  // The back end's own code is kept and only the text is added.
  if (FAILED(hr)) return module->ErrorW(hr, iid, kSource, u"Call to SAL Backend Pacs Method GetVersionInfo failed.");
  return hr;
}

STDMETHODIMP CVyKSalServer::GetFullVersionInfo(BSTR* opbstrVersion) {
  static constexpr const char16_t* kSource = u"CVyKSalServer::GetFullVersionInfo";
  CFenwithModuleBase* module = FenwithModule();
  const IID& iid = __uuidof(IVyKSalServer);
  // One output instead of three, otherwise the course of `GetVersionInfo`: check, clear, test the
  // back end, call.
  if (!opbstrVersion) return module->ErrorW(E_INVALIDARG, iid, kSource, u"Invalid argument.");
  *opbstrVersion = nullptr;
  if (!m_pBackendPacs) return module->ErrorW(E_FAIL, iid, kSource, u" Backend PACS was not initialized.");
  HRESULT hr = m_pBackendPacs->GetFullVersionInfo(opbstrVersion);
  if (FAILED(hr)) return module->ErrorW(hr, iid, kSource, u"Call to SAL Backend Pacs Method GetVersionInfo failed.");
  return hr;
}

// ---------------------------------------------------------------------------
// IVyKSalSessionManagement: reserved.

STDMETHODIMP CVyKSalServer::Reserved1(LONG, LONG) { return S_FALSE; }
// Arguments are ignored and S_FALSE is a success code, so a client testing with FAILED does not
// notice that nothing happened.
STDMETHODIMP CVyKSalServer::Reserved2(LONG, LONG, LONG) { return S_FALSE; }
