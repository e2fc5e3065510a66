/*
 * Decides whether a listen address stays on loopback, and runs the coin box listener task. The
 * task retries ListenTcp until it has a socket, passes the socket to the coin box server and logs
 * the outcome.
 */
#include "app/listeners.h"

#include <optional>
#include <utility>

#include "app/listen_retry.h"
#include "core/fd.h"
#include "core/net.h"
#include "core/text.h"

namespace kavro::app {

bool LoopbackOnly(std::string_view addr) {
  const std::optional<HostPort> hp = SplitHostPort(addr);
  if (!hp) return false;
  if (EqualFold(hp->host, "localhost")) return true;
  const std::optional<IpAddress> ip = IpAddress::Parse(hp->host);
  if (!ip) return false;
  if (!ip->v6) return ip->bytes[0] == 127;
  return *ip == *IpAddress::Parse("::1");
}

void ServeCoinBox(coinlink::Server& server, const std::string& addr, std::stop_token stop,
                  Logger& log) {
  std::optional<Fd> fd = ListenRetry([&] { return ListenTcp(addr); }, kListenRetryInterval, stop,
                                     LogListenRetry(log, "coinbox", addr));
  // No socket means a stop was requested.
  if (!fd) return;
  if (Status served = server.Serve(std::move(*fd)); !served) {
    // At shutdown the server refuses a listener that came too late; that is no failure.
    if (!stop.stop_requested()) log.Error("coinbox.serve_failed", {{"err", served.error()}});
    return;
  }
  log.Info("coinbox.listening", {{"addr", addr}});
}

}  // namespace kavro::app
