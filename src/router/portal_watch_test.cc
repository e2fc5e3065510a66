/*
 * Tests ParseUptime on sample status texts, Poll's verdicts over scripted answers and steady times
 * through a fake runner, and that Restarted is reported once. A last test runs the whole path,
 * with a shell script standing in for ndsctl and an engine receiving the watch's callbacks.
 */
#include "router/portal_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "core/logger.h"
#include "engine/engine.h"
#include "tests/fake_engine_deps.h"
#include "tests/temp_dir.h"

namespace kavro::router {
namespace {

using namespace std::chrono_literals;

TEST(ParseUptime, ReadsTheUptimeLine) {
  struct Case {
    std::string status;
    std::optional<std::chrono::seconds> uptime;
  };
  const Case cases[] = {
      {"Version: 10.3.1\nUptime: 1d 2h 3m 4s\nClients: 2\n", 93784s},
      {"Uptime: 0d 0h 12m 9s", 729s},
      {"  Uptime:   5m\r\n", 300s},
      {"Uptime: 75", 75s},
      {"Version: 10.3.1\n", std::nullopt},
      {"Uptime: soon\n", std::nullopt},
      {"Last Uptime: 5s\n", std::nullopt},
  };
  // The last case fails because the pattern needs "Uptime:" at the start of a line, after blanks
  // only.
  for (const Case& c : cases) EXPECT_EQ(ParseUptime(c.status), c.uptime) << c.status;
}

// One poll: the seconds since the previous one, and the status output (none: ndsctl failed).
struct Step {
  int after_s;
  std::optional<std::string> answer;
  bool lost;
};

struct PollCase {
  const char* name;
  std::vector<Step> steps;
};

class PollTest : public ::testing::TestWithParam<PollCase> {};

TEST_P(PollTest, NoticesAPortalThatStartedAgain) {
  SteadyTime now{};
  std::optional<std::string> answer;
  int held = 0;
  int lost = 0;
  PortalWatch watch({
      .run =
          [&](const std::string& path, const std::vector<std::string>& args, SteadyTime) {
            EXPECT_EQ(path, "/test/ndsctl");
            EXPECT_EQ(args, std::vector<std::string>{"status"});
            // A missing answer becomes a failed run, which Poll treats as unanswered.
            if (!answer) return RunResult{.status = Fail("ndsctl status: exit status 1")};
            return RunResult{.output = *answer};
          },
      .ndsctl = "/test/ndsctl",
      .steady = [&] { return now; },
      .on_held = [&] { ++held; },
      .on_lost = [&](bool noticed) { lost += noticed ? 1 : 100; },
  });
  int want_held = 0;
  int want_lost = 0;
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    now += std::chrono::seconds(step.after_s);
    answer = step.answer;
    EXPECT_EQ(watch.Poll(), step.lost) << "poll " << i;
    want_lost += step.lost ? 1 : 0;
    // on_held is expected only for an answered poll that was not a restart; a failed poll calls
    // neither.
    want_held += step.answer && !step.lost ? 1 : 0;
  }
  EXPECT_EQ(lost, want_lost);
  EXPECT_EQ(held, want_held);
}

// Traces with the default 8 s timeout and 2 s slack. In silent_once_then_still_the_same_run the
// failed poll keeps the first baseline, so 160+10 = 170 is not below 100+60 = 160; with 3 s
// instead, 13 < 160 is a restart. uptime_keeps_growing checks 140 against 130, then 170 against
// 161.
INSTANTIATE_TEST_SUITE_P(
    PortalWatch, PollTest,
    ::testing::Values(
        PollCase{"first_answer_is_the_baseline", {{0, "Uptime: 3s", false}}},
        PollCase{"uptime_keeps_growing",
                 {{0, "Uptime: 1m 40s", false},
                  {30, "Uptime: 2m 10s", false},
                  {31, "Uptime: 0d 0h 2m 40s", false}}},
        PollCase{"started_again", {{0, "Uptime: 100", false}, {30, "Uptime: 12s", true}}},
        PollCase{"started_again_just_after_the_last_poll",
                 {{0, "Uptime: 10m", false}, {30, "Uptime: 25s", true}}},
        PollCase{
            "silent_once_then_still_the_same_run",
            {{0, "Uptime: 100s", false}, {30, std::nullopt, false}, {30, "Uptime: 160s", false}}},
        PollCase{"silent_once_then_a_new_run",
                 {{0, "Uptime: 100s", false}, {30, std::nullopt, false}, {30, "Uptime: 3s", true}}},
        PollCase{"no_uptime_answering_again_after_silence",
                 {{0, "Version: 10", false},
                  {30, "Version: 10", false},
                  {30, std::nullopt, false},
                  {30, "Version: 10", true},
                  {30, "Version: 10", false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Restarted reports at once with noticed false. The next poll has no baseline, so uptime 20 s only
// sets one, and 50 s thirty seconds later gives 60, not below 20+30 = 50.
TEST(PortalWatch, ARestartTheDaemonMadeCountsOnce) {
  SteadyTime now{};
  std::string answer = "Uptime: 10m";
  std::vector<bool> lost;
  PortalWatch watch({
      .run = [&](const std::string&, const std::vector<std::string>&,
                 SteadyTime) { return RunResult{.output = answer}; },
      .steady = [&] { return now; },
      .on_lost = [&](bool noticed) { lost.push_back(noticed); },
  });
  EXPECT_FALSE(watch.Poll());
  watch.Restarted();
  EXPECT_EQ(lost, std::vector<bool>{false});
  now += 30s;
  answer = "Uptime: 20s";
  EXPECT_FALSE(watch.Poll());
  now += 30s;
  answer = "Uptime: 50s";
  EXPECT_FALSE(watch.Poll());
  EXPECT_EQ(lost, std::vector<bool>{false});
}

// A stand-in for ndsctl that keeps the portal's clients and uptime in files, as OpenNDS keeps them
// in memory: "restarting" it empties the client list and starts the uptime again.
constexpr char kStandIn[] = R"sh(#!/bin/sh
state="$(dirname "$0")"
case "$1" in
status)
	echo "Version: 10.3.1"
	echo "Uptime: $(cat "$state/uptime")"
	;;
auth)
	grep -v "^$2 " "$state/clients" >"$state/clients.new"
	echo "$2 $3" >>"$state/clients.new"
	mv "$state/clients.new" "$state/clients"
	;;
deauth)
	grep -v "^$2 " "$state/clients" >"$state/clients.new"
	mv "$state/clients.new" "$state/clients"
	;;
*) exit 2 ;;
esac
)sh";

class StandInPortal : public ::testing::Test {
 protected:
  void SetUp() override {
    Write("ndsctl", kStandIn);
    // The watch below gives no runner, so the default one runs this path, which needs the script
    // to be executable.
    ASSERT_EQ(chmod(dir_.File("ndsctl").c_str(), 0755), 0);
    Write("clients", "");
    // Starts the portal 100 s into its run.
    Write("uptime", "0d 0h 1m 40s");
    // The engine's router driver calls the same script, so its grants change the clients file that
    // the test reads.
    nds_.Ndsctl = dir_.File("ndsctl");
    auto engine = engine::Engine::Open({.dir = data_.path(),
                                        .clock = &clock_,
                                        .router = &nds_,
                                        .link = &link_,
                                        .log = &Logger::Discard()});
    ASSERT_TRUE(engine) << engine.error().text();
    engine_ = std::move(*engine);
  }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.File(name), std::ios::trunc) << text;
  }
  std::string Clients() {
    std::ifstream in(dir_.File("clients"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // `seconds` of engine ticks, and as much steady time.
  void Pass(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock_.Advance(1s);
      engine_->Tick();
    }
    steady_ += std::chrono::seconds(seconds);
  }

  testing::TempDir dir_;
  testing::TempDir data_;
  testing::FakeClock clock_;
  testing::FakeCoinLink link_;
  OpenNDS nds_;
  std::unique_ptr<engine::Engine> engine_;
  SteadyTime steady_{};
};

TEST_F(StandInPortal, APhoneCutByAPortalRestartIsLetThroughAgainWithItsPaidTime) {
  constexpr char kMac[] = "aa:bb:cc:dd:ee:01";
  ASSERT_TRUE(engine_->GrantCredit("voucher", "voucher:a", kMac, 600, 0, "voucher"));
  // The grant reaches the script's auth as the MAC and 10.
  ASSERT_EQ(Clients(), std::string(kMac) + " 10\n");
  int lost = 0;
  PortalWatch watch({
      .ndsctl = dir_.File("ndsctl"),
      .steady = [this] { return steady_; },
      .on_held = [this] { engine_->ClientsHeld(); },
      .on_lost =
          [&](bool) {
            ++lost;
            engine_->ClientsForgotten();
          },
  });
  // Uptime 100 s at steady 0 sets the baseline; 30 s later 130 s is held, which tells the engine
  // the phone was held with 30 s used.
  EXPECT_FALSE(watch.Poll());
  Pass(30);
  Write("uptime", "0d 0h 2m 10s");
  EXPECT_FALSE(watch.Poll());
  Pass(20);
  // The portal restarts and forgets the phone, which goes on paying until that is noticed.
  Write("clients", "");
  Write("uptime", "0d 0h 0m 3s");
  Pass(10);
  // Charged for all 60 s since the grant, 30 of them after the last held poll.
  ASSERT_EQ(engine_->SessionView(kMac)->ConsumedSeconds, 60);
  Write("uptime", "0d 0h 0m 13s");
  // 13+2+8 = 23 is below 130+30 = 160, so this poll reports the restart.
  EXPECT_TRUE(watch.Poll());
  EXPECT_EQ(lost, 1);
  // Back through with the time it had when the portal was last seen holding it: 570 s, 10 min.
  EXPECT_EQ(Clients(), std::string(kMac) + " 10\n");
  auto view = engine_->SessionView(kMac);
  EXPECT_EQ(view->ConsumedSeconds, 30);
  EXPECT_TRUE(view->RouterAuthorized);
}

}  // namespace
}  // namespace kavro::router
