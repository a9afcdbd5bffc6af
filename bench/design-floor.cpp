/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The design floor: the least a program built the way the watcher is built
 * can do to report token events.
 *
 *   bench-design-floor [--lean] MODULE
 *
 * Two threads, as in the watcher. The event thread waits in NSS exactly as
 * the watcher's does, reads the slot's id, series and presence, and writes
 * one event record per event into a pipe: the kind byte ("I" when the slot
 * holds a token, "R" when it does not), the token name's length plus one as
 * a 4-byte host-order int, the name and its NUL, in three writes (kind,
 * length, name). The main thread runs a GLib main loop whose watch on the
 * pipe, non-recursive as GLib makes a watch, reads the record in three
 * reads (kind, length, then the name into a zero-filled slice), and writes
 * the letter to standard output. That is the design as it is specified,
 * with nothing else: nothing is logged, no object is made and no signal is
 * emitted, so what the watcher costs above it is what its implementation
 * adds to the design.
 *
 * --lean cuts what the design leaves to its transfers: the record in one
 * write, the kind and length in one read, no slice, and a recursive watch,
 * which GLib neither blocks nor unblocks around each dispatch.
 *
 * "ready" on standard error once the module is loaded, the thread started
 * and the watch attached. */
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
bool lean;

/* Calls io with the count of bytes moved so far until size bytes have
 * moved, repeating on EINTR and EAGAIN as the watcher's pipe transfers do. */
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

bool read_all (int fd, void *bytes, size_t size)
{
  return transfer_all (size, [&] (size_t done) { return read (fd, static_cast<char *> (bytes) + done, size - done); });
}

bool write_all (int fd, const void *bytes, size_t size)
{
  return transfer_all (size,
                       [&] (size_t done) { return write (fd, static_cast<const char *> (bytes) + done, size - done); });
}

struct EventThread {
  SECMODModule *module;
  int write_fd;
};

bool send_record (int fd, PK11SlotInfo *slot)
{
  /* What the watcher's thread reads of every slot it is given. */
  (void) PK11_GetSlotID (slot);
  (void) PK11_GetSlotSeries (slot);
  char kind = PK11_IsPresent (slot) ? 'I' : 'R';
  char name[max_name_size] = {};
  std::strncpy (name, PK11_GetTokenName (slot), max_name_size - 1);
  gint32 length = gint32 (std::strlen (name) + 1);
  if (!lean)
    return write_all (fd, &kind, 1) && write_all (fd, &length, sizeof length) && write_all (fd, name, size_t (length));
  char record[header_size + max_name_size];
  record[0] = kind;
  std::memcpy (record + 1, &length, sizeof length);
  std::memcpy (record + header_size, name, size_t (length));
  return write_all (fd, record, header_size + size_t (length));
}

gpointer event_thread_main (gpointer data)
{
  auto *thread = static_cast<EventThread *> (data);
  int error = stw::bench::floor_wait_for_events (
    thread->module, [&] (PK11SlotInfo *slot) { return send_record (thread->write_fd, slot); });
  std::fprintf (stderr, "bench-design-floor: event thread ended: %d\n", error);
  /* The hang-up ends the main loop. */
  close (thread->write_fd);
  return nullptr;
}

/* The record's kind, or 0 when it cannot be read. */
char read_record (int fd)
{
  char kind = 0;
  gint32 length = 0;
  if (lean) {
    char header[header_size];
    if (!read_all (fd, header, sizeof header))
      return 0;
    kind = header[0];
    std::memcpy (&length, header + 1, sizeof length);
    char name[max_name_size];
    if (length < 1 || size_t (length) > sizeof name || !read_all (fd, name, size_t (length)))
      return 0;
    return kind;
  }
  if (!read_all (fd, &kind, 1) || !read_all (fd, &length, sizeof length) || length < 1 ||
      size_t (length) > max_name_size)
    return 0;
  void *name = g_slice_alloc0 (size_t (length));
  bool ok = read_all (fd, name, size_t (length));
  g_slice_free1 (size_t (length), name);
  return ok ? kind : 0;
}

gboolean on_event_record (GIOChannel *channel, GIOCondition condition, gpointer)
{
  if (!(condition & G_IO_IN)) {
    g_main_loop_quit (main_loop);
    return FALSE;
  }
  char kind = read_record (g_io_channel_unix_get_fd (channel));
  if (!kind) {
    std::fprintf (stderr, "bench-design-floor: bad event record\n");
    g_main_loop_quit (main_loop);
    return FALSE;
  }
  while (write (STDOUT_FILENO, &kind, 1) < 0 && errno == EINTR) {
  }
  return TRUE;
}

} // namespace

int main (int argc, char **argv)
{
  lean = argc == 3 && std::strcmp (argv[1], "--lean") == 0;
  if (argc != 2 + lean) {
    std::fprintf (stderr, "usage: bench-design-floor [--lean] MODULE\n");
    return 2;
  }
  main_loop = g_main_loop_new (nullptr, FALSE);
  SECMODModule *module = stw::bench::floor_load_module ("bench-design-floor", argv[argc - 1]);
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
  g_source_set_can_recurse (watch, lean);
  g_source_set_callback (watch, G_SOURCE_FUNC (on_event_record), nullptr, nullptr);
  g_source_attach (watch, nullptr);
  g_source_unref (watch);

  std::fprintf (stderr, "ready\n");
  std::fflush (stderr);
  g_main_loop_run (main_loop);
  return 1;
}
