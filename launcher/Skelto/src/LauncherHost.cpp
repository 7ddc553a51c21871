#include <Skelto/LauncherHost.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <ui/window_class.h>
#include <win32/drivetype.h>
#include <win32/treeops.h>
#include <launcher/ProcessNames.h>

extern char** environ;

namespace skelto {

std::string LauncherHost::ProgramPath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> LauncherHost::GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string LauncherHost::TempFolder() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"})
    if (const char* value = std::getenv(name); value && *value) return value;
  return {};
}

UINT LauncherHost::DriveType(const std::string& folder) { return GetDriveTypeA(folder.c_str()); }

std::string LauncherHost::ResolveOnMedium(const std::string& path) { return path; }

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

bool LauncherHost::IsProgramRunning(const std::vector<std::string>& programNames) {
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* e = readdir(proc)) {
    std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if ((found = IsProcessOneOf(static_cast<pid_t>(std::stol(pid)), programNames))) break;
  }
  closedir(proc);
  return found;
}

bool LauncherHost::IsProcessOneOf(pid_t pid, const std::vector<std::string>& programNames) {
  std::string name = launcher::ProcessProgramName(pid);
  if (name.empty()) return false;
  for (const std::string& wanted : programNames)
    if (launcher::ProgramNameEquals(name, wanted)) return true;
  return false;
}

bool LauncherHost::StartProgram(const std::string& program, const std::vector<std::string>& args,
                                const std::string& workingFolder, pid_t* pidOut) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  if (pidOut) *pidOut = pid;
  return true;
}

}  // namespace skelto
