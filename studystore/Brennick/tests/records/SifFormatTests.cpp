// The bytes of the .sif files: worked examples, empty-container sizes, stored
// orders and the field lists behind them.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "SifTestData.h"

using namespace sif_test;

namespace {

// A worked example of 22 bytes: the id in four, the code's length in four, five characters in ten,
// and four zero bytes for the empty description. The length counts characters, and no terminator
// is stored.
TEST(SifFormat, BodyPartIsStoredFieldByField) {
  tagVyKBodyPart part{};
  part.pkBodyPartId_ = 7;
  SetText(part.wsCode_, u"CHEST");
  const std::string expected =
      Bytes({0x07, 0, 0, 0, 0x05, 0, 0, 0, 0x43, 0, 0x48, 0, 0x45, 0, 0x53, 0, 0x54, 0, 0, 0, 0, 0});
  EXPECT_EQ(Encode(part), expected);

  tagVyKBodyPart back{};
  std::stringbuf buf(expected);
  ASSERT_TRUE(MakeSifValue(&back).Read(&buf));
  EXPECT_EQ(back.pkBodyPartId_, 7u);
  EXPECT_EQ(std::u16string(back.wsCode_), u"CHEST");
  EXPECT_EQ(back.wsDescription_[0], u'\0');
}

TEST(SifFormat, SessionFileStoresInstitutionNameEighth) {
  SessionInfo* s = NewContainer<SessionInfo>();
  s->bstrSeparatorDate = Bstr(u"/");
  s->nUseExamDate_ = 1;
  s->nSecurityLevel_ = 2;
  s->nMaxAge_ = 120;
  s->nDiagnosisEntry_ = 1;
  s->nActiveModalities_ = 2;
  s->pActiveModalities_ = NewArray<BSTR>(2);
  s->pActiveModalities_[0] = Bstr(u"CT");
  s->pActiveModalities_[1] = Bstr(u"MR");
  // After a leading 1 come the ten slots in order. The separator has length 2 because a BSTR is
  // counted in bytes, 0x78 is the maximum age of 120, and the null institution name is four zero
  // bytes. Each modality has its own length of 4, and the last zero is the count of mapped
  // facilities.
  const std::string expected = Bytes({0x01, 0, 0, 0, 0x02, 0, 0, 0, 0x2F, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0,
                                      0, 0, 0, 0, 0x78, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0x04, 0, 0,
                                      0, 0x43, 0, 0x54, 0, 0x04, 0, 0, 0, 0x4D, 0, 0x52, 0, 0, 0, 0, 0});
  ASSERT_EQ(expected.size(), 62u);
  EXPECT_EQ(EncodeFile(*s), expected);

  // With a name it appears right after nDiagnosisEntry_, before the modalities.
  s->institutionName_ = Bstr(u"H");
  const std::string named = EncodeFile(*s);
  // Offset 34 is the leading 4 bytes, 6 for the separator and six numbers of 4 each. The name
  // takes 4 + 2 bytes, so the modality count moves to offset 40.
  EXPECT_EQ(named.substr(34, 6), U32(2) + Utf16LE(u"H"));
  EXPECT_EQ(named.substr(40, 4), U32(2));  // nActiveModalities_
  DeleteContainer(s);

  SessionInfo* back = nullptr;
  ASSERT_EQ(DecodeFile(expected, &back), SifFileResult::Ok);
  EXPECT_EQ(std::u16string(back->bstrSeparatorDate), u"/");
  EXPECT_EQ(back->nMaxAge_, 120u);
  // A stored length of 0 comes back as a null BSTR.
  EXPECT_EQ(back->institutionName_, nullptr);
  ASSERT_EQ(back->nActiveModalities_, 2u);
  EXPECT_EQ(std::u16string(back->pActiveModalities_[1]), u"MR");
  EXPECT_EQ(back->nAllMappedFacilities_, 0u);
  EXPECT_EQ(back->pAllMappedFacilities_, nullptr);
  DeleteContainer(back);
}

TEST(SifFormat, EmptyContainersHaveTheirFixedSizes) {
  StudyInfo* study = NewContainer<StudyInfo>();
  ScriptInfo* script = NewContainer<ScriptInfo>();
  SessionInfo* session = NewContainer<SessionInfo>();
  // The file is 4 bytes longer than the record it holds: 504 here against the 500 of minEncoded
  // below. A new slot in any nested record changes these sizes.
  EXPECT_EQ(EncodeFile(*study).size(), 504u);
  EXPECT_EQ(Encode(study->studyInfo_).size(), 268u);
  EXPECT_EQ(Encode(study->patientInfo_).size(), 120u);
  EXPECT_EQ(EncodeFile(*script).size(), 28u);
  EXPECT_EQ(EncodeFile(*session).size(), 44u);
  // The smallest encodings the reader checks counts against agree.
  EXPECT_EQ(CSifFieldListT<StudyInfo>::desc.minEncoded, 500u);
  // Each of the ten slots takes four zero bytes when empty, whether it is a number, a null string
  // or an array with count 0.
  EXPECT_EQ(EncodeFile(*session), U32(1) + std::string(40, '\0'));
  DeleteContainer(study);
  DeleteContainer(script);
  DeleteContainer(session);
}

TEST(SifFormat, ScriptEntryStoresTheFlagFirst) {
  tagSZekDSScriptCollectionAddParam entry{};
  SetText(entry.m_sFileName, "a.txt");
  entry.m_bIsSiteScript = 1;
  // The flag takes four bytes, and the narrow name a length and one byte per character, 13 bytes
  // in all.
  EXPECT_EQ(Encode(entry), U32(1) + U32(5) + "a.txt");
}

// An array slot writes its count itself. The presentation GUIDs and the presentation records share
// one count member, so the same number stands in front of both arrays.
TEST(SifFormat, SharedCountsAreWrittenTwice) {
  StudyInfo* c = MakeFullStudy();
  const std::string file = EncodeFile(*c);
  // Find the presentation GUIDs: count 2, then the two GUIDs, then count 2 again.
  const std::string guids = [&] {
    std::string s;
    for (uint8_t i = 0; i < 2; ++i) {
      GUID g = TestGuid(i);
      s += Encode(g);
    }
    return s;
  }();
  // Searched for because texts of varying length come before it. The check for npos must come
  // first, as adding to npos wraps round to a small offset and would compare unrelated bytes.
  const size_t at = file.find(U32(2) + guids);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(file.substr(at + 4 + guids.size(), 4), U32(2));
  DeleteContainer(c);
}

TEST(SifFormat, GuidIsStoredInMemoryOrderLittleEndian) {
  // The first three groups are numbers and appear with their bytes reversed, while the last eight
  // bytes keep the order of the text. A GUID has a fixed size, so no length precedes it.
  GUID g = MakeGuid("{00112233-4455-6677-8899-AABBCCDDEEFF}");
  EXPECT_EQ(Encode(g), Bytes({0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD,
                              0xEE, 0xFF}));
}

TEST(SifFormat, KindsAreEncodedAsTheirBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
  };
  DATE date = 1.5;  // 0x3FF8000000000000
  int32_t negative = -2;
  // Three bytes are not a whole number of UTF-16 units, so this shows that the length is kept in
  // bytes and not rounded.
  BSTR odd = reinterpret_cast<BSTR>(SysAllocStringByteLen("abc", 3));
  BSTR empty = Bstr(u"");
  // Null and empty give the same four zero bytes, so the file cannot tell them apart.
  BSTR null = nullptr;
  char16_t full[22];
  // 21 characters and the terminator just fill the 22 units. The stored length is 21 characters,
  // not 42 bytes, unlike that of a BSTR.
  SetText(full, std::u16string(21, u'x'));
  char narrow[255];
  SetText(narrow, "uid");
  // The Encode calls run while this list is built and leave plain strings in it, so the BSTRs are
  // needed only up to here.
  const std::vector<Case> cases = {
      {"DATE", Encode(date), Bytes({0, 0, 0, 0, 0, 0, 0xF8, 0x3F})},
      {"negative int32", Encode(negative), Bytes({0xFE, 0xFF, 0xFF, 0xFF})},
      {"odd BSTR keeps its byte length", Encode(odd), U32(3) + "abc"},
      {"empty BSTR", Encode(empty), U32(0)},
      {"null BSTR", Encode(null), U32(0)},
      {"wide text of N-1 units", Encode(full), U32(21) + Utf16LE(std::u16string(21, u'x'))},
      {"narrow text", Encode(narrow), U32(3) + "uid"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.bytes, c.expected) << c.what;
  SysFreeString(odd);
  SysFreeString(empty);
}

TEST(SifFormat, TextWithoutTerminatorIsStoredCutToItsField) {
  char16_t text[22];
  // All 22 units are filled and the last one is dropped, giving the same layout as a properly
  // ended text of 21 characters.
  std::fill(std::begin(text), std::end(text), u'y');
  EXPECT_EQ(Encode(text), U32(21) + Utf16LE(std::u16string(21, u'y')));
}

TEST(SifFieldLists, SlotCountsAndNames) {
  struct Case {
    const char* record;
    uint32_t used;
  };
  // Matched with expected by position only, so a record added or moved here must be added or moved
  // there too.
  const std::vector<Case> cases = {
      {"tagVyKStudy", CSifFieldListT<tagVyKStudy>::used},
      {"tagVyKPatient", CSifFieldListT<tagVyKPatient>::used},
      {"tagVyKPatientPublicId", CSifFieldListT<tagVyKPatientPublicId>::used},
      {"tagVyKProcedureType", CSifFieldListT<tagVyKProcedureType>::used},
      {"tagVyKDiagnosis", CSifFieldListT<tagVyKDiagnosis>::used},
      {"tagVyKBodyPart", CSifFieldListT<tagVyKBodyPart>::used},
      {"tagVyKFacility", CSifFieldListT<tagVyKFacility>::used},
      {"tagVyKSource", CSifFieldListT<tagVyKSource>::used},
      {"tagVyKBSImageInfo", CSifFieldListT<tagVyKBSImageInfo>::used},
      {"tagBSImgId", CSifFieldListT<tagBSImgId>::used},
      {"tagBSFileExInfo", CSifFieldListT<tagBSFileExInfo>::used},
      {"tagVyKBSSequencerFileInfo", CSifFieldListT<tagVyKBSSequencerFileInfo>::used},
      {"tagSZekDSScriptCollectionAddParam", CSifFieldListT<tagSZekDSScriptCollectionAddParam>::used},
      {"tagStudyPresentationInfo", CSifFieldListT<tagStudyPresentationInfo>::used},
      {"tagSpIdentifyingAttributes", CSifFieldListT<tagSpIdentifyingAttributes>::used},
      {"tagSpFileInfo", CSifFieldListT<tagSpFileInfo>::used},
      {"tagBookmarkAttributes", CSifFieldListT<tagBookmarkAttributes>::used},
      {"tagBookmarkBasicAttributes", CSifFieldListT<tagBookmarkBasicAttributes>::used},
      {"tagBookmarkExAttributes", CSifFieldListT<tagBookmarkExAttributes>::used},
      {"tagMonitorDesc", CSifFieldListT<tagMonitorDesc>::used},
      {"tagRECT", CSifFieldListT<tagRECT>::used},
      {"StudyInfo", CSifFieldListT<StudyInfo>::used},
      {"ScriptInfo", CSifFieldListT<ScriptInfo>::used},
      {"SessionInfo", CSifFieldListT<SessionInfo>::used},
  };
  const std::vector<uint32_t> expected = {59, 29, 2, 5, 6, 3, 3, 8, 3, 4, 2, 6, 2, 2, 7, 4, 2, 6, 1, 2, 4, 15, 6, 10};
  // Stops the test before the loop could index past the shorter list.
  ASSERT_EQ(cases.size(), expected.size());
  uint32_t total = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].used, expected[i]) << cases[i].record;
    total += cases[i].used;
  }
  // A slot added to any record changes that record's number above and this sum.
  EXPECT_EQ(total, 191u);

  // Copies the names into strings so that the comparisons below go by their text and not by
  // pointer.
  auto names = [](const SifRecordDesc& d) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < d.count; ++i) out.emplace_back(d.fields[i].name);
    return out;
  };
  // Slot order is file order, so moving a name here means a different file format.
  // nActiveModalities_ is not listed because the slot of pActiveModalities_ writes it.
  EXPECT_EQ(names(CSifFieldListT<SessionInfo>::desc),
            (std::vector<std::string>{"bstrSeparatorDate", "nUseExamDate_", "nUseExamTime_", "nSecurityLevel_",
                                      "nMinAge_", "nMaxAge_", "nDiagnosisEntry_", "institutionName_",
                                      "pActiveModalities_", "pAllMappedFacilities_"}));
  EXPECT_EQ(names(CSifFieldListT<tagBookmarkBasicAttributes>::desc),
            (std::vector<std::string>{"id_", "name_", "authorID_", "authorName_", "creationTime_", "pMonitors_"}));
  EXPECT_EQ(names(CSifFieldListT<StudyInfo>::desc),
            (std::vector<std::string>{"studyInfo_", "patientInfo_", "pProcedureTypes_", "pBodyParts_", "pDiagnoses_",
                                      "pII_", "pPIDPres_", "pSPI_", "pPIDBookmarks_", "pBookmarks_", "pFlags_",
                                      "seqOrderFileLocation_", "seqFileInfo_", "facility_", "source_"}));
  EXPECT_EQ(names(CSifFieldListT<tagSZekDSScriptCollectionAddParam>::desc),
            (std::vector<std::string>{"m_bIsSiteScript", "m_sFileName"}));
  const auto study = names(CSifFieldListT<tagVyKStudy>::desc);
  // Of the 59 slots only the fiftieth and the last are checked by name; a slot inserted or removed
  // before either shifts it.
  EXPECT_EQ(study[49], "aProcedureTypesIds_");
  EXPECT_EQ(study.back(), "fkSourceId_");
}

}  // namespace
