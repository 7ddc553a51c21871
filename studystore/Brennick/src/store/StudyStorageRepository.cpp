#include <Brennick/StudyStorageRepository.h>

#include <oleauto.h>
#include <win32/mediafile.h>
#include <win32/path.h>
#include <win32/field.h>
#include <win32/readdir.h>
#include <win32/text.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <Brennick/SifFile.h>
#include <Brennick/SifMemory.h>
#include <Brennick/SifStrings.h>

namespace {

constexpr uint32_t kTraceService = 8;
constexpr uint32_t kTraceWarning = 2;

void Append(std::ostringstream& s, const std::u16string& v) { s << NarrowString(v); }
template <class T>
void Append(std::ostringstream& s, const T& v) { s << v; }

// A failure of the store: the pieces followed by a line feed.
template <class... Parts>
[[noreturn]] void Fail(const Parts&... parts) {
  std::ostringstream s;
  (Append(s, parts), ...);
  s << std::endl;
  throw std::runtime_error(s.str());
}

// The existing entry a path names, matched without regard to case as a disc
// shows names; nothing when it does not exist or has no exact native form.
std::optional<std::string> FindOnMedium(const std::u16string& path) {
  if (path.empty()) return std::nullopt;
  const std::optional<std::string> native = zek::ToNativePath(path);
  if (!native) return std::nullopt;
  return zek::ResolveExistingNoCase(*native);
}

// FindOnMedium for a decision on absence: a folder on the way that could not
// be read whole (a failing disc) fails the call, as the entry may be there.
std::optional<std::string> FindOnMediumOrFail(const std::u16string& path) {
  if (path.empty()) return std::nullopt;
  const std::optional<std::string> native = zek::ToNativePath(path);
  if (!native) return std::nullopt;
  int error = 0;
  std::optional<std::string> found = zek::ResolveExistingNoCase(*native, &error);
  if (!found && error != ENOENT && error != ENOTDIR && error != EINVAL)
    Fail("The folder of ", path, " could not be read (", std::strerror(error), "); it is tried again at the next call.");
  return found;
}

[[noreturn]] void StillBeingRead(const std::u16string& what) {
  Fail(what, " is still being read by another call, the disc answering slowly; it is tried again at the next call.");
}

BSTR NewBstr(const std::u16string& text) {
  BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (!b) throw std::bad_alloc();
  return b;
}

// A .sif file of the medium read whole into memory (without the store's lock:
// the disc may answer slowly), then parsed from memory from its version word
// on (under the lock, against the disc's budget). The bytes of every such
// read under way together stay within `most` (see Read): files read side by
// side by many clients do not hold more than the disc's metadata may.
class SifInput {
 public:
  enum class Outcome { Read, NotOpened, TooLarge, Busy };
  SifInput() = default;
  SifInput(const SifInput&) = delete;
  SifInput& operator=(const SifInput&) = delete;
  ~SifInput() {
    if (inFlight_) inFlight_->fetch_sub(reserved_, std::memory_order_acq_rel);
  }
  // NotOpened: the file cannot be opened, or is not a regular file. TooLarge:
  // it alone holds more than `most`; Busy: it fits, but not beside the reads
  // under way. A read that failed (EIO) ends what was read: readError().
  Outcome Read(const std::u16string& path, uint64_t most, std::atomic<uint64_t>& inFlight) {
    SifInputFile file;
    errno = 0;
    if (!file.Open(path)) {
      openError_ = errno;
      return Outcome::NotOpened;
    }
    inFlight_ = &inFlight;
    constexpr size_t kChunk = size_t(1) << 16;
    for (;;) {
      const uint64_t room = most - std::min<uint64_t>(most, bytes_.size());
      if (room == 0) {
        // Whole up to `most`: one byte more is too many.
        char extra = 0;
        if (file.stream()->sgetn(&extra, 1) == 1) return Outcome::TooLarge;
        break;
      }
      if (!ReadChunk(file, size_t(std::min<uint64_t>(room, kChunk)), most)) break;
    }
    if (busy_) return Outcome::Busy;
    readError_ = file.readError();
    buffer_.Set(bytes_.data(), bytes_.size());
    return Outcome::Read;
  }
  bool ReadVersion(uint32_t* version) {
    unsigned char w[4];
    if (buffer_.sgetn(reinterpret_cast<char*>(w), 4) != 4) return false;
    *version = uint32_t(w[0]) | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24;
    return true;
  }
  std::streambuf* stream() { return &buffer_; }
  int readError() const { return readError_; }
  // The errno of an open that failed (0: unknown).
  int openError() const { return openError_; }

 private:
  // The bytes read, as the parser reads a file: it asks the size left and
  // gives back what it staged.
  struct MemoryBuffer : std::streambuf {
    void Set(char* begin, size_t size) { setg(begin, begin, begin + size); }
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
      off_type target = off;
      if (dir == std::ios_base::cur) target += gptr() - eback();
      if (dir == std::ios_base::end) target += egptr() - eback();
      if (target < 0 || target > egptr() - eback()) return pos_type(off_type(-1));
      setg(eback(), eback() + target, egptr());
      return pos_type(target);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
      return seekoff(off_type(pos), std::ios_base::beg, which);
    }
  };
  // Reads up to `n` more bytes; false at the file's end, a failed read, or
  // when the reads under way leave no room for them (busy_).
  bool ReadChunk(SifInputFile& file, size_t n, uint64_t most) {
    if (inFlight_->fetch_add(n, std::memory_order_acq_rel) + n > most) {
      inFlight_->fetch_sub(n, std::memory_order_acq_rel);
      busy_ = true;
      return false;
    }
    reserved_ += n;
    const size_t at = bytes_.size();
    bytes_.resize(at + n);
    const std::streamsize got = file.stream()->sgetn(bytes_.data() + at, std::streamsize(n));
    bytes_.resize(at + size_t(std::max<std::streamsize>(got, 0)));
    return got == std::streamsize(n);
  }
  std::vector<char> bytes_;
  MemoryBuffer buffer_;
  std::atomic<uint64_t>* inFlight_ = nullptr;
  uint64_t reserved_ = 0;
  bool busy_ = false;
  int readError_ = 0;
  int openError_ = 0;
};

void CheckVersion(uint32_t version) {
  if (version > kSifFileVersion)
    Fail("Vandor version ", kSifFileVersion, " cannot parse metadata saved by version ", version);
}

template <class C>
void FreeContainer(C** block) {
  if (!*block) return;
  MakeSifValue(*block).Free();
  SifFreeMemory(block);
}

// Copies every record of an index into a new array, in ascending id order.
template <class T>
void CopyIndex(const std::map<int32_t, T*>& index, int32_t* count, T** records) {
  *count = static_cast<int32_t>(index.size());
  *records = nullptr;
  if (index.empty()) return;
  SifAllocArray(records, static_cast<uint32_t>(index.size()));
  T* out = *records;
  for (const auto& entry : index) *out++ = *entry.second;
}

// Copies a text into a fixed field; a text longer than the field is not cut
// (a cut path names another file): the field is left empty and false returned.
template <size_t N>
bool SetFixed(char16_t (&field)[N], const std::u16string& text) {
  if (text.size() > N - 1) {
    field[0] = 0;
    return false;
  }
  std::copy_n(text.data(), text.size(), field);
  field[text.size()] = 0;
  return true;
}

template <class T>
void CopyGuidTail(const GUID* source, uint32_t total, int32_t from, int32_t* count, GUID** ids) {
  *count = 0;
  *ids = nullptr;
  const int64_t n = int64_t(int32_t(total)) - from;
  if (n < 0) return;
  SifAllocArray(ids, static_cast<uint32_t>(n));
  if (n > 0) std::memcpy(*ids, source + from, size_t(n) * sizeof(GUID));
  *count = static_cast<int32_t>(n);
}

// What an entry of an index (a study folder, a reference record) costs beside
// what it points at: a tree node and the allocator's words.
constexpr uint64_t kIndexEntryBytes = 64;

// Allocates and reads the container of an opened .sif file, charging the
// container and what its read builds against the disc's budget. Null when the
// content is damaged or does not fit (budget.exceeded tells which); nothing
// stays allocated or charged then. *charged gets what was charged.
template <class C>
C* ReadCharged(std::streambuf* stream, SifBuildBudget& budget, uint64_t* charged) {
  *charged = 0;
  budget.exceeded = sizeof(C) > budget.left();
  if (budget.exceeded) return nullptr;
  C* container = nullptr;
  SifAllocRecord(&container);
  const uint64_t before = budget.used;
  budget.used += sizeof(C);
  if (!MakeSifValue(container).Read(stream, &budget)) {
    FreeContainer(&container);
    budget.used = before;
    return nullptr;
  }
  *charged = budget.used - before;
  return container;
}

std::u16string BudgetText(const SifBuildBudget& budget) {
  if (budget.limit % (uint64_t(1) << 20) == 0) return zek::Utf8ToUtf16(std::to_string(budget.limit >> 20)) + u" MiB";
  return zek::Utf8ToUtf16(std::to_string(budget.limit)) + u" bytes";
}

// The store's lock (one for the class): ReleaseHeld finds it here. No state
// of the store is kept in thread-local storage: the library is loaded and
// unloaded by COM, and its threads outlive it.
std::atomic<CRecursiveCritSecMutex*> g_storeLock{nullptr};

// Calls that let go of the store's lock to wait on the disc, counted before
// they let go and after they took it back: the instance is not destroyed
// under them.
std::atomic<int> g_offLock{0};

// Lets go of the store's lock for its scope, however deep this thread holds
// it: the disc is read and waited on without it, so one slow or hanging read
// holds the call that makes it, not every client. Whatever the scope reads
// of the store is copied before it.
class OffLock {
 public:
  OffLock() {
    g_offLock.fetch_add(1, std::memory_order_acq_rel);
    released_ = CRecursiveCritSecMutex::ReleaseHeld();
  }
  ~OffLock() {
    CRecursiveCritSecMutex::TakeBack(released_);
    g_offLock.fetch_sub(1, std::memory_order_acq_rel);
  }
  OffLock(const OffLock&) = delete;
  OffLock& operator=(const OffLock&) = delete;

 private:
  CRecursiveCritSecMutex::Released released_;
};

// The end of a read made without the lock: those waiting for the item wake.
// g_readsDone counts ends; it is raised while the reader holds the store's
// lock, so a waiter that saw the item being read under the lock misses none.
std::mutex g_readDoneLock;
std::condition_variable g_readDone;
uint64_t g_readsDone = 0;

void NoteReadDone() {
  {
    std::lock_guard<std::mutex> hold(g_readDoneLock);
    ++g_readsDone;
  }
  g_readDone.notify_all();
}

// How long a call waits for another's read of the item it needs: inside the
// 30 s a client waits for any call.
constexpr std::chrono::seconds kReadWait{15};

// The instance, and whether it was destroyed (under g_instanceLock). The
// instance is made under a lock of its own, not the store's: its first walk
// of the disc lets go of the store's lock while it waits on the disc.
std::mutex g_instanceLock;
std::atomic<CStudyStorageRepository*> g_instance{nullptr};
bool g_destroyed = false;

void DestroyInstance() {
  CStudyStorageRepository* p = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_instanceLock);
    p = g_instance.exchange(nullptr, std::memory_order_acq_rel);
    g_destroyed = true;
  }
  if (!p) return;
  // A call still waiting on the disc takes the store's lock back and goes on
  // with the instance: it is deleted once none is out, or left to the
  // process's end when a read still hangs after a few seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      StudyStorageRepositoryLock guard;
      if (g_offLock.load(std::memory_order_acquire) == 0) {
        delete p;
        return;
      }
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

void CRecursiveCritSecMutex::Lock() {
  const std::thread::id me = std::this_thread::get_id();
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++depth_;
    return;
  }
  mutex_.lock();
  owner_.store(me, std::memory_order_relaxed);
  depth_ = 1;
  g_storeLock.store(this, std::memory_order_relaxed);
}

void CRecursiveCritSecMutex::Unlock() {
  if (--depth_ > 0) return;
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
}

CRecursiveCritSecMutex::Released CRecursiveCritSecMutex::ReleaseHeld() {
  CRecursiveCritSecMutex* held = g_storeLock.load(std::memory_order_relaxed);
  if (!held || held->owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return {};
  const Released released{held, held->depth_};
  held->depth_ = 1;
  held->Unlock();
  return released;
}

void CRecursiveCritSecMutex::TakeBack(const Released& released) {
  if (!released.mutex) return;
  released.mutex->Lock();
  released.mutex->depth_ = released.depth;
}

CStudyStorageRepository& CStudyStorageRepository::Instance() {
  if (CStudyStorageRepository* p = g_instance.load(std::memory_order_acquire)) return *p;
  std::lock_guard<std::mutex> hold(g_instanceLock);
  if (CStudyStorageRepository* p = g_instance.load(std::memory_order_relaxed)) return *p;
  if (g_destroyed) throw std::logic_error("Dead Reference Detected");
  // A failed construction leaves nothing behind: the next call tries again.
  auto* p = new CStudyStorageRepository();
  g_instance.store(p, std::memory_order_release);
  std::atexit(DestroyInstance);
  return *p;
}

CStudyStorageRepository::CStudyStorageRepository(uint64_t metadataBudget, std::chrono::milliseconds callPatience,
                                                 std::chrono::milliseconds readAgainPause, int readsBeforeUnreadable)
    : callPatience_(callPatience), readAgainPause_(readAgainPause), readsBeforeUnreadable_(readsBeforeUnreadable) {
  budget_.limit = metadataBudget;
  InitDataFolder();
}

CStudyStorageRepository::~CStudyStorageRepository() {
  for (auto& entry : studies_) FreeContainer(&entry.second);
  studies_.clear();
  procedureTypes_.clear();
  bodyParts_.clear();
  diagnoses_.clear();
  facilities_.clear();
  sources_.clear();
  patients_.clear();
  FreeContainer(&pScriptInfo_);
  FreeContainer(&pSessionInfo_);
}

std::u16string CStudyStorageRepository::GetEnvironmentValue(const char16_t* name) {
  std::vector<char16_t> buffer(32767);
  const DWORD n = GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0 || n >= buffer.size()) return {};
  return std::u16string(buffer.data(), n);
}

namespace {

// Whether a listing that failed says the folder is not there (or holds no
// match) rather than that it could not be read (EIO, EMFILE).
bool AbsentError(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Whether listing the folder fails with an error (not for its being absent).
bool ListingFails(const std::u16string& folder) {
  WIN32_FIND_DATAW entry{};
  const std::u16string pattern = folder + u"/*.*";
  HANDLE find = FindFirstFileW(reinterpret_cast<LPCWSTR>(pattern.c_str()), &entry);
  if (find == INVALID_HANDLE_VALUE) return !AbsentError(GetLastError());
  while (FindNextFileW(find, &entry)) {
  }
  const DWORD error = GetLastError();
  FindClose(find);
  return error != ERROR_NO_MORE_FILES;
}

}  // namespace

namespace {
// A failure quicker than this is tried again at once; a slower one waits.
constexpr std::chrono::milliseconds kSlowFailure{250};
// Half a minute at most: once the disc answers again, so does the store.
constexpr std::chrono::seconds kLongestBackOff{30};
// What quick failures may owe at most: once they stop, what they owe falls
// under the mark within a second.
constexpr std::chrono::milliseconds kMostOwed{2 * kSlowFailure};
// How soon after the drive was seen reading a failed read must begin to show
// the study failing while the drive reads (a pause if shorter).
constexpr std::chrono::milliseconds kJustAfterTheDriveRead{100};
// How long slow failures may take in one call before it leaves what it never
// tried for a later call is kStoreCallPatience: a walk over a disc failing
// slowly everywhere ends within its client's 30 s deadline.
// (kStoreCallPatience in the header.) A call waits for other calls' reads of
// what it needs until this long after it began, all its waits together.
constexpr std::chrono::seconds kCallDeadline{20};
// How long a turn held at the gate waits for its asker to come again.
constexpr std::chrono::seconds kTurnHeld{10};
// How long after the gate opens the turn held at it waits for its asker: past
// that the open gate lets in whoever asks.
constexpr std::chrono::milliseconds kTurnGrace{100};

// Whether the item `a` (its back-off's end, its key) has waited longer than `b`.
bool WaitedLonger(std::chrono::steady_clock::time_point a, const std::string& aKey,
                  std::chrono::steady_clock::time_point b, const std::string& bKey) {
  return a < b || (a == b && aKey < bKey);
}
}  // namespace

// One call into the store: the outermost scope of a call starts it with no
// slow failure met.
struct CStudyStorageRepository::CallScope {
  explicit CallScope(CStudyStorageRepository& repo) : repo(repo) {
    CallState& call = repo.calls_[std::this_thread::get_id()];
    if (call.depth++ == 0) call.began = std::chrono::steady_clock::now();
  }
  ~CallScope() {
    auto call = repo.calls_.find(std::this_thread::get_id());
    if (call != repo.calls_.end() && --call->second.depth == 0) repo.calls_.erase(call);
  }
  CStudyStorageRepository& repo;
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

// An item read by this call without the lock: others wanting it wait for its
// end (AwaitTurnToRead). Made and ended under the lock.
struct CStudyStorageRepository::Reading {
  Reading(CStudyStorageRepository& repo, std::string key) : repo(repo), key(std::move(key)) {
    repo.reading_.insert(this->key);
  }
  ~Reading() {
    repo.reading_.erase(key);
    NoteReadDone();
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  CStudyStorageRepository& repo;
  std::string key;
};

std::chrono::steady_clock::duration CStudyStorageRepository::Spent() {
  // All the time since the call began: its slow failures, its waits for other
  // calls' reads, its judging reads, its pauses and reads that each succeed
  // slowly (a slow drive) all count against its patience.
  return std::chrono::steady_clock::now() - Call().began;
}

CStudyStorageRepository::CallState& CStudyStorageRepository::Call() {
  auto call = calls_.find(std::this_thread::get_id());
  if (call != calls_.end()) return call->second;
  outsideCall_ = CallState{};  // a step made outside any call keeps nothing
  outsideCall_.began = std::chrono::steady_clock::now();
  return outsideCall_;
}

bool CStudyStorageRepository::AwaitTurnToRead(const std::string& key) {
  const auto until = std::min(std::chrono::steady_clock::now() + kReadWait, Call().began + kCallDeadline);
  while (reading_.count(key)) {
    uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> hold(g_readDoneLock);
      seen = g_readsDone;
    }
    bool ended = true;
    {
      OffLock off;
      std::unique_lock<std::mutex> hold(g_readDoneLock);
      ended = g_readDone.wait_until(hold, until, [&] { return g_readsDone != seen; });
    }
    if (!ended && reading_.count(key)) {
      Call().leftForLater = true;
      return false;
    }
  }
  return true;
}

void CStudyStorageRepository::InitDataFolder() {
  dataFolder_ = GetEnvironmentValue(u"ZEK_HOOK_DATA_PATH");
  scanPending_ = false;
  if (dataFolder_.empty() || !zek::ToNativePath(dataFolder_)) {
    dataFolder_.clear();
    return;
  }
  // The disc is first listed by the first call that needs its studies, not
  // while the instance is made: every client's call waits for the instance,
  // and one whose question needs no study (the session's) must not wait on
  // the disc. A listing that failed is no verdict on the disc: the folder is
  // kept and listed again at the next call (after a back-off when it failed
  // slowly).
  scanPending_ = true;
}

std::string CStudyStorageRepository::ScanFailureText() const {
  return "The data folder " + NarrowString(dataFolder_) + " could not be listed; it is tried again at the next call.\n";
}

void CStudyStorageRepository::EnsureScanned() {
  CallScope call(*this);
  // One call scans at a time; the others take its answer.
  if (scanPending_ && !AwaitTurnToRead("scan")) StillBeingRead(u"The data folder " + dataFolder_);
  if (!scanPending_) return;
  if (const std::string failure = FailureBackingOff("scan"); !failure.empty()) throw std::runtime_error(failure);
  // The disc's first listing that fails quickly (a folder read cut once) is
  // made again at once: the first call is not failed for one such failure.
  for (bool again = !firstScanMade_;; again = false) {
    firstScanMade_ = true;
    const auto began = std::chrono::steady_clock::now();
    ScanResult scanned = ScanResult::Nothing;
    {
      Reading reading(*this, "scan");
      scanned = ScanDataFolder(std::u16string(dataFolder_));
    }
    switch (scanned) {
      case ScanResult::Found: scanPending_ = false; break;
      case ScanResult::Nothing:
        scanPending_ = false;
        dataFolder_.clear();
        break;
      case ScanResult::Failed: {
        const std::string failure = ScanFailureText();
        Tried("scan", began, failure.c_str());
        if (again && FailureBackingOff("scan").empty()) continue;
        throw std::runtime_error(failure);
      }
    }
    Tried("scan", began, nullptr);
    return;
  }
}


bool CStudyStorageRepository::TryNow(const std::string& key, bool asked) {
  // What a walk reads again after its failure (its pauses and time are the
  // call's own) is not held back by its back-off, only by the call's patience.
  const bool readingAgain = !Call().readingAgain.empty() && Call().readingAgain == key;
  auto known = slowFailures_.find(key);
  // Not backing off: tried, unless this call already spent its patience. A
  // slow failure holds only its own call (the disc is read
  // without the lock), so what was never tried is not held back for others'.
  if (readingAgain || known == slowFailures_.end()) {
    if (Spent() < callPatience_) return true;
    Call().leftForLater = true;
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now < known->second.notBefore) return false;
  // A held turn lapses when its item was tried since, its asker has gone, or
  // its asker did not come at the gate's opening.
  if (heldTurn_) {
    auto held = slowFailures_.find(heldTurn_->key);
    if (held == slowFailures_.end() || held->second.notBefore != heldTurn_->notBefore ||
        now - heldTurn_->asked >= kTurnHeld || now >= slowGate_ + kTurnGrace)
      heldTurn_.reset();
  }
  const SlowFailure& slow = known->second;
  const bool heldForOther = heldTurn_ && heldTurn_->key != key &&
                            WaitedLonger(heldTurn_->notBefore, heldTurn_->key, slow.notBefore, key);
  if (now >= slowGate_ && !heldForOther) {
    // Past the call's patience only the item a question asks for goes
    // through the gate (its own read after a long wait): a walk over many
    // whose back-offs passed (judged ones that read again, slowly) leaves
    // them for a later call, as if they still backed off.
    if (!asked && Spent() >= callPatience_) return false;
    if (heldTurn_ && heldTurn_->key == key) heldTurn_.reset();
    return true;
  }
  // Refused at the gate: the one waiting longest of those refused holds the turn.
  if (!heldTurn_ || WaitedLonger(slow.notBefore, key, heldTurn_->notBefore, heldTurn_->key))
    heldTurn_ = HeldTurn{key, slow.notBefore, now};
  else if (heldTurn_->key == key)
    heldTurn_->asked = now;
  return false;
}

std::string CStudyStorageRepository::FailureBackingOff(const std::string& key) {
  auto known = slowFailures_.find(key);
  return known == slowFailures_.end() || TryNow(key, true) ? std::string() : known->second.text;
}

void CStudyStorageRepository::Tried(const std::string& key, std::chrono::steady_clock::time_point began,
                                    const char* failure) {
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::steady_clock::duration took = now - began;
  // A study's or study folder's failed reads are counted until one reads
  // well: enough of them in a row are a verdict for the lists.
  if (key.rfind("study ", 0) == 0 || key.rfind("folder ", 0) == 0) {
    if (!failure) {
      failedReads_.erase(key);
    } else {
      FailedReads& failed = failedReads_[key];
      ++failed.count;
      failed.text = failure;
      // Only an error of the disc or the file itself (EIO, a file gone, no
      // access) may become a verdict; one of this process's resources (no
      // descriptor left, no memory) or of the reads beside it says nothing
      // of the study.
      // Failures of one moment (other calls' reads, a question just before)
      // count as one: a verdict needs failures spread over the pauses.
      const int error = Call().failedErrno;
      const bool ofTheDisc = error != 0 && error != EMFILE && error != ENFILE && error != ENOMEM &&
                             error != EAGAIN && error != EINTR && error != EBUSY;
      if (!ofTheDisc) {
        failed.ofTheDisc = 0;
        failed.whileTheDriveReads = false;
        failed.waitedAfterTheDriveRead.reset();
      } else {
        if (failed.ofTheDisc == 0 || now - failed.lastCounted >= readAgainPause_) {
          if (failed.ofTheDisc++ == 0) failed.firstCounted = now;
          failed.lastCounted = now;
        }
        // A failure that began just after the drive was seen reading (the
        // judging read ended), that read itself after the first failure: the
        // study fails while the drive reads, not only in a stall of the drive
        // that has passed, nor in one a judging read was still waiting on, nor
        // once the drive stopped after that read. One that ended more than a
        // pause after that read waited on the drive and may have met a stall
        // that began after it: it counts only once the drive was seen reading
        // again after it ended and the next read, just after that, failed too.
        if (EvidenceAfterFirstFailure(failed) && began > lastGoodReadEnded_ &&
            began - lastGoodReadEnded_ <= JustAfter()) {
          if (now - lastGoodReadEnded_ <= readAgainPause_ ||
              (failed.waitedAfterTheDriveRead && *lastGoodRead_ > *failed.waitedAfterTheDriveRead))
            failed.whileTheDriveReads = true;
          else
            failed.waitedAfterTheDriveRead = now;
        }
      }
      failed.last = now;
    }
    Call().failedErrno = 0;
  }
  auto known = slowFailures_.find(key);
  if (!failure) {
    if (known != slowFailures_.end()) slowFailures_.erase(known);
    return;
  }
  if (took < kSlowFailure) {
    // A quick failure's time is owed, and what is owed falls by a third of the
    // time since it was last worked out: while it stays under the mark the
    // failure is tried again at once.
    const std::chrono::steady_clock::duration paid = (now - debtAt_) / 3;
    failureDebt_ = std::min<std::chrono::steady_clock::duration>(
        kMostOwed, (failureDebt_ > paid ? failureDebt_ - paid : std::chrono::steady_clock::duration::zero()) + took);
    debtAt_ = now;
    if (failureDebt_ < kSlowFailure) {
      if (known != slowFailures_.end()) slowFailures_.erase(known);
      return;
    }
  }
  if (known == slowFailures_.end()) known = slowFailures_.emplace(key, SlowFailure{}).first;
  SlowFailure& slow = known->second;
  slow.wait = std::min<std::chrono::steady_clock::duration>(kLongestBackOff, std::max(2 * took, 2 * slow.wait));
  slow.notBefore = now + slow.wait;
  slow.text = failure;
  // Twice this failure's time, past the cap too: the share of the lock the
  // failures take stays bounded when they are many, or each takes long.
  slowGate_ = std::max(slowGate_, now + 2 * took);
  ++Call().slowFailures;
}

void CStudyStorageRepository::LookAgainAtUnreadFolders(int32_t onlyId) {
  CallScope call(*this);
  // One that still fails stays out of this walk, and the others are answered.
  std::vector<std::string> names;
  for (const auto& entry : unreadFolders_) {
    int32_t id = 0;
    if (onlyId == 0 || (store_path::ParseStudyFolderName(zek::Utf8ToUtf16(entry.first), &id) && id == onlyId))
      names.push_back(entry.first);
  }
  const std::u16string folder = dataFolder_;
  for (const std::string& name : names) LookAtStudyFolder(folder, name);
}

void CStudyStorageRepository::FindSessionFile(bool trace) {
  const std::u16string candidate = GetEnvironmentValue(u"ZEK_HOOK_DATA_PATH") + u"SessionInf.sif";
  std::optional<std::string> found;
  {
    OffLock off;
    found = FindOnMedium(candidate);
  }
  if (!found) {
    if (trace) StoreTrace(kTraceService, u"File " + candidate + u" doesn't exist.");
    sessionFile_.clear();
    return;
  }
  sessionFile_ = zek::ToWidePath(*found);
}

namespace {

// The names of a folder's entries, in a fixed order. False when the folder
// cannot be opened or its listing is cut by an error (*error: the errno). The
// entries are not looked at: one entry that cannot be read is that entry's
// failure, not the folder's.
bool ListNames(const std::string& folder, std::vector<std::string>* names, int* error) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) {
    *error = errno;
    return false;
  }
  int readError = 0;
  while (dirent* e = zek::ReadFolderEntry(d, readError)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names->emplace_back(name);
  }
  ::closedir(d);
  std::sort(names->begin(), names->end());
  *error = readError;
  return readError == 0;
}

bool NotThere(int error) { return error == ENOENT || error == ENOTDIR; }

}  // namespace

namespace {

// What the disc shows of one study folder, looked at without the store's lock.
struct FolderLook {
  enum class Kind { NoStudy, Study, Failed };
  Kind kind = Kind::NoStudy;
  int error = 0;                          // for Failed
  bool leadsOut = false;                  // a folder reached through a link, or out of the data folder
  std::string studyFile;                  // for Study
  std::optional<std::string> scriptFile;  // when looked for and found
  bool scriptFailed = false;              // looked for, and the look-up failed
};

// Looks in a study folder for its script info file: *failed when the folder
// could not be listed, by the look-up or now (it may be there).
void LookForScript(const std::string& studyFolder, std::optional<std::string>* found, bool* failed) {
  int lookUp = 0;
  *found = zek::ResolvePathNoCase(studyFolder, "ScriptInf.sif", &lookUp);
  *failed = !*found && (!NotThere(lookUp) || ListingFails(zek::ToWidePath(studyFolder)));
}

// `listed`: the study folder is an entry of the data folder's listing (the
// folder's name ends with its separator), so it is there.
FolderLook LookAtFolderOnDisc(const std::string& dataFolder, const std::string& studyFolder, bool wantScript,
                              bool listed) {
  FolderLook look;
  const auto failed = [&](int error) {
    look.kind = FolderLook::Kind::Failed;
    look.error = error;
    return look;
  };
  // A folder just listed that a look does not find (a medium settling) is a
  // look that failed, as with EIO, and is made again.
  struct stat st {};
  if (::lstat(studyFolder.c_str(), &st) != 0) {
    const int error = errno;
    return NotThere(error) && !listed ? look : failed(error);
  }
  if (S_ISLNK(st.st_mode)) {
    // A link is never read; one to a folder is named as such.
    struct stat target {};
    look.leadsOut = ::stat(studyFolder.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    return look;
  }
  if (!S_ISDIR(st.st_mode)) return look;
  // Its real path decides whether it stays inside: a failure to find it (EIO,
  // or not there once it was found) is no verdict either.
  std::string realFolder;
  if (char* real = ::realpath(studyFolder.c_str(), nullptr)) {
    realFolder = real;
    std::free(real);
  } else {
    return failed(errno);
  }
  // A study folder whose real path leads out of the data folder is not read:
  // the medium is outside input. A check that failed (EIO) is no verdict, nor
  // one that found no entry where the looks above found one: it leads out
  // only when its real path lies outside the data folder's.
  int checkError = 0;
  if (!zek::MediumEntryInside(dataFolder, studyFolder, &checkError)) {
    if (checkError != 0) return failed(checkError);
    char* realData = ::realpath(dataFolder.c_str(), nullptr);
    if (!realData) return failed(errno);
    const std::filesystem::path root(realData);
    std::free(realData);
    const std::filesystem::path at(realFolder);
    if (std::mismatch(root.begin(), root.end(), at.begin(), at.end()).first == root.end()) return failed(ENOENT);
    look.leadsOut = true;
    return look;
  }
  int lookUp = 0;
  const std::optional<std::string> studyFile = zek::ResolvePathNoCase(studyFolder, "StudyInf.sif", &lookUp);
  if (!studyFile) {
    // A study folder that could not be listed, by the look-up or now, is not
    // one without a study.
    if (!NotThere(lookUp)) return failed(lookUp);
    if (ListingFails(zek::ToWidePath(studyFolder))) return failed(EIO);
    return look;
  }
  look.kind = FolderLook::Kind::Study;
  look.studyFile = *studyFile;
  if (wantScript) LookForScript(studyFolder, &look.scriptFile, &look.scriptFailed);
  return look;
}

}  // namespace

CStudyStorageRepository::FolderResult CStudyStorageRepository::LookAtStudyFolder(const std::u16string& folder,
                                                                                   const std::string& name) {
  const std::string key = "folder " + name;
  const auto began = std::chrono::steady_clock::now();
  const uint64_t kept = 2 * (kIndexEntryBytes + name.size());
  // Remembers or forgets the folder as one that could not be read; what it
  // keeps is charged to the disc's budget.
  const auto settle = [&](FolderResult result, int error) {
    auto known = unreadFolders_.find(name);
    Tried(key, began, result == FolderResult::Failed ? std::strerror(error) : nullptr);
    if (result != FolderResult::Failed) {
      if (known != unreadFolders_.end()) {
        unreadFolders_.erase(known);
        notedFolders_.erase(name);
        budget_.used -= kept;
      }
      return result;
    }
    if (known == unreadFolders_.end()) {
      if (kept > budget_.left()) return FolderResult::Full;
      budget_.used += kept;
      known = unreadFolders_.emplace(name, error).first;
    }
    known->second = error;
    if (notedFolders_.insert(name).second)
      StoreTrace(kTraceWarning, u"Study folder " + folder + zek::Utf8ToUtf16(name) + u" could not be read (" +
                                    zek::Utf8ToUtf16(std::strerror(error)) + u"); it is looked at again at the next walk.");
    return result;
  };
  // One never looked at is kept as one not read (errno 0: no failure of its
  // own), looked at by a later call.
  const auto leaveForLater = [&] {
    if (unreadFolders_.count(name)) return FolderResult::Failed;
    if (kept > budget_.left()) return FolderResult::Full;
    budget_.used += kept;
    unreadFolders_.emplace(name, 0);
    return FolderResult::Failed;
  };
  const std::u16string wide = zek::Utf8ToUtf16(name);
  int32_t id = 0;
  if (zek::Utf16ToUtf8Exact(wide) != std::optional<std::string>(name) || !store_path::ParseStudyFolderName(wide, &id))
    return FolderResult::NoStudy;
  for (;;) {
    if (!TryNow(key)) {
      if (unreadFolders_.count(name)) return FolderResult::Failed;  // still backing off, or not looked at yet
      if (studyFiles_.count(id)) return FolderResult::Study;        // found before: nothing new to look for
      // Never looked at, and this call spent its patience.
      return leaveForLater();
    }
    if (!reading_.count(key)) break;
    // Another call is looking at it: its answer is this call's too.
    if (!AwaitTurnToRead(key)) return leaveForLater();
    if (studyFiles_.count(id) && !unreadFolders_.count(name)) return FolderResult::Study;
  }
  const std::optional<std::string> dataFolder = zek::ToNativePath(folder);
  const std::optional<std::string> studyFolder = zek::ToNativePath(folder + wide);
  if (!dataFolder || !studyFolder) return FolderResult::NoStudy;
  const bool wantScript = scriptFile_.empty();
  FolderLook look;
  {
    Reading reading(*this, key);
    OffLock off;
    look = LookAtFolderOnDisc(*dataFolder, *studyFolder, wantScript, !dataFolder->empty() && dataFolder->back() == '/');
  }
  if (look.leadsOut)
    StoreTrace(kTraceWarning, u"Study folder " + folder + wide + u" leads out of the data folder; it was skipped.");
  if (look.kind == FolderLook::Kind::NoStudy) return settle(FolderResult::NoStudy, 0);
  if (look.kind == FolderLook::Kind::Failed) {
    Call().failedErrno = look.error;
    return settle(FolderResult::Failed, look.error);
  }
  std::u16string studyPath = zek::ToWidePath(look.studyFile);
  // The folders' entries are kept for the store's life (in the study and file
  // indexes, and in the sets of studies left out): a disc of more folders than
  // the budget holds is listed up to it.
  const uint64_t entry = 4 * kIndexEntryBytes + (studyPath.size() + 1) * sizeof(char16_t);
  if (studies_.count(id) == 0) {
    if (entry > budget_.left()) return FolderResult::Full;
    budget_.used += entry;
  }
  if (studies_.emplace(id, nullptr).second) allStudiesLoaded_ = false;
  studyFiles_[id] = std::move(studyPath);
  if (scriptFile_.empty() && look.scriptFile) scriptFile_ = zek::ToWidePath(*look.scriptFile);
  // A look-up that failed is made again at the next question for the script.
  if (look.scriptFailed)
    scriptLookups_.insert(id);
  else
    scriptLookups_.erase(id);
  return settle(FolderResult::Study, 0);
}

CStudyStorageRepository::ScanResult CStudyStorageRepository::ScanDataFolder(const std::u16string& folder) {
  const std::optional<std::string> dataFolder = zek::ToNativePath(folder);
  if (!dataFolder) return ScanResult::Nothing;
  std::vector<std::string> names;
  int error = 0;
  bool whole = false;
  bool realFailed = false;
  bool realFound = false;
  {
    OffLock off;
    // The data folder's real path is what every study folder is held to.
    if (char* real = ::realpath(dataFolder->c_str(), nullptr)) {
      std::free(real);
      realFound = true;
    } else {
      realFailed = !NotThere(errno);
    }
    if (!realFailed) whole = ListNames(*dataFolder, &names, &error);
  }
  if (realFailed) return ScanResult::Failed;
  // Absent only when neither look found it: a listing that does not find the
  // folder its real path was just found for failed, and is made again.
  if (!whole && names.empty())
    return error == ENOTDIR || (error == ENOENT && !realFound) ? ScanResult::Nothing : ScanResult::Failed;
  bool found = false;
  for (const std::string& name : names) {
    const FolderResult result = LookAtStudyFolder(folder, name);
    if (result == FolderResult::Full) {
      StoreTrace(kTraceWarning, u"The data folder " + folder + u" holds more study folders than the " +
                                    BudgetText(budget_) + u" of the disc's metadata allow; the rest were skipped.");
      break;
    }
    found = found || result != FolderResult::NoStudy;
  }
  // A listing cut by an error is not the whole folder.
  if (!whole) return ScanResult::Failed;
  if (found) {
    // A look-up that failed leaves it unset: GetScriptsPath looks again.
    BSTR sys = nullptr;
    {
      OffLock off;
      try {
        GetSysScriptsPath(&sys);
      } catch (const std::runtime_error&) {
      }
    }
    if (sys) scriptsPath_.assign(sys, SysStringLen(sys));
    SysFreeString(sys);
  }
  return found ? ScanResult::Found : ScanResult::Nothing;
}

StudyInfo* CStudyStorageRepository::GetStudyInfo(int32_t studyId) {
  CallScope call(*this);
  EnsureScanned();
  const std::string key = "study " + std::to_string(studyId);
  for (;;) {
    auto loaded = studies_.find(studyId);
    if (loaded != studies_.end() && loaded->second) return loaded->second;
    // Another call reading it: its answer is this call's too.
    if (!reading_.count(key)) break;
    if (!AwaitTurnToRead(key)) {
      auto file = studyFiles_.find(studyId);
      StillBeingRead(file != studyFiles_.end() ? u"Study file " + file->second
                                                : u"Study " + zek::Utf8ToUtf16(std::to_string(studyId)));
    }
  }
  auto file = studyFiles_.find(studyId);
  if (file == studyFiles_.end()) {
    LookAgainAtUnreadFolders(studyId);
    file = studyFiles_.find(studyId);
  }
  if (file == studyFiles_.end()) {
    for (const auto& [name, error] : unreadFolders_) {
      int32_t id = 0;
      if (store_path::ParseStudyFolderName(zek::Utf8ToUtf16(name), &id) && id == studyId) {
        if (error == 0)
          Fail("The study folder ", dataFolder_, zek::Utf8ToUtf16(name),
               " was not looked at yet, the disc answering slowly; it is tried at the next call.");
        Fail("The study folder ", dataFolder_, zek::Utf8ToUtf16(name), " could not be read (", std::strerror(error),
             "); it is tried again at the next call.");
      }
    }
    Fail("Could not find the study file for study ", studyId);
  }
  // The folder's look above may have let another call read the study.
  if (auto loaded = studies_.find(studyId); loaded != studies_.end() && loaded->second) return loaded->second;
  if (reading_.count(key)) return GetStudyInfo(studyId);
  // What is left of the budget only shrinks: a study once refused for it is
  // not read again.
  if (overBudget_.count(studyId))
    Fail("Study file ", file->second, " does not fit in the ", BudgetText(budget_), " of the disc's metadata");
  // A read that failed slowly answers its failure until its back-off passed.
  if (const std::string failure = FailureBackingOff(key); !failure.empty()) throw std::runtime_error(failure);
  const std::u16string path = file->second;
  const auto began = std::chrono::steady_clock::now();
  StudyInfo* info = nullptr;
  {
    Reading reading(*this, key);
    try {
      info = LoadStudyFile(studyId, path);
    } catch (const std::runtime_error& e) {
      const bool verdict = damaged_.count(studyId) || overBudget_.count(studyId);
      Tried(key, began, verdict ? nullptr : e.what());
      throw;
    }
    Tried(key, began, nullptr);
    IndexStudy(info);
  }
  return info;
}

namespace {

// Makes the stored paths of a study absolute, checking each (without the
// store's lock: the checks look at the disc). The bytes the paths made
// absolute took beyond what the file stored. `prefix`: the folder the study
// file was read from, with its separator. *unchecked: the errno of a check of
// a path that failed (EIO): then no path was judged, and the study must be
// read again. *rejected, *tooLong: paths left empty, for the caller to note.
uint64_t MakeStudyPathsAbsolute(StudyInfo* info, const std::u16string& prefix, const std::u16string& dataFolderPath,
                                int* unchecked, bool* rejectedOut, bool* tooLongOut) {
  uint64_t grown = 0;
  const std::optional<std::string> dataFolder = zek::ToNativePath(dataFolderPath);
  zek::MediumPathRule rule(dataFolder.value_or(std::string()));
  bool rejected = false;
  bool tooLong = false;
  // A stored name stays inside the study's folder, and no link on its way (a
  // series folder, the file itself) leads out of the data folder.
  auto inside = [&](const std::u16string& made) {
    const std::optional<std::string> native = zek::ToNativePath(made);
    return made.empty() || (native && rule.Inside(*native));
  };
  auto fixed = [&](auto& field) {
    const std::u16string_view stored = zek::FieldView(field);
    if (store_path::IsSafeRelativePath(stored)) {
      if (!SetFixed(field, store_path::NativeSeparators(store_path::MakePathAbsolute(prefix, stored, false)))) {
        tooLong = true;
        return;
      }
      if (inside(std::u16string(zek::FieldView(field)))) return;
    }
    field[0] = 0;
    rejected = true;
  };
  auto bstr = [&](BSTR& field) {
    if (!field) return;
    const std::u16string_view stored(field, SysStringLen(field));
    std::u16string made;
    const bool safe = store_path::IsSafeRelativePath(stored);
    if (safe) made = store_path::NativeSeparators(store_path::MakePathAbsolute(prefix, stored, false));
    SysFreeString(field);
    field = nullptr;
    if (safe && inside(made)) {
      field = NewBstr(made);
      grown += (made.size() - std::min(made.size(), stored.size())) * sizeof(char16_t);
      return;
    }
    rejected = true;
  };
  for (uint32_t i = 0; i < info->nII_; ++i) fixed(info->pII_[i].sImageFilePath_);
  for (uint32_t i = 0; i < info->nFlags_; ++i) fixed(info->pFlags_[i].sImageFilePath_);
  for (uint32_t i = 0; i < info->nPresentations_; ++i) {
    tagSpFileInfo& f = info->pSPI_[i].fileInfo_;
    bstr(f.StudyPresentationFileName_);
    bstr(f.annotationFileName_);
    bstr(f.styleFileName_);
  }
  for (uint32_t i = 0; i < info->nBookmarks_; ++i) bstr(info->pBookmarks_[i].exAttrib_.bkFileName_);
  fixed(info->seqOrderFileLocation_.sFilePath_);
  fixed(info->seqFileInfo_.metadataPath_);
  fixed(info->seqFileInfo_.metadataIndexPath_);
  fixed(info->seqFileInfo_.sequencePath_);
  *unchecked = rule.error();
  *rejectedOut = rejected;
  *tooLongOut = tooLong;
  return grown;
}

}  // namespace

StudyInfo* CStudyStorageRepository::LoadStudyFile(int32_t studyId, const std::u16string& path) {
  SifInput input;
  SifInput::Outcome read = SifInput::Outcome::NotOpened;
  {
    const uint64_t most = budget_.limit;
    OffLock off;
    read = input.Read(path, most, rawInFlight_);
  }
  // What this read has charged while its paths are checked without the lock:
  // others read meanwhile see less room, and are not refused for good for a
  // charge that may yet be given back.
  uint64_t unsettled = 0;
  struct Settle {
    uint64_t& total;
    uint64_t& mine;
    ~Settle() { total -= mine; }
  } settle{chargedUnsettled_, unsettled};
  auto overBudget = [&] {
    if (chargedUnsettled_ > unsettled)
      Fail("Study file ", path, " does not fit beside the studies being read; it is read again at the next call.");
    overBudget_.insert(studyId);
    Fail("Study file ", path, " does not fit in the ", BudgetText(budget_), " of the disc's metadata");
  };
  if (read == SifInput::Outcome::NotOpened) {
    Call().failedErrno = input.openError();
    Fail("Could not open ", path, " file.");
  }
  if (read == SifInput::Outcome::TooLarge) overBudget();
  if (read == SifInput::Outcome::Busy)
    Fail("Study file ", path, " could not be read beside the other files being read; it is read again at the next call.");
  // A file read without a read error and refused for what it holds is damaged
  // for good (the disc does not change): the walks leave it out from then on.
  // A read that failed (EIO) is no verdict, and is read again.
  auto damaged = [&] {
    if (input.readError() == 0) damaged_.insert(studyId);
    Call().failedErrno = input.readError();
  };
  uint32_t version = 0;
  if (!input.ReadVersion(&version)) {
    damaged();
    Fail("Failed to retrieve version for study ", studyId, " from file ", path);
  }
  if (version > kSifFileVersion) damaged();
  CheckVersion(version);
  uint64_t charged = 0;
  StudyInfo* info = ReadCharged<StudyInfo>(input.stream(), budget_, &charged);
  if (!info) {
    if (budget_.exceeded) overBudget();
    damaged();
    Fail("Failed to retrieve study ", studyId, " from file ", path);
  }
  chargedUnsettled_ += charged;
  unsettled = charged;
  auto refuse = [&] {
    FreeContainer(&info);
    budget_.used -= charged;
  };
  // A file that names another study would be indexed under that id while its
  // folder's entry stayed unloaded, and every look-up by the folder's number
  // would read it again over the other entry: such a file is refused.
  if (int32_t(info->studyInfo_.pkStudyId_) != studyId) {
    const int32_t stored = int32_t(info->studyInfo_.pkStudyId_);
    refuse();
    damaged();
    Fail("Study file ", path, " holds study ", stored, " instead of study ", studyId);
  }
  // The paths made absolute and the index entries are kept too. Paths whose
  // check failed (a failing disc) are not dropped as outside: the study is not
  // kept, and is read again at the next call. The study is this call's alone
  // until it is indexed: its paths are checked without the lock.
  int unchecked = 0;
  bool rejected = false;
  bool tooLong = false;
  uint64_t grown = 0;
  try {
    const std::u16string prefix = path.substr(0, path.find_last_of(u'/') + 1);
    const std::u16string dataFolder = dataFolder_;
    OffLock off;
    grown = MakeStudyPathsAbsolute(info, prefix, dataFolder, &unchecked, &rejected, &tooLong);
  } catch (...) {
    refuse();
    throw;
  }
  if (unchecked != 0) {
    Call().failedErrno = unchecked;
    refuse();
    Fail("The file paths of study ", studyId, " in ", path, " could not be checked (", std::strerror(unchecked),
         "); it is read again at the next call.");
  }
  const uint64_t indexed =
      (uint64_t(info->nProcedureTypes_) + info->nBodyParts_ + info->nDiagnoses_ + 4) * kIndexEntryBytes;
  if (grown + indexed > budget_.left()) {
    refuse();
    overBudget();
  }
  budget_.used += grown + indexed;
  // Paths that would leave the study's folder, or lead out of the data folder
  // through a link, are dropped, once noted per study.
  const std::u16string id = zek::Utf8ToUtf16(std::to_string(studyId));
  if (rejected)
    StoreTrace(kTraceWarning, u"Study " + id + u" holds file paths outside its folder; they were left empty.");
  if (tooLong)
    StoreTrace(kTraceWarning, u"Study " + id +
                                  u" holds file paths longer than their field once made absolute; they were left "
                                  u"empty.");
  return info;
}

void CStudyStorageRepository::IndexStudy(StudyInfo* info) {
  studies_[int32_t(info->studyInfo_.pkStudyId_)] = info;
  patients_[int32_t(info->patientInfo_.pkPatientId_)] = &info->patientInfo_;
  for (uint32_t i = 0; i < info->nProcedureTypes_; ++i)
    procedureTypes_[int32_t(info->pProcedureTypes_[i].pkProcedureTypeId_)] = &info->pProcedureTypes_[i];
  for (uint32_t i = 0; i < info->nBodyParts_; ++i)
    bodyParts_[int32_t(info->pBodyParts_[i].pkBodyPartId_)] = &info->pBodyParts_[i];
  for (uint32_t i = 0; i < info->nDiagnoses_; ++i)
    diagnoses_[int32_t(info->pDiagnoses_[i].pkDiagnosisId_)] = &info->pDiagnoses_[i];
  facilities_[int32_t(info->facility_.pkFacilityId_)] = &info->facility_;
  sources_[int32_t(info->source_.pkSourceId_)] = &info->source_;
}

void CStudyStorageRepository::LoadAllStudies() {
  CallScope call(*this);
  EnsureScanned();
  if (allStudiesLoaded_) return;
  Call().leftForLater = false;
  SeekEvidenceOfTheDisc();
  const auto read = [&](int32_t id) {
    // One whose read failed slowly waits out its back-off, out of the walks.
    if (!TryNow("study " + std::to_string(id))) return;
    try {
      GetStudyInfo(id);
    } catch (const std::runtime_error& e) {
      // One damaged study (a scratched disc) must not hide all the others: it is
      // left out of the lists, and a question about it alone still fails. A
      // failed read is no verdict (EIO, EMFILE, a disc settling): the next walk
      // reads it again, and a list fails meanwhile (FailUnlessListWhole).
      // Exhausted memory is no property of the study and still ends the walk.
      if (!unreadable_.insert(id).second) return;
      std::string reason = e.what();
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
      const bool verdict = damaged_.count(id) || overBudget_.count(id);
      if (verdict) leftOutOfLists_.insert("study " + std::to_string(id));
      StoreTrace(kTraceWarning, u"Study " + zek::Utf8ToUtf16(std::to_string(id)) +
                                    (verdict ? u" cannot be read and is left out of the study lists: "
                                             : u" could not be read; it is read again: ") +
                                    WidenString(reason));
    }
  };
  // The study folders that could not be read are looked at again, then the
  // studies not read yet are read, those that never failed slowly first. What
  // failed slowly takes its turn, the longest waiting first: a walk makes at
  // most one of them again (TryNow), so in the walks' own order those failing
  // for good would take every turn from one that would read now.
  struct Turn {
    std::chrono::steady_clock::time_point since;
    std::string folder;  // empty for a study
    int32_t id;
  };
  const auto waitingSince = [&](const std::string& key) {
    auto known = slowFailures_.find(key);
    return known == slowFailures_.end() ? std::chrono::steady_clock::time_point::min() : known->second.notBefore;
  };
  // Studies whose folder was found go before folders not read yet: a folder
  // that fails slowly ends what this call tries.
  std::vector<Turn> turns;
  std::set<int32_t> queued;
  for (const auto& entry : studies_) {
    if (entry.second || damaged_.count(entry.first)) continue;  // read, or refused for its content: not read again
    turns.push_back({waitingSince("study " + std::to_string(entry.first)), std::string(), entry.first});
    queued.insert(entry.first);
  }
  for (const auto& entry : unreadFolders_) turns.push_back({waitingSince("folder " + entry.first), entry.first, 0});
  const auto keyOf = [](const Turn& turn) {
    return turn.folder.empty() ? "study " + std::to_string(turn.id) : "folder " + turn.folder;
  };
  // Those judged unreadable come last: they are read again only to see the
  // disc recover, after those still to be judged.
  std::stable_sort(turns.begin(), turns.end(), [&](const Turn& a, const Turn& b) {
    const bool aJudged = JudgedUnreadable(keyOf(a));
    const bool bJudged = JudgedUnreadable(keyOf(b));
    return aJudged != bJudged ? bJudged : a.since < b.since;
  });
  // One that failed and is not judged yet is read again once a pause has
  // passed since its failure, whatever its back-off: its verdict takes its
  // reads, not the turns the back-offs give failures of every kind.
  // One that failed often enough, but only before the drive was just seen
  // reading, is read again at once: its verdict waits on a read now.
  const auto due = [&](const std::string& key) {
    auto failed = failedReads_.find(key);
    return failed != failedReads_.end() && !JudgedUnreadable(key) &&
           (std::chrono::steady_clock::now() - failed->second.last >= readAgainPause_ ||
            AwaitsAReadSinceTheDriveRead(failed->second));
  };
  // What fails in this walk with no verdict (a failed read counted) is made
  // again below.
  std::vector<Turn> failedNow;
  const auto counted = [&](const std::string& key) {
    auto failed = failedReads_.find(key);
    return failed == failedReads_.end() ? 0 : failed->second.count;
  };
  const auto readStudy = [&](int32_t id) {
    const std::string key = "study " + std::to_string(id);
    const int before = counted(key);
    if (auto study = studies_.find(id); study != studies_.end() && !study->second) read(id);
    if (counted(key) > before) failedNow.push_back({{}, std::string(), id});
  };
  const auto lookAtFolder = [&](const std::string& name) {
    const std::string key = "folder " + name;
    const int before = counted(key);
    int32_t id = 0;
    if (LookAtStudyFolder(std::u16string(dataFolder_), name) == FolderResult::Study &&
        store_path::ParseStudyFolderName(zek::Utf8ToUtf16(name), &id) && !queued.count(id)) {
      queued.insert(id);
      readStudy(id);
    }
    if (counted(key) > before) failedNow.push_back({{}, name, 0});
  };
  for (const Turn& turn : turns) {
    const std::string key = keyOf(turn);
    struct Done {
      CStudyStorageRepository& repo;
      ~Done() { repo.Call().readingAgain.clear(); }
    } done{*this};
    // A read that may complete a verdict comes just after the drive was seen
    // reading.
    if (NextReadMayJudge(key)) SeekEvidenceOfTheDisc();
    if (due(key)) Call().readingAgain = key;
    if (!turn.folder.empty())
      lookAtFolder(turn.folder);
    else
      readStudy(turn.id);
  }
  // A study whose folder was found just now is read in this walk too.
  std::vector<int32_t> found;
  for (const auto& entry : studies_)
    if (!entry.second && !damaged_.count(entry.first) && !queued.count(entry.first)) found.push_back(entry.first);
  for (const int32_t id : found) readStudy(id);
  // Those that failed are made again after a pause, all together, whatever
  // their back-offs, up to kReadsBeforeUnreadable reads in this call, until
  // each reads or is judged unreadable (a bad sector), within the call's patience:
  // one failed read (a disc settling, a sector read once in vain) leaves
  // nothing out and fails no list.
  std::chrono::milliseconds pause = readAgainPause_;
  for (int round = 1; round < readsBeforeUnreadable_ && !failedNow.empty(); ++round, pause *= 2) {
    std::vector<Turn> again;
    for (const Turn& turn : failedNow)
      if (!JudgedUnreadable(keyOf(turn))) again.push_back(turn);
    failedNow.clear();
    if (again.empty() || Spent() + pause >= callPatience_) break;
    {
      OffLock off;
      std::this_thread::sleep_for(pause);
    }
    for (const Turn& turn : again) {
      if (Spent() >= callPatience_) break;
      const std::string key = keyOf(turn);
      if (NextReadMayJudge(key)) SeekEvidenceOfTheDisc();
      Call().readingAgain = key;
      struct Done {
        CStudyStorageRepository& repo;
        ~Done() { repo.Call().readingAgain.clear(); }
      } done{*this};
      if (!turn.folder.empty()) {
        if (unreadFolders_.count(turn.folder)) lookAtFolder(turn.folder);
      } else {
        readStudy(turn.id);
      }
    }
  }
  // Whole when every study found is read or refused for good and no folder is
  // left unread: told from the store itself, which other calls changed too
  // while this walk waited on the disc.
  bool whole = unreadFolders_.empty();
  for (const auto& entry : studies_)
    if (!entry.second && !damaged_.count(entry.first) && !overBudget_.count(entry.first)) whole = false;
  allStudiesLoaded_ = whole;
  // Failed reads are counted only for what the store keeps unread (a folder
  // past the budget is not kept): the count stays within the disc's entries kept.
  for (auto failed = failedReads_.begin(); failed != failedReads_.end();) {
    const std::string& key = failed->first;
    const bool kept = key.rfind("folder ", 0) == 0 ? unreadFolders_.count(key.substr(7)) != 0 : [&] {
      auto study = studies_.find(std::atoi(key.c_str() + 6));
      return study != studies_.end() && !study->second;
    }();
    failed = kept ? std::next(failed) : failedReads_.erase(failed);
  }
  // A list that leaves out studies nobody has read yet would look whole: the
  // call fails instead, and the next walk goes on where this one stopped.
  if (Call().leftForLater)
    Fail("The studies of ", dataFolder_, " were not all read yet, the disc answering slowly; they are read at the next call.");
}

void CStudyStorageRepository::LookAgainForScript() {
  CallScope call(*this);
  // The question fails while one of them still fails, so it stops at its
  // first slow failure: the next question goes on with the others.
  const int failedSlowly = Call().slowFailures;  // a wait for another call's look is none
  const std::u16string folder = dataFolder_;
  // One line for both kinds, as the walks take their turns: those never tried
  // (and the look-ups of folders read whole, which failed only quickly) first,
  // then those that failed slowly, the longest waiting first: one failing for
  // good does not take every turn from one that would read now.
  struct Turn {
    std::chrono::steady_clock::time_point since;
    std::string folder;  // a folder not read, or empty for a look-up
    int32_t id;          // the study of a failed look-up
  };
  const auto since = [&](const std::string& key) {
    auto known = slowFailures_.find(key);
    return known == slowFailures_.end() ? std::chrono::steady_clock::time_point::min() : known->second.notBefore;
  };
  std::vector<Turn> turns;
  for (const int32_t id : scriptLookups_) turns.push_back({since("script look-up " + std::to_string(id)), {}, id});
  for (const auto& entry : unreadFolders_) turns.push_back({since("folder " + entry.first), entry.first, 0});
  std::stable_sort(turns.begin(), turns.end(), [](const Turn& a, const Turn& b) { return a.since < b.since; });
  for (const Turn& turn : turns) {
    if (!scriptFile_.empty() || Call().slowFailures > failedSlowly) return;
    if (!turn.folder.empty()) {
      if (unreadFolders_.count(turn.folder)) LookAtStudyFolder(folder, turn.folder);
      continue;
    }
    const int32_t id = turn.id;
    auto file = studyFiles_.find(id);
    if (file == studyFiles_.end() || !scriptLookups_.count(id)) continue;
    const std::string key = "script look-up " + std::to_string(id);
    if (!TryNow(key)) continue;
    if (reading_.count(key)) {
      // Another call looks in that folder: its answer is this call's too.
      if (!AwaitTurnToRead(key) || !scriptLookups_.count(id) || !TryNow(key) || reading_.count(key)) continue;
    }
    const std::optional<std::string> studyFile = zek::ToNativePath(file->second);
    if (!studyFile) continue;
    const std::string studyFolder = studyFile->substr(0, studyFile->find_last_of('/'));
    const auto began = std::chrono::steady_clock::now();
    std::optional<std::string> script;
    bool failed = false;
    {
      Reading reading(*this, key);
      OffLock off;
      LookForScript(studyFolder, &script, &failed);
    }
    Tried(key, began, failed ? "the study folder could not be listed" : nullptr);
    if (failed) continue;
    scriptLookups_.erase(id);
    if (script && scriptFile_.empty()) scriptFile_ = zek::ToWidePath(*script);
  }
}

namespace {

// Reads a script or session file whole without the store's lock (see SifInput).
SifInput::Outcome ReadWithoutLock(SifInput& input, const std::u16string& path, uint64_t most,
                                  std::atomic<uint64_t>& inFlight) {
  OffLock off;
  return input.Read(path, most, inFlight);
}

}  // namespace

void CStudyStorageRepository::GetScriptInfo() {
  CallScope call(*this);
  if (pScriptInfo_) return;
  EnsureScanned();
  // While no script file is known, a study folder that could not be read, or
  // whose look-up for it failed, is looked at again (each after its own
  // back-off), and while one still fails the call fails: the file may be there.
  if (scriptFile_.empty() && (!unreadFolders_.empty() || !scriptLookups_.empty())) {
    LookAgainForScript();
    if (scriptFile_.empty() && (!unreadFolders_.empty() || !scriptLookups_.empty()))
      throw std::runtime_error("A study folder of " + NarrowString(dataFolder_) +
                               " could not be read for its script info file; it is tried again at the next call.\n");
  }
  if (scriptFile_.empty()) Fail("Could not determine scripts path.");
  // A file refused for what it holds is not read again at every question.
  if (!scriptRefused_.empty()) throw std::runtime_error(scriptRefused_);
  // One call reads it at a time; the others take its answer.
  if (!AwaitTurnToRead("script")) StillBeingRead(u"Script info file " + scriptFile_);
  if (pScriptInfo_) return;
  if (!scriptRefused_.empty()) throw std::runtime_error(scriptRefused_);
  // A read that failed slowly answers its failure until its back-off passed.
  if (const std::string failure = FailureBackingOff("script"); !failure.empty()) throw std::runtime_error(failure);
  const std::u16string path = scriptFile_;
  const auto began = std::chrono::steady_clock::now();
  Reading reading(*this, "script");
  SifInput input;
  bool opened = false;
  bool roomHeld = false;
  try {
    const SifInput::Outcome read = ReadWithoutLock(input, path, budget_.limit, rawInFlight_);
    if (read == SifInput::Outcome::NotOpened) Fail("Could not open ", path, " script info file.");
    if (read == SifInput::Outcome::Busy)
      Fail("Script info file ", path, " could not be read beside the other files being read; it is read again at the next call.");
    opened = true;
    if (read == SifInput::Outcome::TooLarge)
      Fail("Script info file ", path, " does not fit in the ", BudgetText(budget_), " of the disc's metadata");
    uint32_t version = 0;
    if (!input.ReadVersion(&version)) Fail("Failed to retrieve version for script info file ", path);
    CheckVersion(version);
    uint64_t charged = 0;
    pScriptInfo_ = ReadCharged<ScriptInfo>(input.stream(), budget_, &charged);
    if (!pScriptInfo_ && budget_.exceeded && chargedUnsettled_ > 0) {
      // Room a study being checked holds may yet be given back.
      roomHeld = true;
      Fail("Script info file ", path, " does not fit beside the studies being read; it is read again at the next call.");
    }
    if (!pScriptInfo_ && budget_.exceeded)
      Fail("Script info file ", path, " does not fit in the ", BudgetText(budget_), " of the disc's metadata");
    if (!pScriptInfo_) Fail("Failed to retrieve scripts info ", " from file ", path);
  } catch (const std::runtime_error& e) {
    if (opened && input.readError() == 0 && !roomHeld)
      scriptRefused_ = e.what();
    else
      Tried("script", began, e.what());  // a failed open or read is made again
    throw;
  }
  Tried("script", began, nullptr);
}

void CStudyStorageRepository::GetSessionInfo() {
  CallScope call(*this);
  if (pSessionInfo_) return;
  const std::string missing = "Could not find the session info file SessionInf.sif in the data folder.\n";
  // The first look traces what it did not find.
  const bool firstLook = !sessionLookedFor_;
  // A look-up that found nothing (the disc settling) is made again (after a
  // back-off when it was slow: a folder failing to list). One call looks or
  // reads at a time; the others take its answer.
  if (sessionFile_.empty() && !AwaitTurnToRead("session look-up")) StillBeingRead(u"The session info file's folder");
  if (sessionFile_.empty()) {
    if (!FailureBackingOff("session look-up").empty()) throw std::runtime_error(missing);
    const auto began = std::chrono::steady_clock::now();
    {
      Reading reading(*this, "session look-up");
      FindSessionFile(firstLook);
      sessionLookedFor_ = true;
    }
    Tried("session look-up", began, sessionFile_.empty() ? missing.c_str() : nullptr);
  }
  if (sessionFile_.empty()) Fail("Could not find the session info file SessionInf.sif in the data folder.");
  if (!AwaitTurnToRead("session")) StillBeingRead(u"Session info file " + sessionFile_);
  if (pSessionInfo_) return;
  if (!sessionRefused_.empty()) throw std::runtime_error(sessionRefused_);
  if (const std::string failure = FailureBackingOff("session"); !failure.empty()) throw std::runtime_error(failure);
  const std::u16string path = sessionFile_;
  const auto began = std::chrono::steady_clock::now();
  Reading reading(*this, "session");
  SifInput input;
  bool opened = false;
  bool roomHeld = false;
  try {
    const SifInput::Outcome read = ReadWithoutLock(input, path, budget_.limit, rawInFlight_);
    if (read == SifInput::Outcome::NotOpened) Fail("Could not open ", path, " session info file.");
    if (read == SifInput::Outcome::Busy)
      Fail("Session info file ", path, " could not be read beside the other files being read; it is read again at the next call.");
    opened = true;
    if (read == SifInput::Outcome::TooLarge)
      Fail("Session info file ", path, " does not fit in the ", BudgetText(budget_), " of the disc's metadata");
    uint32_t version = 0;
    if (!input.ReadVersion(&version)) Fail("Failed to retrieve version for session file ", path);
    CheckVersion(version);
    uint64_t charged = 0;
    pSessionInfo_ = ReadCharged<SessionInfo>(input.stream(), budget_, &charged);
    if (!pSessionInfo_ && budget_.exceeded && chargedUnsettled_ > 0) {
      // Room a study being checked holds may yet be given back.
      roomHeld = true;
      Fail("Session info file ", path, " does not fit beside the studies being read; it is read again at the next call.");
    }
    if (!pSessionInfo_ && budget_.exceeded)
      Fail("Session info file ", path, " does not fit in the ", BudgetText(budget_), " of the disc's metadata");
    if (!pSessionInfo_) Fail("Failed to retrieve session info from file ", path);
  } catch (const std::runtime_error& e) {
    if (opened && input.readError() == 0 && !roomHeld)
      sessionRefused_ = e.what();
    else
      Tried("session", began, e.what());
    throw;
  }
  Tried("session", began, nullptr);
}

// ---- study queries ----

void CStudyStorageRepository::GetStudyIds(int32_t* count, int32_t** ids) {
  StudyStorageRepositoryLock guard;
  CallScope call(*this);
  LoadAllStudies();
  FailUnlessListWhole();
  // The studies read; one judged for good stays unloaded.
  uint32_t loaded = 0;
  for (const auto& entry : studies_) loaded += entry.second != nullptr;
  *count = 0;
  *ids = nullptr;
  if (loaded == 0) return;
  SifAllocArray(ids, loaded);
  int32_t* out = *ids;
  for (const auto& entry : studies_)
    if (entry.second) *out++ = entry.first;
  *count = static_cast<int32_t>(loaded);
}

void CStudyStorageRepository::GetAllProcedureTypes(int32_t* count, tagVyKProcedureType** records) {
  StudyStorageRepositoryLock guard;
  CallScope call(*this);
  LoadAllStudies();
  FailUnlessListWhole();
  CopyIndex(procedureTypes_, count, records);
}

void CStudyStorageRepository::GetAllBodyParts(int32_t* count, tagVyKBodyPart** records) {
  StudyStorageRepositoryLock guard;
  CallScope call(*this);
  LoadAllStudies();
  FailUnlessListWhole();
  CopyIndex(bodyParts_, count, records);
}

void CStudyStorageRepository::GetAllFacilities(int32_t* count, tagVyKFacility** records) {
  StudyStorageRepositoryLock guard;
  CallScope call(*this);
  LoadAllStudies();
  FailUnlessListWhole();
  CopyIndex(facilities_, count, records);
}

void CStudyStorageRepository::GetAllSources(int32_t* count, tagVyKSource** records) {
  StudyStorageRepositoryLock guard;
  CallScope call(*this);
  LoadAllStudies();
  FailUnlessListWhole();
  CopyIndex(sources_, count, records);
}

void CStudyStorageRepository::GetAllContexts(int32_t* count, tagVyKContext** records) {
  SifAllocArray(records, 2);
  for (uint32_t i = 0; i < 2; ++i) {
    tagVyKContext& c = (*records)[i];
    c.pkContextId_ = i;
    SetFixed(c.wsCode_, u"LOCAL");
    SetFixed(c.wsName_, u"LOCAL");
    c.nIsVisible_ = 1;
  }
  *count = 2;
}

void CStudyStorageRepository::GetAllDiagnosisWithStatus(int32_t status, int32_t* count, tagVyKDiagnosis** records) {
  StudyStorageRepositoryLock guard;
  CallScope call(*this);
  LoadAllStudies();
  FailUnlessListWhole();
  uint32_t matches = 0;
  for (const auto& entry : diagnoses_)
    if (int32_t(entry.second->eStatus_) == status) ++matches;
  *count = static_cast<int32_t>(matches);
  *records = nullptr;
  if (matches == 0) return;
  SifAllocArray(records, matches);
  tagVyKDiagnosis* out = *records;
  for (const auto& entry : diagnoses_)
    if (int32_t(entry.second->eStatus_) == status) *out++ = *entry.second;
}

std::chrono::milliseconds CStudyStorageRepository::JustAfter() const {
  return std::min(readAgainPause_, kJustAfterTheDriveRead);
}

bool CStudyStorageRepository::EvidenceAfterFirstFailure(const FailedReads& failed) const {
  return lastGoodRead_ && *lastGoodRead_ > failed.firstCounted;
}

bool CStudyStorageRepository::AwaitsAReadSinceTheDriveRead(const FailedReads& failed) const {
  return failed.ofTheDisc >= readsBeforeUnreadable_ && !failed.whileTheDriveReads && EvidenceAfterFirstFailure(failed) &&
         std::chrono::steady_clock::now() - lastGoodReadEnded_ < JustAfter();
}

bool CStudyStorageRepository::NextReadMayJudge(const std::string& key) const {
  auto failed = failedReads_.find(key);
  return failed != failedReads_.end() && failed->second.ofTheDisc >= std::max(1, readsBeforeUnreadable_ - 2) &&
         !failed->second.whileTheDriveReads;
}

bool CStudyStorageRepository::JudgedUnreadable(const std::string& key) const {
  auto failed = failedReads_.find(key);
  return failed != failedReads_.end() && failed->second.ofTheDisc >= readsBeforeUnreadable_ &&
         failed->second.whileTheDriveReads;
}

namespace {

// The first line of a small system file, or nothing, with errno saying why
// (ENOENT: there is no such file).
std::optional<std::string> FirstLineOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  char text[4096];
  ssize_t n;
  do n = ::read(fd, text, sizeof text - 1);
  while (n < 0 && errno == EINTR);
  const int error = n < 0 ? errno : EIO;
  ::close(fd);
  if (n <= 0) {
    errno = error;
    return std::nullopt;
  }
  std::string line(text, size_t(n));
  line.erase(std::min(line.find('\n'), line.size()));
  return line;
}

// File systems whose files another process or host reads: the reads this
// one sends never reach a device of its own.
bool ReadByAnother(const struct statfs& fs) {
  constexpr unsigned long kFuse = 0x65735546, kNfs = 0x6969, kCifs = 0xff534d42, kSmb2 = 0xfe534d42,
                          kNineP = 0x01021997, kCeph = 0x00c36400, kAfs = 0x5346414f, kCoda = 0x73757245;
  const unsigned long type = static_cast<unsigned long>(fs.f_type);
  return type == kFuse || type == kNfs || type == kCifs || type == kSmb2 || type == kNineP || type == kCeph ||
         type == kAfs || type == kCoda;
}

std::optional<dev_t> BlockDeviceUnder(int fd);
bool ReadsFromTheDrive(int fd, int depth = 0);

// A file system held in memory: no drive under it to stop.
bool HeldInMemory(const struct statfs& fs) { return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC; }

// A disc image read through a loop device (or a device mapped over one) is
// answered from the image file's cache as often as by the drive under it, and
// pages another process maps stay whatever is dropped: whether every image
// under `device` was itself read from its drive by this thread just now (as
// far as the server may see and open it: an image it may not leaves the disc's
// drive untold).
bool ImagesUnderRead(dev_t device, int depth) {
  if (depth > 4) return false;
  const std::string folder = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  bool read = true;
  // A loop device, or a partition of one, names the file it reads. Only a
  // look that finds no such file says there is none: one that fails (no
  // descriptor left, no /sys) cannot tell.
  struct stat seen {};
  if (::stat(folder.c_str(), &seen) != 0) return false;
  auto image = FirstLineOf(folder + "/loop/backing_file");
  if (!image && errno == ENOENT) image = FirstLineOf(folder + "/../loop/backing_file");
  if (!image && errno != ENOENT) return false;
  if (image) {
    struct stat st {};
    struct statfs fs {};
    const bool named = !image->empty() && ::stat(image->c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    // An image held in memory has no drive under it, whoever may open it.
    const bool inMemory = named && S_ISREG(st.st_mode) && ::statfs(image->c_str(), &fs) == 0 && HeldInMemory(fs);
    if (!inMemory) {
      const int fd = named ? ::open(image->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY) : -1;
      struct stat opened {};
      read = fd >= 0 && ::fstat(fd, &opened) == 0 && opened.st_ino == st.st_ino && opened.st_dev == st.st_dev &&
             opened.st_rdev == st.st_rdev && ReadsFromTheDrive(fd, depth + 1);
      if (fd >= 0) ::close(fd);
    }
  }
  // The devices a mapped device (or a partition's disc) is made of, listed
  // to the end.
  std::error_code ec;
  std::filesystem::directory_iterator slave(folder + "/slaves", ec);
  for (; !ec && slave != std::filesystem::directory_iterator(); slave.increment(ec)) {
    const auto numbers = FirstLineOf(slave->path().string() + "/dev");
    unsigned major_number = 0, minor_number = 0;
    read = read && numbers && std::sscanf(numbers->c_str(), "%u:%u", &major_number, &minor_number) == 2 &&
           ImagesUnderRead(makedev(major_number, minor_number), depth + 1);
  }
  return read && (!ec || ec == std::errc::no_such_file_or_directory);
}

// The blocks this thread has had block devices fetch so far (counted where
// the read is sent to the device, whoever else reads it meanwhile), and the
// page faults it took that read a device (its code or memory paged back in,
// which counts among those blocks); nothing where it cannot be told.
struct Fetched {
  uint64_t blocks = 0;
  uint64_t faults = 0;
};
std::optional<Fetched> FetchedByThisThread() {
  struct rusage usage {};
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) return std::nullopt;
  return Fetched{uint64_t(usage.ru_inblock), uint64_t(usage.ru_majflt)};
}

// The block device the file system of `fd` reads (for a block device, the
// device itself): the file's device number where the kernel lists it as a
// block device, otherwise the device its mount names (btrfs gives its files
// numbers of their own); nothing for a file system with none (a network
// share, a fuse daemon's, an overlay's).
std::optional<dev_t> BlockDeviceUnder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  if (S_ISBLK(st.st_mode)) return st.st_rdev;
  const std::string number = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  struct stat device {};
  if (::stat(("/sys/dev/block/" + number).c_str(), &device) == 0) return st.st_dev;
  // The mount the descriptor's file lies on, by its id.
  std::string mount;
  {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string line;
    while (std::getline(info, line))
      if (line.rfind("mnt_id:", 0) == 0) mount = line.substr(line.find_first_not_of(" \t", 7));
  }
  if (mount.empty()) return std::nullopt;
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, field;
    if (!(fields >> id) || id != mount) continue;
    while (fields >> field && field != "-") {
    }
    std::string type, source;
    if (fields >> type >> source && ::stat(source.c_str(), &device) == 0 && S_ISBLK(device.st_mode))
      return device.st_rdev;
    return std::nullopt;
  }
  return std::nullopt;
}

// Reads up to `length` bytes of `fd` from `offset` (a multiple of the page)
// past the page cache where the file system allows it, through it otherwise:
// whether bytes came back and none failed.
bool ReadPastTheCache(int fd, off_t offset, size_t length) {
  // Whole blocks the size of the largest logical sector, aligned to it: the
  // read past the cache asks no less (the file's end shortens it).
  constexpr size_t kBlock = 4096;
  const size_t blocks = (length + kBlock - 1) & ~(kBlock - 1);
  void* buffer = nullptr;
  if (::posix_memalign(&buffer, kBlock, blocks) != 0) return false;
  const auto readFrom = [&](int from, size_t asked) {
    size_t got = 0;
    bool failed = ::lseek(from, offset, SEEK_SET) != offset;
    while (!failed && got < asked) {
      const ssize_t n = ::read(from, static_cast<char*>(buffer) + got, asked - got);
      if (n < 0 && errno == EINTR) continue;
      failed = n < 0;
      if (n <= 0) break;
      got += size_t(n);
      if (size_t(n) % kBlock != 0) break;  // the file's end
    }
    return failed ? -1 : ssize_t(got);
  };
  // Opened again through the descriptor: the same file, whatever its name
  // names now.
  const int direct = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                            O_RDONLY | O_DIRECT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  ssize_t got = -1;
  if (direct >= 0) {
    ::posix_fadvise(direct, offset, off_t(blocks), POSIX_FADV_DONTNEED);
    got = readFrom(direct, blocks);
    // A device whose sectors are larger than the block takes the road
    // through the cache.
    if (got < 0 && errno == EINVAL) got = readFrom(fd, length);
    ::close(direct);
  } else {
    got = readFrom(fd, length);
  }
  std::free(buffer);
  return got > 0;
}


// Whether a read of `fd` is known to have had the drive fetch it. The file
// was read before: the pages it left in the cache are dropped first, so that
// the read reaches the drive; pages that could not be dropped (another process
// maps them) answer for it, fetching nothing, and the read is no evidence then.
bool ReadsFromTheDrive(int fd, int depth) {
  if (depth > 4) return false;
  // One block is the evidence: a slow drive reads no more for it.
  constexpr size_t kJudgingBytes = 4096;
  struct stat st {};
  struct statfs fs {};
  bool failed = ::fstat(fd, &st) != 0 || ::fstatfs(fd, &fs) != 0;
  const off_t end = S_ISBLK(st.st_mode) ? ::lseek(fd, 0, SEEK_END) : st.st_size;
  const size_t size = size_t(std::max<off_t>(end, 0));
  // The end of the file: of a large one, blocks of its own, not a small file's
  // packed or inline bytes a file system keeps in a cache of its own; and
  // nothing lies past it for the read to fetch ahead, so what it has the drive
  // fetch is what it reads.
  off_t offset = size > kJudgingBytes ? off_t((size - 1) & ~(kJudgingBytes - 1)) : 0;
  // A hole there (a sparse copy, a disc image's unused end) sends no read:
  // the file's first data instead.
  const off_t data = ::lseek(fd, offset, SEEK_DATA);
  if (data < 0 || data >= offset + off_t(kJudgingBytes)) {
    const off_t first = ::lseek(fd, 0, SEEK_DATA);
    if (first >= 0) offset = first & ~off_t(kJudgingBytes - 1);
  }
  const size_t length = std::min(size - std::min(size, size_t(offset)), kJudgingBytes);
  // The block's pages are written out if written but not yet on the medium
  // (nothing to do on a disc that is only read), then dropped: the file's
  // other pages are no business of this read (a file still being written, the
  // viewer's cached pages of a disc image).
  ::sync_file_range(fd, offset, off_t(length),
                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  failed = failed || ::posix_fadvise(fd, offset, off_t(length), POSIX_FADV_DONTNEED) != 0;
  // No drive under a file held in memory: what reads is all there is.
  if (!S_ISBLK(st.st_mode) && HeldInMemory(fs))
    return !failed && ReadPastTheCache(fd, offset, length);
  // The read counts only when this read itself had the device fetch bytes:
  // whatever answered it from memory (a mapping of another user's, a file
  // system's own cache) sends the device nothing, and another reader's reads
  // ending meanwhile are not this one's; a page fault of this thread's own
  // that read a device meanwhile (its code paged back in) leaves it untold;
  // under a disc image, the image's own read must reach its drive too (above).
  // Where that cannot tell whether the drive read, the read says nothing, and
  // a study that keeps failing keeps its lists failing, saying why, rather
  // than be left out while the drive may be stopped: a disc image the server
  // may not open, and file systems read by another process or host (fuse,
  // network shares), whose reads this thread never sends to a device.
  const auto device = failed || (!S_ISBLK(st.st_mode) && ReadByAnother(fs)) ? std::nullopt : BlockDeviceUnder(fd);
  if (!device || !ImagesUnderRead(*device, depth)) return false;
  const auto before = FetchedByThisThread();
  const bool answered = before && ReadPastTheCache(fd, offset, length);
  const auto after = answered ? FetchedByThisThread() : std::nullopt;
  return answered && after && after->blocks > before->blocks && after->faults == before->faults;
}

}  // namespace

bool CStudyStorageRepository::SeekEvidenceOfTheDisc() {
  if (Spent() >= callPatience_) return false;
  // One call reads it at a time: another's read answers for this one. Waiting
  // for it leaves nothing of the walk for later.
  if (reading_.count("evidence")) {
    const bool leftForLater = Call().leftForLater;
    const bool ended = AwaitTurnToRead("evidence");
    Call().leftForLater = leftForLater;
    if (!ended || Spent() >= callPatience_) return false;
  }
  // Wanted while a study's next failed read may complete its verdict and the
  // drive was not seen reading since its first failure, just now: a verdict
  // needs a failure just after the drive was seen reading, itself after the
  // study's first failure.
  const auto now = std::chrono::steady_clock::now();
  // Sought again once what the last one found is no longer just now, and a
  // pause after one that found nothing.
  const bool found = lastEvidenceSought_ && lastGoodRead_ && *lastGoodRead_ >= *lastEvidenceSought_;
  if (lastEvidenceSought_ && now - *lastEvidenceSought_ < (found ? JustAfter() : readAgainPause_)) return false;
  const bool fresh = lastGoodRead_ && now - lastGoodReadEnded_ < JustAfter();
  bool wanted = false;
  for (auto failed = failedReads_.begin(); failed != failedReads_.end() && !wanted; ++failed)
    wanted = NextReadMayJudge(failed->first) && !(fresh && EvidenceAfterFirstFailure(failed->second));
  if (!wanted) return false;
  // The files of studies read well, the one after the file that last failed
  // this read first: a file that no longer reads is not all the disc has. Of
  // each, its study file and its first and last images, the largest first.
  constexpr size_t kEvidenceFiles = 3;  // studies tried in one pause at most
  struct Candidate {
    int32_t id;
    std::vector<std::string> files;
  };
  std::vector<Candidate> files;
  const auto add = [&](auto from, auto to) {
    for (auto it = from; it != to && files.size() < kEvidenceFiles; ++it) {
      auto file = studyFiles_.find(it->first);
      if (!it->second || file == studyFiles_.end()) continue;
      auto native = SifNativePath(file->second);
      if (!native) continue;
      Candidate candidate{it->first, {*native}};
      const StudyInfo& info = *it->second;
      for (const uint32_t i : {0u, info.nII_ - 1}) {
        if (i >= info.nII_) continue;  // none (the last of none wraps)
        auto image = zek::ToNativePath(std::u16string(zek::FieldView(info.pII_[i].sImageFilePath_)));
        if (image && !image->empty() && std::find(candidate.files.begin(), candidate.files.end(), *image) == candidate.files.end())
          candidate.files.push_back(*image);
      }
      files.push_back(std::move(candidate));
    }
  };
  const auto after = evidenceFailed_ ? studies_.upper_bound(*evidenceFailed_) : studies_.begin();
  add(after, studies_.end());
  add(studies_.begin(), after);
  if (files.empty()) return false;
  lastEvidenceSought_ = now;
  for (const auto& [id, paths] : files) {
    if (Spent() >= callPatience_) return false;
    const auto spent = Spent();
    const auto began = std::chrono::steady_clock::now();
    bool read = false;
    {
      Reading reading(*this, "evidence");
      OffLock off;
      // The largest first (a small file may be kept in a cache of the file
      // system's own); the others where it says nothing (a bad place at its
      // end, pages another process keeps).
      std::vector<std::pair<off_t, int>> opened;
      for (const std::string& path : paths) {
        struct stat st {};
        const int fd = zek::OpenMediumFile(path);
        if (fd >= 0) opened.emplace_back(::fstat(fd, &st) == 0 ? st.st_size : 0, fd);
      }
      std::stable_sort(opened.begin(), opened.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      for (const auto& [size, fd] : opened) {
        read = read || (spent + (std::chrono::steady_clock::now() - began) < callPatience_ && ReadsFromTheDrive(fd));
        ::close(fd);
      }
    }
    const auto done = std::chrono::steady_clock::now();
    // A judging read is no time in which the quick failures' debt is paid
    // (one is made before each read that may judge).
    debtAt_ = std::min(debtAt_ + (done - began), done);
    if (read) {
      // The drive answered after this read began: a failure before it counts
      // as one before the evidence, whenever the answer came back.
      lastGoodRead_ = began;
      lastGoodReadEnded_ = done;
      return true;
    }
    evidenceFailed_ = id;
  }
  return false;
}

void CStudyStorageRepository::FailUnlessListWhole() {
  // The drive found reading: what failed before is read again now, and only
  // what still fails is judged (a stall of the drive that has passed judges
  // nothing).
  // Twice at most: a read that waited on the drive is judged by the next.
  for (int again = 0; again < 2 && SeekEvidenceOfTheDisc(); ++again) LoadAllStudies();
  // A list answered with success is kept by its callers (a patient's studies,
  // the reference collections): it holds every study the disc shows but those
  // judged for good. One whose read failed is no such verdict until it kept
  // failing (kStoreReadAgainPause): a bad sector is left out then, noted once.
  const auto leftOut = [&](const std::string& key, const std::u16string& what, const std::string& reason) {
    if (!JudgedUnreadable(key)) return false;
    if (leftOutOfLists_.insert(key).second)
      StoreTrace(kTraceWarning, what + u" still cannot be read and is left out of the study lists: " +
                                    WidenString(reason));
    return true;
  };
  const auto notYet = [&] {
    Fail("The studies of ", dataFolder_, " were not all read yet, the disc answering slowly; they are read at the next call.");
  };
  for (const auto& [name, error] : unreadFolders_) {
    if (error == 0) notYet();  // never looked at
    if (leftOut("folder " + name, u"Study folder " + dataFolder_ + zek::Utf8ToUtf16(name), std::strerror(error)))
      continue;
    Fail("The study folder ", dataFolder_, zek::Utf8ToUtf16(name), " could not be read (", std::strerror(error),
         "); it is tried again at the next call.");
  }
  for (const auto& [id, info] : studies_) {
    if (info || damaged_.count(id) || overBudget_.count(id)) continue;
    const std::string key = "study " + std::to_string(id);
    auto failed = failedReads_.find(key);
    if (failed == failedReads_.end()) notYet();
    std::string reason = failed->second.text;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    if (leftOut(key, u"Study " + zek::Utf8ToUtf16(std::to_string(id)), reason)) continue;
    Fail("The studies of ", dataFolder_, " could not all be read, so no list of them is answered: ", reason);
  }
}

void CStudyStorageRepository::FailNotFoundWhileUnread(const char* what, int32_t id) {
  // Not found on a disc read whole is an answer (nothing written, success);
  // while a study could not be read it is none: a caller would keep the empty
  // record as the one of that id.
  if (!allStudiesLoaded_)
    Fail(what, " ", id, " was not found in the studies read; the studies of ", dataFolder_,
         " could not all be read; it is looked for again at the next call.");
}

void CStudyStorageRepository::GetDiagnosisWithId(int32_t id, tagVyKDiagnosis* record) {
  StudyStorageRepositoryLock guard;
  auto found = diagnoses_.find(id);
  if (found == diagnoses_.end()) {
    LoadAllStudies();
    found = diagnoses_.find(id);
    if (found == diagnoses_.end()) FailNotFoundWhileUnread("Diagnosis", id);
  }
  if (found != diagnoses_.end()) SifDuplicateChecked(found->second, record);
}

void CStudyStorageRepository::GetPatientWithId(int32_t id, tagVyKPatient* record) {
  StudyStorageRepositoryLock guard;
  auto found = patients_.find(id);
  if (found == patients_.end()) {
    LoadAllStudies();
    found = patients_.find(id);
    if (found == patients_.end()) FailNotFoundWhileUnread("Patient", id);
  }
  if (found != patients_.end()) SifDuplicateChecked(found->second, record);
}

void CStudyStorageRepository::GetPatientForStudyId(int32_t studyId, tagVyKPatient* record) {
  StudyStorageRepositoryLock guard;
  SifDuplicateChecked(&GetStudyInfo(studyId)->patientInfo_, record);
}

void CStudyStorageRepository::GetStudyWithId(int32_t studyId, tagVyKStudy* record) {
  StudyStorageRepositoryLock guard;
  SifDuplicateChecked(&GetStudyInfo(studyId)->studyInfo_, record);
}

void CStudyStorageRepository::GetStudiesForPatientId(int32_t patientId, int32_t* count, tagVyKStudy** records) {
  StudyStorageRepositoryLock guard;
  CallScope call(*this);
  LoadAllStudies();
  FailUnlessListWhole();
  uint32_t matches = 0;
  for (const auto& entry : studies_)
    if (entry.second && int32_t(entry.second->patientInfo_.pkPatientId_) == patientId) ++matches;
  *count = 0;
  *records = nullptr;
  if (matches == 0) return;
  SifAllocArray(records, matches);
  uint32_t made = 0;
  for (const auto& entry : studies_) {
    if (!entry.second || int32_t(entry.second->patientInfo_.pkPatientId_) != patientId) continue;
    if (!MakeSifValue(*records + made).Duplicate(&entry.second->studyInfo_)) {
      SifFreeElements(made + 1, *records);
      SifFreeMemory(records);
      Fail("Could not duplicate studyInfo for ", patientId);
    }
    ++made;
  }
  *count = static_cast<int32_t>(matches);
}

void CStudyStorageRepository::GetStudyStatus(int32_t studyId, int32_t* status) {
  StudyStorageRepositoryLock guard;
  *status = GetStudyInfo(studyId)->studyInfo_.nStudyStatus_;
}

void CStudyStorageRepository::GetSourceContexts(const std::u16string& code, int32_t* queryContextId,
                                                int32_t* accessorContextId) {
  StudyStorageRepositoryLock guard;
  *queryContextId = 0;
  *accessorContextId = 0;
  auto lower = [](std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out)
      if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    return out;
  };
  const std::u16string wanted = lower(code);
  const auto found = [&] {
    for (const auto& entry : sources_) {
      if (lower(zek::FieldView(entry.second->wsCode_)) == wanted) {
        *queryContextId = int32_t(entry.second->fkQueryContextId_);
        *accessorContextId = int32_t(entry.second->fkAccessorContextId_);
        return true;
      }
    }
    return false;
  };
  if (found()) return;
  // A source of a study not read yet: the disc is walked first, and while a
  // study could not be read not found is no answer.
  LoadAllStudies();
  if (found()) return;
  if (!allStudiesLoaded_)
    Fail("The source with code ", wanted, " was not found in the studies read; the studies of ", dataFolder_,
         " could not all be read; it is looked for again at the next call.");
  Fail("Could not find the source with code ", wanted);
}

void CStudyStorageRepository::GetStudyProcedureTypes(int32_t studyId, int32_t* count, tagVyKProcedureType** records) {
  StudyStorageRepositoryLock guard;
  *count = 0;
  *records = nullptr;
  const StudyInfo* info = GetStudyInfo(studyId);
  uint32_t n = 0;
  SifDuplicateArray(info->nProcedureTypes_, info->pProcedureTypes_, &n, records);
  *count = static_cast<int32_t>(n);
}

void CStudyStorageRepository::GetImageInfoForStudy(int32_t studyId, uint32_t* count, tagVyKBSImageInfo** records) {
  StudyStorageRepositoryLock guard;
  *count = 0;
  *records = nullptr;
  const StudyInfo* info = GetStudyInfo(studyId);
  SifDuplicateArray(info->nII_, info->pII_, count, records);
}

void CStudyStorageRepository::GetFlagInfoForStudy(int32_t studyId, uint32_t* count, tagBSImgId** records) {
  StudyStorageRepositoryLock guard;
  *count = 0;
  *records = nullptr;
  const StudyInfo* info = GetStudyInfo(studyId);
  SifDuplicateArray(info->nFlags_, info->pFlags_, count, records);
}

void CStudyStorageRepository::GetStudyPresentationIds(int32_t studyId, int32_t from, int32_t* count, GUID** ids) {
  StudyStorageRepositoryLock guard;
  *count = 0;
  *ids = nullptr;
  const StudyInfo* info = GetStudyInfo(studyId);
  CopyGuidTail<GUID>(info->pPIDPres_, info->nPresentations_, from, count, ids);
}

void CStudyStorageRepository::GetBookmarkIds(int32_t studyId, int32_t from, int32_t* count, GUID** ids) {
  StudyStorageRepositoryLock guard;
  *count = 0;
  *ids = nullptr;
  const StudyInfo* info = GetStudyInfo(studyId);
  CopyGuidTail<GUID>(info->pPIDBookmarks_, info->nBookmarks_, from, count, ids);
}

void CStudyStorageRepository::GetStudyPresentationCount(int32_t studyId, int32_t* count) {
  StudyStorageRepositoryLock guard;
  *count = 0;
  *count = static_cast<int32_t>(GetStudyInfo(studyId)->nPresentations_);
}

void CStudyStorageRepository::GetBookmarkCount(int32_t studyId, int32_t* count) {
  StudyStorageRepositoryLock guard;
  *count = 0;
  *count = static_cast<int32_t>(GetStudyInfo(studyId)->nBookmarks_);
}

void CStudyStorageRepository::GetStudyPresentation(int32_t studyId, const GUID& id,
                                                   tagStudyPresentationInfo** record) {
  StudyStorageRepositoryLock guard;
  *record = nullptr;
  const StudyInfo* info = GetStudyInfo(studyId);
  for (uint32_t i = 0; i < info->nPresentations_; ++i) {
    if (std::memcmp(&info->pPIDPres_[i], &id, sizeof(GUID)) != 0) continue;
    SifAllocRecord(record);
    if (!MakeSifValue(*record).Duplicate(&info->pSPI_[i])) {
      FreeContainer(record);
      Fail("Could not duplicate studyPresentaionInfo for ", studyId);
    }
    return;
  }
}

void CStudyStorageRepository::GetBookmark(int32_t studyId, const GUID& id, tagBookmarkAttributes** record) {
  StudyStorageRepositoryLock guard;
  *record = nullptr;
  const StudyInfo* info = GetStudyInfo(studyId);
  // When ids repeat the last match is the answer, as the stored list is walked whole.
  for (uint32_t i = 0; i < info->nBookmarks_; ++i) {
    if (std::memcmp(&info->pPIDBookmarks_[i], &id, sizeof(GUID)) != 0) continue;
    FreeContainer(record);
    SifAllocRecord(record);
    if (!MakeSifValue(*record).Duplicate(&info->pBookmarks_[i])) {
      FreeContainer(record);
      Fail("Failed to duplicate a bookmark for study ", studyId);
    }
  }
}

void CStudyStorageRepository::GetSequencerFileInfoForStudy(int32_t studyId, tagVyKBSSequencerFileInfo* record) {
  StudyStorageRepositoryLock guard;
  SifDuplicateChecked(&GetStudyInfo(studyId)->seqFileInfo_, record);
}

void CStudyStorageRepository::GetSeqOrderFileLocation(int32_t studyId, tagBSFileExInfo* record, char* exists) {
  StudyStorageRepositoryLock guard;
  CallScope call(*this);
  const StudyInfo* info = GetStudyInfo(studyId);
  SifDuplicateChecked(&info->seqOrderFileLocation_, record);
  const std::u16string path(zek::FieldView(info->seqOrderFileLocation_.sFilePath_));
  // A look that failed slowly answers its failure until its back-off passed.
  const std::string key = "sequence order " + std::to_string(studyId);
  if (const std::string failure = FailureBackingOff(key); !failure.empty()) throw std::runtime_error(failure);
  const auto began = std::chrono::steady_clock::now();
  bool found = false;
  try {
    OffLock off;
    found = FindOnMediumOrFail(path).has_value();
  } catch (const std::runtime_error& e) {
    Tried(key, began, e.what());
    throw;
  }
  Tried(key, began, nullptr);
  *exists = found ? 1 : 0;
}

// ---- script information ----

void CStudyStorageRepository::ResolveScriptFileName(BSTR stored, const char* missingText, const char* traceText,
                                                    BSTR* out) {
  // The script info is kept unchanged once read: its names are looked up on
  // the disc without the lock.
  const std::u16string scriptFile = scriptFile_;
  if (!stored) Fail(missingText, scriptFile);
  *out = nullptr;
  OffLock off;
  const std::u16string name(stored, SysStringLen(stored));
  // The name comes from the medium: its part joined to a folder of this machine
  // must stay inside that folder, or nothing is handed out.
  auto leaves = [&](std::u16string_view relative) {
    if (store_path::IsSafeRelativePath(relative)) return false;
    StoreTrace(kTraceWarning, u"Script file name " + name + u" in " + scriptFile +
                                  u" leaves its folder; it was not used.");
    return true;
  };
  std::u16string folder, candidate;
  const size_t marker = store_path::FindSiteDataMarker(name);
  if (marker != std::u16string::npos) {
    // The tail keeps the marker's last separator, as it is joined to the folder.
    const std::u16string tail = name.substr(marker + store_path::kSiteDataMarkerLength - 1);
    if (leaves(std::u16string_view(tail).substr(1))) return;
    folder = GetEnvironmentValue(u"ZEK_SITE_DATA_PATH");
    candidate = folder + tail;
    if (!FindOnMediumOrFail(candidate)) {
      std::u16string line = WidenString(traceText);
      const size_t at = line.find(u"%s");
      line.replace(at, 2, candidate);
      StoreTrace(kTraceService, line);
      folder = GetEnvironmentValue(u"ZEK_SYS_DATA_PATH");
      candidate = folder + tail;
    }
  } else {
    if (leaves(name)) return;
    folder = GetEnvironmentValue(u"ZEK_ROOT_PATH");
    candidate = folder + u"\\" + name;
  }
  const std::optional<std::string> found = FindOnMediumOrFail(candidate);
  if (!found) return;
  // The names stay inside; a link on the way (a folder of the name, or the
  // file itself) must not lead out either. A check that failed (EIO) fails
  // this call, not the name.
  const std::optional<std::string> nativeFolder = FindOnMediumOrFail(folder);
  int checkError = 0;
  const bool inside = nativeFolder && zek::MediumEntryInside(*nativeFolder, *found, &checkError);
  if (checkError != 0)
    Fail("Script file name ", name, " in ", scriptFile, " could not be checked (", std::strerror(checkError),
         "); it is tried again at the next call.");
  if (!inside) {
    StoreTrace(kTraceWarning, u"Script file name " + name + u" in " + scriptFile +
                                  u" leads out of its folder through a link; it was not used.");
    return;
  }
  *out = NewBstr(zek::ToWidePath(*found));
}

void CStudyStorageRepository::GetDictionaryFileName(BSTR* name) {
  StudyStorageRepositoryLock guard;
  GetScriptInfo();
  ResolveScriptFileName(pScriptInfo_->dictFileName_, "No dictionary file name found in ",
                        "Site dict file %s doesn't exist. Will load sys dict file.", name);
}

void CStudyStorageRepository::GetPrivateScriptFileName(BSTR* name) {
  StudyStorageRepositoryLock guard;
  GetScriptInfo();
  ResolveScriptFileName(pScriptInfo_->privateScriptFileName_, "No private script file name found in ",
                        "Site script file %s doesn't exist. Will load sys script file.", name);
}

void CStudyStorageRepository::GetIndexFileName(BSTR* name) {
  StudyStorageRepositoryLock guard;
  GetScriptInfo();
  ResolveScriptFileName(pScriptInfo_->indexFileName_, "No index file name found in ",
                        "Site index file %s doesn't exist. Will load sys index file.", name);
}

void CStudyStorageRepository::GetScriptsInfo(uint32_t* count, tagSZekDSScriptCollectionAddParam** records) {
  StudyStorageRepositoryLock guard;
  *count = 0;
  *records = nullptr;
  GetScriptInfo();
  SifDuplicateArray(pScriptInfo_->nScriptInfos_, pScriptInfo_->pScriptInfos_, count, records);
}

void CStudyStorageRepository::GetModalities(uint32_t* count, BSTR** modalities) {
  StudyStorageRepositoryLock guard;
  *count = 0;
  *modalities = nullptr;
  GetScriptInfo();
  SifDuplicateArray(pScriptInfo_->nModalities_, pScriptInfo_->pModalities_, count, modalities);
}

void CStudyStorageRepository::GetScriptsPath(BSTR* path) {
  StudyStorageRepositoryLock guard;
  GetScriptInfo();
  if (scriptsPath_.empty() && !studies_.empty()) {
    BSTR sys = nullptr;
    {
      OffLock off;
      GetSysScriptsPath(&sys);  // fails while the folder cannot be read
    }
    if (sys) scriptsPath_.assign(sys, SysStringLen(sys));
    SysFreeString(sys);
  }
  if (scriptsPath_.empty()) Fail("Could not determine scripts path.");
  *path = NewBstr(scriptsPath_);
}

namespace {
// The folder, or NULL when it is not there; a folder on the way that could not
// be read fails the call (it may be there).
void ScriptsFolderOf(const char16_t* variable, BSTR* path) {
  *path = nullptr;
  const std::u16string candidate = CStudyStorageRepository::GetEnvironmentValue(variable) + u"\\Sequence";
  if (auto found = FindOnMediumOrFail(candidate)) *path = NewBstr(zek::ToWidePath(*found));
}
}  // namespace

void CStudyStorageRepository::GetSysScriptsPath(BSTR* path) { ScriptsFolderOf(u"ZEK_SYS_DATA_PATH", path); }

void CStudyStorageRepository::GetSiteScriptsPath(BSTR* path) { ScriptsFolderOf(u"ZEK_SITE_DATA_PATH", path); }

// ---- session information ----

void CStudyStorageRepository::GetUseExamDate(int32_t* useExamDate, BSTR* separator) {
  StudyStorageRepositoryLock guard;
  GetSessionInfo();
  BSTR copy = nullptr;
  if (pSessionInfo_->bstrSeparatorDate) {
    copy = SysAllocStringLen(pSessionInfo_->bstrSeparatorDate, SysStringLen(pSessionInfo_->bstrSeparatorDate));
    if (!copy) throw std::bad_alloc();
  }
  *useExamDate = pSessionInfo_->nUseExamDate_;
  *separator = copy;
}

void CStudyStorageRepository::GetUseExamTime(int32_t* useExamTime) {
  StudyStorageRepositoryLock guard;
  GetSessionInfo();
  *useExamTime = pSessionInfo_->nUseExamTime_;
}

void CStudyStorageRepository::GetSecurityLevel(int32_t* level) {
  StudyStorageRepositoryLock guard;
  GetSessionInfo();
  *level = pSessionInfo_->nSecurityLevel_;
}

void CStudyStorageRepository::GetNormalAgeRange(uint32_t* minAge, uint32_t* maxAge) {
  StudyStorageRepositoryLock guard;
  GetSessionInfo();
  *minAge = pSessionInfo_->nMinAge_;
  *maxAge = pSessionInfo_->nMaxAge_;
}

void CStudyStorageRepository::GetDiagnosisEntry(int32_t* entry) {
  StudyStorageRepositoryLock guard;
  GetSessionInfo();
  *entry = pSessionInfo_->nDiagnosisEntry_;
}

void CStudyStorageRepository::GetInstitutionName(BSTR* name) {
  StudyStorageRepositoryLock guard;
  GetSessionInfo();
  BSTR copy = nullptr;
  if (pSessionInfo_->institutionName_) {
    copy = SysAllocStringLen(pSessionInfo_->institutionName_, SysStringLen(pSessionInfo_->institutionName_));
    if (!copy) throw std::bad_alloc();
  }
  *name = copy;
}

void CStudyStorageRepository::GetActiveModalitiesList(uint32_t* count, BSTR** modalities) {
  StudyStorageRepositoryLock guard;
  *count = 0;
  *modalities = nullptr;
  GetSessionInfo();
  SifDuplicateArray(pSessionInfo_->nActiveModalities_, pSessionInfo_->pActiveModalities_, count, modalities);
}

void CStudyStorageRepository::GetAllMappedFacilities(uint32_t* count, BSTR** facilities) {
  StudyStorageRepositoryLock guard;
  *count = 0;
  *facilities = nullptr;
  GetSessionInfo();
  SifDuplicateArray(pSessionInfo_->nAllMappedFacilities_, pSessionInfo_->pAllMappedFacilities_, count, facilities);
}
