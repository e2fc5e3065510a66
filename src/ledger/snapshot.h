#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "ledger/state.h"

namespace kavro::ledger {

// The snapshot: the whole State as one compact JSON object, maps in ascending key order.
// LastTxByMac is not written; "openWindow", "config" and "executedRes" are left out when empty;
// the outbox is always a list ([] when empty); Config and each ExecutedRes entry are Base64 text so
// their bytes survive exactly.
//
// `mark` names the journal bytes the snapshot already holds ("journalBytes", "journalSha256",
// left out when empty).
struct JournalMark {
  int64_t bytes = 0;      // length of the journal's head that the snapshot covers
  std::string sha256;     // Sha256Hex of those bytes
  std::string pruned_at;  // State::Pruning.At ("prunedAt")

  bool operator==(const JournalMark&) const = default;
};
std::string EncodeState(const State& state, const JournalMark& mark = {});

// What "snapshot.json" holds: EncodeState's text deflated as a zlib stream, about a quarter of its
// size. The snapshot's old and new copies stand side by side while it is replaced, beside a month
// of backlog, and the data directory must fit both in 2 MB. Empty only when zlib fails.
std::string EncodeSnapshotFile(const State& state, const JournalMark& mark = {});
// The most a snapshot's text may inflate to: far beyond any ledger the retention rules allow.
inline constexpr size_t kMaxSnapshotText = 64u << 20;

// Decodes a snapshot written by EncodeState, or by EncodeSnapshotFile (a zlib stream, inflated
// first; builds before it wrote the plain text, which still reads). Keys match exactly or, failing
// that, regardless of case; unknown keys are skipped; an absent or null member leaves its field
// empty (an outbox of null reads as empty). Fails on malformed JSON, a value of the wrong type, bad
// Base64 or text after the object; the error text names the fault and its offset, the caller adds
// the context. The returned state is complete: LastTxByMac has been rebuilt with Reindex, so the
// journal can be applied on top of it at once. The journal mark, if any, goes to `*mark` when
// `mark` is given.
Result<State> DecodeState(std::string_view bytes, JournalMark* mark = nullptr);

}  // namespace kavro::ledger
