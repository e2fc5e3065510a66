#include "app/http_listener.h"

#include <utility>

namespace kavro::app {

HttpListener::HttpListener(std::string name, std::string address, http::NetworkThread& network,
                           http::Handler handler, http::ServerOptions options, Logger& log,
                           std::chrono::nanoseconds retry)
    : name_(std::move(name)),
      address_(std::move(address)),
      network_(network),
      handler_(std::move(handler)),
      options_(options),
      log_(log),
      retry_(retry) {}

void HttpListener::Run(std::stop_token stop) {
  std::optional<std::unique_ptr<http::HttpServer>> server = ListenRetry(
      [this] { return http::HttpServer::Listen(network_, address_, handler_, options_); }, retry_,
      stop, LogListenRetry(log_, name_, address_));
  if (!server) return;
  std::lock_guard lock(mu_);
  // A server that came up while the daemon was shutting down must not serve on.
  if (closed_) (*server)->Shutdown();
  server_ = std::move(*server);
}

void HttpListener::Close() {
  http::HttpServer* server;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    server = server_.get();
  }
  if (server == nullptr) return;
  // Shutdown ends the serving of the network thread; server_ itself is only ever replaced by
  // Run before closed_ is set, so the pointer stays valid.
  server->Shutdown();
  log_.Error(name_ + ".stopped", {{"err", "server closed"}});
}

std::string HttpListener::LocalAddress() {
  std::lock_guard lock(mu_);
  return server_ && !closed_ ? server_->LocalAddress() : std::string();
}

}  // namespace kavro::app
