/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "logging-mode.h"

#include "support/child-process.h"
#include "support/private-dev.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <new>
#include <sched.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace stw::bench {

namespace {

// Cuts the harness off from the machine's log and, when asked, counts what its programs send
// there. The constructor enters the namespaces, binds the socket, then forks a listener that loops
// on it until killed. The listener puts a count and a marker time into memory mapped before the
// fork, where the harness's accessors read them.
const char kLogSocket[] = "/dev/log";
/* What a system logger asks for: a queue that a burst of lines does not
 * fill before it reads them, where the kernel's default holds ten. */
const char kQueueLength[] = "512";
const int kReceiveBuffer = 8 << 20;

[[noreturn]] void fail (const std::string &what)
{
  throw std::runtime_error (what + ": " + std::strerror (errno));
}

int bind_log_socket ()
{
  int fd = socket (AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    fail ("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf (addr.sun_path, sizeof addr.sun_path, "%s", kLogSocket);
  // Connecting to a socket file needs write permission, so mode 0666 lets programs not running as
  // root log too.
  if (bind (fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr) != 0 || chmod (kLogSocket, 0666) != 0) {
    close (fd);
    fail (std::string ("cannot bind ") + kLogSocket);
  }
  (void) setsockopt (fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer);
  return fd;
}

/* Private namespaces and the private /dev; the log socket's descriptor,
 * or -1 when none is wanted. */
int enter_namespaces (bool with_log_socket)
{
  // Comes before the queue length is written, so that the change leaves the machine's own setting
  // alone.
  if (unshare (CLONE_NEWNET) != 0)
    fail ("cannot enter a private network namespace (needs root)");
  if (with_log_socket) {
    /* The network namespace's own setting, read by sockets made after it. */
    std::ofstream qlen ("/proc/sys/net/unix/max_dgram_qlen");
    qlen << kQueueLength << "\n";
    if (!qlen.flush ())
      fail ("cannot set the datagram queue length");
  }
  // Must precede the bind, which would otherwise create the socket in the machine's /dev.
  stw::test::enter_private_dev ();
  return with_log_socket ? bind_log_socket () : -1;
}

} // namespace

LoggingMode::LoggingMode (const std::string &mode, const std::string &marker)
{
  if (mode != "none" && mode != "listener")
    throw std::runtime_error ("unknown logging mode " + mode);
  int fd = enter_namespaces (mode == "listener");
  if (fd < 0)
    return;
  // MAP_SHARED keeps both processes on the same pages after the fork; with a private mapping the
  // listener's stores would never reach the harness.
  void *memory = mmap (nullptr, sizeof (Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    close (fd);
    fail ("mmap");
  }
  shared_ = new (memory) Shared;
  listener_ = fork ();
  if (listener_ < 0) {
    close (fd);
    fail ("fork");
  }
  if (listener_ == 0)
    run_listener (fd, marker);
  close (fd);
}

LoggingMode::~LoggingMode ()
{
  // kill with -1 would signal every process it may, so the pid is checked first.
  if (listener_ > 0) {
    kill (listener_, SIGKILL);
    (void) stw::test::wait_child (listener_);
  }
  if (shared_)
    munmap (shared_, sizeof (Shared));
}

void LoggingMode::run_listener (int fd, const std::string &marker)
{
  /* Gone with the harness, and holding none of its output open. */
  prctl (PR_SET_PDEATHSIG, SIGKILL);
  int null = open ("/dev/null", O_RDWR);
  dup2 (null, STDIN_FILENO);
  dup2 (null, STDOUT_FILENO);
  // A longer datagram is cut: of 9000 bytes, 8192 are searched for the marker and 808 dropped, yet
  // it counts as one.
  char buf[8192];
  for (;;) {
    ssize_t n = recv (fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      _exit (1);
    }
    // Counted before the marker time's release store, so a harness that has seen that time through
    // marker_arrival also reads a count including this datagram.
    shared_->datagrams.fetch_add (1, std::memory_order_relaxed);
    if (!marker.empty () && memmem (buf, size_t (n), marker.data (), marker.size ()))
      shared_->marker_ns.store (
        std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now ().time_since_epoch ()).count (),
        std::memory_order_release);
  }
}

unsigned long long LoggingMode::datagrams () const
{
  return shared_ ? shared_->datagrams.load (std::memory_order_relaxed) : 0;
}

std::optional<Clock::time_point> LoggingMode::marker_arrival () const
{
  // The listener's steady clock reading is valid here because on Linux that clock is common to all
  // processes.
  long long ns = shared_ ? shared_->marker_ns.load (std::memory_order_acquire) : 0;
  if (!ns)
    return std::nullopt;
  return Clock::time_point (std::chrono::duration_cast<Clock::duration> (std::chrono::nanoseconds (ns)));
}

// A marked line still queued in the socket sets the time again after this call.
void LoggingMode::forget_marker ()
{
  if (shared_)
    shared_->marker_ns.store (0, std::memory_order_relaxed);
}

} // namespace stw::bench
