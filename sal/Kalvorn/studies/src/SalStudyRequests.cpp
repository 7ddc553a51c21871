// The study's data requests: each one forwards to the back end with the study
// id in front of the caller's arguments and hands the answer up unchanged.
#include <Kalvorn/SalStudy.h>

#include <framework/util.h>
#include <objbase.h>
#include <win32/field.h>

#include <string>

using kalvorn::ReportA;
using kalvorn::ReportW;
using kalvorn::TraceW;

namespace {
// These texts are passed to ReportW where its format string goes, with no values behind them, so a
// percent sign added to one would be read as a placeholder.
constexpr const char16_t* kInvalidArguments = u"Invalid argument(s).";
constexpr const char16_t* kNullParameters = u"Invalid argument(s).  NULL Parameters not allowed.";
constexpr const char16_t* kSessionCanBeNull = u"Invalid argument. ipUserSession can be NULL.";
constexpr const char16_t* kSessionPointer = u"Invalid pointer ipUserSession. Null pointer.";
constexpr const char16_t* kPrefix = u"Invalid Parameter ibstrPrefix. Null pointer or empty string.";
constexpr const char16_t* kExtension = u"Invalid Parameter ibstrExtension. Null pointer or empty string.";
constexpr const char16_t* kPath = u"Invalid parameter ibstrPathAndFileName. Null pointer or empty string.";

// Null is tested first because the second test reads text[0]. Only the first character counts, so
// a BSTR of some length that begins with a zero character is also treated as empty.
bool NonEmpty(BSTR text) { return text != nullptr && text[0] != 0; }
}  // namespace

// Joins two adjacent string literals at compile time, so m must itself be a u"" literal; a
// variable or a __func__ style name will not compile here.
#define STUDY_SOURCE(m) u"CVyKSalStudy::" m

// The forwarding pattern: `test` holds every argument test (true when all pass),
// `clear` empties the outs, `call` is the back-end call under the object lock.
namespace {
// Shared body of the plain requests. The public methods test their own pointers before coming
// here, so `valid` carries just the study's IsValid() result. An invalid study gives S_FALSE, a
// missing back end gives E_POINTER without a report, and otherwise the result of `call` is
// returned as it came. The lambdas passed as `call` capture by reference, which works because they
// run before this function returns.
template <class Study, class Call>
HRESULT Forward(Study* study, bool valid, IVyKSalBackendPacs* pacs, const char16_t* source, const char16_t* failText,
                LONG id, Call call) {
  // S_FALSE is a success code: SUCCEEDED() is true for it although the back end was never asked. A
  // caller that needs real data has to compare with S_OK.
  if (!valid) return S_FALSE;
  // Held until the function returns, so the back-end call, anything else the lambda does and the
  // failure report all run under the object lock.
  typename Study::ObjectLock lock(study);
  if (pacs == nullptr) return E_POINTER;
  HRESULT hr = call(pacs);
  // The id is the single value supplied for failText, so that text can hold one %d and no other
  // placeholder. The report's own result is dropped and the back end's code goes to the caller.
  if (FAILED(hr)) ReportW(hr, __uuidof(IVyKSalStudy), source, failText, id);
  return hr;
}
}  // namespace

// A deletion lowers the count of the last image list; before any list (count
// 0) there is nothing to lower, and a count never goes below 0.
void CVyKSalStudy::ImageDeleted() {
  // Changes the count without taking the lock itself; both delete methods call it while their
  // ObjectLock is still in scope, and a new caller must do the same. With a count of 1, two calls
  // give 0 and then 0 again.
  if (m_nNumberOfImages > 0) --m_nNumberOfImages;
}

// Common body of the three GetImageInfoForStudy methods, told apart by form 1, 2 or 3. Because
// oppImageInfo is untyped, form also decides what it is cast to: form 3 must come with a
// tagVyKBSImageInfo3**, the others with a tagVyKBSImageInfo**. The compiler cannot check that
// pairing, so it rests on the three small wrappers below. Besides filling the outs, the method
// keeps m_nNumberOfImages in step with the last list.
HRESULT CVyKSalStudy::ImageList(IVyKSalSession* ipUserSession, ULONG* opnSize, void* oppImageInfo, int form,
                                char bForceRefresh) {
  const char16_t* source = form == 1   ? STUDY_SOURCE(u"GetImageInfoForStudy")
                           : form == 2 ? STUDY_SOURCE(u"GetImageInfoForStudy2")
                                       : STUDY_SOURCE(u"GetImageInfoForStudy3");
  if (ipUserSession == nullptr || opnSize == nullptr || oppImageInfo == nullptr)
    return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, kInvalidArguments);
  *opnSize = 0;
  // The outs are emptied before the validity and back-end tests, so the S_FALSE and E_POINTER
  // exits leave the caller with size 0 and a null list instead of old values.
  if (form == 3)
    *static_cast<tagVyKBSImageInfo3**>(oppImageInfo) = nullptr;
  else
    *static_cast<tagVyKBSImageInfo**>(oppImageInfo) = nullptr;
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  if (!m_spBackendPacs) return E_POINTER;
  // Forms 1 and 2 share one back-end method and differ in the refresh argument: form 2 passes the
  // caller's value on, form 1 sends 0. Form 3 has its own method, which takes no such argument.
  HRESULT hr = form == 3 ? m_spBackendPacs->GetImageInfoForStudy3(m_nStudyId, opnSize,
                                                                  static_cast<tagVyKBSImageInfo3**>(oppImageInfo))
                         : m_spBackendPacs->GetImageInfoForStudy(m_nStudyId, form == 2 ? bForceRefresh : 0, opnSize,
                                                                 static_cast<tagVyKBSImageInfo**>(oppImageInfo));
  // A failure is reported but leaves m_nNumberOfImages alone, so the count from the last good list
  // survives a back end that is briefly unavailable.
  if (FAILED(hr)) {
    ReportW(hr, __uuidof(IVyKSalStudy), source,
            u" Unable to retrieve image file information for study %d. Call to Backend Pacs SAL method failed.",
            m_nStudyId);
  } else if (hr == S_OK) {
    // Only S_OK takes the size over as the new count. For example, a list of 12 sets the count to
    // 12, and two successful deletions then bring it to 10 without another list being fetched.
    m_nNumberOfImages = static_cast<LONG>(*opnSize);
  } else if (hr == S_FALSE && *opnSize == 0) {
    // An empty S_FALSE answer is treated differently by form. If the count was 12, form 2 sets it
    // to 0, while forms 1 and 3 keep 12 and write a warning to the trace. An S_FALSE answer with a
    // size above 0 matches no branch and changes nothing.
    if (form == 2)
      m_nNumberOfImages = 0;
    else
      TraceW(eCatWarning, u"Zero images returned for study Id: %d", m_nStudyId);
  }
  return hr;
}

STDMETHODIMP CVyKSalStudy::GetImageInfoForStudy(IVyKSalSession* s, ULONG* n, tagVyKBSImageInfo** o) {
  // The trailing 0 fills the refresh parameter, which ImageList does not look at for form 1.
  return ImageList(s, n, o, 1, 0);
}
STDMETHODIMP CVyKSalStudy::GetImageInfoForStudy2(IVyKSalSession* s, char force, ULONG* n, tagVyKBSImageInfo** o) {
  // The one form that passes a refresh value through, and the one that can set the stored count to
  // 0 on an empty S_FALSE answer.
  return ImageList(s, n, o, 2, force);
}
STDMETHODIMP CVyKSalStudy::GetImageInfoForStudy3(IVyKSalSession* s, ULONG* n, tagVyKBSImageInfo3** o) {
  // Form 3 makes ImageList cast the untyped pointer back to tagVyKBSImageInfo3**, which is the
  // type of o here; the number and the type have to change together.
  return ImageList(s, n, o, 3, 0);
}

STDMETHODIMP CVyKSalStudy::GetSequencerFileInfoForStudy(IVyKSalSession* s, tagVyKBSSequencerFileInfo* o) {
  const char16_t* source = STUDY_SOURCE(u"GetSequencerFileInfoForStudy");
  if (s == nullptr || o == nullptr) return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, kInvalidArguments);
  // The study id is given twice on purpose: once to Forward for the failure text, and once inside
  // the lambda as the first argument of the back-end call.
  return Forward(this, IsValid(), m_spBackendPacs, source,
                 u" Unable to retrieve metadata and sequencer file info for study %d. Call to Backend Pacs SAL method "
                 u"failed.",
                 m_nStudyId, [&](IVyKSalBackendPacs* p) { return p->GetSequencerFileInfoForStudy(m_nStudyId, o); });
}

STDMETHODIMP CVyKSalStudy::GetStudyPresentationIds(IVyKSalSession* s, LONG inFrom, LONG* iopnCount, GUID** o) {
  const char16_t* source = STUDY_SOURCE(u"GetStudyPresentationIds");
  // Only the address of the count is tested. The value the caller put in it is left as it is and
  // reaches the back end through the same pointer, so it must be set before the call.
  if (s == nullptr || o == nullptr || iopnCount == nullptr)
    return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, kInvalidArguments);
  return Forward(this, IsValid(), m_spBackendPacs, source,
                 u" Unable to retrieve Study Presentation Ids for study %d. Call to Backend Pacs SAL method failed.",
                 m_nStudyId,
                 [&](IVyKSalBackendPacs* p) { return p->GetStudyPresentationIds(m_nStudyId, inFrom, iopnCount, o); });
}

STDMETHODIMP CVyKSalStudy::GetStudyPresentationCount(IVyKSalSession* s, LONG* o) {
  const char16_t* source = STUDY_SOURCE(u"GetStudyPresentationCount");
  if (s == nullptr || o == nullptr) return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, kInvalidArguments);
  return Forward(this, IsValid(), m_spBackendPacs, source,
                 u" Unable to retrieve Study Presentation Count for study %d. Call to Backend Pacs SAL method failed.",
                 m_nStudyId, [&](IVyKSalBackendPacs* p) { return p->GetStudyPresentationCount(m_nStudyId, o); });
}

STDMETHODIMP CVyKSalStudy::GetStudyPresentation(IVyKSalSession* s, GUID id, tagStudyPresentationInfo** o) {
  const char16_t* source = STUDY_SOURCE(u"GetStudyPresentation");
  if (s == nullptr || o == nullptr) return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, kInvalidArguments);
  // The GUID is a by-value parameter of this method, so the reference the lambda holds to it stays
  // good for the whole of Forward.
  return Forward(this, IsValid(), m_spBackendPacs, source,
                 u" Unable to retrieve Study Presentation for study %d. Call to Backend Pacs SAL method failed.",
                 m_nStudyId, [&](IVyKSalBackendPacs* p) { return p->GetStudyPresentation(m_nStudyId, id, o); });
}

STDMETHODIMP CVyKSalStudy::AddStudyPresentation(IVyKSalSession* s, tagStudyPresentationInfo info) {
  const char16_t* source = STUDY_SOURCE(u"AddStudyPresentation");
  // The session is the only pointer among the parameters, since info arrives by value; its
  // contents are not examined here and are left to the back end.
  if (s == nullptr) return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, kSessionCanBeNull);
  return Forward(this, IsValid(), m_spBackendPacs, source,
                 u" Unable to add a new Study Presentation for study %d. Call to Backend Pacs SAL method failed.",
                 m_nStudyId, [&](IVyKSalBackendPacs* p) { return p->AddStudyPresentation(m_nStudyId, info); });
}

STDMETHODIMP CVyKSalStudy::GetBookmarkIds(IVyKSalSession* s, LONG inFrom, LONG* iopnCount, GUID** o) {
  const char16_t* source = STUDY_SOURCE(u"GetBookmarkIds");
  // As with the presentation ids, the count is handed on with the caller's value still in it, so
  // it is not zeroed at this point.
  if (s == nullptr || iopnCount == nullptr || o == nullptr)
    return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, kInvalidArguments);
  return Forward(this, IsValid(), m_spBackendPacs, source,
                 u" Unable to retrieve Bookmark Ids for study %d. Call to Backend Pacs SAL method failed.", m_nStudyId,
                 [&](IVyKSalBackendPacs* p) { return p->GetBookmarkIds(m_nStudyId, inFrom, iopnCount, o); });
}

STDMETHODIMP CVyKSalStudy::GetBookmarkCount(IVyKSalSession* s, LONG* o) {
  const char16_t* source = STUDY_SOURCE(u"GetBookmarkCount");
  if (s == nullptr || o == nullptr) return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, kInvalidArguments);
  return Forward(this, IsValid(), m_spBackendPacs, source,
                 u" Unable to retrieve Bookmark Count for study %d. Call to Backend Pacs SAL method failed.", m_nStudyId,
                 [&](IVyKSalBackendPacs* p) { return p->GetBookmarkCount(m_nStudyId, o); });
}

STDMETHODIMP CVyKSalStudy::GetBookmark(IVyKSalSession* s, GUID id, tagBookmarkAttributes** o) {
  const char16_t* source = STUDY_SOURCE(u"GetBookmark");
  if (s == nullptr || o == nullptr) return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, kInvalidArguments);
  return Forward(this, IsValid(), m_spBackendPacs, source,
                 u" Unable to retrieve a Bookmark for study %d. Call to Backend Pacs SAL method failed.", m_nStudyId,
                 [&](IVyKSalBackendPacs* p) { return p->GetBookmark(m_nStudyId, id, o); });
}

STDMETHODIMP CVyKSalStudy::AddBookmark(IVyKSalSession* s, tagBookmarkAttributes bookmark) {
  const char16_t* source = STUDY_SOURCE(u"AddBookmark");
  // The bookmark is a by-value structure, so the session is all there is to test for null before
  // the request goes on.
  if (s == nullptr) return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, kSessionCanBeNull);
  return Forward(this, IsValid(), m_spBackendPacs, source,
                 u" Unable to add a new Bookmark for study %d. Call to Backend Pacs SAL method failed.", m_nStudyId,
                 [&](IVyKSalBackendPacs* p) { return p->AddBookmark(m_nStudyId, bookmark); });
}

// Takes the same steps as Forward but spells them out, because its failure text needs two values,
// the file type and the study id, and Forward can supply only the id.
STDMETHODIMP CVyKSalStudy::GetFileName(IVyKSalSession* s, tagEKalvornFileType type, tagBSFileExInfo* o) {
  const char16_t* source = STUDY_SOURCE(u"GetFileName");
  if (s == nullptr || o == nullptr)
    return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source,
                   u"Invalid argument(s). Neither ipUserSession nor opFileInfo can be NULL.");
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  if (!m_spBackendPacs) return E_POINTER;
  HRESULT hr = m_spBackendPacs->GetFileName(m_nStudyId, type, o);
  // The type is cast to int to match the %d in the text, and the order of the two values must
  // follow the order of the placeholders.
  if (FAILED(hr))
    ReportW(hr, __uuidof(IVyKSalStudy), source,
            u" Unable to retrieve file name for type %d for study %d. Call to Backend Pacs SAL method failed.",
            static_cast<int>(type), m_nStudyId);
  return hr;
}

STDMETHODIMP CVyKSalStudy::GetSeqOrderFileLocation(IVyKSalSession* s, char ibForSaving, tagBSFileExInfo* o,
                                                   char* obFileExists) {
  const char16_t* source = STUDY_SOURCE(u"GetSeqOrderFileLocation");
  // All three pointers are required even though the flag and the file info answer separate
  // questions: the back end receives both addresses in one call.
  if (s == nullptr || o == nullptr || obFileExists == nullptr)
    return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, kNullParameters);
  return Forward(this, IsValid(), m_spBackendPacs, source,
                 u" Unable to retrieve file name for sequence order file for study %d. Call to Backend Pacs SAL method "
                 u"failed.",
                 m_nStudyId,
                 [&](IVyKSalBackendPacs* p) { return p->GetSeqOrderFileLocation(m_nStudyId, ibForSaving, o, obFileExists); });
}

STDMETHODIMP CVyKSalStudy::GetCADSRFileLocation(IVyKSalSession* s, char ibForSaving, ULONG* opnSize,
                                                tagVyKBSCadSRInfo** o, char* obFileExists) {
  const char16_t* source = STUDY_SOURCE(u"GetCADSRFileLocation");
  if (s == nullptr || o == nullptr || obFileExists == nullptr || opnSize == nullptr)
    return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, kNullParameters);
  *opnSize = 0;
  *obFileExists = 0;
  // The size and the exists flag were zeroed just before this, so they read 0 when Forward stops
  // early for an invalid study or a missing back end.
  return Forward(this, IsValid(), m_spBackendPacs, source,
                 u" Unable to retrieve CAD SR file location for study %d. Call to Backend Pacs SAL method failed.",
                 m_nStudyId, [&](IVyKSalBackendPacs* p) {
                   return p->GetCADSRFileLocation(m_nStudyId, ibForSaving, opnSize, o, obFileExists);
                 });
}

STDMETHODIMP CVyKSalStudy::AddImage(IVyKSalSession* s, BSTR path, BSTR series, BSTR image, int rows, int columns) {
  const char16_t* source = STUDY_SOURCE(u"AddImage");
  // Nothing but the session is tested: the three strings, rows and columns go to the back end as
  // given, null or empty strings included. The stored image count is not raised by an addition;
  // the next image list that returns S_OK brings it up to date.
  if (s == nullptr) return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, kNullParameters);
  return Forward(this, IsValid(), m_spBackendPacs, source,
                 u" Unable to add new image file to study %d. Call to Backend Pacs SAL method failed.", m_nStudyId,
                 [&](IVyKSalBackendPacs* p) { return p->AddImage(m_nStudyId, path, series, image, rows, columns); });
}

STDMETHODIMP CVyKSalStudy::DeleteImage(IVyKSalSession* s, BSTR path, char ibDeleteImage) {
  const char16_t* source = STUDY_SOURCE(u"DeleteImage");
  if (s == nullptr) return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, u"Invalid argument(s). Null pointer(s).");
  // Differs from the other requests in having a side effect, the stored image count, which is kept
  // inside the lambda so that it happens before Forward lets go of the lock.
  HRESULT hr = Forward(this, IsValid(), m_spBackendPacs, source,
                       u" Unable to delete/undelete file from study %d. Call to Backend Pacs SAL method failed.",
                       m_nStudyId, [&](IVyKSalBackendPacs* p) {
                         HRESULT r = p->DeleteImage(m_nStudyId, path, ibDeleteImage);
                         // Tests for S_OK instead of SUCCEEDED(), so an S_FALSE answer from the
                         // back end leaves the count as it was.
                         if (r == S_OK) ImageDeleted();
                         return r;
                       });
  return hr;
}

// Does the work of DeleteImage for a caller that holds an image record instead of a path. It
// builds a temporary BSTR from the record's path field, and that string has to be freed on each
// way out after the allocation, which is why the steps are written out here and not given to
// Forward.
STDMETHODIMP CVyKSalStudy::DeleteImageByInfo(IVyKSalSession* s, tagVyKBSImageInfo info, char ibDeleteImage) {
  const char16_t* source = STUDY_SOURCE(u"DeleteImage");
  if (s == nullptr) return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, u"Invalid argument(s). Null pointer(s).");
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  // The record came from the caller's process: its path need not be terminated.
  const std::u16string_view stored = zek::FieldView(info.sImageFilePath_);
  // Copies exactly the characters in the view and adds a terminating zero, so the back end gets a
  // proper BSTR. The view points into info, which is a by-value parameter and lives until the
  // method returns.
  BSTR path = ::SysAllocStringLen(stored.data(), static_cast<UINT>(stored.size()));
  // An empty path still yields a valid, zero-length BSTR, so null here means that memory ran out
  // and not that the field was blank.
  if (path == nullptr)
    return ReportW(E_OUTOFMEMORY, __uuidof(IVyKSalStudy), source,
                   u" Unable to delete/undelete file from study %d. Call to SysAllocString failed.", m_nStudyId);
  if (!m_spBackendPacs) {
    ::SysFreeString(path);
    return E_POINTER;
  }
  // The result is kept in hr so the string can be released straight after the call, once for
  // success and failure alike, before either is looked at.
  HRESULT hr = m_spBackendPacs->DeleteImage(m_nStudyId, path, ibDeleteImage);
  ::SysFreeString(path);
  if (FAILED(hr))
    ReportW(hr, __uuidof(IVyKSalStudy), source,
            u" Unable to delete/undelete file from study %d. Call to Backend Pacs SAL method failed.", m_nStudyId);
  else if (hr == S_OK)
    ImageDeleted();
  return hr;
}

// ---------------------------------------------------------------------------
// Misc files: a back-end failure reaches the caller as E_INVALIDARG (except
// DeleteMiscFile's), a back-end success as S_OK.

STDMETHODIMP CVyKSalStudy::GetMiscFileName(IVyKSalSession* s, BSTR prefix, BSTR extension, tagBSFileExInfo* o) {
  // Arguments are tested in parameter order, each with its own text, so the caller learns about
  // the first bad one only. The file info is reset once all have passed and before the validity
  // test, which means an S_FALSE return comes with a blank record.
  const IID& iid = __uuidof(IVyKSalStudy);
  const char16_t* source = STUDY_SOURCE(u"GetMiscFileName");
  if (s == nullptr) return ReportW(E_INVALIDARG, iid, source, kSessionPointer);
  if (!NonEmpty(prefix)) return ReportW(E_INVALIDARG, iid, source, kPrefix);
  if (!NonEmpty(extension)) return ReportW(E_INVALIDARG, iid, source, kExtension);
  if (o == nullptr) return ReportW(E_INVALIDARG, iid, source, u"Invalid Parameter opFileInfo. Null pointer.");
  *o = tagBSFileExInfo{};
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  if (!m_spBackendPacs) return E_POINTER;
  // The back end's own error code is not kept, so the text of the report is what tells its failure
  // from a bad argument.
  if (FAILED(m_spBackendPacs->GetMiscFileName(m_nStudyId, prefix, extension, o)))
    return ReportW(E_INVALIDARG, iid, source, u"GetMiscFileName PacsBackend method failed for study %d.", m_nStudyId);
  // Returning S_OK outright hides an S_FALSE from the back end; S_FALSE from this method therefore
  // means an invalid study and nothing else.
  return S_OK;
}

STDMETHODIMP CVyKSalStudy::GetMiscEntriesCount(IVyKSalSession* s, BSTR prefix, BSTR extension, LONG* opCount) {
  const IID& iid = __uuidof(IVyKSalStudy);
  const char16_t* source = STUDY_SOURCE(u"GetMiscEntriesCount");
  if (s == nullptr) return ReportW(E_INVALIDARG, iid, source, kSessionPointer);
  if (!NonEmpty(prefix)) return ReportW(E_INVALIDARG, iid, source, kPrefix);
  if (!NonEmpty(extension)) return ReportW(E_INVALIDARG, iid, source, kExtension);
  if (opCount == nullptr) return ReportW(E_INVALIDARG, iid, source, u"Invalid Parameter opCount. Null pointer.");
  *opCount = 0;
  // The count is already 0 at this point, so an invalid study or a missing back end reads as no
  // entries to a caller that looks only at the number.
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  if (!m_spBackendPacs) return E_POINTER;
  if (FAILED(m_spBackendPacs->GetMiscEntriesCount(m_nStudyId, prefix, extension, opCount)))
    return ReportW(E_INVALIDARG, iid, source, u"GetMiscEntriesCount PacsBackend method failed for study %d.",
                   m_nStudyId);
  return S_OK;
}

STDMETHODIMP CVyKSalStudy::AddMiscEntry(IVyKSalSession* s, BSTR path, LONG inCount, tagVyKPacsDictionaryEntry* entries) {
  const IID& iid = __uuidof(IVyKSalStudy);
  const char16_t* source = STUDY_SOURCE(u"AddMiscEntry");
  if (s == nullptr) return ReportW(E_INVALIDARG, iid, source, kSessionPointer);
  if (!NonEmpty(path)) return ReportW(E_INVALIDARG, iid, source, kPath);
  // Only negative counts are turned away. A count of 0 passes, and then entries may be null, as
  // the next test asks for an array only when the count is above 0.
  if (inCount < 0) return ReportW(E_INVALIDARG, iid, source, u"Invalid parameter inCount. Must be greater than zero.");
  if (inCount > 0 && entries == nullptr)
    return ReportW(E_INVALIDARG, iid, source, u"Invalid parameter ipDictionaryEntries. Null pointer");
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  if (!m_spBackendPacs) return E_POINTER;
  // The entries are handed over as a pointer and a count, so the caller's array must really hold
  // inCount elements; that cannot be tested here.
  if (FAILED(m_spBackendPacs->AddMiscEntry(m_nStudyId, path, inCount, entries)))
    return ReportW(E_INVALIDARG, iid, source, u"AddMiscEntry PacsBackend method failed for study %d.", m_nStudyId);
  return S_OK;
}

STDMETHODIMP CVyKSalStudy::DeleteMiscFile(IVyKSalSession* s, BSTR path) {
  const IID& iid = __uuidof(IVyKSalStudy);
  const char16_t* source = STUDY_SOURCE(u"DeleteMiscFile");
  if (s == nullptr) return ReportW(E_INVALIDARG, iid, source, kSessionPointer);
  if (!NonEmpty(path)) return ReportW(E_INVALIDARG, iid, source, kPath);
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  if (!m_spBackendPacs) return E_POINTER;
  // The code is stored because, unlike in the neighbouring methods, it is given to ReportW as it
  // stands, which lets the caller see why the deletion failed.
  HRESULT hr = m_spBackendPacs->DeleteMiscFile(m_nStudyId, path);
  if (FAILED(hr))
    return ReportW(hr, iid, source, u"DeleteMiscFile PacsBackend method failed for study %d.", m_nStudyId);
  return S_OK;
}

// Looks up misc entries by prefix, extension and search pairs, and fills three outs: a count, the
// entries and their creation times. It also does the work for GetMiscEntries, so a change to its
// tests or results shows in both.
STDMETHODIMP CVyKSalStudy::GetMiscEntries2(IVyKSalSession* s, BSTR prefix, BSTR extension, LONG inSearchCount,
                                           tagVyKPacsDictionaryEntry* search, LONG inReadCount, BSTR* readKeys,
                                           LONG* opReturnedCount, tagVyKMiscEntry** oppEntries,
                                           DATE** oppCreationTimes) {
  const IID& iid = __uuidof(IVyKSalStudy);
  const char16_t* source = STUDY_SOURCE(u"GetMiscEntries2");
  if (s == nullptr) return ReportW(E_INVALIDARG, iid, source, kSessionPointer);
  if (!NonEmpty(prefix)) return ReportW(E_INVALIDARG, iid, source, kPrefix);
  if (!NonEmpty(extension)) return ReportW(E_INVALIDARG, iid, source, kExtension);
  // An array is required only when its count is at least 1: a search count of 0 with a null array
  // is accepted, and the same holds for the read keys below.
  if (inSearchCount >= 1 && search == nullptr)
    return ReportW(E_INVALIDARG, iid, source, u"Invalid parameter ipSearchDictionaryEntries. Null pointer.");
  if (inReadCount >= 1 && readKeys == nullptr)
    return ReportW(E_INVALIDARG, iid, source, u"Invalid parameter ipReadKeys. Null pointer.");
  // From here each out is emptied right after its own null test, so a later failed test still
  // leaves the earlier outs clean. With a null oppCreationTimes, for instance, the caller gets
  // count 0 and a null entry list along with the error.
  if (opReturnedCount == nullptr)
    return ReportW(E_INVALIDARG, iid, source, u"Invalid parameter opReturnedCount. Null pointer.");
  *opReturnedCount = 0;
  if (oppEntries == nullptr)
    return ReportW(E_INVALIDARG, iid, source, u"Invalid parameter oppReturnedMiscEntries. Null pointer.");
  *oppEntries = nullptr;
  if (oppCreationTimes == nullptr)
    return ReportW(E_INVALIDARG, iid, source, u"Invalid parameter oppCreationTimes. Null pointer.");
  *oppCreationTimes = nullptr;
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  if (!m_spBackendPacs) return E_POINTER;
  HRESULT hr = m_spBackendPacs->GetMiscEntries2(m_nStudyId, prefix, extension, inSearchCount, search, inReadCount,
                                                readKeys, opReturnedCount, oppEntries, oppCreationTimes);
  if (FAILED(hr))
    return ReportW(E_INVALIDARG, iid, source, u"GetMiscEntries PacsBackend method failed for study %d.", m_nStudyId);
  // The back end's success code is kept instead of being turned into S_OK, so an S_FALSE here can
  // come from the back end as well as from an invalid study.
  return hr;
}

STDMETHODIMP CVyKSalStudy::GetMiscEntries(IVyKSalSession* s, BSTR prefix, BSTR extension, LONG inSearchCount,
                                          tagVyKPacsDictionaryEntry* search, LONG inReadCount, BSTR* readKeys,
                                          LONG* opReturnedCount, tagVyKMiscEntry** oppEntries) {
  // Must start as null: GetMiscEntries2 can return on a bad argument, such as a null session,
  // before it reaches the line that clears this pointer, and the release below would then act on
  // garbage.
  DATE* times = nullptr;
  // Validity, locking and reports are all left to the longer method, so errors from here are
  // reported under the name GetMiscEntries2.
  HRESULT hr = GetMiscEntries2(s, prefix, extension, inSearchCount, search, inReadCount, readKeys, opReturnedCount,
                               oppEntries, &times);
  // The caller of this form never sees the creation times, so the array has to be given back to
  // the COM task allocator here or it would leak on each successful call.
  if (times) ::CoTaskMemFree(times);
  return hr;
}

// ---------------------------------------------------------------------------
// IVyKSalStudyInfo: QA issue and flags

STDMETHODIMP CVyKSalStudy::HasAtLeastOneQAIssue(IVyKSalSession* s, char* o) {
  const IID& iid = __uuidof(IVyKSalStudyInfo);
  const char16_t* source = STUDY_SOURCE(u"HasAtLeastOneQAIssue");
  if (s == nullptr) return ReportW(E_INVALIDARG, iid, source, u"Invalid argument ipSession. Null pointer.");
  if (o == nullptr) return ReportW(E_INVALIDARG, iid, source, u"Invalid argument opbHasQAIssue. Null pointer.");
  *o = 0;
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  tagVyKStudy* r = nullptr;
  // The lock object is passed as an argument, so the record can be asked for only by code that has
  // already created one; the record is then read while that lock is still in scope.
  HRESULT hr = GetStudyRecord(lock, &r);
  if (FAILED(hr)) return ReportW(hr, iid, source, u"Unable to retrieve QA issue info for study %d.", m_nStudyId);
  *o = (r->nExtendedAttributes_ & 0x20) ? 1 : 0;
  return hr;
}

STDMETHODIMP CVyKSalStudy::GetFlagInfo(IVyKSalSession* s, ULONG* opnCount, tagBSImgId** oppImgs) {
  const IID& iid = __uuidof(IVyKSalStudyInfo);
  const char16_t* source = STUDY_SOURCE(u"GetFlagInfo");
  if (opnCount == nullptr || oppImgs == nullptr || s == nullptr)
    return ReportW(E_INVALIDARG, iid, source, u"Invalid argument(s). Null pointer(s).");
  if (!IsValid()) return S_FALSE;
  *opnCount = 0;
  *oppImgs = nullptr;
  ObjectLock lock(this);
  // For a valid study both outs have been emptied by now, so this exit leaves a count of 0 and a
  // null list.
  if (!m_spBackendPacs) return E_POINTER;
  HRESULT hr = m_spBackendPacs->GetFlagInfoForStudy(m_nStudyId, opnCount, oppImgs);
  if (FAILED(hr))
    ReportW(hr, iid, source, u"Failed to get Flag Information for study %d. Call to GetFlagInfoForStudy failed.",
            m_nStudyId);
  return hr;
}

STDMETHODIMP CVyKSalStudy::SetFlagStatus(IVyKSalSession* s, tagBSImgId iImgId, char ibFlag) {
  const IID& iid = __uuidof(IVyKSalStudyInfo);
  const char16_t* source = STUDY_SOURCE(u"SetFlagStatus");
  if (s == nullptr) return ReportW(E_INVALIDARG, iid, source, u"Invalid argument. Null pointer.");
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  if (!m_spBackendPacs) return E_POINTER;
  HRESULT hr = m_spBackendPacs->SetFlagStatus(m_nStudyId, iImgId, ibFlag);
  // The path field may fill its array with no terminator, so it is copied through FieldView into a
  // string that c_str() can end with a zero. That temporary lives until the whole ReportW call is
  // finished, so the pointer is good while the text is formatted.
  if (FAILED(hr))
    ReportW(hr, iid, source, u"Failed to Set Flag Status for study(%d) Image File(%s) Frame Number(%d).", m_nStudyId,
            std::u16string(zek::FieldView(iImgId.sImageFilePath_)).c_str(), iImgId.nFrameNumber_);
  return hr;
}

// ---------------------------------------------------------------------------
// Scan documents (no validity test: an invalid study asks with id 0)

HRESULT CVyKSalStudy::ScanDocuments(IVyKSalSession* s, const char* source, ULONG inDocId, int kind,
                                    ULONG* opnCount, tagVyKSalScanDocument** oppList,
                                    tagVyKSalScanDocument* opOne) {
  const IID& iid = __uuidof(IVyKSalStudyInfo2);
  // Splits the method into its two shapes: one document written to opOne, or a list written to
  // opnCount and oppList. The pointers of the unused shape come in as null from the wrappers and
  // are not tested.
  const bool single = kind == kScanOne;
  if (s == nullptr) return ReportA(E_INVALIDARG, iid, source, "Invalid argument ipSession. Null pointer.");
  if (single) {
    if (opOne == nullptr) return ReportA(E_INVALIDARG, iid, source, "Invalid argument opScanDocument. Null pointer.");
    *opOne = tagVyKSalScanDocument{};
  } else {
    if (opnCount == nullptr) return ReportA(E_INVALIDARG, iid, source, "Invalid argument opnCount. Null pointer.");
    if (oppList == nullptr) return ReportA(E_INVALIDARG, iid, source, "Invalid argument oppScanDocument. Null pointer.");
    *opnCount = 0;
    *oppList = nullptr;
  }
  ObjectLock lock(this);
  // This uses a different back end from the requests above, and its absence is reported and
  // answered with E_FAIL instead of a silent E_POINTER.
  if (!m_spBackendDiagramDb) return ReportA(E_FAIL, iid, source, "SAL BackendDiagramDb Server not avaiable.");
  // Declared outside the try block so that the handlers can print it. It stays 0 in their text if
  // GetStudyId fails without setting it.
  LONG id = 0;
  // An exception must not leave a COM method, so each failure in this block is turned back into an
  // HRESULT by the handlers, the last of which takes whatever is not a com_exception.
  try {
    util::ThrowIfFailed(GetStudyId(s, &id), "Failed to get study scan documents for study. Invalid study Id.");
    HRESULT hr = single ? m_spBackendDiagramDb->GetScanDocumentForStudyWithImage(static_cast<ULONG>(id), inDocId, opOne)
                 : kind == kScanAllNoImages
                     ? m_spBackendDiagramDb->GetScanDocumentsForStudyNoImages(static_cast<ULONG>(id), opnCount, oppList)
                     : m_spBackendDiagramDb->GetScanDocumentsForStudy(static_cast<ULONG>(id), opnCount, oppList);
    // Only failure codes throw, so an S_FALSE from the back end passes through and is returned
    // unchanged on the next line.
    util::ThrowIfFailed(hr, "Failed to get study scan documents for study. SAL BackendDiagramDb Server error.");
    return hr;
  } catch (const util::com_exception& e) {
    // The single form also prints inDocId; for the list forms that number is a filler 0 and would
    // mislead, so they have a text of their own.
    if (single)
      return ReportA(e.hresult(), iid, source, "Failed to get study scan document %d for study id: %d. %s", inDocId,
                     id, e.what());
    return ReportA(e.hresult(), iid, source, "Failed to get study scan documents for study id: %d. %s", id, e.what());
  } catch (...) {
    if (single)
      return ReportA(E_FAIL, iid, source, "Failed to get study scan document %d for study id: %d. Unknown Error.",
                     inDocId, id);
    return ReportA(E_FAIL, iid, source, "Failed to get study scan documents for study id: %d. Unknown Error.", id);
  }
}

STDMETHODIMP CVyKSalStudy::GetAllScanDocuments(IVyKSalSession* s, ULONG* n, tagVyKSalScanDocument** o) {
  // The 0 stands in for a document id, which the list forms do not use, and the last null is the
  // single-document out.
  return ScanDocuments(s, "CVyKSalStudy::GetAllScanDocuments", 0, kScanAll, n, o, nullptr);
}
STDMETHODIMP CVyKSalStudy::GetAllScanDocumentsNoImages(IVyKSalSession* s, ULONG* n, tagVyKSalScanDocument** o) {
  return ScanDocuments(s, "CVyKSalStudy::GetAllScanDocumentsNoImages", 0, kScanAllNoImages, n, o, nullptr);
}
STDMETHODIMP CVyKSalStudy::GetScanDocumentWithImage(IVyKSalSession* s, ULONG inDocId, tagVyKSalScanDocument* o) {
  // Passes null for both list outs, which is allowed because kScanOne keeps ScanDocuments from
  // testing or writing them.
  return ScanDocuments(s, "CVyKSalStudy::GetScanDocumentWithImage", inDocId, kScanOne, nullptr, nullptr, o);
}

