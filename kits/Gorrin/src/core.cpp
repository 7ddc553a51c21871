// Handles, back ends, the in-memory tree, result texts and the settings.
#include "private.h"

#include <win32/mediafile.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

extern "C" {
// The default of 64 KiB. The lower limit of 256 is enforced by zekblob_set_buffer_size alone; a
// direct assignment to this variable bypasses it.
uint32_t blobio_Buffer_size = 65536;
zekblob_poll_fn blob_poll_callback_function = nullptr;
}

namespace gorrin {

// Fills the 96-byte entry record field by field, so neither struct padding nor host byte order
// reaches the container. The name takes bytes 0 to 63, type 64, mode 68, size 72, mtime 80 and
// added 88.
void EncodeEntry(uint8_t* out, const zekblob_entry_t& e) {
  // Clearing first zeroes the tail of the name field. With at most 63 name bytes copied, byte 63
  // stays 0 and the stored name is terminated.
  std::memset(out, 0, 96);
  std::memcpy(out, e.name, strnlen(e.name, 63));
  Put32(out + 64, static_cast<uint32_t>(e.type));
  Put32(out + 68, e.mode);
  Put64(out + 72, static_cast<uint64_t>(e.size));
  Put32(out + 80, e.mtime.date);
  Put32(out + 84, e.mtime.time);
  Put32(out + 88, e.added.date);
  Put32(out + 92, e.added.time);
}

// The inverse of EncodeEntry, with the same offsets. It checks no values: an unknown type passes
// through for the caller to judge.
void DecodeEntry(const uint8_t* in, zekblob_entry_t* e) {
  std::memset(e, 0, sizeof *e);
  // Stops at 63 bytes even if all 64 in the record are non-zero; the memset above then supplies
  // the terminator, so later string calls on the name stay inside the field.
  std::memcpy(e->name, in, strnlen(reinterpret_cast<const char*>(in), 63));
  e->type = static_cast<int32_t>(Get32(in + 64));
  e->mode = Get32(in + 68);
  // The stored value is unsigned but the field is signed, so a record with the top bit set yields
  // a negative size. Callers have to test for that before using it as a length.
  e->size = static_cast<int64_t>(Get64(in + 72));
  e->mtime.date = Get32(in + 80);
  e->mtime.time = Get32(in + 84);
  e->added.date = Get32(in + 88);
  e->added.time = Get32(in + 92);
}

// Accepts a name only if it can stand as a single path component. A null or empty name, the two
// dot names, either kind of slash and control bytes are refused; names such as "..." or ".a" pass.
bool SafeName(const char* name) {
  if (name == nullptr || *name == 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  // The bytes are read as unsigned because UTF-8 bytes from 0x80 up would be negative as signed
  // char and would fail the control-byte test below.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
    if (*p == '/' || *p == '\\' || *p < 0x20 || *p == 0x7f) return false;
  return true;
}

// Tells how many bytes of a name fit the 64-byte field with its terminator. A name of 62 ASCII
// bytes and one two-byte character is 64 long: n starts at 63, name[63] is a continuation byte, so
// n drops to 62 and the whole character is left out.
size_t StoredNameLength(const char* name) {
  size_t n = std::strlen(name);
  if (n <= ZEKBLOB_NAME_MAX) return n;
  n = ZEKBLOB_NAME_MAX;
  // Back off continuation bytes so a character is never split.
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Creates an unlinked node with its own copy of the path, or returns null with nothing left
// allocated. The node may not be copied by value, since ref.entry and self point into the node
// itself.
zekblob_node_t* NewNode(uint32_t id, const char* fullpath) {
  auto* n = static_cast<zekblob_node_t*>(std::calloc(1, sizeof(zekblob_node_t)));
  if (n == nullptr) return nullptr;
  n->ref.fullpath = blobpriv_strdup(fullpath ? fullpath : "");
  if (n->ref.fullpath == nullptr) {
    std::free(n);
    return nullptr;
  }
  n->id = id;
  n->ref.entry = &n->entry;
  n->self = n;
  return n;
}

namespace {
// Makes null and empty texts visible in trace lines and keeps a null pointer away from %s.
const char* Shown(const char* s) { return s == nullptr ? "NULL" : (*s == 0 ? "\"\"" : s); }
}  // namespace

// The common entry of the public calls: it refuses a null handle with 1300 before anything
// dereferences it, and otherwise traces the call. texts says how many of a and b to show: 0, 1, or
// both for any other value.
int Enter(zekblob_t* h, const char* op, int texts, const char* a, const char* b) {
  if (h == nullptr) {
    GERROR(201, "Usage", "zekblob_%s (NULL,...) cannot be called with NULL zekblob_p parameter.", op);
    return zekblob_HANDLE_ERR;
  }
  if (texts == 0) GTRACE(101, "zekblob_%s (0x%lx) called", op, Ptr(h));
  else if (texts == 1) GTRACE(101, "zekblob_%s (0x%lx, %s) called", op, Ptr(h), Shown(a));
  else GTRACE(101, "zekblob_%s (0x%lx, %s, %s) called", op, Ptr(h), Shown(a), Shown(b));
  return 0;
}

// Traces the outcome and hands rc back unchanged, so a public call can end in one "return
// Leave(...)". It takes the same texts as Enter so that both trace lines match.
int Leave(zekblob_t* h, const char* op, int rc, int texts, const char* a, const char* b) {
  if (texts == 0) GTRACE(100, "zekblob_%s (0x%lx) completed with rc=%d %s.", op, Ptr(h), rc, zekblobstr_error(rc));
  else if (texts == 1)
    GTRACE(100, "zekblob_%s (0x%lx, %s) completed with rc=%d %s.", op, Ptr(h), Shown(a), rc, zekblobstr_error(rc));
  else
    GTRACE(100, "zekblob_%s (0x%lx, %s, %s) completed with rc=%d %s.", op, Ptr(h), Shown(a), Shown(b), rc,
           zekblobstr_error(rc));
  return rc;
}

// Dereferences the handle at once, so it has to come after Enter has ruled out null.
int NeedMode(zekblob_t* h, const char* op, uint8_t mode) {
  if (h->mode == mode) return 0;
  GERROR(201, "Usage", "zekblob_%s (0x%lx, %s) requires %s mode, but ZEK Blob file %s was opened in %s mode.", op,
         Ptr(h), h->name, zekblobstr_mode(mode), h->name, zekblobstr_mode(h->mode));
  return zekblob_MODE_ERR;
}

}  // namespace gorrin

using namespace gorrin;

// ---- Memory and buffers ----

extern "C" int blobmem_alloc(const char* source, unsigned long line, void** out, uint64_t size, const char* purpose) {
  if (out == nullptr) return zekblob_PROGRAMMER_ERR;
  // calloc returns zeroed memory. A request for 0 bytes becomes 1, so that null can only mean
  // failure, and the SIZE_MAX test stops a 64-bit size from being cut short where size_t is
  // narrower.
  void* p = size <= SIZE_MAX ? std::calloc(1, size ? static_cast<size_t>(size) : 1) : nullptr;
  if (p == nullptr) {
    // errno is saved first because the calls made for logging may change it. The other error paths
    // in this file do the same.
    int e = errno;
    GERROR(200, "Memory", "Failed to allocated %.0f bytes for %s.  blobmem_alloc (..., %s, %.0f, %s) called from [%s,%lu].  %s.",
           Dbl(size), purpose, "outp", Dbl(size), purpose, source, line, strerror(e));
    *out = nullptr;
    return zekblob_MEMORY_ERR;
  }
  *out = p;
  return 0;
}

// Takes the address of the caller's pointer so it can clear it; a second call then reaches
// free(NULL), which does nothing.
extern "C" void blobmem_free(void** pointer) {
  if (pointer == nullptr) return;
  std::free(*pointer);
  *pointer = nullptr;
}

extern "C" void* blobpriv_memcpy(void* target, const void* source, uint64_t count) {
  // memcpy requires valid pointers even for a length of 0, so an empty copy skips it and may come
  // with null pointers.
  return count ? std::memcpy(target, source, static_cast<size_t>(count)) : target;
}

extern "C" char* blobpriv_strdup(const char* text) { return text ? strdup(text) : nullptr; }

extern "C" int blobbuffer_assign(zekblob_buffer_t* b, void* memory, uint64_t size, uint8_t owned) {
  if (b == nullptr) return zekblob_PROGRAMMER_ERR;
  b->size = size;
  b->owned = owned;
  b->start = static_cast<uint8_t*>(memory);
  // end points one past the last byte, so end - cp is the room left. With null memory all three
  // pointers are null and the room is 0, whatever size says.
  b->end = b->start ? b->start + size : nullptr;
  b->cp = b->start;
  return 0;
}

// Unlike blobmem_alloc this leaves the memory uninitialised. With owned set to 0, blobbuffer_free
// will not release it, and the caller has to free start.
extern "C" int blobbuffer_alloc(zekblob_buffer_t* b, uint64_t size, uint8_t owned, const char* purpose) {
  if (b == nullptr) return zekblob_PROGRAMMER_ERR;
  void* p = size <= SIZE_MAX ? std::malloc(size ? static_cast<size_t>(size) : 1) : nullptr;
  if (p == nullptr) {
    GERROR(200, "Memory", "Failed to allocate %.0f bytes for to be managed under an zekblob_buffer_t %s", Dbl(size),
           purpose);
    return zekblob_MEMORY_ERR;
  }
  return blobbuffer_assign(b, p, size, owned);
}

extern "C" void blobbuffer_free(zekblob_buffer_t* b) {
  if (b == nullptr) return;
  // Borrowed memory is left alone, but the struct is cleared either way, so nothing keeps pointing
  // at the old bytes.
  if (b->owned) std::free(b->start);
  *b = {};
}

// ---- Trace texts ----

namespace {
// Hands out eight 1024-byte texts per thread in turn. A returned text lasts until the eighth later
// call on that thread, so up to eight can appear in one log line. The 1024 given to snprintf in
// the callers has to match the size here.
char* Slot() {
  static thread_local char texts[8][1024];
  static thread_local unsigned turn = 0;
  return texts[turn++ % 8];
}
}  // namespace

extern "C" const char* blobstr_pointer(const void* p) {
  if (p == nullptr) return "NULL";
  char* s = Slot();
  std::snprintf(s, 1024, "0x%lx", Ptr(p));
  return s;
}

// Returns the argument itself or a literal, so it uses up no slot; the result lives only as long
// as the text passed in.
extern "C" const char* blobstr_string(const char* t) { return t == nullptr ? "NULL" : (*t == 0 ? "\"\"" : t); }

// Shows a node with at most its parent's name, which bounds the length however deep the tree is.
// The root prints bare, a child of the root as ./name and a grandchild as ./parent/name.
extern "C" const char* blobstr_node(const zekblob_node_t* n) {
  if (n == nullptr) return "[NULL node]";
  char* s = Slot();
  const char* type = zekblobstr_entry_type(n->entry.type);
  if (n->parent == nullptr) {
    std::snprintf(s, 1024, "[node=0x%lx, %s %s]", Ptr(n), n->entry.name, type);
  } else if (n->parent->parent == nullptr) {
    std::snprintf(s, 1024, "[node=0x%lx, ./%s %s]", Ptr(n), n->entry.name, type);
  } else {
    // True from the third level below the root. For a/b/c the node c prints as .../b/c, the ".."
    // joining the "./" of the format, while b prints as ./a/b.
    bool deeper = n->parent->parent->parent != nullptr;
    std::snprintf(s, 1024, "[node=0x%lx, %s./%s/%s %s]", Ptr(n), deeper ? ".." : "", n->parent->entry.name,
                  n->entry.name, type);
  }
  return s;
}

// Names a record by its flags: 5 gives "FINAL CONTENT" and 6 the illegal mix of CONTENT and TOC.
// Without the CONTENT bit the answer is a TOC text, even for flags of 0.
extern "C" const char* blobstr_ionode_type(uint32_t flags) {
  if (flags & ZEKBLOB_CONTENT) {
    if (flags & ZEKBLOB_TOC) return (flags & ZEKBLOB_FINAL) ? "FINAL CONTENT+TOC = illegal" : "CONTENT+TOC = illegal";
    return (flags & ZEKBLOB_FINAL) ? "FINAL CONTENT" : "CONTENT";
  }
  return (flags & ZEKBLOB_FINAL) ? "FINAL TOC" : "TOC";
}

extern "C" const char* blobstr_ionode(const zekblob_ionode_t* io) {
  if (io == nullptr) return "[NULL ionode]";
  char* s = Slot();
  std::snprintf(s, 1024, "[ionode %s %s %s ID=%lu->%lu]", blobstr_ionode_type(io->flags),
                zekblobstr_entry_type(io->entry.type), io->entry.name, static_cast<unsigned long>(io->id),
                static_cast<unsigned long>(io->parent_id));
  return s;
}

// ---- Codes ----

extern "C" const char* zekblobstr_error(int code) {
  // The case labels repeat the numbers of the zekblob_* macros in Gorrin.h, so a new code has to
  // be added in both places. Known codes return literals; an unknown one falls through to a
  // rotating slot that later calls overwrite.
  switch (code) {
    case 0: return "OK";
    case -1: return "ERR (Generic error)";
    case 1200: return "zekblob_EOF_WARNING (End of file)";
    case 1201: return "zekblob_OVERWRITE_WARNING (Extracted file exists)";
    case 1300: return "zekblob_HANDLE_ERR (Invalid ZEK Blob Handle)";
    case 1301: return "zekblob_OPEN_ERR (Cannot open file)";
    case 1302: return "zekblob_WRITE_ERR (Failed to write)";
    case 1303: return "zekblob_READ_ERR (Failed to read)";
    case 1304: return "zekblob_MEMORY_ERR (Insufficient memory)";
    case 1305: return "zekblob_MODE_ERR (File opened in wrong mode)";
    case 1306: return "zekblob_POP_ERR (Cannot pop any more directories)";
    case 1307: return "zekblob_DIR_ERR (Cannot use directory)";
    case 1308: return "zekblob_FILE_ERR (Cannot use file)";
    case 1309: return "zekblob_DATA_ERR (Cannot use data (struct _stat))";
    case 1310: return "zekblob_TRUNCATION_ERR (File is truncated)";
    case 1311: return "zekblob_SIGNATURE_ERR (Unrecognized signature)";
    case 1312: return "zekblob_VERSION_ERR (Library too old to read file)";
    case 1313: return "zekblob_CHANGE_ERR (File changed after being added)";
    case 1314: return "zekblob_CALL_SEQUENCE_ERR (_next called without _first)";
    case 1315: return "zekblob_NODE_SEQUENCE_ERR (Nodes out of sequence)";
    case 1316: return "zekblob_CREATION_ERR (Cannot create file/directory)";
    case 1317: return "zekblob_MISSING_ERROR (File not found in ZEK Blob)";
    case 1318: return "zekblob_VMT_ERROR (Invalid VMT specified)";
    case 1399: return "zekblob_PROGRAMMER_ERR (Programming bugs should be fixed!)";
    case 1400: return "zekblob_NOT_IMPLEMENTED_ERR (Function not implemented)";
    case 1500: return "zekblob_VMT_NOT_SUPPORTED_ERR (Function not suported by current VMT)";
    default: break;
  }
  char* s = Slot();
  std::snprintf(s, 1024, "<UNKNOWN ERROR %d>", code);
  return s;
}

// Takes any int because it also describes refused modes in error messages, such as the one
// blobhandle_new logs.
extern "C" const char* zekblobstr_mode(int mode) {
  if (mode == ZEKBLOB_MODE_READ) return "READ";
  if (mode == ZEKBLOB_MODE_WRITE) return "WRITE";
  char* s = Slot();
  std::snprintf(s, 1024, "<UNKNOWN MODE %d>", mode);
  return s;
}

extern "C" const char* zekblobstr_entry_type(long type) {
  if (type == ZEKBLOB_TYPE_DIR) return "DIR";
  if (type == ZEKBLOB_TYPE_FILE) return "FILE";
  char* s = Slot();
  std::snprintf(s, 1024, "<UNKNOWN FILE TYPE %ld>", type);
  return s;
}

// ---- Back ends ----

namespace {

int FileOpen(zekblob_t* h, void*, const char* name, char mode) {
  bool write = mode == ZEKBLOB_MODE_WRITE;
  // Only a regular file at the name, never waited on (a FIFO) nor written or
  // read through a link someone put there.
  int fd = write ? zek::OpenRegularFileForWriting(name, O_CREAT | O_TRUNC, 0666) : zek::OpenMediumFile(name);
  // On success the stream owns the descriptor, and fclose closes both. If fdopen fails the
  // descriptor is still ours, which is why the error branch closes it after saving errno.
  h->stream = fd < 0 ? nullptr : ::fdopen(fd, write ? "wb" : "rb");
  if (h->stream == nullptr) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    GERROR(200, "WriteOpen", "Failed fopen(%s, %s), for %s.  %s.", name, write ? "wb" : "rb",
           write ? "WRITE" : "READ", strerror(e));
    return zekblob_OPEN_ERR;
  }
  if (!write) {
    struct stat st {};
    // The size is noted only for a regular file opened for reading, the one case here where
    // st_size is the length of the blob.
    if (fstat(fileno(h->stream), &st) == 0 && S_ISREG(st.st_mode)) Priv(h)->blob_size = static_cast<uint64_t>(st.st_size);
  }
  return 0;
}

int FileClose(zekblob_t* h, void*) {
  // The stream is null when opening failed, and blobio_open calls the close operation in that case
  // too.
  if (h->stream != nullptr) std::fclose(h->stream);
  h->stream = nullptr;
  return 0;
}

// A blob written again replaces what an earlier write left, whole or cut short
// by a failure, instead of following it.
int FileWriteBegin(zekblob_t* h, void*, const char* name, uint64_t) {
  // exchange returns the old flag and sets it. The first write finds false and returns, since
  // FileOpen has just truncated the file; each later write goes on to empty it.
  if (!std::exchange(Priv(h)->write_begun, true)) return 0;
  // The flush comes first so that bytes still buffered from the earlier write reach the file
  // before it is cut to zero, not after. The seek puts the next write at offset 0; without it the
  // file would start with a gap.
  if (std::fflush(h->stream) != 0 || fseeko(h->stream, 0, SEEK_SET) != 0 || ftruncate(fileno(h->stream), 0) != 0) {
    int e = errno;
    GERROR(200, "WriteOpen", "Failed to empty %s before writing it again.  %s.", name, strerror(e));
    return zekblob_WRITE_ERR;
  }
  return 0;
}

int FileWrite(zekblob_t* h, void*, const void* bytes, uint64_t count) {
  size_t done = std::fwrite(bytes, 1, static_cast<size_t>(count), h->stream);
  // A short write counts as failure and is not resumed, so the file may then end in the middle of
  // a record.
  if (done != count) {
    int e = errno;
    GERROR(200, "Write", "Wrote only %d bytes of expected %.0f.  errno=%d %s.", static_cast<int>(done), Dbl(count), e,
           strerror(e));
    return zekblob_WRITE_ERR;
  }
  return 0;
}

// fwrite may only have filled the stream's buffer, so an error such as a full disk can first show
// up in this flush.
int FileWriteEnd(zekblob_t* h, void*) {
  if (std::fflush(h->stream) != 0) {
    int e = errno;
    GERROR(200, "Write", "Wrote only %d bytes of expected %.0f.  errno=%d %s.", 0, 0.0, e, strerror(e));
    return zekblob_WRITE_ERR;
  }
  return 0;
}

// Reads exactly count bytes or fails. Reaching the end gives the warning 1200, which is still
// non-zero, so callers testing rc stop. A short read has already moved the position and partly
// filled the buffer, unlike MemRead.
int FileRead(zekblob_t* h, void*, void* buffer, uint64_t count) {
  size_t done = std::fread(buffer, 1, static_cast<size_t>(count), h->stream);
  if (done == count) return 0;
  if (std::feof(h->stream)) {
    GTRACE(102, "0x%lx->%s EOF detected in file", Ptr(h), h->name);
    return zekblob_EOF_WARNING;
  }
  int e = errno;
  GERROR(200, "Read", "Read only %ld bytes of %.0f bytes expected.  errno=%d %s.", static_cast<long>(done), Dbl(count),
         e, strerror(e));
  return zekblob_READ_ERR;
}

int FilePosGet(zekblob_t* h, void*, uint64_t* pos) {
  off_t p = ftello(h->stream);
  if (p < 0) {
    int e = errno;
    GERROR(200, "Position", "ftell (0x%lx) failed.  errno=%d %s.", Ptr(h->stream), e, strerror(e));
    *pos = 0;
    return -1;
  }
  *pos = static_cast<uint64_t>(p);
  return 0;
}

// Positions above INT64_MAX are refused before the cast, which would turn them negative. Seeking
// past the end of a file succeeds, so a position that is too large shows up as end of file at the
// next read.
int FilePosSet(zekblob_t* h, void*, uint64_t pos) {
  if (pos > static_cast<uint64_t>(INT64_MAX) || fseeko(h->stream, static_cast<off_t>(pos), SEEK_SET) != 0) {
    int e = errno;
    GERROR(200, "Position", "fseek (0x%lx, %.0f, SEEK_SET) failed.  errno=%d %s.", Ptr(h->stream), Dbl(pos), e,
           strerror(e));
    return zekblob_READ_ERR;
  }
  return 0;
}

// Moves relative to the stream's logical position, so bytes already buffered but not yet read are
// accounted for. As in FilePosSet, running past the end is not noticed here.
int FilePosFwd(zekblob_t* h, void*, uint64_t count) {
  if (count > static_cast<uint64_t>(INT64_MAX) || fseeko(h->stream, static_cast<off_t>(count), SEEK_CUR) != 0) {
    int e = errno;
    GERROR(200, "Forward", "fseek (0x%lx, %lu, SEEK_CUR) failed.  errno=%d %s.", Ptr(h->stream),
           static_cast<unsigned long>(count), e, strerror(e));
    return zekblob_READ_ERR;
  }
  return 0;
}

// Rewinds to the first byte. In write mode start is still null at this point; MemWriteBegin
// supplies the buffer.
int MemOpen(zekblob_t* h, void*, const char*, char) {
  h->memory.cp = h->memory.start;
  return 0;
}

// The buffer gets exactly the size passed in and MemWrite never enlarges it, so size has to cover
// everything that will be written. zekblob_get_memory later reports this allocated size, not the
// number of bytes written.
int MemWriteBegin(zekblob_t* h, void*, const char* name, uint64_t size) {
  // A buffer of an earlier write is the caller's once retained; else it goes.
  if (!h->retained) blobbuffer_free(&h->memory);
  // After a retained write the old pointer is only dropped here, not freed, because the caller
  // owns it now. Clearing retained puts the new buffer back under the handle's care.
  h->memory = {};
  h->retained = 0;
  int rc = blobbuffer_alloc(&h->memory, size, 1, name);
  if (rc != 0) {
    GERROR(200, "Buffer", "Failed to allocate %ld bytes to assemble %s in memory.", static_cast<long>(size), name);
    return rc;
  }
  return 0;
}

int MemWrite(zekblob_t* h, void*, const void* bytes, uint64_t count) {
  // The length is compared with the room left instead of adding count to cp, since a huge count
  // could wrap the pointer sum around and pass.
  uint64_t room = static_cast<uint64_t>(h->memory.end - h->memory.cp);
  // All or nothing: in a 420-byte buffer with 400 bytes written, a 20-byte write fits exactly and
  // a 21-byte write is refused with nothing copied. A null start means that no write has begun.
  if (h->memory.start == nullptr || count > room) {
    uint64_t done = static_cast<uint64_t>(h->memory.cp - h->memory.start);
    GERROR(201, "MemoryWrite",
           "Writing an addition %.0f bytes to %s will cause an overrun.  Allocated %.0f bytes.  Actually wrote %.0f "
           "bytes so far.\n\tmemory.start = %8lu\n\tmemory.end   = %8lu\n\tmemory.cp    = %8lu\n\t             + %8.0f "
           "= %lu",
           Dbl(count), h->name, Dbl(h->memory.size), Dbl(done), Ptr(h->memory.start), Ptr(h->memory.end),
           Ptr(h->memory.cp), Dbl(count), static_cast<unsigned long>(Ptr(h->memory.cp) + count));
    return zekblob_MEMORY_ERR;
  }
  std::memcpy(h->memory.cp, bytes, static_cast<size_t>(count));
  h->memory.cp += count;
  return 0;
}

// Copies count bytes or none: with 10 bytes left, a read of 11 returns 1200 and leaves both the
// position and the target as they were.
int MemRead(zekblob_t* h, void*, void* buffer, uint64_t count) {
  uint64_t room = static_cast<uint64_t>(h->memory.end - h->memory.cp);
  if (count > room) {
    GTRACE(102, "0x%lx->%s EOF detected in memory (%lu + %.0f = %lu > %lu)", Ptr(h), h->name, Ptr(h->memory.cp),
           Dbl(count), static_cast<unsigned long>(Ptr(h->memory.cp) + count), Ptr(h->memory.end));
    return zekblob_EOF_WARNING;
  }
  std::memcpy(buffer, h->memory.cp, static_cast<size_t>(count));
  h->memory.cp += count;
  return 0;
}

int MemPosGet(zekblob_t* h, void*, uint64_t* pos) {
  *pos = static_cast<uint64_t>(h->memory.cp - h->memory.start);
  return 0;
}

int MemPosSet(zekblob_t* h, void*, uint64_t pos) {
  // pos may equal size, which is the position just after the last byte; the next non-empty read
  // then reports end of file. Unlike the file back end, anything beyond that is refused at once.
  if (pos > h->memory.size) {
    GERROR(200, "Position",
           "Position %.0f bytes from the start of the memory buffer will cause an overrun.\n\tmemory.end   = "
           "%8lu\n\tmemory.start = %8lu\n\t             + %.0f = %lu",
           Dbl(pos), Ptr(h->memory.end), Ptr(h->memory.start), Dbl(pos),
           static_cast<unsigned long>(Ptr(h->memory.start) + pos));
    return zekblob_TRUNCATION_ERR;
  }
  h->memory.cp = h->memory.start + pos;
  return 0;
}

int MemPosFwd(zekblob_t* h, void*, uint64_t count) {
  // Measured against the bytes left, so skipping 0 at the very end is accepted and a count read
  // from a blob cannot carry cp past end.
  if (count > static_cast<uint64_t>(h->memory.end - h->memory.cp)) {
    GERROR(200, "Forward",
           "Moving forward %.0f bytes from the current position of the memory buffer will cause an "
           "overrun.\n\tmemory.end   = %8lu\n\tmemory.start = %8lu\n\tmemory.cp    = %8lu\n\t             + %8.0f = %lu",
           Dbl(count), Ptr(h->memory.end), Ptr(h->memory.start), Ptr(h->memory.cp), Dbl(count),
           static_cast<unsigned long>(Ptr(h->memory.cp) + count));
    return zekblob_TRUNCATION_ERR;
  }
  h->memory.cp += count;
  return 0;
}

// Initialised by position, so the order has to follow the fields of ZEKBlobVMT. A null entry means
// that the back end needs no such step; files have no read_begin or read_end.
const ZEKBlobVMT kFileVmt = {"File I/O", FileOpen, FileClose,  FileWriteBegin, FileWrite,  FileWriteEnd,
                             nullptr,    FileRead, nullptr,    FilePosGet,     FilePosSet, FilePosFwd};
// There is no close operation because blobhandle_free releases the memory buffer itself, unless it
// was retained.
const ZEKBlobVMT kMemoryVmt = {"MemoryFile", MemOpen, nullptr,   MemWriteBegin, MemWrite,  nullptr,
                               nullptr,      MemRead, nullptr,   MemPosGet,     MemPosSet, MemPosFwd};

}  // namespace

extern "C" const ZEKBlobVMT* blobio_file_vmt(void) { return &kFileVmt; }

// Lets the kernel copy between the blob's file and fd without passing through user memory. It
// returns the number of bytes moved, which may be less than count or 0; the caller has to transfer
// the rest in another way.
uint64_t gorrin::FileBackEndCopy(zekblob_t* h, int fd, uint64_t count, bool into_blob) {
  // Comparing the function pointers ensures that the data really goes through h->stream. A
  // caller's table with its own read or write functions gets 0.
  if (h->vmt.write_data != FileWrite || h->vmt.read_data != FileRead || h->stream == nullptr || count == 0) return 0;
  // copy_file_range works on the descriptor and does not see stdio's buffer, so earlier output has
  // to be in the file before bytes are placed behind it.
  if (into_blob && std::fflush(h->stream) != 0) return 0;
  off_t at = ftello(h->stream);
  if (at < 0) return 0;
  // The blob side uses an explicit offset that the kernel advances, starting at the stream's
  // logical position, because the descriptor's own offset may be ahead from read buffering. The fd
  // side passes null and so uses and advances its own offset.
  off_t blob_at = at;
  uint64_t done = 0;
  while (done < count) {
    // Asks for at most 1 GiB per call, so a count of 2.5 GiB takes at least three rounds. The
    // kernel may copy less than asked, hence the loop on done.
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(count - done, 1u << 30));
    ssize_t n = into_blob ? copy_file_range(fd, nullptr, fileno(h->stream), &blob_at, chunk, 0)
                          : copy_file_range(fileno(h->stream), &blob_at, fd, nullptr, chunk, 0);
    // 0 means the source has ended, and a negative value that this copy is not possible, for
    // instance between certain file systems. Both stop the loop and keep what was already moved.
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  // The copy moved nothing in the stream's view, so the stream is set behind the copied bytes;
  // otherwise the next record would be read or written at the old position.
  if (fseeko(h->stream, at + static_cast<off_t>(done), SEEK_SET) != 0) return 0;
  return done;
}
extern "C" const ZEKBlobVMT* blobio_memory_vmt(void) { return &kMemoryVmt; }

extern "C" int blobio_position_get(zekblob_t* h, uint64_t* pos) {
  *pos = 0;
  // A missing callback is no error here: the result is 0 and the position reads as 0. The two
  // calls below answer 1500 instead, since they could not do their work.
  if (h->vmt.position_get == nullptr) return 0;
  return h->vmt.position_get(h, h->user, pos);
}

extern "C" int blobio_position_set(zekblob_t* h, uint64_t pos) {
  if (h->vmt.position_set == nullptr) {
    GERROR(200, "NotSupported", "Positioning not supported by %s VMT", h->vmt.name);
    return zekblob_VMT_NOT_SUPPORTED_ERR;
  }
  return h->vmt.position_set(h, h->user, pos);
}

extern "C" int blobio_position_fwd(zekblob_t* h, uint64_t count) {
  // There is no fallback that reads and discards bytes, so a table without position_fwd cannot
  // skip content through this call.
  if (h->vmt.position_fwd == nullptr) {
    GERROR(200, "NotSupported", "Positioning forward is not supported by %s VMT.", h->vmt.name);
    return zekblob_VMT_NOT_SUPPORTED_ERR;
  }
  return h->vmt.position_fwd(h, h->user, count);
}

// ---- The tree ----

extern "C" zekblob_node_t* blobtree_next_inorder(const zekblob_node_t* n) {
  if (n == nullptr) return nullptr;
  if (n->first_child != nullptr) return n->first_child;
  // The climb starts at the node itself, so its own sibling comes first, then that of the nearest
  // ancestor that has one. In a root with d (holding f) and z, the steps are root, d, f, z, null.
  // Starting inside a subtree, the walk goes on beyond that subtree.
  for (const zekblob_node_t* p = n; p != nullptr; p = p->parent)
    if (p->next != nullptr) return p->next;
  return nullptr;
}

namespace {
// The walks keep their own stack, so a deep tree from a blob cannot exhaust the
// call stack. `down` and `across` are the child and sibling links (exchanged for
// the "siblings" forms).
using Link = zekblob_node_t* zekblob_node_t::*;

// Visits a node, then what lies down from it, then what lies across. For a root holding a and c,
// with b inside a, the order is root, a, b, c. The across link is pushed first because the stack
// returns the last one pushed.
int Preorder(blobtree_fn fn, void* ctx, zekblob_node_t* first, Link down, Link across) {
  std::vector<zekblob_node_t*> todo;
  if (first != nullptr) todo.push_back(first);
  while (!todo.empty()) {
    zekblob_node_t* n = todo.back();
    todo.pop_back();
    // Both links are read before the callback runs, so the callback may change or free the node it
    // is given.
    zekblob_node_t* a = n->*across;
    zekblob_node_t* d = n->*down;
    if (int rc = fn(n, ctx)) return rc;
    if (a != nullptr) todo.push_back(a);
    if (d != nullptr) todo.push_back(d);
  }
  return 0;
}

// Each node goes through the stack twice: the false entry expands it, the true entry calls the
// callback. Pushing across, self, down makes them come off in reverse, so a root holding a and c,
// with b inside a, gives b, a, c, root.
int Postorder(blobtree_fn fn, void* ctx, zekblob_node_t* first, Link down, Link across) {
  std::vector<std::pair<zekblob_node_t*, bool>> todo;
  if (first != nullptr) todo.emplace_back(first, false);
  while (!todo.empty()) {
    auto [n, ready] = todo.back();
    todo.pop_back();
    if (ready) {
      // The node is not read after the callback, and its sibling was pushed earlier, so a callback
      // that frees its node does not disturb the walk.
      if (int rc = fn(n, ctx)) return rc;
      continue;
    }
    if (n->*across != nullptr) todo.emplace_back(n->*across, false);
    todo.emplace_back(n, true);
    if (n->*down != nullptr) todo.emplace_back(n->*down, false);
  }
  return 0;
}
}  // namespace

// The flags argument of this and the three walks below is accepted but ignored.
extern "C" int blobtree_preorder_contents(blobtree_fn fn, void* ctx, zekblob_node_t* first, uint32_t) {
  return Preorder(fn, ctx, first, &zekblob_node_t::first_child, &zekblob_node_t::next);
}
extern "C" int blobtree_postorder_contents(blobtree_fn fn, void* ctx, zekblob_node_t* first, uint32_t) {
  return Postorder(fn, ctx, first, &zekblob_node_t::first_child, &zekblob_node_t::next);
}
// With the links exchanged, the later siblings come before the children. For a root holding a and
// c, with b inside a, the order is root, a, c, b.
extern "C" int blobtree_preorder_siblings(blobtree_fn fn, void* ctx, zekblob_node_t* first, uint32_t) {
  return Preorder(fn, ctx, first, &zekblob_node_t::next, &zekblob_node_t::first_child);
}
// Here a node follows its later siblings and precedes its children: the tree used above gives
// root, c, a, b. Children therefore do not come before their folder, as they do in
// blobtree_postorder_contents.
extern "C" int blobtree_postorder_siblings(blobtree_fn fn, void* ctx, zekblob_node_t* first, uint32_t) {
  return Postorder(fn, ctx, first, &zekblob_node_t::next, &zekblob_node_t::first_child);
}

// Compares the entry's own name, not its path, and takes the first match in pre-order. With x/1
// and y/1 in the tree, searching for "1" finds x/1. Starting below the root also searches what
// follows that subtree.
extern "C" zekblob_node_t* blobtree_find_node_with_name(zekblob_node_t* first, const char* name) {
  for (zekblob_node_t* n = first; n != nullptr; n = blobtree_next_inorder(n)) {
    if (zekstr_equ(n->entry.name, name)) {
      GTRACE(102, "Found %s", blobstr_node(n));
      return n;
    }
  }
  tr_warning(__FILE__, __LINE__, 200, "Failed to find node with name %s", name ? name : "NULL");
  return nullptr;
}

// Appends at the tail, so children keep the order in which they were added. first_child and
// last_child are either both null or both set, which is why testing one is enough.
extern "C" void blobnode_add(zekblob_node_t* parent, zekblob_node_t* node) {
  node->parent = parent;
  node->next = nullptr;
  if (parent->last_child != nullptr) parent->last_child->next = node;
  else parent->first_child = node;
  parent->last_child = node;
}

extern "C" void blobnode_add_dir(zekblob_t* h, zekblob_node_t* parent, zekblob_node_t* node) {
  blobnode_add(parent, node);
  // Makes the new folder the current one for what is added next.
  h->current_dir = node;
}

// Flattens the tree while freeing it, so it needs neither recursion nor extra memory that could
// run out. For a root holding a and c, with b inside a, the chain after the root is a, c; at a it
// becomes b, c.
extern "C" void blobtree_free(zekblob_node_t* first) {
  zekblob_node_t* n = first;
  while (n != nullptr) {
    if (n->first_child != nullptr) {
      // Splice the children in front of the next sibling, then free this node.
      n->last_child->next = n->next;
      n->next = n->first_child;
      n->first_child = n->last_child = nullptr;
    }
    // The link has to be read before the node is freed, and after the splice that may have changed
    // it.
    zekblob_node_t* next = n->next;
    std::free(n->ref.fullpath);
    std::free(n);
    n = next;
  }
}

// ---- Handles ----

extern "C" int blobhandle_new(zekblob_t** out, const char* caller, const char* name, char mode, void* memory,
                              uint64_t memory_size, const ZEKBlobVMT* vmt, void* user) {
  *out = nullptr;
  // The table is checked before anything is allocated, so these early returns have nothing to
  // release and leave *out null.
  if (vmt == nullptr) {
    GERROR(200, "Parameters", "NULL VMT passed to %s (%s, ...)", caller, blobstr_string(name));
    return zekblob_PROGRAMMER_ERR;
  }
  if (vmt->name == nullptr || *vmt->name == 0) {
    GERROR(200, "Parameters", "Invalid VMT passed to %s (%s, %s, ...).  vmt.name must not be NULL or empty string.",
           caller, blobstr_string(name), zekblobstr_mode(mode));
    return zekblob_VMT_ERROR;
  }
  if (vmt->write_data == nullptr) {
    GERROR(200, "Parameters", "Invalid VMT passed to %s (%s, %s, ...).  vmt.write_data must not be NULL.", caller,
           blobstr_string(name), zekblobstr_mode(mode));
    return zekblob_VMT_ERROR;
  }
  if (vmt->read_data == nullptr) {
    GERROR(200, "Parameters", "Invalid VMT passed to %s (%s, %s, ...).  vmt.read_data must not be NULL.", caller,
           blobstr_string(name), zekblobstr_mode(mode));
    return zekblob_VMT_ERROR;
  }
  if (mode != ZEKBLOB_MODE_READ && mode != ZEKBLOB_MODE_WRITE) {
    GERROR(201, "Usage", "%s (%s, %s, ...) called with an unknown mode.", caller, blobstr_string(name),
           zekblobstr_mode(mode));
    return zekblob_MODE_ERR;
  }
  auto* h = static_cast<zekblob_t*>(std::calloc(1, sizeof(zekblob_t)));
  // The private part is a C++ object, so it needs new and delete, while the handle is plain zeroed
  // memory. Both are requested before the test; free and delete accept null, so one branch covers
  // either failure.
  auto* priv = new (std::nothrow) HandlePrivate;
  if (h == nullptr || priv == nullptr) {
    std::free(h);
    delete priv;
    GERROR(200, "Memory", "Failed to allocate a handle for %s.", blobstr_string(name));
    return zekblob_MEMORY_ERR;
  }
  h->priv = priv;
  h->name = blobpriv_strdup(name ? name : vmt->name);
  h->mode = static_cast<uint8_t>(mode);
  // A buffer given here is borrowed: owned is 0, so the handle never frees it, and the caller has
  // to keep it alive until the handle is closed.
  if (memory != nullptr) {
    h->memory_blob = 1;
    blobbuffer_assign(&h->memory, memory, memory_size, 0);
    priv->blob_size = memory_size;
  }
  // next_id starts at 0 from calloc, so the root always has ID 0 and the next node created from
  // this counter gets 1.
  h->root = NewNode(h->next_id++, "-ROOT-");
  if (h->name == nullptr || h->root == nullptr) {
    // The I/O table is not copied in yet, so its close entry is still null and blobhandle_free
    // calls no back end that was never opened.
    blobhandle_free(&h);
    GERROR(200, "Memory", "Failed to allocate a handle for %s.", blobstr_string(name));
    return zekblob_MEMORY_ERR;
  }
  std::memcpy(h->root->entry.name, "-ROOT-", 7);
  h->root->entry.type = ZEKBLOB_TYPE_DIR;
  blobdatetime_init_with_native(&h->root->entry.mtime, nullptr);
  h->root->entry.added = h->root->entry.mtime;
  // The size of a blob with an empty tree: 100 bytes of header plus the root's two closing
  // records, 100 + 2 * 160 = 420.
  h->estimated_size = ZEKBLOB_HEADER_SIZE + 2 * ZEKBLOB_NODE_SIZE;
  h->current_dir = h->root;
  h->user = user;
  // The table is copied, so the caller's struct may go away after the call. The string its name
  // field points to is not copied and has to outlast the handle.
  h->vmt = *vmt;
  *out = h;
  return 0;
}

extern "C" int blobio_open(zekblob_t* h) {
  int rc = 0;
  if (h->vmt.open != nullptr) rc = h->vmt.open(h, h->user, h->name, static_cast<char>(h->mode));
  // Each step runs only if the one before succeeded, and their order follows the container: the
  // table of contents comes right after the header. In write mode opening the back end is all
  // there is to do.
  if (rc == 0 && h->mode == ZEKBLOB_MODE_READ) {
    if (h->vmt.read_begin != nullptr) rc = h->vmt.read_begin(h, h->user, h->name);
    if (rc == 0) rc = blobiord_read_header(h);
    if (rc == 0) rc = blobiord_read_toc(h);
  }
  // The close operation also runs when open itself failed, so a back end has to cope with a
  // half-made state. Clearing the pointer keeps blobhandle_free from closing a second time.
  if (rc != 0 && h->vmt.close != nullptr) {
    h->vmt.close(h, h->user);
    h->vmt.close = nullptr;
  }
  return rc;
}

extern "C" void blobhandle_free(zekblob_t** hp) {
  if (hp == nullptr || *hp == nullptr) return;
  zekblob_t* h = *hp;
  // The back end is closed first, while the name, the private part and the buffers it may use
  // still exist.
  if (h->vmt.close != nullptr) h->vmt.close(h, h->user);
  blobbuffer_free(&h->io);
  // Retained memory stays allocated after the handle is gone; whoever called zekblob_retain_memory
  // has to free it.
  if (!h->retained) blobbuffer_free(&h->memory);
  blobtree_free(h->root);
  std::free(h->name);
  // Has to precede the memset, which wipes the pointer to the private part.
  delete Priv(h);
  std::memset(h, 0, sizeof *h);
  std::free(h);
  *hp = nullptr;
}

namespace {
int OpenWith(zekblob_t** out, const char* caller, const char* name, char mode, void* memory, uint64_t size,
             const ZEKBlobVMT* vmt, void* user) {
  zekblob_t* h = nullptr;
  int rc = blobhandle_new(&h, caller, name, mode, memory, size, vmt, user);
  if (rc == 0) rc = blobio_open(h);
  if (rc != 0) {
    // h is null if blobhandle_new failed, which blobhandle_free accepts. *out is set only on full
    // success, so a caller never receives a handle that did not open.
    blobhandle_free(&h);
    return rc;
  }
  *out = h;
  return 0;
}
}  // namespace

extern "C" int zekblob_open_file(zekblob_t** handle, const char* path, char mode) {
  if (handle == nullptr) {
    GERROR(201, "Handle", "Invalid handle passed to zekblob_open_file (NULL, %s, %s)", blobstr_string(path),
           zekblobstr_mode(mode));
    return zekblob_HANDLE_ERR;
  }
  *handle = nullptr;
  // Checked here because blobhandle_new would replace a null name with that of the back end and so
  // try to open a file called "File I/O".
  if (path == nullptr || *path == 0) {
    GERROR(201, "Usage", "zekblob_open_file (..., %s, %s) needs a path.", blobstr_string(path), zekblobstr_mode(mode));
    return zekblob_OPEN_ERR;
  }
  return OpenWith(handle, "zekblob_open_file", path, mode, nullptr, 0, &kFileVmt, nullptr);
}

extern "C" int zekblob_open_memory(zekblob_t** handle, void* buffer, uint64_t size) {
  if (handle == nullptr) {
    GERROR(201, "Handle", "Invalid handle passed to zekblob_open_memory (NULL, %s)", blobstr_pointer(buffer));
    return zekblob_HANDLE_ERR;
  }
  *handle = nullptr;
  // Without this test a non-null buffer of size 0 would select read mode and fail only later, at
  // the header.
  if (buffer != nullptr && size == 0) {
    GERROR(201, "MemorySize",
           "A memory buffer was specified (0x%lx) with no size.  Cannot open an ZEK Blob memory file in read mode "
           "without buffer size.",
           Ptr(buffer));
    return zekblob_MEMORY_ERR;
  }
  char mode = buffer != nullptr ? ZEKBLOB_MODE_READ : ZEKBLOB_MODE_WRITE;
  int rc = OpenWith(handle, "zekblob_open_memory", "MemoryFile", mode, buffer, size, &kMemoryVmt, nullptr);
  // blobhandle_new sets this flag only when it is given a buffer. In write mode there is none yet,
  // and without the flag zekblob_retain_memory would refuse the handle.
  if (rc == 0) (*handle)->memory_blob = 1;
  return rc;
}

extern "C" int zekblob_open_vmt(zekblob_t** handle, const char* name, char mode, const ZEKBlobVMT* vmt, void* user) {
  if (handle == nullptr) {
    GERROR(201, "Handle", "Invalid handle passed to zekblob_open_vmt (NULL, ...)");
    return zekblob_HANDLE_ERR;
  }
  *handle = nullptr;
  // The table's own name stands in for a missing one. A null table is not dereferenced here;
  // blobhandle_new refuses it with 1399.
  const char* n = name != nullptr ? name : (vmt != nullptr ? vmt->name : nullptr);
  return OpenWith(handle, "zekblob_open_vmt", n, mode, nullptr, 0, vmt, user);
}

extern "C" int zekblob_close(zekblob_t** handle) {
  // Closing nothing counts as success, so cleanup code may call this without testing, even twice
  // on the same variable.
  if (handle == nullptr || *handle == nullptr) {
    GTRACE(101, "zekblob_close (NULL)");
    return 0;
  }
  zekblob_t* h = *handle;
  GTRACE(101, "zekblob_close (0x%lx) called", Ptr(h));
  // Closing does not write the tree. Entries added without a zekblob_write are lost with this
  // warning, and the result is still 0.
  if (h->mode == ZEKBLOB_MODE_WRITE && !h->written)
    tr_warning(__FILE__, __LINE__, 200, "The ZEK Blob file %s was not flushed before closing.", h->name);
  blobhandle_free(handle);
  return 0;
}

extern "C" const char* zekblob_name(zekblob_t* h) {
  if (h == nullptr) {
    GERROR(201, "Usage", "zekblob_name (NULL,...) cannot be called with NULL zekblob_p parameter.");
    return nullptr;
  }
  // The text belongs to the handle and is freed when it is closed.
  return h->name;
}

extern "C" uint32_t zekblob_set_buffer_size(uint32_t size) {
  GTRACE(101, "zekblob_%s_buffer_size (%u) called", size == 0 ? "get" : "set", size);
  uint32_t before = blobio_Buffer_size;
  if (size == 0) return before;
  // A refused size and an accepted one both return the previous value, so a caller who must know
  // asks again with 0. After 65536, setting 100 returns 65536 and leaves it in force.
  if (size < 256) {
    GERROR(201, "SizeMatters",
           "Specified buffer size (%u) is smaller than the minimum recommended (%u).  Leaving current buffer size at "
           "%u bytes.",
           size, 256u, before);
    return before;
  }
  blobio_Buffer_size = size;
  return before;
}

extern "C" void zekblob_set_poll_callback(zekblob_poll_fn fn) {
  blob_poll_callback_function = fn;
  GTRACE(101, "ut_poll_callback_function is set to %lx", Ptr(reinterpret_cast<const void*>(fn)));
}

extern "C" int zekblob_get_estimated_size(zekblob_t* h, uint64_t* size) {
  if (int rc = Enter(h, "get_estimated_size")) return rc;
  if (size == nullptr) return zekblob_PROGRAMMER_ERR;
  *size = h->estimated_size;
  return 0;
}

extern "C" int zekblob_get_memory(zekblob_t* h, void** start, uint64_t* size) {
  if (int rc = Enter(h, "get_memory")) return rc;
  // The memory still belongs to the handle: the next write or the close frees an owned buffer
  // unless it is retained. Before the first zekblob_write of a memory blob the start is null.
  if (start != nullptr) *start = h->memory.start;
  if (size != nullptr) *size = h->memory.size;
  return 0;
}

extern "C" int zekblob_retain_memory(zekblob_t* h, void** start, uint64_t* size) {
  if (int rc = Enter(h, "retain_memory")) return rc;
  // Refuses only a write-mode handle without a memory back end; a read-mode handle passes.
  if (h->mode == ZEKBLOB_MODE_WRITE && !h->memory_blob) {
    GERROR(200, "Mode",
           "Cannot retain memory for a file unless it is a Memory File in %s mode.  This ZEK Blob file %s is a %s "
           "file in %s mode.",
           "WRITE", h->name, h->memory_blob ? "Memory" : "Native", zekblobstr_mode(h->mode));
    return Leave(h, "retain_memory", zekblob_MODE_ERR);
  }
  // From here on neither closing nor a new write frees the buffer. The mark covers this one
  // buffer, since the next write clears it and allocates another.
  h->retained = 1;
  if (start != nullptr) *start = h->memory.start;
  if (size != nullptr) *size = h->memory.size;
  return Leave(h, "retain_memory", 0);
}

extern "C" int zekblob_free_memory(zekblob_t* h) {
  if (int rc = Enter(h, "free_memory")) return rc;
  // Releases an owned buffer even if it was retained, so pointers obtained earlier become invalid.
  // A buffer the caller supplied for reading is not owned and stays.
  if (h->memory.owned) blobbuffer_free(&h->memory);
  h->retained = 0;
  return Leave(h, "free_memory", 0);
}

// The ID is read from the node that the reference belongs to, so only references handed out by the
// kit may be passed, not copies of the struct. The root also has ID 0, the same answer as for
// null.
extern "C" uint32_t zekblob_get_node_id(const zekblob_entry_ref_t* ref) { return ref ? NodeOf(ref)->id : 0; }
