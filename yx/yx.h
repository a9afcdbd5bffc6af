/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* libyx: the configuration store, the locale variant list and the general
 * utilities, in one include. */
#ifndef YX_H
#define YX_H

#include "yx-config.h"
#include "yx-locale.h"
#include "yx-misc.h"

#endif /* YX_H */
