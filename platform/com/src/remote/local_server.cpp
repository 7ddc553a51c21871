// Local servers: a process that registers class objects with
// CLSCTX_LOCAL_SERVER listens on `<endpoint folder>/<pid>.sock` and names each
// running class there with a link `<endpoint folder>/{CLSID}` to that socket.
// A client follows the link, or starts the registered program (LocalServer32,
// with -Embedding) and waits, bounded, until the class appears.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include <com/wait_on_others.h>
#include <oleauto.h>
#include <win32/filelock.h>
#include <windows.h>

#include "../classtable_internal.h"
#include "remote_internal.h"

namespace zek::remote {

namespace {

// Windows' "The media is write protected." (ERROR_WRITE_PROTECT).
constexpr DWORD kErrorWriteProtect = 19;

HRESULT FromErrno(int e) {
  switch (e) {
    case 0: return S_OK;
    case EPERM:
    case EACCES:
    case ELOOP:
    case ENOTDIR: return E_ACCESSDENIED;  // an endpoint folder we must not trust
    case ENAMETOOLONG: return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);  // no room for a socket's name
    case ENOSPC:
    case EDQUOT: return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    case EROFS: return HRESULT_FROM_WIN32(kErrorWriteProtect);
    default: return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
}

// A per-user folder that cannot be written for want of room or on a read-only
// file system: said so, naming it, in the calling thread's error object (an
// "access denied" would send the user looking at permissions).
HRESULT FolderFailure(int e, const std::string& folder) {
  const HRESULT hr = FromErrno(e);
  const char* why = e == ENOSPC || e == EDQUOT ? "has no room left (the disc is full or the quota spent)"
                    : e == EROFS               ? "is on a read-only file system"
                                               : nullptr;
  ICreateErrorInfo* create = nullptr;
  if (why && SUCCEEDED(CreateErrorInfo(&create))) {
    const std::u16string text = Utf8ToUtf16("The per-user folder " + (folder.empty() ? "of the servers" : folder) + " " +
                                            why + ".");
    BSTR description = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    create->SetDescription(description);
    SysFreeString(description);
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
      SetErrorInfo(0, info);
      info->Release();
    }
    create->Release();
  }
  return hr;
}

std::string ClassLinkName(REFCLSID clsid) { return Utf16ToUtf8(GuidToString(clsid)); }
std::string OwnSocketName() { return std::to_string(getpid()) + ".sock"; }

struct Endpoint {
  std::mutex mu;
  std::string folder;
  std::string path;  // empty while not listening
  ino_t inode = 0;   // of the socket we made at `path`
  std::shared_ptr<ipc::Socket> listener;
  std::multiset<std::string> published;  // one entry per registration
};
Endpoint& TheEndpoint() {
  static auto* e = new Endpoint;
  return *e;
}

void AcceptLoop(std::shared_ptr<ipc::Socket> listener) {
  for (;;) {
    ipc::Socket s;
    if (int e = ipc::Accept(*listener, &s); e != 0) {
      ipc::AcceptFailure what = ipc::ClassifyAcceptFailure(e);
      if (what == ipc::AcceptFailure::Stop) return;  // the listener was closed
      // Out of descriptors or memory for now: serve on once some are back.
      if (what == ipc::AcceptFailure::Pause) std::this_thread::sleep_for(std::chrono::milliseconds(ipc::kAcceptPauseMs));
      continue;  // a refused peer is dropped
    }
    auto conn = std::make_shared<Connection>(std::move(s), std::string());
    Track(conn);
    if (FAILED(conn->Start())) Untrack(conn.get());  // no thread to serve it: the peer sees it close
  }
}

// At exit: our socket goes, unless the path holds another one by now.
void RemoveOwnSocket() {
  auto& ep = TheEndpoint();
  std::lock_guard lock(ep.mu);
  struct stat st {};
  if (!ep.path.empty() && ::lstat(ep.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == ep.inode)
    ::unlink(ep.path.c_str());
}

// Sockets `<pid>.sock` of this user's processes that ended without removing
// theirs: gone once nothing answers on them either (a pid may be reused).
void RemoveDeadSockets(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.size() < 6 || name.compare(name.size() - 5, 5, ".sock") != 0) continue;
    std::string digits = name.substr(0, name.size() - 5);
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    // Under the listeners' lock: a socket another pid namespace's process is
    // making live (bound, not yet listening) is not taken for a dead one.
    ipc::RemoveDeadSocket(folder + "/" + name);
  }
  ::closedir(dir);
}

// With the endpoint's lock held.
HRESULT ListenLocked(Endpoint& ep) {
  if (!ep.path.empty()) return S_OK;
  std::string folder;
  if (int e = ipc::EndpointFolder(&folder)) return FolderFailure(e, folder);
  RemoveDeadSockets(folder);
  std::string path = folder + "/" + OwnSocketName();
  auto listener = std::make_shared<ipc::Socket>();
  if (int e = ipc::Listen(path, listener.get())) return FolderFailure(e, folder);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return FromErrno(errno);
  try {
    std::thread(AcceptLoop, listener).detach();
  } catch (const std::system_error&) {
    ::unlink(path.c_str());
    return E_OUTOFMEMORY;
  }
  ep.folder = folder;
  ep.path = path;
  ep.inode = st.st_ino;
  ep.listener = listener;
  std::atexit(RemoveOwnSocket);  // once: the path is set only here, once
  return S_OK;
}

}  // namespace

std::string OwnEndpointPath() {
  auto& ep = TheEndpoint();
  std::lock_guard lock(ep.mu);
  return ep.path;
}

}  // namespace zek::remote

namespace zek::com_detail {

using namespace zek::remote;

HRESULT PrepareLocalServer() {
  auto& ep = TheEndpoint();
  std::lock_guard lock(ep.mu);
  return ListenLocked(ep);
}

HRESULT PublishLocalServerClass(REFCLSID clsid) {
  auto& ep = TheEndpoint();
  std::lock_guard lock(ep.mu);
  if (HRESULT hr = ListenLocked(ep); FAILED(hr)) return hr;
  std::string name = ClassLinkName(clsid);
  std::string link = ep.folder + "/" + name;
  std::string tmp = link + "." + std::to_string(getpid()) + ".new";
  // Replaced in one step: a client sees the old server or this one. Under the
  // folder's lock, as a withdrawal looks and removes: a server withdrawing
  // never removes this link for its own.
  const int e = ipc::UnderFolderLock(ep.folder, [&] {
    ::unlink(tmp.c_str());
    if (::symlink(OwnSocketName().c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), link.c_str()) != 0) {
      const int failed = errno;
      ::unlink(tmp.c_str());
      return failed;
    }
    return 0;
  });
  if (e != 0) return FolderFailure(e, ep.folder);
  ep.published.insert(name);
  return S_OK;
}

void WithdrawLocalServerClass(REFCLSID clsid) {
  auto& ep = TheEndpoint();
  std::lock_guard lock(ep.mu);
  std::string name = ClassLinkName(clsid);
  auto it = ep.published.find(name);
  if (it == ep.published.end()) return;
  ep.published.erase(it);
  if (ep.published.count(name) == 0) {
    std::string link = ep.folder + "/" + name;
    // The look and the removal are one step for every server of the user:
    // another that publishes the class meanwhile keeps its link.
    ipc::UnderFolderLock(ep.folder, [&] {
      char target[256];
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, size_t(n)) == OwnSocketName()) ::unlink(link.c_str());
      return 0;
    });
  }
  // The listener stays for the life of the process (its thread too, so a
  // process's threads do not come and go with its registrations); with no class
  // linked to it, no new client finds it.
}

}  // namespace zek::com_detail

namespace zek::remote {

namespace {

std::atomic<int> g_startTimeoutMs{static_cast<int>(kServerStartTimeoutMs)};

bool NotRunning(HRESULT hr) {
  return hr == REGDB_E_CLASSNOTREG || hr == CLASS_E_CLASSNOTAVAILABLE || hr == CO_E_SERVER_STOPPING ||
         hr == RPC_S_SERVER_UNAVAILABLE_HR;
}

// Milliseconds left until `dueNs` (CurrentClock); 0 once it has passed.
int MsLeft(uint64_t dueNs) {
  const uint64_t now = CurrentClock().NowNs();
  return now >= dueNs ? 0 : static_cast<int>(std::min<uint64_t>((dueNs - now + 999999) / 1000000, INT32_MAX));
}

// One look at the server the class's link names: the class object, S_FALSE
// when none runs, or kDropped when one took the connection and then let it go.
constexpr HRESULT kDropped = RPC_E_DISCONNECTED;
HRESULT AskRunningServer(const std::string& folder, REFCLSID clsid, REFIID riid, void** ppv, uint64_t dueNs) {
  std::string link = folder + "/" + ClassLinkName(clsid);
  char target[256];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n < 0) {
    // No link, or something else in its place (a server replaces it when it
    // publishes): none runs. A link that cannot be read now is no such proof.
    if (errno == ENOENT || errno == EINVAL) return S_FALSE;
    return errno == ENOMEM ? E_OUTOFMEMORY : errno == EACCES ? E_ACCESSDENIED : CO_E_SERVER_EXEC_FAILURE;
  }
  if (n == 0) return S_FALSE;
  std::string name(target, size_t(n));
  // Only a socket name of our own making, in this folder, and not this process.
  if (name.find('/') != std::string::npos || name.size() < 6 || name.substr(name.size() - 5) != ".sock" ||
      name == OwnSocketName())
    return S_FALSE;
  HRESULT hr = S_OK;
  bool timedOut = false;
  int connectMs = MsLeft(dueNs);
  if (ConnectTimeoutMs() > 0) connectMs = std::min(connectMs, ConnectTimeoutMs());
  auto conn = ConnectTo(folder + "/" + name, &hr, connectMs, &timedOut);
  if (timedOut) return CO_E_SERVER_EXEC_FAILURE;
  // Nobody listening there is the one failure that means none runs.
  if (!conn) return hr == RPC_S_SERVER_UNAVAILABLE_HR ? S_FALSE : hr;
  {
    // The class object, and the questions its unmarshalling asks, by the
    // activation's deadline: past it this activation fails, and the
    // connection, which this process's other objects on the server may share,
    // stays (on a thread serving peers the call deadline drops it as ever).
    CallsDueBy bound(dueNs);
    hr = conn->GetClassObject(clsid, riid, ppv);
  }
  if (FAILED(hr) && MsLeft(dueNs) == 0) return CO_E_SERVER_EXEC_FAILURE;
  if (hr == RPC_E_DISCONNECTED) return kDropped;
  return NotRunning(hr) ? S_FALSE : hr;
}

// The class object from the server that runs the class now; S_FALSE when none
// does. A server that runs it but does not answer by `dueNs` (stopped: its
// backlog full, or its calls unanswered) fails the activation with
// CO_E_SERVER_EXEC_FAILURE rather than have another started beside it.
HRESULT FromRunningServer(const std::string& folder, REFCLSID clsid, REFIID riid, void** ppv, uint64_t dueNs) {
  // A server that accepted the connection and then dropped it (short of room
  // for a moment, or ending) proves nothing: asked again until the socket
  // is gone or refuses, the class is withdrawn, or the activation's time is up.
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    const HRESULT hr = AskRunningServer(folder, clsid, riid, ppv, dueNs);
    if (hr != kDropped) return hr;
    const int left = MsLeft(dueNs);
    if (left == 0) return CO_E_SERVER_EXEC_FAILURE;
    std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(left)));
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

// LocalServer32's value: a quoted or plain program path, then arguments
// separated by blanks.
std::vector<std::string> SplitCommand(const std::u16string& command) {
  std::string text = Utf16ToUtf8(command);
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    std::string word;
    if (text[i] == '"') {
      size_t end = text.find('"', i + 1);
      if (end == std::string::npos) end = text.size();
      word = text.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      size_t end = text.find_first_of(" \t", i);
      if (end == std::string::npos) end = text.size();
      word = text.substr(i, end - i);
      i = end;
    }
    out.push_back(word);
  }
  // An unquoted program path with blanks that exists as a whole.
  struct stat st {};
  if (out.size() > 1 && !command.empty() && command[0] != u'"' && ::stat(text.c_str(), &st) == 0) out = {text};
  if (!out.empty())
    for (auto& ch : out[0])
      if (ch == '\\') ch = '/';
  return out;
}

uint64_t Fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The start of a program made under its start lock, as its maker wrote it in
// the lock file: the process, and the kernel's start time of it (so a reused
// id is not taken for it).
struct StartRecord {
  pid_t pid = 0;
  unsigned long long startTicks = 0;
};

// The kernel's start time of a process that runs (clock ticks since boot);
// false for one that is gone, has ended (a zombie), or cannot be read.
bool RunningSince(pid_t pid, unsigned long long* ticks) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // After the name, which may hold anything but ends at the last ')': the
  // state (field 3), then on to the start time (field 22).
  const char* at = std::strrchr(text, ')');
  if (at == nullptr) return false;
  ++at;
  char state = 0;
  for (int field = 3; field <= 22; ++field) {
    while (*at == ' ') ++at;
    if (*at == '\0') return false;
    if (field == 3) state = *at;
    if (field == 22) {
      char* end = nullptr;
      errno = 0;
      *ticks = std::strtoull(at, &end, 10);
      return errno == 0 && end != at && state != 'Z' && state != 'X';
    }
    while (*at != ' ' && *at != '\0') ++at;
  }
  return false;
}

// Written with the start lock held, once the program has started.
// An earlier record goes (a start that ended at once leaves none).
void RecordStart(int lockFd, pid_t pid) {
  unsigned long long ticks = 0;
  char text[64];
  const int n = RunningSince(pid, &ticks) ? std::snprintf(text, sizeof text, "%d %llu\n", static_cast<int>(pid), ticks) : 0;
  if (n <= 0 || ::pwrite(lockFd, text, size_t(n), 0) != n || ::ftruncate(lockFd, n) != 0) (void)!::ftruncate(lockFd, 0);
}

// A start that another client made, and left (it ended, or gave up at its
// bound), and that is still under way: its program runs, has not yet
// published the class, and began less than twice the activation's bound ago
// (past that it is taken for one that never comes up, and another is made).
bool StartUnderWay(const StartRecord& r) {
  unsigned long long ticks = 0;
  if (r.pid <= 0 || !RunningSince(r.pid, &ticks) || ticks != r.startTicks) return false;
  timespec now{};
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return false;
  const unsigned long long nowMs = static_cast<unsigned long long>(now.tv_sec) * 1000u + now.tv_nsec / 1000000,
                           startMs = ticks * 1000u / static_cast<unsigned long long>(hz);
  const unsigned long long boundMs = 2ull * static_cast<unsigned long long>(g_startTimeoutMs.load(std::memory_order_relaxed));
  return nowMs < startMs + boundMs;
}

bool ReadStartRecord(int lockFd, StartRecord* r) {
  char text[64];
  const ssize_t n = ::pread(lockFd, text, sizeof text - 1, 0);
  if (n <= 0) return false;
  text[n] = '\0';
  // Whatever else the file holds (another writer's, cut short) is no record.
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != ' ' || pid <= 0 || pid > INT32_MAX || pid == ::getpid()) return false;
  const char* at = end + 1;
  const unsigned long long ticks = std::strtoull(at, &end, 10);
  if (errno != 0 || end == at || *end != '\n') return false;
  *r = {static_cast<pid_t>(pid), ticks};
  return true;
}

HRESULT LocalServerClassObject(REFCLSID clsid, DWORD clsctx, const COSERVERINFO*, REFIID riid, void** ppv) {
  if (!(clsctx & CLSCTX_LOCAL_SERVER)) return REGDB_E_CLASSNOTREG;
  std::u16string command;
  // An in-process server is preferred where the caller accepts one.
  if ((clsctx & CLSCTX_INPROC_SERVER) &&
      com_detail::ReadClassesRootDefault(u"CLSID\\" + GuidToString(clsid) + u"\\InprocServer32", &command))
    return REGDB_E_CLASSNOTREG;
  if (!com_detail::ReadClassesRootDefault(u"CLSID\\" + GuidToString(clsid) + u"\\LocalServer32", &command) ||
      command.empty())
    return REGDB_E_CLASSNOTREG;
  std::string folder;
  if (int e = ipc::EndpointFolder(&folder)) return FolderFailure(e, folder);
  // A thread serving another process's call waits here on other processes
  // (a running server's answer or its connect, another client's start, the
  // start of ours) as on a peer it calls: on that process's account, while
  // the transport reads and serves the others; past its share, not at all.
  WaitOnOthers waiting;
  if (waiting.refused()) return RPC_E_CALL_REJECTED;
  // The activation as a whole, whatever it waits on (a running server's
  // answer, another client's start, the start of ours), ends by this.
  const int startMs = g_startTimeoutMs.load(std::memory_order_relaxed);
  const uint64_t due = CurrentClock().NowNs() + static_cast<uint64_t>(startMs) * 1000000u;
  HRESULT hr = FromRunningServer(folder, clsid, riid, ppv, due);
  if (hr != S_FALSE) return hr;

  std::vector<std::string> args = SplitCommand(command);
  if (args.empty()) return CO_E_APPNOTFOUND;
  // One client at a time starts a given program: the others then find it running.
  char lockName[64];
  std::snprintf(lockName, sizeof lockName, "/start-%016llx.lock", static_cast<unsigned long long>(Fnv1a(args[0])));
  int lockError = ipc::CheckPrivateFolder(folder);
  int lockFd = -1;
  if (lockError == 0) {
    lockFd = ::open((folder + lockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd < 0) lockError = errno;
  }
  if (lockFd < 0) return lockError == ENOSPC || lockError == EDQUOT || lockError == EROFS ? FolderFailure(lockError, folder)
                                                                                          : E_ACCESSDENIED;
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }  // closing drops the lock
  } unlock{lockFd};
  // The wait for the lock is bounded and looks for the server between tries: a
  // client stopped while it holds the lock (ctrl-Z, a debugger) holds no one
  // else past the bound (nor, meanwhile, the threads that serve others), and
  // the server it may have started is used all the same.
  int locked = zek::LockExclusiveWithin(lockFd, MsLeft(due), [&] {
    hr = FromRunningServer(folder, clsid, riid, ppv, due);
    return hr != S_FALSE;
  });
  if (locked == ECANCELED) return hr;
  if (locked == ETIMEDOUT) return CO_E_SERVER_EXEC_FAILURE;
  // Held, or file locks do not work here: one look more, then start it.
  hr = FromRunningServer(folder, clsid, riid, ppv, due);
  if (hr != S_FALSE) return hr;
  // The client that held the lock before may have left a start under way (it
  // was killed, or gave up at its bound, while its server still comes up):
  // that start is waited for, as it would have been under its lock, rather
  // than a second server made beside it.
  StartRecord before;
  if (locked == 0 && ReadStartRecord(lockFd, &before) && StartUnderWay(before)) {
    auto pause = std::chrono::microseconds(500);
    for (;;) {
      if (MsLeft(due) == 0) return CO_E_SERVER_EXEC_FAILURE;
      hr = FromRunningServer(folder, clsid, riid, ppv, due);
      if (hr != S_FALSE) return hr;
      if (!StartUnderWay(before)) break;  // it ended (or never came up): ours is made
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
  }

  zek::ProcessStart start;
  start.program = args[0];
  start.arguments = args;
  start.arguments.push_back("-Embedding");
  // The server outlives its client: it traces to its file, and holds none of
  // the client's streams (a client piped into another program ends with it).
  start.nullStandardStreams = true;
  // Nor is it in the client's job: a ctrl-C, ctrl-Z or closed terminal meant
  // for that client must not end or stop the server its other clients use.
  start.ownSession = true;
  zek::StartedProcess started;
  if (!zek::StartProcess(start, &started)) return GetLastError() == ERROR_FILE_NOT_FOUND ? CO_E_APPNOTFOUND : CO_E_SERVER_EXEC_FAILURE;
  if (locked == 0) RecordStart(lockFd, static_cast<pid_t>(started.processId));
  struct Close {
    HANDLE h;
    ~Close() { CloseHandle(h); }
  } close{started.process};
  auto pause = std::chrono::microseconds(500);
  while (MsLeft(due) > 0) {
    hr = FromRunningServer(folder, clsid, riid, ppv, due);
    if (hr != S_FALSE) return hr;
    if (WaitForSingleObject(started.process, 0) == WAIT_OBJECT_0) return CO_E_SERVER_EXEC_FAILURE;  // ended first
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  return CO_E_SERVER_EXEC_FAILURE;
}

// The transport answers for local-server classes from the start.
const DWORD g_provider = AddClassObjectProvider(&LocalServerClassObject);

}  // namespace

void SetServerStartTimeoutForTesting(DWORD ms) {
  g_startTimeoutMs.store(static_cast<int>(ms != 0 ? ms : kServerStartTimeoutMs), std::memory_order_relaxed);
}

}  // namespace zek::remote
