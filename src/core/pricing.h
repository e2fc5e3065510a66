#pragma once

#include <cstdint>

#include "core/config.h"
#include "core/result.h"

namespace kavro {

// The largest amount a single conversion accepts; it bounds the work table to about 8 MB.
inline constexpr int64_t kMaxCreditAmount = 1000000;

// The most time one grant from outside (a cloud command, a voucher) may carry: 31 days. Larger
// values are faults in the issued data, and keeping them bounded keeps every sum of remaining
// time and every conversion to milliseconds far from the 64-bit limit.
inline constexpr int64_t kMaxGrantSeconds = 31LL * 24 * 3600;

// Converts `amount` centavos into seconds with the profile's rates: the combination of packages
// (each any number of times) that buys the most seconds, plus the money left over valued at the
// cheapest package's rate, fraction dropped. Only the rates are used. The result never falls
// below the best exact combination and never decreases as the amount grows.
//
// Errors: "amount out of range" when the amount is below 0 or above kMaxCreditAmount; for
// profiles that ValidatePricing refuses, "pricing has no rates" when there are none and
// "invalid rate" when a rate costs nothing or less, or has negative seconds; "credit overflow"
// when the seconds do not fit in 64 bits. Thread-safe; allocates only a table of
// amount ÷ gcd(rate amounts) + 1 entries and a copy of the rates.
Result<int64_t> ComputeCredit(int64_t amount, const PricingProfile& pricing);

}  // namespace kavro
