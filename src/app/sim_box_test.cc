#include "app/sim_box.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/link_proxy.h"
#include "core/logger.h"
#include "engine/engine.h"
#include "ledger/state.h"
#include "tests/fake_engine_deps.h"
#include "tests/temp_dir.h"

namespace kavro::app {
namespace {

constexpr char kIP[] = "10.0.0.5";
constexpr char kMac[] = "aa:bb:cc:dd:ee:05";

// A real engine whose coin link is the simulated box, wired as the daemon wires them: the engine
// is opened over a proxy whose target becomes the box.
class SimBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.macs = {{kIP, kMac}};
    auto e = engine::Engine::Open({.dir = dir_.path(),
                                   .clock = &clock_,
                                   .router = &router_,
                                   .link = &proxy_,
                                   .log = &Logger::Discard(),
                                   .simulated = true});
    ASSERT_TRUE(e) << e.error().text();
    engine_ = std::move(*e);
    box_ = std::make_unique<SimBox>(*engine_);
    proxy_.SetTarget(box_.get());
    engine_->Recover();
    engine_->OnDevice(kSimChip, {.Type = "HELLO", .ChipID = kSimChip, .FwVersion = kSimFirmware});
  }

  // The recorded coins as "<seq>/<pulses>/<window set>/<simulated>", in key order.
  std::vector<std::string> Coins() {
    std::vector<std::string> out;
    engine_->WithState([&](const ledger::State& st) {
      for (const auto& [key, c] : st.Coins) {
        EXPECT_EQ(c.Chip, kSimChip);
        out.push_back(std::to_string(c.SrcSeq) + "/" + std::to_string(c.Pulses) + "/" +
                      (c.Window.empty() ? "-" : "w") + "/" + (c.Simulated ? "sim" : "real"));
      }
    });
    return out;
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  testing::FakeRouter router_;
  LinkProxy proxy_;
  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<SimBox> box_;
};

TEST_F(SimBoxTest, RefusesCoinsUntilEnabled) {
  EXPECT_FALSE(box_->InsertCoin(5));
  EXPECT_TRUE(Coins().empty());
}

TEST_F(SimBoxTest, CoinsOfAWindowAreNumberedFromOneAndStopAtDisable) {
  // The engine enables the box when the window opens and keeps it enabled after each coin.
  ASSERT_TRUE(engine_->OpenWindow(kIP).OK);
  EXPECT_TRUE(box_->InsertCoin(1));
  EXPECT_TRUE(box_->InsertCoin(5));
  EXPECT_TRUE(box_->InsertCoin(10));
  EXPECT_EQ(Coins(), (std::vector<std::string>{"1/1/w/sim", "2/5/w/sim", "3/10/w/sim"}));

  ASSERT_TRUE(engine_->FinishWindow(kIP));
  EXPECT_FALSE(box_->InsertCoin(1));
  EXPECT_EQ(Coins().size(), 3u);
}

TEST_F(SimBoxTest, EnableWithAnySecondsOpensTheSlot) {
  for (const char* line : {"ENABLE 0", "ENABLE 45", "ENABLE x"}) {
    box_->Send({"DISABLE"});
    box_->Send({line});
    EXPECT_TRUE(box_->InsertCoin(1)) << line;
  }
}

TEST_F(SimBoxTest, OtherLinesLeaveTheSlotAsItIs) {
  for (const char* line : {"ENABLE", "enable 45", "DISABLE 5", "ACK 1", "SEQ x", ""}) {
    box_->Send({"DISABLE"});
    box_->Send({line});
    EXPECT_FALSE(box_->InsertCoin(1)) << "closed slot opened by '" << line << "'";
    box_->Send({"ENABLE 45"});
    box_->Send({line});
    EXPECT_TRUE(box_->InsertCoin(1)) << "open slot closed by '" << line << "'";
  }
}

TEST_F(SimBoxTest, SeqOnlyRaisesTheCounter) {
  box_->Send({"ENABLE 45"});
  box_->Send({"SEQ 40"});
  ASSERT_TRUE(box_->InsertCoin(1));
  box_->Send({"SEQ 12"});
  box_->Send({"SEQ 041"});  // not a number the box reads
  box_->Send({"SEQ 99999999999"});
  ASSERT_TRUE(box_->InsertCoin(1));
  EXPECT_EQ(Coins(), (std::vector<std::string>{"41/1/-/sim", "42/1/-/sim"}));
}

TEST_F(SimBoxTest, EngineRaisesTheCounterPastCoinsOfAnEarlierRun) {
  box_->Send({"ENABLE 45"});
  ASSERT_TRUE(box_->InsertCoin(1));
  ASSERT_TRUE(box_->InsertCoin(1));
  // A restarted daemon has a fresh box counting from 0; the engine, knowing coin 2, answers the
  // greeting with "SEQ 2", so the next coin is 3 and not a repeat of an old number.
  box_ = std::make_unique<SimBox>(*engine_);
  proxy_.SetTarget(box_.get());
  engine_->OnDevice(kSimChip, {.Type = "HELLO", .ChipID = kSimChip, .FwVersion = kSimFirmware});
  box_->Send({"ENABLE 45"});
  ASSERT_TRUE(box_->InsertCoin(20));
  EXPECT_EQ(Coins(), (std::vector<std::string>{"1/1/-/sim", "2/1/-/sim", "3/20/-/sim"}));
}

TEST_F(SimBoxTest, RefusesACoinPastTheLastSequenceNumber) {
  box_->Send({"ENABLE 45"});
  box_->Send({"SEQ 4294967295"});
  EXPECT_FALSE(box_->InsertCoin(1));
  EXPECT_TRUE(Coins().empty());
}

}  // namespace
}  // namespace kavro::app
