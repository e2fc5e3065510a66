/*
 * Whitespace helpers for reading command output. TrimSpace and SplitFields return views into their
 * argument, which must outlive them.
 */
#pragma once

#include <string_view>
#include <vector>

namespace kavro::router {

// The six ASCII blanks, the same set that the C locale's isspace accepts.
inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The pieces of `line` between runs of white space.
inline std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    // Only non-empty pieces are kept, so a blank or empty line gives no fields.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace kavro::router
