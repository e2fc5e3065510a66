#pragma once

// Builds the ledger of one busy year of a vendo, by applying the records the engine would have
// written, so the state has the shape and the value forms of a real one: UUID ids, normalised
// MACs, ISO time stamps, a configuration document, command results and a backlog of unsent
// outbox records.

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/ids.h"
#include "ledger/state.h"

namespace kavro::bench {

struct YearShape {
  int sales = 40000;         // coin windows, each sold: one tx, one session
  int customers = 3000;      // distinct client MACs
  int commands = 300;        // cloud commands executed
  int configs = 12;          // configuration changes
  int unsent_sales = 60;     // the last sales whose events the cloud has not acknowledged
  int active_sessions = 8;   // sessions still running at the end
  uint64_t seed = 20250101;  // same data on every run
};

class YearGenerator {
 public:
  explicit YearGenerator(YearShape shape) : shape_(shape), rng_(shape.seed) {}

  // Applies the whole year to `st` and returns the records in journal order when `keep` is set.
  ledger::State Build(std::vector<ledger::Record>* keep = nullptr) {
    keep_ = keep;
    std::vector<std::string> macs;
    for (int i = 0; i < shape_.customers; ++i) macs.push_back(Mac());
    const int64_t year_ms = int64_t{365} * 24 * 3600 * 1000;
    const int64_t step_ms = year_ms / shape_.sales;
    const int command_every = shape_.sales / std::max(1, shape_.commands);
    const int config_every = shape_.sales / std::max(1, shape_.configs);
    std::uniform_int_distribution<int> coins_per_sale(1, 4);
    std::uniform_int_distribution<size_t> pick_mac(0, macs.size() - 1);
    const int64_t kValues[] = {100, 500, 1000, 2000};

    Write({.T = ledger::kConfig, .Version = 1, .Raw = Config(1)});
    for (int sale = 0; sale < shape_.sales; ++sale) {
      now_ms_ = sale * step_ms + static_cast<int64_t>(rng_() % 60000);
      const std::string& mac = macs[pick_mac(rng_)];
      std::string window = UUID();
      Write({.T = ledger::kWindowOpen,
             .ID = window,
             .Mac = mac,
             .IP = "10.0." + std::to_string(rng_() % 4) + "." + std::to_string(2 + rng_() % 250)});
      int64_t total = 0;
      for (int c = coins_per_sale(rng_); c > 0; --c) {
        now_ms_ += 1500 + static_cast<int64_t>(rng_() % 8000);
        bool rejected = rng_() % 50 == 0;
        int64_t value = kValues[rng_() % 4];
        if (!rejected) total += value;
        Write({.T = ledger::kCoin,
               .ID = UUID(),
               .Chip = "a4cf12b8",
               .SrcSeq = ++src_seq_,
               .Pulses = static_cast<uint32_t>(value / 100),
               .Value = value,
               .Status = rejected ? "rejected_anomaly" : "accepted",
               .Window = window});
      }
      now_ms_ += 4000;
      std::string tx = UUID(), session = UUID();
      int64_t seconds = total / 100 * 720;
      Write({.T = ledger::kSessionStart, .Mac = mac, .Session = session});
      Write({.T = ledger::kTx,
             .ID = tx,
             .Mac = mac,
             .Kind = "coin_sale",
             .Key = "coinwin:" + window,
             .Amount = total,
             .Seconds = seconds,
             .PricingID = "pricing-standard",
             .PricingVer = 3,
             .Session = session,
             .Reason = "coin window finished"});
      Write({.T = ledger::kSessionCredit, .Seconds = seconds, .Session = session, .Tx = tx});
      Write({.T = ledger::kWindowClose,
             .ID = window,
             .Status = "finalized",
             .Tx = tx,
             .Reason = sale % 3 ? "done" : "timeout"});
      if (sale % 100 == 17) {
        Write({.T = ledger::kTxStatus,
               .ID = tx,
               .Status = "authorization_failed",
               .Err = "ndsctl auth: exit status 1"});
      } else {
        Write({.T = ledger::kTxStatus, .ID = tx, .Status = "credited"});
      }
      if (sale < shape_.sales - shape_.active_sessions) {
        int64_t used_ms = seconds * 1000 - static_cast<int64_t>(rng_() % 2) * (rng_() % 300000);
        now_ms_ += used_ms / 8;  // the session runs on while the next customer comes
        Write({.T = ledger::kSessionEnd,
               .Status = used_ms == seconds * 1000 ? "expired" : "disconnected",
               .Session = session,
               .Reason = used_ms == seconds * 1000 ? "time_used_up" : "admin_disconnect",
               .ConsumedMs = used_ms});
      }
      if (sale % command_every == command_every - 1) {
        bool applied = rng_() % 4 != 0;
        Write({.T = ledger::kCmd,
               .ID = UUID(),
               .Status = applied ? "applied" : "rejected",
               .Raw = applied ? R"({"ok":true,"output":"service restarted","tookMs":)" +
                                    std::to_string(rng_() % 5000) + "}"
                              : "null"});
      }
      if (sale % config_every == config_every - 1) {
        ++config_ver_;
        Write({.T = ledger::kConfig, .Version = config_ver_, .Raw = Config(config_ver_)});
      }
      // The cloud acknowledges what it received every few sales, until it went quiet for the
      // last stretch of the year.
      if (sale % 10 == 9 && sale < shape_.sales - shape_.unsent_sales) Ack();
    }
    return std::move(st_);
  }

 private:
  void Write(ledger::Record r) {
    r.At = ISO(SysTime(std::chrono::milliseconds(kYearStartMs + now_ms_)));
    if (ledger::IsOutboxType(r.T)) {
      r.OSeq = st_.LastOSeq + 1;
      r.EventID = UUID();
    }
    st_.Apply(r);
    if (keep_) keep_->push_back(std::move(r));
  }

  void Ack() {
    ledger::Record ack{.T = ledger::kAck};
    for (const ledger::Record& queued : st_.Outbox) ack.Acked.push_back(queued.OSeq);
    if (!ack.Acked.empty()) Write(std::move(ack));
  }

  std::string UUID() {
    uint64_t hi = rng_(), lo = rng_();
    hi = (hi & ~uint64_t{0xF000}) | 0x4000;
    lo = (lo & ~(uint64_t{3} << 62)) | (uint64_t{2} << 62);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                  static_cast<unsigned>(lo >> 48),
                  static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
    return buf;
  }

  std::string Mac() {
    uint64_t v = rng_();
    char buf[20];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x",
                  static_cast<unsigned>((v >> 40) & 0xFE), static_cast<unsigned>((v >> 32) & 0xFF),
                  static_cast<unsigned>((v >> 24) & 0xFF), static_cast<unsigned>((v >> 16) & 0xFF),
                  static_cast<unsigned>((v >> 8) & 0xFF), static_cast<unsigned>(v & 0xFF));
    return buf;
  }

  // A device configuration of realistic size and form, as the cloud sends it.
  static std::string Config(int64_t ver) {
    std::string v = std::to_string(ver);
    return R"({"configVersion": )" + v +
           R"(, "pricing": {"id": "pricing-standard", "version": 3, "currency": "PHP",)"
           R"( "rates": [{"amountCentavos": 100, "seconds": 720}, {"amountCentavos": 500,)"
           R"( "seconds": 4200}, {"amountCentavos": 1000, "seconds": 9000}, {"amountCentavos":)"
           R"( 2000, "seconds": 19800}], "bandwidth": {"downKbps": 5000, "upKbps": 2000}},)"
           R"( "device": {"coinWindowSeconds": 45, "centavosPerPulse": 100, "validPulses":)"
           R"( [1, 5, 10, 20], "outagePolicy": "pause", "timezone": "Asia/Manila"},)"
           R"( "portal": {"title": "Kape't Internet", "welcome": "Hulog lang ng barya,)"
           R"( tapos konek na!", "footer": "Salamat po!", "theme": "#0a7f5a"},)"
           R"( "issuedAt": "2025-01-01T00:00:00.000Z", "rate": 1.0})";
  }

  static constexpr int64_t kYearStartMs = int64_t{1735689600} * 1000;  // 2025-01-01T00:00:00Z

  YearShape shape_;
  std::mt19937_64 rng_;
  ledger::State st_;
  std::vector<ledger::Record>* keep_ = nullptr;
  int64_t now_ms_ = 0;
  uint32_t src_seq_ = 0;
  int64_t config_ver_ = 1;
};

}  // namespace kavro::bench
