/*
 * Checks what a study object's getters answer: a test sets up a record or a mocked back end, calls
 * the getter through the COM interface that carries it, and compares the result code, the out
 * value and, on failure, the reported error. Records go into the fixture's server before a study
 * is made from them by id. Tests that need a broken state invalidate or reinitialise the live
 * object afterwards, so the order of those steps matters. Out variables often start with a value
 * the getter should not answer, which makes an untouched out visible. Returned strings and id
 * arrays belong to the caller and are freed here.
 */
#include <objbase.h>

#include <cstdlib>
#include <functional>

#include "studies_fixture.h"

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;

namespace {

// Sets ZEK_HOOK_SESSION_TYPE for the scope.
struct SessionType {
  // The last argument makes setenv replace a value that is already there. The destructor removes
  // the variable instead of putting the old value back, so two of these must not be nested.
  explicit SessionType(const char* value) { ::setenv("ZEK_HOOK_SESSION_TYPE", value, 1); }
  ~SessionType() { ::unsetenv("ZEK_HOOK_SESSION_TYPE"); }
};

struct TextCase {
  const char* name;
  // Takes the session as a parameter so that the same row can be run with a real session and with
  // a null one.
  std::function<HRESULT(IVyKSalStudy*, IVyKSalSession*, BSTR*)> call;
  const char* answer;
  bool cleared;  // the out is emptied before the validity test
};

}  // namespace

// Runs one table twice against the same study: first while it is valid, then after it has been
// invalidated. The rows for info2 and album capture those pointers by reference, so both must
// outlive the table.
TEST_F(StudiesTest, TextGettersAnswerTheRecordAndClearAsTheirPatternSays) {
  auto study = Study();
  ATL::CComPtr<IVyKSalStudyInfo2> info2;
  ATL::CComPtr<IVyKSalStudyTeachingAlbumInfo> album;
  study->QueryInterface(__uuidof(IVyKSalStudyInfo2), reinterpret_cast<void**>(&info2));
  study->QueryInterface(__uuidof(IVyKSalStudyTeachingAlbumInfo), reinterpret_cast<void**>(&album));
  const TextCase cases[] = {
      {"AccessionNumber", [](auto* s, auto* n, BSTR* o) { return s->GetAccessionNumber(n, o); }, "ACC-1", false},
      {"Modality", [](auto* s, auto* n, BSTR* o) { return s->GetModality(n, o); }, "CT", true},
      {"AdmissionId", [](auto* s, auto* n, BSTR* o) { return s->GetAdmissionId(n, o); }, "ADM 50%", true},
      {"Indications", [](auto* s, auto* n, BSTR* o) { return s->GetStudyIndications(n, o); }, "", true},
      {"CustomField10", [](auto* s, auto* n, BSTR* o) { return s->GetCustomField(n, 10, o); }, "", true},
      {"StudyUid", [&](auto*, auto* n, BSTR* o) { return info2->GetStudyUid(n, o); }, "1.2.3", true},
      {"ClassDescription", [&](auto*, auto* n, BSTR* o) { return info2->GetClassDescription(n, o); }, "Outpatient",
       true},
      {"AlbumName", [&](auto*, auto* n, BSTR* o) { return album->GetAlbumName(n, o); }, "Album", true},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    BSTR out = nullptr;
    EXPECT_EQ(S_OK, c.call(study, session, &out));
    EXPECT_EQ(c.answer, Narrow(out));
    ::SysFreeString(out);
    // The out still holds the address of the string just freed. That is harmless here because the
    // test does not read it again after the refused call.
    EXPECT_EQ(E_INVALIDARG, c.call(study, nullptr, &out));
  }
  // Must come after the first pass, since both passes share the study. From here on the getters
  // answer S_FALSE, which is a different outcome from the E_FAIL of a record that cannot be read.
  Object(study)->InvalidateStudy(false);
  // The variable's own address serves as a value that is not null and that no getter would
  // produce. It is not a real BSTR and must never be freed or read as text.
  BSTR sentinel = reinterpret_cast<BSTR>(&sentinel);
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    BSTR out = sentinel;
    EXPECT_EQ(S_FALSE, c.call(study, session, &out));
    // Tells the two getter patterns apart: Modality has emptied its out by the time it finds the
    // study invalid, so null is expected, while AccessionNumber tests validity first and leaves
    // the sentinel in place.
    EXPECT_EQ(c.cleared ? nullptr : sentinel, out);
  }
}

// Each row makes one call with a bad argument and names the source, text and interface its error
// must carry. The texts are compared literally, odd spellings included, so correcting one in the
// program breaks its row.
TEST_F(StudiesTest, ArgumentTextsAreReportedWithSourceAndInterface) {
  auto study = Study();
  ATL::CComPtr<IVyKSalStudyInfo2> info2;
  study->QueryInterface(__uuidof(IVyKSalStudyInfo2), reinterpret_cast<void**>(&info2));
  struct Case {
    std::function<HRESULT()> call;
    const char* source;
    const char* text;
    // The interface the error is reported for, which need not be the type of the pointer used in
    // the call: through the same study pointer, GetStudyId reports IVyKSalStudyInfo and
    // GetOriginalStudyId reports IVyKSalStudy.
    IID iid;
  };
  BSTR b = nullptr;
  LONG l = 0;
  const Case cases[] = {
      {[&] { return study->GetStudyId(session, nullptr); }, "CVyKSalStudy::GetStudyId",
       "Invalid argument(s). Null pointer(s).", __uuidof(IVyKSalStudyInfo)},
      {[&] { return study->GetPlaceOrderNum(nullptr, &b); }, "CVyKSalStudy::GetPlaceOrderNum",
       "Invalid argument ipSession. Null pointer.", __uuidof(IVyKSalStudyInfo)},
      {[&] { return study->GetCreationDate(session, nullptr); }, "CVyKSalStudy::GetCreationDate",
       "Invalid argument opDate. Null pointer.", __uuidof(IVyKSalStudyInfo)},
      {[&] { return study->GetReadingPhysId(session, nullptr); }, "CVyKSalStudy::GetReadingPhysId",
       "Invalid argument opId. Null pointer.", __uuidof(IVyKSalStudyInfo)},
      {[&] { return study->GetCustomField(session, 0, &b); }, "CVyKSalStudy::GetCustomField",
       "Invalid argument inFieldNo. Should be between 1 and 10.", __uuidof(IVyKSalStudyInfo)},
      {[&] { return study->GetCustomField(session, 11, &b); }, "CVyKSalStudy::GetCustomField",
       "Invalid argument inFieldNo. Should be between 1 and 10.", __uuidof(IVyKSalStudyInfo)},
      {[&] { return study->GetOriginalStudyId(session, nullptr); }, "CVyKSalStudy::GetOriginalStudyId",
       "Invalid pointer opId. Null pointer.", __uuidof(IVyKSalStudy)},
      {[&] { return info2->GetStudyDate(session, 1, nullptr); }, "CVyKSalStudy::GetStudyDate",
       "Unable to retrieve Date (Date Type 1) for study 101: Invalid Paramter(s)", __uuidof(IVyKSalStudyInfo2)},
      {[&] { return info2->GetDiagnosisIds(session, nullptr, nullptr); }, "CVyKSalStudy::GetDiagnosisIds",
       "Invalid argument(s): opnCount, opplDiagnosisIds. Null pointer(s).", __uuidof(IVyKSalStudyInfo2)},
      {[&] { return info2->GetContextInfo(nullptr, __uuidof(IVyKSalContextInfo), reinterpret_cast<void**>(&b)); },
       "CVyKSalStudy::GetContextInfo", "Unable to retieve context for study 101.: Invalid Paramter(s).",
       __uuidof(IVyKSalStudyInfo2)},
      {[&] { return study->GetStudyDiagnosis(session, nullptr); }, "CVyKSalStudy::GetStudyDiagnosis",
       "Invalid argument(s). Null pointer(s).", __uuidof(IVyKSalStudyInfo)},
  };
  (void)l;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(E_INVALIDARG, c.call());
    ErrorText e = TakeErrorText();
    EXPECT_EQ(c.source, e.source);
    // Narrow reports carry their whole trace line, as the program's module makes them.
    std::string narrowLine = "Source: " + std::string(c.source) + "  Message: " + c.text;
    // Either form passes. For GetCreationDate that is "Invalid argument opDate. Null pointer."
    // alone, or the same text after "Source: CVyKSalStudy::GetCreationDate  Message: ", with two
    // spaces before "Message".
    EXPECT_TRUE(e.description == c.text || e.description == narrowLine) << e.description;
    EXPECT_TRUE(::IsEqualGUID(c.iid, e.iid));
  }
  // With valid arguments the method is simply not implemented. The table's last row got
  // E_INVALIDARG for a null out, so the argument check runs before this answer.
  EXPECT_EQ(E_NOTIMPL, study->GetStudyDiagnosis(session, &b));
  EXPECT_EQ(E_NOTIMPL, study->ReservedInfoMethod(0, 0));
}

TEST_F(StudiesTest, ARecordThatCannotBeReadIsReportedWithTheGettersText) {
  auto study = Study();
  // The study has to be made while its record still exists; taking the record away afterwards and
  // reinitialising leaves a live object with nothing to read.
  server.RemoveStudy(kStudy);
  Object(study)->Reinitialize(false);  // the handle is gone; the object stays initialised
  BSTR b = nullptr;
  EXPECT_EQ(E_FAIL, study->GetModality(session, &b));
  EXPECT_EQ("Unable to retrieve modality this study 101.", TakeErrorText().description);
  EXPECT_EQ(E_FAIL, study->GetAdmissionId(session, &b));
  EXPECT_EQ("Unable to retrieve data member for study 101.", TakeErrorText().description);
  LONG l = 0;
  EXPECT_EQ(E_FAIL, study->GetStudyId(session, &l));
  // The leading space is part of the expected text.
  EXPECT_EQ(" Failed to retrieve study Id.", TakeErrorText().description);
}

TEST_F(StudiesTest, StatusPriorityAndRisStatusAreTranslated) {
  struct Case {
    LONG stored;
    const char* session;
    StudyStateEnum state;
  };
  // The stored number alone does not decide the state: 3 is eReported under session type "1" but
  // eReviewed under "3". A number without a translation, such as 12, gives eStudyStateUnknown and
  // still succeeds.
  const Case statuses[] = {{3, "1", eReported}, {3, "3", eReviewed}, {12, "1", eStudyStateUnknown},
                           {5, "1", eReviewed}, {0, "1", eScheduled}};
  for (const Case& c : statuses) {
    SCOPED_TRACE(c.stored);
    // Declared before the study is made and kept until the end of the pass, so the session type
    // holds for creation and getters alike and is gone before the next row sets its own.
    SessionType type(c.session);
    StudyRecord record(300, kPatient);
    record.nStudyStatus_ = c.stored;
    record.nPriority_ = 7;
    record.nRisStatus_ = 4;
    server.PutStudy(record);
    auto study = Study(300);
    // Starts as a state that no row expects, so a getter that left it alone would fail the
    // comparison.
    StudyStateEnum state = eLive;
    EXPECT_EQ(S_OK, study->GetStatus(session, &state));
    EXPECT_EQ(c.state, state);
    StudyPriorityEnum priority{};
    EXPECT_EQ(S_OK, study->GetPriority(session, &priority));
    // The stored 7 does not come through as it is: it is answered as 0x0FFFFFFF, and so is the
    // stored RIS status 4 below.
    EXPECT_EQ(0x0FFFFFFF, static_cast<LONG>(priority));
    LONG ris = 0;
    EXPECT_EQ(S_OK, study->GetRisStatus(session, &ris));
    EXPECT_EQ(0x0FFFFFFF, ris);
  }
}

TEST_F(StudiesTest, SelectorsOfNonImageInformationAndDates) {
  auto study = Study();
  ATL::CComPtr<IVyKSalStudyInfo2> info2;
  study->QueryInterface(__uuidof(IVyKSalStudyInfo2), reinterpret_cast<void**>(&info2));
  // Each selector is a single bit, paired with the answer the fixture's record should give for it.
  const std::pair<LONG, char> bits[] = {{1, 1}, {2, 0}, {4, 1}, {8, 0}, {16, 0}};
  for (auto [selector, answer] : bits) {
    // 9 is neither of the possible answers, so the check fails if the getter does not write the
    // out.
    char has = 9;
    EXPECT_EQ(S_OK, info2->HasNonImageInformation(session, selector, &has));
    EXPECT_EQ(answer, has) << selector;
  }
  char has = 9;
  // 3 combines the bits 1 and 2. Selectors are not added together: the combination is answered
  // with S_FALSE although both bits are valid alone.
  EXPECT_EQ(S_FALSE, info2->HasNonImageInformation(session, 3, &has));
  DATE date = 1.0;
  EXPECT_EQ(S_OK, info2->GetStudyDate(session, 64, &date));
  // A DATE counts days, with the time of day as the fraction: .25 is six in the morning, and the
  // .5 below is noon. Exact comparison works because both fractions are exact in binary.
  EXPECT_EQ(45010.25, date);
  EXPECT_EQ(S_OK, info2->GetStudyDate(session, 2, &date));
  EXPECT_EQ(45000.5, date);
  EXPECT_EQ(S_FALSE, info2->GetStudyDate(session, 0, &date));
  // The variable still held 45000.5 from the call before, so zero shows that an unknown selector
  // clears the out as well as answering S_FALSE.
  EXPECT_EQ(0.0, date);
  char qa = 0;
  EXPECT_EQ(S_OK, study->HasAtLeastOneQAIssue(session, &qa));
  EXPECT_EQ(1, qa);
}

TEST_F(StudiesTest, IdListsAreCopiedOrAnsweredEmpty) {
  auto study = Study();
  ATL::CComPtr<IVyKSalStudyInfo2> info2;
  study->QueryInterface(__uuidof(IVyKSalStudyInfo2), reinterpret_cast<void**>(&info2));
  ULONG n = 0;
  LONG* ids = nullptr;
  EXPECT_EQ(S_OK, study->GetProcedureTypesIds(session, &n, &ids));
  // Stops the test on a wrong count, because the next lines index the array.
  ASSERT_EQ(3u, n);
  EXPECT_EQ(5, ids[0]);
  EXPECT_EQ(7, ids[2]);
  ::CoTaskMemFree(ids);
  EXPECT_EQ(S_OK, info2->GetReadingPhysicianIds(session, &n, &ids));
  ASSERT_EQ(2u, n);
  EXPECT_EQ(22, ids[1]);
  ::CoTaskMemFree(ids);
  // Lists the record does not hold.
  EXPECT_EQ(S_FALSE, info2->GetPerformerIds(session, &n, &ids));
  // Count and pointer still hold the 2 and the freed address from the previous list. Finding 0 and
  // null proves that the getter resets both, so a caller cannot free the old array twice.
  EXPECT_EQ(0u, n);
  EXPECT_EQ(nullptr, ids);
  // An absent diagnosis list is answered with S_OK, unlike the absent performer list above, which
  // gives S_FALSE. Callers have to look at the pointer, not just the result code.
  EXPECT_EQ(S_OK, info2->GetDiagnosisIds(session, &n, &ids));
  EXPECT_EQ(nullptr, ids);
  // A count without an array (the cache drops such arrays) is empty too.
  StudyRecord record(301, kPatient);
  // Clears the pointer alone and leaves the record's count as it was.
  record.aBodyPartsIds_ = nullptr;
  server.PutStudy(record);
  auto other = Study(301);
  EXPECT_EQ(S_FALSE, other->GetBodyPartsIds(session, &n, &ids));
  EXPECT_EQ(nullptr, ids);
}

// Follows the count through its sources: 8 from the record, 5 from the image list, 3 after two
// deletions, and 8 again once the remembered count is 0.
TEST_F(StudiesTest, NumberOfImagesFollowsTheLastImageList) {
  auto study = Study();
  LONG images = 0;
  EXPECT_EQ(S_OK, study->GetNumberOfImages(session, &images));
  EXPECT_EQ(8, images);
  // The two image list methods reach the same back-end call and differ in its second argument: 0
  // from GetImageInfoForStudy, 1 from GetImageInfoForStudy2 below.
  EXPECT_CALL(server.pacs, GetImageInfoForStudy(kStudy, 0, _, _))
      .WillOnce(DoAll(SetArgPointee<2>(5u), Return(S_OK)))
      .WillOnce(DoAll(SetArgPointee<2>(0u), Return(S_FALSE)));
  EXPECT_CALL(server.pacs, GetImageInfoForStudy(kStudy, 1, _, _)).WillOnce(DoAll(SetArgPointee<2>(0u), Return(S_FALSE)));
  EXPECT_CALL(server.pacs, DeleteImage(kStudy, _, _)).WillOnce(Return(S_OK)).WillOnce(Return(S_OK));
  ULONG n = 0;
  tagVyKBSImageInfo* list = nullptr;
  EXPECT_EQ(S_OK, study->GetImageInfoForStudy(session, &n, &list));
  EXPECT_EQ(S_FALSE, study->GetImageInfoForStudy(session, &n, &list));  // keeps 5, warns
  study->GetNumberOfImages(session, &images);
  EXPECT_EQ(5, images);
  EXPECT_EQ(S_OK, study->DeleteImage(session, nullptr, 0));
  EXPECT_EQ(S_OK, study->DeleteImage(session, nullptr, 1));
  study->GetNumberOfImages(session, &images);
  // Each successful deletion takes one off the remembered count, 5 - 2 = 3, without asking the
  // back end for a new list.
  EXPECT_EQ(3, images);
  EXPECT_EQ(S_FALSE, study->GetImageInfoForStudy2(session, 1, &n, &list));  // sets 0: the record's count again
  study->GetNumberOfImages(session, &images);
  EXPECT_EQ(8, images);
  bool warned = false;
  // Collects over the whole trace log, so the warning may stand anywhere among the other lines.
  for (auto& line : traces.Lines()) warned |= line.find("Zero images returned for study Id: 101") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(StudiesTest, PgpInfoIsAskedOnceAfterASuccessAndAgainAfterAFailure) {
  auto study = Study();
  ATL::CComPtr<IVyKSalStudyInfo2> info2;
  study->QueryInterface(__uuidof(IVyKSalStudyInfo2), reinterpret_cast<void**>(&info2));
  EXPECT_CALL(server.configuration, IsEnabledPGPFeature(_, _)).WillRepeatedly(DoAll(SetArgPointee<1>(1), Return(S_OK)));
  // Allows exactly two back-end calls for the three getter calls below: the failure is not
  // remembered, so the second call asks again, and the third must be answered from the kept
  // success. Another question would exceed the expectation and fail the test.
  EXPECT_CALL(server.db, GetStudyPGPInfo(kStudy, _, _))
      .WillOnce(Return(E_FAIL))
      .WillOnce(DoAll(SetArgPointee<1>(1), SetArgPointee<2>(0), Return(S_OK)));
  LONG pgb = 5, master = 5;
  EXPECT_EQ(E_FAIL, info2->GetStudyPGPInfo(session, &pgb, &master));
  EXPECT_EQ("Call to Backend DB method GetStudyPGPInfo failed for study 101.", TakeErrorText().description);
  EXPECT_EQ(S_OK, info2->GetStudyPGPInfo(session, &pgb, &master));
  EXPECT_EQ(S_OK, info2->GetStudyPGPInfo(session, &pgb, &master));
  EXPECT_EQ(1, pgb);
  EXPECT_EQ(0, master);
}

TEST_F(StudiesTest, PgpFeatureDisabledAnswersZeroWithoutTheBackEnd) {
  auto study = Study();
  ATL::CComPtr<IVyKSalStudyInfo2> info2;
  study->QueryInterface(__uuidof(IVyKSalStudyInfo2), reinterpret_cast<void**>(&info2));
  // The feature switch is left at the fixture's default answer here. The getter must then write
  // zeros over the 5s and succeed without touching the database.
  EXPECT_CALL(server.db, GetStudyPGPInfo(_, _, _)).Times(0);
  LONG pgb = 5, master = 5;
  EXPECT_EQ(S_OK, info2->GetStudyPGPInfo(session, &pgb, &master));
  EXPECT_EQ(0, pgb);
  EXPECT_EQ(0, master);
}

TEST_F(StudiesTest, ReferenceDataComesFromTheServersCollections) {
  auto study = Study();
  testing::NiceMock<MockVyKSalFacilityCollection> facilities;
  testing::NiceMock<MockVyKSalFacilityInfo> facility;
  testing::NiceMock<MockVyKSalProcedureTypeCollection> procedures;
  testing::NiceMock<MockVyKSalProcedureTypeInfo> five, seven;
  EXPECT_CALL(server.server, GetFacilityCollection(session, _))
      .WillRepeatedly([&](IVyKSalSession*, IVyKSalFacilityCollection** out) {
        // An interface handed out through an out pointer carries a reference for the receiver.
        // Without this AddRef the study's release would have no matching reference, and the Held
        // checks further down would not balance.
        facilities.AddRef();
        *out = &facilities;
        return S_OK;
      });
  EXPECT_CALL(facilities, GetFacilityWithId(session, 41, _, _)).WillRepeatedly([&](auto, auto, REFIID riid, void** out) {
    // QueryInterface both picks the requested interface and adds the reference that the caller
    // must release.
    return facility.QueryInterface(riid, out);
  });
  EXPECT_CALL(facility, GetDescription(_)).WillOnce([](BSTR* out) {
    *out = ::SysAllocString(u"North");
    return S_OK;
  });
  BSTR name = nullptr;
  EXPECT_EQ(S_OK, study->GetWorkGroup(session, &name));
  EXPECT_EQ("North", Narrow(name));
  ::SysFreeString(name);

  // Id 6 is unknown to the collection, answered without error: skipped.
  EXPECT_CALL(server.server, GetProcedureTypeCollection(session, _))
      .WillOnce([&](IVyKSalSession*, IVyKSalProcedureTypeCollection** out) {
        procedures.AddRef();
        *out = &procedures;
        return S_OK;
      });
  EXPECT_CALL(procedures, GetProcedureTypeWithId(session, _, _, _))
      .WillRepeatedly([&](auto, LONG id, REFIID riid, void** out) -> HRESULT {
        if (id == 6) {
          *out = nullptr;
          return S_FALSE;
        }
        // Any id other than 5 and 6 gets the second mock; the record's remaining id is 7.
        return (id == 5 ? five : seven).QueryInterface(riid, out);
      });
  ULONG n = 0;
  IUnknown** items = nullptr;
  EXPECT_EQ(S_OK, study->GetProcedureTypesInfo(session, &n, IID_IUnknown, &items));
  // Three ids in the record, one of them skipped, leave two items. They are packed without a gap,
  // so the item for id 7 is at index 1.
  ASSERT_EQ(2u, n);
  EXPECT_EQ(static_cast<IUnknown*>(&five), items[0]);
  EXPECT_EQ(static_cast<IUnknown*>(&seven), items[1]);
  // The caller owns a reference on each item as well as the array itself, so the items are
  // released before the array is freed.
  items[0]->Release();
  items[1]->Release();
  ::CoTaskMemFree(items);
  // The mocks live on the stack and count their references. Zero shows that the study kept none
  // and that the test gave back its own.
  EXPECT_EQ(0, five.Held());
  EXPECT_EQ(0, procedures.Held());
  EXPECT_EQ(0, facilities.Held());

  // A collection that cannot be had.
  EXPECT_CALL(server.server, GetSourceCollection(session, _)).WillOnce(Return(E_ACCESSDENIED));
  ATL::CComPtr<IVyKSalStudyInfo2> info2;
  study->QueryInterface(__uuidof(IVyKSalStudyInfo2), reinterpret_cast<void**>(&info2));
  // Starts as a non-null address so that the null check below proves the getter clears the out on
  // failure. The collection's own code, E_ACCESSDENIED, is passed on unchanged.
  void* source = &source;
  EXPECT_EQ(E_ACCESSDENIED, info2->GetSourceInfo(session, __uuidof(IVyKSalSourceInfo), &source));
  EXPECT_EQ(nullptr, source);
  EXPECT_EQ("Source: CVyKSalStudy::GetSourceInfo  Message: Unable to retieve Source for study 101.: Failed to retrieve "
            "SAL Source Collection.",
            TakeErrorText().description);
}

TEST_F(StudiesTest, PatientComesFromTheServerAndAlbumNotesFromTheDatabase) {
  auto study = Study();
  EXPECT_CALL(server.server, GetPatientWithId(session, kPatient, _, _)).WillOnce(Return(E_NOINTERFACE));
  void* out = &out;
  // The server's error code reaches the caller as it is, while the reported text names both the
  // patient and the study.
  EXPECT_EQ(E_NOINTERFACE, study->GetPatient(session, __uuidof(IVyKSalPatient), &out));
  EXPECT_EQ("Unable to retrieve Sal Patient Object (for Patient 7), for study 101.", TakeErrorText().description);

  ATL::CComPtr<IVyKSalStudyTeachingAlbumInfo> album;
  study->QueryInterface(__uuidof(IVyKSalStudyTeachingAlbumInfo), reinterpret_cast<void**>(&album));
  EXPECT_CALL(server.database, GetAlbumTeachingNotes(_, kStudy, _)).WillOnce(Return(E_NOTIMPL));
  BSTR notes = nullptr;
  Object(study)->InvalidateStudy(false);  // no validity test
  // The answer is the database's own code. A text getter that tests validity would have given
  // S_FALSE here without getting that far.
  EXPECT_EQ(E_NOTIMPL, album->GetAlbumNotes(session, &notes));
}
