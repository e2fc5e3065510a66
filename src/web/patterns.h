#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavro::web {

// The payment id of a path "/api/portal/payments/<id>", where the id is 36 characters of lower
// hexadecimal digits and "-"; nothing for any other path.
std::optional<std::string> MatchPaymentPath(std::string_view path);

// True for a coin box chip identifier as it may appear in a path: 6 to 16 lower hexadecimal
// digits.
bool IsChipID(std::string_view chip);

// True for a client MAC as the admin API accepts it: six hex pairs, each separator ":" or "-",
// mixed and either case allowed, nothing around them.
bool IsMacText(std::string_view mac);

}  // namespace kavro::web
