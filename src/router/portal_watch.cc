/*
 * Decides on each poll whether the captive portal started again since its last answer. Poll runs
 * the status command, reads the uptime with ParseUptime and compares it with the last answer's
 * uptime plus the steady time since. The last answer and the unanswered flag are shared under mu_,
 * and Restarted clears them so that the next poll only sets a new baseline.
 */
#include "router/portal_watch.h"

#include <re2/re2.h>

#include "core/stop_wait.h"

namespace kavro::router {
namespace {

// The uptime is whole seconds and each answer is late by up to a status run: smaller differences
// than this are the measurement, not a restart.
constexpr std::chrono::seconds kSlack{2};

}  // namespace

std::optional<std::chrono::seconds> ParseUptime(std::string_view status) {
  // Anchored at a line start, so "Last Uptime:" does not match; the capture stops before any CR or
  // LF.
  static const RE2 kLine(R"((?m)^[ \t]*Uptime:[ \t]*([^\r\n]*))");
  std::string line;
  if (!RE2::PartialMatch(status, kLine, &line)) return std::nullopt;
  int64_t seconds = 0;
  int parts = 0;
  size_t at = 0;
  while (at < line.size()) {
    if (line[at] == ' ' || line[at] == '\t') {
      ++at;
      continue;
    }
    int64_t n = 0;
    int digits = 0;
    // Nine digits at most keep every sum far from overflowing.
    for (; at < line.size() && line[at] >= '0' && line[at] <= '9' && digits < 9; ++at, ++digits) {
      n = n * 10 + (line[at] - '0');
    }
    if (digits == 0) return std::nullopt;
    int64_t unit = 1;
    if (at < line.size()) {
      switch (line[at]) {
        case 'd':
          unit = 86400;
          break;
        case 'h':
          unit = 3600;
          break;
        case 'm':
          unit = 60;
          break;
        case 's':
          unit = 1;
          break;
        case ' ':
        case '\t':
          unit = 0;
          break;
        default:
          return std::nullopt;
      }
      if (unit != 0) ++at;
    }
    // A number without a unit, or one followed by a blank, counts as seconds: "1d 2h 3m 4s" gives
    // 86400+7200+180+4 = 93784.
    seconds += n * (unit == 0 ? 1 : unit);
    ++parts;
  }
  if (parts == 0) return std::nullopt;
  return std::chrono::seconds(seconds);
}

PortalWatch::PortalWatch(Options options) : opt_(std::move(options)) {
  if (!opt_.run) opt_.run = ExecRunner();
  if (!opt_.steady) opt_.steady = [] { return std::chrono::steady_clock::now(); };
}

bool PortalWatch::Poll() {
  RunResult status = opt_.run(opt_.ndsctl, {"status"}, DeadlineAfter(opt_.timeout));
  const SteadyTime now = opt_.steady();
  bool lost = false;
  {
    std::lock_guard lock(mu_);
    if (!status.status) {
      // Not running, or busy with another caller: the next answer tells which.
      unanswered_ = true;
      return false;
    }
    const Seen seen{.at = now, .uptime = ParseUptime(status.output)};
    if (last_) {
      if (seen.uptime && last_->uptime) {
        // The status timeout is added because either answer may have come that late. Example: 100,
        // then 12 thirty seconds later: 12+2+8 = 22 < 130, lost.
        lost =
            *seen.uptime + kSlack + std::chrono::duration_cast<std::chrono::seconds>(opt_.timeout) <
            *last_->uptime + std::chrono::duration_cast<std::chrono::seconds>(now - last_->at);
      } else {
        // Without two uptimes, only an answer that follows a failed poll counts as a restart.
        lost = unanswered_;
      }
    }
    last_ = seen;
    unanswered_ = false;
  }
  // Callbacks run after the lock is released, so one may call Restarted without blocking on mu_.
  if (lost) {
    if (opt_.on_lost) opt_.on_lost(true);
  } else if (opt_.on_held) {
    opt_.on_held();
  }
  return lost;
}

void PortalWatch::Loop(std::chrono::nanoseconds interval, std::stop_token stop) {
  while (WaitOrStop(stop, interval)) Poll();
}

void PortalWatch::Restarted() {
  {
    std::lock_guard lock(mu_);
    last_.reset();
    unanswered_ = false;
  }
  if (opt_.on_lost) opt_.on_lost(false);
}

}  // namespace kavro::router
