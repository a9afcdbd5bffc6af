/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The command-line scanners of the utilities. The input is a command line,
 * then NUL-separated words. The command line goes through every scanner on
 * its own; the words are quoted for the shell, joined with spaces, and must
 * come back from the scanners as they went in. */
#include "fuzz-support.h"
#include "tests/support/glib-strings.h"
#include "yx/yx-misc.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace stw::fuzz;

// Feeds arbitrary text to the command-line scanners and checks what they return against each
// other. The one-time setup fills a scratch directory and makes it the working directory, which
// the usability checks then see. Each input first goes raw through scan_command, whose checks must
// hold for any string. Its words, if there are any, are then quoted and joined into a line with a
// known answer, so splitting, program and arguments can be compared exactly.
extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  install_quiet_log ();
  atexit (remove_scratch_dir);
  /* Relative command words name files here: one executable, one not. */
  write_bytes (scratch_file ("run"), "#!/bin/sh\n");
  chmod (scratch_file ("run").c_str (), 0755);
  write_bytes (scratch_file ("data"), "");
  if (chdir (scratch_dir ().c_str ()) != 0)
    abort ();
  return 0;
}

static bool
is_blank (char c)
{
  return c == ' ' || c == '\t';
}

static void
scan_command (const char *command)
{
  // Arbitrary text may have unbalanced quotes and fail to split, so the result is only freed;
  // g_strfreev accepts null.
  g_strfreev (yx_command_to_argv (command));
  char *program = yx_command_program (command);
  check (program != nullptr, "every command line has a program");
  g_free (program);

  char *arguments = yx_command_arguments (command);
  if (arguments)
    {
      size_t n = strlen (command), m = strlen (arguments);
      // For "run  a b" with two blanks, n is 8 and m is 3: the tail starts at 5, and the byte at 4
      // must be a blank. m < n is also what keeps the index n - m - 1 from going below zero.
      check (m < n && strcmp (command + (n - m), arguments) == 0, "the arguments are the tail of the command line");
      check (is_blank (command[n - m - 1]) && !is_blank (arguments[0]),
             "the arguments begin after the blanks behind the first word");
    }
  g_free (arguments);

  for (gboolean exists_only : {gboolean (FALSE), gboolean (TRUE)})
    {
      (void) yx_command_is_usable (command, exists_only);
      char *picked = yx_pick_usable_command (command, exists_only);
      if (picked)
        {
          bool is_piece = false;
          // Splits at every semicolon, quoted or not, and trims nothing, so the picked command
          // must match a piece including its blanks.
          char **pieces = g_strsplit (command, ";", 0);
          for (char **p = pieces; *p; p++)
            is_piece = is_piece || strcmp (*p, picked) == 0;
          g_strfreev (pieces);
          check (is_piece, "the picked command is one of the list's pieces as written");
          check (yx_command_is_usable (picked, exists_only), "the picked command is usable");
        }
      g_free (picked);
    }

  // The same text now serves as a colon-separated path, searched for the name of the executable
  // made at setup; both lookups must agree.
  char *found = yx_search_colon_path ("run", command);
  check ((found != nullptr) == (yx_colon_path_contains ("run", command) != FALSE),
         "a colon path contains what a search finds in it");
  g_free (found);
}

/* The word as a command line gives it back: names that begin with '-' are
 * quoted behind "./". */
static std::string
as_given_back (const std::string &word)
{
  return !word.empty () && word[0] == '-' ? "./" + word : word;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  const char *bytes = reinterpret_cast<const char *> (data);
  std::string command (bytes, strnlen (bytes, size));
  scan_command (command.c_str ());

  std::vector<std::string> words;
  // Starts behind the NUL that ended the command; without one, at is already past size and no word
  // is read. For "run", NUL, "a", NUL, "-b", size is 8 and the words start at 4 and 6. Two NULs in
  // a row give an empty word.
  for (size_t at = command.size () + 1; at < size && words.size () < 16;)
    {
      size_t len = strnlen (bytes + at, size - at);
      words.emplace_back (bytes + at, len);
      at += len + 1;
    }
  if (words.empty ())
    return 0;

  std::string line;
  std::vector<std::string> quoted;
  for (const auto &w : words)
    {
      std::string q = stw::test::take_string_or (yx_quote_path_for_shell (w.c_str ()), "");
      char *unquoted = g_shell_unquote (q.c_str (), nullptr);
      check (unquoted && as_given_back (w) == unquoted, "a quoted name unquotes to the name");
      g_free (unquoted);
      quoted.push_back (q);
      line += (line.empty () ? "" : " ") + q;
    }

  char **argv = yx_command_to_argv (line.c_str ());
  check (argv != nullptr, "a quoted line splits");
  size_t count = g_strv_length (argv);
  check (count == words.size (), "a quoted line splits into its words");
  for (size_t i = 0; i < count; i++)
    check (as_given_back (words[i]) == argv[i], "every quoted word comes back");
  g_strfreev (argv);

  check (stw::test::take_string_or (yx_command_program (line.c_str ()), "") == as_given_back (words[0]),
         "the program of a quoted line is its first word");
  // The arguments are expected still quoted, as the line has them, so the comparison skips the
  // first quoted word and the one joining space.
  char *arguments = yx_command_arguments (line.c_str ());
  if (words.size () == 1)
    check (arguments == nullptr, "a quoted single word has no arguments");
  else
    check (arguments && line.substr (quoted[0].size () + 1) == arguments,
           "the arguments of a quoted line are its quoted words after the first");
  g_free (arguments);
  // The general checks run again on a line that is known to split, which raw input seldom
  // guarantees.
  scan_command (line.c_str ());
  return 0;
}
