/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The letters go out with write(2), byte for byte: no stdio buffer to
 * flush and no conversion to the locale's charset, which GLib's printing
 * would apply. */
#include "standard-streams.h"

#include "shutdown.h"

#include "common/log-queue.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

bool output_failed;

void
give_up_output (const char *reason)
{
  output_failed = true;
  stw::log_debug ("could not write to standard output - %s", reason);
  request_shutdown ();
}

gboolean
on_standard_output_hangup (gint fd, GIOCondition condition, gpointer data)
{
  (void) fd;
  (void) condition;
  (void) data;
  if (!output_failed)
    stw::log_debug ("the reader of standard output has gone away");
  output_failed = true;
  request_shutdown ();
  return G_SOURCE_REMOVE;
}

} // namespace

bool
occupy_standard_descriptors ()
{
  for (int fd = 0; fd <= 2; fd++)
    {
      if (fcntl (fd, F_GETFD) >= 0 || errno != EBADF)
        continue;
      /* The lowest free descriptor, so fd itself. */
      int null_fd;
      do
        null_fd = open ("/dev/null", O_RDWR);
      while (null_fd < 0 && errno == EINTR);
      if (null_fd < 0)
        return false;
      if (null_fd != fd)
        {
          dup2 (null_fd, fd);
          close (null_fd);
        }
    }
  return true;
}

namespace {

/* Whether standard output takes writes that fail rather than wait; a
 * terminal, for one, does not. */
bool nowait_writes = true;

/* Writes the letter if standard output takes it at once, with no poll
 * before: true when that settled it (written, or output given up), false
 * when the letter must wait. */
bool
write_at_once (char letter)
{
  if (!nowait_writes)
    return false;
  struct iovec part = {&letter, 1};
  ssize_t written = pwritev2 (STDOUT_FILENO, &part, 1, -1, RWF_NOWAIT);
  if (written == 1)
    return true;
  if (written < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS))
    nowait_writes = false;
  if (written < 0 && (errno == EAGAIN || errno == EINTR || !nowait_writes))
    return false;
  give_up_output (written < 0 ? g_strerror (errno) : "nothing was written");
  return true;
}

} // namespace

void
write_letter (char letter)
{
  if (output_failed || write_at_once (letter))
    return;

  bool lines_sent = false;
  for (;;)
    {
      /* Waiting in poll, not in write: a shutdown request, which hangs up
       * the shutdown pipe, ends the wait. Once it is requested the letter
       * goes out only if standard output takes it at once. Before the
       * first wait for the reader, this thread's waiting log lines go out. */
      const bool stopping = shutdown_requested ();
      struct pollfd fds[2] = {{STDOUT_FILENO, POLLOUT, 0}, {stopping ? -1 : shutdown_pipe_read_fd (), POLLIN, 0}};
      int ready = poll (fds, 2, stopping || !lines_sent ? 0 : -1);
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready == 0 && !stopping && !lines_sent)
        {
          stw::send_log ();
          lines_sent = true;
          continue;
        }
      if (ready == 0 || (ready > 0 && fds[0].revents == 0))
        return; /* shutting down; the letter is dropped */

      ssize_t written = write (STDOUT_FILENO, &letter, 1);
      if (written == 1)
        return;
      if (written < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        continue;
      give_up_output (written < 0 ? g_strerror (errno) : "nothing was written");
      return;
    }
}

void
watch_standard_output ()
{
  /* Only error and hang-up: on a regular file or /dev/null neither ever
   * comes, so such an output costs nothing. */
  g_unix_fd_add (STDOUT_FILENO, static_cast<GIOCondition> (G_IO_ERR | G_IO_HUP), on_standard_output_hangup, nullptr);
}
