#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kavro {

using SysTime = std::chrono::system_clock::time_point;

// UTC time stamp with milliseconds, e.g. 2025-03-01T08:05:09.120Z. The fraction is cut, never
// rounded; every field has a fixed width, so the texts sort in time order as plain bytes.
std::string ISO(SysTime t);

// A random version-4 UUID in lower-case hex, 36 characters with dashes at 8, 13, 18 and 23.
// Reads the cryptographic random source; safe to call from any thread.
std::string UUID();

// `n` random bytes as 2n lower-case hexadecimal digits. Reads the cryptographic random source;
// safe to call from any thread.
std::string RandomToken(size_t n);

// `n` characters drawn independently and uniformly from `alphabet` (2 to 256 distinct bytes),
// reading the cryptographic random source; safe to call from any thread.
std::string RandomCode(size_t n, std::string_view alphabet);

}  // namespace kavro
