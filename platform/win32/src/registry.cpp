#include <win32/registry.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include <win32/env.h>
#include <win32/file.h>
#include <win32/filelock.h>
#include <winerror.h>

#include "fold.h"
#include "regtext.h"

using zek::detail::RegKey;
using zek::detail::RegValue;
using zek::detail::Upcase;

namespace {

enum class Root { Machine, User, Classes };
enum HiveId { kMachine = 0, kUser = 1 };
const char* const kHiveFiles[] = {"machine.reg", "user.reg"};
constexpr uint64_t kHandleMagic = 0x5A454B52454759ull;  // "ZEKREGY"

using Path = std::vector<std::u16string>;

struct KeyHandle {
  uint64_t magic = kHandleMagic;
  Root root;
  Path path;
  // Subkey names as RegEnumKeyExW lists them, kept while the store's trees stay
  // as they were (index-by-index listing would otherwise rebuild them per call).
  std::vector<std::u16string> names;
  uint64_t namesVersion = 0;
};

// What a hive file looked like when it was read: a change of any of these means
// another process replaced it.
struct FileSig {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileSig& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileSig SigOf(const struct stat& st) {
  FileSig s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

struct Hive {
  RegKey root;
  FileSig sig;
  uint64_t generation = 0;  // the writers' counter in the lock file when read
  bool valid = false;
};

struct Store {
  std::recursive_mutex mu;
  std::string folder;
  Hive hives[2];
  int lockFd = -1;
  pid_t lockPid = 0;
  std::unordered_set<KeyHandle*> handles;
  bool perUserClasses = false;
  class WriteLock* batch = nullptr;  // the lock a RegistryBatch of this process holds
  uint64_t version = 1;  // counts every change of the cached trees (never 0)
};

Store& TheStore() {
  // Never destroyed: key handles may be closed from static destructors.
  static Store* store = new Store;
  return *store;
}

std::string DefaultFolder() {
  std::string xdg = zek::GetEnvironmentString("XDG_DATA_HOME").value_or("");
  if (!xdg.empty() && xdg[0] == '/') return xdg + "/zek/registry";
  std::string h = zek::UserHomeFolder();  // trimmed; empty when there is none
  return (h == "/" ? "" : h) + "/.local/share/zek/registry";
}

void DropCaches(Store& s) {
  ++s.version;
  for (auto& h : s.hives) h = Hive{};
  if (s.lockFd >= 0) ::close(s.lockFd);
  s.lockFd = -1;
  s.lockPid = 0;
}

// The folder is taken from the environment once (RegistryResetForTesting takes
// it again): every call would otherwise read the environment.
void SyncFolder(Store& s) {
  if (s.folder.empty()) s.folder = zek::RegistryFolder();
}

std::string HivePath(const Store& s, int h) { return s.folder + "/" + kHiveFiles[h]; }

// The writers' counters live in the lock file: 8 bytes per hive, bumped after each
// replace, so a writer knows for certain whether its cached tree is current.
uint64_t ReadGeneration(const Store& s, int h) {
  uint64_t g = 0;
  if (s.lockFd < 0 || ::pread(s.lockFd, &g, sizeof g, h * 8) != static_cast<ssize_t>(sizeof g)) return 0;
  return g;
}

void WriteGeneration(const Store& s, int h, uint64_t g) {
  if (s.lockFd >= 0) (void)!::pwrite(s.lockFd, &g, sizeof g, h * 8);
}

LSTATUS ReadHiveFile(Store& s, int h) {
  ++s.version;
  Hive& hive = s.hives[h];
  std::string path = HivePath(s, h);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return ERROR_CANTREAD;
    hive.root = RegKey{};
    hive.sig = FileSig{};
    hive.valid = true;
    return ERROR_SUCCESS;
  }
  struct stat st {};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // A read that failed, or a file shorter than it said it was, is not the
    // hive: parsed, the bytes before the failure would pass for the whole
    // tree, and the next write would save that cut tree over the file.
    ok = got == text.size();
  }
  ::close(fd);
  if (!ok) return ERROR_CANTREAD;
  RegKey root;
  if (!zek::detail::ParseHive(text, root)) {
    hive.valid = false;
    return ERROR_REGISTRY_CORRUPT;
  }
  hive.root = std::move(root);
  hive.sig = SigOf(st);
  hive.valid = true;
  return ERROR_SUCCESS;
}

// Readers see the writers' counters too: the lock file opened without creating it.
void OpenLockFileForReading(Store& s) {
  if (s.lockFd >= 0) return;
  int fd = zek::OpenPrivateFile(s.folder + "/registry.lock", O_RDWR);
  if (fd < 0) return;
  s.lockFd = fd;
  s.lockPid = ::getpid();
}

// The hive file as it is now (a missing file has the empty signature).
FileSig CurrentSig(const Store& s, int h) {
  struct stat st {};
  return ::stat(HivePath(s, h).c_str(), &st) == 0 ? SigOf(st) : FileSig{};
}

// Readers: re-read a hive only when its file is not the one read last time. The
// file's signature alone can miss a change (inode numbers are reused, a DWORD
// keeps the size, coarse timestamps repeat), so the writers' counter decides
// too. It is read before the file: a writer replaces the file, then counts.
LSTATUS Refresh(Store& s, int h, uint64_t generation) {
  Hive& hive = s.hives[h];
  if (hive.valid && CurrentSig(s, h) == hive.sig && generation == hive.generation) return ERROR_SUCCESS;
  LSTATUS status = ReadHiveFile(s, h);
  if (status == ERROR_SUCCESS) hive.generation = generation;
  return status;
}

LSTATUS RefreshFor(Store& s, Root r) {
  // Both counters in one read.
  OpenLockFileForReading(s);
  uint64_t generations[2] = {0, 0};  // a counter not written yet reads as 0
  if (s.lockFd >= 0 && ::pread(s.lockFd, generations, sizeof generations, 0) < 0)
    generations[kMachine] = generations[kUser] = 0;
  if (r != Root::User)
    if (LSTATUS st = Refresh(s, kMachine, generations[kMachine])) return st;
  if (r != Root::Machine)
    if (LSTATUS st = Refresh(s, kUser, generations[kUser])) return st;
  return ERROR_SUCCESS;
}

std::atomic<int> g_writeWaitMs{static_cast<int>(zek::kRegistryWriteWaitMs)};

// Holds the store's lock file exclusively; writers re-read any hive another
// process changed since, and write back the hives they changed.
class WriteLock {
 public:
  WriteLock(Store& s, Root r) : s_(s) {
    const std::string& folder = s.folder;
    struct stat st {};
    // The default folder is always checked to be private; a folder the environment
    // names is the user's choice and only made when missing.
    bool mustCheck = folder == DefaultFolder() || ::stat(folder.c_str(), &st) != 0;
    if (mustCheck && zek::EnsurePrivateFolder(folder) != 0) return;
    if (s.lockFd >= 0 && s.lockPid != ::getpid()) {
      // Inherited over fork: the lock must be this process's own.
      ::close(s.lockFd);
      s.lockFd = -1;
    }
    if (s.lockFd < 0) {
      int fd = zek::OpenPrivateFile(folder + "/registry.lock", O_RDWR | O_CREAT);
      if (fd < 0) return;
      s.lockFd = fd;
      s.lockPid = ::getpid();
    }
    // Bounded: a writer stopped while it holds the store holds no one for ever.
    if (int e = zek::LockExclusiveWithin(s.lockFd, g_writeWaitMs.load(std::memory_order_relaxed))) {
      if (e == ETIMEDOUT) status_ = ERROR_TIMEOUT;
      return;
    }
    locked_ = true;
    for (int h : {kMachine, kUser}) {
      if ((h == kMachine && r == Root::User) || (h == kUser && r == Root::Machine)) continue;
      // The same rule as readers: a writer killed after replacing the file
      // but before counting leaves a changed file under an unchanged counter.
      uint64_t g = ReadGeneration(s, h);
      if (!s.hives[h].valid || s.hives[h].generation != g || !(CurrentSig(s, h) == s.hives[h].sig)) {
        if (LSTATUS st = ReadHiveFile(s, h)) {
          status_ = st;
          return;
        }
        s.hives[h].generation = g;
      }
    }
    status_ = ERROR_SUCCESS;
  }
  ~WriteLock() {
    if (locked_) ::flock(s_.lockFd, LOCK_UN);
  }
  LSTATUS Status() const { return status_; }
  void MarkDirty(int h) {
    dirty_[h] = true;
    ++s_.version;
  }

  LSTATUS Commit() {
    LSTATUS result = ERROR_SUCCESS;
    for (int h : {kMachine, kUser}) {
      if (!dirty_[h]) continue;
      dirty_[h] = false;
      Hive& hive = s_.hives[h];
      std::string path = HivePath(s_, h);
      if (const int e = zek::AtomicWriteFile(path, zek::detail::SerializeHive(hive.root), 0600)) {
        hive.valid = false;  // the file still holds the old tree: read it again next time
        // A full disc or a spent quota says so, as a file write would.
        result = e == ENOSPC || e == EDQUOT ? ERROR_DISK_FULL : ERROR_CANTWRITE;
        continue;
      }
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) hive.sig = SigOf(st);
      hive.generation = ReadGeneration(s_, h) + 1;
      WriteGeneration(s_, h, hive.generation);
    }
    return result;
  }

 private:
  Store& s_;
  bool locked_ = false;
  bool dirty_[2] = {false, false};
  LSTATUS status_ = ERROR_CANTWRITE;
};

// A write's hold on the store: its own lock, or the open batch's.
class WriteScope {
 public:
  WriteScope(Store& s, Root r) {
    if (s.batch) {
      lock_ = s.batch;
    } else {
      own_ = std::make_unique<WriteLock>(s, r);
      lock_ = own_.get();
    }
  }
  LSTATUS Status() const { return lock_->Status(); }
  void MarkDirty(int h) { lock_->MarkDirty(h); }
  LSTATUS Commit() { return own_ ? own_->Commit() : ERROR_SUCCESS; }

 private:
  std::unique_ptr<WriteLock> own_;
  WriteLock* lock_;
};

RegKey* Lookup(RegKey& root, const Path& path, size_t count) {
  RegKey* k = &root;
  for (size_t i = 0; i < count && k; ++i) k = k->Find(path[i]);
  return k;
}
RegKey* Lookup(RegKey& root, const Path& path) { return Lookup(root, path, path.size()); }

Path ClassesPath(const Path& p) {
  Path full{u"Software", u"Classes"};
  full.insert(full.end(), p.begin(), p.end());
  return full;
}

// Splits a subkey text at '\'. A trailing '\' is allowed; empty names are not.
LSTATUS SplitSubKey(LPCWSTR sub, Path& out) {
  if (!sub) return ERROR_SUCCESS;
  std::u16string_view text(sub);
  if (!text.empty() && text.back() == u'\\') text.remove_suffix(1);
  if (text.empty()) return ERROR_SUCCESS;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(u'\\', start);
    std::u16string_view part = text.substr(start, pos == std::u16string_view::npos ? std::u16string_view::npos
                                                                                     : pos - start);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (part.size() > 255) return ERROR_INVALID_PARAMETER;
    out.emplace_back(part);
    if (pos == std::u16string_view::npos) break;
    start = pos + 1;
  }
  return ERROR_SUCCESS;
}

bool IsPredefined(HKEY h, Root& root) {
  if (h == HKEY_LOCAL_MACHINE) {
    root = Root::Machine;
  } else if (h == HKEY_CURRENT_USER) {
    root = Root::User;
  } else if (h == HKEY_CLASSES_ROOT) {
    root = Root::Classes;
  } else {
    return false;
  }
  return true;
}

// The key a handle names, plus an optional subkey.
struct Target {
  Root root = Root::Machine;
  Path path;
  bool predefined = false;
};

LSTATUS TargetOf(Store& s, HKEY h, Target& t) {
  if (IsPredefined(h, t.root)) {
    t.predefined = true;
    return ERROR_SUCCESS;
  }
  auto* kh = static_cast<KeyHandle*>(h);
  if (!h || !s.handles.count(kh)) return ERROR_INVALID_HANDLE;
  t.root = kh->root;
  t.path = kh->path;
  return ERROR_SUCCESS;
}

// The key to read: for the classes view, the user's key when it exists, else the
// machine's. The root of the classes view always exists, even when empty.
RegKey* FindForRead(Store& s, Root r, const Path& p, int* hiveOut = nullptr) {
  if (r == Root::Machine || r == Root::User) {
    int h = r == Root::Machine ? kMachine : kUser;
    if (hiveOut) *hiveOut = h;
    return Lookup(s.hives[h].root, p);
  }
  Path full = ClassesPath(p);
  for (int h : {kUser, kMachine}) {
    if (RegKey* k = Lookup(s.hives[h].root, full)) {
      if (hiveOut) *hiveOut = h;
      return k;
    }
  }
  return nullptr;
}

bool Exists(Store& s, Root r, const Path& p) {
  if (r == Root::Classes && p.empty()) return true;
  return FindForRead(s, r, p) != nullptr;
}

// The hive a write under the classes view goes to: the user's in per-user mode;
// else the hive of the nearest existing key (the user's when both have it); else
// the machine's.
int ClassesWriteHive(Store& s, const Path& p) {
  if (s.perUserClasses) return kUser;
  Path full = ClassesPath(p);
  for (size_t n = full.size(); n > 2; --n) {
    if (Lookup(s.hives[kUser].root, full, n)) return kUser;
    if (Lookup(s.hives[kMachine].root, full, n)) return kMachine;
  }
  return kMachine;
}

// Where a write lands: hive and full path in it.
void WriteTarget(Store& s, Root r, const Path& p, int& hive, Path& full) {
  if (r == Root::Classes) {
    hive = ClassesWriteHive(s, p);
    full = ClassesPath(p);
  } else {
    hive = r == Root::Machine ? kMachine : kUser;
    full = p;
  }
}

// Hives a delete tries, in order: per machine first unless per-user mode is on.
std::vector<std::pair<int, Path>> DeleteTargets(Store& s, Root r, const Path& p) {
  if (r == Root::Machine) return {{kMachine, p}};
  if (r == Root::User) return {{kUser, p}};
  Path full = ClassesPath(p);
  if (s.perUserClasses) return {{kUser, full}, {kMachine, full}};
  return {{kMachine, full}, {kUser, full}};
}

RegKey* CreatePath(RegKey& root, const Path& p, bool* created) {
  RegKey* k = &root;
  for (const auto& part : p) k = k->FindOrAdd(part, created);
  return k;
}

Path Joined(const Path& a, const Path& b) {
  Path r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

std::u16string_view NameOf(LPCWSTR name) { return name ? std::u16string_view(name) : std::u16string_view(); }

// Copies data into a caller's buffer by the rules of RegQueryValueExW.
LSTATUS CopyData(const RegValue& v, LPDWORD type, LPBYTE data, LPDWORD cb) {
  if (data && !cb) return ERROR_INVALID_PARAMETER;
  if (type) *type = v.type;
  DWORD need = static_cast<DWORD>(v.data.size());
  if (!cb) return ERROR_SUCCESS;
  if (!data) {
    *cb = need;
    return ERROR_SUCCESS;
  }
  if (*cb < need) {
    *cb = need;
    return ERROR_MORE_DATA;
  }
  if (need) std::memcpy(data, v.data.data(), need);
  *cb = need;
  return ERROR_SUCCESS;
}

// Subkey names of a key as RegEnumKeyExW lists them (the classes view merges).
std::vector<std::u16string> SubkeyNames(Store& s, Root r, const Path& p) {
  std::vector<std::u16string> out;
  if (r != Root::Classes) {
    if (RegKey* k = FindForRead(s, r, p))
      for (auto& [folded, sub] : k->subkeys) out.push_back(sub->name);
    return out;
  }
  Path full = ClassesPath(p);
  RegKey* u = Lookup(s.hives[kUser].root, full);
  RegKey* m = Lookup(s.hives[kMachine].root, full);
  std::map<std::u16string, const std::u16string*> merged;
  if (m)
    for (auto& [folded, sub] : m->subkeys) merged[folded] = &sub->name;
  if (u)
    for (auto& [folded, sub] : u->subkeys) merged[folded] = &sub->name;
  for (auto& [folded, name] : merged) out.push_back(*name);
  return out;
}

// The names for a handle: kept in an opened key's handle until the trees change.
const std::vector<std::u16string>& SubkeyNamesFor(Store& s, HKEY h, const Target& t,
                                                  std::vector<std::u16string>& scratch) {
  if (t.predefined) return scratch = SubkeyNames(s, t.root, t.path);
  auto* kh = static_cast<KeyHandle*>(h);
  if (kh->namesVersion != s.version) {
    kh->names = SubkeyNames(s, t.root, t.path);
    kh->namesVersion = s.version;
  }
  return kh->names;
}


// The key a handle and a sub-key name stand for, with its hive brought up to
// date; the store's lock is held by the caller.
LSTATUS ResolveSubKey(Store& s, HKEY hKey, LPCWSTR lpSubKey, Target& t, Path& sub) {
  SyncFolder(s);
  if (LSTATUS st = TargetOf(s, hKey, t)) return st;
  if (LSTATUS st = SplitSubKey(lpSubKey, sub)) return st;
  return RefreshFor(s, t.root);
}

}  // namespace

namespace zek {

bool SetPerUserClassesRoot(bool perUser) {
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  bool old = s.perUserClasses;
  s.perUserClasses = perUser;
  return old;
}

std::string RegistryFolder() {
  std::string f = GetEnvironmentString("ZEK_REGISTRY_PATH").value_or("");
  if (!f.empty()) {
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    return f;
  }
  return DefaultFolder();
}

RegistryBatch::RegistryBatch() {
  Store& s = TheStore();
  s.mu.lock();
  if (s.batch) {
    nested_ = true;
    return;
  }
  SyncFolder(s);
  s.batch = new WriteLock(s, Root::Classes);
}

LSTATUS RegistryBatch::Commit() {
  Store& s = TheStore();
  if (nested_ || done_ || !s.batch) return ERROR_SUCCESS;
  done_ = true;
  LSTATUS st = s.batch->Status();
  if (st == ERROR_SUCCESS) st = s.batch->Commit();
  delete s.batch;
  s.batch = nullptr;
  return st;
}

RegistryBatch::~RegistryBatch() {
  Commit();
  TheStore().mu.unlock();
}

void SetRegistryWriteWaitForTesting(DWORD ms) {
  g_writeWaitMs.store(static_cast<int>(ms != 0 ? ms : kRegistryWriteWaitMs), std::memory_order_relaxed);
}

void RegistryResetForTesting() {
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  DropCaches(s);
  s.folder.clear();
}

}  // namespace zek

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  Target t;
  Path sub;
  if (LSTATUS st = ResolveSubKey(s, hKey, lpSubKey, t, sub)) return st;
  Path full = Joined(t.path, sub);
  if (!Exists(s, t.root, full)) return t.predefined || Exists(s, t.root, t.path) ? ERROR_FILE_NOT_FOUND
                                                                                   : ERROR_KEY_DELETED;
  auto* kh = new KeyHandle{kHandleMagic, t.root, std::move(full), {}, 0};
  s.handles.insert(kh);
  *phkResult = kh;
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM, _SECURITY_ATTRIBUTES*,
                        PHKEY phkResult, LPDWORD lpdwDisposition) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  Target t;
  Path sub;
  if (LSTATUS st = ResolveSubKey(s, hKey, lpSubKey, t, sub)) return st;
  if (!t.predefined && !Exists(s, t.root, t.path)) return ERROR_KEY_DELETED;
  Path full = Joined(t.path, sub);
  if ((t.root == Root::Classes ? ClassesPath(full) : full).size() > zek::detail::kMaxKeyDepth)
    return ERROR_INVALID_PARAMETER;
  bool created = false;
  if (!Exists(s, t.root, full) || (t.root == Root::Classes && s.perUserClasses &&
                                    !Lookup(s.hives[kUser].root, ClassesPath(full)))) {
    WriteScope w(s, t.root);
    if (LSTATUS st = w.Status()) return st;
    int hive;
    Path where;
    WriteTarget(s, t.root, full, hive, where);
    CreatePath(s.hives[hive].root, where, &created);
    if (created) {
      w.MarkDirty(hive);
      if (LSTATUS st = w.Commit()) return st;
    }
  }
  auto* kh = new KeyHandle{kHandleMagic, t.root, std::move(full), {}, 0};
  s.handles.insert(kh);
  *phkResult = kh;
  if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey) {
  Root r;
  if (IsPredefined(hKey, r)) return ERROR_SUCCESS;
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  auto* kh = static_cast<KeyHandle*>(hKey);
  if (!hKey || !s.handles.erase(kh)) return ERROR_INVALID_HANDLE;
  delete kh;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  if (lpReserved) return ERROR_INVALID_PARAMETER;
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  SyncFolder(s);
  Target t;
  if (LSTATUS st = TargetOf(s, hKey, t)) return st;
  if (LSTATUS st = RefreshFor(s, t.root)) return st;
  RegKey* k = FindForRead(s, t.root, t.path);
  if (!k) return t.predefined ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
  const RegValue* v = k->FindValue(NameOf(lpValueName));
  if (!v) return ERROR_FILE_NOT_FOUND;
  return CopyData(*v, lpType, lpData, lpcbData);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  if (!lpData && cbData) return ERROR_NOACCESS;
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  SyncFolder(s);
  Target t;
  if (LSTATUS st = TargetOf(s, hKey, t)) return st;
  WriteScope w(s, t.root);
  if (LSTATUS st = w.Status()) return st;
  if (!Exists(s, t.root, t.path)) return ERROR_KEY_DELETED;
  int hive;
  Path where;
  WriteTarget(s, t.root, t.path, hive, where);
  RegKey* k = CreatePath(s.hives[hive].root, where, nullptr);
  std::vector<BYTE> data(lpData, lpData + cbData);
  k->SetValue(NameOf(lpValueName), dwType, std::move(data));
  w.MarkDirty(hive);
  return w.Commit();
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  SyncFolder(s);
  Target t;
  if (LSTATUS st = TargetOf(s, hKey, t)) return st;
  WriteScope w(s, t.root);
  if (LSTATUS st = w.Status()) return st;
  if (!Exists(s, t.root, t.path)) return ERROR_KEY_DELETED;
  for (auto& [hive, full] : DeleteTargets(s, t.root, t.path)) {
    RegKey* k = Lookup(s.hives[hive].root, full);
    if (k && k->RemoveValue(NameOf(lpValueName))) {
      w.MarkDirty(hive);
      return w.Commit();
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

namespace {

// Deletes a key (whole tree or only when it has no subkeys) from the first hive
// that holds it, in delete order.
LSTATUS DeleteKey(HKEY hKey, LPCWSTR lpSubKey, bool tree) {
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  SyncFolder(s);
  Target t;
  if (LSTATUS st = TargetOf(s, hKey, t)) return st;
  Path sub;
  if (LSTATUS st = SplitSubKey(lpSubKey, sub)) return st;
  WriteScope w(s, t.root);
  if (LSTATUS st = w.Status()) return st;
  if (!Exists(s, t.root, t.path)) return t.predefined ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
  Path full = Joined(t.path, sub);
  bool emptyOnly = tree && !lpSubKey;  // RegDeleteTreeW(h, NULL) keeps h itself
  if (full.empty() && !emptyOnly) return ERROR_ACCESS_DENIED;
  if (t.root == Root::Classes && full.empty() && emptyOnly) return ERROR_ACCESS_DENIED;
  for (auto& [hive, where] : DeleteTargets(s, t.root, full)) {
    RegKey* k = Lookup(s.hives[hive].root, where);
    if (!k) continue;
    if (emptyOnly) {
      k->subkeys.clear();
      k->values.clear();
    } else {
      if (!tree && !k->subkeys.empty()) return ERROR_ACCESS_DENIED;
      RegKey* parent = Lookup(s.hives[hive].root, where, where.size() - 1);
      parent->subkeys.erase(Upcase(where.back()));
    }
    w.MarkDirty(hive);
    return w.Commit();
  }
  return ERROR_FILE_NOT_FOUND;
}

}  // namespace

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  return DeleteKey(hKey, lpSubKey, false);
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) { return DeleteKey(hKey, lpSubKey, true); }

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD, LPWSTR lpClass,
                      LPDWORD lpcchClass, FILETIME* lpftLastWriteTime) {
  if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  std::vector<std::u16string> scratch;
  const std::vector<std::u16string>* listed = nullptr;
  // A listing goes on from the names its index 0 saw (Windows leaves changes
  // made meanwhile undefined): only index 0 looks at the files again.
  Root predefinedRoot;
  auto* kh = static_cast<KeyHandle*>(hKey);
  if (dwIndex > 0 && !IsPredefined(hKey, predefinedRoot) && s.handles.count(kh) && kh->namesVersion == s.version) {
    listed = &kh->names;
  } else {
    SyncFolder(s);
    Target t;
    if (LSTATUS st = TargetOf(s, hKey, t)) return st;
    if (LSTATUS st = RefreshFor(s, t.root)) return st;
    if (!Exists(s, t.root, t.path)) return t.predefined ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
    listed = &SubkeyNamesFor(s, hKey, t, scratch);
  }
  const auto& names = *listed;
  if (dwIndex >= names.size()) return ERROR_NO_MORE_ITEMS;
  const std::u16string& name = names[dwIndex];
  if (*lpcchName <= name.size()) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), lpName);
  lpName[name.size()] = 0;
  *lpcchName = static_cast<DWORD>(name.size());
  if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
  if (lpcchClass) *lpcchClass = 0;
  if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpValueName || !lpcchValueName || lpReserved) return ERROR_INVALID_PARAMETER;
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  SyncFolder(s);
  Target t;
  if (LSTATUS st = TargetOf(s, hKey, t)) return st;
  if (LSTATUS st = RefreshFor(s, t.root)) return st;
  RegKey* k = FindForRead(s, t.root, t.path);
  if (!k) return t.predefined || Exists(s, t.root, t.path) ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
  if (dwIndex >= k->values.size()) return ERROR_NO_MORE_ITEMS;
  const RegValue& v = k->values[dwIndex];
  if (*lpcchValueName <= v.name.size()) return ERROR_MORE_DATA;
  std::copy(v.name.begin(), v.name.end(), lpValueName);
  lpValueName[v.name.size()] = 0;
  *lpcchValueName = static_cast<DWORD>(v.name.size());
  return CopyData(v, lpType, lpData, lpcbData);
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         FILETIME* lpftLastWriteTime) {
  if (lpReserved) return ERROR_INVALID_PARAMETER;
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  SyncFolder(s);
  Target t;
  if (LSTATUS st = TargetOf(s, hKey, t)) return st;
  if (LSTATUS st = RefreshFor(s, t.root)) return st;
  if (!Exists(s, t.root, t.path)) return ERROR_KEY_DELETED;
  std::vector<std::u16string> scratch;
  const auto& names = SubkeyNamesFor(s, hKey, t, scratch);
  RegKey* k = FindForRead(s, t.root, t.path);
  DWORD maxSub = 0, maxName = 0, maxData = 0;
  for (auto& n : names) maxSub = std::max(maxSub, static_cast<DWORD>(n.size()));
  size_t values = k ? k->values.size() : 0;
  if (k) {
    for (auto& v : k->values) {
      maxName = std::max(maxName, static_cast<DWORD>(v.name.size()));
      maxData = std::max(maxData, static_cast<DWORD>(v.data.size()));
    }
  }
  if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
  if (lpcchClass) *lpcchClass = 0;
  if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(names.size());
  if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = maxSub;
  if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
  if (lpcValues) *lpcValues = static_cast<DWORD>(values);
  if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = maxName;
  if (lpcbMaxValueLen) *lpcbMaxValueLen = maxData;
  if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
  if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
  return ERROR_SUCCESS;
}
