#pragma once

// Internal to the HTTP server files: how a request is read off the wire into a `Request`, apart
// from the connection so the parser setup can be driven with bytes alone.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/http.h"
#include "http/server.h"

namespace kavro::http::internal {

// A request body that keeps at most `cap` bytes and counts the rest away, so an oversize body
// costs time (bounded by the request deadline) but never memory.
struct CappedBody {
  struct value_type {
    std::string data;
    size_t cap = 0;
    bool truncated = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      if (length)
        body_.data.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, body_.cap)));
      ec = {};
    }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      size_t total = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::const_buffer b = *it;
        size_t keep = std::min(b.size(), body_.cap - body_.data.size());
        body_.data.append(static_cast<const char*>(b.data()), keep);
        if (keep < b.size()) body_.truncated = true;
        total += b.size();
      }
      ec = {};
      return total;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = boost::beast::http::request_parser<CappedBody>;

// Sets a fresh parser's header and body limits and its body cap from the server's options.
void LimitRequest(RequestParser& parser, const ServerOptions& options);

// Whether a parsed header block of `header_bytes` (request line, fields and the blank line) is
// over the server's limit. The parser applies its limit to the request line and to the fields
// each on its own when the whole block is in the buffer at once, and to the block as a whole
// otherwise; the server's limit is on the block, however its bytes arrive.
bool HeaderOverLimit(size_t header_bytes, const ServerOptions& options);

// The handlers' view of a parsed request from the connection `remote`. Moves the body out of `m`.
Request ToRequest(boost::beast::http::request<CappedBody>& m, const std::string& remote);

}  // namespace kavro::http::internal
