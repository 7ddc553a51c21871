// Connection points: advise, fire, unadvise while firing, enumerate.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "test_interfaces.h"

// Connects sink objects to a source through its connection points and checks which sinks a firing
// reaches, which cookies are valid and how many references are held. A Fixture makes the source
// and finds its IZekTestEvents point; Make creates the sinks, and Advise links them in.
// FireChanged then calls OnChanged on the connected sinks, which record the ids they receive. An
// Advise holds a reference to its sink until Unadvise or until the source is destroyed.
struct IZekTestEvents : IUnknown {
  STDMETHOD(OnChanged)(LONG id) = 0;
};
ZEK_DECLARE_UUID(IZekTestEvents, "{6B1D1E60-7E0E-4A55-9F0B-2C5B7E0A0301}");
struct IZekTestOtherEvents : IUnknown {
  STDMETHOD(OnOther)() = 0;
};
ZEK_DECLARE_UUID(IZekTestOtherEvents, "{6B1D1E60-7E0E-4A55-9F0B-2C5B7E0A0302}");

namespace {

// An object with two outgoing interfaces.
class ATL_NO_VTABLE CSource : public CComObjectRootEx<CComMultiThreadModel>,
                              public IConnectionPointContainerImpl<CSource>,
                              public IConnectionPointImpl<CSource, &__uuidof(IZekTestEvents)>,
                              public IConnectionPointImpl<CSource, &__uuidof(IZekTestOtherEvents)>,
                              public IZekTestFoo {
 public:
  // IConnectionPoint is not listed because callers reach the points through the container. The
  // order of the connection point entries is the order in which EnumConnectionPoints returns them.
  BEGIN_COM_MAP(CSource)
  COM_INTERFACE_ENTRY(IZekTestFoo)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CSource)
  CONNECTION_POINT_ENTRY(__uuidof(IZekTestEvents))
  CONNECTION_POINT_ENTRY(__uuidof(IZekTestOtherEvents))
  END_CONNECTION_POINT_MAP()

  using Events = IConnectionPointImpl<CSource, &__uuidof(IZekTestEvents)>;
  // The Events alias is needed: both connection point bases have a Fire, so the unqualified name
  // would be ambiguous.
  void FireChanged(LONG id) {
    Events::Fire<IZekTestEvents>([&](IZekTestEvents* sink) { return sink->OnChanged(id); });
  }
  STDMETHOD(Foo)(LONG* v) override {
    *v = 0;
    return S_OK;
  }
};

class ATL_NO_VTABLE CSink : public CComObjectRootEx<CComMultiThreadModel>, public IZekTestEvents {
 public:
  BEGIN_COM_MAP(CSink)
  COM_INTERFACE_ENTRY(IZekTestEvents)
  END_COM_MAP()
  STDMETHOD(OnChanged)(LONG id) override {
    // Recorded before the callback runs, so the id is kept even when the callback unadvises this
    // sink.
    seen.push_back(id);
    if (onCall) onCall();
    return E_FAIL;  // results are ignored by the firing
  }
  std::vector<LONG> seen;
  std::function<void()> onCall;
};

// CreateInstance returns an object with no references, and hold takes the first. The returned raw
// pointer owns nothing and is valid only while hold or another reference keeps the object alive.
template <class T>
CComObject<T>* Make(CComPtr<IUnknown>& hold) {
  CComObject<T>* p = nullptr;
  EXPECT_EQ(CComObject<T>::CreateInstance(&p), S_OK);
  hold = p->GetUnknown();
  return p;
}

struct Fixture {
  // Must stay declared before source, whose initializer passes it to Make; members are initialized
  // in declaration order.
  CComPtr<IUnknown> sourceHold;
  CComObject<CSource>* source = Make<CSource>(sourceHold);
  CComPtr<IConnectionPoint> cp;
  Fixture() {
    CComQIPtr<IConnectionPointContainer> cpc(sourceHold);
    EXPECT_EQ(cpc->FindConnectionPoint(__uuidof(IZekTestEvents), &cp), S_OK);
  }
};

TEST(ConnectionPoint, AdviseFireUnadvise) {
  Fixture f;
  CComPtr<IUnknown> h1, h2;
  auto* s1 = Make<CSink>(h1);
  auto* s2 = Make<CSink>(h2);
  DWORD c1 = 0, c2 = 0;
  ASSERT_EQ(f.cp->Advise(h1, &c1), S_OK);
  ASSERT_EQ(f.cp->Advise(h2, &c2), S_OK);
  EXPECT_NE(c1, 0u);
  EXPECT_NE(c1, c2);
  EXPECT_EQ(RefCount(h1), 2u);  // the connection point holds the sink

  f.source->FireChanged(5);
  EXPECT_EQ(s1->seen, std::vector<LONG>{5});
  EXPECT_EQ(s2->seen, std::vector<LONG>{5});

  EXPECT_EQ(f.cp->Unadvise(c1), S_OK);
  EXPECT_EQ(RefCount(h1), 1u);
  EXPECT_EQ(f.cp->Unadvise(c1), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(f.cp->Unadvise(0), CONNECT_E_NOCONNECTION);
  f.source->FireChanged(6);
  EXPECT_EQ(s1->seen, std::vector<LONG>{5});
  EXPECT_EQ(s2->seen, (std::vector<LONG>{5, 6}));

  // The emptied slot is reused.
  DWORD c3 = 0;
  ASSERT_EQ(f.cp->Advise(h1, &c3), S_OK);
  // A cookie is unique only among current connections. After this Advise the old value c1 is valid
  // again and names the new connection.
  EXPECT_EQ(c3, c1);
  f.cp->Unadvise(c3);
  f.cp->Unadvise(c2);
}

TEST(ConnectionPoint, RefusedAdvisesAndQueries) {
  Fixture f;
  CComPtr<IUnknown> notASink;
  // A CSource has no IZekTestEvents, so Advise cannot get the interface it needs from it.
  Make<CSource>(notASink);
  // Starts at 7 so that the zero below shows the refused Advise clearing it.
  DWORD cookie = 7;
  EXPECT_EQ(f.cp->Advise(notASink, &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(f.cp->Advise(nullptr, &cookie), E_POINTER);

  CComQIPtr<IConnectionPointContainer> cpc(f.sourceHold);
  CComPtr<IConnectionPoint> none;
  EXPECT_EQ(cpc->FindConnectionPoint(__uuidof(IZekTestFoo), &none), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(none.p, nullptr);

  IID iid = GUID_NULL;
  EXPECT_EQ(f.cp->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, __uuidof(IZekTestEvents));
  CComPtr<IConnectionPointContainer> back;
  EXPECT_EQ(f.cp->GetConnectionPointContainer(&back), S_OK);
  EXPECT_TRUE(back.IsEqualObject(f.sourceHold));
  // The connection point's references count on its object.
  EXPECT_EQ(RefCount(f.sourceHold), 4u);  // hold, cp, cpc, back
}

TEST(ConnectionPoint, UnadviseDuringFiring) {
  Fixture f;
  CComPtr<IUnknown> h1, h2;
  auto* s1 = Make<CSink>(h1);
  auto* s2 = Make<CSink>(h2);
  DWORD c1 = 0, c2 = 0;
  f.cp->Advise(h1, &c1);
  f.cp->Advise(h2, &c2);
  // The first sink unadvises both itself and the second while it is called.
  s1->onCall = [&] {
    EXPECT_EQ(f.cp->Unadvise(c1), S_OK);
    EXPECT_EQ(f.cp->Unadvise(c2), S_OK);
  };
  // After the firing drops its reference the second sink is destroyed and s2 dangles, which is why
  // its seen list is not read below.
  h2.Release();  // the second sink now lives only through the connection point
  f.source->FireChanged(1);
  // The firing had taken its own reference: the second sink was still called.
  EXPECT_EQ(s1->seen, std::vector<LONG>{1});
  // No connection is left by now, so this firing calls no sink and the list of the first one stays
  // at one entry.
  f.source->FireChanged(2);
  EXPECT_EQ(s1->seen, std::vector<LONG>{1});
  (void)s2;
}

TEST(ConnectionPoint, EnumeratesConnectionsAndPoints) {
  Fixture f;
  CComPtr<IUnknown> h1, h2, h3;
  Make<CSink>(h1);
  Make<CSink>(h2);
  Make<CSink>(h3);
  DWORD c1 = 0, c2 = 0, c3 = 0;
  f.cp->Advise(h1, &c1);
  f.cp->Advise(h2, &c2);
  f.cp->Advise(h3, &c3);
  f.cp->Unadvise(c2);

  CComPtr<IEnumConnections> e;
  ASSERT_EQ(f.cp->EnumConnections(&e), S_OK);
  CONNECTDATA cd[4] = {};
  ULONG fetched = 0;
  // Four are asked for and two are connected, so the result is S_FALSE with fetched at 2. The slot
  // emptied by unadvising c2 is skipped.
  EXPECT_EQ(e->Next(4, cd, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(cd[0].dwCookie, c1);
  EXPECT_EQ(cd[1].dwCookie, c3);
  // The temporary CComPtr takes and drops a reference of its own; the one that came with cd[0] is
  // still released in the loop below.
  EXPECT_TRUE(CComPtr<IUnknown>(cd[0].pUnk).IsEqualObject(h1));
  for (ULONG i = 0; i < fetched; ++i) cd[i].pUnk->Release();
  EXPECT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Skip(1), S_OK);
  CComPtr<IEnumConnections> clone;
  // The clone starts at the position of the original: one entry was skipped, so its first result
  // is c3.
  ASSERT_EQ(e->Clone(&clone), S_OK);
  EXPECT_EQ(clone->Next(1, cd, &fetched), S_OK);
  EXPECT_EQ(cd[0].dwCookie, c3);
  cd[0].pUnk->Release();
  // Only one entry is left after the earlier Skip(1), so skipping five falls short.
  EXPECT_EQ(e->Skip(5), S_FALSE);

  CComQIPtr<IConnectionPointContainer> cpc(f.sourceHold);
  CComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(cpc->EnumConnectionPoints(&points), S_OK);
  IConnectionPoint* cps[3] = {};
  EXPECT_EQ(points->Next(3, cps, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  IID iids[2];
  cps[0]->GetConnectionInterface(&iids[0]);
  cps[1]->GetConnectionInterface(&iids[1]);
  EXPECT_EQ(iids[0], __uuidof(IZekTestEvents));
  EXPECT_EQ(iids[1], __uuidof(IZekTestOtherEvents));
  EXPECT_EQ(cps[0], f.cp.p);
  cps[0]->Release();
  cps[1]->Release();
  f.cp->Unadvise(c1);
  f.cp->Unadvise(c3);
}

TEST(ConnectionPoint, SinksStillAdvisedAreReleasedWithTheObject) {
  CComPtr<IUnknown> sinkHold;
  Make<CSink>(sinkHold);
  {
    // Leaves the sink advised on purpose: the end of this scope destroys the source, and that
    // alone must release the sink.
    Fixture f;
    DWORD c = 0;
    f.cp->Advise(sinkHold, &c);
    EXPECT_EQ(RefCount(sinkHold), 2u);
  }
  EXPECT_EQ(RefCount(sinkHold), 1u);
}

}  // namespace
