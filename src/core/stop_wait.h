#pragma once

#include <chrono>
#include <stop_token>

namespace kavro {

// Blocks for `d` or until a stop is requested on `stop`, whichever comes first. Returns false
// when the stop was requested (also when it already was at the call), so a background loop reads
// `while (WaitOrStop(stop, interval)) { ... }`. Any thread may call it.
bool WaitOrStop(std::stop_token stop, std::chrono::nanoseconds d);

}  // namespace kavro
