#include "core/pricing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

namespace kavro {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

PricingProfile Profile(std::initializer_list<std::pair<int64_t, int64_t>> rates) {
  PricingProfile p;
  p.Rates.emplace();
  for (auto [amount, seconds] : rates) p.Rates->push_back({amount, seconds, ""});
  return p;
}

PricingProfile DefaultProfile() {
  return Profile({{100, 600}, {500, 3600}, {1000, 9000}, {2000, 21600}});
}

int64_t Credit(int64_t amount, const PricingProfile& p) {
  Result<int64_t> r = ComputeCredit(amount, p);
  EXPECT_TRUE(r.has_value()) << amount << ": " << r.error().text();
  return r.value_or(-1);
}

std::string CreditError(int64_t amount, const PricingProfile& p) {
  Result<int64_t> r = ComputeCredit(amount, p);
  EXPECT_FALSE(r.has_value()) << amount << " gave " << *r;
  return r.has_value() ? "" : r.error().text();
}

TEST(ComputeCredit, DefaultProfileWorkedValues) {
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 0},        {1, 6},        {150, 900},    {500, 3600},         {550, 3900},
      {1500, 12600}, {2500, 25200}, {3000, 30600}, {1000000, 10800000},
  };
  for (auto [amount, seconds] : cases)
    EXPECT_EQ(Credit(amount, DefaultProfile()), seconds) << amount;
}

TEST(ComputeCredit, AmountsThatDoNotDivide) {
  PricingProfile p = Profile({{300, 1000}, {500, 2000}});
  EXPECT_EQ(Credit(700, p), 2666);
  EXPECT_EQ(Credit(1000, p), 4000);
  // One 500 package and 100 at the base rate beat two 300 packages.
  EXPECT_EQ(Credit(600, p), 2333);
  EXPECT_EQ(Credit(299, p), 996);
}

TEST(ComputeCredit, RateOrderDoesNotMatter) {
  PricingProfile asc = DefaultProfile();
  PricingProfile desc = asc;
  std::reverse(desc.Rates->begin(), desc.Rates->end());
  PricingProfile mixed = Profile({{1000, 9000}, {100, 600}, {2000, 21600}, {500, 3600}});
  for (int64_t amount : {0, 1, 99, 150, 550, 1500, 2500, 3000, 4999, 123456, 1000000}) {
    int64_t want = Credit(amount, asc);
    EXPECT_EQ(Credit(amount, desc), want) << amount;
    EXPECT_EQ(Credit(amount, mixed), want) << amount;
  }
}

TEST(ComputeCredit, RemainderAtTheCheapestPackagesRate) {
  EXPECT_EQ(Credit(99, Profile({{100, 600}})), 594);
  // The cheapest package is the poorer deal, yet it values the remainder.
  EXPECT_EQ(Credit(550, Profile({{100, 500}, {500, 3600}})), 3850);
  // No package fits: everything at the base rate.
  EXPECT_EQ(Credit(50, Profile({{300, 1000}, {500, 2000}})), 166);
}

TEST(ComputeCredit, EqualAmountsTakeTheMostSecondsAsBase) {
  // Validation refuses this profile; the tie rule still makes the result independent of order.
  EXPECT_EQ(Credit(150, Profile({{100, 500}, {100, 600}})), 900);
  EXPECT_EQ(Credit(150, Profile({{100, 600}, {100, 500}})), 900);
}

TEST(ComputeCredit, AmountRange) {
  for (int64_t amount :
       {int64_t{-1}, int64_t{1000001}, std::numeric_limits<int64_t>::min(), kMax}) {
    EXPECT_EQ(CreditError(amount, DefaultProfile()), "amount out of range") << amount;
  }
  EXPECT_EQ(Credit(kMaxCreditAmount, DefaultProfile()), 10800000);
}

TEST(ComputeCredit, RefusesProfilesItCannotUse) {
  EXPECT_EQ(CreditError(100, PricingProfile{}), "pricing has no rates");
  EXPECT_EQ(CreditError(0, Profile({})), "pricing has no rates");
  EXPECT_EQ(CreditError(100, Profile({{0, 600}})), "invalid rate");
  EXPECT_EQ(CreditError(100, Profile({{100, 600}, {-5, 600}})), "invalid rate");
  EXPECT_EQ(CreditError(100, Profile({{100, -1}})), "invalid rate");
  // Zero seconds are harmless for the arithmetic.
  EXPECT_EQ(Credit(250, Profile({{100, 0}, {200, 1000}})), 1000);
}

TEST(ComputeCredit, ReportsOverflowInsteadOfWrapping) {
  // The whole amount at the base rate does not fit.
  EXPECT_EQ(CreditError(2, Profile({{1, kMax}})), "credit overflow");
  EXPECT_EQ(Credit(1, Profile({{1, kMax}})), kMax);
  // Two packages of half the range overflow in the table.
  const int64_t half = kMax / 2 + 1;
  EXPECT_EQ(CreditError(4, Profile({{1, 0}, {2, half}})), "credit overflow");
  EXPECT_EQ(Credit(2, Profile({{1, 0}, {2, half}})), half);
  EXPECT_EQ(Credit(3, Profile({{1, 0}, {2, half}})), half);
  // The table fits but a package plus the remainder does not.
  EXPECT_EQ(CreditError(20, Profile({{10, 10}, {11, kMax - 5}})), "credit overflow");
  EXPECT_EQ(Credit(15, Profile({{10, 10}, {11, kMax - 5}})), kMax - 1);
}

TEST(ComputeCredit, HugeBasePriceStaysExact) {
  // amount * seconds does not fit 64 bits here, but the result does.
  EXPECT_EQ(Credit(1000000, Profile({{kMax, kMax - 1}})), 999999);
  EXPECT_EQ(Credit(999999, Profile({{kMax - 1, kMax - 2}})), 999998);
  EXPECT_EQ(Credit(1000000, Profile({{kMax / 3, kMax / 3 - 1}})), 999999);
  const int64_t g = int64_t{1} << 40;
  EXPECT_EQ(Credit(1000000, Profile({{g * 3, g * 3 - 7}, {g * 5, g * 6}})), 999999);
}

TEST(ComputeCredit, LargeSecondsStayExact) {
  // Seconds this large take the checked path; the answer must match the ordinary one scaled.
  const int64_t scale = 1000000000000;  // 10^12
  PricingProfile big = Profile({{300, 1000 * scale}, {500, 2000 * scale}});
  EXPECT_EQ(Credit(700, big), 2000 * scale + 200 * 1000 * scale / 300);
  EXPECT_EQ(Credit(1000, big), 4000 * scale);
}

// An independent reference, without the gcd reduction: exact[c] is the most seconds that
// spending exactly c centavos buys (packages as the outer loop); each amount then tries every
// spend with its remainder at the base rate.
class Reference {
 public:
  Reference(const std::vector<std::pair<int64_t, int64_t>>& rates, int64_t max_amount)
      : exact_(static_cast<size_t>(max_amount) + 1, -1) {
    exact_[0] = 0;
    for (auto [a, s] : rates) {
      for (int64_t c = a; c <= max_amount; ++c) {
        if (exact_[c - a] >= 0) exact_[c] = std::max(exact_[c], exact_[c - a] + s);
      }
    }
    base_ = *std::min_element(rates.begin(), rates.end(), [](const auto& x, const auto& y) {
      return x.first != y.first ? x.first < y.first : x.second > y.second;
    });
  }

  int64_t Credit(int64_t amount) const {
    int64_t best = -1;
    for (int64_t spent = 0; spent <= amount; ++spent) {
      if (exact_[spent] < 0) continue;
      best = std::max(best, exact_[spent] + (amount - spent) * base_.second / base_.first);
    }
    return best;
  }

 private:
  std::vector<int64_t> exact_;
  std::pair<int64_t, int64_t> base_;
};

// The most seconds any multiset of packages costing at most `budget` buys, by enumerating how
// many of each package to take.
int64_t BestCombination(int64_t budget, const std::vector<std::pair<int64_t, int64_t>>& rates,
                        size_t index = 0) {
  if (index == rates.size()) return 0;
  auto [a, s] = rates[index];
  int64_t best = 0;
  for (int64_t n = 0; n * a <= budget; ++n) {
    best = std::max(best, n * s + BestCombination(budget - n * a, rates, index + 1));
  }
  return best;
}

TEST(ComputeCredit, MatchesBruteForceOnRandomProfiles) {
  std::mt19937 rng(20250301);
  for (int64_t scale : {int64_t{1}, int64_t{10000000000000}}) {  // 1 and 10^13
    for (int trial = 0; trial < 30; ++trial) {
      const int count = 1 + static_cast<int>(rng() % 5);
      const int64_t step = (trial % 3 == 0) ? 5 : 1;  // some profiles with a common divisor
      std::vector<std::pair<int64_t, int64_t>> rates;
      PricingProfile p;
      p.Rates.emplace();
      while (static_cast<int>(rates.size()) < count) {
        int64_t a = step * (1 + static_cast<int64_t>(rng() % 60));
        if (std::any_of(rates.begin(), rates.end(), [&](const auto& r) { return r.first == a; }))
          continue;
        int64_t s = (1 + static_cast<int64_t>(rng() % 500)) * scale;
        rates.emplace_back(a, s);
        p.Rates->push_back({a, s, ""});
      }
      const Reference ref(rates, 600);
      int64_t previous = 0;
      for (int64_t amount = 0; amount <= 600; ++amount) {
        const int64_t got = Credit(amount, p);
        ASSERT_EQ(got, ref.Credit(amount)) << "trial " << trial << " amount " << amount;
        ASSERT_GE(got, previous) << "trial " << trial << " amount " << amount;
        previous = got;
      }
      // The enumeration grows fast; check it on the small amounts only.
      for (int64_t amount = 0; amount <= 60; ++amount) {
        ASSERT_GE(Credit(amount, p), BestCombination(amount, rates)) << "trial " << trial;
      }
    }
  }
}

TEST(ComputeCredit, WorstCaseProfileMatchesReference) {
  // Thirty rates whose amounts share no divisor: the table spans every centavo.
  const int64_t primes[] = {101, 103, 107, 109, 113, 127, 131, 137, 139, 149,
                            151, 157, 163, 167, 173, 179, 181, 191, 193, 197,
                            199, 211, 223, 227, 229, 233, 239, 241, 251, 257};
  std::vector<std::pair<int64_t, int64_t>> rates;
  PricingProfile p;
  p.Rates.emplace();
  for (int64_t a : primes) {
    rates.emplace_back(a, a * 6 + (a % 7));
    p.Rates->push_back({a, a * 6 + (a % 7), ""});
  }
  const Reference ref(rates, 99999);
  for (int64_t amount : {100, 5000, 99999}) EXPECT_EQ(Credit(amount, p), ref.Credit(amount));
}

}  // namespace
}  // namespace kavro
