/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* NSS initialised on a scratch directory with the virtual driver loaded,
 * as the monitor would load it; shut down again at the end. */
#pragma once

#include <nss.h>
#include <pk11pub.h>
#include <secmod.h>

#include <string>

namespace stw::test {

class NssModule {
public:
  /* Initialises NSS on dir and loads the module from module_path. */
  NssModule (const std::string &dir, const std::string &module_path);
  ~NssModule ();
  NssModule (const NssModule &) = delete;
  NssModule &operator= (const NssModule &) = delete;

  SECMODModule *get () const { return module_; }
  bool loaded () const { return module_ && module_->loaded; }
  /* The module's slot with this id (borrowed), or null. */
  PK11SlotInfo *slot (unsigned long slot_id) const;

private:
  SECMODModule *module_ = nullptr;
  bool initialized_ = false;
};

/* The module spec for a plain path, as the monitor writes it. */
std::string module_spec (const std::string &path);

} // namespace stw::test
