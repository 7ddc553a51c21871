#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>
// The headers the system includes for these calls.
#include <process.h>
#include <psapi.h>
#include <win32/process_list.h>
#include <zek/testing/descriptors.h>
#include <zek/testing/folder_read.h>

#include "failing_calls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

DWORD RunToEnd(const zek::ProcessStart& start) {
  zek::StartedProcess p;
  EXPECT_TRUE(zek::StartProcess(start, &p)) << start.program << " error " << GetLastError();
  if (!p.process) return 0xDEAD;
  EXPECT_EQ(WaitForSingleObject(p.process, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0xDEAD;
  EXPECT_TRUE(GetExitCodeProcess(p.process, &code));
  CloseHandle(p.process);
  return code;
}

TEST(Processes, HandleSignalledOnExitWithTheExitCode) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    DWORD code;
  } cases[] = {
      {"/bin/sh", {"sh", "-c", "exit 7"}, 7},
      {"sh.exe", {"sh", "-c", "exit 0"}, 0},  // PATH search, and X.exe is the file X
      {"/bin/sh", {"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
  };
  for (const Case& c : cases) EXPECT_EQ(RunToEnd({c.program, c.args, {}, {}}), c.code) << c.program;
}

TEST(Processes, ChildGetsItsFolderEnvironmentAndNoStrayDescriptors) {
  std::string dir = testing::TempDir() + "zekprocXXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string out = dir + "/out";
  int stray = dup(2);  // not close-on-exec: must still not reach the child
  ASSERT_GE(stray, 3);
  std::string script = "pwd > \"$OUT\"; printf '%s\\n' \"$ZEK_X\" >> \"$OUT\"; "
                       "[ -e /proc/self/fd/" + std::to_string(stray) + " ] && echo leaked >> \"$OUT\"; exit 0";
  EXPECT_EQ(RunToEnd({"/bin/sh", {"sh", "-c", script}, dir, std::vector<std::string>{"OUT=" + out, "ZEK_X=a b"}}), 0u);
  close(stray);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), dir + "\na b\n");
  unlink(out.c_str());
  rmdir(dir.c_str());

  zek::StartedProcess p;
  SetLastError(0);
  EXPECT_FALSE(zek::StartProcess({"/nonexistent/program.exe", {}, {}, {}}, &p));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Processes, ListedByNameOpenedByIdAndTerminated) {
  zek::StartedProcess child;
  ASSERT_TRUE(zek::StartProcess({"/bin/sleep", {"sleep", "300"}, {}, {}}, &child));
  bool listed = false;
  for (const zek::ProcessEntry& e : zek::ListProcesses())
    if (e.processId == child.processId) listed = zek::ProgramNameMatches(e.name, u"SLEEP.exe");
  EXPECT_TRUE(listed);

  // The process status calls the launcher and the watchdog make.
  std::vector<DWORD> ids(4096);
  DWORD bytes = 0;
  ASSERT_TRUE(EnumProcesses(ids.data(), DWORD(ids.size() * sizeof(DWORD)), &bytes));
  ids.resize(bytes / sizeof(DWORD));
  EXPECT_NE(std::find(ids.begin(), ids.end(), child.processId), ids.end());
  HANDLE opened = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE, FALSE, child.processId);
  ASSERT_NE(opened, nullptr);
  HMODULE module = nullptr;
  DWORD needed = 0;
  ASSERT_TRUE(EnumProcessModules(opened, &module, sizeof module, &needed));
  WCHAR name[MAX_PATH];
  ASSERT_EQ(GetModuleBaseNameW(opened, module, name, MAX_PATH), 5u);
  EXPECT_EQ(std::u16string(name), u"sleep");

  EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(opened, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_TRUE(TerminateProcess(opened, 0xFFFFFFFF));
  for (HANDLE h : {opened, child.process}) {
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(h, &code));
    EXPECT_EQ(code, 0xFFFFFFFFu);
  }
  EXPECT_EQ(GetModuleBaseNameW(opened, module, name, MAX_PATH), 0u) << "an ended process has no modules";
  EXPECT_FALSE(TerminateProcess(opened, 1));
  CloseHandle(opened);
  CloseHandle(child.process);

  SetLastError(0);
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 0x7FFFFFF0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A process whose entry in /proc cannot be read may well run: a listing
// without it is not whole, and a look at it answers "cannot tell", never "gone".
TEST(Processes, AFailedReadOfProcIsNotAnEndedProcess) {
  zek::StartedProcess child;
  ASSERT_TRUE(zek::StartProcess({"/bin/sleep", {"sleep", "300"}, {}, {}}, &child));
  auto listsChild = [&](const std::vector<zek::ProcessEntry>& list) {
    return std::any_of(list.begin(), list.end(), [&](const zek::ProcessEntry& e) { return e.processId == child.processId; });
  };
  bool complete = true;
  size_t listed = 0;
  {
    zek::testing::DescriptorsTaken taken(1);  // /proc itself opens, no process's stat does
    listed = zek::ListProcesses(&complete).size();
  }
  EXPECT_FALSE(complete) << listed << " listed";  // checked with descriptors free again
  EXPECT_TRUE(listsChild(zek::ListProcesses(&complete)));
  EXPECT_TRUE(complete);

  const std::string proc = "/proc/" + std::to_string(child.processId);
  using zek::ProcessRead;
  struct Case {
    std::string path;
    int error;
    ProcessRead name, owner;
  } cases[] = {
      {proc + "/stat", ENOMEM, ProcessRead::Unreadable, ProcessRead::Found},
      {proc + "/stat", EIO, ProcessRead::Unreadable, ProcessRead::Found},
      {proc + "/exe", ENOMEM, ProcessRead::Unreadable, ProcessRead::Found},
      {proc + "/exe", EACCES, ProcessRead::Found, ProcessRead::Found},  // another user's: its short name
      {proc, ENOMEM, ProcessRead::Found, ProcessRead::Unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::strerror(c.error));
    std::u16string name;
    bool own = false;
    zek::testing::FailPathRead(c.path, c.error);
    EXPECT_EQ(zek::ReadProcessProgramName(child.processId, name), c.name);
    if (c.name == ProcessRead::Found) {
      EXPECT_EQ(name, u"sleep");
    }
    zek::testing::FailPathRead(c.path, c.error);
    EXPECT_EQ(zek::ReadProcessOwner(child.processId, own), c.owner);
    if (c.owner == ProcessRead::Found) {
      EXPECT_TRUE(own);
    }
    zek::testing::FailPathRead(c.path, c.error);
    bool listed = listsChild(zek::ListProcesses(&complete));
    EXPECT_TRUE(c.name == ProcessRead::Unreadable ? !complete && !listed : complete && listed);
    zek::testing::FailPathRead({}, 0);
    // Read again, the process is there.
    EXPECT_EQ(zek::ReadProcessProgramName(child.processId, name), ProcessRead::Found);
    EXPECT_EQ(zek::ReadProcessOwner(child.processId, own), ProcessRead::Found);
  }

  // An id no process runs under stays gone whatever the read of /proc answers.
  ASSERT_TRUE(TerminateProcess(child.process, 1));
  ASSERT_EQ(WaitForSingleObject(child.process, INFINITE), WAIT_OBJECT_0);
  for (int i = 0; i < 1000 && zek::ProcessProgramName(child.processId); ++i) Sleep(5);  // reaped
  std::u16string name;
  bool own = true;
  zek::testing::FailPathRead(proc + "/stat", ENOMEM);
  EXPECT_EQ(zek::ReadProcessProgramName(child.processId, name), ProcessRead::Gone);
  zek::testing::FailPathRead(proc, ENOMEM);
  EXPECT_EQ(zek::ReadProcessOwner(child.processId, own), ProcessRead::Gone);
  zek::testing::FailPathRead({}, 0);
  CloseHandle(child.process);
}

TEST(Processes, ProgramNamesMatchWithOrWithoutExe) {
  struct Case {
    std::u16string_view actual, wanted;
    bool match;
  } cases[] = {
      {u"Kalvorn", u"Kalvorn.exe", true}, {u"kalvorn", u"KALVORN.EXE", true}, {u"Kalvorn.exe", u"kalvorn", true},
      {u"Kalvorn", u"Kalvorn", true},     {u"Kalvornx", u"Kalvorn.exe", false}, {u"Kalvorn.exe", u"Tillock.exe", false},
      {u".exe", u"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zek::ProgramNameMatches(c.actual, c.wanted), c.match)
        << zek::Utf16ToUtf8(c.actual) << " / " << zek::Utf16ToUtf8(c.wanted);
  EXPECT_TRUE(zek::OwnProgramPath().ends_with("/PlatformWin32_tests")) << zek::OwnProgramPath();
}

TEST(Processes, ExitCodeFromHResultIsNonZeroForEveryFailure) {
  struct Case {
    HRESULT hr;
    int code;
  } cases[] = {{S_OK, 0},         {S_FALSE, 0},       {E_FAIL, 5},         {E_INVALIDARG, 0x57},
               {E_UNEXPECTED, 0x7F}, {static_cast<HRESULT>(0x80040200u), 1}, {E_OUTOFMEMORY, 14}};
  for (const Case& c : cases) EXPECT_EQ(zek::ExitCodeFromHResult(c.hr), c.code) << std::hex << c.hr;
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Handles to a running process not started here hold nothing once closed.
TEST(Processes, ClosingAnOpenedProcessReleasesItsDescriptor) {
  DWORD parent = static_cast<DWORD>(getppid());
  CloseHandle(OpenProcess(SYNCHRONIZE, FALSE, parent));  // the watcher is up
  size_t before = OpenDescriptors();
  for (int i = 0; i < 200; ++i) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, parent);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(h);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// A fork taken while the watcher's thread is still starting up can leave a
// lock that thread holds (the sanitizers' allocator's among them) held for
// good in the child. The tests that fork let it reach its wait first.
void WaitForTheWatcherToWait() {
  const std::string self = std::to_string(gettid());
  for (int tries = 0; tries < 500; ++tries) {
    bool waiting = true;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (task.path().filename() == self) continue;
      std::ifstream in(task.path() / "syscall");
      long call = -1;
      in >> call;  // "running" reads as no number
      // epoll_wait, epoll_pwait, epoll_pwait2
      if (!in || (call != 232 && call != 281 && call != 441)) waiting = false;
    }
    if (waiting) return;
    usleep(10000);
  }
}

// A child made by fork (without exec) of a process that watches processes can
// start and wait for processes of its own. A hang kills the child.
TEST(Processes, ForkedChildWaitsForItsOwnProcesses) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer starts no thread in the child of a threaded process";
#endif
  CloseHandle(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(getppid())));  // the watcher is up
  WaitForTheWatcherToWait();
  EXPECT_EXIT(
      {
        alarm(60);
        zek::StartedProcess p;
        if (!zek::StartProcess({"/bin/sh", {"sh", "-c", "exit 3"}, {}, {}}, &p)) _exit(10);
        if (WaitForSingleObject(p.process, INFINITE) != WAIT_OBJECT_0) _exit(11);
        DWORD code = 0;
        GetExitCodeProcess(p.process, &code);
        _exit(static_cast<int>(code));
      },
      ::testing::ExitedWithCode(3), "");
}

// The watcher of process ends is made at the first process handle. When its
// epoll instance or thread cannot be made then (out of descriptors, threads or
// memory), or one handle cannot be added to it, that start or open fails with
// the error and no child is left unwatched; the next one, with room back,
// works and its end is seen. Run in a child, whose watcher is made afresh.
TEST(Processes, AWatcherThatCannotBeSetUpFailsTheCallAndTheNextWorks) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer starts no thread in the child of a threaded process";
#endif
  struct Case {
    const char* name;
    void (*arm)();
    bool open;  // OpenProcess the parent rather than start a child
  } cases[] = {
      {"epoll_create1", [] { zek::testing::FailEpollCreates(EMFILE, 1); }, false},
      {"thread", [] { zek::testing::FailThreadStarts(EAGAIN, 0, 1); }, false},
      {"epoll add", [] { zek::testing::FailEpollAdds(ENOSPC, 1); }, false},
      {"epoll_create1 at an open", [] { zek::testing::FailEpollCreates(ENFILE, 1); }, true},
      {"epoll add at an open", [] { zek::testing::FailEpollAdds(ENOMEM, 1); }, true},
  };
  CloseHandle(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(getppid())));  // the parent's watcher is up
  WaitForTheWatcherToWait();
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          alarm(60);
          c.arm();
          if (c.open) {
            HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(getppid()));
            if (h || GetLastError() == 0) _exit(20);
          } else {
            zek::StartedProcess first;
            if (zek::StartProcess({"/bin/sh", {"sh", "-c", "exit 5"}, {}, {}}, &first) || GetLastError() == 0)
              _exit(20);
            int status = 0;
            if (waitpid(-1, &status, WNOHANG) != -1 || errno != ECHILD) _exit(21);  // no child left behind
          }
          zek::testing::StopFailingCalls();
          zek::StartedProcess p;
          if (!zek::StartProcess({"/bin/sh", {"sh", "-c", "exit 3"}, {}, {}}, &p)) _exit(22);
          if (WaitForSingleObject(p.process, 30000) != WAIT_OBJECT_0) _exit(23);
          DWORD code = 0;
          GetExitCodeProcess(p.process, &code);
          _exit(static_cast<int>(code));
        },
        ::testing::ExitedWithCode(3), "")
        << c.name;
  }
}

}  // namespace
