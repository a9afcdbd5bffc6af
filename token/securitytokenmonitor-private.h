/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Internals of the token monitor shared by its units and its tests: the
 * private record, its signals, the event thread and the main thread's watch
 * on the event pipe. The record that crosses the pipe is event-record.h,
 * which knows nothing of these. Not installed.
 *
 * Names: one that continues a public type's prefix (sc_security_token_…,
 * sc_security_token_monitor_…) but is not part of its interface begins with
 * an underscore, so that it never reads as, or collides with, the public
 * one; every other internal name (sc_event_…, sc_slot_id_…, sc_send_…,
 * sc_dispatch_…) lies outside the public prefixes and takes none. */
#ifndef SC_SECURITY_TOKEN_MONITOR_PRIVATE_H
#define SC_SECURITY_TOKEN_MONITOR_PRIVATE_H

#include <secmod.h>
#include <string>
#include <unistd.h>

#include "common/log-queue.h"
#include "common/nss-ptr.h"
#include "common/unique-fd.h"
#include "securitytoken-private.h"
#include "securitytokenmonitor.h"

/* Every line of the monitor and its thread starts with the process id. */
#define SC_LOG(format, ...) stw::log_debug (format, stw::log_pid () __VA_OPT__(,) __VA_ARGS__)

G_BEGIN_DECLS

/* Laid out by hand as GLib's headers are, the declared names in one
 * column, which clang-format cannot keep. */
/* clang-format off */

/* Constructed in the instance's private data at its initialisation and
 * destroyed at its finalisation. */
struct _ScSecurityTokenMonitorPrivate
{
  ScSecurityTokenMonitorState state;
  stw::ScopedSECMODModule module;
  /* The spec the module was loaded with (empty when NSS had it loaded
   * already), and, run as root, the driver file that the trust walk opened
   * and checked: the spec then names that descriptor, not the configured
   * path. A reload of the driver (unload, then load) must load this spec
   * again while driver_file stays open, and never look the configured path
   * up anew, which may lead to another file by then; a re-initialisation
   * in place needs neither. Both go with the module. */
  std::string driver_spec;
  stw::UniqueFd driver_file;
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

/* The monitor's signals, by what the event-pipe watch emits. */
typedef enum
{
  SC_MONITOR_SIGNAL_TOKEN_INSERTED,
  SC_MONITOR_SIGNAL_TOKEN_REMOVED,
  SC_MONITOR_SIGNAL_ERROR,
  SC_MONITOR_NUMBER_OF_SIGNALS
} ScMonitorSignal;

/* Emits one of the monitor's signals with emitting_signal set, so that a
 * stop asked for by a handler waits until the emission is over. */
void                  _sc_security_token_monitor_emit (ScSecurityTokenMonitor *monitor, ScMonitorSignal signal,
                                                       gpointer argument);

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
/* A token of the event thread: _sc_security_token_new for the slot's id and
 * the series given, carrying the serial number the slot's token shows now,
 * so that after a re-initialization of the driver, which starts NSS's
 * series again, the thread can tell whether a token it finds is the one it
 * knew. */
ScSecurityToken      *sc_event_thread_token_new (SECMODModule *module, PK11SlotInfo *slot, int slot_series);
/* Gives token the serial number that the token in its slot shows now, as
 * sc_event_thread_token_new does. */
void                  sc_event_thread_token_read_serial (ScSecurityToken *token, PK11SlotInfo *slot);
/* The serial number that sc_event_thread_token_new or
 * sc_event_thread_token_read_serial read, blank-padded as the driver gives
 * it; "" for any other token or when it could not be read. */
const char           *sc_event_thread_token_get_serial (ScSecurityToken *token);

/* What a recovery of the event source did. */
typedef struct
{
  gboolean works; /* the driver shows its slots again */
  char *why;      /* when it does not: why, to g_free */
  guint changes;  /* the records it sent */
} ScRecovery;

/* Finalizes and initializes the driver again in place through NSS (which
 * does so for every module of its list; the module and its slots stay the
 * same objects) and asks it for its slots, then makes the thread's table
 * true with one record per change: a known token that the driver no longer
 * shows is removed; a token it shows that is not known is inserted; a token
 * in the same slot with the same name and serial number is the same token
 * and sends nothing (its entry takes the new series). A driver that does
 * not show its slots shows no token. FALSE only when a write failed. */
gboolean              sc_recover_event_source (ScEventThreadContext *context, ScRecovery *ret_recovery,
                                               GError **error);

/* The thread body. On its way out it closes the pipe's write end, so that
 * the main thread sees the hang-up. */
gpointer              sc_event_thread_main (gpointer context);

/* The main thread's watch on the read end: one record per call, turned into
 * a signal of the monitor; TRUE to be called again. */
gboolean              sc_dispatch_event_record (GIOChannel *channel, GIOCondition condition, gpointer monitor);
void                  sc_on_event_source_destroyed (gpointer monitor);
/* Attaches the watch of the pipe's read end to the default main context
 * and stores it in the monitor's event_watch. */
void                  _sc_security_token_monitor_watch_event_pipe (ScSecurityTokenMonitor *monitor, int read_fd);

/* "library=\"PATH\"" with '"' and '\\' in the path escaped; g_free it. */
char                 *_sc_security_token_monitor_build_module_spec (const char *path);

/* clang-format on */

G_END_DECLS

#endif /* SC_SECURITY_TOKEN_MONITOR_PRIVATE_H */
