/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Shutdown of the watcher: the signals that end it, the shutdown pipe whose
 * hang-up tells the main loop, and the watch on the parent process. */
#pragma once

/* At the very start: the shutdown signals are unblocked and take their
 * default dispositions, whatever the parent handed down, except that a
 * SIGPIPE the process raises itself (a write on a driver's socket whose
 * peer went away) is ignored from here on. */
void prepare_shutdown_signals ();

/* Creates the shutdown pipe; false when it cannot be made. */
bool open_shutdown_pipe ();

/* The read end of the shutdown pipe, or -1 before it exists. It hangs up
 * once a shutdown has been requested. */
int shutdown_pipe_read_fd ();

/* Installs the handlers of SIGTERM and SIGPIPE, and arranges to be told when
 * the parent process goes away. Needs the shutdown pipe. */
void install_shutdown_handlers ();

/* Closes the shutdown pipe's write end, once; safe in a signal handler. */
void request_shutdown ();

/* Whether a shutdown has been requested. */
bool shutdown_requested ();

/* Whether the shutdown was requested because the parent process went away. */
bool parent_has_gone ();
