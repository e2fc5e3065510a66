#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kavro {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;  // sent as is; empty for GET
  // Overall limit of this request (connect through the last byte of the reply); zero means the
  // client's own limit.
  std::chrono::milliseconds timeout{0};
};

struct HttpReply {
  int status = 0;
  std::string body;        // at most the `max_body` bytes asked for
  bool truncated = false;  // the reply had more than `max_body` bytes
};

// Receives the reply body piece by piece; returning false aborts the transfer.
using HttpBodySink = std::function<bool(std::string_view chunk)>;

// An HTTP(S) client. Implementations are safe to call from several threads at once. A transport
// failure (no route, name resolution, TLS, the time limit, a stop request) is an error; any
// status, including 4xx and 5xx, is a reply.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends the request and keeps at most `max_body` bytes of the reply body.
  virtual Result<HttpReply> Do(const HttpRequest& request, size_t max_body,
                               std::stop_token stop = {}) = 0;

  // Sends the request and hands the reply body to `sink` as it arrives; the returned reply
  // carries the status only.
  virtual Result<HttpReply> Stream(const HttpRequest& request, const HttpBodySink& sink,
                                   std::stop_token stop = {}) = 0;
};

}  // namespace kavro
