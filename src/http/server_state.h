#pragma once

// Internal to the HTTP server files: the state a listener shares with its connections.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <unordered_map>

#include "http/server.h"
#include "http/worker_pool.h"

namespace kavro::http::internal {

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
        quick_pool(o.quick ? std::make_unique<WorkerPool>(o.quick_workers, o.quick_queue)
                           : nullptr),
        remote_pool(o.remote ? std::make_unique<WorkerPool>(o.remote_workers, o.remote_queue)
                             : nullptr),
        acceptor(std::move(listener)),
        accept_retry(io_context) {}

  // The pool that runs `request`'s handler.
  WorkerPool& PoolFor(const Request& request) {
    if (quick_pool && options.quick(request)) return *quick_pool;
    if (remote_pool && options.remote(request)) return *remote_pool;
    return pool;
  }
  void StopPools() {
    pool.Stop();
    if (quick_pool) quick_pool->Stop();
    if (remote_pool) remote_pool->Stop();
  }

  asio::io_context& io;
  const Handler handler;
  const ServerOptions options;
  WorkerPool pool;
  const std::unique_ptr<WorkerPool> quick_pool;   // present when options.quick is set
  const std::unique_ptr<WorkerPool> remote_pool;  // present when options.remote is set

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

// Whether a connection from `newcomer` may be served, closing one that gives way when the server
// or the newcomer's address is at its limit. The one to give way is idle (waiting for a request
// header, or answered and closing), of the address holding the most connections, the longest idle
// first; it belongs to the newcomer's own address, or, only when the server is full and the
// newcomer within its share, to an address holding more connections than the newcomer's would.
// False, with nothing closed, when no connection may give way. Network thread only.
bool Admit(ServerState& state, const asio::ip::address& newcomer);

// Closes every open connection of the server at once. Network thread only.
void CloseSessions(ServerState& state);

}  // namespace kavro::http::internal
