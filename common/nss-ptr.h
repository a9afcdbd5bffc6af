/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* RAII owners for NSS handles: one deleter per type, one alias per owner. */
#pragma once

#include <nss.h>
#include <pk11pub.h>
#include <secmod.h>
#include <memory>

namespace stw {

template <typename T, auto Destroy> struct NSSDestroyer {
  void operator() (T *p) const
  {
    if (p)
      Destroy (p);
  }
};

using ScopedPK11Slot = std::unique_ptr<PK11SlotInfo, NSSDestroyer<PK11SlotInfo, PK11_FreeSlot>>;
using ScopedSECMODModule = std::unique_ptr<SECMODModule, NSSDestroyer<SECMODModule, SECMOD_DestroyModule>>;

} // namespace stw
