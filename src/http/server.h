#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "http/http.h"

namespace kavro::http {

namespace internal {
struct ServerState;
}

// A phone's browser opens up to six connections to a host at once; a second tab, the system's
// captive portal check and connections lingering after their last reply fit in the rest. One
// address holding more than this is a flood, and a flood must never lock the other phones out.
inline constexpr size_t kMaxConnectionsPerAddress = 16;

// Limits of one HTTP server. A zero duration means no limit for that phase.
struct ServerOptions {
  // From the moment the server waits for a request (including the idle time of a kept-alive
  // connection) until the end of its header block.
  std::chrono::milliseconds header_timeout{5000};
  // From the same moment until the end of the body.
  std::chrono::milliseconds request_timeout{10000};
  // From the start of writing a response until its last byte is handed to the kernel.
  std::chrono::milliseconds write_timeout{15000};
  // Request line and header fields together; a larger block is answered 431 and the connection
  // closed.
  size_t max_header_bytes = 16384;
  // Body bytes handed to the handler. A longer body is still read (and the rest thrown away) so
  // the connection stays usable; the handler sees the first max_body_bytes with body_truncated.
  size_t max_body_bytes = 16384;
  // A body longer than this on the wire is not read at all: 413 and the connection closed.
  size_t refuse_body_bytes = 1 << 20;
  // Handler threads, and requests that may wait for one; beyond both the answer is 503.
  size_t workers = 4;
  size_t queue = 16;
  // Requests for which `quick` returns true run apart, on `quick_workers` threads of their own
  // with room for `quick_queue` waiting requests, so cheap replies (the portal's files) never wait
  // behind handlers that block for seconds. Called on the network thread: it must decide from the
  // request alone, at once. Null sends every request to the ordinary workers.
  bool (*quick)(const Request&) = nullptr;
  size_t quick_workers = 1;
  size_t quick_queue = 512;
  // Requests for which `remote` returns true (and `quick` does not) run on `remote_workers`
  // threads of their own with room for `remote_queue` waiting requests: their handlers wait on
  // another host, which may take its time or never answer, and however many of them wait, the
  // ordinary workers stay free for everything else. The same rules as for `quick` apply to the
  // function. Null sends them to the ordinary workers.
  bool (*remote)(const Request&) = nullptr;
  size_t remote_workers = 2;
  size_t remote_queue = 8;
  // Open connections. At the cap an idle connection gives way to a newcomer (see
  // max_connections_per_address for whose); when none may, the newcomer is closed at once.
  size_t max_connections = 512;
  // Open connections of one remote address. A newcomer beyond it only ever displaces an idle
  // connection of its own address.
  size_t max_connections_per_address = kMaxConnectionsPerAddress;
};

// A request handler: a plain function, called on a worker thread, possibly on several threads at
// once. It may block; a thrown exception becomes a 500 reply.
using Handler = std::function<Response(const Request&)>;

// The thread that runs the network I/O of every HTTP server attached to it. Handlers never run
// on it. Must outlive the servers attached to it.
class NetworkThread {
 public:
  NetworkThread();
  ~NetworkThread();  // stops the I/O and joins the thread
  NetworkThread(const NetworkThread&) = delete;
  NetworkThread& operator=(const NetworkThread&) = delete;

 private:
  friend class HttpServer;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One listening HTTP/1.0 and 1.1 server with keep-alive. Requests are read and responses written
// on the network thread; handlers run on the server's own bounded worker pool.
class HttpServer {
 public:
  // Listens on `address`: "a.b.c.d:port", "host:port", "[v6]:port", or ":port" for every address.
  // Port 0 picks a free port (see LocalAddress). Fails, with the address in the error's text and
  // the errno kept, when the address is invalid, cannot be resolved or is in use.
  static Result<std::unique_ptr<HttpServer>> Listen(NetworkThread& network,
                                                    std::string_view address, Handler handler,
                                                    ServerOptions options = {});

  ~HttpServer();  // Shutdown(), then waits for handlers still running
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The address actually bound, in the same form as Listen's ("127.0.0.1:43121", "[::1]:8080").
  const std::string& LocalAddress() const { return local_address_; }

  // Closes the listener and every open connection at once, without waiting for handlers in
  // progress (their replies are dropped). Idempotent; callable from any thread but a handler's.
  void Shutdown();

 private:
  HttpServer(std::shared_ptr<internal::ServerState> state, std::string local_address);

  std::shared_ptr<internal::ServerState> state_;
  std::string local_address_;
};

}  // namespace kavro::http
