// Object root, interface map, object wrappers and smart pointers.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "test_module.h"

// Checks the life of COM objects from creation to last release: interface lookup, reference
// counts, module locking, aggregation and the smart pointers. The test classes are abstract and
// come to life through wrappers such as CComObject, which supply IUnknown. CFooBar records its
// construction and release in g_events, which the fixture clears before each test. The fixture
// also compares the module's lock count before and after, so an object left holding the module
// fails its test.
CZekTestModule _AtlModule;

namespace {

struct Events {
  int constructs = 0;
  int releases = 0;
  ULONG countInFinalConstruct = 0;
  HRESULT failWith = S_OK;
};
// Plain integers are enough, since objects are constructed and destroyed on the test's own thread
// only.
Events g_events;

class ATL_NO_VTABLE CFooBar : public CComObjectRootEx<CComMultiThreadModel>, public IZekTestFoo, public IZekTestBar {
 public:
  // Order matters: the first entry supplies the pointer returned for IUnknown, here the
  // IZekTestFoo part.
  BEGIN_COM_MAP(CFooBar)
  COM_INTERFACE_ENTRY(IZekTestFoo)
  COM_INTERFACE_ENTRY(IZekTestBar)
  END_COM_MAP()

  HRESULT FinalConstruct() {
    ++g_events.constructs;
    // Read before the query below, so it shows the count the creator set.
    g_events.countInFinalConstruct = static_cast<ULONG>(m_dwRef);
    // Handing out and dropping a reference here must not destroy the object.
    CComPtr<IZekTestBar> self;
    // The count goes from 1 to 2 and back to 1 when self leaves scope. Starting from 0 it would
    // fall back to 0 and delete the object inside its own construction.
    QueryInterface(__uuidof(IZekTestBar), reinterpret_cast<void**>(&self));
    return g_events.failWith;
  }
  void FinalRelease() { ++g_events.releases; }

  STDMETHOD(Foo)(LONG* v) override {
    *v = 1;
    return S_OK;
  }
  STDMETHOD(Bar)(LONG* v) override {
    *v = 2;
    return S_OK;
  }
};

// A derived class that adds an interface and chains to its base's map.
class ATL_NO_VTABLE CFooBarBaz : public CFooBar, public IZekTestBaz {
 public:
  // The class's own entry comes first and so gives the identity; the base's map is searched only
  // when no entry above it matches.
  BEGIN_COM_MAP(CFooBarBaz)
  COM_INTERFACE_ENTRY(IZekTestBaz)
  COM_INTERFACE_ENTRY_CHAIN(CFooBar)
  END_COM_MAP()
  STDMETHOD(Baz)() override { return S_FALSE; }
};

class ObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events = {};
    lockBefore_ = _AtlModule.GetLockCount();
  }
  // Runs after the test body's smart pointers are gone, so their locks must have been given back.
  void TearDown() override { EXPECT_EQ(_AtlModule.GetLockCount(), lockBefore_); }
  LONG lockBefore_ = 0;
};

TEST_F(ObjectTest, InterfaceMapAnswersItsInterfacesWithOneIdentity) {
  CComObject<CFooBar>* obj = nullptr;
  ASSERT_EQ(CComObject<CFooBar>::CreateInstance(&obj), S_OK);
  // CreateInstance hands over the object without a reference; this pointer takes the first one,
  // and the last release deletes the object.
  CComPtr<IZekTestFoo> foo(obj);

  CComPtr<IUnknown> unkFromFoo, unkFromBar;
  CComPtr<IZekTestBar> bar;
  ASSERT_EQ(foo->QueryInterface(__uuidof(IZekTestBar), reinterpret_cast<void**>(&bar)), S_OK);
  ASSERT_EQ(foo->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unkFromFoo)), S_OK);
  ASSERT_EQ(bar->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unkFromBar)), S_OK);
  EXPECT_EQ(unkFromFoo.p, unkFromBar.p);
  // Compared as void pointers, so that the raw addresses count and no conversion between bases
  // hides a difference.
  EXPECT_EQ(static_cast<void*>(unkFromFoo.p), static_cast<void*>(static_cast<IZekTestFoo*>(obj)));
  LONG v = 0;
  // Calls through the second base's table, which works only if the query returned the adjusted
  // pointer.
  bar->Bar(&v);
  EXPECT_EQ(v, 2);

  // Non-null at first, to show that a failed query clears it.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(foo->QueryInterface(__uuidof(IZekTestBaz), &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(foo->QueryInterface(__uuidof(IZekTestBar), nullptr), E_POINTER);
  EXPECT_EQ(RefCount(foo), 4u);  // foo, bar and the two IUnknowns
}

TEST_F(ObjectTest, CountIsRaisedAroundFinalConstructAndFinalReleaseRunsOnce) {
  {
    CComObject<CFooBar>* obj = nullptr;
    ASSERT_EQ(CComObject<CFooBar>::CreateInstance(&obj), S_OK);
    EXPECT_EQ(g_events.countInFinalConstruct, 1u);
    EXPECT_EQ(obj->m_dwRef, 0);  // handed out with a count of 0
    // Locked although the count is still 0: the lock goes with the wrapper's life, not with its
    // references.
    EXPECT_EQ(_AtlModule.GetLockCount(), lockBefore_ + 1);  // the object locks the module
    // The only reference, so the end of the block destroys the object.
    CComPtr<IZekTestFoo> hold(obj);
    EXPECT_EQ(g_events.releases, 0);
  }
  EXPECT_EQ(g_events.constructs, 1);
  EXPECT_EQ(g_events.releases, 1);
}

TEST_F(ObjectTest, FailedFinalConstructGivesItsResultAndLeavesNothing) {
  g_events.failWith = E_ACCESSDENIED;
  // A non-null start value shows that failure resets the pointer.
  CComObject<CFooBar>* obj = reinterpret_cast<CComObject<CFooBar>*>(1);
  EXPECT_EQ(CComObject<CFooBar>::CreateInstance(&obj), E_ACCESSDENIED);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(g_events.releases, 1);  // the destructor runs FinalRelease, as ATL does

  CComPtr<IZekTestFoo> foo;
  // The same failure by way of the creator that class factories use, which must pass the result on
  // unchanged.
  EXPECT_EQ(CComCreator<CComObject<CFooBar>>::CreateInstance(nullptr, __uuidof(IZekTestFoo),
                                                                reinterpret_cast<void**>(&foo)),
            E_ACCESSDENIED);
  EXPECT_EQ(foo.p, nullptr);
}

TEST_F(ObjectTest, CreatorRefusingTheInterfaceDestroysTheObject) {
  CComPtr<IZekTestBaz> baz;
  EXPECT_EQ(CComCreator<CComObject<CFooBar>>::CreateInstance(nullptr, __uuidof(IZekTestBaz),
                                                                reinterpret_cast<void**>(&baz)),
            E_NOINTERFACE);
  // Construction succeeded and only the query failed. With no reference handed out, nobody else
  // could delete the object, so the creator has to.
  EXPECT_EQ(g_events.constructs, 1);
  EXPECT_EQ(g_events.releases, 1);
}

TEST_F(ObjectTest, ChainedMapFindsTheBaseInterfaces) {
  CComPtr<IZekTestBaz> baz;
  ASSERT_EQ(CComCreator<CComObject<CFooBarBaz>>::CreateInstance(nullptr, __uuidof(IZekTestBaz),
                                                                   reinterpret_cast<void**>(&baz)),
            S_OK);
  CComQIPtr<IZekTestFoo> foo(baz);
  CComQIPtr<IZekTestBar> bar(baz);
  ASSERT_TRUE(foo && bar);
  LONG v = 0;
  foo->Foo(&v);
  EXPECT_EQ(v, 1);
  CComPtr<IUnknown> u1, u2;
  baz->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u1));
  foo->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u2));
  EXPECT_EQ(u1.p, u2.p);  // IUnknown is the derived map's first entry
  // The inner casts go down to the whole object and up again to its IZekTestBaz part, the expected
  // identity.
  EXPECT_EQ(static_cast<void*>(u1.p), static_cast<void*>(static_cast<IZekTestBaz*>(
                                          static_cast<CComObject<CFooBarBaz>*>(static_cast<IZekTestBaz*>(baz)))));
}

// The module lock follows the wrapper: CComObject holds it for its life,
// CComObjectNoLock never, CComObjectCached while more than one reference exists.
TEST_F(ObjectTest, WrappersLockTheModuleAsTheirKindSays) {
  CComObjectNoLock<CFooBar>* noLock = nullptr;
  ASSERT_EQ(CComObjectNoLock<CFooBar>::CreateInstance(&noLock), S_OK);
  noLock->AddRef();
  EXPECT_EQ(_AtlModule.GetLockCount(), lockBefore_);
  // The count goes from 1 to 0, which deletes the object.
  noLock->Release();

  CComObjectCached<CFooBar>* cached = nullptr;
  ASSERT_EQ(CComObjectCached<CFooBar>::CreateInstance(&cached), S_OK);
  cached->AddRef();  // the owner's reference
  EXPECT_EQ(_AtlModule.GetLockCount(), lockBefore_);
  // The lock is taken on the step from 1 to 2 and given back on the step from 2 to 1.
  cached->AddRef();  // a client's
  EXPECT_EQ(_AtlModule.GetLockCount(), lockBefore_ + 1);
  cached->Release();
  EXPECT_EQ(_AtlModule.GetLockCount(), lockBefore_);
  cached->Release();
  // One for each of the two wrappers.
  EXPECT_EQ(g_events.releases, 2);
}

TEST_F(ObjectTest, CountsStayExactUnderConcurrentUse) {
  CComObject<CFooBar>* obj = nullptr;
  ASSERT_EQ(CComObject<CFooBar>::CreateInstance(&obj), S_OK);
  // Keeps the count at 1 or more, so no thread's Release can destroy the object.
  CComPtr<IZekTestFoo> hold(obj);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Four threads make 80000 balanced pairs; a single lost update would leave a count other
      // than 1.
      for (int i = 0; i < 20000; ++i) {
        hold->AddRef();
        hold->Release();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(RefCount(hold), 1u);
}

// An outer object that aggregates an inner one and forwards one interface to it.
class ATL_NO_VTABLE CInnerBar : public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CInnerBar>,
                                public IZekTestBar {
 public:
  BEGIN_COM_MAP(CInnerBar)
  COM_INTERFACE_ENTRY(IZekTestBar)
  END_COM_MAP()
  STDMETHOD(Bar)(LONG* v) override {
    *v = 20;
    return S_OK;
  }
};

class ATL_NO_VTABLE COuterFoo : public CComObjectRootEx<CComMultiThreadModel>, public IZekTestFoo {
 public:
  // The aggregate entries pass a query on to the inner object's IUnknown held in the member.
  BEGIN_COM_MAP(COuterFoo)
  COM_INTERFACE_ENTRY(IZekTestFoo)
  COM_INTERFACE_ENTRY_AGGREGATE(__uuidof(IZekTestBar), m_inner.p)
  COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler.p)
  END_COM_MAP()
  DECLARE_GET_CONTROLLING_UNKNOWN()

  HRESULT FinalConstruct() {
    // Both inner objects get this object's controlling IUnknown, so their interfaces count on it
    // and answer with its identity. A failure here ends the creation before m_inner is made.
    HRESULT hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler.p);
    if (FAILED(hr)) return hr;
    // Aggregation requires asking for IUnknown: it is the inner object's own, and the outer object
    // controls its life through it.
    return CInnerBar::_CreatorClass::CreateInstance(GetControllingUnknown(), IID_IUnknown,
                                                    reinterpret_cast<void**>(&m_inner));
  }
  // Also runs after a failed FinalConstruct, when a member may be empty; releasing an empty
  // CComPtr does nothing.
  void FinalRelease() {
    m_inner.Release();
    m_pUnkMarshaler.Release();
  }
  STDMETHOD(Foo)(LONG* v) override {
    *v = 10;
    return S_OK;
  }
  CComPtr<IUnknown> m_inner;
  CComPtr<IUnknown> m_pUnkMarshaler;
};

TEST_F(ObjectTest, AggregatedObjectsAnswerThroughTheOuterIdentity) {
  CComPtr<IZekTestFoo> foo;
  ASSERT_EQ(CComCreator<CComObject<COuterFoo>>::CreateInstance(nullptr, __uuidof(IZekTestFoo),
                                                                  reinterpret_cast<void**>(&foo)),
            S_OK);
  CComQIPtr<IZekTestBar> bar(foo);
  ASSERT_TRUE(bar);
  LONG v = 0;
  bar->Bar(&v);
  EXPECT_EQ(v, 20);
  // The inner object's interfaces lead back to the outer object.
  CComQIPtr<IZekTestFoo> back(bar);
  // Compares the IUnknown of both sides, which is COM's test for the same object.
  EXPECT_TRUE(back.IsEqualObject(foo));
  EXPECT_EQ(RefCount(foo), 3u);  // foo, bar and back all count on the outer object
  // The free-threaded marshaler aggregates inertly: nothing marshals here.
  CComPtr<IUnknown> marshal;
  EXPECT_EQ(foo->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)), E_NOINTERFACE);
}

TEST_F(ObjectTest, FailingFreeThreadedMarshalerFailsTheCreation) {
  // The setting stays until it is reset. The check that follows is not fatal, so the reset is
  // reached even when it fails.
  zek::SetFreeThreadedMarshalerFailure(E_OUTOFMEMORY);
  CComPtr<IZekTestFoo> foo;
  EXPECT_EQ(CComCreator<CComObject<COuterFoo>>::CreateInstance(nullptr, __uuidof(IZekTestFoo),
                                                                  reinterpret_cast<void**>(&foo)),
            E_OUTOFMEMORY);
  zek::SetFreeThreadedMarshalerFailure(S_OK);
  EXPECT_EQ(foo.p, nullptr);
}

TEST_F(ObjectTest, SmartPointersKeepCountsRight) {
  CComPtr<IZekTestFoo> a;
  ASSERT_EQ(CComCreator<CComObject<CFooBar>>::CreateInstance(nullptr, __uuidof(IZekTestFoo),
                                                                reinterpret_cast<void**>(&a)),
            S_OK);
  {
    CComPtr<IZekTestFoo> b = a;  // copy
    EXPECT_EQ(RefCount(a), 2u);
    b = a;  // same object again
    // Must not drop the reference before taking it again.
    b = b;  // self
    EXPECT_EQ(RefCount(a), 2u);
    // A move hands the reference over, so the count stays at 2.
    CComPtr<IZekTestFoo> c = std::move(b);
    EXPECT_EQ(b.p, nullptr);
    EXPECT_EQ(RefCount(a), 2u);
    CComQIPtr<IZekTestBar> bar(a);
    EXPECT_EQ(RefCount(a), 3u);
    CComPtr<IZekTestBar> bar2;
    // The temporary's own reference goes at the end of the statement, leaving only the one bar2
    // gained from its query.
    bar2 = CComPtr<IZekTestFoo>(a);  // assignment across interfaces queries
    EXPECT_TRUE(bar2 != nullptr);
    EXPECT_TRUE(bar2.IsEqualObject(c));
    IZekTestFoo* raw = nullptr;
    EXPECT_EQ(c.CopyTo(&raw), S_OK);
    CComPtr<IZekTestFoo> d;
    d.Attach(raw);  // takes the reference of CopyTo
    EXPECT_EQ(RefCount(a), 5u);  // a, c, bar, bar2, d
    // Detach gives up the pointer without releasing it, so the reference is dropped by hand,
    // taking the count from 5 to 4.
    d.Detach()->Release();
    // A failed query leaves the pointer empty and the count unchanged.
    CComQIPtr<IZekTestBaz> none(a);
    EXPECT_FALSE(none);
  }
  // The block's end released c, bar and bar2; b and d were already empty.
  EXPECT_EQ(RefCount(a), 1u);
  a.Release();
  EXPECT_EQ(g_events.releases, 1);
}

}  // namespace
