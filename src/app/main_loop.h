#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>

namespace kavro::app {

// What the main loop does at each of its five periods. An empty action is skipped (the
// heartbeat is empty unless the coin box is simulated).
struct LoopActions {
  std::function<void()> tick;        // the engine's Tick
  std::function<void()> heartbeat;   // a heartbeat of the simulated coin box
  std::function<void()> retry;       // the engine's RetryUnauthorized
  std::function<void()> checkpoint;  // the engine's Checkpoint
  std::function<void()> compact;     // the engine's Compact, not forced
};

// Every period must be positive.
struct LoopPeriods {
  std::chrono::nanoseconds tick = std::chrono::seconds(1);
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(5);
  std::chrono::nanoseconds retry = std::chrono::seconds(15);
  std::chrono::nanoseconds checkpoint = std::chrono::seconds(60);
  std::chrono::nanoseconds compact = std::chrono::hours(1);
};

// When a periodic timer that was due at `due` fires next, taken at `now`. It keeps its phase and
// holds at most one pending tick: periods that passed during a long action are not made up, but
// the latest one that fell due is taken at once.
std::chrono::steady_clock::time_point NextDue(std::chrono::steady_clock::time_point due,
                                              std::chrono::nanoseconds period,
                                              std::chrono::steady_clock::time_point now);

// The daemon's main loop: five periodic timers and the stop signals (SIGINT, SIGTERM), served by
// one thread, so each action runs to completion before the next one starts and the actions need
// no lock of their own. When several are ready at once, their order is not defined.
//
// Construction arms the timers (each fires first one period later) and registers the signals,
// queueing them until Run takes them. The registration lasts as long as the object: keep it
// alive until the process has shut down, so that a second signal during shutdown is absorbed
// instead of killing the process. At most one MainLoop may exist at a time.
class MainLoop {
 public:
  explicit MainLoop(LoopActions actions, LoopPeriods periods = {});
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Runs the actions as their timers fall due until SIGINT or SIGTERM arrives (or arrived since
  // construction); returns that signal's number without running anything else. Call once, from
  // the thread that owns the loop.
  int Run();

 private:
  struct Periodic {
    Periodic(boost::asio::io_context& io, std::chrono::nanoseconds period,
             std::function<void()> action)
        : timer(io), period(period), action(std::move(action)) {}
    boost::asio::steady_timer timer;
    std::chrono::nanoseconds period;
    std::function<void()> action;
  };

  void Arm(Periodic& p);

  boost::asio::io_context io_;
  boost::asio::signal_set signals_;
  std::array<Periodic, 5> timers_;
  int signal_ = 0;
};

}  // namespace kavro::app
