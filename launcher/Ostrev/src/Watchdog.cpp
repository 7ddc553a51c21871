#include <Ostrev/Watchdog.h>

#include <dirent.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <win32/process_list.h>
#include <win32/readdir.h>
#include <windows.h>

namespace ostrev {
namespace {

// A killed process is gone almost at once; the watchdog sees it go before it exits.
constexpr DWORD kTerminateWaitMs = 1000;
// How often the server is looked at, a poll apart, while /proc cannot be read
// for it, before it is left running.
constexpr int kTerminateReadTries = 5;

// Whether the process runs the program: Found, Gone (or another program's or
// another user's), or Unreadable when /proc could not be read for it.
zek::ProcessRead Identify(DWORD processId, const std::u16string& wanted) {
  // The viewer and its server are the user's own; another user's process on a
  // reused id shows only a name its owner chose.
  bool own = false;
  zek::ProcessRead read = zek::ReadProcessOwner(processId, own);
  if (read != zek::ProcessRead::Found) return read;
  if (!own) return zek::ProcessRead::Gone;
  std::u16string name;
  read = zek::ReadProcessProgramName(processId, name);
  if (read != zek::ProcessRead::Found) return read;
  return zek::ProgramNameMatches(name, wanted) ? zek::ProcessRead::Found : zek::ProcessRead::Gone;
}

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
  const std::u16string wanted = zek::Utf8ToUtf16(programName);
  zek::ProcessRead read = Identify(processId, wanted);
  // A failed read of /proc is no sign that the process ended: the viewer is
  // taken as running (the next poll asks again), and the server is looked at
  // again a few polls later, never ended on a guess.
  if (!terminate) return read != zek::ProcessRead::Gone;
  for (int tries = 1; read == zek::ProcessRead::Unreadable && tries < kTerminateReadTries; ++tries) {
    Sleep(kPollMs);
    // The end was decided before this wait: a viewer of the user opened
    // meanwhile reaches this server, and its own watchdog ends it later.
    if (watchedViewer_ != 0 && IsAnotherViewerRunning(watchedViewer_)) return false;
    read = Identify(processId, wanted);
  }
  if (read != zek::ProcessRead::Found) return false;
  // The handle pins the process: its name is checked again through it, so the
  // process ended is the one named even if the id were reused meanwhile.
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE | SYNCHRONIZE,
                               FALSE, processId);
  if (!process) return false;
  bool matches = false;
  try {
    std::vector<HMODULE> modules(1024);
    DWORD needed = 0;
    if (EnumProcessModules(process, modules.data(), static_cast<DWORD>(modules.size() * sizeof(HMODULE)), &needed) &&
        needed >= sizeof(HMODULE)) {
      char base[260] = {};
      if (GetModuleBaseNameA(process, modules[0], base, sizeof base) > 0 &&
          zek::ProgramNameMatches(zek::Utf8ToUtf16(base), wanted)) {
        matches = true;
        if (TerminateProcess(process, static_cast<UINT>(-1))) WaitForSingleObject(process, kTerminateWaitMs);
      }
    }
  } catch (...) {
    matches = false;
  }
  CloseHandle(process);
  return matches;
}

bool WatchdogHost::IsAnotherViewerRunning(DWORD viewerId) {
  // Only the user's own processes tell: another user's viewer cannot reach this
  // user's server, and what cannot be read of another user's process (all of
  // it, where /proc is mounted hidepid=1) is no evidence. One of the user's own
  // that cannot be read, or a listing of /proc cut by an error, may be a
  // viewer: the server is kept.
  DIR* dir = ::opendir("/proc");
  if (!dir) return true;
  const std::u16string viewer = zek::Utf8ToUtf16(kViewerProgramName);
  bool maybe = false;
  int error = 0;
  while (!maybe) {
    const dirent* e = zek::ReadFolderEntry(dir, error);
    if (!e) break;
    char* end = nullptr;
    const unsigned long id = std::strtoul(e->d_name, &end, 10);
    if (!*e->d_name || *end || id == 0 || id > INT_MAX || id == viewerId) continue;
    bool own = false;
    zek::ProcessRead read = zek::ReadProcessOwner(static_cast<DWORD>(id), own);
    if (read == zek::ProcessRead::Gone || (read == zek::ProcessRead::Found && !own)) continue;
    std::u16string name;
    if (read == zek::ProcessRead::Found) read = zek::ReadProcessProgramName(static_cast<DWORD>(id), name);
    maybe = read == zek::ProcessRead::Unreadable ||
            (read == zek::ProcessRead::Found && zek::ProgramNameMatches(name, viewer));
  }
  ::closedir(dir);
  return maybe || error != 0;
}

void WatchdogHost::Sleep(DWORD ms) { ::Sleep(ms); }

int RunWatchdog(const std::string& commandLine, WatchdogHost& host) {
  DWORD viewerId = 0, serverId = 0;
  if (!ParseProcessIdPair(commandLine.c_str(), viewerId, serverId)) return 0;
  host.SetWatchedViewer(viewerId);
  while (host.IsProcessRunningAs(viewerId, kViewerProgramName, false)) host.Sleep(kPollMs);
  host.Sleep(kGraceMs);
  // Whether the server is still needed is decided after the grace, from what
  // runs then: the user's next viewer, opened meanwhile, reaches this same
  // server, and its own watchdog ends it after that viewer.
  if (host.IsAnotherViewerRunning(viewerId)) return 0;
  host.IsProcessRunningAs(serverId, kServerProgramName, true);
  return 0;
}

}  // namespace ostrev
