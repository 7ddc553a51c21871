// Activation and lifetime of the back-end classes through COM: per-process
// singletons made again after their last release, a failed loader creation that
// leaves nothing behind, subscriptions through the PACS publisher, activations
// racing final releases.
#include <atomic>
#include <thread>
#include <vector>

#include "ComTestSupport.h"

using namespace tosharn_test;

namespace {

class Lifetime : public BackendServer {};

// A sink that answers the event interface and counts its calls.
class CSink : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>, public IVyKSalBackendPacsEvents {
 public:
  // Tests hand the sink over as a plain IUnknown, so the event interface can be reached only
  // through QueryInterface, which answers from this map.
  BEGIN_COM_MAP(CSink)
  COM_INTERFACE_ENTRY(IVyKSalBackendPacsEvents)
  END_COM_MAP()
  STDMETHOD(OnNotify)(ULONG, tagVyKSalBackendPacsEventInfo*, IUnknown*) override { return S_OK; }
};

// The creator's one reference goes straight into the smart pointer, so the caller owns the sink. A
// failed creation comes back as null.
CComPtr<IUnknown> NewSink() {
  CComPtr<IUnknown> sink;
  ATL::CComCreator<ATL::CComObject<CSink>>::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&sink));
  return sink;
}

// Reads the count by raising and lowering it: with 2 references AddRef makes 3 and Release reports
// 2. The number means something only while no other thread holds or drops references to the
// object.
ULONG RefCount(IUnknown* p) {
  p->AddRef();
  return p->Release();
}

// A class object whose every creation fails: stands in for a study loader that
// cannot be made.
class CFailingFactory : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>, public IClassFactory {
 public:
  BEGIN_COM_MAP(CFailingFactory)
  COM_INTERFACE_ENTRY(IClassFactory)
  END_COM_MAP()
  STDMETHOD(CreateInstance)(IUnknown*, REFIID, void** ppv) override {
    *ppv = nullptr;
    // Deliberately not E_FAIL, so the test can tell the back end's own code from one merely passed
    // on.
    return E_ACCESSDENIED;
  }
  // Nothing to lock, as the test keeps the factory alive through its own pointer and the class
  // registration.
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }
};

}  // namespace

// Sharing is tested with both references held, remaking with none held. The PACS part needs each
// round to give up every reference, including the ones that its subscriptions hold.
TEST_F(Lifetime, SingletonsAreSharedAndMadeAgainAfterTheLastRelease) {
  for (const char16_t* progId : {u"VyKSalBackend.VyKSalBackendDb", u"VyKSalBackend.VyKSalBackendEv",
                                 u"VyKSalBackend.VyKSalBackendAuth", u"VyKSalBackend.VyKSalBackendInterface",
                                 u"VyKSalBackend.VyKSalBackendScriptsConfi"}) {
    // Both references must be alive during the comparison. If the first were released earlier, a
    // new object could land on the same address and look shared.
    auto a = Create<IUnknown>(progId);
    auto b = Create<IUnknown>(progId);
    EXPECT_EQ(a.p, b.p) << zek::Utf16ToUtf8(progId);
  }
  // The diagram database is the exception: two objects alive together at different addresses, so
  // it is not a singleton.
  auto d1 = Create<IUnknown>(u"VyKSalBackend.VyKSalBackendDiagramDb");
  auto d2 = Create<IUnknown>(u"VyKSalBackend.VyKSalBackendDiagramDb");
  EXPECT_NE(d1.p, d2.p);

  // A new PACS object after the last release: its cookies start again at 1.
  for (int round = 0; round < 2; ++round) {
    // Released at the end of each round, along with the sink. Had the object of round one
    // survived, the first cookie of round two would carry on from 3 instead of being 1.
    auto pacs = Create<IVyKSalBackendPacs>(u"VyKSalBackend.VyKSalBackendPacs");
    ASSERT_TRUE(pacs);
    CComPtr<IUnknown> sink = NewSink();
    ULONG cookie = 0;
    GUID events = __uuidof(IVyKSalBackendPacsEvents);
    const ULONG before = RefCount(pacs);
    ASSERT_EQ(pacs->Advise(-1, &events, sink, &cookie), S_OK);
    EXPECT_EQ(cookie, 1u);
    EXPECT_EQ(RefCount(pacs), before + 1);  // a subscriber holds its publisher
    // The same sink subscribes again and gets a cookie of its own, so each subscription must be
    // ended separately.
    ULONG second = 0;
    ASSERT_EQ(pacs->Advise(0, &events, sink, &second), S_OK);
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(pacs->Unadvise(&events, cookie), S_OK);
    EXPECT_EQ(pacs->Unadvise(&events, second), S_OK);
    // Back to the starting count only if both subscriptions let go. One left behind would keep the
    // singleton alive into the next round.
    EXPECT_EQ(RefCount(pacs), before);
  }
}

// Puts a failing class object in front of the real loader, expects the activation to fail cleanly,
// then removes it and expects the same activation to work. The second half shows that a failed
// singleton creation is not remembered.
TEST_F(Lifetime, AFailedLoaderCreationFailsTheActivationAndTheNextOneTriesAgain) {
  const struct {
    CLSID loader;
    const char16_t* progId;
    const char* line;
  } cases[] = {
      {__uuidof(VyKStudyLoader), u"VyKSalBackend.VyKSalBackendPacs",
       "CVyKSalBackendPacs::FinalConstruct:  Failed to create StudyLoader."},
      {__uuidof(VyKSessionLoader), u"VyKSalBackend.VyKSalBackendInterface",
       "CVyKSalBackendInterface::FinalConstruct:  Failed to create SessionInfoLoader."},
      {__uuidof(VyKScriptInfoLoader), u"VyKSalBackend.VyKSalBackendScriptsConfi",
       "CVyKSalBackendScriptsConfig::FinalConstruct:  Failed to create ScriptInfoLoader."},
  };
  for (const auto& c : cases) {
    Traces().Clear();
    CComPtr<IClassFactory> failing;
    ATL::CComCreator<ATL::CComObject<CFailingFactory>>::CreateInstance(nullptr, __uuidof(IClassFactory),
                                                                        reinterpret_cast<void**>(&failing));
    DWORD cookie = 0;
    // While registered, this factory answers activations of the loader class within the process.
    // The cookie is needed to take it out again.
    ASSERT_EQ(CoRegisterClassObject(c.loader, failing, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    CComPtr<IUnknown> object;
    // The factory's E_ACCESSDENIED is not passed on; the class answers E_FAIL and names the failed
    // loader in its trace.
    EXPECT_EQ(object.CoCreateInstance(c.progId, nullptr, CLSCTX_INPROC_SERVER), E_FAIL);
    // It must also be null for the second activation, because CComPtr expects an empty pointer
    // when it creates an object.
    EXPECT_EQ(object.p, nullptr);
    EXPECT_EQ(TraceLinesWith(c.line).size(), 1u) << c.line;
    // Has to come before the second attempt, which would otherwise meet the failing factory again.
    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(object.CoCreateInstance(c.progId, nullptr, CLSCTX_INPROC_SERVER), S_OK);
  }
}

// Eight threads make and drop 200 references each, 1600 activations per class, so the singleton's
// last release keeps colliding with a request for it. An activation must then yield either the
// living object or a new one, never one being destroyed.
TEST_F(Lifetime, ActivationsRacingFinalReleasesAlwaysGetALiveObject) {
  for (const char16_t* progId : {u"VyKSalBackend.VyKSalBackendPacs", u"VyKSalBackend.VyKSalBackendDb"}) {
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(progId, &clsid), S_OK);
    // Fetched once and shared, so that the threads compete in CreateInstance itself and not in the
    // class lookup.
    CComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, __uuidof(IClassFactory),
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    // Threads only count their failures; the verdict comes after the join.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          IUnknown* p = nullptr;
          // A success code with a null pointer is a failure too.
          if (FAILED(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&p))) || !p) {
            ++failures;
            continue;
          }
          // Each object answers while held, then may be the last reference.
          CComPtr<ISupportErrorInfo> support;
          if (FAILED(p->QueryInterface(__uuidof(ISupportErrorInfo), reinterpret_cast<void**>(&support))))
            ++failures;
          // Dropped before p, so that the Release below can be the final one. Left to the
          // destructor, support would keep the object alive past it.
          support.Release();
          p->Release();
        }
      });
    }
    // The threads use the counter and the factory by reference, so they must end before either is
    // read or destroyed.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0) << zek::Utf16ToUtf8(progId);
  }
}

// Walks through the publisher's answers for a foreign interface, a bad cookie and a missing
// output, then subscribes twice to check the client count and the pausing calls.
TEST_F(Lifetime, PublisherLooksUpItsOneEventInterface) {
  auto pacs = Create<IVyKSalBackendPacs>(u"VyKSalBackend.VyKSalBackendPacs");
  ASSERT_TRUE(pacs);
  GUID events = __uuidof(IVyKSalBackendPacsEvents);
  GUID other = __uuidof(IVyKSalBackendDb);
  CComPtr<IUnknown> sink = NewSink();
  ULONG cookie = 0;
  EXPECT_EQ(pacs->Advise(-1, &other, sink, &cookie), E_NOINTERFACE);
  ErrorSeen seen = TakeErrorInfo();
  EXPECT_EQ(seen.source, u"CPublisherImpl<class CVyKSalBackendPacs>::Advise");
  // Publisher errors carry no interface id, unlike the argument checks of the back-end classes.
  EXPECT_EQ(seen.iid, GUID_NULL);
  EXPECT_NE(seen.description.find(u"Unable to Advise. Event interface not supported: {6CEB9C07-072F-4FD0-8C56-"
                                  u"D0BC31A32894}"),
            std::u16string::npos);
  // No cookie has been issued yet, so 1 is invalid as well; the answer shows that the interface is
  // judged first.
  EXPECT_EQ(pacs->Unadvise(&other, 1), E_NOINTERFACE);
  // Cookies start at 1, so 0 never names a subscription.
  EXPECT_EQ(pacs->Unadvise(&events, 0), E_INVALIDARG);
  seen = TakeErrorInfo();
  EXPECT_NE(seen.description.find(u"Unable to Unadvise: the supplied cookie is invalid."), std::u16string::npos);
  EXPECT_EQ(seen.source,
            u"CEventSourceT<class CVyKBackendPacsEventInfo,struct IVyKSalBackendPacsEvents,class "
            u"CVyKSalBackendPacs,class EventSourceRefCounter,class ExceptionHandlingOptions>::Unadvise");
  EXPECT_EQ(pacs->SetFilter(1, &events, 42), E_INVALIDARG);
  EXPECT_EQ(TakeErrorInfo().source, u"CEventSourceT::SetFilter");

  ULONG clients = 9;
  // This check returns its code without an error object, so a caller gets no description.
  EXPECT_EQ(pacs->GetNumberOfClients(&events, nullptr), E_POINTER);
  EXPECT_FALSE(TakeErrorInfo().present);
  ASSERT_EQ(pacs->Advise(1, &events, sink, &cookie), S_OK);
  ULONG second = 0;
  ASSERT_EQ(pacs->Advise(2, &events, sink, &second), S_OK);
  EXPECT_EQ(pacs->GetNumberOfClients(&events, &clients), S_OK);
  // One sink advised twice counts as two clients.
  EXPECT_EQ(clients, 2u);
  IUnknown** list = reinterpret_cast<IUnknown**>(8);
  EXPECT_EQ(pacs->GetClients(&events, &events, &clients, &list, 0), S_FALSE);  // no sink knows its client
  EXPECT_EQ(clients, 0u);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(pacs->Hold(), S_OK);
  EXPECT_EQ(pacs->Resume(), S_OK);
  EXPECT_EQ(pacs->Resume(), S_OK);  // unmatched: the count goes below 0
  // Brings the count from -1 back to 0, so the calls are balanced before the subscriptions end.
  EXPECT_EQ(pacs->Hold(), S_OK);
  // Both must go, since a remaining subscription would keep the PACS singleton alive after this
  // test.
  EXPECT_EQ(pacs->Unadvise(&events, cookie), S_OK);
  EXPECT_EQ(pacs->Unadvise(&events, second), S_OK);
}
