/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* In-process capture of syslog: linking this into a test binary replaces
 * the C library's syslog for the whole process, the library under test
 * included. Lines are kept from every thread. */
#pragma once

#include <string>
#include <vector>

namespace stw::test {

/* The messages logged at LOG_DEBUG so far, in order. */
std::vector<std::string> syslog_lines ();
/* The same without the event thread's "waiting for token event" lines,
 * which interleave with the main thread's at random. */
std::vector<std::string> syslog_lines_without_waits ();
void clear_syslog_lines ();
/* From now on, each line is also written to fd as it is logged: for a child
 * process whose end its parent checks. */
void mirror_syslog_lines_to (int fd);
/* "[PID] " + rest: a monitor line as this process logs it. */
std::string pid_line (const std::string &rest);
/* True when line was logged. */
bool logged (const std::string &line);

} // namespace stw::test
