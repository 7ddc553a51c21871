#include <cfstore/cfstore.h>

#include <win32/env.h>
#include <win32/file.h>
#include <win32/filelock.h>
#include <win32/mediafile.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

namespace zek::cfstore {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// "a" "b c" ... -> values; false when the text is not wholly quoted texts.
bool ParseQuoted(std::string_view s, std::vector<std::string>& out) {
  std::vector<std::string> values;
  size_t i = 0;
  while (i < s.size()) {
    if (Blank(s[i])) {
      ++i;
      continue;
    }
    if (s[i] != '"') return false;
    std::string v;
    ++i;
    bool closed = false;
    while (i < s.size()) {
      char c = s[i++];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c == '\\' && i < s.size() && (s[i] == '"' || s[i] == '\\')) c = s[i++];
      v += c;
    }
    if (!closed) return false;
    if (i < s.size() && !Blank(s[i])) return false;
    values.push_back(std::move(v));
  }
  for (auto& v : values) out.push_back(std::move(v));
  return true;
}

struct Cached {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec ctime {};
  struct timespec mtime {};
  std::shared_ptr<const Group> group;
};

std::mutex g_cacheLock;
std::map<std::string, Cached, std::less<>> g_cache;
std::atomic<int> g_setWaitMs{kSetWaitMs};

// A parse is kept only once its file's status has settled: each save makes a
// new file whose inode number the file system hands out again at once, and
// file times come from a clock that ticks every few milliseconds (every second
// on some file systems), so two saves within one tick, back to the size the
// file had, would show the very signature of a parse kept between them. A file
// last changed longer ago than this can only be replaced by one changed later.
constexpr int64_t kSettledNs = 2'000'000'000;

bool Settled(const struct stat& st) {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec - changed >= kSettledNs;
}

bool Same(const Cached& c, const struct stat& st) {
  return c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size && c.mtime.tv_sec == st.st_mtim.tv_sec &&
         c.mtime.tv_nsec == st.st_mtim.tv_nsec && c.ctime.tv_sec == st.st_ctim.tv_sec &&
         c.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

// The variable name at the start of a line, or empty for comments and other lines.
std::string_view LineName(std::string_view line) {
  std::string_view t = Trim(line);
  if (t.empty() || t[0] == '#') return {};
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  return Trim(line.substr(0, eq));
}

}  // namespace

const Variable* Group::Find(std::string_view name) const {
  auto it = index.find(std::string(name));
  return it == index.end() ? nullptr : &vars[it->second];
}

Group Parse(std::string_view text) {
  Group g;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view name = LineName(line);
    if (name.empty()) continue;
    std::string_view value = line.substr(line.find('=') + 1);
    auto [it, added] = g.index.emplace(std::string(name), g.vars.size());
    if (added) g.vars.push_back(Variable{std::string(name), {}});
    auto& values = g.vars[it->second].values;
    std::string_view t = Trim(value);
    if (t.empty()) continue;  // present, no value
    if (t.front() == '"' && ParseQuoted(t, values)) continue;
    values.emplace_back(value);
  }
  return g;
}

std::string EncodeValue(std::string_view value) {
  bool plain = !value.empty() && !Blank(value.front()) && !Blank(value.back()) && value.front() != '"';
  if (plain) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.front() == '#' || Blank(name.front()) || Blank(name.back())) return false;
  for (char c : name)
    if (c == '=' || c == '\n' || c == '\r' || c == 0) return false;
  return true;
}

bool ValidGroupName(std::string_view group) {
  if (group.empty() || group.size() > 128 || group[0] == '.') return false;
  for (char c : group)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.'))
      return false;
  return true;
}

std::string Folder() {
  return zek::GetEnvironmentString("ZEK_SITE_CONFIG_PATH").value_or("");
}

std::string HostLabel() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "localhost";
  std::string h(host);
  h = h.substr(0, h.find('.'));
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h.empty() ? "localhost" : h;
}

std::string LevelPath(std::string_view group, int level) {
  std::string folder = Folder();
  if (folder.empty() || !ValidGroupName(group) || level < 0 || level > 2) return {};
  if (folder.back() != '/') folder += '/';
  folder += group;
  switch (level) {
    case 0:
      return folder + ".base.txt";
    case 1:
      return folder + ".txt";
    default:
      return folder + "@" + HostLabel() + ".txt";
  }
}

std::shared_ptr<const Group> Load(const std::string& path) {
  int error = 0;
  return Load(path, error);
}

std::shared_ptr<const Group> Load(const std::string& path, int& error) {
  error = 0;
  if (path.empty()) return nullptr;
  // Anything but a regular file at the name (a FIFO, a link, a folder) is
  // refused at once, and so is a file past the cap.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) error = errno;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxGroupFileBytes) return nullptr;
  {
    std::lock_guard lock(g_cacheLock);
    auto it = g_cache.find(path);
    if (it != g_cache.end() && Same(it->second, st)) return it->second.group;
  }
  try {
    // What was opened is checked, not the name: it may have changed since.
    struct stat opened {};
    std::optional<std::string> text = zek::ReadWholeMediumFile(path, kMaxGroupFileBytes, &opened);
    if (!text) {
      // Replaced meanwhile by what is refused, or removed: as if seen so at
      // the lstat. Anything else is a read that failed.
      if (errno != ELOOP && errno != EINVAL && errno != EFBIG && errno != ENOENT && errno != ENOTDIR)
        error = errno ? errno : EIO;
      return nullptr;
    }
    auto group = std::make_shared<const Group>(Parse(*text));
    // Keyed by what was opened: a file replaced meanwhile is parsed again next
    // time. One changed just now is read again at every look until it settles.
    Cached c{opened.st_dev, opened.st_ino, opened.st_size, opened.st_ctim, opened.st_mtim, group};
    const bool keep = static_cast<size_t>(opened.st_size) == text->size() && Settled(opened);
    std::lock_guard lock(g_cacheLock);
    if (keep)
      g_cache[path] = c;
    else
      g_cache.erase(path);
    return group;
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
    return nullptr;
  }
}

namespace {

// The group file with `name`'s lines replaced by `lines`; EFBIG when that
// would pass the cap the reader keeps.
int Rewrite(const std::string& old, std::string_view name, const std::string& lines, std::string& out) {
  bool placed = false;
  size_t pos = 0;
  while (pos < old.size()) {
    size_t nl = old.find('\n', pos);
    size_t end = nl == std::string::npos ? old.size() : nl + 1;
    std::string_view line(old.data() + pos, end - pos);
    pos = end;
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (LineName(bare) == name) {
      if (!placed) out += lines;
      placed = true;
      continue;
    }
    out += line;
    if (line.back() != '\n') out += '\n';
  }
  if (!placed) out += lines;
  return out.size() > kMaxGroupFileBytes ? EFBIG : 0;
}

// The modes a group's lock file may have: open to those who may replace the
// group's file (who may write its folder) and to no one else, since flock
// needs only a read descriptor and a reader who could open the lock could hold
// every writer off. In a sticky folder only a file's owner replaces it.
mode_t LockModeFor(const struct stat& folder, gid_t fileGroup) {
  mode_t mode = 0600;
  if (folder.st_mode & S_ISVTX) return mode;
  if ((folder.st_mode & S_IWGRP) && fileGroup == folder.st_gid) mode |= 0060;
  if (folder.st_mode & S_IWOTH) mode |= 0006;
  return mode;
}

// Opens the lock file of the group file at `path`, made when missing with the
// modes above; one that grants more (made by an older writer, readable by all)
// is narrowed when it is ours. -1 with errno on failure.
int OpenLock(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat folder {};
  if (::stat(folderPath.c_str(), &folder) != 0) return -1;
  // The lock file too is opened by the rule: a FIFO or a link planted at its
  // name is refused, never waited on.
  const std::string lockPath = path + ".lock";
  int fd = zek::OpenMediumFile(lockPath);
  if (fd < 0 && errno == ENOENT) {
    int made = zek::OpenRegularFileForWriting(lockPath, O_CREAT | O_EXCL, LockModeFor(folder, static_cast<gid_t>(-1)));
    if (made < 0 && errno != EEXIST) return -1;
    if (made >= 0) {
      // The folder's group, where its members may write the folder; else the
      // maker's alone. The creation mask is undone.
      gid_t group = folder.st_gid;
      if ((folder.st_mode & S_IWGRP) && ::fchown(made, static_cast<uid_t>(-1), folder.st_gid) != 0) group = getegid();
      ::fchmod(made, LockModeFor(folder, group));
      ::close(made);
    }
    fd = zek::OpenMediumFile(lockPath);
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) {
    const mode_t allowed = LockModeFor(folder, st.st_gid);
    if (st.st_mode & 0777 & ~allowed) ::fchmod(fd, st.st_mode & 0777 & allowed);
  }
  return fd;
}

}  // namespace

int Set(const std::string& path, std::string_view name, const std::vector<std::string>& values) {
  if (path.empty() || !ValidName(name)) return EINVAL;
  for (const auto& v : values)
    if (v.find_first_of("\r\n") != std::string::npos || v.find('\0') != std::string::npos) return EINVAL;
  // Read-only is all flock needs, so another user who may write the group's
  // folder may take a lock file the first writer made (made once, then opened
  // as any writer opens it); the lock file's modes keep everyone else out.
  int lockFd = OpenLock(path);
  if (lockFd < 0) return errno;
  // Bounded: a writer stopped while it holds the lock holds the others only so long.
  if (int e = zek::LockExclusiveWithin(lockFd, g_setWaitMs.load(std::memory_order_relaxed))) {
    ::close(lockFd);
    return e;
  }
  int result = 0;
  try {
    // Read without waiting: a FIFO, a link or a folder at the name is an
    // error, and nothing is written over it.
    std::optional<std::string> old = zek::ReadWholeMediumFile(path, kMaxGroupFileBytes);
    if (!old && errno != ENOENT) result = errno ? errno : EIO;
    if (result == 0) {
      std::string lines;
      for (const auto& v : values) lines += std::string(name) + "=" + EncodeValue(v) + "\n";
      if (values.empty()) lines = std::string(name) + "=\n";
      std::string out;
      result = Rewrite(old.value_or(std::string()), name, lines, out);
      if (result == 0) result = zek::AtomicWriteFile(path, out, 0644);
    }
  } catch (const std::bad_alloc&) {
    result = ENOMEM;
  }
  ::flock(lockFd, LOCK_UN);
  ::close(lockFd);
  return result;
}

void SetWaitForTesting(int ms) { g_setWaitMs.store(ms > 0 ? ms : kSetWaitMs, std::memory_order_relaxed); }

void ResetCacheForTesting() {
  std::lock_guard lock(g_cacheLock);
  g_cache.clear();
}

}  // namespace zek::cfstore
