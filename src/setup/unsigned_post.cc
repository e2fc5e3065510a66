/*
 * Sends one unsigned JSON POST and reports the reply's status with any transport or decode error;
 * replies of every status go to the caller's decoder.
 */
#include "setup/unsigned_post.h"

#include <utility>

namespace kavro::setup {

Posted PostUnsigned(HttpClient& http, const std::string& url, std::string body,
                    const ReplyDecoder& decode, std::stop_token stop) {
  HttpRequest req{
      .method = "POST",
      .url = url,
      .headers = {{"Content-Type", "application/json"}},
      .body = std::move(body),
  };
  Result<HttpReply> reply = http.Do(req, kMaxUnsignedReply, stop);
  if (!reply) return {.status = 0, .error = reply.error()};
  Posted posted{.status = reply->status};
  json::Reader r(reply->body);
  if (!decode(r)) {
    // A decoder may refuse without setting the reader's error, so fixed text keeps the error from
    // being empty.
    posted.error = Error(r.error().empty() ? "reply is not a JSON object" : r.error());
  }
  return posted;
}

}  // namespace kavro::setup
