/* The security token watcher: started by a login service, it reports token
 * insertions and removals as letters on standard output (see
 * event-reporting.cpp) until SIGTERM or SIGPIPE. */
#include "event-reporting.h"

#include "yx/yx-config.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <locale.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#ifndef STW_CONFIG_FILE
#error "STW_CONFIG_FILE must name the configuration file"
#endif

static GMainLoop *main_loop;
static int shutdown_pipe_fds[2] = {-1, -1};

/* Closing the write end makes the read end hang up, which the main loop
 * sees whichever thread took the signal. */
static void
on_shutdown_signal (int signal_number)
{
  (void) signal_number;
  int saved_errno = errno;
  close (shutdown_pipe_fds[1]);
  shutdown_pipe_fds[1] = -1;
  errno = saved_errno;
}

static gboolean
on_shutdown_pipe_hangup (GIOChannel *channel, GIOCondition condition, gpointer data)
{
  (void) channel;
  (void) condition;
  (void) data;
  g_main_loop_quit (main_loop);
  return FALSE;
}

int
main (int argc, char **argv)
{
  (void) argc;
  (void) argv;

  setlocale (LC_ALL, "");
  /* The GLib type system initialises itself; nothing to call here. */
  main_loop = g_main_loop_new (nullptr, FALSE);

  YxConfig *config = yx_config_new (STW_CONFIG_FILE);
  if (!yx_config_get_bool (config, "SecurityTokens/Enabled=true"))
    syslog (LOG_DEBUG, "security token support is not enabled");
  else
    {
      syslog (LOG_DEBUG, "watching for security token insertion and removal events");
      char *driver = yx_config_get_string (config, "SecurityTokens/Driver");
      bool automatic = driver == nullptr || driver[0] == '\0';
      syslog (LOG_DEBUG, "security tokens driver is set to '%s'", automatic ? "<automatic>" : driver);
      /* An empty value means no driver was chosen: let the monitor pick one,
       * as the line above says, instead of loading a file named "". */
      set_up_security_token_monitor (automatic ? nullptr : driver);
      g_free (driver);
    }
  yx_config_destroy (config);

  /* The pipe exists before the handlers do, so a signal that arrives as soon
   * as they are installed still finds a write end to close. */
  if (pipe (shutdown_pipe_fds) != 0)
    return 1;
  fcntl (shutdown_pipe_fds[0], F_SETFD, FD_CLOEXEC);
  fcntl (shutdown_pipe_fds[1], F_SETFD, FD_CLOEXEC);

  signal (SIGTERM, on_shutdown_signal);
  signal (SIGPIPE, on_shutdown_signal);

  GIOChannel *channel = g_io_channel_unix_new (shutdown_pipe_fds[0]);
  g_io_channel_set_flags (channel, G_IO_FLAG_NONBLOCK, nullptr);
  g_io_channel_set_encoding (channel, nullptr, nullptr);
  g_io_channel_set_buffered (channel, FALSE);
  g_io_add_watch (channel, G_IO_HUP, on_shutdown_pipe_hangup, nullptr);
  g_io_channel_set_close_on_unref (channel, TRUE);
  g_io_channel_unref (channel);

  g_main_loop_run (main_loop);

  shut_down_security_token_monitor ();
  return 0;
}
