/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The command line of sctoken-events; the actions it does not set come from
 * the configuration files. */
#include "settings.h"

#include "configuration.h"
#include "output.h"

#include "common/glib-ptr.h"
#include "yx/yx-misc.h"

#include <cstdio>
#include <optional>

#ifndef STW_VERSION
#error "STW_VERSION must give the version"
#endif

namespace stw::events {

namespace {

// Settles what sctoken-events is to do from its command line and configuration files.
// read_settings parses the options, reads the files, then has choose_action pick a source for each
// action separately, and make_action check and split the chosen command. An option thus hides the
// configured command for its own event only. Bad input is reported where it is found and ends the
// start.
const char kLockCommand[] = "loginctl lock-session";

/* Splits a command as libyx does, with no shell. A command of blanks only
 * is no action; one that does not split (unbalanced quotes) is refused,
 * rather than split at its spaces into words it never meant. */
bool
make_action (const std::string &origin, const std::string &text, ActionCommand &ret_action)
{
  GUniquePtr<GError> error;
  // Only a check, its words are not kept: it tells a command with nothing in it from one with
  // unbalanced quotes. The words that will be run come from yx_command_to_argv below.
  if (!g_shell_parse_argv (text.c_str (), nullptr, nullptr, GErrorOut (error)))
    {
      if (g_error_matches (error.get (), G_SHELL_ERROR, G_SHELL_ERROR_EMPTY_STRING))
        {
          ret_action = {};
          return true;
        }
      report ("%s: cannot split the command '%s': %s", origin.c_str (), text.c_str (), error->message);
      return false;
    }
  GUniquePtr<char *> argv (yx_command_to_argv (text.c_str ()));
  ActionCommand action{text, {}};
  for (char **arg = argv.get (); *arg; arg++)
    action.argv.emplace_back (*arg);
  ret_action = std::move (action);
  return true;
}

/* The command line's command, else the configuration's, else none. */
bool
choose_action (const char *option, const char *given, const std::optional<ConfiguredCommand> &configured,
               ActionCommand &ret_action)
{
  // Being given is what counts, not having content: --on-insert with a blank command gives no
  // action and still hides the one configured.
  if (given)
    return make_action (option, given, ret_action);
  if (configured)
    return make_action (configured->origin, configured->text, ret_action);
  ret_action = {};
  return true;
}

} // namespace

SettingsResult
read_settings (int argc, char **argv, const SettingsPaths &paths, Settings &ret_settings)
{
  gboolean quiet = FALSE, lock_on_remove = FALSE, version = FALSE;
  /* Filenames, not strings: a command is passed on byte for byte, with no
   * conversion from the locale's charset. */
  GUniquePtr<char> on_insert, on_remove;
  // The parser stores plain pointers to strings the caller must free. on_insert and on_remove take
  // them over right after parsing, before the first return.
  char *on_insert_arg = nullptr, *on_remove_arg = nullptr;
  const GOptionEntry entries[] = {
    {"on-insert", 0, 0, G_OPTION_ARG_FILENAME, &on_insert_arg, "Run COMMAND for every insertion", "COMMAND"},
    {"on-remove", 0, 0, G_OPTION_ARG_FILENAME, &on_remove_arg, "Run COMMAND for every removal", "COMMAND"},
    {"lock-on-remove", 0, 0, G_OPTION_ARG_NONE, &lock_on_remove,
     "Lock the session at every removal (runs \"loginctl lock-session\")", nullptr},
    {"quiet", 'q', 0, G_OPTION_ARG_NONE, &quiet, "Print no line per event", nullptr},
    {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Show the version and the watcher it starts", nullptr},
    {},
  };

  GOptionContext *context = g_option_context_new (nullptr);
  g_option_context_set_summary (context, "Shows security token insertions and removals as they happen, one line "
                                         "each,\nand runs commands for them.");
  std::string description = "Actions not given here come from the section [Actions], keys OnInsert and OnRemove,\n"
                            "of "
                            + paths.user_config + ", then of\n" + paths.system_config
                            + ".\nEach action gets SCTOKEN_EVENT=inserted or removed in its environment.\n"
                              "See sctoken-events(1).";
  g_option_context_set_description (context, description.c_str ());
  g_option_context_add_main_entries (context, entries, nullptr);
  GUniquePtr<GError> error;
  bool parsed = g_option_context_parse (context, &argc, &argv, GErrorOut (error));
  g_option_context_free (context);
  on_insert.reset (on_insert_arg);
  on_remove.reset (on_remove_arg);

  if (!parsed)
    {
      report ("%s\nTry 'sctoken-events --help'.", error->message);
      return SettingsResult::bad_input;
    }
  // Parsing takes the options it knows out of argv and leaves the program's name, so a count above
  // 1 means something was left over.
  if (argc > 1)
    {
      report ("unexpected argument '%s'\nTry 'sctoken-events --help'.", argv[1]);
      return SettingsResult::bad_input;
    }
  // Answered before the configuration is read, so that a broken file does not stand in its way.
  if (version)
    {
      printf ("sctoken-events %s\nwatcher: %s\n", STW_VERSION, paths.watcher.c_str ());
      return SettingsResult::done;
    }
  if (lock_on_remove)
    {
      if (on_remove)
        {
          report ("--lock-on-remove and --on-remove both set the removal's action: give one of them");
          return SettingsResult::bad_input;
        }
      // From here on the lock command is treated as if given with --on-remove, so it hides a
      // configured OnRemove. It is copied because on_remove frees what it holds.
      on_remove.reset (g_strdup (kLockCommand));
    }

  ConfiguredActions configured;
  // Read even when the command line sets both actions, so a file that exists but cannot be read
  // stops the start in that case too.
  if (!read_configured_actions (paths.user_config, paths.system_config, configured))
    return SettingsResult::bad_input;

  // Filled in apart and moved out only when both actions are settled: after bad input the caller's
  // settings are as they were.
  Settings settings;
  settings.quiet = quiet;
  if (!choose_action ("--on-insert", on_insert.get (), configured.on_insert, settings.on_insert)
      || !choose_action (lock_on_remove ? "--lock-on-remove" : "--on-remove", on_remove.get (), configured.on_remove,
                         settings.on_remove))
    return SettingsResult::bad_input;
  ret_settings = std::move (settings);
  return SettingsResult::run;
}

} // namespace stw::events
