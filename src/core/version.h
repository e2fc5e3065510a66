#pragma once

#include <string_view>

namespace kavro {

// The one version text: printed by "kavrod version", logged at start and reported to the cloud.
inline constexpr std::string_view kVersion = "kavrod-0.2.7";

// The first version whose ledger keeps its retention guards: a snapshot's pruning reference
// ("prunedAt") and transactions settled as "refused". An older build would drop both at its first
// compaction, so the update command installs one only when asked to.
inline constexpr std::string_view kLedgerGuardsSince = "0.2.7";

}  // namespace kavro
