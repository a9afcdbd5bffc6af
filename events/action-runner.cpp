/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "action-runner.h"

#include "output.h"

#include <csignal>
#include <sys/wait.h>

namespace stw::events {

ActionRunner::ActionRunner (TokenEvent kind, ActionCommand command, std::function<void ()> on_idle)
  : kind_ (kind), command_ (std::move (command)), on_idle_ (std::move (on_idle))
{
  GStrvBuilder *builder = g_strv_builder_new ();
  for (const auto &arg : command_.argv)
    g_strv_builder_add (builder, arg.c_str ());
  argv_.reset (g_strv_builder_end (builder));
  g_strv_builder_unref (builder);
  envp_.reset (g_environ_setenv (g_get_environ (), "SCTOKEN_EVENT", event_name (kind_), TRUE));
}

ActionRunner::~ActionRunner ()
{
  if (child_watch_)
    g_source_remove (child_watch_);
  /* A run still going is left to finish on its own. */
  if (pid_ > 0)
    g_spawn_close_pid (pid_);
}

void
ActionRunner::post ()
{
  pending_++;
  if (pid_ == 0)
    run_next ();
}

void
ActionRunner::drop_pending ()
{
  pending_ = 0;
}

const char *
ActionRunner::kind_name () const
{
  return kind_ == TokenEvent::inserted ? "insert" : "remove";
}

void
ActionRunner::run_next ()
{
  while (pending_ > 0 && pid_ == 0)
    {
      pending_--;
      GUniquePtr<GError> error;
      /* Standard input from /dev/null: the runs go on beside each other and
       * beside sctoken-events, none of them may take the terminal's input.
       * The rest (the other streams, the process group, the working
       * directory) is sctoken-events' own. */
      if (g_spawn_async_with_pipes_and_fds (
            nullptr, argv_.get (), envp_.get (),
            static_cast<GSpawnFlags> (G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL),
            nullptr, nullptr, -1, -1, -1, nullptr, nullptr, 0, &pid_, nullptr, nullptr, nullptr, GErrorOut (error)))
        child_watch_ = g_child_watch_add (pid_, on_exit, this);
      else
        {
          pid_ = 0;
          report ("the %s action '%s' could not be run: %s", kind_name (), command_.text.c_str (), error->message);
        }
    }
  if (idle ())
    on_idle_ ();
}

void
ActionRunner::on_exit (GPid pid, gint wait_status, gpointer self)
{
  auto *runner = static_cast<ActionRunner *> (self);
  g_spawn_close_pid (pid);
  runner->pid_ = 0;
  runner->child_watch_ = 0;
  if (!WIFEXITED (wait_status) || WEXITSTATUS (wait_status) != 0)
    report ("the %s action '%s' %s", runner->kind_name (), runner->command_.text.c_str (),
            describe_wait_status (wait_status).c_str ());
  runner->run_next ();
}

} // namespace stw::events
