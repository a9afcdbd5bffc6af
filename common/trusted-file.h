/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Whether a process running as root may take settings or code from a file:
 * only if no other user can have written it or can swap it, as trusted root
 * daemons demand of their configuration. */
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace stw {

inline bool
running_as_root ()
{
  return geteuid () == 0;
}

struct FileTrust {
  bool missing = false; /* no such file, in a directory only root can change */
  std::string why;      /* why it is not to be trusted; empty when it is */
};

namespace trust_detail {

inline std::string
directory_of (const std::string &path)
{
  std::size_t slash = path.rfind ('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr (0, slash);
}

/* Only root can write into it. */
inline std::string
check_directory (const std::string &dir)
{
  struct stat st;
  if (stat (dir.c_str (), &st) != 0)
    return errno == ENOENT ? "" : "its directory '" + dir + "' cannot be examined: " + std::strerror (errno);
  if (st.st_uid != 0)
    return "its directory '" + dir + "' is owned by uid " + std::to_string (st.st_uid) + ", not by root";
  if (st.st_mode & S_IWGRP)
    return "its directory '" + dir + "' is writable by its group";
  if (st.st_mode & S_IWOTH)
    return "its directory '" + dir + "' is writable by others";
  return "";
}

} // namespace trust_detail

/* A file is trusted when it is a regular file (links followed) owned by
 * root and writable by neither its group nor others, and the directory
 * that holds its name, and the one that holds the file a link leads to,
 * are owned by root and writable by neither either. A missing file counts
 * as missing only in such a directory, so that nobody else can put one
 * there between the check and its use. */
inline FileTrust
check_trusted_file (const char *path)
{
  using namespace trust_detail;
  FileTrust trust;
  const std::string name = path;
  if (std::string why = check_directory (directory_of (name)); !why.empty ())
    {
      trust.why = why;
      return trust;
    }

  struct stat st;
  if (stat (path, &st) != 0)
    {
      int error = errno;
      struct stat link;
      if (error == ENOENT && lstat (path, &link) == 0)
        trust.why = "it is a symbolic link to a file that does not exist";
      else if (error == ENOENT)
        trust.missing = true;
      else
        trust.why = std::string ("it cannot be examined: ") + std::strerror (error);
      return trust;
    }
  if (!S_ISREG (st.st_mode))
    trust.why = "it is not a regular file";
  else if (st.st_uid != 0)
    trust.why = "it is owned by uid " + std::to_string (st.st_uid) + ", not by root";
  else if (st.st_mode & S_IWGRP)
    trust.why = "it is writable by its group";
  else if (st.st_mode & S_IWOTH)
    trust.why = "it is writable by others";
  if (!trust.why.empty ())
    return trust;

  char resolved[PATH_MAX];
  if (!realpath (path, resolved))
    trust.why = std::string ("it cannot be examined: ") + std::strerror (errno);
  else if (directory_of (resolved) != directory_of (name))
    trust.why = check_directory (directory_of (resolved));
  return trust;
}

} // namespace stw
