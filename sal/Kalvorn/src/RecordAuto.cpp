/*
 * Makes deep copies of study, patient and person-user records and frees what such records own:
 * BSTRs, and arrays from the COM task allocator. A copy overwrites its destination without freeing
 * what was there, so a record in use must go through the matching clear function first, and source
 * and destination must be different records. Study and patient copies return nothing: text that
 * cannot be allocated is left null, an array becomes null with count 0, and the copy goes on.
 * Person-user copies stop at the first failure and return an HRESULT, leaving a partial record
 * that ClearPersonUser can free.
 */
#include <Kalvorn/RecordAuto.h>

#include <framework/fenwith_module.h>

#include <cstring>
#include <new>
#include <utility>

namespace {

// Bounded copy of a fixed text field: up to the terminator, at most N-1
// characters, always terminated.
template <size_t N>
void CopyText(WCHAR (&destination)[N], const WCHAR (&source)[N]) {
  // Both arrays have the same N, so the bound guards the read as well as the write: with N = 4 and
  // an unterminated source of A, B, C, D the loop stops at i = 3 and the result is ABC plus the
  // terminator. Characters after the terminator keep their old values in the destination.
  size_t i = 0;
  for (; i < N - 1 && source[i] != 0; ++i) destination[i] = source[i];
  destination[i] = 0;
}

// A new BSTR of the source's text (empty for null); null when it cannot be had.
BSTR CopyBstr(BSTR source) { return source ? ::SysAllocStringLen(source, ::SysStringLen(source)) : ::SysAllocString(u""); }

// Copies an id array together with its count, so the pair is either set or empty as a whole: a
// zero count, a null source and a failed allocation each give 0 and null. A count left standing
// beside a null array would send readers through a null pointer. Count and source come in by
// value, so clearing the outputs first cannot change them.
void CopyIds(ULONG count, const ULONG* source, ULONG& destinationCount, ULONG*& destination) {
  destinationCount = 0;
  destination = nullptr;
  if (count == 0 || source == nullptr) return;
  auto* block = static_cast<ULONG*>(::CoTaskMemAlloc(size_t{count} * sizeof(ULONG)));
  if (block == nullptr) return;
  std::memcpy(block, source, size_t{count} * sizeof(ULONG));
  destination = block;
  destinationCount = count;
}

// SysFreeString accepts null, so an unset field needs no test. Nulling the field afterwards keeps
// a second clear from freeing the same string again.
void FreeBstr(BSTR& s) {
  ::SysFreeString(s);
  s = nullptr;
}

// Only reports: the callers go on with the field left null. Without a module object there is
// nowhere to trace to, and the failure passes in silence.
void TraceCopyFailure(const char* function) {
  if (CFenwithModuleBase* module = FenwithModule())
    module->TraceA(eCatError, "Call %s failed.Failed to allocate memory for owsDestination. Out of memory.", function);
}

}  // namespace

// The ten custom fields, alike in both records.
template <class Record>
constexpr BSTR Record::*kCustomFields[] = {
    &Record::lpwsCustomField1_, &Record::lpwsCustomField2_, &Record::lpwsCustomField3_, &Record::lpwsCustomField4_,
    &Record::lpwsCustomField5_, &Record::lpwsCustomField6_, &Record::lpwsCustomField7_, &Record::lpwsCustomField8_,
    &Record::lpwsCustomField9_, &Record::lpwsCustomField10_};

// Each field is tried on its own: when field 3 cannot be allocated it stays null and is traced,
// and fields 4 to 10 are still attempted. A null source field is no failure, since CopyBstr turns
// it into an allocated string. The function name is passed in so that the trace shows which record
// type was being copied.
template <class Record>
void CopyCustomFields(Record& d, const Record& s, const char* function) {
  for (BSTR Record::*f : kCustomFields<Record>)
    if ((d.*f = CopyBstr(s.*f)) == nullptr) TraceCopyFailure(function);
}

// Walks the same member table as the copy, so a field added to the table is both copied and freed.
template <class Record>
void FreeCustomFields(Record& r) {
  for (BSTR Record::*f : kCustomFields<Record>) FreeBstr(r.*f);
}

// ---------------------------------------------------------------------------
// CVyKStudyAuto

void CVyKStudyAuto::CopyCustomField(BSTR source, BSTR& destination) {
  // The old destination value is overwritten, not freed; the caller must have released it. A
  // failure shows only as a null destination and a trace.
  destination = CopyBstr(source);
  if (destination == nullptr) TraceCopyFailure("CVyKStudyAuto::CopyCustomField");
}

// Frees first and zeroes last, as the memset wipes the record's pointers to its strings and
// arrays. Afterwards the record can be cleared again or used as a copy destination. A record
// passed in must hold null or owned pointers: leftover bytes in uninitialised memory would be
// freed as if they were real.
void CVyKStudyAuto::Clear(tagVyKStudy& r) {
  FreeCustomFields(r);
  FreeBstr(r.lpwsIndications_);
  // CoTaskMemFree ignores null, so arrays that were empty or failed to copy need no test. An id
  // array added to the record has to be listed here as well as in Copy.
  for (ULONG* a : {r.aProcedureTypesIds_, r.aBodyPartsIds_, r.aDiagnosisIds_, r.aReadingPhysIds_,
                   r.aPerformerPhysIds_, r.aPerformerIds_})
    ::CoTaskMemFree(a);
  std::memset(static_cast<void*>(&r), 0, sizeof r);
}

// Works field by field because a block copy would leave both records owning the same strings and
// arrays, and the second Clear would free them twice.
void CVyKStudyAuto::Copy(tagVyKStudy& d, const tagVyKStudy& s) {
  d.pkStudyId_ = s.pkStudyId_;
  d.nStudyStatus_ = s.nStudyStatus_;
  d.dtExamDate_ = s.dtExamDate_;
  d.nPriority_ = s.nPriority_;
  d.fkPatientClassId = s.fkPatientClassId;
  d.nExtendedAttributes_ = s.nExtendedAttributes_;
  d.fkContextId_ = s.fkContextId_;
  d.dtScheduledDate_ = s.dtScheduledDate_;
  d.nRisStatus_ = s.nRisStatus_;
  d.nNumberOfImages_ = s.nNumberOfImages_;
  d.nSeriesCount_ = s.nSeriesCount_;
  d.fkPatientId_ = s.fkPatientId_;
  d.fkOriginalStudyId_ = s.fkOriginalStudyId_;

  // The fixed text fields lie inside the record, so these copies allocate nothing and cannot fail.
  CopyText(d.wsPublicId_, s.wsPublicId_);
  CopyText(d.wsModality_, s.wsModality_);
  CopyText(d.wsPerformerFullName_, s.wsPerformerFullName_);
  CopyText(d.wsReferringFullName_, s.wsReferringFullName_);
  CopyText(d.wsRadiologistFullName_, s.wsRadiologistFullName_);
  CopyText(d.wsReportedByFullName_, s.wsReportedByFullName_);
  CopyText(d.wsStudyLocation_, s.wsStudyLocation_);
  CopyText(d.wsAccessionNumber_, s.wsAccessionNumber_);
  CopyText(d.wsAdmissionId_, s.wsAdmissionId_);
  CopyText(d.wsPlaceOrderNum_, s.wsPlaceOrderNum_);
  CopyText(d.wsFillerOrderNum_, s.wsFillerOrderNum_);
  CopyText(d.wsRequestedProcId_, s.wsRequestedProcId_);

  d.dtCreationDate_ = s.dtCreationDate_;
  d.dtReportedDate_ = s.dtReportedDate_;
  d.dtReviewedDate_ = s.dtReviewedDate_;
  d.dtTranscribedDate_ = s.dtTranscribedDate_;
  d.dtDictatedDate_ = s.dtDictatedDate_;
  CopyText(d.wsPatientLocationCode_, s.wsPatientLocationCode_);
  CopyText(d.wsPatientClassCode_, s.wsPatientClassCode_);
  d.fkRadilogistAssignedId_ = s.fkRadilogistAssignedId_;
  d.fkReferringPhysId_ = s.fkReferringPhysId_;
  d.fkRequestingPhysId_ = s.fkRequestingPhysId_;
  d.fkReadingPhysId_ = s.fkReadingPhysId_;
  d.fkPerformerPhysId_ = s.fkPerformerPhysId_;
  d.fkPerformerId_ = s.fkPerformerId_;
  CopyText(d.wsTeachingAlbumName_, s.wsTeachingAlbumName_);

  CopyCustomFields(d, s, "CVyKStudyAuto::CopyCustomField");

  // CopyIds writes each count with its array, so the counts must not be copied separately: with 5
  // body parts and no memory left, d ends with 0 and null, not 5 and null.
  CopyIds(s.nNumberOfProcedureTypes_, s.aProcedureTypesIds_, d.nNumberOfProcedureTypes_, d.aProcedureTypesIds_);
  CopyIds(s.nNumberOfBodyParts_, s.aBodyPartsIds_, d.nNumberOfBodyParts_, d.aBodyPartsIds_);
  CopyIds(s.nNumberOfDiagnosisIds_, s.aDiagnosisIds_, d.nNumberOfDiagnosisIds_, d.aDiagnosisIds_);
  CopyIds(s.nNumberOfReadingPhysIds_, s.aReadingPhysIds_, d.nNumberOfReadingPhysIds_, d.aReadingPhysIds_);
  CopyIds(s.nNumberOfPerformerPhysIds_, s.aPerformerPhysIds_, d.nNumberOfPerformerPhysIds_, d.aPerformerPhysIds_);
  CopyIds(s.nNumberOfPerformerIds_, s.aPerformerIds_, d.nNumberOfPerformerIds_, d.aPerformerIds_);

  d.dtNeedOverReadDate_ = s.dtNeedOverReadDate_;
  // Unlike the custom fields, a failure here leaves null without a trace.
  d.lpwsIndications_ = CopyBstr(s.lpwsIndications_);
  d.fkFacilityId_ = s.fkFacilityId_;
  d.fkSourceId_ = s.fkSourceId_;
  CopyText(d.wsStudyUid_, s.wsStudyUid_);
  CopyText(d.wsClassDescription_, s.wsClassDescription_);
  CopyText(d.wsLocationDescription_, s.wsLocationDescription_);
  CopyText(d.wsStoredOnLocation_, s.wsStoredOnLocation_);
}

// ---------------------------------------------------------------------------
// CVyKPatientAuto

void CVyKPatientAuto::CopyCustomField(BSTR source, BSTR& destination) {
  destination = CopyBstr(source);
  if (destination == nullptr) TraceCopyFailure("CVyKPatientAuto::CopyCustomField");
}

void CVyKPatientAuto::Clear(tagVyKPatient& r) {
  // The public ids form one block with their text inside it, so a single free releases them all.
  FreeCustomFields(r);
  ::CoTaskMemFree(r.pPatientPublicIds_);
  std::memset(static_cast<void*>(&r), 0, sizeof r);
}

void CVyKPatientAuto::Copy(tagVyKPatient& d, const tagVyKPatient& s) {
  d.pkPatientId_ = s.pkPatientId_;
  d.dtBirthDate_ = s.dtBirthDate_;
  CopyText(d.wsFirstName_, s.wsFirstName_);
  CopyText(d.wsGender_, s.wsGender_);
  CopyText(d.wsLastName_, s.wsLastName_);
  CopyText(d.wsMiddleName_, s.wsMiddleName_);
  CopyText(d.wsOtherId_, s.wsOtherId_);
  d.nPregnancyStatus_ = s.nPregnancyStatus_;
  CopyText(d.wsMedicalAlerts_, s.wsMedicalAlerts_);
  CopyText(d.wsContrastAllergies_, s.wsContrastAllergies_);
  d.fkEthnicOriginId_ = s.fkEthnicOriginId_;
  d.fkPatientLocationId_ = s.fkPatientLocationId_;
  d.fkPatientClassId_ = s.fkPatientClassId_;
  d.nExtendedAttributes_ = s.nExtendedAttributes_;
  CopyText(d.wsPatientPublicIdsList_, s.wsPatientPublicIdsList_);
  CopyText(d.wsPatientLocationCode_, s.wsPatientLocationCode_);
  CopyText(d.wsPatientClassCode_, s.wsPatientClassCode_);

  CopyCustomFields(d, s, "CVyKPatientAuto::CopyCustomField");

  d.nIsTeachingPatient_ = s.nIsTeachingPatient_;

  // Null and 0 stand until the block is filled, so an empty source or a failed allocation leaves a
  // matching pair.
  d.nNumPatientPublicIds_ = 0;
  d.pPatientPublicIds_ = nullptr;
  if (s.pPatientPublicIds_ != nullptr && s.nNumPatientPublicIds_ != 0) {
    auto* ids = static_cast<tagVyKPatientPublicId*>(
        ::CoTaskMemAlloc(size_t{s.nNumPatientPublicIds_} * sizeof(tagVyKPatientPublicId)));
    if (ids != nullptr) {
      // The block arrives uninitialised; CopyText gives each id its terminator.
      for (ULONG i = 0; i < s.nNumPatientPublicIds_; ++i) {
        ids[i].pkContextId_ = s.pPatientPublicIds_[i].pkContextId_;
        CopyText(ids[i].wsPublicId_, s.pPatientPublicIds_[i].wsPublicId_);
      }
      d.pPatientPublicIds_ = ids;
      d.nNumPatientPublicIds_ = s.nNumPatientPublicIds_;
    }
  }

  CopyText(d.wsPregnancyStatusDescription_, s.wsPregnancyStatusDescription_);
  CopyText(d.wsEtnhicOriginCode_, s.wsEtnhicOriginCode_);
  CopyText(d.wsEtnhicOriginDescription_, s.wsEtnhicOriginDescription_);
  CopyText(d.wsClassDescription_, s.wsClassDescription_);
  CopyText(d.wsLocationDescription_, s.wsLocationDescription_);
  CopyText(d.wsHasQAIssue_, s.wsHasQAIssue_);
}

// ---------------------------------------------------------------------------
// Person-user records

namespace {

void TraceError(const char* text) {
  if (CFenwithModuleBase* module = FenwithModule()) module->TraceA(eCatError, "%s", text);
}

}  // namespace

HRESULT CopyPersonContactInfo(tagBSPersonContactInfo& d, const tagBSPersonContactInfo& s) {
  try {
    // Nulled before anything is allocated, so a failure part way leaves each pointer null or
    // owned. If the fax cannot be copied, address and email hold new strings while fax and phone
    // are null, and the caller has to free the two.
    d.personAddress_ = d.personEmail_ = d.personFax_ = d.personPhone_ = nullptr;
    const std::pair<BSTR*, BSTR> fields[] = {{&d.personAddress_, s.personAddress_},
                                             {&d.personEmail_, s.personEmail_},
                                             {&d.personFax_, s.personFax_},
                                             {&d.personPhone_, s.personPhone_}};
    for (const auto& [to, from] : fields)
      if ((*to = CopyBstr(from)) == nullptr) throw std::bad_alloc();
    return S_OK;
  } catch (const std::bad_alloc&) {
    TraceError("CopyPersonContactInfo: Memory Allocation Error.");
    return E_OUTOFMEMORY;
  } catch (...) {
    TraceError("CopyPersonContactInfo: Unknown Error Occurred.");
    return E_FAIL;
  }
}

HRESULT CopyPersonUser(tagVyKBSPersonUser& d, const tagVyKBSPersonUser& s) {
  try {
    // Puts null in all the pointers, those in contactInfo_ included, so that ClearPersonUser can
    // be run on d after a failure at any later step.
    std::memset(static_cast<void*>(&d), 0, sizeof d);
    d.pkPersonId_ = s.pkPersonId_;
    d.userPriority_ = s.userPriority_;
    d.activeUser_ = s.activeUser_;
    d.fkDomainId_ = s.fkDomainId_;
    d.nOtherId_ = s.nOtherId_;
    const std::pair<BSTR*, BSTR> fields[] = {{&d.userLogin_, s.userLogin_},
                                             {&d.personLastName_, s.personLastName_},
                                             {&d.personMiddleName_, s.personMiddleName_},
                                             {&d.personFirstName_, s.personFirstName_},
                                             {&d.personPrefix_, s.personPrefix_},
                                             {&d.personSuffix_, s.personSuffix_}};
    for (const auto& [to, from] : fields)
      if ((*to = CopyBstr(from)) == nullptr) throw std::bad_alloc();
    HRESULT hr = CopyPersonContactInfo(d.contactInfo_, s.contactInfo_);
    // A contact failure comes back as E_OUTOFMEMORY whatever its cause, even the E_FAIL of the
    // catch-all handler. The strings copied so far stay in d.
    return FAILED(hr) ? E_OUTOFMEMORY : hr;
  } catch (const std::bad_alloc&) {
    TraceError("CopyPersonContactInfo: Memory Allocation Error.");
    return E_OUTOFMEMORY;
  } catch (...) {
    TraceError("CopyPersonUser: Unknown Error Occurred.");
    return E_FAIL;
  }
}

// Frees the strings of the embedded contact info along with the person's own. Works on a zeroed, a
// complete or a half-copied record, and leaves it zeroed.
void ClearPersonUser(tagVyKBSPersonUser& r) {
  for (BSTR* s : {&r.userLogin_, &r.personLastName_, &r.personMiddleName_, &r.personFirstName_, &r.personPrefix_,
                  &r.personSuffix_, &r.contactInfo_.personAddress_, &r.contactInfo_.personEmail_,
                  &r.contactInfo_.personFax_, &r.contactInfo_.personPhone_})
    FreeBstr(*s);
  std::memset(static_cast<void*>(&r), 0, sizeof r);
}
