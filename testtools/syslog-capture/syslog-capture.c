/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Preload library for tests: captures syslog messages into a file.
 *
 * With STW_SYSLOG_CAPTURE set to a path, every message given to syslog,
 * vsyslog or their fortified forms is appended to that file as one line
 *
 *   <PRIORITY>MESSAGE
 *
 * where PRIORITY is the decimal priority argument exactly as passed (level
 * and facility bits), and MESSAGE is the formatted text with "\" written as
 * "\\" and a newline as "\n", so that a record is always one line. Each
 * record is one write() on a descriptor opened with O_APPEND, so records from
 * several threads or processes never interleave. Without the variable the
 * calls go to the system's syslog as usual.
 *
 * The file is opened for each record and closed again: the library holds no
 * descriptor of its own between calls, so it does not disturb a process that
 * counts or limits its descriptors.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#define EXPORT __attribute__ ((visibility ("default")))

typedef void (*vsyslog_chk_fn) (int, int, const char *, va_list);
typedef void (*vsyslog_fn) (int, const char *, va_list);

/* syslog's "%m" is the text of errno at the call; printf does not know it.
 * Returns a newly allocated format with every "%m" replaced, or NULL when
 * the format needs no change or memory ran out. */
static char *
expand_percent_m (const char *format, int saved_errno)
{
  if (!strstr (format, "%m"))
    return NULL;
  const char *text = strerror (saved_errno);
  size_t extra = 0;
  for (const char *p = text; *p; p++)
    extra += *p == '%' ? 2 : 1;
  size_t len = strlen (format);
  char *out = malloc (len + 1 + (len / 2 + 1) * extra);
  if (!out)
    return NULL;
  char *o = out;
  for (const char *p = format; *p; p++)
    {
      if (p[0] == '%' && p[1] == '%')
        {
          *o++ = *p++;
          *o++ = *p;
        }
      else if (p[0] == '%' && p[1] == 'm')
        {
          for (const char *t = text; *t; t++)
            {
              if (*t == '%')
                *o++ = '%';
              *o++ = *t;
            }
          p++;
        }
      else
        *o++ = *p;
    }
  *o = '\0';
  return out;
}

static void
write_all (int fd, const char *buf, size_t len)
{
  while (len > 0)
    {
      ssize_t n = write (fd, buf, len);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return;
      buf += n;
      len -= (size_t) n;
    }
}

static void
capture (const char *path, int priority, const char *format, va_list ap)
{
  int saved_errno = errno;
  char *expanded = expand_percent_m (format, saved_errno);
  char *message = NULL;
  va_list copy;
  va_copy (copy, ap);
  errno = saved_errno;
  int len = vasprintf (&message, expanded ? expanded : format, copy);
  va_end (copy);
  free (expanded);
  if (len < 0)
    {
      errno = saved_errno;
      return;
    }

  char head[32];
  int head_len = snprintf (head, sizeof head, "<%d>", priority);
  char *record = malloc ((size_t) head_len + 2 * (size_t) len + 2);
  if (record)
    {
      char *o = record;
      memcpy (o, head, (size_t) head_len);
      o += head_len;
      for (const char *p = message; *p; p++)
        {
          if (*p == '\\')
            {
              *o++ = '\\';
              *o++ = '\\';
            }
          else if (*p == '\n')
            {
              *o++ = '\\';
              *o++ = 'n';
            }
          else
            *o++ = *p;
        }
      *o++ = '\n';
      int fd;
      do
        fd = open (path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      while (fd < 0 && errno == EINTR);
      if (fd >= 0)
        {
          write_all (fd, record, (size_t) (o - record));
          close (fd);
        }
      free (record);
    }
  free (message);
  errno = saved_errno;
}

static void
forward (int priority, const char *format, va_list ap)
{
  /* The fortified entry exists in every glibc that has the plain one and
   * takes the same arguments plus the fortify level. */
  static vsyslog_chk_fn next_chk;
  static vsyslog_fn next;
  if (!next_chk && !next)
    {
      next_chk = (vsyslog_chk_fn) dlsym (RTLD_NEXT, "__vsyslog_chk");
      if (!next_chk)
        next = (vsyslog_fn) dlsym (RTLD_NEXT, "vsyslog");
    }
  if (next_chk)
    next_chk (priority, 0, format, ap);
  else if (next)
    next (priority, format, ap);
}

static void
dispatch (int priority, const char *format, va_list ap)
{
  const char *path = getenv ("STW_SYSLOG_CAPTURE");
  if (path && *path)
    capture (path, priority, format, ap);
  else
    forward (priority, format, ap);
}

EXPORT void
vsyslog (int priority, const char *format, va_list ap)
{
  dispatch (priority, format, ap);
}

EXPORT void
syslog (int priority, const char *format, ...)
{
  va_list ap;
  va_start (ap, format);
  dispatch (priority, format, ap);
  va_end (ap);
}

EXPORT void
__vsyslog_chk (int priority, int flag, const char *format, va_list ap)
{
  (void) flag;
  dispatch (priority, format, ap);
}

EXPORT void
__syslog_chk (int priority, int flag, const char *format, ...)
{
  (void) flag;
  va_list ap;
  va_start (ap, format);
  dispatch (priority, format, ap);
  va_end (ap);
}
