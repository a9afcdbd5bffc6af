/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The watcher as sctoken-events' child: started with its standard output
 * on a pipe whose letters a LetterReader reads, started again whenever it
 * ends (paced by RestartPacing, each end reported on standard error), and
 * ended with SIGTERM when sctoken-events ends. */
#pragma once

#include "letter-reader.h"
#include "restart-pacing.h"

#include <functional>
#include <glib.h>
#include <memory>
#include <string>

namespace stw::events {

class WatcherChild {
public:
  struct Handlers {
    LetterReader::EventHandler on_event;
    std::function<void ()> on_give_up; /* the watcher cannot set itself up: nothing will start it again */
    std::function<void ()> on_stopped; /* after stop (): no watcher is left */
  };

  WatcherChild (std::string program, Handlers handlers);
  ~WatcherChild ();
  WatcherChild (const WatcherChild &) = delete;
  WatcherChild &operator= (const WatcherChild &) = delete;

  void start ();
  /* Starts no watcher any more; ends the one that runs (SIGTERM, SIGKILL
   * if it is still there after a grace period) and waits for it. */
  void stop ();
  /* Whether a watcher process exists (running or not yet reaped). */
  bool running () const { return pid_ > 0; }

private:
  static void on_child_exit (GPid pid, gint wait_status, gpointer self);
  static gboolean on_restart_due (gpointer self);
  static gboolean on_grace_over (gpointer self);
  /* After an end (wait status) or a failed start (nullopt). */
  void plan_restart (gint64 ran_us, std::optional<int> wait_status);

  std::string program_;
  Handlers handlers_;
  RestartPacing pacing_;
  std::unique_ptr<LetterReader> reader_;
  GPid pid_ = 0;
  gint64 started_at_ = 0;
  guint child_watch_ = 0;
  guint restart_timer_ = 0;
  guint grace_timer_ = 0;
  bool stopping_ = false;
};

} // namespace stw::events
