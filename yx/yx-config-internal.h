/* The model of the configuration store, shared by its own units (reader and
 * queries, edits, writer). C++ only; not installed. */
#pragma once

#include "yx/yx-config-private.h"
#include "common/glib-ptr.h"

#include <ctime>
#include <vector>

/* The reader's piece size: at most this many bytes per line. */
#define READ_PIECE_MAX 2047

enum YxLineType {
  YX_LINE_TEXT = 0,
  YX_LINE_KEY = 1,
};

struct YxSection;

/* One line. The record, its fullkey and its first string are one block;
 * a string set later is allocated on its own (string_owned). */
struct YxLine {
  YxLineType type;
  YxSection *section;     /* not owned */
  char *fullkey;          /* key lines: "section/key" or the bare key; else NULL */
  char *key;              /* key lines: points into fullkey; else NULL */
  char *string;           /* key lines: the unescaped value; text lines: the text */
  bool string_owned;
};

struct YxSection {
  char *name;             /* NULL for the root section */
  YxConfig *config;       /* not owned */
  std::vector<YxLine *> lines;
};

struct _YxConfig {
  char *file = nullptr;
  time_t mtime = 0;
  time_t last_recheck = 0;
  bool dirty = false;
  bool hashed = false;
  /* The reader stopped before the end of the file or split a line: the
   * model lacks part of the file, so it must not be saved over it. */
  bool read_partly = false;
  YxSection *root = nullptr;
  std::vector<YxSection *> sections;
  GHashTable *line_table = nullptr; /* fullkey -> YxLine*, owns neither */
};

#pragma GCC visibility push(hidden)

namespace yx {

time_t   file_mtime (const char *path);
YxSection *find_section (YxConfig *config, const char *name);
void     append_text_line (YxSection *section, const char *text);
/* The new line, or NULL when its full key is present already. */
YxLine  *add_key_line (YxConfig *config, YxSection *section, const char *key,
                       const char *value, bool careful);
void     free_line (YxLine *line);
void     clear_config (YxConfig *config);
void     read_config (YxConfig *config);
YxLine  *find_line (YxConfig *config, const char *key);
void     careful_append (YxSection *section, YxLine *line);

} // namespace yx

#pragma GCC visibility pop
