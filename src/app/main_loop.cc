/*
 * Runs the daemon's periodic actions and its stop signals on one io_context. The constructor sets
 * each timer one period out and arms it. Each firing runs the action, moves the expiry forward
 * with NextDue and rearms. Run records the first signal and stops the context.
 */
#include "app/main_loop.h"

#include <csignal>

namespace kavro::app {

using Clock = std::chrono::steady_clock;

Clock::time_point NextDue(Clock::time_point due, std::chrono::nanoseconds period,
                          Clock::time_point now) {
  Clock::time_point next = due + period;
  // Example: due 0, period 1 s, now 3.5 s. The next due of 1 s is not after now, so the result is
  // 0 + 1 s × 3 = 3 s: one tick taken at once, then 4 s.
  if (next > now) return next;
  // Late by one period or more: the newest tick that fell due stands for all the missed ones.
  return due + period * ((now - due) / period);
}

MainLoop::MainLoop(LoopActions actions, LoopPeriods periods)
    : signals_(io_, SIGINT, SIGTERM),
      timers_{{
          {io_, periods.tick, std::move(actions.tick)},
          {io_, periods.heartbeat, std::move(actions.heartbeat)},
          {io_, periods.retry, std::move(actions.retry)},
          {io_, periods.checkpoint, std::move(actions.checkpoint)},
          {io_, periods.compact, std::move(actions.compact)},
      }} {
  Clock::time_point now = Clock::now();
  for (Periodic& p : timers_) {
    p.timer.expires_at(now + p.period);
    Arm(p);
  }
}

void MainLoop::Arm(Periodic& p) {
  p.timer.async_wait([this, &p](const boost::system::error_code& ec) {
    // ec is set when the wait is cancelled; the signal check keeps a firing that was already
    // queued from running its action after the stop.
    if (ec || signal_ != 0) return;
    if (p.action) p.action();
    p.timer.expires_at(NextDue(p.timer.expiry(), p.period, Clock::now()));
    Arm(p);
  });
}

int MainLoop::Run() {
  signals_.async_wait([this](const boost::system::error_code& ec, int signo) {
    if (ec) return;
    signal_ = signo;
    // Stopping the context makes io_.run return without running handlers that are still queued.
    io_.stop();
  });
  io_.run();
  return signal_;
}

}  // namespace kavro::app
