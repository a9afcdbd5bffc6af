/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A real smart-card stack for end-to-end tests and benchmarks, made of
 * Debian's packages:
 * pcscd in the foreground with a vpcd reader configuration of its own, and
 * virtual PIV cards (testtools/virtual-card) that connect to vpcd's two
 * readers. OpenSC's PKCS #11 module then presents the cards to NSS.
 *
 * Everything is started and ended by pid. Declare the stack before the
 * watcher and the cards after it, so that destruction ends the cards, then
 * the watcher, then pcscd. */
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace stw::test {

/* Why the stack cannot run here, or empty when it can: a package missing
 * (the stack's own and also_needed, pairs of a path and the package that
 * installs it), not root, another test run holding the host's pcscd lock
 * for too long, or another pcscd serving the host. Once it says nothing,
 * this process holds the host's pcscd lock until it ends. */
std::string pcsc_stack_unavailable (const std::vector<std::pair<std::string, std::string>> &also_needed = {});

/* OpenSC's PKCS #11 module, the watcher's driver on this stack. */
const char *opensc_module_path ();

class PcscStack {
public:
  /* Starts pcscd with its reader configuration and log in dir (with its
   * debug lines when debug_log); running () tells whether that worked,
   * log () why not. */
  explicit PcscStack (const std::string &dir, bool debug_log = true);
  ~PcscStack ();
  PcscStack (const PcscStack &) = delete;
  PcscStack &operator= (const PcscStack &) = delete;

  bool running () const { return pid_ > 0; }
  /* vpcd's port for reader 0 ("Virtual PCD 00 00") or 1 ("... 00 01"). */
  int port (int reader) const { return port_ + reader; }
  std::string log () const;
  /* "pcscd log (tail):" and the end of the log, for failure messages. */
  std::string log_tail () const;
  /* Waits until pcscd has logged that a card went into the reader. */
  bool wait_for_card (int reader, int timeout_ms);

private:
  std::string dir_;
  std::string problem_; /* why it did not start, besides its log */
  pid_t pid_ = -1;
  int port_ = 0;
};

/* One virtual card: inserted while its process runs. */
class VirtualCard {
public:
  VirtualCard (const PcscStack &stack, int reader, const std::string &guid_hex,
               const std::string &log_path);
  ~VirtualCard () { remove (); }
  VirtualCard (const VirtualCard &) = delete;
  VirtualCard &operator= (const VirtualCard &) = delete;

  bool inserted () const { return pid_ > 0; }
  /* Why it is not inserted. */
  const std::string &problem () const { return problem_; }
  /* Ends the card process and waits for it: the reader sees the card go. */
  void remove ();

private:
  pid_t pid_ = -1;
  std::string problem_;
};

} // namespace stw::test
