/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The one output format of the harnesses: a figure per JSON line, which
 * scripts/bench gathers into the table. */
#pragma once

#include <cstdio>
#include <string>

namespace stw::bench {

/* The logging mode the figures are measured in ("none", "listener"), or
 * empty when the programs log as the machine lets them. */
inline std::string figure_logging_mode;

inline void emit (const std::string &figure, const std::string &impl, int run, double value, const char *unit)
{
  std::string logging;
  if (!figure_logging_mode.empty ())
    logging = ", \"logging\": \"" + figure_logging_mode + "\"";
  std::printf ("{\"figure\": \"%s\", \"impl\": \"%s\", \"run\": %d, \"value\": %.6g, \"unit\": \"%s\"%s}\n",
               figure.c_str (), impl.c_str (), run, value, unit, logging.c_str ());
  std::fflush (stdout);
}

} // namespace stw::bench
