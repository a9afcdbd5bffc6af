/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What both floor programs do with NSS, exactly as the watcher does it:
 * the same database, flags and module spec at start, and the same wait for
 * token events in a loop. */
#pragma once

#include <secmod.h>

#include <functional>

namespace stw::bench {

/* Initialises NSS read-only without databases and loads the driver module
 * at path; on failure says why on standard error (after program's name)
 * and returns nullptr. */
SECMODModule *floor_load_module (const char *program, const char *path);

/* Waits in SECMOD_WaitForAnyTokenEvent for ever, as the watcher's event
 * thread does, and hands each event's slot to on_event (the slot is freed
 * after it returns). Returns when on_event returns false (0) or when the
 * wait fails (NSS's error code). */
int floor_wait_for_events (SECMODModule *module, const std::function<bool (PK11SlotInfo *)> &on_event);

} // namespace stw::bench
