/*
 * Declares the layer beneath the public blob calls, in the order a handle uses it. blobhandle_new
 * builds a handle with a root node, blobio_open connects it to its back end and, in read mode,
 * loads the header and the table of contents, and blobhandle_free undoes both. In between, the
 * writer and reader calls work on one shared tree of nodes, and bytes pass through the handle's
 * I/O table, so the same code serves files, memory and callers' own back ends. Results are the
 * zekblob_* codes of the public header.
 */
#pragma once
/* The blob kit's inner operations, exported for tools and tests that work below
 * the public calls. Callers normally need only <Gorrin/Gorrin.h>. */
#include <Gorrin/Gorrin.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A node record as read (host order; version-1 records already widened). */
typedef struct zekblob_ionode_t {
  char signature[20];
  uint32_t version;
  /* A combination of ZEKBLOB_FINAL, ZEKBLOB_TOC and ZEKBLOB_CONTENT. For example 3 (FINAL|TOC)
     marks the root's record that ends the table of contents, and 5 (FINAL|CONTENT) the one that
     ends the blob. */
  uint32_t flags;
  uint32_t id;
  uint32_t parent_id;
  /* The fields above take 20 + 4 * 4 = 36 bytes in a version-2 record, so the entry starts at byte
     36 and its size field, 72 bytes further on, at byte 108. */
  zekblob_entry_t entry;
} zekblob_ionode_t;

/* ---- Memory, buffers, trace texts ---- */
GORRIN_API int blobmem_alloc(const char* source, unsigned long line, void** out, uint64_t size, const char* purpose);
GORRIN_API void blobmem_free(void** pointer);
GORRIN_API void* blobpriv_memcpy(void* target, const void* source, uint64_t count);
GORRIN_API char* blobpriv_strdup(const char* text);
GORRIN_API int blobbuffer_alloc(zekblob_buffer_t* buffer, uint64_t size, uint8_t owned, const char* purpose);
/* Overwrites whatever the buffer held without freeing it, so an owned buffer has to go through
   blobbuffer_free first. */
GORRIN_API int blobbuffer_assign(zekblob_buffer_t* buffer, void* memory, uint64_t size, uint8_t owned);
GORRIN_API void blobbuffer_free(zekblob_buffer_t* buffer);
/* Trace texts live in per-thread rotating buffers. */
GORRIN_API const char* blobstr_pointer(const void* pointer);
GORRIN_API const char* blobstr_string(const char* text);
GORRIN_API const char* blobstr_node(const zekblob_node_t* node);
GORRIN_API const char* blobstr_ionode(const zekblob_ionode_t* ionode);
GORRIN_API const char* blobstr_ionode_type(uint32_t flags);

/* ---- Handles and the tree ---- */
GORRIN_API int blobhandle_new(zekblob_t** out, const char* caller, const char* name, char mode, void* memory,
                              uint64_t memory_size, const ZEKBlobVMT* vmt, void* user);
/* Needs a handle fresh from blobhandle_new. On failure the handle still exists and has to be
   released with blobhandle_free. */
GORRIN_API int blobio_open(zekblob_t* handle);
GORRIN_API void blobhandle_free(zekblob_t** handle);
/* Returning 0 continues the walk; any other value stops it at once and becomes the result of the
   walk. */
typedef int (*blobtree_fn)(zekblob_node_t* node, void* context);
/* Despite the name this is pre-order: a folder comes before its children, and null marks the end. */
GORRIN_API zekblob_node_t* blobtree_next_inorder(const zekblob_node_t* node);
GORRIN_API int blobtree_preorder_contents(blobtree_fn fn, void* context, zekblob_node_t* first, uint32_t flags);
GORRIN_API int blobtree_postorder_contents(blobtree_fn fn, void* context, zekblob_node_t* first, uint32_t flags);
GORRIN_API int blobtree_preorder_siblings(blobtree_fn fn, void* context, zekblob_node_t* first, uint32_t flags);
GORRIN_API int blobtree_postorder_siblings(blobtree_fn fn, void* context, zekblob_node_t* first, uint32_t flags);
GORRIN_API zekblob_node_t* blobtree_find_node_with_name(zekblob_node_t* first, const char* name);
/* Links the node itself, not a copy, so from then on blobtree_free on the tree releases it. */
GORRIN_API void blobnode_add(zekblob_node_t* parent, zekblob_node_t* node);
GORRIN_API void blobnode_add_dir(zekblob_t* handle, zekblob_node_t* parent, zekblob_node_t* node);
/* Frees the given node, everything beneath it and also its later siblings with their subtrees.
   Node memory and the full paths go; no pointer in the parent is adjusted. */
GORRIN_API void blobtree_free(zekblob_node_t* first);
/* Positioning through the I/O table (1500 when the table cannot). */
GORRIN_API int blobio_position_get(zekblob_t* handle, uint64_t* position);
GORRIN_API int blobio_position_set(zekblob_t* handle, uint64_t position);
GORRIN_API int blobio_position_fwd(zekblob_t* handle, uint64_t count);
/* The two built-in back ends. */
GORRIN_API const ZEKBlobVMT* blobio_file_vmt(void);
GORRIN_API const ZEKBlobVMT* blobio_memory_vmt(void);

/* ---- Writer ---- */
GORRIN_API int blobdata_init(zekblob_entry_t* entry, const char* fullpath, const struct stat* st, int32_t type);
GORRIN_API int blobhandle_push_dir(zekblob_t* handle, zekblob_node_t** out, const char* path, const struct stat* st);
GORRIN_API int blobhandle_add_file(zekblob_t* handle, zekblob_node_t** out, const char* path,
                                   const struct stat* st);
GORRIN_API int blobhandle_pop_dir(zekblob_t* handle, zekblob_node_t** out);
GORRIN_API int blobhandle_add_dir(zekblob_t* handle, const char* path);
GORRIN_API int blobio_write(zekblob_t* handle);
GORRIN_API int blobiorw_write_header(zekblob_t* handle);
GORRIN_API int blobiorw_write_bytes(zekblob_t* handle, const void* bytes, uint64_t count);
GORRIN_API int blobiorw_write_node(zekblob_t* handle, zekblob_node_t* node, uint32_t flags);
GORRIN_API int blobiorw_write_content(zekblob_t* handle, zekblob_node_t* node);

/* ---- Reader ---- */
GORRIN_API int blobiord_read_header(zekblob_t* handle);
GORRIN_API int blobiord_read_bytes(zekblob_t* handle, void* buffer, uint64_t count);
GORRIN_API int blobiord_read_node(zekblob_t* handle, zekblob_ionode_t* ionode);
GORRIN_API int blobiord_read_toc(zekblob_t* handle);
GORRIN_API int blobhandle_add_ionode(zekblob_t* handle, const zekblob_ionode_t* ionode);
GORRIN_API int blobiord_position_to_content(zekblob_t* handle, zekblob_node_t* node);
/* Writes the node's bytes (the position at its first byte) to the open descriptor. */
GORRIN_API int blobiord_extract_contents(zekblob_t* handle, zekblob_node_t* node, int fd, const char* target);
/* Extracts one node to `leaf` beneath the open folder `dirfd`, following no link. */
GORRIN_API int blobiord_extract_file_node(zekblob_t* handle, zekblob_node_t* node, int dirfd, const char* leaf,
                                          const char* target);
GORRIN_API int blobiord_extract_node(zekblob_t* handle, zekblob_node_t* node, int dirfd, const char* leaf,
                                     const char* target);
GORRIN_API int blobiord_extract_all_contents(zekblob_t* handle, const char* destination);
GORRIN_API int blobiord_extract_node_politely(zekblob_t* handle, zekblob_node_t* node, const char* destination);
GORRIN_API int blobiord_extract_contents_to_buffer(zekblob_t* handle, zekblob_node_t* node, void* buffer);

#ifdef __cplusplus
}
#endif
