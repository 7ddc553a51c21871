// SaveMetadata and the study saver's steps: arguments, metadata version, the
// header step (records and image list), the files, the session file.
#include <Brennick/ConfigSupportHelper.h>
#include <Brennick/SifFile.h>
#include <Brennick/SifMemory.h>
#include <Brennick/SifStrings.h>
#include <Brennick/StudySaver.h>

#include <framework/fenwith_module.h>
#include <win32/env.h>
#include <win32/field.h>
#include <win32/mediafile.h>
#include <win32/text.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Frees what a file's container holds when the scope ends, however it ends.
template <class Container>
struct FreedAtEnd {
  // Held by reference, so the container must be declared before its guard. Locals are destroyed in
  // reverse order, which lets the guard free the contents while the container still exists.
  Container& container;
  ~FreedAtEnd() { MakeSifValue(&container).Free(); }
};
// The struct is an aggregate, and C++17 deduces no template argument for one without this guide.
// With it, a guard can be written as FreedAtEnd name{container}.
template <class Container>
FreedAtEnd(Container&) -> FreedAtEnd<Container>;

// Held by the header steps of every saver in the process.
std::mutex& SaverLock() {
  // A function-local static is initialised once even when several threads arrive together. The
  // mutex is not recursive, so a step that holds it must not call another step that takes it; Save
  // runs the two header steps one after the other, with the lock released in between.
  static std::mutex lock;
  return lock;
}

const IID kStudySaverIid = {0x9752BE98, 0x80FC, 0x47A6, {0x96, 0x19, 0xF0, 0x4D, 0xA2, 0x1A, 0x03, 0x94}};

// Goes through the module when there is one and straight to the COM helper otherwise. The message
// is passed as an argument to %s, so a percent sign in it is printed and not read as a format.
HRESULT RaiseSaverError(HRESULT hr, const char16_t* source, const char16_t* message) {
  if (CFenwithModuleBase* module = FenwithModule()) return module->ErrorW(hr, kStudySaverIid, source, u"%s", message);
  return RaiseCOMErrorW(hr, kStudySaverIid, source, u"%s", message);
}

std::u16string Decimal(long long value) { return zek::Utf8ToUtf16(std::to_string(value)); }

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

std::u16string FieldText(const char16_t* text) { return std::u16string(zek::WideView(text)); }

// The five fields the call summary shows.
std::u16string RecordSummary(const SVyKStudy& study, const SVyKPatient& patient) {
  return u", studyAccesionNumber = " + FieldText(study.wsAccessionNumber_) + u", patientFirstName = " +
         FieldText(patient.wsFirstName_) + u", patientMiddleName = " + FieldText(patient.wsMiddleName_) +
         u", patientLastName = " + FieldText(patient.wsLastName_) + u", patientPublicID = " +
         FieldText(patient.wsPatientPublicIdsList_);
}

// stat follows symbolic links, so a link to a folder counts as a folder. A path that cannot be
// examined gives false, the same as one that is missing.
bool IsFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Uses lstat, which does not follow links, so a symbolic link whose target is gone still counts as
// existing. GatherSessionData relies on this to leave whatever already holds the session file's
// name alone.
bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Creates or empties a file; false when it cannot be made. Something other
// than a file at the name (a FIFO) is refused, not waited on.
bool TouchEmpty(const std::string& path) {
  const int fd = zek::OpenRegularFileForWriting(path, O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

CStudySaver::CStudySaver(SaveMetadataLogCallback callback) : callback_(callback) {
  // The destructor frees both records even if no header step ran, so they must start as zeros and
  // not as stray pointers.
  std::memset(&study_, 0, sizeof study_);
  std::memset(&patient_, 0, sizeof patient_);
  OutputDebugStringA("Constructor... \r\n");
}

CStudySaver::~CStudySaver() {
  ClearRecords();
  OutputDebugStringA("Destructor... \r\n");
}

// Zeroing after the free makes a second call harmless. That happens on Save's failure paths, which
// call this and are followed by the destructor.
void CStudySaver::ClearRecords() {
  MakeSifValue(&study_).Free();
  MakeSifValue(&patient_).Free();
  std::memset(&study_, 0, sizeof study_);
  std::memset(&patient_, 0, sizeof patient_);
}

void CStudySaver::Log(const char* file, int line, LONG level, std::u16string_view message) const {
  if (!callback_) return;
  // A string_view need not end in a null character but the callback takes a plain pointer, so the
  // text is copied first. The pointer is good for the length of the call, and a callback that
  // wants the text later must copy it.
  const std::u16string text(message);
  callback_(file, line, level, text.c_str());
}

void CStudySaver::Warn(const char* file, int line, std::string_view message) const {
  const std::string text = std::string(file) + "(" + std::to_string(line) + "): " + std::string(message) + "\n";
  OutputDebugStringA(text.c_str());
  if (CFenwithModuleBase* module = FenwithModule()) module->TraceA(eCatWarning, "%s", text.c_str());
}

// Sorts answers into three cases. Success, S_FALSE included, gives true. E_NOTIMPL and
// E_NOINTERFACE mean the server does not offer the data, so the study is saved without it and the
// result is false. Another failure, such as E_FAIL, throws, and the calling header step turns that
// into a failed save. Callers must have their out-values in a state fit for cleanup before
// calling.
bool CStudySaver::Needed(HRESULT hr, const char* file, int line, std::string_view message) const {
  if (SUCCEEDED(hr)) return true;
  Warn(file, line, message);
  if (hr == E_NOTIMPL || hr == E_NOINTERFACE) return false;
  throw std::runtime_error(std::string(message) + "; the study is not saved without it.\n");
}

// Trailing separators are dropped before one is added, so a target of "/data/42//" and the name
// "StudyInf.sif" give "/data/42/StudyInf.sif".
std::u16string CStudySaver::StudyFile(const char16_t* name) const {
  std::u16string path = FieldText(targetPath_);
  while (!path.empty() && IsSeparator(path.back())) path.pop_back();
  return path + u"/" + name;
}

// The later steps read these members instead of taking parameters, so this must run after the
// arguments are checked and before GetMetadataVersion or a header step.
void CStudySaver::Bind(LONG key, LONG updateController, const char16_t* path, IVyKSalStudy* study,
                       IVyKSalSession* session, IVyKSalServer* server) {
  studyKey_ = key;
  updateController_ = updateController;
  targetPath_ = path;
  pSalStudy_ = study;
  pSalSession_ = session;
  pSalServer_ = server;
}

// Checks the arguments, gathers the records and image list, applies the requested updates, then
// hands everything to SaveDicomHeaderInfo, where the writing of the study's files starts. The
// failure exits before that hand-over free the list and clear the records, so a refused save
// leaves neither memory nor half-filled records behind.
HRESULT CStudySaver::Save(LONG nStudyPK, const char16_t* strPath, LONG nUpdateController, IVyKSalStudy* pSalStudy,
                          IVyKSalSession* pSalSession, IVyKSalServer* pSalServer) {
  static constexpr const char16_t* kSource = u"CStudySaver::Save";
  // A positive key is also what makes the later comparison with the unsigned study id exact.
  if (nStudyPK <= 0) return RaiseSaverError(E_INVALIDARG, kSource, u"Invalid parameter nStudyPK. Must be greater than zero.");
  if (strPath == nullptr) return RaiseSaverError(E_INVALIDARG, kSource, u"Invalid parameter strPath. Cannot be NULL.");
  if (*strPath == 0) return RaiseSaverError(E_INVALIDARG, kSource, u"Invalid parameter strPath. Cannot be empty.");
  // Paths are converted without loss; a path with no exact native form is refused
  // before anything is written, never cut short.
  std::u16string path(strPath);
  const std::optional<std::string> native = SifNativePath(path);
  if (!native)
    return RaiseSaverError(E_INVALIDARG, kSource, u"Invalid parameter strPath. It cannot be converted to a file path.");
  if (!IsFolder(*native))
    return RaiseSaverError(E_INVALIDARG, kSource,
                           u"Invalid parameter strPath. Path does not exist and cannot be created.");
  if (!pSalStudy) return RaiseSaverError(E_INVALIDARG, kSource, u"Invalid Parameter pSalStudy_ cannot be NULL .");
  if (!pSalSession) return RaiseSaverError(E_INVALIDARG, kSource, u"Invalid Parameter pSalSession_ cannot be NULL .");
  if (!pSalServer) return RaiseSaverError(E_INVALIDARG, kSource, u"Invalid Parameter pSalServer_ cannot be NULL .");
  // The data folder is the parent of the study folder, whose name must be the key.
  while (path.size() > 1 && IsSeparator(path.back())) path.pop_back();
  // Finds where the last folder name starts. For "/data/42/" the trailing separator is already
  // gone, cut becomes 6, the name is "42" and the base folder is "/data/". The name is compared as
  // text, so "042" does not match key 42.
  size_t cut = path.size();
  while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
  if (path.substr(cut) != Decimal(nStudyPK))
    return RaiseSaverError(E_INVALIDARG, kSource,
                           u"Invalid parameter strPath. Its last folder must be the study key.");

  // Bits outside these three are dropped, so a nonzero updateController_ later means that at least
  // one known update was asked for.
  Bind(nStudyPK, nUpdateController & (kUpdateAnonymise | kUpdateSample | kUpdateReorder), strPath, pSalStudy,
       pSalSession, pSalServer);
  baseFolder_ = path.substr(0, cut);
  // A relative path of just "42" has no parent part, so the current folder is named explicitly.
  // The file names appended later need a base that ends in a separator.
  if (baseFolder_.empty()) baseFolder_ = u"./";
  prefixKnown_ = false;

  // Must come after baseFolder_ is set, because the first place searched is below that folder. The
  // result stays in metadataVersion_.
  GetMetadataVersion();

  // Save owns the list from the header step until SaveDicomHeaderInfo takes it over. An exit added
  // between the two must free it.
  ULONG count = 0;
  tagVyKBSImageInfo* list = nullptr;
  // A header step that failed (the SAL server did not answer what the study
  // file rests on) writes nothing: an earlier study file stays as it was.
  if (FAILED(GetDicomHeaderInfo(&count, &list))) {
    Warn(__FILE_NAME__, __LINE__, "Failed to GetDicomHeaderInfo");
    CoTaskMemFree(list);  // the entries hold no pointers
    ClearRecords();
    Log(__FILE_NAME__, __LINE__, 102, u"ERROR: The study could not be read from the SAL server. Nothing is saved.");
    return RaiseSaverError(E_FAIL, u"CStudySaver::Save", u"The study could not be read from the SAL server. Nothing was saved.");
  }
  // With no images there is nothing to reorder. If reordering was the only update asked for, the
  // controller becomes zero and the update step below is skipped.
  if (count == 0) updateController_ &= ~kUpdateReorder;
  // The study file is read back under its folder's key: a study object that
  // cannot say its id, or names another study, gives a file the disc's reader
  // refuses, so nothing is written (the DICOM updates neither).
  if (study_.pkStudyId_ != ULONG(studyKey_)) {
    CoTaskMemFree(list);  // the entries hold no pointers
    ClearRecords();
    Log(__FILE_NAME__, __LINE__, 102,
        u"ERROR: The study object does not answer study " + Decimal(studyKey_) + u". Nothing is saved.");
    return RaiseSaverError(E_FAIL, u"CStudySaver::Save",
                           u"The study object does not answer the study key it is saved under. Nothing was saved.");
  }
  // The count is passed by address because the update step may change it, and the value it leaves
  // is what gets saved. When anonymising was not asked for, a failure here is a warning and the
  // save goes on.
  if (updateController_ != 0 && FAILED(FillAllStudyStorageStructures(&count, list))) {
    Warn(__FILE_NAME__, __LINE__, "Failed to FillAllStudyStorageStructures");
    // An anonymous disc must not get what the server says of the patient: an
    // anonymising pass that did not complete fails the save before anything
    // is written.
    if (updateController_ & kUpdateAnonymise) {
      CoTaskMemFree(list);
      ClearRecords();
      Log(__FILE_NAME__, __LINE__, 102, u"ERROR: The study could not be anonymised. Nothing is saved.");
      return RaiseSaverError(E_ABORT, u"CStudySaver::Save", u"The study could not be anonymised. Nothing was saved.");
    }
  }
  // Logged after the update step, so the summary shows the study and patient fields as that step
  // left them.
  Log(__FILE_NAME__, __LINE__, 102,
      u"Calling StudyStorer with parameters: nStudyPK = " + Decimal(studyKey_) + u", strPath = " + FieldText(strPath) +
          RecordSummary(study_, patient_));
  // The list belongs to the callee from this call on, whatever it returns, so it must not be freed
  // here afterwards.
  const HRESULT hr = SaveDicomHeaderInfo(count, list);
  if (hr != S_OK) Log(__FILE_NAME__, __LINE__, 102, u"SaveDicomHeaderInfo failed with decimal HR: " + Decimal(hr));
  return hr;
}

// Zero means not yet determined; a later call returns the stored value without searching. The
// value is set to 1 before the search and no branch sets another, so what the search decides is
// whether, and for which place, the log reports version 1.
LONG CStudySaver::GetMetadataVersion() {
  if (metadataVersion_ != 0) return metadataVersion_;
  metadataVersion_ = 1;
  // The first pass looks beside the studies in the base folder, the second below the folder named
  // by ZEK_SYS_DATA_PATH. A version 1 found in the first pass ends the loop, so the environment
  // and configuration are then not consulted.
  for (int pass = 1; pass <= 2; ++pass) {
    // The try block sits inside the loop so that an exception in the first pass, such as an
    // unreadable folder or a number too large for stoll, does not prevent the second.
    try {
      std::u16string folder, viewer;
      if (pass == 1) {
        folder = baseFolder_;
      } else {
        const std::string sys = zek::GetEnvironmentString("ZEK_SYS_DATA_PATH").value_or("");
        if (sys.empty()) break;
        folder = zek::Utf8ToUtf16(sys) + u"/";
        OLECHAR value[1024] = {};
        HRESULT hr = E_FAIL;
        {
          CConfigSupportHelper helper(u"diskrw", nullptr);
          hr = helper.GetConfigString(u"WQS.VIEWER_PATH", value, 1024, u"");
        }
        // A failed lookup and an empty setting are treated alike, and both fall back to the
        // default viewer folder.
        viewer = (hr == S_OK && value[0] != 0) ? std::u16string(value) + u"/" : u"ZekWQSViewer_CDROM/";
      }
      const std::u16string binFolder = folder + viewer + u"Viewer/bin/";
      Log(__FILE_NAME__, __LINE__, 100, u"Looking for: " + binFolder + u"Version*.txt");
      const std::optional<std::string> nativeFolder = SifNativePath(binFolder);
      if (!nativeFolder || !IsFolder(*nativeFolder)) continue;
      std::optional<long long> found;
      // Case is ignored and the number is captured after "Version". "Version1.txt" gives 1,
      // "version12b.txt" gives 12, and "Version.txt" has an empty capture that is read as 0. A
      // lone sign, as in "Version-.txt", makes stoll throw, which ends this pass.
      static const std::regex kName("Version([+-]?[0-9]*).*\\.txt", std::regex::icase);
      for (const auto& entry : std::filesystem::directory_iterator(*nativeFolder)) {
        std::smatch match;
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, match, kName)) {
          found = match[1].length() ? std::stoll(match[1].str()) : 0;
          // The first matching name ends the scan. Directory order is unspecified, so the folder
          // is expected to hold one such file.
          break;
        }
      }
      if (!found) continue;
      // Another number does not end the search, so after a different version in the first pass the
      // second place is still tried.
      if (*found == 1) {
        Log(__FILE_NAME__, __LINE__, 102,
            u"Version 1 of Vandor will be used to store metadata based on " +
                std::u16string(pass == 1 ? u"current version of existing Vandor on media" : u"Vandor version on server"));
        break;
      }
    } catch (...) {
      metadataVersion_ = 1;
    }
  }
  return metadataVersion_;
}

// Fills study_ and patient_ and hands the caller an image list to free. On failure the records may
// be partly filled, and Save clears them. Exceptions from the fill steps stop here and become
// E_FAIL.
HRESULT CStudySaver::GetDicomHeaderInfo(ULONG* opnSize, tagVyKBSImageInfo** oppImageInfo) {
  Log(__FILE_NAME__, __LINE__, 101, u"Call GetDicomHeaderInfo function with StudyPK = " + Decimal(studyKey_));
  if (!opnSize || !oppImageInfo)
    return RaiseSaverError(E_INVALIDARG, u"CStudySaver::GetDicomHeaderInfo",
                           u"Invalid Parameter(s). opnSize cannot be 0, oppImageInfo cannot be NULL");
  std::lock_guard guard(SaverLock());
  *opnSize = 0;
  *oppImageInfo = nullptr;
  try {
    FillStudy();
    FillPatient();
    const HRESULT images = pSalStudy_->GetImageInfoForStudy(pSalSession_, opnSize, oppImageInfo);
    // A failed answer (or a count without its array) leaves no list behind:
    // later steps walk the list by the count.
    if (FAILED(images) || (*opnSize > 0 && *oppImageInfo == nullptr)) {
      CoTaskMemFree(*oppImageInfo);  // the entries hold no pointers
      *oppImageInfo = nullptr;
      *opnSize = 0;
    }
    // Called after the list has been reset because it may throw. If the server answers E_NOTIMPL,
    // it returns false, the count stays 0 and the study is saved without images.
    Needed(images, __FILE_NAME__, __LINE__, "Failed to GetImageInfoForStudy for studyId = " + std::to_string(studyKey_));
    Log(__FILE_NAME__, __LINE__, 100,
        u"Calling GetDicomHeaderInfo returns: nStudyPK = " + Decimal(studyKey_) + u", strPath = " +
            FieldText(targetPath_) + RecordSummary(study_, patient_));
    return S_OK;
  } catch (const std::exception& e) {
    Log(__FILE_NAME__, __LINE__, 102,
        u"ERROR: Exception during CStudySaver::GetDicomHeaderInfo call: " + zek::DecodeMediumText(e.what()));
  } catch (...) {
    Log(__FILE_NAME__, __LINE__, 102, u"ERROR: Unexpected exception during CStudySaver::GetDicomHeaderInfo call");
  }
  return E_FAIL;
}

// Takes ownership of the image list on each path. Everything is gathered into one container first,
// then the marker, StudyInf.sif, ScriptInf.sif and SessionInf.sif are written in that order. A
// file that cannot be written does not stop the ones after it, but the call then returns a
// failure.
HRESULT CStudySaver::SaveDicomHeaderInfo(ULONG inSize, tagVyKBSImageInfo* ipImageInfo) {
  Log(__FILE_NAME__, __LINE__, 101, u"Begin CStudySaver::SaveDicomHeaderInfo function.");
  std::lock_guard guard(SaverLock());
  StudyInfo* info = nullptr;
  if (!SifTryAllocRecord(&info)) {
    // The list was handed over: it goes with the failed save.
    if (ipImageInfo) {
      SifFreeElements(inSize, ipImageInfo);
      CoTaskMemFree(ipImageInfo);
    }
    return E_OUTOFMEMORY;
  }
  // Holds the pointer itself by reference, so it sees the null left by the early free after
  // StudyInf.sif is written and does not free twice. Before that point it covers an exception from
  // a fill step.
  struct ContainerGuard {
    StudyInfo*& info;
    ~ContainerGuard() {
      if (!info) return;
      MakeSifValue(info).Free();
      SifFreeMemory(&info);
    }
  } containerGuard{info};
  // The records' strings and arrays belong to the container from here on.
  std::memcpy(&info->studyInfo_, &study_, sizeof study_);
  std::memcpy(&info->patientInfo_, &patient_, sizeof patient_);
  // The copies above are shallow, so both sides point at the same strings. Zeroing the members
  // leaves the container as sole owner; without it ClearRecords in the destructor would free them
  // a second time.
  std::memset(&study_, 0, sizeof study_);
  std::memset(&patient_, 0, sizeof patient_);
  // The container frees its images by count, so a list that comes with a count of zero is not
  // stored and is released here.
  if (inSize > 0) {
    info->nII_ = inSize;
    info->pII_ = ipImageInfo;
  } else if (ipImageInfo) {
    CoTaskMemFree(ipImageInfo);
  }
  HRESULT result = S_OK;
  try {
    FillProcedureTypes(*info);
    FillBodyParts(*info);
    FillPresentations(*info);
    FillBookmarks(*info);
    const HRESULT flags = pSalStudy_->GetFlagInfo(pSalSession_, &info->nFlags_, &info->pFlags_);
    if (FAILED(flags)) {
      // As with the image list: a failed answer leaves no flags behind.
      CoTaskMemFree(info->pFlags_);  // the entries hold no pointers
      // Pointer and count are reset together before Needed gets the chance to throw, because the
      // container guard would otherwise walk and free an array that is already gone.
      info->pFlags_ = nullptr;
      info->nFlags_ = 0;
    }
    Needed(flags, __FILE_NAME__, __LINE__, "Failed to GetFlagInfo for studyId = " + std::to_string(studyKey_));
    // Placed after the procedure types, body parts, presentations, bookmarks and flags are
    // gathered, and before the first file, so those tables are in the container when it is
    // anonymised.
    if (updateController_ & kUpdateAnonymise) AnonymiseSavedRecords(*info);
    // The call requires this out-value, but nothing here depends on it; the marker step looks at
    // the returned path instead.
    char exists = 0;
    Needed(pSalStudy_->GetSeqOrderFileLocation(pSalSession_, 0, &info->seqOrderFileLocation_, &exists), __FILE_NAME__,
           __LINE__, "Failed to GetSeqOrderFileLocation for studyId = " + std::to_string(studyKey_));
    Needed(pSalStudy_->GetSequencerFileInfoForStudy(pSalSession_, &info->seqFileInfo_), __FILE_NAME__, __LINE__,
           "Failed to GetSequencerFileInfoForStudy for studyId = " + std::to_string(studyKey_));
    // The facility and source keys come from the study record, so these calls must follow the copy
    // of study_ into the container.
    FillFacility(info->studyInfo_.fkFacilityId_, info->facility_);
    FillSource(info->studyInfo_.fkSourceId_, info->source_);

    MakeStudyPathsRelative(*info);

    // Everything the files rest on is asked before the first of them is
    // written: a failed answer leaves the earlier files as they were.
    ScriptInfo script{};
    const FreedAtEnd scriptFreed{script};
    // False means the list could not be had, which is different from a study with no scripts. The
    // difference decides below whether an earlier ScriptInf.sif is kept.
    const bool scriptListHad = FillScriptInfo(script);
    MakeScriptPathsRelative(script);
    SessionInfo session{};
    const FreedAtEnd sessionFreed{session};
    // The outcome is kept until the other files are written. S_FALSE means a session file is
    // already there.
    const HRESULT sessionGathered = GatherSessionData(session);
    // A study object the server invalidated meanwhile answers every getter
    // S_FALSE with nothing; what it gave is no study to write.
    LONG id = 0;
    // Compared with S_OK and not tested with SUCCEEDED, because S_FALSE is a success code and
    // would pass. This is the last check before the first file, and the throw ends in E_FAIL.
    if (pSalStudy_->GetStudyId(pSalSession_, &id) != S_OK || id != studyKey_)
      throw std::runtime_error("The study object no longer answers study " + std::to_string(studyKey_) +
                               "; nothing is saved.\n");

    // The marker names the folder of the sequence-order file.
    const std::u16string_view seqPath = zek::FieldView(info->seqOrderFileLocation_.sFilePath_);
    // For "b12/seq.dat" the separator is at 3, the folder is "b12" and the marker is "b12.bag". An
    // empty path, a bare file name or a leading separator names no folder, so no marker is made.
    const size_t separator = std::find_if(seqPath.begin(), seqPath.end(), IsSeparator) - seqPath.begin();
    if (separator == seqPath.size() || separator == 0) {
      Log(__FILE_NAME__, __LINE__, 102, u"Failed to create marker for sequence metadata. Will continue anyway.");
    } else {
      const std::u16string folder(seqPath.substr(0, separator));
      Log(__FILE_NAME__, __LINE__, 101, u"Mark " + folder + u" as a last bag for sequence metadata");
      // The marker is optional: neither an unconvertible name nor a failed creation changes the
      // result of the save.
      if (const auto marker = SifNativePath(StudyFile((folder + u".bag").c_str()))) TouchEmpty(*marker);
    }

    if (SifSaveFile(StudyFile(u"StudyInf.sif"), *info) != SifFileResult::Ok) {
      Warn(__FILE_NAME__, __LINE__, "Could not open StudyFile for studyId = " + std::to_string(studyKey_) + " and path " +
                         NarrowString(FieldText(targetPath_)));
      result = E_FAIL;
    }
    // The container is no longer needed once StudyInf.sif has been attempted, so it is released
    // before the remaining files are written.
    MakeSifValue(info).Free();
    SifFreeMemory(&info);

    // Without its script list the earlier script file is kept; with none
    // earlier one without scripts is written.
    const std::optional<std::string> scriptFile = SifNativePath(StudyFile(u"ScriptInf.sif"));
    // An earlier file is kept just when the list is missing and that file exists. In the other
    // cases the file is written, with an empty list if nothing was gathered.
    if (!scriptListHad && scriptFile && IsFile(*scriptFile)) {
      Log(__FILE_NAME__, __LINE__, 102, u"The script list could not be had. The earlier ScriptInf.sif is kept.");
    } else if (SifSaveFile(StudyFile(u"ScriptInf.sif"), script) != SifFileResult::Ok) {
      Warn(__FILE_NAME__, __LINE__, "Could not open ScriptFile for studyId = " + std::to_string(studyKey_) + " and path " +
                         NarrowString(FieldText(targetPath_)));
      result = E_FAIL;
    }

    // S_OK from the gathering step means there is data to write. S_FALSE becomes S_OK, since an
    // existing session file is no error. A failure is passed on as it is.
    const HRESULT sessionSaved = sessionGathered == S_OK   ? WriteSessionData(session)
                                 : SUCCEEDED(sessionGathered) ? S_OK
                                                              : sessionGathered;
    if (FAILED(sessionSaved)) Warn(__FILE_NAME__, __LINE__, "SaveSessionData has failed.");
    // An earlier failure takes precedence over the session's. With the other files written, a
    // session failure such as E_NOINTERFACE is still what the caller gets.
    if (result == S_OK) result = sessionSaved;
  } catch (const std::exception& e) {
    Log(__FILE_NAME__, __LINE__, 102,
        u"ERROR: Exception during CStudySaver::SaveDicomHeaderInfo call: " + zek::DecodeMediumText(e.what()));
    return E_FAIL;
  } catch (...) {
    Log(__FILE_NAME__, __LINE__, 102, u"ERROR: Unexpected exception during CStudySaver::SaveDicomHeaderInfo call");
    return E_FAIL;
  }
  Log(__FILE_NAME__, __LINE__, 101, u"End CStudySaver::SaveDicomHeaderInfo function.");
  return result;
}

// Runs the two session steps back to back. SaveDicomHeaderInfo calls them separately instead, so
// that gathering comes before its first write and writing after its last.
HRESULT CStudySaver::SaveSessionData() {
  SessionInfo session{};
  const FreedAtEnd sessionFreed{session};
  const HRESULT gathered = GatherSessionData(session);
  if (gathered != S_OK) return SUCCEEDED(gathered) ? S_OK : gathered;
  return WriteSessionData(session);
}

// Returns S_OK with the session filled, S_FALSE with it untouched when the file already exists, or
// a failure code. It writes nothing, and the caller frees the contents.
HRESULT CStudySaver::GatherSessionData(SessionInfo& session) {
  if (!pSalServer_) {
    Log(__FILE_NAME__, __LINE__, 102, u"ERROR: Couldn't save SessionData. pSalServer_ cannot be NULL");
    return E_POINTER;
  }
  if (!pSalSession_) {
    Log(__FILE_NAME__, __LINE__, 102, u"ERROR: Couldn't save SessionData. pSalSession_ cannot be NULL");
    return E_POINTER;
  }
  // The session file lies in the base folder, beside the study folders, so studies saved there
  // share it. The first save creates it and later ones leave it as it is.
  const std::optional<std::string> native = SifNativePath(baseFolder_ + u"SessionInf.sif");
  if (native && Exists(*native)) {
    Log(__FILE_NAME__, __LINE__, 101, u"File SessionInf.sif already exist.");
    return S_FALSE;
  }
  // The query tests that the server offers this interface. The pointer is not passed on, and
  // CComPtr releases it when the function returns.
  ATL::CComPtr<IVyKSalInterfaceConfiguration> configuration;
  if (FAILED(pSalServer_->QueryInterface(__uuidof(IVyKSalInterfaceConfiguration),
                                         reinterpret_cast<void**>(&configuration))) ||
      !configuration) {
    Log(__FILE_NAME__, __LINE__, 102, u"ERROR: Couldn't save SessionData. QueryInterface to IVyKSalInterfaceConfiguration failed");
    return E_NOINTERFACE;
  }
  getSessionInfo(session);
  return S_OK;
}

HRESULT CStudySaver::WriteSessionData(const SessionInfo& session) {
  if (SifSaveFile(baseFolder_ + u"SessionInf.sif", session) != SifFileResult::Ok) {
    Warn(__FILE_NAME__, __LINE__, "Could not open SessionFile.");
    return E_FAIL;
  }
  return S_OK;
}

HRESULT RunSaveMetadata(LONG nStudyPK, const char16_t* strPath, LONG nUpdateController,
                        SaveMetadataLogCallback callback, IVyKSalStudy* pSalStudy, IVyKSalSession* pSalSession,
                        IVyKSalServer* pSalServer) {
  // No exception leaves this function; one that gets this far becomes E_FAIL. The saver is local
  // to the block, so its destructor frees any remaining records on each way out.
  try {
    // The callback belongs to this call's saver: concurrent saves each log to
    // their own caller.
    CStudySaver saver(callback);
    // Reported before Save checks the arguments, so the log shows the values as the caller gave
    // them, including update bits that Save later drops.
    if (callback) {
      const std::u16string line = u"Started SaveMetadata for study with ID = " + Decimal(nStudyPK) + u", Path = " +
                                  FieldText(strPath) + u", UpdateController = " + Decimal(nUpdateController);
      callback(__FILE_NAME__, __LINE__, 102, line.c_str());
    }
    return saver.Save(nStudyPK, strPath, nUpdateController, pSalStudy, pSalSession, pSalServer);
  } catch (...) {
    return E_FAIL;
  }
}
