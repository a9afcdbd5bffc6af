/* Shared pieces of the fuzz targets: a quiet GLib log and a scratch file. */
#pragma once

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <cstdlib>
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

/* One private directory per fuzzing process, removed at exit. Kept on the
 * heap so that it outlives the static destructors that run before the
 * removal. */
inline const std::string &
scratch_dir ()
{
  static const std::string *dir = [] {
    /* Saves flush to disk; in memory that costs nothing. */
    char *made = g_file_test ("/dev/shm", G_FILE_TEST_IS_DIR)
                     ? g_mkdtemp (g_strdup ("/dev/shm/stw-fuzz-XXXXXX"))
                     : g_dir_make_tmp ("stw-fuzz-XXXXXX", nullptr);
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
  GDir *dir = g_dir_open (scratch_dir ().c_str (), 0, nullptr);
  if (dir)
    {
      const char *name;
      while ((name = g_dir_read_name (dir)))
        g_remove ((scratch_dir () + "/" + name).c_str ());
      g_dir_close (dir);
    }
  g_rmdir (scratch_dir ().c_str ());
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
