/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "virtual-tokens.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <sys/wait.h>

namespace stw::test {

// Token slots are driven by running the vtoken command, which finds its state through VTOKEN_DIR
// in the environment. The constructor therefore sets that variable before it runs init, and the
// destructor puts the old value back before the member directory is deleted. As the variable
// belongs to the whole process, overlapping objects must end in reverse order. TestKeys makes key
// pairs with the same command and turns them into options for insert.
VirtualTokens::VirtualTokens (int slots, unsigned long first_id)
{
  if (const char *old = getenv ("VTOKEN_DIR"))
    saved_dir_ = old;
  setenv ("VTOKEN_DIR", dir_.path ().c_str (), 1);
  run_checked ({"init", "--slots", std::to_string (slots), "--first-id", std::to_string (first_id)});
}

VirtualTokens::~VirtualTokens ()
{
  // An unset variable and an empty one are told apart, so each comes back as it was.
  if (saved_dir_)
    setenv ("VTOKEN_DIR", saved_dir_->c_str (), 1);
  else
    unsetenv ("VTOKEN_DIR");
}

const char *
VirtualTokens::module_path ()
{
  return STW_VTOKEN_MODULE;
}

const char *
VirtualTokens::command_path ()
{
  return STW_VTOKEN_COMMAND;
}

void
VirtualTokens::insert (unsigned long slot_id, const std::string &label, const std::string &pin,
                       const std::vector<std::string> &options)
{
  std::vector<std::string> args{"insert", std::to_string (slot_id), label};
  // An empty PIN means that no --pin option is passed at all.
  if (!pin.empty ())
    args.insert (args.end (), {"--pin", pin});
  args.insert (args.end (), options.begin (), options.end ());
  run_checked (args);
}

void
VirtualTokens::remove (unsigned long slot_id)
{
  run_checked ({"remove", std::to_string (slot_id)});
}

void
VirtualTokens::swap (unsigned long slot_id, const std::string &label)
{
  run_checked ({"swap", std::to_string (slot_id), label});
}

void
VirtualTokens::mode (const std::vector<std::string> &args)
{
  std::vector<std::string> full{"mode"};
  full.insert (full.end (), args.begin (), args.end ());
  run_checked (full);
}

int
VirtualTokens::run (const std::vector<std::string> &args)
{
  std::vector<std::string> argv{command_path ()};
  argv.insert (argv.end (), args.begin (), args.end ());
  std::optional<int> status = run_child (argv);
  return status && WIFEXITED (*status) ? WEXITSTATUS (*status) : -1;
}

void
VirtualTokens::run_checked (const std::vector<std::string> &args)
{
  // A failure is recorded without throwing, so the calling test goes on.
  int status = run (args);
  if (status != 0)
    {
      std::string line = "vtoken";
      for (const auto &a : args)
        line += " " + a;
      ADD_FAILURE () << "\"" << line << "\" failed with status " << status;
    }
}

const std::string &
TestKeys::dir (const std::string &kind)
{
  // Static, so the files stay until the process exits and tests share them.
  static TempDir keys;
  static std::map<std::string, bool> made;
  if (!made[kind])
    {
      // Set before the command runs: a failing keygen is reported once and not tried again by
      // later calls.
      made[kind] = true;
      CommandOutput r =
        run_command ({VirtualTokens::command_path (), "keygen", kind, "--cert", keys.file (kind + ".pem"), "--key",
                      keys.file (kind + ".key"), "--cn", common_name (kind)});
      if (r.status != 0)
        ADD_FAILURE () << "vtoken keygen " << kind << " failed: " << r.err;
    }
  return keys.path ();
}

std::string
TestKeys::cert (const std::string &kind)
{
  return dir (kind) + "/" + kind + ".pem";
}

std::string
TestKeys::key (const std::string &kind)
{
  return dir (kind) + "/" + kind + ".key";
}

std::string
TestKeys::common_name (const std::string &kind)
{
  // Each kind other than "rsa" gets the EC name.
  return kind == "rsa" ? "RSA test" : "EC test";
}

std::vector<std::string>
TestKeys::options (const std::vector<std::string> &kinds)
{
  std::vector<std::string> out;
  // {"rsa"} gives --cert DIR/rsa.pem --key DIR/rsa.key, and the pair is made on first use.
  for (const auto &kind : kinds)
    out.insert (out.end (), {"--cert", cert (kind), "--key", key (kind)});
  return out;
}

} // namespace stw::test
