#pragma once
// Shared by the kit's sources: trace shorthands, byte order, the handle's own
// bookkeeping.
#include <Gorrin/GorrinInternal.h>

#include <druvelle/druvelle.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>

#define GTRACE(level, ...) tr_trace(__FILE__, __LINE__, (level), __VA_ARGS__)
#define GERROR(level, tag, ...) tr_error(__FILE__, __LINE__, (level), (tag), "Gorrin", __VA_ARGS__)
#define GWARN(...) tr_warning(__FILE__, __LINE__, 200, __VA_ARGS__)

namespace gorrin {

inline unsigned long Ptr(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }
inline double Dbl(uint64_t v) { return static_cast<double>(v); }

inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The 96-byte entry record to and from bytes (version-2 layout).
void EncodeEntry(uint8_t* out, const zekblob_entry_t& e);
void DecodeEntry(const uint8_t* in, zekblob_entry_t* e);

// What a handle keeps beside the fields callers see.
struct HandlePrivate {
  // Write mode: "<parent id>/<stored name>" of every entry, so two names that
  // agree in their stored bytes cannot share a folder.
  std::unordered_set<std::string> names;
  // Write mode: a write has begun before, whether or not it succeeded.
  bool write_begun = false;
  // Read mode: total bytes the back end holds (0 unknown).
  uint64_t blob_size = 0;
  uint32_t last_id = 0;
  // Read mode: the folder (device, inode) whose leftovers single-entry
  // extractions last swept, so extracting entry after entry into one folder
  // lists it once.
  std::pair<uint64_t, uint64_t> swept{0, 0};
};
inline HandlePrivate* Priv(zekblob_t* h) { return static_cast<HandlePrivate*>(h->priv); }

// The usage check and entry trace every public operation shares; 0 or 1300.
int Enter(zekblob_t* h, const char* op, int texts = 0, const char* a = nullptr, const char* b = nullptr);
int Leave(zekblob_t* h, const char* op, int rc, int texts = 0, const char* a = nullptr, const char* b = nullptr);
int NeedMode(zekblob_t* h, const char* op, uint8_t mode);

// True for a name a folder may safely hold: not empty, ".", "..", and free of
// '/', '\\' and control bytes.
bool SafeName(const char* name);
// Longest prefix of at most 63 bytes that ends on a UTF-8 character boundary.
size_t StoredNameLength(const char* name);

zekblob_node_t* NewNode(uint32_t id, const char* fullpath);

// Over the built-in file back end, moves up to `count` bytes between the blob's
// file and `fd` inside the kernel (from `fd` into the blob when `into_blob`),
// keeping the stream's position; the bytes moved (fewer when the kernel cannot,
// the caller goes on with the ordinary path).
uint64_t FileBackEndCopy(zekblob_t* h, int fd, uint64_t count, bool into_blob);
inline zekblob_node_t* NodeOf(const zekblob_entry_ref_t* ref) {
  return reinterpret_cast<zekblob_node_t*>(reinterpret_cast<uintptr_t>(ref) - offsetof(zekblob_node_t, ref));
}
inline zekblob_entry_ref_t* RefOf(zekblob_node_t* n) { return n ? &n->ref : nullptr; }

}  // namespace gorrin
