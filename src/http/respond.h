#pragma once

#include <array>
#include <functional>
#include <string_view>

#include "core/json_writer.h"
#include "http/http.h"

namespace kavro::http {

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// Set on every JSON reply, every portal file and the owner page, replacing earlier values.
inline constexpr std::array<HeaderField, 4> kSecurityHeaders = {{
    {"x-content-type-options", "nosniff"},
    {"x-frame-options", "DENY"},
    {"referrer-policy", "no-referrer"},
    {"cache-control", "no-store"},
}};

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

void SetSecurityHeaders(Headers& headers);

// Fills a JSON value into the writer it is given (one complete value, e.g. an object).
using JSONFill = std::function<void(json::Writer&)>;

// Sets the security headers, the JSON content type and `status`, and replaces the body with
// `json_value` (one complete JSON value) written compactly, with <, >, & (and U+2028, U+2029)
// inside strings escaped, followed by one newline. The escaping is applied to the whole text, so
// raw members copied from elsewhere cannot carry markup either. Text that is not one valid JSON
// value leaves the body empty: the status and headers are already decided, and a half-written
// document would be worse than none.
void WriteJSON(Response& res, int status, std::string_view json_value);
// The same, with the value built by `fill`.
void WriteJSON(Response& res, int status, const JSONFill& fill);

// A fresh reply holding WriteJSON's body.
Response JSONReply(int status, std::string_view json_value);
Response JSONReply(int status, const JSONFill& fill);

// WriteJSON of {"error":{"code":code,"message":code}}. `more`, when given, writes further
// top-level members after "error" (such as "retryInSeconds").
void WriteError(Response& res, int status, std::string_view code, const JSONFill& more = {});
// A fresh reply holding WriteError's body.
Response ErrorResponse(int status, std::string_view code);

}  // namespace kavro::http
