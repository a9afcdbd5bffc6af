/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Event reporting to the parent: the token monitor's insertions and
 * removals become the letters "I" and "R" on standard output. */
#pragma once

/* Creates, connects and starts the monitor for the driver at driver_path
 * (null: the monitor chooses one). A failed start is logged; the watcher
 * then runs on without a monitor. */
void set_up_security_token_monitor (const char *driver_path);

/* Stops and releases the monitor. With a started monitor this ends the
 * process with status 0 and does not return. */
void shut_down_security_token_monitor ();
