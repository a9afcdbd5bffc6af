/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The one output format of the harnesses: a figure per JSON line, which
 * scripts/bench gathers into the table. */
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

namespace stw::bench {

/* The logging mode the figures are measured in ("none", "listener"), or
 * empty when the programs log as the machine lets them. */
inline std::string figure_logging_mode;
/* The machine's load (the one-minute average) when the current round
 * began; negative before the first. */
inline double figure_load = -1;

/* Notes the machine's load for the figures of the round that begins. */
inline void note_load ()
{
  std::ifstream in ("/proc/loadavg");
  double load = -1;
  if (in >> load)
    figure_load = load;
}

/* One figure of one program (impl) in one round (run). */
inline void emit (const std::string &figure, const std::string &impl, int run, double value, const char *unit)
{
  std::string extra;
  if (!figure_logging_mode.empty ())
    extra += ", \"logging\": \"" + figure_logging_mode + "\"";
  if (figure_load >= 0) {
    char load[32];
    std::snprintf (load, sizeof load, ", \"load\": %.2f", figure_load);
    extra += load;
  }
  std::printf ("{\"figure\": \"%s\", \"impl\": \"%s\", \"run\": %d, \"value\": %.6g, \"unit\": \"%s\"%s}\n",
               figure.c_str (), impl.c_str (), run, value, unit, extra.c_str ());
  std::fflush (stdout);
}

} // namespace stw::bench
