// The tool scope finder as the viewer's tools meet it: registered into a private
// registry store and created through COM.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atlbase.h>
#include <atlcom.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <framework/testing/com_checks.h>
#include <framework/testing/fake_trace_service.h>

#include <Haldorn.h>

namespace {

// Registers the library once for the whole suite, so the tests share one server registration.
class Haldorn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(server_.Register(ZEK_HALDORN_PATH, "haldorn-test"), S_OK); }
  static void TearDownTestSuite() { server_.Remove(); }
  // Calls the library's own export; S_OK means no object or lock keeps it loaded.
  static HRESULT CanUnloadNow() { return server_.Call("DllCanUnloadNow"); }

  static inline PrivateServerRegistration server_;
};


// The two GUIDs differ only in their first field, so answers that stay apart show that this field
// counts in the lookup.
const GUID kToolA = {0xA0000001, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kToolB = {0xB0000002, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};

// A failed creation is recorded as a test failure but still returns, with a null pointer, so a
// caller that must not go on asserts on the result itself.
CComPtr<IZekSFOpScopeFinder> MakeFinder() {
  CComPtr<IZekSFOpScopeFinder> finder;
  EXPECT_EQ(finder.CoCreateInstance(CLSID_ZekSFOpScopeFinder, nullptr, CLSCTX_INPROC_SERVER), S_OK);
  return finder;
}

struct Answer {
  HRESULT hr;
  EVyKToolScope scope;
  // Compares the result code and the scope together, so one EXPECT_EQ checks both.
  bool operator==(const Answer&) const = default;
};
Answer Ask(IZekSFOpScopeFinder* finder, const GUID& tool, const char16_t* modality) {
  CComBSTR text(modality);
  // Starts from E_FAIL and zero rather than from an expected answer, so the result and scope seen
  // afterwards come from the call.
  Answer a{E_FAIL, static_cast<EVyKToolScope>(0)};
  a.hr = finder->GetScope(tool, modality == nullptr ? nullptr : text.m_str, &a.scope);
  return a;
}
// Passes a null modality on as a null BSTR, as Ask does, so the null case reaches the service
// unchanged.
void Store(IZekSFOpScopeFinder* finder, const GUID& tool, const char16_t* modality, EVyKToolScope scope) {
  CComBSTR text(modality);
  EXPECT_EQ(finder->SetScope(tool, modality == nullptr ? nullptr : text.m_str, scope), S_OK);
}

TEST_F(Haldorn, RegistersClassAppIdAndProgIds) {
  const std::u16string key = u"CLSID\\{2C105CB7-99A6-4C27-9FC4-E68CA89A6615}";
  EXPECT_EQ(ReadClassesRootValue(key, nullptr), u"ZekSFOpScopeFinder Class");
  EXPECT_EQ(ReadClassesRootValue(key + u"\\InprocServer32", u"ThreadingModel"), u"Free");
  EXPECT_EQ(ReadClassesRootValue(key, u"AppID"), u"{10DF8AD6-A0B1-4aa3-ACA8-33843EFBB2B1}");
  EXPECT_EQ(ReadClassesRootValue(u"AppID\\{10DF8AD6-A0B1-4aa3-ACA8-33843EFBB2B1}", nullptr), u"Haldorn");
  EXPECT_EQ(ReadClassesRootValue(u"Haldorn.ZekSFOpScopeFinder\\CurVer", nullptr), u"Haldorn.ZekSFOpScopeFinder.1");
  // The versioned and the version-independent ProgID must both lead to the same class.
  for (const char16_t* progId : {u"Haldorn.ZekSFOpScopeFinder.1", u"Haldorn.ZekSFOpScopeFinder"}) {
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_ZekSFOpScopeFinder);
  }
}

// One test runs the table from empty: the table lives as long as the library.
TEST_F(Haldorn, ScopesArePerToolAndExactModalityAndSharedByEveryObject) {
  // Set up before the first object is created, because the creation count is checked right after
  // that.
  FakeTraceService service;
  CComPtr<IZekSFOpScopeFinder> first = MakeFinder();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Traces().created.load(), 1);  // the module lock holds the trace object
  // The answer for a pair without an entry: S_FALSE, with the scope still written as eSelected.
  const Answer unset{S_FALSE, eSelected};
  EXPECT_EQ(Ask(first, kToolA, u"CT"), unset);
  EXPECT_EQ(Ask(first, kToolA, nullptr), unset);

  Store(first, kToolA, u"CT", eStudy);
  Store(first, kToolA, u"MR", eCurrentImage);
  Store(first, kToolA, u"CT", eAllSequences);  // the same entry again: the last scope
  Store(first, kToolA, nullptr, eVisibleSequences);  // null is the empty text
  Store(first, kToolB, u"CT", static_cast<EVyKToolScope>(1234));  // any value is kept
  // Forty characters, above the limit of 31, so storing cuts the key; the table below asks with
  // both the full text and its first 31 characters and expects the same entry.
  const std::u16string longText(40, u'M');
  Store(first, kToolB, longText.c_str(), eCurrentSequence);

  // Nothing is stored through this object, so each scope it finds was set through the first one.
  CComPtr<IZekSFOpScopeFinder> second = MakeFinder();
  const std::u16string cut = longText.substr(0, 31);
  const struct {
    const GUID* tool;
    const char16_t* modality;
    Answer answer;
  } cases[] = {
      {&kToolA, u"CT", {S_OK, eAllSequences}},
      {&kToolA, u"ct", unset},
      {&kToolA, u"CT ", unset},
      {&kToolA, u"MR", {S_OK, eCurrentImage}},
      {&kToolA, u"", {S_OK, eVisibleSequences}},
      {&kToolA, nullptr, {S_OK, eVisibleSequences}},
      {&kToolB, u"CT", {S_OK, static_cast<EVyKToolScope>(1234)}},
      {&kToolB, u"MR", unset},
      {&kToolB, longText.c_str(), {S_OK, eCurrentSequence}},
      {&kToolB, cut.c_str(), {S_OK, eCurrentSequence}},
      {&GUID_NULL, u"CT", unset},
  };
  // Each case is traced with its modality, since a failure would otherwise not show which row it
  // came from.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modality == nullptr ? "null" : std::string(c.modality, c.modality + std::char_traits<char16_t>::length(c.modality)));
    EXPECT_EQ(Ask(second, *c.tool, c.modality), c.answer);
  }
  // The out pointer is checked before the table is searched, so even a pair that has an entry
  // gives E_POINTER.
  EXPECT_EQ(second->GetScope(kToolA, nullptr, nullptr), E_POINTER);
  EXPECT_TRUE(Traces().WideLines().empty());  // the finder writes no lines
  // Both objects must go before the last checks: releasing the last one lets the trace object be
  // destroyed and the library report that it can unload. The scopes still in the table do not
  // prevent this.
  first.Release();
  second.Release();
  EXPECT_EQ(Traces().destroyed.load(), 1);
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

// The container interface is offered although its connection point map is empty, so a client can
// query for it and is then told that there is no such connection point.
TEST_F(Haldorn, OffersNoConnectionPointAndRefusesAggregation) {
  CComPtr<IZekSFOpScopeFinder> finder = MakeFinder();
  CComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(finder.QueryInterface(&container), S_OK);
  CComPtr<IConnectionPoint> point;
  EXPECT_EQ(container->FindConnectionPoint(DIID__IZekSFOpScopeFinderEvents, &point), CONNECT_E_NOCONNECTION);
  CComPtr<ISupportErrorInfo> support;
  ASSERT_EQ(finder.QueryInterface(&support), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IZekSFOpScopeFinder), S_OK);
  IUnknown* inner = nullptr;
  // Asks for IUnknown, the one interface COM allows when an outer object is given, so the refusal
  // comes from the class being non-aggregatable and not from the requested interface.
  EXPECT_EQ(CoCreateInstance(CLSID_ZekSFOpScopeFinder, finder, CLSCTX_INPROC_SERVER, __uuidof(IUnknown),
                             reinterpret_cast<void**>(&inner)),
            CLASS_E_NOAGGREGATION);
}

}  // namespace
