/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Reads the watcher's letters from the read end of its standard output:
 * "I" for an insertion, "R" for a removal, nothing else. */
#pragma once

#include "token-event.h"

#include <functional>
#include <glib.h>

namespace stw::events {

class LetterReader {
public:
  using EventHandler = std::function<void (TokenEvent)>;

  /* Takes fd, watches it in the default main context and hands over each
   * letter as it comes, in order. */
  LetterReader (int fd, EventHandler on_event);
  ~LetterReader (); /* closes fd */
  LetterReader (const LetterReader &) = delete;
  LetterReader &operator= (const LetterReader &) = delete;

  /* Reads what is there now, up to end of stream: what a watcher that has
   * ended wrote last. */
  void drain ();

private:
  static gboolean on_readable (gint fd, GIOCondition condition, gpointer self);
  /* False once the stream has ended or failed. */
  bool read_available ();
  void close_stream ();

  int fd_;
  guint source_ = 0;
  EventHandler on_event_;
};

} // namespace stw::events
