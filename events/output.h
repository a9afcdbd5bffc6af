/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What sctoken-events writes: one line per event on standard output, and
 * its messages, "sctoken-events: ...", on standard error. */
#pragma once

#include "token-event.h"

#include <glib.h>
#include <string>

namespace stw::events {

/* "2026-12-30T21:10:03.123+00:00 inserted": local time to the millisecond,
 * with the zone's offset. */
std::string event_line (TokenEvent event, GDateTime *time);

enum class OutputResult {
  written,
  gone,   /* nobody reads standard output any more */
  failed, /* explained on standard error */
};

/* Writes the event's line for now, with its newline, at once. */
OutputResult print_event (TokenEvent event);

void report (const char *format, ...) G_GNUC_PRINTF (1, 2);

/* "ended with status N" or "was killed by signal N (NAME)", of a wait status. */
std::string describe_wait_status (int wait_status);

} // namespace stw::events
