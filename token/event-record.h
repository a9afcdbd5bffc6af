/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The event record: the unit on the event pipe, one per token event from
 * the event thread to the main thread; its bytes, its checks and the
 * blocking transfers that write and read it. Plain bytes on a descriptor:
 * nothing here knows the monitor, its objects or its threads, and both of
 * them build on it. Not installed.
 *
 * A record, with no header of its own and no gaps:
 *
 *   offset  bytes   field
 *   0       1       kind: 'I' (0x49) a token was inserted, 'R' (0x52) removed
 *   1       4       length: the name's length plus one, a gint32 in host order
 *   5       length  the token's name, raw bytes as the token gives them, and
 *                   its NUL
 *
 * Only names cross; each thread makes its own token objects. A name is at
 * most SC_TOKEN_NAME_MAX bytes: NSS keeps a token's name in a field of a
 * PKCS #11 label's 32 bytes (blanks stripped) and its NUL, so the event
 * thread never sends more. The reader takes as malformed, in this order, a
 * kind other than 'I' or 'R', a length below 1 or above SC_TOKEN_NAME_MAX + 1
 * (instead of an allocation to make), and a name whose only NUL is not its
 * last byte. Both ends are blocking and belong to this process: the event
 * thread is the only writer, the main thread the only reader.
 */
#ifndef SC_EVENT_RECORD_H
#define SC_EVENT_RECORD_H

#include <glib.h>

#include <string>
#include <string_view>

#define SC_TOKEN_NAME_MAX 32
#define SC_EVENT_RECORD_HEADER_SIZE 5

/* A record as the reader hands it on: the name is NUL-terminated. */
struct ScEventRecord
{
  char kind;
  char name[SC_TOKEN_NAME_MAX + 1];
};

/* All bytes, each call retried on EINTR and EAGAIN; TRUE when all of them
 * moved. Each makes at least one call, also for 0 bytes. */
gboolean sc_write_bytes (int fd, const void *bytes, gsize num_bytes);
gboolean sc_read_bytes (int fd, void *bytes, gsize num_bytes);

/* The bytes of a record. Any kind and name are encoded as given, and any
 * length into a header alone, so that tests can make malformed records. */
std::string sc_encode_event_record_header (char kind, gint32 length);
std::string sc_encode_event_record (char kind, std::string_view name);

/* The reader's checks, in the order it makes them. */
gboolean sc_event_record_kind_is_valid (char kind);
gint32 sc_event_record_length (const char *header);
gboolean sc_event_record_length_is_valid (gint32 length);
gboolean sc_event_record_name_is_valid (const char *name, gint32 length);

/* Writes the record for kind and name (null: the empty name). FALSE with
 * errno set when a write failed. */
gboolean sc_write_event_record (int fd, char kind, const char *name);
/* Reads one record, waiting for any part not written yet. FALSE with errno
 * set when it cannot: a failed read keeps its errno, a record that ends
 * before its last byte or breaks the format is EBADMSG. */
gboolean sc_read_event_record (int fd, ScEventRecord *record);

#endif /* SC_EVENT_RECORD_H */
