#pragma once

#include <cstddef>
#include <initializer_list>

#include "core/json_reader.h"
#include "core/result.h"
#include "http/http.h"

namespace kavro::web {

// Request bodies are never decoded beyond this many bytes.
inline constexpr size_t kBodyLimit = 16384;

// One member of a small request record: its JSON name and where its value goes. Routes declare
// their bodies in place, for example
//   std::string password;
//   if (!ReadBody(req, {{"password", &password}})) ...
using BodyField = json::BoundField;

// Decodes the request's JSON body into `fields`. The "content-type" header must begin with
// exactly "application/json"; otherwise the body is not looked at. Only the first kBodyLimit
// bytes are decoded: the first JSON value must be complete within them, and whatever follows it
// is ignored. That value must be an object (or null, which fills nothing). Member names match a
// field exactly or, failing that, without regard to ASCII case; unknown members are ignored; a
// member that is null leaves its field as it was; a member of the wrong type, an integer that
// is not a whole number within int64, or malformed text fails. On failure some fields may
// already be filled; callers then discard the record and answer with their own error code.
[[nodiscard]] Status ReadBody(const http::Request& req, std::initializer_list<BodyField> fields);

}  // namespace kavro::web
