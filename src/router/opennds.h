#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/runner.h"
#include "router/router.h"

namespace kavro::router {

// Runs a program until `deadline` and reports its combined output and status, as RunProgram
// does. Only `output` and `status` of the result are relied on.
using Runner = std::function<RunResult(const std::string& path,
                                       const std::vector<std::string>& args, SteadyTime deadline)>;

// A Runner that runs programs for real. A stop request on `stop` kills programs still running.
Runner ExecRunner(std::stop_token stop = {});

// Drives the captive portal through its control program and finds clients in the kernel's ARP
// table. It keeps no state of its own: set the fields before the driver is shared, then leave
// them; every call runs its own program.
class OpenNDS final : public RouterAPI {
 public:
  Runner Run = ExecRunner();
  std::string Ndsctl = "/usr/bin/ndsctl";
  std::string ArpPath = "/proc/net/arp";
  // The limit for each program run (and for the whole of Capabilities).
  std::chrono::milliseconds Timeout = std::chrono::seconds(8);
  // Router files read by Capabilities.
  std::string ReleasePath = "/etc/openwrt_release";
  std::string ModelPath = "/tmp/sysinfo/model";

  // Lets the client through for `seconds`, rounded up to whole minutes. Any earlier grant is
  // dropped first (that run's failure is ignored); the error is the grant's.
  Status Authorize(const std::string& mac, int64_t seconds, int64_t down_kbps,
                   int64_t up_kbps) override;
  Status Disconnect(const std::string& mac) override;
  // Looks an IPv4 address (or an IPv4-mapped IPv6 one) up in the ARP table; "" with no error for
  // any other address or when the table has no usable entry. Fails only when the table cannot be
  // read.
  Result<std::string> LookupMac(const std::string& ip) override;
  std::string Capabilities() override;
};

}  // namespace kavro::router
