/* C_WaitForSlotEvent: reports each slot change once, oldest change first,
 * and blocks in the caller's thread until the shared state changes. It sleeps
 * in poll() on an inotify watch of the state directory and on an eventfd
 * that C_Finalize signals, so an idle wait costs no wake-ups at all. */
#include "driver.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace vtoken {

namespace {

/* An inotify watch on the state directory, or, while that does not exist,
 * on its nearest existing ancestor for the creation of the next component. */
class StateWatch {
public:
  StateWatch () = default;
  StateWatch (const StateWatch &) = delete;
  StateWatch &operator= (const StateWatch &) = delete;
  ~StateWatch () { reset (); }

  /* Keeps a watch that still covers dir: closing an inotify instance waits
   * for an RCU grace period, milliseconds that would delay every event. A
   * forked child makes its own, so as not to take the parent's events. */
  bool arm (const std::string &dir)
  {
    if (fd_ >= 0 && intact_ && dir == dir_ && owner_ == getpid ())
      return true;
    reset ();
    fd_ = inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0)
      return false;
    owner_ = getpid ();
    const uint32_t self = IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;
    if (inotify_add_watch (fd_, dir.c_str (), IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | self) >= 0)
      {
        dir_ = dir;
        intact_ = true;
        return true;
      }
    std::string path = dir;
    while (!path.empty () && path != "/")
      {
        while (path.size () > 1 && path.back () == '/')
          path.pop_back ();
        std::size_t slash = path.rfind ('/');
        if (slash == std::string::npos)
          return false;
        child_ = path.substr (slash + 1);
        path = slash == 0 ? "/" : path.substr (0, slash);
        if (inotify_add_watch (fd_, path.c_str (), IN_CREATE | IN_MOVED_TO | self) >= 0)
          return true;
      }
    return false;
  }

  int fd () const { return fd_; }

  /* Reads the pending events; true if one may have changed the state. */
  bool changed ()
  {
    alignas (inotify_event) char buf[4096];
    bool relevant = false;
    for (;;)
      {
        ssize_t n = read (fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0)
          break;
        for (char *p = buf; p < buf + n;)
          {
            auto *ev = reinterpret_cast<inotify_event *> (p);
            if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))
              intact_ = false;
            if (child_.empty () || !ev->len || (ev->mask & (IN_IGNORED | IN_Q_OVERFLOW)) || child_ == ev->name)
              relevant = true;
            p += sizeof (inotify_event) + ev->len;
          }
      }
    return relevant;
  }

private:
  void reset ()
  {
    if (fd_ >= 0)
      close (fd_);
    fd_ = -1;
    child_.clear ();
    dir_.clear ();
    intact_ = false;
  }

  int fd_ = -1;
  pid_t owner_ = 0;
  std::string dir_;     /* watched directly while intact_ */
  bool intact_ = false;
  std::string child_; /* watching an ancestor for this name */
};

} // namespace

CK_RV
Driver::wait_mode_result ()
{
  WaitState wait;
  if (check_state_dir (dir_).empty ())
    if (auto text = read_state_file (dir_ + "/wait"))
      if (auto parsed = parse_wait (*text))
        wait = *parsed;
  switch (wait.mode)
    {
    case WaitMode::block:
      return CKR_OK;
    case WaitMode::unsupported:
      return CKR_FUNCTION_NOT_SUPPORTED;
    case WaitMode::error:
      return CKR_DEVICE_ERROR;
    case WaitMode::error_once:
      if (wait.nonce == failed_nonce_)
        return CKR_OK;
      failed_nonce_ = wait.nonce;
      return CKR_DEVICE_ERROR;
    }
  return CKR_OK;
}

/* The oldest change not yet reported, marked as reported. */
bool
Driver::next_event (CK_SLOT_ID &ret_slot)
{
  refresh_slots ();
  bool found = false;
  uint64_t best_sequence = 0;
  CK_SLOT_ID best = 0;
  SlotState best_state;
  for (CK_SLOT_ID id : ids_)
    {
      SlotState state = token_state (id);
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
  const uint64_t generation = generation_;
  int wake = eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0)
    return CKR_FUNCTION_NOT_SUPPORTED; /* NSS then polls instead */
  wake_fds_.insert (wake);
  waiters_++;

  /* One watch per waiting thread, kept from wait to wait. */
  static thread_local StateWatch watch;
  CK_RV rv = CKR_OK;
  bool rearm = true;
  for (;;)
    {
      if (generation != generation_)
        {
          rv = CKR_CRYPTOKI_NOT_INITIALIZED;
          break;
        }
      if (rearm)
        {
          /* Arm before reading the state, so no change slips in between. */
          if (!watch.arm (dir_))
            {
              rv = CKR_FUNCTION_NOT_SUPPORTED;
              break;
            }
          rv = wait_mode_result ();
          if (rv != CKR_OK)
            break;
          if (next_event (*ret_slot))
            break;
        }

      lock.unlock ();
      struct pollfd fds[2] = {{wake, POLLIN, 0}, {watch.fd (), POLLIN, 0}};
      int n = poll (fds, 2, -1);
      int poll_errno = errno;
      lock.lock ();
      if (n < 0 && poll_errno != EINTR)
        {
          rv = CKR_GENERAL_ERROR;
          break;
        }
      rearm = n > 0 && (fds[1].revents & POLLIN) && watch.changed ();
    }

  wake_fds_.erase (wake);
  close (wake);
  if (--waiters_ == 0)
    waiters_gone_.notify_all ();
  return rv;
}

} // namespace vtoken
