#pragma once

#include <chrono>
#include <string>

namespace kavro {

using SysTime = std::chrono::system_clock::time_point;

// UTC time stamp with milliseconds, e.g. 2025-03-01T08:05:09.120Z. The fraction is cut, never
// rounded; every field has a fixed width, so the texts sort in time order as plain bytes.
std::string ISO(SysTime t);

}  // namespace kavro
