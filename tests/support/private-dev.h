/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A /dev of the process's own, for a log socket of the test's or the
 * benchmark's (no GoogleTest here). */
#pragma once

namespace stw::test {

/* Moves this process into a mount namespace of its own whose /dev holds
 * the machine's entries (bound in, links copied) but no log socket, on a
 * writable tmpfs: a listener may then be bound at /dev/log while the
 * machine's own /dev stays as it is. Needs root; call it while the process
 * has a single thread. Throws std::runtime_error. */
void enter_private_dev ();

} // namespace stw::test
