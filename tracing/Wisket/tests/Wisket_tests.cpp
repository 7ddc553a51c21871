#include <atlbase.h>
#include <atlcom.h>

#include <gtest/gtest.h>

#include <Wisket.h>
#include <Wrothe/Wrothe.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

extern "C" HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
extern "C" HRESULT DllRegisterServer();
extern "C" HRESULT DllUnregisterServer();

namespace {

// A client's sink of _IWisketAdapterEvents: the IDispatch around Invoke, with an
// atomic reference count (sinks live on the test's stack).
class CSinkBase : public IDispatch {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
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
  STDMETHOD(GetTypeInfoCount)(UINT*) override { return E_NOTIMPL; }
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  std::atomic<ULONG> refs{1};
};

// Records every NotifyMessage it is sent.
class CEventSink : public CSinkBase {
 public:
  struct Event {
    LONG level;
    std::u16string line;
  };
  STDMETHOD(Invoke)(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                    UINT*) override {
    EXPECT_EQ(id, 1);
    EXPECT_TRUE(IsEqualIID(riid, IID_NULL));
    EXPECT_EQ(lcid, 1024u);
    EXPECT_EQ(flags, DISPATCH_METHOD);
    // Positional arguments arrive last first.
    EXPECT_EQ(params->cArgs, 2u);
    EXPECT_EQ(params->cNamedArgs, 0u);
    EXPECT_EQ(params->rgvarg[0].vt, VT_BSTR);
    EXPECT_EQ(params->rgvarg[1].vt, VT_I4);
    events.push_back({params->rgvarg[1].lVal, std::u16string(params->rgvarg[0].bstrVal,
                                                             SysStringLen(params->rgvarg[0].bstrVal))});
    return S_OK;
  }
  std::vector<Event> events;
};

// For the threaded cases: notes every call that arrives after its Unadvise has
// returned.
class CCountingSink : public CSinkBase {
 public:
  STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    ++calls;
    if (unadvised) ++late;
    if (onInvoke) onInvoke();
    return S_OK;
  }
  std::atomic<bool> unadvised{false};
  std::atomic<int> calls{0};
  std::atomic<int> late{0};
  std::function<void()> onInvoke;
};

class WisketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_WisketAdapter, __uuidof(IClassFactory), reinterpret_cast<void**>(&factory)),
              S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, __uuidof(IWisketAdapter2), reinterpret_cast<void**>(&adapter)), S_OK);
    CComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(adapter->QueryInterface(__uuidof(IConnectionPointContainer), reinterpret_cast<void**>(&container)),
              S_OK);
    ASSERT_EQ(container->FindConnectionPoint(DIID__IWisketAdapterEvents, &point), S_OK);
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
  }
  void TearDown() override {
    if (point) point->Unadvise(cookie);
    g_ZekIPError.SetTraceLevel(1);
  }

  CEventSink sink;
  CComPtr<IWisketAdapter2> adapter;
  CComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
};

TEST_F(WisketTest, OneSingletonPerProcess) {
  CComPtr<IClassFactory> factory;
  ASSERT_EQ(DllGetClassObject(CLSID_WisketAdapter, __uuidof(IClassFactory), reinterpret_cast<void**>(&factory)), S_OK);
  CComPtr<IWisketAdapter> again;
  ASSERT_EQ(factory->CreateInstance(nullptr, __uuidof(IWisketAdapter), reinterpret_cast<void**>(&again)), S_OK);
  CComPtr<IUnknown> a, b;
  adapter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
  again->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
  EXPECT_EQ(a.p, b.p);
}

TEST_F(WisketTest, SetMessageFiresOneLinePerLevel) {
  struct Case {
    int level;
    const char16_t* line;
  } cases[] = {
      {0, u"Error: bad slice Source: CZek3DVolume::Load\n"},
      {1, u"Warning: bad slice Source: CZek3DVolume::Load\n"},
      {2, u"Info: Source: CZek3DVolume::Load \nbad slice"},
      {3, u""},
  };
  for (const Case& c : cases) {
    sink.events.clear();
    CComBSTR location(u"CZek3DVolume::Load"), message(u"bad slice");
    ASSERT_EQ(adapter->SetMessage(location, message, c.level, nullptr), S_OK);
    ASSERT_EQ(sink.events.size(), 1u) << c.level;
    EXPECT_EQ(sink.events[0].level, c.level);
    EXPECT_EQ(sink.events[0].line, c.line);
  }
}

TEST_F(WisketTest, LongTextsAreCutNotOverrun) {
  std::u16string location(1500, u'L'), message(1500, u'M');
  ASSERT_EQ(adapter->SetMessage(CComBSTR(location.c_str()), CComBSTR(message.c_str()), 0, nullptr), S_OK);
  ASSERT_EQ(sink.events.size(), 1u);
  const std::u16string& line = sink.events[0].line;
  EXPECT_EQ(line.size(), 2047u);
  EXPECT_EQ(line.substr(0, 7 + 1023 + 9), u"Error: " + std::u16string(1023, u'M') + u" Source: ");
}

TEST_F(WisketTest, ReportsOfTheSinkReachTheClient) {
  g_ZekIPError.SetError(u"CMiravelC::Initialize", u"no volume", 0);
  g_ZekIPError.SetError(u"CMiravelC::Initialize", u"a note", 2);  // below the default trace level
  ASSERT_EQ(adapter->SetTraceLevel(2), S_OK);
  g_ZekIPError.SetError(u"CMiravelC::Initialize", u"now heard", 2);
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].line, u"Error: no volume Source: CMiravelC::Initialize\n");
  EXPECT_EQ(sink.events[1].line, u"Info: Source: CMiravelC::Initialize \nnow heard");
}

// A firing is stopped inside a first sink while another thread unadvises a second
// one: Unadvise waits for the firing, so the second sink is never called after
// Unadvise has returned (its owner may be gone by then).
TEST_F(WisketTest, UnadviseDuringAFiringWaitsForIt) {
  CCountingSink first, second;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> stopped{false};
  first.onInvoke = [&] {
    if (stopped.exchange(true)) return;  // only the first firing stops
    entered.set_value();
    released.wait();
  };
  DWORD firstCookie = 0, secondCookie = 0;
  ASSERT_EQ(point->Advise(&first, &firstCookie), S_OK);
  ASSERT_EQ(point->Advise(&second, &secondCookie), S_OK);
  std::thread firing([&] { adapter->SetMessage(CComBSTR(u"here"), CComBSTR(u"slow"), 0, nullptr); });
  entered.get_future().wait();
  std::promise<void> unadvising;
  std::thread remover([&] {
    unadvising.set_value();
    EXPECT_EQ(point->Unadvise(secondCookie), S_OK);
    second.unadvised = true;
  });
  unadvising.get_future().wait();
  // A moment for an Unadvise that does not wait to return; the result never
  // depends on it where Unadvise waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  firing.join();
  remover.join();
  EXPECT_EQ(second.late.load(), 0);
  EXPECT_EQ(second.refs.load(), 1u);
  EXPECT_EQ(point->Unadvise(firstCookie), S_OK);
  EXPECT_EQ(first.refs.load(), 1u);
}

// A sink that unadvises itself from inside its event (its own firing holds the
// connection lock for reading) is removed instead of waiting for itself; the
// call runs in a child that an alarm ends if it hangs.
TEST_F(WisketTest, ASinkMayUnadviseItselfFromItsEvent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);
        CCountingSink self;
        DWORD selfCookie = 0;
        if (point->Advise(&self, &selfCookie) != S_OK) std::_Exit(1);
        self.onInvoke = [&] { self.unadvised = point->Unadvise(selfCookie) == S_OK; };
        adapter->SetMessage(CComBSTR(u"here"), CComBSTR(u"first"), 0, nullptr);
        adapter->SetMessage(CComBSTR(u"here"), CComBSTR(u"second"), 0, nullptr);
        std::_Exit(self.unadvised && self.calls == 1 && self.refs == 1 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// A sink may report again from inside its event, as one that calls back into
// an imaging object that fails does: the adapter calls its sinks after leaving
// its own lock. The call runs in a child that an alarm ends if it hangs.
TEST_F(WisketTest, ASinkMayReportFromInsideItsEvent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);
        CCountingSink reporting;
        DWORD reportingCookie = 0;
        if (point->Advise(&reporting, &reportingCookie) != S_OK) std::_Exit(1);
        reporting.onInvoke = [&] {
          if (reporting.calls == 1) adapter->SetMessage(CComBSTR(u"sink"), CComBSTR(u"again"), 0, nullptr);
        };
        g_ZekIPError.SetError(u"here", u"first", 0);
        const bool heard = sink.events.size() == 2 && sink.events[0].line == u"Error: first Source: here\n" &&
                           sink.events[1].line == u"Error: again Source: sink\n";
        std::_Exit(heard && reporting.calls == 2 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// Clients advising and unadvising while lines are fired: no sink is called once
// its Unadvise has returned, and every reference taken is given back.
TEST_F(WisketTest, ConcurrentAdviseAndUnadvise) {
  constexpr int kClients = 4;
  constexpr int kRounds = 200;
  std::vector<CCountingSink> sinks(kClients);
  std::atomic<bool> done{false};
  std::thread firing([&] {
    while (!done) adapter->SetMessage(CComBSTR(u"loop"), CComBSTR(u"line"), 1, nullptr);
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        DWORD cookie = 0;
        sinks[c].unadvised = false;
        ASSERT_EQ(point->Advise(&sinks[c], &cookie), S_OK);
        ASSERT_EQ(point->Unadvise(cookie), S_OK);
        sinks[c].unadvised = true;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  done = true;
  firing.join();
  for (const CCountingSink& s : sinks) {
    EXPECT_EQ(s.late.load(), 0);
    EXPECT_EQ(s.refs.load(), 1u);
  }
}

TEST_F(WisketTest, VersionAndErrorInfo) {
  char text[128];
  int major = 0, minor = 0, build = 0, branch = 0;
  EXPECT_EQ(adapter->GetVersionInfo(text, &major, &minor, nullptr, &branch), E_INVALIDARG);
  EXPECT_EQ(adapter->GetVersionInfo(nullptr, &major, &minor, &build, &branch), E_INVALIDARG);
  ASSERT_EQ(adapter->GetVersionInfo(text, &major, &minor, &build, &branch), S_OK);
  EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + "." +
                std::to_string(branch),
            std::string(text));
  char small[4] = {'x', 'x', 'x', 'x'};
  ASSERT_EQ(adapter->GetVersionInfo2(small, 2, &major, &minor, &build, &branch), S_OK);
  EXPECT_EQ(small[1], '\0');
  EXPECT_EQ(small[2], 'x');

  CComPtr<ISupportErrorInfo> info;
  ASSERT_EQ(adapter->QueryInterface(__uuidof(ISupportErrorInfo), reinterpret_cast<void**>(&info)), S_OK);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(__uuidof(IWisketAdapter)), S_OK);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(__uuidof(IWisketAdapter2)), S_FALSE);
}

}  // namespace
