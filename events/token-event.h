/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The two things the watcher reports, by the names sctoken-events prints
 * and gives its actions in SCTOKEN_EVENT. */
#pragma once

namespace stw::events {

enum class TokenEvent { inserted, removed };

inline const char *
event_name (TokenEvent event)
{
  return event == TokenEvent::inserted ? "inserted" : "removed";
}

} // namespace stw::events
