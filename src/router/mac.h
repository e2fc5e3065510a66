#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace kavro::router {

// The canonical MAC form used everywhere: six lower-case hex pairs joined by ":". Surrounding
// white space is dropped, "-" separators become ":" and letters become lower case; anything that
// is then not canonical fails with "invalid MAC".
Result<std::string> NormalizeMac(std::string_view mac);

}  // namespace kavro::router
