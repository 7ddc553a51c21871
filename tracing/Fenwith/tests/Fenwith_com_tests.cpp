#include <atlbase.h>
#include <atlcom.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <Fenwith.h>

#include <filesystem>
#include <fstream>
#include <sstream>

extern "C" HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);

namespace {

namespace fs = std::filesystem;

std::u16string ErrorDescription() {
  CComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, &info) != S_OK || !info) return u"";
  BSTR text = nullptr;
  info->GetDescription(&text);
  std::u16string result = text ? std::u16string(text, SysStringLen(text)) : u"";
  SysFreeString(text);
  return result;
}

TEST(FenwithComTest, OneServicePerProcessWithItsErrors) {
  char pattern[] = "/tmp/fenwith-com-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  fs::path root = pattern;
  ::setenv("ZEK_LOG_PATH", root.c_str(), 1);
  {
    CComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_ZekFenwith, __uuidof(IClassFactory), reinterpret_cast<void**>(&factory)), S_OK);
    CComPtr<IZekFenwith> first, second;
    ASSERT_EQ(factory->CreateInstance(nullptr, __uuidof(IZekFenwith), reinterpret_cast<void**>(&first)), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, __uuidof(IZekFenwith), reinterpret_cast<void**>(&second)), S_OK);
    EXPECT_EQ(first.p, second.p);

    EXPECT_EQ(first->SetFenwithConfiguration(nullptr), HRESULT(0x80040200));
    EXPECT_EQ(ErrorDescription(), u"Call to CZekFenwith::SetFenwithConfiguration failed, Fenwith was not initialized.");
    EXPECT_EQ(first->SendTraceMessageW(eCatError, const_cast<LPWSTR>(u"early")), HRESULT(0x80040200));

    CComBSTR name(u"ComFirst"), other(u"ComSecond");
    ASSERT_EQ(first->Initialize(name, nullptr, nullptr), S_OK);
    ASSERT_EQ(second->Initialize(other, nullptr, nullptr), S_OK);
    char empty[] = "";
    EXPECT_EQ(first->SendTraceMessageA(eCatError, empty), E_INVALIDARG);
    EXPECT_EQ(ErrorDescription(), u"Call to CZekFenwith::SendTraceMessageA Failed. Invalid Parameter.  No Message Passed in.");
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(first->SendTraceMessageW(eCatEvent, const_cast<LPWSTR>(u"line")), S_OK);
    BSTR source = nullptr;
    FENWITH_CONFIG config{};
    ASSERT_EQ(second->GetFenwithConfiguration(&source, &config), S_OK);
    EXPECT_EQ(std::u16string(source), u"ComFirst");
    SysFreeString(source);
  }  // the last release returns once every line is in the file
  std::ifstream in(root / "ComFirst.log", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  size_t lines = 0;
  for (size_t at = text.find("| line\r\n"); at != std::string::npos; at = text.find("| line\r\n", at + 1)) ++lines;
  EXPECT_EQ(lines, 1000u);
  EXPECT_FALSE(fs::exists(root / "ComSecond.log"));
  ::unsetenv("ZEK_LOG_PATH");
  fs::remove_all(root);
}

}  // namespace
