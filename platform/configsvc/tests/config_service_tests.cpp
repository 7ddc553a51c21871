// The configuration service stand-in as its callers meet it: registered, its
// class object got in-process as the factory, families read from files.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atlbase.h>
#include <ConfigSupport.h>
#include <oleauto.h>
#include <win32/text.h>

#include <failing_calls.h>

#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Declared by hand because a sanitizer replaces the allocator, and the C library's own figures
// would then miss the bytes it hands out.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Bytes the heap holds now: what the sanitizer counts, else the C library.
size_t HeapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // Counts allocated chunks only, so freed memory that the allocator holds back does not look like
  // growth.
  return mallinfo2().uordblks;
#endif
}

// Gives each test its own folder with a registry and two site files, then reaches a manager the
// way a client does: register the library, get the class object, create the manager, query its
// interface.
class ConfigService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::current_path() / "config-service-XXXXXX").string();
    // mkdtemp writes the real name over the X characters in place, so pattern holds the created
    // path afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("ZEK_REGISTRY_PATH", (root_ + "/registry").c_str(), 1);
    setenv("ZEK_SITE_CONFIG_PATH", (root_ + "/site").c_str(), 1);
    zek::RegistryResetForTesting();
    std::filesystem::create_directories(root_ + "/site");
    // The repeated name makes a list of two values, and the second line ends in CRLF so that a
    // carriage return left in the value would show.
    std::ofstream(root_ + "/site/QXSalServer.txt") << "# trace\nTRACE.LEVELS=Error\nTRACE.LEVELS=Verbose\r\n";
    std::ofstream(root_ + "/site/QXServiceConfig.txt") << "SERVICE.MAX_NUMBER_OF_PRESERVED_LOG_FILES=7\nBAD=x7\n";
    lib_ = dlopen(ZEK_CONFIG_SERVICE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr);
    ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(dlsym(lib_, "DllRegisterServer"))(), S_OK);
    // The journal is a global of the library, which stays loaded between tests of one process.
    // Clearing it before the factory is used makes the Create line the first one a test sees.
    reinterpret_cast<void (*)()>(dlsym(lib_, "ZekConfigServiceClearJournal"))();
    CComPtr<IConfigSupportFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_ZekConfigSupportFactory, CLSCTX_INPROC_SERVER, nullptr,
                               __uuidof(IConfigSupportFactory), reinterpret_cast<void**>(&factory)),
              S_OK);
    CComPtr<IUnknown> object;
    CComBSTR login(u"zeksystem");
    ASSERT_EQ(factory->CreateConfigSupportManager(login, &object), S_OK);
    ASSERT_EQ(object->QueryInterface(__uuidof(ISalConfigSupportManager), reinterpret_cast<void**>(&manager_)), S_OK);
  }
  void TearDown() override {
    // The manager goes first, while the environment and files it reads from are still in place.
    manager_.Release();
    for (const char* v : {"ZEK_REGISTRY_PATH", "ZEK_SITE_CONFIG_PATH"}) unsetenv(v);
    zek::RegistryResetForTesting();
    std::filesystem::remove_all(root_);
  }
  std::string Journal() {
    // At most 4095 bytes and a terminator are copied; a longer journal would be cut here without
    // notice.
    char buffer[4096];
    reinterpret_cast<size_t (*)(char*, size_t)>(dlsym(lib_, "ZekConfigServiceJournal"))(buffer, sizeof buffer);
    return buffer;
  }
  std::string root_;
  void* lib_ = nullptr;
  CComPtr<ISalConfigSupportManager> manager_;
};

}  // namespace

TEST_F(ConfigService, ValuesAsTheCallerPresetThem) {
  CComBSTR service(u"QXServiceConfig"), server(u"QXSalServer");
  ASSERT_EQ(manager_->LoadConfiguration(service, nullptr), S_OK);

  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = 0;
  EXPECT_EQ(manager_->GetValue(service, CComBSTR(u"SERVICE.MAX_NUMBER_OF_PRESERVED_LOG_FILES"), 3, &v), S_OK);
  EXPECT_EQ(v.lVal, 7);
  // Parsing x7 stops at its first character, so the whole value is not a number and the call
  // answers a type mismatch.
  EXPECT_EQ(manager_->GetValue(service, CComBSTR(u"BAD"), 3, &v), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(manager_->GetValue(service, CComBSTR(u"MISSING"), 3, &v), S_FALSE);

  VariantInit(&v);
  v.vt = VT_BSTR;
  // GetValue clears the caller's VARIANT before storing the new string, so a preset VT_BSTR must
  // hold null or a string it may free. The array case below needs the same.
  v.bstrVal = nullptr;
  EXPECT_EQ(manager_->GetValue(server, CComBSTR(u"TRACE.LEVELS"), 3, &v), S_OK);  // read without a load
  EXPECT_EQ(zek::WideView(v.bstrVal), u"Error");
  VariantClear(&v);

  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = nullptr;
  ASSERT_EQ(manager_->GetValue(server, CComBSTR(u"TRACE.LEVELS"), 3, &v), S_OK);
  LONG upper = -1;
  SafeArrayGetUBound(v.parray, 1, &upper);
  // The array starts at 0, so an upper bound of 1 means two values.
  ASSERT_EQ(upper, 1);
  BSTR second = nullptr;
  LONG index = 1;
  // The element comes back as a copy, freed apart from the array.
  SafeArrayGetElement(v.parray, &index, &second);
  EXPECT_EQ(zek::WideView(second), u"Verbose");
  SysFreeString(second);
  VariantClear(&v);

  EXPECT_EQ(manager_->SaveConfiguration(0, server, nullptr), S_OK);
  EXPECT_EQ(manager_->SetComputerName(CComBSTR(u"HOST")), S_OK);
  // Results are logged in hex: 0x80020005 is the type mismatch and 0x00000001 is S_FALSE.
  // QXSalServer has no Load line because GetValue reads an unloaded family itself.
  EXPECT_EQ(Journal(),
            "Create zeksystem\nLoad QXServiceConfig\n"
            "Read QXServiceConfig SERVICE.MAX_NUMBER_OF_PRESERVED_LOG_FILES 3 -> 0x00000000\n"
            "Read QXServiceConfig BAD 3 -> 0x80020005\nRead QXServiceConfig MISSING 3 -> 0x00000001\n"
            "Read QXSalServer TRACE.LEVELS 3 -> 0x00000000\nRead QXSalServer TRACE.LEVELS 3 -> 0x00000000\n"
            "Save 0 QXSalServer\nSetComputerName HOST\n");
}

// A family file that cannot be read is no answer: "no such value" would send
// the caller to its default while the site's value stands in the file.
TEST_F(ConfigService, AFamilyThatFailsToReadAnswersAnError) {
  CComBSTR service(u"QXServiceConfig");
  const std::string file = root_ + "/site/QXServiceConfig.txt";
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  zek::testing::FailOpensOf(file, EIO);
  EXPECT_TRUE(FAILED(manager_->LoadConfiguration(service, nullptr)));
  EXPECT_TRUE(FAILED(manager_->GetValue(service, CComBSTR(u"SERVICE.MAX_NUMBER_OF_PRESERVED_LOG_FILES"), 3, &v)));
  zek::testing::StopFailingCalls();
  // Here the open succeeds and the read fails. The family is still not kept after the earlier
  // errors, so this call has to go to the file again.
  zek::testing::FailReadsOf(file, EIO);
  EXPECT_TRUE(FAILED(manager_->GetValue(service, CComBSTR(u"SERVICE.MAX_NUMBER_OF_PRESERVED_LOG_FILES"), 3, &v)));
  zek::testing::StopFailingCalls();
  // Zeroed so that the 7 can only come from the call that follows.
  v.lVal = 0;
  EXPECT_EQ(manager_->GetValue(service, CComBSTR(u"SERVICE.MAX_NUMBER_OF_PRESERVED_LOG_FILES"), 3, &v), S_OK);
  EXPECT_EQ(v.lVal, 7);
}

TEST_F(ConfigService, FamilyNamesNeverNameAPath) {
  VARIANT v;
  VariantInit(&v);
  for (const char16_t* family : {u"../QXSalServer", u"/etc/passwd", u".hidden", u"a\\b", u""}) {
    SCOPED_TRACE(zek::Utf16ToUtf8(family));
    EXPECT_EQ(manager_->LoadConfiguration(CComBSTR(family), nullptr), E_INVALIDARG);
    EXPECT_EQ(manager_->GetValue(CComBSTR(family), CComBSTR(u"TRACE.LEVELS"), 3, &v), E_INVALIDARG);
  }
  // A family with no file is empty.
  EXPECT_EQ(manager_->LoadConfiguration(CComBSTR(u"servers"), nullptr), S_OK);
  // S_FALSE is a success code, so a missing family looks the same to the caller as a missing
  // variable.
  EXPECT_EQ(manager_->GetValue(CComBSTR(u"servers"), CComBSTR(u"HarnReportServer"), 3, &v), S_FALSE);
}

// A client reaches the service for the server's life: what its calls leave
// behind must not grow with them (large refused names, names of families that
// do not exist), while families that exist still answer.
TEST_F(ConfigService, ManyLargeCallsLeaveMemoryWithinABound) {
  VARIANT v;
  VariantInit(&v);
  // Loads this family before the first measurement, so its parse is not counted as growth. With
  // VT_EMPTY even BAD succeeds, as an array of strings.
  ASSERT_EQ(manager_->GetValue(CComBSTR(u"QXServiceConfig"), CComBSTR(u"BAD"), 3, &v), S_OK);
  VariantClear(&v);
  const size_t before = HeapBytesInUse();
  CComBSTR huge(std::u16string(size_t{1} << 20, u'x').c_str());
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(manager_->GetValue(huge, CComBSTR(u"V"), 3, &v), E_INVALIDARG);  // not a family name
    // A valid family with an unknown variable, so the large text gets as far as the lookup.
    EXPECT_EQ(manager_->GetValue(CComBSTR(u"QXSalServer"), huge, 3, &v), S_FALSE);
    EXPECT_EQ(manager_->LoadConfiguration(huge, nullptr), E_INVALIDARG);
    EXPECT_EQ(manager_->SetComputerName(huge), S_OK);
  }
  std::u16string name(120, u'f');
  // The names differ and come to about 990,000 bytes in all, so a manager that kept an entry for
  // each would pass the 1 MiB limit once the map's own overhead is added.
  for (int i = 0; i < 8000; ++i) {
    std::u16string family = name + zek::Utf8ToUtf16(std::to_string(i));
    EXPECT_EQ(manager_->GetValue(CComBSTR(family.c_str()), CComBSTR(u"V"), 3, &v), S_FALSE);
    if (i % 2 == 0) {
      EXPECT_EQ(manager_->LoadConfiguration(CComBSTR(family.c_str()), nullptr), S_OK);
    }
  }
  // The string itself takes 2 MiB as UTF-16 and would break the bound if it were still held.
  huge.Empty();
  EXPECT_LT(HeapBytesInUse(), before + (size_t{1} << 20));
  v.vt = VT_I4;
  EXPECT_EQ(manager_->GetValue(CComBSTR(u"QXServiceConfig"), CComBSTR(u"SERVICE.MAX_NUMBER_OF_PRESERVED_LOG_FILES"), 3, &v),
            S_OK);
  EXPECT_EQ(v.lVal, 7);
}
