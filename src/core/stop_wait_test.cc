/*
 * Checks that WaitOrStop returns true on a time-out and false on a stop, whether the stop comes
 * before or during the wait.
 */
#include "core/stop_wait.h"

#include <gtest/gtest.h>

#include <thread>

namespace kavro {
namespace {

using namespace std::chrono_literals;

TEST(WaitOrStopTest, TellsATimeOutFromAStop) {
  std::stop_source stop;
  EXPECT_TRUE(WaitOrStop(stop.get_token(), 1ms));
  EXPECT_TRUE(WaitOrStop(std::stop_token(), 1ms)) << "a token nobody can stop only times out";
  EXPECT_TRUE(WaitOrStop(stop.get_token(), 0ns));
  stop.request_stop();
  EXPECT_FALSE(WaitOrStop(stop.get_token(), 1h));
  EXPECT_FALSE(WaitOrStop(stop.get_token(), 0ns));
}

TEST(WaitOrStopTest, AStopFromAnotherThreadEndsTheWait) {
  std::stop_source stop;
  // The stop may land before or during the wait, and either must end it; the jthread joins at
  // scope end.
  std::jthread stopper([&stop] { stop.request_stop(); });
  EXPECT_FALSE(WaitOrStop(stop.get_token(), 1h));
}

}  // namespace
}  // namespace kavro
