// Class factories, the object map and the DLL module's entry points.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_module.h"

namespace {

// Drives class activation through the module's object map. Four test classes enter themselves with
// OBJECT_ENTRY_AUTO, each with its own rule for creating objects, and the tests fetch a factory by
// CLSID, create objects from it and watch the results and the module's lock count. The map, the
// kept class objects and the counters last as long as the process, so tests compare counter
// differences and release what they took. The singleton tests build a factory of their own to
// start without an object.
constexpr CLSID CLSID_ZekTestPlain = MakeGuid("{6B1D1E60-7E0E-4A55-9F0B-2C5B7E0A0101}");
constexpr CLSID CLSID_ZekTestAggregatable = MakeGuid("{6B1D1E60-7E0E-4A55-9F0B-2C5B7E0A0102}");
constexpr CLSID CLSID_ZekTestSingle = MakeGuid("{6B1D1E60-7E0E-4A55-9F0B-2C5B7E0A0103}");
constexpr CLSID CLSID_ZekTestCustom = MakeGuid("{6B1D1E60-7E0E-4A55-9F0B-2C5B7E0A0104}");
// Has no object map entry, so a lookup must fail.
constexpr CLSID CLSID_ZekTestUnknown = MakeGuid("{6B1D1E60-7E0E-4A55-9F0B-2C5B7E0A01FF}");

// Running balance of ObjectMain calls: plus one at start, minus one at end.
std::atomic<int> g_plainObjectMain{0};

class ATL_NO_VTABLE CPlain : public CComObjectRootEx<CComMultiThreadModel>,
                             public CComCoClass<CPlain, &CLSID_ZekTestPlain>,
                             public IZekTestFoo {
 public:
  DECLARE_NO_REGISTRY()
  DECLARE_NOT_AGGREGATABLE(CPlain)
  BEGIN_COM_MAP(CPlain)
  COM_INTERFACE_ENTRY(IZekTestFoo)
  END_COM_MAP()
  static void WINAPI ObjectMain(bool starting) { g_plainObjectMain += starting ? 1 : -1; }
  STDMETHOD(Foo)(LONG* v) override {
    *v = 1;
    return S_OK;
  }
};
OBJECT_ENTRY_AUTO(CLSID_ZekTestPlain, CPlain);

// With no aggregation macro the class keeps the default of CComCoClass, which allows aggregation.
class ATL_NO_VTABLE CAggregatable : public CComObjectRootEx<CComMultiThreadModel>,
                                    public CComCoClass<CAggregatable, &CLSID_ZekTestAggregatable>,
                                    public IZekTestBar {
 public:
  DECLARE_NO_REGISTRY()
  BEGIN_COM_MAP(CAggregatable)
  COM_INTERFACE_ENTRY(IZekTestBar)
  END_COM_MAP()
  STDMETHOD(Bar)(LONG* v) override {
    *v = 2;
    return S_OK;
  }
};
OBJECT_ENTRY_AUTO(CLSID_ZekTestAggregatable, CAggregatable);

std::atomic<int> g_singleConstructs{0};
// Result of the next FinalConstruct. It outlives a test, so each test that depends on it sets it
// first.
std::atomic<HRESULT> g_singleFailWith{S_OK};

class ATL_NO_VTABLE CSingle : public CComObjectRootEx<CComMultiThreadModel>,
                              public CComCoClass<CSingle, &CLSID_ZekTestSingle>,
                              public IZekTestFoo {
 public:
  DECLARE_NO_REGISTRY()
  DECLARE_CLASSFACTORY_SINGLETON(CSingle)
  BEGIN_COM_MAP(CSingle)
  COM_INTERFACE_ENTRY(IZekTestFoo)
  END_COM_MAP()
  HRESULT FinalConstruct() {
    // Counted before the result is chosen, so failed attempts show up too.
    ++g_singleConstructs;
    return g_singleFailWith.load();
  }
  STDMETHOD(Foo)(LONG* v) override {
    *v = 3;
    return S_OK;
  }
};
OBJECT_ENTRY_AUTO(CLSID_ZekTestSingle, CSingle);

// A class's own factory: counts its activations and refuses odd ones.
std::atomic<int> g_customCalls{0};
class CCountingFactory : public CComClassFactory {
 public:
  STDMETHOD(CreateInstance)(LPUNKNOWN outer, REFIID riid, void** ppv) override {
    // The count is shared by all instances of this factory. Odd calls go on to the base class and
    // even ones are refused: call 1 creates, call 2 gives E_ACCESSDENIED.
    if (++g_customCalls % 2 == 0) {
      *ppv = nullptr;
      return E_ACCESSDENIED;
    }
    return CComClassFactory::CreateInstance(outer, riid, ppv);
  }
};

class ATL_NO_VTABLE CCustom : public CComObjectRootEx<CComMultiThreadModel>,
                              public CComCoClass<CCustom, &CLSID_ZekTestCustom>,
                              public IZekTestBaz {
 public:
  DECLARE_NO_REGISTRY()
  DECLARE_CLASSFACTORY_EX(CCountingFactory)
  BEGIN_COM_MAP(CCustom)
  COM_INTERFACE_ENTRY(IZekTestBaz)
  END_COM_MAP()
  STDMETHOD(Baz)() override { return S_OK; }
};
OBJECT_ENTRY_AUTO(CLSID_ZekTestCustom, CCustom);

// The caller gets its own reference, which counts as a client of the class object until it is
// dropped. EXPECT is used because a fatal assertion cannot return from a function that has a
// value.
CComPtr<IClassFactory> ClassObject(REFCLSID clsid) {
  CComPtr<IClassFactory> cf;
  EXPECT_EQ(_AtlModule.DllGetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&cf)), S_OK);
  return cf;
}

// One start and no end gives 1; a second start call would give 2.
TEST(ObjectMap, EveryClassGotItsClassInitCall) { EXPECT_EQ(g_plainObjectMain.load(), 1); }

TEST(ObjectMap, ClassObjectsComeFromTheMapAndAreKept) {
  // Starts non-null so that the check below proves the failing call cleared it.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(_AtlModule.DllGetClassObject(CLSID_ZekTestUnknown, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);
  auto cf1 = ClassObject(CLSID_ZekTestPlain);
  auto cf2 = ClassObject(CLSID_ZekTestPlain);
  // Equal addresses mean the second lookup reused the first factory instead of making another.
  EXPECT_EQ(cf1.p, cf2.p);
}

TEST(ObjectMap, ModuleLockFollowsObjectsAndClientsOfClassObjects) {
  // Needs a lock count of zero on entry, so an object leaked by an earlier test would show up
  // here.
  EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_OK);
  {
    auto cf = ClassObject(CLSID_ZekTestPlain);  // a client holds the class object
    EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_FALSE);
  }
  // The map still keeps the class object, but without a client that does not hold the module.
  EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_OK);
  // Declared outside the block so that the object outlives the pointer to its factory.
  CComPtr<IZekTestFoo> foo;
  {
    auto cf = ClassObject(CLSID_ZekTestPlain);
    ASSERT_EQ(cf->CreateInstance(nullptr, __uuidof(IZekTestFoo), reinterpret_cast<void**>(&foo)), S_OK);
    // This lock belongs to the module's count and not to cf, so it survives the end of the block.
    cf->LockServer(TRUE);
  }
  EXPECT_EQ(_AtlModule.GetLockCount(), 2);  // the object and LockServer
  foo.Release();
  EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_FALSE);
  // Any later pointer to the class object can undo the lock. The temporary goes at the end of the
  // statement, taking its own client lock with it before the next check.
  ClassObject(CLSID_ZekTestPlain)->LockServer(FALSE);
  EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_OK);
}

struct AggregationCase {
  const char* name;
  const CLSID* clsid;
  const IID* iid;
  HRESULT expected;
};

TEST(ClassFactory, AggregationIsRefusedUnlessTheClassAllowsIt) {
  CComPtr<IUnknown> outer;
  // Any object's IUnknown will do as the controlling one, so a plain object serves.
  ASSERT_EQ(CPlain::CreateInstance(&outer), S_OK);
  // COM lets an aggregating caller ask only for IUnknown, so the aggregatable class must still
  // refuse the request for IZekTestBar.
  const AggregationCase cases[] = {
      {"not aggregatable", &CLSID_ZekTestPlain, &IID_IUnknown, CLASS_E_NOAGGREGATION},
      {"aggregatable, asked for another interface", &CLSID_ZekTestAggregatable, &__uuidof(IZekTestBar),
       CLASS_E_NOAGGREGATION},
      {"aggregatable, asked for IUnknown", &CLSID_ZekTestAggregatable, &IID_IUnknown, S_OK},
      {"singleton", &CLSID_ZekTestSingle, &IID_IUnknown, CLASS_E_NOAGGREGATION},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CComPtr<IUnknown> inner;
    EXPECT_EQ(ClassObject(*c.clsid)->CreateInstance(outer, *c.iid, reinterpret_cast<void**>(&inner)), c.expected);
    // A refused creation must also leave the pointer null.
    EXPECT_EQ(inner.p != nullptr, c.expected == S_OK);
  }
}

TEST(ClassFactory, SingletonHandsOutOneObjectThatLocksTheModuleOnlyForClients) {
  g_singleFailWith = S_OK;
  CComPtr<IClassFactory> cf;
  ASSERT_EQ(CComClassFactoryCreator<CComClassFactorySingleton<CSingle>>::CreateInstance(
                nullptr, IID_IClassFactory, reinterpret_cast<void**>(&cf)),
            S_OK);
  // Read while the factory is already held, so the differences below come from the single object
  // alone.
  LONG lockBefore = _AtlModule.GetLockCount();
  int constructsBefore = g_singleConstructs;
  CComPtr<IZekTestFoo> a, b;
  ASSERT_EQ(cf->CreateInstance(nullptr, __uuidof(IZekTestFoo), reinterpret_cast<void**>(&a)), S_OK);
  ASSERT_EQ(cf->CreateInstance(nullptr, __uuidof(IZekTestFoo), reinterpret_cast<void**>(&b)), S_OK);
  EXPECT_EQ(a.p, b.p);
  EXPECT_EQ(g_singleConstructs - constructsBefore, 1);
  // Two client references add one lock, not two.
  EXPECT_EQ(_AtlModule.GetLockCount(), lockBefore + 1);
  a.Release();
  b.Release();
  EXPECT_EQ(_AtlModule.GetLockCount(), lockBefore);  // the factory's own reference locks nothing
}

TEST(ClassFactory, SingletonTriesAgainAfterAFailedCreationAndKeepsTheFirstSuccess) {
  g_singleFailWith = E_ACCESSDENIED;
  CComPtr<IClassFactory> cf;
  ASSERT_EQ(CComClassFactoryCreator<CComClassFactorySingleton<CSingle>>::CreateInstance(
                nullptr, IID_IClassFactory, reinterpret_cast<void**>(&cf)),
            S_OK);
  int constructsBefore = g_singleConstructs;
  for (int i = 0; i < 2; ++i) {
    CComPtr<IZekTestFoo> foo;
    EXPECT_EQ(cf->CreateInstance(nullptr, __uuidof(IZekTestFoo), reinterpret_cast<void**>(&foo)), E_ACCESSDENIED);
    EXPECT_EQ(foo.p, nullptr);
  }
  EXPECT_EQ(g_singleConstructs - constructsBefore, 2);  // each failed activation tried
  // Activations at once after the failures: one object made and shared.
  g_singleFailWith = S_OK;
  std::vector<CComPtr<IZekTestFoo>> got(4);
  // Starts as E_FAIL so that a call that never stored its result counts as a failure.
  std::vector<HRESULT> results(got.size(), E_FAIL);
  {
    // A jthread joins when destroyed, so the end of this block waits for all clients before the
    // results are read.
    std::vector<std::jthread> clients;
    for (size_t i = 0; i < got.size(); ++i)
      clients.emplace_back([&, i] {
        // Each thread writes only its own elements, and the vectors are never resized, so this
        // needs no lock.
        results[i] = cf->CreateInstance(nullptr, __uuidof(IZekTestFoo), reinterpret_cast<void**>(&got[i]));
      });
  }
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(results[i], S_OK);
    EXPECT_EQ(got[i].p, got[0].p);
  }
  g_singleFailWith = E_ACCESSDENIED;  // a made object is handed out without another attempt
  CComPtr<IZekTestFoo> later;
  EXPECT_EQ(cf->CreateInstance(nullptr, __uuidof(IZekTestFoo), reinterpret_cast<void**>(&later)), S_OK);
  EXPECT_EQ(later.p, got[0].p);
  // Two failed attempts and one success; the other concurrent clients and the later one
  // constructed nothing.
  EXPECT_EQ(g_singleConstructs - constructsBefore, 3);
  g_singleFailWith = S_OK;
}

TEST(ClassFactory, ClassCanNameItsOwnFactory) {
  auto cf = ClassObject(CLSID_ZekTestCustom);
  // Earlier calls decide which of the two is refused, so the test assumes no order. From 0 the
  // calls are 1 and 2, and the second fails; from 1 they are 2 and 3, and the first fails.
  int before = g_customCalls;
  CComPtr<IZekTestBaz> baz1, baz2;
  HRESULT first = cf->CreateInstance(nullptr, __uuidof(IZekTestBaz), reinterpret_cast<void**>(&baz1));
  HRESULT second = cf->CreateInstance(nullptr, __uuidof(IZekTestBaz), reinterpret_cast<void**>(&baz2));
  EXPECT_EQ(g_customCalls - before, 2);
  EXPECT_NE(first == S_OK, second == S_OK);  // one of the two was refused by the class's factory
}

}  // namespace
