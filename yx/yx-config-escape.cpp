/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Configuration store: the escapes of values, undone by the reader and
 * made by the writer.
 *
 * The reader undoes them exactly as g_strcompress does: a backslash and
 * "b", "f", "n", "r", "t" or "v" for that control character, a backslash
 * and one to three octal digits for the byte of that value, a backslash and
 * any other character for that character. The writer escapes the five
 * named control characters, the double quote and the backslash by name and
 * every other byte below 0x20 as three octal digits, so that the reader
 * gives every value back byte for byte; all other bytes stay as they are.
 * A value that was read and never unescaped is written straight from its
 * escaped text, in the same form, so that a save need not unescape it.
 */
#include "yx/yx-config-private.h"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

/* The first backslash in [p, end), or end. */
const char *
find_backslash (const char *p, const char *end)
{
  const void *found = memchr (p, '\\', static_cast<size_t> (end - p));
  return found ? static_cast<const char *> (found) : end;
}

bool
needs_escape (unsigned char c)
{
  return c < 0x20 || c == '"' || c == '\\';
}

#if !defined(__SSE2__)
/* Whether one of the eight bytes of word needs an escape: a control byte,
 * a double quote or a backslash. Exact for the question "any", which is all
 * the scan asks. */
bool
word_needs_escape (uint64_t word)
{
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  uint64_t quote = word ^ (ones * '"'), backslash = word ^ (ones * '\\');
  return (((word - ones * 0x20) & ~word) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs;
}
#endif

/* The first byte at or after p that needs an escape, or end. Values are
 * mostly plain text, passed over sixteen bytes at a time (eight where the
 * machine has no SSE2). */
const char *
skip_plain (const char *p, const char *end)
{
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8 ('"'), backslash = _mm_set1_epi8 ('\\');
  const __m128i control_max = _mm_set1_epi8 (0x1f);
  while (end - p >= 16)
    {
      __m128i bytes = _mm_loadu_si128 (reinterpret_cast<const __m128i *> (p));
      __m128i control = _mm_cmpeq_epi8 (_mm_min_epu8 (bytes, control_max), bytes);
      __m128i hit =
        _mm_or_si128 (control, _mm_or_si128 (_mm_cmpeq_epi8 (bytes, quote), _mm_cmpeq_epi8 (bytes, backslash)));
      if (int mask = _mm_movemask_epi8 (hit))
        return p + __builtin_ctz (static_cast<unsigned> (mask));
      p += 16;
    }
#else
  for (uint64_t word; end - p >= 8 && (memcpy (&word, p, 8), !word_needs_escape (word));)
    p += 8;
#endif
  while (p < end && !needs_escape (static_cast<unsigned char> (*p)))
    p++;
  return p;
}

/* The writer's form of one byte that needs an escape. */
void
append_escape_of (std::string &out, unsigned char c)
{
  switch (c)
    {
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    default:
      {
        /* Always three digits, so that a digit behind it stays apart. */
        char octal[4] = {'\\', static_cast<char> ('0' + ((c >> 6) & 3)), static_cast<char> ('0' + ((c >> 3) & 7)),
                         static_cast<char> ('0' + (c & 7))};
        out.append (octal, 4);
      }
    }
}

void
append_byte (std::string &out, unsigned char c)
{
  if (needs_escape (c))
    append_escape_of (out, c);
  else
    out += static_cast<char> (c);
}

/* An escape that the writer writes as it stands: it stands for a byte that
 * the writer escapes by this very name. */
bool
is_written_form (char c)
{
  switch (c)
    {
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
    case '"':
    case '\\': return true;
    default: return false;
    }
}

bool
is_octal (char c)
{
  return c >= '0' && c <= '7';
}

/* The byte of an octal escape of one to three digits at *p, which it
 * passes. */
unsigned char
take_octal (const char *&p, const char *end)
{
  unsigned value = 0;
  for (int digits = 0; digits < 3 && p < end && is_octal (*p); digits++)
    value = value * 8 + static_cast<unsigned> (*p++ - '0');
  return static_cast<unsigned char> (value);
}

/* The byte that a backslash and c stand for, other than an octal escape. */
char
named_escape (char c)
{
  switch (c)
    {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return c; /* also \" and \\ */
    }
}

} // namespace

namespace yx {

void
unescape_in_place (char *value)
{
  char *q = strchr (value, '\\');
  if (!q)
    return;
  /* q never passes p, so every byte is read before it is written over. */
  const char *p = q, *end = p + strlen (p);
  while (p < end)
    {
      /* Here *p is a backslash. A trailing one is dropped, as g_strcompress
       * drops it (the reader gave such values to g_strcompress itself). */
      if (++p == end)
        break;
      *q++ = is_octal (*p) ? static_cast<char> (take_octal (p, end)) : named_escape (*p++);
      const char *next = find_backslash (p, end);
      size_t run = static_cast<size_t> (next - p);
      memmove (q, p, run);
      q += run;
      p = next;
    }
  *q = '\0';
}

bool
ends_in_lone_backslash (const char *value, size_t len)
{
  size_t run = 0;
  while (run < len && value[len - 1 - run] == '\\')
    run++;
  return run % 2 == 1;
}

void
append_escaped (std::string &out, const char *value)
{
  const char *p = value, *end = value + strlen (value);
  for (;;)
    {
      const char *run = p;
      p = skip_plain (p, end);
      out.append (run, static_cast<size_t> (p - run));
      if (p == end)
        return;
      append_escape_of (out, static_cast<unsigned char> (*p++));
    }
}

void
append_reescaped (std::string &out, const char *escaped_value)
{
  const char *p = escaped_value, *end = p + strlen (p);
  /* Bytes from run on are written as they stand; most files hold values
   * in the writer's own form, which is then copied whole. */
  const char *run = p;
  for (;;)
    {
      p = skip_plain (p, end);
      if (p == end)
        break;
      if (*p == '\\' && end - p >= 2 && is_written_form (p[1]))
        {
          p += 2;
          continue;
        }
      out.append (run, static_cast<size_t> (p - run));
      if (*p != '\\')
        append_escape_of (out, static_cast<unsigned char> (*p++));
      /* A trailing backslash stands for nothing. */
      else if (++p < end)
        {
          if (!is_octal (*p))
            append_byte (out, static_cast<unsigned char> (named_escape (*p++)));
          else if (unsigned char c = take_octal (p, end))
            append_byte (out, c);
          else
            return; /* a zero byte ends the value */
        }
      run = p;
    }
  out.append (run, static_cast<size_t> (end - run));
}

} // namespace yx
