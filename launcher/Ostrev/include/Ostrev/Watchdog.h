#pragma once
// The SAL server watchdog: waits while the viewer process lives, then six
// seconds more, and ends the SAL server if it still runs and no other viewer
// of the user runs (a viewer opened again at once reaches the same server).
#include <string>

#include <win32/types.h>

namespace ostrev {

inline constexpr const char* kViewerProgramName = "Pomvrey.exe";
inline constexpr const char* kServerProgramName = "Kalvorn.exe";
inline constexpr DWORD kPollMs = 1000;
inline constexpr DWORD kGraceMs = 6000;

// The viewer's id from the very first character, one or more characters that
// are not digits, then the server's id. Both must be valid process ids.
bool ParseProcessIdPair(const char* text, DWORD& viewerId, DWORD& serverId);

class WatchdogHost {
 public:
  virtual ~WatchdogHost() = default;
  // True when the process runs the program (X.exe or X); when terminate is
  // set, such a process is ended first. Without terminate, a process that
  // cannot be read in /proc counts as running (it may); with it, the process
  // is looked at again a few polls later and left running if still unread,
  // or when another viewer of the user runs by then (SetWatchedViewer).
  virtual bool IsProcessRunningAs(DWORD processId, const std::string& programName, bool terminate);
  // True when a viewer of this user other than viewerId runs, or when one of
  // the user's own processes or the listing of /proc cannot be read (one may
  // run then). Other users' processes are never looked at further.
  virtual bool IsAnotherViewerRunning(DWORD viewerId);
  // Waits on the platform's clock, which tests replace.
  virtual void Sleep(DWORD ms);
  // The viewer whose end is watched: each look again at the server first asks
  // whether another viewer of the user runs (it reaches the same server).
  void SetWatchedViewer(DWORD viewerId) { watchedViewer_ = viewerId; }

 private:
  DWORD watchedViewer_ = 0;
};

// The program: the command line is the text after the program's name. Always 0.
int RunWatchdog(const std::string& commandLine, WatchdogHost& host);

}  // namespace ostrev
