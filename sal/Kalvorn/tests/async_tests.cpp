#include <gtest/gtest.h>

#include <Kalvorn/AsyncNotification.h>

#include <framework/testing/fake_trace_service.h>
#include <oaidl.h>
#include <win32/text.h>
#include <zek/testing/com_init.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "kalvorn_test_util.h"

namespace {

using Notification = ATL::CComObjectNoLock<CVyKSalAsyncNotification>;

// What the events of one test did.
struct Journal {
  std::mutex lock;
  std::vector<int> fired;
  std::vector<DWORD> threads;
  std::atomic<int> destroyed{0};
};

class CTestEvent : public IVyKSalAsyncEventImp {
 public:
  CTestEvent(Journal& journal, int tag, HANDLE gate = nullptr) : m_journal(journal), m_tag(tag), m_gate(gate) {}
  ~CTestEvent() override { ++m_journal.destroyed; }
  STDMETHOD(Fire)() override {
    if (m_gate) ::WaitForSingleObject(m_gate, INFINITE);
    std::lock_guard<std::mutex> lock(m_journal.lock);
    m_journal.fired.push_back(m_tag);
    m_journal.threads.push_back(::GetCurrentThreadId());
    return E_FAIL;  // ignored by the worker
  }

 private:
  Journal& m_journal;
  int m_tag;
  HANDLE m_gate;
};

CComPtr<IVyKSalAsyncNotification> MakeNotification(HRESULT* hr = nullptr) {
  Notification* p = nullptr;
  HRESULT result = Notification::CreateInstance(&p);
  if (hr) *hr = result;
  CComPtr<IVyKSalAsyncNotification> n;
  if (SUCCEEDED(result)) p->QueryInterface(__uuidof(IVyKSalAsyncNotification), reinterpret_cast<void**>(&n));
  return n;
}

}  // namespace

TEST(AsyncNotification, EventsFromThreeThreadsFireInOrderOnOneWorker) {
  Journal journal;
  HANDLE gate = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CComPtr<IVyKSalAsyncNotification> n = MakeNotification();
  ASSERT_TRUE(n);
  // The first event holds the worker until all three are queued.
  for (int tag = 1; tag <= 3; ++tag) {
    std::thread t([&, tag] {
      CComPtr<IVyKSalAsyncEvent> e = new CTestEvent(journal, tag, tag == 1 ? gate : nullptr);
      EXPECT_EQ(n->Notify(e), S_OK);
    });
    t.join();
  }
  ::SetEvent(gate);
  n.Release();  // returns once the queued events have fired
  ASSERT_EQ(journal.fired, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(journal.threads[0], journal.threads[1]);
  EXPECT_EQ(journal.threads[1], journal.threads[2]);
  EXPECT_NE(journal.threads[0], ::GetCurrentThreadId());
  EXPECT_EQ(journal.destroyed, 3);  // nobody else held them
  ::CloseHandle(gate);
}

TEST(AsyncNotification, NullEventIsRefused) {
  CComPtr<IVyKSalAsyncNotification> n = MakeNotification();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Notify(nullptr), E_INVALIDARG);
  ErrorText e = TakeErrorText();
  EXPECT_EQ(e.source, "CVyKSalAsyncNotification::Notify");
  EXPECT_EQ(e.description,
            "Source: CVyKSalAsyncNotification::Notify  Message: Failed to fire study notification asynchronously: "
            "Invalid Parameter..");
  CComQIPtr<ISupportErrorInfo> info(n);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(__uuidof(IVyKSalAsyncNotification)), S_OK);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(__uuidof(IUnknown)), S_FALSE);
}

TEST(AsyncNotification, EventBaseAnswersItsTwoInterfacesOnly) {
  Journal journal;
  CComPtr<IVyKSalAsyncEvent> e = new CTestEvent(journal, 1);
  IUnknown* p = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(e->QueryInterface(__uuidof(IDispatch), reinterpret_cast<void**>(&p)), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(e->QueryInterface(__uuidof(IUnknown), nullptr), E_POINTER);
  ASSERT_EQ(e->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&p)), S_OK);
  EXPECT_EQ(p->Release(), 1u);
  e.Release();
  EXPECT_EQ(journal.destroyed, 1);
}

TEST(AsyncNotification, WorkerThatCannotInitialiseComFailsTheCreation) {
  FakeTraceService traces;
  zek::testing::FailCoInitialize(CO_E_NOTINITIALIZED);
  HRESULT hr = S_OK;
  CComPtr<IVyKSalAsyncNotification> n = MakeNotification(&hr);
  zek::testing::FailCoInitialize(S_OK);
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_FALSE(n);
  EXPECT_EQ(TakeErrorText().description,
            "Source: CVyKSalAsyncNotification::FinalConstruct  Message: Failed to Sal Ansync Notification Object: "
            "Failed to start notification worker thread..");
}

// In a child: the one object's worker is let go when the object goes and ends
// on its own, touching the module as it does, so the process that made it
// ends without running the module's destructor beside it.
TEST(AsyncNotification, ClassObjectGivesTheOneObjectAndRefusesAggregation) {
  EXPECT_EXIT(
      {
        ::alarm(60);
        CComPtr<IClassFactory> factory;
        if (_AtlModule.GetClassObject(CLSID_VyKSalAsyncNotification, __uuidof(IClassFactory),
                                      reinterpret_cast<void**>(&factory)) != S_OK)
          std::_Exit(2);
        CComPtr<IUnknown> a;
        CComPtr<IUnknown> b;
        if (factory->CreateInstance(reinterpret_cast<IUnknown*>(1), IID_IUnknown, reinterpret_cast<void**>(&a)) !=
            CLASS_E_NOAGGREGATION)
          std::_Exit(3);
        if (factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&a)) != S_OK ||
            factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&b)) != S_OK)
          std::_Exit(4);
        std::_Exit(a.p == b.p ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AsyncNotification, EventsWaitingForTheWorkerAreHeldToTheQueuesBound) {
  Journal journal;
  HANDLE gate = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CComPtr<IVyKSalAsyncNotification> n = MakeNotification();
  ASSERT_TRUE(n);
  // The first event holds the worker; what waits behind it is bounded, and a
  // refused event is let go at once.
  std::vector<HRESULT> results;
  for (size_t i = 0; i < kMaxWorkerQueueItems + 2; ++i) {
    CComPtr<IVyKSalAsyncEvent> e = new CTestEvent(journal, static_cast<int>(i), i == 0 ? gate : nullptr);
    results.push_back(n->Notify(e));
  }
  EXPECT_EQ(journal.destroyed, 2);
  ::SetEvent(gate);
  EXPECT_EQ(std::count(results.begin(), results.end(), S_OK), static_cast<long>(kMaxWorkerQueueItems));
  EXPECT_EQ(results.back(), RPC_E_SERVERCALL_RETRYLATER);
  n.Release();  // returns once the queued events have fired
  EXPECT_EQ(journal.fired.size(), kMaxWorkerQueueItems);
  ::CloseHandle(gate);
}

namespace {

// Fire hands the last reference of the notification object back, as a
// client's release frame served on the worker while it waits for that
// client's Fire reply does; then it lets the test go on.
class CReleasingEvent : public IVyKSalAsyncEventImp {
 public:
  CReleasingEvent(Journal& journal, IUnknown* last, HANDLE done) : m_journal(journal), m_last(last), m_done(done) {}
  STDMETHOD(Fire)() override {
    m_last->Release();
    {
      std::lock_guard<std::mutex> lock(m_journal.lock);
      m_journal.fired.push_back(0);
    }
    ::SetEvent(m_done);
    return S_OK;
  }

 private:
  Journal& m_journal;
  IUnknown* m_last;
  HANDLE m_done;
};

}  // namespace

// A final release on the worker itself cannot wait for the worker: the object
// goes, the events queued behind still fire, the module stays locked until the
// worker has ended, and the class is made again. In a child, so a worker
// waiting for itself ends the child instead of the run.
TEST(AsyncNotification, FinalReleaseInsideAFireDoesNotWaitForItself) {
  for (bool singleton : {false, true}) {
    SCOPED_TRACE(singleton ? "the class object's one object" : "an object of its own");
    EXPECT_EXIT(
        {
          ::alarm(60);
          Journal journal;
          HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
          HANDLE gate = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
          CComPtr<IClassFactory> factory;
          if (singleton && _AtlModule.GetClassObject(CLSID_VyKSalAsyncNotification, __uuidof(IClassFactory),
                                                     reinterpret_cast<void**>(&factory)) != S_OK)
            std::_Exit(2);
          const LONG locksBefore = _AtlModule.GetLockCount();
          IVyKSalAsyncNotification* n = nullptr;
          if (singleton) {
            if (factory->CreateInstance(nullptr, __uuidof(IVyKSalAsyncNotification), reinterpret_cast<void**>(&n)) !=
                S_OK)
              std::_Exit(2);
          } else {
            n = MakeNotification().Detach();
          }
          if (n == nullptr) std::_Exit(2);
          {
            // The gate holds the worker until the releasing event and the one
            // behind it are both queued.
            CComPtr<IVyKSalAsyncEvent> hold = new CTestEvent(journal, 1, gate);
            CComPtr<IVyKSalAsyncEvent> release = new CReleasingEvent(journal, n, done);
            CComPtr<IVyKSalAsyncEvent> behind = new CTestEvent(journal, 2);
            if (n->Notify(hold) != S_OK || n->Notify(release) != S_OK || n->Notify(behind) != S_OK) std::_Exit(3);
          }
          ::SetEvent(gate);
          ::WaitForSingleObject(done, INFINITE);
          // The worker ends on its own once the queue is done with.
          while (journal.destroyed.load() < 2 || _AtlModule.GetLockCount() != locksBefore) ::Sleep(10);
          {
            std::lock_guard<std::mutex> lock(journal.lock);
            if (journal.fired != std::vector<int>{1, 0, 2}) std::_Exit(4);
          }
          if (singleton) {
            CComPtr<IVyKSalAsyncNotification> again;
            if (factory->CreateInstance(nullptr, __uuidof(IVyKSalAsyncNotification),
                                        reinterpret_cast<void**>(&again)) != S_OK)
              std::_Exit(5);
            CComPtr<IVyKSalAsyncEvent> e = new CTestEvent(journal, 3);
            if (again->Notify(e) != S_OK) std::_Exit(6);
            e.Release();
            // The class's one object lets its worker go: it fires what is queued on its own.
            again.Release();
            while (journal.destroyed.load() < 3) ::Sleep(10);
            std::lock_guard<std::mutex> lock(journal.lock);
            if (journal.fired.back() != 3) std::_Exit(7);
          }
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
  }
}

namespace {

// Fire waits until the test's other thread is about to let go of the last
// reference, gives that release time to begin, then makes the class again (a
// client queueing its next event from its handler: its call is served on the
// worker, which waits for that client's Fire reply).
class CActivatingEvent : public IVyKSalAsyncEventImp {
 public:
  CActivatingEvent(IClassFactory* factory, HANDLE releasing, HANDLE done, HRESULT* made)
      : m_factory(factory), m_releasing(releasing), m_done(done), m_made(made) {}
  STDMETHOD(Fire)() override {
    ::WaitForSingleObject(m_releasing, INFINITE);
    ::Sleep(200);
    CComPtr<IVyKSalAsyncNotification> again;
    *m_made = m_factory->CreateInstance(nullptr, __uuidof(IVyKSalAsyncNotification), reinterpret_cast<void**>(&again));
    ::SetEvent(m_done);
    return S_OK;
  }

 private:
  IClassFactory* m_factory;
  HANDLE m_releasing;
  HANDLE m_done;
  HRESULT* m_made;
};

}  // namespace

// The class object's one object let go on another thread while its worker is
// inside a Fire that makes the class again: the release must not wait for the
// worker under the class lock the activation needs. In a child, so the two
// waiting for each other end the child instead of the run.
TEST(AsyncNotification, ClassMadeAgainInsideAFireWhileItsLastReferenceGoes) {
  EXPECT_EXIT(
      {
        ::alarm(60);
        CComPtr<IClassFactory> factory;
        if (_AtlModule.GetClassObject(CLSID_VyKSalAsyncNotification, __uuidof(IClassFactory),
                                      reinterpret_cast<void**>(&factory)) != S_OK)
          std::_Exit(2);
        const LONG locksBefore = _AtlModule.GetLockCount();
        IVyKSalAsyncNotification* n = nullptr;
        if (factory->CreateInstance(nullptr, __uuidof(IVyKSalAsyncNotification), reinterpret_cast<void**>(&n)) !=
            S_OK)
          std::_Exit(2);
        HANDLE releasing = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HRESULT made = E_UNEXPECTED;
        Journal journal;
        {
          CComPtr<IVyKSalAsyncEvent> activating = new CActivatingEvent(factory, releasing, done, &made);
          CComPtr<IVyKSalAsyncEvent> behind = new CTestEvent(journal, 1);
          if (n->Notify(activating) != S_OK || n->Notify(behind) != S_OK) std::_Exit(3);
        }
        std::thread last([&] {
          ::SetEvent(releasing);
          n->Release();
        });
        ::WaitForSingleObject(done, INFINITE);
        last.join();
        if (made != S_OK) std::_Exit(4);
        // What was queued behind still fires, and the worker let go ends.
        while (journal.destroyed.load() < 1 || _AtlModule.GetLockCount() != locksBefore) ::Sleep(10);
        if (journal.fired != std::vector<int>{1}) std::_Exit(5);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// Objects of the class released while their Fire does not return each leave a
// worker running: past the bound a new one is refused (try again later), and
// once those workers are done the class is made again. In a child, so a
// release that waits for a held worker ends the child instead of the run.
TEST(AsyncNotification, ReleasedObjectsStillFiringAreHeldToABound) {
  EXPECT_EXIT(
      {
        ::alarm(60);
        CComPtr<IClassFactory> factory;
        if (_AtlModule.GetClassObject(CLSID_VyKSalAsyncNotification, __uuidof(IClassFactory),
                                      reinterpret_cast<void**>(&factory)) != S_OK)
          std::_Exit(2);
        Journal journal;
        HANDLE gate = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        auto cycle = [&](int tag) {
          CComPtr<IVyKSalAsyncNotification> n;
          HRESULT hr = factory->CreateInstance(nullptr, __uuidof(IVyKSalAsyncNotification), reinterpret_cast<void**>(&n));
          if (hr != S_OK) return hr;
          CComPtr<IVyKSalAsyncEvent> e = new CTestEvent(journal, tag, gate);
          if (n->Notify(e) != S_OK) std::_Exit(3);
          return S_OK;  // the last reference goes here, with the Fire held at the gate
        };
        for (size_t i = 0; i < kMaxReleasedNotificationWorkers; ++i)
          if (cycle(static_cast<int>(i)) != S_OK) std::_Exit(4);
        if (cycle(-1) != RPC_E_SERVERCALL_RETRYLATER) std::_Exit(5);
        ::SetEvent(gate);
        while (KalvornReleasedNotificationWorkers() != 0) ::Sleep(10);
        if (cycle(-2) != S_OK) std::_Exit(6);
        while (journal.destroyed.load() < static_cast<int>(kMaxReleasedNotificationWorkers) + 1) ::Sleep(10);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}
