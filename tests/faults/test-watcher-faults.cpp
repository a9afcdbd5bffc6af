/* Faults around the real watcher process on the virtual driver: a failing
 * driver wait, a parent that stops reading, SIGTERM in a burst of events,
 * configuration files that cannot be read as such (a FIFO among them),
 * drivers that are not drivers, and NSS directories that are missing or
 * unreadable. Each must end as an orderly watcher does, with its exit status
 * and its log lines, never with a crash or a hang. */
#include "watcher-process.h"

#include "support/test-support.h"
#include "support/virtual-tokens.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace stw::test {
namespace {

struct World {
  VirtualTokens tokens{1}; /* sets VTOKEN_DIR before the watcher inherits it */
  TempDir dir;

  void config (const std::string &text) const { dir.write ("securitytokens.conf", text); }
  void config_with_driver (const std::string &driver) const
  {
    config ("[SecurityTokens]\nEnabled=true\nDriver=" + driver + "\n");
  }
};

enum class Action {
  none,
  insert,                   /* insert a token once the monitor runs */
  close_output_then_insert, /* the parent stops reading, then a token comes */
  burst_then_sigterm,       /* SIGTERM while a burst of events is being reported */
  fail_driver_wait,         /* the driver's wait fails once the monitor runs */
};

/* A log line: the entry's own, or the monitor's with its "[pid] " and " \n".
 * "{dir}" stands for the watcher's directory. */
struct Line {
  bool monitor;
  std::string text;
};
Line entry (std::string text) { return {false, std::move (text)}; }
Line monitor (std::string text) { return {true, std::move (text)}; }

struct FaultCase {
  const char *name;
  void (*setup) (World &);
  Action action;
  bool ends_by_itself; /* else SIGTERM ends it */
  int exit_status;
  std::optional<std::string> output; /* all of standard output; nullopt: any letters */
  std::vector<Line> lines;           /* in this order, among others */
  std::vector<std::string> absent = {};
};

void
PrintTo (const FaultCase &c, std::ostream *os)
{
  *os << c.name;
}

const char kNoSuchDriver[] = "/nonexistent/libnothing.so";
const std::string kWatching = "watching for security token insertion and removal events";
const std::string kAutomatic = "security tokens driver is set to '<automatic>'";
const std::string kNoDriver = "no suitable security token driver could be found";
const std::string kNotStarted = "security token monitor could not be completely started";

std::string
driver_not_loaded (const std::string &path, const std::string &why)
{
  return "security token driver '" + path + "' could not be loaded - " + path + ": " + why;
}

/* Deterministic binary garbage with NUL bytes. */
std::string
garbage (size_t size)
{
  std::mt19937 random (1);
  std::string bytes (size, '\0');
  for (auto &b : bytes)
    b = static_cast<char> (random () & 0xff);
  return bytes;
}

const FaultCase kFaultCases[] = {
  {"DriverWaitFails",
   [] (World &w) { w.config_with_driver (VirtualTokens::module_path ()); },
   Action::fail_driver_wait, true, 0, "",
   {monitor ("security token monitor started"),
    monitor ("could not process token event - encountered unexpected error while waiting for security token events"),
    monitor ("received hangup on event socket, stopping monitor...")}},
  {"ParentClosesStandardOutput",
   [] (World &w) { w.config_with_driver (VirtualTokens::module_path ()); },
   Action::close_output_then_insert, true, 0, std::nullopt,
   {monitor ("security token monitor started"), entry ("security token event 'I' happened")}},
  {"SigtermDuringABurst",
   [] (World &w) { w.config_with_driver (VirtualTokens::module_path ()); },
   Action::burst_then_sigterm, false, 0, std::nullopt,
   {monitor ("security token monitor started"), entry ("security token event 'I' happened")}},

  {"ConfigurationIsADirectory",
   [] (World &w) { ASSERT_EQ (mkdir (w.dir.file ("securitytokens.conf").c_str (), 0755), 0); },
   Action::none, false, 0, "",
   {entry (kWatching), entry (kAutomatic), entry (kNoDriver)}},
  {"ConfigurationIsAFifo",
   /* Nobody writes it: opening or reading it must not wait for a writer. */
   [] (World &w) { ASSERT_EQ (mkfifo (w.dir.file ("securitytokens.conf").c_str (), 0644), 0); },
   Action::none, false, 0, "",
   {entry (kWatching), entry (kAutomatic), entry (kNoDriver)}},
  {"ConfigurationUnreadable",
   /* Opens, but every read fails (EIO): the watcher's own memory at 0. */
   [] (World &w) { ASSERT_EQ (symlink ("/proc/self/mem", w.dir.file ("securitytokens.conf").c_str ()), 0); },
   Action::none, false, 0, "",
   {entry (kWatching), entry (kAutomatic), entry (kNoDriver)}},
  {"ConfigurationIsBinaryGarbage",
   [] (World &w) {
     using namespace std::string_literals;
     w.config (garbage (64 * 1024) + "\n[SecurityTokens]\nEnabled\0=false\nDriver=/nowhere/lib\0tail.so\n"s);
   },
   Action::none, false, 0, "",
   {entry (kWatching), entry ("security tokens driver is set to '/nowhere/lib'"),
    monitor (driver_not_loaded ("/nowhere/lib", "cannot open shared object file: No such file or directory")),
    monitor (kNotStarted)}},
  {"ConfigurationOf100000Lines",
   /* Only the first 5001 lines are read: the last line's "false" is not. */
   [] (World &w) {
     std::string text = "[SecurityTokens]\nDriver=/nowhere/first.so\n";
     for (int i = 3; i < 100000; i++)
       text += "# filler line " + std::to_string (i) + "\n";
     w.config (text + "Enabled=false\n");
   },
   Action::none, false, 0, "",
   {entry (kWatching), entry ("security tokens driver is set to '/nowhere/first.so'"), monitor (kNotStarted)},
   {"security token support is not enabled"}},

  {"DriverIsAMissingFile",
   [] (World &w) { w.config_with_driver (kNoSuchDriver); },
   Action::none, false, 0, "",
   {monitor (driver_not_loaded (kNoSuchDriver, "cannot open shared object file: No such file or directory")),
    monitor (kNotStarted)}},
  {"DriverIsATextFile",
   [] (World &w) {
     std::string text;
     for (int i = 0; i < 64; i++)
       text += "this is a text file, not a library\n";
     w.config_with_driver (w.dir.write ("text-driver.so", text));
   },
   Action::none, false, 0, "",
   {monitor ("module found but not loaded?!"),
    monitor (driver_not_loaded ("{dir}/text-driver.so", "invalid ELF header")), monitor (kNotStarted)}},
  {"DriverIsNotAPkcs11Module",
   [] (World &w) {
     w.config_with_driver (w.dir.write ("libnotpkcs11.so", read_file (STW_NOT_PKCS11_LIBRARY)));
   },
   Action::none, false, 0, "",
   {monitor ("module found but not loaded?!"),
    monitor (driver_not_loaded ("{dir}/libnotpkcs11.so", "undefined symbol: C_GetFunctionList")),
    monitor (kNotStarted)}},

  {"NssDirectoryMissing",
   [] (World &w) { w.config_with_driver (VirtualTokens::module_path ()); },
   Action::insert, false, 0, "I",
   {monitor ("attempting to load NSS database './nssdb'"), monitor ("NSS database sucessfully loaded"),
    entry ("security token event 'I' happened")}},
  {"NssDirectoryUnreadable",
   [] (World &w) {
     w.config_with_driver (VirtualTokens::module_path ());
     ASSERT_EQ (mkdir (w.dir.file ("nssdb").c_str (), 0), 0);
   },
   Action::insert, false, 0, "I",
   {monitor ("NSS database sucessfully loaded"), entry ("security token event 'I' happened")}},
  {"NssDirectoryIsAFile",
   [] (World &w) {
     w.config_with_driver (VirtualTokens::module_path ());
     w.dir.write ("nssdb", "not a directory\n");
   },
   Action::insert, false, 0, "I",
   {monitor ("NSS database sucessfully loaded"), entry ("security token event 'I' happened")}},
};

class watcher : public ::testing::TestWithParam<FaultCase> {};

TEST_P (watcher, EndsInOrder)
{
  const FaultCase &c = GetParam ();
  World world;
  ASSERT_NO_FATAL_FAILURE (c.setup (world));

  WatcherProcess watcher (world.dir.path ());
  ASSERT_TRUE (watcher.started ());
  ASSERT_TRUE (watcher.wait_until_ready ()) << watcher.stderr_text ();
  auto dump = [&watcher] {
    std::string text = "log:\n";
    for (const auto &r : watcher.records ())
      text += "  " + r.message + (r.message.ends_with ("\n") ? "" : "\n");
    return text + "stderr:\n" + watcher.stderr_text ();
  };
  auto started = [&] {
    return watcher.wait_for_log (watcher.monitor_line ("security token monitor started"));
  };

  std::string letters;
  std::thread burst;
  switch (c.action)
    {
    case Action::none:
      break;
    case Action::insert:
      ASSERT_TRUE (started ()) << dump ();
      world.tokens.insert (0, "fault");
      letters = watcher.read_output (1);
      break;
    case Action::close_output_then_insert:
      ASSERT_TRUE (started ()) << dump ();
      watcher.close_output ();
      world.tokens.insert (0, "unread");
      break;
    case Action::burst_then_sigterm:
      ASSERT_TRUE (started ()) << dump ();
      burst = std::thread ([&world] { world.tokens.run ({"cycle", "0", "burst", "--count", "2000"}); });
      letters = watcher.read_output (20);
      EXPECT_EQ (letters.size (), 20u) << dump ();
      break;
    case Action::fail_driver_wait:
      ASSERT_TRUE (started ()) << dump ();
      world.tokens.mode ({"wait", "error"});
      break;
    }

  if (!c.ends_by_itself)
    watcher.send (SIGTERM);
  auto status = watcher.wait_exit ();
  if (burst.joinable ())
    burst.join ();
  ASSERT_TRUE (status && WIFEXITED (*status) && WEXITSTATUS (*status) == c.exit_status)
    << describe_status (status) << "\n" << dump ();

  if (c.action != Action::close_output_then_insert)
    {
      auto rest = watcher.read_to_end ();
      ASSERT_TRUE (rest) << "standard output did not end\n" << dump ();
      letters += *rest;
      if (c.output)
        EXPECT_EQ (letters, *c.output) << dump ();
      else
        EXPECT_EQ (letters.find_first_not_of ("IR"), std::string::npos) << letters;
    }

  auto records = watcher.records ();
  size_t at = 0;
  for (const auto &line : c.lines)
    {
      std::string text = line.text;
      for (size_t p; (p = text.find ("{dir}")) != std::string::npos;)
        text.replace (p, 5, world.dir.path ());
      std::string want = line.monitor ? watcher.monitor_line (text) : text;
      while (at < records.size () && records[at].message != want)
        at++;
      EXPECT_LT (at, records.size ()) << "missing, or out of order: " << want << "\n" << dump ();
    }
  for (const auto &text : c.absent)
    for (const auto &r : records)
      EXPECT_NE (r.message, text) << dump ();
}

INSTANTIATE_TEST_SUITE_P (faults, watcher, ::testing::ValuesIn (kFaultCases),
                          [] (const ::testing::TestParamInfo<FaultCase> &info) { return info.param.name; });

} // namespace
} // namespace stw::test
