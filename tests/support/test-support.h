/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Test helpers shared by every test binary. */
#pragma once

#include "child-process.h"

#include <glib.h>
#include <functional>
#include <string>
#include <vector>

namespace stw::test {

struct LoggedMessage {
  std::string domain; /* empty for no domain */
  GLogLevelFlags level;
  std::string message;
};

/* Captures every GLib message (g_log, g_warning, g_critical, ...) logged while
 * it lives, instead of printing it. Criticals are not fatal while captured. */
class LogCapture {
public:
  LogCapture ();
  ~LogCapture ();
  LogCapture (const LogCapture &) = delete;
  LogCapture &operator= (const LogCapture &) = delete;

  const std::vector<LoggedMessage> &messages () const { return messages_; }
  /* Texts of the messages at exactly this level. */
  std::vector<std::string> texts (GLogLevelFlags level) const;
  void clear () { messages_.clear (); }

private:
  static void handler (const char *domain, GLogLevelFlags level, const char *message, gpointer self);
  std::vector<LoggedMessage> messages_;
  GLogFunc previous_ = nullptr;
  gpointer previous_data_ = nullptr;
  GLogLevelFlags previous_fatal_;
};

/* A fresh directory below the build tree's tmp/, removed with its contents at the end. */
class TempDir {
public:
  TempDir ();
  ~TempDir ();
  TempDir (const TempDir &) = delete;
  TempDir &operator= (const TempDir &) = delete;

  const std::string &path () const { return path_; }
  std::string file (const std::string &name) const { return path_ + "/" + name; }
  /* Writes bytes to name (relative to the directory) and returns the full path. */
  std::string write (const std::string &name, const std::string &contents) const;

private:
  std::string path_;
};

std::string read_file (const std::string &path);
void write_file (const std::string &path, const std::string &contents);

/* What a finished program gave: its exit status (-1 if it did not exit) and
 * its whole standard output and standard error. */
struct CommandOutput {
  int status = -1;
  std::string out, err;
};

/* Runs argv (argv[0] looked up in PATH) in dir (empty: this process's
 * working directory) with this process's environment, standard input from
 * /dev/null, and waits for it. */
CommandOutput run_command (const std::vector<std::string> &argv, const std::string &dir = "");

/* A pipe whose ends close with it; either end may be closed before, or
 * handed on by setting it to -1. */
struct Pipe {
  Pipe ();
  ~Pipe ()
  {
    close_read ();
    close_write ();
  }
  Pipe (const Pipe &) = delete;
  Pipe &operator= (const Pipe &) = delete;
  void close_read ();
  void close_write ();
  int read_fd () const { return fds[0]; }
  int write_fd () const { return fds[1]; }
  int fds[2] = {-1, -1};
};

/* Runs body in a forked child and returns its wait status. Use it for code
 * that ends the process or that needs fresh process-wide state. */
int run_in_child (const std::function<void ()> &body);

} // namespace stw::test
