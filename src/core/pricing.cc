#include "core/pricing.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <numeric>
#include <vector>

namespace kavro {
namespace {

// A rate, and its price in units of the greatest common divisor of all rate amounts.
struct Package {
  int64_t amount;
  int64_t seconds;
  size_t units;
};

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The unchecked table marks unreachable entries with a large negative number instead of -1, so
// the inner step is a plain add and max without a branch. An entry built from unreachable ones
// is kUnreached plus at most j packages' seconds, which stays far below zero while every such
// sum is below kFastLimit; every negative entry therefore reads as unreachable.
constexpr int64_t kUnreached = std::numeric_limits<int64_t>::min() / 2;
constexpr int64_t kFastLimit = kMax / 4;

// The best candidate for the entry at `at`: the most seconds of the entry one package back plus
// that package, over the first `count` packages. Four running maxima instead of one let the
// candidates be compared in parallel rather than in one long dependency chain.
inline int64_t BestCandidate(const int64_t* at, const Package* p, size_t count) {
  int64_t t0 = kUnreached, t1 = kUnreached, t2 = kUnreached, t3 = kUnreached;
  size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const int64_t c0 = *(at - p[k].units) + p[k].seconds;
    const int64_t c1 = *(at - p[k + 1].units) + p[k + 1].seconds;
    const int64_t c2 = *(at - p[k + 2].units) + p[k + 2].seconds;
    const int64_t c3 = *(at - p[k + 3].units) + p[k + 3].seconds;
    t0 = c0 > t0 ? c0 : t0;
    t1 = c1 > t1 ? c1 : t1;
    t2 = c2 > t2 ? c2 : t2;
    t3 = c3 > t3 ? c3 : t3;
  }
  for (; k < count; ++k) {
    const int64_t c = *(at - p[k].units) + p[k].seconds;
    t0 = c > t0 ? c : t0;
  }
  t0 = t1 > t0 ? t1 : t0;
  t2 = t3 > t2 ? t3 : t2;
  return t2 > t0 ? t2 : t0;
}

// Fills best[j], the most seconds that spending exactly j units on packages buys; a negative
// entry is unreachable. `packages` is sorted by units ascending and every package fits the table.
// The caller has proved that no sum exceeds kFastLimit: a sum of packages spending j units has
// at most j terms, each at most the largest seconds.
//
// The table becomes periodic: with `star` the package of most seconds per unit, once
// best[j] = best[j - star.units] + star.seconds holds, reachable, for as many consecutive
// entries (all past the largest package) as the largest package has units, it holds for every
// later entry too. Each later entry depends only on entries that far back, all of which already
// satisfy it, so the best candidate is the one star package back. From there the entries cost
// one addition instead of one per package; ordinary profiles reach that point within a few
// thousand units.
void FillUnchecked(std::vector<int64_t>& best, const std::vector<Package>& packages) {
  const size_t n = best.size() - 1;
  const size_t count = packages.size();
  const Package* p = packages.data();
  int64_t* b = best.data();
  b[0] = 0;

  // Both cross products are at most n times the largest seconds, below kFastLimit.
  const Package* star = p;
  for (size_t k = 1; k < count; ++k) {
    if (p[k].seconds * static_cast<int64_t>(star->units) >
        star->seconds * static_cast<int64_t>(p[k].units)) {
      star = p + k;
    }
  }
  const size_t largest = p[count - 1].units;

  // Packages are sorted by units, so the ones that fit entry j are a prefix that only grows.
  size_t fit = 0;
  size_t streak = 0;
  size_t j = 1;
  for (; j <= n && streak < largest; ++j) {
    while (fit < count && p[fit].units <= j) ++fit;
    const int64_t v = BestCandidate(b + j, p, fit);
    b[j] = v;
    const bool periodic = j >= largest && v >= 0 && v == b[j - star->units] + star->seconds;
    streak = periodic ? streak + 1 : 0;
  }
  for (; j <= n; ++j) b[j] = b[j - star->units] + star->seconds;
}

// The same table for profiles whose seconds are so large that sums might not fit: every sum is
// checked. Only absurd profiles come here. False when a reachable sum overflows, which means the
// answer itself does not fit, since the final total is at least every reachable entry.
bool FillChecked(std::vector<int64_t>& best, const std::vector<Package>& packages) {
  const size_t n = best.size() - 1;
  std::fill(best.begin(), best.end(), -1);
  best[0] = 0;
  for (size_t j = 1; j <= n; ++j) {
    int64_t top = -1;
    for (const Package& p : packages) {
      if (p.units > j) break;
      const int64_t prev = best[j - p.units];
      if (prev < 0) continue;
      int64_t c;
      if (__builtin_add_overflow(prev, p.seconds, &c)) return false;
      if (c > top) top = c;
    }
    best[j] = top;
  }
  return true;
}

struct QuotRem {
  int64_t quot;
  uint64_t rem;
};

// floor(x * m / d) and its remainder, for 0 <= x <= kMaxCreditAmount and m < d, without a
// 128-bit type (the 32-bit router has none). The product usually fits; when it does not (only
// for base prices beyond any real profile) the quotient is built bit by bit over x, keeping the
// running remainder below d so that doubling it or adding m never exceeds 64 unsigned bits.
QuotRem MulDiv(int64_t x, uint64_t m, uint64_t d) {
  const uint64_t ux = static_cast<uint64_t>(x);
  uint64_t product;
  if (!__builtin_mul_overflow(ux, m, &product)) {
    return {static_cast<int64_t>(product / d), product % d};
  }
  int64_t quot = 0;
  uint64_t rest = 0;
  for (int bit = 63 - __builtin_clzll(ux); bit >= 0; --bit) {
    quot *= 2;
    rest *= 2;
    if (rest >= d) {
      rest -= d;
      ++quot;
    }
    if ((ux >> bit) & 1) {
      rest += m;
      if (rest >= d) {
        rest -= d;
        ++quot;
      }
    }
  }
  return {quot, rest};
}

}  // namespace

Result<int64_t> ComputeCredit(int64_t amount, const PricingProfile& pricing) {
  if (amount < 0 || amount > kMaxCreditAmount) return Fail("amount out of range");
  if (!pricing.Rates || pricing.Rates->empty()) return Fail("pricing has no rates");

  // The sorted copy holds only what the computation needs, so the labels are not copied.
  std::vector<Package> packages;
  packages.reserve(pricing.Rates->size());
  for (const Rate& r : *pricing.Rates) {
    // A free or negative price would divide by zero or make the table meaningless; negative
    // seconds would collide with the unreachable mark.
    if (r.AmountCentavos <= 0 || r.Seconds < 0) return Fail("invalid rate");
    packages.push_back({r.AmountCentavos, r.Seconds, 0});
  }
  std::sort(packages.begin(), packages.end(), [](const Package& a, const Package& b) {
    return a.amount != b.amount ? a.amount < b.amount : a.seconds > b.seconds;
  });
  const int64_t base_amount = packages.front().amount;
  const int64_t base_seconds = packages.front().seconds;

  int64_t g = 0;
  for (const Package& p : packages) g = std::gcd(g, p.amount);
  // amount <= kMaxCreditAmount, so n fits a size_t on every target.
  const size_t n = static_cast<size_t>(amount / g);

  // Packages dearer than the whole amount never fit; they are a suffix of the sorted list.
  size_t fitting = 0;
  int64_t max_seconds = 0;
  for (Package& p : packages) {
    if (p.amount / g > static_cast<int64_t>(n)) break;
    p.units = static_cast<size_t>(p.amount / g);
    max_seconds = std::max(max_seconds, p.seconds);
    ++fitting;
  }
  packages.resize(fitting);

  std::vector<int64_t> best;
  if (packages.empty()) {
    best.assign(1, 0);
  } else {
    best.resize(n + 1);
    int64_t bound;
    if (!__builtin_mul_overflow(static_cast<int64_t>(n), max_seconds, &bound) &&
        bound <= kFastLimit) {
      FillUnchecked(best, packages);
    } else if (!FillChecked(best, packages)) {
      return Fail("credit overflow");
    }
  }
  const size_t last = best.size() - 1;

  // The money not spent on packages, r = amount - i*g, is worth floor(r * base_seconds /
  // base_amount). Split base_seconds = q*base_amount + rem, so the value is r*q +
  // floor(r*rem / base_amount), and walk i downwards: r grows by g per step and the value is
  // carried along without a division per entry.
  const int64_t q = base_seconds / base_amount;
  const uint64_t rem = static_cast<uint64_t>(base_seconds % base_amount);
  const uint64_t divisor = static_cast<uint64_t>(base_amount);
  // The whole amount at the base rate is a candidate (best[0] is 0), so if its value does not
  // fit, neither does the answer; every partial value below is at most this one.
  int64_t whole_q, whole_value;
  if (__builtin_mul_overflow(amount, q, &whole_q) ||
      __builtin_add_overflow(whole_q, MulDiv(amount, rem, divisor).quot, &whole_value)) {
    return Fail("credit overflow");
  }

  const int64_t r0 = amount - static_cast<int64_t>(last) * g;
  const QuotRem start = MulDiv(r0, rem, divisor);
  int64_t value = r0 * q + start.quot;
  uint64_t frac = start.rem;
  // One step adds g centavos. Steps happen only when a package fits, and then g <= amount, so
  // g*q fits as amount*q did.
  int64_t step_value = 0;
  uint64_t step_frac = 0;
  if (last > 0) {
    const QuotRem step = MulDiv(g, rem, divisor);
    step_value = g * q + step.quot;
    step_frac = step.rem;
  }

  int64_t result = -1;
  for (size_t i = last;; --i) {
    if (best[i] >= 0) {
      int64_t total;
      if (__builtin_add_overflow(best[i], value, &total)) return Fail("credit overflow");
      if (total > result) result = total;
    }
    if (i == 0) break;
    value += step_value;
    // Both are below divisor < 2^63, so the sum fits 64 unsigned bits.
    frac += step_frac;
    if (frac >= divisor) {
      frac -= divisor;
      ++value;
    }
  }
  return result;
}

}  // namespace kavro
