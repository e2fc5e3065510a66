// What compaction prunes from the ledger, and what must hold after it: no coin or key is credited
// twice, views and running sessions do not move, numbers are never reused, totals stay.
#include <algorithm>

#include "core/json_writer.h"
#include "engine/engine_fixture.h"

namespace kavro::engine {
namespace {

struct RetentionTest : EngineTest {
  // Sells a window of `coins` coins numbered from `first_seq` to the client at `ip`.
  std::string Sell(const std::string& ip, uint32_t first_seq, int coins) {
    std::string window = OpenWindowFor(ip);
    for (int i = 0; i < coins; ++i) Coin(first_seq + static_cast<uint32_t>(i), 5);
    EXPECT_TRUE(engine_->FinishWindow(ip));
    Lines();
    return window;
  }
  // Ends every session, moves past every keeping of detail and compacts.
  void EndAllAndPrune() {
    for (const auto& [mac, sid] : Ledger().ActiveByMac) engine_->End(sid, "admin_kick");
    clock_.Advance(ledger::kKeepDetail + 1h);
    ASSERT_TRUE(engine_->Compact(true));
  }
  void Restart() {
    CloseEngine();
    OpenEngine();
    engine_->Recover();
    Lines();
  }
  size_t JournalLines() { return Batches().size(); }
};

TEST_F(RetentionTest, CoinReplayedAfterItsRecordWasPrunedIsAckedAndNeverCreditedAgain) {
  Sell(kIP, 1, 2);
  EndAllAndPrune();
  ASSERT_TRUE(Ledger().Coins.empty());
  Restart();

  std::string window = OpenWindowFor(kIP2);
  const size_t lines = JournalLines();
  Coin(2, 5);
  EXPECT_EQ(Lines(), std::vector<std::string>{"ACK 2"});
  EXPECT_EQ(JournalLines(), lines);
  EXPECT_EQ(Ledger().Windows.at(window).Total, 0);

  // The next number is a new coin.
  Coin(3, 5);
  EXPECT_EQ(Ledger().Windows.at(window).Total, 500);
}

TEST_F(RetentionTest, IdempotencyKeysAreNeverCreditedTwiceAfterTheirTransactionsWerePruned) {
  struct Case {
    const char* kind;
    const char* key;
  } cases[] = {
      {"voucher", "voucher:0f1e2d"},
      {"adjustment", "local-adj:owner-17"},
      {"adjustment", "cloud:grant-9"},
      {"payment_credit", "cloud:pay-3"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(engine_->GrantCredit(c.kind, c.key, kMac, 600, 1000, c.kind));
  }
  std::string window = Sell(kIP2, 1, 1);
  EndAllAndPrune();
  ASSERT_TRUE(Ledger().Txs.empty());  // last transactions too, their sessions having ended
  Restart();

  const size_t lines = JournalLines();
  const size_t authorized = router_.Auths().size();
  for (const Case& c : cases) {
    auto again = engine_->GrantCredit(c.kind, c.key, kMac2, 600, 1000, c.kind);
    ASSERT_TRUE(again) << c.key;
    EXPECT_TRUE(again->Duplicate) << c.key;
    EXPECT_EQ(engine_->TxMac(c.key), kMac) << c.key;
  }
  // A sold window is never sold again, even once its record is gone.
  engine_->FinalizeWindow(window, "customer_done");
  EXPECT_EQ(JournalLines(), lines);
  EXPECT_EQ(router_.Auths().size(), authorized);
  EXPECT_FALSE(engine_->SessionView(kMac2));
}

std::string Text(const std::optional<SessionInfo>& s) {
  json::Writer w;
  if (s) WriteSessionInfo(w, *s);
  return w.Take();
}
std::string Text(const std::optional<LastTxInfo>& t) {
  json::Writer w;
  if (t) WriteLastTxInfo(w, *t);
  return w.Take();
}

// A phone with a running session keeps its last transaction and its session whatever their age;
// a phone whose session ended lets its last transaction go with the other settled detail, so
// phones that change their private MAC address do not pile up for ever.
TEST_F(RetentionTest, LastTransactionsStayWhileTheirSessionRuns) {
  Sell(kIP, 1, 1);
  for (const auto& [mac, sid] : Ledger().ActiveByMac) engine_->End(sid, "admin_kick");
  // A session bought for a week, running all along.
  ASSERT_TRUE(engine_->GrantCredit("voucher", "voucher:week", kMac2, 7 * 86400, 5000, "voucher"));
  for (int i = 0; i < 80; ++i) {
    clock_.Advance(1h);
    engine_->Tick();
  }
  const std::string last2 = Text(engine_->LastTx(kMac2));
  const std::string live = Text(engine_->SessionView(kMac2));
  ASSERT_NE(Text(engine_->LastTx(kMac)), "");
  ASSERT_NE(live, "");

  ASSERT_TRUE(engine_->Compact(true));
  EXPECT_TRUE(Ledger().Windows.empty());
  EXPECT_EQ(Text(engine_->LastTx(kMac)), "");
  EXPECT_FALSE(Ledger().LastTxByMac.contains(kMac));
  EXPECT_EQ(Text(engine_->LastTx(kMac2)), last2);
  EXPECT_EQ(Text(engine_->SessionView(kMac2)), live);
  Restart();
  EXPECT_EQ(Text(engine_->LastTx(kMac)), "");
  EXPECT_EQ(Text(engine_->LastTx(kMac2)), last2);
  EXPECT_EQ(engine_->SessionView(kMac2)->ConsumedSeconds, 80 * 60);
  // The phone's money is still in its day.
  EXPECT_EQ(Ledger().Days.begin()->second.CoinSaleCentavos, 500);
}

TEST_F(RetentionTest, OutboxNumbersAreNeverReusedAfterPruningOrDropping) {
  Sell(kIP, 1, 1);
  for (const auto& [mac, sid] : Ledger().ActiveByMac) engine_->End(sid, "admin_kick");
  std::vector<int64_t> seqs;
  engine_->WithState([&](const ledger::State& s) {
    for (const ledger::Record& r : s.Outbox) seqs.push_back(r.OSeq);
  });
  ASSERT_TRUE(engine_->Ack(seqs));
  EndAllAndPrune();
  const int64_t last = Ledger().LastOSeq;
  ASSERT_TRUE(Ledger().Outbox.empty());
  ASSERT_TRUE(Ledger().Txs.empty());
  Restart();
  ASSERT_TRUE(engine_->GrantCredit("voucher", "voucher:next", kMac, 60, 100, "voucher"));
  EXPECT_EQ(Ledger().Outbox.front().OSeq, last + 1);
}

TEST_F(RetentionTest, OutboxCeilingDropsTheOldestWithACountAndALogLine) {
  // Grants with a long reason: each one's "tx" event is 20 KB, so a few pass the ceiling.
  const std::string reason(20000, 'r');
  const int grants = static_cast<int>(ledger::kOutboxMaxBytes / 20000) + 3;
  for (int i = 0; i < grants; ++i) {
    ASSERT_TRUE(engine_->GrantCredit("adjustment", "local-adj:" + std::to_string(i), kMac, 60, 100,
                                     reason));
  }
  const int64_t last = Ledger().LastOSeq;
  // The backlog cannot be written: the outbox stays in memory, cut to its ceiling.
  files_.FailNext(testing::FileStep::kMkdirAll);
  ASSERT_TRUE(engine_->Compact(true));
  EXPECT_EQ(Logged("ledger.seal_failed").size(), 1u);

  const int64_t dropped = engine_->DroppedEvents();
  EXPECT_GT(dropped, 0);
  ledger::State s = Ledger();
  EXPECT_EQ(s.Outbox.back().OSeq, last);
  EXPECT_EQ(static_cast<int64_t>(s.Outbox.size()) + dropped, last);
  // The sessions' small events went before the oldest grants' large ones.
  for (const ledger::Record& r : s.Outbox) {
    EXPECT_TRUE(r.T == ledger::kTx || r.T == ledger::kTxStatus) << r.T << " " << r.OSeq;
  }
  EXPECT_EQ(s.LastOSeq, last);
  ASSERT_EQ(Logged("ledger.outbox_dropped").size(), 1u);
  EXPECT_NE(Logged("ledger.outbox_dropped")[0].find("\"dropped\":" + std::to_string(dropped)),
            std::string::npos);
  // Money and time stay in the totals.
  auto days = engine_->DailyTotals("2025-01-01", "2025-01-01");
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].second.Sales, grants);
  EXPECT_EQ(days[0].second.LocalAdjustmentCentavos, grants * 100);
  EXPECT_EQ(days[0].second.Seconds, grants * 60);
  EXPECT_EQ(days[0].second.DroppedEvents, dropped);
  Restart();
  EXPECT_EQ(engine_->DroppedEvents(), dropped);
}

TEST_F(RetentionTest, ExecutedCommandsStayDoneWhenTheirResultsArePruned) {
  ASSERT_TRUE(engine_->RecordCommand("cmd-1", "applied", R"({"ok":true})"));
  EndAllAndPrune();
  Restart();
  ledger::State s = Ledger();
  EXPECT_EQ(s.Executed.at("cmd-1"), "applied");
  EXPECT_FALSE(s.ExecutedRes.contains("cmd-1"));
}

// Local midnight is 16:00 UTC. Hand-computed with the default prices (5 pesos buy an hour, 10
// pesos two and a half): a coin sale on each side of it, a voucher after a restart, and every day's
// total rebuilt from the journal and then from the snapshot.
TEST_F(RetentionTest, DailyTotalsAcrossLocalMidnightAndRestarts) {
  clock_.Set(std::chrono::sys_days{std::chrono::January / 1 / 2025} + 15h + 59min);
  Sell(kIP, 1, 1);  // 23:59 local on 2025-01-01
  clock_.Set(std::chrono::sys_days{std::chrono::January / 1 / 2025} + 16h + 1min);
  Sell(kIP2, 2, 2);  // 00:01 local on 2025-01-02
  Restart();         // replayed from the journal
  ASSERT_TRUE(engine_->GrantCredit("voucher", "voucher:v", kMac2, 3600, 2000, "voucher"));
  ASSERT_TRUE(engine_->Compact(true));
  Restart();  // from the snapshot

  auto days = engine_->DailyTotals("2024-12-31", "2025-01-03");
  ASSERT_EQ(days.size(), 2u);
  // One phone each day, kept through the journal and the snapshot.
  auto phones = [](std::string_view mac) {
    std::string bitmap;
    ledger::AddPhone(bitmap, mac);
    return bitmap;
  };
  EXPECT_EQ(days[0].first, "2025-01-01");
  EXPECT_EQ(days[0].second, (ledger::DayTotals{.Coins = 1,
                                               .CoinCentavos = 500,
                                               .Sales = 1,
                                               .CoinSaleCentavos = 500,
                                               .Seconds = 3600,
                                               .Customers = 1,
                                               .Phones = phones(kMac)}));
  EXPECT_EQ(days[1].first, "2025-01-02");
  EXPECT_EQ(days[1].second, (ledger::DayTotals{.Coins = 2,
                                               .CoinCentavos = 1000,
                                               .Sales = 2,
                                               .CoinSaleCentavos = 1000,
                                               .VoucherCentavos = 2000,
                                               .Seconds = 9000 + 3600,
                                               .Customers = 1,
                                               .Phones = phones(kMac2)}));
  EXPECT_EQ(engine_->DailyTotals("2025-01-02", "2025-01-02").size(), 1u);
}

}  // namespace
}  // namespace kavro::engine
