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
 */
#include "yx/yx-config-private.h"

#include <cstdint>
#include <cstring>

namespace {

/* The first backslash in [p, end), or end. Escapes come every few dozen
 * bytes in escape-heavy values, where a library call per run costs more
 * than this scan of eight bytes at a time. */
const char *
find_backslash (const char *p, const char *end)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  while (end - p >= 8)
    {
      uint64_t word;
      memcpy (&word, p, 8);
      uint64_t x = word ^ (ones * '\\');
      uint64_t zero = (x - ones) & ~x & highs;
      if (zero)
        return p + (__builtin_ctzll (zero) >> 3);
      p += 8;
    }
#endif
  while (p < end && *p != '\\')
    p++;
  return p;
}

/* g_strcompress of src (len bytes, no NUL) into dest, which has room for
 * len + 1 bytes; the length of the result as a C string. Leaves a value
 * with a trailing lone backslash to g_strcompress itself, for its warning. */
size_t
compress_into (char *dest, const char *src, size_t len)
{
  const char *p = src, *end = src + len;
  char *q = dest;
  for (;;)
    {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      /* Eight bytes at a time up to the next backslash. The store may run
       * ahead of q, but never past p + 8 <= end, within dest's room. */
      constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
      while (end - p >= 8)
        {
          uint64_t word;
          memcpy (&word, p, 8);
          memcpy (q, &word, 8);
          uint64_t x = word ^ (ones * '\\');
          uint64_t zero = (x - ones) & ~x & highs;
          if (zero)
            {
              size_t run = __builtin_ctzll (zero) >> 3;
              p += run;
              q += run;
              break;
            }
          p += 8;
          q += 8;
        }
#endif
      while (p < end && *p != '\\')
        *q++ = *p++;
      if (p == end)
        break;

      if (++p == end)
        {
          std::string copy (src, len);
          stw::GUniquePtr<char> plain (g_strcompress (copy.c_str ()));
          size_t n = strlen (plain.get ());
          memcpy (dest, plain.get (), n + 1);
          return n;
        }
      switch (*p)
        {
        case '0': case '1': case '2': case '3':
        case '4': case '5': case '6': case '7':
          {
            unsigned value = 0;
            for (int digits = 0; digits < 3 && p < end && *p >= '0' && *p <= '7'; digits++)
              value = value * 8 + static_cast<unsigned> (*p++ - '0');
            *q++ = static_cast<char> (value);
            continue;
          }
        case 'b': *q++ = '\b'; break;
        case 'f': *q++ = '\f'; break;
        case 'n': *q++ = '\n'; break;
        case 'r': *q++ = '\r'; break;
        case 't': *q++ = '\t'; break;
        case 'v': *q++ = '\v'; break;
        default: *q++ = *p; break; /* also \" and \\ */
        }
      p++;
    }
  *q = '\0';
  /* An octal escape of 0 ends the C string there. */
  return strlen (dest);
}

bool
needs_escape (unsigned char c)
{
  return c < 0x20 || c == '"' || c == '\\';
}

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

} // namespace

namespace yx {

void
copy_unescaped (char *dest, const char *src, size_t len)
{
  if (find_backslash (src, src + len) != src + len)
    compress_into (dest, src, len);
  else
    {
      memcpy (dest, src, len);
      dest[len] = '\0';
    }
}

void
append_escaped (std::string &out, const char *value)
{
  const char *p = value, *end = value + strlen (value);
  for (;;)
    {
      /* Values are mostly plain text: pass over it eight bytes at a time,
       * then byte by byte to the byte that needs its escape. */
      const char *run = p;
      for (uint64_t word; end - p >= 8 && (memcpy (&word, p, 8), !word_needs_escape (word));)
        p += 8;
      while (p < end && !needs_escape (static_cast<unsigned char> (*p)))
        p++;
      out.append (run, static_cast<size_t> (p - run));
      if (p == end)
        return;
      unsigned char c = static_cast<unsigned char> (*p++);
      switch (c)
        {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"':  out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
          {
            /* Always three digits, so that a digit behind it stays apart. */
            char octal[4] = {'\\', static_cast<char> ('0' + ((c >> 6) & 3)),
                             static_cast<char> ('0' + ((c >> 3) & 7)),
                             static_cast<char> ('0' + (c & 7))};
            out.append (octal, 4);
          }
        }
    }
}

} // namespace yx
