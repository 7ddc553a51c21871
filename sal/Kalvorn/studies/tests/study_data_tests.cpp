// Bulk data of a study through the transfer stand-in, and the study's data cache.
#include <Kalvorn/ResourceAccessor.h>
#include <Kalvorn/testing/SessionMocks.h>

#include <dlfcn.h>
#include <win32/mediafile.h>
#include <stdlib.h>
#include <unistd.h>
#include <zek/testing/com_alloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "studies_fixture.h"

using ::testing::_;
using ::testing::AllOf;
using ::testing::DoAll;
using ::testing::Field;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;

namespace {

BSTR Name(const char16_t* text) { return ::SysAllocString(text); }

std::string Bytes(const BYTE* data, ULONG size) { return std::string(reinterpret_cast<const char*>(data), size); }

// The transfer stand-in, registered in the test registry and loaded for good.
bool TransferRegistered() {
  static bool registered = [] {
    void* lib = dlopen(ZEK_TRANSFER_PATH, RTLD_NOW | RTLD_LOCAL);
    return lib != nullptr && reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer"))() == S_OK;
  }();
  return registered;
}

GUID Guid(unsigned n) {
  GUID g{};
  g.Data1 = 0xB00C0000u + n;
  g.Data4[7] = 1;
  return g;
}

// A session whose end can be followed through its events, as the server's own
// sessions: those advised are let go when it is destroyed.
class ATL_NO_VTABLE FollowedSession : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                      public IVyKSalSession,
                                      public ATL::IConnectionPointContainerImpl<FollowedSession>,
                                      public ATL::IConnectionPointImpl<FollowedSession, &IID_IVyKSalSessionEvents> {
 public:
  BEGIN_COM_MAP(FollowedSession)
  COM_INTERFACE_ENTRY(IVyKSalSession)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(FollowedSession)
  CONNECTION_POINT_ENTRY(IID_IVyKSalSessionEvents)
  END_CONNECTION_POINT_MAP()

  STDMETHOD(GetSessionUser)(IVyKSalUser**) override { return E_NOTIMPL; }
  STDMETHOD(GetSessionType)(LONG*) override { return E_NOTIMPL; }

  static ATL::CComPtr<IVyKSalSession> Make() {
    ATL::CComObject<FollowedSession>* p = nullptr;
    EXPECT_EQ(S_OK, ATL::CComObject<FollowedSession>::CreateInstance(&p));
    return ATL::CComPtr<IVyKSalSession>(p);
  }
};

class StudyDataTest : public StudiesTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TransferRegistered());
    StudiesTest::SetUp();
    // The test's session can be followed to its end, as the server's own.
    events = FollowedSession::Make();
    ATL::CComQIPtr<IConnectionPointContainer> container(events);
    me.Also(container.p);
    // Each kind of file has its own place, as a back end would name it.
    ON_CALL(server.pacs, GetFileName(kStudy, _, _)).WillByDefault(Invoke([](LONG, tagEKalvornFileType type, tagBSFileExInfo* f) {
      const char16_t* names[] = {u"", u"bk/mark.bin", u"sp/annotation.xml", u"sp/style.xml", u"sp/presentation.xml"};
      SET_TEXT(f->sFilePath_, names[type >= 1 && type <= 4 ? type : 0]);
      return S_OK;
    }));
    study = Study();
  }
  void TearDown() override {
    study.Release();
    events.Release();  // the session ends: what was kept for it goes
    StudiesTest::TearDown();
  }
  tagBookmarkAttributes Bookmark(unsigned n, const char16_t* file = nullptr) {
    tagBookmarkAttributes b{};
    b.basicAttrib_.id_ = Guid(n);
    b.exAttrib_.bkFileName_ = const_cast<BSTR>(file);
    return b;
  }
  std::string Read(const tagBookmarkAttributes& b, HRESULT expected = S_OK) {
    BYTE* data = nullptr;
    ULONG size = 0;
    EXPECT_EQ(expected, study->GetBookmarkData(me.Session(), b, &data, &size));
    std::string bytes = data ? Bytes(data, size) : std::string("<none>");
    ::CoTaskMemFree(data);
    return bytes;
  }

  NiceMock<MockSalUser> user{42};
  NiceMock<MockSalSession> me{&user};
  ATL::CComPtr<IVyKSalSession> events;
  ATL::CComPtr<IVyKSalStudy> study;
};

}  // namespace

TEST(DataCache, ItemsByExactNameLatestBytesWin) {
  CVyKDataCache cache;
  const BYTE first[] = {1, 2, 3}, second[] = {9};
  EXPECT_EQ(S_OK, cache.AddItemToCache(Name(u"{AB}"), first, 3, 1));
  EXPECT_EQ(S_OK, cache.AddItemToCache(Name(u"{ab}"), second, 1, 1));  // another name
  BYTE* data = nullptr;
  ULONG size = 0;
  EXPECT_EQ(S_OK, cache.GetItemFromCache(Name(u"{AB}"), &data, &size));
  EXPECT_EQ(std::string("\1\2\3", 3), Bytes(data, size));
  ::CoTaskMemFree(data);
  EXPECT_EQ(S_OK, cache.AddItemToCache(Name(u"{AB}"), second, 1, 1));
  EXPECT_EQ(S_OK, cache.GetItemFromCache(Name(u"{AB}"), &data, &size));
  EXPECT_EQ(std::string("\x09"), Bytes(data, size));
  ::CoTaskMemFree(data);
  // A replacement whose buffer cannot be had leaves the item whole.
  {
    zek::testing::ComAllocFailureScope scope;
    zek::testing::FailNthComAlloc(1, zek::testing::kTaskAlloc);
    EXPECT_EQ(E_OUTOFMEMORY, cache.AddItemToCache(Name(u"{AB}"), first, 3, 1));
  }
  EXPECT_EQ(S_OK, cache.GetItemFromCache(Name(u"{AB}"), &data, &size));
  EXPECT_EQ(std::string("\x09"), Bytes(data, size));
  ::CoTaskMemFree(data);
  data = reinterpret_cast<BYTE*>(&size);
  EXPECT_EQ(S_FALSE, cache.GetItemFromCache(Name(u"{CD}"), &data, &size));
  EXPECT_EQ(nullptr, data);
  EXPECT_EQ(0u, size);
  EXPECT_EQ(E_POINTER, cache.GetItemFromCache(Name(u"{AB}"), nullptr, &size));
}

TEST_F(StudyDataTest, MappingWindows) {
  ATL::CComPtr<IVyKSTResourceFactory> factory;
  ASSERT_EQ(S_OK, ::CoGetClassObject(__uuidof(VyKSTResource), 0x17, nullptr, __uuidof(IVyKSTResourceFactory),
                                     reinterpret_cast<void**>(&factory)));
  ATL::CComPtr<IVyKSTResource> resource;
  ASSERT_EQ(S_OK, factory->GetSTResource(__uuidof(IVyKSTResource), reinterpret_cast<IUnknown**>(&resource), 1,
                                         u"window", 3 * 4096, 0));
  VyKST::CVyKSTResourceAccessor accessor(resource);
  tagVyKSTMappingInfo info = VyKST::NewMappingInfo();
  ULONGLONG size = 0, offset = 0;
  EXPECT_EQ(nullptr, accessor.GetWriteBuffer(&info, &size, &offset));  // nothing allocated yet
  EXPECT_EQ(std::u16string(u"Unable to get file mapping from resource."), accessor.Failure());
  ASSERT_EQ(S_OK, resource->Allocate(3 * 4096));
  struct Row {
    ULONGLONG size, offset, sizeAfter, offsetAfter;
    bool mapped;
  } rows[] = {
      {0, ~0ULL, 3 * 4096, 0, true},          // -1: the default offset; 0: the rest
      {0, 4096, 2 * 4096, 4096, true},
      {4096, 2 * 4096, 4096, 2 * 4096, true},
      {4097, 2 * 4096, 4097, 2 * 4096, false},  // past the end
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.offset);
    info = VyKST::NewMappingInfo();
    size = row.size;
    offset = row.offset;
    BYTE* window = accessor.GetWriteBuffer(&info, &size, &offset);
    EXPECT_EQ(row.mapped, window != nullptr);
    EXPECT_EQ(row.sizeAfter, size);
    EXPECT_EQ(row.offsetAfter, offset);
    EXPECT_EQ(3u * 4096, info.resourceSize_);
    if (window) window[size - 1] = 7;  // the whole window is writable
  }
  EXPECT_EQ(std::u16string(u"Unable to get the resource buffer. The allocated resource buffer is too small to fit the "
                           u"requested size-offset combination."),
            accessor.Failure());
}

TEST_F(StudyDataTest, BookmarkBodiesReadBackFromTheCacheThenFromTheComponent) {
  const BYTE body[] = "bookmark body";
  EXPECT_CALL(server.pacs, AddBookmark(kStudy, Field(&tagBookmarkAttributes::exAttrib_,
                                                     Field(&tagBookmarkExAttributes::bkFileName_, _))))
      .WillOnce(Invoke([](LONG, tagBookmarkAttributes b) {
        EXPECT_EQ("bk/mark.bin", Narrow(b.exAttrib_.bkFileName_));
        return S_OK;
      }));
  EXPECT_EQ(S_OK, study->AddBookmarkWithData(me.Session(), Bookmark(1), const_cast<BYTE*>(body), sizeof body));
  // Whatever file the caller names, the body stored in this process answers.
  EXPECT_EQ(Bytes(body, sizeof body), Read(Bookmark(1, u"no/such/file")));
  // Also once the study object is made again, from the component (kept by
  // study and bookmark, not by the file's name).
  study.Release();
  study = Study();
  EXPECT_EQ(Bytes(body, sizeof body), Read(Bookmark(1, u"bk/mark.bin")));
  // Another bookmark of the same file has no body: never the first one's.
  EXPECT_EQ("<none>", Read(Bookmark(2, u"bk/mark.bin"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
  // A file neither kept nor on the medium.
  EXPECT_EQ("<none>", Read(Bookmark(3, u"missing.bin"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
  EXPECT_EQ("Failed Transfer Resource missing.bin. Call to TransferResource failed 80070002.", TakeMessage());

  // A medium file, whatever its case; a name leaving the data folder is refused.
  std::string folder = MakeTestFolder("medium");
  std::filesystem::create_directories(folder + "/BK");
  std::ofstream(folder + "/BK/Disc.BIN") << "from the disc";
  std::ofstream(folder + "/../outside.bin") << "secret";
  setenv("ZEK_HOOK_DATA_PATH", folder.c_str(), 1);
  EXPECT_EQ("from the disc", Read(Bookmark(4, u"bk/disc.bin")));
  EXPECT_EQ("<none>", Read(Bookmark(5, u"../outside.bin"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
  // Nor through a folder of the medium that is a link out of it.
  ASSERT_EQ(0, ::symlink((folder + "/..").c_str(), (folder + "/BK/up").c_str()));
  EXPECT_EQ("<none>", Read(Bookmark(7, u"bk/up/outside.bin"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
  EXPECT_EQ("<none>", Read(Bookmark(8, (u"" + zek::Utf8ToUtf16(folder) + u"/BK/up/outside.bin").c_str()),
                           HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
  unsetenv("ZEK_HOOK_DATA_PATH");

  // Not initialised or invalidated: nothing is sent.
  EXPECT_EQ(S_OK, Object(study)->InvalidateStudy(false));
  EXPECT_EQ(S_FALSE, study->AddBookmarkWithData(me.Session(), Bookmark(6), const_cast<BYTE*>(body), sizeof body));
}

// A back end that names no file for a bookmark (the disc's): the stored
// attributes are named "::cached::" and the study id, which the bookmark kit
// reads back, and the body is kept in this process for that bookmark alone.
TEST_F(StudyDataTest, ABookmarkWithoutAFileIsKeptInThisProcessUnderItsStudy) {
  ON_CALL(server.pacs, GetFileName(kStudy, eSalBookmark, _)).WillByDefault(Invoke([](LONG, tagEKalvornFileType, tagBSFileExInfo* f) {
    SET_TEXT(f->sFilePath_, u"");
    return S_OK;
  }));
  std::string stored;
  EXPECT_CALL(server.pacs, AddBookmark(kStudy, _)).WillRepeatedly(Invoke([&](LONG, tagBookmarkAttributes b) {
    stored = Narrow(b.exAttrib_.bkFileName_);
    return S_OK;
  }));
  std::string body = "kept here";
  ASSERT_EQ(S_OK, study->AddBookmarkWithData(me.Session(), Bookmark(70), reinterpret_cast<BYTE*>(body.data()),
                                             static_cast<ULONG>(body.size())));
  EXPECT_EQ("::cached::101", stored);
  study.Release();
  study = Study();
  EXPECT_EQ(body, Read(Bookmark(70, u"::cached::101")));
  EXPECT_EQ("<none>", Read(Bookmark(71, u"::cached::101"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
  // A bookmark without an id is refused: its key would be every such bookmark's.
  EXPECT_EQ(E_INVALIDARG, study->AddBookmarkWithData(me.Session(), tagBookmarkAttributes{},
                                                     reinterpret_cast<BYTE*>(body.data()), 1));
}

// A medium file past the transfer's 256 MiB cap is refused whole, not handed
// out cut as a success; bodies read from the medium are cached only within the
// process's budget, and past it each caller still gets the whole body.
TEST_F(StudyDataTest, MediumFilesPastTheCapAreRefusedAndReadBodiesStayWithinABudget) {
  std::string folder = MakeTestFolder("capped");
  const off_t cap = off_t{256} << 20;
  const off_t body = off_t{20} << 20;
  std::ofstream(folder + "/big.bin") << "head";
  ASSERT_EQ(0, ::truncate((folder + "/big.bin").c_str(), cap + 10));  // sparse: nothing real is written
  std::ofstream(folder + "/body.bin") << "body";
  ASSERT_EQ(0, ::truncate((folder + "/body.bin").c_str(), body));
  setenv("ZEK_HOOK_DATA_PATH", folder.c_str(), 1);
  const std::string cut = Read(Bookmark(60, u"big.bin"), HRESULT_FROM_WIN32(223));  // ERROR_FILE_TOO_LARGE
  EXPECT_EQ(6u, cut.size());
  EXPECT_TRUE(cut == "<none>");  // not printed: a cut body would fill the log
  const uint64_t before = CVyKDataCache::ReadItemBytesKept();
  ASSERT_LE(before + body, CVyKDataCache::kReadItemBudgetBytes);
  for (unsigned n = 61; n < 64; ++n) {
    const std::string bytes = Read(Bookmark(n, u"body.bin"));
    EXPECT_EQ(static_cast<size_t>(body), bytes.size()) << n;
    EXPECT_EQ("body", bytes.substr(0, 4)) << n;
    EXPECT_LE(CVyKDataCache::ReadItemBytesKept(), CVyKDataCache::kReadItemBudgetBytes) << n;
  }
  // The first body only (with its entry).
  EXPECT_LE(before + body, CVyKDataCache::ReadItemBytesKept());
  EXPECT_GT(before + 2 * body, CVyKDataCache::ReadItemBytesKept());
  ASSERT_TRUE(std::filesystem::remove(folder + "/body.bin"));
  EXPECT_EQ(static_cast<size_t>(body), Read(Bookmark(61, u"body.bin")).size());  // from the cache
  unsetenv("ZEK_HOOK_DATA_PATH");
  study.Release();
  EXPECT_EQ(before, CVyKDataCache::ReadItemBytesKept());  // a study that goes takes its bodies along
}

TEST_F(StudyDataTest, PresentationFilesByChangeStatus) {
  const BYTE bytes[] = {1, 2, 3};
  BYTE* data = const_cast<BYTE*>(bytes);
  struct Row {
    eSpChangeStatus change;
    bool annotation, style;
    HRESULT result;
    const char* annotationOut;
    const char* styleOut;
    const char* message;
  } rows[] = {
      {eSpChangeNone, false, false, S_OK, "<null>", "<null>", ""},
      {eSpChangeStyle, true, true, S_OK, "sp/annotation.xml", "sp/style.xml", ""},  // annotation saved too
      {eSpChangeAnnotation, false, false, E_INVALIDARG, "<null>", "<null>", "Input parameter for AnnotationData null"},
      {eSpChangeAnnotationStyle, true, false, E_INVALIDARG, "<null>", "<null>", "Input parameter for StyleData null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.change);
    tagStudyPresentationInfo info{};
    info.identifyingAttributes_.id_ = Guid(30);
    info.identifyingAttributes_.changeStatus_ = row.change;
    if (FAILED(row.result)) {
      EXPECT_CALL(server.pacs, AddStudyPresentation(_, _)).Times(0);
    }
    if (SUCCEEDED(row.result))
      EXPECT_CALL(server.pacs, AddStudyPresentation(kStudy, _)).WillOnce(Invoke([&](LONG, tagStudyPresentationInfo given) {
          EXPECT_EQ("sp/presentation.xml", Narrow(given.fileInfo_.StudyPresentationFileName_));
          EXPECT_EQ(row.annotationOut, Narrow(given.fileInfo_.annotationFileName_));
          return S_OK;
        }));
    BSTR annotation = nullptr, style = nullptr, presentation = nullptr;
    EXPECT_EQ(row.result, study->AddStudyPresentationWithData(me.Session(), info, row.annotation ? data : nullptr, 3,
                                                              row.style ? data : nullptr, 3, data, 3, &annotation,
                                                              &style, &presentation));
    EXPECT_EQ(row.annotationOut, Narrow(annotation));
    EXPECT_EQ(row.styleOut, Narrow(style));
    EXPECT_EQ(SUCCEEDED(row.result) ? "sp/presentation.xml" : "<null>", Narrow(presentation));
    for (BSTR b : {annotation, style, presentation}) ::SysFreeString(b);
    if (FAILED(row.result)) {
      EXPECT_EQ(row.message, TakeMessage());
    }
    ::testing::Mock::VerifyAndClearExpectations(&server.pacs);
  }
}

// The transfer's sync session, running `landed` once right after a read's
// transfer: what another client does between the medium read and the cache fill.
class LandingSync : public IVyKSTSyncSession, public IClassFactory {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (riid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
    } else if (riid == IID_IUnknown || riid == __uuidof(IVyKSTSyncSession)) {
      *out = static_cast<IVyKSTSyncSession*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }  // lives on the test's stack
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(CreateInstance)(IUnknown*, REFIID riid, void** out) override { return QueryInterface(riid, out); }
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }
  STDMETHOD(SyncTransfer)(IUnknown* assistant) override { return real->SyncTransfer(assistant); }
  STDMETHOD(TransferResource)(IUnknown* resource, IVyKSalSession* session) override {
    HRESULT hr = real->TransferResource(resource, session);
    if (auto then = std::exchange(landed, nullptr)) then();
    return hr;
  }
  ATL::CComPtr<IVyKSTSyncSession> real;
  std::function<void()> landed;
};

// A body stored while another read of the same bookmark was on the medium is
// the one the cache keeps: the read's older body never replaces it, also when
// the budget of read bodies has no room left.
TEST_F(StudyDataTest, ABodyStoredDuringAReadOutlivesTheOlderBodyRead) {
  std::string folder = MakeTestFolder("landing");
  std::filesystem::create_directories(folder + "/bk");
  std::ofstream(folder + "/bk/mark.bin") << "old body";
  setenv("ZEK_HOOK_DATA_PATH", folder.c_str(), 1);
  LandingSync sync;
  ASSERT_EQ(S_OK, ::CoCreateInstance(__uuidof(VyKSTSyncSession), nullptr, CLSCTX_INPROC_SERVER,
                                     __uuidof(IVyKSTSyncSession), reinterpret_cast<void**>(&sync.real)));
  DWORD cookie = 0;
  ASSERT_EQ(S_OK, ::CoRegisterClassObject(__uuidof(VyKSTSyncSession), static_cast<IClassFactory*>(&sync),
                                          CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie));
  std::string body = "new body";
  sync.landed = [&] {
    EXPECT_EQ(S_OK, study->AddBookmarkWithData(me.Session(), Bookmark(9), reinterpret_cast<BYTE*>(body.data()),
                                               static_cast<ULONG>(body.size())));
  };
  EXPECT_EQ("new body", Read(Bookmark(9, u"bk/mark.bin")));
  EXPECT_EQ("new body", Read(Bookmark(9, u"bk/mark.bin")));
  ::CoRevokeClassObject(cookie);
  unsetenv("ZEK_HOOK_DATA_PATH");

  // The cache itself, with the process's budget for read bodies full.
  CVyKDataCache filler, cache;
  const BYTE stored[] = {'n'}, read[] = {'o'};
  ATL::CComBSTR fill(u"{FILL}");
  std::vector<BYTE> rest(CVyKDataCache::kReadItemBudgetBytes - CVyKDataCache::ReadItemBytesKept() -
                         CVyKDataCache::ReadItemCost(fill, 0));
  ASSERT_EQ(S_OK, filler.KeepReadItem(Name(u"{FILL}"), rest.data(), static_cast<ULONG>(rest.size())));
  ASSERT_EQ(S_OK, cache.AddItemToCache(Name(u"{X}"), stored, 1, 1));
  EXPECT_EQ(S_OK, cache.KeepReadItem(Name(u"{X}"), read, 1));  // the cache holds the stored one
  EXPECT_EQ(S_FALSE, cache.KeepReadItem(Name(u"{Y}"), read, 1));  // no room, nothing held
  BYTE* data = nullptr;
  ULONG size = 0;
  EXPECT_EQ(S_OK, cache.GetItemFromCache(Name(u"{X}"), &data, &size));
  EXPECT_EQ("n", Bytes(data, size));
  ::CoTaskMemFree(data);
}

TEST_F(StudyDataTest, SequenceOrderBodies) {
  const BYTE body[] = "order";
  tagSeqOrderDescriptor descriptor{};
  descriptor.cacheId_ = Guid(40);
  EXPECT_EQ(E_FAIL, study->SaveSeqOrderWithData(me.Session(), descriptor, const_cast<BYTE*>(body), sizeof body));
  EXPECT_EQ("Filename for sequence order is null.", TakeMessage());
  EXPECT_EQ(E_INVALIDARG, study->SaveSeqOrderWithData(me.Session(), descriptor, const_cast<BYTE*>(body), 0));
  descriptor.pwsFileName_ = const_cast<WCHAR*>(u"seq/order.bin");
  EXPECT_EQ(S_OK, study->SaveSeqOrderWithData(me.Session(), descriptor, const_cast<BYTE*>(body), sizeof body));
  // A bookmark of the same GUID is another item: it never reads the order.
  EXPECT_EQ("<none>", Read(Bookmark(40, u"elsewhere"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
  // An order without an id would be kept under every such order's key.
  descriptor.cacheId_ = GUID_NULL;
  EXPECT_EQ(E_INVALIDARG, study->SaveSeqOrderWithData(me.Session(), descriptor, const_cast<BYTE*>(body), sizeof body));
}

// Bodies clients store stay in the server for its life: the data cache and the
// transfer component each hold them within one budget for the process, and a
// store past it is refused with a clear error and keeps nothing.
TEST_F(StudyDataTest, StoredBodiesStayWithinTheirBudgets) {
  // Each body is charged its entry too: its name twice (a GUID's 38 units, a
  // sequence order's 47) and 96 bytes of node.
  constexpr uint64_t kBookmarkCost = 20000 + 2 * 76 + 96, kOrderCost = 4000 + 2 * 94 + 96;
  zek::SetFileCapsForTesting(64 << 10);
  std::string body(20000, 'b');
  auto add = [&](unsigned n) {
    return study->AddBookmarkWithData(me.Session(), Bookmark(n), reinterpret_cast<BYTE*>(body.data()),
                                      static_cast<ULONG>(body.size()));
  };
  EXPECT_CALL(server.pacs, AddBookmark(kStudy, _)).WillRepeatedly(Return(S_OK));
  for (unsigned n = 1; n <= 3; ++n) EXPECT_EQ(S_OK, add(n));
  EXPECT_EQ(E_OUTOFMEMORY, add(4));  // 80,000 bytes stored would pass 64 KiB
  EXPECT_EQ(3u * kBookmarkCost, CVyKDataCache::StoredItemBytesKept());
  EXPECT_EQ(body, Read(Bookmark(3)));

  // The transfer component's own budget: presentations, which it alone
  // keeps, fill it before the cache's (which has 70,328 bytes of room left).
  zek::SetFileCapsForTesting(128 << 10);
  std::string small(4000, 's');
  EXPECT_CALL(server.pacs, AddStudyPresentation(kStudy, _)).WillRepeatedly(Return(S_OK));
  for (unsigned n = 0; n < 8; ++n) {
    tagStudyPresentationInfo info{};
    info.identifyingAttributes_.id_ = Guid(90 + n);
    BSTR files[3] = {};
    EXPECT_EQ(S_OK, study->AddStudyPresentationWithData(me.Session(), info, nullptr, 0, nullptr, 0,
                                                        reinterpret_cast<BYTE*>(small.data()), LONG(small.size()),
                                                        &files[0], &files[1], &files[2]));
    for (BSTR f : files) ::SysFreeString(f);
  }
  std::vector<HRESULT> results;
  std::string refusal;
  for (unsigned n = 0; n < 20; ++n) {
    tagSeqOrderDescriptor descriptor{};
    descriptor.cacheId_ = Guid(60 + n);
    descriptor.pwsFileName_ = const_cast<WCHAR*>(u"seq/order.bin");
    results.push_back(study->SaveSeqOrderWithData(me.Session(), descriptor, reinterpret_cast<BYTE*>(small.data()),
                                                  static_cast<ULONG>(small.size())));
    if (FAILED(results.back()) && refusal.empty()) refusal = TakeMessage();
  }
  zek::SetFileCapsForTesting(0);
  const auto stored = std::count(results.begin(), results.end(), S_OK);
  EXPECT_GE(stored, 5) << ::testing::PrintToString(results);
  EXPECT_LT(stored, 17) << "the component's budget never refused";
  EXPECT_TRUE(std::is_partitioned(results.begin(), results.end(), [](HRESULT hr) { return hr == S_OK; }));
  // Refused by the component (the cache had room for more): the upload fails.
  EXPECT_EQ(results.back(), E_FAIL) << refusal;
  EXPECT_TRUE(CVyKDataCache::HasRoomForStored(small.size()));
  EXPECT_EQ(3u * kBookmarkCost + uint64_t(stored) * kOrderCost, CVyKDataCache::StoredItemBytesKept());
}

// Many small bodies under new ids: each is charged its entry, so they fill
// the budget of stored bodies long before their bytes would.
TEST_F(StudyDataTest, SmallStoredBodiesAreChargedTheirEntries) {
  EXPECT_CALL(server.pacs, AddBookmark(kStudy, _)).WillRepeatedly(Return(S_OK));
  const uint64_t before = CVyKDataCache::StoredItemBytesKept();
  ASSERT_LT(before, uint64_t(16) << 10);
  zek::SetFileCapsForTesting(64 << 10);
  BYTE one = 1;
  std::vector<HRESULT> results;
  for (unsigned n = 0; n < 400; ++n) results.push_back(study->AddBookmarkWithData(me.Session(), Bookmark(500 + n), &one, 1));
  zek::SetFileCapsForTesting(0);
  const auto stored = std::count(results.begin(), results.end(), S_OK);
  // 249 bytes a body (1 + a GUID's name twice + 96): the check before the
  // upload asks room for 1 + 352 (a name of 64 units), the rest is refused.
  EXPECT_EQ(uint64_t(stored), ((uint64_t(64) << 10) - before - 353) / 249 + 1);
  EXPECT_TRUE(std::is_partitioned(results.begin(), results.end(), [](HRESULT hr) { return hr == S_OK; }));
  EXPECT_EQ(results.back(), E_OUTOFMEMORY);
  EXPECT_LE(CVyKDataCache::StoredItemBytesKept(), uint64_t(64) << 10);
}

// A body stored again under its id replaces the one stored before: the room
// that one gives back counts, in the check before the upload as in the
// transfer component's, and a new id still finds the budget full.
class StoredAgainTest : public StudyDataTest {
 protected:
  using Store = std::function<HRESULT(unsigned id, std::string& body)>;
  // `cost`: what one body of 40,000 bytes takes of the budget with its entry.
  void StoreTwiceNearTheBudget(const Store& store, uint64_t cost) {
    const uint64_t before = CVyKDataCache::StoredItemBytesKept();
    ASSERT_LT(before, uint64_t(16) << 10);
    std::string first(40000, 'a'), second(40000, 'b');
    zek::SetFileCapsForTesting(64 << 10);
    EXPECT_EQ(S_OK, store(700, first));
    EXPECT_EQ(S_OK, store(700, second)) << TakeMessage();
    EXPECT_EQ(before + cost, CVyKDataCache::StoredItemBytesKept());
    EXPECT_EQ(E_OUTOFMEMORY, store(701, first));
    EXPECT_EQ(before + cost, CVyKDataCache::StoredItemBytesKept());
    zek::SetFileCapsForTesting(0);
  }
};

TEST_F(StoredAgainTest, ABookmarkStoredAgainGetsTheRoomOfTheBodyItReplaces) {
  EXPECT_CALL(server.pacs, AddBookmark(kStudy, _)).WillRepeatedly(Return(S_OK));
  StoreTwiceNearTheBudget(
      [&](unsigned id, std::string& body) {
        return study->AddBookmarkWithData(me.Session(), Bookmark(id), reinterpret_cast<BYTE*>(body.data()),
                                          static_cast<ULONG>(body.size()));
      },
      40000 + 2 * 76 + 96);
  EXPECT_EQ(std::string(40000, 'b'), Read(Bookmark(700)));
}

TEST_F(StoredAgainTest, ASequenceOrderStoredAgainGetsTheRoomOfTheBodyItReplaces) {
  StoreTwiceNearTheBudget(
      [&](unsigned id, std::string& body) {
        tagSeqOrderDescriptor descriptor{};
        descriptor.cacheId_ = Guid(id);
        descriptor.pwsFileName_ = const_cast<WCHAR*>(u"seq/order.bin");
        return study->SaveSeqOrderWithData(me.Session(), descriptor, reinterpret_cast<BYTE*>(body.data()),
                                           static_cast<ULONG>(body.size()));
      },
      40000 + 2 * 94 + 96);
}

// A client of the transfer component: stores bytes under a name for a
// session, and reads what is stored under a name.
struct TransferClient {
  ATL::CComPtr<IVyKSTResourceFactory> factory;
  TransferClient() {
    EXPECT_EQ(S_OK, ::CoGetClassObject(__uuidof(VyKSTResource), CLSCTX_INPROC_SERVER, nullptr,
                                       __uuidof(IVyKSTResourceFactory), reinterpret_cast<void**>(&factory)));
  }
  ATL::CComPtr<IVyKSTResource> Resource(LONG mode, const std::u16string& name, const std::string& bytes) {
    ATL::CComPtr<IVyKSTResource> resource;
    EXPECT_EQ(S_OK, factory->GetSTResource(__uuidof(IVyKSTResource), reinterpret_cast<IUnknown**>(&resource), mode,
                                           reinterpret_cast<LPCWSTR>(name.c_str()), bytes.size(), 0));
    if (!resource || bytes.empty()) return resource;
    EXPECT_EQ(S_OK, resource->Allocate(bytes.size()));
    HANDLE mapping = nullptr;
    tagVyKSTMappingInfo info{};
    EXPECT_EQ(S_OK, resource->GetFileMapping(&mapping, &info, 0));
    void* view = ::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, bytes.size());
    EXPECT_NE(nullptr, view);
    if (view) std::memcpy(view, bytes.data(), bytes.size());
    ::UnmapViewOfFile(view);
    ::CloseHandle(mapping);
    return resource;
  }
  static ATL::CComPtr<IVyKSTSyncSession> Sync() {
    ATL::CComPtr<IVyKSTSyncSession> sync;
    EXPECT_EQ(S_OK, ::CoCreateInstance(__uuidof(VyKSTSyncSession), nullptr, CLSCTX_INPROC_SERVER,
                                       __uuidof(IVyKSTSyncSession), reinterpret_cast<void**>(&sync)));
    return sync;
  }
  // Through TransferResource, or through an assistant that names the session.
  HRESULT Store(const std::u16string& name, const std::string& bytes, IVyKSalSession* session, bool assisted,
                IVyKSTSyncSession* sync = nullptr) {
    ATL::CComPtr<IVyKSTSyncSession> own = sync ? ATL::CComPtr<IVyKSTSyncSession>(sync) : Sync();
    ATL::CComPtr<IVyKSTResource> resource = Resource(1, name, bytes);
    if (!assisted) return own->TransferResource(resource, session);
    ATL::CComPtr<IVyKSTAssistant> assistant;
    EXPECT_EQ(S_OK, ::CoCreateInstance(__uuidof(VyKSTAssistant), nullptr, CLSCTX_INPROC_SERVER,
                                       __uuidof(IVyKSTAssistant), reinterpret_cast<void**>(&assistant)));
    EXPECT_EQ(S_OK, assistant->AddResource(resource, 0, 0, 0));
    EXPECT_EQ(S_OK, assistant->SetSession(session, 0));
    return own->SyncTransfer(assistant);
  }
  // The bytes stored under the name, or the failure as text.
  std::string Fetch(const std::u16string& name, IVyKSalSession* session) {
    ATL::CComPtr<IVyKSTResource> resource = Resource(0, name, "");
    HRESULT hr = Sync()->TransferResource(resource, session);
    if (FAILED(hr)) return "failed " + std::to_string(static_cast<unsigned>(hr));
    HANDLE mapping = nullptr;
    tagVyKSTMappingInfo info{};
    EXPECT_EQ(S_OK, resource->GetFileMapping(&mapping, &info, 0));
    const void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(info.resourceSize_));
    std::string bytes(static_cast<const char*>(view), static_cast<size_t>(info.resourceSize_));
    ::UnmapViewOfFile(view);
    ::CloseHandle(mapping);
    return bytes;
  }
};

// What the transfer component keeps for a session leaves when that session
// ends (for a session it cannot follow: when the transfer session that carried
// it goes), so that over a server's life stores adding up to many times its
// budget keep succeeding; within one session, past the budget, a store is
// refused for want of the component's quota, not as a full disc.
TEST_F(StudyDataTest, TheTransferComponentGivesBackWhatASessionKeptWhenItEnds) {
  zek::SetFileCapsForTesting(64 << 10);
  const std::string body(20000, 'k');
  const std::string notFound = "failed " + std::to_string(static_cast<unsigned>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
  TransferClient client;
  // What a read answers, short: the body, or the failure.
  auto fetch = [&](const std::u16string& name, IVyKSalSession* session) {
    std::string got = client.Fetch(name, session);
    return got == body ? std::string("the body") : got.substr(0, 40);
  };
  NiceMock<MockSalSession> unfollowed{&user};
  for (int life = 0; life < 12; ++life) {  // 12 x 40,000 bytes, the budget 64 KiB
    SCOPED_TRACE(life);
    const std::u16string a = u"life/" + zek::Utf8ToUtf16(std::to_string(life)) + u"/a.bin";
    const std::u16string b = a + u".2";
    switch (life % 3) {
      case 0:
      case 1: {  // a session of the server's kind, named to the transfer or to an assistant
        ATL::CComPtr<IVyKSalSession> session = FollowedSession::Make();
        const bool assisted = life % 3 == 1;
        ASSERT_EQ(S_OK, client.Store(a, body, session, assisted));
        ASSERT_EQ(S_OK, client.Store(b, body, session, assisted));
        EXPECT_EQ("the body", fetch(a, session));  // kept while the session lives
        EXPECT_EQ("the body", fetch(b, me.Session()));
        session.Release();
        break;
      }
      default: {  // one it cannot follow: kept as long as the transfer session
        ATL::CComPtr<IVyKSTSyncSession> sync = TransferClient::Sync();
        ASSERT_EQ(S_OK, client.Store(a, body, unfollowed.Session(), false, sync));
        ASSERT_EQ(S_OK, client.Store(b, body, unfollowed.Session(), true, sync));
        EXPECT_EQ("the body", fetch(a, unfollowed.Session()));
        sync.Release();
        break;
      }
    }
    EXPECT_EQ(notFound, fetch(a, me.Session()));
    EXPECT_EQ(notFound, fetch(b, me.Session()));
  }
  // One session past the budget: refused as the component's quota.
  ATL::CComPtr<IVyKSalSession> session = FollowedSession::Make();
  HRESULT last = S_OK;
  for (int n = 0; n < 5 && last == S_OK; ++n)
    last = client.Store(u"full/" + zek::Utf8ToUtf16(std::to_string(n)), body, session, false);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA), last);
  session.Release();
  EXPECT_EQ(S_OK, client.Store(u"full/again", body, me.Session(), false));
  zek::SetFileCapsForTesting(0);
  // A resource needs a name: an empty one would be every unnamed body's.
  ATL::CComPtr<IUnknown> unnamed;
  EXPECT_EQ(E_INVALIDARG, client.factory->GetSTResource(__uuidof(IVyKSTResource), &unnamed, 1, u"", 1, 0));
  EXPECT_EQ(E_INVALIDARG, client.factory->GetSTResource(__uuidof(IVyKSTResource), &unnamed, 0, nullptr, 1, 0));
  EXPECT_EQ(nullptr, unnamed.p);
  // A kept body's key never stands for a medium file.
  std::string folder = MakeTestFolder("cachedname");
  std::ofstream(folder + "/::cached::101") << "planted";
  setenv("ZEK_HOOK_DATA_PATH", folder.c_str(), 1);
  EXPECT_EQ(notFound, fetch(u"::cached::101", me.Session()));
  unsetenv("ZEK_HOOK_DATA_PATH");
}

// Under ThreadSanitizer too: bookmarks added and read from many threads.
TEST_F(StudyDataTest, BookmarksFromEightThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (unsigned t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (unsigned i = 0; i < 20; ++i) {
        const unsigned n = 100 + t * 20 + i;
        std::string body = "body " + std::to_string(n);
        if (study->AddBookmarkWithData(me.Session(), Bookmark(n), reinterpret_cast<BYTE*>(body.data()),
                                       static_cast<ULONG>(body.size())) != S_OK)
          ++failures;
        BYTE* data = nullptr;
        ULONG size = 0;
        if (study->GetBookmarkData(me.Session(), Bookmark(n), &data, &size) != S_OK || Bytes(data, size) != body)
          ++failures;
        ::CoTaskMemFree(data);
        data = nullptr;
        // Another thread's earlier bookmark: there or not yet, never torn.
        const unsigned other = 100 + ((t + 1) % 8) * 20;
        if (SUCCEEDED(study->GetBookmarkData(me.Session(), Bookmark(other), &data, &size)) &&
            Bytes(data, size).rfind("body ", 0) != 0)
          ++failures;
        ::CoTaskMemFree(data);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
}

// The sections of bodies being read are held to one budget for the process:
// a reader past it is refused "busy" (never copied), and reads again once
// the readers before it let their resources go. A medium read that fails is
// no verdict on the file: it is not answered "not found".
TEST_F(StudyDataTest, ReadersAtOnceAreHeldToOneBudgetAndAFailedReadIsNotNotFound) {
  std::string folder = MakeTestFolder("readers");
  const std::string body(600 << 10, 'r');
  std::ofstream(folder + "/body.bin") << body;
  setenv("ZEK_HOOK_DATA_PATH", folder.c_str(), 1);
  zek::SetFileCapsForTesting(1 << 20);  // this thread's budget: 1 MiB
  ATL::CComPtr<IVyKSTResourceFactory> factory;
  ASSERT_EQ(S_OK, ::CoGetClassObject(__uuidof(VyKSTResource), CLSCTX_INPROC_SERVER, nullptr,
                                     __uuidof(IVyKSTResourceFactory), reinterpret_cast<void**>(&factory)));
  ATL::CComPtr<IVyKSTSyncSession> sync;
  ASSERT_EQ(S_OK, ::CoCreateInstance(__uuidof(VyKSTSyncSession), nullptr, CLSCTX_INPROC_SERVER,
                                     __uuidof(IVyKSTSyncSession), reinterpret_cast<void**>(&sync)));
  auto reader = [&] {
    ATL::CComPtr<IVyKSTResource> r;
    EXPECT_EQ(S_OK, factory->GetSTResource(__uuidof(IVyKSTResource), reinterpret_cast<IUnknown**>(&r), 0,
                                           u"body.bin", 0, 0));
    return r;
  };
  ATL::CComPtr<IVyKSTResource> first = reader(), second = reader();
  EXPECT_EQ(S_OK, sync->TransferResource(first, nullptr));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_BUSY), sync->TransferResource(second, nullptr));
  // The study's readers too, with what to do about it in the text.
  EXPECT_EQ("<none>", Read(Bookmark(80, u"body.bin"), HRESULT_FROM_WIN32(ERROR_BUSY)).substr(0, 16));
  EXPECT_EQ("Failed Transfer Resource body.bin. The bodies being read in this server take all of their room; try "
            "again later.",
            TakeMessage());
  first.Release();
  EXPECT_EQ(S_OK, sync->TransferResource(second, nullptr));
  second.Release();
  EXPECT_TRUE(Read(Bookmark(80, u"body.bin")) == body);  // not printed: it would fill the log
  zek::SetFileCapsForTesting(0);

  // A regular file whose read fails (EIO): its own error, and nothing kept.
  setenv("ZEK_HOOK_DATA_PATH", "/proc/self", 1);
  EXPECT_EQ("<none>", Read(Bookmark(81, u"mem"), HRESULT_FROM_WIN32(ERROR_READ_FAULT)));
  EXPECT_EQ("<none>", Read(Bookmark(81, u"mem"), HRESULT_FROM_WIN32(ERROR_READ_FAULT)));
  unsetenv("ZEK_HOOK_DATA_PATH");
}

// A reader past the budget waits for the room a reader gives back, so one
// client reading a large body does not turn a small read of another away.
TEST_F(StudyDataTest, AReaderPastTheBudgetWaitsForRoomGivenBack) {
  std::string folder = MakeTestFolder("waiting");
  std::ofstream(folder + "/large.bin") << std::string(1 << 20, 'l');  // the whole budget
  std::ofstream(folder + "/small.bin") << "small body";
  setenv("ZEK_HOOK_DATA_PATH", folder.c_str(), 1);
  ATL::CComPtr<IVyKSTResourceFactory> factory;
  ASSERT_EQ(S_OK, ::CoGetClassObject(__uuidof(VyKSTResource), CLSCTX_INPROC_SERVER, nullptr,
                                     __uuidof(IVyKSTResourceFactory), reinterpret_cast<void**>(&factory)));
  ATL::CComPtr<IVyKSTSyncSession> sync;
  ASSERT_EQ(S_OK, ::CoCreateInstance(__uuidof(VyKSTSyncSession), nullptr, CLSCTX_INPROC_SERVER,
                                     __uuidof(IVyKSTSyncSession), reinterpret_cast<void**>(&sync)));
  std::promise<void> holding;
  std::thread large([&] {
    zek::SetFileCapsForTesting(1 << 20);  // the budget, on this thread: 1 MiB
    ATL::CComPtr<IVyKSTResource> r;
    EXPECT_EQ(S_OK, factory->GetSTResource(__uuidof(IVyKSTResource), reinterpret_cast<IUnknown**>(&r), 0,
                                           u"large.bin", 0, 0));
    EXPECT_EQ(S_OK, sync->TransferResource(r, nullptr));
    holding.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a reader copying its body
    r.Release();
    zek::SetFileCapsForTesting(0);
  });
  holding.get_future().wait();
  zek::SetFileCapsForTesting(1 << 20);
  EXPECT_EQ("small body", Read(Bookmark(82, u"small.bin")));
  zek::SetFileCapsForTesting(0);
  large.join();
  unsetenv("ZEK_HOOK_DATA_PATH");
}

// An empty body is refused where it comes in, as a sequence order's is, not
// after the transfer component was asked for nothing.
TEST_F(StudyDataTest, AnEmptyBookmarkBodyIsRefusedUpFront) {
  BYTE byte = 1;
  for (BYTE* data : {static_cast<BYTE*>(nullptr), &byte}) {
    EXPECT_EQ(E_INVALIDARG, study->AddBookmarkWithData(me.Session(), Bookmark(90), data, 0));
    EXPECT_EQ("Invalid argument ipData. The body is empty.", TakeMessage());
  }
}
