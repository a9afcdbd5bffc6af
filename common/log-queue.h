/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Debug lines to syslog, off the path of what a program must do first.
 *
 * Every line goes to syslog at LOG_DEBUG, with no openlog: the system's
 * default identity and facility apply. Until start_log_queue () each call
 * passes its line to syslog at once, as a library must for a program that
 * has not asked for more. Afterwards a call only formats its line into a
 * bounded queue, and the lines leave later, in the order they were queued,
 * which is the order in which the calls were made: per thread, and between
 * threads wherever one call happened before another. They leave from the
 * threads that log, at points where the urgent work is done: the main loop
 * sends them before it next polls, another thread calls send_log () before
 * it blocks. Only one thread sends at a time; the others go on. A full
 * queue makes its writer send (or wait while another thread does): no line
 * is ever dropped, and no thread of its own runs or wakes for them.
 *
 * drain_log () passes what is queued and goes back to direct calls: run it
 * on every way out of the process (start_log_queue registers it with
 * atexit; a road that ends with _exit calls it first).
 *
 * A child made by fork logs directly, with its own process id, and never
 * repeats lines its parent queued.
 */
#pragma once

namespace stw {

/* Logs one line at LOG_DEBUG; errno is left as it was. */
void log_debug (const char *format, ...) __attribute__ ((format (printf, 1, 2)));

/* The process id that log lines carry, read once per process. */
unsigned int log_pid ();

/* From now on lines are queued, and the default main context sends them
 * each time before it polls. Call it from the thread that runs that
 * context; later calls change nothing. */
void start_log_queue ();

/* Sends what is queued, unless another thread is sending it right now. */
void send_log ();

/* Returns once every line queued so far has been passed to syslog; lines
 * logged afterwards go to syslog directly. */
void drain_log ();

} // namespace stw
