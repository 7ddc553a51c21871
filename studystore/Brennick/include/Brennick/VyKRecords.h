/*
 * Fixes the byte layout in which study, patient, reference, file, presentation, bookmark and user
 * metadata travels between COM modules. It holds no behaviour: a producer fills a record or an
 * array of them and the consumer reads the same bytes at the same offsets, so reordering, resizing
 * or retyping a field means rebuilding both sides together. Some records are self-contained, while
 * others hold BSTRs or counted arrays, which a plain struct copy shares instead of duplicating.
 * The size checks at the end cover pointer-free records, since a pointer's width differs between
 * 32-bit and 64-bit builds.
 */
#pragma once
// The study metadata records that cross COM interfaces. Brennick, Tosharn and
// Pelmaro exchange arrays of them as raw memory, so all three compile them from
// this one declaration. Fixed texts are NUL-terminated UTF-16 (wide) or 8-bit
// (narrow) arrays; every 32-bit field is int32_t or uint32_t; dates are OLE DATEs.
#include <cstdint>

#include <guiddef.h>
#include <win32/types.h>

// ---- enumerations (int32 values) ----

enum StudyStateEnum : int32_t {
  // The values 0 to 8 index kArchiveCodeOfState in StudyStatus.h, so renumbering or inserting a
  // state means changing that table and kStatesWithCodes with it.
  eScheduled = 0,
  eLive = 1,
  ePerformed = 2,
  eReviewed = 3,
  eOverread = 4,
  eDictated = 5,
  eTranscribed = 6,
  eReported = 7,
  eTeaching = 8,
  // Also the upper bound of the range test in StudyStateFromStoredStatus. It has no stored code of
  // its own: StoredStatusFromStudyState answers the field's current value for it.
  eStudyStateUnknown = 9,
};

enum tagEVyKBSDiagnosisStatus : int32_t {
  eDiagnosisInActive = 0,
  eDiagnosisActive = 1,
};

enum eSpChangeStatus : int32_t {
  eSpChangeNone = 0,
  eSpChangeAnnotation = 1,
  // The sum of the two changes above (1 + 2). The next value, 4, is a separate "unknown" and not a
  // third bit, so test for it before masking.
  eSpChangeStyle = 2,
  eSpChangeAnnotationStyle = 3,
  eSpChangeUnknown = 4,
};

enum StudyOpenStatusEnum : int32_t {
  eForReporting = 0,
  eAlreadyOpenForReporting = 1,
  eForReading = 2,
  eNotOpened = 3,
  eLocalCopyStale = 4,
  eSourceCopyStale = 5,
  ePacsErrorPermission = 6,
  ePacsErrorDuringOpen = 7,
  eOpeningArchived = 8,
  eUnavailable = 9,
};

enum StudyPriorityEnum : int32_t {
  // Numeric order is not quite urgency by name: routine (0) sorts below low (1), and unknown sorts
  // above stat.
  eRoutinePriority = 0,
  eLowPriority = 1,
  eMediumPriority = 2,
  eHighPriority = 3,
  eStatPriority = 4,
  ePriorityUnknown = 268435455,  // 2^28 - 1, not -1
};

enum tagEZekSalFileType : int32_t {
  eSalGeneric = 0,
  eSalBookmark = 1,
  eSalAnnotation = 2,
  eSalStyle = 3,
  eSalStudyPresentation = 4,
  eSalImage = 5,
  eSalOrthoView = 6,
};

enum tagVyKSalDICOMObjectType : int32_t {
  eDICOMImageObject = 0,
  eDICOMSeriesObject = 1,
  eDICOMUnknownObject = 2,
};

enum eDatabaseErrors : int32_t {
  eConnectionError = 529,
  eDataSourceError = 530,
  eAdoServerError = 531,
  eDbServerError = 532,
};

// ---- study and patient ----

struct tagVyKStudy {
  // Unsigned here, while the repository's queries and maps use int32_t. Ids read from study folder
  // names are signed 32-bit numbers above 0, so those keep their value in either type.
  uint32_t pkStudyId_;
  // A record cached from the archive holds the archive's code instead, so convert through
  // StudyStateFromStoredStatus with the right unit: a stored 5 is eDictated on a disc but
  // eReviewed from the archive.
  int32_t nStudyStatus_;  // a StudyStateEnum value
  DATE dtExamDate_;
  uint32_t nPriority_;
  uint32_t fkPatientClassId;
  uint32_t nExtendedAttributes_;
  uint32_t fkContextId_;
  DATE dtScheduledDate_;
  int32_t nRisStatus_;
  // The array length counts the terminator, so 21 UTF-16 units of text fit; a character outside
  // the basic plane takes two of them.
  char16_t wsAccessionNumber_[22];
  uint32_t nNumberOfImages_;
  uint32_t nSeriesCount_;
  uint32_t fkPatientId_;
  char16_t wsPublicId_[66];
  char16_t wsModality_[22];
  char16_t wsPerformerFullName_[64];
  char16_t wsReferringFullName_[64];
  char16_t wsRadiologistFullName_[64];
  char16_t wsReportedByFullName_[64];
  char16_t wsStudyLocation_[64];
  uint32_t fkOriginalStudyId_;
  char16_t wsAdmissionId_[66];
  char16_t wsPlaceOrderNum_[66];
  char16_t wsFillerOrderNum_[66];
  char16_t wsRequestedProcId_[66];
  DATE dtCreationDate_;
  DATE dtReportedDate_;
  DATE dtReviewedDate_;
  DATE dtTranscribedDate_;
  DATE dtDictatedDate_;
  char16_t wsPatientLocationCode_[66];
  char16_t wsPatientClassCode_[17];
  uint32_t fkRadilogistAssignedId_;
  uint32_t fkReferringPhysId_;
  uint32_t fkRequestingPhysId_;
  uint32_t fkReadingPhysId_;
  uint32_t fkPerformerPhysId_;
  uint32_t fkPerformerId_;
  // A deep copy of this record has to duplicate 17 pointers: these ten BSTRs, lpwsIndications_ and
  // the six id arrays below. Freeing two plain copies would free the same blocks twice.
  BSTR lpwsCustomField1_;
  BSTR lpwsCustomField2_;
  BSTR lpwsCustomField3_;
  BSTR lpwsCustomField4_;
  BSTR lpwsCustomField5_;
  BSTR lpwsCustomField6_;
  BSTR lpwsCustomField7_;
  BSTR lpwsCustomField8_;
  BSTR lpwsCustomField9_;
  BSTR lpwsCustomField10_;
  char16_t wsTeachingAlbumName_[101];
  // Each count belongs to the array pointer that follows it; set the two together, because the
  // array itself carries no length.
  uint32_t nNumberOfProcedureTypes_;
  uint32_t* aProcedureTypesIds_;
  uint32_t nNumberOfBodyParts_;
  uint32_t* aBodyPartsIds_;
  uint32_t nNumberOfDiagnosisIds_;
  uint32_t* aDiagnosisIds_;
  uint32_t nNumberOfReadingPhysIds_;
  uint32_t* aReadingPhysIds_;
  uint32_t nNumberOfPerformerPhysIds_;
  uint32_t* aPerformerPhysIds_;
  uint32_t nNumberOfPerformerIds_;
  uint32_t* aPerformerIds_;
  DATE dtNeedOverReadDate_;
  BSTR lpwsIndications_;
  uint32_t fkFacilityId_;
  uint32_t fkSourceId_;
  char16_t wsStudyUid_[66];
  char16_t wsClassDescription_[66];
  char16_t wsLocationDescription_[66];
  char16_t wsStoredOnLocation_[66];
};

struct tagVyKPatientPublicId {
  char16_t wsPublicId_[66];
  uint32_t pkContextId_;
};

struct tagVyKPatient {
  uint32_t pkPatientId_;
  DATE dtBirthDate_;
  char16_t wsFirstName_[32];
  char16_t wsGender_[18];
  char16_t wsLastName_[32];
  char16_t wsMiddleName_[32];
  char16_t wsOtherId_[34];
  int32_t nPregnancyStatus_;
  // Takes 8,002 bytes however short the text is. With the allergies and the public id list, three
  // such fields put about 24 KB in a patient record, even an empty one.
  char16_t wsMedicalAlerts_[4001];
  char16_t wsContrastAllergies_[4001];
  uint32_t fkEthnicOriginId_;
  uint32_t fkPatientLocationId_;
  uint32_t fkPatientClassId_;
  uint32_t nExtendedAttributes_;
  char16_t wsPatientPublicIdsList_[4001];
  char16_t wsPatientLocationCode_[66];
  char16_t wsPatientClassCode_[17];
  BSTR lpwsCustomField1_;
  BSTR lpwsCustomField2_;
  BSTR lpwsCustomField3_;
  BSTR lpwsCustomField4_;
  BSTR lpwsCustomField5_;
  BSTR lpwsCustomField6_;
  BSTR lpwsCustomField7_;
  BSTR lpwsCustomField8_;
  BSTR lpwsCustomField9_;
  BSTR lpwsCustomField10_;
  int32_t nIsTeachingPatient_;
  uint32_t nNumPatientPublicIds_;
  tagVyKPatientPublicId* pPatientPublicIds_;
  char16_t wsPregnancyStatusDescription_[66];
  char16_t wsEtnhicOriginCode_[66];
  char16_t wsEtnhicOriginDescription_[66];
  char16_t wsClassDescription_[66];
  char16_t wsLocationDescription_[66];
  // A text and not a flag: the array's name used as a condition is true whatever it holds, so look
  // at its characters.
  char16_t wsHasQAIssue_[10];
};

// ---- reference data ----

struct tagVyKProcedureType {
  uint32_t pkProcedureTypeId_;
  char16_t wsCode_[66];
  char16_t wsDescription_[66];
  int32_t nPriorityOrder_;
  int32_t nStatus_;
};

struct tagVyKBodyPart {
  uint32_t pkBodyPartId_;
  char16_t wsCode_[66];
  char16_t wsDescription_[66];
};

struct tagVyKFacility {
  uint32_t pkFacilityId_;
  char16_t wsCode_[66];
  char16_t wsDescription_[66];
};

struct tagVyKContext {
  uint32_t pkContextId_;
  char16_t wsCode_[17];
  char16_t wsName_[66];
  int32_t nIsVisible_;
};

struct tagVyKDiagnosis {
  uint32_t pkDiagnosisId_;
  // Accounts for 8,002 of the record's 8,024 bytes, which is why a list of diagnoses costs far
  // more memory than its texts suggest.
  char16_t wsDescription_[4001];
  int32_t nPriorityOrder_;
  tagEVyKBSDiagnosisStatus eStatus_;
  uint32_t fkParentId_;
  uint32_t fkProcedureTypeId_;
};

struct tagVyKSource {
  uint32_t pkSourceId_;
  char16_t wsCode_[66];
  char16_t wsDescription_[66];
  uint32_t fkFacilityId_;
  char16_t wsAeTitle_[66];
  uint32_t fkQueryContextId_;
  uint32_t fkAccessorContextId_;
  uint32_t fkPatientLocationId_;
};

// ---- images and files ----

struct tagVyKBSImageInfo {
  char16_t sImageSOPUid_[100];
  char16_t sImageFilePath_[255];
  char16_t sImageFileUid_[255];
};

struct tagBSImgId {
  int32_t nFrameNumber_;
  char16_t sImageSOPUid_[100];
  char16_t sImageFilePath_[255];
  char16_t sImageFileUid_[255];
};

struct tagVyKBSImageInfo3 {
  char16_t sSeriesSOPUid_[100];
  char16_t sImageSOPUid_[100];
  char16_t sImageFilePath_[255];
};

struct tagVyKBSCadSRInfo {
  char16_t sCadSRSOPUid_[100];
  char16_t sCadSRFilePath_[255];
  char16_t sCadSRFileUid_[255];
};

struct tagBSFileExInfo {
  // Room for 254 characters and the terminator, the length to which store_path::MakePathAbsolute
  // cuts a fixed field.
  char16_t sFilePath_[255];
  char16_t sFileUid_[255];
};

struct tagVyKBSSequencerFileInfo {
  char16_t metadataPath_[255];
  char16_t metadataIndexPath_[255];
  char16_t sequencePath_[255];
  // The three uids are 8-bit texts, unlike the UTF-16 paths above, so they need a conversion
  // before being compared with or copied to a wide uid field.
  char metadataFileNameUid_[255];
  char metadataIndexFileNameUid_[255];
  char sequenceFileNameUid_[255];
};

// ---- study presentations ----

struct tagSpIdentifyingAttributes {
  GUID id_;
  BSTR studyPresentationName_;
  BSTR description_;
  DATE timeStamp_;
  BSTR authorName_;
  int32_t authorId_;
  eSpChangeStatus changeStatus_;
};

struct tagSpFileInfo {
  int32_t parentStudyId_;
  BSTR StudyPresentationFileName_;
  BSTR annotationFileName_;
  BSTR styleFileName_;
};

struct tagStudyPresentationInfo {
  tagSpIdentifyingAttributes identifyingAttributes_;
  tagSpFileInfo fileInfo_;
};

// ---- bookmarks ----

using tagRECT = RECT;

struct tagMonitorDesc {
  int32_t colorDepth_;
  tagRECT rect_;
};

struct tagBookmarkBasicAttributes {
  GUID id_;
  BSTR name_;
  BSTR authorId_;
  BSTR authorName_;
  DATE creationTime_;
  int32_t monCount_;  // signed: a negative count holds no monitors
  // Check monCount_ as a signed number before sizing or walking this array: -1 converted to a
  // 64-bit size_t becomes 2^64 - 1 elements.
  tagMonitorDesc* pMonitors_;
};

struct tagBookmarkExAttributes {
  BSTR bkFileName_;
};

struct tagBookmarkAttributes {
  tagBookmarkBasicAttributes basicAttrib_;
  tagBookmarkExAttributes exAttrib_;
};

// ---- scripts and dictionaries ----

struct tagSZekDSScriptCollectionAddParam {
  char m_sFileName[1024];
  int32_t m_bIsSiteScript;
};

struct tagVyKPacsDictionaryEntry {
  char16_t key_[255];
  char16_t value_[1024];
};

struct tagVyKMiscEntry {
  tagBSFileExInfo fileInfo_;
  int32_t nKeys_;
  // The entries hold their texts inline, so the array is one block of nKeys_ times 2,558 bytes
  // with no inner pointers to copy or free.
  tagVyKPacsDictionaryEntry* pKeys_;
};

struct tagVyKSalScanDocument {
  uint32_t pkDocumentId_;
  char16_t wsImageFormat_[66];
  char16_t wsDescription_[4001];
  // An integer, unlike the DATE (a double) used for times in the other records; neither may be
  // copied into the other without a conversion.
  int64_t nDateTime_;
  uint32_t nOperatorId_;
  uint32_t nImageDataSize_;
  unsigned char* pImageData_;
};

// ---- persons and users ----

struct tagVyKPerson {
  uint32_t pkPersonId_;
  char16_t wsAddress_[66];
  char16_t wsEmail_[42];
  char16_t wsFax_[32];
  char16_t wsFirstName_[32];
  char16_t wsLastName_[32];
  char16_t wsMiddleName_[32];
  char16_t wsNamePrefix_[32];
  char16_t wsNameSuffix_[32];
  char16_t wsPhone_[42];
  char16_t wsOtherId_[42];
};

struct tagBSPersonContactInfo {
  BSTR personAddress_;
  BSTR personEmail_;
  BSTR personFax_;
  BSTR personPhone_;
};

struct tagVyKBSPersonUser {
  uint32_t pkPersonId_;
  BSTR userLogin_;
  uint32_t userPriority_;
  // Three padding bytes follow to align fkDomainId_. They hold whatever the memory held before
  // unless the record is zeroed first, which matters when records are compared or passed on as raw
  // bytes.
  char activeUser_;
  uint32_t fkDomainId_;
  BSTR personLastName_;
  BSTR personMiddleName_;
  BSTR personFirstName_;
  BSTR personPrefix_;
  BSTR personSuffix_;
  tagBSPersonContactInfo contactInfo_;
  uint32_t nOtherId_;
};

struct tagVyKBSDomain {
  uint32_t pkDomainId_;
  char16_t wsDomainName_[100];
};

struct tagVyKSalBackendUserName {
  BSTR bstrDomain_;
  BSTR bstrLoginName_;
};

// Pointer-free records keep the size they have on 32-bit Windows.
static_assert(sizeof(tagVyKPatientPublicId) == 136);
// A check on the total size does not notice two fields of equal size changing places, so the order
// of the members has to be kept by hand.
static_assert(sizeof(tagVyKProcedureType) == 276);
static_assert(sizeof(tagVyKBodyPart) == 268);
static_assert(sizeof(tagVyKFacility) == 268);
// Includes padding: 4 + 34 + 132 = 170 bytes, then 2 more so that nIsVisible_ starts at 172, which
// gives 176.
static_assert(sizeof(tagVyKContext) == 176);
static_assert(sizeof(tagVyKDiagnosis) == 8024);
static_assert(sizeof(tagVyKSource) == 416);
static_assert(sizeof(tagVyKBSImageInfo) == 1220);
static_assert(sizeof(tagBSImgId) == 1224);
static_assert(sizeof(tagVyKBSImageInfo3) == 910);
static_assert(sizeof(tagVyKBSCadSRInfo) == 1220);
static_assert(sizeof(tagBSFileExInfo) == 1020);
// Three wide paths take 1,530 bytes and three narrow uids 765; one byte of tail padding rounds
// 2,295 up to the two-byte alignment of char16_t.
static_assert(sizeof(tagVyKBSSequencerFileInfo) == 2296);
static_assert(sizeof(tagSZekDSScriptCollectionAddParam) == 1028);
static_assert(sizeof(tagVyKPacsDictionaryEntry) == 2558);
// Holds only while LONG is 32 bits wide: 4 + 16 = 20. With a 64-bit LONG the RECT alone would take
// 32 bytes and the record 40.
static_assert(sizeof(tagMonitorDesc) == 20);
static_assert(sizeof(tagVyKPerson) == 772);
// 4 + 100 × 2 = 204. With wchar_t, 4 bytes wide on Linux, the same record would take 404, hence
// char16_t for the wide texts.
static_assert(sizeof(tagVyKBSDomain) == 204);
