#pragma once
// The trace service of a process: messages are stamped and queued by the caller's
// thread and written, in arrival order, by one worker thread to the trace file
// (or handed to a redirect target). The COM class ZekFenwith wraps one of these.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <Lumsey/Lumsey.h>
#include <Talliv/Talliv.h>
#include <windows.h>


namespace zek {
class Clock;
}  // namespace zek

namespace fenwith {

// One message as the redirect target receives it.
struct TraceRecord {
  enum Kind : int { kMessage = 0, kStop = 1 };
  int kind = kMessage;
  int timeValid = 0;
  SYSTEMTIME time{};
  DWORD processId = 0;
  DWORD threadId = 0;
  GUID causality{};
  FENWITH_TRCAT category = eCatError;
  std::u16string text;
};

// Where redirected messages go; the COM layer supplies one over the client's sink.
class CRedirectTarget {
 public:
  virtual ~CRedirectTarget() = default;
  // Called on the worker thread, once per message, with none of the service's
  // locks held: it may call the service back. The result is ignored.
  virtual void Deliver(const TraceRecord& record) = 0;
};

// Makes the redirect target of the first Initialize (the COM layer registers the
// client's sink there). Called under the state lock, only when the destination
// asks for a redirect; a failure fails the Initialize.
using RedirectMaker = std::function<HRESULT(std::unique_ptr<CRedirectTarget>& target)>;

// The state and queue locks: the system's reader/writer lock.
using CServiceLock = Talliv::CReadWriteLock;

// The queue keeps its records packed in blocks (FenwithService.cpp).
struct QueueBlock;
struct QueuedRecord;
struct RoomWaiter;

class CFenwithService {
 public:
  // Starts the worker and waits until it runs or has ended.
  CFenwithService();
  // Queues a stop behind every message and waits until the worker has written them.
  ~CFenwithService();
  CFenwithService(const CFenwithService&) = delete;
  CFenwithService& operator=(const CFenwithService&) = delete;

  bool WorkerStarted() const { return m_bWorkerStarted; }
  bool HasStateLock() const { return m_pStateLock != nullptr; }

  // E_INVALIDARG (no name), E_OUTOFMEMORY (no lock), FENWITH_E_NO_WORKER, or the
  // destination's failure. After the first success, S_OK without a change. A
  // trace file that cannot be opened yet (FENWITH_E_TRACE_FILE) still counts as
  // the first success: its writer tries the file again on later lines.
  // `makeRedirect` runs when the first Initialize's destination has bit 8 (and not
  // bit 1); the service owns what it makes until the destination leaves bit 8.
  HRESULT Initialize(const WCHAR* sourceName, const FENWITH_CONFIG* config, const RedirectMaker& makeRedirect = {});
  // E_OUTOFMEMORY, FENWITH_E_NO_WORKER, FENWITH_E_NOT_INITIALIZED or the destination's failure.
  HRESULT SetConfiguration(const FENWITH_CONFIG* config);
  // E_OUTOFMEMORY without a state lock; S_OK otherwise, initialised or not.
  HRESULT GetConfiguration(std::u16string& sourceName, FENWITH_CONFIG& config);
  // E_INVALIDARG (empty text), E_OUTOFMEMORY, FENWITH_E_NO_WORKER, FENWITH_E_NOT_INITIALIZED;
  // S_OK when queued or dropped by the category mask. The queue holds at most
  // kMaxQueueBytes: a sender that finds it full waits for the worker to free
  // room, kFullQueueWaitMs in all, however slowly the worker frees it (a hung
  // log folder, or one slower than the senders); a line still without room
  // then is dropped (S_OK), as are the next ones while the queue stays full,
  // and their number is written in one line of their own.
  HRESULT Send(FENWITH_TRCAT category, std::u16string_view text);

  // The queue's bound for the whole: blocks queued, being written and kept
  // for reuse, headers included. A record that cannot fit in it is dropped.
  static constexpr size_t kMaxQueueBytes = 16 * 1024 * 1024;
  static constexpr int kFullQueueWaitMs = 2000;

 private:
  static unsigned WorkerMain(void* self);
  void Work();
  // Under the state lock: writes the record to the file, or fills m_Redirected
  // and returns the redirect target, which the caller hands it to after the lock.
  std::shared_ptr<CRedirectTarget> Write(const QueuedRecord& record, const char16_t* text);
  void StoreConfiguration(const FENWITH_CONFIG* config);
  HRESULT SetUpTraceFile();
  HRESULT SetDestination(int previous, const RedirectMaker* makeRedirect);
  HRESULT Append(const QueuedRecord& record, std::u16string_view text);
  void Recycle(QueueBlock* blocks);
  void TrimSpares();
  // Moves the first spare block to `unwanted`, out of the queue's count
  // (under the queue lock; the caller frees the list after it).
  void UnmakeSpare(QueueBlock*& unwanted);
  // Frees blocks taken out of the queue's count, and tells waiting senders.
  void Release(QueueBlock* blocks);
  // Waits on `clock` until the worker frees room (m_nRoomFreed moves on from
  // `seen`) or `deadlineNs` has passed; false when no room was freed.
  bool WaitForRoom(zek::Clock& clock, uint64_t seen, uint64_t deadlineNs);
  // Writes the line that counts the dropped ones when any were dropped and no
  // sender has queued it yet (the worker, with nothing left to write).
  void WriteDroppedLine();

  CServiceLock* m_pStateLock;
  CServiceLock* m_pQueueLock;
  // Guarded by the state lock.
  int m_nTraceMsgTo = 0;
  int m_nTraceCatMask = 0;
  int m_nTraceFldMask = 0;
  int m_nTimeStampFreq = 0;
  LONG m_bUseDefaultTraceFileConfig = 0;
  TRACEFILE_CONFIG m_TraceFileConfig{};
  std::u16string m_sSourceName;
  CLumsey* m_pLumsey = nullptr;
  // Shared with the worker while it delivers, so a change of destination
  // (from inside the target's own Deliver too) never frees it under the call.
  std::shared_ptr<CRedirectTarget> m_pRedirect;
  bool m_bInitialized = false;
  // Guarded by the queue lock: the records in arrival order, from the head
  // block's start to the tail block's end; emptied blocks kept for reuse; the
  // owner's stop request, seen by the worker once the queue is empty.
  QueueBlock* m_pHead = nullptr;
  QueueBlock* m_pTail = nullptr;
  size_t m_nQueued = 0;
  QueueBlock* m_pSpare = nullptr;
  size_t m_nSpare = 0;
  bool m_bStopping = false;
  // Bytes of every block made and not yet given back (within kMaxQueueBytes),
  // and the lines dropped since the last line that counted them.
  size_t m_nBlockBytes = 0;
  size_t m_nDropped = 0;
  // Moved on, under the queue lock, whenever the worker frees room; a full
  // sender waits for it to move, on the senders' list of waiters (guarded by
  // m_RoomMutex), each woken when room is freed.
  std::atomic<uint64_t> m_nRoomFreed{0};
  std::mutex m_RoomMutex;
  RoomWaiter* m_pRoomWaiters = nullptr;
  // The worker's record for the redirect target, reused (the worker's alone).
  TraceRecord m_Redirected;
  HANDLE m_hQueueEvent = nullptr;
  HANDLE m_hStartedEvent = nullptr;
  HANDLE m_hThread = nullptr;
  bool m_bWorkerStarted = false;
};

}  // namespace fenwith
