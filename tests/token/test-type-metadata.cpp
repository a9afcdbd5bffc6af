/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What the shared library's types say about themselves, as bindings and
 * property browsers read it: type names, properties with their ids, value
 * types, ranges, defaults, flags, nicks and blurbs, and the error domains'
 * quark strings. */
#include <gtest/gtest.h>

#include <sctoken/sctoken.h>

#include <string>

namespace {

struct PropertyCase {
  const char *what;
  GType (*owner) ();
  const char *name;
  guint id;
  GType value_type;
  GParamFlags flags;
  const char *nick;
  const char *blurb;
  /* Of an int property; an unsigned long one's top and default are
   * G_MAXULONG, its bottom this minimum. */
  gint64 minimum = 0, maximum = 0, default_value = 0;
  friend void PrintTo (const PropertyCase &c, std::ostream *os) { *os << c.what; }
};

constexpr auto kConstructOnly = static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY);
constexpr auto kWriteOnlyConstructOnly = static_cast<GParamFlags> (G_PARAM_WRITABLE | G_PARAM_CONSTRUCT_ONLY);

class PropertyTest : public ::testing::TestWithParam<PropertyCase> {};

TEST_P (PropertyTest, IsDeclaredAsSpecified)
{
  const PropertyCase &c = GetParam ();
  gpointer klass = g_type_class_ref (c.owner ());
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_CLASS (klass), c.name);
  ASSERT_NE (pspec, nullptr);
  EXPECT_EQ (pspec->param_id, c.id);
  EXPECT_EQ (G_PARAM_SPEC_VALUE_TYPE (pspec), c.value_type) << g_type_name (G_PARAM_SPEC_VALUE_TYPE (pspec));
  EXPECT_EQ (pspec->flags & ~G_PARAM_STATIC_STRINGS, c.flags);
  EXPECT_STREQ (g_param_spec_get_nick (pspec), c.nick);
  EXPECT_STREQ (g_param_spec_get_blurb (pspec), c.blurb);

  if (G_IS_PARAM_SPEC_ULONG (pspec))
    {
      GParamSpecULong *range = G_PARAM_SPEC_ULONG (pspec);
      EXPECT_EQ (range->minimum, static_cast<gulong> (c.minimum));
      EXPECT_EQ (range->maximum, G_MAXULONG);
      EXPECT_EQ (range->default_value, G_MAXULONG);
    }
  else if (G_IS_PARAM_SPEC_INT (pspec))
    {
      GParamSpecInt *range = G_PARAM_SPEC_INT (pspec);
      EXPECT_EQ (range->minimum, static_cast<gint> (c.minimum));
      EXPECT_EQ (range->maximum, static_cast<gint> (c.maximum));
      EXPECT_EQ (range->default_value, static_cast<gint> (c.default_value));
    }
  else if (G_IS_PARAM_SPEC_STRING (pspec))
    {
      EXPECT_EQ (G_PARAM_SPEC_STRING (pspec)->default_value, nullptr);
    }
  g_type_class_unref (klass);
}

INSTANTIATE_TEST_SUITE_P (
  Properties, PropertyTest,
  ::testing::Values (
    /* Slot id 0 is a real slot, so the range starts there. */
    PropertyCase{"TokenSlotId", sc_security_token_get_type, "slot-id", 2, G_TYPE_ULONG, kConstructOnly, "Slot ID",
                 "The slot the token is in", 0, 0, 0},
    PropertyCase{"TokenSlotSeries", sc_security_token_get_type, "slot-series", 3, G_TYPE_INT, kConstructOnly,
                 "Slot Series", "per-slot token identifier", -1, G_MAXINT, -1},
    PropertyCase{"TokenName", sc_security_token_get_type, "name", 1, G_TYPE_STRING, kConstructOnly, "name", "name"},
    /* Written at construction, never read back. */
    PropertyCase{"TokenModule", sc_security_token_get_type, "module", 4, G_TYPE_POINTER, kWriteOnlyConstructOnly,
                 "Module", "security token driver"},
    PropertyCase{"MonitorModulePath", sc_security_token_monitor_get_type, "module-path", 1, G_TYPE_STRING,
                 kConstructOnly, "Module Path", "path to security token PKCS #11 driver"}),
  [] (const auto &info) { return std::string (info.param.what); });

TEST (Types, NamesParentsAndErrorDomains)
{
  EXPECT_STREQ (g_type_name (SC_TYPE_SECURITY_TOKEN), "ScSecurityToken");
  EXPECT_STREQ (g_type_name (SC_TYPE_SECURITY_TOKEN_MONITOR), "ScSecurityTokenMonitor");
  for (GType type : {SC_TYPE_SECURITY_TOKEN, SC_TYPE_SECURITY_TOKEN_MONITOR})
    {
      EXPECT_EQ (g_type_parent (type), G_TYPE_OBJECT) << g_type_name (type);
      EXPECT_FALSE (G_TYPE_IS_ABSTRACT (type)) << g_type_name (type);
    }
  EXPECT_STREQ (g_quark_to_string (SC_SECURITY_TOKEN_ERROR), "sc-security-token-error-quark");
  EXPECT_STREQ (g_quark_to_string (SC_SECURITY_TOKEN_MONITOR_ERROR), "sc-security-token-monitor-error-quark");
  /* Made once: every call gives the same quark. */
  EXPECT_EQ (SC_SECURITY_TOKEN_ERROR, sc_security_token_error_quark ());
  EXPECT_EQ (SC_SECURITY_TOKEN_MONITOR_ERROR, sc_security_token_monitor_error_quark ());
}

} // namespace
