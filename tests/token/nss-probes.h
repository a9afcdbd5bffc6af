/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Probes on a few NSS calls of the token code, and failures injected into
 * them. Linking nss-probes.cpp into a test binary puts its definitions of
 * these calls in front of NSS's for the token code linked in with it; each
 * calls NSS's own, noting what a test asked it to note, unless a test asked
 * for a failure. */
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace stw::test {

/* While set, NSS_Initialize fails at once: with this NSPR error text, or
 * with none for an empty one. nullopt lets it through to NSS again. */
void inject_nss_initialize_failure (std::optional<std::string> text);

/* From now on, each call of SECMOD_DestroyModule or NSS_Shutdown writes a
 * line with its name to fd. */
void report_nss_teardown_to (int fd);

/* PORT_GetError () as each SECMOD_WaitForAnyTokenEvent began, and the code
 * each one that returned no slot left, since the last clear. */
struct WaitErrors {
  std::vector<int> at_start;
  std::vector<int> at_empty_return;
};
WaitErrors wait_errors ();
void clear_wait_errors ();

} // namespace stw::test
