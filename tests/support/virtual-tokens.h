/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Virtual token slots for tests, driven through the vtoken command. */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "test-support.h"

namespace stw::test {

/* A private set of virtual token slots: makes a temporary state directory,
 * sets VTOKEN_DIR to it in this process's environment (so NSS-loaded drivers
 * and child processes use it), runs `vtoken init`. Restores VTOKEN_DIR on destruction. */
class VirtualTokens {
public:
  explicit VirtualTokens (int slots = 2, unsigned long first_id = 0);
  ~VirtualTokens ();
  VirtualTokens (const VirtualTokens &) = delete;
  VirtualTokens &operator= (const VirtualTokens &) = delete;

  const std::string &dir () const { return dir_.path (); }
  static const char *module_path ();  /* absolute path of libvtoken-pkcs11.so */
  static const char *command_path (); /* absolute path of the vtoken command */

  /* These fail the test (ADD_FAILURE) when the command fails. */
  void insert (unsigned long slot_id, const std::string &label, const std::string &pin = "",
               const std::vector<std::string> &options = {});
  void remove (unsigned long slot_id);
  void swap (unsigned long slot_id, const std::string &label);
  void mode (const std::vector<std::string> &args); /* vtoken mode ARGS... */

  /* Runs vtoken ARGS... and returns its exit status (-1 if it did not exit). */
  int run (const std::vector<std::string> &args);

private:
  void run_checked (const std::vector<std::string> &args);

  TempDir dir_;
  std::optional<std::string> saved_dir_;
};

/* Self-signed test pairs made with `vtoken keygen`, once per process and
 * kind: "rsa" (RSA 2048, common name "RSA test") and "ec" (EC P-256, "EC
 * test"), as PEM files in a private directory. */
class TestKeys {
public:
  static std::string cert (const std::string &kind);
  static std::string key (const std::string &kind);
  static std::string common_name (const std::string &kind);
  /* "--cert FILE --key FILE" for each kind, for `vtoken insert`. */
  static std::vector<std::string> options (const std::vector<std::string> &kinds);

private:
  static const std::string &dir (const std::string &kind);
};

} // namespace stw::test
