#include <Ostrev/Watchdog.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <windows.h>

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
  // The handle pins the process: the name is checked and the process ended is
  // the same one even if its id were reused meanwhile.
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE, FALSE, processId);
  if (!process) return false;
  bool matches = false;
  try {
    std::vector<HMODULE> modules(1024);
    DWORD needed = 0;
    if (EnumProcessModules(process, modules.data(), static_cast<DWORD>(modules.size() * sizeof(HMODULE)), &needed) &&
        needed >= sizeof(HMODULE)) {
      char name[260] = {};
      if (GetModuleBaseNameA(process, modules[0], name, sizeof name) > 0 &&
          zek::ProgramNameMatches(zek::Utf8ToUtf16(name), zek::Utf8ToUtf16(programName))) {
        matches = true;
        if (terminate) TerminateProcess(process, static_cast<UINT>(-1));
      }
    }
  } catch (...) {
    matches = false;
  }
  CloseHandle(process);
  return matches;
}

void WatchdogHost::Sleep(DWORD ms) { ::Sleep(ms); }

int RunWatchdog(const std::string& commandLine, WatchdogHost& host) {
  DWORD viewerId = 0, serverId = 0;
  if (!ParseProcessIdPair(commandLine.c_str(), viewerId, serverId)) return 0;
  while (host.IsProcessRunningAs(viewerId, kViewerProgramName, false)) host.Sleep(kPollMs);
  host.Sleep(kGraceMs);
  host.IsProcessRunningAs(serverId, kServerProgramName, true);
  return 0;
}

}  // namespace ostrev
