/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A real smart-card stack for end-to-end tests and benchmarks, made of
 * Debian's packages:
 * pcscd in the foreground with a vpcd reader configuration of its own, and
 * virtual PIV cards (testtools/virtual-card) that connect to vpcd's two
 * readers. OpenSC's PKCS #11 module then presents the cards to NSS.
 *
 * pcscd is one per host (its socket and pid file have fixed paths), so the
 * stack runs on a host of its own: the first PcscStack of a process moves
 * it into private mount and network namespaces (see
 * pcsc_stack_unavailable), and every child started after that (pcscd, the
 * cards, the watcher) shares them. Tests in processes of their own, as
 * CTest runs them, then run side by side, each with its own pcscd.
 *
 * Everything is started and ended by pid. Declare the stack before the
 * watcher and the cards after it, so that destruction ends the cards, then
 * the watcher, then pcscd.
 *
 * A daemon restart within one test: stop () ends pcscd, start () starts it
 * again in the same namespaces with the same reader configuration and the
 * same ports, its log appended to the same file. The cards' connections end
 * with pcscd (a card process ends when vpcd closes it), so insert the cards
 * again after start (). wait_for_card () and ready checks look only at the
 * log of the latest start. */
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace stw::test {

/* Why the stack cannot run here, or empty when it can: a package missing
 * (the stack's own and also_needed, pairs of a path and the package that
 * installs it), not root, or the private namespaces not made. Once it says
 * nothing, the calling thread (and what it starts from then on) is in a
 * mount namespace of its own, with an empty tmpfs over /run/pcscd, and a
 * network namespace of its own with only loopback up, for vpcd's ports.
 * Call it from the thread that starts the children (a test's main thread);
 * the first call decides, later ones repeat its answer. A test fails on a
 * non-empty answer: it never skips. */
std::string pcsc_stack_unavailable (const std::vector<std::pair<std::string, std::string>> &also_needed = {});

/* OpenSC's PKCS #11 module, the watcher's driver on this stack. */
const char *opensc_module_path ();

class PcscStack {
public:
  /* Enters the private namespaces (pcsc_stack_unavailable) and starts
   * pcscd with its reader configuration and log in dir (with its debug
   * lines when debug_log); running () tells whether that worked, log ()
   * why not. */
  explicit PcscStack (const std::string &dir, bool debug_log = true);
  ~PcscStack ();
  PcscStack (const PcscStack &) = delete;
  PcscStack &operator= (const PcscStack &) = delete;

  bool running () const { return pid_ > 0; }
  /* Ends pcscd and waits for it: SIGTERM, then SIGKILL after 20 s. */
  void stop ();
  /* Starts pcscd again (after stop ()): same namespaces, reader
   * configuration and ports. Returns running (). */
  bool start ();
  /* vpcd's port for reader 0 ("Virtual PCD 00 00") or 1 ("... 00 01"). */
  int port (int reader) const { return port_ + reader; }
  std::string log () const;
  /* "pcscd log (tail):" and the end of the log, for failure messages. */
  std::string log_tail () const;
  /* Waits until pcscd has logged, since its latest start, that a card went
   * into the reader. */
  bool wait_for_card (int reader, int timeout_ms);

private:
  /* The log since the latest start. */
  std::string latest_log () const;

  std::string dir_;
  bool debug_log_;
  std::string problem_; /* why it did not start, besides its log */
  pid_t pid_ = -1;
  int port_ = 0;
  std::size_t log_start_ = 0; /* where the latest start's log begins */
};

/* One virtual card: inserted while its process runs. */
class VirtualCard {
public:
  VirtualCard (const PcscStack &stack, int reader, const std::string &guid_hex, const std::string &log_path);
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
