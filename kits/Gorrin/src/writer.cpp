// Building a blob: the tree of descriptions, then one streaming pass.
#include "private.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

using namespace gorrin;

// Builds an in-memory tree of nodes from files and folders, then streams it out through the
// back-end callbacks in the handle. Adding a folder makes it current_dir, so later additions land
// inside it until a pop returns to its parent. The zekblob_ functions wrap blobhandle_ and blobio_
// workers with entry, mode and exit handling. The write pass sends a header, a TOC section and a
// CONTENT section, each section walking the same tree and closing with the root node. File bytes
// are read only during that pass, so an added file must keep its path and size until then.
extern "C" int blobdata_init(zekblob_entry_t* entry, const char* fullpath, const struct stat* st, int32_t type) {
  GTRACE(101, "blobdata_init (%s, %s, %s) called", blobstr_pointer(entry), blobstr_string(fullpath),
         blobstr_pointer(st));
  if (fullpath == nullptr || *fullpath == 0) {
    GERROR(201, "Usage", "Cannot init entry data with %s fullpath", blobstr_string(fullpath));
    return zekblob_FILE_ERR;
  }
  if (st == nullptr) {
    GERROR(201, "Usage", "Cannot init entry data with NULL stabufp.");
    return zekblob_DATA_ERR;
  }
  // The name is copied in further down by length alone, so the bytes after it in the entry depend
  // on this clearing.
  std::memset(entry, 0, sizeof *entry);
  // The last component, trailing separators ignored.
  std::string path(fullpath);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "/srv/data/" has become "/srv/data" here and gives "data", while "data" has no slash and is
  // taken whole. "/" keeps its single character and gives an empty name.
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::memcpy(entry->name, name.data(), StoredNameLength(name.c_str()));
  entry->type = type;
  // The low 16 bits hold the file type as well as the permissions: a plain file with 0644 is
  // stored as 0100644.
  entry->mode = static_cast<uint32_t>(st->st_mode) & 0xFFFFu;
  // A folder usually has a nonzero st_size of its own, but no content follows its node, so it is
  // stored as 0 and adds no content bytes to the size estimate.
  entry->size = type == ZEKBLOB_TYPE_FILE ? static_cast<int64_t>(st->st_size) : 0;
  time_t mtime = st->st_mtime;
  blobdatetime_init_with_native(&entry->mtime, &mtime);
  blobdatetime_init_with_native(&entry->added, nullptr);
  return 0;
}

namespace {

// Checks come first and linking last, so a failure leaves the tree, the entry count and *out as
// they were. The id is used up even then, so ids may have gaps.
int AddEntry(zekblob_t* h, zekblob_node_t** out, const char* path, const struct stat* st, int32_t type) {
  const int fail = type == ZEKBLOB_TYPE_DIR ? zekblob_DIR_ERR : zekblob_FILE_ERR;
  zekblob_node_t* node = NewNode(h->next_id++, path);
  if (node == nullptr) {
    GERROR(200, "Memory", "Failed to allocate a node for %s.", blobstr_string(path));
    return zekblob_MEMORY_ERR;
  }
  int rc = blobdata_init(&node->entry, path, st, type);
  // strlen is reached only with rc == 0, after blobdata_init has refused a null path.
  if (rc == 0 && std::strlen(path) > ZEKBLOB_PATH_MAX) {
    GERROR(200, "Path", "Cannot add %s: its full path is longer than %d characters.", path, ZEKBLOB_PATH_MAX);
    rc = fail;
  }
  if (rc == 0 && !SafeName(node->entry.name)) {
    GERROR(200, "Name", "Cannot add %s: the name \"%s\" cannot be unpacked safely.", path, node->entry.name);
    rc = fail;
  }
  if (rc == 0) {
    // The key joins the id of the parent folder and the stored name, so "1/f.txt" and "2/f.txt"
    // can coexist while a second "1/f.txt" is refused. An id is all digits, so the first slash
    // always ends it.
    std::string key = std::to_string(h->current_dir->id) + "/" + node->entry.name;
    if (!Priv(h)->names.insert(key).second) {
      const char* earlier = "?";
      // The set has already settled that the name is taken. This scan of the siblings only finds
      // the earlier path for the message, and "?" stays if none matches.
      for (zekblob_node_t* c = h->current_dir->first_child; c != nullptr; c = c->next)
        if (std::strcmp(c->entry.name, node->entry.name) == 0) earlier = c->ref.fullpath;
      GERROR(200, "Name", "Cannot add %s: it would be stored as \"%s\", the stored name of %s in the same folder.",
             path, node->entry.name, earlier);
      rc = zekblob_FILE_ERR;
    }
  }
  // The node is not linked to the tree yet, so it has to be freed here.
  if (rc != 0) {
    blobtree_free(node);
    return rc;
  }
  if (type == ZEKBLOB_TYPE_DIR) blobnode_add_dir(h, h->current_dir, node);
  else blobnode_add(h->current_dir, node);
  ++h->entries;
  // Each entry is written twice, once per section, and a file adds its bytes. With the 160-byte
  // nodes of the test fixture, a 5-byte file adds 2 * 160 + 5 = 325.
  h->estimated_size += 2 * ZEKBLOB_NODE_SIZE + static_cast<uint64_t>(node->entry.size);
  if (out != nullptr) *out = node;
  return 0;
}

}  // namespace

extern "C" int blobhandle_push_dir(zekblob_t* h, zekblob_node_t** out, const char* path, const struct stat* st) {
  return AddEntry(h, out, path, st, ZEKBLOB_TYPE_DIR);
}

extern "C" int blobhandle_add_file(zekblob_t* h, zekblob_node_t** out, const char* path, const struct stat* st) {
  return AddEntry(h, out, path, st, ZEKBLOB_TYPE_FILE);
}

extern "C" int blobhandle_pop_dir(zekblob_t* h, zekblob_node_t** out) {
  // The root is never popped, so current_dir always remains a place to add to. On success *out is
  // the parent that has just become current, not the folder that was left.
  if (h->current_dir == h->root || h->current_dir == nullptr) {
    GERROR(201, "Usage", "blobhandle_pop_dir (0x%lx) was called too many times.", Ptr(h));
    return zekblob_POP_ERR;
  }
  h->current_dir = h->current_dir->parent;
  if (out != nullptr) *out = h->current_dir;
  return 0;
}

// Adds what is inside path to current_dir, not path itself, and calls itself for subfolders. The
// first failure ends the whole walk, but entries added before it stay in the tree. Each level
// holds its own open directory and path buffer until it returns.
extern "C" int blobhandle_add_dir(zekblob_t* h, const char* path) {
  ut_dir* dir = ut_native_opendir(path);
  if (dir == nullptr) {
    GERROR(200, "Open", "Failed to open directory %s.", path);
    return zekblob_DIR_ERR;
  }
  int rc = 0;
  char full[ZEKBLOB_PATH_MAX + 1];
  while (rc == 0) {
    const char* name = ut_native_readdir(dir);
    if (name == nullptr) break;
    struct stat st {};
    if (ut_file_build_full_path(full, path, name, sizeof full) != 0) {
      GERROR(200, "Path", "Cannot add %s/%s: its full path is longer than %d characters.", path, name,
             ZEKBLOB_PATH_MAX);
      // The path did not fit the buffer, so it is rebuilt as a string just to choose between the
      // folder and the file error code. If lstat fails too, the file code is used.
      std::string whole = std::string(path) + "/" + name;
      rc = lstat(whole.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? zekblob_DIR_ERR : zekblob_FILE_ERR;
      break;
    }
    // lstat reports a link as a link, where stat would report its target and defeat the skipping
    // of links below.
    if (lstat(full, &st) != 0) {
      int e = errno;
      GERROR(200, "Status", "Failed to stat (%s, ...).  errno=%d %s.", full, e, strerror(e));
      rc = zekblob_FILE_ERR;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      rc = blobhandle_push_dir(h, nullptr, full, &st);
      if (rc != 0) break;
      rc = blobhandle_add_dir(h, full);
      // The pop runs even when the nested walk failed, so current_dir is back at this level for
      // the caller. The earlier error takes precedence over the result of the pop.
      int pop = blobhandle_pop_dir(h, nullptr);
      if (rc == 0) rc = pop;
    } else if (S_ISREG(st.st_mode)) {
      rc = blobhandle_add_file(h, nullptr, full, &st);
    } else {
      // Links and special files: following one could loop, leave the tree or
      // block on a fifo.
      tr_warning(__FILE__, __LINE__, 200, "Skipping %s: it is a %s, not a folder or a plain file.", full,
                 S_ISLNK(st.st_mode) ? "link" : "special file");
    }
  }
  ut_native_closedir(dir);
  return rc;
}

// Once Enter has succeeded, every return goes through Leave with the same function name. The other
// public wrappers below keep this pairing, so a new early return needs it too.
extern "C" int zekblob_push_dir(zekblob_t* h, zekblob_entry_ref_t** out, const char* path, const struct stat* st) {
  if (int rc = Enter(h, "push_dir", 1, path)) return rc;
  int rc = NeedMode(h, "push_dir", ZEKBLOB_MODE_WRITE);
  zekblob_node_t* node = nullptr;
  if (rc == 0) rc = blobhandle_push_dir(h, &node, path, st);
  if (rc == 0 && out != nullptr) *out = RefOf(node);
  return Leave(h, "push_dir", rc, 1, path);
}

extern "C" int zekblob_pop_dir(zekblob_t* h, zekblob_entry_ref_t** out) {
  if (int rc = Enter(h, "pop_dir")) return rc;
  int rc = NeedMode(h, "pop_dir", ZEKBLOB_MODE_WRITE);
  zekblob_node_t* node = nullptr;
  if (rc == 0) rc = blobhandle_pop_dir(h, &node);
  if (rc == 0 && out != nullptr) *out = RefOf(node);
  return Leave(h, "pop_dir", rc);
}

extern "C" int zekblob_add_file(zekblob_t* h, zekblob_entry_ref_t** out, const char* path, const struct stat* st) {
  if (int rc = Enter(h, "add_file", 1, path)) return rc;
  int rc = NeedMode(h, "add_file", ZEKBLOB_MODE_WRITE);
  zekblob_node_t* node = nullptr;
  if (rc == 0) rc = blobhandle_add_file(h, &node, path, st);
  if (rc == 0 && out != nullptr) *out = RefOf(node);
  return Leave(h, "add_file", rc, 1, path);
}

// A nonzero include stores the folder itself with its contents beneath it; zero puts the contents
// straight into the current folder. For /srv/data holding f.txt, that is data/f.txt or just f.txt.
extern "C" int zekblob_add_dir(zekblob_t* h, zekblob_entry_ref_t** out, const char* path, uint8_t include) {
  if (int rc = Enter(h, "add_dir", 1, path)) return rc;
  int rc = NeedMode(h, "add_dir", ZEKBLOB_MODE_WRITE);
  if (rc != 0) return Leave(h, "add_dir", rc, 1, path);
  struct stat st {};
  if (path == nullptr || *path == 0) {
    GERROR(200, "Directory", "zekblob_add_dir (..., %s) fullpath must not be %s.", blobstr_string(path),
           blobstr_string(path));
    return Leave(h, "add_dir", zekblob_DIR_ERR, 1, path);
  }
  // stat follows links, unlike the lstat in the walk, so a link to a folder is accepted as the
  // starting point.
  if (stat(path, &st) != 0) {
    int e = errno;
    GERROR(200, "Missing", "Failed to stat (%s...).  errno=%d %s.", path, e, strerror(e));
    return Leave(h, "add_dir", zekblob_DIR_ERR, 1, path);
  }
  if (!S_ISDIR(st.st_mode)) {
    GERROR(200, "Directory", "zekblob_add_dir (..., %s) called with non-directory.", path);
    return Leave(h, "add_dir", zekblob_DIR_ERR, 1, path);
  }
  zekqtimer timer{};
  zekqtimer_start(&timer);
  if (include) {
    rc = blobhandle_push_dir(h, nullptr, path, &st);
    if (rc != 0) {
      GERROR(200, "Directory", "Failed to push %s directory.  Cannot add its files.", path);
      return Leave(h, "add_dir", rc, 1, path);
    }
  }
  rc = blobhandle_add_dir(h, path);
  if (rc != 0) return Leave(h, "add_dir", rc, 1, path);
  // Must be read before the pop. With include it is the folder just pushed, otherwise the folder
  // that received the contents; after the pop it would be the parent.
  zekblob_node_t* noted = h->current_dir;
  if (include) {
    rc = blobhandle_pop_dir(h, nullptr);
    if (rc != 0) {
      GERROR(200, "Directory", "Failed to pop %s directory.  Files have been added.  ZEK Blob file %s is corrupt.",
             path, h->name);
      return Leave(h, "add_dir", rc, 1, path);
    }
  }
  zekqtimer_stop(&timer);
  if (out != nullptr) *out = RefOf(noted);
  zekqtimer_log_elapsed_and_rate(__FILE__, __LINE__, &timer, "files", h->entries, "Blob assembly");
  return Leave(h, "add_dir", 0, 1, path);
}

// ---- Writing ----

extern "C" int blobiorw_write_bytes(zekblob_t* h, const void* bytes, uint64_t count) {
  if (count == 0) {
    GTRACE(103, "Faking write of zero bytes.");
    return 0;
  }
  int rc = h->vmt.write_data(h, h->user, bytes, count);
  // Only successful writes count. zekblob_write turns this total into its KB rate.
  if (rc == 0) h->bytes_moved += count;
  return rc;
}

extern "C" int blobiorw_write_header(zekblob_t* h) {
  GTRACE(101, "blobiorw_write_header (0x%lx->%s)", Ptr(h), h->name);
  // Fields go to fixed offsets and the gaps between them stay zero from this initialiser. Moving
  // an offset changes the stored format.
  uint8_t rec[ZEKBLOB_HEADER_SIZE] = {};
  std::memcpy(rec, ZEKBLOB_SIGNATURE, sizeof ZEKBLOB_SIGNATURE);
  zekblob_date_time_t now{};
  blobdatetime_init_with_native(&now, nullptr);
  Put32(rec + 72, now.date);
  Put32(rec + 76, now.time);
  Put32(rec + 80, ZEKBLOB_VERSION);
  Put64(rec + 84, ZEKBLOB_NODE_SIZE);
  int rc = blobiorw_write_bytes(h, rec, sizeof rec);
  if (rc != 0) {
    GERROR(200, "WriteHeader", "Failed to write ZEK Blob Header to %s.  rc=%d %s.", h->name, rc, zekblobstr_error(rc));
    return rc;
  }
  GTRACE(101, "Wrote ZEK Blob Header to %s OK", h->name);
  return 0;
}

namespace {
// Reads up to `count` bytes, short only at the end of the file or on an error.
ssize_t ReadFully(int fd, uint8_t* p, size_t count) {
  // read may deliver less than asked before the end of the file, so the loop goes on until count
  // is reached.
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd, p + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    // After a partial read the bytes so far are returned instead of -1. The caller detects the
    // error by the short count, with errno still set by the failed read.
    if (n < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}
}  // namespace

// The node written just before has already announced entry.size, so exactly that many bytes must
// follow. A file that has shrunk or grown since it was added is therefore an error.
extern "C" int blobiorw_write_content(zekblob_t* h, zekblob_node_t* node) {
  if (node->entry.type != ZEKBLOB_TYPE_FILE) {
    GTRACE(103, "There is no %s for a %s node (%s).  Returning OK.", "CONTENT",
           zekblobstr_entry_type(node->entry.type), node->ref.fullpath);
    return 0;
  }
  // The name may have become a link or a fifo since it was added: only the
  // plain file itself is read.
  int fd = ::open(node->ref.fullpath, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    int e = errno;
    GERROR(200, "Read", "Failed to open input file \"%s\".  errno=%d %s.", node->ref.fullpath, e, strerror(e));
    return zekblob_OPEN_ERR;
  }
  struct stat st {};
  // fstat examines the opened descriptor, so the file checked is the very one that is read,
  // whatever happens to the name. O_NONBLOCK lets a fifo open without waiting, and it is turned
  // away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    GERROR(200, "Read", "Cannot read input file \"%s\": it is not a plain file.", node->ref.fullpath);
    ::close(fd);
    return zekblob_FILE_ERR;
  }
  uint64_t size = static_cast<uint64_t>(node->entry.size), remain = size;
  int rc = 0;
  // The back end may move some or all of the bytes itself, and the loop handles the rest from the
  // current file position. The result must not exceed remain, which is unsigned and would wrap.
  remain -= FileBackEndCopy(h, fd, remain, true);
  while (remain > 0) {
    // Relies on the buffer blobio_write allocates. With a buffer of 4 bytes, 10 remaining bytes go
    // out as 4, 4 and 2.
    size_t want = static_cast<size_t>(remain < h->io.size ? remain : h->io.size);
    // Reaching the end of the file does not set errno, so without this the message below could
    // show a stale error.
    errno = 0;
    ssize_t got = ReadFully(fd, h->io.start, want);
    if (got < static_cast<ssize_t>(want)) {
      int e = errno;
      // With size 10, remain 6 and got 2, have is 4 + 2 = 6 and 4 more are expected. A got of -1
      // adds nothing.
      double have = Dbl(size - remain) + (got > 0 ? static_cast<double>(got) : 0.0);
      GERROR(200, "SizeChange", "Read only %.0f bytes of %.0f from %s.  Expecting %.0f more.  %s.  errno=%d (%s).",
             have, Dbl(size), node->ref.fullpath, Dbl(size) - have, got >= 0 ? "(EOF detected)" : "(EOF not detected)",
             e, strerror(e));
      rc = zekblob_READ_ERR;
      break;
    }
    rc = h->vmt.write_data(h, h->user, h->io.start, want);
    if (rc != 0) break;
    remain -= want;
  }
  if (rc == 0) {
    // The loop calls write_data directly, so the whole size is counted once here, including what
    // FileBackEndCopy moved.
    h->bytes_moved += size;
    uint8_t extra;
    // Asks for one byte past the announced size; getting it means the file has grown. This also
    // catches a file that was empty when added, for which the loop never ran.
    if (ReadFully(fd, &extra, 1) > 0) {
      GERROR(200, "SizeChange", "Expected %.0f bytes in %s but more data remains.", Dbl(size), node->ref.fullpath);
      rc = zekblob_CHANGE_ERR;
    }
  }
  ::close(fd);
  return rc;
}

extern "C" int blobiorw_write_node(zekblob_t* h, zekblob_node_t* node, uint32_t flags) {
  GTRACE(103, "blobiorw_write_node (..., %s, %s)", blobstr_node(node), blobstr_ionode_type(flags));
  uint8_t rec[ZEKBLOB_NODE_SIZE] = {};
  std::memcpy(rec, ZEKBLOB_NODE_SIGNATURE, sizeof ZEKBLOB_NODE_SIGNATURE);
  Put32(rec + 20, ZEKBLOB_VERSION);
  Put32(rec + 24, flags);
  Put32(rec + 28, node->id);
  // The root has no parent and writes 0. In the golden blob of the test fixture, folder "d" (id 1)
  // has parent 0 and the file inside it has parent 1.
  Put32(rec + 32, node->parent != nullptr ? node->parent->id : 0);
  EncodeEntry(rec + 36, node->entry);
  int rc = blobiorw_write_bytes(h, rec, sizeof rec);
  if (rc != 0) {
    GERROR(200, "WriteNode", "Failed to write %s %s (%s) into %s.", blobstr_ionode_type(flags), blobstr_node(node),
           node->ref.fullpath, h->name);
    return rc;
  }
  if (flags & ZEKBLOB_CONTENT) {
    rc = blobiorw_write_content(h, node);
    // The callback runs after every CONTENT node, folders and the root included, and also after a
    // failed one, since rc is examined only afterwards.
    if (blob_poll_callback_function != nullptr) {
      GTRACE(103, "calling blob_poll_callback_function()");
      blob_poll_callback_function();
    } else {
      GTRACE(103, "blob_poll_callback_function is NULL");
    }
    if (rc != 0) return rc;
  }
  GTRACE(103, "Version %lu %s ID=%lu->%lu %s node written OK", static_cast<unsigned long>(ZEKBLOB_VERSION),
         blobstr_ionode_type(flags), static_cast<unsigned long>(node->id),
         static_cast<unsigned long>(node->parent ? node->parent->id : 0), zekblobstr_entry_type(node->entry.type));
  return 0;
}

namespace {
// Carries the handle and the section flags through the single ctx pointer of the tree walk.
struct WalkWrite {
  zekblob_t* h;
  uint32_t flags;
};
int WriteOne(zekblob_node_t* node, void* ctx) {
  auto* w = static_cast<WalkWrite*>(ctx);
  return blobiorw_write_node(w->h, node, w->flags);
}
// Descendants go first, each folder ahead of its contents, and the root closes the section with
// ZEKBLOB_FINAL. A tree with no entries gives just the root node per section: 100 + 160 + 160 =
// 420 bytes in the golden empty blob.
int WriteSection(zekblob_t* h, uint32_t flags) {
  const char* section = blobstr_ionode_type(flags);
  GTRACE(101, "About to write %s nodes.", section);
  WalkWrite w{h, flags};
  // Starts at the first child because the root is written separately below and would otherwise
  // appear twice.
  if (int rc = blobtree_preorder_contents(WriteOne, &w, h->root->first_child, 0)) return rc;
  GTRACE(101, "Wrote all %s nodes to %s OK.", section, h->name);
  GTRACE(101, "About to write %s (root) node.", blobstr_ionode_type(flags | ZEKBLOB_FINAL));
  return blobiorw_write_node(h, h->root, flags | ZEKBLOB_FINAL);
}
}  // namespace

extern "C" int blobio_write(zekblob_t* h) {
  GTRACE(101, "blobio_write (%s (%s mode file))", h->name, zekblobstr_mode(h->mode));
  // Tested before anything is touched, so a call in the wrong mode leaves the written flag and the
  // back end alone.
  if (h->mode != ZEKBLOB_MODE_WRITE) {
    GERROR(201, "Usage", "blobio_write (0x%lx->%s) called with %s mode file.", Ptr(h), h->name,
           zekblobstr_mode(h->mode));
    return zekblob_MODE_ERR;
  }
  int rc = 0;
  h->written = 0;  // until this write has succeeded: what an earlier one wrote goes now
  // write_begin and write_end are optional and skipped when null. write_data is called without
  // such a test, so every back end must supply it.
  if (h->vmt.write_begin != nullptr && (rc = h->vmt.write_begin(h, h->user, h->name, h->estimated_size)) != 0)
    return rc;
  // A handle can be written more than once, so the buffer of an earlier write is released before a
  // new one is allocated.
  blobbuffer_free(&h->io);
  rc = blobbuffer_alloc(&h->io, blobio_Buffer_size, 1, "I/O buffer");
  if (rc != 0) {
    GERROR(200, "Buffer", "Failed to allocate %ld bytes for read buffer assembling ZEK Blob file %s.",
           static_cast<long>(blobio_Buffer_size), h->name);
    return rc;
  }
  if ((rc = blobiorw_write_header(h)) != 0) return rc;
  if ((rc = WriteSection(h, ZEKBLOB_TOC)) != 0) return rc;
  if ((rc = WriteSection(h, ZEKBLOB_CONTENT)) != 0) return rc;
  if (h->vmt.write_end != nullptr && (rc = h->vmt.write_end(h, h->user)) != 0) return rc;
  // Reached only after write_end has succeeded too; every earlier return leaves the flag at 0.
  h->written = 1;
  return 0;
}

extern "C" int zekblob_write(zekblob_t* h) {
  if (int rc = Enter(h, "write")) return rc;
  zekqtimer timer{};
  zekqtimer_start(&timer);
  // No NeedMode here, because blobio_write checks the mode itself.
  int rc = blobio_write(h);
  zekqtimer_stop(&timer);
  if (rc == 0)
    zekqtimer_log_elapsed_and_rate(__FILE__, __LINE__, &timer, "KB", Dbl(h->bytes_moved) / 1024.0,
                                   "Blob writing (%s)", h->vmt.name);
  return Leave(h, "write", rc);
}
