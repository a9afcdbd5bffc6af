/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The queue holds a fixed number of slots, each with room for a usual line
 * (a longer one is kept on the heap), and is guarded by one mutex. The
 * sending thread passes the oldest line to syslog straight from its slot,
 * with the lock let go, and frees the slot only once syslog has returned,
 * so an empty queue with no sender means that everything has gone. A
 * sender goes on until the queue is empty, lines queued meanwhile included,
 * so a thread that finds another one sending may leave its lines to it. */
#include "common/log-queue.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <glib.h>

namespace stw {

namespace {

/* About five lines per event: room for a few events at once. */
constexpr unsigned long kSlots = 32;
/* Room for a monitor line with a token name escaped in full. */
constexpr size_t kSlotText = 184;

struct Slot {
  char *long_text = nullptr; /* malloc'ed, for a line that does not fit text */
  char text[kSlotText] = {};
};

struct Queue {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t has_room = PTHREAD_COND_INITIALIZER; /* writers and drain_log wait here */
  unsigned long head = 0; /* the line being sent, or the next one */
  unsigned long tail = 0; /* where the next line goes */
  bool sending = false;   /* a thread is passing the queue's lines to syslog */
  bool draining = false;
  bool started = false;
  unsigned room_waiters = 0;
  Slot slots[kSlots] = {};
};

constinit Queue queue;
/* Written under the lock; read without it only to choose the road. */
constinit std::atomic<bool> queueing{false};
constinit std::atomic<bool> has_lines{false};
constinit std::atomic<unsigned int> cached_pid{0};

void
wait_for_room ()
{
  queue.room_waiters++;
  pthread_cond_wait (&queue.has_room, &queue.lock);
  queue.room_waiters--;
}

void
before_fork ()
{
  /* So that no other thread holds it in the child's copy. */
  pthread_mutex_lock (&queue.lock);
}

void
after_fork_in_parent ()
{
  pthread_mutex_unlock (&queue.lock);
}

/* The lines in the child's copy of the queue are its parent's, which the
 * parent sends. */
void
after_fork_in_child ()
{
  cached_pid.store (0, std::memory_order_relaxed);
  for (unsigned long i = queue.head; i != queue.tail; i++)
    {
      free (queue.slots[i % kSlots].long_text);
      queue.slots[i % kSlots].long_text = nullptr;
    }
  queue.head = queue.tail = 0;
  queue.sending = queue.draining = queue.started = false;
  queue.room_waiters = 0;
  queueing.store (false, std::memory_order_relaxed);
  has_lines.store (false, std::memory_order_relaxed);
  const pthread_mutex_t fresh_lock = PTHREAD_MUTEX_INITIALIZER;
  const pthread_cond_t fresh_cond = PTHREAD_COND_INITIALIZER;
  queue.lock = fresh_lock;
  queue.has_room = fresh_cond;
}

void
watch_for_forks ()
{
  static const bool registered = [] {
    pthread_atfork (before_fork, after_fork_in_parent, after_fork_in_child);
    return true;
  }();
  (void) registered;
}

/* With the lock held and no other sender: passes every queued line to
 * syslog, the oldest first, those queued meanwhile included. */
void
send_queued_lines ()
{
  queue.sending = true;
  while (queue.head != queue.tail)
    {
      Slot &slot = queue.slots[queue.head % kSlots];
      pthread_mutex_unlock (&queue.lock);
      syslog (LOG_DEBUG, "%s", slot.long_text ? slot.long_text : slot.text);
      free (slot.long_text);
      slot.long_text = nullptr;
      pthread_mutex_lock (&queue.lock);
      queue.head++;
      if (queue.room_waiters)
        pthread_cond_broadcast (&queue.has_room);
    }
  has_lines.store (false, std::memory_order_relaxed);
  queue.sending = false;
  if (queue.room_waiters)
    pthread_cond_broadcast (&queue.has_room);
}

/* A line that cannot be formatted here: syslog gets the call itself, once
 * everything queued before it has gone, and nothing overtakes it. */
void
log_after_the_queue (const char *format, va_list args)
{
  pthread_mutex_lock (&queue.lock);
  while (queueing.load (std::memory_order_relaxed) && (queue.sending || queue.draining))
    wait_for_room ();
  if (queueing.load (std::memory_order_relaxed))
    send_queued_lines ();
  vsyslog (LOG_DEBUG, format, args);
  pthread_mutex_unlock (&queue.lock);
}

void
queue_line (const char *format, va_list args)
{
  char text[kSlotText];
  va_list again;
  va_copy (again, args);
  const int length = vsnprintf (text, sizeof text, format, args);
  char *long_text = nullptr;
  if (length >= static_cast<int> (sizeof text))
    {
      long_text = static_cast<char *> (malloc (static_cast<size_t> (length) + 1));
      if (long_text)
        vsnprintf (long_text, static_cast<size_t> (length) + 1, format, again);
    }
  if (length < 0 || (length >= static_cast<int> (sizeof text) && !long_text))
    {
      log_after_the_queue (format, again);
      va_end (again);
      return;
    }
  va_end (again);

  pthread_mutex_lock (&queue.lock);
  while (queueing.load (std::memory_order_relaxed) && (queue.draining || queue.tail - queue.head == kSlots))
    {
      /* Full: the writer makes room itself, unless another thread sends. */
      if (!queue.draining && !queue.sending)
        send_queued_lines ();
      else
        wait_for_room ();
    }
  if (!queueing.load (std::memory_order_relaxed))
    {
      /* Drained meanwhile: straight to syslog, as after the drain. */
      pthread_mutex_unlock (&queue.lock);
      syslog (LOG_DEBUG, "%s", long_text ? long_text : text);
      free (long_text);
      return;
    }
  Slot &slot = queue.slots[queue.tail % kSlots];
  slot.long_text = long_text;
  if (!long_text)
    memcpy (slot.text, text, static_cast<size_t> (length) + 1);
  queue.tail++;
  has_lines.store (true, std::memory_order_relaxed);
  pthread_mutex_unlock (&queue.lock);
}

/* Runs each time before the main context polls, after whatever its last
 * dispatch did; it has no descriptor and never becomes ready, so it costs
 * the loop no wake-up. */
gboolean
send_before_polling (GSource *, gint *timeout)
{
  *timeout = -1;
  send_log ();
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
  if (queueing.load (std::memory_order_acquire))
    queue_line (format, args);
  else
    vsyslog (LOG_DEBUG, format, args);
  va_end (args);
  errno = saved_errno;
}

unsigned int
log_pid ()
{
  unsigned int pid = cached_pid.load (std::memory_order_relaxed);
  if (pid == 0)
    {
      /* Before the first read, so that no child keeps this one. */
      watch_for_forks ();
      pid = static_cast<unsigned int> (getpid ());
      cached_pid.store (pid, std::memory_order_relaxed);
    }
  return pid;
}

void
start_log_queue ()
{
  watch_for_forks ();
  pthread_mutex_lock (&queue.lock);
  if (!queue.started)
    {
      queue.started = true;
      GSource *sender = g_source_new (&sender_funcs, sizeof (GSource));
      g_source_set_priority (sender, G_PRIORITY_DEFAULT_IDLE);
      g_source_attach (sender, nullptr);
      g_source_unref (sender);
      static const bool drained_at_exit = atexit (drain_log) == 0;
      (void) drained_at_exit;
    }
  queueing.store (true, std::memory_order_release);
  pthread_mutex_unlock (&queue.lock);
}

void
send_log ()
{
  if (!has_lines.load (std::memory_order_relaxed) || !queueing.load (std::memory_order_acquire))
    return;
  pthread_mutex_lock (&queue.lock);
  if (queueing.load (std::memory_order_relaxed) && !queue.sending && !queue.draining)
    send_queued_lines ();
  pthread_mutex_unlock (&queue.lock);
}

void
drain_log ()
{
  pthread_mutex_lock (&queue.lock);
  if (queueing.load (std::memory_order_relaxed))
    {
      /* New lines wait until the old ones are out, then go directly. */
      queue.draining = true;
      while (queue.sending)
        wait_for_room ();
      send_queued_lines ();
      queueing.store (false, std::memory_order_release);
      queue.draining = false;
      if (queue.room_waiters)
        pthread_cond_broadcast (&queue.has_room);
    }
  pthread_mutex_unlock (&queue.lock);
}

} // namespace stw
