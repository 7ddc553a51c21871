// The bookmark object as the viewer meets it: created by ProgID from a private
// registry store, with the SAL server's class objects in this process over a
// fixture medium, the single-user proxy logging the disc's user on, and the
// viewer stand-ins. A display protocol is saved as a study bookmark and
// restored.
#include <gtest/gtest.h>

#include <Brennick/MediaBuilder.h>
#include <Kalvorn/Server.h>
#include <Kalvorn/Sessions.h>

#include <SalSingleUserProxy.h>
#include <salproxy/salproxy.h>
#include <VyKSalStudy.h>
#include <VyKSalUsers.h>

#include <objbase.h>
#include <oleauto.h>
#include <win32/clock.h>
#include <win32/registry.h>
#include <zek/testing/com_alloc.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bookmark_test_util.h"

using zek::viewer::DisplayProtocolModel;

namespace {

// Tests saving, reading back and refusing study bookmarks on a disc medium built in a temporary
// folder. The suite set-up writes one study with three bookmark records, fills their body files,
// then publishes the server and session classes and the proxy that the tests share. Each test
// makes its own bookmark objects; the save test also reaches the study through Connect and
// compares what the server holds with what Serialize gives. Environment variables carry the paths
// and display areas, so they have to be set before the calls that depend on them.
const GUID kFixture = {0x22222222, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
const GUID kForeign = {0x22222222, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
const GUID kEmpty = {0x22222222, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};
// Also the name of the folder under data/ that holds the bookmark bodies. The set-up spells that
// folder out as "12", so the two must change together.
constexpr LONG kStudy = 12;

// The handle is not closed, so the library stays loaded for the objects the tests create from it.
bool Register(const char* path) {
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  return lib != nullptr && reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer"))() == S_OK;
}

// An empty vector still creates a file, of length zero, which the kEmpty bookmark depends on.
void WriteFile(const std::filesystem::path& path, const std::vector<BYTE>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What the fixture's stored bookmark holds.
DisplayProtocolModel Stored() {
  DisplayProtocolModel m = TwoStudies();
  // Sets this protocol apart from the plain TwoStudies() the save tests use.
  m.layout = u"stored";
  return m;
}
// The model expected after a round trip: correlations must come back as 0 in every sequence, and
// the rest as it went in. Works on a copy, so the caller's model keeps its values.
DisplayProtocolModel Restored(DisplayProtocolModel m) {
  for (auto& s : m.studies)
    for (auto& q : s.sequences) q.correlations = 0;
  return m;
}

// The strings and the monitor array are allocations of their own, so they go before the block that
// points to them. Null is accepted because the reader threads pass it whenever GetAttributes gave
// S_FALSE.
void FreeAttributes(tagBookmarkAttributes* a) {
  if (a == nullptr) return;
  SysFreeString(a->basicAttrib_.name_);
  SysFreeString(a->basicAttrib_.authorId_);
  SysFreeString(a->basicAttrib_.authorName_);
  SysFreeString(a->exAttrib_.bkFileName_);
  CoTaskMemFree(a->basicAttrib_.pMonitors_);
  CoTaskMemFree(a);
}

class BookmarkSal : public ::testing::Test {
 protected:
  // The order counts: the registry path comes before the Register loop, which comes before the
  // first MakeBookmark. Serialize needs only the bookmark and a protocol, so the bodies can be
  // written before the server classes are published.
  static void SetUpTestSuite() {
    char pattern[] = "bookmark-sal-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so `pattern` is the real folder from here on.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = new std::string(std::filesystem::absolute(pattern).string());
    setenv("ZEK_REGISTRY_PATH", (*root_ + "/registry").c_str(), 1);
    zek::RegistryResetForTesting();
    unsetenv("ZEK_HOOK_SESSION_TYPE");  // a disc
    media::Medium m;
    media::Study s;
    s.id = kStudy;
    s.patient.id = 40;
    // Id, name and body file of each record. The tests look for the name "Disc", and the files are
    // written further down.
    s.bookmarks = {{kFixture, u"Disc", u"fixture.bk"},
                   {kForeign, u"Old", u"foreign.bk"},
                   {kEmpty, u"Empty", u"empty.bk"}};
    m.studies = {s};
    m.session = media::Session{};
    media::WriteMedium(*root_ + "/data/", m);
    setenv("ZEK_HOOK_DATA_PATH", (*root_ + "/data/").c_str(), 1);
    for (const char* path : {ZEK_BRENNICK_PATH, ZEK_PELMARO_PATH, ZEK_TOSHARN_PATH, ZEK_TRANSFER_PATH,
                             ZEK_VIEWER_PATH, ZEK_BOOKMARK_PATH})
      ASSERT_TRUE(Register(path)) << path;

    // The stored bookmarks: one of ours, one from another workstation, one empty.
    CComPtr<IVyKBookmark> bookmark = MakeBookmark();
    CComPtr<IZekDPDisplayProtocol> dp = MakeDp(Stored());
    ULONG size = 0;
    BYTE* buffer = nullptr;
    // The fixture body comes from the serializer under test, so it follows any change of format
    // without a stored copy to renew.
    ASSERT_EQ(bookmark->Serialize(&size, &buffer, dp), S_OK);
    WriteFile(*root_ + "/data/12/fixture.bk", std::vector<BYTE>(buffer, buffer + size));
    CoTaskMemFree(buffer);
    // A hand-built body of 20 bytes. Initialize accepts its record, and only GetDP refuses it,
    // with E_INVALIDARG.
    WriteFile(*root_ + "/data/12/foreign.bk", Bytes().u32(2).u32(4).raw({'W', 'S', 'X', '1'}).u32(0).u32(0).b);
    WriteFile(*root_ + "/data/12/empty.bk", {});

    serverClass_ = new ATL::CComObjectNoLock<ATL::CComClassFactorySingleton<CVyKSalServer>>(nullptr);
    // A new ATL object starts with a count of zero; this reference is the suite's own and is given
    // back in TearDownTestSuite.
    serverClass_->AddRef();
    sessionClass_ = new ATL::CComObjectNoLock<CVyKSalSessionFactory>(nullptr);
    sessionClass_->AddRef();
    // The cookie is the only handle for taking the registration back, so it is kept until the
    // tear-down.
    ASSERT_EQ(CoRegisterClassObject(CLSID_VyKSalServer, serverClass_, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                    &serverCookie_),
              S_OK);
    ASSERT_EQ(CoRegisterClassObject(CLSID_VyKSalSession, sessionClass_, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                    &sessionCookie_),
              S_OK);
    proxy_ = new zek::salproxy::Registration();
    ASSERT_EQ(proxy_->Register(), S_OK);
  }
  static void TearDownTestSuite() {
    // Undoes the set-up backwards: the proxy goes first, then the class registrations, and the
    // suite's own references last.
    delete proxy_;
    CoRevokeClassObject(sessionCookie_);
    CoRevokeClassObject(serverCookie_);
    sessionClass_->Release();
    serverClass_->Release();
    for (const char* v : {"ZEK_HOOK_DATA_PATH", "ZEK_REGISTRY_PATH"}) unsetenv(v);
    zek::RegistryResetForTesting();
    std::filesystem::remove_all(*root_);
    delete root_;
  }
  // Without this the "none" of one test would reach the next, whose Saves must return S_OK.
  void TearDown() override { unsetenv("ZEK_DISPLAY_AREAS"); }

  // The logged-on user's session and the study, as the bookmark reaches them.
  struct Sal {
    CComPtr<IVyKSalSingleUserProxy> proxy;
    CComPtr<IVyKSalSession> session;
    CComPtr<IVyKSalUser> user;
    CComPtr<IVyKSalStudy> study;
  };
  // Uses EXPECT throughout, as ASSERT cannot be used in a function that returns a value. The proxy
  // supplies session, user and server; the server then opens the study for that session.
  static Sal Connect() {
    Sal sal;
    EXPECT_EQ(sal.proxy.CoCreateInstance(__uuidof(VyKSalSingleUserProxy), nullptr, CLSCTX_INPROC_SERVER), S_OK);
    EXPECT_EQ(sal.proxy->GetSession(1, __uuidof(IVyKSalSession), reinterpret_cast<void**>(&sal.session)), S_OK);
    EXPECT_EQ(sal.proxy->GetUser(__uuidof(IVyKSalUser), reinterpret_cast<void**>(&sal.user)), S_OK);
    CComPtr<IVyKSalServer> server;
    EXPECT_EQ(sal.proxy->GetSalServer(__uuidof(IVyKSalServer), reinterpret_cast<void**>(&server)), S_OK);
    EXPECT_EQ(server->GetStudyWithId(sal.session, kStudy, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&sal.study)),
              S_OK);
    return sal;
  }

  static inline std::string* root_ = nullptr;
  static inline IClassFactory* serverClass_ = nullptr;
  static inline IClassFactory* sessionClass_ = nullptr;
  static inline DWORD serverCookie_ = 0, sessionCookie_ = 0;
  static inline zek::salproxy::Registration* proxy_ = nullptr;
};

}  // namespace

TEST_F(BookmarkSal, SaveStoresTheSerializedBytesWithTheAnchorStudyAndItsAttributes) {
  CComPtr<IVyKBookmark> bookmark = MakeBookmark();
  // Starts as a non-null dummy, so the null check shows that GetAttributes clears its output even
  // on S_FALSE.
  tagBookmarkAttributes* attributes = reinterpret_cast<tagBookmarkAttributes*>(1);
  EXPECT_EQ(bookmark->GetAttributes(&attributes), S_FALSE);  // nothing saved yet
  EXPECT_EQ(attributes, nullptr);
  GUID id{};
  EXPECT_EQ(bookmark->Save(&id), S_FALSE);  // no display protocol
  EXPECT_EQ(id, GUID_NULL);

  CComPtr<IZekDPDisplayProtocol> dp = MakeDp(TwoStudies());
  ASSERT_EQ(bookmark->SetDP(dp), S_OK);
  ASSERT_EQ(bookmark->SetName(CComBSTR(u"Chest")), S_OK);
  // Two areas parted by a semicolon. Of the second, 1920 is expected back as left, 1024 as bottom
  // and 24 as colour depth.
  setenv("ZEK_DISPLAY_AREAS", "0,0,1920,1080,32;1920,0,3200,1024,24", 1);
  zek::ManualClock clock;  // 2020-01-01 00:00:00 UTC
  zek::Clock* previous = zek::SetClock(&clock);
  setenv("TZ", "UTC", 1);
  HRESULT saved = bookmark->Save(&id);
  // Put back before the ASSERT, which would leave the test on failure with the process still using
  // a clock that lives on this stack.
  zek::SetClock(previous);
  ASSERT_EQ(saved, S_OK) << ErrorDescription();
  EXPECT_NE(id, GUID_NULL);

  ASSERT_EQ(bookmark->GetAttributes(&attributes), S_OK);
  // Refers into the block GetAttributes returned, so it is valid only until FreeAttributes below.
  const tagBookmarkBasicAttributes& a = attributes->basicAttrib_;
  EXPECT_EQ(a.id_, id);
  EXPECT_EQ(zek::Utf16ToUtf8(a.name_), "Chest");
  Sal sal = Connect();
  LONG userId = 0;
  CComBSTR first, second, third;
  ASSERT_EQ(sal.user->GetUserId(&userId), S_OK);
  ASSERT_EQ(sal.user->GetUserName(&first, &second, &third), S_OK);
  // The author id is the numeric user id as decimal text; the name joins the first two strings of
  // GetUserName with a comma and a space.
  EXPECT_EQ(zek::Utf16ToUtf8(a.authorId_), std::to_string(userId));
  EXPECT_EQ(std::u16string(a.authorName_), std::u16string(first) + u", " + std::u16string(second));
  // A DATE counts days from 1899-12-30: 1900-01-01 is 2, and 120 years with 29 leap days add
  // 43829, giving 43831. Midnight leaves no fraction.
  EXPECT_DOUBLE_EQ(a.creationTime_, 43831.0);  // 2020-01-01 as a DATE
  ASSERT_EQ(a.monCount_, 2);
  EXPECT_EQ(a.pMonitors_[0].colorDepth_, 32);
  EXPECT_EQ(a.pMonitors_[1].rect_.left, 1920);
  EXPECT_EQ(a.pMonitors_[1].rect_.bottom, 1024);
  EXPECT_EQ(a.pMonitors_[1].colorDepth_, 24);

  // The study holds exactly what Serialize makes of the protocol.
  BYTE* data = nullptr;
  ULONG size = 0;
  ASSERT_EQ(sal.study->GetBookmarkData(sal.session, *attributes, &data, &size), S_OK);
  ULONG expectedSize = 0;
  BYTE* expected = nullptr;
  ASSERT_EQ(bookmark->Serialize(&expectedSize, &expected, dp), S_OK);
  EXPECT_EQ(std::vector<BYTE>(data, data + size), std::vector<BYTE>(expected, expected + expectedSize));
  CoTaskMemFree(data);
  // The disc names no file: the server keeps the body for this bookmark of
  // this study, under the name the kit reads back ("::cached::" and the study
  // id), also once the study object is made again.
  sal.study.Release();
  // The Release above has to come first: the assignment alone would drop the old study only after
  // Connect had fetched the new one.
  sal = Connect();
  CComBSTR cached((u"::cached::" + zek::Utf8ToUtf16(std::to_string(kStudy))).c_str());
  // A shallow copy that shares its strings with `attributes`, while `cached` owns the file name.
  // It must not go to FreeAttributes, or those strings would be freed twice.
  tagBookmarkAttributes named = *attributes;
  named.exAttrib_.bkFileName_ = cached;
  data = nullptr;
  ASSERT_EQ(sal.study->GetBookmarkData(sal.session, named, &data, &size), S_OK) << ErrorDescription();
  EXPECT_EQ(std::vector<BYTE>(data, data + size), std::vector<BYTE>(expected, expected + expectedSize));
  CoTaskMemFree(data);
  // Another bookmark's id under that name has no body.
  CoCreateGuid(&named.basicAttrib_.id_);
  // Cleared so that the CoTaskMemFree after the failed call cannot meet the block freed above.
  data = nullptr;
  EXPECT_EQ(sal.study->GetBookmarkData(sal.session, named, &data, &size), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  CoTaskMemFree(data);
  CoTaskMemFree(expected);
  FreeAttributes(attributes);

  // A later Save makes another bookmark.
  GUID again{};
  ASSERT_EQ(bookmark->Save(&again), S_OK);
  EXPECT_NE(again, id);
  // The disc's back end keeps no new bookmark records: nothing to initialise from.
  CComPtr<IVyKBookmark> reader = MakeBookmark();
  EXPECT_EQ(reader->Initialize(kStudy, &id), S_FALSE);
  CComPtr<IZekDPDisplayProtocol> none;
  EXPECT_EQ(reader->GetDP(&none), S_FALSE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(reader->GetAttributes(&attributes), S_FALSE);
}

// Initialize is enough for the attributes; the body matters only in GetDP, which is why the
// unreadable bookmarks below still initialise with S_OK.
TEST_F(BookmarkSal, AStoredBookmarkComesBackThroughInitializeAndGetDP) {
  CComPtr<IVyKBookmark> bookmark = MakeBookmark();
  GUID fixture = kFixture;
  ASSERT_EQ(bookmark->Initialize(kStudy, &fixture), S_OK) << ErrorDescription();
  tagBookmarkAttributes* attributes = nullptr;
  ASSERT_EQ(bookmark->GetAttributes(&attributes), S_OK);
  EXPECT_EQ(zek::Utf16ToUtf8(attributes->basicAttrib_.name_), "Disc");
  FreeAttributes(attributes);

  CComPtr<IZekDPDisplayProtocol> dp;
  ASSERT_EQ(bookmark->GetDP(&dp), S_OK) << ErrorDescription();
  DisplayProtocolModel model;
  // Turns the object back into a plain model, so the comparison is by value and not by pointer.
  ASSERT_TRUE(zek::viewer::DescribeDisplayProtocol(dp, &model));
  EXPECT_EQ(model, Restored(Stored()));
  // Every call fetches and rebuilds again.
  CComPtr<IZekDPDisplayProtocol> second;
  ASSERT_EQ(bookmark->GetDP(&second), S_OK);
  EXPECT_NE(second, dp);

  // An initialised bookmark is read-only.
  GUID id = kForeign;
  // `id` starts as a real GUID here, so finding GUID_NULL afterwards proves that the refused Save
  // clears it.
  EXPECT_EQ(bookmark->SetDP(dp), S_FALSE);
  EXPECT_EQ(bookmark->SetName(CComBSTR(u"x")), S_FALSE);
  EXPECT_EQ(bookmark->Save(&id), S_FALSE);
  EXPECT_EQ(id, GUID_NULL);

  // Bookmarks the disc holds but we cannot read: another workstation's, and an
  // empty body (the disc's study fails to read it, so GetDP fails with its text).
  struct Row {
    GUID id;
    HRESULT hr;
    const char* error;
  } rows[] = {{kForeign, E_INVALIDARG, "InternalSerialize() failed"},
              {kEmpty, E_FAIL, "Unable to access data from loaded file."}};
  for (const Row& row : rows) {
    CComPtr<IVyKBookmark> other = MakeBookmark();
    GUID g = row.id;
    ASSERT_EQ(other->Initialize(kStudy, &g), S_OK);
    CComPtr<IZekDPDisplayProtocol> none;
    EXPECT_EQ(other->GetDP(&none), row.hr);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(ErrorDescription(), row.error);
  }
}

TEST_F(BookmarkSal, WithoutDisplayAreasNothingIsSaved) {
  // With no display area Save answers S_FALSE, not an error, and leaves no attributes behind.
  setenv("ZEK_DISPLAY_AREAS", "none", 1);
  CComPtr<IVyKBookmark> bookmark = MakeBookmark();
  CComPtr<IZekDPDisplayProtocol> dp = MakeDp(TwoStudies());
  ASSERT_EQ(bookmark->SetDP(dp), S_OK);
  GUID id{};
  EXPECT_EQ(bookmark->Save(&id), S_FALSE);
  tagBookmarkAttributes* attributes = nullptr;
  EXPECT_EQ(bookmark->GetAttributes(&attributes), S_FALSE);
  // The same protocol handed back without a SAL call.
  CComPtr<IZekDPDisplayProtocol> back;
  EXPECT_EQ(bookmark->GetDP(&back), S_OK);
  // The very same pointer, unlike an initialised bookmark, which builds a new object for each
  // GetDP.
  EXPECT_EQ(back, dp);
}

// Readers may see S_FALSE until the first Save is through; after that S_OK must come with the
// whole name. Anything else counts as bad.
TEST_F(BookmarkSal, AttributesAreReadWhileAnotherThreadSaves) {
  CComPtr<IVyKBookmark> bookmark = MakeBookmark();
  CComPtr<IZekDPDisplayProtocol> dp = MakeDp(TwoStudies());
  ASSERT_EQ(bookmark->SetDP(dp), S_OK);
  ASSERT_EQ(bookmark->SetName(CComBSTR(u"Race")), S_OK);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    // Captures by reference, so the threads must be joined before the bookmark and the atomics go
    // out of scope.
    readers.emplace_back([&] {
      while (!done) {
        tagBookmarkAttributes* a = nullptr;
        HRESULT hr = bookmark->GetAttributes(&a);
        if (hr == S_OK && (a == nullptr || zek::Utf16ToUtf8(a->basicAttrib_.name_) != "Race")) ++bad;
        if (hr != S_OK && hr != S_FALSE) ++bad;
        FreeAttributes(a);
        std::this_thread::yield();
      }
    });
  }
  for (int i = 0; i < 4; ++i) {
    GUID id{};
    // EXPECT and not ASSERT: leaving the test here would destroy threads not yet joined, which
    // ends the process.
    EXPECT_EQ(bookmark->Save(&id), S_OK);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}
