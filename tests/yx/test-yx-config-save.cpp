/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Configuration store: how a save meets the file system. What it keeps of
 * the file (owner, group, mode, ACL, extended attributes, other names), the
 * road it takes (a renamed temporary file or the file written in place),
 * the links it follows, and how it fails: quietly where the system says no,
 * with a warning where the store's own rules refuse. Run as root; the
 * ordinary user is nobody (uid 65534) with the group users (gid 100). */
#include "yx/yx-config.h"
#include "yx/yx-config-private.h"

#include "support/test-support.h"
#include "support/yx-config-ptr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <map>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using stw::test::ConfigPtr;
using stw::test::LogCapture;
using stw::test::read_file;
using stw::test::run_command;
using stw::test::TempDir;
using stw::test::write_file;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kUsers = 100;
/* Owners and ACL entries of files that belong to neither saver. */
constexpr uid_t kAlice = 4242;
constexpr uid_t kBob = 4243;

/* Ends a child of a test with a failure that says what could not be done. */
[[noreturn]] void
child_cannot (const char *what)
{
  ADD_FAILURE () << "cannot " << what << ": " << g_strerror (errno);
  fflush (nullptr);
  _exit (1);
}

/* In a child of a test run as root: goes on as the user nobody, a member of
 * the group users. */
void
become_nobody ()
{
  const gid_t groups[] = {kUsers};
  if (setgroups (1, groups) != 0 || setgid (kNobody) != 0 || setuid (kNobody) != 0)
    child_cannot ("become the user nobody");
  /* Keeps /proc/self the process's own after the change of user. */
  prctl (PR_SET_DUMPABLE, 1);
}

/* In a child of a test run as root: a private mount namespace with a fresh
 * tmpfs on path, gone with the child. */
void
mount_tmpfs (const std::string &path, const char *options)
{
  if (unshare (CLONE_NEWNS) != 0 || mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
      || mount ("tmpfs", path.c_str (), "tmpfs", 0, options) != 0)
    child_cannot ("mount a private tmpfs");
}

void
expect_child_passed (int status)
{
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << status;
}

time_t
file_mtime_of (const std::string &path)
{
  struct stat st;
  return stat (path.c_str (), &st) == 0 ? st.st_mtime : 0;
}

/* The one warning of a save, which must name the file and say why. */
void
expect_one_warning (const LogCapture &log, const std::string &path, const std::string &says)
{
  auto warnings = log.texts (G_LOG_LEVEL_WARNING);
  ASSERT_EQ (warnings.size (), 1u);
  EXPECT_NE (warnings[0].find (path), std::string::npos) << warnings[0];
  EXPECT_NE (warnings[0].find (says), std::string::npos) << warnings[0];
}

TEST (ConfigSave, RunsAsRoot)
{
  ASSERT_EQ (geteuid (), 0u) << "these tests make other users' files and run as nobody";
}

std::set<std::string>
list_dir (const std::string &path)
{
  std::set<std::string> names;
  if (DIR *d = opendir (path.c_str ()))
    {
      while (struct dirent *e = readdir (d))
        if (strcmp (e->d_name, ".") != 0 && strcmp (e->d_name, "..") != 0)
          names.insert (e->d_name);
      closedir (d);
    }
  return names;
}

/* Edits a configuration, expects its save to fail quietly with error, and
 * checks that the file, the flag, the modification time and the directory
 * are as before. */
void
expect_failed_save (const std::string &path, int error)
{
  stw::GUniquePtr<char> dir (g_path_get_dirname (path.c_str ()));
  ConfigPtr config (yx_config_new (path.c_str ()));
  time_t mtime = config->mtime;
  std::string before = read_file (path);
  auto names = list_dir (dir.get ());
  yx_config_set_string (config.get (), "S/k", std::string (1500, 'x').c_str ());
  LogCapture log;
  errno = 0;
  EXPECT_FALSE (yx_config_save (config.get (), FALSE));
  EXPECT_EQ (errno, error) << g_strerror (errno);
  EXPECT_TRUE (log.messages ().empty ());
  EXPECT_TRUE (config->dirty);
  EXPECT_EQ (config->mtime, mtime);
  EXPECT_EQ (read_file (path), before);
  EXPECT_EQ (list_dir (dir.get ()), names); /* no temporary file left */
}

TEST (ConfigWriter, FailedSaveLeavesEverythingAsItWas)
{
  TempDir dir;
  /* Permissions: as root, drop to an unprivileged user in a child. */
  std::string ro_dir = dir.file ("ro");
  ASSERT_EQ (mkdir (ro_dir.c_str (), 0755), 0);
  std::string in_ro = ro_dir + "/c.conf";
  write_file (in_ro, "[S]\nk=1\n");
  std::string ro_file = dir.write ("ro-file.conf", "[S]\nk=1\n");
  ASSERT_EQ (chmod (ro_file.c_str (), 0444), 0);
  ASSERT_EQ (chmod (ro_dir.c_str (), 0555), 0);
  ASSERT_EQ (chmod (dir.path ().c_str (), 0777), 0);
  int status = stw::test::run_in_child ([&] {
    become_nobody ();
    {
      SCOPED_TRACE ("read-only directory");
      expect_failed_save (in_ro, EACCES);
    }
    {
      SCOPED_TRACE ("read-only file in a writable directory");
      expect_failed_save (ro_file, EACCES);
    }
    {
      SCOPED_TRACE ("file that cannot be read");
      std::string unreadable = dir.write ("unreadable.conf", "[S]\nk=1\n");
      ASSERT_EQ (chmod (unreadable.c_str (), 0200), 0);
      ConfigPtr config (yx_config_new (unreadable.c_str ()));
      yx_config_set_string (config.get (), "S/other", "v");
      LogCapture log;
      EXPECT_FALSE (yx_config_save (config.get (), FALSE));
      ASSERT_EQ (chmod (unreadable.c_str (), 0600), 0);
      EXPECT_EQ (read_file (unreadable), "[S]\nk=1\n");
    }
  });
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << status;
}

TEST (ConfigWriter, FullFileSystemLeavesFileIntact)
{
  TempDir dir;
  int status = stw::test::run_in_child ([&] {
    /* A tiny file system, gone with the child. */
    mount_tmpfs (dir.path (), "size=64k");
    std::string path = dir.write ("full.conf", "# full\n[S]\nk=1\n");
    {
      int fd = open (dir.file ("filler").c_str (), O_WRONLY | O_CREAT, 0600);
      char block[4096] = {};
      while (write (fd, block, sizeof block) > 0)
        ;
      close (fd);
    }
    {
      SCOPED_TRACE ("full file system");
      expect_failed_save (path, ENOSPC);
    }
    unlink (dir.file ("filler").c_str ());
    ASSERT_EQ (mount (nullptr, dir.path ().c_str (), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    {
      SCOPED_TRACE ("read-only file system");
      expect_failed_save (path, EROFS);
    }
  });
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << status;
}

TEST (ConfigWriter, KeepsPermissionsAndFollowsLinks)
{
  TempDir dir;
  ASSERT_EQ (mkdir (dir.file ("real").c_str (), 0755), 0);
  std::string target = dir.write ("real/target.conf", "[S]\nk=1\n");
  ASSERT_EQ (chmod (target.c_str (), 0640), 0);
  ASSERT_EQ (symlink ("real/target.conf", dir.file ("link.conf").c_str ()), 0);
  ASSERT_EQ (symlink (dir.file ("link.conf").c_str (), dir.file ("link2.conf").c_str ()), 0);

  ConfigPtr config (yx_config_new (dir.file ("link2.conf").c_str ()));
  yx_config_set_int (config.get (), "S/k", 2);
  ASSERT_TRUE (yx_config_save (config.get (), FALSE));
  EXPECT_EQ (read_file (target), "[S]\nk=2\n");
  struct stat st;
  ASSERT_EQ (lstat (dir.file ("link.conf").c_str (), &st), 0);
  EXPECT_TRUE (S_ISLNK (st.st_mode));
  ASSERT_EQ (stat (target.c_str (), &st), 0);
  EXPECT_EQ (st.st_mode & 07777, 0640u);
  EXPECT_EQ (config->mtime, st.st_mtime);
  EXPECT_EQ (list_dir (dir.file ("real")), std::set<std::string>{"target.conf"});

  /* A link to a file not made yet makes the file. */
  ASSERT_EQ (symlink ("real/new.conf", dir.file ("dangling.conf").c_str ()), 0);
  config.reset (yx_config_new (dir.file ("dangling.conf").c_str ()));
  yx_config_set_int (config.get (), "k", 1);
  ASSERT_TRUE (yx_config_save (config.get (), FALSE));
  EXPECT_EQ (read_file (dir.file ("real/new.conf")), "k=1\n\n");
}

enum class Who { ROOT, NOBODY };

struct LinkCase {
  const char *name;
  struct Link {
    const char *path;   /* below the scratch tree */
    const char *target; /* below the scratch tree, taken as an absolute path */
    Who owner;
  };
  std::vector<Link> links;
  const char *save; /* the path saved, below the scratch tree */
  Who saver;
  const char *written;    /* the file the save writes, below the scratch tree */
  const char *refused_at; /* the link a refused save names, or NULL when followed */
};

void
PrintTo (const LinkCase &c, std::ostream *os)
{
  *os << c.name;
}

class ConfigWriterLinks : public ::testing::TestWithParam<LinkCase> {};

/* A link is followed only where the kernel's rule for links in shared
 * directories follows it: its owner follows it, and anyone follows one
 * outside a sticky world-writable directory or one that belongs to the
 * directory's owner. Run as root with the user nobody in a scratch tree:
 *   private/  root, 0700, holding target.conf
 *   mine/     nobody, 0755, holding nobody's target.conf
 *   sticky/   root, 1777
 *   shared/   nobody, 1777 */
TEST_P (ConfigWriterLinks, FollowsOnlyWhereTheKernelWould)
{
  const auto &c = GetParam ();
  TempDir dir;
  const std::string root = dir.path ();
  const std::string before = "[S]\nk=1\n";
  ASSERT_EQ (chmod (root.c_str (), 0755), 0);
  struct {
    const char *name;
    mode_t mode;
    uid_t owner;
  } dirs[] = {{"private", 0700, 0}, {"mine", 0755, kNobody}, {"sticky", 01777, 0}, {"shared", 01777, kNobody}};
  for (const auto &d : dirs)
    {
      std::string path = root + "/" + d.name;
      ASSERT_EQ (mkdir (path.c_str (), d.mode), 0);
      ASSERT_EQ (chmod (path.c_str (), d.mode), 0);
      ASSERT_EQ (chown (path.c_str (), d.owner, d.owner), 0);
    }
  dir.write ("private/target.conf", before);
  ASSERT_EQ (chown (dir.write ("mine/target.conf", before).c_str (), kNobody, kNobody), 0);
  for (const auto &link : c.links)
    {
      std::string path = root + "/" + link.path, target = root + "/" + link.target;
      uid_t owner = link.owner == Who::NOBODY ? kNobody : 0;
      ASSERT_EQ (symlink (target.c_str (), path.c_str ()), 0);
      ASSERT_EQ (lchown (path.c_str (), owner, owner), 0);
    }
  const std::string written = root + "/" + c.written;
  const bool existed = g_file_test (written.c_str (), G_FILE_TEST_EXISTS);
  stw::GUniquePtr<char> written_dir (g_path_get_dirname (written.c_str ()));
  const auto names = list_dir (written_dir.get ());

  int status = stw::test::run_in_child ([&] {
    if (c.saver == Who::NOBODY)
      become_nobody ();
    std::string path = root + "/" + c.save;
    ConfigPtr config (yx_config_new (path.c_str ()));
    yx_config_set_int (config.get (), "S/k", 2);
    LogCapture log;
    bool saved = yx_config_save (config.get (), FALSE);
    EXPECT_EQ (saved, c.refused_at == nullptr);
    if (c.refused_at)
      expect_one_warning (log, path, "symbolic link " + root + "/" + c.refused_at + " ");
    else
      EXPECT_TRUE (log.messages ().empty ());
  });
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << status;

  if (c.refused_at)
    {
      EXPECT_EQ (list_dir (written_dir.get ()), names); /* nothing made, nothing left */
      if (existed)
        {
          EXPECT_EQ (read_file (written), before);
        }
    }
  else
    EXPECT_EQ (read_file (written), "[S]\nk=2\n");
  for (const auto &link : c.links)
    {
      struct stat st;
      ASSERT_EQ (lstat ((root + "/" + link.path).c_str (), &st), 0);
      EXPECT_TRUE (S_ISLNK (st.st_mode)) << link.path;
    }
}

/* A table, laid out by hand: a case's fields in groups, as they read. */
/* clang-format off */
const LinkCase link_cases[] = {
  {"OwnLinkInStickyDirectory", {{"sticky/l.conf", "mine/target.conf", Who::NOBODY}},
   "sticky/l.conf", Who::NOBODY, "mine/target.conf", nullptr},
  {"OtherUsersLinkInStickyDirectory", {{"sticky/l.conf", "private/target.conf", Who::NOBODY}},
   "sticky/l.conf", Who::ROOT, "private/target.conf", "sticky/l.conf"},
  {"OtherUsersDanglingLinkInStickyDirectory", {{"sticky/l.conf", "private/new.conf", Who::NOBODY}},
   "sticky/l.conf", Who::ROOT, "private/new.conf", "sticky/l.conf"},
  {"OtherUsersLinkInRootOnlyDirectory", {{"private/l.conf", "private/target.conf", Who::NOBODY}},
   "private/l.conf", Who::ROOT, "private/target.conf", nullptr},
  {"LinkOfTheStickyDirectorysOwner", {{"shared/l.conf", "private/target.conf", Who::NOBODY}},
   "shared/l.conf", Who::ROOT, "private/target.conf", nullptr},
  {"OtherUsersLinkToADirectoryOnTheWay", {{"sticky/d", "private", Who::NOBODY}},
   "sticky/d/target.conf", Who::ROOT, "private/target.conf", "sticky/d"},
  {"OtherUsersLinkFurtherDownAChain",
   {{"private/l.conf", "sticky/l2.conf", Who::ROOT}, {"sticky/l2.conf", "private/target.conf", Who::NOBODY}},
   "private/l.conf", Who::ROOT, "private/target.conf", "sticky/l2.conf"},
};
/* clang-format on */

INSTANTIATE_TEST_SUITE_P (Cases, ConfigWriterLinks, ::testing::ValuesIn (link_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

/* The temporary file's name must fit NAME_MAX also for the longest names. */
TEST (ConfigWriter, SavesUnderNamesOfUpTo255Bytes)
{
  TempDir dir;
  std::set<std::string> names;
  for (size_t length : {247, 248, 255})
    for (char letter : {'o', 'n'}) /* an old file, a new one */
      {
        std::string name = std::string (length - 5, letter) + ".conf";
        SCOPED_TRACE (name.size ());
        std::string path = dir.file (name);
        if (letter == 'o')
          write_file (path, "[S]\nk=1\n");
        ConfigPtr config (yx_config_new (path.c_str ()));
        yx_config_set_int (config.get (), "S/k", 2);
        LogCapture log;
        EXPECT_TRUE (yx_config_save (config.get (), FALSE));
        EXPECT_EQ (read_file (path), "[S]\nk=2\n");
        names.insert (name);
        EXPECT_EQ (list_dir (dir.path ()), names);
      }
}

/* A file its user may write in a directory that user may not: run as
 * nobody (or the user running the tests) on such a file. */
TEST (ConfigWriter, WritesInPlaceWhereNoTemporaryFileCanBeMade)
{
  TempDir dir;
  const std::string locked = dir.file ("locked");
  ASSERT_EQ (mkdir (locked.c_str (), 0755), 0);
  const std::string path = locked + "/user.conf";
  write_file (path, "[S]\nk=" + std::string (300, 'x') + "\n# tail\n");
  ASSERT_EQ (chown (path.c_str (), kNobody, kNobody), 0);
  ASSERT_EQ (chmod (locked.c_str (), 0555), 0);
  ASSERT_EQ (chmod (dir.path ().c_str (), 0755), 0);

  int status = stw::test::run_in_child ([&] {
    become_nobody ();
    struct stat before;
    ASSERT_EQ (stat (path.c_str (), &before), 0);
    for (const std::string &value : {std::string ("2"), std::string (600, 'y')}) /* shorter, then longer */
      {
        SCOPED_TRACE (value.size ());
        ConfigPtr config (yx_config_new (path.c_str ()));
        yx_config_set_string (config.get (), "S/k", value.c_str ());
        LogCapture log;
        EXPECT_TRUE (yx_config_save (config.get (), FALSE));
        EXPECT_TRUE (log.messages ().empty ());
        EXPECT_EQ (read_file (path), "[S]\nk=" + value + "\n# tail\n");
        EXPECT_FALSE (config->dirty);
        EXPECT_EQ (config->mtime, file_mtime_of (path));
        struct stat after;
        ASSERT_EQ (stat (path.c_str (), &after), 0);
        EXPECT_EQ (after.st_ino, before.st_ino); /* the same file, not a new one */
        EXPECT_EQ (after.st_mode, before.st_mode);
        EXPECT_EQ (list_dir (locked), std::set<std::string>{"user.conf"});
      }

    /* A file that is not there cannot be made there. */
    std::string missing = locked + "/missing.conf";
    ConfigPtr config (yx_config_new (missing.c_str ()));
    yx_config_set_int (config.get (), "S/k", 1);
    LogCapture log;
    errno = 0;
    EXPECT_FALSE (yx_config_save (config.get (), FALSE));
    EXPECT_EQ (errno, EACCES);
    EXPECT_TRUE (log.messages ().empty ());
    EXPECT_EQ (list_dir (locked), std::set<std::string>{"user.conf"});
  });
  ASSERT_EQ (chmod (locked.c_str (), 0755), 0);
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << status;
}

struct RefusalCase {
  const char *name;
  /* Makes the file in dir and gives its path. */
  std::function<std::string (const TempDir &dir)> make;
  const char *says;
  int error;
};

/* A save that the store's own rules refuse says why, and names the file.
 * Run as nobody, so that a file mode can keep a file unread. */
TEST (ConfigWriter, WarningSaysWhySaveDidNotHappen)
{
  std::string many;
  for (int i = 0; i < 5002; i++)
    many += "k" + std::to_string (i) + "=v\n";
  const RefusalCase cases[] = {
    {"file that cannot be read",
     [] (const TempDir &d) {
       std::string path = d.write ("unreadable.conf", "[S]\nk=1\n");
       chmod (path.c_str (), 0200);
       return path;
     },
     "it could not be read (Permission denied)", EACCES},
    {"FIFO",
     [] (const TempDir &d) {
       mkfifo (d.file ("fifo").c_str (), 0600);
       return d.file ("fifo");
     },
     "it is not a regular file", EINVAL},
    {"link to a device",
     [] (const TempDir &d) {
       symlink ("/dev/null", d.file ("null.conf").c_str ());
       return d.file ("null.conf");
     },
     "it is not a regular file", EINVAL},
    {"read that fails halfway", [] (const TempDir &) { return std::string ("/proc/self/mem"); },
     "reading it failed before its end (Input/output error)", EIO},
    {"more lines than the reader takes", [&many] (const TempDir &d) { return d.write ("many.conf", many); },
     "more than the 5001 lines the reader takes", EINVAL},
    {"line longer than the reader takes",
     [] (const TempDir &d) { return d.write ("long.conf", "[S]\nk=" + std::string (3000, 'x') + "\n"); },
     "its line 2 is longer than the 2047 bytes the reader takes", EINVAL},
    {"NUL byte", [] (const TempDir &d) { return d.write ("nul.conf", std::string ("[S]\nk=1\nname=ab\0cd\n", 19)); },
     "its line 3 holds a NUL byte", EINVAL},
  };

  TempDir dir;
  ASSERT_EQ (chmod (dir.path ().c_str (), 0777), 0);
  int status = stw::test::run_in_child ([&] {
    become_nobody ();
    for (const auto &c : cases)
      {
        SCOPED_TRACE (c.name);
        std::string path = c.make (dir);
        ConfigPtr config (yx_config_new (path.c_str ()));
        yx_config_set_int (config.get (), "S/k", 2);
        LogCapture log;
        errno = 0;
        EXPECT_FALSE (yx_config_save (config.get (), FALSE));
        EXPECT_EQ (errno, c.error) << g_strerror (errno);
        expect_one_warning (log, path, c.says);
      }
  });
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << status;
}

/* ---- What a save keeps, and the road it takes ---- */

/* What root sees of one directory entry. */
struct EntryState {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  nlink_t nlink = 0;
  ino_t ino = 0;
  std::string acl;    /* getfacl */
  std::string xattrs; /* getfattr, every name space */
  std::string bytes;  /* of a regular file */
};

EntryState
entry_state (const std::string &path)
{
  EntryState s;
  struct stat st;
  EXPECT_EQ (lstat (path.c_str (), &st), 0) << path;
  s.mode = st.st_mode;
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  s.nlink = st.st_nlink;
  s.ino = st.st_ino;
  auto acl = run_command ({"getfacl", "-pn", path});
  EXPECT_EQ (acl.status, 0) << acl.err;
  s.acl = acl.out;
  auto xattrs = run_command ({"getfattr", "-h", "-d", "-m", "-", "-e", "hex", "--absolute-names", path});
  EXPECT_EQ (xattrs.status, 0) << xattrs.err;
  s.xattrs = xattrs.out;
  if (S_ISREG (st.st_mode))
    s.bytes = read_file (path);
  return s;
}

/* Every entry of a directory by name; none when it is missing. */
std::map<std::string, EntryState>
directory_state (const std::string &dir)
{
  std::map<std::string, EntryState> entries;
  if (DIR *d = opendir (dir.c_str ()))
    {
      while (struct dirent *e = readdir (d))
        if (strcmp (e->d_name, ".") != 0 && strcmp (e->d_name, "..") != 0)
          entries[e->d_name] = entry_state (dir + "/" + e->d_name);
      closedir (d);
    }
  return entries;
}

std::vector<std::string>
names_of (const std::map<std::string, EntryState> &entries)
{
  std::vector<std::string> names;
  for (const auto &[name, state] : entries)
    names.push_back (name);
  return names;
}

/* A file of text with this mode and owner, made by root. */
std::string
make_file (const std::string &path, const std::string &text, mode_t mode, uid_t uid, gid_t gid)
{
  write_file (path, text);
  EXPECT_EQ (chown (path.c_str (), uid, gid), 0);
  EXPECT_EQ (chmod (path.c_str (), mode), 0);
  return path;
}

void
run_ok (const std::vector<std::string> &argv)
{
  auto r = run_command (argv);
  EXPECT_EQ (r.status, 0) << argv[0] << ": " << r.err;
}

enum class Road {
  REPLACED, /* a new file under the name */
  IN_PLACE, /* the same file, written over */
  NONE,     /* the save failed and touched nothing */
};

struct KeepCase {
  const char *name;
  /* Makes, as root, what the save meets below dir, for a saver of this uid
   * and primary group, and gives the path saved. */
  std::function<std::string (const std::string &dir, uid_t uid, gid_t gid)> make;
  /* S/k is set to it; nullopt: a forced save with no edit. */
  std::optional<std::string> value;
  std::string text_after; /* of a save that succeeds */
  int error;              /* 0: the save succeeds; else its errno */
  const char *warns;      /* the warning of a refusal; NULL: none */
  Road by_root, by_nobody;
  const char *tmpfs = nullptr; /* options of a private tmpfs for dir */
  rlim_t file_size_limit = RLIM_INFINITY;
};

const std::string kText = "# settings\n[S]\nk=1\npassword=SECRET\n";
const std::string kEdited = "# settings\n[S]\nk=2\npassword=SECRET\n";
const char kNulBytes[] = "[S]\nname=ab\0cd\nopaque\0tail\n# comment\0hidden\n";
const std::string kNulText (kNulBytes, sizeof kNulBytes - 1);
const std::string kLongLast = "[S]\nk=1\n# " + std::string (2045, 'x'); /* 2047 bytes, no newline */
const std::string kRepeated = "[S]\nk=1\ninode_ratio=4096\ninode_ratio=8192\n  k=\\t3\r\n";

/* 3646 bytes, as a file of settings that fills a small disk. */
std::string
many_keys ()
{
  std::string text = "[S]\nk=1\n";
  for (int i = 0; text.size () < 3646; i++)
    text += "key" + std::to_string (i) + "=" + std::string (50, 'a' + i % 26) + "\n";
  text.resize (3645);
  return text + "\n";
}

/* Fills the file system of dir until it has no room left. */
void
fill_up (const std::string &dir)
{
  int fd = open ((dir + "/filler").c_str (), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE (fd, 0);
  char block[1024] = {};
  while (write (fd, block, sizeof block) > 0)
    ;
  while (write (fd, block, 1) > 0)
    ;
  close (fd);
}

/* A table, laid out by hand: a case's fields in groups, as they read. */
/* clang-format off */
const KeepCase keep_cases[] = {
  {"OwnerOnlyFile",
   [] (const std::string &d, uid_t uid, gid_t gid) { return make_file (d + "/s.conf", kText, 0600, uid, gid); },
   "2", kEdited, 0, nullptr, Road::REPLACED, Road::REPLACED},
  {"AclEntries",
   [] (const std::string &d, uid_t uid, gid_t) {
     std::string path = make_file (d + "/acl.conf", kText, 0640, uid, kUsers);
     run_ok ({"setfacl", "-m", "u:" + std::to_string (kBob) + ":rw-", path});
     return path;
   },
   "2", kEdited, 0, nullptr, Road::REPLACED, Road::REPLACED},
  /* nobody may not give a new file another owner. */
  {"GroupMemberWhoIsNotTheOwner",
   [] (const std::string &d, uid_t, gid_t) { return make_file (d + "/g.conf", kText, 0664, kAlice, kUsers); },
   "2", kEdited, 0, nullptr, Road::REPLACED, Road::IN_PLACE},
  {"HardLink",
   [] (const std::string &d, uid_t uid, gid_t gid) {
     std::string path = make_file (d + "/h.conf", kText, 0644, uid, gid);
     EXPECT_EQ (link (path.c_str (), (d + "/other-name.conf").c_str ()), 0);
     return path;
   },
   "2", kEdited, 0, nullptr, Road::IN_PLACE, Road::IN_PLACE},
  {"UserAttribute",
   [] (const std::string &d, uid_t uid, gid_t gid) {
     std::string path = make_file (d + "/x.conf", kText, 0644, uid, gid);
     run_ok ({"setfattr", "-n", "user.note", "-v", "kept", path});
     return path;
   },
   "2", kEdited, 0, nullptr, Road::REPLACED, Road::REPLACED},
  /* Only root may set security and trusted attributes (nobody sees the
   * security one and cannot give it to a new file). */
  {"SecurityAndTrustedAttributes",
   [] (const std::string &d, uid_t uid, gid_t gid) {
     std::string path = make_file (d + "/x.conf", kText, 0644, uid, gid);
     run_ok ({"setfattr", "-n", "security.note", "-v", "label", path});
     if (uid == 0)
       run_ok ({"setfattr", "-n", "trusted.note", "-v", "root only", path});
     return path;
   },
   "2", kEdited, 0, nullptr, Road::REPLACED, Road::IN_PLACE},
  /* The other name makes the save write in place; the disk has no room for
   * the longer text. */
  {"InPlaceOnAFullDisk",
   [] (const std::string &d, uid_t uid, gid_t gid) {
     std::string path = make_file (d + "/full.conf", many_keys (), 0644, uid, gid);
     EXPECT_EQ (link (path.c_str (), (d + "/other-name.conf").c_str ()), 0);
     fill_up (d);
     return path;
   },
   std::string (1501, 'x'), "", ENOSPC, nullptr, Road::NONE, Road::NONE, "size=64k,mode=0755"},
  {"NulBytes",
   [] (const std::string &d, uid_t uid, gid_t gid) { return make_file (d + "/nul.conf", kNulText, 0644, uid, gid); },
   std::nullopt, "", EINVAL, "its line 2 holds a NUL byte", Road::NONE, Road::NONE},
  {"LastLineOfFullLengthWithoutNewline",
   [] (const std::string &d, uid_t uid, gid_t gid) { return make_file (d + "/l.conf", kLongLast, 0644, uid, gid); },
   "2", "[S]\nk=2\n# " + std::string (2045, 'x'), 0, nullptr, Road::REPLACED, Road::REPLACED},
  {"RepeatedKeys",
   [] (const std::string &d, uid_t uid, gid_t gid) { return make_file (d + "/r.conf", kRepeated, 0644, uid, gid); },
   "2", "[S]\nk=2\ninode_ratio=4096\ninode_ratio=8192\n  k=\\t3\r\n", 0, nullptr, Road::REPLACED, Road::REPLACED},
  {"RepeatedKeysForcedSave",
   [] (const std::string &d, uid_t uid, gid_t gid) { return make_file (d + "/r.conf", kRepeated, 0644, uid, gid); },
   std::nullopt, kRepeated, 0, nullptr, Road::REPLACED, Road::REPLACED},
  /* The quiet failures: the system says no, errno says why. */
  {"MissingDirectory", [] (const std::string &d, uid_t, gid_t) { return d + "/no/such.conf"; },
   "2", "", ENOENT, nullptr, Road::NONE, Road::NONE},
  {"FailedWrite",
   [] (const std::string &d, uid_t uid, gid_t gid) { return make_file (d + "/w.conf", kText, 0644, uid, gid); },
   "2", "", EFBIG, nullptr, Road::NONE, Road::NONE, nullptr, 16},
  {"Directory",
   [] (const std::string &d, uid_t uid, gid_t gid) {
     std::string path = d + "/sub.conf";
     EXPECT_EQ (mkdir (path.c_str (), 0755), 0);
     EXPECT_EQ (chown (path.c_str (), uid, gid), 0);
     return path;
   },
   std::nullopt, "", EISDIR, nullptr, Road::NONE, Road::NONE},
};
/* clang-format on */

void
PrintTo (const KeepCase &c, std::ostream *os)
{
  *os << c.name;
}

class ConfigSaveKeeps : public ::testing::TestWithParam<std::tuple<KeepCase, Who>> {};

/* Compares every entry of the directory, as root sees it, before and after
 * a save by root or by nobody: mode, owner, group, link count, ACL,
 * extended attributes and bytes. Only the saved file's bytes may change,
 * and its inode only where the save replaced it. */
TEST_P (ConfigSaveKeeps, WhatTheFileIs)
{
  const auto &[c, saver] = GetParam ();
  const uid_t uid = saver == Who::ROOT ? 0 : kNobody;
  const Road road = saver == Who::ROOT ? c.by_root : c.by_nobody;
  TempDir tmp;
  ASSERT_EQ (chmod (tmp.path ().c_str (), 0755), 0);
  const std::string dir = tmp.path () + "/d";
  ASSERT_EQ (mkdir (dir.c_str (), 0755), 0);

  expect_child_passed (stw::test::run_in_child ([&] {
    if (c.tmpfs)
      mount_tmpfs (dir, c.tmpfs);
    /* The saver's own directory: where it may make a file, it does. */
    ASSERT_EQ (chown (dir.c_str (), uid, uid), 0);
    const std::string path = c.make (dir, uid, uid);
    stw::GUniquePtr<char> parent (g_path_get_dirname (path.c_str ()));
    stw::GUniquePtr<char> name (g_path_get_basename (path.c_str ()));
    const auto before = directory_state (parent.get ());
    const bool existed = before.count (name.get ()) > 0;
    const ino_t saved_ino = existed ? before.at (name.get ()).ino : 0;

    expect_child_passed (stw::test::run_in_child ([&] {
      if (saver == Who::NOBODY)
        become_nobody ();
      if (c.file_size_limit != RLIM_INFINITY)
        {
          signal (SIGXFSZ, SIG_IGN);
          struct rlimit limit = {c.file_size_limit, c.file_size_limit};
          ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &limit), 0);
        }
      /* The old mode holds whatever the saver's umask. */
      umask (077);
      ConfigPtr config (yx_config_new (path.c_str ()));
      if (c.value)
        yx_config_set_string (config.get (), "S/k", c.value->c_str ());
      const bool was_dirty = config->dirty;
      LogCapture log;
      errno = 0;
      const bool saved = yx_config_save (config.get (), !c.value);
      const int error = errno;
      EXPECT_EQ (saved, c.error == 0);
      if (!saved)
        {
          EXPECT_EQ (error, c.error) << g_strerror (error);
        }
      EXPECT_EQ (config->dirty, saved ? false : was_dirty);
      if (c.warns)
        expect_one_warning (log, path, c.warns);
      else
        EXPECT_TRUE (log.messages ().empty ()) << log.messages ()[0].message;
    }));

    const auto after = directory_state (parent.get ());
    ASSERT_EQ (names_of (after), names_of (before)); /* nothing made, nothing left behind */
    for (const auto &[entry, was] : before)
      {
        SCOPED_TRACE (entry);
        const EntryState &now = after.at (entry);
        const bool saved_file = existed && was.ino == saved_ino; /* the file, by any of its names */
        EXPECT_EQ (now.mode, was.mode);
        EXPECT_EQ (now.uid, was.uid);
        EXPECT_EQ (now.gid, was.gid);
        EXPECT_EQ (now.nlink, was.nlink);
        EXPECT_EQ (now.acl, was.acl);
        EXPECT_EQ (now.xattrs, was.xattrs);
        EXPECT_EQ (now.bytes, saved_file && road != Road::NONE ? c.text_after : was.bytes);
        if (saved_file && road == Road::REPLACED)
          EXPECT_NE (now.ino, was.ino);
        else
          EXPECT_EQ (now.ino, was.ino);
      }
  }));
}

INSTANTIATE_TEST_SUITE_P (Cases, ConfigSaveKeeps,
                          ::testing::Combine (::testing::ValuesIn (keep_cases),
                                              ::testing::Values (Who::ROOT, Who::NOBODY)),
                          [] (const auto &info) {
                            return std::string (std::get<0> (info.param).name)
                                   + (std::get<1> (info.param) == Who::ROOT ? "_ByRoot" : "_ByNobody");
                          });

/* A file the save makes is made as any new file there: its mode from the
 * umask, its ACL from the directory's default one. */
TEST (ConfigSave, NewFileIsMadeAsAnyNewFileThere)
{
  TempDir tmp;
  ASSERT_EQ (chmod (tmp.path ().c_str (), 0777), 0);
  for (const char *dir_acl : {"", "d:u:4243:rw,d:g::r"})
    for (Who saver : {Who::ROOT, Who::NOBODY})
      {
        SCOPED_TRACE (std::string (dir_acl) + (saver == Who::ROOT ? " by root" : " by nobody"));
        const std::string dir = tmp.path () + "/d";
        ASSERT_EQ (mkdir (dir.c_str (), 0777), 0);
        ASSERT_EQ (chmod (dir.c_str (), 0777), 0);
        if (*dir_acl)
          run_ok ({"setfacl", "-m", dir_acl, dir});
        expect_child_passed (stw::test::run_in_child ([&] {
          if (saver == Who::NOBODY)
            become_nobody ();
          umask (027);
          ConfigPtr config (yx_config_new ((dir + "/new.conf").c_str ()));
          yx_config_set_int (config.get (), "S/k", 1);
          LogCapture log;
          ASSERT_TRUE (yx_config_save (config.get (), FALSE));
          EXPECT_TRUE (log.messages ().empty ());
          int fd = open ((dir + "/plain").c_str (), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
          ASSERT_GE (fd, 0);
          close (fd);
        }));
        EntryState made = entry_state (dir + "/new.conf"), plain = entry_state (dir + "/plain");
        EXPECT_EQ (made.bytes, "[S]\nk=1\n");
        EXPECT_EQ (made.mode, plain.mode);
        EXPECT_EQ (made.uid, plain.uid);
        EXPECT_EQ (made.gid, plain.gid);
        EXPECT_EQ (made.acl.substr (made.acl.find ('\n')), plain.acl.substr (plain.acl.find ('\n')));
        EXPECT_EQ (run_command ({"rm", "-r", dir}).status, 0);
      }
}

/* Another user who watches the directory and opens every file the moment
 * it appears never gets the new text of a file only its owner may read:
 * the temporary file is never readable by more than the old file. */
TEST (ConfigSave, NoOneElseOpensTheNewTextOfAnOwnerOnlyFile)
{
  constexpr int kSaves = 3000;
  TempDir tmp;
  ASSERT_EQ (chmod (tmp.path ().c_str (), 0755), 0);
  const std::string path = make_file (tmp.file ("secret.conf"), "[S]\npassword=SECRET-0\n", 0600, 0, 0);
  int ready[2], stop[2], report[2];
  ASSERT_EQ (pipe2 (ready, O_CLOEXEC), 0);
  ASSERT_EQ (pipe2 (stop, O_CLOEXEC), 0);
  ASSERT_EQ (pipe2 (report, O_CLOEXEC), 0);

  struct Counts {
    long events = 0, opened = 0, leaked = 0;
  };
  fflush (nullptr);
  pid_t watcher = fork ();
  ASSERT_GE (watcher, 0);
  if (watcher == 0)
    {
      become_nobody ();
      int in = inotify_init1 (IN_CLOEXEC);
      if (in < 0 || inotify_add_watch (in, tmp.path ().c_str (), IN_CREATE | IN_MOVED_TO | IN_MODIFY) < 0)
        child_cannot ("watch the directory");
      (void) !write (ready[1], "r", 1);
      Counts counts;
      std::vector<int> open_files;
      /* What each file opened holds once the save is over. */
      auto read_opened = [&] {
        for (int fd : open_files)
          {
            char buf[256];
            ssize_t n = pread (fd, buf, sizeof buf - 1, 0);
            if (n > 0 && memmem (buf, static_cast<size_t> (n), "SECRET-", 7))
              counts.leaked++;
            close (fd);
          }
        open_files.clear ();
      };
      alignas (struct inotify_event) char events[64 * 1024];
      /* Once told to stop, only what is left to read. */
      for (bool stopping = false;;)
        {
          struct pollfd fds[2] = {{in, POLLIN, 0}, {stop[0], POLLIN, 0}};
          int ready_fds = poll (fds, stopping ? 1 : 2, stopping ? 0 : -1);
          if (ready_fds <= 0 && stopping)
            break;
          stopping = stopping || (fds[1].revents & POLLIN);
          if (!(fds[0].revents & POLLIN))
            continue;
          ssize_t n = read (in, events, sizeof events);
          for (ssize_t at = 0; at < n;)
            {
              auto *e = reinterpret_cast<struct inotify_event *> (events + at);
              at += static_cast<ssize_t> (sizeof *e + e->len);
              counts.events++;
              if (e->len == 0)
                continue;
              int fd = open ((tmp.path () + "/" + e->name).c_str (), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
              if (fd >= 0)
                {
                  counts.opened++;
                  open_files.push_back (fd);
                }
              if (e->mask & IN_MOVED_TO)
                read_opened ();
            }
        }
      read_opened ();
      (void) !write (report[1], &counts, sizeof counts);
      _exit (0);
    }

  char byte;
  ASSERT_EQ (read (ready[0], &byte, 1), 1);
  for (int i = 1; i <= kSaves; i++)
    {
      ConfigPtr config (yx_config_new (path.c_str ()));
      yx_config_set_string (config.get (), "S/password", ("SECRET-" + std::to_string (i)).c_str ());
      ASSERT_TRUE (yx_config_save (config.get (), FALSE));
    }
  ASSERT_EQ (write (stop[1], "s", 1), 1);
  Counts counts;
  EXPECT_EQ (read (report[0], &counts, sizeof counts), static_cast<ssize_t> (sizeof counts));
  EXPECT_TRUE (stw::test::exited_with (stw::test::wait_child (watcher), 0));
  for (int fd : {ready[0], ready[1], stop[0], stop[1], report[0], report[1]})
    close (fd);

  std::printf ("%d saves; the watcher saw %ld events, opened %ld files, read the new text %ld times\n", kSaves,
               counts.events, counts.opened, counts.leaked);
  /* Each save makes its temporary file and renames it. */
  EXPECT_GE (counts.events, 2 * kSaves);
  EXPECT_EQ (counts.leaked, 0);
  EXPECT_EQ (read_file (path), "[S]\npassword=SECRET-" + std::to_string (kSaves) + "\n");
}

} // namespace
