// Feeds arbitrary bytes, read as one connection's input (several pipelined requests, say), through
// the server's request parser with its limits and ToRequest, as a session reads them. Besides the
// sanitizers' checks, it holds the reader to what the handlers rely on:
// - no header block over the limit is taken, however its bytes arrive;
// - a body never holds more than the cap, body_truncated is set exactly when the body on the wire
//   was longer, and the bytes kept are the first bytes of that body;
// - path and query split the target as documented (absolute form reduced to its path);
// - no header name or value carries a line break, so no handler echoing one splits a reply;
// - the same bytes give the same requests however the socket hands them over, all at once or in
//   small pieces, and both ways either end cleanly between requests or stop at a fault.
#include <algorithm>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "http/request_reader.h"
#include "http/server.h"

namespace {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using kavro::http::Request;
using kavro::http::ServerOptions;
using kavro::http::internal::HeaderOverLimit;
using kavro::http::internal::LimitRequest;
using kavro::http::internal::RequestParser;
using kavro::http::internal::ToRequest;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Small limits, so inputs of a few kilobytes reach every one of them.
ServerOptions Limits() {
  ServerOptions o;
  o.max_header_bytes = 1024;
  o.max_body_bytes = 64;
  o.refuse_body_bytes = 512;
  return o;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

void CheckRequest(const Request& r, const RequestParser& parser, std::string_view message,
                  size_t cap) {
  Check(!r.method.empty());
  Check(r.body.size() <= cap);
  if (r.body_truncated) Check(r.body.size() == cap);

  const auto& m = parser.get();
  Check(r.headers.fields().size() == static_cast<size_t>(std::distance(m.begin(), m.end())));
  for (const auto& [name, value] : r.headers.fields()) {
    Check(!name.empty() && !HasLineBreak(name) && name.find(':') == std::string::npos);
    Check(!HasLineBreak(value));
  }

  if (parser.chunked()) {
    Check(!parser.content_length());
  } else if (auto length = parser.content_length()) {
    // Without chunking the body is the message's last `length` bytes on the wire.
    Check(*length <= message.size());
    std::string_view wire = message.substr(message.size() - *length);
    Check(r.body_truncated == (wire.size() > cap));
    Check(r.body == wire.substr(0, cap));
  } else {
    Check(r.body.empty() && !r.body_truncated);
  }

  const size_t q = r.target.find('?');
  const std::string_view before = std::string_view(r.target).substr(0, q);
  if (q == std::string::npos) {
    Check(r.query.empty());
  } else {
    Check(r.query == std::string_view(r.target).substr(q + 1));
  }
  if (before.starts_with('/') || before.find("://") == std::string_view::npos) {
    Check(r.path == before);
  } else {
    Check(r.path.starts_with('/'));
    Check(r.path == "/" || before.ends_with(r.path));
  }
}

struct Outcome {
  std::vector<Request> requests;
  error_code error;  // why reading stopped; empty when the input ended between requests
};

// Reads requests one after another from `in`, handing the parser at most `step` new bytes at a
// time, as a socket might.
Outcome ReadAll(std::string_view in, size_t step) {
  const ServerOptions options = Limits();
  Outcome out;
  size_t pos = 0;
  size_t avail = std::min(step, in.size());
  while (pos < in.size()) {
    RequestParser parser;
    LimitRequest(parser, options);
    const size_t start = pos;
    error_code ec;
    bool header_seen = false;
    while (!parser.is_done()) {
      size_t used = parser.put(boost::asio::buffer(in.data() + pos, avail - pos), ec);
      Check(used <= avail - pos);
      pos += used;
      if (!ec && !header_seen && parser.is_header_done()) {
        header_seen = true;
        // As the session does once the header block is in: the parser leaves the header block
        // alone until all of it is there, so what it took so far is the block.
        if (HeaderOverLimit(pos - start, options)) {
          ec = bhttp::error::header_limit;
          break;
        }
      }
      if (ec == bhttp::error::need_more || (!ec && used == 0)) {
        if (avail == in.size()) {
          ec = bhttp::error::partial_message;
          break;
        }
        avail = std::min(in.size(), avail + step);
        ec = {};
        continue;
      }
      if (ec) break;
    }
    if (ec || !parser.is_done()) {
      out.error = ec;
      return out;
    }
    Check(pos > start);
    Request r = ToRequest(parser.get(), "127.0.0.1:40000");
    CheckRequest(r, parser, in.substr(start, pos - start), options.max_body_bytes);
    out.requests.push_back(std::move(r));
  }
  return out;
}

bool Same(const Request& a, const Request& b) {
  return a.method == b.method && a.target == b.target && a.path == b.path && a.query == b.query &&
         a.headers.fields() == b.headers.fields() && a.body == b.body &&
         a.body_truncated == b.body_truncated;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Outcome whole = ReadAll(in, in.size());
  Outcome pieces = ReadAll(in, 1 + size % 61);
  Check(whole.requests.size() == pieces.requests.size());
  for (size_t i = 0; i < whole.requests.size(); ++i) {
    Check(Same(whole.requests[i], pieces.requests[i]));
  }
  // Which fault stops the reading may depend on how far the parser had looked before the next
  // piece came: a header block both malformed and too long, or malformed and cut off, may be
  // refused for either. That it stops does not.
  Check(!whole.error == !pieces.error);
  return 0;
}
