/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Logs a fixed set of messages through every syslog entry point; built
 * fortified, so that syslog() and vsyslog() become __syslog_chk() and
 * __vsyslog_chk(). The "plain" calls go through pointers, which the
 * fortified headers cannot redirect. Then it sends datagrams to /dev/log
 * itself, one with the header syslog(3) writes and one without, and logs
 * once from a second thread. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

static void
log_v (int priority, const char *format, ...)
{
  va_list ap;
  va_start (ap, format);
  vsyslog (priority, format, ap);
  va_end (ap);
}

static void
log_plain_v (int priority, const char *format, ...)
{
  void (*volatile plain) (int, const char *, va_list) = vsyslog;
  va_list ap;
  va_start (ap, format);
  plain (priority, format, ap);
  va_end (ap);
}

static void *
log_from_a_thread (void *data)
{
  syslog (LOG_DEBUG, "from another thread");
  return data;
}

int
main (void)
{
  void (*volatile plain) (int, const char *, ...) = syslog;
  syslog (LOG_DEBUG, "fortified %s %d", "syslog", 1);
  log_v (LOG_DEBUG, "fortified %s %d", "vsyslog", 2);
  plain (LOG_DAEMON | LOG_ERR, "plain syslog");
  log_plain_v (LOG_DEBUG, "plain %s", "vsyslog");
  syslog (LOG_DEBUG, "[%u] two\nlines \\ and a trailing newline \n", 42u);
  errno = ENOENT;
  syslog (LOG_DEBUG, "errno: %m, 100%%");

  int fd = socket (AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un log_socket = {.sun_family = AF_UNIX, .sun_path = "/dev/log"};
  if (fd < 0 || connect (fd, (struct sockaddr *) &log_socket, sizeof log_socket) != 0)
    return 1;
  char datagram[256];
  time_t now = time (NULL);
  size_t size = strftime (datagram, sizeof datagram, "<15>%h %e %T ", localtime (&now));
  size +=
    (size_t) snprintf (datagram + size, sizeof datagram - size, "%s: a datagram\n", program_invocation_short_name);
  if (send (fd, datagram, size, 0) != (ssize_t) size || send (fd, "no header", 9, 0) != 9)
    return 1;
  close (fd);

  pthread_t thread;
  if (pthread_create (&thread, NULL, log_from_a_thread, NULL) != 0 || pthread_join (thread, NULL) != 0)
    return 1;
  return 0;
}
