// The repository's queries over a fixture medium: results, order, ownership
// (nothing left behind once the caller frees what it got) and texts.
#include "StoreTestMedia.h"

#include <atomic>
#include <cstring>
#include <thread>

using namespace store_test;

namespace {

// Runs the repository's queries against one three-study medium and checks the values, their order
// and what the caller must free. SetUp writes the medium to a temporary folder, notes how many COM
// blocks are live and only then makes the repository; each test asks that one repository and frees
// what it receives. TearDown drops the repository and expects the block count back at the noted
// value, so a result left unfreed fails the test that asked for it. The expected numbers in the
// tests all derive from the studies set up here, so a change to one of them has to be followed
// through the tests.
class RepositoryQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
    media::Study a = SmallStudy(1, 100);
    a.status = 5;
    a.procedureTypes = {{30, u"CTH", u"CT head"}, {10, u"XRC", u"Chest"}};
    a.bodyParts = {{7, u"HEAD", u"Head"}};
    a.diagnoses = {{4, u"fracture", 1}, {2, u"old", 0}};
    a.facility = {3, u"F3", u"Facility three"};
    a.source = {9, u"CT_Main", u"Main CT", u"CTAE", 3, 11, 12};
    // Two presentations, so an index of 2 stands exactly at the end of the list and 3 lies past
    // it; PresentationAndBookmarkIdsFromAnIndex depends on that.
    a.presentations = {{media::NumberedGuid(1), u"p1", u"PRES\\1.xml", u"", u""},
                       {media::NumberedGuid(2), u"p2", u"PRES\\2.xml", u"", u""}};
    // The first and third bookmarks share an id on purpose: the count and the id list keep both,
    // while a look-up by id has to choose one.
    a.bookmarks = {{media::NumberedGuid(5), u"first", u"BKM\\a.bkm"},
                   {media::NumberedGuid(6), u"other", u"BKM\\b.bkm"},
                   {media::NumberedGuid(5), u"last", u"BKM\\c.bkm"}};
    a.seqOrderFile = u"SEQ\\order.txt";
    a.metadataPath = u"SEQ\\meta.xml";
    a.metadataIndexPath = u"SEQ\\meta.idx";
    a.sequencePath = u"SEQ\\sequence.seq";
    a.customize = [](StudyInfo& info) { std::strcpy(info.seqFileInfo_.sequenceFileNameUid_, "1.2.840.7"); };
    // Creates the file that study 1's sequence-order path names. Study 3 names one that is not
    // created, and the file-location query must tell the two apart.
    a.files = {"SEQ/order.txt"};
    media::Study b = SmallStudy(2, 100);
    b.procedureTypes = {{10, u"XRC", u"Chest again"}};  // loaded last: wins the index
    b.diagnoses = {{3, u"mass", 1}};
    b.facility = {3, u"F3", u"Facility three"};
    b.source = {0, u"", u"", u"", 0, 0, 0};
    media::Study c = SmallStudy(3, 200);
    c.facility = {1, u"F1", u"Facility one"};
    c.source = {4, u"MR", u"MR", u"MRAE", 1, 21, 22};
    c.seqOrderFile = u"SEQ\\missing.txt";
    media::Medium m;
    // Given out of id order, so a result in ascending order is not merely the order in which the
    // studies were handed over.
    m.studies = {c, a, b};
    media::WriteMedium(tmp.data(), m);
    // Taken after the medium is written and before the repository exists, so the baseline holds
    // nothing that the repository allocates.
    live = zek::testing::LiveComBlocks();
    repo = std::make_unique<CStudyStorageRepository>();
  }
  void TearDown() override {
    // Must come before the count is compared: blocks the repository still keeps for itself would
    // otherwise look like results a test forgot to free.
    repo.reset();
    EXPECT_EQ(zek::testing::LiveComBlocks(), live);
    UnsetEnv(u"ZEK_HOOK_DATA_PATH");
  }
  TempFolder tmp;
  long live = 0;
  std::unique_ptr<CStudyStorageRepository> repo;
};

TEST_F(RepositoryQueries, ListsComeInAscendingIdOrderAndTheStudyLoadedLastWins) {
  int32_t count = 0;
  int32_t* ids = nullptr;
  repo->GetStudyIds(&count, &ids);
  EXPECT_EQ(std::vector<int32_t>(ids, ids + count), (std::vector<int32_t>{1, 2, 3}));
  CoTaskMemFree(ids);

  tagVyKProcedureType* types = nullptr;
  repo->GetAllProcedureTypes(&count, &types);
  // Type 10 is in studies 1 and 2 but is listed once, with study 2's description; type 30 comes
  // from study 1 alone.
  ASSERT_EQ(count, 2);
  EXPECT_EQ(types[0].pkProcedureTypeId_, 10u);
  EXPECT_EQ(std::u16string(types[0].wsDescription_), u"Chest again");
  EXPECT_EQ(types[1].pkProcedureTypeId_, 30u);
  CoTaskMemFree(types);

  tagVyKBodyPart* parts = nullptr;
  repo->GetAllBodyParts(&count, &parts);
  EXPECT_EQ(count, 1);
  CoTaskMemFree(parts);

  tagVyKFacility* facilities = nullptr;
  repo->GetAllFacilities(&count, &facilities);
  // Studies 1 and 2 share facility 3, so three studies give two facilities.
  ASSERT_EQ(count, 2);
  EXPECT_EQ(facilities[0].pkFacilityId_, 1u);
  EXPECT_EQ(facilities[1].pkFacilityId_, 3u);
  CoTaskMemFree(facilities);

  // Sources are indexed whatever their id, 0 included.
  tagVyKSource* sources = nullptr;
  repo->GetAllSources(&count, &sources);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(sources[0].pkSourceId_, 0u);
  EXPECT_EQ(sources[2].pkSourceId_, 9u);
  CoTaskMemFree(sources);

  tagVyKContext* contexts = nullptr;
  repo->GetAllContexts(&count, &contexts);
  // The contexts do not come from the studies: two fixed records, ids 0 and 1, both named LOCAL
  // and visible.
  ASSERT_EQ(count, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(contexts[i].pkContextId_, uint32_t(i));
    EXPECT_EQ(std::u16string(contexts[i].wsCode_), u"LOCAL");
    EXPECT_EQ(std::u16string(contexts[i].wsName_), u"LOCAL");
    EXPECT_EQ(contexts[i].nIsVisible_, 1);
  }
  CoTaskMemFree(contexts);
}

TEST_F(RepositoryQueries, DiagnosesByStatusAndById) {
  const struct {
    int32_t status;
    std::vector<uint32_t> ids;
  } cases[] = {{1, {3, 4}}, {0, {2}}, {7, {}}};
  for (const auto& c : cases) {
    int32_t count = -1;
    // A bogus non-null pointer and a count of -1 show that the call writes both outputs even when
    // nothing matches; the null check below would fail if the pointer were left as it was.
    tagVyKDiagnosis* records = reinterpret_cast<tagVyKDiagnosis*>(1);
    repo->GetAllDiagnosisWithStatus(c.status, &count, &records);
    // Has to stop the test on a mismatch, since the loop below indexes the array by the expected
    // size.
    ASSERT_EQ(count, int32_t(c.ids.size()));
    if (c.ids.empty()) {
      EXPECT_EQ(records, nullptr);
    }
    for (size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(records[i].pkDiagnosisId_, c.ids[i]);
    CoTaskMemFree(records);
  }
  tagVyKDiagnosis one{};
  repo->GetDiagnosisWithId(4, &one);
  EXPECT_EQ(std::u16string(one.wsDescription_), u"fracture");
  tagVyKDiagnosis untouched{};
  // A marker value: an unknown diagnosis id is answered without failure and must leave the
  // caller's record as it was.
  untouched.nPriorityOrder_ = 77;
  repo->GetDiagnosisWithId(99, &untouched);
  EXPECT_EQ(untouched.nPriorityOrder_, 77);
}

TEST_F(RepositoryQueries, PatientsAndStudies) {
  tagVyKPatient patient{};
  repo->GetPatientWithId(200, &patient);
  EXPECT_EQ(patient.pkPatientId_, 200u);
  // A patient record owns further blocks, so its contents are freed through the SIF value; the
  // record itself is on the stack.
  MakeSifValue(&patient).Free();
  tagVyKPatient forStudy{};
  repo->GetPatientForStudyId(1, &forStudy);
  EXPECT_EQ(forStudy.pkPatientId_, 100u);
  EXPECT_EQ(std::u16string(forStudy.wsLastName_), u"Doe");
  MakeSifValue(&forStudy).Free();

  int32_t count = 0;
  tagVyKStudy* studies = nullptr;
  repo->GetStudiesForPatientId(100, &count, &studies);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(studies[0].pkStudyId_, 1u);
  EXPECT_EQ(studies[1].pkStudyId_, 2u);
  FreeArray(uint32_t(count), &studies);
  repo->GetStudiesForPatientId(555, &count, &studies);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(studies, nullptr);

  int32_t status = 0;
  repo->GetStudyStatus(1, &status);
  EXPECT_EQ(status, 5);
  tagVyKStudy study{};
  // Unlike an unknown patient or diagnosis id, an unknown study id makes the call fail.
  EXPECT_EQ(FailureText([&] { repo->GetStudyWithId(8, &study); }), "Could not find the study file for study 8\n");
}

// Asked before any list, the studies are read for it.
TEST_F(RepositoryQueries, SourceContextsAreFoundInEveryStudyWhateverTheCase) {
  int32_t query = -1, accessor = -1;
  // The code is stored as CT_Main, so this matches only if case is ignored; 11 and 12 are the last
  // two numbers of study 1's source.
  EXPECT_EQ(FailureText([&] { repo->GetSourceContexts(u"ct_MAIN", &query, &accessor); }), "");
  EXPECT_EQ(query, 11);
  EXPECT_EQ(accessor, 12);
  EXPECT_EQ(FailureText([&] { repo->GetSourceContexts(u"nowhere", &query, &accessor); }),
            "Could not find the source with code nowhere\n");
  // The query id held 11 from the call before, so 0 shows that the output is cleared even when the
  // call fails.
  EXPECT_EQ(query, 0);
}

TEST_F(RepositoryQueries, PresentationAndBookmarkIdsFromAnIndex) {
  const struct {
    int32_t from;
    int32_t count;
    bool array;
  } cases[] = {{0, 2, true}, {1, 1, true}, {2, 0, true}, {3, 0, false}};
  for (const auto& c : cases) {
    int32_t count = 1234;
    GUID* ids = nullptr;
    repo->GetStudyPresentationIds(1, c.from, &count, &ids);
    EXPECT_EQ(count, c.count) << c.from;
    EXPECT_EQ(ids != nullptr, c.array) << c.from;
    if (c.count > 0) {
      // Whatever the start, the returned ids run to the end of the list, so the last one is the
      // second presentation.
      EXPECT_EQ(ids[c.count - 1], media::NumberedGuid(2));
    }
    CoTaskMemFree(ids);
  }
  int32_t count = 0;
  GUID* ids = nullptr;
  repo->GetBookmarkIds(1, 1, &count, &ids);
  // From index 1 the stored order leaves ids 6 and 5; the repeated id is not folded into its first
  // occurrence.
  ASSERT_EQ(count, 2);
  EXPECT_EQ(ids[0], media::NumberedGuid(6));
  CoTaskMemFree(ids);
  repo->GetStudyPresentationCount(1, &count);
  EXPECT_EQ(count, 2);
  repo->GetBookmarkCount(1, &count);
  EXPECT_EQ(count, 3);
}

TEST_F(RepositoryQueries, OnePresentationOrBookmarkById) {
  tagStudyPresentationInfo* presentation = nullptr;
  repo->GetStudyPresentation(1, media::NumberedGuid(2), &presentation);
  ASSERT_NE(presentation, nullptr);
  EXPECT_EQ(std::u16string(presentation->identifyingAttributes_.studyPresentationName_), u"p2");
  // Freed in two steps: first the blocks the record points to, then the record's own block. The
  // reverse order would lose the inner pointers.
  MakeSifValue(presentation).Free();
  SifFreeMemory(&presentation);
  repo->GetStudyPresentation(1, media::NumberedGuid(9), &presentation);
  EXPECT_EQ(presentation, nullptr);

  // Repeated ids: the last match is the answer.
  tagBookmarkAttributes* bookmark = nullptr;
  repo->GetBookmark(1, media::NumberedGuid(5), &bookmark);
  ASSERT_NE(bookmark, nullptr);
  EXPECT_EQ(std::u16string(bookmark->basicAttrib_.name_), u"last");
  // The stored BKM\c.bkm comes back under study 1's folder with the separators turned to slashes.
  EXPECT_EQ(std::u16string(bookmark->exAttrib_.bkFileName_), W(tmp.data()) + u"1/BKM/c.bkm");
  MakeSifValue(bookmark).Free();
  SifFreeMemory(&bookmark);
  repo->GetBookmark(1, media::NumberedGuid(9), &bookmark);
  EXPECT_EQ(bookmark, nullptr);
}

TEST_F(RepositoryQueries, PerStudyArraysAndFiles) {
  int32_t count = -1;
  tagVyKProcedureType* types = nullptr;
  repo->GetStudyProcedureTypes(1, &count, &types);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(types[0].pkProcedureTypeId_, 30u);  // stored order, not id order
  CoTaskMemFree(types);
  repo->GetStudyProcedureTypes(3, &count, &types);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(types, nullptr);

  uint32_t n = 0;
  tagVyKBSImageInfo* images = nullptr;
  repo->GetImageInfoForStudy(3, &n, &images);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(std::u16string(images[0].sImageFilePath_), W(tmp.data()) + u"3/IMG0001/I0000001");
  CoTaskMemFree(images);
  tagBSImgId* flags = nullptr;
  repo->GetFlagInfoForStudy(3, &n, &flags);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(flags, nullptr);

  const struct {
    int32_t study;
    char exists;
  } cases[] = {{1, 1}, {3, 0}, {2, 0}};  // study 2 has no sequence-order path
  for (const auto& c : cases) {
    tagBSFileExInfo info{};
    // Neither 0 nor 1, so a call that leaves the flag unwritten fails the comparison for every
    // study.
    char exists = 5;
    repo->GetSeqOrderFileLocation(c.study, &info, &exists);
    EXPECT_EQ(exists, c.exists) << c.study;
  }
  // Paths made absolute under the study's folder, UIDs untouched.
  tagVyKBSSequencerFileInfo seq{};
  repo->GetSequencerFileInfoForStudy(1, &seq);
  const std::u16string folder = W(tmp.data()) + u"1/SEQ/";
  EXPECT_EQ(std::u16string(seq.metadataPath_), folder + u"meta.xml");
  EXPECT_EQ(std::u16string(seq.metadataIndexPath_), folder + u"meta.idx");
  EXPECT_EQ(std::u16string(seq.sequencePath_), folder + u"sequence.seq");
  EXPECT_STREQ(seq.sequenceFileNameUid_, "1.2.840.7");
  EXPECT_STREQ(seq.metadataFileNameUid_, "");
  // Reuses the record filled for study 1, so the empty path below shows that the old value was
  // overwritten.
  repo->GetSequencerFileInfoForStudy(2, &seq);
  EXPECT_EQ(std::u16string(seq.metadataPath_), u"");
}

TEST_F(RepositoryQueries, ThreadsQueryTogether) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // The repository has not been asked anything yet, so the threads also compete over the first
    // reading of the studies. An exception leaving this function would end the whole test program.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        int32_t count = 0;
        tagVyKStudy* studies = nullptr;
        repo->GetStudiesForPatientId(100, &count, &studies);
        if (count != 2) ++failures;
        FreeArray(uint32_t(count), &studies);
        tagVyKPatient patient{};
        // Cycles through studies 1 to 3, with neighbouring threads out of step: thread 7 starts at
        // 1 + 7 % 3 = 2.
        repo->GetPatientForStudyId(1 + (t + i) % 3, &patient);
        MakeSifValue(&patient).Free();
      }
    });
  }
  // The threads use this function's locals and the fixture's repository by reference, so all must
  // end before the count is read and TearDown runs.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
