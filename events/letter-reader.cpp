/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "letter-reader.h"

#include "output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

namespace stw::events {

// Turns the bytes of a pipe into event callbacks. The main loop calls on_readable, which lets
// read_available empty the pipe; drain does the same on request, and both close the stream once it
// has ended. The descriptor is made non-blocking because read_available reads until nothing is
// left, which would otherwise stall the loop.
LetterReader::LetterReader (int fd, EventHandler on_event) : fd_ (fd), on_event_ (std::move (on_event))
{
  int flags = fcntl (fd_, F_GETFL);
  if (flags >= 0)
    fcntl (fd_, F_SETFL, flags | O_NONBLOCK);
  source_ = g_unix_fd_add (fd_, static_cast<GIOCondition> (G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, this);
}

LetterReader::~LetterReader ()
{
  close_stream ();
}

void
LetterReader::drain ()
{
  if (fd_ >= 0 && !read_available ())
    close_stream ();
}

gboolean
LetterReader::on_readable (gint fd, GIOCondition condition, gpointer self)
{
  (void) fd;
  (void) condition;
  auto *reader = static_cast<LetterReader *> (self);
  if (reader->read_available ())
    return G_SOURCE_CONTINUE;
  // Returning G_SOURCE_REMOVE already removes the source. Cleared first, so that close_stream does
  // not remove it a second time.
  reader->source_ = 0;
  reader->close_stream ();
  return G_SOURCE_REMOVE;
}

bool
LetterReader::read_available ()
{
  for (;;)
    {
      char buffer[256];
      ssize_t n = read (fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      // Nothing more for now, but the writing end is still open: the stream stays in use.
      if (n < 0 && errno == EAGAIN)
        return true;
      if (n < 0)
        report ("cannot read from the watcher: %s", strerror (errno));
      if (n <= 0)
        return false;
      for (ssize_t i = 0; i < n; i++)
        switch (buffer[i])
          {
          case 'I': on_event_ (TokenEvent::inserted); break;
          case 'R': on_event_ (TokenEvent::removed); break;
          default:
            report ("the watcher wrote 0x%02x, which is no letter of its; ignored",
                    static_cast<unsigned char> (buffer[i]));
          }
    }
}

void
LetterReader::close_stream ()
{
  if (source_)
    g_source_remove (source_);
  source_ = 0;
  if (fd_ >= 0)
    close (fd_);
  fd_ = -1;
}

} // namespace stw::events
