/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Replacing a file whole: the new text goes to a fresh temporary file
 * beside it that is renamed over it only once completely written, so that
 * readers see the old file or the new one, never a part, and a failed write
 * leaves the old one as it was. Plain POSIX, no GLib: the virtual driver's
 * command uses it too. */
#pragma once

#include <string>
#include <sys/types.h>

namespace stw {

class ReplacementFile {
public:
  /* Makes the temporary file for path (relative to the directory dir, or
   * AT_FDCWD): "." + its last component (cut so that the name fits
   * NAME_MAX) + "." + six random letters or digits, beside it, exclusively,
   * never through a symbolic link, with mode less the umask. made() says
   * whether that worked; errno why not. */
  ReplacementFile (int dir, const std::string &path, mode_t mode);
  /* Removes the temporary file unless it was renamed over path. */
  ~ReplacementFile ();
  ReplacementFile (const ReplacementFile &) = delete;
  ReplacementFile &operator= (const ReplacementFile &) = delete;

  bool made () const { return made_; }
  /* Open until fill(); for settings to make before the text goes in. */
  int fd () const { return fd_; }
  const std::string &temp_path () const { return temp_; }

  /* Writes text, flushes it to the disk when durable, and closes the file.
   * false with errno set on the first failure. */
  bool fill (const std::string &text, bool durable);
  /* Renames the filled file over path. false with errno set. */
  bool rename_over ();

private:
  int dir_;
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  bool made_ = false;
  bool renamed_ = false;
};

} // namespace stw
