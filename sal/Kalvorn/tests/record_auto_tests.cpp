/*
 * Checks that copies of database records own their strings and arrays, and that clearing them
 * gives every COM block back. A raw record is built with SysAllocString and CoTaskMemAlloc, copied
 * through an Auto class or CopyPersonUser, and then compared with its source by value and by
 * pointer. The leak checks read the count of live COM blocks before an inner scope and again after
 * it, so every record involved must die inside that scope. The failure cases make chosen
 * allocations fail and look at what the half-made copy holds.
 */
#include <gtest/gtest.h>

#include <Kalvorn/RecordAuto.h>

#include <framework/testing/fake_trace_service.h>
#include <win32/text.h>
#include <zek/testing/com_alloc.h>

#include "kalvorn_test_util.h"

#include <cstring>
#include <functional>
#include <string>

namespace {

std::u16string WideText(const WCHAR* s) { return std::u16string(zek::WideView(s)); }

// A study record as the database hands it out (task-allocator arrays, BSTRs).
struct SourceStudy {
  // Zeroed first, so fields the constructor does not set hold null pointers and zero counts that
  // Clear can take as they are.
  tagVyKStudy r{};
  SourceStudy() {
    r.pkStudyId_ = 12;
    r.dtExamDate_ = 45000.5;
    // Six bytes are the two characters and their terminator at two bytes each.
    std::memcpy(r.wsModality_, u"CT", 6);
    r.lpwsCustomField3_ = SysAllocString(u"three");
    r.lpwsIndications_ = SysAllocString(u"pain");
    r.nNumberOfBodyParts_ = 2;
    r.aBodyPartsIds_ = static_cast<ULONG*>(CoTaskMemAlloc(2 * sizeof(ULONG)));
    r.aBodyPartsIds_[0] = 7;
    r.aBodyPartsIds_[1] = 9;
  }
  // The record is a plain struct that frees nothing itself. A case that replaces a pointer must
  // free the old block first, while a block it adds is freed here.
  ~SourceStudy() { CVyKStudyAuto::Clear(r); }
};

}  // namespace

TEST(RecordCopies, StudyCopyTable) {
  struct Case {
    const char* name;
    std::function<void(tagVyKStudy&)> change;
    // Runs twice for a case, on the copy against the source and on the second copy against the
    // first, so it may expect only what holds for both pairs.
    std::function<void(const CVyKStudyAuto&, const tagVyKStudy&)> check;
  };
  const Case cases[] = {
      {"deep copy, nothing shared", [](tagVyKStudy&) {},
       [](const CVyKStudyAuto& c, const tagVyKStudy& s) {
         EXPECT_EQ(c.pkStudyId_, 12u);
         EXPECT_EQ(c.dtExamDate_, 45000.5);
         EXPECT_EQ(WideText(c.wsModality_), u"CT");
         EXPECT_EQ(WideText(c.lpwsCustomField3_), u"three");
         EXPECT_NE(c.lpwsCustomField3_, s.lpwsCustomField3_);
         // Stops the check here on a wrong count, because the lines below index the array.
         ASSERT_EQ(c.nNumberOfBodyParts_, 2u);
         EXPECT_NE(c.aBodyPartsIds_, s.aBodyPartsIds_);
         EXPECT_EQ(c.aBodyPartsIds_[1], 9u);
       }},
      {"null custom fields and indications become empty strings",
       [](tagVyKStudy& s) {
         SysFreeString(s.lpwsCustomField3_);
         s.lpwsCustomField3_ = nullptr;
         SysFreeString(s.lpwsIndications_);
         s.lpwsIndications_ = nullptr;
       },
       [](const CVyKStudyAuto& c, const tagVyKStudy&) {
         // Fields 1 and 10 were null from the start, while field 3 and the indications were freed
         // and nulled by the case.
         for (BSTR f : {c.lpwsCustomField1_, c.lpwsCustomField3_, c.lpwsCustomField10_, c.lpwsIndications_}) {
           ASSERT_NE(f, nullptr);
           EXPECT_EQ(SysStringLen(f), 0u);
         }
       }},
      {"a count without an array gives no array", [](tagVyKStudy& s) { s.nNumberOfProcedureTypes_ = 3; },
       [](const CVyKStudyAuto& c, const tagVyKStudy&) {
         EXPECT_EQ(c.nNumberOfProcedureTypes_, 0u);
         EXPECT_EQ(c.aProcedureTypesIds_, nullptr);
       }},
      {"an array with count 0 gives no array",
       [](tagVyKStudy& s) {
         // The block exists although the count is 0. The source's Clear has to free it by its
         // pointer, or the block count at the end of the case would be one too high.
         s.nNumberOfReadingPhysIds_ = 0;
         s.aReadingPhysIds_ = static_cast<ULONG*>(CoTaskMemAlloc(4));
       },
       [](const CVyKStudyAuto& c, const tagVyKStudy&) {
         EXPECT_EQ(c.nNumberOfReadingPhysIds_, 0u);
         EXPECT_EQ(c.aReadingPhysIds_, nullptr);
       }},
      {"an unterminated description keeps its first 65 characters",
       [](tagVyKStudy& s) {
         // Fills the whole array and so overwrites the terminator too; the copy must supply its
         // own before WideText can read it.
         for (auto& ch : s.wsClassDescription_) ch = u'x';
       },
       [](const CVyKStudyAuto& c, const tagVyKStudy&) { EXPECT_EQ(WideText(c.wsClassDescription_), std::u16string(65, u'x')); }},
  };
  long before = zek::testing::LiveComBlocks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SourceStudy source;
      c.change(source.r);
      CVyKStudyAuto copy(source.r);
      c.check(copy, source.r);
      CVyKStudyAuto second(copy);  // copies of copies own their own blocks too
      c.check(second, copy);
      // The second copy is still alive here and owns separate blocks, so emptying the first must
      // not touch it.
      copy.Clear();
      EXPECT_EQ(copy.lpwsIndications_, nullptr);
    }  // Clear, then the destructor: nothing is freed twice
    EXPECT_EQ(zek::testing::LiveComBlocks(), before);
  }
}

TEST(RecordCopies, StudyAssignmentReplacesAndSurvivesSelfAssignment) {
  long before = zek::testing::LiveComBlocks();
  {
    SourceStudy a, b;
    b.r.pkStudyId_ = 13;
    CVyKStudyAuto cached(a.r);
    // The strings and arrays copied from a must be freed as b's replace them; otherwise the final
    // count stays above the first.
    cached = b.r;
    EXPECT_EQ(cached.pkStudyId_, 13u);
    // An assignment that freed its own strings before reading the source would lose the text
    // checked next.
    cached = cached;
    EXPECT_EQ(WideText(cached.lpwsCustomField3_), u"three");
  }
  EXPECT_EQ(zek::testing::LiveComBlocks(), before);
}

TEST(RecordCopies, FailedAllocationsLeaveFieldsEmptyAndTrace) {
  TraceCapture traces;
  SourceStudy source;
  zek::testing::ComAllocFailureScope scope;
  // The source was built before this call, so the first BSTR counted is the one for the copy's
  // first custom field.
  zek::testing::FailNthComAlloc(1, zek::testing::kBstrAlloc);  // the first custom field
  CVyKStudyAuto copy(source.r);
  EXPECT_EQ(copy.lpwsCustomField1_, nullptr);
  // One failed field does not end the copy; the fields after it are still filled.
  EXPECT_NE(copy.lpwsCustomField2_, nullptr);
  EXPECT_EQ(traces.Lines(), (std::vector<std::string>{
                                "Call CVyKStudyAuto::CopyCustomField failed.Failed to allocate memory for "
                                "owsDestination. Out of memory."}));
  // Strings still succeed here and just the arrays fail. The count must drop to 0 together with
  // the pointer, so nobody walks an array that is not there.
  zek::testing::FailAllComAllocs(zek::testing::kTaskAlloc);
  CVyKStudyAuto noArrays(source.r);
  zek::testing::StopComAllocFailures();
  EXPECT_EQ(noArrays.nNumberOfBodyParts_, 0u);
  EXPECT_EQ(noArrays.aBodyPartsIds_, nullptr);
}

TEST(RecordCopies, PatientPublicIds) {
  long before = zek::testing::LiveComBlocks();
  {
    tagVyKPatient source{};
    source.pkPatientId_ = 4;
    CVyKPatientAuto none(source);
    EXPECT_EQ(none.nNumPatientPublicIds_, 0u);
    EXPECT_EQ(none.pPatientPublicIds_, nullptr);
    EXPECT_NE(none.lpwsCustomField10_, nullptr);

    source.nNumPatientPublicIds_ = 2;
    source.pPatientPublicIds_ = static_cast<tagVyKPatientPublicId*>(CoTaskMemAlloc(2 * sizeof(tagVyKPatientPublicId)));
    std::memset(source.pPatientPublicIds_, 0, 2 * sizeof(tagVyKPatientPublicId));
    source.pPatientPublicIds_[1].pkContextId_ = 1;
    // Ten bytes cover four characters and the terminator.
    std::memcpy(source.pPatientPublicIds_[1].wsPublicId_, u"MRN7", 10);
    CVyKPatientAuto two(source);
    ASSERT_EQ(two.nNumPatientPublicIds_, 2u);
    EXPECT_NE(two.pPatientPublicIds_, source.pPatientPublicIds_);
    EXPECT_EQ(WideText(two.pPatientPublicIds_[1].wsPublicId_), u"MRN7");
    EXPECT_EQ(two.pPatientPublicIds_[1].pkContextId_, 1u);
    // The raw source has no destructor, so its array of public ids is given back by hand before
    // the count is compared.
    CVyKPatientAuto::Clear(source);
  }
  EXPECT_EQ(zek::testing::LiveComBlocks(), before);
}

TEST(RecordCopies, PersonUser) {
  TraceCapture traces;
  tagVyKBSPersonUser source{};
  source.pkPersonId_ = 1;
  source.activeUser_ = 1;
  source.userLogin_ = SysAllocString(u"User");
  tagVyKBSPersonUser copy{};
  ASSERT_EQ(CopyPersonUser(copy, source), S_OK);
  EXPECT_EQ(WideText(copy.userLogin_), u"User");
  EXPECT_NE(copy.userLogin_, source.userLogin_);
  ASSERT_NE(copy.contactInfo_.personEmail_, nullptr);  // null in the source: empty here
  EXPECT_EQ(SysStringLen(copy.contactInfo_.personEmail_), 0u);
  EXPECT_EQ(copy.activeUser_, 1);
  // The same struct is the destination again below, so its strings are released first.
  ClearPersonUser(copy);

  {
    zek::testing::ComAllocFailureScope scope;
    zek::testing::FailNthComAlloc(8, zek::testing::kBstrAlloc);  // the second contact string
    EXPECT_EQ(CopyPersonUser(copy, source), E_OUTOFMEMORY);
  }
  // The address is the seventh string and was made; the email is the eighth and failed, and the
  // phone after it is null. A failed copy therefore still owns strings and needs ClearPersonUser.
  EXPECT_NE(copy.contactInfo_.personAddress_, nullptr);
  EXPECT_EQ(copy.contactInfo_.personEmail_, nullptr);
  EXPECT_EQ(copy.contactInfo_.personPhone_, nullptr);
  EXPECT_EQ(traces.Lines(), (std::vector<std::string>{"CopyPersonContactInfo: Memory Allocation Error."}));
  ClearPersonUser(copy);
  ClearPersonUser(source);
}
