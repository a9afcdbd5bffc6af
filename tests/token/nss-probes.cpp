/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "nss-probes.h"

#include <dlfcn.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>
#include <secerr.h>
#include <secmod.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Wraps NSS calls by symbol order: each wrapper notes or injects what a test asked for, then
// forwards to the next definition of the same name, which dlsym finds with RTLD_NEXT; a missing
// one aborts. The functions at the end set and read the shared state from the test's side. A mutex
// guards the failure text and wait codes, while the teardown descriptor is a lone atomic.
template <typename Function>
Function *
nss_own (const char *name)
{
  void *found = dlsym (RTLD_NEXT, name);
  if (!found)
    abort ();
  return reinterpret_cast<Function *> (found);
}

std::mutex probe_mutex;
std::optional<std::string> initialize_failure;
std::atomic<int> teardown_fd{-1};
/* Written by the event thread, read by the test: kept for the whole run. */
stw::test::WaitErrors *wait_errors_seen = new stw::test::WaitErrors;

void
report_teardown (const char *call)
{
  // Loaded once, so the check and the write use the same descriptor even if a test changes it
  // meanwhile.
  int fd = teardown_fd;
  if (fd < 0)
    return;
  std::string line = std::string (call) + "\n";
  (void) !write (fd, line.data (), line.size ());
}

} // namespace

extern "C" {

SECStatus
NSS_Initialize (const char *config_dir, const char *cert_prefix, const char *key_prefix, const char *secmod_name,
                PRUint32 flags)
{
  {
    // The lock ends with this block, before NSS's own initialization runs.
    std::lock_guard<std::mutex> lock (probe_mutex);
    if (initialize_failure)
      {
        /* Setting the code clears NSPR's text. */
        PR_SetError (SEC_ERROR_IO, 0);
        if (!initialize_failure->empty ())
          PR_SetErrorText (static_cast<PRIntn> (initialize_failure->size ()), initialize_failure->c_str ());
        return SECFailure;
      }
  }
  static auto *own =
    nss_own<SECStatus (const char *, const char *, const char *, const char *, PRUint32)> ("NSS_Initialize");
  return own (config_dir, cert_prefix, key_prefix, secmod_name, flags);
}

SECStatus
NSS_Shutdown (void)
{
  // Written before forwarding, so the lines show the order in which the calls began.
  report_teardown ("NSS_Shutdown");
  static auto *own = nss_own<SECStatus ()> ("NSS_Shutdown");
  return own ();
}

void
SECMOD_DestroyModule (SECMODModule *module)
{
  report_teardown ("SECMOD_DestroyModule");
  static auto *own = nss_own<void (SECMODModule *)> ("SECMOD_DestroyModule");
  own (module);
}

PK11SlotInfo *
SECMOD_WaitForAnyTokenEvent (SECMODModule *module, unsigned long flags, PRIntervalTime latency)
{
  static auto *own =
    nss_own<PK11SlotInfo *(SECMODModule *, unsigned long, PRIntervalTime)> ("SECMOD_WaitForAnyTokenEvent");
  {
    // Held only to note the code: kept through the wait, it would block wait_errors () for as long
    // as no event comes.
    std::lock_guard<std::mutex> lock (probe_mutex);
    wait_errors_seen->at_start.push_back (PORT_GetError ());
  }
  PK11SlotInfo *slot = own (module, flags, latency);
  if (!slot)
    {
      // Read straight after the call, before other work can change this thread's error code.
      int code = PORT_GetError ();
      std::lock_guard<std::mutex> lock (probe_mutex);
      wait_errors_seen->at_empty_return.push_back (code);
    }
  return slot;
}

} // extern "C"

namespace stw::test {

void
inject_nss_initialize_failure (std::optional<std::string> text)
{
  std::lock_guard<std::mutex> lock (probe_mutex);
  initialize_failure = std::move (text);
}

void
report_nss_teardown_to (int fd)
{
  teardown_fd = fd;
}

WaitErrors
wait_errors ()
{
  // The copy is made under the lock, so the caller can inspect it while the event thread goes on
  // appending.
  std::lock_guard<std::mutex> lock (probe_mutex);
  return *wait_errors_seen;
}

void
clear_wait_errors ()
{
  std::lock_guard<std::mutex> lock (probe_mutex);
  *wait_errors_seen = {};
}

} // namespace stw::test
