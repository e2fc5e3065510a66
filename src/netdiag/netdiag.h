#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json_writer.h"
#include "core/result.h"
#include "core/runner.h"

// Upstream diagnostics: whether the router's own uplink reaches the internet.
namespace kavro::netdiag {

// Verdicts of one check.
inline constexpr char kOK[] = "ok";
inline constexpr char kNoWAN[] = "no_wan";
inline constexpr char kInternetDown[] = "internet_down";
inline constexpr char kDNSFailure[] = "dns_failure";

// The routing tables the kernel publishes, IPv4 and IPv6.
inline constexpr char kRouteTable[] = "/proc/net/route";
inline constexpr char kIPv6RouteTable[] = "/proc/net/ipv6_route";

// The last check. Each layer is "ok" or "fail"; times are UTC with whole seconds.
struct CheckResult {
  std::string Verdict;  // kOK, kNoWAN, kInternetDown or kDNSFailure
  std::string Gateway;
  std::string DNS;
  std::string Internet;
  std::string CheckedAt;

  bool operator==(const CheckResult&) const = default;
};

// One period in which the upstream was declared down.
struct Outage {
  std::string Verdict;  // the verdict that declared it down
  std::string Start;
  std::string End;      // empty while it lasts
  int64_t Seconds = 0;  // whole seconds from start to end, truncated

  bool operator==(const Outage&) const = default;
};
// {"verdict", "start", "end", "seconds"}; "end" left out while empty, "seconds" when 0.
void WriteOutage(json::Writer& w, const Outage& o);

// What the checker knows now.
struct Snapshot {
  CheckResult Last;  // all empty before the first check
  bool UpstreamDown = false;
  std::vector<Outage> Outages;  // oldest first
  std::string DownSince;        // empty unless down

  // "unknown" before the first check.
  std::string Verdict() const { return Last.Verdict.empty() ? "unknown" : Last.Verdict; }
};

// Where the router's default route leads: the first IPv4 default route of the table at `route`
// (the format of /proc/net/route) gives its gateway in dotted decimal, or "dev " and its interface
// when it has no gateway (a point-to-point uplink); failing that, the first IPv6 default route of
// the table at `ipv6_route` (the format of /proc/net/ipv6_route) gives "dev " and its interface.
// Routes that refuse traffic (the kernel's unreachable default on "lo") do not count. None when
// neither table holds a default route.
std::optional<std::string> LinuxDefaultRoute(const std::string& route = kRouteTable,
                                             const std::string& ipv6_route = kIPv6RouteTable);

// How long a network step may take: until `deadline`, or until `stop` is requested.
struct Limit {
  SteadyTime deadline;
  std::stop_token stop;
};

// A TCP connection to `address` ("a.b.c.d:port" or "[v6]:port", no name lookup), closed at once
// when it is made. Fails when it is not made within `limit`.
Status DialTCP(const std::string& address, const Limit& limit);

// The system resolver's lookup of `host`: success when it yields any address within `limit`. The
// resolver itself cannot be interrupted, so a lookup still running at the limit is left to
// finish on its own thread.
Status ResolveHost(const std::string& host, const Limit& limit);

// Probes the uplink in three layers (default route, TCP reachability, name resolution), keeps the
// last result and the history of outages, and reports each change between up and down.
//
// Thread-safe: Check and Run belong to one task; Snapshot may be called from any thread. on_change
// runs on the checking task without the checker's lock, so it may call Snapshot or take other
// locks.
class Checker {
 public:
  struct Options {
    // Where the default route leads, none without one; the routing tables by default.
    std::function<std::optional<std::string>()> default_gateway;
    // Succeeds when `host` resolves; must give up at the limit.
    std::function<Status(const std::string& host, const Limit& limit)> resolve;
    // Succeeds when a TCP connection to `address` is made; must give up at the limit.
    std::function<Status(const std::string& address, const Limit& limit)> dial;
    std::string dns_host;
    std::vector<std::string> probes;  // tried in order until one connects
    // The limit for the network part of one check, all probes and the lookup together.
    std::chrono::nanoseconds timeout = std::chrono::seconds(4);
    Clock* clock = nullptr;  // the system clock when null
    // The monotonic clock behind timeout; steady_clock when empty.
    std::function<SteadyTime()> steady;
    // Failed checks in a row that declare the upstream down; below 1 counts as 1.
    int down_after = 2;
    // (down, verdict), once per transition; may be empty.
    std::function<void(bool down, const std::string& verdict)> on_change;
  };

  // The checker the daemon runs: routing table, system resolver, TCP dials, the system clock.
  // `probes` and `dns_host` are the public targets.
  static Options SystemOptions(std::vector<std::string> probes, std::string dns_host);

  explicit Checker(Options options);
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Runs one check and records it. A check that `stop` cuts short is returned but not recorded:
  // shutdown says nothing about the uplink.
  CheckResult Check(std::stop_token stop = {});
  // Checks at once, then every `interval`, until `stop` is requested.
  void Run(std::chrono::nanoseconds interval, std::stop_token stop);
  // A copy of what the checker knows.
  netdiag::Snapshot Snapshot();

 private:
  static constexpr size_t kMaxOutages = 20;

  void Update(const CheckResult& result);

  const Options opt_;

  std::mutex mu_;  // guards the fields below
  CheckResult last_;
  int fails_ = 0;  // failed checks in a row
  bool down_ = false;
  SysTime since_{};              // when it was declared down
  std::vector<Outage> outages_;  // at most kMaxOutages, oldest first
};

}  // namespace kavro::netdiag
