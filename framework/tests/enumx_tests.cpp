/*
 * Exercises the generic enumerators over a collection that can change or vanish under them.
 * Collection holds a map of items and a creator; Enum() asks CEnumXFactory for an enumerator tied
 * to both, and notices sent through the creator reach the enumerators made from it. The tests then
 * compare results, error texts and change counts after calls and notices. Where a test ends by
 * reading the module's lock count, zero means that no referenced item or enumerator is left, so
 * references fetched from an enumerator have to be released first.
 */
#include <gtest/gtest.h>

#include "test_module.h"

#include <framework/enumx.h>
#include <framework/lifetime.h>

#include <oaidl.h>
#include <win32/text.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The items of a collection: parent-owned objects answering ISupportErrorInfo.
class CItem : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>, public ISupportErrorInfo {
 public:
  BEGIN_COM_MAP(CItem)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID) override { return S_OK; }
  LONG id = 0;
};
using Item = CComObjectNoDelete<CItem>;
using ItemMap = std::map<LONG, Item*>;
using StudyVector = std::vector<CComPtr<ISupportErrorInfo>>;

class CEnumItems : public CEnumXObject<ItemMap, CVyKSalMapCollectionRef> {};
// Works on a vector of counted pointers that is freed together with the enumerator, unlike the map
// above, which stays with its Collection.
class CEnumOwned : public CEnumXObject<StudyVector, AdaptRef> {};

const IID& kItf = __uuidof(ISupportErrorInfo);

// Reading the text takes the error object off the thread, so a second call without a new error
// returns an empty string.
std::u16string LastErrorDescription() {
  std::u16string text;
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK) return text;
  BSTR s = nullptr;
  info->GetDescription(&s);
  text = zek::WideView(s);
  SysFreeString(s);
  info->Release();
  return text;
}

// A collection: its map of items (a null slot where `present` says false) and
// the creator beside it.
struct Collection {
  // Keys run from 1 and a false entry still uses one up: {true, false, true} gives item 1, a null
  // at 2 and item 3.
  explicit Collection(std::vector<bool> present) {
    LONG id = 1;
    for (bool p : present) {
      Item* item = nullptr;
      if (p) {
        Item::CreateInstance(&item);
        item->id = id;
        // owned decides how long an item lives; references handed out by an enumerator do not keep
        // it alive.
        owned.emplace_back(item);
      }
      items[id++] = item;
    }
  }
  ~Collection() { creator.reset(); }  // enumerators are told before the items go
  CComPtr<IZekGEEnumX> Enum() {
    CComPtr<IZekGEEnumX> e;
    EXPECT_EQ(CEnumXFactory::CreateEnum<CEnumItems>(creator.get(), &items, __uuidof(IZekGEEnumX),
                                                    reinterpret_cast<void**>(&e), u"Test: Enumerating items."),
              S_OK);
    return e;
  }
  ItemMap items;
  std::vector<std::unique_ptr<Item>> owned;
  std::unique_ptr<CEnumXHostCreatorImpl<ItemMap>> creator = std::make_unique<CEnumXHostCreatorImpl<ItemMap>>();
};

// Valid just for pointers fetched as kItf, since the casts rely on the pointer being the item's
// ISupportErrorInfo.
LONG IdOf(IUnknown* p) { return static_cast<Item*>(static_cast<ISupportErrorInfo*>(p))->id; }

// Fetches up to n with Next; the result, the ids fetched and whether the slots
// after them were left null.
struct Fetch {
  HRESULT hr;
  std::vector<LONG> ids;
  bool restNull = true;
};
Fetch NextN(IZekGEEnumX* e, LONG n) {
  // Slots start as a non-null marker, so a null afterwards was written by Next. n must be
  // positive.
  std::vector<IUnknown*> slots(static_cast<size_t>(n), reinterpret_cast<IUnknown*>(1));
  LONG fetched = -1;
  Fetch f{e->Next(n, kItf, &fetched, slots.data(), nullptr), {}};
  for (LONG i = 0; i < n; ++i) {
    if (i < fetched) {
      f.ids.push_back(IdOf(slots[i]));
      slots[i]->Release();
    } else if (slots[i] != nullptr) {
      f.restNull = false;
    }
  }
  return f;
}

}  // namespace

TEST(GenericEnumerators, BehaviourTable) {
  struct Case {
    const char* name;
    std::vector<bool> items;
    std::function<void(IZekGEEnumX*)> check;
  };
  const Case cases[] = {
      {"Next of 5 over 3 gives 3 then nothing", {true, true, true},
       [](IZekGEEnumX* e) {
         // Asking for 5 of 3 gives S_FALSE with three items, and the two spare slots are set to
         // null. The position is then at the end, where even one more gives nothing.
         Fetch f = NextN(e, 5);
         EXPECT_EQ(f.hr, S_FALSE);
         EXPECT_EQ(f.ids, (std::vector<LONG>{1, 2, 3}));
         EXPECT_TRUE(f.restNull);
         f = NextN(e, 1);
         EXPECT_EQ(f.hr, S_FALSE);
         EXPECT_TRUE(f.ids.empty());
       }},
      {"Next passes over a null item", {true, false, true},
       [](IZekGEEnumX* e) {
         // The null at key 2 is stepped over without using up a slot, so both slots are filled and
         // the result is S_OK although the end is reached.
         Fetch f = NextN(e, 2);
         EXPECT_EQ(f.hr, S_OK);
         EXPECT_EQ(f.ids, (std::vector<LONG>{1, 3}));
       }},
      {"Next argument errors touch nothing", {true},
       [](IZekGEEnumX* e) {
         IUnknown* slot = nullptr;
         LONG fetched = 7;
         EXPECT_EQ(e->Next(0, kItf, &fetched, &slot, nullptr), E_INVALIDARG);
         EXPECT_EQ(fetched, 0);
         EXPECT_EQ(LastErrorDescription(),
                   u"Invalid paramater:\r\nThe requested number of elements is zero\r\nContext: Test: Enumerating items.");
         EXPECT_EQ(e->Next(-1, kItf, &fetched, &slot, nullptr), E_INVALIDARG);
         EXPECT_EQ(e->Next(1, kItf, nullptr, &slot, nullptr), E_POINTER);
         EXPECT_EQ(LastErrorDescription(), u"Invalid pointer paramater:\r\nopnFetched\r\nContext: Test: Enumerating items.");
         // Set to 7 again to see whether it is written: a null element array is refused before the
         // count is touched, whereas the zero request above did reset it to 0.
         fetched = 7;
         EXPECT_EQ(e->Next(1, kItf, &fetched, nullptr, nullptr), E_POINTER);
         EXPECT_EQ(fetched, 7);
         EXPECT_EQ(NextN(e, 1).ids, (std::vector<LONG>{1}));  // position unmoved
       }},
      {"Skip to the end and at the end", {true, true, true},
       [](IZekGEEnumX* e) {
         // S_FALSE tells that the position is now at the end, not that the skip fell short: after
         // Skip(2) the last item is next, Skip(1) passes it in full and still gives S_FALSE, and
         // so does Skip(0) from there.
         EXPECT_EQ(e->Skip(0, nullptr), S_OK);
         EXPECT_EQ(e->Skip(2, nullptr), S_OK);
         EXPECT_EQ(e->Skip(1, nullptr), S_FALSE);
         EXPECT_EQ(e->Skip(0, nullptr), S_FALSE);
       }},
      {"NextOne at the end", {true},
       [](IZekGEEnumX* e) {
         IUnknown* p = nullptr;
         ASSERT_EQ(e->NextOne(kItf, &p, nullptr), S_OK);
         p->Release();
         p = reinterpret_cast<IUnknown*>(1);
         EXPECT_EQ(e->NextOne(kItf, &p, nullptr), S_FALSE);
         EXPECT_EQ(p, nullptr);
         EXPECT_EQ(e->NextOne(kItf, nullptr, nullptr), E_POINTER);
         EXPECT_EQ(LastErrorDescription(), u"Invalid pointer paramater:\r\noapElements\r\nContext: Test: Enumerating items.");
       }},
      {"GetAll and GetCount over nothing", {},
       [](IZekGEEnumX* e) {
         // Both start with junk so that the 0 and the null must come from the call.
         LONG n = 9;
         IUnknown** all = reinterpret_cast<IUnknown**>(1);
         EXPECT_EQ(e->GetAll(kItf, &n, &all, nullptr), S_FALSE);
         EXPECT_EQ(n, 0);
         EXPECT_EQ(all, nullptr);
         EXPECT_EQ(e->GetCount(&n, nullptr), S_FALSE);
         EXPECT_EQ(n, 0);
       }},
      {"GetAll keeps the position; GetCount counts null items", {true, false, true},
       [](IZekGEEnumX* e) {
         // Moves to the null at key 2. GetAll still starts at the first item and returns 1 and 3,
         // and the Next below goes on from key 2 and finds 3.
         EXPECT_EQ(e->Skip(1, nullptr), S_OK);
         LONG n = 0;
         IUnknown** all = nullptr;
         EXPECT_EQ(e->GetAll(kItf, &n, &all, nullptr), S_FALSE);  // one item cannot answer
         ASSERT_EQ(n, 2);
         EXPECT_EQ(IdOf(all[0]), 1);
         EXPECT_EQ(IdOf(all[1]), 3);
         for (LONG i = 0; i < n; ++i) all[i]->Release();
         CoTaskMemFree(all);
         EXPECT_EQ(NextN(e, 1).ids, (std::vector<LONG>{3}));
         EXPECT_EQ(e->GetCount(&n, nullptr), S_OK);
         EXPECT_EQ(n, 3);
         EXPECT_EQ(e->GetCount(nullptr, nullptr), E_POINTER);
         EXPECT_EQ(e->GetAll(kItf, nullptr, &all, nullptr), E_POINTER);
         EXPECT_EQ(LastErrorDescription(), u"Invalid pointer parameter:\r\nopnCount\r\nContext: Test: Enumerating items.");
         EXPECT_EQ(e->GetAll(kItf, &n, nullptr, nullptr), E_POINTER);
       }},
      {"an interface no item gives", {true, true},
       [](IZekGEEnumX* e) {
         LONG n = 9;
         IUnknown** all = nullptr;
         EXPECT_EQ(e->GetAll(__uuidof(IDispatch), &n, &all, nullptr), S_FALSE);
         EXPECT_EQ(n, 0);
         EXPECT_EQ(all, nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collection coll(c.items);
    // Declared after coll, so the enumerator is released before its collection goes.
    CComPtr<IZekGEEnumX> e = coll.Enum();
    ASSERT_TRUE(e);
    c.check(e);
  }
  EXPECT_EQ(_AtlModule.GetLockCount(), 0);
}

TEST(GenericEnumerators, HostEventsGoneChangedAndRemove) {
  auto coll = std::make_unique<Collection>(std::vector<bool>{true, true, true});
  CComPtr<IZekGEEnumX> a = coll->Enum(), b = coll->Enum();

  // Event 1: Next refuses until Initialize; GetCount still works.
  coll->creator->NotifyEnums(kEnumXEventChanged, nullptr);
  EXPECT_EQ(NextN(a, 1).hr, E_ABORT);
  EXPECT_EQ(LastErrorDescription(),
            u"The Enumerator is invalid:\r\nThe target collection changed\r\nContext: Test: Enumerating items.");
  EXPECT_EQ(a->Skip(1, nullptr), E_ABORT);
  LONG n = 0;
  EXPECT_EQ(a->GetCount(&n, nullptr), S_OK);
  EXPECT_EQ(a->Initialize(), S_OK);
  EXPECT_EQ(NextN(a, 1).ids, (std::vector<LONG>{1}));
  // The notice reached b as well, and each enumerator has to be restarted for itself.
  ASSERT_EQ(b->Initialize(), S_OK);

  // Event 2: only the enumerator standing on the element is invalidated.
  EXPECT_EQ(b->Skip(1, nullptr), S_OK);  // b stands on 2, and so does a
  ItemMap::iterator at2 = coll->items.find(2), at3 = coll->items.find(3);
  // The notices do not erase anything from the map. Removal of 3 is announced while both stand on
  // 2, so it affects neither; a then fetches 2 and moves to 3, which leaves b alone on 2 when the
  // removal of 2 is announced.
  coll->creator->NotifyEnums(kEnumXEventRemove, &at3);
  EXPECT_EQ(NextN(a, 1).ids, (std::vector<LONG>{2}));
  coll->creator->NotifyEnums(kEnumXEventRemove, &at2);
  EXPECT_EQ(NextN(b, 1).hr, E_ABORT);
  EXPECT_EQ(NextN(a, 1).ids, (std::vector<LONG>{3}));  // a had moved on to 3

  // Event 0 (the creator goes with the collection): every method refuses, for good.
  coll.reset();
  for (IZekGEEnumX* e : {a.p, b.p}) {
    EXPECT_EQ(e->Initialize(), E_ABORT);
    EXPECT_EQ(LastErrorDescription(),
              u"The Enumerator could not be reset:\r\nThe target collection is no longer available\r\nContext: Test: "
              u"Enumerating items.");
    EXPECT_EQ(e->GetCount(&n, nullptr), E_ABORT);
    IUnknown** all = nullptr;
    EXPECT_EQ(e->GetAll(kItf, &n, &all, nullptr), E_ABORT);
    EXPECT_EQ(e->Skip(1, nullptr), E_ABORT);
    EXPECT_EQ(NextN(e, 1).hr, E_ABORT);
  }
  a.Release();
  b.Release();  // the last reference frees the host (LeakSanitizer would tell)
  EXPECT_EQ(_AtlModule.GetLockCount(), 0);
}

TEST(GenericEnumerators, ChangeCounts) {
  Collection coll({true, true});
  CComPtr<IZekGEEnumX> e = coll.Enum();
  LONG first = -1, second = -1;
  ASSERT_EQ(e->GetCount(&first, &first), S_OK);
  LONG count = 0;
  // Gives first the change count for the comparisons below; the call above stored both results in
  // the same variable.
  EXPECT_EQ(e->GetCount(&count, &first), S_OK);
  EXPECT_EQ(e->Skip(0, &second), S_OK);
  EXPECT_EQ(first, second);

  coll.creator->EnterWriteLockAddChange();
  // Undo takes back the change added on entry; the plain LeaveWriteLock below keeps it, which
  // makes the count first + 1.
  coll.creator->LeaveWriteLockUndoChange();
  EXPECT_EQ(e->GetCount(&count, &second), S_OK);
  EXPECT_EQ(second, first);

  coll.creator->EnterWriteLockAddChange();
  coll.creator->LeaveWriteLock();
  IUnknown** all = nullptr;
  EXPECT_EQ(e->GetAll(kItf, &count, &all, &second), S_OK);
  EXPECT_EQ(second, first + 1);
  for (LONG i = 0; i < count; ++i) all[i]->Release();
  CoTaskMemFree(all);
}

TEST(GenericEnumerators, OwnedContainerIsFreedWithTheEnumerator) {
  Collection source({true, true});
  auto* snapshot = new StudyVector;
  for (auto& item : source.owned) snapshot->emplace_back(item.get());
  EXPECT_EQ(_AtlModule.GetLockCount(), 2);  // each referenced item locks the module

  CComPtr<IZekGEEnumX> e;
  // CreateEnum insists on a host. Its failure leaves the snapshot with the caller, and the same
  // vector is passed on below.
  EXPECT_EQ(CEnumXFactory::CreateEnum<CEnumOwned>(nullptr, snapshot, __uuidof(IZekGEEnumX),
                                                  reinterpret_cast<void**>(&e), u"Owned."),
            E_POINTER);
  EXPECT_EQ(LastErrorDescription(), u"Invalid pointer paramater:\r\nipEnumHost\r\nContext: Owned.");
  // InternalCreate accepts a null host, and from here on the enumerator owns the snapshot;
  // deleting it in the test would free it twice.
  ASSERT_EQ(CEnumXFactory::InternalCreate<CEnumOwned>(nullptr, snapshot, __uuidof(IZekGEEnumX),
                                                      reinterpret_cast<void**>(&e), u"Owned."),
            S_OK);
  LONG changes = -1;
  Fetch f = NextN(e, 2);
  EXPECT_EQ(f.ids, (std::vector<LONG>{1, 2}));
  LONG n = 0;
  EXPECT_EQ(e->GetCount(&n, &changes), S_OK);
  EXPECT_EQ(changes, 0);
  e.Release();  // the snapshot goes with it: its references are dropped
  // source still holds both items; the count falls to 0 because the references in the snapshot are
  // gone.
  EXPECT_EQ(_AtlModule.GetLockCount(), 0);
}

TEST(GenericEnumerators, FactoryRefusesAnInterfaceAndLeavesNothing) {
  Collection coll({true});
  IUnknown* p = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(CEnumXFactory::CreateEnum<CEnumItems>(coll.creator.get(), &coll.items, __uuidof(IDispatch),
                                                  reinterpret_cast<void**>(&p), u"Ctx."),
            E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  // A match at position 0 means the text starts this way; what follows is left open.
  EXPECT_EQ(LastErrorDescription().rfind(u"Interface not supported:\r\n", 0), 0u);
  EXPECT_EQ(CEnumXFactory::CreateEnum<CEnumItems>(coll.creator.get(), &coll.items, __uuidof(IZekGEEnumX), nullptr,
                                                  u"Ctx."),
            E_POINTER);
  EXPECT_EQ(_AtlModule.GetLockCount(), 0);  // no enumerator object is left
}

TEST(GenericEnumerators, NotifyEnumsRacesReadersOnEightThreads) {
  Collection coll({true, true, true, true});
  std::atomic<bool> stop{false};
  std::atomic<int> aborted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // A new enumerator each round makes creation and release race with the notices as well.
        // Even threads read and odd ones write, four of each.
        CComPtr<IZekGEEnumX> e = coll.Enum();
        if (t % 2 == 0) {
          // Readers: whole passes, restarted when told of a change.
          Fetch f = NextN(e, 4);
          if (f.hr == E_ABORT) ++aborted;
          LONG n = 0;
          IUnknown** all = nullptr;
          if (e->GetAll(kItf, &n, &all, nullptr) == S_OK) {
            for (LONG k = 0; k < n; ++k) all[k]->Release();
            CoTaskMemFree(all);
          }
        } else {
          // Writers: change notices under the write lock.
          coll.creator->EnterWriteLockAddChange();
          // Sent while this thread holds the write lock, so NotifyEnums must not wait for that
          // lock itself.
          coll.creator->NotifyEnums(kEnumXEventChanged, nullptr);
          coll.creator->LeaveWriteLock();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  LONG count = 0, changes = 0;
  CComPtr<IZekGEEnumX> e = coll.Enum();
  EXPECT_EQ(e->GetCount(&count, &changes), S_OK);
  // Four writer threads add one change in each of 200 rounds: 800 in all, and a lost update would
  // give fewer.
  EXPECT_EQ(changes, 4 * 200);
  EXPECT_EQ(count, 4);
}
