#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/router_paths.h"

namespace kavro::care {

// The router's own programs that care operations run. The defaults are their places on the
// router; tests point them at scripts of their own.
struct PlatformPaths {
  std::string logread = "/sbin/logread";
  std::string dnsmasq = kDhcpInitScript;
  std::string wifi = "/sbin/wifi";
  std::string opennds = kPortalInitScript;
};

// A program and its arguments, passed to it directly, never through a shell.
using CommandLine = std::vector<std::string>;

// The fixed command line that restarts service `name`: "dhcp" (dnsmasq restart), "wifi" (wifi
// reload) or "portal" (opennds restart). Any other name fails with "unknown service " and the name
// written as a JSON string: in double quotes, with quotes, backslashes and control characters
// escaped.
Result<CommandLine> ServiceCommand(std::string_view name, const PlatformPaths& paths);

// The most output of a fixed command that is kept.
inline constexpr size_t kMaxFixedOutput = 4000;

struct FixedRun {
  // Standard output and error together, redacted, then cut to their last kMaxFixedOutput bytes
  // after "…".
  std::string output;
  // The program's failure: its start failure, "exit status N", "signal: <name>", "timed out" or
  // "cancelled". The output is never part of the text.
  Status status;
};

// Runs `line` (non-empty) until it ends or `limit` passes, when its process group is killed. A
// stop request kills it as well. Blocks the calling thread.
FixedRun RunFixed(const CommandLine& line, std::chrono::milliseconds limit,
                  std::stop_token stop = {});

}  // namespace kavro::care
