// Stops at every file step of a coin sale, of its recovery and of a compaction, followed by a
// restart from what reached the disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "engine/engine_fixture.h"
#include "ledger/snapshot.h"

namespace kavro::engine {
namespace {

using testing::FileStep;

constexpr const char* kIp = EngineWorld::kIP;
constexpr const char* kIp2 = EngineWorld::kIP2;
constexpr const char* kMac = EngineWorld::kMac;
constexpr const char* kChip = EngineWorld::kChip;

// One data directory with the fakes around an engine, and the coins the engine acknowledged in
// it; a fresh one for every stop.
struct World : EngineWorld {
  // Coin sequence numbers the engine acknowledged so far.
  void CollectAcks() {
    for (const std::string& line : link_.Take()) {
      if (line.rfind("ACK ", 0) == 0)
        acked.insert(static_cast<uint32_t>(std::stoul(line.substr(4))));
    }
  }

  std::set<uint32_t> acked;
};

// A customer's whole purchase as the coin box and the portal drive it: the box sends a coin
// again when it got no ACK, and the customer presses "done" whatever happened before.
void CoinSale(Engine& e, World& w) {
  e.OnDevice(kChip, {.Type = "HELLO", .ChipID = kChip, .FwVersion = "1.4"});
  (void)e.OpenWindow(kIp);
  const std::pair<uint32_t, uint32_t> coins[] = {{1, 5}, {2, 10}};
  for (auto [seq, pulses] : coins) {
    for (int attempt = 0; attempt < 2 && !w.acked.contains(seq); ++attempt) {
      e.OnCoin(kChip, seq, pulses);
      w.CollectAcks();
    }
  }
  (void)e.FinishWindow(kIp);
  w.CollectAcks();
}

// What must hold of the ledger after a restart and Recover, however the sale was stopped: every
// acknowledged coin recorded exactly once, every window settled and sold at most once for its
// exact total, no session credited twice, outbox numbers 1, 2, 3 ... with none given twice, and
// every transaction credited at the router.
void ExpectSettledLedger(World& w) {
  auto e = w.MustOpen(DefaultFileOps());
  ASSERT_TRUE(e);
  e->Recover();
  const ledger::State st = EngineWorld::StateOf(*e);
  ASSERT_TRUE(e->Close());
  e.reset();
  const std::vector<ledger::Record> journal = w.JournalRecords();

  int64_t oseq = 0;
  std::map<std::string, int> coin_records;
  std::map<std::string, int64_t> accepted_by_window;
  std::map<std::string, int> sales_by_window;
  std::map<std::string, int64_t> credit_by_session;
  for (const ledger::Record& r : journal) {
    if (r.OSeq != 0) {
      EXPECT_EQ(r.OSeq, ++oseq) << "outbox number given twice or skipped";
    }
    if (r.T == ledger::kCoin) {
      ++coin_records[ledger::CoinKey(r.Chip, r.SrcSeq)];
      if (r.Status == "accepted" && !r.Window.empty()) accepted_by_window[r.Window] += r.Value;
    }
    if (r.T == ledger::kTx && r.Key.starts_with(ledger::kCoinWindowKeyPrefix)) {
      ++sales_by_window[r.Key.substr(std::string_view(ledger::kCoinWindowKeyPrefix).size())];
    }
    if (r.T == ledger::kSessionCredit) credit_by_session[r.Session] += r.Seconds;
  }
  EXPECT_EQ(st.LastOSeq, oseq);
  for (const auto& [key, n] : coin_records) EXPECT_EQ(n, 1) << key << " recorded twice";
  for (uint32_t seq : w.acked) {
    EXPECT_EQ(coin_records[ledger::CoinKey(kChip, seq)], 1) << "ACKed coin " << seq << " lost";
  }

  EXPECT_EQ(st.OpenWindow, "");
  for (const auto& [id, win] : st.Windows) {
    EXPECT_EQ(win.Total, accepted_by_window[id]) << "window total is its coins";
    if (win.Total > 0) {
      EXPECT_EQ(win.Status, "finalized");
      EXPECT_EQ(sales_by_window[id], 1) << "window " << id << " sold " << sales_by_window[id];
      auto tx = st.Txs.find(win.Tx);
      ASSERT_NE(tx, st.Txs.end());
      EXPECT_EQ(tx->second.Amount, win.Total);
      EXPECT_EQ(tx->second.Key, "coinwin:" + id);
    } else {
      EXPECT_EQ(win.Status, "cancelled");
      EXPECT_EQ(sales_by_window[id], 0);
    }
  }
  for (const auto& [id, s] : st.Sessions) {
    int64_t tx_seconds = 0;
    for (const auto& [tx_id, tx] : st.Txs) {
      if (tx.Session == id) tx_seconds += tx.Seconds;
    }
    EXPECT_EQ(s.Credited, credit_by_session[id]) << "session " << id;
    EXPECT_EQ(s.Credited, tx_seconds) << "session " << id;
  }
  EXPECT_TRUE(st.Uncredited.empty()) << "Recover lets every paid client through";
}

// How the failing step goes: it fails, or (a write) leaves half its bytes and fails. With
// `cut_back_fails` no truncate succeeds either until the disk heals, so the journal cannot remove
// what the failed append left, as after a power loss at that step.
struct StopKind {
  const char* name;
  bool tear;
  bool cut_back_fails;
};

void PrintTo(const StopKind& s, std::ostream* os) { *os << s.name; }

const StopKind kStops[] = {{"fail", false, false},
                           {"tear", true, false},
                           {"fail_then_power_loss", false, true},
                           {"tear_then_power_loss", true, true}};

class SaleCrashTest : public ::testing::TestWithParam<StopKind> {
 protected:
  // Runs `act` with the failure armed `k` steps ahead; returns whether it fired. The disk heals
  // when `act` returns, so `act` destroys the engine itself when the stop comes at the failure.
  bool RunFailingAt(World& w, int k, const std::function<void(World&)>& act) {
    w.files_.FailAtStep(k, GetParam().tear);
    if (GetParam().cut_back_fails) w.files_.FailAlways(FileStep::kTruncate);
    act(w);
    bool fired = w.files_.fired();
    w.files_.Heal();
    return fired;
  }
};

TEST_P(SaleCrashTest, StopAtEveryStepOfASale) {
  for (int k = 0;; ++k) {
    SCOPED_TRACE("stop at step " + std::to_string(k));
    World w;
    std::unique_ptr<Engine> e = w.MustOpen(w.files_);
    ASSERT_TRUE(e);
    bool fired = RunFailingAt(w, k, [&](World& w) {
      CoinSale(*e, w);
      e.reset();  // the stop: no Close, no checkpoint
    });
    if (!fired) {
      EXPECT_EQ(w.acked, (std::set<uint32_t>{1, 2}));
    }
    ExpectSettledLedger(w);
    if (::testing::Test::HasFailure()) return;
    if (!fired) {
      ASSERT_GE(k, 10) << "a sale takes at least ten steps: four batches and a status";
      break;
    }
  }
}

// The daemon stopped with a customer's coins in an open window; the start after it fails at one
// step of Open or Recover, the daemon runs on with a healthy disk (a tick, the next customer's
// sale) and stops again.
TEST_P(SaleCrashTest, StopAtEveryStepOfTheRecovery) {
  for (int k = 0;; ++k) {
    SCOPED_TRACE("stop at step " + std::to_string(k));
    World w;
    {
      auto e = w.MustOpen(DefaultFileOps());
      ASSERT_TRUE(e);
      e->OnDevice(kChip, {.Type = "HELLO", .ChipID = kChip, .FwVersion = "1.4"});
      ASSERT_TRUE(e->OpenWindow(kIp).OK);
      e->OnCoin(kChip, 1, 5);
      e->OnCoin(kChip, 2, 10);
      w.CollectAcks();
      ASSERT_EQ(w.acked.size(), 2u);
    }
    std::unique_ptr<Engine> e;
    bool fired = RunFailingAt(w, k, [&](World& w) {
      if (auto opened = w.Open(w.files_)) {
        e = std::move(*opened);
        e->Recover();
      }
    });
    if (e) {
      w.clock_.Advance(1s);
      e->Tick();
      e->OnDevice(kChip, {.Type = "HELLO", .ChipID = kChip, .FwVersion = "1.4"});
      if (e->OpenWindow(kIp2).OK) {
        e->OnCoin(kChip, 3, 1);
        ASSERT_TRUE(e->FinishWindow(kIp2));
      }
      w.CollectAcks();
      e.reset();
    }
    ExpectSettledLedger(w);
    if (::testing::Test::HasFailure()) return;
    if (!fired) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, SaleCrashTest, ::testing::ValuesIn(kStops),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Compaction ----

// A ledger in which every kind of record would show if it were applied twice: a session credited
// by a voucher and by a sale, consumption, an open window holding coins, acknowledged and queued
// outbox records.
void BuildLedger(Engine& e, World& w, bool consume) {
  ASSERT_TRUE(e.GrantCredit("voucher", "voucher:V1", kMac, 600, 0, ""));
  CoinSale(e, w);
  e.OnDevice(kChip, {.Type = "HELLO", .ChipID = kChip, .FwVersion = "1.4"});
  ASSERT_TRUE(e.OpenWindow(kIp).OK);
  e.OnCoin(kChip, 3, 20);
  ASSERT_TRUE(e.Ack({1, 2, 3}));
  if (consume) {
    w.clock_.Advance(30s);
    e.Tick();
  }
}

// The figures a replay twice would change.
struct Totals {
  std::vector<int64_t> credited;
  std::vector<int64_t> window_totals;
  size_t outbox = 0;
  int64_t last_oseq = 0;
  bool operator==(const Totals&) const = default;
};

Totals TotalsOf(Engine& e) {
  Totals t;
  e.WithState([&](const ledger::State& st) {
    for (const auto& [id, s] : st.Sessions) t.credited.push_back(s.Credited);
    for (const auto& [id, w] : st.Windows) t.window_totals.push_back(w.Total);
    t.outbox = st.Outbox.size();
    t.last_oseq = st.LastOSeq;
  });
  return t;
}

// The stop the compaction's order exists for: the new snapshot is in place, the journal it
// covers is not yet emptied.
TEST(CompactCrashTest, StopBetweenSnapshotAndResetAppliesNothingTwice) {
  World w;
  auto e = w.MustOpen(w.files_);
  ASSERT_TRUE(e);
  BuildLedger(*e, w, /*consume=*/true);
  const int64_t journal_bytes = e->JournalSize();
  w.files_.FailNext(FileStep::kTruncate);
  ASSERT_FALSE(e->Compact(true));
  ASSERT_TRUE(w.files_.fired());
  ASSERT_EQ(w.FileSize("journal.jsonl"), journal_bytes) << "the journal still holds everything";
  const std::string expected = EngineWorld::StateText(*e);
  const Totals totals = TotalsOf(*e);
  e.reset();  // the stop

  auto reopened = w.MustOpen(DefaultFileOps());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(TotalsOf(*reopened), totals);
  EXPECT_EQ(EngineWorld::StateText(*reopened), expected);
  EXPECT_EQ(reopened->JournalSize(), 0) << "the covered journal is emptied at the start";
  EXPECT_EQ(w.FileSize("journal.jsonl"), 0);
  EXPECT_NE(w.Logs().find("\"msg\":\"ledger.compaction_resumed\""), std::string::npos);
  reopened->WithState([](const ledger::State& st) {
    ASSERT_EQ(st.Sessions.size(), 1u);
    EXPECT_EQ(st.Sessions.begin()->second.ConsumedMs, 30000) << "consumption kept";
  });

  // Life goes on after such a start, and the next start applies what came since exactly once.
  reopened->Recover();
  CoinSale(*reopened, w);
  const std::string later = EngineWorld::StateText(*reopened);
  const Totals later_totals = TotalsOf(*reopened);
  ASSERT_GT(reopened->JournalSize(), 0);
  reopened.reset();
  auto again = w.MustOpen(DefaultFileOps());
  ASSERT_TRUE(again);
  EXPECT_EQ(TotalsOf(*again), later_totals);
  EXPECT_EQ(EngineWorld::StateText(*again), later);
}

// The journal could not be emptied but the daemon runs on, appending behind the covered batches;
// the next start skips exactly the covered ones, and a later compaction folds everything in.
TEST(CompactCrashTest, RecordsAppendedAfterAFailedResetAreAppliedOnce) {
  World w;
  auto e = w.MustOpen(w.files_);
  ASSERT_TRUE(e);
  BuildLedger(*e, w, /*consume=*/false);
  w.files_.FailNext(FileStep::kTruncate);
  ASSERT_FALSE(e->Compact(true));
  const int64_t covered = e->JournalSize();
  ASSERT_TRUE(e->FinishWindow(kIp));  // sells the open window
  ASSERT_TRUE(e->GrantCredit("voucher", "voucher:V2", kMac, 300, 0, ""));
  ASSERT_GT(e->JournalSize(), covered);
  const std::string expected = EngineWorld::StateText(*e);
  const Totals totals = TotalsOf(*e);
  e.reset();

  auto reopened = w.MustOpen(w.files_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(TotalsOf(*reopened), totals);
  EXPECT_EQ(EngineWorld::StateText(*reopened), expected);
  EXPECT_GT(reopened->JournalSize(), covered) << "batches after the covered ones are kept";

  ASSERT_TRUE(reopened->Compact(true));
  EXPECT_EQ(reopened->JournalSize(), 0);
  ASSERT_TRUE(reopened->Close());
  reopened.reset();
  auto again = w.MustOpen(DefaultFileOps());
  ASSERT_TRUE(again);
  EXPECT_EQ(EngineWorld::StateText(*again), expected);
}

// Every step of a compaction, failed or torn, then a stop: the restart finds the state the
// engine had, whichever files the compaction managed to write.
TEST(CompactCrashTest, StopAtEveryStepOfACompaction) {
  for (bool tear : {false, true}) {
    for (int k = 0;; ++k) {
      SCOPED_TRACE(std::string(tear ? "tear" : "fail") + " at step " + std::to_string(k));
      World w;
      auto e = w.MustOpen(w.files_);
      ASSERT_TRUE(e);
      BuildLedger(*e, w, /*consume=*/false);
      const std::string expected = EngineWorld::StateText(*e);
      w.files_.FailAtStep(k, tear);
      bool compacted = e->Compact(true).has_value();
      bool fired = w.files_.fired();
      w.files_.Heal();
      EXPECT_EQ(EngineWorld::StateText(*e), expected) << "a compaction changes no state";
      e.reset();

      auto reopened = w.MustOpen(DefaultFileOps());
      ASSERT_TRUE(reopened);
      EXPECT_EQ(EngineWorld::StateText(*reopened), expected);
      if (compacted) {
        EXPECT_EQ(reopened->JournalSize(), 0);
      }
      if (::testing::Test::HasFailure()) return;
      if (!fired) {
        EXPECT_TRUE(compacted);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace kavro::engine
