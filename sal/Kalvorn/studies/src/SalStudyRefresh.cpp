// The study's refresh (the server's polling and the client's Refresh), the
// write side of its status and diagnoses, and its loading state.
//
// The cached record's status code is in the session's unit (StatusUnit): the
// status read from it, the one the database answers and the one written back
// are all compared as StudyStateEnum values.
#include <Kalvorn/SalStudy.h>
#include <VyKSalUsers.h>

#include <framework/util.h>
#include <objbase.h>
#include <win32/clock.h>

#include <algorithm>
#include <memory>
#include <new>

using kalvorn::ReportA;
using kalvorn::ReportW;
using kalvorn::TraceA;
using kalvorn::TraceW;

namespace {
// One bit for each kind of check. Any value from 0 to 7 is a valid combination, so comparing with
// kAllBits is the whole range check; a new bit must raise kAllBits too.
constexpr ULONG kStatusBit = 1, kImagesBit = 2, kCadSRBit = 4, kAllBits = 7;
// The origin that Refresh passes. The checks compare with it to skip the tests that can turn a
// polled check off.
constexpr LONG kExplicitRequest = 1;

// Releases the object lock on every path, and lets a method drop it while it
// fires an event.
template <class T>
class Held {
 public:
  // Construction takes the lock at once, which is why m_locked starts as true.
  explicit Held(T* owner) : m_owner(owner) { m_owner->Lock(); }
  ~Held() {
    // After an early Unlock the destructor must not release a second time, and m_locked is how it
    // knows.
    if (m_locked) m_owner->Unlock();
  }
  // Unlock and Lock have to alternate: neither looks at m_locked first, so a second Unlock in a
  // row would release a lock that is not held here.
  void Unlock() {
    m_owner->Unlock();
    m_locked = false;
  }
  void Lock() {
    m_owner->Lock();
    m_locked = true;
  }

 private:
  // Borrowed, not counted: the owner must outlive this object, which holds when a method creates
  // it on the stack for its own study.
  T* m_owner;
  bool m_locked = true;
};
}  // namespace

// ---------------------------------------------------------------------------
// Refresh reason

STDMETHODIMP CVyKSalStudy::SetRefreshReason(IVyKSalSession* s, ULONG inRefreshReason) {
  const char16_t* source = u"CVyKSalStudy::SetRefreshReason";
  if (s == nullptr) return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, u"Invalid pointer ipUserSession. Null pointer.");
  // The bits are 1, 2 and 4, so every value up to 7 is made of known bits and 8 is the first one
  // refused.
  if (inRefreshReason > kAllBits)
    return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, u"Invalid argument inRefreshReason.");
  if (!IsValid()) return S_FALSE;
  // Subscribes once for each bit that is set, before the lock is taken: reason 5 (status and CAD
  // SR) makes two calls.
  for (ULONG bit : {kStatusBit, kImagesBit, kCadSRBit})
    if (inRefreshReason & bit) CVyKSalStudyObject::Subscribe(m_nStudyId);
  ObjectLock lock(this);
  // The flags are only switched on here, while the reason is replaced. After reason 1 and then
  // reason 4 the status flag may still be true, but a polled status check stops because bit 1 is
  // missing from m_nRefreshReason.
  if (inRefreshReason & kStatusBit) m_bStatusRefresh = true;
  if (inRefreshReason & kImagesBit) m_bNewImagesRefresh = true;
  if (inRefreshReason & kCadSRBit) m_bNewCadSRRefresh = true;
  m_nRefreshReason = inRefreshReason;
  return S_OK;
}

STDMETHODIMP CVyKSalStudy::GetRefreshReason(IVyKSalSession* s, ULONG* opnRefreshReason) {
  const char16_t* source = u"CVyKSalStudy::GetRefreshReason";
  if (s == nullptr) return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, u"Invalid pointer ipUserSession. Null pointer.");
  if (opnRefreshReason == nullptr)
    return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, u"Invalid pointer opnRefreshReason. Null pointer.");
  if (!IsValid()) return S_FALSE;
  // Returns the mask last set, not the three flags, which the checks may have changed since.
  ObjectLock lock(this);
  *opnRefreshReason = m_nRefreshReason;
  return S_OK;
}

// Runs the requested checks at once, on the caller's thread, in the order status, images, CAD SR.
// Each goes through `run` with period 0 and the explicit origin, so neither the time since the
// last images nor the stored refresh reason can hold it back.
STDMETHODIMP CVyKSalStudy::Refresh(IVyKSalSession* s, ULONG inRefreshReason) {
  const char16_t* source = u"CVyKSalStudy::Refresh";
  if (s == nullptr) return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, u"Invalid pointer ipUserSession. Null pointer.");
  if (inRefreshReason > kAllBits)
    return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, u"Invalid argument inRefreshReason.");
  // No requested bit means no check, which is answered like an invalid study: S_FALSE, nothing
  // changed.
  if (inRefreshReason == 0 || !IsValid()) return S_FALSE;
  bool statusChanged = false, newImages = false, newCadSR = false;
  HRESULT result = S_FALSE;
  // Each check runs with its flag set; the flag is cleared again afterwards
  // only when it was clear before.
  auto run = [&](bool CVyKSalStudy::*flag, auto check) {
    // The flag is given as a pointer to member, so one lambda serves all three checks.
    bool was = false;
    {
      // This scope ends before the check starts. The checks take the lock themselves and drop it
      // while they fire events; a lock still held here would stay held through those events.
      ObjectLock lock(this);
      was = this->*flag;
      this->*flag = true;
    }
    result = check();
    ObjectLock lock(this);
    // A flag that was already set keeps whatever value the check left in it; CheckForStatusChange,
    // for one, recalculates its flag.
    if (!was) this->*flag = false;
  };
  if (inRefreshReason & kStatusBit)
    run(&CVyKSalStudy::m_bStatusRefresh, [&] {
      HRESULT hr = CheckForStatusChange(kExplicitRequest, 0, &statusChanged);
      if (FAILED(hr)) ReportW(hr, __uuidof(IVyKSalStudy), source, u"CheckForStatusChange failed.");
      return hr;
    });
  if (inRefreshReason & kImagesBit)
    run(&CVyKSalStudy::m_bNewImagesRefresh, [&] {
      HRESULT hr = CheckForNewImages(kExplicitRequest, 0, &newImages, &statusChanged);
      if (FAILED(hr)) ReportW(hr, __uuidof(IVyKSalStudy), source, u"CheckForNewImages failed.");
      return hr;
    });
  if (inRefreshReason & kCadSRBit)
    run(&CVyKSalStudy::m_bNewCadSRRefresh, [&] {
      // CheckForNewCadSR clears its outputs on entry, so it gets a local flag, which is merged in
      // afterwards; a change found earlier is not overwritten.
      bool changed = false;
      HRESULT hr = CheckForNewCadSR(kExplicitRequest, 0, &newCadSR, &changed);
      if (changed) statusChanged = true;
      if (FAILED(hr)) ReportW(hr, __uuidof(IVyKSalStudy), source, u"CheckForNewCadSR failed.");
      return hr;
    });
  if (FAILED(result)) return result;
  return (statusChanged || newImages || newCadSR) ? S_OK : S_FALSE;
}

// ---------------------------------------------------------------------------
// Time since images were last added

// Whole seconds passed since images were last added (exactly N s counts as N).
LONG CVyKSalStudy::SecondsSinceImagesAdded() {
  // The tick count does not follow changes of the wall clock, so setting the system time does not
  // disturb the waiting periods. m_imagesAddedMs holds a value of the same counter.
  const ULONGLONG now = ::GetTickCount64();
  // The values are unsigned, so the comparison keeps the difference from wrapping to a huge
  // number. The division rounds down: 2999 ms count as 2 seconds.
  const ULONGLONG seconds = now > m_imagesAddedMs ? (now - m_imagesAddedMs) / 1000 : 0;
  // Capped at the largest LONG, so the cast cannot turn a very long time negative.
  return static_cast<LONG>(std::min<ULONGLONG>(seconds, 0x7FFFFFFF));
}

// True once no images have been added for at least the given period. CheckForStatusChange stores
// the result in m_bStatusRefresh.
bool CVyKSalStudy::IsRefreshRequiredForStudyStatus(ULONG inPeriodMs) {
  const char* source = "CVyKSalStudy::IsRefreshRequiredForStudyStatus";
  const LONG seconds = SecondsSinceImagesAdded();
  // Whole seconds only: 1500 ms become 1, and anything under 1000 ms becomes 0, which makes the
  // refresh required at once.
  const ULONG period = inPeriodMs / 1000;
  TraceA(eCatVerbose,
         "Call %s. Total number of seconds from the last time when images have been added %d.Study status change "
         "refresh period %d. If first is bigger than second a refresh is required.",
         source, seconds, period);
  // Equality is enough, although the trace text speaks of "bigger": with 30000 ms, 29 seconds are
  // too few and 30 will do. Both sides are widened because one is signed and the other unsigned.
  const bool required = static_cast<long long>(seconds) >= static_cast<long long>(period);
  TraceA(eCatVerbose,
         required ? "Call %s. Refresh for study status change is required."
                  : "Call %s. Refresh for study status change is not required.",
         source);
  return required;
}

// Decides whether a check that found new objects goes on to check the status. It waits for twice
// the period: 30000 ms need 60 seconds. The period 0 that Refresh passes is met immediately.
bool CVyKSalStudy::IsRefreshRequiredForNewObjects(ULONG inPeriodMs) {
  return static_cast<long long>(SecondsSinceImagesAdded()) >= 2LL * (inPeriodMs / 1000);
}

// ---------------------------------------------------------------------------
// Status

HRESULT CVyKSalStudy::GetStatusFromCache(StudyStateEnum* opeStatus) {
  *opeStatus = eStudyStateUnknown;
  // The output was already set to unknown, so a caller that ignores S_FALSE does not read a
  // leftover value.
  if (!IsValid()) return S_FALSE;
  // The record is shared with the methods that write to it, so it is fetched and read within one
  // lock.
  ObjectLock lock(this);
  tagVyKStudy* record = nullptr;
  HRESULT hr = GetStudyRecord(lock, &record);
  if (FAILED(hr))
    return ReportW(hr, __uuidof(IVyKSalStudyInfo), u"CVyKSalStudy::GetStatusFromCache",
                   u" Failed to retrieve study status for study %d.", m_nStudyId);
  *opeStatus = StudyStateFromStoredStatus(record->nStudyStatus_, StatusUnit());
  return S_OK;
}

// Changes only the cached record; nothing is written to the database. CheckForStatusChange uses it
// to catch up with a change that the database already has.
HRESULT CVyKSalStudy::UpdateStatusInCache(StudyStateEnum ieStatus) {
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  tagVyKStudy* record = nullptr;
  HRESULT hr = GetStudyRecord(lock, &record);
  if (FAILED(hr))
    return ReportW(hr, __uuidof(IVyKSalStudyInfo), u"CVyKSalStudy::UpdateStatusInCache",
                   u" Failed to retrieve study data for study %d.", m_nStudyId);
  // The state is converted back to the session's unit, and the value stored so far goes into the
  // conversion as well, so the record has to be fetched before it is assigned.
  record->nStudyStatus_ = StoredStatusFromStudyState(ieStatus, StatusUnit(), record->nStudyStatus_);
  return S_OK;
}

HRESULT CVyKSalStudy::GetLatestStatusFromDatabase(StudyStateEnum* opeStatus) {
  *opeStatus = eStudyStateUnknown;
  // Takes no lock of its own; CheckForStatusChange holds the study's lock around the call. A
  // missing database object becomes E_POINTER and is reported like a failed query.
  HRESULT hr = pDatabaseSal_ ? pDatabaseSal_->GetStudyStatus(m_bstrConnection, m_nStudyId, opeStatus) : E_POINTER;
  if (FAILED(hr))
    ReportW(hr, __uuidof(IVyKSalStudyInfo), u"CVyKSalStudy::GetLatestStatusFromDatabase", u"GetStudyStatus failed.");
  return hr;
}

// Compares the cached status with the database. On a difference it updates the cache, releases the
// lock, fires the event and takes the lock again. obStatusChanged may be null. An explicit request
// always gets to the comparison; any other origin needs both the elapsed period and the status bit
// in the refresh reason.
HRESULT CVyKSalStudy::CheckForStatusChange(LONG inOrigin, ULONG inPeriodMs, bool* obStatusChanged) {
  const IID& iid = __uuidof(IVyKSalStudyInfo);
  const char16_t* source = u"CVyKSalStudy::CheckForStatusChange";
  const char* sourceA = "CVyKSalStudy::CheckForStatusChange";
  bool ignored = false;
  // Binding to a local when the caller passes null lets the rest of the method write the result
  // without testing the pointer again.
  bool& changed = obStatusChanged ? *obStatusChanged : ignored;
  changed = false;
  if (!IsValid()) return S_FALSE;
  Held<CVyKSalStudy> lock(this);
  // Copied under the lock because the id is still needed in traces and events after the lock has
  // been dropped.
  const LONG id = m_nStudyId;
  // Recalculated on every call, so a value set by SetRefreshReason or Refresh does not survive
  // this line.
  m_bStatusRefresh = IsRefreshRequiredForStudyStatus(inPeriodMs);
  if (!m_bStatusRefresh)
    TraceW(eCatService, u"No refresh for study status is required. Disable refresh for study status for study %d.", id);
  if (inOrigin != kExplicitRequest && (!m_bStatusRefresh || !(m_nRefreshReason & kStatusBit))) {
    // Tracing needs no lock. The destructor of `lock` sees that it was released and leaves it
    // alone.
    lock.Unlock();
    TraceW(eCatService, u"Refresh for study status is disabled for study %d. No check performed.", id);
    return S_OK;
  }
  StudyStateEnum oldStatus = eStudyStateUnknown, newStatus = eStudyStateUnknown;
  // This takes the object lock again while it is already held here, so the lock must let the same
  // thread enter more than once.
  HRESULT hr = GetStatusFromCache(&oldStatus);
  if (FAILED(hr)) return ReportW(hr, iid, source, u" Failed to retrieve study status for study %d.", id);
  hr = GetLatestStatusFromDatabase(&newStatus);
  if (FAILED(hr)) return ReportW(hr, iid, source, u" Failed to retrieve study status for study %d from the database.", id);
  TraceA(eCatVerbose, "Call %s.Study %d( old status = %d, new status %d ).", sourceA, id, oldStatus, newStatus);
  if (oldStatus == newStatus) {
    TraceW(eCatService, u"No change detected in status for study %d. Current status %d.", id, oldStatus);
    return hr;
  }
  // Set before the cache and the event are dealt with, so the caller learns of the change even if
  // one of those steps fails.
  changed = true;
  TraceW(eCatService, u"Detected that study %d changed the status from %d to %d.", id, oldStatus, newStatus);
  TraceA(eCatVerbose, "Call %s. Updating study status in cache with new value %d.", sourceA, newStatus);
  // Done before the event, so a listener that asks the study for its status finds the new value. A
  // failure is only reported, and the event is still fired.
  HRESULT updated = UpdateStatusInCache(newStatus);
  if (FAILED(updated)) ReportW(updated, iid, source, u" Failed to update study status for study %d .", id);
  if (newStatus == eLive)
    TraceW(eCatService, u"Study %d become a live study.", id);
  else if (oldStatus == eLive)
    TraceW(eCatService, u"Study %d is not a live study anymore.", id);
  TraceA(eCatVerbose, " Call %s. Firing study status change event.", sourceA);
  // Listeners are called without the study's lock; otherwise one that waits for another thread
  // using this study could block both.
  lock.Unlock();
  HRESULT fired = Fire_OnStudyStatusChanged(inOrigin, id, oldStatus, newStatus);
  if (FAILED(fired)) ReportW(fired, iid, source, u" Failed to fire status change notification for study %d .", id);
  // The lock is needed again for the flag below. Other threads may have changed the study during
  // the event, so nothing read earlier is relied on here.
  lock.Lock();
  m_bStatusRefresh = IsRefreshRequiredForStudyStatus(inPeriodMs);
  if (!m_bStatusRefresh)
    TraceW(eCatService, u"No refresh for study status is required. Disable refresh for study status.");
  // The result is that of firing the event; a failed cache update shows only in the log.
  return fired;
}

// ---------------------------------------------------------------------------
// New images and CAD SR objects

HRESULT CVyKSalStudy::CheckBackendForNewImages(bool* obHasNew, ULONG* opnCount, tagVyKBSImageInfo** oppImages) {
  const char16_t* source = u"CVyKSalStudy::CheckBackendForNewImages";
  if (!m_spBackendPacs) return E_POINTER;
  char has = 0;
  // The check takes two steps: a yes or no first, and the image list only after a yes. Without new
  // images the count and the array stay as the caller set them.
  HRESULT hr = m_spBackendPacs->CheckStudyForNewImages(m_nStudyId, &has);
  if (FAILED(hr))
    return ReportW(hr, __uuidof(IVyKSalStudyInfo), source, u" Failed to check if there are new images for %d.",
                   m_nStudyId);
  *obHasNew = has != 0;
  if (!*obHasNew) return hr;
  // On success the array belongs to the caller, which frees it with CoTaskMemFree.
  hr = m_spBackendPacs->GetNewImageInfoForStudy(m_nStudyId, opnCount, oppImages);
  if (FAILED(hr))
    ReportW(hr, __uuidof(IVyKSalStudyInfo), source,
            u"GetNewImageInfoForStudy failed. Failed to get new image info for study %d.", m_nStudyId);
  return hr;
}

// Unlike the image check, a single call brings both the answer and the list, so the caller must
// free the array even when the answer is no.
HRESULT CVyKSalStudy::CheckBackendForNewCadSR(bool* obHasNew, ULONG* opnCount, tagVyKBSCadSRInfo** oppCadSR) {
  if (!m_spBackendPacs) return E_POINTER;
  char has = 0;
  HRESULT hr = m_spBackendPacs->CheckStudyForNewCadSR(m_nStudyId, &has, opnCount, oppCadSR);
  if (FAILED(hr))
    return ReportW(hr, __uuidof(IVyKSalStudyInfo), u"CVyKSalStudy::CheckBackendForNewCadSR",
                   u" Failed to check if there are new cad sr for %d.", m_nStudyId);
  *obHasNew = has != 0;
  return hr;
}

// Asks the back end for new images, counts them, fires the event and, when enough time has passed,
// goes on to the status check. Both outputs may be null and are cleared on entry. The lock is held
// for the back end call and the counters but not for the events.
HRESULT CVyKSalStudy::CheckForNewImages(LONG inOrigin, ULONG inPeriodMs, bool* obHasNew, bool* obStatusChanged) {
  const IID& iid = __uuidof(IVyKSalStudyInfo);
  const char16_t* source = u"CVyKSalStudy::CheckForNewImages";
  bool ignored1 = false, ignored2 = false;
  bool& hasNew = obHasNew ? *obHasNew : ignored1;
  bool& statusChanged = obStatusChanged ? *obStatusChanged : ignored2;
  hasNew = statusChanged = false;
  if (!IsValid()) return S_FALSE;
  Held<CVyKSalStudy> lock(this);
  const LONG id = m_nStudyId;
  // A polled check needs both the flag and the bit in the refresh reason; the period plays no part
  // until the follow-up decision.
  if (inOrigin != kExplicitRequest && (!m_bNewImagesRefresh || !(m_nRefreshReason & kImagesBit))) {
    lock.Unlock();
    TraceW(eCatService, u"Refresh for new images is disabled for study %d. No check performed.", id);
    return S_OK;
  }
  bool found = false;
  ULONG count = 0;
  tagVyKBSImageInfo* images = nullptr;
  HRESULT hr = CheckBackendForNewImages(&found, &count, &images);
  // The array is freed on failure too, in case it had been filled; freeing null does nothing.
  if (FAILED(hr)) {
    lock.Unlock();
    ::CoTaskMemFree(images);
    return ReportW(hr, iid, source, u" Failed to check if study %d has new images.", id);
  }
  // Nothing has to be freed here, because the helper fetches the array only after the back end has
  // said yes.
  if (!found) {
    TraceW(eCatService, u"No change detected in number of images for study %d.", id);
    return hr;
  }
  hasNew = true;
  TraceW(eCatService, u"Detected that new images have been added to study id %d.", id);
  // Restarts the waiting time that the status check measures, so each new batch of images pushes
  // polled status checks back by a full period.
  m_imagesAddedMs = ::GetTickCount64();
  // Added before the event, so a listener already sees the new total: 120 images and a batch of 5
  // give 125.
  m_nNumberOfImages += static_cast<LONG>(count);
  lock.Unlock();
  // The array is handed to the event and must stay allocated until this call has returned.
  hr = Fire_OnStudyNewImages(inOrigin, id, count, images);
  ::CoTaskMemFree(images);
  // A failed event does not stop the follow-up check; its code is returned only when no follow-up
  // is run.
  if (FAILED(hr)) ReportW(hr, iid, source, u" Failed to fire new images notification for study %d .", id);
  // Held just for the decision, since m_imagesAddedMs may be changed by another thread.
  lock.Lock();
  const bool follow = IsRefreshRequiredForNewObjects(inPeriodMs);
  lock.Unlock();
  // The follow-up check fires its own event: no lock of ours is held meanwhile.
  if (follow) {
    // Period 0 removes the time condition from the status check. A polled origin still needs the
    // status bit in the refresh reason, or the check ends there without a comparison.
    hr = CheckForStatusChange(inOrigin, 0, &statusChanged);
    if (FAILED(hr)) return ReportW(hr, iid, source, u"Failed to check study %d for status change.", id);
  }
  return hr;
}

// Follows the steps of CheckForNewImages for CAD SR objects, with two differences: the time of the
// last images is left alone, so these objects do not delay the status check, and exceptions are
// turned into E_FAIL.
HRESULT CVyKSalStudy::CheckForNewCadSR(LONG inOrigin, ULONG inPeriodMs, bool* obHasNew, bool* obStatusChanged) {
  const IID& iid = __uuidof(IVyKSalStudyInfo);
  const char16_t* source = u"CVyKSalStudy::CheckForNewCadSR";
  bool ignored1 = false, ignored2 = false;
  bool& hasNew = obHasNew ? *obHasNew : ignored1;
  bool& statusChanged = obStatusChanged ? *obStatusChanged : ignored2;
  hasNew = statusChanged = false;
  if (!IsValid()) return S_FALSE;
  // Declared outside the try, so it is still there in the handler, and its destructor releases the
  // lock only if it was held when the exception came.
  Held<CVyKSalStudy> lock(this);
  const LONG id = m_nStudyId;
  try {
    if (inOrigin != kExplicitRequest && (!m_bNewCadSRRefresh || !(m_nRefreshReason & kCadSRBit))) {
      lock.Unlock();
      TraceW(eCatService, u"Refresh for new cad sr is disabled for study %d. No check performed.", id);
      return S_OK;
    }
    bool found = false;
    ULONG count = 0;
    tagVyKBSCadSRInfo* objects = nullptr;
    HRESULT hr = CheckBackendForNewCadSR(&found, &count, &objects);
    if (FAILED(hr)) {
      lock.Unlock();
      ::CoTaskMemFree(objects);
      return ReportW(hr, iid, source, u" Failed to check if study %d has new cad sr.", id);
    }
    // The array is freed although nothing was found, because the same call that answers no may
    // have filled it.
    if (!found) {
      ::CoTaskMemFree(objects);
      return hr;
    }
    hasNew = true;
    TraceW(eCatService, u"Detected that new cad sr have been added to study id %d.", id);
    // Counted apart from the images and before the event: 2 objects and 1 new one make 3 for a
    // listener that asks.
    m_nNumberOfCadSR += static_cast<LONG>(count);
    lock.Unlock();
    hr = Fire_OnStudyNewCadSR(inOrigin, id, count, objects);
    ::CoTaskMemFree(objects);
    if (FAILED(hr)) ReportW(hr, iid, source, u" Failed to fire new cad sr notification for study %d .", id);
    // The study has to be locked while the time of the last images is read; the follow-up then
    // runs without the lock, as it fires an event of its own.
    lock.Lock();
    const bool follow = IsRefreshRequiredForNewObjects(inPeriodMs);
    lock.Unlock();
    if (follow) {
      hr = CheckForStatusChange(inOrigin, 0, &statusChanged);
      if (FAILED(hr)) return ReportW(hr, iid, source, u"Failed to check study %d for status change.", id);
    }
    return hr;
  } catch (...) {
    return ReportW(E_FAIL, iid, source, u"Unhandled exception while processing study id %d", id);
  }
}

// ---------------------------------------------------------------------------
// Status and diagnoses written to the back end

STDMETHODIMP CVyKSalStudy::ChangeStudyStatus(IVyKSalSession* s, StudyStateEnum inNewStatus, ULONG inNumNew,
                                             IVyKSalDiagnosisInfo** ippNewDiagnoses, ULONG inNumRemove,
                                             IVyKSalDiagnosisInfo** ippRemoveDiagnoses, char ibUnassign,
                                             IVyKSalUser* ipAssignToUser, char ibSetReadingRadiologist) {
  const IID& iid = __uuidof(IVyKSalStudy);
  const char* source = "CVyKSalStudy::ChangeStudyStatus";
  LONG userId = 0;
  try {
    // An array may be null only when its count is 0; otherwise the loops below would read through
    // null.
    if (s == nullptr || (inNumNew != 0 && ippNewDiagnoses == nullptr) ||
        (inNumRemove != 0 && ippRemoveDiagnoses == nullptr))
      throw util::invalid_argumenth("Invalid Paramter(s)", E_INVALIDARG);
    if (!IsValid()) return S_FALSE;
    // The caller's objects (the assignee, the diagnoses) are asked, and the
    // session's user settled, before the study's lock is taken.
    util::ThrowIfFailed(RetrieveUserIdentification(s, &userId), "Failed to retrieve SAL User Object from the Session.");
    // Starts as -1 for an unassign and 0 otherwise. A given user overwrites it, so an assignee
    // passed together with ibUnassign wins.
    LONG assignedId = ibUnassign ? -1 : 0;
    if (ipAssignToUser)
      util::ThrowIfFailed(ipAssignToUser->GetUserId(&assignedId),
                          "Failed to retrieve Assigned To User Id from the SAL User Object.");
    // A count of 0 gives a null pointer without allocating. With nothrow, a failed allocation is
    // null as well, so the test below must look at the count to tell the two apart.
    auto ids = [](ULONG n) { return std::unique_ptr<LONG[]>(n ? new (std::nothrow) LONG[n] : nullptr); };
    std::unique_ptr<LONG[]> newIds = ids(inNumNew), removeIds = ids(inNumRemove);
    if ((inNumNew && !newIds) || (inNumRemove && !removeIds))
      util::ThrowIfFailed(E_OUTOFMEMORY, "Memory allocation error.");
    // One null entry or one failing object ends the whole call before the back end is asked, so no
    // partial list is written.
    for (ULONG i = 0; i < inNumNew; ++i)
      util::ThrowIfFailed(ippNewDiagnoses[i] ? ippNewDiagnoses[i]->GetDiagnosisId(&newIds[i]) : E_POINTER,
                          "Failed to retrieve the Diagnosis ID from the SAL Diagnosis Info Object.");
    for (ULONG i = 0; i < inNumRemove; ++i)
      util::ThrowIfFailed(ippRemoveDiagnoses[i] ? ippRemoveDiagnoses[i]->GetDiagnosisId(&removeIds[i]) : E_POINTER,
                          "Failed to retrieve the Diagnosis ID from the SAL Diagnosis Info Object.");
    // From here to the return the lock covers the database write and the cached record, so no
    // other thread sees one changed without the other through this study.
    ObjectLock lock(this);
    TraceW(eCatService,
           u"CVyKSalStudy::ChangeStudyStatus: About to change study status (to %d) for study %d, for user %d.",
           inNewStatus, m_nStudyId, userId);
    if (!m_spBackendDb) util::ThrowIfFailed(E_POINTER, "SAL BackendDb Server not avaiable.");
    // The database goes first; if it refuses, the exception skips the lines below and the cached
    // record stays as it was.
    HRESULT hr = m_spBackendDb->ChangeStudyStatus(userId, m_nStudyId, inNewStatus, inNumNew, newIds.get(),
                                                  inNumRemove, removeIds.get(), assignedId, ibSetReadingRadiologist);
    util::ThrowIfFailed(hr, "Failed to Change Study Status. Call to SAL Backend DB method ChangeStudyStatus failed.");
    tagVyKStudy* record = nullptr;
    util::ThrowIfFailed(GetStudyRecord(lock, &record), "Failed to retrieve new study status for study");
    record->nStudyStatus_ = StoredStatusFromStudyState(inNewStatus, StatusUnit(), record->nStudyStatus_);
    // Only these two states carry the assignee into the cached record. An unassign stores -1 cast
    // to ULONG, which is 4294967295.
    if (inNewStatus == eReviewed || inNewStatus == eOverread)
      record->fkRadilogistAssignedId_ = static_cast<ULONG>(assignedId);
    return hr;
  } catch (const util::com_exception& e) {
    return ReportA(e.hresult(), iid, source, "Failed to change study status (to %d) for study %d for user %d: %s",
                   inNewStatus, m_nStudyId, userId, e.what());
  } catch (...) {
    return ReportA(E_FAIL, iid, source,
                   "Failed to change study status (to %d) for study %d for user %d: Unknown Error.", inNewStatus,
                   m_nStudyId, userId);
  }
}

// Replaces the study's diagnoses in the database and then in the cached record. The ids are
// collected first, without the lock, and their failure is held in idsResult until the earlier
// checks have passed.
STDMETHODIMP CVyKSalStudy::SetDiagnosis(IVyKSalSession* s, ULONG inCount, IVyKSalDiagnosisInfo** ippDiagnoses) {
  const IID& iid = __uuidof(IVyKSalStudy);
  const char* source = "CVyKSalStudy::SetDiagnosis";
  if (s == nullptr) return ReportA(E_INVALIDARG, iid, source, "Invalid argument ipSession. Null pointer.");
  // A count without its array would be read through null.
  if (inCount != 0 && ippDiagnoses == nullptr)
    return ReportA(E_INVALIDARG, iid, source, "Invalid argument ippDiagnoses. Null pointer.");
  // The caller's diagnosis objects are asked before the study's lock is taken;
  // a failure among them is reported where the walk over them stood.
  LONG* ids = static_cast<LONG*>(::CoTaskMemAlloc(sizeof(LONG) * (inCount ? inCount : 1)));
  // The buffer has room for at least one id, so a null pointer always means that memory ran out
  // and not that the list is empty.
  HRESULT idsResult = ids ? S_OK : E_OUTOFMEMORY;
  // Stops at the first entry that fails and keeps its code; the ids after it are not read, and the
  // list is then not sent.
  for (ULONG i = 0; ids && i < inCount && SUCCEEDED(idsResult); ++i)
    idsResult = ippDiagnoses[i] ? ippDiagnoses[i]->GetDiagnosisId(&ids[i]) : E_POINTER;
  ObjectLock lock(this);
  // A missing server is reported ahead of any trouble with the diagnoses, and this early return
  // has to free the buffer itself.
  if (!m_spBackendDb) {
    ::CoTaskMemFree(ids);
    return ReportA(E_FAIL, iid, source, "SAL BackendDb Server not avaiable.");
  }
  LONG studyId = 0;
  HRESULT hr = S_OK;
  try {
    // The order of these three checks decides which error the caller sees when several apply:
    // study id, then memory, then the diagnosis objects.
    util::ThrowIfFailed(GetStudyId(s, &studyId), "Failed to set study diagnosis. Invalid study Id.");
    if (ids == nullptr) util::ThrowIfFailed(E_OUTOFMEMORY, "Memory allocation error.");
    util::ThrowIfFailed(idsResult, "Failed to retrieve the Diagnosis ID from the SAL Diagnosis Info Object.");
    hr = m_spBackendDb->SetStudyDiagnosis(studyId, inCount, ids);
    util::ThrowIfFailed(hr, "Failed to set study diagnosis. SAL BackendDb Server error.");
    // Comes after the database has accepted the list, so a refusal leaves the cached diagnoses
    // alone. The call enters the object lock a second time on the same thread.
    util::ThrowIfFailed(UpdateDiagnosesInCache(inCount, ids), "Failed to update study diagnoses in cache.");
  } catch (const util::com_exception& e) {
    hr = ReportA(e.hresult(), iid, source, "Failed to set study diagnosis for study id: %d. %s", studyId, e.what());
  } catch (...) {
    hr = ReportA(E_FAIL, iid, source, "Failed to set study diagnosis for study id: %d. Unknown Error.", studyId);
  }
  ::CoTaskMemFree(ids);
  // Both handlers end here as well, after the buffer has been freed, so each path through the try
  // releases it exactly once.
  return hr;
}

// Replaces the whole list of diagnosis ids in the cached record; ids that were there before are
// not merged. The caller keeps its array, as the record gets its own copy.
HRESULT CVyKSalStudy::UpdateDiagnosesInCache(ULONG inCount, LONG* iplDiagnosisIds) {
  const IID& iid = __uuidof(IVyKSalStudy);
  const char16_t* source = u"CVyKSalStudy::UpdateDiagnosesInCache";
  if (iplDiagnosisIds == nullptr && inCount > 0)
    return ReportW(E_INVALIDARG, iid, source, u"Invalid argument iplDiagnosisIds. Null pointer.");
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  tagVyKStudy* record = nullptr;
  HRESULT hr = GetStudyRecord(lock, &record);
  if (FAILED(hr)) return ReportW(hr, iid, source, u" Failed to retrieve study data for study %d.", m_nStudyId);
  // Stays null for an empty list, so the record ends up with a null array and a count of 0.
  ULONG* copy = nullptr;
  if (inCount > 0) {
    // Allocated with CoTaskMemAlloc because the record's array is released with CoTaskMemFree. The
    // new copy is made before the old array is freed, so running out of memory leaves the record
    // intact.
    copy = static_cast<ULONG*>(::CoTaskMemAlloc(sizeof(ULONG) * inCount));
    if (copy == nullptr) return ReportW(E_OUTOFMEMORY, iid, source, u"Memory Allocation error.");
    for (ULONG i = 0; i < inCount; ++i) copy[i] = static_cast<ULONG>(iplDiagnosisIds[i]);
  }
  ::CoTaskMemFree(record->aDiagnosisIds_);
  // Pointer and count are changed together under the lock; a reader must not see the new array
  // with the old length.
  record->aDiagnosisIds_ = copy;
  record->nNumberOfDiagnosisIds_ = inCount;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Loading state

STDMETHODIMP CVyKSalStudy::SetLoadingState(IVyKSalSession* s, ULONG inState) {
  const char16_t* source = u"CVyKSalStudy::SetLoadingState";
  if (s == nullptr) return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, u"Invalid argument ipUserSession. Null pointer.");
  // The state is unsigned, so only the upper end needs a test: 100 is accepted and 101 refused,
  // and a negative number from a caller arrives as a large value and is refused too.
  if (inState > 100)
    return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, u"Invalid argument inState. Should be in range 0 to 100.");
  {
    // The block ends the lock before the notification below is sent.
    ObjectLock lock(this);
    m_nLoadingState = static_cast<LONG>(inState);
  }
  // Sent on every accepted call, even when the state is the same as before.
  AsyncNotifyStudyEvent(5);
  return S_OK;
}

STDMETHODIMP CVyKSalStudy::GetLoadingState(IVyKSalSession* s, LONG* opnState) {
  const char16_t* source = u"CVyKSalStudy::GetLoadingState";
  if (s == nullptr) return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, u"Invalid argument ipUserSession. Null pointer.");
  if (opnState == nullptr) return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, u"Invalid argument opnState. Null pointer.");
  *opnState = 0;
  // No validity check is made in either loading state method, so the state can be set and read
  // whatever IsValid says.
  ObjectLock lock(this);
  *opnState = m_nLoadingState;
  return S_OK;
}
