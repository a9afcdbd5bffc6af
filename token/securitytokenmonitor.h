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

#define SC_TYPE_SECURITY_TOKEN_MONITOR            (sc_security_token_monitor_get_type ())
#define SC_SECURITY_TOKEN_MONITOR(obj)            (G_TYPE_CHECK_INSTANCE_CAST ((obj), SC_TYPE_SECURITY_TOKEN_MONITOR, ScSecurityTokenMonitor))
#define SC_SECURITY_TOKEN_MONITOR_CLASS(klass)    (G_TYPE_CHECK_CLASS_CAST ((klass), SC_TYPE_SECURITY_TOKEN_MONITOR, ScSecurityTokenMonitorClass))
#define SC_IS_SECURITY_TOKEN_MONITOR(obj)         (G_TYPE_CHECK_INSTANCE_TYPE ((obj), SC_TYPE_SECURITY_TOKEN_MONITOR))
#define SC_IS_SECURITY_TOKEN_MONITOR_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), SC_TYPE_SECURITY_TOKEN_MONITOR))
#define SC_SECURITY_TOKEN_MONITOR_GET_CLASS(obj)  (G_TYPE_INSTANCE_GET_CLASS ((obj), SC_TYPE_SECURITY_TOKEN_MONITOR, ScSecurityTokenMonitorClass))

#define SC_SECURITY_TOKEN_MONITOR_ERROR           (sc_security_token_monitor_error_quark ())

typedef struct _ScSecurityTokenMonitor        ScSecurityTokenMonitor;
typedef struct _ScSecurityTokenMonitorClass   ScSecurityTokenMonitorClass;
typedef struct _ScSecurityTokenMonitorPrivate ScSecurityTokenMonitorPrivate;

typedef enum
{
  SC_SECURITY_TOKEN_MONITOR_STATE_STOPPED = 0,
  SC_SECURITY_TOKEN_MONITOR_STATE_STARTING = 1,
  SC_SECURITY_TOKEN_MONITOR_STATE_STARTED = 2,
  SC_SECURITY_TOKEN_MONITOR_STATE_STOPPING = 3
} ScSecurityTokenMonitorState;

typedef enum
{
  SC_SECURITY_TOKEN_MONITOR_ERROR_NSS = 1,
  SC_SECURITY_TOKEN_MONITOR_ERROR_DRIVER = 2,
  SC_SECURITY_TOKEN_MONITOR_ERROR_EVENT_SOURCE = 3,
  SC_SECURITY_TOKEN_MONITOR_ERROR_EVENT_REPORT = 4
} ScSecurityTokenMonitorError;

struct _ScSecurityTokenMonitor
{
  GObject parent;

  /*< private >*/
  ScSecurityTokenMonitorPrivate *priv;
};

struct _ScSecurityTokenMonitorClass
{
  GObjectClass parent_class;

  /* signals */
  void (*security_token_inserted) (ScSecurityTokenMonitor *monitor, ScSecurityToken *token);
  void (*security_token_removed) (ScSecurityTokenMonitor *monitor, ScSecurityToken *token);
  void (*error) (ScSecurityTokenMonitor *monitor, GError *error);
};

GType                   sc_security_token_monitor_get_type (void);
GQuark                  sc_security_token_monitor_error_quark (void);

ScSecurityTokenMonitor *sc_security_token_monitor_new (const char *module_path);
gboolean                sc_security_token_monitor_start (ScSecurityTokenMonitor *monitor, GError **error);
void                    sc_security_token_monitor_stop (ScSecurityTokenMonitor *monitor);
gboolean                sc_security_token_monitor_stop_now (ScSecurityTokenMonitor *monitor);
char                   *sc_security_token_monitor_get_module_path (ScSecurityTokenMonitor *monitor);
gboolean                sc_security_token_monitor_has_login_token (ScSecurityTokenMonitor *monitor);
void                    sc_security_token_monitor_check_for_login_token (const char *token_name,
                                                                         ScSecurityToken *token,
                                                                         gboolean *is_inserted);

G_END_DECLS

#endif /* SC_SECURITY_TOKEN_MONITOR_H */
