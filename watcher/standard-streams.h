/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The watcher's standard descriptors: 0, 1 and 2 always open, and standard
 * output as the letters' only channel to the parent. */
#pragma once

/* Opens each of the descriptors 0, 1 and 2 that is closed on /dev/null, so
 * that no pipe, socket or file the process opens later can take its place.
 * False when /dev/null cannot be opened. */
bool occupy_standard_descriptors ();

/* Writes one event letter to standard output. It waits for a full pipe to
 * take the letter, also when the parent made it non-blocking, until a
 * shutdown is requested: then a letter that cannot be written at once is
 * dropped. A write that fails for good (no reader, no space, an I/O error)
 * is logged and requests the shutdown, as a reader that went away does. */
void write_letter (char letter);

/* Watches standard output for its reader's hang-up (a pipe whose read end
 * was closed, a terminal that hung up) and then requests the shutdown, so
 * that an idle watcher does not outlive its reader. */
void watch_standard_output ();
