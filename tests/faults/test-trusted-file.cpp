/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The root trust walk on the shapes of path that the watcher's own cases
 * do not reach: "..", relative paths, link chains and loops, a file where a
 * directory should be. Root's files in a directory of the test's. */
#include "common/trusted-file.h"

#include "support/test-support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace stw::test {
namespace {

struct WalkCase {
  const char *name;
  std::string path;     /* "{d}" is the test's directory */
  std::string opens;    /* the file it must open, relative to it; empty: refused */
  std::string why = ""; /* the refusal, with "{d}" */
  bool missing = false;
};

void
PrintTo (const WalkCase &c, std::ostream *os)
{
  *os << c.name;
}

// Each pass searches from the start again, so a directory whose own name held "{d}" would keep
// this loop from ending. Text without the mark, the empty string included, comes back unchanged.
std::string
fill (std::string text, const std::string &dir)
{
  for (size_t p; (p = text.find ("{d}")) != std::string::npos;)
    text.replace (p, 3, dir);
  return text;
}

// The paths refer to the tree that the test body builds. Only MissingFile expects the missing
// flag: an absent directory on the way, or a link to an absent file, is refused with the same
// wording but leaves the flag false.
const WalkCase kWalkCases[] = {
  {"Plain", "{d}/a/file", "a/file"},
  {"DotDotGoesToTheParent", "{d}/a/b/../file", "a/file"},
  {"DotDotAboveTheRootStaysThere", "/../../{d}/a/file", "a/file"},
  {"DotAndDoubleSlashes", "{d}//a/./file", "a/file"},
  {"RelativeToTheWorkingDirectory", "a/file", "a/file"},
  {"RelativeLinkOutOfItsDirectory", "{d}/a/b/up", "a/file"},
  {"LinkToALink", "{d}/a/again", "a/file"},
  {"LinkLoop", "{d}/a/loop", "", "'{d}/a/loop' is one symbolic link too many on its path"},
  {"FileWhereADirectoryShouldBe", "{d}/a/file/x", "", "'{d}/a/file' is not a directory"},
  {"TrailingSlash", "{d}/a/file/", "", "it is not a regular file"},
  {"EndsInADirectory", "{d}/a/b/..", "", "it is not a regular file"},
  {"MissingFile", "{d}/a/none", "", "'{d}/a/none' does not exist", true},
  {"MissingDirectory", "{d}/none/file", "", "'{d}/none' does not exist"},
  {"LinkToAMissingFile", "{d}/a/dangling", "", "'{d}/a/none' does not exist"},
};

class trusted_file_walk : public ::testing::TestWithParam<WalkCase> {};

TEST_P (trusted_file_walk, OpensTheFileThePathLeadsTo)
{
  if (geteuid () != 0)
    FAIL () << "cannot run: needs root, whose files the walk trusts";
  const WalkCase &c = GetParam ();
  TempDir dir;
  chmod (dir.path ().c_str (), 0755);
  ASSERT_EQ (mkdir (dir.file ("a").c_str (), 0755), 0);
  ASSERT_EQ (mkdir (dir.file ("a/b").c_str (), 0755), 0);
  dir.write ("a/file", "x");
  // A link's target counts from the directory that holds the link: a/b/up goes to a/b/../file,
  // which is a/file, and a/again reaches it through a/b/up.
  ASSERT_EQ (symlink ("../file", dir.file ("a/b/up").c_str ()), 0);
  ASSERT_EQ (symlink ("b/up", dir.file ("a/again").c_str ()), 0);
  ASSERT_EQ (symlink ("loop", dir.file ("a/loop").c_str ()), 0);
  ASSERT_EQ (symlink ("none", dir.file ("a/dangling").c_str ()), 0);

  std::string cwd (4096, '\0');
  ASSERT_NE (getcwd (cwd.data (), cwd.size ()), nullptr);
  // Needed by the row with a relative path. The working directory belongs to the whole process, so
  // it is put back before the checks below, which may return early.
  ASSERT_EQ (chdir (dir.path ().c_str ()), 0);
  TrustedFile file = open_trusted_file (fill (c.path, dir.path ()).c_str ());
  ASSERT_EQ (chdir (cwd.c_str ()), 0);

  EXPECT_EQ (file.why, fill (c.why, dir.path ()));
  EXPECT_EQ (file.missing, c.missing);
  ASSERT_EQ (bool (file.fd), !c.opens.empty ());
  if (c.opens.empty ())
    return;
  // Device and inode together identify a file, so this proves the descriptor holds the very file
  // meant, not one with equal contents.
  struct stat held, meant;
  ASSERT_EQ (fstat (file.fd.get (), &held), 0);
  ASSERT_EQ (stat (dir.file (c.opens).c_str (), &meant), 0);
  EXPECT_TRUE (held.st_dev == meant.st_dev && held.st_ino == meant.st_ino);
  EXPECT_TRUE (fcntl (file.fd.get (), F_GETFD) & FD_CLOEXEC);
}

// The row names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P (paths, trusted_file_walk, ::testing::ValuesIn (kWalkCases),
                          [] (const auto &info) { return std::string (info.param.name); });

} // namespace
} // namespace stw::test
