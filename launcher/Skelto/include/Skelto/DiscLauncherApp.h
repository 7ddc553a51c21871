#pragma once
// The disc launcher: finds or makes a current viewer cache on the hard disk and
// starts the viewer from it (or straight from the medium), refuses while the
// workstation runs, and deletes or rebuilds the caches on request.
#include <string>
#include <string_view>
#include <vector>

#include <Skelto/LauncherHost.h>

namespace skelto {

inline constexpr const char* kCacheFolderName = "WQS Disc 11";
inline constexpr const char* kViewerProgram = "Pomvrey";
inline constexpr const char* kCompanionProgram = "Shembry";
inline constexpr const char16_t* kViewerWindowClass = u"Tesquel ImageViewer";
inline constexpr const char* kDeletingTitle =
    "Deleting older version of WQS Disc Tamberly files from HD. Please wait...";
inline constexpr const char* kCopyingTitle = "Copying WQS Disc Tamberly files to HD. Please wait...";
inline constexpr const char* kRepairErrorCaption = "Repair or copy error";
inline constexpr const char* kRepairErrorText =
    "Cannot repair existing WQS Disc Tamberly.\nPossible reasons:\n"
    " - No Tamberly exists in current location\n"
    " - User doesn't have sufficient rights for the operation\n"
    " - Not enough free space to put Tamberly\n"
    " - Error happened during copy operation";
inline constexpr const char* kHelpCaption = "Available commands:";
inline constexpr const char* kHelpText =
    "/LAUNCH, or no parameter - default, will launch optimal Tamberly copy\n\n"
    "/DELETE - will try to delete all possible Tamberly copies from cache\n\n"
    "/REPAIR - DELETE, then try to put Tamberly from current media to cache (does not LAUNCH)";

// The user's launches take turns over the caches: each holds this lock file (in
// the user's private temporary folder) while it finds, copies, deletes and
// starts, and waits at most kCacheLockWaitMs for another one to let it go.
inline constexpr const char* kCacheLockName = "zek-launcher.lock";
inline constexpr int kCacheLockWaitMs = 60000;

enum class LauncherCommand { Launch, Repair, Help, Delete, Nothing, Usage, Version, Unknown };

// The command of a launcher command line (argv[0] first). Besides the system's
// words, --help and --version give the program's usage and version; any other
// argument is Unknown (a mistyped /DELET must not start the viewer).
LauncherCommand ParseLauncherCommand(const std::vector<std::string>& args);

// How a command ended; the program's exit code.
enum LauncherExit : int {
  kExitDone = 0,           // the command ran (the viewer was started, caches deleted, help shown)
  kExitRepairFailed = 1,   // the repair could not make a cache, or a cache could not be deleted
  kExitRefused = 2,        // the workstation runs (the refusal dialog was shown for a launch),
                           // a viewer runs from a cache (delete, repair), or another launch
                           // held the caches too long
  kExitViewerNotStarted = 3,
  kExitBadCommand = 4,     // an argument the launcher does not know
};

class CDiscLauncherApp {
 public:
  explicit CDiscLauncherApp(LauncherHost& host);

  // Runs one command; the exit code.
  int Run(LauncherCommand command);

  // The commands.
  int Launch();
  int Repair();
  void ShowHelp();

  // Versions.
  std::string ReadVersionFile(const std::string& folder);
  static std::string TrimVersionText(std::string_view raw);
  static bool IsVersionCurrent(std::string_view cacheVersion, std::string_view mediaVersion);
  static long NextVersionNumber(std::string_view text, size_t& pos);

  // The medium: 0 for a fixed disk, else 1.
  int ReadMediaInfo();
  std::string LauncherFolder() const { return m_strLauncherFolder; }

  // Places and the search.
  std::string GetCommonProfileFolder();
  bool CanWriteFolder(const std::string& folder) { return host_.CanWriteFolder(folder); }
  int CheckAllUsersCache(bool collectOnly);
  // Where the all-users cache is, or empty when there is no common profile.
  std::string AllUsersCachePath();
  int CheckTempCache(bool collectOnly);
  int CheckProfileCaches(bool collectOnly);
  void FindViewerCaches();
  std::string PickViewerFolder() const;
  // A place (the folder caches lie in) is used only when no one but the user and
  // root can change the way to it: every existing folder from it up to the root
  // is a folder (not a link) of theirs that others may not write to, unless its
  // sticky bit keeps them from renaming what is not theirs. Otherwise a checked
  // cache could be swapped before the viewer starts from it.
  bool IsTrustedPlace(const std::string& place);
  // A cache is used (as the current cache or as a copy source) only when its
  // place is trusted and its whole tree belongs to the user or to root and no
  // one else may write in it.
  bool IsTrustedCache(const std::string& cacheFolder);

  // Deleting.
  void DeleteFolderTree(const std::string& path);
  void DeleteStaleCaches();
  void DeleteAllCaches();

  // Copying.
  bool HasRoomForCopy();
  uint64_t FolderSizeOnDisk(const std::string& folder, uint64_t clusterSize);
  bool CopyViewerToCache();

  // The running workstation and the viewer.
  bool IsViewerWindowOpen();
  // A server of the workstation runs. The disc's own SAL server (a Kalvorn
  // whose program lies on this medium or in a viewer cache) is not one: it is
  // still ending after the previous viewing.
  bool IsSessionProcessRunning();
  // Every folder a viewer cache of this launcher may lie in.
  std::vector<std::string> ViewerCacheFolders();
  // A viewer or the disc's own SAL server runs from one of the caches: then no
  // cache may be deleted under it.
  bool IsCacheInUse();
  // A viewer or the disc's own SAL server runs from one of these folders
  // (m_strRefusedBy says which).
  bool IsRunFrom(const std::vector<std::string>& folders);
  // The viewer's window is open or a server of the workstation runs
  // (m_strRefusedBy says which).
  bool IsWorkstationRunning();
  bool RunViewer();
  bool StartViewer(const std::string& folder);

  // State (see the cache store).
  std::string m_strMediaVersion;
  int m_bCanCopy = 1;
  std::string m_strMediaRoot;
  std::string m_strTargetCache;
  std::string m_strCopySource;
  std::vector<std::string> m_arrStaleCaches;
  std::string m_strAllUsersCache;
  std::string m_strTempCache;
  std::string m_strProfileCache;
  std::string m_strLauncherFolder;
  // What the last command did, for its report on stderr.
  std::string m_strRefusedBy;                // what blocked the launch
  std::vector<std::string> m_arrDeleted;     // caches deleted
  std::vector<std::string> m_arrNotDeleted;  // caches that could not be deleted

 private:
  // Says on stderr which caches the last command deleted or could not delete.
  void ReportDeleted() const;
  // Reads the cache's version; empty when the cache is missing or not trusted.
  std::string ReadTrustedCacheVersion(const std::string& cacheFolder);
  bool CopyIntoStaging(const std::string& staging);
  // Removes the staging folders of copies that ended without finishing (a killed
  // launch) beside the target; only this user's, only under the cache lock.
  void RemoveDeadStaging(const std::string& parent);
  // Takes the cache lock; false (m_strRefusedBy says why) when it cannot be had.
  bool LockCaches();
  void UnlockCaches();
  int RunCommand(LauncherCommand command);
  // Refuses a delete or repair while a viewer runs; true when refused.
  bool RefuseWhileInUse(const char* command);

  LauncherHost& host_;
  int m_lockFd = -1;

 public:
  ~CDiscLauncherApp();
  CDiscLauncherApp(const CDiscLauncherApp&) = delete;
  CDiscLauncherApp& operator=(const CDiscLauncherApp&) = delete;
};

}  // namespace skelto
