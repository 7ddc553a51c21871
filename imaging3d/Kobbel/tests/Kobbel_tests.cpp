// Threnn and Kobbel as a viewer meets them: registered into a private registry
// store, created by ProgID, image information sets and images crossing as COM
// objects.
#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atlbase.h>
#include <atlcom.h>
#include <oaidl.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <Kobbel.h>
#include <Wisket.h>
#include <com/function_factory.h>
#include <Merrowin/ZekIPData.h>
#include <Volteth/testing/SliceBuilder.h>
#include <zek/testing/com_alloc.h>

namespace {

// Registers four COM libraries once by calling their DllRegisterServer export, then drives sets,
// validation and reconstruction through the interfaces a client would use. Helpers build sets of
// evenly spaced slices and read back the error description of the last failure. ClassOverride
// swaps in a factory that fails or blocks, to reach error paths and to hold a reader inside a
// lock. The last test runs its cases in child processes, where a trace sink calls back into the
// object that has just failed.
HRESULT CallExport(const char* path, const char* name) {
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return E_FAIL;
  auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(lib, name));
  HRESULT hr = fn ? fn() : E_FAIL;
  dlclose(lib);
  return hr;
}

// Runs before the first test. It initialises COM for the main thread; threads started by tests
// that create objects do it for themselves.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (const char* path : {ZEK_ZEKIPCOM_PATH, ZEK_WISKET_PATH, ZEK_THRENN_PATH, ZEK_KOBBEL_PATH})
      ASSERT_EQ(CallExport(path, "DllRegisterServer"), S_OK) << path;
  }
};
// The initialiser does the work by registering the environment before the tests run; GoogleTest
// then owns and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// Uses EXPECT because ASSERT cannot leave a function that returns a value. After a failure the
// result is null and the test is already marked failed.
template <class Itf>
CComPtr<Itf> Create(const char16_t* progId) {
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK) << "ProgID";
  CComPtr<Itf> p;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(Itf), reinterpret_cast<void**>(&p)), S_OK);
  return p;
}

std::u16string ErrorDescription() {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || !info) return u"<none>";
  BSTR s = nullptr;
  std::u16string text;
  if (SUCCEEDED(info->GetDescription(&s)) && s) text = s;
  // Reached with s null when there was no description; SysFreeString accepts that.
  SysFreeString(s);
  info->Release();
  return text;
}

// A set of `count` slices (0.5 mm pixels, 1 mm apart) with a modality element.
CComPtr<IZek3DImageInfoSet> MakeSet(int count, int rows = 8, int columns = 8) {
  auto set = Create<IZek3DImageInfoSet>(u"Threnn.Zek3DImageInfoSet");
  for (int i = 0; i < count; ++i) {
    // Slice i lies at z = i, so a set of 4 spans 0 to 3 mm.
    auto collection = zek::imaging::MakeSliceCollection(
        zek::imaging::SliceParams().Size(rows, columns).Spacing(0.5).At(0, 0, i));
    const char modality[16] = "CT";
    CZekIPPElement m(EZekIPPTypeModality, modality, sizeof modality);
    collection->AddElement(&m, false, false);
    CComPtr<IZekIPPCollection> wrapper;
    EXPECT_EQ(CoCreateInstance(CLSID_ZekIPPCollection, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IZekIPPCollection),
                               reinterpret_cast<void**>(&wrapper)),
              S_OK);
    // From here the wrapper owns the collection.
    EXPECT_EQ(wrapper->SetInnerObjectPtr(collection.release()), S_OK);
    EXPECT_EQ(set->AddImageInfo(nullptr, wrapper), S_OK);
  }
  return set;
}

// Starts from -1, so a failed call cannot pass for an empty set.
int Count(IZek3DImageInfoSet* set) {
  int n = -1;
  EXPECT_EQ(set->GetNumberOfImageInfo(&n), S_OK);
  return n;
}

TEST(ThrennCom, SetThroughItsInterface) {
  auto set = MakeSet(4);
  EXPECT_EQ(Count(set), 4);
  CComPtr<IUnknown> scope;
  CComPtr<IZekIPPCollection> collection;
  // Index 4 is one past the last of the four slices, the nearest invalid value.
  EXPECT_EQ(set->GetImageInfo(4, &scope, &collection), E_INVALIDARG);
  EXPECT_EQ(ErrorDescription(), u" Out of bound inIndex parameter");
  ASSERT_EQ(set->GetImageInfo(1, &scope, &collection), S_OK);
  EXPECT_EQ(scope, nullptr);  // the slice has no scope
  void* inner = nullptr;
  ASSERT_EQ(collection->GetInnerObjectPtr(&inner), S_OK);
  EXPECT_GT(static_cast<CZekIPPCollection*>(inner)->GetNumberOfElements(), 5);
  EXPECT_EQ(set->AddImageInfo(nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(ErrorDescription(), u" Invalid parameter");
  double distance = 0;
  EXPECT_EQ(set->GetFirstIntersliceDistanceMetric(&distance), S_OK);
  EXPECT_DOUBLE_EQ(distance, 1.0);
  EXPECT_EQ(set->GetFirstIntersliceDistanceMetric(nullptr), E_INVALIDARG);
  EXPECT_EQ(set->RemoveImageInfo(3), S_OK);
  // The first removal leaves indices 0 to 2, so the same index is now out of range.
  EXPECT_EQ(set->RemoveImageInfo(3), E_INVALIDARG);
  // Adding the set to itself appends copies of its own range.
  EXPECT_EQ(set->AddImageInfoSet(set, 0, 2), S_OK);
  // Three slices plus copies of indices 0 to 2. The range refers to the set as it was before the
  // append.
  EXPECT_EQ(Count(set), 6);
  // Six slices end at index 5, so a stop index of 6 is the first invalid one.
  EXPECT_EQ(set->AddImageInfoSet(set, 0, 6), E_INVALIDARG);
  EXPECT_EQ(ErrorDescription(), u" Invalid inStopIndex parameter");
  auto empty = Create<IZek3DImageInfoSet>(u"Threnn.Zek3DImageInfoSet");
  EXPECT_EQ(empty->AreImagesInReversedOrder(), S_FALSE);
  EXPECT_EQ(empty->AddImageInfoSet(set, 1, 2), S_OK);
  // Both ends of the range count: 1 to 2 copies two slices.
  EXPECT_EQ(Count(empty), 2);
}

// Appends a slice with an element scope and an empty collection.
void AddScopedSlice(IZek3DImageInfoSet* set) {
  // Returns void so that the ASSERT checks can stop it at the first failure.
  CComPtr<IZekIPPScope> scope;
  ASSERT_EQ(CoCreateInstance(CLSID_ZekIPPScopeElement, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IZekIPPScope),
                             reinterpret_cast<void**>(&scope)),
            S_OK);
  CZekIPPScopeElementC element;
  ASSERT_EQ(scope->SetInnerObjectPtr(&element), S_OK);
  CComPtr<IZekIPPCollection> collection;
  ASSERT_EQ(CoCreateInstance(CLSID_ZekIPPCollection, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IZekIPPCollection),
                             reinterpret_cast<void**>(&collection)),
            S_OK);
  ASSERT_EQ(collection->SetInnerObjectPtr(new CZekIPPCollection(true)), S_OK);
  ASSERT_EQ(set->AddImageInfo(scope, collection), S_OK);
}

TEST(ThrennCom, ScopesCrossAsObjectsOfTheirKind) {
  auto set = Create<IZek3DImageInfoSet>(u"Threnn.Zek3DImageInfoSet");
  AddScopedSlice(set);
  CComPtr<IUnknown> out;
  CComPtr<IZekIPPCollection> outCollection;
  ASSERT_EQ(set->GetImageInfo(0, &out, &outCollection), S_OK);
  CComPtr<IZekIPPScope> outScope;
  // GetImageInfo hands scopes out as IUnknown, so the caller has to ask for the scope interface
  // before reaching the inner object.
  ASSERT_EQ(out->QueryInterface(__uuidof(IZekIPPScope), reinterpret_cast<void**>(&outScope)), S_OK);
  void* inner = nullptr;
  ASSERT_EQ(outScope->GetInnerObjectPtr(&inner), S_OK);
  // The kind must survive the way in and out: an element scope went in, so an element scope has to
  // come back.
  EXPECT_TRUE(IsEqualGUID(static_cast<CZekIPPScopeC*>(inner)->GetType(), g_ScopeElementType));
}

// Two slices 1 mm apart, then one with an element scope (index 2).
CComPtr<IZek3DImageInfoSet> MakeScopedSet() {
  // The first two slices give the measures a pair to work on, while index 2 is the one slice whose
  // reading creates a scope object.
  auto set = MakeSet(2);
  AddScopedSlice(set);
  return set;
}

// Runs `make` in place of the class `clsid` while alive.
class ClassOverride {
 public:
  template <class Make>
  ClassOverride(REFCLSID clsid, Make make) {
    factory_ = zek::com::NewClassFactory(std::move(make));
    // REGCLS_MULTIPLEUSE lets the one factory serve repeated creations. The cookie is needed to
    // withdraw it again.
    EXPECT_EQ(CoRegisterClassObject(clsid, factory_, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_), S_OK);
  }
  // Withdraws the registration before dropping this object's own reference; later creations reach
  // the registered server again.
  ~ClassOverride() {
    CoRevokeClassObject(cookie_);
    factory_->Release();
  }

 private:
  IClassFactory* factory_ = nullptr;
  DWORD cookie_ = 0;
};

TEST(ThrennCom, AFailedGetImageInfoHandsOutNothing) {
  auto set = MakeScopedSet();
  // Must come after MakeScopedSet, which creates collection wrappers of this very class and would
  // be refused too.
  ClassOverride refused(CLSID_ZekIPPCollection, [](REFIID, void**) -> HRESULT { return E_OUTOFMEMORY; });
  IUnknown* scope = nullptr;
  IZekIPPCollection* collection = nullptr;
  EXPECT_EQ(set->GetImageInfo(2, &scope, &collection), E_FAIL);
  EXPECT_EQ(ErrorDescription(), u" Unable to create output IZekIPPCollection");
  // The slice has a scope, yet the caller must not receive it without the collection: a failed
  // call leaves both outputs null.
  EXPECT_EQ(scope, nullptr);
  EXPECT_EQ(collection, nullptr);
  if (scope) scope->Release();
}

// The measures are queries: they run while another reader is inside the set.
TEST(ThrennCom, MeasuresRunBesideOtherReaders) {
  auto set = MakeScopedSet();
  // entered tells that the reader is inside the set; gate keeps it there until the test opens it.
  std::promise<void> entered, gate;
  std::shared_future<void> opened = gate.get_future().share();
  // GetImageInfo on the scoped slice creates an object of this class while holding the set's read
  // side, so blocking the factory blocks the reader inside the lock.
  ClassOverride slowScope(g_ScopeElementType, [&entered, opened](REFIID, void**) -> HRESULT {
    // A promise can be set once. That holds because the scoped slice is read a single time in this
    // test.
    entered.set_value();
    opened.wait();
    return E_OUTOFMEMORY;
  });
  std::thread reader([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CComPtr<IUnknown> scope;
    CComPtr<IZekIPPCollection> collection;
    EXPECT_EQ(set->GetImageInfo(2, &scope, &collection), E_FAIL);  // held inside, on the read side
    CoUninitialize();
  });
  // The measures must not start earlier, or they could finish before the reader holds the lock and
  // prove nothing.
  entered.get_future().wait();
  auto measured = std::async(std::launch::async, [&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    double row = 0, normal = 0;  // of the first two slices
    const bool ok = set->GetFirstShearingAngleWithRow(&row) == S_OK &&
                    set->GetFirstShearingAngleWithNormal(&normal) == S_OK && set->AreImagesInReversedOrder() == S_FALSE;
    CoUninitialize();
    return ok;
  });
  // Waiting for the writer side they would never end while the reader is held.
  const bool finished = measured.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Opened before any check, since the reader, and measures stuck behind it, could not end
  // otherwise and the join would hang.
  gate.set_value();
  reader.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(measured.get());
}

TEST(KobbelCom, ValidateHandsOutSetsTheCallerOwns) {
  auto quorrin = Create<IQuorrin>(u"Kobbel.Quorrin");
  auto set = MakeSet(5);
  int count = -1;
  IZek3DImageInfoSet** sets = nullptr;
  // Either output pointer missing is an invalid call, even when the other is given.
  EXPECT_EQ(quorrin->Validate(set, &sets, nullptr), E_INVALIDARG);
  EXPECT_EQ(ErrorDescription(), u" Invalid parameter");
  // Taken after the refused call, so that the counts below reflect the successful one.
  const long before = zek::testing::LiveComBlocks();
  ASSERT_EQ(quorrin->Validate(set, &sets, &count), S_OK);  // before Initialize: an all-zero record
  ASSERT_EQ(count, 1);
  ASSERT_NE(sets, nullptr);
  EXPECT_EQ(Count(sets[0]), 5);
  // The one additional block is the pointer array, which the caller must free besides releasing
  // the sets in it.
  EXPECT_EQ(zek::testing::LiveComBlocks(), before + 1);
  sets[0]->Release();
  CoTaskMemFree(sets);
  EXPECT_EQ(zek::testing::LiveComBlocks(), before);
  // Slices that form no volume: S_OK, nothing handed out.
  auto lone = MakeSet(1);
  // A value that is not null shows that Validate itself clears the output, rather than leaving the
  // variable untouched.
  sets = reinterpret_cast<IZek3DImageInfoSet**>(1);
  ASSERT_EQ(quorrin->Validate(lone, &sets, &count), S_OK);
  EXPECT_EQ(sets, nullptr);
  EXPECT_EQ(count, 0);
}

TEST(KobbelCom, ReconstructionThroughCom) {
  auto miravel = Create<IMiravel>(u"Kobbel.Miravel");
  // Six slices of 10 rows and 12 columns; the images fed below have the same size and number.
  auto set = MakeSet(6, 10, 12);
  SMiravelInfo info{};
  info.m_InputType = ToAnatomicalPlane;
  info.m_eMPRTargetAnatomicalPlane = eMPRAxial;
  info.m_OutputIntersliceType = PixelDistance;
  info.m_nInterSliceDistancePixels = 2;
  CComPtr<IZek3DImageInfoSet> output;
  EXPECT_EQ(miravel->Initialize(nullptr, info, &output), E_INVALIDARG);
  ASSERT_EQ(miravel->Initialize(set, info, &output), S_OK);
  // Five outputs make index 4 the last valid one and index 5 the first to be refused, as used
  // further down.
  EXPECT_EQ(Count(output), 5);  // z 0..10, step 2
  std::vector<std::unique_ptr<CZekIPData>> images;
  for (int i = 0; i < 6; ++i) {
    auto image = std::make_unique<CZekIPData>(SignedWordMonochrome, 10, 12, 1, tagSZekIPDataBuildInfo{}, true);
    CComPtr<IZekIPData> wrapper;
    ASSERT_EQ(CoCreateInstance(CLSID_ZekIPData, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IZekIPData),
                               reinterpret_cast<void**>(&wrapper)),
              S_OK);
    ASSERT_EQ(wrapper->SetInnerObjectPtr(image.release()), S_OK);
    ASSERT_EQ(miravel->SetImageData(i, wrapper), S_OK);
    if (i == 0) {
      SetErrorInfo(0, nullptr);
      EXPECT_EQ(miravel->SetImageData(-1, wrapper), E_INVALIDARG);
      EXPECT_EQ(ErrorDescription(), u"<none>");
    }
  }
  CComPtr<IZekIPData> slice;
  ASSERT_EQ(miravel->GetImageData(4, &slice), S_OK);
  void* inner = nullptr;
  ASSERT_EQ(slice->GetInnerObjectPtr(&inner), S_OK);
  // The output keeps the 12 columns of the input slices.
  EXPECT_EQ(static_cast<CZekIPData*>(inner)->GetColumns(), 12);
  CComPtr<IZekIPData> bad;
  EXPECT_EQ(miravel->GetImageData(5, &bad), E_FAIL);
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(ErrorDescription(), u" Unable to retrieve output image data from the reconstruction engine");
  CComPtr<IZekIPData> preview;
  int index = -1;
  // The properties may be left out, and in the call further down the index may be too.
  ASSERT_EQ(miravel->GetPreviewImageData(&index, &preview, nullptr), S_OK);
  EXPECT_EQ(index, 3);
  CComPtr<IZekIPData> precise;
  CComPtr<IZekIPPCollection> properties;
  ASSERT_EQ(miravel->GetPreviewImageData(nullptr, &precise, &properties), S_OK);
  EXPECT_NE(properties, nullptr);
}

// Eight threads failing at once: each thread reads its own description, whole.
TEST(KobbelCom, ReporterUnderEightThreads) {
  auto set = MakeSet(2);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        CComPtr<IUnknown> scope;
        CComPtr<IZekIPPCollection> collection;
        // Threads and rounds alternate between two calls: in round 0 thread 0 asks for index 99
        // while thread 1 removes index -1. Both must fail with the same text, although they are
        // different methods.
        const bool bound = (i + t) % 2 == 0;
        const HRESULT hr = bound ? set->GetImageInfo(99, &scope, &collection) : set->RemoveImageInfo(-1);
        if (hr != E_INVALIDARG || ErrorDescription() != u" Out of bound inIndex parameter") ++wrong;
        if (bound) {
          // A second failure with another text follows at once, so a description left over from
          // the first, or taken from another thread, would be noticed.
          EXPECT_EQ(set->GetImageInfo(0, &scope, nullptr), E_INVALIDARG);
          if (ErrorDescription() != u" Invalid parameter") ++wrong;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A client of the imaging trace adapter whose event runs `onFirst` for the
// first report it hears (what that does may report again).
class CFirstReportSink : public IDispatch {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    // The adapter's event interface is a dispinterface, so the IDispatch pointer answers for it; a
    // connection point asks for that identifier when the sink is connected.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(IDispatch)) ||
        IsEqualIID(riid, DIID__IWisketAdapterEvents)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  // The sink is called by DISPID through Invoke, so it offers no type information and no name
  // lookup.
  STDMETHOD(GetTypeInfoCount)(UINT*) override { return E_NOTIMPL; }
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    // The count rises before the call, so a report caused by onFirst arrives as event 2 and does
    // not call it again. Otherwise a callback that itself fails would recurse without end.
    if (++events == 1 && onFirst) answered = onFirst();
    return S_OK;
  }
  std::atomic<ULONG> refs{1};
  std::atomic<int> events{0};
  std::function<bool()> onFirst;
  // Set when the nested call came back with the expected result. It stays false if no event
  // arrived, and the child then exits with 2.
  bool answered = false;
};

// A failure is reported once the failing object has left its locks, its own
// and those the imaging libraries report under: a sink of the trace adapter
// may call the failing object from inside its event. Each case runs in a child
// that an alarm ends if it hangs.
TEST(ThrennCom, ASinkMayCallTheFailingObjectFromItsEvent) {
  // This style starts the test program anew for each child instead of continuing from a bare fork,
  // which matters where other threads may already be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void(CFirstReportSink&)> run;  // sets the sink's call, then fails
  } cases[] = {
      {"a set read while it fails on its write side",
       [](CFirstReportSink& sink) {
         auto set = MakeSet(2);
         // Counting takes the set's read side, which cannot be had while the failed removal still
         // holds the write side. An answer of 2 shows that the lock was free.
         sink.onFirst = [&] { return Count(set) == 2; };
         EXPECT_EQ(set->RemoveImageInfo(-1), E_INVALIDARG);
       }},
      {"a measure asked again while the inner set reports under the cache lock",
       [](CFirstReportSink& sink) {
         // One slice has no neighbour, so asking for the first distance between slices fails.
         auto set = MakeSet(1);
         sink.onFirst = [&] { return set->AreImagesInReversedOrder() == S_FALSE; };
         double distance = 0;
         EXPECT_EQ(set->GetFirstIntersliceDistanceMetric(&distance), E_FAIL);
       }},
      {"a reconstruction called again while its engine reports under its lock",
       [](CFirstReportSink& sink) {
         auto miravel = Create<IMiravel>(u"Kobbel.Miravel");
         auto empty = MakeSet(0);
         SMiravelInfo info{};
         info.m_InputType = ToAnatomicalPlane;
         info.m_eMPRTargetAnatomicalPlane = eMPRAxial;
         // GetImageData needs the same m_Lock as the failing Initialize. It is expected to fail as
         // well, having no output to give; what counts is that it returns.
         sink.onFirst = [&] {
           CComPtr<IZekIPData> data;
           return miravel->GetImageData(0, &data) == E_FAIL;
         };
         CComPtr<IZek3DImageInfoSet> output;
         EXPECT_EQ(miravel->Initialize(empty, info, &output), E_FAIL);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exit code 0 is the one accepted outcome: 1 means the sink could not be connected, 2 a
    // missing event, a wrong answer or a failed EXPECT. Failures recorded in the child do not
    // reach the parent by themselves, so HasFailure has to be folded into the code. A hang ends by
    // the alarm's signal and counts as a failure too.
    EXPECT_EXIT(
        {
          alarm(60);
          CComPtr<IConnectionPointContainer> container;
          CComPtr<IConnectionPoint> point;
          CFirstReportSink sink;
          DWORD cookie = 0;
          if (CoCreateInstance(CLSID_WisketAdapter, nullptr, CLSCTX_INPROC_SERVER,
                               __uuidof(IConnectionPointContainer), reinterpret_cast<void**>(&container)) != S_OK ||
              container->FindConnectionPoint(DIID__IWisketAdapterEvents, &point) != S_OK ||
              point->Advise(&sink, &cookie) != S_OK)
            std::_Exit(1);
          c.run(sink);
          point->Unadvise(cookie);
          std::_Exit(sink.events > 0 && sink.answered && !::testing::Test::HasFailure() ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
