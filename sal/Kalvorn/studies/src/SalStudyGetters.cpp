// The study's attribute getters: fields of the cached study record, the
// server's reference data, the back end's database answers.
#include <Kalvorn/SalStudy.h>

#include <Brennick/StudyStatus.h>
#include <Peltrow/Peltrow.h>
#include <framework/util.h>

#include <objbase.h>

#include <vector>

using kalvorn::CopyText;
using kalvorn::ReportA;
using kalvorn::ReportW;

namespace {
// Answers attribute queries on one study, mostly by reading the cached study record and copying a
// value or text out to the caller. A typical getter checks its pointers, tests IsValid, takes the
// object lock, obtains the record through GetStudyRecord and reads it while the lock is held.
// Shared helpers carry that sequence for texts, values, id lists and reference objects, so many
// public methods just supply a field and error texts. Context, source, facility, procedure type
// and body part objects come from the server's collections, looked up by ids in the record.
// Failures go through ReportW or ReportA; S_FALSE, a success code, commonly means the study is not
// valid or has nothing to return.
constexpr const char16_t* kNullPointers = u"Invalid argument(s). Null pointer(s).";
constexpr const char16_t* kSessionNull = u"Invalid argument ipSession. Null pointer.";
constexpr const char16_t* kCodeNull = u"Invalid argument opbstrCode. Null pointer.";
constexpr const char16_t* kDateNull = u"Invalid argument opDate. Null pointer.";
constexpr const char16_t* kIdNull = u"Invalid argument opId. Null pointer.";
// The %d takes m_nStudyId, so a call that reports with this text has to pass the study id as its
// format argument.
constexpr const char16_t* kDataMember = u"Unable to retrieve data member for study %d.";
// Stands in for a stored value outside the known range. GetPriority and GetRisStatus both hand it
// out, so changing it changes the answer of both.
constexpr LONG kUnknownPriority = 0x0FFFFFFF;

using TextField = const OLECHAR* (*)(const tagVyKStudy&);

// A new array of the record's ids (count elements, in the record's order).
LONG* CopyIds(ULONG count, const ULONG* ids) {
  auto* copy = static_cast<LONG*>(::CoTaskMemAlloc(sizeof(LONG) * count));
  if (copy == nullptr) return nullptr;
  for (ULONG i = 0; i < count; ++i) copy[i] = static_cast<LONG>(ids[i]);
  return copy;
}
}  // namespace

// ---------------------------------------------------------------------------
// Record patterns

template <class Out, class Read>
HRESULT CVyKSalStudy::RecordGetter(IVyKSalSession* ipSession, Out* out, bool clear, const char16_t* source,
                                   const char16_t* argText, const char16_t* failText, Read read) {
  const IID& iid = __uuidof(IVyKSalStudyInfo);
  // The text travels as an argument to %s rather than as the format itself, so a percent sign in
  // it would not be taken as a format code.
  if (ipSession == nullptr || out == nullptr) return ReportW(E_INVALIDARG, iid, source, u"%s", argText);
  // Clearing comes before the validity test so that S_FALSE and later failures leave zero or null
  // behind. An old BSTR in the variable is overwritten, not freed.
  if (clear) *out = Out{};
  if (!IsValid()) return S_FALSE;
  // Held until the function returns, which covers the read step as well. The record pointer refers
  // to the study's cached data and must not be used after the lock is gone.
  ObjectLock lock(this);
  tagVyKStudy* record = nullptr;
  HRESULT hr = GetStudyRecord(lock, &record);
  if (FAILED(hr)) return ReportW(hr, iid, source, failText, m_nStudyId);
  HRESULT read_hr = read(*record, out);
  // A failure of the read step wins. Otherwise the code from GetStudyRecord is passed on, so a
  // success code other than S_OK from there reaches the caller and the read step's own S_OK is
  // dropped.
  return FAILED(read_hr) ? read_hr : hr;
}

// Text version of RecordGetter: the read step picks a string with field and copies it, so the
// caller gets a BSTR of its own that outlives the record and must be freed by the caller. A null
// copy is reported here as out of memory, and the out variable is then not assigned.
HRESULT CVyKSalStudy::RecordText(IVyKSalSession* ipSession, BSTR* out, bool clear, const char16_t* source,
                                 TextField field, const char16_t* failText) {
  return RecordGetter(ipSession, out, clear, source, kNullPointers, failText,
                      [&](const tagVyKStudy& r, BSTR* o) -> HRESULT {
                        // The pointer returned by field points into the record, so the copy has to
                        // be made here, while RecordGetter still holds the lock.
                        BSTR text = CopyText(field(r));
                        if (text == nullptr)
                          return ReportW(E_OUTOFMEMORY, __uuidof(IVyKSalStudyInfo), source, u"Failed to allocate memory.");
                        *o = text;
                        return S_OK;
                      });
}

// Pattern S: per-argument texts, the common record text.
HRESULT CVyKSalStudy::TextS(IVyKSalSession* ipSession, BSTR* out, const char16_t* source, TextField field,
                            const IID& iid) {
  // Session and out pointer are tested separately so that the error text names the argument at
  // fault. With both null, the session is the one reported.
  if (ipSession == nullptr) return ReportW(E_INVALIDARG, iid, source, kSessionNull);
  if (out == nullptr) return ReportW(E_INVALIDARG, iid, source, kCodeNull);
  *out = nullptr;
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  tagVyKStudy* record = nullptr;
  HRESULT hr = GetStudyRecord(lock, &record);
  if (FAILED(hr)) return ReportW(hr, iid, source, kDataMember, m_nStudyId);
  // Testing the field before copying keeps a missing string apart from a failed copy: the first
  // ends in success with a null BSTR, the second in E_OUTOFMEMORY. RecordText makes no such
  // distinction.
  const OLECHAR* text = field(*record);
  if (text == nullptr) return hr;  // a BSTR field without a string: nothing to copy
  BSTR copy = CopyText(text);
  if (copy == nullptr) return ReportW(E_OUTOFMEMORY, iid, source, u"Failed to allocate memory for bstrCode. Out of memory.");
  *out = copy;
  return hr;
}

// Counterpart of TextS for plain values, used by the date and id getters. The field is chosen by a
// pointer to member, and its type is deduced apart from Out, so the record may store an id in
// another integer type than the LONG handed out. outText is the complete message for a null out
// pointer.
template <class Out, class Field>
HRESULT CVyKSalStudy::ValueS(IVyKSalSession* ipSession, Out* out, const char16_t* source, const char16_t* outText,
                             Field tagVyKStudy::*field) {
  const IID& iid = __uuidof(IVyKSalStudyInfo);
  if (ipSession == nullptr) return ReportW(E_INVALIDARG, iid, source, kSessionNull);
  if (out == nullptr) return ReportW(E_INVALIDARG, iid, source, u"%s", outText);
  *out = Out{};
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  tagVyKStudy* record = nullptr;
  HRESULT hr = GetStudyRecord(lock, &record);
  if (FAILED(hr)) return ReportW(hr, iid, source, kDataMember, m_nStudyId);
  *out = static_cast<Out>(record->*field);
  return hr;
}

// Hands out a copy of an id array together with its length. Count and array are two separate
// record members, passed as pointers to members, and must belong together: a count taken from
// another list would make CopyIds read past the end of the array.
HRESULT CVyKSalStudy::IdListR(IVyKSalSession* ipSession, ULONG* opnCount, LONG** opplIds, const char16_t* source,
                              const char16_t* argText, const char16_t* failText, ULONG tagVyKStudy::*count,
                              ULONG* tagVyKStudy::*ids) {
  const IID& iid = __uuidof(IVyKSalStudyInfo);
  if (ipSession == nullptr || opnCount == nullptr || opplIds == nullptr)
    return ReportW(E_INVALIDARG, iid, source, u"%s", argText);
  *opnCount = 0;
  *opplIds = nullptr;
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  tagVyKStudy* record = nullptr;
  HRESULT hr = GetStudyRecord(lock, &record);
  if (FAILED(hr)) return ReportW(hr, iid, source, failText, m_nStudyId);
  // A count without an array is treated like an empty list. Either way the caller gets S_FALSE
  // with the count 0 and the null pointer set above, so there is nothing to free.
  if (record->*count == 0 || record->*ids == nullptr) return S_FALSE;
  // The outputs are assigned after the copy has succeeded, so a failed allocation leaves them at 0
  // and null and the caller does not see a count without an array.
  LONG* copy = CopyIds(record->*count, record->*ids);
  if (copy == nullptr) return ReportW(E_OUTOFMEMORY, iid, source, u"Failed to allocate memory.");
  *opnCount = record->*count;
  *opplIds = copy;
  return hr;
}

// Pattern X over an id list.
HRESULT CVyKSalStudy::IdListX(IVyKSalSession* ipSession, ULONG* opnCount, LONG** opplIds, const char* source,
                              const char* format, ULONG tagVyKStudy::*count, ULONG* tagVyKStudy::*ids) {
  const IID& iid = __uuidof(IVyKSalStudyInfo2);
  try {
    if (ipSession == nullptr || opnCount == nullptr || opplIds == nullptr)
      throw util::runtime_errorh("Invalid Paramter(s)", E_INVALIDARG);
    *opnCount = 0;
    *opplIds = nullptr;
    if (!IsValid()) return S_FALSE;
    // Declared inside the try block, so when something below throws, the lock is released before
    // the catch block builds its report.
    ObjectLock lock(this);
    tagVyKStudy* record = nullptr;
    HRESULT hr = GetStudyRecord(lock, &record);
    util::ThrowIfFailed(hr, "Failed to retrieve Study Data.");
    if (record->*count == 0 || record->*ids == nullptr) return S_FALSE;
    LONG* copy = CopyIds(record->*count, record->*ids);
    if (copy == nullptr) throw util::runtime_errorh("Out of Memory.", E_OUTOFMEMORY);
    *opnCount = record->*count;
    *opplIds = copy;
    return hr;
  } catch (const util::com_exception& e) {
    // The suffix adds a second placeholder, so the arguments have to stay in this order: study id,
    // then exception text. For the performer list this gives "Unable to retieve performer list for
    // study 7: Out of Memory." when study 7 cannot get its array.
    return ReportA(e.hresult(), iid, source, (std::string(format) + ": %s").c_str(), m_nStudyId, e.what());
  } catch (...) {
    // Keeps other exceptions, such as a failed allocation in the standard library, from crossing
    // the COM boundary; they are reported as E_FAIL because they carry no HRESULT.
    return ReportA(E_FAIL, iid, source, (std::string(format) + ": Unknown Error.").c_str(), m_nStudyId);
  }
}

// ---------------------------------------------------------------------------
// IVyKSalStudyInfo, record fields

#define STUDY_SOURCE(m) u"CVyKSalStudy::" m
// Makes a small reader function for one record field. The lambda captures nothing, which is what
// lets it convert to the plain function pointer TextField; a capture would break that conversion.
#define TEXT_FIELD(f) [](const tagVyKStudy& r) -> const OLECHAR* { return r.f; }

STDMETHODIMP CVyKSalStudy::GetStudyId(IVyKSalSession* s, LONG* o) {
  return RecordGetter(s, o, true, STUDY_SOURCE(u"GetStudyId"), kNullPointers, u" Failed to retrieve study Id.",
                      [](const tagVyKStudy& r, LONG* out) { *out = static_cast<LONG>(r.pkStudyId_); return S_OK; });
}

// A disc session's records hold StudyStateEnum values, other sessions' the
// archive's codes.
StudyStatusUnit CVyKSalStudy::StatusUnit() {
  // Evaluated on each call, so the answer follows the session type of the moment and is not stored
  // with the study.
  return HookReg_GetSessionType() == kSessionTypeShortStartUp ? StudyStatusUnit::Disc : StudyStatusUnit::Archive;
}

// Converts the stored number into a StudyStateEnum, and StatusUnit decides how that number is to
// be read. The same stored number can therefore stand for different states in a disc session and
// in another one. The lambda captures nothing, so StatusUnit has to stay callable without an
// object. The caller's variable is not cleared beforehand.
STDMETHODIMP CVyKSalStudy::GetStatus(IVyKSalSession* s, StudyStateEnum* o) {
  return RecordGetter(s, o, false, STUDY_SOURCE(u"GetStatus"), kNullPointers,
                      u" Failed to retrieve study status for study %d.", [](const tagVyKStudy& r, StudyStateEnum* out) {
                        *out = StudyStateFromStoredStatus(r.nStudyStatus_, StatusUnit());
                        return S_OK;
                      });
}

// Comes from the member m_eOpenStatus, not from the record, so there is no IsValid test and no
// record access that could fail. With good pointers the result is S_OK.
STDMETHODIMP CVyKSalStudy::GetOpenStatus(IVyKSalSession* s, StudyOpenStatusEnum* o) {
  if (s == nullptr || o == nullptr)
    return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudyInfo), STUDY_SOURCE(u"GetOpenStatus"), kNullPointers);
  ObjectLock lock(this);
  *o = m_eOpenStatus;
  return S_OK;
}

STDMETHODIMP CVyKSalStudy::GetExamDate(IVyKSalSession* s, DATE* o) {
  return RecordGetter(s, o, true, STUDY_SOURCE(u"GetExamDate"), kNullPointers,
                      u" Failed to retrieve study exam date for study %d.",
                      [](const tagVyKStudy& r, DATE* out) { *out = r.dtExamDate_; return S_OK; });
}

// Priorities up to 4 pass through unchanged and higher ones become kUnknownPriority: 4 stays 4,
// while 5 comes out as 0x0FFFFFFF. The variable is not cleared first, so on S_FALSE or failure it
// still holds what the caller put there.
STDMETHODIMP CVyKSalStudy::GetPriority(IVyKSalSession* s, StudyPriorityEnum* o) {
  return RecordGetter(s, o, false, STUDY_SOURCE(u"GetPriority"), kNullPointers,
                      u"Failed to retrieve study priority for study %d.", [](const tagVyKStudy& r, StudyPriorityEnum* out) {
                        *out = static_cast<StudyPriorityEnum>(r.nPriority_ <= 4 ? static_cast<LONG>(r.nPriority_)
                                                                                : kUnknownPriority);
                        return S_OK;
                      });
}

// Reads the record's fkPatientClassId. As clear is false, a study that is not valid gives S_FALSE
// and leaves the caller's number alone, which is easily mistaken for an id if the result is
// ignored.
STDMETHODIMP CVyKSalStudy::GetStudyClassId(IVyKSalSession* s, LONG* o) {
  return RecordGetter(s, o, false, STUDY_SOURCE(u"GetStudyClassId"), kNullPointers,
                      u"Failed to retrieve study class ID for study %d.",
                      [](const tagVyKStudy& r, LONG* out) { *out = static_cast<LONG>(r.fkPatientClassId); return S_OK; });
}

// Returns the whole flag word. HasNonImageInformation tests single bits of the same field.
STDMETHODIMP CVyKSalStudy::GetExAttributes(IVyKSalSession* s, LONG* o) {
  return RecordGetter(s, o, true, STUDY_SOURCE(u"GetExAttributes"), kNullPointers,
                      u"Failed to retrieve extended attributes for study %d.", [](const tagVyKStudy& r, LONG* out) {
                        *out = static_cast<LONG>(r.nExtendedAttributes_);
                        return S_OK;
                      });
}

// Answers even for a study that is no longer valid: no validity test.
STDMETHODIMP CVyKSalStudy::GetStudyContextId(IVyKSalSession* s, LONG* o) {
  const char16_t* source = STUDY_SOURCE(u"GetStudyContextId");
  if (s == nullptr || o == nullptr) return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudyInfo), source, kNullPointers);
  *o = 0;
  // The lock is still needed without the validity test, because the record is shared state of the
  // study. Whether the call succeeds depends on GetStudyRecord alone.
  ObjectLock lock(this);
  tagVyKStudy* record = nullptr;
  HRESULT hr = GetStudyRecord(lock, &record);
  if (FAILED(hr))
    return ReportW(hr, __uuidof(IVyKSalStudyInfo), source, u"Unable to retrieve Study Context Id for study %d.",
                   m_nStudyId);
  *o = static_cast<LONG>(record->fkContextId_);
  return hr;
}

STDMETHODIMP CVyKSalStudy::GetScheduleDate(IVyKSalSession* s, DATE* o) {
  return RecordGetter(s, o, true, STUDY_SOURCE(u"GetScheduleDate"), kNullPointers,
                      u"Unable to retrieve Study scheduled date for study %d.",
                      [](const tagVyKStudy& r, DATE* out) { *out = r.dtScheduledDate_; return S_OK; });
}

// Accepts 0 to 3 and maps the rest to kUnknownPriority, so 3 stays 3, while 4 and -1 both become
// 0x0FFFFFFF. The lower bound matters here because the field can be negative. The caller's
// variable is not cleared first.
STDMETHODIMP CVyKSalStudy::GetRisStatus(IVyKSalSession* s, LONG* o) {
  return RecordGetter(s, o, false, STUDY_SOURCE(u"GetRisStatus"), kNullPointers,
                      u"Unable to retrieve Study RIS Status for study %d.", [](const tagVyKStudy& r, LONG* out) {
                        *out = (r.nRisStatus_ >= 0 && r.nRisStatus_ <= 3) ? r.nRisStatus_ : kUnknownPriority;
                        return S_OK;
                      });
}

// Differs from the text getters generated below in passing false for clear: on S_FALSE or an error
// the caller's BSTR variable is left as it was, so it should be set to null before the call.
STDMETHODIMP CVyKSalStudy::GetAccessionNumber(IVyKSalSession* s, BSTR* o) {
  return RecordText(s, o, false, STUDY_SOURCE(u"GetAccessionNumber"), TEXT_FIELD(wsAccessionNumber_),
                    u"Unable to retrieve Study Accession number for study %d.");
}

STDMETHODIMP CVyKSalStudy::GetNumberOfImages(IVyKSalSession* s, LONG* o) {
  return RecordGetter(s, o, true, STUDY_SOURCE(u"GetNumberOfImages"), kNullPointers,
                      u"Unable to retrieve number of images for study %d.", [this](const tagVyKStudy& r, LONG* out) {
                        *out = m_nNumberOfImages != 0 ? m_nNumberOfImages : static_cast<LONG>(r.nNumberOfImages_);
                        return S_OK;
                      });
}

STDMETHODIMP CVyKSalStudy::GetSeriesCount(IVyKSalSession* s, LONG* o) {
  return RecordGetter(s, o, true, STUDY_SOURCE(u"GetSeriesCount"), kNullPointers,
                      u"Unable to retrieve number of series for study %d.",
                      [](const tagVyKStudy& r, LONG* out) { *out = static_cast<LONG>(r.nSeriesCount_); return S_OK; });
}

// Checks arguments and validity, then leaves the lookup to GetPatientIdHelper, which receives the
// lock held here. The helper's result is returned as it is, with no further report from this
// method.
STDMETHODIMP CVyKSalStudy::GetPatientId(IVyKSalSession* s, LONG* o) {
  if (s == nullptr || o == nullptr)
    return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudyInfo), STUDY_SOURCE(u"GetPatientId"), kNullPointers);
  *o = 0;
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  return GetPatientIdHelper(lock, o);
}

// Generates a getter on top of RecordText that clears its output first. The method name is turned
// into a u"" literal and joined to the class prefix, so the source named in error reports follows
// the method name by itself.
#define STUDY_TEXT_R(Method, field, text)                                                        \
  STDMETHODIMP CVyKSalStudy::Method(IVyKSalSession* s, BSTR* o) {                                \
    return RecordText(s, o, true, STUDY_SOURCE(u## #Method), TEXT_FIELD(field), text);          \
  }
// The %d in these texts is filled with the study id by RecordGetter when the record cannot be
// read.
STUDY_TEXT_R(GetPublicId, wsPublicId_, u"Unable to retrieve Public Id of Patient for this study %d.")
STUDY_TEXT_R(GetModality, wsModality_, u"Unable to retrieve modality this study %d.")
STUDY_TEXT_R(GetPerformerFullName, wsPerformerFullName_, u"Unable to retrieve Performer Full Name for this study %d.")
STUDY_TEXT_R(GetReferringFullName, wsReferringFullName_, u"Unable to retrieve Referring Full Name for this study %d.")
STUDY_TEXT_R(GetRadiologistFullName, wsRadiologistFullName_,
             u"Unable to retrieve Radiologist Full Name for this study %d.")
STUDY_TEXT_R(GetReportedByFullName, wsReportedByFullName_,
             u"Unable to retrieve Reported By Full Name for this study %d.")
STUDY_TEXT_R(GetStudyLocation, wsStudyLocation_, u"Unable to retrieve Study Location for this study %d.")
#undef STUDY_TEXT_R

STDMETHODIMP CVyKSalStudy::GetNumberOfProcedureTypes(IVyKSalSession* s, LONG* o) {
  // Gives the bare count. GetProcedureTypesIds uses the same field as the length of its array, but
  // answers S_FALSE for 0, where this getter succeeds with 0.
  return RecordGetter(s, o, true, STUDY_SOURCE(u"GetNumberOfProcedureTypes"), kNullPointers,
                      u"Unable to retrieve number of procedure types associated with this study %d.",
                      [](const tagVyKStudy& r, LONG* out) {
                        *out = static_cast<LONG>(r.nNumberOfProcedureTypes_);
                        return S_OK;
                      });
}

STDMETHODIMP CVyKSalStudy::GetNumberOfBodyParts(IVyKSalSession* s, LONG* o) {
  return RecordGetter(s, o, true, STUDY_SOURCE(u"GetNumberOfBodyParts"), kNullPointers,
                      u"Unable to retrieve Body Part count associated with study %d.", [](const tagVyKStudy& r, LONG* out) {
                        *out = static_cast<LONG>(r.nNumberOfBodyParts_);
                        return S_OK;
                      });
}

// Caller owns the returned array and frees it with CoTaskMemFree. GetProcedureTypesInfo starts
// from the same two fields but returns objects instead of numbers.
STDMETHODIMP CVyKSalStudy::GetProcedureTypesIds(IVyKSalSession* s, ULONG* c, LONG** o) {
  return IdListR(s, c, o, STUDY_SOURCE(u"GetProcedureTypesIds"), u"Invalid parameter(s).",
                 u"Unable to retrieve list of procedure types Ids for study %d.", &tagVyKStudy::nNumberOfProcedureTypes_,
                 &tagVyKStudy::aProcedureTypesIds_);
}

STDMETHODIMP CVyKSalStudy::GetBodyPartsIds(IVyKSalSession* s, ULONG* c, LONG** o) {
  return IdListR(s, c, o, STUDY_SOURCE(u"GetBodyPartsIds"), u"Invalid argument(s). Null pointer.",
                 u"Unable to retrieve Body Part Ids associated with study %d.", &tagVyKStudy::nNumberOfBodyParts_,
                 &tagVyKStudy::aBodyPartsIds_);
}

// Generates a getter on top of TextS. In contrast to the RecordText getters, a field without a
// string is a success with a null BSTR here.
#define STUDY_TEXT_S(Method, field) \
  STDMETHODIMP CVyKSalStudy::Method(IVyKSalSession* s, BSTR* o) { \
    return TextS(s, o, STUDY_SOURCE(u## #Method), TEXT_FIELD(field), __uuidof(IVyKSalStudyInfo)); \
  }
// The field has to be convertible to const OLECHAR*, as both BSTR members and character arrays
// are. A null result is possible just for pointer fields; an array always has an address, so an
// empty one is passed on to CopyText.
STUDY_TEXT_S(GetStudyIndications, lpwsIndications_)
STUDY_TEXT_S(GetAdmissionId, wsAdmissionId_)
STUDY_TEXT_S(GetPlaceOrderNum, wsPlaceOrderNum_)
STUDY_TEXT_S(GetFillerOrderNum, wsFillerOrderNum_)
STUDY_TEXT_S(GetRequestedProcId, wsRequestedProcId_)
STUDY_TEXT_S(GetPatientLocationCode, wsPatientLocationCode_)
STUDY_TEXT_S(GetPatientClassCode, wsPatientClassCode_)
STUDY_TEXT_S(GetAlbumName, wsTeachingAlbumName_)
STUDY_TEXT_S(GetStudyUid, wsStudyUid_)
#undef STUDY_TEXT_S

#define STUDY_DATE_S(Method, field) \
  STDMETHODIMP CVyKSalStudy::Method(IVyKSalSession* s, DATE* o) { \
    return ValueS(s, o, STUDY_SOURCE(u## #Method), kDateNull, &tagVyKStudy::field); \
  }
STUDY_DATE_S(GetCreationDate, dtCreationDate_)
STUDY_DATE_S(GetReportedDate, dtReportedDate_)
STUDY_DATE_S(GetReviewedDate, dtReviewedDate_)
STUDY_DATE_S(GetTranscribedDate, dtTranscribedDate_)
STUDY_DATE_S(GetDictatedDate, dtDictatedDate_)
#undef STUDY_DATE_S

#define STUDY_ID_S(Method, field) \
  STDMETHODIMP CVyKSalStudy::Method(IVyKSalSession* s, LONG* o) { \
    return ValueS(s, o, STUDY_SOURCE(u## #Method), kIdNull, &tagVyKStudy::field); \
  }
STUDY_ID_S(GetRadilogistAssignedId, fkRadilogistAssignedId_)
STUDY_ID_S(GetReferringPhysId, fkReferringPhysId_)
STUDY_ID_S(GetRequestingPhysId, fkRequestingPhysId_)
STUDY_ID_S(GetReadingPhysId, fkReadingPhysId_)
STUDY_ID_S(GetPerformerPhysId, fkPerformerPhysId_)
STUDY_ID_S(GetPerformerId, fkPerformerId_)
#undef STUDY_ID_S

STDMETHODIMP CVyKSalStudy::GetCustomField(IVyKSalSession* s, LONG inFieldNo, BSTR* o) {
  const IID& iid = __uuidof(IVyKSalStudyInfo);
  const char16_t* source = STUDY_SOURCE(u"GetCustomField");
  if (s == nullptr) return ReportW(E_INVALIDARG, iid, source, kSessionNull);
  // Must match the size of the array below, since the number is used as its index without another
  // check.
  if (inFieldNo < 1 || inFieldNo > 10)
    return ReportW(E_INVALIDARG, iid, source, u"Invalid argument inFieldNo. Should be between 1 and 10.");
  if (o == nullptr) return ReportW(E_INVALIDARG, iid, source, u"Invalid argument opbstrField. Null pointer.");
  *o = nullptr;
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  tagVyKStudy* r = nullptr;
  HRESULT hr = GetStudyRecord(lock, &r);
  if (FAILED(hr)) return ReportW(hr, iid, source, kDataMember, m_nStudyId);
  // Holds just the ten pointers; the strings stay in the record. Field numbers start at 1 and the
  // array at 0, so number 1 reads fields[0] and number 10 reads fields[9]. The order of the
  // entries is what ties a number to its field.
  const BSTR fields[10] = {r->lpwsCustomField1_, r->lpwsCustomField2_, r->lpwsCustomField3_, r->lpwsCustomField4_,
                           r->lpwsCustomField5_, r->lpwsCustomField6_, r->lpwsCustomField7_, r->lpwsCustomField8_,
                           r->lpwsCustomField9_, r->lpwsCustomField10_};
  BSTR copy = CopyText(fields[inFieldNo - 1]);
  if (copy == nullptr)
    return ReportW(E_OUTOFMEMORY, iid, source, u"Failed to allocate memory for bstrField. Out of memory.");
  *o = copy;
  return hr;
}

// Argument errors are reported under IVyKSalStudy, a failed record access under IVyKSalStudyInfo.
// The id is returned as stored, with no check that such a study exists.
STDMETHODIMP CVyKSalStudy::GetOriginalStudyId(IVyKSalSession* s, LONG* o) {
  const IID& iid = __uuidof(IVyKSalStudy);
  const char16_t* source = STUDY_SOURCE(u"GetOriginalStudyId");
  if (s == nullptr) return ReportW(E_INVALIDARG, iid, source, u"Invalid pointer ipUserSession. Null pointer.");
  if (o == nullptr) return ReportW(E_INVALIDARG, iid, source, u"Invalid pointer opId. Null pointer.");
  *o = 0;
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  tagVyKStudy* r = nullptr;
  HRESULT hr = GetStudyRecord(lock, &r);
  if (FAILED(hr))
    return ReportW(hr, __uuidof(IVyKSalStudyInfo), source, u"Failed to retrieve original study id for study %d.",
                   m_nStudyId);
  *o = static_cast<LONG>(r->fkOriginalStudyId_);
  return hr;
}

// Null pointers are reported as E_INVALIDARG before the method answers E_NOTIMPL. The out variable
// is not touched, so the caller must not read or free it.
STDMETHODIMP CVyKSalStudy::GetStudyDiagnosis(IVyKSalSession* s, BSTR* o) {
  if (s == nullptr || o == nullptr)
    return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudyInfo), STUDY_SOURCE(u"GetStudyDiagnosis"), kNullPointers);
  return E_NOTIMPL;
}

// Answers E_NOTIMPL without a report and without looking at its arguments.
STDMETHODIMP CVyKSalStudy::ReservedInfoMethod(LONG, LONG) { return E_NOTIMPL; }
STDMETHODIMP CVyKSalStudy::GetLossyCompressedInfo(LONG, LONG) { return E_NOTIMPL; }

// Works in two steps: the patient id is fetched from this study under the lock, then the server is
// asked for the patient object in the interface the caller named by iRiid. On success the caller
// owns the returned reference.
STDMETHODIMP CVyKSalStudy::GetPatient(IVyKSalSession* s, REFIID iRiid, void** o) {
  const IID& iid = __uuidof(IVyKSalStudyInfo);
  const char16_t* source = STUDY_SOURCE(u"GetPatient");
  if (s == nullptr || o == nullptr) return ReportW(E_INVALIDARG, iid, source, kNullPointers);
  *o = nullptr;
  LONG patientId = 0;
  {
    // The lock ends with this block, so this method does not hold it while it calls the server.
    // GetPatientId takes the lock again on the same thread, so the lock must allow nested entry.
    ObjectLock lock(this);
    if (!IsValid()) return S_FALSE;
    // Reports its own failures; the report below then adds the study-level message with the same
    // HRESULT.
    HRESULT hr = GetPatientId(s, &patientId);
    if (FAILED(hr))
      return ReportW(hr, iid, source, u"Unable to retrieve Patient Id for Patient associated with study %d.",
                     m_nStudyId);
  }
  ATL::CComPtr<IVyKSalServer> server;
  HRESULT hr = m_pServer ? m_pServer->GetSalServer(&server) : E_FAIL;
  // A success code without an object is turned into a failure, because the next line would
  // otherwise call through a null pointer.
  if (SUCCEEDED(hr) && !server) hr = E_FAIL;
  if (SUCCEEDED(hr)) hr = server->GetPatientWithId(s, patientId, iRiid, o);
  if (FAILED(hr))
    return ReportW(hr, iid, source, u"Unable to retrieve Sal Patient Object (for Patient %d), for study %d.", patientId,
                   m_nStudyId);
  return hr;
}

// ---------------------------------------------------------------------------
// IVyKSalStudyInfo2

STDMETHODIMP CVyKSalStudy::HasNonImageInformation(IVyKSalSession* s, LONG inSelector, char* o) {
  const char* source = "CVyKSalStudy::HasNonImageInformation";
  const char* format = "Unable to determine if this study %d has any non image information.";
  try {
    if (s == nullptr || o == nullptr) throw util::runtime_errorh("Invalid Paramter(s)", E_INVALIDARG);
    *o = 0;
    if (!IsValid()) return S_FALSE;
    ObjectLock lock(this);
    tagVyKStudy* r = nullptr;
    HRESULT hr = GetStudyRecord(lock, &r);
    util::ThrowIfFailed(hr, "Failed to retrieve Study Data.");
    ULONG bit = 0;
    switch (inSelector) {
      // Selector 1 is the exception: it tests bit 0x20, while 2, 4, 8 and 16 test the bit of their
      // own value. With attributes 0x24, selectors 1 and 4 give 1 and selector 2 gives 0.
      case 1: bit = 0x20; break;
      case 2: bit = 0x02; break;
      case 4: bit = 0x04; break;
      case 8: bit = 0x08; break;
      case 16: bit = 0x10; break;
      default: return S_FALSE;
    }
    *o = (r->nExtendedAttributes_ & bit) ? 1 : 0;
    return hr;
  } catch (const util::com_exception& e) {
    return ReportA(e.hresult(), __uuidof(IVyKSalStudyInfo2), source, (std::string(format) + ": %s").c_str(),
                   m_nStudyId, e.what());
  } catch (...) {
    return ReportA(E_FAIL, __uuidof(IVyKSalStudyInfo2), source, (std::string(format) + ": Unknown Error.").c_str(),
                   m_nStudyId);
  }
}

// Picks one of eight dates from the record by type number. The out value is set to 0.0 first and
// keeps that value for an unknown type, which is answered with S_FALSE and not as an error.
STDMETHODIMP CVyKSalStudy::GetStudyDate(IVyKSalSession* s, LONG inDateType, DATE* o) {
  const char* source = "CVyKSalStudy::GetStudyDate";
  try {
    if (s == nullptr || o == nullptr) throw util::runtime_errorh("Invalid Paramter(s)", E_INVALIDARG);
    *o = 0.0;
    if (!IsValid()) return S_FALSE;
    ObjectLock lock(this);
    tagVyKStudy* r = nullptr;
    HRESULT hr = GetStudyRecord(lock, &r);
    util::ThrowIfFailed(hr, "Failed to retrieve Study Data.");
    // The type numbers are powers of two, but they are compared as whole values and cannot be
    // combined: 3 matches neither case 1 nor case 2 and ends in S_FALSE.
    switch (inDateType) {
      case 1: *o = r->dtCreationDate_; break;
      case 2: *o = r->dtExamDate_; break;
      case 4: *o = r->dtScheduledDate_; break;
      case 8: *o = r->dtReportedDate_; break;
      case 16: *o = r->dtReviewedDate_; break;
      case 32: *o = r->dtTranscribedDate_; break;
      case 64: *o = r->dtNeedOverReadDate_; break;
      case 128: *o = r->dtDictatedDate_; break;
      default: return S_FALSE;
    }
    return hr;
  } catch (const util::com_exception& e) {
    return ReportA(e.hresult(), __uuidof(IVyKSalStudyInfo2), source,
                   "Unable to retrieve Date (Date Type %d) for study %d: %s", inDateType, m_nStudyId, e.what());
  } catch (...) {
    return ReportA(E_FAIL, __uuidof(IVyKSalStudyInfo2), source,
                   "Unable to retrieve Date (Date Type %d) for study %d: Unknown Error.", inDateType, m_nStudyId);
  }
}

// The two member pointers form a pair, length and array of the same list. The same holds for the
// two getters that follow.
STDMETHODIMP CVyKSalStudy::GetReadingPhysicianIds(IVyKSalSession* s, ULONG* c, LONG** o) {
  return IdListX(s, c, o, "CVyKSalStudy::GetReadingPhysicianIds",
                 "Unable to retieve reading physician list for study %d.", &tagVyKStudy::nNumberOfReadingPhysIds_,
                 &tagVyKStudy::aReadingPhysIds_);
}
STDMETHODIMP CVyKSalStudy::GetPerformingPhysicianIds(IVyKSalSession* s, ULONG* c, LONG** o) {
  return IdListX(s, c, o, "CVyKSalStudy::GetPerformingPhysicianIds",
                 "Unable to retieve performing physician list for study %d.", &tagVyKStudy::nNumberOfPerformerPhysIds_,
                 &tagVyKStudy::aPerformerPhysIds_);
}
STDMETHODIMP CVyKSalStudy::GetPerformerIds(IVyKSalSession* s, ULONG* c, LONG** o) {
  return IdListX(s, c, o, "CVyKSalStudy::GetPerformerIds", "Unable to retieve performer list for study %d.",
                 &tagVyKStudy::nNumberOfPerformerIds_, &tagVyKStudy::aPerformerIds_);
}

// Close to IdListX but with a different contract: there is no IsValid test, and an empty list is
// S_OK with count 0 and a null array, where IdListX answers S_FALSE. Callers should go by the
// count here, not by the return code.
STDMETHODIMP CVyKSalStudy::GetDiagnosisIds(IVyKSalSession* s, ULONG* c, LONG** o) {
  const IID& iid = __uuidof(IVyKSalStudyInfo2);
  const char* source = "CVyKSalStudy::GetDiagnosisIds";
  // The pointers are tested before the try block, so these errors are reported with their own
  // texts and do not pass through the catch blocks.
  if (s == nullptr) return ReportA(E_INVALIDARG, iid, source, "Invalid argument ipSession. Null pointer.");
  if (c == nullptr || o == nullptr)
    return ReportA(E_INVALIDARG, iid, source, "Invalid argument(s): opnCount, opplDiagnosisIds. Null pointer(s).");
  try {
    *c = 0;
    *o = nullptr;
    ObjectLock lock(this);
    tagVyKStudy* r = nullptr;
    HRESULT hr = GetStudyRecord(lock, &r);
    util::ThrowIfFailed(hr, "Failed to retrieve study data object.");
    if (r->nNumberOfDiagnosisIds_ == 0 || r->aDiagnosisIds_ == nullptr) return S_OK;
    LONG* copy = CopyIds(r->nNumberOfDiagnosisIds_, r->aDiagnosisIds_);
    if (copy == nullptr) throw util::runtime_errorh("Memory Allocation Error.", E_OUTOFMEMORY);
    *c = r->nNumberOfDiagnosisIds_;
    *o = copy;
    return hr;
  } catch (const util::com_exception& e) {
    return ReportA(e.hresult(), iid, source, "Failed to get study diagnosis ids for study id: %d. %s", m_nStudyId,
                   e.what());
  } catch (...) {
    return ReportA(E_FAIL, iid, source, "Failed to get study diagnosis ids for study id: %d. Unknown Error.",
                   m_nStudyId);
  }
}

// Turns an id stored in the record into an object of the server's reference data: record to id,
// server to collection, collection to item. The member function pointers choose the collection and
// its lookup method, so the context, source and facility getters share this one path.
// collectionText covers the server and collection steps, itemText the final lookup.
template <class Collection, class Item>
HRESULT CVyKSalStudy::ReferenceInfo(
    IVyKSalSession* ipSession, REFIID iRiid, void** out, const char* source, const char* format,
    ULONG tagVyKStudy::*idField,
    HRESULT (STDMETHODCALLTYPE IVyKSalServer::*getCollection)(IVyKSalSession*, Collection**),
    HRESULT (STDMETHODCALLTYPE Collection::*getItem)(IVyKSalSession*, LONG, REFIID, void**),
    const char* collectionText, const char* itemText) {
  try {
    if (ipSession == nullptr || out == nullptr) throw util::runtime_errorh("Invalid Paramter(s).", E_INVALIDARG);
    *out = nullptr;
    LONG id = 0;
    {
      // Covers reading the id and nothing more. The id is copied to a local, so the record is no
      // longer needed when the server calls begin. When DescriptionOf is the caller, its own lock
      // is still held around those calls.
      ObjectLock lock(this);
      if (!IsValid()) return S_FALSE;
      tagVyKStudy* r = nullptr;
      util::ThrowIfFailed(GetStudyRecord(lock, &r), "Failed to retrieve Study Data.");
      id = static_cast<LONG>(r->*idField);
    }
    ATL::CComPtr<IVyKSalServer> server;
    // A study without a server object counts as E_FAIL and is reported with the collection text,
    // just like a server that refuses.
    util::ThrowIfFailed(m_pServer ? m_pServer->GetSalServer(&server) : E_FAIL, collectionText);
    if (!server) throw util::runtime_errorh(collectionText, E_FAIL);
    ATL::CComPtr<Collection> collection;
    // The raw pointer p is used because the smart pointer offers no ->* operator. The parentheses
    // are required, since a call binds tighter than ->*.
    util::ThrowIfFailed((server.p->*getCollection)(ipSession, &collection), collectionText);
    if (!collection) throw util::runtime_errorh(collectionText, E_FAIL);
    // The item is written straight to the caller's pointer in the interface asked for by iRiid, so
    // the reference belongs to the caller and is not released here.
    HRESULT hr = (collection.p->*getItem)(ipSession, id, iRiid, out);
    util::ThrowIfFailed(hr, itemText);
    return hr;
  } catch (const util::com_exception& e) {
    return ReportA(e.hresult(), __uuidof(IVyKSalStudyInfo2), source, (std::string(format) + ": %s").c_str(),
                   m_nStudyId, e.what());
  } catch (...) {
    return ReportA(E_FAIL, __uuidof(IVyKSalStudyInfo2), source, (std::string(format) + ": Unknown Error.").c_str(),
                   m_nStudyId);
  }
}

// Gives the context as an object; GetStudyContextId returns the bare id from the same field and,
// unlike this method, does so without a validity test.
STDMETHODIMP CVyKSalStudy::GetContextInfo(IVyKSalSession* s, REFIID riid, void** o) {
  return ReferenceInfo<IVyKSalContextCollection, IVyKSalContextInfo>(
      s, riid, o, "CVyKSalStudy::GetContextInfo", "Unable to retieve context for study %d.", &tagVyKStudy::fkContextId_,
      &IVyKSalServer::GetContextCollection, &IVyKSalContextCollection::GetContextWithId,
      "Failed to retrieve SAL Context Collection.", "Unable to retreive SAL Context.");
}
STDMETHODIMP CVyKSalStudy::GetSourceInfo(IVyKSalSession* s, REFIID riid, void** o) {
  return ReferenceInfo<IVyKSalSourceCollection, IVyKSalSourceInfo>(
      s, riid, o, "CVyKSalStudy::GetSourceInfo", "Unable to retieve Source for study %d.", &tagVyKStudy::fkSourceId_,
      &IVyKSalServer::GetSourceCollection, &IVyKSalSourceCollection::GetSourceWithId,
      "Failed to retrieve SAL Source Collection.", "Unable to retreive SAL Source.");
}
STDMETHODIMP CVyKSalStudy::GetFacilityInfo(IVyKSalSession* s, REFIID riid, void** o) {
  return ReferenceInfo<IVyKSalFacilityCollection, IVyKSalFacilityInfo>(
      s, riid, o, "CVyKSalStudy::GetFacilityInfo", "Unable to retieve Facility for study %d.",
      &tagVyKStudy::fkFacilityId_, &IVyKSalServer::GetFacilityCollection,
      &IVyKSalFacilityCollection::GetFacilityWithId, "Failed to retrieve SAL Facility Collection.",
      "Unable to retreive SAL Facility.");
}

// Gets a description text by first calling one of this class's own info getters and then asking
// the object it returns. GetWorkGroup and GetSource differ just in the getter and the texts they
// pass in.
template <class Info>
HRESULT CVyKSalStudy::DescriptionOf(IVyKSalSession* ipSession, BSTR* out, const char* source, const char* format,
                                    HRESULT (STDMETHODCALLTYPE CVyKSalStudy::*getInfo)(IVyKSalSession*, REFIID, void**),
                                    const char* infoText, const char* descriptionText) {
  try {
    if (ipSession == nullptr || out == nullptr) throw util::runtime_errorh("Invalid Paramter(s).", E_INVALIDARG);
    *out = nullptr;
    if (!IsValid()) return S_FALSE;
    // Stays held while getInfo runs, and that getter locks the study again through ReferenceInfo,
    // so the lock must be re-entrant on one thread.
    ObjectLock lock(this);
    ATL::CComPtr<Info> info;
    // Taking the address of the smart pointer gives its inner raw pointer, which must be null at
    // that moment. The reference stored there is released when info goes out of scope, so the text
    // has to be fetched before that.
    HRESULT hr = (this->*getInfo)(ipSession, __uuidof(Info), reinterpret_cast<void**>(&info));
    // If this fails, ReferenceInfo has already made a report under its own source; the catch block
    // below makes a second one naming the outer method.
    util::ThrowIfFailed(hr, infoText);
    // S_FALSE passes the check above because it is a success code. It means there is nothing to
    // describe, so it is handed on, while another success code without an object is treated as an
    // error.
    if (hr == S_FALSE && !info) return S_FALSE;
    if (!info) throw util::runtime_errorh(infoText, E_FAIL);
    hr = info->GetDescription(out);
    util::ThrowIfFailed(hr, descriptionText);
    return hr;
  } catch (const util::com_exception& e) {
    return ReportA(e.hresult(), __uuidof(IVyKSalStudy), source, (std::string(format) + ": %s").c_str(), m_nStudyId,
                   e.what());
  } catch (...) {
    return ReportA(E_FAIL, __uuidof(IVyKSalStudy), source, (std::string(format) + ": Unknown Error.").c_str(),
                   m_nStudyId);
  }
}

// The work group is the description of the study's facility, reached through GetFacilityInfo and
// its lookup by fkFacilityId_.
STDMETHODIMP CVyKSalStudy::GetWorkGroup(IVyKSalSession* s, BSTR* o) {
  return DescriptionOf<IVyKSalFacilityInfo>(s, o, "CVyKSalStudy::GetWorkGroup",
                                            "Failed to retrieve facility description for study %d",
                                            &CVyKSalStudy::GetFacilityInfo,
                                            "Failed to retrieve SAL Facility Info for this study.",
                                            "Failed to retreive Facility Description.");
}
STDMETHODIMP CVyKSalStudy::GetSource(IVyKSalSession* s, BSTR* o) {
  return DescriptionOf<IVyKSalSourceInfo>(s, o, "CVyKSalStudy::GetSource",
                                          "Failed to retrieve Source description for study %d",
                                          &CVyKSalStudy::GetSourceInfo, "Failed to retrieve SAL Source Info for this study.",
                                          "Failed to retreive Source Description.");
}

// Builds an array of reference objects from an id list in the record. It first collects the items
// from the server's collection, then queries them for the caller's interface into a CoTaskMemAlloc
// array. On success the caller releases the elements and frees the array with CoTaskMemFree. The
// outputs are assigned at the very end, so a failure halfway leaves them at 0 and null.
template <class Collection, class Item>
HRESULT CVyKSalStudy::ReferenceList(
    IVyKSalSession* ipSession, ULONG* opnCount, REFIID iRiid, IUnknown*** out, const char* source, const char* format,
    const char* argText, ULONG tagVyKStudy::*count, ULONG* tagVyKStudy::*ids,
    HRESULT (STDMETHODCALLTYPE IVyKSalServer::*getCollection)(IVyKSalSession*, Collection**),
    HRESULT (STDMETHODCALLTYPE Collection::*getItem)(IVyKSalSession*, LONG, REFIID, void**),
    const char* collectionText, const char* itemText, const char* queryText) {
  // Declared outside the try block, together with the counter, because the catch blocks need both
  // to undo a half-filled array.
  IUnknown** array = nullptr;
  ULONG made = 0;
  try {
    if (ipSession == nullptr || opnCount == nullptr || out == nullptr) throw util::runtime_errorh(argText, E_INVALIDARG);
    *opnCount = 0;
    *out = nullptr;
    if (!IsValid()) return S_FALSE;
    // Unlike in ReferenceInfo, the lock is kept during the server calls, because the loop goes on
    // reading the id array inside the record.
    ObjectLock lock(this);
    tagVyKStudy* r = nullptr;
    util::ThrowIfFailed(GetStudyRecord(lock, &r), "Failed to retrieve study data");
    if (r->*count == 0 || r->*ids == nullptr) return S_FALSE;
    ATL::CComPtr<IVyKSalServer> server;
    util::ThrowIfFailed(m_pServer ? m_pServer->GetSalServer(&server) : E_FAIL, collectionText);
    if (!server) throw util::runtime_errorh(collectionText, E_FAIL);
    ATL::CComPtr<Collection> collection;
    util::ThrowIfFailed((server.p->*getCollection)(ipSession, &collection), collectionText);
    if (!collection) throw util::runtime_errorh(collectionText, E_FAIL);
    // The smart pointers keep the items alive until the array holds references of its own, and
    // release them on return or when an exception unwinds.
    std::vector<ATL::CComPtr<Item>> items;
    for (ULONG i = 0; i < r->*count; ++i) {
      ATL::CComPtr<Item> item;
      util::ThrowIfFailed((collection.p->*getItem)(ipSession, static_cast<LONG>((r->*ids)[i]), __uuidof(Item),
                                                   reinterpret_cast<void**>(&item)),
                          itemText);
      // A lookup that succeeds without an object is skipped. Three ids with one such gap give a
      // count of 2, so positions in the result need not match positions in the id list.
      if (item) items.push_back(item);
    }
    // If no item was found, no array is allocated and the caller gets S_OK with count 0 and null.
    // An empty id list, by contrast, was answered with S_FALSE further up.
    if (!items.empty()) {
      array = static_cast<IUnknown**>(::CoTaskMemAlloc(sizeof(IUnknown*) * items.size()));
      if (array == nullptr) throw util::runtime_errorh("Memory Allocation Error.", E_OUTOFMEMORY);
      for (size_t i = 0; i < items.size(); ++i) array[i] = nullptr;
      // made counts the finished elements and is raised after a query has succeeded. If the third
      // query fails, made is 2, and the catch block releases elements 0 and 1. The failed one
      // holds no reference, because QueryInterface sets its output to null on failure.
      for (made = 0; made < items.size(); ++made)
        util::ThrowIfFailed(items[made]->QueryInterface(iRiid, reinterpret_cast<void**>(&array[made])), queryText);
    }
    *opnCount = static_cast<ULONG>(items.size());
    *out = array;
    return S_OK;
  } catch (const util::com_exception& e) {
    // Releases the references first and the memory second, as the pointers are stored in that
    // memory. array is still null when the failure came before the allocation.
    if (array) {
      for (ULONG i = 0; i < made; ++i)
        if (array[i]) array[i]->Release();
      ::CoTaskMemFree(array);
    }
    return ReportA(e.hresult(), __uuidof(IVyKSalStudy), source, (std::string(format) + ": %s").c_str(), m_nStudyId,
                   e.what());
  } catch (...) {
    // Same cleanup as above, needed again because just one of the two catch blocks runs.
    if (array) {
      for (ULONG i = 0; i < made; ++i)
        if (array[i]) array[i]->Release();
      ::CoTaskMemFree(array);
    }
    return ReportA(E_FAIL, __uuidof(IVyKSalStudy), source, (std::string(format) + ": Unknown Error.").c_str(),
                   m_nStudyId);
  }
}

// The returned pointers are of the type named by riid although the array is declared as IUnknown;
// the caller converts them accordingly.
STDMETHODIMP CVyKSalStudy::GetProcedureTypesInfo(IVyKSalSession* s, ULONG* c, REFIID riid, IUnknown*** o) {
  return ReferenceList<IVyKSalProcedureTypeCollection, IVyKSalProcedureTypeInfo>(
      s, c, riid, o, "CVyKSalStudy::GetProcedureTypesInfo",
      "Unable to retrieve the procedure types associated with this study %d", "Invalid Paramter(s).",
      &tagVyKStudy::nNumberOfProcedureTypes_, &tagVyKStudy::aProcedureTypesIds_,
      &IVyKSalServer::GetProcedureTypeCollection, &IVyKSalProcedureTypeCollection::GetProcedureTypeWithId,
      "Failed to retreive SAL Procedure Type Collection.", "Failed to retrieve SAL Procedure Type Object.",
      "QueryInterface on SAL Procedure Type Object failed.");
}
STDMETHODIMP CVyKSalStudy::GetBodyPartsInfo(IVyKSalSession* s, ULONG* c, REFIID riid, IUnknown*** o) {
  return ReferenceList<IVyKSalBodyPartCollection, IVyKSalBodyPartInfo>(
      s, c, riid, o, "CVyKSalStudy::GetBodyPartsInfo", "Unable to retrieve the body parts associated with this study %d",
      "Invalid Paramter(s)", &tagVyKStudy::nNumberOfBodyParts_, &tagVyKStudy::aBodyPartsIds_,
      &IVyKSalServer::GetBodyPartCollection, &IVyKSalBodyPartCollection::GetBodyPartWithId,
      "Failed to retrieve SAL Body Part Collection.", "Failed to retrieve SAL Body Part Object.",
      "QueryInterface call to SAL Body Part failed.");
}

// Text getter for the IVyKSalStudyInfo2 interface. It reports in narrow texts, and its messages do
// not contain the study id, so format needs no placeholder of its own. A null copy is reported as
// out of memory, as in RecordText.
HRESULT CVyKSalStudy::DescriptionX(IVyKSalSession* ipSession, BSTR* out, const char* source, const char* format,
                                   const char* argText, TextField field) {
  const IID& iid = __uuidof(IVyKSalStudyInfo2);
  // Both pointers are checked before the try block, which is what allows the catch blocks to write
  // to *out without testing it again.
  if (ipSession == nullptr) return ReportA(E_INVALIDARG, iid, source, "Invalid argument ipSession. Null pointer.");
  if (out == nullptr) return ReportA(E_INVALIDARG, iid, source, "%s", argText);
  try {
    *out = nullptr;
    if (!IsValid()) return S_FALSE;
    ObjectLock lock(this);
    tagVyKStudy* r = nullptr;
    HRESULT hr = GetStudyRecord(lock, &r);
    util::ThrowIfFailed(hr, "Failed to retrieve study data object.");
    BSTR copy = CopyText(field(*r));
    if (copy == nullptr)
      return ReportA(E_OUTOFMEMORY, iid, source, "Failed to allocate memory for output parameter.");
    *out = copy;
    return hr;
  } catch (const util::com_exception& e) {
    *out = nullptr;
    return ReportA(e.hresult(), iid, source, (std::string(format) + " %s").c_str(), e.what());
  } catch (...) {
    *out = nullptr;
    return ReportA(E_FAIL, iid, source, (std::string(format) + " Unknown Error.").c_str());
  }
}

STDMETHODIMP CVyKSalStudy::GetLocationDescription(IVyKSalSession* s, BSTR* o) {
  return DescriptionX(s, o, "CVyKSalStudy::GetLocationDescription",
                      "Failed to retrieve Patient Location Description at time of study.",
                      "Invalid argument opbstrLocation. Null pointer.", TEXT_FIELD(wsLocationDescription_));
}
STDMETHODIMP CVyKSalStudy::GetClassDescription(IVyKSalSession* s, BSTR* o) {
  return DescriptionX(s, o, "CVyKSalStudy::GetClassDescription",
                      "Failed to retrieve Patient Class Description at time of study.",
                      "Invalid argument opbstrClass. Null pointer.", TEXT_FIELD(wsClassDescription_));
}

// Asks the back end's database, not the record, for the volume name, using the id read by
// GetStudyId. The back end writes the name directly to the caller's variable, which is not cleared
// beforehand, so it should be read after success alone.
STDMETHODIMP CVyKSalStudy::GetStoredOnLocation(IVyKSalSession* s, BSTR* o) {
  const IID& iid = __uuidof(IVyKSalStudyInfo2);
  const char* source = "CVyKSalStudy::GetStoredOnLocation";
  if (s == nullptr) return ReportA(E_INVALIDARG, iid, source, "Invalid argument ipSession. Null pointer.");
  if (o == nullptr) return ReportA(E_INVALIDARG, iid, source, "Invalid argument opbstrVolumeName. Null pointer.");
  try {
    // GetStudyId below takes this lock a second time on the same thread. It remains held during
    // the database call.
    ObjectLock lock(this);
    if (!m_spBackendDb) throw util::runtime_errorh("SAL BackendDb Server not avaiable.", E_FAIL);
    LONG id = 0;
    util::ThrowIfFailed(GetStudyId(s, &id), "Failed to get study slowest access volume. Invalid study Id.");
    HRESULT hr = m_spBackendDb->GetStudySlowestAccessVolumeName(id, o);
    util::ThrowIfFailed(hr, "Failed to get study slowest access volume. SAL BackendDb Server error.");
    return hr;
  } catch (const util::com_exception& e) {
    return ReportA(e.hresult(), iid, source, "Failed to get study slowest access volume for study id: %d. %s",
                   m_nStudyId, e.what());
  } catch (...) {
    return ReportA(E_FAIL, iid, source, "Failed to get study slowest access volume for study id: %d. Unknown Error.",
                   m_nStudyId);
  }
}

// Returns two flags that are fetched from the back end at most once successfully and then kept in
// the study. Both outputs are set to 0 before the validity test. The record and the back end are
// required on each call, even if the flags are already cached.
STDMETHODIMP CVyKSalStudy::GetStudyPGPInfo(IVyKSalSession* s, LONG* opbIsPGB, LONG* opbIsMaster) {
  const char16_t* source = STUDY_SOURCE(u"GetStudyPGPInfo");
  if (s == nullptr) return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, kSessionNull);
  if (opbIsPGB == nullptr)
    return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, u"Invalid argument opbIsPGB. Null pointer.");
  if (opbIsMaster == nullptr)
    return ReportW(E_INVALIDARG, __uuidof(IVyKSalStudy), source, u"Invalid argument opbIsMaster. Null pointer.");
  *opbIsPGB = *opbIsMaster = 0;
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  tagVyKStudy* r = nullptr;
  HRESULT hr = GetStudyRecord(lock, &r);
  if (FAILED(hr)) return ReportW(hr, __uuidof(IVyKSalStudyInfo), source, kDataMember, m_nStudyId);
  if (!m_spBackendDb) return ReportW(E_FAIL, __uuidof(IVyKSalStudyInfo), source, u" Backend DB was not initialized.");
  if (!m_bPGPCached) {
    // Starts as FALSE, so if the server or its configuration interface cannot be obtained, the
    // feature counts as switched off and the back end is not asked.
    LONG enabled = FALSE;
    ATL::CComPtr<IVyKSalServer> server;
    ATL::CComPtr<IVyKSalInterfaceConfiguration> configuration;
    // The order of the conditions matters: server is filled by the second one, tested by the third
    // and used by the last.
    if (m_pServer && SUCCEEDED(m_pServer->GetSalServer(&server)) && server &&
        SUCCEEDED(server->QueryInterface(__uuidof(IVyKSalInterfaceConfiguration),
                                         reinterpret_cast<void**>(&configuration))))
      configuration->IsEnabledPGPFeature(s, &enabled);
    if (enabled) {
      hr = m_spBackendDb->GetStudyPGPInfo(static_cast<LONG>(r->pkStudyId_), &m_bIsPGB, &m_bIsMaster);
      if (FAILED(hr)) {
        // The members were passed directly to the back end and may have been changed by the failed
        // call, so they are reset. m_bPGPCached stays false, so the next call asks again.
        m_bIsPGB = m_bIsMaster = 0;
        return ReportW(hr, __uuidof(IVyKSalStudyInfo), source,
                       u"Call to Backend DB method GetStudyPGPInfo failed for study %d.", m_nStudyId);
      }
    }
    // Reached with the feature off as well, so that answer is kept too, and switching the feature
    // on later does not affect this study object.
    m_bPGPCached = true;
  }
  *opbIsPGB = m_bIsPGB;
  *opbIsMaster = m_bIsMaster;
  return hr;
}

// Goes straight to the database object with the stored connection string and the study id. It
// needs neither the record nor a valid study, and the result of the database call is returned
// without a report of its own.
STDMETHODIMP CVyKSalStudy::GetAlbumNotes(IVyKSalSession* s, BSTR* pbstrNotes) {
  const IID& iid = __uuidof(IVyKSalStudyInfo);
  const char16_t* source = STUDY_SOURCE(u"GetAlbumNotes");
  if (s == nullptr) return ReportW(E_INVALIDARG, iid, source, kSessionNull);
  if (pbstrNotes == nullptr) return ReportW(E_INVALIDARG, iid, source, u"Invalid argument pbstrNotes. Null pointer.");
  if (!pDatabaseSal_) return ReportW(E_FAIL, iid, source, u"pDatabaseSal_ is not initialized. Null pointer.");
  // An id of 0 is refused before the database is asked.
  if (m_nStudyId == 0) return ReportW(E_FAIL, iid, source, u"Invalid studyId.");
  return pDatabaseSal_->GetAlbumTeachingNotes(m_bstrConnection, m_nStudyId, pbstrNotes);
}
