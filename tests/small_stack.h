#pragma once

#include <cstddef>
#include <functional>

namespace kavro::testing {

// The stack a thread gets by default from the router's C library (musl) when the executable
// asks for nothing more.
inline constexpr size_t kRouterThreadStack = 128 * 1024;

// Runs `fn` on a new thread with a stack of `stack` bytes, below callers that have already taken
// `used` bytes of it, and waits for it. Code whose frames do not fit ends the test program with
// a segmentation fault.
void RunOnSmallStack(size_t stack, size_t used, const std::function<void()>& fn);

}  // namespace kavro::testing
