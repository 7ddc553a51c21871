// Duplicate and Free of the field-list engine, and the allocation helpers.
#include <gtest/gtest.h>

#include <vector>

#include "SifTestData.h"

using namespace sif_test;
using zek::testing::ComAllocFailureScope;
using zek::testing::FailAllComAllocs;
using zek::testing::FailNthComAlloc;
using zek::testing::kBstrAlloc;
using zek::testing::kTaskAlloc;
using zek::testing::LiveComBlocks;

namespace {

class SifEngine : public ::testing::Test {
 protected:
  void SetUp() override { live_ = LiveComBlocks(); }
  void TearDown() override { EXPECT_EQ(LiveComBlocks(), live_) << "blocks leaked"; }
  long live_ = 0;
};

TEST_F(SifEngine, DuplicateOfStringsAndTexts) {
  // BSTRs: null stays null, empty becomes a new empty string, an embedded NUL ends the copy.
  BSTR sources[] = {nullptr, Bstr(u""), Bstr(std::u16string(u"ab\0cd", 5))};
  const char16_t* expected[] = {nullptr, u"", u"ab"};
  for (size_t i = 0; i < 3; ++i) {
    BSTR copy = nullptr;
    ASSERT_TRUE(MakeSifValue(&copy).Duplicate(&sources[i])) << i;
    if (!expected[i]) {
      EXPECT_EQ(copy, nullptr);
    } else {
      ASSERT_NE(copy, nullptr);
      EXPECT_NE(copy, sources[i]);
      EXPECT_EQ(std::u16string(copy), expected[i]);
      EXPECT_EQ(SysStringLen(copy), std::char_traits<char16_t>::length(expected[i]));
    }
    SysFreeString(copy);
    SysFreeString(sources[i]);
  }

  // A wide text without terminator is cut to N-1 characters; a short one is copied whole.
  char16_t full[22];
  std::fill(std::begin(full), std::end(full), u'w');
  char16_t cut[22] = {};
  ASSERT_TRUE(MakeSifValue(&cut).Duplicate(&full));
  EXPECT_EQ(std::u16string(cut), std::u16string(21, u'w'));
  char16_t shortText[22] = u"abcde";
  char16_t shortCopy[22] = {};
  ASSERT_TRUE(MakeSifValue(&shortCopy).Duplicate(&shortText));
  EXPECT_EQ(std::u16string(shortCopy), u"abcde");

  // The sequencer's uid fields are copied byte for byte; a script name up to its NUL.
  tagVyKBSSequencerFileInfo seq{};
  std::fill(std::begin(seq.metadataFileNameUid_), std::end(seq.metadataFileNameUid_), 'x');
  seq.metadataFileNameUid_[3] = 0;
  tagVyKBSSequencerFileInfo seqCopy{};
  ASSERT_TRUE(MakeSifValue(&seqCopy).Duplicate(&seq));
  EXPECT_EQ(std::memcmp(seqCopy.metadataFileNameUid_, seq.metadataFileNameUid_, 255), 0);
  tagSZekDSScriptCollectionAddParam script{};
  std::fill(std::begin(script.m_sFileName), std::end(script.m_sFileName), 'n');
  script.m_bIsSiteScript = 1;
  tagSZekDSScriptCollectionAddParam scriptCopy{};
  ASSERT_TRUE(MakeSifValue(&scriptCopy).Duplicate(&script));
  EXPECT_EQ(std::string(scriptCopy.m_sFileName), std::string(1023, 'n'));
  EXPECT_EQ(scriptCopy.m_bIsSiteScript, 1);
}

TEST_F(SifEngine, DuplicateNeverSharesOwnedParts) {
  StudyInfo* source = MakeFullStudy();
  StudyInfo* copy = NewContainer<StudyInfo>();
  ASSERT_TRUE(MakeSifValue(copy).Duplicate(source));
  EXPECT_NE(copy->studyInfo_.lpwsCustomField1_, source->studyInfo_.lpwsCustomField1_);
  EXPECT_NE(copy->studyInfo_.aProcedureTypesIds_, source->studyInfo_.aProcedureTypesIds_);
  EXPECT_NE(copy->pBookmarks_[0].basicAttrib_.pMonitors_, source->pBookmarks_[0].basicAttrib_.pMonitors_);
  EXPECT_NE(copy->pBookmarks_[0].basicAttrib_.name_, source->pBookmarks_[0].basicAttrib_.name_);
  // Fields without a slot are not copied.
  EXPECT_EQ(copy->studyInfo_.wsStudyUid_[0], u'\0');
  // An array with count 0 leaves the destination pointer as it was.
  EXPECT_EQ(copy->nBodyParts_, 0u);
  EXPECT_EQ(copy->pBodyParts_, nullptr);
  DeleteContainer(source);
  DeleteContainer(copy);
}

TEST_F(SifEngine, FreeReleasesEverythingAndOnlyOnce) {
  StudyInfo* c = MakeFullStudy();
  MakeSifValue(c).Free();
  EXPECT_EQ(c->studyInfo_.lpwsCustomField1_, nullptr);
  EXPECT_EQ(c->studyInfo_.aProcedureTypesIds_, nullptr);
  EXPECT_EQ(c->studyInfo_.nNumberOfProcedureTypes_, 3u);  // counts keep their values
  EXPECT_EQ(c->patientInfo_.pPatientPublicIds_, nullptr);
  EXPECT_EQ(c->pSPI_, nullptr);
  EXPECT_EQ(c->pPIDBookmarks_, nullptr);
  EXPECT_EQ(std::u16string(c->studyInfo_.wsModality_), u"CT");
  EXPECT_EQ(LiveComBlocks(), live_ + 1);  // only the container's own block is left
  // A second Free finds null pointers beside the old counts and does nothing.
  MakeSifValue(c).Free();
  CoTaskMemFree(c);
}

TEST_F(SifEngine, FreeOfUnusualArrays) {
  // A null array is empty whatever its count says.
  tagVyKPatient patient{};
  patient.nNumPatientPublicIds_ = 0xFFFFFFFFu;
  patient.lpwsCustomField5_ = Bstr(u"five");
  MakeSifValue(&patient).Free();
  EXPECT_EQ(patient.lpwsCustomField5_, nullptr);

  // A negative monitor count releases the block and no elements.
  tagBookmarkAttributes bookmark{};
  bookmark.basicAttrib_.monCount_ = -3;
  bookmark.basicAttrib_.pMonitors_ = NewArray<tagMonitorDesc>(1);
  MakeSifValue(&bookmark).Free();
  EXPECT_EQ(bookmark.basicAttrib_.pMonitors_, nullptr);
  EXPECT_EQ(bookmark.basicAttrib_.monCount_, -3);

  // Arrays with count 0 release nothing.
  tagVyKStudy study{};
  study.lpwsIndications_ = Bstr(u"i");
  MakeSifValue(&study).Free();
  EXPECT_EQ(study.lpwsIndications_, nullptr);
}

TEST_F(SifEngine, DuplicateFailsCleanlyWhenMemoryRunsOut) {
  ComAllocFailureScope scope;
  // A patient whose eighth custom field cannot be allocated: the first seven are
  // already in the destination, the rest untouched.
  tagVyKPatient source{};
  BSTR* fields[] = {&source.lpwsCustomField1_, &source.lpwsCustomField2_, &source.lpwsCustomField3_,
                    &source.lpwsCustomField4_, &source.lpwsCustomField5_, &source.lpwsCustomField6_,
                    &source.lpwsCustomField7_, &source.lpwsCustomField8_, &source.lpwsCustomField9_,
                    &source.lpwsCustomField10_};
  for (BSTR* f : fields) *f = Bstr(u"v");
  tagVyKPatient destination{};
  FailNthComAlloc(8, kBstrAlloc);
  try {
    SifDuplicateChecked(&source, &destination);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Duplication error\n");
  }
  EXPECT_NE(destination.lpwsCustomField7_, nullptr);
  EXPECT_EQ(destination.lpwsCustomField8_, nullptr);
  EXPECT_EQ(destination.nIsTeachingPatient_, 0);
  MakeSifValue(&destination).Free();
  MakeSifValue(&source).Free();

  // An inner array block that cannot be allocated: pointer null, count copied.
  StudyInfo* full = MakeFullStudy();
  StudyInfo* copy = NewContainer<StudyInfo>();
  FailAllComAllocs(kTaskAlloc);
  EXPECT_FALSE(MakeSifValue(copy).Duplicate(full));
  zek::testing::StopComAllocFailures();
  EXPECT_EQ(copy->studyInfo_.nNumberOfProcedureTypes_, 3u);
  EXPECT_EQ(copy->studyInfo_.aProcedureTypesIds_, nullptr);
  EXPECT_EQ(copy->studyInfo_.nNumberOfDiagnosisIds_, 0u);  // slots after the failure untouched
  DeleteContainer(copy);

  // An element that fails inside an array of records releases the whole array.
  tagStudyPresentationInfo* presentations = nullptr;
  FailNthComAlloc(6, kBstrAlloc);  // the second presentation's name
  uint32_t count = 0;
  EXPECT_THROW(SifDuplicateArray(full->nPresentations_, full->pSPI_, &count, &presentations), std::runtime_error);
  EXPECT_EQ(presentations, nullptr);
  EXPECT_EQ(count, 2u);
  DeleteContainer(full);
}

TEST_F(SifEngine, FlatRecordsCopiedAndWrittenWithEveryTextLength) {
  // Image records own nothing: the array is copied as one block. Texts of every
  // length around the four-unit steps of the length scan, and one that lost its
  // terminator (cut to N-1 characters in the copy and in the file).
  std::vector<tagVyKBSImageInfo> images(14);
  for (size_t i = 0; i < images.size(); ++i) {
    tagVyKBSImageInfo& image = images[i];
    std::memset(&image, 0, sizeof image);
    SetText(image.sImageSOPUid_, std::u16string(i, u'a'));
    SetText(image.sImageFilePath_, std::u16string(i + 1, char16_t(0x0100)));  // low byte zero
    SetText(image.sImageFileUid_, std::u16string(i + 2, char16_t(0x8000)));
  }
  std::fill(std::begin(images.back().sImageSOPUid_), std::end(images.back().sImageSOPUid_), u'z');
  const size_t sopExtent = std::size(images.back().sImageSOPUid_);

  uint32_t count = 0;
  tagVyKBSImageInfo* copy = nullptr;
  SifDuplicateArray(static_cast<uint32_t>(images.size()), images.data(), &count, &copy);
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(count, images.size());
  for (size_t i = 0; i + 1 < images.size(); ++i) {
    EXPECT_EQ(std::u16string(copy[i].sImageSOPUid_), std::u16string(images[i].sImageSOPUid_)) << i;
    EXPECT_EQ(std::u16string(copy[i].sImageFilePath_), std::u16string(images[i].sImageFilePath_)) << i;
    EXPECT_EQ(std::u16string(copy[i].sImageFileUid_), std::u16string(images[i].sImageFileUid_)) << i;
  }
  EXPECT_EQ(std::u16string(copy[images.size() - 1].sImageSOPUid_), std::u16string(sopExtent - 1, u'z'));

  for (size_t i = 0; i < images.size(); ++i) {
    const std::string file = Encode(images[i]);
    const size_t sop = i + 1 == images.size() ? sopExtent - 1 : i;
    EXPECT_TRUE(SameBytes(file.substr(0, 4 + 2 * sop),
                          U32(uint32_t(sop)) + Utf16LE(std::u16string(copy[i].sImageSOPUid_)))) << i;
    EXPECT_EQ(file.size(), 3 * 4 + 2 * (sop + (i + 1) + (i + 2))) << i;
  }
  SifFreeMemory(&copy);

  // Out of memory: the same exception as any array, nothing left behind.
  ComAllocFailureScope scope;
  FailAllComAllocs(kTaskAlloc);
  tagVyKBSImageInfo marker{};
  copy = &marker;
  EXPECT_THROW(SifDuplicateArray(static_cast<uint32_t>(images.size()), images.data(), &count, &copy), std::bad_alloc);
  EXPECT_EQ(copy, nullptr);
}

TEST_F(SifEngine, DuplicateArrayOfStrings) {
  ComAllocFailureScope scope;
  BSTR source[3] = {Bstr(u"a"), nullptr, Bstr(u"c")};
  struct Case {
    const char* what;
    unsigned failAt;  // 0: nothing fails; n: the nth BSTR allocation fails
  };
  for (const Case& c : {Case{"all copied, the null one stays null", 0}, Case{"first copy fails", 1},
                        Case{"second copy fails", 2}}) {
    uint32_t count = 99;
    BSTR* out = nullptr;
    if (c.failAt) {
      FailNthComAlloc(c.failAt, kBstrAlloc);
      try {
        SifDuplicateArray(3, source, &count, &out);
        ADD_FAILURE() << c.what;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error duplicating array\n") << c.what;
      }
      EXPECT_EQ(out, nullptr) << c.what;
      EXPECT_EQ(count, 3u) << c.what;
      zek::testing::StopComAllocFailures();
    } else {
      SifDuplicateArray(3, source, &count, &out);
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(std::u16string(out[0]), u"a");
      EXPECT_EQ(out[1], nullptr);
      EXPECT_EQ(std::u16string(out[2]), u"c");
      SifFreeElements(3, out);
      SifFreeMemory(&out);
      EXPECT_EQ(out, nullptr);
    }
  }
  // Count 0 allocates nothing and leaves the out pointer as the caller set it.
  uint32_t count = 5;
  BSTR marker = nullptr;
  BSTR* out = &marker;
  SifDuplicateArray(0, source, &count, &out);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(out, &marker);
  SifFreeElements(3, source);
}

TEST_F(SifEngine, AllocationHelpers) {
  // Blocks are zero-filled; a count of 0 gives a valid block.
  tagVyKStudy* study = nullptr;
  SifAllocRecord(&study);
  const std::vector<char> zeros(sizeof(tagVyKStudy), 0);
  EXPECT_EQ(std::memcmp(study, zeros.data(), sizeof(tagVyKStudy)), 0);
  SifFreeMemory(&study);
  GUID* none = nullptr;
  SifAllocArray(&none, 0);
  EXPECT_NE(none, nullptr);
  SifFreeMemory(&none);
  SifFreeMemory(&none);  // null is accepted

  // A byte size beyond 32 bits is an allocation failure.
  tagVyKProcedureType* types = nullptr;
  EXPECT_THROW(SifAllocArray(&types, 268435456u), std::bad_alloc);
  EXPECT_EQ(types, nullptr);
  EXPECT_FALSE(SifTryAllocArray(&types, 268435456u));

  ComAllocFailureScope scope;
  FailAllComAllocs(kTaskAlloc);
  StudyInfo* c = reinterpret_cast<StudyInfo*>(1);
  EXPECT_FALSE(SifTryAllocRecord(&c));
  EXPECT_EQ(c, nullptr);
  EXPECT_THROW(SifAllocRecord(&c), std::bad_alloc);
}

}  // namespace
