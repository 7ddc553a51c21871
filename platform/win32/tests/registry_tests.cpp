/*
 * Runs the Win32 registry calls against text hive files in a temporary folder and checks both what
 * the calls answer and what the files hold: user.reg for HKEY_CURRENT_USER, machine.reg for
 * HKEY_LOCAL_MACHINE. The calls find the folder through ZEK_REGISTRY_PATH and keep a cached tree
 * in the process, so a test that wants to see the file itself first calls RegistryResetForTesting
 * or reads the text with HiveText. HKEY_CLASSES_ROOT is tested as a merged view of
 * Software\Classes in both hives. The later tests fork real processes, kept in step by pipes and
 * waitpid, to check locking, cache refresh and recovery between writers.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "temp_folder.h"

#include <failing_calls.h>

namespace {

// Gives the UTF-16 text as little-endian bytes, the form in which registry strings are passed and
// counted. u"abc" becomes 61 00 62 00 63 00 and, with the terminator, 00 00: 8 bytes. Pass
// terminate = false to store a string that lacks its final zero.
std::vector<BYTE> Bytes(std::u16string_view s, bool terminate = true) {
  std::vector<BYTE> b;
  for (char16_t c : s) {
    b.push_back(static_cast<BYTE>(c & 0xFF));
    b.push_back(static_cast<BYTE>(c >> 8));
  }
  if (terminate) b.insert(b.end(), {0, 0});
  return b;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own dir_ and
// no hive from the test before. The helpers that return a value use EXPECT or an error value,
// since ASSERT can be used only in functions returning void.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is set before the reset, so that whatever is loaded after the reset comes from this
    // test's folder.
    setenv("ZEK_REGISTRY_PATH", dir_.path().c_str(), 1);
    zek::RegistryResetForTesting();
  }
  void TearDown() override {
    // The per-user switch is state of the process, not of the fixture. A test that stops at an
    // ASSERT while it is on would otherwise pass it on to the next test.
    zek::SetPerUserClassesRoot(false);
    unsetenv("ZEK_REGISTRY_PATH");
    zek::RegistryResetForTesting();
  }

  // Opens the key, making it first if it is not there. The caller owns the handle and must close
  // it; it stays null if the call fails.
  HKEY Create(HKEY root, const char16_t* path) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS)
        << zek::Utf16ToUtf8(path);
    return k;
  }
  // Makes the key on the way, so tests also use it with an empty name and value just to have a
  // key. The size passed counts the terminator, and a null or empty name means the key's default
  // value.
  void SetString(HKEY root, const char16_t* path, const char16_t* name, std::u16string_view value) {
    HKEY k = Create(root, path);
    auto b = Bytes(value);
    EXPECT_EQ(RegSetValueExW(k, name, 0, REG_SZ, b.data(), static_cast<DWORD>(b.size())), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  // The string value, or "<error N>".
  std::u16string GetString(HKEY root, const char16_t* path, const char16_t* name) {
    HKEY k = nullptr;
    LSTATUS st = RegOpenKeyExW(root, path, 0, KEY_READ, &k);
    // The status becomes part of the text, so that one string comparison can check for a value or
    // for a failure: a missing key or value reads as "<error 2>", a damaged hive as "<error
    // 1015>".
    if (st != ERROR_SUCCESS) return u"<error " + zek::Utf8ToUtf16(std::to_string(st)) + u">";
    char16_t buf[256] = {};
    // Holds back the last two bytes of the zeroed buffer, so the text returned ends in a zero even
    // if the stored data has none. Room is left for 510 bytes; a longer value comes back as an
    // error text, not cut short.
    DWORD cb = sizeof buf - 2;
    DWORD type = 0;
    st = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb);
    RegCloseKey(k);
    if (st != ERROR_SUCCESS) return u"<error " + zek::Utf8ToUtf16(std::to_string(st)) + u">";
    return buf;
  }
  void SetDword(HKEY root, const char16_t* path, const char16_t* name, DWORD value) {
    HKEY k = Create(root, path);
    EXPECT_EQ(RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  // The DWORD value, or 0xFFFFFFFF.
  DWORD GetDword(HKEY root, const char16_t* path, const char16_t* name) {
    HKEY k = nullptr;
    // The failure value cannot be told from a stored 0xFFFFFFFF, so tests using this helper store
    // small numbers. It is set again after a failed query, so the answer does not depend on what
    // the call left in the variable.
    DWORD value = 0xFFFFFFFF, cb = sizeof value;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return value;
    if (RegQueryValueExW(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &cb) != ERROR_SUCCESS)
      value = 0xFFFFFFFF;
    RegCloseKey(k);
    return value;
  }
  // Returns an empty list for a key that cannot be opened as well as for one without subkeys; a
  // test that must tell them apart needs another check.
  std::vector<std::u16string> SubKeys(HKEY root, const char16_t* path) {
    std::vector<std::u16string> out;
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return out;
    for (DWORD i = 0;; ++i) {
      char16_t name[256];
      // Goes in as the buffer's size with the terminator and comes back as the name's length
      // without it, so it has to be set again for each index. Names are built from that length.
      DWORD cch = 256;
      if (RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      out.emplace_back(name, cch);
    }
    RegCloseKey(k);
    return out;
  }
  // Reads the file past the registry calls and their cache, so it shows what was really saved. A
  // file that cannot be opened gives an empty string.
  std::string HiveText(const char* file) {
    std::ifstream in(dir_.path() + "/" + file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  zek::test::TempFolder dir_;
};

TEST_F(RegistryTest, QueryValueBufferRules) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Zek\\Buffers");
  auto text = Bytes(u"abc");  // 8 bytes with the terminator
  ASSERT_EQ(RegSetValueExW(k, u"Name", 0, REG_SZ, text.data(), 8), ERROR_SUCCESS);
  // A null name stores the default value; the last case below reads it back through an empty name,
  // so both spellings must reach the same value.
  ASSERT_EQ(RegSetValueExW(k, nullptr, 0, REG_SZ, text.data(), 8), ERROR_SUCCESS);

  struct Case {
    const char16_t* name;
    bool withData;
    bool withSize;
    DWORD size;
    LSTATUS expected;
    DWORD sizeAfter;
  } cases[] = {
      {u"Name", false, true, 0, ERROR_SUCCESS, 8},            // size only
      {u"Name", true, true, 4, ERROR_MORE_DATA, 8},           // too small: the size needed
      {u"Name", true, true, 8, ERROR_SUCCESS, 8},             // exact
      {u"Name", true, true, 100, ERROR_SUCCESS, 8},           // larger
      {u"Name", true, false, 0, ERROR_INVALID_PARAMETER, 0},  // data without a size
      {u"NAME", true, true, 100, ERROR_SUCCESS, 8},           // names ignore case
      {u"Missing", true, true, 100, ERROR_FILE_NOT_FOUND, 100},
      {u"", true, true, 100, ERROR_SUCCESS, 8},               // the default value
  };
  for (const auto& c : cases) {
    BYTE buf[100];
    // Fills the buffer with a byte that the stored text does not contain, so that a write into it
    // on ERROR_MORE_DATA would show.
    std::fill(std::begin(buf), std::end(buf), 0xEE);
    DWORD size = c.size;
    DWORD type = 0;
    LSTATUS st = RegQueryValueExW(k, c.name, nullptr, &type, c.withData ? buf : nullptr, c.withSize ? &size : nullptr);
    SCOPED_TRACE(zek::Utf16ToUtf8(c.name) + " size " + std::to_string(c.size));
    EXPECT_EQ(st, c.expected);
    // The size is checked after failures too: a buffer that is too small gets the 8 bytes needed,
    // while a missing value leaves the 100 passed in as it was.
    if (c.withSize) {
      EXPECT_EQ(size, c.sizeAfter);
    }
    if (st == ERROR_SUCCESS) {
      EXPECT_EQ(type, REG_SZ);
    }
    if (st == ERROR_SUCCESS && c.withData) {
      EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buf)), u"abc");
    }
    if (st == ERROR_MORE_DATA) {
      EXPECT_EQ(buf[0], 0xEE) << "nothing is written on ERROR_MORE_DATA";
    }
  }
  EXPECT_EQ(RegQueryValueExW(nullptr, u"Name", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegDeleteValueW(k, u"name"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(k, u"name"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  // Closing twice must be noticed and answered with an error, which means a closed handle has to
  // stay recognisable as closed.
  EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, KeysMatchWithoutCaseAndKeepTheirCase) {
  SetString(HKEY_CURRENT_USER, u"Software\\MyCompany\\Viewer", u"Mode", u"x");
  HKEY k = nullptr;
  DWORD disposition = 0;
  // Asks for the same key in another case. It must be found, not made a second time, and the
  // listing below must still show the spelling of its first creation.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\mycompany\\VIEWER", 0, nullptr, 0, KEY_READ, nullptr, &k,
                            &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(k);
  // A single backslash at the end of a path is accepted. An empty name in the middle, as in the
  // double backslash further down, is refused as a bad path.
  EXPECT_EQ(GetString(HKEY_CURRENT_USER, u"software\\MYCOMPANY\\viewer\\", u"MODE"), u"x");
  EXPECT_EQ(SubKeys(HKEY_CURRENT_USER, u"software"), std::vector<std::u16string>{u"MyCompany"});
  // Subkeys list in case-folded order, whatever order they were made in.
  SetString(HKEY_CURRENT_USER, u"Software\\alpha", u"", u"");
  SetString(HKEY_CURRENT_USER, u"Software\\Zulu", u"", u"");
  // Comparing plain code units would give MyCompany, Zulu, alpha, since capitals come before small
  // letters; folding the case first puts alpha in front.
  EXPECT_EQ(SubKeys(HKEY_CURRENT_USER, u"Software"), (std::vector<std::u16string>{u"alpha", u"MyCompany", u"Zulu"}));
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\\\alpha", 0, KEY_READ, &k), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Nope", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  // k still held the handle closed above when these opens were made, so null here shows that a
  // failed open clears the caller's variable.
  EXPECT_EQ(k, nullptr);
}

TEST_F(RegistryTest, EveryTypeSurvivesTheFileExactly) {
  // Gathers the characters a quoted text line can lose: quotes, backslashes, control characters,
  // the percent sign used for escapes, and a space at the end. It serves below both as a value and
  // as a value's name.
  std::u16string odd = u"quote\" back\\ tab\t nl\n pct% ";
  odd += char16_t(0xD800);  // a lone surrogate
  odd += u"\u00e9\U0001F600";
  // Data need not fit its type: a string without terminator or of one byte, a DWORD of two bytes
  // and a list with an empty string inside must come back byte for byte. For "multi", the 8
  // characters one\0two\0 get one more zero from Bytes, which makes the double zero that ends a
  // list.
  struct Case {
    std::u16string name;
    DWORD type;
    std::vector<BYTE> data;
  } cases[] = {
      {u"", REG_SZ, Bytes(u"default")},
      {u"sz", REG_SZ, Bytes(odd)},
      {u"unterminated", REG_SZ, Bytes(u"ab", false)},
      {u"odd length", REG_SZ, {0x41}},
      {u"expand", REG_EXPAND_SZ, Bytes(u"%HOME%\\x")},
      {u"multi", REG_MULTI_SZ, Bytes(std::u16string(u"one\0two\0", 8))},
      {u"empty multi", REG_MULTI_SZ, Bytes(u"")},
      {u"odd multi", REG_MULTI_SZ, Bytes(std::u16string(u"a\0\0b\0", 5))},
      {u"dword", REG_DWORD, {0x2A, 0, 0, 0x80}},
      {u"short dword", REG_DWORD, {1, 2}},
      {u"binary", REG_BINARY, {0, 0xFF, 0x10}},
      {u"empty binary", REG_BINARY, {}},
      {u"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {odd, REG_SZ, Bytes(u"odd name")},
  };
  // The name holds what looks like an escape. The percent sign itself is written as %0025, so
  // "%41" must stand in the file as "%002541" and read back as three characters, not as a decoded
  // one.
  std::u16string keyName = u"Software\\Odd %41 [key]\u00e9";
  HKEY k = Create(HKEY_LOCAL_MACHINE, keyName.c_str());
  for (const auto& c : cases)
    ASSERT_EQ(RegSetValueExW(k, c.name.c_str(), 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())),
              ERROR_SUCCESS);
  RegCloseKey(k);

  zek::RegistryResetForTesting();  // read everything back from the file
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD index = 0;
  // The index runs along with the cases, so this also checks that values come back from the file
  // in the order in which they were set, the default value first.
  for (const auto& c : cases) {
    char16_t name[64];
    DWORD cch = 64, type = 0;
    BYTE data[64];
    DWORD cb = sizeof data;
    ASSERT_EQ(RegEnumValueW(k, index++, name, &cch, nullptr, &type, data, &cb), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, cch), c.name);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(std::vector<BYTE>(data, data + cb), c.data) << zek::Utf16ToUtf8(c.name);
  }
  char16_t name[64];
  DWORD cch = 64;
  EXPECT_EQ(RegEnumValueW(k, index, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  // Index 2 is "unterminated", 12 characters long, so a buffer of 3 is too small for the name.
  cch = 3;
  EXPECT_EQ(RegEnumValueW(k, 2, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  RegCloseKey(k);

  // Fixes the file format as well as the round trip. The DWORD bytes 2A 00 00 80 are little-endian
  // and appear as 8000002a; a type without a word of its own shows its number in decimal, 11 for
  // REG_QWORD. These are searches for part of the text, so the qword line checks just its first
  // three bytes.
  std::string text = HiveText("machine.reg");
  for (const char* line : {"@=sz:\"default\"", "\"expand\"=expand:\"%HOME%\\\\x\"", "\"multi\"=multi:\"one\",\"two\"",
                           "\"dword\"=dword:8000002a", "\"binary\"=hex:00,ff,10", "\"qword\"=hex(11):01,02,03",
                           "[Software\\Odd %002541 [key]\xc3\xa9]"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST_F(RegistryTest, ClassesRootMergesUserOverMachine) {
  SetString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Shared", u"", u"machine");
  SetString(HKEY_CURRENT_USER, u"Software\\Classes\\Shared", u"", u"user");
  SetString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\MachineOnly", u"", u"m");
  SetString(HKEY_CURRENT_USER, u"Software\\Classes\\UserOnly", u"", u"u");

  // Both hives have this key with a different default value; the user's must win. The two keys
  // after it exist in one hive each and must show through the same root.
  EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, u"Shared", nullptr), u"user");
  EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, u"machineonly", nullptr), u"m");
  EXPECT_EQ(SubKeys(HKEY_CLASSES_ROOT, nullptr),
            (std::vector<std::u16string>{u"MachineOnly", u"Shared", u"UserOnly"}));

  // Writes: a new tree goes to the machine; a key the user has takes the write.
  SetString(HKEY_CLASSES_ROOT, u"NewClass\\CLSID", u"", u"new");
  SetString(HKEY_CLASSES_ROOT, u"UserOnly\\Sub", u"", u"u2");
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\NewClass\\CLSID", nullptr), u"new");
  EXPECT_EQ(GetString(HKEY_CURRENT_USER, u"Software\\Classes\\UserOnly\\Sub", nullptr), u"u2");
  // Per-user registration sends every write to the user hive.
  zek::SetPerUserClassesRoot(true);
  // The machine has this key and the user does not, so only the switch can send this write to the
  // user hive. The two checks below look into both hives directly to prove where it went.
  SetString(HKEY_CLASSES_ROOT, u"MachineOnly", u"Extra", u"mine");
  EXPECT_EQ(GetString(HKEY_CURRENT_USER, u"Software\\Classes\\MachineOnly", u"Extra"), u"mine");
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\MachineOnly", u"Extra"), u"<error 2>");
  // Removes the user's copy, which the write above created. The name can still be read afterwards
  // because the machine's key shows through again.
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"MachineOnly"), ERROR_SUCCESS);
  EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, u"MachineOnly", nullptr), u"m") << "per-user delete leaves the machine's";
  zek::SetPerUserClassesRoot(false);
  // A per-machine delete leaves the user's copy in place.
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Shared"), ERROR_SUCCESS);
  // Deleting differs from writing here: a write goes to the user's key if there is one, but this
  // delete took the machine's key although the user had one of the same name.
  EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, u"Shared", nullptr), u"user");
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Shared", nullptr), u"<error 2>");
}

TEST_F(RegistryTest, DeleteRules) {
  SetString(HKEY_CURRENT_USER, u"Software\\Tree\\A\\Leaf", u"v", u"1");
  SetString(HKEY_CURRENT_USER, u"Software\\Tree\\B", u"v", u"2");
  HKEY tree = Create(HKEY_CURRENT_USER, u"Software\\Tree");
  // Held open while the key is deleted below, to check what a handle to a deleted key answers.
  HKEY a = Create(HKEY_CURRENT_USER, u"Software\\Tree\\A");

  DWORD subkeys = 0, values = 0, maxName = 0;
  ASSERT_EQ(RegQueryInfoKeyW(tree, nullptr, nullptr, nullptr, &subkeys, &maxName, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 2u);
  EXPECT_EQ(values, 0u);
  // The longest subkey name is counted in characters without the terminator: "A" and "B" give 1.
  EXPECT_EQ(maxName, 1u);

  EXPECT_EQ(RegDeleteKeyW(tree, u"A"), ERROR_ACCESS_DENIED) << "a key with subkeys stays";
  EXPECT_EQ(RegDeleteKeyW(tree, u"A\\Leaf"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(tree, u"A\\Leaf"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(tree, u"a"), ERROR_SUCCESS);
  char16_t name[8];
  DWORD cch = 8;
  // The handle stays valid but its key is gone, so the answer is ERROR_KEY_DELETED rather than
  // ERROR_INVALID_HANDLE, and the handle must still be closed.
  EXPECT_EQ(RegEnumKeyExW(a, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  RegCloseKey(a);

  SetString(HKEY_CURRENT_USER, u"Software\\Tree\\B\\C\\D", u"v", u"3");
  ASSERT_EQ(RegSetValueExW(tree, u"kept?", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(tree, nullptr), ERROR_SUCCESS) << "empties the key itself";
  EXPECT_TRUE(SubKeys(HKEY_CURRENT_USER, u"Software\\Tree").empty());
  // An empty subkey list alone would not show that the key survived, as SubKeys gives the same for
  // a missing key. The answer "no such value", not ERROR_KEY_DELETED, shows that tree is still a
  // live key that lost its contents.
  EXPECT_EQ(RegQueryValueExW(tree, u"kept?", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  // An empty name means the key of the handle itself. It can go now because its subkeys were
  // removed just before.
  EXPECT_EQ(RegDeleteKeyW(tree, u""), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Tree"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(tree);
}

// Keys that the system reads and that its installation or tests write.
TEST_F(RegistryTest, KeysTheSystemReads) {
  SetString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\Interface\\{2CF9C2CC-62EC-4B7A-88AA-BE6CA3449346}", nullptr,
            u"IZekFenwith");
  SetString(HKEY_CURRENT_USER, u"Software\\Classes\\Fenwith.ZekFenwith", nullptr, u"ZekFenwith Class");
  SetString(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", u"DefaultUserName",
            u"radiologist");

  HKEY k = nullptr;
  // The identifier is written in small letters here and in capitals above; lookups must match it
  // all the same.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\Interface\\{2cf9c2cc-62ec-4b7a-88aa-be6ca3449346}",
                          0, KEY_QUERY_VALUE, &k),
            ERROR_SUCCESS);
  char16_t buf[450] = {};
  DWORD cb = (450 - 1) * 2;  // leaves room for the terminator, as the description reader does
  EXPECT_EQ(RegQueryValueExW(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(buf), u"IZekFenwith");
  RegCloseKey(k);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Classes\\Fenwith.ZekFenwith", 0, KEY_READ, &k),
            ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, u"Fenwith.ZekFenwith", nullptr), u"ZekFenwith Class");
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", 0,
                          KEY_READ, &k),
            ERROR_SUCCESS);
  char16_t user[260] = {};
  DWORD type = 0;
  cb = 520;
  EXPECT_EQ(RegQueryValueExW(k, u"DefaultUserName", nullptr, &type, reinterpret_cast<BYTE*>(user), &cb),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::u16string(user), u"radiologist");
  RegCloseKey(k);
}

TEST_F(RegistryTest, DamagedHiveIsReportedAndNotOverwritten) {
  SetString(HKEY_LOCAL_MACHINE, u"Software\\Good", u"v", u"1");
  const std::string garbage = "[Software\\Good]\n\"v\"=sz:\"unterminated\n";
  // The stream is a temporary, closed at the end of this statement, so the whole text is in the
  // file before the reset and the next load.
  std::ofstream(dir_.path() + "/machine.reg") << garbage;
  zek::RegistryResetForTesting();
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, u"Software\\Good", u"v"), u"<error 1015>");
  HKEY k = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Other", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            ERROR_REGISTRY_CORRUPT);
  // The refused create must leave the damaged file as it is, byte for byte, so that its contents
  // can still be rescued.
  EXPECT_EQ(HiveText("machine.reg"), garbage);
  // The user hive is a file of its own and still works.
  SetString(HKEY_CURRENT_USER, u"Software\\Fine", u"v", u"ok");
  EXPECT_EQ(GetString(HKEY_CURRENT_USER, u"Software\\Fine", u"v"), u"ok");
}

// A hive whose read fails is not the hive: served, it would answer "no such
// key" for what is there, and a write would save what was read over the file.
TEST_F(RegistryTest, AHiveThatFailsToReadIsNeitherServedNorWrittenOver) {
  for (DWORD i = 0; i < 50; ++i)
    SetDword(HKEY_CURRENT_USER, u"Software\\Probe", zek::Utf8ToUtf16("Value" + std::to_string(i)).c_str(), i);
  const std::string before = HiveText("user.reg");
  zek::RegistryResetForTesting();
  zek::testing::FailReadsOf(dir_.path() + "/user.reg", EIO);
  HKEY k = nullptr;
  // Which error comes back is left open; what matters is that the create does not succeed, since
  // success would mean it built on a hive that was not read.
  EXPECT_NE(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Probe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  if (k) RegCloseKey(k);
  // "Not found" is the one answer ruled out here, because a caller would take it to mean that the
  // key does not exist and might write its defaults.
  EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Probe", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  if (k) RegCloseKey(k);
  // Must come before the file is read again by HiveText and by the checks that follow.
  zek::testing::StopFailingCalls();
  EXPECT_EQ(HiveText("user.reg"), before);
  // There is no reset before these reads: the failed load must not have stayed behind as an empty
  // cached hive, and the values must come back as soon as the file can be read.
  for (DWORD i = 0; i < 50; ++i)
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, u"Software\\Probe", zek::Utf8ToUtf16("Value" + std::to_string(i)).c_str()), i);
}

TEST_F(RegistryTest, ProcessesWritingAtOnceKeepEachOthersKeys) {
  constexpr int kChildren = 4;
  constexpr int kKeys = 25;
  SetString(HKEY_CURRENT_USER, u"Software\\Before", u"", u"x");  // this process has a cached hive
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A failed check in the child would not reach the parent's results, so the child counts
      // failures and reports through its exit status. It leaves with _exit, which skips the exit
      // handlers and buffered output copied from the parent.
      int failures = 0;
      for (int i = 0; i < kKeys; ++i) {
        // Each child makes keys of its own, from c0k0 to c3k24, 100 in total. A writer that saved
        // an old tree over another's change would leave fewer.
        std::u16string path = zek::Utf8ToUtf16("Software\\Race\\c" + std::to_string(c) + "k" + std::to_string(i));
        HKEY k = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr))
          ++failures;
        DWORD v = static_cast<DWORD>(i);
        if (RegSetValueExW(k, u"n", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4)) ++failures;
        RegCloseKey(k);
      }
      _exit(failures == 0 ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // No reset: the cached hive must notice the other processes' writes by itself.
  EXPECT_EQ(SubKeys(HKEY_CURRENT_USER, u"Software\\Race").size(), static_cast<size_t>(kChildren * kKeys));
  // Writes from this process once more, then drops the cache. If the write had been built on the
  // tree cached before the forks, the count read back from the file would fall short.
  SetString(HKEY_CURRENT_USER, u"Software\\After", u"", u"y");
  zek::RegistryResetForTesting();
  EXPECT_EQ(SubKeys(HKEY_CURRENT_USER, u"Software\\Race").size(), static_cast<size_t>(kChildren * kKeys));
  EXPECT_EQ(GetString(HKEY_CURRENT_USER, u"Software\\Before", nullptr), u"x");
}

// A process stopped (ctrl-Z, a debugger) in the middle of a batch holds the
// store's lock: another process's writes of every kind fail after the bounded
// wait with ERROR_TIMEOUT and change nothing, in its cache or on disk; once the
// holder is gone, writes go through again.
TEST_F(RegistryTest, AWriterStoppedInsideABatchHoldsOthersOnlyForTheWait) {
  SetString(HKEY_CURRENT_USER, u"Software\\Shared", u"before", u"x");
  // One pipe tells the parent that the holder is inside its batch; the other brings back the
  // statuses the writer got. Both are made before the forks so that the children inherit them.
  int ready[2], report[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(report), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    zek::RegistryBatch batch;
    HKEY k = nullptr;
    DWORD v = 1;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                        nullptr) != ERROR_SUCCESS ||
        RegSetValueExW(k, u"held", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != ERROR_SUCCESS)
      _exit(1);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    // Stops the process while batch is still in scope, so it is neither committed nor destroyed.
    // SIGSTOP cannot be caught or ignored.
    raise(SIGSTOP);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  int status = 0;
  // The byte from the pipe arrives before the stop itself, so the parent also waits for the
  // stopped state; WUNTRACED makes waitpid return for it.
  ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder);
  ASSERT_TRUE(WIFSTOPPED(status));

  // Set before the fork so that the writer inherits the short wait.
  zek::SetRegistryWriteWaitForTesting(300);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    HKEY k = nullptr;
    DWORD v = 2;
    // The slots are, in order: open, set a value, delete a value, create a key, commit a batch,
    // and query the value that was refused. The parent expects success for the first,
    // ERROR_TIMEOUT for the next four and "not found" for the last.
    LSTATUS got[6] = {};
    got[0] = RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Shared", 0, KEY_ALL_ACCESS, &k);
    got[1] = RegSetValueExW(k, u"w", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
    got[2] = RegDeleteValueW(k, u"before");
    HKEY created = nullptr;
    got[3] = RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Shared\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                             &created, nullptr);
    {
      zek::RegistryBatch batch;
      RegSetValueExW(k, u"b", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
      // The result of the write inside the batch is ignored; the outcome of the batch is judged by
      // what Commit returns.
      got[4] = batch.Commit();
    }
    // This process's own view is unchanged too.
    DWORD cb = sizeof v;
    got[5] = RegQueryValueExW(k, u"w", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb);
    _exit(write(report[1], got, sizeof got) == static_cast<ssize_t>(sizeof got) ? 0 : 1);
  }
  zek::SetRegistryWriteWaitForTesting(0);
  // Generous, and not a measure: before the bound, the writer waited for ever.
  bool ended = false;
  // Polls up to 2000 times with 10 ms between, about 20 s, rather than waiting without limit, so
  // that a writer that hangs becomes a failed check and not a hung test run.
  for (int i = 0; i < 2000 && !ended; ++i) {
    ended = waitpid(writer, &status, WNOHANG) == writer;
    if (!ended) usleep(10000);
  }
  EXPECT_TRUE(ended) << "a stopped batch still holds another process's writes after 20 s";
  // SIGKILL also ends a stopped process. Its end releases the lock, which the write at the end of
  // this test depends on.
  kill(holder, SIGKILL);
  // Kept apart from status, which already holds the writer's result and is checked below.
  int holderStatus = 0;
  ASSERT_EQ(waitpid(holder, &holderStatus, 0), holder);
  if (!ended) {
    ASSERT_EQ(waitpid(writer, &status, 0), writer);  // let go by the holder's end
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  LSTATUS got[6] = {};
  ASSERT_EQ(read(report[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(got[0], ERROR_SUCCESS);  // reading needs no lock
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(got[i], ERROR_TIMEOUT) << "write " << i;
  EXPECT_EQ(got[5], ERROR_FILE_NOT_FOUND);
  for (int fd : {ready[0], ready[1], report[0], report[1]}) close(fd);

  // Nothing of the stopped batch nor of the refused writes reached the hive.
  EXPECT_EQ(GetString(HKEY_CURRENT_USER, u"Software\\Shared", u"before"), u"x");
  EXPECT_EQ(GetDword(HKEY_CURRENT_USER, u"Software\\Shared", u"held"), 0xFFFFFFFFu);
  EXPECT_EQ(GetDword(HKEY_CURRENT_USER, u"Software\\Shared", u"w"), 0xFFFFFFFFu);
  EXPECT_EQ(GetDword(HKEY_CURRENT_USER, u"Software\\Shared", u"b"), 0xFFFFFFFFu);
  EXPECT_TRUE(SubKeys(HKEY_CURRENT_USER, u"Software\\Shared").empty());
  SetDword(HKEY_CURRENT_USER, u"Software\\Shared", u"after", 3);
  EXPECT_EQ(GetDword(HKEY_CURRENT_USER, u"Software\\Shared", u"after"), 3u);
}

// Another process writing a DWORD twice in quick succession: the hive file keeps
// its size, may get the inode number back and, on coarse clocks, the same times.
// A reader must still see the last value every time.
TEST_F(RegistryTest, ReadersSeeQuickSameSizeWritesOfAnotherProcess) {
  constexpr DWORD kRounds = 300;
  SetDword(HKEY_CURRENT_USER, u"Software\\Quick", u"n", 0);
  // The two processes take turns through these pipes. In round r the parent reads 2r-2, lets the
  // child write 2r-1 and 2r, then must read 2r: in round 1 it sees 0, then 2. Reading 0 or 1 the
  // second time means its cache was out of date.
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c = 0;
    for (DWORD r = 1; r <= kRounds; ++r) {
      if (read(toChild[0], &c, 1) != 1) _exit(1);
      SetDword(HKEY_CURRENT_USER, u"Software\\Quick", u"n", 2 * r - 1);
      SetDword(HKEY_CURRENT_USER, u"Software\\Quick", u"n", 2 * r);
      if (write(toParent[1], &c, 1) != 1) _exit(1);
    }
    _exit(0);
  }
  DWORD stale = 0;
  char c = 0;
  for (DWORD r = 1; r <= kRounds; ++r) {
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, u"Software\\Quick", u"n"), 2 * r - 2);  // cache the current file
    ASSERT_EQ(write(toChild[1], &c, 1), 1);
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    // Counts misses instead of failing at once, so the result shows how often it happens. Whether
    // two writes look alike depends on timing, hence the many rounds.
    if (GetDword(HKEY_CURRENT_USER, u"Software\\Quick", u"n") != 2 * r) ++stale;
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(stale, 0u);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

// Windows' limit of 512 levels: deeper keys are refused when created and a hive
// file holding one is refused as damaged; a deep tree is no danger to the stack.
TEST_F(RegistryTest, KeysNestAtMost512Levels) {
  std::u16string path = u"Software";
  // "Software" is level 1 and the loop adds 511 more, so the path has exactly 512 levels and must
  // be accepted; the create after it asks for level 513.
  for (int i = 1; i < 512; ++i) path += u"\\k";
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (path + u"\\deeper").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &k, nullptr),
            ERROR_INVALID_PARAMETER);
  // Under HKEY_CLASSES_ROOT the levels of Software\Classes count too.
  std::u16string classes = u"C";
  // Gives 1 + 510 = 511 levels, which would be allowed by itself. With the two of Software\Classes
  // it comes to 513 and must be refused.
  for (int i = 1; i < 511; ++i) classes += u"\\c";
  EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, classes.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_INVALID_PARAMETER);
  zek::RegistryResetForTesting();
  EXPECT_EQ(SubKeys(HKEY_CURRENT_USER, u"Software").size(), 1u);  // the file written reads back

  // A file far deeper than that, as a damaged or hostile hive would be.
  std::string deep = "[";
  for (int i = 0; i < 300000; ++i) deep += i ? "\\d" : "d";
  deep += "]\n";
  {
    // The inner block closes the stream, so the file is complete before the reset.
    std::ofstream(std::filesystem::path(dir_.path()) / "user.reg") << deep;
  }
  zek::RegistryResetForTesting();
  // Even the first level is refused: one key that is too deep makes the whole hive count as
  // damaged.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"d", 0, KEY_READ, &k), ERROR_REGISTRY_CORRUPT);
}

// A name holding a backslash (%005C in the file) stays one name when the hive
// is written back after an unrelated change.
TEST_F(RegistryTest, AnEscapedBackslashStaysInsideItsName) {
  // The path has to be split at its real backslashes before escapes are decoded. Decoding first
  // would turn this into a key "a" with a subkey "b".
  std::ofstream(std::filesystem::path(dir_.path()) / "user.reg") << "[Software\\a%005Cb]\n\"v\"=sz:\"x\"\n";
  zek::RegistryResetForTesting();
  EXPECT_EQ(SubKeys(HKEY_CURRENT_USER, u"Software"), std::vector<std::u16string>{u"a\\b"});
  // The change touches another key, but saving it writes out the escaped name again as well; the
  // reset then makes the check read that new file.
  SetString(HKEY_CURRENT_USER, u"Software\\Other", u"", u"y");
  zek::RegistryResetForTesting();
  EXPECT_EQ(SubKeys(HKEY_CURRENT_USER, u"Software"), (std::vector<std::u16string>{u"a\\b", u"Other"}));
  EXPECT_NE(HiveText("user.reg").find("[Software\\a%005Cb]"), std::string::npos) << HiveText("user.reg");
}

// A writer killed after replacing the hive file but before counting its
// change leaves the new file under the old counter (this test puts the counter
// back to stand for that moment): the next writer must still build on the
// file, not on the tree it cached before.
TEST_F(RegistryTest, AWriterKilledBeforeCountingKeepsItsChange) {
  SetString(HKEY_CURRENT_USER, u"Software\\Mine", u"v", u"1");  // cached here
  HKEY mine = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Mine", 0, KEY_ALL_ACCESS, &mine), ERROR_SUCCESS);
  const std::string lockPath = dir_.path() + "/registry.lock";
  // The first 16 bytes of the lock file hold the change counters. They are saved before the child
  // writes and put back afterwards, so that by the counters nothing has happened.
  char counters[16] = {};
  int fd = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pread(fd, counters, sizeof counters, 0), static_cast<ssize_t>(sizeof counters));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HKEY k = nullptr;
    LSTATUS st = RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                 nullptr);
    _exit(st == ERROR_SUCCESS ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(pwrite(fd, counters, sizeof counters, 0), static_cast<ssize_t>(sizeof counters));
  close(fd);
  // Makes sure of the starting point: the child's key is in the file although the counters say
  // nothing changed.
  ASSERT_NE(HiveText("user.reg").find("[Software\\Child]"), std::string::npos);

  DWORD two = 2;
  // Writes through a handle opened before the child ran, in a process whose cached tree has no
  // Child key. Trusting the counters alone would save that tree and drop the child's key, which
  // the next search in the file would show.
  ASSERT_EQ(RegSetValueExW(mine, u"w", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4), ERROR_SUCCESS);
  RegCloseKey(mine);
  EXPECT_NE(HiveText("user.reg").find("[Software\\Child]"), std::string::npos);
  EXPECT_EQ(GetDword(HKEY_CURRENT_USER, u"Software\\Mine", u"w"), 2u);
}

// An open key lists what is there now: changes through other handles, and by
// another process, show in its next listing.
TEST_F(RegistryTest, AnOpenKeyListsTheCurrentSubkeys) {
  SetString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\b", u"", u"x");
  HKEY clsid = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &clsid), ERROR_SUCCESS);
  // Lists through the one handle that stays open during the whole test. SubKeys would open the key
  // anew and so could not show whether an old handle sees changes.
  auto list = [&] {
    std::vector<std::u16string> out;
    for (DWORD i = 0;; ++i) {
      char16_t name[256];
      DWORD cch = 256;
      if (RegEnumKeyExW(clsid, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      out.emplace_back(name, cch);
    }
    return out;
  };
  EXPECT_EQ(list(), std::vector<std::u16string>{u"b"});
  // Adds to the user's half of the merged key while the handle was opened when only the machine
  // had CLSID; both halves must appear in the next listing.
  SetString(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\a", u"", u"x");
  EXPECT_EQ(list(), (std::vector<std::u16string>{u"a", u"b"}));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HKEY k = nullptr;
    LSTATUS st = RegDeleteKeyW(HKEY_CLASSES_ROOT, u"CLSID\\b");
    if (st == ERROR_SUCCESS)
      st = RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\c", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    _exit(st == ERROR_SUCCESS ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child's deletion of b and its new key c must both show without a reset or a new open.
  EXPECT_EQ(list(), (std::vector<std::u16string>{u"a", u"c"}));
  DWORD subkeys = 0;
  EXPECT_EQ(RegQueryInfoKeyW(clsid, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // The count must agree with the merged listing above, a and c.
  EXPECT_EQ(subkeys, 2u);
  RegCloseKey(clsid);
}

}  // namespace
