/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Preload library for tests: captures syslog messages into a file.
 *
 * With STW_SYSLOG_CAPTURE set to a path, every message given to syslog,
 * vsyslog or their fortified forms, and every datagram sent on a socket
 * connected to /dev/log, is appended to that file as one line
 *
 *   TID <PRIORITY>MESSAGE
 *
 * where TID is the id of the thread that logged it, PRIORITY is the decimal
 * priority (level and facility bits) the logger gets: as sent, or as passed
 * with syslog(3)'s default facility, LOG_USER, where it names none; MESSAGE
 * is the formatted text, for a datagram what follows its header, with "\"
 * written as "\\" and a newline as "\n", so that a record is always one
 * line. A datagram whose header is not the one syslog(3) writes ("<PRI>",
 * the time as "Mmm dd hh:mm:ss ", the program's name, ": ") is recorded
 * whole after "malformed datagram: ". Each record is one write() on a
 * descriptor opened with O_APPEND, so records from several threads or
 * processes never interleave. Without the variable the calls go to the
 * system's syslog and sockets as usual.
 *
 * A connect to /dev/log then connects nowhere and every send on that socket
 * succeeds, as to a logger that keeps up, and syslog(3) sends nothing.
 * With STW_SYSLOG_SOCKET set to a path, a socket connected to /dev/log is
 * connected there instead, to a test's own listener, and syslog(3) sends
 * its datagram there as it would to /dev/log, waiting while the listener
 * does not read; a message is recorded once the listener's socket took it.
 *
 * The file is opened for each record and closed again: the library holds no
 * descriptor of its own between calls, so it does not disturb a process that
 * counts or limits its descriptors.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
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

/* No priority: the record is "TID MESSAGE". */
#define NO_PRIORITY INT_MIN

/* Appends "TID <PRIORITY>MESSAGE" with MESSAGE escaped. */
static void
append_record (const char *path, int priority, const char *message, size_t len)
{
  char head[64];
  int head_len = priority != NO_PRIORITY ? snprintf (head, sizeof head, "%d <%d>", (int) gettid (), priority)
                                         : snprintf (head, sizeof head, "%d ", (int) gettid ());
  char *record = malloc ((size_t) head_len + 2 * len + 2);
  if (!record)
    return;
  char *o = record;
  memcpy (o, head, (size_t) head_len);
  o += head_len;
  for (size_t i = 0; i < len; i++)
    {
      if (message[i] == '\\')
        {
          *o++ = '\\';
          *o++ = '\\';
        }
      else if (message[i] == '\n')
        {
          *o++ = '\\';
          *o++ = 'n';
        }
      else
        *o++ = message[i];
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

typedef int (*connect_fn) (int, const struct sockaddr *, socklen_t);
typedef ssize_t (*send_fn) (int, const void *, size_t, int);

static connect_fn next_connect;
static send_fn next_send;

__attribute__ ((constructor)) static void
find_next_functions (void)
{
  next_connect = (connect_fn) dlsym (RTLD_NEXT, "connect");
  next_send = (send_fn) dlsym (RTLD_NEXT, "send");
}

/* What syslog(3) does with a listener: a datagram with its header, sent on
 * a blocking socket. False when it could not be sent. */
static int
send_as_syslog (const char *listener, int priority, const char *message, size_t len)
{
  struct sockaddr_un to = {.sun_family = AF_UNIX};
  if (strlen (listener) >= sizeof to.sun_path)
    return 0;
  strcpy (to.sun_path, listener);
  char head[128];
  int head_len = snprintf (head, sizeof head, "<%d>", priority);
  time_t now = time (NULL);
  struct tm local;
  locale_t c_locale = newlocale (LC_ALL_MASK, "C", (locale_t) 0);
  if (c_locale && localtime_r (&now, &local))
    head_len += (int) strftime_l (head + head_len, sizeof head - (size_t) head_len, "%h %e %T ", &local, c_locale);
  head_len += snprintf (head + head_len, sizeof head - (size_t) head_len, "%s: ", program_invocation_short_name);
  char *datagram = malloc ((size_t) head_len + len);
  int fd = socket (AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int sent = 0;
  if (datagram && fd >= 0 && next_connect (fd, (const struct sockaddr *) &to, sizeof to) == 0)
    {
      memcpy (datagram, head, (size_t) head_len);
      memcpy (datagram + head_len, message, len);
      ssize_t n;
      do
        n = next_send (fd, datagram, (size_t) head_len + len, MSG_NOSIGNAL);
      while (n < 0 && errno == EINTR);
      sent = n >= 0;
    }
  if (fd >= 0)
    close (fd);
  free (datagram);
  return sent;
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
  if (len >= 0)
    {
      const char *listener = getenv ("STW_SYSLOG_SOCKET");
      if (!listener || !*listener || send_as_syslog (listener, priority, message, (size_t) len))
        append_record (path, priority, message, (size_t) len);
      free (message);
    }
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
    capture (path, (priority & LOG_FACMASK) ? priority : priority | LOG_USER, format, ap);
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

/* Datagrams to the log socket. */

/* The socket connected to the log socket at each descriptor, by inode (0
 * for none), and whether it is connected to a listener. */
enum { kDescriptors = 4096 };
static _Atomic ino_t captured[kDescriptors];
static _Atomic unsigned char forwarded[kDescriptors];

static int
is_log_socket (const struct sockaddr *address, socklen_t length)
{
  static const char log_socket[] = "/dev/log";
  const size_t start = offsetof (struct sockaddr_un, sun_path);
  if (!address || address->sa_family != AF_UNIX || length < start + sizeof log_socket - 1)
    return 0;
  const char *path = ((const struct sockaddr_un *) address)->sun_path;
  const size_t room = length - start;
  return strncmp (path, log_socket, room) == 0
         && (room == sizeof log_socket - 1 || path[sizeof log_socket - 1] == '\0');
}

static int
is_digit (char c)
{
  return c >= '0' && c <= '9';
}

/* "Mmm dd hh:mm:ss " as strftime's "%h %e %T " writes it. */
static int
is_stamp (const char *p)
{
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int month = 0;
  while (month < 12 && memcmp (p, months + 3 * month, 3) != 0)
    month++;
  return month < 12 && p[3] == ' ' && (p[4] == ' ' || is_digit (p[4])) && is_digit (p[5]) && p[6] == ' '
         && is_digit (p[7]) && is_digit (p[8]) && p[9] == ':' && is_digit (p[10]) && is_digit (p[11]) && p[12] == ':'
         && is_digit (p[13]) && is_digit (p[14]) && p[15] == ' ';
}

static void
capture_datagram (const char *path, const char *bytes, size_t len)
{
  static const char malformed[] = "malformed datagram: ";
  size_t at = 1;
  int priority = 0;
  while (at < len && at < 5 && is_digit (bytes[at]))
    priority = priority * 10 + (bytes[at++] - '0');
  const char *name = program_invocation_short_name;
  const size_t name_len = strlen (name);
  const size_t stamp = at + 1;
  const size_t message = stamp + 16 + name_len + 2;
  if (len > 0 && bytes[0] == '<' && at > 1 && at < len && bytes[at] == '>' && len >= message && is_stamp (bytes + stamp)
      && memcmp (bytes + stamp + 16, name, name_len) == 0 && memcmp (bytes + stamp + 16 + name_len, ": ", 2) == 0
      && !memchr (bytes + message, '\0', len - message))
    {
      append_record (path, priority, bytes + message, len - message);
      return;
    }
  char *record = malloc (sizeof malformed - 1 + len);
  if (!record)
    return;
  memcpy (record, malformed, sizeof malformed - 1);
  memcpy (record + sizeof malformed - 1, bytes, len);
  append_record (path, NO_PRIORITY, record, sizeof malformed - 1 + len);
  free (record);
}

EXPORT int
connect (int fd, const struct sockaddr *address, socklen_t length)
{
  const char *path = getenv ("STW_SYSLOG_CAPTURE");
  if (!path || !*path || fd < 0 || fd >= kDescriptors || !is_log_socket (address, length))
    return next_connect (fd, address, length);
  const char *listener = getenv ("STW_SYSLOG_SOCKET");
  const int to_listener = listener && *listener;
  if (to_listener)
    {
      struct sockaddr_un to = {.sun_family = AF_UNIX};
      if (strlen (listener) >= sizeof to.sun_path)
        {
          errno = ENAMETOOLONG;
          return -1;
        }
      strcpy (to.sun_path, listener);
      if (next_connect (fd, (const struct sockaddr *) &to, sizeof to) != 0)
        return -1;
    }
  struct stat st;
  if (fstat (fd, &st) != 0)
    return -1;
  forwarded[fd] = (unsigned char) to_listener;
  captured[fd] = st.st_ino;
  return 0;
}

EXPORT ssize_t
send (int fd, const void *bytes, size_t len, int flags)
{
  if (fd >= 0 && fd < kDescriptors && captured[fd] != 0)
    {
      /* Still the same socket, not another one at a reused descriptor. */
      struct stat st;
      if (fstat (fd, &st) == 0 && st.st_ino == captured[fd])
        {
          const ssize_t sent = forwarded[fd] ? next_send (fd, bytes, len, flags) : (ssize_t) len;
          const char *path = getenv ("STW_SYSLOG_CAPTURE");
          if (sent >= 0 && path && *path)
            {
              const int saved_errno = errno;
              capture_datagram (path, bytes, len);
              errno = saved_errno;
            }
          return sent;
        }
      captured[fd] = 0;
    }
  return next_send (fd, bytes, len, flags);
}
