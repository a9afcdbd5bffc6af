/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Outside text made safe for a log line. Not installed. */
#ifndef SC_LOG_TEXT_H
#define SC_LOG_TEXT_H

#include <glib.h>

G_BEGIN_DECLS

/* text with every byte that could forge or garble a log line written as
 * "\xNN": control characters (C0, DEL, C1), characters that are not
 * printable (format characters such as bidirectional overrides, line and
 * paragraph separators, unassigned code points) and bytes that are not
 * UTF-8. A backslash becomes "\\", so an escape in the text cannot pass
 * for one made here. Any other text, UTF-8 included, is unchanged. g_free
 * the result. */
char *sc_escape_log_text (const char *text);

G_END_DECLS

#endif /* SC_LOG_TEXT_H */
