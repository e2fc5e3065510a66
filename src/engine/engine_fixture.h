#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/logger.h"
#include "engine/engine.h"
#include "ledger/journal.h"
#include "ledger/record.h"
#include "ledger/snapshot.h"
#include "ledger/state.h"
#include "tests/fake_engine_deps.h"
#include "tests/fake_file_ops.h"
#include "tests/temp_dir.h"

namespace kavro::engine {

using namespace std::chrono_literals;

// One data directory with the fakes an engine runs on: a hand-moved clock, a recording router
// and coin link, a file layer that fails on command and a logger whose lines the test reads.
// Engines are made through Open with the file layer a test chooses. The members are public so
// that tables of cases can set the scene through plain functions.
struct EngineWorld {
  static constexpr char kChip[] = "c0ffee01";
  static constexpr char kIP[] = "10.0.0.5";
  static constexpr char kMac[] = "aa:bb:cc:dd:ee:01";
  static constexpr char kIP2[] = "10.0.0.6";
  static constexpr char kMac2[] = "aa:bb:cc:dd:ee:02";

  EngineWorld()
      : log_(
            [this](std::string_view line) {
              std::lock_guard lock(log_mu_);
              log_lines_.emplace_back(line);
            },
            [this] { return clock_.Now(); }) {
    router_.macs = {{kIP, kMac}, {kIP2, kMac2}};
  }
  EngineWorld(const EngineWorld&) = delete;
  EngineWorld& operator=(const EngineWorld&) = delete;

  // An engine over this directory and these fakes that reads and writes through `files`: the
  // real file layer, or files_ to inject faults.
  Result<std::unique_ptr<Engine>> Open(FileOps& files) {
    return Engine::Open({.dir = dir_.path(),
                         .clock = &clock_,
                         .router = &router_,
                         .link = &link_,
                         .log = &log_,
                         .files = &files,
                         .seal_at = seal_at_,
                         .backlog_max = backlog_max_});
  }
  // Open that counts a failure against the test; null then.
  std::unique_ptr<Engine> MustOpen(FileOps& files) {
    auto e = Open(files);
    EXPECT_TRUE(e) << e.error().text();
    return e ? std::move(*e) : nullptr;
  }

  // ---- Ledger ----
  // Every batch in "journal.jsonl", read without disturbing an open engine.
  std::vector<ledger::Batch> Batches() {
    std::vector<ledger::Batch> out;
    std::string text = testing::ReadFileOrDie(dir_.File("journal.jsonl"));
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      EXPECT_NE(end, std::string::npos) << "torn journal line";
      if (end == std::string::npos) break;
      auto batch = ledger::DecodeBatch(std::string_view(text).substr(at, end - at));
      EXPECT_TRUE(batch) << batch.error().text();
      if (batch) out.push_back(std::move(*batch));
      at = end + 1;
    }
    return out;
  }
  // The batches written after the first `n`.
  std::vector<ledger::Batch> BatchesSince(size_t n) {
    std::vector<ledger::Batch> all = Batches();
    if (all.size() <= n) return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(n), all.end()};
  }
  // Every record in "journal.jsonl", in file order.
  std::vector<ledger::Record> JournalRecords() {
    std::vector<ledger::Record> out;
    for (ledger::Batch& b : Batches()) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  static ledger::State StateOf(Engine& e) {
    ledger::State copy;
    e.WithState([&](const ledger::State& s) { copy = s; });
    return copy;
  }
  // The state as the snapshot would hold it, for comparing whole states.
  static std::string StateText(Engine& e) {
    std::string text;
    e.WithState([&](const ledger::State& s) { text = ledger::EncodeState(s); });
    return text;
  }

  // ---- Files ----
  int64_t FileSize(const std::string& name) {
    return static_cast<int64_t>(std::filesystem::file_size(dir_.File(name)));
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(dir_.File(name)); }

  // ---- Log ----
  // The log lines of event `msg`.
  std::vector<std::string> Logged(std::string_view msg) {
    std::lock_guard lock(log_mu_);
    std::vector<std::string> out;
    const std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
    for (const std::string& line : log_lines_) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Every log line so far, one after the other.
  std::string Logs() {
    std::lock_guard lock(log_mu_);
    std::string out;
    for (const std::string& line : log_lines_) out += line;
    return out;
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  const SysTime start_ = clock_.Now();
  testing::FakeRouter router_;
  testing::FakeCoinLink link_;
  testing::FakeFileOps files_;
  // Given to every engine opened after they are set.
  int64_t seal_at_ = kSealAt;
  int64_t backlog_max_ = kBacklogMaxBytes;
  std::mutex log_mu_;  // guards log_lines_
  std::vector<std::string> log_lines_;
  Logger log_;
};

// An engine opened through the fault-injecting file layer before every test.
struct EngineTest : ::testing::Test, EngineWorld {
  void SetUp() override { OpenEngine(); }

  void OpenEngine() {
    engine_ = MustOpen(files_);
    ASSERT_TRUE(engine_);
  }
  void CloseEngine() {
    ASSERT_TRUE(engine_->Close());
    engine_.reset();
  }

  // The fake clock at `d` after the start of the test.
  void At(std::chrono::milliseconds d) { clock_.Set(start_ + d); }
  std::string Stamp() { return ISO(clock_.Now()); }

  // ---- Coin box ----
  void Heartbeat(bool slot_open = false) {
    engine_->OnDevice(kChip, {.Type = "HB", .SlotOpen = slot_open});
  }
  void Hello(uint32_t seq) {
    engine_->OnDevice(kChip, {.Type = "HELLO", .ChipID = kChip, .FwVersion = "1.4.2", .Seq = seq});
  }
  void Coin(uint32_t seq, uint32_t pulses = 1) {
    engine_->OnDevice(kChip, {.Type = "COIN", .Seq = seq, .Pulses = pulses});
  }
  // Lines sent to the coin box since the last call.
  std::vector<std::string> Lines() { return link_.Take(); }

  // Greets with a heartbeat, opens a window for `ip` and forgets the lines sent.
  std::string OpenWindowFor(const std::string& ip) {
    Heartbeat();
    OpenResult r = engine_->OpenWindow(ip);
    EXPECT_TRUE(r.OK) << r.Error;
    Lines();
    return r.WindowID;
  }

  ledger::State Ledger() { return StateOf(*engine_); }

  // ---- Sessions ----
  // A voucher grant of `seconds` for `mac` under `key`; the router accepts unless told otherwise.
  GrantResult Grant(const std::string& key, int64_t seconds, const std::string& mac = kMac) {
    Result<GrantResult> g = engine_->GrantCredit("voucher", key, mac, seconds, 0, "voucher");
    EXPECT_TRUE(g) << g.error().text();
    return g ? *g : GrantResult{};
  }
  // `r` with its event id checked (present exactly when it has an outbox number) and cleared, so
  // that whole records can be compared.
  static ledger::Record NoEid(ledger::Record r) {
    EXPECT_EQ(r.EventID.size(), r.OSeq > 0 ? 36u : 0u) << r.T;
    r.EventID.clear();
    return r;
  }
  static std::vector<ledger::Record> NoEid(std::vector<ledger::Record> batch) {
    for (ledger::Record& r : batch) r = NoEid(std::move(r));
    return batch;
  }

  // ---- Configuration ----
  // The default configuration with version `version`, changed by `edit`, as JSON.
  std::string ConfigJson(int64_t version,
                         const std::function<void(DeviceConfig&)>& edit = nullptr) {
    DeviceConfig cfg = DefaultConfig(clock_.Now());
    cfg.ConfigVersion = version;
    cfg.Issuer = "cloud";
    if (edit) edit(cfg);
    return EncodeConfig(cfg);
  }

  std::unique_ptr<Engine> engine_;  // a member of the derived fixture, so it goes before the fakes
};

}  // namespace kavro::engine
