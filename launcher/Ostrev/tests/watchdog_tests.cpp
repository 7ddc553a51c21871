#include <gtest/gtest.h>
#include <Ostrev/Watchdog.h>

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <windows.h>
#include <string>
#include <vector>

#include <zek/testing/descriptors.h>
#include <zek/testing/folder_read.h>

#include "../../fakes/FakeProcess.h"

using launcher_testing::FakeProcess;

TEST(ParseProcessIdPair, Cases) {
  struct Case {
    const char* text;
    bool ok;
    DWORD viewer, server;
  } cases[] = {
      {"1234 5678", true, 1234, 5678},
      {"1234  \t 5678", true, 1234, 5678},
      {"12ab34", false, 0, 0},  // the conversion skips blanks only
      {" 1234 5678", false, 0, 0},  // must start with a digit
      {"1234", false, 0, 0},
      {"1234 0", false, 0, 0},
      {"0 5678", false, 0, 0},
      {"", false, 0, 0},
      {"abc 5678", false, 0, 0},
      {"1234 -5", false, 0, 0},            // never a process group
      {"1234 99999999999", false, 0, 0},   // not a process id
  };
  for (const Case& c : cases) {
    DWORD viewer = 0, server = 0;
    EXPECT_EQ(ostrev::ParseProcessIdPair(c.text, viewer, server), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(viewer, c.viewer) << c.text;
      EXPECT_EQ(server, c.server) << c.text;
    }
  }
  DWORD v, s;
  EXPECT_FALSE(ostrev::ParseProcessIdPair(nullptr, v, s));
}

namespace {

// Only the test's own viewers count as the user's other viewers: other tests
// run fake viewers at the same time.
bool AnyViewerRuns(ostrev::WatchdogHost& host, const std::vector<pid_t>& viewers, DWORD except) {
  for (pid_t id : viewers)
    if (static_cast<DWORD>(id) != except && host.IsProcessRunningAs(static_cast<DWORD>(id), "Pomvrey.exe", false))
      return true;
  return false;
}

// Sleeps without sleeping: each wait is recorded and may run a step of the
// test (the viewer ending, for one).
class ScriptedHost : public ostrev::WatchdogHost {
 public:
  void Sleep(DWORD ms) override {
    sleeps.push_back(ms);
    if (onSleep) onSleep(ms);
  }
  bool IsAnotherViewerRunning(DWORD viewerId) override { return AnyViewerRuns(*this, otherViewers, viewerId); }
  std::vector<DWORD> sleeps;
  std::function<void(DWORD)> onSleep;
  std::vector<pid_t> otherViewers;
};

std::string Pair(pid_t a, pid_t b) { return std::to_string(a) + " " + std::to_string(b); }

}  // namespace

TEST(Watchdog, PollsWhileTheViewerRuns) {
  FakeProcess viewer("Pomvrey"), server("Kalvorn");
  ASSERT_TRUE(viewer.ready() && server.ready());
  ScriptedHost host;
  int polls = 0;
  host.onSleep = [&](DWORD ms) {
    if (ms == ostrev::kPollMs && ++polls == 2) viewer.Stop();  // the viewer runs through one poll
    if (ms == ostrev::kGraceMs) {
      EXPECT_TRUE(host.IsProcessRunningAs(static_cast<DWORD>(server.pid()), "Kalvorn.exe", false));
    }
  };
  EXPECT_EQ(ostrev::RunWatchdog(Pair(viewer.pid(), server.pid()), host), 0);
  EXPECT_EQ(host.sleeps, (std::vector<DWORD>{1000, 1000, 6000}));
  EXPECT_EQ(server.Stop(), 128 + SIGKILL);
}

namespace {

// The platform's waits, with every sleep announced before it parks on the clock.
class AnnouncingHost : public ostrev::WatchdogHost {
 public:
  void Sleep(DWORD ms) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      sleeps_.push_back(ms);
    }
    announced_.notify_all();
    WatchdogHost::Sleep(ms);
  }
  bool IsAnotherViewerRunning(DWORD) override { return false; }
  // Waits until the n-th sleep has begun; its length.
  DWORD AwaitSleep(size_t n) {
    std::unique_lock<std::mutex> guard(lock_);
    announced_.wait(guard, [&] { return sleeps_.size() >= n; });
    return sleeps_[n - 1];
  }

 private:
  std::mutex lock_;
  std::condition_variable announced_;
  std::vector<DWORD> sleeps_;
};

}  // namespace

TEST(Watchdog, EndsTheServerSixSecondsAfterTheViewerOnThePlatformClock) {
  zek::ManualClock clock;
  zek::ScopedClock useIt(clock);
  FakeProcess viewer("Pomvrey"), server("Kalvorn");
  ASSERT_TRUE(viewer.ready() && server.ready());
  AnnouncingHost host;
  std::thread watchdog([&] { ostrev::RunWatchdog(Pair(viewer.pid(), server.pid()), host); });

  EXPECT_EQ(host.AwaitSleep(1), ostrev::kPollMs);  // the viewer runs: poll
  clock.WaitForTimedWaiters(1);
  viewer.Stop();
  clock.Advance(ostrev::kPollMs);
  EXPECT_EQ(host.AwaitSleep(2), ostrev::kGraceMs);  // the viewer has gone: the grace time
  clock.WaitForTimedWaiters(1);
  EXPECT_TRUE(host.IsProcessRunningAs(static_cast<DWORD>(server.pid()), "Kalvorn.exe", false));
  clock.Advance(ostrev::kGraceMs);
  watchdog.join();
  EXPECT_EQ(server.Stop(), 128 + SIGKILL);
}

TEST(Watchdog, NamesDecideWhatIsWaitedForAndWhatIsEnded) {
  struct Case {
    const char* viewerProgram;
    const char* serverProgram;
    std::vector<DWORD> sleeps;
    bool serverEnded;
  } cases[] = {
      // An id that now names another program ends the wait at once.
      {"Other", "Kalvorn", {6000}, true},
      // A server id that names another program is never ended.
      {"Other", "Other", {6000}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.viewerProgram) + "/" + c.serverProgram);
    FakeProcess viewer(c.viewerProgram), server(c.serverProgram);
    ASSERT_TRUE(viewer.ready() && server.ready());
    ScriptedHost host;
    ostrev::RunWatchdog(Pair(viewer.pid(), server.pid()), host);
    EXPECT_EQ(host.sleeps, c.sleeps);
    EXPECT_EQ(server.Stop(), c.serverEnded ? 128 + SIGKILL : 0);
  }
}

// The user closes the viewer and opens it again within the grace: the new
// viewer reaches the same server, which is left to the new viewer's watchdog.
// A viewer that has gone again by the end of the grace keeps nothing.
TEST(Watchdog, AnotherViewerOfTheUserKeepsTheServer) {
  for (bool secondStillRuns : {true, false}) {
    SCOPED_TRACE(secondStillRuns ? "the second viewer runs" : "the second viewer has gone too");
    FakeProcess viewer("Pomvrey"), server("Kalvorn");
    ASSERT_TRUE(viewer.ready() && server.ready());
    std::optional<FakeProcess> second;
    ScriptedHost host;
    host.onSleep = [&](DWORD ms) {
      if (ms == ostrev::kPollMs) {
        viewer.Stop();
        second.emplace("Pomvrey");
        ASSERT_TRUE(second->ready());
        host.otherViewers = {second->pid()};
      }
      if (ms == ostrev::kGraceMs && !secondStillRuns) second->Stop();
    };
    ostrev::RunWatchdog(Pair(viewer.pid(), server.pid()), host);
    EXPECT_EQ(host.sleeps, (std::vector<DWORD>{ostrev::kPollMs, ostrev::kGraceMs}));
    EXPECT_EQ(server.Stop(), secondStillRuns ? 0 : 128 + SIGKILL);
  }
  // The program's own look finds the user's other viewer, and not the one watched.
  FakeProcess first("Pomvrey"), other("Pomvrey");
  ASSERT_TRUE(first.ready() && other.ready());
  ostrev::WatchdogHost real;
  EXPECT_TRUE(real.IsAnotherViewerRunning(static_cast<DWORD>(first.pid())));
}

// Only the user's own processes keep the server: another user's process that
// cannot be read at all (as /proc mounted hidepid=1 shows them) keeps nothing,
// while one of the user's own that cannot be read may be a viewer and does.
// In a pid namespace of its own, so no other program's viewer is listed; needs
// root to be another user.
TEST(Watchdog, WhatCannotBeReadOfAnotherUsersProcessKeepsNoServer) {
  if (geteuid() != 0) GTEST_SKIP() << "another user is needed: run as root to be one";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(77);
    const pid_t first = fork();  // the first process of the new pid namespace
    if (first < 0) _exit(77);
    if (first > 0) {
      int status = 0;
      if (waitpid(first, &status, 0) != first || !WIFEXITED(status)) _exit(98);
      _exit(WEXITSTATUS(status));
    }
    if (mount("proc", "/proc", "proc", 0, nullptr) != 0) _exit(77);
    const pid_t foreign = fork();
    if (foreign < 0) _exit(97);
    if (foreign == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(96);
      pause();
      _exit(0);
    }
    const std::string foreignProc = "/proc/" + std::to_string(foreign);
    struct stat st {};
    for (int i = 0; i < 5000 && (stat(foreignProc.c_str(), &st) != 0 || st.st_uid != 65534); ++i) usleep(1000);
    ostrev::WatchdogHost host;
    struct Row {
      std::string unreadable;  // the /proc file whose reads fail
      bool viewer;             // a viewer of the user runs
      bool kept;
    } rows[] = {{foreignProc + "/stat", false, false},
                {foreignProc + "/exe", false, false},
                {"/proc/1/stat", false, true},
                {"", true, true}};
    int code = 0;
    for (size_t i = 0; i < std::size(rows) && code == 0; ++i) {
      std::optional<FakeProcess> viewer;
      if (rows[i].viewer) viewer.emplace("Pomvrey");
      if (viewer && !viewer->ready()) code = 95;
      if (!rows[i].unreadable.empty()) zek::testing::FailPathRead(rows[i].unreadable, EACCES, 1000);
      if (code == 0 && host.IsAnotherViewerRunning(99999) != rows[i].kept) code = 10 + static_cast<int>(i);
      zek::testing::FailPathRead({}, 0);
    }
    kill(foreign, SIGKILL);
    waitpid(foreign, nullptr, 0);
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no pid and mount namespaces here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 + the row that failed";
}

TEST(Watchdog, AServerThatEndedByItselfIsLeftAlone) {
  FakeProcess server("Kalvorn");
  ASSERT_TRUE(server.ready());
  pid_t id = server.pid();
  EXPECT_EQ(server.Stop(), 0);
  ScriptedHost host;
  EXPECT_FALSE(host.IsProcessRunningAs(static_cast<DWORD>(id), "Kalvorn.exe", true));
}

namespace {

// Runs a step before each look at a process (a read of /proc made to fail).
class FailingReadsHost : public ScriptedHost {
 public:
  bool IsProcessRunningAs(DWORD processId, const std::string& programName, bool terminate) override {
    ++looks;
    if (beforeLook) beforeLook(processId, terminate);
    std::optional<zek::testing::DescriptorsTaken> taken;
    if (looks == noDescriptorsAt) taken.emplace(0);  // EMFILE
    return WatchdogHost::IsProcessRunningAs(processId, programName, terminate);
  }
  int looks = 0;
  int noDescriptorsAt = 0;
  std::function<void(DWORD, bool)> beforeLook;
};

}  // namespace

// A read of /proc that fails is no sign that the viewer ended: the server
// lives while the viewer runs, and is ended once it has gone.
TEST(Watchdog, AFailedReadOfTheViewerIsNoEnd) {
  FakeProcess viewer("Pomvrey"), server("Kalvorn");
  ASSERT_TRUE(viewer.ready() && server.ready());
  FailingReadsHost host;
  int polls = 0;
  host.onSleep = [&](DWORD ms) {
    if (ms == ostrev::kPollMs && ++polls == 3) viewer.Stop();
  };
  // The first poll with no descriptor free, the next whose look at the
  // viewer's folder fails, the third whose read of its stat does.
  host.noDescriptorsAt = 1;
  const std::string proc = "/proc/" + std::to_string(viewer.pid());
  host.beforeLook = [&](DWORD, bool) {
    if (host.looks == 2) zek::testing::FailPathRead(proc, ENOMEM);
    if (host.looks == 3) zek::testing::FailPathRead(proc + "/stat", EIO);
  };
  ostrev::RunWatchdog(Pair(viewer.pid(), server.pid()), host);
  zek::testing::FailPathRead({}, 0);
  EXPECT_EQ(host.sleeps, (std::vector<DWORD>{1000, 1000, 1000, 6000}));
  EXPECT_EQ(server.Stop(), 128 + SIGKILL);
}

// A server that cannot be read at the end is looked at again, a poll later,
// and ended once it can be told for the server.
TEST(Watchdog, AServerThatCannotBeReadIsLookedAtAgain) {
  FakeProcess viewer("Other"), server("Kalvorn");
  ASSERT_TRUE(viewer.ready() && server.ready());
  FailingReadsHost host;
  const std::string proc = "/proc/" + std::to_string(server.pid());
  host.beforeLook = [&](DWORD, bool terminate) {
    if (terminate) zek::testing::FailPathRead(proc + "/stat", ENOMEM, 2);
  };
  ostrev::RunWatchdog(Pair(viewer.pid(), server.pid()), host);
  zek::testing::FailPathRead({}, 0);
  EXPECT_EQ(host.sleeps, (std::vector<DWORD>{6000, 1000, 1000}));
  EXPECT_EQ(server.Stop(), 128 + SIGKILL);
}

// A server that cannot be read at the end of the grace is looked at again a few
// polls later; a viewer of the user opened meanwhile reaches that server, so the
// decision to end it is taken again before it is ended.
TEST(Watchdog, AViewerOpenedWhileTheServerIsLookedAtAgainKeepsIt) {
  FakeProcess viewer("Other"), server("Kalvorn");
  ASSERT_TRUE(viewer.ready() && server.ready());
  std::optional<FakeProcess> second;
  FailingReadsHost host;
  const std::string proc = "/proc/" + std::to_string(server.pid());
  host.beforeLook = [&](DWORD, bool terminate) {
    if (terminate) zek::testing::FailPathRead(proc + "/stat", ENOMEM, 2);
  };
  host.onSleep = [&](DWORD ms) {
    if (ms == ostrev::kPollMs && !second) {  // the first look again: a viewer opens
      second.emplace("Pomvrey");
      ASSERT_TRUE(second->ready());
      host.otherViewers = {second->pid()};
    }
  };
  ostrev::RunWatchdog(Pair(viewer.pid(), server.pid()), host);
  zek::testing::FailPathRead({}, 0);
  EXPECT_EQ(server.Stop(), 0) << "the server was ended under the viewer opened meanwhile";
}

TEST(WatchdogProgram, HelpVersionAndBadCommandLines) {
  struct Case {
    const char* args;
    const char* stdoutStart;
  } cases[] = {{"--help", "Usage: Ostrev"}, {"--version", "Ostrev "}, {"", ""}, {"' 12 34'", ""},
               {"12", ""}, {"12 0", ""}};
  for (const Case& c : cases) {
    std::string command = std::string(ZEK_OSTREV_PROGRAM) + " " + c.args;
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
    int status = pclose(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.args;
    EXPECT_EQ(text.rfind(c.stdoutStart, 0), 0u) << c.args << ": " << text;
  }
}
