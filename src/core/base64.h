#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace kavro {

// Standard base64 alphabet with "=" padding.
std::string Base64Encode(std::string_view data);
// Accepts exactly what Base64Encode writes: standard alphabet, padded, no white space.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace kavro
