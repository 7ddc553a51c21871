#pragma once
// The one store per process of the metadata a disc carries: the study folders of
// the data folder (ZEK_HOOK_DATA_PATH), their StudyInf.sif files read on first
// use, the script and session files, and indexes of the reference data found in
// the loaded studies. Queries hand out copies that the caller owns.
#define LOKI_CLASS_LEVEL_THREADING
#include <loki/Threads.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <Brennick/SifRecords.h>

// Loki's pthread mutex is not re-entrant; the repository's lock must be, since a
// query runs loads under the same lock its helpers take again. The store lets
// go of it, however deep it is held, while it waits on the disc (see
// ReleaseHeld): a slow or failing read holds only the call that makes it.
class CRecursiveCritSecMutex {
 public:
  CRecursiveCritSecMutex() = default;
  CRecursiveCritSecMutex(const CRecursiveCritSecMutex&) = delete;
  CRecursiveCritSecMutex& operator=(const CRecursiveCritSecMutex&) = delete;
  void Lock();
  void Unlock();

  // The lock this thread holds, and how deep; a null mutex when it holds none.
  struct Released {
    CRecursiveCritSecMutex* mutex = nullptr;
    int depth = 0;
  };
  // Lets go of the lock this thread holds, at every depth.
  static Released ReleaseHeld();
  // Takes back what ReleaseHeld let go of, as deep as it was.
  static void TakeBack(const Released& released);

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // read and written by the owner only
};

// Trace seam of the store: category (8 service, 2 warning) and a finished line.
// The module installs its trace operation here; nothing is sent while unset.
using StoreTraceSink = std::function<void(uint32_t category, const std::u16string& text)>;
StoreTraceSink SetStoreTraceSink(StoreTraceSink sink);
void StoreTrace(uint32_t category, const std::u16string& text);

// Pure path helpers, kept apart so they are testable as text.
namespace store_path {
// The number a folder name stands for, read as a stream reads a signed 32-bit
// long: leading blanks, an optional sign, digits up to the first other
// character. Nothing unless that succeeds and gives a number above 0.
bool ParseStudyFolderName(std::u16string_view name, int32_t* id);
// A stored relative path ("<folder>\<file>") is acceptable when it stays inside
// the folder it is joined to (zek::PathInside: not rooted, no drive, no ".."
// component, no NUL). An empty path is acceptable (it stays empty).
bool IsSafeRelativePath(std::u16string_view stored);
// Where the marker "site\data\" begins in a stored script name, its separators
// of either kind (the letters matched exactly); npos when it is absent.
inline constexpr size_t kSiteDataMarkerLength = 10;
size_t FindSiteDataMarker(std::u16string_view name);
// prefix + stored; empty stays empty; cut to 254 characters (fixed fields).
std::u16string MakePathAbsolute(std::u16string_view prefix, std::u16string_view stored, bool fixedField);
// The same path with every separator made the native '/'.
std::u16string NativeSeparators(std::u16string_view path);
}  // namespace store_path

class CStudyStorageRepository;

// The most memory the metadata of one disc may make the store keep, for the
// whole disc and the store's life: the study folders found, every study, script
// and session file read (records, texts, arrays) and the indexes of their
// reference data. Records take far more room in memory than in a file (an empty
// diagnosis 8 KB for 24 bytes), so a cap per file is no cap per disc: a study
// that does not fit in what is left is left out of the lists with a trace, and
// the studies that fit are answered as before.
inline constexpr uint64_t kDiscMetadataBudgetBytes = kSifDiscBudgetBytes;

// How long one call may take in all (its slow failures and waits, and at
// least the time since it began: reads that each succeed slowly add up too)
// before it leaves what it never tried for a later call (see TryNow): with a
// wait for one more, inside the 30 s a client waits for any call. A list that leaves a study so
// fails ("not all read yet") rather than answering a list that looks whole.
inline constexpr std::chrono::milliseconds kStoreCallPatience{15000};

// A study (or study folder) whose read fails with an error that is no verdict
// on it (EIO, no descriptor left) is read again by the walk that met it, after
// a pause (kStoreReadAgainPause, then twice that), while the call has patience
// left: one that failed kReadsBeforeUnreadable reads in a row for an error of
// the disc or the file itself (EIO, a file gone, no access), none read well
// since, is judged unreadable and left out of the lists (a bad sector), once
// another study file of the disc read well around its failures: a drive that
// fails as a whole is no verdict on any study. Until then a list that would
// leave it out fails: its callers keep a list answered with success, each
// viewer's for as long as it looks.
inline constexpr int kReadsBeforeUnreadable = 3;
inline constexpr std::chrono::milliseconds kStoreReadAgainPause{400};

// The class-level lock: the one lock of queries, let go while a call waits on the disc.
using StudyStorageRepositoryLock = Loki::ClassLevelLockable<CStudyStorageRepository, CRecursiveCritSecMutex>::Lock;

class CStudyStorageRepository {
 public:
  // `metadataBudget`: see kDiscMetadataBudgetBytes; `callPatience`: see
  // kStoreCallPatience; `readAgainPause` and `readsBeforeUnreadable`: see
  // kStoreReadAgainPause (all smaller in tests). Nothing is read of the disc
  // here: the first call that needs the studies lists the data folder.
  explicit CStudyStorageRepository(uint64_t metadataBudget = kDiscMetadataBudgetBytes,
                                   std::chrono::milliseconds callPatience = kStoreCallPatience,
                                   std::chrono::milliseconds readAgainPause = kStoreReadAgainPause,
                                   int readsBeforeUnreadable = kReadsBeforeUnreadable);
  ~CStudyStorageRepository();
  CStudyStorageRepository(const CStudyStorageRepository&) = delete;
  CStudyStorageRepository& operator=(const CStudyStorageRepository&) = delete;

  // The one instance: made by the first call under a lock of its own (its first
  // walk of the disc lets go of the class-level lock while it waits) and
  // published through an atomic pointer, so no caller reads it unlocked while it
  // is being written. It is destroyed at exit (or when the library is unloaded)
  // once no call is waiting on the disc; a call after that throws
  // std::logic_error "Dead Reference Detected".
  static CStudyStorageRepository& Instance();

  // Loading; callers hold the lock (let go and taken back while the disc is read:
  // what a caller found before may have changed after).
  StudyInfo* GetStudyInfo(int32_t studyId);
  void LoadAllStudies();
  void GetScriptInfo();
  void GetSessionInfo();

  // Study queries (each takes the lock but GetAllContexts).
  void GetStudyIds(int32_t* count, int32_t** ids);
  void GetAllProcedureTypes(int32_t* count, tagVyKProcedureType** records);
  void GetAllBodyParts(int32_t* count, tagVyKBodyPart** records);
  void GetAllContexts(int32_t* count, tagVyKContext** records);
  void GetAllDiagnosisWithStatus(int32_t status, int32_t* count, tagVyKDiagnosis** records);
  void GetDiagnosisWithId(int32_t id, tagVyKDiagnosis* record);
  void GetPatientWithId(int32_t id, tagVyKPatient* record);
  void GetPatientForStudyId(int32_t studyId, tagVyKPatient* record);
  void GetStudyWithId(int32_t studyId, tagVyKStudy* record);
  void GetStudiesForPatientId(int32_t patientId, int32_t* count, tagVyKStudy** records);
  void GetStudyStatus(int32_t studyId, int32_t* status);
  void GetAllFacilities(int32_t* count, tagVyKFacility** records);
  void GetAllSources(int32_t* count, tagVyKSource** records);
  void GetSourceContexts(const std::u16string& code, int32_t* queryContextId, int32_t* accessorContextId);
  void GetStudyProcedureTypes(int32_t studyId, int32_t* count, tagVyKProcedureType** records);
  void GetStudyPresentationIds(int32_t studyId, int32_t from, int32_t* count, GUID** ids);
  void GetStudyPresentationCount(int32_t studyId, int32_t* count);
  void GetStudyPresentation(int32_t studyId, const GUID& id, tagStudyPresentationInfo** record);
  void GetImageInfoForStudy(int32_t studyId, uint32_t* count, tagVyKBSImageInfo** records);
  void GetSequencerFileInfoForStudy(int32_t studyId, tagVyKBSSequencerFileInfo* record);
  void GetFlagInfoForStudy(int32_t studyId, uint32_t* count, tagBSImgId** records);
  void GetBookmarkIds(int32_t studyId, int32_t from, int32_t* count, GUID** ids);
  void GetBookmarkCount(int32_t studyId, int32_t* count);
  void GetBookmark(int32_t studyId, const GUID& id, tagBookmarkAttributes** record);
  void GetSeqOrderFileLocation(int32_t studyId, tagBSFileExInfo* record, char* exists);

  // Script information (the script loader's answers).
  void GetDictionaryFileName(BSTR* name);
  void GetPrivateScriptFileName(BSTR* name);
  void GetIndexFileName(BSTR* name);
  void GetScriptsInfo(uint32_t* count, tagSZekDSScriptCollectionAddParam** records);
  void GetModalities(uint32_t* count, BSTR** modalities);
  void GetScriptsPath(BSTR* path);
  static void GetSysScriptsPath(BSTR* path);
  static void GetSiteScriptsPath(BSTR* path);

  // Session information (the session loader's answers).
  void GetUseExamDate(int32_t* useExamDate, BSTR* separator);
  void GetUseExamTime(int32_t* useExamTime);
  void GetSecurityLevel(int32_t* level);
  void GetNormalAgeRange(uint32_t* minAge, uint32_t* maxAge);
  void GetDiagnosisEntry(int32_t* entry);
  void GetInstitutionName(BSTR* name);
  void GetActiveModalitiesList(uint32_t* count, BSTR** modalities);
  void GetAllMappedFacilities(uint32_t* count, BSTR** facilities);

  // The environment value (32,767 characters at most); empty when unset.
  static std::u16string GetEnvironmentValue(const char16_t* name);

  const std::u16string& dataFolder() const { return dataFolder_; }
  const std::u16string& scriptFile() const { return scriptFile_; }
  const std::u16string& sessionFile() const { return sessionFile_; }

 private:
  // What a walk of the data folder found; Failed when the listing of the
  // folder itself failed with an error (not for absence).
  enum class ScanResult { Found, Nothing, Failed };
  // What a look at one entry of the data folder found. Failed: the entry, or
  // its look-up, failed with an error; the study is left out of this walk.
  enum class FolderResult { Study, NoStudy, Failed, Full };
  void InitDataFolder();
  // Scans again when the last scan failed; throws when this one fails too.
  void EnsureScanned();
  std::string ScanFailureText() const;
  // Looks again at the study folders that could not be read (0: all of them,
  // else those that name the id): for a study not found (the walks look at
  // them in their turn).
  void LookAgainAtUnreadFolders(int32_t onlyId);
  // While no script info file is known: looks again at the study folders not
  // read and at the found ones whose look-up for it failed (never at one read
  // whole), each under its own back-off, up to the call's first slow failure.
  void LookAgainForScript();
  // Waits, without the lock, while another call reads the item `key`: the
  // item is read by one call at a time. False when that read outlasted the
  // wait (a drive that hangs): the caller answers so.
  bool AwaitTurnToRead(const std::string& key);
  struct Reading;
  // A failure that took long (a drive retrying a bad sector before it answers
  // EIO) is not tried again by the walks and questions (one about that study
  // too: each holds every other client) before a back-off of twice what it
  // took, doubled while it keeps failing (half a minute at most): a failing
  // disc holds the store's lock for a bounded share of the time. A quick
  // failure (EMFILE, a file briefly missing) is tried again at once, unless
  // quick failures together take long: their time is owed, paid off at a
  // third of the time that passes, and while what is owed reaches the mark
  // of a slow failure, a quick one backs off as a slow one does, so failures
  // each a little quicker than the mark (met by every call of many clients)
  // do not hold the store most of the time.
  // The back-offs are held together too: after any of them failed again, none
  // is tried again for twice that failure's time (however many items fail, a
  // walk makes at most one of them again, and they hold the lock at most a
  // third of the time). When that gate opens the turn goes to the one waiting
  // longest, whether a walk or a question asks for it: one refused while its
  // own back-off has passed holds the turn while its asker keeps asking, so
  // a question's own file (the session file) does not lose every turn to
  // the walks of a steady lister, yet only at the gate's opening: an open gate
  // is not held for an asker who is not there. An item with no failure
  // backing off, or one a walk reads again whatever its back-off, is tried
  // unless this call already spent its patience (kStoreCallPatience, counted
  // from the call's start): then it waits for a later call, so that a walk
  // over a slow disc, or one failing slowly everywhere, ends within its
  // caller's deadline (and fails, saying the studies were not all read yet).
  // The disc is read without the store's lock (OffLock in the source): a slow
  // read holds the call that makes it, not the other clients.
  // Keys: "scan", "study <id>", "folder <name>", "script", "script look-up
  // <id>", "session", "session look-up", "sequence order <id>".
  // One whose back-off has passed is tried past the patience too only when
  // `asked`: the one item a question asks for (FailureBackingOff), not the
  // many of a walk.
  bool TryNow(const std::string& key, bool asked = false);
  // What the try since `began` ended in: a failure's text is what a call
  // answers while its back-off lasts.
  void Tried(const std::string& key, std::chrono::steady_clock::time_point began, const char* failure);
  // The text of the failure whose back-off lasts (empty when none).
  std::string FailureBackingOff(const std::string& key);
  void FindSessionFile(bool trace);
  ScanResult ScanDataFolder(const std::u16string& folder);
  // A folder that could not be read is looked at again only once its back-off
  // has passed.
  // One never looked at is left for a later call (kept among those not read)
  // once this call spent its patience.
  FolderResult LookAtStudyFolder(const std::u16string& folder, const std::string& name);
  // Reads a study file: the disc without the lock, what it holds parsed under
  // it, its stored paths checked without it.
  StudyInfo* LoadStudyFile(int32_t studyId, const std::u16string& path);
  void IndexStudy(StudyInfo* info);
  // For a record looked up by id and not found after a walk: fails the call
  // while a study of the disc could not be read (see the source).
  void FailNotFoundWhileUnread(const char* what, int32_t id);
  // For a list after a walk, in the list's call (its patience spent by the
  // walk counts): fails the call while a study the disc shows is neither read
  // nor judged for good (damaged, over the budget, or failing its reads again
  // and again: see kStoreReadAgainPause).
  void FailUnlessListWhole();
  // Whether the item failed enough reads for a verdict while the disc itself
  // read: a file of the disc read well from the drive after its first counted
  // failure. A drive failing as a whole fails every item at once, and none of
  // them is judged for it; a read before the failure says nothing of it.
  bool JudgedUnreadable(const std::string& key) const;
  // For items that failed enough reads but met no good read of the disc since:
  // reads the file of a study read well again, its cached pages dropped first
  // so the read reaches the drive (a walk's read may be answered by the cache),
  // one call at a time, at most once a pause, within the call's patience, so
  // they can be judged. A file that fails it gives way to the next study's.
  bool SeekEvidenceOfTheDisc();
  void ResolveScriptFileName(BSTR stored, const char* missingText, const char* traceText, BSTR* out);

  std::map<int32_t, StudyInfo*> studies_;
  std::map<int32_t, std::u16string> studyFiles_;
  std::map<int32_t, tagVyKProcedureType*> procedureTypes_;
  std::map<int32_t, tagVyKBodyPart*> bodyParts_;
  std::map<int32_t, tagVyKDiagnosis*> diagnoses_;
  std::map<int32_t, tagVyKFacility*> facilities_;
  std::map<int32_t, tagVyKSource*> sources_;
  std::map<int32_t, tagVyKPatient*> patients_;
  std::set<int32_t> unreadable_;  // studies whose read a walk met failing, each noted once
  std::set<std::string> leftOutOfLists_;  // studies and folders judged unreadable, each noted once (by key)
  std::set<int32_t> overBudget_;  // studies refused for want of budget: for good, as it only shrinks
  std::set<int32_t> damaged_;     // study files read whole and refused: left out of the walks
  std::map<std::string, int> unreadFolders_;  // study folders whose look failed, with its errno
  std::set<std::string> notedFolders_;        // those already named in a warning
  std::set<int32_t> scriptLookups_;  // found study folders whose look-up for ScriptInf.sif failed
  std::string scriptRefused_;   // why the script file was refused for its content (for good)
  std::string sessionRefused_;  // the same for the session file
  struct SlowFailure {
    std::chrono::steady_clock::time_point notBefore;
    std::chrono::steady_clock::duration wait{};
    std::string text;
  };
  std::map<std::string, SlowFailure> slowFailures_;  // failures that back off, by key (see TryNow)
  // Items whose reads failed, none read well since: how many in a row, how
  // many of the last in a row for an error of the disc or the file itself (a
  // verdict only counts those), and the last failure's text (by key; see
  // kStoreReadAgainPause).
  struct FailedReads {
    int count = 0;
    int ofTheDisc = 0;  // counted only a pause (kStoreReadAgainPause) after the last counted one
    std::chrono::steady_clock::time_point last;         // when the last failure ended
    std::chrono::steady_clock::time_point lastCounted;  // when the last one counted toward ofTheDisc ended
    std::chrono::steady_clock::time_point firstCounted;  // when the first of those ended
    // Whether one of them began after a read showed the drive reading, itself
    // after the first counted one: the study fails while the drive reads.
    bool whileTheDriveReads = false;
    // When one that began just after the drive was seen reading ended, having
    // waited on the drive past the pause (none: empty).
    std::optional<std::chrono::steady_clock::time_point> waitedAfterTheDriveRead;
    std::string text;
  };
  // Failed often enough, but only before the drive was just seen reading (a
  // stall of the drive that has passed): read again now, before any verdict.
  bool AwaitsAReadSinceTheDriveRead(const FailedReads& failed) const;
  // How soon after the drive was seen reading a read counts as one just after.
  std::chrono::milliseconds JustAfter() const;
  // Whether the drive was seen reading since the first of them.
  bool EvidenceAfterFirstFailure(const FailedReads& failed) const;
  // Whether the next failed read of `key` may complete its verdict, or be the
  // one before that (a failure that waited on the drive needs the next): the
  // drive is to be seen reading just before it.
  bool NextReadMayJudge(const std::string& key) const;
  std::map<std::string, FailedReads> failedReads_;
  // When a read began that then had the drive fetch a study's file (none yet:
  // empty), when a study's file was last read again for that, and the study
  // whose file last failed that read (SeekEvidenceOfTheDisc).
  std::optional<std::chrono::steady_clock::time_point> lastGoodRead_;
  std::chrono::steady_clock::time_point lastGoodReadEnded_{};  // when that read ended
  std::optional<std::chrono::steady_clock::time_point> lastEvidenceSought_;
  std::optional<int32_t> evidenceFailed_;
  std::chrono::steady_clock::time_point slowGate_{};  // none of them is tried again before it
  std::chrono::steady_clock::duration failureDebt_{};  // what quick failures took, not yet paid off (see TryNow)
  std::chrono::steady_clock::time_point debtAt_{};     // when it was last worked out
  // The turn at the gate held for one refused at it: its key, its place in
  // the line, and when its asker last asked.
  struct HeldTurn {
    std::string key;
    std::chrono::steady_clock::time_point notBefore;
    std::chrono::steady_clock::time_point asked;
  };
  std::optional<HeldTurn> heldTurn_;
  std::set<std::string> reading_;  // items a call is reading now, without the lock (by key)
  // What one call into the store met so far, by the thread making it (one
  // call at a time each): made by the outermost CallScope, ended with it.
  struct CallState {
    int depth = 0;
    std::chrono::steady_clock::time_point began;
    int slowFailures = 0;       // this call's own slow failures
    bool leftForLater = false;  // an item left for a later call
    std::string readingAgain;   // the item this call reads again at once, whatever its back-off
    int failedErrno = 0;        // the errno of the read failing now (0: none known), for Tried
  };
  CallState& Call();
  // What this call has spent of its patience.
  std::chrono::steady_clock::duration Spent();
  std::map<std::thread::id, CallState> calls_;
  CallState outsideCall_;
  std::chrono::milliseconds callPatience_;
  std::chrono::milliseconds readAgainPause_;
  int readsBeforeUnreadable_;
  bool sessionLookedFor_ = false;  // the session file's first look-up was made
  struct CallScope;
  SifBuildBudget budget_;         // what the disc's metadata holds, against its limit
  std::atomic<uint64_t> rawInFlight_{0};  // bytes of files read but not parsed yet, within budget_.limit
  uint64_t chargedUnsettled_ = 0;  // charged for studies whose paths are being checked (under the lock)
  bool allStudiesLoaded_ = false;  // set by a walk that left nothing to read again
  bool scanPending_ = false;       // the data folder is not listed yet, or its last listing failed
  bool firstScanMade_ = false;
  std::u16string dataFolder_;
  std::u16string scriptFile_;
  std::u16string scriptsPath_;
  std::u16string sessionFile_;
  ScriptInfo* pScriptInfo_ = nullptr;
  SessionInfo* pSessionInfo_ = nullptr;
};
