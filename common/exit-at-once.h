/* Ending a process whose other thread may be inside NSS or a driver. */
#pragma once

#include <cstdio>
#include <unistd.h>

namespace stw {

/* Ends the process with status at once: exit handlers and static
 * destructors would tear NSS and the driver down under a thread that is
 * still waiting in them. What stdio holds is written first. */
[[noreturn]] inline void
exit_at_once (int status)
{
  fflush (nullptr);
  _exit (status);
}

} // namespace stw
