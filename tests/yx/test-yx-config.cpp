/* Configuration store: reader, queries, cache and recheck. */
#include "yx/yx-config.h"
#include "yx/yx-config-internal.h"

#include "support/test-support.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

using stw::test::LogCapture;
using stw::test::TempDir;

namespace {

struct ConfigDeleter {
  void operator() (YxConfig *config) const { yx_config_destroy (config); }
};
using ConfigPtr = std::unique_ptr<YxConfig, ConfigDeleter>;

std::string
take (char *string)
{
  std::string out = string ? string : "(null)";
  g_free (string);
  return out;
}

std::vector<std::string>
take_list (GList *list)
{
  std::vector<std::string> out;
  for (GList *l = list; l; l = l->next)
    out.emplace_back (static_cast<const char *> (l->data));
  yx_config_free_string_list (list);
  return out;
}

/* The whole model as text: one line per section header and per line. */
std::string
dump (YxConfig *config)
{
  std::string out;
  auto lines = [&out] (YxSection *section) {
    for (YxLine *line : section->lines)
      {
        if (line->type == YX_LINE_TEXT)
          out += "T|" + std::string (line->string) + "\n";
        else
          out += "K|" + std::string (line->fullkey) + "|" + line->key + "|" + line->string + "\n";
      }
  };
  lines (config->root);
  for (YxSection *section : config->sections)
    {
      out += "S|" + std::string (section->name) + "\n";
      lines (section);
    }
  return out;
}

void
set_mtime (const std::string &path, time_t when)
{
  struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ (utimes (path.c_str (), times), 0);
}

struct ReaderCase {
  const char *name;
  std::string input;
  std::string model;
};

void
PrintTo (const ReaderCase &c, std::ostream *os)
{
  *os << c.name;
}

class ConfigReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P (ConfigReader, BuildsModel)
{
  TempDir dir;
  std::string path = dir.write ("in.conf", GetParam ().input);
  ConfigPtr config (yx_config_new (path.c_str ()));
  EXPECT_EQ (dump (config.get ()), GetParam ().model);
  EXPECT_FALSE (config->dirty);
  EXPECT_FALSE (config->read_partly);
}

const ReaderCase reader_cases[] = {
  {"Empty", "", ""},
  {"RootKeysHaveBareFullKey", "a=1\nb=2\n[S]\nc=3\n",
   "K|a|a|1\nK|b|b|2\nS|S\nK|S/c|c|3\n"},
  {"BlanksAroundEqualsKept", "[S]\nkey = value \n", "S|S\nK|S/key |key | value \n"},
  {"LeadingBlanksBeforeKeySkipped", " \tkey=v\n", "K|key|key|v\n"},
  {"ValueMayHoldEquals", "k=a=b\n", "K|k|k|a=b\n"},
  {"BlankLinesBecomeEmpty", "\n  \t \n", "T|\nT|\n"},
  {"CommentsKeptVerbatim", "# one\n  \t# two \n#\n", "T|# one\nT|  \t# two \nT|#\n"},
  {"HeaderForms", "[ Sp ace ]\n[Tail] ignored=1\n[Open\n[]\n",
   "S| Sp ace \nS|Tail\nS|Open\nS|\n"},
  {"IndentedHeader", "  [S]\n", "S|S\n"},
  {"LineWithoutEqualsDropped", "just words\nk=v\nlast", "K|k|k|v\n"},
  {"EmptyKey", "=value\n", "K|||value\n"},
  {"EmptyValue", "k=\n", "K|k|k|\n"},
  {"RepeatedKeyFirstWins", "[S]\nk=1\nk=2\n", "S|S\nK|S/k|k|1\n"},
  {"RepeatedSectionsStaySeparate", "[S]\na=1\n[T]\n[S]\na=2\nb=3\n",
   "S|S\nK|S/a|a|1\nS|T\nS|S\nK|S/b|b|3\n"},
  {"Escapes", "k=a\\tb\\101\\\\\\\"\\n\\r\\b\\f\\v\\q\\0101\n",
   "K|k|k|a\tbA\\\"\n\r\b\f\vq\b1\n"}, /* at most three octal digits */
  {"CrLf", "[S]\r\nk=v\r\n# c\r\n\r\nn=\r\n",
   "S|S\nK|S/k|k|v\r\nT|# c\r\nK|S/n|n|\r\n"},
  {"NoFinalNewline", "[S]\nk=v", "S|S\nK|S/k|k|v\n"},
};

INSTANTIATE_TEST_SUITE_P (Cases, ConfigReader, ::testing::ValuesIn (reader_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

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
      EXPECT_EQ (take (yx_config_get_string (config.get (), "a/b=dflt")), "dflt");
    }
  ConfigPtr missing (yx_config_new (dir.file ("missing.conf").c_str ()));
  EXPECT_EQ (missing->mtime, 0);
  EXPECT_FALSE (missing->read_partly);
}

TEST (ConfigReader, LongLineArrivesInPieces)
{
  TempDir dir;
  /* "k=" and 2045 bytes of value fill the first piece; the rest is read as
   * a line of its own. */
  std::string value = std::string (2044, 'v') + "X" + "rest=" + std::string (950, 'w');
  std::string path = dir.write ("long.conf", "k=" + value + "\n");
  ConfigPtr config (yx_config_new (path.c_str ()));
  EXPECT_EQ (take (yx_config_get_string (config.get (), "k")), std::string (2044, 'v') + "X");
  EXPECT_EQ (take (yx_config_get_string (config.get (), "rest")), std::string (950, 'w'));
  EXPECT_TRUE (config->read_partly);
}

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
  const Case cases[] = {
    {"2046 bytes and newline", std::string (2046, '#') + "\n", false},
    {"2047 bytes at the end of the file", std::string (2047, '#'), false},
    {"2047 bytes and newline", std::string (2047, '#') + "\n", true},
    {"2048 bytes", std::string (2048, '#') + "\n", true},
    {"exactly 5001 lines", lines_5001, false},
    {"more than 5001 lines", lines_5002, true},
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
  EXPECT_EQ (take (yx_config_get_string (config.get (), "k5000")), "v");
  EXPECT_EQ (yx_config_get_sections (config.get ()), nullptr);
  EXPECT_EQ (take (yx_config_get_string (config.get (), "Late/late")), "(null)");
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
  EXPECT_EQ (take_list (yx_config_get_sections (config.get ())), std::vector<std::string> {"S"});
}

TEST (ConfigQueries, Strings)
{
  TempDir dir;
  ConfigPtr config (yx_config_new (
      dir.write ("q.conf", "top=root\n[A]\nk=v\nempty=\nx/y=two\n[A]\nk=second\nother=2\n")
          .c_str ()));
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
    {"A/other", "2"},          /* from the second section of the same name */
    {"A/x/y", "two"},          /* looked up unchanged */
    {"top", "root"},
    {"SecurityTokens/Driver", "(null)"},
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.key);
      EXPECT_EQ (take (yx_config_get_string (config.get (), c.key)), c.expected);
    }
  EXPECT_FALSE (config->dirty);
}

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
      ConfigPtr config (
          yx_config_new (dir.write ("b.conf", std::string ("[S]\nk=") + c.value + "\n").c_str ()));
      EXPECT_EQ (yx_config_get_int (config.get (), "S/k"), c.integer);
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
      dir.write ("s.conf", "root=1\n[A]\nb=1\n=empty\na=2\nG[de]=3\n# c\n[Comments]\n# only\n[A]\nc=4\n")
          .c_str ()));
  EXPECT_EQ (take_list (yx_config_get_sections (config.get ())),
             (std::vector<std::string> {"A", "Comments", "A"}));
  EXPECT_EQ (take_list (yx_config_get_keys (config.get (), "A")),
             (std::vector<std::string> {"b", "a", "G[de]"}));
  EXPECT_EQ (yx_config_get_keys (config.get (), "Comments"), nullptr);
  EXPECT_EQ (yx_config_get_keys (config.get (), "Missing"), nullptr);
  yx_config_free_string_list (nullptr);
}

TEST (ConfigChecks, NullArgumentsWarnInGLibForm)
{
  TempDir dir;
  ConfigPtr config (yx_config_new (dir.file ("none.conf").c_str ()));
  LogCapture log;

  EXPECT_EQ (yx_config_new (nullptr), nullptr);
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

  const std::vector<std::string> expected = {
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
  set_mtime (path, 1000000);
  ConfigPtr config (yx_config_new (path.c_str ()));
  EXPECT_EQ (config->mtime, 1000000);

  /* Same modification time: the new content is not seen. */
  stw::test::write_file (path, "[S]\nk=new\n");
  set_mtime (path, 1000000);
  yx_config_recheck (config.get ());
  EXPECT_EQ (take (yx_config_get_string (config.get (), "S/k")), "old");
  EXPECT_NE (config->last_recheck, 0);

  /* Another time, also an earlier one, reloads. */
  set_mtime (path, 999999);
  config->last_recheck = 0;
  yx_config_recheck (config.get ());
  EXPECT_EQ (take (yx_config_get_string (config.get (), "S/k")), "new");
  EXPECT_EQ (config->mtime, 999999);

  /* A clock set back still examines the file: only equality skips. */
  stw::test::write_file (path, "[S]\nk=third\n");
  set_mtime (path, 2000000);
  config->last_recheck = time (nullptr) + 3600;
  yx_config_recheck (config.get ());
  EXPECT_EQ (take (yx_config_get_string (config.get (), "S/k")), "third");

  /* A removed file leaves an empty configuration. */
  ASSERT_EQ (unlink (path.c_str ()), 0);
  config->last_recheck = 0;
  yx_config_recheck (config.get ());
  EXPECT_EQ (dump (config.get ()), "");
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
      config->last_recheck = 0;
      time_t before = time (nullptr);
      yx_config_recheck (config.get ());
      set_mtime (path, 1000000 + attempt + 1);
      yx_config_recheck (config.get ());
      if (time (nullptr) != before)
        {
          set_mtime (path, config->mtime);
          continue;
        }
      EXPECT_NE (config->mtime, 1000000 + attempt + 1);
      return;
    }
  GTEST_SKIP () << "the clock kept crossing a second boundary";
}

TEST (ConfigCache, SamePathGivesSameConfigurationThatCannotBeDestroyed)
{
  TempDir dir;
  std::string path = dir.write ("cached.conf", "[S]\nk=1\n");
  set_mtime (path, 1000000);
  YxConfig *config = yx_config_get (path.c_str ());
  ASSERT_TRUE (config);
  EXPECT_TRUE (config->hashed);
  EXPECT_EQ (config->last_recheck, 0);

  /* The second call examines the file at once, since no recheck ran yet. */
  stw::test::write_file (path, "[S]\nk=2\n");
  set_mtime (path, 1000001);
  EXPECT_EQ (yx_config_get (path.c_str ()), config);
  EXPECT_EQ (yx_config_get_int (config, "S/k"), 2);
  EXPECT_NE (config->last_recheck, 0);

  /* Another spelling of the path is another configuration. */
  std::string other = dir.path () + "/./cached.conf";
  EXPECT_NE (yx_config_get (other.c_str ()), config);

  {
    LogCapture log;
    yx_config_destroy (config);
    EXPECT_EQ (log.texts (G_LOG_LEVEL_CRITICAL),
               std::vector<std::string> {"yx_config_destroy: assertion '! config->hashed' failed"});
  }
  EXPECT_EQ (yx_config_get_int (config, "S/k"), 2);
  stw::test::write_file (path, "[S]\nk=3\n");
  set_mtime (path, 1000002);
  config->last_recheck = 0;
  EXPECT_EQ (yx_config_get (path.c_str ()), config);
  EXPECT_TRUE (config->hashed);
  EXPECT_EQ (yx_config_get_int (config, "S/k"), 3);
}

} // namespace
