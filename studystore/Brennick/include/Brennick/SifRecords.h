/*
 * Turns the record types of VyKRecords.h and SifContainers.h into compile-time tables of offset,
 * kind and size, which the field-list engine walks to read, write, deep-copy and free them. A
 * nested record or array element points to its own type's table, whose minimum size and ownership
 * flag feed the outer one, so an inner type must be listed before the types that hold it. The slot
 * order is the file layout: moving, adding or dropping a slot makes existing files unreadable or
 * misread unless the version handling changes too. An unlisted field is also skipped when the
 * engine copies or frees a record slot by slot.
 */
#pragma once
// The field lists of every record that the engine reads, writes, copies or
// releases, in the order a .sif file stores their fields. Fields that are not
// listed are not stored: the last four of the study and the last six of the
// patient, which the loaders fill from elsewhere.
#include <Brennick/SifContainers.h>
#include <Brennick/SifFieldList.h>
#include <VyKRecords.h>

// Four 32-bit integers, so a stored rectangle takes exactly 4 x 4 = 16 bytes. It owns nothing.
SIF_FIELD_LIST(tagRECT, SIF_FIELD(left), SIF_FIELD(top), SIF_FIELD(right), SIF_FIELD(bottom));

SIF_FIELD_LIST(tagMonitorDesc, SIF_FIELD(colorDepth_), SIF_FIELD(rect_));

// The "authorID_" label changes only the name kept in the table; offset and kind still come from
// authorId_. monCount_ and pMonitors_ share one slot, and that array makes the record an owning
// one: a plain block copy would leave two records pointing at the same monitors.
SIF_FIELD_LIST(tagBookmarkBasicAttributes, SIF_FIELD(id_), SIF_FIELD(name_),
               SIF_FIELD_NAMED(authorId_, "authorID_"), SIF_FIELD(authorName_),
               SIF_FIELD(creationTime_), SIF_ARRAY(monCount_, pMonitors_));

SIF_FIELD_LIST(tagBookmarkExAttributes, SIF_FIELD(bkFileName_));

// Owns memory through basicAttrib_, so SifDuplicateArray copies bookmarks one by one. If the copy
// at index 2 fails, elements 0 to 2 are freed, the partial one included, and then the block.
SIF_FIELD_LIST(tagBookmarkAttributes, SIF_FIELD(basicAttrib_), SIF_FIELD(exAttrib_));

SIF_FIELD_LIST(tagSpIdentifyingAttributes, SIF_FIELD(id_), SIF_FIELD(studyPresentationName_),
               SIF_FIELD(description_), SIF_FIELD(timeStamp_), SIF_FIELD(authorName_),
               SIF_FIELD(authorId_), SIF_FIELD(changeStatus_));

SIF_FIELD_LIST(tagSpFileInfo, SIF_FIELD(parentStudyId_), SIF_FIELD(StudyPresentationFileName_),
               SIF_FIELD(annotationFileName_), SIF_FIELD(styleFileName_));

SIF_FIELD_LIST(tagStudyPresentationInfo, SIF_FIELD(identifyingAttributes_), SIF_FIELD(fileInfo_));

SIF_FIELD_LIST(tagVyKPatientPublicId, SIF_FIELD(wsPublicId_), SIF_FIELD(pkContextId_));

SIF_FIELD_LIST(tagVyKProcedureType, SIF_FIELD(pkProcedureTypeId_), SIF_FIELD(wsCode_),
               SIF_FIELD(wsDescription_), SIF_FIELD(nPriorityOrder_), SIF_FIELD(nStatus_));

SIF_FIELD_LIST(tagVyKBodyPart, SIF_FIELD(pkBodyPartId_), SIF_FIELD(wsCode_), SIF_FIELD(wsDescription_));

SIF_FIELD_LIST(tagVyKFacility, SIF_FIELD(pkFacilityId_), SIF_FIELD(wsCode_), SIF_FIELD(wsDescription_));

// Six slots of at least 4 bytes give the 24-byte minimum that array counts can be checked against.
// At some 8 KB in memory, about 131,000 diagnoses reach the 1 GiB build limit from only 3 MB of
// file.
SIF_FIELD_LIST(tagVyKDiagnosis, SIF_FIELD(pkDiagnosisId_), SIF_FIELD(wsDescription_),
               SIF_FIELD(nPriorityOrder_), SIF_FIELD(eStatus_), SIF_FIELD(fkParentId_),
               SIF_FIELD(fkProcedureTypeId_));

SIF_FIELD_LIST(tagVyKSource, SIF_FIELD(pkSourceId_), SIF_FIELD(wsCode_), SIF_FIELD(wsDescription_),
               SIF_FIELD(fkFacilityId_), SIF_FIELD(wsAeTitle_), SIF_FIELD(fkQueryContextId_),
               SIF_FIELD(fkAccessorContextId_), SIF_FIELD(fkPatientLocationId_));

SIF_FIELD_LIST(tagVyKBSImageInfo, SIF_FIELD(sImageSOPUid_), SIF_FIELD(sImageFilePath_),
               SIF_FIELD(sImageFileUid_));

// Shares three fields with tagVyKBSImageInfo but stores the frame number before them, so the two
// lists cannot stand in for one another.
SIF_FIELD_LIST(tagBSImgId, SIF_FIELD(nFrameNumber_), SIF_FIELD(sImageSOPUid_), SIF_FIELD(sImageFilePath_),
               SIF_FIELD(sImageFileUid_));

SIF_FIELD_LIST(tagBSFileExInfo, SIF_FIELD(sFilePath_), SIF_FIELD(sFileUid_));

// The three UID buffers must be char arrays. Raw changes how Duplicate treats them, copying all N
// bytes rather than text; their smallest stored size stays 4 bytes, as for other text.
SIF_FIELD_LIST(tagVyKBSSequencerFileInfo, SIF_FIELD(metadataPath_), SIF_FIELD(metadataIndexPath_),
               SIF_FIELD(sequencePath_), SIF_RAW_CHARS(metadataFileNameUid_),
               SIF_RAW_CHARS(metadataIndexFileNameUid_), SIF_RAW_CHARS(sequenceFileNameUid_));

// Stored with the flag first, the reverse of the declaration.
SIF_FIELD_LIST(tagSZekDSScriptCollectionAddParam, SIF_FIELD(m_bIsSiteScript), SIF_FIELD(m_sFileName));

// Uses 59 of the 60 slots, with an array and its count taking one, so a single further field fits
// before the static_assert stops the build.
SIF_FIELD_LIST(tagVyKStudy, SIF_FIELD(pkStudyId_), SIF_FIELD(nStudyStatus_), SIF_FIELD(dtExamDate_),
               SIF_FIELD(nPriority_), SIF_FIELD(fkPatientClassId), SIF_FIELD(nExtendedAttributes_),
               SIF_FIELD(fkContextId_), SIF_FIELD(dtScheduledDate_), SIF_FIELD(nRisStatus_),
               SIF_FIELD(wsAccessionNumber_), SIF_FIELD(nNumberOfImages_), SIF_FIELD(nSeriesCount_),
               SIF_FIELD(fkPatientId_), SIF_FIELD(wsPublicId_), SIF_FIELD(wsModality_),
               SIF_FIELD(wsPerformerFullName_), SIF_FIELD(wsReferringFullName_),
               SIF_FIELD(wsRadiologistFullName_), SIF_FIELD(wsReportedByFullName_),
               SIF_FIELD(wsStudyLocation_), SIF_FIELD(fkOriginalStudyId_), SIF_FIELD(wsAdmissionId_),
               SIF_FIELD(wsPlaceOrderNum_), SIF_FIELD(wsFillerOrderNum_), SIF_FIELD(wsRequestedProcId_),
               SIF_FIELD(dtCreationDate_), SIF_FIELD(dtReportedDate_), SIF_FIELD(dtReviewedDate_),
               SIF_FIELD(dtTranscribedDate_), SIF_FIELD(dtDictatedDate_), SIF_FIELD(wsPatientLocationCode_),
               SIF_FIELD(wsPatientClassCode_), SIF_FIELD(fkRadilogistAssignedId_),
               SIF_FIELD(fkReferringPhysId_), SIF_FIELD(fkRequestingPhysId_), SIF_FIELD(fkReadingPhysId_),
               SIF_FIELD(fkPerformerPhysId_), SIF_FIELD(fkPerformerId_), SIF_FIELD(lpwsCustomField1_),
               SIF_FIELD(lpwsCustomField2_), SIF_FIELD(lpwsCustomField3_), SIF_FIELD(lpwsCustomField4_),
               SIF_FIELD(lpwsCustomField5_), SIF_FIELD(lpwsCustomField6_), SIF_FIELD(lpwsCustomField7_),
               SIF_FIELD(lpwsCustomField8_), SIF_FIELD(lpwsCustomField9_), SIF_FIELD(lpwsCustomField10_),
               SIF_FIELD(wsTeachingAlbumName_), SIF_ARRAY(nNumberOfProcedureTypes_, aProcedureTypesIds_),
               SIF_ARRAY(nNumberOfBodyParts_, aBodyPartsIds_), SIF_ARRAY(nNumberOfDiagnosisIds_, aDiagnosisIds_),
               SIF_ARRAY(nNumberOfReadingPhysIds_, aReadingPhysIds_),
               SIF_ARRAY(nNumberOfPerformerPhysIds_, aPerformerPhysIds_),
               SIF_ARRAY(nNumberOfPerformerIds_, aPerformerIds_), SIF_FIELD(dtNeedOverReadDate_),
               SIF_FIELD(lpwsIndications_), SIF_FIELD(fkFacilityId_), SIF_FIELD(fkSourceId_));

// The public ids are an owned array of nested records, so a patient must be released with Free
// before its own block goes.
SIF_FIELD_LIST(tagVyKPatient, SIF_FIELD(pkPatientId_), SIF_FIELD(dtBirthDate_), SIF_FIELD(wsFirstName_),
               SIF_FIELD(wsGender_), SIF_FIELD(wsLastName_), SIF_FIELD(wsMiddleName_), SIF_FIELD(wsOtherId_),
               SIF_FIELD(nPregnancyStatus_), SIF_FIELD(wsMedicalAlerts_), SIF_FIELD(wsContrastAllergies_),
               SIF_FIELD(fkEthnicOriginId_), SIF_FIELD(fkPatientLocationId_), SIF_FIELD(fkPatientClassId_),
               SIF_FIELD(nExtendedAttributes_), SIF_FIELD(wsPatientPublicIdsList_),
               SIF_FIELD(wsPatientLocationCode_), SIF_FIELD(wsPatientClassCode_), SIF_FIELD(lpwsCustomField1_),
               SIF_FIELD(lpwsCustomField2_), SIF_FIELD(lpwsCustomField3_), SIF_FIELD(lpwsCustomField4_),
               SIF_FIELD(lpwsCustomField5_), SIF_FIELD(lpwsCustomField6_), SIF_FIELD(lpwsCustomField7_),
               SIF_FIELD(lpwsCustomField8_), SIF_FIELD(lpwsCustomField9_), SIF_FIELD(lpwsCustomField10_),
               SIF_FIELD(nIsTeachingPatient_), SIF_ARRAY(nNumPatientPublicIds_, pPatientPublicIds_));

// With 3 presentations the file holds 3, three GUIDs, 3 again, then three records. Both arrays
// must therefore have nPresentations_ elements when written, and the shared slot must directly
// follow its partner; bookmarks work the same way.
SIF_FIELD_LIST(StudyInfo, SIF_FIELD(studyInfo_), SIF_FIELD(patientInfo_),
               SIF_ARRAY(nProcedureTypes_, pProcedureTypes_), SIF_ARRAY(nBodyParts_, pBodyParts_),
               SIF_ARRAY(nDiagnoses_, pDiagnoses_), SIF_ARRAY(nII_, pII_),
               SIF_ARRAY(nPresentations_, pPIDPres_), SIF_ARRAY_SHARED(nPresentations_, pSPI_),
               SIF_ARRAY(nBookmarks_, pPIDBookmarks_), SIF_ARRAY_SHARED(nBookmarks_, pBookmarks_),
               SIF_ARRAY(nFlags_, pFlags_), SIF_FIELD(seqOrderFileLocation_), SIF_FIELD(seqFileInfo_),
               SIF_FIELD(facility_), SIF_FIELD(source_));

// Four strings and two arrays, all empty, take 6 x 4 = 24 bytes, or 28 with the version word. The
// elements of pModalities_ are owned strings, so they must be freed before the array block.
SIF_FIELD_LIST(ScriptInfo, SIF_FIELD(path_), SIF_FIELD(dictFileName_), SIF_FIELD(privateScriptFileName_),
               SIF_FIELD(indexFileName_), SIF_ARRAY(nScriptInfos_, pScriptInfos_),
               SIF_ARRAY(nModalities_, pModalities_));

// institutionName_ is stored eighth although it is declared last.
SIF_FIELD_LIST(SessionInfo, SIF_FIELD(bstrSeparatorDate), SIF_FIELD(nUseExamDate_), SIF_FIELD(nUseExamTime_),
               SIF_FIELD(nSecurityLevel_), SIF_FIELD(nMinAge_), SIF_FIELD(nMaxAge_), SIF_FIELD(nDiagnosisEntry_),
               SIF_FIELD(institutionName_), SIF_ARRAY(nActiveModalities_, pActiveModalities_),
               SIF_ARRAY(nAllMappedFacilities_, pAllMappedFacilities_));
