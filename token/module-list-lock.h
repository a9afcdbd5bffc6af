/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* NSS's module-list read lock for the token code. NSS grows a module's slot
 * list (a hot-added slot) under the write lock while the event thread waits,
 * so every walk over `slots` holds the read lock. Not installed. */
#ifndef SC_MODULE_LIST_LOCK_H
#define SC_MODULE_LIST_LOCK_H

#include <secmod.h>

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

} // namespace sc

#endif /* SC_MODULE_LIST_LOCK_H */
