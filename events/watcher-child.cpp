/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "watcher-child.h"

#include "output.h"

#include "common/glib-ptr.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace stw::events {

namespace {

/* How long the watcher gets to end in order after SIGTERM. */
constexpr guint kStopGraceS = 10;

/* In the child: a process group of its own, so that the terminal's ^C
 * reaches sctoken-events alone, which then ends the watcher in order. */
void
own_process_group (gpointer data)
{
  (void) data;
  setpgid (0, 0);
}

} // namespace

WatcherChild::WatcherChild (std::string program, Handlers handlers)
  : program_ (std::move (program)), handlers_ (std::move (handlers))
{
}

WatcherChild::~WatcherChild ()
{
  for (guint source : {child_watch_, restart_timer_, grace_timer_})
    if (source)
      g_source_remove (source);
  if (pid_ > 0)
    {
      kill (pid_, SIGKILL);
      g_spawn_close_pid (pid_);
    }
}

void
WatcherChild::start ()
{
  if (stopping_)
    return;
  reader_.reset ();
  const char *argv[] = {program_.c_str (), nullptr};
  int out_fd = -1;
  GUniquePtr<GError> error;
  /* The environment passes on whole: the watcher's driver may need it. */
  if (!g_spawn_async_with_pipes_and_fds (
        nullptr, argv, nullptr,
        static_cast<GSpawnFlags> (G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_CLOEXEC_PIPES),
        own_process_group, nullptr, -1, -1, -1, nullptr, nullptr, 0, &pid_, nullptr, &out_fd, nullptr,
        GErrorOut (error)))
    {
      pid_ = 0;
      report ("cannot start the watcher: %s", error->message);
      plan_restart (0, std::nullopt);
      return;
    }
  started_at_ = g_get_monotonic_time ();
  reader_ = std::make_unique<LetterReader> (out_fd, handlers_.on_event);
  child_watch_ = g_child_watch_add (pid_, on_child_exit, this);
}

void
WatcherChild::stop ()
{
  stopping_ = true;
  if (restart_timer_)
    g_source_remove (restart_timer_);
  restart_timer_ = 0;
  if (pid_ > 0)
    {
      kill (pid_, SIGTERM);
      if (!grace_timer_)
        grace_timer_ = g_timeout_add_seconds (kStopGraceS, on_grace_over, this);
      return;
    }
  handlers_.on_stopped ();
}

void
WatcherChild::on_child_exit (GPid pid, gint wait_status, gpointer self)
{
  auto *child = static_cast<WatcherChild *> (self);
  g_spawn_close_pid (pid);
  child->pid_ = 0;
  child->child_watch_ = 0;
  if (child->grace_timer_)
    g_source_remove (child->grace_timer_);
  child->grace_timer_ = 0;
  /* Every letter it wrote is in the pipe now: read them before the end. */
  if (child->reader_)
    child->reader_->drain ();
  child->reader_.reset ();

  if (child->stopping_)
    {
      /* SIGTERM ends it with status 0, or by its default action while
       * the watcher is still setting itself up; anything else is worth a
       * word. */
      bool orderly = WIFEXITED (wait_status) ? WEXITSTATUS (wait_status) == 0 : WTERMSIG (wait_status) == SIGTERM;
      if (!orderly)
        report ("the watcher %s", describe_wait_status (wait_status).c_str ());
      child->handlers_.on_stopped ();
      return;
    }
  child->plan_restart (g_get_monotonic_time () - child->started_at_, wait_status);
}

void
WatcherChild::plan_restart (gint64 ran_us, std::optional<int> wait_status)
{
  RestartPacing::Decision decision = pacing_.after_end (ran_us, wait_status);
  std::string what = wait_status ? "the watcher " + describe_wait_status (*wait_status) : "";
  if (decision.give_up)
    {
      if (!what.empty ())
        report ("%s", what.c_str ());
      report ("the watcher could not set itself up %u times in a row; giving up (its log, in syslog at debug "
              "priority, says why)",
              RestartPacing::kSetupFailureLimit);
      handlers_.on_give_up ();
      return;
    }
  if (what.empty ())
    report ("starting the watcher again in %u s", decision.delay_s);
  else
    report ("%s; starting it again in %u s", what.c_str (), decision.delay_s);
  restart_timer_ = g_timeout_add (decision.delay_s * 1000, on_restart_due, this);
}

gboolean
WatcherChild::on_restart_due (gpointer self)
{
  auto *child = static_cast<WatcherChild *> (self);
  child->restart_timer_ = 0;
  child->start ();
  return G_SOURCE_REMOVE;
}

gboolean
WatcherChild::on_grace_over (gpointer self)
{
  auto *child = static_cast<WatcherChild *> (self);
  child->grace_timer_ = 0;
  if (child->pid_ > 0)
    {
      report ("the watcher did not end within %u s of SIGTERM; killing it", kStopGraceS);
      kill (child->pid_, SIGKILL);
    }
  return G_SOURCE_REMOVE;
}

} // namespace stw::events
