#include <Fenwith/FenwithService.h>

#include <new>

namespace fenwith {

namespace {

constexpr int kDefaultCatMask = 15;

// Holds a CServiceLock side for a scope.
class ReadHold {
 public:
  explicit ReadHold(CServiceLock& lock) : m_lock(lock) { m_lock.EnterReadLock(); }
  ~ReadHold() { m_lock.LeaveReadLock(); }

 private:
  CServiceLock& m_lock;
};

class WriteHold {
 public:
  explicit WriteHold(CServiceLock& lock) : m_lock(lock) { m_lock.EnterWriteLock(); }
  ~WriteHold() { m_lock.LeaveWriteLock(); }

 private:
  CServiceLock& m_lock;
};

bool IsNullGuid(const GUID& g) { return g == GUID{}; }

}  // namespace

CFenwithService::CFenwithService()
    : m_pStateLock(new (std::nothrow) CServiceLock), m_pQueueLock(new (std::nothrow) CServiceLock) {
  m_hQueueEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_hStartedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!m_hStartedEvent) return;
  unsigned threadId = 0;
  m_hThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, WorkerMain, this, 0, &threadId));
  if (!m_hThread) return;
  SetThreadPriority(m_hThread, THREAD_PRIORITY_BELOW_NORMAL);
  // "Started or ended": a worker that could not run ends at once.
  HANDLE waits[2] = {m_hStartedEvent, m_hThread};
  m_bWorkerStarted = WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0;
}

CFenwithService::~CFenwithService() {
  if (m_hThread) {
    if (m_bWorkerStarted) {
      TraceRecord stop;
      stop.kind = TraceRecord::kStop;
      {
        WriteHold hold(*m_pQueueLock);
        m_Queue.push_back(std::move(stop));
        SetEvent(m_hQueueEvent);
      }
    }
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
  }
  delete m_pLumsey;
  m_pRedirect.reset();
  delete m_pStateLock;
  delete m_pQueueLock;
  if (m_hQueueEvent) CloseHandle(m_hQueueEvent);
  if (m_hStartedEvent) CloseHandle(m_hStartedEvent);
}

unsigned CFenwithService::WorkerMain(void* self) {
  static_cast<CFenwithService*>(self)->Work();
  return 0;
}

void CFenwithService::Work() {
  if (!m_pStateLock || !m_pQueueLock || !m_hQueueEvent) return;
  SetEvent(m_hStartedEvent);
  std::deque<TraceRecord> batch;
  for (;;) {
    {
      // Take everything queued at once: the records keep their order, and senders
      // meet a short queue lock instead of one per record.
      WriteHold hold(*m_pQueueLock);
      if (!m_Queue.empty()) {
        batch.swap(m_Queue);
        ResetEvent(m_hQueueEvent);
      }
    }
    if (batch.empty()) {
      WaitForSingleObject(m_hQueueEvent, INFINITE);
      continue;
    }
    for (const TraceRecord& record : batch) {
      if (record.kind == TraceRecord::kStop) return;  // queued last, behind every message
      Write(record);
    }
    batch.clear();
  }
}

void CFenwithService::Write(const TraceRecord& record) {
  ReadHold hold(*m_pStateLock);
  if ((m_nTraceMsgTo & eTraceToFile) && m_pLumsey) {
    SYSTEMTIME time = record.time;
    DWORD pid = record.processId, tid = record.threadId;
    GUID causality = record.causality;
    m_pLumsey->Trace(m_sSourceName.c_str(), record.timeValid ? &time : nullptr, pid ? &pid : nullptr,
                     tid ? &tid : nullptr, IsNullGuid(causality) ? nullptr : &causality, record.category,
                     record.text.c_str());
  } else if ((m_nTraceMsgTo & eTraceRedirect) && m_pRedirect) {
    m_pRedirect->Deliver(record);
  }
}

void CFenwithService::StoreConfiguration(const FENWITH_CONFIG* config) {
  if (!config) {
    m_nTraceMsgTo = eTraceToFile;
    m_nTraceCatMask = kDefaultCatMask;
    m_nTraceFldMask = CLumsey::kDefaultFieldMask;
    m_nTimeStampFreq = 0;
    m_bUseDefaultTraceFileConfig = 1;
  } else {
    m_nTraceMsgTo = config->m_nTraceMsgTo == 0 ? eTraceToFile : config->m_nTraceMsgTo;
    m_nTraceCatMask = config->m_nTraceCatMask;  // 0 drops every message
    m_nTraceFldMask = config->m_nTraceFldMask == 0 ? CLumsey::kDefaultFieldMask : config->m_nTraceFldMask;
    m_nTimeStampFreq = config->m_nTimeStampFreq;
    m_bUseDefaultTraceFileConfig = config->m_bUseDefaultTraceFileConfig;
  }
  if (m_bUseDefaultTraceFileConfig) {
    m_TraceFileConfig = {CLumsey::kDefaultMaxFileSize, 0, 1, CLumsey::kDefaultMaxBackupFiles};
  } else {
    const TRACEFILE_CONFIG& f = config->m_TraceFileConfig;
    m_TraceFileConfig.m_nMaxFileSize = f.m_nMaxFileSize == 0 ? CLumsey::kDefaultMaxFileSize : f.m_nMaxFileSize;
    m_TraceFileConfig.m_bAppendToFile = f.m_bAppendToFile;
    m_TraceFileConfig.m_bShouldFlushLog = f.m_bShouldFlushLog;
    m_TraceFileConfig.m_nMaxBackupFiles = f.m_nMaxBackupFiles == 0 ? CLumsey::kDefaultMaxBackupFiles
                                                                    : f.m_nMaxBackupFiles;
  }
}

HRESULT CFenwithService::SetUpTraceFile() {
  if (!m_pLumsey) {
    // A custom file configuration (append, for one) must be in place before the
    // first open, so only the defaults open at once.
    int openNow = m_bUseDefaultTraceFileConfig ? 1 : 0;
    m_pLumsey = new (std::nothrow) CLumsey(m_sSourceName.c_str(), openNow);
    if (!m_pLumsey) return E_OUTOFMEMORY;
  }
  return m_pLumsey->SetTraceFileConfiguration(m_nTraceFldMask, m_sSourceName.data(), m_TraceFileConfig) ? S_OK
                                                                                                        : E_FAIL;
}

HRESULT CFenwithService::SetDestination(int previous, const RedirectMaker* makeRedirect) {
  if (m_nTraceMsgTo & eTraceToFile) {
    if (FAILED(SetUpTraceFile())) return FENWITH_E_TRACE_FILE;
  } else if ((m_nTraceMsgTo & eTraceRedirect) && makeRedirect && *makeRedirect) {
    std::unique_ptr<CRedirectTarget> target;
    if (FAILED((*makeRedirect)(target))) return FENWITH_E_REDIRECT;
    m_pRedirect = std::move(target);
  }
  if (m_nTraceMsgTo == previous || previous == eDestMaxValue) return S_OK;
  if (previous & eTraceToFile) {
    m_TraceFileConfig = {};
    delete m_pLumsey;
    m_pLumsey = nullptr;
  } else if (previous & eTraceRedirect) {
    // The client's sink is let go; a later switch back to bit 8 has none.
    m_pRedirect.reset();
  }
  return S_OK;
}

HRESULT CFenwithService::Initialize(const WCHAR* sourceName, const FENWITH_CONFIG* config,
                                    const RedirectMaker& makeRedirect) {
  if (!sourceName || !*sourceName) return E_INVALIDARG;
  if (!m_pStateLock) return E_OUTOFMEMORY;
  WriteHold hold(*m_pStateLock);
  if (!m_bWorkerStarted) return FENWITH_E_NO_WORKER;
  if (m_bInitialized) return S_OK;  // the first name, configuration and destination stay
  m_sSourceName = sourceName;
  StoreConfiguration(config);
  HRESULT hr = SetDestination(eDestMaxValue, &makeRedirect);
  if (SUCCEEDED(hr)) m_bInitialized = true;
  return hr;
}

HRESULT CFenwithService::SetConfiguration(const FENWITH_CONFIG* config) {
  if (!m_pStateLock) return E_OUTOFMEMORY;
  WriteHold hold(*m_pStateLock);
  if (!m_bWorkerStarted) return FENWITH_E_NO_WORKER;
  if (!m_bInitialized) return FENWITH_E_NOT_INITIALIZED;
  int previous = m_nTraceMsgTo;
  StoreConfiguration(config);
  if (m_pLumsey) m_pLumsey->SetTraceFileConfiguration(m_nTraceFldMask, m_sSourceName.data(), m_TraceFileConfig);
  // A redirect target can only be given to the first Initialize.
  return SetDestination(previous, nullptr);
}

HRESULT CFenwithService::GetConfiguration(std::u16string& sourceName, FENWITH_CONFIG& config) {
  config = {};
  if (!m_pStateLock) return E_OUTOFMEMORY;
  ReadHold hold(*m_pStateLock);
  config.m_nTraceMsgTo = m_nTraceMsgTo == 0 ? eTraceToFile : m_nTraceMsgTo;
  config.m_nTraceCatMask = m_nTraceCatMask == 0 ? kDefaultCatMask : m_nTraceCatMask;
  config.m_nTraceFldMask = m_nTraceFldMask == 0 ? CLumsey::kDefaultFieldMask : m_nTraceFldMask;
  config.m_nTimeStampFreq = m_nTimeStampFreq;
  config.m_bUseDefaultTraceFileConfig = m_bUseDefaultTraceFileConfig;
  if (m_pLumsey) {
    int mask = 0;
    WCHAR* name = nullptr;
    m_pLumsey->GetTraceFileConfiguration(mask, name, config.m_TraceFileConfig);
    SysFreeString(name);
  }
  sourceName = m_sSourceName;
  return S_OK;
}

HRESULT CFenwithService::Send(FENWITH_TRCAT category, std::u16string_view text) {
  if (text.empty()) return E_INVALIDARG;
  if (!m_pStateLock) return E_OUTOFMEMORY;
  ReadHold hold(*m_pStateLock);
  if (!m_bWorkerStarted) return FENWITH_E_NO_WORKER;
  if (!m_bInitialized) return FENWITH_E_NOT_INITIALIZED;
  if ((category & m_nTraceCatMask) == 0) return S_OK;
  TraceRecord record;
  record.category = category;
  record.text.assign(text);
  if (m_nTraceFldMask & CLumsey::kFieldProcessId) record.processId = GetCurrentProcessId();
  if (m_nTraceFldMask & CLumsey::kFieldThreadId) record.threadId = GetCurrentThreadId();
  if (m_nTraceFldMask & CLumsey::kFieldTime) {
    GetLocalTime(&record.time);
    record.timeValid = 1;
  }
  Append(std::move(record));
  return S_OK;
}

void CFenwithService::Append(TraceRecord&& record) {
  WriteHold hold(*m_pQueueLock);
  m_Queue.push_back(std::move(record));
  if (m_Queue.size() == 1) SetEvent(m_hQueueEvent);
}

}  // namespace fenwith
