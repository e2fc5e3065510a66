#pragma once

// Internal to the HTTP server files: the state a listener shares with its connections.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <unordered_map>

#include "web/server.h"
#include "web/worker_pool.h"

namespace kavro::web::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Session;

// Owned jointly by the HttpServer and its live sessions, so a session finishing on the network
// thread after the server object is gone still finds it.
struct ServerState {
  ServerState(asio::io_context& io_context, tcp::acceptor listener, Handler h,
              const ServerOptions& o)
      : io(io_context),
        handler(std::move(h)),
        options(o),
        pool(o.workers, o.queue),
        acceptor(std::move(listener)),
        accept_retry(io_context) {}

  asio::io_context& io;
  const Handler handler;
  const ServerOptions options;
  WorkerPool pool;

  // Network thread only.
  tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  bool closed = false;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
};

// Keeps a descriptor out of the programs the daemon runs: an inherited listening socket would hold
// the port after the daemon exits.
void SetCloseOnExec(int fd);

// "a.b.c.d:port" or "[v6]:port".
std::string FormatEndpoint(const tcp::endpoint& endpoint);

// Starts serving a freshly accepted connection. Network thread only.
void StartSession(const std::shared_ptr<ServerState>& state, tcp::socket socket);

// With every connection slot taken, closes the connection that should give way to a newcomer from
// `newcomer`: an idle one (waiting for a request header, or answered and closing) of the address
// that holds the most connections, the longest idle first. False when every connection is busy
// with a request. Network thread only.
bool MakeRoom(ServerState& state, const asio::ip::address& newcomer);

// Closes every open connection of the server at once. Network thread only.
void CloseSessions(ServerState& state);

}  // namespace kavro::web::internal
