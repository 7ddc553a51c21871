/*
 * Checks the error objects that the raising functions leave on the thread, and the interface
 * descriptions read from a registry kept in a temporary directory. The raising tests call one form
 * and then collect the result with TakeError, which also clears it for the next check. The
 * description tests share a fixture that sets up the registry, registers names and calls the wide
 * and narrow forms with a chosen buffer size.
 */
#include <gtest/gtest.h>

#include <Quennet/Quennet.h>

#include <oaidl.h>
#include <oleauto.h>
#include <windows.h>
#include <win32/registry.h>
#include <win32/text.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr GUID kIid = MakeGuid("{2CF9C2CC-62EC-4B7A-88AA-BE6CA3449346}");
// No test registers this one. Its lower-case digits also show that the description is written in
// upper case.
constexpr GUID kUnregistered = MakeGuid("{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}");

// present tells a thread without an error object from one whose object has empty texts.
struct ErrorObject {
  GUID iid{};
  std::u16string source, description;
  bool present = false;
};

// Takes the calling thread's error object.
ErrorObject TakeError() {
  ErrorObject e;
  IErrorInfo* info = nullptr;
  // GetErrorInfo hands the object over and clears it from the thread, so a later call sees just
  // what was raised since. It returns S_FALSE when there is none.
  if (GetErrorInfo(0, &info) != S_OK || !info) return e;
  e.present = true;
  info->GetGUID(&e.iid);
  BSTR s = nullptr;
  info->GetSource(&s);
  e.source = zek::WideView(s);
  SysFreeString(s);
  // The first string is already freed; without this it would be freed again if GetDescription
  // wrote nothing.
  s = nullptr;
  info->GetDescription(&s);
  e.description = zek::WideView(s);
  SysFreeString(s);
  info->Release();
  return e;
}

TEST(RaiseCOMError, SetsTheThreadsErrorObjectAndReturnsTheHResult) {
  EXPECT_EQ(RaiseCOMErrorW(E_INVALIDARG, kIid, u"CVyKSalServer::GetStudyWithId", u"Invalid argument %s. Null pointer.",
                           u"ipSession"),
            E_INVALIDARG);
  ErrorObject e = TakeError();
  ASSERT_TRUE(e.present);
  EXPECT_EQ(e.iid, kIid);
  EXPECT_EQ(e.source, u"CVyKSalServer::GetStudyWithId");
  EXPECT_EQ(e.description, u"Invalid argument ipSession. Null pointer.");
}

// Every form gives the same object for the same ASCII text; a null source is empty.
TEST(RaiseCOMError, NarrowAndVoidFormsGiveTheSameObject) {
  struct Case {
    const char* name;
    void (*raise)();
    const char16_t* source;
  };
  const Case cases[] = {
      {"W hr", [] { RaiseCOMErrorW(E_FAIL, kIid, u"C::M", u"%d of %s", 3, u"four"); }, u"C::M"},
      {"W void", [] { RaiseCOMErrorW(kIid, u"C::M", u"%d of %s", 3, u"four"); }, u"C::M"},
      {"A hr", [] { EXPECT_EQ(RaiseCOMErrorA(E_FAIL, kIid, "C::M", "%d of %s", 3, "four"), E_FAIL); }, u"C::M"},
      {"A void", [] { RaiseCOMErrorA(kIid, "C::M", "%d of %s", 3, "four"); }, u"C::M"},
      {"W null source", [] { RaiseCOMErrorW(kIid, nullptr, u"%d of %s", 3, u"four"); }, u""},
      {"A null source", [] { RaiseCOMErrorA(E_FAIL, kIid, nullptr, "%d of %s", 3, "four"); }, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.raise();
    // Since this clears the object, a form that sets none fails on present instead of passing with
    // the previous form's result.
    ErrorObject e = TakeError();
    ASSERT_TRUE(e.present);
    EXPECT_EQ(e.iid, kIid);
    EXPECT_EQ(e.source, c.source);
    EXPECT_EQ(e.description, u"3 of four");
  }
}

TEST(RaiseCOMError, LongDescriptionsAreCutAt3999) {
  std::u16string wide(5000, u'w');
  std::string narrow(5000, 'n');
  RaiseCOMErrorW(kIid, u"C::M", u"%s", wide.c_str());
  EXPECT_EQ(TakeError().description, wide.substr(0, 3999));
  RaiseCOMErrorA(kIid, "C::M", "%s", narrow.c_str());
  EXPECT_EQ(TakeError().description, std::u16string(3999, u'n'));
  // A narrow cut never splits a character: 2000 two-byte characters need 4000 bytes.
  std::string accents;
  for (int i = 0; i < 2000; ++i) accents += "\xC3\xA9";
  RaiseCOMErrorA(kIid, "C::M", "%s", accents.c_str());
  // The buffer has room for 3999 bytes, which would end in half a character; 1999 characters take
  // 3998.
  EXPECT_EQ(TakeError().description, std::u16string(1999, u'\u00E9'));
}

TEST(RaiseCOMError, NarrowTextIsUtf8) {
  RaiseCOMErrorA(kIid, "Caf\xC3\xA9::M", "%s", "gr\xC3\xBC\xC3\x9F");
  ErrorObject e = TakeError();
  EXPECT_EQ(e.source, u"Caf\u00E9::M");
  EXPECT_EQ(e.description, u"gr\u00FC\u00DF");
}

class InterfaceDescription : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zek-quennet-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("ZEK_REGISTRY_PATH", dir_.c_str(), 1);
    zek::RegistryResetForTesting();
  }
  void TearDown() override {
    unsetenv("ZEK_REGISTRY_PATH");
    zek::RegistryResetForTesting();
    std::filesystem::remove_all(dir_);
  }
  // A null name creates the key without a default value. A failed assertion in here ends this
  // helper, not the test that called it.
  void Register(const GUID& iid, const char16_t* name) {
    OLECHAR id[40];
    ASSERT_GT(StringFromGUID2(iid, id, 40), 0);
    std::u16string path = std::u16string(u"SOFTWARE\\Classes\\Interface\\") + id;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (name) {
      // The null value name selects the default value. The size is in bytes with the terminator:
      // 24 for an 11-character name.
      ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(name),
                               static_cast<DWORD>((zek::WideLength(name) + 1) * sizeof(char16_t))),
                ERROR_SUCCESS);
    }
    RegCloseKey(key);
  }
  static std::u16string DescribeW(const GUID& iid, ULONG count) {
    // The filler makes a missing terminator visible as trailing # characters in the result.
    std::u16string buffer(count, u'#');
    InterfaceDescriptionFromGUIDW(iid, buffer.data(), count);
    return std::u16string(zek::WideView(buffer.c_str()));
  }
  static std::string DescribeA(const GUID& iid, ULONG count) {
    std::string buffer(count, '#');
    InterfaceDescriptionFromGUIDA(iid, buffer.data(), count);
    return buffer.c_str();
  }
  std::string dir_;
};

TEST_F(InterfaceDescription, NameDashIdentifierOrIdentifierAlone) {
  Register(kIid, u"IZekFenwith");
  const std::u16string full = u"IZekFenwith - {2CF9C2CC-62EC-4B7A-88AA-BE6CA3449346}";
  struct Case {
    GUID iid;
    ULONG count;
    std::u16string expected;
  } cases[] = {
      {kIid, 256, full},
      {kIid, 10, full.substr(0, 9)},     // cut inside the name
      {kIid, 16, full.substr(0, 15)},    // cut inside the identifier
      {kIid, 1, u""},
      {kUnregistered, 256, u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"},
      {kUnregistered, 10, u"{0A1B2C3D"},
  };
  // Count 10 is too small for the 11-character name, so the value is read through the larger
  // temporary buffer and cut to 9. Count 16 takes the name and the dash, 14 characters, and leaves
  // room for one of the identifier.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(DescribeW(c.iid, c.count), c.expected);
    // These texts are ASCII, so bytes and characters count alike and one expected value serves
    // both forms.
    EXPECT_EQ(zek::Utf8ToUtf16(DescribeA(c.iid, c.count)), c.expected);
  }
}

TEST_F(InterfaceDescription, KeyWithoutNameGivesTheIdentifierAlone) {
  Register(kIid, nullptr);
  // The key opens but its value cannot be read, so no dash is written either.
  EXPECT_EQ(DescribeW(kIid, 256), u"{2CF9C2CC-62EC-4B7A-88AA-BE6CA3449346}");
}

TEST_F(InterfaceDescription, NarrowFormIsUtf8CutOnACharacter) {
  Register(kIid, u"I\u00C9t\u00E9");
  EXPECT_EQ(DescribeA(kIid, 399), "I\xC3\x89t\xC3\xA9 - {2CF9C2CC-62EC-4B7A-88AA-BE6CA3449346}");
  // Two bytes fit, but the byte after them continues a character, so the cut moves back to one.
  EXPECT_EQ(DescribeA(kIid, 3), "I");  // "I" and half of the next character would not be text
}

}  // namespace
