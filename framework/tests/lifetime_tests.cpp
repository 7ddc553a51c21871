/*
 * Exercises the framework's lifetime templates: objects their own count never deletes, a singleton
 * behind a class factory, objects registered by id, and registered objects that can be subscribed
 * and listed. The tests use CThing under different numbers and read its event counters together
 * with the module's lock count after the steps that matter. The last test lets eight threads look
 * up and release the same objects and compares totals once they have ended. Tests have to give
 * back the module locks they cause, because others expect the count to start at 0.
 */
#include <gtest/gtest.h>

#include "test_module.h"

#include <framework/lifetime.h>
#include <oaidl.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// What happened to the objects of one test class.
struct Events {
  // live goes up in FinalConstruct and down in FinalRelease, and maxLive keeps its highest value.
  // They are atomic because the stress test changes them from several threads.
  std::atomic<int> finalConstructs{0}, finalReleases{0}, live{0}, maxLive{0};
  HRESULT failFinalConstruct = S_OK;
};

// A class with ISupportErrorInfo first, as the system's classes have; N keeps
// the class-wide state of each test apart.
template <int N>
class CThing : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>, public ISupportErrorInfo {
 public:
  BEGIN_COM_MAP(CThing)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  HRESULT FinalConstruct() {
    // A forced failure returns before anything is counted, so the failed object appears in neither
    // finalConstructs nor maxLive.
    if (FAILED(events.failFinalConstruct)) return events.failFinalConstruct;
    ++events.finalConstructs;
    int now = ++events.live;
    // Raises maxLive to now unless it is already as high. A failed exchange reloads m: with now =
    // 2 and m = 1 it stores 2, but if another thread stored 3 first, the loop sees 3 and stops.
    for (int m = events.maxLive; now > m && !events.maxLive.compare_exchange_weak(m, now);) {
    }
    return S_OK;
  }
  void FinalRelease() {
    // References taken and dropped here start no second destruction.
    this->GetUnknown()->AddRef();
    this->GetUnknown()->Release();
    ++events.finalReleases;
    --events.live;
  }
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID) override { return S_OK; }

  // Nothing resets these, so the totals a test expects add up from its first line, and a new test
  // needs a number not used before.
  static inline Events events;
};

LONG ModuleLocks() { return _AtlModule.GetLockCount(); }

}  // namespace

TEST(ComObjectNoDelete, ReferencesLockTheModuleAndNeverDelete) {
  using Obj = CComObjectNoDelete<CThing<1>>;
  EXPECT_EQ(Obj::CreateInstance(nullptr), E_POINTER);
  Obj* p = nullptr;
  ASSERT_EQ(Obj::CreateInstance(&p), S_OK);
  LONG base = ModuleLocks();
  EXPECT_EQ(base, 0);  // being made does not lock the module

  ISupportErrorInfo* itf = nullptr;
  ASSERT_EQ(p->QueryInterface(&itf), S_OK);  // 0 -> 1
  EXPECT_EQ(ModuleLocks(), base + 1);
  // Only the step from 0 to 1 locks the module; a second reference adds no lock.
  itf->AddRef();
  EXPECT_EQ(ModuleLocks(), base + 1);
  itf->Release();
  EXPECT_EQ(itf->Release(), 0u);  // 1 -> 0: never deleted
  EXPECT_EQ(ModuleLocks(), base);
  EXPECT_EQ(CThing<1>::events.finalReleases, 0);
  p->AddRef();  // 0 -> 1 again
  EXPECT_EQ(ModuleLocks(), base + 1);

  delete p;  // the owner drops it; the client's lock on the module stays
  EXPECT_EQ(CThing<1>::events.finalReleases, 1);
  EXPECT_EQ(ModuleLocks(), base + 1);
  // The deletion left one lock behind, so it is dropped by hand to bring the count back to 0.
  _AtlModule.Unlock();
}

TEST(ComObjectNoDelete, FailedFinalConstructLeavesNothing) {
  CThing<2>::events.failFinalConstruct = E_ACCESSDENIED;
  // The non-null start value shows that the failing call itself clears the pointer.
  CComObjectNoDelete<CThing<2>>* p = reinterpret_cast<CComObjectNoDelete<CThing<2>>*>(1);
  EXPECT_EQ(CComObjectNoDelete<CThing<2>>::CreateInstance(&p), E_ACCESSDENIED);
  EXPECT_EQ(p, nullptr);
}

class CSingletonThing : public CThing<3>, public ATL::CComCoClass<CSingletonThing> {
 public:
  DECLARE_ZEK_CLASSFACTORY_SINGLETON(CSingletonThing)
};

TEST(ZekComObjectSingleton, OneLiveObjectPerProcessMadeAgainAfterItsLastRelease) {
  auto& ev = CThing<3>::events;
  // CComObjectNoLock keeps the factory out of the module's lock count, so the counts below come
  // from the singleton alone.
  ATL::CComObjectNoLock<CZekComClassFactory<CSingletonThing>>* factory = nullptr;
  ASSERT_EQ(ATL::CComObjectNoLock<CZekComClassFactory<CSingletonThing>>::CreateInstance(&factory), S_OK);
  // CreateInstance hands the factory over with a count of 0; this reference is the one given back
  // at the end.
  factory->AddRef();
  IClassFactory* cf = factory;

  ISupportErrorInfo *a = nullptr, *b = nullptr;
  IUnknown* outer = cf;
  EXPECT_EQ(cf->CreateInstance(outer, __uuidof(ISupportErrorInfo), reinterpret_cast<void**>(&a)),
            CLASS_E_NOAGGREGATION);
  // Aggregation is refused before an object is made.
  EXPECT_EQ(ev.finalConstructs, 0);
  IClassFactory* none = nullptr;
  // CThing's map has no IClassFactory, so the object is constructed, the query fails and the
  // object dies at once.
  EXPECT_EQ(cf->CreateInstance(nullptr, __uuidof(IClassFactory), reinterpret_cast<void**>(&none)),
            E_NOINTERFACE);
  EXPECT_EQ(ev.finalReleases, 1);  // nobody held it: gone again

  ASSERT_EQ(cf->CreateInstance(nullptr, __uuidof(ISupportErrorInfo), reinterpret_cast<void**>(&a)), S_OK);
  ASSERT_EQ(cf->CreateInstance(nullptr, __uuidof(ISupportErrorInfo), reinterpret_cast<void**>(&b)), S_OK);
  EXPECT_EQ(a, b);
  // One construction for the failed query above and one for the object that a and b share.
  EXPECT_EQ(ev.finalConstructs, 2);
  EXPECT_EQ(ModuleLocks(), 1);  // the live object locks the module
  a->Release();
  b->Release();
  EXPECT_EQ(ev.finalReleases, 2);
  EXPECT_EQ(ModuleLocks(), 0);

  ASSERT_EQ(cf->CreateInstance(nullptr, __uuidof(ISupportErrorInfo), reinterpret_cast<void**>(&a)), S_OK);
  EXPECT_EQ(ev.finalConstructs, 3);
  a->Release();
  factory->Release();
}

TEST(ComObjectRegById, OneObjectPerIdFoundAgainUntilItsLastRelease) {
  using Obj = CComObjectRegById<CThing<4>>;
  auto& ev = CThing<4>::events;
  EXPECT_EQ(Obj::FindOrCreate(7, nullptr), E_POINTER);
  Obj *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(Obj::FindOrCreate(7, &a), S_OK);
  // S_FALSE marks an object that was found, not made. It still comes with its own reference, so a
  // and b are both released.
  ASSERT_EQ(Obj::FindOrCreate(7, &b), S_FALSE);
  EXPECT_EQ(a, b);
  ASSERT_EQ(Obj::FindOrCreate(8, &c), S_OK);
  EXPECT_NE(a, c);
  EXPECT_EQ(a->GetRegisteredId(), 7);
  // Ids 7 and 8 lock the module once each; the second reference to 7 adds nothing.
  EXPECT_EQ(ModuleLocks(), 2);
  a->Release();
  b->Release();
  c->Release();
  EXPECT_EQ(ev.finalReleases, 2);
  EXPECT_EQ(ModuleLocks(), 0);
  ASSERT_EQ(Obj::FindOrCreate(7, &a), S_OK);  // a new object
  EXPECT_EQ(ev.finalConstructs, 3);
  a->Release();

  ev.failFinalConstruct = E_ACCESSDENIED;
  EXPECT_EQ(Obj::FindOrCreate(9, &a), E_ACCESSDENIED);
  EXPECT_EQ(a, nullptr);
  ev.failFinalConstruct = S_OK;
  ASSERT_EQ(Obj::FindOrCreate(9, &a), S_OK);  // nothing was registered: tried again
  a->Release();
  EXPECT_EQ(ModuleLocks(), 0);
}

TEST(ComObjectSalRegById, SubscribedLiveObjectsAreListed) {
  using Obj = CComObjectSalRegById<CThing<5>, ISupportErrorInfo>;
  std::vector<ATL::CComPtr<ISupportErrorInfo>> list;
  // The result is the number of subscriptions the id now has, and 0 if no live object is
  // registered under it.
  EXPECT_EQ(Obj::Subscribe(3), 0);  // not registered
  EXPECT_EQ(Obj::GetAllRegistered(list), S_FALSE);
  EXPECT_TRUE(list.empty());

  Obj *a = nullptr, *b = nullptr;
  ASSERT_EQ(Obj::FindOrCreate(3, &a), S_OK);
  ASSERT_EQ(Obj::FindOrCreate(1, &b), S_OK);
  EXPECT_EQ(Obj::GetAllRegistered(list), S_FALSE);  // registered, not subscribed
  EXPECT_EQ(Obj::Subscribe(3), 1);
  EXPECT_EQ(Obj::Subscribe(3), 2);
  EXPECT_EQ(Obj::Subscribe(1), 1);
  ASSERT_EQ(Obj::GetAllRegistered(list), S_OK);
  // Three subscriptions give two entries: id 3 is listed once although it was subscribed twice.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].p, static_cast<ISupportErrorInfo*>(b));  // ascending ids
  EXPECT_EQ(list[1].p, static_cast<ISupportErrorInfo*>(a));
  // The list holds references. Unless it is emptied, the release of a below would not be the last
  // one.
  list.clear();

  a->Release();  // its final release drops the subscription
  ASSERT_EQ(Obj::FindOrCreate(3, &a), S_OK);
  ASSERT_EQ(Obj::GetAllRegistered(list), S_OK);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].p, static_cast<ISupportErrorInfo*>(b));
  list.clear();
  a->Release();
  b->Release();
  EXPECT_EQ(Obj::GetAllRegistered(list), S_FALSE);
}

// Final releases race lookups of the same id or class: a lookup never gets a
// dying object, at most one object per id lives at a time, and nothing leaks or
// is used after it was freed (the sanitizers watch).
TEST(LifetimeStress, FinalReleasesRaceLookups) {
  using Reg = CComObjectSalRegById<CThing<6>, ISupportErrorInfo>;
  using Single = CZekComObjectSingleton<CThing<7>>;
  // With only two ids and one singleton among eight threads, counts can fall to 0 while another
  // thread is looking up the same object.
  constexpr int kThreads = 8, kRounds = 2000;
  std::atomic<int> badResults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<ATL::CComPtr<ISupportErrorInfo>> list;
      for (int i = 0; i < kRounds; ++i) {
        Reg* r = nullptr;
        // Both success codes are right here, since timing decides whether the object still lives.
        HRESULT hr = Reg::FindOrCreate(i % 2, &r);
        if (hr != S_OK && hr != S_FALSE) ++badResults;
        if (r && r->GetRegisteredId() != i % 2) ++badResults;
        // Adding t spreads the calls out: thread 0 subscribes in rounds 0, 5, 10 and thread 1 in
        // rounds 4, 9, 14.
        if ((i + t) % 5 == 0) Reg::Subscribe(i % 2);
        if ((i + t) % 7 == 0) {
          Reg::GetAllRegistered(list);
          // This can drop the last reference, so objects also die through the interface pointers
          // in the list.
          list.clear();
        }
        if (r) r->Release();

        Single* s = nullptr;
        if (FAILED(Single::GetInstance(&s))) ++badResults;
        if (s) s->Release();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(badResults, 0);
  EXPECT_LE(CThing<6>::events.maxLive, 2);  // one per id
  EXPECT_EQ(CThing<6>::events.live, 0);
  EXPECT_EQ(CThing<7>::events.maxLive, 1);
  EXPECT_EQ(CThing<7>::events.live, 0);
  EXPECT_EQ(CThing<6>::events.finalConstructs, CThing<6>::events.finalReleases);
  EXPECT_EQ(ModuleLocks(), 0);
}
