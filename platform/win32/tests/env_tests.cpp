/*
 * Checks the Windows calls for environment variables, user and computer names, debug output and
 * system message texts, mostly through their return values, size rules and last error. The tests
 * share one process environment and leave their ZEK_TEST_ variables set, so each sets or removes
 * the names it depends on first. The race between a setter and readers runs in a child process,
 * which keeps its thousands of variables out of the other tests.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Environment, GetReturnRules) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"ZEK_TEST_ENV", u"abc"));
  ASSERT_TRUE(SetEnvironmentVariableW(u"ZEK_TEST_EMPTY", u""));
  ASSERT_TRUE(SetEnvironmentVariableW(u"ZEK_TEST_GONE", u"x"));
  // A null value removes the variable, whereas the empty string above keeps it set with no text.
  ASSERT_TRUE(SetEnvironmentVariableW(u"ZEK_TEST_GONE", nullptr));
  struct Case {
    const char16_t* name;
    DWORD size;
    // Units copied without the terminator when the value fits, otherwise the size needed with it:
    // "abc" gives 3 for a buffer of 4, but 4 for a buffer of 3.
    DWORD result;
    std::u16string buffer;  // what the buffer holds afterwards
    DWORD error;
  } cases[] = {
      {u"ZEK_TEST_ENV", 8, 3, u"abc", ERROR_SUCCESS},
      {u"ZEK_TEST_ENV", 4, 3, u"abc", ERROR_SUCCESS},
      {u"ZEK_TEST_ENV", 3, 4, u"zzzzzzz", ERROR_SUCCESS},  // too small: needed size, buffer untouched
      {u"ZEK_TEST_ENV", 0, 4, u"zzzzzzz", ERROR_SUCCESS},
      {u"ZEK_TEST_EMPTY", 8, 0, u"", ERROR_SUCCESS},
      {u"ZEK_TEST_GONE", 8, 0, u"zzzzzzz", ERROR_ENVVAR_NOT_FOUND},
      {u"zek_test_env", 8, 0, u"zzzzzzz", ERROR_ENVVAR_NOT_FOUND},  // names keep their case here
  };
  for (const Case& c : cases) {
    // Seven letters and a terminator, so a buffer the call left alone still reads as a whole
    // string.
    char16_t buffer[8] = u"zzzzzzz";
    // A marker that shows success resets the last error. An empty value and a missing one both
    // return 0, and only this error tells them apart.
    SetLastError(12345);
    EXPECT_EQ(GetEnvironmentVariableW(c.name, buffer, c.size), c.result) << zek::Utf16ToUtf8(c.name) << " " << c.size;
    EXPECT_EQ(std::u16string(buffer), c.buffer) << zek::Utf16ToUtf8(c.name) << " " << c.size;
    EXPECT_EQ(GetLastError(), c.error) << zek::Utf16ToUtf8(c.name) << " " << c.size;
  }
  EXPECT_EQ(GetEnvironmentVariableW(u"ZEK_TEST_ENV", nullptr, 0), 4u);
  EXPECT_FALSE(SetEnvironmentVariableW(u"A=B", u"x"));
  EXPECT_FALSE(SetEnvironmentVariableW(u"", u"x"));

  // Children started without an environment of their own inherit the change.
  ASSERT_TRUE(SetEnvironmentVariableW(u"ZEK_TEST_CODE", u"9"));
  zek::StartedProcess p;
  ASSERT_TRUE(zek::StartProcess({"/bin/sh", {"sh", "-c", "exit $ZEK_TEST_CODE"}, {}, {}}, &p));
  // The exit code is final only once the child has ended.
  WaitForSingleObject(p.process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(p.process, &code);
  EXPECT_EQ(code, 9u);
  CloseHandle(p.process);
}

TEST(Environment, ExpandReplacesSetVariablesOnly) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"ZEK_TEST_A", u"val"));
  SetEnvironmentVariableW(u"ZEK_TEST_UNSET", nullptr);
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"%ZEK_TEST_A%\\x", u"val\\x"},
      {u"%ZEK_TEST_A%%ZEK_TEST_A%", u"valval"},
      {u"%ZEK_TEST_UNSET%", u"%ZEK_TEST_UNSET%"},
      {u"100% sure", u"100% sure"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    char16_t buffer[64];
    // The count includes the terminator: val\x is 5 units, so 6 is returned, and an empty input
    // returns 1.
    EXPECT_EQ(ExpandEnvironmentStringsW(c.in.c_str(), buffer, 64), c.out.size() + 1) << zek::Utf16ToUtf8(c.in);
    EXPECT_EQ(std::u16string(buffer), c.out);
  }
  char16_t small[4] = u"zzz";
  // "val!" needs 4 units and a terminator, one more than the buffer has; the call returns 5 and
  // writes nothing.
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%ZEK_TEST_A%!", small, 4), 5u);
  EXPECT_EQ(std::u16string(small), u"zzz");
}

// The user name's size counts the terminator on success and failure alike; the computer name's
// counts it only on failure.
TEST(Environment, UserAndComputerNamesWithTheirSizeRules) {
  passwd* pw = getpwuid(geteuid());
  // A user without a passwd entry is named by the numeric id.
  std::u16string expected = pw ? zek::Utf8ToUtf16(pw->pw_name) : zek::Utf8ToUtf16(std::to_string(geteuid()));
  WCHAR name[258];
  DWORD size = 258;
  ASSERT_TRUE(GetUserNameW(name, &size));
  EXPECT_EQ(std::u16string(name), expected);
  EXPECT_EQ(size, expected.size() + 1);
  size = 1;
  EXPECT_FALSE(GetUserNameW(name, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, expected.size() + 1);

  WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1];
  size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(computer, &size));
  std::u16string c(computer);
  EXPECT_EQ(size, c.size());
  EXPECT_FALSE(c.empty());
  EXPECT_LE(c.size(), 15u);
  for (char16_t ch : c) EXPECT_FALSE((ch >= u'a' && ch <= u'z') || ch == u'.') << zek::Utf16ToUtf8(c);
  // The name was just found not to be empty, so one unit can never hold it and its terminator.
  size = 1;
  EXPECT_FALSE(GetComputerNameW(computer, &size));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, c.size() + 1);
}

TEST(DebugOutput, GoesToTheInstalledSink) {
  std::vector<std::u16string> seen;
  zek::DebugOutputSink previous = zek::SetDebugOutputSink([&](std::u16string_view t) { seen.emplace_back(t); });
  OutputDebugStringW(u"file.cpp(12):  ");
  OutputDebugStringA("narrow");
  OutputDebugStringW(nullptr);
  // The sink refers to the local vector, so it must be replaced before the test returns. The null
  // text adds no entry, hence two from three calls.
  zek::SetDebugOutputSink(previous);
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"file.cpp(12):  ", u"narrow"}));
}

// The layer reads the environment on many paths (registry location, temporary
// folder, drive type override) while another thread sets variables, which can
// move the whole environment. In a child: the environment grows a lot.
TEST(Environment, LayerReadsAreSafeAgainstASetter) {
  // A hang ends in SIGALRM and a crash in its own signal; neither is exit code 0, so both fail the
  // test.
  EXPECT_EXIT(
      {
        alarm(120);
        std::atomic<bool> done{false};
        std::vector<std::thread> readers;
        for (int i = 0; i < 2; ++i) {
          readers.emplace_back([&] {
            char16_t buf[MAX_PATH];
            while (!done) {
              GetTempPathW(MAX_PATH, buf);
              GetDriveTypeW(u"/");
              zek::RegistryResetForTesting();
              HKEY k = nullptr;
              if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &k) == ERROR_SUCCESS) RegCloseKey(k);
            }
          });
        }
        for (int i = 0; i < 3000; ++i) {
          // A new name each time adds an entry instead of replacing one, which makes the
          // environment keep growing under the readers.
          std::u16string name = u"ZEK_ENV_RACE_" + zek::Utf8ToUtf16(std::to_string(i));
          SetEnvironmentVariableW(name.c_str(), u"x");
        }
        done = true;
        for (auto& t : readers) t.join();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

#include <win32/message.h>

// A code of the form 0x8007xxxx carries a Win32 error in its low 16 bits: 0x80070057 holds 0x57,
// which is 87, so both give the same text.
TEST(FormatMessageW, SystemTexts) {
  WCHAR buf[256];
  struct {
    DWORD code;
    std::u16string text;
  } cases[] = {
      {0x80070057, u"The parameter is incorrect.\r\n"},
      {87, u"The parameter is incorrect.\r\n"},
      {0x800706BA, u"The RPC server is unavailable.\r\n"},
      {0x80004005, u"Unspecified error\r\n"},
      {0x80070070, u"There is not enough space on the disk.\r\n"},
      {0x800703F4, u"The configuration registry key could not be read.\r\n"},
      {0x800703F5, u"The configuration registry key could not be written.\r\n"},
  };
  for (const auto& c : cases) {
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, c.code, 0, buf, 256,
                             nullptr);
    // Taking exactly n units also checks the returned length: a counted terminator would make the
    // strings differ.
    EXPECT_EQ(std::u16string(buf, n), c.text) << c.code;
  }
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x12345678, 0, buf, 256, nullptr), 0u);
  EXPECT_EQ(GetLastError(), 317u);
  // The text of 87 is longer than 10 units, and the call must then return 0 instead of a shortened
  // text.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 87, 0, buf, 10, nullptr), 0u);
}
