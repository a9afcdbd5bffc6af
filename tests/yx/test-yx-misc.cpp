/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "yx/yx-misc.h"

#include "common/glib-ptr.h"
#include "support/glib-strings.h"
#include "support/test-support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using stw::GUniquePtr;
using stw::test::LogCapture;
using stw::test::run_in_child;
using stw::test::take_string;
using stw::test::take_strv;
using stw::test::TempDir;

namespace {

/* A GList of borrowed strings; null entries stand for elements without one. */
class StringList {
public:
  // Stores the given pointers without copying the text; a node's data is a plain void pointer,
  // hence the cast that drops const. A null item still gets a node, so a list can hold an element
  // without a string between two real ones.
  StringList (std::initializer_list<const char *> items)
  {
    for (const char *item : items)
      list_ = g_list_append (list_, const_cast<char *> (item));
  }
  // Points into the strings of the vector, so the vector must outlive the list and stay unchanged.
  // Callers therefore keep it in a named variable; a temporary vector would leave the nodes
  // dangling after the declaration.
  StringList (const std::vector<std::string> &items)
  {
    for (const auto &item : items)
      list_ = g_list_append (list_, const_cast<char *> (item.c_str ()));
  }
  // Frees the nodes alone, because the strings belong to the caller.
  ~StringList () { g_list_free (list_); }
  // Two copies would share the same nodes and free them twice.
  StringList (const StringList &) = delete;
  StringList &operator= (const StringList &) = delete;
  const GList *get () const { return list_; }

private:
  GList *list_ = nullptr;
};

/* Sets or unsets a variable for the life of the guard. */
class EnvGuard {
public:
  // A null value unsets the variable, while "" sets it to an empty string; the ORLAN_PATH test
  // uses both. The old value is copied before the change, since the pointer from g_getenv may not
  // survive a later g_setenv.
  EnvGuard (const char *name, const char *value) : name_ (name)
  {
    if (const char *old = g_getenv (name))
      old_ = old;
    if (value)
      g_setenv (name, value, TRUE);
    else
      g_unsetenv (name);
  }
  ~EnvGuard ()
  {
    if (old_)
      g_setenv (name_.c_str (), old_->c_str (), TRUE);
    else
      g_unsetenv (name_.c_str ());
  }

private:
  std::string name_;
  // No value means that the variable was unset before, which differs from set but empty, so the
  // destructor can put back either state.
  std::optional<std::string> old_;
};

// Changes the working directory for the life of the guard. The directory belongs to the whole
// process, so a test that left it changed would alter how later relative names resolve. Declared
// in a test body, the guard goes before the fixture's TempDir member, so the process has left the
// directory by then.
class CwdGuard {
public:
  // The old directory is read in the initializer, before the body calls chdir. g_get_current_dir
  // returns an allocated string, which old_ owns.
  explicit CwdGuard (const std::string &dir) : old_ (g_get_current_dir ())
  {
    EXPECT_EQ (chdir (dir.c_str ()), 0) << dir;
  }
  ~CwdGuard () { EXPECT_EQ (chdir (old_.get ()), 0); }

private:
  GUniquePtr<char> old_;
};

// Returns void because ASSERT_EQ leaves the function with a bare return. A failure ends this
// helper but not its caller, which goes on with the next statement.
void
make_dirs (const std::string &path)
{
  ASSERT_EQ (g_mkdir_with_parents (path.c_str (), 0755), 0) << path;
}

/* Runs script with /bin/sh -c in dir and returns its standard output. */
std::string
run_sh (const std::string &script, const std::string &dir)
{
  stw::test::CommandOutput r = stw::test::run_command ({"/bin/sh", "-c", script}, dir);
  // A function with a result cannot use ASSERT_EQ, so a failing script is recorded here and its
  // output is still returned for the caller's own comparison.
  EXPECT_EQ (r.status, 0) << script << ": " << r.err;
  return r.out;
}

/* ---- string vectors, truth values, lists ---- */

TEST (YxMiscStrv, CountTreatsNoneAsEmpty)
{
  // The empty string in the middle counts as an element; the null pointer is what ends a vector.
  // The count is therefore 3, not 1.
  const char *three[] = {"a", "", "c", nullptr};
  const char *empty[] = {nullptr};
  EXPECT_EQ (yx_strv_count (nullptr), 0);
  EXPECT_EQ (yx_strv_count (const_cast<char **> (empty)), 0);
  EXPECT_EQ (yx_strv_count (const_cast<char **> (three)), 3);
}

TEST (YxMiscStrv, JoinCopiesBothInOrder)
{
  const char *first[] = {"a", "b", nullptr};
  const char *second[] = {"c", nullptr};
  const char *empty[] = {nullptr};
  auto v = [] (const char **p) { return const_cast<char **> (p); };

  // Two missing vectors give none, but one present vector, even an empty one, is enough to give an
  // empty result. The cases keep null and empty apart.
  EXPECT_EQ (take_strv (yx_strv_join_copies (nullptr, nullptr)), std::nullopt);
  EXPECT_EQ (take_strv (yx_strv_join_copies (nullptr, v (empty))), std::vector<std::string>{});
  EXPECT_EQ (take_strv (yx_strv_join_copies (v (empty), nullptr)), std::vector<std::string>{});
  EXPECT_EQ (take_strv (yx_strv_join_copies (v (first), nullptr)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ (take_strv (yx_strv_join_copies (nullptr, v (second))), (std::vector<std::string>{"c"}));

  char **joined = yx_strv_join_copies (v (first), v (second));
  ASSERT_EQ (yx_strv_count (joined), 3);
  /* Copies, not the caller's strings. */
  EXPECT_NE (joined[0], first[0]);
  // Index 2 is the first string taken from the second vector, as the first one fills 0 and 1.
  EXPECT_NE (joined[2], second[0]);
  EXPECT_EQ (take_strv (joined), (std::vector<std::string>{"a", "b", "c"}));
}

TEST (YxMiscBooleans, AgreeCompareTruthNotValue)
{
  struct Case {
    gboolean a, b, agree;
  };
  // 2 and 5 differ as numbers but are both true, so they agree, and so do -1 and 1. A plain == on
  // the values would fail both rows.
  const Case cases[] = {{2, 5, TRUE}, {0, 7, FALSE}, {0, 0, TRUE}, {-1, 1, TRUE}, {1, 0, FALSE}};
  for (const auto &c : cases)
    {
      SCOPED_TRACE (testing::Message () << c.a << " " << c.b);
      EXPECT_EQ (yx_booleans_agree (c.a, c.b), c.agree);
    }
}

TEST (YxMiscList, ExactAndAsciiCaseMatches)
{
  // The null element sits before "Beta", so a search has to step over it without comparing it and
  // still reach the entries behind.
  StringList list{"alpha", nullptr, "Beta", "\xc3\x89t\xc3\xa9"}; /* "Été" */
  struct Case {
    const char *string;
    gboolean exact, no_case;
  };
  // "alph" is a prefix of an entry and must not match, and "" must not match the element without a
  // string. The row with a capital T passes the caseless search because its accented bytes are
  // identical and just the ASCII letter differs.
  const Case cases[] = {
    {"alpha", TRUE, TRUE},
    {"Beta", TRUE, TRUE},
    {"BETA", FALSE, TRUE},
    {"aLpHa", FALSE, TRUE},
    {"\xc3\x89t\xc3\xa9", TRUE, TRUE},
    {"\xc3\xa9t\xc3\xa9", FALSE, FALSE}, /* "été": only ASCII case is folded */
    {"\xc3\x89T\xc3\xa9", FALSE, TRUE},
    {"alph", FALSE, FALSE},
    {"", FALSE, FALSE},
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.string);
      EXPECT_EQ (yx_is_string_in_list (list.get (), c.string), c.exact);
      EXPECT_EQ (yx_is_string_in_list_case_no_locale (list.get (), c.string), c.no_case);
    }
  EXPECT_FALSE (yx_is_string_in_list (nullptr, "alpha"));
  EXPECT_FALSE (yx_is_string_in_list_case_no_locale (nullptr, "alpha"));
}

TEST (YxMiscList, MissingStringWarnsAndGivesFalse)
{
  StringList list{"alpha"};
  LogCapture log;
  EXPECT_FALSE (yx_is_string_in_list (list.get (), nullptr));
  EXPECT_FALSE (yx_is_string_in_list_case_no_locale (list.get (), nullptr));
  EXPECT_EQ (log.texts (G_LOG_LEVEL_CRITICAL),
             (std::vector<std::string>{"yx_is_string_in_list: assertion 'string != NULL' failed",
                                       "yx_is_string_in_list_case_no_locale: assertion 'string != NULL' failed"}));
  // The warnings are expected to carry an empty log domain.
  for (const auto &m : log.messages ())
    EXPECT_EQ (m.domain, "");
}

TEST (YxMiscPreconditions, MissingStringWarnsAndGivesNone)
{
  // Its contents do not matter. It is there to be non-null, so that the call with a missing format
  // gets past the check on time and reaches the one on format.
  struct tm t {};
  struct Case {
    const char *expected;
    std::function<char *()> call;
  };
  // std::function is needed because the row that passes t captures it, and a capturing lambda does
  // not convert to a function pointer.
  const Case cases[] = {
    {"yx_convert_utf8_to_filename: assertion 'str != NULL' failed",
     [] { return yx_convert_utf8_to_filename (nullptr); }},
    {"yx_convert_filename_to_utf8: assertion 'str != NULL' failed",
     [] { return yx_convert_filename_to_utf8 (nullptr); }},
    {"yx_convert_utf8_to_locale: assertion 'str != NULL' failed", [] { return yx_convert_utf8_to_locale (nullptr); }},
    {"yx_convert_locale_to_utf8: assertion 'str != NULL' failed", [] { return yx_convert_locale_to_utf8 (nullptr); }},
    {"yx_format_time: assertion 'time != NULL' failed", [] { return yx_format_time (nullptr, "%Y"); }},
    {"yx_format_time: assertion 'format != NULL' failed", [&t] { return yx_format_time (&t, nullptr); }},
    {"yx_quote_path_for_shell: assertion 'path != NULL' failed", [] { return yx_quote_path_for_shell (nullptr); }},
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.expected);
      LogCapture log;
      EXPECT_EQ (take_string (c.call ()), std::nullopt);
      EXPECT_EQ (log.texts (G_LOG_LEVEL_CRITICAL), std::vector<std::string>{c.expected});
    }
}

/* ---- encodings and time ---- */

TEST (YxMiscConvert, FailedConversionWarnsAndCopiesInput)
{
  /* The tests run in the C locale (ASCII) with UTF-8 file names. */
  bool utf8_file_names = g_get_filename_charsets (nullptr);
  bool utf8_locale = g_get_charset (nullptr);
  // The table's verdicts rest on this setup: in a UTF-8 locale the accented word would convert
  // cleanly and its row would no longer warn.
  if (!utf8_file_names || utf8_locale)
    FAIL () << "needs UTF-8 file names and a non-UTF-8 locale";

  // The "%s" marks where the input goes. The loop cuts the text there and appends the input and a
  // closing quote, so "bad\xff" is expected to end the warning as "bad\xff" in double quotes.
  const std::string from_utf8 = "string not in proper utf8 encoding: \"%s\"";
  const std::string to_utf8 = "string not in proper locale encoding: \"%s\"";
  struct Case {
    const char *name;
    char *(*convert) (const char *);
    const char *input;
    bool fails;
    std::string warning;
  };
  const Case cases[] = {
    {"utf8->filename ok", yx_convert_utf8_to_filename, "h\xc3\xa9llo", false, ""},
    {"filename->utf8 ok", yx_convert_filename_to_utf8, "h\xc3\xa9llo", false, ""},
    {"utf8->locale ok", yx_convert_utf8_to_locale, "plain", false, ""},
    {"locale->utf8 ok", yx_convert_locale_to_utf8, "plain", false, ""},
    {"utf8->filename bad", yx_convert_utf8_to_filename, "bad\xff", true, from_utf8},
    {"filename->utf8 bad", yx_convert_filename_to_utf8, "bad\xff", true, to_utf8},
    {"utf8->locale unrepresentable", yx_convert_utf8_to_locale, "h\xc3\xa9llo", true, from_utf8},
    {"locale->utf8 bad", yx_convert_locale_to_utf8, "bad\xe9", true, to_utf8},
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      LogCapture log;
      // The same expectation serves both kinds of row: the successful inputs convert to identical
      // bytes, and a failed conversion hands back a copy of its input.
      EXPECT_EQ (take_string (c.convert (c.input)), std::string (c.input));
      std::vector<std::string> expected;
      if (c.fails)
        expected.push_back (c.warning.substr (0, c.warning.find ("%s")) + c.input + "\"");
      EXPECT_EQ (log.texts (G_LOG_LEVEL_WARNING), expected);
      for (const auto &m : log.messages ())
        EXPECT_EQ (m.domain, "");
    }
}

// Fields are filled by hand, as nothing here normalizes them. tm_year counts from 1900 and tm_mon
// from 0, so 2 is March. tm_yday also counts from 0: 31 days of January, 29 of February and 4
// before the 5th make 64. The day is a Tuesday, hence tm_wday 2.
struct tm
sample_time ()
{
  struct tm t {};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  t.tm_wday = 2;
  t.tm_yday = 64;
  return t;
}

TEST (YxMiscFormatTime, FormatsOrFallsBackToQuestionMarks)
{
  struct tm t = sample_time ();
  struct Case {
    std::string name, format, expected;
  };
  const std::string fits (1022, 'x'); /* 1022 bytes and the NUL fill the 1023 given to strftime */
  const std::string too_long (1023, 'x');
  const Case cases[] = {
    {"date", "%Y-%m-%d %H:%M:%S", "2024-03-05 07:08:09"},
    {"literal percent", "100%%", "100%"},
    {"empty format", "", "???"},
    {"longest that fits", fits, fits},
    {"one byte too long", too_long, "???"},
    {"expands past the end", std::string (1019, 'x') + "%Y", "???"},
    {"expands to the end", std::string (1018, 'x') + "%Y", std::string (1018, 'x') + "2024"},
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      LogCapture log;
      EXPECT_EQ (take_string (yx_format_time (&t, c.format.c_str ())), c.expected);
      EXPECT_TRUE (log.messages ().empty ());
    }
}

TEST (YxMiscFormatTime, NonAsciiFormatFollowsTheLocale)
{
  struct tm t = sample_time ();
  const char *format = "\xc3\xa9t\xc3\xa9 %Y"; /* "été %Y" */
  const std::string expected = "\xc3\xa9t\xc3\xa9 2024";

  /* In an ASCII locale both conversions fail and fall back to copies. */
  {
    LogCapture log;
    EXPECT_EQ (take_string (yx_format_time (&t, format)), expected);
    // One warning comes from converting the format to the locale and one from converting the
    // result back. Both fallbacks keep the bytes, which is why the text still matches.
    EXPECT_EQ (log.texts (G_LOG_LEVEL_WARNING).size (), 2u);
  }

  // setlocale changes the whole process, so the UTF-8 half runs in a child and the tests after it
  // stay in the ASCII locale.
  int status = run_in_child ([&] {
    // Where this locale is not installed the child returns here without checking, and the test
    // then rests on the ASCII half.
    if (!setlocale (LC_ALL, "C.UTF-8"))
      return;
    LogCapture log;
    EXPECT_EQ (take_string (yx_format_time (&t, format)), expected);
    EXPECT_TRUE (log.messages ().empty ());
  });
  // What the child records stays in its own process; the wait status is what the parent has to
  // judge by.
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
}

/* ---- shell quoting ---- */

TEST (YxMiscQuote, ShellReadsBackTheNameAndNoOption)
{
  struct Case {
    std::string name, word;
  };
  // The word is what the shell should see after unquoting. It equals the name unless the name
  // starts with '-', which gets "./" in front: "-n" becomes "./-n", the same file but no option. A
  // dash further in, as in "a-b", changes nothing.
  const Case cases[] = {
    {"plain", "plain"},
    {"with space", "with space"},
    {"it's", "it's"},
    {"''", "''"},
    {"\"double\"", "\"double\""},
    {"$HOME `id` $(id) \\n *", "$HOME `id` $(id) \\n *"},
    {"new\nline", "new\nline"},
    {"-n", "./-n"},
    {"-", "./-"},
    {"--help me", "./--help me"},
    {"a-b", "a-b"},
    {"", ""},
  };
  TempDir dir;
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      std::optional<std::string> quoted = take_string (yx_quote_path_for_shell (c.name.c_str ()));
      // The value is dereferenced below, so a missing one has to end the test here.
      ASSERT_TRUE (quoted);
      // The brackets show where a word begins and ends. printf repeats its format for further
      // arguments, so a badly quoted "with space" would print "[with][space]" instead of "[with
      // space]".
      EXPECT_EQ (run_sh ("printf '[%s]' " + *quoted, dir.path ()), "[" + c.word + "]");
      // An empty name is no file, and one with a slash would point into another directory, so
      // neither can be created and read back here.
      if (c.name.empty () || c.name.find ('/') != std::string::npos)
        continue;
      /* cat must open the file, not take the name for an option or stdin. */
      dir.write (c.name, "contents of " + c.name);
      EXPECT_EQ (run_sh ("cat " + *quoted, dir.path ()), "contents of " + c.name);
    }
  EXPECT_EQ (take_string (yx_quote_path_for_shell ("")), std::string ("''"));
  // The prefix goes inside the quotes together with the name, so the whole path stays one word.
  EXPECT_EQ (take_string (yx_quote_path_for_shell ("-x y")), std::string ("'./-x y'"));
}

/* ---- file searches ---- */

/* root/
 *   a/                  (empty)
 *   b/target  b/sub/deep
 *   c/target  c/only-c
 *   data1/share/one            data1/share/prog/both
 *   data2/share/both           data2/share/prog/per-program
 */
class YxMiscSearch : public testing::Test {
protected:
  // Directories come first so that the files have a place to go. make_dirs also creates the
  // parents, which is why listing "data1/share/prog" is enough for data1/share.
  void SetUp () override
  {
    for (const char *d : {"a", "b/sub", "c", "data1/share/prog", "data2/share/prog"})
      make_dirs (root.file (d));
    for (const char *f : {"b/target", "b/sub/deep", "c/target", "c/only-c", "data1/share/one", "data1/share/prog/both",
                          "data2/share/both", "data2/share/prog/per-program"})
      root.write (f, f);
  }
  // Returns a new string each time. Where a table keeps a const char pointer, the result must
  // first be stored in a named variable, or the pointer would dangle.
  std::string at (const std::string &rel) const { return root.file (rel); }

  TempDir root;
};

TEST_F (YxMiscSearch, LocateFileInDirs)
{
  std::vector<std::string> names{at ("a"), at ("b"), at ("c")};
  StringList dirs (names);
  // Named because with_holes borrows its characters.
  const std::string dir_c = at ("c");
  StringList with_holes{nullptr, dir_c.c_str (), nullptr};
  struct Case {
    const char *what;
    const char *name;
    const GList *dirs;
    std::optional<std::string> expected;
  };
  const std::string target_b = at ("b/target");
  const std::string missing_abs = at ("missing");
  const std::string only_c_abs = "/only-c";
  // The absolute "/only-c" would be found if it were joined to a directory, since c holds that
  // file; getting none shows that it is taken as it stands. The empty name is the opposite trap:
  // joined to a directory it would give the directory itself, which exists.
  const Case cases[] = {
    {"first directory holding it", "target", dirs.get (), at ("b/target")},
    {"later directory", "only-c", dirs.get (), at ("c/only-c")},
    {"name with a directory part", "sub/deep", dirs.get (), at ("b/sub/deep")},
    {"elements without a string", "target", with_holes.get (), at ("c/target")},
    {"existing absolute name", target_b.c_str (), nullptr, target_b},
    {"absolute name is not joined", only_c_abs.c_str (), dirs.get (), std::nullopt},
    {"missing absolute name", missing_abs.c_str (), dirs.get (), std::nullopt},
    {"nowhere", "nothing", dirs.get (), std::nullopt},
    {"no directories", "target", nullptr, std::nullopt},
    {"no name", nullptr, dirs.get (), std::nullopt},
    {"empty name is not a directory", "", dirs.get (), std::nullopt},
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.what);
      EXPECT_EQ (take_string (yx_locate_file_in_dirs (c.name, c.dirs)), c.expected);
    }

  /* A relative name that exists from the current directory comes back as given. */
  CwdGuard cwd (at ("c"));
  // The list alone would give b/target, as b comes before c. Getting the bare name back shows that
  // the working directory is tried before the list.
  EXPECT_EQ (take_string (yx_locate_file_in_dirs ("target", dirs.get ())), std::string ("target"));
}

TEST_F (YxMiscSearch, LocateDataFileUsesOrlanPath)
{
  std::vector<std::string> names{at ("b")};
  StringList dirs (names);
  const std::string orlan = at ("data1") + ":" + at ("data2");

  {
    EnvGuard env ("ORLAN_PATH", nullptr);
    EXPECT_EQ (take_string (yx_locate_data_file ("target", dirs.get ())), at ("b/target"));
    EXPECT_EQ (take_string (yx_locate_data_file ("one", dirs.get ())), std::nullopt);
  }
  {
    // Set but empty has to behave like unset. The block ends the guard's life before the next
    // guard changes the same variable.
    EnvGuard env ("ORLAN_PATH", "");
    EXPECT_EQ (take_string (yx_locate_data_file ("one", dirs.get ())), std::nullopt);
  }

  // Lives until the end of the test, so the child started below inherits this setting too.
  EnvGuard env ("ORLAN_PATH", orlan.c_str ());
  const std::string absolute_one = at ("data1/share/one");
  // Joined to data1/share this would name an existing file, so none is the proof that absolute
  // names are not joined.
  const std::string absolute_missing = "/one";
  EXPECT_EQ (take_string (yx_locate_data_file ("target", dirs.get ())), at ("b/target"));
  EXPECT_EQ (take_string (yx_locate_data_file ("one", dirs.get ())), at ("data1/share/one"));
  EXPECT_EQ (take_string (yx_locate_data_file ("one", nullptr)), at ("data1/share/one"));
  EXPECT_EQ (take_string (yx_locate_data_file (absolute_one.c_str (), nullptr)), absolute_one);
  EXPECT_EQ (take_string (yx_locate_data_file (absolute_missing.c_str (), nullptr)), std::nullopt);
  EXPECT_EQ (take_string (yx_locate_data_file (nullptr, dirs.get ())), std::nullopt);
  EXPECT_EQ (take_string (yx_locate_data_file ("", dirs.get ())), std::nullopt);
  EXPECT_EQ (take_string (yx_locate_data_file ("nothing", dirs.get ())), std::nullopt);

  // The program name is process-wide and may already be set by whatever runs the tests; the
  // results below hold only without one.
  if (g_get_prgname () == nullptr)
    {
      /* Without a program name only part/share/name is tried. */
      EXPECT_EQ (take_string (yx_locate_data_file ("both", nullptr)), at ("data2/share/both"));
      EXPECT_EQ (take_string (yx_locate_data_file ("per-program", nullptr)), std::nullopt);
    }

  // A child keeps the program name from leaking into later tests.
  int status = run_in_child ([&] {
    g_set_prgname ("prog");
    /* Within one part the program's directory comes after share itself,
     * but before the next part. */
    EXPECT_EQ (take_string (yx_locate_data_file ("both", nullptr)), at ("data1/share/prog/both"));
    EXPECT_EQ (take_string (yx_locate_data_file ("per-program", nullptr)), at ("data2/share/prog/per-program"));
    EXPECT_EQ (take_string (yx_locate_data_file ("one", nullptr)), at ("data1/share/one"));
  });
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
}

/* An empty part of ORLAN_PATH names no directory: share/name is then
 * tried relative to the working directory. */
TEST_F (YxMiscSearch, LocateDataFileTriesEmptyPartsFromWorkingDirectory)
{
  // The part a has no share directory, so the search has to get past it to reach the empty part.
  // The expected "share/both" has no leading slash: putting "/" after an empty part would look in
  // the root directory instead.
  const std::string orlan = at ("a") + "::" + at ("c");
  EnvGuard env ("ORLAN_PATH", orlan.c_str ());
  CwdGuard cwd (at ("data2"));
  EXPECT_EQ (take_string (yx_locate_data_file ("both", nullptr)), std::string ("share/both"));
  EXPECT_EQ (take_string (yx_locate_data_file ("one", nullptr)), std::nullopt);
}

TEST_F (YxMiscSearch, ColonPath)
{
  const std::string abc = at ("a") + ":" + at ("b") + ":" + at ("c");
  // Puts c before b's usual place and an empty component in the middle, so the order of the
  // components decides which target is found.
  const std::string ca = at ("c") + "::" + at ("a");
  struct Case {
    const char *what;
    const char *name;
    const char *path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
    {"first component holding it", "target", abc.c_str (), at ("b/target")},
    {"order of components", "target", ca.c_str (), at ("c/target")},
    {"later component", "only-c", abc.c_str (), at ("c/only-c")},
    {"name with a directory part", "sub/deep", abc.c_str (), at ("b/sub/deep")},
    {"nowhere", "nothing", abc.c_str (), std::nullopt},
    {"empty path", "target", "", std::nullopt},
    {"no path", "target", nullptr, std::nullopt},
    {"empty name", "", abc.c_str (), std::nullopt},
    {"no name", nullptr, abc.c_str (), std::nullopt},
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.what);
      EXPECT_EQ (take_string (yx_search_colon_path (c.name, c.path)), c.expected);
      // Both functions must agree: one says that a match exists whenever the other returns a path.
      EXPECT_EQ (yx_colon_path_contains (c.name, c.path), c.expected.has_value ());
    }

  /* Empty components stay relative to the current directory. */
  CwdGuard cwd (at ("b"));
  EXPECT_EQ (take_string (yx_search_colon_path ("target", "::")), std::string ("target"));
  EXPECT_TRUE (yx_colon_path_contains ("sub/deep", ":"));
  EXPECT_EQ (take_string (yx_search_colon_path ("only-c", "::")), std::nullopt);
  // The leading empty component is tried first and fails, as b has no only-c; the search then goes
  // on to c. The temporary string lives until the end of the statement, long enough for the call.
  EXPECT_EQ (take_string (yx_search_colon_path ("only-c", (":" + at ("c")).c_str ())), at ("c/only-c"));
}

/* ---- command lines ---- */

struct CommandCase {
  const char *name;
  const char *command;
  std::optional<std::string> program;
  // No value means that no blank follows the first word, as in "prog". An empty string means that
  // blanks follow but nothing after them, as in "prog" with trailing spaces.
  std::optional<std::string> arguments;
  // The words with quotes removed when the line parses; otherwise the raw line cut at every single
  // space, with quotes and tabs kept.
  std::vector<std::string> argv;
};

/* Commands hold blanks and quotes; tests are named by the case instead. */
void
PrintTo (const CommandCase &c, std::ostream *os)
{
  *os << c.name;
}

class YxMiscCommand : public testing::TestWithParam<CommandCase> {};

// The three functions get the same line, and none may log, even where the shell parse fails and a
// fallback is used.
TEST_P (YxMiscCommand, SplitsLikeTheShellWithFallbacks)
{
  const CommandCase &c = GetParam ();
  LogCapture log;
  EXPECT_EQ (take_string (yx_command_program (c.command)), c.program);
  EXPECT_EQ (take_string (yx_command_arguments (c.command)), c.arguments);
  EXPECT_EQ (take_strv (yx_command_to_argv (c.command)), c.argv);
  EXPECT_TRUE (log.messages ().empty ());
}

// The argument string starts after the first run of blanks outside quotes, so "  prog a" gives
// "prog a" although the program is "prog". In the fallback two spaces in a row leave an empty word
// between them: "'unbalanced x  y" gives four elements, and three spaces alone give four empty
// ones.
INSTANTIATE_TEST_SUITE_P (
  Table, YxMiscCommand,
  testing::Values (
    CommandCase{"TwoArguments", "prog a  b", "prog", "a  b", {"prog", "a", "b"}},
    CommandCase{"SingleWord", "prog", "prog", std::nullopt, {"prog"}},
    CommandCase{"TrailingBlanks", "prog  \t ", "prog", "", {"prog"}},
    CommandCase{"TabSeparates", "prog\targ", "prog", "arg", {"prog", "arg"}},
    CommandCase{"LeadingBlanks", "  prog a", "prog", "prog a", {"prog", "a"}},
    CommandCase{"DoubleQuotedProgram", "\"my prog\" -x 'y z'", "my prog", "-x 'y z'", {"my prog", "-x", "y z"}},
    CommandCase{"SingleQuotedProgram", "'my prog' x", "my prog", "x", {"my prog", "x"}},
    CommandCase{"EscapedSpace", "my\\ prog x", "my prog", "x", {"my prog", "x"}},
    CommandCase{"SingleQuotesIgnoreBackslash", "'dir\\' x", "dir\\", "x", {"dir\\", "x"}},
    CommandCase{"EscapedQuoteInDoubleQuotes", "\"a\\\" b\" c", "a\" b", "c", {"a\" b", "c"}},
    CommandCase{"QuotesInsideWord", "pre\"fix x\"y z", "prefix xy", "z", {"prefix xy", "z"}},
    CommandCase{"TrailingBackslash", "prog\\", "prog\\", std::nullopt, {"prog\\"}},
    /* Unbalanced quotes: the shell parse fails. */
    CommandCase{
      "UnbalancedSingleQuote", "'unbalanced x  y", "'unbalanced", std::nullopt, {"'unbalanced", "x", "", "y"}},
    CommandCase{"UnbalancedKeepsTabs", "'a\tb c", "'a\tb", std::nullopt, {"'a\tb", "c"}},
    CommandCase{"UnbalancedDoubleQuoteLater", "prog  \"open", "prog", "\"open", {"prog", "", "\"open"}},
    /* Empty and blank lines fail the shell parse too. */
    CommandCase{"Empty", "", "", std::nullopt, {}}, CommandCase{"BlanksOnly", "   ", "", "", {"", "", "", ""}}),
  [] (const testing::TestParamInfo<CommandCase> &info) { return std::string (info.param.name); });

// A missing command gives no vector, whereas the "Empty" row above gives a vector without
// elements.
TEST (YxMiscCommandNone, NoneGivesNone)
{
  EXPECT_EQ (take_string (yx_command_program (nullptr)), std::nullopt);
  EXPECT_EQ (take_string (yx_command_arguments (nullptr)), std::nullopt);
  EXPECT_EQ (take_strv (yx_command_to_argv (nullptr)), std::nullopt);
  EXPECT_FALSE (yx_command_is_usable (nullptr, TRUE));
  EXPECT_EQ (take_string (yx_pick_usable_command (nullptr, FALSE)), std::nullopt);
}

class YxMiscUsable : public testing::Test {
protected:
  // Modes are set explicitly so that the results do not depend on the umask. missing is named but
  // not created, and spaced has a blank in its name to tell quoted from unquoted use.
  void SetUp () override
  {
    tool = dir.write ("tool", "#!/bin/sh\n");
    spaced = dir.write ("my tool", "#!/bin/sh\n");
    data = dir.write ("data", "");
    folder = dir.file ("folder");
    missing = dir.file ("missing");
    ASSERT_EQ (chmod (tool.c_str (), 0755), 0);
    ASSERT_EQ (chmod (spaced.c_str (), 0755), 0);
    ASSERT_EQ (chmod (data.c_str (), 0644), 0);
    make_dirs (folder);
  }

  TempDir dir;
  std::string tool, spaced, data, folder, missing;
};

TEST_F (YxMiscUsable, FirstWordMustExistOrBeExecutable)
{
  struct Case {
    std::string command;
    gboolean exists_only, usable;
  };
  // With exists_only the first word just has to exist, so data and even folder pass. Without it
  // the word must be an executable file. What follows the first word plays no part, and an empty
  // command fails both ways.
  const Case cases[] = {
    {tool, FALSE, TRUE},
    {tool + " --flag arg", FALSE, TRUE},
    {"  " + tool + "\t-x", FALSE, TRUE},
    {"'" + spaced + "' -x", FALSE, TRUE},
    {spaced, FALSE, FALSE}, /* unquoted: the first word is ".../my" */
    {data, FALSE, FALSE},
    {data, TRUE, TRUE},
    {missing, FALSE, FALSE},
    {missing, TRUE, FALSE},
    {folder, TRUE, TRUE},
    {folder, FALSE, FALSE}, /* searchable, but no command */
    {"tool", FALSE, FALSE}, /* no search path, and not in the current directory */
    {"", FALSE, FALSE},
    {"", TRUE, FALSE},
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (testing::Message () << '"' << c.command << "\" exists_only=" << c.exists_only);
      EXPECT_EQ (yx_command_is_usable (c.command.c_str (), c.exists_only), c.usable);
    }

  // Entered after the table, because its bare "tool" row expects that name not to be found from
  // the starting directory.
  CwdGuard cwd (dir.path ());
  EXPECT_TRUE (yx_command_is_usable ("tool -x", FALSE));
  EXPECT_TRUE (yx_command_is_usable ("./tool -x", FALSE));
}

TEST_F (YxMiscUsable, PickReturnsFirstUsablePieceAsWritten)
{
  struct Case {
    std::string commands;
    gboolean exists_only;
    std::optional<std::string> picked;
  };
  // Pieces are separated by ';' and come back uncut, so " tool -b " keeps its outer blanks. The
  // flag changes the choice: for "data x;tool" it picks "data x" when existing is enough and tool
  // when it is not. Empty pieces are passed over.
  const Case cases[] = {
    {missing + " -a; " + tool + " -b ", FALSE, " " + tool + " -b "},
    {data + " x;" + tool, FALSE, tool},
    {data + " x;" + tool, TRUE, data + " x"},
    {folder + ";" + tool + ";" + spaced, FALSE, tool},
    {";;" + tool, FALSE, tool},
    {missing + ";" + data + ";" + folder, FALSE, std::nullopt},
    {"", FALSE, std::nullopt},
    {";", TRUE, std::nullopt},
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (testing::Message () << '"' << c.commands << "\" exists_only=" << c.exists_only);
      EXPECT_EQ (take_string (yx_pick_usable_command (c.commands.c_str (), c.exists_only)), c.picked);
    }
}

/* ---- processes, environment, locale ---- */

std::atomic<int> alarms{0};
// The handler counts from 1, so -1 matches no count and nothing is written until the test sets a
// target.
std::atomic<int> release_at{-1};
// Set before the handler is installed, so the handler does not see it half-way through a change.
int release_fd = -1;

// Runs at arbitrary points of the main program, so it keeps to atomics and write, which may be
// called from a signal handler. The test for equality makes it send one byte, at the chosen count,
// and not again on later alarms.
extern "C" void
on_alarm (int)
{
  int n = ++alarms;
  if (n == release_at.load ())
    {
      char byte = 'x';
      (void) !write (release_fd, &byte, 1);
    }
}

// The child blocks on a pipe that the alarm handler writes to, so it can end only after a set
// number of signals has hit the waiting parent. A wait that gave up at the first interruption
// would return -1 long before that.
TEST (YxMiscWaitpid, SurvivesSignalsWhileWaiting)
{
  int fds[2];
  ASSERT_EQ (pipe (fds), 0);
  pid_t child = fork ();
  ASSERT_GE (child, 0);
  if (child == 0)
    {
      /* Ends only once the parent's handler has run a few more times. */
      close (fds[1]);
      char byte;
      // A signal restarts the read. A byte ends the loop, and so does end of file, which needs the
      // child's own copy of the write end closed above; the child thus does not linger if the
      // parent goes away.
      while (read (fds[0], &byte, 1) < 0 && errno == EINTR)
        ;
      // _exit skips the exit handlers and stream buffers copied from the parent by fork. The value
      // 7 is looked for again below.
      _exit (7);
    }
  close (fds[0]);
  release_fd = fds[1];

  int status = 0;
  // The child is still blocked, so WNOHANG gives 0. That is an answer, not an interruption, and
  // must be returned without retrying.
  EXPECT_EQ (yx_waitpid_retrying (child, &status, WNOHANG), 0);

  /* No SA_RESTART: every SIGALRM interrupts a plain waitpid. */
  struct sigaction action {};
  struct sigaction old_action {};
  action.sa_handler = on_alarm;
  sigemptyset (&action.sa_mask);
  ASSERT_EQ (sigaction (SIGALRM, &action, &old_action), 0);
  // The first pair is the repeat interval and the second the delay to the first signal, both 5000
  // microseconds. With a zero interval the timer would fire once.
  struct itimerval every_5ms {
    {0, 5000}, { 0, 5000 }
  };
  struct itimerval off {};
  ASSERT_EQ (setitimer (ITIMER_REAL, &every_5ms, nullptr), 0);

  errno = 0;
  // A control: it shows that the signals really interrupt a plain wait. The child cannot end here,
  // because release_at is still -1.
  EXPECT_EQ (waitpid (child, &status, 0), -1);
  EXPECT_EQ (errno, EINTR);

  // Counts from the alarms already seen: after 1 alarm the target is 6, so the byte goes out
  // during the wait below. Set earlier, it could have released the child during the control.
  release_at = alarms + 5;
  pid_t result = yx_waitpid_retrying (child, &status, 0);
  int seen = alarms;

  // The timer stops before the old handler returns, as a late SIGALRM under the default action
  // would kill the process. The pipe is closed last, once the handler can no longer write to it.
  setitimer (ITIMER_REAL, &off, nullptr);
  sigaction (SIGALRM, &old_action, nullptr);
  close (fds[1]);

  EXPECT_EQ (result, child);
  EXPECT_GE (seen, release_at.load ());
  EXPECT_TRUE (WIFEXITED (status));
  EXPECT_EQ (WEXITSTATUS (status), 7);

  // The child has been collected, so this wait fails with ECHILD. The retry must be limited to
  // EINTR, or this call would loop forever.
  errno = 0;
  EXPECT_EQ (yx_waitpid_retrying (child, &status, 0), -1);
  EXPECT_EQ (errno, ECHILD);
}

TEST (YxMiscLocale, AvailabilityLeavesTheSettingAlone)
{
  int status = run_in_child ([] {
    // Starting from something other than "C", where possible, makes a setting left behind by the
    // check visible. start points to a literal and not to the string setlocale returned, which
    // later calls may overwrite.
    const char *start = setlocale (LC_MESSAGES, "C.UTF-8") ? "C.UTF-8" : "C";
    struct Case {
      const char *locale;
      gboolean available;
    };
    const Case cases[] = {
      {"C", TRUE}, {"POSIX", TRUE}, {"C.UTF-8", TRUE}, {"xx_NOWHERE.bogus", FALSE}, {nullptr, TRUE}};
    for (const auto &c : cases)
      {
        SCOPED_TRACE (c.locale ? c.locale : "(null)");
        EXPECT_EQ (yx_locale_is_available (c.locale), c.available);
        // A null locale makes setlocale report the current setting without changing it.
        EXPECT_STREQ (setlocale (LC_MESSAGES, nullptr), start);
      }
  });
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
}

TEST (YxMiscEnvironment, ClearEmptiesEverything)
{
  // Runs in a child because clearing the environment would strip the variables from the tests that
  // follow.
  int status = run_in_child ([] {
    g_setenv ("YX_MISC_TEST", "1", TRUE);
    EXPECT_EQ (yx_clear_environment (), 0);
    EXPECT_EQ (g_getenv ("YX_MISC_TEST"), nullptr);
    // Clearing may leave either a null environ or an array holding just its terminator; both count
    // as empty.
    EXPECT_TRUE (environ == nullptr || environ[0] == nullptr);
  });
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
}

} // namespace
