/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "output.h"

#include "common/glib-ptr.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace stw::events {

// Turns token events into timestamped lines on standard output and messages into prefixed lines on
// standard error. print_event takes the current local time, has event_line build the text and
// writes it straight to the descriptor until the whole line is out or an error ends the loop.
// Errors other than a vanished reader go through report, and describe_wait_status supplies a
// phrase for such messages.
std::string
event_line (TokenEvent event, GDateTime *time)
{
  GUniquePtr<char> seconds (g_date_time_format (time, "%Y-%m-%dT%H:%M:%S"));
  GUniquePtr<char> offset (g_date_time_format (time, "%:z"));
  char millis[16];
  snprintf (millis, sizeof millis, ".%03d", g_date_time_get_microsecond (time) / 1000);
  return std::string (seconds.get ()) + millis + offset.get () + " " + event_name (event);
}

OutputResult
print_event (TokenEvent event)
{
  GUniquePtr<GDateTime> now (g_date_time_new_now_local ());
  /* One write per line, no stdio buffer: a reader sees each line whole and
   * at once. */
  std::string line = event_line (event, now.get ()) + "\n";
  size_t done = 0;
  // A write may take only part of the line, so done marks where the next one resumes; after EINTR
  // the same rest is tried again.
  while (done < line.size ())
    {
      ssize_t n = write (STDOUT_FILENO, line.data () + done, line.size () - done);
      if (n >= 0)
        done += static_cast<size_t> (n);
      else if (errno == EPIPE)
        return OutputResult::gone;
      else if (errno == EAGAIN)
        {
          /* A non-blocking descriptor inherited from the caller. */
          struct pollfd ready = {STDOUT_FILENO, POLLOUT, 0};
          (void) poll (&ready, 1, -1);
        }
      else if (errno != EINTR)
        {
          report ("cannot write to standard output: %s", strerror (errno));
          return OutputResult::failed;
        }
    }
  return OutputResult::written;
}

void
report (const char *format, ...)
{
  va_list args;
  va_start (args, format);
  GUniquePtr<char> text (g_strdup_vprintf (format, args));
  va_end (args);
  fprintf (stderr, "sctoken-events: %s\n", text.get ());
  fflush (stderr);
}

std::string
describe_wait_status (int wait_status)
{
  if (WIFEXITED (wait_status))
    return "ended with status " + std::to_string (WEXITSTATUS (wait_status));
  if (WIFSIGNALED (wait_status))
    {
      int number = WTERMSIG (wait_status);
      // The name comes without its prefix, TERM for 15, which gives "signal 15 (SIGTERM)"; an
      // unknown number yields null and is printed alone.
      const char *name = sigabbrev_np (number);
      return "was killed by signal " + std::to_string (number) + (name ? std::string (" (SIG") + name + ")" : "");
    }
  return "ended with wait status " + std::to_string (wait_status);
}

} // namespace stw::events
