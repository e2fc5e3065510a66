#include "app/main_loop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

namespace kavro::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(NextDueTest, KeepsThePhaseAndHoldsOnePendingTick) {
  const Clock::time_point t0{};
  struct Case {
    std::chrono::milliseconds now;
    std::chrono::milliseconds next;
  } cases[] = {
      {0ms, 1000ms},     // on time
      {999ms, 1000ms},   // late, but not by a period
      {1000ms, 1000ms},  // a whole period late: one pending tick, taken at once
      {3500ms, 3000ms},  // three periods passed during a long action: one tick, then on phase
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextDue(t0, 1s, t0 + c.now), t0 + c.next) << c.now.count();
  }
  // Once the pending tick is taken, the next one is on the old phase again.
  EXPECT_EQ(NextDue(t0 + 3000ms, 1s, t0 + 3001ms), t0 + 4000ms);
}

// Runs the loop with short periods, logging each action as it starts and ends.
class MainLoopTest : public ::testing::Test {
 protected:
  std::function<void()> Action(const std::string& name) {
    return [this, name] {
      log_.push_back(name + "+");
      ++count_[name];
      if (stop_after_ && stop_after_()) std::raise(SIGTERM);
      log_.push_back(name + "-");
    };
  }
  LoopActions AllActions() {
    return {.tick = Action("tick"),
            .heartbeat = Action("heartbeat"),
            .retry = Action("retry"),
            .checkpoint = Action("checkpoint"),
            .compact = Action("compact")};
  }

  std::vector<std::string> log_;
  std::map<std::string, int> count_;
  std::function<bool()> stop_after_;
};

TEST_F(MainLoopTest, RunsEachActionToCompletionUntilASignal) {
  stop_after_ = [this] {
    for (const char* name : {"tick", "heartbeat", "retry", "checkpoint", "compact"}) {
      if (count_[name] < 2) return false;
    }
    return true;
  };
  MainLoop loop(AllActions(),
                {.tick = 1ms, .heartbeat = 2ms, .retry = 3ms, .checkpoint = 4ms, .compact = 40ms});
  EXPECT_EQ(loop.Run(), SIGTERM);

  // One action at a time: every start is followed by its own end, including the one that raised
  // the signal; nothing runs after it.
  ASSERT_FALSE(log_.empty());
  ASSERT_EQ(log_.size() % 2, 0u);
  for (size_t i = 0; i < log_.size(); i += 2) {
    std::string name = log_[i].substr(0, log_[i].size() - 1);
    EXPECT_EQ(log_[i], name + "+");
    EXPECT_EQ(log_[i + 1], name + "-");
  }
  EXPECT_TRUE(stop_after_());
  // The tick ran more often. Compaction is forty times rarer, so this holds even on a slow machine
  // (an emulator under load) where one turn of the loop takes several tick periods.
  EXPECT_GT(count_["tick"], count_["compact"]);
}

TEST_F(MainLoopTest, ASignalBeforeRunIsQueuedAndEndsItAtOnce) {
  MainLoop loop(AllActions(),
                {.tick = 1h, .heartbeat = 1h, .retry = 1h, .checkpoint = 1h, .compact = 1h});
  std::raise(SIGINT);
  EXPECT_EQ(loop.Run(), SIGINT);
  EXPECT_TRUE(log_.empty());
}

TEST_F(MainLoopTest, ASecondSignalDuringShutdownIsAbsorbed) {
  MainLoop loop(AllActions(),
                {.tick = 1h, .heartbeat = 1h, .retry = 1h, .checkpoint = 1h, .compact = 1h});
  std::raise(SIGTERM);
  ASSERT_EQ(loop.Run(), SIGTERM);
  // Shutdown is running now; with the default disposition this would end the test process.
  std::raise(SIGTERM);
  std::raise(SIGINT);
  SUCCEED();
}

TEST_F(MainLoopTest, EmptyActionsAreSkippedAndTimersStartOnePeriodLate) {
  Clock::time_point created = Clock::now();
  Clock::time_point first_tick{};
  int ticks = 0;
  MainLoop loop({.tick =
                     [&] {
                       if (++ticks == 1) first_tick = Clock::now();
                       if (ticks == 3) std::raise(SIGTERM);
                     }},
                {.tick = 20ms, .heartbeat = 1ms, .retry = 1ms, .checkpoint = 1ms, .compact = 1ms});
  EXPECT_EQ(loop.Run(), SIGTERM);
  // A tick that fell due while the third one ran late (a loaded sanitizer run) may still come
  // before the signal's wake-up: the reactor orders the two either way, so only "at least" holds.
  EXPECT_GE(ticks, 3);
  EXPECT_GE(first_tick - created, 20ms);
}

}  // namespace
}  // namespace kavro::app
