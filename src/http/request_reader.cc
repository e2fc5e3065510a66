/*
 * Turns the server's options into parser limits and a parsed message into the handlers' Request.
 * LimitRequest must run on a fresh parser before any bytes are read, HeaderOverLimit checks the
 * whole block once it is parsed, and ToRequest runs last, taking the body.
 */
#include "http/request_reader.h"

#include <limits>
#include <string_view>

namespace kavro::http::internal {
namespace {

std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

void LimitRequest(RequestParser& parser, const ServerOptions& options) {
  // The parser's header limit is 32-bit, so a larger option is clamped to its maximum.
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(options.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(options.refuse_body_bytes);
  parser.get().body().cap = options.max_body_bytes;
}

bool HeaderOverLimit(size_t header_bytes, const ServerOptions& options) {
  return header_bytes > options.max_header_bytes;
}

Request ToRequest(boost::beast::http::request<CappedBody>& m, const std::string& remote) {
  Request r;
  r.method = View(m.method_string());
  r.target = View(m.target());
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  // A target in absolute form ("http://host/p") names the same resource as its path.
  if (size_t scheme = r.path.find("://"); !r.path.starts_with('/') && scheme != std::string::npos) {
    size_t slash = r.path.find('/', scheme + 3);
    r.path = slash == std::string::npos ? "/" : r.path.substr(slash);
  }
  for (const auto& field : m) r.headers.Add(View(field.name_string()), View(field.value()));
  r.body = std::move(m.body().data);
  r.body_truncated = m.body().truncated;
  r.remote = remote;
  return r;
}

}  // namespace kavro::http::internal
