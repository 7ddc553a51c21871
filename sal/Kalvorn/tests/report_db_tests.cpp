// The report database adapter over the in-memory report database server.
#include <Kalvorn/Registration.h>
#include <Kalvorn/ReportDbAdapter.h>

#include <gtest/gtest.h>
#include <harnwick/standin.h>
#include <sys/resource.h>

#include "kalvorn_test_util.h"
#include "report_fakes.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using zek::harnwick::Outcome;
using zek::harnwick::StandIn;

namespace {

// These two HRESULTs stand for a lost server in the tests below: they make the adapter create a
// new server, while E_ACCESSDENIED is passed straight back. The cast turns the unsigned literal
// into a negative HRESULT, so FAILED() is true for it.
constexpr HRESULT kUnavailable = static_cast<HRESULT>(0x800706BA);
constexpr HRESULT kCallFailed = static_cast<HRESULT>(0x800706BE);

// One byte per character with no terminator, so the results compare directly with recordset
// contents.
std::vector<BYTE> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Counts the lines that contain the text, not its occurrences: a line holding it twice adds one.
int CountLines(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

class ReportDb : public ::testing::Test {
 protected:
  void SetUp() override {
    zek::harnwick::RegisterRecordsetClass();
    ASSERT_EQ(standIn.Register(), S_OK);
    adapter = New();
    ASSERT_EQ(adapter->CreateHarnReportDbServer(nullptr, nullptr), S_OK);
    standIn.ClearCalls();
  }
  void TearDown() override {
    adapter.Release();
    standIn.Revoke();
    zek::harnwick::UnregisterRecordsetClass();
  }
  // CreateInstance hands back an object with a reference count of zero, and the CComPtr built from
  // it takes the first reference. A function that returns a value can't use ASSERT, so a failed
  // creation is recorded and a null pointer goes back to the caller.
  static ATL::CComPtr<IVyKHarnReportDb> New() {
    ATL::CComObject<CVyKHarnReportDb>* object = nullptr;
    EXPECT_EQ(ATL::CComObject<CVyKHarnReportDb>::CreateInstance(&object), S_OK);
    return ATL::CComPtr<IVyKHarnReportDb>(object);
  }
  // Lends the fixture's own session without adding a reference; the pointer is good for as long as
  // the fixture.
  IVyKSalSession* session() { return &session_; }

  TraceCapture traces;
  StandIn standIn;
  CFakeReportSession session_;
  ATL::CComPtr<IVyKHarnReportDb> adapter;
};

// One call of a method with placeholder arguments; `nullOut` gives it a null
// out pointer (or a null first out), `object` is what copy-in methods take.
struct MethodCase {
  // Doubles as the expected error source: the adapter reports "CVyKHarnReportDb::" followed by
  // this name.
  const char* name;
  int slot;
  // Methods without an out check ignore nullOut, so callers may pass either value to them.
  std::function<HRESULT(IVyKHarnReportDb*, IVyKSalSession*, bool nullOut)> call;
  const char* outText;  // null: the method has no out check
  // Decides which error wins on an adapter with no server when the out pointer is null as well:
  // E_INVALIDARG if true, E_POINTER if false.
  bool outFirst;        // its out check comes before the server check
};

// Targets for the table's calls. They have static storage because the lambdas run after Methods()
// has returned. They also start out zeroed, which makes g_var a valid VT_EMPTY before its first
// VariantClear. g_long serves as the one-element id array of UnlockReports and UnlockForms too.
LONG g_long;
IUnknown* g_unk;
VARIANT g_var;
DATE g_date;

// Drops what a successful call left in the shared outs.
void DropOuts() {
  // The pointer is nulled after the release, since most methods in the table never write it and
  // the next DropOuts would otherwise release the same object again.
  if (g_unk) g_unk->Release();
  g_unk = nullptr;
  VariantClear(&g_var);
}

// The table that drives the argument and failure tests. To add a method, give its exact name, the
// slot its server call lands in, its out-pointer text (null if it has no such check) and whether
// that check precedes the server check. The calls pass a null object and a count of 1, so a
// successful call makes exactly one server call.
std::vector<MethodCase> Methods() {
  const IID& unk = IID_IUnknown;
  // L and U pick the out pointer: null when the case asks for it, otherwise the shared target.
  // They refer to globals and are copied into the lambdas by [=], so nothing dangles once this
  // function returns.
  auto L = [](bool n) { return n ? nullptr : &g_long; };
  auto U = [](bool n) { return n ? nullptr : &g_unk; };
  return {
      {"GetFormsOfDomain", 7, [=](auto* a, auto* s, bool n) { return a->GetFormsOfDomain(s, 1, unk, U(n)); },
       "Invalid argument oppFormsUnk. Null pointer.", true},
      {"GetFormsOfUser", 8, [=](auto* a, auto* s, bool n) { return a->GetFormsOfUser(s, 1, unk, U(n)); },
       "Invalid argument oppFormsUnk. Null pointer.", true},
      {"HasForm", 9, [=](auto* a, auto* s, bool n) { return a->HasForm(s, 1, 2, L(n)); },
       "Invalid argument opbVal. Null pointer.", false},
      {"SaveForm", 14, [=](auto* a, auto* s, bool n) { return a->SaveForm(s, unk, nullptr, L(n)); },
       "Invalid argument oplNewFormId. Null pointer.", false},
      {"DeleteForm", 16, [=](auto* a, auto* s, bool) { return a->DeleteForm(s, 1); }, nullptr, false},
      {"GetReport", 18, [=](auto* a, auto* s, bool n) { return a->GetReport(s, 1, unk, U(n)); },
       "Invalid argument oppReportUnk. Null pointer.", false},
      {"GetReportText", 19, [=](auto* a, auto* s, bool n) { return a->GetReportText(s, 1, unk, U(n)); },
       "Invalid argument oppReportTextUnk. Null pointer.", false},
      {"SaveReport", 22, [=](auto* a, auto* s, bool n) { return a->SaveReport(s, unk, nullptr, L(n)); },
       "Invalid argument oplNewReportId. Null pointer.", false},
      {"StudyHasReport", 25, [=](auto* a, auto* s, bool n) { return a->StudyHasReport(s, 1, L(n)); },
       "Invalid argument opbVal. Null pointer.", false},
      {"GetReportsOfStudy", 26, [=](auto* a, auto* s, bool n) { return a->GetReportsOfStudy(s, 1, unk, U(n)); },
       "Invalid argument oppReportsUnk. Null pointer.", false},
      {"UpdateForm", 32, [=](auto* a, auto* s, bool) { return a->UpdateForm(s, unk, nullptr); }, nullptr, false},
      {"UpdateReport", 33, [=](auto* a, auto* s, bool) { return a->UpdateReport(s, unk, nullptr); }, nullptr, false},
      {"GetForm", 37, [=](auto* a, auto* s, bool n) { return a->GetForm(s, 1, unk, U(n)); },
       "Invalid argument oppFormUnk. Null pointer.", false},
      {"GetFormId", 40, [=](auto* a, auto* s, bool n) { return a->GetFormId(s, nullptr, 2, L(n)); },
       "Invalid argument oplFormId. Null pointer.", false},
      {"UpdateAudioReport", 41, [=](auto* a, auto* s, bool) { return a->UpdateAudioReport(s, unk, nullptr); },
       nullptr, false},
      {"SaveAudioReport", 48, [=](auto* a, auto* s, bool n) { return a->SaveAudioReport(s, unk, nullptr, L(n)); },
       "Invalid argument oplNewAudioId. Null pointer.", false},
      {"GetAudioReport", 51, [=](auto* a, auto* s, bool n) { return a->GetAudioReport(s, 1, unk, U(n)); },
       "Invalid argument oppReportUnk. Null pointer.", false},
      {"GetAudioData", 52, [=](auto* a, auto* s, bool n) { return a->GetAudioData(s, 1, unk, U(n)); },
       "Invalid argument oppAudioDataUnk. Null pointer.", false},
      {"GetLatestTextReportInfoOfStudy", 53,
       [=](auto* a, auto* s, bool n) {
         LONG len = 0;
         LONG *ids = nullptr, *status = nullptr, *format = nullptr;
         BSTR* titles = nullptr;
         DATE* times = nullptr;
         // One null among the six outs is enough to provoke the check, whose text names all of
         // them. Here it is the titles that go missing.
         HRESULT hr = a->GetLatestTextReportInfoOfStudy(s, 1, &len, &ids, n ? nullptr : &titles, &status, &format,
                                                        &times);
         // The strings are freed before the array that holds them. The test on titles covers calls
         // that failed or were refused and left it null.
         for (LONG i = 0; titles && i < len; ++i) SysFreeString(titles[i]);
         // The arrays belong to the caller after a success. CoTaskMemFree accepts null, so the
         // same cleanup serves failed calls.
         for (void* p : {static_cast<void*>(ids), static_cast<void*>(titles), static_cast<void*>(status),
                         static_cast<void*>(format), static_cast<void*>(times)})
           CoTaskMemFree(p);
         return hr;
       },
       "Invalid argument(s): oplLen, opplReportIds, oppbstrReportTitle,opplReportStatus, opplReportFormat, "
       "oppSaveTime. Null pointer(s).",
       false},
      {"GetLatestAudioReportInfoOfStudy", 54,
       [=](auto* a, auto* s, bool n) {
         LONG len = 0;
         LONG *ids = nullptr, *users = nullptr;
         BSTR* titles = nullptr;
         // The same scheme with four outs, this time with the user array as the null one.
         HRESULT hr = a->GetLatestAudioReportInfoOfStudy(s, 1, &len, &ids, &titles, n ? nullptr : &users);
         for (LONG i = 0; titles && i < len; ++i) SysFreeString(titles[i]);
         for (void* p : {static_cast<void*>(ids), static_cast<void*>(titles), static_cast<void*>(users)})
           CoTaskMemFree(p);
         return hr;
       },
       "Invalid argument(s): oplLen, opplReportIds, oppbstrReportTitle,opplUserId. Null pointer(s).", false},
      {"LockReport", 61, [=](auto* a, auto* s, bool n) { return a->LockReport(s, 1, L(n)); },
       "Invalid argument ioplUser. Null pointer.", false},
      {"LockForm", 62, [=](auto* a, auto* s, bool n) { return a->LockForm(s, 1, L(n)); },
       "Invalid argument ioplUser. Null pointer.", false},
      {"UnlockReport", 63, [=](auto* a, auto* s, bool) { return a->UnlockReport(s, 1); }, nullptr, false},
      {"GetReportAttributesOfStudy", 65,
       [=](auto* a, auto* s, bool n) { return a->GetReportAttributesOfStudy(s, 1, unk, U(n)); },
       "Invalid argument oppReportsUnk. Null pointer.", false},
      {"GetAudioReportAttributesOfStudy", 66,
       [=](auto* a, auto* s, bool n) { return a->GetAudioReportAttributesOfStudy(s, 1, unk, U(n)); },
       "Invalid argument oppReportsUnk. Null pointer.", false},
      {"GetCurrentDateTime", 69, [=](auto* a, auto* s, bool n) { return a->GetCurrentDateTime(s, n ? nullptr : &g_date); },
       "Invalid argument opCurrentTime. Null pointer.", false},
      {"UnlockReports", 63, [=](auto* a, auto* s, bool n) { return a->UnlockReports(s, 1, n ? nullptr : &g_long); },
       "Invalid argument ipReportIds. Null pointer.", false},
      {"UnlockForms", 64, [=](auto* a, auto* s, bool n) { return a->UnlockForms(s, 1, n ? nullptr : &g_long); },
       "Invalid argument ipFormIds. Null pointer.", false},
      {"GetReportAttribute", 21, [=](auto* a, auto* s, bool n) { return a->GetReportAttribute(s, 1, 2, n ? nullptr : &g_var); },
       "Invalid argument opVal. Null pointer.", false},
      {"StudyHasAudioReport", 46, [=](auto* a, auto* s, bool n) { return a->StudyHasAudioReport(s, 1, L(n)); },
       "Invalid argument opbVal. Null pointer.", false},
      {"GetNextLockedReport", 71, [=](auto* a, auto* s, bool n) { return a->GetNextLockedReport(s, &g_long, L(n)); },
       "Invalid argument(s): oplReportId, oplUserId. Null pointer(s).", false},
      {"UnlockForm", 64, [=](auto* a, auto* s, bool) { return a->UnlockForm(s, 1); }, nullptr, false},
      {"GetFormsOfDomainLang", 78, [=](auto* a, auto* s, bool n) { return a->GetFormsOfDomainLang(s, 1, 2, 3, 4, U(n)); },
       "Invalid argument oppFormsUnk. Null pointer.", true},
      {"GetFormsOfUserLang", 79, [=](auto* a, auto* s, bool n) { return a->GetFormsOfUserLang(s, 1, 2, 3, 4, U(n)); },
       "Invalid argument oppFormsUnk. Null pointer.", true},
  };
}

// The HRESULT is an argument, so the call under test has already run when TakeErrorText fetches
// the error it left. The source must match exactly, while the description only has to contain the
// text.
void ExpectError(HRESULT got, HRESULT want, const std::string& method, const std::string& text) {
  EXPECT_EQ(got, want);
  ErrorText e = TakeErrorText();
  EXPECT_EQ(e.source, "CVyKHarnReportDb::" + method);
  EXPECT_NE(e.description.find(text), std::string::npos) << e.description << " / " << text;
}

}  // namespace

// Pins the order of the checks by making several arguments wrong at once and seeing which error
// comes back: session first, then the out pointer for outFirst methods, then the server, then the
// out pointer for the others.
TEST_F(ReportDb, ArgumentChecksComeInTheTablesOrderBeforeAnyServerCall) {
  auto bare = New();  // no server
  for (const MethodCase& m : Methods()) {
    SCOPED_TRACE(m.name);
    // Session, out pointer and server are all missing here, and the session is the one reported.
    ExpectError(m.call(bare, nullptr, true), E_INVALIDARG, m.name, "Invalid argument ipSession. Null pointer.");
    // With a valid session the methods part ways: GetFormsOfDomain complains about its out pointer
    // with E_INVALIDARG, HasForm about the missing server with E_POINTER.
    HRESULT got = m.call(bare, session(), true);
    if (m.outText && m.outFirst)
      ExpectError(got, E_INVALIDARG, m.name, m.outText);
    else
      ExpectError(got, E_POINTER, m.name, "HarnwickServer is not initialized. Null pointer.");
    // Once there is a server, the out check shows for methods of either order.
    if (m.outText) ExpectError(m.call(adapter, session(), true), E_INVALIDARG, m.name, m.outText);
    ExpectError(m.call(adapter, nullptr, false), E_INVALIDARG, m.name, "Invalid argument ipSession. Null pointer.");
  }
  // Also proves that a refused argument never costs a round trip, since the log was emptied in
  // SetUp and the loop made calls on the connected adapter.
  EXPECT_TRUE(standIn.Calls().empty());
}

TEST_F(ReportDb, EveryMethodReachesItsSlotAndReportsAFailureWithItsText) {
  for (const MethodCase& m : Methods()) {
    SCOPED_TRACE(m.name);
    standIn.ClearCalls();
    // Checks for success rather than S_OK, as S_FALSE is a legitimate answer from this adapter.
    EXPECT_TRUE(SUCCEEDED(m.call(adapter, session(), false)));
    DropOuts();
    // Must be fatal, because the next lines index the first call.
    ASSERT_EQ(standIn.Calls().size(), 1u);
    EXPECT_EQ(standIn.Calls()[0].slot, m.slot);
    // These are the slots of the methods that take an object: the three saves and the three
    // updates.
    if (m.slot == 14 || m.slot == 22 || m.slot == 48 || m.slot == 32 || m.slot == 33 || m.slot == 41) {
      EXPECT_TRUE(standIn.Calls()[0].objectNull);  // a null object goes on as null
    }
    // Queues one outcome for the slot, which the next call to it consumes. The server's HRESULT
    // has to come out unchanged, with the method named in the error source.
    standIn.FailNext(m.slot, {{E_ACCESSDENIED}});
    EXPECT_EQ(m.call(adapter, session(), false), E_ACCESSDENIED);
    ErrorText e = TakeErrorText();
    EXPECT_EQ(e.source, "CVyKHarnReportDb::" + std::string(m.name));
    EXPECT_NE(e.description.find("HarnwickServer failed."), std::string::npos) << e.description;
  }
  EXPECT_EQ(standIn.ServersCreated(), 1) << "no failure above is a lost connection";
}

// Checks that ids, attribute numbers and names from the arguments are written into the error text,
// for instance 7 and 3 for an attribute of a report.
TEST_F(ReportDb, FailureTextsNameTheIds) {
  struct Case {
    int slot;
    std::function<HRESULT()> call;
    const char* method;
    const char* text;
  } cases[] = {
      {18, [&] { return adapter->GetReport(session(), 7, IID_IUnknown, &g_unk); }, "GetReport",
       "Failed to retrieve report with id: 7. HarnwickServer failed."},
      {14, [&] { return adapter->SaveForm(session(), IID_IUnknown, nullptr, &g_long); }, "SaveForm",
       "Failed to Save form. HarnwickServer failed."},
      {21, [&] { return adapter->GetReportAttribute(session(), 7, 3, &g_var); }, "GetReportAttribute",
       "Failed to retrieve attribute 3 for report with id: 7. HarnwickServer failed."},
      {25, [&] { return adapter->StudyHasReport(session(), 9, &g_long); }, "StudyHasReport",
       "Failed to determine if study with  id 9 has reports. HarnwickServer failed."},
      {40,
       [&] {
         // Built inside the lambda so that the BSTR lives until the call returns.
         ATL::CComBSTR name(u"Chest");
         return adapter->GetFormId(session(), name, 1, &g_long);
       },
       "GetFormId", "Failed to retrieve form id for form: Chest. HarnwickServer failed."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method);
    standIn.FailNext(c.slot, {{E_ACCESSDENIED}});
    // The call has to finish before ExpectError reads the error information, so its result is kept
    // first.
    HRESULT hr = c.call();
    ExpectError(hr, E_ACCESSDENIED, c.method, c.text);
  }
  // An ordinary refusal must not be taken for a lost connection: slot 18 was asked once and the
  // server from SetUp is still in use.
  EXPECT_EQ(standIn.CallCount(18), 1) << "no second call, no re-creation";
  EXPECT_EQ(standIn.ServersCreated(), 1);
}

TEST_F(ReportDb, OutputsArePresetAfterTheChecks) {
  standIn.FailNext(53, {{E_ACCESSDENIED}});
  LONG len = 5;
  // Address 1 is a marker that is never dereferenced. Finding null afterwards proves that the
  // adapter wrote the out itself, even though the server call failed.
  LONG* ids = reinterpret_cast<LONG*>(1);
  BSTR* titles = reinterpret_cast<BSTR*>(1);
  LONG *status = ids, *format = ids;
  DATE* times = reinterpret_cast<DATE*>(1);
  EXPECT_EQ(adapter->GetLatestTextReportInfoOfStudy(session(), 1, &len, &ids, &titles, &status, &format, &times),
            E_ACCESSDENIED);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(titles, nullptr);
  EXPECT_EQ(times, nullptr);
  // The lock's user goes to the server as 0 whatever the caller put in.
  LONG user = 33;
  // The caller's 33 must not leak to the server: the recorded arguments are report 4 and user 0,
  // and the 7 that comes back is the server's answer.
  EXPECT_EQ(adapter->LockReport(session(), 4, &user), S_OK);
  EXPECT_EQ(standIn.Calls().back().ids, (std::vector<LONG>{4, 0}));
  EXPECT_EQ(user, 7);
  VARIANT v;
  // VT_I4 owns no memory, so the adapter may overwrite the variant without clearing it.
  v.vt = VT_I4;
  standIn.FailNext(21, {{E_ACCESSDENIED}});
  EXPECT_EQ(adapter->GetReportAttribute(session(), 1, 2, &v), E_ACCESSDENIED);
  EXPECT_EQ(v.vt, VT_EMPTY);
}

// Compares the retry rules of the call forms. Copy-out forms re-create the server after each lost
// call: two losses give two calls, two re-creations and the warnings 0 and 1. Direct forms
// re-create once: the second loss is returned as it is, with one warning. Failures other than a
// lost server, and S_FALSE, go back at once.
TEST_F(ReportDb, CallFormsRetryALostServerOnce) {
  struct Case {
    const char* what;
    int slot;
    std::vector<Outcome> outcomes;
    std::function<HRESULT()> call;
    HRESULT result;
    // How many servers the case adds to the running total.
    int recreations;
    std::vector<std::string> warnings;
  };
  ATL::CComPtr<IUnknown> out;
  LONG value = 0;
  auto copyOut = [&] {
    // Emptied first because CComPtr's operator& expects a null pointer and an earlier case may
    // have filled it.
    out.Release();
    return adapter->GetFormsOfDomain(session(), 3, IID_IUnknown, &out);
  };
  const std::string retry = "GetFormsOfDomain:  Call to HarnReport Database Server (HarnwickServer.exe) failed - retry no. ";
  const std::string first = "HasForm:  First call to HarnReport Database Server (HarnwickServer.exe) failed - will retry.";
  // In the "no recordset" row the second member of the outcome makes the server succeed without
  // handing over an object. The adapter turns that into S_FALSE and a warning, with no retry.
  Case cases[] = {
      {"copy-out, lost then served", 7, {{kUnavailable}}, copyOut, S_OK, 1, {retry + "0"}},
      {"copy-out, lost twice", 7, {{kCallFailed}, {kCallFailed}}, copyOut, kCallFailed, 2, {retry + "0", retry + "1"}},
      {"copy-out, refused", 7, {{E_ACCESSDENIED}}, copyOut, E_ACCESSDENIED, 0, {}},
      {"copy-out, no recordset", 7, {{S_OK, true}}, copyOut, S_FALSE, 0, {"NULL Recordset is transferred"}},
      {"direct, lost then served", 9, {{kUnavailable}}, [&] { return adapter->HasForm(session(), 1, 2, &value); },
       S_OK, 1, {first}},
      {"direct, lost twice", 9, {{kUnavailable}, {kUnavailable}},
       [&] { return adapter->HasForm(session(), 1, 2, &value); }, kUnavailable, 1, {first}},
      {"direct, S_FALSE passes", 16, {{S_FALSE}}, [&] { return adapter->DeleteForm(session(), 1); }, S_FALSE, 0, {}},
      {"copy-in, lost then served", 14, {{kUnavailable}},
       [&] { return adapter->SaveForm(session(), IID_IUnknown, nullptr, &value); }, S_OK, 1,
       {"SaveForm:  Call to HarnReport Database Server (HarnwickServer.exe) failed - retry no. 0"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Traces are cleared per case, so that a count of 1 can't be met by a line from an earlier
    // one. The created-server total is never reset, hence the difference taken from `before`.
    Traces().Clear();
    int before = standIn.ServersCreated();
    standIn.FailNext(c.slot, c.outcomes);
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(standIn.ServersCreated() - before, c.recreations);
    auto lines = traces.Lines();
    for (auto& w : c.warnings) EXPECT_EQ(CountLines(lines, w), 1) << w;
    // Cases that expect no warnings must not mention a retry at all.
    if (c.warnings.empty()) {
      EXPECT_FALSE(HasLineWith(lines, "retry"));
    }
    if (FAILED(c.result)) {
      ErrorText e = TakeErrorText();
      EXPECT_NE(e.description.find("HarnwickServer failed."), std::string::npos) << e.description;
    }
  }
  // The second call after a lost one went to the new server.
  auto calls = standIn.Calls();
  // The log is kept across the whole table, so its front is the first lost call, on the server
  // from SetUp, and its back is a call made after six re-creations.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_GT(calls.back().server, calls.front().server);
}

TEST_F(ReportDb, RecordsetsCrossByValue) {
  standIn.SetRecordset(18, 5, Bytes("report five"));
  ATL::CComPtr<IUnknown> report;
  // What arrives is loaded from bytes the server sent, so its content has to equal what was stored
  // for report 5.
  ASSERT_EQ(adapter->GetReport(session(), 5, __uuidof(IHarnwickRecordset), &report), S_OK);
  EXPECT_EQ(zek::harnwick::RecordsetBytes(report), Bytes("report five"));

  ATL::CComPtr<IHarnwickRecordset> form;
  // Attach takes over the reference that NewRecordset returns; plain assignment would add a second
  // one and leak the object.
  form.Attach(zek::harnwick::NewRecordset(Bytes("a form")));
  LONG id = 0;
  EXPECT_EQ(adapter->SaveForm(session(), IID_IUnknown, form, &id), S_OK);
  EXPECT_EQ(id, 100);
  EXPECT_EQ(standIn.Calls().back().object, Bytes("a form"));
  EXPECT_FALSE(standIn.Calls().back().objectNull);

  // An object that cannot persist itself never reaches the server.
  CFakeReportSession notPersistent;
  ExpectError(adapter->SaveForm(session(), IID_IUnknown, &notPersistent, &id), E_NOINTERFACE, "SaveForm",
              "Failed to Save form. HarnwickServer failed.");
  // Still 1 from the successful save above, so the refused object made no call.
  EXPECT_EQ(standIn.CallCount(14), 1);

  // Off the allow-list, a stream's class is never created.
  zek::harnwick::UnregisterRecordsetClass();
  // The pointer must be empty before its address is taken again, and the null check below would
  // otherwise see the old report.
  report.Release();
  EXPECT_EQ(adapter->GetReport(session(), 5, IID_IUnknown, &report), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(report, nullptr);
  EXPECT_TRUE(HasLineWith(traces.Lines(), "OleLoadFromStream failed 0x80040154"));
  // Puts back the state that SetUp made, which TearDown undoes.
  zek::harnwick::RegisterRecordsetClass();
}

TEST_F(ReportDb, ListFormStopsAtTheFirstFailure) {
  // The count is looked at before the array: with nothing to unlock, a null array is no error and
  // the answer is S_FALSE. A negative count is treated like zero.
  EXPECT_EQ(adapter->UnlockReports(session(), 0, nullptr), S_FALSE);
  EXPECT_EQ(adapter->UnlockForms(session(), -1, nullptr), S_FALSE);
  EXPECT_TRUE(standIn.Calls().empty());
  LONG ids[] = {1, 2, 3};
  // Id 1 is unlocked, id 2 is refused and id 3 is never sent, which makes two recorded calls.
  // Nothing locks id 1 again, so a failure can leave the list partly done.
  standIn.FailNext(63, {{S_OK}, {E_ACCESSDENIED}});
  ExpectError(adapter->UnlockReports(session(), 3, ids), E_ACCESSDENIED, "UnlockReports",
              "Failed to unlock reports: HarnwickServer failed.");
  auto calls = standIn.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].ids, std::vector<LONG>{2});
  standIn.FailNext(64, {{kUnavailable}});
  // Unlike the single calls, the list form hands a lost connection straight to the caller and
  // creates no new server.
  EXPECT_EQ(adapter->UnlockForms(session(), 3, ids), kUnavailable);
  EXPECT_EQ(standIn.ServersCreated(), 1) << "no lost-server retry in the list form";
}

// Walks one adapter through several creations in turn; the steps depend on the server and host
// left by the step before.
TEST_F(ReportDb, CreationLocallyOrOnAHost) {
  standIn.ServeHost(u"reports.example");
  ATL::CComBSTR host(u"reports.example");
  EXPECT_EQ(adapter->CreateHarnReportDbServer(nullptr, host), S_OK);
  EXPECT_TRUE(HasLineWith(traces.Lines(), "trying to initialize HarnReport Database Server on reports.example."));
  LONG value = 0;
  EXPECT_EQ(adapter->HasForm(session(), 1, 2, &value), S_OK);
  // Servers are numbered from 1 in order of creation, and SetUp made the first, so the call went
  // to the one on the host.
  EXPECT_EQ(standIn.Calls().back().server, 2);

  // A lost connection re-creates on the stored host.
  standIn.FailNext(9, {{kUnavailable}});
  EXPECT_EQ(adapter->HasForm(session(), 1, 2, &value), S_OK);
  // SetUp's server, the one on the host and the one re-created after the loss.
  EXPECT_EQ(standIn.ServersCreated(), 3);

  ATL::CComBSTR nowhere(u"nowhere.example");
  ExpectError(adapter->CreateHarnReportDbServer(nullptr, nowhere), RPC_S_SERVER_UNAVAILABLE_HR,
              "CreateHarnReportDbServer",
              "Failed to create HarnReport Database Server: DB server creation failed on a remote host..");
  // The old server went first.
  ExpectError(adapter->HasForm(session(), 1, 2, &value), E_POINTER, "HasForm",
              "HarnwickServer is not initialized. Null pointer.");

  standIn.FailCreation(E_ACCESSDENIED);
  ATL::CComBSTR empty(u"");
  ExpectError(adapter->CreateHarnReportDbServer(nullptr, empty), E_ACCESSDENIED, "CreateHarnReportDbServer",
              "could not create Harnwick object on a local host.");
  standIn.FailCreation(S_OK);
  // With creation allowed again, the adapter recovers from having no server; the next step needs a
  // live one to lose.
  EXPECT_EQ(adapter->CreateHarnReportDbServer(nullptr, nullptr), S_OK);

  // A lost connection whose re-creation fails answers the lost call's HRESULT.
  standIn.FailNext(9, {{kCallFailed}});
  standIn.FailCreation(E_ACCESSDENIED);
  // The caller gets the loss that started it, kCallFailed, not the E_ACCESSDENIED of the failed
  // re-creation.
  ExpectError(adapter->HasForm(session(), 1, 2, &value), kCallFailed, "HasForm",
              "Failed to determine if form is available: HarnwickServer failed.");
  standIn.FailCreation(S_OK);
}

// Replaces the server 200 times while eight threads call through the adapter. A call under way
// must finish on a usable server, and none may find the adapter empty between the old server and
// the new.
TEST_F(ReportDb, CallsOnManyThreadsWhileAnotherRecreates) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    // The loop variable is captured by value because it changes while the threads run; the rest
    // may go by reference since the threads are joined before it leaves scope.
    callers.emplace_back([&, t] {
      while (!stop) {
        ATL::CComPtr<IUnknown> out;
        LONG value = 0;
        // Odd threads use a copy-out method and even ones a direct method, so both call forms race
        // with the replacement.
        HRESULT hr = (t % 2) ? adapter->GetReport(session(), t, IID_IUnknown, &out)
                             : adapter->HasForm(session(), t, 0, &value);
        // Counts whatever isn't S_OK, so an S_FALSE for a missing recordset is a failure here too.
        if (hr != S_OK) ++failures;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(adapter->CreateHarnReportDbServer(nullptr, nullptr), S_OK);
  }
  stop = true;
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures, 0);
  // One server from SetUp plus 200 from the loop; more are allowed because a caller's retry may
  // create its own.
  EXPECT_GE(standIn.ServersCreated(), 201);
}

TEST(ReportDbStreams, SaveSeekLoadRoundTripsAndRefusesClassesOffTheList) {
  // These stream tests don't use the fixture, so they register and unregister the class
  // themselves.
  zek::harnwick::RegisterRecordsetClass();
  ATL::CComPtr<IStream> stream;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  ATL::CComPtr<IHarnwickRecordset> rs;
  // More bytes than a 16-bit length could express.
  rs.Attach(zek::harnwick::NewRecordset(std::vector<BYTE>(70000, 0x5A)));
  ATL::CComQIPtr<IPersistStream> persist(rs);
  ASSERT_EQ(OleSaveToStream(persist, stream), S_OK);
  STATSTG st{};
  ASSERT_EQ(stream->Stat(&st, STATFLAG_NONAME), S_OK);
  // A 16-byte class id, a 4-byte length and the 70000 bytes of content: 70020 in all.
  EXPECT_EQ(st.cbSize.QuadPart, 16u + 4u + 70000u);
  LARGE_INTEGER zero{};
  // Saving leaves the position at the end of the stream, so loading needs it back at the start.
  ASSERT_EQ(stream->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
  ATL::CComPtr<IUnknown> copy;
  ASSERT_EQ(OleLoadFromStream(stream, IID_IUnknown, reinterpret_cast<void**>(&copy)), S_OK);
  EXPECT_EQ(zek::harnwick::RecordsetBytes(copy), std::vector<BYTE>(70000, 0x5A));
  // A short stream is a read fault, not a half-made object.
  ATL::CComPtr<IStream> shortStream;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &shortStream), S_OK);
  // Three bytes can't even fill the 16-byte class id.
  ASSERT_EQ(shortStream->Write("abc", 3, nullptr), S_OK);
  ASSERT_EQ(shortStream->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
  copy.Release();
  EXPECT_EQ(OleLoadFromStream(shortStream, IID_IUnknown, reinterpret_cast<void**>(&copy)), STG_E_READFAULT);
  // Off the list nothing is created.
  zek::harnwick::UnregisterRecordsetClass();
  // The earlier load moved the position, so the good stream is rewound; the refusal then comes
  // from the missing registration and not from a short read.
  ASSERT_EQ(stream->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(OleLoadFromStream(stream, IID_IUnknown, reinterpret_cast<void**>(&copy)), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(copy, nullptr);
  // A null object saves as the null class.
  ATL::CComPtr<IStream> empty;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &empty), S_OK);
  EXPECT_EQ(OleSaveToStream(nullptr, empty), S_FALSE);
}

// A stored recordset's length is checked against the bytes the stream holds
// before memory is taken for it: 8 bytes that declare 2.3 GB make no such
// allocation (the process's peak resident size hardly moves).
TEST(ReportDbStreams, DeclaredLengthPastTheBytesPresentTakesNoMemory) {
  zek::harnwick::RegisterRecordsetClass();
  ATL::CComPtr<IStream> stream;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  ATL::CComPtr<IHarnwickRecordset> rs;
  rs.Attach(zek::harnwick::NewRecordset({1, 2, 3, 4, 5, 6, 7, 8}));
  ATL::CComQIPtr<IPersistStream> persist(rs);
  ASSERT_EQ(OleSaveToStream(persist, stream), S_OK);
  LARGE_INTEGER lengthAt{};
  lengthAt.QuadPart = 16;  // after the class id
  ASSERT_EQ(stream->Seek(lengthAt, STREAM_SEEK_SET, nullptr), S_OK);
  // Overwrites just the length field, leaving the eight content bytes in place. The value also has
  // its top bit set, so it would be negative as a signed 32-bit number.
  const ULONG declared = 0x8A000000u;
  ASSERT_EQ(stream->Write(&declared, sizeof declared, nullptr), S_OK);
  LARGE_INTEGER zero{};
  ASSERT_EQ(stream->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  ATL::CComPtr<IUnknown> copy;
  EXPECT_EQ(OleLoadFromStream(stream, IID_IUnknown, reinterpret_cast<void**>(&copy)), STG_E_READFAULT);
  EXPECT_EQ(copy, nullptr);
  getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is a high-water mark, counted in KiB on Linux. The limit of 256 * 1024 KiB is 256
  // MiB, far below the declared 2.3 GB yet roomy enough for ordinary noise.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256L * 1024) << "KiB";
  zek::harnwick::UnregisterRecordsetClass();
}

// The content develops as "abcdef", "abXYef", "abXY1234", and then two zero bytes and "Z" at
// offset 10, for a length of 11.
TEST(ReportDbStreams, WritesOverwriteExtendAndLeaveZerosInAGapPastTheEnd) {
  ATL::CComPtr<IStream> stream;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  auto seek = [&](LONGLONG to) {
    LARGE_INTEGER at{};
    at.QuadPart = to;
    return stream->Seek(at, STREAM_SEEK_SET, nullptr);
  };
  ULONG written = 0;
  ASSERT_EQ(stream->Write("abcdef", 6, &written), S_OK);
  EXPECT_EQ(written, 6u);
  ASSERT_EQ(seek(2), S_OK);
  // The written count is optional, so null is accepted here.
  ASSERT_EQ(stream->Write("XY", 2, nullptr), S_OK);      // inside
  ASSERT_EQ(seek(4), S_OK);
  ASSERT_EQ(stream->Write("1234", 4, nullptr), S_OK);    // across the end
  ASSERT_EQ(seek(10), S_OK);
  ASSERT_EQ(stream->Write("Z", 1, &written), S_OK);      // past the end
  EXPECT_EQ(written, 1u);
  ASSERT_EQ(seek(0), S_OK);
  char back[16] = {};
  ULONG read = 0;
  // Asks for 16 bytes when 11 exist: the short read is still S_OK, and the count tells how much
  // arrived.
  ASSERT_EQ(stream->Read(back, sizeof back, &read), S_OK);
  // Both strings are built with an explicit length, since the zero bytes would otherwise cut them
  // off after eight characters.
  EXPECT_EQ(std::string(back, read), std::string("abXY1234\0\0Z", 11));
}
