// The study's events, the back end's de-archive events and the open-study
// monitor.
#include <Kalvorn/testing/SessionMocks.h>

#include <win32/clock.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "studies_fixture.h"

using ::testing::_;
using ::testing::DoAll;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::SaveArg;
using ::testing::SetArgPointee;

namespace {

DWORD AdviseSink(IUnknown* source, IUnknown* sink, IConnectionPoint** pointOut = nullptr) {
  ATL::CComPtr<IConnectionPointContainer> container;
  EXPECT_EQ(S_OK, source->QueryInterface(__uuidof(IConnectionPointContainer), reinterpret_cast<void**>(&container)));
  ATL::CComPtr<IConnectionPoint> point;
  EXPECT_EQ(S_OK, container->FindConnectionPoint(__uuidof(IVyKSalStudyEvents), &point));
  DWORD cookie = 0;
  EXPECT_EQ(S_OK, point->Advise(sink, &cookie));
  if (pointOut) *pointOut = point.Detach();
  return cookie;
}

// Whether the monitor's threads are gone within a generous time (a final
// release on the monitor thread itself stops it a moment after the test let
// go, and it counts until it has ended).
bool MonitorStops() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (CVyKSalStudy::Monitor().IsRunning() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  return !CVyKSalStudy::Monitor().IsRunning();
}

class StudyEventsTest : public StudiesTest {
 protected:
  void SetUp() override {
    StudiesTest::SetUp();
    ON_CALL(server.pacs, Advise(_, _, _, _)).WillByDefault(DoAll(SaveArg<2>(&backendSink), Return(S_OK)));
    ON_CALL(server.pacs, OpenStudy(_, 42, _, _, _, _))
        .WillByDefault(DoAll(SetArgPointee<5>(eOpeningArchived), Return(S_OK)));
  }
  HRESULT Open(IVyKSalStudy* study) {
    StudyOpenStatusEnum status = eNotOpened;
    LONG user = 0;
    return study->OpenStudy(me.Session(), 0, 0, &status, &user);
  }
  StudyOpenStatusEnum OpenStatus(IVyKSalStudy* study) {
    StudyOpenStatusEnum status = eUnavailable;
    EXPECT_EQ(S_OK, study->GetOpenStatus(me.Session(), &status));
    return status;
  }
  // Sends the back end's event `code` for study `id` to the last study made.
  HRESULT BackendEvent(LONGLONG code, ULONG id, const char16_t* description = nullptr, const char16_t* reason = nullptr) {
    tagVyKSalBackendPacsEventInfo info{};
    info.code_ = code;
    info.nIdentifierId_ = id;
    info.bstrDescription_ = description ? ::SysAllocString(description) : nullptr;
    info.bstrReason_ = reason ? ::SysAllocString(reason) : nullptr;
    ATL::CComPtr<IVyKSalBackendPacsEvents> events;
    EXPECT_EQ(S_OK, backendSink->QueryInterface(__uuidof(IVyKSalBackendPacsEvents), reinterpret_cast<void**>(&events)));
    HRESULT hr = events->OnNotify(1, &info, nullptr);
    ::SysFreeString(info.bstrDescription_);
    ::SysFreeString(info.bstrReason_);
    return hr;
  }

  IUnknown* backendSink = nullptr;
  NiceMock<MockSalUser> user{42};
  NiceMock<MockSalSession> me{&user};
};

}  // namespace

TEST_F(StudyEventsTest, EverySinkHearsTheEventAndTheLastOneAnswers) {
  NiceMock<MockVyKSalStudyEvents> first, second;
  auto study = Study();
  ATL::CComPtr<IConnectionPoint> point;
  AdviseSink(study, &first, &point);
  DWORD secondCookie = AdviseSink(study, &second);
  EXPECT_CALL(first, OnStudyChanged(kStudy, 1)).WillOnce(Return(S_OK));
  EXPECT_CALL(second, OnStudyChanged(kStudy, 1)).WillOnce(Return(E_ABORT));
  EXPECT_EQ(E_ABORT, Object(study)->Fire_OnStudyChanged(kStudy, 1));
  // The first sink's handler unadvises the second: the loop, whose count was
  // fixed at the start, finds its slot empty.
  EXPECT_CALL(first, OnStudyChanged(kStudy, 2)).WillOnce(Invoke([&](LONG, LONG) {
    point->Unadvise(secondCookie);
    return S_FALSE;
  }));
  EXPECT_CALL(second, OnStudyChanged(_, 2)).Times(0);
  EXPECT_EQ(S_FALSE, Object(study)->Fire_OnStudyChanged(kStudy, 2));
}

TEST_F(StudyEventsTest, LoadingStateReachesSinksOnTheNotificationWorker) {
  ATL::CComObject<CVyKSalAsyncNotification>* worker = nullptr;
  ASSERT_EQ(S_OK, ATL::CComObject<CVyKSalAsyncNotification>::CreateInstance(&worker));
  worker->AddRef();
  server.notificationOverride = worker;
  NiceMock<MockVyKSalStudyEvents> sink;
  auto study = Study();
  AdviseSink(study, &sink);
  std::promise<std::thread::id> fired;
  EXPECT_CALL(sink, OnStudyChanged(kStudy, 5)).WillOnce(Invoke([&](LONG, LONG) {
    fired.set_value(std::this_thread::get_id());
    return S_OK;
  }));
  ATL::CComPtr<IVyKSalStudyInfo2> info2;
  ASSERT_EQ(S_OK, study->QueryInterface(__uuidof(IVyKSalStudyInfo2), reinterpret_cast<void**>(&info2)));
  EXPECT_EQ(E_INVALIDARG, info2->SetLoadingState(me.Session(), 101));
  EXPECT_EQ("Invalid argument inState. Should be in range 0 to 100.", TakeMessage());
  EXPECT_EQ(S_OK, info2->SetLoadingState(me.Session(), 100));
  EXPECT_NE(std::this_thread::get_id(), fired.get_future().get());
  LONG state = 0;
  EXPECT_EQ(S_OK, info2->GetLoadingState(me.Session(), &state));
  EXPECT_EQ(100, state);
  study.Release();
  server.notificationOverride = nullptr;
  worker->Release();  // drains and stops the worker
}

TEST_F(StudyEventsTest, BackendDeArchiveEvents) {
  NiceMock<MockVyKSalStudyEvents> sink;
  auto study = Study();
  AdviseSink(study, &sink);
  ASSERT_NE(nullptr, backendSink);
  auto& monitor = CVyKSalStudy::Monitor();

  // Not waiting: nothing to check, no back-end question.
  EXPECT_CALL(server.pacs, HasLocalCopy(_, _)).Times(0);
  EXPECT_EQ(S_FALSE, Object(study)->CheckForLocalCopy());

  EXPECT_EQ(S_OK, Open(study));
  EXPECT_EQ(eOpeningArchived, OpenStatus(study));
  EXPECT_TRUE(monitor.IsRunning());
  EXPECT_EQ(1u, monitor.Waiting());

  // Ignored: another study's id, an empty record list.
  EXPECT_EQ(S_FALSE, BackendEvent(2, kStudy + 1));
  ATL::CComPtr<IVyKSalBackendPacsEvents> events;
  backendSink->QueryInterface(__uuidof(IVyKSalBackendPacsEvents), reinterpret_cast<void**>(&events));
  EXPECT_EQ(S_FALSE, events->OnNotify(0, nullptr, nullptr));
  EXPECT_EQ(S_OK, BackendEvent(9, kStudy));  // unknown code: traced only
  EXPECT_EQ(eOpeningArchived, OpenStatus(study));

  // Code 2: failed, its texts kept as the last error; the thread stops with the last study.
  EXPECT_CALL(sink, OnStudyDeArchiveRequestDone(kStudy, 0)).WillOnce(Return(S_OK));
  EXPECT_EQ(S_OK, BackendEvent(2, kStudy, u"Archive offline", u"Robot arm"));
  EXPECT_EQ(eNotOpened, OpenStatus(study));
  EXPECT_FALSE(monitor.IsRunning());
  LONGLONG code = 0;
  BSTR description = nullptr, reason = nullptr;
  EXPECT_EQ(S_OK, study->GetLastError(&code, &description, &reason));
  EXPECT_EQ(2, code);
  EXPECT_EQ("Archive offline", Narrow(description));
  EXPECT_EQ("Robot arm", Narrow(reason));
  ::SysFreeString(description);
  ::SysFreeString(reason);
  EXPECT_EQ(S_FALSE, BackendEvent(2, kStudy));  // not waiting any more

  // Waiting again: the next AddStudy starts a new thread; code 1 ends it well.
  EXPECT_EQ(S_OK, Open(study));
  EXPECT_TRUE(monitor.IsRunning());
  EXPECT_CALL(sink, OnStudyDeArchiveRequestDone(kStudy, 1)).WillOnce(Return(S_OK));
  EXPECT_EQ(S_OK, BackendEvent(1, kStudy));
  EXPECT_EQ(eNotOpened, OpenStatus(study));
  EXPECT_FALSE(monitor.IsRunning());
}

TEST_F(StudyEventsTest, MonitorAsksEverySixtySecondsUntilTheLocalCopyIsThere) {
  zek::ManualClock clock;
  zek::ScopedClock installed(clock);
  NiceMock<MockVyKSalStudyEvents> sink;
  auto study = Study();
  AdviseSink(study, &sink);

  std::promise<void> firstCheck;
  std::promise<std::thread::id> done;
  EXPECT_CALL(server.pacs, HasLocalCopy(kStudy, _))
      .WillOnce(Invoke([&](LONG, CHAR* has) {
        *has = 0;
        firstCheck.set_value();
        return S_OK;
      }))
      .WillOnce(DoAll(SetArgPointee<1>(1), Return(S_OK)));
  EXPECT_CALL(sink, OnStudyDeArchiveRequestDone(kStudy, 1)).WillOnce(Invoke([&](LONG, CHAR) {
    done.set_value(std::this_thread::get_id());
    return S_OK;
  }));
  EXPECT_EQ(S_OK, Open(study));
  clock.WaitForTimedWaiters(1);
  clock.Advance(60000);
  firstCheck.get_future().get();
  EXPECT_EQ(eOpeningArchived, OpenStatus(study));
  clock.WaitForTimedWaiters(1);
  clock.Advance(60000);
  EXPECT_NE(std::this_thread::get_id(), done.get_future().get());
  EXPECT_EQ(eNotOpened, OpenStatus(study));
  EXPECT_EQ(0u, CVyKSalStudy::Monitor().Waiting());
  // The monitor thread may hold the last reference for a moment: the final
  // release then runs there and stops the thread from itself.
  study.Release();
  EXPECT_TRUE(MonitorStops());
}

// A sink's handler on the monitor thread opens its study again (the back end
// again answers "opening from the archive") and makes and drops another study,
// while a second thread keeps making, opening and finally releasing a third.
// Every one of these takes the registry or the monitor lock; none may wait for
// the other. Also run under ThreadSanitizer.
TEST_F(StudyEventsTest, SinkHandlersAndFinalReleasesDoNotDeadlock) {
  zek::ManualClock clock;
  zek::ScopedClock installed(clock);
  for (LONG id : {kStudy + 1, kStudy + 2}) server.PutStudy(StudyRecord(id, kPatient));
  ON_CALL(server.pacs, HasLocalCopy(_, _)).WillByDefault(Invoke([](LONG id, CHAR* has) {
    *has = id == kStudy;
    return S_OK;
  }));
  NiceMock<MockVyKSalStudyEvents> sink;
  auto study = Study();
  AdviseSink(study, &sink);
  std::mutex lock;
  std::condition_variable changed;
  int handled = 0;
  ON_CALL(sink, OnStudyDeArchiveRequestDone(kStudy, 1)).WillByDefault(Invoke([&](LONG, CHAR) {
    IVyKSalStudy* other = nullptr;
    if (SUCCEEDED(CreateSalStudy(kStudy + 1, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&other))) && other)
      other->Release();
    Open(study);
    std::lock_guard<std::mutex> guard(lock);
    ++handled;
    changed.notify_all();
    return S_OK;
  }));
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      IVyKSalStudy* third = nullptr;
      if (SUCCEEDED(CreateSalStudy(kStudy + 2, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&third))) && third) {
        Open(third);
        third->Release();
      }
    }
  });
  EXPECT_EQ(S_OK, Open(study));
  for (int pass = 1; pass <= 10; ++pass) {
    clock.WaitForTimedWaiters(1);
    clock.Advance(60000);
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return handled >= pass; }))
        << "pass " << pass;
  }
  stop = true;
  churn.join();
  study.Release();
  EXPECT_TRUE(MonitorStops());
  EXPECT_EQ(0u, CVyKSalStudy::Monitor().Waiting());
}

// The last waiting study's final release on the monitor thread stops the
// thread from itself; it still runs the rest of its pass (here another study's
// final release, held up) and counts as running until it has ended, so no
// trace line or release of it outlives the test's server and trace log.
TEST_F(StudyEventsTest, AThreadThatStoppedItselfIsWaitedFor) {
  zek::ManualClock clock;
  zek::ScopedClock installed(clock);
  server.PutStudy(StudyRecord(kStudy + 1, kPatient));
  ATL::CComPtr<IVyKSalStudy> first = Study(), second = Study(kStudy + 1);
  const std::thread::id testThread = std::this_thread::get_id();
  std::promise<void> held, go;
  std::shared_future<void> goes = go.get_future().share();
  int monitorUnadvises = 0;  // on the monitor thread only
  ON_CALL(server.pacs, HasLocalCopy(_, _)).WillByDefault(Invoke([&](LONG, CHAR* has) {
    *has = 1;
    // The pass holds references of its own: the final releases land on its thread.
    if (first) {
      first.Release();
      second.Release();
    }
    return S_OK;
  }));
  ON_CALL(server.pacs, Unadvise(_, _)).WillByDefault(Invoke([&](GUID*, ULONG) {
    if (std::this_thread::get_id() != testThread && ++monitorUnadvises == 2) {
      held.set_value();
      goes.wait();
    }
    return S_OK;
  }));
  EXPECT_EQ(S_OK, Open(first));
  EXPECT_EQ(S_OK, Open(second));
  EXPECT_EQ(2u, CVyKSalStudy::Monitor().Waiting());
  // Asked all along, the monitor never says its thread is gone while it still
  // runs: not even at the moment the thread has let itself go and not yet
  // noted that nobody has waited for it.
  std::shared_future<void> reached = held.get_future().share();
  std::atomic<bool> seenGone{false}, stopAsking{false};
  std::thread asking([&] {
    while (!stopAsking && reached.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      if (!CVyKSalStudy::Monitor().IsRunning()) seenGone = true;
  });
  clock.WaitForTimedWaiters(1);
  clock.Advance(60000);
  const bool wasReached = reached.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  stopAsking = true;
  asking.join();
  ASSERT_TRUE(wasReached);
  EXPECT_FALSE(seenGone);
  EXPECT_TRUE(CVyKSalStudy::Monitor().IsRunning());
  go.set_value();
  EXPECT_TRUE(MonitorStops());
  EXPECT_EQ(2, monitorUnadvises);  // read once the thread has ended
  EXPECT_EQ(0u, CVyKSalStudy::Monitor().Waiting());
}
