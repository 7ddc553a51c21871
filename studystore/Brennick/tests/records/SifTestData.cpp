/*
 * Builds the study, script and session containers that the record tests encode, decode, damage and
 * copy. Each maker takes an empty container from NewContainer, fills it and hands it to the
 * caller, who releases it with DeleteContainer. Array counts are set by hand beside their arrays,
 * and the two have to agree, because the writer goes by the count. The values are picked for their
 * edges: long texts, surrogate pairs, negative and all-ones numbers, null next to empty strings.
 * Tests repeat many of them as literals, so a change here has to be made there as well.
 */
#include "SifTestData.h"

namespace sif_test {

namespace {

const char16_t kSmiley[] = u"\U0001F600";  // a surrogate pair

// Copies the list into a NewArray block, which then belongs to the container field it is assigned
// to. The matching count is not set here; the caller has to set it to the length of the list.
uint32_t* Ids(std::initializer_list<uint32_t> ids) {
  uint32_t* a = NewArray<uint32_t>(static_cast<uint32_t>(ids.size()));
  std::copy(ids.begin(), ids.end(), a);
  return a;
}

// The index becomes a single digit, so i has to stay within 0 to 9. For i = 2 the UID ends in
// ".2", the path in "_2" plus the surrogate pair, and the file UID is "file-2", which makes
// swapped images visible in the bytes.
void FillImage(tagVyKBSImageInfo& im, int i) {
  const std::u16string n(1, static_cast<char16_t>(u'0' + i));
  SetText(im.sImageSOPUid_, u"1.2.840.113619.2." + n);
  SetText(im.sImageFilePath_, u"IMAGES\\S1\\Bildübersicht_" + n + kSmiley);
  SetText(im.sImageFileUid_, u"file-" + n);
}

}  // namespace

// Fills nearly the whole study, with body parts left out so that an empty array is covered too.
// StudyFieldsComeBackAsStored checks many of these values one by one.
StudyInfo* MakeFullStudy() {
  StudyInfo* c = NewContainer<StudyInfo>();
  tagVyKStudy& s = c->studyInfo_;
  s.pkStudyId_ = 4242;
  s.nStudyStatus_ = eReported;
  s.dtExamDate_ = 45000.75;
  s.nPriority_ = ePriorityUnknown;
  s.fkPatientClassId = 3;
  // Sets the highest and the lowest bit, so a value cut short at either end would show.
  s.nExtendedAttributes_ = 0x80000001u;
  s.fkContextId_ = 9;
  // Negative and fractional, so both the sign and the fraction of a date have to survive.
  s.dtScheduledDate_ = -1.5;
  s.nRisStatus_ = -7;
  SetText(s.wsAccessionNumber_, u"ACC-ÄÖÜ-0001");
  s.nNumberOfImages_ = 3;
  s.nSeriesCount_ = 1;
  s.fkPatientId_ = 77;
  SetText(s.wsPublicId_, u"PUB\u4E2D\u6587");
  SetText(s.wsModality_, u"CT");
  SetText(s.wsPerformerFullName_, std::u16string(63, u'p'));  // fills the field
  SetText(s.wsReferringFullName_, u"Dr. Ζήνων");
  SetText(s.wsRadiologistFullName_, std::u16string(u"Rad ") + kSmiley);
  SetText(s.wsStudyLocation_, u"Room 1");
  s.fkOriginalStudyId_ = 1;
  SetText(s.wsRequestedProcId_, u"RP1");
  s.dtCreationDate_ = 1.0;
  s.dtDictatedDate_ = 2.25;
  SetText(s.wsPatientLocationCode_, u"LOC");
  SetText(s.wsPatientClassCode_, std::u16string(16, u'c'));
  s.fkPerformerId_ = 0xFFFFFFFFu;
  s.lpwsCustomField1_ = Bstr(u"custom one");
  s.lpwsCustomField2_ = Bstr(u"");  // empty: stored as null
  s.lpwsCustomField10_ = Bstr(std::u16string(u"ten ") + kSmiley);
  SetText(s.wsTeachingAlbumName_, std::u16string(100, u'\u00E9'));
  s.nNumberOfProcedureTypes_ = 3;
  // Three ids for the count of 3 above; the last has all bits set, the largest value an id can
  // hold.
  s.aProcedureTypesIds_ = Ids({1, 2, 0xFFFFFFFFu});
  s.nNumberOfDiagnosisIds_ = 1;
  s.aDiagnosisIds_ = Ids({5});
  s.nNumberOfPerformerIds_ = 2;
  s.aPerformerIds_ = Ids({8, 9});
  s.dtNeedOverReadDate_ = 45001.5;
  s.lpwsIndications_ = Bstr(u"Kopfschmerz\nseit 3 Tagen");
  s.fkFacilityId_ = 11;
  s.fkSourceId_ = 12;
  // These two are filled on purpose although the file leaves them out: the round-trip test expects
  // them to come back empty.
  SetText(s.wsStudyUid_, u"not stored");
  SetText(s.wsStoredOnLocation_, u"not stored");

  tagVyKPatient& p = c->patientInfo_;
  p.pkPatientId_ = 77;
  p.dtBirthDate_ = 20000.0;
  SetText(p.wsFirstName_, u"Zoë");
  SetText(p.wsGender_, u"F");
  SetText(p.wsLastName_, u"O'Brien-Łukasiewicz");
  SetText(p.wsOtherId_, std::u16string(33, u'9'));
  p.nPregnancyStatus_ = 4;
  SetText(p.wsMedicalAlerts_, std::u16string(4000, u'm'));
  SetText(p.wsContrastAllergies_, std::u16string(u"iodine ") + kSmiley);
  p.fkEthnicOriginId_ = 2;
  p.nExtendedAttributes_ = 6;
  SetText(p.wsPatientPublicIdsList_, u"P1,P2");
  p.lpwsCustomField3_ = Bstr(u"drei");
  p.lpwsCustomField9_ = Bstr(u"neun");
  p.nIsTeachingPatient_ = 1;
  p.nNumPatientPublicIds_ = 2;
  // Has to hold as many entries as the count above says; the test that cuts the file after the
  // patient expects both of them to be read.
  p.pPatientPublicIds_ = NewArray<tagVyKPatientPublicId>(2);
  SetText(p.pPatientPublicIds_[0].wsPublicId_, u"P1");
  p.pPatientPublicIds_[0].pkContextId_ = 1;
  SetText(p.pPatientPublicIds_[1].wsPublicId_, u"P2");
  p.pPatientPublicIds_[1].pkContextId_ = 2;
  // Like the two study texts above, these are set only to show that they do not come back.
  SetText(p.wsEtnhicOriginCode_, u"not stored");
  SetText(p.wsHasQAIssue_, u"yes");

  c->nProcedureTypes_ = 2;
  c->pProcedureTypes_ = NewArray<tagVyKProcedureType>(2);
  for (uint32_t i = 0; i < 2; ++i) {
    c->pProcedureTypes_[i].pkProcedureTypeId_ = i + 1;
    SetText(c->pProcedureTypes_[i].wsCode_, i ? u"MR-HEAD" : u"CT-ABD");
    SetText(c->pProcedureTypes_[i].wsDescription_, u"Abdomen – nativ");
    // The cast comes before the minus sign, so i = 1 gives -1; negating the unsigned i would wrap
    // to 0xFFFFFFFF first.
    c->pProcedureTypes_[i].nPriorityOrder_ = -static_cast<int32_t>(i);
    c->pProcedureTypes_[i].nStatus_ = 1;
  }
  // no body parts: count 0, null array
  c->nDiagnoses_ = 1;
  c->pDiagnoses_ = NewArray<tagVyKDiagnosis>(1);
  c->pDiagnoses_[0].pkDiagnosisId_ = 5;
  SetText(c->pDiagnoses_[0].wsDescription_, std::u16string(4000, u'd'));
  c->pDiagnoses_[0].eStatus_ = eDiagnosisActive;
  c->pDiagnoses_[0].fkParentId_ = 4;
  c->pDiagnoses_[0].fkProcedureTypeId_ = 1;

  c->nII_ = 3;
  c->pII_ = NewArray<tagVyKBSImageInfo>(3);
  for (int i = 0; i < 3; ++i) FillImage(c->pII_[i], i);

  // One count covers two parallel arrays, the GUIDs and the presentation records, and entry i of
  // both carries the same GUID. The file holds this count twice;
  // SharedCountMismatchAndNegativeMonitorCount finds the second copy by searching for the count 2
  // followed by TestGuid(0) and TestGuid(1), so these values must stay in step with it.
  c->nPresentations_ = 2;
  c->pPIDPres_ = NewArray<GUID>(2);
  c->pSPI_ = NewArray<tagStudyPresentationInfo>(2);
  for (uint8_t i = 0; i < 2; ++i) {
    c->pPIDPres_[i] = TestGuid(i);
    tagStudyPresentationInfo& sp = c->pSPI_[i];
    sp.identifyingAttributes_.id_ = TestGuid(i);
    sp.identifyingAttributes_.studyPresentationName_ = Bstr(u"Präsentation");
    // The first presentation has no description and the second has one, which covers a null string
    // next to a filled one.
    sp.identifyingAttributes_.description_ = i ? Bstr(u"second") : nullptr;
    sp.identifyingAttributes_.timeStamp_ = 45000.125;
    sp.identifyingAttributes_.authorName_ = Bstr(u"Ann");
    sp.identifyingAttributes_.authorId_ = 31;
    sp.identifyingAttributes_.changeStatus_ = eSpChangeAnnotationStyle;
    sp.fileInfo_.parentStudyId_ = 4242;
    sp.fileInfo_.StudyPresentationFileName_ = Bstr(u"sp.xml");
    sp.fileInfo_.annotationFileName_ = Bstr(u"an.xml");
    sp.fileInfo_.styleFileName_ = Bstr(u"st.xml");
  }

  // Paired like the presentations: one count for the GUID array and the bookmark array. The GUIDs
  // start at 0x80, which keeps them apart from the presentation GUIDs 0 and 1.
  c->nBookmarks_ = 2;
  c->pPIDBookmarks_ = NewArray<GUID>(2);
  c->pBookmarks_ = NewArray<tagBookmarkAttributes>(2);
  for (uint8_t i = 0; i < 2; ++i) {
    c->pPIDBookmarks_[i] = TestGuid(static_cast<uint8_t>(0x80 + i));
    tagBookmarkBasicAttributes& b = c->pBookmarks_[i].basicAttrib_;
    b.id_ = TestGuid(static_cast<uint8_t>(0x80 + i));
    b.name_ = Bstr(u"Lesezeichen");
    b.authorId_ = Bstr(u"u17");
    b.authorName_ = Bstr(kSmiley);
    b.creationTime_ = 44000.5;
    // The second bookmark keeps a monitor count of 0 and a null array.
    if (i == 0) {
      b.monCount_ = 2;
      b.pMonitors_ = NewArray<tagMonitorDesc>(2);
      b.pMonitors_[0] = {32, {0, 0, 1920, 1080}};
      // Reaches from -1280 to 0, a screen 1280 wide directly left of the first one.
      b.pMonitors_[1] = {24, {-1280, 0, 0, 1024}};
    }
    c->pBookmarks_[i].exAttrib_.bkFileName_ = Bstr(u"bk.dat");
  }

  c->nFlags_ = 1;
  c->pFlags_ = NewArray<tagBSImgId>(1);
  c->pFlags_[0].nFrameNumber_ = 7;
  SetText(c->pFlags_[0].sImageSOPUid_, u"1.2.3");
  SetText(c->pFlags_[0].sImageFilePath_, std::u16string(254, u'f'));
  SetText(c->pFlags_[0].sImageFileUid_, u"uid");

  SetText(c->seqOrderFileLocation_.sFilePath_, u"SEQ\\order.xml");
  SetText(c->seqOrderFileLocation_.sFileUid_, u"seq-uid");
  SetText(c->seqFileInfo_.metadataPath_, u"m.dat");
  SetText(c->seqFileInfo_.sequencePath_, u"s.dat");
  // The two UIDs are narrow text, unlike the paths before them, hence the plain literals.
  SetText(c->seqFileInfo_.metadataFileNameUid_, "1.2.3.4");
  SetText(c->seqFileInfo_.sequenceFileNameUid_, std::string(254, 'u'));

  c->facility_.pkFacilityId_ = 11;
  SetText(c->facility_.wsCode_, u"FAC");
  SetText(c->facility_.wsDescription_, u"Klinikum Süd");
  c->source_.pkSourceId_ = 12;
  SetText(c->source_.wsCode_, u"SRC");
  c->source_.fkFacilityId_ = 11;
  SetText(c->source_.wsAeTitle_, u"CT_SCANNER_01");
  c->source_.fkQueryContextId_ = 1;
  c->source_.fkAccessorContextId_ = 2;
  c->source_.fkPatientLocationId_ = 3;
  return c;
}

// Kept small because EveryTruncationIsRefusedAndReleasable decodes the file once for each possible
// length, yet it has to encode to more than 600 bytes for that test. It has body parts but no
// procedure types or diagnoses, the reverse of MakeFullStudy.
// CountsAndLengthsBeyondTheFileAreRefused patches the procedure type count and relies on none
// being stored.
StudyInfo* MakeSmallStudy() {
  StudyInfo* c = NewContainer<StudyInfo>();
  c->studyInfo_.pkStudyId_ = 1;
  SetText(c->studyInfo_.wsModality_, u"MR");
  c->studyInfo_.lpwsCustomField1_ = Bstr(u"x");
  c->studyInfo_.nNumberOfBodyParts_ = 1;
  c->studyInfo_.aBodyPartsIds_ = NewArray<uint32_t>(1);
  c->studyInfo_.aBodyPartsIds_[0] = 3;
  c->patientInfo_.nNumPatientPublicIds_ = 1;
  c->patientInfo_.pPatientPublicIds_ = NewArray<tagVyKPatientPublicId>(1);
  SetText(c->patientInfo_.pPatientPublicIds_[0].wsPublicId_, u"P");
  c->nBodyParts_ = 1;
  c->pBodyParts_ = NewArray<tagVyKBodyPart>(1);
  SetText(c->pBodyParts_[0].wsCode_, u"CHEST");
  c->nII_ = 2;
  // Each image gets a different single text, so the remaining ones are written as empty.
  c->pII_ = NewArray<tagVyKBSImageInfo>(2);
  SetText(c->pII_[0].sImageSOPUid_, u"1.2");
  SetText(c->pII_[1].sImageFilePath_, u"I2");
  c->nPresentations_ = 1;
  c->pPIDPres_ = NewArray<GUID>(1);
  c->pSPI_ = NewArray<tagStudyPresentationInfo>(1);
  c->pSPI_[0].identifyingAttributes_.studyPresentationName_ = Bstr(u"sp");
  c->pSPI_[0].fileInfo_.styleFileName_ = Bstr(u"st");
  c->nBookmarks_ = 1;
  c->pPIDBookmarks_ = NewArray<GUID>(1);
  c->pBookmarks_ = NewArray<tagBookmarkAttributes>(1);
  c->pBookmarks_[0].basicAttrib_.name_ = Bstr(u"b");
  c->pBookmarks_[0].basicAttrib_.monCount_ = 1;
  c->pBookmarks_[0].basicAttrib_.pMonitors_ = NewArray<tagMonitorDesc>(1);
  c->pBookmarks_[0].exAttrib_.bkFileName_ = Bstr(u"f");
  c->nFlags_ = 1;
  c->pFlags_ = NewArray<tagBSImgId>(1);
  SetText(c->seqFileInfo_.metadataFileNameUid_, "u");
  SetText(c->source_.wsAeTitle_, u"AE");
  return c;
}

// Covers string fields that are filled, null and empty, and an array of BSTRs, where the array and
// each string in it are separate allocations.
ScriptInfo* MakeFullScript() {
  ScriptInfo* c = NewContainer<ScriptInfo>();
  c->path_ = Bstr(u"C:\\Scripts\\Ärzte");
  c->dictFileName_ = Bstr(u"dict.txt");
  // privateScriptFileName_ stays null
  c->indexFileName_ = Bstr(u"");
  c->nScriptInfos_ = 2;
  c->pScriptInfos_ = NewArray<tagSZekDSScriptCollectionAddParam>(2);
  SetText(c->pScriptInfos_[0].m_sFileName, "a.txt");
  c->pScriptInfos_[0].m_bIsSiteScript = 1;
  SetText(c->pScriptInfos_[1].m_sFileName, std::string(1023, 'z'));
  c->nModalities_ = 3;
  c->pModalities_ = NewArray<BSTR>(3);
  c->pModalities_[0] = Bstr(u"CT");
  // A null between two strings: it has to keep its place, or the third modality would move up.
  c->pModalities_[1] = nullptr;
  c->pModalities_[2] = Bstr(kSmiley);
  return c;
}

SessionInfo* MakeFullSession() {
  SessionInfo* c = NewContainer<SessionInfo>();
  c->bstrSeparatorDate = Bstr(u".");
  c->nUseExamDate_ = 1;
  // A negative flag value, to show that the number is kept as it is and not reduced to 0 or 1.
  c->nUseExamTime_ = -1;
  c->nSecurityLevel_ = 3;
  c->nMinAge_ = 18;
  c->nMaxAge_ = 0xFFFFFFFFu;
  c->nDiagnosisEntry_ = 2;
  c->nActiveModalities_ = 1;
  c->pActiveModalities_ = NewArray<BSTR>(1);
  c->pActiveModalities_[0] = Bstr(u"MR");
  c->nAllMappedFacilities_ = 2;
  c->pAllMappedFacilities_ = NewArray<BSTR>(2);
  c->pAllMappedFacilities_[0] = Bstr(u"Süd");
  c->pAllMappedFacilities_[1] = Bstr(u"Nord");
  // Set last here, but the file stores it before the two string arrays; the order of assignments
  // has no effect on the bytes.
  c->institutionName_ = Bstr(u"Klinikum \U0001F3E5");
  return c;
}

}  // namespace sif_test
