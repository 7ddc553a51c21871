// The study list over a test-only database study-list class (the product
// registers none, so on the disc every study list fails to be made).
#include <Kalvorn/StudyList.h>

#include <gtest/gtest.h>
#include <harnwick/standin.h>

#include "kalvorn_fakes.h"
#include "kalvorn_test_util.h"
#include "report_fakes.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records what the study list passes on and answers `result`.
class CFakeDatabaseStudyList : public IVyKSalDatabaseStudyList {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    return AnswerOne<IVyKSalDatabaseStudyList>(this, riid, __uuidof(IVyKSalDatabaseStudyList), out);
  }
  // The count is kept but nothing is deleted at zero, because the object is a member of the
  // fixture and its lifetime is the fixture's.
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(Execute)(BSTR connection, BSTR sql) override {
    // The hook comes before the copying, so if the list passed on its own stored text and replaced
    // it meanwhile, the record would show the damage.
    if (during) during();
    Record(connection, sql);
    return result;
  }
  STDMETHOD(GetRecordset)(BSTR connection, BSTR sql, REFIID riid, IUnknown** out) override {
    if (during) during();
    Record(connection, sql);
    ATL::CComPtr<IHarnwickRecordset> rs;
    // Attach takes the pointer without an AddRef. `rs` gives that reference back on return, after
    // QueryInterface has given the caller one of its own.
    rs.Attach(zek::harnwick::NewRecordset({1, 2}));
    HRESULT hr = rs->QueryInterface(riid, reinterpret_cast<void**>(out));
    return FAILED(result) ? result : hr;  // a failure may still leave an object behind
  }
  void Record(BSTR connection, BSTR sql) {
    // NULL is recorded as nullopt, so a test can tell it from an empty text; a u16string cannot be
    // built from a null pointer.
    connections.push_back(connection ? std::optional<std::u16string>(connection) : std::nullopt);
    sqls.push_back(sql ? std::optional<std::u16string>(sql) : std::nullopt);
  }
  HRESULT result = S_OK;
  std::function<void()> during;  // run inside a call, before the texts are read
  std::vector<std::optional<std::u16string>> connections, sqls;
  std::atomic<ULONG> refs{0};
};

// Puts the fake in place as the database class before each list is made. The member order matters:
// `db` is built before `dbClass`, whose callback uses it, and `list` comes last.
class StudyList : public ::testing::Test {
 protected:
  void SetUp() override {
    ATL::CComObject<CVyKSalStudyList>* object = nullptr;
    ASSERT_EQ(ATL::CComObject<CVyKSalStudyList>::CreateInstance(&object), S_OK);
    // CreateInstance hands back an object with a reference count of zero. This assignment takes
    // the first reference, and the Release in TearDown gives it up.
    list = object;
  }
  void TearDown() override { list.Release(); }

  TraceCapture traces;
  CFakeDatabaseStudyList db;
  RunningClass dbClass{CLSID_VyKSalDatabaseStudyListObject,
                       [this](REFIID riid, void** out) { return db.QueryInterface(riid, out); }};
  CFakeReportSession session;
  ATL::CComPtr<IVyKSalStudyList> list;
};

}  // namespace

TEST(StudyListOnTheDisc, CreationFailsWithTheDatabaseClassesError) {
  TraceCapture traces;
  ATL::CComObject<CVyKSalStudyList>* object = nullptr;
  // No RunningClass is set up in this test, so the inner object cannot be made. The error of
  // FinalConstruct comes out of CreateInstance, which deletes the half-made object and leaves the
  // pointer null.
  EXPECT_EQ(ATL::CComObject<CVyKSalStudyList>::CreateInstance(&object), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);
  auto lines = traces.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "CVyKSalStudyList::FinalConstruct: Error in creating Database Sal Study List object."),
            lines.end());
}

TEST_F(StudyList, ConnectionParametersAndTheirUse) {
  ATL::CComBSTR sql(u"select 1"), first(u"db=one"), empty(u"");
  EXPECT_EQ(list->Execute(&session, sql), S_OK);  // no connection yet: NULL goes on
  EXPECT_EQ(list->SetConnectionParameters(first), S_OK);
  // Neither an empty nor a null text replaces the stored one: the two calls that follow still pass
  // on db=one.
  EXPECT_EQ(list->SetConnectionParameters(empty), S_FALSE);
  EXPECT_EQ(list->SetConnectionParameters(nullptr), S_FALSE);
  EXPECT_EQ(list->Execute(&session, nullptr), S_OK);  // a null SQL text goes on as it is
  ATL::CComPtr<IUnknown> rs;
  EXPECT_EQ(list->GetRecordset(&session, sql, IID_IUnknown, &rs), S_OK);
  EXPECT_EQ(zek::harnwick::RecordsetBytes(rs), (std::vector<BYTE>{1, 2}));
  using Opt = std::optional<std::u16string>;
  EXPECT_EQ(db.connections, (std::vector<Opt>{std::nullopt, u"db=one", u"db=one"}));
  EXPECT_EQ(db.sqls, (std::vector<Opt>{u"select 1", std::nullopt, u"select 1"}));
}

// The interface is shared with clients, so one may set the connection text
// while another call is still passing the old one on: each call passes a copy
// of its own (the old text is not freed under it).
TEST_F(StudyList, ConnectionSetWhileACallUsesIt) {
  ATL::CComBSTR sql(u"select 1"), first(u"db=one"), second(u"db=two"), third(u"db=three");
  ASSERT_EQ(list->SetConnectionParameters(first), S_OK);
  // The hook runs while the fake still holds the text it was given. Execute must therefore record
  // db=one although db=two is already stored, and GetRecordset then records db=two while db=three
  // is being set.
  db.during = [&] { EXPECT_EQ(list->SetConnectionParameters(second), S_OK); };
  EXPECT_EQ(list->Execute(&session, sql), S_OK);
  db.during = [&] { EXPECT_EQ(list->SetConnectionParameters(third), S_OK); };
  ATL::CComPtr<IUnknown> rs;
  EXPECT_EQ(list->GetRecordset(&session, sql, IID_IUnknown, &rs), S_OK);
  // Without the hook, this call shows that the last text set inside a call was kept.
  db.during = nullptr;
  EXPECT_EQ(list->Execute(&session, sql), S_OK);
  using Opt = std::optional<std::u16string>;
  EXPECT_EQ(db.connections, (std::vector<Opt>{u"db=one", u"db=two", u"db=three"}));

  // And from threads at once, for the race detectors.
  std::atomic<bool> stop{false};
  // This thread only sets the connection. The calls that append to the fake's vectors all come
  // from the main thread, so the vectors need no lock.
  std::thread setter([&] {
    for (int i = 0; !stop; ++i) {
      ATL::CComBSTR text(i % 2 ? u"db=odd" : u"db=even");
      list->SetConnectionParameters(text);
    }
  });
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(list->Execute(&session, sql), S_OK);
  stop = true;
  setter.join();
  // The first three entries belong to the calls above. db=three is still allowed here, since some
  // calls may run before the setter's first change.
  for (size_t i = 3; i < db.connections.size(); ++i)
    EXPECT_TRUE(db.connections[i] == Opt(u"db=three") || db.connections[i] == Opt(u"db=odd") ||
                db.connections[i] == Opt(u"db=even"))
        << i;
}

TEST_F(StudyList, ChecksAndFailures) {
  ATL::CComBSTR sql(u"select 1");
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT result;
    const char* source;
    const char* text;
  };
  // Starts as a non-null value that must never be used, so the null check after the failed
  // GetRecordset proves that the list cleared it.
  IUnknown* out = reinterpret_cast<IUnknown*>(1);
  Case cases[] = {
      {"execute, null session", [&] { return list->Execute(nullptr, sql); }, E_INVALIDARG,
       "CVyKSalStudyList::Execute", "Invalid argument ipSession. Null pointer."},
      {"recordset, null session", [&] { return list->GetRecordset(nullptr, sql, IID_IUnknown, &out); }, E_INVALIDARG,
       "CVyKSalStudyList::GetRecordset", "Invalid argument ipSession. Null pointer."},
      {"recordset, null out", [&] { return list->GetRecordset(&session, sql, IID_IUnknown, nullptr); }, E_INVALIDARG,
       "CVyKSalStudyList::GetRecordset", "Invalid argument oppRecordsetUnk. Null pointer."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.result);
    ErrorText e = TakeErrorText();
    EXPECT_EQ(e.source, c.source);
    EXPECT_NE(e.description.find(c.text), std::string::npos) << e.description;
  }
  EXPECT_TRUE(db.sqls.empty()) << "no check passes anything on";

  // With this result the fake's GetRecordset still hands out a recordset. The list must return the
  // failure and leave the caller with a null pointer, not with that object.
  db.result = E_ACCESSDENIED;
  EXPECT_EQ(list->Execute(&session, sql), E_ACCESSDENIED);
  EXPECT_NE(TakeErrorText().description.find("Failed to execute SQL: VyKSalDatabaseStudyList failed."),
            std::string::npos);
  EXPECT_EQ(list->GetRecordset(&session, sql, IID_IUnknown, &out), E_ACCESSDENIED);
  EXPECT_EQ(out, nullptr);
  EXPECT_NE(TakeErrorText().description.find(
                "call to VyKSalDatabaseStudyList failed: VyKSalDatabaseStudyList failed."),
            std::string::npos);
  ATL::CComQIPtr<ISupportErrorInfo> support(list);
  ASSERT_NE(support, nullptr);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(__uuidof(IVyKSalStudyList)), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IUnknown), S_FALSE);
}
