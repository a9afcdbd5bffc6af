/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* libsctoken: the security token object and the token monitor, in one
 * include. */
#ifndef SCTOKEN_H
#define SCTOKEN_H

#include "securitytoken.h"
#include "securitytokenmonitor.h"

#endif /* SCTOKEN_H */
