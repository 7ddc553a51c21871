// Whole containers written and read back, and deep copies of them.
#include <gtest/gtest.h>

#include "SifTestData.h"

using namespace sif_test;
using zek::testing::LiveComBlocks;

namespace {

// Judges equality on the encoded bytes, so whatever the file does not store goes unnoticed here
// and is left to StudyFieldsComeBackAsStored. The function has to return void, because a failing
// ASSERT leaves it with a plain return.
template <class C>
void CheckRoundTrip(C* (*make)()) {
  // Taken before make() runs, so that the original is counted along with the decoded container and
  // the copy.
  const long before = LiveComBlocks();
  C* original = make();
  const std::string file = EncodeFile(*original);
  // EncodeFile reports a failed write as this text, so it has to be ruled out before the string is
  // used as file contents.
  ASSERT_NE(file, "<write failed>");

  C* back = nullptr;
  ASSERT_EQ(DecodeFile(file, &back), SifFileResult::Ok);
  EXPECT_TRUE(SameBytes(EncodeFile(*back), file));

  C* copy = NewContainer<C>();
  // Copies from the decoded container, so the copy has to match bytes that have already been
  // through the reader.
  ASSERT_TRUE(MakeSifValue(copy).Duplicate(back));
  EXPECT_TRUE(SameBytes(EncodeFile(*copy), file));

  DeleteContainer(original);
  DeleteContainer(back);
  DeleteContainer(copy);
  // The three containers were released one by one, so a block that nobody owns shows up here as a
  // difference from the first count.
  EXPECT_EQ(LiveComBlocks(), before);
}

TEST(SifRoundTrip, EveryContainerReadsBackAsWritten) {
  CheckRoundTrip(&MakeFullStudy);
  CheckRoundTrip(&MakeFullScript);
  CheckRoundTrip(&MakeFullSession);
  CheckRoundTrip(&MakeSmallStudy);
}

TEST(SifRoundTrip, StudyFieldsComeBackAsStored) {
  StudyInfo* original = MakeFullStudy();
  // Three bytes are one and a half UTF-16 units, so this length survives only if it is stored in
  // bytes and not in characters.
  original->studyInfo_.lpwsCustomField4_ = reinterpret_cast<BSTR>(SysAllocStringByteLen("odd", 3));
  StudyInfo* back = nullptr;
  ASSERT_EQ(DecodeFile(EncodeFile(*original), &back), SifFileResult::Ok);
  const tagVyKStudy& s = back->studyInfo_;
  // The number behind ePriorityUnknown, written out so that a changed enumerator is noticed.
  EXPECT_EQ(s.nPriority_, 268435455u);
  EXPECT_EQ(s.nRisStatus_, -7);
  EXPECT_EQ(s.dtScheduledDate_, -1.5);
  EXPECT_EQ(std::u16string(s.wsAccessionNumber_), u"ACC-ÄÖÜ-0001");
  EXPECT_EQ(std::u16string(s.wsRadiologistFullName_), u"Rad \U0001F600");
  EXPECT_EQ(std::u16string(s.wsTeachingAlbumName_), std::u16string(100, u'\u00E9'));
  // Empty and null BSTRs both come back null; an odd byte length is kept.
  EXPECT_EQ(s.lpwsCustomField2_, nullptr);
  // MakeFullStudy never sets this field, while it gives custom field 2 an empty BSTR; after
  // reading, the two cannot be told apart.
  EXPECT_EQ(s.lpwsCustomField3_, nullptr);
  ASSERT_NE(s.lpwsCustomField4_, nullptr);
  EXPECT_EQ(SysStringByteLen(s.lpwsCustomField4_), 3u);
  EXPECT_EQ(std::memcmp(s.lpwsCustomField4_, "odd", 3), 0);
  EXPECT_EQ(std::u16string(s.lpwsCustomField10_), u"ten \U0001F600");
  ASSERT_EQ(s.nNumberOfProcedureTypes_, 3u);
  EXPECT_EQ(s.aProcedureTypesIds_[2], 0xFFFFFFFFu);
  EXPECT_EQ(s.nNumberOfBodyParts_, 0u);
  EXPECT_EQ(s.aBodyPartsIds_, nullptr);
  // Fields the file does not store come back empty.
  EXPECT_EQ(s.wsStudyUid_[0], u'\0');
  // MakeFullStudy puts text into the fields checked here, so an empty result means that the text
  // was dropped on the way.
  EXPECT_EQ(s.wsStoredOnLocation_[0], u'\0');
  EXPECT_EQ(back->patientInfo_.wsEtnhicOriginCode_[0], u'\0');
  EXPECT_EQ(back->patientInfo_.wsHasQAIssue_[0], u'\0');
  EXPECT_EQ(std::u16string(back->patientInfo_.wsMedicalAlerts_), std::u16string(4000, u'm'));
  ASSERT_EQ(back->patientInfo_.nNumPatientPublicIds_, 2u);
  EXPECT_EQ(back->patientInfo_.pPatientPublicIds_[1].pkContextId_, 2u);

  ASSERT_EQ(back->nBookmarks_, 2u);
  EXPECT_EQ(back->pPIDBookmarks_[1], TestGuid(0x81));
  const tagBookmarkBasicAttributes& b0 = back->pBookmarks_[0].basicAttrib_;
  ASSERT_EQ(b0.monCount_, 2);
  // A monitor left of the origin has negative coordinates, so the rectangle must be read as
  // signed.
  EXPECT_EQ(b0.pMonitors_[1].rect_.left, -1280);
  EXPECT_EQ(b0.pMonitors_[1].rect_.bottom, 1024);
  // Only the first bookmark is given monitors; a count of 0 comes back as a null array.
  EXPECT_EQ(back->pBookmarks_[1].basicAttrib_.pMonitors_, nullptr);
  EXPECT_EQ(back->pSPI_[0].identifyingAttributes_.description_, nullptr);
  EXPECT_EQ(back->pSPI_[1].identifyingAttributes_.changeStatus_, eSpChangeAnnotationStyle);
  EXPECT_EQ(std::string(back->seqFileInfo_.sequenceFileNameUid_), std::string(254, 'u'));
  EXPECT_EQ(std::u16string(back->source_.wsAeTitle_), u"CT_SCANNER_01");
  DeleteContainer(original);
  DeleteContainer(back);
}

TEST(SifRoundTrip, FilesOnDiskUseLosslessPaths) {
  const long before = LiveComBlocks();
  // A folder name with characters above U+00FF: a narrowed name would open
  // another file.
  const std::string dir = ::testing::TempDir() + "sif_\xD0\x96\xD0\xBA_\xF0\x9F\x98\x80";
  std::filesystem::create_directories(dir);
  const std::u16string path = zek::Utf8ToUtf16(dir + "/SessionInf.sif");

  SessionInfo* original = MakeFullSession();
  ASSERT_EQ(SifSaveFile(path, *original), SifFileResult::Ok);
  // Looks the file up by its UTF-8 name, independently of the UTF-16 path given to SifSaveFile, so
  // a file created under another name is caught.
  EXPECT_TRUE(std::filesystem::exists(dir + "/SessionInf.sif"));
  SessionInfo* back = NewContainer<SessionInfo>();
  ASSERT_EQ(SifLoadFile(path, back), SifFileResult::Ok);
  EXPECT_TRUE(SameBytes(EncodeFile(*back), EncodeFile(*original)));

  // A high surrogate without its partner has no valid UTF-8 form, so both saving and loading must
  // refuse the path.
  const std::u16string lone = std::u16string(u"sif_") + char16_t(0xD800) + u".sif";
  EXPECT_EQ(SifSaveFile(lone, *original), SifFileResult::BadPath);
  EXPECT_EQ(SifLoadFile(lone, back), SifFileResult::BadPath);
  EXPECT_EQ(SifLoadFile(zek::Utf8ToUtf16(dir + "/missing.sif"), back), SifFileResult::OpenFailed);
  std::filesystem::remove_all(dir);
  DeleteContainer(original);
  DeleteContainer(back);
  EXPECT_EQ(LiveComBlocks(), before);
}

}  // namespace

// The writer refuses a file the study store would refuse: one whose records
// alone would not fit in a disc's budget. The diagnoses come zeroed from
// calloc, so the pages only read stay untouched.
TEST(SifRoundTrip, AFileThatWouldNotFitADiscsBudgetIsNotWritten) {
  const std::string dir = ::testing::TempDir() + "sif_budget";
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/StudyInf.sif";
  // The division rounds down, so this is the largest count whose records, together with the
  // StudyInfo and 32 more bytes, stay within the budget; fits + 1 goes past it.
  const uint64_t fits = (kSifDiscBudgetBytes - sizeof(StudyInfo) - 32) / sizeof(tagVyKDiagnosis);
  const struct {
    uint64_t diagnoses;
    SifFileResult result;
  } rows[] = {{fits, SifFileResult::Ok}, {fits + 1, SifFileResult::TooLarge}};
  for (const auto& row : rows) {
    // Removes what the previous row wrote, so that the existence check below speaks for this row
    // alone.
    std::filesystem::remove(file);
    // Lives on the stack with an array from calloc, so the array is released with std::free below
    // and DeleteContainer is not used.
    StudyInfo info{};
    info.nDiagnoses_ = uint32_t(row.diagnoses);
    info.pDiagnoses_ = static_cast<tagVyKDiagnosis*>(std::calloc(row.diagnoses, sizeof(tagVyKDiagnosis)));
    ASSERT_NE(info.pDiagnoses_, nullptr);
    EXPECT_EQ(SifSaveFile(zek::Utf8ToUtf16(file), info), row.result) << row.diagnoses;
    EXPECT_EQ(std::filesystem::exists(file), row.result == SifFileResult::Ok);
    std::free(info.pDiagnoses_);
  }
  std::filesystem::remove_all(dir);
}
