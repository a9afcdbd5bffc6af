/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Precondition checks that read exactly like GLib's C ones.
 *
 * In C++ GLib's g_return_if_fail() names the function with
 * __PRETTY_FUNCTION__ ("char* yx_config_get_string(YxConfig*, const char*)");
 * callers of a C-callable library expect the C form
 * "yx_config_get_string: assertion 'key != NULL' failed", logged with no
 * domain. These macros give that form from __func__.
 */
#pragma once

#include <glib.h>

/* Statement macros keep their compact braces. */
/* clang-format off */
#define STW_RETURN_IF_FAIL(expr)                                       \
  do {                                                                 \
    if (G_LIKELY (expr)) {                                             \
    } else {                                                           \
      g_return_if_fail_warning (nullptr, __func__, #expr);             \
      return;                                                          \
    }                                                                  \
  } while (0)

#define STW_RETURN_VAL_IF_FAIL(expr, val)                              \
  do {                                                                 \
    if (G_LIKELY (expr)) {                                             \
    } else {                                                           \
      g_return_if_fail_warning (nullptr, __func__, #expr);             \
      return (val);                                                    \
    }                                                                  \
  } while (0)
/* clang-format on */
