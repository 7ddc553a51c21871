#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <win32/env.h>
#include <win32/process.h>
#include <win32/process_list.h>
#include <win32/readdir.h>
#include <win32/text.h>

#include "read_fault.h"
#include "sync_core.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

namespace zek {
namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int fd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

}  // namespace

void Unwatch(class ProcessObject* p);

class ProcessObject final : public WaitableObject {
 public:
  ProcessObject(pid_t pid, int pidfd, bool child) : WaitableObject(Kind::Process), pid(pid), pidfd(pidfd), child(child) {}
  ~ProcessObject() override {
    Unwatch(this);
    close(pidfd);
  }
  bool IsSignalledFor(DWORD) const override { return exited; }

  const pid_t pid;
  const int pidfd;
  const bool child;  // started here, so its exit status is ours to collect
  uint64_t watchId = 0;  // the reaper's name for it (set once, before it is shared)
  // Guarded by the object's lock.
  bool exited = false;
  std::optional<DWORD> exitCode;
  std::optional<DWORD> terminateCode;
};

namespace {

// One thread watches every process handed out: it turns a handle signalled when
// its process ends and reaps the children started here (no zombies are left).
// It holds a reference to each child until reaped; other processes it watches
// only while a handle is open (the last one closes the pidfd). Events name
// processes by a serial number, never by an address that may be reused.
struct Reaper {
  int epoll = -1;
  std::mutex lock;
  std::unordered_map<uint64_t, ProcessObject*> watched;  // not owned
  std::unordered_map<pid_t, ProcessObject*> children;   // not owned; live until reaped
};

void ReaperLoop(Reaper* r);

// Made on first use, and again in a child made by fork: the parent's epoll
// instance would be shared with it, and its thread is not there.
std::mutex g_reaperMake;
Reaper* g_reaper = nullptr;
std::atomic<uint64_t> g_lastWatchId{0};  // unique across reapers

// The reaper, made now if need be; nullptr with errno set when its epoll
// instance or its thread cannot be made (out of descriptors, threads or
// memory). Nothing half made is kept: the next call tries again.
Reaper* TheReaper() {
  std::lock_guard g(g_reaperMake);
  if (!g_reaper) {
    static const bool registered = [] {
      pthread_atfork([] { g_reaperMake.lock(); }, [] { g_reaperMake.unlock(); },
                     [] {
                       if (g_reaper) close(g_reaper->epoll);
                       g_reaper = nullptr;  // the parent's, left as it is
                       g_reaperMake.unlock();
                     });
      return true;
    }();
    (void)registered;
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) return nullptr;
    auto made = std::make_unique<Reaper>();
    made->epoll = epoll;
    try {
      std::thread(ReaperLoop, made.get()).detach();
    } catch (const std::system_error& e) {
      close(epoll);
      errno = e.code().value() ? e.code().value() : EAGAIN;
      return nullptr;
    }
    g_reaper = made.release();
  }
  return g_reaper;
}

// The reaper if one was made, never making one.
Reaper* ExistingReaper() {
  std::lock_guard g(g_reaperMake);
  return g_reaper;
}

void Finish(Reaper* r, uint64_t id) {
  HandleRef<ProcessObject> held;
  {
    std::lock_guard g(r->lock);
    auto it = r->watched.find(id);
    if (it == r->watched.end() || !it->second->TryAddRef()) return;  // its last handle is closing
    held = HandleRef<ProcessObject>::Adopt(it->second);
  }
  ProcessObject* p = held.get();
  std::optional<DWORD> code;
  bool killed = false;
  if (p->child) {
    siginfo_t info{};
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(p->pidfd), &info, WEXITED | WNOHANG) == 0) {
      if (info.si_pid == 0) return;  // not ended after all
      if (info.si_code == CLD_EXITED)
        code = static_cast<DWORD>(info.si_status);
      else
        code = 128u + static_cast<DWORD>(info.si_status), killed = true;  // a signal, as a shell reports it
    }
  }
  {
    std::lock_guard g(r->lock);
    epoll_ctl(r->epoll, EPOLL_CTL_DEL, p->pidfd, nullptr);
    r->watched.erase(id);
    p->watchId = 0;
    auto it = r->children.find(p->pid);
    if (it != r->children.end() && it->second == p) r->children.erase(it);
  }
  {
    std::lock_guard g(p->Lock());
    p->exited = true;
    // TerminateProcess's code holds only when the kill is what ended it.
    p->exitCode = p->terminateCode && (killed || !code) ? p->terminateCode : code;
    p->WakeWaiters();
  }
  if (p->child) p->Release();  // the reaper's reference
}

void ReaperLoop(Reaper* r) {
  epoll_event events[16];
  for (;;) {
    int n = epoll_wait(r->epoll, events, 16, -1);
    if (n < 0 && errno != EINTR) {
      // Not expected of a live instance; a pause keeps it from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    for (int i = 0; i < n; ++i) Finish(r, events[i].data.u64);
  }
}

// 0, or the errno of a watch that could not be set up (nothing of it kept:
// the caller still owns the object and its child).
int Watch(Reaper& r, ProcessObject* p) {
  std::lock_guard g(r.lock);
  const uint64_t id = ++g_lastWatchId;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = id;
  if (epoll_ctl(r.epoll, EPOLL_CTL_ADD, p->pidfd, &ev) != 0) return errno;
  if (p->child) {
    p->AddRef();
    r.children[p->pid] = p;
  }
  p->watchId = id;
  r.watched[id] = p;
  return 0;
}

}  // namespace

// The last handle to a process not started here: the reaper forgets it.
void Unwatch(ProcessObject* p) {
  Reaper* r = ExistingReaper();
  if (!r) return;  // none made (or not in this process): nothing watched
  std::lock_guard g(r->lock);
  if (p->watchId == 0 || r->watched.erase(p->watchId) == 0) return;
  epoll_ctl(r->epoll, EPOLL_CTL_DEL, p->pidfd, nullptr);
}

namespace {

bool EndsWithExe(const std::string& s) {
  return s.size() > 4 && strcasecmp(s.c_str() + s.size() - 4, ".exe") == 0;
}

// The file to execute, or empty.
std::string ResolveProgram(const std::string& program) {
  auto usable = [](const std::string& path) -> std::string {
    if (access(path.c_str(), X_OK) == 0) return path;
    if (EndsWithExe(path)) {
      std::string bare = path.substr(0, path.size() - 4);
      if (access(bare.c_str(), X_OK) == 0) return bare;
    }
    return {};
  };
  if (program.find('/') != std::string::npos) return usable(program);
  std::string dirs = GetEnvironmentString("PATH").value_or("/usr/bin:/bin");
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string found = usable(dir + "/" + program);
    if (!found.empty()) return found;
    start = end + 1;
  }
  return {};
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ProcPath(DWORD pid, const char* entry) {
  std::string path = "/proc/" + std::to_string(pid);
  if (*entry) path += '/', path += entry;
  return path;
}

// What a failed read of a process's entry in /proc tells: the kernel's "no
// such entry" is an ended process; any other failure (ENOMEM, EMFILE, EIO, ...)
// tells nothing, unless the id names no process at all.
ProcessRead AfterFailedRead(DWORD pid, int error) {
  if (error == ENOENT || error == ESRCH) return ProcessRead::Gone;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return ProcessRead::Gone;
  return ProcessRead::Unreadable;
}

// A small file of /proc (a stat line, a short name), its first 4 KiB: 0, or
// the errno of the failed open or read.
int ReadProcFile(const std::string& path, std::string& out) {
  out.clear();
  if (int fault = detail::InjectedPathReadFault(path)) return fault;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[4096];
  size_t got = 0;
  int error = 0;
  while (got < sizeof buf) {
    ssize_t n = read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (error == 0) out.assign(buf, got);
  return error;
}

// Found for a process that runs; ended ones not yet reaped are gone.
ProcessRead RunState(DWORD pid) {
  std::string line;
  if (int error = ReadProcFile(ProcPath(pid, "stat"), line)) return AfterFailedRead(pid, error);
  size_t paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return ProcessRead::Unreadable;
  return line[paren + 2] == 'Z' || line[paren + 2] == 'X' ? ProcessRead::Gone : ProcessRead::Found;
}

// The process's program file: 0, or the errno of the failed readlink.
int ProgramPathOf(DWORD pid, std::string& path) {
  std::string link = ProcPath(pid, "exe");
  if (int fault = detail::InjectedPathReadFault(link)) return fault;
  char buf[4096];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return errno;
  if (n == 0) return ENOENT;
  path.assign(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return 0;
}

std::optional<std::string> ProgramPathOf(DWORD pid) {
  std::string path;
  if (ProgramPathOf(pid, path) != 0) return std::nullopt;
  return path;
}

HandleRef<ProcessObject> ResolveProcess(HANDLE process) {
  return ResolveHandleAs<ProcessObject>(process, HandleObject::Kind::Process);
}

bool HasExited(ProcessObject* p) {
  pollfd fd{p->pidfd, POLLIN, 0};
  return poll(&fd, 1, 0) > 0;
}

DWORD CopyName(const std::u16string& name, LPWSTR out, DWORD size) {
  if (!out || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  DWORD n = std::min<DWORD>(static_cast<DWORD>(name.size()), size - 1);
  std::memcpy(out, name.data(), n * sizeof(char16_t));
  out[n] = 0;
  return n;
}

// The main module's name for the process behind a handle (or the current one).
std::optional<std::u16string> ModuleNameOf(HANDLE process, HMODULE module, bool fullPath) {
  DWORD pid;
  HandleRef<ProcessObject> p;
  if (process == ZEK_CURRENT_PROCESS_PSEUDO_HANDLE) {
    pid = static_cast<DWORD>(getpid());
  } else {
    p = ResolveProcess(process);
    if (!p) return std::nullopt;
    pid = static_cast<DWORD>(p->pid);
  }
  if (module && module != reinterpret_cast<HMODULE>(0x400000)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  // An ended process has no modules left, as on Windows.
  if (p && HasExited(p.get())) {
    SetLastError(ERROR_PARTIAL_COPY);
    return std::nullopt;
  }
  if (fullPath) {
    std::optional<std::string> path = ProgramPathOf(pid);
    if (!path) {
      SetLastError(ERROR_ACCESS_DENIED);
      return std::nullopt;
    }
    return Utf8ToUtf16(*path);
  }
  std::optional<std::u16string> name = ProcessProgramName(pid);
  if (!name) SetLastError(ERROR_PARTIAL_COPY);
  return name;
}

}  // namespace

bool StartProcess(const ProcessStart& start, StartedProcess* started) {
  std::string program = ResolveProgram(start.program);
  if (program.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  std::vector<std::string> args = start.arguments.empty() ? std::vector<std::string>{start.program} : start.arguments;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  if (start.environment) {
    envStrings = *start.environment;
  } else {
    std::lock_guard g(EnvironmentLock());
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Before anything is started: a child whose end could not be watched is no start.
  Reaper* reaper = TheReaper();
  if (!reaper) {
    SetLastErrorFromErrno(errno);
    return false;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!start.workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, start.workingDirectory.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (start.nullStandardStreams) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (start.ownSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    SetLastErrorFromErrno(rc);
    return false;
  }
  int fd = PidfdOpen(pid);
  if (fd < 0) {
    int err = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    SetLastErrorFromErrno(err);
    return false;
  }
  auto object = MakeHandleObject<ProcessObject>(pid, fd, true);
  if (int err = Watch(*reaper, object.get())) {
    // Its end could never be seen: no child is left running unwatched.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    SetLastErrorFromErrno(err);
    return false;
  }
  if (started) {
    started->processId = static_cast<DWORD>(pid);
    started->process = RegisterHandle(std::move(object));
  }
  return true;
}

std::vector<ProcessEntry> ListProcesses() { return ListProcesses(nullptr); }

std::vector<ProcessEntry> ListProcesses(bool* complete) {
  std::vector<ProcessEntry> list;
  if (complete) *complete = false;
  DIR* dir = opendir("/proc");
  if (!dir) return list;
  int error = 0;
  bool unreadable = false;
  while (dirent* e = ReadFolderEntry(dir, error)) {
    char* end = nullptr;
    unsigned long pid = strtoul(e->d_name, &end, 10);
    if (!*e->d_name || *end || pid == 0) continue;
    std::u16string name;
    switch (ReadProcessProgramName(static_cast<DWORD>(pid), name)) {
      case ProcessRead::Found:
        if (!name.empty()) list.push_back({static_cast<DWORD>(pid), std::move(name)});
        break;
      case ProcessRead::Gone:
        break;
      case ProcessRead::Unreadable:
        unreadable = true;  // it may run: the listing is not whole
        break;
    }
  }
  closedir(dir);
  if (complete) *complete = error == 0 && !unreadable;
  return list;
}

ProcessRead ReadProcessProgramName(DWORD pid, std::u16string& name) {
  name.clear();
  if (ProcessRead state = RunState(pid); state != ProcessRead::Found) return state;
  std::string path;
  int error = ProgramPathOf(pid, path);
  if (error == 0) {
    name = Utf8ToUtf16(BaseName(path));
    return ProcessRead::Found;
  }
  // Another user's process (EACCES) or a kernel thread (ENOENT): the kernel's
  // short name (at most 15 bytes) is what can be read.
  if (error != EACCES && error != EPERM && error != ENOENT) return AfterFailedRead(pid, error);
  std::string comm;
  if (int failed = ReadProcFile(ProcPath(pid, "comm"), comm)) return AfterFailedRead(pid, failed);
  name = Utf8ToUtf16(comm.substr(0, comm.find('\n')));
  return ProcessRead::Found;
}

std::optional<std::u16string> ProcessProgramName(DWORD pid) {
  std::u16string name;
  if (ReadProcessProgramName(pid, name) != ProcessRead::Found || name.empty()) return std::nullopt;
  return name;
}

ProcessRead ReadProcessOwner(DWORD pid, bool& own) {
  own = false;
  std::string folder = ProcPath(pid, "");
  struct stat st;
  if (int fault = detail::InjectedPathReadFault(folder)) return AfterFailedRead(pid, fault);
  if (stat(folder.c_str(), &st) != 0) return AfterFailedRead(pid, errno);
  own = st.st_uid == geteuid();
  return ProcessRead::Found;
}

bool ProgramNameMatches(std::u16string_view programName, std::u16string_view wanted) {
  auto same = [](std::u16string_view a, std::u16string_view b) {
    UErrorCode status = U_ZERO_ERROR;
    return u_strCaseCompare(a.data(), static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size()),
                            U_FOLD_CASE_DEFAULT, &status) == 0 &&
           U_SUCCESS(status);
  };
  auto stripExe = [&](std::u16string_view s) {
    return s.size() > 4 && same(s.substr(s.size() - 4), u".exe") ? s.substr(0, s.size() - 4) : s;
  };
  return same(programName, wanted) || same(stripExe(programName), stripExe(wanted));
}

std::string OwnProgramPath() { return ProgramPathOf(static_cast<DWORD>(getpid())).value_or(std::string()); }

int ExitCodeFromHResult(HRESULT hr) {
  if (SUCCEEDED(hr)) return 0;
  int low = static_cast<int>(static_cast<uint32_t>(hr) & 0x7F);
  return low ? low : 1;
}

}  // namespace zek

HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
  zek::Reaper* reaper = zek::TheReaper();
  if (!reaper) {
    zek::SetLastErrorFromErrno(errno);
    return nullptr;
  }
  zek::Reaper& r = *reaper;
  {
    // A child started here: the same object, so its exit code stays known.
    std::lock_guard g(r.lock);
    auto it = r.children.find(static_cast<pid_t>(processId));
    if (it != r.children.end() && it->second->TryAddRef())
      return zek::RegisterHandle(zek::HandleRef<zek::ProcessObject>::Adopt(it->second));
  }
  if (processId == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int fd = zek::PidfdOpen(static_cast<pid_t>(processId));
  if (fd < 0) {
    zek::SetLastErrorFromErrno(errno);  // ESRCH: ERROR_INVALID_PARAMETER, as Windows answers
    return nullptr;
  }
  auto object = zek::MakeHandleObject<zek::ProcessObject>(static_cast<pid_t>(processId), fd, false);
  if (int err = zek::Watch(r, object.get())) {
    zek::SetLastErrorFromErrno(err);
    return nullptr;
  }
  return zek::RegisterHandle(std::move(object));
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  if (process == ZEK_CURRENT_PROCESS_PSEUDO_HANDLE) _exit(static_cast<int>(exitCode & 0xFF));
  auto p = zek::ResolveProcess(process);
  if (!p) return FALSE;
  {
    std::lock_guard g(p->Lock());
    if (p->exited) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (!p->terminateCode) p->terminateCode = exitCode;
  }
  if (zek::PidfdSendSignal(p->pidfd, SIGKILL) != 0) {
    int err = errno;
    std::lock_guard g(p->Lock());
    if (!p->exited) p->terminateCode.reset();
    zek::SetLastErrorFromErrno(err == ESRCH ? EACCES : err);
    return FALSE;
  }
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  if (!exitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (process == ZEK_CURRENT_PROCESS_PSEUDO_HANDLE) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  auto p = zek::ResolveProcess(process);
  if (!p) return FALSE;
  std::lock_guard g(p->Lock());
  if (!p->exited) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  if (!p->exitCode) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  *exitCode = *p->exitCode;
  return TRUE;
}

DWORD GetProcessId(HANDLE process) {
  if (process == ZEK_CURRENT_PROCESS_PSEUDO_HANDLE) return static_cast<DWORD>(getpid());
  auto p = zek::ResolveProcess(process);
  return p ? static_cast<DWORD>(p->pid) : 0;
}

void ExitProcess(UINT exitCode) { exit(static_cast<int>(exitCode & 0xFF)); }

BOOL EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* bytesReturned) {
  if (!processIds || !bytesReturned) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool complete = false;
  std::vector<zek::ProcessEntry> list = zek::ListProcesses(&complete);
  if (!complete) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD n = std::min<DWORD>(bytes / sizeof(DWORD), static_cast<DWORD>(list.size()));
  for (DWORD i = 0; i < n; ++i) processIds[i] = list[i].processId;
  *bytesReturned = n * sizeof(DWORD);
  return TRUE;
}

BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes, LPDWORD bytesNeeded) {
  if (!zek::ModuleNameOf(process, nullptr, false)) return FALSE;
  if (bytesNeeded) *bytesNeeded = sizeof(HMODULE);
  if (modules && bytes >= sizeof(HMODULE)) modules[0] = reinterpret_cast<HMODULE>(0x400000);
  return TRUE;
}

DWORD GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR name, DWORD size) {
  std::optional<std::u16string> base = zek::ModuleNameOf(process, module, false);
  return base ? zek::CopyName(*base, name, size) : 0;
}

DWORD GetModuleBaseNameA(HANDLE process, HMODULE module, LPSTR name, DWORD size) {
  std::optional<std::u16string> base = zek::ModuleNameOf(process, module, false);
  if (!base) return 0;
  if (!name || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::string narrow = zek::Utf16ToUtf8(*base);
  DWORD n = std::min<DWORD>(static_cast<DWORD>(narrow.size()), size - 1);
  std::memcpy(name, narrow.data(), n);
  name[n] = 0;
  return n;
}

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD, LPWSTR name, LPDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::optional<std::u16string> path = zek::ModuleNameOf(process, nullptr, true);
  if (!path) return FALSE;
  if (!name || *size <= path->size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  *size = zek::CopyName(*path, name, *size);
  return TRUE;
}
