/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The public types of libsctoken that no exported function reaches (the
 * class structures a subclass embeds, the monitor's state and error codes),
 * exported here so that their ABI is checked against a baseline too. */
#include <sctoken/sctoken.h>

void stw_abi_sctoken_types (ScSecurityTokenClass *token_class, ScSecurityTokenMonitorClass *monitor_class,
                            ScSecurityTokenMonitorState state, ScSecurityTokenMonitorError error);

void
stw_abi_sctoken_types (ScSecurityTokenClass *token_class, ScSecurityTokenMonitorClass *monitor_class,
                       ScSecurityTokenMonitorState state, ScSecurityTokenMonitorError error)
{
  (void) token_class;
  (void) monitor_class;
  (void) state;
  (void) error;
}
