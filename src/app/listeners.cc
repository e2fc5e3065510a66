#include "app/listeners.h"

#include <optional>
#include <utility>

#include "app/listen_retry.h"
#include "core/fd.h"

namespace kavro::app {

void ServeCoinBox(coinlink::Server& server, const std::string& addr, std::stop_token stop,
                  Logger& log) {
  std::optional<Fd> fd = ListenRetry([&] { return ListenTcp(addr); }, kListenRetryInterval, stop,
                                     LogListenRetry(log, "coinbox", addr));
  if (!fd) return;
  if (Status served = server.Serve(std::move(*fd)); !served) {
    // At shutdown the server refuses a listener that came too late; that is no failure.
    if (!stop.stop_requested()) log.Error("coinbox.serve_failed", {{"err", served.error()}});
    return;
  }
  log.Info("coinbox.listening", {{"addr", addr}});
}

}  // namespace kavro::app
