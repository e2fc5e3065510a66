#pragma once

#include <string>

#include "core/clock.h"
#include "engine/engine.h"

namespace kavro::web {

// The owner's sales summary at `now`, from the ledger's daily totals (which outlive the pruned
// detail) as JSON text: "today", "yesterday", "last7" and "last30" (local days, today included),
// each with "coins" (coins inserted), "coinCentavos", "voucherCentavos", "paymentCentavos",
// "totalCentavos" (the three together), "adjustmentCentavos" (kept apart: time given, not sold),
// "secondsSold" (without adjustments), "adjustmentSeconds", "customers" (sessions started),
// "phones" (distinct phones that started a session in the period, estimated; see
// ledger::CountPhones) and "sales"; and
// "lastCoinAt", the time of the coin box's latest coin or null.
std::string SalesSummary(engine::Engine& engine, SysTime now);

}  // namespace kavro::web
