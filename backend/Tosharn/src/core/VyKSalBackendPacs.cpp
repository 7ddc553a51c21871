/*
 * Answers study requests over COM for a disc that is only read: arguments are checked, then the
 * request goes to the study loader or gets a fixed answer. FinalConstruct creates that loader and
 * has to succeed first, because the forwarding methods use m_loader without testing it. A rejected
 * argument goes through Invalid, which reports it and supplies the HRESULT that the method
 * returns. Some forwarded requests also run inside Timed, which traces their duration. Requests
 * that would change a study validate their arguments and store nothing, and several others end in
 * E_NOTIMPL.
 */
#include <Tosharn/BackendClasses.h>

#include <framework/create_running.h>
#include <framework/util.h>

#include <cstring>
#include <string>

#include <Tosharn/Report.h>

namespace {

// kM1 and kM3 differ in the case of one letter, and kM4 and kM5 put the same rule in other words.
// Which one a method uses shows in the error text its caller gets, so merging them would change
// reported messages.
constexpr const char16_t* kM1 = u"Invalid Parameter inStudyId. Must be greater than zero.";
constexpr const char16_t* kM2 = u"Invalid Parameter(s).";
constexpr const char16_t* kM3 = u"Invalid parameter inStudyId. Must be greater than zero.";
constexpr const char16_t* kM4 = u"Invalid argument inStudyId. Should be greater than zero.";
constexpr const char16_t* kM5 = u"Study Id is invalid. Must be greater than 0.";
constexpr const char16_t* kM6 = u"Missing FilePath. A file path cannot be NULL.";
constexpr const char16_t* kM7 = u"Invalid Parameter ibstrPrefix. Null pointer or empty string.";
constexpr const char16_t* kM8 = u"Invalid Parameter ibstrExtension. Null pointer or empty string.";
constexpr const char16_t* kM9 =
    u"  Invalid argument index and/or count. inFrom should be > 0. iornCount should be >= 0.";

// A failed check: traced, raised with the interface's IID, returned.
HRESULT Invalid(const char16_t* method, const char16_t* text, HRESULT hr = E_INVALIDARG) {
  // The caller passes the bare method name: u"CloseStudy" is reported as
  // "CVyKSalBackendPacs::CloseStudy". The string is a local, so it lives until ReportError has
  // returned.
  const std::u16string source = std::u16string(u"CVyKSalBackendPacs::") + method;
  return tosharn::ReportError(hr, __uuidof(IVyKSalBackendPacs), source.c_str(), text);
}

// Calls the loader and traces how long it took, whatever it answered.
template <class Call>
HRESULT Timed(const char16_t* format, LONG studyId, Call call) {
  // The format must take the study id as %d and then the seconds as a floating-point value, in
  // that order. The HRESULT of the call is passed through unchanged.
  LARGE_INTEGER frequency{}, start{};
  // A frequency of 0 is ruled out here because it is the divisor below. If the counter cannot be
  // used, the call still runs and 0 seconds are traced.
  const bool counter = QueryPerformanceFrequency(&frequency) && frequency.QuadPart != 0 &&
                       QueryPerformanceCounter(&start);
  // Runs exactly once whether or not the time can be measured. The lambdas passed in capture by
  // reference, which works because they are called before the method that made them returns.
  const HRESULT hr = call();
  double seconds = 0;
  if (counter) {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    // Ticks divided by ticks per second: 25,000 ticks at a frequency of 10,000,000 give 0.0025
    // seconds. Both are converted to double first, as an integer division would give 0 here.
    seconds = static_cast<double>(now.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
  }
  tosharn::TraceLine(eCatService, format, static_cast<int>(studyId), seconds);
  return hr;
}

// The checks the miscellaneous-file requests share, in their order.
HRESULT CheckMiscFile(const char16_t* method, LONG inStudyId, BSTR ibstrPrefix, BSTR ibstrExtension, void* out,
                      const char16_t* outText) {
  // The first failing check decides the message, so a call with a bad id and an empty prefix
  // reports the id. The output comes in as void* and is just tested for null; clearing it is left
  // to the caller, which knows its type.
  if (inStudyId <= 0) return Invalid(method, kM1);
  if (util::IsEmptyBstr(ibstrPrefix)) return Invalid(method, kM7);
  if (util::IsEmptyBstr(ibstrExtension)) return Invalid(method, kM8);
  if (out == nullptr) return Invalid(method, outText);
  return S_OK;
}

// The checks of an id range request (presentation and bookmark ids).
HRESULT CheckIdRange(const char16_t* method, LONG inStudyId, LONG inFrom, LONG* iopnCount, GUID** oppIds,
                     const char16_t* idsText) {
  // The checks come before the writes below, so a rejected request leaves the caller's count and
  // pointer as they were.
  if (inStudyId <= 0) return Invalid(method, kM1);
  if (inFrom < 0 || iopnCount == nullptr || *iopnCount <= 0) return Invalid(method, kM9);
  if (oppIds == nullptr) return Invalid(method, idsText);
  *oppIds = nullptr;
  *iopnCount = 0;
  return S_OK;
}

}  // namespace

// The table ends with a null pair, which marks its end for whoever walks it. It is static, so the
// returned pointer stays valid after the call. The lambda casts straight from void*, so the
// pointer handed to it must have been made from a CVyKSalBackendPacs*; a pointer to another base
// could give a wrong address for m_events.
const PublisherEntry* CVyKSalBackendPacs::GetPublisherTable() {
  static const PublisherEntry table[] = {
      {&__uuidof(IVyKSalBackendPacsEvents),
       [](void* object) -> CEventSourceBase* { return &static_cast<CVyKSalBackendPacs*>(object)->m_events; }},
      {nullptr, nullptr},
  };
  return table;
}

// Construction is delegated to CVyKSalBackendPacsObject, so that type and not this class is what
// gets instantiated.
HRESULT WINAPI CVyKSalBackendPacs::_CreatorClass::CreateInstance(void* pv, REFIID riid, void** ppv) {
  return CVyKSalBackendPacsObject::CreateInstance(pv, riid, ppv);
}

// The loader is written straight into the smart pointer's raw member, so m_loader must be empty at
// this point. Whatever error the creation gave, the caller gets E_FAIL and the trace carries no
// code.
HRESULT CVyKSalBackendPacs::FinalConstruct() {
  if (FAILED(framework::CreateRunningInstance(__uuidof(VyKStudyLoader), &m_loader.p))) {
    tosharn::TraceLine(eCatError, u"%s:  Failed to create StudyLoader.", u"CVyKSalBackendPacs::FinalConstruct");
    return E_FAIL;
  }
  return S_OK;
}

// S_OK for this one interface matches the IID that Invalid attaches to its errors, which is how a
// COM client knows that the error information belongs to the call it made.
STDMETHODIMP CVyKSalBackendPacs::InterfaceSupportsErrorInfo(REFIID riid) {
  return IsEqualGUID(riid, __uuidof(IVyKSalBackendPacs)) ? S_OK : S_FALSE;
}

STDMETHODIMP CVyKSalBackendPacs::OpenStudy(int inStudyId, int inUserId, char, char, char,
                                           StudyOpenStatusEnum* oeOpenStatus) {
  // Unlike most checks here, this one returns E_FAIL instead of the default E_INVALIDARG, and one
  // text covers all three arguments. On failure the status is left unwritten.
  if (inStudyId <= 0 || inUserId <= 0 || oeOpenStatus == nullptr) return Invalid(u"OpenStudy", kM2, E_FAIL);
  // A study on the disc is always open for reading.
  *oeOpenStatus = eForReading;
  return S_OK;
}

STDMETHODIMP CVyKSalBackendPacs::SetBackendTraceLevel() { return S_OK; }

// Nothing was recorded when the study was opened, so there is nothing to undo: any positive id
// succeeds, whether or not it was opened before.
STDMETHODIMP CVyKSalBackendPacs::CloseStudy(int inStudyId) {
  if (inStudyId <= 0) return Invalid(u"CloseStudy", u"Invalid Parameter.");
  return S_OK;
}

STDMETHODIMP CVyKSalBackendPacs::GetImageInfoForStudy(int inStudyId, char, ULONG* opnSize,
                                                      tagVyKBSImageInfo** oppImageInfo) {
  // The outputs are cleared after this check and before the loader runs, so a loader that fails
  // without writing them leaves an empty result and not the caller's old values.
  if (inStudyId < 1 || opnSize == nullptr || oppImageInfo == nullptr) return Invalid(u"GetImageInfoForStudy", kM2);
  *opnSize = 0;
  *oppImageInfo = nullptr;
  return Timed(u"CVyKSalBackendPacs::GetImageInfoForStudy: Total Retrieving Image Information for study %d took "
               u"%.4f seconds.",
               inStudyId, [&] { return m_loader->GetImageInfoForStudy(inStudyId, opnSize, oppImageInfo); });
}

STDMETHODIMP CVyKSalBackendPacs::GetSequencerFileInfoForStudy(int inStudyId,
                                                              tagVyKBSSequencerFileInfo* opSeqFileInfo) {
  // The structure is not cleared here; the loader receives it with whatever the caller had in it.
  if (inStudyId < 1 || opSeqFileInfo == nullptr) return Invalid(u"GetSequencerFileInfoForStudy", kM2);
  return Timed(u"CVyKSalBackendPacs::GetSequencerFileInfoForStudy: Retrieving Sequence File Information for study "
               u"%d took %.4f seconds.",
               inStudyId, [&] { return m_loader->GetSequencerFileInfoForStudy(inStudyId, opSeqFileInfo); });
}

STDMETHODIMP CVyKSalBackendPacs::LockStudy(int inStudyId, int inUserId) {
  if (inStudyId <= 0) return Invalid(u"LockStudy", kM1);
  if (inUserId <= 0) return Invalid(u"LockStudy", u"Invalid Parameter inUserId. Must be greater than zero.");
  // S_FALSE is a success code: SUCCEEDED() is true for it, so a caller that needs to know whether
  // it holds a lock must compare with S_OK.
  return S_FALSE;  // no lock is taken, none is held
}

STDMETHODIMP CVyKSalBackendPacs::GetFlagInfoForStudy(LONG inStudyId, ULONG* opnCount, tagBSImgId** oppImgs) {
  // This method's source has always carried a leading blank.
  if (inStudyId <= 0) return Invalid(u" GetFlagInfoForStudy", kM1);
  if (opnCount == nullptr || oppImgs == nullptr)
    return Invalid(u" GetFlagInfoForStudy", u"Invalid Parameter(s).  Parameters cannot be NULL");
  // Count and array pointer go to the loader as the caller passed them, without being reset first.
  return m_loader->GetFlagInfoForStudy(inStudyId, opnCount, oppImgs);
}

// The image id and the flag value are unnamed because they are ignored: any positive study id gets
// S_OK and no flag changes.
STDMETHODIMP CVyKSalBackendPacs::SetFlagStatus(LONG inStudyId, tagBSImgId, char) {
  if (inStudyId <= 0) return Invalid(u" SetFlagStatus", kM1);
  return S_OK;
}

STDMETHODIMP CVyKSalBackendPacs::GetStudyPresentationIds(LONG inStudyId, LONG inFrom, LONG* iopnCount,
                                                         GUID** oppStudyPresentationIds) {
  const HRESULT hr = CheckIdRange(u"GetStudyPresentationIds", inStudyId, inFrom, iopnCount, oppStudyPresentationIds,
                                  u"Invalid Parameter. oppStudyPresentationIds cannot be NULL.");
  // The loader is reached just when the shared checks pass; their error has been reported already,
  // so it is returned as it is.
  if (FAILED(hr)) return hr;
  return m_loader->GetStudyPresentationIds(inStudyId, inFrom, iopnCount, oppStudyPresentationIds);
}

STDMETHODIMP CVyKSalBackendPacs::GetStudyPresentationCount(LONG inStudyId, LONG* opnCount) {
  if (inStudyId <= 0) return Invalid(u"GetStudyPresentationCount", kM1);
  // The count is set to 0 after this check, so it has a defined value even if the loader fails
  // before writing one.
  if (opnCount == nullptr) return Invalid(u"GetStudyPresentationCount", u"Invalid Parameter. opnCount cannot be NULL.");
  *opnCount = 0;
  return m_loader->GetStudyPresentationCount(inStudyId, opnCount);
}

STDMETHODIMP CVyKSalBackendPacs::GetStudyPresentation(LONG inStudyId, GUID iStudyPresentationId,
                                                      tagStudyPresentationInfo** oppStudyPresentationInfo) {
  if (inStudyId <= 0) return Invalid(u"GetStudyPresentation", kM1);
  // Once this check passes the pointer is nulled before the loader is asked, so a caller that
  // frees it after a failure does not free a stale address.
  if (oppStudyPresentationInfo == nullptr)
    return Invalid(u"GetStudyPresentation", u"Invalid Parameter. oppStudyPresentationInfo cannot be NULL.");
  *oppStudyPresentationInfo = nullptr;
  return m_loader->GetStudyPresentation(inStudyId, iStudyPresentationId, oppStudyPresentationInfo);
}

// The presentation is passed by value and dropped. S_OK means that the study id was acceptable,
// not that anything was stored.
STDMETHODIMP CVyKSalBackendPacs::AddStudyPresentation(LONG inStudyId, tagStudyPresentationInfo) {
  if (inStudyId <= 0) return Invalid(u"AddStudyPresentation", kM1);
  return S_OK;
}

STDMETHODIMP CVyKSalBackendPacs::GetBookmarkIds(LONG inStudyId, LONG inFrom, LONG* iopnCount, GUID** oppBookmarkIds) {
  const HRESULT hr = CheckIdRange(u"GetBookmarkIds", inStudyId, inFrom, iopnCount, oppBookmarkIds,
                                  u"Invalid Parameter. oppBookmarkIds cannot be NULL.");
  // On success the helper returns S_OK, so FAILED is enough here; a rejected request is returned
  // before Timed and leaves no timing trace.
  if (FAILED(hr)) return hr;
  return Timed(u"CVyKSalBackendPacs::GetBookmarkIds: Retrieving Bookmark Ids for study %d took %.4f seconds.",
               inStudyId, [&] { return m_loader->GetBookmarkIds(inStudyId, inFrom, iopnCount, oppBookmarkIds); });
}

STDMETHODIMP CVyKSalBackendPacs::GetBookmarkCount(LONG inStudyId, LONG* opnCount) {
  if (inStudyId <= 0) return Invalid(u"GetBookmarkCount", kM1);
  if (opnCount == nullptr) return Invalid(u"GetBookmarkCount", u"Invalid Parameter. opnCount cannot be NULL.");
  *opnCount = 0;
  // The trace is written for failed look-ups too, so a line with a duration does not show that a
  // count was found.
  return Timed(u"CVyKSalBackendPacs::GetBookmarkCount: Retrieving Bookmark Count for study %d took %.4f seconds.",
               inStudyId, [&] { return m_loader->GetBookmarkCount(inStudyId, opnCount); });
}

STDMETHODIMP CVyKSalBackendPacs::GetBookmark(LONG inStudyId, GUID iBookmarkId, tagBookmarkAttributes** oppBookmark) {
  if (inStudyId <= 0) return Invalid(u"GetBookmark", kM1);
  if (oppBookmark == nullptr) return Invalid(u"GetBookmark", u"Invalid Parameter. oppBookmark cannot be NULL.");
  *oppBookmark = nullptr;
  // The bookmark id is handed on unchecked; what an unknown id gives is the loader's answer,
  // returned as it is.
  return m_loader->GetBookmark(inStudyId, iBookmarkId, oppBookmark);
}

// Like AddStudyPresentation, this validates the study id, ignores the data and reports success.
STDMETHODIMP CVyKSalBackendPacs::AddBookmark(LONG inStudyId, tagBookmarkAttributes) {
  if (inStudyId <= 0) return Invalid(u"AddBookmark", kM1);
  return S_OK;
}

STDMETHODIMP CVyKSalBackendPacs::GetFileName(LONG inStudyId, tagEKalvornFileType, tagBSFileExInfo* opFileInfo) {
  if (inStudyId <= 0) return Invalid(u"GetFileName", kM1);
  if (opFileInfo == nullptr) return Invalid(u"GetFileName", u"Invalid Parameter. opFileInfo cannot be NULL.");
  // The whole structure is overwritten, and whatever it held is not released, so a caller reusing
  // one must free its contents first.
  std::memset(opFileInfo, 0, sizeof *opFileInfo);  // no file of any kind has a name on the disc
  return S_OK;
}

// The flag is preset to FALSE before the loader is asked, so it reads as "no file" unless the
// loader sets it. The unnamed char argument has no effect, and opFileInfo is passed on uncleared.
STDMETHODIMP CVyKSalBackendPacs::GetSeqOrderFileLocation(LONG inStudyId, char, tagBSFileExInfo* opFileInfo,
                                                         char* obFileExists) {
  if (inStudyId <= 0) return Invalid(u"GetSeqOrderFileLocation", kM1);
  if (opFileInfo == nullptr || obFileExists == nullptr)
    return Invalid(u"GetSeqOrderFileLocation",
                   u"Invalid Parameter(s). opFileInfo cannot be NULL. obFileExists cannot be NULL");
  *obFileExists = FALSE;
  return m_loader->GetSeqOrderFileLocation(inStudyId, opFileInfo, obFileExists);
}

// The study id is unnamed and unchecked, so even 0 or a negative id gets the empty answer: size 0,
// a null array and a FALSE flag, with S_OK.
STDMETHODIMP CVyKSalBackendPacs::GetCADSRFileLocation(LONG, char, ULONG* opnSize, tagVyKBSCadSRInfo** oppCadSRInfo,
                                                      char* obFileExists) {
  if (opnSize == nullptr || oppCadSRInfo == nullptr || obFileExists == nullptr)
    return Invalid(u"GetCADSRFileLocation", u"Invalid in-out parameters.");
  *opnSize = 0;
  *oppCadSRInfo = nullptr;
  *obFileExists = FALSE;
  return S_OK;
}

// A valid request gets FALSE for any study, which agrees with GetNewImageInfoForStudy returning an
// empty list.
STDMETHODIMP CVyKSalBackendPacs::CheckStudyForNewImages(LONG inStudyId, char* opHasNewImages) {
  if (inStudyId <= 0) return Invalid(u"CheckStudyForNewImages", kM4);
  if (opHasNewImages == nullptr)
    return Invalid(u"CheckStudyForNewImages", u"Invalid argument opHasNewImages. Null pointer.");
  *opHasNewImages = FALSE;
  return S_OK;
}

// Returns without touching any output or reporting an error, so the caller's variables keep their
// earlier values.
STDMETHODIMP CVyKSalBackendPacs::CheckStudyForNewCadSR(LONG, char*, ULONG*, tagVyKBSCadSRInfo**) { return E_NOTIMPL; }

STDMETHODIMP CVyKSalBackendPacs::GetNewImageInfoForStudy(LONG inStudyId, ULONG* opnSize,
                                                         tagVyKBSImageInfo** oppImageInfo) {
  if (inStudyId <= 0) return Invalid(u"GetNewImageInfoForStudy", kM4);
  // The pointers are checked one at a time and the size is zeroed between the two checks, so a
  // call with a null oppImageInfo fails but still leaves the size at 0.
  if (opnSize == nullptr) return Invalid(u"GetNewImageInfoForStudy", u"Invalid argument opnSize. Null pointer.");
  *opnSize = 0;
  if (oppImageInfo == nullptr)
    return Invalid(u"GetNewImageInfoForStudy", u"Invalid argument oppImageInfo. Null pointer.");
  *oppImageInfo = nullptr;
  return S_OK;
}

// S_OK comes with a null string, so a caller must test the string itself and not rely on the
// HRESULT to know that it has a UID.
STDMETHODIMP CVyKSalBackendPacs::CreateDICOMUid(tagVyKSalDICOMObjectType, BSTR* opbstrUID) {
  if (opbstrUID == nullptr) return Invalid(u"CreateDICOMUid", u"Invalid Parameter. opbstrUID cannot be NULL.");
  *opbstrUID = nullptr;  // no UID is made on the disc
  return S_OK;
}

STDMETHODIMP CVyKSalBackendPacs::AddImage(LONG inStudyId, BSTR ibstrFilePath, BSTR ibstrSeriesUID,
                                          BSTR ibstrImageUID, int, int) {
  if (inStudyId <= 0) return Invalid(u"AddImage", kM5);
  if (util::IsEmptyBstr(ibstrFilePath)) return Invalid(u"AddImage", kM6);
  // One empty UID is enough to fail, and the same text is reported whichever of the two it was.
  if (util::IsEmptyBstr(ibstrSeriesUID) || util::IsEmptyBstr(ibstrImageUID))
    return Invalid(u"AddImage", u"Nethier Series UID nor Image UID can be NULL.");
  // The image is not added anywhere; the path is checked for being non-empty, not for naming an
  // existing file.
  return S_OK;
}

STDMETHODIMP CVyKSalBackendPacs::GetMiscFileName(LONG inStudyId, BSTR ibstrPrefix, BSTR ibstrExtension,
                                                 tagBSFileExInfo* opFileInfo) {
  const HRESULT hr = CheckMiscFile(u"GetMiscFileName", inStudyId, ibstrPrefix, ibstrExtension, opFileInfo,
                                   u"Invalid Parameter opFileInfo. Null pointer.");
  // Past this point opFileInfo is known to be non-null, which the memset below depends on.
  if (FAILED(hr)) return hr;
  std::memset(opFileInfo, 0, sizeof *opFileInfo);
  return S_OK;
}

STDMETHODIMP CVyKSalBackendPacs::GetMiscEntriesCount(LONG inStudyId, BSTR ibstrPrefix, BSTR ibstrExtension,
                                                     LONG* opCount) {
  const HRESULT hr = CheckMiscFile(u"GetMiscEntriesCount", inStudyId, ibstrPrefix, ibstrExtension, opCount,
                                   u"Invalid Parameter opCount. Null pointer.");
  // The count may be written just after this return, because the helper is what proved opCount to
  // be non-null.
  if (FAILED(hr)) return hr;
  *opCount = 0;
  return S_OK;
}

STDMETHODIMP CVyKSalBackendPacs::AddMiscEntry(LONG inStudyId, BSTR ibstrPathAndFileName, LONG inCount,
                                              tagVyKPacsDictionaryEntry* ipDictionaryEntries) {
  if (inStudyId <= 0) return Invalid(u"AddMiscEntry", kM3);
  if (util::IsEmptyBstr(ibstrPathAndFileName))
    return Invalid(u"AddMiscEntry", u"Invalid parameter ibstrPathAndFileName. Null pointer or empty string.");
  // The count is tested before the array, so a count of 0 with a null array is reported as a bad
  // count. A positive count with a null array reaches the check after this one.
  if (inCount <= 0) return Invalid(u"AddMiscEntry", u"Invalid parameter inCount. Must be greater than zero.");
  if (ipDictionaryEntries == nullptr)
    return Invalid(u"AddMiscEntry", u"Invalid parameter ipDictionaryEntries. Null pointer.");
  return S_OK;
}

// Succeeds without deleting anything. The path is not looked up, so a name that does not exist
// also gets S_OK.
STDMETHODIMP CVyKSalBackendPacs::DeleteMiscFile(LONG inStudyId, BSTR ibstrPathAndFileName) {
  if (inStudyId <= 0) return Invalid(u"DeleteMiscFile", kM3);
  if (util::IsEmptyBstr(ibstrPathAndFileName))
    return Invalid(u"DeleteMiscFile", u"Invalid parameter ibstrPathAndFileName. Null pointer or empty string.");
  return S_OK;
}

// Shared by GetMiscEntries and GetMiscEntries2, with the method name passed in so that the error
// names the right one. Besides checking, it sets the two outputs to the empty result, which is why
// GetMiscEntries needs no further step.
HRESULT CVyKSalBackendPacs::CheckMiscEntries(const char16_t* method, LONG inStudyId, BSTR ibstrPrefix,
                                             BSTR ibstrExtension, LONG inSearchCount,
                                             tagVyKPacsDictionaryEntry* ipSearchDictionaryEntries, LONG inReadCount,
                                             BSTR* ipReadKeys, LONG* opReturnedCount,
                                             tagVyKMiscEntry** oppReturnedMiscEntries) {
  if (inStudyId <= 0) return Invalid(method, kM3);
  if (util::IsEmptyBstr(ibstrPrefix)) return Invalid(method, kM7);
  if (util::IsEmptyBstr(ibstrExtension)) return Invalid(method, kM8);
  // A null array is rejected just when its count is positive. A search count of 0 with null
  // entries passes, as does a negative count, and the same holds for the read keys below.
  if (inSearchCount > 0 && ipSearchDictionaryEntries == nullptr)
    return Invalid(method, u"Invalid parameter ipSearchDictionaryEntries. Null pointer.");
  if (inReadCount > 0 && ipReadKeys == nullptr) return Invalid(method, u"Invalid parameter ipReadKeys. Null pointer.");
  // The count is zeroed before the entries pointer is tested, so a call that fails on that pointer
  // has already had its count reset.
  if (opReturnedCount == nullptr) return Invalid(method, u"Invalid parameter opReturnedCount. Null pointer.");
  *opReturnedCount = 0;
  if (oppReturnedMiscEntries == nullptr)
    return Invalid(method, u"Invalid parameter oppReturnedMiscEntries. Null pointer.");
  *oppReturnedMiscEntries = nullptr;
  return S_OK;
}

STDMETHODIMP CVyKSalBackendPacs::GetMiscEntries(LONG inStudyId, BSTR ibstrPrefix, BSTR ibstrExtension,
                                                LONG inSearchCount, tagVyKPacsDictionaryEntry* ipSearchDictionaryEntries,
                                                LONG inReadCount, BSTR* ipReadKeys, LONG* opReturnedCount,
                                                tagVyKMiscEntry** oppReturnedMiscEntries) {
  // S_OK from the check is the complete answer: no entries and a null array. The search and read
  // arguments are validated but select nothing.
  return CheckMiscEntries(u"GetMiscEntries", inStudyId, ibstrPrefix, ibstrExtension, inSearchCount,
                          ipSearchDictionaryEntries, inReadCount, ipReadKeys, opReturnedCount, oppReturnedMiscEntries);
}

STDMETHODIMP CVyKSalBackendPacs::DeleteImage(LONG inStudyId, BSTR ibstrFilePath, char) {
  if (inStudyId <= 0) return Invalid(u"DeleteImage", kM5);
  // The unnamed flag is not looked at, and past this check the method reports success with the
  // image left where it is.
  if (util::IsEmptyBstr(ibstrFilePath)) return Invalid(u"DeleteImage", kM6);
  return S_OK;
}

STDMETHODIMP CVyKSalBackendPacs::GetOpenStudyIds(ULONG* opnCount, LONG** oppnStudyIds) {
  // Both pointers are needed even though the answer is fixed: it is an empty list, with no regard
  // to earlier OpenStudy calls, since those are not recorded.
  if (opnCount == nullptr || oppnStudyIds == nullptr)
    return Invalid(u"GetOpenStudyIds", u"opnCount and oppnStudyIds cannot be NULL.");
  *opnCount = 0;
  *oppnStudyIds = nullptr;
  return S_OK;
}

STDMETHODIMP CVyKSalBackendPacs::OpenStudy2(int inStudyId, int inUserId, ULONG, StudyOpenStatusEnum* oeOpenStatus,
                                            ULONG* opnAdditionalInfo) {
  // Follows the same rule as OpenStudy: E_FAIL with one shared text, and no output written. The
  // unnamed ULONG argument is ignored.
  if (inStudyId <= 0 || inUserId <= 0 || oeOpenStatus == nullptr) return Invalid(u"OpenStudy2", kM2, E_FAIL);
  *oeOpenStatus = eForReading;
  // The additional information is optional: a caller that passes none gets none.
  if (opnAdditionalInfo) *opnAdditionalInfo = 0;
  return S_OK;
}

STDMETHODIMP CVyKSalBackendPacs::HasStudyWriteLock(LONG inStudyId, char* opbHasWriteLock) {
  if (inStudyId <= 0) return Invalid(u"HasStudyWriteLock", kM4);
  if (opbHasWriteLock == nullptr)
    return Invalid(u"HasStudyWriteLock", u"Invalid argument opbHasWriteLock. Null pointer.");
  // The arguments are still validated first, so a bad id gives E_INVALIDARG, while a good one
  // gives E_NOTIMPL with the flag left unwritten.
  return E_NOTIMPL;
}

STDMETHODIMP CVyKSalBackendPacs::GetMiscEntries2(LONG inStudyId, BSTR ibstrPrefix, BSTR ibstrExtension,
                                                 LONG inSearchCount,
                                                 tagVyKPacsDictionaryEntry* ipSearchDictionaryEntries,
                                                 LONG inReadCount, BSTR* ipReadKeys, LONG* opReturnedCount,
                                                 tagVyKMiscEntry** oppReturnedMiscEntries, DATE** oppCreationTimes) {
  const HRESULT hr =
      CheckMiscEntries(u"GetMiscEntries2", inStudyId, ibstrPrefix, ibstrExtension, inSearchCount,
                       ipSearchDictionaryEntries, inReadCount, ipReadKeys, opReturnedCount, oppReturnedMiscEntries);
  // The helper's S_OK just lets the method go on here; unlike in GetMiscEntries it is not the
  // final answer.
  if (FAILED(hr)) return hr;
  // Tested last, after the helper has cleared the other two outputs, so a null oppCreationTimes
  // still leaves the count at 0 and the entries null.
  if (oppCreationTimes == nullptr)
    return Invalid(u"GetMiscEntries2", u"Invalid parameter oppCreationTimes. Null pointer.");
  *oppCreationTimes = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP CVyKSalBackendPacs::GetImageInfoForStudy3(int inStudyId, ULONG* opnSize,
                                                       tagVyKBSImageInfo3** oppImageInfo) {
  if (inStudyId <= 0 || opnSize == nullptr || oppImageInfo == nullptr) return Invalid(u"GetImageInfoForStudy3", kM2);
  *opnSize = 0;
  *oppImageInfo = nullptr;
  // The outputs are cleared although the call fails, so a caller that ignores the HRESULT finds an
  // empty list and not leftovers.
  return E_NOTIMPL;
}

STDMETHODIMP CVyKSalBackendPacs::HasLocalCopy(LONG inStudyId, char* opbHasLocalCopy) {
  if (inStudyId <= 0 || opbHasLocalCopy == nullptr) return Invalid(u"HasLocalCopy", kM2);
  *opbHasLocalCopy = TRUE;
  // The flag is written before this failure code is returned, so a caller that tests the HRESULT
  // first will not get to use it.
  return E_NOTIMPL;
}

STDMETHODIMP CVyKSalBackendPacs::GetVersionInfo(BSTR* opVersionMajor, BSTR* opVersionMinor, BSTR* opBuild) {
  // All three pointers are tested together before the chained assignment writes through them, so
  // either all three strings become null or none is touched.
  if (opVersionMajor == nullptr || opVersionMinor == nullptr || opBuild == nullptr)
    return Invalid(u"GetVersionInfo", u"Invalid argument(s).");
  *opVersionMajor = *opVersionMinor = *opBuild = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP CVyKSalBackendPacs::GetFullVersionInfo(BSTR* opVersionMajorMinorBuild) {
  // A null pointer is tolerated here, unlike in GetVersionInfo: the answer is E_NOTIMPL either way
  // and no error is reported.
  if (opVersionMajorMinorBuild) *opVersionMajorMinorBuild = nullptr;
  return E_NOTIMPL;
}

// These two have no argument checks, so even an id of 0 gives E_NOTIMPL and not E_INVALIDARG, and
// nothing is traced.
STDMETHODIMP CVyKSalBackendPacs::LockReportingForUser(LONG, LONG) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalBackendPacs::UnlockReportingForUser(LONG, LONG) { return E_NOTIMPL; }
