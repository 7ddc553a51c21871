// The study's events fired on the caller's thread, the back end's de-archive
// events, and the open-study monitor that waits for studies coming back from
// the archive.
//
// Nothing here calls a study or a client's sink while holding the monitor lock
// or the sink lock: the waiting studies are taken with references under the
// lock and asked (and their sinks called) after it, so a sink's handler may
// open or create studies, and a study's final release may remove itself from
// the monitor, on any thread.
#include <Kalvorn/SalStudy.h>

#include <framework/util.h>
#include <objbase.h>
#include <win32/sync.h>
#include <win32/thread.h>

#include <vector>

using kalvorn::ReportW;
using kalvorn::TraceW;

bool CVyKSalStudy::TryReference() { return static_cast<CVyKSalStudyObject*>(this)->TryAddRef(); }

HRESULT CVyKSalStudy::Fire_OnStudyDeArchiveRequestDone(LONG inStudyId, char ibSucceeded) {
  return FireSinks<IVyKSalStudyEvents>(this, static_cast<EventsPoint&>(*this), [=](IVyKSalStudyEvents* sink) {
    return sink->OnStudyDeArchiveRequestDone(inStudyId, ibSucceeded);
  });
}

HRESULT CVyKSalStudy::Fire_OnStudyStatusChanged(LONG inOrigin, LONG inStudyId, StudyStateEnum ieOld,
                                                StudyStateEnum ieNew) {
  return FireSinks<IVyKSalStudyEvents>(this, static_cast<EventsPoint&>(*this), [=](IVyKSalStudyEvents* sink) {
    return sink->OnStudyStatusChanged(inOrigin, inStudyId, ieOld, ieNew);
  });
}

HRESULT CVyKSalStudy::Fire_OnStudyNewImages(LONG inOrigin, LONG inStudyId, ULONG inCount,
                                            tagVyKBSImageInfo* ipImages) {
  std::vector<tagVyKBSImageInfo> images;
  if (ipImages != nullptr) images.assign(ipImages, ipImages + inCount);
  return FireSinks<IVyKSalStudyEvents>(this, static_cast<EventsPoint&>(*this), [=](IVyKSalStudyEvents* sink) mutable {
    return sink->OnStudyNewImages(inOrigin, inStudyId, inCount, images.empty() ? ipImages : images.data());
  });
}

HRESULT CVyKSalStudy::Fire_OnStudyNewCadSR(LONG inOrigin, LONG inStudyId, ULONG inCount,
                                           tagVyKBSCadSRInfo* ipCadSR) {
  std::vector<tagVyKBSCadSRInfo> objects;
  if (ipCadSR != nullptr) objects.assign(ipCadSR, ipCadSR + inCount);
  return FireSinks<IVyKSalStudyEvents>(this, static_cast<EventsPoint&>(*this), [=](IVyKSalStudyEvents* sink) mutable {
    return sink->OnStudyNewCadSR(inOrigin, inStudyId, inCount, objects.empty() ? ipCadSR : objects.data());
  });
}

// ---------------------------------------------------------------------------
// Back-end events

STDMETHODIMP CVyKSalStudy::CSalBackendPacsEventsSink::OnNotify(ULONG inCount,
                                                               tagVyKSalBackendPacsEventInfo* ipNotification,
                                                               IUnknown*) {
  CVyKSalStudy* owner = nullptr;
  {
    util::CXMutexLock lock(m_csSink);
    if (m_pOwner == nullptr || inCount == 0 || ipNotification == nullptr) return S_FALSE;
    if (static_cast<LONG>(ipNotification->nIdentifierId_) != m_pOwner->m_nStudyId) return S_FALSE;
    // The study is delivered to with a reference of its own, not under this lock.
    if (!m_pOwner->TryReference()) return S_FALSE;
    owner = m_pOwner;
  }
  const LONG id = static_cast<LONG>(ipNotification->nIdentifierId_);
  bool succeeded = false;
  HRESULT hr = S_OK;
  if (ipNotification->code_ == 2) {
    owner->SetLastError(2, ipNotification->bstrDescription_, ipNotification->bstrReason_);
    TraceW(eCatWarning,
           u"CVyKSalStudy::CSalBackendPacsEventsSink::OnNotify Study %d Received 'DeArchiveRequestDone' FAILED event",
           id);
  } else if (ipNotification->code_ == 1) {
    TraceW(eCatEvent,
           u"CVyKSalStudy::CSalBackendPacsEventsSink::OnNotify Study %d Received 'DeArchiveRequestDone' SUCCESS event",
           id);
    succeeded = true;
  } else {
    TraceW(eCatError,
           u"CVyKSalStudy::CSalBackendPacsEventsSink::OnNotify Study %d Received 'DeArchiveRequestDone' UNRECOGNIZED "
           u"event",
           id);
    static_cast<IVyKSalStudy*>(owner)->Release();
    return S_OK;
  }
  if (Monitor().RemoveStudy(owner) != S_OK)
    TraceW(eCatVerbose, u"CVyKSalStudy::CSalBackendPacsEventsSink::OnNotify study %d was not monitored anymore", id);
  hr = owner->OpenStudyNotifyDeArchiveRequestDone(succeeded, id);
  static_cast<IVyKSalStudy*>(owner)->Release();
  return hr;
}

HRESULT CVyKSalStudy::OpenStudyNotifyDeArchiveRequestDone(bool ibSucceeded, LONG inStudyId) {
  if (!IsValid()) return S_FALSE;
  {
    ObjectLock lock(this);
    if (inStudyId != m_nStudyId) {
      TraceW(eCatVerbose, u"CVyKSalStudy::OpenStudyNotifyDeArchiveRequestDone Wrong study id %d sent to %d", inStudyId,
             m_nStudyId);
      return S_FALSE;
    }
    if (m_eOpenStatus != eOpeningArchived) {
      TraceW(eCatEvent,
             u"Received 'DeArchiveRequestDone' Event from Backend.  Study %d is already dearchived.  Ignoring this "
             u"event.",
             m_nStudyId);
      return S_FALSE;
    }
    m_eOpenStatus = eNotOpened;
  }
  TraceW(eCatVerbose,
         u"CVyKSalStudy::OpenStudyNotifyDeArchiveRequestDone Firing event to study %d: Fire_OnStudyDeArchiveRequestDone",
         m_nStudyId);
  return Fire_OnStudyDeArchiveRequestDone(m_nStudyId, ibSucceeded ? 1 : 0);
}

HRESULT CVyKSalStudy::CheckForLocalCopy() {
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  if (m_eOpenStatus != eOpeningArchived) return S_FALSE;
  if (!m_spBackendPacs) return E_POINTER;
  char hasCopy = 0;
  HRESULT hr = m_spBackendPacs->HasLocalCopy(m_nStudyId, &hasCopy);
  if (FAILED(hr)) return hr;
  return hasCopy ? S_OK : S_FALSE;
}

// ---------------------------------------------------------------------------
// The open-study monitor

namespace {
constexpr DWORD kMonitorPeriodMs = 60000;

struct MonitorRun {
  CVyKSalStudy::CVyKSalOpenStudyMonitor* monitor;
  HANDLE stop;  // the thread's own handle of the stop event
};
}  // namespace

CVyKSalStudy::CVyKSalOpenStudyMonitor& CVyKSalStudy::Monitor() {
  static CVyKSalOpenStudyMonitor monitor;
  return monitor;
}

CVyKSalStudy::CVyKSalOpenStudyMonitor::~CVyKSalOpenStudyMonitor() { ForceShutdown(); }

HRESULT CVyKSalStudy::CVyKSalOpenStudyMonitor::CreateMonitorThread() {
  if (m_hThread) return S_OK;
  const char16_t* source = u"CVyKSalStudy::CVyKSalOpenStudyMonitor::CreateMonitorThread";
  HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop == nullptr)
    return ReportW(E_FAIL, __uuidof(IVyKSalStudy), source, u"Could not create Study Monitor Thread Event.");
  HANDLE threadStop = nullptr;
  // The thread keeps a handle of its own: the monitor closes its handle when it
  // lets the thread go, possibly before the thread has seen the event.
  if (!::DuplicateHandle(::GetCurrentProcess(), stop, ::GetCurrentProcess(), &threadStop, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    ::CloseHandle(stop);
    return ReportW(E_FAIL, __uuidof(IVyKSalStudy), source, u"Could not create Study Monitor Thread Event.");
  }
  TraceW(eCatService, u"Creating the Study Monitor Thread.");
  auto* run = new MonitorRun{this, threadStop};
  DWORD threadId = 0;
  HANDLE thread = ::CreateThread(nullptr, 0, &MonitorThreadProc, run, 0, &threadId);
  if (thread == nullptr) {
    delete run;
    ::CloseHandle(threadStop);
    ::CloseHandle(stop);
    return ReportW(E_FAIL, __uuidof(IVyKSalStudy), source, u"Could not create Study Monitor Thread.");
  }
  m_hThread = thread;
  m_hStop = stop;
  m_dwThreadId = threadId;
  return S_OK;
}

LONG CVyKSalStudy::CVyKSalOpenStudyMonitor::AddStudy(CVyKSalStudy* ipStudy) {
  LONG added = 0;
  std::vector<Stopping> ended;
  {
    util::CXMutexLock lock(m_cs);
    HRESULT hr = CreateMonitorThread();
    if (FAILED(hr)) return hr;
    added = m_studies.insert(ipStudy).second ? 1 : 0;
    // A thread that stopped itself is waited for here once it has ended; one
    // still finishing its pass is left to shutdown (this caller may hold a
    // study it waits for).
    ended = TakeSelfStopped(true);
  }
  for (const Stopping& stopping : ended) Join(stopping);
  return added;
}

HRESULT CVyKSalStudy::CVyKSalOpenStudyMonitor::RemoveStudy(CVyKSalStudy* ipStudy) {
  HRESULT hr = S_OK;
  Stopping stopping;
  {
    util::CXMutexLock lock(m_cs);
    if (!m_studies.empty() && m_studies.erase(ipStudy) == 0) hr = S_FALSE;
    if (m_studies.empty()) stopping = StopMonitorThread();
  }
  if (FAILED(Join(stopping))) hr = E_FAIL;
  return hr;
}

HRESULT CVyKSalStudy::CVyKSalOpenStudyMonitor::ForceShutdown() {
  TraceW(eCatService, u"Forcing StudyOpen Monitor to shutdown.");
  Stopping stopping;
  std::vector<Stopping> selfStopped;
  {
    util::CXMutexLock lock(m_cs);
    m_studies.clear();
    stopping = StopMonitorThread();
    selfStopped = TakeSelfStopped(false);
  }
  HRESULT hr = Join(stopping);
  for (const Stopping& other : selfStopped)
    if (FAILED(Join(other))) hr = E_FAIL;
  return hr;
}

bool CVyKSalStudy::CVyKSalOpenStudyMonitor::IsRunning() {
  bool running = false;
  std::vector<Stopping> ended;
  {
    util::CXMutexLock lock(m_cs);
    ended = TakeSelfStopped(true);
    running = m_hThread != nullptr || !m_selfStopped.empty();
  }
  for (const Stopping& stopping : ended) Join(stopping);
  return running;
}

std::vector<CVyKSalStudy::CVyKSalOpenStudyMonitor::Stopping>
CVyKSalStudy::CVyKSalOpenStudyMonitor::TakeSelfStopped(bool onlyEnded) {
  std::vector<Stopping> taken;
  const DWORD self = ::GetCurrentThreadId();
  for (auto it = m_selfStopped.begin(); it != m_selfStopped.end();) {
    if (it->threadId != self && (!onlyEnded || ::WaitForSingleObject(it->thread, 0) == WAIT_OBJECT_0)) {
      taken.push_back(*it);
      it = m_selfStopped.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

size_t CVyKSalStudy::CVyKSalOpenStudyMonitor::Waiting() {
  util::CXMutexLock lock(m_cs);
  return m_studies.size();
}

CVyKSalStudy::CVyKSalOpenStudyMonitor::Stopping CVyKSalStudy::CVyKSalOpenStudyMonitor::StopMonitorThread() {
  Stopping stopping{m_hThread, m_hStop, m_dwThreadId};
  if (m_hStop) ::SetEvent(m_hStop);
  // From now on the monitor has no thread: the next AddStudy starts one.
  m_hThread = m_hStop = nullptr;
  m_dwThreadId = 0;
  // A thread that stops itself cannot wait for itself: it is noted in the same
  // hold of the lock, so that no moment shows it neither running nor waited for.
  if (stopping.thread != nullptr && stopping.threadId == ::GetCurrentThreadId()) {
    m_selfStopped.push_back(stopping);
    return {};
  }
  return stopping;
}

HRESULT CVyKSalStudy::CVyKSalOpenStudyMonitor::Join(Stopping stopping) {
  if (stopping.thread == nullptr) return S_OK;
  // The thread itself lets go of a study whose final release lands here: it
  // ends after its pass, on the event it has already been given, and is
  // waited for by the next start, by shutdown or by whoever asks whether it runs.
  if (stopping.threadId == ::GetCurrentThreadId()) {
    util::CXMutexLock lock(m_cs);
    m_selfStopped.push_back(stopping);
    return S_OK;
  }
  HRESULT hr = S_OK;
  if (::WaitForSingleObject(stopping.thread, INFINITE) != WAIT_OBJECT_0) {
    hr = ReportW(E_FAIL, __uuidof(IVyKSalStudy), u"CVyKSalStudy::CVyKSalOpenStudyMonitor::DestroyMonitorThread",
                 u"Open Study Monitor Queue is empty but thread could not be stopped");
  }
  ::CloseHandle(stopping.thread);
  ::CloseHandle(stopping.stop);
  if (SUCCEEDED(hr)) TraceW(eCatService, u"Study Monitor Thread successfully stopped");
  return hr;
}

DWORD CVyKSalStudy::CVyKSalOpenStudyMonitor::MonitorThreadProc(LPVOID ipContext) {
  auto* run = static_cast<MonitorRun*>(ipContext);
  if (run == nullptr || run->monitor == nullptr) {
    delete run;
    return 0;
  }
  CVyKSalOpenStudyMonitor* monitor = run->monitor;
  HANDLE stop = run->stop;
  delete run;
  ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  while (::WaitForSingleObject(stop, kMonitorPeriodMs) == WAIT_TIMEOUT) {
    // The waiting studies, each with a reference (a study in its final release
    // is left out: it is leaving the set).
    std::vector<CVyKSalStudy*> waiting;
    {
      util::CXMutexLock lock(monitor->m_cs);
      for (CVyKSalStudy* study : monitor->m_studies)
        if (study->TryReference()) waiting.push_back(study);
    }
    for (CVyKSalStudy* study : waiting) {
      const LONG id = study->StudyId();
      TraceW(eCatVerbose, u" OpenStudy Monitor: Checking Study Monitor %d...", id);
      HRESULT r = study->CheckForLocalCopy();
      if (r == S_FALSE) {
        TraceW(eCatVerbose, u"  OpenStudy Monitor: Study %d still has no local copy", id);
        continue;
      }
      if (FAILED(r))
        TraceW(eCatError, u"  OpenStudy Monitor: Checking local copy status for study %d returned an error (%x)", id, r);
      else
        TraceW(eCatService, u"  OpenStudy Monitor: Study %d now has a local copy", id);
      {
        util::CXMutexLock lock(monitor->m_cs);
        monitor->m_studies.erase(study);
      }
      study->OpenStudyNotifyDeArchiveRequestDone(r == S_OK, id);
    }
    // A release here may be a study's last: its final release removes it from
    // the monitor and may stop this thread, which then ends at the next wait.
    for (CVyKSalStudy* study : waiting) static_cast<IVyKSalStudy*>(study)->Release();
  }
  ::CoUninitialize();
  ::CloseHandle(stop);
  TraceW(eCatService, u"Study Monitor Loop is exiting.");
  return 0;
}
