#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "router/opennds.h"

namespace kavro::router {

// How long the portal says it has run, from the "Uptime:" line of "ndsctl status" ("1d 2h 3m 4s",
// any of the parts, or plain seconds); none without a line that reads so.
std::optional<std::chrono::seconds> ParseUptime(std::string_view status);

// Notices that the captive portal has forgotten its clients. OpenNDS keeps them in memory only,
// so its restart (by its init script, a firewall reload or a crash) cuts off every phone it let
// through. Each poll asks "ndsctl status" how long the portal has run: an uptime shorter than the
// last one plus the time between the polls means it started again in between. A portal that
// reports no uptime counts as restarted when it answers again after failing to answer.
//
// Thread-safe: Poll and Loop belong to one task; Restarted may come from any other.
class PortalWatch {
 public:
  struct Options {
    Runner run;  // ExecRunner when empty
    std::string ndsctl = "/usr/bin/ndsctl";
    std::chrono::milliseconds timeout = std::chrono::seconds(8);  // per status run
    std::function<SteadyTime()> steady;                           // steady_clock when empty
    // The portal holds its clients as of now.
    std::function<void()> on_held;
    // It forgot them since the last on_held; `noticed` is false when Restarted said so.
    std::function<void(bool noticed)> on_lost;
  };

  explicit PortalWatch(Options options);
  PortalWatch(const PortalWatch&) = delete;
  PortalWatch& operator=(const PortalWatch&) = delete;

  // Asks the portal once; returns whether it forgot its clients since the last poll.
  bool Poll();
  // Poll every `interval`, the first a full interval after the start, until `stop`.
  void Loop(std::chrono::nanoseconds interval, std::stop_token stop);
  // The daemon restarted the portal itself: on_lost at once, and the next poll does not count
  // that restart again.
  void Restarted();

 private:
  struct Seen {
    SteadyTime at;
    std::optional<std::chrono::seconds> uptime;
  };

  Options opt_;
  std::mutex mu_;
  std::optional<Seen> last_;  // the last answer, none before the first or after Restarted
  bool unanswered_ = false;   // the last poll got no answer
};

}  // namespace kavro::router
