#include "folder_index.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>

#include <win32/readdir.h>
#include <win32/text.h>

#include "fold.h"

namespace zek::detail {
namespace {

// A folder's index holds its names by folded name. It answers for the folder
// only while it is known to be complete:
//  - On a local file system the folder is watched (inotify) from before its
//    names are read, and the index follows the changes the kernel reports; they
//    are queued before the call that made them returns, so they are read before
//    the next look-up.
//  - Otherwise (a network file system, or no watch to be had) while the
//    folder's device, inode and modification time (in ns) are what they were
//    and that time was at least kSettledNs old when the names were read. File
//    systems with coarse timestamps give two changes within one tick the same
//    time, so the time of a folder changed just now says nothing about changes
//    still to come; such an index serves the look-up it was read for only.
constexpr int64_t kSettledNs = 2'000'000'000;
constexpr size_t kMaxIndexes = 256;
constexpr size_t kMaxWatches = 128;
constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// File systems whose changes are all made by this machine's kernel.
bool IsLocalFileSystem(const char* path) {
  struct statfs fs {};
  if (::statfs(path, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2/3/4
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0xF2F52010:  // f2fs
    case 0x794C7630:  // overlay
    case 0x4D44:      // vfat
    case 0x2011BAB0:  // exfat
    case 0x7366746E:  // ntfs3
    case 0x9660:      // iso9660
    case 0x15013346:  // udf
    case 0x73717368:  // squashfs
      return true;
    default:
      return false;
  }
}

int64_t Ns(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

int64_t RealTimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return Ns(now);
}

// The folded form of a name found in a folder; none when it is not UTF-8.
std::optional<std::u16string> FoldedEntry(std::string_view entry) {
  std::u16string wide = Utf8ToUtf16(entry);
  bool ascii = true;
  for (char c : entry) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii && Utf16ToUtf8Exact(wide) != std::optional<std::string>(std::string(entry))) return std::nullopt;
  for (auto& c : wide) c = UpcaseUnit(c);
  return wide;
}

struct Index {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtimeNs = 0;
  bool settled = false;
  int watch = -1;
  std::unordered_map<std::u16string, std::set<std::string>> names;

  void Add(std::string_view entry) {
    if (entry == "." || entry == "..") return;
    if (auto key = FoldedEntry(entry)) names[*key].emplace(entry);
  }
  void Remove(std::string_view entry) {
    auto key = FoldedEntry(entry);
    if (!key) return;
    auto it = names.find(*key);
    if (it == names.end()) return;
    it->second.erase(std::string(entry));
    if (it->second.empty()) names.erase(it);
  }
  std::optional<std::string> Find(const std::u16string& folded) const {
    auto it = names.find(folded);
    if (it == names.end()) return std::nullopt;
    return *it->second.begin();  // the first in byte order
  }
  bool Describes(const struct stat& st) const {
    return dev == st.st_dev && ino == st.st_ino && (watch >= 0 || (settled && mtimeNs == Ns(st.st_mtim)));
  }
};

class Indexes {
 public:
  Indexes() {
    pthread_atfork([] { The().lock_.lock(); }, [] { The().lock_.unlock(); },
                   [] {
                     // The watch queue would be shared with the parent.
                     Indexes& self = The();
                     if (self.inotify_ >= 0) ::close(self.inotify_);
                     self.inotify_ = kNotOpened;
                     self.byFolder_.clear();
                     self.folderOfWatch_.clear();
                     self.lock_.unlock();
                   });
  }

  static Indexes& The() {
    static Indexes* indexes = new Indexes;  // never destroyed: used until exit
    return *indexes;
  }

  std::optional<std::string> Find(const std::string& folder, std::string_view name, const struct stat* known,
                                  int& error) {
    const char* path = folder.empty() ? "." : folder.c_str();
    struct stat st {};
    error = ENOENT;
    if (known) {
      st = *known;
    } else if (::stat(path, &st) != 0) {
      error = errno;
      return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) {
      error = ENOTDIR;
      return std::nullopt;
    }
    std::u16string wanted = Utf8ToUtf16(name);
    for (auto& c : wanted) c = UpcaseUnit(c);

    std::lock_guard g(lock_);
    Drain();
    auto it = byFolder_.find(folder);
    if (it != byFolder_.end() && !it->second.Describes(st)) {
      Drop(it);
      it = byFolder_.end();
    }
    if (it == byFolder_.end()) {
      Index index;
      int readError = 0;
      if (!Read(path, st, &index, readError)) {
        error = readError;
        return std::nullopt;
      }
      std::optional<std::string> asRead = index.Find(wanted);
      // A name missing from a listing cut by an error may be past the cut.
      if (readError != 0) {
        error = asRead ? 0 : readError;
        return asRead;
      }
      if (asRead) error = 0;
      if (index.watch < 0 && !index.settled) return asRead;
      if (byFolder_.size() >= kMaxIndexes) ForgetAll();
      it = byFolder_.emplace(folder, std::move(index)).first;
      if (it->second.watch >= 0) folderOfWatch_[it->second.watch] = folder;
      Drain();  // changes made while the names were read
      it = byFolder_.find(folder);
      if (it == byFolder_.end()) return asRead;  // dropped meanwhile: the answer of the read
    }
    std::optional<std::string> found = it->second.Find(wanted);
    if (found) error = 0;
    return found;
  }

 private:
  static constexpr int kNotOpened = -2;

  bool WatchesAvailable() {
    if (inotify_ == kNotOpened) inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);  // -1: none to be had
    return inotify_ >= 0 && folderOfWatch_.size() < kMaxWatches;
  }

  // Reads the folder's names, watching it first where it can be watched.
  // False when the folder cannot be opened; `error` is then its errno, or the
  // errno of a read that cut the listing (the index then holds what was read).
  bool Read(const char* path, const struct stat& st, Index* index, int& error) {
    index->dev = st.st_dev;
    index->ino = st.st_ino;
    index->mtimeNs = Ns(st.st_mtim);
    index->settled = RealTimeNs() - index->mtimeNs >= kSettledNs;
    if (WatchesAvailable() && IsLocalFileSystem(path)) {
      int watch = inotify_add_watch(inotify_, path, kWatchMask);
      // One watch per inode: a second path to a watched folder goes unwatched.
      if (watch >= 0 && !folderOfWatch_.contains(watch)) index->watch = watch;
    }
    DIR* d = ::opendir(path);
    if (!d) {
      error = errno;
      if (index->watch >= 0) inotify_rm_watch(inotify_, index->watch);
      return false;
    }
    // A folder swapped for another between the stat and the open: its names
    // serve this look-up only.
    struct stat opened {};
    if (::fstat(dirfd(d), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      if (index->watch >= 0) inotify_rm_watch(inotify_, index->watch);
      index->watch = -1;
      index->settled = false;
    }
    error = 0;
    while (dirent* e = ReadFolderEntry(d, error)) index->Add(e->d_name);
    ::closedir(d);
    // A listing cut by an error is not the folder: what was read answers this
    // look-up only, and the next one reads again.
    if (error != 0) {
      if (index->watch >= 0) inotify_rm_watch(inotify_, index->watch);
      index->watch = -1;
      index->settled = false;
    }
    return true;
  }

  void Drop(std::unordered_map<std::string, Index>::iterator it) {
    if (it->second.watch >= 0) {
      inotify_rm_watch(inotify_, it->second.watch);
      folderOfWatch_.erase(it->second.watch);
    }
    byFolder_.erase(it);
  }

  void ForgetAll() {
    while (!byFolder_.empty()) Drop(byFolder_.begin());
  }

  // Applies the changes reported since the last look.
  void Drain() {
    if (inotify_ < 0 || folderOfWatch_.empty()) return;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n <= 0) return;
      // Room left for the longest event: the queue was empty when read.
      const bool emptied = static_cast<size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer;
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + event->len;
        if (event->mask & IN_Q_OVERFLOW) {
          ForgetAll();  // changes were lost
          continue;
        }
        auto w = folderOfWatch_.find(event->wd);
        if (w == folderOfWatch_.end()) continue;
        auto it = byFolder_.find(w->second);
        if (it == byFolder_.end()) continue;
        if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
          Drop(it);
          continue;
        }
        std::string_view entry(event->name, event->len ? strnlen(event->name, event->len) : 0);
        if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
          it->second.Add(entry);
        } else if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
          // Only if it is gone: two files swapped between folders report the
          // arrival in one of them before the departure.
          struct stat st {};
          std::string path = w->second.empty() ? std::string(entry) : w->second + "/" + std::string(entry);
          if (::lstat(path.c_str(), &st) != 0) it->second.Remove(entry);
        }
      }
      if (emptied) return;
    }
  }

  std::mutex lock_;
  int inotify_ = kNotOpened;
  std::unordered_map<std::string, Index> byFolder_;
  std::unordered_map<int, std::string> folderOfWatch_;
};

}  // namespace

std::optional<std::string> FindInFolderNoCase(const std::string& folder, std::string_view name,
                                              const struct stat* known, int* error) {
  int ignored = 0;
  return Indexes::The().Find(folder, name, known, error ? *error : ignored);
}

}  // namespace zek::detail
