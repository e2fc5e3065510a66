#include "web/body.h"

#include <span>

namespace kavro::web {

Status ReadBody(const http::Request& req, std::initializer_list<BodyField> fields) {
  if (!req.headers.Get("content-type").starts_with("application/json")) {
    return Fail("unsupported content type");
  }
  // Decoding a prefix behaves like reading the body through a limit: a value that ends inside
  // it succeeds whatever follows, and one cut off by it fails as malformed.
  std::string_view text = std::string_view(req.body).substr(0, kBodyLimit);
  json::Reader r(text);
  if (!json::ReadBound(r, std::span<const BodyField>(fields.begin(), fields.size()))) {
    if (req.body_truncated || req.body.size() > kBodyLimit) return Fail("request body too large");
    return Fail("invalid json body: " + r.error());
  }
  return Ok();
}

}  // namespace kavro::web
