/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* sctoken-events: starts the security token watcher as its child and acts
 * on its letters: a line per event on standard output (output.cpp), the
 * configured actions (action-runner.cpp), the watcher started again when it
 * ends (watcher-child.cpp). SIGTERM or SIGINT ends the watcher in order and
 * then sctoken-events, with status 0. Exit status 1: the watcher cannot set
 * itself up, or standard output failed with no action to run besides; 2:
 * bad command line or configuration. */
#include "action-runner.h"
#include "output.h"
#include "settings.h"
#include "watcher-child.h"

#include "common/glib-ptr.h"

#include <csignal>
#include <glib-unix.h>
#include <locale.h>
#include <memory>

#ifndef STW_WATCHER_PROGRAM
#error "STW_WATCHER_PROGRAM must name the watcher"
#endif
#ifndef STW_EVENTS_SYSTEM_CONFIG
#error "STW_EVENTS_SYSTEM_CONFIG must name the system's configuration file"
#endif

namespace stw::events {

namespace {

class EventsProgram {
public:
  explicit EventsProgram (const Settings &settings);
  ~EventsProgram ();

  /* Runs until the end; the exit status. */
  int run ();

private:
  void on_event (TokenEvent event);
  /* Starts no more actions, ends the watcher, and quits once it and the
   * actions under way are over. */
  void end (int status);
  void quit_when_done ();
  static gboolean on_end_signal (gpointer self);

  bool quiet_;
  bool printing_ = true;
  bool ending_ = false;
  int status_ = 0;
  GUniquePtr<GMainLoop> loop_;
  std::unique_ptr<ActionRunner> insert_action_;
  std::unique_ptr<ActionRunner> remove_action_;
  WatcherChild watcher_;
  guint signal_sources_[2] = {0, 0};
};

EventsProgram::EventsProgram (const Settings &settings)
  : quiet_ (settings.quiet), loop_ (g_main_loop_new (nullptr, FALSE)),
    watcher_ (STW_WATCHER_PROGRAM,
              {[this] (TokenEvent event) { on_event (event); }, [this] { end (1); }, [this] { quit_when_done (); }})
{
  auto on_idle = [this] { quit_when_done (); };
  if (!settings.on_insert.empty ())
    insert_action_ = std::make_unique<ActionRunner> (TokenEvent::inserted, settings.on_insert, on_idle);
  if (!settings.on_remove.empty ())
    remove_action_ = std::make_unique<ActionRunner> (TokenEvent::removed, settings.on_remove, on_idle);
  signal_sources_[0] = g_unix_signal_add (SIGTERM, on_end_signal, this);
  signal_sources_[1] = g_unix_signal_add (SIGINT, on_end_signal, this);
}

EventsProgram::~EventsProgram ()
{
  for (guint source : signal_sources_)
    g_source_remove (source);
}

int
EventsProgram::run ()
{
  /* Started from the loop, so that whatever the start leads to (an end
   * among them) happens inside it. */
  g_idle_add_once ([] (gpointer self) { static_cast<EventsProgram *> (self)->watcher_.start (); }, this);
  g_main_loop_run (loop_.get ());
  return status_;
}

void
EventsProgram::on_event (TokenEvent event)
{
  if (printing_ && !quiet_)
    switch (OutputResult result = print_event (event); result)
      {
      case OutputResult::written: break;
      case OutputResult::gone:
      case OutputResult::failed:
        /* Without actions the lines were all there was to do: end, with
         * status 0 when the reader has merely gone. With actions, they go
         * on without the lines. */
        printing_ = false;
        if (!insert_action_ && !remove_action_)
          end (result == OutputResult::gone ? 0 : 1);
        break;
      }
  if (ending_)
    return;
  ActionRunner *runner = event == TokenEvent::inserted ? insert_action_.get () : remove_action_.get ();
  if (runner)
    runner->post ();
}

void
EventsProgram::end (int status)
{
  if (ending_)
    return;
  ending_ = true;
  status_ = status;
  for (ActionRunner *runner : {insert_action_.get (), remove_action_.get ()})
    if (runner)
      runner->drop_pending ();
  watcher_.stop ();
}

void
EventsProgram::quit_when_done ()
{
  if (!ending_ || watcher_.running ())
    return;
  for (ActionRunner *runner : {insert_action_.get (), remove_action_.get ()})
    if (runner && !runner->idle ())
      return;
  g_main_loop_quit (loop_.get ());
}

gboolean
EventsProgram::on_end_signal (gpointer self)
{
  static_cast<EventsProgram *> (self)->end (0);
  return G_SOURCE_CONTINUE;
}

/* Writing to a standard output nobody reads gives EPIPE instead of ending
 * the process (print_event tells). A handler rather than SIG_IGN: an
 * ignored SIGPIPE would pass on to the watcher and to every action. */
void
on_sigpipe (int)
{
}

} // namespace

} // namespace stw::events

int
main (int argc, char **argv)
{
  using namespace stw::events;
  setlocale (LC_ALL, "");
  /* Its messages and --help name it so, whatever its file is called. */
  g_set_prgname ("sctoken-events");

  stw::GUniquePtr<char> user_config (g_build_filename (g_get_user_config_dir (), "sctoken-events.conf", nullptr));
  SettingsPaths paths{user_config.get (), STW_EVENTS_SYSTEM_CONFIG, STW_WATCHER_PROGRAM};
  Settings settings;
  switch (read_settings (argc, argv, paths, settings))
    {
    case SettingsResult::run: break;
    case SettingsResult::done: return 0;
    case SettingsResult::bad_input: return 2;
    }

  struct sigaction action = {};
  action.sa_handler = on_sigpipe;
  sigemptyset (&action.sa_mask);
  sigaction (SIGPIPE, &action, nullptr);

  EventsProgram program (settings);
  return program.run ();
}
