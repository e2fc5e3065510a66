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
