// One HTTP connection: reads requests under their deadlines and size limits, hands each to the
// worker pool and writes the reply back, all on the network thread.

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"
#include "http/request_reader.h"
#include "http/respond.h"
#include "http/server_state.h"

namespace kavro::http::internal {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using beast::error_code;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// How long a closing connection keeps reading what the client still sends after our last reply.
// Closing with unread input makes the kernel reset the connection, which can destroy the reply
// before the client has read it.
constexpr auto kLinger = std::chrono::seconds(1);

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

Deadline After(Clock::time_point from, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return std::nullopt;
  return from + limit;
}

Deadline Earliest(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// A header field a handler set that can be sent as it is: a token name and a value without
// control characters, so no handler can split the header block.
bool Sendable(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return std::none_of(value.begin(), value.end(),
                      [](unsigned char c) { return (c < ' ' && c != '\t') || c == 0x7f; });
}

// Fields the server writes itself from the reply it sends.
bool ServerOwned(std::string_view name) {
  return EqualFold(name, "content-length") || EqualFold(name, "transfer-encoding") ||
         EqualFold(name, "connection");
}

bhttp::response<bhttp::string_body> ToMessage(Response& r, unsigned version, bool keep_alive,
                                              bool head) {
  bhttp::response<bhttp::string_body> m;
  m.version(version);
  int status = r.status >= 200 && r.status <= 599 ? r.status : 500;
  m.result(static_cast<unsigned>(status));
  for (const auto& [name, value] : r.headers.fields()) {
    if (Sendable(name, value) && !ServerOwned(name)) m.insert(name, value);
  }
  if (status != 204 && status != 304) {
    m.content_length(r.body.size());
    if (!head) m.body() = std::move(r.body);
  }
  m.keep_alive(keep_alive);
  return m;
}

Response RunHandler(const Handler& handler, const Request& request) {
  try {
    return handler(request);
  } catch (...) {
    return ErrorResponse(500, "internal_error");
  }
}

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<ServerState> state, tcp::socket socket, const tcp::endpoint& remote)
      : state_(std::move(state)),
        options_(state_->options),
        stream_(std::move(socket)),
        buffer_(options_.max_header_bytes + 8192),
        address_(remote.address()),
        remote_(FormatEndpoint(remote)) {}

  void Start() { ReadRequest(); }

  // Closes the connection at once; callbacks still pending see `closed_` and stop.
  void Close() {
    if (closed_) return;
    closed_ = true;
    state_->sessions.erase(this);
    stream_.close();
  }

  const asio::ip::address& Address() const { return address_; }
  // Since when the connection has waited for a request header (or, answered, for the client to
  // close); nullopt while a request is being read, handled or answered.
  std::optional<Clock::time_point> IdleSince() const { return idle_since_; }

 private:
  void Expire(Deadline at) {
    if (at) {
      stream_.expires_at(*at);
    } else {
      stream_.expires_never();
    }
  }

  void ReadRequest() {
    if (closed_) return;
    parser_.emplace();
    LimitRequest(*parser_, options_);
    // The idle time before a kept-alive connection's next request counts against the header
    // deadline, so an idle connection cannot hold its slot for longer than a stalled one.
    Clock::time_point start = Clock::now();
    idle_since_ = start;
    request_deadline_ = After(start, options_.request_timeout);
    Expire(Earliest(After(start, options_.header_timeout), request_deadline_));
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, size_t header_bytes) {
                               if (!ec && HeaderOverLimit(header_bytes, self->options_))
                                 ec = bhttp::error::header_limit;
                               self->OnHeader(ec);
                             });
  }

  void OnHeader(error_code ec) {
    if (ec) return OnReadError(ec);
    idle_since_.reset();
    auto& m = parser_->get();
    if (!parser_->is_done() && m.version() >= 11 &&
        EqualFold(View(m[bhttp::field::expect]), "100-continue")) {
      // The client waits for this before it sends the body.
      continue_.emplace(bhttp::status::continue_, 11);
      Expire(request_deadline_);
      bhttp::async_write(stream_, *continue_, [self = shared_from_this()](error_code ec, size_t) {
        self->continue_.reset();
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (closed_) return;
    if (parser_->is_done()) return OnBody({});
    Expire(request_deadline_);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(error_code ec) {
    if (ec) return OnReadError(ec);
    Expire(std::nullopt);
    auto& m = parser_->get();
    keep_alive_ = m.keep_alive();
    version_ = m.version() >= 11 ? 11 : 10;  // we speak 1.1 at most
    head_ = m.method() == bhttp::verb::head;
    Request request = ToRequest(m, remote_);
    parser_.reset();
    WorkerPool& pool = state_->PoolFor(request);

    std::function<void()> job = [self = shared_from_this(),
                                 request = std::move(request)]() mutable {
      Response response = RunHandler(self->state_->handler, request);
      asio::io_context& io = self->state_->io;
      asio::post(io, [self = std::move(self), response = std::move(response)]() mutable {
        self->Respond(std::move(response));
      });
    };
    if (!pool.TrySubmit(job)) {
      // Replies the server makes by itself are written as the handlers' error replies are: the
      // same body and the same security headers, so no reply of ours is sniffed, framed or cached.
      Response busy = ErrorResponse(503, "server_busy");
      busy.headers.Set("retry-after", "1");
      Respond(std::move(busy));
    }
  }

  void OnReadError(error_code ec) {
    if (closed_) return;
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      return ReplyAndClose(431, "headers_too_large");
    }
    if (ec == bhttp::error::body_limit) return ReplyAndClose(413, "body_too_large");
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return Close();
    // Every other parser error is a malformed request; socket errors and timeouts just close.
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
      return ReplyAndClose(400, "bad_request");
    }
    Close();
  }

  void ReplyAndClose(int status, std::string_view code) {
    keep_alive_ = false;
    version_ = 11;
    head_ = false;
    Respond(ErrorResponse(status, code));
  }

  void Respond(Response response) {
    if (closed_) return;
    bool keep_alive =
        keep_alive_ && !state_->closed && !EqualFold(response.headers.Get("connection"), "close");
    bool head = head_ || response.head_only;
    try {
      response_.emplace(ToMessage(response, version_, keep_alive, head));
    } catch (...) {
      // A field Beast refuses (an oversize name, say) must not end the connection silently.
      Response failed = ErrorResponse(500, "internal_error");
      response_.emplace(ToMessage(failed, version_, keep_alive, false));
      head = false;
    }
    Expire(After(Clock::now(), options_.write_timeout));
    auto done = [self = shared_from_this(), keep_alive](error_code ec, size_t) {
      self->OnWrite(ec, keep_alive);
    };
    if (head) {
      head_serializer_.emplace(*response_);
      bhttp::async_write_header(stream_, *head_serializer_, std::move(done));
    } else {
      bhttp::async_write(stream_, *response_, std::move(done));
    }
  }

  void OnWrite(error_code ec, bool keep_alive) {
    head_serializer_.reset();
    response_.reset();
    if (ec || closed_) return Close();
    if (!keep_alive) return Linger();
    ReadRequest();
  }

  // Ends our side and reads what the client still sends until it closes or kLinger passes.
  void Linger() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    // Nothing more is owed to this client: the first to give way when connections run out.
    idle_since_ = Clock::time_point::min();
    Expire(Clock::now() + kLinger);
    DrainInput();
  }

  void DrainInput() {
    stream_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](error_code ec, size_t) {
                              if (ec || self->closed_) return self->Close();
                              self->DrainInput();
                            });
  }

  const std::shared_ptr<ServerState> state_;
  const ServerOptions& options_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  const asio::ip::address address_;
  const std::string remote_;
  bool closed_ = false;
  std::optional<Clock::time_point> idle_since_;

  // The request being read.
  std::optional<RequestParser> parser_;
  std::optional<bhttp::response<bhttp::empty_body>> continue_;
  Deadline request_deadline_;

  // What the reply needs to know of the request it answers.
  bool keep_alive_ = false;
  unsigned version_ = 11;
  bool head_ = false;

  std::optional<bhttp::response<bhttp::string_body>> response_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> head_serializer_;
  std::array<char, 1024> drain_;
};

void StartSession(const std::shared_ptr<ServerState>& state, tcp::socket socket) {
  error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;  // the client is already gone
  SetCloseOnExec(socket.native_handle());
  socket.set_option(tcp::no_delay(true), ec);
  auto session = std::make_shared<Session>(state, std::move(socket), remote);
  state->sessions.insert_or_assign(session.get(), session);
  session->Start();
}

bool Admit(ServerState& state, const asio::ip::address& newcomer) {
  std::vector<std::shared_ptr<Session>> open;
  open.reserve(state.sessions.size());
  std::map<asio::ip::address, size_t> held;
  for (const auto& [raw, weak] : state.sessions) {
    if (auto session = weak.lock()) {
      ++held[session->Address()];
      open.push_back(std::move(session));
    }
  }
  const size_t own = held[newcomer] + 1;  // with the newcomer
  const bool over_share = own > state.options.max_connections_per_address;
  const bool full = open.size() >= state.options.max_connections;
  if (!over_share && !full) return true;
  // A client over its share only ever displaces its own connections. On a full server a client
  // within its share may also displace an address holding more than it would, never one holding
  // fewer: so a phone's fresh connection never gives way to another address's flood, and one
  // client opening connections without end only ever displaces its own.
  auto may_give_way = [&](const Session& session) {
    return session.Address() == newcomer || (!over_share && held[session.Address()] > own);
  };
  std::shared_ptr<Session> victim;
  std::pair<size_t, Clock::time_point> victim_rank;
  for (const std::shared_ptr<Session>& session : open) {
    std::optional<Clock::time_point> since = session->IdleSince();
    if (!since || !may_give_way(*session)) continue;
    // More connections first, then the longer idle.
    std::pair rank(held[session->Address()], *since);
    if (!victim || rank.first > victim_rank.first ||
        (rank.first == victim_rank.first && rank.second < victim_rank.second)) {
      victim = session;
      victim_rank = rank;
    }
  }
  if (!victim) return false;
  victim->Close();
  return true;
}

void CloseSessions(ServerState& state) {
  auto sessions = std::move(state.sessions);
  state.sessions.clear();
  for (auto& [raw, weak] : sessions) {
    if (auto session = weak.lock()) session->Close();
  }
}

}  // namespace kavro::http::internal
