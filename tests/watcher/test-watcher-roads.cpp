/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The letters the parent reads, on every road a driver's events take: the
 * virtual driver with its blocking wait; the same driver without one, so
 * that NSS polls it; p11-kit's proxy module with only the virtual driver
 * behind it (it has no blocking wait either); and OpenSC on the real PC/SC
 * stack, on its first reader and its second. Each row is a road and a
 * sequence of token changes with the exact letters expected: one letter
 * per change, whatever the road reports twice or late.
 *
 * "Quiet" waits as long as the road may take to report a change late or a
 * second time (NSS's polling: its one-second pause plus its one-second
 * presence cache), so that a letter too many has come before the next
 * step. At the end the watcher is stopped and the whole stream compared. */
#include "support/pcsc-stack.h"
#include "support/watcher-process.h"

#include "support/test-support.h"
#include "support/virtual-tokens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace stw::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void
sleep_for (Clock::duration d)
{
  std::this_thread::sleep_for (d);
}

bool
is_directory (const std::string &path)
{
  struct stat st;
  return stat (path.c_str (), &st) == 0 && S_ISDIR (st.st_mode);
}

/* A road: the driver the watcher loads and how its slot is changed. Tokens
 * are numbered; each insertion is a new token, also of the same number. */
class Road {
public:
  virtual ~Road () = default;
  /* Sets up what the road needs; why it cannot run here (the test then
   * fails), or empty. */
  virtual std::string set_up () { return {}; }
  virtual std::string driver () const = 0;
  virtual void add_options (WatcherOptions &) const {}
  virtual void insert (int token) = 0;
  virtual void remove () = 0;
  /* Replaces the token with another, as fast as the road allows. */
  virtual void swap (int token) = 0;
  /* Before the watcher starts with a token present: until the road holds it. */
  virtual bool settled () { return true; }
  virtual Clock::duration quiet () const = 0;
  /* How long the slowed presence check of the event thread takes. */
  virtual int slow_ms () const = 0;
  /* The least time a removed token stays out before it is put back. */
  virtual Clock::duration least_time_out () const { return 0ms; }
  virtual std::string dump () const { return {}; }
  /* Ends the tokens that belong to processes of the road. */
  virtual void end_tokens () {}
};

/* The project's virtual driver, slot 0. */
class VirtualRoad : public Road {
public:
  explicit VirtualRoad (bool polled) : polled_ (polled)
  {
    if (polled)
      tokens_.mode ({"wait", "unsupported"});
  }
  std::string driver () const override { return VirtualTokens::module_path (); }
  void insert (int token) override { tokens_.insert (0, label (token)); }
  void remove () override { tokens_.remove (0); }
  void swap (int token) override { tokens_.swap (0, label (token)); }
  Clock::duration quiet () const override { return polled_ ? 3s : 500ms; }
  int slow_ms () const override { return 300; }

private:
  static std::string label (int token) { return "token " + std::to_string (token); }

  VirtualTokens tokens_{2}; /* sets VTOKEN_DIR before the watcher inherits it */
  bool polled_;
};

const char kP11KitProxy[] = STW_P11KIT_PROXY;
const char kP11KitPackageModules[] = "/usr/share/p11-kit/modules";
const char kP11KitSystemConfig[] = "/etc/pkcs11";

/* p11-kit's proxy with the virtual driver as its only module. The watcher
 * runs in a mount namespace of its own where p11-kit's module directory
 * holds only that module and its system configuration is empty; the
 * user's configuration is switched off. */
class P11KitRoad : public VirtualRoad {
public:
  P11KitRoad () : VirtualRoad (false)
  {
    modules_.write ("vtoken.module", std::string ("module: ") + VirtualTokens::module_path () + "\n");
  }
  std::string set_up () override
  {
    if (access (kP11KitProxy, R_OK) != 0)
      return std::string ("p11-kit's proxy module is not installed (") + kP11KitProxy
             + "); scripts/install-deps installs p11-kit-modules";
    if (getuid () != 0)
      return "a private mount namespace needs root";
    if (!is_directory (kP11KitPackageModules))
      return std::string ("no ") + kP11KitPackageModules + " to cover with the test's modules";
    return {};
  }
  std::string driver () const override { return kP11KitProxy; }
  void add_options (WatcherOptions &options) const override
  {
    options.env.push_back ("P11_KIT_NO_USER_CONFIG=1");
    options.bind_mounts.push_back ({modules_.path (), kP11KitPackageModules});
    if (is_directory (kP11KitSystemConfig))
      options.bind_mounts.push_back ({empty_.path (), kP11KitSystemConfig});
  }
  /* The proxy has no blocking wait: NSS polls it. */
  Clock::duration quiet () const override { return 3s; }

private:
  TempDir modules_;
  TempDir empty_;
};

const char *const kCardGuids[] = {"00112233445566778899aabbccddeeff", "0102030405060708090a0b0c0d0e0f10"};

/* OpenSC on pcscd with vpcd's virtual readers and virtual PIV cards. pcscd
 * polls its readers about every 400 ms and can miss a card held in or out
 * for less, so a card stays in at least 1 s and out at least 0.5 s where
 * both changes must be seen. */
class RealStackRoad : public Road {
public:
  explicit RealStackRoad (int reader) : reader_ (reader) {}
  std::string set_up () override
  {
    stack_ = std::make_unique<PcscStack> (dir_.path ());
    return stack_->running () ? "" : "pcscd did not start; its log:\n" + stack_->log ();
  }
  std::string driver () const override { return opensc_module_path (); }
  void insert (int token) override
  {
    sleep_until (removed_at_ + least_time_out ());
    put_in (token);
  }
  void remove () override
  {
    sleep_until (inserted_at_ + 1s);
    if (!cards_.empty ())
      cards_.back ()->remove ();
    removed_at_ = Clock::now ();
  }
  /* Out for 100 ms only: a card that pcscd never saw leave is still another
   * token to NSS. */
  void swap (int token) override
  {
    remove ();
    sleep_for (100ms);
    put_in (token);
  }
  bool settled () override { return cards_.empty () || stack_->wait_for_card (reader_, kWatcherTimeoutMs); }
  Clock::duration quiet () const override { return 1500ms; }
  int slow_ms () const override { return 2000; }
  Clock::duration least_time_out () const override { return 500ms; }
  std::string dump () const override
  {
    std::string text;
    for (size_t i = 0; i < cards_.size (); i++)
      text += "card " + std::to_string (i) + ":\n" + read_file (dir_.file ("card-" + std::to_string (i) + ".log"));
    return text + (stack_ ? stack_->log_tail () : "");
  }
  void end_tokens () override { cards_.clear (); }

private:
  static void sleep_until (Clock::time_point t) { std::this_thread::sleep_until (t); }
  void put_in (int token)
  {
    std::string log = dir_.file ("card-" + std::to_string (cards_.size ()) + ".log");
    cards_.push_back (std::make_unique<VirtualCard> (*stack_, reader_, kCardGuids[token], log));
    EXPECT_TRUE (cards_.back ()->inserted ()) << cards_.back ()->problem ();
    inserted_at_ = Clock::now ();
  }

  int reader_;
  TempDir dir_;
  std::unique_ptr<PcscStack> stack_;
  std::vector<std::unique_ptr<VirtualCard>> cards_;
  Clock::time_point inserted_at_ = Clock::now ();
  Clock::time_point removed_at_ = Clock::now () - 1s;
};

enum class RoadKind { kBlocking, kPolling, kP11KitProxy, kReader0, kReader1 };
const char *road_name (RoadKind kind);
void
PrintTo (RoadKind kind, std::ostream *os)
{
  *os << road_name (kind);
}

std::unique_ptr<Road>
make_road (RoadKind kind)
{
  switch (kind)
    {
    case RoadKind::kBlocking: return std::make_unique<VirtualRoad> (false);
    case RoadKind::kPolling: return std::make_unique<VirtualRoad> (true);
    case RoadKind::kP11KitProxy: return std::make_unique<P11KitRoad> ();
    case RoadKind::kReader0: return std::make_unique<RealStackRoad> (0);
    case RoadKind::kReader1: return std::make_unique<RealStackRoad> (1);
    }
  return nullptr;
}

const char *
road_name (RoadKind kind)
{
  switch (kind)
    {
    case RoadKind::kBlocking: return "BlockingWait";
    case RoadKind::kPolling: return "NssPolling";
    case RoadKind::kP11KitProxy: return "P11KitProxy";
    case RoadKind::kReader0: return "RealStackReader0";
    case RoadKind::kReader1: return "RealStackReader1";
    }
  return "";
}

struct Step {
  enum Kind {
    kStart,  /* the watcher starts; every later change is an event */
    kInsert, /* token number n */
    kRemove,
    kSwap,           /* to token number n, with no removal in between */
    kPullAndPutBack, /* token n out and in again while the event thread
                        handles the removal */
    kRead,           /* these letters come next */
    kQuiet,
  } kind;
  int token = 0;
  std::string letters = {};
};

struct Scenario {
  const char *name;
  bool slowed; /* the event thread's presence check is slowed */
  std::vector<Step> steps;
  std::string letters; /* the whole stream */
  friend void PrintTo (const Scenario &s, std::ostream *os) { *os << s.name; }
};

const Scenario kScenarios[] = {
  {"PresentAtStartThenRemoved",
   false,
   {{Step::kInsert, 0}, {Step::kStart}, {Step::kQuiet}, {Step::kRemove}, {Step::kRead, 0, "R"}},
   "R"},
  {"InsertThenRemove",
   false,
   {{Step::kStart}, {Step::kInsert, 0}, {Step::kRead, 0, "I"}, {Step::kQuiet}, {Step::kRemove}, {Step::kRead, 0, "R"}},
   "IR"},
  {"Swap",
   false,
   {{Step::kStart},
    {Step::kInsert, 0},
    {Step::kRead, 0, "I"},
    {Step::kQuiet},
    {Step::kSwap, 1},
    {Step::kRead, 0, "RI"},
    {Step::kQuiet},
    {Step::kRemove},
    {Step::kRead, 0, "R"}},
   "IRIR"},
  {"PullAndPutBackWhileHandlingIsSlowed",
   true,
   {{Step::kStart},
    {Step::kInsert, 0},
    {Step::kRead, 0, "I"},
    {Step::kQuiet},
    {Step::kPullAndPutBack, 0},
    {Step::kRead, 0, "RI"},
    {Step::kQuiet},
    {Step::kRemove},
    {Step::kRead, 0, "R"}},
   "IRIR"},
};

using RoadRow = std::tuple<RoadKind, Scenario>;

class watcher_roads : public ::testing::TestWithParam<RoadRow> {
protected:
  void SetUp () override
  {
    road_ = make_road (std::get<0> (GetParam ()));
    std::string why = road_->set_up ();
    ASSERT_TRUE (why.empty ()) << why;
  }

  void TearDown () override
  {
    if (watcher_)
      watcher_->send (SIGTERM);
    watcher_.reset ();
    if (road_)
      road_->end_tokens ();
    road_.reset ();
  }

  void start (bool slowed)
  {
    dir_.write ("securitytokens.conf", driver_config (road_->driver ()));
    WatcherOptions options;
    road_->add_options (options);
    if (slowed)
      {
        options.preload.push_back (STW_SLOW_PRESENCE_LIBRARY);
        options.env.push_back ("STW_SLOW_PRESENCE_MS=" + std::to_string (road_->slow_ms ()));
        options.env.push_back ("STW_SLOW_PRESENCE_MARK=" + marks ());
      }
    watcher_ = std::make_unique<WatcherProcess> (dir_.path (), options);
    ASSERT_TRUE (watcher_->wait_until_ready ()) << dump ();
    ASSERT_TRUE (watcher_->wait_for_log (watcher_->monitor_line ("security token monitor started"))) << dump ();
  }

  std::string marks () const { return dir_.file ("slowed-presence-checks"); }
  size_t marks_so_far () const
  {
    std::string text = read_file (marks ());
    return std::count (text.begin (), text.end (), '\n');
  }

  /* Takes the token out, waits until the event thread is in its slowed
   * presence check for that change, and puts the token back. */
  void pull_and_put_back (int token)
  {
    size_t before = marks_so_far ();
    road_->remove ();
    auto removed_at = Clock::now ();
    auto deadline = removed_at + std::chrono::milliseconds (kWatcherTimeoutMs);
    while (marks_so_far () == before && Clock::now () < deadline)
      sleep_for (5ms);
    ASSERT_GT (marks_so_far (), before) << "the removal never reached the event thread\n" << dump ();
    std::this_thread::sleep_until (removed_at + road_->least_time_out ());
    road_->insert (token);
  }

  std::string dump () const
  {
    return (watcher_ ? watcher_->transcript () : std::string ()) + (road_ ? road_->dump () : std::string ());
  }

  TempDir dir_;
  std::unique_ptr<Road> road_;
  std::unique_ptr<WatcherProcess> watcher_;
};

TEST_P (watcher_roads, OneLetterPerTokenChange)
{
  const Scenario &scenario = std::get<1> (GetParam ());
  std::string got;
  for (const Step &step : scenario.steps)
    {
      switch (step.kind)
        {
        case Step::kStart:
          if (!road_->settled ())
            FAIL () << "the road never held the token\n" << dump ();
          start (scenario.slowed);
          break;
        case Step::kInsert: road_->insert (step.token); break;
        case Step::kRemove: road_->remove (); break;
        case Step::kSwap: road_->swap (step.token); break;
        case Step::kPullAndPutBack: pull_and_put_back (step.token); break;
        case Step::kRead:
          {
            std::string letters = watcher_->read_output (step.letters.size ());
            got += letters;
            ASSERT_EQ (letters.size (), step.letters.size ()) << "letters so far: \"" << got << "\"\n" << dump ();
            break;
          }
        case Step::kQuiet: sleep_for (road_->quiet ()); break;
        }
      if (HasFatalFailure ())
        return;
    }

  sleep_for (road_->quiet ());
  watcher_->send (SIGTERM);
  auto status = watcher_->wait_exit ();
  EXPECT_TRUE (exited_with (status, 0)) << describe_status (status) << "\n" << dump ();
  got += watcher_->read_to_end ().value_or ("<no end of stream>");
  EXPECT_EQ (got, scenario.letters) << dump ();
}

std::string
row_name (const ::testing::TestParamInfo<RoadRow> &info)
{
  return std::string (road_name (std::get<0> (info.param))) + "_" + std::get<1> (info.param).name;
}

INSTANTIATE_TEST_SUITE_P (virtual_driver, watcher_roads,
                          ::testing::Combine (::testing::Values (RoadKind::kBlocking, RoadKind::kPolling,
                                                                 RoadKind::kP11KitProxy),
                                              ::testing::ValuesIn (kScenarios)),
                          row_name);

/* pcscd is one per host: these rows hold the test run's pcscd lock. */
INSTANTIATE_TEST_SUITE_P (real_stack, watcher_roads,
                          ::testing::Combine (::testing::Values (RoadKind::kReader0, RoadKind::kReader1),
                                              ::testing::ValuesIn (kScenarios)),
                          row_name);

} // namespace
} // namespace stw::test
