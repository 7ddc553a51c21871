#pragma once
/* The archive notification kit's plain functions: a process that extracts or
 * receives a study's files reports each one; the kit counts them and, when its
 * configuration turns notifications on, announces the progress to the site. */
#include <stdint.h>

#if defined(DUNMOR_BUILD)
#define DUNMOR_API __attribute__((visibility("default")))
#else
#define DUNMOR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Reports one file (by name). */
DUNMOR_API void archive_notif_send_notif(const char* file_name);
/* The number of files the current retrieval expects. */
DUNMOR_API void archive_notif_set_total_file_count(int32_t count);
/* The files reported since the last reset; the count starts again at 0. */
DUNMOR_API int32_t archive_notif_reset_file_count(void);

#ifdef __cplusplus
}
#endif
