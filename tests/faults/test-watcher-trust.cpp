/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What a root watcher takes from files: its configuration and its driver
 * only when no other user can have written or swapped them. The installed
 * watcher runs as root and reads its own configuration path, laid over the
 * system directory in a private mount namespace (testtools/odd-parent
 * --overlay), so nothing of the machine's changes; files and directories
 * are chowned and chmodded as each case needs. A watcher run as another
 * user keeps the rules of old. On the same scene, the installed watcher
 * keeps the real budget for a failing driver wait, which the test builds
 * shorten. */
#include "support/watcher-process.h"

#include "support/test-support.h"
#include "support/virtual-tokens.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace stw::test {
namespace {

// Runs the installed watcher over files whose owner, mode or type each case has altered, and
// judges it by its output and its log. A Scene creates the directories, a case's setup changes
// them, and the parameterised test lays Scene::upper over the system configuration directory
// before it starts the watcher. A token is then inserted, the watcher is ended with SIGTERM, and
// the expected lines are searched for in order in its records. Setup has to be complete before the
// watcher starts. A separate test starts a watcher as uid 65534 on a configuration that user owns.
constexpr uid_t kOtherUser = 65534; /* nobody */

const std::string kSysconfDir = STW_SYSCONFDIR;
const std::string kConfigDir = kSysconfDir + "/dorvex";
const std::string kConfig = kConfigDir + "/securitytokens.conf";
const std::string kAutomatic = "security tokens driver is set to '<automatic>'";
const std::string kNotStarted = "security token monitor could not be completely started";

/* The directories of one case: the watcher's own, the overlay that holds
 * the configuration directory as the watcher sees it, and a directory of
 * drivers. */
struct Scene {
  VirtualTokens tokens{1};
  TempDir dir;
  TempDir overlay;
  // Members are initialised in the order they are declared, so overlay and dir must stay above the
  // paths built from them.
  std::string upper = overlay.file ("upper");
  std::string config_dir = upper + "/dorvex";
  std::string config = config_dir + "/securitytokens.conf";
  std::string drivers = dir.file ("drivers");
  std::string driver = drivers + "/libvirtual.so";

  Scene ()
  {
    // Parents come before their children in this list, since mkdir creates one level only.
    for (const std::string &d : {upper, config_dir, overlay.file ("work"), drivers})
      EXPECT_EQ (mkdir (d.c_str (), 0755), 0) << d << ": " << strerror (errno);
    // mkdir is subject to the umask and chmod is not, so the mode is 0755 whatever umask the test
    // inherits.
    chmod (upper.c_str (), 0755);
    // The cases chown and chmod this copy, so the built module keeps its owner and mode.
    std::filesystem::copy_file (VirtualTokens::module_path (), driver);
    // copy_file carries the permission bits over; a module built group-writable would otherwise be
    // refused even in the SafeFiles case.
    chmod (driver.c_str (), 0755);
  }

  /* The driver copied into dir/relative (made, root's, 0755, as far down
   * as needed) and configured. */
  void driver_in (const std::string &relative)
  {
    std::filesystem::create_directories (dir.file (relative));
    std::string at = dir.path ();
    for (const auto &part : std::filesystem::path (relative))
      chmod ((at += "/" + part.string ()).c_str (), 0755);
    driver = dir.file (relative) + "/libvirtual.so";
    std::filesystem::copy_file (VirtualTokens::module_path (), driver);
    chmod (driver.c_str (), 0755);
    write_config ();
  }

  // Resets the mode to 0644, so a case that wants other bits must call mode after this.
  void write_config (const std::string &path, const std::string &driver_path) const
  {
    write_file (path, driver_config (driver_path));
    chmod (path.c_str (), 0644);
  }
  void write_config () const { write_config (config, driver); }
};

void
own (const std::string &path, uid_t uid)
{
  // lchown changes a link itself rather than its target. The uid serves as the group id too.
  ASSERT_EQ (lchown (path.c_str (), uid, uid), 0) << path << ": " << strerror (errno);
}

void
mode (const std::string &path, mode_t mode)
{
  ASSERT_EQ (chmod (path.c_str (), mode), 0) << path << ": " << strerror (errno);
}

enum class Swap { nothing, driver, configuration };

struct TrustCase {
  const char *name;
  void (*setup) (Scene &);
  /* In this order, among others; "{driver}" is the case's driver,
   * "{drivers}" its directory, "{dir}" Scene::dir, "{elsewhere}"
   * Scene::dir/elsewhere. */
  std::vector<ExpectedLine> lines;
  bool reports_events;
  Swap swapped_after_check = Swap::nothing; /* replaced between its check and its use */
  bool drivers_on_fuse = false;             /* {dir}/fuse is the drivers' directory through FUSE */
};

// GoogleTest finds this by argument lookup and prints the case name in place of the raw bytes of
// the struct.
void
PrintTo (const TrustCase &c, std::ostream *os)
{
  *os << c.name;
}

std::string
not_used (const std::string &why)
{
  // Names the system path, not Scene::config: the watcher sees the scene's file through the
  // overlay, at its usual place.
  return "configuration file '" + kConfig + "' is not used: " + why;
}

std::vector<ExpectedLine>
driver_refused (const std::string &why)
{
  return {monitor ("security token driver '{driver}' is not loaded: " + why), monitor (kNotStarted),
          entry ("security token driver '{driver}' is not trusted: " + why)};
}

/* A configuration that is not used leaves the defaults: no driver is
 * configured, and none is found. */
std::vector<ExpectedLine>
config_refused (const std::string &why)
{
  return {entry (not_used (why)), entry (kAutomatic), entry ("no suitable security token driver could be found")};
}

const TrustCase kTrustCases[] = {
  {"SafeFiles",
   [] (Scene &s) { s.write_config (); },
   {entry ("security tokens driver is set to '{driver}'"), monitor ("security token monitor started")},
   true},

  {"ConfigurationOwnedByAnotherUser",
   [] (Scene &s) {
     s.write_config ();
     own (s.config, kOtherUser);
   },
   config_refused ("it is owned by uid 65534, not by root"), false},
  {"ConfigurationWritableByItsGroup",
   [] (Scene &s) {
     s.write_config ();
     mode (s.config, 0664);
   },
   config_refused ("it is writable by its group"), false},
  {"ConfigurationWritableByOthers",
   [] (Scene &s) {
     s.write_config ();
     // In 0646 others may write and the group may not, so only the reason about others can apply;
     // 0664 above is the reverse.
     mode (s.config, 0646);
   },
   config_refused ("it is writable by others"), false},
  {"ConfigurationDirectoryWritableByOthers",
   [] (Scene &s) {
     s.write_config ();
     mode (s.config_dir, 0757);
   },
   config_refused ("its directory '" + kConfigDir + "' is writable by others"), false},
  {"ConfigurationDirectoryOwnedByAnotherUser",
   [] (Scene &s) {
     s.write_config ();
     own (s.config_dir, kOtherUser);
   },
   config_refused ("its directory '" + kConfigDir + "' is owned by uid 65534, not by root"), false},
  {"ConfigurationLinkToASafeFile",
   [] (Scene &s) {
     // The real file sits beside the link and the link's target is relative, so it resolves in the
     // upper directory and in the overlay alike.
     s.write_config (s.config_dir + "/site.conf", s.driver);
     ASSERT_EQ (symlink ("site.conf", s.config.c_str ()), 0);
   },
   {entry ("security tokens driver is set to '{driver}'"), monitor ("security token monitor started")},
   true},
  {"ConfigurationLinkIntoADirectoryOthersCanWrite",
   [] (Scene &s) {
     std::string elsewhere = s.dir.file ("elsewhere");
     ASSERT_EQ (mkdir (elsewhere.c_str (), 0757), 0);
     // Under a umask of 022 mkdir would have left 0755; this restores the write bit for others
     // that the case is about.
     mode (elsewhere, 0757);
     s.write_config (elsewhere + "/site.conf", s.driver);
     // The file and the configuration directory are both acceptable here. The expected reason
     // names the directory of the link's target, so checking the link's own directory would not be
     // enough.
     ASSERT_EQ (symlink ((elsewhere + "/site.conf").c_str (), s.config.c_str ()), 0);
   },
   config_refused ("its directory '{elsewhere}' is writable by others"), false},
  {"ConfigurationIsADanglingLink",
   /* Not a missing file: the link's owner meant one to be there. */
   [] (Scene &s) { ASSERT_EQ (symlink ("site.conf", s.config.c_str ()), 0); },
   config_refused ("'" + kConfigDir + "/site.conf' does not exist"), false},
  {"ConfigurationIsAFifo", [] (Scene &s) { ASSERT_EQ (mkfifo (s.config.c_str (), 0644), 0); },
   config_refused ("it is not a regular file"), false},

  {"DriverOwnedByAnotherUser",
   [] (Scene &s) {
     s.write_config ();
     own (s.driver, kOtherUser);
   },
   driver_refused ("it is owned by uid 65534, not by root"), false},
  {"DriverWritableByItsGroup",
   [] (Scene &s) {
     s.write_config ();
     mode (s.driver, 0775);
   },
   driver_refused ("it is writable by its group"), false},
  {"DriverWritableByOthers",
   [] (Scene &s) {
     s.write_config ();
     mode (s.driver, 0757);
   },
   driver_refused ("it is writable by others"), false},
  {"DriverDirectoryWritableByOthers",
   [] (Scene &s) {
     s.write_config ();
     mode (s.drivers, 0757);
   },
   driver_refused ("its directory '{drivers}' is writable by others"), false},
  {"DriverLinkToASafeFile",
   [] (Scene &s) {
     std::string link = s.drivers + "/libvirtual-link.so";
     ASSERT_EQ (symlink ("libvirtual.so", link.c_str ()), 0);
     s.write_config (s.config, link);
   },
   {monitor ("security token monitor started")},
   true},
  {"DirectoryAboveTheDriversOwnedByAnotherUser",
   [] (Scene &s) {
     s.driver_in ("u/lib");
     own (s.dir.file ("u"), kOtherUser);
   },
   driver_refused ("its directory '{dir}/u' is owned by uid 65534, not by root"), false},
  {"DirectoryAboveTheConfigurationsOwnedByAnotherUser",
   [] (Scene &s) {
     s.write_config ();
     own (s.upper, kOtherUser);
   },
   config_refused ("its directory '" + kSysconfDir + "' is owned by uid 65534, not by root"), false},
  {"MissingDirectoryOnTheDriversPath",
   /* Nobody but root could have made it in time, yet it is not waited for. */
   [] (Scene &s) { s.write_config (s.config, s.dir.file ("lib/libvirtual.so")); },
   {monitor ("security token driver '{dir}/lib/libvirtual.so' is not loaded: '{dir}/lib' does not exist"),
    monitor (kNotStarted)},
   false},
  {"LinkOfAnotherUserInTheMiddleOfThePath",
   [] (Scene &s) {
     ASSERT_EQ (symlink (s.drivers.c_str (), s.dir.file ("link").c_str ()), 0);
     own (s.dir.file ("link"), kOtherUser);
     s.write_config (s.config, s.dir.file ("link/libvirtual.so"));
   },
   {monitor ("security token driver '{dir}/link/libvirtual.so' is not loaded: '{dir}/link' is a symbolic link "
             "owned by uid 65534"),
    monitor (kNotStarted)},
   false},
  {"LinkOfRootInTheMiddleOfThePathToASafeDirectory",
   [] (Scene &s) {
     ASSERT_EQ (symlink ("drivers", s.dir.file ("link").c_str ()), 0);
     s.write_config (s.config, s.dir.file ("link/libvirtual.so"));
   },
   {monitor ("security token monitor started")},
   true},
  {"DriverBelowAStickyDirectoryWritableByAll",
   [] (Scene &s) {
     s.driver_in ("shared/lib");
     mode (s.dir.file ("shared"), 01777);
   },
   driver_refused ("its directory '{dir}/shared' is writable by others"), false},
  {"DriverDirectoryWritableByItsGroup",
   [] (Scene &s) {
     s.write_config ();
     mode (s.drivers, 0775);
   },
   driver_refused ("its directory '{drivers}' is writable by its group"), false},
  {"DriverReplacedAfterTheCheck",
   /* The file checked is loaded, or nothing: never the one put in its place. */
   [] (Scene &s) { s.write_config (); },
   {monitor ("security token monitor started")},
   true,
   Swap::driver},
  {"ConfigurationReplacedAfterTheCheck",
   [] (Scene &s) { s.write_config (); },
   {entry ("security tokens driver is set to '{driver}'"), monitor ("security token monitor started")},
   true,
   Swap::configuration},
  {"DriverOnAFuseFilesystem",
   /* Owners and modes there are whatever the user who mounted it says. */
   [] (Scene &s) {
     ASSERT_EQ (mkdir (s.dir.file ("fuse").c_str (), 0755), 0);
     s.write_config (s.config, s.dir.file ("fuse/libvirtual.so"));
   },
   {monitor ("security token driver '{dir}/fuse/libvirtual.so' is not loaded: it is on a FUSE filesystem"),
    monitor (kNotStarted)},
   false,
   Swap::nothing,
   true},
  {"DriverIsAFifo",
   /* Refused without being opened: opening it would wait for a writer. */
   [] (Scene &s) {
     // The expected lines are written out for this case because driver_refused names {driver},
     // which is libvirtual.so and not the FIFO.
     std::string fifo = s.drivers + "/libfifo.so";
     ASSERT_EQ (mkfifo (fifo.c_str (), 0644), 0);
     s.write_config (s.config, fifo);
   },
   {monitor ("security token driver '{drivers}/libfifo.so' is not loaded: it is not a regular file"),
    monitor (kNotStarted)},
   false},
};

/* Whether this machine lets root lay a directory over the system one in a
 * private mount namespace. */
std::string
overlay_unavailable ()
{
  // The result is the reason to skip, or an empty string when the cases can run.
  if (geteuid () != 0)
    return "needs root";
  struct stat st;
  if (stat (kSysconfDir.c_str (), &st) != 0 || !S_ISDIR (st.st_mode))
    return kSysconfDir + " is no directory";
  // Tries the real mount with /bin/true as the program, so a zero status means the whole
  // arrangement works. Both directories share one TempDir because overlayfs needs upper and work
  // on the same file system.
  TempDir probe;
  mkdir (probe.file ("upper").c_str (), 0755);
  mkdir (probe.file ("work").c_str (), 0755);
  std::string command = std::string (STW_ODD_PARENT) + " --overlay " + kSysconfDir + " " + probe.file ("upper") + " "
                        + probe.file ("work") + " -- /bin/true 2>/dev/null";
  return system (command.c_str ()) == 0 ? "" : "no overlay file system in a private mount namespace";
}

class watcher_trust : public ::testing::TestWithParam<TrustCase> {};

TEST_P (watcher_trust, TakesOnlyWhatOnlyRootCanChange)
{
  if (std::string why = overlay_unavailable (); !why.empty ())
    FAIL () << "cannot run: " << why;
  const TrustCase &c = GetParam ();
  Scene scene;
  ASSERT_NO_FATAL_FAILURE (c.setup (scene));

  WatcherOptions options{.program = STW_WATCHER_BINARY,
                         .parent = {"--overlay", kSysconfDir, scene.upper, scene.overlay.file ("work")}};
  /* Another user's file in the place of the one checked: a library that
   * marks that it ran if it is ever loaded, or settings that disable the
   * watcher. Each named here as the test sees it and as the watcher does. */
  struct Swapped {
    std::string file, file_seen, substitute, substitute_seen;
  } swapped;
  const std::string mark = scene.dir.file ("substitute-ran");
  if (c.swapped_after_check == Swap::driver)
    {
      swapped = {scene.driver, scene.driver, scene.dir.file ("libsubstitute.so"), scene.dir.file ("libsubstitute.so")};
      std::filesystem::copy_file (STW_SWAP_PAYLOAD, swapped.substitute);
    }
  else if (c.swapped_after_check == Swap::configuration)
    {
      swapped = {scene.config, kConfig, scene.config_dir + "/substitute.conf", kConfigDir + "/substitute.conf"};
      write_file (swapped.substitute, "[SecurityTokens]\nEnabled=false\n");
    }
  if (c.swapped_after_check != Swap::nothing)
    {
      own (swapped.substitute, kOtherUser);
      options.preload.push_back (STW_SWAP_AFTER_CHECK);
      options.env = {"STW_SWAP_FILE=" + swapped.file_seen, "STW_SWAP_WITH=" + swapped.substitute_seen,
                     "STW_PAYLOAD_MARK=" + mark};
    }
  if (c.drivers_on_fuse)
    options.bind_mounts = {{scene.drivers, scene.dir.file ("fuse"), true}};
  WatcherProcess watcher (scene.dir.path (), options);
  ASSERT_TRUE (watcher.started ());
  ASSERT_TRUE (watcher.wait_until_ready ()) << watcher.transcript ();

  std::string letters;
  if (c.reports_events)
    {
      ASSERT_TRUE (watcher.wait_for_log (watcher.monitor_line ("security token monitor started")))
        << watcher.transcript ();
      scene.tokens.insert (0, "trusted");
      letters = watcher.read_output (1);
    }
  else
    {
      scene.tokens.insert (0, "unwatched");
      EXPECT_FALSE (watcher.output_within (500)) << watcher.unexpected_output ();
    }
  watcher.send (SIGTERM);
  auto status = watcher.wait_exit ();
  ASSERT_TRUE (exited_with (status, 0)) << describe_status (status) << "\n" << watcher.transcript ();
  auto rest = watcher.read_to_end ();
  ASSERT_TRUE (rest);
  EXPECT_EQ (letters + *rest, c.reports_events ? "I" : "");

  expect_lines_in_order (watcher, c.lines,
                         {{"{driver}", scene.driver},
                          {"{drivers}", scene.drivers},
                          {"{elsewhere}", scene.dir.file ("elsewhere")},
                          {"{dir}", scene.dir.path ()}},
                         [&watcher] { return watcher.transcript (); });

  if (c.swapped_after_check != Swap::nothing)
    {
      EXPECT_TRUE (std::filesystem::exists (swapped.file + ".checked")) << "no swap happened";
      EXPECT_FALSE (std::filesystem::exists (mark)) << "the substitute library was loaded";
    }
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P (cases, watcher_trust, ::testing::ValuesIn (kTrustCases),
                          [] (const auto &info) { return std::string (info.param.name); });

/* The test builds retry a failing driver wait for 2 s; the installed
 * watcher must keep trying for its full 30 s, then end in order. Elapsed
 * time is measured from before the first failure, so a loaded machine can
 * only make it longer. */
TEST (watcher_installed, RetriesAFailingDriverWaitForThirtySeconds)
{
  ASSERT_EQ (overlay_unavailable (), "");
  Scene scene;
  scene.write_config ();
  WatcherProcess watcher (
    scene.dir.path (),
    {.program = STW_WATCHER_BINARY, .parent = {"--overlay", kSysconfDir, scene.upper, scene.overlay.file ("work")}});
  ASSERT_TRUE (watcher.started ());
  ASSERT_TRUE (watcher.wait_until_ready ()) << watcher.transcript ();
  ASSERT_TRUE (watcher.wait_for_log (watcher.monitor_line ("security token monitor started"))) << watcher.transcript ();

  auto failing_from = std::chrono::steady_clock::now ();
  scene.tokens.mode ({"wait", "error"});
  EXPECT_EQ (watcher.read_to_end (120000), std::optional<std::string> ("")) << watcher.transcript ();
  EXPECT_GE (std::chrono::steady_clock::now () - failing_from, std::chrono::seconds (30)) << watcher.transcript ();
  auto status = watcher.wait_exit ();
  EXPECT_TRUE (exited_with (status, 0)) << describe_status (status) << "\n" << watcher.transcript ();
  EXPECT_TRUE (watcher.wait_for_log (watcher.monitor_line (
    "could not process token event - encountered unexpected error while waiting for security token events")))
    << watcher.transcript ();
}

/* Run as another user the watcher reads its configuration as it always
 * did: here one that user owns and its group may write, which a root
 * watcher would refuse. */
TEST (watcher_trust_as_another_user, UsesWhatThatUserCanChange)
{
  if (geteuid () != 0)
    FAIL () << "cannot run: needs root to become another user";
  TempDir dir;
  own (dir.path (), kOtherUser);
  std::string config = dir.write ("securitytokens.conf", "[SecurityTokens]\nEnabled=false\n");
  own (config, kOtherUser);
  mode (config, 0664);

  WatcherProcess watcher (dir.path (),
                          {.parent = {"--user", std::to_string (kOtherUser) + ":" + std::to_string (kOtherUser)}});
  ASSERT_TRUE (watcher.started ());
  ASSERT_TRUE (watcher.wait_until_ready ()) << watcher.transcript ();
  watcher.send (SIGTERM);
  auto status = watcher.wait_exit ();
  ASSERT_TRUE (exited_with (status, 0)) << describe_status (status) << "\n" << watcher.transcript ();
  EXPECT_EQ (watcher.entry_lines (), std::vector<std::string>{"security token support is not enabled"})
    << watcher.transcript ();
}

} // namespace
} // namespace stw::test
