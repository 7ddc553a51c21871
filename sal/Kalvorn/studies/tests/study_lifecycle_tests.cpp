/*
 * Exercises the lifetime of a study object against the scripted `server` of the fixture: creation
 * and sharing by id, initialization, re-reading, invalidation and final release. Most cases get
 * the interface from `Study()`, go through `Object()` for calls the interface does not offer, then
 * compare the server's counts of held handles to see that what was taken came back. Change events
 * pass through a queue, so a sink hears of them only once the test calls `RunQueued()`. The
 * closing cases use threads to race look-ups, releases and refreshes, and to create a study while
 * its lock is held.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "studies_fixture.h"

using ::testing::_;
using ::testing::Return;

namespace {

// A sink that records OnStudyChanged calls.
class StudySink : public CComMock<IVyKSalStudyEvents> {
 public:
  MOCK_METHOD(HRESULT, OnStudyDeArchiveRequestDone, (LONG, CHAR), (override));
  MOCK_METHOD(HRESULT, OnStudyStatusChanged, (LONG, LONG, StudyStateEnum, StudyStateEnum), (override));
  MOCK_METHOD(HRESULT, OnStudyNewImages, (LONG, LONG, ULONG, tagVyKBSImageInfo*), (override));
  // The second argument tells what happened. In the tests below a re-read sends 1, a re-read that
  // finds another patient sends 4, and an invalidation sends 2.
  MOCK_METHOD(HRESULT, OnStudyChanged, (LONG, LONG), (override));
  MOCK_METHOD(HRESULT, OnStudyNewCadSR, (LONG, LONG, ULONG, tagVyKBSCadSRInfo*), (override));
};

// Subscribes a sink the COM way, through the connection point for the study events. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value. The callers here drop
// the cookie and never unadvise, so the sink has to live longer than the source.
DWORD Advise(IUnknown* source, IUnknown* sink) {
  ATL::CComPtr<IConnectionPointContainer> container;
  EXPECT_EQ(S_OK, source->QueryInterface(__uuidof(IConnectionPointContainer), reinterpret_cast<void**>(&container)));
  ATL::CComPtr<IConnectionPoint> point;
  EXPECT_EQ(S_OK, container->FindConnectionPoint(__uuidof(IVyKSalStudyEvents), &point));
  DWORD cookie = 0;
  EXPECT_EQ(S_OK, point->Advise(sink, &cookie));
  return cookie;
}

}  // namespace

TEST_F(StudiesTest, TwoCreationsGiveOneObjectAndTheSecondDoesNotReinitialize) {
  auto first = Study();
  auto second = Study();
  EXPECT_EQ(first.p, second.p);
  // S_FALSE marks an object that is already initialized. The two counts below stay at 1, which
  // shows that neither the second creation nor this explicit call took further handles.
  EXPECT_EQ(S_FALSE, Object(first)->Initialize(kStudy));
  EXPECT_EQ(1, server.HeldStudyHandles());
  EXPECT_EQ(1, server.HeldPatientHandles());
  // Every interface of the map reaches the same object.
  ATL::CComPtr<IVyKSalStudyInfo> info;
  ATL::CComPtr<IVyKSalStudyInfo2> info2;
  ASSERT_EQ(S_OK, first->QueryInterface(__uuidof(IVyKSalStudyInfo), reinterpret_cast<void**>(&info)));
  ASSERT_EQ(S_OK, first->QueryInterface(__uuidof(IVyKSalStudyInfo2), reinterpret_cast<void**>(&info2)));
  // Interface pointers to one object may differ in address, so the study pointer is first cast to
  // the same interface before the two are compared.
  EXPECT_EQ(static_cast<IVyKSalStudyInfo*>(first.p), info.p);
  ATL::CComPtr<ISupportErrorInfo> support;
  ASSERT_EQ(S_OK, first->QueryInterface(__uuidof(ISupportErrorInfo), reinterpret_cast<void**>(&support)));
  EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(__uuidof(IVyKSalStudyInfo)));
  EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(__uuidof(IVyKSalStudyInfo2)));
}

TEST_F(StudiesTest, ReleasingTheLastReferenceUnregistersAndHandsTheRecordsBack) {
  EXPECT_CALL(server.pacs, Unadvise(_, _)).Times(1);
  // The temporary holds the only reference, so this is the final release. The single Unadvise
  // expected above has to come from it, and each count below must fall to 0.
  Study().Release();
  EXPECT_EQ(0, server.HeldStudyHandles());
  EXPECT_EQ(0, server.HeldPatientHandles());
  EXPECT_EQ(0, server.pacs.Held());
  EXPECT_EQ(0, server.database.Held());
}

TEST_F(StudiesTest, IdZeroIsRefusedByCreateSalStudyAndTriedByTheFactory) {
  // Points at itself merely to be non-null, so that the later check for nullptr proves that the
  // callee cleared it.
  void* out = &out;
  EXPECT_EQ(E_INVALIDARG, CreateSalStudy(0, __uuidof(IVyKSalStudy), &out));
  EXPECT_EQ(E_INVALIDARG, CreateSalStudy(5, __uuidof(IVyKSalStudy), nullptr));
  // The factory lets 0 through: the cache has no study 0.
  EXPECT_EQ(E_FAIL, CVyKSalStudyFactory::CreateSalStudyHelper(0, __uuidof(IVyKSalStudy), &out));
  EXPECT_EQ(nullptr, out);
  ErrorText e = TakeErrorText();
  EXPECT_EQ("CVyKSalStudyFactory::CreateSalStudyHelper", e.source);
  EXPECT_EQ("Unable to initialize SAL Study Object for the Study 0.", e.description);
  // A negative id is refused as an argument, unlike 0, which gets as far as initialization and
  // fails there with E_FAIL and a text naming the study.
  EXPECT_EQ(E_INVALIDARG, CVyKSalStudyFactory::CreateSalStudyHelper(-1, __uuidof(IVyKSalStudy), &out));
  EXPECT_EQ("Invalid parameter(s)", TakeErrorText().description);
}

TEST_F(StudiesTest, ClassFactoryNeverMakesAStudy) {
  ATL::CComObjectNoLock<CVyKSalStudyFactory> factory;
  IClassFactory* classFactory = &factory;
  void* out = &out;
  // Even a well-formed request fails and clears the output. A null output pointer is told apart by
  // E_POINTER and its own error text.
  EXPECT_EQ(E_FAIL, classFactory->CreateInstance(nullptr, __uuidof(IVyKSalStudy), &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(E_POINTER, classFactory->CreateInstance(nullptr, __uuidof(IVyKSalStudy), nullptr));
  ErrorText e = TakeErrorText();
  EXPECT_EQ("CVyKSalStudyFactory:::CreateInstance", e.source);
  EXPECT_EQ("Bad pointer parameter: oppvObj", e.description);
  EXPECT_EQ(S_OK, factory.InterfaceSupportsErrorInfo(__uuidof(IVyKSalStudyFactory)));
}

TEST_F(StudiesTest, WithoutABackEndPacsOrWithAFailingAdviseNoStudyIsMade) {
  void* out = nullptr;
  server.hasPacs = false;
  EXPECT_EQ(E_FAIL, CreateSalStudy(kStudy, __uuidof(IVyKSalStudy), &out));
  server.hasPacs = true;
  // WillOnce permits one Advise only. The last attempt below must therefore fail on the database
  // before it subscribes, or this expectation would be exceeded.
  EXPECT_CALL(server.pacs, Advise(-1, _, _, _)).WillOnce(Return(CONNECT_E_ADVISELIMIT));
  EXPECT_EQ(CONNECT_E_ADVISELIMIT, CreateSalStudy(kStudy, __uuidof(IVyKSalStudy), &out));
  EXPECT_EQ(nullptr, out);
  server.failDatabaseSal = E_POINTER;
  EXPECT_EQ(E_POINTER, CreateSalStudy(kStudy, __uuidof(IVyKSalStudy), &out));
  EXPECT_EQ("Unable to create a SAL Study Object for the Study 101.", TakeErrorText().description);
  // Checked after all three failures, so a handle kept by any one of them would show here.
  EXPECT_EQ(0, server.HeldStudyHandles());
}

// Uses plain TEST instead of the fixture, so no server is set up and both creations have to fail.
TEST(SalStudyWithoutServer, FinalConstructRefuses) {
  void* out = nullptr;
  EXPECT_EQ(E_FAIL, CreateSalStudy(3, __uuidof(IVyKSalStudy), &out));
  EXPECT_EQ(E_FAIL, CreateSalPatient(3, __uuidof(IVyKSalPatient), &out));
}

TEST_F(StudiesTest, AFailedInitializeIsTriedAgainByTheNextCreation) {
  server.failPatientLookup = E_OUTOFMEMORY;
  // Returns the raw pointer together with the reference that FindOrCreate gave, so the object
  // stays registered after its failed Initialize. The Release near the end of the test gives that
  // reference back.
  auto held = [&] {
    // The first creation fails but a client keeps the object alive meanwhile.
    CVyKSalStudyObject* object = nullptr;
    EXPECT_EQ(S_OK, CVyKSalStudyObject::FindOrCreate(kStudy, &object));
    EXPECT_EQ(E_OUTOFMEMORY, object->Initialize(kStudy));
    return object;
  }();
  LONG id = -1;
  EXPECT_EQ(S_FALSE, held->GetStudyId(session, &id));  // not initialised
  EXPECT_EQ(0, id);
  server.failPatientLookup = S_OK;
  auto study = Study();
  // The retry has to revive the registered object, not build a second one; the client that kept
  // the pointer then sees it initialized too.
  EXPECT_EQ(static_cast<IVyKSalStudy*>(held), study.p);
  EXPECT_EQ(S_OK, study->GetStudyId(session, &id));
  EXPECT_EQ(kStudy, id);
  held->Release();
  EXPECT_EQ(1, server.HeldStudyHandles());  // the failed attempt gave its handle back
}

TEST_F(StudiesTest, ReinitializeQueuesChangedOrPatientChangedAlsoAfterAFailedReread) {
  StudySink sink;  // outlives the study, which releases it
  auto study = Study();
  Advise(study, &sink);
  CVyKSalStudy* object = Object(study);

  ::testing::InSequence order;
  EXPECT_CALL(sink, OnStudyChanged(kStudy, 1));
  EXPECT_CALL(sink, OnStudyChanged(kStudy, 4));
  EXPECT_CALL(sink, OnStudyChanged(kStudy, 1));

  EXPECT_EQ(S_OK, object->Reinitialize(true));
  server.PutPatient(PatientRecord(8));
  server.PutStudy(StudyRecord(kStudy, 8));
  EXPECT_EQ(S_OK, object->Reinitialize(true));
  LONG patient = 0;
  EXPECT_EQ(S_OK, study->GetPatientId(session, &patient));
  EXPECT_EQ(8, patient);
  server.RemoveStudy(kStudy);
  EXPECT_EQ(E_FAIL, object->Reinitialize(true));
  EXPECT_EQ(3u, server.notification.Pending());  // nothing fired on the caller's thread
  EXPECT_EQ(3u, server.notification.RunQueued());
  // With false the re-read fails in the same way but queues nothing.
  EXPECT_EQ(E_FAIL, object->Reinitialize(false));
  EXPECT_EQ(0u, server.notification.Pending());
}

TEST_F(StudiesTest, ReinitializeOfAStudyNeverInitializedFiresNothing) {
  CVyKSalStudyObject* object = nullptr;
  ASSERT_EQ(S_OK, CVyKSalStudyObject::FindOrCreate(kStudy, &object));
  EXPECT_EQ(S_FALSE, object->Reinitialize(true));
  EXPECT_EQ(0u, server.notification.Pending());
  object->Release();
}

TEST_F(StudiesTest, AnInvalidatedStudyAnswersSFalseAndStaysRegistered) {
  StudySink sink;  // outlives the study, which releases it
  auto study = Study();
  Advise(study, &sink);
  EXPECT_CALL(sink, OnStudyChanged(kStudy, 2));
  EXPECT_EQ(S_OK, Object(study)->InvalidateStudy(true));
  server.notification.RunQueued();

  // Starts at 5 so that the 0 read afterwards proves the getter wrote it. The open status below is
  // preset for the same reason, and that getter still answers S_OK.
  LONG patient = 5;
  EXPECT_EQ(S_FALSE, study->GetPatientId(session, &patient));
  EXPECT_EQ(0, patient);
  StudyOpenStatusEnum open = eNotOpened;
  EXPECT_EQ(S_OK, study->GetOpenStatus(session, &open));
  EXPECT_EQ(eUnavailable, open);
  EXPECT_EQ(study.p, Study().p);  // still found by its id, Initialize answering S_FALSE
}

TEST_F(StudiesTest, NoNotificationObjectLosesTheEventQuietly) {
  auto study = Study();
  // Two ways to lose an event are tried: no notification object at all, then one that fails. Both
  // come back as E_FAIL, the second not as the E_OUTOFMEMORY it was given.
  server.hasNotification = false;
  EXPECT_EQ(E_FAIL, Object(study)->AsyncNotifyStudyEvent(1));
  EXPECT_EQ(S_OK, Object(study)->InvalidateStudy(true));  // callers ignore the lost event
  server.hasNotification = true;
  server.notification.failNotify = E_OUTOFMEMORY;
  EXPECT_EQ(E_FAIL, Object(study)->AsyncNotifyStudyEvent(1));
}

TEST_F(StudiesTest, FiringWithoutSinksAnswersSOk) {
  auto study = Study();
  EXPECT_EQ(S_OK, Object(study)->Fire_OnStudyChanged(kStudy, 1));
}

// Under the sanitizers: look-ups racing final releases of the same ids either
// get a live object or a fresh one, never a dying one.
TEST_F(StudiesTest, LookupsRacingFinalReleases) {
  for (LONG id = 200; id < 204; ++id) server.PutStudy(StudyRecord(id, kPatient));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        IVyKSalStudy* s = nullptr;
        // Six threads share four ids, so some always overlap: thread 5 starts at 200 + 5 % 4 =
        // 201, as does thread 1.
        LONG id = 200 + (i + t) % 4;
        if (FAILED(CreateSalStudy(id, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&s))) || s == nullptr) {
          ++failures;
          continue;
        }
        LONG got = 0;
        if (s->GetStudyId(TestSession(), &got) != S_OK || got != id) ++failures;
        // Nothing else holds these studies, so this is often the final release, just as another
        // thread looks up the same id.
        s->Release();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0, server.HeldStudyHandles());
}

// Under the sanitizers: getters read the cached record while another client's
// refresh puts a new copy in the cache and the study lets go of the old one.
// Each read sees one whole record, never a freed one.
TEST_F(StudiesTest, GettersRacingARefreshReadOneWholeRecord) {
  auto study = Study();
  struct Getter {
    std::function<HRESULT(IVyKSalStudy*, LONG*)> get;
    LONG one, other;  // the values it may read
  } getters[] = {
      {[&](IVyKSalStudy* s, LONG* o) { return s->GetStudyContextId(session, o); }, 31, 32},
      {[&](IVyKSalStudy* s, LONG* o) { return s->GetStudyId(session, o); }, kStudy, kStudy},
      {[&](IVyKSalStudy* s, LONG* o) { return s->GetPatientId(session, o); }, kPatient, kPatient},
  };
  std::atomic<bool> refreshing{true};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (refreshing)
        for (const Getter& g : getters) {
          LONG value = 0;
          // Only a successful read is judged. A value outside the two allowed ones would mean a
          // torn or freed record.
          if (g.get(study, &value) == S_OK && value != g.one && value != g.other) ++wrong;
        }
    });
  for (int i = 0; i < 3000; ++i) {
    StudyRecord next(kStudy, kPatient);
    // Alternates 31 and 32, the two context ids the first getter accepts: i = 0 writes 31, i = 1
    // writes 32.
    next.fkContextId_ = 31 + i % 2;
    server.PutStudy(next);
    Object(study)->Reinitialize(false);
  }
  // Must come before the joins, since the readers loop until it is cleared.
  refreshing = false;
  for (auto& t : readers) t.join();
  EXPECT_EQ(0, wrong.load());
}

// The server hands a study out under its own lock: a study made already is
// handed out without waiting for the study's lock, which another client's call
// may hold (else every caller of the server waits behind that call).
TEST_F(StudiesTest, AStudyMadeAlreadyIsHandedOutWhileItsLockIsHeld) {
  auto study = Study();
  Object(study)->Lock();
  std::atomic<bool> done{false};
  HRESULT hr = E_FAIL;
  std::thread other([&] {
    ATL::CComPtr<IVyKSalStudy> again;
    hr = CreateSalStudy(kStudy, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&again));
    done = true;
  });
  // A generous wait, only so that a failure does not hang.
  for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Taken before Unlock. Afterwards a blocked creation could finish too, and the test could no
  // longer tell that it had waited. The loop above gives up after 2000 waits of 10 ms, about 20 s.
  const bool whileHeld = done;
  Object(study)->Unlock();
  // `hr` is a plain variable written by the other thread, so it may be read only after this join.
  other.join();
  EXPECT_TRUE(whileHeld) << "the study was handed out only once its lock was left";
  EXPECT_EQ(S_OK, hr);
}
