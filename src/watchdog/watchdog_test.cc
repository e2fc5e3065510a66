/*
 * Tests the watchdog by pointing each service at the two shell scripts the fixture writes into a
 * temporary folder, then driving checks by hand against a fake clock. Events and state-file write
 * errors reach the test through the Options callbacks, so each test compares what it recorded. The
 * cases cover healthy and failing services, a limit of three restart attempts before giving up,
 * recovery, scripts killed at the timeout, the restart record kept in a state file across daemon
 * restarts, clock steps and failed writes, and the stop of Loop. Three small suites at the end
 * check the event log line and the default service table.
 */
#include "watchdog/watchdog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/fake_engine_deps.h"
#include "tests/fake_file_ops.h"
#include "tests/temp_dir.h"

namespace kavro::watchdog {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::pair<std::string, std::string>>;

// Services run by two scripts in a temporary folder. A service is up while the file "<name>.up"
// exists; each restart appends a line to "<name>.fixes" and then, by marker files, hangs, fails
// or brings the service up.
class WatchdogTest : public ::testing::Test {
 protected:
  // Both services start up, so only a service a test takes down fails its check.
  void SetUp() override {
    WriteScript("check", "[ -e \"$D/$1.up\" ]\n");
    WriteScript("fix",
                "echo x >> \"$D/$1.fixes\"\n"
                "[ -e \"$D/$1.fix-hangs\" ] && exec sleep 60\n"
                "[ -e \"$D/$1.fix-fails\" ] && exit 1\n"
                "[ -e \"$D/$1.fix-works\" ] && touch \"$D/$1.up\"\n"
                "exit 0\n");
    Up("opennds");
    Up("dnsmasq");
  }

  void WriteScript(const std::string& name, const std::string& body) {
    // The header sets D to the temporary folder in single quotes, so the scripts reach their
    // marker files by absolute path; mode 0700 makes the script runnable.
    testing::WriteFileOrDie(dir_.File(name), "#!/bin/sh\nD='" + dir_.path() + "'\n" + body);
    ASSERT_EQ(chmod(dir_.File(name).c_str(), 0700), 0);
  }
  void Mark(const std::string& file) { testing::WriteFileOrDie(dir_.File(file), ""); }
  void Up(const std::string& service) { Mark(service + ".up"); }
  void Down(const std::string& service) { std::filesystem::remove(dir_.File(service + ".up")); }
  // Counts the lines fix has appended, one per restart run; a missing file reads as zero.
  int Fixes(const std::string& service) {
    std::ifstream in(dir_.File(service + ".fixes"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // An empty state_file is what the tests pass for a watchdog with no state file; a null files is
  // passed when no fake file operations are wanted.
  std::unique_ptr<Watchdog> Make(std::string state_file = "",
                                 std::chrono::nanoseconds timeout = 20s, FileOps* files = nullptr) {
    // Table order is opennds then dnsmasq, which Reasons and Snapshot both follow.
    std::vector<Service> services;
    for (const auto& [name, reason] :
         {std::pair{"opennds", "portal_service_down"}, {"dnsmasq", "dhcp_service_down"}}) {
      services.push_back({.Name = name,
                          .Reason = reason,
                          .Check = {dir_.File("check"), name},
                          .Fix = {dir_.File("fix"), name}});
    }
    return std::make_unique<Watchdog>(Watchdog::Options{
        .services = std::move(services),
        .clock = &clock_,
        .timeout = timeout,
        .on_event = [this](const std::string& service,
                           const std::string& event) { events_.emplace_back(service, event); },
        .state_file = std::move(state_file),
        .on_write_error = [this](const Error& e) { write_errors_.push_back(e.text()); },
        .files = files,
    });
  }

  // Index 0 is opennds because Make lists it first.
  ServiceState Opennds(Watchdog& w) { return w.Snapshot()[0]; }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  Events events_;
  std::vector<std::string> write_errors_;
};

TEST_F(WatchdogTest, BeforeTheFirstCheckNothingIsKnown) {
  auto w = Make();
  EXPECT_TRUE(w->Reasons().empty());
  // Before any check, each state holds only its name, with every other field at its default.
  EXPECT_EQ(w->Snapshot(), (std::vector<ServiceState>{{.Name = "opennds"}, {.Name = "dnsmasq"}}));
  json::Writer out;
  WriteSnapshot(out, w->Snapshot());
  // The JSON lists services by name, dnsmasq before opennds, unlike the table order.
  EXPECT_EQ(out.str(),
            R"({"dnsmasq":{"down":false,"gaveUp":false,"last":"","restartsLastHour":0},)"
            R"("opennds":{"down":false,"gaveUp":false,"last":"","restartsLastHour":0}})");
}

TEST_F(WatchdogTest, HealthyServicesAreLeftAlone) {
  auto w = Make();
  w->CheckOnce();
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(w->Reasons().empty());
  EXPECT_EQ(Fixes("opennds") + Fixes("dnsmasq"), 0);
}

TEST_F(WatchdogTest, AServiceThatStaysDownIsRestartedThreeTimesThenGivenUpOnce) {
  auto w = Make();
  Down("opennds");
  // Six checks a minute apart: the first three each restart, the fourth gives up, and the last two
  // add no event, so gave_up is reported once.
  for (int minute = 0; minute < 6; ++minute) {
    w->CheckOnce();
    clock_.Advance(1min);
  }
  EXPECT_EQ(events_, (Events{{"opennds", "restarted"},
                             {"opennds", "restarted"},
                             {"opennds", "restarted"},
                             {"opennds", "gave_up"}}));
  EXPECT_EQ(Fixes("opennds"), 3);
  EXPECT_EQ(Fixes("dnsmasq"), 0);
  EXPECT_EQ(w->Reasons(), std::vector<std::string>{"portal_service_down"});
  EXPECT_EQ(Opennds(*w), (ServiceState{.Name = "opennds",
                                       .Down = true,
                                       .GaveUp = true,
                                       .RestartsLastHour = 3,
                                       .Last = "gave up 2025-01-01T00:05:00Z"}));
}

TEST_F(WatchdogTest, ReasonsFollowTableOrder) {
  auto w = Make();
  Down("dnsmasq");
  Down("opennds");
  w->CheckOnce();
  EXPECT_EQ(w->Reasons(), (std::vector<std::string>{"portal_service_down", "dhcp_service_down"}));
}

TEST_F(WatchdogTest, ARestartThatWorksIsFollowedByRecovery) {
  auto w = Make();
  Down("opennds");
  Mark("opennds.fix-works");
  w->CheckOnce();
  clock_.Advance(1min);
  // The first fix touched opennds.up, so this check finds the service up and reports recovered.
  w->CheckOnce();
  EXPECT_EQ(events_, (Events{{"opennds", "restarted"}, {"opennds", "recovered"}}));
  EXPECT_TRUE(w->Reasons().empty());
  EXPECT_EQ(Opennds(*w), (ServiceState{.Name = "opennds",
                                       .RestartsLastHour = 1,
                                       .Last = "recovered 2025-01-01T00:01:00Z"}));
  // The attempt stays on record after recovery, until a later failure prunes it.
  clock_.Advance(2h);
  // Two hours on, a healthy check leaves the old attempt counted; only a failing check prunes.
  w->CheckOnce();
  EXPECT_EQ(Opennds(*w).RestartsLastHour, 1);
  Down("opennds");
  std::filesystem::remove(dir_.File("opennds.fix-works"));
  // This check drops the attempt that is two hours old and records the new one, so the count stays
  // at one while the fix log reaches two.
  w->CheckOnce();
  EXPECT_EQ(Opennds(*w).RestartsLastHour, 1);
  EXPECT_EQ(Fixes("opennds"), 2);
}

TEST_F(WatchdogTest, AfterGivingUpOneRestartFollowsOnceTheOldestAttemptIsAnHourOld) {
  auto w = Make();
  Down("opennds");
  // Restarts at minutes 0, 1 and 2 and gives up at minute 3; the clock ends at minute 4.
  for (int minute = 0; minute <= 3; ++minute) {
    w->CheckOnce();
    clock_.Advance(1min);
  }
  ASSERT_EQ(events_.back().second, "gave_up");
  events_.clear();
  // Going back four minutes reaches the first attempt, and an hour less a second on is just short
  // of the hour that frees a slot.
  clock_.Set(clock_.Now() - 4min + 1h - 1s);  // the first attempt is a second short of an hour
  w->CheckOnce();
  EXPECT_TRUE(events_.empty());
  clock_.Advance(1s);
  // Two checks in the same second: the first frees the oldest slot and restarts, the second finds
  // the three slots full again, so one restart and four fixes in all.
  w->CheckOnce();
  w->CheckOnce();
  EXPECT_EQ(events_, (Events{{"opennds", "restarted"}}));
  EXPECT_EQ(Fixes("opennds"), 4);
  EXPECT_TRUE(Opennds(*w).GaveUp);
}

TEST_F(WatchdogTest, AFailedRestartStillCounts) {
  auto w = Make();
  Down("dnsmasq");
  Mark("dnsmasq.fix-fails");
  // No clock advance: failed restarts fill the three slots as restarts do, and the fourth check
  // gives up.
  for (int i = 0; i < 4; ++i) w->CheckOnce();
  EXPECT_EQ(events_, (Events{{"dnsmasq", "restart_failed"},
                             {"dnsmasq", "restart_failed"},
                             {"dnsmasq", "restart_failed"},
                             {"dnsmasq", "gave_up"}}));
  EXPECT_EQ(w->Reasons(), std::vector<std::string>{"dhcp_service_down"});
}

TEST_F(WatchdogTest, AWedgedRestartIsKilledAtItsLimitAndCounted) {
  // The limit holds for the healthy service's check too, which must finish within it even on a
  // loaded machine.
  auto w = Make("", 2s);
  Down("opennds");
  Mark("opennds.fix-hangs");
  w->CheckOnce();
  EXPECT_EQ(events_, (Events{{"opennds", "restart_failed"}}));
  EXPECT_EQ(Opennds(*w).RestartsLastHour, 1);
}

TEST_F(WatchdogTest, AWedgedCheckCountsAsDown) {
  WriteScript("check", "exec sleep 60\n");
  // Both checks sleep past the 300 ms limit, so both services count as down even though opennds.up
  // exists.
  auto w = Make("", 300ms);
  Mark("opennds.fix-works");
  w->CheckOnce();
  EXPECT_EQ(w->Reasons(), (std::vector<std::string>{"portal_service_down", "dhcp_service_down"}));
}

TEST_F(WatchdogTest, TheRestartLimitHoldsAcrossARestartOfTheDaemon) {
  const std::string state = dir_.File("watchdog.json");
  Down("opennds");
  {
    // The first watchdog makes three restarts and writes each to the state file before it is
    // destroyed.
    auto w = Make(state);
    for (int i = 0; i < 3; ++i) w->CheckOnce();
  }
  ASSERT_EQ(Fixes("opennds"), 3);
  struct stat st {};
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  // The state file is written with mode 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  events_.clear();
  // A new watchdog reads the three attempts back, so its first check gives up without running fix.
  auto w = Make(state);
  EXPECT_EQ(Opennds(*w).RestartsLastHour, 3);
  w->CheckOnce();
  EXPECT_EQ(events_, (Events{{"opennds", "gave_up"}}));
  EXPECT_EQ(Fixes("opennds"), 3);

  // The window still opens again once the attempts are an hour old.
  clock_.Advance(1h);
  // An hour on, the loaded attempts have aged out and fix runs once more.
  w->CheckOnce();
  EXPECT_EQ(Fixes("opennds"), 4);
  EXPECT_TRUE(write_errors_.empty());
}

TEST_F(WatchdogTest, AttemptsDatedAfterAClockStepBackDoNotHoldRestartsOff) {
  const std::string state = dir_.File("watchdog.json");
  // Runs once with the same watchdog and once with one rebuilt from the file after the step, as
  // each path must drop the attempts dated ahead of the clock.
  for (bool restart_daemon : {false, true}) {
    SCOPED_TRACE(restart_daemon ? "a daemon started after the step" : "one daemon");
    clock_.Set(std::chrono::sys_days{std::chrono::January / 1 / 2025});
    std::filesystem::remove(state);
    std::filesystem::remove(dir_.File("opennds.fixes"));
    Down("opennds");
    auto w = Make(state);
    for (int i = 0; i < 3; ++i) w->CheckOnce();
    ASSERT_EQ(Fixes("opennds"), 3);
    events_.clear();

    // Steps the clock back a day, so all three attempts now lie in the future.
    clock_.Set(std::chrono::sys_days{std::chrono::December / 31 / 2024});
    if (restart_daemon) w = Make(state);
    w->CheckOnce();
    EXPECT_EQ(events_, (Events{{"opennds", "restarted"}}));
    EXPECT_EQ(Fixes("opennds"), 4);
    // Only the attempt just made is on record, here and in the file.
    EXPECT_EQ(Opennds(*w).RestartsLastHour, 1);
    // A watchdog read from the file sees the same single attempt, so the file was rewritten
    // without the future ones.
    EXPECT_EQ(Opennds(*Make(state)).RestartsLastHour, 1);
  }
}

TEST_F(WatchdogTest, AStateFileThatDoesNotDecodeCountsAsNoRestarts) {
  const std::string state = dir_.File("watchdog.json");
  // Texts that do not decode: empty, cut off mid-array, a number where a time belongs, and an
  // array instead of an object.
  for (const char* text : {"", "{\"restarts\":{\"opennds\":[\"2025-01-01T00:00:00Z\",",
                           "{\"restarts\":{\"opennds\":[12]}}", "[]"}) {
    testing::WriteFileOrDie(state, text);
    EXPECT_EQ(Opennds(*Make(state)).RestartsLastHour, 0) << text;
  }
  testing::WriteFileOrDie(
      state,
      R"({"other":1,"restarts":{"gone":["2025-01-01T00:00:00Z"],"opennds":["2025-01-01T00:00:00Z"]}})");
  auto w = Make(state);
  EXPECT_EQ(Opennds(*w).RestartsLastHour, 1);
  // Only the services of the table are kept; the file is written anew at the next restart.
  Down("dnsmasq");
  w->CheckOnce();
  // The rewrite keeps only table services, drops the "other" member and writes times with
  // milliseconds.
  EXPECT_EQ(testing::ReadFileOrDie(state), R"({"restarts":{"dnsmasq":["2025-01-01T00:00:00.000Z"],)"
                                           R"("opennds":["2025-01-01T00:00:00.000Z"]}})");
}

TEST_F(WatchdogTest, AStateFileThatCannotBeWrittenIsReportedAndTheWatchdogGoesOn) {
  Down("opennds");
  // The folder of this path does not exist, so the write fails.
  auto w = Make(dir_.File("missing/watchdog.json"));
  w->CheckOnce();
  EXPECT_EQ(write_errors_.size(), 1u);
  EXPECT_EQ(events_, (Events{{"opennds", "restarted"}}));
}

// A restart whose record cannot be written still runs; the file keeps the last complete record
// and the next write holds every attempt, the unrecorded one too.
TEST_F(WatchdogTest, AFailedStateWriteKeepsTheLastRecordAndTheNextWriteHasEveryAttempt) {
  const std::string state = dir_.File("watchdog.json");
  testing::FakeFileOps files;
  Down("opennds");
  // Each pass fails a later file step; the loop ends at the first k whose failure never fires,
  // which must be the step after the last one.
  for (int k = 0;; ++k) {
    SCOPED_TRACE(k);
    std::filesystem::remove(state);
    events_.clear();
    write_errors_.clear();
    auto w = Make(state, 20s, &files);
    w->CheckOnce();
    // The record after the first restart, which a failed second write must leave intact.
    const std::string before = testing::ReadFileOrDie(state);

    clock_.Advance(1min);
    files.FailAtStep(k, /*tear=*/true);
    w->CheckOnce();
    const bool fired = files.fired();
    files.Heal();
    EXPECT_EQ(events_, (Events{{"opennds", "restarted"}, {"opennds", "restarted"}}));
    // A step that failed is reported once, and the restart still ran.
    EXPECT_EQ(write_errors_.size(), fired ? 1u : 0u);
    if (fired) {
      EXPECT_EQ(testing::ReadFileOrDie(state), before);
    }

    clock_.Advance(1min);
    w->CheckOnce();
    EXPECT_EQ(write_errors_.size(), fired ? 1u : 0u);
    // A fresh watchdog reading the file sees all three attempts, the one whose write failed
    // included.
    EXPECT_EQ(Opennds(*Make(state)).RestartsLastHour, 3);
    if (!fired) {
      EXPECT_EQ(k, 5);  // the write's open, write, flush, close and rename each failed once
      break;
    }
  }
}

TEST_F(WatchdogTest, LoopWaitsAFullIntervalAndEndsOnStop) {
  Down("opennds");
  auto w = Make();
  std::stop_source stop;
  // A one-hour interval: Loop waits before its first check, so stopping at once must end it with
  // no check run.
  std::thread loop([&] { w->Loop(1h, stop.get_token()); });
  stop.request_stop();
  loop.join();
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(Opennds(*w).Last, "");
}

TEST(OnWatchdogEventTest, LogsTheEventWithTheService) {
  std::string line;
  // The clock returns the epoch, which fixes the time field of the expected line.
  Logger log([&](std::string_view l) { line = l; }, [] { return SysTime{}; });
  OnWatchdogEvent(log, "dnsmasq", "gave_up");
  EXPECT_EQ(
      line,
      "{\"time\":\"1970-01-01T00:00:00.000Z\",\"level\":\"WARN\",\"msg\":\"watchdog.gave_up\","
      "\"service\":\"dnsmasq\"}\n");
}

// The services the daemon watches, with the scripts on the router that check and restart them.
TEST(DefaultServicesTest, WatchesThePortalAndDhcpThroughTheirInitScripts) {
  struct Want {
    std::string name, reason, script;
  };
  const Want want[] = {
      {"opennds", "portal_service_down", "/etc/init.d/opennds"},
      {"dnsmasq", "dhcp_service_down", "/etc/init.d/dnsmasq"},
  };
  // Each service checks with its init script's running command and restarts with its restart
  // command.
  std::vector<Service> services = DefaultServices();
  ASSERT_EQ(services.size(), std::size(want));
  for (size_t i = 0; i < services.size(); ++i) {
    const Service& s = services[i];
    EXPECT_EQ(s.Name, want[i].name);
    EXPECT_EQ(s.Reason, want[i].reason);
    EXPECT_EQ(s.Check, (std::vector<std::string>{want[i].script, "running"}));
    EXPECT_EQ(s.Fix, (std::vector<std::string>{want[i].script, "restart"}));
  }
}

}  // namespace
}  // namespace kavro::watchdog
