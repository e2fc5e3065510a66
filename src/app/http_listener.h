#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "app/listen_retry.h"
#include "core/logger.h"
#include "http/server.h"

namespace kavro::app {

// One named HTTP listener of the daemon ("portal", "admin" or "portal_fas"): listens with retry
// on a background task and serves until closed.
//
// Thread-safe: Run runs on its own task while Close is called from the main thread at shutdown.
// `network`, the handler's captures and `log` must outlive the listener; destroying it waits for
// handlers still running.
class HttpListener {
 public:
  HttpListener(std::string name, std::string address, http::NetworkThread& network,
               http::Handler handler, http::ServerOptions options, Logger& log,
               std::chrono::nanoseconds retry = kListenRetryInterval);
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // The listener task: tries to listen until it succeeds, logging "<name>.listen_retry" at each
  // failure, or until `stop` is requested; then the server serves on the network thread until
  // Close. Returns once it listens or has given up. Call once.
  void Run(std::stop_token stop);

  // Closes the listener and every open connection at once, without waiting for requests in
  // progress, and logs "<name>.stopped" when it was serving. A server that starts listening
  // afterwards is closed at once. Idempotent.
  void Close();

  // The address the server is bound to, or empty while it is not listening.
  std::string LocalAddress();

 private:
  const std::string name_;
  const std::string address_;
  http::NetworkThread& network_;
  const http::Handler handler_;
  const http::ServerOptions options_;
  Logger& log_;
  const std::chrono::nanoseconds retry_;

  std::mutex mu_;  // guards server_ and closed_
  // Kept after Close, so that its destruction (which waits for handlers) comes only when the
  // listener goes.
  std::unique_ptr<http::HttpServer> server_;
  bool closed_ = false;
};

}  // namespace kavro::app
