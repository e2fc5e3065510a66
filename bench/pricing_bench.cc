#include <benchmark/benchmark.h>

#include <chrono>

#include "core/config.h"
#include "core/pricing.h"

namespace kavro {
namespace {

// Thirty rates whose amounts are primes, so their greatest common divisor is 1 and the table
// spans every centavo: the most work a valid profile can ask for.
PricingProfile WorstProfile() {
  const int64_t primes[] = {101, 103, 107, 109, 113, 127, 131, 137, 139, 149,
                            151, 157, 163, 167, 173, 179, 181, 191, 193, 197,
                            199, 211, 223, 227, 229, 233, 239, 241, 251, 257};
  PricingProfile p;
  p.Rates.emplace();
  for (int64_t a : primes) p.Rates->push_back({a, a * 6 + a % 7, ""});
  return p;
}

// The same shape with prices spread over the whole allowed range, so the table reads far apart.
PricingProfile WideProfile() {
  PricingProfile p;
  p.Rates.emplace();
  for (int64_t i = 0; i < 30; ++i) {
    const int64_t a = 101 + i * 33331;
    p.Rates->push_back({a, a * 6 + i, ""});
  }
  return p;
}

// Thirty neighbouring prices around 300 pesos: gcd 1, every package fits from 300 pesos on, and
// the sums of packages stay too sparse for the table to turn periodic below the largest amount,
// so every entry takes the full thirty steps.
PricingProfile DensePricesProfile() {
  PricingProfile p;
  p.Rates.emplace();
  for (int64_t i = 0; i < 30; ++i) {
    const int64_t a = 30000 + i;
    p.Rates->push_back({a, a * 6 + i, ""});
  }
  return p;
}

void Run(benchmark::State& state, const PricingProfile& p) {
  const int64_t amount = state.range(0);
  for (auto _ : state) {
    Result<int64_t> seconds = ComputeCredit(amount, p);
    benchmark::DoNotOptimize(seconds);
  }
}

void BM_ComputeCreditWorstCase(benchmark::State& state) { Run(state, WorstProfile()); }
void BM_ComputeCreditWideRates(benchmark::State& state) { Run(state, WideProfile()); }
void BM_ComputeCreditDensePrices(benchmark::State& state) { Run(state, DensePricesProfile()); }
void BM_ComputeCreditDefault(benchmark::State& state) {
  Run(state, DefaultConfig(std::chrono::system_clock::now()).Pricing);
}

BENCHMARK(BM_ComputeCreditWorstCase)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputeCreditDensePrices)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputeCreditWideRates)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputeCreditDefault)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kavro

BENCHMARK_MAIN();
