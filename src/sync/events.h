#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ledger/record.h"

namespace kavro::sync {

// The most records one upload batch carries, and the most batches one upload sends.
inline constexpr size_t kBatchSize = 200;
inline constexpr int kMaxBatches = 50;

// The cloud event of an outbox record as a JSON object text: {"schemaVersion", "eventId",
// "deviceSeq", "bootId", "occurredAt", "type", "payload"}, with `boot_id` the engine's boot id at
// upload time. None for a record type that is not uploaded.
std::optional<std::string> ToSyncEvent(const ledger::Record& r, std::string_view boot_id);

}  // namespace kavro::sync
