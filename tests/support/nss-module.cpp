/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "nss-module.h"

#include <gtest/gtest.h>

namespace stw::test {

// Brings NSS up on a directory and loads one module into it, with failures recorded as test
// failures rather than thrown. Initialisation and the module are tracked separately, so the
// destructor undoes only what succeeded.
NssModule::NssModule (const std::string &dir, const std::string &module_path)
{
  if (NSS_Initialize (dir.c_str (), "", "", "secmod.db", 191) != SECSuccess)
    {
      ADD_FAILURE () << "NSS_Initialize failed: " << PORT_GetError ();
      return;
    }
  initialized_ = true;
  std::string spec = module_spec (module_path);
  module_ = SECMOD_LoadUserModule (const_cast<char *> (spec.c_str ()), nullptr, PR_FALSE);
  if (!loaded ())
    ADD_FAILURE () << "cannot load " << module_path << ": " << PORT_GetError ();
}

NssModule::~NssModule ()
{
  // The module reference is released first, since NSS_Shutdown reports failure while references
  // are still held.
  if (module_)
    SECMOD_DestroyModule (module_);
  if (initialized_ && NSS_Shutdown () != SECSuccess)
    ADD_FAILURE () << "NSS_Shutdown failed: " << PORT_GetError ();
}

PK11SlotInfo *
NssModule::slot (unsigned long slot_id) const
{
  if (!module_)
    return nullptr;
  for (int i = 0; i < module_->slotCount; i++)
    if (PK11_GetSlotID (module_->slots[i]) == slot_id)
      return module_->slots[i];
  return nullptr;
}

std::string
module_spec (const std::string &path)
{
  return "library=\"" + path + "\"";
}

} // namespace stw::test
