/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Each thread owns everything it logs with: its socket, its waiting lines,
 * its count of dropped lines and its formatted time, all thread-local. The
 * one process-wide value, whether the threads send for themselves, is
 * written once before a second thread exists. */
#include "common/log-queue.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <glib.h>

namespace stw {

namespace {

/* LOG_USER | LOG_DEBUG, as syslog(3) sends a LOG_DEBUG line without openlog. */
constexpr int kPriority = LOG_USER | LOG_DEBUG;
const char kLogSocket[] = "/dev/log";
/* About six events' lines of one thread. */
constexpr unsigned kWaitingLines = 32;
constexpr int kRoomWaitMs = 10;
constexpr int kDrainMs = 500;
/* Room for a usual line; a longer one is formatted on the heap. */
constexpr size_t kLineRoom = 512;

constinit bool own_sockets = false;

struct Datagram {
  char *bytes = nullptr;
  size_t size = 0;
};

enum class Sent { yes, busy, no_logger };

struct ThreadLog {
  int fd = -1;
  bool registered = false; /* for end_of_thread */
  bool connected = false;
  bool stalled = false; /* the last wait for room ran out, and nothing went since */
  bool tried = false;
  time_t tried_at = 0; /* monotonic second of the last connect */
  time_t stamp_second = -1;
  char stamp[24] = {}; /* "<15>Mmm dd hh:mm:ss " */
  size_t stamp_size = 0;
  unsigned long dropped = 0; /* since the last line that said so */
  unsigned head = 0, count = 0;
  Datagram waiting[kWaitingLines] = {};

  void forget_waiting ()
  {
    for (; count > 0; count--, head = (head + 1) % kWaitingLines)
      free (waiting[head].bytes);
    head = 0;
  }
};

/* Left as it is when the process ends: exit's handlers, drain_log among
 * them, still use the main thread's. Another thread's is cleaned up when
 * it ends, through the key. */
constinit thread_local ThreadLog self;
constinit thread_local unsigned int thread_pid = 0;
pthread_key_t thread_end_key;
bool have_thread_end_key = false;

time_t
monotonic_second ()
{
  struct timespec now;
  clock_gettime (CLOCK_MONOTONIC_COARSE, &now);
  return now.tv_sec;
}

/* The priority and time as syslog(3) writes them: C locale names, the
 * local time zone; formatted again only when the second changes. */
void
update_stamp ()
{
  const time_t now = time (nullptr);
  if (now == self.stamp_second)
    return;
  static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm local;
  if (!localtime_r (&now, &local))
    local = {};
  const int size = snprintf (self.stamp, sizeof self.stamp, "<%d>%s %2d %02d:%02d:%02d ", kPriority,
                             months[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  self.stamp_size = size > 0 ? static_cast<size_t> (size) : 0;
  self.stamp_second = now;
}

/* Once a second at most: a missing logger costs no call per line. */
bool
connect_to_logger ()
{
  if (self.connected)
    return true;
  const time_t now = monotonic_second ();
  if (self.tried && now == self.tried_at)
    return false;
  self.tried = true;
  self.tried_at = now;
  if (self.fd < 0)
    self.fd = socket (AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (self.fd < 0)
    return false;
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  memcpy (address.sun_path, kLogSocket, sizeof kLogSocket);
  int result;
  do
    result = connect (self.fd, reinterpret_cast<struct sockaddr *> (&address), sizeof address);
  while (result < 0 && errno == EINTR);
  self.connected = result == 0;
  return self.connected;
}

Sent
send_datagram (const char *bytes, size_t size)
{
  for (int attempt = 0; attempt < 2; attempt++)
    {
      if (!connect_to_logger ())
        return Sent::no_logger;
      ssize_t result;
      do
        result = send (self.fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      while (result < 0 && errno == EINTR);
      if (result >= 0)
        {
          self.stalled = false;
          return Sent::yes;
        }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == ENOMEM)
        return Sent::busy;
      if (errno == EMSGSIZE)
        return Sent::no_logger;
      /* The logger went away, or another took its place: connect again. */
      self.connected = false;
    }
  return Sent::no_logger;
}

bool
keep_waiting (const char *bytes, size_t size)
{
  if (self.count == kWaitingLines)
    return false;
  char *copy = static_cast<char *> (malloc (size));
  if (!copy)
    return false;
  memcpy (copy, bytes, size);
  self.waiting[(self.head + self.count) % kWaitingLines] = {copy, size};
  self.count++;
  return true;
}

void send_line (const char *bytes, size_t size);

/* Where the dropped lines were: right before the lines that follow. */
void
say_how_many_were_dropped ()
{
  char line[kLineRoom];
  update_stamp ();
  const int size =
    snprintf (line, sizeof line, "%.*s%s: log lines dropped because the system logger did not take them: %lu",
              static_cast<int> (self.stamp_size), self.stamp, program_invocation_short_name, self.dropped);
  if (size <= 0 || static_cast<size_t> (size) >= sizeof line)
    return;
  const unsigned long dropped = self.dropped;
  self.dropped = 0;
  switch (send_datagram (line, static_cast<size_t> (size)))
    {
    case Sent::yes: break;
    case Sent::busy:
      if (!keep_waiting (line, static_cast<size_t> (size)))
        self.dropped = dropped;
      break;
    case Sent::no_logger: self.dropped = dropped; break;
    }
}

/* Sends the waiting lines the logger takes now, the oldest first. */
void
send_waiting ()
{
  while (self.count > 0)
    {
      Datagram &line = self.waiting[self.head];
      switch (send_datagram (line.bytes, line.size))
        {
        case Sent::yes:
          free (line.bytes);
          line = {};
          self.head = (self.head + 1) % kWaitingLines;
          self.count--;
          break;
        case Sent::busy: return;
        case Sent::no_logger:
          self.dropped += self.count;
          self.forget_waiting ();
          break;
        }
    }
  if (self.dropped > 0 && self.connected)
    say_how_many_were_dropped ();
}

void
send_line (const char *bytes, size_t size)
{
  if (self.count > 0)
    send_waiting ();
  /* Once lines were dropped, the next ones are too until those that
   * waited have gone: the gap stays in one place, where the count is. */
  if (self.count > 0 && self.dropped > 0)
    {
      self.dropped++;
      return;
    }
  if (self.count == 0 && self.dropped > 0 && connect_to_logger ())
    say_how_many_were_dropped ();
  if (self.count > 0)
    {
      if (!keep_waiting (bytes, size))
        self.dropped++;
      return;
    }
  switch (send_datagram (bytes, size))
    {
    case Sent::yes: break;
    case Sent::busy:
      if (!keep_waiting (bytes, size))
        self.dropped++;
      break;
    case Sent::no_logger: self.dropped++; break;
    }
}

void
log_to_own_socket (int saved_errno, const char *format, va_list args)
{
  if (!self.registered && have_thread_end_key)
    self.registered = pthread_setspecific (thread_end_key, &self) == 0;
  update_stamp ();
  char room[kLineRoom];
  const size_t head = self.stamp_size + strlen (program_invocation_short_name) + 2;
  if (head >= sizeof room)
    return;
  char *end = stpcpy (stpcpy (stpcpy (room, self.stamp), program_invocation_short_name), ": ");
  va_list again;
  va_copy (again, args);
  errno = saved_errno; /* for "%m" */
  const int length = vsnprintf (end, sizeof room - head, format, args);
  if (length < 0)
    {
      va_end (again);
      return;
    }
  if (static_cast<size_t> (length) < sizeof room - head)
    send_line (room, head + static_cast<size_t> (length));
  else if (char *line = static_cast<char *> (malloc (head + static_cast<size_t> (length) + 1)))
    {
      memcpy (line, room, head);
      errno = saved_errno;
      vsnprintf (line + head, static_cast<size_t> (length) + 1, format, again);
      send_line (line, head + static_cast<size_t> (length));
      free (line);
    }
  else
    self.dropped++;
  va_end (again);
}

/* Waits until the logger has room or ms have passed; false when they did. */
bool
wait_for_room (int ms)
{
  struct pollfd room = {self.fd, POLLOUT, 0};
  int ready;
  do
    ready = poll (&room, 1, ms);
  while (ready < 0 && errno == EINTR);
  return ready > 0;
}

void
send_waiting_within (int ms, bool even_if_stalled)
{
  send_waiting ();
  if (self.count == 0 || (self.stalled && !even_if_stalled))
    return;
  struct timespec now;
  clock_gettime (CLOCK_MONOTONIC, &now);
  const long long deadline = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + ms;
  while (self.count > 0 && self.connected)
    {
      clock_gettime (CLOCK_MONOTONIC, &now);
      const long long left = deadline - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
      if (left <= 0 || !wait_for_room (static_cast<int> (left)))
        {
          self.stalled = true;
          return;
        }
      send_waiting ();
    }
}

/* The child keeps the socket, which it may share with its parent, and
 * nothing its parent still had to send. */
void
after_fork_in_child ()
{
  thread_pid = 0;
  if (own_sockets)
    {
      self.forget_waiting ();
      self.dropped = 0;
    }
}

/* A thread that ends sends what it still holds, as the process does at
 * exit, and gives its socket back. */
void
end_of_thread (void *)
{
  send_waiting_within (kDrainMs, true);
  self.forget_waiting ();
  if (self.fd >= 0)
    close (self.fd);
  self = ThreadLog{};
}

/* While the program or library loads, before a thread of its own exists. */
__attribute__ ((constructor)) void
prepare_threads_and_forks ()
{
  have_thread_end_key = pthread_key_create (&thread_end_key, end_of_thread) == 0;
  pthread_atfork (nullptr, nullptr, after_fork_in_child);
}

/* The main loop's part: the thread that switched tries its waiting lines
 * before each poll, and while some wait the loop wakes to try again, ever
 * less often while the logger takes none. A wake-up on the logger's room
 * would take every slot it frees, and the other threads' lines, tried only
 * when they log or block, would never get one. */
constexpr int kFirstRetryMs = 20;
constexpr int kLastRetryMs = 1000;

struct SenderSource {
  GSource source;
  int retry_ms;
};

gboolean
send_before_polling (GSource *source, gint *timeout)
{
  auto *sender = reinterpret_cast<SenderSource *> (source);
  *timeout = -1;
  const unsigned before = self.count;
  if (before > 0)
    send_waiting ();
  if (self.count == 0)
    {
      sender->retry_ms = kFirstRetryMs;
      return FALSE;
    }
  sender->retry_ms = self.count < before ? kFirstRetryMs : std::min (2 * sender->retry_ms, kLastRetryMs);
  *timeout = sender->retry_ms;
  return FALSE;
}

gboolean
never_ready (GSource *)
{
  return FALSE;
}

gboolean
never_dispatched (GSource *, GSourceFunc, gpointer)
{
  return G_SOURCE_CONTINUE;
}

GSourceFuncs sender_funcs = {send_before_polling, never_ready, never_dispatched, nullptr, nullptr, nullptr};

} // namespace

void
log_debug (const char *format, ...)
{
  const int saved_errno = errno;
  va_list args;
  va_start (args, format);
  if (own_sockets)
    log_to_own_socket (saved_errno, format, args);
  else
    vsyslog (LOG_DEBUG, format, args);
  va_end (args);
  errno = saved_errno;
}

unsigned int
log_pid ()
{
  if (thread_pid == 0)
    thread_pid = static_cast<unsigned int> (getpid ());
  return thread_pid;
}

void
log_to_own_sockets ()
{
  if (own_sockets)
    return;
  own_sockets = true;
  connect_to_logger ();
  auto *sender = reinterpret_cast<SenderSource *> (g_source_new (&sender_funcs, sizeof (SenderSource)));
  sender->retry_ms = kFirstRetryMs;
  g_source_set_priority (&sender->source, G_PRIORITY_DEFAULT_IDLE);
  g_source_attach (&sender->source, nullptr);
  g_source_unref (&sender->source);
  atexit (drain_log);
}

void
send_log ()
{
  if (!own_sockets || self.count == 0)
    return;
  const int saved_errno = errno;
  send_waiting_within (kRoomWaitMs, false);
  errno = saved_errno;
}

void
drain_log ()
{
  if (!own_sockets || (self.count == 0 && self.dropped == 0))
    return;
  const int saved_errno = errno;
  send_waiting_within (kDrainMs, true);
  errno = saved_errno;
}

void
close_log_socket ()
{
  if (self.fd < 0)
    return;
  close (self.fd);
  self.fd = -1;
  self.connected = false;
}

} // namespace stw
