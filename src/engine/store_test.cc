#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "core/pricing.h"
#include "engine/engine_fixture.h"
#include "ledger/journal.h"
#include "ledger/snapshot.h"

namespace kavro::engine {
namespace {

using testing::FakeFileOps;
using testing::FakeRouter;
using testing::FileStep;
using testing::ReadFileOrDie;
using testing::WriteFileOrDie;

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Engines that the tests open and close themselves, through the fault-injecting file layer.
class StoreTest : public ::testing::Test, public EngineWorld {
 protected:
  std::unique_ptr<Engine> OpenEngine() { return MustOpen(files_); }

  // Brings the coin reader online, opens a window for kMac and drops one coin per entry of
  // `pulses`. Returns the window id.
  std::string OpenWindowWithCoins(Engine& e, const std::vector<uint32_t>& pulses) {
    e.OnDevice(kChip, {.Type = "HELLO", .ChipID = kChip, .FwVersion = "1.4"});
    OpenResult opened = e.OpenWindow(kIP);
    EXPECT_TRUE(opened.OK) << opened.Error;
    for (uint32_t p : pulses) e.OnCoin(kChip, ++coin_seq_, p);
    return opened.WindowID;
  }
  // Lets `total` time pass in ticks of at most a minute (a tick charges at most one).
  void TickFor(Engine& e, std::chrono::milliseconds total) {
    while (total > 0ms) {
      auto step = std::min<std::chrono::milliseconds>(total, 60s);
      clock_.Advance(step);
      e.Tick();
      total -= step;
    }
  }

  uint32_t coin_seq_ = 0;
};

TEST_F(StoreTest, FreshDirectoryGetsTheDefaultConfigOnce) {
  {
    auto e = OpenEngine();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Config().ConfigVersion, 1);
    ASSERT_TRUE(e->Close());
  }
  auto batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 1u);
  const ledger::Record& r = batches[0][0];
  EXPECT_EQ(r.T, ledger::kConfig);
  EXPECT_EQ(r.OSeq, 1);
  EXPECT_EQ(r.EventID.size(), 36u);
  EXPECT_EQ(r.At, "2025-01-01T00:00:00.000Z");
  {
    auto e = OpenEngine();
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->Close());
  }
  EXPECT_EQ(Batches().size(), 1u) << "a second start writes no further config";
}

TEST_F(StoreTest, UndecodableStoredConfigIsReplacedByTheDefault) {
  {
    auto opened = ledger::Journal::Open(dir_.File("journal.jsonl"));
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->journal->Append({{.T = ledger::kConfig,
                                          .At = ISO(clock_.Now()),
                                          .EventID = UUID(),
                                          .OSeq = 1,
                                          .Version = 7,
                                          .Raw = R"({"configVersion":"seven"})"}}));
  }
  auto e = OpenEngine();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Config().ConfigVersion, 1);
  auto records = JournalRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].T, ledger::kConfig);
  EXPECT_EQ(records[1].OSeq, 2);
  EXPECT_EQ(records[1].Raw, EncodeConfig(e->Config()));
}

// A record type this build does not know (a newer build wrote it) is reported at replay, never
// passed over unseen; numbered, it stays queued for the cloud.
TEST_F(StoreTest, ReplayReportsARecordTypeItDoesNotKnow) {
  {
    auto opened = ledger::Journal::Open(dir_.File("journal.jsonl"));
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->journal->Append(
        {{.T = "voucher_sold", .At = ISO(clock_.Now()), .EventID = UUID(), .OSeq = 1}}));
  }
  auto e = OpenEngine();
  ASSERT_TRUE(e);
  std::vector<std::string> logged = Logged("ledger.unknown_record");
  ASSERT_EQ(logged.size(), 1u) << Logs();
  EXPECT_NE(logged[0].find(R"("t":"voucher_sold")"), std::string::npos) << logged[0];
  ASSERT_FALSE(StateOf(*e).Outbox.empty());
  EXPECT_EQ(StateOf(*e).Outbox.front().T, "voucher_sold");
}

TEST_F(StoreTest, OpenFailsWhenTheDefaultConfigCannotBeWritten) {
  files_.FailNext(FileStep::kSync);
  auto failed = Open(files_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(files_.fired());
  EXPECT_EQ(FileSize("journal.jsonl"), 0) << "the unflushed line is cut back";

  auto e = OpenEngine();
  ASSERT_TRUE(e);
  auto records = JournalRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].OSeq, 1);
}

TEST_F(StoreTest, NothingIsRecordedAfterClose) {
  auto e = OpenEngine();
  ASSERT_TRUE(e);
  e->OnDevice(kChip, {.Type = "HELLO", .ChipID = kChip, .FwVersion = "1.4"});
  ASSERT_TRUE(e->Close());
  link_.Take();
  e->OnCoin(kChip, 1, 5);
  EXPECT_FALSE(Contains(link_.Take(), "ACK 1"));
  auto grant = e->GrantCredit("voucher", "voucher:V1", kMac, 600, 0, "");
  ASSERT_FALSE(grant);
  EXPECT_EQ(grant.error().text(), "journal closed");
  EXPECT_EQ(JournalRecords().size(), 1u);
}

// The sale batch ends with "window_close" and a late coin's batch starts with "window_open":
// neither takes a number, and the outbox records around them count on without a gap.
TEST_F(StoreTest, OnlyOutboxRecordsAreNumbered) {
  auto e = OpenEngine();
  ASSERT_TRUE(e);
  OpenWindowWithCoins(*e, {5});
  ASSERT_TRUE(e->FinishWindow(kIP));
  clock_.Advance(5s);
  e->OnCoin(kChip, ++coin_seq_, 1);  // within the grace: a late window for the same client
  ASSERT_TRUE(e->Close());

  auto batches = Batches();
  int64_t expected = 0;
  std::set<std::string> eids;
  const ledger::Batch* sale = nullptr;
  const ledger::Batch* late = nullptr;
  for (const ledger::Batch& b : batches) {
    for (const ledger::Record& r : b) {
      bool outbox = r.T != ledger::kWindowOpen && r.T != ledger::kWindowClose &&
                    r.T != ledger::kAck && r.T != ledger::kCmd;
      if (outbox) {
        EXPECT_EQ(r.OSeq, ++expected) << r.T;
        EXPECT_EQ(r.EventID.size(), 36u);
        EXPECT_TRUE(eids.insert(r.EventID).second) << "event id given twice";
      } else {
        EXPECT_EQ(r.OSeq, 0) << r.T;
        EXPECT_EQ(r.EventID, "") << r.T;
      }
      EXPECT_EQ(r.At, b.front().At) << "one stamp per batch";
    }
    if (b.back().T == ledger::kWindowClose) sale = &b;
    if (b.front().T == ledger::kWindowOpen && b.size() == 2) late = &b;
  }
  ASSERT_NE(sale, nullptr);
  ASSERT_EQ(sale->size(), 4u);
  EXPECT_EQ((*sale)[0].T, ledger::kSessionStart);
  EXPECT_EQ((*sale)[1].T, ledger::kTx);
  EXPECT_EQ((*sale)[2].T, ledger::kSessionCredit);
  EXPECT_EQ((*sale)[1].OSeq, (*sale)[0].OSeq + 1);
  EXPECT_EQ((*sale)[2].OSeq, (*sale)[0].OSeq + 2);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ((*late)[1].T, ledger::kCoin);
  EXPECT_EQ((*late)[1].Window, (*late)[0].ID);
  EXPECT_GT((*late)[1].OSeq, 0);
}

// How a journal append can fail, and whether the journal manages to cut the failed bytes back
// at once.
struct AppendFault {
  const char* name;
  std::function<void(FakeFileOps&)> arm;
  bool cut_back_fails;
};

void PrintTo(const AppendFault& f, std::ostream* os) { *os << f.name; }

class FailedAppendTest : public StoreTest, public ::testing::WithParamInterface<AppendFault> {};

TEST_P(FailedAppendTest, ChangesNothingAndReusesNoNumberOnDisk) {
  auto e = OpenEngine();
  ASSERT_TRUE(e);
  OpenWindowWithCoins(*e, {1});
  link_.Take();
  const std::string before = StateText(*e);
  const int64_t last_oseq = StateOf(*e).LastOSeq;

  GetParam().arm(files_);
  if (GetParam().cut_back_fails) files_.FailAlways(FileStep::kTruncate);
  e->OnCoin(kChip, 2, 5);
  EXPECT_TRUE(files_.fired());
  EXPECT_FALSE(Contains(link_.Take(), "ACK 2")) << "a coin that is not on storage is not ACKed";
  EXPECT_EQ(StateText(*e), before);
  EXPECT_EQ(StateOf(*e).LastOSeq, last_oseq);
  EXPECT_NE(Logs().find("\"msg\":\"coin.persist_failed\""), std::string::npos);

  if (GetParam().cut_back_fails) {
    // The failed bytes are still in the file: no later batch may land behind them with the
    // same numbers, so every write fails until the cut succeeds.
    e->OnCoin(kChip, 2, 5);
    EXPECT_FALSE(Contains(link_.Take(), "ACK 2"));
    EXPECT_EQ(StateText(*e), before);
    files_.Heal();
  } else {
    EXPECT_EQ(FileSize("journal.jsonl"), e->JournalSize()) << "the failed bytes were cut back";
  }

  e->OnCoin(kChip, 2, 5);  // the coin box sends the coin again
  EXPECT_TRUE(Contains(link_.Take(), "ACK 2"));
  const int64_t final_oseq = StateOf(*e).LastOSeq;
  EXPECT_EQ(final_oseq, last_oseq + 1);
  ASSERT_TRUE(e->Close());
  e.reset();

  auto reopened = OpenEngine();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(StateOf(*reopened).LastOSeq, final_oseq);
  int64_t expected = 0;
  int coin2 = 0;
  for (const ledger::Record& r : JournalRecords()) {
    if (r.OSeq != 0) {
      EXPECT_EQ(r.OSeq, ++expected) << "numbers on storage are 1, 2, 3 ...";
    }
    if (r.T == ledger::kCoin && r.SrcSeq == 2) ++coin2;
  }
  EXPECT_EQ(expected, final_oseq);
  EXPECT_EQ(coin2, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedAppendTest,
    ::testing::Values(
        AppendFault{"write", [](FakeFileOps& f) { f.FailNext(FileStep::kWrite); }, false},
        AppendFault{"torn_write", [](FakeFileOps& f) { f.TearNextWrite(); }, false},
        AppendFault{"flush", [](FakeFileOps& f) { f.FailNext(FileStep::kSync); }, false},
        AppendFault{"flush_and_cut", [](FakeFileOps& f) { f.FailNext(FileStep::kSync); }, true},
        AppendFault{"torn_and_cut", [](FakeFileOps& f) { f.TearNextWrite(); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, ForcedCompactionKeepsTheStateAcrossARestart) {
  auto e = OpenEngine();
  ASSERT_TRUE(e);
  auto grant = e->GrantCredit("voucher", "voucher:V1", "aa:bb:cc:00:00:09", 600, 0, "");
  ASSERT_TRUE(grant);
  OpenWindowWithCoins(*e, {5});
  ASSERT_TRUE(e->FinishWindow(kIP));
  OpenWindowWithCoins(*e, {1, 10});  // still open at the compaction
  TickFor(*e, 30s);
  ASSERT_TRUE(e->Ack({1, 2}));

  ASSERT_TRUE(e->Compact(true));
  EXPECT_EQ(e->JournalSize(), 0);
  EXPECT_EQ(FileSize("journal.jsonl"), 0);
  auto snap = ledger::DecodeState(ReadFileOrDie(dir_.File("snapshot.json")));
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(snap->Sessions.at(grant->SessionID).ConsumedMs, 30000)
      << "the snapshot carries the time used so far";
  const std::string before = StateText(*e);
  EXPECT_EQ(ledger::EncodeState(*snap), before);
  ASSERT_TRUE(e->Close());
  e.reset();

  auto reopened = OpenEngine();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(StateText(*reopened), before);
  EXPECT_EQ(reopened->JournalSize(), 0) << "nothing written at the restart";
  EXPECT_EQ(reopened->LastTx(kMac)->AmountCentavos, 500) << "the index is rebuilt";
}

// Writes a journal of exactly `bytes` bytes: the default configuration, then command records
// padded to fill the rest.
void WriteJournalOfSize(const std::string& path, int64_t bytes, SysTime now) {
  auto opened = ledger::Journal::Open(path);
  ASSERT_TRUE(opened);
  ledger::Journal& j = *opened->journal;
  DeviceConfig def = DefaultConfig(now);
  ASSERT_TRUE(j.Append({{.T = ledger::kConfig,
                         .At = ISO(now),
                         .EventID = UUID(),
                         .OSeq = 1,
                         .Version = def.ConfigVersion,
                         .Raw = EncodeConfig(def)}}));
  auto filler = [&](int i, size_t pad) {
    return ledger::Record{.T = ledger::kCmd,
                          .At = ISO(now),
                          .ID = "cmd-" + std::to_string(i),
                          .Status = "applied",
                          .Raw = "\"" + std::string(pad, 'x') + "\""};
  };
  const int64_t base = static_cast<int64_t>(ledger::EncodeBatch({filler(100000, 0)}).size()) + 1;
  for (int i = 100000;; ++i) {
    int64_t left = bytes - j.Size();
    ASSERT_GE(left, base);
    size_t pad = static_cast<size_t>(left >= 2 * base + 4000 ? 4000 : left - base);
    ASSERT_TRUE(j.Append({filler(i, pad)}));
    if (j.Size() == bytes) break;
  }
  ASSERT_TRUE(j.Close());
}

TEST_F(StoreTest, CompactionWaitsForAJournalOfItsThreshold) {
  WriteJournalOfSize(dir_.File("journal.jsonl"), kCompactAt - 1, clock_.Now());
  {
    auto e = OpenEngine();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->JournalSize(), kCompactAt - 1) << "the stored configuration is used";
    ASSERT_TRUE(e->Compact(false));
    EXPECT_FALSE(Exists("snapshot.json"));
    EXPECT_EQ(FileSize("journal.jsonl"), kCompactAt - 1);
    ASSERT_TRUE(e->Close());
  }
  std::filesystem::remove(dir_.File("journal.jsonl"));

  WriteJournalOfSize(dir_.File("journal.jsonl"), kCompactAt, clock_.Now());
  auto e = OpenEngine();
  ASSERT_TRUE(e);
  ASSERT_EQ(e->JournalSize(), kCompactAt);
  const std::string before = StateText(*e);
  ASSERT_TRUE(e->Compact(false));
  EXPECT_TRUE(Exists("snapshot.json"));
  EXPECT_EQ(FileSize("journal.jsonl"), 0);
  ASSERT_TRUE(e->Close());
  e.reset();
  auto reopened = OpenEngine();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(StateText(*reopened), before);
}

// A daemon restarted more often than the hourly compaction runs still compacts: at start, once
// the journal has reached 512 KiB, with the consumption of the running sessions.
TEST_F(StoreTest, RecoverCompactsAJournalOf512KiB) {
  for (int64_t bytes : {kCompactAt - 1, kCompactAt}) {
    SCOPED_TRACE(bytes);
    std::filesystem::remove(dir_.File("snapshot.json"));
    WriteJournalOfSize(dir_.File("journal.jsonl"), bytes, clock_.Now());
    auto e = OpenEngine();
    ASSERT_TRUE(e);
    const std::string before = StateText(*e);
    e->Recover();
    EXPECT_EQ(Exists("snapshot.json"), bytes >= kCompactAt);
    EXPECT_EQ(FileSize("journal.jsonl"), bytes >= kCompactAt ? 0 : bytes);
    ASSERT_TRUE(e->Close());
    e.reset();
    auto reopened = OpenEngine();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(StateText(*reopened), before);
    ASSERT_TRUE(reopened->Close());
    std::filesystem::remove(dir_.File("journal.jsonl"));
  }
}

TEST_F(StoreTest, CompactionThatFailsDuringRecoverIsLoggedAndKeepsTheJournal) {
  WriteJournalOfSize(dir_.File("journal.jsonl"), kCompactAt, clock_.Now());
  auto e = OpenEngine();
  ASSERT_TRUE(e);
  files_.FailNext(FileStep::kRename);
  e->Recover();
  EXPECT_TRUE(files_.fired());
  EXPECT_NE(Logs().find(R"("level":"ERROR","msg":"compact_failed","err":"rename )"),
            std::string::npos)
      << Logs();
  EXPECT_FALSE(Exists("snapshot.json"));
  EXPECT_EQ(FileSize("journal.jsonl"), kCompactAt);
}

// The flash is full as far as the storage guard is told. The guard keeps the last room for a
// compaction: a window is refused while a compaction still fits, a compaction that would not fit
// never starts, a copy left by one that was cut short is removed at the next start, and sales
// resume by themselves once room is back.
TEST_F(StoreTest, AFullFlashCostsNothing) {
  int64_t free = int64_t{1} << 30;
  auto e = OpenEngine();
  ASSERT_TRUE(e);
  e->SetStorageOK([&free](int64_t need) { return free >= need; });
  OpenWindowWithCoins(*e, {5});
  ASSERT_TRUE(e->FinishWindow(kIP));
  ASSERT_TRUE(e->Compact(true));
  const int64_t snapshot = FileSize("snapshot.json");
  OpenWindowWithCoins(*e, {1});
  ASSERT_TRUE(e->FinishWindow(kIP));
  const int64_t journal = FileSize("journal.jsonl");
  ASSERT_GT(journal, 0);
  EXPECT_EQ(e->RoomForWindow(), snapshot + 2 * journal + kWindowHeadroom);

  // Room to compact, but not for a window on top of it.
  free = e->RoomForWindow() - 1;
  EXPECT_EQ(e->OpenWindow(kIP).Error, kStorageFull);
  const std::string before = StateText(*e);

  // Not even room for the snapshot: the compaction does not start, and loses nothing.
  free = snapshot / 2;
  Status compacted = e->Compact(true);
  ASSERT_FALSE(compacted);
  EXPECT_NE(compacted.error().text().find("no room to compact"), std::string::npos);
  EXPECT_FALSE(Exists("snapshot.json.tmp"));
  EXPECT_EQ(FileSize("journal.jsonl"), journal) << "the journal keeps every record";
  EXPECT_EQ(FileSize("snapshot.json"), snapshot);

  // Room is back: sales resume and the journal is folded into the snapshot.
  free = e->RoomForWindow();
  OpenResult opened = e->OpenWindow(kIP);
  EXPECT_TRUE(opened.OK) << opened.Error;
  link_.Take();
  e->OnCoin(kChip, ++coin_seq_, 5);
  std::vector<std::string> sent = link_.Take();
  EXPECT_TRUE(Contains(sent, "ACK " + std::to_string(coin_seq_))) << "the coin was taken";
  ASSERT_TRUE(e->FinishWindow(kIP));
  ASSERT_TRUE(e->Compact(true));
  EXPECT_EQ(FileSize("journal.jsonl"), 0);
  const std::string after = StateText(*e);
  EXPECT_NE(after, before);
  ASSERT_TRUE(e->Close());
  e.reset();

  // A power loss in the middle of a compaction left its copy; the next start removes it.
  WriteFileOrDie(dir_.File("snapshot.json.tmp"), std::string(4096, '{'));
  auto reopened = OpenEngine();
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(Exists("snapshot.json.tmp"));
  EXPECT_EQ(StateText(*reopened), after);
}

// Consumption at restart: the larger of what the ledger stored (here by a compaction) and what
// the last usage checkpoint wrote; a usage file that is missing or broken counts as empty.
struct UsageCase {
  const char* name;
  std::chrono::seconds stored;
  std::optional<std::string> usage;  // "usage.json" at restart (SID stands for the session id)
  int64_t resumed_seconds;
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class UsageTest : public StoreTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageTest, ResumesWithTheLargerConsumption) {
  const UsageCase& c = GetParam();
  std::string sid;
  {
    auto e = OpenEngine();
    ASSERT_TRUE(e);
    auto grant = e->GrantCredit("voucher", "voucher:V1", kMac, 600, 0, "");
    ASSERT_TRUE(grant);
    sid = grant->SessionID;
    TickFor(*e, c.stored);
    ASSERT_TRUE(e->Compact(true));
    ASSERT_TRUE(e->Close());
  }
  std::filesystem::remove(dir_.File("usage.json"));
  if (c.usage) {
    std::string text = *c.usage;
    if (size_t at = text.find("SID"); at != std::string::npos) text.replace(at, 3, sid);
    WriteFileOrDie(dir_.File("usage.json"), text);
  }
  const size_t auths_before = router_.Auths().size();

  auto e = OpenEngine();
  ASSERT_TRUE(e);
  e->Recover();
  auto view = e->SessionView(kMac);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->ConsumedSeconds, c.resumed_seconds);
  EXPECT_TRUE(view->RouterAuthorized);
  auto auths = router_.Auths();
  ASSERT_EQ(auths.size(), auths_before + 1);
  EXPECT_EQ(auths.back().mac, kMac);
  EXPECT_EQ(auths.back().seconds, 600 - c.resumed_seconds) << "authorised for what is left";
}

INSTANTIATE_TEST_SUITE_P(Cases, UsageTest,
                         ::testing::Values(UsageCase{"usage_newer", 30s, R"({"SID":95000})", 95},
                                           UsageCase{"ledger_newer", 120s, R"({"SID":95000})", 120},
                                           UsageCase{"usage_broken", 30s, R"({"SID":95)", 30},
                                           UsageCase{"usage_not_an_object", 30s, "[95000]", 30},
                                           UsageCase{"usage_missing", 30s, std::nullopt, 30},
                                           UsageCase{"other_session_only", 30s, R"({"x":95000})",
                                                     30}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, CheckpointWritesOnlyWhenTimeWasCharged) {
  auto e = OpenEngine();
  ASSERT_TRUE(e);
  auto grant = e->GrantCredit("voucher", "voucher:V1", kMac, 600, 0, "");
  ASSERT_TRUE(grant);
  e->Checkpoint();
  EXPECT_FALSE(Exists("usage.json")) << "nothing consumed yet";

  TickFor(*e, 10s);
  e->Checkpoint();
  EXPECT_EQ(ReadFileOrDie(dir_.File("usage.json")), R"({")" + grant->SessionID + R"(":10000})");

  WriteFileOrDie(dir_.File("usage.json"), "left alone");
  e->Checkpoint();
  EXPECT_EQ(ReadFileOrDie(dir_.File("usage.json")), "left alone") << "nothing changed since";
  e->Tick();  // no time has passed, so nothing was charged
  e->Checkpoint();
  EXPECT_EQ(ReadFileOrDie(dir_.File("usage.json")), "left alone") << "a tick that charged nothing";

  TickFor(*e, 5s);
  e->Checkpoint();
  EXPECT_EQ(ReadFileOrDie(dir_.File("usage.json")), R"({")" + grant->SessionID + R"(":15000})");
}

TEST_F(StoreTest, FailedCheckpointIsLoggedAndRetriedAfterTheNextCharge) {
  auto e = OpenEngine();
  ASSERT_TRUE(e);
  auto grant = e->GrantCredit("voucher", "voucher:V1", kMac, 600, 0, "");
  ASSERT_TRUE(grant);
  TickFor(*e, 10s);
  files_.FailNext(FileStep::kRename);
  e->Checkpoint();
  EXPECT_TRUE(files_.fired());
  EXPECT_FALSE(Exists("usage.json"));
  EXPECT_NE(Logs().find(R"("level":"ERROR","msg":"usage.checkpoint_failed","err":"rename )"),
            std::string::npos)
      << Logs();

  TickFor(*e, 1s);
  e->Checkpoint();
  EXPECT_EQ(ReadFileOrDie(dir_.File("usage.json")), R"({")" + grant->SessionID + R"(":11000})");
}

// A window left open by the last run is settled by Recover: sold when it holds money, cancelled
// when empty; either way the slot is disabled.
class RecoverWindowTest : public StoreTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RecoverWindowTest, SettlesTheWindowLeftOpen) {
  const bool with_money = GetParam();
  std::string window;
  {
    auto e = OpenEngine();
    ASSERT_TRUE(e);
    window =
        OpenWindowWithCoins(*e, with_money ? std::vector<uint32_t>{5} : std::vector<uint32_t>{});
    ASSERT_TRUE(e->Close());
  }
  link_.Take();
  auto e = OpenEngine();
  ASSERT_TRUE(e);
  e->Recover();
  EXPECT_TRUE(Contains(link_.Take(), "DISABLE"));

  ledger::State st = StateOf(*e);
  EXPECT_EQ(st.OpenWindow, "");
  const ledger::Window& w = st.Windows.at(window);
  std::vector<ledger::Record> closes;
  for (const ledger::Record& r : JournalRecords()) {
    if (r.T == ledger::kWindowClose && r.ID == window) closes.push_back(r);
  }
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].Reason, "recovered_after_restart");
  if (!with_money) {
    EXPECT_EQ(w.Status, "cancelled");
    EXPECT_EQ(closes[0].Status, "cancelled");
    EXPECT_TRUE(st.Txs.empty());
    EXPECT_TRUE(router_.Auths().empty());
    return;
  }
  EXPECT_EQ(w.Status, "finalized");
  EXPECT_EQ(closes[0].Status, "finalized");
  ASSERT_EQ(st.Txs.size(), 1u);
  const ledger::Tx& tx = st.Txs.begin()->second;
  EXPECT_EQ(w.Tx, tx.ID);
  EXPECT_EQ(closes[0].Tx, tx.ID);
  EXPECT_EQ(tx.Amount, 500);
  EXPECT_EQ(tx.Key, "coinwin:" + window);
  EXPECT_EQ(tx.Status, "credited");
  int64_t seconds = *ComputeCredit(500, e->Config().Pricing);
  EXPECT_EQ(tx.Seconds, seconds);
  // The sale authorises the client, and the rebuilt accounting asks once more with the same time.
  ASSERT_FALSE(router_.Auths().empty());
  for (const FakeRouter::AuthCall& call : router_.Auths()) {
    EXPECT_EQ(call.mac, kMac);
    EXPECT_EQ(call.seconds, seconds);
  }
}

INSTANTIATE_TEST_SUITE_P(Money, RecoverWindowTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "sold" : "empty"; });

// The sale of the window left open cannot be written during Recover: the window stays the open
// one, so no other customer's window replaces it, and the next tick sells it.
TEST_F(StoreTest, RecoverKeepsAWindowItCouldNotSettleAndTickRetriesIt) {
  std::string window;
  {
    auto e = OpenEngine();
    ASSERT_TRUE(e);
    window = OpenWindowWithCoins(*e, {5});
    ASSERT_TRUE(e->Close());
  }
  router_.macs["10.0.0.6"] = "aa:bb:cc:00:00:06";
  auto e = OpenEngine();
  ASSERT_TRUE(e);
  files_.FailNext(FileStep::kWrite);
  e->Recover();
  ASSERT_TRUE(files_.fired());
  EXPECT_NE(Logs().find("\"msg\":\"window.finalize_failed\""), std::string::npos);
  EXPECT_EQ(StateOf(*e).Windows.at(window).Status, "open");

  e->OnDevice(kChip, {.Type = "HELLO", .ChipID = kChip, .FwVersion = "1.4"});
  OpenResult other = e->OpenWindow("10.0.0.6");
  EXPECT_FALSE(other.OK);
  EXPECT_EQ(other.Error, "busy");
  link_.Take();

  clock_.Advance(1s);
  e->Tick();
  ledger::State st = StateOf(*e);
  EXPECT_EQ(st.OpenWindow, "");
  EXPECT_EQ(st.Windows.at(window).Status, "finalized");
  ASSERT_EQ(st.Txs.size(), 1u);
  EXPECT_EQ(st.Txs.begin()->second.Amount, 500);
  EXPECT_EQ(st.Txs.begin()->second.Mac, kMac);
  EXPECT_TRUE(Contains(link_.Take(), "DISABLE"));
  EXPECT_TRUE(e->OpenWindow("10.0.0.6").OK) << "the slot is free again";
}

TEST_F(StoreTest, RecoverAuthorisesActiveSessionsForTheirRemainingTime) {
  {
    auto e = OpenEngine();
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->GrantCredit("voucher", "voucher:A", "aa:bb:cc:00:00:0a", 600, 0, ""));
    ASSERT_TRUE(e->GrantCredit("voucher", "voucher:B", "aa:bb:cc:00:00:0b", 1200, 0, ""));
    auto ended = e->GrantCredit("voucher", "voucher:C", "aa:bb:cc:00:00:0c", 900, 0, "");
    ASSERT_TRUE(ended);
    TickFor(*e, 100s);
    e->End(ended->SessionID, "admin_disconnect");
    ASSERT_TRUE(e->Close());
  }
  const size_t auths_before = router_.Auths().size();
  auto e = OpenEngine();
  ASSERT_TRUE(e);
  e->Recover();
  auto auths = router_.Auths();
  ASSERT_EQ(auths.size(), auths_before + 2) << "the ended session stays off";
  std::map<std::string, int64_t> seconds;
  for (size_t i = auths_before; i < auths.size(); ++i) seconds[auths[i].mac] = auths[i].seconds;
  EXPECT_EQ(seconds, (std::map<std::string, int64_t>{{"aa:bb:cc:00:00:0a", 500},
                                                     {"aa:bb:cc:00:00:0b", 1100}}));
  EXPECT_EQ(e->ActiveCount(), 2);
}

// A snapshot that exists but does not decode stops the start; nothing is written, so the next
// start (after the owner has looked at it) sees the same files.
TEST_F(StoreTest, UndecodableSnapshotStopsOpen) {
  for (const char* text : {"", "{\"coins\":{", "{\"coins\":[]}", "null", "\xff\xfe"}) {
    SCOPED_TRACE(text);
    WriteFileOrDie(dir_.File("snapshot.json"), text);
    auto e = Open(files_);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text().rfind("snapshot unreadable: ", 0), 0u) << e.error().text();
    EXPECT_FALSE(Exists("journal.jsonl")) << "nothing written";
    EXPECT_EQ(ReadFileOrDie(dir_.File("snapshot.json")), text);
  }
}

TEST_F(StoreTest, UnreadableSnapshotStopsOpen) {
  {
    auto e = OpenEngine();
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->Compact(true));
    ASSERT_TRUE(e->Close());
  }
  const std::string snapshot = ReadFileOrDie(dir_.File("snapshot.json"));
  for (FileStep step : {FileStep::kOpen, FileStep::kRead}) {
    files_.FailNext(step, EACCES);
    auto e = Open(files_);
    ASSERT_FALSE(e);
    EXPECT_TRUE(files_.fired());
    EXPECT_EQ(e.error().text().rfind("snapshot unreadable: ", 0), 0u) << e.error().text();
    EXPECT_EQ(FileSize("journal.jsonl"), 0);
    EXPECT_EQ(ReadFileOrDie(dir_.File("snapshot.json")), snapshot);
  }

  std::filesystem::remove(dir_.File("snapshot.json"));
  std::filesystem::remove(dir_.File("journal.jsonl"));
  std::filesystem::create_directory(dir_.File("snapshot.json"));
  auto e = Open(files_);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text().rfind("snapshot unreadable: ", 0), 0u) << e.error().text();
  EXPECT_FALSE(Exists("journal.jsonl"));
}

// A compaction wrote its snapshot but could not empty the journal, and a line of the head it
// covers was damaged afterwards: the lines before the damage are in the snapshot already, and
// nothing of them counts twice.
TEST_F(StoreTest, DamageInsideACoveredHeadAppliesNothingTwice) {
  std::string before;
  {
    auto e = OpenEngine();
    ASSERT_TRUE(e);
    OpenWindowWithCoins(*e, {5, 1});
    ASSERT_TRUE(e->FinishWindow(kIP));
    files_.FailNext(FileStep::kTruncate);
    ASSERT_FALSE(e->Compact(true));
    ASSERT_TRUE(files_.fired());
    before = StateText(*e);
    ASSERT_TRUE(e->Close());
  }
  // Lines: config, window_open, coin, coin, sale, tx_status. The second coin's line is damaged.
  std::string text = ReadFileOrDie(dir_.File("journal.jsonl"));
  size_t at = 0;
  for (int i = 0; i < 3; ++i) at = text.find('\n', at) + 1;
  text.replace(at, 2, "xx");
  WriteFileOrDie(dir_.File("journal.jsonl"), text);

  auto e = OpenEngine();
  ASSERT_TRUE(e);
  EXPECT_EQ(StateText(*e), before);
  EXPECT_EQ(StateOf(*e).Days.begin()->second.Coins, 2);
  EXPECT_FALSE(Logged("ledger.compaction_resumed").empty());
  EXPECT_EQ(e->JournalSize(), 0);
}

TEST_F(StoreTest, DamagedMiddleLineIsSavedAndLogged) {
  {
    auto e = OpenEngine();
    ASSERT_TRUE(e);
    OpenWindowWithCoins(*e, {1, 5});
    ASSERT_TRUE(e->Close());
  }
  // Lines: config, window_open, coin, coin. The window's line is broken; the good lines after it
  // are cut too, since a coin replayed without its window would count for nobody.
  std::string text = ReadFileOrDie(dir_.File("journal.jsonl"));
  size_t first = text.find('\n') + 1;
  size_t second = text.find('\n', first) + 1;
  text.replace(first, second - first - 1, "[{\"t\":\"window_open\",\"at\":");
  WriteFileOrDie(dir_.File("journal.jsonl"), text);
  const std::string tail = text.substr(first);

  auto e = OpenEngine();
  ASSERT_TRUE(e);
  EXPECT_EQ(FileSize("journal.jsonl"), static_cast<int64_t>(first));
  std::vector<std::string> side;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    std::string name = entry.path().filename();
    if (name.rfind("journal.jsonl.cut-", 0) == 0) side.push_back(entry.path());
  }
  ASSERT_EQ(side.size(), 1u);
  EXPECT_EQ(ReadFileOrDie(side[0]), tail) << "the cut bytes are kept";
  std::string expect = R"("level":"ERROR","msg":"ledger.journal_damaged","path":")" +
                       dir_.File("journal.jsonl") + R"(","offset":)" + std::to_string(first) +
                       R"(,"bytes":)" + std::to_string(tail.size()) + R"(,"saved":")" + side[0];
  EXPECT_NE(Logs().find(expect), std::string::npos) << Logs();
  ledger::State st = StateOf(*e);
  EXPECT_TRUE(st.Windows.empty());
  EXPECT_TRUE(st.Coins.empty());
}

}  // namespace
}  // namespace kavro::engine
