#include <Brennick/StudyStorageRepository.h>

#include <oleauto.h>
#include <win32/mediafile.h>
#include <win32/path.h>
#include <win32/field.h>
#include <win32/readdir.h>
#include <win32/text.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

BSTR NewBstr(const std::u16string& text) {
  BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (!b) throw std::bad_alloc();
  return b;
}

// An opened .sif file of the medium, read from its version word on.
class SifInput {
 public:
  // False when the file cannot be opened, or is not a regular file.
  bool Open(const std::u16string& path) { return file_.Open(path); }
  bool ReadVersion(uint32_t* version) {
    unsigned char w[4];
    if (file_.stream()->sgetn(reinterpret_cast<char*>(w), 4) != 4) return false;
    *version = uint32_t(w[0]) | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24;
    return true;
  }
  std::streambuf* stream() { return file_.stream(); }
  int readError() const { return file_.readError(); }

 private:
  SifInputFile file_;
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

// The instance, and whether it was destroyed (read and written under the
// class-level lock).
std::atomic<CStudyStorageRepository*> g_instance{nullptr};
bool g_destroyed = false;

void DestroyInstance() {
  StudyStorageRepositoryLock guard;
  delete g_instance.exchange(nullptr, std::memory_order_acq_rel);
  g_destroyed = true;
}

}  // namespace

CStudyStorageRepository& CStudyStorageRepository::Instance() {
  if (CStudyStorageRepository* p = g_instance.load(std::memory_order_acquire)) return *p;
  StudyStorageRepositoryLock guard;
  if (CStudyStorageRepository* p = g_instance.load(std::memory_order_relaxed)) return *p;
  if (g_destroyed) throw std::logic_error("Dead Reference Detected");
  // A failed construction leaves nothing behind: the next call tries again.
  auto* p = new CStudyStorageRepository();
  g_instance.store(p, std::memory_order_release);
  std::atexit(DestroyInstance);
  return *p;
}

CStudyStorageRepository::CStudyStorageRepository(uint64_t metadataBudget) {
  budget_.limit = metadataBudget;
  InitDataFolder();
  FindSessionFile(true);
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

// One call into the store: the outermost scope of a call starts it with no
// slow failure met.
struct CStudyStorageRepository::CallScope {
  explicit CallScope(CStudyStorageRepository& repo) : repo(repo) {
    if (repo.callDepth_++ == 0) repo.metSlowFailure_ = false;
  }
  ~CallScope() { --repo.callDepth_; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  CStudyStorageRepository& repo;
};

void CStudyStorageRepository::InitDataFolder() {
  CallScope call(*this);
  dataFolder_ = GetEnvironmentValue(u"ZEK_HOOK_DATA_PATH");
  scanPending_ = false;
  if (dataFolder_.empty() || !zek::ToNativePath(dataFolder_)) {
    dataFolder_.clear();
    return;
  }
  // A listing that failed is no verdict on the disc: the folder is kept and
  // scanned again at the next call (after a back-off when it failed slowly).
  const auto began = std::chrono::steady_clock::now();
  switch (ScanDataFolder(dataFolder_)) {
    case ScanResult::Found: break;
    case ScanResult::Nothing: dataFolder_.clear(); break;
    case ScanResult::Failed:
      scanPending_ = true;
      Tried("scan", began, ScanFailureText().c_str());
      break;
  }
}

std::string CStudyStorageRepository::ScanFailureText() const {
  return "The data folder " + NarrowString(dataFolder_) + " could not be listed; it is tried again at the next call.\n";
}

void CStudyStorageRepository::EnsureScanned() {
  CallScope call(*this);
  if (!scanPending_) return;
  if (const std::string failure = FailureBackingOff("scan"); !failure.empty()) throw std::runtime_error(failure);
  const auto began = std::chrono::steady_clock::now();
  switch (ScanDataFolder(dataFolder_)) {
    case ScanResult::Found: scanPending_ = false; break;
    case ScanResult::Nothing:
      scanPending_ = false;
      dataFolder_.clear();
      break;
    case ScanResult::Failed: {
      const std::string failure = ScanFailureText();
      Tried("scan", began, failure.c_str());
      throw std::runtime_error(failure);
    }
  }
  Tried("scan", began, nullptr);
}

namespace {
// A failure quicker than this is tried again at once; a slower one waits.
constexpr std::chrono::milliseconds kSlowFailure{250};
// Half a minute at most: once the disc answers again, so does the store.
constexpr std::chrono::seconds kLongestBackOff{30};
// What quick failures may owe at most: once they stop, what they owe falls
// under the mark within a second.
constexpr std::chrono::milliseconds kMostOwed{2 * kSlowFailure};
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

bool CStudyStorageRepository::TryNow(const std::string& key) {
  auto known = slowFailures_.find(key);
  // Not backing off: tried. A call that met a slow failure still tries what was
  // never tried: leaving it out would make a list that looks whole leave out
  // studies nobody has read yet.
  if (known == slowFailures_.end()) return true;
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
  return known == slowFailures_.end() || TryNow(key) ? std::string() : known->second.text;
}

void CStudyStorageRepository::Tried(const std::string& key, std::chrono::steady_clock::time_point began,
                                    const char* failure) {
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::steady_clock::duration took = now - began;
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
  metSlowFailure_ = true;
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
  for (const std::string& name : names) LookAtStudyFolder(dataFolder_, name);
}

void CStudyStorageRepository::FindSessionFile(bool trace) {
  const std::u16string candidate = GetEnvironmentValue(u"ZEK_HOOK_DATA_PATH") + u"SessionInf.sif";
  const std::optional<std::string> found = FindOnMedium(candidate);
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

CStudyStorageRepository::FolderResult CStudyStorageRepository::LookAtStudyFolder(const std::u16string& folder,
                                                                                   const std::string& name) {
  const std::string key = "folder " + name;
  const auto began = std::chrono::steady_clock::now();
  // Remembers or forgets the folder as one that could not be read; what it
  // keeps is charged to the disc's budget.
  const auto settle = [&](FolderResult result, int error) {
    const uint64_t kept = 2 * (kIndexEntryBytes + name.size());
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
      StoreTrace(kTraceWarning, u"Study folder " + folder + zek::Utf8ToUtf16(name) +
                                    u" cannot be read and is left out of the study lists (" +
                                    zek::Utf8ToUtf16(std::strerror(error)) + u"); it is looked at again at the next walk.");
    return result;
  };
  const std::u16string wide = zek::Utf8ToUtf16(name);
  int32_t id = 0;
  if (zek::Utf16ToUtf8Exact(wide) != std::optional<std::string>(name) || !store_path::ParseStudyFolderName(wide, &id))
    return FolderResult::NoStudy;
  if (!TryNow(key)) {
    if (unreadFolders_.count(name)) return FolderResult::Failed;  // still backing off, or not looked at yet
    if (studyFiles_.count(id)) return FolderResult::Study;        // found before: nothing new to look for
    // Never looked at, and this call met a slow failure: it is kept as one
    // not read, looked at by a later call (errno 0: no failure of its own).
    const uint64_t kept = 2 * (kIndexEntryBytes + name.size());
    if (kept > budget_.left()) return FolderResult::Full;
    budget_.used += kept;
    unreadFolders_.emplace(name, 0);
    if (scriptFile_.empty()) scriptPending_ = true;
    return FolderResult::Failed;
  }
  const std::optional<std::string> dataFolder = zek::ToNativePath(folder);
  const std::optional<std::string> studyFolder = zek::ToNativePath(folder + wide);
  if (!dataFolder || !studyFolder) return FolderResult::NoStudy;
  struct stat st {};
  if (::lstat(studyFolder->c_str(), &st) != 0) {
    const int error = errno;
    return settle(NotThere(error) ? FolderResult::NoStudy : FolderResult::Failed, error);
  }
  if (S_ISLNK(st.st_mode)) {
    // A link is never read; one to a folder is named as such.
    struct stat target {};
    if (::stat(studyFolder->c_str(), &target) == 0 && S_ISDIR(target.st_mode))
      StoreTrace(kTraceWarning, u"Study folder " + folder + wide + u" leads out of the data folder; it was skipped.");
    return settle(FolderResult::NoStudy, 0);
  }
  if (!S_ISDIR(st.st_mode)) return settle(FolderResult::NoStudy, 0);
  // Its real path decides whether it stays inside: a failure to find it (EIO)
  // is no verdict either.
  if (char* real = ::realpath(studyFolder->c_str(), nullptr)) {
    std::free(real);
  } else if (!NotThere(errno)) {
    return settle(FolderResult::Failed, errno);
  }
  // A study folder whose real path leads out of the data folder is not read:
  // the medium is outside input. A check that failed (EIO) is no verdict.
  int checkError = 0;
  if (!zek::MediumEntryInside(*dataFolder, *studyFolder, &checkError)) {
    if (checkError != 0) return settle(FolderResult::Failed, checkError);
    StoreTrace(kTraceWarning, u"Study folder " + folder + wide + u" leads out of the data folder; it was skipped.");
    return settle(FolderResult::NoStudy, 0);
  }
  int lookUp = 0;
  const std::optional<std::string> studyFile = zek::ResolvePathNoCase(*studyFolder, "StudyInf.sif", &lookUp);
  if (!studyFile) {
    // A study folder that could not be listed, by the look-up or now, is not
    // one without a study.
    if (!NotThere(lookUp)) return settle(FolderResult::Failed, lookUp);
    if (ListingFails(zek::ToWidePath(*studyFolder))) return settle(FolderResult::Failed, EIO);
    return settle(FolderResult::NoStudy, 0);
  }
  std::u16string studyPath = zek::ToWidePath(*studyFile);
  // The folders' entries are kept for the store's life (in the study and file
  // indexes, and in the sets of studies left out): a disc of more folders than
  // the budget holds is listed up to it.
  const uint64_t entry = 4 * kIndexEntryBytes + (studyPath.size() + 1) * sizeof(char16_t);
  if (studies_.count(id) == 0) {
    if (entry > budget_.left()) return FolderResult::Full;
    budget_.used += entry;
  }
  studies_.emplace(id, nullptr);
  studyFiles_[id] = std::move(studyPath);
  if (scriptFile_.empty()) {
    if (auto script = zek::ResolvePathNoCase(*studyFolder, "ScriptInf.sif", &lookUp)) {
      scriptFile_ = zek::ToWidePath(*script);
    } else if (!NotThere(lookUp) || ListingFails(zek::ToWidePath(*studyFolder))) {
      scriptPending_ = true;  // looked for again at the next question for it
    }
  }
  return settle(FolderResult::Study, 0);
}

CStudyStorageRepository::ScanResult CStudyStorageRepository::ScanDataFolder(const std::u16string& folder) {
  const std::optional<std::string> dataFolder = zek::ToNativePath(folder);
  if (!dataFolder) return ScanResult::Nothing;
  std::vector<std::string> names;
  int error = 0;
  // The data folder's real path is what every study folder is held to.
  if (char* real = ::realpath(dataFolder->c_str(), nullptr)) {
    std::free(real);
  } else if (!NotThere(errno)) {
    return ScanResult::Failed;
  }
  const bool whole = ListNames(*dataFolder, &names, &error);
  if (!whole && names.empty()) return NotThere(error) ? ScanResult::Nothing : ScanResult::Failed;
  if (scriptFile_.empty()) scriptPending_ = false;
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
    try {
      GetSysScriptsPath(&sys);
    } catch (const std::runtime_error&) {
    }
    if (sys) scriptsPath_.assign(sys, SysStringLen(sys));
    SysFreeString(sys);
  }
  return found ? ScanResult::Found : ScanResult::Nothing;
}

StudyInfo* CStudyStorageRepository::GetStudyInfo(int32_t studyId) {
  CallScope call(*this);
  EnsureScanned();
  auto loaded = studies_.find(studyId);
  if (loaded != studies_.end() && loaded->second) return loaded->second;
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
  // What is left of the budget only shrinks: a study once refused for it is
  // not read again.
  if (overBudget_.count(studyId))
    Fail("Study file ", file->second, " does not fit in the ", BudgetText(budget_), " of the disc's metadata");
  // A read that failed slowly answers its failure until its back-off passed.
  const std::string key = "study " + std::to_string(studyId);
  if (const std::string failure = FailureBackingOff(key); !failure.empty()) throw std::runtime_error(failure);
  const auto began = std::chrono::steady_clock::now();
  StudyInfo* info = nullptr;
  try {
    info = LoadStudyFile(studyId, file->second);
  } catch (const std::runtime_error& e) {
    const bool verdict = damaged_.count(studyId) || overBudget_.count(studyId);
    Tried(key, began, verdict ? nullptr : e.what());
    throw;
  }
  Tried(key, began, nullptr);
  IndexStudy(info);
  return info;
}

StudyInfo* CStudyStorageRepository::LoadStudyFile(int32_t studyId, const std::u16string& path) {
  SifInput input;
  if (!input.Open(path)) Fail("Could not open ", path, " file.");
  // A file read without a read error and refused for what it holds is damaged
  // for good (the disc does not change): the walks leave it out from then on.
  // A read that failed (EIO) is no verdict, and is read again.
  auto damaged = [&] {
    if (input.readError() == 0) damaged_.insert(studyId);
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
  auto overBudget = [&] {
    overBudget_.insert(studyId);
    Fail("Study file ", path, " does not fit in the ", BudgetText(budget_), " of the disc's metadata");
  };
  if (!info) {
    if (budget_.exceeded) overBudget();
    damaged();
    Fail("Failed to retrieve study ", studyId, " from file ", path);
  }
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
  // kept, and is read again at the next call.
  int unchecked = 0;
  const uint64_t grown = MakeStudyPathsAbsolute(info, path.substr(0, path.find_last_of(u'/') + 1), &unchecked);
  if (unchecked != 0) {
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
  return info;
}

uint64_t CStudyStorageRepository::MakeStudyPathsAbsolute(StudyInfo* info, const std::u16string& prefix,
                                                         int* unchecked) {
  uint64_t grown = 0;
  const std::optional<std::string> dataFolder = zek::ToNativePath(dataFolder_);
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
  if (*unchecked != 0) return grown;
  // Paths that would leave the study's folder, or lead out of the data folder
  // through a link, are dropped, once noted per study.
  if (rejected)
    StoreTrace(kTraceWarning, u"Study " + zek::Utf8ToUtf16(std::to_string(int32_t(info->studyInfo_.pkStudyId_))) +
                                  u" holds file paths outside its folder; they were left empty.");
  if (tooLong)
    StoreTrace(kTraceWarning, u"Study " + zek::Utf8ToUtf16(std::to_string(int32_t(info->studyInfo_.pkStudyId_))) +
                                  u" holds file paths longer than their field once made absolute; they were left "
                                  u"empty.");
  return grown;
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
  bool all = true;
  const auto read = [&](int32_t id) {
    // One whose read failed slowly waits out its back-off, out of the walks.
    if (!TryNow("study " + std::to_string(id))) {
      all = false;
      return;
    }
    try {
      GetStudyInfo(id);
    } catch (const std::runtime_error& e) {
      // One damaged study (a scratched disc) must not hide all the others: it is
      // left out of this walk, and a question about it alone still fails. A
      // failed read is no verdict (EIO, EMFILE, a disc settling): the next walk
      // reads it again; only a study refused for the budget stays out for good.
      // Exhausted memory is no property of the study and still ends the walk.
      if (!overBudget_.count(id) && !damaged_.count(id)) all = false;
      if (!unreadable_.insert(id).second) return;
      std::string reason = e.what();
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
      StoreTrace(kTraceWarning, u"Study " + zek::Utf8ToUtf16(std::to_string(id)) +
                                    u" cannot be read and is left out of the study lists: " + WidenString(reason));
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
  std::stable_sort(turns.begin(), turns.end(), [](const Turn& a, const Turn& b) { return a.since < b.since; });
  for (const Turn& turn : turns) {
    if (!turn.folder.empty())
      LookAtStudyFolder(dataFolder_, turn.folder);
    else if (auto study = studies_.find(turn.id); study != studies_.end() && !study->second)
      read(turn.id);
  }
  // A study whose folder was found just now is read in this walk too.
  for (const auto& entry : studies_)
    if (!entry.second && !damaged_.count(entry.first) && !queued.count(entry.first)) read(entry.first);
  allStudiesLoaded_ = all && unreadFolders_.empty();
}

void CStudyStorageRepository::GetScriptInfo() {
  CallScope call(*this);
  if (pScriptInfo_) return;
  EnsureScanned();
  // A study folder that could not be read for its script file: the folders
  // are looked at again, and while one still fails the call fails (the same
  // failure, without looking, while the back-off of a slow one lasts).
  if (scriptFile_.empty() && scriptPending_) {
    if (const std::string failure = FailureBackingOff("script scan"); !failure.empty())
      throw std::runtime_error(failure);
    const auto began = std::chrono::steady_clock::now();
    std::string failure;
    if (ScanDataFolder(dataFolder_) == ScanResult::Failed)
      failure = ScanFailureText();
    else if (scriptFile_.empty() && scriptPending_)
      failure = "A study folder of " + NarrowString(dataFolder_) +
                " could not be read for its script info file; it is tried again at the next call.\n";
    Tried("script scan", began, failure.empty() ? nullptr : failure.c_str());
    if (!failure.empty()) throw std::runtime_error(failure);
  }
  if (scriptFile_.empty()) Fail("Could not determine scripts path.");
  // A file refused for what it holds is not read again at every question.
  if (!scriptRefused_.empty()) throw std::runtime_error(scriptRefused_);
  // A read that failed slowly answers its failure until its back-off passed.
  if (const std::string failure = FailureBackingOff("script"); !failure.empty()) throw std::runtime_error(failure);
  const auto began = std::chrono::steady_clock::now();
  SifInput input;
  bool opened = false;
  try {
    if (!input.Open(scriptFile_)) Fail("Could not open ", scriptFile_, " script info file.");
    opened = true;
    uint32_t version = 0;
    if (!input.ReadVersion(&version)) Fail("Failed to retrieve version for script info file ", scriptFile_);
    CheckVersion(version);
    uint64_t charged = 0;
    pScriptInfo_ = ReadCharged<ScriptInfo>(input.stream(), budget_, &charged);
    if (!pScriptInfo_ && budget_.exceeded)
      Fail("Script info file ", scriptFile_, " does not fit in the ", BudgetText(budget_), " of the disc's metadata");
    if (!pScriptInfo_) Fail("Failed to retrieve scripts info ", " from file ", scriptFile_);
  } catch (const std::runtime_error& e) {
    if (opened && input.readError() == 0)
      scriptRefused_ = e.what();
    else
      Tried("script", began, e.what());  // a failed open or read is made again
    throw;
  }
  Tried("script", began, nullptr);
}

void CStudyStorageRepository::GetSessionInfo() {
  if (pSessionInfo_) return;
  // A look-up that found nothing (the disc settling) is made again (after a
  // back-off when it was slow: a folder failing to list).
  if (sessionFile_.empty()) {
    const std::string missing = "Could not find the session info file SessionInf.sif in the data folder.\n";
    if (!FailureBackingOff("session look-up").empty()) throw std::runtime_error(missing);
    const auto began = std::chrono::steady_clock::now();
    FindSessionFile(false);
    Tried("session look-up", began, sessionFile_.empty() ? missing.c_str() : nullptr);
  }
  if (sessionFile_.empty()) Fail("Could not find the session info file SessionInf.sif in the data folder.");
  if (!sessionRefused_.empty()) throw std::runtime_error(sessionRefused_);
  if (const std::string failure = FailureBackingOff("session"); !failure.empty()) throw std::runtime_error(failure);
  const auto began = std::chrono::steady_clock::now();
  SifInput input;
  bool opened = false;
  try {
    if (!input.Open(sessionFile_)) Fail("Could not open ", sessionFile_, " session info file.");
    opened = true;
    uint32_t version = 0;
    if (!input.ReadVersion(&version)) Fail("Failed to retrieve version for session file ", sessionFile_);
    CheckVersion(version);
    uint64_t charged = 0;
    pSessionInfo_ = ReadCharged<SessionInfo>(input.stream(), budget_, &charged);
    if (!pSessionInfo_ && budget_.exceeded)
      Fail("Session info file ", sessionFile_, " does not fit in the ", BudgetText(budget_), " of the disc's metadata");
    if (!pSessionInfo_) Fail("Failed to retrieve session info from file ", sessionFile_);
  } catch (const std::runtime_error& e) {
    if (opened && input.readError() == 0)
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
  LoadAllStudies();
  // The studies the walk could read; one left out stays unloaded.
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
  LoadAllStudies();
  CopyIndex(procedureTypes_, count, records);
}

void CStudyStorageRepository::GetAllBodyParts(int32_t* count, tagVyKBodyPart** records) {
  StudyStorageRepositoryLock guard;
  LoadAllStudies();
  CopyIndex(bodyParts_, count, records);
}

void CStudyStorageRepository::GetAllFacilities(int32_t* count, tagVyKFacility** records) {
  StudyStorageRepositoryLock guard;
  LoadAllStudies();
  CopyIndex(facilities_, count, records);
}

void CStudyStorageRepository::GetAllSources(int32_t* count, tagVyKSource** records) {
  StudyStorageRepositoryLock guard;
  LoadAllStudies();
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
  LoadAllStudies();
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

void CStudyStorageRepository::GetDiagnosisWithId(int32_t id, tagVyKDiagnosis* record) {
  StudyStorageRepositoryLock guard;
  auto found = diagnoses_.find(id);
  if (found == diagnoses_.end()) {
    LoadAllStudies();
    found = diagnoses_.find(id);
  }
  if (found != diagnoses_.end()) SifDuplicateChecked(found->second, record);
}

void CStudyStorageRepository::GetPatientWithId(int32_t id, tagVyKPatient* record) {
  StudyStorageRepositoryLock guard;
  auto found = patients_.find(id);
  if (found == patients_.end()) {
    LoadAllStudies();
    found = patients_.find(id);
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
  LoadAllStudies();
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
  for (const auto& entry : sources_) {
    if (lower(zek::FieldView(entry.second->wsCode_)) == wanted) {
      *queryContextId = int32_t(entry.second->fkQueryContextId_);
      *accessorContextId = int32_t(entry.second->fkAccessorContextId_);
      return;
    }
  }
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
  const StudyInfo* info = GetStudyInfo(studyId);
  SifDuplicateChecked(&info->seqOrderFileLocation_, record);
  const std::u16string path(zek::FieldView(info->seqOrderFileLocation_.sFilePath_));
  // A look that failed slowly answers its failure until its back-off passed.
  const std::string key = "sequence order " + std::to_string(studyId);
  if (const std::string failure = FailureBackingOff(key); !failure.empty()) throw std::runtime_error(failure);
  const auto began = std::chrono::steady_clock::now();
  bool found = false;
  try {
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
  if (!stored) Fail(missingText, scriptFile_);
  *out = nullptr;
  const std::u16string name(stored, SysStringLen(stored));
  // The name comes from the medium: its part joined to a folder of this machine
  // must stay inside that folder, or nothing is handed out.
  auto leaves = [&](std::u16string_view relative) {
    if (store_path::IsSafeRelativePath(relative)) return false;
    StoreTrace(kTraceWarning, u"Script file name " + name + u" in " + scriptFile_ +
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
    Fail("Script file name ", name, " in ", scriptFile_, " could not be checked (", std::strerror(checkError),
         "); it is tried again at the next call.");
  if (!inside) {
    StoreTrace(kTraceWarning, u"Script file name " + name + u" in " + scriptFile_ +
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
    GetSysScriptsPath(&sys);  // fails while the folder cannot be read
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
