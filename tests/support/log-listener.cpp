/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "log-listener.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace stw::test {

namespace {

// Plays the receiving end of a system logger's datagram socket, with a thread that reads at a
// changeable pace, so that senders can meet a slow or full queue. The constructor binds the
// socket, fills its queue if asked, and then starts run, which stores what it receives for
// datagrams and wait_for. mutex_ guards the state that the thread shares with callers, and a byte
// in the wake_ pipe gets the thread out of poll to look at the pace and the stop flag again.
constexpr int kSlowMs = 50;
/* The kernel's default, which a machine's logger may have raised: the
 * listener's socket is made where it holds. */
constexpr char kQueueLength[] = "10";

[[noreturn]] void
fail (const std::string &what)
{
  throw std::runtime_error (what + ": " + std::strerror (errno));
}

struct sockaddr_un
address_of (const std::string &path)
{
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 characters are the
  // longest path accepted.
  if (path.size () >= sizeof address.sun_path)
    throw std::runtime_error ("socket path too long: " + path);
  memcpy (address.sun_path, path.c_str (), path.size () + 1);
  return address;
}

/* Sends from fresh sockets until one can send nothing: then the
 * listener's queue, not a sender's buffer, is what is full. */
size_t
fill (const std::string &path)
{
  const struct sockaddr_un address = address_of (path);
  size_t sent = 0;
  for (int sockets = 0; sockets < 1000; sockets++)
    {
      int fd = socket (AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0 || connect (fd, reinterpret_cast<const struct sockaddr *> (&address), sizeof address) != 0)
        fail ("cannot fill " + path);
      size_t by_this = 0;
      // Empty datagrams still take a place in the queue, and they stay there after the sending
      // socket is closed.
      while (send (fd, "", 0, 0) == 0)
        by_this++;
      const int error = errno;
      close (fd);
      sent += by_this;
      // A socket that sent some before failing may have run into its own buffer limit, so another
      // is tried; one that sends none shows that the listener's queue is full.
      if (by_this == 0)
        {
          errno = error;
          if (error != EAGAIN)
            fail ("cannot fill " + path);
          return sent;
        }
    }
  throw std::runtime_error ("the queue of " + path + " does not fill");
}

/* A socket's queue length is the one of the network namespace it is made
 * in: a thread of its own enters a fresh one, which only that thread sees,
 * to make it. The path is the file system's, so senders anywhere reach it. */
int
bound_socket (const struct sockaddr_un &address)
{
  int fd = -1, error = 0;
  std::string failed;
  std::thread maker ([&] {
    FILE *queue = nullptr;
    if (unshare (CLONE_NEWNET) != 0)
      failed = "cannot enter a network namespace of its own (needs root)";
    else if (!(queue = fopen ("/proc/sys/net/unix/max_dgram_qlen", "w")))
      failed = "cannot set the datagram queue length";
    else if (fputs (kQueueLength, queue) < 0 || fclose (queue) != 0)
      {
        queue = nullptr;
        failed = "cannot set the datagram queue length";
      }
    else if ((fd = socket (AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) < 0
             || bind (fd, reinterpret_cast<const struct sockaddr *> (&address), sizeof address) != 0)
      failed = std::string ("cannot listen at ") + address.sun_path;
    // errno belongs to the thread, so it is carried out in a variable and set again for fail.
    error = errno;
  });
  maker.join ();
  if (!failed.empty ())
    {
      if (fd >= 0)
        close (fd);
      errno = error;
      fail (failed);
    }
  return fd;
}

} // namespace

LogListener::LogListener (const std::string &path, Pace pace, bool full) : path_ (path), pace_ (pace)
{
  const struct sockaddr_un address = address_of (path);
  (void) unlink (path.c_str ());
  fd_ = bound_socket (address);
  if (pipe2 (wake_, O_CLOEXEC) != 0)
    {
      const int error = errno;
      close (fd_);
      errno = error;
      fail ("pipe2");
    }
  // Filling comes before the reading thread exists, so nothing drains the queue meanwhile and
  // fill_left_ needs no lock.
  if (full)
    fill_left_ = fill (path);
  thread_ = std::thread ([this] { run (); });
}

LogListener::~LogListener ()
{
  {
    std::lock_guard<std::mutex> lock (mutex_);
    stopping_ = true;
  }
  (void) !write (wake_[1], "x", 1);
  // The thread uses the socket and the pipe until it ends, so they are closed after the join.
  thread_.join ();
  close (fd_);
  close (wake_[0]);
  close (wake_[1]);
  (void) unlink (path_.c_str ());
}

void
LogListener::set_pace (Pace pace)
{
  {
    std::lock_guard<std::mutex> lock (mutex_);
    pace_ = pace;
  }
  (void) !write (wake_[1], "x", 1);
}

void
LogListener::on_datagram (std::function<void ()> callback)
{
  std::lock_guard<std::mutex> lock (mutex_);
  callback_ = std::move (callback);
}

std::vector<std::string>
LogListener::datagrams () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  return datagrams_;
}

bool
LogListener::wait_for (size_t count, int timeout_ms) const
{
  const auto deadline = std::chrono::steady_clock::now () + std::chrono::milliseconds (timeout_ms);
  for (;;)
    {
      {
        std::lock_guard<std::mutex> lock (mutex_);
        // The count is checked before the deadline, so even a timeout of 0 succeeds when enough
        // datagrams are already there.
        if (datagrams_.size () >= count)
          return true;
      }
      if (std::chrono::steady_clock::now () >= deadline)
        return false;
      std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
}

void
LogListener::run ()
{
  for (;;)
    {
      Pace pace;
      {
        std::lock_guard<std::mutex> lock (mutex_);
        if (stopping_)
          return;
        pace = pace_;
      }
      // poll ignores a negative descriptor, so a stalled listener sleeps until the pipe wakes it
      // while the senders' datagrams stay queued.
      struct pollfd fds[2] = {{wake_[0], POLLIN, 0}, {pace == Pace::stalled ? -1 : fd_, POLLIN, 0}};
      if (poll (fds, 2, -1) < 0)
        continue;
      if (fds[0].revents)
        {
          char drained[16];
          (void) !read (wake_[0], drained, sizeof drained);
          continue;
        }
      char datagram[65536];
      const ssize_t n = recv (fd_, datagram, sizeof datagram, MSG_DONTWAIT);
      // A result of 0 is an empty datagram, which counts like any other; the fillers are of that
      // kind.
      if (n < 0)
        continue;
      std::function<void ()> callback;
      {
        std::lock_guard<std::mutex> lock (mutex_);
        // The queue is first in, first out, so the fillers come off it first: with 11 of them, the
        // twelfth datagram is the first one stored.
        if (fill_left_ > 0)
          fill_left_--;
        else
          {
            datagrams_.emplace_back (datagram, static_cast<size_t> (n));
            callback = callback_;
          }
      }
      // Called on a copy and without the lock, so the callback may itself use datagrams or
      // set_pace without deadlocking.
      if (callback)
        callback ();
      if (pace == Pace::slow)
        {
          // Waiting on the pipe instead of sleeping lets a new pace or the destructor cut the
          // pause short. The byte is left unread, for the poll at the top of the loop to find.
          struct pollfd wake = {wake_[0], POLLIN, 0};
          (void) poll (&wake, 1, kSlowMs);
        }
    }
}

} // namespace stw::test
