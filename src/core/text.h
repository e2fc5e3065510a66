#pragma once

#include <cstddef>
#include <limits>
#include <string_view>
#include <vector>

namespace kavro {

// ASCII white space: space, tab, line feed, carriage return, vertical tab, form feed. Never the
// locale's idea of it, so parsing does not change with the environment.
inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The value of one hexadecimal digit of either case, or -1 for any other character.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True for 0-9 and a-f only: the form our own ids, keys and MACs are stored in, so an upper-case
// digit marks text that did not come from us.
inline bool IsLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// True when `a` and `b` are equal without regard to ASCII case; other bytes must match exactly.
inline bool EqualFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The pieces of `line` between runs of white space. Stops early once it holds more than `most`
// pieces, so a caller that wants an exact count need not split a hostile line to its end.
inline std::vector<std::string_view> SplitFields(std::string_view line,
                                                 size_t most = std::numeric_limits<size_t>::max() -
                                                               1) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size() && fields.size() <= most) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace kavro
