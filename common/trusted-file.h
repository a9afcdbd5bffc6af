/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Whether a process running as root may take settings or code from a file:
 * only if no other user can have written it or can swap it, as trusted root
 * daemons demand of their configuration; and then only that very file, read
 * or loaded through the descriptor that was checked, never by its name
 * again, which may lead elsewhere by then. */
#pragma once

#include "common/unique-fd.h"

#include <string>
#include <unistd.h>

namespace stw {

inline bool
running_as_root ()
{
  return geteuid () == 0;
}

struct TrustedFile {
  UniqueFd fd;          /* the file, read-only and close-on-exec, when trusted */
  bool missing = false; /* only the file itself does not exist, in a trusted directory */
  std::string why;      /* why fd holds nothing; empty when it is trusted */

  /* A name that opens exactly the file held, whatever happens to its path
   * meanwhile: the kernel reopens the descriptor's file, not a path. Valid
   * as long as fd is open. */
  std::string descriptor_path () const;
};

/* Walks path from "/" (a relative path from the working directory's), one
 * component at a time, each opened without following a link relative to the
 * directory above it. Every directory on the way must be owned by root and
 * writable by neither its group nor others (a sticky directory writable by
 * all included); a symbolic link is followed only when root owns it, and its
 * target is walked by the same rules. The file at the end must be a regular
 * file owned by root, writable by neither its group nor others, and not on a
 * FUSE file system, whose owners and modes its mounting user makes up. It is
 * opened once, at the end of the walk, and all checks on it are made on that
 * descriptor. Anything missing on the way is refused, naming what is missing:
 * it is not trusted to appear later. When only the file itself is missing,
 * in a trusted directory, missing is set too: nobody but root can put one
 * there, so a caller may take it as no file at all. */
TrustedFile open_trusted_file (const char *path);

} // namespace stw
