#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kavro {

// Objects and arrays nested deeper than this are refused, which bounds the recursion of both the
// reader and the writer whatever the input.
inline constexpr size_t kCanonicalMaxDepth = 64;

// The one byte-exact form of a JSON value that both this daemon and the cloud sign: no white
// space, object members sorted by the bytes of their UTF-8 keys (a repeated key keeps its last
// value), numbers exactly as written in the input, and strings with only the quote, the
// backslash, control characters and U+2028/U+2029 escaped.
//
// Only the first value of `document` counts; whatever follows it is ignored. Fails with the JSON
// reader's message when `document` does not start with a valid value (empty text, a syntax
// error, invalid UTF-8, or nesting deeper than kCanonicalMaxDepth). Pure; safe from any thread.
Result<std::string> CanonicalJSON(std::string_view document);

}  // namespace kavro
