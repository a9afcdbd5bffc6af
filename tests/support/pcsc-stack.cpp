/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "pcsc-stack.h"

#include "child-process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <netinet/in.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace stw::test {

namespace {

// Runs a pcscd with the vpcd reader driver, and virtual cards as processes of their own, apart
// from the host's daemon. pcsc_stack_unavailable checks what is needed and moves the calling
// thread into private namespaces, so it must come before the daemon and cards, which inherit those
// namespaces if started from that same thread. PcscStack then picks the ports, writes the reader
// configuration and starts the daemon, which counts as ready once it listens on its ports and its
// Unix socket. Trouble is kept as text in problem_ rather than thrown.
const char kPcscd[] = "/usr/sbin/pcscd";
const char kVpcdDriver[] = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
const char kPython[] = "/usr/bin/python3";
const char kVirtualSmartcard[] = "/usr/lib/python3/site-packages/virtualsmartcard/virtualsmartcard";
const char kCryptodome[] = "/usr/lib/python3/dist-packages/Cryptodome";
const char kPcscdDir[] = "/run/pcscd";
const char kPcscdSocket[] = "/run/pcscd/pcscd.comm";
// Bounds both the wait for the daemon to become ready and the wait after SIGTERM before a child is
// killed.
const int kPcscdTimeoutMs = 20000;

bool
exists (const char *path)
{
  struct stat st;
  return stat (path, &st) == 0;
}

void
sleep_ms (int ms)
{
  std::this_thread::sleep_for (std::chrono::milliseconds (ms));
}

/* argv with stdin from /dev/null and stdout and stderr into log_path. */
pid_t
spawn (const std::vector<std::string> &args, const std::string &log_path)
{
  ChildSetup setup;
  setup.null_input = true;
  setup.out_file = log_path;
  // Appending keeps the log of earlier runs when the daemon is started again; start relies on this
  // when it notes the log's size.
  setup.append = true;
  setup.err_to_out = true;
  return start_child (args, setup);
}

/* SIGTERM, then SIGKILL if it does not end in time; always reaps. */
void
terminate (pid_t pid)
{
  (void) end_child (pid, std::chrono::milliseconds (kPcscdTimeoutMs));
}

bool
port_is_free (int port)
{
  int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  // Binding to the wildcard address fails if the port is taken on any local address, not just on
  // loopback.
  addr.sin_addr.s_addr = htonl (INADDR_ANY);
  addr.sin_port = htons (static_cast<uint16_t> (port));
  bool ok = bind (fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr) == 0;
  close (fd);
  return ok;
}

/* A port P such that P and P + 1 are free: vpcd listens on both. */
int
free_port_pair ()
{
  for (int attempt = 0; attempt < 50; attempt++)
    {
      int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in addr = {};
      // The port is left at 0, so the kernel picks a free one, which getsockname then reports.
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      int port = 0;
      if (fd >= 0 && bind (fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr) == 0
          && getsockname (fd, reinterpret_cast<sockaddr *> (&addr), &len) == 0)
        port = ntohs (addr.sin_port);
      // Closed before the checks below, since this socket would itself make the port look taken.
      if (fd >= 0)
        close (fd);
      // The limit keeps port + 1 within 65535. If the neighbour is taken, the next attempt asks
      // the kernel for another port; after 50 attempts the result is 0.
      if (port > 0 && port < 65535 && port_is_free (port) && port_is_free (port + 1))
        return port;
    }
  return 0;
}

/* Whether something listens on the TCP port (IPv4, any address) in the
 * calling thread's network namespace. */
bool
listening (int port)
{
  // The namespace may have been entered by one thread alone, so the table is read through
  // thread-self; /proc/net would show that of the main thread.
  std::ifstream in ("/proc/thread-self/net/tcp");
  std::string line;
  std::getline (in, line);
  char wanted[16];
  // The table writes ports as four upper-case hex digits: port 35963 is looked for as ":8C7B", the
  // last five characters of a local address such as "00000000:8C7B".
  snprintf (wanted, sizeof wanted, ":%04X", port);
  while (std::getline (in, line))
    {
      std::istringstream fields (line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // State 0A is a listening socket, so a mere connection that uses the same local port does
      // not match.
      if (state == "0A" && local.size () > 5 && local.compare (local.size () - 5, 5, wanted) == 0)
        return true;
    }
  return false;
}

/* Whether a server accepts connections on the Unix socket. */
bool
socket_served (const char *path)
{
  int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy (addr.sun_path, path, sizeof addr.sun_path - 1);
  // A socket file can outlast its server, so its existence proves nothing; connect succeeds only
  // while something listens.
  bool served = connect (fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr) == 0;
  close (fd);
  return served;
}

/* The calling thread's own mount namespace, where an empty tmpfs hides the
 * host's pcscd socket and pid file, and network namespace, where loopback is
 * the only interface. Mounts stay private to it (nothing propagates back to
 * the host); the host's /run/pcscd is made if the host has none. */
std::string
enter_private_host ()
{
  if (unshare (CLONE_NEWNS | CLONE_NEWNET) != 0)
    return std::string ("cannot make private mount and network namespaces: ") + strerror (errno);
  // Must come before the tmpfs mount, which could otherwise propagate to the host through a shared
  // mount.
  if (mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string ("cannot make the mounts private: ") + strerror (errno);
  if (mkdir (kPcscdDir, 0755) != 0 && errno != EEXIST)
    return std::string ("cannot make ") + kPcscdDir + ": " + strerror (errno);
  if (mount ("stw-pcscd", kPcscdDir, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0)
    return std::string ("cannot mount a tmpfs on ") + kPcscdDir + ": " + strerror (errno);
  /* A new network namespace has loopback down. */
  int fd = socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::string ("cannot open a socket: ") + strerror (errno);
  struct ifreq lo = {};
  strncpy (lo.ifr_name, "lo", sizeof lo.ifr_name - 1);
  // The current flags are read first so that setting IFF_UP keeps the others.
  bool up = ioctl (fd, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags |= IFF_UP;
  up = up && ioctl (fd, SIOCSIFFLAGS, &lo) == 0;
  // Saved before close, which may change errno.
  int error = errno;
  close (fd);
  return up ? "" : std::string ("cannot bring up loopback: ") + strerror (error);
}

} // namespace

const char *
opensc_module_path ()
{
  return STW_OPENSC_MODULE;
}

std::string
pcsc_stack_unavailable (const std::vector<std::pair<std::string, std::string>> &also_needed)
{
  std::vector<std::pair<std::string, std::string>> needed = {
    {kPcscd, "pcscd"},
    {kVpcdDriver, "vsmartcard-vpcd"},
    {kPython, "python3"},
    {kVirtualSmartcard, "python3-virtualsmartcard"},
    {kCryptodome, "python3-pycryptodome"},
    {STW_OPENSC_MODULE, "opensc-pkcs11"},
  };
  needed.insert (needed.end (), also_needed.begin (), also_needed.end ());
  std::string missing;
  // All missing packages are gathered into one message, so that a single run tells everything
  // there is to install.
  for (const auto &[path, package] : needed)
    if (!exists (path.c_str ()))
      missing += std::string (missing.empty () ? "" : ", ") + package + " (" + path + ")";
  if (!missing.empty ())
    return "smart-card stack not installed: " + missing + "; scripts/install-deps installs it";
  if (getuid () != 0)
    return "pcscd needs root for " + std::string (kPcscdSocket) + " and the private namespaces";
  // Runs once per process, on the first call that gets this far; later calls return the stored
  // result, even if it was a failure. The namespaces belong to the thread that made that first
  // call and to the threads and children it starts afterwards.
  static const std::string entered = enter_private_host ();
  return entered;
}

PcscStack::PcscStack (const std::string &dir, bool debug_log) : dir_ (dir), debug_log_ (debug_log)
{
  problem_ = pcsc_stack_unavailable ();
  if (!problem_.empty ())
    return;
  /* The network namespace is ours: nothing else can take the ports. */
  port_ = free_port_pair ();
  if (port_ == 0)
    {
      problem_ = "no free port pair for vpcd";
      return;
    }
  std::string readers = dir_ + "/readers";
  // A directory left from before is fine, so the result is not looked at; the configuration in it
  // is truncated and written anew.
  mkdir (readers.c_str (), 0755);
  /* "/dev/null" as the host makes vpcd listen for cards. */
  std::ofstream (readers + "/vpcd", std::ios::trunc) << "FRIENDLYNAME \"Virtual PCD\"\n"
                                                        "DEVICENAME   /dev/null:"
                                                     << port_
                                                     << "\n"
                                                        "LIBPATH      "
                                                     << kVpcdDriver
                                                     << "\n"
                                                        "CHANNELID    "
                                                     << port_ << "\n";
  start ();
}

PcscStack::~PcscStack ()
{
  stop ();
}

bool
PcscStack::start ()
{
  // Does nothing when a daemon is already held or when no ports were found.
  if (pid_ > 0 || port_ == 0)
    return running ();
  struct stat st;
  // The log grows across runs, so its size now marks where this run begins: with 5000 bytes there,
  // latest_log reads from offset 5000 and cannot take an old "daemon ready" for a new one. A log
  // that does not exist yet gives 0.
  log_start_ = stat ((dir_ + "/pcscd.log").c_str (), &st) == 0 ? static_cast<std::size_t> (st.st_size) : 0;
  std::vector<std::string> argv{kPcscd, "-f", "-c", dir_ + "/readers"};
  if (debug_log_)
    argv.insert (argv.begin () + 2, "-d");
  pid_t pid = spawn (argv, dir_ + "/pcscd.log");
  auto deadline = std::chrono::steady_clock::now () + std::chrono::milliseconds (kPcscdTimeoutMs);
  bool ready = false;
  while (pid > 0 && !ready && std::chrono::steady_clock::now () < deadline)
    {
      int status;
      if (waitpid (pid, &status, WNOHANG) == pid)
        {
          // The child has ended and been reaped, so its pid may be reused; -1 keeps terminate from
          // signalling a stranger.
          pid = -1;
          break;
        }
      /* Without its debug lines it logs no "daemon ready". */
      ready = (!debug_log_ || latest_log ().find ("daemon ready") != std::string::npos) && listening (port_)
              && listening (port_ + 1) && socket_served (kPcscdSocket);
      if (!ready)
        sleep_ms (10);
    }
  if (ready)
    pid_ = pid;
  else
    terminate (pid);
  return running ();
}

void
PcscStack::stop ()
{
  terminate (pid_);
  // Makes a second stop harmless, as end_child ignores -1, and lets start launch a new daemon.
  pid_ = -1;
}

std::string
PcscStack::log () const
{
  std::ifstream in (dir_ + "/pcscd.log", std::ios::binary);
  std::string text{std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char> ()};
  return (problem_.empty () ? "" : problem_ + "\n") + text;
}

std::string
PcscStack::log_tail () const
{
  // Takes the last 4000 bytes, so of a text of 4500 the first 500 give way to "...". A problem
  // line, which log puts first, is cut as well when the text is that long.
  std::string text = log ();
  if (text.size () > 4000)
    text = "..." + text.substr (text.size () - 4000);
  return "pcscd log (tail):\n" + text;
}

std::string
PcscStack::latest_log () const
{
  std::ifstream in (dir_ + "/pcscd.log", std::ios::binary);
  in.seekg (static_cast<std::streamoff> (log_start_));
  return {std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char> ()};
}

bool
PcscStack::wait_for_card (int reader, int timeout_ms)
{
  // Reader 1 is looked for as "Virtual PCD 00 01"; the fixed 0 before the number suits single
  // digits.
  std::string wanted = "Card inserted into Virtual PCD 00 0" + std::to_string (reader);
  auto deadline = std::chrono::steady_clock::now () + std::chrono::milliseconds (timeout_ms);
  while (std::chrono::steady_clock::now () < deadline)
    {
      // The search covers everything since the last start, so an earlier insertion in the same
      // reader also satisfies it.
      if (latest_log ().find (wanted) != std::string::npos)
        return true;
      sleep_ms (10);
    }
  return false;
}

VirtualCard::VirtualCard (const PcscStack &stack, int reader, const std::string &guid_hex, const std::string &log_path)
{
  // The card inherits the calling thread's network namespace, so it must be started from a thread
  // that shares the daemon's to reach its port.
  pid_ = spawn ({kPython, STW_VIRTUAL_PIV_CARD, "--port", std::to_string (stack.port (reader)), "--guid", guid_hex},
                log_path);
  if (pid_ < 0)
    problem_ = std::string ("cannot start the virtual card: ") + strerror (errno);
}

void
VirtualCard::remove ()
{
  terminate (pid_);
  // Forgets the reaped pid, so that removing the card again does nothing.
  pid_ = -1;
}

} // namespace stw::test
