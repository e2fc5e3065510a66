#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/http.h"

namespace kavro::web {

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits "host:port" or "[v6 host]:port" into its parts (views into `text`); the port may be
// empty. Fails on a missing port, unbalanced brackets, or colons in an unbracketed host.
std::optional<HostPort> SplitHostPort(std::string_view text);

// The client's IP address as text, from the connection's remote address only (forwarding
// headers are never trusted: customer devices reach the portal directly). An IPv4 address
// carried in IPv6 form ("::ffff:a.b.c.d") comes back as plain IPv4, so one device has one key
// in the rate limiters whichever way it connected. A remote address that does not split is
// returned unchanged.
std::string Peer(const Request& req);

}  // namespace kavro::web
