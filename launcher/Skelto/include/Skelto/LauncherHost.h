#pragma once
// What the launcher asks of the machine, in one place, so tests can replace a
// single answer (free space, a failed write test, a foreign owner) without
// touching the rest.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <win32/types.h>

namespace skelto {

// A running process of one of the programs looked for.
struct RunningProgram {
  DWORD processId = 0;
  std::string name;  // the program's base name
  std::string path;  // its program file; empty when it cannot be read (another user's)
  // Run by the user: another user's process shows only its name, which its
  // owner sets at will.
  bool ownUsers = true;
  // The disc data folder it was started for (ZEK_HOOK_DATA_PATH of the
  // environment it was started with); nothing when it has none or it cannot
  // be read (another user's process).
  std::optional<std::string> dataFolder = std::nullopt;
};

class LauncherHost {
 public:
  virtual ~LauncherHost() = default;

  // The launcher's own program file.
  virtual std::string ProgramPath();
  // An environment variable; nothing when it is unset.
  virtual std::optional<std::string> GetEnv(const std::string& name);
  // The user's own place for a cache on the local disk (the temporary place of
  // the cache store); empty when there is none.
  virtual std::string TempFolder();
  // The user's private folder for short-lived files (the launchers' lock);
  // empty when there is none.
  virtual std::string LockFolder();
  // GetDriveType of the folder.
  virtual UINT DriveType(const std::string& folder);
  // The existing entry of a path on the medium whatever the case of its names;
  // the path unchanged when there is none.
  virtual std::string ResolveOnMedium(const std::string& path);

  // Write test: a probe file can be created in the folder.
  virtual bool CanWriteFolder(const std::string& folder);
  // Bytes the user may still write on the file system of the folder.
  virtual std::optional<uint64_t> FreeBytes(const std::string& folder);
  // Allocation unit of the file system of the folder.
  virtual std::optional<uint64_t> ClusterSize(const std::string& folder);
  // lstat.
  virtual bool StatNoFollow(const std::string& path, struct stat& st);
  virtual uid_t CurrentUser();

  virtual std::error_code CopyTree(const std::string& source, const std::string& destFolder,
                                   const std::string& progressTitle);
  virtual std::error_code MoveTree(const std::string& source, const std::string& destFolder,
                                   const std::string& progressTitle);
  virtual std::error_code DeleteTree(const std::string& path, const std::string& progressTitle);

  // A top-level window of the class is open on this desktop.
  virtual bool IsWindowClassOpen(const std::u16string& className);
  // The processes that run one of the programs (names as X.exe; X matches too);
  // nothing when the machine's processes cannot all be seen (/proc missing or
  // unreadable, or hiding other users' processes), so that no program found
  // is never taken for none running.
  virtual std::optional<std::vector<RunningProgram>> FindRunningPrograms(const std::vector<std::string>& programNames);
  // What the process runs, or nothing when it is gone or not one of the
  // programs; nothing too when /proc could not be read for it, and then
  // `*unreadable` is set (it may run one of them).
  static std::optional<RunningProgram> RunningProgramOf(DWORD processId, const std::vector<std::string>& programNames,
                                                        bool* unreadable = nullptr);
  // Starts a program with an argument vector (argv[0] first) in a working
  // folder, with the launcher's environment; does not wait for it. The
  // process handle goes to processOut when it is given (the caller closes it).
  virtual bool StartProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::string& workingFolder, HANDLE* processOut);
};

}  // namespace skelto
