#pragma once

#include <gtest/gtest.h>

#include <chrono>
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
#include "ledger/state.h"
#include "tests/fake_engine_deps.h"
#include "tests/fake_file_ops.h"
#include "tests/temp_dir.h"

namespace kavro::engine {

using namespace std::chrono_literals;

// An engine over a fresh data directory with a hand-moved clock, a recording router and coin
// link, a file layer that fails on command and a logger whose lines the test reads. The members
// are public so that tables of cases can set the scene through plain functions.
struct EngineTest : ::testing::Test {
  static constexpr char kChip[] = "c0ffee01";
  static constexpr char kIP[] = "10.0.0.5";
  static constexpr char kMac[] = "aa:bb:cc:dd:ee:01";
  static constexpr char kIP2[] = "10.0.0.6";
  static constexpr char kMac2[] = "aa:bb:cc:dd:ee:02";

  EngineTest()
      : log_(
            [this](std::string_view line) {
              std::lock_guard lock(log_mu_);
              log_lines_.emplace_back(line);
            },
            [this] { return clock_.Now(); }) {
    router_.macs = {{kIP, kMac}, {kIP2, kMac2}};
  }

  void SetUp() override { OpenEngine(); }

  void OpenEngine() {
    auto e = Engine::Open({.dir = dir_.path(),
                           .clock = &clock_,
                           .router = &router_,
                           .link = &link_,
                           .log = &log_,
                           .files = &files_});
    ASSERT_TRUE(e) << e.error().text();
    engine_ = std::move(*e);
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

  // ---- Ledger ----
  // Every batch in "journal.jsonl", read without disturbing the open engine.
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
  ledger::State Ledger() {
    ledger::State copy;
    engine_->WithState([&](const ledger::State& s) { copy = s; });
    return copy;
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
                         const std::function<void(core::DeviceConfig&)>& edit = nullptr) {
    core::DeviceConfig cfg = core::DefaultConfig(clock_.Now());
    cfg.ConfigVersion = version;
    cfg.Issuer = "cloud";
    if (edit) edit(cfg);
    return core::EncodeConfig(cfg);
  }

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

  testing::TempDir dir_;
  testing::FakeClock clock_;
  const SysTime start_ = clock_.Now();
  testing::FakeRouter router_;
  testing::FakeCoinLink link_;
  testing::FakeFileOps files_;
  std::mutex log_mu_;  // guards log_lines_
  std::vector<std::string> log_lines_;
  Logger log_;
  std::unique_ptr<Engine> engine_;  // last, so it goes before the fakes it uses
};

}  // namespace kavro::engine
