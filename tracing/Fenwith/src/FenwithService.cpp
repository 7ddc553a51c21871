#include <Fenwith/FenwithService.h>

#include <pthread.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include <win32/clock.h>

namespace fenwith {

namespace {

constexpr int kDefaultCatMask = 15;

// The process id, asked of the system once per process (a fork's child asks again).
std::atomic<DWORD> g_processId{0};

DWORD ProcessId() {
  DWORD pid = g_processId.load(std::memory_order_relaxed);
  if (pid == 0) {
    static const int forgetInChild = pthread_atfork(nullptr, nullptr, [] { g_processId.store(0); });
    (void)forgetInChild;
    pid = GetCurrentProcessId();
    g_processId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// What the C library's tzset() left of the process's zone; a tzset() that
// changes the zone changes at least one of these.
struct Zone {
  const char* names[2];
  long offset;
  int daylight;
  bool operator==(const Zone&) const = default;
};

Zone CurrentZone() { return {{tzname[0], tzname[1]}, timezone, daylight}; }

// The local time of one second of the wall clock, computed under one zone.
struct LocalSecond {
  int64_t second = -1;
  Zone zone{};
  SYSTEMTIME time{};
};

thread_local LocalSecond t_localSecond;

// GetLocalTime of the installed clock, with the date and time of day worked
// out once per second (and again when the zone changes) instead of per line.
void LocalTimeOfCall(SYSTEMTIME* out) {
  constexpr int64_t kNsPerSecond = 1000000000;
  const int64_t ns = zek::CurrentClock().WallNs();
  if (ns < 2 * 86400 * kNsPerSecond) {  // near or before 1970: no shortcut
    GetLocalTime(out);
    return;
  }
  const int64_t second = ns / kNsPerSecond;
  const Zone zone = CurrentZone();
  LocalSecond& cache = t_localSecond;
  if (cache.second != second || !(cache.zone == zone)) {
    // The second's start in file time; its local time is what GetLocalTime
    // gives for any instant of that second but the milliseconds.
    constexpr ULONGLONG kUnixEpochInFileTime = 116444736000000000ULL;
    const ULONGLONG ticks = ULONGLONG(second) * 10000000ULL + kUnixEpochInFileTime;
    FILETIME utc{DWORD(ticks), DWORD(ticks >> 32)}, local{};
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &cache.time)) {
      cache.second = -1;
      GetLocalTime(out);
      return;
    }
    // A zone set while this ran is not trusted beyond this call.
    cache.second = CurrentZone() == zone ? second : -1;
    cache.zone = zone;
  }
  *out = cache.time;
  out->wMilliseconds = WORD(ns % kNsPerSecond / 1000000);
}

}  // namespace

// One message in a queue block, followed by its text: `length` units and a NUL.
struct QueuedRecord {
  int timeValid;
  SYSTEMTIME time;
  DWORD processId;
  DWORD threadId;
  FENWITH_TRCAT category;
  size_t length;
};

// A block of packed records; `used` bytes of `capacity` follow the header.
struct QueueBlock {
  QueueBlock* next;
  size_t used;
  size_t capacity;
};

namespace {

// A record larger than a block gets one of its own. Written blocks are kept for
// reuse while a backlog lasts (up to kMaxSpareBlocks, so a sender far ahead of
// the worker takes them back instead of new memory); once the queue is empty the
// worker gives back all but kIdleSpareBlocks. Blocks are large because giving
// one back costs the worker about as much per call as per page. Every block
// made, spare ones too, counts against CFenwithService::kMaxQueueBytes.
constexpr size_t kBlockBytes = 1024 * 1024 - sizeof(QueueBlock);
constexpr size_t kMaxSpareBlocks = 16;
constexpr size_t kIdleSpareBlocks = 1;
// The worker holds the state lock over at most this many lines, so a
// configuration change waits for a few lines, not a whole block.
constexpr int kLinesPerStateHold = 64;

size_t RecordBytes(size_t length) {
  return (sizeof(QueuedRecord) + (length + 1) * sizeof(char16_t) + 7) & ~size_t(7);
}

size_t MadeBytes(size_t capacity) { return sizeof(QueueBlock) + capacity; }

// The line that stands for `dropped` lines the full queue refused.
std::u16string DroppedLine(size_t dropped) {
  const std::string text = std::to_string(dropped) + " lines dropped: the trace queue was full";
  return std::u16string(text.begin(), text.end());
}

// Room for that line beside a record, whatever the number.
const size_t kDroppedLineBytes = RecordBytes(DroppedLine(SIZE_MAX).size());

unsigned char* BlockData(QueueBlock* block) { return reinterpret_cast<unsigned char*>(block + 1); }

// Blocks come straight from the system with their pages in place: a sender
// far ahead of the worker fills new memory, and faulting it in a page at a time
// would cost it more than the records it copies.
QueueBlock* NewBlock(size_t capacity) {
  void* memory = ::mmap(nullptr, MadeBytes(capacity), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  return new (memory) QueueBlock{nullptr, 0, capacity};
}

void FreeBlocks(QueueBlock* block) {
  while (block) {
    QueueBlock* next = block->next;
    ::munmap(block, MadeBytes(block->capacity));
    block = next;
  }
}

bool HasRoom(const QueueBlock* block, size_t bytes) { return block && block->capacity - block->used >= bytes; }

void Put(QueueBlock* block, const QueuedRecord& record, std::u16string_view text) {
  unsigned char* at = BlockData(block) + block->used;
  std::memcpy(at, &record, sizeof record);
  char16_t* units = reinterpret_cast<char16_t*>(at + sizeof record);
  if (!text.empty()) std::memcpy(units, text.data(), text.size() * sizeof(char16_t));
  units[text.size()] = 0;
  block->used += RecordBytes(text.size());
}

// A record of `length` units stamped with what the field mask asks for.
QueuedRecord Stamp(int fieldMask, FENWITH_TRCAT category, size_t length) {
  QueuedRecord record{};
  record.category = category;
  record.length = length;
  if (fieldMask & CLumsey::kFieldProcessId) record.processId = ProcessId();
  if (fieldMask & CLumsey::kFieldThreadId) record.threadId = GetCurrentThreadId();
  if (fieldMask & CLumsey::kFieldTime) {
    LocalTimeOfCall(&record.time);
    record.timeValid = 1;
  }
  return record;
}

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
      // The worker stops once it has written everything queued before this.
      Talliv::CWriteLockScope hold(*m_pQueueLock);
      m_bStopping = true;
      SetEvent(m_hQueueEvent);
    }
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
  }
  FreeBlocks(m_pHead);
  FreeBlocks(m_pSpare);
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
  for (;;) {
    QueueBlock* batch = nullptr;
    bool stop = false;
    {
      // Take everything queued at once: the records keep their order, and senders
      // meet a short queue lock instead of one per record.
      Talliv::CWriteLockScope hold(*m_pQueueLock);
      if (m_pHead) {
        batch = m_pHead;
        m_pHead = m_pTail = nullptr;
        m_nQueued = 0;
        ResetEvent(m_hQueueEvent);
      } else {
        stop = m_bStopping;
      }
    }
    if (!batch) {
      WriteDroppedLine();
      if (stop) return;
      TrimSpares();
      WaitForSingleObject(m_hQueueEvent, INFINITE);
      continue;
    }
    while (batch) {
      QueueBlock* block = batch;
      batch = block->next;
      const unsigned char* data = BlockData(block);
      for (size_t at = 0; at < block->used;) {
        std::shared_ptr<CRedirectTarget> target;
        {
          Talliv::CReadLockScope hold(*m_pStateLock);
          for (int lines = 0; lines < kLinesPerStateHold && at < block->used && !target; ++lines) {
            const auto* record = reinterpret_cast<const QueuedRecord*>(data + at);
            target = Write(*record, reinterpret_cast<const char16_t*>(record + 1));
            at += RecordBytes(record->length);
          }
        }
        // The client's sink is called after the state lock: it may change the
        // configuration or send from inside its event.
        if (target) target->Deliver(m_Redirected);
      }
      // Each block goes back as soon as it is written, so senders ahead of the
      // worker reuse warm blocks instead of asking for new memory.
      block->next = nullptr;
      Recycle(block);
    }
  }
}

void CFenwithService::Recycle(QueueBlock* blocks) {
  QueueBlock* unwanted = nullptr;
  {
    Talliv::CWriteLockScope hold(*m_pQueueLock);
    while (blocks) {
      QueueBlock* next = blocks->next;
      if (blocks->capacity == kBlockBytes && m_nSpare < kMaxSpareBlocks) {
        blocks->next = m_pSpare;
        m_pSpare = blocks;
        ++m_nSpare;
      } else {
        m_nBlockBytes -= MadeBytes(blocks->capacity);
        blocks->next = unwanted;
        unwanted = blocks;
      }
      blocks = next;
    }
    m_nRoomFreed.fetch_add(1);  // a spare block is room too
  }
  Release(unwanted);
}

void CFenwithService::TrimSpares() {
  QueueBlock* unwanted = nullptr;
  {
    Talliv::CWriteLockScope hold(*m_pQueueLock);
    while (m_nSpare > kIdleSpareBlocks) UnmakeSpare(unwanted);
    if (unwanted) m_nRoomFreed.fetch_add(1);
  }
  if (unwanted) Release(unwanted);
}

// The caller holds the queue lock.
void CFenwithService::UnmakeSpare(QueueBlock*& unwanted) {
  QueueBlock* block = m_pSpare;
  m_pSpare = block->next;
  --m_nSpare;
  m_nBlockBytes -= MadeBytes(block->capacity);
  block->next = unwanted;
  unwanted = block;
}

// A sender waiting for room, on the service's list while it waits.
struct RoomWaiter {
  zek::WakeWord word;
  RoomWaiter* prev = nullptr;
  RoomWaiter* next = nullptr;
};

void CFenwithService::Release(QueueBlock* blocks) {
  FreeBlocks(blocks);
  std::lock_guard hold(m_RoomMutex);
  for (RoomWaiter* waiter = m_pRoomWaiters; waiter; waiter = waiter->next) waiter->word.Wake();
}

void CFenwithService::WriteDroppedLine() {
  size_t dropped = 0;
  {
    Talliv::CWriteLockScope hold(*m_pQueueLock);
    std::swap(dropped, m_nDropped);
  }
  if (dropped == 0) return;
  const std::u16string line = DroppedLine(dropped);
  std::shared_ptr<CRedirectTarget> target;
  {
    Talliv::CReadLockScope hold(*m_pStateLock);
    target = Write(Stamp(m_nTraceFldMask, eCatWarning, line.size()), line.c_str());
  }
  if (target) target->Deliver(m_Redirected);
}

// The caller holds the state lock.
std::shared_ptr<CRedirectTarget> CFenwithService::Write(const QueuedRecord& record, const char16_t* text) {
  if ((m_nTraceMsgTo & eTraceToFile) && m_pLumsey) {
    SYSTEMTIME time = record.time;
    DWORD pid = record.processId, tid = record.threadId;
    m_pLumsey->Trace(m_sSourceName.c_str(), record.timeValid ? &time : nullptr, pid ? &pid : nullptr,
                     tid ? &tid : nullptr, nullptr, record.category, text);
  } else if ((m_nTraceMsgTo & eTraceRedirect) && m_pRedirect) {
    TraceRecord& out = m_Redirected;
    out.timeValid = record.timeValid;
    out.time = record.time;
    out.processId = record.processId;
    out.threadId = record.threadId;
    out.category = record.category;
    out.text.assign(text, record.length);
    return m_pRedirect;
  }
  return nullptr;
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
    // Sizes and counts out of range take their defaults, by the writer's own rule.
    m_TraceFileConfig = CLumsey::CheckedConfig(config->m_TraceFileConfig);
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
  Talliv::CWriteLockScope hold(*m_pStateLock);
  if (!m_bWorkerStarted) return FENWITH_E_NO_WORKER;
  if (m_bInitialized) return S_OK;  // the first name, configuration and destination stay
  m_sSourceName = sourceName;
  StoreConfiguration(config);
  HRESULT hr = SetDestination(eDestMaxValue, &makeRedirect);
  // A trace file that could not be opened now (no descriptor, a full disc) is
  // tried again by its writer: tracing is not given up for the process's life.
  if (SUCCEEDED(hr) || (hr == FENWITH_E_TRACE_FILE && m_pLumsey)) m_bInitialized = true;
  return hr;
}

HRESULT CFenwithService::SetConfiguration(const FENWITH_CONFIG* config) {
  if (!m_pStateLock) return E_OUTOFMEMORY;
  Talliv::CWriteLockScope hold(*m_pStateLock);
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
  Talliv::CReadLockScope hold(*m_pStateLock);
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
  QueuedRecord record;
  {
    Talliv::CReadLockScope hold(*m_pStateLock);
    if (!m_bWorkerStarted) return FENWITH_E_NO_WORKER;
    if (!m_bInitialized) return FENWITH_E_NOT_INITIALIZED;
    if ((category & m_nTraceCatMask) == 0) return S_OK;
    record = Stamp(m_nTraceFldMask, category, text.size());
  }
  // Queued without the state lock: a sender waiting for room holds up neither
  // the worker nor a change of configuration.
  return Append(record, text);
}

HRESULT CFenwithService::Append(const QueuedRecord& record, std::u16string_view text) {
  const size_t bytes = RecordBytes(text.size());
  // A block made for this record holds it and the line counting dropped ones.
  const size_t capacity = std::max(bytes + kDroppedLineBytes, kBlockBytes);
  if (MadeBytes(capacity) > kMaxQueueBytes) {
    Talliv::CWriteLockScope hold(*m_pQueueLock);
    ++m_nDropped;
    return S_OK;
  }
  // Blocks are made outside the queue lock, their bytes counted first; a
  // sender holds the lock only to copy its record into the tail block.
  QueueBlock* fresh = nullptr;
  bool stalled = false;  // this line's wait for room is over
  // One wait for room per line, kFullQueueWaitMs in all: a worker that frees
  // room however slowly, and other senders that take it first, hold no line
  // longer.
  zek::Clock* clock = nullptr;  // from the first wait on
  uint64_t deadline = 0;
  for (;;) {
    QueueBlock* unwanted = nullptr;
    bool make = false, dropped = false;
    uint64_t roomFreed = 0;
    {
      Talliv::CWriteLockScope hold(*m_pQueueLock);
      // Lines dropped before this one are counted in a line of their own, in order.
      const size_t need = bytes + (m_nDropped ? kDroppedLineBytes : 0);
      if (!HasRoom(m_pTail, need)) {
        QueueBlock* block = nullptr;
        if (fresh) {
          block = fresh;
          fresh = nullptr;
        } else if (m_pSpare && m_pSpare->capacity >= need) {
          block = m_pSpare;
          m_pSpare = block->next;
          --m_nSpare;
        }
        if (block) {
          block->next = nullptr;
          block->used = 0;
          (m_pTail ? m_pTail->next : m_pHead) = block;
          m_pTail = block;
        }
      }
      if (HasRoom(m_pTail, need)) {
        const bool wasEmpty = m_nQueued == 0;
        if (m_nDropped) {
          const std::u16string note = DroppedLine(m_nDropped);
          QueuedRecord counted = record;
          counted.category = eCatWarning;
          counted.length = note.size();
          Put(m_pTail, counted, note);
          m_nDropped = 0;
          ++m_nQueued;
        }
        Put(m_pTail, record, text);
        ++m_nQueued;
        if (fresh) {  // another sender made room first
          fresh->next = m_pSpare;
          m_pSpare = fresh;
          ++m_nSpare;
        }
        if (wasEmpty) SetEvent(m_hQueueEvent);
        return S_OK;
      }
      // No room: a new block within the bound (spare blocks too small for
      // this record are given back for it), else the worker must free some.
      while (m_pSpare && m_nBlockBytes + MadeBytes(capacity) > kMaxQueueBytes) UnmakeSpare(unwanted);
      if (m_nBlockBytes + MadeBytes(capacity) <= kMaxQueueBytes) {
        m_nBlockBytes += MadeBytes(capacity);
        make = true;
      } else if (m_nDropped > 0 || stalled) {
        // This line has waited its time (or one before it did): it is
        // dropped, and so are the next ones at once, until the queue has
        // room again.
        ++m_nDropped;
        dropped = true;
      } else {
        roomFreed = m_nRoomFreed.load();
      }
    }
    if (unwanted) FreeBlocks(unwanted);
    if (dropped) return S_OK;
    if (make) {
      fresh = NewBlock(capacity);
      if (!fresh) {
        Talliv::CWriteLockScope hold(*m_pQueueLock);
        m_nBlockBytes -= MadeBytes(capacity);
        return E_OUTOFMEMORY;
      }
      continue;
    }
    if (!clock) {
      clock = &zek::CurrentClock();
      deadline = clock->NowNs() + uint64_t{kFullQueueWaitMs} * 1000000ULL;
    }
    // Past the deadline the line gets room only if it finds some at once.
    stalled = !WaitForRoom(*clock, roomFreed, deadline) || clock->NowNs() >= deadline;
  }
}

bool CFenwithService::WaitForRoom(zek::Clock& clock, uint64_t seen, uint64_t deadlineNs) {
  RoomWaiter me;
  {
    std::lock_guard hold(m_RoomMutex);
    me.next = m_pRoomWaiters;
    if (me.next) me.next->prev = &me;
    m_pRoomWaiters = &me;
  }
  bool freed = false;
  for (;;) {
    me.word.Reset();  // a wake from here on ends the park below
    if ((freed = m_nRoomFreed.load() != seen) || clock.NowNs() >= deadlineNs) break;
    clock.Park(me.word, deadlineNs);
  }
  std::lock_guard hold(m_RoomMutex);
  (me.prev ? me.prev->next : m_pRoomWaiters) = me.next;
  if (me.next) me.next->prev = me.prev;
  return freed;
}

}  // namespace fenwith
