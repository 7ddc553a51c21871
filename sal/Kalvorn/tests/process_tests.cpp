// The program: its entry run on a thread of the test (command line,
// registration, serving until idle), the trace source's name and the
// localisation tables; and the program file itself for its exit status.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Kalvorn/Registration.h>
#include <Kalvorn/Resources.h>
#include <Kalvorn/Server.h>

#include <Brennick/MediaBuilder.h>
#include <win32/clock.h>
#include <win32/text.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kalvorn_fakes.h"
#include "kalvorn_test_util.h"

namespace {

// A value under HKEY_CLASSES_ROOT, or nothing.
std::optional<std::u16string> ReadValue(const std::u16string& key, const char16_t* name) {
  // A missing key and a missing value both become nothing, so callers cannot tell them apart; a
  // value that exists but is empty is still returned.
  std::u16string v = ReadClassesRootValue(key, name);
  if (v == u"<no key>" || v == u"<no value>") return std::nullopt;
  return v;
}

// Gives each test its own registry store in a fresh folder, so registrations neither reach the
// real store nor carry over to the next test.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTestFolder("kalvorn-program");
    setenv("ZEK_REGISTRY_PATH", (root_ + "/registry").c_str(), 1);
    // The reset follows the change of the variable, here and in TearDown, so that no registry
    // state from the earlier path is kept.
    zek::RegistryResetForTesting();
  }
  void TearDown() override {
    unsetenv("ZEK_REGISTRY_PATH");
    zek::RegistryResetForTesting();
    std::filesystem::remove_all(root_);
  }
  std::string root_;
};

// A user id without a passwd entry gives an empty string.
std::u16string ProcessLogin() {
  passwd* p = getpwuid(getuid());
  return p ? zek::Utf8ToUtf16(p->pw_name) : std::u16string();
}

}  // namespace

TEST_F(Program, RegistrationCommandLines) {
  struct Case {
    const char16_t* commandLine;
    bool registered;  // the keys exist afterwards
  };
  // The order matters because the three runs share one store: the first writes the keys, the
  // second must remove them, and the third writes them again with the other switch character and
  // in lower case.
  const Case cases[] = {{u"/opt/zek/Kalvorn /RegServer", true},
                        {u"/opt/zek/Kalvorn /UNREGSERVER", false},
                        {u"/opt/zek/Kalvorn -regserver", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(zek::Utf16ToUtf8(c.commandLine));
    // The number format and the null resource instance are markers that Main must leave alone. If
    // the locale is not installed, setlocale changes nothing and the check below fails.
    std::setlocale(LC_NUMERIC, "C.UTF-8");
    _AtlModule.ExchangeResourceInstance(nullptr);
    EXPECT_EQ(_AtlModule.Main(c.commandLine), S_OK);
    // Registration changes neither the number format nor the strings.
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C.UTF-8");
    EXPECT_EQ(_AtlModule.GetResourceInstance(), nullptr);
    EXPECT_EQ(ReadValue(u"AppID\\{DE9DDAC5-75B5-4C8E-9EF0-39123661AB2D}", nullptr).has_value(),
              c.registered);
    EXPECT_EQ(ReadValue(u"VyKSal.VyKSalServer\\CLSID", nullptr).has_value(), c.registered);
  }
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_NUMERIC, "C");
}

TEST_F(Program, KeysOfEachClass) {
  std::u16string program = KalvornProgramFolder();
  for (const KalvornClassInfo& c : KalvornClasses()) {
    SCOPED_TRACE(zek::Utf16ToUtf8(c.progId));
    OLECHAR text[39] = {};
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromString(c.clsid, &clsid), S_OK);
    ASSERT_EQ(KalvornUpdateRegistry(clsid, TRUE), S_OK);
    std::u16string progId = c.progId;
    // Takes what follows the first dot: "VyKSal.VyKSalServer" has it at index 6, so the name
    // becomes "VyKSalServer Class".
    std::u16string name = progId.substr(progId.find(u'.') + 1) + u" Class";
    std::u16string key = std::u16string(u"CLSID\\") + c.clsid;
    EXPECT_EQ(ReadValue(progId.c_str(), nullptr), name);
    EXPECT_EQ(ReadValue((progId + u"\\CurVer").c_str(), nullptr), progId + u".1");
    EXPECT_EQ(ReadValue((progId + u".1\\CLSID").c_str(), nullptr), std::u16string(c.clsid));
    EXPECT_EQ(ReadValue(key.c_str(), nullptr), name);
    EXPECT_EQ(ReadValue((key + u"\\ProgID").c_str(), nullptr), progId + u".1");
    EXPECT_EQ(ReadValue((key + u"\\TypeLib").c_str(), nullptr), std::u16string(c.typeLib));
    bool local = c.kind == KalvornServerKind::Local;
    std::u16string serverKey = key + (local ? u"\\LocalServer32" : u"\\InprocServer32");
    auto server = ReadValue(serverKey.c_str(), nullptr);
    ASSERT_TRUE(server.has_value());
    // rfind with start position 0 can match only at the beginning, so this asks whether the server
    // path starts with the program's folder.
    EXPECT_EQ(server->rfind(program, 0), 0u);
    // Only in-process classes carry a threading model; for a local server the value must be
    // absent, not just empty.
    EXPECT_EQ(ReadValue(serverKey.c_str(), u"ThreadingModel"),
              local ? std::nullopt : std::optional<std::u16string>(u"Free"));
    EXPECT_EQ(ReadValue(key.c_str(), u"AppID").has_value(),
              c.kind != KalvornServerKind::InprocNoAppId);
    // Unregistering within the loop also checks that each class removes its own keys before the
    // next one is written.
    ASSERT_EQ(KalvornUpdateRegistry(clsid, FALSE), S_OK);
    EXPECT_FALSE(ReadValue(key.c_str(), nullptr).has_value());
    EXPECT_FALSE(ReadValue(progId.c_str(), nullptr).has_value());
    (void)text;
  }
}

TEST_F(Program, TraceSourceName) {
  std::u16string login = ProcessLogin();
  std::u16string otherCase = login;
  // Swaps the case of ASCII letters and keeps other characters: 'a' (97) becomes 65, 'A' (65)
  // becomes 97, and a digit gets 32 * 0 added.
  for (char16_t& c : otherCase) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : static_cast<char16_t>(c + 32 * (c >= u'A' && c <= u'Z'));
  struct Case {
    const char* name;
    std::optional<std::u16string> defaultUser;  // nothing: no value
    std::u16string expected;
  };
  // The plain name is expected when there is no default user or it equals the login exactly. The
  // comparison respects case, so a login that differs only in case is appended like a stranger's.
  const Case cases[] = {{"no value", std::nullopt, u"Kalvorn"},
                        {"the same user", login, u"Kalvorn"},
                        {"other case", otherCase, u"Kalvorn" + login},
                        {"another user", u"someone-else", u"Kalvorn" + login}};
  const char16_t* winlogon = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the value left by the previous round; without this a case with no value would read
    // the old one.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, winlogon);
    if (c.defaultUser) {
      HKEY h = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, winlogon, 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr),
                ERROR_SUCCESS);
      // The size is in bytes and includes the terminator: a four-letter name takes (4 + 1) * 2 =
      // 10.
      RegSetValueExW(h, u"DefaultUserName", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.defaultUser->c_str()),
                     static_cast<DWORD>((c.defaultUser->size() + 1) * 2));
      RegCloseKey(h);
    }
    EXPECT_EQ(KalvornTraceSourceName(), c.expected);
  }
}

TEST(Localisation, LanguageCodes) {
  TraceCapture traces;
  struct Case {
    const char16_t* folder;  // null: no string
    bool loads;
    bool traced;
  };
  // There are three outcomes: ENU loads in either case; DEU is a well-formed code without a table
  // and fails silently; whatever is not exactly three letters, paths included, fails with a trace
  // line.
  const Case cases[] = {{nullptr, false, true},       {u"", false, true},         {u"ENU", true, false},
                        {u"enu", true, false},         {u"DEU", false, false},     {u"C:\\Lang\\DEU", false, true},
                        {u"../ENU", false, true},      {u"/tmp/ENU", false, true}, {u"EN", false, true},
                        {u"ENUX", false, true},        {u"E1U", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder ? zek::Utf16ToUtf8(c.folder) : std::string("(null)"));
    Traces().Clear();
    KalvornResourceInstance table = LoadResourceDll(c.folder ? SysAllocString(c.folder) : nullptr);
    EXPECT_EQ(table != nullptr, c.loads);
    // Compares the whole list, so a second line or a different one counts as not traced.
    EXPECT_EQ(traces.Lines() == std::vector<std::string>{"CVyKSalServer::LoadResourceDll: Failed to load the resource dll."},
              c.traced);
  }
  // One load is published whole; a null table changes nothing.
  LoadResourceStrings(LoadResourceDll(SysAllocString(u"ENU")));
  auto strings = KalvornStrings();
  EXPECT_EQ(strings->authFailedText, u"Authentication failed.");
  EXPECT_EQ(strings->notSalUserFormat, u"%s is not a SAL user.");
  LoadResourceStrings(nullptr);
  EXPECT_EQ(KalvornStrings(), strings);
}

TEST_F(Program, ServesUntilIdleThenEnds) {
  media::Medium m;
  media::Study a;
  a.id = 3;
  m.studies = {a};
  m.session = media::Session{};
  ASSERT_TRUE(RegisterDiscServers(root_, m));

  struct Case {
    const char16_t* commandLine;
    bool english;  // the English table loaded
  };
  // "regserver" inside another word skips the language too, and then serves.
  const Case cases[] = {{u"/opt/zek/Kalvorn -Embedding", true}, {u"/opt/zek/Kalvorn -Embedding -noregserverhere", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(zek::Utf16ToUtf8(c.commandLine));
    // Both are cleared in each round, otherwise the second case would find the English table left
    // by the first.
    _AtlModule.ExchangeResourceInstance(nullptr);
    LoadResourceStrings(std::make_shared<const zek::StringTable>(*zek::StringTable::Parse("")));
    // Time moves only when the test advances it, so the time-outs expire at chosen points. The
    // clock is declared before the thread and outlives it, because the thread is joined within the
    // round.
    zek::ManualClock clock;
    zek::ScopedClock useClock(clock);
    // -2 stands for "Main has not returned"; it is checked again during the final pause.
    std::atomic<int> exitCode{-2};
    std::thread program([&] { exitCode = _AtlModule.Main(c.commandLine); });
    CComPtr<IUnknown> classObject;
    // The program thread registers its class objects at its own pace, so the test polls until one
    // can be had.
    while (CoGetClassObject(CLSID_VyKSalServer, CLSCTX_LOCAL_SERVER, nullptr, IID_IUnknown,
                            reinterpret_cast<void**>(&classObject)) != S_OK)
      std::this_thread::yield();
    // Dropped at once so that the probe does not count as a client; the pointer must also be empty
    // before its address is passed again below.
    classObject.Release();
    EXPECT_EQ(clock.TimedWaiters(), 0u);  // nobody came yet: the monitor waits without a limit

    {
      CComPtr<IVyKSalServer> server;
      ASSERT_EQ(server.CoCreateInstance(CLSID_VyKSalServer, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
      ASSERT_NE(SalServer(), nullptr);
      EXPECT_EQ(_AtlModule.GetResourceInstance() != nullptr, c.english);
      EXPECT_EQ(KalvornStrings()->authFailedCaption, c.english ? u"Authentication Failed" : u"");
      CVyKStudyAuto* record = nullptr;
      KalvornRecordHandle<CVyKStudyAuto> handle;
      bool notFound = true;
      // Finding study 3 shows that the server reads the disc registered above. The handle is
      // declared after the server pointer and is therefore released before it.
      EXPECT_EQ(SalServer()->GetStudyRecordWithId(3, false, &notFound, &record, &handle), S_OK);
    }
    // The last client gone: after the idle time-out the loop ends, the class
    // objects are revoked, the pause passes and the server's final release runs
    // on the program's thread before the entry returns.
    clock.WaitForTimedWaiters(1);
    // Advancing is right only once the program waits: a wait that began after the jump would count
    // from the new time and not expire.
    clock.Advance(5000);
    while (CoGetClassObject(CLSID_VyKSalServer, CLSCTX_LOCAL_SERVER, nullptr, IID_IUnknown,
                            reinterpret_cast<void**>(&classObject)) == S_OK) {
      classObject.Release();
      std::this_thread::yield();
    }
    clock.WaitForTimedWaiters(1);  // the pause after the class objects are revoked
    // The class objects are gone but Main is still in its pause, so the exit code must not have
    // changed yet.
    EXPECT_EQ(exitCode.load(), -2);
    clock.Advance(1000);
    program.join();
    EXPECT_EQ(exitCode.load(), S_OK);
    // Read after the join, so the server's release is known to be complete and not just under way.
    EXPECT_EQ(SalServer(), nullptr);
  }
  unsetenv("ZEK_HOOK_DATA_PATH");
}

TEST_F(Program, ProgramFileExitStatus) {
  std::string program = zek::Utf16ToUtf8(KalvornProgramFolder()) + "/Kalvorn";
  auto run = [&](const std::string& registry, const char* argument) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("ZEK_REGISTRY_PATH", registry.c_str(), 1);
      execl(program.c_str(), program.c_str(), argument, static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit ends the child without running the exit handlers copied
      // from the test process, and 99 sets this apart from the expected 0.
      _exit(99);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and gives -1, which matches none of the
    // expected values.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run(root_ + "/registry", "--help"), 0);
  {
    // Started by hand with no argument: one line says what it is, then it serves.
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(err[1], 2);
      close(err[0]);
      setenv("ZEK_REGISTRY_PATH", (root_ + "/registry").c_str(), 1);
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(99);
    }
    // The parent must close its copy of the write end, or read would never report the end of the
    // pipe if the child died without writing a line.
    close(err[1]);
    std::string line;
    // Reading one byte at a time lets the loop stop right at the newline; waiting for more would
    // block, since the child goes on running.
    char c = 0;
    while (line.find('\n') == std::string::npos && read(err[0], &c, 1) == 1) line += c;
    close(err[0]);
    EXPECT_EQ(line,
              "Kalvorn: the SAL server is a COM local server, started by its clients through COM; it now serves "
              "until idle after its last client (Kalvorn --help)\n");
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);  // still serving
    // The program would go on serving, so it is killed; the waitpid after it collects the child
    // and leaves no zombie.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(run(root_ + "/registry", "/RegServer"), 0);
  EXPECT_EQ(ReadValue(u"VyKSal.VyKSalAsyncNotification\\CLSID", nullptr),
            std::u16string(u"{6C0D8920-0F96-4C4E-A6EE-D87C7501D859}"));
  // A registry store that cannot be written: a failure, and a non-zero status.
  std::ofstream(root_ + "/not-a-folder") << "x";
  int status = run(root_ + "/not-a-folder", "/RegServer");
  // Only the low eight bits of an exit value reach the parent, so a failure code passed on
  // unchanged could read as 0: 0x80070000 would. The lower bound also rules out the -1 for a
  // signal.
  EXPECT_GT(status, 0);
  EXPECT_LT(status, 128);
}
