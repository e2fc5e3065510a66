#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "coinlink/server.h"
#include "core/logger.h"
#include "http/server.h"
#include "web/admin.h"
#include "web/portal.h"

// The limits of the daemon's HTTP listeners, each named for the API it guards, and the coin box
// listener task.
namespace kavro::app {

// The portal faces every phone on the WiFi: each phase of a request has its deadline. Payments
// wait on the cloud for up to its 20-second request limit; they run on workers of their own, so
// coin windows, coins and the status document never queue behind them.
inline constexpr http::ServerOptions kPortalLimits = {
    .header_timeout = std::chrono::seconds(5),
    .request_timeout = std::chrono::seconds(10),
    .write_timeout = std::chrono::seconds(15),
    .max_header_bytes = 16384,
    .quick = web::Portal::ServesFile,
    .remote = web::Portal::WaitsOnCloud,
    .remote_workers = 4,
    .remote_queue = 16,
};

// The admin API has the portal's deadlines, so connections that stall cannot hold its few
// slots. Owner logins and password changes derive a key and wait for each other's turn: they get
// two workers, and everything else runs on workers of its own, so a burst of logins never holds
// up the rest.
inline constexpr http::ServerOptions kAdminLimits = {
    .header_timeout = kPortalLimits.header_timeout,
    .request_timeout = kPortalLimits.request_timeout,
    .write_timeout = kPortalLimits.write_timeout,
    .workers = 2,
    .queue = 8,
    .quick = web::Admin::AvoidsKeyDerivation,
    .quick_workers = 4,
    .quick_queue = 64,
};

// Whether the listen address `addr` reaches loopback only: a loopback IP literal ("127.x.y.z",
// "[::1]") or "localhost". Every other address ("0.0.0.0", ":port", a LAN address, another name)
// lets other machines try the admin API.
bool LoopbackOnly(std::string_view addr);

// The coin box listener task: listens on `addr` (retrying a busy or invalid address, logging
// "coinbox.listen_retry", until `stop` fires) and hands the socket to `server`, then logs
// "coinbox.listening". Returns once the server has the socket or the task has given up.
void ServeCoinBox(coinlink::Server& server, const std::string& addr, std::stop_token stop,
                  Logger& log);

}  // namespace kavro::app
