#include <Ostrev/Watchdog.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <launcher/ProcessNames.h>
#include <thread>

namespace ostrev {
namespace {

// A decimal value as the standard conversion reads it (leading white space
// skipped); 0 when it is not a valid process id, so a negative or huge number
// can never reach a process group or wrap around.
DWORD ProcessIdValue(const char* text) {
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || value <= 0 || value > INT_MAX) return 0;
  return static_cast<DWORD>(value);
}

}  // namespace

bool ParseProcessIdPair(const char* text, DWORD& viewerId, DWORD& serverId) {
  if (!text || !*text) return false;
  viewerId = ProcessIdValue(text);
  if (viewerId == 0) return false;
  size_t run = std::strspn(text, "0123456789");
  if (run == 0) return false;
  serverId = ProcessIdValue(text + run);
  return serverId != 0;
}

bool WatchdogHost::IsProcessRunningAs(DWORD processId, const std::string& programName, bool terminate) {
  // A pidfd pins the process: the name is checked and the signal sent to the
  // same process even if the id were reused in between.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0));
  if (pidfd < 0) return false;
  bool matches = launcher::ProgramNameEquals(launcher::ProcessProgramName(static_cast<pid_t>(processId)), programName);
  if (matches && terminate) syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  close(pidfd);
  return matches;
}

void WatchdogHost::Sleep(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int RunWatchdog(const std::string& commandLine, WatchdogHost& host) {
  DWORD viewerId = 0, serverId = 0;
  if (!ParseProcessIdPair(commandLine.c_str(), viewerId, serverId)) return 0;
  while (host.IsProcessRunningAs(viewerId, kViewerProgramName, false)) host.Sleep(kPollMs);
  host.Sleep(kGraceMs);
  host.IsProcessRunningAs(serverId, kServerProgramName, true);
  return 0;
}

}  // namespace ostrev
