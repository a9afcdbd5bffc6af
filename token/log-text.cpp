/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "log-text.h"

namespace {

void
append_escaped_bytes (GString *out, const char *bytes, gsize count)
{
  // The cast to guchar keeps a byte from 0x80 up from being sign-extended where char is signed:
  // 0xe9 comes out as \xe9, not \xffffffe9.
  for (gsize i = 0; i < count; i++)
    g_string_append_printf (out, "\\x%02x", static_cast<guchar> (bytes[i]));
}

bool
is_printable (gunichar c)
{
  // GLib counts the separators U+2028 and U+2029 as printable, so their types are ruled out
  // separately.
  GUnicodeType type = g_unichar_type (c);
  return g_unichar_isprint (c) && type != G_UNICODE_LINE_SEPARATOR && type != G_UNICODE_PARAGRAPH_SEPARATOR;
}

} // namespace

char *
sc_escape_log_text (const char *text)
{
  if (!text)
    return nullptr;
  GString *out = g_string_sized_new (strlen (text));
  for (const char *p = text; *p;)
    {
      const guchar byte = static_cast<guchar> (*p);
      if (byte == '\\')
        {
          g_string_append (out, "\\\\");
          p++;
        }
      else if (byte < 0x80)
        {
          if (byte < 0x20 || byte == 0x7f)
            append_escaped_bytes (out, p, 1);
          else
            g_string_append_c (out, *p);
          p++;
        }
      else
        {
          /* One character, or one byte that starts none. */
          gunichar c = g_utf8_get_char_validated (p, -1);
          // GLib answers -1 for an invalid sequence and -2 for one cut short by the end of the
          // text. Just one byte is used up, so a valid character right after a bad byte is still
          // recognised.
          if (c == static_cast<gunichar> (-1) || c == static_cast<gunichar> (-2))
            {
              append_escaped_bytes (out, p, 1);
              p++;
              continue;
            }
          const char *next = g_utf8_next_char (p);
          if (is_printable (c))
            g_string_append_len (out, p, next - p);
          else
            append_escaped_bytes (out, p, next - p);
          p = next;
        }
    }
  return g_string_free (out, FALSE);
}
