#include "web/sales.h"

#include <gtest/gtest.h>

#include <string>

#include "core/ids.h"
#include "engine/engine_fixture.h"

namespace kavro::web {
namespace {

using namespace std::chrono_literals;

// The fake clock starts at 2025-01-01T00:00Z, 08:00 on 1 January in the vendo's local time
// (UTC+08:00); local midnight is 16:00Z.
class SalesTest : public engine::EngineTest {
 protected:
  void Sell() {
    // 23:50 local on 1 January: five pesos in coins.
    At(15h + 50min);
    OpenWindowFor(kIP);
    Coin(1, 5);
    ASSERT_TRUE(engine_->FinishWindow(kIP));
    // 00:10 local on 2 January: a voucher.
    At(16h + 10min);
    ASSERT_TRUE(engine_->GrantCredit("voucher", "voucher:abc", kMac2, 1800, 1000, ""));
    // The daily totals come back from the ledger after a restart.
    CloseEngine();
    OpenEngine();
    // 11:00 and 12:00 local on 2 January: free time from the owner, then an online payment.
    At(27h);
    ASSERT_TRUE(engine_->GrantCredit("adjustment", "local-adj:owner-1", "aa:bb:cc:dd:ee:03", 600, 0,
                                     "goodwill"));
    At(28h);
    ASSERT_TRUE(
        engine_->GrantCredit("payment_credit", "cloud:pay-1", "aa:bb:cc:dd:ee:04", 3600, 2000, ""));
  }
};

std::string Period(int coins, int coin, int voucher, int payment, int sold, int adj_seconds,
                   int customers, int phones, int sales) {
  return "{\"coins\":" + std::to_string(coins) + ",\"coinCentavos\":" + std::to_string(coin) +
         ",\"voucherCentavos\":" + std::to_string(voucher) +
         ",\"paymentCentavos\":" + std::to_string(payment) +
         ",\"totalCentavos\":" + std::to_string(coin + voucher + payment) +
         ",\"adjustmentCentavos\":0,\"secondsSold\":" + std::to_string(sold) +
         ",\"adjustmentSeconds\":" + std::to_string(adj_seconds) +
         ",\"customers\":" + std::to_string(customers) + ",\"phones\":" + std::to_string(phones) +
         ",\"sales\":" + std::to_string(sales) + "}";
}

TEST_F(SalesTest, PeriodsAcrossLocalMidnightAndARestart) {
  Sell();
  // By hand: 1 January holds the coin sale (₱5 = 1 h); 2 January the voucher (₱10, 30 min), the
  // owner's 10 free minutes and the payment (₱20, 1 h), for three new customers.
  const std::string jan1 = Period(1, 500, 0, 0, 3600, 0, 1, 1, 1);
  const std::string jan2 = Period(0, 0, 1000, 2000, 5400, 600, 3, 3, 3);
  const std::string both = Period(1, 500, 1000, 2000, 9000, 600, 4, 4, 4);
  const std::string none = Period(0, 0, 0, 0, 0, 0, 0, 0, 0);
  const std::string last_coin = "\"lastCoinAt\":\"2025-01-01T15:50:00.000Z\"}";
  struct Case {
    std::chrono::hours now;  // after the start
    std::string want;
  };
  const Case cases[] = {
      // 13:00 local on 2 January.
      {29h, "{\"today\":" + jan2 + ",\"yesterday\":" + jan1 + ",\"last7\":" + both +
                ",\"last30\":" + both + "," + last_coin},
      // 00:00 local on 3 January: the new day has nothing yet.
      {40h, "{\"today\":" + none + ",\"yesterday\":" + jan2 + ",\"last7\":" + both +
                ",\"last30\":" + both + "," + last_coin},
      // 01:00 local on 8 January: 1 January has left the last 7 days.
      {161h, "{\"today\":" + none + ",\"yesterday\":" + none + ",\"last7\":" + jan2 +
                 ",\"last30\":" + both + "," + last_coin},
      // 08:00 local on 31 January: only the last 30 days still hold 2 January.
      {(30 * 24h), "{\"today\":" + none + ",\"yesterday\":" + none + ",\"last7\":" + none +
                       ",\"last30\":" + jan2 + "," + last_coin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ISO(start_ + c.now));
    EXPECT_EQ(SalesSummary(*engine_, start_ + c.now), c.want);
  }
}

TEST_F(SalesTest, AVendoWithoutSalesHasNoLastCoin) {
  const std::string summary = SalesSummary(*engine_, clock_.Now());
  EXPECT_NE(summary.find("\"lastCoinAt\":null"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"today\":{\"coins\":0,"), std::string::npos) << summary;
}

}  // namespace
}  // namespace kavro::web
