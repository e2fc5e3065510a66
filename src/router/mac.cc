/*
 * Brings a MAC to canonical form by trimming it and rewriting each character in place. Positions
 * 2, 5, 8, 11 and 14 must then be colons and every other position a lower-case hex digit.
 */
#include "router/mac.h"

#include "core/text.h"

namespace kavro::router {

Result<std::string> NormalizeMac(std::string_view mac) {
  std::string out(TrimSpace(mac));
  if (out.size() != 17) return Fail("invalid MAC");
  for (size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (c == '-') c = ':';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool ok = i % 3 == 2 ? c == ':' : IsLowerHexDigit(c);
    if (!ok) return Fail("invalid MAC");
  }
  return out;
}

}  // namespace kavro::router
