/*
 * Runs registrar scripts against a registry kept in a temporary directory and reads the keys back
 * through the Reg functions. The fixture points ZEK_REGISTRY_PATH at a new directory for each test
 * and gives the registrar its replacements. Dump turns a whole tree into lines, so that two states
 * can be compared, while ReadString looks at a single value. The tests cover registering and
 * unregistering, per-user registration, value types with their quoting, and scripts that must be
 * refused without writing anything.
 */
#include <gtest/gtest.h>

#include <com/registrar.h>
#include <embedded/kSampleServerRgs.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

// Every key and value under a root, one line each, in a stable order.
void Dump(HKEY key, const std::string& path, std::vector<std::string>& out) {
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    DWORD cch = 256, type = 0;
    BYTE data[1024];
    DWORD cb = sizeof data;
    // Enumeration ends at the first call that does not succeed, so a dump relies on names of at
    // most 255 characters and data of at most 1024 bytes.
    if (RegEnumValueW(key, i, name, &cch, nullptr, &type, data, &cb) != ERROR_SUCCESS) break;
    // Text is shown for REG_SZ only; values of other types appear by name with nothing after the
    // equals sign, so a change in their data does not show in a comparison.
    std::string text = type == REG_SZ ? zek::Utf16ToUtf8(reinterpret_cast<const char16_t*>(data)) : "";
    out.push_back(path + " : " + zek::Utf16ToUtf8(std::u16string(name, cch)) + " = " + text);
  }
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    DWORD cch = 256;
    if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    std::string sub = path + "\\" + zek::Utf16ToUtf8(std::u16string(name, cch));
    // The key gets a line of its own before its contents, so a key without values or subkeys still
    // shows in the dump.
    out.push_back(sub);
    HKEY child = nullptr;
    if (RegOpenKeyExW(key, name, 0, KEY_READ, &child) == ERROR_SUCCESS) {
      Dump(child, sub, out);
      RegCloseKey(child);
    }
  }
}

std::vector<std::string> Dump(HKEY root, const std::string& name) {
  std::vector<std::string> out;
  Dump(root, name, out);
  return out;
}

// Reads one string value, or the key's default value when the name is null or empty. The two
// bracketed results tell a missing key from a key that lacks the value.
std::u16string ReadString(HKEY root, const char16_t* path, const char16_t* value) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return u"<no key>";
  char16_t buf[512] = {};
  // Offers 1022 of the 1024 bytes, so the last character of the zeroed buffer stays NUL and the
  // text is terminated whatever the stored data ends with.
  DWORD cb = sizeof buf - 2;
  LSTATUS st = RegQueryValueExW(k, value, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb);
  RegCloseKey(k);
  return st == ERROR_SUCCESS ? std::u16string(buf) : u"<no value>";
}

class RegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zek-registrar-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern holds the real directory name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("ZEK_REGISTRY_PATH", dir_.c_str(), 1);
    // The variable is changed before the reset, here and in TearDown, so that no registry state is
    // carried over from one directory to the next. TearDown deletes the directory only after its
    // reset.
    zek::RegistryResetForTesting();
    // The space and the apostrophe are deliberate test data: the apostrophe is also the script's
    // quote character, yet the path must reach the value unchanged.
    reg_.AddReplacement(u"MODULE", u"/opt/zek disc/it's here/libSample.so");
    reg_.AddReplacement(u"APPID", u"{555B2128-35B0-46BB-9B4E-7CAE99969B1C}");
  }
  void TearDown() override {
    unsetenv("ZEK_REGISTRY_PATH");
    zek::RegistryResetForTesting();
    std::filesystem::remove_all(dir_);
  }
  void Seed(HKEY root, const char16_t* path) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    RegCloseKey(k);
  }

  std::string dir_;
  zek::Registrar reg_;
};

TEST_F(RegistrarTest, RegisterThenUnregisterLeavesOnlyNoRemoveKeys) {
  // Another server's class shares the NoRemove keys and must survive.
  Seed(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32");
  // Taken after seeding, so the other server's class and the keys above it belong to the state
  // that must come back.
  auto before = Dump(HKEY_LOCAL_MACHINE, "HKLM");

  ASSERT_EQ(reg_.ResourceRegister(kSampleServerRgs), S_OK);
  const char16_t* clsidKey = u"CLSID\\{39F47681-28B4-449C-8EE9-97971CD0DF58}";
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, clsidKey, nullptr), u"Sample Loader Class");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, u"CLSID\\{39F47681-28B4-449C-8EE9-97971CD0DF58}\\InprocServer32", nullptr),
            u"/opt/zek disc/it's here/libSample.so");
  // The path is in lower case here, which checks that key lookup ignores case.
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, u"clsid\\{39f47681-28b4-449c-8ee9-97971cd0df58}\\InprocServer32",
                       u"ThreadingModel"),
            u"Free");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, clsidKey, u"AppID"), u"{555B2128-35B0-46BB-9B4E-7CAE99969B1C}");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, u"AppID\\Sample.DLL", u"AppID"), u"{555B2128-35B0-46BB-9B4E-7CAE99969B1C}");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, u"Sample.Loader", u""), u"Sample Loader Class");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, u"Sample.Loader\\CurVer", u""), u"Sample.Loader.1");
  // The same class data read by its machine path: what HKEY_CLASSES_ROOT shows was stored under
  // HKEY_LOCAL_MACHINE, and the user's classes stay empty.
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Sample.Loader.1\\CLSID", nullptr),
            u"{39F47681-28B4-449C-8EE9-97971CD0DF58}");
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, u"Software\\Classes\\Sample.Loader", nullptr), u"<no key>");

  // Registering twice changes nothing.
  auto once = Dump(HKEY_LOCAL_MACHINE, "HKLM");
  ASSERT_EQ(reg_.ResourceRegister(kSampleServerRgs), S_OK);
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "HKLM"), once);

  ASSERT_EQ(reg_.ResourceUnregister(kSampleServerRgs), S_OK);
  auto after = Dump(HKEY_LOCAL_MACHINE, "HKLM");
  std::vector<std::string> expected = before;
  // AppID was not there before registering and is kept on unregistering, so it is the one line by
  // which the states differ. CLSID was already there through the seeded class.
  expected.push_back("HKLM\\Software\\Classes\\AppID");
  // The extra line was appended at the end, so both lists are sorted to compare their contents
  // without regard to order.
  std::sort(expected.begin(), expected.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, expected);
  // Unregistering what is gone already is no error.
  EXPECT_EQ(reg_.ResourceUnregister(kSampleServerRgs), S_OK);
}

TEST_F(RegistrarTest, PerUserRegistrationWritesTheUsersClasses) {
  reg_.SetPerUser(true);
  ASSERT_EQ(reg_.ResourceRegister(kSampleServerRgs), S_OK);
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, u"Software\\Classes\\Sample.Loader", nullptr), u"Sample Loader Class");
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Sample.Loader", nullptr), u"<no key>");
  // HKEY_CLASSES_ROOT shows the user's classes as well as the machine's, so the class is found
  // there although the machine branch has none.
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, u"Sample.Loader", nullptr), u"Sample Loader Class");
  ASSERT_EQ(reg_.ResourceUnregister(kSampleServerRgs), S_OK);
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, u"Sample.Loader", nullptr), u"<no key>");
}

TEST_F(RegistrarTest, ValueTypesFlagsAndQuoting) {
  // Both seeded keys must vanish: Stale because ForceRemove empties Forced before Fresh is made,
  // and Obsolete together with its child because Delete takes the whole subtree.
  Seed(HKEY_CURRENT_USER, u"Software\\Sample\\Forced\\Stale");
  Seed(HKEY_CURRENT_USER, u"Software\\Sample\\Obsolete\\Child");
  // Inside quotes '' stands for one apostrophe and %% for one percent sign. The C++ \\0 reaches
  // the script as a backslash and a zero, which separates the strings of a multi-string value.
  const char16_t* script =
      u"HKCU { NoRemove Software { Sample {\n"
      u"  val Text = s 'it''s 100%%'\n"
      u"  val Expand = e '%%HOME%%/x'\n"
      u"  val Number = d '42'\n"
      u"  val Hex = d '0xFFFFFFFF'\n"
      u"  val Blob = b '00ff10'\n"
      u"  val List = m 'one\\0two'\n"
      u"  'val' = s 'a key named val'\n"
      u"  ForceRemove Forced { Fresh }\n"
      u"  Delete Obsolete\n"
      u"} } }";
  ASSERT_EQ(reg_.StringRegister(script), S_OK);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Sample", 0, KEY_READ, &k), ERROR_SUCCESS);
  // Expected data is given as raw bytes: UTF-16 text with the low byte first and its terminator
  // included. List thus takes 18 bytes: "one", NUL, "two", NUL and a final NUL, nine characters of
  // two bytes.
  struct Case {
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> data;
  } cases[] = {
      {u"Text", REG_SZ, {'i', 0, 't', 0, '\'', 0, 's', 0, ' ', 0, '1', 0, '0', 0, '0', 0, '%', 0, 0, 0}},
      {u"Expand", REG_EXPAND_SZ, {'%', 0, 'H', 0, 'O', 0, 'M', 0, 'E', 0, '%', 0, '/', 0, 'x', 0, 0, 0}},
      {u"Number", REG_DWORD, {42, 0, 0, 0}},
      {u"Hex", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}},
      {u"Blob", REG_BINARY, {0x00, 0xFF, 0x10}},
      {u"List", REG_MULTI_SZ, {'o', 0, 'n', 0, 'e', 0, 0, 0, 't', 0, 'w', 0, 'o', 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    BYTE data[64];
    // cb goes in as the buffer size and comes back as the stored size, which then sets how many
    // bytes are compared.
    DWORD cb = sizeof data, type = 0;
    ASSERT_EQ(RegQueryValueExW(k, c.name, nullptr, &type, data, &cb), ERROR_SUCCESS) << zek::Utf16ToUtf8(c.name);
    EXPECT_EQ(type, c.type) << zek::Utf16ToUtf8(c.name);
    EXPECT_EQ(std::vector<BYTE>(data, data + cb), c.data) << zek::Utf16ToUtf8(c.name);
  }
  RegCloseKey(k);
  // Quoting makes val an ordinary key name instead of the keyword that starts a named value.
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, u"Software\\Sample\\val", nullptr), u"a key named val");
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, u"Software\\Sample\\Forced\\Stale", nullptr), u"<no key>");
  // Fresh has no default value, so ReadString gives "<no value>"; anything but "<no key>" proves
  // the key exists.
  EXPECT_NE(ReadString(HKEY_CURRENT_USER, u"Software\\Sample\\Forced\\Fresh", nullptr), u"<no key>");
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, u"Software\\Sample\\Obsolete", nullptr), u"<no key>");
}

TEST_F(RegistrarTest, BadScriptsChangeNothing) {
  // The last script starts with a valid block, so it also shows that an error further on keeps the
  // earlier part from being written. 4294967296 is one more than the largest 32-bit value,
  // 0xFFFFFFFF.
  const char16_t* scripts[] = {
      u"HKCR { A = s 'x' ",                        // no closing brace
      u"HKXX { A }",                                 // unknown root
      u"HKCR { A = s '%NOSUCH%' }",                 // unknown replacement
      u"HKCR { A = d 'twelve' }",                   // not a number
      u"HKCR { A = d '4294967296' }",               // beyond 32 bits
      u"HKCR { A = b '0f0' }",                      // odd hex digits
      u"HKCR { A = s 'unterminated }",              // open quote
      u"HKCR { A = q 'x' }",                        // unknown type
      u"HKCR { A { val = s 'x' } }",                // value without a name
      u"HKCR { Good } HKCR { 'a\\b' }",             // a name with a separator
  };
  for (const char16_t* script : scripts) {
    EXPECT_EQ(reg_.StringRegister(script), DISP_E_EXCEPTION) << zek::Utf16ToUtf8(script);
  }
  // The registry's files are not even created, so no script got as far as storing a key in either
  // branch.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/machine.reg"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/user.reg"));
  EXPECT_EQ(reg_.StringRegister(nullptr), E_INVALIDARG);
}

}  // namespace
