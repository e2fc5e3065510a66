#include "vouchers/redeem.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "engine/engine.h"
#include "ledger/state.h"
#include "tests/fake_engine_deps.h"
#include "tests/fake_file_ops.h"
#include "tests/temp_dir.h"

namespace kavro::vouchers {
namespace {

using namespace std::chrono;

constexpr char kMac[] = "aa:bb:cc:dd:ee:01";
constexpr char kMac2[] = "aa:bb:cc:dd:ee:02";
constexpr char kCode[] = "abcd-1234";

// Forwards to another Granter and runs a hook once, just before the first grant: the moment
// between the holder check and the grant in which another device may redeem the same code.
class SteppingGranter final : public Granter {
 public:
  explicit SteppingGranter(Granter& inner) : inner_(inner) {}
  std::string TxMac(const std::string& key) override { return inner_.TxMac(key); }
  Result<engine::GrantResult> GrantCredit(const std::string& kind, const std::string& key,
                                          const std::string& mac, int64_t seconds, int64_t amount,
                                          const std::string& reason,
                                          const std::string& expires) override {
    if (std::function<void()> hook = std::exchange(before_grant, nullptr)) hook();
    return inner_.GrantCredit(kind, key, mac, seconds, amount, reason, expires);
  }
  std::function<void()> before_grant;

 private:
  Granter& inner_;
};

// A real engine and store over one data directory, as the daemon has them.
struct RedeemTest : ::testing::Test {
  void SetUp() override {
    OpenEngine();
    store_ = Store::Open({.dir = dir_.path(), .log = &Logger::Discard()});
    ASSERT_TRUE(store_->Apply(
        {
            {.Hash = Hash(kCode), .Status = "active", .Seconds = 3600, .PriceCentavos = 2000},
            {.Hash = Hash("five5"), .Status = "active", .Seconds = 60, .PriceCentavos = 100},
            {.Hash = Hash("twenty-one-bytes-code"), .Status = "active", .Seconds = 60},
            {.Hash = Hash("ABCDEF"), .Status = "active", .Seconds = 60},
            {.Hash = Hash("ABCDEFGHIJ0123456789"), .Status = "active", .Seconds = 60},
            {.Hash = Hash("REVOKED1"), .Status = "revoked", .Seconds = 60},
            {.Hash = Hash("EXPIRED1"),
             .Status = "active",
             .Seconds = 60,
             .ExpiresAt = "2024-12-31T23:59:59+00:00"},
        },
        1));
  }

  void OpenEngine() {
    auto e = engine::Engine::Open({.dir = dir_.path(),
                                   .clock = &clock_,
                                   .router = &router_,
                                   .link = &link_,
                                   .log = &Logger::Discard(),
                                   .files = &files_});
    ASSERT_TRUE(e) << e.error().text();
    engine_ = std::move(*e);
    granter_ = std::make_unique<EngineGranter>(*engine_);
  }
  void Restart() {
    granter_.reset();
    ASSERT_TRUE(engine_->Close());
    engine_.reset();
    OpenEngine();
    store_ = Store::Open({.dir = dir_.path(), .log = &Logger::Discard()});
  }

  Redemption RedeemAs(const std::string& mac, std::string_view code) {
    return Redeem(*store_, *granter_, mac, code, clock_.Now());
  }
  ledger::State Ledger() {
    ledger::State copy;
    engine_->WithState([&](const ledger::State& s) { copy = s; });
    return copy;
  }
  // The transactions recorded for vouchers.
  std::vector<ledger::Tx> VoucherTxs() {
    std::vector<ledger::Tx> out;
    for (const auto& [id, tx] : Ledger().Txs) {
      if (tx.Kind == "voucher") out.push_back(tx);
    }
    return out;
  }
  int64_t CreditedTo(const std::string& mac) {
    ledger::State st = Ledger();
    auto sid = st.ActiveByMac.find(mac);
    return sid == st.ActiveByMac.end() ? 0 : st.Sessions.at(sid->second).Credited;
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  testing::FakeRouter router_;
  testing::FakeCoinLink link_;
  testing::FakeFileOps files_;
  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<EngineGranter> granter_;
  std::unique_ptr<Store> store_;
};

TEST_F(RedeemTest, CreditsTheVoucherOnce) {
  Redemption r = RedeemAs(kMac, kCode);
  ASSERT_EQ(r.Status, 200) << r.Error;
  EXPECT_EQ(r.Seconds, 3600);
  EXPECT_FALSE(r.AlreadyRedeemed);

  std::vector<ledger::Tx> txs = VoucherTxs();
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].ID, r.TxID);
  EXPECT_EQ(txs[0].Key, "voucher:" + Hash(kCode));
  EXPECT_EQ(txs[0].Mac, kMac);
  EXPECT_EQ(txs[0].Seconds, 3600);
  EXPECT_EQ(txs[0].Amount, 2000);
  EXPECT_EQ(txs[0].Reason, "voucher");
  EXPECT_EQ(txs[0].Status, "credited");
  EXPECT_EQ(CreditedTo(kMac), 3600);
  ASSERT_EQ(router_.Auths().size(), 1u);
  EXPECT_EQ(router_.Auths()[0].mac, kMac);
  EXPECT_EQ(router_.Auths()[0].seconds, 3600);
}

// The ledger keeps a voucher's key until a margin past its expiry, so the expiry goes with the
// grant, in the one form the ledger compares; one that Lookup reads as no expiry is none there too.
TEST_F(RedeemTest, TheGrantCarriesTheVouchersExpiryInUtc) {
  struct Case {
    const char* code;
    const char* expires_at;
    const char* recorded;
  } cases[] = {
      {"OFFSET01", "2099-03-01T08:05:09+08:00", "2099-03-01T00:05:09.000Z"},
      {"FRACTION", "2099-03-01T00:05:09.123456789Z", "2099-03-01T00:05:09.123Z"},
      {"NOEXPIRY", "", ""},
      {"GARBLED1", "next spring", ""},
  };
  std::vector<Item> items;
  for (const Case& c : cases) {
    items.push_back(
        {.Hash = Hash(c.code), .Status = "active", .Seconds = 60, .ExpiresAt = c.expires_at});
  }
  ASSERT_TRUE(store_->Apply(items, 2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Redemption r = RedeemAs(kMac, c.code);
    ASSERT_EQ(r.Status, 200) << r.Error;
    EXPECT_EQ(Ledger().Txs.at(r.TxID).Expires, c.recorded);
  }
}

TEST_F(RedeemTest, SameDeviceAgainIsAlreadyRedeemedAndCreditedNothing) {
  Redemption first = RedeemAs(kMac, kCode);
  ASSERT_EQ(first.Status, 200) << first.Error;
  // Another spelling of the same code is the same voucher.
  for (const char* code : {kCode, "ABCD 1234", "Abcd1234"}) {
    Redemption again = RedeemAs(kMac, code);
    EXPECT_EQ(again, (Redemption{.Seconds = 3600, .AlreadyRedeemed = true, .TxID = first.TxID}))
        << code;
  }
  EXPECT_EQ(VoucherTxs().size(), 1u);
  EXPECT_EQ(CreditedTo(kMac), 3600);
}

TEST_F(RedeemTest, AnotherDeviceIsRefused) {
  ASSERT_EQ(RedeemAs(kMac, kCode).Status, 200);
  EXPECT_EQ(RedeemAs(kMac2, "ABCD-1234"), (Redemption{.Status = 409, .Error = kVoucherUsed}));
  EXPECT_EQ(VoucherTxs().size(), 1u);
  EXPECT_EQ(CreditedTo(kMac2), 0);
}

// Two devices pass the holder check together; the engine grants only the first. The second must
// be refused, not told that its redemption went through.
TEST_F(RedeemTest, LoserOfARaceIsRefusedNotToldItRedeemed) {
  SteppingGranter stepping(*granter_);
  Redemption other;
  stepping.before_grant = [&] { other = RedeemAs(kMac2, kCode); };
  Redemption mine = Redeem(*store_, stepping, kMac, kCode, clock_.Now());

  EXPECT_EQ(other.Status, 200) << other.Error;
  EXPECT_FALSE(other.AlreadyRedeemed);
  EXPECT_EQ(mine, (Redemption{.Status = 409, .Error = kVoucherUsed}));
  EXPECT_EQ(VoucherTxs().size(), 1u);
  EXPECT_EQ(CreditedTo(kMac), 0);
  EXPECT_EQ(CreditedTo(kMac2), 3600);
}

// The same device racing itself (two taps) gets its time once and two good answers.
TEST_F(RedeemTest, SameDeviceRacingItselfIsAlreadyRedeemed) {
  SteppingGranter stepping(*granter_);
  Redemption other;
  stepping.before_grant = [&] { other = RedeemAs(kMac, kCode); };
  Redemption mine = Redeem(*store_, stepping, kMac, kCode, clock_.Now());
  EXPECT_EQ(other.Status, 200);
  EXPECT_FALSE(other.AlreadyRedeemed);
  EXPECT_EQ(mine, (Redemption{.Seconds = 3600, .AlreadyRedeemed = true, .TxID = other.TxID}));
  EXPECT_EQ(CreditedTo(kMac), 3600);
}

TEST_F(RedeemTest, RefusalsGrantNothing) {
  const struct {
    const char* code;
    Redemption want;
  } cases[] = {
      // The length is that of the code as sent, and is tested before any lookup: these two are
      // in the store.
      {"five5", {.Status = 400, .Error = kInvalidVoucher}},
      {"twenty-one-bytes-code", {.Status = 400, .Error = kInvalidVoucher}},
      {"", {.Status = 400, .Error = kInvalidVoucher}},
      {"AB-CD-EF-GH-IJ-0123456789", {.Status = 400, .Error = kInvalidVoucher}},
      {"unknown-1", {.Status = 400, .Error = kInvalidVoucher}},
      {"REVOKED1", {.Status = 400, .Error = kInvalidVoucher}},
      {"EXPIRED1", {.Status = 400, .Error = kVoucherExpired}},
  };
  for (const auto& c : cases) EXPECT_EQ(RedeemAs(kMac, c.code), c.want) << c.code;
  EXPECT_TRUE(VoucherTxs().empty());
  EXPECT_TRUE(router_.Auths().empty());
}

TEST_F(RedeemTest, LengthBoundsAreInclusive) {
  EXPECT_EQ(RedeemAs(kMac, "ABCDEF").Status, 200);                // 6 bytes
  EXPECT_EQ(RedeemAs(kMac, "ABCDEFGHIJ0123456789").Status, 200);  // 20 bytes
  // Six bytes, three characters: long enough as sent, even though only "ABC" is hashed.
  EXPECT_EQ(RedeemAs(kMac,
                     "\xc3\xa9"
                     "A\xc3\xa9"
                     "BC")
                .Error,
            kInvalidVoucher);
}

TEST_F(RedeemTest, GrantFailureIsReportedAndLeavesTheVoucherRedeemable) {
  files_.FailAlways(testing::FileStep::kWrite);
  EXPECT_EQ(RedeemAs(kMac, kCode), (Redemption{.Status = 503, .Error = kGrantFailed}));
  files_.Heal();
  EXPECT_TRUE(VoucherTxs().empty());

  Redemption retry = RedeemAs(kMac, kCode);
  EXPECT_EQ(retry.Status, 200) << retry.Error;
  EXPECT_FALSE(retry.AlreadyRedeemed);
  EXPECT_EQ(CreditedTo(kMac), 3600);
}

TEST_F(RedeemTest, RedemptionOutlivesARestart) {
  const std::string store_file = testing::ReadFileOrDie(dir_.File(kFileName));
  Redemption first = RedeemAs(kMac, kCode);
  ASSERT_EQ(first.Status, 200);
  // The store itself is never changed by a redemption; the ledger remembers it.
  EXPECT_EQ(testing::ReadFileOrDie(dir_.File(kFileName)), store_file);

  Restart();
  EXPECT_EQ(RedeemAs(kMac2, kCode), (Redemption{.Status = 409, .Error = kVoucherUsed}));
  EXPECT_EQ(RedeemAs(kMac, kCode),
            (Redemption{.Seconds = 3600, .AlreadyRedeemed = true, .TxID = first.TxID}));
  EXPECT_EQ(VoucherTxs().size(), 1u);
}

// A voucher revoked or expired after it was used is refused as such, even to its holder.
TEST_F(RedeemTest, LookupComesBeforeTheLedger) {
  ASSERT_EQ(RedeemAs(kMac, kCode).Status, 200);
  ASSERT_TRUE(store_->Apply({{.Hash = Hash(kCode), .Status = "revoked", .Seconds = 3600}}, 2));
  EXPECT_EQ(RedeemAs(kMac, kCode).Error, kInvalidVoucher);
}

}  // namespace
}  // namespace kavro::vouchers
