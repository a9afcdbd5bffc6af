/* Configuration store for INI-like files.
 *
 * A file is read into memory with its comments, blank lines and order, can
 * be queried, edited and saved back. Keys are written "Section/key", with an
 * optional "=default" behind them for the queries. Values may carry
 * per-locale translations as "key[locale]".
 */
#ifndef YX_CONFIG_H
#define YX_CONFIG_H

#include <glib.h>

G_BEGIN_DECLS

typedef struct _YxConfig YxConfig;

YxConfig *yx_config_new (const char *file);
void      yx_config_destroy (YxConfig *config);
YxConfig *yx_config_get (const char *file);
void      yx_config_recheck (YxConfig *config);

char     *yx_config_get_string (YxConfig *config, const char *key);
int       yx_config_get_int (YxConfig *config, const char *key);
gboolean  yx_config_get_bool (YxConfig *config, const char *key);
char     *yx_config_get_translated_string (YxConfig *config, const char *key);
GList    *yx_config_get_sections (YxConfig *config);
GList    *yx_config_get_keys (YxConfig *config, const char *section);
void      yx_config_free_string_list (GList *list);

void      yx_config_set_string (YxConfig *config, const char *key, const char *string);
void      yx_config_set_int (YxConfig *config, const char *key, int integer);
void      yx_config_set_bool (YxConfig *config, const char *key, gboolean boolean);
void      yx_config_delete_key (YxConfig *config, const char *key);
void      yx_config_delete_section (YxConfig *config, const char *section);
void      yx_config_delete_translations (YxConfig *config, const char *key);
gboolean  yx_config_save (YxConfig *config, gboolean force);

G_END_DECLS

#endif /* YX_CONFIG_H */
