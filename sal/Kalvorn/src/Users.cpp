/*
 * Implements the COM object for one user, with the name and login helpers around it. Initialize
 * copies a person record into the object once, and until then the getters answer S_FALSE.
 * Activities, groups and the configuration manager are fetched on first use and then kept; a
 * failed fetch of activities or groups by the backend is remembered too, so later calls fail at
 * once. m_initLock guards the initialised flag, and ObjectLock guards the data the methods read
 * and cache. Strings and arrays handed out are separate allocations that the caller frees.
 */
#include <Kalvorn/RecordAuto.h>
#include <Kalvorn/Registration.h>
#include <Kalvorn/Server.h>
#include <Kalvorn/Stopwatch.h>
#include <Kalvorn/Users.h>

#include <oleauto.h>
#include <win32/text.h>

#include <cstring>
#include <new>

namespace {

// Passes the message as an argument to a fixed "%s" format, so a percent sign in it is not read as
// a format. It returns what ErrorW gives, which lets callers report and return in one statement.
HRESULT Report(HRESULT hr, const char16_t* source, const char16_t* text) {
  return FenwithModule()->ErrorW(hr, IID_IVyKSalUser, source, u"%s", text);
}

// The reporting activities, then the performing one, as RetrieveUserActivities
// decides a user's type.
constexpr const char16_t* kReportingActivities[] = {u"ChgStatusReported", u"ChgStatusOverread",
                                                     u"ChgStatusDictated", u"ChgStatusPerformed"};
// Compared only when a record matches none of the reporting activities.
constexpr const char16_t* kPerformingActivity = u"ChgStatusReviewed";

// Does nothing for the plain record, which is filled without that flag. The specialisation below
// writes it, so ListActivities can serve both record types with one body.
template <class Record>
void SetOverridable(Record&, bool) {}
template <>
void SetOverridable(tagSVyKAuthActivityEx& r, bool overridable) {
  r.bOverridable_ = overridable ? 1 : 0;
}

}  // namespace

// Orders by the user's locale, with letter case counting because no flags are given. VarBstrCmp
// treats a null BSTR as an empty one, so neither sorts before the other and a container using this
// order sees them as the same key.
bool KalvornBstrLess::operator()(const ATL::CComBSTR& a, const ATL::CComBSTR& b) const {
  return ::VarBstrCmp(a.m_str, b.m_str, LOCALE_USER_DEFAULT, 0) == VARCMP_LT;
}

// The short form is "Last, First"; the full form with every part given is "Last, First, Middle
// Prefix, Suffix". Empty parts leave out their separator as well: with no first name and no
// prefix, the full form is "Last, Suffix". A middle name without a first name is dropped, because
// it is added only inside the first name's branch.
std::u16string KalvornFormatName(bool fullForm, std::u16string_view last, std::u16string_view first,
                                 std::u16string_view middle, std::u16string_view prefix,
                                 std::u16string_view suffix) {
  std::u16string name(last);
  if (!first.empty()) {
    name.append(u", ").append(first);
    if (fullForm && !middle.empty()) name.append(u", ").append(middle);
  }
  if (!fullForm) return name;
  if (!prefix.empty()) name.append(u" ").append(prefix);
  if (!suffix.empty()) name.append(u", ").append(suffix);
  return name;
}

// Lowers a copy in place by length, so the text keeps its size and needs no terminator.
std::u16string KalvornLowered(const OLECHAR* text) {
  std::u16string lowered(zek::WideView(text));
  ::CharLowerBuffW(lowered.data(), static_cast<DWORD>(lowered.size()));
  return lowered;
}

// Logins that differ only in letter case get the same key, because the text is lowered before the
// collation key is made.
std::string KalvornLoginKey(const OLECHAR* text) { return zek::CollationKey(KalvornLowered(text), 0); }

// ---------------------------------------------------------------------------
// The user

HRESULT WINAPI CVyKSalUser::UpdateRegistry(BOOL b) { return KalvornUpdateRegistry(CLSID_VyKSalUser, b); }

STDMETHODIMP CVyKSalUser::InterfaceSupportsErrorInfo(REFIID riid) {
  return ::IsEqualIID(riid, IID_IVyKSalUser) ? S_OK : S_FALSE;
}

// Runs after the last reference is gone, so no lock is taken. The record holds plain BSTRs that
// Initialize copied, and these need freeing by hand.
void CVyKSalUser::FinalRelease() {
  FreeUserRecord(m_record);
  m_activities.clear();
  m_groups.clear();
  m_configManager.Release();
}

// Initialize sets the flag last, under this same lock, so a caller that sees true also sees the
// complete record. The getters call this before they take ObjectLock.
bool CVyKSalUser::IsInitialized() {
  util::CXMutexLock lock(m_initLock);
  return m_bInitialized;
}

// Works once: on an initialised object it returns S_OK and ignores the new arguments. The login
// name passed here appears only in the trace, since GetUserLoginName answers from the record. A
// null record gives E_INVALIDARG, and any failure leaves the object uninitialised.
HRESULT CVyKSalUser::Initialize(BSTR ibstrLoginName, BSTR ibstrDomainName, const tagVyKBSPersonUser* ipRecord) {
  util::CXMutexLock lock(m_initLock);
  if (m_bInitialized) return S_OK;
  HRESULT hr = E_INVALIDARG;
  if (ipRecord != nullptr) {
    m_domainName = ibstrDomainName;
    // A null domain is accepted. A domain that was given but whose copy is null means the
    // allocation failed, and the record is then not copied at all.
    hr = (ibstrDomainName != nullptr && m_domainName.m_str == nullptr) ? E_OUTOFMEMORY
                                                                      : CopyPersonUser(m_record, *ipRecord);
  }
  if (FAILED(hr)) {
    FreeUserRecord(m_record);
    FenwithModule()->TraceW(eCatError,
                            u"CVyKSalUser::Initialize:Memory Allocation Error. Unable to Initialize the VyKSalUser "
                            u"object for user %s domain %s.",
                            ibstrLoginName ? ibstrLoginName : u"", ibstrDomainName ? ibstrDomainName : u"");
    return hr;
  }
  m_bInitialized = true;
  return S_OK;
}

// Sets the flag that IsAuthenticated reads back, under ObjectLock. An uninitialised user stays
// unmarked and the caller gets S_FALSE.
HRESULT CVyKSalUser::MarkAuthenticated(BSTR) {
  if (!IsInitialized()) return S_FALSE;
  ObjectLock lock(this);
  m_bAuthenticated = true;
  return S_OK;
}

// Shared body of the single-string getters. A null field comes back as an empty string rather than
// null, so after S_OK the caller has a string to free. Copying by length keeps any embedded zero
// characters. Null is what the caller finds after S_FALSE or a failed allocation.
HRESULT CVyKSalUser::CopyText(BSTR* out, BSTR field, const char16_t* source, const char16_t* nullText) {
  if (out == nullptr) return Report(E_POINTER, source, nullText);
  *out = nullptr;
  if (!IsInitialized()) return S_FALSE;
  ObjectLock lock(this);
  *out = ::SysAllocStringLen(field ? field : u"", ::SysStringLen(field));
  if (*out == nullptr) return Report(E_OUTOFMEMORY, source, u"Memory Allocation Error.");
  return S_OK;
}

// Shared body of the numeric getters. The field comes by reference so that it is read under the
// lock and not when the call is made; this matters for m_bAuthenticated, which MarkAuthenticated
// can change at any time.
template <class T, class Field>
HRESULT CVyKSalUser::CopyNumber(T* out, const Field& field, const char16_t* source, const char16_t* nullText) {
  if (out == nullptr) return Report(E_POINTER, source, nullText);
  *out = 0;
  if (!IsInitialized()) return S_FALSE;
  ObjectLock lock(this);
  *out = static_cast<T>(field);
  return S_OK;
}

STDMETHODIMP CVyKSalUser::GetUserId(LONG* opnUserId) {
  return CopyNumber(opnUserId, m_record.pkPersonId_, u"CVyKSalUser::GetUserId", u"opnUserId cannot be NULL");
}

STDMETHODIMP CVyKSalUser::GetUserLoginName(BSTR* opbstrUserLoginName) {
  return CopyText(opbstrUserLoginName, m_record.userLogin_, u"CVyKSalUser::GetUserLoginName",
                  u"opbstrUserLoginName cannot be NULL");
}

// Gives all three names or none. Missing parts come back as empty strings.
STDMETHODIMP CVyKSalUser::GetUserName(BSTR* opbstrLastName, BSTR* opbstrFirstName, BSTR* opbstrMiddleName) {
  if (opbstrLastName == nullptr || opbstrFirstName == nullptr || opbstrMiddleName == nullptr)
    return Report(E_POINTER, u"CVyKSalUser::GetUserName", u"Paremters cannot be NULL.");
  if (!IsInitialized()) return S_FALSE;
  ObjectLock lock(this);
  const std::pair<BSTR*, BSTR> parts[] = {{opbstrLastName, m_record.personLastName_},
                                          {opbstrFirstName, m_record.personFirstName_},
                                          {opbstrMiddleName, m_record.personMiddleName_}};
  // All three are cleared before the first allocation, so the clean-up below can free every slot:
  // those not reached yet are null, which SysFreeString ignores.
  for (const auto& [to, from] : parts) *to = nullptr;
  for (const auto& [to, from] : parts) {
    *to = ::SysAllocStringLen(from ? from : u"", ::SysStringLen(from));
    if (*to == nullptr) {
      for (const auto& [made, unused] : parts) {
        ::SysFreeString(*made);
        *made = nullptr;
      }
      return Report(E_OUTOFMEMORY, u"CVyKSalUser::GetUserName", u"Memory Allocation Error.");
    }
  }
  return S_OK;
}

STDMETHODIMP CVyKSalUser::GetUserFormattedName(LONG inFullForm, BSTR* opbstrFormattedName) {
  if (opbstrFormattedName == nullptr)
    return Report(E_POINTER, u"CVyKSalUser::GetUserFormattedName", u"Paremter cannot be NULL.");
  *opbstrFormattedName = nullptr;
  if (!IsInitialized()) return S_FALSE;
  ObjectLock lock(this);
  // The exception is swallowed because it must not cross the COM boundary. The output is still
  // null then, so the test below reports both a failed string build and a failed
  // SysAllocStringLen.
  try {
    std::u16string name =
        KalvornFormatName(inFullForm != 0, zek::WideView(m_record.personLastName_),
                          zek::WideView(m_record.personFirstName_), zek::WideView(m_record.personMiddleName_),
                          zek::WideView(m_record.personPrefix_), zek::WideView(m_record.personSuffix_));
    *opbstrFormattedName = ::SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
  } catch (const std::bad_alloc&) {
  }
  if (*opbstrFormattedName == nullptr)
    return Report(E_OUTOFMEMORY, u"CVyKSalUser::GetUserFormattedName", u"Memory Allocation Error.");
  return S_OK;
}

STDMETHODIMP CVyKSalUser::GetUserNamePrefix(BSTR* opbstrUserNamePrefix) {
  return CopyText(opbstrUserNamePrefix, m_record.personPrefix_, u"CVyKSalUser::GetUserNamePrefix",
                  u"opbstrUserNamePrefix cannot be NULL");
}

STDMETHODIMP CVyKSalUser::GetUserNameSuffix(BSTR* opbstrUserNameSuffix) {
  return CopyText(opbstrUserNameSuffix, m_record.personSuffix_, u"CVyKSalUser::GetUserNameSuffix",
                  u"opbstrUserNameSuffix cannot be NULL");
}

STDMETHODIMP CVyKSalUser::IsAuthenticated(CHAR* opbAuthenticated) {
  return CopyNumber(opbAuthenticated, m_bAuthenticated, u"CVyKSalUser::IsAuthenticated",
                    u"opbAuthenticated cannot be NULL");
}

STDMETHODIMP CVyKSalUser::IsUserActive(CHAR* opbActive) {
  return CopyNumber(opbActive, m_record.activeUser_, u"CVyKSalUser::IsUserActive", u"Paremters cannot be NULL.");
}

STDMETHODIMP CVyKSalUser::GetUserPriority(ULONG* opnPriority) {
  return CopyNumber(opnPriority, m_record.userPriority_, u"CVyKSalUser::GetUserPriority",
                    u"Paremters cannot be NULL.");
}

STDMETHODIMP CVyKSalUser::GetUserOtherId(ULONG* opnOtherId) {
  return CopyNumber(opnOtherId, m_record.nOtherId_, u"CVyKSalUser::GetUserOtherId", u"Paremters cannot be NULL.");
}

// Before initialisation the structure is left as the caller passed it.
STDMETHODIMP CVyKSalUser::GetUserContactInfo(tagBSPersonContactInfo* opContactInfo) {
  if (opContactInfo == nullptr)
    return Report(E_POINTER, u"CVyKSalUser::GetUserContactInfo", u"Paremters cannot be NULL.");
  if (!IsInitialized()) return S_FALSE;
  ObjectLock lock(this);
  // A copy may fail part of the way through, so the four strings are freed and nulled; the caller
  // has nothing to release after E_OUTOFMEMORY.
  if (FAILED(CopyPersonContactInfo(*opContactInfo, m_record.contactInfo_))) {
    for (BSTR* s : {&opContactInfo->personAddress_, &opContactInfo->personEmail_, &opContactInfo->personFax_,
                    &opContactInfo->personPhone_}) {
      ::SysFreeString(*s);
      *s = nullptr;
    }
    return Report(E_OUTOFMEMORY, u"CVyKSalUser::GetUserContactInfo", u"Memory Allocation Error.");
  }
  return S_OK;
}

STDMETHODIMP CVyKSalUser::GetUserDomain(BSTR* opbstrDomain) {
  return CopyText(opbstrDomain, m_domainName, u"CVyKSalUser::GetUserDomain", u"Paremters cannot be NULL.");
}

// Loads the activities and derives the user type. The caller must hold ObjectLock, since this
// fills m_activities and m_userType without locking. Both outcomes last for the life of the
// object: success makes later calls return S_OK at once, and failure makes them return E_FAIL
// without asking the backend again. Only the first failing call can return the backend's own code.
HRESULT CVyKSalUser::RetrieveUserActivities() {
  if (m_bActivitiesLoaded) return S_OK;
  if (m_bActivitiesFailed) return E_FAIL;
  constexpr const char16_t* kSource = u"CVyKSalUser::RetrieveUserActivities";
  CVyKSalStopwatch stopwatch;
  HRESULT hr = S_OK;
  ULONG count = 0;
  tagSVyKAuthActivityEx* records = nullptr;
  // Which step failed: 0 none, 1 no backend component, 2 the backend call, 3 an exception. The
  // clean-up runs first and the matching trace is chosen from this afterwards.
  int kind = 0;
  try {
    ATL::CComPtr<IVyKSalBackendAuth> auth;
    CVyKSalServer* server = SalServer();
    if (server == nullptr || FAILED(server->GetBackendAuth(auth)) || !auth) {
      kind = 1;
    } else {
      std::u16string machine = GetLocalComputerName();
      ATL::CComBSTR machineName(machine.c_str());
      hr = auth->GetAuthActivitiesForUserEx(static_cast<LONG>(m_record.pkPersonId_), machineName, &count, &records);
      if (FAILED(hr)) kind = 2;
    }
    if (kind == 0) {
      // The first record that matches settles the type, so record order matters. For "Other",
      // "ChgStatusReviewed", "ChgStatusDictated" the type goes to eOtherUser, then to
      // ePerformingUser, and stays there; the third record is stored but no longer compared. With
      // no records m_userType is not touched.
      bool decided = false;
      for (ULONG i = 0; i < count; ++i) {
        const tagSVyKAuthActivityEx& r = records[i];
        ActivityKey key{static_cast<LONG>(r.studyState_), ATL::CComBSTR(r.bstrActivity_)};
        // Text that was there but whose copy is null means memory ran out. Throwing drops the
        // whole load, where storing the key would record the permission under an empty name.
        if (r.bstrActivity_ != nullptr && key.activity.m_str == nullptr) throw std::bad_alloc();
        m_activities.emplace(std::move(key), r.bOverridable_ != 0);
        if (decided) continue;
        std::u16string_view activity = zek::WideView(r.bstrActivity_);
        for (const char16_t* reporting : kReportingActivities) {
          if (zek::EqualsIgnoreCase(activity, reporting)) {
            m_userType = eReportingUser;
            decided = true;
            FenwithModule()->TraceW(eCatService,
                                    u"Call %s. Found activity %s for user %d. Consider this user a reporting user.",
                                    kSource, r.bstrActivity_, static_cast<int>(m_record.pkPersonId_));
            break;
          }
        }
        if (decided) continue;
        if (zek::EqualsIgnoreCase(activity, kPerformingActivity)) {
          m_userType = ePerformingUser;
          decided = true;
          FenwithModule()->TraceW(eCatService,
                                  u"Call %s. Found activity %s for user %d. Consider this user a performing user.",
                                  kSource, r.bstrActivity_, static_cast<int>(m_record.pkPersonId_));
        } else {
          // Provisional: a later record can still replace it, because `decided` stays false.
          m_userType = eOtherUser;
        }
      }
      m_bActivitiesLoaded = true;
      FenwithModule()->TraceW(eCatService, u"%s: Retrieval of user %d activities took %.4f seconds.", kSource,
                              static_cast<int>(m_record.pkPersonId_), stopwatch.GetElapsedSeconds(false));
    }
  } catch (...) {
    // Catching everything keeps exceptions from the COM callers and lets the clean-up below run.
    kind = 3;
  }
  // Reached on success and failure alike. The strings were copied into m_activities, so the
  // backend's BSTRs and the task-allocated array are both released here.
  if (records != nullptr) {
    for (ULONG i = 0; i < count; ++i) ::SysFreeString(records[i].bstrActivity_);
    ::CoTaskMemFree(records);
  }
  if (kind == 0) return hr;
  m_bActivitiesFailed = true;
  // An exception can leave some records stored. They are dropped so that no partial list remains.
  m_activities.clear();
  if (kind == 1)
    FenwithModule()->TraceW(eCatError,
                            u"CVyKSalUser::CreateAuthorizationComponent:  Failed to retrieve Sal Backend Authorization "
                            u"Component.  Unable to retrieve authorized activites for user %s.",
                            Login());
  else if (kind == 2)
    FenwithModule()->TraceW(eCatError,
                            u"CVyKSalUser::CreateAuthorizationComponent: Call to VyKSalBackendAuth method "
                            u"GetAuthActivitiesForUser failed %x. Unable to retrieve authorized activites for user %s.",
                            hr, Login());
  else
    FenwithModule()->TraceW(eCatError,
                            u"CVyKSalUser::CreateAuthorizationComponent: Unknown Error Occurred. Unable retrieve "
                            u"authorized activites for user %s.",
                            Login());
  // For kinds 1 and 3 hr can still be a success code, so E_FAIL stands in for it; otherwise
  // callers testing FAILED would take the load as done.
  return FAILED(hr) ? hr : E_FAIL;
}

// Shared body of both list getters. S_FALSE covers three cases the caller cannot tell apart by the
// code: not initialised, retrieval failed, and no activities. On S_OK the caller frees each
// bstrActivity_ with SysFreeString and the array with CoTaskMemFree.
template <class Record>
HRESULT CVyKSalUser::ListActivities(LONG* opnCount, Record** oppActivities, const char16_t* source,
                                    const char16_t* failText) {
  if (opnCount == nullptr || oppActivities == nullptr) return Report(E_POINTER, source, u"Paremters cannot be NULL.");
  *opnCount = 0;
  *oppActivities = nullptr;
  if (!IsInitialized()) return S_FALSE;
  ObjectLock lock(this);
  if (FAILED(RetrieveUserActivities())) {
    FenwithModule()->TraceW(eCatError, failText, Login());
    return S_FALSE;
  }
  if (m_activities.empty()) return S_FALSE;
  const size_t n = m_activities.size();
  auto* records = static_cast<Record*>(::CoTaskMemAlloc(n * sizeof(Record)));
  if (records == nullptr) return Report(E_OUTOFMEMORY, source, u"Memory Allocation Error.");
  // Fields that the loop does not set read as zero, and no record holds a stray string pointer.
  std::memset(static_cast<void*>(records), 0, n * sizeof(Record));
  size_t i = 0;
  for (const auto& [key, overridable] : m_activities) {
    Record& r = records[i++];
    r.studyState_ = static_cast<StudyStateEnum>(key.state);
    SetOverridable(r, overridable);
    r.bstrActivity_ = ::SysAllocStringLen(key.activity.m_str ? key.activity.m_str : u"", key.activity.Length());
    if (r.bstrActivity_ == nullptr) {
      // `i` has already moved past the failing record. If the third string fails, i is 3 and the
      // loop frees records 0 and 1 and then the null in record 2, which is harmless.
      for (size_t k = 0; k < i; ++k) ::SysFreeString(records[k].bstrActivity_);
      ::CoTaskMemFree(records);
      return Report(E_OUTOFMEMORY, source, u"Memory Allocation Error.");
    }
  }
  *opnCount = static_cast<LONG>(n);
  *oppActivities = records;
  return S_OK;
}

STDMETHODIMP CVyKSalUser::GetUserActivities(LONG* opnCount, tagSVyKAuthActivity** oppActivities) {
  return ListActivities(opnCount, oppActivities, u"CVyKSalUser::GetUserActivities",
                        u"CVyKSalUser::GetUserActivities:  Error occurred when attempting to retrieve the allowed "
                        u"activities for user %s.");
}

STDMETHODIMP CVyKSalUser::GetUserActivitiesEx(LONG* opnCount, tagSVyKAuthActivityEx** oppActivities) {
  return ListActivities(opnCount, oppActivities, u"CVyKSalUser::GetUserActivitiesEx",
                        u"CVyKSalUser::GetUserActivitiesEx:  Error occurred when attempting to retrieve the allowed "
                        u"activities for user %s.");
}

// A permission question. When the activities cannot be had the answer is "not
// allowed": a check that cannot be made must not grant anything.
HRESULT CVyKSalUser::CheckActivity(StudyStateEnum state, BSTR activity, CHAR* allowed, CHAR* overridable,
                                   const char16_t* failText) {
  *allowed = 0;  // an uninitialised user allows nothing either
  // Cleared up front so that each early return leaves "not overridable" as well as "not allowed".
  if (overridable) *overridable = 0;
  if (!IsInitialized()) return S_FALSE;
  *allowed = 1;
  // The backend question is only noted while the lock is held and is asked after the scope ends,
  // so other calls on this user do not wait for it.
  bool askOverridable = false;
  {
    ObjectLock lock(this);
    if (FAILED(RetrieveUserActivities())) {
      FenwithModule()->TraceW(eCatError, failText, Login(), activity ? activity : u"");
      *allowed = 0;
      // A failed retrieval is a plain "no" with S_OK; only the trace tells it from a real denial.
      return S_OK;
    }
    ActivityKey key{static_cast<LONG>(state), ATL::CComBSTR(activity)};
    auto it = m_activities.find(key);
    if (it != m_activities.end()) {
      // A listed activity is allowed, and its override flag comes from the loaded list without
      // another backend call.
      if (overridable) *overridable = it->second ? 1 : 0;
    } else {
      *allowed = 0;
      // The list has no flag for an activity the user lacks, so the backend is asked, but only
      // when the caller wants that answer.
      askOverridable = overridable != nullptr;
    }
  }
  if (askOverridable) {
    ATL::CComPtr<IVyKSalBackendAuth> auth;
    CVyKSalServer* server = SalServer();
    // The question names the activity alone, without user or state. If the backend cannot be
    // reached, the flag keeps the 0 set at the start.
    if (server != nullptr && SUCCEEDED(server->GetBackendAuth(auth)) && auth)
      auth->IsActivityOverridable(activity, overridable);  // its result is not the caller's
  }
  return S_OK;
}

STDMETHODIMP CVyKSalUser::IsActivityAllowed(StudyStateEnum ieState, BSTR ibstrActivity, CHAR* opbAllowed) {
  if (opbAllowed == nullptr) return Report(E_POINTER, u"CVyKSalUser::IsActivityAllowed", u"Paremters cannot be NULL.");
  // Passing null for the override flag means a missing activity is simply denied, with no further
  // backend call.
  return CheckActivity(ieState, ibstrActivity, opbAllowed, nullptr,
                       u"CVyKSalUser::IsActivityAllowed:\tError occurred when attempting to retrieve the allowed "
                       u"activities for user %s. Deny activity %s by default.");
}

STDMETHODIMP CVyKSalUser::IsActivityAllowedEx(StudyStateEnum ieState, BSTR ibstrActivity, CHAR* opbAllowed,
                                              CHAR* opbOverridable) {
  if (opbAllowed == nullptr || opbOverridable == nullptr)
    return Report(E_POINTER, u"CVyKSalUser::IsActivityAllowedEx", u"Paremters cannot be NULL.");
  return CheckActivity(ieState, ibstrActivity, opbAllowed, opbOverridable,
                       u"CVyKSalUser::IsActivityAllowedEx:\tError occurred when attempting to retrieve the allowed "
                       u"activities for user %s. Deny activity %s by default.");
}

// Unlike the list getters, a failed retrieval is returned here as an error, with eOtherUser left
// in the output. A null pointer gives E_INVALIDARG, where most getters here give E_POINTER.
STDMETHODIMP CVyKSalUser::GetUserType(ESalUserType* opeUserType) {
  if (opeUserType == nullptr)
    return FenwithModule()->ErrorW(E_INVALIDARG, IID_IVyKSalUser, u"CVyKSalUser::GetUserType",
                                   u"Invalid argument opeUserType. Null pointer.");
  *opeUserType = eOtherUser;
  if (!IsInitialized()) return S_FALSE;
  ObjectLock lock(this);
  HRESULT hr = RetrieveUserActivities();
  if (FAILED(hr))
    return FenwithModule()->ErrorW(hr, IID_IVyKSalUser, u"CVyKSalUser::GetUserType",
                                   u"Error occurred w hen attempting to retrieve the allowed activities for user %s.",
                                   Login());
  *opeUserType = m_userType;
  return S_OK;
}

// The first call creates a manager for the user's login and keeps it; later calls only query the
// kept one for the requested interface. Failures are not remembered, so the next call tries again.
STDMETHODIMP CVyKSalUser::GetConfiguration(REFIID iRiid, void** oppConfigManager) {
  constexpr const char16_t* kSource = u"CVyKSalUser::GetConfiguration";
  if (oppConfigManager == nullptr) return Report(E_POINTER, kSource, u"oppConfigManager cannot be NULL");
  *oppConfigManager = nullptr;
  if (!IsInitialized()) return S_FALSE;
  ObjectLock lock(this);
  // Reports the error with the login and the failed step, and returns the result so that it can
  // end a return statement.
  auto fail = [&](HRESULT hr, const char16_t* step) {
    return FenwithModule()->ErrorW(hr, IID_IVyKSalUser, kSource, u"Error retrieve configuration for user %s. %s",
                                   Login(), step);
  };
  if (m_configManager) {
    HRESULT hr = m_configManager->QueryInterface(iRiid, oppConfigManager);
    return FAILED(hr) ? fail(hr, u"QueryInterface failed.") : hr;
  }
  ATL::CComPtr<IConfigSupportFactory> factory;
  HRESULT hr = ::CoGetClassObject(CLSID_KalvornConfigSupportFactory, CLSCTX_INPROC_SERVER, nullptr,
                                  __uuidof(IConfigSupportFactory), reinterpret_cast<void**>(&factory));
  // A success code with a null pointer counts as failure too. E_FAIL replaces the code then, so
  // the caller is not told S_OK with no manager.
  if (FAILED(hr) || !factory) return fail(FAILED(hr) ? hr : E_FAIL, u"CoGetClassObject failed.");
  ATL::CComPtr<IUnknown> manager;
  hr = factory->CreateConfigSupportManager(m_record.userLogin_, &manager);
  if (FAILED(hr) || !manager) return fail(FAILED(hr) ? hr : E_FAIL, u"CreateConfigSupportManager failed.");
  hr = manager->QueryInterface(iRiid, oppConfigManager);
  // Reports without returning: the manager itself is sound even if it lacks the requested
  // interface, so it is still cached below and hr carries the failure to the caller.
  if (FAILED(hr)) fail(hr, u"QueryInterface failed.");
  // Only a manager with this interface can be kept, because the computer name is set through it.
  // Any other is handed out uncached, and the next call creates a new one.
  ATL::CComQIPtr<ISalConfigSupportManager> cached(manager);
  if (cached) {
    m_configManager = cached;
    std::u16string machine = GetLocalComputerName();
    ATL::CComBSTR machineName(machine.c_str());
    // Done once, when the manager is first kept; the cached path above does not repeat it.
    m_configManager->SetComputerName(machineName);
  }
  return hr;
}

// The first successful call passes the backend's array straight to the caller and copies the names
// into m_groups. Later calls build a new array from those copies. Either way the caller owns the
// array and its strings.
STDMETHODIMP CVyKSalUser::GetUserGroupsList(LONG* opnCount, BSTR** oppbstrUserGroups) {
  constexpr const char16_t* kSource = u"CVyKSalUser::GetUserGroupsList";
  if (opnCount == nullptr || oppbstrUserGroups == nullptr)
    return FenwithModule()->ErrorW(E_INVALIDARG, IID_IVyKSalUser, kSource, u"%s",
                                   u"Invalid argument(s): opnCount, oppbstrUserGroups. Null pointer.");
  *opnCount = 0;
  *oppbstrUserGroups = nullptr;
  if (!IsInitialized()) return S_FALSE;
  ObjectLock lock(this);
  // Set after a failed backend call or an exception, and it stays set, so the backend is not asked
  // again for this user.
  if (m_bGroupsFailed) return E_FAIL;
  if (m_bGroupsLoaded) {
    // Once loaded, an empty list is answered with S_FALSE, a count of 0 and a null array.
    if (m_groups.empty()) return S_FALSE;
    const size_t n = m_groups.size();
    auto* names = static_cast<BSTR*>(::CoTaskMemAlloc(n * sizeof(BSTR)));
    if (names == nullptr) return Report(E_FAIL, kSource, u"Failed to get user's groups. Memory allocation error.");
    std::memset(static_cast<void*>(names), 0, n * sizeof(BSTR));
    for (size_t i = 0; i < n; ++i) {
      names[i] = ::SysAllocStringLen(m_groups[i].m_str ? m_groups[i].m_str : u"", m_groups[i].Length());
      if (names[i] == nullptr) {
        // Only the entries before `i` hold strings, as the failing one is null. The outputs are
        // assigned after the loop, so the caller still sees 0 and null.
        for (size_t k = 0; k < i; ++k) ::SysFreeString(names[k]);
        ::CoTaskMemFree(names);
        return Report(E_FAIL, kSource, u"Failed to get user's groups. Internal error.");
      }
    }
    *opnCount = static_cast<LONG>(n);
    *oppbstrUserGroups = names;
    return S_OK;
  }
  m_groups.clear();
  CVyKSalServer* server = SalServer();
  // A missing server or backend component does not set m_bGroupsFailed, so a later call can still
  // succeed once they are there.
  if (server == nullptr) return Report(E_FAIL, kSource, u"Failed to get user's groups. SAL Server not avaiable.");
  ATL::CComPtr<IVyKSalBackendAuth> auth;
  if (FAILED(server->GetBackendAuth(auth)) || !auth)
    return Report(E_FAIL, kSource, u"Failed to get user's groups. SAL Backend Authorization Server not avaiable.");
  try {
    ULONG count = 0;
    // The backend writes its array directly into the caller's pointer, which is why the failure
    // branch resets both outputs.
    HRESULT hr = auth->GetUserGroupsList(static_cast<LONG>(m_record.pkPersonId_), &count, oppbstrUserGroups);
    if (FAILED(hr)) {
      m_bGroupsFailed = true;
      *opnCount = 0;
      *oppbstrUserGroups = nullptr;
      return Report(E_FAIL, kSource, u"Failed to get user's groups. SAL Backend Authorization Server error.");
    }
    *opnCount = static_cast<LONG>(count);
    std::u16string text;
    for (ULONG i = 0; i < count; ++i) {
      BSTR name = (*oppbstrUserGroups)[i];
      m_groups.emplace_back(name);
      // A null name is stored as it is. A name that was given but whose copy is null means memory
      // ran out, and the throw keeps an incomplete list from being marked as loaded.
      if (name != nullptr && m_groups.back().m_str == nullptr) throw std::bad_alloc();
      text.append(zek::WideView(name)).append(u" ");
    }
    FenwithModule()->TraceW(eCatService, u"Retrieved user roles %s for user %d.", text.c_str(),
                            static_cast<int>(m_record.pkPersonId_));
    m_bGroupsLoaded = true;
    m_bGroupsFailed = false;
    // Hands on the backend's own success code, which need not be S_OK.
    return hr;
  } catch (...) {
    m_bGroupsFailed = true;
    // Drops the names copied before the exception, so no partial list stays behind.
    m_groups.clear();
    return FenwithModule()->ErrorW(E_FAIL, IID_IVyKSalUser, kSource,
                                   u"Failed to get user's groups for user id: %d. Unknown Error.",
                                   static_cast<int>(m_record.pkPersonId_));
  }
}
