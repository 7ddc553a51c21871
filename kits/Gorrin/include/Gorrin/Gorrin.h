#pragma once
/* The blob archive kit: packs a tree of folders and files into one container (a
 * "blob") kept in a file, in memory or behind a caller's I/O table, and unpacks it.
 *
 * Container: a 100-byte header, one 160-byte node record per folder and file in
 * pre-order flagged TOC, the root's record (FINAL|TOC), the same records again
 * flagged CONTENT (a file's record followed by its bytes), the root's record
 * (FINAL|CONTENT). Little-endian throughout; blobs of versions 1 and 2 are read.
 *
 * Results: 0 for success, the zekblob_* codes below otherwise (12xx are warnings).
 * Extraction never writes outside its destination: unsafe entry names, links in
 * the destination and over-long paths are refused (see zekblob_extract_dir).
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#if defined(GORRIN_BUILD)
#define GORRIN_API __attribute__((visibility("default")))
#else
#define GORRIN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes ---- */
#define zekblob_OK 0
#define zekblob_ERR (-1)
#define zekblob_EOF_WARNING 1200
#define zekblob_OVERWRITE_WARNING 1201
#define zekblob_HANDLE_ERR 1300
#define zekblob_OPEN_ERR 1301
#define zekblob_WRITE_ERR 1302
#define zekblob_READ_ERR 1303
#define zekblob_MEMORY_ERR 1304
#define zekblob_MODE_ERR 1305
#define zekblob_POP_ERR 1306
#define zekblob_DIR_ERR 1307
#define zekblob_FILE_ERR 1308
#define zekblob_DATA_ERR 1309
#define zekblob_TRUNCATION_ERR 1310
#define zekblob_SIGNATURE_ERR 1311
#define zekblob_VERSION_ERR 1312
#define zekblob_CHANGE_ERR 1313
#define zekblob_CALL_SEQUENCE_ERR 1314
#define zekblob_NODE_SEQUENCE_ERR 1315
#define zekblob_CREATION_ERR 1316
#define zekblob_MISSING_ERROR 1317
#define zekblob_VMT_ERROR 1318
#define zekblob_PROGRAMMER_ERR 1399
#define zekblob_NOT_IMPLEMENTED_ERR 1400
#define zekblob_VMT_NOT_SUPPORTED_ERR 1500

/* ---- Container constants ---- */
#define ZEKBLOB_VERSION 2u
#define ZEKBLOB_HEADER_SIZE 100u
#define ZEKBLOB_NODE_SIZE 160u
#define ZEKBLOB_NAME_MAX 63
/* Longest full path the kit adds, keeps or extracts to (longer ones fail). */
#define ZEKBLOB_PATH_MAX 255
#define ZEKBLOB_FINAL 1u
#define ZEKBLOB_TOC 2u
#define ZEKBLOB_CONTENT 4u
#define ZEKBLOB_TYPE_DIR 68 /* 'D' */
#define ZEKBLOB_TYPE_FILE 70 /* 'F' */
#define ZEKBLOB_MODE_READ 'R'
#define ZEKBLOB_MODE_WRITE 'W'
#define ZEKBLOB_SIGNATURE "ZEK B.L.O.B. File!  Packed tree of files and folders, format 1998 - Now"
#define ZEKBLOB_NODE_SIGNATURE "ZEK B.L.O.B. Entry"

/* ---- Date/time value (local time) ----
 * date: year * 10000 + month * 100 + day
 * time: zone * 10000000 + flags * 1000000 + hour * 10000 + minute * 100 + second
 * zone: distance of local standard time from UTC in tenths of an hour (unsigned);
 * flags: 4 when east of UTC, plus 1 under daylight saving time. */
typedef struct zekblob_date_time_t {
  uint32_t date;
  uint32_t time;
} zekblob_date_time_t;

/* The description of one folder or file (the container's 96-byte entry record,
 * in host order in memory). */
typedef struct zekblob_entry_t {
  char name[64];
  int32_t type; /* ZEKBLOB_TYPE_DIR or ZEKBLOB_TYPE_FILE */
  uint32_t mode;
  int64_t size;
  zekblob_date_time_t mtime;
  zekblob_date_time_t added;
} zekblob_entry_t;

/* What the public operations hand out for an entry: its description and full path. */
typedef struct zekblob_entry_ref_t {
  zekblob_entry_t* entry;
  char* fullpath;
} zekblob_entry_ref_t;

typedef struct zekblob_node_t zekblob_node_t;
struct zekblob_node_t {
  uint32_t id;
  zekblob_entry_ref_t ref; /* entry pointer (to `entry` below) and full path (owned) */
  uint32_t reserved[2];
  zekblob_node_t* parent;
  zekblob_node_t* self;
  zekblob_entry_t entry;
  zekblob_node_t* next;
  zekblob_node_t* first_child;
  zekblob_node_t* last_child;
  uint64_t content_pos; /* read mode: position of its CONTENT record */
};

typedef struct zekblob_buffer_t {
  uint64_t size;
  uint8_t owned; /* the kit frees the memory */
  uint8_t* start;
  uint8_t* end;
  uint8_t* cp;
} zekblob_buffer_t;

typedef struct zekblob_s zekblob_t;

/* A back end. Every operation gets the handle and the user data first and answers
 * a result code; name, write_data and read_data are required. */
typedef struct ZEKBlobVMT {
  const char* name;
  int (*open)(zekblob_t* h, void* user, const char* blob_name, char mode);
  int (*close)(zekblob_t* h, void* user);
  int (*write_begin)(zekblob_t* h, void* user, const char* blob_name, uint64_t estimated_size);
  int (*write_data)(zekblob_t* h, void* user, const void* bytes, uint64_t count);
  int (*write_end)(zekblob_t* h, void* user);
  int (*read_begin)(zekblob_t* h, void* user, const char* blob_name);
  int (*read_data)(zekblob_t* h, void* user, void* buffer, uint64_t count);
  int (*read_end)(zekblob_t* h, void* user);
  int (*position_get)(zekblob_t* h, void* user, uint64_t* position);
  int (*position_set)(zekblob_t* h, void* user, uint64_t position);
  int (*position_fwd)(zekblob_t* h, void* user, uint64_t count);
} ZEKBlobVMT;

/* One open blob; used by one thread at a time. */
struct zekblob_s {
  char* name;
  uint32_t version;
  uint64_t node_size;
  FILE* stream;
  zekblob_buffer_t io;
  zekblob_buffer_t memory;
  uint8_t mode;
  uint8_t retained;
  uint8_t overwrite;
  uint8_t written;
  uint8_t memory_blob;
  uint64_t estimated_size;
  uint64_t bytes_moved;
  uint32_t entries;
  uint32_t next_id;
  uint64_t content_pos;
  ZEKBlobVMT vmt;
  void* user;
  zekblob_node_t* root;
  zekblob_node_t* current_dir;
  zekblob_node_t* curp;
  void* priv; /* the kit's own bookkeeping */
};

/* ---- Process-wide settings ---- */
GORRIN_API extern uint32_t blobio_Buffer_size; /* I/O buffer per handle, 65536 */
typedef void (*zekblob_poll_fn)(void);
GORRIN_API extern zekblob_poll_fn blob_poll_callback_function; /* after each record */

/* ---- Date/time ---- */
GORRIN_API int blobdatetime_init_with_native(zekblob_date_time_t* value, const time_t* nativep);
GORRIN_API int blobdatetime_get_components(const zekblob_date_time_t* value, struct tm* pieces);
GORRIN_API int blobdatetime_get_zone_daylight(const zekblob_date_time_t* value, float* zone_hours,
                                              uint8_t* daylight);
GORRIN_API int blobdatetime_convert_to_native(const zekblob_date_time_t* value, time_t* nativep);
/* Display text in one of four per-thread buffers used in turn. */
GORRIN_API const char* zekblobstr_date_time(const zekblob_date_time_t* value);

/* ---- Handles ---- */
GORRIN_API int zekblob_open_file(zekblob_t** handle, const char* path, char mode);
/* No buffer: write mode, assembled in memory; a buffer: read mode over it (not owned). */
GORRIN_API int zekblob_open_memory(zekblob_t** handle, void* buffer, uint64_t size);
GORRIN_API int zekblob_open_vmt(zekblob_t** handle, const char* name, char mode, const ZEKBlobVMT* vmt,
                                void* user);
GORRIN_API int zekblob_close(zekblob_t** handle);
GORRIN_API const char* zekblob_name(zekblob_t* handle);
/* 0 only asks; below 256 refused. Returns the size in force before. */
GORRIN_API uint32_t zekblob_set_buffer_size(uint32_t size);
GORRIN_API void zekblob_set_poll_callback(zekblob_poll_fn fn);
GORRIN_API int zekblob_get_estimated_size(zekblob_t* handle, uint64_t* size);
GORRIN_API int zekblob_get_memory(zekblob_t* handle, void** start, uint64_t* size);
GORRIN_API int zekblob_retain_memory(zekblob_t* handle, void** start, uint64_t* size);
GORRIN_API int zekblob_free_memory(zekblob_t* handle);
/* The node ID of an entry reference (0 for null). */
GORRIN_API uint32_t zekblob_get_node_id(const zekblob_entry_ref_t* ref);
GORRIN_API const char* zekblobstr_error(int code);
GORRIN_API const char* zekblobstr_mode(int mode);
GORRIN_API const char* zekblobstr_entry_type(long type);

/* ---- Writer (write mode) ---- */
GORRIN_API int zekblob_push_dir(zekblob_t* handle, zekblob_entry_ref_t** out, const char* path,
                                const struct stat* st);
GORRIN_API int zekblob_pop_dir(zekblob_t* handle, zekblob_entry_ref_t** out);
GORRIN_API int zekblob_add_file(zekblob_t* handle, zekblob_entry_ref_t** out, const char* path,
                                const struct stat* st);
/* Everything below the folder (links and special files skipped with a warning);
 * with include set, the folder itself too. */
GORRIN_API int zekblob_add_dir(zekblob_t* handle, zekblob_entry_ref_t** out, const char* path,
                               uint8_t include);
GORRIN_API int zekblob_write(zekblob_t* handle);

/* ---- Reader (read mode) ---- */
GORRIN_API int zekblob_first_entry(zekblob_t* handle, zekblob_entry_ref_t** out);
GORRIN_API int zekblob_next_entry(zekblob_t* handle, zekblob_entry_ref_t** out);
GORRIN_API int zekblob_current_entry(zekblob_t* handle, zekblob_entry_ref_t** out);
/* Every name of the tree is checked first (empty, ".", "..", '/', '\\' or a control
 * byte: 1316, nothing written); folders and files are made beneath the
 * destination without following links. */
GORRIN_API int zekblob_extract_dir(zekblob_t* handle, uint8_t overwrite, const char* destination);
GORRIN_API int zekblob_extract_file(zekblob_t* handle, uint8_t overwrite, zekblob_entry_ref_t** out,
                                    const char* name, const char* destination);
GORRIN_API int zekblob_extract_current_entry(zekblob_t* handle, uint8_t overwrite, zekblob_entry_ref_t** out,
                                             const char* destination);
/* *buffer must hold the entry's size. */
GORRIN_API int zekblob_extract_current_entry_to_buffer(zekblob_t* handle, zekblob_entry_ref_t** out,
                                                       void** buffer);

#ifdef __cplusplus
}
#endif
