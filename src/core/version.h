#pragma once

#include <string_view>

namespace kavro {

// The one version text: printed by "kavrod version", logged at start and reported to the cloud.
inline constexpr std::string_view kVersion = "kavrod-0.2.8";

// The first version whose ledger an older build can neither keep nor read whole: since 0.2.7 a
// snapshot's pruning reference ("prunedAt") and transactions settled as "refused", which an older
// build drops at its first compaction; since 0.2.8 a deflated snapshot, which it cannot open, and
// the backlog of unsent events, which it never sends. The update command installs an older build
// only when asked to.
inline constexpr std::string_view kLedgerGuardsSince = "0.2.8";

}  // namespace kavro
