#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/http_client.h"
#include "core/json_reader.h"
#include "core/result.h"

namespace kavro::setup {

// The most of an unsigned reply that is read; a longer reply is cut and then fails to decode.
inline constexpr size_t kMaxUnsignedReply = 4 << 20;

// What an unsigned exchange came to: the HTTP status (0 when no answer came) and the error, if
// any: the transport failure, or, for a reply, the failure to decode its body.
struct Posted {
  int status = 0;
  std::optional<Error> error;
};

// Decodes one JSON value from the reader into the caller's destination.
using ReplyDecoder = std::function<bool(json::Reader&)>;

// A decoder of an object into `out` through its field table; `out` must outlive the decoder.
template <class T>
ReplyDecoder ReplyInto(T& out, json::FieldTable<T> fields) {
  return [&out, fields](json::Reader& r) { return json::ReadObject(r, out, fields); };
}

// POSTs the JSON text `body` to `url` as "application/json", with none of the device headers:
// the enrollment and setup exchanges happen before the device has an identity. The reply body,
// whatever the status, is decoded as one JSON value by `decode` (text after it is ignored).
Posted PostUnsigned(HttpClient& http, const std::string& url, std::string body,
                    const ReplyDecoder& decode, std::stop_token stop = {});

}  // namespace kavro::setup
