/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The driver's changes of the shared state: a token's PIN and its count of
 * wrong PINs, and the objects of a writable token. Each change is made
 * under the state's lock on what the state holds at that time, so that the
 * driver in several processes and the command never lose each other's
 * changes; a change of the token's objects gives the slot file a new
 * objects version, by which every process reads them again. */
#include "driver.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

namespace vtoken {

namespace {

/* How long a change waits for the command to let go of the state. */
constexpr auto kLockWait = std::chrono::seconds (2);

} // namespace

CK_RV
Driver::lock_state (int &ret_fd)
{
  if (!check_state_dir (dir_).empty ())
    return CKR_DEVICE_ERROR;
  std::string path = dir_ + "/lock";
  int fd = open (path.c_str (), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return CKR_DEVICE_ERROR;
  auto deadline = std::chrono::steady_clock::now () + kLockWait;
  while (flock (fd, LOCK_EX | LOCK_NB) != 0)
    {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now () >= deadline)
        {
          close (fd);
          return CKR_DEVICE_ERROR;
        }
      std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
  ret_fd = fd;
  return CKR_OK;
}

CK_RV
Driver::read_change (const Session &session, bool with_objects, TokenChange &ret_change)
{
  auto text = read_state_file (dir_ + "/" + slot_file_name (session.slot));
  auto slot = text ? parse_slot (*text) : std::nullopt;
  if (!slot || !slot->present || slot->instance != session.instance)
    return CKR_DEVICE_REMOVED;
  ret_change.slot = *slot;
  if (with_objects && slot->objects)
    {
      auto objects_text = read_state_file (dir_ + "/" + objects_file_name (slot->instance), kObjectsFileMax);
      auto objects = objects_text ? parse_objects (*objects_text) : std::nullopt;
      if (objects_text)
        OPENSSL_cleanse (objects_text->data (), objects_text->size ());
      if (!objects)
        return CKR_DEVICE_ERROR;
      ret_change.objects = std::move (*objects);
    }
  return CKR_OK;
}

CK_RV
Driver::write_change (CK_SLOT_ID id, TokenChange &change)
{
  if (change.objects_changed)
    {
      std::string text = format_objects (change.objects);
      std::string error = text.size () > kObjectsFileMax
                              ? "too large"
                              : write_state_file (dir_ + "/" + objects_file_name (change.slot.instance), text);
      OPENSSL_cleanse (text.data (), text.size ());
      if (!error.empty ())
        return text.size () > kObjectsFileMax ? CKR_DEVICE_MEMORY : CKR_DEVICE_ERROR;
      change.slot.objects++;
    }
  return write_state_file (dir_ + "/" + slot_file_name (id), format_slot (change.slot)).empty () ? CKR_OK
                                                                                                 : CKR_DEVICE_ERROR;
}

/* Tells once on standard error why the state directory is not used: a
 * client sees no tokens at all and has no other way to learn why. */
void
Driver::note_state_dir ()
{
  struct stat st;
  std::string why = lstat (dir_.c_str (), &st) == 0 ? check_state_dir (dir_) : "";
  if (why.empty () || noted_dir_ == dir_)
    return;
  noted_dir_ = dir_;
  fprintf (stderr, "vtoken driver: ignoring the state directory %s: %s\n", dir_.c_str (), why.c_str ());
}

} // namespace vtoken
