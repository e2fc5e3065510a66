// Daily totals, local days and what Prune takes out of the state and what it must leave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ids.h"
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
             int64_t amount, int64_t seconds, const std::string& expires = "") {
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
               .Session = sid,
               .Expires = expires});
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
    // A phone whose only transaction is old, with no session: its last transaction goes too.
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
  EXPECT_EQ(Keys(st_.Txs), (std::vector<std::string>{"t-2d", "t-live", "t-new"}));
  EXPECT_EQ(Keys(st_.Sessions), (std::vector<std::string>{"s-2d", "s-live", "s-new"}));
  EXPECT_EQ(Keys(st_.ExecutedRes), (std::vector<std::string>{"cmd-new"}));
  EXPECT_EQ(Keys(st_.Executed), (std::vector<std::string>{"cmd-new", "cmd-old"}));
  EXPECT_EQ(n.coins, 3);
  EXPECT_EQ(n.windows, 2);
  EXPECT_EQ(n.txs, 4);
  EXPECT_EQ(n.sessions, 3);
  EXPECT_EQ(n.results, 1);
  EXPECT_EQ(n.dropped_events, 0);

  // Views and guards that must not move, but for the phone whose last transaction went.
  auto want_last = last_by_mac;
  want_last.erase(kMac2);
  EXPECT_EQ(st_.LastTxByMac, want_last);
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

// Compacts monthly up to `days` after `from`, as a working router does at least.
void PruneFor(State& st, SysTime from, int days) {
  for (int d = 0; d <= days; d += 30) (void)st.Prune(from + std::chrono::days(d));
  (void)st.Prune(from + std::chrono::days(days));
}

TEST_F(PruneTest, DaysAndKeysPastTheirKeepingGoButVoucherKeysStay) {
  (void)st_.Prune(At(kNow));  // moves the old keys to SpentKeys
  // Each kind of keeping, a day before and a day after it ends; the old grants are 5 days
  // before kNow, the command outcome and the recent grants a few hours.
  struct Case {
    int days;  // after kNow
    bool old_day, recent_day, adj_key, voucher_key, old_outcome, new_outcome;
  } cases[] = {
      {kKeepResendableKeyDays - 6, true, true, true, true, true, true},
      {kKeepResendableKeyDays - 4, true, true, false, true, false, true},
      {30, true, true, false, true, false, true},
      {kKeepDays - 6, true, true, false, true, false, false},
      {kKeepDays - 4, false, true, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    State st = st_;
    PruneFor(st, At(kNow), c.days);
    EXPECT_EQ(st.Days.contains("2025-03-05"), c.old_day);
    EXPECT_EQ(st.Days.contains("2025-03-10"), c.recent_day);
    EXPECT_EQ(st.KeyUsed("local-adj:k1"), c.adj_key);
    EXPECT_EQ(st.KeyUsed("voucher:v1"), c.voucher_key);
    EXPECT_EQ(st.Executed.contains("cmd-old"), c.old_outcome);
    EXPECT_EQ(st.Executed.contains("cmd-new"), c.new_outcome);
    EXPECT_EQ(st.Executed.size(), st.ExecutedAt.size());
  }
}

// A voucher's key guards its code only while the code can still be redeemed: one that expired
// goes a margin past its expiry; one without expiry (or spent by a build that did not record the
// expiry) stays for ever. The expiry travels from the record through a snapshot of the
// transaction and one of the spent key.
TEST_F(RetentionTest, VoucherKeysGoAMarginPastTheirVouchersExpiry) {
  constexpr char kSpent[] = "2025-03-01T12:00:00.000Z";
  constexpr char kExpiry[] = "2025-04-01T00:00:00.000Z";
  Grant(kSpent, "t-exp", kMac1, "s-1", "voucher", "voucher:exp", 2000, 60, kExpiry);
  Grant(kSpent, "t-never", kMac1, "s-1", "voucher", "voucher:never", 2000, 60);
  EndSession(kSpent, "s-1");
  auto restored = DecodeState(EncodeState(st_));
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->Txs.at("t-exp").Expires, kExpiry);
  st_ = std::move(*restored);
  (void)st_.Prune(At("2025-03-10T12:00:00.000Z"));  // the transactions leave, their keys stay
  ASSERT_TRUE(st_.Txs.empty());
  restored = DecodeState(EncodeState(st_));
  ASSERT_TRUE(restored) << restored.error().text();
  ASSERT_EQ(*restored, st_);

  const int margin = static_cast<int>(kKeepVoucherKeyPastExpiry.count());
  struct Case {
    int days_past_expiry;
    bool expiring_kept;
  } cases[] = {
      {-1, true},             // the voucher can still be typed
      {margin - 1, true},     // expired, within the margin
      {margin + 1, false},    // past it: the store has let the voucher go long before
      {margin + 800, false},  // years on, the key without expiry is still there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days_past_expiry);
    State st = *restored;
    const SysTime from = At("2025-03-10T12:00:00.000Z");
    PruneFor(st, from,
             static_cast<int>((At(kExpiry) - from) / std::chrono::days(1)) + c.days_past_expiry);
    EXPECT_EQ(st.KeyUsed("voucher:exp"), c.expiring_kept);
    EXPECT_TRUE(st.KeyUsed("voucher:never"));
  }
}

// A command's outcome answers its deliveries until a margin past its expiry, however near or far
// that is; one recorded without an expiry keeps the time rule. The expiry survives a snapshot.
TEST_F(RetentionTest, CommandOutcomesStayUntilAMarginPastTheirExpiry) {
  constexpr char kRecorded[] = "2025-03-01T12:00:00.000Z";
  const SysTime recorded = At(kRecorded);
  const int margin = static_cast<int>(kKeepCommandOutcomePastExpiry.count());
  const int time_rule = static_cast<int>(kKeepCommandOutcome.count());
  struct Command {
    const char* id;
    int expires_after;  // days after it was recorded; negative for no expiry
  } commands[] = {{"cmd-hours", 0}, {"cmd-far", 60}, {"cmd-none", -1}};
  for (const Command& c : commands) {
    st_.Apply({.T = kCmd,
               .At = kRecorded,
               .ID = c.id,
               .Status = "applied",
               .Raw = "{}",
               .Expires = c.expires_after < 0 ? ""
                                              : ISO(recorded + std::chrono::days(c.expires_after) +
                                                    std::chrono::hours(2))});
  }
  auto restored = DecodeState(EncodeState(st_));
  ASSERT_TRUE(restored) << restored.error().text();
  ASSERT_EQ(*restored, st_);
  ASSERT_EQ(restored->ExecutedExp.size(), 2u);

  struct Case {
    int days;  // after it was recorded
    bool hours, far, none;
  } cases[] = {
      {margin - 1, true, true, true},
      {margin + 1, false, true, true},  // a command of hours goes well before the time rule
      {time_rule + 1, false, true, false},
      {60 + margin - 1, false, true, false},  // a far expiry outlasts the time rule
      {60 + margin + 1, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    State st = *restored;
    PruneFor(st, recorded, c.days);
    EXPECT_EQ(st.Executed.contains("cmd-hours"), c.hours);
    EXPECT_EQ(st.Executed.contains("cmd-far"), c.far);
    EXPECT_EQ(st.Executed.contains("cmd-none"), c.none);
    EXPECT_EQ(st.ExecutedExp.size(), size_t{c.hours} + size_t{c.far});
  }
}

// A snapshot written before the daily totals: its totals are rebuilt from the detail it holds,
// and a later snapshot's are left as they are.
TEST_F(RetentionTest, ASnapshotWithoutTotalsRebuildsThemFromItsDetail) {
  Window("2025-03-01T15:58:00.000Z", "w-1", kMac1);
  Coin("2025-03-01T15:59:00.000Z", 1, "w-1", 500);
  Coin("2025-03-01T15:59:30.000Z", 2, "w-1", 700, "rejected_anomaly");
  Grant("2025-03-01T15:59:59.999Z", "t-1", kMac1, "s-1", "coin_sale", "coinwin:w-1", 500, 1800);
  Grant("2025-03-02T02:00:00.000Z", "t-2", kMac2, "s-2", "adjustment", "local-adj:k1", 300, 60);
  const State full = st_;
  State old = st_;
  old.Days.clear();
  old.LastCoinAt.clear();
  auto restored = DecodeState(EncodeState(old));
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->Days, full.Days);
  EXPECT_EQ(restored->LastCoinAt, full.LastCoinAt);

  // A snapshot with totals of its own keeps them, even when they differ from its detail.
  State later = st_;
  later.Days.erase("2025-03-02");
  restored = DecodeState(EncodeState(later));
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->Days, later.Days);
}

// A router without a real-time clock boots with an old time and writes under it until NTP
// syncs. What it wrote then survives the compaction that writes it, totals included, and goes
// only at a later one.
TEST_F(RetentionTest, RecordsStampedBehindTheLastCompactionSurviveTheNextOne) {
  Grant("2025-03-10T10:00:00.000Z", "t-1", kMac1, "s-1", "coin_sale", "coinwin:w-1", 500, 60);
  EndSession("2025-03-10T11:00:00.000Z", "s-1");
  (void)st_.Prune(At("2025-03-10T12:00:00.000Z"));
  // Booted with the clock years behind: a sale and its day under the old stamp.
  constexpr char kBoot[] = "2020-01-01T00:10:00.000Z";
  Window(kBoot, "w-2", kMac2);
  Coin(kBoot, 1, "w-2");
  Grant(kBoot, "t-2", kMac2, "s-2", "coin_sale", "coinwin:w-2", 500, 60);
  CloseWindow(kBoot, "w-2", "t-2");
  EndSession(kBoot, "s-2");
  st_.Apply({.T = kCmd, .At = kBoot, .ID = "cmd-2", .Status = "applied", .Raw = "{}"});
  const State written = st_;

  // NTP has set the clock right; the compaction that writes them keeps them whole.
  PruneCounts n = st_.Prune(At("2025-03-10T13:00:00.000Z"));
  EXPECT_EQ(n.coins + n.windows + n.txs + n.sessions + n.results + n.outcomes + n.days, 0);
  EXPECT_EQ(st_.Txs, written.Txs);
  EXPECT_EQ(st_.Days, written.Days);
  EXPECT_TRUE(st_.Executed.contains("cmd-2"));
  EXPECT_TRUE(st_.Pruning.Fresh.empty());
  // A restart from that snapshot keeps the reference and does not make them fresh again.
  auto restored = DecodeState(EncodeState(st_, {.pruned_at = st_.Pruning.At}));
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->Pruning.At, "2025-03-10T13:00:00.000Z");
  EXPECT_TRUE(restored->Pruning.Fresh.empty());
  EXPECT_EQ(*restored, st_);

  // The next compaction judges them by their stamps.
  n = st_.Prune(At("2025-03-10T14:00:00.000Z"));
  EXPECT_FALSE(st_.Txs.contains("t-2"));
  EXPECT_FALSE(st_.Coins.contains(CoinKey("a1b2c3", 1)));
  EXPECT_FALSE(st_.Days.contains("2020-01-01"));
  EXPECT_FALSE(st_.Executed.contains("cmd-2"));
}

// How far one compaction may move the time it judges by, whatever the clock says.
TEST_F(RetentionTest, PruneReferenceNeverGoesBackAndMovesAtMostAMonth) {
  const SysTime last = At("2025-03-10T12:00:00.000Z");
  struct Case {
    const char* pruned_at;  // the last compaction's reference; empty when none yet
    SysTime now;
    SysTime want;
  } cases[] = {
      {"", last + std::chrono::years(3), last + std::chrono::years(3)},
      {"2025-03-10T12:00:00.000Z", last + std::chrono::hours(5), last + std::chrono::hours(5)},
      {"2025-03-10T12:00:00.000Z", last + kMaxPruneStep, last + kMaxPruneStep},
      {"2025-03-10T12:00:00.000Z", last + std::chrono::years(3), last + kMaxPruneStep},
      {"2025-03-10T12:00:00.000Z", At("2020-01-01T00:00:00.000Z"), last},
  };
  for (const Case& c : cases) {
    State st;
    st.Pruning.At = c.pruned_at;
    EXPECT_EQ(st.PruneReference(c.now), c.want) << c.pruned_at << " " << ISO(c.now);
  }
}

// The clock jumps three years ahead: no single compaction empties the state, and the days on
// either side of the jump keep their own totals.
TEST_F(RetentionTest, AForwardJumpOfYearsPrunesAMonthPerCompaction) {
  for (int d = 0; d < 60; ++d) {
    const std::string at = ISO(At("2025-01-01T04:00:00.000Z") + std::chrono::days(d));
    const std::string id = std::to_string(d);
    Grant(at, "t-" + id, kMac1, "s-" + id, "payment_credit", "cloud:p" + id, 100, 60);
    EndSession(at, "s-" + id);
  }
  const SysTime last = At("2025-03-01T12:00:00.000Z");
  (void)st_.Prune(last);
  const size_t days = st_.Days.size();
  const size_t keys = st_.SpentKeys.size();
  ASSERT_EQ(days, 60u);
  ASSERT_GT(keys, 20u);

  const SysTime jumped = last + std::chrono::years(3);
  Grant(ISO(jumped), "t-new", kMac1, "s-new", "coin_sale", "coinwin:w-new", 500, 60);
  (void)st_.Prune(jumped);
  EXPECT_EQ(st_.Days.size(), days + 1) << "totals are kept 400 days, not one month";
  EXPECT_FALSE(st_.SpentKeys.empty()) << "keys of the last month before the jump stay";
  EXPECT_LT(st_.SpentKeys.size(), keys);
  EXPECT_EQ(st_.Days.at(LocalDay(jumped)).Sales, 1) << "the jump is not folded into one day";
  EXPECT_EQ(st_.Days.at("2025-03-01").Sales, 1);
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

TEST_F(RetentionTest, OverTheCeilingCoinAndSessionDetailGoesBeforeTransactions) {
  // Events of one kind each, older first: `tx_first` transaction events, then detail events,
  // then transaction events, with the whole over the ceiling by `over` events' worth.
  const Record kTxEvent{.T = kTxStatus,
                        .At = "2025-03-01T10:00:00.000Z",
                        .EventID = "0b6e9f5a-2c1d-4f3e-9a8b-7c6d5e4f3a2b",
                        .ID = "3f2e1d0c-9b8a-4f7e-8d6c-5b4a3f2e1d0c",
                        .Status = "credited"};
  const Record kDetail[] = {
      {.T = kCoin, .Chip = "a1b2c3", .SrcSeq = 1, .Pulses = 5, .Value = 500, .Status = "accepted"},
      {.T = kSessionStart, .Mac = kMac1, .Session = "s"},
      {.T = kSessionCredit, .Seconds = 60, .Session = "s"},
      {.T = kSessionEnd, .Status = "expired", .Session = "s"},
  };
  struct Case {
    const char* name;
    int tx_first;  // transaction events older than every detail event
    int detail;    // then detail events
    int over;      // transaction events appended beyond what fits
    bool txs_go;   // whether transaction events must go too, once every detail event has
  } cases[] = {
      {"detail makes room", 40, 200, 30, false},
      {"detail is not enough", 40, 10, 30, true},
  };
  for (const Case& c : cases) {
    State st;
    std::vector<Record> all;
    auto add = [&](Record r) {
      r.OSeq = static_cast<int64_t>(all.size()) + 1;
      if (r.At.empty()) r.At = "2025-03-01T10:00:00.000Z";
      if (r.EventID.empty()) r.EventID = kTxEvent.EventID;
      all.push_back(r);
    };
    for (int i = 0; i < c.tx_first; ++i) add(kTxEvent);
    for (int i = 0; i < c.detail; ++i) add(kDetail[i % 4]);
    // Transaction events up to the ceiling, then `over` more (or fewer).
    auto bytes = [](const Record& r) { return static_cast<int64_t>(EncodeBatch({r}).size()) - 1; };
    int64_t total = 0;
    for (const Record& r : all) total += bytes(r);
    const int64_t fill = (kOutboxMaxBytes - total) / bytes(kTxEvent) + c.over;
    for (int64_t i = 0; i < fill; ++i) add(kTxEvent);
    for (const Record& r : all) st.Apply(r);

    PruneCounts n = st.Prune(At("2025-03-02T00:00:00.000Z"));

    std::vector<int64_t> dropped_detail, dropped_tx;
    size_t k = 0;
    int64_t kept_bytes = 0;
    for (const Record& r : all) {
      if (k < st.Outbox.size() && st.Outbox[k].OSeq == r.OSeq) {
        kept_bytes += bytes(st.Outbox[k++]);
      } else {
        (r.T == kTxStatus ? dropped_tx : dropped_detail).push_back(r.OSeq);
      }
    }
    ASSERT_EQ(k, st.Outbox.size()) << c.name << ": the kept events stay in order";
    EXPECT_LE(kept_bytes, kOutboxMaxBytes) << c.name;
    // No more went than needed: the newest event dropped would not have fitted.
    ASSERT_FALSE(dropped_detail.empty()) << c.name;
    const int64_t newest = c.txs_go ? dropped_tx.back() : dropped_detail.back();
    EXPECT_GT(kept_bytes + bytes(all[static_cast<size_t>(newest - 1)]), kOutboxMaxBytes) << c.name;
    // The oldest of each kind went, detail first.
    EXPECT_EQ(dropped_detail.front(), c.tx_first + 1) << c.name;
    EXPECT_EQ(dropped_detail.back(), c.tx_first + static_cast<int64_t>(dropped_detail.size()))
        << c.name;
    EXPECT_EQ(static_cast<int>(dropped_detail.size()) == c.detail, c.txs_go) << c.name;
    EXPECT_EQ(!dropped_tx.empty(), c.txs_go) << c.name;
    std::vector<int64_t> oldest_tx;
    for (const Record& r : all) {
      if (r.T == kTxStatus && oldest_tx.size() < dropped_tx.size()) oldest_tx.push_back(r.OSeq);
    }
    EXPECT_EQ(dropped_tx, oldest_tx) << c.name;
    EXPECT_EQ(n.dropped_events, static_cast<int64_t>(dropped_detail.size() + dropped_tx.size()))
        << c.name;
    EXPECT_EQ(st.DroppedEvents, n.dropped_events) << c.name;
  }
}

}  // namespace
}  // namespace kavro::ledger
