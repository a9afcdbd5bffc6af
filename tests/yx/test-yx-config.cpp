/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Configuration store: reader, queries, cache and recheck, edits, writer. */
#include "yx/yx-config.h"
#include "yx/yx-config-private.h"

#include "support/glib-strings.h"
#include "support/yx-config-ptr.h"
#include "support/test-support.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <random>
#include <sched.h>
#include <set>
#include <string>
#include <grp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using stw::test::list_strings;
using stw::test::ConfigPtr;
using stw::test::LogCapture;
using stw::test::read_file;
using stw::test::take_string_or;
using stw::test::TempDir;
using stw::test::write_file;

namespace {

/* The strings of a list the store returned, which is freed. */
std::vector<std::string>
take_list (GList *list)
{
  // The strings are copied into the vector before the list is freed, so the caller may keep the
  // result after the list and even the configuration are gone.
  std::vector<std::string> out = list_strings (list);
  yx_config_free_string_list (list);
  return out;
}

/* The whole model as text: one line per section header and per line. */
std::string
dump (YxConfig *config)
{
  // The first letter of an output line tells the kind: S for a header, T for a comment or blank
  // line, O for a line kept as read, K for a key. A key line shows the full key, the bare key and
  // the value with its escapes decoded, so "k=1" under [S] becomes "K|S/k|k|1". A value holding a
  // newline spreads over several output lines.
  std::string out;
  auto lines = [&out] (YxSection *section) {
    for (YxLine *line : section->lines)
      {
        if (line->type == YX_LINE_TEXT)
          out += "T|" + std::string (line->string) + "\n";
        else if (line->type == YX_LINE_OPAQUE)
          out += "O|" + std::string (line->string) + "\n";
        else
          out += "K|" + std::string (line->fullkey) + "|" + line->key + "|" + yx::key_value (line) + "\n";
      }
  };
  // Lines that stand before the first header belong to the root section. They come first and have
  // no S line, which is how a root key is told from a key of a section with an empty name.
  lines (config->root);
  for (YxSection *section : config->sections)
    {
      out += "S|" + std::string (section->name) + "\n";
      lines (section);
    }
  return out;
}

// Sets the file's times to a whole second of the test's choosing, so a change of modification time
// can be forced or hidden without waiting for the clock. A failing ASSERT leaves just this helper;
// the calling test goes on.
void
set_mtime (const std::string &path, time_t when)
{
  // The first entry is the access time and the second the modification time. The microseconds are
  // zero because the store compares whole seconds of type time_t.
  struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ (utimes (path.c_str (), times), 0);
}

// One reader test: the bytes of the file, the text dump() must give for the resulting model, and
// whether the reader must report that it lost something.
struct ReaderCase {
  const char *name;
  // A std::string carries its length, so an input may contain NUL bytes. Built from a plain
  // literal it would stop at the first one.
  std::string input;
  std::string model;
  bool partly = false; /* the reader lost part of the file */
};

// GoogleTest finds this function by argument-dependent lookup and prints the case's name in its
// messages instead of the raw bytes of the struct. It must stay in the namespace of ReaderCase to
// be found.
void
PrintTo (const ReaderCase &c, std::ostream *os)
{
  *os << c.name;
}

class ConfigReader : public ::testing::TestWithParam<ReaderCase> {};

// Writes the input to a file, reads it through the public constructor and compares the whole model
// in one go. Reading alone must leave the configuration clean, or an unforced save would rewrite a
// file nobody edited.
TEST_P (ConfigReader, BuildsModel)
{
  TempDir dir;
  std::string path = dir.write ("in.conf", GetParam ().input);
  ConfigPtr config (yx_config_new (path.c_str ()));
  EXPECT_EQ (dump (config.get ()), GetParam ().model);
  EXPECT_FALSE (config->dirty);
  EXPECT_EQ (config->read_partly, GetParam ().partly);
}

/* A NUL byte ends the text of its line for the reader. */
const char nul_input[] = "a\0=b\nk=v\0=w\n# c\0x\n[S\0]\n";

// Some cases need a second look. In "Escapes", \q becomes a plain q, and \0101 is the octal escape
// \010, a backspace, followed by the digit 1. In "CrLf", header and key lines lose the "\r", the
// comment keeps it, and the line holding nothing else is an O line. A repeated key is an O line
// with its blanks and escapes untouched, even when the first one stood in an earlier section of
// the same name. The NUL input is built with sizeof minus one to leave out the literal's own
// terminator.
const ReaderCase reader_cases[] = {
  {"Empty", "", ""},
  {"RootKeysHaveBareFullKey", "a=1\nb=2\n[S]\nc=3\n", "K|a|a|1\nK|b|b|2\nS|S\nK|S/c|c|3\n"},
  {"BlanksAroundEqualsKept", "[S]\nkey = value \n", "S|S\nK|S/key |key | value \n"},
  {"LeadingBlanksBeforeKeySkipped", " \tkey=v\n", "K|key|key|v\n"},
  {"ValueMayHoldEquals", "k=a=b\n", "K|k|k|a=b\n"},
  {"BlankLinesBecomeEmpty", "\n  \t \n", "T|\nT|\n"},
  {"CommentsKeptVerbatim", "# one\n  \t# two \n#\n", "T|# one\nT|  \t# two \nT|#\n"},
  {"HeaderForms", "[ Sp ace ]\n[Tail] ignored=1\n[Open\n[]\n", "S| Sp ace \nS|Tail\nS|Open\nS|\n"},
  {"IndentedHeader", "  [S]\n", "S|S\n"},
  {"LineWithoutEqualsKeptOpaque", "just words\nk=v\n  stray\nlast", "O|just words\nK|k|k|v\nO|  stray\nO|last\n"},
  {"EmptyKey", "=value\n", "K|||value\n"},
  {"EmptyValue", "k=\n", "K|k|k|\n"},
  {"RepeatedKeyFirstWinsLaterKeptAsRead", "[S]\nk=1\nk=2\n  k=\\t3\r\n", "S|S\nK|S/k|k|1\nO|k=2\nO|  k=\\t3\r\n"},
  {"RepeatedSectionsStaySeparate", "[S]\na=1\n[T]\n[S]\na=2\nb=3\n", "S|S\nK|S/a|a|1\nS|T\nS|S\nO|a=2\nK|S/b|b|3\n"},
  {"Escapes", "k=a\\tb\\101\\\\\\\"\\n\\r\\b\\f\\v\\q\\0101\n",
   "K|k|k|a\tbA\\\"\n\r\b\f\vq\b1\n"}, /* at most three octal digits */
  {"CrLf", "[S]\r\nk=v\r\n# c\r\n\r\nn=\r\n", "S|S\nK|S/k|k|v\r\nT|# c\r\nO|\r\nK|S/n|n|\r\n"},
  {"NoFinalNewline", "[S]\nk=v", "S|S\nK|S/k|k|v\n"},
  {"NulByteEndsTheLine", std::string (nul_input, sizeof nul_input - 1), "O|a\nK|k|k|v\nT|# c\nS|S\n", true},
};

// The case name becomes part of the test name. GoogleTest accepts only letters, digits and
// underscores there and wants the names unique, so a new case needs a name of that form.
INSTANTIATE_TEST_SUITE_P (Cases, ConfigReader, ::testing::ValuesIn (reader_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

// A path that cannot be read as a file still gives a usable object: no lines, no sections, and
// queries that fall back to the default after the "=".
TEST (ConfigReader, MissingFileOrDirectoryGivesEmptyConfiguration)
{
  TempDir dir;
  for (std::string path : {dir.file ("missing.conf"), dir.path ()})
    {
      SCOPED_TRACE (path);
      ConfigPtr config (yx_config_new (path.c_str ()));
      ASSERT_TRUE (config);
      EXPECT_EQ (dump (config.get ()), "");
      EXPECT_EQ (yx_config_get_sections (config.get ()), nullptr);
      EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), "a/b=dflt"), "(null)"), "dflt");
    }
  // The time is compared for the missing file alone, since a directory has a modification time of
  // its own. Zero stands for "no file", and absence does not count as a partial read, so such a
  // configuration can still be saved.
  ConfigPtr missing (yx_config_new (dir.file ("missing.conf").c_str ()));
  EXPECT_EQ (missing->mtime, 0);
  EXPECT_FALSE (missing->read_partly);
}

/* Up to max_len bytes drawn at random from alphabet. */
std::string
random_text (std::mt19937 &random, const std::string &alphabet, size_t max_len)
{
  // The alphabet must not be empty, because size () - 1 would wrap around to a huge index. A byte
  // that occurs several times in it is drawn that much more often.
  std::uniform_int_distribution<size_t> pick (0, alphabet.size () - 1), length (0, max_len);
  std::string text;
  for (size_t i = length (random); i > 0; i--)
    text += alphabet[pick (random)];
  return text;
}

/* The reader unescapes values exactly as g_strcompress does. */
TEST (ConfigReader, UnescapesLikeGStrcompress)
{
  // A fixed seed repeats the same inputs on every run, so a failing round can be reproduced.
  // SCOPED_TRACE below adds the raw text to the failure message.
  std::mt19937 random (7);
  TempDir dir;
  std::string path = dir.file ("u.conf");
  for (int round = 0; round < 400; round++)
    {
      // The literal starts with three backslashes among 21 characters, so about one byte in seven
      // begins or ends an escape. The digits 8 and 9 are not octal and test where an octal escape
      // must stop.
      std::string raw = random_text (random, "\\\\\\01234789bfnrtvq\"a ", 40);
      // The first round pins the case of a lone backslash at the end, which the random text might
      // miss. The random text is drawn beforehand all the same, so later rounds do not depend on
      // this override.
      if (round == 0)
        raw = "ends in a backslash\\";
      SCOPED_TRACE (raw);
      write_file (path, "k=" + raw + "\n");
      // g_strcompress warns about a trailing backslash; the capture collects such messages for the
      // rest of the round. Here just the resulting text is compared, while the next test compares
      // the warnings too.
      LogCapture log;
      ConfigPtr config (yx_config_new (path.c_str ()));
      stw::GUniquePtr<char> expected (g_strcompress (raw.c_str ()));
      EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), "k"), "(null)"), expected.get ());
    }
}

/* A value stays escaped in the model until it is first asked for. Read,
 * saved and warned about, it behaves as if unescaped at once: a save writes
 * the writer's form of its unescaped bytes, and g_strcompress's warning
 * about a trailing backslash comes as the file is read. */
TEST (ConfigReader, ValueUnescapedOnFirstUseBehavesAsIfUnescapedAtRead)
{
  std::mt19937 random (13);
  TempDir dir;
  std::string path = dir.file ("u.conf");
  for (int round = 0; round < 400; round++)
    {
      // Besides escapes the alphabet has raw control bytes, DEL and the two bytes of a UTF-8
      // letter. A tab or 0x07 read raw must be written back as an escape, while 0x7f and the bytes
      // above it stay as they are.
      std::string raw = random_text (random, "\\\\\\01234789bfnrtvq\"a \t\x07\x1b\x7f\xc3\xa9", 60);
      SCOPED_TRACE (raw);
      std::string plain;
      std::vector<std::string> warnings;
      {
        // The reference run has a capture and a scope of its own. Its warnings are copied out and
        // the capture is gone before the one for the store begins, so the two sets cannot mix.
        LogCapture log;
        plain = take_string_or (g_strcompress (raw.c_str ()), "(null)");
        warnings = log.texts (G_LOG_LEVEL_WARNING);
      }
      std::string written = "k=";
      // The expected line is built from the decoded text, not from raw. What a decoded NUL byte
      // cuts off is therefore absent here too: for "a\0" and anything behind it, the file must
      // hold "k=a".
      yx::append_escaped (written, plain.c_str ());
      written += "\n";

      write_file (path, "k=" + raw + "\n");
      LogCapture log;
      ConfigPtr config (yx_config_new (path.c_str ()));
      // The warnings must already be there after reading, in the same number and wording as from
      // g_strcompress. Clearing the log afterwards lets the last check of the round prove that
      // neither saving nor asking for the value repeats them.
      EXPECT_EQ (log.texts (G_LOG_LEVEL_WARNING), warnings);
      log.clear ();
      // This save comes before the value was asked for, the one below after it. Both must write
      // the same text. They are forced because nothing was edited and an unforced save would do
      // nothing.
      ASSERT_TRUE (yx_config_save (config.get (), TRUE));
      EXPECT_EQ (read_file (path), written);
      EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), "k"), "(null)"), plain);
      ASSERT_TRUE (yx_config_save (config.get (), TRUE));
      EXPECT_EQ (read_file (path), written);
      EXPECT_TRUE (log.messages ().empty ());
    }
}

// The reader takes a line in pieces of at most 2047 bytes. Here "k=" with 2044 times v and the X
// makes exactly 2 + 2045 = 2047, so the second piece starts at "rest=" and is parsed as a key
// line. The loss of the line's unity is recorded in read_partly.
TEST (ConfigReader, LongLineArrivesInPieces)
{
  TempDir dir;
  /* "k=" and 2045 bytes of value fill the first piece; the rest is read as
   * a line of its own. */
  std::string value = std::string (2044, 'v') + "X" + "rest=" + std::string (950, 'w');
  std::string path = dir.write ("long.conf", "k=" + value + "\n");
  ConfigPtr config (yx_config_new (path.c_str ()));
  EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), "k"), "(null)"), std::string (2044, 'v') + "X");
  EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), "rest"), "(null)"), std::string (950, 'w'));
  EXPECT_TRUE (config->read_partly);

  /* A NUL byte in the first piece ends its text there; the next piece
   * begins behind the first 2047 bytes all the same. */
  std::string cut = "k=ab" + std::string (1, '\0') + std::string (2042, 'x') + "rest=w\nz=1\n";
  // The first piece is 4 bytes of "k=ab", the NUL and 2042 times x, together 2047. Its text ends
  // at "ab" and the x bytes are dropped, yet "rest=w" is still found at the start of the next
  // piece, so the text's length must not be used to find the next position.
  ConfigPtr nul (yx_config_new (dir.write ("nul.conf", cut).c_str ()));
  EXPECT_EQ (dump (nul.get ()), "K|k|k|ab\nK|rest|rest|w\nK|z|z|1\n");
}

/* A file whose size says nothing of its length, as in /proc, is read to its
 * end: here the command line of a child, which holds the lines. */
TEST (ConfigReader, ReadsFileWhoseSizeSaysNothing)
{
  // The leading newline ends the line that holds the shell's own arguments. These are separated by
  // NUL bytes, so the reader sees just "/bin/sh" there, a line without "=", and the generated key
  // lines start on a line of their own.
  std::string lines = "\n", model = "O|/bin/sh\n";
  for (int i = 0; i < 3000; i++)
    {
      // The file holds a backslash and a t, the model a real tab, so the values show that
      // unescaping works on this path as well. With 3000 keys the text stays below the limit of
      // 5001 lines.
      lines += "k" + std::to_string (i) + "=v\\t" + std::to_string (i) + "\n";
      model += "K|k" + std::to_string (i) + "|k" + std::to_string (i) + "|v\t" + std::to_string (i) + "\n";
    }
  model += "T|\n"; /* the NUL that ends the last argument */
  /* The shell waits on its input, a pipe, and holds nothing else open. */
  int fds[2];
  ASSERT_EQ (pipe2 (fds, O_CLOEXEC), 0);
  stw::test::ChildSetup setup;
  setup.in_fd = fds[0];
  setup.out_file = setup.err_file = "/dev/null";
  // After -c the shell takes the next argument as its script and the one behind it as $0. The
  // generated lines are therefore never run; they merely sit in the command line for the reader.
  pid_t pid = stw::test::start_child ({"/bin/sh", "-c", "read line", lines}, setup);
  // The child has its own copy of the read end. The write end stays open in this process, which
  // keeps the shell blocked in "read" and its command line available until the checks are done.
  close (fds[0]);
  int input = fds[1];
  ASSERT_GT (pid, 0);
  std::string path = "/proc/" + std::to_string (pid) + "/cmdline";
  struct stat st;
  ASSERT_EQ (stat (path.c_str (), &st), 0);
  // Checks the premise of the test: the reported size is zero although the file has content, so a
  // reader that trusted st_size would see nothing.
  EXPECT_EQ (st.st_size, 0);
  /* Until the child runs the shell, its command line is this program's. */
  for (int tries = 0; tries < 2000 && read_file (path).rfind ("/bin/sh", 0) != 0; tries++)
    g_usleep (5000);
  // The wait above gives up after 2000 tries of 5 ms, ten seconds in all. If the shell had not
  // started by then, the model comparison below fails instead of the test hanging.
  ConfigPtr config (yx_config_new (path.c_str ()));
  EXPECT_EQ (dump (config.get ()), model);
  /* Read to its end; only the NUL bytes in its first line are lost. */
  EXPECT_EQ (config->read_gap, yx::ReadGap::NUL_BYTE);
  EXPECT_EQ (config->read_gap_detail, 1);
  close (input);
  kill (pid, SIGKILL);
  (void) stw::test::wait_child (pid);
}

// Marks the exact borders of both limits. A piece holds 2047 bytes including the newline, and at
// most 5001 pieces are read; reaching a limit is no loss, passing it is.
TEST (ConfigReader, RemembersWhenItCouldNotReadEverything)
{
  struct Case {
    const char *name;
    std::string input;
    bool partly;
  };
  std::string lines_5001, lines_5002;
  for (int i = 0; i < 5001; i++)
    lines_5001 += "k" + std::to_string (i) + "=v\n";
  lines_5002 = lines_5001 + "[Late]\nlate=1\n";
  // With 2046 bytes and a newline the line fills one piece of 2047. With 2047 bytes the newline no
  // longer fits and the line counts as split, but the same 2047 bytes at the end of the file, with
  // no newline to follow, are complete.
  const Case cases[] = {
    {"2046 bytes and newline", std::string (2046, '#') + "\n", false},
    {"2047 bytes at the end of the file", std::string (2047, '#'), false},
    {"2047 bytes and newline", std::string (2047, '#') + "\n", true},
    {"2048 bytes", std::string (2048, '#') + "\n", true},
    {"exactly 5001 lines", lines_5001, false},
    {"more than 5001 lines", lines_5002, true},
    {"more than 5001 full pieces", std::string (5001 * 2047 + 10, '#'), true},
  };
  TempDir dir;
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      std::string path = dir.write ("f.conf", c.input);
      ConfigPtr config (yx_config_new (path.c_str ()));
      EXPECT_EQ (config->read_partly, c.partly);
    }

  std::string path = dir.write ("f.conf", lines_5002);
  ConfigPtr config (yx_config_new (path.c_str ()));
  EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), "k5000"), "(null)"), "v");
  EXPECT_EQ (yx_config_get_sections (config.get ()), nullptr);
  EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), "Late/late"), "(null)"), "(null)");
}

TEST (ConfigReader, LineLimitCountsEveryKindOfLine)
{
  std::string input = "[S]\n# c\n\nno equals\n";
  for (int i = 4; i < 5000; i++)
    input += "\n";
  input += "last=1\n[T]\nafter=1\n";
  TempDir dir;
  ConfigPtr config (yx_config_new (dir.write ("f.conf", input).c_str ()));
  EXPECT_EQ (yx_config_get_int (config.get (), "S/last"), 1);
  EXPECT_EQ (take_list (yx_config_get_sections (config.get ())), std::vector<std::string>{"S"});
}

/* Each piece of a long line counts as a line of its own. */
TEST (ConfigReader, PiecesOfLongLineCountTowardLineLimit)
{
  // The comment line takes 3001 bytes with its newline, so it comes as 2047 and 954. The 4999 keys
  // are pieces 3 to 5001, which makes k4998 the last one read.
  std::string input = "#" + std::string (2999, 'x') + "\n"; /* two pieces */
  for (int i = 0; i < 4999; i++)
    input += "k" + std::to_string (i) + "=v\n";
  input += "last=1\n"; /* the 5001st line, but the 5002nd piece */
  TempDir dir;
  ConfigPtr config (yx_config_new (dir.write ("f.conf", input).c_str ()));
  EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), "k4998"), "(null)"), "v");
  EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), "last"), "(null)"), "(null)");
}

// Text behind the first "=" of the query is a default for a key that does not exist. A key that
// exists with an empty value wins over it, and "A/missing=" gives an empty string where
// "A/missing" gives NULL. The helper turns NULL into "(null)" so both can be compared.
TEST (ConfigQueries, Strings)
{
  TempDir dir;
  ConfigPtr config (
    yx_config_new (dir.write ("q.conf", "top=root\n[A]\nk=v\nempty=\nx/y=two\n[A]\nk=second\nother=2\n").c_str ()));
  struct Case {
    const char *key;
    const char *expected;
  } cases[] = {
    {"A/k", "v"},
    {"A/k=dflt", "v"},
    {"A/missing", "(null)"},
    {"A/missing=", ""},
    {"A/missing=a=b", "a=b"},
    {"A/empty=dflt", ""},
    {"A/other", "2"}, /* from the second section of the same name */
    {"A/x/y", "two"}, /* looked up unchanged */
    {"top", "root"},
    {"SecurityTokens/Driver", "(null)"},
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.key);
      EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), c.key), "(null)"), c.expected);
    }
  // Queries may unescape a value on first use, but that must not count as an edit.
  EXPECT_FALSE (config->dirty);
}

// Shows how stored text turns into numbers and truth values. Parsing stops at the first byte that
// does not fit, so "  +42abc" is 42 and "0x1" is 0, and numbers beyond int are clamped to INT_MAX
// or INT_MIN instead of wrapping. "on" is not among the words that mean true.
TEST (ConfigQueries, IntegersAndBooleans)
{
  struct Case {
    const char *value;
    int integer;
    gboolean boolean;
  } cases[] = {
    {"1", 1, TRUE},
    {"-1", -1, TRUE},
    {"  +42abc", 42, TRUE},
    {"0", 0, FALSE},
    {"", 0, FALSE},
    {"0x1", 0, FALSE},
    {"true", 0, TRUE},
    {"True", 0, TRUE},
    {"yes", 0, TRUE},
    {"Y", 0, TRUE},
    {"false", 0, FALSE},
    {"no", 0, FALSE},
    {"on", 0, FALSE},
    {"99999999999", INT_MAX, TRUE},
    {"-99999999999", INT_MIN, TRUE},
    {"99999999999999999999999", INT_MAX, TRUE},
  };
  TempDir dir;
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.value);
      ConfigPtr config (yx_config_new (dir.write ("b.conf", std::string ("[S]\nk=") + c.value + "\n").c_str ()));
      EXPECT_EQ (yx_config_get_int (config.get (), "S/k"), c.integer);
      // The default of true is there on purpose: "0", "no" and even an empty value must still give
      // FALSE, since the key exists.
      EXPECT_EQ (yx_config_get_bool (config.get (), "S/k=true"), c.boolean);
    }

  ConfigPtr empty (yx_config_new (dir.file ("none.conf").c_str ()));
  EXPECT_EQ (yx_config_get_int (empty.get (), "S/k"), 0);
  EXPECT_EQ (yx_config_get_int (empty.get (), "S/k=17"), 17);
  EXPECT_FALSE (yx_config_get_bool (empty.get (), "SecurityTokens/Enabled"));
  EXPECT_TRUE (yx_config_get_bool (empty.get (), "SecurityTokens/Enabled=true"));
}

TEST (ConfigQueries, SectionsAndKeys)
{
  TempDir dir;
  ConfigPtr config (yx_config_new (
    dir.write ("s.conf", "root=1\n[A]\nb=1\n=empty\na=2\nG[de]=3\n# c\n[Comments]\n# only\n[A]\nc=4\n").c_str ()));
  // Sections are listed in file order and a repeated name appears again, but the keys of a name
  // come from its first section alone, so "c" is not listed. The line with an empty key is left
  // out as well. No keys and no such section both give NULL, which the free function accepts.
  EXPECT_EQ (take_list (yx_config_get_sections (config.get ())), (std::vector<std::string>{"A", "Comments", "A"}));
  EXPECT_EQ (take_list (yx_config_get_keys (config.get (), "A")), (std::vector<std::string>{"b", "a", "G[de]"}));
  EXPECT_EQ (yx_config_get_keys (config.get (), "Comments"), nullptr);
  EXPECT_EQ (yx_config_get_keys (config.get (), "Missing"), nullptr);
  yx_config_free_string_list (nullptr);
}

// Calls the public functions with NULL in turn. Each must give its neutral result, NULL, 0 or
// FALSE, and log one critical message of the kind g_return_if_fail writes.
TEST (ConfigChecks, NullArgumentsWarnInGLibForm)
{
  TempDir dir;
  ConfigPtr config (yx_config_new (dir.file ("none.conf").c_str ()));
  LogCapture log;

  EXPECT_EQ (yx_config_new (nullptr), nullptr);
  EXPECT_EQ (yx_config_get (nullptr), nullptr);
  yx_config_destroy (nullptr);
  yx_config_recheck (nullptr);
  EXPECT_EQ (yx_config_get_string (nullptr, "k"), nullptr);
  EXPECT_EQ (yx_config_get_string (config.get (), nullptr), nullptr);
  EXPECT_EQ (yx_config_get_int (nullptr, "k"), 0);
  EXPECT_EQ (yx_config_get_int (config.get (), nullptr), 0);
  EXPECT_FALSE (yx_config_get_bool (nullptr, "k"));
  EXPECT_FALSE (yx_config_get_bool (config.get (), nullptr));
  EXPECT_EQ (yx_config_get_sections (nullptr), nullptr);
  EXPECT_EQ (yx_config_get_keys (nullptr, "S"), nullptr);
  EXPECT_EQ (yx_config_get_keys (config.get (), nullptr), nullptr);

  // The order follows the calls above. yx_config_get passes its argument on before any check of
  // its own, so its message names yx_config_new and the first line appears twice. The typed
  // getters report under their own names.
  const std::vector<std::string> expected = {
    "yx_config_new: assertion 'file != NULL' failed",
    "yx_config_new: assertion 'file != NULL' failed",
    "yx_config_destroy: assertion 'config != NULL' failed",
    "yx_config_recheck: assertion 'config != NULL' failed",
    "yx_config_get_string: assertion 'config != NULL' failed",
    "yx_config_get_string: assertion 'key != NULL' failed",
    "yx_config_get_int: assertion 'config != NULL' failed",
    "yx_config_get_int: assertion 'key != NULL' failed",
    "yx_config_get_bool: assertion 'config != NULL' failed",
    "yx_config_get_bool: assertion 'key != NULL' failed",
    "yx_config_get_sections: assertion 'config != NULL' failed",
    "yx_config_get_keys: assertion 'config != NULL' failed",
    "yx_config_get_keys: assertion 'section != NULL' failed",
  };
  EXPECT_EQ (log.texts (G_LOG_LEVEL_CRITICAL), expected);
  for (const auto &m : log.messages ())
    EXPECT_EQ (m.domain, "");
}

TEST (ConfigRecheck, ReloadsOnlyWhenModificationTimeChanges)
{
  TempDir dir;
  std::string path = dir.write ("r.conf", "[S]\nk=old\n");
  // A known time makes it possible to rewrite the file and then put the very same time back, which
  // hides the change from the store.
  set_mtime (path, 1000000);
  ConfigPtr config (yx_config_new (path.c_str ()));
  EXPECT_EQ (config->mtime, 1000000);

  /* Same modification time: the new content is not seen. */
  stw::test::write_file (path, "[S]\nk=new\n");
  set_mtime (path, 1000000);
  yx_config_recheck (config.get ());
  EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), "S/k"), "(null)"), "old");
  // The old value remains, yet last_recheck is set: the file was examined and found unchanged by
  // its time, not skipped.
  EXPECT_NE (config->last_recheck, 0);

  /* Another time, also an earlier one, reloads. */
  set_mtime (path, 999999);
  // Clearing the stamp lifts the limit of one examination per second, so the test need not sleep.
  // The other rechecks in these tests rely on the same step.
  config->last_recheck = 0;
  yx_config_recheck (config.get ());
  EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), "S/k"), "(null)"), "new");
  EXPECT_EQ (config->mtime, 999999);

  /* A clock set back still examines the file: only equality skips. */
  stw::test::write_file (path, "[S]\nk=third\n");
  set_mtime (path, 2000000);
  // A stamp one hour ahead imitates a clock that was set back. A comparison such as "now is not
  // later than the stamp" would leave the file unexamined for that hour.
  config->last_recheck = time (nullptr) + 3600;
  yx_config_recheck (config.get ());
  EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), "S/k"), "(null)"), "third");

  /* A removed file leaves an empty configuration. */
  ASSERT_EQ (unlink (path.c_str ()), 0);
  config->last_recheck = 0;
  yx_config_recheck (config.get ());
  EXPECT_EQ (dump (config.get ()), "");
  // After the reload the object matches one made for a missing file, except that it keeps its
  // path, so a later recheck can pick the file up again.
  EXPECT_EQ (config->mtime, 0);
  EXPECT_STREQ (config->file, path.c_str ());
}

TEST (ConfigRecheck, AtMostOncePerSecond)
{
  TempDir dir;
  std::string path = dir.write ("r.conf", "k=old\n");
  set_mtime (path, 1000000);
  ConfigPtr config (yx_config_new (path.c_str ()));
  /* Both rechecks must fall into one second of the clock; retry if a
   * second boundary fell between them. */
  for (int attempt = 0; attempt < 5; attempt++)
    {
      // The first recheck examines the file and stamps the current second. The time is then
      // changed, and the second recheck must not notice it. The clock is read before the first and
      // after the second, so an equal value proves that both ran within one second.
      config->last_recheck = 0;
      time_t before = time (nullptr);
      yx_config_recheck (config.get ());
      set_mtime (path, 1000000 + attempt + 1);
      yx_config_recheck (config.get ());
      if (time (nullptr) != before)
        {
          // A second boundary passed, so the result says nothing. The file gets back the time the
          // configuration knows, which starts the next attempt with both in agreement.
          set_mtime (path, config->mtime);
          continue;
        }
      EXPECT_NE (config->mtime, 1000000 + attempt + 1);
      return;
    }
  FAIL () << "the clock kept crossing a second boundary";
}

TEST (ConfigCache, SamePathGivesSameConfigurationThatCannotBeDestroyed)
{
  TempDir dir;
  std::string path = dir.write ("cached.conf", "[S]\nk=1\n");
  set_mtime (path, 1000000);
  // The cache owns this object, so it is held by a plain pointer. A ConfigPtr would try to destroy
  // it at the end of the test, which is refused for cached configurations.
  YxConfig *config = yx_config_get (path.c_str ());
  ASSERT_TRUE (config);
  EXPECT_TRUE (config->hashed);
  EXPECT_EQ (config->last_recheck, 0);

  /* The second call examines the file at once, since no recheck ran yet. */
  stw::test::write_file (path, "[S]\nk=2\n");
  set_mtime (path, 1000001);
  // The reload happens inside the same object. Callers may therefore keep the pointer across
  // calls, but strings and lines of the model behind it are replaced.
  EXPECT_EQ (yx_config_get (path.c_str ()), config);
  EXPECT_EQ (yx_config_get_int (config, "S/k"), 2);
  EXPECT_NE (config->last_recheck, 0);

  /* Another spelling of the path is another configuration. */
  std::string other = dir.path () + "/./cached.conf";
  // The cache compares paths as text and does not resolve them. Two spellings of one file give two
  // objects, whose unsaved edits do not see each other.
  EXPECT_NE (yx_config_get (other.c_str ()), config);

  {
    LogCapture log;
    // Destroying a cached object must be refused with a critical message and leave it whole, since
    // other holders of the pointer still use it. The queries below confirm that it still answers
    // and reloads.
    yx_config_destroy (config);
    EXPECT_EQ (log.texts (G_LOG_LEVEL_CRITICAL),
               std::vector<std::string>{"yx_config_destroy: assertion '! config->hashed' failed"});
  }
  EXPECT_EQ (yx_config_get_int (config, "S/k"), 2);
  stw::test::write_file (path, "[S]\nk=3\n");
  set_mtime (path, 1000002);
  config->last_recheck = 0;
  EXPECT_EQ (yx_config_get (path.c_str ()), config);
  EXPECT_TRUE (config->hashed);
  EXPECT_EQ (yx_config_get_int (config, "S/k"), 3);
}

/* ---- Edits and writer ---- */

time_t
file_mtime_of (const std::string &path)
{
  // A file that cannot be examined gives 0, the same value the store keeps for a missing file.
  struct stat st;
  return stat (path.c_str (), &st) == 0 ? st.st_mtime : 0;
}

/* Reads input, applies edit, saves, and gives the written file. */
std::string
edited (const std::string &input, const std::function<void (YxConfig *)> &edit)
{
  // The save is forced, so the file is written even if the edit changed nothing. It is checked
  // with EXPECT because GoogleTest's ASSERT macros cannot be used in a function that returns a
  // value.
  TempDir dir;
  std::string path = dir.write ("e.conf", input);
  ConfigPtr config (yx_config_new (path.c_str ()));
  edit (config.get ());
  EXPECT_TRUE (yx_config_save (config.get (), TRUE));
  return read_file (path);
}

// One placement test: the file before, the key that is set to "v", possibly with a default behind
// "=", and the whole file expected afterwards, so a stray change elsewhere shows as well.
struct PlacementCase {
  const char *name;
  std::string input;
  const char *key;
  std::string output;
};

void
PrintTo (const PlacementCase &c, std::ostream *os)
{
  *os << c.name;
}

class ConfigPlacement : public ::testing::TestWithParam<PlacementCase> {};

// An existing key changes in place. A new one goes behind the first commented template of its
// name, taking directly following templates along; without one, behind the last key of the
// section. In a section without keys it goes behind the first paragraph of comments if an empty
// line follows, and otherwise directly below the header.
TEST_P (ConfigPlacement, PutsNewKeyWhereAPersonWould)
{
  const auto &c = GetParam ();
  EXPECT_EQ (edited (c.input, [&c] (YxConfig *config) { yx_config_set_string (config, c.key, "v"); }), c.output);
}

// Lines kept as read, such as strays and repeated keys, count neither as keys nor as paragraphs
// when a place is sought. A new section goes to the end, set off by an empty line unless the
// configuration is empty, and a first root key gets an empty line behind it. Just the first slash
// splits section and key, so "S/x/y" sets "x/y" in [S].
const PlacementCase placement_cases[] = {
  {"ExistingKeyChangesInPlace", "[S]\nk=1\na=2\n", "S/k", "[S]\nk=v\na=2\n"},
  {"DefaultIsIgnored", "[S]\nk=1\n", "S/k=other", "[S]\nk=v\n"},
  {"AfterTemplateComment", "[S]\na=1\n# k=default\nb=2\n", "S/k", "[S]\na=1\n# k=default\nk=v\nb=2\n"},
  {"TemplateForms", "[S]\n#k\n## k=\n  #\t k[de]=x\nz=1\n", "S/k", "[S]\n#k\n## k=\n  #\t k[de]=x\nk=v\nz=1\n"},
  {"TemplateAsLastLine", "[S]\na=1\n\n# k = 5\n", "S/k", "[S]\na=1\n\n# k = 5\nk=v\n"},
  {"LongerKeyIsNoTemplate", "[S]\n# kk=1\na=1\n# trailing\n", "S/k", "[S]\n# kk=1\na=1\nk=v\n# trailing\n"},
  {"BeforeTrailingEmptyLines", "[S]\na=1\n\n\n[T]\n", "S/k", "[S]\na=1\nk=v\n\n\n[T]\n"},
  {"CommentsOnlyGoesFirst", "[S]\n# one\n# two\n", "S/k", "[S]\nk=v\n# one\n# two\n"},
  {"AfterParagraphFollowedByEmptyLine", "[S]\n# intro\n\n# outro\n", "S/k", "[S]\n# intro\nk=v\n\n# outro\n"},
  {"EmptySection", "[S]\n[T]\n", "S/k", "[S]\nk=v\n[T]\n"},
  {"FirstOfRepeatedSection", "[S]\na=1\n[S]\nb=1\n", "S/k", "[S]\na=1\nk=v\n[S]\nb=1\n"},
  {"NewSectionAfterSections", "[A]\na=1\n[B]\n", "C/k", "[A]\na=1\n[B]\n\n[C]\nk=v\n"},
  {"NewSectionAfterRootLines", "r=1\n", "C/k", "r=1\n\n[C]\nk=v\n"},
  {"NewSectionInEmptyConfiguration", "", "C/k", "[C]\nk=v\n"},
  {"RootKeyInEmptyConfiguration", "", "k", "k=v\n\n"},
  {"RootKeyAfterRootKeys", "# c\n\nr=1\n[S]\n", "k", "# c\n\nr=1\nk=v\n[S]\n"},
  {"SecondSlashBelongsToKey", "[S]\n", "S/x/y", "[S]\nx/y=v\n"},
  {"FirstTemplateWins", "[S]\n# k=1\na=1\n# k=2\nb=1\n", "S/k", "[S]\n# k=1\nk=v\na=1\n# k=2\nb=1\n"},
  {"TemplateMatchIsCaseSensitive", "[S]\n# K=1\na=1\n\n", "S/k", "[S]\n# K=1\na=1\nk=v\n\n"},
  {"StrayLinesArePassedOver", "[S]\n# intro\n\nstray\na=1\n\r\n", "S/k", "[S]\n# intro\n\nstray\na=1\nk=v\n\r\n"},
  {"StrayLineIsNoParagraph", "[S]\n# intro\n\nstray\n", "S/k", "[S]\n# intro\nk=v\n\nstray\n"},
  {"StrayLineAfterKeysIsPassedOver", "[S]\na=1\n\nstray\n\n", "S/k", "[S]\na=1\nk=v\n\nstray\n\n"},
  {"RepeatedKeyIsPassedOver", "[S]\na=1\n\na=2\n\n", "S/k", "[S]\na=1\nk=v\n\na=2\n\n"},
  {"RepeatedKeyIsNotTheOneSet", "[S]\na=1\n\na=2\n", "S/a", "[S]\na=v\n\na=2\n"},
};

INSTANTIATE_TEST_SUITE_P (Cases, ConfigPlacement, ::testing::ValuesIn (placement_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

TEST (ConfigEdits, TypedSetsAndDirtyFlag)
{
  TempDir dir;
  ConfigPtr config (yx_config_new (dir.write ("t.conf", "[S]\nk=1\n").c_str ()));
  EXPECT_FALSE (config->dirty);

  yx_config_set_string (config.get (), "S/k", "1"); /* same value: dirty all the same */
  EXPECT_TRUE (config->dirty);

  // The two extremes have no room to spare: INT_MIN needs eleven characters, "-2147483648", and
  // has no positive counterpart in int, so a conversion that negates first would go wrong.
  for (int value : {0, -7, INT_MAX, INT_MIN})
    {
      yx_config_set_int (config.get (), "S/n", value);
      EXPECT_EQ (yx_config_get_int (config.get (), "S/n"), value);
    }
  yx_config_set_bool (config.get (), "S/b", TRUE);
  EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), "S/b"), "(null)"), "true");
  EXPECT_TRUE (yx_config_get_bool (config.get (), "S/b"));
  // Any nonzero gboolean is stored as "true", not as the number passed in.
  yx_config_set_bool (config.get (), "S/b", 2);
  EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), "S/b"), "(null)"), "true");
  yx_config_set_bool (config.get (), "S/b", FALSE);
  EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), "S/b"), "(null)"), "false");
  EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), "S/n"), "(null)"), "-2147483648");

  /* A reload drops unsaved edits and clears the flag. */
  set_mtime (config->file, 12345);
  config->last_recheck = 0;
  yx_config_recheck (config.get ());
  EXPECT_FALSE (config->dirty);
  EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), "S/n"), "(null)"), "(null)");
}

TEST (ConfigEdits, Deletions)
{
  // The text holds near misses for each deletion: "Greeting[de]" shares its first letter with
  // "G[de]", a comment looks like a translation, and the name S occurs twice. Deletions must leave
  // all of these alone.
  const std::string input = "top=1\ntop[de]=2\n[S]\nG=plain\nG[de]=de\n# G[fr]=comment\nG[fr]=fr\n"
                            "Greeting[de]=x\nk=1\n[T]\nt=1\n[S]\nsecond=1\n";
  struct Case {
    const char *name;
    std::function<void (YxConfig *)> edit;
    bool dirty;
    std::string output;
  } cases[] = {
    {"key", [] (YxConfig *c) { yx_config_delete_key (c, "S/k=default"); }, true,
     "top=1\ntop[de]=2\n[S]\nG=plain\nG[de]=de\n# G[fr]=comment\nG[fr]=fr\nGreeting[de]=x\n"
     "[T]\nt=1\n[S]\nsecond=1\n"},
    {"key of second section of a name", [] (YxConfig *c) { yx_config_delete_key (c, "S/second"); }, true,
     "top=1\ntop[de]=2\n[S]\nG=plain\nG[de]=de\n# G[fr]=comment\nG[fr]=fr\nGreeting[de]=x\nk=1\n"
     "[T]\nt=1\n[S]\n"},
    {"missing key", [] (YxConfig *c) { yx_config_delete_key (c, "S/none"); }, false, input},
    {"section", [] (YxConfig *c) { yx_config_delete_section (c, "S"); }, true,
     "top=1\ntop[de]=2\n[T]\nt=1\n[S]\nsecond=1\n"},
    {"missing section", [] (YxConfig *c) { yx_config_delete_section (c, "None"); }, false, input},
    {"translations", [] (YxConfig *c) { yx_config_delete_translations (c, "S/G"); }, true,
     "top=1\ntop[de]=2\n[S]\nG=plain\n# G[fr]=comment\nGreeting[de]=x\nk=1\n"
     "[T]\nt=1\n[S]\nsecond=1\n"},
    {"root translations", [] (YxConfig *c) { yx_config_delete_translations (c, "top"); }, true,
     "top=1\n[S]\nG=plain\nG[de]=de\n# G[fr]=comment\nG[fr]=fr\nGreeting[de]=x\nk=1\n"
     "[T]\nt=1\n[S]\nsecond=1\n"},
    {"no translations", [] (YxConfig *c) { yx_config_delete_translations (c, "S/k"); }, false, input},
    {"translations of missing section", [] (YxConfig *c) { yx_config_delete_translations (c, "None/G"); }, false,
     input},
  };
  TempDir dir;
  // A deletion that finds nothing must leave the configuration clean. The save is forced so that
  // these cases are written too and can be compared with the input.
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      std::string path = dir.write ("d.conf", input);
      ConfigPtr config (yx_config_new (path.c_str ()));
      c.edit (config.get ());
      EXPECT_EQ (config->dirty, c.dirty);
      ASSERT_TRUE (yx_config_save (config.get (), TRUE));
      EXPECT_EQ (read_file (path), c.output);
    }

  /* A deleted key is gone from the lookup and can be set anew. */
  ConfigPtr config (yx_config_new (dir.write ("d.conf", input).c_str ()));
  // Only the first section of the name goes, and with it its entries in the lookup. "S/second"
  // belongs to the later [S] and must stay findable.
  yx_config_delete_section (config.get (), "S");
  EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), "S/k"), "(null)"), "(null)");
  EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), "S/second"), "(null)"), "1");
  yx_config_delete_key (config.get (), "S/second");
  yx_config_set_string (config.get (), "S/second", "again");
  EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), "S/second"), "(null)"), "again");
}

/* Many keys added and removed in random order stay findable; a removal
 * must not hide keys that collided with the removed one. */
TEST (ConfigEdits, LookupSurvivesManyRemovals)
{
  // The configuration starts empty and is never saved; the set beside it is the reference for
  // which names must exist.
  TempDir dir;
  ConfigPtr config (yx_config_new (dir.file ("many.conf").c_str ()));
  std::set<std::string> present;
  std::mt19937 random (11);
  // Seven sections with 2301 keys give 16107 names. In 100000 steps a name comes up about six
  // times on average, with two sets for each deletion, so many are removed and added again.
  // Deleting a name that is absent is part of the mix.
  std::uniform_int_distribution<int> key (0, 2300), action (0, 2);
  for (int step = 0; step < 100000; step++)
    {
      std::string name = "S" + std::to_string (key (random) % 7) + "/k" + std::to_string (key (random));
      if (action (random) == 0)
        {
          yx_config_delete_key (config.get (), name.c_str ());
          present.erase (name);
        }
      else
        {
          // Each value equals its own full key, so a lookup that lands on the wrong line is
          // noticed and not just one that finds nothing.
          yx_config_set_string (config.get (), name.c_str (), name.c_str ());
          present.insert (name);
        }
    }
  size_t found = 0;
  for (int s = 0; s < 7; s++)
    for (int k = 0; k <= 2300; k++)
      {
        std::string name = "S" + std::to_string (s) + "/k" + std::to_string (k);
        std::string value = take_string_or (yx_config_get_string (config.get (), name.c_str ()), "(null)");
        if (present.count (name))
          {
            EXPECT_EQ (value, name);
            found++;
          }
        else
          EXPECT_EQ (value, "(null)") << name;
      }
  EXPECT_EQ (found, present.size ());
  // The table must hold one entry for each key present. A larger number would mean entries left
  // behind by deletions, which the lookups above need not reveal.
  EXPECT_EQ (config->line_table->size (), present.size ());
}

TEST (ConfigEdits, DeletedTranslationsAreGoneFromLookups)
{
  TempDir dir;
  ConfigPtr config (yx_config_new (dir.write ("t.conf", "[S]\nG=plain\nG[de]=de\nG[fr]=fr\n").c_str ()));
  // Removing lines from the section is not enough; their entries must leave line_table too, or a
  // lookup would reach a line that is gone. One entry, "S/G", remains.
  yx_config_delete_translations (config.get (), "S/G");
  EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), "S/G[de]"), "(null)"), "(null)");
  EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), "S/G[fr]=gone"), "(null)"), "gone");
  EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), "S/G"), "(null)"), "plain");
  EXPECT_EQ (config->line_table->size (), 1u);

  /* Set anew, a translation is a new line of its own. */
  yx_config_set_string (config.get (), "S/G[de]", "neu");
  EXPECT_EQ (take_string_or (yx_config_get_string (config.get (), "S/G[de]"), "(null)"), "neu");
  // The new translation stands behind "G", the last key line of the section, and is listed once.
  EXPECT_EQ (take_list (yx_config_get_keys (config.get (), "S")), (std::vector<std::string>{"G", "G[de]"}));
}

// The same checks for the editing functions, which return nothing apart from the save. Each call
// has one NULL argument, so the message shows which argument was tested.
TEST (ConfigEdits, NullArgumentsWarnInGLibForm)
{
  TempDir dir;
  ConfigPtr config (yx_config_new (dir.file ("none.conf").c_str ()));
  LogCapture log;
  yx_config_set_string (nullptr, "k", "v");
  yx_config_set_string (config.get (), nullptr, "v");
  yx_config_set_string (config.get (), "k", nullptr);
  yx_config_set_int (config.get (), nullptr, 1);
  yx_config_set_bool (nullptr, "k", TRUE);
  yx_config_delete_key (config.get (), nullptr);
  yx_config_delete_section (config.get (), nullptr);
  yx_config_delete_translations (nullptr, "k");
  EXPECT_FALSE (yx_config_save (nullptr, TRUE));
  const std::vector<std::string> expected = {
    "yx_config_set_string: assertion 'config != NULL' failed",
    "yx_config_set_string: assertion 'key != NULL' failed",
    "yx_config_set_string: assertion 'string != NULL' failed",
    "yx_config_set_int: assertion 'key != NULL' failed",
    "yx_config_set_bool: assertion 'config != NULL' failed",
    "yx_config_delete_key: assertion 'key != NULL' failed",
    "yx_config_delete_section: assertion 'section != NULL' failed",
    "yx_config_delete_translations: assertion 'config != NULL' failed",
    "yx_config_save: assertion 'config != NULL' failed",
  };
  EXPECT_EQ (log.texts (G_LOG_LEVEL_CRITICAL), expected);
  // A refused call must not touch the configuration, so it is still clean and an unforced save
  // would write nothing.
  EXPECT_FALSE (config->dirty);
}

TEST (ConfigWriter, EscapeTable)
{
  // The literal is split before the 7 because a hex escape in C++ takes as many digits as follow;
  // "\x017" would be the single byte 0x17.
  const std::string value = "\t\n\"\\\x07\x1b\xc3\xa9\x0b\x7f\x80\xff\b\f\r\x01"
                            "7 =#[";
  std::string out =
    edited ("[S]\n", [&value] (YxConfig *config) { yx_config_set_string (config, "S/k", value.c_str ()); });
  // Control bytes without a short form are written with three octal digits. For 0x01 followed by
  // "7" this gives \0017, which reads back as two bytes, where \17 would be one. The vertical tab
  // is written as \013, not \v, and bytes from 0x7f up as well as "=", "#" and "[" need no escape.
  EXPECT_EQ (out, "[S]\nk=\\t\\n\\\"\\\\\\007\\033\xc3\xa9\\013\x7f\x80\xff\\b\\f\\r\\0017 =#[\n");
}

TEST (ConfigWriter, CleanAndForcedSaves)
{
  TempDir dir;
  /* Not dirty and not forced: nothing is written, even for a missing file. */
  std::string missing = dir.file ("missing.conf");
  ConfigPtr config (yx_config_new (missing.c_str ()));
  // Having nothing to write counts as success, so a caller need not check the dirty flag first.
  EXPECT_TRUE (yx_config_save (config.get (), FALSE));
  EXPECT_FALSE (g_file_test (missing.c_str (), G_FILE_TEST_EXISTS));
  EXPECT_TRUE (yx_config_save (config.get (), TRUE));
  EXPECT_EQ (read_file (missing), "");

  /* Forced on a clean configuration: blank lines become empty, other
   * escapes take the writer's form; a line without "=" and a repeated key
   * stay as they were. */
  std::string path = dir.write ("f.conf", "  \t\n[S]\nno equals\nk=a\\vb\\7\\q\nk=2\\v\n");
  config.reset (yx_config_new (path.c_str ()));
  // Without force a clean configuration leaves the file byte for byte as it was, even where the
  // writer would have chosen another form.
  EXPECT_TRUE (yx_config_save (config.get (), FALSE));
  EXPECT_EQ (read_file (path), "  \t\n[S]\nno equals\nk=a\\vb\\7\\q\nk=2\\v\n");
  EXPECT_TRUE (yx_config_save (config.get (), TRUE));
  // The blank line loses its blanks, \v becomes \013, \7 becomes \007 and \q becomes q. The second
  // k is a repeated key, hence a line kept as read, and its \v is not rewritten.
  EXPECT_EQ (read_file (path), "\n[S]\nno equals\nk=a\\013b\\007q\nk=2\\v\n");
}

/* Comments keep their blanks and a "\r" at the end, also when the file is
 * edited. */
TEST (ConfigWriter, TextLinesAreWrittenBackVerbatim)
{
  const std::string text = "# trailing blanks  \t\n#cr\r\n  # both \t\r\n[S]\n# k=template \r\n";
  TempDir dir;
  std::string path = dir.write ("v.conf", text + "k=1\n");
  ConfigPtr config (yx_config_new (path.c_str ()));
  ASSERT_TRUE (yx_config_save (config.get (), TRUE));
  EXPECT_EQ (read_file (path), text + "k=1\n");
  // The template comment above does not attract this edit, because the key exists and changes in
  // place. That makes the configuration dirty, so the save below needs no force.
  yx_config_set_int (config.get (), "S/k", 2);
  ASSERT_TRUE (yx_config_save (config.get (), FALSE));
  EXPECT_EQ (read_file (path), text + "k=2\n");
}

/* Lines that are no comment, header or key line are seen by no query and
 * come back from a save as they were read. */
TEST (ConfigWriter, StrayLinesAreKeptButNotSeen)
{
  /* Headers and key lines lose a "\r"; stray lines keep it. */
  const std::string input = "[Desktop Entry]\nName=Foo\n\r\nExec foo --bar\r\n"
                            "  indented stray\t\n\x01\n[S]\nk\nk=1\n";
  TempDir dir;
  std::string path = dir.write ("stray.conf", input);
  ConfigPtr config (yx_config_new (path.c_str ()));
  // The "k" without "=" is a stray line, not the first of two keys, so "k=1" is still an ordinary
  // key that can be read and set.
  EXPECT_EQ (take_list (yx_config_get_keys (config.get (), "Desktop Entry")), std::vector<std::string>{"Name"});
  EXPECT_EQ (take_list (yx_config_get_keys (config.get (), "S")), std::vector<std::string>{"k"});
  for (const char *key : {"Desktop Entry/Exec foo --bar\r", "Desktop Entry/\r", "S/k"})
    EXPECT_EQ (take_string_or (yx_config_get_translated_string (config.get (), key), "(null)"),
               key[0] == 'S' ? "1" : "(null)");

  // The input has no "\r" on headers or key lines, so a forced save must give it back unchanged,
  // the lone 0x01 byte included; escapes apply to values and not to stray lines.
  ASSERT_TRUE (yx_config_save (config.get (), TRUE));
  EXPECT_EQ (read_file (path), input);
  yx_config_set_string (config.get (), "S/k", "2");
  ASSERT_TRUE (yx_config_save (config.get (), FALSE));
  EXPECT_EQ (read_file (path), "[Desktop Entry]\nName=Foo\n\r\nExec foo --bar\r\n"
                               "  indented stray\t\n\x01\n[S]\nk\nk=2\n");
}

TEST (ConfigWriter, SaveRefreshesModificationTime)
{
  TempDir dir;
  std::string path = dir.write ("m.conf", "[S]\nk=1\n");
  // A time far in the past guarantees that the save changes it, so the last check below cannot
  // pass by chance.
  set_mtime (path, 1000000);
  ConfigPtr config (yx_config_new (path.c_str ()));
  yx_config_set_int (config.get (), "S/k", 2);
  ASSERT_TRUE (yx_config_save (config.get (), FALSE));
  EXPECT_FALSE (config->dirty);
  // The store takes over the time of the file it has just written. With the old time it would
  // mistake its own save for a foreign change at the next recheck and reload, dropping edits made
  // since.
  EXPECT_EQ (config->mtime, file_mtime_of (path));
  EXPECT_NE (config->mtime, 1000000);

  /* A later recheck does not reload: an unsaved edit survives it. */
  yx_config_set_int (config.get (), "S/k", 3);
  config->last_recheck = 0;
  yx_config_recheck (config.get ());
  EXPECT_EQ (yx_config_get_int (config.get (), "S/k"), 3);
  EXPECT_TRUE (config->dirty);
}

/* Any value of bytes 0x01 to 0xFF comes back byte for byte when its line
 * fits the reader's limit; the rest of the file keeps its lines and order,
 * and a second save writes the same text. */
TEST (ConfigWriter, RoundTripKeepsValuesAndLayout)
{
  TempDir dir;
  // The file is written once and carried from round to round, so edits pile up on earlier ones and
  // the layout is tested in growing states.
  std::string path = dir.write ("rt.conf", "# head\n\n  # indented\nr=1\n[A]\n# k3=template\n\n"
                                           "a=1\n\n# tail\n[B]\n[A]\nx=dup-section\n");
  std::mt19937 random (20260601);
  std::uniform_int_distribution<int> byte (1, 255), length (0, 1800), which (0, 5);
  // The keys cover different places: the root, a section with keys, one below a template, the
  // empty [B], a section C that does not exist yet, and x, which lives in the second [A].
  const char *keys[] = {"k1", "A/k2", "A/k3", "B/k4", "C/k5", "A/x"};

  for (int round = 0; round < 60; round++)
    {
      SCOPED_TRACE (round);
      ConfigPtr config (yx_config_new (path.c_str ()));
      const char *key = keys[which (random)];
      std::string value;
      for (int i = length (random); i > 0; i--)
        value += static_cast<char> (byte (random));
      // Every tenth round uses a value at the limit. Bytes of 0x80 and above are written
      // unescaped, so three bytes of "kN=", 2043 of value and the newline make exactly 2047 and
      // the save must be able to succeed.
      if (round % 10 == 0)
        value.assign (2046 - 3, static_cast<char> (0x80 + round)); /* "kN=" and value: 2046 bytes */

      std::string before = read_file (path);
      yx_config_set_string (config.get (), key, value.c_str ());
      // The model is recorded after the edit and before the save. The file is later read by a
      // fresh object, whose dump must match it line by line, comments and order included.
      std::string model = dump (config.get ());
      std::string written;
      {
        /* Too long for the reader after escaping: refused, file kept. */
        LogCapture log;
        // Control bytes take up to four bytes when escaped, so a random value of 1800 bytes can
        // pass the limit. The refusal gives one warning and keeps both the file and the edit; the
        // next round then starts from the unchanged file.
        if (!yx_config_save (config.get (), FALSE))
          {
            EXPECT_EQ (read_file (path), before);
            EXPECT_TRUE (config->dirty);
            ASSERT_EQ (log.texts (G_LOG_LEVEL_WARNING).size (), 1u);
            continue;
          }
        written = read_file (path);
      }

      /* Saved before any value is asked for, the same text. */
      ConfigPtr untouched (yx_config_new (path.c_str ()));
      // This object saves values it has not yet unescaped for any query, which must give the same
      // text as the save after the edit.
      ASSERT_TRUE (yx_config_save (untouched.get (), TRUE));
      EXPECT_EQ (read_file (path), written);

      ConfigPtr again (yx_config_new (path.c_str ()));
      EXPECT_EQ (take_string_or (yx_config_get_string (again.get (), key), "(null)"), value);
      EXPECT_EQ (dump (again.get ()), model);
      EXPECT_FALSE (again->read_partly);
      ASSERT_TRUE (yx_config_save (again.get (), TRUE));
      EXPECT_EQ (read_file (path), written);
    }
}

TEST (ConfigWriter, LineLengthLimit)
{
  TempDir dir;
  std::string path = dir.write ("l.conf", "[S]\n");
  ConfigPtr config (yx_config_new (path.c_str ()));

  /* "k=" and the escaped value and the newline: at most 2047 bytes. */
  yx_config_set_string (config.get (), "S/k", std::string (2044, 'a').c_str ());
  ASSERT_TRUE (yx_config_save (config.get (), FALSE));
  // This value has 2043 bytes, fewer than the one just saved, but each tab is written as two: 2 +
  // 2041 + 4 + 1 = 2048. The limit applies to the escaped line.
  yx_config_set_string (config.get (), "S/k", (std::string (2041, 'a') + "\t\t").c_str ());
  std::string before = read_file (path);
  {
    LogCapture log;
    EXPECT_FALSE (yx_config_save (config.get (), FALSE));
    auto warnings = log.texts (G_LOG_LEVEL_WARNING);
    ASSERT_EQ (warnings.size (), 1u);
    // The warning must name the file and the full key, so a user can find the value that is too
    // long.
    EXPECT_NE (warnings[0].find (path), std::string::npos) << warnings[0];
    EXPECT_NE (warnings[0].find ("\"S/k\""), std::string::npos) << warnings[0];
  }
  EXPECT_EQ (read_file (path), before);
  // The edit stays pending after a refusal; the caller can shorten the value and save again.
  EXPECT_TRUE (config->dirty);

  /* A section name or text line set through the interface counts too. */
  yx_config_delete_key (config.get (), "S/k");
  yx_config_set_string (config.get (), (std::string (2046, 'N') + "/k").c_str (), "v");
  LogCapture log;
  EXPECT_FALSE (yx_config_save (config.get (), FALSE));
  EXPECT_EQ (read_file (path), before);
}

TEST (ConfigWriter, RefusesConfigurationNotReadInFull)
{
  std::string many;
  for (int i = 0; i < 5002; i++)
    many += "k" + std::to_string (i) + "=v\n";
  // Three ways to lose content: one line too many, a line far too long, and a comment of 2047
  // bytes whose newline alone no longer fits. Even that last one must prevent the save.
  const std::string inputs[] = {
    many,
    "[S]\nk=" + std::string (3000, 'x') + "\n",
    "# " + std::string (2045, 'x') + "\n",
  };
  TempDir dir;
  for (const auto &input : inputs)
    {
      SCOPED_TRACE (input.substr (0, 20));
      std::string path = dir.write ("p.conf", input);
      ConfigPtr config (yx_config_new (path.c_str ()));
      // The edit makes the configuration dirty, so the unforced save below is a real attempt and
      // not the case where there is nothing to write.
      yx_config_set_string (config.get (), "S/new", "1");
      LogCapture log;
      EXPECT_FALSE (yx_config_save (config.get (), FALSE));
      // Force overrides the dirty flag but not this refusal. Writing a model that lacks part of
      // the file would delete that part for good.
      EXPECT_FALSE (yx_config_save (config.get (), TRUE));
      EXPECT_EQ (read_file (path), input);
      EXPECT_TRUE (config->dirty);
      auto warnings = log.texts (G_LOG_LEVEL_WARNING);
      // One warning for each of the two attempts, so no refusal passes silently.
      ASSERT_EQ (warnings.size (), 2u);
      EXPECT_NE (warnings[0].find (path), std::string::npos) << warnings[0];
    }
}

} // namespace
