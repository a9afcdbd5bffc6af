/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "syslog-lines.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

/* Not <syslog.h>: its declarations would clash with these definitions. */
#define LOG_DEBUG 7
/* The formatter takes (p) for a cast. */
/* clang-format off */
#define LOG_PRI(p) ((p) & 0x07)
/* clang-format on */

namespace {

// Four replacements for the C library's syslog functions pass their arguments to capture, which
// formats debug messages and appends them to one process-wide list. The mutex guards that list,
// and the query functions work on copies of it, so a caller can search while other threads go on
// logging.
std::mutex lines_mutex;
std::vector<std::string> *lines = new std::vector<std::string>; /* outlives every thread */
std::atomic<int> mirror_fd{-1};

void
capture (int priority, const char *format, va_list args)
{
  // The mask drops the facility bits: LOG_USER | LOG_DEBUG is 15, and 15 & 7 gives 7, which is
  // kept; an error, 3, is dropped.
  if (LOG_PRI (priority) != LOG_DEBUG)
    return;
  char *text = nullptr;
  if (vasprintf (&text, format, args) < 0)
    return;
  std::lock_guard<std::mutex> lock (lines_mutex);
  lines->push_back (text);
  // Written with the lock still held, so that the mirrored lines have the order of the list.
  if (int fd = mirror_fd; fd >= 0)
    (void) !write (fd, text, strlen (text));
  free (text);
}

} // namespace

extern "C" {

void
vsyslog (int priority, const char *format, va_list args)
{
  capture (priority, format, args);
}

void
syslog (int priority, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  capture (priority, format, args);
  va_end (args);
}

// Programs built with _FORTIFY_SOURCE call the _chk variants instead; the extra flag is ignored.
void
__vsyslog_chk (int priority, int, const char *format, va_list args)
{
  capture (priority, format, args);
}

void
__syslog_chk (int priority, int, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  capture (priority, format, args);
  va_end (args);
}

} // extern "C"

namespace stw::test {

std::vector<std::string>
syslog_lines ()
{
  std::lock_guard<std::mutex> lock (lines_mutex);
  return *lines;
}

std::vector<std::string>
syslog_lines_without_waits ()
{
  auto all = syslog_lines ();
  // Compared as a whole message, so the space before the newline matters.
  std::string wait = pid_line ("waiting for token event \n");
  all.erase (std::remove (all.begin (), all.end (), wait), all.end ());
  return all;
}

void
mirror_syslog_lines_to (int fd)
{
  mirror_fd = fd;
}

void
clear_syslog_lines ()
{
  std::lock_guard<std::mutex> lock (lines_mutex);
  lines->clear ();
}

std::string
pid_line (const std::string &rest)
{
  return "[" + std::to_string (getpid ()) + "] " + rest;
}

bool
logged (const std::string &line)
{
  auto all = syslog_lines ();
  return std::find (all.begin (), all.end (), line) != all.end ();
}

} // namespace stw::test
