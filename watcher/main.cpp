/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The security token watcher: started by a login service, it reports token
 * insertions and removals as letters on standard output (see
 * event-reporting.cpp) until SIGTERM or SIGPIPE, or until its reader or its
 * parent goes away (see shutdown.cpp and standard-streams.cpp). */
#include "event-reporting.h"
#include "shutdown.h"
#include "standard-streams.h"

#include "common/exit-at-once.h"
#include "common/glib-ptr.h"
#include "common/log-queue.h"
#include "common/trusted-file.h"
#include "yx/yx-config.h"

#include <glib.h>
#include <locale.h>

#ifndef STW_CONFIG_FILE
#error "STW_CONFIG_FILE must name the configuration file"
#endif

static GMainLoop *main_loop;

/* Run as root, the watcher takes its settings only from a file that no
 * other user can have written or swapped, and reads the very file it
 * checked, through its descriptor; otherwise it says why and goes on with
 * the defaults, as without a file (null). */
static YxConfig *
open_configuration ()
{
  if (!stw::running_as_root ())
    return yx_config_new (STW_CONFIG_FILE);

  stw::TrustedFile trusted = stw::open_trusted_file (STW_CONFIG_FILE);
  if (trusted.missing)
    return nullptr;
  if (!trusted.fd)
    {
      stw::log_debug ("configuration file '%s' is not used: %s", STW_CONFIG_FILE, trusted.why.c_str ());
      return nullptr;
    }
  return yx_config_new (trusted.descriptor_path ().c_str ());
}

static gboolean
on_shutdown_pipe_hangup (GIOChannel *channel, GIOCondition condition, gpointer data)
{
  (void) channel;
  (void) condition;
  (void) data;
  if (parent_has_gone ())
    stw::log_debug ("the parent process has gone away");
  g_main_loop_quit (main_loop);
  return FALSE;
}

int
main (int argc, char **argv)
{
  (void) argc;
  (void) argv;

  /* Before anything opens a descriptor: a pipe or file that took 0, 1 or 2
   * would receive GLib's warnings or the letters. */
  if (!occupy_standard_descriptors ())
    return 1;
#ifndef STW_LOG_THROUGH_SYSLOG
  /* Every line from here on, so that neither start-up nor an event ever
   * waits for the system logger. */
  stw::log_to_own_sockets ();
#endif
  prepare_shutdown_signals ();

  setlocale (LC_ALL, "");
  /* The GLib type system initialises itself; nothing to call here. */
  main_loop = g_main_loop_new (nullptr, FALSE);

  YxConfig *config = open_configuration ();
  if (config && !yx_config_get_bool (config, "SecurityTokens/Enabled=true"))
    stw::log_debug ("security token support is not enabled");
  else
    {
      stw::log_debug ("watching for security token insertion and removal events");
      stw::GUniquePtr<char> driver (config ? yx_config_get_string (config, "SecurityTokens/Driver") : nullptr);
      bool automatic = !driver || driver.get ()[0] == '\0';
      stw::log_debug ("security tokens driver is set to '%s'", automatic ? "<automatic>" : driver.get ());
      /* An empty value means no driver was chosen: let the monitor pick one,
       * as the line above says, instead of loading a file named "". */
      set_up_security_token_monitor (automatic ? nullptr : driver.get ());
    }
  if (config)
    yx_config_destroy (config);

  /* The pipe exists before the handlers do, so a signal that arrives as soon
   * as they are installed still finds a write end to close. Without it the
   * watcher ends at once, leaving a started monitor as it is: its event
   * thread may be waiting in NSS, which exit would tear down under it. */
  if (!open_shutdown_pipe ())
    stw::exit_at_once (1);
  install_shutdown_handlers ();

  {
    /* The watch keeps the channel; ours goes at the end of this block. */
    stw::GUniquePtr<GIOChannel> channel (g_io_channel_unix_new (shutdown_pipe_read_fd ()));
    g_io_channel_set_flags (channel.get (), G_IO_FLAG_NONBLOCK, nullptr);
    g_io_channel_set_encoding (channel.get (), nullptr, nullptr);
    g_io_channel_set_buffered (channel.get (), FALSE);
    g_io_add_watch (channel.get (), G_IO_HUP, on_shutdown_pipe_hangup, nullptr);
    g_io_channel_set_close_on_unref (channel.get (), TRUE);
  }
  watch_standard_output ();

  g_main_loop_run (main_loop);

  shut_down_security_token_monitor ();
  return 0;
}
