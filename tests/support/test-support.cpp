/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "test-support.h"

#include "common/glib-ptr.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace stw::test {

// These helpers tie process-wide or system resources to C++ objects and run code in other
// processes for tests. LogCapture swaps GLib's default log handler and fatal mask and puts them
// back when it ends, so nested captures must end in reverse order. The directory, file and command
// helpers report trouble as a test failure and return, so a test goes on after one.
LogCapture::LogCapture ()
{
  previous_ = g_log_set_default_handler (&LogCapture::handler, this);
  previous_fatal_ = g_log_set_always_fatal (static_cast<GLogLevelFlags> (G_LOG_FATAL_MASK));
}

LogCapture::~LogCapture ()
{
  g_log_set_default_handler (previous_, previous_data_);
  g_log_set_always_fatal (previous_fatal_);
}

void
LogCapture::handler (const char *domain, GLogLevelFlags level, const char *message, gpointer self)
{
  auto *capture = static_cast<LogCapture *> (self);
  // The mask strips GLib's fatal and recursion flags, so that texts () can compare levels for
  // equality.
  capture->messages_.push_back (
    {domain ? domain : "", static_cast<GLogLevelFlags> (level & G_LOG_LEVEL_MASK), message ? message : ""});
}

std::vector<std::string>
LogCapture::texts (GLogLevelFlags level) const
{
  std::vector<std::string> out;
  for (const auto &m : messages_)
    if (m.level == level)
      out.push_back (m.message);
  return out;
}

TempDir::TempDir ()
{
  /* Made again if a clean of the tree took it away. */
  std::string tmpl = std::string (STW_TEST_TMPDIR) + "/stw-test-XXXXXX";
  // g_mkdtemp writes the final name into its argument, hence a copy that may be changed.
  stw::GUniquePtr<char> dir (g_strdup (tmpl.c_str ()));
  if (g_mkdir_with_parents (STW_TEST_TMPDIR, 0755) != 0 || !g_mkdtemp (dir.get ()))
    {
      ADD_FAILURE () << "cannot make a temporary directory " << tmpl << ": " << g_strerror (errno);
      return;
    }
  path_ = dir.get ();
}

TempDir::~TempDir ()
{
  // Empty when the constructor failed; there is nothing to remove then.
  if (path_.empty ())
    return;
  /* Make everything writable first, so that tests may leave read-only parts. */
  std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
  (void) !system (cmd.c_str ());
}

std::string
TempDir::write (const std::string &name, const std::string &contents) const
{
  std::string path = file (name);
  write_file (path, contents);
  return path;
}

std::string
read_file (const std::string &path)
{
  std::ifstream in (path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf ();
  return ss.str ();
}

void
write_file (const std::string &path, const std::string &contents)
{
  std::ofstream out (path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out)
    ADD_FAILURE () << "cannot write " << path;
}

Pipe::Pipe ()
{
  EXPECT_EQ (pipe (fds), 0);
}

void
Pipe::close_read ()
{
  if (fds[0] >= 0)
    close (fds[0]);
  // Marked as closed, so that a second call or the destructor does not close a number that has
  // since been reused.
  fds[0] = -1;
}

void
Pipe::close_write ()
{
  if (fds[1] >= 0)
    close (fds[1]);
  fds[1] = -1;
}

CommandOutput
run_command (const std::vector<std::string> &argv, const std::string &dir)
{
  std::vector<char *> args;
  // The pointers borrow argv's strings, which outlive the synchronous call.
  for (const auto &a : argv)
    args.push_back (const_cast<char *> (a.c_str ()));
  args.push_back (nullptr);
  CommandOutput r;
  char *out = nullptr, *err = nullptr;
  int wait_status = 0;
  GError *error = nullptr;
  if (!g_spawn_sync (dir.empty () ? nullptr : dir.c_str (), args.data (), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                     nullptr, &out, &err, &wait_status, &error))
    {
      ADD_FAILURE () << "cannot run " << argv[0] << ": " << error->message;
      g_error_free (error);
      return r;
    }
  r.out = out;
  r.err = err;
  g_free (out);
  g_free (err);
  // A program ended by a signal has no exit status and keeps -1.
  r.status = WIFEXITED (wait_status) ? WEXITSTATUS (wait_status) : -1;
  return r;
}

int
run_in_child (const std::function<void ()> &body)
{
  // Output still buffered at the fork would otherwise be printed by both processes.
  fflush (nullptr);
  pid_t pid = fork ();
  if (pid == 0)
    {
      body ();
      fflush (nullptr);
      // _exit skips the exit handlers and static destructors inherited from the parent, which is
      // why the child flushes by hand. A failed expectation in body becomes exit status 1.
      _exit (::testing::Test::HasFailure () ? 1 : 0);
    }
  return wait_child (pid).value_or (0);
}

} // namespace stw::test
