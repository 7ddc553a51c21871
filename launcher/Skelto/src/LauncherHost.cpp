#include <Skelto/LauncherHost.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <ui/window_class.h>
#include <win32/treeops.h>
#include <win32/env.h>
#include <win32/file.h>
#include <win32/mediafile.h>
#include <win32/process_list.h>
#include <windows.h>

namespace skelto {

std::string LauncherHost::ProgramPath() { return zek::OwnProgramPath(); }

std::optional<std::string> LauncherHost::GetEnv(const std::string& name) {
  return zek::GetEnvironmentString(name.c_str());
}

// The temporary place of a viewer cache (some 300 MB) is on disk and outlives
// the session: the user's cache folder, not the memory folder of the session.
std::string LauncherHost::TempFolder() { return zek::PerUserCacheFolder(); }

std::string LauncherHost::LockFolder() { return zek::PerUserTempFolder(); }

UINT LauncherHost::DriveType(const std::string& folder) { return GetDriveTypeA(folder.c_str()); }

std::string LauncherHost::ResolveOnMedium(const std::string& path) {
  return zek::ResolveExistingNoCase(path).value_or(path);
}

bool LauncherHost::CanWriteFolder(const std::string& folder) {
  std::string probe = folder + "/jqtXXXXXX";
  int fd = mkstemp(probe.data());
  if (fd < 0) return false;
  close(fd);
  unlink(probe.c_str());
  return true;
}

std::optional<uint64_t> LauncherHost::FreeBytes(const std::string& folder) {
  struct statvfs vfs;
  if (statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

std::optional<uint64_t> LauncherHost::ClusterSize(const std::string& folder) {
  struct statvfs vfs;
  if (statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<uint64_t>(vfs.f_frsize);
}

bool LauncherHost::StatNoFollow(const std::string& path, struct stat& st) {
  return lstat(path.c_str(), &st) == 0;
}

uid_t LauncherHost::CurrentUser() { return geteuid(); }

std::error_code LauncherHost::CopyTree(const std::string& source, const std::string& destFolder,
                                       const std::string& progressTitle) {
  return zek::CopyTree(source, destFolder, progressTitle);
}

std::error_code LauncherHost::MoveTree(const std::string& source, const std::string& destFolder,
                                       const std::string& progressTitle) {
  return zek::MoveTree(source, destFolder, progressTitle);
}

std::error_code LauncherHost::DeleteTree(const std::string& path, const std::string& progressTitle) {
  return zek::DeleteTree(path, progressTitle);
}

bool LauncherHost::IsWindowClassOpen(const std::u16string& className) {
  return zek::ui::IsWindowClassOpen(className);
}

namespace {

// Whether the proc file system at /proc hides other users' processes from this
// one (mounted with hidepid, and this process not in the group it exempts), or
// cannot be told. The last mount at /proc is the one seen.
bool ProcHidesProcesses() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return true;
  std::optional<std::string> options;
  for (std::string line; std::getline(in, line);) {
    // id parent dev root mount-point options [tags] - type source super-options
    std::istringstream fields(line);
    std::string id, parent, dev, root, point, field;
    fields >> id >> parent >> dev >> root >> point;
    while (fields >> field && field != "-") {
    }
    std::string type, source, super;
    fields >> type >> source >> super;
    if (point == "/proc") options = type == "proc" ? super : std::string("hidepid=unknown");
  }
  if (!options) return true;
  std::string hidepid, gid;
  std::istringstream list(*options);
  for (std::string option; std::getline(list, option, ',');) {
    if (option.rfind("hidepid=", 0) == 0) hidepid = option.substr(8);
    if (option.rfind("gid=", 0) == 0) gid = option.substr(4);
  }
  if (hidepid.empty() || hidepid == "0" || hidepid == "off") return false;
  if (gid.empty() || gid.find_first_not_of("0123456789") != std::string::npos || gid.size() > 9) return true;
  const gid_t exempt = static_cast<gid_t>(std::stoul(gid));
  if (getegid() == exempt) return false;
  std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
  const int n = getgroups(static_cast<int>(groups.size()), groups.data());
  return n < 0 || std::find(groups.begin(), groups.begin() + n, exempt) == groups.begin() + n;
}

// The data folder the process was started for: ZEK_HOOK_DATA_PATH of the
// environment it was started with (its first entry, as a lookup finds it).
std::optional<std::string> DataFolderOf(DWORD processId) {
  constexpr size_t kMaxEnvironmentBytes = size_t{4} << 20;
  std::optional<std::string> text =
      zek::ReadWholeMediumFile("/proc/" + std::to_string(processId) + "/environ", kMaxEnvironmentBytes);
  if (!text) return std::nullopt;
  constexpr std::string_view kKey = "ZEK_HOOK_DATA_PATH=";
  const std::string_view all(*text);
  for (size_t at = 0; at < all.size();) {
    const size_t end = std::min(all.find('\0', at), all.size());
    const std::string_view entry = all.substr(at, end - at);
    if (entry.substr(0, kKey.size()) == kKey) return std::string(entry.substr(kKey.size()));
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<RunningProgram>> LauncherHost::FindRunningPrograms(
    const std::vector<std::string>& programNames) {
  if (ProcHidesProcesses()) return std::nullopt;
  std::vector<RunningProgram> found;
  // A listing without this very process is not one of the machine's processes
  // (/proc not mounted, unreadable, or another namespace's).
  bool self = false;
  const DWORD own = static_cast<DWORD>(getpid());
  bool complete = false;
  bool unreadable = false;
  for (const zek::ProcessEntry& process : zek::ListProcesses(&complete)) {
    self |= process.processId == own;
    if (auto running = RunningProgramOf(process.processId, programNames, &unreadable))
      found.push_back(std::move(*running));
  }
  // A listing cut by an error, or a process that could not be read again, may
  // be the very process looked for.
  if (!self || !complete || unreadable) return std::nullopt;
  return found;
}

std::optional<RunningProgram> LauncherHost::RunningProgramOf(DWORD processId,
                                                            const std::vector<std::string>& programNames,
                                                            bool* unreadable) {
  std::u16string name;
  zek::ProcessRead read = zek::ReadProcessProgramName(processId, name);
  if (read == zek::ProcessRead::Unreadable && unreadable) *unreadable = true;
  if (read != zek::ProcessRead::Found) return std::nullopt;
  for (const std::string& wanted : programNames) {
    if (!zek::ProgramNameMatches(name, zek::Utf8ToUtf16(wanted))) continue;
    bool own = false;
    read = zek::ReadProcessOwner(processId, own);
    if (read == zek::ProcessRead::Unreadable && unreadable) *unreadable = true;
    if (read != zek::ProcessRead::Found) return std::nullopt;
    RunningProgram running{processId, zek::Utf16ToUtf8(name), {}, own};
    char path[4096];
    const std::string link = "/proc/" + std::to_string(processId) + "/exe";
    ssize_t n = readlink(link.c_str(), path, sizeof path);
    if (n > 0 && static_cast<size_t>(n) < sizeof path) running.path.assign(path, static_cast<size_t>(n));
    if (own) running.dataFolder = DataFolderOf(processId);
    return running;
  }
  return std::nullopt;
}

bool LauncherHost::StartProgram(const std::string& program, const std::vector<std::string>& args,
                                const std::string& workingFolder, HANDLE* processOut) {
  zek::StartedProcess started;
  if (!zek::StartProcess({program, args, workingFolder, std::nullopt}, &started)) return false;
  if (processOut)
    *processOut = started.process;
  else
    CloseHandle(started.process);
  return true;
}

}  // namespace skelto
