/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "modes.h"

namespace vtoken {

namespace {

// Holds the fixed tables of wait and login modes and answers lookups on them by name or by value.
// A WaitMode is a pointer to a row of the wait table, so name, answer and effect are read straight
// through it and the pointer stays good while the module is loaded. Login modes travel as enum
// values and are searched for their row. The first row of each table serves as the default, so the
// order of rows matters.
const WaitModeSpec kWaitModes[] = {
    {"block", "wait for a change (default)", CKR_OK, WaitEffect::none},
    {"unsupported", "answer CKR_FUNCTION_NOT_SUPPORTED,\nso NSS polls instead", CKR_FUNCTION_NOT_SUPPORTED,
     WaitEffect::none},
    {"error", "fail with CKR_DEVICE_ERROR", CKR_DEVICE_ERROR, WaitEffect::none},
    {"error-once", "fail once in each process, then block", CKR_DEVICE_ERROR, WaitEffect::once},
    {"no-event", "return CKR_NO_EVENT at once, every time", CKR_NO_EVENT, WaitEffect::none},
    {"not-initialized", "return CKR_CRYPTOKI_NOT_INITIALIZED\nat once, every time", CKR_CRYPTOKI_NOT_INITIALIZED,
     WaitEffect::none},
    {"sigpipe", "write on a socket whose peer is gone\n(the process gets SIGPIPE), then block", CKR_OK,
     WaitEffect::sigpipe},
    /* What a driver whose daemon went away answers: its context is gone
     * until it is initialized again. */
    {"stale",
     "in every process that initialized the driver\nbefore this setting, the driver goes stale as\n"
     "when its daemon went away: its wait fails at\nonce with CKR_GENERAL_ERROR and its slots read\n"
     "empty until C_Finalize and C_Initialize",
     CKR_GENERAL_ERROR, WaitEffect::stale},
};

const LoginModeSpec kLoginModes[] = {
    {Login::none, "none", "no login (default)"},
    {Login::required, "required", "login with the PIN"},
    {Login::protected_path, "protected", "login over a protected authentication path,\nwithout a PIN"},
};

template <typename Table, typename Name>
std::string
joined_names (const Table &table, Name name)
{
  std::string out;
  for (const auto &row : table)
    out += (out.empty () ? "" : "|") + std::string (name (row));
  // For the login table this gives "none|required|protected": the separator goes in front of a
  // name once out holds one.
  return out;
}

} // namespace

std::span<const WaitModeSpec>
wait_modes ()
{
  return kWaitModes;
}

WaitMode
default_wait_mode ()
{
  return &kWaitModes[0];
}

const char *
wait_mode_name (WaitMode mode)
{
  return mode->name;
}

std::optional<WaitMode>
wait_mode_from_name (const std::string &name)
{
  // The loop variable must stay a reference: its address is the WaitMode handed out, and a copy
  // would dangle after the return.
  for (const auto &row : kWaitModes)
    if (name == row.name)
      return &row;
  return std::nullopt;
}

bool
wait_mode_has_nonce (WaitMode mode)
{
  return mode->effect == WaitEffect::once || mode->effect == WaitEffect::stale;
}

std::span<const LoginModeSpec>
login_modes ()
{
  return kLoginModes;
}

const char *
login_name (Login login)
{
  for (const auto &row : kLoginModes)
    if (row.login == login)
      return row.name;
  // A value without a row reads as the default, so the result is never null.
  return kLoginModes[0].name;
}

std::optional<Login>
login_from_name (const std::string &name)
{
  for (const auto &row : kLoginModes)
    if (name == row.name)
      return row.login;
  // Names match exactly, case included; the caller has to tell an unknown name from Login::none.
  return std::nullopt;
}

std::string
wait_mode_names ()
{
  return joined_names (kWaitModes, [] (const WaitModeSpec &m) { return m.name; });
}

std::string
login_mode_names ()
{
  return joined_names (kLoginModes, [] (const LoginModeSpec &m) { return m.name; });
}

} // namespace vtoken
