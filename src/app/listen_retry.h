#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "core/fd.h"
#include "core/logger.h"
#include "core/result.h"
#include "core/stop_wait.h"

namespace kavro::app {

// Every listener of the daemon retries a busy or invalid address this often.
inline constexpr std::chrono::seconds kListenRetryInterval{5};

// Called with the error of each failed attempt.
using ListenFailure = std::function<void(const Error&)>;

// A ListenFailure that logs "<name>.listen_retry" at warning level with `addr` and `err`, as the
// coin box ("coinbox") and HTTP ("portal", "admin", "portal_fas") listeners report a busy port.
// `log` must outlive the callback.
ListenFailure LogListenRetry(Logger& log, std::string name, std::string addr);

// Opens a TCP socket listening on `address`, read by the listen address rule of core/net.h
// (":port" is every IPv4 and IPv6 address). SO_REUSEADDR is set, so a restarted daemon need not
// wait for the connections of its predecessor to time out.
Result<Fd> ListenTcp(const std::string& address);

// Calls `try_listen` until it yields a listener, waiting `interval` after each failure (which is
// first passed to `on_failure`, when given). Returns nothing once a stop is requested on `stop`:
// the stop is checked before every attempt and ends a wait at once, so a daemon that is shutting
// down never opens a listener. Generic over what is listened on: `try_listen` returns a
// Result<L> for any movable L (a socket, a server). Blocks; run it on a worker thread.
template <class TryListen>
auto ListenRetry(TryListen&& try_listen, std::chrono::nanoseconds interval, std::stop_token stop,
                 const ListenFailure& on_failure)
    -> std::optional<typename std::invoke_result_t<TryListen&>::value_type> {
  while (!stop.stop_requested()) {
    auto listener = try_listen();
    if (listener) return std::move(*listener);
    if (on_failure) on_failure(listener.error());
    if (!WaitOrStop(stop, interval)) break;
  }
  return std::nullopt;
}

}  // namespace kavro::app
