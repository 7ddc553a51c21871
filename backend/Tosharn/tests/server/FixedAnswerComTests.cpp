// The database, diagram database, event log and authentication classes through
// COM: their argument checks and the disc's fixed answers.
#include <functional>

#include <zek/testing/com_alloc.h>

#include "ComTestSupport.h"

using namespace tosharn_test;

namespace {

// Adds nothing to BackendServer; the name only groups these tests in a suite of their own.
class FixedAnswers : public BackendServer {};

// One row of an argument-check table. The call is kept as a function so that it runs inside the
// loop, directly before its error object is read, and not while the table is being built.
struct Check {
  std::function<HRESULT()> call;
  HRESULT hr;
  const char16_t* source;
  const char16_t* text;
};

// Runs the rows in order and compares result code, source, description and interface id with what
// the call left behind. The lambdas capture the test's variables by reference, so outputs written
// by one row are still there for the next one and for the assertions after the table.
void ExpectChecks(const std::vector<Check>& cases, const GUID& iid) {
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), c.hr) << zek::Utf16ToUtf8(c.source);
    // The thread has a single error object, so it is read before the next row's call can replace
    // it.
    const ErrorSeen seen = TakeErrorInfo();
    EXPECT_EQ(seen.source, c.source);
    EXPECT_EQ(seen.description, c.text) << zek::Utf16ToUtf8(c.source);
    EXPECT_EQ(seen.iid, iid);
  }
}

// Releases what GetAuthActivitiesForUser handed over. Each record owns its string, so the strings
// go first; with the array freed first, the loop would read released memory. The count must be the
// one returned with the records.
void FreeActivities(tagSVyKAuthActivity* records, ULONG n) {
  for (ULONG i = 0; i < n; ++i) SysFreeString(records[i].bstrActivity_);
  CoTaskMemFree(records);
}

}  // namespace

TEST_F(FixedAnswers, DatabaseChecksAndAnswersNothingKnown) {
  auto db = Create<IVyKSalBackendDb>(u"VyKSalBackend.VyKSalBackendDb");
  ASSERT_TRUE(db);
  // Borrowed from db, which holds the reference until the test ends.
  IVyKSalBackendDb* p = db;
  // The outputs start at 3, a value that none of the answers gives, so that any write by a refused
  // call shows up afterwards.
  LONG pgb = 3, master = 3;
  ULONG n = 3;
  LONG ids[1] = {1};
  // The two ChangeStudyStatus rows fail for different arguments: one passes -2 near the end with
  // an empty list, the other announces one id but gives a null array.
  ExpectChecks(
      {
          {[&] { return p->CreateNewDiagnosis(eDiagnosisActive, 1, nullptr, nullptr); }, E_INVALIDARG,
           u"CVyKSalBackendDb::CreateNewDiagnosis", u"Invalid argument opDiagnosis. Null pointer."},
          {[&] { return p->ChangeStudyStatus(1, 1, eLive, 0, nullptr, 0, nullptr, -2, 0); }, E_INVALIDARG,
           u"CVyKSalBackendDb::ChangeStudyStatus", u"Invalid argument(s)."},
          {[&] { return p->ChangeStudyStatus(1, 1, eLive, 1, nullptr, 0, nullptr, -1, 0); }, E_INVALIDARG,
           u"CVyKSalBackendDb::ChangeStudyStatus", u"Invalid argument(s)."},
          {[&] { return p->GetStudyPGPInfo(5, &pgb, nullptr); }, E_INVALIDARG, u"VyKSalBackendDb::GetStudyPGPInfo",
           u"Invalid Parameter. iopbIsMaster cannot be NULL."},
          {[&] { return p->GetStudyPGPInfo(0, &pgb, &master); }, E_INVALIDARG, u"VyKSalBackendDb::GetStudyPGPInfo",
           u"Invalid Parameter inStudyId. Must be greater than zero."},
          {[&] { return p->GetPatientEthnicOriginCode(1, nullptr); }, E_INVALIDARG,
           u"CVyKSalBackendDb::GetPatientEthnicOriginCode", u"Invalid argument opbstrEthnicOriginCode. Null pointer."},
          {[&] { return p->GetStudyDiagnosisIds(1, &n, nullptr); }, E_INVALIDARG,
           u"CVyKSalBackendDb::GetStudyDiagnosisIds",
           u"Invalid argument(s): opnCount and opplDiagnosisIds. Null pointer(s)."},
          {[&] { return p->HasAtLeastOneQAIssue(1, nullptr); }, E_INVALIDARG,
           u"CVyKSalBackendDb::HasAtLeastOneQAIssue", u"Invalid argument opbHasQAIssue. Null pointer."},
          {[&] { return p->GetUserPreferredLanguage(1, nullptr); }, E_INVALIDARG,
           u"JQSAL: CVyKSalBackendDb::GetUserPreferredLanguage", u"Invalid Parameter."},
      },
      __uuidof(IVyKSalBackendDb));
  // The refused GetStudyPGPInfo and GetStudyDiagnosisIds calls leave their valid outputs alone, so
  // the 3 survives. The diagram database behaves differently and clears first.
  EXPECT_EQ(pgb, 3);
  EXPECT_EQ(n, 3u);
  // A null language pointer traces the entering line only.
  EXPECT_EQ(TraceLinesWith("GetUserPreferredLanguage:Return.").size(), 0u);

  // Zero for the first two arguments is accepted here, whereas GetStudyPGPInfo above refuses study
  // 0. The list now has one real entry to match its count of 1.
  EXPECT_EQ(p->ChangeStudyStatus(0, 0, eLive, 1, ids, 0, nullptr, -1, 1), S_OK);
  // S_FALSE counts as success for SUCCEEDED, so the cleared output is what tells a caller that
  // there is nothing to use: pgb goes from 3 to 0.
  EXPECT_EQ(p->GetStudyPGPInfo(5, &pgb, &master), S_FALSE);
  EXPECT_EQ(pgb, 0);
  using Getter = HRESULT (STDMETHODCALLTYPE IVyKSalBackendDb::*)(LONG, BSTR*);
  // The getters share one signature, so a single loop over member pointers checks them. A new
  // getter of the same shape only needs to be added to this list.
  for (Getter g : {&IVyKSalBackendDb::GetPatientPregnacyStatusDescription,
                   &IVyKSalBackendDb::GetPatientEthnicOriginDescription, &IVyKSalBackendDb::GetPatientEthnicOriginCode,
                   &IVyKSalBackendDb::GetPatientCurrentLocationDescription,
                   &IVyKSalBackendDb::GetPatientStudyLocationDescription,
                   &IVyKSalBackendDb::GetPatientCurrentClassDescription,
                   &IVyKSalBackendDb::GetPatientStudyClassDescription,
                   &IVyKSalBackendDb::GetStudySlowestAccessVolumeName}) {
    // Address 8 is only a non-null marker and is never read. Finding null afterwards proves that
    // the getter wrote its output, so a caller may pass the result to SysFreeString.
    BSTR text = reinterpret_cast<BSTR>(8);
    EXPECT_EQ((p->*g)(77, &text), S_FALSE);
    EXPECT_EQ(text, nullptr);
  }
  BSTR* names = reinterpret_cast<BSTR*>(8);
  EXPECT_EQ(p->GetStudyDiagnosis(1, &n, &names), S_FALSE);
  EXPECT_EQ(names, nullptr);
  // A count of 3 with a null array is not treated as an argument error.
  EXPECT_EQ(p->SetStudyDiagnosis(1, 3, nullptr), S_FALSE);
  EXPECT_EQ(p->SetUserPreferredLanguage(1, 1033), E_NOTIMPL);

  // Every user gets the language of the medium: French is current.
  Traces().Clear();
  // User 0 gets the same answer as user 42, so the id is not checked. 3084 is 0x0C0C, the locale
  // id of Canadian French.
  for (LONG user : {0, 42}) {
    ULONG lcid = 0;
    EXPECT_EQ(p->GetUserPreferredLanguage(user, &lcid), S_OK);
    EXPECT_EQ(lcid, 3084u);
  }
  // Two successful calls give two entering and two return lines. The traces were cleared before
  // the loop, so the refused call in the table is not counted.
  EXPECT_EQ(TraceLinesWith("JQSAL: CVyKSalBackendDb::GetUserPreferredLanguage:Entering").size(), 2u);
  EXPECT_EQ(TraceLinesWith("JQSAL: CVyKSalBackendDb::GetUserPreferredLanguage:Return.").size(), 2u);
}

TEST_F(FixedAnswers, DiagramDatabaseHasNoDocumentsAndEventLogDropsEvents) {
  auto diagram = Create<IVyKSalBackendDiagramDb>(u"VyKSalBackend.VyKSalBackendDiagramDb");
  ASSERT_TRUE(diagram);
  IVyKSalBackendDiagramDb* p = diagram;
  ULONG n = 5;
  tagVyKSalScanDocument* docs = reinterpret_cast<tagVyKSalScanDocument*>(8);
  // make_unique zeroes the record, so the fields set to nonzero values below are the ones that can
  // show a clearing.
  auto doc = std::make_unique<tagVyKSalScanDocument>();
  // The order of rows matters: the second starts with n still at 5 and must clear both n and docs,
  // although study id 0 makes it fail.
  ExpectChecks(
      {
          {[&] { return p->GetScanDocumentsForStudy(7, nullptr, &docs); }, E_INVALIDARG,
           u"CVyKSalBackendDiagramDb::GetScanDocumentsForStudy",
           u"Invalid argument(s): opnCount and oppScanDocument. Null pointer(s)."},
          {[&] { return p->GetScanDocumentsForStudyNoImages(0, &n, &docs); }, E_INVALIDARG,
           u"CVyKSalBackendDiagramDb::GetScanDocumentsForStudyNoImages", u"Invalid argument: inStudyId = 0."},
          {[&] {
             // Set when the row runs, just before the call, so that the 0 found after the table
             // can only come from this refused call.
             doc->pkDocumentId_ = 3;
             return p->GetScanDocumentForStudyWithImage(7, 0, doc.get());
           },
           E_INVALIDARG, u"CVyKSalBackendDiagramDb::GetScanDocumentForStudyWithImage",
           u"Invalid argument: inDocId = 0."},
          {[&] { return p->GetScanDocumentForStudyWithImage(7, 9, nullptr); }, E_INVALIDARG,
           u"CVyKSalBackendDiagramDb::GetScanDocumentForStudyWithImage",
           u"Invalid argument(s): opnCount and opScanDocument. Null pointer(s)."},
      },
      __uuidof(IVyKSalBackendDiagramDb));
  EXPECT_EQ(n, 0u);  // cleared before the id was found wanting
  EXPECT_EQ(docs, nullptr);
  EXPECT_EQ(doc->pkDocumentId_, 0u);
  // Put back to 5 because the refused call already left 0, which would hide a call that writes
  // nothing.
  n = 5;
  EXPECT_EQ(p->GetScanDocumentsForStudy(7, &n, &docs), S_FALSE);
  EXPECT_EQ(n, 0u);
  // Another field than before, which shows that the clearing reaches beyond the document id.
  doc->nOperatorId_ = 4;
  EXPECT_EQ(p->GetScanDocumentForStudyWithImage(7, 9, doc.get()), S_FALSE);
  EXPECT_EQ(doc->nOperatorId_, 0u);

  auto ev = Create<IVyKSalBackendEv>(u"VyKSalBackend.VyKSalBackendEv");
  ASSERT_TRUE(ev);
  // Drops the lines of the creations and checks above, so that the empty trace at the end speaks
  // for the event calls alone.
  Traces().Clear();
  VARIANT empty;
  VariantInit(&empty);
  // Null strings and an empty variant are accepted just like the filled-in event after it; both
  // report success.
  EXPECT_EQ(ev->LogEvent(nullptr, nullptr, 42, empty), S_OK);
  EXPECT_EQ(ev->LogEvent(CComBSTR(u"viewer"), CComBSTR(u"me"), 3, empty), S_OK);
  // The extended call answers S_FALSE where LogEvent answers S_OK, and it leaves no trace line
  // either.
  EXPECT_EQ(ev->LogEventEx(nullptr, nullptr, 0, 0, nullptr), S_FALSE);
  EXPECT_TRUE(Traces().WideLines().empty());
}

// The list is nine study states times five activities, 45 records, with the state changing
// slowest. Both variants of the call must give the same list whatever the user, and the caller
// owns the array and each string in it.
TEST_F(FixedAnswers, AuthenticationGivesFortyFiveActivitiesToEveryUser) {
  auto auth = Create<IVyKSalBackendAuth>(u"VyKSalBackend.VyKSalBackendAuth");
  ASSERT_TRUE(auth);
  ULONG n = 0;
  tagSVyKAuthActivity* records = nullptr;
  ASSERT_EQ(auth->GetAuthActivitiesForUser(1, nullptr, &n, &records), S_OK);
  ASSERT_EQ(n, 45u);
  const char16_t* names[] = {u"OpenStudy", u"PlayVoiceClips", u"ViewJot", u"FlagImages", u"ModPermAnnot"};
  for (ULONG i = 0; i < n; ++i) {
    // Record 13, for example, belongs to state 13 / 5 = 2 and carries name 13 % 5 = 3, FlagImages.
    EXPECT_EQ(records[i].studyState_, static_cast<StudyStateEnum>(i / 5));
    EXPECT_EQ(std::u16string(records[i].bstrActivity_), names[i % 5]);
    // Neighbouring records must not share a string even when the texts repeat, because the caller
    // frees one string per record and a shared one would be freed twice. Record 0 has no neighbour
    // before it.
    if (i > 0) {
      EXPECT_NE(records[i].bstrActivity_, records[i - 1].bstrActivity_);  // one string each
    }
  }
  FreeActivities(records, n);

  tagSVyKAuthActivityEx* ex = nullptr;
  ASSERT_EQ(auth->GetAuthActivitiesForUserEx(9, CComBSTR(u"HOST"), &n, &ex), S_OK);
  ASSERT_EQ(n, 45u);
  // The last record: 44 / 5 = 8 is the teaching state and 44 % 5 = 4 is the fifth name.
  EXPECT_EQ(ex[44].studyState_, eTeaching);
  EXPECT_EQ(std::u16string(ex[44].bstrActivity_), u"ModPermAnnot");
  for (ULONG i = 0; i < n; ++i) EXPECT_EQ(ex[i].bOverridable_, 1);
  // The extended records have a type of their own, so FreeActivities cannot take them; the order
  // of strings first, then array, is the same.
  for (ULONG i = 0; i < n; ++i) SysFreeString(ex[i].bstrActivity_);
  CoTaskMemFree(ex);
  // Starts at 1 so that the FALSE below proves a write: the output is cleared even though the
  // method reports that it is not implemented.
  char overridable = 1;
  EXPECT_EQ(auth->IsActivityOverridable(CComBSTR(u"OpenStudy"), &overridable), E_NOTIMPL);
  EXPECT_EQ(overridable, FALSE);

  // The test owns these strings. They are used again in the table below and therefore freed only
  // at the very end.
  BSTR wanted[2] = {SysAllocString(u"OpenStudy"), SysAllocString(u"ViewJot")};
  tagVyKSalBackendUserName* users = reinterpret_cast<tagVyKSalBackendUserName*>(8);
  // An empty result is S_OK here, with count 0 and a null array, not S_FALSE as in the database
  // classes.
  EXPECT_EQ(auth->GetUsersWithGivenActivities(2, wanted, &n, &users), S_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(users, nullptr);
  // Null outputs do not turn this into an argument error.
  EXPECT_EQ(auth->GetUserGroupsList(1, nullptr, nullptr), E_NOTIMPL);

  IVyKSalBackendAuth* p = auth;
  // These sources end in a colon and the texts begin with two spaces. Both are compared exactly,
  // so the odd punctuation is part of what is expected.
  ExpectChecks(
      {
          {[&] { return p->GetAuthActivitiesForUser(0, nullptr, &n, &records); }, E_INVALIDARG,
           u"CVyKSalBackendAuth::GetAuthActivitiesForUser:", u"  Invalid Parameter(s)."},
          {[&] { return p->GetAuthActivitiesForUserEx(1, nullptr, &n, nullptr); }, E_INVALIDARG,
           u"CVyKSalBackendAuth::GetAuthActivitiesForUserEx:", u"  Invalid Parameter(s)."},
          {[&] { return p->GetUsersWithGivenActivities(0, wanted, &n, &users); }, E_INVALIDARG,
           u"CVyKSalBackendAuth::GetUsersWithGivenActivities:", u"  Invalid Parameter(s)."},
          {[&] { return p->IsActivityOverridable(nullptr, nullptr); }, E_INVALIDARG,
           u"CVyKSalBackendAuth::IsActivityOverridable:", u"  Invalid Parameter."},
      },
      __uuidof(IVyKSalBackendAuth));
  SysFreeString(wanted[0]);
  SysFreeString(wanted[1]);
}

// Makes one chosen allocation inside the call fail and then expects the same end state for each
// row: cleared outputs, the right code and no block left over. The failure points lie at the
// start, further in and late in the call, so the cleanup is tried with different amounts of work
// already done.
TEST_F(FixedAnswers, AuthenticationAllocationFailuresLeaveNothingAllocated) {
  auto auth = Create<IVyKSalBackendAuth>(u"VyKSalBackend.VyKSalBackendAuth");
  ASSERT_TRUE(auth);
  const struct {
    // Position of the failing allocation, with 1 as the first. That the 50th string allocation can
    // fail at all shows that the call makes more of them than the 45 strings it returns.
    unsigned nth;
    unsigned kinds;
    HRESULT hr;
    // Null means that the description is not compared for this row.
    const char16_t* text;
  } cases[] = {
      {1, zek::testing::kBstrAlloc, E_FAIL,
       u" Failed to retrieve the Authentication Information (i.e. the Activity List for All statuses) for the given "
       u"user 3 on the given machine PC7."},
      {6, zek::testing::kBstrAlloc, E_FAIL, nullptr},
      {50, zek::testing::kBstrAlloc, E_FAIL, nullptr},
      {1, zek::testing::kTaskAlloc, E_OUTOFMEMORY,
       u" Failed to retrieve the Authentication Info for the given user 3 on the given machine PC7.  Memory "
       u"Allocation Error."},
  };
  // Allocated ahead of the live count and the failure scope, so this string is neither counted nor
  // made to fail.
  CComBSTR machine(u"PC7");
  for (const auto& c : cases) {
    Traces().Clear();
    // The baseline for the leak check, taken anew for each row.
    const long live = zek::testing::LiveComBlocks();
    ULONG n = 9;
    tagSVyKAuthActivity* records = reinterpret_cast<tagSVyKAuthActivity*>(8);
    {
      // The scope closes right after the call, so the injected failure cannot hit the assertions
      // or the reading of the error object.
      zek::testing::ComAllocFailureScope scope;
      zek::testing::FailNthComAlloc(c.nth, c.kinds);
      EXPECT_EQ(auth->GetAuthActivitiesForUser(3, machine, &n, &records), c.hr) << c.nth;
    }
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(records, nullptr);
    // Taken before the live blocks are counted, since a pending error object can itself hold
    // memory and would look like a leak.
    const ErrorSeen seen = TakeErrorInfo();
    if (c.text) {
      EXPECT_EQ(seen.description, c.text);
    }
    EXPECT_EQ(zek::testing::LiveComBlocks(), live) << c.nth;
    // The string failures also leave this trace line, exactly once. It is matched letter for
    // letter, spelling included.
    if (c.hr == E_FAIL) {
      EXPECT_EQ(TraceLinesWith("CVyKSalBackendAuth::RetrieveActivitiesForUser:  Failed to retrieve the Authentication "
                               "Info for the given user 3 on the given machine PC7.  Unkonwn Error has occurred.")
                    .size(),
                1u);
    }
  }
}
