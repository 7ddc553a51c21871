// Glinder as the viewer meets it: registered into a private registry store and
// created through COM.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atlbase.h>
#include <atlcom.h>
#include <oaidl.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <framework/testing/com_checks.h>
#include <framework/testing/fake_trace_service.h>

#include <Glinder.h>
#include <win32/text.h>

namespace {

// The registration is shared by the suite: made once before the first test and removed after the
// last, so tests create objects without registering again.
class Glinder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(server_.Register(ZEK_GLINDER_PATH, "glinder-test"), S_OK); }
  static void TearDownTestSuite() { server_.Remove(); }
  // Asks the library's own export: S_OK means nothing holds it, S_FALSE that an object or a lock
  // still does.
  static HRESULT CanUnloadNow() { return server_.Call("DllCanUnloadNow"); }

  static inline PrivateServerRegistration server_;
};

TEST_F(Glinder, RegistersItsClassWithTheCutProgId) {
  const std::u16string key = u"CLSID\\{9CCF1631-F464-4558-84F4-4D65E148F239}";
  EXPECT_EQ(ReadClassesRootValue(key, nullptr), u"VyKFeatureMatrixImpl Class");
  EXPECT_EQ(ReadClassesRootValue(key + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
  EXPECT_EQ(ReadClassesRootValue(key + u"\\ProgID", nullptr), u"VyKFeatureMatrixImpl.VyKFeatureMatrix.1");
  // This name is not the versioned one without its suffix: it ends in Im, so both spellings are
  // pinned.
  EXPECT_EQ(ReadClassesRootValue(key + u"\\VersionIndependentProgID", nullptr),
            u"VyKFeatureMatrixImpl.VyKFeatureMatrixIm");
  EXPECT_EQ(ReadClassesRootValue(key, u"AppID"), u"<no value>");
  EXPECT_EQ(ReadClassesRootValue(key + u"\\TypeLib", nullptr), u"<no key>");
  for (const char16_t* progId :
       {u"VyKFeatureMatrixImpl.VyKFeatureMatrix.1", u"VyKFeatureMatrixImpl.VyKFeatureMatrixIm"}) {
    // Starting from GUID_NULL keeps a lookup that writes nothing from passing the comparison.
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_VyKFeatureMatrix);
  }
  EXPECT_EQ(ReadClassesRootValue(u"VyKFeatureMatrixImpl.VyKFeatureMatrixIm\\CurVer", nullptr),
            u"VyKFeatureMatrixImpl.VyKFeatureMatrix.1");
}

TEST_F(Glinder, EveryFeatureIsOffAndTheSecondOutputIsOne) {
  CComPtr<IVyKFeatureMatrix> matrix;
  ASSERT_EQ(matrix.CoCreateInstance(u"VyKFeatureMatrixImpl.VyKFeatureMatrix.1", nullptr, CLSCTX_INPROC_SERVER), S_OK);
  // The cases sit on both sides of the range 0 to 21: -1 and 22 are the nearest refused indexes,
  // and 0x7FFFFFFF is the largest LONG.
  const struct {
    LONG index;
    HRESULT hr;
  } cases[] = {{-1, E_INVALIDARG}, {0, S_OK}, {7, S_OK}, {21, S_OK}, {22, E_INVALIDARG}, {0x7FFFFFFF, E_INVALIDARG}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    // The method never writes 5, so reading 0 and 1 afterwards proves that both outputs were set,
    // on the refused indexes too.
    CHAR flag = 5;
    LONG value = 5;
    // Clears the thread's error object, so that S_FALSE from GetErrorInfo below speaks for these
    // two calls.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(matrix->IsFeatureEnabledEx(c.index, &flag, &value), c.hr);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(value, 1);
    flag = 5;
    EXPECT_EQ(matrix->IsFeatureEnabled(c.index, &flag), c.hr);
    EXPECT_EQ(flag, 0);
    IErrorInfo* info = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE);  // no error information, ever
  }
  // Null outs: E_POINTER, nothing written.
  CHAR flag = 5;
  LONG value = 5;
  EXPECT_EQ(matrix->IsFeatureEnabledEx(0, nullptr, &value), E_POINTER);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(matrix->IsFeatureEnabledEx(0, &flag, nullptr), E_POINTER);
  EXPECT_EQ(flag, 5);
  // The short form has no check of its own; the refusal comes from the extended method it calls.
  EXPECT_EQ(matrix->IsFeatureEnabled(0, nullptr), E_POINTER);

  CComPtr<ISupportErrorInfo> support;
  ASSERT_EQ(matrix.QueryInterface(&support), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IVyKFeatureMatrix), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(__uuidof(IUnknown)), S_FALSE);
}

// One object per process; it holds the module, and with it the trace object,
// for its lifetime, and is made again after its last release.
TEST_F(Glinder, OneObjectPerProcessHoldsTheTraceObjectWhileItLives) {
  FakeTraceService service;
  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE(cycle);
    CComPtr<IVyKFeatureMatrix> a, b;
    ASSERT_EQ(a.CoCreateInstance(CLSID_VyKFeatureMatrix, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    ASSERT_EQ(b.CoCreateInstance(CLSID_VyKFeatureMatrix, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    EXPECT_EQ(a.p, b.p);
    // The counters run on across cycles: at this point in cycle 2, two trace objects have been
    // created and one destroyed.
    EXPECT_EQ(Traces().created.load(), cycle);
    EXPECT_EQ(Traces().destroyed.load(), cycle - 1);
    EXPECT_EQ(CanUnloadNow(), S_FALSE);
    // Both references must go: with one left the object would live on and CanUnloadNow would still
    // give S_FALSE.
    a.Release();
    b.Release();
    EXPECT_EQ(Traces().destroyed.load(), cycle);
    EXPECT_EQ(CanUnloadNow(), S_OK);
  }
  EXPECT_EQ(Traces().initialized.load(), 0);  // it never names the trace
  EXPECT_TRUE(Traces().WideLines().empty());

  // The outer only has to be non-null: the class is declared not aggregatable, so creation must
  // end in CLASS_E_NOAGGREGATION.
  IUnknown* outer = reinterpret_cast<IUnknown*>(&service);
  IUnknown* inner = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_VyKFeatureMatrix, outer, CLSCTX_INPROC_SERVER, __uuidof(IUnknown),
                             reinterpret_cast<void**>(&inner)),
            CLASS_E_NOAGGREGATION);
}

}  // namespace
