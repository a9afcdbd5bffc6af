/* The model of the configuration store, shared by its own units (reader and
 * queries, edits, writer). C++ only; not installed. */
#pragma once

#include "yx/yx-config-private.h"
#include "common/glib-ptr.h"

#include <cstddef>
#include <ctime>
#include <vector>

/* Internal to libyx, not exported. */
#define YX_HIDDEN __attribute__ ((visibility ("hidden")))

/* The reader's piece size: at most this many bytes per line. */
#define READ_PIECE_MAX 2047
/* The reader takes at most this many lines of a file. */
#define READ_LINES_MAX 5001

enum YxLineType {
  YX_LINE_TEXT = 0,
  YX_LINE_KEY = 1,
  /* A line that is no comment, blank line, header or key line (no "=", a
   * stray word, the lone "\r" of a CRLF file's empty line). Every query and
   * placement passes over it; the writer gives it back as it was read. */
  YX_LINE_OPAQUE = 2,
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
  size_t fullkey_len;
  size_t hash;            /* of fullkey */
};

struct YxSection {
  char *name;             /* NULL for the root section */
  YxConfig *config;       /* not owned */
  std::vector<YxLine *> lines;
};

namespace yx {

/* Why the reader did not take all of a file. */
enum class ReadGap {
  NONE,
  UNREADABLE,      /* the open failed; read_gap_detail is its errno */
  NOT_REGULAR,     /* a FIFO, a device, a socket */
  READ_ERROR,      /* a read failed halfway; read_gap_detail is its errno */
  TOO_MANY_LINES,  /* it has more than READ_LINES_MAX lines */
  LONG_LINE,       /* read_gap_detail is the number of its first long line */
};

/* Key lines by full key: open addressing with linear probing over the
 * lines themselves, each hashed once. Owns neither keys nor lines. */
class LineTable {
public:
  YX_HIDDEN static size_t hash (const char *key, size_t len);

  YX_HIDDEN YxLine *lookup (const char *key, size_t len) const;
  /* Enters the line under its fullkey (line->hash set) unless that full
   * key is present; false then, and nothing changes. */
  YX_HIDDEN bool insert_new (YxLine *line);
  YX_HIDDEN void remove (const YxLine *line);
  size_t size () const { return count_; }

private:
  YX_HIDDEN void grow ();
  std::vector<YxLine *> slots_;
  size_t count_ = 0;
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
  YxSection *root = nullptr;
  std::vector<YxSection *> sections;
  yx::LineTable *line_table = nullptr;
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
