/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* NSS's module-list read lock for the token code. NSS grows a module's slot
 * list (a hot-added slot) under the write lock while the event thread waits,
 * so every walk over `slots` holds the read lock. Not installed. */
#ifndef SC_MODULE_LIST_LOCK_H
#define SC_MODULE_LIST_LOCK_H

#include <pk11pub.h>
#include <secmod.h>

#include <vector>

#include "common/nss-ptr.h"

namespace sc {

class ModuleListReadLock
{
public:
  ModuleListReadLock () : lock_ (SECMOD_GetDefaultModuleListLock ())
  {
    if (lock_)
      SECMOD_GetReadLock (lock_);
  }
  ~ModuleListReadLock ()
  {
    if (lock_)
      SECMOD_ReleaseReadLock (lock_);
  }
  ModuleListReadLock (const ModuleListReadLock &) = delete;
  ModuleListReadLock &operator= (const ModuleListReadLock &) = delete;

private:
  SECMODListLock *lock_;
};

/* Every slot of the module, present or not, in the order of its list, each
 * with a reference of its own: copied under the lock, so that the caller can
 * ask the driver about them (PK11_IsPresent) outside it. */
inline std::vector<stw::ScopedPK11Slot>
module_slots (SECMODModule *module)
{
  std::vector<stw::ScopedPK11Slot> slots;
  ModuleListReadLock lock;
  for (int i = 0; i < module->slotCount; i++)
    if (module->slots[i])
      slots.emplace_back (PK11_ReferenceSlot (module->slots[i]));
  return slots;
}

} // namespace sc

#endif /* SC_MODULE_LIST_LOCK_H */
