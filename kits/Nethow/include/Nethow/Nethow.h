#pragma once
/* The messaging kit's plain functions: a process name and a published
 * listener, stubs to the site's back-end server processes, observers of remote
 * notifications and posting to the global notification server.
 *
 * Objects cross this interface as opaque handles. A handle a function makes
 * (a stub, a pool) carries one reference, which Nethow_release_object gives
 * back; Nethow_retain_object adds one. The listener and the protocol handles
 * are borrowed. Results are 0 for success and -1 for failure unless told.
 *
 * Callbacks of observers are called with the notification's handle, valid
 * during the call (retain it to keep it), on the thread that called
 * Nethow_init, while that thread runs its loop (Nethow_wait_for_do_msg); a
 * callback must not call Nethow_term. Everything is called from that one
 * thread. */
#include <stdint.h>

#if defined(NETHOW_BUILD)
#define NETHOW_API __attribute__((visibility("default")))
#else
#define NETHOW_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*Nethow_callback)(void* notification);

/* Scope codes of the observer functions. */
#define NETHOW_SCOPE_GLOBAL 100
#define NETHOW_SCOPE_LOCAL 101

NETHOW_API void* Nethow_retain_object(void* object);
NETHOW_API void Nethow_release_object(void* object);
NETHOW_API void* Nethow_create_autorel_pool(void);

NETHOW_API int32_t Nethow_init(const char* process_name);
NETHOW_API int32_t Nethow_is_init(void);
NETHOW_API void Nethow_term(void);
/* Serves incoming messages and replies for that many seconds. */
NETHOW_API void Nethow_wait_for_do_msg(double seconds);
NETHOW_API void* Nethow_get_listener(void);

NETHOW_API void* Nethow_get_stub(const char* client_name, const char* server_host, const char* server_tag,
                                 void* protocol);
NETHOW_API void Nethow_rem_stub(void* stub);
NETHOW_API int32_t Nethow_use_def_exc_handler(void);
NETHOW_API int32_t Nethow_get_hostname(char* buffer, int32_t capacity);

/* scope: NETHOW_SCOPE_LOCAL for this host's notification server, anything
 * else (NETHOW_SCOPE_GLOBAL by convention) for the global one. */
NETHOW_API int32_t Nethow_notification_add_observer(const char* name, Nethow_callback callback, int32_t scope);
NETHOW_API int32_t Nethow_notification_remove_observer(const char* name, int32_t scope);
NETHOW_API int32_t Nethow_notification_remove_all_observers(int32_t scope);
NETHOW_API int32_t Nethow_post_global_notification(void* notification);
NETHOW_API int32_t Nethow_set_zero_message_delay_interval(void);

/* The generic interface of the back-end servers, for Nethow_get_stub. */
NETHOW_API void* Nethow_get_generic_be_protocol(void);
NETHOW_API int32_t Nethow_server_are_you_alive(void* stub);
NETHOW_API int32_t Nethow_server_log_file_name(void* stub, char* buffer, int32_t capacity);
NETHOW_API int32_t Nethow_server_set_log_file_size(void* stub, uint32_t size);
NETHOW_API void Nethow_server_set_trace_level(void* stub, int32_t level);
NETHOW_API void Nethow_server_shutdown(void* stub);

#ifdef __cplusplus
}
#endif
