/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Locale variant list and translated configuration reads.
 *
 * This binary links a build of the locale unit that reads its four alias
 * files below the working directory. Every test that asks for a list runs in
 * a child process (the lists and the alias table are process-wide and made
 * once), changes into a fresh directory and sets the environment there. */
#include "yx/yx-config.h"
#include "yx/yx-locale-private.h"
#include "yx/yx-locale.h"

#include "support/glib-strings.h"
#include "support/test-support.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using stw::test::LogCapture;
using stw::test::run_in_child;
using stw::test::TempDir;
using Strings = std::vector<std::string>;

/* The system's alias file paths, relative to the test's directory. */
const char *const alias_paths[] = {
  "usr/share/locale/locale.alias",
  "usr/local/share/locale/locale.alias",
  "usr/lib/X11/locale/locale.alias",
  "usr/openwin/lib/locale/locale.alias",
};

const char *const loop_warning = "Too many alias levels for a locale; may indicate a loop";

Strings
variants_of (const char *locale)
{
  GList *list = yx::compute_locale_variants (locale);
  Strings out = stw::test::list_strings (list);
  g_list_free_full (list, g_free);
  return out;
}

/* A child's world: a fresh working directory holding the given alias files
 * (nullopt for none at that path), and no locale variables set. */
class LocaleWorld {
public:
  explicit LocaleWorld (const std::vector<std::optional<std::string>> &alias_files = {})
  {
    for (size_t i = 0; i < alias_files.size (); i++)
      if (alias_files[i])
        write_alias_file (i, *alias_files[i]);
    EXPECT_EQ (chdir (dir_.path ().c_str ()), 0);
    for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_TIME", "LC_CTYPE", "LANG"})
      g_unsetenv (name);
  }

  void write_alias_file (size_t index, const std::string &contents) const
  {
    std::string path = dir_.file (alias_paths[index]);
    char *parent = g_path_get_dirname (path.c_str ());
    EXPECT_EQ (g_mkdir_with_parents (parent, 0755), 0);
    g_free (parent);
    stw::test::write_file (path, contents);
  }

private:
  TempDir dir_;
};

/* Variants of one locale. */

struct VariantCase {
  const char *locale;
  Strings variants;
};

void
PrintTo (const VariantCase &c, std::ostream *os)
{
  *os << c.locale;
}

class LocaleVariants : public testing::TestWithParam<VariantCase> {};

TEST_P (LocaleVariants, RunFromFullLocaleToLanguage)
{
  EXPECT_EQ (variants_of (GetParam ().locale), GetParam ().variants);
}

INSTANTIATE_TEST_SUITE_P (
  Table, LocaleVariants,
  testing::Values (VariantCase{"de_DE.UTF-8@euro",
                               {"de_DE.UTF-8@euro", "de_DE@euro", "de.UTF-8@euro", "de@euro", "de_DE.UTF-8", "de_DE",
                                "de.UTF-8", "de"}},
                   VariantCase{"en_US", {"en_US", "en"}}, VariantCase{"fr.ISO-8859-1", {"fr.ISO-8859-1", "fr"}},
                   VariantCase{"sr@latin", {"sr@latin", "sr"}},
                   VariantCase{"sr_RS@latin", {"sr_RS@latin", "sr@latin", "sr_RS", "sr"}},
                   VariantCase{"ca.UTF-8@valencia", {"ca.UTF-8@valencia", "ca@valencia", "ca.UTF-8", "ca"}},
                   /* A '.' before the '_' is no codeset: it stays in the language. */
                   VariantCase{"ab.cd_ef", {"ab.cd_ef", "ab.cd"}},
                   /* Each component is searched for only behind the ones before it, so
                    * a modifier before the codeset or the territory is part of them. */
                   VariantCase{"a_b@c.d", {"a_b@c.d", "a_b@c", "a.d", "a"}}, VariantCase{"a@b_c", {"a@b_c", "a@b"}},
                   VariantCase{"C", {"C"}}, VariantCase{"C.UTF-8", {"C.UTF-8", "C"}}),
  [] (const testing::TestParamInfo<VariantCase> &info) {
    std::string name = info.param.locale;
    for (char &ch : name)
      if (!g_ascii_isalnum (ch))
        ch = '_';
    return name;
  });

TEST (LocaleVariantsPrecondition, NullLocaleWarnsAndGivesEmptyList)
{
  LogCapture log;
  EXPECT_EQ (yx::compute_locale_variants (nullptr), nullptr);
  EXPECT_EQ (log.texts (G_LOG_LEVEL_CRITICAL), Strings{"compute_locale_variants: assertion 'locale != NULL' failed"});
}

/* Choosing and splitting the setting. */

struct EnvCase {
  const char *name;
  std::vector<std::pair<const char *, const char *>> env;
  const char *category;
  Strings list;
};

void
PrintTo (const EnvCase &c, std::ostream *os)
{
  *os << c.name;
}

class LocaleSetting : public testing::TestWithParam<EnvCase> {};

TEST_P (LocaleSetting, GivesList)
{
  const EnvCase &c = GetParam ();
  int status = run_in_child ([&] {
    LocaleWorld world;
    for (const auto &[name, value] : c.env)
      g_setenv (name, value, TRUE);
    EXPECT_EQ (stw::test::list_strings (yx_get_locale_variant_list (c.category)), c.list);
  });
  EXPECT_EQ (status, 0);
}

const Strings de_euro_variants = {"de_DE.UTF-8@euro", "de_DE@euro", "de.UTF-8@euro", "de@euro",
                                  "de_DE.UTF-8",      "de_DE",      "de.UTF-8",      "de"};

Strings
concat (Strings a, const Strings &b)
{
  a.insert (a.end (), b.begin (), b.end ());
  return a;
}

INSTANTIATE_TEST_SUITE_P (
  Table, LocaleSetting,
  testing::Values (
    EnvCase{"NothingSet", {}, "LC_MESSAGES", {"C"}},
    EnvCase{"AllEmpty", {{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", ""}}, "LC_MESSAGES", {"C"}},
    EnvCase{"EmptyLanguageFallsToLcAll", {{"LANGUAGE", ""}, {"LC_ALL", "fr_FR"}}, "LC_MESSAGES", {"fr_FR", "fr", "C"}},
    EnvCase{"LanguageFirst",
            {{"LANGUAGE", "de_DE.UTF-8@euro:fr"}, {"LC_ALL", "it"}, {"LC_MESSAGES", "es"}, {"LANG", "pt"}},
            "LC_MESSAGES",
            concat (de_euro_variants, {"fr", "C"})},
    EnvCase{
      "LcAllBeforeCategory", {{"LC_ALL", "it"}, {"LC_MESSAGES", "es"}, {"LANG", "pt"}}, "LC_MESSAGES", {"it", "C"}},
    EnvCase{"CategoryBeforeLang", {{"LC_MESSAGES", "es"}, {"LANG", "pt"}}, "LC_MESSAGES", {"es", "C"}},
    EnvCase{"LangLast", {{"LANG", "pt_BR"}}, "LC_MESSAGES", {"pt_BR", "pt", "C"}},
    EnvCase{"OwnCategoryVariable", {{"LC_MESSAGES", "es"}, {"LC_TIME", "fi"}}, "LC_TIME", {"fi", "C"}},
    /* No category means LC_ALL, which reads no other category's variable. */
    EnvCase{"NullCategoryIsLcAll", {{"LC_MESSAGES", "es"}, {"LANG", "pt"}}, nullptr, {"pt", "C"}},
    EnvCase{"ColonsOnly", {{"LANGUAGE", ":::"}}, "LC_MESSAGES", {"C"}},
    EnvCase{"EmptyElementsSkipped", {{"LANGUAGE", "::en_US::de:"}}, "LC_MESSAGES", {"en_US", "en", "de", "C"}},
    EnvCase{"PlainC", {{"LANGUAGE", "C"}}, "LC_MESSAGES", {"C"}},
    /* Only an element that is exactly "C" spares the final one. */
    EnvCase{"CUtf8KeepsDuplicates", {{"LANGUAGE", "C.UTF-8"}}, "LC_MESSAGES", {"C.UTF-8", "C", "C"}},
    EnvCase{"CInTheMiddle", {{"LANGUAGE", "de:C:fr"}}, "LC_MESSAGES", {"de", "C", "fr"}}),
  [] (const testing::TestParamInfo<EnvCase> &info) { return std::string (info.param.name); });

/* The category cache. */

TEST (LocaleCache, KeepsFirstListPerCategory)
{
  int status = run_in_child ([] {
    LocaleWorld world;
    g_setenv ("LANGUAGE", "en_US", TRUE);
    const GList *first = yx_get_locale_variant_list ("LC_MESSAGES");

    g_setenv ("LANGUAGE", "fr", TRUE);
    EXPECT_EQ (yx_get_locale_variant_list ("LC_MESSAGES"), first);
    EXPECT_EQ (stw::test::list_strings (first), (Strings{"en_US", "en", "C"}));

    /* A category asked for later sees the environment as it is then. */
    EXPECT_EQ (stw::test::list_strings (yx_get_locale_variant_list ("LC_TIME")), (Strings{"fr", "C"}));
    EXPECT_EQ (yx_get_locale_variant_list (nullptr), yx_get_locale_variant_list ("LC_ALL"));
  });
  EXPECT_EQ (status, 0);
}

TEST (LocaleCache, CategoryNameNeedNotOutliveTheCall)
{
  int status = run_in_child ([] {
    LocaleWorld world;
    g_setenv ("LANGUAGE", "en_US", TRUE);
    char *category = g_strdup ("LC_MESSAGES");
    const GList *first = yx_get_locale_variant_list (category);
    g_free (category);

    category = g_strdup ("LC_MESSAGES");
    EXPECT_EQ (yx_get_locale_variant_list (category), first);
    g_free (category);
    EXPECT_EQ (yx_get_locale_variant_list ("LC_MESSAGES"), first);
  });
  EXPECT_EQ (status, 0);
}

/* Alias files. */

TEST (LocaleAliases, ReadInOrderFirstEntryWins)
{
  int status = run_in_child ([] {
    LocaleWorld world ({
      /* A single word, a comment, blanks around words and a third word. */
      "deutsch\n"
      "# kommentar it_IT\n"
      "   #kommentar es_ES\n"
      "#deutsch fr_FR\n"
      "\n"
      "  \t deutsch\tde_DE.ISO-8859-1 ignored words\n"
      "deutsch fr_FR\n"
      "kette mitte\n"
      "mitte ende\n"
      "selbst selbst\n"
      "posix C\n"
      "crlf en_GB\r\n",
      "deutsch it_IT\n"
      "zwei es_ES\n",
      std::nullopt,
      "vier \t pt_BR\n"
      "zwei el_GR\n",
    });
    g_setenv ("LANGUAGE", "deutsch:#kommentar:#deutsch:Deutsch:zwei:vier:kette:selbst:crlf", TRUE);
    LogCapture log;
    EXPECT_EQ (stw::test::list_strings (yx_get_locale_variant_list ("LC_MESSAGES")),
               (Strings{"de_DE.ISO-8859-1", "de_DE", "de.ISO-8859-1", "de", "#kommentar", "#deutsch", "Deutsch",
                        "es_ES", "es", "pt_BR", "pt", "ende", "selbst", "en_GB", "en", "C"}));

    /* An alias for exactly "C" counts as naming "C". */
    g_setenv ("LANGUAGE", "posix", TRUE);
    EXPECT_EQ (stw::test::list_strings (yx_get_locale_variant_list ("LC_TIME")), Strings{"C"});
    EXPECT_TRUE (log.messages ().empty ());
  });
  EXPECT_EQ (status, 0);
}

TEST (LocaleAliases, ReadOnceAtFirstResolution)
{
  int status = run_in_child ([] {
    LocaleWorld world ({"x first\n"});
    g_setenv ("LANGUAGE", ":::", TRUE);
    EXPECT_EQ (stw::test::list_strings (yx_get_locale_variant_list ("LC_MESSAGES")), Strings{"C"});

    /* Nothing was resolved yet, so this content is the one read... */
    world.write_alias_file (0, "x second\n");
    g_setenv ("LANGUAGE", "x", TRUE);
    EXPECT_EQ (stw::test::list_strings (yx_get_locale_variant_list ("LC_TIME")), (Strings{"second", "C"}));

    /* ...and it is not read again. */
    world.write_alias_file (0, "x third\n");
    EXPECT_EQ (stw::test::list_strings (yx_get_locale_variant_list ("LC_CTYPE")), (Strings{"second", "C"}));
  });
  EXPECT_EQ (status, 0);
}

TEST (LocaleAliases, ReadOnceEvenWhenNoneOpens)
{
  int status = run_in_child ([] {
    LocaleWorld world;
    g_setenv ("LANGUAGE", "x", TRUE);
    EXPECT_EQ (stw::test::list_strings (yx_get_locale_variant_list ("LC_MESSAGES")), (Strings{"x", "C"}));

    /* A file that appears later is not read. */
    world.write_alias_file (0, "x later\n");
    EXPECT_EQ (stw::test::list_strings (yx_get_locale_variant_list ("LC_TIME")), (Strings{"x", "C"}));
  });
  EXPECT_EQ (status, 0);
}

/* A line is read in pieces of at most 255 bytes; each piece is a line. */
TEST (LocaleAliases, LongLinesComeBackInPieces)
{
  int status = run_in_child ([] {
    LocaleWorld world ({"longalias" + std::string (255 - 9, ' ') + "piece de_DE\n"});
    g_setenv ("LANGUAGE", "longalias:piece", TRUE);
    EXPECT_EQ (stw::test::list_strings (yx_get_locale_variant_list ("LC_MESSAGES")),
               (Strings{"longalias", "de_DE", "de", "C"}));
  });
  EXPECT_EQ (status, 0);
}

TEST (LocaleAliases, LoopStopsAndWarnsOncePerProcess)
{
  int status = run_in_child ([] {
    LocaleWorld world ({"x y\ny x\n"});
    g_setenv ("LANGUAGE", "x", TRUE);
    LogCapture log;
    /* The 31st replacement, odd, lands on y. */
    EXPECT_EQ (stw::test::list_strings (yx_get_locale_variant_list ("LC_MESSAGES")), (Strings{"y", "C"}));
    EXPECT_EQ (stw::test::list_strings (yx_get_locale_variant_list ("LC_TIME")), (Strings{"y", "C"}));
    ASSERT_EQ (log.messages ().size (), 1u);
    EXPECT_EQ (log.messages ()[0].level, G_LOG_LEVEL_WARNING);
    EXPECT_EQ (log.messages ()[0].domain, "");
    EXPECT_EQ (log.messages ()[0].message, loop_warning);
  });
  EXPECT_EQ (status, 0);
}

/* A chain a0 -> a1 -> ... -> aN: 30 replacements are followed freely, the
 * 31st ends the resolution with a warning. */
struct ChainCase {
  int length;
  const char *resolved;
  bool warns;
};

void
PrintTo (const ChainCase &c, std::ostream *os)
{
  *os << c.length;
}

class LocaleAliasChain : public testing::TestWithParam<ChainCase> {};

TEST_P (LocaleAliasChain, BoundedAtThirtyOneSteps)
{
  const ChainCase &c = GetParam ();
  int status = run_in_child ([&] {
    std::string file;
    for (int i = 0; i < c.length; i++)
      file += "a" + std::to_string (i) + " a" + std::to_string (i + 1) + "\n";
    LocaleWorld world ({file});
    g_setenv ("LANGUAGE", "a0", TRUE);
    LogCapture log;
    EXPECT_EQ (stw::test::list_strings (yx_get_locale_variant_list ("LC_MESSAGES")), (Strings{c.resolved, "C"}));
    EXPECT_EQ (log.texts (G_LOG_LEVEL_WARNING), c.warns ? Strings{loop_warning} : Strings{});
  });
  EXPECT_EQ (status, 0);
}

INSTANTIATE_TEST_SUITE_P (Table, LocaleAliasChain,
                          testing::Values (ChainCase{30, "a30", false}, ChainCase{31, "a31", true},
                                           ChainCase{32, "a31", true}),
                          [] (const testing::TestParamInfo<ChainCase> &info) {
                            return "Length" + std::to_string (info.param.length);
                          });

/* Translated configuration reads. */

const char *const translated_file = "Top=top\n"
                                    "Top[fr]=top-fr\n"
                                    "[S]\n"
                                    "Greeting=plain\n"
                                    "Greeting[de]=de\n"
                                    "Greeting[de_DE]=de_DE\n"
                                    "Greeting[fr]=fr\n"
                                    "Language[de]=de\n"
                                    "Language[fr]=fr\n"
                                    "Next[fr]=fr\n"
                                    "Next[it]=it\n"
                                    "Fallback[C]=c\n"
                                    "Fallback=plain\n"
                                    "Plain=plain\n"
                                    "Other[es]=es\n";

struct TranslatedCase {
  const char *key;
  const char *value; /* nullptr: no value */
};

TEST (TranslatedString, PrefersLocalesInOrderThenPlainKeyThenDefault)
{
  const TranslatedCase cases[] = {
    /* The most specific variant of the first locale. */
    {"S/Greeting", "de_DE"},
    {"S/Greeting=default", "de_DE"},
    /* A less specific variant of the first locale before the next locale. */
    {"S/Language", "de"},
    {"S/Next", "fr"},
    {"Top", "top-fr"},
    /* The final "C" comes before the plain key. */
    {"S/Fallback", "c"},
    {"S/Plain=default", "plain"},
    /* A translation for a locale not in the list is not taken. */
    {"S/Other", nullptr},
    {"S/Other=default", "default"},
    {"S/Missing=a=b", "a=b"},
    {"S/Missing=", ""},
    {"S/Missing", nullptr},
  };
  int status = run_in_child ([&] {
    LocaleWorld world;
    g_setenv ("LANGUAGE", "de_DE.UTF-8:fr:it", TRUE);
    stw::test::write_file ("translated.conf", translated_file);
    YxConfig *config = yx_config_new ("translated.conf");
    ASSERT_NE (config, nullptr);
    for (const TranslatedCase &c : cases)
      {
        SCOPED_TRACE (c.key);
        char *value = yx_config_get_translated_string (config, c.key);
        if (c.value)
          EXPECT_STREQ (value, c.value);
        else
          EXPECT_EQ (value, nullptr);
        g_free (value);
      }
    yx_config_destroy (config);
  });
  EXPECT_EQ (status, 0);
}

TEST (TranslatedString, PreconditionsWarnAndGiveNull)
{
  TempDir dir;
  YxConfig *config = yx_config_new (dir.write ("translated.conf", translated_file).c_str ());
  LogCapture log;
  EXPECT_EQ (yx_config_get_translated_string (nullptr, "S/Greeting"), nullptr);
  EXPECT_EQ (yx_config_get_translated_string (nullptr, nullptr), nullptr);
  EXPECT_EQ (yx_config_get_translated_string (config, nullptr), nullptr);
  EXPECT_EQ (log.texts (G_LOG_LEVEL_CRITICAL),
             (Strings{"yx_config_get_translated_string: assertion 'config != NULL' failed",
                      "yx_config_get_translated_string: assertion 'config != NULL' failed",
                      "yx_config_get_translated_string: assertion 'key != NULL' failed"}));
  yx_config_destroy (config);
}

} // namespace
