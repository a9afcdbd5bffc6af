#include "event-reporting.h"

/* The monitor is not wired in yet: with support enabled the watcher logs
 * its driver line and runs on. */
void
set_up_security_token_monitor (const char *driver_path)
{
  (void) driver_path;
}

void
shut_down_security_token_monitor ()
{
}
