#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "router/router.h"

namespace kavro::router {

// A driver that controls no network: it remembers grants in memory and makes up a MAC for each
// IPv4 address, so the daemon can run on any machine.
class Mock final : public RouterAPI {
 public:
  // Stores the grant under `mac` exactly as given; never fails.
  Status Authorize(const std::string& mac, int64_t seconds, int64_t down_kbps,
                   int64_t up_kbps) override;
  // Forgets the grant of `mac`; never fails.
  Status Disconnect(const std::string& mac) override;
  // "02:00:" followed by the four bytes of an IPv4 (or IPv4-mapped) address in hex, so
  // 10.0.0.7 gives 02:00:0a:00:00:07; "" for anything else.
  Result<std::string> LookupMac(const std::string& ip) override;
  std::string Capabilities() override;

  // The seconds last granted to `mac`, or nothing when it has no grant.
  std::optional<int64_t> Granted(const std::string& mac) const;
  // Every grant, by MAC.
  std::map<std::string, int64_t> Grants() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t> auth_;  // guarded by mu_
};

}  // namespace kavro::router
