/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A configuration of the store owned by a test: destroyed when it goes.
 * Header only, for the tests that link libyx. */
#pragma once

#include "yx/yx-config.h"

#include <memory>

namespace stw::test {

struct ConfigDeleter {
  void operator() (YxConfig *config) const { yx_config_destroy (config); }
};
using ConfigPtr = std::unique_ptr<YxConfig, ConfigDeleter>;

} // namespace stw::test
