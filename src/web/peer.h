#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/net.h"
#include "http/http.h"

namespace kavro::web {

// The client's IP address as text, from the connection's remote address only (forwarding
// headers are never trusted: customer devices reach the portal directly). An IPv4 address
// carried in IPv6 form ("::ffff:a.b.c.d") comes back as plain IPv4, so one device has one key
// in the rate limiters whichever way it connected. A remote address that does not split is
// returned unchanged.
std::string Peer(const http::Request& req);

}  // namespace kavro::web
