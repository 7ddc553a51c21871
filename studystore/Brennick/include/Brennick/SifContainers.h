#pragma once
// The content of the three .sif files, one container each. They never leave
// Brennick, so they are plain C++ rather than interface records.
#include <cstdint>

#include <VyKRecords.h>

// StudyInf.sif: everything the disc knows of one study.
struct StudyInfo {
  tagVyKStudy studyInfo_;
  tagVyKPatient patientInfo_;
  uint32_t nProcedureTypes_;
  tagVyKProcedureType* pProcedureTypes_;
  uint32_t nBodyParts_;
  tagVyKBodyPart* pBodyParts_;
  uint32_t nDiagnoses_;
  tagVyKDiagnosis* pDiagnoses_;
  uint32_t nII_;
  tagVyKBSImageInfo* pII_;
  uint32_t nPresentations_;  // counts both pPIDPres_ and pSPI_
  GUID* pPIDPres_;
  tagStudyPresentationInfo* pSPI_;
  uint32_t nBookmarks_;  // counts both pPIDBookmarks_ and pBookmarks_
  GUID* pPIDBookmarks_;
  tagBookmarkAttributes* pBookmarks_;
  uint32_t nFlags_;
  tagBSImgId* pFlags_;
  tagBSFileExInfo seqOrderFileLocation_;
  tagVyKBSSequencerFileInfo seqFileInfo_;
  tagVyKFacility facility_;
  tagVyKSource source_;
};

// ScriptInf.sif: the script configuration.
struct ScriptInfo {
  BSTR path_;
  BSTR dictFileName_;
  BSTR privateScriptFileName_;
  BSTR indexFileName_;
  uint32_t nScriptInfos_;
  tagSZekDSScriptCollectionAddParam* pScriptInfos_;
  uint32_t nModalities_;
  BSTR* pModalities_;
};

// SessionInf.sif: the session settings.
struct SessionInfo {
  BSTR bstrSeparatorDate;
  int32_t nUseExamDate_;
  int32_t nUseExamTime_;
  int32_t nSecurityLevel_;
  uint32_t nMinAge_;
  uint32_t nMaxAge_;
  int32_t nDiagnosisEntry_;
  uint32_t nActiveModalities_;
  BSTR* pActiveModalities_;
  uint32_t nAllMappedFacilities_;
  BSTR* pAllMappedFacilities_;
  BSTR institutionName_;  // stored eighth in the file, declared last
};
