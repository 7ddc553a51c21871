// The event source of the back end's publisher, driven directly: subscriptions,
// filters, hold and resume, delivery of queued records, sinks that fail, throw
// or unsubscribe while they are called, and client enumeration.
#include <gtest/gtest.h>

#include <Tosharn/BackendClasses.h>

#include <functional>
#include <vector>

#include "TestModule.h"

namespace {

using Source = CVyKSalBackendPacsEventSource;

// An object that only counts references: the owner of a source, and the
// parameter object of records.
class CCounted : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>, public IUnknown {
 public:
  BEGIN_COM_MAP(CCounted)
  COM_INTERFACE_ENTRY(IUnknown)
  END_COM_MAP()
};

// AddRef's own result would include the extra reference, so the count is read from the Release
// that undoes it: an object held once answers 1. p must not be null.
ULONG Refs(IUnknown* p) {
  p->AddRef();
  return p->Release();
}

CComPtr<IUnknown> NewCounted() {
  CComPtr<IUnknown> p;
  ATL::CComCreator<ATL::CComObject<CCounted>>::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&p));
  return p;
}

// A subscriber's sink: records what it received, answers `result`, and can run
// something while it is called.
class CTestSink : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                  public IVyKSalBackendPacsEvents,
                  public IZekPBClientInfo {
 public:
  BEGIN_COM_MAP(CTestSink)
  COM_INTERFACE_ENTRY(IVyKSalBackendPacsEvents)
  COM_INTERFACE_ENTRY_FUNC(__uuidof(IZekPBClientInfo), 0, ClientInfo)
  END_COM_MAP()

  static HRESULT WINAPI ClientInfo(void* pv, REFIID, void** ppv, DWORD_PTR) {
    auto* self = static_cast<CTestSink*>(pv);
    // The interface map passes the object itself as pv. Refusing with E_NOINTERFACE while client
    // is empty lets one class play both a subscriber that knows its client and one that doesn't.
    if (!self->client) return E_NOINTERFACE;
    *ppv = static_cast<IZekPBClientInfo*>(self);
    // A function entry in the map gets no AddRef from ATL, so the reference that goes with the
    // returned pointer is taken here.
    self->AddRef();
    return S_OK;
  }

  // Copies the codes and records the call before `during` runs or the throw, so a sink that
  // unsubscribes, queues or throws still shows what it received.
  STDMETHOD(OnNotify)(ULONG count, tagVyKSalBackendPacsEventInfo* records, IUnknown* trigger) override {
    std::vector<LONGLONG> codes;
    for (ULONG i = 0; i < count; ++i) codes.push_back(records[i].code_);
    calls.push_back(codes);
    lastTrigger = trigger;
    if (during) during();
    if (throws) throw 42;
    return result;
  }
  STDMETHOD(GetClientInterface)(REFIID, IUnknown** client) override {
    *client = this->client;
    if (*client) (*client)->AddRef();
    return S_OK;
  }

  std::vector<std::vector<LONGLONG>> calls;
  IUnknown* lastTrigger = nullptr;
  HRESULT result = S_OK;
  bool throws = false;
  std::function<void()> during;
  CComPtr<IUnknown> client;
};

struct Sink {
  CComPtr<IUnknown> unknown;
  CTestSink* p = nullptr;
};

// CComObject::CreateInstance returns an object with a count of zero, so the QueryInterface matters
// twice: it takes the first reference and stores it in s.unknown. A new sink thus has a count of
// 1.
Sink NewSink() {
  Sink s;
  ATL::CComObject<CTestSink>* obj = nullptr;
  ATL::CComObject<CTestSink>::CreateInstance(&obj);
  s.p = obj;
  obj->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&s.unknown));
  return s;
}

tagVyKSalBackendPacsEventInfo Record(LONGLONG code, IUnknown* parameter = nullptr) {
  tagVyKSalBackendPacsEventInfo r{};
  r.code_ = code;
  r.nIdentifierId_ = 12;
  r.parameter_ = parameter;
  return r;
}

class Publisher : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_.Attach(NewCounted().Detach());
    source_.SetOwner(owner_.p);
  }
  // Subscribers still there hold the owner (dropping them leaves that to Unadvise).
  void TearDown() override {
    // Cookies that a test has already given back are refused here with E_INVALIDARG, which is
    // ignored.
    for (ULONG cookie : cookies_) source_.Unadvise(cookie);
    source_.DropAll();
  }

  ULONG Advise(const Sink& s, LONGLONG filter) {
    ULONG cookie = 0;
    EXPECT_EQ(source_.Advise(filter, s.unknown, &cookie), S_OK);
    cookies_.push_back(cookie);
    return cookie;
  }

  // Members are destroyed in reverse order: the source first, then the owner, and the trace scope
  // last, so traces still have a service while the source goes.
  TracedScope traced_;
  std::vector<ULONG> cookies_;
  CComPtr<IUnknown> owner_;
  Source source_;
};

// All 64 bits set. The source passes even a code of 0 to this filter, though 0 shares no bit with
// it.
constexpr LONGLONG kAll = static_cast<LONGLONG>(~0ULL);

}  // namespace

TEST_F(Publisher, CookiesCountFromOneAndEachSubscriberHoldsTheOwner) {
  Sink a = NewSink(), b = NewSink();
  const ULONG base = Refs(owner_);
  EXPECT_EQ(Advise(a, 1), 1u);
  EXPECT_EQ(Advise(b, 1), 2u);
  EXPECT_EQ(Refs(owner_), base + 2);
  EXPECT_EQ(Refs(a.unknown), 2u);  // the source's reference and ours
  ULONG clients = 0;
  EXPECT_EQ(source_.GetNumberOfClients(&clients), S_OK);
  EXPECT_EQ(clients, 2u);
  EXPECT_EQ(source_.Unadvise(1), S_OK);
  EXPECT_EQ(Refs(owner_), base + 1);
  EXPECT_EQ(Refs(a.unknown), 1u);
  EXPECT_EQ(source_.Unadvise(1), E_INVALIDARG);
  EXPECT_EQ(source_.Unadvise(0), E_INVALIDARG);
  EXPECT_EQ(source_.Unadvise(2), S_OK);
  EXPECT_EQ(Refs(owner_), base);

  ULONG cookie = 7;
  // With both pointers null the cookie is checked first, so trace entry 2 speaks of opnCookie and
  // entry 3, from the second call, of ipSink.
  EXPECT_EQ(source_.Advise(1, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(source_.Advise(1, nullptr, &cookie), E_POINTER);
  const auto& narrow = Traces().narrow;
  ASSERT_EQ(narrow.size(), 4u);
  EXPECT_NE(narrow[2].second.find("Null parameterreceived. <opnCookie> parameter must not be NULL. Unable to add "
                                  "subscriber."),
            std::string::npos);
  EXPECT_NE(narrow[3].second.find("Null parameter received. <ipSink> parameter must not be NULL."), std::string::npos);
  EXPECT_EQ(Refs(owner_), base);
}

TEST_F(Publisher, SixQueuedRecordsReachEachSubscriberThroughItsFilter) {
  Sink all = NewSink(), two = NewSink(), none = NewSink();
  Advise(all, kAll);
  Advise(two, 2);
  Advise(none, 0);
  CComPtr<IUnknown> parameter = NewCounted();
  const ULONG parameterRefs = Refs(parameter);
  // Hold takes the count to 1, and the Resume below brings it back to 0, which starts the delivery
  // of all six records in one call.
  EXPECT_EQ(source_.Hold(), S_OK);
  for (LONGLONG code : {0, 1, 2, 3, 4, 8}) source_.QueueForTesting(Record(code, parameter));
  EXPECT_EQ(Refs(parameter), parameterRefs + 6);  // each queued copy holds it
  EXPECT_EQ(source_.Resume(), S_OK);
  EXPECT_EQ(all.p->calls, (std::vector<std::vector<LONGLONG>>{{0, 1, 2, 3, 4, 8}}));
  // Of the six codes only 2 (binary 10) and 3 (binary 11) share a bit with filter 2. Filter 0
  // matches nothing, and its subscriber isn't called even with an empty batch.
  EXPECT_EQ(two.p->calls, (std::vector<std::vector<LONGLONG>>{{2, 3}}));
  EXPECT_TRUE(none.p->calls.empty());
  EXPECT_EQ(all.p->lastTrigger, owner_.p);
  EXPECT_EQ(Refs(parameter), parameterRefs);  // copies and queue released
  EXPECT_EQ(source_.HoldCountForTesting(), 0);
  // Delivered records are gone: another Hold/Resume calls nobody.
  source_.Hold();
  source_.Resume();
  EXPECT_EQ(all.p->calls.size(), 1u);
}

TEST_F(Publisher, DeliveryWaitsForTheResumeThatBringsTheHoldCountToZero) {
  Sink s = NewSink();
  Advise(s, kAll);
  EXPECT_EQ(source_.Resume(), S_OK);  // unmatched
  EXPECT_EQ(source_.HoldCountForTesting(), -1);
  source_.QueueForTesting(Record(1));
  EXPECT_EQ(source_.Hold(), S_OK);  // back to 0: Hold delivers nothing
  EXPECT_TRUE(s.p->calls.empty());
  // From 0 the count goes 1, 2, 1 and 0; only the last step delivers the record queued while the
  // count was -1.
  source_.Hold();
  source_.Hold();
  source_.Resume();
  EXPECT_TRUE(s.p->calls.empty());
  source_.Resume();
  EXPECT_EQ(s.p->calls.size(), 1u);
}

TEST_F(Publisher, ASubscriberRemovedWhileCalledDoesNotBreakTheWalk) {
  Sink first = NewSink(), second = NewSink(), third = NewSink();
  const ULONG c1 = Advise(first, kAll);
  const ULONG c2 = Advise(second, kAll);
  Advise(third, kAll);
  // The first removes itself and the second while it is called; a Resume from
  // inside starts no second delivery.
  first.p->during = [&] {
    // Unadvise drops the source's reference to the sink that is running; the test's own reference
    // in `first` keeps the object and its `during` alive until the call returns.
    EXPECT_EQ(source_.Unadvise(c1), S_OK);
    EXPECT_EQ(source_.Unadvise(c2), S_OK);
    source_.QueueForTesting(Record(5));
    source_.Hold();
    EXPECT_EQ(source_.Resume(), S_OK);
  };
  source_.Hold();
  source_.QueueForTesting(Record(4));
  EXPECT_EQ(source_.Resume(), S_OK);
  // Record 4 reaches first before it unsubscribes, second is gone before its turn, and third gets
  // both records in separate calls.
  EXPECT_EQ(first.p->calls, (std::vector<std::vector<LONGLONG>>{{4}}));
  EXPECT_TRUE(second.p->calls.empty());
  // The record queued during the delivery comes with the Resume at its end.
  EXPECT_EQ(third.p->calls, (std::vector<std::vector<LONGLONG>>{{4}, {5}}));
  ULONG clients = 0;
  source_.GetNumberOfClients(&clients);
  EXPECT_EQ(clients, 1u);
}

TEST_F(Publisher, FailingAndThrowingSinksAreReportedAndTheOthersStillCalled) {
  Sink thrower = NewSink(), failer = NewSink(), fine = NewSink();
  thrower.p->throws = true;
  failer.p->result = E_ACCESSDENIED;
  Advise(thrower, kAll);
  Advise(failer, kAll);
  Advise(fine, kAll);
  source_.Hold();
  source_.QueueForTesting(Record(1));
  // The failure survives the S_OK of the last sink, so the caller learns of it although delivery
  // went on.
  EXPECT_EQ(source_.Resume(), E_ACCESSDENIED);
  EXPECT_EQ(fine.p->calls.size(), 1u);
  std::vector<std::string> reports;
  for (const auto& [category, line] : Traces().narrow) reports.push_back(line);
  // One line for each sink that went wrong, in order of subscription. 80070005 is E_ACCESSDENIED
  // in hexadecimal.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].find("::Resume  Message: Unhandled exception in the client sink!"), std::string::npos);
  EXPECT_NE(reports[1].find("Error reported by the client sink: 80070005."), std::string::npos);
}

TEST_F(Publisher, UnadviseOnMessageAndTheLastUnadviseDropsPendingRecords) {
  Sink watcher = NewSink(), other = NewSink();
  const ULONG cookie = Advise(watcher, 1);
  const ULONG otherCookie = Advise(other, kAll);
  EXPECT_EQ(source_.UnadviseOnMessage(8, cookie), S_OK);
  EXPECT_EQ(source_.UnadviseOnMessage(8, 99), E_INVALIDARG);
  EXPECT_EQ(source_.SetFilter(3, 99), E_INVALIDARG);
  source_.Hold();
  source_.QueueForTesting(Record(8));  // no bit in common with the filter: not called, still unadvised
  source_.Resume();
  EXPECT_TRUE(watcher.p->calls.empty());
  ULONG clients = 0;
  source_.GetNumberOfClients(&clients);
  EXPECT_EQ(clients, 1u);

  CComPtr<IUnknown> parameter = NewCounted();
  const ULONG refs = Refs(parameter);
  source_.Hold();
  source_.QueueForTesting(Record(2, parameter));
  EXPECT_EQ(source_.Unadvise(otherCookie), S_OK);
  // Removing the last subscriber empties the queue at once: the parameter's count is back before
  // Resume, which then finds nothing to deliver.
  EXPECT_EQ(Refs(parameter), refs);
  source_.Resume();
  EXPECT_EQ(other.p->calls.size(), 1u);  // the code-8 delivery only
}

TEST_F(Publisher, ClientsAreThoseWhoseSinksKnowThem) {
  ULONG count = 5;
  // A junk address that is never dereferenced; it lets the null check further down prove that the
  // call wrote the pointer.
  IUnknown** clients = reinterpret_cast<IUnknown**>(8);
  EXPECT_EQ(source_.GetClients(&IID_IUnknown, &count, &clients, 0), S_FALSE);  // no subscriber
  EXPECT_EQ(source_.GetClients(&IID_IUnknown, nullptr, &clients, 0), E_INVALIDARG);
  Sink plain = NewSink(), a = NewSink(), b = NewSink();
  a.p->client.Attach(NewCounted().Detach());
  b.p->client.Attach(NewCounted().Detach());
  Advise(plain, kAll);
  EXPECT_EQ(source_.GetClients(&IID_IUnknown, &count, &clients, 0), S_FALSE);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(clients, nullptr);
  Advise(a, kAll);
  Advise(b, kAll);
  ASSERT_EQ(source_.GetClients(&IID_IUnknown, &count, &clients, 0), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(clients[0], a.p->client.p);
  EXPECT_EQ(clients[1], b.p->client.p);
  // The caller owns a reference to each client and the array itself, so both have to be given
  // back.
  for (ULONG i = 0; i < count; ++i) clients[i]->Release();
  CoTaskMemFree(clients);
  // The last argument caps the number returned: 1 stops after the first client, while 0 above
  // returned both.
  ASSERT_EQ(source_.GetClients(&IID_IUnknown, &count, &clients, 1), S_OK);
  ASSERT_EQ(count, 1u);
  clients[0]->Release();
  CoTaskMemFree(clients);
  IUnknown* first = nullptr;
  EXPECT_EQ(source_.AskClients(&IID_IUnknown, &first), S_OK);
  EXPECT_EQ(first, a.p->client.p);
  first->Release();
}
