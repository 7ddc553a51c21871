/*
 * Checks the two-way mapping between stored status numbers and StudyStateEnum, once in the Disc
 * numbering and once in the Archive one. Codes 0 to 2 mean the same in both, while 3 to 8 name
 * different states, so a number is readable only together with its unit.
 */
#include <gtest/gtest.h>

#include <Brennick/StudyStatus.h>

namespace {

TEST(StudyStatus, StoredCodesReadAsStates) {
  const struct {
    LONG code;
    StudyStateEnum disc, archive;
  } cases[] = {
      {0, eScheduled, eScheduled},     {1, eLive, eLive},
      {2, ePerformed, ePerformed},     {3, eReviewed, eReported},
      {4, eOverread, eTeaching},       {5, eDictated, eReviewed},
      {6, eTranscribed, eOverread},    {7, eReported, eTranscribed},
      {8, eTeaching, eDictated},       {9, eStudyStateUnknown, eStudyStateUnknown},
      {10, eStudyStateUnknown, eStudyStateUnknown}, {12, eStudyStateUnknown, eStudyStateUnknown},
      {-1, eStudyStateUnknown, eStudyStateUnknown}, {0x7FFFFFFF, eStudyStateUnknown, eStudyStateUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StudyStateFromStoredStatus(c.code, StudyStatusUnit::Disc), c.disc) << c.code;
    EXPECT_EQ(StudyStateFromStoredStatus(c.code, StudyStatusUnit::Archive), c.archive) << c.code;
  }
}

// The loop needs the states from eScheduled to eTeaching to be consecutive values. The fallback -5
// lies outside the codes 0 to 8, so a state that lost its code would not pass unnoticed.
TEST(StudyStatus, StatesStoreAsCodesAndReadBack) {
  for (LONG s = eScheduled; s <= eTeaching; ++s) {
    const auto state = static_cast<StudyStateEnum>(s);
    for (StudyStatusUnit unit : {StudyStatusUnit::Disc, StudyStatusUnit::Archive})
      EXPECT_EQ(StudyStateFromStoredStatus(StoredStatusFromStudyState(state, unit, -5), unit), state) << s;
  }
  // The same state has two codes: eReported is 7 on a disc and 3 in the archive.
  EXPECT_EQ(StoredStatusFromStudyState(eReported, StudyStatusUnit::Disc, -5), 7);
  EXPECT_EQ(StoredStatusFromStudyState(eReported, StudyStatusUnit::Archive, -5), 3);
  // No code for the unknown state or values outside: the field stays.
  for (StudyStatusUnit unit : {StudyStatusUnit::Disc, StudyStatusUnit::Archive}) {
    EXPECT_EQ(StoredStatusFromStudyState(eStudyStateUnknown, unit, 4), 4);
    EXPECT_EQ(StoredStatusFromStudyState(static_cast<StudyStateEnum>(-1), unit, 4), 4);
    EXPECT_EQ(StoredStatusFromStudyState(static_cast<StudyStateEnum>(11), unit, 4), 4);
  }
}

}  // namespace
