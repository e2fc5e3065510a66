#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/ids.h"

namespace kavro {

// Parses an instant written as date, "T", time of day with an optional fraction of up to nine
// digits, then "Z" or a numeric offset: "2025-03-01T08:05:09+08:00", "2025-03-01T00:05:09.5Z".
// Lower-case "t" and "z" are accepted too. Fields must have their fixed widths and be in range
// (the day is checked against the month and leap years); a second of 60 counts as the first
// second of the next minute. Returns nullopt for any other text.
//
// Instants outside what SysTime can hold (years before 1678 or after 2261 on 64-bit nanosecond
// clocks) are clamped to SysTime's ends, so that comparing them with any real time still gives
// the right answer: "9999-12-31T23:59:59Z" is later than every now.
std::optional<SysTime> ParseRFC3339(std::string_view text);

// `t` in UTC to the whole second, fraction cut: "2025-03-01T08:05:09Z".
std::string RFC3339Seconds(SysTime t);

}  // namespace kavro
