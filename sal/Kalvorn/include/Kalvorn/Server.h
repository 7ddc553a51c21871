#pragma once
// The SAL server object: the one object of VyKSal.VyKSalServer per process. It
// owns the database SAL, the seven back ends, the study and patient record
// caches, the reference-data collections, the asynchronous-notification object
// and the authentication worker, and serves eleven interfaces.
//
// Study, patient and user objects reach it through SalServer(), valid from the
// start of its final construction to the end of its final release (and cleared
// again when a construction fails):
//
//   if (CVyKSalServer* server = SalServer()) {
//     KalvornRecordHandle<CVyKStudyAuto> handle;
//     CVyKStudyAuto* record = nullptr;
//     bool notFound = false;
//     HRESULT hr = server->GetStudyRecordWithId(id, false, &notFound, &record, &handle);
//     ... read *record while `handle` lives ...
//   }
#include <atlbase.h>
#include <atlcom.h>

#include <Kalvorn/AsyncNotification.h>
#include <Kalvorn/RecordCache.h>
#include <Kalvorn/WorkerQueue.h>
#include <Pelmaro.h>
#include <Tosharn.h>
#include <VyKSalServer.h>
#include <VyKSalStudy.h>
#include <framework/util.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

// One queued authentication request; copies copy its texts.
struct SalAuthenticationRequest {
  std::u16string ticket;  // the text of the ticket that asked: the user handle is bound to it
  ATL::CComBSTR login;
  bool verifyPassword = false;
  GUID requestId{};
  tagSalDialogScheme scheme{};  // the scheme's three texts are held below, not in it
  ATL::CComBSTR caption, text2, messagePrefix;
  bool showDialog = false;
  bool showFailureMessageBox = false;
  // Who asked: the connection of the calling process (0: this process), where
  // the answer goes first, and the client whose share of the queue it takes.
  uint64_t connection = 0;
  uint64_t client = 0;
};

// State of the reference-data collections, users and authentication that the
// server owns; made and filled by those parts of the program.
struct CVyKSalServerParts;
// The session key, the secure-ticket set and the worker's dialog control.
struct KalvornAuthState;

// The most secure tickets handed out and not yet released that the server
// keeps: a client that never releases its tickets must not grow the server for
// its life. Past it a new ticket is refused (try again later); none held is
// forgotten.
inline constexpr size_t kMaxOutstandingTickets = 4096;

// Tickets of one client process held at once: a viewer holds one while it
// signs in, and a few more cover retries and several viewers of one process.
// Past it that client is told to try again later, while the others keep their
// room; a client's tickets go when the connection they were taken over
// closes. A client of another process reaches the whole only with many
// processes at their share.
inline constexpr size_t kMaxOutstandingTicketsPerClient = 64;

// Authentication requests of one client process waiting for the worker or
// being handled: a viewer asks once per sign-in, and a few more cover retries
// and several viewers of one process; past it that client is told to try
// again later, while other clients keep their room in the queue.
inline constexpr size_t kMaxAuthenticationRequestsPerClient = 16;

class CVyKSalServer;
// The process's server object, or null outside its life.
CVyKSalServer* SalServer();

// This computer's name as the server read it at its final construction.
std::u16string GetLocalComputerName();

// The Windows user the server runs for (empty until read; stays empty for
// session type 3 or without the user-information library).
struct KalvornWindowsUser {
  std::u16string domain, logon;
};
KalvornWindowsUser KalvornCurrentWindowsUser();

// The sign-in rule: only the account the server runs for (its logon, with or
// without its domain; an empty login stands for it) signs in without a
// password. Applied to the name that ends verified: the authentication worker
// to the requested login, the identity dialog to the name typed into it.
bool KalvornMaySkipPassword(const std::u16string& login, const KalvornWindowsUser& windowsUser);

// Test seams: the user-information library's file name (the first one tried),
// and the server's authentication worker start (false: as if it could not start).
void SetGavrelLibraryNameForTesting(std::u16string name);
// The account library's file name (the first one tried; "ulverin.dll" by default).
void SetUlverinLibraryNameForTesting(std::u16string name);

class ATL_NO_VTABLE CVyKSalServer : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                    public ATL::CComCoClass<CVyKSalServer, &CLSID_VyKSalServer>,
                                    public ISupportErrorInfo,
                                    public ATL::IConnectionPointContainerImpl<CVyKSalServer>,
                                    public ATL::IConnectionPointImpl<CVyKSalServer, &IID_IVyKSalServerEvents>,
                                    public IVyKSalServer,
                                    public IVyKSalSequencerConfiguration,
                                    public IVyKSalAuthentication,
                                    public IVyKSalCompressionServer,
                                    public IVyKSalInterfaceConfiguration,
                                    public IVyKSalCompressionServer2,
                                    public IVyKSalZMXInformation,
                                    public IVyKSalSessionManagement,
                                    public IVyKSalLocalizationServer,
                                    public IVyKSalHarnReportProvider,
                                    public IVyKSalStudyListProvider {
 public:
  CVyKSalServer();
  ~CVyKSalServer();

  DECLARE_CLASSFACTORY_SINGLETON(CVyKSalServer)
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);

  BEGIN_COM_MAP(CVyKSalServer)
  COM_INTERFACE_ENTRY(IVyKSalServer)
  COM_INTERFACE_ENTRY(IVyKSalSequencerConfiguration)
  COM_INTERFACE_ENTRY(IVyKSalAuthentication)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY(IVyKSalCompressionServer)
  COM_INTERFACE_ENTRY(IVyKSalInterfaceConfiguration)
  COM_INTERFACE_ENTRY(IVyKSalCompressionServer2)
  COM_INTERFACE_ENTRY(IVyKSalZMXInformation)
  COM_INTERFACE_ENTRY(IVyKSalSessionManagement)
  COM_INTERFACE_ENTRY(IVyKSalLocalizationServer)
  COM_INTERFACE_ENTRY(IVyKSalHarnReportProvider)
  COM_INTERFACE_ENTRY(IVyKSalStudyListProvider)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CVyKSalServer)
  CONNECTION_POINT_ENTRY(IID_IVyKSalServerEvents)
  END_CONNECTION_POINT_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

  // --- internal operations for the other parts of the process ---
  HRESULT GetDatabaseSal(IKalvornDatabase** oppSalDatabase);
  HRESULT GetBackendPacs(ATL::CComPtr<IVyKSalBackendPacs>& backend);
  HRESULT GetBackendDb(ATL::CComPtr<IVyKSalBackendDb>& backend);
  HRESULT GetBackendDiagramDb(ATL::CComPtr<IVyKSalBackendDiagramDb>& backend);
  HRESULT GetBackendAuth(ATL::CComPtr<IVyKSalBackendAuth>& backend);
  HRESULT QueueAsyncEvent(ATL::CComPtr<IVyKSalAsyncNotification>& notify);

  // The cached record of the id (read through the database SAL on a miss or a
  // refresh), with a handle that keeps it; S_FALSE for a cached answer or a row
  // the database does not have (notFound then tells which).
  HRESULT GetStudyRecordWithId(LONG id, bool refresh, bool* notFound, CVyKStudyAuto** record,
                               KalvornRecordHandle<CVyKStudyAuto>* handle);
  HRESULT GetPatientRecordWithId(LONG id, bool refresh, bool* notFound, CVyKPatientAuto** record,
                                 KalvornRecordHandle<CVyKPatientAuto>* handle);
  HRESULT StudyExistsInCache(LONG id, bool* exists, CVyKStudyAuto** record, KalvornRecordHandle<CVyKStudyAuto>* handle);
  HRESULT PatientExistsInCache(LONG id, bool* exists, CVyKPatientAuto** record,
                               KalvornRecordHandle<CVyKPatientAuto>* handle);
  HRESULT AddStudyToCache(LONG id, tagVyKStudy* record, KalvornRecordHandle<CVyKStudyAuto>* handle,
                          CVyKStudyAuto** out);
  HRESULT AddPatientToCache(LONG id, tagVyKPatient* record, KalvornRecordHandle<CVyKPatientAuto>* handle,
                            CVyKPatientAuto** out);
  // A new deep copy of the record becomes the cached entry of the id; readers
  // of the old copy keep it until their handles go. S_FALSE when not cached.
  HRESULT UpdateStudyRecord(LONG id, const tagVyKStudy& record);
  HRESULT UpdatePatientRecord(LONG id, const tagVyKPatient& record);

  // Steps of the final construction.
  HRESULT CreateDatabaseSal();
  HRESULT CreateBackendComponents();
  HRESULT CreateDbCollections();
  HRESULT bIsDCVersionNT();
  HRESULT GetCurrentUserIdentification(KalvornWindowsUser& user);
  HRESULT LoadSALConfiguration();

  // Queues a request for the authentication worker; false when its queue is
  // full (nothing queued).
  bool QueueAuthenticationRequest(SalAuthenticationRequest request);

  // --- authentication ---
  // Makes the session key (once); a failure leaves tickets and handles unmade.
  HRESULT InitializeCryptSession();
  // Seals a text (with its terminating NUL) as a ticket or a user handle into
  // a task-allocator buffer that the caller owns.
  HRESULT EncryptDataHelper(const std::u16string& text, bool userHandle, BYTE** data, DWORD* length);
  // Opens what EncryptDataHelper sealed; a length out of range, an odd text or
  // a seal that does not open fails (E_INVALIDARG, E_FAIL).
  HRESULT DecryptDataHelper(LONG length, const BYTE* data, bool userHandle, std::u16string* text);
  // S_OK for a ticket handed out and not released (removed when asked),
  // S_FALSE otherwise; `text` receives the ticket's text when known.
  HRESULT CheckSecureTicket(LONG length, const BYTE* ticket, bool remove, std::u16string* text = nullptr);
  // Splits "domain\login" at the first backslash; without one the whole text
  // is the login and hasDomain 0.
  static HRESULT RetrieveUserIdFromString(const std::u16string& text, std::u16string* domain, std::u16string* login,
                                          int* hasDomain);
  // Finds the SAL user of login and domain in the server's own user
  // collection `users`, checks the password when asked, and marks the user
  // authenticated. status: 1 not a SAL user, 2 password refused, 3 not the
  // server's user object, else 0.
  HRESULT VerifyPACSUser(BSTR login, BSTR domain, bool verifyPassword, BSTR password, IUnknown* users,
                         IUnknown** user, int* status);
  // Asks the account library whether the account accepts the password.
  HRESULT VerifyUser(BSTR login, BSTR password, DWORD* lastError);
  // The report server's host from the site configuration ("servers"
  // "HarnReportServer", the text before the first colon): S_FALSE with null
  // when none is configured.
  HRESULT ReadHarnReportServerLocation(IVyKSalSession* session, BSTR* host);
  // Reads the patient's studies from the database SAL into the study cache and
  // makes their study objects (a task-allocator array of references).
  HRESULT GetStudiesForPatient(LONG patientId, ULONG* count, IVyKSalStudy*** studies);

  BSTR ConnectionParameters() const { return m_bstrConnectionParameters; }
  CVyKSalServerParts* Parts() const { return m_pParts; }

  // --- interface methods ---
  // IVyKSalServer
  STDMETHOD(GetStudyWithId)(IVyKSalSession* ipSession, LONG inStudyId, REFIID iRiid, void** oppSalStudy) override;
  STDMETHOD(GetPatientWithId)(IVyKSalSession* ipSession, LONG inPatientId, REFIID iRiid, void** oppSalPatient) override;
  STDMETHOD(RefreshStudy)(IVyKSalSession* ipSession, LONG* ipnStudyId) override;
  STDMETHOD(RefreshPatient)(IVyKSalSession* ipSession, LONG* ipnPatientId) override;
  STDMETHOD(GetProcedureTypeCollection)(IVyKSalSession* ipSession, IVyKSalProcedureTypeCollection** oppCollection) override;
  STDMETHOD(GetBodyPartCollection)(IVyKSalSession* ipSession, IVyKSalBodyPartCollection** oppCollection) override;
  STDMETHOD(GetContextCollection)(IVyKSalSession* ipSession, IVyKSalContextCollection** oppCollection) override;
  STDMETHOD(GetDiagnosisCollection)(IVyKSalSession* ipSession, IVyKSalDiagnosisCollection** oppCollection) override;
  STDMETHOD(GetUserCollection)(IVyKSalSession* ipSession, IVyKSalUserCollection** oppCollection) override;
  STDMETHOD(PollSubscribedStudiesForStatusChange)(IVyKSalSession* ipSession, ULONG inMode, ULONG inIntervalMs) override;
  STDMETHOD(PollSubscribedStudiesForNewImages)(IVyKSalSession* ipSession, ULONG inMode, ULONG inIntervalMs) override;
  STDMETHOD(CreateDICOMUid)(IVyKSalSession* ipSession, tagVyKSalDICOMObjectType ieObjectType, BSTR* opbstrUID) override;
  STDMETHOD(Reserved1)(LONG inValue1, LONG inValue2, LONG inValue3) override;
  STDMETHOD(LogEvent)(IVyKSalSession* ipSession, BSTR ibstrProcessName, INT inEventType, VARIANT ivContext) override;
  STDMETHOD(GetOpenStudyIds)(IVyKSalSession* ipSession, ULONG* opnCount, LONG** oppnStudyIds) override;
  STDMETHOD(GetSourceCollection)(IVyKSalSession* ipSession, IVyKSalSourceCollection** oppCollection) override;
  STDMETHOD(GetFacilityCollection)(IVyKSalSession* ipSession, IVyKSalFacilityCollection** oppCollection) override;
  STDMETHOD(GetPatientIdFromPublicId)(IVyKSalSession* ipSession, BSTR ibstrContextCode, BSTR ibstrPublicId, LONG* opnPatientId) override;
  STDMETHOD(GetStudyIdFromAccNo)(IVyKSalSession* ipSession, BSTR ibstrContextCode, BSTR ibstrAccessionNumber, LONG* opnStudyId) override;
  STDMETHOD(GetStudyIDFromUid)(IVyKSalSession* ipSession, BSTR ibstrStudyUid, LONG* opnStudyId) override;
  STDMETHOD(LogEventEx)(IVyKSalSession* ipSession, BSTR ibstrProcessName, INT inEventType, UINT inCount, VARIANT* iavContext) override;
  STDMETHOD(GetStudyIDFromAccessionAndPatientMRN)(IVyKSalSession* ipSession, BSTR ibstrContextCode, BSTR ibstrAccessionNumber, BSTR ibstrPatientMRN, BSTR ibstrFacility, LONG inUseFacility, LONG* opnStudyId) override;
  STDMETHOD(GetPersonWithId)(IVyKSalSession* ipSession, LONG inPersonId, REFIID iRiid, void** oppSalPerson) override;
  STDMETHOD(PollSubscribedStudiesForCadSR)(IVyKSalSession* ipSession, ULONG inMode, ULONG inIntervalMs) override;
  // IVyKSalSequencerConfiguration
  STDMETHOD(GetScriptDictionaryFileName)(IVyKSalSession* ipSession, BSTR* opbstrFileName) override;
  STDMETHOD(GetScriptsPath)(IVyKSalSession* ipSession, BSTR* opbstrPath) override;
  STDMETHOD(GetPrivateScriptFileName)(IVyKSalSession* ipSession, BSTR* opbstrFileName) override;
  STDMETHOD(GetScriptsIndexFileName)(IVyKSalSession* ipSession, BSTR* opbstrFileName) override;
  STDMETHOD(GetScriptsInfo)(IVyKSalSession* ipSession, ULONG* opnCount, tagSZekDSScriptCollectionAddParam** oppScriptsInfo) override;
  STDMETHOD(GetScriptsModalities)(IVyKSalSession* ipSession, ULONG* opnCount, BSTR** oppbstrModalities) override;
  STDMETHOD(GetScriptsSysPath)(IVyKSalSession* ipSession, BSTR* opbstrPath) override;
  STDMETHOD(GetScriptsSitePath)(IVyKSalSession* ipSession, BSTR* opbstrPath) override;
  STDMETHOD(GetMetadataTags)(IVyKSalSession* ipSession, ULONG* opnPublicCount, ULONG** oppnPublicTags, ULONG* opnPrivateCount, ULONG** oppnPrivateTags) override;
  STDMETHOD(GetMetadataCompatibilityMode)(IVyKSalSession* ipSession, CHAR* opcMode) override;
  // IVyKSalAuthentication
  STDMETHOD(GetSecureTicket)(LONG* opnTicketLength, BYTE** oppTicket) override;
  STDMETHOD(ReleaseSecureTicket)(LONG inTicketLength, BYTE* ipTicket) override;
  STDMETHOD(Authenticate)(LONG inTicketLength, BYTE* ipTicket, BSTR ibstrLogin, CHAR icVerifyPassword, GUID iRequestId, SalDialogScheme* ipScheme, CHAR icShowDialog) override;
  STDMETHOD(GetSalUser)(LONG inTicketLength, BYTE* ipTicket, LONG inHandleLength, BYTE* ipUserHandle, REFIID iRiid, void** oppSalUser) override;
  STDMETHOD(GetSalSession)(LONG inTicketLength, BYTE* ipTicket, LONG inHandleLength, BYTE* ipUserHandle, REFIID iRiid, void** oppSalSession) override;
  STDMETHOD(Reserved1)(LONG inValue1, LONG inValue2, LONG inValue3, LONG inValue4) override;
  STDMETHOD(AuthenticateEx)(LONG inTicketLength, BYTE* ipTicket, BSTR ibstrLogin, GUID iRequestId, ULONG inFlags, SalDialogScheme* ipScheme) override;
  // IVyKSalCompressionServer
  STDMETHOD(GetCompressionCommand)(IVyKSalSession* ipSession, WCHAR* ipszInput, LONG* opnValue1, LONG* opnValue2, DOUBLE* opdRatio) override;
  STDMETHOD(SetCompressionCommand)(IVyKSalSession* ipSession, WCHAR* ipszInput1, WCHAR* ipszInput2, WCHAR* ipszInput3, DOUBLE idRatio) override;
  STDMETHOD(GetCompressionOptions)(IVyKSalSession* ipSession, WCHAR* ipszInput, LONG* opnValue1, LONG* opnValue2) override;
  // IVyKSalInterfaceConfiguration
  STDMETHOD(GetActiveModalitiesList)(IVyKSalSession* ipSession, ULONG* opnCount, BSTR** oppbstrModalities) override;
  STDMETHOD(GetUseExamDate)(IVyKSalSession* ipSession, LONG* opnUseExamDate, BSTR* opbstrSeparator) override;
  STDMETHOD(GetUseExamTime)(IVyKSalSession* ipSession, LONG* opnUseExamTime) override;
  STDMETHOD(GetSecurityLevel)(IVyKSalSession* ipSession, LONG* opnLevel) override;
  STDMETHOD(GetNormalAgeRange)(IVyKSalSession* ipSession, ULONG* opnMinAge, ULONG* opnMaxAge) override;
  STDMETHOD(GetDiagnosisEntry)(IVyKSalSession* ipSession, LONG* opnDiagnosisEntry) override;
  STDMETHOD(GetAllFacilitiesForCSS)(IVyKSalSession* ipSession, BSTR ibstrCSS, ULONG* opnCount, BSTR** oppbstrFacilities) override;
  STDMETHOD(GetAllCSSForFacility)(IVyKSalSession* ipSession, BSTR ibstrFacility, ULONG* opnCount, BSTR** oppbstrCSS) override;
  STDMETHOD(GetMarkedReportedDialogDuration)(IVyKSalSession* ipSession, DOUBLE* opdDuration) override;
  STDMETHOD(GetAllMappedFacilities)(IVyKSalSession* ipSession, ULONG* opnCount, BSTR** oppbstrFacilities) override;
  STDMETHOD(GetInstitutionName)(IVyKSalSession* ipSession, BSTR* opbstrName) override;
  STDMETHOD(GetStudyPriorityDescription)(IVyKSalSession* ipSession, StudyPriorityEnum iePriority, BSTR* opbstrDescription) override;
  STDMETHOD(IsEnabledPGPFeature)(IVyKSalSession* ipSession, LONG* opbIsPGPEnabled) override;
  STDMETHOD(GetPatientCustomFieldAttributes)(IVyKSalSession* ipSession, INT inField, LONG* opbEnabled, LONG* opbHidden, BSTR* opbstrDescription) override;
  STDMETHOD(GetStudyCustomFieldAttributes)(IVyKSalSession* ipSession, INT inField, LONG* opbEnabled, LONG* opbHidden, BSTR* opbstrDescription) override;
  STDMETHOD(GetWebServerAttributes)(IVyKSalSession* ipSession, BSTR* opbstrWebAddress, BSTR* opbstrUrlProtocol) override;
  // IVyKSalCompressionServer2
  STDMETHOD(GetPrecompressedFilePrefix)(IVyKSalSession* ipSession, WCHAR* ipszInput, BSTR* opbstrFilePrefix) override;
  STDMETHOD(GetCompressionCommand)(IVyKSalSession* ipSession, LONG inValue, WCHAR* ipszInput, LONG* opnValue1, LONG* opnValue2, DOUBLE* opdRatio) override;
  STDMETHOD(SetCompressionCommand)(IVyKSalSession* ipSession, LONG inValue, WCHAR* ipszInput1, WCHAR* ipszInput2, WCHAR* ipszInput3, DOUBLE idRatio) override;
  STDMETHOD(GetPrecompressedFilePrefix2)(IVyKSalSession* ipSession, LONG inStudyId, BSTR ibstrModality, BSTR* opbstrFilePrefix) override;
  // IVyKSalZMXInformation
  STDMETHOD(GetVersionInfo)(BSTR* opbstrMajor, BSTR* opbstrMinor, BSTR* opbstrBuild) override;
  STDMETHOD(GetFullVersionInfo)(BSTR* opbstrVersion) override;
  // IVyKSalSessionManagement
  STDMETHOD(Reserved1)(LONG inValue1, LONG inValue2) override;
  STDMETHOD(Reserved2)(LONG inValue1, LONG inValue2, LONG inValue3) override;
  // IVyKSalLocalizationServer
  STDMETHOD(GetAllSupportedLanguages)(IVyKSalSession* ipSession, LONG* opnCount, tagSLangType** oppLangs) override;
  STDMETHOD(GetUserPreferredLanguage)(IVyKSalSession* ipSession, tagSLangType* opLang) override;
  STDMETHOD(SetUserPreferredLanguage)(IVyKSalSession* ipSession, ULONG inLCID) override;
  STDMETHOD(IsMultilingualSite)(IVyKSalSession* ipSession, LONG* opbMultilingual) override;
  STDMETHOD(GetOrsine)(IVyKSalSession* ipSession, LONG inUserId, tagSLangType* opLang) override;
  STDMETHOD(GetAllAvailableLanguages)(IVyKSalSession* ipSession, LONG* opnCount, tagSLangType** oppLangs) override;
  STDMETHOD(GetSystemPrimaryLanguage)(IVyKSalSession* ipSession, tagSLangType* opLang) override;
  STDMETHOD(GetUseExamDateForLang)(IVyKSalSession* ipSession, LONG inLanguageId, LONG* opnUseExamDate, BSTR* opbstrSeparator) override;
  STDMETHOD(GetUseExamTimeForLang)(IVyKSalSession* ipSession, LONG inLanguageId, LONG* opnUseExamTime) override;
  STDMETHOD(GetUnilingualDefaultLanguage)(IVyKSalSession* ipSession, tagSLangType* opLang) override;
  // IVyKSalHarnReportProvider
  STDMETHOD(GetHarnReportDbModule)(IVyKSalSession* ipSession, REFIID iRiid, void** oppHarnReportDb) override;
  STDMETHOD(GetHarnReportDistributorModule)(IVyKSalSession* ipSession, REFIID iRiid, void** oppHarnReportDistributor) override;
  // IVyKSalStudyListProvider
  STDMETHOD(GetStudyListDbModule)(IVyKSalSession* ipSession, REFIID iRiid, void** oppStudyListDb) override;

 private:
  // Reads of records by id: one at a time for each id, while reads of other
  // ids go on. A Turn is held while a record is read and put in the cache.
  class IdReads {
   public:
    class Turn {
     public:
      Turn(IdReads& reads, LONG id);
      ~Turn();
      Turn(const Turn&) = delete;
      Turn& operator=(const Turn&) = delete;

     private:
      IdReads& reads_;
      LONG id_;
    };

   private:
    std::mutex m_;
    std::condition_variable freed_;
    std::set<LONG> busy_;
  };
  template <class Auto, class Record, class Texts>
  HRESULT GetRecordWithId(CKalvornRecordCache<Auto, Record>& cache, IdReads& reads, const Texts& texts, LONG id,
                          bool refresh, bool* notFound, Auto** record, KalvornRecordHandle<Auto>* handle);
  // Hooks of the parts that own the collections, users and authentication.
  void ResetPartsState();
  void ReleasePartsState();
  void HandleAuthenticationRequest(SalAuthenticationRequest& request);
  // GetSalUser's work; `refused` tells an unknown ticket or a handle of
  // another ticket from a user that is not found.
  HRESULT RedeemUserHandle(LONG inTicketLength, BYTE* ipTicket, LONG inHandleLength, BYTE* ipUserHandle, REFIID iRiid,
                           void** oppSalUser, bool* refused);
  void FireAuthenticationEvent(LONG length, BYTE* data, LONG authenticated, LONG status,
                               const SalAuthenticationRequest& request);
  // A client's room in the authentication queue (kMaxAuthenticationRequestsPerClient;
  // client 0, this process, is held to the queue's bounds alone).
  bool TakeAuthenticationShare(uint64_t client);
  void GiveAuthenticationShare(uint64_t client);
  HRESULT QueueAuthentication(const char* source, LONG inTicketLength, BYTE* ipTicket, BSTR ibstrLogin,
                              bool verifyPassword, const GUID& requestId, const SalDialogScheme* scheme,
                              bool wholeScheme, bool showDialog, bool showFailureBox);
  // A collection made on its first request: `kept` answers the one the server
  // keeps (under the server lock), `make` makes, reads and keeps it; the read
  // runs outside the server lock, one per kind at a time (`making`).
  template <class Kept, class Make>
  HRESULT GetCollection(const char* source, const char* badArgument, IVyKSalSession* session, void** out,
                        REFIID iid, const char* retrieveFailed, std::mutex& making, Kept kept, Make make);
  // Makes and initialises the diagnosis collection and keeps it (called
  // outside the server lock).
  IUnknown* MakeDiagnosisCollection(IVyKSalSession* session, HRESULT* result);
  HRESULT GetExistingCollection(const char16_t* checkSource, const char* source, IVyKSalSession* session,
                                IUnknown* collection, REFIID iid, void** out, const char* retrieveFailed);
  // The available languages, loaded as LoadLangList does (under the object lock).
  HRESULT LoadAvailableLangs();
  // Undoes a construction that failed part-way (the object is destroyed next).
  void AbandonConstruction();

  // Localisation state (reset by the final construction).
  tagSLangType* m_pSupportedLangs = nullptr;
  int m_nSupportedLangs = 0;
  int m_nCurrentLang = -1;
  tagSLangType* m_pAvailableLangs = nullptr;
  int m_nAvailableLangs = 0;
  int m_nSystemPrimaryLang = -1;
  // A list the back end gave as a fall-back (its read of the disc failed): handed
  // out, but asked for again at the next call, and no index is kept into it.
  bool m_bSupportedLangsFallback = false, m_bAvailableLangsFallback = false;
  DWORD m_dwMultilingual = 0, m_dwMultilingualKnown = 0, m_dwResourceSwitched = 0;

  ATL::CComPtr<IKalvornDatabase> m_pDatabaseSal;
  ATL::CComPtr<IVyKSalBackendPacs> m_pBackendPacs;
  ATL::CComPtr<IVyKSalBackendDb> m_pBackendDb;
  ATL::CComPtr<IVyKSalBackendDiagramDb> m_pBackendDiagramDb;
  ATL::CComPtr<IVyKSalBackendEv> m_pBackendEv;
  ATL::CComPtr<IVyKSalBackendInterface> m_pBackendInterface;
  ATL::CComPtr<IVyKSalBackendScriptsConfig> m_pBackendScriptsConfig;
  ATL::CComPtr<IVyKSalBackendAuth> m_pBackendAuth;
  BSTR m_bstrConnectionParameters = nullptr;
  KalvornStudyCache m_studyCache;
  KalvornPatientCache m_patientCache;
  // Taken for an id while its record is read from the database SAL and put in
  // the cache (not the server lock: a slow read holds back only other reads of
  // the same id).
  IdReads m_studyReads, m_patientReads;
  CVyKSalServerParts* m_pParts = nullptr;
  LONG m_nPGPEnabled = 0;
  bool m_bPGPValid = false;
  ATL::CComObjectNoLock<CVyKSalAsyncNotification>* m_pAsyncNotify = nullptr;
  CSalWorkerQueue<SalAuthenticationRequest> m_authWorker;
  std::unique_ptr<KalvornAuthState> m_auth;
  bool m_bConstructed = false;
};
