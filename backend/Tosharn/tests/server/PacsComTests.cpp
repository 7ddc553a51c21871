// The PACS back end through COM: argument checks, the disc's fixed answers, and
// reads forwarded to Brennick's study loader over the fixture medium.
#include <functional>
#include <thread>

#include "ComTestSupport.h"

using namespace tosharn_test;

namespace {

class Pacs : public BackendServer {};

// Texts expected by more than one row. They are compared character by character, so the two
// leading spaces of kM9 count.
constexpr const char16_t* kM1 = u"Invalid Parameter inStudyId. Must be greater than zero.";
constexpr const char16_t* kM2 = u"Invalid Parameter(s).";
constexpr const char16_t* kM9 =
    u"  Invalid argument index and/or count. inFrom should be > 0. iornCount should be >= 0.";

}  // namespace

// The rows run in order on shared variables, and the assertions after the loop read what the
// refused calls left in them. Adding or moving a row that uses these outputs can therefore change
// the final values.
TEST_F(Pacs, ArgumentChecksReportTheirTextSourceAndInterface) {
  auto pacs = Create<IVyKSalBackendPacs>(u"VyKSalBackend.VyKSalBackendPacs");
  ASSERT_TRUE(pacs);
  IVyKSalBackendPacs* p = pacs;
  StudyOpenStatusEnum status = eUnavailable;
  ULONG size = 7;
  LONG count = 1;
  // A marker that is never read; any non-null value would do.
  GUID* ids = reinterpret_cast<GUID*>(8);
  tagBSFileExInfo file{};
  char flag = 5;
  // The second string is empty but not null. The rows using it show that an empty text is refused
  // like a missing one, even where the message speaks only of NULL.
  CComBSTR path(u"a\\b"), empty(u"");
  tagVyKPacsDictionaryEntry entry{};
  LONG returned = 9;
  tagVyKMiscEntry* misc = reinterpret_cast<tagVyKMiscEntry*>(8);
  const struct {
    std::function<HRESULT()> call;
    // The two open calls answer E_FAIL, the other rows E_INVALIDARG.
    HRESULT hr;
    // The method name alone; the loop puts the class in front. A leading space, as in the flag
    // methods, is kept and ends up after the double colon.
    const char16_t* source;
    const char16_t* text;
  } cases[] = {
      {[&] { return p->OpenStudy(0, 1, 1, 0, 0, &status); }, E_FAIL, u"OpenStudy", kM2},
      {[&] { return p->OpenStudy2(1, 1, 0, nullptr, nullptr); }, E_FAIL, u"OpenStudy2", kM2},
      {[&] { return p->CloseStudy(0); }, E_INVALIDARG, u"CloseStudy", u"Invalid Parameter."},
      {[&] { return p->GetImageInfoForStudy(12, 0, &size, nullptr); }, E_INVALIDARG, u"GetImageInfoForStudy", kM2},
      {[&] { return p->LockStudy(0, 0); }, E_INVALIDARG, u"LockStudy", kM1},
      {[&] { return p->LockStudy(1, 0); }, E_INVALIDARG, u"LockStudy",
       u"Invalid Parameter inUserId. Must be greater than zero."},
      {[&] { return p->GetFlagInfoForStudy(0, &size, nullptr); }, E_INVALIDARG, u" GetFlagInfoForStudy", kM1},
      {[&] { return p->GetFlagInfoForStudy(12, &size, nullptr); }, E_INVALIDARG, u" GetFlagInfoForStudy",
       u"Invalid Parameter(s).  Parameters cannot be NULL"},
      {[&] { return p->SetFlagStatus(0, tagBSImgId{}, 1); }, E_INVALIDARG, u" SetFlagStatus", kM1},
      {[&] {
         // Assigned when the row runs, because the whole table is built before the first call.
         // Zero is refused here even though the index is valid.
         count = 0;
         return p->GetStudyPresentationIds(12, 0, &count, &ids);
       },
       E_INVALIDARG, u"GetStudyPresentationIds", kM9},
      {[&] {
         // Back to 1, so that the index of -1 is the only fault in this row. The next row relies
         // on the same valid count to fail on its null array alone.
         count = 1;
         return p->GetBookmarkIds(12, -1, &count, &ids);
       },
       E_INVALIDARG, u"GetBookmarkIds", kM9},
      {[&] { return p->GetBookmarkIds(12, 0, &count, nullptr); }, E_INVALIDARG, u"GetBookmarkIds",
       u"Invalid Parameter. oppBookmarkIds cannot be NULL."},
      {[&] { return p->GetBookmarkCount(12, nullptr); }, E_INVALIDARG, u"GetBookmarkCount",
       u"Invalid Parameter. opnCount cannot be NULL."},
      {[&] { return p->GetFileName(12, eSalBookmark, nullptr); }, E_INVALIDARG, u"GetFileName",
       u"Invalid Parameter. opFileInfo cannot be NULL."},
      {[&] { return p->GetSeqOrderFileLocation(12, 0, &file, nullptr); }, E_INVALIDARG, u"GetSeqOrderFileLocation",
       u"Invalid Parameter(s). opFileInfo cannot be NULL. obFileExists cannot be NULL"},
      {[&] { return p->GetCADSRFileLocation(0, 0, &size, nullptr, &flag); }, E_INVALIDARG, u"GetCADSRFileLocation",
       u"Invalid in-out parameters."},
      {[&] { return p->CheckStudyForNewImages(0, &flag); }, E_INVALIDARG, u"CheckStudyForNewImages",
       u"Invalid argument inStudyId. Should be greater than zero."},
      {[&] { return p->GetNewImageInfoForStudy(12, &size, nullptr); }, E_INVALIDARG, u"GetNewImageInfoForStudy",
       u"Invalid argument oppImageInfo. Null pointer."},
      {[&] { return p->CreateDICOMUid(eDICOMImageObject, nullptr); }, E_INVALIDARG, u"CreateDICOMUid",
       u"Invalid Parameter. opbstrUID cannot be NULL."},
      {[&] { return p->AddImage(0, path, path, path, 1, 1); }, E_INVALIDARG, u"AddImage",
       u"Study Id is invalid. Must be greater than 0."},
      {[&] { return p->AddImage(12, empty, path, path, 1, 1); }, E_INVALIDARG, u"AddImage",
       u"Missing FilePath. A file path cannot be NULL."},
      {[&] { return p->AddImage(12, path, empty, path, 1, 1); }, E_INVALIDARG, u"AddImage",
       u"Nethier Series UID nor Image UID can be NULL."},
      {[&] { return p->GetMiscFileName(12, nullptr, path, &file); }, E_INVALIDARG, u"GetMiscFileName",
       u"Invalid Parameter ibstrPrefix. Null pointer or empty string."},
      {[&] { return p->GetMiscEntriesCount(12, path, empty, &count); }, E_INVALIDARG, u"GetMiscEntriesCount",
       u"Invalid Parameter ibstrExtension. Null pointer or empty string."},
      {[&] { return p->AddMiscEntry(12, path, 0, &entry); }, E_INVALIDARG, u"AddMiscEntry",
       u"Invalid parameter inCount. Must be greater than zero."},
      {[&] { return p->DeleteMiscFile(-3, path); }, E_INVALIDARG, u"DeleteMiscFile",
       u"Invalid parameter inStudyId. Must be greater than zero."},
      {[&] { return p->GetMiscEntries(12, path, path, 2, nullptr, 0, nullptr, &returned, &misc); }, E_INVALIDARG,
       u"GetMiscEntries", u"Invalid parameter ipSearchDictionaryEntries. Null pointer."},
      {[&] { return p->GetMiscEntries2(12, path, path, 0, nullptr, 0, nullptr, &returned, &misc, nullptr); },
       E_INVALIDARG, u"GetMiscEntries2", u"Invalid parameter oppCreationTimes. Null pointer."},
      {[&] { return p->GetOpenStudyIds(nullptr, nullptr); }, E_INVALIDARG, u"GetOpenStudyIds",
       u"opnCount and oppnStudyIds cannot be NULL."},
      {[&] { return p->HasStudyWriteLock(12, nullptr); }, E_INVALIDARG, u"HasStudyWriteLock",
       u"Invalid argument opbHasWriteLock. Null pointer."},
      {[&] { return p->GetImageInfoForStudy3(0, &size, nullptr); }, E_INVALIDARG, u"GetImageInfoForStudy3", kM2},
      {[&] { return p->HasLocalCopy(12, nullptr); }, E_INVALIDARG, u"HasLocalCopy", kM2},
      {[&] { return p->GetVersionInfo(nullptr, nullptr, nullptr); }, E_INVALIDARG, u"GetVersionInfo",
       u"Invalid argument(s)."},
  };
  for (const auto& c : cases) {
    // Limits the trace counts below to the current row.
    Traces().Clear();
    const std::u16string source = std::u16string(u"CVyKSalBackendPacs::") + c.source;
    EXPECT_EQ(c.call(), c.hr) << zek::Utf16ToUtf8(source);
    const ErrorSeen seen = TakeErrorInfo();
    EXPECT_EQ(seen.source, source);
    EXPECT_EQ(seen.description, c.text);
    EXPECT_EQ(seen.iid, __uuidof(IVyKSalBackendPacs));
    // Together with the next assertion this means that exactly one report was traced and that it
    // is the expected one; a second report with another text would fail here.
    EXPECT_EQ(TraceLinesWith("Source: ").size(), 1u) << zek::Utf16ToUtf8(source);
    EXPECT_EQ(TraceLinesWith("Source: " + zek::Utf16ToUtf8(source) + "  Message: " + zek::Utf16ToUtf8(c.text)).size(),
              1u);
  }
  // Outputs behind a failed check stay as the caller left them; those before it are cleared.
  EXPECT_EQ(status, eUnavailable);
  EXPECT_EQ(ids, reinterpret_cast<GUID*>(8));
  EXPECT_EQ(size, 0u);  // GetNewImageInfoForStudy cleared it before the check of the array
  // Only the GetMiscEntries and GetMiscEntries2 rows receive this output and misc. Both are
  // cleared before the search entries or the creation times are found missing.
  EXPECT_EQ(returned, 0);
  EXPECT_EQ(misc, nullptr);
  // Handed to the GetCADSRFileLocation and CheckStudyForNewImages rows, both refused before
  // touching it.
  EXPECT_EQ(flag, 5);
}

// Valid arguments get one of three kinds of answer: success with an empty or fixed output,
// S_FALSE, or E_NOTIMPL. Outputs start at values that differ from the expected ones, and the
// missing error object is checked once at the end for the whole sequence.
TEST_F(Pacs, FixedAnswersOfTheDisc) {
  auto p = Create<IVyKSalBackendPacs>(u"VyKSalBackend.VyKSalBackendPacs");
  ASSERT_TRUE(p);
  StudyOpenStatusEnum status = eUnavailable;
  EXPECT_EQ(p->OpenStudy(12, 3, TRUE, TRUE, FALSE, &status), S_OK);
  EXPECT_EQ(status, eForReading);
  ULONG info = 9;
  status = eUnavailable;
  EXPECT_EQ(p->OpenStudy2(12, 3, 0xFF, &status, &info), S_OK);
  EXPECT_EQ(info, 0u);
  // Reset so that eForReading below must come from this call and not from the one before.
  status = eUnavailable;
  EXPECT_EQ(p->OpenStudy2(12, 3, 0, &status, nullptr), S_OK);  // the additional information is optional
  EXPECT_EQ(status, eForReading);
  // Not a failure code: a caller testing only with SUCCEEDED would take the study for locked.
  EXPECT_EQ(p->LockStudy(12, 3), S_FALSE);
  EXPECT_EQ(p->CloseStudy(12), S_OK);
  EXPECT_EQ(p->SetBackendTraceLevel(), S_OK);

  tagBSFileExInfo file;
  // Fills every byte with 0x55, so the comparison with a zeroed structure proves that the whole of
  // it was cleared and not just a few fields.
  std::memset(&file, 0x55, sizeof file);
  EXPECT_EQ(p->GetFileName(12, eSalStudyPresentation, &file), S_OK);
  tagBSFileExInfo zero{};
  EXPECT_EQ(std::memcmp(&file, &zero, sizeof file), 0);
  // Filled again because the previous call left zeros, which would pass without any write.
  std::memset(&file, 0x55, sizeof file);
  EXPECT_EQ(p->GetMiscFileName(12, CComBSTR(u"p"), CComBSTR(u"x"), &file), S_OK);
  EXPECT_EQ(std::memcmp(&file, &zero, sizeof file), 0);

  char flag = 0;
  // The flag is set to TRUE although the code says not implemented, so the code and the output
  // have to be read separately.
  EXPECT_EQ(p->HasLocalCopy(12, &flag), E_NOTIMPL);
  EXPECT_EQ(flag, TRUE);
  // Here the flag stays at 7: unlike HasLocalCopy, this method writes nothing after its null
  // check.
  flag = 7;
  EXPECT_EQ(p->HasStudyWriteLock(12, &flag), E_NOTIMPL);
  EXPECT_EQ(flag, 7);
  // All three outputs start out as if a result existed, so the empty answer has to overwrite each
  // of them.
  ULONG n = 5;
  tagVyKBSCadSRInfo* cad = reinterpret_cast<tagVyKBSCadSRInfo*>(8);
  flag = 1;
  EXPECT_EQ(p->GetCADSRFileLocation(0, 0, &n, &cad, &flag), S_OK);  // the id is not tested
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(cad, nullptr);
  EXPECT_EQ(flag, FALSE);
  // Null outputs are tolerated because the method is not implemented; no argument error comes
  // first.
  EXPECT_EQ(p->CheckStudyForNewCadSR(12, nullptr, nullptr, nullptr), E_NOTIMPL);
  BSTR uid = reinterpret_cast<BSTR>(8);
  // Success without an identifier: callers must test the string, not only the code.
  EXPECT_EQ(p->CreateDICOMUid(eDICOMSeriesObject, &uid), S_OK);
  EXPECT_EQ(uid, nullptr);
  CComBSTR path(u"x");
  EXPECT_EQ(p->AddImage(12, path, path, path, 2, 2), S_OK);
  EXPECT_EQ(p->DeleteImage(12, path, TRUE), S_OK);
  tagVyKPacsDictionaryEntry entry{};
  EXPECT_EQ(p->AddMiscEntry(12, path, 1, &entry), S_OK);
  LONG count = 4;
  tagVyKMiscEntry* misc = reinterpret_cast<tagVyKMiscEntry*>(8);
  EXPECT_EQ(p->GetMiscEntries(12, path, path, 0, nullptr, 0, nullptr, &count, &misc), S_OK);
  EXPECT_EQ(count, 0);
  DATE* times = reinterpret_cast<DATE*>(8);
  // Not implemented, but the array of times is still nulled, so a caller that frees it regardless
  // does no harm.
  EXPECT_EQ(p->GetMiscEntries2(12, path, path, 0, nullptr, 0, nullptr, &count, &misc, &times), E_NOTIMPL);
  EXPECT_EQ(times, nullptr);
  LONG* open = reinterpret_cast<LONG*>(8);
  EXPECT_EQ(p->GetOpenStudyIds(&n, &open), S_OK);
  EXPECT_EQ(open, nullptr);
  // Non-null markers again; the first one shows that the outputs are cleared despite E_NOTIMPL.
  BSTR a = reinterpret_cast<BSTR>(8), b = a, c = a;
  EXPECT_EQ(p->GetVersionInfo(&a, &b, &c), E_NOTIMPL);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(p->GetFullVersionInfo(nullptr), E_NOTIMPL);
  EXPECT_EQ(p->LockReportingForUser(1, 1), E_NOTIMPL);
  EXPECT_EQ(p->UnlockReportingForUser(1, 1), E_NOTIMPL);
  // Fixed answers leave no error object.
  EXPECT_FALSE(TakeErrorInfo().present);
}

// Reads one study through the back end and checks one telling value per call. The arrays and
// strings returned belong to the caller, and the traces collected on the way are compared as a
// whole at the end.
TEST_F(Pacs, ReadsComeFromTheStudyLoaderWithTheirTimingLines) {
  auto p = Create<IVyKSalBackendPacs>(u"VyKSalBackend.VyKSalBackendPacs");
  ASSERT_TRUE(p);
  ULONG n = 0;
  tagVyKBSImageInfo* images = nullptr;
  ASSERT_EQ(p->GetImageInfoForStudy(12, TRUE, &n, &images), S_OK) << zek::Utf16ToUtf8(TakeErrorInfo().description);
  ASSERT_EQ(n, 3u);
  // Index 2 is the last of the three images; its path is built on the root of the medium.
  EXPECT_EQ(std::u16string(images[2].sImageFilePath_), W(root() + "/data/12/IMG1/I3"));
  // One call frees all records.
  CoTaskMemFree(images);

  tagBSImgId* flags = nullptr;
  ASSERT_EQ(p->GetFlagInfoForStudy(12, &n, &flags), S_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(flags[0].nFrameNumber_, 4);
  CoTaskMemFree(flags);

  // Ids come from index inFrom on, whatever count the caller passed in.
  LONG count = 1;
  GUID* ids = nullptr;
  // The study has three presentations. Starting at index 1 skips the first and returns the other
  // two, although the caller's count was 1, so the array must be read by the returned count.
  ASSERT_EQ(p->GetStudyPresentationIds(12, 1, &count, &ids), S_OK);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(ids[0], media::NumberedGuid(2));
  CoTaskMemFree(ids);
  // The full number, 3, regardless of the partial read before it.
  EXPECT_EQ(p->GetStudyPresentationCount(12, &count), S_OK);
  EXPECT_EQ(count, 3);
  // Set to 1 again to show that bookmarks follow the same rule: both come back.
  count = 1;
  ASSERT_EQ(p->GetBookmarkIds(12, 0, &count, &ids), S_OK);
  EXPECT_EQ(count, 2);
  CoTaskMemFree(ids);
  EXPECT_EQ(p->GetBookmarkCount(12, &count), S_OK);
  EXPECT_EQ(count, 2);
  tagBookmarkAttributes* bookmark = nullptr;
  ASSERT_EQ(p->GetBookmark(12, media::NumberedGuid(12), &bookmark), S_OK);
  ASSERT_NE(bookmark, nullptr);
  EXPECT_EQ(std::u16string(bookmark->basicAttrib_.name_), u"B2");
  // The bookmark's strings and its monitor array are separate allocations reached only through the
  // record, so they are released before the record itself. The monitors are task memory, not a
  // string.
  SysFreeString(bookmark->basicAttrib_.name_);
  SysFreeString(bookmark->basicAttrib_.authorId_);
  SysFreeString(bookmark->basicAttrib_.authorName_);
  CoTaskMemFree(bookmark->basicAttrib_.pMonitors_);
  SysFreeString(bookmark->exAttrib_.bkFileName_);
  CoTaskMemFree(bookmark);

  tagBSFileExInfo file{};
  char exists = 0;
  ASSERT_EQ(p->GetSeqOrderFileLocation(12, TRUE, &file, &exists), S_OK);
  // The loader gives an absolute path beneath the root of the medium.
  EXPECT_EQ(std::u16string(file.sFilePath_), W(root() + "/data/12/SEQ/order.seq"));
  tagVyKBSSequencerFileInfo seq{};
  ASSERT_EQ(p->GetSequencerFileInfoForStudy(12, &seq), S_OK);
  EXPECT_EQ(std::u16string(seq.metadataPath_), W(root() + "/data/12/SEQ/meta.dat"));

  // Under the stopped clock every timed call took no time.
  const std::vector<std::string> expected = {
      "CVyKSalBackendPacs::GetImageInfoForStudy: Total Retrieving Image Information for study 12 took 0.0000 seconds.",
      "CVyKSalBackendPacs::GetBookmarkIds: Retrieving Bookmark Ids for study 12 took 0.0000 seconds.",
      "CVyKSalBackendPacs::GetBookmarkCount: Retrieving Bookmark Count for study 12 took 0.0000 seconds.",
      "CVyKSalBackendPacs::GetSequencerFileInfoForStudy: Retrieving Sequence File Information for study 12 took "
      "0.0000 seconds.",
  };
  // Comparing the complete list fixes the order and also shows which reads are not timed: flags,
  // presentations, the single bookmark and the order file add no line.
  EXPECT_EQ(TraceLinesWith(" took "), expected);
}

// Study 99 makes the loader fail. The back end must hand on the code and the loader's error object
// unchanged, clear the outputs and still write its timing line.
TEST_F(Pacs, ALoaderFailureIsPassedOnWithItsTimingLine) {
  auto p = Create<IVyKSalBackendPacs>(u"VyKSalBackend.VyKSalBackendPacs");
  ASSERT_TRUE(p);
  ULONG n = 5;
  tagVyKBSImageInfo* images = reinterpret_cast<tagVyKBSImageInfo*>(8);
  EXPECT_EQ(p->GetImageInfoForStudy(99, FALSE, &n, &images), E_FAIL);
  // Cleared on failure too, so the caller is not left with the marker as an array to free.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(images, nullptr);
  const ErrorSeen seen = TakeErrorInfo();
  EXPECT_EQ(seen.source, u"CVyKStudyLoader::GetImageInfoForStudy");  // the loader's own report stays
  EXPECT_EQ(seen.iid, IID_IVyKStudyLoader);
  // The time is traced after a failed read just as after a good one.
  EXPECT_EQ(TraceLinesWith("for study 99 took 0.0000 seconds.").size(), 1u);
  // The back end reports nothing of its own; doing so would replace the loader's error object with
  // a less exact one.
  EXPECT_TRUE(TraceLinesWith("Source: CVyKSalBackendPacs").empty());
}

TEST_F(Pacs, OneObjectWhileReferencedAndPublisherOnlyThroughItsInterface) {
  auto first = Create<IVyKSalBackendPacs>(u"VyKSalBackend.VyKSalBackendPacs");
  auto second = Create<IUnknown>(u"VyKSalBackend.VyKSalBackendPacs");
  ASSERT_TRUE(first && second);
  // Both references are held here, so equal pointers mean one shared object.
  EXPECT_EQ(CComPtr<IUnknown>(first).p, second.p);
  CComPtr<IZekPBPublisher> publisher;
  // Subscribing works through the PACS interface itself; asking for the publisher interface
  // directly is refused.
  EXPECT_EQ(first.QueryInterface(&publisher), E_NOINTERFACE);
  CComPtr<ISupportErrorInfo> support;
  ASSERT_EQ(first.QueryInterface(&support), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(__uuidof(IVyKSalBackendPacs)), S_OK);
  // The object promises error details for its PACS interface only, in line with the refusal above.
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(__uuidof(IZekPBPublisher)), S_FALSE);
  // Any non-null outer object turns the creation below into a request for aggregation.
  IUnknown* outer = second;
  CComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(__uuidof(VyKSalBackendPacs), CLSCTX_INPROC_SERVER, nullptr, __uuidof(IClassFactory),
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  IUnknown* made = reinterpret_cast<IUnknown*>(8);
  // Asks for IUnknown, the one interface COM permits when aggregating, so the refusal is about
  // aggregation and not about the interface.
  EXPECT_EQ(factory->CreateInstance(outer, IID_IUnknown, reinterpret_cast<void**>(&made)), CLASS_E_NOAGGREGATION);
  // A refused creation must also null the output, which started as a marker.
  EXPECT_EQ(made, nullptr);
}
