/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Faults around the real watcher process on the virtual driver: a failing
 * or confused driver wait, a parent that stops reading, SIGTERM in a burst
 * of events, configuration files that cannot be read as such (a FIFO among
 * them), drivers that are not drivers, and NSS directories that are missing
 * or unreadable; and the process boundary as a careless or hostile parent
 * sets it (testtools/odd-parent): signals blocked, descriptors closed, a
 * full, non-blocking, failing or vanishing standard output, a locale whose
 * charset is not ASCII, a parent that dies, token labels that are not text,
 * malformed records in the event pipe; a system logger that never reads or
 * reads slowly (support/log-listener.h). Each must end as an orderly watcher
 * does, with its exit status and its log lines, never with a crash, a hang
 * or a lost or stray letter. */
#include "support/watcher-process.h"

#include "support/log-listener.h"
#include "support/test-support.h"
#include "support/virtual-tokens.h"
#include "token/event-record.h"
#include "token/securitytokenmonitor-pacing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace stw::test {
namespace {

using namespace std::chrono_literals;

struct World {
  VirtualTokens tokens{1}; /* sets VTOKEN_DIR before the watcher inherits it */
  TempDir dir;
  int terminal = -1; /* the test's side of a pseudo-terminal, if any */
  std::string terminal_path;

  World () = default;
  World (const World &) = delete;
  World &operator= (const World &) = delete;
  ~World ()
  {
    if (terminal >= 0)
      close (terminal);
  }

  /* A pseudo-terminal whose other side the watcher gets as "{terminal}". */
  void open_terminal ()
  {
    terminal = posix_openpt (O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE (terminal, 0) << strerror (errno);
    ASSERT_EQ (grantpt (terminal), 0);
    ASSERT_EQ (unlockpt (terminal), 0);
    terminal_path = ptsname (terminal);
  }

  void config (const std::string &text) const { dir.write ("securitytokens.conf", text); }
  void config_with_driver (const std::string &driver) const { config (driver_config (driver)); }
};

enum class Action {
  none,
  insert,                  /* insert a token once the monitor runs */
  insert_and_remove,       /* insert and remove a token once the monitor runs */
  insert_unread,           /* insert a token; its letter cannot be written */
  burst_unread,            /* a burst of events while the parent does not read */
  close_output,            /* the parent closes its read end; no event comes */
  close_terminal,          /* the other side of the terminal on standard output closes */
  kill_parent,             /* the watcher's parent dies */
  events_then_kill_parent, /* a token comes and goes, then the watcher's parent dies */
  burst_then_sigterm,      /* SIGTERM while a burst of events is being reported */
  fail_driver_wait,        /* the driver's wait fails once the monitor runs, for good */
  fail_driver_wait_once,   /* the driver's wait fails once, then a token comes */
  fail_driver_wait_twice,  /* so it does twice, longer apart than failures may last */
  driver_goes_stale,       /* a token comes; the driver goes stale; the token goes, another comes */
  signal_while_loading,    /* end_signal comes while the driver is being loaded (testtools/slow-load) */
  spurious_returns,        /* the driver's wait returns at once without an event */
  descriptor_limit,        /* the process may open hardly any descriptor any more */
  inject_record,           /* the record bytes appear in the event pipe */
  inject_record_then_fail, /* so do they, then the event thread ends */
  timed_pairs,             /* insert and remove a token, a change each 100 ms, whatever the letters do */
};

/* What stands in for the system logger. */
enum class Logger {
  keeps_up,     /* the capture alone: every line is taken at once */
  never_reads,  /* a listener whose queue is full from the start */
  reads_slowly, /* a listener that takes one datagram each 50 ms */
};

struct FaultCase {
  const char *name;
  void (*setup) (World &);
  Action action;
  bool ends_by_itself; /* else end_signal ends it */
  int exit_status;
  std::optional<std::string> output; /* all of standard output; nullopt: any of output_bytes */
  std::vector<ExpectedLine> lines;   /* in this order, among others; "{dir}" is the watcher's directory */
  std::vector<ExpectedLine> absent = {};
  std::vector<std::string> parent = {}; /* odd-parent options; "{terminal}" is World::terminal_path */
  std::vector<std::string> env = {};    /* "{dir}" is World::dir */
  std::vector<std::string> preload = {};
  bool orphan = false; /* the watcher's parent is a process of its own that may die */
  int end_signal = SIGTERM;
  std::string output_bytes = "IR";
  std::vector<int> on_dev_null = {}; /* the watcher's descriptors that must be /dev/null */
  std::string wait_mode = {};        /* for spurious_returns */
  std::string record = {};           /* for inject_record */
  int end_within_ms = kWatcherTimeoutMs;
  int killed_by = 0; /* the watcher ends by this signal instead of exit_status */
  Logger logger = Logger::keeps_up;
  int pairs = 0; /* for timed_pairs */
};

void
PrintTo (const FaultCase &c, std::ostream *os)
{
  *os << c.name;
}

const char kNoSuchDriver[] = "/nonexistent/libnothing.so";
const std::string kInserted = "security token event 'I' happened";
const std::string kReaderGone = "the reader of standard output has gone away";
const std::string kBadRecord = "could not read token event - Bad message";
const std::string kDeviceError = "waiting for token events failed - A PKCS #11 module returned CKR_DEVICE_ERROR, "
                                 "indicating that a problem has occurred with the token or slot. (-8023), trying again";
/* The failures last 2 s in the test builds before the thread gives up (the
 * installed watcher keeps 30 s); a generous margin. */
const int kFailuresEndMs = 90000;
const std::string kWatching = "watching for security token insertion and removal events";
const std::string kAutomatic = "security tokens driver is set to '<automatic>'";
const std::string kNoDriver = "no suitable security token driver could be found";
const std::string kNotStarted = "security token monitor could not be completely started";
const std::string kDropped = "log lines dropped because the system logger did not take them: ";

std::string
driver_not_loaded (const std::string &path, const std::string &why)
{
  return "security token driver '" + path + "' could not be loaded - " + path + ": " + why;
}

/* A driver that is not there: a root watcher refuses it, naming what is
 * missing; another user's lets NSS try. */
std::string
driver_missing (const std::string &path, const std::string &missing)
{
  if (geteuid () == 0)
    return "security token driver '" + path + "' is not loaded: '" + missing + "' does not exist";
  return driver_not_loaded (path, "cannot open shared object file: No such file or directory");
}

/* An event record as the event thread writes it, or with another length. */
std::string
record (char kind, const std::string &name, std::optional<gint32> length = {})
{
  if (!length)
    return sc_encode_event_record (kind, name);
  return sc_encode_event_record_header (kind, *length) + name + std::string (1, '\0');
}

void
use_module (World &w)
{
  w.config_with_driver (VirtualTokens::module_path ());
}

void
use_chosen_label_module (World &w)
{
  w.config_with_driver (STW_CHOSEN_LABEL_MODULE);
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
  {.name = "DriverWaitFails", .setup = use_module, .action = Action::fail_driver_wait, .ends_by_itself = true,
   .exit_status = 0, .output = "",
   .lines = {monitor ("security token monitor started"),
             monitor ("waiting for token events failed - A PKCS #11 module returned CKR_DEVICE_ERROR, indicating "
                      "that a problem has occurred with the token or slot. (-8023), trying again"),
             monitor ("could not process token event - encountered unexpected error while waiting for security "
                      "token events"),
             monitor ("received hangup on event socket, stopping monitor...")},
   .end_within_ms = kFailuresEndMs},
  {.name = "DriverWaitFailsOnce", .setup = use_module, .action = Action::fail_driver_wait_once,
   .ends_by_itself = false, .exit_status = 0, .output = "I",
   .lines = {monitor ("waiting for token events failed - A PKCS #11 module returned CKR_DEVICE_ERROR, indicating that "
                      "a problem has occurred with the token or slot. (-8023), trying again"),
             monitor ("waiting for token events works again"), entry (kInserted)},
   .absent = {monitor ("could not process token event - encountered unexpected error while waiting for security "
                       "token events")}},
  /* Each failure is an episode of its own: the healthy wait between them
   * lasts longer than failures may. */
  {.name = "DriverWaitFailsTwiceFarApart", .setup = use_module, .action = Action::fail_driver_wait_twice,
   .ends_by_itself = false, .exit_status = 0, .output = "I",
   .lines = {monitor (kDeviceError), monitor ("re-initializing the security token driver"),
             monitor ("security token driver re-initialized"), monitor ("waiting for token events works again"),
             monitor (kDeviceError), monitor ("re-initializing the security token driver"), entry (kInserted)},
   .absent = {monitor ("could not process token event - encountered unexpected error while waiting for security "
                       "token events")}},
  /* A driver whose context went stale, as one whose reader daemon went
   * away: initialized again, it sees the token it had and the next ones. */
  {.name = "DriverGoesStale", .setup = use_module, .action = Action::driver_goes_stale, .ends_by_itself = false,
   .exit_status = 0, .output = "IRI",
   .lines = {entry (kInserted),
             monitor ("waiting for token events failed - A PKCS #11 module returned CKR_GENERAL_ERROR, indicating "
                      "that an unrecoverable error has occurred. (-8025), trying again"),
             monitor ("re-initializing the security token driver"), monitor ("security token driver re-initialized"),
             entry ("security token event 'R' happened"), entry (kInserted)}},
  {.name = "DriverWaitReturnsNoEventAtOnce", .setup = use_module, .action = Action::spurious_returns,
   .ends_by_itself = false, .exit_status = 0, .output = "I",
   .lines = {monitor ("spurrious event occurred"), monitor ("the driver's wait keeps returning at once, slowing down"),
             entry (kInserted)},
   .wait_mode = "no-event"},
  {.name = "DriverWaitReturnsNotInitializedAtOnce", .setup = use_module, .action = Action::spurious_returns,
   .ends_by_itself = false, .exit_status = 0, .output = "I",
   .lines = {monitor ("spurrious event occurred"), monitor ("the driver's wait keeps returning at once, slowing down"),
             entry (kInserted)},
   .wait_mode = "not-initialized"},
  {.name = "SigpipeFromADriversSocket",
   /* Every wait of the driver raises SIGPIPE in the event thread. */
   .setup = [] (World &w) { use_module (w); w.tokens.mode ({"wait", "sigpipe"}); },
   .action = Action::insert_and_remove, .ends_by_itself = false, .exit_status = 0, .output = "IR",
   .lines = {entry (kInserted), entry ("security token event 'R' happened")}},
  {.name = "DescriptorsRunOutAfterEvents", .setup = use_module, .action = Action::descriptor_limit,
   .ends_by_itself = false, .exit_status = 0, .output = "IRIR",
   .lines = {monitor ("security token monitor started")}},
  /* A hung logger, from before the start: nothing it would have to take
   * holds back a letter or the end. */
  {.name = "LoggerNeverReads", .setup = use_module, .action = Action::timed_pairs, .ends_by_itself = false,
   .exit_status = 0, .output = "IRIRIR", .lines = {}, .end_within_ms = 5000, .logger = Logger::never_reads,
   .pairs = 3},
  /* Not one event is missed, and the lines that could not wait are
   * counted once the logger catches up. */
  {.name = "LoggerReadsSlowly", .setup = use_module, .action = Action::timed_pairs, .ends_by_itself = false,
   .exit_status = 0, .output = "IRIRIRIRIRIRIRIRIRIR", .lines = {}, .end_within_ms = 5000,
   .logger = Logger::reads_slowly, .pairs = 10},

  {.name = "ParentClosesStandardOutput", .setup = use_module, .action = Action::close_output,
   .ends_by_itself = true, .exit_status = 0, .output = std::nullopt,
   .lines = {monitor ("security token monitor started"), entry (kReaderGone)}},
  {.name = "ParentDiesReaderStays", .setup = use_module, .action = Action::kill_parent,
   .ends_by_itself = true, .exit_status = 0, .output = "",
   .lines = {monitor ("security token monitor started"), entry ("the parent process has gone away")},
   .orphan = true},
  {.name = "ParentDiesOutputIsDevNull", .setup = use_module, .action = Action::kill_parent,
   .ends_by_itself = true, .exit_status = 0, .output = "",
   .lines = {monitor ("security token monitor started"), entry ("the parent process has gone away")},
   .parent = {"--output", "/dev/null"}, .orphan = true},
  /* The kernel sends the parent-death signal when the thread that started
   * the watcher ends; the parent process lives on, and so does the watcher. */
  {.name = "ParentThreadEndsParentLives", .setup = use_module, .action = Action::events_then_kill_parent,
   .ends_by_itself = true, .exit_status = 0, .output = "IR",
   .lines = {entry (kInserted), entry ("security token event 'R' happened"),
             entry ("the parent process has gone away")},
   .parent = {"--from-thread"}, .orphan = true},
  {.name = "TerminalOnStandardOutputHangsUp",
   /* A write to it would fail with EIO. */
   .setup = [] (World &w) { use_module (w); w.open_terminal (); }, .action = Action::close_terminal,
   .ends_by_itself = true, .exit_status = 0, .output = "",
   .lines = {monitor ("security token monitor started"), entry (kReaderGone)},
   .parent = {"--output", "{terminal}"}},
  {.name = "StandardOutputIsDevFull", .setup = use_module, .action = Action::insert, .ends_by_itself = true,
   .exit_status = 0, .output = "",
   .lines = {entry (kInserted), entry ("could not write to standard output - No space left on device")},
   .parent = {"--output", "/dev/full"}},
  {.name = "StandardOutputTakesNothing",
   /* The parent's own memory, gone with its exec: every write takes 0 bytes. */
   .setup = use_module, .action = Action::insert, .ends_by_itself = true, .exit_status = 0, .output = "",
   .lines = {entry (kInserted), entry ("could not write to standard output - nothing was written")},
   .parent = {"--output", "/proc/self/mem"}},
  {.name = "SigtermWhileTheOutputPipeIsFull", .setup = use_module, .action = Action::insert_unread,
   .ends_by_itself = false, .exit_status = 0, .output = std::nullopt, .lines = {entry (kInserted)},
   .parent = {"--pipe-size", "4096", "--fill-output", "."}, .output_bytes = "."},
  {.name = "SigtermWhileANonBlockingOutputPipeIsFull", .setup = use_module, .action = Action::insert_unread,
   .ends_by_itself = false, .exit_status = 0, .output = std::nullopt, .lines = {entry (kInserted)},
   .parent = {"--pipe-size", "4096", "--fill-output", ".", "--nonblock-output"}, .output_bytes = "."},
  {.name = "NonBlockingOutputAndAPausingParent", .setup = use_module, .action = Action::burst_unread,
   .ends_by_itself = false, .exit_status = 0, .output = std::nullopt, .lines = {entry (kInserted)},
   .parent = {"--pipe-size", "4096", "--fill-output", ".", "--nonblock-output"}},
  {.name = "ShutdownSignalsBlocked", .setup = use_module, .action = Action::insert, .ends_by_itself = false,
   .exit_status = 0, .output = "I", .lines = {entry (kInserted)},
   .parent = {"--block", "TERM", "--block", "PIPE"}},
  {.name = "ShutdownSignalsBlockedAndIgnoredSigpipeSent", .setup = use_module, .action = Action::insert,
   .ends_by_itself = false, .exit_status = 0, .output = "I", .lines = {entry (kInserted)},
   .parent = {"--block", "TERM", "--block", "PIPE", "--ignore", "TERM", "--ignore", "PIPE"},
   .end_signal = SIGPIPE},
  {.name = "StandardDescriptorsAllClosed", .setup = use_module, .action = Action::insert, .ends_by_itself = false,
   .exit_status = 0, .output = "", .lines = {entry (kInserted)},
   .parent = {"--close", "0", "--close", "1", "--close", "2"}, .on_dev_null = {0, 1, 2}},
  {.name = "StandardInputAndErrorClosed", .setup = use_module, .action = Action::insert_and_remove,
   .ends_by_itself = false, .exit_status = 0, .output = "IR", .lines = {entry (kInserted)},
   .parent = {"--close", "0", "--close", "2"}, .on_dev_null = {0, 2}},
  {.name = "StandardOutputClosedDriverLogs",
   /* NSPR opens its log file at start: it must not become standard output. */
   .setup = use_module, .action = Action::insert, .ends_by_itself = false, .exit_status = 0, .output = "",
   .lines = {entry (kInserted)}, .parent = {"--close", "0", "--close", "1"},
   .env = {"NSPR_LOG_MODULES=all:5", "NSPR_LOG_FILE=nspr.log"}, .on_dev_null = {0, 1}},
  {.name = "CharsetUtf16", .setup = use_module, .action = Action::insert_and_remove, .ends_by_itself = false,
   .exit_status = 0, .output = "IR", .lines = {entry (kInserted)}, .env = {"CHARSET=UTF-16"}},
  {.name = "CharsetEbcdic", .setup = use_module, .action = Action::insert_and_remove, .ends_by_itself = false,
   .exit_status = 0, .output = "IR", .lines = {entry (kInserted)}, .env = {"CHARSET=EBCDIC-US"}},

  {.name = "RecordWithAHugeLength", .setup = use_module, .action = Action::inject_record, .ends_by_itself = true,
   .exit_status = 0, .output = "", .lines = {monitor (kBadRecord)}, .record = record ('I', "x", 0x40000000)},
  {.name = "RecordWithALengthBeyondAnyName", .setup = use_module, .action = Action::inject_record,
   .ends_by_itself = true, .exit_status = 0, .output = "", .lines = {monitor (kBadRecord)},
   .record = record ('I', std::string (33, 'x'))},
  {.name = "RecordOfAnotherKind", .setup = use_module, .action = Action::inject_record, .ends_by_itself = true,
   .exit_status = 0, .output = "", .lines = {monitor (kBadRecord)}, .record = record ('X', "x")},
  {.name = "RecordWithANulInTheName", .setup = use_module, .action = Action::inject_record,
   .ends_by_itself = true, .exit_status = 0, .output = "", .lines = {monitor (kBadRecord)},
   .record = record ('I', std::string ("a\0b", 3))},
  {.name = "RecordCutShort",
   /* Only the end of the stream cuts a record: the event thread ends once
    * its waits have failed long enough. */
   .setup = use_module, .action = Action::inject_record_then_fail, .ends_by_itself = true, .exit_status = 0,
   .output = "", .lines = {monitor (kBadRecord)}, .record = record ('I', "x").substr (0, 3),
   .end_within_ms = kFailuresEndMs},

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
    monitor (driver_missing ("/nowhere/lib", "/nowhere")),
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
   {entry ("security token support is not enabled")}},

  {"DriverIsAMissingFile",
   [] (World &w) { w.config_with_driver (kNoSuchDriver); },
   Action::none, false, 0, "",
   {monitor (driver_missing (kNoSuchDriver, "/nonexistent")),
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

  /* NSS, on its first initialization, sets SIGPIPE to be ignored, and a
   * driver may set either signal so: start-up puts back the watcher's own
   * dispositions, which let a signal at that time end it as by default. */
  {.name = "SigpipeWhileTheDriverLoads", .setup = use_module, .action = Action::signal_while_loading,
   .ends_by_itself = false, .exit_status = 0, .output = "", .lines = {monitor ("attempting to load driver...")},
   .env = {"STW_SLOW_LOAD_MS=1000", "STW_SLOW_LOAD_MARK={dir}/load-mark"}, .preload = {STW_SLOW_LOAD_LIBRARY},
   .end_signal = SIGPIPE, .killed_by = SIGPIPE},
  {.name = "SigtermWhileTheDriverLoads", .setup = use_module, .action = Action::signal_while_loading,
   .ends_by_itself = false, .exit_status = 0, .output = "", .lines = {monitor ("attempting to load driver...")},
   .env = {"STW_SLOW_LOAD_MS=1000", "STW_SLOW_LOAD_MARK={dir}/load-mark"}, .preload = {STW_SLOW_LOAD_LIBRARY},
   .end_signal = SIGTERM, .killed_by = SIGTERM},
  {.name = "SigpipeWhileTheDriverLoadsAndIgnoresIt", .setup = use_module, .action = Action::signal_while_loading,
   .ends_by_itself = false, .exit_status = 0, .output = "", .lines = {monitor ("attempting to load driver...")},
   .env = {"STW_SLOW_LOAD_MS=1000", "STW_SLOW_LOAD_MARK={dir}/load-mark", "STW_SLOW_LOAD_IGNORE=1"},
   .preload = {STW_SLOW_LOAD_LIBRARY}, .end_signal = SIGPIPE, .killed_by = SIGPIPE},
  {.name = "SigtermWhileTheDriverLoadsAndIgnoresIt", .setup = use_module, .action = Action::signal_while_loading,
   .ends_by_itself = false, .exit_status = 0, .output = "", .lines = {monitor ("attempting to load driver...")},
   .env = {"STW_SLOW_LOAD_MS=1000", "STW_SLOW_LOAD_MARK={dir}/load-mark", "STW_SLOW_LOAD_IGNORE=1"},
   .preload = {STW_SLOW_LOAD_LIBRARY}, .end_signal = SIGTERM, .killed_by = SIGTERM},

  /* Labels as the card's owner chose them: escaped in the log lines. */
  {.name = "LabelWithANewline", .setup = use_chosen_label_module, .action = Action::insert_and_remove,
   .ends_by_itself = false, .exit_status = 0, .output = "IR",
   .lines = {monitor ("token 'line\\x0aforged' inserted!"), monitor ("token 'line\\x0aforged' removed!")},
   .absent = {monitor ("token 'line\nforged' inserted!")}, .env = {"STW_CHOSEN_LABEL=line\nforged"}},
  {.name = "LabelWithAnEscapeSequence", .setup = use_chosen_label_module, .action = Action::insert_and_remove,
   .ends_by_itself = false, .exit_status = 0, .output = "IR",
   .lines = {monitor ("token '\\x1b[31mred\\x1b[0m' inserted!")},
   .env = {"STW_CHOSEN_LABEL=\x1b[31mred\x1b[0m"}},
  {.name = "LabelNotUtf8", .setup = use_chosen_label_module, .action = Action::insert_and_remove,
   .ends_by_itself = false, .exit_status = 0, .output = "IR",
   .lines = {monitor ("token 'bad\\xff\\xfe\\xc3' inserted!")}, .env = {"STW_CHOSEN_LABEL=bad\xff\xfe\xc3"}},
  {.name = "LabelWithAC1Control", .setup = use_chosen_label_module, .action = Action::insert_and_remove,
   .ends_by_itself = false, .exit_status = 0, .output = "IR",
   .lines = {monitor ("token 'next\\xc2\\x85line' inserted!")}, .env = {"STW_CHOSEN_LABEL=next\xc2\x85line"}},
  {.name = "LabelWithABackslash", .setup = use_chosen_label_module, .action = Action::insert_and_remove,
   .ends_by_itself = false, .exit_status = 0, .output = "IR",
   .lines = {monitor ("token 'a\\\\x0a' inserted!")}, .env = {"STW_CHOSEN_LABEL=a\\x0a"}},
  /* The longest label there is, and the longest name a record carries. */
  {.name = "LabelOf32Bytes", .setup = use_chosen_label_module, .action = Action::insert_and_remove,
   .ends_by_itself = false, .exit_status = 0, .output = "IR",
   .lines = {monitor ("token '0123456789abcdef0123456789ABCDEF' inserted!"),
             monitor ("token '0123456789abcdef0123456789ABCDEF' removed!")},
   .env = {"STW_CHOSEN_LABEL=0123456789abcdef0123456789ABCDEF"}},
  {.name = "LabelOfPrintableUtf8", .setup = use_chosen_label_module, .action = Action::insert_and_remove,
   .ends_by_itself = false, .exit_status = 0, .output = "IR",
   .lines = {monitor ("token 'Jürgen's card \u00e9\u4e2d' inserted!")},
   .env = {"STW_CHOSEN_LABEL=Jürgen's card \u00e9\u4e2d"}},
};

class watcher : public ::testing::TestWithParam<FaultCase> {};

size_t
count_lines (const WatcherProcess &watcher, const std::string &message)
{
  size_t n = 0;
  for (const auto &r : watcher.records ())
    n += r.message == message;
  return n;
}

bool
wait_for_count (const WatcherProcess &watcher, const std::string &message, size_t count)
{
  auto deadline = std::chrono::steady_clock::now () + std::chrono::milliseconds (kWatcherTimeoutMs);
  while (count_lines (watcher, message) < count)
    {
      if (std::chrono::steady_clock::now () > deadline)
        return false;
      std::this_thread::sleep_for (10ms);
    }
  return true;
}

TEST_P (watcher, EndsInOrder)
{
  const FaultCase &c = GetParam ();
  World world;
  ASSERT_NO_FATAL_FAILURE (c.setup (world));

  std::unique_ptr<LogListener> logger;
  if (c.logger != Logger::keeps_up)
    logger = std::make_unique<LogListener> (
      world.dir.file ("log"), c.logger == Logger::reads_slowly ? LogListener::Pace::slow : LogListener::Pace::stalled,
      true);
  WatcherOptions options{.preload = c.preload, .log_socket = logger ? logger->path () : "", .orphan = c.orphan};
  for (std::string e : c.env)
    {
      if (size_t p = e.find ("{dir}"); p != std::string::npos)
        e.replace (p, 5, world.dir.path ());
      options.env.push_back (e);
    }
  for (std::string arg : c.parent)
    options.parent.push_back (arg == "{terminal}" ? world.terminal_path : arg);
  WatcherProcess watcher (world.dir.path (), options);
  ASSERT_TRUE (watcher.started ());
  /* Ready is after start-up. */
  if (c.action != Action::signal_while_loading)
    {
      ASSERT_TRUE (watcher.wait_until_ready ()) << watcher.stderr_text ();
    }
  auto dump = [&watcher] {
    std::string text = "log:\n";
    for (const auto &r : watcher.records ())
      text += "  " + r.message + (r.message.ends_with ("\n") ? "" : "\n");
    return text + "stderr:\n" + watcher.stderr_text ();
  };
  auto started = [&] { return watcher.wait_for_log (watcher.monitor_line ("security token monitor started")); };

  for (int fd : c.on_dev_null)
    for (const auto &[number, target] : watcher.descriptors ())
      if (number == fd)
        {
          EXPECT_EQ (target, "/dev/null") << "descriptor " << fd << "\n" << dump ();
        }

  std::string letters;
  std::thread burst;
  switch (c.action)
    {
    case Action::none: break;
    case Action::insert:
      ASSERT_TRUE (started ()) << dump ();
      world.tokens.insert (0, "fault");
      ASSERT_TRUE (watcher.wait_for_log (kInserted)) << dump ();
      letters = watcher.read_output (1);
      break;
    case Action::insert_and_remove:
      ASSERT_TRUE (started ()) << dump ();
      world.tokens.insert (0, "fault");
      letters = watcher.read_output (1);
      world.tokens.remove (0);
      letters += watcher.read_output (1);
      ASSERT_TRUE (watcher.wait_for_log ("security token event 'R' happened")) << dump ();
      break;
    case Action::insert_unread:
      ASSERT_TRUE (started ()) << dump ();
      world.tokens.insert (0, "unread");
      ASSERT_TRUE (watcher.wait_for_log (kInserted)) << dump ();
      std::this_thread::sleep_for (200ms); /* into the wait for the pipe */
      break;
    case Action::burst_unread:
      {
        ASSERT_TRUE (started ()) << dump ();
        /* The pipe is full from the start: every letter waits for the parent. */
        ASSERT_EQ (world.tokens.run ({"cycle", "0", "burst", "--count", "500"}), 0);
        /* The slot's last change: once the event thread has sent it, every
         * letter is on its way. Reading resumes, as the parent would. */
        world.tokens.insert (0, "after-burst");
        const std::string last = watcher.monitor_line ("token 'after-burst' inserted!");
        auto progress = std::chrono::steady_clock::now ();
        while (!watcher.wait_for_log (last, 0))
          {
            std::string got = watcher.read_output (4096, 200);
            if (!got.empty ())
              progress = std::chrono::steady_clock::now ();
            ASSERT_LT (std::chrono::steady_clock::now () - progress, std::chrono::milliseconds (kWatcherTimeoutMs))
              << "the letters stopped\n"
              << dump ();
            letters += got;
          }
        size_t sent = 0;
        for (const auto &r : watcher.records ())
          sent += r.message.starts_with (watcher.monitor_prefix () + "token '")
                  && (r.message.ends_with ("' inserted! \n") || r.message.ends_with ("' removed! \n"));
        /* The parent's own bytes come first. */
        auto letters_read = [&] {
          return letters.size () - std::min (letters.size (), letters.find_first_not_of ('.'));
        };
        while (letters_read () < sent)
          {
            std::string got = watcher.read_output (sent - letters_read ());
            if (got.empty ())
              break;
            letters += got;
          }
        letters.erase (0, letters.size () - letters_read ());
        EXPECT_EQ (letters.size (), sent) << dump ();
        EXPECT_EQ (letters.find ('.'), std::string::npos);
        EXPECT_TRUE (letters.ends_with ('I')) << letters;
        break;
      }
    case Action::close_output:
      ASSERT_TRUE (started ()) << dump ();
      watcher.close_output ();
      break;
    case Action::close_terminal:
      ASSERT_TRUE (started ()) << dump ();
      close (world.terminal);
      world.terminal = -1;
      break;
    case Action::kill_parent:
      ASSERT_TRUE (started ()) << dump ();
      watcher.kill_parent ();
      break;
    case Action::events_then_kill_parent:
      ASSERT_TRUE (started ()) << dump ();
      world.tokens.insert (0, "fault");
      letters = watcher.read_output (1);
      world.tokens.remove (0);
      letters += watcher.read_output (1);
      watcher.kill_parent ();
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
    case Action::fail_driver_wait_once:
      ASSERT_TRUE (started ()) << dump ();
      world.tokens.mode ({"wait", "error-once"});
      ASSERT_TRUE (watcher.wait_for_log (watcher.monitor_line (
        "waiting for token events failed - A PKCS #11 module returned CKR_DEVICE_ERROR, indicating that a problem "
        "has occurred with the token or slot. (-8023), trying again")))
        << dump ();
      world.tokens.insert (0, "after-failure");
      letters = watcher.read_output (1);
      break;
    case Action::fail_driver_wait_twice:
      {
        ASSERT_TRUE (started ()) << dump ();
        const std::string failed = watcher.monitor_line (kDeviceError);
        world.tokens.mode ({"wait", "error-once"});
        ASSERT_TRUE (wait_for_count (watcher, failed, 1)) << dump ();
        std::this_thread::sleep_for (std::chrono::microseconds (sc_wait_failures_last_at_most_us) + 2s);
        world.tokens.mode ({"wait", "error-once"});
        ASSERT_TRUE (wait_for_count (watcher, failed, 2)) << dump ();
        world.tokens.insert (0, "after-failures");
        letters = watcher.read_output (1);
        break;
      }
    case Action::driver_goes_stale:
      ASSERT_TRUE (started ()) << dump ();
      world.tokens.insert (0, "before");
      letters = watcher.read_output (1);
      world.tokens.mode ({"wait", "stale"});
      ASSERT_TRUE (watcher.wait_for_log (watcher.monitor_line ("security token driver re-initialized"))) << dump ();
      world.tokens.remove (0);
      letters += watcher.read_output (1);
      world.tokens.insert (0, "after");
      letters += watcher.read_output (1);
      break;
    case Action::signal_while_loading:
      {
        const std::string mark = world.dir.file ("load-mark");
        auto deadline = std::chrono::steady_clock::now () + std::chrono::milliseconds (kWatcherTimeoutMs);
        while (read_file (mark).empty () && std::chrono::steady_clock::now () < deadline)
          std::this_thread::sleep_for (1ms);
        ASSERT_EQ (read_file (mark), "loading\n") << dump ();
        break;
      }
    case Action::spurious_returns:
      {
        ASSERT_TRUE (started ()) << dump ();
        const std::string spurious = watcher.monitor_line ("spurrious event occurred");
        const std::string pass = watcher.monitor_line ("waiting for token event");
        auto begin = std::chrono::steady_clock::now ();
        world.tokens.mode ({"wait", c.wait_mode});
        std::this_thread::sleep_for (3s);
        double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now () - begin).count ();
        /* A few at once, then about one pass a second: not a busy loop. */
        EXPECT_LE (static_cast<double> (count_lines (watcher, pass)), 12 + 2 * seconds) << dump ();
        EXPECT_EQ (count_lines (watcher, spurious), 3u) << dump ();

        /* A real event starts afresh. */
        world.tokens.mode ({"wait", "block"});
        world.tokens.insert (0, "real");
        letters = watcher.read_output (1);
        world.tokens.mode ({"wait", c.wait_mode});
        EXPECT_TRUE (wait_for_count (watcher, spurious, 6)) << dump ();
        EXPECT_EQ (
          count_lines (watcher, watcher.monitor_line ("the driver's wait keeps returning at once, slowing down")), 2u)
          << dump ();
        break;
      }
    case Action::descriptor_limit:
      {
        ASSERT_TRUE (started ()) << dump ();
        world.tokens.insert (0, "before");
        letters = watcher.read_output (1);
        /* Room for the driver's and the log's own brief opens, no more. */
        rlim_t open_now = watcher.descriptors ().size ();
        struct rlimit limit = {open_now + 2, open_now + 2};
        ASSERT_EQ (prlimit (watcher.pid (), RLIMIT_NOFILE, &limit, nullptr), 0) << strerror (errno);
        world.tokens.remove (0);
        letters += watcher.read_output (1);
        world.tokens.insert (0, "after");
        letters += watcher.read_output (1);
        world.tokens.remove (0);
        letters += watcher.read_output (1);
        break;
      }
    case Action::timed_pairs:
      {
        /* Letters as they come, on a thread of their own; each change at
         * its time. Once the watcher runs (it caught the signals), the
         * monitor has started: its line may not have reached the log. */
        const size_t changes = 2 * static_cast<size_t> (c.pairs);
        std::vector<std::chrono::steady_clock::time_point> changed, arrived;
        std::thread reader ([&] {
          while (letters.size () < changes)
            {
              std::string got = watcher.read_output (1);
              if (got.empty ())
                return;
              letters += got;
              arrived.push_back (std::chrono::steady_clock::now ());
            }
        });
        auto next = std::chrono::steady_clock::now ();
        for (size_t i = 0; i < changes; i++, next += 100ms)
          {
            std::this_thread::sleep_until (next);
            if (i % 2 == 0)
              world.tokens.insert (0, "paced-" + std::to_string (i));
            else
              world.tokens.remove (0);
            changed.push_back (std::chrono::steady_clock::now ());
          }
        reader.join ();
        double slowest_ms = 0;
        for (size_t i = 0; i < std::min (changed.size (), arrived.size ()); i++)
          slowest_ms =
            std::max (slowest_ms, std::chrono::duration<double, std::milli> (arrived[i] - changed[i]).count ());
        std::cout << "slowest letter after its change: " << slowest_ms << " ms\n";
        RecordProperty ("slowest_letter_ms", std::to_string (slowest_ms));
        if (c.logger == Logger::reads_slowly)
          {
            auto counted = [&] {
              for (const auto &r : watcher.records ())
                if (r.message.starts_with (kDropped))
                  return true;
              return false;
            };
            auto deadline = std::chrono::steady_clock::now () + std::chrono::milliseconds (kWatcherTimeoutMs);
            while (!counted () && std::chrono::steady_clock::now () < deadline)
              std::this_thread::sleep_for (50ms);
            EXPECT_TRUE (counted ()) << "no line counts the dropped ones\n" << dump ();
          }
        break;
      }
    case Action::inject_record:
    case Action::inject_record_then_fail:
      {
        ASSERT_TRUE (started ()) << dump ();
        int fd = watcher.open_event_pipe ();
        ASSERT_GE (fd, 0) << "no event pipe\n" << dump ();
        EXPECT_EQ (write (fd, c.record.data (), c.record.size ()), static_cast<ssize_t> (c.record.size ()));
        close (fd);
        if (c.action == Action::inject_record_then_fail)
          world.tokens.mode ({"wait", "error"});
        break;
      }
    }

  const auto end_sent = std::chrono::steady_clock::now ();
  if (!c.ends_by_itself)
    watcher.send (c.end_signal);
  auto status = watcher.wait_exit (c.end_within_ms);
  if (c.logger != Logger::keeps_up)
    {
      const double end_ms =
        std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now () - end_sent).count ();
      std::cout << "ended " << end_ms << " ms after the signal\n";
      RecordProperty ("end_ms", std::to_string (end_ms));
    }
  if (burst.joinable ())
    burst.join ();
  if (c.killed_by)
    {
      ASSERT_TRUE (status && WIFSIGNALED (*status) && WTERMSIG (*status) == c.killed_by)
        << describe_status (status) << "\n"
        << dump ();
    }
  else
    {
      ASSERT_TRUE (status && WIFEXITED (*status) && WEXITSTATUS (*status) == c.exit_status)
        << describe_status (status) << "\n"
        << dump ();
    }

  if (c.action != Action::close_output)
    {
      auto rest = watcher.read_to_end ();
      ASSERT_TRUE (rest) << "standard output did not end\n" << dump ();
      letters += *rest;
      if (c.output)
        EXPECT_EQ (letters, *c.output) << dump ();
      else
        EXPECT_EQ (letters.find_first_not_of (c.output_bytes), std::string::npos) << letters;
    }

  const Placeholders placeholders = {{"{dir}", world.dir.path ()}};
  expect_lines_in_order (watcher, c.lines, placeholders, dump);
  auto records = watcher.records ();
  for (const auto &line : c.absent)
    for (const auto &r : records)
      EXPECT_NE (r.message, expected_message (watcher, line, placeholders)) << dump ();
  /* The fixture's stall was real: the logger took nothing. */
  if (c.logger == Logger::never_reads)
    {
      EXPECT_TRUE (records.empty ()) << dump ();
    }
}

INSTANTIATE_TEST_SUITE_P (faults, watcher, ::testing::ValuesIn (kFaultCases),
                          [] (const ::testing::TestParamInfo<FaultCase> &info) { return info.param.name; });

} // namespace
} // namespace stw::test
