#pragma once

#include <string_view>

namespace kavro {

// The one version text: printed by "kavrod version", logged at start and reported to the cloud.
inline constexpr std::string_view kVersion = "kavrod-0.2.7";

}  // namespace kavro
