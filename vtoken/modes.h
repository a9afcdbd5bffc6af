/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The driver's behaviour modes, each declared once: its name, the help text
 * `vtoken --help` and vtoken(1) show, and what the driver does in it. The
 * command's name lookup, help and usage strings, the state files' parsers
 * and the driver's behaviour all read these tables, so a new mode is one row
 * here (and, when it does something new, that behaviour in the driver). */
#pragma once

#include <pkcs11.h>

#include <optional>
#include <span>
#include <string>

namespace vtoken {

/* What C_WaitForSlotEvent does in a wait mode, besides returning its answer. */
enum class WaitEffect {
  none,    /* the answer every time; CKR_OK: report the oldest change or block */
  once,    /* the answer once in each process for each setting, then CKR_OK */
  sigpipe, /* the caller takes a SIGPIPE, then the answer */
  stale,   /* in a process whose C_Initialize came before the setting, the
            * answer every time and every slot empty, until C_Finalize and
            * C_Initialize; CKR_OK elsewhere */
};

struct WaitModeSpec {
  const char *name;
  const char *help; /* one or more lines, without indentation */
  CK_RV answer;
  WaitEffect effect;
};

/* A wait mode is its row. */
using WaitMode = const WaitModeSpec *;

/* Every wait mode, the default (block) first. */
std::span<const WaitModeSpec> wait_modes ();
WaitMode default_wait_mode ();
const char *wait_mode_name (WaitMode mode);
std::optional<WaitMode> wait_mode_from_name (const std::string &name);
/* Whether each setting of the mode carries a new nonce, so that processes
 * can tell one setting from the next. */
bool wait_mode_has_nonce (WaitMode mode);

enum class Login { none, required, protected_path };

struct LoginModeSpec {
  Login login;
  const char *name;
  const char *help;
};

/* Every login mode, the default (none) first. */
std::span<const LoginModeSpec> login_modes ();
const char *login_name (Login login);
std::optional<Login> login_from_name (const std::string &name);

/* "a|b|c": the names of a table, for usage strings. */
std::string wait_mode_names ();
std::string login_mode_names ();

} // namespace vtoken
