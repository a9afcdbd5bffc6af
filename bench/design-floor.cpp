/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The design floor: the least a program built the way the watcher is built
 * can do to report token events.
 *
 *   bench-design-floor MODULE
 *
 * Two threads, as in the watcher. The event thread waits in NSS exactly as
 * the watcher's does and writes one event record per event into a pipe, in
 * one write: the kind byte ("I" when the slot holds a token, "R" when it
 * does not), the token name's length plus one as a 4-byte host-order int,
 * the name and its NUL. The main thread runs a GLib main loop whose watch on
 * the pipe reads the record (the header in one read, then the name) and
 * writes the letter to standard output. Nothing is logged, no object is
 * made and no signal is emitted: what the watcher costs above this is what
 * its implementation adds to the design. "ready" on standard error once the
 * module is loaded, the thread started and the watch attached. */
#include "floor-nss.h"

#include <glib.h>
#include <pk11pub.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t header_size = 1 + sizeof (gint32);
/* NSS keeps a token name in 32 bytes and its NUL. */
constexpr size_t max_name_size = 33;

GMainLoop *main_loop;

/* Calls io with the count of bytes moved so far until size bytes have
 * moved, repeating on EINTR and EAGAIN as the watcher's pipe transfers do.
 * A record normally takes one call: the pipe moves up to PIPE_BUF bytes at
 * once. */
template <typename Io> bool transfer_all (size_t size, Io io)
{
  for (size_t done = 0; done < size;) {
    ssize_t n = io (done);
    if (n > 0)
      done += size_t (n);
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
      return false;
  }
  return true;
}

bool read_all (int fd, char *bytes, size_t size)
{
  return transfer_all (size, [&] (size_t done) { return read (fd, bytes + done, size - done); });
}

struct EventThread {
  SECMODModule *module;
  int write_fd;
};

gpointer event_thread_main (gpointer data)
{
  auto *thread = static_cast<EventThread *> (data);
  char record[header_size + max_name_size];
  int error = stw::bench::floor_wait_for_events (thread->module, [&] (PK11SlotInfo *slot) {
    record[0] = PK11_IsPresent (slot) ? 'I' : 'R';
    const char *name = PK11_GetTokenName (slot);
    gint32 length = gint32 (strnlen (name, max_name_size - 1) + 1);
    std::memcpy (record + 1, &length, sizeof length);
    std::memcpy (record + header_size, name, size_t (length) - 1);
    record[header_size + size_t (length) - 1] = '\0';
    size_t size = header_size + size_t (length);
    return transfer_all (size, [&] (size_t done) { return write (thread->write_fd, record + done, size - done); });
  });
  std::fprintf (stderr, "bench-design-floor: event thread ended: %d\n", error);
  /* The hang-up ends the main loop. */
  close (thread->write_fd);
  return nullptr;
}

gboolean on_event_record (GIOChannel *channel, GIOCondition condition, gpointer)
{
  if (!(condition & G_IO_IN)) {
    g_main_loop_quit (main_loop);
    return FALSE;
  }
  int fd = g_io_channel_unix_get_fd (channel);
  char header[header_size];
  char name[max_name_size];
  gint32 length = 0;
  if (read_all (fd, header, sizeof header))
    std::memcpy (&length, header + 1, sizeof length);
  if (length < 1 || size_t (length) > sizeof name || !read_all (fd, name, size_t (length))) {
    std::fprintf (stderr, "bench-design-floor: bad event record\n");
    g_main_loop_quit (main_loop);
    return FALSE;
  }
  while (write (STDOUT_FILENO, header, 1) < 0 && errno == EINTR) {
  }
  return TRUE;
}

} // namespace

int main (int argc, char **argv)
{
  if (argc != 2) {
    std::fprintf (stderr, "usage: bench-design-floor MODULE\n");
    return 2;
  }
  main_loop = g_main_loop_new (nullptr, FALSE);
  SECMODModule *module = stw::bench::floor_load_module ("bench-design-floor", argv[1]);
  if (!module)
    return 1;
  int fds[2];
  if (pipe2 (fds, O_CLOEXEC) != 0) {
    std::perror ("bench-design-floor: pipe");
    return 1;
  }
  static EventThread thread{module, fds[1]};
  g_thread_unref (g_thread_new ("event-thread", event_thread_main, &thread));

  GIOChannel *channel = g_io_channel_unix_new (fds[0]);
  GSource *watch = g_io_create_watch (channel, GIOCondition (G_IO_IN | G_IO_HUP));
  g_io_channel_unref (channel);
  /* A recursive watch: GLib then neither blocks nor unblocks it around each
   * dispatch, which a handler that never runs a nested loop does not need. */
  g_source_set_can_recurse (watch, TRUE);
  g_source_set_callback (watch, G_SOURCE_FUNC (on_event_record), nullptr, nullptr);
  g_source_attach (watch, nullptr);
  g_source_unref (watch);

  std::fprintf (stderr, "ready\n");
  std::fflush (stderr);
  g_main_loop_run (main_loop);
  return 1;
}
