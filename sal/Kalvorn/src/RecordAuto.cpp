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
  size_t i = 0;
  for (; i < N - 1 && source[i] != 0; ++i) destination[i] = source[i];
  destination[i] = 0;
}

// A new BSTR of the source's text (empty for null); null when it cannot be had.
BSTR CopyBstr(BSTR source) { return source ? ::SysAllocStringLen(source, ::SysStringLen(source)) : ::SysAllocString(u""); }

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

void FreeBstr(BSTR& s) {
  ::SysFreeString(s);
  s = nullptr;
}

void TraceCopyFailure(const char* function) {
  if (CFenwithModuleBase* module = FenwithModule())
    module->TraceA(eCatError, "Call %s failed.Failed to allocate memory for owsDestination. Out of memory.", function);
}

}  // namespace

// ---------------------------------------------------------------------------
// CVyKStudyAuto

CVyKStudyAuto::CVyKStudyAuto() : tagVyKStudy{} {}
CVyKStudyAuto::CVyKStudyAuto(const tagVyKStudy& source) : tagVyKStudy{} { CopyFrom(source); }
CVyKStudyAuto::CVyKStudyAuto(const CVyKStudyAuto& source) : tagVyKStudy{} { CopyFrom(source); }
CVyKStudyAuto::~CVyKStudyAuto() { Clear(); }

CVyKStudyAuto& CVyKStudyAuto::operator=(const CVyKStudyAuto& source) {
  return *this = static_cast<const tagVyKStudy&>(source);
}

CVyKStudyAuto& CVyKStudyAuto::operator=(const tagVyKStudy& source) {
  if (&source == static_cast<tagVyKStudy*>(this)) return *this;  // clearing first would free the source
  Clear();
  CopyFrom(source);
  return *this;
}

void CVyKStudyAuto::CopyCustomField(BSTR source, BSTR& destination) {
  destination = CopyBstr(source);
  if (destination == nullptr) TraceCopyFailure("CVyKStudyAuto::CopyCustomField");
}

void CVyKStudyAuto::Clear(tagVyKStudy& r) {
  for (BSTR* s : {&r.lpwsCustomField1_, &r.lpwsCustomField2_, &r.lpwsCustomField3_, &r.lpwsCustomField4_,
                  &r.lpwsCustomField5_, &r.lpwsCustomField6_, &r.lpwsCustomField7_, &r.lpwsCustomField8_,
                  &r.lpwsCustomField9_, &r.lpwsCustomField10_, &r.lpwsIndications_})
    FreeBstr(*s);
  for (ULONG* a : {r.aProcedureTypesIds_, r.aBodyPartsIds_, r.aDiagnosisIds_, r.aReadingPhysIds_,
                   r.aPerformerPhysIds_, r.aPerformerIds_})
    ::CoTaskMemFree(a);
  std::memset(static_cast<void*>(&r), 0, sizeof r);
}

void CVyKStudyAuto::CopyFrom(const tagVyKStudy& s) {
  pkStudyId_ = s.pkStudyId_;
  nStudyStatus_ = s.nStudyStatus_;
  dtExamDate_ = s.dtExamDate_;
  nPriority_ = s.nPriority_;
  fkPatientClassId = s.fkPatientClassId;
  nExtendedAttributes_ = s.nExtendedAttributes_;
  fkContextId_ = s.fkContextId_;
  dtScheduledDate_ = s.dtScheduledDate_;
  nRisStatus_ = s.nRisStatus_;
  nNumberOfImages_ = s.nNumberOfImages_;
  nSeriesCount_ = s.nSeriesCount_;
  fkPatientId_ = s.fkPatientId_;
  fkOriginalStudyId_ = s.fkOriginalStudyId_;

  CopyText(wsPublicId_, s.wsPublicId_);
  CopyText(wsModality_, s.wsModality_);
  CopyText(wsPerformerFullName_, s.wsPerformerFullName_);
  CopyText(wsReferringFullName_, s.wsReferringFullName_);
  CopyText(wsRadiologistFullName_, s.wsRadiologistFullName_);
  CopyText(wsReportedByFullName_, s.wsReportedByFullName_);
  CopyText(wsStudyLocation_, s.wsStudyLocation_);
  CopyText(wsAccessionNumber_, s.wsAccessionNumber_);
  CopyText(wsAdmissionId_, s.wsAdmissionId_);
  CopyText(wsPlaceOrderNum_, s.wsPlaceOrderNum_);
  CopyText(wsFillerOrderNum_, s.wsFillerOrderNum_);
  CopyText(wsRequestedProcId_, s.wsRequestedProcId_);

  dtCreationDate_ = s.dtCreationDate_;
  dtReportedDate_ = s.dtReportedDate_;
  dtReviewedDate_ = s.dtReviewedDate_;
  dtTranscribedDate_ = s.dtTranscribedDate_;
  dtDictatedDate_ = s.dtDictatedDate_;
  CopyText(wsPatientLocationCode_, s.wsPatientLocationCode_);
  CopyText(wsPatientClassCode_, s.wsPatientClassCode_);
  fkRadilogistAssignedId_ = s.fkRadilogistAssignedId_;
  fkReferringPhysId_ = s.fkReferringPhysId_;
  fkRequestingPhysId_ = s.fkRequestingPhysId_;
  fkReadingPhysId_ = s.fkReadingPhysId_;
  fkPerformerPhysId_ = s.fkPerformerPhysId_;
  fkPerformerId_ = s.fkPerformerId_;
  CopyText(wsTeachingAlbumName_, s.wsTeachingAlbumName_);

  CopyCustomField(s.lpwsCustomField1_, lpwsCustomField1_);
  CopyCustomField(s.lpwsCustomField2_, lpwsCustomField2_);
  CopyCustomField(s.lpwsCustomField3_, lpwsCustomField3_);
  CopyCustomField(s.lpwsCustomField4_, lpwsCustomField4_);
  CopyCustomField(s.lpwsCustomField5_, lpwsCustomField5_);
  CopyCustomField(s.lpwsCustomField6_, lpwsCustomField6_);
  CopyCustomField(s.lpwsCustomField7_, lpwsCustomField7_);
  CopyCustomField(s.lpwsCustomField8_, lpwsCustomField8_);
  CopyCustomField(s.lpwsCustomField9_, lpwsCustomField9_);
  CopyCustomField(s.lpwsCustomField10_, lpwsCustomField10_);

  CopyIds(s.nNumberOfProcedureTypes_, s.aProcedureTypesIds_, nNumberOfProcedureTypes_, aProcedureTypesIds_);
  CopyIds(s.nNumberOfBodyParts_, s.aBodyPartsIds_, nNumberOfBodyParts_, aBodyPartsIds_);
  CopyIds(s.nNumberOfDiagnosisIds_, s.aDiagnosisIds_, nNumberOfDiagnosisIds_, aDiagnosisIds_);
  CopyIds(s.nNumberOfReadingPhysIds_, s.aReadingPhysIds_, nNumberOfReadingPhysIds_, aReadingPhysIds_);
  CopyIds(s.nNumberOfPerformerPhysIds_, s.aPerformerPhysIds_, nNumberOfPerformerPhysIds_, aPerformerPhysIds_);
  CopyIds(s.nNumberOfPerformerIds_, s.aPerformerIds_, nNumberOfPerformerIds_, aPerformerIds_);

  dtNeedOverReadDate_ = s.dtNeedOverReadDate_;
  lpwsIndications_ = CopyBstr(s.lpwsIndications_);
  fkFacilityId_ = s.fkFacilityId_;
  fkSourceId_ = s.fkSourceId_;
  CopyText(wsStudyUid_, s.wsStudyUid_);
  CopyText(wsClassDescription_, s.wsClassDescription_);
  CopyText(wsLocationDescription_, s.wsLocationDescription_);
  CopyText(wsStoredOnLocation_, s.wsStoredOnLocation_);
}

// ---------------------------------------------------------------------------
// CVyKPatientAuto

CVyKPatientAuto::CVyKPatientAuto() : tagVyKPatient{} {}
CVyKPatientAuto::CVyKPatientAuto(const tagVyKPatient& source) : tagVyKPatient{} { CopyFrom(source); }
CVyKPatientAuto::CVyKPatientAuto(const CVyKPatientAuto& source) : tagVyKPatient{} { CopyFrom(source); }
CVyKPatientAuto::~CVyKPatientAuto() { Clear(); }

CVyKPatientAuto& CVyKPatientAuto::operator=(const CVyKPatientAuto& source) {
  return *this = static_cast<const tagVyKPatient&>(source);
}

CVyKPatientAuto& CVyKPatientAuto::operator=(const tagVyKPatient& source) {
  if (&source == static_cast<tagVyKPatient*>(this)) return *this;
  Clear();
  CopyFrom(source);
  return *this;
}

void CVyKPatientAuto::CopyCustomField(BSTR source, BSTR& destination) {
  destination = CopyBstr(source);
  if (destination == nullptr) TraceCopyFailure("CVyKPatientAuto::CopyCustomField");
}

void CVyKPatientAuto::Clear(tagVyKPatient& r) {
  for (BSTR* s : {&r.lpwsCustomField1_, &r.lpwsCustomField2_, &r.lpwsCustomField3_, &r.lpwsCustomField4_,
                  &r.lpwsCustomField5_, &r.lpwsCustomField6_, &r.lpwsCustomField7_, &r.lpwsCustomField8_,
                  &r.lpwsCustomField9_, &r.lpwsCustomField10_})
    FreeBstr(*s);
  ::CoTaskMemFree(r.pPatientPublicIds_);
  std::memset(static_cast<void*>(&r), 0, sizeof r);
}

void CVyKPatientAuto::CopyFrom(const tagVyKPatient& s) {
  pkPatientId_ = s.pkPatientId_;
  dtBirthDate_ = s.dtBirthDate_;
  CopyText(wsFirstName_, s.wsFirstName_);
  CopyText(wsGender_, s.wsGender_);
  CopyText(wsLastName_, s.wsLastName_);
  CopyText(wsMiddleName_, s.wsMiddleName_);
  CopyText(wsOtherId_, s.wsOtherId_);
  nPregnancyStatus_ = s.nPregnancyStatus_;
  CopyText(wsMedicalAlerts_, s.wsMedicalAlerts_);
  CopyText(wsContrastAllergies_, s.wsContrastAllergies_);
  fkEthnicOriginId_ = s.fkEthnicOriginId_;
  fkPatientLocationId_ = s.fkPatientLocationId_;
  fkPatientClassId_ = s.fkPatientClassId_;
  nExtendedAttributes_ = s.nExtendedAttributes_;
  CopyText(wsPatientPublicIdsList_, s.wsPatientPublicIdsList_);
  CopyText(wsPatientLocationCode_, s.wsPatientLocationCode_);
  CopyText(wsPatientClassCode_, s.wsPatientClassCode_);

  CopyCustomField(s.lpwsCustomField1_, lpwsCustomField1_);
  CopyCustomField(s.lpwsCustomField2_, lpwsCustomField2_);
  CopyCustomField(s.lpwsCustomField3_, lpwsCustomField3_);
  CopyCustomField(s.lpwsCustomField4_, lpwsCustomField4_);
  CopyCustomField(s.lpwsCustomField5_, lpwsCustomField5_);
  CopyCustomField(s.lpwsCustomField6_, lpwsCustomField6_);
  CopyCustomField(s.lpwsCustomField7_, lpwsCustomField7_);
  CopyCustomField(s.lpwsCustomField8_, lpwsCustomField8_);
  CopyCustomField(s.lpwsCustomField9_, lpwsCustomField9_);
  CopyCustomField(s.lpwsCustomField10_, lpwsCustomField10_);

  nIsTeachingPatient_ = s.nIsTeachingPatient_;

  nNumPatientPublicIds_ = 0;
  pPatientPublicIds_ = nullptr;
  if (s.pPatientPublicIds_ != nullptr && s.nNumPatientPublicIds_ != 0) {
    auto* ids = static_cast<tagVyKPatientPublicId*>(
        ::CoTaskMemAlloc(size_t{s.nNumPatientPublicIds_} * sizeof(tagVyKPatientPublicId)));
    if (ids != nullptr) {
      for (ULONG i = 0; i < s.nNumPatientPublicIds_; ++i) {
        ids[i].pkContextId_ = s.pPatientPublicIds_[i].pkContextId_;
        CopyText(ids[i].wsPublicId_, s.pPatientPublicIds_[i].wsPublicId_);
      }
      pPatientPublicIds_ = ids;
      nNumPatientPublicIds_ = s.nNumPatientPublicIds_;
    }
  }

  CopyText(wsPregnancyStatusDescription_, s.wsPregnancyStatusDescription_);
  CopyText(wsEtnhicOriginCode_, s.wsEtnhicOriginCode_);
  CopyText(wsEtnhicOriginDescription_, s.wsEtnhicOriginDescription_);
  CopyText(wsClassDescription_, s.wsClassDescription_);
  CopyText(wsLocationDescription_, s.wsLocationDescription_);
  CopyText(wsHasQAIssue_, s.wsHasQAIssue_);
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
    return FAILED(hr) ? E_OUTOFMEMORY : hr;
  } catch (const std::bad_alloc&) {
    TraceError("CopyPersonContactInfo: Memory Allocation Error.");
    return E_OUTOFMEMORY;
  } catch (...) {
    TraceError("CopyPersonUser: Unknown Error Occurred.");
    return E_FAIL;
  }
}

void ClearPersonUser(tagVyKBSPersonUser& r) {
  for (BSTR* s : {&r.userLogin_, &r.personLastName_, &r.personMiddleName_, &r.personFirstName_, &r.personPrefix_,
                  &r.personSuffix_, &r.contactInfo_.personAddress_, &r.contactInfo_.personEmail_,
                  &r.contactInfo_.personFax_, &r.contactInfo_.personPhone_})
    FreeBstr(*s);
  std::memset(static_cast<void*>(&r), 0, sizeof r);
}
