/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Shared pieces of the fuzz targets: a quiet GLib log and a scratch file. */
#pragma once

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <signal.h>
#include <unistd.h>
#include <string>
#include <string_view>

namespace stw::fuzz {

/* Warnings are expected on hostile input (GLib's own unescaping warns about a
 * trailing backslash); a critical means a precondition was violated, which no
 * input may cause. */
inline void
quiet_log (const char *domain, GLogLevelFlags level, const char *message, gpointer)
{
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR))
    {
      fprintf (stderr, "%s: %s\n", domain ? domain : "(no domain)", message);
      abort ();
    }
}

inline void
install_quiet_log ()
{
  g_log_set_default_handler (quiet_log, nullptr);
}

/* Removes a directory with everything below it. */
inline void
remove_tree (const std::string &path)
{
  nftw (
    path.c_str (), [] (const char *p, const struct stat *, int, struct FTW *) { return remove (p); }, 16,
    FTW_DEPTH | FTW_PHYS);
}

/* One private directory per fuzzing process, "stw-fuzz-PID-XXXXXX", removed
 * at exit. Processes that libFuzzer ends do not get there (its fork mode
 * stops its workers), so each new one first removes the directories of
 * processes that are gone. Kept on the heap so that it outlives the static
 * destructors that run before the removal. */
inline const std::string &
scratch_dir ()
{
  static const std::string *dir = [] {
    /* Saves flush to disk; in memory that costs nothing. */
    std::string base = g_file_test ("/dev/shm", G_FILE_TEST_IS_DIR) ? "/dev/shm" : g_get_tmp_dir ();
    if (GDir *d = g_dir_open (base.c_str (), 0, nullptr))
      {
        while (const char *name = g_dir_read_name (d))
          {
            int pid;
            if (sscanf (name, "stw-fuzz-%d-", &pid) == 1 && pid > 0 && kill (pid, 0) != 0 && errno == ESRCH)
              remove_tree (base + "/" + name);
          }
        g_dir_close (d);
      }
    char *made = g_mkdtemp (g_strdup_printf ("%s/stw-fuzz-%d-XXXXXX", base.c_str (), (int) getpid ()));
    if (!made)
      abort ();
    auto *d = new std::string (made);
    g_free (made);
    return d;
  }();
  return *dir;
}

inline std::string
scratch_file (const char *name)
{
  return scratch_dir () + "/" + name;
}

inline void
write_bytes (const std::string &path, std::string_view bytes)
{
  FILE *f = fopen (path.c_str (), "wb");
  if (!f)
    abort ();
  if (!bytes.empty () && fwrite (bytes.data (), 1, bytes.size (), f) != bytes.size ())
    abort ();
  fclose (f);
}

inline std::string
read_bytes (const std::string &path)
{
  std::string out;
  FILE *f = fopen (path.c_str (), "rb");
  if (!f)
    return out;
  char buf[65536];
  size_t n;
  while ((n = fread (buf, 1, sizeof buf, f)) > 0)
    out.append (buf, n);
  fclose (f);
  return out;
}

/* Removes the scratch directory with whatever the targets left in it. */
inline void
remove_scratch_dir ()
{
  remove_tree (scratch_dir ());
}

inline void
check (bool ok, const char *what)
{
  if (!ok)
    {
      fprintf (stderr, "fuzz check failed: %s\n", what);
      abort ();
    }
}

} // namespace stw::fuzz
