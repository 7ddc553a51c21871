#pragma once
/* The report distribution client: exports, prints and e-mails reports and lists
 * enterprise printers through the first reachable report distributor server
 * configured for REPORT_DISTRIBUTOR_SERVER in the "servers" group. Texts are
 * UTF-8. Results: 0 or one of the RPTDIST_* codes. */
#include <stdint.h>

#if defined(HASKETT_BUILD)
#define HASKETT_API __attribute__((visibility("default")))
#else
#define HASKETT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define RPTDIST_OK 0
#define RPTDIST_NOT_INITIALIZED (-1000)
#define RPTDIST_NOT_CONFIGURED (-999)
#define RPTDIST_CONNECT_FAILED (-998)
#define RPTDIST_INVALID_ARGUMENT (-997)
#define RPTDIST_INTERNAL_ERROR (-1)

typedef struct RptDistributorMetadata {
  char ProcessName[256];
  char UserName[256];
  int32_t UserID;
  int32_t StudyID;
  int32_t PatientID;
  uint32_t ReportID;
  char ClientName[256];
  char Destination[256]; /* export destination, printer or e-mail address */
  char Option1[256];
  char Option2[256];
  char Option3[256];
} RptDistributorMetadata;

/* timeout_ms: limit for each connection attempt to a host; 0 (or below) means
 * none (the connect itself then takes the REPORT_DISTRIBUTOR_CONNECT_TIMEOUT_MS
 * setting). */
HASKETT_API int rptdistributorserver_init(int timeout_ms, const char* client_name);
HASKETT_API void rptdistributorserver_term(void);
HASKETT_API char rptdistributorserver_is_initialized(void);
HASKETT_API char rptdistributorserver_is_server_alive(void);
HASKETT_API const char* rptdistributorserver_get_error_string(int code);
HASKETT_API int rptdistributorserver_export_report(RptDistributorMetadata* record, unsigned size, const void* data);
HASKETT_API int rptdistributorserver_print_report(RptDistributorMetadata* record, unsigned size, const void* data);
HASKETT_API int rptdistributorserver_email_report(RptDistributorMetadata* record, unsigned size, const void* data);
/* count entries of 512 bytes: two texts of at most 255 bytes, at 0 and 256. */
HASKETT_API int rptdistributorserver_get_enterprise_printers(int* count, void** buffer);
HASKETT_API int rptdistributorserver_free_enterprise_printers_buffer(int count, void** buffer);

/* Test seam: connect threads that have not ended yet (abandoned ones included). */
HASKETT_API int rptdistributorserver_live_connect_threads_for_testing(void);

#ifdef __cplusplus
}
#endif
