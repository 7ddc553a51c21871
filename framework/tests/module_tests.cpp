#include <gtest/gtest.h>

#include "test_module.h"

#include <framework/create_running.h>

#include <oaidl.h>
#include <oleauto.h>
#include <win32/text.h>

#include <functional>
#include <thread>

// The one definition behind the extern in test_module.h. The lifetime tests read its lock count
// too, so a lock left over here would change their results.
CFrameworkTestModule _AtlModule;

namespace {

// Copies of an error object's fields, which stay readable after the COM object is released.
struct ErrorObject {
  GUID iid{};
  std::u16string source, description;
};
// Takes the calling thread's error object, which also clears it, so a second call cannot see the
// same error again. If none is set, the fields come back empty and the caller's comparison fails.
ErrorObject TakeError() {
  ErrorObject e;
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK) return e;
  info->GetGUID(&e.iid);
  BSTR s = nullptr;
  info->GetSource(&s);
  e.source = zek::WideView(s);
  // The getter hands over ownership of the string, so it is freed before s is used again.
  SysFreeString(s);
  s = nullptr;
  info->GetDescription(&s);
  e.description = zek::WideView(s);
  SysFreeString(s);
  info->Release();
  return e;
}

constexpr GUID kIid = MakeGuid("{3A0C5E11-2B7D-4C59-9E61-0D4B8F2A7C10}");

}  // namespace


TEST(FenwithModule, WithoutATraceObjectErrorsAreStillRaised) {
  ASSERT_EQ(_AtlModule.GetLockCount(), 0);
  EXPECT_EQ(FenwithModule(), static_cast<CFenwithModuleBase*>(&_AtlModule));
  EXPECT_EQ(_AtlModule.TraceW(eCatError, u"%s", u"lost"), S_FALSE);
  EXPECT_EQ(_AtlModule.TraceA(eCatError, "%s", "lost"), S_FALSE);
  FENWITH_CONFIG config;
  // The 0x5A filling shows that the zeros expected below were written by the call, even though it
  // returns S_FALSE.
  std::memset(&config, 0x5A, sizeof config);
  EXPECT_EQ(_AtlModule.GetFenwithConfiguration(&config), S_FALSE);
  EXPECT_EQ(config.m_nTraceMsgTo, 0);
  EXPECT_EQ(config.m_TraceFileConfig.m_nMaxBackupFiles, 0);
  EXPECT_EQ(_AtlModule.GetFenwithConfiguration(nullptr), S_FALSE);
  EXPECT_EQ(_AtlModule.SetFenwithConfiguration(&config), S_FALSE);

  // ErrorW returns the HRESULT it was given, so a method can report and return in one statement.
  EXPECT_EQ(_AtlModule.ErrorW(E_POINTER, kIid, u"C::M", u"Invalid argument %s. Null pointer.", u"ipSession"),
            E_POINTER);
  ErrorObject e = TakeError();
  EXPECT_EQ(e.iid, kIid);
  EXPECT_EQ(e.description, u"Invalid argument ipSession. Null pointer.");

  // Without the trace service registered the module still locks and works on.
  EXPECT_EQ(_AtlModule.Lock(), 1);
  EXPECT_EQ(_AtlModule.TraceW(eCatError, u"%s", u"lost"), S_FALSE);
  EXPECT_EQ(_AtlModule.Unlock(), 0);
}

TEST(FenwithModule, ErrorsAreTracedAndRaised) {
  FakeTraceService service;
  // Must follow the service's declaration, because the first lock is what creates the trace
  // object.
  _AtlModule.Lock();
  const char16_t* source = u"CVyKHarnReportDistributor::GetEnterprisePrinters";
  const std::u16string line =
      u"Source: CVyKHarnReportDistributor::GetEnterprisePrinters  Message: Out of memory copying printer names.";

  // All four forms trace the same line. They differ in the description raised: the wide forms give
  // the bare message, the narrow ones the whole line with its source.
  struct Case {
    const char* name;
    std::function<void()> report;
    std::u16string description;
  } cases[] = {
      {"W hr",
       [&] {
         EXPECT_EQ(_AtlModule.ErrorW(E_OUTOFMEMORY, kIid, source, u"Out of memory copying printer names."),
                   E_OUTOFMEMORY);
       },
       u"Out of memory copying printer names."},
      {"W void", [&] { _AtlModule.ErrorW(kIid, source, u"Out of memory %s printer names.", u"copying"); },
       u"Out of memory copying printer names."},
      {"A hr",
       [&] {
         EXPECT_EQ(_AtlModule.ErrorA(E_OUTOFMEMORY, kIid, "CVyKHarnReportDistributor::GetEnterprisePrinters",
                                     "Out of memory copying printer names."),
                   E_OUTOFMEMORY);
       },
       line},
      {"A void",
       [&] {
         _AtlModule.ErrorA(kIid, "CVyKHarnReportDistributor::GetEnterprisePrinters", "Out of memory %s printer names.",
                           "copying");
       },
       line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner scope ends this guard before report runs and adds to the lists. Clearing them
      // for each case lets the checks below expect exactly one record.
      std::lock_guard<std::mutex> g(Traces().lock);
      Traces().wide.clear();
      Traces().narrow.clear();
    }
    c.report();
    ErrorObject e = TakeError();
    EXPECT_EQ(e.iid, kIid);
    EXPECT_EQ(e.source, source);
    EXPECT_EQ(e.description, c.description);
    std::lock_guard<std::mutex> g(Traces().lock);
    // The first letter of the name tells which form ran and so which list must hold the record.
    if (c.name[0] == 'W') {
      ASSERT_EQ(Traces().wide.size(), 1u);
      EXPECT_EQ(Traces().wide[0].first, eCatError);
      EXPECT_EQ(Traces().wide[0].second, line);
    } else {
      ASSERT_EQ(Traces().narrow.size(), 1u);
      EXPECT_EQ(Traces().narrow[0].first, eCatError);
      EXPECT_EQ(zek::Utf8ToUtf16(Traces().narrow[0].second), line);
    }
  }
  _AtlModule.Unlock();
}

TEST(FenwithModule, MessagesAreTextAndCutAt1023) {
  FakeTraceService service;
  _AtlModule.Lock();
  // A percent sign in a value is text, not a second format.
  _AtlModule.ErrorW(E_FAIL, kIid, u"C::M", u"%s", u"100% done %s %d");
  EXPECT_EQ(TakeError().description, u"100% done %s %d");

  std::u16string longText(2000, u'x');
  EXPECT_EQ(_AtlModule.TraceW(eCatVerbose, u"%s", longText.c_str()), S_OK);
  _AtlModule.ErrorW(E_FAIL, kIid, u"C::M", u"%s", longText.c_str());
  std::string narrowLong(2000, 'y');
  EXPECT_EQ(_AtlModule.TraceA(eCatVerbose, "%s", narrowLong.c_str()), S_OK);
  std::lock_guard<std::mutex> g(Traces().lock);
  // One record from the percent sign message, one from TraceW and one from the long ErrorW.
  ASSERT_EQ(Traces().wide.size(), 3u);
  EXPECT_EQ(Traces().wide[1].first, eCatVerbose);
  EXPECT_EQ(Traces().wide[1].second, longText.substr(0, 1023));
  // The limit covers the whole line: the prefix takes 23 characters, which leaves 1000 of the 2000
  // in the message.
  EXPECT_EQ(Traces().wide[2].second.size(), 1023u);
  EXPECT_EQ(Traces().wide[2].second.substr(0, 23), u"Source: C::M  Message: ");
  ASSERT_EQ(Traces().narrow.size(), 1u);
  EXPECT_EQ(Traces().narrow[0].second, narrowLong.substr(0, 1023));
  _AtlModule.Unlock();
}

TEST(FenwithModule, EachFirstLockMakesAndNamesANewTraceObject) {
  FakeTraceService service;
  // The counter belongs to the global module and runs on across tests, so only its increase is
  // checked.
  int namings = _AtlModule.namings;
  EXPECT_EQ(_AtlModule.Lock(), 1);
  EXPECT_EQ(_AtlModule.Lock(), 2);  // no second object while locked
  EXPECT_EQ(Traces().created, 1);
  EXPECT_EQ(_AtlModule.Unlock(), 1);
  EXPECT_EQ(Traces().destroyed, 0);
  EXPECT_EQ(_AtlModule.Unlock(), 0);
  EXPECT_EQ(Traces().destroyed, 1);
  EXPECT_EQ(_AtlModule.TraceW(eCatError, u"after"), S_FALSE);
  _AtlModule.Lock();
  EXPECT_EQ(Traces().created, 2);
  EXPECT_EQ(_AtlModule.namings, namings + 2);
  EXPECT_EQ(Traces().initialized, 2);

  FENWITH_CONFIG config{};
  config.m_nTraceMsgTo = eTraceToFile;
  // 15 = 1 + 2 + 4 + 8, the bits of the first four categories without eCatVerbose, 16. It has to
  // come back unchanged.
  config.m_nTraceCatMask = 15;
  EXPECT_EQ(_AtlModule.SetFenwithConfiguration(&config), S_OK);
  FENWITH_CONFIG back;
  EXPECT_EQ(_AtlModule.GetFenwithConfiguration(&back), S_OK);
  EXPECT_EQ(back.m_nTraceCatMask, 15);
  _AtlModule.Unlock();
}

// Trace calls race the last Unlock: each call holds its own reference, so the
// object is never freed under a caller (the sanitizers watch).
TEST(FenwithModule, TraceCallsRaceTheLastUnlock) {
  FakeTraceService service;
  std::atomic<bool> stop{false};
  std::vector<std::thread> tracers;
  for (int t = 0; t < 4; ++t)
    tracers.emplace_back([&] {
      while (!stop) _AtlModule.TraceW(eCatVerbose, u"%d", 1);
    });
  // Each round makes and drops a trace object under the running tracers. A tracer that calls
  // between two rounds finds none, so the results of its calls are not checked.
  for (int i = 0; i < 300; ++i) {
    _AtlModule.Lock();
    _AtlModule.Unlock();
  }
  stop = true;
  // After the joins no tracer can still hold a reference, so the two counts must agree.
  for (auto& t : tracers) t.join();
  EXPECT_EQ(Traces().created.load(), Traces().destroyed.load());
}

TEST(FenwithModule, ReportComExceptionKeepsTheHResultOrSaysUnknown) {
  // The first two throwers carry an HRESULT, E_POINTER by way of a logic_error. The last two carry
  // none, and the int is not even a std::exception.
  struct Case {
    std::function<void()> thrower;
    HRESULT hr;
    std::u16string description;
  } cases[] = {
      {[] { util::ThrowIfFailed(E_ACCESSDENIED, "Unable to read the study."); }, E_ACCESSDENIED,
       u"Unable to read the study."},
      {[] { util::ThrowIfFailed(E_POINTER, "Null pointer."); }, E_POINTER, u"Null pointer."},
      {[] { throw std::bad_alloc(); }, E_FAIL, u"GetStudy failed. Unknown Error."},
      {[] { throw 42; }, E_FAIL, u"GetStudy failed. Unknown Error."},
  };
  for (const Case& c : cases) {
    HRESULT hr = S_OK;
    try {
      c.thrower();
    } catch (...) {
      // It is passed no exception, so it has to run inside the handler, while there is a current
      // one. The text given here is used only if that exception brings no HRESULT and message of
      // its own.
      hr = ReportComException(kIid, u"C::GetStudy", u"GetStudy failed. Unknown Error.");
    }
    EXPECT_EQ(hr, c.hr);
    ErrorObject e = TakeError();
    EXPECT_EQ(e.source, u"C::GetStudy");
    EXPECT_EQ(e.description, c.description);
  }
}

TEST(FenwithModule, DebugTraceWritesTheLocationOnly) {
  std::u16string got;
  auto previous = zek::SetDebugOutputSink([&](std::u16string_view text) { got += text; });
  EXPECT_EQ(_AtlModule.DebugTrace(u"study.cpp", 42), S_OK);
  // Put back before got goes out of scope, because the lambda refers to it.
  zek::SetDebugOutputSink(previous);
  EXPECT_EQ(got, u"study.cpp(42):  ");
}

TEST(CreateRunningInstance, RunsThenQueriesAndLeavesNothingOnFailure) {
  FakeTraceService service;
  IZekFenwith* trace = nullptr;
  ASSERT_EQ(framework::CreateRunningInstance(__uuidof(ZekFenwith), &trace), S_OK);
  ASSERT_NE(trace, nullptr);
  // This object was made without the module, so the test holds its only reference.
  trace->Release();
  EXPECT_EQ(Traces().destroyed.load(), 1);

  // A junk value shows that a failed call sets the pointer to null.
  trace = reinterpret_cast<IZekFenwith*>(0x1);
  EXPECT_EQ(framework::CreateRunningInstance(kIid, &trace), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(trace, nullptr);

  IDispatch* dispatch = reinterpret_cast<IDispatch*>(0x1);
  EXPECT_EQ(framework::CreateRunningInstance(__uuidof(ZekFenwith), __uuidof(IDispatch),
                                             reinterpret_cast<void**>(&dispatch)),
            E_NOINTERFACE);
  EXPECT_EQ(dispatch, nullptr);
  // The second destruction is the object made before the query for IDispatch failed. The
  // unregistered class above made none.
  EXPECT_EQ(Traces().destroyed.load(), 2);
  EXPECT_EQ(framework::CreateRunningInstance(kIid, kIid, nullptr), E_POINTER);
}

// A Lock that lands between the last Unlock's decrement and its release keeps
// the trace object: the module never runs locked without one.
TEST(FenwithModule, ALockRacingTheLastUnlockKeepsTheTraceObject) {
  FakeTraceService service;
  ASSERT_EQ(_AtlModule.Lock(), 1);
  std::atomic<bool> atRelease{false}, go{false};
  // Runs on the thread of the last Unlock, after the count has reached 0, and holds it there until
  // go is set. The Lock below therefore lands in the gap on every run, not by chance.
  _AtlModule.beforeRelease = [&] {
    atRelease = true;
    while (!go) std::this_thread::yield();
  };
  std::thread last([] { EXPECT_EQ(_AtlModule.Unlock(), 0); });
  while (!atRelease) std::this_thread::yield();
  EXPECT_EQ(_AtlModule.Lock(), 1);  // finds the object still held and makes none
  go = true;
  last.join();
  // Cleared only after the join, because the other thread runs the hook, and before the Unlock
  // below, which would run it again.
  _AtlModule.beforeRelease = nullptr;
  EXPECT_EQ(_AtlModule.TraceW(eCatVerbose, u"still traced"), S_OK);
  EXPECT_EQ(Traces().created.load(), 1);
  EXPECT_EQ(Traces().destroyed.load(), 0);
  EXPECT_EQ(_AtlModule.Unlock(), 0);
  EXPECT_EQ(Traces().destroyed.load(), 1);
}

// Many threads lock and unlock at once; whenever one lock is left held, the
// trace object is there, and every object made is released.
TEST(FenwithModule, RacingLocksNeverLeaveAHeldLockWithoutATraceObject) {
  FakeTraceService service;
  constexpr int kRounds = 100, kThreads = 6, kCycles = 50;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kCycles; ++i) {
          _AtlModule.Lock();
          // One thread leaves the round holding its last lock.
          if (t == 0 && i == kCycles - 1) break;
          _AtlModule.Unlock();
        }
      });
    for (auto& t : threads) t.join();
    // Thread 0 locks 50 times and unlocks 49 times while the other five come out even, so one lock
    // remains.
    ASSERT_EQ(_AtlModule.GetLockCount(), 1);
    ASSERT_EQ(_AtlModule.TraceW(eCatVerbose, u"round %d", round), S_OK) << "round " << round;
    // How many objects a round makes depends on timing; only the difference is fixed.
    ASSERT_EQ(Traces().created.load() - Traces().destroyed.load(), 1);
    ASSERT_EQ(_AtlModule.Unlock(), 0);
  }
  EXPECT_EQ(Traces().created.load(), Traces().destroyed.load());
}
