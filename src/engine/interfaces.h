#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/ids.h"
#include "core/result.h"

namespace kavro::engine {

// The captive-portal router driver. Implementations are safe to call from several threads at
// once; calls may run an outside program for seconds, so the engine never holds its lock across
// them.
class Router {
 public:
  virtual ~Router() = default;
  // Lets the client through for `seconds` at the given rates (0 means no limit); replaces any
  // earlier grant for the same client.
  virtual Status Authorize(const std::string& mac, int64_t seconds, int64_t down_kbps,
                           int64_t up_kbps) = 0;
  // Cuts the client off now.
  virtual Status Disconnect(const std::string& mac) = 0;
  // The client's MAC in canonical form; an empty text means the router knows no such client.
  virtual Result<std::string> LookupMac(const std::string& ip) = 0;
};

// The path to the connected coin box. Send must not block on or call back into the engine: the
// engine calls it with its own lock held.
class CoinLink {
 public:
  virtual ~CoinLink() = default;
  // Sends the command lines in order, together: what answers one coin (its "ACK" and the "ENABLE"
  // that follows) leaves in one write, so the box never waits for the second half.
  virtual void Send(const std::vector<std::string>& lines) = 0;
};

}  // namespace kavro::engine
