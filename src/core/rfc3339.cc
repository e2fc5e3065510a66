/*
 * Parses RFC 3339 instants with a hand-written cursor: Digits and Take advance a shared index only
 * on success, and ParseRFC3339 chains them field by field, failing on the first mismatch. It then
 * range-checks the fields, turns the civil date into days since the Unix epoch through
 * std::chrono, applies the zone offset and clamps to SysTime's range. RFC3339Seconds goes the
 * other way by cutting ISO's output.
 */
#include "core/rfc3339.h"

#include <chrono>
#include <cstdint>

namespace kavro {
namespace {

// Reads exactly `n` decimal digits at `at`.
bool Digits(std::string_view s, size_t& at, size_t n, int64_t& out) {
  // Checking the length first keeps the loop from reading past the end; on any failure `at` is
  // left where it was.
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[at + k];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  at += n;
  return true;
}

bool Take(std::string_view s, size_t& at, char c) {
  if (at >= s.size() || s[at] != c) return false;
  ++at;
  return true;
}

}  // namespace

std::optional<SysTime> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  size_t at = 0;
  int64_t y, mo, d, h, mi, sec;
  if (!Digits(s, at, 4, y) || !Take(s, at, '-') || !Digits(s, at, 2, mo) || !Take(s, at, '-') ||
      !Digits(s, at, 2, d)) {
    return std::nullopt;
  }
  if (!Take(s, at, 'T') && !Take(s, at, 't')) return std::nullopt;
  if (!Digits(s, at, 2, h) || !Take(s, at, ':') || !Digits(s, at, 2, mi) || !Take(s, at, ':') ||
      !Digits(s, at, 2, sec)) {
    return std::nullopt;
  }
  // Only upper bounds are needed since Digits reads no sign; a second of 60 passes and just adds
  // one more second in the sum below.
  if (h > 23 || mi > 59 || sec > 60) return std::nullopt;

  int64_t nanos = 0;
  if (Take(s, at, '.')) {
    size_t first = at;
    int64_t scale = 100000000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // A tenth digit finds at - first already at 9, so at most nine are read; ".5" adds 5 *
      // 100000000 = 500 ms.
      if (at - first == 9) return std::nullopt;
      nanos += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }

  int64_t offset = 0;  // seconds east of UTC
  const bool utc = Take(s, at, 'Z') || Take(s, at, 'z');
  if (!utc && at < s.size() && (s[at] == '+' || s[at] == '-')) {
    const int64_t sign = s[at] == '-' ? -1 : 1;
    ++at;
    int64_t oh, om;
    if (!Digits(s, at, 2, oh) || !Take(s, at, ':') || !Digits(s, at, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  } else if (!utc) {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;

  const year_month_day date{year{static_cast<int>(y)}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;
  const int64_t days_since_epoch = sys_days(date).time_since_epoch().count();
  // The offset is east of UTC, so subtracting it maps local time to UTC: 08:05:09+08:00 becomes
  // 00:05:09.
  const int64_t unix = days_since_epoch * 86400 + h * 3600 + mi * 60 + sec - offset;

  // Whole seconds that SysTime can hold with room for the fraction.
  const int64_t max_sec = duration_cast<seconds>(SysTime::duration::max()).count() - 1;
  const int64_t min_sec = duration_cast<seconds>(SysTime::duration::min()).count() + 1;
  if (unix > max_sec) return SysTime::max();
  if (unix < min_sec) return SysTime::min();
  return SysTime(duration_cast<SysTime::duration>(seconds(unix)) +
                 duration_cast<SysTime::duration>(nanoseconds(nanos)));
}

std::string RFC3339Seconds(SysTime t) {
  // ISO's fields have fixed widths: its first 19 characters are the date and the whole seconds.
  std::string text = ISO(t);
  text.resize(19);
  text += 'Z';
  return text;
}

}  // namespace kavro
