/*
 * Checks request paths and client text against fixed shapes, character by character, with the hex
 * helpers from core/text; each function stands alone and keeps no state.
 */
#include "web/patterns.h"

#include <algorithm>

#include "core/text.h"

namespace kavro::web {

std::optional<std::string> MatchPaymentPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/portal/payments/";
  constexpr size_t kIDLength = 36;
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view id = path.substr(kPrefix.size());
  if (id.size() != kIDLength) return std::nullopt;
  // Only the length and character set are checked, not where the dashes fall, so an id of 36
  // dashes also matches.
  if (!std::all_of(id.begin(), id.end(), [](char c) { return IsLowerHexDigit(c) || c == '-'; })) {
    return std::nullopt;
  }
  return std::string(id);
}

bool IsMacText(std::string_view mac) {
  if (mac.size() != 17) return false;
  for (size_t i = 0; i < mac.size(); ++i) {
    // Positions 2, 5, 8, 11 and 14 are separators, and each one is checked on its own, so ':' and
    // '-' may be mixed.
    const bool separator = i % 3 == 2;
    if (separator ? (mac[i] != ':' && mac[i] != '-') : HexDigitValue(mac[i]) < 0) return false;
  }
  return true;
}

bool IsChipID(std::string_view chip) {
  return chip.size() >= 6 && chip.size() <= 16 &&
         std::all_of(chip.begin(), chip.end(), IsLowerHexDigit);
}

}  // namespace kavro::web
