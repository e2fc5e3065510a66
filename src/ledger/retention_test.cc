// Daily totals, local days and what Prune takes out of the state and what it must leave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/rfc3339.h"
#include "ledger/snapshot.h"
#include "ledger/state.h"

namespace kavro::ledger {
namespace {

constexpr char kMac1[] = "aa:bb:cc:dd:ee:01";
constexpr char kMac2[] = "aa:bb:cc:dd:ee:02";

SysTime At(const char* text) {
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(SysTime{});
}

TEST(LocalDayTest, DaysTurnAtLocalMidnight) {
  struct Case {
    const char* at;
    const char* day;
  } cases[] = {
      {"2025-03-01T15:59:59.999Z", "2025-03-01"},  // 23:59:59 local
      {"2025-03-01T16:00:00.000Z", "2025-03-02"},  // midnight local
      {"2025-03-01T00:00:00.000Z", "2025-03-01"},
      {"2024-12-31T16:00:00.000Z", "2025-01-01"},  // a new year
      {"2024-02-28T20:00:00.000Z", "2024-02-29"},  // a leap day
      {"2023-02-28T20:00:00.000Z", "2023-03-01"},
      {"garbage-text", "garbage-te"},  // unparsable: its first ten characters
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalDay(c.at), c.day) << c.at;
    if (c.at[0] == '2') {
      EXPECT_EQ(LocalDay(At(c.at)), c.day) << c.at;
    }
  }
}

TEST(LocalDayTest, DayBeforeCountsCalendarDays) {
  EXPECT_EQ(DayBefore("2025-03-01", 1), "2025-02-28");
  EXPECT_EQ(DayBefore("2024-03-01", 1), "2024-02-29");
  EXPECT_EQ(DayBefore("2025-01-01", 400), "2023-11-28");
  EXPECT_EQ(DayBefore("2025-12-31", -1), "2026-01-01");
  EXPECT_EQ(DayBefore("2025-02-30", 1), "2025-02-30");
}

class RetentionTest : public ::testing::Test {
 protected:
  void Coin(const std::string& at, uint32_t seq, const std::string& window, int64_t value = 500,
            const std::string& status = "accepted") {
    st_.Apply({.T = kCoin,
               .At = at,
               .ID = "c-" + std::to_string(seq),
               .Chip = "a1b2c3",
               .SrcSeq = seq,
               .Pulses = 5,
               .Value = value,
               .Status = status,
               .Window = window});
  }
  void Window(const std::string& at, const std::string& id, const std::string& mac) {
    st_.Apply({.T = kWindowOpen, .At = at, .ID = id, .Mac = mac});
  }
  void CloseWindow(const std::string& at, const std::string& id, const std::string& tx) {
    st_.Apply({.T = kWindowClose, .At = at, .ID = id, .Status = "finalized", .Tx = tx});
  }
  // A credited transaction of session `sid` (started here when new), as the engine writes it.
  void Grant(const std::string& at, const std::string& id, const std::string& mac,
             const std::string& sid, const std::string& kind, const std::string& key,
             int64_t amount, int64_t seconds) {
    if (!st_.Sessions.contains(sid)) {
      st_.Apply({.T = kSessionStart, .At = at, .OSeq = ++oseq_, .Mac = mac, .Session = sid});
    }
    st_.Apply({.T = kTx,
               .At = at,
               .OSeq = ++oseq_,
               .ID = id,
               .Mac = mac,
               .Kind = kind,
               .Key = key,
               .Amount = amount,
               .Seconds = seconds,
               .Session = sid});
    st_.Apply({.T = kSessionCredit, .At = at, .OSeq = ++oseq_, .Seconds = seconds, .Session = sid});
    st_.Apply({.T = kTxStatus, .At = at, .OSeq = ++oseq_, .ID = id, .Status = "credited"});
  }
  void EndSession(const std::string& at, const std::string& sid) {
    st_.Apply({.T = kSessionEnd,
               .At = at,
               .OSeq = ++oseq_,
               .Status = "expired",
               .Session = sid,
               .ConsumedMs = 1000});
  }

  State st_;
  int64_t oseq_ = 0;
};

// The phone bitmap of `macs`.
std::string Phones(std::initializer_list<std::string_view> macs) {
  std::string bitmap;
  for (std::string_view mac : macs) AddPhone(bitmap, mac);
  return bitmap;
}

// Local days turn at 16:00 UTC. Hand-computed: day 1 has the 15:59 coin and sale, day 2 the
// 16:00 coin, both later sales of every kind and the second customer.
TEST_F(RetentionTest, DailyTotalsFollowTheLocalDayAcrossMidnightAndASnapshot) {
  Window("2025-03-01T15:58:00.000Z", "w-1", kMac1);
  Coin("2025-03-01T15:59:00.000Z", 1, "w-1", 500);
  Coin("2025-03-01T15:59:30.000Z", 2, "w-1", 700, "rejected_anomaly");
  Grant("2025-03-01T15:59:59.999Z", "t-1", kMac1, "s-1", "coin_sale", "coinwin:w-1", 500, 1800);
  Coin("2025-03-01T16:00:00.000Z", 3, "", 1000);
  // A restart: the state goes through its snapshot, and the journal goes on from there.
  auto restored = DecodeState(EncodeState(st_));
  ASSERT_TRUE(restored) << restored.error().text();
  st_ = std::move(*restored);
  Grant("2025-03-02T01:00:00.000Z", "t-2", kMac2, "s-2", "voucher", "voucher:v1", 2000, 7200);
  Grant("2025-03-02T02:00:00.000Z", "t-3", kMac2, "s-2", "adjustment", "local-adj:k1", 300, 60);
  Grant("2025-03-02T03:00:00.000Z", "t-4", kMac2, "s-2", "adjustment", "cloud:g1", 400, 120);
  Grant("2025-03-02T04:00:00.000Z", "t-5", kMac2, "s-2", "payment_credit", "cloud:p1", 5000, 600);

  std::map<std::string, DayTotals> want{
      {"2025-03-01",
       {.Coins = 1,
        .CoinCentavos = 500,
        .Sales = 1,
        .CoinSaleCentavos = 500,
        .Seconds = 1800,
        .Customers = 1,
        .Phones = Phones({kMac1})}},
      {"2025-03-02",
       {.Coins = 1,
        .CoinCentavos = 1000,
        .Sales = 4,
        .VoucherCentavos = 2000,
        .PaymentCentavos = 5000,
        .LocalAdjustmentCentavos = 300,
        .CloudGrantCentavos = 400,
        .Seconds = 7980,
        .AdjustmentSeconds = 180,
        .Customers = 1,
        .Phones = Phones({kMac2})}},
  };
  EXPECT_EQ(st_.Days, want);
}

// One state with detail of every age and kind; `now` is 2025-03-10T12:00Z.
class PruneTest : public RetentionTest {
 protected:
  static constexpr char kNow[] = "2025-03-10T12:00:00.000Z";
  static constexpr char kOld[] = "2025-03-05T12:00:00.000Z";      // past every keeping
  static constexpr char kTwoDays[] = "2025-03-08T12:00:00.000Z";  // past a day, within three
  static constexpr char kRecent[] = "2025-03-10T11:00:00.000Z";

  void SetUp() override {
    // An old sold window with its coins, and a stray coin: both settled and old.
    Window(kOld, "w-old", kMac1);
    Coin(kOld, 7, "w-old");
    Grant(kOld, "t-old", kMac1, "s-old", "coin_sale", "coinwin:w-old", 500, 60);
    CloseWindow(kOld, "w-old", "t-old");
    Coin(kOld, 8, "");
    EndSession(kOld, "s-old");
    // Old grants whose keys can come back, in a session that ended.
    Grant(kOld, "t-voucher", kMac1, "s-old2", "voucher", "voucher:v1", 2000, 60);
    Grant(kOld, "t-adj", kMac1, "s-old2", "adjustment", "local-adj:k1", 100, 60);
    EndSession(kOld, "s-old2");
    // A phone whose only transaction is old: its last transaction stays.
    Grant(kOld, "t-last2", kMac2, "s-2", "coin_sale", "coinwin:w-x", 500, 60);
    EndSession(kOld, "s-2");
    // A session still running since long ago keeps its transaction.
    Grant(kOld, "t-live", "aa:bb:cc:dd:ee:03", "s-live", "payment_credit", "cloud:p1", 100, 99999);
    // A window sold two days ago: coins and window go, its transaction stays.
    Window(kTwoDays, "w-2d", kMac1);
    Coin(kTwoDays, 9, "w-2d");
    Grant(kTwoDays, "t-2d", kMac1, "s-2d", "coin_sale", "coinwin:w-2d", 500, 60);
    CloseWindow(kTwoDays, "w-2d", "t-2d");
    EndSession(kTwoDays, "s-2d");
    // An open window that opened long ago keeps its coins.
    Window(kOld, "w-open", kMac1);
    Coin(kOld, 10, "w-open");
    // Recent detail stays whatever it is.
    Coin(kRecent, 11, "");
    Grant(kRecent, "t-new", kMac1, "s-new", "voucher", "voucher:v2", 100, 60);
    st_.Apply({.T = kCmd, .At = kOld, .ID = "cmd-old", .Status = "applied", .Raw = "{}"});
    st_.Apply({.T = kCmd, .At = kRecent, .ID = "cmd-new", .Status = "failed", .Raw = "null"});
    // The cloud took everything.
    std::vector<int64_t> all;
    for (const Record& r : st_.Outbox) all.push_back(r.OSeq);
    st_.Apply({.T = kAck, .Acked = all});
  }

  template <class Map>
  static std::vector<std::string> Keys(const Map& m) {
    std::vector<std::string> keys;
    for (const auto& entry : m) keys.push_back(entry.first);
    return keys;
  }
};

TEST_F(PruneTest, SettledOldDetailLeavesAndWhatIsStillNeededStays) {
  const auto last_by_mac = st_.LastTxByMac;
  const auto active = st_.ActiveByMac;
  const Session live = st_.Sessions.at("s-live");
  PruneCounts n = st_.Prune(At(kNow));

  EXPECT_EQ(Keys(st_.Coins), (std::vector<std::string>{"a1b2c3:10", "a1b2c3:11"}));
  EXPECT_EQ(Keys(st_.Windows), (std::vector<std::string>{"w-open"}));
  EXPECT_EQ(Keys(st_.Txs), (std::vector<std::string>{"t-2d", "t-last2", "t-live", "t-new"}));
  EXPECT_EQ(Keys(st_.Sessions), (std::vector<std::string>{"s-2d", "s-live", "s-new"}));
  EXPECT_EQ(Keys(st_.ExecutedRes), (std::vector<std::string>{"cmd-new"}));
  EXPECT_EQ(Keys(st_.Executed), (std::vector<std::string>{"cmd-new", "cmd-old"}));
  EXPECT_EQ(n.coins, 3);
  EXPECT_EQ(n.windows, 2);
  EXPECT_EQ(n.txs, 3);
  EXPECT_EQ(n.sessions, 3);
  EXPECT_EQ(n.results, 1);
  EXPECT_EQ(n.dropped_events, 0);

  // Views and guards that must not move.
  EXPECT_EQ(st_.LastTxByMac, last_by_mac);
  EXPECT_EQ(st_.ActiveByMac, active);
  EXPECT_EQ(st_.Sessions.at("s-live"), live);
  EXPECT_EQ(st_.MaxSeq.at("a1b2c3"), 11u);
  EXPECT_EQ(st_.CoinFloor.at("a1b2c3"), 9u);
  EXPECT_EQ(st_.LastOSeq, oseq_);
  EXPECT_FALSE(st_.Uncredited.contains("t-voucher"));

  // Keys that can come back are still used, with their client; a sold window's cannot.
  std::string mac;
  EXPECT_TRUE(st_.KeyUsed("voucher:v1", &mac));
  EXPECT_EQ(mac, kMac1);
  EXPECT_TRUE(st_.KeyUsed("local-adj:k1"));
  EXPECT_TRUE(st_.KeyUsed("voucher:v2"));
  EXPECT_TRUE(st_.KeyUsed("cloud:p1"));
  EXPECT_FALSE(st_.KeyUsed("voucher:v3"));
  EXPECT_FALSE(st_.TxByKey.contains("coinwin:w-old"));
  EXPECT_EQ(st_.SpentKeys.size(), 2u);

  // The totals kept every sale.
  EXPECT_EQ(st_.Days.at("2025-03-05").Sales, 5);

  // A restart from the pruned snapshot gives the pruned state, indexes included.
  auto restored = DecodeState(EncodeState(st_));
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(*restored, st_);
}

TEST_F(PruneTest, PruningTwiceChangesNothingMore) {
  (void)st_.Prune(At(kNow));  // the counts of the first pass are the previous test's
  State once = st_;
  PruneCounts n = st_.Prune(At(kNow));
  EXPECT_EQ(st_, once);
  EXPECT_EQ(n.coins + n.windows + n.txs + n.sessions + n.results + n.days + n.spent_keys, 0);
}

TEST_F(PruneTest, DaysAndKeysPastTheirKeepingGoButVoucherKeysStay) {
  (void)st_.Prune(At(kNow));  // moves the old keys to SpentKeys
  // 401 days after the old grants.
  PruneCounts n = st_.Prune(At(kNow) + std::chrono::days(kKeepDays - 4));
  EXPECT_EQ(n.days, 1);
  EXPECT_FALSE(st_.Days.contains("2025-03-05"));
  EXPECT_TRUE(st_.Days.contains("2025-03-10"));
  EXPECT_EQ(n.spent_keys, 1);
  EXPECT_TRUE(st_.KeyUsed("voucher:v1"));
  EXPECT_FALSE(st_.KeyUsed("local-adj:k1"));
}

TEST_F(RetentionTest, OutboxOverItsCeilingDropsTheOldestAndCountsThem) {
  // Sized so that a few hundred more than the ceiling holds are queued, over two days.
  const Record probe{.T = kSessionEnd,
                     .At = "2025-03-01T10:00:00.000Z",
                     .EventID = "0b6e9f5a-2c1d-4f3e-9a8b-7c6d5e4f3a2b",
                     .OSeq = 1000000,
                     .Status = "expired",
                     .Session = "9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b",
                     .ConsumedMs = 1000};
  const int64_t bytes = static_cast<int64_t>(EncodeBatch({probe}).size()) - 1;
  const int64_t fits = kOutboxMaxBytes / bytes;
  const int64_t total = fits + 300;
  for (int64_t i = 1; i <= total; ++i) {
    Record r = probe;
    r.OSeq = 1000000 + i;
    r.At = i <= 100 ? "2025-03-01T10:00:00.000Z" : "2025-03-02T10:00:00.000Z";
    st_.Apply(r);
  }
  const DayTotals before_day1 = st_.Days["2025-03-01"];

  PruneCounts n = st_.Prune(At("2025-03-03T00:00:00.000Z"));

  EXPECT_EQ(n.dropped_events, total - fits);
  EXPECT_EQ(st_.DroppedEvents, total - fits);
  ASSERT_EQ(static_cast<int64_t>(st_.Outbox.size()), fits);
  EXPECT_EQ(st_.Outbox.front().OSeq, 1000000 + total - fits + 1);
  EXPECT_EQ(st_.Outbox.back().OSeq, 1000000 + total);
  EXPECT_EQ(st_.LastOSeq, 1000000 + total);
  EXPECT_EQ(st_.Days["2025-03-01"].DroppedEvents, 100);
  EXPECT_EQ(st_.Days["2025-03-02"].DroppedEvents, total - fits - 100);
  DayTotals money_day1 = st_.Days["2025-03-01"];
  money_day1.DroppedEvents = before_day1.DroppedEvents;
  EXPECT_EQ(money_day1, before_day1);

  // Under the ceiling nothing more goes.
  EXPECT_EQ(st_.Prune(At("2025-03-03T00:00:00.000Z")).dropped_events, 0);
}

}  // namespace
}  // namespace kavro::ledger
