/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Runs the action of one kind of event: once per event, one run at a time,
 * in the order of the events, without making anyone wait. Events that come
 * while a run lasts are counted and their runs follow; the other kind's
 * runner is independent, so a slow insertion's action never holds up or
 * loses a removal's. */
#pragma once

#include "settings.h"
#include "token-event.h"

#include "common/glib-ptr.h"

#include <functional>
#include <glib.h>

namespace stw::events {

class ActionRunner {
public:
  /* on_idle: called whenever the runner has nothing left to run. */
  ActionRunner (TokenEvent kind, ActionCommand command, std::function<void ()> on_idle);
  ~ActionRunner ();
  ActionRunner (const ActionRunner &) = delete;
  ActionRunner &operator= (const ActionRunner &) = delete;

  /* One more event of this kind. */
  void post ();
  /* Forgets the runs not yet started; the one under way goes on. */
  void drop_pending ();
  bool idle () const { return pid_ == 0 && pending_ == 0; }

private:
  static void on_exit (GPid pid, gint wait_status, gpointer self);
  void run_next ();
  const char *kind_name () const;

  TokenEvent kind_;
  ActionCommand command_;
  std::function<void ()> on_idle_;
  GUniquePtr<char *> argv_;
  GUniquePtr<char *> envp_; /* ours, with SCTOKEN_EVENT */
  unsigned long pending_ = 0;
  GPid pid_ = 0;
  guint child_watch_ = 0;
};

} // namespace stw::events
