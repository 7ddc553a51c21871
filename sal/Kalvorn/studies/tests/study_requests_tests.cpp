/*
 * Checks how a study object passes requests to its back ends and what it makes of their answers.
 * Each test takes a study from the fixture, arms a mock on the fake server, calls the study
 * through its COM interface and compares the HRESULT, the out values and the error text. The mock
 * has to be armed before the call, and the error text is read straight after the failure it
 * belongs to. Where a test invalidates the study, that comes after the checks on the valid one,
 * because nothing here makes it valid again. From then on PACS requests answer S_FALSE, while scan
 * document requests still reach the diagram database.
 */
#include <objbase.h>

#include <functional>

#include "studies_fixture.h"

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;

namespace {

// One row of the forwarding table. `expect` arms the mock for a single call, so it must run again
// before each call that should reach the back end. The callbacks capture the test's locals by
// reference, so a row must not outlive the test body that built it.
struct ForwardCase {
  const char* name;
  // Sets the expectation for the back-end call (answering `answer`).
  std::function<void(FakeSalServer&, HRESULT answer)> expect;
  // Calls the study with valid arguments, then with the null argument.
  std::function<HRESULT(IVyKSalStudy*, IVyKSalSession*)> call;
  // The null is an output pointer in most rows, with a valid session beside it.
  // AddStudyPresentation and AddImage have no output to leave out, so their rows pass a null
  // session instead.
  std::function<HRESULT(IVyKSalStudy*, IVyKSalSession*)> callWithNull;
  const char* argumentText;
  const char* failureText;  // with study 101
};

}  // namespace

// Each forwarding method: the study id in front, the back end's answer passed
// up, a failure reported with its text, a null argument refused first, and an
// invalid study answering S_FALSE without the back end.
TEST_F(StudiesTest, ForwardingTable) {
  // The back end must be given this id as its first argument, although no caller passes it: the
  // study supplies it from its own state.
  const LONG id = kStudy;
  // The expectations match most of these locals by address. A study that gave the back end a
  // buffer of its own and copied the result over would therefore fail its row, even with the right
  // values.
  tagBSFileExInfo file{};
  char exists = 0;
  LONG count = 0;
  GUID* ids = nullptr;
  tagStudyPresentationInfo* presentation = nullptr;
  tagBookmarkAttributes* bookmark = nullptr;
  tagVyKBSSequencerFileInfo sequencer{};
  ULONG size = 0;
  tagVyKBSCadSRInfo* cad = nullptr;
  tagBSImgId* flags = nullptr;
  const GUID someId = MakeGuid("{00000000-0000-0000-0000-000000000042}");
  // The AddImage row compares `path.m_str` as a pointer, not as text, so the study has to hand on
  // the caller's BSTR itself. A copy with the same characters would not match.
  ATL::CComBSTR path(u"a/b.dcm");
  // Texts are compared whole, including the leading space that the GetFlagInfo row alone lacks.
  // The "type 1" in the GetFileName text is the numeric value of `eSalBookmark`. GetFlagInfo is
  // also the one row whose back-end method has another name, GetFlagInfoForStudy.
  // AddStudyPresentation matches its record with a wildcard, so only the id is checked there.
  const ForwardCase cases[] = {
      {"GetSequencerFileInfoForStudy",
       [&](FakeSalServer& s, HRESULT a) { EXPECT_CALL(s.pacs, GetSequencerFileInfoForStudy(id, &sequencer)).WillOnce(Return(a)); },
       [&](IVyKSalStudy* st, IVyKSalSession* n) { return st->GetSequencerFileInfoForStudy(n, &sequencer); },
       [&](IVyKSalStudy* st, IVyKSalSession* n) { return st->GetSequencerFileInfoForStudy(n, nullptr); },
       "Invalid argument(s).",
       " Unable to retrieve metadata and sequencer file info for study 101. Call to Backend Pacs SAL method failed."},
      {"GetStudyPresentationIds",
       [&](FakeSalServer& s, HRESULT a) { EXPECT_CALL(s.pacs, GetStudyPresentationIds(id, 3, &count, &ids)).WillOnce(Return(a)); },
       [&](IVyKSalStudy* st, IVyKSalSession* n) { return st->GetStudyPresentationIds(n, 3, &count, &ids); },
       [&](IVyKSalStudy* st, IVyKSalSession* n) { return st->GetStudyPresentationIds(n, 3, nullptr, &ids); },
       "Invalid argument(s).",
       " Unable to retrieve Study Presentation Ids for study 101. Call to Backend Pacs SAL method failed."},
      {"GetStudyPresentation",
       [&](FakeSalServer& s, HRESULT a) { EXPECT_CALL(s.pacs, GetStudyPresentation(id, someId, &presentation)).WillOnce(Return(a)); },
       [&](IVyKSalStudy* st, IVyKSalSession* n) { return st->GetStudyPresentation(n, someId, &presentation); },
       [&](IVyKSalStudy* st, IVyKSalSession* n) { return st->GetStudyPresentation(n, someId, nullptr); },
       "Invalid argument(s).", " Unable to retrieve Study Presentation for study 101. Call to Backend Pacs SAL method failed."},
      {"AddStudyPresentation",
       [&](FakeSalServer& s, HRESULT a) { EXPECT_CALL(s.pacs, AddStudyPresentation(id, _)).WillOnce(Return(a)); },
       [&](IVyKSalStudy* st, IVyKSalSession* n) { return st->AddStudyPresentation(n, tagStudyPresentationInfo{}); },
       [&](IVyKSalStudy* st, IVyKSalSession*) { return st->AddStudyPresentation(nullptr, tagStudyPresentationInfo{}); },
       "Invalid argument. ipUserSession can be NULL.",
       " Unable to add a new Study Presentation for study 101. Call to Backend Pacs SAL method failed."},
      {"GetBookmarkCount",
       [&](FakeSalServer& s, HRESULT a) { EXPECT_CALL(s.pacs, GetBookmarkCount(id, &count)).WillOnce(Return(a)); },
       [&](IVyKSalStudy* st, IVyKSalSession* n) { return st->GetBookmarkCount(n, &count); },
       [&](IVyKSalStudy* st, IVyKSalSession* n) { return st->GetBookmarkCount(n, nullptr); }, "Invalid argument(s).",
       " Unable to retrieve Bookmark Count for study 101. Call to Backend Pacs SAL method failed."},
      {"GetBookmark",
       [&](FakeSalServer& s, HRESULT a) { EXPECT_CALL(s.pacs, GetBookmark(id, someId, &bookmark)).WillOnce(Return(a)); },
       [&](IVyKSalStudy* st, IVyKSalSession* n) { return st->GetBookmark(n, someId, &bookmark); },
       [&](IVyKSalStudy* st, IVyKSalSession* n) { return st->GetBookmark(n, someId, nullptr); }, "Invalid argument(s).",
       " Unable to retrieve a Bookmark for study 101. Call to Backend Pacs SAL method failed."},
      {"GetFileName",
       [&](FakeSalServer& s, HRESULT a) { EXPECT_CALL(s.pacs, GetFileName(id, eSalBookmark, &file)).WillOnce(Return(a)); },
       [&](IVyKSalStudy* st, IVyKSalSession* n) { return st->GetFileName(n, eSalBookmark, &file); },
       [&](IVyKSalStudy* st, IVyKSalSession* n) { return st->GetFileName(n, eSalBookmark, nullptr); },
       "Invalid argument(s). Neither ipUserSession nor opFileInfo can be NULL.",
       " Unable to retrieve file name for type 1 for study 101. Call to Backend Pacs SAL method failed."},
      {"GetSeqOrderFileLocation",
       [&](FakeSalServer& s, HRESULT a) { EXPECT_CALL(s.pacs, GetSeqOrderFileLocation(id, 1, &file, &exists)).WillOnce(Return(a)); },
       [&](IVyKSalStudy* st, IVyKSalSession* n) { return st->GetSeqOrderFileLocation(n, 1, &file, &exists); },
       [&](IVyKSalStudy* st, IVyKSalSession* n) { return st->GetSeqOrderFileLocation(n, 1, &file, nullptr); },
       "Invalid argument(s).  NULL Parameters not allowed.",
       " Unable to retrieve file name for sequence order file for study 101. Call to Backend Pacs SAL method failed."},
      {"GetCADSRFileLocation",
       [&](FakeSalServer& s, HRESULT a) { EXPECT_CALL(s.pacs, GetCADSRFileLocation(id, 0, &size, &cad, &exists)).WillOnce(Return(a)); },
       [&](IVyKSalStudy* st, IVyKSalSession* n) { return st->GetCADSRFileLocation(n, 0, &size, &cad, &exists); },
       [&](IVyKSalStudy* st, IVyKSalSession* n) { return st->GetCADSRFileLocation(n, 0, nullptr, &cad, &exists); },
       "Invalid argument(s).  NULL Parameters not allowed.",
       " Unable to retrieve CAD SR file location for study 101. Call to Backend Pacs SAL method failed."},
      {"AddImage",
       [&](FakeSalServer& s, HRESULT a) { EXPECT_CALL(s.pacs, AddImage(id, path.m_str, nullptr, nullptr, 512, 256)).WillOnce(Return(a)); },
       [&](IVyKSalStudy* st, IVyKSalSession* n) { return st->AddImage(n, path, nullptr, nullptr, 512, 256); },
       [&](IVyKSalStudy* st, IVyKSalSession*) { return st->AddImage(nullptr, path, nullptr, nullptr, 512, 256); },
       "Invalid argument(s).  NULL Parameters not allowed.",
       " Unable to add new image file to study 101. Call to Backend Pacs SAL method failed."},
      {"GetFlagInfo",
       [&](FakeSalServer& s, HRESULT a) { EXPECT_CALL(s.pacs, GetFlagInfoForStudy(id, &size, &flags)).WillOnce(Return(a)); },
       [&](IVyKSalStudy* st, IVyKSalSession* n) { return st->GetFlagInfo(n, &size, &flags); },
       [&](IVyKSalStudy* st, IVyKSalSession* n) { return st->GetFlagInfo(n, nullptr, &flags); },
       "Invalid argument(s). Null pointer(s).",
       "Failed to get Flag Information for study 101. Call to GetFlagInfoForStudy failed."},
  };
  auto study = Study();
  for (const ForwardCase& c : cases) {
    SCOPED_TRACE(c.name);
    // S_FALSE rather than S_OK is used because a study that merely tested for success and then
    // returned S_OK would go unnoticed with S_OK.
    c.expect(server, S_FALSE);
    EXPECT_EQ(S_FALSE, c.call(study, session));  // a success code passes up unchanged
    c.expect(server, E_ACCESSDENIED);
    EXPECT_EQ(E_ACCESSDENIED, c.call(study, session));
    EXPECT_EQ(c.failureText, TakeErrorText().description);
    // Both armed calls are used up by now. A null argument that got as far as the back end would
    // be an extra or unmatched call and fail the test, so this also proves that the check comes
    // before forwarding.
    EXPECT_EQ(E_INVALIDARG, c.callWithNull(study, session));
    EXPECT_EQ(c.argumentText, TakeErrorText().description);
    ::testing::Mock::VerifyAndClearExpectations(&server.pacs);
  }
  // The rows' expectations were cleared at the end of each pass, so what follows starts with none
  // left over from the valid study.
  Object(study)->InvalidateStudy(false);
  // These two back-end methods are barred outright. The other rows rely on the S_FALSE answer
  // alone.
  EXPECT_CALL(server.pacs, GetBookmarkCount(_, _)).Times(0);
  EXPECT_CALL(server.pacs, GetImageInfoForStudy(_, _, _, _)).Times(0);
  for (const ForwardCase& c : cases) EXPECT_EQ(S_FALSE, c.call(study, session)) << c.name;
  // Both out values start as something other than empty, so the checks below show that the study
  // itself reset them. The pointer made from `n` is only a non-null marker and must not be
  // dereferenced.
  ULONG n = 7;
  tagVyKBSImageInfo* images = reinterpret_cast<tagVyKBSImageInfo*>(&n);
  EXPECT_EQ(S_FALSE, study->GetImageInfoForStudy(session, &n, &images));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(nullptr, images);
}

// The failure text is built from the caller's record: path "img/1.dcm" and frame 3 must both
// appear in it, next to the study id 101.
TEST_F(StudiesTest, SetFlagStatusNamesTheImageInItsFailure) {
  auto study = Study();
  tagBSImgId image{};
  image.nFrameNumber_ = 3;
  SET_TEXT(image.sImageFilePath_, u"img/1.dcm");
  EXPECT_CALL(server.pacs, SetFlagStatus(kStudy, _, 1)).WillOnce(Return(E_FAIL));
  EXPECT_EQ(E_FAIL, study->SetFlagStatus(session, image, 1));
  EXPECT_EQ("Failed to Set Flag Status for study(101) Image File(img/1.dcm) Frame Number(3).",
            TakeErrorText().description);
}

TEST_F(StudiesTest, DeleteImageByInfoPassesTheRecordsPathAndCountsDown) {
  auto study = Study();
  tagVyKBSImageInfo info{};
  SET_TEXT(info.sImageFilePath_, u"x/y.dcm");
  // The path is checked inside the mock's action. A wrong one answers E_FAIL, which then shows up
  // as a failed S_OK check on DeleteImageByInfo.
  EXPECT_CALL(server.pacs, DeleteImage(kStudy, _, 1)).WillOnce([](LONG, BSTR path, char) {
    return Narrow(path) == "x/y.dcm" ? S_OK : E_FAIL;
  });
  EXPECT_EQ(S_OK, study->DeleteImageByInfo(session, info, 1));
  LONG images = 0;
  study->GetNumberOfImages(session, &images);
  EXPECT_EQ(8, images);  // nothing listed yet: no count to lower, the record's count stands
}

// Records come from the caller's process as they stand: a text field that
// fills its array has no terminator, and is read up to the array's end only.
TEST_F(StudiesTest, RecordsFromTheCallerAreReadWithinTheirFields) {
  auto study = Study();
  const std::string path(255, 'p');
  tagVyKBSImageInfo info;
  // Each field is filled with a letter of its own, so characters read past the end of the path and
  // into a neighbouring field would show as 's' or 'u', or as a length other than 255.
  std::fill(std::begin(info.sImageSOPUid_), std::end(info.sImageSOPUid_), u's');
  std::fill(std::begin(info.sImageFilePath_), std::end(info.sImageFilePath_), u'p');
  std::fill(std::begin(info.sImageFileUid_), std::end(info.sImageFileUid_), u'u');
  std::string deleted;
  EXPECT_CALL(server.pacs, DeleteImage(kStudy, _, 1)).WillOnce([&](LONG, BSTR bstr, char) {
    // Copied while the call is running, because a BSTR passed in belongs to the caller and need
    // not exist once the call has returned.
    deleted = Narrow(bstr);
    return S_OK;
  });
  EXPECT_EQ(S_OK, study->DeleteImageByInfo(session, info, 1));
  EXPECT_EQ(deleted, path);

  tagBSImgId image;
  image.nFrameNumber_ = 2;
  std::fill(std::begin(image.sImageSOPUid_), std::end(image.sImageSOPUid_), u's');
  std::fill(std::begin(image.sImageFilePath_), std::end(image.sImageFilePath_), u'p');
  std::fill(std::begin(image.sImageFileUid_), std::end(image.sImageFileUid_), u'u');
  // The same rule for the other record type, seen here through the failure text: it must hold
  // exactly the 255 path characters and then go on with the frame number.
  EXPECT_CALL(server.pacs, SetFlagStatus(kStudy, _, 0)).WillOnce(Return(E_FAIL));
  EXPECT_EQ(E_FAIL, study->SetFlagStatus(session, image, 0));
  EXPECT_EQ("Failed to Set Flag Status for study(101) Image File(" + path + ") Frame Number(2).",
            TakeErrorText().description);
}

// The mapping differs by method. GetMiscFileName and AddMiscEntry turn S_FALSE into S_OK, and
// GetMiscEntriesCount turns E_ACCESSDENIED into E_INVALIDARG, while DeleteMiscFile and
// GetMiscEntries pass the back end's code up as it is. Callers may depend on these differences, so
// the methods can't simply share one rule.
TEST_F(StudiesTest, MiscFilesMapTheBackEndsResults) {
  auto study = Study();
  ATL::CComBSTR prefix(u"pre"), extension(u"ext"), empty(u""), path(u"p/f.ext");
  tagBSFileExInfo file;
  // A marker: whether the 'x' is still there tells if the study has cleared the record.
  file.sFilePath_[0] = u'x';
  EXPECT_EQ(E_INVALIDARG, study->GetMiscFileName(session, empty, extension, &file));
  EXPECT_EQ("Invalid Parameter ibstrPrefix. Null pointer or empty string.", TakeErrorText().description);
  EXPECT_EQ(u'x', file.sFilePath_[0]);  // refused before the out record is cleared

  EXPECT_CALL(server.pacs, GetMiscFileName(kStudy, _, _, &file)).WillOnce(Return(S_FALSE));
  EXPECT_EQ(S_OK, study->GetMiscFileName(session, prefix, extension, &file));
  EXPECT_CALL(server.pacs, GetMiscEntriesCount(kStudy, _, _, _)).WillOnce(Return(E_ACCESSDENIED));
  LONG count = 5;
  EXPECT_EQ(E_INVALIDARG, study->GetMiscEntriesCount(session, prefix, extension, &count));
  EXPECT_EQ("GetMiscEntriesCount PacsBackend method failed for study 101.", TakeErrorText().description);
  EXPECT_CALL(server.pacs, DeleteMiscFile(kStudy, _)).WillOnce(Return(E_ACCESSDENIED));
  EXPECT_EQ(E_ACCESSDENIED, study->DeleteMiscFile(session, path));

  // A count of 0 goes with a null array and is forwarded. The two calls after it, -1 and then 1
  // with a null array, must be refused by the study, since the single armed call is already spent.
  EXPECT_CALL(server.pacs, AddMiscEntry(kStudy, _, 0, nullptr)).WillOnce(Return(S_FALSE));
  EXPECT_EQ(S_OK, study->AddMiscEntry(session, path, 0, nullptr));
  EXPECT_EQ(E_INVALIDARG, study->AddMiscEntry(session, path, -1, nullptr));
  EXPECT_EQ("Invalid parameter inCount. Must be greater than zero.", TakeErrorText().description);
  EXPECT_EQ(E_INVALIDARG, study->AddMiscEntry(session, path, 1, nullptr));
  EXPECT_EQ("Invalid parameter ipDictionaryEntries. Null pointer", TakeErrorText().description);

  // GetMiscEntries never hands out creation times: it frees what slot 86 made.
  EXPECT_CALL(server.pacs, GetMiscEntries2(kStudy, _, _, 0, nullptr, 0, nullptr, _, _, _))
      .WillOnce(DoAll(SetArgPointee<9>(static_cast<DATE*>(::CoTaskMemAlloc(sizeof(DATE)))), Return(S_FALSE)));
  LONG returned = 0;
  tagVyKMiscEntry* entries = nullptr;
  EXPECT_EQ(S_FALSE, study->GetMiscEntries(session, prefix, extension, 0, nullptr, 0, nullptr, &returned, &entries));
  // The empty prefix is refused before the back end is asked; a second GetMiscEntries2 call would
  // exceed the one armed above.
  EXPECT_EQ(E_INVALIDARG, study->GetMiscEntries(session, empty, extension, 0, nullptr, 0, nullptr, &returned, &entries));

  Object(study)->InvalidateStudy(false);
  // Unlike the refused argument at the start, an invalid study does clear the record before
  // answering S_FALSE, so the marker has to be gone afterwards.
  file.sFilePath_[0] = u'x';
  EXPECT_EQ(S_FALSE, study->GetMiscFileName(session, prefix, extension, &file));
  EXPECT_EQ(0, file.sFilePath_[0]);
}

TEST_F(StudiesTest, ScanDocumentsAskTheDiagramDatabaseEvenForAnInvalidStudy) {
  auto study = Study();
  ATL::CComPtr<IVyKSalStudyInfo2> info2;
  study->QueryInterface(__uuidof(IVyKSalStudyInfo2), reinterpret_cast<void**>(&info2));
  EXPECT_CALL(server.diagramDb, GetScanDocumentsForStudy(kStudy, _, _)).WillOnce(Return(S_OK));
  ULONG n = 0;
  tagVyKSalScanDocument* docs = nullptr;
  EXPECT_EQ(S_OK, info2->GetAllScanDocuments(session, &n, &docs));

  // Invalidating leaves the study with id 0. The request is still sent, so the mock below expects
  // 0 instead of `kStudy`, and the failure text names study id 0 as well.
  Object(study)->InvalidateStudy(false);
  tagVyKSalScanDocument doc;
  // The mock returns an error without touching the record, so the change from 9 to 0 can only be
  // the study's doing: the caller gets a cleared record even on failure.
  doc.nOperatorId_ = 9;
  EXPECT_CALL(server.diagramDb, GetScanDocumentForStudyWithImage(0, 4, &doc)).WillOnce(Return(E_ACCESSDENIED));
  EXPECT_EQ(E_ACCESSDENIED, info2->GetScanDocumentWithImage(session, 4, &doc));
  EXPECT_EQ(0u, doc.nOperatorId_);
  EXPECT_EQ(
      "Source: CVyKSalStudy::GetScanDocumentWithImage  Message: Failed to get study scan document 4 for study id: 0. "
      "Failed to get study scan documents for study. SAL BackendDiagramDb Server error.",
      TakeErrorText().description);
}
