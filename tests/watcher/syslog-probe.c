/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Logs a fixed set of messages through every syslog entry point; built
 * fortified, so that syslog() and vsyslog() become __syslog_chk() and
 * __vsyslog_chk(). The "plain" calls go through pointers, which the
 * fortified headers cannot redirect. */
#include <errno.h>
#include <stdarg.h>
#include <syslog.h>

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

int
main (void)
{
  void (*volatile plain) (int, const char *, ...) = syslog;
  syslog (LOG_DEBUG, "fortified %s %d", "syslog", 1);
  log_v (LOG_DEBUG, "fortified %s %d", "vsyslog", 2);
  plain (LOG_USER | LOG_ERR, "plain syslog");
  log_plain_v (LOG_DEBUG, "plain %s", "vsyslog");
  syslog (LOG_DEBUG, "[%u] two\nlines \\ and a trailing newline \n", 42u);
  errno = ENOENT;
  syslog (LOG_DEBUG, "errno: %m, 100%%");
  return 0;
}
