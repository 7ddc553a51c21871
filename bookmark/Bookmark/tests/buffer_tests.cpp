// The bookmark buffer through the object's Serialize and DeSerialize, without
// the SAL: the bytes written, the reads of damaged and odd buffers, and the
// collectors' error paths over faults of the viewer stand-in.
#include <gtest/gtest.h>

#include <zek/testing/com_alloc.h>

#include <cstdlib>

#include "bookmark_test_util.h"

using zek::viewer::Call;
using zek::viewer::DisplayProtocolModel;
using zek::viewer::Fault;

namespace {

class BookmarkBuffer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(viewer_.Register(ZEK_VIEWER_PATH, "bookmark-buffer"), S_OK);
    lib_ = dlopen(ZEK_BOOKMARK_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr);
    ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(dlsym(lib_, "DllRegisterServer"))(), S_OK);
  }
  static void TearDownTestSuite() { viewer_.Remove(); }
  void SetUp() override {
    liveObjects_ = zek::viewer::LiveViewerObjects();
    liveBlocks_ = zek::testing::LiveComBlocks();
  }
  // Every reference released and every block freed.
  void ExpectNothingLeft() {
    EXPECT_EQ(zek::viewer::LiveViewerObjects(), liveObjects_);
    EXPECT_EQ(zek::testing::LiveComBlocks(), liveBlocks_);
  }
  static HRESULT CanUnloadNow() { return reinterpret_cast<HRESULT (*)()>(dlsym(lib_, "DllCanUnloadNow"))(); }
  static inline PrivateServerRegistration viewer_;
  static inline void* lib_ = nullptr;
  long liveObjects_ = 0, liveBlocks_ = 0;
};

std::vector<BYTE> SerializeOf(IZekDPDisplayProtocol* dp) {
  CComPtr<IVyKBookmark> bookmark = MakeBookmark();
  ULONG size = 0;
  BYTE* buffer = nullptr;
  EXPECT_EQ(bookmark->Serialize(&size, &buffer, dp), S_OK);
  std::vector<BYTE> bytes(buffer, buffer + size);
  CoTaskMemFree(buffer);
  return bytes;
}

}  // namespace

TEST_F(BookmarkBuffer, WritesFieldByFieldAndReadsBackAnEquivalentProtocol) {
  {
    CComPtr<IZekDPDisplayProtocol> dp = MakeDp(TwoStudies());
    std::vector<BYTE> block = EngineBlock(dp);
    Bytes expected;
    expected.u32(2).u32(static_cast<uint32_t>(block.size())).raw(block);
    expected.u32(1).i32(4 + 3).i32(12).ws({1, 2, 3});                // size before study id
    expected.u32(2).i32(12).i32(2).raw({0xA1, 0xA2}).i32(40).i32(1).raw({0xB1});  // study id before size
    std::vector<BYTE> bytes = SerializeOf(dp);
    EXPECT_EQ(bytes, expected.b);

    CComPtr<IVyKBookmark> bookmark = MakeBookmark();
    CComPtr<IZekDPDisplayProtocol> back;
    ASSERT_EQ(bookmark->DeSerialize(static_cast<ULONG>(bytes.size()), bytes.data(), &back), S_OK);
    DisplayProtocolModel model;
    ASSERT_TRUE(zek::viewer::DescribeDisplayProtocol(back, &model));
    DisplayProtocolModel want = TwoStudies();
    // Registration information replaces the correlations.
    for (auto& s : want.studies)
      for (auto& q : s.sequences) q.correlations = 0;
    EXPECT_EQ(model, want);
  }
  {
    // No working sets and no registration: 8 + dpLength + 8 bytes.
    DisplayProtocolModel bare;
    bare.studies = {{7, std::nullopt, {}, {{1}}}};
    CComPtr<IZekDPDisplayProtocol> dp = MakeDp(bare);
    std::vector<BYTE> block = EngineBlock(dp);
    EXPECT_EQ(SerializeOf(dp), Bytes().u32(2).u32(static_cast<uint32_t>(block.size())).raw(block).u32(0).u32(0).b);
  }
  ExpectNothingLeft();
}

TEST_F(BookmarkBuffer, ReadsOnlyWhatTheBufferHolds) {
  DisplayProtocolModel m;
  m.studies = {{12, std::nullopt, {}, {{1}}}, {40, std::nullopt, {}, {}}};
  CComPtr<IZekDPDisplayProtocol> source = MakeDp(m);
  const std::vector<BYTE> block = EngineBlock(source);
  auto head = [&] { return Bytes().u32(2).u32(static_cast<uint32_t>(block.size())).raw(block); };
  auto v1head = [&] { return Bytes().u32(1).u32(static_cast<uint32_t>(block.size())).raw(block); };
  struct Row {
    const char* name;
    std::vector<BYTE> bytes;
    HRESULT hr;
    const char* error;  // null: success
  };
  const char* kData = "Invalid buffer size for data";
  // The stand-in engine's own block: one study whose sequences hold `counts` correlations.
  auto engineBlock = [](const std::vector<uint32_t>& counts) {
    Bytes b;
    b.raw({'Z', 'K', 'D', 'P'}).u32(1).u32(0).u32(1).u32(12).u32(static_cast<uint32_t>(counts.size()));
    for (uint32_t c : counts) b.u32(c);
    return Bytes().u32(2).u32(static_cast<uint32_t>(b.b.size())).raw(b.b).u32(0).u32(0).b;
  };
  const char* kTooMany = "The buffer declares more entries than a bookmark can hold.";
  // `n` working sets of study 99, which the protocol does not show.
  auto entries = [](Bytes b, uint32_t n) {
    b.u32(n);
    for (uint32_t i = 0; i < n; ++i) b.i32(4).i32(99).ws({});
    return b;
  };
  std::vector<Row> rows = {
      {"3 bytes", {2, 0, 0}, E_INVALIDARG, "Invalid buffer size for version#"},
      {"7 bytes", {2, 0, 0, 0, 1, 0, 0}, E_INVALIDARG, "Invalid buffer size for DP"},
      {"dpLength past the end", Bytes().u32(2).u32(1000).raw(block).b, E_INVALIDARG, kData},
      {"wsCount past the end", head().u32(1).b, E_INVALIDARG, kData},
      {"huge wsCount", head().u32(0x40000000).b, E_INVALIDARG, kData},
      {"ws size past the end", head().u32(1).i32(400).i32(12).ws({1}).u32(0).b, E_INVALIDARG, kData},
      {"negative ws size", head().u32(1).i32(-4).i32(12).ws({}).u32(0).b, E_INVALIDARG, kData},
      {"server consumes less", head().u32(1).i32(9).i32(12).ws({1}).raw({0, 0, 0, 0}).u32(0).b, E_INVALIDARG,
       "The saved size of the deserialization buffer is different than the actual one."},
      {"forCount missing", head().u32(0).b, E_INVALIDARG, kData},
      {"for size past the end", head().u32(0).u32(1).i32(12).i32(50).raw({1}).b, E_INVALIDARG, kData},
      {"negative for size", head().u32(0).u32(1).i32(12).i32(-1).b, E_INVALIDARG, kData},
      {"foreign engine block", Bytes().u32(2).u32(4).raw({'W', 'S', 'X', '1'}).u32(0).u32(0).b, E_INVALIDARG,
       "Could not load display protocol."},
      {"version 1 ignores what follows", v1head().u32(0).raw({0xFF, 0xFF, 0xFF}).b, S_OK, nullptr},
      {"unknown study skipped, next read in place",
       head().u32(0).u32(2).i32(99).i32(3).raw({9, 9, 9}).i32(40).i32(2).raw({4, 5}).b, S_OK, nullptr},
      {"two entries for one study: the first applies",
       head().u32(2).i32(5).i32(40).ws({7}).i32(5).i32(40).ws({8}).u32(0).b, S_OK, nullptr},
      // Correlations become objects: the counts are held to the block's length.
      {"a million correlations per sequence in 56 bytes", engineBlock(std::vector<uint32_t>(8, 1u << 20)),
       E_INVALIDARG, "Could not load display protocol."},
      {"more correlations than the block's share", engineBlock({1000}), E_INVALIDARG,
       "Could not load display protocol."},
      {"correlations within the block's share", engineBlock({400}), S_OK, nullptr},
      // Entries cost more than their bytes (an annotation server each): their
      // count is held to what a bookmark can hold, and only an entry that is
      // applied is read by a server.
      {"an entry for a study not shown is not read", head().u32(1).i32(9).i32(99).ws({1}).raw({0, 0, 0, 0}).u32(0).b,
       S_OK, nullptr},
      {"1024 working sets", entries(head(), 1024).u32(0).b, S_OK, nullptr},
      {"1025 working sets", entries(head(), 1025).u32(0).b, E_INVALIDARG, kTooMany},
      {"1025 registrations", head().u32(0).u32(1025).raw(std::vector<BYTE>(1025 * 8)).b, E_INVALIDARG, kTooMany},
  };
  CComPtr<IVyKBookmark> bookmark = MakeBookmark();
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    CComPtr<IZekDPDisplayProtocol> dp;
    // The copy is exactly the buffer's length, so a read past it is caught by the sanitiser.
    std::vector<BYTE> exact(row.bytes);
    EXPECT_EQ(bookmark->DeSerialize(static_cast<ULONG>(exact.size()), exact.data(), &dp), row.hr);
    if (row.error) {
      EXPECT_EQ(dp, nullptr);
      EXPECT_EQ(ErrorDescription(), row.error);
    } else {
      EXPECT_NE(dp, nullptr);
    }
  }
  // What the successful rows made of the protocol.
  auto read = [&](const std::vector<BYTE>& bytes) {
    CComPtr<IZekDPDisplayProtocol> dp;
    std::vector<BYTE> copy(bytes);
    EXPECT_EQ(bookmark->DeSerialize(static_cast<ULONG>(copy.size()), copy.data(), &dp), S_OK);
    DisplayProtocolModel model;
    zek::viewer::DescribeDisplayProtocol(dp, &model);
    return model;
  };
  DisplayProtocolModel v1 = read(rows[12].bytes);
  EXPECT_EQ(v1.studies[0].sequences[0].correlations, 1);  // nothing after the working sets was looked at
  DisplayProtocolModel skipped = read(rows[13].bytes);
  EXPECT_EQ(skipped.studies[1].registration, (std::vector<BYTE>{4, 5}));
  EXPECT_TRUE(skipped.studies[0].registration.empty());
  EXPECT_EQ(skipped.studies[0].sequences[0].correlations, 0);
  DisplayProtocolModel twice = read(rows[14].bytes);
  EXPECT_EQ(twice.studies[1].workingSet, (std::vector<BYTE>{7}));
  EXPECT_EQ(twice.studies[0].workingSet, std::nullopt);

  // Arguments.
  CComPtr<IZekDPDisplayProtocol> dp;
  BYTE one = 0;
  EXPECT_EQ(bookmark->DeSerialize(0, &one, &dp), E_INVALIDARG);
  EXPECT_EQ(bookmark->DeSerialize(1, nullptr, &dp), E_INVALIDARG);
  EXPECT_EQ(ErrorDescription(), "Invalid input arguments");
  ULONG size = 1;
  BYTE* buffer = &one;
  EXPECT_EQ(bookmark->Serialize(&size, &buffer, nullptr), E_INVALIDARG);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(buffer, nullptr);
  bookmark.Release();
  source.Release();
  ExpectNothingLeft();
}

TEST_F(BookmarkBuffer, CollectorsReportTheFailingStepAndReleaseEverything) {
  FakeTraceService service;
  CComPtr<IVyKBookmark> bookmark = MakeBookmark();
  DisplayProtocolModel m = TwoStudies();
  m.studies.push_back({77, std::vector<BYTE>{5}, {}, {}});
  struct Row {
    Fault fault;
    HRESULT hr;
    const char* error;  // the raised text Serialize leaves
    const char* trace;  // the line a step traces without raising (null: none checked)
  };
  const char* kGetStudies = "GetDPInfo4Serialize method failed.";
  std::vector<Row> rows = {
      {{Call::GetAddon}, E_FAIL, kGetStudies, "CVyKBookmark::GetStudies: Method GetAddon failed."},
      {{Call::GetAddon, S_OK}, E_FAIL, kGetStudies, "CVyKBookmark::GetStudies: Method GetAddon failed."},
      {{Call::EvaluateAddon}, E_FAIL, kGetStudies,
       "CVyKBookmark::GetStudies: Cannot evaluate anchor study, EvaluateAddon failed."},
      {{Call::AnchorGetObject, S_OK}, E_FAIL, kGetStudies, "CVyKBookmark::GetStudies: Method GetObject failed."},
      {{Call::EnumChildren}, E_FAIL, kGetStudies, "CVyKBookmark::GetStudies: EnumChildren method failed."},
      {{Call::GetAllChildren}, E_FAIL, kGetStudies, "CVyKBookmark::GetStudies: GetAll method failed."},
      {{Call::Evaluate, E_FAIL, 1}, E_FAIL, kGetStudies, "CVyKBookmark::GetStudies: Evaluate method failed."},
      {{Call::ChildGetObject, S_OK, 0}, E_FAIL, kGetStudies, "CVyKBookmark::GetStudies: GetObject method failed."},
      {{Call::GetStudyId, E_ACCESSDENIED, 0}, E_FAIL, kGetStudies, "GetStudyId method failed."},
      {{Call::GetStudyId, E_ACCESSDENIED, 1}, E_FAIL, kGetStudies, "Study's GetStudyId method failed."},
      {{Call::GetWorkingSetAnnotationServer, E_OUTOFMEMORY, 2}, E_FAIL, kGetStudies,
       "GetWorkingSetAnnotationServer method failed."},
      {{Call::SerializeRegistrationInfo, E_ABORT, 1}, E_FAIL, kGetStudies, "SerializeRegistrationInfo() failed."},
      {{Call::AnnotationSerialize, E_UNEXPECTED, 0, 1}, E_UNEXPECTED, "Failed to serialize the working set vector.",
       "Serialization of the working set annotation server for study 12 failed."},
      {{Call::AnnotationSerializeGrows, E_FAIL, 0}, E_FAIL, "Failed to serialize the working set vector.",
       "Two Serialize calls returned different sizes."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.fault.call));
    Traces().Clear();
    CComPtr<IZekDPDisplayProtocol> dp = MakeDp(m, {row.fault});
    ULONG size = 7;
    BYTE* buffer = reinterpret_cast<BYTE*>(&size);
    // The working-set faults strike in the writer, after the sizes were asked.
    HRESULT hr = bookmark->Serialize(&size, &buffer, dp);
    EXPECT_EQ(hr, row.fault.call == Call::AnnotationSerialize ? E_FAIL : row.hr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(ErrorDescription(), row.error);
    if (row.trace) {
      EXPECT_TRUE(Traced(row.trace)) << row.trace;
    }
  }
  bookmark.Release();
  ExpectNothingLeft();
}

TEST_F(BookmarkBuffer, RegistersItsClassAndHoldsTheTraceServiceWhileObjectsLive) {
  const std::u16string key = u"CLSID\\{BE9EBCEB-9936-4C33-89A9-A87F92868BA6}";
  EXPECT_EQ(ReadClassesRootValue(key, nullptr), u"VyKBookmark Class");
  EXPECT_EQ(ReadClassesRootValue(key + u"\\InprocServer32", u"ThreadingModel"), u"Free");
  EXPECT_EQ(ReadClassesRootValue(u"Bookmark.VyKBookmark\\CurVer", nullptr), u"Bookmark.VyKBookmark.1");
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(u"Bookmark.VyKBookmark.1", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_VyKBookmark);

  FakeTraceService service;
  for (int round = 1; round <= 2; ++round) {
    CComPtr<IVyKBookmark> bookmark = MakeBookmark();
    EXPECT_EQ(Traces().created.load(), round);
    CComQIPtr<ISupportErrorInfo> info(bookmark);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(__uuidof(IVyKBookmark)), S_OK);
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IUnknown), S_FALSE);
    EXPECT_EQ(CanUnloadNow(), S_FALSE);
    info.Release();
    bookmark.Release();
    EXPECT_EQ(Traces().destroyed.load(), round);
    EXPECT_EQ(CanUnloadNow(), S_OK);
  }
}
// A protocol may show one study many times; the body's entry for it is read by
// one server, which every showing of the study gets.
TEST_F(BookmarkBuffer, AStudyShownManyTimesGetsTheServerOfItsEntryOnce) {
  DisplayProtocolModel m;
  m.studies.assign(50, {12, std::nullopt, {}, {}});
  m.studies.push_back({40, std::nullopt, {}, {}});
  CComPtr<IZekDPDisplayProtocol> source = MakeDp(m);
  const std::vector<BYTE> block = EngineBlock(source);
  auto head = [&] { return Bytes().u32(2).u32(static_cast<uint32_t>(block.size())).raw(block); };
  const std::vector<BYTE> bare = head().u32(0).u32(0).b;
  const std::vector<BYTE> withEntry = head().u32(1).i32(4 + 3).i32(12).ws({1, 2, 3}).u32(1).i32(12).i32(1).raw({9}).b;
  CComPtr<IVyKBookmark> bookmark = MakeBookmark();
  auto liveAfterReading = [&](std::vector<BYTE> bytes, DisplayProtocolModel* model) {
    CComPtr<IZekDPDisplayProtocol> dp;
    EXPECT_EQ(bookmark->DeSerialize(static_cast<ULONG>(bytes.size()), bytes.data(), &dp), S_OK);
    const long live = zek::viewer::LiveViewerObjects();
    EXPECT_TRUE(zek::viewer::DescribeDisplayProtocol(dp, model));
    return live;
  };
  DisplayProtocolModel without, with;
  const long servers = liveAfterReading(withEntry, &with) - liveAfterReading(bare, &without);
  EXPECT_EQ(servers, 1);
  for (size_t i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(with.studies[i].workingSet, (std::vector<BYTE>{1, 2, 3}));
    // Registration goes to where the protocol first shows the study, as before.
    EXPECT_EQ(with.studies[i].registration, i == 0 ? std::vector<BYTE>{9} : std::vector<BYTE>{});
  }
  EXPECT_EQ(with.studies[50].workingSet, std::nullopt);
  bookmark.Release();
  source.Release();
  ExpectNothingLeft();
}

// The writer holds to the reader's bounds: a body the reader would refuse is
// never written (it could not be opened again). Studies are counted before any
// child is evaluated (a fault there is never reached).
TEST_F(BookmarkBuffer, WritesNoBodyItsReaderWouldRefuse) {
  const char* kTooManyStudies = "The display protocol shows more studies than a bookmark can hold.";
  const char* kTooLarge = "The display protocol is larger than a bookmark can hold.";
  // The stand-in's block of one study without sequences is 24 bytes and the layout's units.
  constexpr size_t kUnitsAtTheBound = ((size_t{16} << 20) - 24) / 2;
  struct Row {
    const char* name;
    size_t studies;
    bool workingSets;
    size_t layoutUnits;
    std::vector<Fault> faults;
    const char* error;  // null: written and read back
  };
  const std::vector<Row> rows = {
      {"1024 studies with working sets", 1024, true, 0, {}, nullptr},
      {"1025 studies with working sets", 1025, true, 0, {}, kTooManyStudies},
      {"1025 studies, none evaluated", 1025, false, 0, {{Call::Evaluate, E_FAIL, 0}}, kTooManyStudies},
      {"a block at the bound", 1, false, kUnitsAtTheBound, {}, nullptr},
      {"a block past the bound", 1, false, kUnitsAtTheBound + 1, {}, kTooLarge},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DisplayProtocolModel m;
    m.layout.assign(row.layoutUnits, u'x');
    for (size_t i = 0; i < row.studies; ++i)
      m.studies.push_back({static_cast<LONG>(100 + i),
                           row.workingSets ? std::optional<std::vector<BYTE>>(std::vector<BYTE>{1}) : std::nullopt,
                           {},
                           {}});
    CComPtr<IZekDPDisplayProtocol> dp = MakeDp(m, row.faults);
    CComPtr<IVyKBookmark> bookmark = MakeBookmark();
    ULONG size = 0;
    BYTE* buffer = nullptr;
    const HRESULT written = bookmark->Serialize(&size, &buffer, dp);
    if (row.error) {
      EXPECT_EQ(written, E_INVALIDARG);
      EXPECT_EQ(buffer, nullptr);
      EXPECT_EQ(ErrorDescription(), row.error);
      continue;
    }
    ASSERT_EQ(written, S_OK);
    CComPtr<IZekDPDisplayProtocol> back;
    EXPECT_EQ(bookmark->DeSerialize(size, buffer, &back), S_OK);
    CoTaskMemFree(buffer);
  }
  ExpectNothingLeft();
}

// Each study a protocol shows is evaluated, made and walked, so a body is held
// to the studies a bookmark can show whatever its entries, and its engine block
// to a length before the engine loads it.
TEST_F(BookmarkBuffer, ReadsNoProtocolPastWhatABookmarkCanShow) {
  const char* kTooManyStudies = "The display protocol shows more studies than a bookmark can hold.";
  const char* kTooLarge = "The display protocol is larger than a bookmark can hold.";
  // The stand-in engine's block: a layout of `units`, study 12 shown `showings` times.
  auto body = [](uint32_t showings, uint32_t units, bool registration) {
    Bytes blk;
    blk.raw({'Z', 'K', 'D', 'P'}).u32(1).u32(units).raw(std::vector<BYTE>(size_t{units} * 2, 'x')).u32(showings);
    for (uint32_t i = 0; i < showings; ++i) blk.u32(12).u32(0);
    Bytes b;
    b.u32(2).u32(static_cast<uint32_t>(blk.b.size())).raw(blk.b).u32(0);
    if (registration) return b.u32(1).i32(12).i32(1).raw({7}).b;
    return b.u32(0).b;
  };
  constexpr uint32_t kUnitsAtTheBound = ((uint32_t{16} << 20) - 24) / 2;
  struct Row {
    const char* name;
    std::vector<BYTE> bytes;
    const char* error;  // null: read
  };
  const std::vector<Row> rows = {
      {"1024 showings", body(1024, 0, true), nullptr},
      {"1025 showings", body(1025, 0, false), kTooManyStudies},
      {"1025 showings with a registration", body(1025, 0, true), kTooManyStudies},
      {"a block at the bound", body(1, kUnitsAtTheBound, false), nullptr},
      {"a block past the bound", body(1, kUnitsAtTheBound + 1, false), kTooLarge},
  };
  CComPtr<IVyKBookmark> bookmark = MakeBookmark();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CComPtr<IZekDPDisplayProtocol> dp;
    std::vector<BYTE> exact(row.bytes);
    const HRESULT hr = bookmark->DeSerialize(static_cast<ULONG>(exact.size()), exact.data(), &dp);
    if (row.error) {
      EXPECT_EQ(hr, E_INVALIDARG);
      EXPECT_EQ(dp, nullptr);
      EXPECT_EQ(ErrorDescription(), row.error);
    } else {
      EXPECT_EQ(hr, S_OK);
      EXPECT_NE(dp, nullptr);
    }
  }
  bookmark.Release();
  ExpectNothingLeft();
}

// A body that restores registrations has every sequence and correlation of the
// protocol walked, an object and a call each, while the engine's block holds a
// correlation in no bytes of its own: the walk is held to what a bookmark can
// hold, counted before it is walked, and the writer holds to it too.
TEST_F(BookmarkBuffer, WalksNoMoreSequencesAndCorrelationsThanABookmarkCanHold) {
  const char* kTooMany = "The display protocol holds more sequences and correlations than a bookmark can hold.";
  struct Row {
    const char* name;
    uint32_t sequences, correlations;  // of study 12, each sequence holding as many
    bool registration;
    const char* error;  // null: read (and written)
  };
  // 16,384 sequences of 63 correlations are 2^20 elements.
  const std::vector<Row> rows = {
      {"at the bound", 16384, 63, true, nullptr},
      {"one sequence past it", 16385, 63, true, kTooMany},
      {"past it without registrations: nothing walked", 16385, 63, false, nullptr},
      {"sequences alone past it", (1u << 20) + 1, 0, true, kTooMany},
  };
  CComPtr<IVyKBookmark> bookmark = MakeBookmark();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes blk;
    blk.raw({'Z', 'K', 'D', 'P'}).u32(1).u32(0).u32(1).u32(12).u32(row.sequences);
    for (uint32_t i = 0; i < row.sequences; ++i) blk.u32(row.correlations);
    Bytes body;
    body.u32(2).u32(static_cast<uint32_t>(blk.b.size())).raw(blk.b).u32(0);
    if (row.registration)
      body.u32(1).i32(12).i32(1).raw({7});
    else
      body.u32(0);
    CComPtr<IZekDPDisplayProtocol> dp;
    const HRESULT read = bookmark->DeSerialize(static_cast<ULONG>(body.b.size()), body.b.data(), &dp);
    if (row.error) {
      EXPECT_EQ(read, E_INVALIDARG);
      EXPECT_EQ(dp, nullptr);
      EXPECT_EQ(ErrorDescription(), row.error);
    } else {
      EXPECT_EQ(read, S_OK);
      EXPECT_NE(dp, nullptr);
    }
    dp.Release();

    // The same protocol, live, written.
    if (row.correlations == 0) continue;
    DisplayProtocolModel m;
    m.studies = {{12, std::nullopt, row.registration ? std::vector<BYTE>{7} : std::vector<BYTE>{}, {}}};
    m.studies[0].sequences.assign(row.sequences, {static_cast<int>(row.correlations)});
    CComPtr<IZekDPDisplayProtocol> live = MakeDp(m);
    ULONG size = 0;
    BYTE* buffer = nullptr;
    const HRESULT written = bookmark->Serialize(&size, &buffer, live);
    if (row.error) {
      EXPECT_EQ(written, E_INVALIDARG);
      EXPECT_EQ(buffer, nullptr);
      EXPECT_EQ(ErrorDescription(), row.error);
      continue;
    }
    ASSERT_EQ(written, S_OK);
    CComPtr<IZekDPDisplayProtocol> back;
    EXPECT_EQ(bookmark->DeSerialize(size, buffer, &back), S_OK);
    CoTaskMemFree(buffer);
  }
  bookmark.Release();
  ExpectNothingLeft();
}
