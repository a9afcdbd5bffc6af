/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Watches one PKCS #11 driver module for token insertions and removals.
 *
 * A started monitor waits for slot events in a thread of its own and
 * announces every insertion and removal in the main thread with
 * "security-token-inserted" and "security-token-removed"; a failure of its
 * event source is announced with "error". Once its event thread runs,
 * stopping or releasing the monitor ends the process with status 0.
 */
#ifndef SC_SECURITY_TOKEN_MONITOR_H
#define SC_SECURITY_TOKEN_MONITOR_H

#include <glib-object.h>

#include "securitytoken.h"

G_BEGIN_DECLS

/* Laid out by hand as GLib's headers are, the declared names in one
 * column, which clang-format cannot keep. */
/* clang-format off */

#define SC_TYPE_SECURITY_TOKEN_MONITOR            (sc_security_token_monitor_get_type ())
#define SC_SECURITY_TOKEN_MONITOR(obj)            (G_TYPE_CHECK_INSTANCE_CAST ((obj), SC_TYPE_SECURITY_TOKEN_MONITOR, ScSecurityTokenMonitor))
#define SC_SECURITY_TOKEN_MONITOR_CLASS(klass)    (G_TYPE_CHECK_CLASS_CAST ((klass), SC_TYPE_SECURITY_TOKEN_MONITOR, ScSecurityTokenMonitorClass))
#define SC_IS_SECURITY_TOKEN_MONITOR(obj)         (G_TYPE_CHECK_INSTANCE_TYPE ((obj), SC_TYPE_SECURITY_TOKEN_MONITOR))
#define SC_IS_SECURITY_TOKEN_MONITOR_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), SC_TYPE_SECURITY_TOKEN_MONITOR))
#define SC_SECURITY_TOKEN_MONITOR_GET_CLASS(obj)  (G_TYPE_INSTANCE_GET_CLASS ((obj), SC_TYPE_SECURITY_TOKEN_MONITOR, ScSecurityTokenMonitorClass))

/**
 * SC_SECURITY_TOKEN_MONITOR_ERROR:
 *
 * The error domain of the token monitor; its codes are
 * [enum@Sctoken.SecurityTokenMonitorError].
 */
#define SC_SECURITY_TOKEN_MONITOR_ERROR           (sc_security_token_monitor_error_quark ())

typedef struct _ScSecurityTokenMonitor        ScSecurityTokenMonitor;
typedef struct _ScSecurityTokenMonitorClass   ScSecurityTokenMonitorClass;
typedef struct _ScSecurityTokenMonitorPrivate ScSecurityTokenMonitorPrivate;

/**
 * ScSecurityTokenMonitorState:
 * @SC_SECURITY_TOKEN_MONITOR_STATE_STOPPED: not watching: new, stopped, or
 *   after a failed start
 * @SC_SECURITY_TOKEN_MONITOR_STATE_STARTING:
 *   [method@Sctoken.SecurityTokenMonitor.start] is at work
 * @SC_SECURITY_TOKEN_MONITOR_STATE_STARTED: watching the driver
 * @SC_SECURITY_TOKEN_MONITOR_STATE_STOPPING: a stop asked for while a signal
 *   was being emitted waits for the main loop to be idle
 *
 * The lifecycle states of a monitor.
 */
typedef enum
{
  SC_SECURITY_TOKEN_MONITOR_STATE_STOPPED = 0,
  SC_SECURITY_TOKEN_MONITOR_STATE_STARTING = 1,
  SC_SECURITY_TOKEN_MONITOR_STATE_STARTED = 2,
  SC_SECURITY_TOKEN_MONITOR_STATE_STOPPING = 3
} ScSecurityTokenMonitorState;

/**
 * ScSecurityTokenMonitorError:
 * @SC_SECURITY_TOKEN_MONITOR_ERROR_NSS: NSS could not be initialised, or
 *   its wait for a token event failed
 * @SC_SECURITY_TOKEN_MONITOR_ERROR_DRIVER: no driver module was found, or
 *   it could not be loaded
 * @SC_SECURITY_TOKEN_MONITOR_ERROR_EVENT_SOURCE: the event pipe or the event
 *   thread could not be set up, or the pipe failed while watching
 * @SC_SECURITY_TOKEN_MONITOR_ERROR_EVENT_REPORT: the event thread could not
 *   report an event
 *
 * The error codes of %SC_SECURITY_TOKEN_MONITOR_ERROR.
 */
typedef enum
{
  SC_SECURITY_TOKEN_MONITOR_ERROR_NSS = 1,
  SC_SECURITY_TOKEN_MONITOR_ERROR_DRIVER = 2,
  SC_SECURITY_TOKEN_MONITOR_ERROR_EVENT_SOURCE = 3,
  SC_SECURITY_TOKEN_MONITOR_ERROR_EVENT_REPORT = 4
} ScSecurityTokenMonitorError;

/**
 * ScSecurityTokenMonitor:
 *
 * Watches one PKCS #11 driver module for token insertions and removals.
 *
 * A started monitor waits for slot events in a thread of its own and announces
 * each insertion and removal in the main thread, from the default main context,
 * with [signal@Sctoken.SecurityTokenMonitor::security-token-inserted] and
 * [signal@Sctoken.SecurityTokenMonitor::security-token-removed]; a failure of
 * its event source is announced with
 * [signal@Sctoken.SecurityTokenMonitor::error].
 *
 * Use it from the main thread only, and run a main loop on the default main
 * context. Once its event thread runs (after a successful
 * [method@Sctoken.SecurityTokenMonitor.start]), stopping or releasing the
 * monitor ends the process with exit status 0.
 */
struct _ScSecurityTokenMonitor
{
  GObject parent;

  /*< private >*/
  ScSecurityTokenMonitorPrivate *priv;
};

/**
 * ScSecurityTokenMonitorClass:
 * @parent_class: the parent class
 * @security_token_inserted: class handler of
 *   #ScSecurityTokenMonitor::security-token-inserted: marks the token
 *   inserted
 * @security_token_removed: class handler of
 *   #ScSecurityTokenMonitor::security-token-removed: marks the token removed
 * @error: class handler of [signal@Sctoken.SecurityTokenMonitor::error]; none
 *   by default
 *
 * The class of [class@Sctoken.SecurityTokenMonitor].
 */
struct _ScSecurityTokenMonitorClass
{
  GObjectClass parent_class;

  /* signals */
  void (*security_token_inserted) (ScSecurityTokenMonitor *monitor, ScSecurityToken *token);
  void (*security_token_removed) (ScSecurityTokenMonitor *monitor, ScSecurityToken *token);
  void (*error) (ScSecurityTokenMonitor *monitor, GError *error);
};

/**
 * ScSecurityTokenMonitor::security-token-inserted:
 * @monitor: the monitor
 * @token: (not nullable): the inserted #ScSecurityToken; handlers do not
 *   own it and take a reference to keep it. The argument is a plain pointer
 *   (%G_TYPE_POINTER), so bindings receive an address: from Python,
 *   `GObject.Value(Sctoken.SecurityToken)` with `set_instance()` and
 *   `get_object()` turns it into the token
 *
 * Emitted in the main thread when a token was inserted. The class handler runs
 * first and sets the token's state to %SC_SECURITY_TOKEN_STATE_INSERTED (which
 * emits the token's own [signal@Sctoken.SecurityToken::inserted]), so handlers
 * see the new state. A handler may call
 * [method@Sctoken.SecurityTokenMonitor.stop]: the stop then waits until the
 * main loop is idle.
 */

/**
 * ScSecurityTokenMonitor::security-token-removed:
 * @monitor: the monitor
 * @token: (not nullable): the removed #ScSecurityToken; handlers do not
 *   own it and take a reference to keep it. A plain pointer, as for
 *   [signal@Sctoken.SecurityTokenMonitor::security-token-inserted]
 *
 * Emitted in the main thread when a token was removed. The class handler
 * runs first and sets the token's state to
 * %SC_SECURITY_TOKEN_STATE_REMOVED, so handlers see the new state.
 */

/**
 * ScSecurityTokenMonitor::error:
 * @monitor: the monitor
 * @error: (type GError) (not nullable): what failed, in
 *   %SC_SECURITY_TOKEN_MONITOR_ERROR; freed as soon as the emission returns
 *
 * Emitted in the main thread when the event source fails. Then the monitor
 * stops, which ends the process with exit status 0.
 */

/**
 * ScSecurityTokenMonitor:module-path:
 *
 * The path of the PKCS #11 driver module's library file, or %NULL to let
 * [method@Sctoken.SecurityTokenMonitor.start] choose: it then loads the default
 * driver file, since NSS is opened without its module database.
 * Construct-only.
 */

/**
 * sc_security_token_monitor_get_type:
 *
 * Registers the type on first use.
 *
 * Returns: the #GType of [class@Sctoken.SecurityTokenMonitor]
 */
GType                   sc_security_token_monitor_get_type (void);

/**
 * sc_security_token_monitor_error_quark:
 *
 * The quark of %SC_SECURITY_TOKEN_MONITOR_ERROR, made on the first call and
 * kept for the life of the process.
 *
 * Returns: the error domain of the monitor
 */
GQuark                  sc_security_token_monitor_error_quark (void);

/**
 * sc_security_token_monitor_new:
 * @module_path: (nullable) (type filename): the driver module's library
 *   file, or %NULL to let the start choose one
 *
 * Makes a stopped monitor for a driver. Nothing is loaded until
 * [method@Sctoken.SecurityTokenMonitor.start].
 *
 * Returns: (transfer full): a new monitor; release it with g_object_unref()
 */
ScSecurityTokenMonitor *sc_security_token_monitor_new (const char *module_path);

/**
 * sc_security_token_monitor_start:
 * @monitor: a monitor
 * @error: return location for a #GError, or %NULL
 *
 * Opens the system NSS database read-only, loads the driver module, starts
 * the event thread and attaches the watch of its events to the default main
 * context, and fills the monitor's table with the tokens present now. Call it
 * once, in the main thread, before the main loop runs. A started monitor
 * ends the process with exit status 0 when it is stopped or released.
 *
 * The dispositions of SIGPIPE and SIGTERM are as the caller left them when
 * start returns (NSS sets SIGPIPE to be ignored when it first starts). When
 * the driver's wait fails, or keeps returning at once, the event thread
 * initializes NSS's PKCS #11 modules again in place
 * (SECMOD_RestartModules()), which ends the sessions and logins of every
 * module of the process, and reports the tokens that came or went meanwhile;
 * failures that last 30 s end the event thread, and "error" follows.
 *
 * Returns: %TRUE when the monitor is started (also when it already was);
 *   %FALSE with @error set in %SC_SECURITY_TOKEN_MONITOR_ERROR, the monitor
 *   stopped again and everything it opened released
 */
gboolean                sc_security_token_monitor_start (ScSecurityTokenMonitor *monitor, GError **error);

/**
 * sc_security_token_monitor_stop:
 * @monitor: a monitor
 *
 * Stops the monitor. Once its event thread runs (after a successful
 * [method@Sctoken.SecurityTokenMonitor.start]), this ends the process with
 * exit status 0 and never returns.
 *
 * The stop happens at once, or, when called from a handler of one of the
 * monitor's signals, from an idle callback once the main loop is idle (the
 * state is %SC_SECURITY_TOKEN_MONITOR_STATE_STOPPING meanwhile; keep the
 * monitor alive until then). Ending the process, it cancels the driver's
 * wait and calls exit(0). A stopped monitor is left alone.
 */
void                    sc_security_token_monitor_stop (ScSecurityTokenMonitor *monitor);

/**
 * sc_security_token_monitor_stop_now:
 * @monitor: a monitor
 *
 * Stops the monitor at once. Once its event thread runs (after a successful
 * [method@Sctoken.SecurityTokenMonitor.start]), this ends the process with
 * exit status 0 and never returns.
 *
 * Otherwise it removes the event watch and releases the driver module and
 * NSS; a stopped monitor is left alone. Releasing the monitor's last
 * reference does the same. Ending the process, it cancels the driver's wait
 * and calls exit(0).
 *
 * Returns: %FALSE, so that it serves as a one-shot #GSourceFunc
 */
gboolean                sc_security_token_monitor_stop_now (ScSecurityTokenMonitor *monitor);

/**
 * sc_security_token_monitor_get_module_path:
 * @monitor: a monitor
 *
 * The driver path given at construction, as
 * [property@Sctoken.SecurityTokenMonitor:module-path].
 *
 * Returns: (transfer full) (nullable) (type filename): a newly allocated
 *   copy of the path, or %NULL when the start chooses the driver; free it
 *   with g_free()
 */
char                   *sc_security_token_monitor_get_module_path (ScSecurityTokenMonitor *monitor);

/**
 * sc_security_token_monitor_has_login_token:
 * @monitor: a monitor
 *
 * Whether one of the tokens the monitor knows is the login token (see
 * [method@Sctoken.SecurityToken.is_login_token]).
 *
 * Returns: %TRUE when one is; %FALSE when none is, when the monitor knows
 *   no token, or when `PKCS11_LOGIN_TOKEN_NAME` is unset
 */
gboolean                sc_security_token_monitor_has_login_token (ScSecurityTokenMonitor *monitor);

/**
 * sc_security_token_monitor_check_for_login_token:
 * @token_name: the token's name (not read)
 * @token: a token
 * @is_inserted: (inout): set to %TRUE when @token is the login token, left
 *   as it is otherwise; must not be %NULL (the process aborts)
 *
 * One step of [method@Sctoken.SecurityTokenMonitor.has_login_token], shaped as
 * a #GHFunc over a table of tokens by name: it never sets @is_inserted to
 * %FALSE, so one login token among many suffices.
 */
void                    sc_security_token_monitor_check_for_login_token (const char *token_name,
                                                                         ScSecurityToken *token,
                                                                         gboolean *is_inserted);

/* clang-format on */

G_END_DECLS

#endif /* SC_SECURITY_TOKEN_MONITOR_H */
