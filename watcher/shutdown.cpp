/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* SIGTERM and SIGPIPE end the watcher through a self-pipe: the handler
 * closes the pipe's write end, and the hang-up of the read end quits the
 * main loop, whichever thread took the signal.
 *
 * A parent may hand down a signal mask or dispositions that would keep these
 * signals from ever arriving, so both are reset at start. Only a SIGPIPE that
 * another process sends is a request to end: the kernel raises SIGPIPE in the
 * writing thread of this process for a write on a pipe or socket whose reader
 * went away (for standard output the write's EPIPE says the same, and for a
 * driver's socket it is the driver's business), and such a signal names this
 * process as its sender. The parent's death arrives as a signal of its own,
 * which counts only once the parent process is gone: the kernel also sends
 * it when merely the thread that started the watcher ends. */
#include "shutdown.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

static int shutdown_pipe_fds[2] = {-1, -1};

namespace {

std::atomic<bool> shutdown_pipe_made{false};
std::atomic<bool> shutdown_asked{false};
std::atomic<bool> parent_gone{false};
pid_t main_thread;
pid_t parent_at_start;
int parent_death_signal;

void
set_disposition (int signal_number, void (*handler) (int, siginfo_t *, void *))
{
  struct sigaction action = {};
  sigemptyset (&action.sa_mask);
  if (handler)
    {
      action.sa_sigaction = handler;
      /* No SA_RESTART: a write that blocks the main thread is interrupted. */
      action.sa_flags = SA_SIGINFO;
    }
  else
    action.sa_handler = SIG_DFL;
  sigaction (signal_number, &action, nullptr);
}

} // namespace

static void
on_shutdown_signal (int signal_number, siginfo_t *info, void *context)
{
  (void) context;
  int saved_errno = errno;

  if (signal_number == SIGPIPE && info->si_pid == getpid ())
    ; /* raised by a write of this process */
  else if (signal_number == parent_death_signal && getppid () == parent_at_start)
    ; /* another thread of the parent now stands as its parent */
  else if (!shutdown_pipe_made)
    {
      /* A SIGPIPE sent during start-up ends the process at once, as the
       * default disposition would have. */
      set_disposition (signal_number, nullptr);
      raise (signal_number);
    }
  else
    {
      if (signal_number == parent_death_signal)
        parent_gone = true;
      request_shutdown ();
      /* The main thread may be blocked writing a letter: taking the signal
       * there ends that write (the handlers do not restart calls). */
      if (gettid () != main_thread)
        tgkill (getpid (), main_thread, signal_number);
    }

  errno = saved_errno;
}

void
prepare_shutdown_signals ()
{
  main_thread = gettid ();
  parent_at_start = getppid ();
  parent_death_signal = SIGRTMIN;

  /* Before any other thread exists, so that every thread inherits it. */
  sigset_t handled;
  sigemptyset (&handled);
  sigaddset (&handled, SIGTERM);
  sigaddset (&handled, SIGPIPE);
  sigaddset (&handled, parent_death_signal);
  sigprocmask (SIG_UNBLOCK, &handled, nullptr);

  set_disposition (SIGTERM, nullptr);
  set_disposition (SIGPIPE, on_shutdown_signal);
}

bool
open_shutdown_pipe ()
{
  if (pipe (shutdown_pipe_fds) != 0)
    return false;
  fcntl (shutdown_pipe_fds[0], F_SETFD, FD_CLOEXEC);
  fcntl (shutdown_pipe_fds[1], F_SETFD, FD_CLOEXEC);
  shutdown_pipe_made = true;
  return true;
}

int
shutdown_pipe_read_fd ()
{
  return shutdown_pipe_fds[0];
}

void
install_shutdown_handlers ()
{
  set_disposition (SIGTERM, on_shutdown_signal);
  set_disposition (SIGPIPE, on_shutdown_signal);

  set_disposition (parent_death_signal, on_shutdown_signal);
  prctl (PR_SET_PDEATHSIG, parent_death_signal);
  /* A parent that died before the line above sent nothing. */
  if (getppid () != parent_at_start)
    {
      parent_gone = true;
      request_shutdown ();
    }
}

void
request_shutdown ()
{
  shutdown_asked = true;
  /* Exchanged, so that two signals taken at once by two threads never close
   * the same descriptor twice. */
  int write_fd = __atomic_exchange_n (&shutdown_pipe_fds[1], -1, __ATOMIC_SEQ_CST);
  if (write_fd >= 0)
    close (write_fd);
}

bool
shutdown_requested ()
{
  return shutdown_asked;
}

bool
parent_has_gone ()
{
  return parent_gone;
}
