/*
 * Drives the coin engine through its fixture's fake clock, router, coin-box link and file layer,
 * and checks what it writes to the ledger and what it sends to the box. Each test moves the clock
 * with At, feeds box messages through helpers such as Heartbeat, Hello and Coin, then drains the
 * sent lines with Lines and compares only the batches written since a remembered count. The
 * fixture's configuration gives a 45 s window, 20 s of idle time after each valid coin and 100
 * centavos per pulse, and most expected numbers below are traced from these. Parameterised suites
 * name each case through PrintTo and the instantiation's name function.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/pricing.h"
#include "engine/engine_fixture.h"

namespace kavro::engine {
namespace {

using testing::FileStep;
using Sent = std::vector<std::string>;

using CoinsTest = EngineTest;

// ---- Opening a window ----

struct OpenCase {
  // Printed by PrintTo and used as the generated test name, so each must be unique and made only
  // of letters, digits and underscores.
  const char* name;
  // Sets the scene at 0 s; the window is then asked for at `ask_at` for `ip`.
  std::function<void(EngineTest&)> setup;
  // An offset from the fixture's start time, so 20000ms lands exactly on the reader timeout.
  std::chrono::milliseconds ask_at;
  const char* ip;
  OpenResult want;  // WindowID of a success is checked for presence only
};

// gtest prints parameters through this, so failures show the case name instead of the struct's raw
// bytes.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenWindowTest : public EngineTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenWindowTest, AnswersInItsOrder) {
  const OpenCase& c = GetParam();
  c.setup(*this);
  // Drains whatever the setup sent, so the check below sees only what OpenWindow itself sends.
  Lines();
  const size_t before = Batches().size();
  At(c.ask_at);
  OpenResult got = engine_->OpenWindow(c.ip);
  // The id is a fresh UUID in its 36-character text form; it is cleared so the comparison with
  // `want` covers every other field.
  if (got.OK) {
    EXPECT_EQ(got.WindowID.size(), 36u);
    got.WindowID.clear();
  }
  EXPECT_EQ(got, c.want) << got.Error;
  if (c.want.OK) {
    // A new window always enables the slot for the full configured 45 s.
    EXPECT_EQ(Lines(), Sent{"ENABLE 45"});
    EXPECT_EQ(BatchesSince(before).size(), 1u);
  } else {
    EXPECT_EQ(Lines(), Sent{}) << "a refused window sends nothing to the coin box";
    EXPECT_EQ(BatchesSince(before).size(), 0u) << "a refused window writes nothing";
  }
}

// No WindowID: the test clears it before comparing.
const OpenResult kOpened{.OK = true, .ClosesIn = 45};

// The cases pin the order of OpenWindow's checks: address lookup, then reader online, then storage
// room, then busy or reused, then the journal write. The reader counts as online only while less
// than 20 s have passed since its last message, so 19999ms still opens and 20000ms does not.
INSTANTIATE_TEST_SUITE_P(
    Coins, OpenWindowTest,
    ::testing::Values(OpenCase{"lookup_error",
                               [](EngineTest& t) {
                                 // The heartbeat puts the reader online, so the lookup failure is
                                 // the only reason left to refuse.
                                 t.Heartbeat();
                                 t.router_.FailLookup();
                               },
                               0ms,
                               EngineTest::kIP,
                               {.Error = "client_not_found"}},
                      OpenCase{"unknown_ip",
                               [](EngineTest& t) { t.Heartbeat(); },
                               0ms,
                               "10.0.0.99",
                               {.Error = "client_not_found"}},
                      OpenCase{"lookup_error_before_offline",
                               [](EngineTest& t) { t.router_.FailLookup(); },
                               0ms,
                               EngineTest::kIP,
                               {.Error = "client_not_found"}},
                      OpenCase{"reader_never_seen",
                               [](EngineTest&) {},
                               0ms,
                               EngineTest::kIP,
                               {.Error = "coin_reader_offline"}},
                      OpenCase{"reader_silent_20s",
                               [](EngineTest& t) { t.Heartbeat(); },
                               20000ms,
                               EngineTest::kIP,
                               {.Error = "coin_reader_offline"}},
                      OpenCase{"reader_silent_19999ms", [](EngineTest& t) { t.Heartbeat(); },
                               19999ms, EngineTest::kIP, kOpened},
                      OpenCase{"storage_full",
                               [](EngineTest& t) {
                                 t.Heartbeat();
                                 // The storage callback gets the room a window needs and refuses
                                 // it here, before any write.
                                 t.engine_->SetStorageOK([](int64_t) { return false; });
                               },
                               0ms,
                               EngineTest::kIP,
                               {.Error = "storage_full"}},
                      OpenCase{"storage_ok",
                               [](EngineTest& t) {
                                 t.Heartbeat();
                                 // A callback that allows the window must not change the success
                                 // path.
                                 t.engine_->SetStorageOK([](int64_t) { return true; });
                               },
                               0ms, EngineTest::kIP, kOpened},
                      OpenCase{"offline_before_storage_full",
                               [](EngineTest& t) {
                                 // The reader was never heard from, so the offline answer comes
                                 // before the storage refusal.
                                 t.engine_->SetStorageOK([](int64_t) { return false; });
                               },
                               0ms,
                               EngineTest::kIP,
                               {.Error = "coin_reader_offline"}},
                      OpenCase{"storage_full_before_busy",
                               [](EngineTest& t) {
                                 // Another client's window is open; the storage refusal still wins
                                 // over the busy answer.
                                 t.OpenWindowFor(EngineTest::kIP2);
                                 t.engine_->SetStorageOK([](int64_t) { return false; });
                               },
                               0ms,
                               EngineTest::kIP,
                               {.Error = "storage_full"}},
                      OpenCase{"own_window_but_reader_offline",
                               [](EngineTest& t) { t.OpenWindowFor(EngineTest::kIP); },
                               20000ms,
                               EngineTest::kIP,
                               {.Error = "coin_reader_offline"}},
                      OpenCase{"journal_append_fails",
                               [](EngineTest& t) {
                                 t.Heartbeat();
                                 // The journal write fails, so the window is refused after all
                                 // checks passed and nothing is enabled.
                                 t.files_.FailAlways(FileStep::kWrite);
                               },
                               0ms,
                               EngineTest::kIP,
                               {.Error = "storage_error"}}),
    [](const auto& info) { return std::string(info.param.name); });

// At 10 s the deadline is still 0 s + 45 s, so 35 s are left for both the refused client and the
// owner.
TEST_F(CoinsTest, SecondCustomerIsBusyAndTheOwnerGetsItsWindowBack) {
  std::string id = OpenWindowFor(kIP);
  At(10s);
  // Keeps the reader online at 10 s, so the busy and reused answers are not replaced by the
  // offline one.
  Heartbeat();
  const size_t before = Batches().size();

  EXPECT_EQ(engine_->OpenWindow(kIP2), (OpenResult{.Error = "busy", .RetryIn = 35}));
  // The owner is matched by the MAC its address resolves to and gets the same window id back,
  // flagged as reused.
  EXPECT_EQ(engine_->OpenWindow(kIP),
            (OpenResult{.OK = true, .WindowID = id, .ClosesIn = 35, .Reused = true}));
  At(10500ms);
  // 34.5 s are left; SecondsUntil rounds up, so the answer stays 35.
  EXPECT_EQ(engine_->OpenWindow(kIP2).RetryIn, 35) << "seconds left are rounded up";
  // Neither the refusal nor the reuse sends to the box or writes a batch.
  EXPECT_EQ(Lines(), Sent{});
  EXPECT_EQ(BatchesSince(before).size(), 0u);
}

// OpenWindow sets its open window only after the window record is written, so a failed write
// leaves nothing to block others.
TEST_F(CoinsTest, RefusedWriteLeavesNoWindowBehind) {
  Heartbeat();
  files_.FailNext(FileStep::kWrite);
  ASSERT_EQ(engine_->OpenWindow(kIP).Error, "storage_error");
  EXPECT_EQ(engine_->Slot(kMac).State, "idle");
  EXPECT_EQ(Ledger().OpenWindow, "");

  // A different client gets a window at once, which shows no half-open window was kept.
  OpenResult r = engine_->OpenWindow(kIP2);
  EXPECT_TRUE(r.OK) << "the next customer is not kept waiting by a window that never opened";
  EXPECT_EQ(Ledger().OpenWindow, r.WindowID);
}

TEST_F(CoinsTest, WindowOpenRecordNamesClientAndAddress) {
  Heartbeat();
  // Moves the clock so Stamp gives the time the record is expected to carry.
  At(1s);
  const size_t before = Batches().size();
  OpenResult r = engine_->OpenWindow(kIP);
  ASSERT_TRUE(r.OK);
  auto added = BatchesSince(before);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(
      NoEid(added[0]),
      (ledger::Batch{
          {.T = ledger::kWindowOpen, .At = Stamp(), .ID = r.WindowID, .Mac = kMac, .IP = kIP}}));
  const ledger::Window w = Ledger().Windows.at(r.WindowID);
  EXPECT_EQ(w.Status, "open");
  EXPECT_EQ(w.IP, kIP);
}

// ---- Window timing ----

struct TimingCase {
  const char* name;
  // Empty for a window that gets no coin; otherwise the time of its single coin.
  std::optional<std::chrono::milliseconds> coin_at;
  int enable;  // the seconds sent with the coin's "ENABLE"
  // The whole second at whose tick the window is expected to close.
  int closes_at;
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class WindowTimingTest : public EngineTest, public ::testing::WithParamInterface<TimingCase> {};

// Ticks once a second from the opening at 0 s and checks the tick at which the window closes.
TEST_P(WindowTimingTest, ClosesAtTheFirstTickAtOrAfterItsDeadline) {
  const TimingCase& c = GetParam();
  std::string id = OpenWindowFor(kIP);
  // One tick per whole second from 1 s, matching a Tick loop driven once a second.
  for (int s = 1; s <= c.closes_at; ++s) {
    // A coin is placed in the second (s-1, s] before the tick at s, so fractional times such as
    // 10.5 s fall between two ticks.
    if (c.coin_at && *c.coin_at > std::chrono::seconds(s - 1) &&
        *c.coin_at <= std::chrono::seconds(s)) {
      At(*c.coin_at);
      Coin(1);
      // The ENABLE carries the seconds left after the coin, at least 1.
      EXPECT_EQ(Lines(), (Sent{"ACK 1", "ENABLE " + std::to_string(c.enable)}));
    }
    At(std::chrono::seconds(s));
    engine_->Tick();
    // Every earlier tick must leave the window open and send nothing.
    if (s < c.closes_at) {
      ASSERT_EQ(Ledger().OpenWindow, id) << "closed early at " << s << " s";
      ASSERT_EQ(Lines(), Sent{}) << s;
    }
  }
  EXPECT_EQ(Ledger().OpenWindow, "") << "still open at " << c.closes_at << " s";
  EXPECT_EQ(Lines(), Sent{"DISABLE"});
  const ledger::Window w = Ledger().Windows.at(id);
  // A window without coins has a total of 0 and is cancelled; one with a valid coin is sold.
  EXPECT_EQ(w.Status, c.coin_at ? "finalized" : "cancelled");
  auto last = Batches();
  bool found = false;
  // Searches every batch for the close record, since a sale writes it among several records.
  for (const ledger::Batch& b : last) {
    for (const ledger::Record& r : b) {
      if (r.T == ledger::kWindowClose && r.ID == id) {
        EXPECT_EQ(r.Reason, "timeout");
        found = true;
      }
    }
  }
  EXPECT_TRUE(found);
}

// Traced with a 45 s window and 20 s idle: a coin at 40 s moves the deadline to max(45, 60) = 60,
// sending 20; at 44.5 s the deadline is 64.5, so the tick at 64 still sees 0.5 s left and the
// window closes at 65. At 10.5 s the idle deadline 30.5 stays below 45, so 34.5 s round up to 35.
INSTANTIATE_TEST_SUITE_P(Coins, WindowTimingTest,
                         ::testing::Values(TimingCase{"no_coin", std::nullopt, 0, 45},
                                           TimingCase{"coin_at_10s", 10s, 35, 45},
                                           TimingCase{"coin_at_10_5s", 10500ms, 35, 45},
                                           TimingCase{"coin_at_40s", 40s, 20, 60},
                                           TimingCase{"coin_at_44s", 44s, 20, 64},
                                           TimingCase{"coin_at_44_5s", 44500ms, 20, 65}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoinsTest, TickJustBeforeTheDeadlineKeepsTheWindowOpen) {
  std::string id = OpenWindowFor(kIP);
  // Set directly below the 45 s deadline, finer than At's milliseconds.
  clock_.Set(start_ + 45s - 300us);
  engine_->Tick();
  EXPECT_EQ(Ledger().OpenWindow, id) << "0.3 ms are still time left";
  // 300 µs left round up to a whole second instead of reading as passed.
  EXPECT_EQ(engine_->Slot(kMac).SecondsLeft, 1);
  At(45s);
  engine_->Tick();
  EXPECT_EQ(Ledger().OpenWindow, "");
}

// The new idle value reaches the engine by writing a config record into the journal and reopening,
// which replays it.
TEST_F(CoinsTest, EnableAfterACoinCarriesAtLeastOneSecond) {
  // Only a stored configuration (never validated again at start) can carry an idle time that
  // leaves no time after a coin; the engine must still not tell the box to close at once.
  CloseEngine();
  {
    auto j = ledger::Journal::Open(dir_.File("journal.jsonl"));
    ASSERT_TRUE(j);
    // Version 2, above the fixture's version 1, with the idle time set below zero.
    std::string raw = ConfigJson(2, [](DeviceConfig& c) { c.Settings.CoinIdleSeconds = -10; });
    ASSERT_TRUE(j->journal->Append(
        {{.T = ledger::kConfig, .At = Stamp(), .OSeq = 2, .Version = 2, .Raw = raw}}));
    ASSERT_TRUE(j->journal->Close());
  }
  // Reopens on the journal just written, so the stored configuration is what the engine now runs
  // on.
  OpenEngine();
  ASSERT_EQ(engine_->Config().Settings.CoinIdleSeconds, -10);
  OpenWindowFor(kIP);
  // No tick ran, so the window is still open at 45 s.
  At(45s);
  Coin(1);
  // The deadline is max(45, 45 - 10) = 45 s, which leaves 0; the engine raises the ENABLE to 1.
  EXPECT_EQ(Lines(), (Sent{"ACK 1", "ENABLE 1"}));
}

// ---- Coins ----

TEST_F(CoinsTest, CoinIsRecordedAcknowledgedAndCountedIntoTheWindow) {
  std::string id = OpenWindowFor(kIP);
  At(5s);
  const size_t before = Batches().size();
  const int64_t last_oseq = Ledger().LastOSeq;
  // Sequence 7 with 5 pulses at 100 centavos each is worth 500; at 5 s the deadline stays max(45,
  // 25) = 45, leaving 40.
  Coin(7, 5);
  // One send: the box gets the acknowledgement and the slot's new time in one write.
  EXPECT_EQ(link_.TakeSends(), std::vector<Sent>{(Sent{"ACK 7", "ENABLE 40"})});

  auto added = BatchesSince(before);
  ASSERT_EQ(added.size(), 1u);
  ASSERT_EQ(added[0].size(), 1u);
  // The record's id is a fresh UUID, checked for length and then cleared so the rest compares
  // whole.
  ledger::Record coin = NoEid(added[0][0]);
  EXPECT_EQ(coin.ID.size(), 36u);
  coin.ID.clear();
  EXPECT_EQ(coin, (ledger::Record{.T = ledger::kCoin,
                                  .At = Stamp(),
                                  .OSeq = last_oseq + 1,
                                  .Chip = kChip,
                                  .SrcSeq = 7,
                                  .Pulses = 5,
                                  .Value = 500,
                                  .Status = "accepted",
                                  .Window = id}));
  // The owner's view counts the coin into the window's total and coin count.
  EXPECT_EQ(engine_->Slot(kMac),
            (SlotView{.State = "mine", .SecondsLeft = 40, .Total = 500, .Coins = 1}));
  // The chip's highest recorded sequence follows the new coin.
  EXPECT_EQ(Ledger().MaxSeq.at(kChip), 7u);
}

TEST_F(CoinsTest, SimulatedEngineMarksItsCoins) {
  CloseEngine();
  // Opens a second engine on the same directory and fakes, with the simulated flag set.
  auto e = Engine::Open({.dir = dir_.path(),
                         .clock = &clock_,
                         .router = &router_,
                         .link = &link_,
                         .log = &log_,
                         .simulated = true,
                         .files = &files_});
  ASSERT_TRUE(e);
  engine_ = std::move(*e);
  // Called directly with no window open; the coin is still recorded and keyed by chip and
  // sequence.
  engine_->OnCoin("sim", 1, 1);
  EXPECT_TRUE(Ledger().Coins.at("sim:1").Simulated);
}

TEST_F(CoinsTest, SameCoinTwiceIsRecordedOnceAndAcknowledgedTwice) {
  std::string id = OpenWindowFor(kIP);
  const size_t before = Batches().size();
  Coin(3, 10);
  // The second copy is found among the recorded coins, so it is only acknowledged: no write, no
  // ENABLE.
  Coin(3, 10);
  EXPECT_EQ(Lines(), (Sent{"ACK 3", "ENABLE 45", "ACK 3"}));
  EXPECT_EQ(BatchesSince(before).size(), 1u);
  ledger::State st = Ledger();
  EXPECT_EQ(st.Coins.size(), 1u);
  // 10 pulses at 100 centavos, counted once.
  EXPECT_EQ(st.Windows.at(id).Total, 1000);
  EXPECT_EQ(st.Windows.at(id).Coins, 1);
}

TEST_F(CoinsTest, CoinWithUnknownPulseCountIsRecordedButWorthNothing) {
  std::string id = OpenWindowFor(kIP);
  At(10s);
  // 7 is not in the valid pulse counts, so the coin is stored as rejected_anomaly.
  Coin(1, 7);
  EXPECT_EQ(Lines(), Sent{"ACK 1"}) << "no ENABLE: the window is not extended";
  ledger::State st = Ledger();
  const ledger::Coin& c = st.Coins.at(ledger::CoinKey(kChip, 1));
  EXPECT_EQ(c.Status, "rejected_anomaly");
  // The value is still computed as 7 × 100 = 700, yet the window's total and count leave the
  // rejected coin out.
  EXPECT_EQ(c.Value, 700);
  EXPECT_EQ(c.Window, id);
  EXPECT_EQ(st.Windows.at(id).Total, 0);
  EXPECT_EQ(st.Windows.at(id).Coins, 0);
  // A rejected coin does not set the last-coin time, so the deadline stays at 45 s.
  EXPECT_EQ(engine_->Slot(kMac).SecondsLeft, 35);

  // Finished, the window is cancelled: the rejected coin buys nothing.
  ASSERT_TRUE(engine_->FinishWindow(kIP));
  EXPECT_EQ(Ledger().Windows.at(id).Status, "cancelled");
  EXPECT_TRUE(router_.Auths().empty());

  // Nor does a rejected coin open a late window.
  At(12s);
  Lines();
  // 2 s after the close is inside the 15 s grace, but only a valid coin opens a late window.
  Coin(2, 7);
  EXPECT_EQ(Lines(), Sent{"ACK 2"});
  EXPECT_EQ(Ledger().OpenWindow, "");
  EXPECT_EQ(Ledger().Coins.at(ledger::CoinKey(kChip, 2)).Window, "");
}

struct LateCase {
  const char* name;
  // Time from the sale at 5 s to the next coin.
  std::chrono::milliseconds after;  // after the sale
  bool reopens;
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class LateCoinTest : public EngineTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateCoinTest, ValidCoinSoonAfterASaleReopensForTheSameClient) {
  const LateCase& c = GetParam();
  std::string first = OpenWindowFor(kIP);
  // One pulse, 100 centavos, sold at 5 s for 600 s.
  Coin(1, 1);
  At(5s);
  ASSERT_TRUE(engine_->FinishWindow(kIP));
  Lines();
  const size_t before = Batches().size();

  // A window reopens only while less than 15 s have passed since the last close.
  At(5s + c.after);
  Coin(2, 5);
  auto added = BatchesSince(before);
  ASSERT_EQ(added.size(), 1u);
  ledger::State st = Ledger();
  const ledger::Coin& coin = st.Coins.at(ledger::CoinKey(kChip, 2));
  if (!c.reopens) {
    EXPECT_EQ(Lines(), Sent{"ACK 2"});
    ASSERT_EQ(added[0].size(), 1u);
    EXPECT_EQ(coin.Window, "");
    EXPECT_EQ(st.OpenWindow, "");
    EXPECT_EQ(engine_->Slot(kMac).State, "idle");
    return;
  }
  // The late window opens at the coin's time, so its deadline is max(0 + 45, 0 + 20) = 45 s.
  EXPECT_EQ(Lines(), (Sent{"ACK 2", "ENABLE 45"}));
  // The window-open record and the coin go into one batch, the window first, so the coin can name
  // it.
  ASSERT_EQ(added[0].size(), 2u);
  const ledger::Record& open = added[0][0];
  EXPECT_EQ(NoEid(open),
            (ledger::Record{.T = ledger::kWindowOpen, .At = Stamp(), .ID = open.ID, .Mac = kMac}))
      << "a late window has no address";
  EXPECT_NE(open.ID, first);
  EXPECT_EQ(added[0][1].T, ledger::kCoin);
  EXPECT_EQ(coin.Window, open.ID);
  EXPECT_EQ(st.OpenWindow, open.ID);
  EXPECT_EQ(st.Windows.at(open.ID).Total, 500);
  EXPECT_EQ(engine_->Slot(kMac),
            (SlotView{.State = "mine", .SecondsLeft = 45, .Total = 500, .Coins = 1}));

  // The late window sells like any other, into the session of the first sale.
  At(5s + c.after + 45s);
  engine_->Tick();
  st = Ledger();
  EXPECT_EQ(st.Windows.at(open.ID).Status, "finalized");
  EXPECT_EQ(st.Sessions.size(), 1u);
  // The late sale adds to the session the first sale started: 600 s for the first coin and 3600 s
  // for the 500-centavo coin.
  EXPECT_EQ(st.Sessions.begin()->second.Credited, 600 + 3600);
}

// 14999ms after a close at 5 s is still within 15 s; exactly 15 s is not, since the check is
// strict.
INSTANTIATE_TEST_SUITE_P(Coins, LateCoinTest,
                         ::testing::Values(LateCase{"after_10s", 10s, true},
                                           LateCase{"after_14999ms", 14999ms, true},
                                           LateCase{"after_15s", 15s, false},
                                           LateCase{"after_60s", 60s, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoinsTest, CoinWithoutAnyWindowIsRecordedForNobody) {
  Heartbeat();
  // No window and no recent sale, so the valid coin is kept without a window.
  Coin(1, 20);
  EXPECT_EQ(Lines(), Sent{"ACK 1"});
  ledger::State st = Ledger();
  EXPECT_EQ(st.Coins.at(ledger::CoinKey(kChip, 1)).Window, "");
  EXPECT_EQ(st.Coins.at(ledger::CoinKey(kChip, 1)).Status, "accepted");
  EXPECT_EQ(st.OpenWindow, "");
  // No transaction: nothing is sold for a coin outside a window.
  EXPECT_TRUE(st.Txs.empty());
}

TEST_F(CoinsTest, CoinThatCannotBeWrittenIsNotAcknowledged) {
  std::string id = OpenWindowFor(kIP);
  At(3s);
  files_.FailNext(FileStep::kWrite);
  // The write fails, so no ACK goes out and the box holds the coin.
  Coin(4, 1);
  EXPECT_EQ(Lines(), Sent{}) << "nothing is acknowledged that a power loss could take back";
  ASSERT_EQ(Logged("coin.persist_failed").size(), 1u);
  // The failure is logged at error level.
  EXPECT_NE(Logged("coin.persist_failed")[0].find("\"level\":\"ERROR\""), std::string::npos);
  EXPECT_FALSE(Ledger().Coins.contains(ledger::CoinKey(kChip, 4)));
  EXPECT_EQ(Ledger().Windows.at(id).Total, 0);

  At(4s);
  // The same sequence comes again; it was never recorded, so it counts now: at 4 s, max(45, 24) =
  // 45 leaves 41.
  Coin(4, 1);
  EXPECT_EQ(Lines(), (Sent{"ACK 4", "ENABLE 41"})) << "the coin sent again is new";
  EXPECT_EQ(Ledger().Windows.at(id).Total, 100);
  EXPECT_EQ(Ledger().Windows.at(id).Coins, 1);
}

TEST_F(CoinsTest, LateCoinThatCannotBeWrittenOpensNoWindow) {
  OpenWindowFor(kIP);
  Coin(1, 1);
  // Sold at 0 s, which starts the 15 s grace.
  ASSERT_TRUE(engine_->FinishWindow(kIP));
  Lines();
  At(5s);
  files_.FailNext(FileStep::kWrite);
  // The late window's record and the coin share one failed batch, so no window is set open.
  Coin(2, 1);
  EXPECT_EQ(Lines(), Sent{});
  EXPECT_EQ(Ledger().OpenWindow, "");
  EXPECT_EQ(engine_->Slot(kMac).State, "idle");

  At(6s);
  // The resend at 6 s is still within the grace and opens the late window, enabled for the full 45
  // s.
  Coin(2, 1);
  EXPECT_EQ(Lines(), (Sent{"ACK 2", "ENABLE 45"}));
  EXPECT_NE(Ledger().OpenWindow, "");
}

// ---- Coin box messages ----

TEST_F(CoinsTest, HelloBelowTheRecordedSequenceGetsTheKnownMaximum) {
  // Recorded without a window; the chip's highest sequence becomes 17.
  engine_->OnCoin(kChip, 17, 1);
  Lines();
  Hello(3);
  // Hello at 3 is below 17, so the box is told the known maximum first, then disabled as no window
  // is open.
  EXPECT_EQ(Lines(), (Sent{"SEQ 17", "DISABLE"}));
  auto logged = Logged("coin.reader_seq_reset");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(
      logged[0].find(
          R"("level":"WARN","msg":"coin.reader_seq_reset","chip":"c0ffee01","lastSeq":3,"known":17})"),
      std::string::npos)
      << logged[0];
  Engine::ReaderInfo reader = engine_->Reader();
  EXPECT_EQ(reader.Chip, kChip);
  EXPECT_EQ(reader.Fw, "1.4.2");
  // A HELLO also sets the reader's chip, firmware and last-seen time.
  EXPECT_EQ(reader.Seen, clock_.Now());

  // Coins the box numbers again below the maximum are duplicates only when recorded.
  Coin(17, 1);
  // Sequence 17 is already recorded, so this is a duplicate and only acknowledged.
  EXPECT_EQ(Lines(), Sent{"ACK 17"});
  EXPECT_EQ(Ledger().Coins.size(), 1u);
}

TEST_F(CoinsTest, HelloAtOrAboveTheRecordedSequenceIsQuiet) {
  engine_->OnCoin(kChip, 17, 1);
  Lines();
  // 17 is not below the known 17, so no SEQ is sent.
  Hello(17);
  EXPECT_EQ(Lines(), Sent{"DISABLE"});
  // A chip with no recorded coin has a known maximum of 0, and 0 is not below it.
  engine_->OnDevice(kChip, {.Type = "HELLO", .ChipID = "0ther", .Seq = 0});
  EXPECT_EQ(Lines(), Sent{"DISABLE"}) << "no coin recorded for that chip: nothing to reset";
  EXPECT_TRUE(Logged("coin.reader_seq_reset").empty());
  // The reader's chip follows the latest HELLO.
  EXPECT_EQ(engine_->Reader().Chip, "0ther");
}

TEST_F(CoinsTest, HelloDuringAnOpenWindowEnablesTheSlotForTheTimeLeft) {
  // The box lost its connection (or rebooted) mid-window and greets with its slot closed.
  OpenWindowFor(kIP);
  At(10s);
  // At 10 s the window has 35 s left.
  Hello(0);
  EXPECT_EQ(Lines(), Sent{"ENABLE 35"});
  clock_.Set(start_ + 45s - 300us);
  // 300 µs before the deadline rounds up to 1; even 0 left would be raised to 1.
  Hello(0);
  EXPECT_EQ(Lines(), Sent{"ENABLE 1"}) << "never an ENABLE that closes the slot at once";
}

struct HeartbeatCase {
  const char* name;
  // Whether a window is opened before the heartbeat.
  bool window_open;
  // Whether the heartbeat reports the slot as open.
  bool slot_open;
  Sent want;
};

void PrintTo(const HeartbeatCase& c, std::ostream* os) { *os << c.name; }

class HeartbeatTest : public EngineTest, public ::testing::WithParamInterface<HeartbeatCase> {};

TEST_P(HeartbeatTest, DisablesAnOpenSlotWithoutAWindow) {
  const HeartbeatCase& c = GetParam();
  if (c.window_open) OpenWindowFor(kIP);
  At(5s);
  // Only an open slot with no window gets a DISABLE; the other cases send nothing.
  Heartbeat(c.slot_open);
  EXPECT_EQ(Lines(), c.want);
  // Every heartbeat refreshes the last-seen time.
  EXPECT_EQ(engine_->Reader().Seen, clock_.Now());
}

INSTANTIATE_TEST_SUITE_P(
    Coins, HeartbeatTest,
    ::testing::Values(HeartbeatCase{"slot_open_no_window", false, true, {"DISABLE"}},
                      HeartbeatCase{"slot_open_with_window", true, true, {}},
                      HeartbeatCase{"slot_closed_no_window", false, false, {}},
                      HeartbeatCase{"slot_closed_with_window", true, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoinsTest, AnyMessageKeepsTheReaderOnline) {
  EXPECT_FALSE(engine_->ReaderOnline());
  // The last-seen time is set before the message type is examined, so an ERR also counts and its
  // code is kept.
  engine_->OnDevice(kChip, {.Type = "ERR", .Code = "jam"});
  EXPECT_TRUE(engine_->ReaderOnline());
  EXPECT_EQ(engine_->Reader().Err, "jam");
  At(19999ms);
  EXPECT_TRUE(engine_->ReaderOnline());
  // Exactly 20 s after the last message the reader counts as offline.
  At(20s);
  EXPECT_FALSE(engine_->ReaderOnline());
  // An unknown message type still renews the reader before it is ignored.
  engine_->OnDevice(kChip, {.Type = "PING"});
  EXPECT_TRUE(engine_->ReaderOnline()) << "even a message of unknown type";
  // The coin at 20 s renews the reader until just before 40 s; with no window it is only
  // acknowledged.
  Coin(1, 1);
  At(39999ms);
  EXPECT_TRUE(engine_->ReaderOnline()) << "a coin renews the reader too";
  EXPECT_EQ(Lines(), Sent{"ACK 1"});
}

// ---- Slot ----

TEST_F(CoinsTest, SlotShowsIdleOfflineMineAndBusy) {
  // The reader was never heard from.
  EXPECT_EQ(engine_->Slot(kMac), SlotView{.State = "offline"});
  Heartbeat();
  EXPECT_EQ(engine_->Slot(kMac), SlotView{.State = "idle"});
  // An empty MAC sees the same idle state when no window is open.
  EXPECT_EQ(engine_->Slot(""), SlotView{.State = "idle"});

  OpenWindowFor(kIP);
  Coin(1, 10);
  // The coin at 0 s gives max(45, 20) = 45, so 20 s are left at 25 s.
  At(25s);  // the reader has gone silent; the open window still shows
  EXPECT_FALSE(engine_->ReaderOnline());
  EXPECT_EQ(engine_->Slot(kMac),
            (SlotView{.State = "mine", .SecondsLeft = 20, .Total = 1000, .Coins = 1}));
  EXPECT_EQ(engine_->Slot(kMac2), (SlotView{.State = "busy", .SecondsLeft = 20}));
  // An empty MAC never matches the window's MAC, so it sees busy without the total.
  EXPECT_EQ(engine_->Slot(""), (SlotView{.State = "busy", .SecondsLeft = 20}));

  At(45s);
  engine_->Tick();
  // The tick at 45 s sold the window; with no window and a silent reader the view is offline
  // again.
  EXPECT_EQ(engine_->Slot(kMac), SlotView{.State = "offline"});
}

// ---- Finishing and selling ----

TEST_F(CoinsTest, FinishingNeedsTheCallersOwnOpenWindow) {
  Heartbeat();
  // No window is open at all.
  EXPECT_EQ(engine_->FinishWindow(kIP).error().text(), "no_open_window");
  std::string id = OpenWindowFor(kIP);
  // The other client's MAC differs from the window's; an unknown address or a failed lookup gives
  // no MAC at all.
  EXPECT_EQ(engine_->FinishWindow(kIP2).error().text(), "no_open_window");
  EXPECT_EQ(engine_->FinishWindow("10.0.0.99").error().text(), "no_open_window");
  router_.FailLookup();
  EXPECT_EQ(engine_->FinishWindow(kIP).error().text(), "no_open_window");
  // Every refusal leaves the window open and sends nothing.
  EXPECT_EQ(Ledger().OpenWindow, id);
  EXPECT_EQ(Lines(), Sent{});
}

TEST_F(CoinsTest, FinishedEmptyWindowIsCancelled) {
  std::string id = OpenWindowFor(kIP);
  At(8s);
  const size_t before = Batches().size();
  // The window's total is 0, so it is cancelled instead of sold, and the slot is disabled.
  ASSERT_TRUE(engine_->FinishWindow(kIP));
  EXPECT_EQ(Lines(), Sent{"DISABLE"});
  auto added = BatchesSince(before);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(NoEid(added[0]), (ledger::Batch{{.T = ledger::kWindowClose,
                                             .At = Stamp(),
                                             .ID = id,
                                             .Status = "cancelled",
                                             .Reason = "customer_done"}}));
  ledger::State st = Ledger();
  EXPECT_TRUE(st.Txs.empty());
  EXPECT_TRUE(st.Sessions.empty());
  EXPECT_TRUE(router_.Auths().empty());

  // Finalising twice is harmless.
  engine_->FinalizeWindow(id, "timeout");
  EXPECT_EQ(BatchesSince(before).size(), 1u);
  EXPECT_EQ(Lines(), Sent{});
}

TEST_F(CoinsTest, SoldWindowWritesOneSaleBatchThenCreditsAfterTheRouter) {
  std::string id = OpenWindowFor(kIP);
  Coin(1, 5);
  At(2s);
  // 500 centavos at 0 s and 1000 at 2 s make a total of 1500.
  Coin(2, 10);
  Lines();
  At(7s);
  const size_t before = Batches().size();
  const int64_t seq = Ledger().LastOSeq;
  ASSERT_TRUE(engine_->FinishWindow(kIP));
  EXPECT_EQ(Lines(), Sent{"DISABLE"});

  auto added = BatchesSince(before);
  // Two batches: the sale, written while the engine holds its lock, then the credited status
  // written after the router authorized the client.
  ASSERT_EQ(added.size(), 2u);
  ledger::State st = Ledger();
  ASSERT_EQ(st.Txs.size(), 1u);
  const ledger::Tx& tx = st.Txs.begin()->second;
  const std::string sid = tx.Session;
  // Per the configured pricing, ₱5 buys 3600 s and ₱10 buys 9000 s.
  const int64_t seconds = 3600 + 9000;  // ₱5 and ₱10
  EXPECT_EQ(
      NoEid(added[0]),
      (ledger::Batch{
          {.T = ledger::kSessionStart, .At = Stamp(), .OSeq = seq + 1, .Mac = kMac, .Session = sid},
          {.T = ledger::kTx,
           .At = Stamp(),
           .OSeq = seq + 2,
           .ID = tx.ID,
           .Mac = kMac,
           .Kind = "coin_sale",
           .Key = "coinwin:" + id,
           .Amount = 1500,
           .Seconds = seconds,
           .PricingID = "default",
           .PricingVer = 1,
           .Session = sid},
          {.T = ledger::kSessionCredit,
           .At = Stamp(),
           .OSeq = seq + 3,
           .Seconds = seconds,
           .Session = sid,
           .Tx = tx.ID},
          {.T = ledger::kWindowClose,
           .At = Stamp(),
           .ID = id,
           .Status = "finalized",
           .Tx = tx.ID,
           .Reason = "customer_done"}}));
  // Comes after the sale's three sequenced records, which is why it carries the fourth.
  EXPECT_EQ(NoEid(added[1]), (ledger::Batch{{.T = ledger::kTxStatus,
                                             .At = Stamp(),
                                             .OSeq = seq + 4,
                                             .ID = tx.ID,
                                             .Status = "credited"}}));

  // The router receives the sold seconds and the configured download and upload speeds.
  auto auths = router_.Auths();
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0].mac, kMac);
  EXPECT_EQ(auths[0].seconds, seconds);
  EXPECT_EQ(auths[0].down_kbps, 5000);
  EXPECT_EQ(auths[0].up_kbps, 2000);
  EXPECT_EQ(tx.Status, "credited");
  EXPECT_EQ(st.Windows.at(id).Tx, tx.ID);
  EXPECT_EQ(engine_->SessionView(kMac)->RemainingSeconds, seconds);
  EXPECT_TRUE(engine_->SessionView(kMac)->RouterAuthorized);
}

TEST_F(CoinsTest, WindowAboveOneConversionIsSoldInParts) {
  // 20 pulses at 12500 centavos make a ₱2,500 coin; ten of them exceed what one conversion takes.
  ASSERT_TRUE(*engine_->ApplyConfig(
      ConfigJson(2, [](DeviceConfig& c) { c.Settings.CentavosPerPulse = 12500; })));
  std::string id = OpenWindowFor(kIP);
  // Ten coins at 1 s to 10 s each extend the window, so all stay within it.
  for (uint32_t seq = 1; seq <= 10; ++seq) {
    At(std::chrono::seconds(seq));
    Coin(seq, 20);
  }
  ASSERT_EQ(Ledger().Windows.at(id).Total, 2500000);
  ASSERT_TRUE(engine_->FinishWindow(kIP));

  PricingProfile pricing = engine_->Config().Pricing;
  // CreditForLocked splits the 2500000 total into parts of at most one conversion: 1000000,
  // 1000000 and 500000, and adds their seconds.
  int64_t want = *ComputeCredit(1000000, pricing) * 2 + *ComputeCredit(500000, pricing);
  ledger::State st = Ledger();
  EXPECT_EQ(st.Windows.at(id).Status, "finalized");
  ASSERT_EQ(st.Txs.size(), 1u);
  EXPECT_EQ(st.Txs.begin()->second.Amount, 2500000);
  EXPECT_EQ(st.Txs.begin()->second.Seconds, want);
  // No part failed, so the sale went through in one transaction.
  EXPECT_TRUE(Logged("window.finalize_failed").empty());
}

TEST_F(CoinsTest, SaleThatCannotBeWrittenIsRetriedByTickUntilItSucceeds) {
  std::string id = OpenWindowFor(kIP);
  Coin(1, 1);
  Lines();
  At(10s);
  // Every later write fails until Heal.
  files_.FailAlways(FileStep::kWrite);
  // FinishWindow answers Ok whether or not the sale could be written.
  EXPECT_TRUE(engine_->FinishWindow(kIP)) << "the customer is answered with success";
  EXPECT_EQ(Ledger().OpenWindow, id);
  // The window stays open and owned while the sale is unwritten, so no DISABLE goes out.
  EXPECT_EQ(engine_->Slot(kMac).State, "mine");
  EXPECT_EQ(Lines(), Sent{}) << "no DISABLE while the window is still open";
  EXPECT_EQ(Logged("window.finalize_failed").size(), 1u);

  // Ticks before 45 s leave the window alone; the ticks at 45, 46 and 47 s each try the sale and
  // log one failure.
  for (int s = 11; s <= 47; ++s) {  // the window's time is up at 45 s
    At(std::chrono::seconds(s));
    engine_->Tick();
  }
  EXPECT_EQ(Ledger().OpenWindow, id);
  EXPECT_EQ(Logged("window.finalize_failed").size(), 1u + 3u) << "once a second from 45 s";
  EXPECT_TRUE(router_.Auths().empty());

  files_.Heal();
  At(48s);
  // With writes working again, the next tick sells the window, disables the slot and authorizes
  // the client.
  engine_->Tick();
  ledger::State st = Ledger();
  EXPECT_EQ(st.OpenWindow, "");
  EXPECT_EQ(st.Windows.at(id).Status, "finalized");
  EXPECT_EQ(st.Txs.size(), 1u);
  EXPECT_EQ(Lines(), Sent{"DISABLE"});
  EXPECT_EQ(router_.Auths().size(), 1u);

  At(49s);
  // The window is already closed, so the tick attempts nothing more and the sale is not repeated.
  engine_->Tick();
  EXPECT_EQ(Logged("window.finalize_failed").size(), 4u);
  EXPECT_EQ(Ledger().Txs.size(), 1u) << "sold once";
}

}  // namespace
}  // namespace kavro::engine
