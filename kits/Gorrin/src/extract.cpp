// Extraction: folders and files are made beneath an open destination folder,
// one name at a time, following no link.
#include "private.h"

#include <Dunmor/Dunmor.h>
#include <win32/file.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

using namespace gorrin;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Writes all of `count` bytes or fails.
bool WriteAll(int fd, const uint8_t* p, size_t count) {
  while (count > 0) {
    ssize_t n = ::write(fd, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

int EnsureIoBuffer(zekblob_t* h) {
  if (h->io.start != nullptr) return 0;
  GTRACE(103, "buffer startp is NULL. blobbuffer_alloc()");
  return blobbuffer_alloc(&h->io, blobio_Buffer_size, 1, "I/O buffer");
}

std::string Joined(const char* folder, const char* name) {
  std::string p(folder);
  if (!p.empty() && p.back() != '/') p += '/';
  return p + name;
}

// Every name on the way from the root to `node` (all of the tree below it when
// `subtree`) must be one a folder can hold safely.
int CheckNames(zekblob_t* h, zekblob_node_t* node, bool subtree) {
  auto bad = [&](zekblob_node_t* n) {
    GERROR(200, "UnsafeName", "Entry %s (ID %lu) of %s has an unsafe name; nothing was extracted.",
           n->ref.fullpath, static_cast<unsigned long>(n->id), h->name);
    return zekblob_CREATION_ERR;
  };
  for (zekblob_node_t* n = node; n != nullptr && n != h->root; n = n->parent)
    if (!SafeName(n->entry.name)) return bad(n);
  if (subtree)
    for (zekblob_node_t* n = node->first_child; n != nullptr; n = blobtree_next_inorder(n))
      if (!SafeName(n->entry.name)) return bad(n);
  return 0;
}

int CheckLength(const std::string& target, const zekblob_node_t* n) {
  if (target.size() <= ZEKBLOB_PATH_MAX) return 0;
  GERROR(200, "Path", "Cannot extract %s to %s: the path is longer than %d characters.", n->ref.fullpath,
         target.c_str(), ZEKBLOB_PATH_MAX);
  return n->entry.type == ZEKBLOB_TYPE_DIR ? zekblob_DIR_ERR : zekblob_FILE_ERR;
}

int SkipContents(zekblob_t* h, zekblob_node_t* node) {
  if (node->entry.size <= 0) return 0;
  return blobio_position_fwd(h, static_cast<uint64_t>(node->entry.size));
}

// A file being extracted is named `.zek-extract-<pid>-<6 letters or digits>`
// until it is whole.
constexpr const char* kPartName = ".zek-extract-";

// The open folder as a path the platform's temporary-file helper can take:
// through the descriptor, so no link on the way is followed again.
std::string FolderOf(int dirfd) { return "/proc/self/fd/" + std::to_string(dirfd); }

// What extractions killed while writing left in a folder being filled: their
// temporaries, each taken only once its lock proves its writer gone.
void SweepLeftovers(int dirfd) {
  zek::RemoveLeftoversOfEndedWriters(FolderOf(dirfd), kPartName, zek::WriterEntry::File);
}

// Six letters or digits, as the sweep expects after the pid.
std::string RandomTail() {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<uint64_t> counter{0};
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v))
    v = (static_cast<uint64_t>(::getpid()) << 32) ^ ((counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull);
  std::string tail(6, 'A');
  for (char& c : tail) {
    c = kLetters[v % 62];
    v /= 62;
  }
  return tail;
}

// The file an extraction writes, beside its target. It is made in the open
// folder as the target would be made there (mode 0666 through the umask, or
// through the folder's default ACL, which then stands in for the umask: a
// folder that keeps its files from other users keeps these from them too),
// and holds its lock, on a descriptor of its own, while it is written: a
// sweep takes only what nobody holds.
class PartFile {
 public:
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (lock_ >= 0) ::close(lock_);
  }
  // 0 with `*writeFd` open for writing (the caller's to close), or an errno value.
  int Make(int dirfd, int* writeFd) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = kPartName + std::to_string(::getpid()) + "-" + RandomTail();
      const int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) return errno;
      // A copy of the descriptor: closing the written one, which may report
      // a late write error, keeps the lock.
      const int lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (lock < 0) {
        const int e = errno;
        ::close(fd);
        ::unlinkat(dirfd, name.c_str(), 0);
        return e;
      }
      // Others may open it as they may open the file it becomes: one of them
      // holding its lock first must not hold this extraction, so the lock is
      // taken without waiting, and another file made when it is held.
      int locked = 0;
      while ((locked = ::flock(lock, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
      }
      const bool heldByAnother = locked != 0 && errno == EWOULDBLOCK;
      // Between making and locking, a sweep that misjudged the pid (another
      // pid namespace) may have taken it: then another is made too.
      struct stat made {}, named {};
      const bool namedOurs = ::fstat(fd, &made) == 0 && made.st_nlink > 0 &&
                             ::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                             named.st_ino == made.st_ino && named.st_dev == made.st_dev;
      if (heldByAnother || !namedOurs) {
        if (namedOurs) ::unlinkat(dirfd, name.c_str(), 0);
        ::close(lock);
        ::close(fd);
        continue;
      }
      name_ = name;
      lock_ = lock;
      *writeFd = fd;
      return 0;
    }
    return EEXIST;
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int lock_ = -1;
};

// Gives the finished file its name. Where existing files are kept, the name
// must still be free (EEXIST when it is not); a file system without
// RENAME_NOREPLACE gets a plain rename.
int PutInPlace(int dirfd, const char* part, const char* leaf, bool mustBeFree) {
  if (mustBeFree) {
    if (renameat2(dirfd, part, dirfd, leaf, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
  }
  return renameat(dirfd, part, dirfd, leaf);
}

}  // namespace

extern "C" int blobiord_extract_contents(zekblob_t* h, zekblob_node_t* node, int fd, const char* target) {
  GTRACE(102, "blobiord_extract_contents (%.0f bytes to %s)", Dbl(static_cast<uint64_t>(node->entry.size)), target);
  uint64_t remain = static_cast<uint64_t>(node->entry.size);
  uint64_t copied = FileBackEndCopy(h, fd, remain, false);
  h->bytes_moved += copied;
  remain -= copied;
  while (remain > 0) {
    uint64_t chunk = remain < h->io.size ? remain : h->io.size;
    int rc = blobiord_read_bytes(h, h->io.start, chunk);
    if (rc == zekblob_EOF_WARNING) {
      GERROR(200, "ReadEOF", "Failed to transfer a total of %.0f from %s to %s.  Reached EOF.  ZEK Blob is truncated.",
             Dbl(static_cast<uint64_t>(node->entry.size)), h->name, target);
      return zekblob_TRUNCATION_ERR;
    }
    if (rc != 0) {
      GERROR(200, "Read", "Failed to read %.0f bytes from %s while extracting %s.", Dbl(chunk), h->name, target);
      return rc;
    }
    if (!WriteAll(fd, h->io.start, static_cast<size_t>(chunk))) {
      int e = errno;
      GERROR(200, "Write", "Cannot extract from %s.  fwrite (0x%lx, 1, %.0f, 0x%lx) failed, writing %s.  errno=%d %s.",
             h->name, Ptr(h->io.start), Dbl(chunk), static_cast<unsigned long>(fd), target, e, strerror(e));
      return zekblob_WRITE_ERR;
    }
    remain -= chunk;
  }
  return 0;
}

extern "C" int blobiord_extract_file_node(zekblob_t* h, zekblob_node_t* node, int dirfd, const char* leaf,
                                          const char* target) {
  GTRACE(102, "blobiord_extract_file_node (%.0f byte file %s %s)", Dbl(static_cast<uint64_t>(node->entry.size)),
         target, h->overwrite ? "OVERWRITE" : "RETAIN");
  int rc = 0;
  struct stat st {};
  if (fstatat(dirfd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    rc = zekblob_OVERWRITE_WARNING;
    if (!h->overwrite) {
      GTRACE(102, "Avoiding \"%s\" overwrite", target);
      int skip = SkipContents(h, node);
      return skip != 0 ? skip : rc;
    }
  } else if (errno != ENOENT) {
    int e = errno;
    GERROR(200, "FileAccess",
           "Failed to see if file exists before extracting it.  _access (%s, 0) failed.  errno=%d %s.", target, e,
           strerror(e));
    return zekblob_FILE_ERR;
  }
  // The bytes go to a new file beside the target, which takes the target's
  // name only once it is whole and closed: a failed extraction leaves no cut
  // file that a later one keeping existing files would take for done. The
  // rename replaces what stands there (a link or a second name of a file
  // included), never writing through it.
  PartFile part;
  int fd = -1;
  if (int e = part.Make(dirfd, &fd)) {
    GERROR(200, "FileOpen", "Cannot extract from %s.  fopen (%s, \"wb\") failed errno=%d %s.", h->name, target, e,
           strerror(e));
    return zekblob_OPEN_ERR;
  }
  int wrc = blobiord_extract_contents(h, node, fd, target);
  if (::close(fd) != 0 && wrc == 0) {
    int e = errno;
    GERROR(200, "Write", "Cannot extract from %s.  fwrite (0x%lx, 1, %.0f, 0x%lx) failed, writing %s.  errno=%d %s.",
           h->name, Ptr(h->io.start), 0.0, 0ul, target, e, strerror(e));
    wrc = zekblob_WRITE_ERR;
  }
  // The name may have been taken while the bytes were written (another
  // extraction of the same archive into the same folder): replaced when
  // existing files are to be replaced, kept, as one there from the start,
  // when they are to be kept.
  const bool keep = rc == 0 && !h->overwrite;
  bool placed = false;
  if (wrc == 0 && !(placed = PutInPlace(dirfd, part.name().c_str(), leaf, keep) == 0)) {
    int e = errno;
    if (keep && e == EEXIST) {
      GTRACE(102, "Avoiding \"%s\" overwrite", target);
      rc = zekblob_OVERWRITE_WARNING;
    } else {
      GERROR(200, "FileOpen", "Cannot extract from %s.  fopen (%s, \"wb\") failed errno=%d %s.", h->name, target, e,
             strerror(e));
      wrc = zekblob_OPEN_ERR;
    }
  }
  if (!placed) unlinkat(dirfd, part.name().c_str(), 0);
  return wrc != 0 ? wrc : rc;
}

extern "C" int blobiord_extract_node(zekblob_t* h, zekblob_node_t* node, int dirfd, const char* leaf,
                                     const char* target) {
  GTRACE(102, "blobiord_extract_node (%s to %s)", blobstr_node(node), target);
  if (node->entry.type == ZEKBLOB_TYPE_DIR) {
    GTRACE(102, "Creating directory %s", target);
    struct stat st {};
    if ((mkdirat(dirfd, leaf, 0777) != 0 && errno != EEXIST) || fstatat(dirfd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      GERROR(200, "MakeDir", "Failed to make directory %s.", target);
      return zekblob_CREATION_ERR;
    }
    return 0;
  }
  int rc = blobiord_extract_file_node(h, node, dirfd, leaf, target);
  if (rc == 0 || rc == zekblob_OVERWRITE_WARNING) archive_notif_send_notif(node->entry.name);
  return rc;
}

namespace {

// The open folders from the destination down to the folder being filled.
class FolderChain {
 public:
  FolderChain(zekblob_node_t* root, int rootfd) { chain_.push_back({root, rootfd}); }
  ~FolderChain() {
    for (size_t i = 1; i < chain_.size(); ++i) ::close(chain_[i].fd);
  }
  // The descriptor of `folder`, opening (never creating) missing links of the
  // chain without following links; -1 on failure.
  int Open(zekblob_node_t* folder) {
    std::vector<zekblob_node_t*> path;
    for (zekblob_node_t* n = folder; n != nullptr && n != chain_[0].node; n = n->parent) path.push_back(n);
    size_t keep = 1;
    while (keep < chain_.size() && keep <= path.size() && chain_[keep].node == path[path.size() - keep]) ++keep;
    for (size_t i = keep; i < chain_.size(); ++i) ::close(chain_[i].fd);
    chain_.resize(keep);
    for (size_t i = keep; i <= path.size(); ++i) {
      zekblob_node_t* n = path[path.size() - i];
      int fd = openat(chain_.back().fd, n->entry.name, kDirFlags | O_NOFOLLOW);
      if (fd < 0) return -1;
      chain_.push_back({n, fd});
      SweepLeftovers(fd);
    }
    return chain_.back().fd;
  }

 private:
  struct Link {
    zekblob_node_t* node;
    int fd;
  };
  std::vector<Link> chain_;
};

}  // namespace

extern "C" int blobiord_extract_all_contents(zekblob_t* h, const char* destination) {
  GTRACE(101, "blobiord_extract_all_contents (..., %s %s)", destination, h->overwrite ? "OVERWRITE" : "RETAIN");
  // Every name and path is checked before anything is written.
  if (int rc = CheckNames(h, h->root, true)) return rc;
  for (zekblob_node_t* n = h->root->first_child; n != nullptr; n = blobtree_next_inorder(n))
    if (int rc = CheckLength(Joined(destination, n->ref.fullpath), n)) return rc;
  int rootfd = ::open(destination, kDirFlags);
  if (rootfd < 0) {
    int e = errno;
    GERROR(201, "Usage", "zekblob_extract_dir (... %s) called with destination directory that does not exist.",
           destination);
    (void)e;
    return zekblob_DIR_ERR;
  }
  SweepLeftovers(rootfd);
  int rc = EnsureIoBuffer(h);
  uint64_t at = 0;
  if (rc == 0) {
    blobio_position_get(h, &at);
    if (at != h->content_pos) rc = blobio_position_set(h, h->content_pos);
  }
  h->curp = h->root;
  archive_notif_set_total_file_count(static_cast<int32_t>(h->entries));
  uint32_t count = 0;
  bool final_seen = false, kept = false;
  const char* content = blobstr_ionode_type(ZEKBLOB_CONTENT);
  {
    FolderChain chain(h->root, rootfd);
    while (rc == 0) {
      zekblob_ionode_t io;
      int r = blobiord_read_node(h, &io);
      if (r == zekblob_EOF_WARNING) break;
      if (r != 0) {
        rc = r;
        break;
      }
      if ((io.flags & ZEKBLOB_CONTENT) == 0 || (io.flags & ZEKBLOB_TOC) != 0) {
        GERROR(200, "ReadContent", "A %s node was found in the %s section of %s.", blobstr_ionode_type(io.flags),
               content, h->name);
        rc = zekblob_NODE_SEQUENCE_ERR;
        break;
      }
      if (io.flags & ZEKBLOB_FINAL) {
        final_seen = true;
        continue;
      }
      zekblob_node_t* n = blobtree_next_inorder(h->curp);
      while (n != nullptr && n->id != io.id) {
        GTRACE(103, "Looking for node ID %lu, passing over %s.", static_cast<unsigned long>(io.id), blobstr_node(n));
        n = blobtree_next_inorder(n);
      }
      if (n == nullptr || io.entry.size != n->entry.size) {
        GERROR(200, "ReadContent", "The %s node %s of %s matches no later entry of its table of contents.", content,
               blobstr_ionode(&io), h->name);
        rc = zekblob_NODE_SEQUENCE_ERR;
        break;
      }
      h->curp = n;
      std::string target = Joined(destination, n->ref.fullpath);
      int dirfd = chain.Open(n->parent);
      if (dirfd < 0) {
        GERROR(200, "MakeDir", "Failed to make directory %s.", Joined(destination, n->parent->ref.fullpath).c_str());
        rc = zekblob_CREATION_ERR;
        break;
      }
      r = blobiord_extract_node(h, n, dirfd, n->entry.name, target.c_str());
      ++count;
      if (r == zekblob_OVERWRITE_WARNING) kept = true;
      else if (r != 0) rc = r;
    }
  }
  ::close(rootfd);
  if (rc == 0) {
    if (count < h->entries) {
      GERROR(200, "ReadContent",
             "EOF was detected after reading %lu nodes in %s section.  Expecting %lu nodes.  %s is truncated.",
             static_cast<unsigned long>(count), content, static_cast<unsigned long>(h->entries), h->name);
      rc = zekblob_TRUNCATION_ERR;
    } else if (!final_seen) {
      GERROR(200, "ReadContent", "The %s node was not encountered.  %s is truncated.", "FINAL CONTENT", h->name);
      rc = zekblob_TRUNCATION_ERR;
    } else {
      GTRACE(101, "End Of File reached in %s section as expected.  Returning OK.", content);
    }
  }
  if (count == h->entries && h->vmt.read_end != nullptr) {
    int r = h->vmt.read_end(h, h->user);
    if (rc == 0) rc = r;
  }
  blobbuffer_free(&h->io);
  h->curp = nullptr;
  if (rc == 0 && kept) {
    GTRACE(101, "Returning a prevailing rcode of %d %s.", zekblob_OVERWRITE_WARNING,
           zekblobstr_error(zekblob_OVERWRITE_WARNING));
    rc = zekblob_OVERWRITE_WARNING;
  }
  return rc;
}

extern "C" int blobiord_extract_node_politely(zekblob_t* h, zekblob_node_t* node, const char* destination) {
  GTRACE(102, "blobiord_extract_node_politely (... %s, %s %s)", blobstr_node(node), destination,
         h->overwrite ? "OVERWRITE" : "RETAIN");
  std::string dst(destination);
  while (dst.size() > 1 && dst.back() == '/') dst.pop_back();
  std::string parent, leaf, target;
  struct stat st {}, lst {};
  bool there = stat(dst.c_str(), &st) == 0;
  int e = errno;
  if (!there && lstat(dst.c_str(), &lst) != 0 && e != ENOENT) {
    GERROR(200, "StatFailure", "Cannot extract node %s to %s.  Failed to stat (%s,...).  errno=%d %s.",
           node->ref.fullpath, destination, destination, e, strerror(e));
    return zekblob_DATA_ERR;
  }
  size_t slash = dst.rfind('/');
  std::string up = slash == std::string::npos ? "." : (slash == 0 ? "/" : dst.substr(0, slash));
  if (there && S_ISDIR(st.st_mode)) {
    if (int rc = CheckNames(h, node, false)) return rc;
    parent = dst;
    leaf = node->entry.name;
    target = Joined(dst.c_str(), leaf.c_str());
  } else {
    if (there && node->entry.type == ZEKBLOB_TYPE_DIR) {
      GERROR(200, "TypeMismatch", "Cannot extract node %s to %s because destination is a file but node is a %s.",
             node->ref.fullpath, destination, zekblobstr_entry_type(node->entry.type));
      return zekblob_FILE_ERR;
    }
    struct stat pst {};
    if (!there && (stat(up.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode))) {
      GERROR(200, "MissingPath", "Cannot extract %s to %s, because the path leading up to it (%s) does not exist.",
             node->ref.fullpath, destination, up.c_str());
      return zekblob_DIR_ERR;
    }
    parent = up;
    leaf = slash == std::string::npos ? dst : dst.substr(slash + 1);
    target = dst;
  }
  if (int rc = CheckLength(target, node)) return rc;
  int rc = 0;
  if (node->entry.type != ZEKBLOB_TYPE_DIR && (rc = blobiord_position_to_content(h, node)) != 0) return rc;
  if ((rc = EnsureIoBuffer(h)) != 0) return rc;
  int dirfd = ::open(parent.c_str(), kDirFlags);
  if (dirfd < 0) {
    GERROR(200, "MissingPath", "Cannot extract %s to %s, because the path leading up to it (%s) does not exist.",
           node->ref.fullpath, destination, parent.c_str());
    return zekblob_DIR_ERR;
  }
  struct stat folder {};
  if (node->entry.type != ZEKBLOB_TYPE_DIR && ::fstat(dirfd, &folder) == 0) {
    const std::pair<uint64_t, uint64_t> id{folder.st_dev, folder.st_ino};
    if (std::exchange(Priv(h)->swept, id) != id) SweepLeftovers(dirfd);
  }
  rc = blobiord_extract_node(h, node, dirfd, leaf.c_str(), target.c_str());
  ::close(dirfd);
  return rc;
}

extern "C" int blobiord_extract_contents_to_buffer(zekblob_t* h, zekblob_node_t* node, void* buffer) {
  uint64_t size = static_cast<uint64_t>(node->entry.size);
  GTRACE(102, "blobiord_extract_contents_to_buffer (%.0f bytes to buf=0x%lx) blobio_Buffer_size= %.0f", Dbl(size),
         Ptr(buffer), Dbl(h->io.size));
  // Straight into the caller's buffer, a buffer's size at a time.
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  while (done < size) {
    uint64_t chunk = size - done < h->io.size ? size - done : h->io.size;
    GTRACE(103, "blobiord_extract_contents_to_buffer (read_remain = %.0f buffer_size = %.0f)", Dbl(size - done),
           Dbl(h->io.size));
    int rc = blobiord_read_bytes(h, out + done, chunk);
    if (rc == zekblob_EOF_WARNING) {
      GERROR(200, "ReadEOF", "Failed to transfer a total of %.0f from %s.  Reached EOF.  ZEK Blob is truncated.",
             Dbl(size), h->name);
      return zekblob_TRUNCATION_ERR;
    }
    if (rc != 0) {
      GERROR(200, "Read", "Failed to read %.0f bytes from %s while extracting to buf=0x%lx.", Dbl(chunk), h->name,
             Ptr(buffer));
      return rc;
    }
    done += chunk;
  }
  return 0;
}

// ---- Public extraction ----

extern "C" int zekblob_extract_dir(zekblob_t* h, uint8_t overwrite, const char* destination) {
  if (int rc = Enter(h, "extract_dir", 1, destination)) return rc;
  int rc = NeedMode(h, "extract_dir", ZEKBLOB_MODE_READ);
  if (rc != 0) return Leave(h, "extract_dir", rc, 1, destination);
  struct stat st {};
  if (destination == nullptr || *destination == 0) {
    GERROR(201, "Usage", "zekblob_extract_dir (... %s) called, but dst_fullpath must not be %s",
           blobstr_string(destination), blobstr_string(destination));
    return Leave(h, "extract_dir", zekblob_DIR_ERR, 1, destination);
  }
  if (stat(destination, &st) != 0 || !S_ISDIR(st.st_mode)) {
    GERROR(201, "Usage", "zekblob_extract_dir (... %s) called with destination directory that does not exist.",
           destination);
    return Leave(h, "extract_dir", zekblob_DIR_ERR, 1, destination);
  }
  h->overwrite = overwrite;
  zekqtimer timer{};
  zekqtimer_start(&timer);
  rc = blobiord_extract_all_contents(h, destination);
  zekqtimer_stop(&timer);
  if (rc == 0) {
    double seconds = 0, rate = 0;
    zekqtimer_elapsed_and_rate(&timer, Dbl(h->bytes_moved) / 1024.0, &seconds, &rate);
    GTRACE(101, "TIMING: Read %s %5.3f KB in %5.3f sec (%5.3f KB/sec).", h->name, Dbl(h->bytes_moved) / 1024.0,
           seconds, rate);
  }
  return Leave(h, "extract_dir", rc, 1, destination);
}

namespace {
int ExtractOne(zekblob_t* h, const char* op, uint8_t overwrite, zekblob_node_t* node, const char* destination,
               zekblob_entry_ref_t** out) {
  h->overwrite = overwrite;
  int rc = blobiord_extract_node_politely(h, node, destination);
  if ((rc == 0 || rc == zekblob_OVERWRITE_WARNING) && out != nullptr) *out = RefOf(node);
  (void)op;
  return rc;
}
}  // namespace

extern "C" int zekblob_extract_file(zekblob_t* h, uint8_t overwrite, zekblob_entry_ref_t** out, const char* name,
                                    const char* destination) {
  if (int rc = Enter(h, "extract_file", 2, name, destination)) return rc;
  int rc = NeedMode(h, "extract_file", ZEKBLOB_MODE_READ);
  if (rc == 0 && (destination == nullptr || *destination == 0)) {
    GERROR(201, "Usage", "zekblob_extract_file (... %s, ...) called, but dst_fullpath must not be %s",
           blobstr_string(destination), blobstr_string(destination));
    rc = zekblob_DIR_ERR;
  }
  if (rc == 0 && (name == nullptr || *name == 0)) {
    GERROR(201, "Usage", "zekblob_extract_file (... %s, ...) called, but src_path must not be %s",
           blobstr_string(name), blobstr_string(name));
    rc = zekblob_FILE_ERR;
  }
  zekblob_node_t* node = nullptr;
  if (rc == 0 && (node = blobtree_find_node_with_name(h->root->first_child, name)) == nullptr) {
    GERROR(200, "ExtractFile", "Failed to locate entry with name \"%s\".", name);
    rc = zekblob_MISSING_ERROR;
  }
  if (rc == 0) {
    rc = ExtractOne(h, "extract_file", overwrite, node, destination, out);
    if (rc != 0 && rc != zekblob_OVERWRITE_WARNING)
      GERROR(200, "ExtractFile", "Failed to extract node %s corresponding to %s.", blobstr_node(node), name);
  }
  return Leave(h, "extract_file", rc, 2, name, destination);
}

extern "C" int zekblob_extract_current_entry(zekblob_t* h, uint8_t overwrite, zekblob_entry_ref_t** out,
                                             const char* destination) {
  if (int rc = Enter(h, "extract_current_entry", 1, destination)) return rc;
  int rc = NeedMode(h, "extract_current_entry", ZEKBLOB_MODE_READ);
  if (rc == 0 && (destination == nullptr || *destination == 0)) {
    GERROR(201, "Usage", "zekblob_extract_current_entry (... %s) called, but dst_fullpath must not be %s",
           blobstr_string(destination), blobstr_string(destination));
    rc = zekblob_DIR_ERR;
  }
  if (rc == 0 && h->curp == nullptr) {
    GERROR(201, "Usage", "%s%s", "The zekblob_current_entry() function was called before ",
           "zekblob_first_entry() or EOF has been reached.");
    rc = zekblob_CALL_SEQUENCE_ERR;
  }
  if (rc == 0) {
    rc = ExtractOne(h, "extract_current_entry", overwrite, h->curp, destination, out);
    if (rc != 0 && rc != zekblob_OVERWRITE_WARNING)
      GERROR(200, "ExtractCurrentNode", "Failed to extract current node to %s.", destination);
  }
  return Leave(h, "extract_current_entry", rc, 1, destination);
}

extern "C" int zekblob_extract_current_entry_to_buffer(zekblob_t* h, zekblob_entry_ref_t** out, void** buffer) {
  if (int rc = Enter(h, "extract_current_entry_to_buffer")) return rc;
  const char* op = "extract_current_entry_to_buffer";
  int rc = NeedMode(h, op, ZEKBLOB_MODE_READ);
  if (rc == 0 && h->curp == nullptr) {
    GERROR(201, "Usage", "%s%s", "The zekblob_current_entry_to_buffer() function was called before ",
           "zekblob_first_entry() or EOF has been reached.");
    rc = zekblob_CALL_SEQUENCE_ERR;
  }
  if (rc == 0 && buffer == nullptr) {
    GERROR(201, "Usage", "dst_bufferp is NULL");
    rc = zekblob_PROGRAMMER_ERR;
  }
  zekblob_node_t* node = h->curp;
  if (rc == 0 && node->entry.type != ZEKBLOB_TYPE_DIR) rc = blobiord_position_to_content(h, node);
  if (rc == 0) rc = EnsureIoBuffer(h);
  if (rc == 0 && *buffer == nullptr && node->entry.size > 0) {
    GERROR(200, "Memory Error", "*dst_bufferp is NULL");
    rc = zekblob_MEMORY_ERR;
  }
  if (rc == 0 && node->entry.type != ZEKBLOB_TYPE_DIR) rc = blobiord_extract_contents_to_buffer(h, node, *buffer);
  if (rc == 0 && out != nullptr) *out = RefOf(node);
  if (rc != 0 && node != nullptr && rc != zekblob_PROGRAMMER_ERR)
    GERROR(200, "ExtractEntry", "Failed to extract node %s corresponding to buf=0x%lx.", blobstr_node(node),
           Ptr(buffer ? *buffer : nullptr));
  return Leave(h, op, rc);
}
