/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* C_WaitForSlotEvent: reports each slot change once, oldest change first,
 * and blocks in the caller's thread until the shared state changes. It sleeps
 * in poll() on an inotify watch of the state directory and on an eventfd
 * that C_Finalize signals, so an idle wait costs no wake-ups at all. Both are
 * made once, at C_Initialize: a wait never needs a descriptor of its own, so
 * a process short of descriptors keeps its waits, and one that cannot make
 * them gets a device error from every wait that would block. Of several
 * threads waiting at once one polls; the others sleep on a condition
 * variable, which the poller wakes whenever the state may have changed. */
#include "driver.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vtoken {

namespace {

/* A write on a socket whose peer has gone, as a driver that talks to a
 * daemon makes when the daemon went away: the kernel sends the caller SIGPIPE. */
void
write_to_a_closed_socket ()
{
  int fds[2];
  if (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return;
  close (fds[1]);
  (void) !write (fds[0], "", 1);
  close (fds[0]);
}

} // namespace

void
Driver::prepare_waits ()
{
  if (wake_fd_ >= 0 && wake_fd_owner_ != getpid ())
    {
      /* A forked child's copy of the parent's: it makes its own. */
      close (wake_fd_);
      wake_fd_ = -1;
    }
  if (wake_fd_ < 0)
    {
      wake_fd_ = eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);
      wake_fd_owner_ = getpid ();
    }
  else
    {
      /* Left signalled by the last C_Finalize. */
      uint64_t count;
      (void) !read (wake_fd_, &count, sizeof count);
    }
  watch_.open ();
}

void
Driver::wake_waiters ()
{
  const uint64_t one = 1;
  if (wake_fd_ >= 0)
    (void) !write (wake_fd_, &one, sizeof one);
  changed_.notify_all ();
}

WaitState
Driver::read_wait () const
{
  if (check_state_dir (dir_).empty ())
    if (auto text = read_state_file (dir_ + "/wait"))
      if (auto parsed = parse_wait (*text))
        return *parsed;
  return WaitState{};
}

bool
Driver::stale (const WaitState &wait) const
{
  return wait.mode->effect == WaitEffect::stale && wait.nonce != initialized_nonce_;
}

CK_RV
Driver::wait_mode_result ()
{
  WaitState wait = read_wait ();
  switch (wait.mode->effect)
    {
    case WaitEffect::none: break;
    case WaitEffect::once:
      if (wait.nonce == failed_nonce_)
        return CKR_OK;
      failed_nonce_ = wait.nonce;
      break;
    case WaitEffect::sigpipe: write_to_a_closed_socket (); break;
    case WaitEffect::stale:
      if (!stale (wait))
        return CKR_OK;
      break;
    }
  return wait.mode->answer;
}

/* The oldest change not yet reported, marked as reported. */
bool
Driver::next_event (CK_SLOT_ID &ret_slot)
{
  refresh_slots ();
  const bool stale_now = stale (read_wait ());
  bool found = false;
  uint64_t best_sequence = 0;
  CK_SLOT_ID best = 0;
  SlotState best_state;
  for (CK_SLOT_ID id : ids_)
    {
      SlotState state = token_state (id, stale_now);
      const Slot &slot = slots_[id];
      if (state.present == slot.reported_present && state.instance == slot.reported_instance)
        continue;
      if (!found || state.sequence < best_sequence)
        {
          found = true;
          best_sequence = state.sequence;
          best = id;
          best_state = state;
        }
    }
  if (!found)
    return false;
  slots_[best].reported_present = best_state.present;
  slots_[best].reported_instance = best_state.instance;
  ret_slot = best;
  return true;
}

CK_RV
Driver::wait_for_slot_event (CK_FLAGS flags, CK_SLOT_ID_PTR ret_slot, CK_VOID_PTR reserved)
{
  std::unique_lock lock (mutex_);
  if (!initialized_)
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!ret_slot || reserved)
    return CKR_ARGUMENTS_BAD;
  CK_RV rv = wait_mode_result ();
  if (rv != CKR_OK)
    return rv;
  if (next_event (*ret_slot))
    return CKR_OK;
  if (flags & CKF_DONT_BLOCK)
    return CKR_NO_EVENT;
  return block_for_event (flags, ret_slot, lock);
}

CK_RV
Driver::block_for_event (CK_FLAGS, CK_SLOT_ID_PTR ret_slot, std::unique_lock<std::mutex> &lock)
{
  /* A forked child has only copies of its parent's; its first wait makes
   * its own. */
  if (wake_fd_owner_ != getpid ())
    prepare_waits ();
  if (wake_fd_ < 0 || !watch_.is_open ())
    return CKR_DEVICE_ERROR;
  const uint64_t generation = generation_;
  waiters_++;

  CK_RV rv = CKR_OK;
  bool recheck = true;
  for (;;)
    {
      if (generation != generation_)
        {
          rv = CKR_CRYPTOKI_NOT_INITIALIZED;
          break;
        }
      if (recheck)
        {
          /* Arm before reading the state, so no change slips in between. */
          if (!watch_.arm (dir_))
            {
              rv = CKR_DEVICE_ERROR;
              break;
            }
          rv = wait_mode_result ();
          if (rv != CKR_OK)
            break;
          if (next_event (*ret_slot))
            break;
        }

      const uint64_t seen = changes_;
      if (polling_)
        {
          changed_.wait (lock, [&] { return changes_ != seen || !polling_ || generation != generation_; });
          recheck = changes_ != seen;
          continue;
        }

      polling_ = true;
      lock.unlock ();
      struct pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {watch_.fd (), POLLIN, 0}};
      int n = poll (fds, 2, -1);
      int poll_errno = errno;
      lock.lock ();
      polling_ = false;
      if (n > 0 && (fds[1].revents & POLLIN) && watch_.changed ())
        changes_++;
      /* The others recheck, and one of them polls in this one's place. */
      changed_.notify_all ();
      if (n < 0 && poll_errno != EINTR)
        {
          rv = CKR_GENERAL_ERROR;
          break;
        }
      recheck = changes_ != seen;
    }

  if (--waiters_ == 0)
    waiters_gone_.notify_all ();
  return rv;
}

} // namespace vtoken
