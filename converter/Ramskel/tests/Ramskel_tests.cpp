// The engine as a scripting client meets it: registered, created by ProgID,
// called directly and through IDispatch::Invoke.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <atlbase.h>
#include <atlcom.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <ImriskFixtures/Fixtures.h>
#include <Ramskel.h>
#include <win32/text.h>

// Drives the engine through COM from registration to result. The fixture registers the server,
// finds the class by ProgID and creates an instance for each test, then releases it afterwards.
// Its helpers pack bytes into the arrays that the engine accepts and unpack what comes back. Two
// tests call the interface directly, for successes and for failures; the last builds the arguments
// of an Invoke call by hand and lets the command name a file as input.
extern "C" HRESULT DllRegisterServer();

using namespace zek::imrisk::testing;

namespace {

class RamskelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registration comes first because the ProgID lookup below depends on it.
    ASSERT_EQ(DllRegisterServer(), S_OK);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"Ramskel.ZekIVImageC", &clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_RamskelEngine));
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IRamskelEngine, reinterpret_cast<void**>(&engine)),
              S_OK);
  }
  void TearDown() override {
    // TearDown runs even when an assertion in SetUp failed, and then there may be no engine to
    // release.
    if (engine != nullptr) engine->Release();
  }

  static CComVariant Bytes(const std::vector<char>& bytes) {
    CComVariant v;
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    void* data = nullptr;
    SafeArrayAccessData(array, &data);
    std::memcpy(data, bytes.data(), bytes.size());
    // Without this unlock the variant could not destroy its array when it is cleared.
    SafeArrayUnaccessData(array);
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = array;
    return v;
  }
  static std::vector<char> Unpack(const VARIANT& v) {
    EXPECT_EQ(v.vt, VT_ARRAY | VT_UI1);
    // The check above only records a mismatch; returning here keeps the code from reading the
    // wrong member of the union.
    if (v.vt != (VT_ARRAY | VT_UI1) || v.parray == nullptr) return {};
    const char* p = static_cast<const char*>(v.parray->pvData);
    return std::vector<char>(p, p + v.parray->rgsabound[0].cElements);
  }
  static std::string Text(const VARIANT& v) {
    // An explanation that was never set reads as an empty string.
    if (v.vt != VT_BSTR || v.bstrVal == nullptr) return {};
    return zek::Utf16ToUtf8(v.bstrVal);
  }

  IRamskelEngine* engine = nullptr;
};

TEST_F(RamskelTest, ConvertsDirectly) {
  std::vector<char> dicom = MakeDicom({.rows = 16, .columns = 16, .frames = 3});
  CComVariant input = Bytes(dicom), output, explanation;
  CComBSTR command(u"input=7;output=1;frame=2");
  ASSERT_EQ(engine->ConvertImage(&input, command, &output, &explanation), S_OK) << Text(explanation);
  std::vector<char> jpeg = Unpack(output);
  // One 8-bit sample for each pixel of a single 16 by 16 frame: 16 * 16 * 1 = 256.
  EXPECT_EQ(DecodeJpeg(jpeg, 8, 16, 16, 1).size(), 256u);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(Text(explanation).rfind("frame=2;numframes=3;iscine=0;", 0), 0u) << Text(explanation);

  // Success without output: an empty array.
  CComVariant none, said;
  ASSERT_EQ(engine->ConvertImage(&input, CComBSTR(u"version=1"), &none, &said), S_OK);
  EXPECT_TRUE(Unpack(none).empty());
  EXPECT_EQ(Text(said).rfind("version=", 0), 0u);
}

TEST_F(RamskelTest, FailuresAndNullArguments) {
  // Fifty letters are no image, so the conversion itself has to fail.
  CComVariant input = Bytes(std::vector<char>(50, 'z')), output, explanation;
  EXPECT_EQ(engine->ConvertImage(&input, CComBSTR(u"output=8"), &output, &explanation), E_FAIL);
  std::string text = Text(explanation);
  std::string tail = "errmsg=Implementation failed to perform requested conversion operation;version=";
  EXPECT_NE(text.find(tail), std::string::npos) << text;
  // No semicolon may follow the version's value, which shows that the version is the last entry.
  EXPECT_EQ(text.find(';', text.find(tail) + tail.size()), std::string::npos);

  CComVariant said;
  EXPECT_EQ(engine->ConvertImage(&input, CComBSTR(u"output=8"), nullptr, &said), E_INVALIDARG);
  // The whole text is compared: this early refusal carries no version entry, unlike a failed
  // conversion.
  EXPECT_EQ(Text(said), "errmsg=Output BLOB pointer is null");
  EXPECT_EQ(engine->ConvertImage(&input, CComBSTR(u"output=8"), &output, nullptr), E_POINTER);

  // An array variant without an array is no input.
  CComVariant empty;
  empty.vt = VT_ARRAY | VT_UI1;
  empty.parray = nullptr;
  CComVariant out2, said2;
  EXPECT_EQ(engine->ConvertImage(&empty, CComBSTR(u"input=7;output=8"), &out2, &said2), E_FAIL);
  // This message comes from the converter, which shows that the null array reached it as a null
  // buffer rather than being stopped earlier.
  EXPECT_NE(Text(said2).find("input image buffer is null"), std::string::npos);
  // Leaves the variant's destructor no array to clear.
  empty.vt = VT_EMPTY;
}

TEST_F(RamskelTest, ConvertsThroughInvokeWithAFile) {
  std::string path = ::testing::TempDir() + "/ramskel_thumb.dcm";
  std::vector<char> dicom = MakeDicom({.rows = 256, .columns = 256});
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(dicom.data(), 1, dicom.size(), f);
  std::fclose(f);

  DISPID id = 0;
  LPOLESTR name = const_cast<LPOLESTR>(u"ConvertImage");
  // Looks the method up by name, as a late-bound client does, instead of assuming its number.
  ASSERT_EQ(engine->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  CComVariant input;  // not an array: the file is the input
  CComVariant output, explanation;
  std::u16string command = zek::Utf8ToUtf16("output=15;inputfile=" + path);
  VARIANT args[4];
  for (VARIANT& a : args) VariantInit(&a);
  // Invoke takes arguments in reverse, so the input, first in the signature, sits at index 3 and
  // the explanation at index 0.
  args[3].vt = VT_VARIANT | VT_BYREF;
  args[3].pvarVal = &input;
  args[2].vt = VT_BSTR;
  args[2].bstrVal = SysAllocString(command.c_str());
  args[1].vt = VT_VARIANT | VT_BYREF;
  args[1].pvarVal = &output;
  args[0].vt = VT_VARIANT | VT_BYREF;
  args[0].pvarVal = &explanation;
  DISPPARAMS params{args, nullptr, 4, 0};
  EXPECT_EQ(engine->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK) << Text(explanation);
  // Plain VARIANTs have no destructor, so the string is freed by hand; the three CComVariants
  // clear themselves.
  SysFreeString(args[2].bstrVal);
  std::vector<char> thumb = Unpack(output);
  // Stops the test here if the output is too short for the reads below.
  ASSERT_GT(thumb.size(), 4u);
  // A JPEG stream starts with the bytes FF D8. The cast matters where char is signed, as 0xFF
  // would otherwise compare as -1.
  EXPECT_EQ(static_cast<unsigned char>(thumb[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(thumb[1]), 0xD8);
  std::remove(path.c_str());
}

}  // namespace
