// The network thread, the listener and its accept loop.

#include "http/server.h"

#include <fcntl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "core/net.h"
#include "http/server_state.h"

namespace kavro::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct NetworkThread::Impl {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

NetworkThread::NetworkThread() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([io = &impl_->io] {
    // Our callbacks do not throw; should one ever do, the connection it belonged to is lost but
    // the thread goes on serving the others.
    for (;;) {
      try {
        io->run();
        return;
      } catch (...) {
      }
    }
  });
}

NetworkThread::~NetworkThread() {
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
}

namespace internal {

void SetCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

namespace {

// After a failed accept (no descriptors left, say) the next try waits this long rather than spin.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

void Accept(const std::shared_ptr<ServerState>& state) {
  state->acceptor.async_accept([state](error_code ec, tcp::socket socket) {
    if (state->closed) return;
    if (ec) {
      state->accept_retry.expires_after(kAcceptRetry);
      state->accept_retry.async_wait([state](error_code ec) {
        if (!ec && !state->closed) Accept(state);
      });
      return;
    }
    // A newcomer that may not be served is dropped (closed by going out of scope).
    error_code peer_ec;
    tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (!peer_ec && Admit(*state, peer.address())) StartSession(state, std::move(socket));
    Accept(state);
  });
}

void CloseAll(ServerState& state) {
  state.closed = true;
  error_code ec;
  state.acceptor.close(ec);
  state.accept_retry.cancel();
  CloseSessions(state);
}

Error ListenError(std::string_view address, const error_code& ec) {
  std::string what = "listen " + std::string(address);
  if (ec.category() == boost::system::system_category()) return Error::Errno(what, ec.value());
  return Error(what + ": " + ec.message());
}

struct Candidate {
  tcp::endpoint endpoint;
  bool dual_stack = false;  // an IPv6 socket that also takes IPv4 connections
};

// The endpoints to try, in order, for a listen address (the rule is in core/net.h).
Result<std::vector<Candidate>> ListenCandidates(asio::io_context& io, std::string_view address) {
  auto invalid = [&](std::string_view why) {
    return Fail("listen " + std::string(address) + ": " + std::string(why));
  };
  std::optional<HostPort> split = SplitHostPort(address);
  if (!split) return invalid("invalid address");
  std::string_view host = split->host;
  std::string_view port_text = split->port;
  std::optional<uint16_t> port = ParsePort(port_text);
  if (!port) return invalid("invalid port");
  const uint16_t port16 = *port;

  if (host.empty()) {
    return std::vector<Candidate>{{tcp::endpoint(tcp::v6(), port16), true},
                                  {tcp::endpoint(tcp::v4(), port16), false}};
  }
  error_code ec;
  asio::ip::address literal = asio::ip::make_address(std::string(host), ec);
  if (!ec) return std::vector<Candidate>{{tcp::endpoint(literal, port16), false}};

  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, port_text,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return Fail(ListenError(address, ec));
  std::vector<Candidate> candidates;
  for (const auto& entry : results) candidates.push_back({entry.endpoint(), false});
  if (candidates.empty()) return invalid("host has no address");
  return candidates;
}

error_code Open(tcp::acceptor& acceptor, const Candidate& candidate) {
  error_code ec;
  acceptor.open(candidate.endpoint.protocol(), ec);
  if (ec) return ec;
  SetCloseOnExec(acceptor.native_handle());
  if (candidate.dual_stack) acceptor.set_option(asio::ip::v6_only(false), ec);
  // Lets a restarted daemon bind while the previous one's connections linger in TIME_WAIT; a port
  // that another socket listens on stays refused.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(candidate.endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace
}  // namespace internal

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(NetworkThread& network,
                                                       std::string_view address, Handler handler,
                                                       ServerOptions options) {
  asio::io_context& io = network.impl_->io;
  auto candidates = TRY(internal::ListenCandidates(io, address));
  tcp::acceptor acceptor(io);
  error_code ec;
  for (const auto& candidate : candidates) {
    ec = internal::Open(acceptor, candidate);
    if (!ec) break;
  }
  if (ec) return Fail(internal::ListenError(address, ec));
  tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return Fail(internal::ListenError(address, ec));

  auto state =
      std::make_shared<internal::ServerState>(io, std::move(acceptor), std::move(handler), options);
  asio::post(io, [state] { internal::Accept(state); });
  return std::unique_ptr<HttpServer>(new HttpServer(state, internal::FormatEndpoint(local)));
}

HttpServer::HttpServer(std::shared_ptr<internal::ServerState> state, std::string local_address)
    : state_(std::move(state)), local_address_(std::move(local_address)) {}

HttpServer::~HttpServer() {
  Shutdown();
  state_->StopPools();
}

void HttpServer::Shutdown() {
  std::shared_ptr<internal::ServerState> state = state_;
  // With no thread running the I/O (on the network thread itself, or after it ended) nothing
  // else touches the state, so it is closed right here.
  if (state->io.get_executor().running_in_this_thread() || state->io.stopped()) {
    internal::CloseAll(*state);
    return;
  }
  std::promise<void> done;
  std::future<void> closed = done.get_future();
  asio::post(state->io, [state, &done] {
    internal::CloseAll(*state);
    done.set_value();
  });
  closed.wait();
}

}  // namespace kavro::http
