/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The event record on its own, linked without the monitor: the blocking
 * transfers' rules and records written and read back over a real pipe and
 * a packet socket. */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "support/test-support.h"
#include "token/event-record.h"

namespace {

using stw::test::Pipe;

TEST (EventRecord, ByteTransfers)
{
  /* A count of 0 still makes the call: on a bad descriptor it leaves EBADF. */
  errno = 0;
  EXPECT_TRUE (sc_write_bytes (-1, "", 0));
  EXPECT_EQ (errno, EBADF);

  Pipe p;
  EXPECT_TRUE (sc_write_bytes (p.write_fd (), "abcd", 4));
  char buffer[4];
  EXPECT_TRUE (sc_read_bytes (p.read_fd (), buffer, 4));
  EXPECT_EQ (std::string (buffer, 4), "abcd");

  /* End of stream before the count is reached. */
  EXPECT_TRUE (sc_write_bytes (p.write_fd (), "ab", 2));
  p.close_write ();
  EXPECT_FALSE (sc_read_bytes (p.read_fd (), buffer, 4));
  EXPECT_FALSE (sc_write_bytes (p.write_fd (), "ab", 2));
}

/* The names a record can carry, from none to the longest, come back as
 * written; the end of the stream inside a record is a malformed one. */
TEST (EventRecord, WrittenRecordsReadBack)
{
  Pipe p;
  const std::string longest (SC_TOKEN_NAME_MAX, 'n');
  ASSERT_TRUE (sc_write_event_record (p.write_fd (), 'I', nullptr));
  ASSERT_TRUE (sc_write_event_record (p.write_fd (), 'R', "a"));
  ASSERT_TRUE (sc_write_event_record (p.write_fd (), 'I', longest.c_str ()));

  ScEventRecord record;
  for (const auto &[kind, name] : {std::pair<char, std::string> ('I', ""), {'R', "a"}, {'I', longest}})
    {
      ASSERT_TRUE (sc_read_event_record (p.read_fd (), &record)) << g_strerror (errno);
      EXPECT_EQ (record.kind, kind);
      EXPECT_EQ (record.name, name);
    }

  const std::string cut = sc_encode_event_record ('I', "alpha").substr (0, 8);
  ASSERT_TRUE (sc_write_bytes (p.write_fd (), cut.data (), cut.size ()));
  p.close_write ();
  EXPECT_FALSE (sc_read_event_record (p.read_fd (), &record));
  EXPECT_EQ (errno, EBADMSG);
}

/* A record leaves in one write, so that its reader, woken by its first
 * byte, never waits for the rest: on a packet socket, which keeps each
 * write apart, it is one packet of exactly the record's bytes. */
TEST (EventRecord, WrittenInOneWrite)
{
  int fds[2];
  ASSERT_EQ (socketpair (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_TRUE (sc_write_event_record (fds[1], 'R', "alpha"));
  char packet[64];
  ssize_t n = recv (fds[0], packet, sizeof packet, MSG_DONTWAIT);
  EXPECT_EQ (std::string (packet, n > 0 ? size_t (n) : 0), sc_encode_event_record ('R', "alpha"));
  EXPECT_EQ (recv (fds[0], packet, sizeof packet, MSG_DONTWAIT), -1);
  close (fds[0]);
  close (fds[1]);
}

} // namespace
