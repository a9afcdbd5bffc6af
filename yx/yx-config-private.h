/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The configuration store's own interface between its units: the model
 * (lines, sections, the key table, the memory of what was read), the
 * reader's limits, the escaping that reader, writer and the first use of a
 * value share, and the lookup the translated reads use.
 * C++ only; not installed.
 *
 * Units and what they use, with no circle among them:
 *   yx-config.cpp            life cycle, cache, queries: model, reader, escaping
 *   yx-config-reader.cpp     file to model: model, escaping
 *   yx-config-edit.cpp       edits and placement of new lines: model
 *   yx-config-writer.cpp     model to text: model, escaping, replace
 *   yx-config-replace.cpp    text in the place of the file: nothing of the store
 *   yx-config-translated.cpp translated reads: _yx_config_lookup_full_key
 *   yx-config-model.cpp      lines, sections, read memory: key table
 *   yx-config-line-table.cpp, yx-config-escape.cpp: nothing of the store
 */
#pragma once

#include "yx/yx-config.h"
#include "common/glib-ptr.h"

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace yx {

/* The reader takes a file in lines of at most kLineMax bytes (a longer
 * line arrives in pieces, each taken as a line of its own), and at most
 * kLinesMax of them, pieces included. The writer writes no line that the
 * reader could not take back whole. */
constexpr int kLineMax = 2047;
constexpr int kLinesMax = 5001;

} // namespace yx

enum YxLineType {
  YX_LINE_TEXT = 0,
  YX_LINE_KEY = 1,
  /* A line that is no comment, blank line, header or key line (no "=", a
   * stray word, the lone "\r" of a CRLF file's empty line), or a later line
   * of a full key read before. Every query and placement passes over it;
   * the writer gives it back as it was read. */
  YX_LINE_OPAQUE = 2,
};

struct YxSection;

/* One line. A line made by an edit is one block with its fullkey and its
 * first string; a line the reader made lives in the configuration's
 * ReadMemory (in_read_memory), its string in the file's text there. A
 * string set later is allocated on its own (string_owned). */
struct YxLine {
  YxLineType type;
  YxSection *section; /* not owned */
  char *fullkey;      /* key lines: "section/key" or the bare key; else NULL */
  char *key;          /* key lines: points into fullkey; else NULL */
  /* Key lines: the value, unescaped, or while escaped is set the file's
   * escaped text of it (read it through yx::key_value); text lines: the
   * text. */
  char *string;
  bool string_owned;
  bool in_read_memory;
  bool escaped;
  size_t fullkey_len;
  size_t hash; /* of fullkey */
};

struct YxSection {
  char *name;       /* NULL for the root section */
  size_t name_len;  /* of name, for the full keys of its lines */
  YxConfig *config; /* not owned */
  std::vector<YxLine *> lines;
};

namespace yx {

/* Why the reader did not take all of a file. */
enum class ReadGap {
  NONE,
  UNREADABLE,     /* the open failed; read_gap_detail is its errno */
  NOT_REGULAR,    /* a FIFO, a device, a socket */
  READ_ERROR,     /* a read failed halfway; read_gap_detail is its errno */
  TOO_MANY_LINES, /* it has more than kLinesMax lines */
  LONG_LINE,      /* read_gap_detail is the number of its first long line */
  NUL_BYTE,       /* read_gap_detail is the number of its first line with one */
};

/* Key lines by full key: open addressing with linear probing over the
 * lines themselves, each hashed once. Owns neither keys nor lines. */
class LineTable {
public:
  static size_t hash (const char *key, size_t len);

  YxLine *lookup (const char *key, size_t len) const;
  /* Enters the line under its fullkey (line->hash set) unless that full
   * key is present; false then, and nothing changes. */
  bool insert_new (YxLine *line);
  void remove (const YxLine *line);
  size_t size () const { return count_; }

private:
  void grow ();
  std::vector<YxLine *> slots_;
  size_t count_ = 0;
};

/* What the reader keeps of a file: its text, into which the strings of
 * the lines it made point, and the records of those lines. Freed as a
 * whole with the model, so that reading a file costs no allocation per
 * line; a line removed before that leaves its bytes here. */
class ReadMemory {
public:
  /* first_block: a guess of what the lines will need in all. */
  explicit ReadMemory (size_t first_block = 0);
  ~ReadMemory ();
  ReadMemory (const ReadMemory &) = delete;
  ReadMemory &operator= (const ReadMemory &) = delete;

  /* Takes over a file's text of len bytes, from g_malloc. */
  void keep_text (char *text, size_t len)
  {
    blocks_.push_back (text);
    text_size_ += len;
  }
  size_t text_size () const { return text_size_; }
  /* size bytes aligned for a YxLine. */
  void *allocate (size_t size);

private:
  static constexpr size_t kLargestBlock = 256 * 1024;
  std::vector<char *> blocks_;
  char *next_ = nullptr;
  size_t left_ = 0;
  size_t block_size_ = 0;
  size_t text_size_ = 0;
};

} // namespace yx

struct _YxConfig {
  char *file = nullptr;
  time_t mtime = 0;
  time_t last_recheck = 0;
  bool dirty = false;
  bool hashed = false;
  /* The reader stopped before the end of the file or split a line: the
   * model lacks part of the file, so it must not be saved over it. */
  bool read_partly = false;
  yx::ReadGap read_gap = yx::ReadGap::NONE;
  int read_gap_detail = 0;
  /* The file's last line had no newline: the line or the header it was,
   * while it is in the model. The writer gives it back without one, so
   * that a last line of the reader's full length stays one line. */
  YxLine *open_end_line = nullptr;
  YxSection *open_end_header = nullptr;
  YxSection *root = nullptr;
  std::vector<YxSection *> sections;
  yx::LineTable *line_table = nullptr;
  yx::ReadMemory *read_memory = nullptr; /* NULL until a read keeps something */
};

namespace yx {

/* Laid out by hand, the declared names in one column, which clang-format
 * cannot keep. */
/* clang-format off */

/* Model (yx-config-model.cpp). */

time_t     file_mtime (const char *path);
/* The full key of a key text: its length up to the first "=", and the
 * default behind it or NULL. */
size_t     split_default (const char *key, const char **ret_default);
/* A configuration's empty root section and key table. */
void       init_config (YxConfig *config);
YxSection *new_section (YxConfig *config, const char *name, size_t name_len);
void       free_section (YxSection *section);
YxSection *find_section (YxConfig *config, const char *name);
void       append_text_line (YxSection *section, const char *text, size_t len,
                             YxLineType type = YX_LINE_TEXT);
/* Appends a key line holding a copy of value to the end of section; placing
 * it elsewhere is for the caller. The new line, or NULL, with nothing
 * changed, when its full key is present already. */
YxLine    *add_key_line (YxConfig *config, YxSection *section, const char *key, const char *value);
/* For the reader: lines whose records go to the configuration's
 * ReadMemory and whose strings stay where they are, in the file's text
 * there (NUL-terminated). A key line's value is the file's escaped text;
 * when its full key is present already, add_read_key_line appends an
 * opaque line of the whole line_text instead and returns NULL. */
void       append_read_text_line (YxConfig *config, YxSection *section, char *text, YxLineType type);
YxLine    *add_read_key_line (YxConfig *config, YxSection *section, const char *key, size_t key_len,
                              char *escaped_value, char *line_text);
void       free_line (YxLine *line);
void       clear_config (YxConfig *config);
YxLine    *find_line (YxConfig *config, const char *key);

/* Reader (yx-config-reader.cpp): fills a configuration made by
 * init_config from its file. */
void       read_config (YxConfig *config);

/* Putting a saved text in the place of the file (yx-config-replace.cpp). */

/* Why a save did not happen: refused on a rule of the store's own (why
 * says which, for a warning), or failed as a system call said (error). */
struct SaveFailure {
  bool refused = false;
  int error = 0;
  std::string why;
};

/* Makes file hold text, keeping what it is (owner, group, mode, extended
 * attributes, other names) where it exists. */
bool       put_in_place (const char *file, const std::string &text, SaveFailure &failure);

/* Escaping (yx-config-escape.cpp). */

/* Undoes the escapes of a value read from a file as g_strcompress does, in
 * place (the result is never longer). */
void       unescape_in_place (char *value);
/* Whether g_strcompress would warn about the value: it ends in a lone
 * backslash. */
bool       ends_in_lone_backslash (const char *value, size_t len);
/* Appends value with the escapes that unescape_in_place undoes. */
void       append_escaped (std::string &out, const char *value);
/* Appends what append_escaped would for the unescaped form of a value
 * read from a file, without unescaping it first. */
void       append_reescaped (std::string &out, const char *escaped_value);

/* clang-format on */

/* A key line's value, unescaped on first use. */
inline const char *
key_value (YxLine *line)
{
  if (line->escaped)
    {
      unescape_in_place (line->string);
      line->escaped = false;
    }
  return line->string;
}

} // namespace yx

G_BEGIN_DECLS

/* Laid out by hand as GLib's headers are, the declared names in one
 * column, which clang-format cannot keep. */
/* clang-format off */

/* For the translated reads, which tests also build apart from the library:
 * the value of the key line whose full key is exactly full_key (no
 * "=default" part is cut), or NULL. The string belongs to the
 * configuration. */
const char *_yx_config_lookup_full_key (YxConfig *config, const char *full_key);

/* clang-format on */

G_END_DECLS
