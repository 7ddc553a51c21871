/*
 * Mocked study, patient and album objects feed CStudySaver and CSalFieldFiller, and the tests
 * compare the filled records, the warnings and the returned codes with fixed expectations. Most
 * cases program a getter's answer first, then Bind a saver to the mocks, and only then run a
 * filling step, which may end by throwing std::runtime_error. The path tests need no Bind and give
 * the saver's path functions plain structures or strings. Failures are told apart throughout: some
 * only leave a field empty, while others stop the step.
 */
#include <Brennick/SalFieldFiller.h>
#include <Brennick/SifMemory.h>
#include <Brennick/SifRecords.h>

#include <functional>
#include <set>
#include <stdexcept>

#include "saver_fixture.h"

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;

namespace {

// One row of the failure table. The setup is stored as a function rather than run at once, because
// each row is replayed against a new set of mocks for every failure code.
struct FailingGetter {
  // Used for the trace and for the lookup in the set of ending getters. It is not unique:
  // GetPatientId stands once for the study and once for the patient, so an entry in that set would
  // apply to both.
  const char* name;
  std::function<void(SalObjects&, HRESULT)> fail;  // makes exactly this getter fail with the answer given
  // The exact expected text, kept apart from the name because the two can differ: GetAlbumName
  // warns with "Failed to GetSalStudyTeachingAlbumName" and IsTeachingPatient with
  // "IsTeachingPatient Failed".
  const char* warning;
};

}  // namespace

// ON_CALL gets the method name without an argument list, which matches any arguments, so one macro
// serves getters with different signatures. The lambda captures nothing and takes its mocks from
// the parameter.
#define STUDY(getter, text) \
  FailingGetter{#getter, [](SalObjects& f, HRESULT hr) { ON_CALL(f.study, getter).WillByDefault(Return(hr)); }, text}
#define INFO2(getter, text) \
  FailingGetter{#getter, [](SalObjects& f, HRESULT hr) { ON_CALL(f.info2, getter).WillByDefault(Return(hr)); }, text}
#define PATIENT(getter, text) \
  FailingGetter{#getter, [](SalObjects& f, HRESULT hr) { ON_CALL(f.patient, getter).WillByDefault(Return(hr)); }, text}

// Every getter of the study and patient records failing alone: one warning
// line with its text, and the filling goes on to the last patient getter;
// except that a getter a whole list or record rests on (the id lists, the
// patient, the source and facility) ends the step unless the object answers
// that it does not support it.
TEST(SaverFillingTable, EachGetterFailingAloneWarnsOnceAndFillingGoesOn) {
  const FailingGetter rows[] = {
      STUDY(GetStudyId, "Failed to GetStudyId"), STUDY(GetStatus, "Failed to GetStatus"),
      STUDY(GetExamDate, "Failed to GetExamDate"), STUDY(GetPriority, "Failed to GetPriority"),
      STUDY(GetExAttributes, "Failed to GetExAttributes"), STUDY(GetScheduleDate, "Failed to GetScheduleDate"),
      STUDY(GetRisStatus, "Failed to GetRisStatus"), STUDY(GetAccessionNumber, "Failed to GetAccessionNumber"),
      STUDY(GetNumberOfImages, "Failed to GetNumberOfImages"), STUDY(GetSeriesCount, "Failed to GetSeriesCount"),
      STUDY(GetPatientId, "Failed to GetPatientId"), STUDY(GetPublicId, "Failed to GetPublicId"),
      STUDY(GetModality, "Failed to GetModality"), STUDY(GetPerformerFullName, "Failed to GetPerformerFullName"),
      STUDY(GetReferringFullName, "Failed to GetReferringFullName"),
      STUDY(GetRadiologistFullName, "Failed to GetRadiologistFullName"),
      STUDY(GetReportedByFullName, "Failed to GetReportedByFullName"),
      STUDY(GetStudyLocation, "Failed to GetStudyLocation"),
      STUDY(GetProcedureTypesIds, "Failed to GetProcedureTypesIds"), STUDY(GetBodyPartsIds, "Failed to GetBodyPartsIds"),
      STUDY(GetStudyClassId, "Failed to GetStudyClassId"), STUDY(GetStudyContextId, "Failed to GetStudyContextId"),
      STUDY(GetOriginalStudyId, "Failed to GetOriginalStudyId"), STUDY(GetAdmissionId, "Failed to GetAdmissionId"),
      STUDY(GetPlaceOrderNum, "Failed to GetPlaceOrderNum"), STUDY(GetFillerOrderNum, "Failed to GetFillerOrderNum"),
      STUDY(GetRequestedProcId, "Failed to GetRequestedProcId"), STUDY(GetCreationDate, "Failed to GetCreationDate"),
      STUDY(GetReportedDate, "Failed to GetReportedDate"), STUDY(GetReviewedDate, "Failed to GetReviewedDate"),
      STUDY(GetTranscribedDate, "Failed to GetTranscribedDate"), STUDY(GetDictatedDate, "Failed to GetDictatedDate"),
      STUDY(GetPatientLocationCode, "Failed to GetPatientLocationCode"),
      STUDY(GetPatientClassCode, "Failed to GetPatientClassCode"),
      STUDY(GetRadilogistAssignedId, "Failed to GetRadilogistAssignedId"),
      STUDY(GetReferringPhysId, "Failed to GetReferringPhysId"),
      STUDY(GetRequestingPhysId, "Failed to GetRequestingPhysId"), STUDY(GetReadingPhysId, "Failed to GetReadingPhysId"),
      STUDY(GetPerformerPhysId, "Failed to GetPerformerPhysId"), STUDY(GetPerformerId, "Failed to GetPerformerId"),
      STUDY(GetStudyIndications, "Failed to GetStudyIndications"),
      FailingGetter{"GetAlbumName",
                    [](SalObjects& f, HRESULT hr) { ON_CALL(f.album, GetAlbumName).WillByDefault(Return(hr)); },
                    "Failed to GetSalStudyTeachingAlbumName"},
      INFO2(GetReadingPhysicianIds, "Failed to GetReadingPhysicianIds"),
      INFO2(GetPerformingPhysicianIds, "Failed to GetPerformingPhysicianIds"),
      INFO2(GetPerformerIds, "Failed to GetPerformerIds"), INFO2(GetStudyDate, "Failed to GetStudy OverRead Date"),
      INFO2(GetSourceInfo, "Failed to GetSourceInfo"), INFO2(GetFacilityInfo, "Failed to GetFacilityInfo"),
      STUDY(GetPatient, "Failed to GetPatient"),
      PATIENT(GetPatientId, "Failed to GetPatientId"), PATIENT(GetPatientBirthDate, "Failed to GetPatientBirthDate"),
      PATIENT(GetPatientFirstName, "Failed to GetPatientFirstName"),
      PATIENT(GetPatientGender, "Failed to GetPatientGender"), PATIENT(GetPatientLastName, "Failed to GetPatientLastName"),
      PATIENT(GetPatientMiddleName, "Failed to GetPatientMiddleName"),
      PATIENT(GetPatientOtherId, "Failed to GetPatientOtherId"),
      PATIENT(GetPatientPregnacyStatus, "Failed to GetPatientPregnacyStatus"),
      PATIENT(GetPatientMedicalAlerts, "Failed to GetPatientMedicalAlerts"),
      PATIENT(GetPatientContrastAllergies, "Failed to GetPatientContrastAllergies"),
      PATIENT(GetPatientEthnicOriginId, "Failed to GetPatientEthnicOriginId"),
      PATIENT(GetPatientLocationId, "Failed to GetPatientLocationId"),
      PATIENT(GetPatientClassId, "Failed to GetPatientClassId"),
      PATIENT(GetPatientExAttributes, "Failed to GetPatientExAttributes"),
      PATIENT(GetPatientPublicId, "Failed to GetPatientPublicId"),
      PATIENT(GetPatientPublicIdList, "Failed to GetPatientPublicIdList"),
      PATIENT(GetPatientLocationCode, "Failed to GetPatientLocationCode"),
      PATIENT(GetPatientClassCode, "Failed to GetPatientClassCode"), PATIENT(IsTeachingPatient, "IsTeachingPatient Failed"),
  };
  // Getters whose failure makes the filling throw. The names must match the stringised getter
  // names in the rows exactly, or the row is expected to go on.
  const std::set<std::string> ending = {"GetProcedureTypesIds",   "GetBodyPartsIds", "GetReadingPhysicianIds",
                                        "GetPerformingPhysicianIds", "GetPerformerIds", "GetSourceInfo",
                                        "GetFacilityInfo",        "GetPatient",      "GetPatientPublicIdList"};
  // E_NOTIMPL is the "not supported" answer, for which even the getters in the ending set must not
  // throw. The other two codes must both end the step for those getters.
  for (const HRESULT failure : {E_FAIL, HRESULT(RPC_E_DISCONNECTED), E_NOTIMPL})
  for (const FailingGetter& row : rows) {
    SCOPED_TRACE(row.name);
    SCOPED_TRACE(failure);
    // New mocks for each pair of row and code, so that a failure programmed for one getter can't
    // carry over into the next case.
    SalObjects f;
    row.fail(f, failure);
    int patientCustomFields = 0;
    // The patient's custom fields serve as the sign that filling got to its end. The lambda
    // reports success without writing the output string, since only the number of calls matters
    // here.
    ON_CALL(f.patient, GetCustomField(_, _, _)).WillByDefault([&](IVyKSalSession*, LONG, BSTR*) {
      ++patientCustomFields;
      return S_OK;
    });
    CStudySaver saver;
    saver.Bind(123, 0, u"/x/123", &f.study, &f.session, &f.server);
    bool ended = false;
    // A throw in FillStudy also skips FillPatient, just as a failed study step would leave the
    // patient unread. Only runtime_error counts as the expected ending; another exception type
    // fails the test.
    try {
      saver.FillStudy();
      saver.FillPatient();
    } catch (const std::runtime_error&) {
      ended = true;
    }
    // For example, GetFacilityInfo with E_FAIL gives true, GetFacilityInfo with E_NOTIMPL gives
    // false, and GetStatus gives false for all three codes.
    const bool ends = failure != E_NOTIMPL && ending.count(row.name) > 0;
    EXPECT_EQ(ended, ends);
    // The whole list is compared, so a second or repeated warning fails too. The warning is
    // expected even when the step ends by throwing.
    EXPECT_EQ(f.warnings.Take(), std::vector<std::string>{row.warning});
    // A failed getter leaves its field zero (the study id answers 123 otherwise).
    if (std::string(row.name) == "GetStudyId") {
      // Bind was given 123 as well, so a zero here shows that the field comes from the getter and
      // isn't filled in from the bound id.
      EXPECT_EQ(saver.Study().pkStudyId_, 0u);
    }
    // The condition groups as (ends || GetPatient) ? 0 : 10. GetPatient needs its own term: with
    // E_NOTIMPL nothing is thrown, yet there is no patient object whose ten custom fields could be
    // asked for.
    EXPECT_EQ(patientCustomFields, ends || std::string(row.name) == "GetPatient" ? 0 : 10);
  }
}

TEST_F(SaverFixture, TextsAreCutNullIsEmptyAndSFalseIsSuccess) {
  // Thirty characters go in and the first 21 are expected back, so a text longer than its fixed
  // field is cut without a warning.
  ON_CALL(study, GetAccessionNumber(_, _))
      .WillByDefault(GiveText(u"123456789012345678901234567890"));
  // Success with a null string must be stored as an empty text, not read through.
  ON_CALL(study, GetModality(_, _)).WillByDefault(DoAll(SetArgPointee<1>(nullptr), Return(S_OK)));
  // S_FALSE is a success code in COM, so the 4 must be taken; a comparison with S_OK alone would
  // drop it.
  ON_CALL(study, GetSeriesCount(_, _)).WillByDefault(DoAll(SetArgPointee<1>(4), Return(S_FALSE)));
  // Field 3 fails without touching its output, while each other field returns a text with its own
  // number, which shows that number n lands in the field of the same number.
  ON_CALL(study, GetCustomField(_, _, _)).WillByDefault([](IVyKSalSession*, LONG n, BSTR* out) {
    if (n == 3) return E_FAIL;
    *out = ::SysAllocString(zek::Utf8ToUtf16("field " + std::to_string(n)).c_str());
    return S_OK;
  });
  CStudySaver saver;
  saver.Bind(123, 0, u"/x/123", &study, &session, &server);
  saver.FillStudy();
  EXPECT_EQ(std::u16string(saver.Study().wsAccessionNumber_), u"123456789012345678901");
  EXPECT_EQ(saver.Study().wsModality_[0], 0);
  EXPECT_EQ(saver.Study().nSeriesCount_, 4u);
  EXPECT_EQ(std::u16string(saver.Study().lpwsCustomField2_), u"field 2");
  // The failed field stays null, and the check on field 10 below shows that the later ones are
  // still read.
  EXPECT_EQ(saver.Study().lpwsCustomField3_, nullptr);
  EXPECT_EQ(std::u16string(saver.Study().lpwsCustomField10_), u"field 10");
  // Just the one custom field warns, and its text doesn't carry the number. The cut text, the null
  // text and S_FALSE add nothing to the list.
  EXPECT_EQ(warnings.Take(), std::vector<std::string>{"Failed to GetCustomField"});
}

// A study that lacks an interface skips its rows; any other failure to ask
// for it ends the header step before the patient and the image list.
class RefusingStudy : public ::testing::NiceMock<MockSalStudy> {
 public:
  // Set by the test before the saver asks for the interface.
  HRESULT refusal = E_NOINTERFACE;
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    // Only this one interface is refused; the rest go to the base mock, so the study stays usable
    // otherwise. The output is nulled because COM requires that of a failing QueryInterface.
    if (::IsEqualIID(riid, __uuidof(IVyKSalStudyInfo2))) {
      *ppv = nullptr;
      return refusal;
    }
    return MockSalStudy::QueryInterface(riid, ppv);
  }
};

TEST_F(SaverFixture, MissingInterfaceSkipsRowsOtherFailureEndsTheHeaderStep) {
  for (HRESULT refusal : {E_NOINTERFACE, E_OUTOFMEMORY}) {
    RefusingStudy refusing;
    refusing.refusal = refusal;
    // Hands out the fixture's patient, so that the calls on it can be counted below.
    ON_CALL(refusing, GetPatient(_, _, _)).WillByDefault(HandOut<IVyKSalPatient>(&patient));
    EXPECT_CALL(refusing, GetImageInfoForStudy(_, _, _)).Times(refusal == E_NOINTERFACE ? 1 : 0);
    // The patient mock outlives the loop, so its expectation is verified and cleared at the end of
    // each round. The refusing study is local, and its expectation is checked when it is
    // destroyed.
    EXPECT_CALL(patient, GetPatientId(_, _)).Times(refusal == E_NOINTERFACE ? 1 : 0);
    CStudySaver saver;
    saver.Bind(123, 0, u"/x/123", &refusing, &session, &server);
    // Starts at a value other than zero, so the later check proves that the call wrote the count
    // on both the successful and the failing path.
    ULONG count = 7;
    tagVyKBSImageInfo* list = nullptr;
    // The caller sees E_FAIL in the second round, not the E_OUTOFMEMORY that the study answered.
    EXPECT_EQ(saver.GetDicomHeaderInfo(&count, &list), refusal == E_NOINTERFACE ? S_OK : E_FAIL);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(warnings.Take().empty());
    ::testing::Mock::VerifyAndClearExpectations(&patient);
  }
}

TEST(SaverPaths, StudyPathsKeepTheLastFolderAndFile) {
  // At most the last two parts of a path are kept, joined by a backslash whichever separator came
  // in: "/cache/123/SER1/IMG1.dcm" becomes "SER1\IMG1.dcm". A path that is already short, or
  // empty, stays as it is, so a second pass changes nothing.
  struct Case {
    const char16_t* given;
    const char16_t* stored;
  } cases[] = {
      {u"C:\\cache\\123\\SER1\\IMG1.dcm", u"SER1\\IMG1.dcm"},
      {u"/cache/123/SER1/IMG1.dcm", u"SER1\\IMG1.dcm"},
      {u"SER1\\IMG1.dcm", u"SER1\\IMG1.dcm"},
      {u"IMG1.dcm", u"IMG1.dcm"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    StudyInfo info{};
    tagVyKBSImageInfo image{};
    // copy writes no terminator; the zeroed structure supplies it.
    std::u16string(c.given).copy(image.sImageFilePath_, 254);
    info.nII_ = 1;
    // The lists point at locals of this loop, so the study record must not be freed as a whole.
    // Only the annotation name is allocated, and it is released at the end of the round.
    info.pII_ = &image;
    std::u16string(c.given).copy(info.seqFileInfo_.sequencePath_, 254);
    tagStudyPresentationInfo presentation{};
    presentation.fileInfo_.annotationFileName_ = Text(c.given);
    info.nPresentations_ = 1;
    info.pSPI_ = &presentation;
    CStudySaver::MakeStudyPathsRelative(info);
    EXPECT_EQ(std::u16string(image.sImageFilePath_), c.stored);
    EXPECT_EQ(std::u16string(info.seqFileInfo_.sequencePath_), c.stored);
    EXPECT_EQ(std::u16string(presentation.fileInfo_.annotationFileName_), c.stored);
    // A BSTR stores its length apart from its characters. Cutting the text in place would pass the
    // comparison above, which stops at the terminator, but would leave the old length here.
    EXPECT_EQ(::SysStringLen(presentation.fileInfo_.annotationFileName_), std::u16string(c.stored).size());
    ::SysFreeString(presentation.fileInfo_.annotationFileName_);
  }
}

TEST(SaverPaths, ScriptPathsFromTheSiteOrSysFolder) {
  // The path is kept from "site\data" or "sys\data" onwards with backslashes. Folder names must
  // match whole and in case: "/root/sys/data2/site/data/d.txt" gives "site\data\d.txt" because
  // data2 is not data, and "Site\Data" isn't found, so that path is left unchanged and logged.
  struct Case {
    const char16_t* given;
    const char16_t* stored;
    bool logged;
  } cases[] = {
      {u"D:\\root\\site\\data\\dict.txt", u"site\\data\\dict.txt", false},
      {u"D:\\root\\sys\\data\\dict.txt", u"sys\\data\\dict.txt", false},
      {u"/root/site/data/dict.txt", u"site\\data\\dict.txt", false},
      {u"/root/sys/data/x/dict.txt", u"sys\\data\\x\\dict.txt", false},
      {u"/root/sys/data2/site/data/d.txt", u"site\\data\\d.txt", false},
      {u"D:\\other\\dict.txt", u"D:\\other\\dict.txt", true},
      {u"D:\\Site\\Data\\dict.txt", u"D:\\Site\\Data\\dict.txt", true},
  };
  for (const Case& c : cases) {
    LogLines log;
    static LogLines* current = nullptr;
    // The callback captures nothing and reaches the log through this static pointer. It is
    // initialised once only, so it has to be set again in each round, as the previous round's log
    // is gone.
    current = &log;
    CStudySaver saver([](const char*, LONG, LONG level, const char16_t* text) {
      current->lines.emplace_back(level, zek::Utf16ToUtf8(text));
    });
    BSTR path = Text(c.given);
    saver.adjustScriptPath(path);
    EXPECT_EQ(std::u16string(path), c.stored);
    // The message quotes the path as given. Comparing with the flag also checks that a path that
    // was found doesn't log it.
    EXPECT_EQ(log.Has("Call adjustScriptPath failed. The script path " + zek::Utf16ToUtf8(c.given) +
                      " is not located into the site or sys scripts."),
              c.logged);
    ::SysFreeString(path);
  }
  CStudySaver saver;
  // A null path must be accepted and stay null.
  BSTR none = nullptr;
  saver.adjustScriptPath(none);
  EXPECT_EQ(none, nullptr);
}

TEST(SalFieldFiller, PairsAndRecordsAsTheGetterGivesThem) {
  ::testing::NiceMock<MockSalPatient> patient;
  // Allocated with the COM allocator because the record takes over this very array, as the pointer
  // comparison below shows, and it is later released through the record.
  auto* ids = static_cast<tagVyKPatientPublicId*>(CoTaskMemAlloc(2 * sizeof(tagVyKPatientPublicId)));
  std::memset(ids, 0, 2 * sizeof(tagVyKPatientPublicId));
  ids[1].pkContextId_ = 9;
  EXPECT_CALL(patient, GetPatientPublicIdList(_, _, _))
      .WillOnce(DoAll(SetArgPointee<1>(2u), SetArgPointee<2>(ids), Return(S_OK)));
  EXPECT_CALL(patient, IsTeachingPatient(_, _)).WillOnce(DoAll(SetArgPointee<1>(UCHAR{1}), Return(S_OK)));
  SVyKPatient record{};
  CSalFieldFiller<IVyKSalPatient, SVyKPatient> filler(&patient, &record, nullptr);
  EXPECT_TRUE(filler.FillValuePair(&IVyKSalPatient::GetPatientPublicIdList, &SVyKPatient::nNumPatientPublicIds_,
                                   &SVyKPatient::pPatientPublicIds_));
  EXPECT_TRUE(filler.FillValue(&IVyKSalPatient::IsTeachingPatient, &SVyKPatient::nIsTeachingPatient_));
  EXPECT_EQ(record.nNumPatientPublicIds_, 2u);
  EXPECT_EQ(record.pPatientPublicIds_, ids);
  EXPECT_EQ(record.nIsTeachingPatient_, 1);
  MakeSifValue(&record).Free();

  // A failed answer leaves no count without its array, and frees a block it
  // handed out anyway.
  for (const bool block : {false, true}) {
    SCOPED_TRACE(block);
    // Both rounds report a count of 2 together with the failure, once with a null array and once
    // with a real block, so copying the getter's outputs straight into the record would show up as
    // a wrong count.
    LONG* handed = block ? static_cast<LONG*>(CoTaskMemAlloc(2 * sizeof(LONG))) : nullptr;
    ::testing::NiceMock<MockSalStudy> study;
    EXPECT_CALL(study, GetProcedureTypesIds(_, _, _))
        .WillOnce(DoAll(SetArgPointee<1>(2u), SetArgPointee<2>(handed), Return(HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA))));
    SVyKStudy failed{};
    CSalFieldFiller<IVyKSalStudyInfo, SVyKStudy> studyFiller(&study, &failed, nullptr);
    // Starts as success so that the check below proves the getter's own code was passed back,
    // alongside the false result.
    HRESULT answer = S_OK;
    EXPECT_FALSE(studyFiller.FillValuePair(&IVyKSalStudyInfo::GetProcedureTypesIds, &SVyKStudy::nNumberOfProcedureTypes_,
                                           &SVyKStudy::aProcedureTypesIds_, &answer));
    EXPECT_EQ(answer, HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA));
    EXPECT_EQ(failed.nNumberOfProcedureTypes_, 0u);
    EXPECT_EQ(failed.aProcedureTypesIds_, nullptr);
  }
}
