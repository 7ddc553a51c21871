#pragma once
/* The common kit of the kits: tracing, configuration groups, strings, paths,
 * dates, result objects, quick timers and (inert) pools.
 *
 * Tracing. Errors and warnings always go to stderr, one line each:
 *   "<source>:<line> ERROR <level> [<tag>] <module>: <text>"
 *   "<source>:<line> WARNING <level>: <text>"
 * Trace lines (tr_trace, tr_mem) are written only when ZEK_KIT_TRACE_LEVEL names a
 * level and ZEK_KIT_TRACE_FILE a plain file name: lines of that level or below go
 * to <per-user temporary folder>/kits/<file> (folder 0700, file 0600).
 *
 * Configuration: see <cfstore/cfstore.h> for the files and their syntax. Domain 0
 * is a group's base file, 1 (cf_SITE_DOMAIN) its site file, 2 its per-host file;
 * cf_get and cf_read_entire_file at domain d see the levels up to d merged, the
 * higher level hiding a variable of the lower; cf_get_from_domain and cf_set read
 * and write exactly one level.
 *
 * Dates: the group "druvelle" holds DATE_FORMAT (MDY, DMY or YMD, or the codes
 * 0, 1, 2; default MDY) and DATE_SEPARATOR (one character, default "/").
 */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZEK_PRINTF(f, a) __attribute__((format(printf, f, a)))

/* ---- Tracing ---- */
void tr_trace(const char* source, int line, int level, const char* format, ...) ZEK_PRINTF(4, 5);
void tr_warning(const char* source, int line, int level, const char* format, ...) ZEK_PRINTF(4, 5);
void tr_error(const char* source, int line, int level, const char* tag, const char* module, const char* format, ...)
    ZEK_PRINTF(6, 7);
/* Hex dump of `length` bytes as trace lines; `kind` is 301 (bytes). */
void tr_mem(const char* source, int line, int level, const void* address, int length, int kind, const char* label);
/* Non-zero when a trace line of `level` would be written. */
int tr_is_traced(int level);

/* The trace level in force (-2 before the settings were read); lets a trace
 * below the level cost a load and a compare at the call. */
extern int tr_level_in_force;
static inline int tr_may_trace(int level) {
  int l = __atomic_load_n(&tr_level_in_force, __ATOMIC_RELAXED);
  return l == -2 || level <= l;
}
#define tr_trace(source, line, level, ...) \
  (tr_may_trace(level) ? (tr_trace)((source), (line), (level), __VA_ARGS__) : (void)0)

/* ---- Configuration ---- */
#define cf_BASE_DOMAIN 0
#define cf_SITE_DOMAIN 1
#define cf_HOST_DOMAIN 2
#define cf_INST_PRIV 2
#define cf_MAX_VALUES 1000
#define cf_TYPE_STRING 1
#define cf_TYPE_INTEGER 2
#define cf_TYPE_YESNO 5
/* Results: 0 found / done, 1 not found, -1 error (not initialised, bad argument,
 * more than cf_MAX_VALUES values, a value that does not fit). */
typedef struct cf_table cf_table;

int cf_init(void);
void cf_term(void);
int cf_is_init(void);
/* Fills values[0..count-1] with new texts (free with cf_free or free). */
int cf_get(int domain, const char* group, const char* variable, int* type, int* count, char** values);
int cf_free(char** values, int count);
/* kind cf_TYPE_INTEGER: *(int32_t*)value; cf_TYPE_YESNO: *(int32_t*)value 1/0
 * (YES, Y, TRUE, ON, 1 / NO, N, FALSE, OFF, 0). A miss leaves the value. */
int cf_get_simple(int domain, const char* group, const char* variable, int* type, void* value, int kind,
                  int reserved);
/* The first value into buffer (size bytes); default when absent (result 1). */
int cf_get_string(int domain, const char* group, const char* variable, int* type, char* buffer, int size,
                  const char* default_value);
int cf_read_entire_file(int domain, const char* group, cf_table** table);
void cf_free_table(cf_table* table);
int cf_get_from_table(const cf_table* table, int domain, const char* group, const char* variable, int* type,
                      int* count, char** values);
/* Whether any variable of the table (any level) holds `text` as a whole value,
 * letter case ignored; the first such variable's name goes to name (size bytes). */
int cf_find_string_value_in_table(const cf_table* table, const char* text, char* found, char* name, int size);
/* New names ("SITE.<name>", "SYS.<name>", "HOST.<name>") of the variables holding
 * `text` as a whole value or as the host part of a "host:tag" value (letter case
 * ignored), site level first. *array is malloc'd (free each text and the array);
 * null with count 0 when none. */
int cf_get_string_list_for_string_value_from_table(const cf_table* table, const char* text, char*** array,
                                                   int* count);
int cf_get_from_domain(int domain, const char* group, const char* variable, int* type, int* count,
                       char** values);
int cf_set(int domain, const char* group, const char* variable, int mode, int count, char** values);

/* ---- Strings (bound: most characters kept, the target holds bound + 1) ---- */
char* zekstr_cpy(char* target, const char* source, int bound);
char* zekstr_cat(char* target, const char* source, int bound);
int zekstr_cmp(const char* a, const char* b);
int zekstr_icmp(const char* a, const char* b);
int zekstr_equ(const char* a, const char* b);
int zekstr_len(const char* s);
char* zekstr_dup(const char* s);
int tk_is_int(const char* s);
int tk_is_float(const char* s);

/* ---- Paths (bound: the target's size in bytes; a result that does not fit
 * fails with -1 and an empty target, never cut) ---- */
int ut_file_extract_name(char* target, const char* path, int bound);
int ut_file_extract_parent_dir(char* target, const char* path, int bound);
int ut_file_build_full_path(char* target, const char* folder, const char* name, int bound);
int ut_does_file_exist(const char* path);
int ut_force_dir(const char* path);
typedef struct ut_dir ut_dir;
/* Entries other than "." and "..", in byte order of their names. */
ut_dir* ut_native_opendir(const char* path);
const char* ut_native_readdir(ut_dir* dir);
void ut_native_closedir(ut_dir* dir);
int ut_ensure_directory_at_path(const char* path, int attributes);
#define ZEKSiteDataPathName "ZEKSiteDataPath"
/* The folder a name stands for (ZEKSiteDataPathName: ZEK_SITE_DATA_PATH), kept
 * for the process; null when unknown or unset. */
const char* ut_zek_path_with_name(const char* name);

/* ---- Dates ---- */
#define dt_FMT_MDY 0
#define dt_FMT_DMY 1
#define dt_FMT_YMD 2
/* The site's date order (dt_FMT_*) and separator: 0, or -1 when the site's
 * settings could not be read (the defaults are given all the same; the next
 * call reads again). */
int dt_get_str_fmt(int* code);
int dt_get_str_sep(char* separator);
/* strftime format of a code and separator ("%m/%d/%Y"); static, not freed. */
const char* dt_fmt_to_unix_str(int code, char separator, int reserved);
/* Day, month and year in the likely code's order (or yyyymmdd digits); a two-digit
 * year is in the past for tense -1, the future for 1, else the nearest century
 * to 2000. 0 for a date. */
int dtlocale_str_to_date_format_tense(int32_t* yyyymmdd, const char* text, int likely_code, int tense);

/* ---- Results ----
 * A record of one result; its cause is another record, which the new record
 * takes over (freed with it, also when the record cannot be made). Absent texts
 * (null) stay absent: their getters answer null. */
typedef struct zek_result zek_result;
zek_result* zek_result_new(const char* source, int line, int64_t time, int level, int inform, const char* title,
                           const char* module, int code, zek_result* cause, const char* description);
/* Frees the record and its chain of causes. */
void zek_result_free(zek_result* result);
const char* zek_result_source(const zek_result* r);
int zek_result_line(const zek_result* r);
int64_t zek_result_time(const zek_result* r);
int zek_result_level(const zek_result* r);
int zek_result_inform(const zek_result* r);
const char* zek_result_title(const zek_result* r);
const char* zek_result_module(const zek_result* r);
int zek_result_code(const zek_result* r);
const zek_result* zek_result_cause(const zek_result* r);
const char* zek_result_description(const zek_result* r);

/* ---- Quick timers: a zeroed 8-byte timer on the platform clock ---- */
typedef struct zekqtimer {
  uint64_t state;
} zekqtimer;
void zekqtimer_start(zekqtimer* timer);
void zekqtimer_stop(zekqtimer* timer);
/* Seconds since start (until stop when stopped) and amount per second (0 for no time). */
void zekqtimer_elapsed_and_rate(const zekqtimer* timer, double amount, double* seconds, double* rate);
void zekqtimer_log_elapsed_and_rate(const char* source, int line, const zekqtimer* timer, const char* unit,
                                    double amount, const char* label, ...) ZEK_PRINTF(6, 7);

/* ---- Pools: nothing to do here; kept for callers written against them ---- */
void* zekstd_create_autorel_pool(void);
void zekstd_destroy_autorel_pool(void* pool);

#ifdef __cplusplus
}
#endif
