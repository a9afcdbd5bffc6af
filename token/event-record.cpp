/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The event record's bytes and their transfer (see event-record.h). */
#include "event-record.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

/* Not common/fd-write.h's write_all, on purpose: these retry rules are the
 * event pipe's own and fixed: EAGAIN is retried as well as EINTR, a result
 * of 0 ends the loop, a count of 0 still makes one write call, and
 * sc_read_bytes below mirrors it exactly. The file writers fail at once on
 * EAGAIN and have no reader to mirror. */
gboolean
sc_write_bytes (int fd, const void *bytes, gsize num_bytes)
{
  gsize bytes_left = num_bytes;
  gsize total_bytes_written = 0;

  do
    {
      errno = 0;
      ssize_t bytes_written = write (fd, static_cast<const char *> (bytes) + total_bytes_written, bytes_left);
      g_assert (bytes_written <= (ssize_t) bytes_left);

      if (bytes_written > 0)
        {
          bytes_left -= bytes_written;
          total_bytes_written += bytes_written;
        }
      else if (bytes_written == 0 || (errno != EINTR && errno != EAGAIN))
        break;
    }
  while (bytes_left > 0);

  return total_bytes_written >= num_bytes;
}

gboolean
sc_read_bytes (int fd, void *bytes, gsize num_bytes)
{
  gsize bytes_left = num_bytes;
  gsize total_bytes_read = 0;

  do
    {
      errno = 0;
      ssize_t bytes_read = read (fd, static_cast<char *> (bytes) + total_bytes_read, bytes_left);
      g_assert (bytes_read <= (ssize_t) bytes_left);

      if (bytes_read > 0)
        {
          bytes_left -= bytes_read;
          total_bytes_read += bytes_read;
        }
      else if (bytes_read == 0 || (errno != EINTR && errno != EAGAIN))
        break;
    }
  while (bytes_left > 0);

  return total_bytes_read >= num_bytes;
}

std::string
sc_encode_event_record_header (char kind, gint32 length)
{
  std::string header (SC_EVENT_RECORD_HEADER_SIZE, '\0');
  header[0] = kind;
  memcpy (header.data () + 1, &length, sizeof length);
  return header;
}

std::string
sc_encode_event_record (char kind, std::string_view name)
{
  std::string record = sc_encode_event_record_header (kind, static_cast<gint32> (name.size () + 1));
  record.append (name);
  record.push_back ('\0');
  return record;
}

gboolean
sc_event_record_kind_is_valid (char kind)
{
  return kind == 'I' || kind == 'R';
}

gint32
sc_event_record_length (const char *header)
{
  gint32 length;
  memcpy (&length, header + 1, sizeof length);
  return length;
}

gboolean
sc_event_record_length_is_valid (gint32 length)
{
  /* The length counts the name's NUL, so it is never below 1. */
  return length >= 1 && length <= SC_TOKEN_NAME_MAX + 1;
}

gboolean
sc_event_record_name_is_valid (const char *name, gint32 length)
{
  return strnlen (name, length) == static_cast<gsize> (length) - 1;
}

gboolean
sc_write_event_record (int fd, char kind, const char *name)
{
  /* The same bytes in one write: the main thread, woken by the first of
   * them, then finds the whole record and does not wait in a read for the
   * rest, which on one CPU costs a switch back and forth per part. A record
   * is far below PIPE_BUF, so the pipe takes it whole. */
  const std::string record = sc_encode_event_record (kind, name ? name : "");
  return sc_write_bytes (fd, record.data (), record.size ());
}

namespace {

/* Reads exactly num_bytes of a record. A record that ends before its last
 * byte is malformed; a failed read keeps its own errno. */
bool
read_record_part (int fd, void *bytes, gsize num_bytes)
{
  if (sc_read_bytes (fd, bytes, num_bytes))
    return true;
  if (errno == 0)
    errno = EBADMSG;
  return false;
}

bool
malformed ()
{
  errno = EBADMSG;
  return false;
}

} // namespace

gboolean
sc_read_event_record (int fd, ScEventRecord *record)
{
  char header[SC_EVENT_RECORD_HEADER_SIZE];

  if (!read_record_part (fd, header, 1))
    return false;
  if (!sc_event_record_kind_is_valid (header[0]))
    return malformed ();
  if (!read_record_part (fd, header + 1, sizeof (gint32)))
    return false;
  const gint32 length = sc_event_record_length (header);
  if (!sc_event_record_length_is_valid (length))
    return malformed ();
  if (!read_record_part (fd, record->name, length))
    return false;
  if (!sc_event_record_name_is_valid (record->name, length))
    return malformed ();
  record->kind = header[0];
  return true;
}
