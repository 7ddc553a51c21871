// Opening and closing a study, its locks, its open status and the last error
// of the back end. Opens are counted: the back end opens the study the first
// time and closes it when the last open is closed.
#include <Kalvorn/SalStudy.h>
#include <VyKSalUsers.h>

#include <framework/util.h>
#include <win32/clock.h>

using kalvorn::ReportA;
using kalvorn::ReportW;
using kalvorn::TraceA;
using kalvorn::TraceW;

using kalvorn::IsOpenAtBackend;

namespace {

// Seconds on the performance counter since `start`.
double SecondsSince(const LARGE_INTEGER& start) {
  // Both values start at zero, so a counter that cannot be read gives a harmless number instead of
  // stack content.
  LARGE_INTEGER now{}, frequency{};
  // A frequency of zero would be a division by zero below, so a missing counter reports no elapsed
  // time.
  if (!::QueryPerformanceFrequency(&frequency) || frequency.QuadPart == 0) return 0.0;
  ::QueryPerformanceCounter(&now);
  // The cast comes before the division to keep the fraction: 25,000,000 ticks at 10,000,000 ticks
  // per second give 2.5.
  return static_cast<double>(now.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
}
}  // namespace

// Who a session stands for is asked of the server, never of the session object
// a caller passed, and before the study's lock is taken.
HRESULT CVyKSalStudy::RetrieveUserIdentification(IVyKSalSession* ipSession, LONG* opnUserId) {
  // The smart pointer releases the user object on every return path.
  ATL::CComPtr<IVyKSalUser> user;
  // A study without a server takes the same failure path as a server that refuses the session.
  HRESULT hr = m_pServer ? m_pServer->GetSessionUser(ipSession, &user) : E_FAIL;
  if (FAILED(hr) || !user) {
    TraceW(eCatError, u"CVyKSalStudy::RetrieveUserIdentification:  Failed to determine the user that is associated "
                      u"with the given session.");
    // A success code that comes with no user object is turned into E_FAIL, because callers look
    // only at the result and would otherwise go on with an id that was not filled in.
    return FAILED(hr) ? hr : E_FAIL;
  }
  // The caller's id is written only by this call, so callers set it to 0 beforehand and can print
  // it after a failure.
  hr = user->GetUserId(opnUserId);
  if (FAILED(hr))
    TraceW(eCatError, u"CVyKSalStudy::RetrieveUserIdentification:Failed to retrieve User Id of the User for the given "
                      u"session.");
  return hr;
}

// Answers whether the session's user may set at least one of the three reporting statuses. It
// returns a plain bool, so a null session or an unknown user is reported and then reads as "no",
// and OpenHelper goes on with an ordinary open instead of failing.
bool CVyKSalStudy::CanOpenStudyAsReporting(IVyKSalSession* ipSession) {
  const char16_t* source = u"CVyKSalStudy::CanOpenStudyAsReporting";
  if (ipSession == nullptr) {
    ReportW(E_INVALIDARG, __uuidof(IVyKSalStudyInfo), source, u"Invalid input argument");
    return false;
  }
  ATL::CComPtr<IVyKSalUser> user;
  HRESULT hr = m_pServer ? m_pServer->GetSessionUser(ipSession, &user) : E_FAIL;
  if (FAILED(hr) || !user) {
    ReportW(FAILED(hr) ? hr : E_FAIL, __uuidof(IVyKSalStudyInfo), source, u"Failed to GetUser from salProxy");
    return false;
  }
  // One permitted activity is enough; the loop stops at the first. A query that fails counts as
  // not allowed, and the next activity is still tried.
  for (const char16_t* activity : {u"ChgStatusOverread", u"ChgStatusDictated", u"ChgStatusReported"}) {
    ATL::CComBSTR name(activity);
    char allowed = 0;
    if (SUCCEEDED(user->IsActivityAllowed(ePerformed, name, &allowed)) && allowed) return true;
  }
  return false;
}

// The older form has no attributes and no additional info, so it hands OpenHelper 0 and null for
// them; the helper does not touch the null because `second` is false.
STDMETHODIMP CVyKSalStudy::OpenStudy(IVyKSalSession* s, char ibOpenLocalCopy, char ibContinueIfStale,
                                     StudyOpenStatusEnum* oeOpenStatus, LONG* opnUserId) {
  return OpenHelper(s, false, ibOpenLocalCopy, ibContinueIfStale, 0, oeOpenStatus, nullptr, opnUserId);
}

// The newer form carries its options in inOpenAttributes, so the two char options are passed as 0
// and are not used on this path.
STDMETHODIMP CVyKSalStudy::OpenStudy2(IVyKSalSession* s, ULONG inOpenAttributes, StudyOpenStatusEnum* oeOpenStatus,
                                      ULONG* opnAdditionalInfo, LONG* opnUserId) {
  return OpenHelper(s, true, 0, 0, inOpenAttributes, oeOpenStatus, opnAdditionalInfo, opnUserId);
}

// Shared body of OpenStudy and OpenStudy2; `second` selects the back end method, the argument
// checks and the texts. It settles the user first, then takes the lock. A study that is already
// open, or still opening from the archive, is answered from m_eOpenStatus without asking the back
// end. Otherwise the back end is asked, and its answer becomes the new status.
HRESULT CVyKSalStudy::OpenHelper(IVyKSalSession* s, bool second, char ibOpenLocalCopy, char ibContinueIfStale,
                                 ULONG inOpenAttributes, StudyOpenStatusEnum* oeOpenStatus, ULONG* opnAdditionalInfo,
                                 LONG* opnUserId) {
  const IID& iid = __uuidof(IVyKSalStudy);
  const char16_t* source = second ? u"CVyKSalStudy::OpenStudy2" : u"CVyKSalStudy::OpenStudy";
  const char* sourceA = second ? "CVyKSalStudy::OpenStudy2" : "CVyKSalStudy::OpenStudy";
  if (second) {
    // Only the second form must supply opnAdditionalInfo; the other form passes null there on
    // purpose.
    if (s == nullptr || oeOpenStatus == nullptr || opnUserId == nullptr || opnAdditionalInfo == nullptr)
      return ReportW(E_INVALIDARG, iid, source,
                     u"Invalid argument(s).  opnUserId, oeOpenStatus, opnAdditionalInfo and ipUserSession can be "
                     u"NULL.");
    *opnAdditionalInfo = 0;
  } else if (s == nullptr || oeOpenStatus == nullptr || opnUserId == nullptr) {
    return ReportW(E_INVALIDARG, iid, source,
                   u"Invalid argument(s).  opnUserId, oeOpenStatus and ipUserSession can be NULL.");
  }
  *opnUserId = 0;
  // The clock starts before the user lookup and before the lock, so the logged time includes
  // waiting for another thread that holds the study.
  LARGE_INTEGER start{};
  ::QueryPerformanceCounter(&start);
  if (!IsValid()) return S_FALSE;
  // The user and the reporting right, settled before the lock; used only when
  // the back end is asked to open.
  LONG userId = 0;
  // The result is kept rather than acted on here: joining a study that is already open does not
  // need the user, so a failed lookup only matters once the back end has to be asked.
  const HRESULT userResult = RetrieveUserIdentification(s, &userId);
  const bool forReporting = SUCCEEDED(userResult) && CanOpenStudyAsReporting(s);
  ObjectLock lock(this);

  // The lock is held from this test to the update of the status, so two threads cannot both find
  // the study closed and both open it at the back end.
  if (IsOpenAtBackend(m_eOpenStatus) || m_eOpenStatus == eOpeningArchived) {
    *oeOpenStatus = m_eOpenStatus;
    // A study still coming from the archive is not open yet, so the request is not counted and
    // needs no matching CloseStudy.
    if (m_eOpenStatus != eOpeningArchived) ++m_nOpenCount;
    if (m_eOpenStatus == eAlreadyOpenForReporting) {
      // The holder of the reporting right is read from the database again on each such call, and
      // the answer refreshes both the caller's output and the member that GetOpenStatus2 returns.
      LONG user = 0;
      HRESULT hr = pDatabaseSal_ ? pDatabaseSal_->GetUserStudyLocked(m_bstrConnection, m_nStudyId, &user) : E_POINTER;
      if (FAILED(hr))
        return ReportW(hr, iid, source, u"Failed to determine who currently has study %d opened for reporting.",
                       m_nStudyId);
      m_nReportingUserId = *opnUserId = user;
    }
    TraceW(eCatService,
           second ? u"CVyKSalStudy::OpenStudy2:  Open Study call for study %d succeeded. Study Reference Count %d."
                  : u"CVyKSalStudy::OpenStudy:  OpenStudy call for study %d succeeded. Study Reference Count %d.",
           m_nStudyId, m_nOpenCount);
    // S_FALSE tells the caller that the study is still on its way; S_OK means that it is open and
    // was counted.
    return m_eOpenStatus == eOpeningArchived ? S_FALSE : S_OK;
  }

  HRESULT result = S_OK;
  try {
    // The failed user lookup surfaces here, inside the try, so it is reported with the same text
    // as a back end failure.
    util::ThrowIfFailed(userResult,
                        "Failed to determine the user Id of the user that is associated with the given session.");
    if (!m_spBackendPacs) util::ThrowIfFailed(E_POINTER, "SAL Backend Server not avaiable.");
    if (second) {
      // The lowest bit is decided by the user's rights and not by the caller: attributes 6 become
      // 7 for a user who may report, and 7 becomes 6 for one who may not. The other bits pass
      // through.
      ULONG attributes = forReporting ? (inOpenAttributes | 1u) : (inOpenAttributes & ~1u);
      util::ThrowIfFailed(m_spBackendPacs->OpenStudy2(m_nStudyId, userId, attributes, oeOpenStatus, opnAdditionalInfo),
                          "Call to Backend Pacs SAL OpenStudy2 method failed.");
    } else {
      util::ThrowIfFailed(m_spBackendPacs->OpenStudy(m_nStudyId, userId, forReporting ? 1 : 0, ibOpenLocalCopy,
                                                     ibContinueIfStale, oeOpenStatus),
                          "Call to Backend Pacs SAL OpenStudy method failed.");
    }
    // The answer is copied once, so the count, the member and the branches below all work from the
    // same value.
    const StudyOpenStatusEnum answered = *oeOpenStatus;
    // Only an answer that means "open" is counted. With eOpeningArchived the count stays as it
    // was, and CloseStudy will then return S_FALSE.
    if (IsOpenAtBackend(answered)) ++m_nOpenCount;
    m_eOpenStatus = answered;
    if (answered == eAlreadyOpenForReporting) {
      LONG user = 0;
      util::ThrowIfFailed(pDatabaseSal_ ? pDatabaseSal_->GetUserStudyLocked(m_bstrConnection, m_nStudyId, &user)
                                        : E_POINTER,
                          "Failed to determine who currently has study opened for reporting.");
      m_nReportingUserId = *opnUserId = user;
    } else if (answered == eOpeningArchived) {
      // A failed start leaves the study waiting for the back end's event only.
      Monitor().AddStudy(this);
    }
    TraceW(eCatService,
           second ? u"CVyKSalStudy::OpenStudy2:  OpenStudy call for study %d succeeded. Study Reference Count %d."
                  : u"CVyKSalStudy::OpenStudy:  OpenStudy call for study %d succeeded. Study Reference Count %d.",
           m_nStudyId, m_nOpenCount);
  } catch (const util::com_exception& e) {
    result = ReportA(e.hresult(), iid, sourceA, "Failed to open study %d for user %d: %s.", m_nStudyId, userId,
                     e.what());
  } catch (...) {
    result = ReportA(E_FAIL, iid, sourceA, "Failed to open study %d for user %d: Unknown Error.", m_nStudyId, userId);
  }
  // Reached after success and after failure of the back end path; opens answered from the cached
  // status returned earlier and are not timed.
  TraceA(eCatService,
         second ? "CVyKSalStudy::OpenStudy2: Open Study for study %d took %.4f seconds."
                : "CVyKSalStudy::OpenStudy: OpenStudy for study %d took %.4f seconds.",
         m_nStudyId, SecondsSince(start));
  return result;
}

// Gives back one counted open. The session is only checked for null; the close at the back end is
// made for the study and not for a user.
STDMETHODIMP CVyKSalStudy::CloseStudy(IVyKSalSession* s) {
  const char16_t* source = u"CVyKSalStudy::CloseStudy";
  if (s == nullptr)
    return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, u"Invalid argument (ipUserSession can be NULL).");
  if (!IsValid()) return S_FALSE;
  // Declared outside the block because the result is returned after the lock has been released.
  HRESULT hr = S_OK;
  {
    ObjectLock lock(this);
    // Nothing to give back: the study is closed, or it is still opening from the archive and was
    // not counted.
    if (!IsOpenAtBackend(m_eOpenStatus) || m_nOpenCount == 0) return S_FALSE;
    // Inner closes only count down. After three opens, two closes take the count from 3 to 2 to 1,
    // and the third reaches the back end.
    if (m_nOpenCount > 1) {
      --m_nOpenCount;
      TraceW(eCatService,
             u"CVyKSalStudy::CloseStudy:  CloseStudy call for study %d succeeded. Study Reference Count %d.",
             m_nStudyId, m_nOpenCount);
      return S_OK;
    }
    hr = m_spBackendPacs ? m_spBackendPacs->CloseStudy(m_nStudyId) : E_POINTER;
    if (SUCCEEDED(hr))
      TraceW(eCatService, u"CVyKSalStudy::CloseStudy:  CloseStudy call for study %d succeeded. Study Closed.",
             m_nStudyId);
    else
      ReportW(hr, __uuidof(IVyKSalStudy), source, u" Failed to close study %d. Call to Backend Pacs SAL method failed.",
              m_nStudyId);
    // The study is treated as closed here even if the back end refused, so the next open asks the
    // back end again; the refusal still goes to the caller through hr.
    m_nOpenCount = 0;
    m_eOpenStatus = eNotOpened;
  }
  // Sent after the block has released the lock, so this call is not made while the study is held.
  AsyncNotifyStudyEvent(3);
  return hr;
}

// Asks the back end to lock the study for the session's user. Nothing is recorded in this object:
// the open count and the open status stay as they are.
STDMETHODIMP CVyKSalStudy::LockStudy(IVyKSalSession* s) {
  const IID& iid = __uuidof(IVyKSalStudy);
  const char* source = "CVyKSalStudy::LockStudy";
  // Kept outside the try so that the handlers can print it; it reads 0 when the failure came
  // before the user was known.
  LONG userId = 0;
  try {
    if (s == nullptr) throw util::invalid_argumenth("Invalid argument. ipUserSession can be NULL.", E_INVALIDARG);
    if (!IsValid()) return S_FALSE;
    util::ThrowIfFailed(RetrieveUserIdentification(s, &userId),
                        "Failed to determine the user Id of the user that is associated with the given session.");
    // Taken only after the server has been asked for the user, so that call does not run under the
    // study's lock.
    ObjectLock lock(this);
    HRESULT hr = m_spBackendPacs ? m_spBackendPacs->LockStudy(m_nStudyId, userId) : E_POINTER;
    util::ThrowIfFailed(hr, "Call to Backend Pacs SAL method LockStudy failed.");
    // The back end's own success code is passed on, not flattened to S_OK.
    return hr;
  } catch (const util::com_exception& e) {
    return ReportA(e.hresult(), iid, source, "Failed to lock study %d for user %d: %s.", m_nStudyId, userId, e.what());
  } catch (...) {
    return ReportA(E_FAIL, iid, source, "Failed to lock study %d for user %d: Unknown Error.", m_nStudyId, userId);
  }
}

// Both directions share ReportingLock, so their checks and their order of errors stay the same.
STDMETHODIMP CVyKSalStudy::LockReporting(IVyKSalSession* s) { return ReportingLock(s, true); }
STDMETHODIMP CVyKSalStudy::UnlockReporting(IVyKSalSession* s) { return ReportingLock(s, false); }

// Locks or unlocks reporting for the session's user at the back end; `lockIt` selects the call and
// the message texts.
HRESULT CVyKSalStudy::ReportingLock(IVyKSalSession* s, bool lockIt) {
  const IID& iid = __uuidof(IVyKSalStudy);
  const char* source = lockIt ? "CVyKSalStudy::LockReporting" : "CVyKSalStudy::UnlockReporting";
  if (s == nullptr) return ReportA(E_INVALIDARG, iid, source, "Invalid argument ipSession. Null pointer.");
  // An invalid study is an error here, whereas most other methods of the study answer S_FALSE.
  if (!IsValid()) return E_FAIL;
  LONG sessionUserId = 0;
  const HRESULT sessionUser = RetrieveUserIdentification(s, &sessionUserId);  // before the lock
  ObjectLock lock(this);
  // While this object has the study open for reporting, both locking and unlocking succeed without
  // a call, so an unlock cannot take the right away from that open. This test comes before the
  // user result is looked at.
  if (m_eOpenStatus == eForReporting) return S_OK;
  if (!m_spBackendPacs) return ReportA(E_FAIL, iid, source, "SAL Backend Server not avaiable.");
  LONG studyId = 0, userId = 0;
  try {
    util::ThrowIfFailed(GetStudyId(s, &studyId), lockIt ? "Failed to lock study for reporting. Invalid study Id."
                                                        : "Failed to unlock study for reporting. Invalid study Id.");
    // The lookup was made before the lock, but its failure is raised only after the study id has
    // been checked, which fixes the order in which errors are reported.
    util::ThrowIfFailed(sessionUser, "Failed to retrieve SAL User Object from the Session.");
    // Copied only now, so a message about an earlier failure shows user id 0.
    userId = sessionUserId;
    HRESULT hr = lockIt ? m_spBackendPacs->LockReportingForUser(studyId, userId)
                        : m_spBackendPacs->UnlockReportingForUser(studyId, userId);
    util::ThrowIfFailed(hr, lockIt ? "Failed to lock study for reporting. SAL Backend Server error."
                                   : "Failed to unlock study for reporting. SAL Backend Server error.");
    return hr;
  } catch (const util::com_exception& e) {
    return ReportA(e.hresult(), iid, source,
                   lockIt ? "Failed to lock study id: %d for reporting for user id: %d. %s"
                          : "Failed to unlock study id: %d for reporting for user id: %d. %s",
                   studyId, userId, e.what());
  } catch (...) {
    return ReportA(E_FAIL, iid, source,
                   lockIt ? "Failed to lock study id: %d for reporting for user id: %d. Unknown Error."
                          : "Failed to unlock study id: %d for reporting for user id: %d. Unknown Error.",
                   studyId, userId);
  }
}

// Asks the back end each time; the answer is not cached. The output is 0 on every path that does
// not get an answer.
STDMETHODIMP CVyKSalStudy::HasWriteLock(IVyKSalSession* s, char* opbHasWriteLock) {
  const IID& iid = __uuidof(IVyKSalStudyInfo2);
  const char16_t* source = u"CVyKSalStudy::HasWriteLock";
  if (s == nullptr) return ReportW(E_INVALIDARG, iid, source, u"Invalid argument ipSession. Null pointer.");
  if (opbHasWriteLock == nullptr)
    return ReportW(E_INVALIDARG, iid, source, u"Invalid argument opbHasWriteLock. Null pointer.");
  *opbHasWriteLock = 0;
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  HRESULT hr = m_spBackendPacs ? m_spBackendPacs->HasStudyWriteLock(m_nStudyId, opbHasWriteLock) : E_POINTER;
  if (FAILED(hr))
    ReportW(hr, iid, source, u"HasStudyWriteLock failed. Unable to determine if study has a write lock.");
  return hr;
}

// Returns the status and the reporting user as one pair read under a single lock, so a concurrent
// open cannot mix an old status with a new user. The user id is the one OpenHelper last stored; no
// database call is made here.
STDMETHODIMP CVyKSalStudy::GetOpenStatus2(IVyKSalSession* s, StudyOpenStatusEnum* opOpenStatus, LONG* opnUserId) {
  const IID& iid = __uuidof(IVyKSalStudy);
  const char16_t* source = u"CVyKSalStudy::GetOpenStatus2";
  if (s == nullptr) return ReportW(E_INVALIDARG, iid, source, u"Invalid argument ipSession. Null pointer.");
  if (opOpenStatus == nullptr) return ReportW(E_INVALIDARG, iid, source, u"Invalid argument opOpenStatus. Null pointer.");
  if (opnUserId == nullptr) return ReportW(E_INVALIDARG, iid, source, u"Invalid argument opnUserId. Null pointer.");
  *opnUserId = 0;
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  *opOpenStatus = m_eOpenStatus;
  *opnUserId = m_nReportingUserId;
  return S_OK;
}

void CVyKSalStudy::SetLastError(LONGLONG inCode, const OLECHAR* ipDescription, const OLECHAR* ipReason) {
  // Code 0 means no error and is ignored, so a later success does not erase the error that was
  // recorded before it.
  if (inCode == 0 || !IsValid()) return;
  ObjectLock lock(this);
  m_nLastError = inCode;
  // An empty text leaves the stored one in place; only a text with content replaces it.
  if (!util::IsEmptyBstr(ipDescription)) {
    ::SysFreeString(m_bstrLastErrorDescription);
    // The study keeps its own copy, since the caller's string may go away after the call.
    m_bstrLastErrorDescription = ::SysAllocString(ipDescription);
  }
  if (!util::IsEmptyBstr(ipReason)) {
    ::SysFreeString(m_bstrLastErrorReason);
    m_bstrLastErrorReason = ::SysAllocString(ipReason);
  }
}

// Hands out the error stored by SetLastError. Reading does not clear it, so repeated calls give
// the same answer. Each output is cleared as soon as its pointer has been checked, before the next
// one is looked at.
STDMETHODIMP CVyKSalStudy::GetLastError(LONGLONG* opnError, BSTR* opbstrDescription, BSTR* opbstrReason) {
  const IID& iid = __uuidof(IVyKSalStudy);
  const char16_t* source = u"CVyKSalStudy::GetLastError";
  if (opnError == nullptr) return ReportW(E_INVALIDARG, iid, source, u"Invalid argument opnError. Null pointer.");
  *opnError = 0;
  if (opbstrDescription == nullptr)
    return ReportW(E_INVALIDARG, iid, source, u"Invalid argument opbstrDescription. Null pointer.");
  *opbstrDescription = nullptr;
  if (opbstrReason == nullptr)
    return ReportW(E_INVALIDARG, iid, source, u"Invalid argument opbstrReason. Null pointer.");
  *opbstrReason = nullptr;
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  *opnError = m_nLastError;
  // The texts are given only together with a non-zero code; a missing text stays a null BSTR.
  if (m_nLastError != 0) {
    // The caller gets its own copies and must free them with SysFreeString; the members may be
    // replaced once the lock is gone.
    if (!util::IsEmptyBstr(m_bstrLastErrorDescription)) *opbstrDescription = ::SysAllocString(m_bstrLastErrorDescription);
    if (!util::IsEmptyBstr(m_bstrLastErrorReason)) *opbstrReason = ::SysAllocString(m_bstrLastErrorReason);
  }
  return S_OK;
}
