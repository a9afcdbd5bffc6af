/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Translated reads of the configuration store.
 *
 * A key may carry one value per locale, written as the key name followed by
 * the locale in square brackets ("Greeting[de]"). A translated read takes the
 * value for the most preferred of the user's message locales, then the plain
 * key, then the default written into the key text.
 */
#include "yx/yx-config.h"
#include "yx/yx-config-private.h"
#include "yx/yx-locale.h"

#include "common/check.h"
#include "common/glib-ptr.h"

#include <cstring>

char *
yx_config_get_translated_string (YxConfig *config, const char *key)
{
  STW_RETURN_VAL_IF_FAIL (config != NULL, NULL);
  STW_RETURN_VAL_IF_FAIL (key != NULL, NULL);

  stw::GUniquePtr<char> full_key (g_strdup (key));
  const char *default_value = NULL;
  if (char *equals = strchr (full_key.get (), '='))
    {
      *equals = '\0';
      default_value = equals + 1;
    }

  for (const GList *l = yx_get_locale_variant_list ("LC_MESSAGES"); l; l = l->next)
    {
      stw::GUniquePtr<char> localized (
        g_strdup_printf ("%s[%s]", full_key.get (), static_cast<const char *> (l->data)));
      if (const char *value = _yx_config_lookup_full_key (config, localized.get ()))
        return g_strdup (value);
    }

  if (const char *value = _yx_config_lookup_full_key (config, full_key.get ()))
    return g_strdup (value);

  return g_strdup (default_value);
}
