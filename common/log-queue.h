/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Debug lines to the system logger, never waiting for it.
 *
 * Every line goes to syslog at LOG_DEBUG, with no openlog: the system's
 * default identity and facility apply. Until log_to_own_sockets () each
 * call passes its line to syslog(3), as a library must for a program that
 * has not asked for more (syslog(3) blocks while the logger does not read).
 *
 * Afterwards each thread sends its own lines to /dev/log, on a
 * non-blocking socket of its own, as the same datagrams syslog(3) would
 * send. A line goes out from the call that logs it, so the order between
 * threads is the order of the calls. A line the logger cannot take at once
 * waits in a small list of the thread's own, which that thread sends
 * before its next line, in send_log () and drain_log () and when it ends;
 * the main loop of the thread that switched also tries before each poll
 * and, while lines wait, on a timer that backs off from 20 ms to a second.
 * While such lines wait, a thread's order is kept, but one thread's line
 * may reach the log after another thread's later one. Once the list is
 * full, the thread's lines are dropped until the list has gone out; then
 * a line says how many were dropped. Without a logger, lines are dropped
 * at once and counted the same way, and the thread tries to connect at
 * most once a second. Nothing here is shared between threads.
 *
 * A child made by fork logs with its own process id and never sends the
 * lines its parent still held.
 */
#pragma once

namespace stw {

/* Logs one line at LOG_DEBUG; errno is left as it was. */
void log_debug (const char *format, ...) __attribute__ ((format (printf, 1, 2)));

/* The process id that log lines carry, read once per thread and process. */
unsigned int log_pid ();

/* From now on every thread sends its own lines, and the default main
 * context sends the calling thread's waiting lines (see above). Call it
 * once, early, while the process has a single thread and after
 * descriptors 0 to 2 are open: the socket must not take one. Registers
 * drain_log () with atexit. */
void log_to_own_sockets ();

/* The calling thread is about to block: sends its waiting lines, and waits
 * for the logger a few milliseconds for them unless the logger has just
 * been seen stalled. */
void send_log ();

/* The process is about to end: sends the calling thread's waiting lines,
 * waiting at most half a second for the logger. */
void drain_log ();

/* Closes the calling thread's socket (a later line makes another), for a
 * process about to end that needs the descriptor more. */
void close_log_socket ();

} // namespace stw
