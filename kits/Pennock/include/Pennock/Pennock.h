/*
 * Declares a C-linkage interface whose per-role lookups are generated from three macro tables,
 * each row pairing a function name with a configuration variable. Results go into storage the
 * caller supplies: a text buffer with its capacity, or a fixed-size record of servers or hosts.
 * Lookups report their status in the int they return, with 0 for success and negative codes
 * otherwise. A list record is filled by a list getter, read through the count, index and host
 * functions, and finally passed to pcf_free_server_list, because it owns its texts.
 */
#pragma once
/* Server lookup: which process ("host:TAG") plays a server role, answered from
 * the common kit's configuration group "servers" (site domain). */
#include <stdint.h>

#if defined(PENNOCK_BUILD)
/* Marks the functions as exported, so they stay visible to other modules even when the library is
   built with hidden symbols by default. */
#define PENNOCK_API __attribute__((visibility("default")))
#else
#define PENNOCK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* This sizes the array inside pcf_server_list, so changing it changes the record's layout, and the
   library and its callers must be rebuilt together. The same holds for PCF_MAX_HOSTS and
   pcf_host_table. */
#define PCF_MAX_SERVERS 300
#define PCF_MAX_HOSTS 300
#define PCF_HOST_NAME_MAX 20
/* This code and the next differ from the general -1, so a caller can tell a role that is not
   configured from a lookup that failed. */
#define PCF_NONE_CONFIGURED (-665)
#define PCF_NOT_ON_THIS_HOST (-666)
/* It has the same "host:TAG" shape as a real server name, so compare against this text before
   treating a name as a destination. */
#define PCF_NOWHERE "nowhere:NOBODY"

/* Server names ("host:TAG"); the texts belong to the record, released by
 * pcf_free_server_list. */
typedef struct pcf_server_list {
  /* Number of leading entries of `names` in use, at most PCF_MAX_SERVERS. */
  int32_t count;
  char* names[PCF_MAX_SERVERS];
} pcf_server_list;

/* Twenty characters and the terminating null need 21 bytes, which leaves 3 of the 24 spare. The
   size is a multiple of 4, so `domain` follows without padding and an entry takes 28 bytes. */
typedef struct pcf_host_entry {
  char name[24]; /* at most 20 characters */
  int32_t domain; /* position of the host's domain in DOMAIN_LIST */
} pcf_host_entry;

/* The entries are stored inline, so a table takes 4 + 300 * 28 = 8404 bytes and holds no pointers;
   copying the struct copies the whole table. Copying a pcf_server_list, by contrast, copies only
   pointers, and both copies then share the same texts. */
typedef struct pcf_host_table {
  int32_t count;
  pcf_host_entry hosts[PCF_MAX_HOSTS];
} pcf_host_table;

PENNOCK_API int pcf_init(void);
PENNOCK_API void pcf_term(void);
PENNOCK_API int pcf_is_init(void);
PENNOCK_API int pcf_load_configuration(void);
PENNOCK_API int pcf_get_list_of_hosts(pcf_host_table* table);
PENNOCK_API void pcf_print_host_list(const pcf_host_table* table);
PENNOCK_API int pcf_is_host_configured(const char* host);

/* Global lookups: 0, PCF_NONE_CONFIGURED, or -1. */
#define PCF_GLOBAL_GETTERS(X)                                      \
  X(pcf_get_teaching_server, "TEACHING_SERVER")                    \
  X(pcf_get_flush_server, "FLUSH_SERVER")                          \
  X(pcf_get_study_server, "STUDY_SERVER")                          \
  X(pcf_get_archive_server, "ARCHIVE_SERVER")                      \
  X(pcf_get_compress_server, "COMPRESS_SERVER")                    \
  X(pcf_get_notifcation_server, "GLOBAL_NOTIFICATION_SERVER")      \
  X(pcf_get_dbquery_server, "DBQUERY_SERVER")                      \
  X(pcf_get_dicomdir_writer, "DICOMDIR_WRITER")                    \
  X(pcf_get_migration_server, "MIGRATE_SERVER")                    \
  X(pcf_get_prefetch_server, "PREFETCH_SERVER")                    \
  X(pcf_get_fax_server, "FAX_SERVER")                              \
  X(pcf_get_report_query_server, "REPORT_QUERY_SERVER")            \
  X(pcf_get_patch_server, "PATCH_SERVER")                          \
  X(pcf_get_route_server, "ROUTE_SERVER")                          \
  X(pcf_get_eventlog_cleanup_server, "EVENTLOG_CLEANUP_SERVER")    \
  X(pcf_get_global_eventlog_server, "GLOBAL_EVENTLOG_SERVER")      \
  X(pcf_get_dcmwlclient, "DICOM_WLCLIENT")

/* This-host lookups: 0, PCF_NOT_ON_THIS_HOST, or -1. */
#define PCF_LOCAL_GETTERS(X)                                           \
  X(pcf_get_external_notifier_server, "EXTERNALNOTIFIER_SERVER")       \
  X(pcf_get_local_srparser_server, "SRPARSER_SERVER")                  \
  X(pcf_get_local_dcmwlclient, "DICOM_WLCLIENT")                       \
  X(pcf_get_local_clinical_data_server, "CLINICAL_DATA_SERVER")        \
  X(pcf_get_local_dicomdirwriter_server, "DICOMDIR_WRITER")

/* List lookups: 0 or -1. */
#define PCF_LIST_GETTERS(X)                                                  \
  X(pcf_get_list_of_study_servers, "STUDY_SERVER")                           \
  X(pcf_get_list_of_compress_servers, "COMPRESS_SERVER")                     \
  X(pcf_get_list_of_routers, "ROUTE_SERVER")                                 \
  X(pcf_get_list_of_external_notifier_servers, "EXTERNALNOTIFIER_SERVER")    \
  X(pcf_get_list_of_srparser_server, "SRPARSER_SERVER")                      \
  X(pcf_get_list_of_dicom_event_servers, "DICOMEVENT_SERVER")                \
  X(pcf_get_list_of_print_servers, "PRINT_SERVER")                           \
  X(pcf_get_list_of_dicom_importers, "DICOM_IMPORTER")                       \
  X(pcf_get_list_of_dicom_senders, "DICOM_SENDER")                           \
  X(pcf_get_list_of_dicom_query_servers, "DICOM_QUERY_SERVER")               \
  X(pcf_get_list_of_clinical_data_servers, "CLINICAL_DATA_SERVER")           \
  X(pcf_get_list_of_task_managers, "TASK_MANAGERS")                          \
  X(pcf_get_list_of_qa_servers, "QA_SERVER")                                 \
  X(pcf_get_list_of_document_servers, "DOCUMENT_SERVER")                     \
  X(pcf_get_list_of_recipegen_servers, "RECIPEGEN_SERVER")                   \
  X(pcf_get_list_of_bagupdate_servers, "BAGUPDATE_SERVER")                   \
  X(pcf_get_list_of_authorization_servers, "AUTHORIZATION_SERVER")          \
  X(pcf_get_list_of_sequence_servers, "SEQUENCE_SERVER")                     \
  X(pcf_get_list_of_conversion_crawler_servers, "CONVERSION_CRAWLER_SERVER") \
  X(pcf_get_list_of_legacy_sequencers, "LEGACY_SEQUENCER")                   \
  X(pcf_get_list_of_replication_servers, "REPLICATION_SERVER")               \
  X(pcf_get_list_of_rptdistributor_servers, "REPORT_DISTRIBUTOR_SERVER")     \
  X(pcf_get_list_of_ffl_servers, "FFL_SERVER")                               \
  X(pcf_get_list_of_study_crawler_servers, "STUDY_CRAWLER_SERVER")           \
  X(pcf_get_list_of_cadmarkremover_servers, "CAD_MARK_REMOVER_SERVER")

/* The row for pcf_get_fax_server expands to `PENNOCK_API int pcf_get_fax_server(char* buffer, int
   capacity);`. The variable name is dropped here; it stays in the table for expansions that need
   it. */
#define PCF_DECLARE_BUFFER_GETTER(fn, var) PENNOCK_API int fn(char* buffer, int capacity);
#define PCF_DECLARE_LIST_GETTER(fn, var) PENNOCK_API int fn(pcf_server_list* list);
/* Adding a row to a table is enough to declare its function. A variable may stand in several
   tables, as DICOMDIR_WRITER does in the global and local ones, but function names must differ,
   since C linkage has no overloading. */
PCF_GLOBAL_GETTERS(PCF_DECLARE_BUFFER_GETTER)
PCF_LOCAL_GETTERS(PCF_DECLARE_BUFFER_GETTER)
PCF_LIST_GETTERS(PCF_DECLARE_LIST_GETTER)

PENNOCK_API int pcf_get_local_server_for_variable(const char* variable, char* buffer, int capacity);
/* Takes the variable as run-time text, for roles that have no row in the tables. The record it
   fills is released like that of any list getter. */
PENNOCK_API int pcf_get_list_of_servers_for_variable(const char* variable, pcf_server_list* list);
PENNOCK_API int pcf_get_number_of_servers_from_list(const pcf_server_list* list);
PENNOCK_API int pcf_get_server_name_from_list(const pcf_server_list* list, int index, char* buffer, int capacity);
/* The list is const and the result goes to the caller's buffer, so the text found does not depend
   on the record's lifetime. */
PENNOCK_API int pcf_get_server_name_from_list_for_host(const pcf_server_list* list, const char* host, char* buffer,
                                                       int capacity);
PENNOCK_API void pcf_free_server_list(pcf_server_list* list);
PENNOCK_API int pcf_get_host_name_from_server_name(const char* server_name, char* buffer, int capacity);
PENNOCK_API int pcf_get_process_tag_from_server_name(const char* server_name, char* buffer, int capacity);
PENNOCK_API int pcf_build_server_name_from_tags(const char* host, const char* tag, char* buffer, int capacity);
PENNOCK_API int pcf_get_exec_path_from_app_name(const char* app_name, char* buffer, int capacity);
PENNOCK_API int pcf_should_server_run(const char* host, const char* tag);
/* Role names of a host (malloc'd texts in a malloc'd array; null and 0 when none). */
PENNOCK_API int pcf_get_serverlist_for_host(const char* host, char*** array, int* count);
/* `array` and `count` are both outputs: pass the addresses of a `char**` and an int. The caller
   frees each text first and then the array. */
PENNOCK_API int pcf_get_complete_serverlist_for_host(const char* host, char*** array, int* count);

/* Test seams: this host's name as if the platform had answered it (null: ask
 * the platform again), and the state of a fresh process. */
PENNOCK_API void pcf_set_this_host_for_testing(const char* host);
PENNOCK_API void pcf_reset_for_testing(void);

#ifdef __cplusplus
}
#endif
