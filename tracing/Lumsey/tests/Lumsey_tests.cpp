#include <Lumsey/Lumsey.h>

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <win32/text.h>
#include <win32/env.h>
#include <win32/sharedlog.h>
#include <sstream>

#include "../../../platform/win32/tests/support/full_file_system.h"
#include <failing_calls.h>

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    old_ = zek::GetEnvironmentString(name);
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

const std::string kOpenHeaderTail = ", at date\\time: 1\\1\\2020 0:0:0.\r\n";

class LumseyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lumsey-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    logs_ = root_ / "logs";
    fs::create_directory(logs_);
    fs::create_directory(root_ / "registry");
    registry_.emplace("ZEK_REGISTRY_PATH", (root_ / "registry").c_str());
    logPath_.emplace("ZEK_LOG_PATH", logs_.c_str());
    RegistryResetForTesting();
    // 2020-01-01 00:00:00.000 in UTC gives fixed header dates.
    tz_.emplace("TZ", "UTC");
    ::tzset();
  }
  void TearDown() override {
    logPath_.reset();
    registry_.reset();
    RegistryResetForTesting();
    tz_.reset();
    ::tzset();
    fs::remove_all(root_);
  }

  static void RegistryResetForTesting() { zek::RegistryResetForTesting(); }

  std::string Log(const char* name = "Kalvorn.log") { return ReadFile(logs_ / name); }
  std::string OpenHeader(const char* name = "Kalvorn.log") {
    return "*** Open Trace File " + (logs_ / name).string() + " without Append option" + kOpenHeaderTail;
  }

  zek::ManualClock clock_;
  zek::ScopedClock useClock_{clock_};
  fs::path root_, logs_;
  std::optional<ScopedEnv> registry_, logPath_, tz_;
};

SYSTEMTIME Time(WORD h, WORD m, WORD s, WORD ms) {
  SYSTEMTIME t{};
  t.wYear = 2020;
  t.wMonth = 1;
  t.wDay = 1;
  t.wHour = h;
  t.wMinute = m;
  t.wSecond = s;
  t.wMilliseconds = ms;
  return t;
}

TEST_F(LumseyTest, LineLayoutFollowsFieldMaskAndCategory) {
  struct Case {
    int mask;
    bool withTime, withThread;
    int category;
    const char16_t* message;
    const char* line;
  } cases[] = {
      {46, true, true, eCatError, u"first", "09:05:07:042 |   17 | Error   | first\r\n"},
      {46, true, true, eCatWarning, u"w", "09:05:07:042 |   17 | Warning | w\r\n"},
      {46, true, true, eCatEvent, u"e", "09:05:07:042 |   17 | Event   | e\r\n"},
      {46, true, true, eCatService, u"s", "09:05:07:042 |   17 | Service | s\r\n"},
      {46, true, true, eCatVerbose, u"v", "09:05:07:042 |   17 | Verbose | v\r\n"},
      {46, true, true, 3, u"three", "09:05:07:042 |   17 | Unknown | three\r\n"},
      {46, false, false, eCatError, u"none given", "             |      | Error   | none given\r\n"},
      {0x20, true, true, eCatService, u"cat only", "             |      | Service | cat only\r\n"},
      {2, true, true, eCatService, u"time only", "09:05:07:042 |      |         | time only\r\n"},
      {8, true, true, eCatService, u"thread only", "             |   17 |         | thread only\r\n"},
      {46, true, true, eCatEvent, nullptr, "09:05:07:042 |   17 | Event   | \r\n"},
      {46, true, true, eCatEvent, u"Gr\u00fc\u00dfe \u00e9t\u00e9", "09:05:07:042 |   17 | Event   | Gr\xc3\xbc\xc3\x9f" "e \xc3\xa9t\xc3\xa9\r\n"},
  };
  int open = 1;
  CLumsey file(u"Kalvorn", open);
  ASSERT_EQ(open, 1);
  std::string expected = OpenHeader();
  for (const Case& c : cases) {
    TRACEFILE_CONFIG config{};
    ASSERT_EQ(file.SetTraceFileConfiguration(c.mask, nullptr, config), 1);
    SYSTEMTIME t = Time(9, 5, 7, 42);
    DWORD tid = 17, pid = 99;
    ASSERT_EQ(file.Trace(u"ignored", c.withTime ? &t : nullptr, &pid, c.withThread ? &tid : nullptr, nullptr,
                         FENWITH_TRCAT(c.category), c.message),
              1);
    expected += c.line;
  }
  EXPECT_EQ(Log(), expected);
}

// The thread column is "%4d" of the id taken as a signed int, however wide.
TEST_F(LumseyTest, ThreadIdColumnIsPrintfsFourWideInt) {
  const DWORD ids[] = {0, 7, 42, 999, 9999, 10000, 123456, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFC18};
  int open = 1;
  CLumsey file(u"Kalvorn", open);
  ASSERT_EQ(open, 1);
  TRACEFILE_CONFIG config{};
  ASSERT_EQ(file.SetTraceFileConfiguration(8, nullptr, config), 1);
  std::string expected = OpenHeader();
  for (DWORD id : ids) {
    DWORD tid = id;
    ASSERT_EQ(file.Trace(nullptr, nullptr, nullptr, &tid, nullptr, eCatEvent, u"t"), 1);
    char column[16];
    std::snprintf(column, sizeof column, "%4d", int(id));
    expected += std::string(12, ' ') + " | " + column + " |         | t\r\n";
  }
  EXPECT_EQ(Log(), expected);
}

// The message's UTF-8 is the platform conversion's, byte for byte, whatever the
// text's alignment, length and place of its first character beyond ASCII.
TEST_F(LumseyTest, MessageBytesAtEveryAlignmentAndLength) {
  const char16_t specials[] = {0x7F, 0x80, 0xFF, 0x100, 0x7FF, 0x800, 0xD800, 0xDC00, 0xFFFF};
  int open = 1;
  CLumsey file(u"Kalvorn", open);
  ASSERT_EQ(open, 1);
  TRACEFILE_CONFIG config{};
  ASSERT_EQ(file.SetTraceFileConfiguration(0x20, nullptr, config), 1);
  std::string expected = OpenHeader();
  alignas(16) char16_t buffer[48];
  for (size_t shift = 0; shift < 8; ++shift) {
    for (size_t length = 0; length < 20; ++length) {
      for (size_t at = 0; at <= length; ++at) {  // at == length: ASCII only
        for (char16_t special : specials) {
          std::u16string text;
          for (size_t i = 0; i < length; ++i) text += i == at ? special : char16_t(u'a' + i);
          std::copy(text.begin(), text.end(), buffer + shift);
          buffer[shift + length] = 0;
          for (size_t i = shift + length + 1; i < 48; ++i) buffer[i] = u'z';  // what lies past the end
          ASSERT_EQ(file.Trace(nullptr, nullptr, nullptr, nullptr, nullptr, eCatEvent, buffer + shift), 1);
          expected += "             |      | Event   | " + zek::Utf16ToUtf8(text) + "\r\n";
          if (at == length) break;
        }
      }
    }
  }
  EXPECT_EQ(Log(), expected);
}

TEST_F(LumseyTest, HeadersWithAndWithoutAppend) {
  WriteFile(logs_ / "Kalvorn.log", "old line\r\n");
  {
    int open = 0;
    CLumsey file(u"Kalvorn", open);
    TRACEFILE_CONFIG append{0, 1, 0, 0};
    ASSERT_EQ(file.SetTraceFileConfiguration(0, const_cast<WCHAR*>(u"Kalvorn"), append), 1);
    file.Trace(nullptr, nullptr, nullptr, nullptr, nullptr, eCatEvent, u"more");
  }
  const std::string appended = "old line\r\n\r\n*** Open Trace File " + (logs_ / "Kalvorn.log").string() +
                               " with Append option" + kOpenHeaderTail + "             |      | Event   | more\r\n";
  EXPECT_EQ(Log(), appended);
  EXPECT_FALSE(fs::exists(logs_ / "Kalvorn.bk1"));

  // Without append the previous file becomes the newest backup.
  int open = 1;
  CLumsey file(u"Kalvorn", open);
  ASSERT_EQ(open, 1);
  EXPECT_EQ(Log(), OpenHeader());
  EXPECT_EQ(ReadFile(logs_ / "Kalvorn.bk1"), appended);
  struct stat st{};
  ASSERT_EQ(::stat((logs_ / "Kalvorn.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LumseyTest, RolloverExactlyPastTheMaximumSize) {
  const std::string header = OpenHeader();
  const std::string line = "             |      | Event   | 0123456789\r\n";
  const std::string rollover =
      "*** Previous file exceeded maximum allowed size. File Rollover, at date\\time: 1\\1\\2020 0:0:0.\r\n";
  for (int slack : {0, -1}) {
    SCOPED_TRACE(slack);
    for (auto& entry : fs::directory_iterator(logs_)) fs::remove(entry.path());
    int open = 1;
    CLumsey file(u"Kalvorn", open);
    TRACEFILE_CONFIG config{int(header.size() + line.size()) + slack, 0, 0, 0};
    file.SetTraceFileConfiguration(0, nullptr, config);
    ASSERT_EQ(file.Trace(nullptr, nullptr, nullptr, nullptr, nullptr, eCatEvent, u"0123456789"), 1);
    if (slack == 0) {
      // Exactly the maximum size: no rollover yet; the next line rolls over.
      EXPECT_EQ(Log(), header + line);
      ASSERT_EQ(file.Trace(nullptr, nullptr, nullptr, nullptr, nullptr, eCatEvent, u"0123456789"), 1);
      EXPECT_EQ(ReadFile(logs_ / "Kalvorn.bk1"), header + line);
    } else {
      EXPECT_EQ(ReadFile(logs_ / "Kalvorn.bk1"), header);
    }
    EXPECT_EQ(Log(), header + rollover + line);
  }
}

TEST_F(LumseyTest, BackupsRenumberAndPrune) {
  for (int n = 1; n <= 3; ++n) WriteFile(logs_ / ("Kalvorn.bk" + std::to_string(n)), "backup " + std::to_string(n));
  WriteFile(logs_ / "Kalvorn.log", "current");
  {
    int open = 0;
    CLumsey file(u"Kalvorn", open);
    TRACEFILE_CONFIG config{0, 0, 0, 3};
    ASSERT_EQ(file.SetTraceFileConfiguration(0, const_cast<WCHAR*>(u"Kalvorn"), config), 1);
  }
  EXPECT_EQ(ReadFile(logs_ / "Kalvorn.bk1"), "current");
  EXPECT_EQ(ReadFile(logs_ / "Kalvorn.bk2"), "backup 1");
  EXPECT_EQ(ReadFile(logs_ / "Kalvorn.bk3"), "backup 2");
  EXPECT_FALSE(fs::exists(logs_ / "Kalvorn.bk4"));

  // Lowering the maximum on an open file deletes the backups above it.
  for (int n = 4; n <= 8; ++n) WriteFile(logs_ / ("Kalvorn.bk" + std::to_string(n)), "x");
  int open = 0;
  CLumsey file(u"Kalvorn", open);
  TRACEFILE_CONFIG append{0, 1, 0, 0};
  ASSERT_EQ(file.SetTraceFileConfiguration(0, const_cast<WCHAR*>(u"Kalvorn"), append), 1);
  TRACEFILE_CONFIG five{0, 1, 0, 5};
  ASSERT_EQ(file.SetTraceFileConfiguration(0, nullptr, five), 1);
  for (int n = 1; n <= 8; ++n) EXPECT_EQ(fs::exists(logs_ / ("Kalvorn.bk" + std::to_string(n))), n <= 5) << n;
}

// Only <name>.bk<digits> are backups, numbered as they are: a stray name or a
// gap makes no backup vanish, at this rollover or the next.
TEST_F(LumseyTest, StrayNamesAndGapsLoseNoBackup) {
  WriteFile(logs_ / "Kalvorn.bk1", "b1");
  WriteFile(logs_ / "Kalvorn.bk2", "b2");
  WriteFile(logs_ / "Kalvorn.bk3.gz", "stray");
  WriteFile(logs_ / "Kalvorn.bkup", "stray too");
  WriteFile(logs_ / "Kalvorn.log", "current");
  int open = 0;
  CLumsey file(u"Kalvorn", open);
  TRACEFILE_CONFIG config{1, 0, 0, 3};  // every line rolls over
  ASSERT_EQ(file.SetTraceFileConfiguration(0, const_cast<WCHAR*>(u"Kalvorn"), config), 1);
  EXPECT_EQ(ReadFile(logs_ / "Kalvorn.bk1"), "current");
  EXPECT_EQ(ReadFile(logs_ / "Kalvorn.bk2"), "b1");
  EXPECT_EQ(ReadFile(logs_ / "Kalvorn.bk3"), "b2");
  ASSERT_EQ(file.Trace(nullptr, nullptr, nullptr, nullptr, nullptr, eCatEvent, u"next"), 1);
  EXPECT_EQ(ReadFile(logs_ / "Kalvorn.bk2"), "current");
  EXPECT_EQ(ReadFile(logs_ / "Kalvorn.bk3"), "b1");
  EXPECT_EQ(ReadFile(logs_ / "Kalvorn.bk3.gz"), "stray");
  EXPECT_EQ(ReadFile(logs_ / "Kalvorn.bkup"), "stray too");
  EXPECT_FALSE(fs::exists(logs_ / "Kalvorn.bk4"));

  // A shift that cannot be done (the oldest backup will not go) never puts
  // the current file over backup 1: the current file is continued.
  fs::create_directory(logs_ / "Gap.bk3");
  WriteFile(logs_ / "Gap.bk3" / "inside", "x");
  WriteFile(logs_ / "Gap.bk1", "g1");
  WriteFile(logs_ / "Gap.log", "kept\r\n");
  open = 0;
  CLumsey gap(u"Gap", open);
  ASSERT_EQ(gap.SetTraceFileConfiguration(0, const_cast<WCHAR*>(u"Gap"), config), 1);
  EXPECT_EQ(ReadFile(logs_ / "Gap.bk1"), "g1");
  EXPECT_EQ(Log("Gap.log").rfind("kept\r\n", 0), 0u) << Log("Gap.log");
}

// A FIFO at the log's name is refused, never waited on (after 5 s the test
// opens its other end, so that an open stuck on it still returns).
TEST_F(LumseyTest, AFifoAtTheLogsNameIsRefused) {
  const fs::path fifo = logs_ / "Piped.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done{false}, released{false};
  std::thread releaser([&] {
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done) return;
    released = true;
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (fd >= 0) ::close(fd);
  });
  int open = 0;
  CLumsey piped(u"Piped", open);
  TRACEFILE_CONFIG append{0, 1, 0, 0};
  EXPECT_EQ(piped.SetTraceFileConfiguration(0, const_cast<WCHAR*>(u"Piped"), append), 0);
  done = true;
  releaser.join();
  EXPECT_FALSE(released) << "the open waited on the FIFO";
  EXPECT_EQ(piped.Trace(nullptr, nullptr, nullptr, nullptr, nullptr, eCatError, u"lost"), 0);
}

TEST_F(LumseyTest, ConfigurationDefaultsAndLimits) {
  int open = 0;
  CLumsey file(u"Kalvorn", open);
  struct Case {
    int mask;
    TRACEFILE_CONFIG in;
    int maskOut;
    TRACEFILE_CONFIG out;
  } cases[] = {
      {0, {0, 0, 0, 0}, 46, {0x200000, 0, 0, 100}},
      {0x20, {5000, 1, 1, 500}, 0x20, {5000, 1, 1, 100}},
      {2, {1, 0, 1, 7}, 2, {1, 0, 1, 7}},
      // Below 1, a size would roll over at every line and a number of backups remove them all.
      {0, {-1, 0, 0, -1}, 46, {0x200000, 0, 0, 100}},
      {0, {INT_MIN, 0, 0, INT_MIN}, 46, {0x200000, 0, 0, 100}},
      {0, {INT_MAX, 0, 0, 1}, 46, {INT_MAX, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    file.SetTraceFileConfiguration(c.mask, const_cast<WCHAR*>(u"Kalvorn"), c.in);
    int mask = -1;
    WCHAR* name = nullptr;
    TRACEFILE_CONFIG out{};
    file.GetTraceFileConfiguration(mask, name, out);
    EXPECT_EQ(mask, c.maskOut);
    EXPECT_EQ(std::u16string(name), u"Kalvorn");
    SysFreeString(name);
    EXPECT_EQ(out.m_nMaxFileSize, c.out.m_nMaxFileSize);
    EXPECT_EQ(out.m_bAppendToFile, c.out.m_bAppendToFile);
    EXPECT_EQ(out.m_bShouldFlushLog, c.out.m_bShouldFlushLog);
    EXPECT_EQ(out.m_nMaxBackupFiles, c.out.m_nMaxBackupFiles);
  }
  // A negative number of backups removes none of them.
  for (int n = 1; n <= 5; ++n) WriteFile(logs_ / ("Kalvorn.bk" + std::to_string(n)), "backup");
  TRACEFILE_CONFIG negative{0, 1, 0, -1};
  file.SetTraceFileConfiguration(0, nullptr, negative);
  for (int n = 1; n <= 5; ++n) EXPECT_TRUE(fs::exists(logs_ / ("Kalvorn.bk" + std::to_string(n)))) << n;
}

TEST_F(LumseyTest, WithoutAFileNothingIsWritten) {
  int open = 1;
  CLumsey nameless(nullptr, open);
  EXPECT_EQ(open, 0);
  EXPECT_EQ(nameless.Trace(nullptr, nullptr, nullptr, nullptr, nullptr, eCatError, u"lost"), 0);
  TRACEFILE_CONFIG config{};
  EXPECT_EQ(nameless.SetTraceFileConfiguration(0, const_cast<WCHAR*>(u""), config), 0);
  int mask = 0;
  WCHAR* name = reinterpret_cast<WCHAR*>(1);
  nameless.GetTraceFileConfiguration(mask, name, config);
  EXPECT_EQ(name, nullptr);

  // A link planted at the file's name is not followed: appending refuses it,
  // and a fresh start moves the link itself away to the backup.
  fs::create_symlink(root_ / "elsewhere", logs_ / "Planted.log");
  open = 0;
  CLumsey planted(u"Planted", open);
  TRACEFILE_CONFIG append{0, 1, 0, 0};
  EXPECT_EQ(planted.SetTraceFileConfiguration(0, const_cast<WCHAR*>(u"Planted"), append), 0);
  EXPECT_EQ(planted.Trace(nullptr, nullptr, nullptr, nullptr, nullptr, eCatError, u"lost"), 0);
  open = 1;
  CLumsey fresh(u"Planted", open);
  EXPECT_EQ(open, 1);
  EXPECT_TRUE(fs::is_symlink(logs_ / "Planted.bk1"));
  EXPECT_FALSE(fs::is_symlink(logs_ / "Planted.log"));
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));

  // A folder that does not exist is not created for ZEK_LOG_PATH.
  ScopedEnv missing("ZEK_LOG_PATH", (root_ / "missing").c_str());
  open = 1;
  CLumsey nowhere(u"Kalvorn", open);
  EXPECT_EQ(open, 0);
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(LumseyTest, FolderRule) {
  // Trace files live on disk in the user's state folder, whatever the memory
  // folders of the session are.
  fs::path runtime = root_ / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.c_str());
  ScopedEnv tmpDir("TMPDIR", runtime.c_str());
  fs::path temp = root_ / "state";
  fs::path lowTemp = root_ / "lowstate" / "Low";
  fs::create_directories(lowTemp);
  fs::permissions(lowTemp, fs::perms::owner_all, fs::perm_options::replace);

  auto pathFor = [](const char16_t* name) {
    int open = 0;
    CLumsey file(name, open);
    return zek::Utf16ToUtf8(file.FullPath());
  };
  {
    ScopedEnv tmp("XDG_STATE_HOME", temp.c_str());
    EXPECT_EQ(pathFor(u"Kalvorn"), (logs_ / "Kalvorn.log").string());

    // Registered per user: the environment's folder is ignored.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes\\Fenwith.ZekFenwith", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(pathFor(u"Kalvorn"), (temp / "Low/KVZ/Logs/Kalvorn.log").string());
    for (const char* sub : {"", "Low", "Low/KVZ", "Low/KVZ/Logs"}) EXPECT_TRUE(zek::IsPrivateFolder(temp / sub)) << sub;
  }
  {
    ScopedEnv tmp("XDG_STATE_HOME", lowTemp.c_str());
    EXPECT_EQ(pathFor(u"Kalvorn"), (lowTemp / "KVZ/Logs/Kalvorn.log").string());
  }
  {
    // Without either, the state folder serves.
    ScopedEnv tmp("XDG_STATE_HOME", temp.c_str());
    ScopedEnv noLog("ZEK_LOG_PATH", nullptr);
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Classes\\Fenwith.ZekFenwith"), ERROR_SUCCESS);
    EXPECT_EQ(pathFor(u"50%s"), (temp / "Low/KVZ/Logs/50%s.log").string());
  }
}

}  // namespace

namespace {

// What several processes left in a log and its backups: each file's lines,
// oldest file first.
struct SharedLogFiles {
  std::vector<std::pair<std::string, std::string>> files;  // name, bytes
};

SharedLogFiles ReadLogAndBackups(const fs::path& folder) {
  std::vector<int> numbers;
  for (auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("Kalvorn.bk", 0) == 0) numbers.push_back(std::atoi(name.c_str() + 10));
  }
  std::sort(numbers.rbegin(), numbers.rend());
  SharedLogFiles out;
  for (int n : numbers) {
    const std::string name = "Kalvorn.bk" + std::to_string(n);
    out.files.emplace_back(name, ReadFile(folder / name));
  }
  out.files.emplace_back("Kalvorn.log", ReadFile(folder / "Kalvorn.log"));
  return out;
}

}  // namespace

// Processes tracing under one source name share its log: each writes 300
// lines, started together, and every line is found once, whole, in its
// writer's order, across the log and its backups; rolled-over files keep
// about their size (each writer reads the file's size again after every 1/32
// of the maximum it writes, so it passes the maximum by that and a line at most).
struct SharedLogCase {
  int processes;
  int maxSize;  // 0: the default, no rollover
  LONG append;
};

class LumseySharedLog : public LumseyTest {
 protected:
  void CheckWriters(const SharedLogCase& c);
};

TEST_F(LumseySharedLog, ProcessesAppendingToOneLogLoseNoLine) {
  for (const SharedLogCase& c : {SharedLogCase{2, 0, 1}, SharedLogCase{4, 0, 1}, SharedLogCase{2, 0, 0}}) CheckWriters(c);
}

TEST_F(LumseySharedLog, ProcessesRollingOneLogOverLoseNoLine) {
  for (const SharedLogCase& c : {SharedLogCase{2, 4096, 1}, SharedLogCase{4, 4096, 1}, SharedLogCase{4, 4096, 0}})
    CheckWriters(c);
}

void LumseySharedLog::CheckWriters(const SharedLogCase& c) {
  constexpr int kLines = 300;
  {
    SCOPED_TRACE(std::to_string(c.processes) + " processes, maximum " + std::to_string(c.maxSize) +
                 (c.append ? ", appending" : ", not appending"));
    for (auto& entry : fs::directory_iterator(logs_)) fs::remove(entry.path());
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < c.processes; ++p) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char byte;
        if (::read(go[0], &byte, 1) != 0) _exit(2);  // all start when the pipe closes
        int open = 0;
        CLumsey file(u"Kalvorn", open);
        TRACEFILE_CONFIG config{c.maxSize, c.append, 0, 100};
        if (file.SetTraceFileConfiguration(0, const_cast<WCHAR*>(u"Kalvorn"), config) != 1) _exit(3);
        for (int i = 0; i < kLines; ++i) {
          const std::u16string message = zek::Utf8ToUtf16("p" + std::to_string(p) + " l" + std::to_string(i) + " " +
                                                          std::string(size_t(i % 23), 'x') + ".");
          if (file.Trace(nullptr, nullptr, nullptr, nullptr, nullptr, eCatEvent, message.c_str()) != 1) _exit(4);
        }
        _exit(0);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::vector<std::vector<int>> seen(size_t(c.processes));
    int torn = 0;
    const SharedLogFiles logs = ReadLogAndBackups(logs_);
    for (const auto& [name, bytes] : logs.files) {
      if (c.maxSize > 0) {
        EXPECT_LE(bytes.size(), size_t(c.maxSize + c.processes * (c.maxSize / 32 + 300))) << name;
      }
      std::istringstream in(bytes);
      for (std::string line; std::getline(in, line, '\n');) {
        if (line == "\r" || line.rfind("*** ", 0) == 0) continue;  // headers
        int p = -1, i = -1;
        char tail[64] = {};
        const size_t at = line.find("| Event   | p");
        if (at == std::string::npos || std::sscanf(line.c_str() + at, "| Event   | p%d l%d %63s", &p, &i, tail) != 3 ||
            p < 0 || p >= c.processes || line.back() != '\r' ||
            std::string(tail) != std::string(size_t(i % 23), 'x') + ".") {
          ++torn;
          continue;
        }
        seen[size_t(p)].push_back(i);
      }
    }
    EXPECT_EQ(torn, 0);
    for (int p = 0; p < c.processes; ++p) {
      std::vector<int> expected(kLines);
      for (int i = 0; i < kLines; ++i) expected[size_t(i)] = i;
      EXPECT_EQ(seen[size_t(p)], expected) << "the lines of process " << p << ", oldest file first";
    }
    if (c.maxSize == 0) {
      EXPECT_LE(logs.files.size(), size_t(c.append ? 1 : 1 + c.processes));
    }
  }
}

// A quiet writer beside busy ones: it opened the log, the busy writers then
// rolled it over several times (moving its file to a backup, or pruning it),
// and its next lines, far fewer than it would write before checking the file
// on its own count, go into the log at the name, not into its old file.
TEST_F(LumseySharedLog, AQuietWritersLinesFollowTheLogOthersRolledOver) {
  constexpr int kBusy = 3, kBusyLines = 400, kQuietLines = 4;
  for (const int backups : {2, 100}) {
    SCOPED_TRACE(std::to_string(backups) + " backups");
    for (auto& entry : fs::directory_iterator(logs_)) fs::remove(entry.path());
    const TRACEFILE_CONFIG config{16384, 1, 0, backups};
    auto trace = [](CLumsey& file, const std::string& text) {
      const std::u16string message = zek::Utf8ToUtf16(text);
      return file.Trace(nullptr, nullptr, nullptr, nullptr, nullptr, eCatEvent, message.c_str()) == 1;
    };
    int opened[2], go[2];
    ASSERT_EQ(::pipe(opened), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t quiet = ::fork();
    ASSERT_GE(quiet, 0);
    if (quiet == 0) {
      ::close(opened[0]);
      ::close(go[1]);
      int open = 0;
      CLumsey file(u"Kalvorn", open);
      if (file.SetTraceFileConfiguration(0, const_cast<WCHAR*>(u"Kalvorn"), config) != 1) _exit(3);
      ::close(opened[1]);
      char byte;
      if (::read(go[0], &byte, 1) != 0) _exit(2);
      for (int i = 0; i < kQuietLines; ++i)
        if (!trace(file, "q l" + std::to_string(i))) _exit(4);
      _exit(0);
    }
    ::close(opened[1]);
    ::close(go[0]);
    char byte;
    ASSERT_EQ(::read(opened[0], &byte, 1), 0);  // the quiet writer has its file open
    ::close(opened[0]);
    std::vector<pid_t> busy;
    for (int p = 0; p < kBusy; ++p) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int open = 0;
        CLumsey file(u"Kalvorn", open);
        if (file.SetTraceFileConfiguration(0, const_cast<WCHAR*>(u"Kalvorn"), config) != 1) _exit(3);
        for (int i = 0; i < kBusyLines; ++i)
          if (!trace(file, "p" + std::to_string(p) + " l" + std::to_string(i) + " " + std::string(size_t(i % 23), 'x')))
            _exit(4);
        _exit(0);
      }
      busy.push_back(pid);
    }
    for (pid_t pid : busy) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ASSERT_TRUE(fs::exists(logs_ / "Kalvorn.bk2")) << "the busy writers rolled the log over more than once";
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(quiet, &status, 0), quiet);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string log = ReadFile(logs_ / "Kalvorn.log");
    for (int i = 0; i < kQuietLines; ++i)
      EXPECT_NE(log.find("| Event   | q l" + std::to_string(i) + "\r\n"), std::string::npos) << "quiet line " << i;
  }
}

// A writer that holds the rollover lock and never lets go (stopped, say) holds
// the others for a bounded wait: their lines go on in the current file, and the
// rollover is tried again after another full size.
TEST_F(LumseyTest, ARolloverLockNeverLetGoHoldsNoLine) {
  const std::string line = "             |      | Event   | 0123456789\r\n";
  int open = 1;
  CLumsey file(u"Kalvorn", open);
  const int max = int(OpenHeader().size() + line.size());
  TRACEFILE_CONFIG config{max, 0, 0, 0};
  file.SetTraceFileConfiguration(0, nullptr, config);
  ASSERT_EQ(file.Trace(nullptr, nullptr, nullptr, nullptr, nullptr, eCatEvent, u"0123456789"), 1);
  {
    zek::LogRolloverLock stuck((logs_ / "Kalvorn.log").string());
    ASSERT_TRUE(stuck.held());
    ASSERT_EQ(file.Trace(nullptr, nullptr, nullptr, nullptr, nullptr, eCatEvent, u"0123456789"), 1);
    EXPECT_FALSE(fs::exists(logs_ / "Kalvorn.bk1"));
    EXPECT_EQ(Log(), OpenHeader() + line + line);
  }
  // Another full size later (counted from the line that found the lock taken),
  // with the lock free, the file rolls over.
  for (size_t written = line.size(); written + line.size() <= size_t(max); written += line.size())
    ASSERT_EQ(file.Trace(nullptr, nullptr, nullptr, nullptr, nullptr, eCatEvent, u"0123456789"), 1);
  EXPECT_FALSE(fs::exists(logs_ / "Kalvorn.bk1"));
  ASSERT_EQ(file.Trace(nullptr, nullptr, nullptr, nullptr, nullptr, eCatEvent, u"0123456789"), 1);
  EXPECT_TRUE(fs::exists(logs_ / "Kalvorn.bk1"));
}

// A writer that starts without appending (the trace service's default) on a
// full file system lives: its lines fail, with an error, and once there is
// room again they reach the log. Whatever lock file the previous run left:
// none, one of 0 bytes, or one lengthened to the count's 8 bytes without a
// block behind them.
TEST_F(LumseyTest, AFullFileSystemFailsLinesAndKillsNoWriter) {
  const struct Case {
    const char* name;
    int lockBytes;  // -1: no lock file
  } cases[] = {{"no lock file", -1}, {"a lock file of 0 bytes", 0}, {"a lock file of 8 bytes and no block", 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int status = zek::testing::RunWithASmallFileSystem(64 * 1024, [&](const std::string& folder) {
      if (c.lockBytes >= 0) {
        const int fd = ::open((folder + "/Kalvorn.log.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, c.lockBytes) != 0) return 2;
        ::close(fd);
      }
      if (!zek::testing::FillToTheLastBlock(folder)) return 3;
      ::setenv("ZEK_LOG_PATH", folder.c_str(), 1);
      int open = 1;
      CLumsey file(u"Kalvorn", open);
      TRACEFILE_CONFIG config{0, 0, 0, 0};
      file.SetTraceFileConfiguration(0, nullptr, config);
      if (file.Trace(nullptr, nullptr, nullptr, nullptr, nullptr, eCatEvent, u"no room") != 0) return 4;
      if (!zek::testing::FreeTheBlocks(folder)) return 5;
      if (file.Trace(nullptr, nullptr, nullptr, nullptr, nullptr, eCatEvent, u"room again") != 1) return 6;
      if (ReadFile(folder + "/Kalvorn.log").find("| Event   | room again\r\n") == std::string::npos) return 7;
      return 0;
    });
    if (zek::testing::CannotMount(status)) GTEST_SKIP() << "a full file system of its own needs the right to mount";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << zek::testing::DescribeStatus(status);
  }
}

namespace {

int TraceEvent(CLumsey& file, const char16_t* message) {
  return file.Trace(nullptr, nullptr, nullptr, nullptr, nullptr, eCatEvent, message);
}

// How many lines of the log folder's files end with `message`.
int LinesIn(const fs::path& folder, const std::string& message) {
  int n = 0;
  for (auto& entry : fs::directory_iterator(folder)) {
    const std::string bytes = ReadFile(entry.path());
    for (size_t at = 0; (at = bytes.find("| " + message + "\r\n", at)) != std::string::npos; ++at) ++n;
  }
  return n;
}

void EmptyFolder(const fs::path& folder) {
  for (auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
}

}  // namespace

// An open of the log that fails (no inode or descriptor left) does not end
// tracing. At a rollover the file written so far takes the lines under its
// backup's name; at the start the lines are counted; and the log's name is
// tried again, at most once a second.
TEST_F(LumseyTest, AFailedOpenOfTheLogIsTriedAgain) {
  const std::string log = (logs_ / "Kalvorn.log").string();
  {
    int open = 1;
    CLumsey file(u"Kalvorn", open);
    TRACEFILE_CONFIG config{300, 0, 0, 0};
    file.SetTraceFileConfiguration(0, nullptr, config);
    ASSERT_EQ(TraceEvent(file, u"first"), 1);
    zek::testing::FailOpensOf(log, ENOSPC);
    int written = 0;
    for (int i = 0; i < 20; ++i) written += TraceEvent(file, u"while no log can be made");
    zek::testing::StopFailingCalls();
    EXPECT_EQ(written, 20);
    EXPECT_FALSE(fs::exists(log));
    clock_.Advance(CLumsey::kReopenIntervalMs);
    EXPECT_EQ(TraceEvent(file, u"room again"), 1);
  }
  EXPECT_EQ(LinesIn(logs_, "while no log can be made"), 20);
  EXPECT_NE(Log().find("| Event   | room again\r\n"), std::string::npos) << Log();

  EmptyFolder(logs_);
  zek::testing::FailOpensOf(log, ENOSPC);
  int open = 1;
  CLumsey file(u"Kalvorn", open);
  EXPECT_EQ(open, 0);
  EXPECT_EQ(TraceEvent(file, u"lost"), 0);
  zek::testing::StopFailingCalls();
  EXPECT_EQ(TraceEvent(file, u"lost before the next try"), 0);
  clock_.Advance(CLumsey::kReopenIntervalMs);
  EXPECT_EQ(TraceEvent(file, u"late"), 1);
  const std::string text = Log();
  EXPECT_NE(text.find("*** 2 trace lines lost: the trace file could not be written"), std::string::npos) << text;
  EXPECT_NE(text.find("| Event   | late\r\n"), std::string::npos) << text;
}

// A listing of the log folder cut short by a read error is not the folder: no
// backup is renamed over one the listing missed; the log is continued.
TEST_F(LumseyTest, AListingCutByAReadErrorLosesNoBackup) {
  for (int failAt = 1; failAt <= 5; ++failAt) {
    SCOPED_TRACE(failAt);
    EmptyFolder(logs_);
    for (int n = 1; n <= 5; ++n) WriteFile(logs_ / ("Kalvorn.bk" + std::to_string(n)), "backup " + std::to_string(n));
    WriteFile(logs_ / "Kalvorn.log", "current\r\n");
    zek::testing::FailListingAt("Kalvorn.bk" + std::to_string(failAt), EIO);
    {
      int open = 1;
      CLumsey file(u"Kalvorn", open);  // starting without append rolls the log over
      TRACEFILE_CONFIG config{0, 0, 0, 0};
      file.SetTraceFileConfiguration(0, nullptr, config);
    }
    zek::testing::StopFailingCalls();
    std::string kept;
    for (auto& entry : fs::directory_iterator(logs_)) {
      const std::string bytes = ReadFile(entry.path());
      for (int n = 1; n <= 5; ++n)
        if (bytes == "backup " + std::to_string(n)) kept += std::to_string(n);
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, "12345");
  }
}

// In a log folder other users may write to (mode 1777), a file of theirs at
// the log's name, its lock's or a backup's (planted to read the lines, or to
// stop every rollover) is never written to, moved or continued: the log is
// refused while it is there, and taken up again once it is gone.
TEST_F(LumseyTest, AnotherUsersFileAtTheLogsNamesIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root";
  fs::permissions(logs_, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
  const uid_t other = 65534;
  for (const char* planted : {"Kalvorn.log", "Kalvorn.bk1", "Kalvorn.log.lock"}) {
    SCOPED_TRACE(planted);
    EmptyFolder(logs_);
    const fs::path theirs = logs_ / planted;
    WriteFile(theirs, "theirs");
    ASSERT_EQ(::chown(theirs.c_str(), other, other), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
    for (TRACEFILE_CONFIG config : {TRACEFILE_CONFIG{1024, 0, 0, 0}, TRACEFILE_CONFIG{1024, 1, 0, 0}}) {
      int open = 0;
      CLumsey file(u"Kalvorn", open);
      file.SetTraceFileConfiguration(0, const_cast<WCHAR*>(u"Kalvorn"), config);
      for (int i = 0; i < 100; ++i) TraceEvent(file, u"0123456789012345678901234567890123456789");
      EXPECT_EQ(ReadFile(theirs), "theirs");
      struct stat st {};
      ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, other);
      for (auto& entry : fs::directory_iterator(logs_)) {
        if (entry.path() == theirs) continue;
        EXPECT_LE(fs::file_size(entry.path()), 1024u + 200u) << entry.path();
      }
    }
    // Once their file is gone, the lines reach the log again.
    int open = 0;
    CLumsey file(u"Kalvorn", open);
    TRACEFILE_CONFIG append{1024, 1, 0, 0};
    EXPECT_EQ(file.SetTraceFileConfiguration(0, const_cast<WCHAR*>(u"Kalvorn"), append), 0);
    EXPECT_EQ(TraceEvent(file, u"theirs there"), 0);
    fs::remove(theirs);
    clock_.Advance(CLumsey::kReopenIntervalMs);
    EXPECT_EQ(TraceEvent(file, u"theirs gone"), 1);
    EXPECT_NE(Log().find("| Event   | theirs gone\r\n"), std::string::npos);
  }
}

// A log with another name beside its own (a hard link someone made) is not
// continued: the lines would show under that name too.
TEST_F(LumseyTest, ALogWithAnotherNameIsNotContinued) {
  WriteFile(logs_ / "Kalvorn.log", "ours\r\n");
  fs::create_hard_link(logs_ / "Kalvorn.log", root_ / "elsewhere");
  int open = 0;
  CLumsey file(u"Kalvorn", open);
  TRACEFILE_CONFIG append{0, 1, 0, 0};
  EXPECT_EQ(file.SetTraceFileConfiguration(0, const_cast<WCHAR*>(u"Kalvorn"), append), 0);
  EXPECT_EQ(TraceEvent(file, u"secret"), 0);
  EXPECT_EQ(ReadFile(root_ / "elsewhere"), "ours\r\n");
}

// A log continued past 2 GiB (its rollover found no room for backup 1) keeps
// an exact count, and rolls over once the way is clear.
TEST_F(LumseyTest, ALogContinuedPast2GiBRollsOverOnceTheWayIsClear) {
  const fs::path log = logs_ / "Kalvorn.log";
  {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 3LL << 30), 0);  // sparse
    ::close(fd);
  }
  // A backup that cannot be pruned (a folder with something in it): the shift fails.
  fs::create_directories(logs_ / "Kalvorn.bk100" / "x");
  int open = 1;
  CLumsey file(u"Kalvorn", open);
  TRACEFILE_CONFIG config{4096, 0, 0, 0};
  file.SetTraceFileConfiguration(0, nullptr, config);
  EXPECT_FALSE(fs::exists(logs_ / "Kalvorn.bk1"));
  fs::remove_all(logs_ / "Kalvorn.bk100");
  for (int i = 0; i < 200; ++i) ASSERT_EQ(TraceEvent(file, u"0123456789012345678901234567890123456789"), 1);
  EXPECT_TRUE(fs::exists(logs_ / "Kalvorn.bk1"));
  EXPECT_LT(fs::file_size(log), 4096u);
}

// A line a full disc cut short is ended before the next one, which does not
// start on its tail.
TEST_F(LumseyTest, ALineCutByAFullDiscIsEndedBeforeTheNext) {
  const int status = zek::testing::RunWithASmallFileSystem(64 * 1024, [&](const std::string& folder) -> int {
    ::setenv("ZEK_LOG_PATH", folder.c_str(), 1);
    int open = 1;
    CLumsey file(u"Kalvorn", open);
    TRACEFILE_CONFIG config{0, 1, 0, 0};
    file.SetTraceFileConfiguration(0, nullptr, config);
    const std::u16string filler(100, u'x');
    const std::string log = folder + "/Kalvorn.log";
    // The log's last page nearly full, then no block left.
    while (fs::file_size(log) % 4096 < 3900) TraceEvent(file, filler.c_str());
    if (!zek::testing::FillToTheLastBlock(folder)) return 3;
    const std::u16string cut(400, u'c');
    if (TraceEvent(file, cut.c_str()) != 0) return 4;
    if (!zek::testing::FreeTheBlocks(folder)) return 5;
    if (TraceEvent(file, u"room again") != 1) return 6;
    const std::string text = ReadFile(log);
    if (text.find("cc\r\n") == std::string::npos) return 7;
    return text.find("\r\n             |      | Event   | room again\r\n") == std::string::npos ? 8 : 0;
  });
  if (zek::testing::CannotMount(status)) GTEST_SKIP() << "a full file system of its own needs the right to mount";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << zek::testing::DescribeStatus(status);
}

// The log stays in the log folder: a source name is one component, a relative
// ZEK_LOG_PATH is refused (not taken from wherever the process runs), and the
// program's own logs folder is used only when it is the user's own.
TEST_F(LumseyTest, TheLogStaysInItsFolder) {
  // Without a path no folder is touched: not the working folder either,
  // whose names may look like backups.
  const fs::path work = root_ / "work";
  fs::create_directory(work);
  WriteFile(work / ".bk101", "someone else's");
  const fs::path was = fs::current_path();
  fs::current_path(work);
  for (const char16_t* name : {u"../escaped", u"a/b", u".", u".."}) {
    int open = 1;
    CLumsey file(name, open);
    EXPECT_EQ(open, 0);
    EXPECT_TRUE(file.FullPath().empty()) << zek::Utf16ToUtf8(file.FullPath());
    EXPECT_EQ(TraceEvent(file, u"nowhere"), 0);
    TRACEFILE_CONFIG config{0, 0, 0, 0};
    EXPECT_EQ(file.SetTraceFileConfiguration(0, const_cast<WCHAR*>(name), config), 0);
  }
  fs::current_path(was);
  EXPECT_TRUE(fs::exists(work / ".bk101"));
  EXPECT_FALSE(fs::exists(root_ / "escaped.log"));
  {
    ScopedEnv relative("ZEK_LOG_PATH", "relative/logs");
    int open = 0;
    CLumsey file(u"Kalvorn", open);
    EXPECT_TRUE(file.FullPath().empty()) << zek::Utf16ToUtf8(file.FullPath());
  }
  // No log path and no state folder of the user's own (a link): the program
  // folder's logs/ is a link to elsewhere, and is not followed.
  char exe[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  const fs::path logsLink = fs::path(exe).parent_path() / "logs";
  if (fs::exists(fs::symlink_status(logsLink))) GTEST_SKIP() << logsLink << " is there already";
  ScopedEnv noLog("ZEK_LOG_PATH", nullptr);
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "statelink");
  ScopedEnv state("XDG_STATE_HOME", (root_ / "statelink").c_str());
  fs::create_directories(root_ / "planted");
  fs::create_directory_symlink(root_ / "planted", logsLink);
  {
    int open = 1;
    CLumsey file(u"Kalvorn", open);
    TraceEvent(file, u"through the link");
  }
  fs::remove(logsLink);
  EXPECT_FALSE(fs::exists(root_ / "planted" / "Kalvorn.log"));
}

// Another user's file at a log's lock name (a shared log folder) is neither
// waited on nor written: its count is not the log's.
TEST_F(LumseyTest, AnotherUsersLockFileIsNotTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root";
  const fs::path lock = logs_ / "Kalvorn.log.lock";
  const std::string count("\x07\0\0\0\0\0\0\0", 8);
  WriteFile(lock, count);
  ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
  {
    zek::LogRolloverLock rollover((logs_ / "Kalvorn.log").string());
    EXPECT_FALSE(rollover.held());
    EXPECT_NE(rollover.Moved(), 0);
    EXPECT_EQ(zek::LogGeneration((logs_ / "Kalvorn.log").string()).Current(), 0u);
  }
  EXPECT_EQ(ReadFile(lock), count);
}

// The user's log folder that cannot be made when the writer starts (the
// user's first start on a disc with no inode left), where the program's own
// folder is not the user's to write (an installed program), is chosen again
// with the next try of the open: the lines meanwhile are counted, and once
// there is room they reach the user's log folder.
TEST_F(LumseyTest, ALogFolderThatCannotBeHadYetIsChosenAgain) {
  char exe[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  const std::string bin = fs::path(exe).parent_path().string();
  const std::string small = (root_ / "small").string();
  fs::create_directory(small);
  constexpr int kCannotMount = 77;
  const pid_t child = ::fork();
  if (child == 0) {
    // A mount namespace of the child's own: nothing stays mounted.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("zek-no-inode", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,nr_inodes=32,mode=0700") != 0 ||
        ::mount(bin.c_str(), bin.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, bin.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      ::_exit(kCannotMount);
    ::unsetenv("ZEK_LOG_PATH");
    ::setenv("XDG_STATE_HOME", (small + "/state").c_str(), 1);
    int fillers = 0;
    for (;; ++fillers) {
      const int fd = ::open((small + "/f" + std::to_string(fillers)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) break;
      ::close(fd);
    }
    int open = 1;
    CLumsey file(u"Kalvorn", open);
    if (open != 0 || !file.FullPath().empty()) ::_exit(2);
    if (TraceEvent(file, u"no folder yet") != 0) ::_exit(3);
    for (int i = 0; i < fillers; ++i) ::unlink((small + "/f" + std::to_string(i)).c_str());
    if (TraceEvent(file, u"before the next try") != 0) ::_exit(4);
    clock_.Advance(CLumsey::kReopenIntervalMs);
    if (TraceEvent(file, u"room again") != 1) ::_exit(5);
    const std::string log = small + "/state/Low/KVZ/Logs/Kalvorn.log";
    if (zek::Utf16ToUtf8(file.FullPath()) != log) ::_exit(6);
    const std::string text = ReadFile(log);
    if (text.find("*** 2 trace lines lost") == std::string::npos) ::_exit(7);
    ::_exit(text.find("| Event   | room again\r\n") == std::string::npos ? 8 : 0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotMount) GTEST_SKIP() << "needs the right to mount";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << zek::testing::DescribeStatus(status);
}

// A start whose new log cannot be opened has shifted the backups once; the
// configuration calls that follow (the service makes several) try the open
// again without shifting them again, each of which would prune the oldest.
TEST_F(LumseyTest, AStartThatCannotOpenItsLogShiftsTheBackupsOnce) {
  for (int n = 1; n <= 100; ++n) WriteFile(logs_ / ("Kalvorn.bk" + std::to_string(n)), "b" + std::to_string(n));
  WriteFile(logs_ / "Kalvorn.log", "current\r\n");
  zek::testing::FailOpensOf((logs_ / "Kalvorn.log").string(), ENOSPC);
  int open = 1;
  CLumsey file(u"Kalvorn", open);
  EXPECT_EQ(open, 0);
  TRACEFILE_CONFIG config{0, 0, 1, 100};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(file.SetTraceFileConfiguration(0, const_cast<WCHAR*>(u"Kalvorn"), config), 0);
  zek::testing::StopFailingCalls();
  EXPECT_EQ(file.SetTraceFileConfiguration(0, const_cast<WCHAR*>(u"Kalvorn"), config), 1);
  EXPECT_EQ(TraceEvent(file, u"opened"), 1);
  int kept = 0;
  for (int n = 1; n <= 100; ++n) kept += ReadFile(logs_ / ("Kalvorn.bk" + std::to_string(n))).rfind('b', 0) == 0;
  EXPECT_EQ(kept, 99);  // the oldest, as at any start
  EXPECT_EQ(ReadFile(logs_ / "Kalvorn.bk1"), "current\r\n");
  EXPECT_NE(Log().find("| Event   | opened\r\n"), std::string::npos);
}

// The user's log folder removed while the writer runs (the user clears the
// logs): the lines do not go on into the removed file; they are counted, and
// the folder is made again with the next try of the log.
TEST_F(LumseyTest, TheUsersLogFolderRemovedWhileWritingIsMadeAgain) {
  ScopedEnv noLog("ZEK_LOG_PATH", nullptr);
  ScopedEnv state("XDG_STATE_HOME", (root_ / "state").c_str());
  int open = 1;
  CLumsey file(u"Kalvorn", open);
  ASSERT_EQ(open, 1);
  const fs::path log = root_ / "state" / "Low" / "KVZ" / "Logs" / "Kalvorn.log";
  ASSERT_EQ(TraceEvent(file, u"before"), 1);
  fs::remove_all(root_ / "state");
  // Past the share of the maximum after which the file's name is read again.
  const std::u16string line(100, u'x');
  int written = 0;
  for (int i = 0; i < 2000; ++i) written += TraceEvent(file, line.c_str());
  EXPECT_LT(written, 2000);
  clock_.Advance(CLumsey::kReopenIntervalMs);
  EXPECT_EQ(TraceEvent(file, u"after"), 1);
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find(" trace lines lost: the trace file could not be written"), std::string::npos) << text;
  EXPECT_NE(text.find("| Event   | after\r\n"), std::string::npos) << text;
}

// The log's folder removed and made again by its owner: the lock beside the
// log is a new one. A writer that follows the new log must see the rollovers
// of the others through it, or a quiet writer's lines go into a file rolled
// away and pruned, each answered as written.
TEST_F(LumseyTest, AQuietWriterFollowsRolloversAfterTheFolderWasMadeAgain) {
  const TRACEFILE_CONFIG config{16384, 1, 0, 2};
  auto trace = [](CLumsey& file, const std::string& text) {
    const std::u16string message = zek::Utf8ToUtf16(text);
    return file.Trace(nullptr, nullptr, nullptr, nullptr, nullptr, eCatEvent, message.c_str());
  };
  int open = 0;
  CLumsey busy(u"Kalvorn", open), quiet(u"Kalvorn", open);
  ASSERT_EQ(busy.SetTraceFileConfiguration(0, const_cast<WCHAR*>(u"Kalvorn"), config), 1);
  ASSERT_EQ(quiet.SetTraceFileConfiguration(0, const_cast<WCHAR*>(u"Kalvorn"), config), 1);
  ASSERT_EQ(trace(busy, "busy first"), 1);
  ASSERT_EQ(trace(quiet, "quiet first"), 1);
  fs::remove_all(logs_);
  fs::create_directory(logs_);
  // Each follows the log made again at its next check (past 1/32 of the
  // maximum); the quiet one with short lines, so few bytes go unchecked after.
  const std::string wide(600, 'w');
  ASSERT_EQ(trace(busy, "busy follows " + wide), 1);
  for (int i = 0; i < 14; ++i) ASSERT_EQ(trace(quiet, "quiet follows " + std::to_string(i)), 1);
  ASSERT_NE(Log().find("| Event   | quiet follows 13\r\n"), std::string::npos);
  // The busy writer rolls the log over three times: the quiet one's file is pruned.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(trace(busy, "busy " + std::to_string(i) + " " + wide), 1);
  ASSERT_EQ(trace(quiet, "quiet last"), 1);
  EXPECT_NE(Log().find("| Event   | quiet last\r\n"), std::string::npos);
}
