/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "store.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <set>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtoken {

namespace {

// Accepts "slot-" followed by decimal digits alone: "slot-12" sets ret_id to 12, while "slot-" and
// "slot-3x" are refused. ret_id is written only on success, so callers must not read it after
// false.
bool
is_slot_file (const char *name, unsigned long &ret_id)
{
  if (std::strncmp (name, "slot-", 5) != 0 || !name[5])
    return false;
  for (const char *p = name + 5; *p; p++)
    if (*p < '0' || *p > '9')
      return false; /* also skips the writers' temporary files */
  // strtoul reports a number too large for unsigned long through errno and does not reset it on
  // success, so a value left by an earlier failure would reject a good name.
  errno = 0;
  unsigned long id = std::strtoul (name + 5, nullptr, 10);
  if (errno)
    return false;
  ret_id = id;
  return true;
}

} // namespace

// Closing the descriptor also gives up the flock, so the writer lock lasts as long as the Store
// does.
Store::~Store ()
{
  if (lock_fd_ >= 0)
    close (lock_fd_);
}

std::string
Store::create ()
{
  // An existing path counts as success whatever it is; lock () judges it through check_state_dir.
  // Only the last path component is made, so the parent must exist.
  if (mkdir (dir_.c_str (), 0700) != 0 && errno != EEXIST)
    return "cannot create " + dir_ + ": " + std::strerror (errno);
  return "";
}

std::string
Store::lock ()
{
  struct stat st;
  if (lstat (dir_.c_str (), &st) != 0 && errno == ENOENT)
    return "no virtual slots in " + dir_ + " (run \"vtoken init --slots N\" first)";
  std::string why = check_state_dir (dir_);
  if (!why.empty ())
    return "unusable state directory " + dir_ + ": " + why;
  std::string path = dir_ + "/lock";
  // O_CLOEXEC keeps a program started later from inheriting the descriptor, and with it the lock;
  // O_NOFOLLOW makes a symlink at this name an error.
  lock_fd_ = open (path.c_str (), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0)
    return "cannot open " + path + ": " + std::strerror (errno);
  // Blocks until the other holder lets go. A signal can interrupt the wait, so EINTR tries again.
  while (flock (lock_fd_, LOCK_EX) != 0)
    if (errno != EINTR)
      return "cannot lock " + path + ": " + std::strerror (errno);
  return "";
}

std::optional<Layout>
Store::layout (std::string &ret_error) const
{
  std::string path = dir_ + "/slots";
  auto text = read_state_file (path);
  if (!text)
    {
      ret_error = "no virtual slots in " + dir_ + " (run \"vtoken init --slots N\" first)";
      return std::nullopt;
    }
  auto layout = parse_layout (*text);
  if (!layout)
    ret_error = "malformed state file " + path + " (run \"vtoken init --slots N\" again)";
  return layout;
}

std::optional<SlotState>
Store::slot (unsigned long id, std::string &ret_error) const
{
  std::string path = dir_ + "/" + slot_file_name (id);
  // Only ENOENT means an empty slot. Other access failures go on to the read and end as an error,
  // so a damaged slot is not mistaken for a free one.
  if (access (path.c_str (), F_OK) != 0 && errno == ENOENT)
    return SlotState{};
  auto text = read_state_file (path);
  auto slot = text ? parse_slot (*text) : std::nullopt;
  if (!slot)
    ret_error = "malformed state file " + path + " (remove the slot's token or run \"vtoken init\" again)";
  return slot;
}

std::optional<StoredObjects>
Store::objects (const SlotState &slot) const
{
  auto text = read_state_file (dir_ + "/" + objects_file_name (slot.instance), kObjectsFileMax);
  auto objects = text ? parse_objects (*text) : std::nullopt;
  // The text holds the private keys in hex, so it is wiped whether or not it parsed.
  if (text)
    OPENSSL_cleanse (text->data (), text->size ());
  return objects;
}

WaitState
Store::wait () const
{
  auto text = read_state_file (dir_ + "/wait");
  auto wait = text ? parse_wait (*text) : std::nullopt;
  return wait ? *wait : WaitState{};
}

std::string
Store::write_layout (const Layout &layout) const
{
  return write_state_file (dir_ + "/slots", format_layout (layout));
}

std::string
Store::write_slot (unsigned long id, SlotState slot) const
{
  // The scan includes the file about to be replaced: if the highest number is 7, this one gets 8.
  // Scan and write are separate steps, so the lock must be held or two writers could pick the same
  // number. slot is a copy; the caller's sequence stays unchanged.
  slot.sequence = last_sequence () + 1;
  return write_state_file (dir_ + "/" + slot_file_name (id), format_slot (slot));
}

std::string
Store::write_wait (const WaitState &wait) const
{
  return write_state_file (dir_ + "/wait", format_wait (wait));
}

std::string
Store::write_objects (uint64_t instance, const StoredObjects &objects) const
{
  std::string text = format_objects (objects);
  std::string error = write_state_file (dir_ + "/" + objects_file_name (instance), text);
  OPENSSL_cleanse (text.data (), text.size ());
  return error;
}

void
Store::remove_other_slots (const Layout &layout) const
{
  DIR *d = opendir (dir_.c_str ());
  if (!d)
    return;
  while (struct dirent *e = readdir (d))
    {
      unsigned long id;
      // Subtracting avoids an overflow of first_id + count. With first_id 4 and count 3, ids 4 to
      // 6 stay; 7 goes because 7 - 4 is not below 3, and 2 goes because it is below first_id.
      if (is_slot_file (e->d_name, id) && (id < layout.first_id || id - layout.first_id >= layout.count))
        (void) unlinkat (dirfd (d), e->d_name, 0);
    }
  closedir (d);
}

void
Store::remove_unused_objects () const
{
  DIR *d = opendir (dir_.c_str ());
  if (!d)
    return;
  // Names are collected first and deleted after the scan, since an objects file may be listed
  // before the slot file that names it. Call this after writing the slot file; until then a new
  // objects file counts as unused.
  std::set<uint64_t> used, found;
  while (struct dirent *e = readdir (d))
    {
      unsigned long id;
      if (uint64_t instance = objects_file_instance (e->d_name))
        found.insert (instance);
      else if (is_slot_file (e->d_name, id))
        {
          auto text = read_state_file (dir_ + "/" + e->d_name);
          auto slot = text ? parse_slot (*text) : std::nullopt;
          if (slot && slot->present && slot->objects)
            used.insert (slot->instance);
        }
    }
  for (uint64_t instance : found)
    if (!used.count (instance))
      (void) unlinkat (dirfd (d), objects_file_name (instance).c_str (), 0);
  closedir (d);
}

/* The highest sequence number of any slot file, so that the driver can tell
 * which of several changed slots changed first. */
uint64_t
Store::last_sequence () const
{
  uint64_t last = 0;
  DIR *d = opendir (dir_.c_str ());
  if (!d)
    return last;
  while (struct dirent *e = readdir (d))
    {
      unsigned long id;
      if (!is_slot_file (e->d_name, id))
        continue;
      auto text = read_state_file (dir_ + "/" + e->d_name);
      auto slot = text ? parse_slot (*text) : std::nullopt;
      // Malformed slot files are passed over. With no readable slot the result is 0, so the first
      // slot written gets 1.
      if (slot && slot->sequence > last)
        last = slot->sequence;
    }
  closedir (d);
  return last;
}

} // namespace vtoken
