/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Configuration store: the key table, every key line by its full key.
 *
 * Open addressing with linear probing over the lines themselves, each
 * hashed once when it is entered; removal shifts later entries back, so a
 * lookup needs no markers for removed ones. The table owns neither the keys
 * (each is its line's fullkey) nor the lines.
 */
#include "yx/yx-config-private.h"

#include <cstdint>
#include <cstring>

namespace yx {

size_t
LineTable::hash (const char *key, size_t len)
{
  /* Word at a time; configuration keys are short and trusted. */
  uint64_t h = 0x9e3779b97f4a7c15ull ^ len;
  while (len >= 8)
    {
      uint64_t word;
      memcpy (&word, key, 8);
      h = (h ^ word) * 0xff51afd7ed558ccdull;
      h ^= h >> 32;
      key += 8;
      len -= 8;
    }
  uint64_t word = 0;
  memcpy (&word, key, len);
  h = (h ^ word) * 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 29;
  return static_cast<size_t> (h);
}

YxLine *
LineTable::lookup (const char *key, size_t len) const
{
  if (count_ == 0)
    return nullptr;
  size_t h = hash (key, len);
  size_t mask = slots_.size () - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask)
    {
      YxLine *line = slots_[i];
      if (!line)
        return nullptr;
      if (line->hash == h && line->fullkey_len == len && memcmp (line->fullkey, key, len) == 0)
        return line;
    }
}

bool
LineTable::insert_new (YxLine *line)
{
  if ((count_ + 1) * 4 > slots_.size () * 3)
    grow ();
  line->hash = hash (line->fullkey, line->fullkey_len);
  size_t mask = slots_.size () - 1;
  size_t i = line->hash & mask;
  for (; slots_[i]; i = (i + 1) & mask)
    {
      const YxLine *other = slots_[i];
      if (other->hash == line->hash && other->fullkey_len == line->fullkey_len
          && memcmp (other->fullkey, line->fullkey, line->fullkey_len) == 0)
        return false;
    }
  slots_[i] = line;
  count_++;
  return true;
}

void
LineTable::remove (const YxLine *line)
{
  if (count_ == 0)
    return;
  size_t mask = slots_.size () - 1;
  size_t i = line->hash & mask;
  while (slots_[i] != line)
    {
      if (!slots_[i])
        return;
      i = (i + 1) & mask;
    }
  /* Backward shift: move later entries of the probe run into the hole,
   * so lookups never need markers for removed entries. */
  size_t hole = i;
  for (size_t j = (i + 1) & mask; slots_[j]; j = (j + 1) & mask)
    {
      size_t home = slots_[j]->hash & mask;
      /* Move j into the hole unless its home lies cyclically in (hole, j]. */
      bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (!stays)
        {
          slots_[hole] = slots_[j];
          hole = j;
        }
    }
  slots_[hole] = nullptr;
  count_--;
}

void
LineTable::grow ()
{
  std::vector<YxLine *> old;
  old.swap (slots_);
  slots_.assign (old.empty () ? 64 : old.size () * 2, nullptr);
  size_t mask = slots_.size () - 1;
  for (YxLine *line : old)
    if (line)
      {
        size_t i = line->hash & mask;
        while (slots_[i])
          i = (i + 1) & mask;
        slots_[i] = line;
      }
}
} // namespace yx
