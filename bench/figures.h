/* The one output format of the harnesses: a figure per JSON line, which
 * scripts/bench gathers into the table. */
#pragma once

#include <cstdio>
#include <string>

namespace stw::bench {

inline void emit (const std::string &figure, const std::string &impl, int run, double value, const char *unit)
{
  std::printf ("{\"figure\": \"%s\", \"impl\": \"%s\", \"run\": %d, \"value\": %.6g, \"unit\": \"%s\"}\n",
               figure.c_str (), impl.c_str (), run, value, unit);
  std::fflush (stdout);
}

} // namespace stw::bench
