/* Internals of the token monitor shared by its units and its tests: the
 * private record, the event thread and the event pipe. Not installed.
 *
 * The event pipe carries one record per token event from the event thread
 * to the main thread: a kind byte ('I' inserted, 'R' removed), the token
 * name's length plus one as a 4-byte host-order int, then the name and its
 * NUL. Only names cross; each thread makes its own token objects.
 *
 * A name is at most SC_TOKEN_NAME_MAX bytes: NSS keeps a token's name in a
 * field of a PKCS #11 label's 32 bytes (blanks stripped) and its NUL, so the
 * event thread never sends more, and the reader takes any longer length as
 * a malformed record instead of an allocation to make.
 */
#ifndef SC_SECURITY_TOKEN_MONITOR_PRIVATE_H
#define SC_SECURITY_TOKEN_MONITOR_PRIVATE_H

#include <secmod.h>
#include <unistd.h>

#include "common/log-queue.h"
#include "securitytoken-private.h"
#include "securitytokenmonitor.h"

/* Every line of the monitor and its thread starts with the process id. */
#define SC_LOG(format, ...) \
  stw::log_debug (format, stw::log_pid () __VA_OPT__(,) __VA_ARGS__)

G_BEGIN_DECLS

#define SC_TOKEN_NAME_MAX 32

struct _ScSecurityTokenMonitorPrivate
{
  ScSecurityTokenMonitorState state;
  SECMODModule *module;
  char *module_path;
  GSource *event_watch;       /* held by the main context */
  GHashTable *tokens_by_name; /* name -> ScSecurityToken */
  GThread *event_thread;      /* never joined, never cleared */
  guint emitting_signal : 1;
  guint nss_initialized : 1;
};

typedef struct
{
  SECMODModule *module;          /* borrowed from the monitor */
  GHashTable *tokens_by_slot_id; /* gulong* -> ScSecurityToken; starts with
                                    the tokens present at start */
  int write_fd;
} ScEventThreadContext;

gboolean              sc_write_bytes (int fd, const void *bytes, gsize num_bytes);
gboolean              sc_read_bytes (int fd, void *bytes, gsize num_bytes);
gboolean              sc_write_token_name (int fd, ScSecurityToken *token);
gboolean              sc_send_insertion_event (ScEventThreadContext *context, ScSecurityToken *token, GError **error);
gboolean              sc_send_removal_event (ScEventThreadContext *context, ScSecurityToken *token, GError **error);

guint                 sc_slot_id_hash (gconstpointer key);
gboolean              sc_slot_id_equal (gconstpointer slot_id_1, gconstpointer slot_id_2);

ScEventThreadContext *sc_event_thread_context_new (SECMODModule *module, int write_fd);
void                  sc_event_thread_context_free (ScEventThreadContext *context);
/* One slot event, decided by the slot's presence and series against the
 * thread's known token; writes the records. FALSE when a write failed. */
gboolean              sc_handle_slot_event (ScEventThreadContext *context, gulong slot_id, int slot_series,
                                            gboolean is_present, GError **error);
/* The thread body. On its way out it closes the pipe's write end, so that
 * the main thread sees the hang-up. */
gpointer              sc_event_thread_main (gpointer context);

gboolean              sc_dispatch_event_record (GIOChannel *channel, GIOCondition condition, gpointer monitor);
void                  sc_on_event_source_destroyed (gpointer monitor);
/* Attaches the watch of the pipe's read end to the default main context
 * and stores it in event_watch. */
void                  _sc_security_token_monitor_watch_event_pipe (ScSecurityTokenMonitor *monitor, int read_fd);
/* "library=\"PATH\"" with '"' and '\\' in the path escaped; g_free it. */
char                 *_sc_security_token_monitor_build_module_spec (const char *path);

G_END_DECLS

#endif /* SC_SECURITY_TOKEN_MONITOR_PRIVATE_H */
